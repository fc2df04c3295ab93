// links: zorv_processing
// The capture queue of a fast planetary camera: 3000 frames of 1024 x 768 8-bit at 500 fps
// into one SER video, in the temporary folder (the disk) and in /dev/shm, set beside
// - the same session whose queue holds only its fixed share (MemoryMB), as before the queue could
//   grow into free memory,
// - raw write() of the same bytes at the same pace from an unbounded queue on its own thread.
// Counters: frames dropped, the largest queue seen (MiB) and the frames written per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uCaptureSession.h"

namespace {

constexpr int kFrames = 3000, kPeriodUs = 2000, kW = 1024, kH = 768;

// A planetary frame: a bright disc on a dark sky, 8 bits.
const TQXFrame& Frame() {
    static TQXFrame f;
    if (f.Width == 0) {
        f.SetSize(kW, kH, 1);
        f.MaxADU = 255;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t dx = x - kW / 2, dy = y - kH / 2;
                f.Data[size_t(y) * kW + size_t(x)] =
                    uint16_t(dx * dx + dy * dy < 300 * 300 ? 200 + (x & 15) : 12);
            }
    }
    return f;
}

// A fresh folder for one run under the temporary folder (Where 0, the disk) or /dev/shm (1),
// removed with the run.
struct TRunFolder {
    std::filesystem::path Path;
    TRunFolder(int64_t Where, const char* Name)
        : Path((Where == 0 ? std::filesystem::temp_directory_path() : std::filesystem::path("/dev/shm")) /
               Name) {
        std::filesystem::remove_all(Path);
        std::filesystem::create_directories(Path);
    }
    ~TRunFolder() { std::filesystem::remove_all(Path); }
};

void Ser500(benchmark::State& state, bool FixedShareOnly) {
    TQXFrame f;
    f.Assign(Frame());
    int64_t dropped = 0, written = 0, peak = 0;
    for (auto _ : state) {
        const TRunFolder folder(state.range(0), "zorv-bench-queue");
        TCaptureSettings s;
        s.Format = 1;
        s.Folder = folder.Path.string();
        s.FileTemplate.assign(1, 'v'); // (assigning the literal trips a false -Wrestrict of GCC 12)
        s.MemoryMB = int32_t(state.range(1));
        TCaptureSession session(s);
        if (FixedShareOnly) session.SetMemoryProbe([] { return int64_t(-1); });
        const auto start = std::chrono::steady_clock::now();
        TCaptureStats st;
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(kPeriodUs) * i));
            session.Consume(f);
            session.GetStats(st);
            peak = std::max(peak, st.Queued);
        }
        session.Stop();
        session.GetStats(st);
        dropped += st.Dropped;
        written += st.Written;
    }
    state.counters["dropped"] = double(dropped);
    state.counters["peak_queue_MiB"] = double(peak) * double(f.ByteSize()) / 1048576.0;
    state.counters["fps"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
}

void SerQueue500fps(benchmark::State& state) {
    Ser500(state, false);
}
void Baseline_SerFixedShare500fps(benchmark::State& state) {
    Ser500(state, true);
}

// The raw bytes of each frame (8-bit, as the video holds them) handed to a writer thread through
// an unbounded queue at the same pace.
void Baseline_RawWrite500fps(benchmark::State& state) {
    const std::vector<uint8_t> frame(size_t(kW) * kH, 77);
    size_t peak = 0;
    for (auto _ : state) {
        const TRunFolder folder(state.range(0), "zorv-bench-queue-raw");
        const int fd = ::open((folder.Path / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::vector<uint8_t>> queue;
        bool done = false;
        std::thread writer([&] {
            for (;;) {
                std::vector<uint8_t> next;
                {
                    std::unique_lock<std::mutex> l(lock);
                    wake.wait(l, [&] { return done || !queue.empty(); });
                    if (queue.empty()) return;
                    next = std::move(queue.front());
                    queue.pop_front();
                }
                if (::write(fd, next.data(), next.size()) != ssize_t(next.size())) return;
            }
        });
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(kPeriodUs) * i));
            std::lock_guard<std::mutex> l(lock);
            queue.push_back(frame);
            peak = std::max(peak, queue.size());
            wake.notify_one();
        }
        {
            std::lock_guard<std::mutex> l(lock);
            done = true;
            wake.notify_one();
        }
        writer.join();
        ::close(fd);
    }
    state.counters["dropped"] = 0;
    state.counters["peak_queue_MiB"] = double(peak) * double(frame.size()) / 1048576.0;
    state.counters["fps"] =
        benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Arguments: where (0 the temporary folder's disk, 1 /dev/shm) and the queue's fixed share in MiB:
// the default 1024, and 64, which the jitter of a loaded machine outgrows.
BENCHMARK(SerQueue500fps)
    ->ArgsProduct({{0, 1}, {1024, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(Baseline_SerFixedShare500fps)
    ->ArgsProduct({{0, 1}, {1024, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(Baseline_RawWrite500fps)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
