/*
 * Feeds small synthetic frames into the stacking functions and compares the arrays with values
 * that can be worked out by hand. Most tests follow the same path: fill a frame, allocate the
 * stack arrays, accumulate or drizzle, then read the mean, count and spread of single pixels. The
 * rest check the frame weight, the background estimate, the hole filling of the render and the
 * rounding to 16 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stack/uLiveStack.h"

using namespace LiveStack;

namespace {

// SetSize has to come first because it decides SampleCount. Only that many samples are written, so
// Data may be longer than the frame.
void Flat(TQXFrame& F, int32_t W, int32_t H, int32_t C, uint16_t V) {
    F.SetSize(W, H, C);
    std::fill(F.Data.begin(), F.Data.begin() + F.SampleCount(), V);
}

// Passed for both per-channel arguments, so the means can be compared with the raw sample values.
// Three entries serve frames of one and of three channels.
const double kZero[3] = {0, 0, 0};

// Five flat noise-free frames (Count 5 everywhere), then one frame whose pixel (2, 2) has the
// given values; answers whether that pixel was rejected.
bool SixthFrameRejected(int32_t C, const std::vector<int32_t>& Dev, double ClipSigma = 3) {
    TStackArrays S;
    S.Allocate(8, 8, C);
    TQXFrame F;
    int64_t Cov = 0;
    // The five identical frames leave the variance at zero, so the sixth is judged against the
    // variance floor alone.
    for (int i = 0; i < 5; ++i) {
        Flat(F, 8, 8, C, 1000);
        EXPECT_EQ(AccumulateFrame(S, F, {}, kZero, kZero, true, ClipSigma, 1, Cov), 0);
    }
    Flat(F, 8, 8, C, 1000);
    // Samples are interleaved: with three channels pixel (2, 2) is number 18 and owns samples 54
    // to 56.
    for (int32_t c = 0; c < C; ++c)
        F.Data[size_t(2 * 8 + 2) * size_t(C) + size_t(c)] = uint16_t(1000 + Dev[size_t(c)]);
    const int32_t Rej = AccumulateFrame(S, F, {}, kZero, kZero, true, ClipSigma, 1, Cov);
    // A rejected sample must not be counted, so the pixel stays at 5.
    EXPECT_EQ(S.Count[2 * 8 + 2], Rej ? 5.0f : 6.0f);
    return Rej == 1;
}

} // namespace

TEST(LiveStackAccum, FirstFrameIsCopiedWhereItCoversAndUncoveredPixelsKeepTheirValues) {
    TQXFrame F;
    F.SetSize(40, 30, 1);
    // A ramp gives every pixel its own value, so a wrong offset or row stride shows up in the
    // means.
    for (int32_t i = 0; i < 40 * 30; ++i)
        F.Data[size_t(i)] = uint16_t(100 + i);
    TStackArrays S;
    S.Allocate(40, 30, 1);
    int64_t Cov = 0;
    // Stack (x, y) reads the frame at (x + 10, y): the last ten columns are not covered.
    EXPECT_EQ(AccumulateFrame(S, F, {1, 0, 10, 0}, kZero, kZero, true, 3, 1, Cov), 0);
    // Columns 0 to 29 read frame columns 10 to 39, in all 30 rows: 900 pixels.
    EXPECT_EQ(Cov, 30 * 30);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            const size_t p = size_t(y * 40 + x);
            if (x < 30) {
                EXPECT_FLOAT_EQ(S.Mean[p], F.Data[size_t(y * 40 + x + 10)]);
                EXPECT_EQ(S.Count[p], 1);
            } else {
                EXPECT_EQ(S.Mean[p], 0);
                EXPECT_EQ(S.Count[p], 0);
            }
            // Holds for covered pixels too, as a single sample has no spread.
            EXPECT_EQ(S.M2[p], 0);
        }
}

TEST(LiveStackAccum, ClippingStartsWithTheSixthFrameAtTwiceTheSigmaOverTheVarianceFloor) {
    // Count 5: t = (1 + 4/4) * 3 = 6 ADU over the floor of 1 ADU².
    struct {
        int32_t Dev;
        bool Rejected;
    } Cases[] = {{5, false}, {-5, false}, {7, true}, {-7, true}, {200, true}};
    for (const auto& c : Cases)
        EXPECT_EQ(SixthFrameRejected(1, {c.Dev}), c.Rejected) << c.Dev;
    // A ClipSigma below 1 acts as 1: threshold 2 ADU.
    EXPECT_FALSE(SixthFrameRejected(1, {1}, 0.5));
    // With the sigma raised to 1 the threshold is (1 + 4/4) * 1 = 2 ADU, so 1 passes and 3 does
    // not.
    EXPECT_TRUE(SixthFrameRejected(1, {3}, 0.5));

    // The fifth frame is never clipped.
    TStackArrays S;
    S.Allocate(4, 4, 1);
    TQXFrame F;
    int64_t Cov = 0;
    for (int i = 0; i < 4; ++i) {
        Flat(F, 4, 4, 1, 1000);
        AccumulateFrame(S, F, {}, kZero, kZero, true, 3, 1, Cov);
    }
    Flat(F, 4, 4, 1, 5000);
    // The outlier goes in unclipped: (4 * 1000 + 5000) / 5 = 1800.
    EXPECT_EQ(AccumulateFrame(S, F, {}, kZero, kZero, true, 3, 1, Cov), 0);
    EXPECT_FLOAT_EQ(S.Mean[0], 1800);
}

TEST(LiveStackAccum, ThreeChannelRuleAddsAbsoluteDeviations) {
    // t² Σs² = 36 x 3 = 108 ADU².
    struct {
        // The absolute deviations are added first and the sum is squared: {5, -5, 0} gives 10² =
        // 100, just under 108. Summing the squares instead would give {4, 4, 4} only 48 and let it
        // pass.
        std::vector<int32_t> Dev;
        bool Rejected;
    } Cases[] = {
        {{3, 3, 3}, false}, // 81
        {{4, 4, 4}, true},  // 144
        {{8, -8, 0}, true}, // opposite deviations must not cancel: 256
        {{5, -5, 0}, false},
    };
    for (const auto& c : Cases)
        EXPECT_EQ(SixthFrameRejected(3, c.Dev), c.Rejected) << c.Dev[0] << " " << c.Dev[1] << " " << c.Dev[2];
}

TEST(LiveStackAccum, OneColumnAndOneRowStacksStayInsideTheFrame) {
    for (auto [W, H] : {std::pair{1, 50}, std::pair{50, 1}, std::pair{1, 1}}) {
        TQXFrame F;
        F.SetSize(W, H, 1);
        for (int32_t i = 0; i < W * H; ++i)
            F.Data[size_t(i)] = uint16_t(500 + 3 * i);
        TStackArrays S;
        S.Allocate(W, H, 1);
        int64_t Cov = 0;
        AccumulateFrame(S, F, {}, kZero, kZero, false, 3, 1, Cov);
        // In a stack one pixel wide or high each pixel lies on the border, and it must still count
        // as covered.
        EXPECT_EQ(Cov, W * H);
        for (int32_t i = 0; i < W * H; ++i)
            EXPECT_FLOAT_EQ(S.Mean[size_t(i)], 500 + 3 * i) << W << "x" << H;
    }
}

TEST(LiveStackAccum, WeightsFollowNoiseAndFwhmWithinTheirClamp) {
    const double N2[1] = {20}, N10[1] = {100}, N1[1] = {10};
    // Noise 20 against a reference of 10 gives (10 / 20)² = 0.25. Noise 100 would give 0.01 and is
    // raised to the lower limit of 0.05.
    EXPECT_DOUBLE_EQ(FrameWeight(1, N2, 1, 10, 3, 3), 0.25);
    EXPECT_DOUBLE_EQ(FrameWeight(1, N10, 1, 10, 3, 3), 0.05);
    EXPECT_DOUBLE_EQ(FrameWeight(0, N2, 1, 10, 3, 3), 1);
    // Equal noise leaves only the width to count: (3 / 6)² = 0.25. An unknown width (NaN) or a
    // reference noise of 0 must give the neutral weight 1.
    EXPECT_DOUBLE_EQ(FrameWeight(2, N1, 1, 10, 6, 3), 0.25);
    EXPECT_DOUBLE_EQ(FrameWeight(2, N1, 1, 10, std::numeric_limits<double>::quiet_NaN(), 3), 1);
    EXPECT_DOUBLE_EQ(FrameWeight(1, N1, 1, 0, 3, 3), 1);
}

TEST(LiveStackAccum, BackgroundAndNoiseFromTheSampledHistogram) {
    TQXFrame F;
    Flat(F, 30, 30, 3, 1000);
    // The width of 30 is even, so the parity of i is that of the column: even columns hold 2000,
    // odd ones 2010.
    for (size_t i = 0; i < 900; ++i)
        F.Data[i * 3 + 1] = uint16_t(2000 + (i % 2) * 10);
    double B, N;
    EstimateChannelBackground(F, 0, B, N);
    EXPECT_EQ(B, 1000);
    // A channel without any spread still gets a noise of 0.7413, not 0.
    EXPECT_DOUBLE_EQ(N, 1.4826 * 0.5);
    EstimateChannelBackground(F, 1, B, N);
    EXPECT_EQ(B, 2000); // every third column of 30 is even
}

TEST(LiveStackAccum, DrizzleHolesAreFilledInTheRenderOnly) {
    TQXFrame F;
    Flat(F, 20, 20, 1, 700);
    TStackArrays S;
    S.Scale = 2;
    // Allocate takes the size after scaling: 20 frame pixels times 2.
    S.Allocate(40, 40, 1);
    // The frame lies 5 pixels to the left: the stack's left columns get no drop.
    const int64_t N = DrizzleFrame(S, F, {1, 0, -5, 0}, kZero, 1);
    EXPECT_GT(N, 0);
    EXPECT_EQ(S.WeightSum[20 * 40 + 0], 0);
    const int32_t FirstCovered = [&] {
        for (int32_t x = 0; x < 40; ++x)
            if (S.WeightSum[size_t(20 * 40 + x)] > 0) return x;
        return -1;
    }();
    // Keeps the index FirstCovered - 3 inside row 20, and also stops the test when no pixel was
    // covered (-1).
    ASSERT_GT(FirstCovered, 3);
    EXPECT_FLOAT_EQ(S.Mean[size_t(20 * 40 + 20)], 700);
    std::vector<float> Out;
    TRenderInfo Info;
    RenderFloat(S, TLiveStackSettings{}, Out, false, Info, nullptr, 1, 0);
    EXPECT_FLOAT_EQ(Out[size_t(20 * 40 + FirstCovered - 2)], 700); // within 2 of a covered pixel
    EXPECT_EQ(Out[size_t(20 * 40 + FirstCovered - 3)], 0);         // too far
    EXPECT_EQ(S.WeightSum[size_t(20 * 40 + FirstCovered - 1)], 0); // the arrays keep the hole
    EXPECT_EQ(S.M2[size_t(20 * 40 + 20)], 0);
}

TEST(LiveStackAccum, ResultRoundsHalvesToEvenAndClampsNegativesAndNaN) {
    // 2.5 and 3.5 are both needed: rounding halves up would give 3 and 4, cutting off would give 2
    // and 3, and only rounding to even gives 2 and 4.
    const std::vector<float> In{-5, std::numeric_limits<float>::quiet_NaN(), 70000, 2.5f, 3.5f, 10.4f};
    TQXFrame R;
    R.SetSize(6, 1, 1);
    ConvertToResult(In, R);
    const uint16_t Want[] = {0, 0, 65535, 2, 4, 10};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(R.Data[i], Want[i]) << i;
}
