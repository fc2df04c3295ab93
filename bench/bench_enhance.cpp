// The wavelet sharpening (three levels) of a 3840 x 2160 plane beside scipy's convolve1d doing the
// same six passes (rows and columns at holes 1, 2 and 4; Debian's python3 in the same run, timed
// inside Python) and beside twelve memcpy of the plane; the whole enhancement of a 3840 x 2160
// RGB frame with colour alignment and halo suppression.
// links: zorv_processing
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "enhance/uEnhance.h"

namespace {

// Times the sharpening filter alone, its two reference loads and the full enhancement on one
// synthetic plane, computed at first use and then shared. No case writes to that plane, so they
// can run in any order. The scipy case works through files: it dumps the plane, lets a script time
// itself and passes that number on as the iteration time.
constexpr int32_t W = 3840, H = 2160;

const TPlane& Plane() {
    static const TPlane p = [] {
        TPlane v(size_t(W) * H);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(0, 50);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                // A soft-edged disc of radius 800: about 21000 at the centre, 1000 + 20000 / 2 =
                // 11000 at d = 800, and 1000 far outside. With ripple and noise the values stay
                // between 500 and 21550.
                const double d = std::hypot(x - W / 2.0, y - H / 2.0);
                v[size_t(y) * W + x] = float(1000 + 20000 / (1 + std::exp((d - 800) / 3)) +
                                             500 * std::sin(x * 0.05) * std::cos(y * 0.03) + noise(rng));
            }
        return v;
    }();
    return p;
}

void BM_WaveletSharpen(benchmark::State& state) {
    // Sharpening works in place, so it gets its own copy, made before the timing starts.
    TPlane p = Plane();
    for (auto _ : state) {
        WaveletSharpen(p.data(), W, H, 1.0, 0.5, 0.25);
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(W) * H * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveletSharpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwelveMemcpy(benchmark::State& state) {
    const TPlane& src = Plane();
    TPlane dst(src.size());
    for (auto _ : state) {
        for (int i = 0; i < 12; ++i) {
            std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
            // Keeps the compiler from dropping copies that the next one overwrites.
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_TwelveMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScipySixPasses(benchmark::State& state) {
    const std::string dir = std::filesystem::temp_directory_path() / "zorv-bench-enhance";
    std::filesystem::create_directories(dir);
    const std::string plane = dir + "/plane.f32";
    {
        std::ofstream f(plane, std::ios::binary);
        f.write(reinterpret_cast<const char*>(Plane().data()),
                std::streamsize(Plane().size() * sizeof(float)));
    }
    const std::string script = dir + "/six.py";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // Python starts. Each kernel has its five weights s apart: s = 2 gives 9 entries with weights
    // at 0, 2, 4, 6 and 8, which sum to 1. The median of three runs is the only output.
    std::ofstream(script) << R"(
import sys, time, numpy as np
from scipy.ndimage import convolve1d
w, h = int(sys.argv[2]), int(sys.argv[3])
a = np.fromfile(sys.argv[1], dtype=np.float32).reshape(h, w)
ts = []
for _ in range(3):
    t0 = time.perf_counter()
    c = a
    for s in (1, 2, 4):
        k = np.zeros(4 * s + 1); k[::s] = np.array([1, 4, 6, 4, 1]) / 16.0
        c = convolve1d(convolve1d(c, k, axis=1, mode='mirror'), k, axis=0, mode='mirror')
    ts.append(time.perf_counter() - t0)
print(sorted(ts)[len(ts) // 2])
)";
    const std::string cmd =
        "/usr/bin/python3 " + script + " " + plane + " " + std::to_string(W) + " " + std::to_string(H);
    for (auto _ : state) {
        double seconds = 0;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            // A failed start and unreadable output both leave seconds at 0, which ends the
            // benchmark with an error below.
            if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
            pclose(p);
        }
        if (seconds <= 0) {
            state.SkipWithError("scipy did not run");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove_all(dir);
}
// The fixed count limits this to two Python launches; otherwise the library would choose the count
// itself.
BENCHMARK(BM_ScipySixPasses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_ApplyEnhanceRgbAlignHalo(benchmark::State& state) {
    // A colour frame whose red and blue planes are shifted against green, with a halo setting.
    static TQXFrame src;
    if (src.Width < 1) {
        TQXFrame& f = src;
        f.SetSize(W, H, 3);
        const TPlane& g = Plane();
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const size_t i = size_t(y) * W + x;
                // Red at x takes green from x + 2, so its picture lies 2 pixels to the left; blue
                // takes the row above and lies 1 pixel lower. The clamps repeat the border pixels
                // at the right and top edges.
                const size_t r = size_t(y) * W + std::min(W - 1, x + 2);
                const size_t b = size_t(std::max(0, y - 1)) * W + x;
                f.Data[i * 3] = uint16_t(std::min(65535.0f, g[r] * 0.9f));
                f.Data[i * 3 + 1] = uint16_t(std::min(65535.0f, g[i]));
                f.Data[i * 3 + 2] = uint16_t(std::min(65535.0f, g[b] * 0.8f));
            }
    }
    TEnhanceSettings s;
    s.Sharpen0 = 1.5;
    s.Sharpen1 = 0.5;
    s.AutoRgbAlign = true;
    s.HaloPct = 50;
    TQXFrame dst;
    TEnhanceInfo info;
    for (auto _ : state) {
        ApplyEnhance(info, src, dst, s);
        benchmark::DoNotOptimize(dst.Data.data());
    }
    state.counters["found"] = info.Found ? 1 : 0;
}
BENCHMARK(BM_ApplyEnhanceRgbAlignHalo)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
