/*
 * Feeds constant-valued frames to a TFrameAverager and checks the master it builds: rounding,
 * metadata, the end of a series and the memory of the sums. A series runs through Consume until
 * that returns false; Done then tells that it has ended, and GetMaster gives the mean, or null if
 * there is none. The last test does the consuming in a second thread while the first one polls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "uCalibration.h"

namespace {

void Fill(TQXFrame& f, int32_t w, int32_t h, int32_t c, uint16_t v) {
    f.SetSize(w, h, c);
    std::fill(f.Data.begin(), f.Data.begin() + f.SampleCount(), v);
}

} // namespace

TEST(Master, RoundsTheMeanHalvesToEven) {
    struct Case {
        std::vector<uint16_t> Values;
        uint16_t Expected;
    } cases[] = {
        {{10, 11, 11}, 11}, {{10, 10, 11, 11}, 10}, {{11, 11, 12, 12}, 12}, {{65535, 65535}, 65535}, {{0}, 0},
    };
    // A mean halfway between two integers goes to the even one: 10, 10, 11, 11 gives 10.5 and so
    // 10, while 11, 11, 12, 12 gives 11.5 and so 12.
    for (const Case& c : cases) {
        TFrameAverager a(int32_t(c.Values.size()));
        TQXFrame f;
        for (size_t i = 0; i < c.Values.size(); ++i) {
            Fill(f, 3, 2, 1, c.Values[i]);
            f.Exposure = double(i + 1);
            // Consume answers whether it wants more frames, so the frame that completes the series
            // already gets false.
            EXPECT_EQ(a.Consume(f), i + 1 < c.Values.size());
        }
        EXPECT_TRUE(a.Done());
        auto m = a.GetMaster();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Data[5], c.Expected);
        EXPECT_EQ(m->FrameNo, int64_t(c.Values.size()));
        EXPECT_DOUBLE_EQ(m->Exposure, 1.0); // metadata of the first frame
    }
}

TEST(Master, TargetBelowOneAveragesOneFrame) {
    for (int32_t n : {0, -4}) {
        TFrameAverager a(n);
        EXPECT_EQ(a.Target(), 1);
        TQXFrame f;
        Fill(f, 2, 2, 3, 7);
        EXPECT_FALSE(a.Consume(f));
        EXPECT_EQ(a.Count(), 1);
        auto m = a.GetMaster();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Channels, 3);
        EXPECT_EQ(m->Data[11], 7);
    }
}

TEST(Master, SizeChangeEndsTheSeriesWithoutAMaster) {
    TFrameAverager a(5);
    TQXFrame f;
    Fill(f, 4, 4, 1, 10);
    EXPECT_TRUE(a.Consume(f));
    Fill(f, 4, 2, 1, 10);
    EXPECT_FALSE(a.Consume(f));
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(a.Error(), "frame size changed during creation");
    EXPECT_EQ(a.GetMaster(), nullptr);
}

TEST(Master, NothingSummedGivesNoMaster) {
    TFrameAverager a(3);
    EXPECT_EQ(a.GetMaster(), nullptr);
    EXPECT_FALSE(a.Done());
}

TEST(Master, RefusesFramesAfterDoneAndCanBeAskedAgain) {
    TFrameAverager a(2);
    TQXFrame f;
    Fill(f, 2, 2, 1, 100);
    a.Consume(f);
    a.Consume(f);
    Fill(f, 2, 2, 1, 5000);
    EXPECT_FALSE(a.Consume(f));
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(a.GetMaster()->Data[0], 100);
    EXPECT_EQ(a.GetMaster()->Data[3], 100);
}

TEST(Master, LongSeriesSumInDoubles) {
    // 70000 x 65535 does not fit 32 bits; the sums switch to doubles and stay exact.
    TFrameAverager a(70000);
    TQXFrame f;
    Fill(f, 1, 1, 1, 65535);
    for (int i = 0; i < 70000; ++i)
        a.Consume(f);
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(a.GetMaster()->Data[0], 65535);
    EXPECT_EQ(a.SumBytes(), sizeof(double));
}

TEST(Master, SumsAreHalfTheMemoryOfDoubles) {
    TFrameAverager a(20);
    TQXFrame f;
    Fill(f, 100, 50, 1, 1);
    a.Consume(f);
    // Four bytes a sample are enough here: 20 x 65535 = 1310700 fits 32 bits.
    EXPECT_EQ(a.SumBytes(), 100u * 50u * 4u);
}

TEST(Master, ConsumeAndPollFromTwoThreads) {
    TFrameAverager a(200);
    std::thread camera([&] {
        TQXFrame f;
        Fill(f, 64, 64, 1, 3);
        while (a.Consume(f)) {
        }
    });
    while (!a.Done()) {
        (void)a.Count();
        (void)a.GetMaster();
    }
    // The thread uses the averager by reference, so it must end before the averager goes out of
    // scope.
    camera.join();
    EXPECT_EQ(a.GetMaster()->Data[100], 3);
}
