// links: zorv_core
// The parallel loop: what one call costs with nothing to do (beside a condition-variable round
// trip and broadcast), and how much faster a memory-bound and a compute-bound row pass run on all
// cores than the same pass in one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "CountAllocations.h"
#include "uParallel.h"

namespace {
constexpr int32_t kW = 6000, kH = 4000;

// Empty bands: the whole cost is handing the bands to the pool's threads and waiting for them.
void ParallelFor_EmptyBands(benchmark::State& state) {
    const TBandProc body = [](int32_t f, int32_t l, int32_t) { benchmark::DoNotOptimize(f + l); };
    ParallelFor(0, kH - 1, body, 1); // warm: the pool exists
    int64_t allocs = 0;
    for (auto _ : state) {
        const int64_t a0 = gAllocations.load(std::memory_order_relaxed);
        ParallelFor(0, kH - 1, body, 1);
        allocs += gAllocations.load(std::memory_order_relaxed) - a0;
    }
    state.counters["bands"] = ParallelBandCount(kH, 1, ParallelWorkerCount(), 1);
    state.counters["allocs/call"] = double(allocs) / double(state.iterations());
}
BENCHMARK(ParallelFor_EmptyBands)->Name("ParallelFor empty bands")->Unit(benchmark::kMicrosecond);

// Baseline of the overhead: the same number of plain threads started and joined.
void StdThreads_Empty(benchmark::State& state) {
    const int32_t n = ParallelBandCount(kH, 1, ParallelWorkerCount(), 1) - 1;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int32_t i = 0; i < n; ++i)
            threads.emplace_back([] {});
        for (auto& t : threads)
            t.join();
    }
}
BENCHMARK(StdThreads_Empty)
    ->Name("baseline: std::thread start+join, same count")
    ->Unit(benchmark::kMicrosecond);

// Baselines of the wake-up: one waiting thread woken through a condition variable and answering
// through another (a round trip), and as many waiting threads as ParallelFor uses woken at once
// by one broadcast, the caller waiting for the last answer. Run on an idle core set (taskset).
class TCondPeers {
public:
    explicit TCondPeers(int32_t N) {
        for (int32_t i = 0; i < N; ++i)
            FThreads.emplace_back([this] {
                uint64_t seen = 0;
                std::unique_lock<std::mutex> lock(FLock);
                for (;;) {
                    FGo.wait(lock, [&] { return FStop || FRound != seen; });
                    if (FStop) return;
                    seen = FRound;
                    if (++FAnswers == int32_t(FThreads.size())) FDone.notify_one();
                }
            });
    }
    ~TCondPeers() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
        }
        FGo.notify_all();
        for (auto& t : FThreads)
            t.join();
    }
    void Round() {
        std::unique_lock<std::mutex> lock(FLock);
        FAnswers = 0;
        ++FRound;
        FGo.notify_all();
        FDone.wait(lock, [&] { return FAnswers == int32_t(FThreads.size()); });
    }

private:
    std::vector<std::thread> FThreads;
    std::mutex FLock;
    std::condition_variable FGo, FDone;
    uint64_t FRound = 0;
    int32_t FAnswers = 0;
    bool FStop = false;
};

void CondVarPingPong(benchmark::State& state) {
    TCondPeers peers(1);
    for (auto _ : state)
        peers.Round();
}
BENCHMARK(CondVarPingPong)->Name("baseline: condition-variable ping-pong")->Unit(benchmark::kMicrosecond);

void CondVarFanOut(benchmark::State& state) {
    TCondPeers peers(ParallelBandCount(kH, 1, ParallelWorkerCount(), 1) - 1);
    for (auto _ : state)
        peers.Round();
}
BENCHMARK(CondVarFanOut)
    ->Name("baseline: condition-variable broadcast, same count")
    ->Unit(benchmark::kMicrosecond);

// Memory bound: scale and offset every sample of a 6000 x 4000 float plane, row bands.
void RowsScale(std::vector<float>& img, int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
        float* row = img.data() + size_t(y) * kW;
        for (int32_t x = 0; x < kW; ++x)
            row[x] = row[x] * 1.0001f + 0.5f;
    }
}

void MemoryBound(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    std::vector<float> img(size_t(kW) * kH, 1.0f);
    for (auto _ : state) {
        if (parallel)
            ParallelFor(
                0, kH - 1, [&](int32_t f, int32_t l, int32_t) { RowsScale(img, f, l); }, 64);
        else
            RowsScale(img, 0, kH - 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()) * 8);
}
BENCHMARK(MemoryBound)
    ->Name("memory-bound rows, one thread (baseline)")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryBound)
    ->Name("memory-bound rows, ParallelFor")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Compute bound: a transcendental per sample of a 1500 x 1000 plane.
void RowsCompute(std::vector<float>& out, int32_t w, int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y)
        for (int32_t x = 0; x < w; ++x) {
            double v = x * 0.001 + y * 0.002;
            for (int k = 0; k < 8; ++k)
                v = std::sin(v) * std::exp(-v * 0.01) + 0.3;
            out[size_t(y) * w + x] = float(v);
        }
}

void ComputeBound(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    const int32_t w = 1500, h = 1000;
    std::vector<float> out(size_t(w) * h);
    for (auto _ : state) {
        if (parallel)
            ParallelFor(
                0, h - 1, [&](int32_t f, int32_t l, int32_t) { RowsCompute(out, w, f, l); }, 4);
        else
            RowsCompute(out, w, 0, h - 1);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(ComputeBound)
    ->Name("compute-bound rows, one thread (baseline)")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ComputeBound)
    ->Name("compute-bound rows, ParallelFor")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
