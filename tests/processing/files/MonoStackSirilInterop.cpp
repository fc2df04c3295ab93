// The mono stack of a file list against siril-cli on the same FITS files: twelve frames of one
// star field at known whole-pixel shifts, rendered exactly (the simulator moves every star by its
// own seeing, which makes per-pixel rejection differ between any two stackers), one of them (not the
// sharpest) crossed by a satellite trail. Siril converts, registers on the same reference and mean-stacks
// with sigma rejection 3/3; over the area every frame covers both stacks must agree to a fraction of their
// noise, in star fluxes, and in having removed the trail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "FilesFixtures.h"
#include "TestSupport.h"
#include "files/uFileStacking.h"
#include "uFitsReader.h"

using namespace filestacktest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSiril = "/usr/bin/siril-cli";
constexpr int32_t kN = 12, kTrailFrame = 8;
constexpr double kTrailY0 = 200, kTrailSlope = 0.3, kTrailAdu = 300;

struct TPlane {
    int32_t Width = 0, Height = 0;
    std::vector<double> V;
    double At(int32_t X, int32_t Y) const { return V[size_t(Y) * size_t(Width) + size_t(X)]; }
};

// Siril's stack through our own reader, which scales a normalised float image to ADU.
TPlane ReadSirilFits(const std::string& FileName) {
    TQXFrame f;
    LoadImageFile(FileName, f);
    return {f.Width, f.Height, std::vector<double>(f.Data.begin(), f.Data.begin() + f.SampleCount())};
}

void FlipRows(TPlane& P) {
    for (int32_t y = 0; y < P.Height / 2; ++y)
        std::swap_ranges(P.V.begin() + std::ptrdiff_t(y) * P.Width,
                         P.V.begin() + std::ptrdiff_t(y + 1) * P.Width,
                         P.V.begin() + std::ptrdiff_t(P.Height - 1 - y) * P.Width);
}

// Gaussian stars of width Sigma at the field's positions shifted by (Dx, Dy), on a background of
// 1000 ADU with Gaussian noise of 12 ADU.
void RenderExact(const std::vector<TFieldStar>& Field, int Dx, int Dy, double Sigma, uint32_t Seed,
                 TQXFrame& F) {
    std::mt19937 rng(Seed);
    std::normal_distribution<double> noise(0, 12);
    std::vector<double> v(size_t(kW) * kH, 1000);
    for (const TFieldStar& s : Field) {
        const double x0 = s.X + Dx, y0 = s.Y + Dy, a = s.Flux * 0.05 / (2 * M_PI * Sigma * Sigma);
        for (int32_t y = std::max(0, int32_t(y0) - 10); y <= std::min(kH - 1, int32_t(y0) + 10); ++y)
            for (int32_t x = std::max(0, int32_t(x0) - 10); x <= std::min(kW - 1, int32_t(x0) + 10); ++x)
                v[size_t(y) * kW + size_t(x)] +=
                    a * std::exp(-((x - x0) * (x - x0) + (y - y0) * (y - y0)) / (2 * Sigma * Sigma));
    }
    F.SetSize(kW, kH, 1);
    for (size_t k = 0; k < v.size(); ++k)
        F.Data[k] = uint16_t(std::clamp(std::nearbyint(v[k] + noise(rng)), 0.0, 65535.0));
}

double Quantile(std::vector<double> V, double Q) {
    if (V.empty()) return NAN;
    const size_t k = std::min(V.size() - 1, size_t(Q * double(V.size())));
    std::nth_element(V.begin(), V.begin() + std::ptrdiff_t(k), V.end());
    return V[k];
}

double RobustSigma(const std::vector<double>& V) {
    const double m = Quantile(V, 0.5);
    std::vector<double> d;
    for (double v : V)
        d.push_back(std::fabs(v - m));
    return 1.4826 * Quantile(d, 0.5);
}

// Background-subtracted flux within 6 px, the background from the 9..13 px annulus.
double Flux(const TPlane& F, double X, double Y) {
    std::vector<double> ring;
    double sum = 0;
    int n = 0;
    for (int32_t y = int32_t(Y) - 13; y <= int32_t(Y) + 13; ++y)
        for (int32_t x = int32_t(X) - 13; x <= int32_t(X) + 13; ++x) {
            const double r = std::hypot(x - X, y - Y);
            if (r <= 6) {
                sum += F.At(x, y);
                ++n;
            } else if (r >= 9 && r <= 13) {
                ring.push_back(F.At(x, y));
            }
        }
    // A trimmed mean: the median of whole ADU values would move the sum by up to n / 2.
    std::sort(ring.begin(), ring.end());
    double bg = 0;
    const size_t lo = ring.size() / 10, hi = ring.size() - ring.size() / 10;
    for (size_t k = lo; k < hi; ++k)
        bg += ring[k];
    return sum - n * bg / double(hi - lo);
}

} // namespace

TEST(MonoStackSirilInterop, AgreesWithSirilOnTheSameFiles) {
    if (!fs::exists(kSiril)) {
        if (zorvtest::OraclesRequired()) FAIL() << "siril-cli is missing";
        GTEST_SKIP() << "siril-cli is missing";
    }
    zorvtest::TempDir dir;
    fs::create_directories(dir.path() / "in");
    fs::create_directories(dir.path() / "proc");
    const std::vector<TFieldStar> field = MakeField(120, 41);
    TQXFrame frame;
    TColorFileInfos infos;
    int dx[kN], dy[kN];
    for (int i = 0; i < kN; ++i) {
        dx[i] = (i * 37) % 41 - 20;
        dy[i] = (i * 23) % 31 - 15;
        RenderExact(field, dx[i], dy[i], 1.5 + 0.03 * ((i * 7) % 10), 900 + uint32_t(i), frame);
        if (i == kTrailFrame)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t yc = int32_t(std::lround(kTrailY0 + kTrailSlope * x));
                for (int32_t y = yc - 1; y <= yc + 1; ++y)
                    frame.Data[size_t(y) * kW + size_t(x)] =
                        uint16_t(std::min(65535.0, frame.Data[size_t(y) * kW + size_t(x)] + kTrailAdu));
            }
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.fit", i);
        WriteFrame((dir.path() / "in" / name).string(), frame, "L", 60, i * 60);
        TColorFileInfo info;
        ReadColorFileInfo(info, (dir.path() / "in" / name).string(), true, 8, true);
        ASSERT_EQ(info.Note, "") << name;
        infos.push_back(info);
    }
    int ref = 0;
    for (int i = 1; i < kN; ++i)
        if (infos[size_t(i)].Fwhm < infos[size_t(ref)].Fwhm) ref = i;
    if (ref == kTrailFrame) {
        // The trail must be in a frame that is not the reference: swap the FWHM order.
        infos[size_t(ref)].Fwhm = 99;
        ref = 0;
        for (int i = 1; i < kN; ++i)
            if (infos[size_t(i)].Fwhm < infos[size_t(ref)].Fwhm) ref = i;
    }

    TLiveStackSettings set;
    set.MinStars = 8;
    set.Clip = true;
    set.ClipSigma = 3;
    set.Normalize = false;
    TQXFrame ours;
    std::vector<std::string> log;
    std::string filterText;
    ASSERT_TRUE(MonoStackFromFiles(infos, set, ours, log, filterText, nullptr, nullptr));
    std::string all;
    for (const auto& l : log)
        all += l + "\n";
    ASSERT_NE(all.find(fmt::format("In stack: {} frames, rejected 0", kN)), std::string::npos) << all;
    TPlane mine{ours.Width, ours.Height, std::vector<double>(ours.Data.begin(), ours.Data.begin() + kW * kH)};

    const std::string script = "requires 1.0.0\n"
                               "cd in\n"
                               "convert f -out=../proc\n"
                               "cd ../proc\n"
                               "setref f " +
                               std::to_string(ref + 1) +
                               "\n"
                               "register f\n"
                               "stack r_f rej s 3 3 -nonorm -out=siril_stack\n";
    zorvtest::WriteFileBytes(dir.file("files.ssf"), script);
    std::string out;
    const int rc = zorvtest::RunInDir({kSiril, "-d", dir.path().string(), "-s", dir.file("files.ssf")},
                                      dir.path().string(), 600, out);
    ASSERT_EQ(rc, 0) << out;
    std::string sirilName;
    for (const auto& e : fs::directory_iterator(dir.path() / "proc"))
        if (e.path().filename().string().rfind("siril_stack", 0) == 0) sirilName = e.path().string();
    ASSERT_FALSE(sirilName.empty()) << out;
    TPlane siril = ReadSirilFits(sirilName);
    ASSERT_EQ(siril.Width, kW) << sirilName;
    ASSERT_EQ(siril.Height, kH);

    // Reference pixel (x, y) is pixel (x - dx[ref] + dx[i], ...) of frame i.
    std::vector<uint8_t> common(size_t(kW) * kH, 1), starFree(size_t(kW) * kH, 1), trail(size_t(kW) * kH, 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const size_t k = size_t(y) * kW + size_t(x);
            for (int i = 0; i < kN; ++i) {
                const int32_t fx = x - dx[ref] + dx[i], fy = y - dy[ref] + dy[i];
                if (fx < 6 || fy < 6 || fx > kW - 7 || fy > kH - 7) common[k] = 0;
            }
            const int32_t tx = x - dx[ref] + dx[kTrailFrame], ty = y - dy[ref] + dy[kTrailFrame];
            if (std::fabs(ty - (kTrailY0 + kTrailSlope * tx)) <= 1.0) trail[k] = 1;
        }
    for (const TFieldStar& s : field) {
        const double sx = s.X + dx[ref], sy = s.Y + dy[ref];
        for (int32_t y = std::max(0, int32_t(sy) - 12); y <= std::min(kH - 1, int32_t(sy) + 12); ++y)
            for (int32_t x = std::max(0, int32_t(sx) - 12); x <= std::min(kW - 1, int32_t(sx) + 12); ++x)
                if (std::hypot(x - sx, y - sy) <= 12) starFree[size_t(y) * kW + size_t(x)] = 0;
    }

    // Siril writes the bottom row first; the orientation that matches ours is Siril's.
    const auto diffs = [&](const TPlane& S) {
        std::vector<double> d;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k]) d.push_back(std::fabs(mine.V[k] - S.V[k]));
        return d;
    };
    const double straight = Quantile(diffs(siril), 0.5);
    FlipRows(siril);
    if (Quantile(diffs(siril), 0.5) > straight) FlipRows(siril);

    const auto background = [&](const TPlane& F, bool WithTrail) {
        std::vector<double> v;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k] && starFree[k] && (WithTrail || !trail[k])) v.push_back(F.V[k]);
        return v;
    };
    const double noise = RobustSigma(background(mine, false));
    const std::vector<double> d = diffs(siril);
    const double median = Quantile(d, 0.5), p99 = Quantile(d, 0.99);
    EXPECT_LE(median, 0.25 * noise) << "noise " << noise;
    EXPECT_LE(p99, 2 * noise) << "noise " << noise;

    // The 50 brightest stars unsaturated in every frame, well inside the common area.
    std::vector<const TFieldStar*> bright;
    for (const TFieldStar& s : field) {
        const int32_t x = int32_t(std::lround(s.X + dx[ref])), y = int32_t(std::lround(s.Y + dy[ref]));
        if (x < 20 || y < 20 || x >= kW - 20 || y >= kH - 20 || !common[size_t(y) * kW + size_t(x)]) continue;
        if (ours.Data[size_t(y) * kW + size_t(x)] > 50000) continue;
        bright.push_back(&s);
    }
    std::sort(bright.begin(), bright.end(), [](auto* a, auto* b) { return a->Flux > b->Flux; });
    ASSERT_GE(bright.size(), 50u);
    bright.resize(50);
    double worst = 0;
    for (const TFieldStar* s : bright) {
        const double fo = Flux(mine, s->X + dx[ref], s->Y + dy[ref]);
        const double fsr = Flux(siril, s->X + dx[ref], s->Y + dy[ref]);
        worst = std::max(worst, std::fabs(fo / fsr - 1));
        EXPECT_NEAR(fo / fsr, 1.0, 0.01) << s->X << "," << s->Y << " ours " << fo << " siril " << fsr;
    }

    // The trail would add kTrailAdu / kN to the mean; both stacks rejected it.
    const auto trailExcess = [&](const TPlane& F) {
        double sum = 0;
        int n = 0;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k] && starFree[k] && trail[k]) {
                sum += F.V[k];
                ++n;
            }
        return sum / std::max(n, 1) - Quantile(background(F, false), 0.5);
    };
    EXPECT_LT(std::fabs(trailExcess(mine)), 0.05 * kTrailAdu / kN);
    EXPECT_LT(std::fabs(trailExcess(siril)), 0.05 * kTrailAdu / kN);
    std::printf("noise %.2f  median |diff| %.3f  p99 %.3f  worst flux %.2f %%  trail ours %.2f siril %.2f "
                "(unrejected %.1f)\n",
                noise, median, p99, 100 * worst, trailExcess(mine), trailExcess(siril), kTrailAdu / kN);
}
