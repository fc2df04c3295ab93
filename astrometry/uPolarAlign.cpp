/*
 * Turns three measured pointings into the direction of a mount's rotation axis, its error against
 * the celestial pole and the two bolt angles that would remove it. Sky coordinates become horizon
 * vectors at the time and site given; AxisFromPoints takes the normal of the plane through three
 * such vectors, PolarError measures it, and SolveRotation inverts RotAzAlt by iteration.
 * ChooseStart works ahead of a run and picks hour angle and declination by a score. Nothing is
 * stored between calls.
 */
#include "uPolarAlign.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "uAstroMath.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

TVec3 Add(const TVec3& A, const TVec3& B) {
    return {A.x + B.x, A.y + B.y, A.z + B.z};
}
TVec3 Scale(const TVec3& A, double S) {
    return {A.x * S, A.y * S, A.z * S};
}
double Clamp1(double V) {
    return std::max(-1.0, std::min(1.0, V));
}

TVec3 WithAltitude(const TVec3& V, double (*Map)(double)) {
    double alt = 0, az = 0;
    VecToAltAz(V, alt, az);
    return VecFromAltAz(Map(alt), az);
}

} // namespace

TVec3 Vec(double x, double y, double z) {
    return {x, y, z};
}

TVec3 VecFromAltAz(double Alt, double Az) {
    const double h = Alt * kDeg, a = Az * kDeg;
    return {std::cos(h) * std::cos(a), std::cos(h) * std::sin(a), std::sin(h)};
}

void VecToAltAz(const TVec3& V, double& Alt, double& Az) {
    const TVec3 n = Normalize(V);
    Alt = std::asin(Clamp1(n.z)) / kDeg;
    Az = std::atan2(n.y, n.x) / kDeg;
    if (Az < 0) Az += 360;
    // A tiny negative azimuth such as -1e-15 becomes exactly 360 after the addition above, hence
    // the second test.
    if (Az >= 360) Az -= 360;
}

double Dot(const TVec3& A, const TVec3& B) {
    return A.x * B.x + A.y * B.y + A.z * B.z;
}

TVec3 Cross(const TVec3& A, const TVec3& B) {
    return {A.y * B.z - A.z * B.y, A.z * B.x - A.x * B.z, A.x * B.y - A.y * B.x};
}

TVec3 Sub(const TVec3& A, const TVec3& B) {
    return {A.x - B.x, A.y - B.y, A.z - B.z};
}

TVec3 Normalize(const TVec3& V) {
    const double l = std::sqrt(Dot(V, V));
    if (l == 0) return V;
    return Scale(V, 1 / l);
}

// The lengths cancel in the quotient, so the inputs need not be unit vectors; near 0 and 180
// degrees this keeps digits that acos of the dot product would lose.
double AngleBetween(const TVec3& A, const TVec3& B) {
    const TVec3 c = Cross(A, B);
    return std::atan2(std::sqrt(Dot(c, c)), Dot(A, B));
}

TVec3 RotateAbout(const TVec3& V, const TVec3& Axis, double Angle) {
    const TVec3 k = Normalize(Axis);
    const double c = std::cos(Angle), s = std::sin(Angle);
    return Add(Add(Scale(V, c), Scale(Cross(k, V), s)), Scale(k, Dot(k, V) * (1 - c)));
}

// Positive B lifts the north horizon point (1, 0, 0) and positive A turns it towards east.
TVec3 RotAzAlt(const TVec3& V, double A, double B) {
    const double cb = std::cos(B), sb = std::sin(B);
    const TVec3 t{cb * V.x - sb * V.z, V.y, cb * V.z + sb * V.x};
    const double ca = std::cos(A), sa = std::sin(A);
    return {ca * t.x - sa * t.y, ca * t.y + sa * t.x, t.z};
}

TVec3 InverseRotAzAlt(const TVec3& V, double A, double B) {
    const double ca = std::cos(-A), sa = std::sin(-A);
    const TVec3 t{ca * V.x - sa * V.y, ca * V.y + sa * V.x, V.z};
    const double cb = std::cos(-B), sb = std::sin(-B);
    return {cb * t.x - sb * t.z, t.y, cb * t.z + sb * t.x};
}

TVec3 EquatorialToVec(double RA, double Dec, TDateTime Time, double Lat, double Lon) {
    double alt = 0, az = 0;
    EquToAltAz(RA, Dec, LocalSiderealTime(Time, Lon), Lat, alt, az);
    return VecFromAltAz(alt, az);
}

void VecToEquatorial(const TVec3& V, TDateTime Time, double Lat, double Lon, double& RA, double& Dec) {
    double alt = 0, az = 0;
    VecToAltAz(V, alt, az);
    AltAzToEqu(alt, az, LocalSiderealTime(Time, Lon), Lat, RA, Dec);
}

TVec3 PoleVector(double Lat) {
    return Lat >= 0 ? VecFromAltAz(Lat, 0) : VecFromAltAz(-Lat, 180);
}

// The three points lie on a circle about the axis, so the normal of their plane is the axis. Its
// sign depends on the direction of travel and is turned to the side of the visible pole.
// Coinciding points give a zero vector, so the spacing has to be checked by the caller.
TVec3 AxisFromPoints(const TVec3& P1, const TVec3& P2, const TVec3& P3, double Lat) {
    TVec3 n = Normalize(Cross(Sub(P2, P1), Sub(P3, P1)));
    if (Dot(n, PoleVector(Lat)) < 0) n = Scale(n, -1);
    return n;
}

TPolarError PolarError(const TVec3& Axis, const TVec3& Pole) {
    TPolarError e;
    double pAlt = 0, pAz = 0;
    VecToAltAz(Axis, e.AxisAlt, e.AxisAz);
    VecToAltAz(Pole, pAlt, pAz);
    e.AltErr = (e.AxisAlt - pAlt) * 60;
    const double d = e.AxisAz - pAz;
    // The azimuth difference is wrapped to -180..180 and shrunk by the cosine of the altitude:
    // 359.5 against 0 gives -0.5 degrees, at altitude 50 about -19.3 arcmin.
    e.AzErr = std::cos(e.AxisAlt * kDeg) * (d - 360 * std::floor((d + 180) / 360)) * 60;
    e.Total = AngleBetween(Axis, Pole) / kDeg * 60;
    return e;
}

void SolveRotation(const TVec3& From, const TVec3& To, double& A, double& B, int32_t* Iterations) {
    constexpr double h = 1e-6;
    A = 0;
    B = 0;
    int32_t n = 0;
    for (int i = 0; i < 20; ++i) {
        const TVec3 f0 = RotAzAlt(From, A, B);
        const TVec3 ja = Scale(Sub(RotAzAlt(From, A + h, B), f0), 1 / h);
        const TVec3 jb = Scale(Sub(RotAzAlt(From, A, B + h), f0), 1 / h);
        const TVec3 r = Sub(To, f0);
        const double saa = Dot(ja, ja), sbb = Dot(jb, jb), sab = Dot(ja, jb);
        const double sar = Dot(ja, r), sbr = Dot(jb, r);
        // The determinant vanishes when one bolt does not move the direction, such as A at the
        // zenith; the angles reached so far then stand.
        const double d = saa * sbb - sab * sab;
        // Also stops on a NaN determinant: no angle comes out of a non-finite direction.
        if (!(std::fabs(d) >= 1e-18)) break;
        const double da = (sbb * sar - sab * sbr) / d, db = (saa * sbr - sab * sar) / d;
        A += da;
        B += db;
        if (std::fabs(da) < 1e-12 && std::fabs(db) < 1e-12) break;
        ++n;
    }
    if (Iterations) *Iterations = n;
}

int32_t SkyRotationSign(double Lat) {
    const TDateTime t0 = EncodeDateTime(2026, 1, 1);
    const TVec3 v0 = EquatorialToVec(0, 0, t0, Lat, 0);
    const TVec3 v1 = EquatorialToVec(0, 0, t0 + 1.0 / 24, Lat, 0);
    const TVec3 vr = RotateAbout(v0, PoleVector(Lat), 0.26251614216306596);
    // One sidereal hour about the pole either meets the star's new place or, turned the wrong way,
    // misses it by about 0.53 rad.
    return AngleBetween(vr, v1) < 0.01 ? 1 : -1;
}

// Takes the tracking back about the mount's axis: 60 s are about 0.25 degrees.
TVec3 DeRotate(const TVec3& V, const TVec3& Axis, double Seconds, double Lat) {
    return RotateAbout(V, Axis, 0.004178074166666667 * Seconds * kPi / 180 * -SkyRotationSign(Lat));
}

double Refraction(double Alt) {
    if (!(Alt >= -1)) return 0;
    return 1.02 / std::tan((Alt + 10.3 / (Alt + 5.11)) * kDeg) / 60;
}

double ApparentAlt(double Alt) {
    return Alt + Refraction(Alt);
}

// The formula runs from true to apparent altitude, so the inverse is found by repeated
// substitution, starting from the apparent value.
double TrueAlt(double App) {
    double h = App;
    for (int i = 0; i < 4; ++i)
        h = App - Refraction(h);
    return h;
}

TVec3 VecApparent(const TVec3& V) {
    return WithAltitude(V, ApparentAlt);
}
TVec3 VecTrue(const TVec3& V) {
    return WithAltitude(V, TrueAlt);
}

double HourAngleAt(double HA0, double StepDeg, int32_t Dir, int32_t K) {
    return HA0 - Dir * K * StepDeg / 15;
}

double AltitudeAt(double HA, double Dec, double Lat) {
    const double v = std::cos(HA * 15 * kDeg) * std::cos(Dec * kDeg) * std::cos(Lat * kDeg) +
                     std::sin(Dec * kDeg) * std::sin(Lat * kDeg);
    return std::asin(Clamp1(v)) / kDeg;
}

double GalacticLatitude(double RA, double Dec) {
    constexpr double dg = 0.47347728280415174;
    const double v = std::cos(RA * 15 * kDeg - 192.85948 * kDeg) * std::cos(dg) * std::cos(Dec * kDeg) +
                     std::sin(dg) * std::sin(Dec * kDeg);
    return std::asin(Clamp1(v)) / kDeg;
}

bool ChooseStart(int32_t Kind, double Lat, double StepDeg, double MinAlt, double& HA, double& Dec,
                 int32_t& Dir, double& Lowest, double LST) {
    HA = 0;
    Dec = 0;
    Dir = 1;
    Lowest = -90;
    bool found = false;
    const double c = 2 * StepDeg / 15;
    TStartCandidate cands[4];
    int n = 0;
    if (Kind == 1 || Kind == 2) {
        // With a 30 degree step c is 4 h, so these two start at -4.25 and 4.25 h and end 0.25 h
        // short of the meridian.
        cands[n++] = {-(c + 0.25), -1};
        cands[n++] = {c + 0.25, 1};
    }
    // The side candidates are centred on 3 h from the meridian: -5, -3, -1 for the same step.
    if (Kind == 1 || Kind == 3) cands[n++] = {-3 - c / 2, -1};
    if (Kind == 1 || Kind == 4) cands[n++] = {3 + c / 2, 1};
    const double s = Lat >= 0 ? 1 : -1;
    double best = -std::numeric_limits<double>::max();
    for (int i = 0; i < n; ++i) {
        for (int step = 0; step <= 6; ++step) {
            const double dec = step * 10 * s;
            double low = 90, g = 0;
            for (int32_t k = 0; k < 3; ++k) {
                const double ha = HourAngleAt(cands[i].HA, StepDeg, cands[i].Dir, k);
                low = std::min(low, AltitudeAt(ha, dec, Lat));
                if (!std::isnan(LST)) g = std::max(g, std::fabs(GalacticLatitude(LST - ha, dec)));
            }
            if (low < MinAlt) continue;
            // Low declination and height count for a position, height up to 50 degrees; galactic
            // latitude beyond 30 counts against it. Dec 0, lowest 40 and g 45 give 15 + 40 - 15 =
            // 40.
            const double score = 15 * std::cos(dec * kDeg) + std::min(low, 50.0) - std::max(g - 30, 0.0);
            if (score > best + 1e-9) {
                best = score;
                HA = cands[i].HA;
                Dec = dec;
                Dir = cands[i].Dir;
                Lowest = low;
                found = true;
            }
        }
    }
    return found;
}
