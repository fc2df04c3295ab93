// links: zorv_ridaro_model
// The sky model's hot paths, each beside a baseline measured in the same run:
// - SkyToPixel of 10^6 positions against astropy/wcslib all_world2pix of the same positions with
//   the same cards (timed inside Python, start-up excluded), on one thread;
// - SimulateSensor of a 6248 x 4176 window (one sequential noise stream) against numpy's
//   Generator.poisson plus standard_normal of the same count;
// - BuildSensorMaps of that window against one memset of its three maps;
// - DrawDsos of a galaxy larger than the frame with and without FastExtended, and DrawBodies of a
//   Moon 800 px in radius (reported).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZorvRidAro.h"
#include "ZorvSkyBodiesDraw.h"
#include "ZorvSkyDsoDraw.h"
#include "ZorvSkySensor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The names are fixed, so a later run overwrites the files of an earlier one.
std::string TempFile(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("zorv-bench-skymodel-" + name)).string();
}

// Runs a Python script with Debian's interpreter; its last output line is the time in seconds.
double PythonSeconds(const std::string& script, const std::string& args) {
    const std::string path = TempFile("script.py");
    // The unnamed stream closes at the end of this statement, so the whole script is on disk
    // before Python opens it.
    std::ofstream(path) << script;
    const std::string cmd = "/usr/bin/python3 " + path + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[256];
    double t = -1;
    // Each line replaces the value of the one before, so whatever is printed ahead of the time
    // does no harm.
    while (fgets(buf, sizeof buf, p))
        t = std::atof(buf);
    pclose(p);
    return t;
}

// One million positions scattered around the view's centre, up to one field radius away in each
// axis. The fixed seed gives the same positions in every run.
struct TStars {
    TZorvSkyView View;
    std::vector<double> RA, Dec; // radians
    TStars() {
        View = DefaultSkyView();
        View.RA = 1.3;
        View.Dec = 0.6;
        View.PA = 37;
        std::mt19937 g(5);
        std::uniform_real_distribution<double> u(-1, 1);
        const double r = FieldRadius(View);
        for (int i = 0; i < 1000000; ++i) {
            Dec.push_back(View.Dec + u(g) * r);
            // A step in RA shrinks on the sky by cos(Dec), so the offset is divided by it to keep
            // the spread even in both axes. Near Dec 0.6 the cosine is 0.825 and the RA offset
            // reaches about 1.21 r. The star's own Dec must already be in the list, as Dec.back()
            // reads it.
            RA.push_back(View.RA + u(g) * r / std::cos(Dec.back()));
        }
    }
};

// Built at the first call and then shared, so both projection benchmarks work on identical
// positions.
const TStars& Stars() {
    static const TStars s;
    return s;
}

void SkyToPixel1M(benchmark::State& state) {
    const TStars& s = Stars();
    for (auto _ : state) {
        double sx = 0;
        for (size_t i = 0; i < s.RA.size(); ++i) {
            double x, y;
            SkyToPixel(s.View, s.RA[i], s.Dec[i], x, y);
            sx += x + y;
        }
        // The sum depends on every x and y, and handing it over here keeps the compiler from
        // dropping the projection calls.
        benchmark::DoNotOptimize(sx);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000000);
}
BENCHMARK(SkyToPixel1M)->Unit(benchmark::kMillisecond);

void AstropyAllWorld2Pix1M(benchmark::State& state) {
    const TStars& s = Stars();
    const std::string data = TempFile("radec.f64"), cards = TempFile("cards.txt");
    {
        // Astropy gets degrees as RA, Dec pairs in one flat run of doubles, which the script folds
        // back into two columns with reshape(-1, 2).
        std::vector<double> deg;
        for (size_t i = 0; i < s.RA.size(); ++i) {
            deg.push_back(s.RA[i] * 180 / kPi);
            deg.push_back(s.Dec[i] * 180 / kPi);
        }
        std::ofstream(data, std::ios::binary)
            .write(reinterpret_cast<const char*>(deg.data()), deg.size() * 8);
        std::ofstream(cards) << WcsCards(s.View, 0, 0);
    }
    // The file is read and the WCS is built before the clock starts. Three conversions are timed
    // and the median is printed: sorted(ts)[3 // 2] is the middle one.
    const std::string script = R"PY(
import sys, time, warnings
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter("ignore")
w = WCS(fits.Header.fromstring(open(sys.argv[2]).read()))
a = np.fromfile(sys.argv[1]).reshape(-1, 2)
ts = []
for _ in range(3):
    t = time.perf_counter(); w.all_world2pix(a, 0); ts.append(time.perf_counter() - t)
print(sorted(ts)[len(ts) // 2])
)PY";
    for (auto _ : state) {
        const double t = PythonSeconds(script, data + " " + cards);
        if (t < 0) state.SkipWithError("astropy did not run");
        // Reports the time printed by the script instead of the duration of the whole process.
        // UseManualTime below makes the library use it.
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000000);
}
// One iteration is enough, because the script already repeats the conversion three times.
BENCHMARK(AstropyAllWorld2Pix1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int32_t kW = 6248, kH = 4176;

// Inputs shared by the sensor benchmarks: a full frame of 26,091,648 electron counts, with Params
// and Window set to the same size.
struct TSensorFixture {
    TSensorParams Params = DefaultSensorParams();
    TSensorWindow Window = SensorWindow(kW, kH, 1, 0, 0);
    TZorvSensorCache Cache;
    std::vector<float> Electrons;
    TSensorFixture() {
        Params.Width = kW;
        Params.Height = kH;
        Electrons.assign(size_t(kW) * kH, 0.0f);
        std::mt19937 g(9);
        std::uniform_real_distribution<float> u(0, 400);
        for (float& e : Electrons)
            e = u(g); // both branches of the Poisson draw: below and above 30
    }
};

// Returned without const because SimulateSensor takes the cache inside it as a working object.
TSensorFixture& Sensor() {
    static TSensorFixture f;
    return f;
}

void SimulateSensorFullFrame(benchmark::State& state) {
    TSensorFixture& f = Sensor();
    std::vector<float> samples;
    SimulateSensor(f.Params, f.Window, f.Electrons, 10, 1, samples, f.Cache); // maps built once
    uint32_t seed = 2;
    for (auto _ : state) {
        // The seed goes up with each frame, starting after the 1 of the warm-up call, so no two
        // frames are asked for with the same seed.
        SimulateSensor(f.Params, f.Window, f.Electrons, 10, seed++, samples, f.Cache);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(SimulateSensorFullFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

void NumpyPoissonNormal(benchmark::State& state) {
    TSensorFixture& f = Sensor();
    const std::string data = TempFile("electrons.f32");
    std::ofstream(data, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.Electrons.data()), f.Electrons.size() * 4);
    // The constant added to each mean is 0.5 * 2^(-30/6) * 10 = 0.15625. Reading the file and
    // widening it to doubles happen before the clock starts; one Poisson and one normal draw per
    // sample are timed, and the median of three rounds is printed.
    const std::string script = R"PY(
import sys, time
import numpy as np
lam = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64) + 0.5 * 2 ** ((-10 - 20) / 6) * 10
g = np.random.default_rng(1)
ts = []
for _ in range(3):
    t = time.perf_counter()
    e = g.poisson(lam)
    n = g.standard_normal(lam.size)
    ts.append(time.perf_counter() - t)
print(sorted(ts)[len(ts) // 2])
)PY";
    for (auto _ : state) {
        const double t = PythonSeconds(script, data);
        if (t < 0) state.SkipWithError("numpy did not run");
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(NumpyPoissonNormal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BuildSensorMapsFullFrame(benchmark::State& state) {
    TSensorFixture& f = Sensor();
    TZorvSensorCache cache;
    for (auto _ : state) {
        BuildSensorMaps(f.Params, f.Window, cache);
        benchmark::DoNotOptimize(cache.Prnu.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
// Wall time is reported here and in the memset baseline, so the two figures compare even if work
// runs on other threads.
BENCHMARK(BuildSensorMapsFullFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void MemsetThreeMaps(benchmark::State& state) {
    // The constructors already write zeros to all three vectors, so the loop measures plain
    // writing, about 313 MB per iteration, and not the first touch of fresh pages.
    std::vector<float> a(size_t(kW) * kH), b(a.size()), c(a.size());
    for (auto _ : state) {
        std::memset(a.data(), 0, a.size() * 4);
        std::memset(b.data(), 0, b.size() * 4);
        std::memset(c.data(), 0, c.size() * 4);
        // Makes the compiler treat the zeros as read; without it the stores could be removed.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(MemsetThreeMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0 draws exactly and 1 turns FastExtended on. Even the minor axis of 63' is longer than
// the frame's diagonal of about 39', so the galaxy covers the whole picture.
void DrawLargeGalaxy(benchmark::State& state) {
    TZorvDso d;
    d.Name = "BENCH-M31";
    d.Kind = zdkGalaxy;
    d.RA = 0.19;
    d.Dec = 0.72;
    d.MajAx = 178;
    d.MinAx = 63;
    d.PosAng = 35;
    d.Mag = 3.4;
    d.SurfBr = std::nan("");
    TZorvSkyView v = DefaultSkyView();
    v.RA = d.RA;
    v.Dec = d.Dec; // 1936 x 1096 at 1.04"/px: 33' x 19', the galaxy is 178'
    TZorvSkyRender r = DefaultSkyRender();
    r.FastExtended = state.range(0) != 0;
    std::vector<float> img(size_t(v.Width) * v.Height);
    std::vector<float> warm(img.size());
    DrawDsos(v, r, {d}, warm); // the normalisation is cached after the first frame
    for (auto _ : state) {
        // Clearing the image is part of the measured time, equally in both variants.
        std::fill(img.begin(), img.end(), 0.0f);
        DrawDsos(v, r, {d}, img);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetLabel(r.FastExtended ? "FastExtended" : "exact");
}
BENCHMARK(DrawLargeGalaxy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DrawMoon800(benchmark::State& state) {
    TZorvBodyPos m;
    m.Body = zbyMoon;
    m.RA = 2.0;
    m.Dec = 0.2;
    m.PhaseAngle = 60;
    m.LimbAngle = 250;
    m.SemiDiamArcsec = 900;
    m.Mag = -11;
    TZorvSkyView v = DefaultSkyView();
    v.RA = m.RA;
    v.Dec = m.Dec;
    // A disc 1600 px across leaves a margin of 200 px on each side.
    v.Width = v.Height = 2000;
    // Pixel size in um times 206.264806, divided by the scale in arcseconds per pixel, is the
    // focal length in mm. The scale wanted here is 900" / 800 px = 1.125" per pixel.
    v.FocalMm = 206.264806 * v.PixelUm / (900.0 / 800.0); // 800 px radius
    std::vector<float> img(size_t(v.Width) * v.Height);
    for (auto _ : state) {
        std::fill(img.begin(), img.end(), 0.0f);
        DrawBodies(v, DefaultSkyRender(), {m}, img);
        benchmark::DoNotOptimize(img.data());
    }
}
BENCHMARK(DrawMoon800)->Unit(benchmark::kMillisecond);

} // namespace
