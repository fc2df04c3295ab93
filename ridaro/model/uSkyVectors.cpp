/*
 * Models mount errors by turning directions into unit vectors, rotating them and reading the
 * angles back. A tilted pole serves as the mount's axis, while the z axis stays that of the sky;
 * the difference between the two rotations is the pointing error. The functions share no state,
 * and the vector helpers work in radians, so degrees and arcseconds are converted on the way in.
 */
#include "uSkyVectors.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

TZorvVec3 Cross(const TZorvVec3& a, const TZorvVec3& b) {
    return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X};
}

double Dot(const TZorvVec3& a, const TZorvVec3& b) {
    return a.X * b.X + a.Y * b.Y + a.Z * b.Z;
}

// Unit tangent toward growing declination, the derivative of VecFromAngles by B.
TZorvVec3 NorthAt(double h, double d) {
    return {-std::cos(h) * std::sin(d), std::sin(h) * std::sin(d), std::cos(d)};
}

// Unit tangent toward falling hour angle; it does not depend on declination.
TZorvVec3 EastAt(double h) {
    return {std::sin(h), std::cos(h), 0};
}

} // namespace

// V must not be zero, since its length is the divisor.
TZorvVec3 VecNormalize(const TZorvVec3& V) {
    const double l = std::sqrt(Dot(V, V));
    return {V.X / l, V.Y / l, V.Z / l};
}

TZorvVec3 VecRotate(const TZorvVec3& V, const TZorvVec3& K, double Angle) {
    const double c = std::cos(Angle), s = std::sin(Angle);
    const TZorvVec3 kv = Cross(K, V);
    const double kd = Dot(K, V) * (1 - c);
    return {V.X * c + kv.X * s + K.X * kd, V.Y * c + kv.Y * s + K.Y * kd, V.Z * c + kv.Z * s + K.Z * kd};
}

TZorvVec3 VecFromAngles(double A, double B) {
    return {std::cos(A) * std::cos(B), -std::sin(A) * std::cos(B), std::sin(B)};
}

// Using atan2 for B keeps precision near the poles and accepts vectors of any length. A lies
// within -pi..pi.
void VecToAngles(const TZorvVec3& V, double& A, double& B) {
    A = -std::atan2(V.Y, V.X);
    B = std::atan2(V.Z, std::hypot(V.X, V.Y));
}

// Azimuth error shrinks with the cosine of latitude: 10 arcmin at 50 degrees tilts the pole by
// about 6.4. Southern latitudes flip both signs.
TZorvVec3 MisalignedPole(const TMountErrorModel& Model) {
    const double s = Model.LatitudeDeg >= 0 ? 1.0 : -1.0;
    const double k = 60 * kRadPerArcsec;
    return VecNormalize(
        {s * Model.PolarAltArcmin * k, s * std::cos(Model.LatitudeDeg * kRad) * Model.PolarAzArcmin * k, 1});
}

TMountErrorModel DefaultMountErrors() {
    return TMountErrorModel{};
}

double PeriodicErrorAt(const TMountErrorModel& Model, double T) {
    const double drift = Model.DriftRAArcsecPerS * T;
    // The negated test also catches a NaN period.
    if (Model.PEArcsec == 0 || !(Model.PEPeriodS > 0)) return drift;
    const double p0 = Model.PEPhaseDeg * kRad;
    const double p = p0 + 2 * kPi * T / Model.PEPeriodS;
    const double r = Model.PE2ndRatio;
    // Subtracting the value at T = 0 makes the error start from zero. With amplitude 10, period
    // 480, phase 0, ratio 0.3 and no drift, T = 120 gives about 6.1.
    return Model.PEArcsec * (std::sin(p) + r * std::sin(2 * p + 0.7)) + drift -
           Model.PEArcsec * (std::sin(p0) + r * std::sin(2 * p0 + 0.7));
}

void ApplyPolarError(const TMountErrorModel& Model, double H, double D, double& HOut, double& DOut) {
    HOut = H;
    DOut = D;
    const TZorvVec3 P = MisalignedPole(Model);
    // This is z cross P, the axis that carries the true pole onto P. It vanishes when the two
    // coincide, and normalising it would then divide by zero.
    TZorvVec3 k{-P.Y, P.X, 0};
    if (std::sqrt(Dot(k, k)) < 1e-15) return;
    k = VecNormalize(k);
    // Rounding could push P.Z just above 1, where acos gives NaN.
    const double angle = std::acos(std::clamp(P.Z, -1.0, 1.0));
    const TZorvVec3 w = VecRotate(VecFromAngles(H * kRad, D * kRad), k, angle);
    double a, b;
    VecToAngles(w, a, b);
    HOut = a / kRad;
    DOut = b / kRad;
}

TZorvSkyView PointingWithErrors(const TMountErrorModel& Model, const TZorvSkyView& View, double T) {
    TZorvSkyView r = View;
    const TZorvVec3 P = MisalignedPole(Model);
    const TZorvVec3 Z{0, 0, 1};
    const double h0 = Model.HourAngleDeg * kRad;
    const double d = View.Dec;
    TZorvVec3 S = VecFromAngles(h0, d);
    const TZorvVec3 N = NorthAt(h0, d), E = EastAt(h0);
    const double pa = View.PA * kRad;
    TZorvVec3 U{std::cos(pa) * N.X + std::sin(pa) * E.X, std::cos(pa) * N.Y + std::sin(pa) * E.Y,
                std::cos(pa) * N.Z + std::sin(pa) * E.Z};
    const double phi = kEarthRadPerSecond * T;
    // Negative turns raise the hour angle, so the mount follows the sky about P; the positive turn
    // about Z then takes out the sky's motion. Without errors the two cancel.
    const double beta = -(phi + PeriodicErrorAt(Model, T) * kRadPerArcsec);
    S = VecRotate(VecRotate(S, P, beta), Z, phi);
    U = VecRotate(VecRotate(U, P, beta), Z, phi);
    double h, dd;
    VecToAngles(S, h, dd);
    r.Dec = dd + Model.DriftDecArcsecPerS * T * kRadPerArcsec;
    // Hour angle and right ascension run opposite ways. The wrap to 0..2 pi also removes a
    // full-turn jump in h.
    const double ra = View.RA + (h0 - h);
    r.RA = ra - 2 * kPi * std::floor(ra / (2 * kPi));
    const TZorvVec3 N2 = NorthAt(h, r.Dec), E2 = EastAt(h);
    const double deg = std::atan2(Dot(U, E2), Dot(U, N2)) / kRad;
    // Wraps to 0..360: -10 becomes 350.
    r.PA = deg - 360 * std::floor(deg / 360);
    return r;
}
