/*
 * Converts magnitudes and sky conditions into electron rates and supplies the geometry and optics
 * around them. SkyConditionsAt places Sun, Moon and target for one moment and site; its result
 * feeds StarElectronRate and SkyElectronRate, which share collecting area, zero point,
 * transmission and quantum efficiency. SkyBrightness sums its light sources in nanoLamberts and
 * returns to magnitudes at the end. Directions are in radians; altitudes, site coordinates and
 * Moon angles are in degrees. No state survives a call, and the dust generator's state belongs to
 * the caller.
 */
#include "ZorvSkyPhot.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

// Both tables are indexed by the enumerator's value, so their entries must stay in the order of
// TZorvBand.
const double kZeroPoint[kZorvBandCount] = {3000000, 750000, 950000, 1300000, 49000, 870000};
const double kSkyOffset[kZorvBandCount] = {0.0, -0.4, 0.0, 0.6, 0.0, 0.0};

// A value outside the enumeration falls back to zbL, which keeps the table lookups in bounds.
int32_t BandIndex(TZorvBand Band) {
    return (Band >= 0 && Band < kZorvBandCount) ? int32_t(Band) : int32_t(zbL);
}

// floor, unlike fmod, also brings negative angles into range: -30 becomes 330.
double Reduce360(double X) {
    return X - std::floor(X / 360.0) * 360.0;
}

double SinOfTerm(double A, double B, double T) {
    return std::sin(Reduce360(A + B * T) * kRad);
}

} // namespace

TZorvSkyRender DefaultSkyRender() {
    return TZorvSkyRender{};
}

double BandZeroPoint(TZorvBand Band) {
    return kZeroPoint[BandIndex(Band)];
}

double BandSkyOffset(TZorvBand Band) {
    return kSkyOffset[BandIndex(Band)];
}

double CollectingArea(const TSkyOptics& Optics) {
    // The limit of 99 percent keeps the area above zero for any real aperture. An unobstructed 80
    // mm gives d = 8 cm and about 50.3 cm^2.
    const double p = std::clamp(Optics.ObstructionPct, 0.0, 99.0);
    const double d = Optics.ApertureMm / 10;
    return kPi / 4 * d * d * (1 - (p / 100) * (p / 100));
}

double BandColorTerm(TZorvBand Band, double BV) {
    // An unknown colour counts as 0.65, where every term is zero. With BV = 1.65 zbR gets -0.55
    // mag, about 1.66 times the flux.
    const double c = std::isnan(BV) ? 0.0 : BV - 0.65;
    switch (Band) {
    case zbR:
    case zbHa:
        return -0.55 * c;
    case zbB:
        return 0.75 * c;
    default:
        return 0;
    }
}

double AirmassOf(double AltDeg) {
    // The negated test also catches NaN, and it keeps a negative base out of pow far below the
    // horizon.
    if (!(AltDeg > 0)) return 40;
    return 1 / (std::sin(AltDeg * kRad) + 0.50572 * std::pow(AltDeg + 6.07995, -1.6364));
}

double SkyAirmass(double AltDeg) {
    const double alt = std::clamp(AltDeg, 0.0, 90.0);
    const double s = std::sin((90 - alt) * kRad);
    // Stays finite at the horizon: 1 / sqrt(0.04) = 5.
    return 1 / std::sqrt(1 - 0.96 * s * s);
}

double StarElectronRate(const TSkyOptics& Optics, const TSkyConditions& Conditions, double Mag, double BV) {
    const double t = std::clamp(Conditions.Transparency, 0.0, 1.0);
    const double m =
        Mag + BandColorTerm(Optics.Band, BV) + AirmassOf(Conditions.TargetAltDeg) * Conditions.Extinction;
    return CollectingArea(Optics) * BandZeroPoint(Optics.Band) * std::pow(10.0, -0.4 * m) *
           Optics.Transmission * Optics.QE * t;
}

double MagToNanoLambert(double M) {
    return 34.08 * std::exp(20.7233 - 0.92104 * M);
}

double NanoLambertToMag(double B) {
    // The floor keeps the logarithm finite for zero or negative brightness; otherwise this inverts
    // MagToNanoLambert.
    return (20.7233 - std::log(std::max(B, 1e-30) / 34.08)) / 0.92104;
}

double SkyBrightness(const TSkyConditions& Conditions, TZorvBand Band) {
    const double k = Conditions.Extinction;
    const double X = SkyAirmass(Conditions.TargetAltDeg);
    // The longer path brightens the airglow by X while extinction dims it: k = 0.2 and X = 2 give
    // 2 * 10^-0.08, about 1.66 times the zenith value.
    const double b0 = MagToNanoLambert(Conditions.SqmZenith) * std::pow(10.0, -0.4 * k * (X - 1)) * X;
    double bm = 0;
    if (Conditions.MoonAltDeg > 0) {
        const double a = std::fabs(Conditions.MoonPhaseDeg);
        // The phase angle is 0 at full Moon, so a larger angle means less light.
        const double I = std::pow(10.0, -0.4 * (3.84 + 0.026 * a + 4e-9 * a * a * a * a));
        const double rho = std::clamp(Conditions.MoonSepDeg, 0.5, 180.0);
        const double cr = std::cos(rho * kRad);
        const double f = std::pow(10.0, 5.36) * (1.06 + cr * cr) + std::pow(10.0, 6.15 - rho / 40);
        // The last factor is the share of light scattered on the way; with zero extinction the
        // Moon adds nothing.
        bm = f * I * std::pow(10.0, -0.4 * k * SkyAirmass(Conditions.MoonAltDeg)) *
             (1 - std::pow(10.0, -0.4 * k * X));
    }
    double bt = 0;
    // Twilight is 21.5 mag/arcsec^2 just above -18 degrees and 12.5 at -6, and keeps brightening
    // as the Sun climbs.
    if (Conditions.SunAltDeg > -18) bt = MagToNanoLambert(12.5 + 0.75 * (-6 - Conditions.SunAltDeg));
    return NanoLambertToMag(b0 + bm + bt) + BandSkyOffset(Band);
}

double SkyElectronRate(const TSkyOptics& Optics, const TSkyConditions& Conditions, double Scale) {
    return CollectingArea(Optics) * Scale * Scale * BandZeroPoint(Optics.Band) *
           std::pow(10.0, -0.4 * SkyBrightness(Conditions, Optics.Band)) * Optics.Transmission * Optics.QE;
}

void StarRgbWeights(double BV, double& R, double& G, double& B) {
    // Weights are relative to green, so BV = 0.65 gives 1, 1, 1 and BV = 1.65 about 1.66, 1, 0.50.
    R = std::pow(10.0, -0.4 * BandColorTerm(zbR, BV));
    G = 1;
    B = std::pow(10.0, -0.4 * BandColorTerm(zbB, BV));
}

double SeeingAt(double SeeingZenith, double Airmass, double WavelengthNm) {
    const float x = std::max(float(Airmass), 1.0f);
    const float l = std::max(float(WavelengthNm), 100.0f);
    return SeeingZenith * std::pow(double(x), 0.6) * std::pow(double(l) / 500.0, -0.2);
}

double TipTiltRms(double Seeing, double ApertureMm, double WavelengthNm) {
    if (!(Seeing > 0) || !(ApertureMm > 0)) return 0;
    const double D = ApertureMm / 1000, lambda = WavelengthNm * 1e-9;
    // The seeing, turned into radians, yields the coherence length. Seeing of 2 arcsec at 500 nm
    // gives r0 of about 0.05 m, and a 200 mm aperture then moves by about 0.69 arcsec rms.
    const double r0 = 0.98 * lambda / (Seeing / 206264.806);
    return std::sqrt(std::pow(D / r0, 5.0 / 3.0) * 0.182 * (lambda / D) * (lambda / D)) * 206264.806;
}

double MoffatAlpha(double Fwhm, double Beta) {
    // The total flux of a Moffat profile diverges at an exponent of 1, so the exponent is held
    // above it.
    const double b = std::max(Beta, 1.01);
    return Fwhm / (2 * std::sqrt(std::pow(2.0, 1 / b) - 1));
}

double JulianDateOf(double DateTime) {
    return DateTime + 2415018.5;
}

void EclipticToEquatorial(double Lon, double Lat, double T, double& RA, double& Dec) {
    const double eps = (23.4393 - 0.013 * T) * kRad;
    const double l = Lon * kRad, b = Lat * kRad;
    // Both arguments are divided by cos(b), which is positive between the poles, so atan2 still
    // finds the right quadrant.
    RA = std::atan2(std::cos(eps) * std::sin(l) - std::sin(eps) * std::tan(b), std::cos(l));
    if (RA < 0) RA += 2 * kPi;
    Dec = std::asin(std::sin(b) * std::cos(eps) + std::cos(b) * std::sin(eps) * std::sin(l));
}

void SkySunRaDec(double Jd, double& RA, double& Dec) {
    const double T = (Jd - 2451545) / 36525;
    const double L = Reduce360(280.46 + 36000.771 * T);
    const double g = Reduce360(357.528 + 35999.05 * T) * kRad;
    const double lambda = L + 1.915 * std::sin(g) + 0.02 * std::sin(2 * g);
    EclipticToEquatorial(lambda, 0, T, RA, Dec);
}

void SkyMoonRaDec(double Jd, double& RA, double& Dec) {
    const double T = (Jd - 2451545) / 36525;
    const double lambda =
        Reduce360(218.32 + 481267.881 * T + 6.29 * SinOfTerm(135, 477198.87, T) -
                  1.27 * SinOfTerm(259.3, -413335.36, T) + 0.66 * SinOfTerm(235.7, 890534.22, T) +
                  0.21 * SinOfTerm(269.9, 954397.74, T) - 0.19 * SinOfTerm(357.5, 35999.05, T) -
                  0.11 * SinOfTerm(186.5, 966404.03, T));
    const double beta = 5.13 * SinOfTerm(93.3, 483202.02, T) + 0.28 * SinOfTerm(228.2, 960400.89, T) -
                        0.28 * SinOfTerm(318.3, 6003.15, T) - 0.17 * SinOfTerm(217.6, -407332.21, T);
    EclipticToEquatorial(lambda, beta, T, RA, Dec);
}

double SkyAltitude(double RA, double Dec, double Jd, double Latitude, double Longitude) {
    const double gmst = Reduce360(280.46061837 + 360.98564736629 * (Jd - 2451545));
    // The hour angle needs no reduction because it enters through its cosine alone.
    const double H = (gmst + Longitude) * kRad - RA;
    const double phi = Latitude * kRad;
    const double s = std::cos(H) * std::cos(Dec) * std::cos(phi) + std::sin(Dec) * std::sin(phi);
    // Rounding can push s slightly past 1, where asin would return NaN.
    return std::asin(std::clamp(s, -1.0, 1.0)) / kRad;
}

double SkyAngleBetween(double RA1, double Dec1, double RA2, double Dec2) {
    const double c = std::sin(Dec1) * std::sin(Dec2) + std::cos(Dec1) * std::cos(Dec2) * std::cos(RA1 - RA2);
    return std::acos(std::clamp(c, -1.0, 1.0));
}

TSkyConditions SkyConditionsAt(double Jd, double Latitude, double Longitude, double RA, double Dec,
                               double Sqm, double Extinction) {
    TSkyConditions c;
    c.SqmZenith = Sqm;
    c.Extinction = Extinction;
    double sra, sdec, mra, mdec;
    SkySunRaDec(Jd, sra, sdec);
    SkyMoonRaDec(Jd, mra, mdec);
    c.TargetAltDeg = SkyAltitude(RA, Dec, Jd, Latitude, Longitude);
    c.SunAltDeg = SkyAltitude(sra, sdec, Jd, Latitude, Longitude);
    c.MoonAltDeg = SkyAltitude(mra, mdec, Jd, Latitude, Longitude);
    c.MoonSepDeg = SkyAngleBetween(mra, mdec, RA, Dec) / kRad;
    // Elongation turned into phase angle: a Moon opposite the Sun gives 180 - 180 = 0, full.
    // Transparency keeps its default here.
    c.MoonPhaseDeg = 180 - SkyAngleBetween(mra, mdec, sra, sdec) / kRad;
    return c;
}

double NextUniform(uint32_t& State) {
    State = State * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so the top 24 are used; the result can be 0
    // but stays below 1.
    return double(State >> 8) * (1.0 / 16777216.0);
}

double FlatFactor(const TFlatModel& Flat, int32_t Width, int32_t Height, double X, double Y) {
    const double cx = (Width - 1) / 2.0, cy = (Height - 1) / 2.0;
    // At the corner r / R is 1 and the loss equals Vignetting; the minimum of 1 avoids dividing by
    // zero on a one-pixel sensor.
    const double R = std::max(double(float(std::hypot(cx, cy))), 1.0);
    const double r = std::hypot(X - cx, Y - cy);
    const double v = std::clamp(Flat.Vignetting, 0.0, 1.0);
    double F = 1 - (r / R) * (r / R) * v;
    if (Flat.DustCount > 0) {
        // Restarting from the seed puts the spots in the same places for each pixel asked, so x
        // must be drawn before y for every spot.
        uint32_t state = uint32_t(Flat.DustSeed);
        const double m = std::max(Flat.DustRadiusPx, 2.0);
        const double e = std::max(0.06 * m, 0.7);
        for (int32_t k = 0; k < Flat.DustCount; ++k) {
            const double x = NextUniform(state) * std::max(1.0, Width - 2 * m) + m;
            const double y = NextUniform(state) * std::max(1.0, Height - 2 * m) + m;
            const double A = std::hypot(X - x, Y - y);
            // Two soft edges, at m and 0.45 m, make a ring. With m = 30 and e = 1.8 the loss is
            // nearly the full DustDepth at A = 20, almost nothing at the centre, and cut off
            // beyond 35.4 pixels.
            if (A <= 3 * e + m)
                F *= 1 - Flat.DustDepth / ((1 + std::exp((A - m) / e)) * (1 + std::exp((0.45 * m - A) / e)));
        }
    }
    return F;
}
