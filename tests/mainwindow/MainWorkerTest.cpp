// The controller over the real camera worker and the built-in simulator, and the camera snapshot
// the worker publishes for the GUI thread (these also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "MainTestSupport.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uCameraWorker.h"
#include "uMainController.h"

using maintest::TickUntil;
using maintest::WaitUntil;

TEST(MainWorker, SimulatorFramesReachThePreviewAndBinningFollows) {
    zorvtest::TempDir dir;
    setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
    maintest::TRecordingView view;
    TWorkerCameraLinkFactory links;
    maintest::TFramePreview preview;
    const size_t parked = ParkedCameraWorkers().Count();
    {
        TMainController c(view, links, dir.file("ZorvCapture.cfg"), {"-connect", "sim"});
        c.Seams.Preview = &preview;
        c.FormCreate();
        ASSERT_TRUE(TickUntil(
            c, [&] { return preview.Frames >= 2; }, 60000));
        EXPECT_TRUE(c.FCamConnected);
        EXPECT_EQ(preview.Width, 1936);
        EXPECT_EQ(c.CameraSnapshot().Info.Width, 1936);
        EXPECT_TRUE(c.CameraSnapshot().IsSimulator);

        // Binning 2 from the sequencer's setter reaches the camera; the same binning again
        // queues nothing.
        c.FImaging.ApplyExposureSettings(0.001, -1, -1, 2);
        ASSERT_TRUE(TickUntil(
            c, [&] { return preview.Width == 968; }, 60000));
        EXPECT_EQ(c.FCamWorker->GetCameraSnapshot().Bin, 2);

        EXPECT_TRUE(c.FormCloseQuery());
        EXPECT_EQ(c.FCamWorker, nullptr);
    }
    EXPECT_EQ(ParkedCameraWorkers().Count(), parked);
    EXPECT_TRUE(view.Dialogs.empty());
    bool disconnected = false;
    for (const auto& l : view.Log)
        disconnected |= l.find("Camera disconnected") != std::string::npos;
    EXPECT_TRUE(disconnected);
}

TEST(MainWorker, SnapshotIsPublishedAfterConnectAndCommands) {
    auto camera = std::make_unique<capture::TSimCamera>(true);
    TCameraWorker w(std::move(camera));
    ASSERT_TRUE(WaitUntil([&] { return w.GetState() == wsConnected; }, 30000));
    TCameraSnapshot s = w.GetCameraSnapshot();
    ASSERT_TRUE(s.Valid);
    EXPECT_TRUE(s.IsSimulator);
    EXPECT_FALSE(s.IsQhy);
    EXPECT_GT(s.Caps.MaxBinX, 1);
    EXPECT_FALSE(s.Description.empty());

    // The GUI reads the snapshot while the camera thread runs exposures and commands.
    w.QueueFloat(cmExposure, 0.0001);
    w.SetRunning(true);
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            const TCameraSnapshot r = w.GetCameraSnapshot();
            ASSERT_TRUE(r.Valid);
            ASSERT_GE(r.Bin, 1);
        }
    });
    for (int g = 0; g < 20; ++g)
        w.QueueInt(cmGain, g);
    w.QueueInt(cmBinning, 2);
    reader.join();
    ASSERT_TRUE(WaitUntil([&] { return w.GetCameraSnapshot().Bin == 2; }, 30000));
    EXPECT_TRUE(WaitUntil([&] { return w.GetCameraSnapshot().Gain == 19; }, 30000));
    EXPECT_TRUE(w.StopAndWait());
}

TEST(MainWorker, UnusablePeerAbilitiesAreMadeSafe) {
    struct Case {
        double lo, hi;
        bool fixed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.001, 100, false}, {nan, 10, true}, {0.1, inf, true}, {10, 1, true}, {-1, 5, true}};
    for (const Case& k : cases) {
        TCameraCaps caps;
        caps.ExposureMin = k.lo;
        caps.ExposureMax = k.hi;
        caps.MaxBinX = 100000;
        caps.Gains.assign(5000000, "g");
        const auto lines = SanitizeCameraCaps(caps);
        EXPECT_EQ(lines.size(), k.fixed ? 1u : 0u);
        if (k.fixed) {
            EXPECT_DOUBLE_EQ(caps.ExposureMin, 0.0001);
            EXPECT_DOUBLE_EQ(caps.ExposureMax, 3600);
        }
        EXPECT_EQ(caps.MaxBinX, 64);
        EXPECT_EQ(caps.Gains.size(), 1000u);
    }
}

namespace {

// Released by the test once its worker is parked, so that the parked thread ends by itself.
std::atomic<bool> gHangReleased{false};

// A simulator whose connection does not return until released.
class THangingCamera : public capture::TSimCamera {
public:
    THangingCamera() : TSimCamera(false) {}
    void Connect() override {
        while (!gHangReleased.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TSimCamera::Connect();
    }
};

// Milliseconds a hundred times faster than the real ones: the 15 s of a stop pass in 150 ms.
class TFastClock : public TWorkerClock {
public:
    int64_t Tick() override { return TWorkerClock::Tick() * 100; }
};

} // namespace

TEST(MainWorker, HangingDriverIsParkedAndClosingGoesOn) {
    gHangReleased = false;
    zorvtest::TempDir dir;
    setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
    maintest::TRecordingView view;
    TWorkerCameraLinkFactory links(std::make_shared<TFastClock>());
    const size_t parked = ParkedCameraWorkers().Count();
    {
        TMainController c(view, links, dir.file("ZorvCapture.cfg"), {});
        c.FormCreate();
        c.AttachCamera(std::make_unique<THangingCamera>());
        c.TimerTick(c.Now());
        EXPECT_FALSE(c.FCamConnected);
        EXPECT_TRUE(c.FormCloseQuery());
        EXPECT_EQ(c.FCamWorker, nullptr);
    }
    EXPECT_EQ(ParkedCameraWorkers().Count(), parked + 1);
    EXPECT_GE(view.LineOf("The driver did not respond within 15 s"), 0) << view.All();
    gHangReleased = true;
}
