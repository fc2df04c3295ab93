// The real window against Debian's indiserver: "-connect" names the CCD simulator and "-profile"
// a stored profile with binning 2; once the camera is connected the profile's camera part reaches
// the driver, which indi_getprop reads back.
#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "IndiTestServers.h"
#include "TestSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uTheme.h"

namespace {

// Runs the Qt event loop until the condition holds or the time is up, so it must be called on the
// GUI thread. The last check catches a condition that came true during the final wait.
bool Pump(const std::function<bool()>& Done, int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Done();
}

} // namespace

TEST(MainProfileInterop, ProfileBinningReachesTheIndiCamera) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_getprop");
    // QApplication keeps references to argc and argv, so they are static and live as long as the
    // application, which is never deleted.
    static int argc = 1;
    static char prog[] = "mainwindow_profile_indi";
    static char* argv[] = {prog, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        EnsureKitStyle();
    }
    indtest::TIndiServerProcess server({"indi_simulator_ccd"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const int port = server.Port();
    zorvtest::TempDir cfg;
    // The directory must be set before ConfigFile() is called and before the window starts. The
    // inner block closes the file, so the profile is on disk by then.
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        std::ofstream f(ConfigFile());
        f << "[Profile.P]\nBin=2\nReticle=1\n";
    }
    auto binning = [&] {
        const std::string out =
            zorvtest::RunProgram({"/usr/bin/indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(port),
                                  "-t", "3", "CCD Simulator.CCD_BINNING.HOR_BIN"})
                .output;
        const size_t p = out.find('=');
        // An answer without "=" counts as 0, so a driver that is not ready yet just leads to
        // another poll.
        return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 1);
    };
    {
        TfrmMain w(
            {"-connect", "indi:127.0.0.1:" + std::to_string(port) + ":CCD Simulator", "-profile", "P"});
        w.show();
        // The reticle needs no camera and is set at once, while the binning has to wait for the
        // connection.
        EXPECT_EQ(w.Controller().FReticleMode, 1); // the general part at once
        ASSERT_TRUE(Pump([&] { return w.Controller().FCamConnected; }, 90000));
        // The driver takes the value with a delay, so the test polls it. The window is destroyed
        // at the end of this block, before the server stops.
        ASSERT_TRUE(Pump([&] { return binning() == 2; }, 30000)) << binning();
        EXPECT_TRUE(w.Controller().FPendingProfile.empty());
        w.close();
    }
    server.Stop();
}
