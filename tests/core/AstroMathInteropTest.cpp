// The astronomy maths against ERFA (the IAU's reference routines, through pyerfa) and astropy.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "TestSupport.h"
#include "uAstroMath.h"

namespace {

// Each request line is "<kind> <numbers...>"; the oracle answers "R <kind> <numbers...>" in the
// same order (other output, such as warnings, is ignored).
const char* kOracle = R"PY(
import sys, math, warnings
import numpy as np
import erfa
warnings.simplefilter("ignore")
out = []
for line in sys.stdin.read().splitlines():
    f = line.split()
    if not f:
        continue
    kind, v = f[0], [float(x) for x in f[1:]]
    if kind == "gmst":                       # JD -> GMST hours (IAU 1982)
        out.append("R gmst %.15f" % (erfa.gmst82(v[0], 0.0) * 12 / math.pi))
    elif kind == "prec":                     # ra h, dec deg, from JD, to JD -> ra h, dec deg
        zeta, z, theta = erfa.prec76(v[2], 0.0, v[3], 0.0)
        r = np.identity(3)
        r = erfa.rz(-zeta, r); r = erfa.ry(theta, r); r = erfa.rz(-z, r)
        p = erfa.rxp(r, erfa.s2c(v[0] * math.pi / 12, v[1] * math.pi / 180))
        ra, dec = erfa.c2s(p)
        out.append("R prec %.15f %.15f" % ((ra * 12 / math.pi) % 24, dec * 180 / math.pi))
    elif kind == "pmat":                     # J2000 -> mean equator of date, as eraPmat76
        p = erfa.rxp(erfa.pmat76(v[2], 0.0), erfa.s2c(v[0] * math.pi / 12, v[1] * math.pi / 180))
        ra, dec = erfa.c2s(p)
        out.append("R pmat %.15f %.15f" % ((ra * 12 / math.pi) % 24, dec * 180 / math.pi))
    elif kind == "hd2ae":                    # ha h, dec deg, lat deg -> alt deg, az deg
        az, el = erfa.hd2ae(v[0] * math.pi / 12, v[1] * math.pi / 180, v[2] * math.pi / 180)
        out.append("R hd2ae %.15f %.15f" % (el * 180 / math.pi, az * 180 / math.pi))
    elif kind == "ae2hd":                    # alt deg, az deg, lat deg -> ha h, dec deg
        ha, dec = erfa.ae2hd(v[1] * math.pi / 180, v[0] * math.pi / 180, v[2] * math.pi / 180)
        out.append("R ae2hd %.15f %.15f" % (ha * 12 / math.pi, dec * 180 / math.pi))
    elif kind == "sun":                      # JD (UTC) -> apparent ra h, dec deg of date
        from astropy.utils import iers
        iers.conf.auto_download = False
        from astropy.time import Time
        from astropy.coordinates import get_sun, TETE
        t = Time(v[0], format="jd", scale="utc")
        s = get_sun(t).transform_to(TETE(obstime=t))
        out.append("R sun %.15f %.15f" % (s.ra.hour, s.dec.degree))
print("\n".join(out))
)PY";

struct TOracle {
    std::string requests;
    void Add(const std::string& kind, std::initializer_list<double> values) {
        requests += kind;
        for (double v : values) requests += fmt::format(" {:.17g}", v);
        requests += '\n';
    }
    // The answers, one vector per request.
    std::vector<std::vector<double>> Run() const {
        const auto r = zorvtest::RunProgram({zorvtest::kDebianPython, "-c", kOracle}, requests);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<std::vector<double>> answers;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("R ", 0) != 0) continue;
            std::istringstream fields(line.substr(2));
            std::string kind;
            fields >> kind;
            std::vector<double> v;
            for (double x; fields >> x;) v.push_back(x);
            answers.push_back(v);
        }
        return answers;
    }
};

// Dates spread over a century, with odd times of day.
std::vector<TDateTime> SampleDates() {
    return {EncodeDateTime(1950, 1, 1, 0, 0), EncodeDateTime(1987, 4, 10, 19, 21), EncodeDateTime(2000, 1, 1, 12),
            EncodeDateTime(2013, 8, 17, 3, 44, 12), EncodeDateTime(2026, 12, 21, 22, 5, 59),
            EncodeDateTime(2049, 6, 30, 7, 30)};
}

} // namespace

// Our sidereal time is the IAU 1982 polynomial written in degrees of the day count; ERFA's
// eraGmst82 is the same polynomial in seconds of time. They differ only in rounding of the large
// day-count product (about 1e-9 h), so 1e-7 h (0.4 ms of time) is tight but safe.
TEST(AstroMathInterop, SiderealTimeMatchesEraGmst82) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy");
    TOracle oracle;
    const auto dates = SampleDates();
    for (TDateTime t : dates) oracle.Add("gmst", {JulianDate(t)});
    const auto ref = oracle.Run();
    ASSERT_EQ(ref.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
        EXPECT_NEAR(HourAngle(LocalSiderealTime(dates[i], 0), ref[i][0]), 0, 1e-7) << i;
        // East longitude adds to the sidereal time.
        EXPECT_NEAR(HourAngle(LocalSiderealTime(dates[i], -71.25), Wrap24(ref[i][0] - 71.25 / 15)), 0, 1e-7) << i;
    }
}

// Precession uses the IAU 1976 angles, as eraPrec76/eraPmat76 do, and applies the rotation
// rigorously; the only differences are rounding in the trigonometry: 1e-8 degree (0.04 mas).
TEST(AstroMathInterop, PrecessionMatchesEraPmat76AndPrec76) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy");
    struct Star { double ra, dec; };
    const Star stars[] = {{0.0, 0.0}, {2.53, 89.26}, {5.92, 7.41}, {12.0, -60.5}, {18.62, 38.78}, {23.99, -89.0}};
    const double epochs[] = {J2000JD - 50 * 365.25, J2000JD + 26.97 * 365.25, J2000JD + 100 * 365.25};
    TOracle oracle;
    for (const auto& s : stars)
        for (double jd : epochs) {
            oracle.Add("pmat", {s.ra, s.dec, jd});
            oracle.Add("prec", {s.ra, s.dec, epochs[0], jd}); // from an epoch other than J2000
        }
    const auto ref = oracle.Run();
    ASSERT_EQ(ref.size(), std::size(stars) * std::size(epochs) * 2);
    size_t k = 0;
    for (const auto& s : stars)
        for (double jd : epochs) {
            double ra = s.ra, dec = s.dec;
            Precess(ra, dec, J2000JD, jd);
            const double cosDec = std::cos(dec * M_PI / 180);
            EXPECT_NEAR(HourAngle(ra, ref[k][0]) * 15 * cosDec, 0, 1e-8) << s.ra << " " << s.dec << " " << jd;
            EXPECT_NEAR(dec, ref[k][1], 1e-8);
            ++k;
            ra = s.ra, dec = s.dec;
            Precess(ra, dec, epochs[0], jd);
            if (std::fabs(jd - epochs[0]) >= 0.01) {
                EXPECT_NEAR(HourAngle(ra, ref[k][0]) * 15 * std::cos(dec * M_PI / 180), 0, 1e-8) << s.ra << " " << jd;
                EXPECT_NEAR(dec, ref[k][1], 1e-8);
            }
            ++k;
        }
}

// The horizontal transforms are exact spherical trigonometry on both sides: 1e-9 degree.
TEST(AstroMathInterop, HorizontalTransformsMatchEraHd2aeAndAe2hd) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy");
    struct Case { double ha, dec, lat; };
    std::vector<Case> cases;
    for (double ha : {-11.5, -6.0, -0.7, 0.0, 2.25, 9.0})
        for (double dec : {-70.0, -10.0, 0.0, 33.3, 80.0})
            for (double lat : {-33.9, 0.0, 49.2, 78.2}) cases.push_back({ha, dec, lat});
    TOracle oracle;
    for (const auto& c : cases) oracle.Add("hd2ae", {c.ha, c.dec, c.lat});
    for (const auto& c : cases) {
        double alt, az;
        EquToAltAz(10.0 - c.ha, c.dec, 10.0, c.lat, alt, az);
        oracle.Add("ae2hd", {alt, az, c.lat});
    }
    const auto ref = oracle.Run();
    ASSERT_EQ(ref.size(), cases.size() * 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const double lst = 10.0, ra = lst - c.ha;
        double alt, az;
        EquToAltAz(ra, c.dec, lst, c.lat, alt, az);
        EXPECT_NEAR(alt, ref[i][0], 1e-9) << c.ha << " " << c.dec << " " << c.lat;
        if (std::fabs(alt) < 89.9) { // azimuth is undefined at the zenith
            EXPECT_NEAR(std::remainder(az - ref[i][1], 360), 0, 1e-9) << c.ha << " " << c.dec << " " << c.lat;
        }

        const auto& back = ref[cases.size() + i];
        double ra2, dec2;
        AltAzToEqu(alt, az, lst, c.lat, ra2, dec2);
        EXPECT_NEAR(dec2, back[1], 1e-9);
        if (std::fabs(dec2) < 89.9) {
            EXPECT_NEAR(HourAngle(ra2, lst - back[0]), 0, 1e-9);
        }
    }
}

// The Sun of the low-precision almanac formula is good to about 0.01 degree between 1950 and
// 2050; astropy's full ephemeris, as apparent place of date, is the reference. 0.02 degree
// leaves room for the formula's own error and nothing more.
TEST(AstroMathInterop, SunPositionMatchesAstropyWithinTheFormulasAccuracy) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy", "astropy");
    TOracle oracle;
    const auto dates = SampleDates();
    for (TDateTime t : dates) oracle.Add("sun", {JulianDate(t)});
    const auto ref = oracle.Run();
    ASSERT_EQ(ref.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
        double ra, dec;
        SunRaDec(dates[i], ra, dec);
        EXPECT_NEAR(HourAngle(ra, ref[i][0]) * 15 * std::cos(dec * M_PI / 180), 0, 0.02) << i;
        EXPECT_NEAR(dec, ref[i][1], 0.02) << i;
    }
}
