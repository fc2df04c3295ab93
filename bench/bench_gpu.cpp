// links: zorv_ridaro_gpu_vulkan
// 10000 Moffat stars (reach 12) added to a 4096 x 4096 image through the GPU library, beside the
// same sums done star by star on one CPU thread. Without a GPU the library runs on Mesa's
// lavapipe (on the CPU, many threads), so the ratio is the figure, not the absolute time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "zorv_gpu.h"

namespace {

constexpr int32_t kSide = 4096;
constexpr int32_t kStars = 10000;
constexpr double kAlpha2 = 6.25, kBeta = 2.5, kReach = 12;

// lavapipe unless the caller chose a device.
const bool kDeviceChosen = [] {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("ZORV_VULKAN_DEVICE", "0", 0);
    return true;
}();

std::vector<double> MakeStars() {
    std::mt19937 rng(20261221);
    std::uniform_real_distribution<double> pos(0, kSide), flux(50, 5000);
    std::vector<double> stars;
    for (int32_t i = 0; i < kStars; ++i) {
        const double x = pos(rng), y = pos(rng);
        stars.insert(stars.end(), {x, y, flux(rng)});
    }
    return stars;
}

// The kernel's Moffat sum in single precision, one star after another over its box.
void CpuRender(std::vector<float>& image, const std::vector<double>& stars) {
    const float a2 = float(kAlpha2), beta = float(kBeta), reach = float(kReach);
    const float norm = (beta - 1) / (float(M_PI) * a2);
    for (size_t s = 0; s < stars.size(); s += 3) {
        const float x = float(stars[s]), y = float(stars[s + 1]), f = float(stars[s + 2]);
        const int x0 = std::max(int(std::floor(x - reach)), 0),
                  x1 = std::min(int(std::ceil(x + reach)), kSide - 1);
        const int y0 = std::max(int(std::floor(y - reach)), 0),
                  y1 = std::min(int(std::ceil(y + reach)), kSide - 1);
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px) {
                float m = 0;
                for (int oy = -1; oy <= 1; ++oy)
                    for (int ox = -1; ox <= 1; ++ox) {
                        const float dx = float(px) - x + float(ox) / 3, dy = float(py) - y + float(oy) / 3;
                        m += std::pow(1 + (dx * dx + dy * dy) / a2, -beta);
                    }
                image[size_t(py) * kSide + size_t(px)] += f * (m / 9) * norm;
            }
    }
}

void GpuRenderStars(benchmark::State& state) {
    std::vector<double> stars = MakeStars();
    stars.resize(size_t(state.range(0)) * 3);
    std::vector<float> image(size_t(kSide) * kSide, 0.0f);
    // The first call creates the context and grows the buffers; the loop measures steady renders.
    const int32_t n = int32_t(state.range(0));
    if (zss_render_stars(kSide, kSide, image.data(), n, stars.data(), 1, 0, kAlpha2, kBeta, kReach, nullptr,
                         0, 0) != 0) {
        char text[512];
        zg_last_error(text, sizeof text);
        state.SkipWithError(text);
        return;
    }
    for (auto _ : state) {
        zss_render_stars(kSide, kSide, image.data(), n, stars.data(), 1, 0, kAlpha2, kBeta, kReach, nullptr,
                         0, 0);
        benchmark::DoNotOptimize(image.data());
    }
    char info[256] = "";
    zss_self_test(info, sizeof info, nullptr);
    state.SetLabel(info);
}
// With one star the time is the fixed cost of a call: image transfers and one full dispatch.
BENCHMARK(GpuRenderStars)
    ->Name("zss_render_stars Moffat 4096x4096")
    ->ArgName("stars")
    ->Arg(kStars)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void CpuReferenceOneThread(benchmark::State& state) {
    const std::vector<double> stars = MakeStars();
    std::vector<float> image(size_t(kSide) * kSide, 0.0f);
    for (auto _ : state) {
        CpuRender(image, stars);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(CpuReferenceOneThread)
    ->Name("CPU reference, one thread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
