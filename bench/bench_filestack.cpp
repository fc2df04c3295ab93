// Stacking from files on 50 FITS files of 4000 x 3000 (16-bit mono, known shifts): our load phase
// (read, classify, detect stars) plus the mono stack with clipping, against siril-cli convert +
// register + mean stack with sigma rejection 3/3 on the same files in the same run. Peak memory
// of each in a child process (wait4): ours with 10 files and with 50, Siril's beside. The dark
// average of the 50 files against astropy + numpy. ZORV_FILESTACK_BENCH_FILES sets the count.
// Our stack of all files must agree with Siril's (the correlation of the two images, computed by
// numpy once the two are brought onto one reference): the program exits with 1 when it does not.
// links: zorv_processing
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/uFileStacking.h"
#include "uFitsWriter.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t W = 4000, H = 3000;

int32_t FileCount() {
    const char* e = std::getenv("ZORV_FILESTACK_BENCH_FILES");
    const int n = e ? std::atoi(e) : 50;
    return std::max(n, 10);
}

// Writes the files; run in a child process, so that the benchmark's own process stays small and
// the children it forks start from a small resident set.
void WriteFiles(const std::vector<std::string>& Names) {
    std::mt19937 r(1);
    std::uniform_real_distribution<double> ux(60, W - 60), uy(60, H - 60), u(0, 1);
    std::vector<std::array<double, 3>> field;
    for (int i = 0; i < 2000; ++i)
        field.push_back({ux(r), uy(r), 3000 + 60000 * std::pow(u(r), 3)});
    std::vector<float> img(size_t(W) * H);
    TQXFrame f;
    f.SetSize(W, H, 1);
    for (size_t i = 0; i < Names.size(); ++i) {
        std::normal_distribution<float> noise(0, 10);
        for (float& v : img)
            v = 1000 + noise(r);
        const double dx = double(i * 37 % 41) - 20, dy = double(i * 23 % 31) - 15, k = 2 * 1.5 * 1.5;
        for (const auto& s : field) {
            const double px = s[0] + dx, py = s[1] + dy, a = s[2] / (M_PI * k);
            for (int32_t y = int32_t(py) - 6; y <= int32_t(py) + 6; ++y)
                for (int32_t x = int32_t(px) - 6; x <= int32_t(px) + 6; ++x)
                    img[size_t(y) * W + size_t(x)] +=
                        float(a * std::exp(-((x - px) * (x - px) + (y - py) * (y - py)) / k));
        }
        for (size_t j = 0; j < img.size(); ++j)
            f.Data[j] = uint16_t(std::clamp(std::lround(img[j]), 0L, 65535L));
        f.Exposure = 60;
        TFitsMeta meta;
        meta.Filter = "L";
        WriteFitsFrame(Names[i], f, meta);
    }
}

// The files, written once into a folder that goes away at exit.
struct TFiles {
    fs::path Dir;
    std::vector<std::string> Names;
    TFiles() {
        char tmpl[] = "/tmp/zorv-bench-filestack-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        fs::create_directories(Dir / "in");
        for (int32_t i = 0; i < FileCount(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.fit", i);
            Names.push_back((Dir / "in" / name).string());
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            WriteFiles(Names);
            ::_exit(0);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    ~TFiles() {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
};

TFiles& Files() {
    static TFiles files;
    return files;
}

// Where the runs of all files leave their stacked images for the agreement check.
fs::path OurStack() {
    return Files().Dir / "ours_stack.fit";
}
fs::path SirilStack() {
    return Files().Dir / "siril_stack.fit";
}

// The load phase and the stack phase of a mono stack of the first Count files; the result goes
// to Out when one is given.
bool LoadAndStack(int32_t Count, const fs::path* Out) {
    TColorFileInfos infos(static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i)
        ReadColorFileInfo(infos[size_t(i)], Files().Names[size_t(i)], true, 8, true);
    TLiveStackSettings set;
    set.Clip = true;
    set.ClipSigma = 3;
    TQXFrame result;
    std::vector<std::string> log;
    std::string filter;
    if (!MonoStackFromFiles(infos, set, result, log, filter, nullptr, nullptr)) return false;
    if (Out) WriteFitsFrame(Out->string(), result, TFitsMeta{});
    return true;
}

// Runs Child in a forked process (or Argv by exec, in Dir with HOME there); wall seconds and the
// child's peak resident memory in MiB. False when it failed.
template <class F> bool RunChild(const F& Child, double& Seconds, double& PeakMiB) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(Child() ? 0 : 1);
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return false;
    Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    PeakMiB = double(ru.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Exec(const std::vector<std::string>& Argv, const fs::path& Dir) {
    std::vector<char*> a;
    for (const auto& s : Argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (::chdir(Dir.c_str()) != 0) return false;
    ::setenv("HOME", Dir.c_str(), 1);
    std::freopen((Dir / "child.log").c_str(), "w", stdout);
    std::freopen((Dir / "child.log").c_str(), "a", stderr);
    ::execv(a[0], a.data());
    return false;
}

void Report(benchmark::State& St, bool Ok, double Seconds, double PeakMiB) {
    if (!Ok) St.SkipWithError("the run failed");
    St.SetIterationTime(Seconds);
    St.counters["peak_MiB"] = PeakMiB;
    St.counters["files"] = double(FileCount());
}

void BM_OursLoadAndMonoStack(benchmark::State& St) {
    const int32_t n = St.range(0) == 0 ? FileCount() : int32_t(St.range(0));
    Files();
    for (auto _ : St) {
        double s = 0, m = 0;
        const fs::path out = OurStack();
        const bool ok = RunChild([&] { return LoadAndStack(n, n == FileCount() ? &out : nullptr); }, s, m);
        Report(St, ok, s, m);
        St.counters["files"] = n;
    }
}
BENCHMARK(BM_OursLoadAndMonoStack)->Arg(10)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SirilConvertRegisterStack(benchmark::State& St) {
    const fs::path dir = Files().Dir;
    const std::string script = "requires 1.0.0\ncd in\nconvert f -out=../proc\ncd ../proc\nregister f\n"
                               "stack r_f rej s 3 3 -nonorm -out=siril_stack\n";
    {
        FILE* f = std::fopen((dir / "bench.ssf").c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    for (auto _ : St) {
        std::error_code ec;
        fs::remove_all(dir / "proc", ec);
        fs::create_directories(dir / "proc");
        double s = 0, m = 0;
        const bool ok = RunChild(
            [&] {
                return Exec({"/usr/bin/siril-cli", "-d", dir.string(), "-s", (dir / "bench.ssf").string()},
                            dir);
            },
            s, m);
        Report(St, ok, s, m);
        for (const char* ext : {".fit", ".fits", ".fts"})
            if (fs::exists(dir / "proc" / (std::string("siril_stack") + ext)))
                fs::copy_file(dir / "proc" / (std::string("siril_stack") + ext), SirilStack(),
                              fs::copy_options::overwrite_existing, ec);
        fs::remove_all(dir / "proc", ec);
    }
}
BENCHMARK(BM_SirilConvertRegisterStack)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Two stacks of the same frames may pick different reference frames, so the images are first
// brought together by the whole-pixel offset at the peak of their cross-correlation; the edges,
// where the stacks hold fewer frames, are left out. A stack half a pixel off Siril's scores
// about 0.97 on these stars (sigma 1.5 px), a wrong one far less.
constexpr double kMinCorrelation = 0.99;
bool Disagrees = false;

void BM_OurStackAgreesWithSiril(benchmark::State& St) {
    const fs::path dir = Files().Dir;
    {
        FILE* f = std::fopen((dir / "agree.py").c_str(), "w");
        std::fputs("import sys, numpy as np\nfrom astropy.io import fits\n"
                   "def load(p):\n"
                   "    with fits.open(p) as h:\n"
                   "        d = h[0].data.astype(np.float64)\n"
                   "        order = str(h[0].header.get('ROWORDER', '')).strip().upper()\n"
                   "    d = d[0] if d.ndim == 3 else d\n"
                   "    return d[::-1] if order == 'BOTTOM-UP' else d\n"
                   "a, b = load(sys.argv[1]), load(sys.argv[2])\n"
                   "if a.shape != b.shape:\n    print('nan 0 0'); sys.exit(0)\n"
                   "A, B = a - np.median(a), b - np.median(b)\n"
                   "c = np.fft.irfft2(np.fft.rfft2(A) * np.conj(np.fft.rfft2(B)), s=A.shape)\n"
                   "iy, ix = np.unravel_index(np.argmax(c), c.shape)\n"
                   "H, W = a.shape\n"
                   "dy = iy if iy <= H // 2 else iy - H\n"
                   "dx = ix if ix <= W // 2 else ix - W\n"
                   "m = 80\n"
                   "ya, xa = slice(max(m, m + dy), min(H - m, H - m + dy)), slice(max(m, m + dx), min(W - m, "
                   "W - m + dx))\n"
                   "yb, xb = slice(ya.start - dy, ya.stop - dy), slice(xa.start - dx, xa.stop - dx)\n"
                   "r = np.corrcoef(a[ya, xa].ravel(), b[yb, xb].ravel())[0, 1]\n"
                   "print(f'{r:.6f} {dx} {dy}')\n",
                   f);
        std::fclose(f);
    }
    for (auto _ : St) {
        double r = std::nan(""), dx = 0, dy = 0;
        const std::string cmd = "/usr/bin/python3 '" + (dir / "agree.py").string() + "' '" +
                                OurStack().string() + "' '" + SirilStack().string() + "' 2>&1";
        if (fs::exists(OurStack()) && fs::exists(SirilStack()))
            if (FILE* p = ::popen(cmd.c_str(), "r")) {
                if (std::fscanf(p, "%lf %lf %lf", &r, &dx, &dy) != 3) r = std::nan("");
                ::pclose(p);
            }
        St.counters["correlation"] = r;
        St.counters["offset_x"] = dx;
        St.counters["offset_y"] = dy;
        if (!(r >= kMinCorrelation)) {
            Disagrees = true;
            St.SkipWithError(
                "our stack does not agree with Siril's (correlation below 0.99, or a stack missing)");
        }
    }
}
BENCHMARK(BM_OurStackAgreesWithSiril)->Iterations(1)->Unit(benchmark::kSecond);

// The benchmark library's main returns 0 whatever a benchmark reported; a stack that disagrees
// with Siril's must fail the bench run all the same.
const bool kExitOnDisagreement = [] {
    std::atexit([] {
        if (Disagrees) {
            std::fflush(nullptr);
            std::_Exit(1);
        }
    });
    return true;
}();

void BM_BuildMasterOfAllFiles(benchmark::State& St) {
    for (auto _ : St) {
        TQXFrame master;
        std::vector<std::string> log;
        benchmark::DoNotOptimize(BuildMaster(Files().Names, "Dark", master, log, nullptr));
    }
}
BENCHMARK(BM_BuildMasterOfAllFiles)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AstropyNumpyMeanOfAllFiles(benchmark::State& St) {
    const fs::path dir = Files().Dir;
    {
        FILE* f = std::fopen((dir / "mean.py").c_str(), "w");
        std::fputs(
            "import sys, glob, numpy as np\nfrom astropy.io import fits\n"
            "s = None\nfiles = sorted(glob.glob(sys.argv[1] + '/in/*.fit'))\n"
            "for n in files:\n    d = fits.getdata(n).astype(np.float64)\n    s = d if s is None else s + d\n"
            "m = np.clip(np.round(s / len(files)), 0, 65535).astype(np.uint16)\nprint(m.shape)\n",
            f);
        std::fclose(f);
    }
    for (auto _ : St) {
        double s = 0, m = 0;
        const bool ok = RunChild(
            [&] {
                return Exec({"/usr/bin/python3", (dir / "mean.py").string(), dir.string()}, dir);
            },
            s, m);
        Report(St, ok, s, m);
    }
}
BENCHMARK(BM_AstropyNumpyMeanOfAllFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
