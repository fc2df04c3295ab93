/*
 * Runs the simulated mount, focuser and filter wheel on tick counts the tests set, so motion can
 * be checked at exact moments without waiting. A test gives a command, moves the clock and asks
 * for the status or position. It then compares both the answer and the process-wide Sim values
 * through which the devices publish pointing, defocus and filter band. Disconnecting is expected
 * to put the published state back to neutral.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uAstroMath.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"

namespace {

// The mount on a clock and a sky the test moves by hand.
class TTestMount : public capture::TSimMount {
public:
    uint64_t Now = 1000000;
    double Sidereal = 3.0;
    // The sky stands still unless asked to turn, which lets slew tests ignore sidereal drift.
    // Turning adds 1.0027 sidereal hours per clock hour, wrapped to 0..24.
    void Advance(uint64_t Ms, bool TurnSky = false) {
        Now += Ms;
        if (TurnSky) Sidereal = Wrap24(Sidereal + Ms / 3600000.0 * 1.00273790935);
    }

protected:
    uint64_t NowTick() override { return Now; }
    double SiderealTime() override { return Sidereal; }
};

class TTestFocuser : public capture::TSimFocuser {
public:
    uint64_t Now = 1000000;

protected:
    uint64_t NowTick() override { return Now; }
};

class TTestWheel : public capture::TSimFilterWheel {
public:
    uint64_t Now = 1000000;

protected:
    uint64_t NowTick() override { return Now; }
};

// Tests also call this for its effect alone: after moving the clock they ask for the status before
// reading the published axis or giving the next command.
TMountStatus Status(TTestMount& m) {
    TMountStatus s;
    m.GetStatus(s);
    return s;
}

} // namespace

TEST(SimMount, ConnectsParkedAtThePole) {
    TTestMount m;
    m.Connect();
    EXPECT_EQ(m.Info.Name, "ZorvCapture Mount Simulator");
    EXPECT_EQ(m.Caps.AxisRateNames,
              (std::vector<std::string>{"0.5×", "1×", "2×", "8×", "32×", "128×", "720×"}));
    EXPECT_EQ(m.Caps.GuideRateRA, capture::TSimMount::kGuideRate);
    const TMountStatus s = Status(m);
    EXPECT_EQ(s.Dec, 90);
    // With sidereal time at 3 h, an hour angle of -6 means a right ascension of 9 h.
    EXPECT_NEAR(HourAngle(s.RA, s.SiderealTime), -6, 1e-9);
    EXPECT_TRUE(s.AtPark);
    EXPECT_FALSE(s.Tracking);
    EXPECT_EQ(s.SideOfPier, spWest);
    EXPECT_TRUE(SimPointingOn.load());
    // While parked, the mount refuses slewing, tracking and guiding alike instead of unparking by
    // itself.
    try {
        m.SlewTo(1, 2);
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "Mount is parked");
    }
    EXPECT_THROW(m.SetTracking(true), EDeviceError);
    EXPECT_THROW(m.PulseGuide(0, 100), EDeviceError);
    m.Disconnect();
    EXPECT_FALSE(SimPointingOn.load());
}

TEST(SimMount, SlewsAtFourDegreesPerSecond) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    m.SetTracking(true);
    const double ra = Status(m).RA;
    m.SlewTo(ra, 80);
    // Two seconds at 4 degrees each bring the declination from 90 to 82. The last 2 degrees need
    // only half a second more, so the next step runs well past the arrival and would reveal an
    // overshoot.
    m.Advance(2000);
    TMountStatus s = Status(m);
    EXPECT_TRUE(s.Slewing);
    EXPECT_NEAR(s.Dec, 82, 1e-9);
    m.Advance(10000); // lands exactly on the target
    s = Status(m);
    EXPECT_FALSE(s.Slewing);
    EXPECT_EQ(s.Dec, 80);
    EXPECT_DOUBLE_EQ(s.RA, ra);
}

TEST(SimMount, WithoutTrackingThePositionDriftsWithTheSky) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    const double ra0 = Status(m).RA;
    m.Advance(3600000, true);
    const TMountStatus s = Status(m);
    // Folds the difference into -12..12 so that passing 24 h does no harm: from 23.5 to 0.5 the
    // raw difference is -23, Wrap24(-11) is 13, and the result is 1.
    EXPECT_NEAR(Wrap24(s.RA - ra0 + 12) - 12, 1.00273790935, 1e-9);
    EXPECT_NEAR(HourAngle(s.RA, s.SiderealTime), -6, 1e-9);
    // With tracking the roles swap: right ascension now holds while the hour angle grows.
    m.SetTracking(true);
    m.Advance(3600000, true);
    EXPECT_DOUBLE_EQ(Status(m).RA, s.RA);
}

TEST(SimMount, WestPulseMovesRaByTheGuideRateAndEnds) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    m.SetTracking(true);
    const double ra0 = Status(m).RA;
    m.PulseGuide(mdWest, 1000);
    EXPECT_TRUE(Status(m).IsPulseGuiding);
    // Runs 2 s past the end of the pulse; only its own 1000 ms may count.
    m.Advance(3000);
    const TMountStatus s = Status(m);
    // West lowers right ascension. Dividing by 1000 turns milliseconds into seconds, and by 15
    // turns degrees into hours.
    EXPECT_NEAR(s.RA - ra0, -1000 * capture::TSimMount::kGuideRate / 1000 / 15, 1e-12);
    EXPECT_EQ(m.GuideEndRA, 0u);
    EXPECT_FALSE(s.IsPulseGuiding);
}

TEST(SimMount, MoveAxisClampsTheRateAndStopsOneAxis) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    // Index 9 lies past the seven rates and falls back to the last, 720×.
    m.MoveAxis(mdNorth, true, 9);
    m.MoveAxis(mdEast, true, 0);
    EXPECT_DOUBLE_EQ(m.AxisRateDec, 720 * capture::TSimMount::kSiderealRate);
    // Stopping north must leave the east motion running on the other axis.
    m.MoveAxis(mdNorth, false, 9);
    EXPECT_EQ(m.AxisRateDec, 0);
    EXPECT_DOUBLE_EQ(m.AxisRateRA, 0.5 * capture::TSimMount::kSiderealRate);
    m.SetTrackingRate(5);
    EXPECT_EQ(m.TrackingRateIndex, 2);
    m.SetTrackingRate(-1);
    EXPECT_EQ(m.TrackingRateIndex, 0);
}

TEST(SimMount, SyncToThePublishedAxisMakesThePositionTrue) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    m.SetTracking(true);
    m.SlewTo(5.5, 20);
    // The longer leg, 70 degrees in declination, takes 17.5 s, so the slew is over.
    m.Advance(60000);
    Status(m);
    // The published axis is a few arcminutes off the reported position until a sync.
    EXPECT_NEAR(SimRA.load() - 5.5, 0.004, 1e-9);
    EXPECT_NEAR(SimDec.load() - 20, -0.05, 1e-9);
    const double trueRA = SimRA.load(), trueDec = SimDec.load();
    // A sync changes what the mount reports, not where it points: the offset disappears while the
    // published axis stays put.
    m.SyncTo(trueRA, trueDec);
    const TMountStatus s = Status(m);
    EXPECT_NEAR(s.RA, SimRA.load(), 1e-12);
    EXPECT_NEAR(s.Dec, SimDec.load(), 1e-12);
    EXPECT_NEAR(SimRA.load(), trueRA, 1e-12); // the true axis did not move
}

TEST(SimMount, ParkingIsASlewThatEndsParked) {
    TTestMount m;
    m.Connect();
    m.Unpark();
    m.SetTracking(true);
    // Slews to declination 0 first, so that parking has 90 degrees to cover. That takes 22.5 s,
    // which is why the mount is not yet parked right after Park.
    m.SlewTo(m.Sidereal, 0);
    m.Advance(60000);
    Status(m);
    m.Park();
    EXPECT_FALSE(Status(m).AtPark);
    m.Advance(60000);
    const TMountStatus s = Status(m);
    EXPECT_TRUE(s.AtPark);
    EXPECT_FALSE(s.Tracking);
    EXPECT_EQ(s.Dec, 90);
}

TEST(SimFocuser, DefocusFollowsTheDistanceToTheSharpPosition) {
    TTestFocuser f;
    f.Connect();
    EXPECT_TRUE(f.Absolute);
    EXPECT_EQ(f.MaxStep, 50000);
    // 300 to 899 steps from the start plus the temperature term (at most 4 C x 25 steps).
    const double blur = SimFocusBlur.load();
    // One step off focus is worth 0.003125 of blur: the least distance, 200 steps, gives 0.625,
    // and the greatest, 999 steps, about 3.12.
    EXPECT_GE(blur, (300 - 100) * 0.003125 - 1e-9);
    EXPECT_LE(blur, (899 + 100) * 0.003125 + 1e-9);
    // The error keeps the side of focus in its sign; the blur is its size.
    EXPECT_NEAR(std::fabs(SimFocusError.load()), blur, 1e-12);
    f.Move(f.SharpPosition());
    f.Now += 1000;
    TFocuserStatus s;
    f.GetStatus(s);
    EXPECT_FALSE(s.IsMoving);
    EXPECT_LT(SimFocusBlur.load(), 0.01);
    f.Disconnect();
    EXPECT_EQ(SimFocusBlur.load(), 0);
    EXPECT_EQ(SimFocusError.load(), 0);
}

TEST(SimFocuser, MovesAtTwoThousandStepsPerSecondWithinTheTravel) {
    TTestFocuser f;
    f.Connect();
    f.Move(26000);
    // 250 ms at 2 steps per millisecond is 500 steps, from 25000 to 25500.
    f.Now += 250;
    TFocuserStatus s;
    f.GetStatus(s);
    EXPECT_TRUE(s.IsMoving);
    EXPECT_EQ(s.Position, 25500);
    f.Now += 250;
    f.GetStatus(s);
    EXPECT_FALSE(s.IsMoving);
    EXPECT_EQ(s.Position, 26000);
    f.Move(60000);
    EXPECT_EQ(f.Target, 50000);
    // No time has passed since the move, so halting puts the target back to the current 26000.
    f.Halt();
    EXPECT_EQ(f.Target, 26000);
}

TEST(SimFocuser, CompensationHoldsTheBlurWhileTheTemperatureCycles) {
    TTestFocuser f;
    f.Connect();
    f.SetTempComp(true);
    const double before = SimFocusError.load();
    f.Now += 300000; // a quarter of the temperature cycle: 2 C warmer
    TFocuserStatus s;
    f.GetStatus(s);
    EXPECT_NEAR(s.Temperature, 10.0, 0.01);
    EXPECT_NEAR(SimFocusError.load(), before, 0.01);
    f.SetTempComp(false);
    // The first step ended at the warm peak of 10 C. Half a cycle of 1200 s later it is 6 C, and 4
    // C at 25 steps each shift the error by -0.3125.
    f.Now += 600000; // 4 C colder, no compensation
    f.GetStatus(s);
    EXPECT_NEAR(SimFocusError.load() - before, -4 * 25 * 0.003125, 0.01);
    f.Disconnect();
}

TEST(SimFilterWheel, MovesSixHundredMillisecondsPerSlot) {
    TTestWheel w;
    w.Connect();
    EXPECT_EQ(w.FilterName(4), "Ha");
    EXPECT_EQ(w.FocusOffset(3), -20);
    EXPECT_EQ(SimFilterBand.load(), 0);
    w.SetPosition(3);
    EXPECT_EQ(w.GetPosition(), -1);
    // While the wheel turns no filter is in place, so both the position and the band read -1.
    EXPECT_EQ(SimFilterBand.load(), -1);
    // Three slots take 1800 ms, so this is the last moment of motion.
    w.Now += 1799;
    EXPECT_EQ(w.GetPosition(), -1);
    w.Now += 1;
    EXPECT_EQ(w.GetPosition(), 3);
    EXPECT_EQ(SimFilterBand.load(), 3);
    try {
        w.SetPosition(5);
        FAIL();
    } catch (const EDeviceError& e) {
        // Positions count from 0 in calls but from 1 in the message, so 5 is reported as 6.
        EXPECT_STREQ(e.what(), "Invalid filter position 6");
    }
    w.Disconnect();
    EXPECT_EQ(SimFilterBand.load(), -1);
}
