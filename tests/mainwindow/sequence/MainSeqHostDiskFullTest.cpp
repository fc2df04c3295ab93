// A sequence through the window's host that fills its disk: the program re-runs itself in a private
// mount namespace whose capture folder is a small tmpfs, where the inner test runs the simulated
// camera until the disk is full, frees space, resumes until it is full again and stops.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <cstdlib>
#include <map>

#include "SeqHostRig.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace seqrig;

namespace {

const char* kDirVar = "ZORV_SEQ_TMPFS";

// Every file below Folder with its bytes.
std::map<std::string, std::string> Contents(const fs::path& Folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Folder))
        if (e.is_regular_file()) files[e.path().string()] = zorvtest::ReadFileBytes(e.path().string());
    return files;
}

size_t CountFits(const std::map<std::string, std::string>& Files) {
    size_t n = 0;
    for (const auto& [name, bytes] : Files)
        n += fs::path(name).extension() == ".fits";
    return n;
}

} // namespace

TEST(MainSeqHostDiskFull, InsideTmpfs) {
    const char* dir = std::getenv(kDirVar);
    if (!dir) GTEST_SKIP() << "runs inside the namespace of FullDiskPausesAndResumeGoesOn";
    // 14 MiB with 8 MiB taken: room for one frame of 4.2 MB, and for two more once the 8 MiB go.
    const std::string filler = std::string(dir) + "/filler";
    zorvtest::WriteFileBytes(filler, std::string(8 << 20, 'x'));
    const std::string folder = std::string(dir) + "/frames";
    TSimRig rig(folder);
    TMainSeqHost host(TMainSeqParts{&rig.Window, &rig.Capture}, TWorkerClock::Real());
    TSeqEngine engine(host);
    std::string error;
    ASSERT_TRUE(engine.Start(Sequence({Step(sfLight, 10)}, false), error)) << error;
    const auto notRunning = [&] { return engine.RunStatus != srRunning; };

    ASSERT_TRUE(TickUntil(engine, notRunning));
    ASSERT_EQ(engine.RunStatus, srPaused) << engine.StatusText;
    EXPECT_NE(engine.StatusText.find("No space left"), std::string::npos) << engine.StatusText;
    const auto first = Contents(folder);
    EXPECT_GE(CountFits(first), 1u); // one with the simulator's 4.2 MB frames

    fs::remove(filler);
    engine.Resume();
    ASSERT_TRUE(TickUntil(engine, notRunning));
    ASSERT_EQ(engine.RunStatus, srPaused) << engine.StatusText;
    EXPECT_NE(engine.StatusText.find("No space left"), std::string::npos) << engine.StatusText;
    engine.Stop("test");

    const auto last = Contents(folder);
    EXPECT_GT(CountFits(last), CountFits(first)); // two more
    EXPECT_EQ(engine.FramesDone, int64_t(CountFits(last))) << ::testing::PrintToString(rig.Window.LogLines);
    for (const auto& [name, bytes] : first) {
        const auto it = last.find(name);
        ASSERT_NE(it, last.end()) << name << " was deleted";
        EXPECT_TRUE(it->second == bytes) << name << " was rewritten";
    }
    for (const auto& [name, bytes] : last)
        EXPECT_NE(fs::path(name).extension(), ".tmp") << name;
}

TEST(MainSeqHostDiskFull, FullDiskPausesAndResumeGoesOn) {
    const zorvtest::ProcessResult probe =
        zorvtest::RunProgram({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs none /mnt"});
    if (probe.exitCode != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    zorvtest::TempDir mountPoint;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const zorvtest::ProcessResult r = zorvtest::RunProgram(
        {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
         fmt::sprintf("mount -t tmpfs -o size=14m none '%s' && %s='%s' exec '%s' "
                      "--gtest_filter=MainSeqHostDiskFull.InsideTmpfs",
                      mountPoint.path().string(), kDirVar, mountPoint.path().string(), self)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}
