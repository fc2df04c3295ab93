// The main controller without a display: a recording camera link in place of the worker, a view
// that records what the window would show, and fake subsystems behind the seams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uIniFiles.h"
#include "uMainController.h"
#include "uTranslate.h"

namespace {

// ---- recording peers ------------------------------------------------------------------------

struct TLinkRecord {
    // A new link is still connecting. A test sets wsConnected or wsFailed here and ticks, because
    // the controller learns of it by polling.
    TWorkerState State = wsConnecting;
    bool Running = false;
    std::vector<std::string> PendingLog;
    bool FrameWaiting = false;
    int FrameWidth = 64;
    std::vector<TCamCommand> Commands;
    std::vector<bool> SetRunningCalls;
    int StopCalls = 0;
    int ReleaseCalls = 0;
    TFrameCalibrator* Calibration = nullptr;
    TCameraSnapshot Snapshot;
    TCoolerStatus Cooler;
    std::string CameraDescription;
    bool CameraIsColor = false;
};

// Keeps all its state in a TLinkRecord owned by the factory, so a test can read what was called
// after the controller has given the link up. The record must outlive the link, which holds a
// reference.
class TRecordingLink : public TCameraLink {
public:
    explicit TRecordingLink(TLinkRecord& R) : R(R) {}
    bool IsRunning() override { return R.Running; }
    double FrameRate() override { return 0; }
    int64_t FrameCount() override { return 0; }
    TCameraPhase GetPhase() override { return cpIdle; }
    double ExposureProgress() override { return 0; }
    double WaitingSeconds() override { return 0; }
    void GetCoolerStatus(TCoolerStatus& S) override { S = R.Cooler; }
    TCoolerRampMode GetCoolerRamp(double& T) override {
        T = 0;
        return crIdle;
    }
    TWorkerState GetState() override { return R.State; }
    // Takes effect at once, so the next IsRunning answers with the new value, and each call is
    // kept, repeats included.
    void SetRunning(bool On) override {
        R.Running = On;
        R.SetRunningCalls.push_back(On);
    }
    void SetFrameBudget(int32_t) override {}
    // Adds to the lines already in L, then empties the source, so no line is delivered twice.
    void DrainLog(std::vector<std::string>& L) override {
        L.insert(L.end(), R.PendingLog.begin(), R.PendingLog.end());
        R.PendingLog.clear();
    }
    // Hands out one frame each time a test sets FrameWaiting, then returns false again; F stays
    // untouched when nothing waits.
    bool TakeLatestFrame(TQXFrame& F) override {
        if (!R.FrameWaiting) return false;
        R.FrameWaiting = false;
        F.SetSize(R.FrameWidth, 48, 1);
        return true;
    }
    void QueueInt(int32_t K, int32_t V) override { R.Commands.push_back({K, V, 0, 0, 0, 0, 0, false}); }
    void QueueFloat(int32_t K, double V) override { R.Commands.push_back({K, 0, 0, 0, 0, 0, V, false}); }
    void QueueBool(int32_t K, bool F) override { R.Commands.push_back({K, 0, 0, 0, 0, 0, 0, F}); }
    void QueueRoi(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    // Filed with the other commands: the rate takes the place of the float value and Warm that of
    // the flag.
    void SetCoolerRamp(double Rate, bool Warm) override {
        R.Commands.push_back({cmCoolerRamp, 0, 0, 0, 0, 0, Rate, Warm});
    }
    void AddSink(TFrameSink*) override {}
    void RemoveSink(TFrameSink*) override {}
    void SetCalibration(TFrameCalibrator* C) override { R.Calibration = C; }
    TCameraSnapshot GetCameraSnapshot() override { return R.Snapshot; }
    // Adds a last worker line while stopping. It reaches the log only if the controller drains
    // once more between stopping and dropping the link.
    bool StopAndWait() override {
        ++R.StopCalls;
        R.PendingLog.push_back("12:00:00  Camera disconnected");
        return true;
    }
    void Release() override { ++R.ReleaseCalls; }

private:
    TLinkRecord& R;
};

class TRecordingFactory : public TCameraLinkFactory {
public:
    // Held by pointer, so references to a record stay valid when the vector grows with a second
    // connection.
    std::vector<std::unique_ptr<TLinkRecord>> Records;
    // Camera is owned by this call and destroyed with it, so the description and the colour flag
    // are copied into the record first. A camera that is no TSimCamera leaves CameraIsColor false.
    std::unique_ptr<TCameraLink> Create(std::unique_ptr<TAstroCamera> Camera) override {
        auto r = std::make_unique<TLinkRecord>();
        r->CameraDescription = Camera->GetDescription();
        if (auto* sim = dynamic_cast<capture::TSimCamera*>(Camera.get())) r->CameraIsColor = sim->IsColor;
        // A snapshot is ready from the start, so the imaging controls can be built as soon as a
        // test reports the connection.
        r->Snapshot.Valid = true;
        r->Snapshot.Info.Name = "Test camera";
        r->Snapshot.Info.Width = 64;
        r->Snapshot.Info.Height = 48;
        r->Snapshot.Info.MaxADU = 65535;
        r->Snapshot.Caps.ExposureMin = 0.0001;
        r->Snapshot.Caps.ExposureMax = 3600;
        r->Snapshot.Caps.MaxBinX = 2;
        Records.push_back(std::move(r));
        return std::make_unique<TRecordingLink>(*Records.back());
    }
    // Needs at least one created link: back() of an empty vector is undefined.
    TLinkRecord& Last() { return *Records.back(); }
};

class TRecordingView : public TMainView {
public:
    std::vector<std::string> Log;
    struct TDialog {
        std::string Caption, Text;
        // Size of the log when the dialog opened, to prove that a line came before it.
        size_t LogLinesBefore;
    };
    std::vector<TDialog> Dialogs;
    int Answer = mdrYes;
    std::vector<bool> TimerCalls;
    // Hourglass is a nesting count: back at 0 means that each switch-on had its switch-off, and
    // HourglassMax shows that it was on at all.
    int Hourglass = 0, HourglassMax = 0;
    int StatusShows = 0;
    int ConnectAllFaces = 0;
    int CloseCalls = 0;
    TCameraFaces Faces;
    std::string CameraText;
    bool TimerEnabledDuringDialog = true;
    bool TimerEnabled = true;

    void AppendLog(const std::vector<std::string>& Lines) override {
        Log.insert(Log.end(), Lines.begin(), Lines.end());
    }
    void ShowCameraFaces(const TCameraFaces& F) override { Faces = F; }
    void ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>&) override {
        ++StatusShows;
    }
    void ShowConnectAllFace(const TToolFace&, bool) override { ++ConnectAllFaces; }
    void SetStopMountEnabled(bool) override {}
    void SetCameraText(const std::string& T) override { CameraText = T; }
    // Notes the log size and the timer state at the moment of the question, since both can go on
    // changing after it.
    int MessageDlg(const std::string& C, const std::string& T, TMainDlgType, TMainDlgButtons) override {
        Dialogs.push_back({C, T, Log.size()});
        TimerEnabledDuringDialog = TimerEnabled;
        return Answer;
    }
    void SetHourglass(bool On) override {
        Hourglass += On ? 1 : -1;
        HourglassMax = std::max(HourglassMax, Hourglass);
    }
    void SetTimerEnabled(bool On) override {
        TimerEnabled = On;
        TimerCalls.push_back(On);
    }
    void CloseWindow() override { ++CloseCalls; }
    void PreviewChanged(const TBitmap32&) override {}

    bool Logged(const std::string& Part) const {
        for (const auto& l : Log)
            if (l.find(Part) != std::string::npos) return true;
        return false;
    }
};

class TFakePreview : public TPreviewSeam {
public:
    int Frames = 0;
    void ProcessNewFrame(const TQXFrame&) override { ++Frames; }
    void UpdateColorControls() override {}
};

// Records the stop and abort requests in order, with the reasons given. StopSequence is recorded
// even when no sequence runs, so one action can list it twice.
class TFakeAstrometry : public TAstrometrySeam {
public:
    bool Running = false;
    std::vector<std::string> Calls;
    bool AnnotateOn() override { return false; }
    bool SolveBusy() override { return false; }
    bool NeedsResolve(int32_t, int32_t) override { return false; }
    void StartAutoSolve() override {}
    void AbortSolve(const std::string& R) override { Calls.push_back("abort:" + R); }
    void Tick() override {}
    bool SequenceRunning() override { return Running; }
    void StopSequence(const std::string& R) override {
        Calls.push_back("stopseq:" + R);
        Running = false;
    }
    void SequenceTick() override {}
    void StopGuiding() override { Calls.push_back("stopguide"); }
    void TakeWcsLog(std::vector<std::string>&) override {}
};

// Never reports a capture, yet StopCapture is counted, so a count of 1 shows that the controller
// asks for the stop without relying on IsCapturing.
class TFakeCapture : public TCaptureSeam {
public:
    void TakeCaptureFolder(const std::string&) override {}
    int StopCalls = 0;
    bool IsCapturing() override { return false; }
    void StopCapture() override { ++StopCalls; }
    void RefreshMeta() override {}
    void UpdateProgress() override {}
    bool MasterComplete() override { return false; }
    void FinishMaster() override {}
    void UpdateCalibrationStatus() override {}
};

class TFakeMount : public TMountPanelLink {
public:
    bool Worker = true, Connected = true, Parked = false, CanPark = true;
    std::vector<std::string> Calls;
    bool HasWorker() override { return Worker; }
    bool IsConnected() override { return Worker && Connected; }
    void AttachDevice(std::unique_ptr<TAstroDevice>) override { Worker = true; }
    // Drops the worker too, so HasWorker is false from then on, until AttachDevice is called.
    void Disconnect() override {
        Calls.push_back("disconnect");
        Worker = false;
    }
    void Poll() override {}
    bool GetSnapshot(TMountStatus& S) override {
        S.AtPark = Parked;
        return Connected;
    }
    TMountCaps GetCaps() override {
        TMountCaps c;
        c.CanPark = CanPark;
        return c;
    }
    void StopMotion() override { Calls.push_back("stop"); }
    // The number becomes part of the text: command 7 is recorded as "cmd7".
    void QueueCommand(int32_t K) override { Calls.push_back("cmd" + std::to_string(K)); }
    void QueueTracking(bool) override {}
};

class TFakeShell : public TShellSeam {
public:
    std::vector<std::string> Profiles;
    std::vector<std::string> Applied;
    void LoadSettings() override {}
    void SaveSettings() override {}
    bool ProfileExists(const std::string& N) override {
        return std::find(Profiles.begin(), Profiles.end(), N) != Profiles.end();
    }
    void ApplyProfile(const std::string& N, bool WithCamera) override {
        Applied.push_back(N + (WithCamera ? "+camera" : ""));
    }
    void LeaveWindowModes() override {}
    void FormShow() override {}
    void SlowStep() override {}
    void CommandLineJobs() override {}
};

class TFakeDevices : public TDeviceSource {
public:
    int SavedCameraCalls = 0;
    std::unique_ptr<TAstroCamera> ChooseCamera() override { return nullptr; }
    std::unique_ptr<TAstroCamera> SavedCamera() override {
        ++SavedCameraCalls;
        return std::make_unique<capture::TSimCamera>(false);
    }
    std::unique_ptr<TAstroDevice> SavedDevice(int32_t) override { return nullptr; }
    void ShowParkWarning(const std::string&) override {}
    void HideParkWarning() override {}
};

// Time as the test sets it.
class TFakeClock : public TWorkerClock {
public:
    // Moves only when a test adds to it, so time limits of minutes are tested without waiting.
    int64_t Now = 1000000;
    int64_t Tick() override { return Now; }
};

// One controller over a temporary settings folder, ticked with a fake clock.
struct Fixture {
    // Members are destroyed in reverse order, so the folder, declared first, outlives the
    // controller and the fakes it refers to.
    zorvtest::TempDir dir;
    std::string settings;
    TRecordingView view;
    TRecordingFactory links;
    TFakePreview preview;
    // Fakes behind the seams, bound by the tests that need them; they outlive the controller.
    TFakeAstrometry astro;
    TFakeCapture capture;
    TFakeMount mount;
    TFakeShell shell;
    TFakeDevices devices;
    std::shared_ptr<TFakeClock> clock = std::make_shared<TFakeClock>();
    std::unique_ptr<TMainController> c;

    // The settings file is written before the controller is built, and FormCreate is left to
    // Create(), so that a test can bind its seams in between.
    explicit Fixture(std::vector<std::string> params = {}, const std::string& ini = "") {
        // The last argument replaces the value an earlier fixture left in the environment.
        setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
        settings = dir.file("ZorvCapture.cfg");
        if (!ini.empty()) zorvtest::WriteFileBytes(settings, ini);
        c = std::make_unique<TMainController>(view, links, settings, std::move(params), clock);
        c->Seams.Preview = &preview;
    }
    void Create() { c->FormCreate(); }
    // Advances the clock first and passes the same time to TimerTick, so code reading either sees
    // the same moment.
    void Tick(int64_t ms = 25) {
        clock->Now += ms;
        c->TimerTick(clock->Now);
    }
    // Opens the file anew, so it proves what has been written to disk; a missing key reads as
    // false.
    bool SessionKey(const char* key) {
        TQxIniFile ini(settings);
        return ini.ReadBool("Session", key, false);
    }
};

} // namespace

// ---- the camera specification of "-connect" -----------------------------------------------

TEST(ConnectSpec, Table) {
    struct Case {
        const char* spec;
        bool ok;
        TConnectKind kind;
        const char* host;
        int port;
        int device;
        const char* name;
    };
    // Colons separate the parts. An INDI name takes everything after the port, its own colons
    // included. A port that is no number falls back to 7624 for INDI and 11111 for Alpaca, while
    // too few parts reject the whole text. When more follows an Alpaca port, the last part is the
    // device number, so "alpaca:host:1:2:5" gives port 1 and device 5 and passes over the 2.
    const Case cases[] = {
        {"sim", true, ckSim, "", 0, 0, ""},
        {"simcolor", true, ckSimColor, "", 0, 0, ""},
        {"ascom:ASCOM.Simulator.Camera", true, ckAscom, "", 0, 0, "ASCOM.Simulator.Camera"},
        {"asi", true, ckAsi, "", 0, 0, ""},
        {"asi:2", true, ckAsi, "", 0, 0, "2"},
        {"qhy:QHY600M-abc", true, ckQhy, "", 0, 0, "QHY600M-abc"},
        {"sys:/dev/video0", true, ckSys, "", 0, 0, "/dev/video0"},
        {"indi:127.0.0.1:7625:CCD Simulator", true, ckIndi, "127.0.0.1", 7625, 0, "CCD Simulator"},
        {"indi:host:x:Cam:with:colons", true, ckIndi, "host", 7624, 0, "Cam:with:colons"},
        {"indi:host:7624", false, ckNone, "", 0, 0, ""},
        {"alpaca:127.0.0.1:32245", true, ckAlpaca, "127.0.0.1", 32245, 0, ""},
        {"alpaca:host:port", true, ckAlpaca, "host", 11111, 0, ""},
        {"alpaca:host:11111:3", true, ckAlpaca, "host", 11111, 3, ""},
        {"alpaca:host:1:2:5", true, ckAlpaca, "host", 1, 5, ""},
        {"alpaca:host", false, ckNone, "", 0, 0, ""},
        {"simmono", false, ckNone, "", 0, 0, ""},
        {"", false, ckNone, "", 0, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.spec);
        TConnectSpec s;
        ASSERT_EQ(ParseConnectSpec(k.spec, s), k.ok);
        // Checked for rejected texts as well: "indi:host:7624" must leave every field at its
        // default, not a half-filled host and port.
        EXPECT_EQ(s.Kind, k.kind);
        EXPECT_EQ(s.Host, k.host);
        EXPECT_EQ(s.Port, k.port);
        EXPECT_EQ(s.DeviceNumber, k.device);
        EXPECT_EQ(s.Name, k.name);
        if (k.ok) {
            EXPECT_NE(CreateCameraFromSpec(s), nullptr);
        }
    }
}

TEST(ConnectSpec, DeviceParametersAndTheWalk) {
    // Parameters are matched whole and by case: "-Connect", "connect" and "-mount=sim" do not
    // count.
    EXPECT_TRUE(HasDeviceParameters({"-live", "-wheel"}));
    EXPECT_TRUE(HasDeviceParameters({"-connect"}));
    EXPECT_FALSE(HasDeviceParameters({"-Connect", "connect", "-mount=sim"}));

    struct Case {
        std::vector<std::string> params;
        bool camera;
        bool color;
        int unknownLines;
    };
    // A camera already chosen is replaced only by another valid specification: neither the unknown
    // "bogus" nor a last "-connect" without a value takes it away.
    const Case cases[] = {
        {{"-connect", "sim", "-connect", "simcolor"}, true, true, 0},
        {{"-connect", "simcolor", "-connect", "bogus"}, true, true, 1}, // the last valid one wins
        {{"-connect"}, false, false, 0},                                // no value: ignored
        {{"-connect", "indi:h:1"}, false, false, 1},                    // too few parts
        {{"-x", "-connect", "sim", "-connect"}, true, false, 0},
    };
    for (const Case& k : cases) {
        std::vector<std::string> logs;
        TCommandLine line;
        TConnectOption connect([&](const std::string& t) { logs.push_back(t); });
        connect.Register(line);
        line.Walk(k.params);
        EXPECT_EQ(connect.Camera != nullptr, k.camera);
        if (auto* sim = dynamic_cast<capture::TSimCamera*>(connect.Camera.get())) {
            EXPECT_EQ(sim->IsColor, k.color);
        }
        EXPECT_EQ(int(logs.size()), k.unknownLines);
        for (const auto& l : logs)
            EXPECT_EQ(l.rfind("Unknown -connect parameter: ", 0), 0u) << l;
    }
}

// ---- connection -----------------------------------------------------------------------------

TEST(MainController, CommandLineCameraConnectsAndStartsLive) {
    Fixture f({"-connect", "sim", "-connect", "simcolor"});
    f.Create();
    ASSERT_EQ(f.links.Records.size(), 1u);
    // Stays valid after the disconnect below, because the factory and not the controller owns the
    // record.
    TLinkRecord& r = f.links.Last();
    EXPECT_TRUE(r.CameraIsColor);
    EXPECT_NE(r.Calibration, nullptr);
    EXPECT_TRUE(f.view.Logged("ZorvCapture ready."));
    EXPECT_EQ(f.view.Faces.Panel0, "Connecting…");

    // A tick while the link is still connecting must not mark the camera connected; only the tick
    // after the state change does so and starts the live view.
    f.Tick();
    EXPECT_FALSE(f.c->FCamConnected);
    r.State = wsConnected;
    f.Tick();
    EXPECT_TRUE(f.c->FCamConnected);
    ASSERT_EQ(r.SetRunningCalls, std::vector<bool>{true});
    EXPECT_EQ(f.view.Faces.Panel0, "Connected");
    EXPECT_TRUE(f.c->FImaging.Built());
    // The controls queue the exposure they were built with.
    bool exposure = false;
    for (const auto& cmd : r.Commands)
        exposure |= cmd.Kind == cmExposure;
    EXPECT_TRUE(exposure);

    // A new frame is shown; the session flag of the camera is written.
    r.FrameWaiting = true;
    f.Tick();
    EXPECT_EQ(f.preview.Frames, 1);
    EXPECT_TRUE(f.c->FHaveFrame);
    EXPECT_FALSE(f.c->FFirstFramePending);
    EXPECT_TRUE(f.SessionKey("Camera"));

    // Disconnecting stops and releases the worker, logs its last lines and clears the flag.
    f.c->DisconnectCamera();
    EXPECT_EQ(r.StopCalls, 1);
    EXPECT_EQ(r.ReleaseCalls, 1);
    EXPECT_EQ(f.c->FCamWorker, nullptr);
    EXPECT_TRUE(f.view.Logged("Camera disconnected"));
    EXPECT_EQ(f.view.Hourglass, 0);
    EXPECT_FALSE(f.SessionKey("Camera"));
    EXPECT_FALSE(f.c->FImaging.Built());
}

TEST(MainController, FailedConnectionIsReportedOnceAfterTheDriverLine) {
    Fixture f({"-connect", "sim"});
    f.Create();
    TLinkRecord& r = f.links.Last();
    // Line and state change arrive in the same tick, so the controller has to drain the log before
    // it acts on the failure.
    r.PendingLog.push_back("12:00:00  Connection failed: no camera");
    r.State = wsFailed;
    const int facesBefore = f.view.ConnectAllFaces;
    f.Tick();
    ASSERT_EQ(f.view.Dialogs.size(), 1u);
    EXPECT_EQ(f.view.Dialogs[0].Caption, "Connection");
    EXPECT_EQ(f.view.Dialogs[0].Text, "The camera could not be connected. Details are in the log.");
    // The driver's line reached the log before the dialog, the timer was off during it.
    EXPECT_TRUE(f.view.Logged("Connection failed: no camera"));
    EXPECT_GT(f.view.Dialogs[0].LogLinesBefore, 1u);
    EXPECT_FALSE(f.view.TimerEnabledDuringDialog);
    EXPECT_EQ(f.view.TimerCalls, (std::vector<bool>{false, true}));
    // The rest of that tick was skipped.
    EXPECT_EQ(f.view.ConnectAllFaces, facesBefore);
    EXPECT_EQ(r.ReleaseCalls, 1);
    // The failed worker has been released, so a further tick has nothing left to report.
    f.Tick();
    EXPECT_EQ(f.view.Dialogs.size(), 1u);
    EXPECT_EQ(f.view.Faces.Panel0, "Disconnected");
}

TEST(MainController, LiveViewStoppingByItselfEndsTheCapture) {
    Fixture f({"-connect", "sim"});
    auto& capture = f.capture;
    f.c->Seams.Capture = &capture;
    f.Create();
    f.links.Last().State = wsConnected;
    // This tick both notices the connection and starts the live view, which sets Running in the
    // record; FWasRunning remembers it for the next tick.
    f.Tick();
    EXPECT_TRUE(f.c->FWasRunning);
    f.links.Last().Running = false; // frame budget used up or a camera error
    f.Tick();
    EXPECT_EQ(capture.StopCalls, 1);
    EXPECT_FALSE(f.c->FWasRunning);
    EXPECT_EQ(f.view.Faces.Live.Caption, "Live");
    // FWasRunning is false by now, so the stop is handled once, at the change from running to
    // stopped, and not in each tick.
    f.Tick();
    EXPECT_EQ(capture.StopCalls, 1);
}

TEST(MainController, StatusBarRefreshesAtMostEvery200Ms) {
    Fixture f;
    f.Create();
    const int before = f.view.StatusShows;
    for (int i = 0; i < 40; ++i) // one second of 25 ms ticks
        f.Tick();
    const int shows = f.view.StatusShows - before;
    // 1000 ms in steps of 200 ms are 5 refreshes; one more or less is allowed for where the second
    // begins within an interval.
    EXPECT_GE(shows, 4);
    EXPECT_LE(shows, 6);
}

TEST(MainController, ConnectAllActsOncePerClickWindow) {
    Fixture f({}, "[Session]\nCamera=1\n");
    auto& devices = f.devices;
    f.c->Seams.Devices = &devices;
    f.Create();
    // The settings say that the last session had a camera, so this click fetches the saved one.
    // The clock is then moved without a tick, which leaves the link in its connecting state.
    f.c->AllToggleClick();
    f.clock->Now += 1400;
    f.c->AllToggleClick(); // within 1500 ms of the first
    EXPECT_EQ(devices.SavedCameraCalls, 1);
    EXPECT_EQ(f.links.Records.size(), 1u);
    // Past the click window, with the session's camera already there, nothing more connects.
    f.clock->Now += 200;
    f.c->AllToggleClick();
    EXPECT_TRUE(f.view.Logged("Connect all: the devices of the last session are connected"));
    EXPECT_EQ(f.view.Hourglass, 0);
    EXPECT_GT(f.view.HourglassMax, 0);
}

TEST(MainController, StartupSettingsTable) {
    struct Case {
        const char* ini;
        std::vector<std::string> params;
        int savedCameraCalls;
        std::vector<std::string> applied;
        const char* logPart;
    };
    // AutoConnect fetches the saved camera only when the command line has not named one, and
    // Camera=1 does nothing while AutoConnect is 0.
    const Case cases[] = {
        {"[Startup]\nAutoConnect=1\nCamera=1\n", {}, 1, {}, "Startup: connecting the devices"},
        {"[Startup]\nAutoConnect=1\nCamera=1\n", {"-connect", "sim"}, 0, {}, ""},
        {"[Startup]\nAutoConnect=0\nCamera=1\n", {}, 0, {}, ""},
        {"[Startup]\nProfile=Night\n", {}, 0, {"Night"}, "Startup profile: Night"},
        // "-profile" replaces the start-up profile: applied once, by the parameter.
        {"[Startup]\nProfile=Night\n", {"-profile", "Night"}, 0, {"Night"}, ""},
        {"[Startup]\nProfile=Gone\n", {}, 0, {}, "Startup profile does not exist: Gone"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ini);
        Fixture f(k.params, k.ini);
        auto& devices = f.devices;
        auto& shell = f.shell;
        shell.Profiles = {"Night"};
        f.c->Seams.Devices = &devices;
        f.c->Seams.Shell = &shell;
        f.Create();
        EXPECT_EQ(devices.SavedCameraCalls, k.savedCameraCalls);
        EXPECT_EQ(shell.Applied, k.applied);
        // An empty logPart means that the row expects nothing about the log, not that the log is
        // empty.
        if (*k.logPart) {
            EXPECT_TRUE(f.view.Logged(k.logPart));
        }
    }
}

TEST(MainController, StartupProfileCameraPartFollowsTheConnection) {
    Fixture f({"-connect", "sim"}, "[Startup]\nProfile=Night\n");
    auto& shell = f.shell;
    shell.Profiles = {"Night"};
    f.c->Seams.Shell = &shell;
    f.Create();
    // The profile has been applied without its camera part by now, and its name is kept until the
    // connection comes.
    EXPECT_EQ(f.c->FPendingProfile, "Night");
    f.links.Last().State = wsConnected;
    f.Tick();
    // Two applications in this order: first without the camera part, then with it. An empty
    // FPendingProfile marks that nothing is left to apply.
    EXPECT_EQ(shell.Applied, (std::vector<std::string>{"Night", "Night+camera"}));
    EXPECT_TRUE(f.c->FPendingProfile.empty());
}

TEST(MainController, ClosingWithARunningSequence) {
    for (const int answer : {mdrNo, mdrYes}) {
        // A new fixture for each answer, since Yes ends the camera connection that the other run
        // needs.
        Fixture f({"-connect", "sim"});
        auto& astro = f.astro;
        astro.Running = true;
        f.c->Seams.Astrometry = &astro;
        f.Create();
        f.links.Last().State = wsConnected;
        f.Tick();
        f.view.Answer = answer;
        const bool closed = f.c->FormCloseQuery();
        ASSERT_EQ(f.view.Dialogs.size(), 1u);
        EXPECT_EQ(f.view.Dialogs[0].Caption, "Exit");
        if (answer == mdrNo) {
            EXPECT_FALSE(closed);
            EXPECT_TRUE(astro.Running);
            EXPECT_NE(f.c->FCamWorker, nullptr);
        } else {
            // The sequence is stopped first, so nothing captures through a warm-up.
            EXPECT_TRUE(closed);
            // Calls[0] needs an entry. Disconnecting the camera adds further calls, so only the
            // first is compared.
            ASSERT_FALSE(astro.Calls.empty());
            EXPECT_EQ(astro.Calls[0], "stopseq:exit");
            EXPECT_EQ(f.c->FCamWorker, nullptr);
        }
    }
}

TEST(MainController, DisconnectAllWithTheMount) {
    struct Case {
        bool canPark, parked, loseConnection;
        int64_t waitMs;
        std::vector<std::string> calls;
        const char* logPart;
    };
    // Disconnect all parks first when it can. A mount that cannot park or is parked already is
    // disconnected at once. Otherwise "cmd7" is queued and the ticks wait for AtPark: after 1000
    // ms the wait goes on, at 300100 ms the limit of 300000 ms is passed and it gives up without
    // disconnecting. A lost connection ends the wait as well.
    const Case cases[] = {
        {false, false, false, 0, {"disconnect"}, "cannot park"},
        {true, true, false, 0, {"disconnect"}, ""},
        {true, false, false, 1000, {"cmd7"}, "parking the mount"},
        {true, false, false, 300100, {"cmd7"}, "did not reach the park position"},
        {true, false, true, 1000, {"cmd7"}, ""},
    };
    for (const Case& k : cases) {
        Fixture f;
        auto& mount = f.mount;
        mount.CanPark = k.canPark;
        mount.Parked = k.parked;
        f.c->Seams.Mount = &mount;
        f.Create();
        f.Tick();
        f.c->DisconnectAll();
        if (k.loseConnection) mount.Connected = false;
        // One tick carries the whole wait, so the limit is measured by the clock and not by
        // counting ticks.
        f.Tick(k.waitMs);
        EXPECT_EQ(mount.Calls, k.calls);
        if (*k.logPart) {
            EXPECT_TRUE(f.view.Logged(k.logPart)) << k.logPart;
        }
        if (k.loseConnection || k.waitMs > 300000) {
            EXPECT_FALSE(f.c->FParking);
        }
        // Of the rows, only the one with 1000 ms and a kept connection gets here, still waiting.
        if (k.canPark && !k.parked && !k.loseConnection && k.waitMs < 300000) {
            // Parked at last: the mount is disconnected.
            mount.Parked = true;
            f.Tick();
            EXPECT_EQ(mount.Calls.back(), "disconnect");
            EXPECT_TRUE(f.view.Logged("Disconnect all: mount parked"));
        }
    }
}

TEST(MainController, UnreadableSettingsGiveDefaultsAndOneLine) {
    // Built without the fixture, which would create the settings as a file or not at all.
    zorvtest::TempDir dir;
    setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
    const std::string settings = dir.file("settings-folder.cfg");
    std::filesystem::create_directory(settings); // a folder where the file should be
    TRecordingView view;
    TRecordingFactory links;
    TMainController c(view, links, settings, {"-connect", "sim"});
    c.FormCreate();
    EXPECT_EQ(links.Records.size(), 1u); // the program goes on
    int lines = 0;
    for (const auto& l : view.Log)
        if (l.find(settings) != std::string::npos) ++lines;
    EXPECT_GE(lines, 1);
    EXPECT_FALSE(c.FSessionDevices[0]);
}

// The reasons the controller hands the sequence, the solver and the autofocus end up in their status
// lines ("Sequence stopped (%s)…", "Interrupted (%s)."), and its own log lines in the Log page: in
// the German window both are German, and no line of the German run is the English run's line.
TEST(MainController, ReasonsAndLogLinesAreInTheUsersLanguage) {
    // Records into the astrometry fake's calls, so that one list shows the order.
    struct TFakeFocuser : TFocuserPanelLink {
        std::vector<std::string>* Calls = nullptr;
        // Although no focuser worker is reported, the controller still passes its reasons to
        // AbortAutofocus, as the "af:" entries below show.
        bool HasWorker() override { return false; }
        bool IsConnected() override { return false; }
        void AttachDevice(std::unique_ptr<TAstroDevice>) override {}
        void Disconnect() override {}
        void Poll() override {}
        void AbortAutofocus(const std::string& R) override { Calls->push_back("af:" + R); }
    };
    struct Case {
        const char* name;
        void (*act)(Fixture&);
        std::vector<std::string> calls; // German
    };
    // Each list is exact, order included. Disconnecting the camera contributes the same three
    // entries at the end of the exit and disconnect-all rows, after their own reasons. Stopping
    // the live view leaves the sequence alone, and the emergency stop ends guiding before the
    // sequence.
    const Case cases[] = {
        {"exit with a running sequence",
         [](Fixture& f) { f.c->FormCloseQuery(); },
         {"stopseq:Programmende", "stopseq:Kamera getrennt", "af:Kamera getrennt", "abort:Kamera getrennt"}},
        {"camera disconnected",
         [](Fixture& f) { f.c->DisconnectCamera(); },
         {"stopseq:Kamera getrennt", "af:Kamera getrennt", "abort:Kamera getrennt"}},
        {"live view stopped",
         [](Fixture& f) { f.c->LiveClick(); },
         {"af:Live-Ansicht gestoppt", "abort:Live-Ansicht gestoppt"}},
        {"disconnect all",
         [](Fixture& f) { f.c->DisconnectAll(); },
         {"stopseq:Trennen", "stopguide", "abort:Trennen", "stopseq:Kamera getrennt", "af:Kamera getrennt",
          "abort:Kamera getrennt"}},
        {"emergency stop",
         [](Fixture& f) { f.c->StopMountClick(); },
         {"stopguide", "stopseq:Nothalt", "abort:Nothalt"}},
    };
    struct TRun {
        std::vector<std::string> Calls, Log;
    };
    const auto run = [](const Case& k, const char* language) {
        // Chosen before the fixture is built, so texts made during construction are in that
        // language as well. The setting outlasts the fixture, so it goes back to English at the
        // end for the tests that follow.
        SetLanguage(language, "ZorvCapture", "");
        Fixture f({"-connect", "sim"});
        TFakeFocuser focuser;
        focuser.Calls = &f.astro.Calls;
        f.astro.Running = true;
        f.c->Seams.Astrometry = &f.astro;
        f.c->Seams.Focuser = &focuser;
        f.c->Seams.Mount = &f.mount;
        f.Create();
        f.links.Last().State = wsConnected;
        // LiveClick toggles, so the live view has to be running for it to give the reason for a
        // stop.
        f.links.Last().Running = true;
        f.Tick();
        // Drops the start-up lines, so that only what follows from the action is compared.
        f.view.Log.clear();
        k.act(f);
        f.Tick();
        TRun r;
        // Copied out, because the fixture and its fakes end with this call.
        r.Calls = f.astro.Calls;
        // The stamp must go: two runs at different seconds would make equal texts look different,
        // and an untranslated line would pass.
        for (const std::string& l : f.view.Log)
            r.Log.push_back(l.substr(l.find("  ") + 2)); // without the time stamp
        SetLanguage("en", "ZorvCapture", "");
        return r;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const TRun en = run(k, "en"), de = run(k, "de");
        EXPECT_EQ(de.Calls, k.calls);
        for (const std::string& l : de.Log) {
            // The recording link's own line is the only one not written by the controller.
            if (l == "Camera disconnected") continue;
            EXPECT_EQ(std::find(en.Log.begin(), en.Log.end(), l), en.Log.end())
                << "English in the log: " << l;
        }
    }
}
