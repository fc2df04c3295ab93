// links: zorv_core
// Star-pattern registration with 25, 200 and 2000 stars per list. The triangle search is bounded
// by the 25 brightest stars, so 2000 stars should cost well under 10 times 200 stars.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "ZorvRegister.h"

namespace {

struct TScene {
    TZorvStarMeasures Frame, Reference;
};

// A 6000 x 4000 field; the reference is the frame rotated by 0.7 degrees and shifted, with
// 0.3 px of noise, a tenth of the stars missing and as many extra ones.
TScene MakeScene(int32_t Stars) {
    std::mt19937 rng{uint32_t(Stars)};
    std::uniform_real_distribution<double> ux(0, 6000), uy(0, 4000), flux(100, 1e5), coin(0, 1);
    std::normal_distribution<double> noise(0, 0.3);
    const double a = 0.7 * M_PI / 180;
    const TRegTransform truth{std::cos(a), std::sin(a), 35, -20, false};
    TScene s;
    for (int32_t i = 0; i < Stars; ++i) {
        const TZorvStarMeasure f{ux(rng), uy(rng), flux(rng), 2, 4, 0, 1000};
        s.Frame.push_back(f);
        TZorvStarMeasure r = f;
        ApplyTransform(truth, f.X, f.Y, r.X, r.Y);
        r.X += noise(rng);
        r.Y += noise(rng);
        if (coin(rng) < 0.1) r = TZorvStarMeasure{ux(rng), uy(rng), flux(rng), 2, 4, 0, 1000};
        s.Reference.push_back(r);
    }
    for (auto* list : {&s.Frame, &s.Reference})
        std::stable_sort(list->begin(), list->end(), [](auto& p, auto& q) { return p.Flux > q.Flux; });
    return s;
}

void Register(benchmark::State& state) {
    const TScene s = MakeScene(int32_t(state.range(0)));
    TZorvRegResult r;
    for (auto _ : state) {
        RegisterStars(r, TReferenceStars(s.Reference), TFrameStars(s.Frame), 2.5);
        benchmark::DoNotOptimize(r);
    }
    state.counters["matched"] = r.Matched;
    state.counters["ok"] = r.Ok;
}
BENCHMARK(Register)->Name("RegisterStars")->Arg(25)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
} // namespace
