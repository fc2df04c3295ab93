#include "uAstroMath.h"

double JulianDate(TDateTime T) { return T + 2415018.5; }
double Wrap24(double H) { return H; }
double Wrap360(double D) { return D; }
double LocalSiderealTime(TDateTime, double) { return 0; }
double HourAngle(double, double) { return 0; }
void SunRaDec(TDateTime, double& RA, double& Dec) { RA = Dec = 0; }
double SunAltitude(TDateTime, double, double) { return 0; }
void EquToAltAz(double, double, double, double, double& Alt, double& Az) { Alt = Az = 0; }
void AltAzToEqu(double, double, double, double, double& RA, double& Dec) { RA = Dec = 0; }
double FieldRotationRate(double, double, double) { return 0; }
void Precess(double&, double&, double, double) {}
void PrecessJ2000ToNow(double&, double&) {}
void PrecessNowToJ2000(double&, double&) {}
double AngularSeparation(double, double, double, double) { return 0; }
void SplitSexagesimal(double, int, int32_t& Units, int32_t& Minutes, double& Seconds) {
    Units = Minutes = 0;
    Seconds = 0;
}
std::string FormatRA(double) { return {}; }
std::string FormatDec(double) { return {}; }
std::string FormatFitsRA(double) { return {}; }
std::string FormatFitsDec(double) { return {}; }
bool ParseSexagesimal(const std::string&, double& Value) {
    Value = 0;
    return false;
}
bool ParseRA(const std::string&, double& Value) { return ParseSexagesimal("", Value); }
bool ParseDec(const std::string&, double& Value) { return ParseSexagesimal("", Value); }
