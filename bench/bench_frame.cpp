// links: zorv_core
// Copying a full-size frame must cost no more than a plain block move of its samples.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "uFrame.h"

namespace {
constexpr int kW = 6248, kH = 4176;

void TQXFrame_Assign(benchmark::State& state) {
    TQXFrame src, dst;
    src.SetSize(kW, kH, 1);
    for (size_t i = 0; i < src.Data.size(); ++i) src.Data[i] = uint16_t(i);
    dst.Assign(src); // the destination buffer grows once, as in a stream
    for (auto _ : state) {
        dst.Assign(src);
        benchmark::DoNotOptimize(dst.Data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.ByteSize());
}
BENCHMARK(TQXFrame_Assign)->Name("TQXFrame.Assign")->Unit(benchmark::kMillisecond);

void Memcpy_SameBytes(benchmark::State& state) {
    std::vector<uint16_t> a(size_t(kW) * kH), b(size_t(kW) * kH);
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint16_t(i);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()) * 2);
}
BENCHMARK(Memcpy_SameBytes)->Name("memcpy")->Unit(benchmark::kMillisecond);
} // namespace
