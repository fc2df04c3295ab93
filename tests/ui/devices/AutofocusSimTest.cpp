// The autofocus run end to end: the simulated focuser in a real device worker defocuses the
// simulated camera in a real camera worker; stars are measured in every live frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "../dialogs/RecordingPrompts.h"
#include "StarMeasure.h"
#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "uCameraWorker.h"
#include "uFocuserModel.h"

using namespace zorvtest;

TEST(AutofocusSim, ReachesTheSharpPosition) {
    TRecordingPrompts prompts;
    auto clock = TWorkerClock::Real();
    TFocuserModel panel(prompts, clock);
    std::vector<std::string> log;
    panel.OnLog = [&](const std::vector<std::string>& L) { log.insert(log.end(), L.begin(), L.end()); };
    panel.OnCameraReady = [] { return true; };
    panel.AfStep = 300;
    panel.AfBacklash = 100;

    auto focuser = std::make_unique<capture::TSimFocuser>();
    panel.AttachDevice(std::move(focuser));
    TCameraWorker camera(std::make_unique<capture::TSimCamera>(false));
    camera.QueueFloat(cmExposure, 0.2);
    camera.SetRunning(true);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!panel.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        panel.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(panel.IsConnected());
    while (!panel.IsIdle() && std::chrono::steady_clock::now() < deadline) {
        panel.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Start 600 steps out of focus.
    double error = SimFocusError.load() / capture::TSimFocuser::kBlurPerStep;
    panel.MoveTo(panel.Snapshot.Position - int32_t(std::lround(error)) + 600);
    for (int i = 0; i < 20 || !panel.IsIdle(); ++i) {
        panel.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    panel.StartAutofocus();
    ASSERT_TRUE(panel.AutofocusActive()) << (prompts.Boxes.empty() ? "" : prompts.Boxes.back().Text);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    TQXFrame frame;
    while (panel.AutofocusActive() && std::chrono::steady_clock::now() < deadline) {
        panel.Poll();
        if (camera.TakeLatestFrame(frame)) {
            // The camera worker does not stamp frames; the arrival minus the exposure and some
            // download time is a safe (early) start.
            frame.StartTick = clock->Tick() - 400;
            auto [stars, hfr] = MeasureStars(frame);
            panel.AutofocusFrame(stars, hfr, frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    camera.StopAndWait();
    if (!panel.AfSucceeded())
        for (const auto& l : log)
            std::printf("%s\n", l.c_str());
    ASSERT_FALSE(panel.AutofocusActive());
    EXPECT_TRUE(panel.AfSucceeded());
    double steps = std::fabs(SimFocusError.load()) / capture::TSimFocuser::kBlurPerStep;
    EXPECT_LE(steps, 300);
    panel.Disconnect();
}
