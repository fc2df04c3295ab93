// The small astronomy of the suite: Julian date, sidereal time, hour angle, a low-precision Sun,
// equatorial <-> horizontal coordinates, field rotation, precession, angular separation, and the
// text forms of right ascension and declination.
//
// Right ascension, hour angle and sidereal time are in hours, everything else in degrees; dates
// are TDateTime values in UTC (NowUTC() of uCommon.h). Every text written or read uses '.' as
// decimal separator, whatever the user's locale. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "uCommon.h"

// Astronomical Julian date of a UTC TDateTime (2451545.0 is 2000-01-01 12:00 UTC).
double JulianDate(TDateTime T);

inline constexpr double J2000JD = 2451545.0;

// H - floor(H/24)*24 in [0, 24), and the same for degrees in [0, 360).
double Wrap24(double H);
double Wrap360(double D);

// Local mean sidereal time in hours (IAU 1982 GMST); Longitude east positive, degrees.
double LocalSiderealTime(TDateTime T, double Longitude);
// Wrap24(LST - RA + 12) - 12, in [-12, 12).
double HourAngle(double RA, double LST);

// Apparent Sun, low precision (RA hours, Dec degrees), and its altitude in degrees.
void SunRaDec(TDateTime T, double& RA, double& Dec);
double SunAltitude(TDateTime T, double Latitude, double Longitude);

// Horizontal coordinates of an equatorial position (azimuth from north through east) and back.
void EquToAltAz(double RA, double Dec, double LST, double Latitude, double& Alt, double& Az);
void AltAzToEqu(double Alt, double Az, double LST, double Latitude, double& RA, double& Dec);

// Field rotation of an alt-azimuth mount in degrees per minute; NaN near the zenith
// (|Alt| > 89.5) or for a NaN argument.
double FieldRotationRate(double Alt, double Az, double Latitude);

// Rigorous precession (IAU 1976 angles) between two Julian dates; nothing when they differ by
// less than 0.01 day.
void Precess(double& RA, double& Dec, double FromJD, double ToJD);
void PrecessJ2000ToNow(double& RA, double& Dec);
void PrecessNowToJ2000(double& RA, double& Dec);

// Angle between two positions in degrees (haversine).
double AngularSeparation(double RA1, double Dec1, double RA2, double Dec2);

// Sexagesimal parts of |X|: the seconds total is rounded to Decimals places (ties to even) first.
void SplitSexagesimal(double X, int Decimals, int32_t& Units, int32_t& Minutes, double& Seconds);

// "05h 30m 00.0s" and "+12° 30′ 00″" ("–" for NaN); the FITS card forms "05 30 00.0" and
// "+12 30 00".
std::string FormatRA(double RA);
std::string FormatDec(double Dec);
std::string FormatFitsRA(double RA);
std::string FormatFitsDec(double Dec);

// "12:30:45", "12h30m45s", "−12° 30′", "12,5" ...; Value is 0 and the result false for text that
// does not read. ParseRA also requires 0 <= Value < 24, ParseDec |Value| <= 90.
bool ParseSexagesimal(const std::string& Text, double& Value);
bool ParseRA(const std::string& Text, double& Value);
bool ParseDec(const std::string& Text, double& Value);
