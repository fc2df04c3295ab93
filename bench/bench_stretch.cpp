// links: zorv_core
// The display pipeline of every new frame (histogram, automatic stretch, lookup tables, painting)
// beside one memcpy of the frame's samples; the exports beside writing the same bytes with fwrite.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "CountAllocations.h"
#include "uImageExport.h"
#include "uParallel.h"
#include "uStretch.h"

namespace {
constexpr int kW = 6248, kH = 4176;

// Sky background with noise and a sprinkling of stars.
void MakeFrame(TQXFrame& f, bool bayer) {
    f.SetSize(kW, kH, 1);
    f.SensorType = bayer ? 2 : 0;
    uint32_t s = 777;
    for (size_t i = 0; i < f.Data.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        uint32_t v = 1200 + (s >> 25);
        if ((s & 0xFFFF) == 7) v = 30000 + (s >> 18);
        f.Data[i] = uint16_t(v > 65535 ? 65535 : v);
    }
}

void Pipeline(benchmark::State& state, bool bayer, bool balance) {
    TQXFrame f;
    MakeFrame(f, bayer);
    THistogram h;
    TRgbLUT lut;
    TBitmap32 bmp;
    TChannelStretch ch;
    const auto frame = [&] {
        ComputeHistogram(f, h);
        TStretchParams p;
        AutoStretch(p, h, 0.25, -2.8);
        if (balance)
            AutoColorBalance(ch, f, h);
        else
            DefaultChannelStretch(ch);
        BuildDisplayLut(p, ch, f.MaxADU, lut);
        RenderFrame(f, lut, bayer, bmp);
    };
    frame(); // the first frame gives the tables and the picture their sizes
    int64_t allocs = 0;
    for (auto _ : state) {
        const int64_t a0 = gAllocations;
        frame();
        allocs += gAllocations - a0;
        benchmark::DoNotOptimize(bmp.Pixels.data());
    }
    state.counters["allocs/frame"] = double(allocs) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
void Pipeline_Mono(benchmark::State& state) {
    Pipeline(state, false, false);
}
void Pipeline_Bayer(benchmark::State& state) {
    Pipeline(state, true, false);
}
void Pipeline_BayerBalanced(benchmark::State& state) {
    Pipeline(state, true, true);
}
BENCHMARK(Pipeline_Mono)->Name("histogram+stretch+render mono")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pipeline_Bayer)
    ->Name("histogram+stretch+render Bayer (2x2 colour)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Pipeline_BayerBalanced)
    ->Name("histogram+stretch+colour balance+render Bayer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The histogram of the live view, counted again and again into the same object: after the
// first frame it allocates nothing, with one band or with the bands on the parallel loop's
// kept threads.
void Histogram(benchmark::State& state, bool bayer, bool oneBand) {
    TQXFrame f;
    MakeFrame(f, bayer);
    THistogram h;
    ComputeHistogram(f, h);                   // the tables get their size
    if (oneBand) ActiveParallelCalls += 1000; // as if the machine's bands were all busy
    int64_t allocs = 0, bytes = 0;            // of the calls alone, not of the benchmark's own loop
    for (auto _ : state) {
        const int64_t a0 = gAllocations, b0 = gAllocatedBytes;
        ComputeHistogram(f, h);
        allocs += gAllocations - a0;
        bytes += gAllocatedBytes - b0;
        benchmark::DoNotOptimize(h.Full.data());
    }
    if (oneBand) ActiveParallelCalls -= 1000;
    const double frames = double(state.iterations());
    state.counters["allocs/frame"] = double(allocs) / frames;
    state.counters["bytes/frame"] = double(bytes) / frames;
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
void Histogram_Mono(benchmark::State& state) {
    Histogram(state, false, false);
}
void Histogram_Bayer(benchmark::State& state) {
    Histogram(state, true, false);
}
void Histogram_MonoOneBand(benchmark::State& state) {
    Histogram(state, false, true);
}
BENCHMARK(Histogram_Mono)->Name("ComputeHistogram mono")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Histogram_Bayer)->Name("ComputeHistogram Bayer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Histogram_MonoOneBand)
    ->Name("ComputeHistogram mono, one band")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The baseline of the histogram: one pass that reads every sample.
void SamplePass(benchmark::State& state) {
    TQXFrame f;
    MakeFrame(f, false);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint16_t v : f.Data)
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(SamplePass)->Name("one pass over the samples")->Unit(benchmark::kMillisecond)->UseRealTime();

void Memcpy(benchmark::State& state) {
    std::vector<uint16_t> a(size_t(kW) * kH, 1), b(size_t(kW) * kH);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()) * 2);
}
BENCHMARK(Memcpy)->Name("memcpy of the samples")->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Folder() {
    const auto d = std::filesystem::temp_directory_path() / "zorv-bench-export";
    std::filesystem::create_directories(d);
    return d.string() + "/";
}

void Tiff(benchmark::State& state) {
    TQXFrame f;
    MakeFrame(f, false);
    const std::string name = Folder() + "x.tif";
    for (auto _ : state)
        SaveTiff16(f, name);
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Tiff)->Name("SaveTiff16")->Unit(benchmark::kMillisecond)->UseRealTime();

void Png(benchmark::State& state) {
    TQXFrame f;
    MakeFrame(f, false);
    const std::string name = Folder() + "x.png";
    for (auto _ : state)
        SavePng16(f, name);
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Png)->Name("SavePng16")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void Fwrite(benchmark::State& state) {
    TQXFrame f;
    MakeFrame(f, false);
    const std::string name = Folder() + "x.raw";
    for (auto _ : state) {
        FILE* out = std::fopen(name.c_str(), "wb");
        std::fwrite(f.Data.data(), 1, size_t(f.ByteSize()), out);
        std::fclose(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Fwrite)->Name("fwrite of the same bytes")->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
