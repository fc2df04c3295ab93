/*
 * Checks the astronomy helpers against values that can be worked out by hand, and against each
 * other by going there and back. Right ascension and sidereal time are in hours while declination,
 * altitude, azimuth and latitude are in degrees, so a factor of 15 appears wherever the two meet.
 * Results come back through reference arguments, and Precess overwrites its inputs, which makes
 * the order of its calls matter. Differences in right ascension go through HourAngle so that
 * values on either side of 0 h count as close.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DecimalCommaLocale.h"
#include "uAstroMath.h"

TEST(AstroMath, WrapAndHourAngleRanges) {
    EXPECT_DOUBLE_EQ(Wrap24(-1), 23);
    EXPECT_DOUBLE_EQ(Wrap24(24), 0);
    EXPECT_DOUBLE_EQ(Wrap360(725), 5);
    EXPECT_DOUBLE_EQ(Wrap360(-90), 270);
    // 13 h east of the meridian is 11 h west: the range is [-12, 12).
    EXPECT_DOUBLE_EQ(HourAngle(13, 0), 11);
    // Exactly half a turn falls on the negative end, so +12 is not a result.
    EXPECT_DOUBLE_EQ(HourAngle(12, 0), -12);
    // The hour angle is the second argument minus the first, 12 - 10 = 2; swapping them flips the
    // sign.
    EXPECT_DOUBLE_EQ(HourAngle(10, 12), 2);
}

TEST(AstroMath, JulianDateOfJ2000) {
    EXPECT_DOUBLE_EQ(JulianDate(EncodeDateTime(2000, 1, 1, 12)), 2451545.0);
    // Julian days begin at noon, so a midnight ends in .5.
    EXPECT_DOUBLE_EQ(JulianDate(EncodeDateTime(1899, 12, 30)), 2415018.5);
}

TEST(AstroMath, TextFormsOfRightAscensionAndDeclination) {
    const std::string dash = "\u2013", minus = "\u2212";
    struct Case { double v; const char *ra, *fitsRa; };
    // 23.99999 h is 0.036 s short of 24 h: the seconds round to 60.0, the carry runs through
    // minutes and hours, and the hour must then wrap to 00.
    const Case ra[] = {{5.5, "05h 30m 00.0s", "05 30 00.0"},
                       {5.0875, "05h 05m 15.0s", "05 05 15.0"},
                       {23.99999, "00h 00m 00.0s", "00 00 00.0"},
                       {-1.0, "23h 00m 00.0s", "23 00 00.0"},
                       {12.0 + 5.3 / 3600, "12h 00m 05.3s", "12 00 05.3"},
                       // 59.96 s with one decimal carries into the next minute and hour
                       {(59 + 59.96 / 60) / 60, "01h 00m 00.0s", "01 00 00.0"}};
    for (const auto& c : ra) {
        EXPECT_EQ(FormatRA(c.v), c.ra) << c.v;
        EXPECT_EQ(FormatFitsRA(c.v), c.fitsRa) << c.v;
    }
    struct DecCase { double v; std::string dec, fitsDec; };
    // -0.0001 degree is -0.36 arc seconds and rounds to zero, yet keeps its minus, so the sign has
    // to come from the value before rounding. The display form uses the typographic minus, the
    // FITS form the ASCII hyphen.
    const DecCase dec[] = {{-0.5, minus + "00\u00b0 30\u2032 00\u2033", "-00 30 00"},
                           {-0.0001, minus + "00\u00b0 00\u2032 00\u2033", "-00 00 00"},
                           {45.5125, "+45\u00b0 30\u2032 45\u2033", "+45 30 45"},
                           {0.0, "+00\u00b0 00\u2032 00\u2033", "+00 00 00"},
                           {-89.99999, minus + "90\u00b0 00\u2032 00\u2033", "-90 00 00"}};
    for (const auto& c : dec) {
        EXPECT_EQ(FormatDec(c.v), c.dec) << c.v;
        EXPECT_EQ(FormatFitsDec(c.v), c.fitsDec) << c.v;
    }
    EXPECT_EQ(FormatRA(NAN), dash);
    EXPECT_EQ(FormatDec(NAN), dash);
}

TEST(AstroMath, SplitSexagesimalRoundsTiesToEven) {
    int32_t u, m;
    double s;
    SplitSexagesimal(-(1 + 2.0 / 60 + 3.25 / 3600), 1, u, m, s); // 3.25 s -> 3.2 (tie to even)
    // The input is negative but the parts describe its magnitude; a caller has to take the sign
    // from the value itself.
    EXPECT_EQ(u, 1);
    EXPECT_EQ(m, 2);
    EXPECT_NEAR(s, 3.2, 1e-12);
    // This tie tells the rounding rules apart: half-up would give 1 here, while for 1.5 both rules
    // give 2.
    SplitSexagesimal(0.5 / 3600, 0, u, m, s); // 0.5 s -> 0
    EXPECT_EQ(s, 0);
    SplitSexagesimal(1.5 / 3600, 0, u, m, s); // 1.5 s -> 2
    EXPECT_EQ(s, 2);
}

TEST(AstroMath, ParseSexagesimalAcceptsTheUsualForms) {
    struct Case { const char* text; double value; };
    // The sign must survive a zero first field, as in -00:30. Unit marks only separate the fields:
    // in 1'2" the 1 is still whole units and the 2 minutes. 200 passes because ranges are left to
    // ParseRA and ParseDec.
    const Case good[] = {{"12:30:45", 12.5125},
                         {"12h30m45s", 12.5125},
                         {"12 30 45.5", 12 + 30 / 60.0 + 45.5 / 3600},
                         {"\u221212\u00b0 30\u2032", -12.5},
                         {"+45d30m", 45.5},
                         {"12,5", 12.5},
                         {"  -00:30  ", -0.5},
                         {"10\u00b0 20\u2032 30\u2033", 10 + 20 / 60.0 + 30 / 3600.0},
                         {"200", 200},
                         {"1'2\"", 1 + 2 / 60.0}};
    for (const auto& c : good) {
        double v = -1;
        EXPECT_TRUE(ParseSexagesimal(c.text, v)) << c.text;
        EXPECT_NEAR(v, c.value, 1e-12) << c.text;
    }
    const char* bad[] = {"12:60", "1 2 3 4", "12a", "", "   ", "-", "1.2.3", "12:30:60", "12 x", "++5", "."};
    for (const char* text : bad) {
        // Starting from -1 shows that a failed parse writes 0 and does not just leave the variable
        // alone.
        double v = -1;
        EXPECT_FALSE(ParseSexagesimal(text, v)) << text;
        EXPECT_EQ(v, 0) << text;
    }
}

TEST(AstroMath, ParseRaAndDecCheckTheirRanges) {
    double v;
    // Declination includes both ends of -90 to 90, while right ascension includes 0 but not 24.
    EXPECT_FALSE(ParseDec("90.0001", v));
    EXPECT_TRUE(ParseDec("-90", v));
    EXPECT_EQ(v, -90);
    EXPECT_TRUE(ParseDec("+89:59:59", v));
    EXPECT_FALSE(ParseRA("24", v));
    EXPECT_FALSE(ParseRA("-1", v));
    EXPECT_TRUE(ParseRA("23:59:59.9", v));
    // Read as plain arithmetic this would be 13.02 h and in range, so it is the minutes field that
    // is refused.
    EXPECT_FALSE(ParseRA("12h 61m", v));
}

TEST(AstroMath, TextFormsIgnoreADecimalCommaLocale) {
    DecimalCommaLocale loc;
    REQUIRE_DECIMAL_COMMA(loc);
    EXPECT_EQ(FormatRA(12.0 + 5.3 / 3600), "12h 00m 05.3s");
    EXPECT_EQ(FormatFitsRA(5.5), "05 30 00.0");
    double v = 0;
    EXPECT_TRUE(ParseSexagesimal("12.5", v));
    EXPECT_EQ(v, 12.5);
    EXPECT_TRUE(ParseSexagesimal("12,25", v));
    EXPECT_EQ(v, 12.25);
}

TEST(AstroMath, PrecessionSkipsTinyIntervalsAndRoundTrips) {
    double ra = 5.5, dec = 20;
    // An interval of 0.005 day is skipped, so the inputs must come back unchanged to the last bit.
    Precess(ra, dec, J2000JD, J2000JD + 0.005);
    EXPECT_EQ(ra, 5.5);
    EXPECT_EQ(dec, 20);
    Precess(ra, dec, J2000JD, J2000JD);
    EXPECT_EQ(ra, 5.5);
    EXPECT_EQ(dec, 20);

    const double later = J2000JD + 25 * 365.25;
    Precess(ra, dec, J2000JD, later);
    // About 50" a year in longitude: a clear change after 25 years ...
    EXPECT_GT(std::fabs(ra - 5.5) * 15 * 3600 + std::fabs(dec - 20) * 3600, 500);
    // ... and back to where it started.
    Precess(ra, dec, later, J2000JD);
    // ra and dec were replaced by the first long step, so this compares the result of both steps
    // with the start.
    EXPECT_NEAR(ra, 5.5, 1e-9);
    EXPECT_NEAR(dec, 20, 1e-8);

    double ra2 = 23.999, dec2 = 89.9; // near the pole and across 0 h
    Precess(ra2, dec2, J2000JD, later);
    EXPECT_GE(ra2, 0);
    EXPECT_LT(ra2, 24);
    EXPECT_LE(dec2, 90);
}

TEST(AstroMath, HorizontalCoordinatesInvertEquatorial) {
    const double lat = 49.2;
    for (double ra : {0.0, 3.3, 11.9, 18.25})
        for (double dec : {-60.0, -5.0, 0.0, 45.0, 85.0}) {
            double alt, az, ra2, dec2;
            EquToAltAz(ra, dec, 7.5, lat, alt, az);
            EXPECT_GE(az, 0);
            EXPECT_LT(az, 360);
            AltAzToEqu(alt, az, 7.5, lat, ra2, dec2);
            EXPECT_NEAR(dec2, dec, 1e-9);
            EXPECT_NEAR(std::fabs(HourAngle(ra2, ra)), 0, 1e-9); // equal modulo 24 h
        }
    // On the meridian south of the zenith: azimuth 180.
    double alt, az;
    // Right ascension equals sidereal time, so the hour angle is 0 and the altitude is 90 - 49.2 =
    // 40.8.
    EquToAltAz(6, 0, 6, lat, alt, az);
    EXPECT_NEAR(alt, 90 - lat, 1e-9);
    EXPECT_NEAR(az, 180, 1e-9);
}

TEST(AstroMath, FieldRotationAndSeparation) {
    EXPECT_TRUE(std::isnan(FieldRotationRate(89.6, 0, 50)));
    EXPECT_TRUE(std::isnan(FieldRotationRate(-89.6, 0, 50)));
    EXPECT_TRUE(std::isnan(FieldRotationRate(NAN, 0, 50)));
    // With all three angles zero the rate is the sidereal one, 15.041067 degrees an hour or
    // 0.25068445 a minute. It falls to zero due east, where the cosine of the azimuth vanishes.
    EXPECT_NEAR(FieldRotationRate(0, 0, 0), 0.25068445, 1e-12);
    EXPECT_NEAR(FieldRotationRate(60, 90, 40), 0, 1e-12);

    EXPECT_NEAR(AngularSeparation(0, 0, 6, 0), 90, 1e-9);
    // Seen from the pole the whole equator is 90 degrees away, whatever the right ascensions.
    EXPECT_NEAR(AngularSeparation(3, 90, 17, 0), 90, 1e-9);
    // One hour across 0 h. The great circle is slightly shorter than the arc along the parallel,
    // 15 * cos 10 = 14.77 degrees, hence the wide tolerance.
    EXPECT_NEAR(AngularSeparation(23.5, 10, 0.5, 10), 15 * std::cos(10 * M_PI / 180), 0.02);
    EXPECT_EQ(AngularSeparation(7, -20, 7, -20), 0);
    EXPECT_NEAR(AngularSeparation(0, 0, 12, 0), 180, 1e-9);
}

TEST(AstroMath, SunNearTheMarchEquinox) {
    // The equinox of 2024 fell on March 20 at 03:06 UTC.
    double ra, dec;
    SunRaDec(EncodeDateTime(2024, 3, 20, 3, 6), ra, dec);
    // The right ascension may fall just below 24 h here, which HourAngle turns into a small
    // difference.
    EXPECT_NEAR(HourAngle(ra, 0) * 15, 0, 0.02);
    EXPECT_NEAR(dec, 0, 0.02);
    // At the equator at local noon the Sun stands almost overhead.
    EXPECT_GT(SunAltitude(EncodeDateTime(2024, 3, 20, 12, 7), 0, 0), 88);
}
