// links: zorv_processing
// The built-in camera simulator at two sensor sizes, the cost of the camera worker around a
// driver (goal: under 5 % at 1936 x 1096), and dark and flat calibration of a large frame, each
// beside a baseline of the same run (a block move of the frame, or the driver called directly).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "uCalibration.h"
#include "uCameraWorker.h"
#include "sim/uSimCamera.h"

namespace {

// The simulator on a clock that moves a second per reading, so every exposure is ready at once
// and the figure is the rendering alone.
class TBenchSim : public capture::TSimCamera {
public:
    TBenchSim(int32_t W, int32_t H) : TSimCamera(false) {
        SensorWidth = W;
        SensorHeight = H;
    }

protected:
    int64_t NowTick() override { return FTick += 1000; }

private:
    int64_t FTick = 0;
};

void TakeOne(TBenchSim& cam, TQXFrame& f, double Seconds = 1) {
    cam.StartExposure(Seconds, true);
    cam.ImageReady();
    cam.DownloadFrame(f);
}

// Arguments: width, height, binning, mask kind.
void SimCamera_Frame(benchmark::State& state) {
    TBenchSim cam(int32_t(state.range(0)), int32_t(state.range(1)));
    cam.Connect();
    cam.SetBinning(int32_t(state.range(2)));
    SimMaskKind.store(int32_t(state.range(3)));
    TQXFrame f;
    TakeOne(cam, f);
    for (auto _ : state) {
        TakeOne(cam, f);
        benchmark::DoNotOptimize(f.Data.data());
    }
    SimMaskKind.store(0);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SimCamera_Frame)
    ->Name("SimCamera.Frame")
    ->ArgNames({"w", "h", "bin", "mask"})
    ->Args({1936, 1096, 1, 0})
    ->Args({1936, 1096, 2, 0})
    ->Args({1936, 1096, 1, 1})
    ->Args({1936, 1096, 2, 1})
    ->Args({6248, 4176, 1, 0})
    ->Args({6248, 4176, 2, 0})
    ->Args({6248, 4176, 1, 1})
    ->Args({6248, 4176, 2, 1})
    ->Unit(benchmark::kMillisecond);

void Memcpy_Frame(benchmark::State& state) {
    const size_t n = size_t(state.range(0)) * size_t(state.range(1));
    std::vector<uint16_t> a(n, 7), b(n);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Memcpy_Frame)
    ->Name("memcpy.Frame")
    ->ArgNames({"w", "h"})
    ->Args({1936, 1096})
    ->Args({6248, 4176})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The worker around the simulator: 20 frames per iteration through one sink.

constexpr int kBatch = 20;

class TCountSink : public TFrameSink {
public:
    std::mutex Lock;
    std::condition_variable Cond;
    int64_t Count = 0;
    bool Consume(TQXFrame& Frame) override {
        benchmark::DoNotOptimize(Frame.Data.data());
        {
            std::lock_guard<std::mutex> l(Lock);
            ++Count;
        }
        Cond.notify_one();
        return true;
    }
    void WaitFor(int64_t N) {
        std::unique_lock<std::mutex> l(Lock);
        Cond.wait(l, [&] { return Count >= N; });
    }
};

void Direct_Frames(benchmark::State& state) {
    TBenchSim cam(1936, 1096);
    cam.Connect();
    TQXFrame f;
    // The exposure the worker uses below: the camera's minimum.
    for (auto _ : state)
        for (int i = 0; i < kBatch; ++i)
            TakeOne(cam, f, cam.Caps.ExposureMin);
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(Direct_Frames)->Name("SimCamera.DirectLoop")->Unit(benchmark::kMillisecond)->UseRealTime();

void Worker_Frames(benchmark::State& state) {
    TCameraWorker worker(std::make_unique<TBenchSim>(1936, 1096));
    TCountSink sink;
    worker.AddSink(&sink);
    worker.QueueFloat(cmExposure, 0); // the camera's minimum
    worker.SetFrameBudget(1);
    worker.SetRunning(true);
    sink.WaitFor(1);
    int64_t target = 1;
    for (auto _ : state) {
        target += kBatch;
        worker.SetFrameBudget(kBatch);
        sink.WaitFor(target);
    }
    worker.StopAndWait();
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(Worker_Frames)->Name("SimCamera.ThroughWorker")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Calibration of a 6248 x 4176 frame with dark and flat.

constexpr int kCalW = 6248, kCalH = 4176;

void Calibration_Apply(benchmark::State& state) {
    TQXFrame dark, flat, light;
    dark.SetSize(kCalW, kCalH, 1);
    flat.SetSize(kCalW, kCalH, 1);
    light.SetSize(kCalW, kCalH, 1);
    for (size_t i = 0; i < dark.Data.size(); ++i) {
        dark.Data[i] = uint16_t(200 + i % 17);
        flat.Data[i] = uint16_t(20000 + (i * 7) % 3000);
        light.Data[i] = uint16_t(1000 + (i * 13) % 5000);
    }
    TCalibration cal;
    cal.SetDark(&dark, "dark");
    cal.SetFlat(&flat, "flat");
    cal.SetDarkEnabled(true);
    cal.SetFlatEnabled(true);
    for (auto _ : state) {
        cal.Apply(light);
        benchmark::DoNotOptimize(light.Data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * light.ByteSize());
}
BENCHMARK(Calibration_Apply)->Name("TCalibration.Apply")->Unit(benchmark::kMillisecond);

// The baseline of the calibration is memcpy.Frame at 6248 x 4176 above.

} // namespace
