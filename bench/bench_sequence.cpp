// links: zorv_astrometry zorv_processing zorv_sky zorv_drivers zorv_core
// The sequencer's hot paths, each beside a baseline measured in the same run:
// - the next-action decision anywhere in a 1000000-block plan of 1000 targets (goal <= 50 us per
//   decision), beside one pass over the plan's block flags (what a decision that rescans the plan
//   from its first block costs at the end of the run);
// - LoadFromFile of 1000 steps and 1000 targets beside Python's configparser on the same file
//   (goal ours / configparser <= 0.25), SaveToFile beside writing its bytes safely (temporary file,
//   fsync, rename; goal ours / write <= 3, medians);
// - FrameLevel of a 6248 x 4176 frame beside numpy's median of the same samples (goal <= 0.2);
// - 200 frames of 0.05 s at 1936 x 1096 from the simulated camera through the engine (ticked every
//   25 ms) and a capture session to /dev/shm, beside the same frames captured continuously on the
//   same worker (goal: at most 30 ms more per frame; engine time per Tick <= 20 us median, as
//   wall time and as the thread's own processor time, which leaves out waits for a busy machine).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sequence/uSeqEngine.h"
#include "sim/uSimCamera.h"
#include "uCameraWorker.h"
#include "uCaptureSession.h"

namespace {

using Clock = std::chrono::steady_clock;

class TBenchClock : public TWorkerClock {
public:
    int64_t Now = 1000000;
    int64_t Tick() override { return Now; }
};

class TSession : public TFrameSink {
public:
    int32_t Frames = 0;
    bool Consume(TQXFrame&) override {
        ++Frames;
        return true;
    }
};

// Everything answers at once: the camera delivers a frame whenever the test hands one over.
class TFastHost : public TSeqHost {
public:
    explicit TFastHost(std::shared_ptr<TWorkerClock> C) : TSeqHost(std::move(C)) {}
    std::vector<TFrameSink*> Sinks;
    void Log(const std::string&) override {}
    bool CheckCaptureReady(std::string&) override { return true; }
    bool IsCameraRunning() override { return true; }
    void StartCamera() override {}
    void SetFrameBudget(int32_t) override {}
    void ApplyExposureSettings(double, int32_t, int32_t, int32_t) override {}
    double ClampExposure(double S) override { return std::clamp(S, 0.001, 3600.0); }
    void AddFrameSink(TFrameSink* S) override { Sinks.push_back(S); }
    void RemoveFrameSink(TFrameSink*) override { Sinks.clear(); }
    std::unique_ptr<TFrameSink> CreateCaptureSession(const TSeqStep&, const TSeqOptions&,
                                                     std::string&) override {
        return std::make_unique<TSession>();
    }
    void UpdateCaptureSession(TFrameSink&, const TSeqStep&, const TSeqOptions&) override {}
    int32_t FinishCaptureSession(std::unique_ptr<TFrameSink> S) override {
        return static_cast<TSession*>(S.get())->Frames;
    }
    double GetImageScale() override { return 1; }
    bool IsFilterWheelConnected() override { return false; }
    int32_t FindFilter(const std::string&) override { return -1; }
    void SelectFilter(int32_t) override {}
    int32_t GetFilterPosition() override { return -1; }
    bool IsFocuserConnected() override { return false; }
    bool IsFocuserMoving() override { return false; }
    double GetFocuserTemperature() override { return NAN; }
    bool StartAutofocus() override { return false; }
    bool IsAutofocusRunning() override { return false; }
    bool AutofocusSucceeded() override { return false; }
    bool IsMountConnected() override { return true; }
    bool GetMountPosition(double& R, double& D) override {
        R = 1;
        D = 89;
        return true;
    }
    bool IsMountSlewing() override { return false; }
    bool MountGoTo(double, double) override { return true; }
    bool CanPulseGuide() override { return true; }
    bool GetGuideRates(double& R, double& D) override {
        R = D = NAN;
        return false;
    }
    bool PulseGuide(int32_t, int32_t) override { return true; }
    bool IsPulseGuiding() override { return false; }
    bool ResolveTarget(const std::string&, double& R, double& D) override {
        R = 1;
        D = 89;
        return true;
    }
    bool StartCentering(double, double, bool) override { return false; }
    bool IsCenteringRunning() override { return false; }
    bool CenteringSucceeded() override { return false; }
    void AbortDeviceActions() override {}
    bool GetSite(double& La, double& Lo) override {
        La = 50;
        Lo = 14;
        return true;
    }
    bool GetHourAngle(double&) override { return false; }
    void ParkMount() override {}
    bool HasCooler() override { return false; }
    void SetCooler(bool, double) override {}
    double GetCameraTemperature() override { return NAN; }
};

// 1000 targets near the pole (always up), two light steps of 500 frames in rotation: 1000 blocks
// per target, 1000000 in all.
TSequence LargePlan() {
    TSequence s;
    s.Options.Order = soRotate;
    s.Options.ConfirmTypeChange = false;
    for (int i = 0; i < 2; ++i) {
        TSeqStep st;
        st.Count = 500;
        st.Exposure = 1;
        s.AddStep(st);
    }
    s.Targets.resize(1000);
    for (size_t t = 0; t < s.Targets.size(); ++t) {
        s.Targets[t].Name = fmt::format("T{}", t);
        s.Targets[t].MinAlt = -10;
    }
    return s;
}

void BM_NextActionLargePlan(benchmark::State& State) {
    for (auto _ : State) {
        auto clock = std::make_shared<TBenchClock>();
        TFastHost host(clock);
        TSeqEngine engine(host);
        std::string error;
        if (!engine.Start(LargePlan(), error)) {
            State.SkipWithError(error.c_str());
            return;
        }
        TQXFrame frame;
        frame.Width = frame.Height = 1;
        frame.Data.assign(1, 100);
        frame.Exposure = 1;
        std::vector<double> decisions;
        decisions.reserve(1100000);
        double worst = 0;
        while (engine.RunStatus == srRunning) {
            clock->Now += 2000;
            const bool next = engine.StepState == ssNextAction;
            const int64_t framesBefore = engine.FramesDone;
            const auto t0 = Clock::now();
            engine.Tick();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            // A tick decides when it begins in the decision state, and when it counts a frame: the
            // engine then decides the next action in the same tick (so this times more than the
            // decision alone).
            const bool deciding = next || engine.FramesDone != framesBefore;
            // The last decision finds no block and finishes the run (closing every session):
            // that is the end of the run, not a decision.
            if (deciding && engine.RunStatus == srRunning) {
                decisions.push_back(us);
                worst = std::max(worst, us);
            }
            if (engine.StepState == ssExposing) {
                frame.StartTick = clock->Now;
                for (auto* s : host.Sinks)
                    s->Consume(frame);
            }
        }
        // The baseline: one pass over the flags of a plan of the same size.
        std::vector<uint8_t> done(engine.Plan().size(), 1);
        done.back() = 0;
        const auto b0 = Clock::now();
        size_t first = 0;
        while (first < done.size() && done[first])
            ++first;
        benchmark::DoNotOptimize(first);
        const double scanUs = std::chrono::duration<double, std::micro>(Clock::now() - b0).count();
        // The machine's own noise, timed the same way: a fixed piece of work of about a decision's
        // median length, as many times as there were decisions. On a virtual machine its worst
        // case is interrupts and the host's scheduling, not the work.
        std::vector<double> fixed;
        fixed.reserve(decisions.size());
        volatile double x = 1;
        for (size_t i = 0; i < decisions.size(); ++i) {
            const auto f0 = Clock::now();
            for (int k = 0; k < 300; ++k)
                x = x * 1.0000001 + 1e-9;
            fixed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - f0).count());
        }
        std::sort(fixed.begin(), fixed.end());
        std::sort(decisions.begin(), decisions.end());
        State.counters["blocks"] = double(engine.Plan().size());
        State.counters["frames"] = double(engine.FramesDone);
        State.counters["decision_median_us"] = decisions[decisions.size() / 2];
        State.counters["decision_p999_us"] = decisions[decisions.size() * 999 / 1000];
        State.counters["decision_max_us"] = worst;
        State.counters["rescan_baseline_us"] = scanUs;
        State.counters["decisions"] = double(decisions.size());
        State.counters["fixed_work_median_us"] = fixed[fixed.size() / 2];
        State.counters["fixed_work_p999_us"] = fixed[fixed.size() * 999 / 1000];
        State.counters["fixed_work_max_us"] = fixed.back();
    }
}
BENCHMARK(BM_NextActionLargePlan)->Iterations(1)->Unit(benchmark::kMillisecond);

double PythonSeconds(const std::string& Script, const std::string& Arg) {
    const std::string py =
        std::filesystem::temp_directory_path() / ("bench_seq_" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream out(py);
        out << Script;
    }
    const std::string cmd = "/usr/bin/python3 " + py + " " + Arg + " 2>/dev/null";
    double seconds = NAN;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &seconds) != 1) seconds = NAN;
        ::pclose(p);
    }
    std::filesystem::remove(py);
    return seconds;
}

std::string BigSequenceFile() {
    const std::string f = "/dev/shm/bench_sequence_" + std::to_string(::getpid()) + ".zqseq";
    TSequence s;
    for (int i = 0; i < 1000; ++i) {
        TSeqStep st;
        st.Filter = fmt::format("F{}", i % 7);
        st.Exposure = 1 + i % 300;
        s.AddStep(st);
    }
    s.Targets.resize(1000);
    for (size_t t = 0; t < s.Targets.size(); ++t) {
        s.Targets[t].Name = fmt::format("NGC {}", t);
        s.Targets[t].CoordRA = "18 53 35";
        s.Targets[t].CoordDec = "+33 01 45";
    }
    s.SaveToFile(f);
    return f;
}

void BM_LoadFromFileVsConfigparser(benchmark::State& State) {
    const std::string f = BigSequenceFile();
    TSequence s;
    double ours = 0;
    for (auto _ : State) {
        const auto t0 = Clock::now();
        s.LoadFromFile(f);
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ours /= double(State.iterations());
    const char* script = R"PY(
import configparser, sys, time
ts = []
for _ in range(5):
    t0 = time.perf_counter()
    c = configparser.ConfigParser(interpolation=None)
    c.read(sys.argv[1])
    ts.append(time.perf_counter() - t0)
print(sorted(ts)[len(ts) // 2])
)PY";
    const double py = PythonSeconds(script, f);
    State.counters["configparser_ms"] = py * 1000;
    State.counters["ours_per_configparser"] = ours / py;
    std::filesystem::remove(f);
}
BENCHMARK(BM_LoadFromFileVsConfigparser)->Unit(benchmark::kMillisecond);

// SaveToFile beside its baseline, the same bytes written safely (temporary file, fsync, rename),
// taken in turns so that both see the same load of the machine.
void BM_SaveToFileVsWritingItsBytes(benchmark::State& State) {
    const std::string f = BigSequenceFile();
    TSequence s;
    s.LoadFromFile(f);
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string plain = f + ".plain", tmp = plain + ".tmp";
    std::vector<double> ours, write;
    for (auto _ : State) {
        auto t0 = Clock::now();
        s.SaveToFile(f);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::fsync(fd);
        ::close(fd);
        std::filesystem::rename(tmp, plain);
        write.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(write.begin(), write.end());
    const double o = ours[ours.size() / 2], w = write[write.size() / 2];
    State.counters["bytes"] = double(bytes.size());
    State.counters["save_median_ms"] = o;
    State.counters["write_median_ms"] = w;
    State.counters["ours_per_write"] = o / w;
    std::ifstream again(f, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    if (saved != bytes) State.SkipWithError("SaveToFile changed the bytes of the file it read");
    std::filesystem::remove(f);
    std::filesystem::remove(plain);
}
BENCHMARK(BM_SaveToFileVsWritingItsBytes)->Unit(benchmark::kMillisecond);

void BM_FrameLevelVsNumpyMedian(benchmark::State& State) {
    TQXFrame f;
    f.Width = 6248;
    f.Height = 4176;
    f.MaxADU = 65535;
    f.Data.resize(size_t(f.Width) * size_t(f.Height));
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(20000, 3000);
    for (auto& v : f.Data)
        v = uint16_t(std::clamp(noise(rng), 0.0, 65535.0));
    double level = 0, ours = 0;
    for (auto _ : State) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(level = FrameLevel(f));
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ours /= double(State.iterations());
    const std::string raw = "/dev/shm/bench_sequence_" + std::to_string(::getpid()) + ".u16";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.Data.size() * 2));
    }
    const char* script = R"PY(
import sys, time, numpy as np
a = np.fromfile(sys.argv[1], dtype=np.uint16)
ts = []
for _ in range(3):
    t0 = time.perf_counter()
    m = np.median(a)
    ts.append(time.perf_counter() - t0)
print(sorted(ts)[len(ts) // 2])
)PY";
    const double py = PythonSeconds(script, raw);
    std::filesystem::remove(raw);
    State.counters["level"] = level;
    State.counters["numpy_median_ms"] = py * 1000;
    State.counters["ours_per_numpy"] = ours / py;
}
BENCHMARK(BM_FrameLevelVsNumpyMedian)->Unit(benchmark::kMillisecond);

// The sequencer's host over a camera worker and real capture sessions; the rest of the
// observatory is absent, as TFastHost has it.
class TWorkerHost : public TFastHost {
public:
    TWorkerHost(TCameraWorker& W, std::string Folder)
        : TFastHost(TWorkerClock::Real()), Worker(W), Folder(std::move(Folder)) {}
    TCameraWorker& Worker;
    std::string Folder;
    bool IsCameraRunning() override { return Worker.IsRunning(); }
    void StartCamera() override { Worker.SetRunning(true); }
    void SetFrameBudget(int32_t N) override { Worker.SetFrameBudget(N); }
    void ApplyExposureSettings(double E, int32_t, int32_t, int32_t) override {
        Worker.QueueFloat(cmExposure, ClampExposure(E));
    }
    void AddFrameSink(TFrameSink* S) override { Worker.AddSink(S); }
    void RemoveFrameSink(TFrameSink* S) override { Worker.RemoveSink(S); }
    std::unique_ptr<TFrameSink> CreateCaptureSession(const TSeqStep& Step, const TSeqOptions& O,
                                                     std::string&) override {
        return std::make_unique<TCaptureSession>(Settings(Step, O), Clock());
    }
    int32_t FinishCaptureSession(std::unique_ptr<TFrameSink> S) override {
        auto& session = static_cast<TCaptureSession&>(*S);
        session.Stop();
        TCaptureStats st;
        session.GetStats(st);
        return int32_t(st.Written);
    }
    std::string GetCaptureSessionProblem(TFrameSink& S) override {
        TCaptureStats st;
        static_cast<TCaptureSession&>(S).GetStats(st);
        return st.Error;
    }
    TCaptureSettings Settings(const TSeqStep& Step, const TSeqOptions& O) const {
        TCaptureSettings s;
        s.Folder = Folder;
        s.FileTemplate = O.FileTemplate;
        s.Meta.ImageType = SeqFrameTypeImageTyp(Step.Type);
        s.Meta.Object = "bench";
        return s;
    }
};

// The time this thread ran, without the time the machine gave to others while it waited.
double ThreadCpuMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void WaitFor(const std::function<bool()>& Done, double Seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(Seconds);
    while (!Done() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void BM_EngineCaptureVsContinuous(benchmark::State& State) {
    constexpr int32_t kFrames = 200;
    constexpr double kExposure = 0.05;
    const std::string root = "/dev/shm/bench_seqcapture_" + std::to_string(::getpid());
    for (auto _ : State) {
        TCameraWorker worker(std::make_unique<capture::TSimCamera>(false));
        WaitFor([&] { return worker.GetCameraSnapshot().Valid; }, 30);
        if (!worker.GetCameraSnapshot().Valid) {
            State.SkipWithError("the simulated camera did not connect");
            return;
        }
        worker.QueueFloat(cmExposure, kExposure);
        TSeqStep step;
        step.Count = kFrames;
        step.Exposure = kExposure;
        TSequence seq;
        seq.AddStep(step);
        seq.Options.ConfirmTypeChange = false;

        // The baseline: the worker runs free into one session until it has received them all.
        TWorkerHost host(worker, root + "/continuous");
        double continuousS = 0;
        {
            TCaptureSession session(host.Settings(step, seq.Options));
            TCaptureStats st;
            worker.AddSink(&session);
            const auto t0 = Clock::now();
            worker.SetFrameBudget(kFrames);
            worker.SetRunning(true);
            WaitFor(
                [&] {
                    session.GetStats(st);
                    return st.Received >= kFrames;
                },
                600);
            continuousS = std::chrono::duration<double>(Clock::now() - t0).count();
            worker.SetRunning(false);
            worker.RemoveSink(&session);
            session.Stop();
            session.GetStats(st);
            if (st.Written != kFrames) {
                State.SkipWithError("the continuous capture did not write every frame");
                return;
            }
        }
        WaitFor([&] { return worker.GetPhase() == cpIdle; }, 30);
        std::filesystem::remove_all(root);

        // The same frames through the engine, ticked as the panel's timer does.
        host.Folder = root + "/sequence";
        TSeqEngine engine(host);
        std::string error;
        std::vector<double> ticks, tickCpu;
        ticks.reserve(size_t(kFrames) * 40);
        tickCpu.reserve(size_t(kFrames) * 40);
        const auto t0 = Clock::now();
        if (!engine.Start(seq, error)) {
            State.SkipWithError(error.c_str());
            return;
        }
        auto next = t0;
        while (engine.IsActive() && Clock::now() - t0 < std::chrono::seconds(600)) {
            next += std::chrono::milliseconds(25);
            std::this_thread::sleep_until(next);
            const double c = ThreadCpuMicroseconds();
            const auto a = Clock::now();
            engine.Tick();
            ticks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            tickCpu.push_back(ThreadCpuMicroseconds() - c);
        }
        const double sequenceS = std::chrono::duration<double>(Clock::now() - t0).count();
        worker.SetRunning(false);
        worker.StopAndWait();
        std::filesystem::remove_all(root);
        if (engine.RunStatus != srFinished || engine.FramesDone != kFrames) {
            State.SkipWithError(("the sequence did not finish: " + engine.StatusText).c_str());
            return;
        }
        std::sort(ticks.begin(), ticks.end());
        std::sort(tickCpu.begin(), tickCpu.end());
        State.counters["frames"] = kFrames;
        State.counters["ticks"] = double(ticks.size());
        State.counters["tick_cpu_median_us"] = tickCpu[tickCpu.size() / 2];
        State.counters["continuous_ms_per_frame"] = continuousS * 1000 / kFrames;
        State.counters["sequence_ms_per_frame"] = sequenceS * 1000 / kFrames;
        State.counters["extra_ms_per_frame"] = (sequenceS - continuousS) * 1000 / kFrames;
        State.counters["tick_median_us"] = ticks[ticks.size() / 2];
        State.counters["tick_p99_us"] = ticks[ticks.size() * 99 / 100];
        State.counters["tick_max_us"] = ticks.back();
    }
}
BENCHMARK(BM_EngineCaptureVsContinuous)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
