// Planetary test videos made at run time: a textured disc with limb darkening, moved by known
// sub-pixel shifts, bent by a smooth warp (seeing) and blurred by a known Gaussian.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "uFrame.h"

namespace planettest {

struct TScene {
    double CX = 80, CY = 60, Radius = 32;  // disc in the unshifted frame
    double Background = 0.04, Level = 0.5; // fractions of full scale
};

// Brightness 0..1 of the scene at a continuous position: soft-edged disc, limb darkening, bands
// and a few spots; smooth enough to be sampled at whole pixels.
inline double SceneValue(const TScene& S, double x, double y) {
    const double dx = x - S.CX, dy = y - S.CY, r = std::hypot(dx, dy);
    const double edge = 0.5 - 0.5 * std::tanh((r - S.Radius) / 0.9);
    if (edge < 1e-6) return S.Background;
    const double rr = std::min(1.0, r / S.Radius);
    const double limb = 0.55 + 0.45 * std::sqrt(std::max(0.0, 1 - rr * rr));
    const double u = dy / S.Radius, v = dx / S.Radius;
    double tex = 1 + 0.22 * std::sin(9.5 * u + 0.7) + 0.12 * std::sin(17.0 * u + 1.9 * v) +
                 0.08 * std::cos(13.0 * v - 7.0 * u) + 0.15 * std::sin(11.0 * v + 3.0 * u);
    const double spots[3][3] = {{0.35, -0.2, 0.12}, {-0.4, 0.3, 0.09}, {0.05, 0.45, 0.07}};
    for (const auto& s : spots) {
        const double d2 = (v - s[0]) * (v - s[0]) + (u - s[1]) * (u - s[1]);
        tex -= 0.35 * std::exp(-d2 / (2 * s[2] * s[2]));
    }
    return S.Background + edge * S.Level * limb * tex;
}

using TWarp = std::function<void(double x, double y, double& wx, double& wy)>;

// A smooth random warp of amplitude Amp pixels and wavelength about Len pixels.
inline TWarp RandomWarp(uint32_t Seed, double Amp, double Len) {
    std::mt19937 g(Seed);
    std::uniform_real_distribution<double> ph(0, 6.283185307179586);
    const double a = ph(g), b = ph(g), c = ph(g), d = ph(g);
    return [=](double x, double y, double& wx, double& wy) {
        const double k = 6.283185307179586 / Len;
        wx = Amp * std::sin(k * x + a) * std::cos(0.8 * k * y + b);
        wy = Amp * std::cos(0.9 * k * x + c) * std::sin(k * y + d);
    };
}

// One float plane W x H (0..1): the scene moved by (Sx, Sy) and the warp, blurred with Sigma.
inline std::vector<double> RenderPlane(const TScene& S, int32_t W, int32_t H, double Sx, double Sy,
                                       const TWarp& Warp, double Sigma) {
    std::vector<double> p(size_t(W) * H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            double wx = 0, wy = 0;
            if (Warp) Warp(x, y, wx, wy);
            p[size_t(y) * W + x] = SceneValue(S, x - Sx - wx, y - Sy - wy);
        }
    if (Sigma > 0.05) {
        const int32_t r = int32_t(std::ceil(3.5 * Sigma));
        std::vector<double> k(size_t(2 * r + 1));
        double sum = 0;
        for (int32_t i = -r; i <= r; ++i)
            sum += k[size_t(i + r)] = std::exp(-0.5 * i * i / (Sigma * Sigma));
        for (double& v : k)
            v /= sum;
        std::vector<double> t(p.size());
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                double s = 0;
                for (int32_t i = -r; i <= r; ++i)
                    s += k[size_t(i + r)] * p[size_t(y) * W + std::clamp(x + i, 0, W - 1)];
                t[size_t(y) * W + x] = s;
            }
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                double s = 0;
                for (int32_t i = -r; i <= r; ++i)
                    s += k[size_t(i + r)] * t[size_t(std::clamp(y + i, 0, H - 1)) * W + x];
                p[size_t(y) * W + x] = s;
            }
    }
    return p;
}

// A mono frame of MaxADU from a plane, with Gaussian noise of Noise (fraction of full scale).
inline void PlaneToFrame(const std::vector<double>& P, int32_t W, int32_t H, int32_t MaxADU, double Noise,
                         uint32_t Seed, TQXFrame& F) {
    F.SetSize(W, H, 1);
    F.MaxADU = MaxADU;
    F.SensorType = 0;
    F.Exposure = 0.01;
    std::mt19937 g(Seed);
    std::normal_distribution<double> n(0, 1);
    for (size_t i = 0; i < P.size(); ++i) {
        const double v = (P[i] + (Noise > 0 ? Noise * n(g) : 0)) * MaxADU;
        F.Data[i] = uint16_t(std::clamp(std::nearbyint(v), 0.0, double(MaxADU)));
    }
}

// A mono frame of the scene.
inline void MakeFrame(TQXFrame& F, const TScene& S, int32_t W, int32_t H, double Sx, double Sy, double Sigma,
                      const TWarp& Warp = {}, int32_t MaxADU = 255, double Noise = 0.004, uint32_t Seed = 1) {
    PlaneToFrame(RenderPlane(S, W, H, Sx, Sy, Warp, Sigma), W, H, MaxADU, Noise, Seed, F);
}

// An RGGB mosaic of a coloured version of the scene (red brighter, blue dimmer).
inline void MakeBayerFrame(TQXFrame& F, const TScene& S, int32_t W, int32_t H, double Sx, double Sy,
                           double Sigma, int32_t MaxADU = 255, uint32_t Seed = 1) {
    const std::vector<double> p = RenderPlane(S, W, H, Sx, Sy, {}, Sigma);
    PlaneToFrame(p, W, H, MaxADU, 0.003, Seed, F);
    const double gain[3] = {1.1, 0.9, 0.6};
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const int c = ((y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0));
            uint16_t& v = F.Data[size_t(y) * W + x];
            v = uint16_t(std::min(double(MaxADU), std::nearbyint(v * gain[c])));
        }
    F.SensorType = 2;
    F.BayerOffsetX = F.BayerOffsetY = 0;
}

} // namespace planettest
