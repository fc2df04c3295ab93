// The stacker against scenes whose shifts, warps and blurs are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "PlanetFixtures.h"
#include "PlanetVideos.h"
#include "TestSupport.h"
#include "planet/uPlanetStack.h"
#include "uFitsReader.h"

using namespace planettest;

namespace {

// Feeds synthetic planet frames to the stacker and checks the results against the numbers they
// were rendered from. MakeFrame draws a scene with a chosen shift, blur, warp and noise. The tests
// then read the measured position from GetStatus, the alignment points from GetApField and the
// picture from TakeResult, which follows a RenderNow. Most tests call SetRefCandidates(1) first,
// so that the first frame added is the reference and later shifts are measured from it.
TPlanetStackSettings FileSettings(int32_t APSize, int32_t LocalPct = 0) {
    TPlanetStackSettings s;
    // With 100 the live keep rule refuses nothing: its threshold is the worst quality stored, and
    // a frame's own quality is among those. The tests of that rule set their own KeepPct.
    s.KeepPct = 100;
    s.APSize = APSize;
    s.LocalPct = LocalPct;
    return s;
}

// RMS of the rendered region against the scene rendered without shift, warp or noise.
double RmsAgainstTruth(TPlanetStacker& St, const TScene& Scene, int32_t W, int32_t H, double Sigma,
                       double Within) {
    // The result has to be rendered before it can be taken. A failed take is only an EXPECT
    // because gtest's ASSERT macros need a function returning void.
    St.RenderNow();
    TQXFrame r;
    EXPECT_TRUE(St.TakeResult(r));
    TPlanetApField f;
    St.GetApField(f);
    const std::vector<double> truth = RenderPlane(Scene, W, H, 0, 0, {}, Sigma);
    double s = 0;
    int64_t n = 0;
    // Only the disc: the background says nothing about alignment.
    for (int32_t y = 0; y < r.Height; ++y)
        for (int32_t x = 0; x < r.Width; ++x) {
            // The result covers only the region around the planet, while the truth is a whole
            // frame W wide, so region coordinates are moved into frame coordinates before the
            // lookup. With RegionX 40, result column 5 is compared with truth column 45.
            const int32_t fx = f.RegionX + x, fy = f.RegionY + y;
            if (std::hypot(fx - Scene.CX, fy - Scene.CY) > Within) continue;
            const double d = r.Data[size_t(y) * r.Width + x] / 65535.0 - truth[size_t(fy) * W + fx];
            s += d * d;
            ++n;
        }
    // Within must reach at least one pixel of the region, or n stays 0 and the result is not a
    // number.
    return std::sqrt(s / double(n));
}

} // namespace

TEST(PlanetTruth, GlobalPositionsFollowTheInjectedShifts) {
    const int32_t W = 200, H = 160;
    TScene scene;
    scene.CX = 100;
    scene.CY = 80;
    scene.Radius = 40;
    TPlanetStacker st(FileSettings(0));
    // One candidate makes the first frame the reference at once, so the unshifted frame below
    // defines position 0,0.
    st.SetRefCandidates(1);
    TQXFrame f;
    MakeFrame(f, scene, W, H, 0, 0, 1.0);
    st.AddFrame(f);
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(-6, 6);
    double worst = 0;
    for (int32_t i = 0; i < 12; ++i) {
        const double sx = u(g), sy = u(g);
        MakeFrame(f, scene, W, H, sx, sy, 1.0, {}, 255, 0.004, 100 + i);
        st.AddFrame(f);
        TStackStatus s;
        st.GetStatus(s);
        // The reference counts as a frame too: after the first shifted one (i = 0) the stack holds
        // 2. A rejected frame would leave the status without a fresh position to compare.
        ASSERT_EQ(s.Frames, i + 2);
        // Tracks the largest error on either axis over all twelve frames, so one bad frame cannot
        // hide in an average.
        worst = std::max({worst, std::fabs(s.Dx - sx), std::fabs(s.Dy - sy)});
    }
    EXPECT_LT(worst, 0.1);
}

TEST(PlanetTruth, AlignmentPointsFollowTheWarpAndSharpenTheStack) {
    const int32_t W = 260, H = 220;
    TScene scene;
    scene.CX = 130;
    scene.CY = 110;
    scene.Radius = 70;
    const double sigma = 0.9;
    // Both stackers get identical frames and differ only in APSize, so a difference between their
    // results comes from the alignment points.
    TPlanetStacker ap(FileSettings(32)), global(FileSettings(0));
    ap.SetRefCandidates(1);
    global.SetRefCandidates(1);
    TQXFrame f;
    MakeFrame(f, scene, W, H, 0, 0, sigma, {}, 4095, 0.003, 1);
    ap.AddFrame(f);
    global.AddFrame(f);
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(-3, 3);
    double sq = 0;
    int64_t n = 0;
    for (int32_t i = 0; i < 10; ++i) {
        const double sx = u(g), sy = u(g);
        const TWarp warp = RandomWarp(50 + i, 1.5, 300);
        MakeFrame(f, scene, W, H, sx, sy, sigma, warp, 4095, 0.003, 200 + i);
        ap.AddFrame(f);
        global.AddFrame(f);
        TStackStatus s;
        ap.GetStatus(s);
        TPlanetApField field;
        ap.GetApField(field);
        ASSERT_GT(field.NX, 2);
        for (int32_t m = 0; m < field.NX * field.NY; ++m) {
            // Points that are disabled or found no match are left out; the test judges the
            // displacements of the others.
            if (!field.Enabled[size_t(m)] || !field.Matched[size_t(m)]) continue;
            const int32_t row = m / field.NX, col = m % field.NX;
            // Points lie half a box apart, and the position is the box centre. With S = 32,
            // RegionX = 10 and col = 3 this is 10 + 48 + 16 = 74.
            const double px = field.RegionX + col * field.S / 2 + field.S / 2.0;
            const double py = field.RegionY + row * field.S / 2 + field.S / 2.0;
            double wx, wy;
            // The warp is evaluated where the point lands in the shifted frame, not at its place
            // in the reference.
            warp(px + sx, py + sy, wx, wy);
            // A point stores only what the global shift leaves over. With an injected shift of
            // 2.0, a warp of 0.5 and a global result of 2.1, it should read 0.4; an error of the
            // global step is thus not charged to the points.
            const double ex = sx + wx - s.Dx, ey = sy + wy - s.Dy;
            sq += (field.Dx[size_t(m)] - ex) * (field.Dx[size_t(m)] - ex) +
                  (field.Dy[size_t(m)] - ey) * (field.Dy[size_t(m)] - ey);
            ++n;
        }
    }
    // Without enough matched points over the ten frames the RMS below would say little, and with
    // none it would divide by zero.
    ASSERT_GT(n, 100);
    // The sum holds two squares per point, so halving it gives the RMS error per axis in pixels.
    EXPECT_LT(std::sqrt(sq / double(n) / 2), 0.25);
    // The first radius, 62, stays inside the disc; the second, 73, takes in the limb and a little
    // sky, where a misplaced edge costs most.
    for (double within : {scene.Radius - 8, scene.Radius + 3}) {
        const double rmsAp = RmsAgainstTruth(ap, scene, W, H, sigma, within);
        const double rmsGlobal = RmsAgainstTruth(global, scene, W, H, sigma, within);
        EXPECT_LT(rmsAp, 0.8 * rmsGlobal) << within << ": " << rmsAp << " vs " << rmsGlobal;
    }
    int32_t points;
    double mean;
    EXPECT_TRUE(ap.GetApStats(points, mean));
    // The warps must have moved the points noticeably, or the comparison above would prove
    // nothing.
    EXPECT_GT(mean, 0.3);
    // With APSize 0 there are no points, so there are no statistics to return.
    EXPECT_FALSE(global.GetApStats(points, mean));
}

TEST(PlanetTruth, QualityFallsAsTheBlurGrows) {
    TScene scene;
    TPlanetStacker st(FileSettings(0));
    TQXFrame f;
    double last = 1e300;
    for (double sigma : {0.6, 1.0, 1.5, 2.1, 3.0}) {
        // Only the blur changes between passes; shift, noise level and seed stay the same, so a
        // drop in quality can only come from sigma.
        MakeFrame(f, scene, 160, 120, 0.3, -0.2, sigma, {}, 255, 0.004, 9);
        double q;
        ASSERT_TRUE(st.MeasureFrame(f, q));
        EXPECT_LT(q, last) << sigma;
        last = q;
    }
    // Nothing was stacked by measuring.
    TStackStatus s;
    st.GetStatus(s);
    EXPECT_EQ(s.Frames, 0);
    EXPECT_EQ(st.ApCount(), 0);
}

TEST(PlanetTruth, TheReferenceIsCopiedExactly) {
    TScene scene;
    TPlanetStacker st(FileSettings(0));
    st.SetRefCandidates(1);
    TQXFrame f;
    MakeFrame(f, scene, 160, 120, 0.4, 0.1, 1.0, {}, 4095, 0.004, 2);
    st.AddFrame(f);
    st.RenderNow();
    TQXFrame r;
    ASSERT_TRUE(st.TakeResult(r));
    TPlanetApField a;
    st.GetApField(a);
    EXPECT_EQ(r.MaxADU, 65535);
    int32_t worst = 0;
    for (int32_t y = 0; y < r.Height; ++y)
        for (int32_t x = 0; x < r.Width; ++x) {
            // The stack is scaled from the frame's 4095 to 65535, so a sample of 1000 should
            // become about 16003.7. The reference keeps its own shift and noise, because it is not
            // resampled.
            const double want = f.Data[size_t(a.RegionY + y) * 160 + a.RegionX + x] * 65535.0 / 4095;
            // The conversion to int drops the fraction, so the bound of 1 below admits differences
            // of just under 2.
            worst = std::max(worst, int32_t(std::fabs(r.Data[size_t(y) * r.Width + x] - want)));
        }
    EXPECT_LE(worst, 1);
}

TEST(PlanetTruth, SavingWritesTheFloatStackAndTheEnhancedCopyOnlyWhenWanted) {
    zorvtest::TempDir dir;
    TScene scene;
    TPlanetStacker st(FileSettings(0));
    st.SetRefCandidates(1);
    TQXFrame f;
    for (int32_t i = 0; i < 3; ++i) {
        MakeFrame(f, scene, 160, 120, 0.2 * i, 0, 1.0, {}, 4095, 0.004, 40 + i);
        // Three exposures of 0.5 add up to the TOTALEXP of 1.5 checked below.
        f.Exposure = 0.5;
        st.AddFrame(f);
    }
    st.RenderNow();
    TQXFrame plain, sharp;
    ASSERT_TRUE(st.TakeResult(plain));
    ASSERT_TRUE(st.SaveFits(dir.file("plain.fits"), TFitsMeta{}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("plain.fits")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("plain_sharp.fits")));
    TQXFrame loaded;
    LoadImageFile(dir.file("plain.fits"), loaded);
    EXPECT_EQ(loaded.Width, plain.Width);
    EXPECT_EQ(ReadFitsKeyword(dir.file("plain.fits"), "STACKCNT"), "3");
    EXPECT_DOUBLE_EQ(std::stod(ReadFitsKeyword(dir.file("plain.fits"), "TOTALEXP")), 1.5);

    TPlanetStackSettings set = FileSettings(0);
    set.Sharpen0 = 1.5;
    // The new settings apply to the stack already built: no frame is added again, only the
    // rendering is repeated.
    st.SetPlanetSettings(set);
    st.RenderNow();
    ASSERT_TRUE(st.TakeResult(sharp));
    // The loop below indexes both pictures with one counter, so their sizes must agree first.
    ASSERT_EQ(sharp.SampleCount(), plain.SampleCount());
    double diff = 0;
    for (int64_t i = 0; i < plain.SampleCount(); ++i)
        diff += std::abs(int(sharp.Data[size_t(i)]) - plain.Data[size_t(i)]);
    EXPECT_GT(diff / double(plain.SampleCount()), 1.0);
    ASSERT_TRUE(st.SaveFits(dir.file("s.fits"), TFitsMeta{}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("s_sharp.fits")));
}

TEST(PlanetTruth, TheLiveKeepRuleStartsAfterTwentyFramesAndRefusesTheBlurred) {
    TPlanetStackSettings set = FileSettings(0);
    set.KeepPct = 50;
    TPlanetStacker st(set);
    st.SetRefCandidates(1);
    TScene scene;
    TQXFrame f;
    int32_t rejectedBlurred = 0, rejectedSharp = 0;
    for (int32_t i = 0; i < 60; ++i) {
        const bool blurred = i % 2 == 1;
        // Even frames are sharp and odd ones blurred, which matches KeepPct 50: the better half is
        // the sharp half.
        MakeFrame(f, scene, 160, 120, 0.1 * (i % 7), 0, blurred ? 2.2 : 0.8, {}, 255, 0.004, 300 + i);
        TStackStatus before, after;
        st.GetStatus(before);
        st.AddFrame(f);
        st.GetStatus(after);
        const bool rejected = after.Rejected > before.Rejected;
        if (i < 19) {
            // Fewer than 20 qualities stored (each frame's own counts before its test): all pass.
            EXPECT_FALSE(rejected) << i;
        } else if (rejected) {
            (blurred ? rejectedBlurred : rejectedSharp)++;
            EXPECT_LT(after.Weight, 1.0);
        }
    }
    // From i = 19 to 59 there are 21 blurred frames that the rule can refuse.
    EXPECT_GE(rejectedBlurred, 15);
    EXPECT_EQ(rejectedSharp, 0);
}

TEST(PlanetTruth, ADiscAtTheFrameEdgeKeepsItsRegionInsideAndStillAligns) {
    TScene scene;
    scene.CX = 30; // the region of a 32 px disc is 112 px wide: its centre is clamped to 56
    TPlanetStacker st(FileSettings(0));
    st.SetRefCandidates(1);
    TQXFrame f;
    MakeFrame(f, scene, 200, 120, 0, 0, 1.0);
    st.AddFrame(f);
    TPlanetApField a;
    st.GetApField(a);
    // A centre at 56 in a region 112 wide puts the left edge at 0; centred on the disc it would
    // start at -26.
    EXPECT_EQ(a.RegionX, 0);
    for (double sx : {1.3, -0.6, 2.25}) {
        MakeFrame(f, scene, 200, 120, sx, 0.4, 1.0, {}, 255, 0.004, 7);
        st.AddFrame(f);
        TStackStatus s;
        st.GetStatus(s);
        EXPECT_NEAR(s.Dx, sx, 0.15);
        EXPECT_NEAR(s.Dy, 0.4, 0.15);
    }
}

// Over a full history of 200 qualities a frame passes when it is at least the 60th best with
// KeepPct 30; the history is a ring, so older frames leave it.
TEST(PlanetTruth, TheLiveKeepRuleRanksAgainstTheLastTwoHundredFrames) {
    TScene scene;
    std::mt19937 g(17);
    std::uniform_real_distribution<double> blur(0.7, 2.6);
    const int32_t n = 230;
    TFrames frames;
    std::vector<float> quality;
    // Qualities are measured by a separate stacker, so the history of the one under test holds
    // only the frames added to it.
    TPlanetStacker measure(FileSettings(0));
    for (int32_t i = 0; i < n; ++i) {
        auto f = std::make_unique<TQXFrame>();
        MakeFrame(*f, scene, 120, 100, 0.1 * (i % 5) - 0.2, 0.1 * (i % 3), blur(g), {}, 255, 0.003, 900 + i);
        double q;
        ASSERT_TRUE(measure.MeasureFrame(*f, q));
        quality.push_back(float(q));
        frames.push_back(std::move(f));
    }
    TPlanetStackSettings set = FileSettings(0);
    set.KeepPct = 30;
    TPlanetStacker st(set);
    st.SetRefCandidates(1);
    int32_t mismatches = 0, refused = 0;
    for (int32_t i = 0; i < n; ++i) {
        TStackStatus before, after;
        st.GetStatus(before);
        st.AddFrame(*frames[size_t(i)]);
        st.GetStatus(after);
        if (i == 0) continue; // the reference
        // The frame's own quality is stored before it is judged: at i = 19 there are 20, and from
        // i = 199 on there are 200.
        const int32_t stored = std::min(i + 1, 200);
        bool expectRefused = false;
        if (i + 1 >= 20) {
            // Takes the last stored qualities up to and including frame i; at i = 229 these are 30
            // to 229.
            std::vector<float> ring(quality.begin() + (i + 1 - stored), quality.begin() + i + 1);
            std::sort(ring.begin(), ring.end());
            // For 200 stored, a = 5999 / 100 = 59 and the threshold is ring[140], the 60th best.
            // For 21, a = 6 and ring[14] is the 7th best, so the kept share rounds up. An equal
            // quality passes, as the comparison is strict.
            const int32_t a = (stored * 30 - 1) / 100;
            expectRefused = quality[size_t(i)] < ring[size_t(stored - a - 1)];
        }
        const bool wasRefused = after.Rejected > before.Rejected;
        refused += wasRefused;
        mismatches += wasRefused != expectRefused;
    }
    EXPECT_EQ(mismatches, 0);
    // Guards against agreement by chance of a rule that hardly refuses anything.
    EXPECT_GT(refused, n / 2);
}

// A planet drifting out of the frame: once its disc is cut by the frame edge, the centroid of
// what is left lies off the true centre. Every frame is either stacked at its true position
// (within 1 px) or rejected, never stacked off.
TEST(PlanetTruth, ADiscCutByTheFrameEdgeIsStackedAtItsTruePositionOrRejected) {
    TScene scene;
    scene.CX = 100;                     // 32 px disc in a 200 x 120 frame
    for (const int32_t Edge : {0, 1}) { // drifting out at the left, then at the right
        SCOPED_TRACE(Edge ? "right edge" : "left edge");
        TPlanetStacker st(FileSettings(0));
        st.SetRefCandidates(1);
        TQXFrame f;
        MakeFrame(f, scene, 200, 120, 0, 0, 1.0);
        st.AddFrame(f);
        int32_t stacked = 0, rejected = 0;
        double worst = 0;
        for (int32_t i = 1; i <= 38; ++i) {
            // The disc centre moves from 100 to -14 (or 214): the last 28 frames are cut, the last
            // few have most of the disc outside.
            const double sx = (Edge ? 3.0 : -3.0) * i + 0.3, sy = 0.7 - 0.05 * i;
            MakeFrame(f, scene, 200, 120, sx, sy, 1.0, {}, 255, 0.004, uint32_t(20 + i));
            TStackStatus before, after;
            st.GetStatus(before);
            st.AddFrame(f);
            st.GetStatus(after);
            // A growing frame count tells that the frame was stacked; only then is its reported
            // position compared with the truth.
            if (after.Frames > before.Frames) {
                ++stacked;
                const double err = std::hypot(after.Dx - sx, after.Dy - sy);
                worst = std::max(worst, err);
                EXPECT_LE(err, 1.0) << "frame " << i << " shift " << sx << ": stacked at " << after.Dx << ","
                                    << after.Dy;
            } else {
                ++rejected;
            }
        }
        std::printf("disc cut by the %s edge: %d stacked (worst %.2f px off), %d rejected\n",
                    Edge ? "right" : "left", stacked, worst, rejected);
        // Rejecting is allowed above, so without this floor a stacker that refused all frames
        // would pass.
        EXPECT_GE(stacked, 12); // the uncut frames and the slightly cut ones
    }
}

// Live, the best of the first ten frames becomes the reference: a garbage frame among them (too
// early to be compared when it arrives) and a half-blank one are dropped instead, and the
// reference is a real disc.
TEST(PlanetTruth, ALiveReferenceIsNeverAFrameUnlikeTheOthers) {
    TScene scene;
    TPlanetStacker st(FileSettings(0));
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(0, 1);
    TQXFrame f;
    TStackStatus s;
    int32_t fed = 0;
    // Feeding stops as soon as a reference is in the stack; the limit of 40 ends the loop if none
    // is ever chosen.
    for (; fed < 40 && s.Frames == 0; ++fed) {
        MakeFrame(f, scene, 160, 120, 0, 0, 1.0 + 0.02 * (fed % 7), {}, 255, 0.004, uint32_t(fed + 1));
        if (fed == 2)
            for (uint16_t& v : f.Data)
                v = uint16_t(u(g) * 255.999);
        // Blanks row 60 and the rows below it, the lower half of the 120.
        if (fed == 7) std::fill(f.Data.begin() + 160 * 60, f.Data.end(), uint16_t(0));
        // Through the live intake, one frame at a time.
        st.Consume(f);
        // Consume hands the frame to work that goes on in the background. Waiting for idle makes
        // the status read below include this frame, and the deadline turns a hang into a failed
        // assertion.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!st.IsIdle() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(st.IsIdle());
        st.GetStatus(s);
    }
    ASSERT_EQ(s.Frames, 1);
    // Exactly the two spoiled frames, 2 and 7, are dropped.
    EXPECT_EQ(s.Rejected, 2);
    EXPECT_LT(RmsAgainstTruth(st, scene, 160, 120, 1.0, 30), 0.01);
}
