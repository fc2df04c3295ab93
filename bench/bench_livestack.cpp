// The live stacker's hot paths on a 4000 x 3000 mono frame with 3000 stars: one frame from
// Consume to a rendered result, the accumulation alone, and the state file against plain
// fwrite/fread of the same bytes. Baselines: a copy of the frame's samples, raw file I/O.
// links: zorv_processing
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "stack/uLiveStack.h"

namespace {

// Synthetic star frames go through a TLiveStacker one at a time, each waited for until its result
// is out, and one such frame also feeds AccumulateFrame alone. A frame copy is the yardstick for
// both. The state benchmarks write and read one shared stack state, first through the stream
// functions and then as raw bytes of the same length. These two constants set the size throughout:
// 12 million 16-bit samples, or 24 MB a frame.
constexpr int32_t W = 4000, H = 3000;

// Stars of sigma 1.4 px on a background of 1000 ADU with Gaussian noise of 10 ADU, shifted by (Dx, Dy).
void MakeFrame(TQXFrame& F, double Dx, double Dy, uint32_t Seed) {
    // The field is drawn once from a fixed seed, so frames show the same stars and differ only in
    // shift and noise, which is what alignment needs.
    static std::vector<std::array<double, 3>> Field;
    if (Field.empty()) {
        std::mt19937 R(1);
        std::uniform_real_distribution<double> Ux(20, W - 20), Uy(20, H - 20), U(0, 1);
        // Cubing the uniform draw favours faint stars: 0.5 gives a flux of 10500, far below the
        // middle of the range 3000 to 63000.
        for (int i = 0; i < 3000; ++i)
            Field.push_back({Ux(R), Uy(R), 3000 + 60000 * std::pow(U(R), 3)});
    }
    std::vector<float> Img(size_t(W) * H, 1000.0f);
    std::mt19937 R(Seed);
    std::normal_distribution<float> N(0, 10);
    for (float& v : Img)
        v += N(R);
    // This is twice sigma squared, 3.92. Dividing the flux by pi times it gives the peak, about
    // 244 ADU for the faintest star and 5116 for the brightest.
    const double k = 2 * 1.4 * 1.4;
    for (const auto& S : Field) {
        const double px = S[0] + Dx, py = S[1] + Dy, A = S[2] / (M_PI * k);
        // The box is cut at the image edges. Pixels outside it lie more than 6 px from the centre,
        // where even the brightest star adds less than 0.6 ADU.
        for (int32_t y = std::max(0, int32_t(py) - 6); y <= std::min(H - 1, int32_t(py) + 6); ++y)
            for (int32_t x = std::max(0, int32_t(px) - 6); x <= std::min(W - 1, int32_t(px) + 6); ++x)
                Img[size_t(y) * W + size_t(x)] +=
                    float(A * std::exp(-((x - px) * (x - px) + (y - py) * (y - py)) / k));
    }
    F.SetSize(W, H, 1);
    // Values are rounded and clamped before the cast, because a sum outside 16 bits would
    // otherwise wrap around.
    for (size_t i = 0; i < Img.size(); ++i)
        F.Data[i] = uint16_t(std::clamp(std::lround(Img[i]), 0L, 65535L));
    F.Exposure = 10;
}

void BM_FrameCopyBaseline(benchmark::State& St) {
    TQXFrame F, G;
    MakeFrame(F, 0, 0, 1);
    for (auto _ : St) {
        G.Assign(F);
        benchmark::DoNotOptimize(G.Data.data());
    }
}
BENCHMARK(BM_FrameCopyBaseline)->Unit(benchmark::kMillisecond);

// Consume to TakeResult: detection, matching, accumulation and render.
void BM_LiveStackFrame(benchmark::State& St) {
    TLiveStackSettings Set;
    Set.AlignMode = 1;
    Set.Gradient = int32_t(St.range(0));
    Set.Scale = int32_t(St.range(1));
    TLiveStacker S(Set);
    std::vector<std::unique_ptr<TQXFrame>> Frames;
    // The four frames are shifted by 0, 1.7, 3.4 and 5.1 px in x and have their own noise seeds.
    // They are made up front so that drawing them is not timed.
    for (int i = 0; i < 4; ++i) {
        Frames.push_back(std::make_unique<TQXFrame>());
        MakeFrame(*Frames.back(), 1.7 * i, -0.9 * i, uint32_t(i + 1));
    }
    TQXFrame Dest;
    // Waits for each result before the next frame goes in, so frames never queue up; the polling
    // sleep can add about 200 microseconds to a pass.
    auto Run = [&](TQXFrame& F) {
        S.Consume(F);
        while (!S.TakeResult(Dest))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    // The first frame is consumed untimed, so the loop measures frames joining a stack already
    // begun. Counting from 1, the loop then takes frames 1, 2, 3, 0 and so on.
    Run(*Frames[0]);
    size_t i = 1;
    for (auto _ : St)
        Run(*Frames[i++ % Frames.size()]);
    TStackStatus Status;
    S.GetStatus(Status);
    St.counters["frames"] = Status.Frames;
    St.counters["rejected"] = Status.Rejected;
}
// Wall time is used because the calling thread sleeps while it waits, which its CPU time would not
// show.
BENCHMARK(BM_LiveStackFrame)
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AccumulateFrame(benchmark::State& St) {
    TQXFrame F;
    MakeFrame(F, 0, 0, 1);
    // Allocated once outside the loop, so the passes keep adding to the same arrays and no
    // allocation is timed.
    TStackArrays A;
    A.Allocate(W, H, 1);
    const double Off[3] = {0, 0, 0}, Noise[3] = {10, 10, 10};
    int64_t Cov = 0;
    for (auto _ : St)
        benchmark::DoNotOptimize(
            LiveStack::AccumulateFrame(A, F, {1, 0, 0.3, 0.2}, Off, Noise, true, 3, 1, Cov));
}
BENCHMARK(BM_AccumulateFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string StatePath() {
    // The process id keeps two runs at the same time from overwriting each other's file.
    return (std::filesystem::temp_directory_path() /
            ("bench_livestack_" + std::to_string(::getpid()) + ".qxstack"))
        .string();
}

TStackStateData& BigState() {
    static TStackStateData D;
    // Filled by whichever benchmark asks first; later calls find the arrays present and return the
    // same object.
    if (D.Arrays.Empty()) {
        D.Arrays.Allocate(W, H, 1);
        D.Frames = 1;
        D.RefStars.resize(100);
        D.RefMeasured.resize(3000);
    }
    return D;
}

void BM_StateSaveLoad(benchmark::State& St) {
    const std::string Path = StatePath();
    TStackStateData& D = BigState();
    for (auto _ : St) {
        {
            // The inner scope closes the stream before the file is reopened; otherwise the end of
            // the data could still sit in its buffer.
            std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
            WriteStackState(Out, D);
        }
        std::ifstream In(Path, std::ios::binary);
        // A new object on each pass makes the load include allocating its arrays.
        TStackStateData R;
        std::string Error;
        benchmark::DoNotOptimize(ReadStackState(In, R, Error));
    }
    std::filesystem::remove(Path);
}
BENCHMARK(BM_StateSaveLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateRawBaseline(benchmark::State& St) {
    const std::string Path = StatePath();
    TStackStateData& D = BigState();
    std::string Bytes;
    {
        // Serialised once in memory, so the raw loop moves exactly as many bytes as the state file
        // holds, without the cost of producing them.
        std::ostringstream Out;
        WriteStackState(Out, D);
        Bytes = Out.str();
    }
    std::string Back(Bytes.size(), '\0');
    for (auto _ : St) {
        FILE* F = std::fopen(Path.c_str(), "wb");
        std::fwrite(Bytes.data(), 1, Bytes.size(), F);
        // Closing flushes the stdio buffer before the read. Nothing forces the data to disk, so
        // the read is normally served from the page cache.
        std::fclose(F);
        F = std::fopen(Path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(Back.data(), 1, Back.size(), F));
        std::fclose(F);
    }
    std::filesystem::remove(Path);
}
BENCHMARK(BM_StateRawBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
