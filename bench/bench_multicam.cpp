// links: zorv_astrometry zorv_drivers zorv_core zorv_test_peers
// The synchronised multi-camera run on loopback test cameras: the spread of the exposure starts
// beside the floor of waking threads blocked on events, frames per second with 1 and 4 cameras,
// and the frame save beside a raw write of the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../tests/astrometry/MultiCamFixture.h"
#include "alpaca/uAlpacaClient.h"
#include "uAppPaths.h"
#include "uMultiCam.h"

using namespace multicamtest;
namespace fs = std::filesystem;

namespace {

// Returns a fresh, empty folder for one benchmark. It sits in /dev/shm, which Linux keeps in
// memory, when that exists, so disk speed stays out of the figures; otherwise the temp folder is
// used. The caller removes it.
std::string ShmFolder(const std::string& Name) {
    const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    const std::string d = base + "/zorv-bench-multicam-" + std::to_string(getpid()) + "-" + Name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Takes V by value because it sorts its own copy. The index is P times the count, rounded down and
// held to the last element: 50 values at 0.99 give 49.5, so index 49. An empty input gives 0.
double Percentile(std::vector<double> V, double P) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, size_t(P * double(V.size())))];
}

double Mean(const std::vector<double>& V) {
    double s = 0;
    for (double x : V)
        s += x;
    // An empty input gives 0 instead of a division by zero.
    return V.empty() ? 0 : s / double(V.size());
}

// A card's value from the header of a file written by the run.
double CardValue(const std::string& File, const std::string& Key) {
    std::ifstream f(File, std::ios::binary);
    // Two FITS blocks of 2880 bytes hold 72 cards of 80 characters. If the file is shorter, the
    // rest of the buffer stays zero and the search still works.
    std::string head(2880 * 2, '\0');
    f.read(head.data(), std::streamsize(head.size()));
    const size_t p = head.find(Key);
    // In a FITS card the name fills eight columns, "= " follows, and a number sits in the next 20.
    // Skipping 10 characters from the start of the name therefore lands on the value. A missing
    // card gives -1.
    return p == std::string::npos ? -1 : std::stod(head.substr(p + 10, 20));
}

// Threads blocked on events set back to back, each reading the counter on waking.
void WakeFloor(int N, int Rounds, std::vector<double>& Spreads) {
    // One pair of events per thread: go releases it, done reports that its tick is stored.
    std::vector<std::unique_ptr<TEvent>> go, done;
    std::vector<int64_t> ticks(static_cast<size_t>(N));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // All events exist before the first thread starts, because the threads index these vectors
    // without a lock and a growing vector could move its elements.
    for (int i = 0; i < N; ++i) {
        go.push_back(std::make_unique<TEvent>());
        done.push_back(std::make_unique<TEvent>());
    }
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            while (true) {
                go[size_t(i)]->WaitFor(-1);
                // Checked right after waking, so the last Set, made once stop is true, ends the
                // thread without another reading.
                if (stop) return;
                // Each thread writes only its own slot, and the main thread reads the slots after
                // all done events, so ticks needs no lock.
                ticks[size_t(i)] = ReadPerfCounter();
                done[size_t(i)]->Set();
            }
        });
    const double f = double(PerfCounterFrequency());
    for (int r = 0; r < Rounds; ++r) {
        // Gives the threads time to block again, so that a round measures waking and not a thread
        // still on its way to the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (auto& e : go)
            e->Set();
        for (auto& e : done)
            e->WaitFor(-1);
        const auto [lo, hi] = std::minmax_element(ticks.begin(), ticks.end());
        // Latest minus earliest wake, in milliseconds: at a frequency of 1,000,000,000 a gap of
        // 50,000 ticks is 0.05 ms. With one thread the spread is 0.
        Spreads.push_back(double(*hi - *lo) * 1000.0 / f);
    }
    // Has to come before the events are set, or a woken thread would take another reading and
    // block for good.
    stop = true;
    for (auto& e : go)
        e->Set();
    for (auto& t : threads)
        t.join();
}

void BM_MultiCamStartSpread(benchmark::State& State) {
    const int n = int(State.range(0));
    TServers servers(n);
    const std::string folder = ShmFolder("spread");
    std::vector<double> spread, spreadHi, floor;
    for (auto _ : State) {
        TMultiCamOptions o = DefaultMultiCamOptions();
        o.Folder = folder;
        o.Count = 200;
        o.ExposureS = 0.05;
        // The number of values so far makes the prefix unique: s0 in the first iteration, s200 in
        // the next.
        o.Prefix = "s" + std::to_string(spread.size());
        const TMultiCamResult r = RunMultiCamSequence(std::make_shared<TMultiCamRun>(servers.Specs(), o));
        if (!r.Ok) State.SkipWithError(r.Error.c_str());
        for (int k = 1; k <= o.Count; ++k) {
            // Only the files of camera A are read, so each set of exposures adds one value to each
            // list. Frame numbers start at 1.
            const std::string file = MultiCamFileName(folder, o.Prefix, "A", k);
            spread.push_back(CardValue(file, "MCSPREAD="));
            spreadHi.push_back(CardValue(file, "MCSPRDHI="));
        }
        // Uses as many threads as cameras and as many rounds as exposures, so both distributions
        // rest on equal sample counts.
        WakeFloor(n, 200, floor);
    }
    // One lone startexposure round trip, for the bound.
    TAlpacaDevice dev("127.0.0.1", servers[0].Port(), "camera", 0);
    std::vector<double> put;
    const double f = double(PerfCounterFrequency());
    for (int i = 0; i < 50; ++i) {
        const int64_t t0 = ReadPerfCounter();
        dev.Put("startexposure", "Duration=0.05&Light=true");
        put.push_back(double(ReadPerfCounter() - t0) * 1000.0 / f);
    }
    State.counters["spread_mean_ms"] = Mean(spread);
    State.counters["spread_p99_ms"] = Percentile(spread, 0.99);
    State.counters["floor_mean_ms"] = Mean(floor);
    State.counters["floor_p99_ms"] = Percentile(floor, 0.99);
    State.counters["spreadhi_mean_ms"] = Mean(spreadHi);
    State.counters["put_mean_ms"] = Mean(put);
    fs::remove_all(folder);
}
// One iteration is enough because the statistics come from the 200 exposures inside it.
BENCHMARK(BM_MultiCamStartSpread)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Frames per second with exposure 0, 16-bit ImageBytes of the given size.
void BM_MultiCamFrames(benchmark::State& State) {
    // The arguments are the camera count, width, height and exposure in seconds.
    const int n = int(State.range(0)), w = int(State.range(1)), h = int(State.range(2));
    const double exposure = double(State.range(3));
    TServers servers(n);
    for (int i = 0; i < n; ++i) {
        std::vector<double> img(size_t(w) * h);
        // Values stay below 60,000, so they fit 16 bits and the maxadu set below. Adding i gives
        // each camera a different image.
        for (size_t j = 0; j < img.size(); ++j)
            img[j] = double((j * 7 + size_t(i)) % 60000);
        // The reported sensor size has to match the image bytes served further down.
        servers[i].SetValue(Cam("cameraxsize"), w);
        servers[i].SetValue(Cam("cameraysize"), h);
        servers[i].SetValue(Cam("maxadu"), 65535);
        servers[i].SetRaw(Cam("imagearray"), zorvtest::MakeImageBytes(w, h, 1, 8, img),
                          "application/imagebytes");
    }
    const std::string folder = ShmFolder("fps");
    int frames = 0, runs = 0;
    for (auto _ : State) {
        TMultiCamOptions o = DefaultMultiCamOptions();
        o.Folder = folder;
        o.Count = exposure > 0 ? 3 : 5;
        o.ExposureS = exposure;
        o.Prefix = "f" + std::to_string(runs++);
        const TMultiCamResult r = RunMultiCamSequence(std::make_shared<TMultiCamRun>(servers.Specs(), o));
        if (!r.Ok) State.SkipWithError(r.Error.c_str());
        frames += r.Frames;
        // Emptying the folder is not timed, but it is needed: a 6248 x 4176 frame has 52,183,296
        // bytes of 16-bit pixels, so four cameras with five frames each leave about 1 GB per
        // iteration.
        State.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        State.ResumeTiming();
    }
    // kIsRate divides the total by the elapsed time, which is wall time here because of
    // UseRealTime.
    State.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    fs::remove_all(folder);
}
BENCHMARK(BM_MultiCamFrames)
    ->Args({1, 1936, 1096, 0})
    ->Args({4, 1936, 1096, 0})
    ->Args({1, 6248, 4176, 0})
    ->Args({4, 6248, 4176, 0})
    ->Args({1, 1936, 1096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The frame save beside a raw write() of the same bytes, on /dev/shm.
void BM_MultiCamSave(benchmark::State& State) {
    const std::string folder = ShmFolder("save");
    TMultiCamOptions o = DefaultMultiCamOptions();
    o.Folder = folder;
    // No cameras are listed; the run only carries the options and the camera factory that the
    // worker needs.
    auto run = std::make_shared<TMultiCamRun>(TMultiCamSpecs{}, o);
    // A worker whose camera never connects: it ends at once and leaves its frame to us.
    run->MakeCamera = [](const TMultiCamSpec&) -> std::unique_ptr<TAstroCamera> { throw Exception("none"); };
    TMultiCamWorker worker(run, {"A", "none", 1, 0});
    worker.ReadyEvent.WaitFor(-1);
    // The worker thread must have ended before the lines below touch its frame, or two threads
    // would use it at once.
    worker.WaitFor();
    worker.Frame.SetSize(int32_t(State.range(0)), int32_t(State.range(1)), 1);
    worker.CameraName = "Bench";
    for (auto _ : State) {
        // Set again before every save, so each iteration starts from the same state.
        worker.HasFrame = true;
        worker.FrameNo = 1;
        SaveMultiCamFrame(worker, 0.1, 0.2, 4);
    }
    State.SetBytesProcessed(State.iterations() * worker.Frame.ByteSize());
    fs::remove_all(folder);
}
void BM_RawWrite(benchmark::State& State) {
    const std::string folder = ShmFolder("raw");
    // Two bytes per pixel plus two header blocks: 1936 * 1096 * 2 + 5760 = 4,249,472 bytes.
    std::vector<char> bytes(size_t(State.range(0)) * size_t(State.range(1)) * 2 + 2880 * 2, 1);
    for (auto _ : State) {
        const std::string f = folder + "/raw.fits";
        // O_TRUNC empties the file each time, so every iteration writes it anew from the start.
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
    }
    State.SetBytesProcessed(State.iterations() * int64_t(bytes.size()));
    fs::remove_all(folder);
}
BENCHMARK(BM_RawWrite)->Args({1936, 1096})->Args({6248, 4176})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiCamSave)->Args({1936, 1096})->Args({6248, 4176})->Unit(benchmark::kMillisecond);

} // namespace
