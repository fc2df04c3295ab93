// Where the seven major planets and the Moon stand at a moment, seen from the Earth's centre or
// from a site, with what is needed to name, find and draw them. Low-precision ephemerides: the
// planets from approximate Keplerian elements, the Moon from a truncated analytic series; the
// Julian date serves as dynamical and as universal time. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TZorvBody : int32_t {
    zbyMercury = 0,
    zbyVenus = 1,
    zbyMars = 2,
    zbyJupiter = 3,
    zbySaturn = 4,
    zbyUranus = 5,
    zbyNeptune = 6,
    zbyMoon = 7,
};
constexpr int32_t kZorvBodyCount = 8;

struct TZorvBodyPos {
    TZorvBody Body = zbyMercury;
    double RA = 0;             // radians, 0..2pi, J2000; topocentric when a site was given
    double Dec = 0;            // radians
    double DistAU = 0;         // from the Earth's centre
    double SunDistAU = 0;      // planets: from the Sun; Moon: the Earth-Sun distance
    double PhaseAngle = 0;     // Sun-body-Earth, degrees
    double Elongation = 0;     // body-Sun seen from the Earth, degrees (geocentric)
    double LimbAngle = 0;      // position angle of the Sun seen from the body, degrees
    double Mag = 0;            // visual magnitude
    double SemiDiamArcsec = 0; // apparent semi-diameter
    double RingTilt = 0;       // Saturn: latitude of the Earth above the ring plane, degrees
    double PoleAngle = 0;      // Saturn: position angle of the north pole, degrees
};
using TZorvBodyPositions = std::vector<TZorvBodyPos>;

// x reduced into 0 <= r < 360.
double NormDeg360(double X);
// English name, not translated.
const std::string& BodyName(TZorvBody Body);
// Mean equatorial radius in km.
double BodyRadiusKm(TZorvBody Body);

// The full record of one body at Julian date Jd. A NaN latitude or longitude (degrees, east
// positive) gives the geocentric position.
TZorvBodyPos SkyBodyPosition(TZorvBody Body, double Jd, double LatDeg, double LonDeg);

// The internal steps, open for tests and for the simulator's drawing.
struct TZorvVec3 {
    double X = 0, Y = 0, Z = 0;
};
// Heliocentric ecliptic J2000 vector (AU) of element row 0..7 (row 2 is the Earth-Moon
// barycentre) at T Julian centuries from J2000.
TZorvVec3 HeliocentricPosition(int32_t Row, double T);
void EclipticVectorToRaDec(const TZorvVec3& V, double& RA, double& Dec, double& Dist);
void PrecessToJ2000(double& RA, double& Dec, double T);
// Lambda, beta in degrees (mean equinox of date), distance in km.
void MoonEclipticPosition(double Jd, double& Lambda, double& Beta, double& DistKm);
void MoonRaDecOfDate(double Lambda, double Beta, double T, double& RA, double& Dec);
double BodySeparation(double RA1, double Dec1, double RA2, double Dec2);
double BodyPositionAngle(double RA1, double Dec1, double RA2, double Dec2);
void TopocentricCorrection(double& RA, double& Dec, double DistKm, double Jd, double LatDeg, double LonDeg);
double PlanetMagnitude(TZorvBody Body, double R, double Delta, double PhaseDeg);
// Element value of a row at T: index 0 a, 1 e, 2 I, 3 L, 4 perihelion, 5 node.
double OrbitalElement(int32_t Row, int32_t Index, double T);
