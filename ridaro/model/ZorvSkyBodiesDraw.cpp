/*
 * Paints planets and the Moon as shaded discs and makes repeatable random satellite trails.
 * DrawBodies places each body with SkyPixelJacobian, sums DiscShading over the disc to scale it to
 * the electrons from BodyElectronRate, then maps pixels back to disc coordinates and shades them,
 * with SaturnRingOpacity laid over Saturn. MakeSatelliteTrails returns lines without touching an
 * image. Its random state is a local seeded from the arguments, so equal input gives equal trails.
 */
#include "ZorvSkyBodiesDraw.h"

#include "ZorvValueNoise.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

} // namespace

double BodyElectronRate(const TZorvSkyRender& Render, double Mag, double BV) {
    if (Render.Photometric) return StarElectronRate(Render.Optics, Render.Conditions, Mag, BV);
    // Without photometry the colour is ignored and ZeroMagFlux is the rate at magnitude 0, so
    // magnitude 5 gives a hundredth of it.
    return std::pow(10.0, -0.4 * Mag) * Render.ZeroMagFlux;
}

TZorvBodyPositions AllBodyPositions(double Jd, double Latitude, double Longitude) {
    TZorvBodyPositions list;
    list.reserve(kZorvBodyCount);
    for (int32_t b = 0; b < kZorvBodyCount; ++b)
        list.push_back(SkyBodyPosition(TZorvBody(b), Jd, Latitude, Longitude));
    return list;
}

double LatticeHash(int32_t IX, int32_t IY, uint32_t Seed) {
    return LatticeValue<0x165667B1u, 0x27D4EB2Fu, 0x85EBCA77u, 0x4BF19F61u>(IX, IY, Seed);
}

double ValueNoise2D(double X, double Y, uint32_t Seed) {
    return SmoothLatticeNoise<0x165667B1u, 0x27D4EB2Fu, 0x85EBCA77u, 0x4BF19F61u>(X, Y, Seed);
}

double MoonAlbedo(double E, double N) {
    const double c1 = ValueNoise2D(2.2 * E + 10, 2.2 * N + 10, 17);
    const double c2 = ValueNoise2D(5 * E + 3, 5 * N + 7, 29);
    const double c3 = ValueNoise2D(12 * E, 12 * N, 41);
    // The mix starts to darken at 0.45 and saturates near 0.78. A mix of 0.6 gives m = 0.45 and an
    // albedo of about 0.8. The offsets and seeds above fix where the dark patches lie.
    const double m = std::clamp((0.55 * c1 + 0.3 * c2 + 0.15 * c3 - 0.45) * 3, 0.0, 1.0);
    return 1 - 0.45 * m;
}

double DiscShading(const TZorvBodyPos& Body, double E, double N) {
    const double mu2 = 1 - E * E - N * N;
    if (!(mu2 > 0)) return 0;
    const double mu = std::sqrt(mu2);
    const double phi = Body.PhaseAngle * kRad, P = Body.LimbAngle * kRad;
    // mu is the cosine of the viewing angle at this point and mu0 that of the sunlight. At phase
    // angle 0 they are equal and the whole disc is lit; at 180 degrees mu0 is -mu and the disc is
    // dark.
    const double mu0 = mu * std::cos(phi) + (N * std::cos(P) + E * std::sin(P)) * std::sin(phi);
    if (!(mu0 > 0)) return 0;
    // This law gives a flat 0.5 across a full disc, while the plain mu0 at the end darkens towards
    // the limb.
    if (Body.Body == zbyMercury) return mu0 / (mu0 + mu);
    if (Body.Body == zbyMoon) return MoonAlbedo(E, N) * mu0 / (mu0 + mu);
    return mu0;
}

double SaturnRingOpacity(const TZorvBodyPos& Body, double E, double N, bool& InFront) {
    InFront = false;
    const double sB = std::sin(Body.RingTilt * kRad);
    // Below about 0.29 degrees of tilt the rings are treated as edge-on and absent, which also
    // keeps sB from dividing by zero.
    if (std::fabs(sB) < 0.005) return 0;
    const double Q = Body.PoleAngle * kRad;
    const double f = N * std::cos(Q) + E * std::sin(Q);
    const double g = E * std::cos(Q) - N * std::sin(Q);
    // Dividing f by sB undoes the foreshortening, so rho is the radius in the ring plane in units
    // of the body's semi-diameter. With a tilt of 30 degrees a point at f = 0.8, g = 0 has rho 1.6
    // and opacity 0.65.
    const double rho = std::sqrt((f / sB) * (f / sB) + g * g);
    InFront = (sB > 0 ? f : -f) < 0;
    if (rho < 1.24 || rho > 2.27) return 0;
    if (rho < 1.53) return 0.08;
    if (rho < 1.95) return 0.65;
    if (rho < 2.03) return 0.03;
    return 0.4;
}

int32_t DrawBodies(const TZorvSkyView& View, const TZorvSkyRender& Render, const TZorvBodyPositions& Bodies,
                   std::vector<float>& Image) {
    const int32_t W = View.Width, H = View.Height;
    if (W <= 0 || H <= 0 || Image.size() < size_t(W) * size_t(H)) return 0;
    const double scale = PlateScale(View);
    int32_t drawn = 0;
    for (const TZorvBodyPos& b : Bodies) {
        double x, y, dxE, dyE, dxN, dyN;
        if (!SkyPixelJacobian(View, b.RA, b.Dec, x, y, dxE, dyE, dxN, dyN)) continue;
        // The determinant of the pixel steps, needed to invert them below. The negated test also
        // drops NaN.
        const double G = dxE * dyN - dxN * dyE;
        if (!(std::fabs(G) >= 1e-12)) continue;
        const bool saturn = b.Body == zbySaturn;
        const double r = b.SemiDiamArcsec / std::max(scale, 1e-9);
        // 2.3 reaches past the outer ring radius of 2.27, and the 2 extra pixels cover bodies
        // smaller than a pixel.
        const double R = r * (saturn ? 2.3 : 1.05) + 2;
        if (!(x + R >= 0 && y + R >= 0 && x - R <= W - 1 && y - R <= H - 1)) continue;
        const double A = BodyElectronRate(Render, b.Mag, 0.8) * Render.Exposure;
        double S = 0;
        for (int32_t i = 0; i < 160; ++i)
            for (int32_t j = 0; j < 160; ++j)
                S += DiscShading(b, (i + 0.5) / 80.0 - 1, (j + 0.5) / 80.0 - 1);
        // Turns the sum into an integral over the square from -1 to 1, 4 / 25600 being the area of
        // one cell. A fully lit disc shaded by mu0 comes to about 2.09.
        S *= 4.0 / 25600.0;
        if (!(S > 0)) continue; // nothing lit: a new Moon
        // Electrons per pixel for a shading of 1, so that the disc adds up to A. S holds the globe
        // alone, so ring light comes on top.
        const double K = A / S / (std::max(r, 1e-6) * std::max(r, 1e-6));
        // Small discs take 4 x 4 samples per pixel, at offsets from -0.375 to 0.375, because their
        // edge crosses much of their area.
        const int32_t sub = r >= 30 ? 1 : 4;
        const double s = b.SemiDiamArcsec;
        const double cosHalfPhase = std::cos(b.PhaseAngle * kRad / 2);
        const int32_t i0 = int32_t(std::max(0.0, std::floor(x - R)));
        const int32_t i1 = int32_t(std::min(double(W - 1), std::ceil(x + R)));
        const int32_t j0 = int32_t(std::max(0.0, std::floor(y - R)));
        const int32_t j1 = int32_t(std::min(double(H - 1), std::ceil(y + R)));
        for (int32_t j = j0; j <= j1; ++j) {
            float* row = Image.data() + size_t(j) * size_t(W);
            for (int32_t i = i0; i <= i1; ++i) {
                double sum = 0;
                for (int32_t l = 0; l < sub; ++l)
                    for (int32_t k = 0; k < sub; ++k) {
                        const double dx = i + (k + 0.5) / sub - 0.5 - x;
                        const double dy = j + (l + 0.5) / sub - 0.5 - y;
                        // Inverts the pixel steps to arcseconds east and north, then divides by
                        // the semi-diameter so that the limb lies at 1. The steps taken at the
                        // centre serve the whole disc.
                        const double e = (dx * dyN - dxN * dy) / G / s;
                        const double n = (dxE * dy - dyE * dx) / G / s;
                        double v = DiscShading(b, e, n);
                        if (saturn) {
                            bool front = false;
                            const double o = SaturnRingOpacity(b, e, n, front);
                            // The ring replaces the globe's value, not blends with it, in front of
                            // the globe and wherever the globe gives no light.
                            if (o > 0 && (v == 0 || front)) v = cosHalfPhase * o;
                        }
                        sum += v;
                    }
                if (sum > 0) row[i] += float(K * sum / (sub * sub));
            }
        }
        ++drawn;
    }
    return drawn;
}

double NextUniformOpen(uint32_t& State) {
    State = State * 1664525u + 1013904223u;
    // Uses the upper 24 bits, as the low bits of such a generator repeat quickly. The added half
    // keeps the result off both 0 and 1.
    return (double(State >> 8) + 0.5) * (1.0 / 16777216.0);
}

TZorvSkyTrails MakeSatelliteTrails(const TZorvSkyView& View, const TZorvSkyRender& Render, double Rate,
                                   int32_t Seed) {
    TZorvSkyTrails trails;
    if (!(Rate > 0) || !(Render.Exposure > 0)) return trails;
    const uint32_t h = (uint32_t(Seed) * 0x9E3779B1u) ^ 0x51A7E111u;
    uint32_t state = ((h >> 15) ^ h) * 0x85EBCA77u;
    const double scale = PlateScale(View);
    // The expected count: rate times field area in square degrees times hours. The default view
    // covers 0.177 square degrees, so a rate of 10 over 360 seconds gives 0.177 trails.
    const double lambda =
        Rate * (scale / 3600) * (scale / 3600) * double(View.Width) * View.Height * Render.Exposure / 3600;
    const double limit = std::exp(-lambda);
    int32_t count = 0;
    double u = NextUniformOpen(state);
    // Multiplying uniform numbers until the product falls to exp(-lambda) gives a Poisson count.
    // The cap of 50 also ends the loop when the limit underflows to 0.
    while (u > limit && count < 50) {
        ++count;
        u *= NextUniformOpen(state);
    }
    // Longer than the frame's diagonal, so from a point inside the frame both ends fall outside it
    // at whatever angle.
    const double D = double(View.Width) + View.Height;
    for (int32_t k = 0; k < count; ++k) {
        // Half a turn covers every direction of a line. The order of the draws is part of the
        // result: moving one changes the trails of a given seed.
        const double theta = kPi * NextUniformOpen(state);
        const double px = View.Width * NextUniformOpen(state);
        const double py = View.Height * NextUniformOpen(state);
        TZorvSkyTrail t;
        t.X1 = px - D * std::cos(theta);
        t.Y1 = py - D * std::sin(theta);
        t.X2 = px + D * std::cos(theta);
        t.Y2 = py + D * std::sin(theta);
        t.WidthPx = std::max(Render.SeeingArcsec / std::max(scale, 1e-6), 1.2);
        const double mag = 3 + 4 * NextUniformOpen(state);
        const double speed = 0.3 + 0.9 * NextUniformOpen(state);
        // speed is in degrees per second, so the factor is the time spent on one pixel. Exposure
        // does not enter it.
        t.LineFlux = BodyElectronRate(Render, mag, 0.7) * scale / (speed * 3600);
        trails.push_back(t);
    }
    return trails;
}
