// links: zorv_processing opencv_imgproc opencv_core
// includes: /usr/include/opencv4
// The bilinear debayer of a full-size mosaic beside one memcpy of its RGB output, and beside
// OpenCV's bilinear Bayer conversion of the same mosaic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "uDebayer.h"
#include "uParallel.h"

namespace {
constexpr int kW = 6248, kH = 4176;

void MakeMosaic(TQXFrame& f) {
    f.SetSize(kW, kH, 1);
    f.SensorType = 2;
    uint32_t s = 4242;
    for (int64_t i = 0; i < f.SampleCount(); ++i) {
        s = s * 1664525u + 1013904223u;
        f.Data[size_t(i)] = uint16_t(1000 + (s >> 20));
    }
}

void Debayer(benchmark::State& state, bool oneBand) {
    TQXFrame src, dst;
    MakeMosaic(src);
    DebayerBilinear(src, dst);                // the destination gets its buffer
    if (oneBand) ActiveParallelCalls += 1000; // as if every worker were busy
    for (auto _ : state) {
        DebayerBilinear(src, dst);
        benchmark::DoNotOptimize(dst.Data.data());
    }
    if (oneBand) ActiveParallelCalls -= 1000;
    state.SetBytesProcessed(int64_t(state.iterations()) * dst.ByteSize());
}
void Debayer_All(benchmark::State& state) {
    Debayer(state, false);
}
void Debayer_OneBand(benchmark::State& state) {
    Debayer(state, true);
}
BENCHMARK(Debayer_All)->Name("DebayerBilinear 6248x4176")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Debayer_OneBand)
    ->Name("DebayerBilinear 6248x4176, one band")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The baseline: one copy of the 156.5 MB the debayer writes.
void MemcpyOutput(benchmark::State& state) {
    const size_t bytes = size_t(kW) * kH * 3 * sizeof(uint16_t);
    std::vector<uint16_t> a(bytes / 2, 1), b(bytes / 2, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(MemcpyOutput)
    ->Name("memcpy of the RGB output (156.5 MB)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// OpenCV's bilinear demosaicing of the same mosaic (its own thread pool decides the threads).
void OpenCv(benchmark::State& state) {
    TQXFrame src;
    MakeMosaic(src);
    const cv::Mat in(kH, kW, CV_16UC1, src.Data.data());
    cv::Mat out(kH, kW, CV_16UC3);
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_BayerBG2RGB);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kW) * kH * 6);
}
BENCHMARK(OpenCv)
    ->Name("OpenCV cvtColor Bayer to RGB 6248x4176")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
