// Photometry of the simulated sky: catalogue magnitudes to electrons on the sensor, extinction
// with airmass, the night-sky brightness with twilight and moonlight, seeing and image motion,
// the Moffat width, low-precision Sun and Moon positions for the sky model, and the optical flat
// field (vignetting and dust shadows). Pure functions, safe on any thread.
#pragma once

#include <cstdint>

enum TZorvBand : int32_t { zbL = 0, zbR, zbG, zbB, zbHa, zbV };
constexpr int32_t kZorvBandCount = 6;

struct TSkyOptics {
    double ApertureMm = 80;
    double ObstructionPct = 0; // central obstruction, percent of the aperture
    double Transmission = 0.85;
    double QE = 0.6;
    TZorvBand Band = zbL;
};

struct TSkyConditions {
    double SqmZenith = 20.5; // mag/arcsec^2
    double Extinction = 0.2; // mag per airmass
    double TargetAltDeg = 90;
    double SunAltDeg = -90;
    double MoonAltDeg = -90;
    double MoonSepDeg = 180;
    double MoonPhaseDeg = 180; // 180 = new
    double Transparency = 1.0;
};

struct TFlatModel {
    double Vignetting = 0; // relative light loss at the frame corner
    int32_t DustCount = 0;
    double DustRadiusPx = 30;
    double DustDepth = 0.05;
    int32_t DustSeed = 7;
};

// How extended objects are drawn into one frame.
struct TZorvSkyRender {
    double Exposure = 10.0;
    double SeeingArcsec = 3.0;
    double ZeroMagFlux = 2e8; // electrons/s of magnitude 0 when not Photometric
    bool Photometric = false;
    TSkyOptics Optics;
    TSkyConditions Conditions;
    TFlatModel Flat;
    double MoffatBeta = 4.765;
    bool FastExtended = false; // coarse evaluation of large deep-sky objects
};

TZorvSkyRender DefaultSkyRender();

// Photons s^-1 cm^-2 of a magnitude-0 source; sky offset in mag/arcsec^2.
double BandZeroPoint(TZorvBand Band);
double BandSkyOffset(TZorvBand Band);
double CollectingArea(const TSkyOptics& Optics); // cm^2
double BandColorTerm(TZorvBand Band, double BV);
double AirmassOf(double AltDeg);  // Kasten and Young, 40 at or below the horizon
double SkyAirmass(double AltDeg); // Krisciunas and Schaefer
double StarElectronRate(const TSkyOptics& Optics, const TSkyConditions& Conditions, double Mag, double BV);
double MagToNanoLambert(double M);
double NanoLambertToMag(double B);
double SkyBrightness(const TSkyConditions& Conditions, TZorvBand Band);
// Electrons per second in one pixel of Scale arcseconds.
double SkyElectronRate(const TSkyOptics& Optics, const TSkyConditions& Conditions, double Scale);
void StarRgbWeights(double BV, double& R, double& G, double& B);
double SeeingAt(double SeeingZenith, double Airmass, double WavelengthNm);
double TipTiltRms(double Seeing, double ApertureMm, double WavelengthNm);
double MoffatAlpha(double Fwhm, double Beta);
double JulianDateOf(double DateTime);
// Ecliptic longitude and latitude in degrees, T in Julian centuries; results in radians.
void EclipticToEquatorial(double Lon, double Lat, double T, double& RA, double& Dec);
void SkySunRaDec(double Jd, double& RA, double& Dec);
void SkyMoonRaDec(double Jd, double& RA, double& Dec);
// Altitude in degrees of RA, Dec (radians); GMST without the T^2 term; longitude east positive.
double SkyAltitude(double RA, double Dec, double Jd, double Latitude, double Longitude);
double SkyAngleBetween(double RA1, double Dec1, double RA2, double Dec2); // acos form, radians
TSkyConditions SkyConditionsAt(double Jd, double Latitude, double Longitude, double RA, double Dec,
                               double Sqm, double Extinction);
// Relative sensitivity of sensor position X, Y of a Width x Height sensor (1 = no loss).
double FlatFactor(const TFlatModel& Flat, int32_t Width, int32_t Height, double X, double Y);
// The dust generator: 32-bit LCG, result in 0..1.
double NextUniform(uint32_t& State);
