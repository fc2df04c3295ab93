// links: zorv_processing
// Capture to disk and master frames beside their baselines in the same run:
// - a FITS session of 40 full-size 16-bit frames against raw write() of the same bytes, with and
//   without an fdatasync of each file;
// - Consume against one memcpy of the frame, with the allocations it makes after warm-up;
// - a SER session of 1936 x 1096 8-bit frames to /dev/shm at 500 and 300 fps and flat out
//   (frames per second, drops) against raw write() there;
// - a master of 20 full-size frames against numpy rint(stack.mean(axis=0)), with the sums' memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CountAllocations.h"
#include "uCalibration.h"
#include "uCaptureSession.h"

namespace {

constexpr int kW = 6248, kH = 4176;

void FillFrame(TQXFrame& f, int W, int H, int MaxADU, uint32_t Seed) {
    f.SetSize(W, H, 1);
    f.MaxADU = MaxADU;
    uint32_t s = Seed;
    for (int64_t i = 0; i < f.SampleCount(); ++i) {
        s = s * 1664525u + 1013904223u;
        f.Data[size_t(i)] = uint16_t((s >> 16) % uint32_t(MaxADU + 1));
    }
}

const TQXFrame& Big() {
    static TQXFrame f;
    if (f.Width == 0) FillFrame(f, kW, kH, 65535, 1);
    return f;
}

std::string Folder(const std::string& Base, const std::string& Name) {
    const auto d = std::filesystem::path(Base) / Name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string();
}

void WaitFinished(TCaptureSession& s) {
    TCaptureStats st;
    for (;;) {
        s.GetStats(st);
        if (st.Finished) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FitsSession40(benchmark::State& state) {
    TQXFrame f;
    f.Assign(Big());
    for (auto _ : state) {
        const std::string dir = Folder(std::filesystem::temp_directory_path().string(), "zorv-bench-capture");
        TCaptureSettings s;
        s.Folder = dir;
        s.FileTemplate = "b";
        s.LimitKind = 1;
        s.LimitValue = 40;
        s.MemoryMB = 4096;
        TCaptureSession session(s);
        for (int i = 0; i < 40; ++i)
            session.Consume(f);
        WaitFinished(session);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * 40 * Big().ByteSize());
}
BENCHMARK(FitsSession40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes in 40 files of the same folder with plain write(), with or without an
// fdatasync of each file before the next one.
void RawWrite40(benchmark::State& state, bool sync) {
    const TQXFrame& f = Big();
    for (auto _ : state) {
        const std::string dir =
            Folder(std::filesystem::temp_directory_path().string(), "zorv-bench-capture-raw");
        for (int i = 0; i < 40; ++i) {
            const std::string name = dir + "/raw_" + std::to_string(i) + ".bin";
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const char* p = reinterpret_cast<const char*>(f.Data.data());
            size_t n = size_t(f.ByteSize());
            while (n > 0) {
                const ssize_t w = ::write(fd, p, n);
                if (w <= 0) break;
                p += w;
                n -= size_t(w);
            }
            if (sync) ::fdatasync(fd);
            ::close(fd);
        }
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * 40 * f.ByteSize());
}
void Baseline_RawWrite40(benchmark::State& state) {
    RawWrite40(state, false);
}
void Baseline_RawWriteSync40(benchmark::State& state) {
    RawWrite40(state, true);
}
BENCHMARK(Baseline_RawWrite40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Baseline_RawWriteSync40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Consume with a writer that cannot keep up is still only the copy: the session's memory cap is
// large, and its SER goes to /dev/shm.
void Consume(benchmark::State& state) {
    TQXFrame f;
    f.Assign(Big());
    TCaptureSettings s;
    s.Format = 1;
    s.Folder = Folder("/dev/shm", "zorv-bench-consume");
    s.FileTemplate = "c";
    s.MemoryMB = 1024;
    TCaptureSession session(s);
    for (int i = 0; i < 4; ++i)
        session.Consume(f); // warm-up: the pool fills
    TCaptureStats warm;
    do {
        session.GetStats(warm);
    } while (warm.Queued > 0);
    int64_t allocs = 0;
    for (auto _ : state) {
        const int64_t before = gAllocations.load();
        session.Consume(f);
        allocs += gAllocations.load() - before;
        state.PauseTiming();
        // Let the writer drain so the pool, not the cap, serves the next frame.
        TCaptureStats st;
        do {
            session.GetStats(st);
        } while (st.Queued > 0 && !st.Finished);
        state.ResumeTiming();
    }
    state.counters["allocs_per_frame"] = double(allocs) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * f.ByteSize());
    session.Stop();
    std::filesystem::remove_all(s.Folder);
}

void Baseline_Memcpy(benchmark::State& state) {
    const TQXFrame& f = Big();
    std::vector<uint16_t> dst(size_t(f.SampleCount()));
    for (auto _ : state) {
        std::memcpy(dst.data(), f.Data.data(), size_t(f.ByteSize()));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.ByteSize());
}
BENCHMARK(Baseline_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frames arrive every PeriodUs (0: as fast as Consume returns), as from a fast planetary camera;
// the session must keep up with none dropped at its default cap. fps counts the frames written
// per second of the whole session.
void SerShmSession(benchmark::State& state, int n, int periodUs) {
    TQXFrame f;
    FillFrame(f, 1936, 1096, 255, 7);
    int64_t dropped = 0, written = 0;
    for (auto _ : state) {
        TCaptureSettings s;
        s.Format = 1;
        s.Folder = Folder("/dev/shm", "zorv-bench-ser");
        s.FileTemplate = "v";
        TCaptureSession session(s);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            if (periodUs > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(periodUs) * i));
            session.Consume(f);
        }
        session.Stop();
        TCaptureStats st;
        session.GetStats(st);
        dropped += st.Dropped;
        written += st.Written;
        state.PauseTiming();
        std::filesystem::remove_all(s.Folder);
        state.ResumeTiming();
    }
    state.counters["fps"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
    // Per iteration, as the frame counts of one session are.
    state.counters["dropped"] = benchmark::Counter(double(dropped), benchmark::Counter::kAvgIterations);
}
void SerShm(benchmark::State& state) {
    SerShmSession(state, 1000, 2000);
}
BENCHMARK(SerShm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// 3000 frames from a 300 fps camera: none may be dropped.
void SerShm300fps(benchmark::State& state) {
    SerShmSession(state, 3000, 3333);
}
BENCHMARK(SerShm300fps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// As fast as frames can be handed over: the writer is never idle, fps is its own rate (frames
// beyond the memory cap are dropped and not counted), to be set beside raw write()'s fps.
void SerShmFlatOut(benchmark::State& state) {
    SerShmSession(state, 1000, 0);
}
BENCHMARK(SerShmFlatOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Baseline_RawWriteShm(benchmark::State& state) {
    std::vector<uint8_t> buf(1936 * 1096, 77);
    const int n = 1000;
    for (auto _ : state) {
        const std::string dir = Folder("/dev/shm", "zorv-bench-ser-raw");
        const std::string name = dir + "/raw.bin";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < n; ++i)
            if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) break;
        ::close(fd);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["fps"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * n * int64_t(buf.size()));
}
BENCHMARK(Baseline_RawWriteShm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<std::unique_ptr<TQXFrame>>& Stack20() {
    static std::vector<std::unique_ptr<TQXFrame>> s;
    if (s.empty())
        for (int i = 0; i < 20; ++i) {
            s.push_back(std::make_unique<TQXFrame>());
            FillFrame(*s.back(), kW, kH, 65535, uint32_t(100 + i));
        }
    return s;
}

void Master20(benchmark::State& state) {
    auto& stack = Stack20();
    size_t sums = 0;
    for (auto _ : state) {
        TFrameAverager a(20);
        for (auto& f : stack)
            a.Consume(*f);
        auto m = a.GetMaster();
        benchmark::DoNotOptimize(m->Data.data());
        sums = a.SumBytes();
    }
    state.counters["sum_MiB"] = double(sums) / 1048576.0;
}
BENCHMARK(Master20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// numpy on the same kind of stack, timed inside Python and reported as this benchmark's time.
void Baseline_NumpyMean20(benchmark::State& state) {
    const char* script = "import numpy as np, time\n"
                         "rng = np.random.default_rng(1)\n"
                         "s = rng.integers(0, 65536, size=(20, 4176, 6248), dtype=np.uint16)\n"
                         "ts = []\n"
                         "for _ in range(3):\n"
                         "    t = time.perf_counter(); m = np.rint(s.mean(axis=0)).astype(np.uint16)\n"
                         "    ts.append(time.perf_counter() - t)\n"
                         "print(sorted(ts)[len(ts) // 2])\n";
    const std::string file = std::filesystem::temp_directory_path().string() + "/zorv-bench-numpy.py";
    {
        FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(script, out);
        std::fclose(out);
    }
    for (auto _ : state) {
        FILE* p = ::popen(("/usr/bin/python3 " + file).c_str(), "r");
        double secs = 0;
        if (p && std::fscanf(p, "%lf", &secs) != 1) secs = 0;
        if (p) ::pclose(p);
        state.SetIterationTime(secs);
    }
    std::filesystem::remove(file);
}
BENCHMARK(Baseline_NumpyMean20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK(Consume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
