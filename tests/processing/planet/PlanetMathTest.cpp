/*
 * Checks the small numeric building blocks of planetary stacking one at a time: sub-pixel offsets
 * from three costs, ranks and medians, the extent of a disc, the Lanczos table, region
 * accumulation and shift-field lookup. The tests share no state and can run in any order. Expected
 * values come from hand-worked cases, from a second calculation such as a full sort, or from the
 * other resampling path. Random inputs have fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "planet/uPlanetAccum.h"
#include "planet/uPlanetQuality.h"

TEST(PlanetMath, ParabolaOffsetFindsTheVertexAndRefusesFlatOrMissingCosts) {
    struct Case {
        double A, B, C, Want;
    } cases[] = {
        {4, 1, 0, 0.5 * 4 / 3.0 > 0.5 ? 0.5 : 0.5 * 4 / 3.0}, // (4 - 0) * 0.5 / 3, clamped
        {1, 0, 1, 0},
        {2, 1, 4, (2 - 4) * 0.5 / 4},
        {1, 1, 1, 0},         // no curvature
        {1, 1 - 1e-13, 1, 0}, // below 1e-12
        {-1, 0, -1, 0},       // a maximum keeps its sign rule: k < 0 is still a vertex
        {-3, 0, -1, std::clamp((-3 + 1) * 0.5 / -4.0, -0.5, 0.5)},
        {std::numeric_limits<double>::max(), 1, 2, 0},
    };
    // The expected offset is (A - C) / 2 over the curvature A - 2B + C, limited to half a step.
    // For 2, 1, 4 that is -1 / 4 = -0.25, towards the cheaper left side. The largest double stands
    // for a missing cost and must give 0, not an overflowed quotient.
    for (const Case& c : cases)
        EXPECT_NEAR(ParabolaOffset(c.A, c.B, c.C), c.Want, 1e-12) << c.A << " " << c.B << " " << c.C;
}

TEST(PlanetMath, MedianOfFewTakesTheUpperMiddle) {
    float a[] = {3, 1, 2};
    EXPECT_EQ(MedianOfFew(a, 3), 2);
    float b[] = {4, 1, 3, 2};
    EXPECT_EQ(MedianOfFew(b, 4), 3); // index 4 div 2 of 1 2 3 4
}

TEST(PlanetMath, RankThresholdIsTheSmallestOfTheBestShare) {
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(0, 1);
    for (int32_t n : {1, 2, 5, 20, 199, 200}) {
        std::vector<float> v(static_cast<size_t>(n));
        for (float& x : v)
            x = u(g);
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t pct : {-5, 1, 30, 50, 99, 100, 250}) {
            const int32_t p = std::clamp(pct, 1, 100);
            const int32_t best = int32_t(std::ceil(n * p / 100.0));
            // The best share is rounded up, so at least one value is kept. For n = 5 and 30
            // percent, ceil(1.5) = 2 values are kept and the threshold is sorted[3], the smaller
            // of the two. Percentages outside 1..100 act like the nearest limit.
            EXPECT_EQ(RankThreshold(v, pct), sorted[size_t(n - best)]) << n << " " << pct;
        }
    }
    EXPECT_EQ(RankThreshold({}, 50), -1);
}

TEST(PlanetMath, DiscExtentWalksOverSmallGaps) {
    // Counts 0 0 1 1 1 0 0 1 1 0 0 0 1: from the centre 4 the walk right passes the gap of two and
    // stops at the gap of three.
    const std::vector<int32_t> c = {0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1};
    // To the right the last filled index is 8, 4 away from the centre; to the left it is 2, 2
    // away. The larger distance plus half a pixel gives 4.5.
    EXPECT_DOUBLE_EQ(DiscExtent(c, 4.0), std::max(8 - 4.0, 4 - 2.0) + 0.5);
    // The walk starts at the last index; the distance is still measured from the centre given.
    EXPECT_DOUBLE_EQ(DiscExtent(c, 100.0), 100 - 12 + 0.5);
    EXPECT_DOUBLE_EQ(DiscExtent({}, 3.0), 0.5);
}

TEST(PlanetMath, LanczosRowsSumToOneAndRowZeroIsTheIdentity) {
    // The bound is inclusive because the table has one row more than kLanczosPhases: the last row
    // is a shift by a whole pixel, which moves the identity from tap 2 to tap 3.
    for (int32_t i = 0; i <= kLanczosPhases; ++i) {
        double s = 0;
        for (int32_t k = 0; k < 6; ++k)
            s += LanczosTable[i][k];
        EXPECT_NEAR(s, 1.0, 1e-6) << i;
    }
    for (int32_t k = 0; k < 6; ++k)
        EXPECT_NEAR(LanczosTable[0][k], k == 2 ? 1.0 : 0.0, 1e-7);
    for (int32_t k = 0; k < 6; ++k)
        EXPECT_NEAR(LanczosTable[kLanczosPhases][k], k == 3 ? 1.0 : 0.0, 1e-7);
    // Half a pixel: symmetric about the two middle taps.
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_NEAR(LanczosTable[512][k], LanczosTable[512][5 - k], 1e-7);
}

namespace {
// With Edges set, the frame is a checkerboard of blocks 3 wide and 5 high holding 100 or 60000,
// and Seed has no effect. All channels of a pixel are then equal; otherwise each sample is drawn
// separately.
void RandomFrame(TQXFrame& f, int32_t W, int32_t H, int32_t C, uint32_t Seed, bool Edges) {
    f.SetSize(W, H, C);
    std::mt19937 g(Seed);
    std::uniform_int_distribution<int> u(0, 65535);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int32_t c = 0; c < C; ++c)
                f.Data[(size_t(y) * W + x) * C + c] =
                    uint16_t(Edges ? (((x / 3 + y / 5) & 1) ? 60000 : 100) : u(g));
}
} // namespace

TEST(PlanetMath, BothResamplingPathsAgreeAndStayInsideTheirCell) {
    for (bool edges : {false, true}) {
        TQXFrame f;
        RandomFrame(f, 60, 50, 3, 7, edges);
        // The region samples up to x = 29 + 12.37 = 41.37 and y = 23 + 9.81 = 32.81, well inside
        // the 60 x 50 frame, so every weight must come out as 1.
        const int32_t RW = 30, RH = 24;
        const double OX = 12.37, OY = 9.81;
        std::vector<double> s1(size_t(RW) * RH * 3, 0), s2 = s1;
        std::vector<float> w1(size_t(RW) * RH, 0), w2 = w1, buf;
        TPlanetAccumJob job;
        job.Source = &f;
        job.OX = OX;
        job.OY = OY;
        job.RW = RW;
        job.RH = RH;
        job.Channels = 3;
        AccumulateRegion(job, s1, w1, buf);
        // A field of zero shifts sends every pixel down the per-pixel path.
        const std::vector<float> zero(9, 0.0f);
        TPlanetField z{3, 3, 8, zero.data()};
        job.Dx = &z;
        job.Dy = &z;
        AccumulateRegion(job, s2, w2, buf);
        for (int32_t v = 0; v < RH; ++v)
            for (int32_t w = 0; w < RW; ++w)
                for (int32_t c = 0; c < 3; ++c) {
                    const size_t i = (size_t(v) * RW + w) * 3 + c;
                    ASSERT_NEAR(s1[i], s2[i], 0.02 + 2e-6 * std::fabs(s1[i])) << w << " " << v;
                    // Result pixel (0, 0) samples (12.37, 9.81), so its cell is columns 12 and 13,
                    // rows 9 and 10. Lanczos has negative side lobes and would overshoot at the
                    // 100 to 60000 steps, so these bounds hold only if the result is limited to
                    // its cell.
                    const double sx = w + OX, sy = v + OY;
                    const int32_t ix = int32_t(std::floor(sx)), iy = int32_t(std::floor(sy));
                    double lo = 1e9, hi = -1;
                    for (int32_t j = 0; j < 2; ++j)
                        for (int32_t k = 0; k < 2; ++k) {
                            const double a = f.Data[(size_t(iy + j) * 60 + ix + k) * 3 + c];
                            lo = std::min(lo, a);
                            hi = std::max(hi, a);
                        }
                    ASSERT_GE(s1[i], lo);
                    ASSERT_LE(s1[i], hi);
                }
        for (float x : w1)
            ASSERT_EQ(x, 1.0f);
    }
}

TEST(PlanetMath, PixelsOutsideTheFrameGetNoWeightAndEdgesRepeat) {
    TQXFrame f;
    RandomFrame(f, 20, 20, 1, 3, false);
    std::vector<double> s(size_t(10) * 10, 0);
    std::vector<float> w(size_t(10) * 10, 0), buf;
    TPlanetAccumJob job;
    job.Source = &f;
    job.OX = -3.25; // columns 0..2 fall more than half a pixel outside
    job.OY = 0;
    job.RW = 10;
    job.RH = 10;
    job.Channels = 1;
    AccumulateRegion(job, s, w, buf);
    for (int32_t v = 0; v < 10; ++v)
        for (int32_t c = 0; c < 10; ++c)
            EXPECT_EQ(w[size_t(v) * 10 + c], c + job.OX < -0.5 ? 0.0f : 1.0f) << c;
    // Column 3 lies at -0.25: clamped onto column 0, so it takes the edge sample exactly.
    for (int32_t v = 0; v < 10; ++v)
        EXPECT_NEAR(s[size_t(v) * 10 + 3], f.Data[size_t(v) * 20], 1.0);
}

TEST(PlanetMath, InterpolateFieldHoldsAtCentresAndEdges) {
    // 3 x 3 points of size 8 (step 4): centres at 4, 8, 12 by the field's rule.
    const std::vector<float> v = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    // The field refers to the numbers through a raw pointer, so v must outlive f and must not be
    // resized.
    TPlanetField f{3, 3, 8, v.data()};
    EXPECT_DOUBLE_EQ(InterpolateField(f, 4, 4), 0);
    EXPECT_DOUBLE_EQ(InterpolateField(f, 12, 12), 22);
    EXPECT_DOUBLE_EQ(InterpolateField(f, 6, 4), 0.5);
    EXPECT_DOUBLE_EQ(InterpolateField(f, 0, 0), 0);
    EXPECT_DOUBLE_EQ(InterpolateField(f, 99, 99), 22);
    // x = 8 is the centre of column 1 and y = 10 lies halfway between rows 1 and 2, so the result
    // is the mean of 11 and 21.
    EXPECT_DOUBLE_EQ(InterpolateField(f, 8, 10), 16);
}
