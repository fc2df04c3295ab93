// links: zorv_sky
// The sky catalogues' hot paths, each beside a plain baseline on the same data:
// - QueryField of the ASTAP star database (2,000,000 stars, fields of 1 and 5 degrees down to
//   magnitude 16), warm (tiles cached) and cold (a fresh reader), against a brute-force pass over
//   every star's unit vector;
// - the object catalogue's name search on OpenNGC exported to deep_sky.csv (and four copies of
//   it), against one memmem pass over all keys.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/sky/AstapDbWriter.h"
#include "ZorvStarDb.h"
#include "uObjectCatalog.h"

namespace {

// Benchmark arguments are whole degrees, while the query radius and the trigonometry below work in
// radians.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Holds one sky twice: as database files for the reader and as parallel float arrays for the
// brute-force pass, where index i is the same star in all four.
struct TDbFixture {
    std::string Folder;
    std::vector<float> X, Y, Z, Mag; // the same stars as unit vectors
    TDbFixture() {
        Folder = (std::filesystem::temp_directory_path() / "zorv-bench-stardb").string();
        std::filesystem::create_directories(Folder);
        // These arguments and the files belong together: files left by an earlier run are reused,
        // so changing the count or the second argument without emptying the folder would give the
        // reader and the arrays different skies.
        const auto stars = zorvtest::RandomSky(2000000, 99);
        // One tile file stands for the whole database; if it exists, nothing is written.
        if (!std::filesystem::exists(Folder + "/d50_0101.1476")) zorvtest::WriteAstapDb(Folder, "d50", stars);
        for (const auto& s : stars) {
            // Right ascension and declination are in radians; RA 0, Dec 0 gives the vector (1, 0,
            // 0).
            X.push_back(float(std::cos(s.Dec) * std::cos(s.RA)));
            Y.push_back(float(std::cos(s.Dec) * std::sin(s.RA)));
            Z.push_back(float(std::sin(s.Dec)));
            Mag.push_back(float(s.Mag));
        }
    }
};

// Built on the first call and kept until exit, so runs of the name search alone don't pay for two
// million stars.
TDbFixture& Db() {
    static TDbFixture f;
    return f;
}

void QueryWarm(benchmark::State& state) {
    const double r = double(state.range(0)) * kDeg;
    TZorvStarDb db(Db().Folder, "");
    TZorvDbStars stars;
    // This untimed query loads the tiles of the field, so the loop measures a reader that already
    // holds them.
    db.QueryField(1.0, 0.4, r, 16, stars);
    for (auto _ : state)
        benchmark::DoNotOptimize(db.QueryField(1.0, 0.4, r, 16, stars));
    state.counters["stars"] = double(stars.size());
}
BENCHMARK(QueryWarm)->Name("QueryField warm")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void QueryCold(benchmark::State& state) {
    const double r = double(state.range(0)) * kDeg;
    TZorvDbStars stars;
    for (auto _ : state) {
        // A new reader per iteration starts without cached tiles, and its construction and
        // destruction are timed too. The operating system may still hold the files in memory, so
        // this is not a cold disk.
        TZorvStarDb db(Db().Folder, "");
        benchmark::DoNotOptimize(db.QueryField(1.0, 0.4, r, 16, stars));
    }
    state.counters["stars"] = double(stars.size());
}
BENCHMARK(QueryCold)->Name("QueryField cold")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BruteForce(benchmark::State& state) {
    const double r = double(state.range(0)) * kDeg;
    const TDbFixture& f = Db();
    // The dot product of two unit vectors is the cosine of the angle between them, so a star lies
    // within r when it is at least cos(r), about 0.99985 for 1 degree and 0.99619 for 5. This
    // spares an arc cosine per star.
    const float cx = float(std::cos(0.4) * std::cos(1.0)), cy = float(std::cos(0.4) * std::sin(1.0)),
                cz = float(std::sin(0.4)), c = float(std::cos(r));
    std::vector<uint32_t> hits;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations add hits without allocating.
        hits.clear();
        for (size_t i = 0; i < f.X.size(); ++i)
            if (f.X[i] * cx + f.Y[i] * cy + f.Z[i] * cz >= c && f.Mag[i] <= 16) hits.push_back(uint32_t(i));
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["stars"] = double(hits.size());
}
BENCHMARK(BruteForce)
    ->Name("baseline: brute force over unit vectors")
    ->Arg(1)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);

// ---- name search ---------------------------------------------------------------------------------

TObjectCatalog& Catalogue(int Copies) {
    static TObjectCatalog one, four;
    static bool loaded = false;
    if (!loaded) {
        // Set before the export is tried, so a failure isn't repeated on each call; both
        // catalogues then stay empty.
        loaded = true;
        const std::string dir = (std::filesystem::temp_directory_path() / "zorv-bench-openngc").string();
        std::filesystem::create_directories(dir);
        // The exporter lies beside the tests of the source tree this file belongs to.
        const std::string script =
            (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/sky/openngc_export.py")
                .string();
        const std::string cmd = "/usr/bin/python3 " + script + " " + dir + " >/dev/null";
        // The export runs only when no CSV is left from an earlier run.
        if (!std::filesystem::exists(dir + "/deep_sky.csv") && std::system(cmd.c_str()) != 0) return one;
        one.Load(dir + "/deep_sky.csv");
        // Objects and keys are appended together, so both lists grow fourfold in the same order.
        for (int k = 0; k < 4; ++k) {
            four.Objects.insert(four.Objects.end(), one.Objects.begin(), one.Objects.end());
            four.Keys.insert(four.Keys.end(), one.Keys.begin(), one.Keys.end());
        }
    }
    return Copies == 1 ? one : four;
}

// The first benchmark argument indexes this array, so a new query also needs its index in both
// ArgsProduct lists.
const char* const kQueries[] = {"M31", "NGC70", "ring"};

void Search(benchmark::State& state) {
    const TObjectCatalog& cat = Catalogue(int(state.range(1)));
    const char* q = kQueries[state.range(0)];
    // A constant clock keeps the time of day from changing what the search works with between
    // runs.
    CatalogClock = [] { return 45000.0; };
    for (auto _ : state)
        benchmark::DoNotOptimize(cat.Search(q, 20));
    state.SetLabel(std::string(q) + " in " + std::to_string(cat.Count()));
}
// Three queries times two catalogue sizes make six runs; the second argument picks the single or
// the fourfold catalogue.
BENCHMARK(Search)->Name("Search")->ArgsProduct({{0, 1, 2}, {1, 4}})->Unit(benchmark::kMicrosecond);

void Memmem(benchmark::State& state) {
    const TObjectCatalog& cat = Catalogue(int(state.range(1)));
    // Normalised once outside the loop, so the baseline times the byte scan alone, whereas Search
    // receives the raw text.
    const std::string q = NormalizeObjectName(kQueries[state.range(0)]);
    for (auto _ : state) {
        size_t n = 0;
        // Counts keys containing the query at any position, so "M31" would also match "M310";
        // unlike the search, it has no limit of 20.
        for (const std::string& k : cat.Keys)
            n += memmem(k.data(), k.size(), q.data(), q.size()) != nullptr;
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(std::string(kQueries[state.range(0)]) + " in " + std::to_string(cat.Count()));
}
BENCHMARK(Memmem)
    ->Name("baseline: memmem over all keys")
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
