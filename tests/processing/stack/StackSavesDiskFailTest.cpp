// Stack saves on a disk that fails: a live stack of about 3 MiB on a tmpfs of 1 MiB and a colour
// stack's composite on a full disk leave no temporary behind, and a live stack's state or FITS
// file whose fsync fails is reported and keeps the file saved before. Each runs again in the
// world it needs (a small tmpfs, a preloaded fsync that fails) and skips outside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ColorFields.h"
#include "LiveStackFields.h"
#include "TestSupport.h"
#include "stack/uColorStack.h"
#include "stack/uLiveStack.h"

namespace fs = std::filesystem;

namespace {

// A live stacker that has stacked one frame of Width x Height.
void StackOneFrame(TLiveStacker& S, int32_t Width, int32_t Height) {
    TQXFrame F;
    livestacktest::RenderField(F, Width, Height, {}, {}, 5, 1);
    S.Consume(F);
    TStackStatus St;
    for (const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (St.Frames < 1 || !S.IsIdle()) && std::chrono::steady_clock::now() < End;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        S.GetStatus(St);
    }
    ASSERT_EQ(St.Frames, 1) << St.Message;
}

TLiveStackSettings Unaligned() {
    TLiveStackSettings Set;
    Set.AlignMode = 2;
    return Set;
}

uint64_t FilesSize(const std::string& Dir) {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(Dir))
        n += (fs::file_size(e.path()) + 4095) / 4096 * 4096;
    return n;
}

} // namespace

TEST(LiveStackDiskFull, InsideTmpfs) {
    const std::string dir = zorvtest::SmallTmpfs();
    if (dir.empty()) GTEST_SKIP() << "runs inside SaveOnAFullDiskLeavesNoTemporary";
    TLiveStacker S(Unaligned());
    StackOneFrame(S, 1000, 800);
    const std::string Name = dir + "/stack.fits";
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        std::string Error;
        try {
            S.SaveFits(Name, {});
        } catch (const std::exception& E) {
            Error = E.what();
        }
        EXPECT_NE(Error.find("No space left"), std::string::npos) << Attempt << ": " << Error;
        // Nothing left behind, so the space is free again for the next save.
        EXPECT_TRUE(zorvtest::FolderEntries(dir).empty())
            << Attempt << ": " << zorvtest::FolderEntries(dir).front();
    }
    // A small file still fits after the failed saves.
    zorvtest::WriteFileBytes(dir + "/small", std::string(512 * 1024, 'x'));
    EXPECT_EQ(fs::file_size(dir + "/small"), 512u * 1024u);
}

TEST(LiveStackDiskFull, SaveOnAFullDiskLeavesNoTemporary) {
    ZORV_RUN_ON_SMALL_TMPFS("1m", "LiveStackDiskFull.InsideTmpfs");
}

TEST(ColorStackFullDisk, InsideTmpfs) {
    const std::string disk = zorvtest::SmallTmpfs();
    if (disk.empty()) GTEST_SKIP() << "runs inside ColorStackSaves.FullDiskLeavesNoTemporary";
    using namespace colorstacktest;
    TColorStacker S(FastSettings(), {});
    S.Reset();
    uint32_t Seed = 1;
    for (const char* F : {"R", "G", "B"})
        ASSERT_TRUE(FeedFilter(S, F, 0, 0, Seed++));
    // The same save on a disk with room learns its sizes: the channel stacks fit on the full
    // disk, the composite only half.
    zorvtest::TempDir roomy;
    ASSERT_TRUE(S.SaveFits(roomy.file("M42.fits"), {}));
    const uint64_t composite = fs::file_size(roomy.file("M42.fits"));
    fs::remove(roomy.file("M42.fits"));
    zorvtest::FillDiskLeaving(disk, FilesSize(roomy.path().string()) + composite / 2);
    try {
        S.SaveFits(disk + "/M42.fits", {});
        ADD_FAILURE() << "saved on a full disk";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
    }
    EXPECT_EQ(zorvtest::FolderEntries(disk),
              (std::vector<std::string>{"M42_B.fits", "M42_G.fits", "M42_R.fits", "filler"}));
}

TEST(ColorStackSaves, FullDiskLeavesNoTemporary) {
    ZORV_RUN_ON_SMALL_TMPFS("4m", "ColorStackFullDisk.InsideTmpfs");
}

TEST(LiveStackFailingFsync, StateAndFitsKeepTheOldFiles) {
    zorvtest::TempDir dir;
    if (!zorvtest::FailFsync("")) GTEST_SKIP() << "runs inside LiveStackSaves.FailedSyncIsReported";
    TLiveStacker S(Unaligned());
    StackOneFrame(S, 200, 160);
    const std::pair<const char*, std::function<bool(const std::string&)>> saves[] = {
        {"state.zst", [&](const std::string& n) { return S.SaveState(n); }},
        {"stack.fits", [&](const std::string& n) { return S.SaveFits(n, {}); }},
    };
    ASSERT_TRUE(zorvtest::FailFsync(dir.path().string()));
    for (const auto& [name, save] : saves) {
        SCOPED_TRACE(name);
        const std::string file = dir.file(name);
        zorvtest::WriteFileBytes(file, "saved before");
        try {
            save(file);
            ADD_FAILURE() << "saved with a failing fsync";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
        }
        EXPECT_EQ(zorvtest::ReadFileBytes(file), "saved before");
    }
    EXPECT_EQ(zorvtest::FolderEntries(dir.path().string()),
              (std::vector<std::string>{"stack.fits", "state.zst"}));
}

TEST(LiveStackSaves, FailedSyncIsReported) {
    EXPECT_TRUE(zorvtest::InnerRunPassed(zorvtest::RunSelfWithFailingFsync("LiveStackFailingFsync.*")));
}
