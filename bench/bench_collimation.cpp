// links: zorv_processing
// The mask and defocus analyses and their image passes on a 6248 x 4176 frame, each beside one
// memcpy of the frame's samples (the baseline, same run).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "analysis/uCollimation.h"
#include "analysis/uSensorAnalysis.h"

namespace {

constexpr int32_t kW = 6248, kH = 4176;

// A defocused ring and three spikes on a noisy background, drawn once.
const TQXFrame& BigFrame() {
    static TQXFrame g;
    static const bool drawn = [] {
        g.SetSize(kW, kH, 1);
        uint32_t s = 1;
        const double cx = kW / 2.0, cy = kH / 2.0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                s = s * 1664525u + 1013904223u;
                double v = 1000 + (s >> 28);
                const double r = std::hypot(x - cx, y - cy);
                if (r < 90 && std::hypot(x - cx - 4, y - cy + 3) > 30) v += 20000;
                for (double a : {0.35, 0.70, 1.05}) {
                    const double d = -(x - cx) * std::sin(a) + (y - cy) * std::cos(a);
                    if (std::fabs(d) < 2 && r < 380) v += 3000;
                }
                g.Row(y)[x] = uint16_t(std::min(v, 65535.0));
            }
        return true;
    }();
    (void)drawn;
    return g;
}

void BM_Memcpy(benchmark::State& st) {
    const TQXFrame& f = BigFrame();
    std::vector<uint16_t> dst(size_t(f.SampleCount()));
    for (auto _ : st) {
        std::memcpy(dst.data(), f.Data.data(), size_t(f.ByteSize()));
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_FrameToImage(benchmark::State& st) {
    TImg img;
    for (auto _ : st)
        FrameToImage(BigFrame(), img);
}
BENCHMARK(BM_FrameToImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoxBlur6(benchmark::State& st) {
    TImg img, out;
    FrameToImage(BigFrame(), img);
    for (auto _ : st)
        BoxBlur(img, 6, out);
}
BENCHMARK(BM_BoxBlur6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeDefocusedStar(benchmark::State& st) {
    TDefocusResult r;
    for (auto _ : st)
        AnalyzeDefocusedStar(&BigFrame(), r);
    st.counters["ok"] = r.OK;
}
BENCHMARK(BM_AnalyzeDefocusedStar)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same analysis over every pixel: what the region saves (the goal is 30 ms for the above).
void BM_AnalyzeDefocusedStarWholeFrame(benchmark::State& st) {
    TDefocusResult r;
    for (auto _ : st)
        AnalyzeDefocusedStarWholeFrame(&BigFrame(), r);
    st.counters["ok"] = r.OK;
}
BENCHMARK(BM_AnalyzeDefocusedStarWholeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeBahtinov(benchmark::State& st) {
    TBahtinovResult r;
    for (auto _ : st)
        AnalyzeBahtinov(&BigFrame(), r);
    st.counters["ok"] = r.OK;
}
BENCHMARK(BM_AnalyzeBahtinov)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PairStats(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(capture::PairStats(BigFrame(), BigFrame()));
}
BENCHMARK(BM_PairStats)->Unit(benchmark::kMillisecond);

} // namespace
