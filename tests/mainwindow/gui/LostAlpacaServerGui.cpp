// The window on the simulator's Alpaca server (ZorvRidAro's server, in this process on a port of
// 127.0.0.1) that goes away and comes back: what the window shows while it is gone, "Disconnect
// all" and "Connect all" afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "RidAroAlpaca.h"
#include "RidAroFreePort.h"
#include "RidAroSkyCamera.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uDevicePanels.h"
#include "uAppPaths.h"
#include "uFlatCtrls.h"

namespace {

std::unique_ptr<TRidAroServer> StartServer(uint16_t Port) {
    auto s = std::make_unique<TRidAroServer>(Port, SkyCameraFactory());
    s->BindAddress = "127.0.0.1";
    if (!s->Start()) return nullptr;
    return s;
}

std::string LogText(TfrmMain& W) {
    return W.LogView()->toPlainText().toStdString();
}

// A settings folder of the test's own and the simulator's server on a free port, which the test
// can end and start again on that port.
class LostAlpacaServerGui : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::App();
        setenv("ZORV_CONFIG_DIR", Cfg.path().c_str(), 1);
        for (int attempt = 0; attempt < 5 && !Server; ++attempt)
            Server = StartServer(Port = FreeLoopbackPort());
        ASSERT_TRUE(Server);
        Spec = "alpaca:127.0.0.1:" + std::to_string(Port) + ":0";
    }
    void TearDown() override {
        if (Server) Server->Stop();
        unsetenv("ZORV_CONFIG_DIR");
    }
    void StopServer() {
        Server->Stop();
        Server.reset();
    }
    // The port may take a moment to be free again.
    bool RestartServer() {
        for (int attempt = 0; attempt < 20 && !Server; ++attempt) {
            Server = StartServer(Port);
            if (!Server) QTest::qWait(250);
        }
        return Server != nullptr;
    }

    zorvtest::TempDir Cfg;
    uint16_t Port = 0;
    std::unique_ptr<TRidAroServer> Server;
    std::string Spec;
};

} // namespace

// The server ends while the camera and the mount are connected: "Disconnect all" does not wait
// for a park that cannot happen (the buttons come back), and "Connect all" on the server that is
// back connects the camera and the mount again.
TEST_F(LostAlpacaServerGui, DisconnectAllAndConnectAllAroundALostServer) {
    // The connect dialog's saved choice: Alpaca devices of that server (for "Connect all").
    zorvtest::WriteFileBytes(ConfigFile(), "[Alpaca]\nHost=127.0.0.1\nPort=" + std::to_string(Port) + "\n");
    TfrmMain w({"-connect", Spec, "-mount", Spec});
    w.resize(1400, 900);
    w.show();
    TMainController& c = w.Controller();
    TMountPanelLink* mount = c.Seams.Mount;
    ASSERT_TRUE(wintest::Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000)) << LogText(w);
    TMountStatus st;
    ASSERT_TRUE(wintest::Pump([&] { return mount->GetSnapshot(st); }, 30000)) << LogText(w);
    auto* all = w.findChild<TFlatSpeed*>("btnConnectAll");
    ASSERT_NE(all, nullptr);
    ASSERT_TRUE(wintest::Pump([&] { return all->Caption() == "Disconnect all"; }, 5000));

    StopServer();
    ASSERT_TRUE(wintest::Pump([&] { return !mount->GetSnapshot(st); }, 30000)) << LogText(w);
    // The mount panel no longer shows the last position and tracking it read.
    auto* panel = w.findChild<TMountPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(wintest::Pump([&] { return panel->Model.RAText == "–"; }, 5000)) << panel->Model.RAText;
    EXPECT_EQ(panel->Model.TrackingLabel, "Tracking: –");
    EXPECT_EQ(panel->Model.StateText, "–");
    QTest::qWait(1600); // past the button's double-click guard
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_TRUE(wintest::Pump([&] { return all->isEnabled() && !mount->HasWorker(); }, 10000))
        << "enabled " << all->isEnabled() << ", mount worker " << mount->HasWorker() << "\n"
        << LogText(w);
    EXPECT_FALSE(c.HasCameraWorker());
    EXPECT_TRUE(wintest::Pump([&] { return all->Caption() == "Connect all"; }, 5000)) << all->Caption();

    ASSERT_TRUE(RestartServer());
    QTest::qWait(1600);
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_TRUE(wintest::Pump([&] { return c.FCamConnected && mount->IsConnected(); }, 60000))
        << "camera " << c.FCamConnected << ", mount " << mount->IsConnected() << "\n"
        << LogText(w);
    EXPECT_TRUE(w.close());
}

// Live on the server that came back: the camera is connected to it again and frames arrive.
TEST_F(LostAlpacaServerGui, LiveAfterTheServerCameBack) {
    TfrmMain w({"-connect", Spec});
    w.resize(1400, 900);
    w.show();
    TMainController& c = w.Controller();
    ASSERT_TRUE(wintest::Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000)) << LogText(w);
    EXPECT_EQ(c.StatusBar().Panels[0], "Connected");
    StopServer();
    ASSERT_TRUE(wintest::Pump([&] { return !c.FCamWorker->IsRunning(); }, 60000)) << LogText(w);
    // The status bar says that the camera is gone, not "Connected".
    EXPECT_TRUE(wintest::Pump([&] { return c.StatusBar().Panels[0] == "Camera does not answer"; }, 5000))
        << c.StatusBar().Panels[0];
    ASSERT_TRUE(RestartServer());
    const size_t logged = LogText(w).size();
    const int paints = w.Preview()->ImagePaintCount();
    c.LiveClick();
    EXPECT_TRUE(wintest::Pump([&] { return c.FCamWorker->IsRunning() && w.Preview()->ImagePaintCount() > paints + 2; },
                              60000))
        << LogText(w).substr(logged);
    EXPECT_TRUE(wintest::Pump([&] { return c.StatusBar().Panels[0] == "Connected"; }, 5000))
        << c.StatusBar().Panels[0];
    EXPECT_TRUE(w.close());
}
