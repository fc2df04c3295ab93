// links: zorv_core
// The display pipeline of every new frame (histogram, automatic stretch, lookup tables, painting)
// beside one memcpy of the frame's samples; the exports beside writing the same bytes with fwrite.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "uImageExport.h"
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
    for (auto _ : state) {
        ComputeHistogram(f, h);
        TStretchParams p;
        AutoStretch(p, h, 0.25, -2.8);
        if (balance)
            AutoColorBalance(ch, f, h);
        else
            DefaultChannelStretch(ch);
        BuildDisplayLut(p, ch, f.MaxADU, lut);
        RenderFrame(f, lut, bayer, bmp);
        benchmark::DoNotOptimize(bmp.Pixels.data());
    }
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
