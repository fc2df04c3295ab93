// Frames and settings the stacker must survive: one clear outcome each, nothing else lost.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PlanetFixtures.h"
#include "planet/uPlanetStack.h"

using namespace planettest;

namespace {

TStackStatus StatusOf(TPlanetStacker& S) {
    TStackStatus s;
    S.GetStatus(s);
    return s;
}

std::unique_ptr<TPlanetStacker> FileStacker(int32_t APSize = 0, int32_t LocalPct = 0) {
    TPlanetStackSettings s;
    s.APSize = APSize;
    s.LocalPct = LocalPct;
    auto st = std::make_unique<TPlanetStacker>(s);
    st->SetRefCandidates(1);
    return st;
}

} // namespace

TEST(PlanetBadInput, EmptyTinyAndDarkFramesAreNotStacked) {
    auto st = FileStacker();
    TQXFrame empty;
    st->AddFrame(empty);
    EXPECT_EQ(StatusOf(*st).Rejected, 0); // no pixels: not even counted
    double q = 1;
    EXPECT_FALSE(st->MeasureFrame(empty, q));
    EXPECT_EQ(q, 0);
    TQXFrame tiny;
    tiny.SetSize(15, 15, 1);
    std::fill(tiny.Data.begin(), tiny.Data.end(), uint16_t(200));
    st->AddFrame(tiny);
    TQXFrame dark;
    MakeFrame(dark, TScene{}, 160, 120, 0, 0, 1.0, {}, 255, 0);
    for (size_t i = 0; i < dark.Data.size(); ++i)
        dark.Data[i] = uint16_t(10 + (dark.Data[i] > 40 ? 4 : 0));
    st->AddFrame(dark); // the disc stands less than 2 % of the range above the border
    const TStackStatus s = StatusOf(*st);
    EXPECT_EQ(s.Rejected, 2);
    EXPECT_EQ(s.Frames, 0);
    TQXFrame r;
    st->RenderNow();
    EXPECT_FALSE(st->TakeResult(r));
}

TEST(PlanetBadInput, TheLiveThreadSurvivesEmptyFrames) {
    TPlanetStacker st(TPlanetStackSettings{});
    TQXFrame empty;
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(st.Consume(empty));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!st.IsIdle() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_TRUE(st.IsIdle());
    EXPECT_EQ(StatusOf(st).Frames, 0);
}

TEST(PlanetBadInput, FourChannelFramesStackAsTheyStand) {
    auto st = FileStacker();
    TQXFrame mono, four;
    MakeFrame(mono, TScene{}, 160, 120, 0, 0, 1.0, {}, 255, 0);
    four.SetSize(160, 120, 4);
    four.MaxADU = 255;
    for (size_t i = 0; i < 160 * 120; ++i)
        for (int c = 0; c < 4; ++c)
            four.Data[i * 4 + c] = mono.Data[i];
    st->AddFrame(four);
    st->AddFrame(four);
    st->RenderNow();
    TQXFrame r;
    ASSERT_TRUE(st->TakeResult(r));
    EXPECT_EQ(r.Channels, 4);
    EXPECT_EQ(StatusOf(*st).Frames, 2);
    // A frame of another channel count than the reference is refused.
    st->AddFrame(mono);
    EXPECT_EQ(StatusOf(*st).Rejected, 1);
}

TEST(PlanetBadInput, MaximumAduZeroStillRenders) {
    auto st = FileStacker();
    TQXFrame f;
    MakeFrame(f, TScene{}, 160, 120, 0, 0, 1.0, {}, 255, 0.004);
    f.MaxADU = 0;
    st->AddFrame(f);
    st->RenderNow();
    TQXFrame r;
    ASSERT_TRUE(st->TakeResult(r));
    EXPECT_EQ(r.MaxADU, 65535);
}

TEST(PlanetBadInput, PointsLargerThanHalfTheRegionGiveNoGrid) {
    auto st = FileStacker(48);
    TScene small;
    small.Radius = 20; // a region of 72 x 72 px, less than twice the point size
    TQXFrame f;
    MakeFrame(f, small, 160, 120, 0, 0, 1.0);
    st->AddFrame(f);
    EXPECT_EQ(st->ApCount(), 0);
    int32_t n;
    double mean;
    EXPECT_FALSE(st->GetApStats(n, mean));
    std::vector<float> row(100);
    EXPECT_FALSE(st->MeasureApFrame(f, row));
    st->AddFrame(f);
    EXPECT_EQ(StatusOf(*st).Frames, 2);
}

TEST(PlanetBadInput, ThresholdsOfTheWrongLengthAreIgnored) {
    TScene big;
    big.CX = 160;
    big.CY = 120;
    big.Radius = 80;
    auto st = FileStacker(32, 50);
    TQXFrame f;
    MakeFrame(f, big, 320, 240, 0, 0, 1.0);
    st->AddFrame(f);
    const int32_t a = st->ApCount();
    ASSERT_GT(a, 9);
    // Far too high thresholds of the wrong length would refuse every frame if they were taken.
    st->SetApThresholds(std::vector<float>(size_t(a + 1), 1e9f));
    st->SetApThresholds({});
    MakeFrame(f, big, 320, 240, 0.5, 0.5, 1.0, {}, 255, 0.004, 3);
    st->AddFrame(f);
    EXPECT_EQ(StatusOf(*st).Frames, 2);
    // The right length is taken.
    st->SetApThresholds(std::vector<float>(size_t(a), 1e9f));
    st->AddFrame(f);
    EXPECT_EQ(StatusOf(*st).Frames, 2);
    EXPECT_EQ(StatusOf(*st).Rejected, 1);
    double use;
    ASSERT_TRUE(st->GetApUse(use));
    EXPECT_NEAR(use, 50, 1e-9); // one frame used every point, one none
}
