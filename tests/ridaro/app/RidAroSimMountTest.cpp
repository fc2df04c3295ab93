// The built-in mount's pointing errors on an injected clock: the reference is taken at the first
// tracked publication, dropped by slews, parking and a tracking stop, and the drift grows from
// zero again each time tracking resumes.
#include <gtest/gtest.h>

#include <cmath>

#include "RidAroSimMount.h"
#include "RidAroSimState.h"
#include "sim/uSimDevices.h"
#include "uAstroMath.h"

namespace {

// A mount whose clock the test turns; sidereal time runs with it.
class TClockedMount : public ridaro::TSimMount {
public:
    uint64_t Tick = 1000000;
    double SiderealAtZero = 3.0;

protected:
    uint64_t NowTick() override { return Tick; }
    double SiderealTime() override { return Wrap24(SiderealAtZero + double(Tick) / 3600000.0 * 1.0027379); }
};

struct TSimMountErrors : ::testing::Test {
    TClockedMount M;
    TMountStatus St;

    void SetUp() override {
        SimPEArcsec.store(0);
        SimPolarAltArcmin.store(0);
        SimPolarAzArcmin.store(0);
        SimPEPeriodS.store(480);
        M.Connect();
    }
    void TearDown() override {
        SimPEArcsec.store(0);
        SimPolarAltArcmin.store(0);
        SimPolarAzArcmin.store(0);
        M.Disconnect();
    }
    void Step(uint64_t Ms) {
        M.Tick += Ms;
        M.GetStatus(St);
    }
    // Unparked, slewed to a field and tracking there.
    void TrackAt(double RA, double Dec) {
        M.Unpark();
        M.SetTracking(true);
        M.SlewTo(RA, Dec);
        for (int i = 0; i < 100 && M.Slewing; ++i)
            Step(1000);
        ASSERT_FALSE(M.Slewing);
    }
    double ErrorArcsec() const { return std::hypot(M.ErrorRA * 15 * 3600, M.ErrorDec * 3600); }
};

TEST_F(TSimMountErrors, ConnectParksAtPoleAndResetsHandOver) {
    SetSimPointing(5.0, 20.0, false, false, 40.0, 7.0);
    M.Disconnect();
    M.Connect();
    EXPECT_TRUE(M.AtPark);
    EXPECT_EQ(SimPointingTick.load(), 0u);
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 50.0);
    EXPECT_DOUBLE_EQ(SimSiteLon.load(), 15.0);
    EXPECT_TRUE(SimPointingOn.load());
    EXPECT_NEAR(SimDec.load(), 90 - 0.05, 1e-9);
    EXPECT_FALSE(M.RefSet);
}

TEST_F(TSimMountErrors, NoErrorsConfiguredMeansNoReference) {
    TrackAt(6.0, 30.0);
    Step(60000);
    EXPECT_FALSE(M.RefSet);
    EXPECT_EQ(M.ErrorRA, 0);
    EXPECT_EQ(M.ErrorDec, 0);
    EXPECT_NEAR(SimRA.load(), Wrap24(M.RA + M.OffsetRA), 1e-12);
}

TEST_F(TSimMountErrors, ReferenceAtFirstTrackedPublicationAndDriftGrows) {
    SimPEArcsec.store(10);
    SimPolarAltArcmin.store(5);
    SimPolarAzArcmin.store(-3);
    M.Unpark();
    M.SetTracking(true);
    M.SlewTo(6.0, 30.0);
    while (M.Slewing) {
        Step(1000);
        if (M.Slewing) {
            EXPECT_FALSE(M.RefSet) << "no reference while slewing";
        }
    }
    // The time step that ended the slew published with tracking on: the reference is that moment.
    ASSERT_TRUE(M.RefSet);
    EXPECT_EQ(M.RefTick, M.Tick);
    EXPECT_NEAR(M.RefRA, M.RA + M.OffsetRA, 1e-12);
    EXPECT_NEAR(M.RefDec, M.Dec + M.OffsetDec, 1e-12);
    EXPECT_EQ(M.ErrorRA, 0);
    EXPECT_EQ(M.ErrorDec, 0);
    const uint64_t ref = M.RefTick;
    Step(60000);
    const double e1 = ErrorArcsec();
    Step(540000);
    const double e10 = ErrorArcsec();
    EXPECT_EQ(M.RefTick, ref) << "the reference stays while tracking";
    EXPECT_GT(e1, 0.01);
    EXPECT_GT(e10, e1) << "polar drift grows with time";
    EXPECT_NE(M.ErrorRotation, 0);
    EXPECT_GT(M.ErrorRotation, -180);
    EXPECT_LE(M.ErrorRotation, 180);
    // Published axis = reported + offsets + polar tilt + drift; the drift alone is visible here.
    EXPECT_NEAR(std::fabs(SimDec.load() - (M.Dec + M.OffsetDec)), 0, 0.2);
}

TEST_F(TSimMountErrors, PeriodicErrorAloneFollowsTheWorm) {
    SimPEArcsec.store(10);
    SimPEPeriodS.store(480);
    TrackAt(4.0, 0.0);
    ASSERT_TRUE(M.RefSet);
    Step(240000); // half a worm period: the first harmonic has come back to its start
    const double halfway = M.ErrorRA * 15 * 3600;
    Step(240000); // a whole period: back to zero
    EXPECT_NEAR(M.ErrorRA * 15 * 3600, 0, 0.05);
    EXPECT_NEAR(M.ErrorDec * 3600, 0, 0.05);
    EXPECT_GT(std::fabs(halfway), 0.1);
    EXPECT_LT(std::fabs(halfway), 30);
}

// Each way of leaving steady tracking drops the reference; tracking again starts from zero.
TEST_F(TSimMountErrors, ReferenceDroppedAndDriftRestartsFromZero) {
    SimPolarAltArcmin.store(10);
    SimPEArcsec.store(5);
    enum { kSlew, kPark, kStop };
    for (int how : {kSlew, kPark, kStop}) {
        SCOPED_TRACE(how);
        TrackAt(6.0, 30.0);
        ASSERT_TRUE(M.RefSet);
        Step(300000);
        ASSERT_GT(ErrorArcsec(), 0.5);
        const uint64_t interrupted = M.Tick;
        if (how == kSlew) {
            M.SlewTo(6.5, 31.0);
            Step(100);
            EXPECT_FALSE(M.RefSet);
            EXPECT_EQ(M.ErrorRA, 0);
            EXPECT_EQ(M.ErrorRotation, 0);
            while (M.Slewing)
                Step(1000);
        } else if (how == kPark) {
            M.Park();
            Step(100);
            EXPECT_FALSE(M.RefSet);
            while (M.Slewing)
                Step(1000);
            ASSERT_TRUE(M.AtPark);
            Step(100);
            EXPECT_FALSE(M.RefSet);
            M.Unpark();
            M.SetTracking(true);
        } else {
            M.SetTracking(false);
            Step(100);
            EXPECT_FALSE(M.RefSet);
            EXPECT_EQ(ErrorArcsec(), 0);
            M.SetTracking(true);
        }
        Step(10);
        ASSERT_TRUE(M.RefSet);
        EXPECT_GT(M.RefTick, interrupted);
        EXPECT_LT(ErrorArcsec(), 0.05);
        Step(1000);
        EXPECT_LT(ErrorArcsec(), 0.5) << "a second of drift, not the minutes before";
    }
}

} // namespace
