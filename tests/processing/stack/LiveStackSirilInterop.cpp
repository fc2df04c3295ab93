// The live stacker against siril-cli on the same 20 simulator frames: shifted by up to 60 px,
// rotated by up to a degree, one of them turned by half a turn, and one crossed by a satellite
// trail. Siril converts, registers and mean-stacks them with sigma rejection 3/3; both results
// are measured for alignment against the known truth, background noise, the trail, and how
// closely the two stacks and their star fluxes agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "stack/uLiveStack.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"

using namespace livestacktest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSiril = "/usr/bin/siril-cli";
constexpr int32_t W = 1000, H = 800, N = 20;
constexpr int32_t kTrailFrame = 12; // 0-based; sigma clipping runs from the sixth frame on
constexpr double kTrailY0 = 150, kTrailSlope = 0.35;

struct TPoint {
    double X, Y;
};

// One plane of samples in ADU, row 0 at the top.
struct TPlane {
    int32_t Width = 0, Height = 0;
    std::vector<double> V;
    double At(int32_t X, int32_t Y) const { return V[size_t(Y) * size_t(Width) + size_t(X)]; }
};

// A 2-D BITPIX -32 FITS image as it lies in the file (rows in file order); a normalised image
// (all values at most 1) is scaled to ADU.
TPlane ReadFloatFits(const std::string& FileName) {
    const std::string bytes = zorvtest::ReadFileBytes(FileName);
    TPlane p;
    size_t data = 0;
    for (size_t off = 0; off + 80 <= bytes.size(); off += 80) {
        const std::string card = bytes.substr(off, 80);
        auto value = [&] { return std::atoi(card.c_str() + 10); };
        if (card.rfind("NAXIS1 ", 0) == 0) p.Width = value();
        if (card.rfind("NAXIS2 ", 0) == 0) p.Height = value();
        if (card.rfind("BITPIX ", 0) == 0 && value() != -32) return {};
        if (card.rfind("END ", 0) == 0 || card == std::string("END") + std::string(77, ' ')) {
            data = (off / 2880 + 1) * 2880;
            break;
        }
    }
    const size_t n = size_t(p.Width) * size_t(p.Height);
    if (n == 0 || data + n * 4 > bytes.size()) return {};
    p.V.resize(n);
    double mx = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = 0;
        for (int b = 0; b < 4; ++b)
            u = (u << 8) | uint8_t(bytes[data + i * 4 + size_t(b)]);
        float f;
        std::memcpy(&f, &u, 4);
        p.V[i] = std::isfinite(f) ? f : 0;
        mx = std::max(mx, p.V[i]);
    }
    if (mx <= 1)
        for (double& v : p.V)
            v *= 65535;
    return p;
}

TPoint Map(const TStackTransform& T, double X, double Y) {
    return {T.A * X - T.B * Y + T.Tx, T.B * X + T.A * Y + T.Ty};
}

// The frame's nominal similarity: a rotation about the centre, then a shift.
TStackTransform Nominal(int i) {
    if (i == 0) return {1, 0, 0, 0};
    const double rot = i == 10 ? 180.4 : ((i * 37) % 21 - 10) / 10.0;
    TStackTransform t = Similarity(rot, 0, 0);
    const double sx = (i * 53) % 121 - 60.0, sy = ((i * 29) % 121 - 60.0) * 0.8;
    t.Tx = W / 2.0 - (t.A * W / 2.0 - t.B * H / 2.0) + sx;
    t.Ty = H / 2.0 - (t.B * W / 2.0 + t.A * H / 2.0) + sy;
    return t;
}

// The reference-to-frame transform: the reference frame is frame 0 with its own drift.
TStackTransform Truth(int i, const TPoint* Drift) {
    const TStackTransform n = Nominal(i);
    TStackTransform t = n;
    t.Tx = n.Tx - (n.A * Drift[0].X - n.B * Drift[0].Y) + Drift[i].X;
    t.Ty = n.Ty - (n.B * Drift[0].X + n.A * Drift[0].Y) + Drift[i].Y;
    return t;
}

double Sample(const TQXFrame& F, double X, double Y) {
    const int32_t x0 = int32_t(std::floor(X)), y0 = int32_t(std::floor(Y));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= F.Width || y0 + 1 >= F.Height) return NAN;
    const double fx = X - x0, fy = Y - y0;
    auto v = [&](int32_t x, int32_t y) { return double(F.Data[size_t(y) * size_t(F.Width) + size_t(x)]); };
    return (v(x0, y0) * (1 - fx) + v(x0 + 1, y0) * fx) * (1 - fy) +
           (v(x0, y0 + 1) * (1 - fx) + v(x0 + 1, y0 + 1) * fx) * fy;
}

double Median(std::vector<double> V) {
    if (V.empty()) return NAN;
    std::nth_element(V.begin(), V.begin() + std::ptrdiff_t(V.size() / 2), V.end());
    return V[V.size() / 2];
}

double RobustSigma(const std::vector<double>& V) {
    const double m = Median(V);
    std::vector<double> d;
    d.reserve(V.size());
    for (double v : V)
        d.push_back(std::fabs(v - m));
    return 1.4826 * Median(d);
}

// Background-subtracted flux within 5 px, background the median of the 8..12 px annulus.
double Flux(const TPlane& F, double X, double Y) {
    std::vector<double> ring;
    double sum = 0;
    int n = 0;
    for (int32_t y = int32_t(Y) - 12; y <= int32_t(Y) + 12; ++y)
        for (int32_t x = int32_t(X) - 12; x <= int32_t(X) + 12; ++x) {
            const double r = std::hypot(x - X, y - Y);
            const double v = F.At(x, y);
            if (r <= 5) {
                sum += v;
                ++n;
            } else if (r >= 8 && r <= 12) {
                ring.push_back(v);
            }
        }
    return sum - n * Median(ring);
}

// Intensity-weighted centroid in a 9 x 9 window around a guess; false near the edge or in an
// empty area of a registered frame.
bool Centroid(const TQXFrame& F, double X, double Y, TPoint& C) {
    const int32_t cx = int32_t(std::lround(X)), cy = int32_t(std::lround(Y));
    if (cx < 8 || cy < 8 || cx >= F.Width - 8 || cy >= F.Height - 8) return false;
    std::vector<double> edge;
    for (int32_t d = -6; d <= 6; ++d)
        for (int32_t e : {-6, 6}) {
            edge.push_back(F.Data[size_t(cy + e) * size_t(F.Width) + size_t(cx + d)]);
            edge.push_back(F.Data[size_t(cy + d) * size_t(F.Width) + size_t(cx + e)]);
        }
    const double bg = Median(edge);
    if (bg < 1) return false;
    double sw = 0, sx = 0, sy = 0;
    for (int32_t y = cy - 4; y <= cy + 4; ++y)
        for (int32_t x = cx - 4; x <= cx + 4; ++x) {
            const double w = std::max(0.0, F.Data[size_t(y) * size_t(F.Width) + size_t(x)] - bg);
            sw += w;
            sx += w * x;
            sy += w * y;
        }
    if (sw <= 0) return false;
    C = {sx / sw, sy / sw};
    return true;
}

// Least-squares similarity from P to Q.
TStackTransform FitSimilarity(const std::vector<TPoint>& P, const std::vector<TPoint>& Q) {
    double mpx = 0, mpy = 0, mqx = 0, mqy = 0;
    for (size_t i = 0; i < P.size(); ++i) {
        mpx += P[i].X, mpy += P[i].Y, mqx += Q[i].X, mqy += Q[i].Y;
    }
    const double n = double(P.size());
    mpx /= n, mpy /= n, mqx /= n, mqy /= n;
    double sa = 0, sb = 0, ss = 0;
    for (size_t i = 0; i < P.size(); ++i) {
        const double px = P[i].X - mpx, py = P[i].Y - mpy, qx = Q[i].X - mqx, qy = Q[i].Y - mqy;
        sa += px * qx + py * qy;
        sb += px * qy - py * qx;
        ss += px * px + py * py;
    }
    TStackTransform t{sa / ss, sb / ss, 0, 0};
    t.Tx = mqx - (t.A * mpx - t.B * mpy);
    t.Ty = mqy - (t.B * mpx + t.A * mpy);
    return t;
}

// RMS over the four corners of the distance between the two transforms' images.
double CornerSquares(const TStackTransform& A, const TStackTransform& B, int& Count) {
    double s = 0;
    for (TPoint c : {TPoint{0, 0}, TPoint{W - 1.0, 0}, TPoint{0, H - 1.0}, TPoint{W - 1.0, H - 1.0}}) {
        const TPoint a = Map(A, c.X, c.Y), b = Map(B, c.X, c.Y);
        s += (a.X - b.X) * (a.X - b.X) + (a.Y - b.Y) * (a.Y - b.Y);
        ++Count;
    }
    return s;
}

void FlipRows(TQXFrame& F) {
    for (int32_t y = 0; y < F.Height / 2; ++y)
        std::swap_ranges(F.Row(y), F.Row(y) + F.Width, F.Row(F.Height - 1 - y));
}

void FlipRows(TPlane& P) {
    for (int32_t y = 0; y < P.Height / 2; ++y)
        std::swap_ranges(P.V.begin() + std::ptrdiff_t(y) * P.Width,
                         P.V.begin() + std::ptrdiff_t(y + 1) * P.Width,
                         P.V.begin() + std::ptrdiff_t(P.Height - 1 - y) * P.Width);
}

// What one comparison measured.
struct TComparison {
    double OursCornerRms = 0, SirilCornerRms = 0;
    double S1 = 0, OursNoise = 0, SirilNoise = 0;
    double OursTrail = 0, SirilTrail = 0;
    double MedianDiff = 0, WorstFlux = 0;
    int Compared = 0;
    bool Done = false;
};

// Simulator: frames of capture::TSimCamera with its noise, drift and seeing; otherwise frames
// rendered exactly at the nominal positions with Gaussian noise, whose truth is exact.
void Compare(bool Simulator, TComparison& R) {
    zorvtest::TempDir dir;
    fs::create_directories(dir.path() / "in");
    fs::create_directories(dir.path() / "proc");

    capture::TSimCamera cam(false);
    cam.SensorWidth = W;
    cam.SensorHeight = H;
    cam.Connect();
    // The same noise, seeing and drift in every run: the figures below are compared with bounds.
    cam.Seed(20);
    const auto field = MakeField(W, H, 600, 77);

    TLiveStackSettings set;
    set.AlignMode = 1;
    set.MinStars = 8;
    set.Clip = true;
    set.ClipSigma = 3;
    set.Normalize = false;
    TLiveStacker ours(set);

    std::vector<std::unique_ptr<TQXFrame>> frames;
    TPoint drift[N];
    double cornerSum = 0;
    int corners = 0;
    double oursSeconds = 0;
    for (int i = 0; i < N; ++i) {
        const TStackTransform t = Nominal(i);
        cam.Stars.clear();
        for (const TFieldStar& fs : field) {
            capture::TSimStar st;
            const TPoint p = Map(t, fs.X, fs.Y);
            st.X = p.X;
            st.Y = p.Y;
            st.Flux = fs.Flux * 4;
            st.Red = st.Green = st.Blue = 1;
            cam.Stars.push_back(st);
        }
        auto f = std::make_unique<TQXFrame>();
        if (Simulator) {
            cam.StartExposure(0.5, true);
            for (int k = 0; k < 4000 && !cam.ImageReady(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(cam.ImageReady());
            cam.DownloadFrame(*f);
            drift[i] = {cam.DriftX, cam.DriftY};
        } else {
            RenderField(*f, W, H, field, t, 10, 900 + uint32_t(i));
            drift[i] = {0, 0};
        }
        if (i == kTrailFrame)
            for (int32_t x = 0; x < W; ++x) {
                const int32_t yc = int32_t(std::lround(kTrailY0 + kTrailSlope * x));
                for (int32_t y = yc - 1; y <= yc + 1; ++y)
                    if (y >= 0 && y < H) {
                        uint16_t& v = f->Data[size_t(y) * W + size_t(x)];
                        v = uint16_t(std::min(65535, v + 2000));
                    }
            }
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.fit", i);
        WriteFitsFrame((dir.path() / "in" / name).string(), *f, TFitsMeta{});

        const auto start = std::chrono::steady_clock::now();
        ours.Consume(*f);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ours.IsIdle() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ours.IsIdle());
        oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        TStackStatus st;
        ours.GetStatus(st);
        ASSERT_EQ(st.Frames, i + 1) << st.Message;
        if (i > 0) {
            const TStackTransform mine{st.Scale * std::cos(st.RotationDeg * M_PI / 180),
                                       st.Scale * std::sin(st.RotationDeg * M_PI / 180), st.Dx, st.Dy};
            cornerSum += CornerSquares(mine, Truth(i, drift), corners);
        }
        frames.push_back(std::move(f));
    }
    ASSERT_TRUE(ours.SaveFits(dir.file("ours.fits"), TFitsMeta{}));
    const TPlane stack = ReadFloatFits(dir.file("ours.fits"));
    ASSERT_EQ(stack.Width, W);
    const double oursCornerRms = std::sqrt(cornerSum / corners);

    const std::string script = "requires 1.0.0\n"
                               "cd in\n"
                               "convert f -out=../proc\n"
                               "cd ../proc\n"
                               "register f\n"
                               "stack r_f rej s 3 3 -nonorm -out=siril_stack\n";
    zorvtest::WriteFileBytes(dir.file("live.ssf"), script);
    std::string log;
    const auto sirilStart = std::chrono::steady_clock::now();
    const int rc = zorvtest::RunInDir({kSiril, "-d", dir.path().string(), "-s", dir.file("live.ssf")},
                                      dir.path().string(), 600, log);
    ASSERT_EQ(rc, 0) << log;
    const double sirilSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sirilStart).count();
    std::string sirilName;
    for (const auto& e : fs::directory_iterator(dir.path() / "proc"))
        if (e.path().filename().string().rfind("siril_stack", 0) == 0) sirilName = e.path().string();
    ASSERT_FALSE(sirilName.empty()) << log;
    TPlane siril = ReadFloatFits(sirilName);
    ASSERT_EQ(siril.Width, W) << sirilName;
    ASSERT_EQ(siril.Height, H);

    // Masks on the reference grid: covered by every frame, away from stars, along the trail.
    std::vector<uint8_t> common(size_t(W) * H, 1), starFree(size_t(W) * H, 1), trail(size_t(W) * H, 0);
    std::vector<TStackTransform> truth(N);
    for (int i = 0; i < N; ++i)
        truth[size_t(i)] = Truth(i, drift);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const size_t k = size_t(y) * W + size_t(x);
            for (int i = 0; i < N && common[k]; ++i) {
                const TPoint q = Map(truth[size_t(i)], x, y);
                if (q.X < 4 || q.Y < 4 || q.X > W - 5 || q.Y > H - 5) common[k] = 0;
            }
            const TPoint q = Map(truth[kTrailFrame], x, y);
            if (std::fabs(q.Y - (kTrailY0 + kTrailSlope * q.X)) <= 1.0 && q.X >= 0 && q.X < W) trail[k] = 1;
        }
    std::vector<TPoint> refStars;
    std::vector<double> refFlux;
    for (const TFieldStar& fs : field) {
        refStars.push_back({fs.X + drift[0].X, fs.Y + drift[0].Y});
        refFlux.push_back(fs.Flux);
    }
    for (const TPoint& s : refStars)
        for (int32_t y = std::max(0, int32_t(s.Y) - 11); y <= std::min(H - 1, int32_t(s.Y) + 11); ++y)
            for (int32_t x = std::max(0, int32_t(s.X) - 11); x <= std::min(W - 1, int32_t(s.X) + 11); ++x)
                if (std::hypot(x - s.X, y - s.Y) <= 11) starFree[size_t(y) * W + size_t(x)] = 0;

    // Siril writes the bottom row first; whichever orientation matches ours is Siril's.
    auto medianDiff = [&](const TPlane& S) {
        std::vector<double> d;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k]) d.push_back(std::fabs(stack.V[k] - S.V[k]));
        return Median(d);
    };
    bool flipped = false;
    {
        const double straight = medianDiff(siril);
        FlipRows(siril);
        const double turned = medianDiff(siril);
        if (turned < straight)
            flipped = true;
        else
            FlipRows(siril);
    }

    auto background = [&](const TPlane& F, bool WithTrail) {
        std::vector<double> v;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k] && starFree[k] && (WithTrail || !trail[k])) v.push_back(F.V[k]);
        return v;
    };
    const double oursNoise = RobustSigma(background(stack, false));
    const double sirilNoise = RobustSigma(background(siril, false));
    // One frame's noise after its own resampling onto the reference grid.
    double s1sq = 0;
    for (int i = 0; i < N; ++i) {
        std::vector<double> v;
        for (int32_t y = 0; y < H; y += 2)
            for (int32_t x = 0; x < W; x += 2) {
                const size_t k = size_t(y) * W + size_t(x);
                if (!common[k] || !starFree[k] || trail[k]) continue;
                const TPoint q = Map(truth[size_t(i)], x, y);
                const double s = Sample(*frames[size_t(i)], q.X, q.Y);
                if (!std::isnan(s)) v.push_back(s);
            }
        const double s = RobustSigma(v);
        s1sq += s * s;
    }
    const double s1 = std::sqrt(s1sq / N);

    auto trailExcess = [&](const TPlane& F) {
        double sum = 0;
        int n = 0;
        for (size_t k = 0; k < common.size(); ++k)
            if (common[k] && starFree[k] && trail[k]) {
                sum += F.V[k];
                ++n;
            }
        return n ? sum / n - Median(background(F, false)) : NAN;
    };
    const double oursTrail = trailExcess(stack), sirilTrail = trailExcess(siril);

    // Siril's alignment: stars measured on its registered frames against the truth.
    double sirilCornerSum = 0;
    int sirilCorners = 0;
    std::vector<size_t> bright(refStars.size());
    for (size_t k = 0; k < bright.size(); ++k)
        bright[k] = k;
    std::sort(bright.begin(), bright.end(), [&](size_t a, size_t b) { return refFlux[a] > refFlux[b]; });
    for (int i = 1; i < N; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "r_f_%05d.fit", i + 1);
        const fs::path p = dir.path() / "proc" / name;
        ASSERT_TRUE(fs::exists(p)) << name << "\n" << log;
        TQXFrame r;
        LoadImageFile(p.string(), r);
        if (flipped) FlipRows(r);
        std::vector<TPoint> from, to;
        for (size_t k = 0; k < 200 && k < bright.size(); ++k) {
            const TPoint& s = refStars[bright[k]];
            TPoint c;
            if (Centroid(r, s.X, s.Y, c) && std::hypot(c.X - s.X, c.Y - s.Y) < 2.5) {
                from.push_back(s);
                to.push_back(c);
            }
        }
        ASSERT_GE(from.size(), 50u) << name;
        sirilCornerSum += CornerSquares(FitSimilarity(from, to), {1, 0, 0, 0}, sirilCorners);
    }
    const double sirilCornerRms = std::sqrt(sirilCornerSum / sirilCorners);

    // The brightest stars well inside the common area: their fluxes in both stacks.
    int compared = 0;
    double worstFlux = 0;
    for (size_t k : bright) {
        const TPoint& s = refStars[k];
        if (s.X < 15 || s.Y < 15 || s.X > W - 16 || s.Y > H - 16) continue;
        if (!common[size_t(std::lround(s.Y)) * W + size_t(std::lround(s.X))]) continue;
        // A neighbour inside the apertures makes the flux depend on how it was resampled.
        bool isolated = true;
        for (const TPoint& o : refStars)
            if (&o != &s && std::hypot(o.X - s.X, o.Y - s.Y) < 14) isolated = false;
        if (!isolated) continue;
        const double fo = Flux(stack, s.X, s.Y), fsr = Flux(siril, s.X, s.Y);
        worstFlux = std::max(worstFlux, std::fabs(fo - fsr) / fsr);
        if (++compared == 50) break;
    }
    const double diff = medianDiff(siril);
    R.OursCornerRms = oursCornerRms;
    R.SirilCornerRms = sirilCornerRms;
    R.S1 = s1;
    R.OursNoise = oursNoise;
    R.SirilNoise = sirilNoise;
    R.OursTrail = oursTrail;
    R.SirilTrail = sirilTrail;
    R.MedianDiff = diff;
    R.WorstFlux = worstFlux;
    R.Compared = compared;
    R.Done = true;
    std::printf(
        "%s frames: alignment corner RMS ours %.3f px, Siril %.3f px\n"
        "background noise: one resampled frame %.2f ADU, ours %.2f (gain %.2f), Siril %.2f (gain %.2f), "
        "ideal %.2f\n"
        "trail excess: ours %.2f ADU, Siril %.2f ADU\n"
        "median |ours - Siril| %.2f ADU; worst flux difference of %d isolated stars %.2f %%; Siril rows %s\n"
        "time: ours %.2f s for %d frames (frame to result), siril-cli %.2f s (convert, register, stack)\n",
        Simulator ? "simulator" : "rendered", oursCornerRms, sirilCornerRms, s1, oursNoise, s1 / oursNoise,
        sirilNoise, s1 / sirilNoise, s1 / std::sqrt(double(N)), oursTrail, sirilTrail, diff, compared,
        worstFlux * 100, flipped ? "bottom first" : "top first", oursSeconds, N, sirilSeconds);
}

} // namespace

// The simulator's frames: noise, the trail, and the agreement of both stacks. Its stars move by
// up to a pixel each in every frame (seeing), so with some 200 matched stars the transforms are
// known only to a tenth of a pixel or two at the corners: alignment is measured on the rendered
// frames below.
TEST(LiveStackSirilInterop, SimulatorFramesStackLikeSiril) {
    ZORV_REQUIRE_PROGRAM(kSiril);
    TComparison r;
    Compare(true, r);
    ASSERT_TRUE(r.Done);
    EXPECT_LE(r.OursNoise, 1.05 * r.S1 / std::sqrt(double(N)));
    EXPECT_LE(r.OursTrail, 0.5 * r.OursNoise);
    EXPECT_LE(r.SirilTrail, 0.5 * r.SirilNoise);
    EXPECT_LE(r.MedianDiff, 0.25 * r.OursNoise);
    // The simulator's seeing changes every star's peak from frame to frame, so which star pixels
    // each program's rejection drops differs; the fluxes agree closely on the rendered frames.
    EXPECT_EQ(r.Compared, 50);
    EXPECT_LE(r.WorstFlux, 0.05);
}

// Frames rendered at exactly known positions: the alignment against the truth, ours and Siril's.
TEST(LiveStackSirilInterop, AlignmentAgainstTheTruthAndSiril) {
    ZORV_REQUIRE_PROGRAM(kSiril);
    TComparison r;
    Compare(false, r);
    ASSERT_TRUE(r.Done);
    EXPECT_LE(r.OursCornerRms, 0.1);
    EXPECT_LE(r.OursCornerRms, r.SirilCornerRms + 0.02);
    EXPECT_LE(r.OursNoise, 1.05 * r.S1 / std::sqrt(double(N)));
    EXPECT_LE(r.OursTrail, 0.5 * r.OursNoise);
    EXPECT_LE(r.SirilTrail, 0.5 * r.SirilNoise);
    EXPECT_LE(r.MedianDiff, 0.25 * r.OursNoise);
    EXPECT_EQ(r.Compared, 50);
    EXPECT_LE(r.WorstFlux, 0.01);
}
