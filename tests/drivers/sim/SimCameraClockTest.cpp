// The simulated camera on an injected clock: exposures end by its milliseconds and every frame's
// UTC start is its time, so a run on a fast clock stamps its FITS files with that run's time.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/uSimCamera.h"
#include "uCommon.h"

namespace {

class TInjectedClockSim : public capture::TSimCamera {
public:
    TInjectedClockSim() : TSimCamera(false) { SensorWidth = SensorHeight = 64; }
    int64_t Now = 5000000;
    TDateTime Utc = 46000.25; // 2025-12-09 06:00 UTC

protected:
    int64_t NowTick() override { return Now; }
    TDateTime NowUtc() override { return Utc; }
};

} // namespace

TEST(SimCameraClock, ExposureStartIsTheInjectedUtc) {
    TInjectedClockSim cam;
    cam.Connect();
    cam.StartExposure(2.0, true);
    EXPECT_EQ(cam.ExposureStartUtc, 46000.25);
    cam.Utc += 1.0; // the clock moves on; the frame keeps its start
    cam.Now += 1999;
    EXPECT_FALSE(cam.ImageReady());
    cam.Now += 1;
    ASSERT_TRUE(cam.ImageReady());
    TQXFrame frame;
    cam.DownloadFrame(frame);
    EXPECT_EQ(frame.DateObs, 46000.25);
    EXPECT_DOUBLE_EQ(frame.Exposure, 2.0);
}

TEST(SimCameraClock, RealClockByDefault) {
    capture::TSimCamera cam(false);
    cam.SensorWidth = cam.SensorHeight = 64;
    cam.Connect();
    const TDateTime before = NowUTC();
    cam.StartExposure(0.001, true);
    const TDateTime after = NowUTC();
    EXPECT_GE(cam.ExposureStartUtc, before);
    EXPECT_LE(cam.ExposureStartUtc, after);
}
