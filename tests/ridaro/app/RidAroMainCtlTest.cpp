/*
 * Drives the window's controller without a window. TRecordingView answers the controller's
 * questions from plain fields and records what it is told to do, while TCtlRig supplies a settings
 * file, port, camera and clock for each controller. After Create, the tests call the handlers a
 * window would call, above all StatusTick, which picks up what happened elsewhere, such as
 * commands from the channel or a finished preview picture. Most time passes on the test clock; the
 * preview also works in real time and is awaited with sleeps.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "RidAroCmdLine.h"
#include "RidAroFreePort.h"
#include "RidAroMainCtl.h"
#include "RidAroSimState.h"
#include "RidAroTestCamera.h"
#include "RidAroTestSupport.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "uAstroMath.h"

using ridtest::TestCameraFactory;
using ridtest::TTestCameraControl;
using ridtest::TTestClock;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;

namespace {

// The window as the controller sees it, recording what it is asked to do.
struct TRecordingView : TRidAroMainView {
    // Visible and Minimized work both ways: a test sets them to prepare a situation, and the
    // controller's calls change them as a real window would.
    bool Visible = true, Minimized = false, Ended = false, FocalActive = false;
    int Shown = 0, ShownMinimized = 0, Hidden = 0, FocalStarts = 0, Refills = 0;
    // The reply to every question. Cancel is the default, so a question that a test did not expect
    // closes nothing.
    TRidAroAnswer Answer = raCancel;
    int Asked = 0;
    std::string StatusBar, ServerStatus;
    std::vector<std::string> Messages;

    bool WindowVisible() override { return Visible; }
    bool WindowMinimized() override { return Minimized; }
    void ShowNormal() override {
        ++Shown;
        Visible = true;
        Minimized = false;
    }
    void ShowMinimized() override {
        ++ShownMinimized;
        // A minimised window still counts as visible, so both flags are set.
        Visible = Minimized = true;
    }
    void HideWindow() override {
        ++Hidden;
        Visible = false;
    }
    void EndApplication() override { Ended = true; }
    void SetStatusBar(const std::string& T) override { StatusBar = T; }
    void SetServerStatus(const std::string& T) override { ServerStatus = T; }
    void ShowMessage(TRidAroMsgKind, const std::string& T) override { Messages.push_back(T); }
    TRidAroAnswer AskYesNoCancel(const std::string&) override {
        ++Asked;
        return Answer;
    }
    void SetBusyCursor(bool) override {}
    void ConfigToControls() override { ++Refills; }
    void RefreshDevicePages() override {}
    void RepaintView() override {}
    // No real timer runs. The flag tells the controller that a delay is pending, and the test
    // calls FocalTimer() itself when the delay is to end.
    void StartFocalTimer(int32_t) override {
        ++FocalStarts;
        FocalActive = true;
    }
    void StopFocalTimer() override { FocalActive = false; }
    bool FocalTimerActive() override { return FocalActive; }
};

// A mount that records the manual calls and refuses to slew while parked.
struct TCallLog {
    std::vector<std::string> Calls;
    bool Parked = false;
};

// The controller takes ownership of the mount, so the calls and the parked state live in a shared
// log that the test can still read or change from outside.
class TRecordingMount : public TAstroMount {
public:
    explicit TRecordingMount(std::shared_ptr<TCallLog> Log) : FLog(std::move(Log)) {}
    std::string GetDescription() override { return "recording mount"; }
    void Connect() override { FConnected = true; }
    void Disconnect() override { FConnected = false; }
    bool Connected() override { return FConnected; }
    void GetStatus(TMountStatus& S) override {
        // The position is fixed at RA 1 and Dec 2 whatever was slewed to; only the parked state
        // follows the log.
        S = TMountStatus{};
        S.RA = 1;
        S.Dec = 2;
        S.AtPark = FLog->Parked;
    }
    void SlewTo(double RA, double Dec) override {
        // Throws before anything is logged, so a refused slew leaves no entry. A "slew" in the log
        // proves that the mount was unparked at that moment.
        if (FLog->Parked) throw Exception("parked");
        FLog->Calls.push_back(fmt::format("slew {:.2f} {:.2f}", RA, Dec));
    }
    void SyncTo(double, double) override { FLog->Calls.push_back("sync"); }
    void AbortSlew() override { FLog->Calls.push_back("abort"); }
    void MoveAxis(int32_t D, bool On, int32_t R) override {
        // Direction 0 switched on at rate 4 becomes "move 0 on 4".
        FLog->Calls.push_back(fmt::format("move {} {} {}", D, On ? "on" : "off", R));
    }
    void PulseGuide(int32_t, int32_t) override {}
    void SetTracking(bool On) override { FLog->Calls.push_back(On ? "track on" : "track off"); }
    void SetTrackingRate(int32_t) override {}
    void Park() override {
        FLog->Parked = true;
        FLog->Calls.push_back("park");
    }
    void Unpark() override {
        FLog->Parked = false;
        FLog->Calls.push_back("unpark");
    }
    void FindHome() override { FLog->Calls.push_back("home"); }

private:
    std::shared_ptr<TCallLog> FLog;
    bool FConnected = false;
};

// A controller on its own port of 127.0.0.1, its own settings file and a test clock.
struct TCtlRig {
    TempDir Dir;
    TRecordingView View;
    std::shared_ptr<TTestCameraControl> Control = std::make_shared<TTestCameraControl>();
    std::shared_ptr<TTestClock> Clock = std::make_shared<TTestClock>();
    std::shared_ptr<TCallLog> Log = std::make_shared<TCallLog>();
    // Declared after the folder, view and clock, so it is destroyed before them: the controller
    // was given a reference to View and keeps its settings file in Dir.
    std::unique_ptr<TRidAroMainCtl> Ctl;
    uint16_t Port = 0;

    // Prepares everything that must be in place before the start, but nothing listens until
    // Create. Settings is appended after the [Server] keys, so a bare "Port=33000" belongs to that
    // section, while a text for other sections has to open them itself.
    explicit TCtlRig(bool RecordingMount = false, const std::string& Settings = "") {
        ::setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1);
        zorvtest::WriteFileBytes(Dir.file("ZorvRidAro.cfg"), "[Server]\nBindAddress=127.0.0.1\n" + Settings);
        Ctl = std::make_unique<TRidAroMainCtl>(View, TestCameraFactory(Control), Clock);
        // The environment variable is process-wide and the newest rig changes it. The explicit
        // path keeps each controller on its own file when a test makes two rigs.
        Ctl->ConfigFile = Dir.file("ZorvRidAro.cfg");
        // Port 0 lets the system choose, so controllers that run at the same time do not compete
        // for one discovery port.
        Ctl->DiscoveryPort = 0;
        if (RecordingMount) {
            // The factory holds its own share of the log and does not depend on the rig.
            auto log = Log;
            Ctl->Devices.Mount = [log] { return std::make_unique<TRecordingMount>(log); };
        }
    }
    void Create(std::vector<std::string> Args = {}) {
        Port = FreeLoopbackPort();
        // The port goes in as a command line argument ahead of the caller's, so it overrides the
        // one in the settings file.
        Args.insert(Args.begin(), {"--port", std::to_string(Port)});
        Ctl->Create(Args);
    }
    std::string File() const { return ReadFileBytes(Dir.file("ZorvRidAro.cfg")); }
};

} // namespace

TEST(RidAroMainCtl, CommandChannelQuitSetupAndMinimise) {
    TCtlRig rig;
    rig.Create();
    ASSERT_TRUE(rig.Ctl->FListening) << rig.View.ServerStatus;
    EXPECT_NE(rig.View.ServerStatus.find("port " + std::to_string(rig.Port) + ", discovery on"),
              std::string::npos)
        << rig.View.ServerStatus;

    // A command from the channel only leaves a request with the server. The following StatusTick
    // carries it out on the window, which is why each command here is followed by a tick.
    ASSERT_TRUE(SendSimCommand(rig.Port, "minimize"));
    rig.Ctl->StatusTick();
    EXPECT_EQ(rig.View.ShownMinimized, 0) << "a visible window is not minimised";

    rig.View.Visible = false;
    ASSERT_TRUE(SendSimCommand(rig.Port, "minimize"));
    rig.Ctl->StatusTick();
    EXPECT_EQ(rig.View.ShownMinimized, 1);
    // The flag is still set after the window has been minimised.
    EXPECT_TRUE(rig.Ctl->FMinimizePending);

    rig.View.Visible = false;
    ASSERT_TRUE(SendSimCommand(rig.Port, "setup"));
    rig.Ctl->StatusTick();
    EXPECT_EQ(rig.View.Shown, 1);
    EXPECT_TRUE(rig.View.Visible);
    EXPECT_FALSE(rig.View.Ended);

    ASSERT_TRUE(SendSimCommand(rig.Port, "quit"));
    rig.Ctl->StatusTick();
    EXPECT_TRUE(rig.View.Ended);
    EXPECT_TRUE(rig.Ctl->FClosing);
}

TEST(RidAroMainCtl, PreviewExposesOnlyForAShownWindowAndReportsItsFailure) {
    TCtlRig rig;
    // Hidden before Create, so that the start itself cannot set off a preview exposure.
    rig.View.Visible = false;
    rig.Create();
    ASSERT_TRUE(rig.Ctl->FListening);
    // The preview makes a camera of its own, so a count that stays the same means that it exposed
    // nothing.
    const int32_t created = rig.Control->Created.load(); // the server's own camera
    for (int i = 0; i < 4; ++i) {
        rig.Ctl->StatusTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(rig.Control->Created.load(), created) << "no own exposure for a hidden window";

    // Shown, the preview exposes; a camera that fails puts its reason under the status line.
    rig.Control->FailStart.store(true);
    rig.View.Visible = true;
    bool reported = false;
    for (int i = 0; i < 200 && !reported; ++i) {
        rig.Ctl->StatusTick();
        // The first line break separates the reason from the status line; the second is part of
        // the camera's message and has to survive.
        reported = rig.View.ServerStatus.find("\nthe shutter \"jammed\"\nagain") != std::string::npos;
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reported) << rig.View.ServerStatus;
    EXPECT_GT(rig.Control->Created.load(), created);
    EXPECT_EQ(rig.Ctl->FPictureWidth, 0);

    // Once it works again the picture arrives and the reason is gone.
    rig.Control->FailStart.store(false);
    for (int i = 0; i < 300 && rig.Ctl->FPictureWidth == 0; ++i) {
        // The clock moves 2 s in each pass so that the next exposure falls due, while the sleep
        // gives the background work real time to finish.
        rig.Clock->Advance(2000);
        rig.Ctl->StatusTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(rig.Ctl->FPictureWidth, 0);
    // The picture came from the preview's own exposure and not from a client's.
    EXPECT_FALSE(rig.Ctl->FFromClient);
    // The picture stays until the next one: ticks without a new picture do not empty it.
    const size_t bytes = size_t(rig.Ctl->FPictureWidth) * size_t(rig.Ctl->FPictureHeight) * 3;
    for (int i = 0; i < 3; ++i) {
        rig.Ctl->StatusTick();
        EXPECT_GE(rig.Ctl->FPicture.size(), bytes) << "tick " << i;
    }
    rig.Ctl->StatusTick();
    // Without a failure the status is a single line, so the absence of a line break shows that the
    // reason has gone.
    EXPECT_EQ(rig.View.ServerStatus.find('\n'), std::string::npos) << rig.View.ServerStatus;
}

TEST(RidAroMainCtl, IdleEndOnlyHiddenWithoutClientsAndWithAnIdleTime) {
    // The columns are the idle minutes, a visible window, a connected client and whether the
    // program ends. The first row meets every condition and each of the others breaks exactly one;
    // an idle time of 0 switches the ending off.
    for (const auto& [idle, visible, client, ends] :
         std::vector<std::tuple<int, bool, bool, bool>>{{1, false, false, true},
                                                        {0, false, false, false},
                                                        {1, true, false, false},
                                                        {1, false, true, false}}) {
        TCtlRig rig;
        rig.Create({"--idle", std::to_string(idle)});
        ASSERT_TRUE(rig.Ctl->FListening);
        rig.View.Visible = visible;
        if (client) {
            TRidAroLockHold hold(*rig.Ctl->FServer, false);
            rig.Ctl->FServer->MountConnected = true;
        }
        // 59 s is just below the limit of one minute and must not end any of the rows. The next
        // step makes it 61 s.
        rig.Clock->Advance(59000);
        rig.Ctl->StatusTick();
        EXPECT_FALSE(rig.View.Ended);
        rig.Clock->Advance(2000);
        rig.Ctl->StatusTick();
        EXPECT_EQ(rig.View.Ended, ends) << idle << visible << client;
    }
}

TEST(RidAroMainCtl, ClosingAsksWhileClientsAreConnected) {
    // Yes ends the program although a client is connected, No asks for the window to be hidden,
    // and Cancel changes nothing.
    for (const auto& [answer, want] : std::vector<std::pair<TRidAroAnswer, TRidAroCloseAction>>{
             {raYes, rcFree}, {raNo, rcHide}, {raCancel, rcNone}}) {
        TCtlRig rig;
        rig.Create();
        {
            TRidAroLockHold hold(*rig.Ctl->FServer, false);
            rig.Ctl->FServer->FocuserConnected = true;
        }
        rig.View.Answer = answer;
        EXPECT_EQ(rig.Ctl->CloseRequested(), want);
        EXPECT_EQ(rig.View.Asked, 1);
        EXPECT_EQ(rig.View.Ended, want == rcFree);
    }
    // With no client connected, closing goes ahead without a question.
    TCtlRig rig;
    rig.Create();
    EXPECT_EQ(rig.Ctl->CloseRequested(), rcFree);
    EXPECT_EQ(rig.View.Asked, 0);
    // "Hide" of a listening server only hides.
    TCtlRig hide;
    hide.Create();
    hide.Ctl->HideClicked();
    EXPECT_EQ(hide.View.Hidden, 1);
    EXPECT_FALSE(hide.View.Ended);
}

TEST(RidAroMainCtl, PortTakenShowsTheErrorAndHideCloses) {
    TCtlRig first;
    first.Create();
    ASSERT_TRUE(first.Ctl->FListening);
    TCtlRig second;
    // Calls the controller directly, because the rig's own Create would choose a free port and
    // avoid the conflict.
    second.Ctl->Create({"--port", std::to_string(first.Port)});
    EXPECT_FALSE(second.Ctl->FListening);
    EXPECT_NE(second.View.ServerStatus.find("cannot listen on port " + std::to_string(first.Port)),
              std::string::npos);
    second.Ctl->StatusTick(); // does nothing
    // Without a listening server there is nothing to keep running in the background, so Hide ends
    // the program instead of hiding the window.
    second.Ctl->HideClicked();
    EXPECT_EQ(second.View.Hidden, 0);
    EXPECT_TRUE(second.View.Ended);
}

TEST(RidAroMainCtl, FocalLengthAppliesOnce700msAfterTheLastKey) {
    TCtlRig rig;
    rig.Create();
    // These are the values the field passes through while 1250 is typed. Each one starts the delay
    // again and none is applied, so the default of 575 still stands after the fourth.
    for (double v : {1.0, 12.0, 125.0, 1250.0})
        rig.Ctl->FocalChanged(v, true);
    EXPECT_EQ(rig.View.FocalStarts, 4);
    EXPECT_DOUBLE_EQ(rig.Ctl->FConfig.FocalMm, 575.0);
    // The end of the delay applies the last value to the configuration, the simulation and the
    // settings file together.
    rig.Ctl->FocalTimer();
    EXPECT_DOUBLE_EQ(rig.Ctl->FConfig.FocalMm, 1250.0);
    EXPECT_DOUBLE_EQ(SimFocalMm.load(), 1250.0);
    EXPECT_NE(rig.File().find("FocalMm=1250\n"), std::string::npos);
    // Leaving the field applies a running delay at once; without focus a change applies directly.
    rig.Ctl->FocalChanged(800, true);
    rig.Ctl->FocalEditingDone();
    EXPECT_DOUBLE_EQ(rig.Ctl->FConfig.FocalMm, 800.0);
    rig.Ctl->FocalChanged(900, false);
    EXPECT_DOUBLE_EQ(rig.Ctl->FConfig.FocalMm, 900.0);
}

TEST(RidAroMainCtl, CommandLinePortStaysOutOfTheFileWhenAnotherSettingChanges) {
    TCtlRig rig(false, "Port=33000\n");
    rig.Create(); // --port <free> overrides 33000
    // The handlers receive a complete copy of the configuration with one field changed, together
    // with the name of the control that changed.
    TRidAroConfig c = rig.Ctl->FConfig;
    c.Seeing = 3.3;
    rig.Ctl->SettingChange("seSeeing", c);
    // Writing the seeing must not carry the command line's port into the file: it keeps 33000
    // while the server stays on the free port.
    EXPECT_NE(rig.File().find("Port=33000\n"), std::string::npos);
    EXPECT_NE(rig.File().find("Seeing=3.3\n"), std::string::npos);
    EXPECT_EQ(rig.Ctl->FServer->Port.load(), rig.Port);
    // A port changed in the window is a setting like any other and does go into the file. The
    // running server keeps its port, and the status text says so.
    c.Port = 40001;
    rig.Ctl->SettingChange("sePort", c);
    EXPECT_NE(rig.File().find("Port=40001\n"), std::string::npos);
    EXPECT_NE(rig.Ctl->BuildStatusText().find(" - the new port 40001 applies after a restart"),
              std::string::npos);
}

TEST(RidAroMainCtl, PresetsColourNoteAndDefaults) {
    TCtlRig rig;
    rig.Create();
    TRidAroConfig c = rig.Ctl->FConfig;
    c.Width = 6248;
    c.Height = 4176;
    // The pixel size is matched with a small tolerance. 3.757 and 3.764 are at most 0.004 away
    // from 3.76 and still count as the preset; 3.766 is 0.006 away and gives index 0, which means
    // no preset.
    for (const auto& [px, index] :
         std::vector<std::pair<double, int>>{{3.76, 8}, {3.757, 8}, {3.764, 8}, {3.766, 0}, {3.75, 0}}) {
        c.PixelUm = px;
        EXPECT_EQ(SensorListIndexOf(c), index) << px;
    }
    // Choosing a preset writes its values into the configuration and passes them on to the
    // simulation at once.
    rig.Ctl->SensorPresetChosen(8);
    EXPECT_EQ(rig.Ctl->FConfig.Width, 6248);
    EXPECT_DOUBLE_EQ(rig.Ctl->FConfig.PixelUm, 3.76);
    EXPECT_EQ(SimWidth.load(), 6248);
    EXPECT_EQ(rig.Ctl->BuildStatusText().find("colour"), std::string::npos);
    EXPECT_EQ(SensorListItems()[8], "IMX571 (APS-C)  6248x4176 3.76 µm");

    // A colour change waits for the camera's next connection while a client holds it.
    {
        TRidAroLockHold hold(*rig.Ctl->FServer, false);
        rig.Ctl->FServer->Camera->Connect();
    }
    c = rig.Ctl->FConfig;
    c.Color = true;
    rig.Ctl->SettingChange("cbColor", c);
    EXPECT_NE(rig.Ctl->BuildStatusText().find(" - colour / mono applies when the camera is connected again"),
              std::string::npos);

    // Fields are moved off their defaults first, so that a kept value can be told from a reset
    // one. Defaults keeps the idle time, the choice of star catalogue, the program paths and the
    // mount's connection. The focuser kind, the catalogue folder, the seeing and the sensor size
    // go back.
    c = rig.Ctl->FConfig;
    c.IdleMinutes = 7;
    c.StarCatalog = 1;
    c.StellariumPath = "/s";
    c.AstapPath = "/a";
    c.MountKind = 2;
    c.MountAddress = "localhost:7624";
    c.FocuserKind = 1;
    c.CatalogFolder = "/cats";
    c.Seeing = 4;
    rig.Ctl->SettingChange("x", c);
    rig.Ctl->Defaults();
    const TRidAroConfig& d = rig.Ctl->FConfig;
    EXPECT_EQ(d.IdleMinutes, 7);
    EXPECT_EQ(d.StarCatalog, 1);
    EXPECT_EQ(d.StellariumPath, "/s");
    EXPECT_EQ(d.AstapPath, "/a");
    EXPECT_EQ(d.MountKind, 2);
    EXPECT_EQ(d.MountAddress, "localhost:7624");
    EXPECT_EQ(d.FocuserKind, 0);
    EXPECT_EQ(d.CatalogFolder, "");
    EXPECT_DOUBLE_EQ(d.Seeing, 2.5);
    EXPECT_EQ(d.Width, 1936);
}

TEST(RidAroMainCtl, DeviceRowsAndAConnectionWithoutForwarding) {
    TCtlRig rig;
    rig.Create();
    EXPECT_EQ(rig.Ctl->DeviceRow(0).Text, "The built-in simulated mount (errors of the mount below).");
    EXPECT_FALSE(rig.Ctl->DeviceRow(0).ConnectEnabled);
    TRidAroConfig c = rig.Ctl->FConfig;
    c.MountKind = 2;
    rig.Ctl->KindChanged(0, c);
    TRidAroDeviceRow row = rig.Ctl->DeviceRow(0);
    EXPECT_TRUE(row.ConnectEnabled);
    EXPECT_TRUE(row.DeviceFieldEnabled);
    EXPECT_FALSE(row.DisconnectEnabled);
    // CreateRealDevice has not been set by this test yet, so the attempt fails at once. The same
    // text has to appear in the message and in the row.
    rig.Ctl->ConnectExternal(0, true);
    ASSERT_EQ(rig.View.Messages.size(), 1u);
    EXPECT_EQ(rig.View.Messages[0].rfind("The mount was not connected: ", 0), 0u);
    EXPECT_EQ(rig.Ctl->DeviceRow(0).Text, rig.View.Messages[0]);
    // A factory that delivers a device binds it; Disconnect brings the built-in one back.
    auto log = rig.Log;
    // The factory returns a mount that is already connected. This test sets neither WrapDevice nor
    // PollConnect, so the device is bound within ConnectExternal.
    rig.Ctl->CreateRealDevice = [log](int32_t, int32_t, const std::string&, const std::string&) {
        auto m = std::make_unique<TRecordingMount>(log);
        m->Connect();
        return std::unique_ptr<TAstroDevice>(std::move(m));
    };
    rig.Ctl->ConnectExternal(0, true);
    EXPECT_EQ(rig.Ctl->DeviceRow(0).Text,
              "Real mount recording mount - the camera shows the sky where it points.");
    EXPECT_TRUE(rig.Ctl->DeviceRow(0).DisconnectEnabled);
    // The recording mount names no rates of its own, so the list shrinks to one entry. The
    // built-in mount brings seven back, and the chosen index has to be valid in either list.
    EXPECT_EQ(rig.Ctl->FRateNames, std::vector<std::string>{"1"});
    rig.Ctl->DisconnectExternal(0);
    EXPECT_EQ(rig.Ctl->FServer->ExtMount, nullptr);
    EXPECT_EQ(rig.Ctl->FRateNames.size(), 7u);
    EXPECT_EQ(rig.Ctl->FRateIndex, 0); // still valid in the built-in list
}

// With forwarding the connection runs in the background: the row says so and cannot connect
// twice; the status tick binds the device once its poll reports success, and a failed
// connection leaves the built-in device with the reason in the row and the status bar.
TEST(RidAroMainCtl, PendingConnectionsAreBoundByTheStatusTick) {
    TCtlRig rig;
    rig.Create();
    TRidAroConfig c = rig.Ctl->FConfig;
    c.MountKind = 2;
    c.WheelKind = 1;
    rig.Ctl->KindChanged(0, c);
    auto log = rig.Log;
    int made = 0;
    // This factory returns a mount that is not connected yet; PollConnect below does that later.
    // Row 2 is the filter wheel, whose driver cannot be made.
    rig.Ctl->CreateRealDevice = [log, &made](int32_t Row, int32_t, const std::string&,
                                             const std::string&) -> std::unique_ptr<TAstroDevice> {
        ++made;
        if (Row == 2) throw Exception("no such wheel");
        return std::make_unique<TRecordingMount>(log);
    };
    int wraps = 0;
    // Hands the device back unchanged and only counts the call. The kind it receives is the
    // MountKind chosen above.
    rig.Ctl->WrapDevice = [&wraps](std::unique_ptr<TAstroDevice> Real, int32_t Kind, int32_t, double) {
        ++wraps;
        EXPECT_EQ(Kind, 2);
        return Real;
    };
    std::string answer; // "" = still connecting
    // Answer is captured by reference, so the test steers later polls by changing it. Both
    // outcomes return true, because the attempt is over either way; a text in Error is what marks
    // a failure.
    rig.Ctl->PollConnect = [&answer](TAstroDevice& D, std::string& Error) {
        if (answer.empty()) return false;
        if (answer == "ok")
            D.Connect();
        else
            Error = answer;
        return true;
    };
    rig.Ctl->ConnectExternal(0, true);
    rig.Ctl->ConnectExternal(0, true); // nothing while pending
    // Both counts stay at 1: the second click made no driver and wrapped nothing.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(wraps, 1);
    TRidAroDeviceRow row = rig.Ctl->DeviceRow(0);
    EXPECT_EQ(row.Text, "Connecting recording mount ...");
    EXPECT_FALSE(row.ConnectEnabled);
    // Disconnect is available while the connection is pending, so that a long wait can be given
    // up.
    EXPECT_TRUE(row.DisconnectEnabled);
    // The answer is still empty, so this poll has to leave the built-in mount in place.
    rig.Ctl->PollPendingDevices();
    EXPECT_EQ(rig.Ctl->FServer->ExtMount, nullptr);

    answer = "ok";
    rig.Ctl->PollPendingDevices();
    EXPECT_NE(rig.Ctl->FServer->ExtMount, nullptr);
    EXPECT_EQ(rig.Ctl->DeviceRow(0).Text,
              "Real mount recording mount - the camera shows the sky where it points.");
    EXPECT_EQ(rig.Ctl->FRateNames, std::vector<std::string>{"1"});

    // A connection that fails in the background: the reason in the row and the status bar.
    rig.Ctl->DisconnectExternal(0);
    answer = "";
    rig.Ctl->ConnectExternal(0, false);
    answer = "refused";
    rig.Ctl->PollPendingDevices();
    EXPECT_EQ(rig.Ctl->FServer->ExtMount, nullptr);
    EXPECT_EQ(rig.Ctl->DeviceRow(0).Text, "The mount was not connected: refused");
    EXPECT_EQ(rig.View.StatusBar, "The mount was not connected: refused");
    EXPECT_TRUE(rig.Ctl->DeviceRow(0).ConnectEnabled);

    // A driver that cannot even be made is reported at once, as before.
    rig.Ctl->ConnectExternal(2, true);
    ASSERT_FALSE(rig.View.Messages.empty());
    EXPECT_EQ(rig.View.Messages.back(), "The filter wheel was not connected: no such wheel");
    // The exception came from the factory, so no attempt may be left behind for the status tick to
    // poll.
    EXPECT_FALSE(rig.Ctl->FPending[2]);
}

TEST(RidAroMainCtl, PadParkAndGotoOnTheServedMount) {
    TCtlRig rig(true);
    rig.Create();
    auto& calls = rig.Log->Calls;
    rig.Ctl->PadDown(0, 4);
    rig.Ctl->PadUp(0);
    // Values outside the range are brought to its nearest end: direction 7 becomes 3 and rate -1
    // becomes 0.
    rig.Ctl->PadDown(7, -1);
    rig.Ctl->PadUp(2);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"move 0 on 4", "move 0 off 0", "move 3 on 0", "move 2 off 0"}));
    calls.clear();
    // One button does both, depending on the parked state that the mount reports. The third click
    // leaves the mount parked, which is why the GoTo below has to unpark it first.
    rig.Ctl->ParkClicked();
    rig.Ctl->ParkClicked();
    rig.Ctl->ParkClicked();
    EXPECT_EQ(calls, (std::vector<std::string>{"park", "unpark", "park"}));
    calls.clear();
    rig.Ctl->GotoTarget("83.82 -5.39", false);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "unpark");
    // 83.82 is too large for hours and is read as degrees: 83.82 / 15 = 5.588 h. The typed
    // position is J2000 while the mount works in the equinox of date, so the expected slew is
    // precessed as well.
    double ra = 83.82 / 15, dec = -5.39;
    PrecessJ2000ToNow(ra, dec);
    EXPECT_EQ(calls[1], fmt::format("slew {:.2f} {:.2f}", ra, dec));
    calls.clear();
    rig.Ctl->GotoTarget("no such thing at all", false);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rig.View.Messages.back(), "Unknown object or coordinates: no such thing at all");
    rig.Log->Parked = true;
    // With true as the second argument the target is synced instead of slewed to, and the parked
    // mount is not unparked for it.
    rig.Ctl->GotoTarget("12 30", true);
    EXPECT_EQ(calls, std::vector<std::string>{"sync"});
    rig.Ctl->StopMount();
    // The sync is already in the log, so StopMount itself makes five calls.
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_EQ(rig.Ctl->TargetLabel(""), "-");
}

TEST(RidAroMainCtl, BuiltInDevicesAnswerTheActionsAndTheRefresh) {
    TCtlRig rig;
    rig.Create();
    rig.Ctl->FocuserGoto(30000);
    rig.Ctl->FilterChosen(2);
    rig.Ctl->RefreshDeviceInfo();
    EXPECT_NE(rig.Ctl->FInfo.MountText.find("(JNow)"), std::string::npos);
    EXPECT_NE(rig.Ctl->FInfo.MountText.find("Site 50.00° N  15.00° E"), std::string::npos)
        << rig.Ctl->FInfo.MountText;
    EXPECT_EQ(rig.Ctl->FInfo.FilterNames.size(), 5u);
    EXPECT_NE(rig.Ctl->FInfo.FocuserText.find("Sharp focus (simulator) at"), std::string::npos);
    // The full text is cut to the length of FMountText, which therefore has to be its beginning.
    EXPECT_EQ(rig.Ctl->FMountText, rig.Ctl->FInfo.MountText.substr(0, rig.Ctl->FMountText.size()));
}

TEST(RidAroMainCtl, TargetCoordinates) {
    struct TCase {
        const char* Text;
        double RA, Dec;
    };
    // Two numbers are RA and Dec, and an RA above 24 is taken as degrees: "200 10" gives 13.333 h,
    // while "12 30" stays at 12 h. Six numbers are hours and degrees with minutes and seconds,
    // where the minus sign applies to the whole declination: -5 23 28 is -5.3911, not -4.6089.
    for (const TCase& t : std::vector<TCase>{
             {"83.82 -5.39", 83.82 / 15, -5.39},
             {"5 35 17 -5 23 28", 5 + 35 / 60.0 + 17 / 3600.0, -(5 + 23 / 60.0 + 28 / 3600.0)},
             {"05:35:17 -05:23:28", 5 + 35 / 60.0 + 17 / 3600.0, -(5 + 23 / 60.0 + 28 / 3600.0)},
             {"12 30", 12, 30},
             {"200 10", 200 / 15.0, 10},
             {" 12,  30 ", 12, 30}}) {
        // The starting value of -1 makes a result that was never written show up.
        double ra = -1, dec = -1;
        std::string name;
        ASSERT_TRUE(ParseTargetCoordinates(t.Text, ra, dec, name)) << t.Text;
        EXPECT_NEAR(ra, t.RA, 1e-9) << t.Text;
        EXPECT_NEAR(dec, t.Dec, 1e-9) << t.Text;
        EXPECT_EQ(name, FormatRA(ra) + " " + FormatDec(dec));
    }
    double ra = 0, dec = 0;
    std::string name;
    // Refused are none, one or three numbers, a declination beyond 90, an RA beyond 360, and
    // "12:30", where the colon joins both numbers into one value, unlike the blank in "12 30".
    for (const char* bad : {"", "12", "12 95", "400 10", "1 2 3", "12:30"})
        EXPECT_FALSE(ParseTargetCoordinates(bad, ra, dec, name)) << bad;
    EXPECT_FALSE(ParseTarget("Xyzzy-not-an-object", ra, dec, name));
    ASSERT_TRUE(ParseTarget("Jupiter", ra, dec, name));
    // The planet moves from day to day, so only the range of its RA can be checked.
    EXPECT_GE(ra, 0);
    EXPECT_LT(ra, 24);
}

TEST(RidAroMainCtl, CatalogueLabelsAreShortened) {
    EXPECT_EQ(ShortCatalogText("D50  /usr/share/astap/data"), "D50  data");
    // The folder is dropped first and only the last name is kept. If that is still too long, it
    // goes too and the text before the two blanks remains.
    EXPECT_EQ(ShortCatalogText("123  /very/long/folder/with_a_quite_long_file_name_here.csv"), "123");
    EXPECT_EQ(ShortCatalogText("plain"), "plain");
    TCtlRig rig(false, "[Optics]\nAstapPath=/nowhere\n[Sky]\nDsoPath=/nowhere/NGC.csv\n");
    rig.Create();
    bool found = true;
    std::string hint;
    rig.Ctl->DsoCatalogLabel(found, hint);
    EXPECT_FALSE(found);
    const std::string dso = ZORV_BINARY_DIR "/programs/deep_sky.csv";
    // The catalogue is made by the build and may be absent, in which case this part is passed
    // over.
    if (std::filesystem::exists(dso)) {
        rig.Ctl->FConfig.DsoPath = dso;
        const std::string label = rig.Ctl->DsoCatalogLabel(found, hint);
        EXPECT_TRUE(found);
        EXPECT_EQ(label.rfind("Deep sky objects: ", 0), 0u) << label;
        EXPECT_NE(label.find("  deep_sky.csv"), std::string::npos) << label;
        rig.Ctl->FConfig.DsoPath = "/nowhere/NGC.csv";
    }

    // With no ASTAP database the star label names the build's Tycho-2 file, or says why there is
    // none (the test program's folder holds no such file).
    const std::string saved = SuiteProgramFolder();
    const std::string missing = rig.Ctl->StarCatalogLabel(found, hint);
    EXPECT_FALSE(found);
    EXPECT_NE(missing.find("The build made no Tycho-2 star file"), std::string::npos) << missing;
    EXPECT_NE(missing.find("astrometry-data-tycho2-07"), std::string::npos) << missing;
    const std::string programs = ZORV_BINARY_DIR "/programs/";
    // With an ASTAP database on the system the label would name that one, so the Tycho-2 text is
    // only expected when none is found.
    if (std::filesystem::exists(programs + "tycho2.zorvstars") && FindAstapDbFolder("").empty()) {
        SuiteProgramFolder() = programs;
        const std::string label = rig.Ctl->StarCatalogLabel(found, hint);
        SuiteProgramFolder() = saved;
        EXPECT_TRUE(found);
        EXPECT_EQ(label.rfind("Tycho-2 of astrometry.net: tycho2.zorvstars  ", 0), 0u) << label;
        EXPECT_NE(label.find(" stars"), std::string::npos) << label;
        EXPECT_NE(hint.find(programs + "tycho2.zorvstars"), std::string::npos) << hint;
    }
}

// "Find" looks for the chosen kind of catalogue below the catalogue folder, an import makes its
// file the catalogue in use, and the summary is what the star source says of the file (nothing
// for a file that is no catalogue, which the label then marks).
namespace fs = std::filesystem;

TEST(RidAroMainCtl, FindAndImportTheOwnCatalogueAndDescribeIt) {
    TCtlRig rig;
    rig.Create();
    const fs::path sub = rig.Dir.path() / "cats" / "sub";
    fs::create_directories(sub);
    // The smallest valid catalogue: 10 bytes of signature, 6 of padding, 4 for the total and 1476
    // cells of 4 bytes, 5924 in all. The zeros mean no stars, which is where "0 stars" comes from.
    std::string header("ZORVSTARS1", 10);
    header.append(6 + 4 + 1476 * 4, '\0'); // padding, total and the empty cells
    const std::string good = (sub / "mine.zorvstars").string(), bad = rig.Dir.file("bad.zorvstars");
    zorvtest::WriteFileBytes(good, header);
    zorvtest::WriteFileBytes(bad, "not a catalogue");
    rig.Ctl->CatalogChosen(2);
    rig.Ctl->FConfig.CatalogFolder = (rig.Dir.path() / "cats").string();
    // The file lies one folder below the catalogue folder, so the search has to go down into
    // subfolders.
    rig.Ctl->FindCatalog();
    ASSERT_FALSE(rig.View.Messages.empty());
    EXPECT_EQ(rig.View.Messages.back(), "Star database found: mine.zorvstars  0 stars");
    std::error_code ec;
    // Compares the files and not the texts, since the search may spell the same path differently.
    EXPECT_TRUE(fs::equivalent(rig.Ctl->FConfig.OwnCatalog, good, ec)) << rig.Ctl->FConfig.OwnCatalog;
    EXPECT_EQ(rig.Ctl->FConfig.AstapPath, "") << "the ASTAP path is not the own file's";

    rig.Ctl->CatalogChosen(0);
    // An import switches from catalogue 0 to the own file, even for a file that is no catalogue.
    // The path is taken over and the empty summary is what gives it away.
    rig.Ctl->CatalogImported(bad);
    EXPECT_EQ(rig.Ctl->FConfig.StarCatalog, 2);
    EXPECT_EQ(rig.Ctl->FConfig.OwnCatalog, bad);
    EXPECT_EQ(StarCatalogSummary(rig.Ctl->FConfig), "");
    rig.Ctl->CatalogImported(good);
    EXPECT_EQ(StarCatalogSummary(rig.Ctl->FConfig), "mine.zorvstars  0 stars");
    EXPECT_NE(rig.File().find("OwnCatalog=" + good), std::string::npos);
}

namespace {

// A real mount whose manual motion hangs until it is let go.
class THangingMount : public TRecordingMount {
public:
    using TRecordingMount::TRecordingMount;
    // Entered tells the test that the call has arrived inside the mount, and Release lets it
    // return.
    TEvent Entered{true, false}, Release{true, false};
    void MoveAxis(int32_t, bool, int32_t) override {
        Entered.Set();
        // The limit ends the hang by itself if the test never sets Release.
        Release.WaitFor(30000);
    }
};

} // namespace

// A button of the window that drives a real mount which hangs holds up only that mount: the
// camera's requests are answered meanwhile.
TEST(RidAroMainCtl, AHangingRealMountDoesNotHoldTheServer) {
    TCtlRig rig;
    rig.Create();
    TRidAroConfig c = rig.Ctl->FConfig;
    c.MountKind = 2;
    rig.Ctl->KindChanged(0, c);
    // A plain pointer for reaching the events; the mount itself belongs to the server while it is
    // bound.
    THangingMount* hanging = nullptr;
    auto log = rig.Log;
    rig.Ctl->CreateRealDevice = [log, &hanging](int32_t, int32_t, const std::string&, const std::string&) {
        auto m = std::make_unique<THangingMount>(log);
        m->Connect();
        hanging = m.get();
        return std::unique_ptr<TAstroDevice>(std::move(m));
    };
    rig.Ctl->ConnectExternal(0, true);
    ASSERT_NE(rig.Ctl->FServer->ExtMount, nullptr);
    ASSERT_NE(hanging, nullptr);
    // PadDown does not return while the mount hangs, so the click needs a thread of its own.
    std::thread click([&] { rig.Ctl->PadDown(0, 1); });
    // The request may only be sent once the mount is really hanging, or it could be answered
    // before the hang and prove nothing.
    ASSERT_TRUE(hanging->Entered.WaitFor(10000));
    auto reply = std::async(std::launch::async, [port = rig.Port] {
        return ridtest::HttpGet(port, "/api/v1/camera/0/connected");
    });
    // The result is kept and checked later, so that the mount is released and the thread joined
    // whatever it is. The 5 s are well below the 30 s after which the hang would end by itself.
    const bool answered = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    hanging->Release.Set();
    click.join();
    EXPECT_TRUE(answered) << "the camera request waited for the hanging mount";
    EXPECT_EQ(reply.get().Status, 200);
}

// A client that was killed never disconnects: once its devices heard nothing from it for a
// minute after its exposure's end, the server line no longer says it is connected.
TEST(RidAroMainCtl, ServerLineTellsAClientThatWentSilent) {
    TCtlRig rig;
    rig.Create();
    ASSERT_TRUE(rig.Ctl->FListening);
    // Connects over HTTP and not by setting a flag, because the silence is measured from a
    // client's requests.
    ASSERT_EQ(ridtest::HttpPut(rig.Port, "/api/v1/camera/0/connected", "Connected=true").Status, 200);
    rig.Ctl->StatusTick();
    EXPECT_NE(rig.View.ServerStatus.find("connected: yes"), std::string::npos) << rig.View.ServerStatus;
    rig.Clock->Advance(61000);
    rig.Ctl->StatusTick();
    EXPECT_NE(rig.View.ServerStatus.find("connected: no request for 61 s"), std::string::npos)
        << rig.View.ServerStatus;
    // A long exposure is not silence: the client waits for its end.
    ASSERT_EQ(ridtest::HttpPut(rig.Port, "/api/v1/camera/0/startexposure", "Duration=300&Light=true").Status,
              200);
    rig.Clock->Advance(250000);
    rig.Ctl->StatusTick();
    EXPECT_NE(rig.View.ServerStatus.find("connected: yes"), std::string::npos) << rig.View.ServerStatus;
    // This is 250 + 120 = 370 s after the start of an exposure of 300 s. The silence counts from
    // its end, which leaves 70 s.
    rig.Clock->Advance(120000);
    rig.Ctl->StatusTick();
    EXPECT_NE(rig.View.ServerStatus.find("connected: no request for 70 s"), std::string::npos)
        << rig.View.ServerStatus;
}
