/*
 * Computes the places of the planets and the Moon and derives their brightness, phase and drawing
 * angles. SkyBodyPosition drives the rest: it negates the Earth's heliocentric vector to get the
 * Sun, then either sums the lunar series and precesses the result to J2000, or solves the planet's
 * orbit with light time. Both branches deliver J2000 equatorial radians, so the steps after them
 * are common. The shift to the observing site comes after phase, elongation and Saturn's angles,
 * which therefore stay geocentric. The tables are constant and no changing state is shared.
 */
#include "ZorvSkyBodies.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kAuKm = 149597870.7;
constexpr double kObliquityJ2000 = 0.4090926102968565;

// Indexed by TZorvBody, like the radii below; a change to the enum's order must be repeated in
// both tables and in kBodyRow.
const std::array<std::string, kZorvBodyCount> kBodyNames = {"Mercury", "Venus",  "Mars",    "Jupiter",
                                                            "Saturn",  "Uranus", "Neptune", "Moon"};
constexpr double kRadiusKm[kZorvBodyCount] = {2440.5, 6051.8, 3396.2, 71492, 60268, 25559, 24764, 1737.4};

// Approximate Keplerian elements (mean ecliptic and equinox J2000, valid 1800-2050): a, e, I,
// L, longitude of perihelion, node, each followed by its rate per Julian century.
constexpr double kElements[8][12] = {
    {0.38709927, 0.00000037, 0.20563593, 0.00001906, 7.00497902, -0.00594749, 252.25032350, 149472.67411175,
     77.45779628, 0.16047689, 48.33076593, -0.12534081},
    {0.72333566, 0.00000390, 0.00677672, -0.00004107, 3.39467605, -0.00078890, 181.97909950, 58517.81538729,
     131.60246718, 0.00268329, 76.67984255, -0.27769418},
    {1.00000261, 0.00000562, 0.01671123, -0.00004392, -0.00001531, -0.01294668, 100.46457166, 35999.37244981,
     102.93768193, 0.32327364, 0.0, 0.0},
    {1.52371034, 0.00001847, 0.09339410, 0.00007882, 1.84969142, -0.00813131, -4.55343205, 19140.30268499,
     -23.94362959, 0.44441088, 49.55953891, -0.29257343},
    {5.20288700, -0.00011607, 0.04838624, -0.00013253, 1.30439695, -0.00183714, 34.39644051, 3034.74612775,
     14.72847983, 0.21252668, 100.47390909, 0.20469106},
    {9.53667594, -0.00125060, 0.05386179, -0.00050991, 2.48599187, 0.00193609, 49.95424423, 1222.49362201,
     92.59887831, -0.41897216, 113.66242448, -0.28867794},
    {19.18916464, -0.00196176, 0.04725744, -0.00004397, 0.77263783, -0.00242939, 313.23810451, 428.48202785,
     170.95427630, 0.40805281, 74.01692503, 0.04240589},
    {30.06992276, 0.00026291, 0.00859048, 0.00005105, 1.77004347, 0.00035372, -55.12002969, 218.45945325,
     44.96476227, -0.32241464, 131.78422574, -0.00508664},
};
// Maps a body to its row in kElements. Row 2 is the Earth-Moon barycentre and is left out, so Mars
// (2) uses row 3. The Moon has no entry and must not be looked up here.
constexpr int32_t kBodyRow[7] = {0, 1, 3, 4, 5, 6, 7};

// Periodic terms of the Moon's longitude and distance (multipliers of D, M, M', F; sum l in
// 1e-6 degree; sum r in 1e-3 km), the 32 largest.
struct TMoonLR {
    int8_t D, M, Mp, F;
    int32_t L, R;
};
// The first row, for example, adds 6.288774 degrees * sin(M') to the longitude and -20905.355 km *
// cos(M') to the distance.
constexpr TMoonLR kMoonLR[32] = {
    {0, 0, 1, 0, 6288774, -20905355}, {2, 0, -1, 0, 1274027, -3699111}, {2, 0, 0, 0, 658314, -2955968},
    {0, 0, 2, 0, 213618, -569925},    {0, 1, 0, 0, -185116, 48888},     {0, 0, 0, 2, -114332, -3149},
    {2, 0, -2, 0, 58793, 246158},     {2, -1, -1, 0, 57066, -152138},   {2, 0, 1, 0, 53322, -170733},
    {2, -1, 0, 0, 45758, -204586},    {0, 1, -1, 0, -40923, -129620},   {1, 0, 0, 0, -34720, 108743},
    {0, 1, 1, 0, -30383, 104755},     {2, 0, 0, -2, 15327, 10321},      {0, 0, 1, 2, -12528, 0},
    {0, 0, 1, -2, 10980, 79661},      {4, 0, -1, 0, 10675, -34782},     {0, 0, 3, 0, 10034, -23210},
    {4, 0, -2, 0, 8548, -21636},      {2, 1, -1, 0, -7888, 24208},      {2, 1, 0, 0, -6766, 30824},
    {1, 0, -1, 0, -5163, -8379},      {1, 1, 0, 0, 4987, -16675},       {2, -1, 1, 0, 4036, -12831},
    {2, 0, 2, 0, 3994, -10445},       {4, 0, 0, 0, 3861, -11650},       {2, 0, -3, 0, 3665, 14403},
    {0, 1, -2, 0, -2689, -7003},      {2, 0, -1, 2, -2602, 0},          {2, -1, -2, 0, 2390, 10056},
    {1, 0, 1, 0, -2348, 6322},        {2, -2, 0, 0, 2236, -9884},
};
// Periodic terms of the Moon's latitude (sum b in 1e-6 degree), the 14 largest.
struct TMoonB {
    int8_t D, M, Mp, F;
    int32_t B;
};
constexpr TMoonB kMoonB[14] = {
    {0, 0, 0, 1, 5128122}, {0, 0, 1, 1, 280602},  {0, 0, 1, -1, 277693}, {2, 0, 0, -1, 173237},
    {2, 0, -1, 1, 55413},  {2, 0, -1, -1, 46271}, {2, 0, 0, 1, 32573},   {0, 0, 2, 1, 17198},
    {2, 0, 1, -1, 9266},   {0, 0, 2, -1, 8822},   {2, -1, 0, -1, 8216},  {2, 0, -2, -1, 4324},
    {2, 0, 1, 1, 4200},    {2, 1, 0, -1, -3359},
};

// Saturn's north pole (J2000).
constexpr double kSaturnPoleRA = 0.7084116900919784;
constexpr double kSaturnPoleDec = 1.457995697238503;

// Floor, unlike fmod, brings negative angles up into range too: -0.1 becomes 2 pi - 0.1.
double Norm2Pi(double X) {
    return X - std::floor(X / (2 * kPi)) * 2 * kPi;
}

TZorvVec3 Sub(const TZorvVec3& A, const TZorvVec3& B) {
    return {A.X - B.X, A.Y - B.Y, A.Z - B.Z};
}
double Dot(const TZorvVec3& A, const TZorvVec3& B) {
    return A.X * B.X + A.Y * B.Y + A.Z * B.Z;
}
double Len(const TZorvVec3& A) {
    return std::sqrt(Dot(A, A));
}

} // namespace

double NormDeg360(double X) {
    // For -30 the floor is -1, which gives 330.
    return X - std::floor(X / 360.0) * 360.0;
}

const std::string& BodyName(TZorvBody Body) {
    // The function returns a reference, so the answer for an unknown body must outlive the call;
    // hence a static empty string.
    static const std::string empty;
    if (Body < 0 || Body >= kZorvBodyCount) return empty;
    return kBodyNames[size_t(Body)];
}

double BodyRadiusKm(TZorvBody Body) {
    if (Body < 0 || Body >= kZorvBodyCount) return 0;
    return kRadiusKm[Body];
}

// Values and rates alternate in the table: index 3 reads columns 6 and 7. Row must be 0..7 and
// Index 0..5, as neither is checked.
double OrbitalElement(int32_t Row, int32_t Index, double T) {
    return kElements[Row][2 * Index] + kElements[Row][2 * Index + 1] * T;
}

// Solves Kepler's equation for the position within the orbital plane, then turns that plane into
// the ecliptic frame. The result holds for the moment T exactly as given; light time is the
// caller's task.
TZorvVec3 HeliocentricPosition(int32_t Row, double T) {
    const double a = OrbitalElement(Row, 0, T);
    const double e = OrbitalElement(Row, 1, T);
    const double I = OrbitalElement(Row, 2, T) * kDeg;
    const double L = OrbitalElement(Row, 3, T);
    const double peri = OrbitalElement(Row, 4, T);
    const double node = OrbitalElement(Row, 5, T);
    // The mean longitude runs to many turns (Mercury gains about 149473 degrees a century), so the
    // anomaly is reduced before it enters the iteration.
    const double M = NormDeg360(L - peri) * kDeg;
    const double w = (peri - node) * kDeg;
    const double O = node * kDeg;
    double E = M + e * std::sin(M);
    // Newton's method on M = E - e * sin(E). The divisor stays positive because e is below 1 for
    // the tabulated orbits; the pass limit ends the loop even if the correction never drops below
    // the threshold.
    for (int i = 0; i < 20; ++i) {
        const double d = (M - (E - e * std::sin(E))) / (1 - e * std::cos(E));
        E += d;
        if (std::fabs(d) < 1e-12) break;
    }
    // Coordinates in the orbital plane with the Sun at the origin and the x axis towards
    // perihelion. At E = 0 this gives xp = a * (1 - e) and yp = 0, about 0.983 AU for row 2.
    const double xp = a * (std::cos(E) - e);
    const double yp = a * std::sqrt(1 - e * e) * std::sin(E);
    const double cw = std::cos(w), sw = std::sin(w), cO = std::cos(O), sO = std::sin(O), cI = std::cos(I),
                 sI = std::sin(I);
    TZorvVec3 v;
    // Rotation by the argument of perihelion, the inclination and the node. The point has no
    // component across its orbital plane, so the third column of the matrix is not needed.
    v.X = (cw * cO - sw * sO * cI) * xp + (-sw * cO - cw * sO * cI) * yp;
    v.Y = (cw * sO + sw * cO * cI) * xp + (-sw * sO + cw * cO * cI) * yp;
    v.Z = (sw * sI) * xp + (cw * sI) * yp;
    return v;
}

// Turns the vector about the x axis by the fixed J2000 obliquity, so V must be in the J2000
// ecliptic. A zero vector yields distance and declination 0 instead of a division by zero.
void EclipticVectorToRaDec(const TZorvVec3& V, double& RA, double& Dec, double& Dist) {
    const double ce = std::cos(kObliquityJ2000), se = std::sin(kObliquityJ2000);
    const double X = V.X;
    const double Y = V.Y * ce - V.Z * se;
    const double Z = V.Z * ce + V.Y * se;
    Dist = std::sqrt(X * X + Y * Y + Z * Z);
    RA = std::atan2(Y, X);
    if (RA < 0) RA += 2 * kPi;
    // Rounding can push the ratio slightly beyond 1, where asin would return NaN; the clamps
    // elsewhere in these functions serve the same end.
    Dec = Dist > 0 ? std::asin(std::clamp(Z / Dist, -1.0, 1.0)) : 0;
}

// Goes from the mean equinox of T back to J2000, in place: z is taken off first and zeta last, the
// reverse of precessing forward. At T = 0 the three angles vanish and only the reduction of RA to
// 0..2 pi remains.
void PrecessToJ2000(double& RA, double& Dec, double T) {
    const double as = kDeg / 3600.0;
    const double zeta = (2306.2181 * T + 0.30188 * T * T + 0.017998 * T * T * T) * as;
    const double z = (2306.2181 * T + 1.09468 * T * T + 0.018203 * T * T * T) * as;
    const double theta = (2004.3109 * T - 0.42665 * T * T - 0.041833 * T * T * T) * as;
    const double a = RA - z;
    const double cd = std::cos(Dec), sd = std::sin(Dec);
    const double ra0 =
        std::atan2(cd * std::sin(a), std::cos(theta) * cd * std::cos(a) + std::sin(theta) * sd) - zeta;
    const double dec0 =
        std::asin(std::clamp(std::cos(theta) * sd - std::sin(theta) * cd * std::cos(a), -1.0, 1.0));
    RA = Norm2Pi(ra0);
    Dec = dec0;
}

void MoonEclipticPosition(double Jd, double& Lambda, double& Beta, double& DistKm) {
    const double T = (Jd - 2451545.0) / 36525.0;
    const double Lp = NormDeg360(218.3164477 + 481267.88123421 * T);
    const double D = NormDeg360(297.8501921 + 445267.1114034 * T);
    const double M = NormDeg360(357.5291092 + 35999.0502909 * T);
    const double Mp = NormDeg360(134.9633964 + 477198.8675055 * T);
    const double F = NormDeg360(93.272095 + 483202.0175233 * T);
    const double A1 = NormDeg360(119.75 + 131.849 * T);
    const double A2 = NormDeg360(53.09 + 479264.29 * T);
    const double A3 = NormDeg360(313.45 + 481266.484 * T);
    // Terms that contain the Sun's anomaly M shrink along with the eccentricity of the Earth's
    // orbit: one factor of E for a multiplier of 1 or -1, two for 2 or -2. A quarter century after
    // J2000, E is about 0.99937.
    const double E = 1 - 0.002516 * T - 0.0000074 * T * T;
    double sl = 0, sr = 0, sb = 0;
    for (const TMoonLR& t : kMoonLR) {
        const double arg = (t.D * D + t.M * M + t.Mp * Mp + t.F * F) * kDeg;
        double f = 1;
        if (std::abs(t.M) == 1) f = E;
        if (std::abs(t.M) == 2) f = E * E;
        sl += f * t.L * std::sin(arg);
        sr += f * t.R * std::cos(arg);
    }
    for (const TMoonB& t : kMoonB) {
        const double arg = (t.D * D + t.M * M + t.Mp * Mp + t.F * F) * kDeg;
        // The latitude table has no multiplier of 2 or -2 for M, so the squared factor is not
        // needed here.
        const double f = std::abs(t.M) == 1 ? E : 1.0;
        sb += f * t.B * std::sin(arg);
    }
    // Small additive terms in the same 1e-6 degree units as the sums; they have to go in before
    // the scaling below.
    sl += 3958 * std::sin(A1 * kDeg) + 1962 * std::sin((Lp - F) * kDeg) + 318 * std::sin(A2 * kDeg);
    sb += -2235 * std::sin(Lp * kDeg) + 382 * std::sin(A3 * kDeg) + 175 * std::sin((A1 - F) * kDeg) +
          175 * std::sin((A1 + F) * kDeg) + 127 * std::sin((Lp - Mp) * kDeg) -
          115 * std::sin((Lp + Mp) * kDeg);
    Lambda = NormDeg360(Lp + sl / 1e6);
    Beta = sb / 1e6;
    DistKm = 385000.56 + sr / 1000.0;
}

// Uses the obliquity of date because Lambda and Beta refer to the equinox of date. The result must
// pass through PrecessToJ2000 before it can be compared with J2000 coordinates.
void MoonRaDecOfDate(double Lambda, double Beta, double T, double& RA, double& Dec) {
    const double eps = (23.4392911 - 0.0130042 * T) * kDeg;
    const double l = Lambda * kDeg, b = Beta * kDeg;
    RA = std::atan2(std::sin(l) * std::cos(eps) - std::tan(b) * std::sin(eps), std::cos(l));
    if (RA < 0) RA += 2 * kPi;
    Dec = std::asin(
        std::clamp(std::sin(b) * std::cos(eps) + std::cos(b) * std::sin(eps) * std::sin(l), -1.0, 1.0));
}

double BodySeparation(double RA1, double Dec1, double RA2, double Dec2) {
    return std::acos(std::clamp(
        std::cos(RA1 - RA2) * std::cos(Dec1) * std::cos(Dec2) + std::sin(Dec1) * std::sin(Dec2), -1.0, 1.0));
}

// Direction from the first point to the second, counted from north through east. A second point
// due north gives 0; one slightly to the east, with larger RA, gives about 90.
double BodyPositionAngle(double RA1, double Dec1, double RA2, double Dec2) {
    const double y = std::sin(RA2 - RA1) * std::cos(Dec2);
    const double x = std::cos(Dec1) * std::sin(Dec2) - std::sin(Dec1) * std::cos(Dec2) * std::cos(RA2 - RA1);
    return NormDeg360(std::atan2(y, x) / kDeg);
}

// Shifts a geocentric place to the one seen from a site on a spherical Earth. DistKm must not be
// 0. At 384400 km rho is 0.0166, a shift of up to about 0.95 degree for the Moon, while a planet
// at 1 AU moves by at most some 9 arcseconds.
void TopocentricCorrection(double& RA, double& Dec, double DistKm, double Jd, double LatDeg, double LonDeg) {
    const double gmst = NormDeg360(280.46061837 + 360.98564736629 * (Jd - 2451545.0));
    const double H = (LonDeg + gmst) * kDeg - RA;
    const double rho = 6378.14 / DistKm;
    const double phi = LatDeg * kDeg;
    const double A = std::cos(Dec) - rho * std::cos(phi) * std::cos(H);
    const double dRA = std::atan2(-rho * std::cos(phi) * std::sin(H), A);
    // Needs the original Dec and the RA shift found just above, so the two outputs are written
    // only after this.
    const double dec = std::atan2((std::sin(Dec) - rho * std::sin(phi)) * std::cos(dRA), A);
    RA = Norm2Pi(RA + dRA);
    Dec = dec;
}

// Distance term plus a polynomial in the phase angle. Jupiter at R = 5.2, Delta = 4.2 and phase 0
// gives 6.70 - 9.395, about -2.7. The Moon falls into the default, as SkyBodyPosition uses its own
// formula for it.
double PlanetMagnitude(TZorvBody Body, double R, double Delta, double PhaseDeg) {
    const double m0 = 5 * std::log10(R * Delta);
    const double i = PhaseDeg;
    switch (Body) {
    case zbyMercury:
        return m0 - 0.613 + 0.06328 * i - 0.0016336 * i * i + 0.000033644 * std::pow(i, 3) -
               3.4265e-7 * std::pow(i, 4) + 1.6893e-9 * std::pow(i, 5) - 3.0334e-12 * std::pow(i, 6);
    case zbyVenus:
        return m0 - 4.384 - 0.001044 * i + 0.0003687 * i * i - 2.814e-6 * std::pow(i, 3) +
               8.938e-9 * std::pow(i, 4);
    case zbyMars:
        return m0 - 1.601 + 0.02267 * i - 0.0001302 * i * i;
    case zbyJupiter:
        return m0 - 9.395 - 0.00037 * i + 0.000616 * i * i;
    case zbySaturn:
        return m0 - 8.914 + 0.026 * i;
    case zbyUranus:
        return m0 - 7.11 + 0.002 * i;
    case zbyNeptune:
        return m0 - 7;
    default:
        return 0;
    }
}

TZorvBodyPos SkyBodyPosition(TZorvBody Body, double Jd, double LatDeg, double LonDeg) {
    TZorvBodyPos p{};
    p.Body = Body;
    if (Body < 0 || Body >= kZorvBodyCount) return p;
    const double T = (Jd - 2451545.0) / 36525.0;
    const TZorvVec3 earth = HeliocentricPosition(2, T);
    double sunRA, sunDec, sunDist;
    // Seen from the Earth, the Sun lies opposite to the Earth's heliocentric vector. Both branches
    // need it for the elongation, and the limb angle needs it at the end.
    EclipticVectorToRaDec({-earth.X, -earth.Y, -earth.Z}, sunRA, sunDec, sunDist);

    if (Body == zbyMoon) {
        double lambda, beta, distKm;
        MoonEclipticPosition(Jd, lambda, beta, distKm);
        MoonRaDecOfDate(lambda, beta, T, p.RA, p.Dec);
        // Has to come before BodySeparation, since the Sun's coordinates are already J2000.
        PrecessToJ2000(p.RA, p.Dec, T);
        p.DistAU = distKm / kAuKm;
        p.SunDistAU = sunDist;
        const double psi = BodySeparation(sunRA, sunDec, p.RA, p.Dec);
        p.Elongation = psi / kDeg;
        const double R = sunDist;
        // Solves the Sun-Moon-Earth triangle for the angle at the Moon. An elongation of 180
        // degrees gives phase angle 0, full moon; an elongation of 0 makes the second argument
        // negative and gives 180, new moon.
        p.PhaseAngle = std::atan2(R * std::sin(psi), p.DistAU - R * std::cos(psi)) / kDeg;
        const double i = p.PhaseAngle;
        // At the mean distance of 384400 km the last term is 0, so a full moon has -12.73 and a
        // half moon at 90 degrees about -12.73 + 2.34 + 0.26 = -10.13.
        p.Mag = -12.73 + 0.026 * std::fabs(i) + 4e-9 * std::pow(i, 4) + 5 * std::log10(distKm / 384400.0);
    } else {
        const int32_t row = kBodyRow[Body];
        double tau = 0;
        TZorvVec3 planet, geo;
        // Light needs 0.00578 day per AU, so the planet is seen where it stood tau days ago: about
        // 42 minutes for 5 AU. The first pass gives the true distance and the next two refine it;
        // the Earth stays at T throughout.
        for (int pass = 0; pass < 3; ++pass) {
            planet = HeliocentricPosition(row, T - tau / 36525.0);
            geo = Sub(planet, earth);
            tau = Len(geo) * 0.0057755183;
        }
        EclipticVectorToRaDec(geo, p.RA, p.Dec, p.DistAU);
        p.SunDistAU = Len(planet);
        // The angle at the planet lies between the directions to the Sun and to the Earth. Both
        // vectors here point the opposite way, and the two signs cancel in the product.
        p.PhaseAngle = std::acos(std::clamp(Dot(planet, geo) / (p.SunDistAU * p.DistAU), -1.0, 1.0)) / kDeg;
        p.Elongation = BodySeparation(sunRA, sunDec, p.RA, p.Dec) / kDeg;
        p.Mag = PlanetMagnitude(Body, p.SunDistAU, p.DistAU, p.PhaseAngle);
        if (Body == zbySaturn) {
            const TZorvVec3 u{std::cos(p.Dec) * std::cos(p.RA), std::cos(p.Dec) * std::sin(p.RA),
                              std::sin(p.Dec)};
            const TZorvVec3 pole{std::cos(kSaturnPoleDec) * std::cos(kSaturnPoleRA),
                                 std::cos(kSaturnPoleDec) * std::sin(kSaturnPoleRA),
                                 std::sin(kSaturnPoleDec)};
            // u points from the Earth to Saturn, so -u is the way back; its component along the
            // pole is the sine of the Earth's latitude over the rings, positive when the north
            // side is in view.
            p.RingTilt = std::asin(std::clamp(-Dot(u, pole), -1.0, 1.0)) / kDeg;
            p.PoleAngle = BodyPositionAngle(p.RA, p.Dec, kSaturnPoleRA, kSaturnPoleDec);
        }
    }
    // DistAU is not changed by the shift, so the semi-diameter below still refers to the Earth's
    // centre, whereas the limb angle is taken from the shifted place.
    if (!std::isnan(LatDeg) && !std::isnan(LonDeg))
        TopocentricCorrection(p.RA, p.Dec, p.DistAU * kAuKm, Jd, LatDeg, LonDeg);
    // For the Moon at 384400 km, 1737.4 / 384400 gives about 932 arcseconds.
    p.SemiDiamArcsec = std::atan(kRadiusKm[Body] / (p.DistAU * kAuKm)) / kDeg * 3600.0;
    p.LimbAngle = BodyPositionAngle(p.RA, p.Dec, sunRA, sunDec);
    return p;
}
