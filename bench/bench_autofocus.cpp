// links: zorv_ui_devices zorv_ui_dialogs zorv_processing zorv_astrometry zorv_sky zorv_drivers zorv_core
// The autofocus: the V-curve fit beside numpy.polyfit (weighted, degree 2) of the same points,
// per call and in the same run (goal ours/numpy <= 0.05 at N = 17); and ten autofocus runs end to
// end on the simulated focuser and camera (1936 x 1096, 0.2 s exposures, default settings):
// frames used / frames needed (goal <= 1.1), final defocus in steps (goal median <= 100) and final
// HFR / HFR at the sharp position with the same measure and frames (goal median <= 1.03).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "uAutofocusFit.h"
#include "uCameraWorker.h"
#include "uFocuserModel.h"
#include "uStarDetect.h"

using namespace autofocus;

namespace {

// Two things are measured: the curve fit on synthetic points, against a Python child process
// fitting the same points, and whole autofocus runs on simulated devices. In a run one thread does
// everything: it polls the focuser model, takes frames from the camera worker, measures their
// stars and hands the result to the model until the autofocus ends. The simulator's shared
// SimFocusError gives the true defocus, from which the start, the final error and the sharp
// position are derived. The loops must keep polling while they wait for the model.
TFocusPoints CurveWithOutliers(int N) {
    // Seeding with N gives the same points on each call, which the cache of the numpy times relies
    // on.
    std::mt19937 rng{uint32_t(N)};
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    TFocusPoints p;
    for (int i = 0; i < N; ++i) {
        // The squared size is a parabola in x, so a degree 2 fit of the squares suits it. For N =
        // 17, x runs from -8/4.25 = -1.88 to 1.88; the minimum size 1.5 is at i = 8, position
        // 20400, and the ends are near 4.05, before the 2% noise.
        double x = (i - N / 2) / (N / 4.0);
        p.push_back({20000 + 50 * i, std::sqrt(2.25 + 4 * x * x) * (1 + u(rng)), 20});
    }
    // Two points, one on each side of the minimum, become outliers: for N = 17 these are indices 5
    // and 11.
    p[size_t(N / 3)].Size *= 1.5;
    p[size_t(2 * N / 3)].Size *= 1.4;
    return p;
}

// Seconds per numpy.polyfit call on the same points, timed by Debian's Python.
double NumpySecondsPerCall(const TFocusPoints& P) {
    // The number of points is enough as a key because equal N means equal points. BM_NumpyPolyfit
    // thus reuses the time that BM_FitVCurve obtained.
    static std::map<size_t, double> Cache;
    auto it = Cache.find(P.size());
    if (it != Cache.end()) return it->second;
    std::ostringstream s;
    // Seventeen digits carry a double through text unchanged, so Python fits exactly the same
    // sizes.
    s.precision(17);
    s << "/usr/bin/python3 -c \"import numpy as np,timeit;u=np.array([";
    for (size_t i = 0; i < P.size(); ++i)
        s << (i ? "," : "") << (P[i].Position - 20000.0) / 1000.0;
    s << "]);y=np.array([";
    for (size_t i = 0; i < P.size(); ++i)
        s << (i ? "," : "") << P[i].Size;
    // polyfit multiplies residuals by w. An error dy in y changes y**2 by about 2*y*dy, so w=1/y
    // weighs errors in the size itself evenly. The script prints the mean of 2000 calls, which
    // leaves out Python's start and the import.
    s << "]);n=2000;print(timeit.timeit(lambda: np.polyfit(u,y**2,2,w=1/y),number=n)/n)\"";
    // NAN stays when Python or numpy yields no number. It is cached too, so the attempt is not
    // repeated, and the ratio then shows as NaN.
    double sec = NAN;
    if (FILE* f = popen(s.str().c_str(), "r")) {
        if (fscanf(f, "%lf", &sec) != 1) sec = NAN;
        pclose(f);
    }
    Cache[P.size()] = sec;
    return sec;
}

void BM_FitVCurve(benchmark::State& State) {
    TFocusPoints p = CurveWithOutliers(int(State.range(0)));
    for (auto _ : State)
        benchmark::DoNotOptimize(FitVCurve(p));
    double ours = 0;
    {
        // The library's own timing is not available inside the function, so a second loop measures
        // the mean of 20000 calls for the ratio to numpy.
        auto t0 = std::chrono::steady_clock::now();
        const int n = 20000;
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(FitVCurve(p));
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    }
    double numpy = NumpySecondsPerCall(p);
    State.counters["numpy_us"] = numpy * 1e6;
    State.counters["ours_us"] = ours * 1e6;
    State.counters["ours_over_numpy"] = ours / numpy;
}
BENCHMARK(BM_FitVCurve)->Arg(9)->Arg(17)->Arg(41)->Arg(101);

// The numpy baseline as its own row (manual time: the seconds per call Python measured).
void BM_NumpyPolyfit(benchmark::State& State) {
    TFocusPoints p = CurveWithOutliers(int(State.range(0)));
    double sec = NumpySecondsPerCall(p);
    // Nothing is run here: each iteration reports the stored seconds as its time. The count is
    // fixed, since more iterations would add no information.
    for (auto _ : State)
        State.SetIterationTime(sec);
}
BENCHMARK(BM_NumpyPolyfit)->Arg(9)->Arg(17)->Arg(41)->Arg(101)->UseManualTime()->Iterations(10);

// V is a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two, for ten runs elements 4 and 5; an empty list gives NAN.
double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? NAN : V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
}

// Answers the model's questions with yes and cancels text input, so that a run never waits for a
// user.
class TNoPrompts : public TUserPrompts {
public:
    void Info(const std::string&, const std::string&) override {}
    void Warning(const std::string&, const std::string&) override {}
    void Error(const std::string&, const std::string&) override {}
    bool Confirm(const std::string&, const std::string&) override { return true; }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool InputQuery(const std::string&, const std::string&, std::string&) override { return false; }
};

// Blocks the caller for at least Ms milliseconds while the model is polled about every 25 ms.
void PollFor(TFocuserModel& P, int Ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < end) {
        P.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// The autofocus loop and HfrHere both measure through this function, so their HFR values are
// comparable.
std::pair<int32_t, double> Measure(const TQXFrame& F) {
    TStarArray stars;
    TDetectStats stats;
    DetectStars(stars, F, stats, 200, 5.0);
    return {int32_t(stars.size()), stats.MedianHfr};
}

// HFR over Frames new frames at the current position.
double HfrHere(TCameraWorker& Camera, TFocuserModel& P, int Frames) {
    TQXFrame f;
    // Frames already waiting may show an earlier focuser position, so they are drained before the
    // pause.
    while (Camera.TakeLatestFrame(f)) {
    }
    PollFor(P, 300);
    Camera.TakeLatestFrame(f); // a frame that may have started while moving
    double sum = 0;
    int n = 0;
    while (n < Frames) {
        P.Poll();
        if (Camera.TakeLatestFrame(f)) {
            auto [stars, hfr] = Measure(f);
            // Frames with fewer than three stars or no finite HFR do not count, and the loop goes
            // on until enough good ones have come. Frames must be at least 1, or the mean would be
            // 0/0.
            if (std::isfinite(hfr) && stars >= 3) {
                sum += hfr;
                ++n;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return sum / n;
}

void BM_AutofocusEndToEnd(benchmark::State& State) {
    std::vector<double> frameRatio, defocus, hfrRatio, skipped;
    for (auto _ : State) {
        // Setting ZORV_AF_TRACE, to any value, cuts the ten runs to one.
        const int runs = std::getenv("ZORV_AF_TRACE") ? 1 : 10;
        for (int run = 0; run < runs; ++run) {
            TNoPrompts prompts;
            auto clock = TWorkerClock::Real();
            TFocuserModel panel(prompts, clock);
            panel.OnCameraReady = [] { return true; };
            panel.AttachDevice(std::make_unique<capture::TSimFocuser>());
            TCameraWorker camera(std::make_unique<capture::TSimCamera>(false));
            camera.QueueFloat(cmExposure, 0.2);
            camera.SetRunning(true);
            while (!panel.IsIdle())
                PollFor(panel, 50);
            // Start 150 to 350 steps out of focus, alternately on either side.
            double err = SimFocusError.load() / capture::TSimFocuser::kBlurPerStep;
            // Run 0 starts at +150 steps, run 1 at -170 and run 9 at -330. With position 5000 and
            // an error of 40, run 1 moves to 5000 - 40 - 170 = 4790.
            int off = (run % 2 ? -1 : 1) * (150 + 20 * run);
            panel.MoveTo(panel.Snapshot.Position - int32_t(std::lround(err)) + off);
            // The pause gives the move time to begin, so that the idle test below does not pass
            // before it.
            PollFor(panel, 200);
            while (!panel.IsIdle())
                PollFor(panel, 50);
            int frames = 0, ignored = 0;
            panel.StartAutofocus();
            TQXFrame f;
            while (panel.AutofocusActive()) {
                panel.Poll();
                if (camera.TakeLatestFrame(f)) {
                    // The start is set 400 ticks back on the clock the model also uses, so the
                    // model can compare it with its own times.
                    f.StartTick = clock->Tick() - 400;
                    auto [stars, hfr] = Measure(f);
                    // State and counter are read before the call because AutofocusFrame can change
                    // both.
                    bool measuring = panel.Af.AfState == 2;
                    int seen = panel.Af.FramesSeen;
                    panel.AutofocusFrame(stars, std::isfinite(hfr) ? hfr : NAN, f);
                    // Used: the run counted it; a frame begun before the point's measurement
                    // started (the focuser was settling) is skipped and only reported.
                    if (measuring && panel.Af.FramesSeen > seen)
                        ++frames;
                    else if (measuring)
                        ++ignored;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            int points = int(panel.Af.AfPoints.size());
            // The frames needed are AfFrames for each point and for one further measurement. With
            // 3 frames and 9 points that is 30, so 33 used frames give 1.1.
            frameRatio.push_back(double(frames) / (panel.AfFrames * (points + 1)));
            skipped.push_back(double(ignored) / (points + 1));
            defocus.push_back(std::fabs(SimFocusError.load()) / capture::TSimFocuser::kBlurPerStep);
            // The final HFR must be taken before the move below, which leaves the position the
            // autofocus chose. The second measurement, at the sharp position, uses the same number
            // of frames.
            double finalHfr = HfrHere(camera, panel, panel.AfFrames);
            double e = SimFocusError.load() / capture::TSimFocuser::kBlurPerStep;
            panel.MoveTo(panel.Snapshot.Position - int32_t(std::lround(e)));
            PollFor(panel, 300);
            while (!panel.IsIdle())
                PollFor(panel, 50);
            double sharpHfr = HfrHere(camera, panel, panel.AfFrames);
            hfrRatio.push_back(finalHfr / sharpHfr);
            // The camera worker is stopped before the focuser is disconnected; both objects are
            // created anew for the next run.
            camera.StopAndWait();
            panel.Disconnect();
        }
    }
    State.counters["frames_used_over_needed_max"] = *std::max_element(frameRatio.begin(), frameRatio.end());
    State.counters["frames_used_over_needed_median"] = Median(frameRatio);
    State.counters["final_defocus_steps_median"] = Median(defocus);
    State.counters["final_defocus_steps_max"] = *std::max_element(defocus.begin(), defocus.end());
    State.counters["final_hfr_over_sharp_median"] = Median(hfrRatio);
    State.counters["settling_frames_skipped_per_point_median"] = Median(skipped);
}
// One iteration already holds all the runs, and the medians and maxima are taken over them.
BENCHMARK(BM_AutofocusEndToEnd)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
