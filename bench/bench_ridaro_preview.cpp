// links: zorv_ridaro_app zorv_ridaro_model zorv_drivers zorv_core
// The simulator's preview and its camera over Alpaca. The preview picture of a 6248 x 4176 mono
// and Bayer frame, shrunk straight from the samples, beside one read pass over the samples and one
// memcpy of them, and beside building the full-size picture first and shrinking it; 0 s exposures of a
// running server's sky camera downloaded through ZorvCapture's TAlpacaCamera at 1936 x 1096 beside the same
// sky camera rendering alone, in the same simulation state (the mount's start pointing at the pole, an own
// star file of 20000 stars around it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RidAroAlpaca.h"
#include "RidAroCatalogs.h"
#include "RidAroPreview.h"
#include "RidAroSimCamera.h"
#include "RidAroSimState.h"
#include "RidAroSkyCamera.h"
#include "alpaca/uAlpacaCamera.h"
#include "uFrame.h"

namespace {

constexpr int32_t kBigW = 6248, kBigH = 4176;

// A frame of sky noise with a few hundred bright spots, mono or RGGB.
const TQXFrame& BigFrame(bool Bayer) {
    static TQXFrame frames[2];
    TQXFrame& f = frames[Bayer ? 1 : 0];
    if (f.Width == 0) {
        f.SetSize(kBigW, kBigH, 1);
        f.SensorType = Bayer ? 2 : 0;
        std::mt19937 rng(4176);
        std::normal_distribution<double> noise(1200, 40);
        for (size_t i = 0; i < size_t(kBigW) * kBigH; ++i)
            f.Data[i] = uint16_t(std::clamp(noise(rng), 0.0, 65535.0));
        std::uniform_int_distribution<int32_t> px(0, kBigW * kBigH - 1);
        for (int i = 0; i < 500; ++i)
            f.Data[size_t(px(rng))] = 60000;
    }
    return f;
}

void PreviewPicture(benchmark::State& State) {
    const TQXFrame& frame = BigFrame(State.range(0) != 0);
    TRidAroRgb picture;
    int32_t w = 0, h = 0;
    for (auto _ : State) {
        BuildPreviewPicture(frame, TRidAroPreview::kMaxWidth, w, h, picture);
        benchmark::DoNotOptimize(picture.data());
    }
    State.counters["width"] = w;
}
BENCHMARK(PreviewPicture)
    ->Name("preview: BuildPreviewPicture straight from the samples 6248x4176")
    ->ArgName("bayer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The picture the long way: the full-size RGB picture, then its block means.
void PreviewTwoSteps(benchmark::State& State) {
    const TQXFrame& frame = BigFrame(State.range(0) != 0);
    TRidAroRgb picture;
    int32_t w = 0, h = 0;
    for (auto _ : State) {
        BuildPreviewRgb(frame, w, h, picture);
        DownsampleRgb(w, h, picture, TRidAroPreview::kMaxWidth);
        benchmark::DoNotOptimize(picture.data());
    }
    State.counters["width"] = w;
}
BENCHMARK(PreviewTwoSteps)
    ->Name("preview: BuildPreviewRgb + DownsampleRgb 6248x4176")
    ->ArgName("bayer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline: one read pass over the frame's samples (their sum).
void SamplePass(benchmark::State& State) {
    const TQXFrame& frame = BigFrame(false);
    for (auto _ : State) {
        uint64_t sum = 0;
        const uint16_t* d = frame.Data.data();
        const size_t n = size_t(frame.Width) * size_t(frame.Height);
        for (size_t i = 0; i < n; ++i)
            sum += d[i];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(SamplePass)
    ->Name("baseline: one pass over the 6248x4176 samples")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline: one memcpy of the frame's samples.
void SampleCopy(benchmark::State& State) {
    const TQXFrame& frame = BigFrame(false);
    std::vector<uint16_t> copy(frame.Data.size());
    for (auto _ : State) {
        std::memcpy(copy.data(), frame.Data.data(), frame.Data.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SampleCopy)
    ->Name("baseline: memcpy of the 6248x4176 samples")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One server for the process: a temporary configuration folder, an own star file of 20000 stars
// within 3 degrees of the J2000 pole (the built-in mount starts parked at the pole of date), the
// sky camera bound as the program binds it.
struct TServerRig {
    std::unique_ptr<TRidAroServer> Server;
    uint16_t Port = 0;
    TServerRig() {
        char dir[] = "/tmp/zorv-bench-preview-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        ::setenv("ZORV_CONFIG_DIR", dir, 1);
        const std::string csv = std::string(dir) + "/stars.csv", stars = std::string(dir) + "/pole.zorvstars";
        std::ostringstream text;
        std::mt19937 rng(20000);
        std::uniform_real_distribution<double> ra(0, 360), cap(std::cos(3 * M_PI / 180), 1), mag(6, 16);
        for (int i = 0; i < 20000; ++i)
            text << ra(rng) << "," << std::acos(cap(rng)) * -180 / M_PI + 90 << "," << mag(rng) << "\n";
        std::ofstream(csv) << text.str();
        int32_t written = 0, skipped = 0;
        std::string error;
        if (!ImportStarCsv(csv, stars, TStarCsvSpec{}, written, skipped, error)) std::abort();
        SetSimStarCatalog(2, stars);
        Server = std::make_unique<TRidAroServer>(0, SkyCameraFactory());
        Server->BindAddress = "127.0.0.1";
        if (!Server->Start()) std::abort();
        Port = Server->Port.load();
        // The built-in mount, connected at the start, points the camera.
        if (!SimPointingValid()) std::abort();
    }
};

TServerRig& Rig() {
    static TServerRig rig;
    return rig;
}

// 0 s exposures taken and downloaded one after the other, counted as frames per second.
void ZeroSecondFrames(benchmark::State& State, TAstroCamera& Camera, TQXFrame& Frame) {
    for (auto _ : State) {
        Camera.StartExposure(0, true);
        while (!Camera.ImageReady()) {
        }
        Camera.DownloadFrame(Frame);
        benchmark::DoNotOptimize(Frame.Data.data());
    }
    State.counters["fps"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}

void AlpacaZeroSecondFrames(benchmark::State& State) {
    TAlpacaCamera camera("127.0.0.1", Rig().Port, 0);
    camera.Connect();
    TQXFrame frame;
    ZeroSecondFrames(State, camera, frame);
    camera.Disconnect();
    if (frame.Width != 1936 || frame.Height != 1096) State.SkipWithError("not a 1936 x 1096 frame");
}
BENCHMARK(AlpacaZeroSecondFrames)
    ->Name("alpaca: 0 s frames 1936x1096 through TAlpacaCamera")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline: the sky camera's render alone, in the same state, without HTTP.
void SkyCameraRender(benchmark::State& State) {
    Rig();
    ridaro::TSimCamera camera(false);
    camera.Connect();
    TQXFrame frame;
    ZeroSecondFrames(State, camera, frame);
    // World-coordinate cards come only with a frame of the sky, not with the fallback field.
    if (frame.ExtraCards.empty()) State.SkipWithError("the camera rendered its fallback field");
}
BENCHMARK(SkyCameraRender)
    ->Name("baseline: sky camera render 1936x1096")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
