// The whole enhancement on frames: what each setting changes and leaves alone, bad input, the
// write-back rule, the channel alignment with its measured and manual shifts, and the halo step.
#include <gtest/gtest.h>

#include <cmath>

#include "EnhanceFixtures.h"
#include "enhance/uEnhance.h"

using namespace enhtest;

namespace {

// All other settings keep their defaults, so callers that need alignment, halo or manual shifts
// set them on the returned value.
TEnhanceSettings Sharpen(double W0, double W1, double W2) {
    TEnhanceSettings s;
    s.Sharpen0 = W0;
    s.Sharpen1 = W1;
    s.Sharpen2 = W2;
    return s;
}

// The expected samples of one sharpened channel, by the write-back rule.
std::vector<uint16_t> SharpenedChannel(const TQXFrame& F, int32_t C, const TEnhanceSettings& S) {
    TPlane p = PlaneOf(F, C);
    WaveletSharpen(p.data(), F.Width, F.Height, S.Sharpen0, S.Sharpen1, S.Sharpen2);
    std::vector<uint16_t> out(p.size());
    // A MaxADU of 0 or less gives a ceiling of 1, which keeps the clamp range valid.
    const float hi = float(std::max(F.MaxADU, 1));
    // In the default rounding mode nearbyint takes halves to the even neighbour, 2.5 to 2 and 3.5
    // to 4. The clamp has to come before the cast, because converting a float outside the range of
    // uint16_t is undefined.
    for (size_t i = 0; i < p.size(); ++i)
        out[i] = uint16_t(std::clamp(std::nearbyint(p[i]), 0.0f, hi));
    return out;
}

// Samples are interleaved, so pixel 2 of channel 1 in an RGB frame is Data[2 * 3 + 1] = Data[7].
// The fatal assertion leaves only this helper, not the test that calls it.
void ExpectChannel(const TQXFrame& F, int32_t C, const std::vector<uint16_t>& Want) {
    for (size_t i = 0; i < Want.size(); ++i)
        ASSERT_EQ(F.Data[i * F.Channels + C], Want[i]) << "channel " << C << " pixel " << i;
}

} // namespace

TEST(EnhanceSettingsTest, ActiveWhenAnyStepDoesSomething) {
    struct Case {
        TEnhanceSettings S;
        bool Active, Manual;
    };
    TEnhanceSettings off, sharp = Sharpen(0, 0, 0.1), align, halo, tiny, shift;
    align.AutoRgbAlign = true;
    halo.HaloPct = 1;
    // Two shifts just under 0.01 px must not add up to an active one, since each is judged by
    // itself. The next case shows that the limit is inclusive and that the sign doesn't matter:
    // -0.01 counts.
    tiny.ShiftRX = 0.0099;
    tiny.ShiftBY = -0.0099;
    shift.ShiftBY = -0.01;
    for (const Case& c : {Case{off, false, false}, Case{sharp, true, false}, Case{align, true, false},
                          Case{halo, true, false}, Case{tiny, false, false}, Case{shift, true, true}}) {
        EXPECT_EQ(EnhanceIsActive(c.S), c.Active);
        EXPECT_EQ(HasManualShift(c.S), c.Manual);
    }
    TQXFrame f;
    f.SetSize(1999, 2001, 1); // 3,999,999 pixels
    EXPECT_FALSE(IsLargeImage(f));
    // 2000 x 2000 is exactly 4,000,000 pixels, the smallest count treated as large.
    f.SetSize(2000, 2000, 1);
    EXPECT_TRUE(IsLargeImage(f));
}

TEST(EnhanceFrameTest, InactiveSettingsGiveAnExactCopyWithMetadataAndAZeroInfo) {
    const TPlane r = Disc(64, 48), g = Disc(64, 48, 800), b = Disc(64, 48, 600);
    TQXFrame src, dst;
    FrameFromPlanes(src, {&r, &g, &b}, 64, 48);
    src.Exposure = 2.5;
    src.FrameNo = 17;
    // The target starts with another size and the info with old values, so the test fails if the
    // copy keeps the old shape or the info isn't reset.
    dst.SetSize(3, 3, 1);
    TEnhanceInfo info;
    info.Found = true;
    info.RDx = 3;
    EnhanceFrame(info, src, dst, TEnhanceSettings());
    EXPECT_TRUE(SameSamples(src, dst));
    EXPECT_EQ(dst.Exposure, 2.5);
    EXPECT_EQ(dst.FrameNo, 17);
    EXPECT_FALSE(info.Found);
    EXPECT_EQ(info.RDx, 0);
}

TEST(EnhanceFrameTest, FramesWithoutPixelsOrWithFourChannelsAreCopiedUnchanged) {
    TEnhanceSettings s = Sharpen(3, 2, 1);
    s.AutoRgbAlign = true;
    s.HaloPct = 50;
    TQXFrame empty, out;
    // The target starts as 5 x 5 with three channels. Expecting width 0 and one channel afterwards
    // shows that the empty frame's shape was taken over too, instead of an early return leaving
    // the old picture.
    out.SetSize(5, 5, 3);
    TEnhanceInfo info;
    ApplyEnhance(info, empty, out, s);
    EXPECT_EQ(out.Width, 0);
    EXPECT_EQ(out.Channels, 1);

    TQXFrame four;
    four.SetSize(50, 40, 4);
    for (size_t i = 0; i < size_t(four.SampleCount()); ++i)
        four.Data[i] = uint16_t((i * 37) % 4000);
    EnhanceFrame(info, four, out, s);
    EXPECT_TRUE(SameSamples(four, out));
    EXPECT_FALSE(info.Found);
}

// The expected samples come from the sharpening weights alone, so any influence of the alignment,
// halo or shift settings on a single channel shows up as a difference.
TEST(EnhanceFrameTest, MonoFrameGetsOnlyTheSharpeningWhateverTheColourSettings) {
    const TPlane p = Disc(90, 70);
    TQXFrame src, dst;
    FrameFromPlanes(src, {&p}, 90, 70);
    TEnhanceSettings s = Sharpen(1.5, 0.5, 0);
    s.AutoRgbAlign = true;
    s.HaloPct = 80;
    s.ShiftRX = 3;
    TEnhanceInfo info;
    ApplyEnhance(info, src, dst, s);
    EXPECT_FALSE(info.Found);
    ExpectChannel(dst, 0, SharpenedChannel(src, 0, s));
    // Without this check the test would also pass if neither side sharpened anything.
    EXPECT_FALSE(SameSamples(src, dst));
}

TEST(EnhanceFrameTest, WriteBackRoundsHalvesToEvenAndClampsToTheMaximumAdu) {
    // A flat plane stays flat under sharpening, so the samples show the rounding alone: +0.5
    // levels cannot be made, but a negative and an overflowing plane show the clamps.
    TQXFrame src, dst;
    src.SetSize(40, 40, 1);
    src.MaxADU = 0; // treated as 1
    // Sharpening leaves the flat value of 5 as it is, so the 1 in every sample can only come from
    // the ceiling.
    std::fill(src.Data.begin(), src.Data.end(), uint16_t(5));
    TEnhanceInfo info;
    ApplyEnhance(info, src, dst, Sharpen(1, 0, 0));
    for (int32_t i = 0; i < 1600; ++i)
        ASSERT_EQ(dst.Data[size_t(i)], 1);

    // A step edge overshoots below 0 and above 4095 when sharpened hard.
    src.MaxADU = 4095;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x)
            src.Data[size_t(y) * 40 + x] = x < 20 ? 0 : 4095;
    ApplyEnhance(info, src, dst, Sharpen(5, 5, 5));
    // Columns 19 and 20 lie on either side of the edge, where the overshoot is expected. Clamping
    // must hold them at 0 and 4095; a cast without it could wrap them to unrelated values.
    EXPECT_EQ(dst.Data[19], 0);
    EXPECT_EQ(dst.Data[20], 4095);
    // Only the first 1600 samples, 40 x 40, are looked at, which doesn't rely on the buffer ending
    // there.
    EXPECT_EQ(*std::max_element(dst.Data.begin(), dst.Data.begin() + 1600), 4095);

    // Half a pixel of manual red shift averages neighbours: 2.5 -> 2, 3.5 -> 4, 4.5 -> 4.
    TQXFrame rgb;
    rgb.SetSize(8, 8, 3);
    for (int32_t i = 0; i < 64; ++i)
        for (int32_t c = 0; c < 3; ++c)
            rgb.Data[size_t(i) * 3 + c] = uint16_t(2 + i % 8);
    TEnhanceSettings half;
    half.ShiftRX = 0.5;
    ApplyEnhance(info, rgb, dst, half);
    EXPECT_EQ(dst.Data[1 * 3], 2);
    EXPECT_EQ(dst.Data[2 * 3], 4);
    EXPECT_EQ(dst.Data[3 * 3], 4);
    EXPECT_EQ(dst.Data[4 * 3], 6);
    EXPECT_EQ(dst.Data[1 * 3 + 1], 3); // green untouched
}

TEST(EnhanceFrameTest, HaloWithoutSharpeningChangesRedAndBlueButNeverGreen) {
    const int32_t W = 96, H = 96;
    // A white disc with a red fringe just outside it: the fringe is the halo to remove.
    TPlane g = Disc(W, H, 3000), r = g, b = g;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const double d = std::hypot(x - W / 2.0, y - H / 2.0);
            // Red gets 600 extra levels between radius 30 and 36, while green and blue stay equal,
            // so red minus green measures the fringe directly.
            if (d > 30 && d < 36) r[size_t(y) * W + x] += 600;
        }
    TQXFrame src, dst;
    FrameFromPlanes(src, {&r, &g, &b}, W, H);
    TEnhanceSettings s;
    s.HaloPct = 100;
    TEnhanceInfo info;
    ApplyEnhance(info, src, dst, s);
    EXPECT_FALSE(info.Found);
    double fringeBefore = 0, fringeAfter = 0;
    for (int32_t i = 0; i < W * H; ++i) {
        ASSERT_EQ(dst.Data[size_t(i) * 3 + 1], src.Data[size_t(i) * 3 + 1]);
        const double d = std::hypot(i % W - W / 2.0, i / W - H / 2.0);
        // The measured ring is one pixel narrower on both sides than the one drawn, which keeps
        // pixels on its rim out of the sums. The samples are promoted to int before the
        // subtraction, so a red value below green counts as negative instead of wrapping.
        if (d > 31 && d < 35) {
            fringeBefore += src.Data[size_t(i) * 3] - src.Data[size_t(i) * 3 + 1];
            fringeAfter += dst.Data[size_t(i) * 3] - dst.Data[size_t(i) * 3 + 1];
        }
    }
    EXPECT_GT(fringeBefore, 0);
    // At full strength more than half of the fringe has to go. The exact amount is left open.
    EXPECT_LT(fringeAfter, 0.5 * fringeBefore);
}

// The info must hold the measured shifts only: blue is reported at -3 although a manual shift of 1
// is set. In the picture both act together, so blue first returns to green's position and then
// ends one pixel to its right, which is where bWant draws its disc.
TEST(EnhanceFrameTest, AutomaticAlignmentUndoesTheMeasuredShiftAndAddsTheManualOne) {
    const int32_t W = 160, H = 120;
    const TPlane g = Disc(W, H, 3000);
    const TPlane r = Disc(W, H, 3000, 2, -1); // red lies 2 px right and 1 px up of green
    const TPlane b = Disc(W, H, 3000, -3, 2);
    TQXFrame src, dst;
    FrameFromPlanes(src, {&r, &g, &b}, W, H);
    TEnhanceSettings s;
    s.AutoRgbAlign = true;
    s.ShiftBX = 1; // and then blue is moved one pixel right on purpose
    TEnhanceInfo info;
    ApplyEnhance(info, src, dst, s);
    ASSERT_TRUE(info.Found);
    EXPECT_NEAR(info.RDx, 2, 0.05);
    EXPECT_NEAR(info.RDy, -1, 0.05);
    EXPECT_NEAR(info.BDx, -3, 0.05);
    EXPECT_NEAR(info.BDy, 2, 0.05);
    const TPlane rOut = PlaneOf(dst, 0), bOut = PlaneOf(dst, 2);
    const TPlane bWant = Disc(W, H, 3000, 1, 0);
    double rErr = 0, bErr = 0;
    int32_t n = 0;
    // A margin of 20 px leaves out the borders, where shifted planes have no true samples to read.
    // The inner loop counts the compared pixels in n, here 120 x 80 = 9600.
    for (int32_t y = 20; y < H - 20; ++y)
        for (int32_t x = 20; x < W - 20; ++x, ++n) {
            rErr += std::fabs(rOut[size_t(y) * W + x] - g[size_t(y) * W + x]);
            bErr += std::fabs(bOut[size_t(y) * W + x] - bWant[size_t(y) * W + x]);
        }
    // The limit is a mean error of 3 levels on discs drawn with 3000, which leaves room for
    // interpolation at the disc's edge.
    EXPECT_LT(rErr / n, 3.0);
    EXPECT_LT(bErr / n, 3.0);
}

TEST(EnhanceAlignTest, SmallPlanesAreNotMeasuredAndOnlyTheManualShiftApplies) {
    // The width of 39 alone makes the plane too small to measure, as the height of 60 doesn't
    // help.
    const int32_t W = 39, H = 60;
    TPlane g = Disc(W, H), r = Disc(W, H, 1000, 1, 0), b = r;
    double dx = 1, dy = 1;
    EXPECT_FALSE(MeasureChannelShift(r.data(), g.data(), W, H, dx, dy));
    EXPECT_EQ(dx, 0);
    TEnhanceSettings s;
    s.AutoRgbAlign = true;
    s.ShiftRX = 0.005; // below 0.01 px: untouched
    s.ShiftBY = 2;
    TEnhanceInfo info;
    const TPlane r0 = r, b0 = b;
    AlignChannels(r.data(), g.data(), b.data(), W, H, s, info);
    EXPECT_FALSE(info.Found);
    EXPECT_EQ(r, r0);
    TPlane want = b0;
    // A manual shift moves the content, whereas ShiftPlane's arguments move the sampling position,
    // so +2 in the settings equals -2 here.
    ShiftPlane(want.data(), W, H, 0, -2);
    EXPECT_EQ(b, want);
}

// Red at 1.5 px could be measured, but blue at 12 px is out of reach, so red must stay untouched
// as well. Once blue is drawn within reach, the same red plane is shifted.
TEST(EnhanceAlignTest, PlanetaryAlignmentShiftsNothingUnlessBothPlanesAreFound) {
    const int32_t W = 120, H = 100;
    TPlane g = Disc(W, H), r = Disc(W, H, 1000, 1.5, 0), b = Disc(W, H, 1000, 12, 0);
    const TPlane r0 = r, b0 = b;
    TEnhanceInfo info;
    AutoAlignChannels(r.data(), g.data(), b.data(), W, H, info);
    EXPECT_FALSE(info.Found);
    EXPECT_EQ(r, r0);
    EXPECT_EQ(b, b0);
    b = Disc(W, H, 1000, -0.5, 0.75);
    AutoAlignChannels(r.data(), g.data(), b.data(), W, H, info);
    ASSERT_TRUE(info.Found);
    EXPECT_NEAR(info.RDx, 1.5, 0.05);
    EXPECT_NEAR(info.BDy, 0.75, 0.05);
    EXPECT_NE(r, r0);
}

TEST(EnhanceAlignTest, DarkPlanesAndPeakOffsetLimits) {
    const int32_t W = 64, H = 64;
    // An all-zero reference holds nothing to compare with, so the measurement has to report
    // failure even though the other plane shows a disc.
    TPlane g(size_t(W) * H, 0.0f), p = Disc(W, H);
    double dx, dy;
    EXPECT_FALSE(MeasureChannelShift(p.data(), g.data(), W, H, dx, dy));
    struct Case {
        double A, B, C, Want;
    };
    // The expected values follow a parabola through A, B and C at -1, 0 and 1, whose extreme lies
    // at (A - C) / (2 * (A - 2B + C)). For 3, 1, 2 that is 1 / 6. For 10, 1, -5 it would be 2.5
    // and is limited to 0.5. Three equal values make the divisor zero and must give 0.
    for (const Case c :
         {Case{2, 1, 2, 0}, Case{3, 1, 2, 1.0 / 6}, Case{10, 1, -5, 0.5}, Case{1, 1, 1, 0}, Case{0, 1, 0, 0}})
        EXPECT_NEAR(PeakOffset(c.A, c.B, c.C), c.Want, 1e-12) << c.A << " " << c.B << " " << c.C;
}

TEST(EnhanceStepsTest, WaveletLevelsAreIndependentAndZeroWeightsChangeNothing) {
    const int32_t W = 70, H = 50;
    const TPlane src = Noise(W, H, 9);
    TPlane p = src;
    WaveletSharpen(p.data(), W, H, 0, 0, 0);
    EXPECT_EQ(p, src);
    // Linear in the weights: the sum of two single-level results is the two-level result.
    TPlane a = src, b = src, ab = src;
    WaveletSharpen(a.data(), W, H, 0.7, 0, 0);
    WaveletSharpen(b.data(), W, H, 0, 0, 1.3);
    WaveletSharpen(ab.data(), W, H, 0.7, 0, 1.3);
    // Both single-level results contain the source once, so it is subtracted once from their sum.
    // The tolerance covers float rounding.
    for (size_t i = 0; i < src.size(); ++i)
        ASSERT_NEAR(ab[i], a[i] + b[i] - src[i], 2e-3) << i;
    // A flat plane has no detail at all.
    TPlane flat(size_t(W) * H, 123.0f);
    WaveletSharpen(flat.data(), W, H, 4, 4, 4);
    for (float v : flat)
        ASSERT_NEAR(v, 123.0f, 1e-3);
}

// Each of the three calls misses just the condition it tests. The last one has enough pixels and a
// bright disc, so only the strength of 0 can keep the plane unchanged.
TEST(EnhanceStepsTest, HaloNeedsSixtyFourPixelsAStrengthAndABrightStructure) {
    TPlane r = Noise(7, 9, 1), g = Noise(7, 9, 2), b = Noise(7, 9, 3);
    const TPlane r0 = r;
    SuppressHalo(r.data(), g.data(), b.data(), 7, 9, 1); // 63 pixels
    EXPECT_EQ(r, r0);
    TPlane flat(400, 50.0f), fr = Noise(20, 20, 4);
    const TPlane fr0 = fr;
    SuppressHalo(fr.data(), flat.data(), fr.data(), 20, 20, 1); // no excess over the border level
    EXPECT_EQ(fr, fr0);
    TPlane rr = Noise(20, 20, 5), gg = Disc(20, 20);
    const TPlane rr0 = rr;
    SuppressHalo(rr.data(), gg.data(), rr.data(), 20, 20, 0);
    EXPECT_EQ(rr, rr0);
}

// With the corners counted twice the ring has 2 * (W + H) entries. For an even count the upper of
// the two middle values is taken.
TEST(EnhanceStepsTest, BorderMedianTakesTheOuterRingWithCornersTwice) {
    // 3 x 3 with the centre far off: ring values 1..8, corners counted twice -> 12 values.
    const TPlane p = {1, 2, 3, 4, 1000, 5, 6, 7, 8};
    // top 1 2 3, bottom 6 7 8, left 1 4 6, right 3 5 8 -> sorted 1 1 2 3 3 4 5 6 6 7 8 8, [6] = 5
    EXPECT_EQ(BorderMedian(p.data(), 3, 3), 5.0f);
}
