/*
 * Checks the saved form of a live stack, first as plain bytes and then through a running stacker.
 * The format tests build a small state, write it to a string, cut or overwrite bytes at fixed
 * offsets and read it back, so a change to the header layout must be carried into those offsets.
 * The stacker tests feed rendered frames, wait until the stacker is idle and only then look at its
 * status, because frames are worked on in the background. They show that a refused or abandoned
 * load leaves the running stack as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "stack/uLiveStack.h"
#include "stack/uLiveStackState.h"

using namespace livestacktest;

namespace {

// Builds a state without running a stacker. Most scalar fields get values of their own, so that
// two fields swapped between writer and reader would show up. The measured stars keep their
// default contents; only their number matters to the tests.
TStackStateData SmallState(int32_t W, int32_t H, int32_t C, int32_t Stars, int32_t Measured) {
    TStackStateData D;
    D.Arrays.Scale = 1;
    D.Arrays.Allocate(W, H, C);
    for (size_t i = 0; i < D.Arrays.Mean.size(); ++i)
        D.Arrays.Mean[i] = float(i) * 0.5f;
    for (size_t i = 0; i < D.Arrays.Count.size(); ++i)
        D.Arrays.Count[i] = 3;
    D.Frames = 3;
    D.Rejected = 1;
    D.TotalExposure = 30;
    D.RefFwhm = 2.5;
    D.TotalRejectedPixels = 17;
    D.RefBackground[0] = 1000;
    D.RefNoise = 12;
    D.LastTransform = {0.99, 0.01, 3, -4};
    D.RefGain = 120;
    D.RefBinX = D.RefBinY = 2;
    D.RefStars.resize(size_t(Stars));
    D.RefMeasured.resize(size_t(Measured));
    // Star i has Y = 2 * i and is saturated when i is even, so star 3 must come back with Y = 6
    // and unsaturated.
    for (int32_t i = 0; i < Stars; ++i)
        D.RefStars[size_t(i)] = {double(i), 2.0 * i, 3, 4, 5, 6, i % 2 == 0};
    return D;
}

std::string Serialise(const TStackStateData& D) {
    std::ostringstream Out;
    WriteStackState(Out, D);
    return Out.str();
}

// Overwrites sizeof(T) bytes in host byte order. It goes through memcpy because the offsets, such
// as 6 or 22, are not aligned for T. Offset + sizeof(T) must lie inside Bytes, since nothing
// checks it here.
template <class T> void Poke(std::string& Bytes, size_t Offset, T Value) {
    std::memcpy(&Bytes[Offset], &Value, sizeof(T));
}

bool Read(const std::string& Bytes, TStackStateData& D, std::string& Error) {
    std::istringstream In(Bytes);
    return ReadStackState(In, D, Error);
}

} // namespace

TEST(StackState, FileSizeFollowsTheLayout) {
    const TStackStateData D = SmallState(1000, 800, 1, 50, 400);
    // The terms are a 154-byte header, 50 stars of 56 bytes, 16 bytes for each of the 1000 x 800
    // samples, a 4-byte count and 400 measured stars of 56 bytes: 12,825,358 bytes in total.
    EXPECT_EQ(Serialise(D).size(), size_t(154 + 56 * 50 + 4 * 800000 * 4 + 4 + 56 * 400));
}

TEST(StackState, RoundTripKeepsEveryField) {
    const TStackStateData D = SmallState(7, 5, 3, 4, 21);
    TStackStateData R;
    std::string Error;
    ASSERT_TRUE(Read(Serialise(D), R, Error)) << Error;
    EXPECT_EQ(R.Arrays.Width, 7);
    EXPECT_EQ(R.Arrays.Channels, 3);
    EXPECT_EQ(R.Arrays.Mean, D.Arrays.Mean);
    EXPECT_EQ(R.Arrays.Count, D.Arrays.Count);
    EXPECT_EQ(R.Frames, 3);
    EXPECT_EQ(R.TotalRejectedPixels, 17);
    EXPECT_EQ(R.LastTransform, D.LastTransform);
    EXPECT_EQ(R.RefGain, 120);
    ASSERT_EQ(R.RefStars.size(), 4u);
    EXPECT_EQ(R.RefStars[3].Y, 6);
    EXPECT_TRUE(R.RefStars[2].Saturated);
    EXPECT_FALSE(R.RefStars[1].Saturated);
    EXPECT_EQ(R.RefMeasured.size(), 21u);
}

TEST(StackState, MissingMeasuredTailLoadsWithAnEmptyList) {
    const std::string Full = Serialise(SmallState(6, 4, 1, 2, 3));
    // The measured list is 4 bytes of count and 3 * 56 bytes of stars at the very end. Cutting 172
    // bytes removes it whole, 170 leaves half of the count, and 112 leaves a count of 3 with one
    // star behind it. In the last case the one complete star is dropped too.
    for (size_t Cut : {size_t(56 * 3 + 4), size_t(56 * 3 + 2), size_t(56 * 2)}) {
        TStackStateData R;
        std::string Error;
        EXPECT_TRUE(Read(Full.substr(0, Full.size() - Cut), R, Error)) << Cut << " " << Error;
        EXPECT_TRUE(R.RefMeasured.empty());
    }
}

TEST(StackState, BadFilesGiveAClearError) {
    // There are no measured stars, so the good file is 154 + 112 + 24 * 16 + 4 = 654 bytes long
    // and the sample arrays start at byte 266.
    const std::string Good = Serialise(SmallState(6, 4, 1, 2, 0));
    const size_t Arrays = 154 + 56 * 2;
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    // Each case starts from the good file and names the exact message expected. Offsets in the
    // header: width 6, height 10, channels 14, scale 18, frames 22, rejected frames 26, rejected
    // pixels 46, transform from 86, star count 150.
    struct {
        const char* Name;
        std::function<void(std::string&)> Spoil;
        const char* Error;
    } Cases[] = {
        {"magic", [](std::string& b) { b[5] = '2'; }, "file is not a saved stack state"},
        {"empty", [](std::string& b) { b.clear(); }, "file is not a saved stack state"},
        {"channels 2", [](std::string& b) { Poke<int32_t>(b, 14, 2); }, "unsupported channel count 2"},
        {"scale 3", [](std::string& b) { Poke<int32_t>(b, 18, 3); }, "unsupported stack scale 3"},
        {"width 0", [](std::string& b) { Poke<int32_t>(b, 6, 0); }, "stack size 0 x 4 x 1 not supported"},
        {"height -1", [](std::string& b) { Poke<int32_t>(b, 10, -1); },
         "stack size 6 x -1 x 1 not supported"},
        {"too many samples",
         [](std::string& b) {
             // 10^10 samples are over the limit. The 20000 x 20000 case below, 4 * 10^8 samples,
             // passes the size check and fails only because the data run out.
             Poke<int32_t>(b, 6, 100000);
             Poke<int32_t>(b, 10, 100000);
         },
         "stack size 100000 x 100000 x 1 not supported"},
        {"product past 64 bits",
         [](std::string& b) {
             // Width times height is about 3.3 * 10^18 and still fits a signed 64-bit integer;
             // times 3 channels it is about 10^19 and does not. A size check that simply
             // multiplied all three could wrap round and let the file through.
             Poke<int32_t>(b, 6, 0x61730105);
             Poke<int32_t>(b, 10, 0x79745f73);
             Poke<int32_t>(b, 14, 3);
         },
         "stack size 1634926853 x 2037669747 x 3 not supported"},
        {"huge but allowed", [](std::string& b) { Poke<int32_t>(b, 6, 20000), Poke<int32_t>(b, 10, 20000); },
         "the file ends too early"},
        {"frames -1", [](std::string& b) { Poke<int32_t>(b, 22, -1); }, "a counter of the file is negative"},
        {"rejected px -1", [](std::string& b) { Poke<int64_t>(b, 46, -1); },
         "a counter of the file is negative"},
        {"frames above 10^8", [](std::string& b) { Poke<int32_t>(b, 22, 100000001); },
         "a counter of the file is out of range"},
        {"rejected near 2^31", [](std::string& b) { Poke<int32_t>(b, 26, 1698264147); },
         "a counter of the file is out of range"},
        {"NaN transform", [&](std::string& b) { Poke<double>(b, 102, NaN); },
         "a value of the file is not a number"},
        {"zero transform",
         [](std::string& b) {
             // Only the first two of the four transform values are cleared. The shift of 3 and -4
             // stays, so the transform is refused although it is not all zero.
             Poke<double>(b, 86, 0);
             Poke<double>(b, 94, 0);
         },
         "the saved transform is degenerate"},
        {"stars -1", [](std::string& b) { Poke<int32_t>(b, 150, -1); }, "a star count is out of range"},
        {"stars past end", [](std::string& b) { Poke<int32_t>(b, 150, 1 << 30); },
         "a star count is out of range"},
        {"short arrays", [&](std::string& b) { b.resize(Arrays + 100); }, "the file ends too early"},
        {"short header", [](std::string& b) { b.resize(40); }, "the file ends too early"},
    };
    for (const auto& c : Cases) {
        std::string Bytes = Good;
        c.Spoil(Bytes);
        TStackStateData R;
        std::string Error;
        EXPECT_FALSE(Read(Bytes, R, Error)) << c.Name;
        EXPECT_EQ(Error, c.Error) << c.Name;
    }
}

namespace {

// Gives up silently after 60 seconds, so a stuck stacker shows up as a failed check in the caller
// and not as a hanging test.
void WaitIdle(TLiveStacker& S) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!S.IsIdle() && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The status is taken after the queue has drained, so its count and message already include this
// frame.
TStackStatus Feed(TLiveStacker& S, TQXFrame& F) {
    S.Consume(F);
    WaitIdle(S);
    TStackStatus St;
    S.GetStatus(St);
    return St;
}

} // namespace

TEST(StackState, StackerSavesLoadsAndKeepsItsStackOnABadFile) {
    zorvtest::TempDir Dir;
    TLiveStackSettings Set;
    Set.AlignMode = 0;
    Set.MinStars = 5;
    const auto Field = MakeField(300, 200, 50, 7);
    TQXFrame F;
    {
        TLiveStacker Empty(Set);
        Empty.Reset();
        WaitIdle(Empty);
        EXPECT_FALSE(Empty.SaveState(Dir.file("none.qxstack")));
        EXPECT_FALSE(std::filesystem::exists(Dir.file("none.qxstack")));
    }
    TLiveStacker S(Set);
    for (int i = 0; i < 3; ++i) {
        // The frames move by 0, 1 and 2 pixels, and the count must rise with each, so a shifted
        // frame has to be matched to the first one to be accepted.
        RenderField(F, 300, 200, Field, {1, 0, double(i), 0}, 8, uint32_t(i));
        ASSERT_EQ(Feed(S, F).Frames, i + 1);
    }
    const std::string Path = Dir.file("run.qxstack");
    ASSERT_TRUE(S.SaveState(Path));
    EXPECT_FALSE(std::filesystem::exists(Path + ".tmp"));
    TStackStateData Saved;
    {
        std::ifstream In(Path, std::ios::binary);
        std::string Error;
        ASSERT_TRUE(ReadStackState(In, Saved, Error)) << Error;
    }
    EXPECT_EQ(Saved.Frames, 3);
    EXPECT_GE(Saved.RefStars.size(), 20u);

    // A wrong pick keeps the running stack.
    zorvtest::WriteFileBytes(Dir.file("bad.qxstack"), "QXSTK0 not a stack");
    std::string Error;
    EXPECT_FALSE(S.LoadState(Dir.file("bad.qxstack"), Error));
    EXPECT_EQ(Error, "file is not a saved stack state");
    EXPECT_FALSE(S.LoadState(Dir.file("missing.qxstack"), Error));
    EXPECT_FALSE(Error.empty());
    RenderField(F, 300, 200, Field, {1, 0, 1.5, 0}, 8, 9);
    EXPECT_EQ(Feed(S, F).Frames, 4);

    // A fresh stacker continues the saved stack; a frame of another size is refused.
    TLiveStacker T(Set);
    ASSERT_TRUE(T.LoadState(Path, Error)) << Error;
    TStackStatus St;
    T.GetStatus(St);
    EXPECT_EQ(St.Frames, 3);
    EXPECT_EQ(St.Message, "Resuming from the saved state (3 frames)");
    TQXFrame Dest;
    // The loaded stack can be shown at once, before a new frame arrives.
    EXPECT_TRUE(T.TakeResult(Dest));
    EXPECT_EQ(Dest.Width, 300);
    EXPECT_EQ(Feed(T, F).Frames, 4);
    // Width and height stay 300 x 200; the extra last argument is what makes this frame differ
    // from the reference.
    RenderField(F, 300, 200, Field, {}, 8, 10, 3);
    St = Feed(T, F);
    EXPECT_EQ(St.Message, "Rejected: frame size differs from the reference (reset the stack)");
}

TEST(StackState, DrizzledStateStoresTheDoubledSize) {
    zorvtest::TempDir Dir;
    TLiveStackSettings Set;
    Set.AlignMode = 2;
    Set.Scale = 2;
    TLiveStacker S(Set);
    TQXFrame F;
    RenderField(F, 40, 30, {}, {}, 3, 1);
    ASSERT_EQ(Feed(S, F).Frames, 1);
    ASSERT_TRUE(S.SaveState(Dir.file("d.qxstack")));
    std::ifstream In(Dir.file("d.qxstack"), std::ios::binary);
    TStackStateData D;
    std::string Error;
    ASSERT_TRUE(ReadStackState(In, D, Error)) << Error;
    EXPECT_EQ(D.Arrays.Width, 80);
    EXPECT_EQ(D.Arrays.Height, 60);
    EXPECT_EQ(D.Arrays.Scale, 2);
    // After a single frame there is no spread yet, so M2 holds zeros, but it already has the full
    // 80 * 60 = 4800 entries.
    EXPECT_EQ(D.Arrays.M2, std::vector<float>(80 * 60, 0.0f));
}

TEST(StackState, ALoadThatTimedOutNeverReplacesTheStackLater) {
    zorvtest::TempDir Dir;
    TLiveStackSettings Set;
    Set.AlignMode = 2;
    TQXFrame F;
    const std::string Path = Dir.file("three.qxstack");
    {
        TLiveStacker Source(Set);
        for (int i = 0; i < 3; ++i) {
            RenderField(F, 64, 48, {}, {}, 3, uint32_t(i));
            Feed(Source, F);
        }
        ASSERT_TRUE(Source.SaveState(Path));
    }
    TLiveStacker S(Set);
    TStackGate Gate;
    S.Gate = &Gate;
    Gate.Arm(1);
    RenderField(F, 64, 48, {}, {}, 3, 7);
    ASSERT_EQ(Feed(S, F).Frames, 1);
    // The next frame waits at the gate for a second channel that never comes, so the load is
    // still queued when the caller gives up.
    Gate.WaitMs = 1500;
    Gate.Arm(2);
    S.Consume(F);
    // Both conditions are needed before the load is queued: the gate must hold the frame and the
    // stacker must count as working. Otherwise the load could run before the frame and finish in
    // time.
    while (!Gate.IsBusy() || S.IsIdle())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    S.LoadTimeoutMs = 1;
    std::string Error;
    EXPECT_FALSE(S.LoadState(Path, Error));
    EXPECT_EQ(Error, "loading did not finish in time");
    // Once the gate's 1500 ms are over the frame is rejected and the queue moves on to the
    // abandoned load. The pause after it leaves time for a late replacement to show: it would turn
    // the count from 1 into 3.
    WaitIdle(S);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TStackStatus St;
    S.GetStatus(St);
    EXPECT_EQ(St.Frames, 1);
    EXPECT_EQ(St.Width, 64);
    EXPECT_EQ(St.Message, "Rejected: incomplete filter sequence");
    // The same file loads with a long timeout, which proves that the first attempt failed for time
    // alone and that giving up does not block later loads.
    S.LoadTimeoutMs = 120000;
    Gate.Arm(1);
    ASSERT_TRUE(S.LoadState(Path, Error)) << Error;
    S.GetStatus(St);
    EXPECT_EQ(St.Frames, 3);
}
