// Value noise over an integer lattice: a 32-bit hash of the lattice point (multipliers A, B, C of
// x, y and seed, then a xor-shift and multiply by D) blended between the four corners of a cell
// with the smooth step 3t^2 - 2t^3. The planets' Moon albedo and the nebula texture use it with
// their own multipliers.
#pragma once

#include <cmath>
#include <cstdint>

template <uint32_t A, uint32_t B, uint32_t C, uint32_t D>
double LatticeValue(int64_t I, int64_t J, uint32_t Seed) {
    uint32_t h = uint32_t(I) * A + uint32_t(J) * B + Seed * C;
    h ^= h >> 13;
    h *= D;
    h ^= h >> 16;
    return double(h & 0xFFFFFFu) / 16777215.0;
}

template <uint32_t A, uint32_t B, uint32_t C, uint32_t D>
double SmoothLatticeNoise(double X, double Y, uint32_t Seed) {
    const double fx0 = std::floor(X), fy0 = std::floor(Y);
    const int64_t ix = int64_t(fx0), iy = int64_t(fy0);
    const double fx = X - fx0, fy = Y - fy0;
    const double sx = (3 - 2 * fx) * fx * fx, sy = (3 - 2 * fy) * fy * fy;
    const double h00 = LatticeValue<A, B, C, D>(ix, iy, Seed),
                 h10 = LatticeValue<A, B, C, D>(ix + 1, iy, Seed);
    const double h01 = LatticeValue<A, B, C, D>(ix, iy + 1, Seed),
                 h11 = LatticeValue<A, B, C, D>(ix + 1, iy + 1, Seed);
    return (h11 * sx + h01 * (1 - sx)) * sy + (h10 * sx + h00 * (1 - sx)) * (1 - sy);
}
