// The stacker's own thread: intake, renderings handed out once, Reset and settings changes
// while frames arrive, and Destroy in the middle of a large frame. Run under ThreadSanitizer by
// scripts/tsan-workers.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PlanetFixtures.h"
#include "TestSupport.h"
#include "planet/uPlanetStack.h"

using namespace planettest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t W = 160, H = 120;

// Polls every 2 ms and returns false once the time is up. The condition is tested before the
// clock, so one that already holds costs no sleep. The steady clock keeps the limit right when the
// system time changes.
bool WaitFor(const std::function<bool()>& Cond, int32_t Seconds = 60) {
    const auto end = Clock::now() + std::chrono::seconds(Seconds);
    while (!Cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TStackStatus StatusOf(TPlanetStacker& S) {
    TStackStatus s;
    S.GetStatus(s);
    return s;
}

// Feeds one frame and waits until the thread has handled it.
void Feed(TPlanetStacker& S, TQXFrame& F) {
    // ASSERT_TRUE needs a function returning void and leaves only Feed; the failure is recorded,
    // but the calling test goes on.
    ASSERT_TRUE(S.Consume(F));
    // Without this wait the next frame could replace the one still waiting, and the exact counts
    // in the tests would depend on timing.
    ASSERT_TRUE(WaitFor([&] { return S.IsIdle(); }));
}

// Shifts and blur cycle with i: x runs from 0 to 1.2, y from 0 to -0.4 and Sigma from 1.0 to 1.15.
// Each call starts again at i = 0, so callers pass different seeds to get new noise.
void FeedShifted(TPlanetStacker& S, int32_t Count, uint32_t Seed) {
    TQXFrame f;
    for (int32_t i = 0; i < Count; ++i) {
        MakeFrame(f, TScene{}, W, H, 0.3 * (i % 5), -0.2 * (i % 3), 1.0 + 0.05 * (i % 4), {}, 255, 0.004,
                  Seed + i);
        Feed(S, f);
    }
}

} // namespace

TEST(PlanetThread, FreshStackerHasNothingToGiveOrSave) {
    TPlanetStacker s(TPlanetStackSettings{});
    TQXFrame dest;
    EXPECT_FALSE(s.TakeResult(dest));
    std::string err;
    EXPECT_FALSE(s.LoadState("x", err));
    EXPECT_EQ(err, "Planetary stack state is not saved.");
    EXPECT_FALSE(s.SaveState("x"));
    zorvtest::TempDir dir;
    EXPECT_FALSE(s.SaveFits(dir.file("a.fits"), TFitsMeta{}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.fits")));
    const TStackStatus st = StatusOf(s);
    EXPECT_EQ(st.Frames, 0);
    // Sharpness that was never measured is reported as NaN, so callers must test for it before
    // using the number.
    EXPECT_TRUE(std::isnan(st.Fwhm));
    EXPECT_TRUE(std::isnan(st.RefFwhm));
}

TEST(PlanetThread, TheBestOfTenCandidatesBecomesTheReference) {
    TPlanetStacker s(TPlanetStackSettings{});
    FeedShifted(s, 9, 1);
    // Candidates are held back until the tenth arrives; then only the chosen one counts. Three
    // more frames make 4, and at 0.01 exposure each the total is 0.04, so the nine others add
    // nothing.
    EXPECT_EQ(StatusOf(s).Frames, 0);
    FeedShifted(s, 1, 50);
    EXPECT_EQ(StatusOf(s).Frames, 1);
    FeedShifted(s, 3, 60);
    const TStackStatus st = StatusOf(s);
    EXPECT_EQ(st.Frames, 4);
    EXPECT_EQ(st.Rejected, 0);
    EXPECT_NEAR(st.TotalExposure, 0.04, 1e-9);
}

TEST(PlanetThread, AFrameArrivingWhileOneWaitsReplacesItAndCountsAsSkipped) {
    TPlanetStacker s(TPlanetStackSettings{});
    s.SetRefCandidates(1);
    TQXFrame f;
    TScene far; // large enough that the thread falls behind
    far.CX = 320;
    far.CY = 240;
    far.Radius = 150;
    MakeFrame(f, far, 640, 480, 0, 0, 1.0);
    const int32_t n = 40;
    for (int32_t i = 0; i < n; ++i)
        ASSERT_TRUE(s.Consume(f));
    // The sum below holds only when the thread is idle: a frame still waiting or being worked on
    // is in none of the three counts.
    ASSERT_TRUE(WaitFor([&] { return s.IsIdle(); }));
    const TStackStatus st = StatusOf(s);
    EXPECT_GT(st.Skipped, 0);
    // Every frame was either skipped or counted as stacked or rejected.
    EXPECT_EQ(st.Skipped + st.Frames + st.Rejected, n) << st.Skipped << " " << st.Frames;
    EXPECT_GE(st.Frames, 1);
}

TEST(PlanetThread, EachRenderingIsHandedOutOnce) {
    TPlanetStacker s(TPlanetStackSettings{});
    TQXFrame dest;
    FeedShifted(s, 12, 3);
    // The rendering may be finished a little after the frame was counted, so its arrival is polled
    // for.
    ASSERT_TRUE(WaitFor([&] { return s.TakeResult(dest); }));
    EXPECT_GT(dest.Width, 0);
    EXPECT_EQ(dest.MaxADU, 65535);
    EXPECT_FALSE(s.TakeResult(dest));
    // A settings change asks for a new rendering even when no frame arrives.
    s.SetPlanetSettings(TPlanetStackSettings{});
    ASSERT_TRUE(WaitFor([&] { return s.TakeResult(dest); }));
    EXPECT_FALSE(s.TakeResult(dest));
}

TEST(PlanetThread, ResetWhileStackingEmptiesTheStackAndStartsAgain) {
    TPlanetStacker s(TPlanetStackSettings{});
    FeedShifted(s, 12, 7);
    // Atomic because the test thread sets it while the feeder thread reads it.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        TQXFrame f;
        MakeFrame(f, TScene{}, W, H, 0.5, 0.5, 1.0);
        while (!done) {
            s.Consume(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.Reset();
    TQXFrame dest;
    EXPECT_FALSE(s.TakeResult(dest));
    done = true;
    feeder.join();
    ASSERT_TRUE(WaitFor([&] { return s.IsIdle(); }));
    // Frames fed after the first Reset may have entered the stack. Now the feeder has ended and
    // the thread is idle, so nothing can refill the stack and the zeros below are exact.
    s.Reset();
    EXPECT_FALSE(s.TakeResult(dest));
    TStackStatus st = StatusOf(s);
    EXPECT_EQ(st.Frames, 0);
    EXPECT_EQ(st.Skipped, 0);
    FeedShifted(s, 11, 30);
    st = StatusOf(s);
    // Ten new candidates give one frame and the eleventh the second. Candidates left over from
    // before the Reset would raise this count.
    EXPECT_EQ(st.Frames, 2);
    ASSERT_TRUE(WaitFor([&] { return s.TakeResult(dest); }));
}

TEST(PlanetThread, ChangingTheAlignmentPointSizeRebuildsTheGridAndKeepsTheSums) {
    TScene big;
    big.CX = 160;
    big.CY = 120;
    big.Radius = 70;
    TPlanetStackSettings set;
    TPlanetStacker s(set);
    TQXFrame f;
    for (int32_t i = 0; i < 12; ++i) {
        MakeFrame(f, big, 320, 240, 0.25 * i, 0.1 * i, 1.0, {}, 255, 0.004, 70 + i);
        Feed(s, f);
    }
    int32_t points;
    double mean;
    // The default settings use no alignment points, so there are no figures to give until APSize
    // is set.
    EXPECT_FALSE(s.GetApStats(points, mean));
    EXPECT_EQ(StatusOf(s).Frames, 3);
    set.APSize = 32;
    s.SetPlanetSettings(set);
    MakeFrame(f, big, 320, 240, 1.5, -0.5, 1.0, {}, 255, 0.004, 99);
    Feed(s, f);
    ASSERT_TRUE(s.GetApStats(points, mean));
    EXPECT_GT(points, 9);
    EXPECT_GT(StatusOf(s).Matches, 0);
    // The count goes on from 3 to 4, and to 5 after the second change of size; a restarted stack
    // would be back to waiting for candidates.
    EXPECT_EQ(StatusOf(s).Frames, 4);
    set.APSize = 48;
    s.SetPlanetSettings(set);
    Feed(s, f);
    int32_t points48;
    ASSERT_TRUE(s.GetApStats(points48, mean));
    EXPECT_LT(points48, points);
    EXPECT_EQ(StatusOf(s).Frames, 5);
}

TEST(PlanetThread, DestroyDuringALargeAlignmentPointFrameWaitsForOneStageOnly) {
    const int32_t w = 3840, h = 2160;
    TScene disc;
    disc.CX = w / 2;
    disc.CY = h / 2;
    disc.Radius = 700;
    TQXFrame f;
    // Sigma 0 makes RenderPlane skip the blur, which would be slow at this size.
    MakeFrame(f, disc, w, h, 0, 0, 0, {}, 255, 0.004);
    TPlanetStackSettings set;
    set.APSize = 32;
    set.LocalPct = 50;
    auto s = std::make_unique<TPlanetStacker>(set);
    s->SetRefCandidates(1);
    Feed(*s, f);
    ASSERT_EQ(StatusOf(*s).Frames, 1);
    // The second frame is the one timed, because the first only became the reference and was not
    // aligned against one.
    const auto t0 = Clock::now();
    Feed(*s, f);
    const auto whole = Clock::now() - t0;
    ASSERT_EQ(StatusOf(*s).Frames, 2);
    ASSERT_TRUE(s->Consume(f));
    // Waits until the work has started. The frame count covers a machine fast enough to finish the
    // frame between two polls.
    ASSERT_TRUE(WaitFor([&] { return !s->IsIdle() || StatusOf(*s).Frames == 3; }));
    // A third of the measured frame time should put the destruction in the middle of the work.
    std::this_thread::sleep_for(whole / 3);
    const auto t1 = Clock::now();
    s.reset();
    const auto wait = Clock::now() - t1;
    // Generous: on a loaded machine one stage may take long, but never much more than a frame.
    EXPECT_LT(wait, whole + std::chrono::seconds(5));
}
