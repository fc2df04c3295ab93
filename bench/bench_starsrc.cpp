// Star sources: cone queries on an own star file of 2,000,000 stars (warm page cache) against a
// brute force over the same stars in memory, and the import of a 1,000,000-line semicolon list
// against a plain line read of the same file.
// links: zorv_ridaro_model zorv_sky zorv_core
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "RidAroCatalogs.h"

namespace {

struct TFixture {
    std::string Dir, Csv, Cat;
    std::vector<TZorvDbStar> Stars;
    TFixture() {
        Dir = (std::filesystem::temp_directory_path() / ("bench-starsrc-" + std::to_string(::getpid())))
                  .string();
        std::filesystem::create_directories(Dir);
        Csv = Dir + "/list.csv";
        Cat = Dir + "/big.zorvstars";
        std::mt19937_64 rng(5);
        std::normal_distribution<double> n;
        std::uniform_real_distribution<double> mag(-1, 16), bv(-0.3, 2);
        std::ofstream out(Csv);
        out << "RAJ2000;DEJ2000;Vmag;B-V\n";
        char line[128];
        for (int i = 0; i < 2000000; ++i) {
            const double x = n(rng), y = n(rng), z = n(rng);
            const double ra = std::fmod(std::atan2(y, x) * 180 / M_PI + 360, 360);
            const double dec = std::atan2(z, std::hypot(x, y)) * 180 / M_PI;
            const double m = mag(rng), c = bv(rng);
            std::snprintf(line, sizeof line, "%.7f;%.7f;%.3f;%.3f\n", ra, dec, m, c);
            if (i < 1000000) out << line; // the import list holds the first million
            Stars.push_back({ra * M_PI / 180, dec * M_PI / 180, float(m), float(c)});
        }
        out.close();
        // The 2,000,000-star file, written through the import of a list of all of them.
        const std::string all = Dir + "/all.csv";
        std::ofstream o2(all);
        for (const auto& s : Stars) {
            std::snprintf(line, sizeof line, "%.9f;%.9f;%.3f;%.3f\n", s.RA * 180 / M_PI, s.Dec * 180 / M_PI,
                          double(s.Mag), double(s.Color));
            o2 << line;
        }
        o2.close();
        TStarCsvSpec spec;
        spec.ColorCol = 4;
        int32_t w = 0, k = 0;
        std::string err;
        ImportStarCsv(all, Cat, spec, w, k, err);
        std::filesystem::remove(all);
    }
    ~TFixture() { std::filesystem::remove_all(Dir); }
};

TFixture& Fix() {
    static TFixture f;
    return f;
}

void BM_ZorvQuery(benchmark::State& State) {
    auto src = CreateStarSource(2, Fix().Cat);
    const double r = double(State.range(0)) * M_PI / 180;
    TZorvDbStars stars;
    for (auto _ : State) {
        src->QueryStars(1.2, 0.4, r, 30, stars);
        benchmark::DoNotOptimize(stars.data());
    }
    State.counters["stars"] = double(stars.size());
}
BENCHMARK(BM_ZorvQuery)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// Baseline: every star's distance, in memory (what a brute force over the list costs).
void BM_BruteForce(benchmark::State& State) {
    const auto& s = Fix().Stars;
    const double r = double(State.range(0)) * M_PI / 180, cr = std::cos(r);
    const double cx = std::cos(0.4) * std::cos(1.2), cy = std::cos(0.4) * std::sin(1.2), cz = std::sin(0.4);
    for (auto _ : State) {
        size_t n = 0;
        for (const auto& t : s)
            n += std::cos(t.Dec) * std::cos(t.RA) * cx + std::cos(t.Dec) * std::sin(t.RA) * cy +
                     std::sin(t.Dec) * cz >=
                 cr;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BruteForce)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_ImportCsv(benchmark::State& State) {
    TFixture& fix = Fix(); // built before the clock runs
    TStarCsvSpec spec;
    spec.Sep = ';';
    spec.SkipLines = 1;
    spec.ColorCol = 4;
    for (auto _ : State) {
        int32_t w = 0, k = 0;
        std::string err;
        ImportStarCsv(fix.Csv, fix.Dir + "/imp.zorvstars", spec, w, k, err);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: reading the same lines and nothing else.
void BM_PlainLineRead(benchmark::State& State) {
    TFixture& fix = Fix();
    for (auto _ : State) {
        std::ifstream in(fix.Csv);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            n += line.size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_PlainLineRead)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
