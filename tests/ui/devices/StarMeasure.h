// A small star measure for the autofocus tests: local maxima well above the background, each
// with its half-flux radius in a fixed window, and their mean.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "uFrame.h"

namespace zorvtest {

// (star count, mean HFR in pixels; NaN without stars) of a mono frame.
inline std::pair<int32_t, double> MeasureStars(const TQXFrame& F) {
    const int32_t W = F.Width, H = F.Height, R = 10;
    const uint16_t* p = F.Data.data();
    std::vector<uint16_t> sample;
    // Every 97th pixel is enough for the background statistics and keeps the two medians below
    // cheap.
    for (size_t i = 0; i < size_t(F.PixelCount()); i += 97)
        sample.push_back(p[i]);
    if (sample.empty() || F.Channels != 1) return {0, std::numeric_limits<double>::quiet_NaN()};
    std::nth_element(sample.begin(), sample.begin() + long(sample.size() / 2), sample.end());
    // The median, unlike the mean, is hardly moved by the few pixels that stars cover.
    double bg = sample[sample.size() / 2];
    std::vector<double> dev;
    for (uint16_t v : sample)
        dev.push_back(std::fabs(v - bg));
    std::nth_element(dev.begin(), dev.begin() + long(dev.size() / 2), dev.end());
    // 1.4826 turns a median absolute deviation into a standard deviation for normal noise. The
    // floor of 1 keeps a flat frame's threshold 12 above the background; with a deviation of 10 it
    // is about 178 above.
    double noise = std::max(1.4826 * dev[dev.size() / 2], 1.0);
    double thr = bg + 12 * noise;
    int32_t stars = 0;
    double sum = 0;
    // The margin R keeps the flux window inside the frame, so a frame under 21 pixels wide or high
    // yields no stars.
    for (int32_t y = R; y < H - R && stars < 300; y += 1)
        for (int32_t x = R; x < W - R && stars < 300; x += 1) {
            uint16_t v = p[size_t(y) * size_t(W) + size_t(x)];
            if (v < thr || v >= F.MaxADU) continue;
            bool peak = true;
            // Only a brighter neighbour rules a pixel out; equal ones do not, so a flat top still
            // has a peak.
            for (int32_t dy = -2; dy <= 2 && peak; ++dy)
                for (int32_t dx = -2; dx <= 2 && peak; ++dx)
                    if ((dx || dy) && p[size_t(y + dy) * size_t(W) + size_t(x + dx)] > v) peak = false;
            if (!peak) continue;
            double flux = 0, moment = 0;
            for (int32_t dy = -R; dy <= R; ++dy)
                for (int32_t dx = -R; dx <= R; ++dx) {
                    double r = std::sqrt(double(dx * dx + dy * dy));
                    if (r > R) continue;
                    double a = p[size_t(y + dy) * size_t(W) + size_t(x + dx)] - bg;
                    if (a > 0) {
                        flux += a;
                        // Dividing by flux later gives the flux-weighted mean radius: 100 at the
                        // centre and four neighbours of 50 give 200 / 300 = 0.67.
                        moment += a * r;
                    }
                }
            if (flux > 0) {
                sum += moment / flux;
                ++stars;
            }
        }
    if (!stars) return {0, std::numeric_limits<double>::quiet_NaN()};
    return {stars, sum / stars};
}

} // namespace zorvtest
