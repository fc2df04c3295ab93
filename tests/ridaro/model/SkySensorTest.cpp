/*
 * Tests a simulated camera sensor that turns electrons per pixel into whole ADU samples, and the
 * reader that takes gain, read noise, full well and offset from a CSV analysis. SimulateSensor
 * keeps the fixed pattern maps in a cache owned by the caller and rebuilds them when their key
 * changes; on top of them it adds shot noise, cosmic rays, the full well limit, read noise and
 * rounding. Several tests recompute samples from that cache, so they need a SimulateSensor call
 * with the same parameters and window first. Seed 0 turns the random parts off, which allows exact
 * comparisons. The loader tests use small files in a temporary folder, and scipy judges the random
 * generators at the end.
 */
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "ZorvSkySensor.h"
#include "uCommon.h"
#include "uParallel.h"

namespace {

// A sensor without fixed patterns, so a flat frame shows shot noise, read noise and quantum only.
TSensorParams Clean() {
    // Read noise, offset and bit depth keep their defaults, and the amplifier glow is already 0
    // there. Tests that need other values set them afterwards.
    TSensorParams p = DefaultSensorParams();
    p.Prnu = 0;
    p.DarkE = 0;
    p.DarkSpread = 0;
    p.HotFraction = 0;
    p.ColumnNoise = 0;
    p.BiasNoise = 0;
    p.CosmicRate = 0;
    return p;
}

// Samples fill the 16-bit range whatever the bit depth: 12 bits step by 2^(16 - 12) = 16. Depths
// outside 8..16 are clamped, so 4 bits step by 256 and 20 bits by 1.
double Quantum(int32_t bits) {
    return double(1 << (16 - std::clamp(bits, 8, 16)));
}

// The per-frame model as one loop over one generator stream: shot noise pixel by pixel, the
// cosmic rays, then full well, read noise and quantum pixel by pixel. The fixed patterns come from
// the maps SimulateSensor has built into Cache.
std::vector<float> SensorInOneLoop(const TSensorParams& P, const TSensorWindow& W,
                                   const std::vector<float>& El, double Exposure, uint32_t Seed,
                                   const TZorvSensorCache& Cache) {
    const size_t n = size_t(W.Width) * size_t(W.Height);
    std::vector<double> e(n);
    // All random parts draw from this one state. The number and order of draws must match the
    // tested model exactly, as one extra draw shifts every later sample.
    uint32_t s = SensorFrameStream(Seed);
    const double k = DarkFactor(P, P.TempC) * Exposure;
    for (size_t i = 0; i < n; ++i) {
        double v = k * Cache.Dark[i];
        // Electrons of the wrong length are left out altogether, and negative ones count as 0.
        // Dark current is not scaled by the pixel response.
        if (El.size() == n) v += std::max(0.0f, El[i]) * double(Cache.Prnu[i]);
        // Seed 0 takes the mean itself and makes no draw.
        e[i] = Seed != 0 ? LcgPoisson(s, v) : v;
    }
    const int32_t bin = std::max(W.Bin, 1);
    // The number of physical pixels in one binned pixel, which scales the area, the full well and
    // the read noise variance.
    const double f = double(bin) * bin;
    if (Seed != 0 && P.CosmicRate > 0) {
        // Pixel size comes in micrometres and the cosmic rate is per square centimetre and second,
        // hence the factor 1e-4.
        const double area = (P.PixelUm * 1e-4) * (P.PixelUm * 1e-4);
        // The hit count is drawn after the shot noise of the last pixel, so its place in the
        // stream depends on how many draws those pixels took. There is no limit of one track per
        // pixel here. The cases used stay far below it: 640 x 480 at bin 2, rate 50 and 30 s
        // expects about 1493 hits on 307200 pixels.
        const int32_t hits =
            int32_t(LcgPoisson(s, area * f * double(W.Width) * double(W.Height) * P.CosmicRate * Exposure));
        // Each track is added to the electrons before the full well is applied and moves the
        // shared generator state on.
        for (int32_t i = 0; i < hits; ++i)
            AddCosmicRay(s, e, W.Width, W.Height, bin);
    }
    const double q = Quantum(P.Bits);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Clipping comes before the read noise, so a full pixel still scatters around its limit.
        double v = std::min(e[i], f * P.FullWellE);
        // The read noise of the physical pixels adds in quadrature: bin 2 sums four of them and
        // doubles the noise.
        if (Seed != 0) v += LcgGauss(s) * std::sqrt(f) * P.ReadNoiseE;
        // The sum is formed in float on purpose. In double it could differ in the last bits and
        // tip a sample to the other side of a rounding step.
        const float start = Cache.Bias[i] + float(P.OffsetAdu);
        const double adu = std::rint((v / std::max(P.EPerAdu, 1e-6) + start) / q) * q;
        // The highest sample is the largest multiple of the quantum within 16 bits: 65535 - 15 =
        // 65520 for 12 bits.
        out[i] = float(std::clamp(adu, 0.0, 65535 - (q - 1)));
    }
    return out;
}

} // namespace

TEST(SkySensorTest, GeneratorsAndHashes) {
    uint32_t s = 0;
    const float u = LcgUniform(s);
    EXPECT_EQ(s, 1013904223u);
    // The state advances first, and its upper 24 bits plus one half are scaled by 2^-24. The half
    // keeps the result above 0; at the top, float rounding can bring it to exactly 1.
    EXPECT_EQ(u, (float(1013904223u >> 8) + 0.5f) * 5.9604644775390625e-8f);
    uint32_t t = 5;
    EXPECT_EQ(LcgPoisson(t, 0), 0);
    EXPECT_EQ(LcgPoisson(t, -3), 0);
    EXPECT_EQ(t, 5u); // no draw for an empty rate
    const float h = NoiseHash(290, 10, 20, 0x3C6EF372u);
    // The hash has no state: the same seed, pixel and constant give the same value, and changing
    // the seed or the column changes it. That is what lets a pattern be computed for any pixel in
    // any order.
    EXPECT_EQ(h, NoiseHash(290, 10, 20, 0x3C6EF372u));
    EXPECT_NE(h, NoiseHash(290, 11, 20, 0x3C6EF372u));
    EXPECT_NE(h, NoiseHash(291, 10, 20, 0x3C6EF372u));
    EXPECT_GT(h, 0);
    EXPECT_LE(h, 1);
    TSensorParams p = DefaultSensorParams();
    // The dark current is relative to 20 degrees and doubles every 6, so 26 gives 2. With the
    // doubling step limited to 0.5, half a degree is enough for the same factor.
    EXPECT_EQ(DarkFactor(p, 26), 2);
    p.DarkDoublingC = 0; // at least 0.5
    EXPECT_EQ(DarkFactor(p, 20.5), 2);
    p.HotFraction = 0;
    // A fraction of 0 or less selects no pixel, and one of at least 1 selects every pixel, because
    // the hash lies above 0 and at most at 1.
    EXPECT_FALSE(IsHotPixel(p, 3, 3));
    p.HotFraction = 1.5;
    EXPECT_TRUE(IsHotPixel(p, 3, 3));
    EXPECT_EQ(SensorWindow(10, 20, 0, 1, 2).Bin, 1);
}

TEST(SkySensorTest, GainModelAndHighConversionGain) {
    TSensorParams p;
    TGainModel m = DefaultGainModel();
    GainModelAt(p, m, 200);
    // Gain counts in tenths of a decibel: 200 is 20 dB, a factor of 10, so one ADU is 0.1 e. The
    // read noise joins two parts in quadrature, sqrt(0.1024 + 0.64) = 0.862.
    EXPECT_NEAR(p.EPerAdu, 1 / std::pow(10.0, 1.0), 1e-6);
    EXPECT_NEAR(p.ReadNoiseE, std::sqrt(0.32 * 0.32 + 0.64), 1e-6);
    EXPECT_EQ(p.FullWellE, 15000);
    // From gain 100 on, the full well drops to 30 percent, 4500 e. The call at gain 99 brings back
    // 15000, which shows that the well is computed from the model and not from the value left in
    // p.
    m.HcgGain = 100;
    GainModelAt(p, m, 150);
    EXPECT_NEAR(p.FullWellE, 4500, 1e-9);
    EXPECT_NEAR(p.ReadNoiseE, ReadNoiseAtGain(m, 150), 1e-12);
    GainModelAt(p, m, 99);
    EXPECT_EQ(p.FullWellE, 15000);
}

// Seed 0 switches every random part off: the samples follow the formula exactly.
TEST(SkySensorTest, SeedZeroGivesTheNoiseFreeFormula) {
    // The depths 20 and 4 lie outside the range and behave like 16 and 8.
    for (int32_t bits : {12, 16, 20, 4}) {
        TSensorParams p = DefaultSensorParams();
        p.Bits = bits;
        p.HotFraction = 0.01;
        p.AmpGlow = 30;
        p.EPerAdu = 0.8;
        const TSensorWindow w = SensorWindow(48, 32, 2, 5, 7);
        std::vector<float> el(48 * 32);
        for (size_t i = 0; i < el.size(); ++i)
            el[i] = float((i * 37) % 500) - 20; // some negative: counted as 0
        TZorvSensorCache cache;
        std::vector<float> out;
        const TSensorResult r = SimulateSensor(p, w, el, 30, 0, out, cache);
        EXPECT_EQ(r.CosmicHits, 0);
        ASSERT_EQ(out.size(), el.size());
        const double q = Quantum(bits);
        const double k = DarkFactor(p, p.TempC) * 30;
        for (size_t i = 0; i < out.size(); ++i) {
            // Recomputed from the maps that the call above left in the cache, so this checks the
            // arithmetic per frame and not the patterns.
            double e = k * cache.Dark[i] + std::max(0.0f, el[i]) * double(cache.Prnu[i]);
            // The window is binned 2 x 2, so a sample holds four full wells.
            e = std::min(e, 4 * p.FullWellE);
            const double start = double(cache.Bias[i] + float(p.OffsetAdu));
            const double want = std::clamp(std::rint((e / p.EPerAdu + start) / q) * q, 0.0, 65535 - (q - 1));
            ASSERT_EQ(out[i], float(want)) << bits << " " << i;
            ASSERT_EQ(std::fmod(out[i], q), 0);
        }
    }
}

TEST(SkySensorTest, BitDepthAndFullWellTables) {
    struct {
        int32_t Bits;
        double Quantum, Top;
    } rows[] = {{12, 16, 65520}, {16, 1, 65535}, {20, 1, 65535}, {4, 256, 65280}, {8, 256, 65280}};
    for (const auto& row : rows) {
        TSensorParams p = Clean();
        p.Bits = row.Bits;
        // 1e8 electrons stay below this well, which leaves the converter's range as the limit.
        p.FullWellE = 1e9; // no clipping: the converter's top is the limit
        const TSensorWindow w = SensorWindow(4, 1, 1, 0, 0);
        TZorvSensorCache cache;
        std::vector<float> out;
        SimulateSensor(p, w, {1e8f, 100.0f, 0.0f, 37.0f}, 1, 0, out, cache);
        EXPECT_EQ(out[0], row.Top) << row.Bits;
        // At 1 e per ADU and an offset of 200, 100 electrons give 300. With a quantum of 16 that
        // is 18.75 steps, rounded to 19 x 16 = 304. The empty pixel lies at 12.5 steps, and rint
        // takes the even neighbour: 12 x 16 = 192.
        EXPECT_EQ(out[1], std::rint(300 / row.Quantum) * row.Quantum) << row.Bits;
        EXPECT_EQ(out[2], std::rint(200 / row.Quantum) * row.Quantum) << row.Bits;
        EXPECT_EQ(std::fmod(out[3], row.Quantum), 0) << row.Bits;
    }
    // The binned full well clips before the read noise, once per pixel.
    TSensorParams p = Clean();
    p.Bits = 16;
    p.FullWellE = 1000;
    p.ReadNoiseE = 0;
    p.OffsetAdu = 0;
    TZorvSensorCache cache;
    std::vector<float> out;
    // Bin 2 gives a limit of 4 x 1000 = 4000 e. Reaching the limit already counts as clipped, so
    // the samples of 4000 and 9000 make two.
    const TSensorResult r =
        SimulateSensor(p, SensorWindow(3, 1, 2, 0, 0), {3999.0f, 4000.0f, 9000.0f}, 1, 0, out, cache);
    EXPECT_EQ(r.Clipped, 2);
    EXPECT_EQ(out[0], 3999);
    EXPECT_EQ(out[1], 4000);
    EXPECT_EQ(out[2], 4000);
    // With shot noise, whether the samples near 4000 reach the limit depends on the draw, so the
    // count belongs to this seed.
    const TSensorResult n =
        SimulateSensor(p, SensorWindow(3, 1, 2, 0, 0), {3999.0f, 4000.0f, 9000.0f}, 1, 12345, out, cache);
    EXPECT_EQ(n.Clipped, 2); // the shot noise of 4000 e cannot bring 9000 below the well
}

TEST(SkySensorTest, ElectronsOfTheWrongLengthContributeNothing) {
    TSensorParams p = DefaultSensorParams();
    const TSensorWindow w = SensorWindow(20, 10, 1, 0, 0);
    TZorvSensorCache cache;
    // Equal frames need equal draws: missing, wrong and zero electrons leave the same dark current
    // as the mean of each pixel, so the generator takes the same path. The last call passes one
    // vector as both input and output.
    std::vector<float> none, wrong, right(200, 0.0f);
    SimulateSensor(p, w, {}, 5, 99, none, cache);
    SimulateSensor(p, w, std::vector<float>(199, 1e4f), 5, 99, wrong, cache);
    SimulateSensor(p, w, right, 5, 99, right, cache);
    EXPECT_EQ(none, wrong);
    EXPECT_EQ(none, right);
    // A window without pixels gives no samples and touches nothing.
    std::vector<float> empty(5, 1.0f);
    const TSensorResult r = SimulateSensor(p, SensorWindow(0, 10, 1, 0, 0), {}, 5, 99, empty, cache);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(r.CosmicHits + r.Clipped, 0);
}

// A sub-window's maps are the crop of the whole window's, bit for bit; binned maps are the
// means and sums of the physical pixels.
TEST(SkySensorTest, MapsOfSubWindowsAndBinningFollowThePixels) {
    TSensorParams p = DefaultSensorParams();
    p.HotFraction = 0.02;
    p.AmpGlow = 40;
    p.Width = 120;
    p.Height = 80;
    TZorvSensorCache whole, sub, binned;
    BuildSensorMaps(p, SensorWindow(120, 80, 1, 0, 0), whole);
    BuildSensorMaps(p, SensorWindow(30, 20, 1, 70, 45), sub);
    // The window origin counts in binned pixels: column 10 at bin 2 starts at physical column 20.
    BuildSensorMaps(p, SensorWindow(40, 25, 2, 10, 8), binned);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 30; ++c) {
            const size_t a = size_t(r + 45) * 120 + (c + 70), b = size_t(r) * 30 + c;
            // Exact equality holds because the patterns are hashed from the position on the
            // sensor, not from the position in the window.
            ASSERT_EQ(whole.Prnu[a], sub.Prnu[b]);
            ASSERT_EQ(whole.Dark[a], sub.Dark[b]);
            ASSERT_EQ(whole.Bias[a], sub.Bias[b]);
        }
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 40; ++c) {
            double prnu = 0, dark = 0, bias = 0;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const size_t a = size_t((8 + r) * 2 + j) * 120 + size_t((10 + c) * 2 + i);
                    prnu += whole.Prnu[a];
                    dark += whole.Dark[a];
                    bias += whole.Bias[a];
                }
            const size_t b = size_t(r) * 40 + c;
            // Response and bias are averaged over the four physical pixels, while dark current is
            // summed, since the electrons of a bin add up.
            ASSERT_NEAR(binned.Prnu[b], prnu / 4, 1e-6);
            ASSERT_NEAR(binned.Dark[b], dark, 1e-5 * dark);
            ASSERT_NEAR(binned.Bias[b], bias / 4, 1e-5);
        }
    // One physical pixel against the pattern functions themselves.
    const int x = 77, y = 51;
    const size_t a = size_t(y) * 120 + x;
    EXPECT_EQ(whole.Prnu[a], PrnuFactor(p, x, y));
    // A lognormal spread around 0.5 e. Subtracting 0.045 = 0.3^2 / 2 keeps the mean at 0.5
    // whatever the spread.
    double dark = std::exp(NoiseGauss(290, x, y, 0x2B7E1516u) * 0.3 - 0.045) * 0.5;
    // A hot pixel adds its own lognormal current on top of the normal one. It uses a different
    // hash constant, so the two are independent.
    if (IsHotPixel(p, x, y)) dark += std::exp(0.8 * NoiseGauss(290, x, y, 0x4A1B9D03u)) * 50;
    // The glow falls off exponentially with the distance from its centre. The relative position
    // (1, 0.5) on 120 x 80 pixels is column 119 and row 39.5.
    dark += std::exp(-std::hypot(x - 119.0, y - 39.5) / 150) * 40;
    EXPECT_FLOAT_EQ(whole.Dark[a], float(dark));
    // The column part is hashed with row 0 for every row, so it is constant along a column; the
    // second part differs from pixel to pixel.
    EXPECT_FLOAT_EQ(whole.Bias[a],
                    float(NoiseGauss(290, x, 0, 0x6A09E667u) * 1.5 + NoiseGauss(290, x, y, 0x7F1C2E35u)));
    int hot = 0;
    for (int yy = 0; yy < 80; ++yy)
        for (int xx = 0; xx < 120; ++xx)
            hot += IsHotPixel(p, xx, yy);
    // About 192 hot pixels are expected with a standard deviation near 14, so 50 is a wide limit.
    EXPECT_NEAR(hot, 0.02 * 9600, 50);
}

TEST(SkySensorTest, LargeWindowsAreFilledInBandsWithTheSameResult) {
    TSensorParams p = DefaultSensorParams();
    const TSensorWindow w = SensorWindow(1100, 1000, 1, 3, 4); // above 999999 pixels: threads
    TZorvSensorCache cache;
    BuildSensorMaps(p, w, cache);
    // BuildSensorMaps leaves the key empty. SimulateSensor stores it, so maps built directly are
    // not taken for a finished cache entry.
    EXPECT_TRUE(cache.Key.empty());
    std::vector<float> prnu(cache.Prnu.size()), dark(prnu.size()), bias(prnu.size());
    // The last row is inclusive: 0 to 999 covers the 1000 rows in one call, as the reference for
    // the maps built in bands.
    FillSensorRows(p, w, prnu.data(), dark.data(), bias.data(), 0, 999);
    EXPECT_EQ(prnu, cache.Prnu);
    EXPECT_EQ(dark, cache.Dark);
    EXPECT_EQ(bias, cache.Bias);
}

TEST(SkySensorTest, AWindowTooLargeForMemoryRaisesInsteadOfCrashing) {
    TSensorParams p = DefaultSensorParams();
    TZorvSensorCache cache;
    std::vector<float> out;
    EXPECT_THROW(BuildSensorMaps(p, SensorWindow(INT_MAX, INT_MAX, 1, 0, 0), cache), Exception);
    EXPECT_THROW(SimulateSensor(p, SensorWindow(INT_MAX, INT_MAX, 1, 0, 0), {}, 1, 1, out, cache), Exception);
    // After a failure the key must stay empty, otherwise a later call with the same window would
    // use maps that were never filled.
    EXPECT_TRUE(cache.Key.empty());
    EXPECT_TRUE(cache.Prnu.empty());
}

// A change of the key rebuilds the maps; exposure, gain and temperature do not enter it.
TEST(SkySensorTest, MapsAreRebuiltOnlyWhenTheKeyChanges) {
    TSensorParams p = DefaultSensorParams();
    const TSensorWindow w = SensorWindow(16, 8, 1, 0, 0);
    TZorvSensorCache cache;
    std::vector<float> out;
    SimulateSensor(p, w, {}, 1, 1, out, cache);
    EXPECT_EQ(cache.Key, SensorMapKey(p, w));
    // The text starts with the window, followed by the pattern seed and the sensor size, then the
    // pattern parameters. A new parameter that changes a map has to enter the key, or old maps
    // would be reused.
    EXPECT_EQ(cache.Key, "16 8 1 0 0|290 1936 1096|0.5 0.3 0.01 0.0002 50|0 1 0.5 150|1.5 1");
    cache.Prnu[0] = -7; // a mark that survives as long as the maps are not rebuilt
    TSensorParams q = p;
    // These values act when a frame is computed and not in the maps, so changing them, the
    // exposure and the frame seed together must leave the mark in place.
    q.EPerAdu = 3;
    q.ReadNoiseE = 9;
    q.TempC = 20;
    q.Bits = 16;
    q.OffsetAdu = 1;
    q.FullWellE = 10;
    SimulateSensor(q, w, {}, 60, 2, out, cache);
    EXPECT_EQ(cache.Prnu[0], -7);
    // Each function changes one parameter of a fresh copy. The plus sign turns the lambdas into
    // plain function pointers, which gives the list a single element type.
    for (auto change :
         {+[](TSensorParams& x) { x.Seed = 1; }, +[](TSensorParams& x) { x.DarkE = 0.7; },
          +[](TSensorParams& x) { x.HotFactor = 9; }, +[](TSensorParams& x) { x.GlowX = 0; },
          +[](TSensorParams& x) { x.BiasNoise = 2; }, +[](TSensorParams& x) { x.Width = 100; }}) {
        TSensorParams c = p;
        change(c);
        cache.Prnu[0] = -7;
        SimulateSensor(c, w, {}, 1, 1, out, cache);
        EXPECT_NE(cache.Prnu[0], -7);
        EXPECT_EQ(cache.Key, SensorMapKey(c, w));
    }
    cache.Prnu[0] = -7;
    SimulateSensor(p, SensorWindow(16, 8, 1, 1, 0), {}, 1, 1, out, cache);
    EXPECT_NE(cache.Prnu[0], -7);
}

TEST(SkySensorTest, CosmicRaysArriveAtTheirRate) {
    TSensorParams p = Clean();
    p.PixelUm = 10;
    p.CosmicRate = 5; // (1e-3 cm)^2 x 40000 px x 5 x 100 s = 20 hits per frame
    p.ReadNoiseE = 0;
    const TSensorWindow w = SensorWindow(200, 200, 1, 0, 0);
    TZorvSensorCache cache;
    std::vector<float> out;
    double sum = 0;
    const int frames = 300;
    for (int f = 1; f <= frames; ++f)
        sum += SimulateSensor(p, w, {}, 100, uint32_t(f), out, cache).CosmicHits;
    // A Poisson count has a variance equal to its mean, so the average of 300 frames scatters by
    // sqrt(20 / 300) = 0.26; 4.5 times that allows 1.16.
    EXPECT_NEAR(sum / frames, 20, 4.5 * std::sqrt(20.0 / frames));
    // Their tracks show above the bias; seed 0 has none.
    const TSensorResult hit = SimulateSensor(p, w, {}, 100, 7, out, cache);
    float top = 0;
    for (float v : out)
        top = std::max(top, v);
    EXPECT_GT(hit.CosmicHits, 0);
    // The limit is 80 ADU above the offset of 200, which is where an empty pixel of this sensor
    // lies.
    EXPECT_GT(top, 200 + 16 * 5);
    EXPECT_EQ(SimulateSensor(p, w, {}, 100, 0, out, cache).CosmicHits, 0);
    // The same seed gives the same frame.
    std::vector<float> again;
    // The frame is computed again because the call with seed 0 above has overwritten out.
    SimulateSensor(p, w, {}, 100, 7, out, cache);
    SimulateSensor(p, w, {}, 100, 7, again, cache);
    EXPECT_EQ(out, again);
}

TEST(SkySensorTest, AnyCosmicRateGivesAtMostOneTrackPerPixel) {
    // 1e30 overflowed the hit count; 1e12 made one 5 ms frame of 64 x 48 take seconds.
    TSensorParams p = Clean();
    const TSensorWindow w = SensorWindow(64, 48, 1, 0, 0);
    TZorvSensorCache cache;
    std::vector<float> out;
    for (const double Rate : {1e12, 1e30, 1e300}) {
        p.CosmicRate = Rate;
        // The expected number of hits is far beyond the limit at each rate, so the count is
        // exactly the limit of 3072.
        EXPECT_EQ(SimulateSensor(p, w, {}, 0.005, 3, out, cache).CosmicHits, 64 * 48) << Rate;
        for (float v : out)
            ASSERT_TRUE(v >= 0 && v <= 65535 && v == std::rint(v)) << Rate;
    }
}

TEST(SkySensorTest, GeneratorSkipsAheadAsManyDrawsAsAsked) {
    for (uint32_t start : {0u, 1u, 290u, 0xFFFFFFFFu}) {
        uint32_t s = start;
        for (uint64_t steps = 0; steps < 300; ++steps) {
            // The comparison comes before the draw, so zero steps must return the start itself.
            // Jumping ahead is what lets a band begin in the middle of the stream without making
            // the earlier draws.
            ASSERT_EQ(LcgSkip(start, steps), s) << start << " " << steps;
            LcgUniform(s);
        }
    }
    // The 32-bit generator comes back to its start after 2^32 draws.
    EXPECT_EQ(LcgSkip(12345u, uint64_t(1) << 32), 12345u);
}

// The model split into bands gives the frame of the one-loop model bit for bit, whatever the
// number of bands: seeds, sizes, binnings, windows, cosmic rays, means from zero through the
// normal approximation (above 30 e) to the full well.
TEST(SkySensorTest, BandsGiveTheSamplesOfOneLoop) {
    struct TCase {
        int32_t Width, Height, Bin, X0, Y0;
        uint32_t Seed;
        double CosmicRate, Exposure, Scale;
    };
    const TCase cases[] = {
        {317, 211, 1, 0, 0, 1, 0.02, 10, 1},     {640, 480, 2, 3, 5, 290, 50, 30, 3},
        {129, 700, 3, 0, 0, 0xFFFFFFFFu, 5, 60, 0.2}, {1000, 97, 1, 11, 0, 7, 0, 1, 40},
        {333, 333, 4, 0, 2, 0, 5, 10, 1}, // seed 0: no noise at all
    };
    for (const TCase& c : cases) {
        TSensorParams p = DefaultSensorParams();
        p.Width = c.Width * c.Bin + 7;
        p.Height = c.Height * c.Bin + 9;
        p.CosmicRate = c.CosmicRate;
        p.PixelUm = 9;
        p.AmpGlow = 40;
        p.FullWellE = 4000;
        const TSensorWindow w = SensorWindow(c.Width, c.Height, c.Bin, c.X0, c.Y0);
        // Electrons from none to beyond the well, in a pattern that changes along rows and columns.
        std::vector<float> el(size_t(c.Width) * c.Height);
        // Every seventh pixel is 200 times stronger than its neighbours would be. At scale 1 the
        // others reach about 99 e, which crosses the switch at 30 e, while the strong ones go up
        // to almost 20000 e. The first pixel is -1 and counts as 0.
        for (size_t i = 0; i < el.size(); ++i)
            el[i] = float(c.Scale * double((i * 2654435761u) % 1000) * (i % 7 == 0 ? 20.0 : 0.1) - 1);
        TZorvSensorCache cache;
        std::vector<float> many, one;
        const TSensorResult r = SimulateSensor(p, w, el, c.Exposure, c.Seed, many, cache);
        ActiveParallelCalls += 1000; // as if every band were taken: the caller runs one band
        const TSensorResult r1 = SimulateSensor(p, w, el, c.Exposure, c.Seed, one, cache);
        // The counter is shared by the whole program, so the same amount must come off again right
        // after the call, or later work would also run in one band.
        ActiveParallelCalls -= 1000;
        // This uses the maps in the cache, which the calls above built for the same parameters and
        // window.
        const std::vector<float> loop = SensorInOneLoop(p, w, el, c.Exposure, c.Seed, cache);
        ASSERT_EQ(many.size(), loop.size());
        size_t differ = 0;
        // Comparing the bytes also tells 0 from -0. Counting the differences gives one message for
        // each case instead of one for each pixel.
        for (size_t i = 0; i < loop.size(); ++i)
            differ += std::memcmp(&many[i], &loop[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u) << c.Width << "x" << c.Height << " bin " << c.Bin << " seed " << c.Seed;
        EXPECT_EQ(std::memcmp(one.data(), many.data(), many.size() * sizeof(float)), 0) << c.Seed;
        EXPECT_EQ(r.CosmicHits, r1.CosmicHits);
        EXPECT_EQ(r.Clipped, r1.Clipped);
        // At a rate of 0.02 the first case expects only about 0.01 hits, so a hit is demanded just
        // for the higher rates, where about 200 or more are expected.
        if (c.CosmicRate > 1 && c.Seed != 0) {
            EXPECT_GT(r.CosmicHits, 0) << c.Seed;
        }
        // The margin of 20 percent keeps shot noise and pixel response from bringing the strongest
        // pixel below the full well. Cases that never get near it are left out.
        if (*std::max_element(el.begin(), el.end()) > 1.2 * c.Bin * c.Bin * p.FullWellE) {
            EXPECT_GT(r.Clipped, 0) << c.Seed;
        }
    }
}

// Flat frames without fixed patterns: mean and variance of shot noise, read noise and quantum.
TEST(SkySensorTest, FlatFramesHaveTheExpectedMeanAndVariance) {
    struct {
        double Lambda, EPerAdu, Read;
        int32_t Bits;
    } rows[] = {{500, 2, 3, 16}, {5, 0.25, 3, 16}, {800, 1, 2.5, 12}, {20, 0.5, 1.5, 14}};
    for (const auto& row : rows) {
        TSensorParams p = Clean();
        p.EPerAdu = row.EPerAdu;
        p.ReadNoiseE = row.Read;
        p.Bits = row.Bits;
        p.OffsetAdu = 300;
        // The full well is far above the signal, since clipping would cut off the upper tail and
        // lower the variance.
        p.FullWellE = 1e7;
        const TSensorWindow w = SensorWindow(512, 256, 1, 0, 0);
        TZorvSensorCache cache;
        std::vector<float> out;
        SimulateSensor(p, w, std::vector<float>(512 * 256, float(row.Lambda)), 1, 4242, out, cache);
        double m = 0, m2 = 0;
        for (float v : out)
            m += v;
        m /= double(out.size());
        for (float v : out)
            m2 += (v - m) * (v - m);
        m2 /= double(out.size() - 1);
        const double q = Quantum(row.Bits);
        const double mean = row.Lambda / row.EPerAdu + 300;
        // Shot and read variance are converted to ADU, and rounding adds q^2 / 12. The first row
        // gives (500 + 9) / 4 + 1 / 12 = 127.33; the third, at 12 bits, gives 806.25 + 256 / 12 =
        // 827.58.
        const double var = (row.Lambda + row.Read * row.Read) / (row.EPerAdu * row.EPerAdu) + q * q / 12;
        EXPECT_NEAR(m, mean, 0.02 * (mean - 300) + 0.02) << row.Lambda;
        // The variance of 131072 nearly normal samples scatters by sqrt(2 / 131072), about 0.4
        // percent, so 2 percent leaves ample room.
        EXPECT_NEAR(m2, var, 0.02 * var) << row.Lambda;
    }
}

// Gives each CSV test its own folder and a set of recognisable starting parameters. A test writes
// a file, loads it into a copy of Base and sees from the odd values which fields the loader has
// left alone.
class SkySensorCsvTest : public ::testing::Test {
protected:
    zorvtest::TempDir Dir;
    // The name is the same on every call, so a file has to be loaded before the next one is
    // written.
    std::string Write(const std::string& text) {
        const std::string f = Dir.file("ptc.csv");
        zorvtest::WriteFileBytes(f, text);
        return f;
    }
    // No row in the test files contains these numbers, so finding one after a load means that the
    // field was not set.
    static const TSensorParams& Base() {
        static const TSensorParams p = [] {
            TSensorParams b = DefaultSensorParams();
            b.EPerAdu = 1.234;
            b.ReadNoiseE = 5.678;
            b.FullWellE = 9999;
            b.OffsetAdu = 77;
            return b;
        }();
        return p;
    }
    // Loads and expects a failure with Message, the params untouched.
    void ExpectFailure(const std::string& File, const std::string& Message) {
        TSensorParams p = Base();
        std::string msg;
        EXPECT_FALSE(LoadSensorAnalysis(File, 100, p, msg));
        EXPECT_EQ(msg, Message);
        EXPECT_EQ(p.EPerAdu, Base().EPerAdu);
        EXPECT_EQ(p.ReadNoiseE, Base().ReadNoiseE);
        EXPECT_EQ(p.FullWellE, Base().FullWellE);
        EXPECT_EQ(p.OffsetAdu, Base().OffsetAdu);
    }
};

const char* const kHeader =
    "gain;e_per_adu;read_noise_e;read_noise_adu;full_well_e;dynamic_range_ev;offset_adu;"
    "saturation_adu;r2\r\n";

// The camera program's CSV as it writes it: CRLF, "%d;%.4f;..." rows, failed gains as "%d;;;;;;;;".
std::string CameraCsv() {
    // The row for gain 200 comes before the one for 100, so the loader cannot rely on the file's
    // order.
    std::string s = kHeader;
    const char* row = "%d;%.4f;%.3f;%.3f;%.0f;%.2f;%.1f;%.1f;%.4f\r\n";
    s += fmt::sprintf(row, -1, 3.9, 3.4, 0.872, 15000.0, 12.1, 0.0, 4000.0, 0.9991);
    s += fmt::sprintf(row, 0, 4.0, 3.2, 0.8, 16000.0, 12.29, 210.5, 4000.0, 0.9992);
    s += fmt::sprintf("%d;;;;;;;;\r\n", 50);
    s += fmt::sprintf(row, 200, 1.0, 1.6, 1.6, 4000.0, 11.29, 230.5, 4000.0, 0.9990);
    s += fmt::sprintf(row, 100, 2.0, 2.4, 1.2, 8000.0, 11.7, 220.5, 4000.0, 0.9990);
    return s;
}

TEST_F(SkySensorCsvTest, ReadsTheCameraProgramsFileAndInterpolatesAtTheGain) {
    const std::string f = Write(CameraCsv());
    // The row for gain 50 has no values, so that gain is interpolated between 0 and 100: sqrt(4 x
    // 2) = 2.83 for the factor, (3.2 + 2.4) / 2 = 2.8 for the read noise and 215.5 for the offset.
    // Outside the measured gains the nearest row applies unchanged.
    struct {
        double Gain, EPerAdu, Read, Well, Offset;
    } rows[] = {
        {-5, 3.9, 3.4, 15000, 77},               // below the first row; offset 0 keeps the old
        {0, 4.0, 3.2, 16000, 210.5},             //
        {50, std::sqrt(8.0), 2.8, 12000, 215.5}, // geometric in the factor, linear in the rest
        {150, std::sqrt(2.0), 2.0, 6000, 225.5}, //
        {400, 1.0, 1.6, 4000, 230.5},            // beyond the last row
    };
    for (const auto& r : rows) {
        TSensorParams p = Base();
        // The text is filled beforehand to show that a successful load clears it.
        std::string msg = "x";
        ASSERT_TRUE(LoadSensorAnalysis(f, r.Gain, p, msg)) << msg;
        EXPECT_TRUE(msg.empty());
        EXPECT_NEAR(p.EPerAdu, r.EPerAdu, 1e-12) << r.Gain;
        EXPECT_NEAR(p.ReadNoiseE, r.Read, 1e-12) << r.Gain;
        EXPECT_NEAR(p.FullWellE, r.Well, 1e-9) << r.Gain;
        EXPECT_NEAR(p.OffsetAdu, r.Offset, 1e-9) << r.Gain;
    }
    // Columns by name in any order, other columns ignored, cells trimmed, '+' signs read.
    const std::string g = Write(" READ_NOISE_E;x;E_per_ADU;Gain \n 2.5 ; junk ;+1.5;10\n");
    TSensorParams p = Base();
    std::string msg;
    ASSERT_TRUE(LoadSensorAnalysis(g, 0, p, msg)) << msg;
    EXPECT_EQ(p.EPerAdu, 1.5);
    EXPECT_EQ(p.ReadNoiseE, 2.5);
    EXPECT_EQ(p.FullWellE, Base().FullWellE); // no such column
}

TEST_F(SkySensorCsvTest, EveryFailureHasItsMessage) {
    ExpectFailure(Dir.file("missing.csv"), "file not found: " + Dir.file("missing.csv"));
    ExpectFailure(Write(kHeader), "empty sensor analysis");
    ExpectFailure(Write(""), "empty sensor analysis");
    // The factor and the read noise are both required. Either one missing gives the message that
    // names the two.
    ExpectFailure(Write("gain;e_per_adu;full_well_e\r\n0;1;2\r\n"),
                  "columns e_per_adu / read_noise_e missing");
    ExpectFailure(
        Write(std::string(kHeader) + "0;0;3;1;1;1;1;1;1\r\n100;;2;;;;;;\r\n200;-1;2;;;;;;\r\n50;;;;;;;;\r\n"),
        "no valid row in the sensor analysis");
    // A cell must be a number from start to end. A decimal comma, a word and a number followed by
    // a letter all make the row useless.
    ExpectFailure(Write(std::string(kHeader) + "0;1,5;3;;;;;;\r\n0;abc;3;;;;;;\r\n0;2;3x;;;;;;\r\n"),
                  "no valid row in the sensor analysis");
}

TEST_F(SkySensorCsvTest, NonFiniteCellsAreUnreadable) {
    // "inf" is read by the number parser but is no sensor's value: such cells drop out like
    // empty ones, and a row left without its two values is skipped.
    ExpectFailure(Write("gain;e_per_adu;read_noise_e\n0;inf;3\n100;2;-inf\n200;1e999;1\n"),
                  "no valid row in the sensor analysis");
    // The first row drops out and the second counts as gain 0, which leaves rows at 0 and 1000,
    // the latter without full well and offset.
    const std::string f = Write("gain;e_per_adu;read_noise_e;full_well_e;offset_adu\n"
                                "-1000;inf;inf;1;1\n"
                                "inf;3;4;5;6\n" // an unreadable gain counts as 0
                                "1000;2;3;inf;nan\n");
    for (const double Gain : {-2000.0, 0.0, 500.0, 2000.0}) {
        TSensorParams p = Base();
        std::string msg;
        ASSERT_TRUE(LoadSensorAnalysis(f, Gain, p, msg)) << msg;
        EXPECT_TRUE(std::isfinite(p.EPerAdu) && std::isfinite(p.ReadNoiseE)) << Gain;
        // Up to gain 0 the row with a full well of 5 applies alone. Above it the row at 1000 takes
        // part, and since it has no full well the old value stays.
        EXPECT_EQ(p.FullWellE, Gain <= 0 ? 5.0 : Base().FullWellE) << Gain; // "inf" keeps the old
    }
    // Finite rows so far apart that the interpolation leaves the double range.
    ExpectFailure(Write("gain;e_per_adu;read_noise_e\n0;1;1e308\n200;1;-1e308\n"),
                  "no valid row in the sensor analysis");
}

// scipy judges the per-frame generators: Poisson by chi-squared, Gauss by Kolmogorov-Smirnov.
TEST(SkySensorInterop, GeneratorsPassScipysTests) {
    ZORV_REQUIRE_PYTHON("scipy", "numpy");
    zorvtest::TempDir dir;
    std::ofstream f(dir.file("draws.txt"));
    // The values 29.9 and 31 lie on either side of 30, where the generator changes from exact
    // counting to a rounded normal draw.
    const double lambdas[] = {0.5, 3, 29.9, 31, 1000};
    uint32_t s = 0x12345678u;
    for (double l : lambdas) {
        f << "P " << l;
        for (int i = 0; i < 100000; ++i)
            f << " " << LcgPoisson(s, l);
        f << "\n";
    }
    f << "G";
    f.precision(9);
    for (int i = 0; i < 100000; ++i)
        f << " " << LcgGauss(s);
    f << "\n";
    // The file must be closed before Python opens it, or its last part might still be in the
    // buffer.
    f.close();
    // For each mean the script counts how often each value occurs and compares this with the
    // Poisson distribution, or above 30 with a normal one rounded to whole numbers. The tails are
    // added to the end cells, and cells expecting fewer than 5 are merged, because the chi-squared
    // test is unreliable for sparse ones.
    const auto r = zorvtest::RunPython(R"PY(
import sys
import numpy as np
from scipy import stats
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "P":
        lam = float(f[1]); k = np.array(f[2:], dtype=float).astype(int)
        lo, hi = k.min(), k.max()
        ks = np.arange(lo, hi + 1)
        obs = np.array([(k == v).sum() for v in ks], dtype=float)
        if lam <= 30:
            p = stats.poisson.pmf(ks, lam)
        else:  # the normal branch: a normal draw rounded to whole numbers
            sd = np.sqrt(lam)
            p = stats.norm.cdf((ks + 0.5 - lam) / sd) - stats.norm.cdf((ks - 0.5 - lam) / sd)
        p[0] += (stats.poisson.cdf(lo - 1, lam) if lam <= 30 else stats.norm.cdf((lo - 0.5 - lam) / sd))
        p[-1] += (stats.poisson.sf(hi, lam) if lam <= 30 else stats.norm.sf((hi + 0.5 - lam) / sd))
        exp = p * len(k)
        # merge sparse cells into their neighbours
        o2, e2, ao, ae = [], [], 0.0, 0.0
        for a, b in zip(obs, exp):
            ao += a; ae += b
            if ae >= 5:
                o2.append(ao); e2.append(ae); ao = ae = 0.0
        if ae > 0:
            o2[-1] += ao; e2[-1] += ae
        o2, e2 = np.array(o2), np.array(e2)
        e2 *= o2.sum() / e2.sum()
        print("P", lam, stats.chisquare(o2, e2).pvalue, k.mean(), k.var())
    else:
        x = np.array(f[1:], dtype=float)
        print("G", stats.kstest(x, "norm").pvalue, x.mean(), x.std())
)PY",
                                       {dir.file("draws.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    std::string tag;
    int seen = 0;
    while (out >> tag) {
        if (tag == "P") {
            double lam, pv, mean, var;
            out >> lam >> pv >> mean >> var;
            // The draws start from a fixed state, so the p-value is the same on every run and the
            // limit cannot fail by chance.
            EXPECT_GT(pv, 1e-3) << "lambda " << lam;
            // Five standard errors of the mean of 100000 draws: 0.5 for a mean of 1000.
            EXPECT_NEAR(mean, lam, 5 * std::sqrt(lam / 1e5)) << lam;
        } else {
            double pv, mean, sd;
            out >> pv >> mean >> sd;
            EXPECT_GT(pv, 1e-3);
            EXPECT_NEAR(sd, 1, 0.01);
        }
        ++seen;
    }
    // Five means and one normal sample make six lines. Without this count, empty output would
    // pass.
    EXPECT_EQ(seen, 6) << r.output;
    std::printf("%s", r.output.c_str());
}
