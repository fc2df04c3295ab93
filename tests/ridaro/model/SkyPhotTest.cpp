/*
 * Checks the photometry of a simulated night sky: light from stars, sky brightness, seeing, flat
 * fields and the conditions derived for one moment and target. The first tests compare each
 * formula with a value worked out by hand and probe the limits where inputs are clamped. The last
 * test writes its inputs as tagged lines to a text file, lets a Python script print reference
 * answers in the same order, and matches them up with one counter per tag. Inputs and answers must
 * therefore stay in step. Angles on the sky are in radians, while altitudes, latitudes and
 * longitudes are in degrees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "TestSupport.h"
#include "ZorvSkyBodiesDraw.h"
#include "ZorvSkyPhot.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// The expected values rely on these defaults: a target at the zenith, hence AirmassOf(90), and an
// extinction of 0.2.
TSkyConditions Dark() {
    return TSkyConditions{};
}

} // namespace

TEST(SkyPhotTest, AirmassForms) {
    // At an altitude of 0 or below the result is a fixed 40, not the formula's value, so there is
    // a small step from 37.92 to 40 at the horizon.
    EXPECT_EQ(AirmassOf(0), 40);
    EXPECT_EQ(AirmassOf(-12), 40);
    EXPECT_NEAR(AirmassOf(1e-9), 37.92, 0.01); // Kasten and Young at the horizon, just above it
    EXPECT_NEAR(AirmassOf(90), 1.0, 1e-3);
    // This is a second airmass formula that stays much lower. The altitude is held to 0..90
    // degrees, so -5 gives the horizon value 1 / sqrt(0.04) = 5, and 120 gives the zenith value 1.
    EXPECT_NEAR(SkyAirmass(-5), 5.0, 1e-12); // 1 / sqrt(1 - 0.96)
    EXPECT_NEAR(SkyAirmass(0), 5.0, 1e-12);
    EXPECT_NEAR(SkyAirmass(90), 1.0, 1e-15);
    EXPECT_NEAR(SkyAirmass(120), 1.0, 1e-15);
}

TEST(SkyPhotTest, StarLightByBandColourAndAtmosphere) {
    TSkyOptics o;
    // The area of a circle of diameter 8 is about 50.27. At the greatest obstruction of 99 percent
    // a fraction of 1 - 0.9801 = 0.0199 is left, so the area never falls to zero.
    EXPECT_NEAR(CollectingArea(o), kPi / 4 * 64, 1e-12);
    o.ObstructionPct = 100; // taken as 99
    EXPECT_NEAR(CollectingArea(o), kPi / 4 * 64 * (1 - 0.99 * 0.99), 1e-12);
    o.ObstructionPct = 0;
    TSkyConditions c = Dark();
    const double rate = StarElectronRate(o, c, 10, 0.65);
    // Extinction is added to the magnitude: 10 + 1 x 0.2 = 10.2 dims the zero point rate of 3e6 by
    // 10^-4.08. With the area and the two efficiency factors this gives about 6400 electrons.
    EXPECT_NEAR(rate, kPi / 4 * 64 * 3e6 * std::pow(10, -0.4 * (10 + AirmassOf(90) * 0.2)) * 0.85 * 0.6,
                1e-9);
    c.Transparency = 7; // clamped to 1
    EXPECT_DOUBLE_EQ(StarElectronRate(o, c, 10, 0.65), rate);
    // Below zero the transparency is clamped to 0, so the star vanishes instead of giving a
    // negative rate.
    c.Transparency = -1;
    EXPECT_EQ(StarElectronRate(o, c, 10, 0.65), 0);
    c = Dark();
    c.TargetAltDeg = -3; // below the horizon: airmass 40 for the star
    // Dividing by the zenith rate cancels area, zero point and efficiencies, which leaves the
    // extra extinction alone: 39 more airmasses x 0.2 mag is a factor of about 7.6e-4.
    EXPECT_NEAR(StarElectronRate(o, c, 10, 0.65) / rate, std::pow(10, -0.4 * 0.2 * (40 - AirmassOf(90))),
                1e-12);
    // Colour terms, and none for a star without colour.
    struct {
        TZorvBand Band;
        double Term; // for B-V = 1.65
    } terms[] = {{zbL, 0}, {zbR, -0.55}, {zbG, 0}, {zbB, 0.75}, {zbHa, -0.55}, {zbV, 0}};
    for (const auto& t : terms) {
        EXPECT_NEAR(BandColorTerm(t.Band, 1.65), t.Term, 1e-12);
        // NaN stands for an unknown colour. It must give a plain 0, because a NaN term would
        // spread into every rate computed from it.
        EXPECT_EQ(BandColorTerm(t.Band, std::nan("")), 0);
    }
    double r, g, b;
    StarRgbWeights(std::nan(""), r, g, b);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(b, 1);
    StarRgbWeights(1.65, r, g, b);
    // The weights are the colour terms turned into flux, 10^(-0.4 x term): -0.55 in R gives 1.66
    // and 0.75 in B gives 0.50, so a red star is strong in red and weak in blue.
    EXPECT_NEAR(r, std::pow(10, 0.22), 1e-12);
    EXPECT_NEAR(b, std::pow(10, -0.3), 1e-12);
    EXPECT_EQ(BandZeroPoint(zbHa), 49000);
    EXPECT_EQ(BandSkyOffset(zbB), 0.6);
}

TEST(SkyPhotTest, SkyBrightnessWithMoonAndTwilight) {
    TSkyConditions c = Dark();
    EXPECT_NEAR(SkyBrightness(c, zbL), 20.5, 1e-3); // zenith, extinction cancels at X = 1
    // The band offset is added to the L value, here 20.5 - 0.4.
    EXPECT_NEAR(SkyBrightness(c, zbR), 20.1, 1e-3);
    // A Moon at or below the horizon adds nothing, whatever its phase.
    for (double alt : {0.0, -20.0}) {
        // Phase 0 is the full Moon and 10 degrees is close to the target, so moonlight would show
        // clearly here if the altitude were ignored. The comparison is exact since the term must
        // be left out, not just be small.
        TSkyConditions m = c;
        m.MoonAltDeg = alt;
        m.MoonPhaseDeg = 0;
        m.MoonSepDeg = 10;
        EXPECT_EQ(SkyBrightness(m, zbL), SkyBrightness(c, zbL));
    }
    TSkyConditions full = c;
    full.MoonAltDeg = 40;
    full.MoonPhaseDeg = 0;
    full.MoonSepDeg = 30;
    TSkyConditions crescent = full;
    crescent.MoonPhaseDeg = 120;
    // Brightness is in magnitudes, so the smaller number is the brighter sky: full Moon, then
    // crescent, then no Moon.
    EXPECT_LT(SkyBrightness(full, zbL), SkyBrightness(crescent, zbL));
    EXPECT_LT(SkyBrightness(crescent, zbL), SkyBrightness(c, zbL));
    // Twilight: none at -18 and below; alone it is 12.5 at -6 before the band offset.
    TSkyConditions t = c;
    t.SunAltDeg = -18;
    EXPECT_EQ(SkyBrightness(t, zbL), SkyBrightness(c, zbL));
    // At 45 mag the night sky adds only about 1e-13 of the twilight's light, far below the
    // tolerance of 1e-6.
    t.SqmZenith = 45; // a sky so dark that only the twilight counts
    t.SunAltDeg = -6;
    EXPECT_NEAR(SkyBrightness(t, zbL), 12.5, 1e-6);
    EXPECT_NEAR(SkyBrightness(t, zbB), 13.1, 1e-6);
    EXPECT_NEAR(NanoLambertToMag(MagToNanoLambert(17.3)), 17.3, 1e-12);
    // Zero light has no finite magnitude, so the conversion has to limit its argument before
    // taking the logarithm.
    EXPECT_TRUE(std::isfinite(NanoLambertToMag(0)));
    // The sky in one pixel: no transparency factor.
    TSkyOptics o;
    TSkyConditions hazy = c;
    hazy.Transparency = 0.1;
    EXPECT_EQ(SkyElectronRate(o, hazy, 1.5), SkyElectronRate(o, c, 1.5));
    // The last argument is the side of a pixel on the sky, so doubling it collects light from four
    // times the area.
    EXPECT_NEAR(SkyElectronRate(o, c, 2) / SkyElectronRate(o, c, 1), 4, 1e-12);
}

TEST(SkyPhotTest, SeeingImageMotionAndMoffat) {
    // Seeing grows with airmass^0.6 and with (wavelength / 500)^-0.2. Two airmasses turn 2 into
    // 3.03, and a wavelength of 50, taken as 100, turns 2 into 2.76.
    EXPECT_NEAR(SeeingAt(2, 2, 500), 2 * std::pow(2.0, 0.6), 1e-12);
    EXPECT_EQ(SeeingAt(2, 0.3, 500), 2);                            // airmass at least 1
    EXPECT_NEAR(SeeingAt(2, 1, 50), 2 * std::pow(0.2, -0.2), 1e-6); // wavelength at least 100
    // Zero seeing or zero aperture must return exactly 0, although the motion otherwise grows as
    // the aperture shrinks.
    EXPECT_EQ(TipTiltRms(0, 80, 550), 0);
    EXPECT_EQ(TipTiltRms(2, 0, 550), 0);
    EXPECT_GT(TipTiltRms(2, 80, 550), 0.3);
    EXPECT_GT(TipTiltRms(2, 80, 550), TipTiltRms(2, 300, 550)); // larger apertures average it out
    // Beta has a lower limit, so 0.5 and 1.01 give the same width. The next line inverts FWHM = 2
    // alpha sqrt(2^(1/beta) - 1): a FWHM of 3 at beta 4.765 gives an alpha of about 3.79.
    EXPECT_EQ(MoffatAlpha(3, 0.5), MoffatAlpha(3, 1.01));
    EXPECT_NEAR(MoffatAlpha(3, 4.765), 3 / (2 * std::sqrt(std::pow(2, 1 / 4.765) - 1)), 1e-12);
    // The half day appears because day number 0 starts at midnight, while Julian days start at
    // noon.
    EXPECT_EQ(JulianDateOf(0), 2415018.5);
}

TEST(SkyPhotTest, FlatFieldVignettingAndDust) {
    TFlatModel f;
    for (double x : {0.0, 17.0, 99.0})
        for (double y : {0.0, 40.0, 79.0})
            EXPECT_EQ(FlatFactor(f, 100, 80, x, y), 1.0);
    f.Vignetting = 1;
    EXPECT_NEAR(FlatFactor(f, 100, 80, 0, 0), 0, 1e-6);
    EXPECT_NEAR(FlatFactor(f, 100, 80, 99, 79), 0, 1e-6);
    // Pixel coordinates count from 0 at pixel centres, so the middle of 100 x 80 pixels is (49.5,
    // 39.5) and opposite corners are darkened equally.
    EXPECT_EQ(FlatFactor(f, 100, 80, 49.5, 39.5), 1);
    f.Vignetting = 3; // clamped to 1
    EXPECT_NEAR(FlatFactor(f, 100, 80, 0, 79), 0, 1e-6);
    // Dust: the same shadows on every call, a soft ring of the given depth.
    TFlatModel d;
    d.DustCount = 3;
    d.DustRadiusPx = 20;
    d.DustDepth = 0.1;
    double lowest = 1;
    int shaded = 0;
    for (int y = 0; y < 300; y += 2)
        for (int x = 0; x < 400; x += 2) {
            const double v = FlatFactor(d, 400, 300, x, y);
            // Calling twice at each point shows that the shadows depend on the model and the
            // position, not on a generator that moves on between calls.
            EXPECT_EQ(v, FlatFactor(d, 400, 300, x, y));
            lowest = std::min(lowest, v);
            shaded += v < 0.999;
        }
    // One shadow of depth 0.1 brings the factor down to about 0.9, which both limits enclose.
    EXPECT_GT(lowest, 0.85);
    EXPECT_LT(lowest, 0.95);
    EXPECT_GT(shaded, 100);
    uint32_t s = 7;
    // The state advances first and the value is taken from its upper 24 bits, so it lies in 0 up
    // to but not including 1. From 7 the state becomes 1025555898 and the value about 0.2388.
    const double u = NextUniform(s);
    EXPECT_EQ(s, 7u * 1664525u + 1013904223u);
    EXPECT_EQ(u, double(s >> 8) / 16777216.0);
}

TEST(SkyPhotTest, ConditionsForAMomentAndTarget) {
    // 2460000.5 is a midnight in UT, so this moment is 21:36.
    const double jd = 2460000.5 + 0.9;
    const TSkyConditions c = SkyConditionsAt(jd, 50, 15, 1.2, 0.4, 19.8, 0.25);
    EXPECT_EQ(c.SqmZenith, 19.8);
    EXPECT_EQ(c.Extinction, 0.25);
    EXPECT_EQ(c.Transparency, 1);
    EXPECT_DOUBLE_EQ(c.TargetAltDeg, SkyAltitude(1.2, 0.4, jd, 50, 15));
    double sra, sdec, mra, mdec;
    SkySunRaDec(jd, sra, sdec);
    SkyMoonRaDec(jd, mra, mdec);
    EXPECT_DOUBLE_EQ(c.SunAltDeg, SkyAltitude(sra, sdec, jd, 50, 15));
    EXPECT_DOUBLE_EQ(c.MoonAltDeg, SkyAltitude(mra, mdec, jd, 50, 15));
    EXPECT_NEAR(c.MoonSepDeg, SkyAngleBetween(mra, mdec, 1.2, 0.4) / kDeg, 1e-12);
    // The phase angle is 180 degrees minus the Moon's distance from the Sun, which makes 0 the
    // full Moon, as SkyBrightness expects.
    EXPECT_NEAR(c.MoonPhaseDeg, 180 - SkyAngleBetween(mra, mdec, sra, sdec) / kDeg, 1e-12);
    // Render record defaults, and the body rate of a non-photometric render.
    const TZorvSkyRender r = DefaultSkyRender();
    EXPECT_EQ(r.Exposure, 10);
    EXPECT_EQ(r.MoffatBeta, 4.765);
    EXPECT_FALSE(r.FastExtended);
    // Without photometry a fixed scale of 2e8 applies: magnitude 5 is a factor of 10^-2, giving
    // 2e6. Optics, conditions and colour do not enter the expected value.
    EXPECT_NEAR(BodyElectronRate(r, 5, 0.8), 2e8 * 0.01, 1e-6);
    TZorvSkyRender p = r;
    p.Photometric = true;
    EXPECT_EQ(BodyElectronRate(p, 5, 0.8), StarElectronRate(p.Optics, p.Conditions, 5, 0.8));
}

// erfa's sidereal time and horizon transform, separations, astropy's Sun and Moon.
TEST(SkyPhotInterop, AltitudeSeparationSunAndMoonAgreeWithErfaAndAstropy) {
    ZORV_REQUIRE_PYTHON("erfa", "astropy", "numpy");
    std::ostringstream in;
    // Seventeen significant digits let a double pass through text and come back unchanged, so both
    // sides compute from the same inputs.
    in.precision(17);
    struct TAlt {
        double Jd, RA, Dec, Lat, Lon;
    };
    // These inputs are kept and indexed again when the answers arrive. They cover latitudes from
    // -60 to 60.9 degrees and nearly a full turn in right ascension.
    std::vector<TAlt> alts;
    for (int k = 0; k < 40; ++k)
        alts.push_back(
            {2451545.0 + k * 311.37, 0.16 * k, std::sin(k * 0.7) * 1.4, -60 + 3.1 * k, -170 + 8.3 * k});
    for (const TAlt& a : alts)
        in << "A " << a.Jd << " " << a.RA << " " << a.Dec << " " << a.Lat << " " << a.Lon << "\n";
    // The S and B inputs are not stored. The reading loop below repeats these formulas, so a
    // change here must be made there too.
    for (int k = 0; k < 40; ++k)
        in << "S " << 0.15 * k << " " << std::sin(k * 1.3) * 1.5 << " " << 6.0 - 0.11 * k << " "
           << std::cos(k * 0.9) * 1.5 << "\n";
    for (int k = 0; k < 30; ++k)
        in << "B " << 2451545.0 + k * 377.31 << "\n";
    for (int alt = 30; alt <= 90; alt += 10)
        in << "Z " << alt << "\n";
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("in.txt"), in.str());
    // The script prints one tagged line for each input line. Sun and Moon are converted to the
    // equinox of each date before printing, since the tested functions are compared in that frame,
    // and no Earth orientation data is downloaded.
    const auto r = zorvtest::RunPython(R"PY(
import sys, warnings
import numpy as np, erfa
from astropy.time import Time
from astropy.coordinates import get_sun, get_body, PrecessedGeocentric, AltAz, EarthLocation, SkyCoord
import astropy.units as u
warnings.simplefilter("ignore")
from astropy.utils import iers
iers.conf.auto_download = False
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "A":
        jd, ra, dec, lat, lon = map(float, f[1:])
        g = erfa.gmst82(jd, 0.0)
        az, el = erfa.hd2ae(g + np.radians(lon) - ra, dec, np.radians(lat))
        print("A %.12f" % np.degrees(el))
    elif f[0] == "S":
        a = list(map(float, f[1:]))
        print("S %.15f" % erfa.seps(a[0], a[1], a[2], a[3]))
    elif f[0] == "B":
        t = Time(float(f[1]), format="jd", scale="utc")
        fr = PrecessedGeocentric(equinox=t, obstime=t)
        sun = get_sun(t)
        moon = get_body("moon", t)
        s = sun.transform_to(fr)
        m = moon.transform_to(fr)
        print("B %.10f %.10f %.10f %.10f %.10f" % (s.ra.rad, s.dec.rad, m.ra.rad, m.dec.rad, moon.separation(sun).deg))
    elif f[0] == "Z":
        loc = EarthLocation(lat=50 * u.deg, lon=15 * u.deg)
        t = Time("2024-03-01T22:00:00")
        fr = AltAz(obstime=t, location=loc)
        c = SkyCoord(az=100 * u.deg, alt=float(f[1]) * u.deg, frame=fr)
        print("Z %.12f %.12f" % (c.alt.deg, c.secz))
)PY",
                                       {dir.file("in.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    std::string tag;
    size_t ia = 0;
    int is = 0, ib = 0;
    double worstSun = 0, worstMoon = 0, worstPhase = 0;
    while (out >> tag) {
        if (tag == "A") {
            double el;
            out >> el;
            const TAlt& a = alts[ia++];
            EXPECT_NEAR(SkyAltitude(a.RA, a.Dec, a.Jd, a.Lat, a.Lon), el, 1e-3) << a.Jd;
        } else if (tag == "S") {
            double sep;
            out >> sep;
            const int k = is++;
            const double r1 = 0.15 * k, d1 = std::sin(k * 1.3) * 1.5, r2 = 6.0 - 0.11 * k,
                         d2 = std::cos(k * 0.9) * 1.5;
            // The two separation functions are held to different accuracy: 1e-6 rad, about 0.2
            // arcseconds, for the first and 1e-9 rad for the second.
            EXPECT_NEAR(SkySeparation(r1, d1, r2, d2), sep, 1e-6);
            EXPECT_NEAR(SkyAngleBetween(r1, d1, r2, d2), sep, 1e-9);
        } else if (tag == "B") {
            double sra, sdec, mra, mdec, elong;
            out >> sra >> sdec >> mra >> mdec >> elong;
            const double jd = 2451545.0 + ib++ * 377.31;
            double ra, dec, ra2, dec2;
            SkySunRaDec(jd, ra, dec);
            SkyMoonRaDec(jd, ra2, dec2);
            // The largest error over the dates is kept and judged once after the loop, so the
            // printed line shows how much margin is left.
            worstSun = std::max(worstSun, SkyAngleBetween(ra, dec, sra, sdec) / kDeg);
            worstMoon = std::max(worstMoon, SkyAngleBetween(ra2, dec2, mra, mdec) / kDeg);
            const double phase = 180 - SkyAngleBetween(ra2, dec2, ra, dec) / kDeg;
            worstPhase = std::max(worstPhase, std::fabs(phase - (180 - elong)));
        } else if (tag == "Z") {
            double alt, secz;
            out >> alt >> secz;
            EXPECT_NEAR(AirmassOf(alt) / secz, 1, 0.005) << alt;
        }
    }
    // Without these counts a script that printed nothing would pass, because the worst errors
    // would still be 0.
    EXPECT_EQ(ia, alts.size());
    EXPECT_EQ(is, 40);
    EXPECT_EQ(ib, 30);
    std::printf("worst Sun %.4f deg, Moon %.3f deg, Moon phase %.3f deg\n", worstSun, worstMoon, worstPhase);
    EXPECT_LT(worstSun, 0.02);
    // Half a degree is about the Moon's apparent diameter.
    EXPECT_LT(worstMoon, 0.5);
    EXPECT_LT(worstPhase, 1.0);
}
