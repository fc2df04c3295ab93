/*
 * Exercises the polar alignment maths on bare direction vectors: horizon coordinates, the azimuth
 * and altitude bolt turns and their solver, the axis found from three pointings, refraction and
 * the choice of start. Most tests build an input from known angles, run it through the functions
 * and expect those angles back, so a sign or unit mix-up shows as a large error. The last one
 * checks the horizon frame, precession and refraction against erfa, run in Python. No test depends
 * on another's state or order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestSupport.h"
#include "uAstroMath.h"
#include "uPolarAlign.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// AngleBetween gives radians; dividing by kDeg makes degrees, and 3600 arcseconds make one.
double AngleArcsec(const TVec3& A, const TVec3& B) {
    return AngleBetween(A, B) / kDeg * 3600;
}

} // namespace

TEST(PolarAlign, VectorBasics) {
    const TVec3 v = VecFromAltAz(30, 10);
    EXPECT_DOUBLE_EQ(AngleBetween(v, v), 0);
    EXPECT_NEAR(AngleBetween(v, Vec(-v.x, -v.y, -v.z)), kPi, 1e-15);
    double alt, az;
    // The y axis points east, so -y is west: 270, not -90.
    VecToAltAz(Vec(0, -2, 0), alt, az); // normalised, azimuth into [0, 360)
    EXPECT_NEAR(alt, 0, 1e-12);
    EXPECT_NEAR(az, 270, 1e-12);
    // A plain division by the zero length would give NaN, which fails the equality below.
    const TVec3 zero = Normalize(Vec(0, 0, 0));
    EXPECT_EQ(zero.x, 0);
    // A positive altitude tilt raises a northern direction; a positive azimuth turn goes east.
    double a2, z2;
    VecToAltAz(RotAzAlt(VecFromAltAz(40, 0), 0, 0.01), a2, z2);
    EXPECT_GT(a2, 40);
    VecToAltAz(RotAzAlt(VecFromAltAz(40, 0), 0.01, 0), a2, z2);
    // A turn about the vertical shifts azimuth by the full angle at any altitude: 0.01 rad is
    // 0.573 degrees.
    EXPECT_NEAR(z2, 0.01 / kDeg, 1e-9);
    // The inverse takes the same angles, not negated ones. The two turns do not commute, so they
    // must be undone in reverse order.
    const TVec3 back = InverseRotAzAlt(RotAzAlt(v, 0.3, -0.2), 0.3, -0.2);
    EXPECT_LT(AngleArcsec(back, v), 1e-9);
}

TEST(PolarAlign, SolveRotationRecoversTheBoltTurn) {
    const TVec3 v = VecFromAltAz(30, 10);
    double a, b;
    int32_t it = 0;
    SolveRotation(v, RotAzAlt(v, 0.001, -0.002), a, b, &it);
    EXPECT_NEAR(a, 0.001, 1e-15);
    EXPECT_NEAR(b, -0.002, 1e-15);
    EXPECT_LE(it, 3);
    EXPECT_GE(it, 1);
    // Turns up to 5 degrees converge within four steps.
    for (double deg : {0.5, 2.0, 5.0}) {
        // The angles differ in size and sign (5 and -3.5 degrees in the last round), so swapped
        // outputs cannot pass.
        SolveRotation(v, RotAzAlt(v, deg * kDeg, -deg * kDeg * 0.7), a, b, &it);
        EXPECT_NEAR(a, deg * kDeg, 1e-12) << deg;
        EXPECT_NEAR(b, -deg * kDeg * 0.7, 1e-12) << deg;
        EXPECT_LE(it, 4) << deg;
    }
    // The zenith and the east point are not moved by one of the bolts: singular, no answer.
    for (const TVec3& w : {VecFromAltAz(90, 0), VecFromAltAz(0, 90)}) {
        // a and b still hold the last turn found above, so the zeros prove that the singular case
        // overwrites them.
        SolveRotation(w, RotAzAlt(w, 0.01, 0.01), a, b, &it);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(it, 0);
    }
    // A non-finite direction never yields a rotation.
    SolveRotation(Vec(NAN, 0, 1), v, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

TEST(PolarAlign, AxisAndErrorEdgeCases) {
    const double lat = 50;
    const TVec3 pole = PoleVector(lat);
    // Three pointings rotated about the pole give the pole whatever their order.
    const TVec3 p1 = VecFromAltAz(35, 120);
    const TVec3 p2 = RotateAbout(p1, pole, 0.5), p3 = RotateAbout(p1, pole, 1.0);
    // Swapping two points flips the normal of their plane. The third order does this, yet the
    // result must be the pole for lat and not its antipode.
    for (const auto& axis :
         {AxisFromPoints(p1, p2, p3, lat), AxisFromPoints(p3, p1, p2, lat), AxisFromPoints(p2, p1, p3, lat)})
        EXPECT_LT(AngleArcsec(axis, pole), 1e-6);
    const TPolarError same = PolarError(pole, pole);
    EXPECT_NEAR(same.AltErr, 0, 1e-9);
    EXPECT_NEAR(same.AzErr, 0, 1e-9);
    EXPECT_NEAR(same.Total, 0, 1e-9);
    // The measured axis comes first and the pole second; errors are in arcminutes, positive when
    // the axis is too high.
    const TPolarError high = PolarError(VecFromAltAz(lat + 10.0 / 60, 0), pole);
    EXPECT_NEAR(high.AltErr, 10, 1e-9);
    EXPECT_NEAR(high.AzErr, 0, 1e-9);
    EXPECT_NEAR(high.Total, 10, 1e-9);
    // Southern pole lies at azimuth 180; the azimuth difference is wrapped.
    const TVec3 south = PoleVector(-30);
    double alt, az;
    VecToAltAz(south, alt, az);
    EXPECT_NEAR(alt, 30, 1e-12);
    EXPECT_NEAR(az, 180, 1e-12);
    // 359.9 - 0.1 = 359.8 wraps to -0.2 degrees, or -12'; times cos 50 this is -7.71' on the sky.
    const TPolarError wrap = PolarError(VecFromAltAz(50, 359.9), VecFromAltAz(50, 0.1));
    EXPECT_NEAR(wrap.AzErr, -0.2 * 60 * std::cos(50 * kDeg), 1e-9);
}

TEST(PolarAlign, RefractionAndItsInverse) {
    EXPECT_NEAR(Refraction(50), 0.01417, 5e-5);
    EXPECT_EQ(Refraction(-1.5), 0);
    // The round trip must close to a thousandth of an arcsecond.
    for (double h = 5; h <= 90; h += 5)
        EXPECT_NEAR(TrueAlt(ApparentAlt(h)), h, 0.001 / 3600) << h;
    double alt, az;
    VecToAltAz(VecApparent(VecFromAltAz(20, 33)), alt, az);
    EXPECT_NEAR(alt, ApparentAlt(20), 1e-12);
    EXPECT_NEAR(az, 33, 1e-12);
}

TEST(PolarAlign, DeRotateUndoesTheSiderealTurn) {
    for (double lat : {50.0, -30.0, 10.0}) {
        const TDateTime t = EncodeDateTime(2026, 3, 1, 22, 0, 0);
        const TVec3 v0 = EquatorialToVec(3.0, lat > 0 ? 40 : -40, t, lat, 15);
        // TDateTime counts days, hence 600 / 86400 for ten minutes.
        const TVec3 v1 = EquatorialToVec(3.0, lat > 0 ? 40 : -40, t + 600.0 / 86400, lat, 15);
        // The limit tells sidereal from solar rate: 15 instead of 15.041 arcsec per second would
        // leave about 19 arcsec here.
        EXPECT_LT(AngleArcsec(DeRotate(v1, PoleVector(lat), 600, lat), v0), 0.5) << lat;
    }
}

TEST(PolarAlign, ChooseStartTable) {
    struct TCase {
        int32_t Kind;
        double Lat;
        bool Ok;
        double HA, Dec;
        int32_t Dir;
        // Lowest altitude of the run, in degrees; NAN skips the check. First row: sin²50 + cos²50
        // · cos 63.75 = 0.770, whose arcsine is 50.3.
        double Lowest;
    } cases[] = {
        {1, 50, true, -4.25, 50, -1, 50.3}, {2, 50, true, -4.25, 50, -1, 50.3},
        {3, 50, true, -5, 60, -1, 48.3},    {1, -30, true, -4.25, -40, -1, NAN},
        {4, 50, true, 5, 60, 1, 48.3},      {1, 89.9, false, 0, 0, 1, -90},
    };
    for (const auto& c : cases) {
        // Left unset, so ChooseStart must fill all four even when it returns false.
        double ha, dec, low;
        int32_t dir;
        const bool ok =
            ChooseStart(c.Kind, c.Lat, c.Lat > 89 ? 60 : 30, c.Lat > 89 ? 95 : 20, ha, dec, dir, low, NAN);
        SCOPED_TRACE(std::to_string(c.Kind) + " " + std::to_string(c.Lat));
        EXPECT_EQ(ok, c.Ok);
        EXPECT_NEAR(ha, c.HA, 1e-12);
        EXPECT_NEAR(dec, c.Dec, 1e-12);
        EXPECT_EQ(dir, c.Dir);
        if (!std::isnan(c.Lowest)) {
            EXPECT_NEAR(low, c.Lowest, 0.05);
        }
    }
    // Score of the winner at 50 degrees: 15 cos 50 + 50 (altitude capped).
    EXPECT_NEAR(15 * std::cos(50 * kDeg) + 50, 59.64, 0.01);
    // Two steps of 30 degrees are 4 hours; direction -1 adds them: -4.25 + 4 = -0.25.
    EXPECT_EQ(HourAngleAt(-4.25, 30, -1, 2), -0.25);
    // The north galactic pole, with right ascension in hours.
    EXPECT_NEAR(GalacticLatitude(12.85730, 27.12825), 90, 1e-3);
}

TEST(PolarAlignInterop, HorizonFramePrecessionAndRefractionAgreeWithErfa) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy");
    const TDateTime t = EncodeDateTime(2026, 9, 14, 21, 30, 0);
    const double lon = 15.5;
    struct TPos {
        double RA, Dec, Lat;
    } pos[] = {{1.2, 40, 50}, {23.9, -10, 50}, {18.5, 70, 50}, {7.0, -60, -30}, {12.0, 5, 10}, {0.1, 89, 50}};
    std::ostringstream args;
    // 17 digits carry a double through text unchanged; the default six would round the Julian date
    // by days.
    args.precision(17);
    const double lst = LocalSiderealTime(t, lon);
    for (const auto& p : pos)
        args << (lst - p.RA) * 15 << " " << p.Dec << " " << p.Lat << ";";
    const double jd = JulianDate(t);
    std::ostringstream jdText;
    jdText.precision(17);
    jdText << jd;
    // The script prints six horizon positions, four precessed ones and fifteen refractions. The
    // loops below read one stream, so their order and counts must match.
    const auto r = zorvtest::RunPython(
        "import sys, math\n"
        "import numpy as np, erfa\n"
        "for c in sys.argv[1].strip(';').split(';'):\n"
        "    ha, dec, lat = map(float, c.split())\n"
        "    az, el = erfa.hd2ae(math.radians(ha), math.radians(dec), math.radians(lat))\n"
        "    print('%.15f %.15f' % (math.degrees(el), math.degrees(az)))\n"
        "jd = float(sys.argv[2])\n"
        "m = erfa.pmat76(2400000.5, jd - 2400000.5)\n"
        "for ra, dec in ((5.5, -5.0), (18.6, 38.8), (0.05, 88.5), (12.0, -70.0)):\n"
        "    a, d = math.radians(ra * 15), math.radians(dec)\n"
        "    v = m @ np.array([math.cos(d)*math.cos(a), math.cos(d)*math.sin(a), math.sin(d)])\n"
        "    print('%.15f %.15f' % (math.degrees(math.atan2(v[1], v[0])) / 15 % 24, "
        "math.degrees(math.asin(v[2]))))\n"
        "A, B = erfa.refco(1010.0, 10.0, 0.0, 0.55)\n"
        "for h in range(20, 91, 5):\n"
        "    z = math.radians(90 - h)\n"
        "    print('%.15f' % math.degrees(A * math.tan(z) + B * math.tan(z) ** 3))\n",
        {args.str(), jdText.str()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    for (const auto& p : pos) {
        double alt, az;
        ASSERT_TRUE(in >> alt >> az);
        const TVec3 ours = EquatorialToVec(p.RA, p.Dec, t, p.Lat, lon);
        EXPECT_LT(AngleArcsec(ours, VecFromAltAz(alt, az)), 1e-6) << p.RA << " " << p.Dec;
        double ra, dec;
        VecToEquatorial(VecFromAltAz(alt, az), t, p.Lat, lon, ra, dec);
        // Separation on the sky avoids the 24 h wrap and the inflated RA differences near the
        // pole, as at Dec 89.
        EXPECT_LT(AngularSeparation(ra, dec, p.RA, p.Dec) * 3600, 1e-5) << p.RA << " " << p.Dec;
    }
    for (const auto& c : {std::pair{5.5, -5.0}, {18.6, 38.8}, {0.05, 88.5}, {12.0, -70.0}}) {
        double ra, dec;
        ASSERT_TRUE(in >> ra >> dec);
        // Precess works in place, so it gets copies.
        double ora = c.first, odec = c.second;
        Precess(ora, odec, J2000JD, jd);
        EXPECT_LT(AngularSeparation(ora, odec, ra, dec) * 3600, 0.5) << c.first << " " << c.second;
    }
    for (int h = 20; h <= 90; h += 5) {
        double ref;
        ASSERT_TRUE(in >> ref);
        // Compared in arcminutes, as the two refraction models differ slightly.
        EXPECT_NEAR(Refraction(h) * 60, ref * 60, 0.2) << h;
    }
}
