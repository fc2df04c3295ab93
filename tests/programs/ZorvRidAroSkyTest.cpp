// ZorvRidAro end to end: the real program, hidden, renders a star file of the test's own through
// ZorvCapture's Alpaca mount and camera; the ImageBytes frame equals the JSON image array that
// curl fetches, and SEP finds every star of the field where the sky view projects it for the
// mount's reported position plus its start offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../ridaro/app/RidAroFreePort.h"
#include "RidAroCatalogs.h"
#include "RidAroProcess.h"
#include "TestSupport.h"
#include "ZorvRidAro.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaDevices.h"
#include "uAstroMath.h"
#include "uFrame.h"

namespace fs = std::filesystem;
using namespace ridproc;

namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr double kDeg = M_PI / 180.0;
// Where a freshly connected simulated mount really points: reported position plus this.
constexpr double kStartOffsetRaH = 0.004, kStartOffsetDecDeg = -0.05;
// The simulator's default camera and optics, written into its settings so the test knows them.
constexpr double kFocalMm = 575, kPixelUm = 2.9;
constexpr int32_t kWidth = 1936, kHeight = 1096;

struct TFound {
    double X = 0, Y = 0, Flux = 0, Peak = 0;
};

// About 40 stars of magnitude 8 to 11 around the true axis (J2000, radians), at least 40 px
// apart, reaching past the frame's edges, written as a text list and imported into the own
// star file as the window's import would.
void WriteStarFile(double RA0, double Dec0, const std::string& Csv, const std::string& Out) {
    const double pxDeg = 206.264806 * kPixelUm / kFocalMm / 3600.0;
    std::mt19937 rng(34);
    std::uniform_real_distribution<double> xi(-0.6 * kWidth * pxDeg, 0.6 * kWidth * pxDeg),
        eta(-0.6 * kHeight * pxDeg, 0.6 * kHeight * pxDeg), mag(8, 11);
    std::vector<std::pair<double, double>> placed;
    std::ostringstream text;
    text.precision(10);
    for (int tries = 0; placed.size() < 40 && tries < 100000; ++tries) {
        const double x = xi(rng), y = eta(rng);
        if (std::any_of(placed.begin(), placed.end(),
                        [&](const auto& p) { return std::hypot(p.first - x, p.second - y) < 40 * pxDeg; }))
            continue;
        placed.emplace_back(x, y);
        const double dec = Dec0 / kDeg + y;
        const double ra = std::fmod(RA0 / kDeg + x / std::cos(dec * kDeg) + 360.0, 360.0);
        text << ra << "," << dec << "," << mag(rng) << "\n";
    }
    zorvtest::WriteFileBytes(Csv, text.str());
    TStarCsvSpec spec;
    int32_t written = 0, skipped = 0;
    std::string error;
    ASSERT_TRUE(ImportStarCsv(Csv, Out, spec, written, skipped, error)) << error;
    ASSERT_EQ(written, int32_t(placed.size()));
}

// SEP on the frame after its background: windowed centroids (0-based, pixel centres at whole
// numbers), after checking that the JSON array curl fetched holds the same samples.
const char* const kSepScript = R"(
import json, sys
import numpy as np
import sep
w, h = int(sys.argv[3]), int(sys.argv[4])
img = np.fromfile(sys.argv[1], dtype="<u2").reshape(h, w)
columns = np.array(json.load(open(sys.argv[2]))["Value"], dtype=np.int64)
assert columns.shape == (w, h), columns.shape
print("json", int(np.count_nonzero(columns.T != img)))
data = img.astype(np.float64)
bkg = sep.Background(data)
sub = data - bkg
objs = sep.extract(sub, 8.0, err=bkg.globalrms, minarea=6)
x, y, flag = sep.winpos(sub, objs["x"], objs["y"], np.full(len(objs), 1.5))
for i in range(len(objs)):
    print("star", repr(x[i]), repr(y[i]), repr(objs["flux"][i]), repr(float(objs["peak"][i] + bkg.globalback)))
)";

std::vector<TFound> ParseStars(const std::string& Output, int64_t& JsonDiffering) {
    std::vector<TFound> found;
    JsonDiffering = -1;
    std::istringstream in(Output);
    std::string word;
    while (in >> word) {
        if (word == "json") {
            in >> JsonDiffering;
        } else if (word == "star") {
            TFound f;
            in >> f.X >> f.Y >> f.Flux >> f.Peak;
            found.push_back(f);
        }
    }
    return found;
}

class ZorvRidAroSkyInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ZORV_REQUIRE_PROGRAM(SimulatorPath());
        ZORV_REQUIRE_PROGRAM(kCurl);
        ZORV_REQUIRE_PYTHON("numpy", "sep");
        Port = FreeLoopbackPort();
        StarFile = Tmp.file("stars/e2e.zorvstars");
        fs::create_directories(Tmp.path() / "cfg");
        // Loopback only; a mono camera; no deep-sky objects, bodies, satellites, hot pixels or
        // cosmic rays, so that every star SEP finds is one of the file's.
        zorvtest::WriteFileBytes(
            Tmp.file("cfg/ZorvRidAro.cfg"),
            fmt::format("[Server]\nPort={}\nBindAddress=127.0.0.1\n[Camera]\nColor=0\nWidth={}\nHeight={}\n"
                        "PixelUm={}\n[Optics]\nFocalMm={}\nPADeg=0\n[Sky]\nDso=0\nBodies=0\nSatRate=0\n"
                        "RealSunMoon=0\nStarCatalog=2\nOwnCatalog={}\n[Sensor]\nHot=0\nCosmic=0\n"
                        "[View]\nPreview=0\n",
                        Port, kWidth, kHeight, kPixelUm, kFocalMm, StarFile));
    }
    zorvtest::TempDir Tmp;
    uint16_t Port = 0;
    std::string StarFile;
};

} // namespace

TEST_F(ZorvRidAroSkyInterop, StarsOfTheOwnFileLandWhereTheViewProjectsThem) {
    TSimProcess sim(Tmp.path(), {"--hidden"}, "sim");
    ASSERT_TRUE(WaitUntilServing(sim, Port)) << sim.Output();

    TAlpacaMount mount("127.0.0.1", Port, 0);
    mount.Connect();
    TMountStatus ms;
    mount.GetStatus(ms);
    ASSERT_TRUE(ms.AtPark);
    // Three hours east of the meridian, high in the sky of the simulator's site (latitude 50):
    // the mount stands west of the pier there, which turns the camera by 180 degrees.
    const double targetRa = std::fmod(ms.SiderealTime + 3.0, 24.0), targetDec = 50.0;
    {
        double ra = targetRa + kStartOffsetRaH, dec = targetDec + kStartOffsetDecDeg;
        PrecessNowToJ2000(ra, dec);
        WriteStarFile(ra * 15 * kDeg, dec * kDeg, Tmp.file("stars.csv"), StarFile);
        if (HasFatalFailure()) return;
    }

    mount.Unpark();
    mount.SetTracking(true); // the reported position stays put during the exposure
    mount.SlewTo(targetRa, targetDec);
    ASSERT_TRUE(WaitFor(
        [&] {
            mount.GetStatus(ms);
            return !ms.Slewing;
        },
        std::chrono::seconds(120)));
    mount.GetStatus(ms); // publishes the pointing the camera renders
    EXPECT_NEAR(std::remainder(ms.RA - targetRa, 24.0), 0, 1e-6);
    EXPECT_NEAR(ms.Dec, targetDec, 1e-6);
    EXPECT_TRUE(ms.Tracking);
    EXPECT_EQ(ms.SideOfPier, spWest);

    TAlpacaCamera camera("127.0.0.1", Port, 0);
    camera.Connect();
    ASSERT_EQ(camera.Info.Width, kWidth);
    ASSERT_EQ(camera.Info.Height, kHeight);
    camera.StartExposure(0.5, true);
    ASSERT_TRUE(WaitFor([&] { return camera.ImageReady(); }, std::chrono::seconds(120)));
    TQXFrame frame;
    camera.DownloadFrame(frame);
    ASSERT_EQ(frame.Width, kWidth);
    ASSERT_EQ(frame.Height, kHeight);
    EXPECT_TRUE(camera.ImageInfo.UsedImageBytes);

    // The same exposure once more, as JSON, by an outside client.
    const std::string json = Tmp.file("image.json"), raw = Tmp.file("image.u16");
    const auto curl = zorvtest::RunProgram(
        {kCurl, "-s", "--max-time", "120", "-o", json,
         fmt::format("http://127.0.0.1:{}/api/v1/camera/0/imagearray?ClientID=3&ClientTransactionID=4",
                     Port)});
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.Data.data()), std::streamsize(frame.PixelCount() * 2));
    }
    const auto sep =
        zorvtest::RunPython(kSepScript, {raw, json, std::to_string(kWidth), std::to_string(kHeight)});
    ASSERT_EQ(sep.exitCode, 0) << sep.output;
    int64_t jsonDiffering = -1;
    const std::vector<TFound> found = ParseStars(sep.output, jsonDiffering);
    EXPECT_EQ(jsonDiffering, 0) << "ImageBytes and JSON differ";

    // The view of the reported position plus the start offset, as the camera forms it.
    double ra = ms.RA + kStartOffsetRaH, dec = ms.Dec + kStartOffsetDecDeg;
    PrecessNowToJ2000(ra, dec);
    TZorvSkyView view = DefaultSkyView();
    view.RA = ra * 15 * kDeg;
    view.Dec = dec * kDeg;
    view.FocalMm = kFocalMm;
    view.PixelUm = kPixelUm;
    view.Width = kWidth;
    view.Height = kHeight;
    view.PA = ms.SideOfPier == spWest ? 180 : 0;
    TSkyZorvSource source(StarFile);
    ASSERT_TRUE(source.IsReady());
    TZorvDbStars stars;
    source.QueryStars(view.RA, view.Dec, 2 * FieldRadius(view), 30, stars);
    ASSERT_TRUE(source.Complete);

    // Each star well inside the frame against the nearest detection; then the shift they share
    // (the frame's image motion) taken out.
    struct TPair {
        double Px, Py, Dx, Dy;
    };
    std::vector<TPair> pairs;
    int32_t inside = 0;
    std::vector<bool> used(found.size(), false);
    for (const TZorvDbStar& s : stars) {
        double x = 0, y = 0;
        if (!SkyToPixel(view, s.RA, s.Dec, x, y) || x < 15 || y < 15 || x > kWidth - 16 || y > kHeight - 16)
            continue;
        ++inside;
        size_t best = found.size();
        double bestD = 15;
        for (size_t i = 0; i < found.size(); ++i) {
            const double d = std::hypot(found[i].X - x, found[i].Y - y);
            if (d < bestD) bestD = d, best = i;
        }
        if (best == found.size()) {
            ADD_FAILURE() << "no star found near the projected " << x << ", " << y << " (mag " << s.Mag
                          << ")";
            continue;
        }
        used[best] = true;
        pairs.push_back({x, y, found[best].X - x, found[best].Y - y});
    }
    ASSERT_GE(inside, 10) << "the file's stars fill the field";
    ASSERT_EQ(pairs.size(), size_t(inside));
    auto median = [&](double TPair::*Field) {
        std::vector<double> v;
        for (const TPair& p : pairs)
            v.push_back(p.*Field);
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double shiftX = median(&TPair::Dx), shiftY = median(&TPair::Dy);
    // Image motion of a 0.5 s exposure under 2.5" seeing is a fraction of an arcsecond; a missing
    // start offset, precession or pier turn would move the field by a hundred pixels or more.
    EXPECT_LT(std::hypot(shiftX, shiftY), 3.0);
    double worst = 0;
    for (const TPair& p : pairs) {
        worst = std::max(worst, std::hypot(p.Dx - shiftX, p.Dy - shiftY));
        EXPECT_LT(std::hypot(p.Dx - shiftX, p.Dy - shiftY), 1.0)
            << "star projected at " << p.Px << ", " << p.Py;
    }
    RecordProperty("stars", int(pairs.size()));
    RecordProperty("shift_px", fmt::format("{:.3f} {:.3f}", shiftX, shiftY));
    RecordProperty("worst_residual_px", fmt::format("{:.3f}", worst));

    // Nothing else was found but the file's stars (those near the edges are not paired above).
    for (size_t i = 0; i < found.size(); ++i) {
        if (used[i]) continue;
        const bool nearEdge =
            found[i].X < 20 || found[i].Y < 20 || found[i].X > kWidth - 21 || found[i].Y > kHeight - 21;
        EXPECT_TRUE(nearEdge) << "unexpected source at " << found[i].X << ", " << found[i].Y;
    }

    camera.Disconnect();
    mount.Disconnect();
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--quit"}), 0);
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
}
