// The astrometry panel against a real solver: astrometry.net's solve-field behind the ASTAP
// adapter, on star fields rendered by the simulated camera from Tycho-2 at the true pointing of
// a scripted mount (pointing offset, polar misalignment). Eleven solves in all.
#include <gtest/gtest.h>

#include <png.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "SimStarField.h"
#include "SolvePanelFixture.h"
#include "ZorvAnnotate.h"
#include "sim/uSimCamera.h"
#include "uCoreUtils.h"
#include "uStretch.h"

using namespace solvetest;

namespace {

const std::string kAdapter = zorvtest::AstapAdapter();
const std::string kIndex12 = "/usr/share/astrometry/index-tycho2-12.littleendian.fits";
constexpr int32_t kW = 1936, kH = 1096;
constexpr double kScale = 6.0, kPixelUm = 2.9;

// The simulated camera's frame of the Tycho-2 sky around (RaJ hours, DecJ degrees), north up.
bool Render(double RaJ, double DecJ, TQXFrame& Frame) {
    const auto field =
        zorvtest::RunProgram({zorvtest::kDebianPython, ZORV_SOURCE_DIR "/tests/astrometry/make_field.py",
                              std::to_string(RaJ * 15), std::to_string(DecJ), "0", "-1", std::to_string(kW),
                              std::to_string(kH), std::to_string(kScale), kIndex12});
    if (field.exitCode != 0) return false;
    capture::TSimCamera cam(false);
    cam.Connect();
    simfield::SetSimStars(field.output, cam);
    cam.DriftX = cam.DriftY = 0;
    cam.StartExposure(0.2, true);
    if (!zorvtest::WaitUntil([&] { return cam.ImageReady(); }, 10000)) return false;
    cam.DownloadFrame(Frame);
    return Frame.Width == kW;
}

class RealFactory : public TSolveJobFactory {
public:
    int Runs = 0;
    std::unique_ptr<TSolveRun> Start(const TSolveParams& P, const std::string& F, const std::string& O,
                                     int32_t W, int32_t H, bool D) override {
        ++Runs;
        return AstapJobFactory().Start(P, F, O, W, H, D);
    }
};

// The world on the real clock: the fake clock follows the system's ticks, each wanted frame is
// rendered at the true pointing, and the timer runs every 50 ms.
struct RealWorld {
    RealFactory Factory;
    World W{true, &Factory, kAdapter};
    int64_t Start = TickCount64();
    std::string Failure;
    RealWorld() {
        W.Panel->OnGetOptics = [](double& pix, double& f) {
            pix = kPixelUm, f = 206.264806 * kPixelUm / kScale;
        };
        W.Panel->SettleSec = 0;
        W.Mount.SlewMs = 1500;
        W.Panel->OnStartCamera = [] { return true; };
    }
    void Sync() { W.Clock.Ms = 1000000 + (TickCount64() - Start); }
    void Run(const std::function<bool()>& Done, int64_t MaxMs = 400000) {
        const int64_t end = TickCount64() + MaxMs;
        while (!Done() && TickCount64() < end) {
            Sync();
            W.Mount.Update();
            if (W.Panel->WantsFrame()) {
                const double ra = W.Manual ? W.ManualRA : W.Mount.RA + W.Mount.OffRA;
                const double dec = W.Manual ? W.ManualDec : W.Mount.Dec + W.Mount.OffDec;
                TQXFrame f;
                const int64_t startTick = W.Clock.Ms;
                const TDateTime startUtc = W.Clock.NowUtc();
                double raJ, decJ;
                W.Model.Truth(ra, dec, startUtc + 0.1 / 86400, raJ, decJ);
                if (!Render(raJ, decJ, f)) {
                    Failure = "rendering failed";
                    return;
                }
                f.StartTick = startTick;
                f.DateObs = startUtc;
                f.Exposure = 0.2;
                W.FrameRaJ = raJ, W.FrameDecJ = decJ;
                Sync();
                W.Panel->SolveFrame(f);
            }
            W.Panel->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

#define REQUIRE_REAL_SOLVER()                                                                                \
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");                                                            \
    ZORV_REQUIRE_PROGRAM(kIndex12);                                                                          \
    ZORV_REQUIRE_PYTHON("astropy", "numpy")

} // namespace

TEST(SolvePanelRealInterop, SolveFrameAndCentreWithAndWithoutSync) {
    REQUIRE_REAL_SOLVER();
    // Solve frame: one solve, the centre where the camera points.
    {
        RealWorld r;
        r.W.Mount.RA = 3.79, r.W.Mount.Dec = 24.1; // the Pleiades, of date
        r.W.Panel->SolvePreview();
        r.Run([&] { return r.W.Panel->Mode == 0; });
        ASSERT_EQ(r.Failure, "");
        ASSERT_TRUE(r.W.Panel->HasSolution) << r.W.Panel->Status;
        const TSolveResult& s = r.W.Panel->LastSolution;
        EXPECT_LT(AngularSeparation(s.RA, s.Dec, r.W.FrameRaJ, r.W.FrameDecJ) * 3600, 2 * kScale);
        EXPECT_NEAR(s.ArcsecPerPixel, kScale, 0.05);
        EXPECT_EQ(r.Factory.Runs, 1);
    }
    // GoTo + center with the mount 3.6' / 3' off until a sync, then on a mount without Sync.
    for (bool canSync : {true, false}) {
        SCOPED_TRACE(canSync ? "sync" : "correction");
        RealWorld r;
        r.W.Mount.Caps.CanSync = canSync;
        r.W.Mount.OffRA = 3.6 / 60 / 15 / std::cos(24 * kDeg);
        r.W.Mount.OffDec = 3.0 / 60;
        r.W.Panel->CenterTolerance = 1;
        r.W.Panel->StartGoToCenter(3.79, 24.12, true);
        r.Run([&] { return r.W.Panel->Mode == 0; });
        ASSERT_EQ(r.Failure, "");
        EXPECT_TRUE(r.W.Panel->Centred) << r.W.Panel->Status;
        EXPECT_EQ(r.W.Mount.GoTos.size(), 2u);
        EXPECT_EQ(r.Factory.Runs, 2);
        EXPECT_EQ(r.W.Mount.Syncs.size(), canSync ? 1u : 0u);
        EXPECT_LT(AngularSeparation(r.W.FrameRaJ, r.W.FrameDecJ, 3.79, 24.12) * 60, 1.0);
    }
}

TEST(SolvePanelRealInterop, PolarAlignmentStackAndAnnotatedExport) {
    REQUIRE_REAL_SOLVER();
    // Three points and two adjusting frames with the axis 12' low and 3' east.
    {
        RealWorld r;
        r.W.Model.DAlt = -12;
        r.W.Model.DAz = 3;
        r.W.Model.Refraction = true;
        r.W.Mount.RA = Wrap24(LocalSiderealTime(r.W.Clock.NowUtc(), 15) + 2);
        r.W.Mount.Dec = 40;
        r.W.Panel->PolarStart = 0; // current position: no slew to a start
        r.W.Panel->StartPolarAlignment();
        ASSERT_EQ(r.W.Panel->Mode, 3);
        r.Run([&] { return r.Factory.Runs >= 5 && r.W.Panel->Phase != 3 && r.W.Panel->Adjusting; });
        ASSERT_EQ(r.Failure, "");
        ASSERT_TRUE(r.W.Panel->Adjusting) << r.W.Panel->Status;
        const TPolarError e = r.W.Model.Expected();
        EXPECT_NEAR(r.W.Panel->LastError.Total, e.Total, 1.0);
        EXPECT_NEAR(r.W.Panel->LastError.AltErr, e.AltErr, 1.0);
        r.W.Panel->PolarButtonClick();
    }
    // Solve stack with no camera and no mount, then the annotated export of that stack.
    RealWorld r;
    r.W.Mount.Connected = false;
    r.W.Panel->OnStartCamera = [] { return false; };
    TQXFrame f;
    ASSERT_TRUE(Render(0.712, 41.27, f)); // M31's field
    SetThreadMessagePump([&] {
        r.Sync();
        r.W.Panel->Tick();
    });
    TSolveResult s;
    const bool ok = r.W.Panel->SolveStackAndWait(f, 1, s);
    SetThreadMessagePump(nullptr);
    ASSERT_TRUE(ok) << r.W.Panel->Status;
    EXPECT_LT(AngularSeparation(s.RA, s.Dec, 0.712, 41.27) * 3600, 2 * kScale);
    TZorvDsos dsos(1);
    dsos[0].Name = "NGC0224";
    dsos[0].Messier = "M31";
    dsos[0].RA = 0.712 * 15 * kDeg;
    dsos[0].Dec = 41.27 * kDeg;
    dsos[0].MajAx = 178;
    dsos[0].MinAx = 63;
    dsos[0].PosAng = 35;
    TRgbLUT luts;
    for (auto& l : luts) {
        l.resize(65536);
        for (size_t k = 0; k < l.size(); ++k)
            l[k] = uint8_t(std::min<size_t>(255, k / 64));
    }
    zorvtest::TempDir dir;
    EXPECT_EQ(ExportAnnotated(f, luts, s, dsos, false, dir.file("m31.png")), 1);
    EXPECT_GT(std::filesystem::file_size(dir.file("m31.png")), 1000u);
}
