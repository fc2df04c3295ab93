/*
 * Checks the logic that the camera, filter wheel, focuser and mount base classes provide to their
 * drivers, using stubs whose hardware calls do nothing or just record. Requests enter through base
 * methods such as SetBinning, SetROI and MoveTo, which clamp them and pass the result to an
 * override such as ApplyFrame or Move. The tests look at both the public fields and what arrived
 * at the stub. Everything runs on the test thread, so the stubs need no locks or waiting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uAstroMath.h"
#include "uCameraIntf.h"
#include "uDeviceIntf.h"

namespace {

class TFrameCamera : public TAstroCamera {
public:
    // Shows how often the base class pushes a new sub-frame to the driver.
    int ApplyCalls = 0;
    void ApplyFrame() override { ++ApplyCalls; }
    std::string GetDescription() override { return "test"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    void SetGain(int32_t) override {}
    void SetOffset(int32_t) override {}
    void SetReadoutMode(int32_t) override {}
    void SetCooler(bool) override {}
    void SetTargetTemperature(double) override {}
    void GetCoolerStatus(TCoolerStatus&) override {}
    void StartExposure(double, bool) override {}
    void AbortExposure() override {}
    bool ImageReady() override { return false; }
    int32_t CameraState() override { return 0; }
    void DownloadFrame(TQXFrame&) override {}
};

class TStepFocuser : public TAstroFocuser {
public:
    // Holds what MoveTo passed on: target positions when Absolute is set, signed step counts
    // otherwise.
    std::vector<int32_t> Moves;
    std::string GetDescription() override { return "test"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    void Move(int32_t Value) override { Moves.push_back(Value); }
    void GetStatus(TFocuserStatus&) override {}
    void Halt() override {}
    void SetTempComp(bool) override {}
};

// UsesJ2000 is off at construction; the test switches it on halfway to compare both behaviours on
// one object.
class TJ2000Mount : public TAstroMount {
public:
    std::string GetDescription() override { return "test"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    void GetStatus(TMountStatus&) override {}
    void SlewTo(double, double) override {}
    void SyncTo(double, double) override {}
    void AbortSlew() override {}
    void MoveAxis(int32_t, bool, int32_t) override {}
    void PulseGuide(int32_t, int32_t) override {}
    void SetTracking(bool) override {}
    void SetTrackingRate(int32_t) override {}
    void Park() override {}
    void Unpark() override {}
    void FindHome() override {}
};

} // namespace

TEST(CameraIntf, ResetInfoGivesUsableDefaults) {
    // Connect is not called, so these values come from construction alone.
    TFrameCamera cam;
    EXPECT_EQ(cam.Info.MaxADU, 65535);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, 0.0001);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 3600.0);
    EXPECT_EQ(cam.Caps.MaxBinX, 1);
    EXPECT_EQ(cam.Caps.MaxBinY, 1);
    EXPECT_EQ(cam.Bin, 1);
}

// The request is held between 1 and the smaller of the two axis limits. With limits 4 and 2, a
// request of 3 becomes 2, and the width is 1937 / 2 = 968 in whole pixels.
TEST(CameraIntf, SetBinningClampsToBothAxesAndResetsTheSubFrame) {
    struct Case {
        int32_t maxX, maxY, request, expected, width;
    };
    // Sensor 1937 x 1096: at binning 2 the binned width is 968.
    const Case cases[] = {{4, 4, 0, 1, 1937}, {4, 4, 9, 4, 484}, {4, 4, 2, 2, 968}, {4, 2, 3, 2, 968}};
    for (const Case& c : cases) {
        TFrameCamera cam;
        cam.Info.Width = 1937;
        cam.Info.Height = 1096;
        cam.Caps.MaxBinX = c.maxX;
        cam.Caps.MaxBinY = c.maxY;
        // A leftover offset, so that the check for 0 proves a reset and not just an untouched
        // default.
        cam.RoiX = 5;
        cam.SetBinning(c.request);
        EXPECT_EQ(cam.Bin, c.expected) << c.request;
        EXPECT_EQ(cam.RoiX, 0);
        EXPECT_EQ(cam.RoiY, 0);
        EXPECT_EQ(cam.RoiWidth, c.width);
        EXPECT_EQ(cam.RoiHeight, 1096 / c.expected);
        // Several fields change, but the driver must hear of them in one ApplyFrame call.
        EXPECT_EQ(cam.ApplyCalls, 1);
    }
}

// Binning 2 turns 1936 x 1096 into 968 x 548. An oversized width shrinks to 968 and a height of 0
// grows to 1. A frame that overhangs is shifted with its size kept: x 900 with width 200 becomes
// 968 - 200 = 768, and y 500 with height 100 becomes 448.
TEST(CameraIntf, SetRoiKeepsTheSubFrameInsideTheBinnedSensor) {
    struct Case {
        int32_t x, y, w, h, ex, ey, ew, eh;
    };
    const Case cases[] = {{-5, 10, 5000, 0, 0, 10, 968, 1},
                          {900, 500, 200, 100, 768, 448, 200, 100},
                          {10, 20, 30, 40, 10, 20, 30, 40}};
    for (const Case& c : cases) {
        TFrameCamera cam;
        cam.Info.Width = 1936;
        cam.Info.Height = 1096;
        // The limits start at 1, so without raising them SetBinning(2) would be clamped to 1 and
        // the expected sizes would not hold.
        cam.Caps.MaxBinX = cam.Caps.MaxBinY = 4;
        cam.SetBinning(2);
        cam.SetROI(c.x, c.y, c.w, c.h);
        EXPECT_EQ(cam.RoiX, c.ex);
        EXPECT_EQ(cam.RoiY, c.ey);
        EXPECT_EQ(cam.RoiWidth, c.ew);
        EXPECT_EQ(cam.RoiHeight, c.eh);
        // One call comes from SetBinning and one from SetROI.
        EXPECT_EQ(cam.ApplyCalls, 2);
    }
}

// Stopping, changing the exposure and fetching a frame are quiet without a stream; starting one
// raises ECameraError, so a caller learns at the start that streaming is unavailable.
TEST(CameraIntf, DriversWithoutStreamingAnswerTheStreamCallsHarmlessly) {
    TFrameCamera cam;
    TQXFrame f;
    EXPECT_FALSE(cam.GetStreamFrame(f, 1000));
    cam.StopStream();
    cam.SetStreamExposure(1);
    try {
        cam.StartStream(0.1);
        // Reached when StartStream returns normally, which would mean the error was not raised.
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Camera does not support video stream");
    }
}

TEST(DeviceIntf, FilterNamesAndOffsetsOutsideTheRangeAreEmpty) {
    struct TWheel : TAstroFilterWheel {
        std::string GetDescription() override { return ""; }
        void Connect() override {}
        void Disconnect() override {}
        bool Connected() override { return true; }
        int32_t GetPosition() override { return 0; }
        void SetPosition(int32_t) override {}
    } wheel;
    wheel.Names = {"L", "R", "G"};
    EXPECT_EQ(wheel.FilterCount(), 3);
    EXPECT_EQ(wheel.FilterName(1), "R");
    // -1 and 3 are the nearest indices outside 0 to 2.
    EXPECT_EQ(wheel.FilterName(-1), "");
    EXPECT_EQ(wheel.FilterName(3), "");
    // Filter 1 exists, but no offsets were filled in; a missing offset counts as 0.
    EXPECT_EQ(wheel.FocusOffset(1), 0);
    EXPECT_EQ(wheel.Kind(), dkFilterWheel);
}

// The allowed range is 0 to MaxStep with both ends included; a target inside it passes unchanged.
TEST(DeviceIntf, AbsoluteFocuserClampsTargets) {
    TStepFocuser f;
    f.Absolute = true;
    f.MaxStep = 50000;
    f.MoveTo(60000);
    f.MoveTo(-10);
    f.MoveTo(1234);
    EXPECT_EQ(f.Moves, (std::vector<int32_t>{50000, 0, 1234}));
}

// From 1000 to 2000 the difference is cut to +500, giving 1500; the target -200 is then cut to
// -500, giving 1000. The base class keeps Position itself, since a relative driver cannot report
// it.
TEST(DeviceIntf, RelativeFocuserMovesAtMostOneIncrementAndCounts) {
    TStepFocuser f;
    // NaN marks a step size the driver has not supplied.
    EXPECT_TRUE(std::isnan(f.StepSize));
    f.Position = 1000;
    f.MaxIncrement = 500;
    f.MoveTo(2000);
    EXPECT_EQ(f.Position, 1500);
    f.MoveTo(-200);
    EXPECT_EQ(f.Position, 1000);
    f.MoveTo(1000); // already there: no move
    EXPECT_EQ(f.Moves, (std::vector<int32_t>{500, -500}));
}

TEST(DeviceIntf, MountCoordinatesArePrecessedOnlyForJ2000Mounts) {
    TJ2000Mount m;
    EXPECT_TRUE(std::isnan(m.Caps.SiteLatitude));
    EXPECT_TRUE(std::isnan(m.Caps.GuideRateRA));
    double ra = 0, dec = 0;
    m.FromMountCoords(ra, dec);
    EXPECT_EQ(ra, 0); // a mount of date is left alone
    m.Caps.UsesJ2000 = true;
    double era = 0, edec = 0;
    // The expected values come from the same precession routine, started from the same 0, 0.
    PrecessJ2000ToNow(era, edec);
    m.FromMountCoords(ra, dec);
    EXPECT_NEAR(ra, era, 1e-9); // "now" moved on a little between the two calls
    EXPECT_NEAR(dec, edec, 1e-9);
    // Rules out a conversion that does nothing on both sides. Near RA 0 declination shifts by
    // about 20 arcseconds a year, so 25 years give roughly 0.14 degrees.
    EXPECT_GT(std::fabs(dec), 0.1); // a quarter of a century of precession
    m.ToMountCoords(ra, dec);
    // The round trip may end just below 24 h instead of at 0. Shifting by 12 h before wrapping
    // turns 23.9999999 into -0.0000001, which the tolerance accepts.
    EXPECT_NEAR(Wrap24(ra + 12) - 12, 0, 1e-6);
    EXPECT_NEAR(dec, 0, 1e-6);
    // With one coordinate unknown the pair is left as it is, so the valid declination must come
    // back exactly 10.
    double nra = NAN, ndec = 10;
    m.FromMountCoords(nra, ndec);
    EXPECT_TRUE(std::isnan(nra));
    EXPECT_EQ(ndec, 10);
}

// Zero and negative readings count as unknown and become NaN, while a small positive value passes
// unchanged.
TEST(DeviceIntf, PositiveOrNaN) {
    EXPECT_TRUE(std::isnan(TAstroMount::PositiveOrNaN(0)));
    EXPECT_TRUE(std::isnan(TAstroMount::PositiveOrNaN(-0.5)));
    EXPECT_TRUE(std::isnan(TAstroMount::PositiveOrNaN(NAN)));
    EXPECT_EQ(TAstroMount::PositiveOrNaN(0.004), 0.004);
}

TEST(DeviceIntf, KindNames) {
    EXPECT_EQ(DeviceKindName(dkCamera), "Camera");
    EXPECT_EQ(DeviceKindName(dkFilterWheel), "Filter wheel");
    // An unknown side is shown as a dash, not as an empty string.
    EXPECT_EQ(SideOfPierName(spUnknown), "–");
    EXPECT_EQ(SideOfPierName(spWest), "west");
}
