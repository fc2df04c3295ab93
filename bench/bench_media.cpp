// links: zorv_drivers
// Sequential reading of a 1080p H.264 video and of an uncompressed AVI through an open TMediaReader,
// each beside `ffmpeg -i FILE -f null -` decoding the same file in the same run (frames per
// second; the reader also converts every frame into 16-bit samples). Random access (a seeded
// sequence of frame numbers) in a 1080p H.264 video with B-frames and open groups of pictures,
// beside sequential reading of the same file. And the system-camera
// conversion of 1080p YUY2, NV12 and RGB32 frames beside a memcpy of the raw frame.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "syscam/uSysCamBase.h"
#include "uMFVideo.h"
#include "uMediaReader.h"

// The environment of this process, which Run passes on unchanged to every program it starts.
extern char** environ;

namespace {

// Frame size for the system-camera conversions. The generated clips name the same size as text in
// the ffmpeg source string, so a change here has to be made there too.
constexpr int kW = 1920, kH = 1080;
// These lengths go to ffmpeg as -frames:v and also serve as the item count per pass, so the two
// uses have to agree. A bgr24 frame takes 1920 * 1080 * 3 = 6,220,800 bytes, so 20 raw frames
// already come to about 124 MB.
constexpr int kH264Frames = 120, kRawFrames = 20;

// Starts args[0] as a child process and blocks until it ends. Returns the child's exit code, or -1
// if it could not be started or was ended by a signal. posix_spawn does not search PATH, so
// args[0] has to be a path, and args must not be empty.
int Run(const std::vector<std::string>& args) {
    // The pointers borrow the storage of args, which outlives the spawn. The cast only satisfies
    // the char* signature; the strings are not written to.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The new program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test videos, made once per run by Debian's ffmpeg in a folder removed at exit.
struct TClips {
    std::filesystem::path Dir;
    std::string H264, Raw, BFrames;
    bool Ok = false;
    // Makes the three clips in turn. The && chain stops at the first failure and leaves Ok false,
    // which the benchmarks check before they open a file.
    TClips() {
        // The process id keeps the folders of two simultaneous runs apart.
        Dir = std::filesystem::temp_directory_path() / ("zorv-bench-media-" + std::to_string(getpid()));
        std::filesystem::create_directories(Dir);
        H264 = (Dir / "hd.mp4").string();
        Raw = (Dir / "hd.avi").string();
        BFrames = (Dir / "bframes.mp4").string();
        const std::string src = "testsrc2=size=1920x1080:rate=25";
        // All clips come from the same synthetic source. The third allows two B-frames in a row
        // and at most 25 frames between keyframes, so its 120 frames hold at least five groups.
        // With open-gop=1, frames at the start of a group may refer to the group before it.
        Ok = Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v",
                  std::to_string(kH264Frames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                  "yuv420p", H264}) == 0 &&
             Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v",
                  std::to_string(kRawFrames), "-c:v", "rawvideo", "-pix_fmt", "bgr24", Raw}) == 0 &&
             Run({"/usr/bin/ffmpeg",
                  "-v",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  src,
                  "-frames:v",
                  std::to_string(kH264Frames),
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-pix_fmt",
                  "yuv420p",
                  "-bf",
                  "2",
                  "-g",
                  "25",
                  "-x264-params",
                  "open-gop=1",
                  BFrames}) == 0;
    }
    // The error_code overload reports a failed removal through ec, so no exception leaves the
    // destructor.
    ~TClips() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
};

// The clips are made on the first call and removed at exit. The wrappers below call this before
// their timed loop starts, so encoding is not measured.
TClips& Clips() {
    static TClips clips;
    return clips;
}

// Opens the reader once and then reads the whole clip in frame order in each iteration. The frames
// argument only feeds the rate, so it has to equal the reader's own frame count.
void ReadAll(benchmark::State& state, const std::string& file, int frames) {
    if (!Clips().Ok) {
        state.SkipWithError("ffmpeg could not make the test video");
        return;
    }
    // Opening (frame count, grey check) is timed on its own below; this is the sequential pass.
    TMediaReader r(file);
    TQXFrame f;
    for (auto _ : state) {
        for (int n = 0; n < r.FrameCount(); ++n)
            r.ReadFrame(n, f);
        benchmark::DoNotOptimize(f.Data.data());
    }
    // Ten iterations over 120 frames count as 1200 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

// Builds and destroys a reader in each iteration, so closing the file is part of the measured
// time.
void OpenOnly(benchmark::State& state, const std::string& file) {
    if (!Clips().Ok) {
        state.SkipWithError("ffmpeg could not make the test video");
        return;
    }
    for (auto _ : state) {
        TMediaReader r(file);
        benchmark::DoNotOptimize(r.Channels());
    }
}

// Each iteration runs a whole ffmpeg process, so program start and file opening count here, while
// ReadAll keeps its reader open across iterations.
void FfmpegNull(benchmark::State& state, const std::string& file, int frames) {
    if (!Clips().Ok) {
        state.SkipWithError("ffmpeg could not make the test video");
        return;
    }
    for (auto _ : state)
        if (Run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}) != 0)
            state.SkipWithError("ffmpeg failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

// Reads in the order a quality sort or a jump list would: seeded, the same in every run.
void ReadRandom(benchmark::State& state, const std::string& file) {
    if (!Clips().Ok) {
        state.SkipWithError("ffmpeg could not make the test video");
        return;
    }
    TMediaReader r(file);
    TQXFrame f;
    // The generator lives outside the timed loop, so later iterations continue the sequence
    // instead of repeating the first 40 picks.
    std::mt19937 random(1080);
    // Both bounds are inclusive, so 120 frames give picks from 0 to 119. The clip must hold at
    // least one frame.
    std::uniform_int_distribution<int> pick(0, r.FrameCount() - 1);
    constexpr int kReads = 40;
    // Taken after opening, so seeks made while opening do not count.
    const int32_t seeksBefore = r.Decoder()->SeekCount();
    for (auto _ : state) {
        for (int i = 0; i < kReads; ++i)
            r.ReadFrame(pick(random), f);
        benchmark::DoNotOptimize(f.Data.data());
    }
    const int64_t reads = int64_t(state.iterations()) * kReads;
    state.SetItemsProcessed(reads);
    // With 10 iterations there are 400 reads; 300 seeks among them would give 0.75.
    state.counters["seeks_per_read"] = double(r.Decoder()->SeekCount() - seeksBefore) / double(reads);
}

void Reader_BFramesRandom(benchmark::State& s) {
    ReadRandom(s, Clips().BFrames);
}
void Reader_BFramesSequential(benchmark::State& s) {
    ReadAll(s, Clips().BFrames, kH264Frames);
}
void Reader_H264(benchmark::State& s) {
    ReadAll(s, Clips().H264, kH264Frames);
}
void Ffmpeg_H264(benchmark::State& s) {
    FfmpegNull(s, Clips().H264, kH264Frames);
}
void Reader_RawAvi(benchmark::State& s) {
    ReadAll(s, Clips().Raw, kRawFrames);
}
void Ffmpeg_RawAvi(benchmark::State& s) {
    FfmpegNull(s, Clips().Raw, kRawFrames);
}
void Open_H264(benchmark::State& s) {
    OpenOnly(s, Clips().H264);
}
BENCHMARK(Open_H264)->Name("TMediaReader.Open.H264_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Reader_H264)->Name("TMediaReader.H264_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed here because the decoding runs in a child process, whose work the CPU clock
// of this process does not show.
BENCHMARK(Ffmpeg_H264)->Name("ffmpeg_null.H264_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Reader_BFramesSequential)
    ->Name("TMediaReader.Sequential.H264_BFrames_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Reader_BFramesRandom)
    ->Name("TMediaReader.Random.H264_BFrames_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Reader_RawAvi)->Name("TMediaReader.RawAvi_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ffmpeg_RawAvi)->Name("ffmpeg_null.RawAvi_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds a synthetic camera frame with tightly packed rows for the given pixel family.
TSysFrameBuf Raw(TSysPixelFamily fam) {
    TSysFrameBuf b;
    b.Family = fam;
    b.Width = kW;
    b.Height = kH;
    b.Stride = int32_t(SysCamPackedRow(fam, kW));
    // The row count depends on the family: NV12 keeps a half-height chroma plane below the luma,
    // so its layout has 1080 + 540 = 1620 rows.
    b.Size = SysCamRowCount(fam, kH) * b.Stride;
    b.Data.resize(size_t(b.Size));
    // The second term shifts the pattern every 2048 bytes; without it the bytes would repeat every
    // 256. Byte 0 is 0, while byte 2048 is 14336 + 1 cut to eight bits, which is 1.
    for (size_t i = 0; i < b.Data.size(); ++i)
        b.Data[i] = uint8_t(i * 7 + (i >> 11));
    return b;
}

void Convert(benchmark::State& state, TSysPixelFamily fam) {
    const TSysFrameBuf b = Raw(fam);
    TQXFrame f;
    // One conversion before the loop keeps any first-call cost out of the timing.
    SysCamConvertFrame(b, false, 0, 0, kW, kH, f);
    for (auto _ : state) {
        SysCamConvertFrame(b, false, 0, 0, kW, kH, f);
        benchmark::DoNotOptimize(f.Data.data());
        benchmark::ClobberMemory();
    }
    // Counts the raw input bytes, not the converted output, so the rate compares directly with
    // Memcpy on the same family.
    state.SetBytesProcessed(int64_t(state.iterations()) * b.Size);
}

void Memcpy(benchmark::State& state, TSysPixelFamily fam) {
    const TSysFrameBuf b = Raw(fam);
    // Allocated and zeroed before the loop, so only the copy is timed.
    std::vector<uint8_t> out(b.Data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), b.Data.data(), size_t(b.Size));
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the repeated copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * b.Size);
}

void Convert_YUY2(benchmark::State& s) {
    Convert(s, spfYUY2);
}
void Memcpy_YUY2(benchmark::State& s) {
    Memcpy(s, spfYUY2);
}
void Convert_NV12(benchmark::State& s) {
    Convert(s, spfNV12);
}
void Memcpy_NV12(benchmark::State& s) {
    Memcpy(s, spfNV12);
}
void Convert_RGB32(benchmark::State& s) {
    Convert(s, spfRGB32);
}
void Memcpy_RGB32(benchmark::State& s) {
    Memcpy(s, spfRGB32);
}
BENCHMARK(Convert_YUY2)->Name("SysCamConvertFrame.YUY2_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy_YUY2)->Name("memcpy.YUY2_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Convert_NV12)->Name("SysCamConvertFrame.NV12_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy_NV12)->Name("memcpy.NV12_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Convert_RGB32)
    ->Name("SysCamConvertFrame.RGB32_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Memcpy_RGB32)->Name("memcpy.RGB32_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
