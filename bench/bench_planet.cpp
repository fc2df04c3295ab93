// The planetary stacker on a 1920 x 1080 8-bit SER with a 400 px textured disc: AddFrame with
// alignment points of 32 px beside numpy's FFT phase correlation of the same frames (full frame,
// float32, parabolic peak; Debian's python3 in the same run); the measuring pass (read and
// MeasureFrame, frame after frame, and the stack from files' own pass that measures frames in
// parallel) beside reading the frames alone; the whole file run with per-point selection.
// PLANET_BENCH_FRAMES sets the number of frames (default 60).
// links: zorv_processing
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "planet/uPlanetFiles.h"
#include "uMediaReader.h"
#include "uSerWriter.h"

namespace {

constexpr int32_t W = 1920, H = 1080, Radius = 200;

int32_t FrameCount() {
    const char* v = std::getenv("PLANET_BENCH_FRAMES");
    return v ? std::max(3, std::atoi(v)) : 60;
}

// A scene twice as wide as the disc's box, drawn once; frames are whole-pixel crops of it with
// sub-pixel shifts made by a bilinear mix, and their own noise.
struct TFixture {
    std::string Dir, Ser;
    std::vector<std::unique_ptr<TQXFrame>> Frames;

    TFixture() {
        Dir = (std::filesystem::temp_directory_path() / ("zorv-bench-planet-" + std::to_string(getpid())))
                  .string();
        std::filesystem::create_directories(Dir);
        Ser = Dir + "/planet.ser";
        const int32_t n = FrameCount();
        std::mt19937 g(1);
        std::uniform_real_distribution<double> shift(-8, 8);
        std::normal_distribution<double> noise(0, 2.5);
        std::unique_ptr<TSerWriter> writer;
        for (int32_t i = 0; i < n; ++i) {
            auto f = std::make_unique<TQXFrame>();
            f->SetSize(W, H, 1);
            f->MaxADU = 255;
            const double sx = shift(g), sy = shift(g);
            for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x) {
                    const double dx = x - W / 2.0 - sx, dy = y - H / 2.0 - sy, r = std::hypot(dx, dy);
                    double v = 8;
                    if (r < Radius + 3) {
                        const double edge = 0.5 - 0.5 * std::tanh((r - Radius) / 1.2);
                        const double u = dy / Radius, w = dx / Radius;
                        v +=
                            edge * 150 * (1 + 0.2 * std::sin(19 * u + 0.5) + 0.1 * std::sin(31 * w + 11 * u));
                    }
                    f->Data[size_t(y) * W + x] =
                        uint16_t(std::clamp(std::nearbyint(v + noise(g)), 0.0, 255.0));
                }
            if (!writer) writer = std::make_unique<TSerWriter>(Ser, *f, "", "", "");
            writer->AddFrame(*f);
            Frames.push_back(std::move(f));
        }
        writer->Finish();
    }
    ~TFixture() { std::filesystem::remove_all(Dir); }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

TPlanetStackSettings Settings() {
    TPlanetStackSettings s;
    s.KeepPct = 100;
    s.APSize = 32;
    return s;
}

void BM_PlanetAddFrame(benchmark::State& state) {
    TFixture& fx = Fixture();
    for (auto _ : state) {
        TPlanetStacker st(Settings());
        st.SetRefCandidates(1);
        for (const auto& f : fx.Frames)
            st.AddFrame(*f);
        TStackStatus s;
        st.GetStatus(s);
        benchmark::DoNotOptimize(s.Frames);
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// numpy: phase correlation of every frame against the first over the whole frame.
void BM_NumpyPhaseCorrelation(benchmark::State& state) {
    TFixture& fx = Fixture();
    const std::string script = fx.Dir + "/phase.py";
    std::ofstream(script) << R"(
import sys, time
import numpy as np
ser = np.memmap(sys.argv[1], dtype=np.uint8, mode='r', offset=178)
w, h, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
frames = ser[:w * h * n].reshape(n, h, w)
t0 = time.perf_counter()
ref = np.fft.rfft2(frames[0].astype(np.float32))
for i in range(n):
    f = np.fft.rfft2(frames[i].astype(np.float32))
    r = ref.conj() * f
    r /= np.maximum(np.abs(r), 1e-12)
    c = np.fft.irfft2(r, s=(h, w))
    y, x = np.unravel_index(np.argmax(c), c.shape)
    def peak(a, b, cc):
        k = a - 2 * b + cc
        return 0.0 if abs(k) < 1e-12 else 0.5 * (a - cc) / k
    dx = x + peak(c[y, x - 1], c[y, x], c[y, (x + 1) % w])
    dy = y + peak(c[y - 1, x], c[y, x], c[(y + 1) % h, x])
print(time.perf_counter() - t0)
)";
    const std::string cmd = "/usr/bin/python3 " + script + " " + fx.Ser + " " + std::to_string(W) + " " +
                            std::to_string(H) + " " + std::to_string(fx.Frames.size());
    for (auto _ : state) {
        double seconds = 0;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
            pclose(p);
        }
        if (seconds <= 0) {
            state.SkipWithError("numpy did not run");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ReadFrames(benchmark::State& state) {
    TFixture& fx = Fixture();
    TQXFrame f;
    for (auto _ : state) {
        TMediaReader r(fx.Ser);
        for (int32_t i = 0; i < r.FrameCount(); ++i)
            r.ReadFrame(i, f);
        benchmark::DoNotOptimize(f.Data.data());
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PlanetMeasurePass(benchmark::State& state) {
    TFixture& fx = Fixture();
    TQXFrame f;
    TPlanetStacker st(Settings());
    for (auto _ : state) {
        TMediaReader r(fx.Ser);
        double q = 0;
        for (int32_t i = 0; i < r.FrameCount(); ++i) {
            r.ReadFrame(i, f);
            st.MeasureFrame(f, q);
        }
        benchmark::DoNotOptimize(q);
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PlanetStackFromFiles(benchmark::State& state) {
    TFixture& fx = Fixture();
    TColorFileInfos infos(1);
    ReadPlanetFileInfo(infos[0], fx.Ser);
    TPlanetStackSettings s = Settings();
    s.KeepPct = 50;
    s.LocalPct = 50;
    for (auto _ : state) {
        TQXFrame result;
        std::vector<std::string> log;
        benchmark::DoNotOptimize(PlanetStackFromFiles(infos, s, result, log, {}, nullptr));
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// The measuring pass as the stack from files runs it (frames read in order, measured in batches,
// one frame per task): the run stops when it reports the first step after the pass.
void BM_PlanetFilesMeasurePass(benchmark::State& state) {
    TFixture& fx = Fixture();
    TColorFileInfos infos(1);
    ReadPlanetFileInfo(infos[0], fx.Ser);
    TPlanetStackSettings s = Settings();
    s.LocalPct = 0; // no per-point pass, whose reference frame would be stacked before the stop
    for (auto _ : state) {
        TQXFrame result;
        std::vector<std::string> log;
        const int32_t n = int32_t(fx.Frames.size());
        benchmark::DoNotOptimize(PlanetStackFromFiles(
            infos, s, result, log, [n](int32_t Done, int32_t, const std::string&) { return Done < n; },
            nullptr));
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(fx.Frames.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_PlanetAddFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NumpyPhaseCorrelation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ReadFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlanetMeasurePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlanetFilesMeasurePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlanetStackFromFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
