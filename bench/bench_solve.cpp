// links: zorv_astrometry zorv_sky zorv_core
// What a solve job adds to the solver's own run: TSolveJob's elapsed time against spawning the
// same command and waiting for it, for the real astap_cli (which ends at once without a star
// database) and for the test adapter writing a fixed solution (a Python start-up).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "uFitsWriter.h"
#include "uPlateSolve.h"

// POSIX leaves this declaration to the program. posix_spawn needs the environment passed
// explicitly, and the adapter's settings travel in it.
extern char** environ;

namespace {

// Goes two levels up from this source file to the project's root, so the source tree must still be
// at the path it was compiled from.
std::string Adapter() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/astrometry/astap-adapter")
        .string();
}

// Sets the adapter's environment variables and writes an empty 64 x 48 frame, the size the jobs
// are told.
struct TSolveFixture {
    std::string Image, Base;
    TSolveFixture() {
        setenv("ZORV_ADAPTER_MODE", "fixed", 1);
        setenv("ZORV_ADAPTER_FIXED", "32.5 24.5 150.25 2.5 -1e-3 2e-5 2e-5 1e-3", 1);
        Base = SolveTempFolder() + "bench";
        Image = Base + ".fits";
        TQXFrame f;
        f.SetSize(64, 48, 1);
        WriteFitsFrame(Image, f, TFitsMeta{});
    }
};

// Must be called before a child is started, since its first call sets the variables the child
// inherits.
TSolveFixture& Fixture() {
    static TSolveFixture f;
    return f;
}

TSolveParams Params(const std::string& Exe) {
    TSolveParams p;
    p.AstapPath = Exe;
    p.FovDeg = 1;
    p.TimeoutSec = 60;
    return p;
}

// Each iteration builds a new job and polls it until it ends. The 200 us sleep can add about that
// much to a measured time. A missing program skips only this benchmark.
void Job(benchmark::State& state, const std::string& Exe) {
    if (!std::filesystem::exists(Exe)) {
        state.SkipWithError((Exe + " is missing").c_str());
        return;
    }
    const TSolveFixture& f = Fixture();
    for (auto _ : state) {
        TSolveJob job(Params(Exe), f.Image, f.Base, 64, 48, false);
        while (!job.Finished())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        benchmark::DoNotOptimize(job.Result.Solved);
    }
}

void SpawnAndWait(benchmark::State& state, const std::string& Exe) {
    if (!std::filesystem::exists(Exe)) {
        state.SkipWithError((Exe + " is missing").c_str());
        return;
    }
    const TSolveFixture& f = Fixture();
    std::vector<std::string> args = AstapArguments(Params(Exe), f.Image, f.Base);
    // The program's name has to stand first, because posix_spawn hands argv on unchanged.
    args.insert(args.begin(), Exe);
    // These pointers lead into the strings of args, so args must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's standard output to /dev/null, opened for writing only.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    for (auto _ : state) {
        pid_t pid;
        posix_spawn(&pid, Exe.c_str(), &fa, nullptr, argv.data(), environ);
        int status = 0;
        // Collects the child before the next one starts, so runs never overlap and no zombies are
        // left.
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
}

BENCHMARK_CAPTURE(Job, astap_cli, std::string("/usr/bin/astap_cli"))
    ->Name("TSolveJob astap_cli")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpawnAndWait, astap_cli, std::string("/usr/bin/astap_cli"))
    ->Name("baseline: spawn and wait astap_cli")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Job, adapter, Adapter())->Name("TSolveJob adapter")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpawnAndWait, adapter, Adapter())
    ->Name("baseline: spawn and wait adapter")
    ->Unit(benchmark::kMillisecond);

} // namespace
