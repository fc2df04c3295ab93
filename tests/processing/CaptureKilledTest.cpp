// A SER capture whose program is killed mid-way (SIGKILL, as a power cut leaves it): the program
// re-runs itself, captures and kills itself once the frames are on their way to the disk; the
// video then reads as the frames it holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "uCaptureSession.h"
#include "uMediaReader.h"

namespace {

const char* const kDirVar = "ZORV_KILLED_CAPTURE_DIR";
constexpr int kFrames = 250;

void MakeFrame(TQXFrame& f, int i) {
    f.SetSize(64, 48, 1);
    for (int64_t k = 0; k < f.SampleCount(); ++k)
        f.Data[size_t(k)] = uint16_t(i * 3 + k);
}

} // namespace

TEST(CaptureKilledInner, CapturesAndDies) {
    const char* dir = std::getenv(kDirVar);
    if (!dir) GTEST_SKIP() << "runs inside CaptureKilled.SerReadsAsTheFramesItHolds";
    TCaptureSettings s;
    s.Format = 1;
    s.Folder = dir;
    s.FileTemplate = "killed";
    TCaptureSession session(s);
    TQXFrame f;
    for (int i = 0; i < kFrames; ++i) {
        MakeFrame(f, i);
        session.Consume(f);
    }
    TCaptureStats st;
    for (session.GetStats(st); st.Written < kFrames && st.Error.empty(); session.GetStats(st))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(st.Written, kFrames) << st.Error;
    ::kill(::getpid(), SIGKILL); // no destructor writes the count
}

TEST(CaptureKilled, SerReadsAsTheFramesItHolds) {
    zorvtest::TempDir dir;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const zorvtest::ProcessResult r =
        zorvtest::RunProgram({"/usr/bin/env", std::string(kDirVar) + "=" + dir.path().string(), self,
                              "--gtest_filter=CaptureKilledInner.*"});
    ASSERT_EQ(r.exitCode, -1) << r.output; // killed by its signal
    TMediaReader reader(dir.file("killed.ser"));
    // The header was brought up to date every 100 frames at least.
    EXPECT_GE(reader.FrameCount(), 200);
    EXPECT_LE(reader.FrameCount(), kFrames);
    EXPECT_TRUE(reader.Stamps().empty());
    TQXFrame got, want;
    for (const int i : {0, reader.FrameCount() - 1}) {
        reader.ReadFrame(i, got);
        MakeFrame(want, i);
        EXPECT_TRUE(std::equal(want.Data.begin(), want.Data.begin() + want.SampleCount(), got.Data.begin()))
            << i;
    }
}
