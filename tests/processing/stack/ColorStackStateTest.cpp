// Saving and continuing a colour stack: the list file and one live-stack state per channel.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ColorFields.h"
#include "TestSupport.h"
#include "stack/uColorStackState.h"
#include "stack/uLiveStackState.h"

using namespace colorstacktest;
namespace fs = std::filesystem;

namespace {

// Each round feeds every filter letter once, shifted by (0.2, 0.1) pixels per round. Seed and
// shift start over with each call, so a second call with one round feeds the very same frames
// again. A failed ASSERT here ends only this helper, and the calling test runs on.
void FeedAll(TColorStacker& S, const std::string& Filters, int32_t Rounds) {
    uint32_t Seed = 10;
    for (int32_t k = 0; k < Rounds; ++k)
        for (char c : Filters)
            ASSERT_TRUE(FeedFilter(S, std::string(1, c), 0.2 * k, 0.1 * k, Seed++));
}

// One count per channel in enum order L, R, G, B: "0110" means one R and one G frame. The digits
// can be told apart only while every count stays below 10.
std::string Frames(TColorStacker& S) {
    std::string T;
    for (int32_t c = 0; c < kColorChannels; ++c)
        T += std::to_string(S.ChannelFrames(TColorChannel(c)));
    return T;
}

} // namespace

TEST(ColorStackState, SaveThenLoadGivesTheSameChannels) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("Orion.qxstack");
    {
        TColorStacker Empty(FastSettings(), {});
        Empty.Reset();
        // With no channel stacked there is nothing to save: the call returns false and must not
        // leave a list file behind.
        EXPECT_FALSE(Empty.SaveState(File));
        EXPECT_FALSE(fs::exists(File));
    }
    TColorStacker S(FastSettings(), {});
    S.Reset();
    FeedAll(S, "LRGB", 2);
    ASSERT_TRUE(S.SaveState(File));
    EXPECT_EQ(zorvtest::ReadFileBytes(File), "QXCOLORSTK1\r\nL\r\nR\r\nG\r\nB\r\n");
    for (const char* N : {"Orion_L", "Orion_R", "Orion_G", "Orion_B"})
        EXPECT_TRUE(fs::exists(Dir.file(std::string(N) + ".qxstack"))) << N;
    // The list plus four channel files make five entries, so a leftover temporary would show here.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.path()), fs::directory_iterator()), 5);

    TColorStacker T(FastSettings(), {});
    T.Reset();
    // Preset to a text so that the check for "" proves a successful load clears it.
    std::string Error = "stale";
    ASSERT_TRUE(T.LoadState(File, Error)) << Error;
    EXPECT_EQ(Error, "");
    EXPECT_EQ(Frames(T), "2222");
    // Saving the loaded stack again and comparing bytes covers everything the state files hold,
    // not just the frame counts.
    ASSERT_TRUE(T.SaveState(Dir.file("Copy.qxstack")));
    for (const char* L : {"L", "R", "G", "B"})
        EXPECT_EQ(zorvtest::ReadFileBytes(Dir.file(std::string("Copy_") + L + ".qxstack")),
                  zorvtest::ReadFileBytes(Dir.file(std::string("Orion_") + L + ".qxstack")))
            << L;
}

TEST(ColorStackState, TwoChannelsComposeOnceBlueArrives) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("RG.qxstack");
    TColorStacker S(FastSettings(), {});
    S.Reset();
    FeedAll(S, "RG", 1);
    ASSERT_TRUE(S.SaveState(File));
    // Only channels that have a stack are listed, still in channel order.
    EXPECT_EQ(zorvtest::ReadFileBytes(File), "QXCOLORSTK1\r\nR\r\nG\r\n");
    TColorStacker T(FastSettings(), {});
    T.Reset();
    std::string Error;
    ASSERT_TRUE(T.LoadState(File, Error)) << Error;
    EXPECT_EQ(Frames(T), "0110");
    TQXFrame Out;
    // A composite needs R, G and B, so the two loaded channels alone give no result.
    EXPECT_FALSE(T.TakeResult(Out));
    // One B frame completes the set, and the loaded R and G stacks take part without any new frame
    // of their own.
    ASSERT_TRUE(FeedFilter(T, "B", 0.5, 0, 77));
    EXPECT_TRUE(T.TakeResult(Out));
    EXPECT_EQ(Frames(T), "0111");
}

TEST(ColorStackState, NewFramesRegisterOnTheFirstLoadedReference) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("G.qxstack");
    TColorStacker S(FastSettings(), {});
    S.Reset();
    // The single G frame has shift 0, so the saved reference sits at the origin and later shifts
    // can be read as absolute values.
    FeedAll(S, "G", 1);
    ASSERT_TRUE(S.SaveState(File));
    TColorStacker T(FastSettings(), {});
    T.Reset();
    std::string Error;
    ASSERT_TRUE(T.LoadState(File, Error)) << Error;
    // Without the loaded reference, the first R frame would become R's own reference (shift 0).
    ASSERT_TRUE(FeedFilter(T, "R", 3, -2, 5));
    // Must hold before the next lines, which use the R stacker's pointer: a channel that got no
    // frame may have no stacker.
    ASSERT_EQ(T.ChannelFrames(ccR), 1);
    TStackStatus St;
    T.ChannelStacker(ccR)->GetStatus(St);
    EXPECT_NEAR(St.Dx, 3, 0.3);
    EXPECT_NEAR(St.Dy, -2, 0.3);
}

TEST(ColorStackState, BadFilesAreRefusedAndTheRunningStackStays) {
    zorvtest::TempDir Dir;
    // Good channel files to point lists at.
    {
        TColorStacker S(FastSettings(), {});
        S.Reset();
        FeedAll(S, "RGB", 1);
        ASSERT_TRUE(S.SaveState(Dir.file("Good.qxstack")));
    }
    const std::string GoodR = zorvtest::ReadFileBytes(Dir.file("Good_R.qxstack"));
    // The R file with a frame count (offset 22) or a rejected count (26) of a damaged file.
    const auto WithCount = [&GoodR](size_t Offset, int32_t Value) {
        // Works on a copy, so GoodR stays intact for the other rows. The four bytes are written in
        // the machine's own byte order.
        std::string F = GoodR;
        std::memcpy(F.data() + Offset, &Value, 4);
        return F;
    };
    // R is the only valid channel that the lists name, so one channel file beside the list is
    // enough for every row.
    const struct {
        const char* Name;
        std::string List;
        std::string RFile; // the R channel file beside the list; empty: none
        const char* Error; // start of the error; empty: the load succeeds
    } Cases[] = {
        {"empty", "", GoodR, "file is not a saved color stack state"},
        {"magic alone", "QXCOLORSTK1\r\n", GoodR, "file is not a saved color stack state"},
        {"magic and a blank line", "QXCOLORSTK1\r\n\r\n", GoodR, "file is not a saved color stack state"},
        {"a live-stack state", "QXSTK1\r\nR\r\n", GoodR, "file is not a saved color stack state"},
        {"unknown letter", "QXCOLORSTK1\r\nR\r\nX\r\n", GoodR,
         "the color stack state names an unknown channel \"X\""},
        {"repeated letter", "QXCOLORSTK1\r\nR\r\nr\r\n", GoodR,
         "the color stack state names channel R twice"},
        {"channel file missing", "QXCOLORSTK1\r\nR\r\n", "", "channel R: cannot open "},
        {"channel file cut short", "QXCOLORSTK1\r\nR\r\n", GoodR.substr(0, GoodR.size() / 2),
         "channel R: the file ends too early"},
        {"channel header cut", "QXCOLORSTK1\r\nR\r\n", GoodR.substr(0, 60),
         "channel R: the file ends too early"},
        {"channel file of another kind", "QXCOLORSTK1\r\nR\r\n", "QXCOLORSTK1\r\nR\r\n",
         "channel R: file is not a saved stack state"},
        {"rejected count near 2^31", "QXCOLORSTK1\r\nR\r\n", WithCount(26, 1698264147),
         "channel R: a counter of the file is out of range"},
        {"more than 10^8 frames", "QXCOLORSTK1\r\nR\r\n", WithCount(22, 100000001),
         "channel R: a counter of the file is out of range"},
        {"lower case, LF only", "QXCOLORSTK1\nr\n", GoodR, ""},
        {"no final line end", "QXCOLORSTK1\r\nR", GoodR, ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TColorStacker S(FastSettings(), {});
        S.Reset();
        // The running stack reads "1010" and a loaded one "0100". A load that mixed both or
        // stopped halfway would give neither text.
        FeedAll(S, "LG", 1); // the running stack
        const std::string List = Dir.file("Case.qxstack");
        zorvtest::WriteFileBytes(List, C.List);
        // All rows share the same file names, so the previous row's R file has to go first.
        // Removing a file that does not exist is no error.
        fs::remove(Dir.file("Case_R.qxstack"));
        if (!C.RFile.empty()) zorvtest::WriteFileBytes(Dir.file("Case_R.qxstack"), C.RFile);
        std::string Error;
        const bool Ok = S.LoadState(List, Error);
        if (std::string(C.Error).empty()) {
            EXPECT_TRUE(Ok) << Error;
            EXPECT_EQ(Frames(S), "0100");
        } else {
            EXPECT_FALSE(Ok);
            // Only the start is compared, because some messages go on with a path that differs
            // from run to run.
            EXPECT_EQ(Error.substr(0, std::string(C.Error).size()), C.Error) << Error;
            EXPECT_EQ(Frames(S), "1010");
        }
    }
    std::string Error;
    TColorStacker S(FastSettings(), {});
    EXPECT_FALSE(S.LoadState(Dir.file("nothing.qxstack"), Error));
    // The list itself cannot be opened, so the message carries no "channel R: " in front. The 12
    // characters are the length of "cannot open ".
    EXPECT_EQ(Error.substr(0, 12), "cannot open ");
}

TEST(ColorStackState, AFailedSaveKeepsThePreviousSetWhole) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("Orion.qxstack");
    TColorStacker S(FastSettings(), {});
    S.Reset();
    FeedAll(S, "LRGB", 1);
    ASSERT_TRUE(S.SaveState(File));
    std::vector<std::string> Before;
    for (const char* N :
         {"Orion.qxstack", "Orion_L.qxstack", "Orion_R.qxstack", "Orion_G.qxstack", "Orion_B.qxstack"})
        Before.push_back(zorvtest::ReadFileBytes(Dir.file(N)));
    // The same frames go in again, but each channel's count rises from 1 to 2, so a file replaced
    // by the failing save would differ from Before.
    FeedAll(S, "LRGB", 1);
    // The G channel's temporary cannot be moved into place: a folder holds its name.
    fs::create_directory(Dir.file("Orion_G.qxstack.new"));
    // A failure on disk arrives as an exception; the return value false is what a stack with
    // nothing to save gives.
    EXPECT_ANY_THROW(S.SaveState(File));
    size_t i = 0;
    for (const char* N :
         {"Orion.qxstack", "Orion_L.qxstack", "Orion_R.qxstack", "Orion_G.qxstack", "Orion_B.qxstack"})
        EXPECT_EQ(zorvtest::ReadFileBytes(Dir.file(N)), Before[i++]) << N;
    // No temporary is left but the folder that was there before.
    for (const auto& E : fs::directory_iterator(Dir.path())) {
        const std::string Name = E.path().filename().string();
        if (Name.find(".new") != std::string::npos || Name.find(".tmp") != std::string::npos) {
            EXPECT_EQ(Name, "Orion_G.qxstack.new");
        }
    }
    // Removes a folder only if it is empty. With the name free, the same stack must save again, so
    // the failed attempt did not spoil it.
    fs::remove(Dir.file("Orion_G.qxstack.new"));
    ASSERT_TRUE(S.SaveState(File));
    // Index 3 is Orion_G.qxstack in the order in which Before was filled.
    EXPECT_NE(zorvtest::ReadFileBytes(Dir.file("Orion_G.qxstack")), Before[3]);
}

TEST(ColorStackState, AChannelFailingAfterTheResetEmptiesTheWholeStack) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("LR.qxstack");
    TColorStacker S(FastSettings(), {});
    S.Reset();
    FeedAll(S, "LR", 2);
    ASSERT_TRUE(S.SaveState(File));
    // The files pass every check; R then does not answer in time (as a stalled disk would not).
    S.ChannelStacker(ccR)->LoadTimeoutMs = -1;
    std::string Error;
    EXPECT_FALSE(S.LoadState(File, Error));
    EXPECT_EQ(Error, "channel R: loading did not finish in time");
    // Loading may still be running after the timeout was reported, so the counts are read only
    // once all channels are idle.
    ASSERT_TRUE(S.WaitIdle(60000));
    // The old stack and a fully loaded set would both read "2200", so zeros prove that L was
    // emptied too, although its own file was good.
    EXPECT_EQ(Frames(S), "0000");
    // Nothing of the half-loaded set stays: a new frame starts a new stack.
    ASSERT_TRUE(FeedFilter(S, "L", 0, 0, 3));
    EXPECT_EQ(Frames(S), "1000");
}

TEST(ColorStackState, TheLargestCountsAFileMayHoldAddUpInTheStatus) {
    zorvtest::TempDir Dir;
    const std::string File = Dir.file("Big.qxstack");
    {
        TColorStacker S(FastSettings(), {});
        S.Reset();
        FeedAll(S, "LRGB", 1);
        ASSERT_TRUE(S.SaveState(File));
    }
    // Both counters of every channel file are set to the highest accepted value, which also shows
    // that the limit itself still loads.
    for (const char* L : {"L", "R", "G", "B"}) {
        const std::string Name = Dir.file(std::string("Big_") + L + ".qxstack");
        std::string F = zorvtest::ReadFileBytes(Name);
        const int32_t Max = kStackStateMaxFrames;
        std::memcpy(F.data() + 22, &Max, 4); // frames
        std::memcpy(F.data() + 26, &Max, 4); // rejected
        zorvtest::WriteFileBytes(Name, F);
    }
    TColorStacker T(FastSettings(), {});
    T.Reset();
    std::string Error;
    ASSERT_TRUE(T.LoadState(File, Error)) << Error;
    TStackStatus St;
    T.GetStatus(St);
    // The sum must fit the status field: with a limit of 10^8, as the refused row "more than 10^8
    // frames" has it, four channels give 400,000,000, below the 2,147,483,647 of an int32_t.
    EXPECT_EQ(St.Frames, 4 * kStackStateMaxFrames);
    EXPECT_EQ(St.Rejected, 4 * kStackStateMaxFrames);
}
