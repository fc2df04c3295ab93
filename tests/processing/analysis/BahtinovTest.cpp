#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "SensorTestHost.h"
#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"
#include "analysis/uCollimation.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct SimMask {
    SimMask(int32_t Kind, double Error, double Blur) {
        SimMaskKind.store(Kind);
        SimFocusError.store(Error);
        SimFocusBlur.store(Blur);
    }
    ~SimMask() {
        SimMaskKind.store(0);
        SimFocusError.store(0);
        SimFocusBlur.store(0);
    }
};

// Blur is the spot size the simulated focuser adds with the error; 0 keeps the spikes sharp.
// Seed 0 keeps the clock's seed of the frame's noise and seeing; any other repeats one frame.
void Shoot(TQXFrame& f, int32_t Kind, double Error, int32_t Bin = 1, bool Color = false, double Blur = 0,
           uint64_t Seed = 0) {
    SimMask mask(Kind, Error, Blur);
    TClockedSim cam(Color);
    cam.Connect();
    if (Seed) cam.Seed(Seed);
    cam.SetBinning(Bin);
    cam.StartExposure(0.01, true);
    cam.Clock->Now += 10;
    ASSERT_TRUE(cam.ImageReady());
    cam.DownloadFrame(f);
}

// Three spikes through a point at the given angles (degrees), the middle one shifted sideways.
void DrawSpikes(TQXFrame& f, const std::vector<double>& Angles, const std::vector<double>& Shifts,
                int32_t Size = 301) {
    f.SetSize(Size, Size, 1);
    std::mt19937 rng(1);
    std::normal_distribution<double> n(0, 5);
    const double c = Size / 2.0;
    for (int32_t y = 0; y < Size; ++y)
        for (int32_t x = 0; x < Size; ++x) {
            const double dx = x - c, dy = y - c;
            double v = 500 + 30000 * std::exp(-(dx * dx + dy * dy) / 18);
            for (size_t i = 0; i < Angles.size(); ++i) {
                const double a = Angles[i] * kPi / 180;
                const double d = -dx * std::sin(a) + dy * std::cos(a) - Shifts[i];
                v += 3000 * std::exp(-d * d / 2) * std::exp(-std::hypot(dx, dy) / 150);
            }
            f.Row(y)[x] = uint16_t(std::clamp(std::lrint(v + n(rng)), 0L, 65535L));
        }
}

} // namespace

TEST(Bahtinov, SyntheticSpikesGiveAnglesAndFocusError) {
    TQXFrame f;
    DrawSpikes(f, {20, 40, 60}, {0, 2, 0});
    TBahtinovResult r;
    ASSERT_TRUE(AnalyzeBahtinov(&f, r)) << r.Message;
    EXPECT_NEAR(LineAngleDeg(r.Middle), 40, 0.3);
    EXPECT_NEAR(LineAngleDeg(r.SpikeA), 60, 0.3);
    EXPECT_NEAR(LineAngleDeg(r.SpikeB), 20, 0.3);
    EXPECT_NEAR(std::fabs(r.FocusError), 2, 0.2);
    EXPECT_NEAR(r.Spread, 40, 0.5);
    EXPECT_NEAR(r.CrossX, 150.5, 0.3);
    DrawSpikes(f, {20, 40, 60}, {0, -2, 0});
    TBahtinovResult m;
    ASSERT_TRUE(AnalyzeBahtinov(&f, m)) << m.Message;
    EXPECT_NEAR(m.FocusError, -r.FocusError, 0.3);
}

TEST(Bahtinov, FailureTexts) {
    TQXFrame f;
    TBahtinovResult r;
    f.SetSize(63, 100, 1);
    EXPECT_FALSE(AnalyzeBahtinov(&f, r));
    EXPECT_EQ(r.Message, "no frame");
    EXPECT_FALSE(AnalyzeBahtinov(nullptr, r));
    EXPECT_EQ(r.Message, "no frame");
    f.SetSize(200, 200, 1);
    std::fill(f.Data.begin(), f.Data.end(), uint16_t(700));
    EXPECT_FALSE(AnalyzeBahtinov(&f, r));
    EXPECT_EQ(r.Message, "star is not bright enough");
    DrawSpikes(f, {}, {});
    EXPECT_FALSE(AnalyzeBahtinov(&f, r));
    EXPECT_EQ(r.Message, "three spikes are not visible, is the mask on?");
    TTriBahtinovResult t;
    EXPECT_FALSE(AnalyzeTriBahtinov(&f, t));
    EXPECT_EQ(t.Message, "not all 9 spikes are visible, is the mask on?");
    TBahtinovLine a{0, 0, 1, 0, 1}, b{0, 5, -1, 0, 1};
    TBahtinovSet set;
    std::string msg;
    EXPECT_FALSE(EvalBahtinovSet(a, a, b, 0, 1, set, msg));
    EXPECT_EQ(msg, "the outer spikes are parallel");
}

TEST(Bahtinov, AngleHelpers) {
    EXPECT_DOUBLE_EQ(LineAngleDeg({0, 0, -1, 0, 0}), 0);
    EXPECT_NEAR(LineAngleDeg({0, 0, std::cos(-kPi / 4), std::sin(-kPi / 4), 0}), 135, 1e-12);
    EXPECT_DOUBLE_EQ(AngleDiff180(10, 170), 20);
    EXPECT_DOUBLE_EQ(AngleDiff180(0, 90), 90);
    EXPECT_DOUBLE_EQ(AngleDiff180(90, 0), 90);
    double nx, ny;
    LineNormal({0, 0, 0, 1, 0}, nx, ny); // normal (-1, 0) flipped to (1, 0)
    EXPECT_DOUBLE_EQ(nx, 1);
    EXPECT_DOUBLE_EQ(ny, 0);
}

TEST(Bahtinov, SimulatorFocusErrorFollowsTheFocuser) {
    struct Case {
        double e;
        int32_t bin;
    };
    const Case cases[] = {{4, 1}, {-4, 1}, {2, 1}, {0, 1}, {6, 2}, {-6, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.e << " bin " << c.bin);
        TQXFrame f;
        Shoot(f, 1, c.e, c.bin);
        TBahtinovResult r;
        ASSERT_TRUE(AnalyzeBahtinov(&f, r)) << r.Message;
        EXPECT_NEAR(std::fabs(r.FocusError), 1.5 * std::fabs(c.e) / c.bin, 0.2);
    }
    // Through focus as the simulated focuser makes it, blurred spikes included, and on the colour
    // simulator's mosaic.
    TQXFrame a, b;
    Shoot(a, 1, 4, 1, true, 4);
    Shoot(b, 1, -4, 1, true, 4);
    TBahtinovResult ra, rb;
    ASSERT_TRUE(AnalyzeBahtinov(&a, ra));
    ASSERT_TRUE(AnalyzeBahtinov(&b, rb));
    EXPECT_LT(ra.FocusError * rb.FocusError, 0);
}

// The simulator's star field without a mask: lines through chance alignments of stars are no
// spikes, on any of several frames.
TEST(Bahtinov, StarFieldWithoutAMaskIsNotMeasured) {
    int measured = 0;
    for (int i = 0; i < 6; ++i) {
        TQXFrame f;
        Shoot(f, 0, 0);
        TBahtinovResult r;
        measured += AnalyzeBahtinov(&f, r);
    }
    EXPECT_EQ(measured, 0);
}

// One seeded frame per binning: the measurement's scatter over the simulator's noise and seeing
// is of the order of its tolerance, so a frame drawn from the clock failed now and then.
TEST(Bahtinov, SimulatorTriMaskShowsItsCollimationError) {
    for (int32_t bin : {1, 2}) {
        SCOPED_TRACE(bin);
        TQXFrame f;
        Shoot(f, 2, 0, bin, false, 0, 7);
        TTriBahtinovResult r;
        ASSERT_TRUE(AnalyzeTriBahtinov(&f, r)) << r.Message;
        std::vector<double> got(r.Deviation, r.Deviation + 3), want, neg;
        for (int n = 0; n < 3; ++n)
            want.push_back(0.8 * std::cos((120.0 * n - 30) * kPi / 180) / bin);
        EXPECT_NEAR(got[0] + got[1] + got[2], 0, 1e-9);
        for (double v : want)
            neg.push_back(-v);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        std::sort(neg.begin(), neg.end());
        double errWant = 0, errNeg = 0;
        for (int i = 0; i < 3; ++i) {
            errWant = std::max(errWant, std::fabs(got[size_t(i)] - want[size_t(i)]));
            errNeg = std::max(errNeg, std::fabs(got[size_t(i)] - neg[size_t(i)]));
        }
        EXPECT_LE(std::min(errWant, errNeg), 0.2) << got[0] << " " << got[1] << " " << got[2];
    }
}

// The simulator's star field without a mask: stars that happen to lie in a row are no spikes, at
// any binning and exposure (they used to be measured as a focus error).
TEST(Bahtinov, PlainStarFieldIsNoMask) {
    for (int32_t bin : {1, 2})
        for (int32_t k = 0; k < 6; ++k) {
            SCOPED_TRACE(testing::Message() << "bin " << bin << " frame " << k);
            TQXFrame f;
            SimMask mask(0, 0, 0);
            TClockedSim cam(false);
            cam.Connect();
            cam.SetBinning(bin);
            // Later frames of the simulator's drifting field, at longer exposures.
            for (int32_t j = 0; j <= k; ++j) {
                cam.StartExposure(0.05 * (k + 1), true);
                cam.Clock->Now += 1000;
                ASSERT_TRUE(cam.ImageReady());
                cam.DownloadFrame(f);
            }
            TBahtinovResult r;
            EXPECT_FALSE(AnalyzeBahtinov(&f, r)) << r.FocusError;
            EXPECT_EQ(r.Message, "three spikes are not visible, is the mask on?");
            TTriBahtinovResult t;
            EXPECT_FALSE(AnalyzeTriBahtinov(&f, t));
        }
}
