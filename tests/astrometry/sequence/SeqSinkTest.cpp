// The engine's frame sink and the frame level, and what the base host answers by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SeqTestHost.h"

namespace {

// Frames cannot be copied: the helper hands out one that the test keeps.
std::unique_ptr<TQXFrame> Frame(int32_t W, int32_t H, int32_t MaxADU,
                                const std::function<uint16_t(int64_t)>& Value) {
    auto p = std::make_unique<TQXFrame>();
    TQXFrame& f = *p;
    f.Width = W;
    f.Height = H;
    f.MaxADU = MaxADU;
    f.Data.resize(size_t(W) * size_t(H));
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = Value(int64_t(i));
    return p;
}

} // namespace

TEST(SeqSink, FrameLevelMedianAndOddStride) {
    EXPECT_DOUBLE_EQ(FrameLevel(*Frame(10, 10, 4000, [](int64_t) { return 1000; })), 0.25);
    EXPECT_TRUE(std::isnan(FrameLevel(TQXFrame{})));
    EXPECT_TRUE(std::isnan(FrameLevel(*Frame(4, 4, 0, [](int64_t) { return 1; }))));
    // Samples at multiples of Mod read 100, the others 200: a median of 100 shows that only those
    // were sampled (stride 5 for 10^6 samples, 3 for 4·10^5, every sample for 10^5).
    struct Case {
        int32_t w, h, mod;
        double level;
    } cases[] = {{1000, 1000, 5, 0.1}, {800, 500, 3, 0.1}, {500, 200, 3, 0.2}};
    for (const auto& c : cases) {
        const auto f = Frame(c.w, c.h, 1000, [&](int64_t i) { return i % c.mod == 0 ? 100 : 200; });
        EXPECT_DOUBLE_EQ(FrameLevel(*f), c.level) << c.w * c.h;
    }
    // A stride of 2 would sample one colour of a Bayer pattern only.
    const auto bayer = Frame(1000, 400, 1000, [](int64_t i) { return i % 2 == 0 ? 100 : 300; });
    EXPECT_NE(FrameLevel(*bayer), 0.1);
    // Clamped to the maximum; a maximum above 16 bits divides as it is.
    EXPECT_DOUBLE_EQ(FrameLevel(*Frame(4, 4, 100, [](int64_t) { return 5000; })), 1.0);
    EXPECT_DOUBLE_EQ(FrameLevel(*Frame(4, 4, 100000, [](int64_t) { return 50000; })), 0.5);
}

TEST(SeqSink, ArmingRulesTable) {
    auto clock = std::make_shared<TFakeClock>();
    TSeqSink sink(clock);
    TFakeSession session;
    auto fp = Frame(4, 4, 1000, [](int64_t) { return 500; });
    TQXFrame& f = *fp;
    f.Exposure = 2;
    double level = 0, exposure = 0;

    f.StartTick = clock->Now;
    sink.Consume(f); // not armed
    EXPECT_FALSE(sink.TakeResult(level, exposure));
    EXPECT_EQ(session.Received, 0);

    sink.Arm(&session, false, clock->Now, true);
    f.StartTick = clock->Now - 1; // began before the arming
    sink.Consume(f);
    EXPECT_FALSE(sink.TakeResult(level, exposure));
    f.StartTick = clock->Now;
    sink.Consume(f);
    ASSERT_TRUE(sink.TakeResult(level, exposure));
    EXPECT_DOUBLE_EQ(level, 0.5);
    EXPECT_DOUBLE_EQ(exposure, 2);
    EXPECT_EQ(session.Received, 1);
    EXPECT_FALSE(sink.TakeResult(level, exposure)); // taken once
    sink.Consume(f);                                // no longer armed
    EXPECT_EQ(session.Received, 1);

    // Without a start stamp a frame counts only once it cannot have begun before the arming.
    sink.Arm(&session, false, clock->Now, false);
    f.StartTick = 0;
    clock->Now += 2299;
    sink.Consume(f);
    EXPECT_FALSE(sink.TakeResult(level, exposure));
    clock->Now += 1;
    sink.Consume(f);
    ASSERT_TRUE(sink.TakeResult(level, exposure));
    EXPECT_TRUE(std::isnan(level));
    EXPECT_EQ(session.Received, 2);

    // Measuring only stores nothing; disarming forgets the session.
    sink.Arm(&session, true, clock->Now, false);
    f.StartTick = clock->Now;
    sink.Consume(f);
    ASSERT_TRUE(sink.TakeResult(level, exposure));
    EXPECT_DOUBLE_EQ(level, 0.5);
    EXPECT_EQ(session.Received, 2);
    sink.Arm(&session, false, clock->Now, false);
    sink.Disarm();
    sink.Consume(f);
    EXPECT_FALSE(sink.TakeResult(level, exposure));
    EXPECT_EQ(session.Received, 2);
}

// The camera thread hands frames over while the GUI thread arms, takes and disarms: every frame
// stored is one that was taken, and none reaches the session after a disarm.
TEST(SeqSink, HandOverBetweenThreads) {
    auto clock = std::make_shared<TFakeClock>();
    TSeqSink sink(clock);
    TFakeSession session;
    std::atomic<bool> stop{false};
    std::thread camera([&] {
        auto fp = Frame(4, 4, 1000, [](int64_t) { return 500; });
        TQXFrame& f = *fp;
        while (!stop) {
            f.StartTick = clock->Now;
            sink.Consume(f);
        }
    });
    int32_t taken = 0;
    double level = 0, exposure = 0;
    for (int i = 0; i < 20000; ++i) {
        sink.Arm(&session, false, 0, false);
        while (!sink.TakeResult(level, exposure))
            std::this_thread::yield();
        ++taken;
        sink.Disarm();
    }
    stop = true;
    camera.join();
    EXPECT_EQ(session.Received, taken);
}

TEST(SeqSink, BaseHostAnswersWithoutAGuider) {
    TScriptHost host;
    std::string err;
    EXPECT_FALSE(host.TSeqHost::StartGuiding(err));
    EXPECT_EQ(err, "guiding is not available");
    err.clear();
    EXPECT_FALSE(host.TSeqHost::Dither(3, 4, err));
    EXPECT_EQ(err, "guiding is not available");
    EXPECT_FALSE(host.TSeqHost::GetSettleResult(err));
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(host.TSeqHost::GetPierSide(), 0);
    // The base clock never reads 0 and its UTC runs with it.
    auto clock = std::make_shared<TFakeClock>();
    clock->Now = 0;
    TScriptHost zero(clock);
    EXPECT_EQ(zero.NowMs(), 1);
    const TDateTime u0 = zero.TSeqHost::NowUtc();
    clock->Now += 3600000;
    EXPECT_NEAR((zero.TSeqHost::NowUtc() - u0) * 24, 1, 1e-9);
    EXPECT_NEAR((zero.TSeqHost::NowLocal() - zero.NowUtc()) * 24, (NowLocal() - NowUTC()) * 24, 1e-6);
}
