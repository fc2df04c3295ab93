// links: zorv_mainwindow zorv_mainwindow_gui
// The main window's controller on the hot road of live view: the camera worker's frame rate with
// the window's 25 ms timer taking and rendering every frame beside the worker alone in the same
// run (goal: ratio at least 0.95, and frames shown at least 0.9 of min(delivered, 40/s) at
// 1936 x 1096), one timer step with nothing new (goal: median at most 20 us, 99th percentile
// at most 200 us), the window's start to its first painted frame beside the worker alone's time
// to its first frame (goal: at most 300 ms more), and the resident memory while 6248 x 4176
// frames flow (goal: growth at most 5 frame sizes, none from frame 20 to 200).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <QApplication>

#include <fstream>

#include "fMain.h"
#include "sim/uSimCamera.h"
#include "uMainController.h"
#include "preview/uPreviewHost.h"
#include "preview/uPreviewPipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulator on a clock that moves a second per reading: every exposure is ready at once.
class TBenchSim : public capture::TSimCamera {
public:
    TBenchSim(int32_t W, int32_t H) : TSimCamera(false) {
        SensorWidth = W;
        SensorHeight = H;
    }

protected:
    int64_t NowTick() override { return FTick += 1000; }

private:
    int64_t FTick = 0;
};

class TNullView : public TMainView {
public:
    void AppendLog(const std::vector<std::string>&) override {}
    void ShowCameraFaces(const TCameraFaces&) override {}
    void ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>&) override {}
    void ShowConnectAllFace(const TToolFace&, bool) override {}
    void SetStopMountEnabled(bool) override {}
    void SetCameraText(const std::string&) override {}
    int MessageDlg(const std::string&, const std::string&, TMainDlgType, TMainDlgButtons) override {
        return mdrOK;
    }
    void SetHourglass(bool) override {}
    void SetTimerEnabled(bool) override {}
    void CloseWindow() override {}
    void PreviewChanged(const TBitmap32&) override {}
};

// The preview's widgets: a repaint request counts as a frame shown.
class TCountingPreviewView : public TPreviewView {
public:
    void InvalidatePreview() override { ++Painted; }
    void InvalidateHist() override {}
    void StretchControlsChanged() override {}
    void ZoomCaptionChanged(const std::string&) override {}
    void SetPreviewCursor(int32_t) override {}
    int64_t Painted = 0;
};

// The window's preview pipeline over the controller, at a preview of 1280 x 720.
struct TBenchPreview {
    TMainPreviewHost Host;
    TCountingPreviewView View;
    TPreviewPipeline Pipe;
    explicit TBenchPreview(TMainController& C) : Host(C), Pipe(PreviewSharedOf(C), Host, View, TDrawEnv{}) {
        Pipe.PreviewResize(1280, 720);
        C.Seams.Preview = &Pipe;
    }
};

constexpr double kSeconds = 3.0;

// The controller keeps its data folder in the configuration folder: a temporary one here.
std::string BenchSettings() {
    static const std::string dir = [] {
        char name[] = "/tmp/zorv-bench-mainwindow-XXXXXX";
        const char* made = ::mkdtemp(name);
        const std::string d = made ? made : "/tmp";
        ::setenv("ZORV_CONFIG_DIR", d.c_str(), 1);
        return d;
    }();
    return dir + "/ZorvCapture.cfg";
}

// Frames per second of a worker over kSeconds once its camera is connected and running; with
// Window set, the controller's timer runs every 25 ms on this thread and shows the frames.
void MeasureLive(int32_t W, int32_t H, bool Window, double& WorkerFps, double& ShownFps) {
    TNullView view;
    TWorkerCameraLinkFactory links;
    TMainController c(view, links, BenchSettings(), {});
    TBenchPreview preview(c);
    c.FormCreate();
    c.AttachCamera(std::make_unique<TBenchSim>(W, H));
    c.QueueFloat(cmExposure, 0.0001);
    while (!c.FCamConnected) {
        c.TimerTick(c.Now());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto* link = static_cast<TWorkerCameraLink*>(c.FCamWorker.get());
    const int64_t frames0 = link->FrameCount();
    const int64_t painted0 = preview.View.Painted;
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
        if (Window) {
            c.TimerTick(c.Now());
            next += std::chrono::milliseconds(TMainController::kTimerMs);
            std::this_thread::sleep_until(next);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    WorkerFps = double(link->FrameCount() - frames0) / secs;
    ShownFps = double(preview.View.Painted - painted0) / secs;
    c.FormDestroy();
}

void BM_LiveViewWorkerFps(benchmark::State& state) {
    const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
    double alone = 0, withWindow = 0, shown = 0, unused = 0;
    for (auto _ : state) {
        MeasureLive(w, h, false, alone, unused);
        MeasureLive(w, h, true, withWindow, shown);
    }
    state.counters["worker_alone_fps"] = alone;
    state.counters["worker_with_window_fps"] = withWindow;
    state.counters["ratio_with_window"] = alone > 0 ? withWindow / alone : 0;
    state.counters["shown_fps"] = shown;
    state.counters["shown_ratio"] = shown / std::max(1e-9, std::min(withWindow, 40.0));
}
BENCHMARK(BM_LiveViewWorkerFps)
    ->Args({1936, 1096})
    ->Args({6248, 4176})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A camera link that never has anything new.
class TIdleLink : public TCameraLink {
public:
    bool IsRunning() override { return true; }
    double FrameRate() override { return 10; }
    int64_t FrameCount() override { return 100; }
    TCameraPhase GetPhase() override { return cpExposing; }
    double ExposureProgress() override { return 0.5; }
    double WaitingSeconds() override { return 0; }
    void GetCoolerStatus(TCoolerStatus& S) override { S = TCoolerStatus(); }
    TCoolerRampMode GetCoolerRamp(double& T) override {
        T = 0;
        return crIdle;
    }
    TWorkerState GetState() override { return wsConnected; }
    void SetRunning(bool) override {}
    void SetFrameBudget(int32_t) override {}
    void DrainLog(std::vector<std::string>&) override {}
    bool TakeLatestFrame(TQXFrame&) override { return false; }
    void QueueInt(int32_t, int32_t) override {}
    void QueueFloat(int32_t, double) override {}
    void QueueBool(int32_t, bool) override {}
    void QueueRoi(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void SetCoolerRamp(double, bool) override {}
    void AddSink(TFrameSink*) override {}
    void RemoveSink(TFrameSink*) override {}
    void SetCalibration(TFrameCalibrator*) override {}
    TCameraSnapshot GetCameraSnapshot() override {
        TCameraSnapshot s;
        s.Valid = true;
        s.Info.Name = "Idle";
        s.Info.Width = 1936;
        s.Info.Height = 1096;
        s.Info.MaxADU = 65535;
        s.Caps.ExposureMin = 0.0001;
        s.Caps.ExposureMax = 3600;
        s.Caps.MaxBinX = 4;
        return s;
    }
    bool StopAndWait() override { return true; }
    void Release() override {}
};

class TIdleFactory : public TCameraLinkFactory {
public:
    std::unique_ptr<TCameraLink> Create(std::unique_ptr<TAstroCamera>) override {
        return std::make_unique<TIdleLink>();
    }
};

// One timer step with a connected camera and nothing new, timed one by one: the median and the
// 99th percentile beside the baseline of reading the clock twice.
void BM_TimerTickIdle(benchmark::State& state) {
    TNullView view;
    TIdleFactory links;
    TMainController c(view, links, BenchSettings(), {});
    c.FormCreate();
    c.AttachCamera(std::make_unique<TBenchSim>(64, 64));
    int64_t now = 1000;
    c.TimerTick(now); // connects
    std::vector<double> ticks, clocks;
    for (auto _ : state) {
        now += TMainController::kTimerMs;
        const auto t0 = Clock::now();
        c.TimerTick(now);
        const auto t1 = Clock::now();
        const auto t2 = Clock::now();
        ticks.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        clocks.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const auto pct = [](std::vector<double>& v, double p) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    state.counters["median_us"] = pct(ticks, 0.5);
    state.counters["p99_us"] = pct(ticks, 0.99);
    state.counters["baseline_clock_us"] = pct(clocks, 0.5);
    c.FormDestroy();
}
BENCHMARK(BM_TimerTickIdle)->Iterations(20000);

// Resident bytes of this process.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * int64_t(::sysconf(_SC_PAGESIZE));
}

QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_mainwindow";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

double SecondsSince(Clock::time_point T0) {
    return std::chrono::duration<double>(Clock::now() - T0).count();
}

// The window built in this process on the simulator until its preview has painted a frame,
// beside a bare worker on the same simulator until its first frame.
void BM_StartToFirstPaintedFrame(benchmark::State& state) {
    BenchSettings();
    App();
    double worker = 0, window = 0;
    for (auto _ : state) {
        {
            const auto t0 = Clock::now();
            TCameraWorker w(std::make_unique<capture::TSimCamera>(false));
            w.SetRunning(true);
            while (w.FrameCounter.load() < 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            worker = SecondsSince(t0);
            w.StopAndWait();
        }
        {
            const auto t0 = Clock::now();
            TfrmMain w(std::vector<std::string>{"-connect", "sim"});
            w.show();
            while (w.Preview()->ImagePaintCount() < 1)
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            window = SecondsSince(t0);
            w.close();
        }
    }
    state.counters["worker_first_frame_ms"] = worker * 1000;
    state.counters["window_first_paint_ms"] = window * 1000;
    state.counters["window_minus_worker_ms"] = (window - worker) * 1000;
}
BENCHMARK(BM_StartToFirstPaintedFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory while large frames flow through the worker, the timer and the preview.
void BM_ResidentGrowthLargeFrames(benchmark::State& state) {
    const int32_t w = 6248, h = 4176;
    const double frameBytes = double(w) * h * 2;
    double growth = 0, late = 0, alone = 0;
    for (auto _ : state) {
        {
            // Baseline: the worker and the simulator alone, their own buffers included.
            const int64_t before = ResidentBytes();
            TCameraWorker worker(std::make_unique<TBenchSim>(w, h));
            worker.QueueFloat(cmExposure, 0.0001);
            worker.SetRunning(true);
            while (worker.FrameCounter.load() < 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            alone = double(ResidentBytes() - before) / frameBytes;
            worker.StopAndWait();
        }
        TNullView view;
        TWorkerCameraLinkFactory links;
        TMainController c(view, links, BenchSettings(), {});
        TBenchPreview preview(c);
        c.FormCreate();
        const int64_t before = ResidentBytes();
        c.AttachCamera(std::make_unique<TBenchSim>(w, h));
        c.QueueFloat(cmExposure, 0.0001);
        int64_t at20 = 0;
        while (true) {
            c.TimerTick(c.Now());
            const int64_t n = c.FCamWorker ? c.FCamWorker->FrameCount() : 0;
            if (n >= 20 && at20 == 0) at20 = ResidentBytes();
            if (n >= 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(TMainController::kTimerMs));
        }
        const int64_t at200 = ResidentBytes();
        growth = double(at200 - before) / frameBytes;
        late = double(at200 - at20) / frameBytes;
        c.FormDestroy();
    }
    state.counters["worker_alone_growth_frames"] = alone;
    state.counters["growth_frames"] = growth;
    state.counters["growth_20_to_200_frames"] = late;
}
BENCHMARK(BM_ResidentGrowthLargeFrames)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
