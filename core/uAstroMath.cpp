/*
 * Converts between times, sky coordinates and their texts, from sidereal time and the Sun's
 * position to precession and sexagesimal input. Right ascensions, hour angles and sidereal times
 * are in hours and other angles in degrees, so hours are multiplied by 15 before they reach the
 * trigonometric helpers. A time passes through JulianDate into LocalSiderealTime, whose result
 * EquToAltAz turns into an hour angle; SunAltitude runs that whole chain. The formatters share the
 * rounding of SplitSexagesimal, and ParseRA and ParseDec add range checks to ParseSexagesimal.
 */
#include "uAstroMath.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// TDateTime 0 (1899-12-30 00:00) as an astronomical Julian date.
constexpr double kDateTimeZeroJD = 2415018.5;

// Display texts of an unknown value and of a negative declination.
constexpr const char* kEnDash = "\u2013";
constexpr const char* kMinusSign = "\u2212";

double SinD(double d) { return std::sin(d * kDeg); }
double CosD(double d) { return std::cos(d * kDeg); }
// Rounding can push a computed sine just past 1, where asin would return NaN; a NaN argument
// passes through unchanged.
double Clamp1(double x) { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Parts of abs(X) with the seconds rounded to Decimals places; the rounding is done on an
// integer count of the smallest unit so that no floating-point remainder can show 60.0 s.
struct TSexagesimal {
    int32_t Units = 0, Minutes = 0;
    double Seconds = 0;
};

TSexagesimal Split(double X, int Decimals) {
    TSexagesimal r;
    SplitSexagesimal(X, Decimals, r.Units, r.Minutes, r.Seconds);
    return r;
}

std::string FormatHours(double RA, const char* Format) {
    TSexagesimal p = Split(Wrap24(RA), 1);
    if (p.Units >= 24) p.Units -= 24; // 23h 59m 59.96s rounds up to a full day
    return fmt::sprintf(Format, p.Units, p.Minutes, p.Seconds);
}

std::string FormatDegrees(double Dec, const char* Plus, const char* Minus, const char* Format) {
    const TSexagesimal p = Split(Dec, 0);
    // The sign comes from Dec because Split drops it: -0.5 has 0 units and would otherwise lose
    // its minus. The seconds are already whole, so lround only changes the type.
    return fmt::sprintf(Format, Dec >= 0 ? Plus : Minus, p.Units, p.Minutes, int(std::lround(p.Seconds)));
}

} // namespace

double JulianDate(TDateTime T) { return T + kDateTimeZeroJD; }

// floor rounds towards minus infinity, so negative input wraps upwards as well: -1 becomes 23.
double Wrap24(double H) { return H - std::floor(H / 24.0) * 24.0; }
double Wrap360(double D) { return D - std::floor(D / 360.0) * 360.0; }

double LocalSiderealTime(TDateTime T, double Longitude) {
    const double d = JulianDate(T) - J2000JD;
    const double t = d / 36525.0;
    // Greenwich sidereal time in degrees, for T in universal time. Longitude is added, so east is
    // positive and 15 degrees east add one hour.
    const double gmst = 280.46061837 + 360.98564736629 * d + 0.000387933 * t * t - t * t * t / 38710000.0;
    return Wrap24((gmst + Longitude) / 15.0);
}

// Adding 12 before the wrap and removing it afterwards centres the range on the meridian: RA 23 at
// LST 1 gives 2, not -22. Positive means west.
double HourAngle(double RA, double LST) { return Wrap24(LST - RA + 12.0) - 12.0; }

void SunRaDec(TDateTime T, double& RA, double& Dec) {
    const double n = JulianDate(T) - J2000JD;
    const double L = Wrap360(280.46 + 0.9856474 * n);
    const double g = Wrap360(357.528 + 0.9856003 * n);
    // The sine terms turn the Sun's mean longitude into its true one; its ecliptic latitude is
    // taken as zero, which shortens the two formulas below.
    const double lambda = L + 1.915 * SinD(g) + 0.020 * SinD(2 * g);
    const double eps = 23.439 - 0.0000004 * n;
    RA = Wrap24(std::atan2(CosD(eps) * SinD(lambda), CosD(lambda)) / kDeg / 15.0);
    Dec = std::asin(Clamp1(SinD(eps) * SinD(lambda))) / kDeg;
}

double SunAltitude(TDateTime T, double Latitude, double Longitude) {
    double ra, dec, alt, az;
    SunRaDec(T, ra, dec);
    EquToAltAz(ra, dec, LocalSiderealTime(T, Longitude), Latitude, alt, az);
    return alt;
}

void EquToAltAz(double RA, double Dec, double LST, double Latitude, double& Alt, double& Az) {
    const double h = HourAngle(RA, LST) * 15.0;
    const double sinAlt = SinD(Latitude) * SinD(Dec) + CosD(Latitude) * CosD(Dec) * CosD(h);
    Alt = std::asin(Clamp1(sinAlt)) / kDeg;
    // Azimuth runs from north through east: at hour angle -6 h and declination 0 the arguments are
    // 1 and about 0, giving 90. atan2 keeps the quadrant that asin or acos would lose.
    Az = Wrap360(std::atan2(-SinD(h) * CosD(Dec), CosD(Latitude) * SinD(Dec) - SinD(Latitude) * CosD(Dec) * CosD(h)) /
                 kDeg);
}

// Same formulas as EquToAltAz with altitude and azimuth in the places of declination and hour
// angle. LST and Latitude must be those of the observation, or RA and Dec come out shifted.
void AltAzToEqu(double Alt, double Az, double LST, double Latitude, double& RA, double& Dec) {
    const double sinDec = SinD(Latitude) * SinD(Alt) + CosD(Latitude) * CosD(Alt) * CosD(Az);
    Dec = std::asin(Clamp1(sinDec)) / kDeg;
    const double h =
        std::atan2(-SinD(Az) * CosD(Alt), CosD(Latitude) * SinD(Alt) - SinD(Latitude) * CosD(Alt) * CosD(Az)) / kDeg;
    RA = Wrap24(LST - h / 15.0);
}

double FieldRotationRate(double Alt, double Az, double Latitude) {
    // The division by cos(Alt) grows without bound towards the zenith, so the last half degree
    // yields NaN instead of a huge rate.
    if (std::isnan(Alt) || std::isnan(Az) || std::isnan(Latitude) || std::fabs(Alt) > 89.5) return kNaN;
    return 0.25068445 * CosD(Latitude) * CosD(Az) / CosD(Alt);
}

void Precess(double& RA, double& Dec, double FromJD, double ToJD) {
    // For epochs this close the coordinates stay exactly as given, without a trip through the
    // trigonometry.
    if (std::fabs(ToJD - FromJD) < 0.01) return;
    // T is the starting epoch in Julian centuries from J2000 and t the span to cover; they differ
    // only in case, and swapping them gives wrong angles.
    const double T = (FromJD - J2000JD) / 36525.0;
    const double t = (ToJD - FromJD) / 36525.0;
    const double base = 2306.2181 + 1.39656 * T - 0.000139 * T * T;
    const double zeta = base * t + (0.30188 - 0.000344 * T) * t * t + 0.017998 * t * t * t;
    const double z = base * t + (1.09468 + 0.000066 * T) * t * t + 0.018203 * t * t * t;
    const double theta = (2004.3109 - 0.85330 * T - 0.000217 * T * T) * t - (0.42665 + 0.000217 * T) * t * t -
                         0.041833 * t * t * t;
    // The polynomials give arcseconds. The rotation then adds zeta to the right ascension, tilts
    // by theta and adds z.
    const double zetaD = zeta / 3600.0, zD = z / 3600.0, thetaD = theta / 3600.0;
    const double a = RA * 15.0 + zetaD;
    const double d = Dec;
    const double y = CosD(d) * SinD(a);
    const double x = CosD(thetaD) * CosD(d) * CosD(a) - SinD(thetaD) * SinD(d);
    RA = Wrap24((std::atan2(y, x) / kDeg + zD) / 15.0);
    Dec = std::asin(Clamp1(SinD(thetaD) * CosD(d) * CosD(a) + CosD(thetaD) * SinD(d))) / kDeg;
}

void PrecessJ2000ToNow(double& RA, double& Dec) { Precess(RA, Dec, J2000JD, JulianDate(NowUTC())); }
void PrecessNowToJ2000(double& RA, double& Dec) { Precess(RA, Dec, JulianDate(NowUTC()), J2000JD); }

double AngularSeparation(double RA1, double Dec1, double RA2, double Dec2) {
    const double dRa = (RA2 - RA1) * 15.0;
    const double dDec = Dec2 - Dec1;
    const double sRa = SinD(dRa / 2), sDec = SinD(dDec / 2);
    // The haversine form stays accurate for tiny separations, where acos of a cosine would not. RA
    // needs no wrapping: 23.9 and 0.1 differ by -357 degrees, yet give 3.
    double h = sRa * sRa * CosD(Dec1) * CosD(Dec2) + sDec * sDec;
    h = h < 0 ? 0 : (h > 1 ? 1 : h);
    return 2.0 * std::asin(std::sqrt(h)) / kDeg;
}

void SplitSexagesimal(double X, int Decimals, int32_t& Units, int32_t& Minutes, double& Seconds) {
    if (Decimals < 0) Decimals = 0;
    if (Decimals > 9) Decimals = 9;
    double scale = 1;
    for (int i = 0; i < Decimals; ++i) scale *= 10;
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    const double total = std::nearbyint(std::fabs(X) * 3600.0 * scale);
    // Written as a negation so that NaN, which fails every comparison, enters the branch too. With
    // 9 decimals the limit is reached at X = 2500.
    if (!(total < 9e15)) { // NaN, infinite, or beyond exact integer arithmetic
        Units = std::isnan(X) ? 0 : std::numeric_limits<int32_t>::max();
        Minutes = 0;
        Seconds = std::isnan(X) ? kNaN : 0;
        return;
    }
    // Splitting the rounded count carries upwards by itself: 1.99999 with 0 decimals is 7200
    // seconds, hence 2, 0, 0 and not 1, 59, 60.
    const int64_t n = int64_t(total);
    const int64_t perMinute = int64_t(60 * scale), perUnit = int64_t(3600 * scale);
    const int64_t units = n / perUnit;
    Units = units > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(units);
    Minutes = int32_t(n % perUnit / perMinute);
    Seconds = double(n % perMinute) / scale;
}

std::string FormatRA(double RA) {
    if (std::isnan(RA)) return kEnDash;
    return FormatHours(RA, "%.2dh %.2dm %04.1fs");
}

std::string FormatDec(double Dec) {
    if (std::isnan(Dec)) return kEnDash;
    return FormatDegrees(Dec, "+", kMinusSign, "%s%.2d\u00b0 %.2d\u2032 %.2d\u2033");
}

// The FITS variants use plain ASCII, the character set of FITS headers, so the minus of FormatDec
// cannot serve there.
std::string FormatFitsRA(double RA) { return FormatHours(RA, "%.2d %.2d %04.1f"); }

std::string FormatFitsDec(double Dec) { return FormatDegrees(Dec, "+", "-", "%s%.2d %.2d %.2d"); }

bool ParseSexagesimal(const std::string& Text, double& Value) {
    Value = 0;
    std::string s = TrimText(Text);
    // Display symbols become plain characters first, so text from FormatDec can be read back. A
    // comma counts as a decimal point, not as a separator.
    ReplaceAll(s, kMinusSign, "-");
    ReplaceAll(s, "\u00b0", " ");
    ReplaceAll(s, "\u2032", " ");
    ReplaceAll(s, "\u2033", " ");
    ReplaceAll(s, ",", ".");

    bool negative = false;
    // The sign is taken off before the numbers are read, so "-0 30" still gives -0.5. A sign
    // further on makes the parse fail.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    // The added separator makes the loop finish the last number too.
    s += ' ';

    std::vector<double> numbers;
    std::string current;
    for (const char c : s) {
        if ((c >= '0' && c <= '9') || c == '.') {
            current += c;
            continue;
        }
        switch (c) {
        case '\t': case ' ': case '"': case '\'': case ':':
        case 'D': case 'd': case 'H': case 'h': case 'M': case 'm': case 'S': case 's':
            break;
        default:
            return false;
        }
        if (current.empty()) continue;
        double v = 0;
        const auto [ptr, ec] = std::from_chars(current.data(), current.data() + current.size(), v);
        // The pointer check rejects a partly read number such as "1.2.3", where conversion stops
        // at the second point.
        if (ec != std::errc() || ptr != current.data() + current.size()) return false;
        numbers.push_back(v);
        current.clear();
    }
    if (numbers.empty() || numbers.size() > 3) return false;
    // Minutes and seconds must stay below 60, while the first number has no limit here.
    if (numbers.size() > 1 && numbers[1] >= 60) return false;
    if (numbers.size() > 2 && numbers[2] >= 60) return false;
    double v = numbers[0];
    if (numbers.size() > 1) v += numbers[1] / 60.0;
    if (numbers.size() > 2) v += numbers[2] / 3600.0;
    // "-12 30 36" sums to 12 + 0.5 + 0.01 and returns -12.51.
    Value = negative ? -v : v;
    return true;
}

// On a range failure Value keeps the parsed number: "24:00" returns false with Value 24.
bool ParseRA(const std::string& Text, double& Value) {
    return ParseSexagesimal(Text, Value) && Value >= 0 && Value < 24;
}

bool ParseDec(const std::string& Text, double& Value) {
    return ParseSexagesimal(Text, Value) && std::fabs(Value) <= 90;
}
