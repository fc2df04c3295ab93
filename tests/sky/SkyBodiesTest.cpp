#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestSupport.h"
#include "ZorvSkyBodies.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
const double kNaN = std::nan("");

double SepDeg(double ra1, double dec1, double ra2, double dec2) {
    return BodySeparation(ra1 * kDeg, dec1 * kDeg, ra2 * kDeg, dec2 * kDeg) / kDeg;
}

} // namespace

TEST(SkyBodiesTest, ElementsAtJ2000AreTheTableValues) {
    EXPECT_DOUBLE_EQ(OrbitalElement(0, 0, 0), 0.38709927);
    EXPECT_DOUBLE_EQ(OrbitalElement(0, 1, 0), 0.20563593);
    EXPECT_DOUBLE_EQ(OrbitalElement(2, 5, 0), 0.0);
    EXPECT_DOUBLE_EQ(OrbitalElement(2, 5, 1.0), 0.0);
    EXPECT_NEAR(OrbitalElement(0, 0, 1.0), 0.38709927 + 0.00000037, 1e-15);
    EXPECT_DOUBLE_EQ(NormDeg360(-30), 330);
    EXPECT_DOUBLE_EQ(NormDeg360(720), 0);
    EXPECT_EQ(BodyName(zbyMoon), "Moon");
    EXPECT_EQ(BodyName(zbyNeptune), "Neptune");
}

TEST(SkyBodiesTest, HalfASiteIsTheEarthsCentre) {
    const double jd = 2460000.5;
    for (int b = 0; b < kZorvBodyCount; ++b) {
        const TZorvBodyPos geo = SkyBodyPosition(TZorvBody(b), jd, kNaN, kNaN);
        const TZorvBodyPos half = SkyBodyPosition(TZorvBody(b), jd, kNaN, 15.0);
        EXPECT_EQ(geo.RA, half.RA);
        EXPECT_EQ(geo.Dec, half.Dec);
        EXPECT_EQ(geo.Body, TZorvBody(b));
        if (b != zbySaturn) {
            EXPECT_EQ(geo.RingTilt, 0);
            EXPECT_EQ(geo.PoleAngle, 0);
        }
    }
}

TEST(SkyBodiesTest, MoonShiftsByItsParallaxAtASite) {
    // Seen from a site the Moon moves by up to its horizontal parallax (about 57').
    double maxShift = 0;
    for (int h = 0; h < 24; ++h) {
        const double jd = 2460000.5 + h / 24.0;
        const TZorvBodyPos geo = SkyBodyPosition(zbyMoon, jd, kNaN, kNaN);
        const TZorvBodyPos topo = SkyBodyPosition(zbyMoon, jd, 50.0, 14.4);
        const double shift = BodySeparation(geo.RA, geo.Dec, topo.RA, topo.Dec) / kDeg;
        EXPECT_LT(shift, 1.05);
        maxShift = std::max(maxShift, shift);
        EXPECT_EQ(geo.SunDistAU, topo.SunDistAU);
    }
    EXPECT_GT(maxShift, 0.7);
}

TEST(SkyBodiesTest, MoonMagnitudeIsNotAPlanetMagnitude) {
    EXPECT_EQ(PlanetMagnitude(zbyMoon, 1, 1, 10), 0);
    EXPECT_NEAR(PlanetMagnitude(zbyNeptune, 30, 29, 1), 5 * std::log10(30.0 * 29.0) - 7, 1e-12);
}

TEST(SkyBodiesTest, PositionAngleAndSeparationBasics) {
    // A point due north has position angle 0, due east 90.
    EXPECT_NEAR(BodyPositionAngle(1.0, 0.2, 1.0, 0.3), 0, 1e-9);
    EXPECT_NEAR(BodyPositionAngle(1.0, 0.0, 1.01, 0.0), 90, 1e-9);
    EXPECT_NEAR(BodySeparation(0, 0, kPi / 2, 0), kPi / 2, 1e-12);
    // Rounding may push the cosine past 1; the clamp keeps it a number.
    EXPECT_FALSE(std::isnan(BodySeparation(0.3, 0.4, 0.3, 0.4)));
}

// ephem's and astropy's positions from 1950 to 2050, at the Earth's centre and three sites.
TEST(SkyBodiesInterop, AgreesWithEphemAndAstropy) {
    ZORV_REQUIRE_PYTHON("ephem", "astropy");
    struct TCase {
        double Jd, Lat, Lon;
    };
    std::vector<TCase> cases;
    const double sites[4][2] = {{kNaN, kNaN}, {50.08, 14.42}, {-33.9, 18.4}, {64.1, -21.9}};
    for (int k = 0; k < 12; ++k) {
        const double jd = 2433282.5 + k * 3320.3 + 0.37; // 1950-01-01 .. 2049
        const auto& s = sites[k % 4];
        cases.push_back({jd, s[0], s[1]});
    }
    std::vector<std::string> args;
    for (const TCase& c : cases)
        for (double v : {c.Jd, c.Lat, c.Lon}) {
            std::ostringstream o;
            o.precision(17);
            o << v;
            args.push_back(std::isnan(v) ? "nan" : o.str());
        }
    const auto r =
        zorvtest::RunPython(zorvtest::ReadFileBytes(ZORV_SOURCE_DIR "/tests/sky/bodies_oracle.py"), args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        int ci, bi;
        double ra, dec, dist, sunDist, phasePct, elong, size, mag, tilt, gra, gdec, sra, sdec, pa;
        if (!(ls >> ci >> bi >> ra >> dec >> dist >> sunDist >> phasePct >> elong >> size >> mag >> tilt >>
              gra >> gdec >> sra >> sdec >> pa))
            continue;
        ++lines;
        const TCase& c = cases[size_t(ci)];
        const TZorvBody body = TZorvBody(bi);
        const TZorvBodyPos g = SkyBodyPosition(body, c.Jd, kNaN, kNaN);
        const TZorvBodyPos p = SkyBodyPosition(body, c.Jd, c.Lat, c.Lon);
        SCOPED_TRACE(BodyName(body) + " jd " + std::to_string(c.Jd) + " lat " + std::to_string(c.Lat));
        // The elements' own error: a few arcminutes, more for the giant planets.
        const double tol = body == zbyMars                             ? 5.0 / 60
                           : (body == zbyJupiter || body == zbySaturn) ? 15.0 / 60
                                                                       : 3.0 / 60;
        EXPECT_LT(SepDeg(g.RA / kDeg, g.Dec / kDeg, ra, dec), tol);
        // astropy gives the apparent place: aberration adds up to 20".
        EXPECT_LT(SepDeg(g.RA / kDeg, g.Dec / kDeg, gra, gdec), tol + 0.5 / 60);
        EXPECT_LT(SepDeg(p.RA / kDeg, p.Dec / kDeg, sra, sdec), tol + 0.5 / 60);
        if (body == zbyMoon && !std::isnan(c.Lat)) {
            // The shift from the Earth's centre to the site, ours against astropy's.
            const double ourDRA = std::remainder(p.RA - g.RA, 2 * kPi) / kDeg * std::cos(g.Dec);
            const double ourDDec = (p.Dec - g.Dec) / kDeg;
            const double refDRA = std::remainder(sra - gra, 360.0) * std::cos(gdec * kDeg);
            const double refDDec = sdec - gdec;
            EXPECT_LT(std::hypot(ourDRA - refDRA, ourDDec - refDDec), 1.0 / 60);
        }
        EXPECT_NEAR(g.DistAU, dist, dist * 0.002);
        if (body != zbyMoon) {
            EXPECT_NEAR(g.SunDistAU, sunDist, sunDist * 0.002);
        }
        // ephem gives the lit fraction in percent: k = (1 + cos i) / 2.
        const double phase = std::acos(std::clamp(2 * phasePct / 100 - 1, -1.0, 1.0)) / kDeg;
        EXPECT_NEAR(g.PhaseAngle, phase, 0.2);
        EXPECT_NEAR(g.Elongation, std::fabs(elong) / kDeg, 0.2);
        // ephem's Venus is its cloud tops, 1.4 % larger than the solid body of our table.
        EXPECT_NEAR(2 * g.SemiDiamArcsec, size, size * (body == zbyVenus ? 0.02 : 0.01) + 0.02);
        // Near inferior conjunction the two magnitude laws part; compare them where both hold.
        if ((body == zbyVenus && g.PhaseAngle < 120) || body == zbyMars || body == zbyJupiter) {
            EXPECT_NEAR(g.Mag, mag, 0.3);
        }
        if (body == zbySaturn) {
            EXPECT_NEAR(std::fabs(g.RingTilt), std::fabs(tilt), 0.3);
        }
        // Close to the Sun or opposite it the direction to it is ill-defined.
        if (p.Elongation > 10 && p.Elongation < 170) {
            EXPECT_NEAR(std::remainder(p.LimbAngle - pa, 360.0), 0, 0.5);
        }
    }
    EXPECT_EQ(lines, int(cases.size()) * kZorvBodyCount);
}

TEST(SkyBodiesTest, NotANumberDateGivesNotANumber) {
    // A clock that cannot tell the time must not hang Kepler's iteration or crash.
    for (int b = 0; b < kZorvBodyCount; ++b) {
        const TZorvBodyPos p = SkyBodyPosition(TZorvBody(b), kNaN, 50, 14);
        EXPECT_TRUE(std::isnan(p.RA) || std::isnan(p.Dec)) << b;
    }
    EXPECT_EQ(SkyBodyPosition(TZorvBody(9), 2451545.0, kNaN, kNaN).RA, 0); // not a body: zero-filled
}
