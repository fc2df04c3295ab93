// The sequencer's host in the window without a display, with centring through a real astrometry
// panel and guiding through the guide panel: the simulated camera and mount in their workers and
// models, the panel's solver the ASTAP adapter in its fixed mode (the solutions scripted per run,
// the first one off the target), and the guide panel connected to the PHD2 double on 127.0.0.1.
// One clock, faster than the real one, runs the engine, the host, the camera and mount workers
// and the panel; PHD2 and the solver run in real time.
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "../../astrometry/SolveTestSupport.h"
#include "../../ui/dialogs/RecordingPrompts.h"
#include "CaptureHostFakes.h"
#include "Phd2Double.h"
#include "TestSupport.h"
#include "sequence/uMainSeqHost.h"
#include "sequence/uSeqEngine.h"
#include "sim/uSimCamera.h"
#include "sim/uSimMount.h"
#include "uAstroMath.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"
#include "uGuidePanelModel.h"
#include "uMountModel.h"
#include "uSolvePanel.h"

namespace fs = std::filesystem;

namespace {

const std::string kAdapter = zorvtest::AstapAdapter();
constexpr int64_t kSpeed = 4; // clock milliseconds per real millisecond
constexpr int32_t kFocalMm = 500;
constexpr double kGuidePixelScale = 1.6; // arcsec per guide-camera pixel

class TFastClock : public TWorkerClock {
public:
    int64_t Tick() override { return TWorkerClock::Tick() * kSpeed; }
};

// The astrometry panel on the same clock as the camera worker, so that its "frame taken after
// the mount settled" test compares ticks of one clock.
class TPanelClock : public TSolveClock {
public:
    explicit TPanelClock(std::shared_ptr<TWorkerClock> C) : Clock(std::move(C)) {}
    std::shared_ptr<TWorkerClock> Clock;
    int64_t Tick0 = Clock->Tick();
    TDateTime Utc0 = ::NowUTC();
    int64_t Tick() override { return Clock->Tick(); }
    TDateTime NowUtc() override { return Utc0 + double(Clock->Tick() - Tick0) / 86400000.0; }
    TDateTime NowLocal() override { return NowUtc() + (::NowLocal() - ::NowUTC()); }
    void Sleep(int32_t Ms) override { Clock->Sleep(Ms); }
};

// The mount panel's side of the astrometry panel, over the mount model.
class TModelMountLink : public TSolveMountLink {
public:
    explicit TModelMountLink(TMountModel& M) : Model(M) {}
    TMountModel& Model;
    bool IsConnected() override { return Model.IsConnected(); }
    bool GetSnapshot(TMountStatus& S) override { return Model.GetSnapshot(S); }
    TMountCaps GetCaps() override { return Model.GetCaps(); }
    bool IsAltAz() override { return Model.IsAltAz(); }
    void QueueGoTo(double RA, double Dec) override {
        if (IsConnected()) Model.Worker->QueueGoTo(RA, Dec);
    }
    void QueueSync(double RA, double Dec) override {
        if (IsConnected()) Model.Worker->QueueSync(RA, Dec);
    }
    void QueueCommand(int32_t Kind) override {
        if (IsConnected()) Model.Worker->QueueCommand(Kind);
    }
    void QueueTracking(bool On) override {
        if (IsConnected()) Model.Worker->QueueTracking(On);
    }
};

class TNoPrompts : public TSolvePrompts {
public:
    std::vector<std::string> Warnings;
    void Warning(const std::string& C, const std::string& T) override { Warnings.push_back(C + ": " + T); }
    bool ChooseFile(const std::string&, const std::string&, const std::string&, std::string&) override {
        return false;
    }
};

class TGuideDialogs : public TGuidePanelView {
public:
    std::vector<std::string> Shown;
    void ShowWarning(const std::string& C, const std::string& T) override { Shown.push_back(C + ": " + T); }
    void ShowError(const std::string& C, const std::string& T) override { Shown.push_back(C + ": " + T); }
};

// One GoTo as the mount's driver received it, with what PHD2 had been told last by then.
struct TSlew {
    double RA = 0, Dec = 0;
    bool ClientGuiding = false;
    std::string LastGuideRequest; // "guide", "dither", "stop_capture" or empty
};

// PHD2's requests of one method, parsed.
std::vector<nlohmann::json> Requests(zorvtest::TPhd2Double& Double, const std::string& Method) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : Double.Received()) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("method", std::string()) == Method) out.push_back(j);
    }
    return out;
}

std::string LastGuideRequest(zorvtest::TPhd2Double& Double) {
    std::string last;
    for (const std::string& line : Double.Received()) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string m = j.value("method", std::string());
        if (m == "guide" || m == "dither" || m == "stop_capture") last = m;
    }
    return last;
}

// The built-in mount simulator without Sync (so a centring corrects by an offset GoTo and the
// mount keeps reporting its own, wrong idea of the target), unparked and tracking next to the
// target, and noting every GoTo it is given.
class TTestMount : public capture::TSimMount {
public:
    double StartRA = 0, StartDec = 0;
    bool Slews = true;
    std::function<void(TSlew&)> Observe;
    std::mutex Lock;
    std::vector<TSlew> Taken;

    void Connect() override {
        TSimMount::Connect();
        Caps.CanSync = false;
        Caps.CanSlew = Slews;
        AtPark = false;
        Tracking = true;
        RA = StartRA;
        Dec = StartDec;
        HourAngle = ::HourAngle(RA, SiderealTime());
    }
    void SlewTo(double ARA, double ADec) override {
        TSlew s;
        s.RA = ARA;
        s.Dec = ADec;
        if (Observe) Observe(s);
        {
            std::lock_guard<std::mutex> g(Lock);
            Taken.push_back(s);
        }
        TSimMount::SlewTo(ARA, ADec);
    }
    std::vector<TSlew> TakenSlews() {
        std::lock_guard<std::mutex> g(Lock);
        return Taken;
    }
};

// The window's parts that a sequence with centring and guiding uses, ticked as the window's
// 25 ms timer does.
struct TWindow {
    zorvtest::SolveTmpScope Tmp; // the panel's solve files go to a folder of this test
    zorvtest::TempDir Captures;
    std::shared_ptr<TWorkerClock> Clock = std::make_shared<TFastClock>();
    TFakeCaptureHost Window;
    std::unique_ptr<TWorkerCameraLink> Link;
    std::unique_ptr<TCaptureControl> Capture;
    zorvtest::TRecordingPrompts MountPrompts;
    std::unique_ptr<TMountModel> Mount;
    TTestMount* MountDriver = nullptr;
    std::unique_ptr<TModelMountLink> MountLink;
    TNoPrompts SolvePrompts;
    std::unique_ptr<TPanelClock> PanelClock;
    std::unique_ptr<TSolvePanel> Solve;
    zorvtest::TPhd2Double Double;
    TGuideDialogs GuideDialogs;
    TGuidePanelModel Guide{&GuideDialogs};
    std::unique_ptr<TMainSeqHost> Host;
    std::unique_ptr<TSeqEngine> Engine;
    TQXFrame Display;
    // Called after every timer step.
    std::function<void()> Observe;

    TWindow() {
        Link = std::make_unique<TWorkerCameraLink>(
            std::make_unique<TCameraWorker>(std::make_unique<capture::TSimCamera>(false), Clock));
        Window.Link = Link.get();
        Window.Focal = kFocalMm;
        Capture = std::make_unique<TCaptureControl>(Window);
        Capture->Fields.Folder = Captures.path().string();
        Double.SetEquipment(true);
        Double.SetPixelScale(kGuidePixelScale);
        Double.SetCalibrated(true);
        Double.SetSettle(zorvtest::TPhd2Double::smOk, 60, 3);
        Guide.Host = "127.0.0.1";
        Guide.Port = Double.Port();
        Guide.SettlePixels = 0.8;
        Guide.SettleTime = 3;
        Guide.SettleTimeout = 45;
        Guide.OnLog = [this](const std::vector<std::string>& L) {
            for (const auto& l : L)
                Window.Log(l);
        };
    }
    ~TWindow() {
        if (Engine && Engine->IsActive()) Engine->Stop("shutdown");
        Engine.reset();
        Link->SetRunning(false);
        Link->StopAndWait();
        if (Mount) Mount->Disconnect();
    }

    bool CameraReady() {
        return zorvtest::WaitUntil([&] { return Link->GetCameraSnapshot().Valid; }, 20000);
    }
    // The mount next to (RA, Dec) of date, with the astrometry panel over it.
    bool AddMountAndPanel(double RA, double Dec, const std::string& Solver, bool CanSlew = true) {
        Mount = std::make_unique<TMountModel>(MountPrompts, Clock);
        auto driver = std::make_unique<TTestMount>();
        driver->StartRA = RA;
        driver->StartDec = Dec;
        driver->Slews = CanSlew;
        MountDriver = driver.get();
        Mount->AttachDevice(std::move(driver));
        MountLink = std::make_unique<TModelMountLink>(*Mount);
        PanelClock = std::make_unique<TPanelClock>(Clock);
        Solve = std::make_unique<TSolvePanel>(*MountLink, SolvePrompts, AstapJobFactory(), *PanelClock);
        Solve->AstapPath = Solver;
        Solve->SettleSec = 0;
        Solve->CenterTolerance = 1;
        Solve->CenterIterations = 4;
        Solve->OnCatalogFile = [](const std::string&) {};
        Solve->OnDsoList = [] { return TZorvDsos(); };
        Solve->OnStartCamera = [this] {
            Link->SetRunning(true);
            return true;
        };
        Solve->OnGetOptics = [this](double& Pix, double& Focal) {
            Pix = Link->GetCameraSnapshot().Info.PixelSizeX;
            Focal = kFocalMm;
        };
        Solve->OnLog = [this](const std::vector<std::string>& L) {
            for (const auto& l : L)
                Window.Log(l);
        };
        return zorvtest::WaitUntil(
            [&] {
                Mount->Poll();
                TMountStatus s;
                return Mount->GetSnapshot(s) && s.Tracking;
            },
            20000);
    }
    // The solver the panel runs: the ASTAP adapter in its fixed mode, the n-th run answering the
    // n-th of Solutions (the last one once they are used up).
    std::string ScriptedSolver(const std::vector<std::string>& Solutions) {
        std::string lines;
        for (const std::string& l : Solutions)
            lines += l + "\n";
        const std::string list = Tmp.file("solutions"), count = Tmp.file("solves");
        zorvtest::WriteFileBytes(list, lines);
        return zorvtest::WriteScript(
            Tmp.file("astap_cli"),
            "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + count +
                "'\nsol=$(sed -n \"${n}p\" '" + list + "')\n[ -n \"$sol\" ] || sol=$(tail -n 1 '" + list +
                "')\nZORV_ADAPTER_MODE=fixed ZORV_ADAPTER_FIXED=\"$sol\" exec '" + kAdapter + "' \"$@\"\n");
    }
    bool ConnectGuider() {
        Guide.ConnectClick();
        return zorvtest::WaitUntil(
            [&] {
                const TPhd2Status s = Guide.Client->Status();
                return s.Connected && s.EquipmentConnected && !s.AppState.empty() && s.PixelScale > 0;
            },
            20000);
    }
    void MakeHost() {
        TMainSeqParts parts;
        parts.Window = &Window;
        parts.Capture = Capture.get();
        parts.Mount = Mount.get();
        parts.Guide = &Guide;
        parts.Solve = Solve.get();
        Host = std::make_unique<TMainSeqHost>(parts, Clock);
        Engine = std::make_unique<TSeqEngine>(*Host);
    }

    void Step() {
        if (Mount) Mount->Poll();
        std::vector<std::string> lines;
        Link->DrainLog(lines);
        if (Solve) {
            if (Link->TakeLatestFrame(Display) && Solve->WantsFrame()) Solve->SolveFrame(Display);
            Solve->Tick();
        }
        Guide.Tick();
        Engine->Tick();
        if (Observe) Observe();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    bool RunUntil(const std::function<bool()>& Done, int Seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
        while (!Done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Step();
        }
        return true;
    }

    // Starts the run and ticks it while it runs: until it pauses, asks, ends or Seconds pass.
    void RunFromStart(const TSequence& Seq, int Seconds) {
        std::string error;
        ASSERT_TRUE(Engine->Start(Seq, error)) << error;
        ASSERT_TRUE(RunUntil([&] { return Engine->RunStatus != srRunning; }, Seconds))
            << Engine->StatusText << Log();
    }
    // Resumes a paused run, which must then end with Frames frames, each in its file.
    void ResumeToEnd(int64_t Frames) {
        Engine->Resume();
        ASSERT_TRUE(RunUntil([&] { return Engine->RunStatus != srRunning; }, 60)) << Log();
        ASSERT_EQ(Engine->RunStatus, srFinished) << Engine->PauseReason << Log();
        EXPECT_EQ(Engine->FramesDone, Frames);
        EXPECT_EQ(FitsFiles(), size_t(Frames));
    }

    int64_t LogIndex(const std::string& Text, int64_t From = 0) const {
        for (size_t i = size_t(From); i < Window.LogLines.size(); ++i)
            if (Window.LogLines[i].find(Text) != std::string::npos) return int64_t(i);
        return -1;
    }
    int LogCount(const std::string& Text) const {
        return int(std::count_if(Window.LogLines.begin(), Window.LogLines.end(),
                                 [&](const std::string& l) { return l.find(Text) != std::string::npos; }));
    }
    std::string Log() const { return ::testing::PrintToString(Window.LogLines); }
    std::vector<std::string> FitsPaths() const {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(Captures.path()))
            if (e.path().extension() == ".fits") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    size_t FitsFiles() const { return FitsPaths().size(); }
};

// "IMAGETYP|OBJECT|EXPTIME|DATE-OBS" of each file as astropy reads it.
std::vector<std::string> FitsRows(const std::vector<std::string>& Files) {
    const auto r = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
for name in sys.argv[1:]:
    h = fits.getheader(name)
    print('%s|%s|%.3f|%s' % (h['IMAGETYP'], h['OBJECT'], h['EXPTIME'], h['DATE-OBS']))
)",
                                       Files);
    std::vector<std::string> rows;
    std::istringstream lines(r.exitCode == 0 ? r.output : "python failed: " + r.output);
    for (std::string l; std::getline(lines, l);)
        rows.push_back(l);
    return rows;
}

TSequence Lights(int32_t Count, double Exposure) {
    TSequence seq;
    TSeqStep step;
    step.Type = sfLight;
    step.Exposure = Exposure;
    step.Count = Count;
    seq.AddStep(step);
    seq.Options.Target = "Field";
    seq.Options.ConfirmTypeChange = false;
    seq.Options.GuideOn = true;
    seq.Options.AuxExposure = 0.3;
    return seq;
}

// The adapter's fixed solution "crpix1 crpix2 crval1 crval2 cd" for a 1936 x 1096 frame of
// 1.2″ per pixel, north up as ASTAP reads a frame stored top row first, centred on (RA h, Dec °) J2000.
std::string FixedSolution(double RA, double Dec) {
    const double s = 1.2 / 3600;
    return fmt::sprintf("968.5 548.5 %.8f %.8f %.10f 0 0 %.10f", RA * 15, Dec, -s, -s);
}

// A target an hour and a half east of the meridian, well up at the simulator's site, with its
// position of date and its J2000 position as the sequence file holds it.
struct TTargetNow {
    double RaNow = Wrap24(LocalSiderealTime(NowUTC(), capture::TSimMount::kSiteLongitude) - 1.5), DecNow = 40;
    double RaJ = 0, DecJ = 0;
    TSeqTarget Target;
    bool Valid = false;
    TTargetNow() {
        RaJ = RaNow, DecJ = DecNow;
        PrecessNowToJ2000(RaJ, DecJ);
        Target.Name = "Field";
        Target.CoordRA = FormatFitsRA(RaJ);
        Target.CoordDec = FormatFitsDec(DecJ);
        Target.MinAlt = 0;
        Valid = ParseRA(Target.CoordRA, RaJ) && ParseDec(Target.CoordDec, DecJ);
    }
};

} // namespace

TEST(MainSeqHostCentreGuideInterop, CentresAtStartRecentresOnTheTargetAndGuidesWithDithers) {
    ZORV_REQUIRE_PROGRAM(zorvtest::kDebianPython);
    TWindow w;
    ASSERT_TRUE(w.CameraReady());

    // Solutions in the order the solver is run: the first frame 5′ north of the target, the
    // corrected one on it; the re-centring's first frame 3′ south, its corrected one on it.
    const TTargetNow t;
    ASSERT_TRUE(t.Valid);
    const double raJ = t.RaJ, decJ = t.DecJ, decNow = t.DecNow;
    ASSERT_TRUE(w.AddMountAndPanel(
        t.RaNow, t.DecNow + 1,
        w.ScriptedSolver({FixedSolution(raJ, decJ + 5.0 / 60), FixedSolution(raJ, decJ),
                          FixedSolution(raJ, decJ - 3.0 / 60), FixedSolution(raJ, decJ)})));
    ASSERT_TRUE(w.ConnectGuider()) << w.Log();
    w.MakeHost();
    w.MountDriver->Observe = [&w](TSlew& s) {
        s.ClientGuiding = w.Guide.IsGuiding();
        s.LastGuideRequest = LastGuideRequest(w.Double);
    };

    TSequence seq = Lights(10, 0.2);
    seq.Targets.push_back(t.Target);
    seq.Options.CenterAtStart = true;
    seq.Options.RecenterMin = 0.2; // 12 s of the run's clock
    seq.Options.DitherEvery = 2;
    seq.Options.DitherPx = 4;

    // While PHD2 settles no frame may be taken; each re-centring must aim at the target.
    int settleSeen = 0, settleViolations = 0;
    int64_t framesAtSettle = -1;
    std::vector<std::pair<double, double>> recentreGoals;
    std::vector<double> recentreMountDec;
    bool guidingAtFirstLight = false;
    size_t guideRequestsAtFirstLight = 0;
    int64_t frames = 0;
    TSeqStepState lastState = ssIdle;
    int centrings = 0;
    // Real-time spans in which no stored frame may begin: PHD2 settling, a centring, a slew.
    std::vector<std::pair<TDateTime, TDateTime>> busy;
    TDateTime busySince = 0;
    w.Observe = [&] {
        TSeqEngine& e = *w.Engine;
        const TPhd2Status st = w.Guide.Client->Status();
        TMountStatus mount;
        const bool busyNow =
            st.Settling || e.StepState == ssCentering || (w.Mount->GetSnapshot(mount) && mount.Slewing);
        if (busyNow && busySince == 0) busySince = NowUTC();
        if (!busyNow && busySince != 0) {
            busy.push_back({busySince, NowUTC()});
            busySince = 0;
        }
        if (st.Settling) {
            ++settleSeen;
            if (e.StepState != ssGuiderSettle) ++settleViolations;
            if (framesAtSettle < 0) framesAtSettle = e.FramesDone;
            if (e.FramesDone != framesAtSettle) ++settleViolations;
        } else {
            framesAtSettle = -1;
        }
        if (e.StepState == ssCentering && lastState != ssCentering && ++centrings > 1) {
            recentreGoals.push_back({w.Solve->GoalRA, w.Solve->GoalDec});
            TMountStatus m;
            w.Mount->GetSnapshot(m);
            recentreMountDec.push_back(m.Dec);
        }
        lastState = e.StepState;
        if (e.FramesDone > frames) {
            if (frames == 0) {
                guidingAtFirstLight = w.Guide.IsGuiding();
                guideRequestsAtFirstLight = Requests(w.Double, "guide").size();
            }
            frames = e.FramesDone;
        }
    };

    ASSERT_NO_FATAL_FAILURE(w.RunFromStart(seq, 100));
    ASSERT_EQ(w.Engine->RunStatus, srFinished) << w.Engine->PauseReason << w.Log();
    EXPECT_EQ(w.Engine->FramesDone, 10);
    EXPECT_TRUE(w.SolvePrompts.Warnings.empty()) << ::testing::PrintToString(w.SolvePrompts.Warnings);

    // Ten lights of the step's exposure (not the centring's), none begun while PHD2 settled, the
    // panel centred or the mount moved.
    ZORV_REQUIRE_PYTHON("astropy");
    const std::vector<std::string> rows = FitsRows(w.FitsPaths());
    ASSERT_EQ(rows.size(), 10u) << ::testing::PrintToString(rows);
    EXPECT_GE(busy.size(), 4u);
    for (const std::string& row : rows) {
        EXPECT_EQ(row.substr(0, row.rfind('|')), "Light Frame|Field|0.200");
        TDateTime start = 0;
        ASSERT_TRUE(ParseFitsDateTime(row.substr(row.rfind('|') + 1), start)) << row;
        for (const auto& [from, till] : busy)
            EXPECT_FALSE(start > from && start < till)
                << row << " within " << FormatFitsDateTime(from) << " .. " << FormatFitsDateTime(till);
    }

    // The centring at start: corrected once, then centred; the engine logs the panel's result.
    const int64_t firstCentred = w.LogIndex("(2× GoTo).");
    ASSERT_GE(firstCentred, 0) << w.Log();
    EXPECT_GE(w.LogIndex("centering 1: the target is 5.00′ from the center"), 0) << w.Log();
    EXPECT_GT(w.LogIndex("Sequence: centered"), firstCentred);
    EXPECT_EQ(w.LogIndex("centering failed"), -1) << w.Log();

    // At least one re-centring, each aimed at the target (J2000); at the first one the mount,
    // which cannot sync, still reports the position it was corrected to, 5′ off the target.
    ASSERT_FALSE(recentreGoals.empty()) << w.Log();
    for (const auto& [ra, dec] : recentreGoals)
        EXPECT_LT(AngularSeparation(ra, dec, raJ, decJ) * 3600, 1.0);
    EXPECT_NEAR(std::fabs(recentreMountDec[0] - decNow) * 60, 5.0, 0.5);
    EXPECT_GE(w.LogIndex("Sequence: re-centering"), 0);
    EXPECT_GE(w.LogCount("Sequence: centered"), 2) << w.Log();
    EXPECT_GE(w.LogIndex("centering 1: the target is 3.00′ from the center"), 0) << w.Log();
    EXPECT_GE(w.LogIndex("position refinement: target "), 0) << w.Log();

    // Guiding started and settled before the first light frame.
    EXPECT_TRUE(guidingAtFirstLight);
    EXPECT_GE(guideRequestsAtFirstLight, 1u);
    const int64_t settled = w.LogIndex("Sequence: guiding settled");
    ASSERT_GE(settled, 0) << w.Log();
    EXPECT_EQ(w.LogIndex("WARNING: guiding stopped"), -1) << w.Log();

    // Dithers through PHD2 in guide-camera pixels with the panel's settle values; frames waited.
    const auto dithers = Requests(w.Double, "dither");
    ASSERT_GE(dithers.size(), 1u) << w.Log();
    const double amount = 4 * w.Host->GetImageScale() / kGuidePixelScale;
    ASSERT_GT(amount, 0);
    for (const auto& d : dithers) {
        const auto& p = d["params"];
        EXPECT_NEAR(p["amount"].get<double>(), amount, 0.002) << d.dump();
        EXPECT_FALSE(p["raOnly"].get<bool>());
        EXPECT_DOUBLE_EQ(p["settle"]["pixels"].get<double>(), 0.8);
        EXPECT_DOUBLE_EQ(p["settle"]["time"].get<double>(), 3);
        EXPECT_DOUBLE_EQ(p["settle"]["timeout"].get<double>(), 45);
    }
    EXPECT_GT(settleSeen, 0);
    EXPECT_EQ(settleViolations, 0);
    EXPECT_GE(w.LogCount("Sequence: guiding settled"), int(dithers.size()) + 1) << w.Log();

    // Guiding stopped before every slew once it had started, and restarted after each centring.
    const std::vector<TSlew> slews = w.MountDriver->TakenSlews();
    int slewsAfterGuiding = 0;
    for (const TSlew& s : slews) {
        if (s.LastGuideRequest.empty()) continue;
        ++slewsAfterGuiding;
        EXPECT_EQ(s.LastGuideRequest, "stop_capture");
        EXPECT_FALSE(s.ClientGuiding);
    }
    EXPECT_GE(slewsAfterGuiding, 1);
    EXPECT_GE(Requests(w.Double, "guide").size(), 1 + recentreGoals.size());
    EXPECT_EQ(LastGuideRequest(w.Double), "stop_capture"); // the run's end stops guiding
}

TEST(MainSeqHostCentreGuideInterop, CentringThatNeverCentresIsLoggedAndTheLightsFollow) {
    ZORV_REQUIRE_PROGRAM(zorvtest::kDebianPython);
    TWindow w;
    ASSERT_TRUE(w.CameraReady());
    const TTargetNow t;
    ASSERT_TRUE(t.Valid);
    // Every frame 5′ off: the panel gives up after its two attempts.
    ASSERT_TRUE(
        w.AddMountAndPanel(t.RaNow, t.DecNow, w.ScriptedSolver({FixedSolution(t.RaJ, t.DecJ + 5.0 / 60)})));
    w.Solve->CenterIterations = 2;
    w.MakeHost();
    TSequence seq = Lights(2, 0.2);
    seq.Options.GuideOn = false;
    seq.Targets.push_back(t.Target);
    seq.Options.CenterAtStart = true;

    ASSERT_NO_FATAL_FAILURE(w.RunFromStart(seq, 60));
    ASSERT_EQ(w.Engine->RunStatus, srFinished) << w.Engine->PauseReason << w.Log();
    EXPECT_EQ(w.Engine->FramesDone, 2);
    EXPECT_EQ(w.FitsFiles(), 2u);
    const int64_t gaveUp = w.LogIndex("Not centered even after 2 attempts (deviation 5.00′).");
    ASSERT_GE(gaveUp, 0) << w.Log();
    EXPECT_GT(w.LogIndex("Sequence: centering failed – continuing"), gaveUp);
    EXPECT_EQ(w.LogIndex("Sequence: centered"), -1);
    EXPECT_TRUE(w.SolvePrompts.Warnings.empty());
}

TEST(MainSeqHostCentreGuideInterop, FailedSettlePausesAtGuidingStartAndContinuesAfterADither) {
    TWindow w;
    ASSERT_TRUE(w.CameraReady());
    w.Double.SetSettle(zorvtest::TPhd2Double::smFail, 40, 2);
    ASSERT_TRUE(w.ConnectGuider()) << w.Log();
    w.MakeHost();
    TSequence seq = Lights(3, 0.2);
    seq.Options.DitherEvery = 1;
    seq.Options.DitherPx = 5;

    ASSERT_NO_FATAL_FAILURE(w.RunFromStart(seq, 60));
    ASSERT_EQ(w.Engine->RunStatus, srPaused) << w.Log();
    EXPECT_EQ(w.Engine->PauseReason, "guiding did not start: timed-out waiting for guider to settle");
    EXPECT_EQ(w.Engine->FramesDone, 0);

    // PHD2 guides, though unsettled: Resume takes the frames, and a dither that does not settle
    // is logged and the run goes on.
    ASSERT_NO_FATAL_FAILURE(w.ResumeToEnd(3));
    EXPECT_EQ(Requests(w.Double, "dither").size(), 2u);
    EXPECT_EQ(w.LogCount("Sequence: guiding did not settle after dithering (timed-out waiting for guider to "
                         "settle) – continuing"),
              2)
        << w.Log();
    EXPECT_EQ(Requests(w.Double, "guide").size(), 1u);
}

TEST(MainSeqHostCentreGuideInterop, LostGuiderIsWarnedAfterTheFrameAndPausesUntilPhd2IsBack) {
    TWindow w;
    ASSERT_TRUE(w.CameraReady());
    ASSERT_TRUE(w.ConnectGuider()) << w.Log();
    w.MakeHost();
    TSequence seq = Lights(3, 1.0);

    // PHD2 goes away while the first light frame is exposed.
    bool dropped = false;
    w.Observe = [&] {
        if (!dropped && w.Engine->StepState == ssExposing && w.Engine->FramesDone == 0) {
            dropped = true;
            w.Double.CloseFin();
        }
    };
    ASSERT_NO_FATAL_FAILURE(w.RunFromStart(seq, 60));
    ASSERT_TRUE(dropped);
    ASSERT_EQ(w.Engine->RunStatus, srPaused) << w.Log();
    EXPECT_EQ(w.Engine->PauseReason, "guiding cannot be started: not connected");
    EXPECT_EQ(w.Engine->FramesDone, 1);
    const int64_t warned = w.LogIndex("WARNING: guiding stopped during frame 1 – check the frame");
    EXPECT_GE(warned, 0) << w.Log();
    EXPECT_GT(w.LogIndex("ERROR: guiding cannot be started: not connected"), warned);

    // PHD2 started anew (not guiding) and connected again: Resume starts guiding again, waits for it to
    // settle and takes the other frames.
    w.Double.SetAppState("Stopped");
    ASSERT_TRUE(w.ConnectGuider()) << w.Log();
    ASSERT_NO_FATAL_FAILURE(w.ResumeToEnd(3));
    EXPECT_EQ(Requests(w.Double, "guide").size(), 2u);
    EXPECT_EQ(w.LogCount("WARNING: guiding stopped"), 1) << w.Log();
}

TEST(MainSeqHostCentreGuideInterop, MountThatCannotSlewRefusesEveryCentringWithoutADialog) {
    TWindow w;
    const TTargetNow t;
    ASSERT_TRUE(
        w.AddMountAndPanel(t.RaNow, t.DecNow, w.ScriptedSolver({FixedSolution(t.RaJ, t.DecJ)}), false));
    w.MakeHost();
    // A centring at start slews first, a re-centring does not; the panel needs GoTo for both and
    // would ask the user with a modal message, which an unattended run must never meet.
    for (bool slew : {true, false}) {
        SCOPED_TRACE(slew ? "slew first" : "refine");
        w.Window.LogLines.clear();
        EXPECT_FALSE(w.Host->StartCentering(t.RaNow, t.DecNow, slew));
        EXPECT_FALSE(w.Solve->IsBusy());
        ASSERT_EQ(w.Window.LogLines.size(), 1u) << w.Log();
        EXPECT_EQ(w.Window.LogLines[0], "Sequence: no mount that can slew – centering is not possible");
    }
    EXPECT_TRUE(w.SolvePrompts.Warnings.empty()) << ::testing::PrintToString(w.SolvePrompts.Warnings);
}
