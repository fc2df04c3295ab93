// The window with a real mount: a second ZorvRidAro, run as a program of its own, is the mount
// that the window's simulator forwards to. Stopped with SIGSTOP it accepts connections and never
// answers, as a mount that hangs on the network does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QStatusBar>
#include <QTest>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "../../../programs/RidAroProcess.h"
#include "../RidAroFreePort.h"
#include "RidAroGuiApp.h"
#include "RidAroMainFormUnit.h"
#include "RidAroSimState.h"
#include "RidAroSkyCamera.h"
#include "TestSupport.h"
#include "uFlatCtrls.h"
#include "uTheme.h"

namespace fs = std::filesystem;

namespace {

// One Alpaca request to the real mount; its ErrorNumber (-1 without a reply).
int RealMount(uint16_t Port, const std::string& Method, const std::string& Member,
              const std::string& Form = "") {
    try {
        TAlpacaHttp http("127.0.0.1", Port);
        http.SetConnectTimeoutMs(5000);
        http.SetIoTimeoutMs(30000);
        TAlpacaReply reply;
        TAlpacaBody body;
        const std::string target = "/api/v1/telescope/0/" + Member + (Method == "GET" ? "?ClientID=1" : "");
        http.Exchange(Method, target, "application/json",
                      Method == "PUT" ? "application/x-www-form-urlencoded" : "",
                      Form + (Method == "PUT" ? "&ClientID=1" : ""), reply, body);
        return nlohmann::json::parse(std::string(body.Bytes(), body.Size)).value("ErrorNumber", -1);
    } catch (const std::exception&) {
        return -1;
    }
}

// The real mount (a second simulator, hidden) and the window's settings that forward to it.
struct TForwardRig {
    zorvtest::TempDir Dir, RealDir;
    uint16_t Port = FreeLoopbackPort(), RealPort = FreeLoopbackPort();
    std::unique_ptr<ridproc::TSimProcess> Real;

    TForwardRig() {
        App();
        fs::create_directories(RealDir.path() / "cfg");
        zorvtest::WriteFileBytes(RealDir.file("cfg/ZorvRidAro.cfg"),
                                 "[Server]\nPort=" + std::to_string(RealPort) +
                                     "\nBindAddress=127.0.0.1\nIdleMinutes=0\n[View]\nPreview=0\n");
        Real = std::make_unique<ridproc::TSimProcess>(RealDir.path(), std::vector<std::string>{"--hidden"},
                                                      "real");
        ::setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1);
        zorvtest::WriteFileBytes(Dir.file("ZorvRidAro.cfg"),
                                 "[Server]\nBindAddress=127.0.0.1\nIdleMinutes=0\n[View]\nPreview=0\n"
                                 "[Mount]\nKind=1\nAddress=127.0.0.1:" +
                                     std::to_string(RealPort) + "\nDevice=0\nConnectAtStart=1\n");
    }
    ~TForwardRig() {
        if (Real && Real->Pid() > 0) ::kill(Real->Pid(), SIGCONT);
    }
    bool RealServes() { return ridproc::WaitUntilServing(*Real, RealPort); }
    std::vector<std::string> Args() const { return {"--port", std::to_string(Port)}; }
};

// Until the window's simulator serves the real mount in place of its own.
bool Bound(TRidAroForm& Form) {
    return QTest::qWaitFor([&] { return Form.Ctl().FServer->ExtMount != nullptr; }, 60000);
}

} // namespace

// Hidden, the window still asks the real mount where it points every second, so that the camera
// follows it although no client and no visible page asks.
TEST(RidAroForwardGui, HiddenWindowKeepsTheCameraOnTheRealMount) {
    ZORV_REQUIRE_PROGRAM(ridproc::SimulatorPath());
    TForwardRig rig;
    ASSERT_TRUE(rig.RealServes()) << rig.Real->Output();
    TRidAroForm form(SkyCameraFactory(), rig.Args(), true);
    ASSERT_TRUE(form.Ctl().FListening);
    ASSERT_FALSE(form.isVisible());
    ASSERT_TRUE(Bound(form)) << form.Ctl().DeviceRow(0).Text;
    ASSERT_EQ(RealMount(rig.RealPort, "PUT", "connected", "Connected=true"), 0);
    ASSERT_EQ(RealMount(rig.RealPort, "PUT", "unpark"), 0);
    ASSERT_EQ(RealMount(rig.RealPort, "PUT", "slewtocoordinatesasync", "RightAscension=3&Declination=60"), 0);
    EXPECT_TRUE(
        QTest::qWaitFor([] { return SimPointingOn.load() && std::fabs(SimDec.load() - 60) < 0.01; }, 90000))
        << "the camera points at Dec " << SimDec.load();
}

// A real mount that stops answering: Park and the pad return at once, the page shows the mount
// as not answering instead of its last position, the Park that could not be done says so, and
// the page shows the mount again once it answers.
TEST(RidAroForwardGui, AMountThatDoesNotAnswerNeverHoldsTheWindow) {
    ZORV_REQUIRE_PROGRAM(ridproc::SimulatorPath());
    TForwardRig rig;
    ASSERT_TRUE(rig.RealServes()) << rig.Real->Output();
    TRidAroForm form(SkyCameraFactory(), rig.Args());
    form.pcPages->SetActiveIndex(0);
    ASSERT_TRUE(Bound(form)) << form.Ctl().DeviceRow(0).Text;
    auto* position = form.findChild<QLabel*>("lbMountPos");
    auto* source = form.findChild<QLabel*>("lbMountSource");
    auto* park = form.findChild<TFlatButton*>("btPark");
    auto* north = form.findChild<TFlatButton*>("btN");
    ASSERT_TRUE(position && source && park && north);
    ASSERT_TRUE(QTest::qWaitFor([&] { return position->text().contains("parked"); }, 60000))
        << position->text().toStdString();

    ASSERT_EQ(::kill(rig.Real->Pid(), SIGSTOP), 0);
    // Each click comes back long before a call to the mount gives up (20 s).
    for (TFlatButton* button : {park, north, park}) {
        QElapsedTimer t;
        t.start();
        if (button == north) {
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
        }
        EXPECT_LT(t.elapsed(), 10000) << button->objectName().toStdString();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return position->text().contains("not answering"); }, 60000))
        << position->text().toStdString();
    EXPECT_FALSE(position->text().contains("parked")) << "the last position is shown as the present one";
    EXPECT_TRUE(source->text().contains("does not respond")) << source->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return form.sbStatus->currentMessage().contains("Device: the device does not respond"); },
        90000))
        << form.sbStatus->currentMessage().toStdString();

    ::kill(rig.Real->Pid(), SIGCONT);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return position->text().contains("(JNow)") && !position->text().contains("RA -"); }, 120000))
        << position->text().toStdString();
}
