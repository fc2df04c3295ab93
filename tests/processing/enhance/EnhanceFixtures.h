// Planes and frames for the enhancement tests: a textured disc that the channel search can lock
// on, noise planes, and raw float32 files for the Python oracles.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "enhance/uEnhance.h"
#include "uFrame.h"

namespace enhtest {

// A bright disc with a few soft features on a dark sky, evaluated at (x - OX, y - OY), so that a
// positive offset moves the content towards larger columns and rows.
inline float DiscAt(double X, double Y, int32_t W, int32_t H, double Level) {
    const double cx = W * 0.5, cy = H * 0.5, r = std::min(W, H) * 0.3;
    const double dx = X - cx, dy = Y - cy;
    const double d = std::sqrt(dx * dx + dy * dy);
    double v = 10 + Level / (1 + std::exp((d - r) / 1.5));
    v += 0.3 * Level * std::exp(-((dx - r * 0.3) * (dx - r * 0.3) + (dy + r * 0.2) * (dy + r * 0.2)) / 40.0);
    v -= 0.2 * Level * std::exp(-((dx + r * 0.4) * (dx + r * 0.4) + (dy - r * 0.3) * (dy - r * 0.3)) / 25.0);
    v += 0.1 * Level * std::sin(X * 0.31) * std::cos(Y * 0.23) / (1 + std::exp((d - r) / 1.5));
    return float(v);
}

inline TPlane Disc(int32_t W, int32_t H, double Level = 1000, double OX = 0, double OY = 0) {
    TPlane p(size_t(W) * H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            p[size_t(y) * W + x] = DiscAt(x - OX, y - OY, W, H, Level);
    return p;
}

inline TPlane Noise(int32_t W, int32_t H, uint32_t Seed, float Lo = 0, float Hi = 1000) {
    std::mt19937 rng(Seed);
    std::uniform_real_distribution<float> d(Lo, Hi);
    TPlane p(size_t(W) * H);
    for (float& v : p)
        v = d(rng);
    return p;
}

inline void WriteRaw(const std::string& Path, const float* Data, size_t N) {
    std::ofstream f(Path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(Data), std::streamsize(N * sizeof(float)));
}

inline TPlane ReadRaw(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary | std::ios::ate);
    const auto n = size_t(f.tellg()) / sizeof(float);
    TPlane p(n);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(p.data()), std::streamsize(n * sizeof(float)));
    return p;
}

// A frame of C channels whose samples come from the planes (rounded, clamped to 0..65535).
inline void FrameFromPlanes(TQXFrame& F, const std::vector<const TPlane*>& Planes, int32_t W, int32_t H) {
    const int32_t C = int32_t(Planes.size());
    F.SetSize(W, H, C);
    for (int32_t i = 0; i < W * H; ++i)
        for (int32_t c = 0; c < C; ++c)
            F.Data[size_t(i) * C + c] =
                uint16_t(std::clamp(std::lround((*Planes[c])[size_t(i)]), long(0), long(65535)));
}

inline TPlane PlaneOf(const TQXFrame& F, int32_t C) {
    TPlane p(size_t(F.PixelCount()));
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = F.Data[i * F.Channels + C];
    return p;
}

inline bool SameSamples(const TQXFrame& A, const TQXFrame& B) {
    return A.Width == B.Width && A.Height == B.Height && A.Channels == B.Channels &&
           std::memcmp(A.Data.data(), B.Data.data(), size_t(A.ByteSize())) == 0;
}

} // namespace enhtest
