/*
 * Draws defocused stars of known geometry, a bright disc with a darker shadow displaced inside it,
 * and checks that the analysis finds both circles and the shadow's offset again. Ring and Draw
 * serve small frames, BigRing and DrawBig a large one on which the regional analysis must agree
 * with the pass over the whole frame. Fixed random seeds repeat the same noise on each run, so the
 * tolerances are met or missed reproducibly. Failing inputs are checked by their message, and the
 * circle fit and image helpers are tested directly on small hand-computed data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/uCollimation.h"

namespace {

struct Ring {
    // ox, oy is the shadow's centre relative to the disc's, in pixels; the default (3, -4) is an
    // offset of 5. An inner radius of 0 draws no shadow, because no distance is below 0.
    double cx = 128.3, cy = 121.7, outer = 60, inner = 20, ox = 3, oy = -4;
    int32_t size = 256;
    int32_t channels = 1, sensorType = 0;
    double level = 20000, bg = 1000, noise = 15;
    bool hotPixels = false, secondStar = false;
};

// The defocused star drawn 4 x 4 supersampled (so its edges are anti-aliased), with Gaussian
// noise, optional hot pixels and a fainter focused star elsewhere.
void Draw(const Ring& r, TQXFrame& f) {
    f.SetSize(r.size, r.size, r.channels);
    f.SensorType = r.sensorType;
    std::mt19937 rng(3);
    std::normal_distribution<double> n(0, r.noise);
    for (int32_t y = 0; y < r.size; ++y)
        for (int32_t x = 0; x < r.size; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    // The samples lie at -0.375, -0.125, 0.125 and 0.375 around the pixel, so
                    // whole coordinates are pixel centres and the drawn centre needs no half-pixel
                    // correction.
                    const double px = x - 0.375 + sx * 0.25, py = y - 0.375 + sy * 0.25;
                    const bool disc = std::hypot(px - r.cx, py - r.cy) < r.outer;
                    const bool shadow = std::hypot(px - r.cx - r.ox, py - r.cy - r.oy) < r.inner;
                    inside += disc && !shadow;
                }
            // A pixel with 8 of its 16 samples lit gets 1000 + 20000 * 8 / 16 = 11000.
            double v = r.bg + r.level * inside / 16.0;
            if (r.secondStar)
                v += 0.3 * r.level * std::exp(-(std::pow(x - 30, 2) + std::pow(y - 230, 2)) / 8.0);
            for (int32_t c = 0; c < r.channels; ++c)
                f.Row(y)[x * r.channels + c] = uint16_t(std::clamp(std::lrint(v + n(rng)), 0L, 65535L));
        }
    // Written after the noise, so they stay at full scale. The product is reduced before the
    // addition: for i = 7, y is 7 + 259 % 240 = 26. Coordinates stay below 247, which needs a
    // frame at least that large, such as the default 256.
    if (r.hotPixels)
        for (int i = 0; i < 12; ++i) {
            const int32_t x = 5 + 19 * i % 240, y = 7 + 37 * i % 240;
            for (int32_t c = 0; c < r.channels; ++c)
                f.Row(y)[x * r.channels + c] = 65535;
        }
}

} // namespace

TEST(Collimation, MeasuresRingAndShadowCircles) {
    struct Case {
        const char* name;
        Ring r;
    };
    std::vector<Case> cases;
    cases.push_back({"mono 60/20/(3,-4)", Ring{}});
    // The pixels are the same grey values as in the mono case; just the sensor type changes, which
    // sends the frame through the 2 x 2 mean.
    Ring bayer;
    bayer.sensorType = 2;
    cases.push_back({"bayer", bayer});
    Ring rgb;
    rgb.channels = 3;
    rgb.sensorType = 1;
    cases.push_back({"rgb", rgb});
    Ring hot;
    hot.hotPixels = hot.secondStar = true;
    cases.push_back({"hot pixels and a second star", hot});
    Ring centred;
    centred.ox = centred.oy = 0;
    centred.outer = 45;
    centred.inner = 18;
    cases.push_back({"centred 45/18", centred});
    // Here the offset is hypot(7, 2) = 7.28, which is 9.1 % of the radius 80, and the shadow ratio
    // is 25 / 80 = 0.3125.
    Ring far;
    far.outer = 80;
    far.inner = 25;
    far.ox = -7;
    far.oy = 2;
    cases.push_back({"80/25/(-7,2)", far});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQXFrame f;
        Draw(c.r, f);
        TDefocusResult res;
        ASSERT_TRUE(AnalyzeDefocusedStar(&f, res)) << res.Message;
        // The mean of columns x and x + 1 is stored at x but belongs at x + 0.5, so the circles
        // appear half a pixel lower. The offset is a difference of two centres, so the shift
        // cancels and is not applied to it.
        const double shift = c.r.sensorType == 2 ? 0.5 : 0; // the 2 x 2 mean moves both circles
        EXPECT_NEAR(res.Outer.X, c.r.cx - shift, 0.15);
        EXPECT_NEAR(res.Outer.Y, c.r.cy - shift, 0.15);
        EXPECT_NEAR(res.Outer.R, c.r.outer, 0.3);
        EXPECT_NEAR(res.Inner.R, c.r.inner, 0.3);
        EXPECT_NEAR(res.OffsetX, c.r.ox, 0.1);
        EXPECT_NEAR(res.OffsetY, c.r.oy, 0.1);
        const double off = std::hypot(c.r.ox, c.r.oy);
        EXPECT_NEAR(res.Offset, off, 0.1);
        EXPECT_NEAR(res.OffsetPct, 100 * off / c.r.outer, 0.2);
        EXPECT_NEAR(res.ShadowRatio, c.r.inner / c.r.outer, 0.01);
    }
}

TEST(Collimation, EveryFailureHasItsReason) {
    struct Case {
        const char* name;
        Ring r;
        const char* message;
    };
    std::vector<Case> cases;
    Ring narrow;
    narrow.size = 31;
    cases.push_back({"narrow", narrow, "no frame"});
    Ring flat;
    flat.level = 0;
    cases.push_back({"flat", flat, "star is not bright enough"});
    Ring focused;
    focused.outer = 5;
    focused.inner = 0;
    cases.push_back({"focused", focused, "star is not defocused enough"});
    Ring edge;
    // The disc's left edge falls at 60.5 - 60 = 0.5: still inside the frame, but with no
    // background beside it.
    edge.cx = 60.5;
    cases.push_back({"edge", edge, "star is near the frame edge"});
    Ring open;
    open.inner = 0;
    cases.push_back({"unobstructed", open, "secondary shadow is not visible, defocus more"});
    // The shadow leaves a ring just 3 pixels wide. The empty text means that the case accepts any
    // reason, as long as there is one.
    Ring big;
    big.inner = 57;
    big.ox = big.oy = 0;
    cases.push_back({"huge shadow", big, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQXFrame f;
        Draw(c.r, f);
        TDefocusResult res;
        EXPECT_FALSE(AnalyzeDefocusedStar(&f, res));
        EXPECT_FALSE(res.OK);
        if (*c.message) {
            EXPECT_EQ(res.Message, c.message);
        } else {
            EXPECT_FALSE(res.Message.empty());
        }
    }
    TDefocusResult res;
    EXPECT_FALSE(AnalyzeDefocusedStar(nullptr, res));
    EXPECT_EQ(res.Message, "no frame");
}

TEST(Collimation, CircleFitNeedsSixPointsAndDropsOutliers) {
    std::vector<double> xs, ys;
    // 39 steps of 0.157 rad make 6.12 rad, nearly a full circle. The points are exact, so the fit
    // must return centre (10, -3) and radius 7 almost to rounding.
    for (int i = 0; i < 40; ++i) {
        xs.push_back(10 + 7 * std::cos(i * 0.157));
        ys.push_back(-3 + 7 * std::sin(i * 0.157));
    }
    TCircleFit fit;
    EXPECT_FALSE(FitCircle(xs.data(), ys.data(), 5, 0, 0, fit));
    ASSERT_TRUE(FitCircle(xs.data(), ys.data(), 40, 9, -2, fit));
    EXPECT_NEAR(fit.X, 10, 1e-9);
    EXPECT_NEAR(fit.Y, -3, 1e-9);
    EXPECT_NEAR(fit.R, 7, 1e-9);
    EXPECT_EQ(fit.N, 40);
    // One point moves outwards by about 2.7 and one inwards by about 2.5. The robust fit must drop
    // both and nothing else, which leaves 38 of 40 and the exact radius.
    xs[3] += 3;
    ys[9] -= 2.5;
    ASSERT_TRUE(FitCircleRobust(xs.data(), ys.data(), 40, 9, -2, fit));
    EXPECT_NEAR(fit.R, 7, 1e-6);
    EXPECT_EQ(fit.N, 38);
    // Collinear points have no circle.
    std::vector<double> lx = {0, 1, 2, 3, 4, 5, 6}, ly = {0, 0, 0, 0, 0, 0, 0};
    // With every y at 0 the equations for the centre are singular, so the fit has to refuse
    // instead of dividing by zero.
    EXPECT_FALSE(FitCircle(lx.data(), ly.data(), 7, 0, 0, fit));
}

TEST(Collimation, ImageRoutines) {
    TQXFrame f;
    f.SetSize(3, 2, 1);
    f.SensorType = 2;
    const uint16_t v[6] = {1, 2, 3, 4, 5, 6};
    std::copy(v, v + 6, f.Data.begin());
    TImg img;
    FrameToImage(f, img);
    EXPECT_FLOAT_EQ(img.Pix[0], 3);    // (1 + 2 + 4 + 5) / 4
    EXPECT_FLOAT_EQ(img.Pix[2], 4.5f); // last column clamped: (3 + 3 + 6 + 6) / 4
    // The corner has no right or lower neighbour, so the clamped mean takes its own value four
    // times.
    EXPECT_FLOAT_EQ(img.Pix[5], 6);
    TImg blur;
    // With type 0 the pixels are taken as they are, so the checks below work on the plain values 1
    // to 6.
    f.SensorType = 0;
    FrameToImage(f, img);
    BoxBlur(img, 1, blur);
    EXPECT_FLOAT_EQ(blur.Pix[0], 3);    // (1 + 2 + 4 + 5) / 4, clipped box
    EXPECT_FLOAT_EQ(blur.Pix[1], 3.5f); // all six
    EXPECT_DOUBLE_EQ(SampleBilinear(img, 0.5, 0.5), 3);
    // Column 2 is the last one and already counts as outside, as does anything below 0. Callers
    // have to expect NaN there.
    EXPECT_TRUE(std::isnan(SampleBilinear(img, 2, 0)));
    EXPECT_TRUE(std::isnan(SampleBilinear(img, -0.1, 0)));
    double med, sig;
    BackgroundStats(img, med, sig);
    // Of six values the upper middle one is taken, 4 and not the average 3.5. The sorted
    // deviations 0 1 1 2 2 3 give 2 the same way, and 1.4826 scales that to a Gaussian sigma.
    EXPECT_DOUBLE_EQ(med, 4);
    EXPECT_NEAR(sig, 1.4826 * 2, 1e-6); // deviations 3 2 1 0 1 2
}

namespace {

struct BigRing {
    double cx = 1300.3, cy = 900.7, outer = 60, inner = 20, ox = 3, oy = -4;
    int32_t channels = 1;
    bool hotCluster = false; // a 3 x 3 patch at full scale: the frame's highest S1 peak
    double second = 0;       // outer radius of a second, unobstructed disc far away (0: none)
};

// A 2600 x 1800 frame: noise everywhere, the ring supersampled 4 x 4 where it lies.
void DrawBig(const BigRing& r, TQXFrame& f) {
    const int32_t W = 2600, H = 1800;
    f.SetSize(W, H, r.channels);
    f.SensorType = r.channels == 3 ? 1 : 0;
    std::mt19937 rng(9);
    std::normal_distribution<double> n(0, 15);
    auto disc = [](double x, double y, double cx, double cy, double R) {
        return std::hypot(x - cx, y - cy) < R;
    };
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            double v = 1000;
            // Samples just the square around the ring, with a margin of 2 pixels for its soft
            // edge; 16 samples for each of the 4.68 million pixels would be slow.
            if (std::fabs(x - r.cx) < r.outer + 2 && std::fabs(y - r.cy) < r.outer + 2) {
                int inside = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        const double px = x - 0.375 + sx * 0.25, py = y - 0.375 + sy * 0.25;
                        inside += disc(px, py, r.cx, r.cy, r.outer) &&
                                  !(r.inner > 0 && disc(px, py, r.cx + r.ox, r.cy + r.oy, r.inner));
                    }
                v += 20000 * inside / 16.0;
            }
            // Drawn without supersampling and dimmer than the ring, 15000 against 20000, so it can
            // win by its size but not by its brightness.
            if (r.second > 0 && disc(x, y, 400, 300, r.second)) v += 15000;
            for (int32_t c = 0; c < r.channels; ++c)
                f.Row(y)[x * r.channels + c] = uint16_t(std::clamp(std::lrint(v + n(rng)), 0L, 65535L));
        }
    if (r.hotCluster)
        for (int32_t y = 1500; y < 1503; ++y)
            for (int32_t x = 2200; x < 2203; ++x)
                for (int32_t c = 0; c < r.channels; ++c)
                    f.Row(y)[x * r.channels + c] = 65535;
}

} // namespace

// On a large frame the analysis runs on the region around the star; whatever the frame holds
// elsewhere, its answer is the one of the passes over every pixel.
TEST(Collimation, ALargeFrameMeasuredOnTheStarsRegionAnswersAsTheWholeFrame) {
    struct Case {
        const char* name;
        BigRing r;
        const char* message; // "" for a measurement
    };
    std::vector<Case> cases;
    cases.push_back({"ring 60/20/(3,-4)", BigRing{}, ""});
    BigRing hot;
    hot.hotCluster = true;
    cases.push_back({"a hot patch brighter than the ring", hot, ""});
    BigRing rgb;
    rgb.channels = 3;
    cases.push_back({"colour", rgb, ""});
    // The disc begins at column 10, close enough for a region around it to be cut by the frame,
    // yet still measurable. With cx = 55 below it would begin at -5 and lose a part.
    BigRing nearEdge;
    nearEdge.cx = 70;
    cases.push_back({"close to the left edge", nearEdge, ""});
    BigRing atEdge;
    atEdge.cx = 55;
    cases.push_back({"touching the left edge", atEdge, "star is near the frame edge"});
    BigRing open;
    open.inner = 0;
    cases.push_back({"no shadow", open, "secondary shadow is not visible, defocus more"});
    BigRing focused;
    focused.outer = 10;
    focused.inner = 3;
    cases.push_back({"focused", focused, "star is not defocused enough"});
    // Radius 90 covers more area than the ring's 60, so this disc is taken as the star, and having
    // no shadow it fails. The region must not settle on the brighter ring instead.
    BigRing larger;
    larger.second = 90;
    cases.push_back({"a larger disc elsewhere", larger, "secondary shadow is not visible, defocus more"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQXFrame f;
        DrawBig(c.r, f);
        TDefocusResult fast, whole;
        const bool ok = AnalyzeDefocusedStar(&f, fast);
        // Both ways have to succeed or fail together; the message and circles are compared after
        // that.
        ASSERT_EQ(AnalyzeDefocusedStarWholeFrame(&f, whole), ok);
        EXPECT_EQ(fast.Message, c.message);
        EXPECT_EQ(fast.Message, whole.Message);
        // Compared after a failure too, so whatever circles a failed analysis leaves in its result
        // must match as well. Equal N means that both fits kept the same number of points.
        for (const auto& [a, b] : {std::pair{fast.Outer, whole.Outer}, std::pair{fast.Inner, whole.Inner}}) {
            EXPECT_NEAR(a.X, b.X, 1e-6);
            EXPECT_NEAR(a.Y, b.Y, 1e-6);
            EXPECT_NEAR(a.R, b.R, 1e-6);
            EXPECT_EQ(a.N, b.N);
        }
        // The drawn geometry is a fair reference just for a successful measurement; agreement
        // alone would not notice both ways being wrong alike.
        if (ok) {
            EXPECT_NEAR(fast.OffsetX, c.r.ox, 0.1);
            EXPECT_NEAR(fast.OffsetY, c.r.oy, 0.1);
            EXPECT_NEAR(fast.Outer.X, c.r.cx, 0.15);
        }
    }
}
