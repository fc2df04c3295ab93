#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "uStretch.h"

TEST(Stretch, HistogramBinsAndMosaicColours) {
    TQXFrame f;
    f.SetSize(4, 2, 1);
    f.MaxADU = 4095;
    const uint16_t v[8] = {4095, 5000, 16, 0, 1, 2, 3, 4};
    std::copy(v, v + 8, f.Data.begin());
    THistogram h;
    ComputeHistogram(f, h);
    EXPECT_EQ(h.Channels, 1);
    EXPECT_EQ(h.Bins[0][255], 2); // 5000 counted as 4095
    EXPECT_EQ(h.Bins[0][1], 1);
    EXPECT_EQ(h.Full[4095], 2);
    EXPECT_EQ(h.MaxAll, 4095);
    EXPECT_EQ(h.MinAll, 0);
    EXPECT_EQ(h.Count[0], 0); // a mono frame leaves the per-colour fields alone
    EXPECT_EQ(ChannelMedian(h, 1), 0);
    f.SensorType = 2; // RGGB: row 0 R G R G, row 1 G B G B
    ComputeHistogram(f, h);
    EXPECT_EQ(h.Channels, 3);
    EXPECT_EQ(h.Count[0], 2);
    EXPECT_EQ(h.Count[1], 4);
    EXPECT_EQ(h.Count[2], 2);
    EXPECT_EQ(h.Sum[0], 4095 + 16);
    EXPECT_EQ(h.Min[2], 2);
    EXPECT_EQ(h.Max[2], 4);
    EXPECT_EQ(h.Total, 8);
}

TEST(Stretch, AutoStretchFlatAndCrowded) {
    TQXFrame f;
    f.SetSize(100, 100, 1);
    std::fill(f.Data.begin(), f.Data.begin() + 10000, 1000);
    THistogram h;
    ComputeHistogram(f, h);
    TStretchParams p;
    AutoStretch(p, h, 0.25, -2.8);
    EXPECT_NEAR(p.Black, (1000 - 2.8 * 1.4826) / 65535, 1e-12); // MAD 1
    const double x = (1000.0 / 65535 - p.Black) / (1 - p.Black);
    EXPECT_NEAR(MidtoneTransfer(x, p.Midtone), 0.25, 1e-9); // the median lands on the target
    // A dark field with a small saturated disc: linear up to the 99.95th percentile.
    for (int y = 0; y < 100; ++y)
        for (int xx = 0; xx < 100; ++xx) {
            const bool disc = (xx - 50) * (xx - 50) + (y - 50) * (y - 50) < 36;
            f.Data[size_t(y * 100 + xx)] = disc ? 65535 : uint16_t(1000 + (xx * 7 + y * 3) % 20);
        }
    ComputeHistogram(f, h);
    AutoStretch(p, h, 0.25, -2.8);
    EXPECT_EQ(p.Midtone, 0.5);
    EXPECT_DOUBLE_EQ(p.White, 1.0);
    THistogram empty;
    TQXFrame none;
    ComputeHistogram(none, empty);
    AutoStretch(p, empty, 0.25, -2.8);
    EXPECT_EQ(p.Black, 0);
    EXPECT_EQ(p.Midtone, 0.5);
}

TEST(Stretch, LutRenderAndNightMode) {
    TChannelStretch ch;
    DefaultChannelStretch(ch);
    TRgbLUT lut;
    BuildDisplayLut(DefaultStretch(), ch, 4095, lut);
    ASSERT_EQ(lut[0].size(), 4096u);
    for (int k : {0, 1, 2047, 4000, 4095})
        EXPECT_EQ(lut[2][size_t(k)], uint8_t(std::nearbyint(255.0 * k / 4095)));

    // A 3 x 3 RGGB mosaic: the last column and row come from blocks that overlap the first.
    TQXFrame f;
    f.SetSize(3, 3, 1);
    f.SensorType = 2;
    f.MaxADU = 255;
    const uint16_t v[9] = {200, 100, 50, 60, 20, 10, 30, 40, 9};
    std::copy(v, v + 9, f.Data.begin());
    BuildDisplayLut(DefaultStretch(), ch, 255, lut);
    TBitmap32 bmp;
    RenderFrame(f, lut, true, bmp);
    ASSERT_EQ(bmp.Width, 3);
    // Block (0,0): R 200, G (100+60)/2 = 80, B 20.
    EXPECT_EQ(bmp.Pixels[0], 0xFFC85014u);
    // Block starting at x = 1 (odd phase): R is (2,0) = 50, G (100+10)/2 = 55, B (1,1) = 20.
    EXPECT_EQ(bmp.Pixels[2], 0xFF323714u);
    for (uint32_t p : bmp.Pixels)
        EXPECT_NE(p, 0u);
    RenderFrame(f, lut, false, bmp);
    EXPECT_EQ(bmp.Pixels[1], 0xFF646464u); // raw mosaic as grey
    NightModeBitmap(bmp);
    EXPECT_EQ(bmp.Pixels[1], 0xFF640000u);
    TBitmap32 other;
    other.BitsPerPixel = 24;
    other.Width = other.Height = 1;
    other.Pixels = {0x00112233u};
    NightModeBitmap(other);
    EXPECT_EQ(other.Pixels[0], 0x00112233u);
}

TEST(Stretch, ColourBalanceNeedsEnoughStars) {
    TQXFrame f;
    f.SetSize(40, 40, 3);
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = uint16_t(100 + (i % 3) * 50 + (i / 3) % 5);
    THistogram h;
    ComputeHistogram(f, h);
    TChannelStretch p;
    AutoColorBalance(p, f, h);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p[size_t(c)].White - p[size_t(c)].Black, 1.0, 1e-12); // gains 1
    EXPECT_NEAR(p[0].Black, double(ChannelMedian(h, 0) - ChannelMedian(h, 1)) / 65535, 1e-12);
    // Forty bright pixels whose red excess is twice the green one: red gain 0.5.
    for (int i = 0; i < 40; ++i) {
        uint16_t* s = f.Row(i) + size_t(i) * 3;
        s[0] = uint16_t(ChannelMedian(h, 0) + 2000);
        s[1] = uint16_t(ChannelMedian(h, 1) + 1000);
        s[2] = uint16_t(ChannelMedian(h, 2) + 1000);
    }
    ComputeHistogram(f, h);
    AutoColorBalance(p, f, h);
    EXPECT_NEAR(p[0].White - p[0].Black, 2.0, 0.05);
    TChannelStretch m;
    MatchChannelBackgrounds(m, h, p);
    EXPECT_NEAR(m[2].Shift, double(ChannelMedian(h, 1) - ChannelMedian(h, 2)) / 65535, 1e-12);
}

// A histogram counted again into the same object (its tables reused) equals one counted fresh,
// whatever the frames before it were: larger, smaller, mosaic or not, another MaxADU.
TEST(Stretch, ReusedHistogramEqualsAFreshOne) {
    struct Shape {
        int32_t w, h, channels, sensor, maxAdu;
    } shapes[] = {{2000, 1500, 1, 0, 65535}, {40, 30, 1, 0, 65535},   {1200, 900, 1, 2, 65535},
                  {300, 200, 3, 1, 4095},    {2000, 1500, 1, 0, 255}, {17, 3, 1, 3, 65535},
                  {1000, 800, 1, 0, 65535}};
    uint32_t seed = 1;
    THistogram reused;
    for (const Shape& sh : shapes) {
        TQXFrame f;
        f.SetSize(sh.w, sh.h, sh.channels);
        f.SensorType = sh.sensor;
        f.MaxADU = sh.maxAdu;
        for (auto& v : f.Data) {
            seed = seed * 1664525u + 1013904223u;
            v = uint16_t(seed >> 20);
        }
        ComputeHistogram(f, reused);
        THistogram fresh;
        ComputeHistogram(f, fresh);
        EXPECT_EQ(reused.Full, fresh.Full) << f.Width << "x" << f.Height;
        EXPECT_EQ(reused.FullCh, fresh.FullCh);
        EXPECT_EQ(std::memcmp(reused.Bins, fresh.Bins, sizeof fresh.Bins), 0);
        EXPECT_EQ(reused.Total, fresh.Total);
        EXPECT_EQ(reused.Mean, fresh.Mean);
        EXPECT_EQ(reused.Count[1], fresh.Count[1]);
    }
}
