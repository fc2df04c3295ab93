// links: zorv_processing sep
// Star detection of a 4000 x 3000 field of 800 stars, as the live stacker runs it, beside SEP's
// C library (background mesh, then extraction) on the same frame. Before timing, both must find
// every star of the field.
#include <benchmark/benchmark.h>
extern "C" {
#include <sep.h> // a C header without C++ guards
}

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/processing/StarDetectFields.h"
#include "uParallel.h"
#include "uStarDetect.h"

using namespace starfields;

namespace {
constexpr int kW = 4000, kH = 3000;

struct TField {
    TQXFrame Frame;
    std::vector<TTruth> Truth;
    std::vector<float> Plane; // the samples as floats for SEP
    TField() {
        // at least 24 pixels apart, sigma 1.5 to 2.5, peaks 20 to 500 x the noise of about 15 ADU
        Truth = GridStars(kW, kH, 800, 24, 1.5, 2.5, 300, 7500, 111);
        Expose(Frame, RenderField(kW, kH, 200, Truth), kW, kH, 5, 112);
        Plane.assign(Frame.Data.begin(), Frame.Data.begin() + Frame.SampleCount());
    }
};

const TField& Field() {
    static const TField field;
    return field;
}

void Ours(const TQXFrame& F, TStarArray& Stars) {
    TStarArray measured;
    TDetectStats stats;
    DetectStarsFull(Stars, F, stats, 1000, 6.0, 3000, measured);
}

// SEP with the common settings: 64 x 64 mesh, 3 x 3 filter, objects at 6 x the global rms,
// minimum area 5, the default 3 x 3 convolution, deblending and cleaning. Returns the number of
// objects, or -1 on an error; positions go to X, Y.
int Sep(const std::vector<float>& Plane, std::vector<float>& Work, std::vector<double>* X,
        std::vector<double>* Y) {
    sep_image img{};
    img.data = Plane.data();
    img.dtype = SEP_TFLOAT;
    img.w = kW;
    img.h = kH;
    sep_bkg* bkg = nullptr;
    if (sep_background(&img, 64, 64, 3, 3, 0.0, &bkg) != 0) return -1;
    Work = Plane;
    sep_bkg_subarray(bkg, Work.data(), SEP_TFLOAT);
    const float rms = sep_bkg_globalrms(bkg);
    sep_bkg_free(bkg);
    sep_image sub = img;
    sub.data = Work.data();
    static const float conv[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    sep_catalog* cat = nullptr;
    if (sep_extract(&sub, 6.0f * rms, SEP_THRESH_ABS, 5, conv, 3, 3, SEP_FILTER_CONV, 32, 0.005, 1, 1.0,
                    &cat) != 0)
        return -1;
    const int n = cat->nobj;
    if (X) X->assign(cat->x, cat->x + n);
    if (Y) Y->assign(cat->y, cat->y + n);
    sep_catalog_free(cat);
    return n;
}

// Both find every star of the field (within 1 pixel ours, 1.5 pixels SEP's barycentres).
std::string CheckSameStars() {
    const TField& f = Field();
    TStarArray ours;
    Ours(f.Frame, ours);
    std::vector<float> work;
    std::vector<double> x, y;
    sep_set_extract_pixstack(3000000);
    if (Sep(f.Plane, work, &x, &y) < 0) return "SEP failed";
    int missedOurs = 0, missedSep = 0;
    for (const TTruth& t : f.Truth) {
        if (!Nearest(ours, t.X, t.Y, 1.0)) ++missedOurs;
        bool found = false;
        for (size_t i = 0; i < x.size() && !found; ++i)
            found = std::hypot(x[i] - t.X, y[i] - t.Y) <= 1.5;
        if (!found) ++missedSep;
    }
    if (missedOurs || missedSep)
        return "missed stars: ours " + std::to_string(missedOurs) + ", SEP " + std::to_string(missedSep);
    return {};
}

// The same sky read through a colour filter array: detected on a float plane of 2 x 2 sums.
const TQXFrame& BayerFrame() {
    static const struct TBayer {
        TQXFrame Frame;
        TBayer() {
            Frame.Assign(Field().Frame);
            Frame.SensorType = 2;
        }
    } bayer;
    return bayer.Frame;
}

void Detect(benchmark::State& state, bool oneBand, bool bayer = false) {
    const std::string bad = CheckSameStars();
    if (!bad.empty()) {
        state.SkipWithError(bad.c_str());
        return;
    }
    const TQXFrame& frame = bayer ? BayerFrame() : Field().Frame;
    TStarArray stars;
    if (oneBand) ActiveParallelCalls += 1000; // as if every worker were busy
    for (auto _ : state) {
        Ours(frame, stars);
        benchmark::DoNotOptimize(stars.data());
    }
    if (oneBand) ActiveParallelCalls -= 1000;
    state.counters["stars"] = double(stars.size());
}
void Detect_All(benchmark::State& state) {
    Detect(state, false);
}
void Detect_OneBand(benchmark::State& state) {
    Detect(state, true);
}
void Detect_Bayer(benchmark::State& state) {
    Detect(state, false, true);
}
BENCHMARK(Detect_All)
    ->Name("DetectStarsFull 4000x3000, 800 stars")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Detect_OneBand)
    ->Name("DetectStarsFull 4000x3000, 800 stars, one band")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Detect_Bayer)
    ->Name("DetectStarsFull 4000x3000 Bayer, 800 stars")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The baseline: SEP on one thread (the samples already converted to floats).
void SepBaseline(benchmark::State& state) {
    const TField& f = Field();
    std::vector<float> work;
    sep_set_extract_pixstack(3000000);
    int n = 0;
    for (auto _ : state) {
        n = Sep(f.Plane, work, nullptr, nullptr);
        if (n < 0) {
            state.SkipWithError("SEP failed");
            break;
        }
    }
    state.counters["objects"] = n;
}
BENCHMARK(SepBaseline)
    ->Name("SEP background + extract 4000x3000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
