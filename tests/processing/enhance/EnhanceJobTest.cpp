// The one-slot background enhancement: its states with an enhancement held by the test, failures,
// sequence numbers, and the end of the job while it works.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "EnhanceFixtures.h"
#include "enhance/uEnhanceJob.h"

namespace {

// An enhancement that waits until the test releases it, then marks the copy it makes.
struct THeldEnhancer {
    TEvent Started{true, false};
    TEvent Release{true, false};
    std::atomic<int32_t> Runs{0};
    std::atomic<bool> Fail{false};

    TEnhanceJob::TEnhancer Fn() {
        return [this](TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst, const TEnhanceSettings& S) {
            ++Runs;
            Started.Set();
            Release.WaitFor(-1);
            if (Fail) throw std::runtime_error("plane too strange");
            Dst.Assign(Src);
            Dst.Data[0] = uint16_t(S.HaloPct);
            Info.Found = true;
            Info.RDx = S.Sharpen0;
        };
    }
};

void SmallFrame(TQXFrame& F, uint16_t V) {
    F.SetSize(8, 6, 1);
    std::fill(F.Data.begin(), F.Data.begin() + 48, V);
}

// Polls the job until it is done (the test's own time-out is generous for a loaded machine).
bool WaitDone(TEnhanceJob& Job, int32_t& Seq) {
    for (int i = 0; i < 3000; ++i) {
        if (Job.IsDone(Seq)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(EnhanceJobTest, OneRequestAtATimeFromSubmissionUntilTakenOrDiscarded) {
    THeldEnhancer e;
    TEnhanceJob job(e.Fn());
    TQXFrame f, out;
    SmallFrame(f, 7);
    TEnhanceSettings s;
    s.HaloPct = 42;
    s.Sharpen0 = 1.5;
    int32_t seq = -1;
    EXPECT_FALSE(job.IsBusy());
    EXPECT_FALSE(job.IsDone(seq));
    EXPECT_EQ(seq, 0);

    ASSERT_TRUE(job.Submit(f, s, 11));
    SmallFrame(f, 9); // the job works on its own copy
    EXPECT_TRUE(job.IsBusy());
    ASSERT_TRUE(e.Started.WaitFor(30000));
    EXPECT_FALSE(job.Submit(f, s, 12)); // busy
    EXPECT_FALSE(job.IsDone(seq));
    EXPECT_EQ(seq, 11);

    TEnhanceInfo info;
    std::string error = "x";
    SmallFrame(out, 1);
    EXPECT_FALSE(job.TakeResult(out, info, error)); // nothing done yet: Frame untouched
    EXPECT_EQ(out.Data[0], 1);

    e.Release.Set();
    ASSERT_TRUE(WaitDone(job, seq));
    EXPECT_EQ(seq, 11);
    EXPECT_FALSE(job.IsBusy());
    EXPECT_FALSE(job.Submit(f, s, 13)); // done, result not taken
    ASSERT_TRUE(job.TakeResult(out, info, error));
    EXPECT_EQ(out.Width, 8);
    EXPECT_EQ(out.Data[0], 42);
    EXPECT_EQ(out.Data[1], 7);
    EXPECT_TRUE(info.Found);
    EXPECT_EQ(info.RDx, 1.5);
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(job.IsDone(seq));
    EXPECT_FALSE(job.TakeResult(out, info, error)); // taken once only
    EXPECT_EQ(out.Data[0], 42);

    // Done -> Discard -> idle again, and a new request is accepted.
    ASSERT_TRUE(job.Submit(f, s, 14));
    ASSERT_TRUE(WaitDone(job, seq));
    EXPECT_EQ(seq, 14);
    job.Discard();
    EXPECT_FALSE(job.IsDone(seq));
    EXPECT_TRUE(job.Submit(f, s, 15));
    EXPECT_EQ(e.Runs.load() >= 2, true);
}

TEST(EnhanceJobTest, AFailureEndsTheRequestWithItsTextAndTheNextOneIsAccepted) {
    THeldEnhancer e;
    e.Fail = true;
    e.Release.Set();
    TEnhanceJob job(e.Fn());
    TQXFrame f, out;
    SmallFrame(f, 3);
    SmallFrame(out, 5);
    ASSERT_TRUE(job.Submit(f, TEnhanceSettings(), 2));
    int32_t seq = 0;
    ASSERT_TRUE(WaitDone(job, seq));
    TEnhanceInfo info;
    std::string error;
    EXPECT_FALSE(job.TakeResult(out, info, error));
    EXPECT_EQ(error, "plane too strange");
    EXPECT_EQ(out.Data[0], 5); // the caller's frame keeps the previous result
    EXPECT_FALSE(job.IsDone(seq));
    e.Fail = false;
    ASSERT_TRUE(job.Submit(f, TEnhanceSettings(), 3));
    ASSERT_TRUE(WaitDone(job, seq));
    EXPECT_TRUE(job.TakeResult(out, info, error));
    EXPECT_TRUE(error.empty());
}

TEST(EnhanceJobTest, DestroyingTheJobWaitsForTheRunningEnhancement) {
    THeldEnhancer e;
    std::atomic<bool> finished{false};
    auto job = std::make_unique<TEnhanceJob>(
        [&](TEnhanceInfo& I, const TQXFrame& S, TQXFrame& D, const TEnhanceSettings& St) {
            e.Fn()(I, S, D, St);
            finished = true;
        });
    TQXFrame f;
    SmallFrame(f, 1);
    ASSERT_TRUE(job->Submit(f, TEnhanceSettings(), 1));
    ASSERT_TRUE(e.Started.WaitFor(30000));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.Release.Set();
    });
    job.reset();
    EXPECT_TRUE(finished.load());
    releaser.join();
}

TEST(EnhanceJobTest, TheRealEnhancementRunsOnTheJobsThread) {
    TEnhanceJob job;
    const TPlane p = enhtest::Disc(120, 90);
    TQXFrame f, out, want;
    enhtest::FrameFromPlanes(f, {&p}, 120, 90);
    TEnhanceSettings s;
    s.Sharpen1 = 2;
    ASSERT_TRUE(job.Submit(f, s, 5));
    int32_t seq = 0;
    ASSERT_TRUE(WaitDone(job, seq));
    TEnhanceInfo info;
    std::string error;
    ASSERT_TRUE(job.TakeResult(out, info, error)) << error;
    EnhanceFrame(info, f, want, s);
    EXPECT_TRUE(enhtest::SameSamples(out, want));
}
