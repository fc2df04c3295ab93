/*
 * Checks how ParallelFor cuts an inclusive index range into bands, runs band 0 in the calling
 * thread and the others on pool threads, and passes failures back. The helpers for worker count,
 * band count and band bounds are tested first with fixed numbers, and later tests use them to work
 * out what a real run must show. Bodies that several threads may run at once share their results
 * through a mutex or atomics. Several tests end by checking that ActiveParallelCalls is back at 0,
 * since a leftover count would shrink the budget of later calls.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "uCommon.h"
#include "uParallel.h"

namespace {

// One call of the body. First and Last are both inclusive, so a band of a single index has First
// == Last.
struct TBandSeen {
    int32_t First, Last, Band;
    bool InCaller;
};

// Runs ParallelFor and records every band call, sorted by band number.
std::vector<TBandSeen> RunAndRecord(int32_t First, int32_t Last, int32_t MinPerBand) {
    std::mutex lock;
    std::vector<TBandSeen> seen;
    const auto caller = std::this_thread::get_id();
    ParallelFor(
        First, Last,
        [&](int32_t f, int32_t l, int32_t b) {
            // Bands may end at the same moment, and push_back on a shared vector needs the lock.
            std::lock_guard<std::mutex> g(lock);
            seen.push_back({f, l, b, std::this_thread::get_id() == caller});
        },
        MinPerBand);
    // The push order depends on thread timing, so sorting by band makes index i in the result mean
    // band i.
    std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.Band < b.Band; });
    return seen;
}

// Derives from std::runtime_error and not from Exception, so a test can tell whether the body's
// own type arrives or an Exception that carries its class name.
class ECustomFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

TEST(Parallel, WorkerBudgetIsProcessorsMinusOneClampedTo16) {
    // One processor still gives one worker, so the budget never drops to 0; 17 processors give 16
    // and 20 give no more.
    for (auto [processors, workers] :
         std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 2}, {8, 7}, {17, 16}, {20, 16}})
        EXPECT_EQ(ParallelWorkersFor(processors), workers) << processors;
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    EXPECT_EQ(ParallelWorkerCount(),
              ParallelWorkersFor(int32_t(std::max(1u, std::thread::hardware_concurrency()))));
}

TEST(Parallel, BandCountFollowsBudgetActiveCallsAndMinimumBandSize) {
    // count, minPerBand, workers, active -> bands
    const std::vector<std::tuple<int64_t, int32_t, int32_t, int32_t, int32_t>> cases{
        {100, 64, 16, 1, 1},                     // short ranges stay in the caller
        {10, 1, 4, 1, 4},    {1000, 4, 1, 1, 1}, // a one- or two-processor machine
        {1000, 4, 16, 2, 8},                     // a nested or concurrent call takes half the budget
        {1000, 4, 7, 3, 2},  {10, 0, 16, 1, 10}, // MinPerBand below 1 counts as 1
        {5, 4, 16, 1, 1},
    };
    // The expected values follow the smaller of count / minPerBand and workers / active, both
    // rounded down and at least 1. For 1000, 4, 7, 3 the size would allow 250 bands, but 7 / 3
    // leaves 2.
    for (auto [count, minPer, workers, active, bands] : cases)
        EXPECT_EQ(ParallelBandCount(count, minPer, workers, active), bands)
            << count << " " << minPer << " " << workers << " " << active;
}

TEST(Parallel, BandsAreContiguousAndCoverTheRange) {
    const auto split = [](int32_t first, int64_t count, int32_t bands) {
        std::vector<std::pair<int32_t, int32_t>> out(size_t(bands), {0, 0});
        for (int32_t i = 0; i < bands; ++i)
            ParallelBandRange(first, count, bands, i, out[i].first, out[i].second);
        return out;
    };
    using R = std::vector<std::pair<int32_t, int32_t>>;
    // Ten indexes do not divide by four, so band i starts at i * 10 / 4 rounded down: 0, 2, 5, 7.
    // Band sizes then differ by at most one.
    EXPECT_EQ(split(0, 10, 4), (R{{0, 1}, {2, 4}, {5, 6}, {7, 9}}));
    // The whole Int32 range splits without overflow.
    const R all = split(INT32_MIN, int64_t(1) << 32, 16);
    EXPECT_EQ(all.front().first, INT32_MIN);
    EXPECT_EQ(all.back().second, INT32_MAX);
    // Widened to 64 bits so that adding 1 to a band's end cannot overflow.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(int64_t(all[i].first), int64_t(all[i - 1].second) + 1);
}

TEST(Parallel, EveryIndexRunsOnceAndBandZeroRunsInTheCaller) {
    for (auto [first, last, minPer] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
             {0, 9, 1}, {-50, 1000, 4}, {7, 7, 1}, {0, 99, 64}, {3, 40, 0}, {INT32_MIN, INT32_MAX, 1}}) {
        const auto seen = RunAndRecord(first, last, minPer);
        // The count is taken in 64 bits because INT32_MIN..INT32_MAX holds 2^32 indexes. The
        // active value is 1 since no other call is running here.
        const int32_t expected =
            std::max(1, ParallelBandCount(int64_t(last) - first + 1, minPer, ParallelWorkerCount(), 1));
        ASSERT_EQ(int32_t(seen.size()), expected) << first << ".." << last;
        // The index the next band must start at. It is 64-bit because after the last band of the
        // full range it becomes INT32_MAX + 1.
        int64_t next = first;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].Band, int32_t(i));
            EXPECT_EQ(seen[i].First, next);
            EXPECT_EQ(seen[i].InCaller, i == 0);
            next = int64_t(seen[i].Last) + 1;
        }
        // Together with the check on each First, this proves there is no gap, overlap or missing
        // tail.
        EXPECT_EQ(next, int64_t(last) + 1);
    }
}

TEST(Parallel, EmptyRangeNeverCallsTheBody) {
    bool called = false;
    ParallelFor(
        5, 4, [&](int32_t, int32_t, int32_t) { called = true; }, 1);
    // The widest reversed range: Last - First would overflow in 32 bits, and a wrapped result
    // could look like a range with indexes in it.
    ParallelFor(
        INT32_MAX, INT32_MIN, [&](int32_t, int32_t, int32_t) { called = true; }, 1);
    EXPECT_FALSE(called);
    EXPECT_EQ(ActiveParallelCalls.load(), 0);
}

TEST(Parallel, BandThreadsHaveAtLeastFourMebibytesOfStack) {
    if (ParallelWorkerCount() < 2) GTEST_SKIP() << "one processor: no band threads";
    std::atomic<size_t> smallest{SIZE_MAX};
    // Two indexes give at most two bands, so just one band writes smallest. That matters because
    // the load, min and store below are not one atomic step.
    ParallelFor(
        0, 1,
        [&](int32_t, int32_t, int32_t band) {
            if (band == 0) return;
            pthread_attr_t attr;
            size_t size = 0;
            // Reads the attributes of the running thread, not the defaults for new ones. The call
            // fills attr with resources of its own, so it must be destroyed afterwards.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            smallest = std::min(smallest.load(), size);
        },
        1);
    EXPECT_GE(smallest.load(), size_t(4194304));
}

TEST(Parallel, FirstFailingBandIsReportedAfterAllBandsEnded) {
    // Four indexes with a minimum of 1 become four bands only if the budget is at least 4;
    // otherwise bands 2 and 3 would not exist.
    if (ParallelWorkerCount() < 4) GTEST_SKIP() << "needs four bands";
    std::atomic<int> completed{0};
    try {
        ParallelFor(
            0, 3,
            [&](int32_t, int32_t, int32_t band) {
                if (band == 2) throw ECustomFailure("band two");
                if (band == 3) throw Exception("band three");
                // Bands 0 and 1 outlast the two failing ones, so completed reaches 2 in time only
                // if ParallelFor waits for them before it throws.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++completed;
            },
            1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // Bands 2 and 3 both fail, in either order of time; the lowest band number decides. The
        // std exception arrives as an Exception whose text is the class name, with its namespace,
        // then a colon and the message.
        EXPECT_STREQ(e.what(), "(anonymous namespace)::ECustomFailure: band two");
    }
    EXPECT_EQ(completed.load(), 2);
    EXPECT_EQ(ActiveParallelCalls.load(), 0);

    // Band 0, in the caller, comes first; the class name of a plain Exception is "Exception".
    try {
        ParallelFor(
            0, 3,
            [&](int32_t, int32_t, int32_t band) {
                if (band == 0) throw Exception("caller band");
                // Bands 1 to 3 fail too, but their errors must give way to that of band 0.
                throw std::logic_error("thread band");
            },
            1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Exception: caller band");
    }
}

// 100 indexes with a minimum of 64 make one band, 100 / 64 = 1. It runs in the caller, and the
// exception keeps its type instead of becoming an Exception with a class name in front.
TEST(Parallel, SingleBandPassesTheBodysOwnException) {
    EXPECT_THROW(ParallelFor(
                     0, 99, [](int32_t, int32_t, int32_t) { throw ECustomFailure("x"); }, 64),
                 ECustomFailure);
    EXPECT_EQ(ActiveParallelCalls.load(), 0);
}

TEST(Parallel, NestedCallTakesHalfTheBudget) {
    int32_t activeInside = 0, innerBands = 0;
    // A range of one index gives one band in the caller, so the plain int variables need no lock.
    ParallelFor(
        0, 0,
        [&](int32_t, int32_t, int32_t) {
            activeInside = ActiveParallelCalls.load();
            innerBands = int32_t(RunAndRecord(0, 9999, 1).size());
        },
        1);
    EXPECT_EQ(activeInside, 1);
    // The inner call counts as the second active one. With 7 workers it gets 7 / 2 = 3 bands; with
    // 1 worker the division gives 0 and the floor of 1 applies.
    EXPECT_EQ(innerBands, std::max(1, ParallelWorkerCount() / 2));
    EXPECT_EQ(ActiveParallelCalls.load(), 0);
}

TEST(Parallel, BandThreadsAreKeptFromCallToCall) {
    if (ParallelWorkerCount() < 2) GTEST_SKIP() << "one processor: no band threads";
    // A mark left in a band thread's own storage is still there in the next call: the bands run
    // on the same threads, not on fresh ones.
    static thread_local int32_t mark = 0;
    const int32_t bands = ParallelBandCount(1000, 1, ParallelWorkerCount(), 1);
    // Sets the mark in each thread that runs a band other than 0. The caller keeps 0, so it cannot
    // pass for a marked pool thread.
    ParallelFor(
        0, 999, [](int32_t, int32_t, int32_t band) { mark = band == 0 ? 0 : 1; }, 1);
    std::atomic<int32_t> marked{0}, threadBands{0};
    for (int call = 0; call < 3; ++call)
        ParallelFor(
            0, 999,
            [&](int32_t, int32_t, int32_t band) {
                if (band == 0) return;
                ++threadBands;
                if (mark == 1) ++marked;
            },
            1);
    // Band 0 is not counted. With 4 bands, three calls give 3 * 3 = 9 thread bands, and each must
    // find the mark from the first call.
    EXPECT_EQ(threadBands.load(), 3 * (bands - 1));
    EXPECT_EQ(marked.load(), threadBands.load());
}

TEST(Parallel, NestedCallsInEveryBandAndCallsFromSeveralThreadsRunEveryIndexOnce) {
    // Each outer band starts an inner call while every pool thread may be busy: the inner bands
    // that find no free thread run in their caller instead of waiting for one.
    constexpr int32_t kOuter = 64, kInner = 500;
    // Each pair of outer index o and inner index i has its own counter at o * 500 + i, so a
    // skipped or repeated index shows up exactly.
    const auto runNested = [&](std::vector<std::atomic<int32_t>>& hits) {
        ParallelFor(
            0, kOuter - 1,
            [&](int32_t f, int32_t l, int32_t) {
                for (int32_t o = f; o <= l; ++o)
                    ParallelFor(
                        0, kInner - 1,
                        [&](int32_t fi, int32_t li, int32_t) {
                            for (int32_t i = fi; i <= li; ++i)
                                hits[size_t(o) * kInner + size_t(i)].fetch_add(1);
                        },
                        1);
            },
            1);
    };
    std::vector<std::vector<std::atomic<int32_t>>> hits(4);
    // Atomics can be neither copied nor moved, so each vector is built at full size and then moved
    // in as a whole.
    for (auto& h : hits)
        h = std::vector<std::atomic<int32_t>>(size_t(kOuter) * kInner);
    std::vector<std::thread> callers;
    // t is captured by value because the loop changes it while the threads start. Each caller has
    // its own counters, but all four compete for the same pool.
    for (size_t t = 0; t < hits.size(); ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                runNested(hits[t]);
        });
    for (auto& c : callers)
        c.join();
    // Read only after all callers are joined; three rounds must leave exactly 3 in every counter.
    for (const auto& h : hits)
        for (const auto& n : h)
            ASSERT_EQ(n.load(), 3);
    EXPECT_EQ(ActiveParallelCalls.load(), 0);
}
