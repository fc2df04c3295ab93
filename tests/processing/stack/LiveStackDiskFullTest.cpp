// Saving a stack onto a full disk: the program re-runs itself in a private mount namespace with a
// tmpfs of 1 MiB, where the inner test saves a stack of about 3 MiB.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "stack/uLiveStack.h"

using namespace livestacktest;

namespace {

// Serves as switch and as path: the outer test sets it to the mount point, and without it the
// inner test skips.
const char* kDirVar = "ZORV_STACK_TMPFS";

std::vector<std::string> Entries(const std::string& Dir) {
    std::vector<std::string> Names;
    for (const auto& e : std::filesystem::directory_iterator(Dir))
        Names.push_back(e.path().filename().string());
    return Names;
}

} // namespace

TEST(LiveStackDiskFull, InsideTmpfs) {
    const char* dir = std::getenv(kDirVar);
    if (!dir) GTEST_SKIP() << "runs inside the namespace of SaveOnAFullDiskLeavesNoTemporary";
    TLiveStackSettings Set;
    Set.AlignMode = 2;
    TLiveStacker S(Set);
    TQXFrame F;
    // An empty field gives a frame of background and noise only. At four bytes a pixel, 1000 x 800
    // makes 3.2 MB, well over the 1 MiB of the disk.
    RenderField(F, 1000, 800, {}, {}, 5, 1);
    S.Consume(F);
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TStackStatus St;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Both conditions are needed: an idle stacker may not have accepted the frame, and an
        // accepted frame alone does not show that the work has ended.
        S.GetStatus(St);
    } while ((St.Frames < 1 || !S.IsIdle()) && std::chrono::steady_clock::now() < End);
    ASSERT_EQ(St.Frames, 1) << St.Message;

    const std::string Name = std::string(dir) + "/stack.fits";
    // The second attempt must fail in the same way as the first and again leave the directory
    // empty.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        std::string Error;
        try {
            S.SaveFits(Name, {});
        } catch (const std::exception& E) {
            Error = E.what();
        }
        // A save that throws nothing leaves Error empty and fails here too.
        EXPECT_NE(Error.find("No space left"), std::string::npos) << Attempt << ": " << Error;
        // Nothing left behind, so the space is free again for the next save.
        EXPECT_TRUE(Entries(dir).empty()) << Attempt << ": " << Entries(dir).front();
    }
    // A small file still fits after the failed saves.
    zorvtest::WriteFileBytes(std::string(dir) + "/small", std::string(512 * 1024, 'x'));
    // Half the disk is needed for this file, so it also reveals space still held by a deleted but
    // open file, which a directory listing would not show.
    EXPECT_EQ(std::filesystem::file_size(std::string(dir) + "/small"), 512u * 1024u);
}

TEST(LiveStackDiskFull, SaveOnAFullDiskLeavesNoTemporary) {
    zorvtest::TempDir mountPoint;
    // Resolved here, because inside the script /proc/self would be another process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script =
        fmt::sprintf("mount -t tmpfs -o size=1m none '%s' && %s='%s' exec '%s' "
                     "--gtest_filter=LiveStackDiskFull.InsideTmpfs",
                     mountPoint.path().string(), kDirVar, mountPoint.path().string(), self);
    // Tries the same kind of mount first, so a system that forbids it leads to a skip and not to a
    // failure.
    const zorvtest::ProcessResult probe =
        zorvtest::RunProgram({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs none /mnt"});
    if (probe.exitCode != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    const zorvtest::ProcessResult r =
        zorvtest::RunProgram({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The exit code is not enough: a run in which the inner test was skipped or not found also
    // returns 0.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}
