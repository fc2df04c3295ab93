// The main controller over the real camera worker against real peers: Debian's indiserver with
// its CCD simulator, and the scripted Alpaca server as a camera. Both on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AlpacaTestServer.h"
#include "IndiTestServers.h"
#include "MainTestSupport.h"
#include "TestSupport.h"
#include "uMainController.h"

using nlohmann::json;
using zorvtest::TAlpacaTestServer;

namespace {

using maintest::TickUntil;

// One run of the main controller with the real camera worker factory, a recording view and a
// frame-counting preview. The controller gets the view and the links in its constructor and a
// pointer to the preview, so c is declared last: members are destroyed in reverse order, and those
// objects must outlive it.
struct Session {
    zorvtest::TempDir dir;
    maintest::TRecordingView view;
    TWorkerCameraLinkFactory links;
    maintest::TFramePreview preview;
    std::unique_ptr<TMainController> c;
    explicit Session(const std::string& Spec) {
        // Set before the controller is built, so that settings lookups land in this session's
        // temporary folder. The variable is process-wide and the next Session overwrites it.
        setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
        c = std::make_unique<TMainController>(view, links, dir.file("ZorvCapture.cfg"),
                                              std::vector<std::string>{"-connect", Spec});
        // The preview is plugged in before FormCreate, so frames from the -connect camera have
        // somewhere to go from the start.
        c->Seams.Preview = &preview;
        c->FormCreate();
    }
    ~Session() { c.reset(); }
};

// Asks the INDI server itself rather than the controller, so a value seen here has really reached
// the driver. Each call runs a separate program, with -t 3 limiting its wait to three seconds.
std::string GetProp(int Port, const std::string& Property) {
    return zorvtest::RunProgram(
               {"/usr/bin/indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(Port), "-t", "3", Property})
        .output;
}

// The number after "=" of the first line that names Element.
double PropValue(const std::string& Output, const std::string& Element) {
    const size_t p = Output.find(Element + "=");
    // NaN fails both == 2 and < -1, so a property that is not there yet keeps the polls below
    // waiting.
    if (p == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    // atof stops at the first character that is not part of a number, so "HOR_BIN=2" followed by
    // more lines gives 2.
    return std::atof(Output.c_str() + p + Element.size() + 1);
}

std::string C(const std::string& Member) {
    return TAlpacaTestServer::Path("camera", 0, Member);
}

// Has to run before the Session is made, since the controller connects with these answers.
void ScriptCamera(TAlpacaTestServer& s) {
    s.SetValue(C("name"), "Scripted camera");
    s.SetValue(C("cameraxsize"), 8);
    s.SetValue(C("cameraysize"), 6);
    s.SetValue(C("sensortype"), 0);
    s.SetValue(C("maxadu"), 4095);
    s.SetValue(C("maxbinx"), 2);
    s.SetValue(C("maxbiny"), 2);
    s.SetValue(C("exposuremin"), 0.001);
    s.SetValue(C("exposuremax"), 100);
    s.SetValue(C("gainmin"), 0);
    s.SetValue(C("gainmax"), 300);
    s.SetValue(C("gain"), 100);
    s.SetValue(C("canabortexposure"), true);
    s.SetValue(C("camerastate"), 0);
    s.SetValue(C("imageready"), true);
    std::vector<double> px(8 * 6);
    // A ramp from 100 to 100 + 50 * 47 = 2450, which stays below the scripted maxadu of 4095.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = double(100 + 50 * i);
    s.SetRaw(C("imagearray"), zorvtest::MakeImageBytes(8, 6, 1, 8, px), "application/imagebytes");
}

} // namespace

TEST(MainIndiInterop, CcdSimulatorShowsFramesAndTakesBinningAndCooling) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_getprop");
    indtest::TIndiServerProcess server({"indi_simulator_ccd"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const int port = server.Port();
    Session s("indi:127.0.0.1:" + std::to_string(port) + ":CCD Simulator");
    ASSERT_TRUE(TickUntil(
        *s.c, [&] { return s.preview.Frames >= 1; }, 90000))
        << s.view.All();
    EXPECT_TRUE(s.c->FCamConnected);
    EXPECT_TRUE(s.view.Dialogs.empty());

    // The rows were built from what the simulator reported.
    TImagingControls& im = s.c->FImaging.FImaging;
    ASSERT_TRUE(im.BinningList.Present);
    EXPECT_GE(im.BinningList.Count(), 2);
    ASSERT_TRUE(im.CoolerCheck.Present);
    ASSERT_TRUE(im.TargetEdit.Present);

    // Binning 2 and a cooler target reach the driver.
    s.c->FImaging.UserChange(0, imBinningList, 1);
    s.c->FImaging.UserChange(0, imTargetEdit, -5);
    s.c->FImaging.UserChange(0, imCoolerCheck, 1);
    double bin = 0;
    ASSERT_TRUE(TickUntil(
        *s.c,
        [&] {
            bin = PropValue(GetProp(port, "CCD Simulator.CCD_BINNING.*"), "HOR_BIN");
            return bin == 2;
        },
        30000))
        << GetProp(port, "CCD Simulator.CCD_BINNING.*");
    ASSERT_TRUE(TickUntil(
        *s.c,
        [&] {
            // Anything below -1 proves the cooler is at work; the test need not wait for the full
            // -5.
            return PropValue(GetProp(port, "CCD Simulator.CCD_TEMPERATURE.*"), "CCD_TEMPERATURE_VALUE") < -1;
        },
        60000))
        << GetProp(port, "CCD Simulator.CCD_TEMPERATURE.*");
    // Closed while the server still runs, so the disconnect has a peer to talk to.
    EXPECT_TRUE(s.c->FormCloseQuery());
    server.Stop();
}

TEST(MainAlpacaInterop, ScriptedCameraShowsFramesAndRecordsPuts) {
    TAlpacaTestServer server;
    ScriptCamera(server);
    Session s("alpaca:127.0.0.1:" + std::to_string(server.Port()) + ":0");
    ASSERT_TRUE(TickUntil(
        *s.c, [&] { return s.preview.Frames >= 1; }, 60000))
        << s.view.All();
    EXPECT_EQ(s.preview.Width, 8);
    EXPECT_TRUE(s.view.Dialogs.empty());
    EXPECT_FALSE(server.RequestsOf("startexposure").empty());
    // at() throws when the key is missing, so the very first request to "connected" must already
    // carry the parameter.
    EXPECT_EQ(server.RequestsOf("connected").front().Params.at("Connected"), "true");

    // The gain edit's value goes out as a PUT.
    ASSERT_TRUE(s.c->FImaging.FImaging.GainEdit.Present);
    s.c->FImaging.UserChange(0, imGainEdit, 150);
    ASSERT_TRUE(TickUntil(
        *s.c,
        [&] {
            // Reads of the gain go to the same member, hence the check of the method. The script
            // starts at 100, so 150 can only come from the edit.
            for (const auto& r : server.RequestsOf("gain"))
                if (r.Method == "PUT" && r.Params.count("Gain") && r.Params.at("Gain") == "150") return true;
            return false;
        },
        30000));
    EXPECT_TRUE(s.c->FormCloseQuery());
    EXPECT_EQ(server.RequestsOf("connected").back().Params.at("Connected"), "false");
}

TEST(MainAlpacaInterop, FailingConnectGivesTheDialogOnceAfterTheDriverLine) {
    TAlpacaTestServer server;
    ScriptCamera(server);
    // Replaces the scripted width with an error, so the connection fails although the server
    // answers.
    server.SetError(C("cameraxsize"), 1031, "Not connected");
    Session s("alpaca:127.0.0.1:" + std::to_string(server.Port()) + ":0");
    ASSERT_TRUE(TickUntil(
        *s.c, [&] { return !s.view.Dialogs.empty(); }, 60000))
        << s.view.All();
    // Further ticks after the first dialog would bring up a second one if the failure were
    // reported again.
    for (int i = 0; i < 20; ++i)
        s.c->TimerTick(s.c->Now());
    ASSERT_EQ(s.view.Dialogs.size(), 1u);
    EXPECT_EQ(s.view.Dialogs[0].Text, "The camera could not be connected. Details are in the log.");
    const int failed = s.view.LineOf("Connection failed: ");
    ASSERT_GE(failed, 0) << s.view.All();
    // A line index below the number of lines logged before the dialog means the driver's line was
    // already there when it opened.
    EXPECT_LT(size_t(failed), s.view.Dialogs[0].LogLinesBefore);
    EXPECT_EQ(s.c->FCamWorker, nullptr);
}
