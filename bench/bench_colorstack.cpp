// The colour stack's hot paths at 4000 x 3000 with 3000 stars: the LRGB composite with automatic
// balance beside numpy doing the same arithmetic vectorised on the same arrays (Debian's python3,
// timed inside the script, reported as manual time); one LRGB sequence through the colour stacker
// beside the same four frames through one live stacker in turn; the four-channel state saved and
// loaded beside fwrite and fread of the same bytes.
// links: zorv_processing
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "stack/uColorCompose.h"
#include "stack/uColorStack.h"

namespace {

// A frame is 12 million 16-bit samples, 24 MB.
constexpr int32_t W = 4000, H = 3000;

// The same star field through a filter: star fluxes scaled, shifted by (Dx, Dy), own noise.
void MakeFrame(TQXFrame& F, double Scale, double Dx, double Dy, uint32_t Seed) {
    // The field is drawn once from its own fixed seed and kept, so calls with different Seed
    // values still place the same stars. Without that the channels could not be registered or
    // balanced against one another.
    static std::vector<std::array<double, 3>> Field;
    if (Field.empty()) {
        std::mt19937 R(1);
        std::uniform_real_distribution<double> Ux(20, W - 20), Uy(20, H - 20), U(0, 1);
        // Braces evaluate left to right, so the three draws keep a fixed order. Cubing the uniform
        // draw favours faint stars: a draw of 0.5 gives a flux of 3000 + 40000 * 0.125 = 8000,
        // while the brightest approach 43000.
        for (int i = 0; i < 3000; ++i)
            Field.push_back({Ux(R), Uy(R), 3000 + 40000 * std::pow(U(R), 3)});
    }
    // The sky is 1000 with a noise sigma of 10. Sums are kept in float and rounded once at the
    // end, so faint star wings are not lost to rounding star by star.
    std::vector<float> Img(size_t(W) * H, 1000.0f);
    std::mt19937 R(Seed);
    std::normal_distribution<float> N(0, 10);
    for (float& v : Img)
        v += N(R);
    // k is twice the squared sigma of a Gaussian star, 2 * 1.4 * 1.4 = 3.92. Dividing the flux by
    // pi * k makes the star's total equal Scale * S[2]: a flux of 10000 at scale 1 peaks near 812
    // above the sky.
    const double k = 2 * 1.4 * 1.4;
    for (const auto& S : Field) {
        const double px = S[0] + Dx, py = S[1] + Dy, A = Scale * S[2] / (M_PI * k);
        // The star is drawn in a 13 x 13 window, since at 6 pixels, over four sigma, its light is
        // negligible. The bounds are clipped to the frame, so a shift that pushes a star over the
        // edge cannot write outside Img.
        for (int32_t y = std::max(0, int32_t(py) - 6); y <= std::min(H - 1, int32_t(py) + 6); ++y)
            for (int32_t x = std::max(0, int32_t(px) - 6); x <= std::min(W - 1, int32_t(px) + 6); ++x)
                Img[size_t(y) * W + size_t(x)] +=
                    float(A * std::exp(-((x - px) * (x - px) + (y - py) * (y - py)) / k));
    }
    F.SetSize(W, H, 1);
    // Clamping comes before the cast, because a value outside 0..65535 would wrap round in
    // uint16_t. The bounds are long to match what lround returns, as std::clamp needs one type.
    for (size_t i = 0; i < Img.size(); ++i)
        F.Data[i] = uint16_t(std::clamp(std::lround(Img[i]), 0L, 65535L));
    F.Exposure = 10;
}

// Indexed by channel, in the order luminance, red, green, blue that the numpy script also uses.
// With green as the reference, the fluxes alone call for a red factor of about 1 / 0.7 = 1.43 and
// a blue one of 1 / 1.3 = 0.77.
const double kScale[kColorChannels] = {2.0, 0.7, 1.0, 1.3};

// Made on the first call and shared by the benchmarks, which fetch it before their timed loops.
// Shifts grow with the channel, up to (1.2, -0.9) pixels for the last, and seeds 1 to 4 give each
// channel different noise.
std::array<TQXFrame, kColorChannels>& Channels() {
    static std::array<TQXFrame, kColorChannels> C;
    if (C[0].Width == 0)
        for (int32_t c = 0; c < kColorChannels; ++c)
            MakeFrame(C[size_t(c)], kScale[c], 0.4 * c, -0.3 * c, uint32_t(c + 1));
    return C;
}

// The process id keeps two runs at the same time from using the same files. Callers append the
// extension afterwards.
std::string TempName(const std::string& Stem) {
    return (std::filesystem::temp_directory_path() / (Stem + "_" + std::to_string(::getpid()))).string();
}

void BM_ComposeLRGB(benchmark::State& St) {
    auto& C = Channels();
    // Pointers to the shared frames, so no pixels are copied. Out is kept across iterations too.
    const TQXFrame* In[kColorChannels] = {&C[0], &C[1], &C[2], &C[3]};
    TQXFrame Out;
    ColorCompose::TComposeInfo Info;
    for (auto _ : St)
        benchmark::DoNotOptimize(ColorCompose::ComposeLRGB(In, {true, 1, 1}, Out, &Info));
    St.counters["stars"] = Info.Stars;
    St.counters["factorR"] = Info.Factor[ccR];
}
BENCHMARK(BM_ComposeLRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of the composite that finds the stars on the reference colour channel.
void BM_ComposeStarDetection(benchmark::State& St) {
    auto& C = Channels();
    TStarArray Stars;
    TDetectStats Stats;
    for (auto _ : St)
        DetectStars(Stars, C[ccG], Stats, 2000, 10.0);
    St.counters["stars"] = double(Stars.size());
}
BENCHMARK(BM_ComposeStarDetection)->Unit(benchmark::kMillisecond)->UseRealTime();

// numpy's composite: background and noise by histogram, ratios by sums over bright pixels, the
// luminance transfer and the 16-bit store, each a vectorised pass.
const char* kNumpy = R"PY(
import sys, time
import numpy as np
W, H = int(sys.argv[1]), int(sys.argv[2])
ch = [np.fromfile(p, dtype="<u2").reshape(H, W) for p in sys.argv[3:7]]
def bg(a):
    s = a.ravel()[::max(1, a.size // 500000)].astype(np.int64)
    cum = np.cumsum(np.bincount(s, minlength=65536)); b = int(np.argmax(cum > s.size // 2))
    dc = np.cumsum(np.bincount(np.abs(s - b), minlength=65536)); m = int(np.argmax(dc > s.size // 2))
    return float(b), max(1.0, 1.4826 * m)
def ratio(a, b, ba, na, bb):
    a = a.astype(np.float64); b = b.astype(np.float64)
    m = (a > ba + 10 * na) & (a < 62258.25) & (b < 62258.25)
    return float((a[m] - ba).sum()) / float((b[m] - bb).sum())
def compose():
    B = [bg(c) for c in ch]
    f = [1.0, ratio(ch[2], ch[1], B[2][0], B[2][1], B[1][0]), 1.0, ratio(ch[2], ch[3], B[2][0], B[2][1], B[3][0])]
    cn = np.sqrt(sum((B[c][1] * f[c]) ** 2 for c in (1, 2, 3))) / 3
    lf = 1.0 / ratio(ch[0], ch[2], B[0][0], B[0][1], B[2][0])
    rgb = [(ch[c] - B[c][0]) * f[c] for c in (1, 2, 3)]
    l = (ch[0] - B[0][0]) * lf
    s = np.clip(l / np.maximum((rgb[0] + rgb[1] + rgb[2]) / 3, 3 * cn), -20, 20)
    return np.stack([np.clip(np.rint(v * s + 1000), 0, 65535) for v in rgb], axis=2).astype("<u2")
compose()
t = time.perf_counter(); compose(); print(time.perf_counter() - t)
)PY";

void BM_NumpyComposeBaseline(benchmark::State& St) {
    auto& C = Channels();
    std::vector<std::string> Files;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        Files.push_back(TempName("bench_color_ch" + std::to_string(c)) + ".raw");
        // The stream is scoped to the loop body, so the file is flushed and closed before Python
        // opens it. It holds bare samples without a header; the script gets the shape from its
        // first two arguments.
        std::ofstream Out(Files.back(), std::ios::binary);
        Out.write(reinterpret_cast<const char*>(C[size_t(c)].Data.data()), std::streamsize(W * H * 2));
    }
    const std::string Script = TempName("bench_color") + ".py";
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before the first popen.
    std::ofstream(Script) << kNumpy;
    // The argument order is fixed by the script: width, height, then the four channel files in
    // channel order.
    std::string Cmd = "/usr/bin/python3 " + Script + " " + std::to_string(W) + " " + std::to_string(H);
    for (const auto& F : Files)
        Cmd += " " + F;
    // Each iteration starts a new interpreter. The script composes once untimed as a warm-up and
    // prints the seconds of a second run, so start-up and file reading stay out of the result.
    for (auto _ : St) {
        FILE* P = ::popen(Cmd.c_str(), "r");
        double Seconds = 0;
        // A pipe that did not open and a script that printed no number, as when numpy fails to
        // import, both end here. The loop is left with break, so the temporary files are still
        // removed below.
        if (!P || std::fscanf(P, "%lf", &Seconds) != 1) {
            if (P) ::pclose(P);
            St.SkipWithError("numpy is not available");
            break;
        }
        ::pclose(P);
        // With UseManualTime this value is the reported time; the wall time of the process is
        // ignored.
        St.SetIterationTime(Seconds);
    }
    for (const auto& F : Files)
        std::filesystem::remove(F);
    std::filesystem::remove(Script);
}
BENCHMARK(BM_NumpyComposeBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Both kinds of stacker take these same settings, clipping included, so their times can be
// compared.
TLiveStackSettings Settings() {
    TLiveStackSettings S;
    S.Clip = true;
    return S;
}

// One complete LRGB sequence through the colour stacker, all four channels released together.
void BM_ColorSequence(benchmark::State& St) {
    auto& C = Channels();
    TColorStacker S(Settings(), {});
    S.Reset();
    S.SetSequenceChannels(kAllChannels);
    // SetFilter goes before Consume so that the frame is filed under its channel. WaitIdle then
    // holds the iteration open until the background work is done; without it just the hand-over
    // would be timed.
    auto Sequence = [&] {
        for (int32_t c = 0; c < kColorChannels; ++c) {
            S.SetFilter(ChannelName(TColorChannel(c)), 0);
            S.Consume(C[size_t(c)]);
        }
        S.WaitIdle(600000);
    };
    Sequence(); // the references
    for (auto _ : St)
        Sequence();
    St.counters["sequences"] = S.ChannelFrames(ccR);
}
BENCHMARK(BM_ColorSequence)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same four frames through one live stacker, one after the other.
void BM_LiveStackerFourFramesBaseline(benchmark::State& St) {
    auto& C = Channels();
    TLiveStacker S(Settings());
    S.Reset();
    // Waiting after each frame keeps the four strictly one after the other. Polling every 200
    // microseconds can overshoot the end of a frame by about that much, some 0.8 ms per iteration.
    auto Four = [&] {
        for (int32_t c = 0; c < kColorChannels; ++c) {
            S.Consume(C[size_t(c)]);
            while (!S.IsIdle())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    // Run once untimed, as the colour benchmark does with its first sequence, so both loops time
    // frames that join an existing stack.
    Four();
    for (auto _ : St)
        Four();
}
BENCHMARK(BM_LiveStackerFourFramesBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Built on first use and shared by the save/load benchmark and its raw baseline, so both move the
// state of the same stack. Here the stacker is idle again before the next channel's frame goes in.
TColorStacker& FourChannelStack() {
    static TColorStacker S(Settings(), {});
    static bool Made = false;
    if (!Made) {
        S.Reset();
        auto& C = Channels();
        for (int32_t c = 0; c < kColorChannels; ++c) {
            S.SetFilter(ChannelName(TColorChannel(c)), 0);
            S.Consume(C[size_t(c)]);
            S.WaitIdle(600000);
        }
        Made = true;
    }
    return S;
}

void BM_ColorStateSaveLoad(benchmark::State& St) {
    TColorStacker& S = FourChannelStack();
    // Loading goes into a second stacker, so the shared one is left as it was for the raw
    // baseline.
    TColorStacker Back(Settings(), {});
    const std::string File = TempName("bench_colorstate") + ".qxstack";
    for (auto _ : St) {
        S.SaveState(File);
        std::string Error;
        if (!Back.LoadState(File, Error)) St.SkipWithError(Error.c_str());
    }
    // The files of the last iteration are still there, so their sizes are read before removal. The
    // total covers the channel files; the file named File itself is removed but not counted.
    int64_t Bytes = 0;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        const std::string Name = ChannelFileName(File, TColorChannel(c));
        Bytes += int64_t(std::filesystem::file_size(Name));
        std::filesystem::remove(Name);
    }
    std::filesystem::remove(File);
    St.counters["MB"] = double(Bytes) / 1e6;
}
BENCHMARK(BM_ColorStateSaveLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColorStateRawBaseline(benchmark::State& St) {
    TColorStacker& S = FourChannelStack();
    const std::string File = TempName("bench_colorraw") + ".qxstack";
    // One untimed save provides the real bytes, which are then held in memory so that the loop
    // does nothing but file I/O.
    S.SaveState(File);
    std::vector<std::string> Bytes;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        std::ifstream In(ChannelFileName(File, TColorChannel(c)), std::ios::binary);
        Bytes.emplace_back(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    // The read buffers are sized up front, which keeps allocation out of the timing.
    std::vector<std::string> Back(Bytes.size());
    for (size_t i = 0; i < Bytes.size(); ++i)
        Back[i].resize(Bytes[i].size());
    for (auto _ : St)
        for (size_t i = 0; i < Bytes.size(); ++i) {
            const std::string Name = ChannelFileName(File, TColorChannel(i));
            FILE* F = std::fopen(Name.c_str(), "wb");
            std::fwrite(Bytes[i].data(), 1, Bytes[i].size(), F);
            std::fclose(F);
            // The fclose before this flushes the stdio buffer, so the read finds the complete
            // file. Nothing forces the data to disk, so much of this may be served by the page
            // cache.
            F = std::fopen(Name.c_str(), "rb");
            benchmark::DoNotOptimize(std::fread(Back[i].data(), 1, Back[i].size(), F));
            std::fclose(F);
        }
    for (int32_t c = 0; c < kColorChannels; ++c)
        std::filesystem::remove(ChannelFileName(File, TColorChannel(c)));
    std::filesystem::remove(File);
}
BENCHMARK(BM_ColorStateRawBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
