// How a real equatorial mount misses the sky: a polar axis tilted away from the celestial pole
// and a worm gear with periodic error. Unit 3-vectors in the hour-angle frame (x toward hour
// angle 0 on the equator, z toward the pole); no state.
#pragma once

#include "ZorvRidAro.h"
#include "ZorvSkyBodies.h"

struct TMountErrorModel {
    double LatitudeDeg = 50.0;
    double HourAngleDeg = -15.0; // where the drift starts
    double PolarAltArcmin = 0;
    double PolarAzArcmin = 0;
    double PEArcsec = 0; // periodic-error amplitude
    double PEPeriodS = 480.0;
    double PEPhaseDeg = 0;
    double PE2ndRatio = 0.3;
    double DriftRAArcsecPerS = 0;
    double DriftDecArcsecPerS = 0;
};

constexpr double kEarthRadPerSecond = 7.292115857915991e-05;

TZorvVec3 VecNormalize(const TZorvVec3& V);
// Rodrigues' rotation of V about the unit axis K by Angle radians.
TZorvVec3 VecRotate(const TZorvVec3& V, const TZorvVec3& K, double Angle);
// Hour angle A (radians, growing west) and declination B to (cos a cos b, -sin a cos b, sin b).
TZorvVec3 VecFromAngles(double A, double B);
void VecToAngles(const TZorvVec3& V, double& A, double& B);
TZorvVec3 MisalignedPole(const TMountErrorModel& Model);
TMountErrorModel DefaultMountErrors();
// RA error in arcseconds after T seconds; 0 at T = 0.
double PeriodicErrorAt(const TMountErrorModel& Model, double T);
// Hour angle H and declination D (degrees) as the misaligned mount points them.
void ApplyPolarError(const TMountErrorModel& Model, double H, double D, double& HOut, double& DOut);
// The view after T seconds of tracking with the model's errors.
TZorvSkyView PointingWithErrors(const TMountErrorModel& Model, const TZorvSkyView& View, double T);
