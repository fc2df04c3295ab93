// links: zorv_astrometry zorv_sky zorv_drivers zorv_core
// The astrometry panel's hot paths, each beside a baseline of the same run:
// - one polar-alignment adjusting step (DeRotate, two SolveRotation, PolarError, both arrows)
//   against scipy.optimize.least_squares on the same two-angle fit (goal ours/scipy <= 0.01), and
//   the Gauss-Newton steps SolveRotation needs for bolt turns up to 5 degrees (goal <= 4);
// - BuildAnnotations over 13960 and 4 x 13960 deep-sky objects for a 6248 x 4176 frame at 1"/px
//   against astropy.wcs and numpy doing the same projections, filters and sort (goal <= 0.5);
// - the panel's preview labels, first and cached (goal: a cached call <= 2 x copying them);
// - DrawAnnotations of the kept objects at scale 8 against one memset of the 78 MB buffer
//   (goal <= 0.05), and ExportAnnotated as PNG against SavePngStretched of the same colour frame
//   (goal <= 1.15).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ZorvAnnotate.h"
#include "uAstroMath.h"
#include "uImageExport.h"
#include "uPolarAlign.h"
#include "uSolvePanel.h"

namespace {

// Measures the polar-alignment and annotation code and reports ratios as counters. Except for the
// iteration count, each benchmark runs the library's own loop, then times the same work again with
// SecondsPerCall, because it needs the seconds as a number to divide. The divisor comes from a
// Python script run by PythonSeconds or from a second C++ workload. Field and SkyList supply fixed
// synthetic inputs, so the annotation benchmarks share one sky. Goals stand only in comments: a
// missed one shows in the counters and stops nothing.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Runs the script and takes the first number it prints as seconds. If Python can't start, or a
// missing module ends the script before it prints, the result stays NaN and carries into the
// ratio, so a failed reference can't pass for a good one.
double PythonSeconds(const std::string& Script) {
    const std::string file = "/tmp/zorv-bench-polar-" + std::to_string(getpid()) + ".py";
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before Python opens it.
    std::ofstream(file) << Script;
    double sec = NAN;
    if (FILE* f = popen(("/usr/bin/python3 " + file).c_str(), "r")) {
        if (fscanf(f, "%lf", &sec) != 1) sec = NAN;
        pclose(f);
    }
    std::remove(file.c_str());
    return sec;
}

// Mean wall time over N calls, with N above zero. The caller must keep the result alive, as with
// DoNotOptimize, or the work may be removed. State changed by Fn carries over from call to call.
template <class F> double SecondsPerCall(F&& Fn, int N) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i)
        Fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / N;
}

// A solved field with its reference point at the frame's centre. RaH is in hours and CrVal1 in
// degrees, so 10 h becomes 150.
TSolveResult Field(int32_t W, int32_t H, double ArcsecPx, double RaH, double Dec) {
    TSolveResult r;
    r.Solved = true;
    r.RA = RaH;
    r.Dec = Dec;
    // FITS pixels count from 1, so the centre of 6248 columns is 3124.5.
    r.CrPix1 = (W + 1) / 2.0;
    r.CrPix2 = (H + 1) / 2.0;
    r.CrVal1 = RaH * 15;
    r.CrVal2 = Dec;
    // Degrees per pixel: 1 arcsecond gives 0.000278. The minus sign makes right ascension grow
    // towards the left.
    r.Cd11 = -ArcsecPx / 3600;
    r.Cd22 = ArcsecPx / 3600;
    r.ArcsecPerPixel = ArcsecPx;
    r.Width = W;
    r.Height = H;
    return r;
}

// ---- polar step ---------------------------------------------------------------------------------

struct TStep {
    double Lat = 50, Lon = 15;
    TDateTime T = EncodeDateTime(2026, 9, 14, 21, 0, 0);
    TVec3 Axis, P3, P;
    TSolveResult S = Field(1000, 800, 2, 3, 40);
    TStep() {
        // The axis starts 0.2 degrees below the pole's altitude, which equals the latitude, so
        // there is an error to solve.
        Axis = VecApparent(VecFromAltAz(Lat - 0.2, 0.05));
        P3 = EquatorialToVec(3, 40, T, Lat, Lon);
        // P is P3 turned about the axis and then moved by known bolt turns of 0.001 and -0.002
        // radians. It needs Axis and P3, so the order of these three lines matters.
        P = RotAzAlt(RotateAbout(P3, Axis, 0.01), 0.001, -0.002);
    }
    // What the panel does for one solved frame while adjusting.
    double Run() const {
        // The first fit finds the turns a, b that bring P3 to the de-rotated point. The same turns
        // applied to the old axis give the present one, x, and the second fit finds the turns ca,
        // cb that would bring x to the pole.
        const TVec3 q = DeRotate(P, Axis, 120, Lat);
        double a, b, ca, cb;
        SolveRotation(P3, q, a, b);
        const TVec3 x = RotAzAlt(Axis, a, b);
        const TVec3 pole = VecApparent(PoleVector(Lat));
        const TPolarError e = PolarError(x, pole);
        SolveRotation(x, pole, ca, cb);
        double ra, dec, px, py;
        // The first arrow applies the correction to P. The result goes back to equatorial
        // coordinates and is precessed from the date to J2000 before the solution turns it into
        // pixels.
        VecToEquatorial(VecTrue(RotAzAlt(P, ca, cb)), T, Lat, Lon, ra, dec);
        Precess(ra, dec, JulianDate(T), J2000JD);
        SolutionSkyToPixel(S, Wrap24(ra), dec, px, py);
        // The second arrow starts from a fixed sky position near the field's centre and applies
        // the inverse of the correction, then takes the same route to pixels.
        const TVec3 v = VecApparent(EquatorialToVec(3.01, 40.02, T, Lat, Lon));
        VecToEquatorial(VecTrue(InverseRotAzAlt(v, ca, cb)), T, Lat, Lon, ra, dec);
        Precess(ra, dec, JulianDate(T), J2000JD);
        SolutionSkyToPixel(S, Wrap24(ra), dec, px, py);
        // The sum makes the result depend on the error and the last pixel position, so the caller
        // can keep that work alive with one value.
        return e.Total + px;
    }
};

void BM_PolarAdjustingStep(benchmark::State& State) {
    const TStep s;
    for (auto _ : State)
        benchmark::DoNotOptimize(s.Run());
    // This covers the whole step with both fits, while the Python time covers a single fit, so the
    // ratio is stricter than fit against fit.
    const double ours = SecondsPerCall([&] { benchmark::DoNotOptimize(s.Run()); }, 20000);
    std::ostringstream py;
    // 17 significant digits carry a double through text unchanged, so Python works on the same
    // vectors.
    py.precision(17);
    py << "import numpy as np, timeit\nfrom scipy.optimize import least_squares\n"
       << "f = np.array([" << s.P3.x << "," << s.P3.y << "," << s.P3.z << "])\n"
       << "t = np.array([" << s.P.x << "," << s.P.y << "," << s.P.z << "])\n"
       << "def rot(v, a, b):\n"
       << "    x = np.cos(b) * v[0] - np.sin(b) * v[2]; z = np.cos(b) * v[2] + np.sin(b) * v[0]; y = v[1]\n"
       << "    return np.array([np.cos(a) * x - np.sin(a) * y, np.cos(a) * y + np.sin(a) * x, z])\n"
       << "fit = lambda: least_squares(lambda p: rot(f, p[0], p[1]) - t, [0.0, 0.0], xtol=1e-15, "
          "ftol=1e-15)\n"
       << "n = 300\nprint(timeit.timeit(fit, number=n) / n)\n";
    const double scipy = PythonSeconds(py.str());
    State.counters["ours_us"] = ours * 1e6;
    State.counters["scipy_fit_us"] = scipy * 1e6;
    State.counters["ratio"] = ours / scipy; // goal <= 0.01
}
BENCHMARK(BM_PolarAdjustingStep)->Unit(benchmark::kMicrosecond);

void BM_SolveRotationIterations(benchmark::State& State) {
    const double deg = double(State.range(0));
    // Directions where both bolts move the point apart (cos alt |cos az| >= 0.1, the normal
    // matrix well away from singular), and all of them: near the zenith and the east and west
    // points the steps stop shrinking below 1e-12 before 20 iterations.
    int32_t most = 0, mostAll = 0;
    for (auto _ : State) {
        // The maxima restart on each pass, so the counters describe one sweep of 108 directions: 9
        // altitudes by 12 azimuths.
        most = mostAll = 0;
        for (double alt = 5; alt <= 85; alt += 10)
            for (double az = 0; az < 360; az += 30) {
                const TVec3 v = VecFromAltAz(alt, az);
                double a, b;
                int32_t it = 0;
                // The target is built from known turns, for example 5 and -3 degrees, so a
                // solution exists for each direction.
                SolveRotation(v, RotAzAlt(v, deg * kDeg, -0.6 * deg * kDeg), a, b, &it);
                mostAll = std::max(mostAll, it);
                // This leaves 80 of the 108 directions: azimuths 90 and 270 drop out, and so does
                // the whole ring at altitude 85, where cos alt is 0.087.
                if (std::fabs(v.x) >= 0.1) most = std::max(most, it);
            }
        benchmark::DoNotOptimize(most);
    }
    State.counters["most_iterations"] = most; // goal <= 4
    State.counters["most_iterations_any_direction"] = mostAll;
}
BENCHMARK(BM_SolveRotationIterations)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// ---- annotations -------------------------------------------------------------------------------

constexpr int32_t kW = 6248, kH = 4176;

// A deep-sky list the size of OpenNGC's, a quarter of it near the field so that the filters work.
TZorvDsos SkyList(int Copies) {
    // A fixed seed gives the same list on each call. Further copies repeat the names but go on
    // drawing, so their positions and sizes differ.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> u(0, 1);
    TZorvDsos list;
    for (int c = 0; c < Copies; ++c)
        for (int i = 0; i < 13960; ++i) {
            TZorvDso d;
            d.Name = fmt::format("NGC{}", i);
            const bool near = i % 4 == 0;
            // Near objects spread 1.2 degrees each way around 150, slightly wider than the frame's
            // 1.74 degrees, so some fall inside, some across the edge and some outside.
            d.RA = near ? (150 + (u(rng) - 0.5) * 2.4) * kDeg : u(rng) * 2 * kPi;
            // Taking the arcsine of a uniform value spreads the far objects evenly over the
            // sphere; a uniform declination would crowd them at the poles.
            d.Dec = near ? (20 + (u(rng) - 0.5) * 1.6) * kDeg : std::asin(2 * u(rng) - 1);
            // In arcminutes. The product of two uniform values favours small objects with a mean
            // near 5. At 1 arcsecond per pixel, 0.05 is 3 pixels, below the 6-pixel limit used by
            // the benchmarks.
            d.MajAx = 0.05 + u(rng) * u(rng) * 20;
            d.MinAx = d.MajAx * (0.3 + 0.7 * u(rng));
            d.PosAng = u(rng) * 180;
            // This marks 144 objects in each copy. The Python reference lets marked objects
            // through its size limit, so that branch is exercised too.
            if (i % 97 == 0) d.Messier = fmt::format("M{}", i % 110);
            list.push_back(d);
        }
    return list;
}

void BM_BuildAnnotations(benchmark::State& State) {
    const TZorvDsos list = SkyList(int(State.range(0)));
    const TTanSolution s = TanParams(Field(kW, kH, 1, 10, 20));
    size_t kept = 0;
    for (auto _ : State)
        kept = BuildAnnotations(s, kW, kH, list, 60, 6).size();
    const double ours =
        SecondsPerCall([&] { benchmark::DoNotOptimize(BuildAnnotations(s, kW, kH, list, 60, 6)); }, 5);
    const std::string csv = "/tmp/zorv-bench-dso-" + std::to_string(getpid()) + ".txt";
    {
        // The inner block closes the file before Python loads it.
        std::ofstream f(csv);
        f.precision(17);
        for (const auto& d : list)
            f << d.RA << " " << d.Dec << " " << d.MajAx << " " << d.MinAx << " " << d.PosAng << " "
              << (d.Messier.empty() ? 0 : 1) << "\n";
    }
    std::ostringstream py;
    py.precision(17);
    // The script measures scale and angle by projecting two more points, one arcminute along the
    // position angle and one across it; the floor on the cosine avoids division by zero at the
    // poles. It drops small unmarked objects, those off the frame and huge ones centred outside,
    // then keeps the 60 largest. Loading the list is outside the timed function. Only the diagonal
    // of the CD matrix is passed, so a rotated field would need a change here. Its limits, 60 and
    // 6, must follow the BuildAnnotations call.
    py << "import numpy as np, timeit, math\nfrom astropy.wcs import WCS\n"
       << "a = np.loadtxt('" << csv << "')\n"
       << "w = WCS(naxis=2); w.wcs.ctype = ['RA---TAN', 'DEC--TAN']\n"
       << "w.wcs.crpix = [" << s.CrPix1 << "," << s.CrPix2 << "]; w.wcs.crval = [" << s.CrVal1 << ","
       << s.CrVal2 << "]\nw.wcs.cd = np.array([[" << s.Cd11 << ",0],[0," << s.Cd22 << "]])\n"
       << "W, H = " << kW << ", " << kH << "\n"
       << "def run():\n"
       << "    ra, dec, maj, mi, pa, m = a.T\n"
       << "    am = 0.0002908882086657216; p = np.radians(pa); c = np.maximum(np.cos(dec), 1e-6)\n"
       << "    x, y = w.wcs_world2pix(np.degrees(ra), np.degrees(dec), 1)\n"
       << "    x1, y1 = w.wcs_world2pix(np.degrees(ra + am * np.sin(p) / c), np.degrees(dec + am * "
          "np.cos(p)), 1)\n"
       << "    x2, y2 = w.wcs_world2pix(np.degrees(ra + am * np.cos(p) / c), np.degrees(dec - am * "
          "np.sin(p)), 1)\n"
       << "    X, Y = x - 1, y - 1\n"
       << "    rA = maj * 0.5 * np.hypot(x1 - x, y1 - y); rB = mi * 0.5 * np.hypot(x2 - x, y2 - y)\n"
       << "    ang = np.arctan2(y1 - y, x1 - x)\n"
       << "    ok = np.isfinite(X) & ~((6 > 2 * rA) & (m == 0))\n"
       << "    ok &= ~((X + rA < 0) | (Y + rA < 0) | (X - rA > W - 1) | (Y - rA > H - 1))\n"
       << "    out = (X < 0) | (Y < 0) | (X > W - 1) | (Y > H - 1)\n"
       << "    ok &= ~(out & (rA > math.hypot(W, H)))\n"
       << "    idx = np.nonzero(ok)[0]\n"
       << "    order = idx[np.argsort(-rA[idx], kind='stable')][:60]\n"
       << "    return X[order], Y[order], rB[order], ang[order]\n"
       << "n = 5\nprint(timeit.timeit(run, number=n) / n)\n";
    const double ref = PythonSeconds(py.str());
    std::remove(csv.c_str());
    State.counters["kept"] = double(kept);
    State.counters["ours_ms"] = ours * 1e3;
    State.counters["astropy_ms"] = ref * 1e3;
    State.counters["ratio"] = ours / ref; // goal <= 0.5
}
// The two sizes, 13960 and 55840 objects, show how the time grows with the list.
BENCHMARK(BM_BuildAnnotations)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The panel's preview labels: the first call for a solution against BuildAnnotations over the
// same list (goal: about the same), and a cached call against copying its records (goal <= 2).
class TNoMount : public TSolveMountLink {
public:
    // Reports no connection and ignores each queued command, which is enough to construct the
    // panel without a mount.
    bool IsConnected() override { return false; }
    bool GetSnapshot(TMountStatus&) override { return false; }
    TMountCaps GetCaps() override { return {}; }
    bool IsAltAz() override { return false; }
    void QueueGoTo(double, double) override {}
    void QueueSync(double, double) override {}
    void QueueCommand(int32_t) override {}
    void QueueTracking(bool) override {}
};
// Answers at once without a dialog, so the benchmark can't stop to wait for a user.
class TNoPrompts : public TSolvePrompts {
public:
    void Warning(const std::string&, const std::string&) override {}
    bool ChooseFile(const std::string&, const std::string&, const std::string&, std::string&) override {
        return false;
    }
};

void BM_PreviewLabels(benchmark::State& State) {
    const TZorvDsos list = SkyList(1);
    TNoMount mount;
    TNoPrompts prompts;
    TSolvePanel panel(mount, prompts);
    panel.OnCatalogFile = [](const std::string&) {};
    // Returns the list by value, so a call that fetches it also pays for copying 13960 records.
    panel.OnDsoList = [&] { return list; };
    // The solution is set by hand in place of a real solve, and it is the one the direct
    // BuildAnnotations calls below use.
    panel.LastSolution = Field(kW, kH, 1, 10, 20);
    panel.HasSolution = true;
    TPreviewLabels labels;
    const double first = SecondsPerCall(
        [&] {
            // A new count makes each of the five calls the first for its solution; without it,
            // four of them would measure the cached path.
            ++panel.SolveCount;
            panel.BuildPreviewLabels(kW, kH, labels);
        },
        5);
    const double build = SecondsPerCall(
        [&] {
            benchmark::DoNotOptimize(BuildAnnotations(TanParams(panel.LastSolution), kW, kH, list, 60, 6));
        },
        5);
    // The calls above have already built the labels for the current count, so this loop times
    // cached calls only.
    for (auto _ : State)
        panel.BuildPreviewLabels(kW, kH, labels);
    const double cached = SecondsPerCall([&] { panel.BuildPreviewLabels(kW, kH, labels); }, 20000);
    TPreviewLabels copy;
    const double copying = SecondsPerCall(
        [&] {
            // Assigning to the same object lets later passes reuse its storage, so the baseline is
            // a cheap copy and the goal a strict one.
            copy = labels;
            benchmark::DoNotOptimize(copy.data());
        },
        20000);
    State.counters["labels"] = double(labels.size());
    State.counters["first_vs_build"] = first / build;
    State.counters["cached_vs_copy"] = cached / copying; // goal <= 2
}
BENCHMARK(BM_PreviewLabels)->Unit(benchmark::kMicrosecond);

void BM_DrawAnnotations(benchmark::State& State) {
    const TZorvDsos list = SkyList(1);
    const TZorvAnnotations ann = BuildAnnotations(TanParams(Field(kW, kH, 1, 10, 20)), kW, kH, list, 60, 6);
    // Three bytes per pixel, 78 MB. It isn't cleared between draws, so repeated passes draw the
    // same marks over themselves.
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3, 0);
    for (auto _ : State)
        DrawAnnotations(rgb, kW, kH, ann, 255, 210, 60, 8);
    const double ours = SecondsPerCall([&] { DrawAnnotations(rgb, kW, kH, ann, 255, 210, 60, 8); }, 5);
    const double fill = SecondsPerCall(
        [&] {
            // The fill value comes from the buffer itself, so each pass depends on the one before
            // and can't be dropped as a repeat. At 255 the next value wraps to 0. This runs after
            // the drawing was timed, since it overwrites the marks.
            std::memset(rgb.data(), int(rgb[7]) + 1, rgb.size());
            benchmark::DoNotOptimize(rgb.data());
        },
        5);
    State.counters["objects"] = double(ann.size());
    State.counters["ratio_vs_memset"] = ours / fill; // goal <= 0.05
}
BENCHMARK(BM_DrawAnnotations)->Unit(benchmark::kMillisecond);

void BM_ExportAnnotatedPng(benchmark::State& State) {
    TQXFrame f;
    f.SetSize(kW, kH, 3);
    std::mt19937 rng(7);
    // Noise from 1000 to 1199 becomes 125 to 149 through the table below, which saturates from
    // 2040 upwards. Both exports get the same frame and tables, so the ratio shows what the
    // annotations add.
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = uint16_t(1000 + rng() % 200);
    TRgbLUT luts;
    for (auto& l : luts) {
        l.resize(65536);
        for (size_t k = 0; k < l.size(); ++k)
            l[k] = uint8_t(std::min<size_t>(255, k / 8));
    }
    const TSolveResult sol = Field(kW, kH, 1, 10, 20);
    const TZorvDsos list = SkyList(1);
    const std::string a = "/tmp/zorv-bench-ann-" + std::to_string(getpid()) + ".png";
    const std::string b = "/tmp/zorv-bench-str-" + std::to_string(getpid()) + ".png";
    for (auto _ : State)
        ExportAnnotated(f, luts, sol, list, false, a);
    const double ours = SecondsPerCall([&] { ExportAnnotated(f, luts, sol, list, false, a); }, 2);
    const double plain = SecondsPerCall([&] { SavePngStretched(f, luts, b); }, 2);
    std::remove(a.c_str());
    std::remove(b.c_str());
    State.counters["ratio_vs_stretched_png"] = ours / plain; // goal <= 1.15
}
// One pass is enough, as the ratio comes from the two separately timed calls of each export.
BENCHMARK(BM_ExportAnnotatedPng)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
