/*
 * Checks DebayerBilinear on small mosaics whose results can be worked out by hand, then on larger
 * ones through properties that must hold at any size. A pixel keeps its own sample and gets the
 * other two colours as truncated averages of the neighbours inside the frame. The tests also fix
 * how the pattern shifts with offset and origin, what metadata passes to the result, how tiny,
 * empty and unsuitable sources are treated, and that splitting the work into bands changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "uDebayer.h"
#include "uParallel.h"

namespace {

// Samples are given row by row and must number W * H, since the copy relies on the size set just
// before. Offsets and origin are left alone, so a new frame has red at the top left.
void Mosaic(TQXFrame& F, int32_t W, int32_t H, const std::vector<uint16_t>& Samples) {
    F.SetSize(W, H, 1);
    F.SensorType = 2;
    std::copy(Samples.begin(), Samples.end(), F.Data.begin());
}

// Colour frames are interleaved, so pixel X starts 3 * X samples into its row.
std::array<uint16_t, 3> Rgb(const TQXFrame& F, int32_t X, int32_t Y) {
    const uint16_t* p = F.Row(Y) + X * 3;
    return {p[0], p[1], p[2]};
}

using A3 = std::array<uint16_t, 3>;

} // namespace

TEST(Debayer, TwoByTwoKeepsOwnSamplesAndAveragesTheRest) {
    TQXFrame src, dst;
    // The red pixel keeps 100, gets green (50 + 70) / 2 = 60 and takes blue from the only blue
    // sample, 30. The two green pixels keep 50 and 70 instead of the average.
    Mosaic(src, 2, 2, {100, 50, 70, 30}); // R G / G B
    DebayerBilinear(src, dst);
    ASSERT_EQ(dst.Width, 2);
    ASSERT_EQ(dst.Height, 2);
    ASSERT_EQ(dst.Channels, 3);
    EXPECT_EQ(Rgb(dst, 0, 0), (A3{100, 60, 30}));
    EXPECT_EQ(Rgb(dst, 1, 0), (A3{100, 50, 30}));
    EXPECT_EQ(Rgb(dst, 0, 1), (A3{100, 70, 30}));
    EXPECT_EQ(Rgb(dst, 1, 1), (A3{100, 60, 30}));
}

TEST(Debayer, BordersCountOnlyNeighboursInsideTheFrame) {
    // 3 x 3 RGGB:  R0 G1 R2 / G3 B4 G5 / R6 G7 R8
    TQXFrame src, dst;
    Mosaic(src, 3, 3, {1000, 10, 1002, 30, 444, 50, 1006, 70, 1008});
    DebayerBilinear(src, dst);
    EXPECT_EQ(Rgb(dst, 0, 0), (A3{1000, (10 + 30) / 2, 444})); // the one blue neighbour
    EXPECT_EQ(Rgb(dst, 1, 1), (A3{(1000 + 1002 + 1006 + 1008) / 4, (10 + 30 + 50 + 70) / 4, 444}));
    // A green pixel on the top edge: red comes from left and right only, and its own 10 stays
    // although the greens 30 and 50 are also in reach.
    EXPECT_EQ(Rgb(dst, 1, 0), (A3{(1000 + 1002) / 2, 10, 444}));
    EXPECT_EQ(Rgb(dst, 0, 1), (A3{(1000 + 1006) / 2, 30, 444}));
    EXPECT_EQ(Rgb(dst, 2, 2), (A3{1008, (50 + 70) / 2, 444}));
    // truncating, not rounding: (10 + 30 + 50 + 70 + 1) / 4 would round up
    Mosaic(src, 3, 3, {1000, 11, 1002, 30, 444, 50, 1006, 70, 1008});
    DebayerBilinear(src, dst);
    EXPECT_EQ(Rgb(dst, 1, 1)[1], (11 + 30 + 50 + 70) / 4);
}

TEST(Debayer, OffsetsAndOriginShiftThePhase) {
    struct TCase {
        int32_t OffX, OffY, StartX, StartY;
        int ColourAt00; // 0 red, 1 green, 2 blue
    };
    // Offset and origin add up and only the parity counts: offset 1 with origin 1 is even again
    // and gives red, origin 3, 5 is odd in both directions and gives blue. An origin of -1 has to
    // count as odd, which a remainder of -1 in C++ could easily miss.
    const TCase cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {0, 0, 1, 0, 1}, {0, 1, 0, 0, 1},
        {1, 1, 0, 0, 2}, {0, 0, 3, 5, 2}, {1, 0, 1, 0, 0}, {0, 0, -1, 0, 1},
    };
    for (const TCase& c : cases) {
        TQXFrame src, dst;
        Mosaic(src, 4, 4, std::vector<uint16_t>(16, 10));
        // The only sample that differs. It shows up in the channel of the pixel's own colour,
        // while the other two average samples of 10, so the position of 999 reveals the pattern.
        src.Data[0] = 999;
        src.BayerOffsetX = c.OffX;
        src.BayerOffsetY = c.OffY;
        src.StartX = c.StartX;
        src.StartY = c.StartY;
        DebayerBilinear(src, dst);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(Rgb(dst, 0, 0)[size_t(ch)], ch == c.ColourAt00 ? 999 : 10)
                << c.OffX << c.OffY << c.StartX << c.StartY << " channel " << ch;
    }
}

TEST(Debayer, UniformMosaicStaysUniformAtAnySizeAndPhase) {
    // Averaging equal values changes nothing, so any deviation means a wrong neighbour count.
    // Dividing the sum of two neighbours at a border by four, for instance, would give 500.
    for (auto [w, h] : {std::pair{2, 3}, {5, 2}, {7, 9}, {64, 33}, {129, 130}})
        for (int phase = 0; phase < 4; ++phase) {
            TQXFrame src, dst;
            Mosaic(src, w, h, std::vector<uint16_t>(size_t(w * h), 1000));
            src.BayerOffsetX = phase & 1;
            src.BayerOffsetY = phase >> 1;
            DebayerBilinear(src, dst);
            const bool all = std::all_of(dst.Data.begin(), dst.Data.begin() + dst.SampleCount(),
                                         [](uint16_t v) { return v == 1000; });
            EXPECT_TRUE(all) << w << " x " << h << " phase " << phase;
        }
}

TEST(Debayer, MetadataTravelsAndTheResultIsColour) {
    TQXFrame src, dst;
    Mosaic(src, 6, 4, std::vector<uint16_t>(24, 7));
    src.MaxADU = 4095;
    src.BinX = src.BinY = 2;
    src.StartX = 10;
    src.Exposure = 2.5;
    src.Gain = 120;
    src.FrameNo = 42;
    src.ExtraCards = "FILTER  = 'L'";
    DebayerBilinear(src, dst);
    // The one property here that does not travel: the source had type 2, but the result is no
    // longer a mosaic, and keeping the type could get it debayered again.
    EXPECT_EQ(dst.SensorType, 1);
    EXPECT_EQ(dst.MaxADU, 4095);
    EXPECT_EQ(dst.BinX, 2);
    EXPECT_EQ(dst.StartX, 10);
    EXPECT_EQ(dst.Exposure, 2.5);
    EXPECT_EQ(dst.Gain, 120);
    EXPECT_EQ(dst.FrameNo, 42);
    EXPECT_EQ(dst.ExtraCards, src.ExtraCards);
}

TEST(Debayer, FramesNarrowerOrLowerThanTwoGetZeros) {
    for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {9, 1}}) {
        TQXFrame src, dst;
        // Fills the destination with 555 first, so that samples left from the earlier image would
        // be noticed if the function only changed the size.
        dst.SetSize(20, 20, 3); // an earlier, larger image
        std::fill(dst.Data.begin(), dst.Data.end(), uint16_t(555));
        Mosaic(src, w, h, std::vector<uint16_t>(size_t(w * h), 1234));
        src.Exposure = 3;
        DebayerBilinear(src, dst);
        EXPECT_EQ(dst.Width, w);
        EXPECT_EQ(dst.Height, h);
        EXPECT_EQ(dst.Channels, 3);
        EXPECT_EQ(dst.SensorType, 1);
        // Metadata is carried over even though there is no picture to compute.
        EXPECT_EQ(dst.Exposure, 3);
        EXPECT_TRUE(std::all_of(dst.Data.begin(), dst.Data.begin() + dst.SampleCount(),
                                [](uint16_t v) { return v == 0; }))
            << w << " x " << h;
    }
}

TEST(Debayer, EmptySourceGivesEmptyDestinationAndBadSourcesAreRefused) {
    // The source is never given a size, which is how an empty frame looks. The destination must
    // lose its old picture rather than keep showing it.
    TQXFrame src, dst;
    dst.SetSize(4, 4, 3);
    DebayerBilinear(src, dst);
    EXPECT_LT(dst.Width, 1);
    EXPECT_EQ(dst.Channels, 1);

    src.SetSize(4, 4, 3);
    // Three channels cannot be a mosaic, so the source is refused.
    EXPECT_THROW(DebayerBilinear(src, dst), Exception);
    src.SetSize(4, 4, 1);
    // The result needs three times the samples of the source, so working in place would destroy
    // the mosaic while it is still being read. The refusal has to come before the destination is
    // resized.
    EXPECT_THROW(DebayerBilinear(src, src), Exception);
    EXPECT_EQ(src.Channels, 1); // untouched
}

TEST(Debayer, SameResultOnOneBandAndOnAll) {
    TQXFrame src, a, b;
    std::mt19937 rng(5);
    // An odd width and height keep the frame from dividing evenly, so bands may start on either
    // row of the pattern.
    src.SetSize(1001, 777, 1);
    src.SensorType = 2;
    src.StartX = 1;
    for (int64_t i = 0; i < src.SampleCount(); ++i)
        src.Data[size_t(i)] = uint16_t(rng());
    DebayerBilinear(src, a);
    // The counter is shared by the whole process, so the same amount is taken off again right
    // after the call. Otherwise later work would stay on one band too.
    ActiveParallelCalls += 1000; // as if every worker were busy: one band in the caller
    DebayerBilinear(src, b);
    ActiveParallelCalls -= 1000;
    // Exact equality, because a row at a band's edge must still read its neighbours from the
    // adjoining band.
    EXPECT_TRUE(std::equal(a.Data.begin(), a.Data.begin() + a.SampleCount(), b.Data.begin()));
}
