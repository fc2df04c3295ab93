// links: zorv_core
// Background model on a 6000 x 4000 x 3 float image: fitting samples a quarter of the pixels,
// subtracting is one pass; both beside one plain pass over the same samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "uBackground.h"

namespace {
// 6000 x 4000 x 3 is 72,000,000 floats, or 288 MB, so a working copy of the image costs as much
// again.
constexpr int32_t kW = 6000, kH = 4000, kC = 3;

// The image is built on the first call and then shared. It is handed out const, so a benchmark
// that writes to it must take its own copy.
const std::vector<float>& Image() {
    static const std::vector<float> img = [] {
        std::vector<float> v(size_t(kW) * kH * kC);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(-20, 20);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                for (int32_t c = 0; c < kC; ++c) {
                    // Pixel centres map into (-1, 1): x = 0 gives about -0.99983 and x = 5999
                    // about +0.99983.
                    const double u = (x + 0.5) / kW * 2 - 1, w = (y + 0.5) / kH * 2 - 1;
                    // Channels are interleaved and share one gradient, each with its own noise.
                    // Towards the corner u = w = 1 the level nears 1000 + 300 - 100 + 80 = 1280.
                    v[(size_t(y) * kW + x) * kC + c] =
                        float(1000 + 300 * u - 100 * w + 80 * u * w) + noise(rng);
                }
        for (int32_t i = 0; i < 3000; ++i) { // stars
            // The modulus leaves room for the 4 x 4 block: sx is at most 5995, so sx + 3 stays
            // inside the row.
            const int32_t sx = int32_t(rng() % (kW - 4)), sy = int32_t(rng() % (kH - 4));
            for (int32_t dy = 0; dy < 4; ++dy)
                for (int32_t dx = 0; dx < 4; ++dx)
                    for (int32_t c = 0; c < kC; ++c)
                        v[(size_t(sy + dy) * kW + sx + dx) * kC + c] += 20000;
        }
        return v;
    }();
    return img;
}

void Fit(benchmark::State& state) {
    const auto& img = Image();
    TBackgroundModel model;
    for (auto _ : state) {
        FitBackgroundModel(model, img, {}, kW, kH, kC, 2);
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(Fit)->Name("FitBackgroundModel degree 2")->Unit(benchmark::kMillisecond);

void FitAndSubtract(benchmark::State& state) {
    // Subtraction works in place, hence the private copy. It is not restored between iterations,
    // which keeps a 288 MB copy out of the timing.
    std::vector<float> img = Image();
    TBackgroundModel model;
    for (auto _ : state) {
        FitBackgroundModel(model, img, {}, kW, kH, kC, 2);
        SubtractBackgroundModel(img, kW, kH, model);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FitAndSubtract)
    ->Name("FitBackgroundModel + SubtractBackgroundModel")
    ->Unit(benchmark::kMillisecond);

void Subtract(benchmark::State& state) {
    std::vector<float> img = Image();
    TBackgroundModel model;
    // Fitted once before the loop, so the time is that of the subtraction alone.
    FitBackgroundModel(model, img, {}, kW, kH, kC, 3);
    for (auto _ : state) {
        SubtractBackgroundModel(img, kW, kH, model);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Subtract)->Name("SubtractBackgroundModel degree 3")->Unit(benchmark::kMillisecond);

// Baseline: one pass adding a constant to every sample.
void OnePass(benchmark::State& state) {
    std::vector<float> img = Image();
    for (auto _ : state) {
        for (float& v : img)
            v += 0.25f;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(OnePass)->Name("baseline: one pass over the samples")->Unit(benchmark::kMillisecond);
} // namespace
