// links: zorv_astrometry zorv_drivers zorv_sky zorv_core
// Solving a 1936 x 1096 frame of the built-in simulator camera (Tycho-2 stars of astrometry.net's
// index, 6"/px) with position and scale hints: the whole solve job through the suite's solver
// ZorvSolve, beside astrometry.net's solve-field run directly with the same hints on the same
// file. Goal: at most 5 s through ZorvSolve, and at most 1.2 times solve-field's own time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/astrometry/SimStarField.h"
#include "sim/uSimCamera.h"
#include "uPlateSolve.h"

// Passed to posix_spawn so that solve-field runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kSource = ZORV_SOURCE_DIR;
const std::string kIndex = "/usr/share/astrometry/index-tycho2-12.littleendian.fits";
constexpr int32_t kW = 1936, kH = 1096;
constexpr double kPixelUm = 2.9, kScale = 6.0, kRaDeg = 83.8, kDecDeg = -5.4;
// 206.264806 * 2.9 um / 6" per pixel gives a focal length of about 99.7 mm.
const double kFocalMm = 206.264806 * kPixelUm / kScale;

std::string Solver() {
    // The macro must expand to a string literal, as it is joined to the path by the compiler.
    return ZORV_BINARY_DIR "/programs/ZorvSolve";
}

// Collects everything the command writes to standard output. The exit status is not looked at and
// a failed start gives an empty string, so the caller has to judge by the content.
std::string Capture(const std::string& Command) {
    std::string out;
    if (FILE* p = popen(Command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The frame, once: stars from the index projected by astropy, drawn by the simulator camera.
struct TFrameFile {
    // Exactly one of the two matters: an empty Error means the frame was prepared and Fits names
    // it. Both benchmarks look at Error first.
    std::string Fits, Error;
    TFrameFile() {
        if (!fs::exists(kIndex) || !fs::exists("/usr/bin/solve-field")) {
            Error = "astrometry.net or its Tycho-2 index is missing";
            return;
        }
        const std::string field = Capture("/usr/bin/python3 '" + (kSource / "tests/astrometry/make_field.py").string() +
                                          "' " + std::to_string(kRaDeg) + " " + std::to_string(kDecDeg) + " 0 -1 " +
                                          std::to_string(kW) + " " + std::to_string(kH) + " " +
                                          std::to_string(kScale) + " " + kIndex);
        capture::TSimCamera cam(false);
        cam.Connect();
        simfield::SetSimStars(field, cam);
        // A script that failed shows up here as too few stars, since Capture reports no error
        // itself.
        if (cam.Stars.size() < 10) {
            Error = "make_field.py gave no stars (astropy missing?)";
            return;
        }
        // Without drift the stars stay where the script projected them.
        cam.DriftX = cam.DriftY = 0;
        cam.StartExposure(0.2, true);
        // The exposure runs on its own, so the frame may be downloaded only after ImageReady.
        while (!cam.ImageReady())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TQXFrame frame;
        cam.DownloadFrame(frame);
        Fits = SolveTempFolder() + "bench-suite-solver.fits";
        // RA is given in hours here: 83.8 / 15 = 5.587.
        WriteSolveFits(Fits, frame, kPixelUm, kFocalMm, true, kRaDeg / 15, kDecDeg);
    }
};

// The frame is made once and both benchmarks solve the same file. A failure is kept too, so both
// then skip with the same message.
TFrameFile& Frame() {
    static TFrameFile f;
    return f;
}

// The hint is wrong on purpose: 0.02 h of RA is 0.3 degrees, and Dec is off by another 0.3. That
// is about 0.42 degrees in all, well inside the 5 degree search radius. The field of view is that
// of the frame's height.
TSolveParams Hinted() {
    TSolveParams p;
    p.AstapPath = Solver();
    p.FovDeg = FieldOfViewDeg(kH, kPixelUm, kFocalMm);
    p.HasHint = true;
    p.HintRA = kRaDeg / 15 + 0.02;
    p.HintDec = kDecDeg - 0.3;
    p.RadiusDeg = 5;
    p.TimeoutSec = 120;
    return p;
}

// The job is created inside the loop, so its start, the solving and the reading of the result are
// all timed. The 2 ms poll is negligible beside a solve that takes seconds.
void BM_SolveJobThroughZorvSolve(benchmark::State& state) {
    const TFrameFile& f = Frame();
    if (!f.Error.empty()) {
        state.SkipWithError(f.Error.c_str());
        return;
    }
    const std::string base = SolveTempFolder() + "bench-suite-solver";
    for (auto _ : state) {
        TSolveJob job(Hinted(), f.Fits, base, kW, kH, false);
        while (!job.Finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!job.Result.Solved) {
            state.SkipWithError(("not solved: " + job.Result.Message).c_str());
            return;
        }
    }
}
BENCHMARK(BM_SolveJobThroughZorvSolve)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_SolveFieldDirectly(benchmark::State& state) {
    const TFrameFile& f = Frame();
    if (!f.Error.empty()) {
        state.SkipWithError(f.Error.c_str());
        return;
    }
    const TSolveParams p = Hinted();
    const std::string work = SolveTempFolder() + "bench-solve-field";
    fs::create_directories(work);
    // Turns the field height back into arcseconds per pixel, about 6, so the limits below are
    // about 5.4 and 6.6.
    const double scale = p.FovDeg * 3600 / kH;
    // The same hints as the job's, but solve-field takes RA in degrees, hence the factor 15: 5.607
    // h becomes 84.1.
    std::vector<std::string> args = {"/usr/bin/solve-field", "--no-plots", "--new-fits", "none", "--tweak-order", "1",
                                     "--crpix-center", "--dir", work, "--temp-dir", work, "--overwrite", "--wcs",
                                     work + "/direct.wcs", "--corr", "none", "--rdls", "none", "--match", "none",
                                     "--index-xyls", "none", "--scale-units", "arcsecperpix", "--scale-low",
                                     std::to_string(scale * 0.9), "--scale-high", std::to_string(scale * 1.1),
                                     "--ra", std::to_string(p.HintRA * 15), "--dec", std::to_string(p.HintDec),
                                     "--radius", std::to_string(p.RadiusDeg), f.Fits};
    std::vector<char*> argv;
    // argv borrows the buffers of args, which therefore has to stay unchanged until the last run.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    // Standard error is silenced as well as standard output.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start solve-field");
            // Leaving by break and not by return lets the clean-up after the loop run.
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!fs::exists(work + "/direct.wcs")) {
            state.SkipWithError("solve-field found no solution");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    std::error_code ec;
    // With an error code the removal cannot throw when a file will not go.
    fs::remove_all(work, ec);
}
// Wall time is needed because the solving happens in a child process, whose CPU time is not
// counted for this one.
BENCHMARK(BM_SolveFieldDirectly)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace
