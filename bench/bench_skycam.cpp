// links: zorv_ridaro_model zorv_ridaro_gpu_vulkan
// The sky camera on a 6248 x 4176 sensor. The star-drawing stage with 10^4 and 10^5 stars beside
// the GPU library drawing the same stars (Moffat, the camera's alpha and beta, reach rho max) on
// lavapipe and beside a plain one-thread loop of the same sums; the whole DownloadFrame beside
// its sensor pass alone (the one sequential part); and the frame after a pointing change, inside
// and outside the queried circle. Without a GPU the library runs on lavapipe, on the CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "RidAroSimCamera.h"
#include "RidAroSimState.h"
#include "uAstroMath.h"
#include "zorv_gpu.h"

namespace {

constexpr int32_t kWidth = 6248, kHeight = 4176;

const bool kDeviceChosen = [] {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("ZORV_VULKAN_DEVICE", "0", 0);
    return true;
}();

// Every star of the list, whatever the circle: the bench places them in the field itself.
class TListSource : public TSkyStarSource {
public:
    TZorvDbStars List;
    int32_t Queries = 0;
    bool IsReady() const override { return true; }
    int32_t QueryStars(double, double, double, double, TZorvDbStars& Stars) override {
        ++Queries;
        Stars = List;
        Complete = true;
        return int32_t(Stars.size());
    }
};

// A fixed clock at a time when the pointing stands at the zenith of the site.
class TBenchSeam : public ridaro::TSimCameraSeam {
public:
    uint64_t Now = 1000000;
    uint64_t Tick() override { return Now; }
    TDateTime NowUtc() override { return 47000.0; }
};

struct TRig {
    std::shared_ptr<TBenchSeam> Seam = std::make_shared<TBenchSeam>();
    std::unique_ptr<ridaro::TSimCamera> Camera;
    TListSource* Source = nullptr;

    explicit TRig(int32_t Stars) {
        SimWidth = kWidth;
        SimHeight = kHeight;
        SimShowDso = false;
        SimShowBodies = false;
        SimSatRate = 0.0;
        SimRA = LocalSiderealTime(47000.0, SimSiteLon.load());
        SimDec = SimSiteLat.load();
        SimPointingOn = true;
        SetSimStarCatalog(2, "bench-list");
        Camera = std::make_unique<ridaro::TSimCamera>(false, Seam);
        Camera->Connect();
        auto source = std::make_unique<TListSource>();
        Source = source.get();
        const TZorvSkyView v = Camera->CurrentView();
        const double scale = PlateScale(v) * kRadPerArcsec;
        std::mt19937 rng(20261226);
        std::uniform_real_distribution<double> px(-0.5, 0.5), mag(6, 17);
        for (int32_t i = 0; i < Stars; ++i) {
            TZorvDbStar s;
            s.Dec = v.Dec + px(rng) * kHeight * scale;
            s.RA = v.RA + px(rng) * kWidth * scale / std::cos(s.Dec);
            s.Mag = float(mag(rng));
            s.Color = 0.65f;
            source->List.push_back(s);
        }
        Camera->Source = std::move(source);
        Camera->SourceKey = "2|bench-list";
    }
    void Expose() {
        Camera->StartExposure(10, true);
        Seam->Now += 10000;
        Camera->ImageReady();
    }
};

// The one-thread loop: the camera's sums (one point per pixel, the profile in single precision)
// star after star.
void OneThreadStars(const ridaro::TSimFramePlan& Plan, std::vector<float>& Image) {
    const double ia2 = 1.0 / (Plan.Alpha * Plan.Alpha);
    for (const ridaro::TSimStar& s : Plan.Stars) {
        const double x = s.X / Plan.Bin, y = s.Y / Plan.Bin, p = s.Flux * Plan.Exposure * Plan.Norm;
        const int32_t xa = std::max(int32_t(std::floor(x - Plan.RhoMax)), 0);
        const int32_t xb = std::min(int32_t(std::ceil(x + Plan.RhoMax)), Plan.W - 1);
        const int32_t ya = std::max(int32_t(std::floor(y - Plan.RhoMax)), 0);
        const int32_t yb = std::min(int32_t(std::ceil(y + Plan.RhoMax)), Plan.H - 1);
        for (int32_t row = ya; row <= yb; ++row)
            for (int32_t col = xa; col <= xb; ++col) {
                const double r2 = (col - x) * (col - x) + (row - y) * (row - y);
                Image[size_t(row) * size_t(Plan.W) + size_t(col)] +=
                    float(p * double(std::pow(float(1 + r2 * ia2), -4.765f)));
            }
    }
}

ridaro::TSimFramePlan PlanWithStars(TRig& Rig, TQXFrame& Frame) {
    Rig.Expose();
    ridaro::TSimFramePlan plan = Rig.Camera->PlanFrame(Frame);
    Rig.Camera->BuildStarList(plan, Frame);
    return plan;
}

void StarStage(benchmark::State& State) {
    TRig rig(int32_t(State.range(0)));
    TQXFrame frame;
    ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
    std::vector<float> image;
    for (auto _ : State) {
        rig.Camera->RenderElectrons(plan, image);
        benchmark::DoNotOptimize(image.data());
    }
    State.counters["stars"] = double(plan.Stars.size());
    State.counters["stars/s"] =
        benchmark::Counter(double(plan.Stars.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(StarStage)
    ->Name("camera: background + stars 6248x4176")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void GpuStars(benchmark::State& State) {
    TRig rig(int32_t(State.range(0)));
    TQXFrame frame;
    ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
    std::vector<double> stars;
    for (const ridaro::TSimStar& s : plan.Stars)
        stars.insert(stars.end(), {s.X / plan.Bin, s.Y / plan.Bin, s.Flux * plan.Exposure});
    std::vector<float> image(size_t(plan.W) * size_t(plan.H), 0.0f);
    const int32_t n = int32_t(plan.Stars.size());
    auto render = [&] {
        return zss_render_stars(plan.W, plan.H, image.data(), n, stars.data(), 1, 0, plan.Alpha * plan.Alpha,
                                4.765, plan.RhoMax, nullptr, 0, 0);
    };
    if (render() != 0) {
        char text[512];
        zg_last_error(text, sizeof text);
        State.SkipWithError(text);
        return;
    }
    for (auto _ : State) {
        render();
        benchmark::DoNotOptimize(image.data());
    }
    State.counters["stars/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(GpuStars)
    ->Name("zss_render_stars lavapipe 6248x4176")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void OneThread(benchmark::State& State) {
    TRig rig(int32_t(State.range(0)));
    TQXFrame frame;
    ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
    std::vector<float> image(size_t(plan.W) * size_t(plan.H), 0.0f);
    for (auto _ : State) {
        OneThreadStars(plan, image);
        benchmark::DoNotOptimize(image.data());
    }
    State.counters["stars/s"] =
        benchmark::Counter(double(plan.Stars.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(OneThread)
    ->Name("one-thread loop 6248x4176")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void WholeFrame(benchmark::State& State) {
    TRig rig(10000);
    TQXFrame frame;
    rig.Expose();
    rig.Camera->DownloadFrame(frame); // the flat map and the sensor maps are built once
    for (auto _ : State) {
        rig.Expose();
        rig.Camera->DownloadFrame(frame);
        benchmark::DoNotOptimize(frame.Data.data());
    }
    State.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(WholeFrame)
    ->Name("DownloadFrame 10^4 stars 6248x4176")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

void SensorPass(benchmark::State& State) {
    TRig rig(10000);
    TQXFrame frame;
    rig.Expose();
    rig.Camera->DownloadFrame(frame);
    ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
    std::vector<float> electrons;
    rig.Camera->RenderElectrons(plan, electrons);
    std::vector<float> image;
    for (auto _ : State) {
        image = electrons;
        rig.Camera->ApplySensor(plan, image, frame);
        benchmark::DoNotOptimize(frame.Data.data());
    }
}
BENCHMARK(SensorPass)
    ->Name("sensor pass alone 6248x4176")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

// The star list after a pointing change of Arg arcminutes: inside the queried circle nothing is
// asked again, outside the query is made again.
void SlewThenList(benchmark::State& State) {
    TRig rig(100000);
    TQXFrame frame;
    PlanWithStars(rig, frame);
    const double dec0 = SimDec.load();
    const double step = double(State.range(0)) / 60.0;
    int32_t k = 0;
    const int32_t before = rig.Source->Queries;
    for (auto _ : State) {
        SimDec = dec0 + ((k++ & 1) ? step : 0.0);
        ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
        benchmark::DoNotOptimize(plan.Stars.data());
    }
    SimDec = dec0;
    State.counters["queries/frame"] = double(rig.Source->Queries - before) / double(State.iterations());
}
BENCHMARK(SlewThenList)
    ->Name("star list after a slew of n arcmin, 10^5 stars")
    ->Arg(0)
    ->Arg(2)
    ->Arg(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same through a real star source: xplanet's Bright Star Catalogue imported into an own star
// file, its query read from the file.
void SlewThenListOwnFile(benchmark::State& State) {
    const std::string bsc = "/usr/share/xplanet/stars/BSC";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zorv-bench-skycam";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bsc.zorvstars").string();
    TStarCsvSpec spec;
    spec.Sep = 0;
    spec.RaCol = 2;
    spec.RaUnit = 1;
    spec.DecCol = 1;
    spec.MagCol = 3;
    int32_t written = 0, skipped = 0;
    std::string error;
    if (!ImportStarCsv(bsc, file, spec, written, skipped, error)) {
        State.SkipWithError(("no star file: " + error).c_str());
        return;
    }
    TRig rig(0);
    SimFocalMm = 135.0; // a field of 4 x 2.5 degrees: a few dozen bright stars
    SetSimStarCatalog(2, file);
    rig.Camera->Source.reset();
    TQXFrame frame;
    PlanWithStars(rig, frame);
    const double dec0 = SimDec.load();
    const double step = double(State.range(0)) / 60.0;
    int32_t k = 0;
    for (auto _ : State) {
        SimDec = dec0 + ((k++ & 1) ? step : 0.0);
        ridaro::TSimFramePlan plan = PlanWithStars(rig, frame);
        benchmark::DoNotOptimize(plan.Stars.data());
    }
    State.counters["queries/frame"] = double(rig.Camera->QueryCount - 1) / double(State.iterations());
    SimDec = dec0;
    SimFocalMm = 0.0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(SlewThenListOwnFile)
    ->Name("star list after a slew of n arcmin, own BSC star file")
    ->Arg(0)
    ->Arg(2)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
