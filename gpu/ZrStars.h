// Star rendering on the GPU: stars binned into 16 x 16 tiles on the CPU, one compute kernel that
// adds each star's point-spread function to the pixels of its tiles, and the self test.
#pragma once

#include <cstdint>
#include <vector>

namespace zr {

constexpr int32_t kTileSize = 16;
constexpr uint32_t kMaxGroups = 65535;
constexpr uint32_t kGroupSize = 256;

enum Psf { psfGaussian = 0, psfMoffat = 1, psfKernel = 2 };

// The star list sorted into tiles: tile t lists stars list[start[t] .. start[t + 1] - 1], in
// ascending star order; stars holds x, y, flux of each star in single precision.
struct TileBins {
    int32_t tilesX = 0;
    int32_t tilesY = 0;
    std::vector<float> stars;
    std::vector<uint32_t> start;
    std::vector<uint32_t> list; // at least one entry
};

TileBins BinStars(int32_t width, int32_t height, int32_t n, const double* stars, double reach);

// Work groups of one dispatch over width x height pixels.
uint32_t DispatchGroups(int32_t width, int32_t height);

// Whether zss_render_stars may go ahead with these arguments.
bool RenderArgsValid(int32_t width, int32_t height, const float* image, int32_t n, const double* stars,
                     int32_t psf, double sig2, double alpha2, double beta, double reach, const double* kern,
                     int32_t kn, double kstep);

// Renders n > 0 stars with valid arguments; throws Error on failure.
void RenderStars(int32_t width, int32_t height, float* image, int32_t n, const double* stars, int32_t psf,
                 double sig2, double alpha2, double beta, double reach, const double* kern, int32_t kn,
                 double kstep);

// 0 on success, else the failure's code (also in the last error). Throws for GPU failures.
int32_t SelfTest(char* info, int32_t infoLength, double* memGiB);

} // namespace zr
