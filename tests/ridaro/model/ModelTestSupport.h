// Small helpers of the sky-model tests.
#pragma once

#include <numeric>
#include <vector>

// All electrons of an image, summed in double precision.
inline double Sum(const std::vector<float>& Image) {
    return std::accumulate(Image.begin(), Image.end(), 0.0);
}
