// The simulator's drawing of the planets and the Moon as phase-shaded discs (Saturn with its
// rings, the Moon with dark maria) and of random satellite trails, over the positions of
// ZorvSkyBodies. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "ZorvRidAro.h"
#include "ZorvSkyBodies.h"
#include "ZorvSkyPhot.h"

// A straight streak: two points of its centre line (pixels of the whole binned frame), the full
// width at half maximum of its cross-section and the electrons per pixel of length.
struct TZorvSkyTrail {
    double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
    double WidthPx = 0;
    double LineFlux = 0;
};
using TZorvSkyTrails = std::vector<TZorvSkyTrail>;

// Electrons per second of a body or an extended object of magnitude Mag and colour BV.
double BodyElectronRate(const TZorvSkyRender& Render, double Mag, double BV);
// The eight bodies in the order of TZorvBody for a Julian date (UT) and site.
TZorvBodyPositions AllBodyPositions(double Jd, double Latitude, double Longitude);
// Brightness 0..1 of the disc point at normalised east E and north N.
double DiscShading(const TZorvBodyPos& Body, double E, double N);
double MoonAlbedo(double E, double N); // 0.55..1
double SaturnRingOpacity(const TZorvBodyPos& Body, double E, double N, bool& InFront);
// Adds every visible body into Image (the view's Width x Height); the number drawn.
int32_t DrawBodies(const TZorvSkyView& View, const TZorvSkyRender& Render, const TZorvBodyPositions& Bodies,
                   std::vector<float>& Image);
// Rate in trails per square degree per hour.
TZorvSkyTrails MakeSatelliteTrails(const TZorvSkyView& View, const TZorvSkyRender& Render, double Rate,
                                   int32_t Seed);
double ValueNoise2D(double X, double Y, uint32_t Seed);
double LatticeHash(int32_t IX, int32_t IY, uint32_t Seed);
double NextUniformOpen(uint32_t& State); // in (0, 1)
