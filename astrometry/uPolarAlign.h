// Geometry of the three-point polar alignment: directions in the observer's horizon frame as
// unit vectors (x north on the horizon, y east, z zenith), rotations about axes, refraction,
// the RA axis through three pointings, its error against the pole, the bolt rotation that moves
// one direction onto another, the removal of the tracking rotation and the choice of a start
// position. Angles are degrees unless a name says radians; all functions are pure.
#pragma once

#include <cstdint>

#include "uCommon.h"

struct TVec3 {
    double x = 0, y = 0, z = 0;
};

struct TPolarError {
    double AltErr = 0; // arcmin, axis altitude minus pole altitude
    double AzErr = 0;  // arcmin on the sky
    double Total = 0;  // arcmin
    double AxisAlt = 0, AxisAz = 0;
};

struct TStartCandidate {
    double HA = 0;   // hours, first point
    int32_t Dir = 1; // +1 RA increases between points ("to the east")
};

TVec3 Vec(double x, double y, double z);
TVec3 VecFromAltAz(double Alt, double Az);
void VecToAltAz(const TVec3& V, double& Alt, double& Az);
double Dot(const TVec3& A, const TVec3& B);
TVec3 Cross(const TVec3& A, const TVec3& B);
TVec3 Sub(const TVec3& A, const TVec3& B);
TVec3 Normalize(const TVec3& V);
// Radians.
double AngleBetween(const TVec3& A, const TVec3& B);
// Rodrigues' rotation; Angle in radians.
TVec3 RotateAbout(const TVec3& V, const TVec3& Axis, double Angle);
// An altitude-bolt tilt by B about the east-west axis, then an azimuth-bolt turn by A about the
// vertical (radians); InverseRotAzAlt undoes it exactly.
TVec3 RotAzAlt(const TVec3& V, double A, double B);
TVec3 InverseRotAzAlt(const TVec3& V, double A, double B);

// RA in hours of date, Time UTC, longitude east positive.
TVec3 EquatorialToVec(double RA, double Dec, TDateTime Time, double Lat, double Lon);
void VecToEquatorial(const TVec3& V, TDateTime Time, double Lat, double Lon, double& RA, double& Dec);
TVec3 PoleVector(double Lat);
TVec3 AxisFromPoints(const TVec3& P1, const TVec3& P2, const TVec3& P3, double Lat);
TPolarError PolarError(const TVec3& Axis, const TVec3& Pole);
// Gauss-Newton for the two bolt angles (radians) with RotAzAlt(From, A, B) ~ To. Iterations, when
// given, receives the number of steps that still moved the answer (the step that only confirms
// convergence is not counted).
void SolveRotation(const TVec3& From, const TVec3& To, double& A, double& B, int32_t* Iterations = nullptr);
int32_t SkyRotationSign(double Lat);
TVec3 DeRotate(const TVec3& V, const TVec3& Axis, double Seconds, double Lat);

// Saemundsson's refraction, true to apparent altitude (degrees); 0 below -1 deg.
double Refraction(double Alt);
double ApparentAlt(double Alt);
double TrueAlt(double App);
TVec3 VecApparent(const TVec3& V);
TVec3 VecTrue(const TVec3& V);

double HourAngleAt(double HA0, double StepDeg, int32_t Dir, int32_t K);
double AltitudeAt(double HA, double Dec, double Lat);
double GalacticLatitude(double RA, double Dec);
// Kind: 1 automatic, 2 near the meridian, 3 east, 4 west. LST in hours, NaN when unknown.
bool ChooseStart(int32_t Kind, double Lat, double StepDeg, double MinAlt, double& HA, double& Dec,
                 int32_t& Dir, double& Lowest, double LST);
