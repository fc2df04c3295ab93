// Synthetic star fields for the star-detector tests: pixel-integrated Gaussian stars of known
// position and width over a flat sky, with Poisson and read noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "uFrame.h"
#include "uStarDetect.h"

namespace starfields {

struct TTruth {
    double X = 0, Y = 0; // full-frame, pixel centres at whole numbers
    double Sigma = 0;    // Gaussian sigma, pixels
    double Flux = 0;     // total ADU of the star
    double Peak() const { return Flux / (2 * M_PI * Sigma * Sigma); }
};

// The fraction of a unit 1-D Gaussian at Centre falling into the pixel [I - 0.5, I + 0.5].
inline double PixelShare(int32_t I, double Centre, double Sigma) {
    const double k = 1.0 / (Sigma * std::sqrt(2.0));
    return 0.5 * (std::erf((I + 0.5 - Centre) * k) - std::erf((I - 0.5 - Centre) * k));
}

// Electrons of the noiseless field (background plus stars), one double per pixel.
inline std::vector<double> RenderField(int32_t W, int32_t H, double Background,
                                       const std::vector<TTruth>& Stars) {
    std::vector<double> img(size_t(W) * H, Background);
    for (const TTruth& s : Stars) {
        const int32_t reach = int32_t(std::ceil(6 * s.Sigma)) + 1;
        const int32_t x0 = std::max(0, int32_t(s.X) - reach), x1 = std::min(W - 1, int32_t(s.X) + reach);
        const int32_t y0 = std::max(0, int32_t(s.Y) - reach), y1 = std::min(H - 1, int32_t(s.Y) + reach);
        std::vector<double> wx(size_t(x1 - x0 + 1));
        for (int32_t x = x0; x <= x1; ++x)
            wx[size_t(x - x0)] = PixelShare(x, s.X, s.Sigma);
        for (int32_t y = y0; y <= y1; ++y) {
            const double wy = PixelShare(y, s.Y, s.Sigma) * s.Flux;
            for (int32_t x = x0; x <= x1; ++x)
                img[size_t(y) * W + x] += wy * wx[size_t(x - x0)];
        }
    }
    return img;
}

// Samples with Poisson noise (gain 1) and Gaussian read noise, rounded and clamped to MaxADU.
inline void Expose(TQXFrame& Frame, const std::vector<double>& Electrons, int32_t W, int32_t H,
                   double ReadNoise, uint64_t Seed, int32_t MaxADU = 65535) {
    Frame.SetSize(W, H, 1);
    Frame.MaxADU = MaxADU;
    std::mt19937_64 rng(Seed);
    std::normal_distribution<double> read(0.0, ReadNoise);
    for (size_t i = 0; i < Electrons.size(); ++i) {
        const double e = Electrons[i];
        // Poisson by its normal limit above a few hundred electrons: the same statistics, faster.
        double v = e < 200 ? double(std::poisson_distribution<int64_t>(e)(rng))
                           : e + std::sqrt(e) * std::normal_distribution<double>(0.0, 1.0)(rng);
        if (ReadNoise > 0) v += read(rng);
        Frame.Data[i] = uint16_t(std::clamp(std::lround(v), 0L, long(MaxADU)));
    }
}

// Stars on a jittered grid at least MinSpacing apart, away from the margin.
inline std::vector<TTruth> GridStars(int32_t W, int32_t H, int32_t Count, double MinSpacing, double SigmaLo,
                                     double SigmaHi, double PeakLo, double PeakHi, uint64_t Seed,
                                     int32_t Edge = 40) {
    std::mt19937_64 rng(Seed);
    std::uniform_real_distribution<double> u(0, 1);
    const double aw = W - 2 * Edge, ah = H - 2 * Edge;
    const int32_t cols = std::max(1, int32_t(std::ceil(std::sqrt(Count * aw / ah))));
    const int32_t rows = (Count + cols - 1) / cols;
    const double cellX = aw / cols, cellY = ah / rows;
    const double jitter = std::max(0.0, (std::min(cellX, cellY) - MinSpacing) / 2);
    std::vector<TTruth> out;
    for (int32_t r = 0; r < rows && int32_t(out.size()) < Count; ++r)
        for (int32_t c = 0; c < cols && int32_t(out.size()) < Count; ++c) {
            TTruth s;
            s.X = Edge + (c + 0.5) * cellX + (u(rng) * 2 - 1) * jitter;
            s.Y = Edge + (r + 0.5) * cellY + (u(rng) * 2 - 1) * jitter;
            s.Sigma = SigmaLo + (SigmaHi - SigmaLo) * u(rng);
            // log-uniform peaks
            const double peak = PeakLo * std::pow(PeakHi / PeakLo, u(rng));
            s.Flux = peak * 2 * M_PI * s.Sigma * s.Sigma;
            out.push_back(s);
        }
    return out;
}

// The star of List nearest to (X, Y) within MaxDist, or nullptr.
inline const TStar* Nearest(const TStarArray& List, double X, double Y, double MaxDist) {
    const TStar* best = nullptr;
    double bestD = MaxDist * MaxDist;
    for (const TStar& s : List) {
        const double d = (s.X - X) * (s.X - X) + (s.Y - Y) * (s.Y - Y);
        if (d <= bestD) {
            bestD = d;
            best = &s;
        }
    }
    return best;
}

} // namespace starfields
