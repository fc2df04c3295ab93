/*
 * Checks how TCalibration corrects a light in place with a dark and a flat. Small frames with
 * hand-worked samples cover the arithmetic, and larger synthetic darks cover finding where a
 * sub-frame lies on the sensor. A test hands the masters in with SetDark and SetFlat, turns them
 * on through separate switches, calls Apply and compares the samples. Apply returns false when an
 * enabled master does not fit the light, and the reason is then read from Describe.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "uCalibration.h"

namespace {

void Fill(TQXFrame& f, int32_t w, int32_t h, int32_t c, uint16_t v) {
    f.SetSize(w, h, c);
    std::fill(f.Data.begin(), f.Data.begin() + f.SampleCount(), v);
}

// A dark with scattered hot pixels over a level floor, or over a mild fixed pattern.
void MakeDark(TQXFrame& d, int32_t w, int32_t h, int HotCount, bool Pattern = true) {
    d.SetSize(w, h, 1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            d.Row(y)[x] = uint16_t(100 + (Pattern ? (x * 7 + y * 13) % 5 : 0));
    // The fixed seed puts the hot pixels at the same places on every run. Two draws may hit one
    // pixel, where the later value wins, so HotCount is an upper limit.
    uint32_t state = 12345;
    for (int i = 0; i < HotCount; ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken.
        const int32_t x = int32_t((state >> 8) % uint32_t(w));
        state = state * 1664525u + 1013904223u;
        const int32_t y = int32_t((state >> 8) % uint32_t(h));
        d.Row(y)[x] = uint16_t(3000 + i);
    }
}

// The light of a sub-frame: the dark's content there plus a flat signal.
void MakeRoiLight(const TQXFrame& dark, int32_t x0, int32_t y0, int32_t w, int32_t h, TQXFrame& light) {
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever light holds.
    ASSERT_TRUE(CropFrame(dark, x0, y0, w, h, light));
    for (int64_t i = 0; i < light.SampleCount(); ++i)
        light.Data[size_t(i)] += 500;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length is compared first because the unsigned difference would wrap round for a tail
    // longer than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(Calibration, NothingEnabledLeavesTheFrameAlone) {
    TCalibration cal;
    TQXFrame dark, light;
    Fill(dark, 4, 4, 1, 50);
    Fill(light, 4, 4, 1, 70000 % 65536);
    // Setting a dark does not switch it on: Apply succeeds and the samples stay at 70000 - 65536 =
    // 4464.
    cal.SetDark(&dark, "d.fits");
    EXPECT_TRUE(cal.HasDark());
    EXPECT_FALSE(cal.HasFlat());
    const std::vector<uint16_t> before = light.Data;
    EXPECT_TRUE(cal.Apply(light));
    EXPECT_EQ(light.Data, before);
}

TEST(Calibration, DarkSubtractionKeepsThePedestalAndClamps) {
    TCalibration cal;
    TQXFrame dark, light;
    Fill(dark, 3, 1, 1, 0);
    dark.Data = {100, 200, 300};
    light.SetSize(3, 1, 1);
    // The sums give 50 - 100 + 200 = 150, 1200 and 65535 - 300 + 200 = 65435; the last is cut to
    // the light's MaxADU, not to the 16-bit limit.
    light.Data = {50, 1200, 65535};
    light.MaxADU = 4095;
    cal.SetDark(&dark, "dark.fits");
    cal.SetDarkEnabled(true);
    EXPECT_TRUE(cal.Apply(light));
    // raw - dark + median(dark) = raw - dark + 200, within 0..MaxADU
    EXPECT_EQ(light.Data, (std::vector<uint16_t>{150, 1200, 4095}));
    EXPECT_EQ(cal.Describe(), "Dark: dark.fits (pedestal 200)\r\nFlat: –");
}

TEST(Calibration, FlatGainIsTheInverseRatioToTheClassMedianAtMostTwenty) {
    TCalibration cal;
    TQXFrame flat, light;
    Fill(flat, 5, 1, 1, 1000);
    // The median is 1000, so the gains are 1, 1, 2, 100 and 1. The 100 is held at 20, which turns
    // the fourth sample into 2000.
    flat.Data = {1000, 1000, 500, 10, 1000};
    Fill(light, 5, 1, 1, 100);
    light.Data = {101, 103, 100, 100, 100};
    cal.SetFlat(&flat, "flat.fits");
    cal.SetFlatEnabled(true);
    EXPECT_TRUE(cal.Apply(light));
    EXPECT_EQ(light.Data, (std::vector<uint16_t>{101, 103, 200, 2000, 100}));
    // Halves round to even.
    flat.Data = {2000, 2000, 1000, 1000, 1000}; // median 1000: gain 0.5 on the first two
    cal.SetFlat(&flat, "f2");
    // The halved samples are 50.5 and 51.5, which go to the even neighbours 50 and 52; rounding
    // halves up would give 51 for the first.
    light.Data = {101, 103, 7, 7, 7};
    cal.Apply(light);
    EXPECT_EQ(light.Data, (std::vector<uint16_t>{50, 52, 7, 7, 7}));
}

TEST(Calibration, BayerFlatHasOneMedianPerMosaicColour) {
    TCalibration cal;
    TQXFrame flat, light;
    flat.SetSize(4, 2, 1);
    flat.SensorType = 2;
    // The medians are 1000, 500 and 250 for R, G and B, so each gain is 1. One median of 500 for
    // the whole frame would turn red into 50 and blue into 200.
    flat.Data = {1000, 500, 1000, 500, 500, 250, 500, 250}; // R G R G / G B G B
    cal.SetFlat(&flat, "bayer");
    cal.SetFlatEnabled(true);
    Fill(light, 4, 2, 1, 100);
    cal.Apply(light);
    EXPECT_EQ(light.Data, std::vector<uint16_t>(8, 100)); // every colour at its own median
}

TEST(Calibration, PedestalIsAddedAfterTheFlatGain) {
    TCalibration cal;
    TQXFrame dark, flat, light;
    Fill(dark, 2, 1, 1, 100);
    flat.SetSize(2, 1, 1);
    flat.Data = {1000, 500}; // median 1000: gains 1 and 2
    Fill(light, 2, 1, 1, 1100);
    cal.SetDark(&dark, "d");
    cal.SetFlat(&flat, "f");
    cal.SetDarkEnabled(true);
    cal.SetFlatEnabled(true);
    EXPECT_TRUE(cal.Apply(light));
    // (1100 - 100) x gain + 100: the pedestal is not scaled by the flat.
    EXPECT_EQ(light.Data, (std::vector<uint16_t>{1100, 2100}));
}

TEST(Calibration, MastersThatDoNotFitAreDroppedAndReported) {
    TCalibration cal;
    TQXFrame dark, flat, light;
    Fill(dark, 8, 8, 1, 10);
    Fill(flat, 8, 8, 3, 1000);
    cal.SetDark(&dark, "d");
    cal.SetFlat(&flat, "rgb flat");
    cal.SetDarkEnabled(true);
    cal.SetFlatEnabled(true);
    Fill(light, 8, 8, 1, 100);
    EXPECT_FALSE(cal.Apply(light)); // the 3-channel flat does not fit: only the dark
    // The level dark gives 100 - 10 + 10, so the samples keep their value.
    EXPECT_EQ(light.Data, std::vector<uint16_t>(64, 100));
    EXPECT_TRUE(EndsWith(cal.Describe(), "\r\n! frame size does not match the calibration"));
    // A 2 x 2 binned light and an unbinned dark: no crop.
    cal.SetFlat(nullptr, "");
    Fill(light, 4, 4, 1, 100);
    light.BinX = light.BinY = 2;
    EXPECT_FALSE(cal.Apply(light));
    EXPECT_TRUE(EndsWith(cal.Describe(), "\r\n! frame size does not match the calibration"));
}

TEST(Calibration, RoiLightIsCalibratedWithTheDarkFoundByItsHotPixels) {
    TCalibration cal;
    TQXFrame dark, light;
    // The floor is level here, so only the hot pixels tell one position from another.
    MakeDark(dark, 400, 300, 300, false);
    cal.SetDark(&dark, "d");
    cal.SetDarkEnabled(true);
    MakeRoiLight(dark, 37, 21, 100, 80, light);
    light.StartX = light.StartY = 0; // a position that would mislead
    TQXFrame crop;
    ASSERT_TRUE(CropFrame(dark, 37, 21, 100, 80, crop));
    // The pedestal is the median of the cropped part of the dark. At most 300 of its 8000 pixels
    // are hot, so it is 100 and every calibrated sample must be 600, those under hot pixels
    // included.
    const int32_t pedestal = FrameMedian(crop);
    EXPECT_TRUE(cal.Apply(light));
    for (int64_t i = 0; i < light.SampleCount(); ++i)
        ASSERT_EQ(light.Data[size_t(i)], 500 + pedestal) << i;
    const std::string d = cal.Describe();
    EXPECT_NE(d.find("\r\n  cropped to 100 × 80 from x 37, y 21 (hot pixels "), std::string::npos) << d;
    // Apply has changed light in place, so the search gets a fresh uncalibrated copy.
    TQXFrame raw;
    MakeRoiLight(dark, 37, 21, 100, 80, raw);
    int32_t x, y, votes, matched;
    EXPECT_TRUE(FindRoiOffset(dark, raw, x, y, votes, matched));
    EXPECT_EQ(x, 37);
    EXPECT_EQ(y, 21);
    EXPECT_GE(votes, 8);
}

TEST(Calibration, WithoutHotPixelsTheRoiPositionDecides) {
    TCalibration cal;
    TQXFrame dark, light;
    MakeDark(dark, 120, 90, 0);
    cal.SetDark(&dark, "d");
    cal.SetDarkEnabled(true);
    MakeRoiLight(dark, 11, 7, 50, 40, light);
    // CropFrame records the origin in the frame; the position fallback depends on it.
    EXPECT_EQ(light.StartX, 11);
    EXPECT_TRUE(cal.Apply(light));
    EXPECT_NE(cal.Describe().find("(by the frame ROI position)"), std::string::npos);
    TQXFrame crop;
    CropFrame(dark, 11, 7, 50, 40, crop);
    // This pixel is x 15, y 10 of the dark, with value 100. The pattern's values 100 to 104 are
    // equally frequent in the crop, so its median is 102 and the result is 600 - 100 + 102 = 602.
    EXPECT_EQ(light.Row(3)[4], 500 + FrameMedian(crop));
}

TEST(Calibration, CropCacheTellsBinningsApart) {
    TCalibration cal;
    TQXFrame dark, light;
    MakeDark(dark, 120, 90, 0);
    cal.SetDark(&dark, "d");
    cal.SetDarkEnabled(true);
    MakeRoiLight(dark, 11, 7, 50, 40, light);
    // This call has to come first, so that a crop for this size and origin already exists when the
    // binned light arrives.
    EXPECT_TRUE(cal.Apply(light));
    // Same size and origin at another binning: the cached crop must not be used.
    MakeRoiLight(dark, 11, 7, 50, 40, light);
    light.BinX = light.BinY = 2;
    EXPECT_FALSE(cal.Apply(light));
    // A refused light must not spoil the dark for the next one that fits.
    MakeRoiLight(dark, 11, 7, 50, 40, light);
    EXPECT_TRUE(cal.Apply(light));
}

TEST(Calibration, CloneIsIndependentOfItsSource) {
    TCalibration cal;
    TQXFrame dark, flat, light;
    Fill(dark, 2, 2, 1, 40);
    Fill(flat, 2, 2, 1, 800);
    cal.SetDark(&dark, "d");
    cal.SetFlat(&flat, "f");
    cal.SetDarkEnabled(true);
    auto copy = cal.Clone();
    // The masters are removed from the source only after cloning, so the copy has to manage
    // without them.
    cal.SetDark(nullptr, "");
    cal.SetFlat(nullptr, "");
    EXPECT_TRUE(copy->HasDark());
    EXPECT_TRUE(copy->HasFlat());
    Fill(light, 2, 2, 1, 100);
    EXPECT_TRUE(copy->Apply(light)); // flat switch was off when cloned
    EXPECT_EQ(light.Data, std::vector<uint16_t>(4, 100));
    EXPECT_EQ(cal.Describe(), "Dark: –\r\nFlat: –");
}

TEST(Calibration, MedianAndSortHelpers) {
    TQXFrame f;
    EXPECT_EQ(FrameMedian(f), 0);
    f.SetSize(4, 1, 1);
    f.Data = {7, 1, 3, 9};
    EXPECT_EQ(FrameMedian(f), 7); // the first value whose count exceeds half (2)
    TIntArr a = {5, 3, 9, 1, 4};
    // Both bounds are indexes and inclusive: 3, 9, 1 at places 1 to 3 are sorted, while the 5 and
    // the 4 outside stay put.
    SortInts(a, 1, 3);
    EXPECT_EQ(a, (TIntArr{5, 1, 3, 9, 4}));
}
