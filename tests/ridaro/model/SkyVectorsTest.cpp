/*
 * Checks the model that turns a mount's errors (a tilted polar axis, RA drift and a periodic worm
 * error) into a shifted view. Small helpers start from the defaults, so a test sets just the
 * errors it studies. The tests go from the parts to the whole: the neutral model, the periodic
 * term, the polar rotation, then the full pointing over time, and last the same rotations computed
 * by scipy. ApplyPolarError takes and returns degrees, while the vector functions and a view's RA
 * and Dec use radians, so conversions by kDeg mark each crossing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestSupport.h"
#include "uSkyVectors.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

double Dot(const TZorvVec3& a, const TZorvVec3& b) {
    return a.X * b.X + a.Y * b.Y + a.Z * b.Z;
}

// Right-handed product: swapping the arguments would reverse the drift direction that the
// first-order test expects.
TZorvVec3 Cross(const TZorvVec3& a, const TZorvVec3& b) {
    return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X};
}

// Latitude is in degrees but both polar errors are in arcminutes. The other fields keep their
// defaults, which add no drift or periodic error.
TMountErrorModel Misaligned(double lat, double alt, double az) {
    TMountErrorModel m = DefaultMountErrors();
    m.LatitudeDeg = lat;
    m.PolarAltArcmin = alt;
    m.PolarAzArcmin = az;
    return m;
}

// RA and Dec are converted to radians here, while PA stays in degrees.
TZorvSkyView ViewAt(double raDeg, double decDeg, double pa) {
    TZorvSkyView v = DefaultSkyView();
    v.RA = raDeg * kDeg;
    v.Dec = decDeg * kDeg;
    v.PA = pa;
    return v;
}

} // namespace

TEST(SkyVectorsTest, WithoutErrorsNothingMoves) {
    const TMountErrorModel m = DefaultMountErrors();
    EXPECT_EQ(m.LatitudeDeg, 50);
    EXPECT_EQ(m.HourAngleDeg, -15);
    EXPECT_EQ(m.PEPeriodS, 480);
    EXPECT_EQ(m.PE2ndRatio, 0.3);
    double h, d;
    // The exact comparison below demands that a zero polar error hands the angles back untouched;
    // a trip through sines and arctangents could change the last bits.
    ApplyPolarError(m, 33.3, -12.5, h, d);
    EXPECT_EQ(h, 33.3);
    EXPECT_EQ(d, -12.5);
    for (double t : {0.0, 1.0, 600.0, 86400.0})
        for (double pa : {0.0, 45.0, 359.0}) {
            const TZorvSkyView v = ViewAt(120, 40, pa);
            const TZorvSkyView r = PointingWithErrors(m, v, t);
            EXPECT_NEAR(r.RA, v.RA, 1e-11) << t;
            EXPECT_NEAR(r.Dec, v.Dec, 1e-11) << t;
            // PA is compared modulo 360, because an input of 0 may come back a hair below 360.
            EXPECT_NEAR(std::remainder(r.PA - v.PA, 360.0), 0, 1e-8) << t;
            EXPECT_EQ(r.Width, v.Width);
        }
}

TEST(SkyVectorsTest, PeriodicErrorValues) {
    TMountErrorModel m = DefaultMountErrors();
    m.PEArcsec = 10;
    // The error is measured from its own value at time zero, so whatever the worm's phase, it
    // starts at 0 and the pointing does not jump.
    for (double phase : {0.0, 37.0, 190.0}) {
        m.PEPhaseDeg = phase;
        EXPECT_NEAR(PeriodicErrorAt(m, 0), 0, 1e-12);
    }
    m.PEPhaseDeg = 0;
    // 120 s of a 480 s period is a quarter turn: the main sine is 1 and the second harmonic, at
    // twice the angle, is sin(pi + 0.7). Subtracting the value at time zero leaves about 10 - 1.93
    // - 1.93 = 6.14 arcseconds.
    EXPECT_NEAR(PeriodicErrorAt(m, 120), 10 * (1 + 0.3 * std::sin(kPi + 0.7)) - 10 * 0.3 * std::sin(0.7),
                1e-12);
    EXPECT_NEAR(PeriodicErrorAt(m, 480), 0, 1e-12); // one worm turn
    m.DriftRAArcsecPerS = 0.5;
    // A zero, negative or NaN period must drop the periodic term rather than divide by it. What
    // remains is the drift alone, 0.5 * 30 = 15.
    for (double period : {0.0, -5.0, std::nan("")}) {
        m.PEPeriodS = period;
        EXPECT_EQ(PeriodicErrorAt(m, 30), 15);
    }
    m.PEPeriodS = 480;
    m.PEArcsec = 0;
    EXPECT_EQ(PeriodicErrorAt(m, 30), 15);
}

TEST(SkyVectorsTest, PolarErrorIsARotationOfTheWholeSky) {
    const TMountErrorModel m = Misaligned(50, 20, -35);
    const TZorvVec3 P = MisalignedPole(m);
    EXPECT_NEAR(Dot(P, P), 1, 1e-15);
    // The true pole lands on the mount's pole.
    double h, d;
    ApplyPolarError(m, 0, 90, h, d);
    const TZorvVec3 w = VecFromAngles(h * kDeg, d * kDeg);
    EXPECT_NEAR(w.X, P.X, 1e-12);
    EXPECT_NEAR(w.Y, P.Y, 1e-12);
    EXPECT_NEAR(w.Z, P.Z, 1e-12);
    // Separations are kept.
    const double pts[][2] = {{-60, 10}, {20, -30}, {170, 75}, {-179, -89}, {5, 0}};
    // A rotation keeps the dot product of two directions, so comparing dot products avoids any
    // trouble with hour angles that wrap near 180 degrees or are ill-defined near a pole.
    for (const auto& a : pts)
        for (const auto& b : pts) {
            double ha, da, hb, db;
            ApplyPolarError(m, a[0], a[1], ha, da);
            ApplyPolarError(m, b[0], b[1], hb, db);
            const double before =
                Dot(VecFromAngles(a[0] * kDeg, a[1] * kDeg), VecFromAngles(b[0] * kDeg, b[1] * kDeg));
            const double after =
                Dot(VecFromAngles(ha * kDeg, da * kDeg), VecFromAngles(hb * kDeg, db * kDeg));
            EXPECT_NEAR(before, after, 1e-13);
        }
    // A southern site mirrors both errors.
    const TZorvVec3 S = MisalignedPole(Misaligned(-30, 20, -35));
    const TZorvVec3 N = MisalignedPole(Misaligned(30, 20, -35));
    EXPECT_NEAR(S.X, -N.X, 1e-15);
    EXPECT_NEAR(S.Y, -N.Y, 1e-15);
    EXPECT_NEAR(S.Z, N.Z, 1e-15);
    EXPECT_LT(S.X, 0);
    EXPECT_GT(S.Y, 0);
    // Radians per arcminute. Dividing X and Y by Z cancels the normalisation of the pole vector,
    // leaving the plain tilts: 20 * k is about 0.0058, and the azimuth tilt is shortened by the
    // cosine of the latitude.
    const double k = 60 * 4.84813681109536e-6;
    EXPECT_NEAR(N.X / N.Z, 20 * k, 1e-15);
    EXPECT_NEAR(N.Y / N.Z, std::cos(30 * kDeg) * -35 * k, 1e-15);
    double a, b;
    // The two conversions must be inverses of each other, here directly in radians.
    VecToAngles(VecFromAngles(1.2, -0.4), a, b);
    EXPECT_NEAR(a, 1.2, 1e-15);
    EXPECT_NEAR(b, -0.4, 1e-15);
}

// Over a minute the axis drifts at the first-order rate omega (Z - P) x S.
TEST(SkyVectorsTest, DriftFollowsTheFirstOrderRate) {
    // One pure altitude error, one pure azimuth error and a southern site with both, so that a
    // wrong sign in either component shows up.
    for (const auto& c : {Misaligned(50, 30, 0), Misaligned(50, 0, -45), Misaligned(-35, 25, 40)}) {
        for (double dec : {-20.0, 10.0, 60.0}) {
            const TZorvSkyView v = ViewAt(75, dec, 0);
            const double t = 60;
            const TZorvSkyView r = PointingWithErrors(c, v, t);
            const double h0 = c.HourAngleDeg * kDeg;
            const TZorvVec3 S0 = VecFromAngles(h0, v.Dec);
            // Hour angle is sidereal time minus RA. With the sidereal time held at its starting
            // value, a gain in RA lowers the hour angle, hence the minus sign.
            const TZorvVec3 S1 = VecFromAngles(h0 - (r.RA - v.RA), r.Dec);
            const TZorvVec3 P = MisalignedPole(c);
            // The sky turns about the true pole Z and the mount about P; the difference of the two
            // rotations is what the axis drifts by.
            const TZorvVec3 rate = Cross({-P.X, -P.Y, 1 - P.Z}, S0);
            const TZorvVec3 want{rate.X * kEarthRadPerSecond * t, rate.Y * kEarthRadPerSecond * t,
                                 rate.Z * kEarthRadPerSecond * t};
            const TZorvVec3 got{S1.X - S0.X, S1.Y - S0.Y, S1.Z - S0.Z};
            const double err = std::sqrt(Dot({got.X - want.X, got.Y - want.Y, got.Z - want.Z},
                                             {got.X - want.X, got.Y - want.Y, got.Z - want.Z}));
            // In 60 s the sky turns by about 0.0044 radians, so the neglected second-order terms
            // are well under the 1% allowed.
            EXPECT_LT(err, 0.01 * std::sqrt(Dot(want, want))) << c.LatitudeDeg << " " << dec;
        }
    }
}

TEST(SkyVectorsTest, PositionAngleIsNeverNegative) {
    TMountErrorModel m = Misaligned(50, 40, 40);
    m.PEArcsec = 20;
    // Values at and next to 0 are where a small negative field rotation would push the angle below
    // zero.
    for (double pa : {359.999, 0.0, 0.0005, 180.0})
        for (double t : {30.0, 300.0, 3000.0}) {
            const TZorvSkyView r = PointingWithErrors(m, ViewAt(10, 30, pa), t);
            EXPECT_GE(r.PA, 0) << pa << " " << t;
            // 360 itself is allowed: a tiny negative angle such as -1e-15 plus 360 rounds to
            // exactly 360 in double precision. RA below has the strict upper bound.
            EXPECT_LE(r.PA, 360) << pa << " " << t;
            EXPECT_GE(r.RA, 0);
            EXPECT_LT(r.RA, 2 * kPi);
        }
    // The periodic error moves the axis in RA only (no polar error); a worm running ahead turns the
    // telescope further west, to smaller RA.
    TMountErrorModel pe = DefaultMountErrors();
    pe.PEArcsec = 10;
    const TZorvSkyView v = ViewAt(100, 20, 0);
    const TZorvSkyView r = PointingWithErrors(pe, v, 120);
    EXPECT_NEAR(r.Dec, v.Dec, 1e-12);
    // The RA difference is converted from radians to arcseconds before it is compared with the
    // periodic error, whose sign it must oppose.
    EXPECT_NEAR((r.RA - v.RA) / 4.84813681109536e-6, -PeriodicErrorAt(pe, 120), 1e-6);
}

// scipy's rotation vectors as an independent rotation of the sky.
TEST(SkyVectorsInterop, RotationsAgreeWithScipy) {
    ZORV_REQUIRE_PYTHON("scipy", "numpy");
    std::ostringstream in;
    // 17 significant digits let a double survive the trip through text unchanged, so the script
    // starts from the same inputs.
    in.precision(17);
    struct TCase {
        TMountErrorModel M;
        double H, D;
    };
    std::vector<TCase> cases;
    // The latitudes cover both signs and the equator, which counts as northern. The altitude error
    // is never 0, because without any tilt the script's rotation axis would have zero length and
    // could not be normalised.
    for (double lat : {50.0, -33.0, 0.0})
        for (double alt : {12.0, -40.0})
            for (double az : {0.0, 25.0})
                for (double h : {-150.0, -15.0, 60.0})
                    for (double d : {-70.0, 5.0, 88.0})
                        cases.push_back({Misaligned(lat, alt, az), h, d});
    for (const TCase& c : cases)
        in << c.M.LatitudeDeg << " " << c.M.PolarAltArcmin << " " << c.M.PolarAzArcmin << " " << c.H << " "
           << c.D << "\n";
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("in.txt"), in.str());
    const auto r = zorvtest::RunPython(R"PY(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
k = 60 * 4.84813681109536e-6
for line in open(sys.argv[1]):
    lat, alt, az, h, d = map(float, line.split())
    s = 1.0 if lat >= 0 else -1.0
    p = np.array([s * alt * k, s * np.cos(np.radians(lat)) * az * k, 1.0])
    p /= np.linalg.norm(p)
    axis = np.cross([0, 0, 1.0], p)
    rot = Rotation.from_rotvec(axis / np.linalg.norm(axis) * np.arccos(np.clip(p[2], -1, 1)))
    a, b = np.radians(h), np.radians(d)
    v = rot.apply([np.cos(a) * np.cos(b), -np.sin(a) * np.cos(b), np.sin(b)])
    print("%.15f %.15f" % (np.degrees(-np.arctan2(v[1], v[0])), np.degrees(np.arctan2(v[2], np.hypot(v[0], v[1])))))
)PY",
                                       {dir.file("in.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    // The script prints one line for each input line, so reading in the order of the cases pairs
    // every result with its input.
    for (const TCase& c : cases) {
        double h, d, ho, dd;
        ASSERT_TRUE(out >> h >> d);
        ApplyPolarError(c.M, c.H, c.D, ho, dd);
        // Hour angles may differ by a full turn between the two sides, so the difference is
        // reduced modulo 360.
        EXPECT_NEAR(std::remainder(ho - h, 360.0), 0, 1e-9) << c.H << " " << c.D;
        EXPECT_NEAR(dd, d, 1e-9);
    }
    // VecRotate is Rodrigues' formula: the same as scipy for arbitrary axes and angles.
    const auto q = zorvtest::RunPython(R"PY(
import numpy as np
from scipy.spatial.transform import Rotation
k = np.array([0.3, -0.5, 0.8]); k /= np.linalg.norm(k)
for ang in (0.1, 1.7, -2.9):
    v = Rotation.from_rotvec(k * ang).apply([0.2, 0.9, -0.4])
    print("%.15f %.15f %.15f" % tuple(v))
)PY");
    ASSERT_EQ(q.exitCode, 0) << q.output;
    std::istringstream o2(q.output);
    // The axis is normalised on both sides: scipy reads the angle from the length of its vector,
    // while here axis and angle are passed separately.
    const TZorvVec3 k = VecNormalize({0.3, -0.5, 0.8});
    for (double ang : {0.1, 1.7, -2.9}) {
        double x, y, z;
        ASSERT_TRUE(o2 >> x >> y >> z);
        const TZorvVec3 w = VecRotate({0.2, 0.9, -0.4}, k, ang);
        EXPECT_NEAR(w.X, x, 1e-14);
        EXPECT_NEAR(w.Y, y, 1e-14);
        EXPECT_NEAR(w.Z, z, 1e-14);
    }
}
