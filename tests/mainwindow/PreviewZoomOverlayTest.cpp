// Zoom and pan geometry, the wheel, the reticle and the overlay display list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PreviewFixture.h"
#include "preview/uOverlays.h"
#include "preview/uZoomPan.h"
#include "uTranslate.h"

using namespace previewtest;

namespace {

// The bitmap size is set after the resize, and no zoom is chosen, so the result is still in the
// fit state that a zoom of 0 stands for.
TZoomPan Geometry(int32_t Pw, int32_t Ph, int32_t Bw, int32_t Bh) {
    TZoomPan z;
    z.PreviewResize(Pw, Ph);
    z.BitmapW = Bw;
    z.BitmapH = Bh;
    return z;
}

} // namespace

TEST(PreviewZoom, QuarterOctaveStepsAndLimits) {
    struct Row {
        double From;
        bool Up;
        double Expect;
    };
    // A step goes to the next power of 2^(1/4) rather than multiplying the start value. For 0.37,
    // 4 * log2 is about -5.74, so up gives -5 (2^-1.25) and down gives -6 (2^-1.5). A value
    // already on the grid moves a full step. A zoom of 0 is taken as 0.001: the floor gives -40,
    // and the step up gives -39 / 4.
    const Row rows[] = {{0.37, true, std::pow(2, -1.25)},
                        {0.37, false, std::pow(2, -1.5)},
                        {1.0, true, std::pow(2, 0.25)},
                        {1.0, false, std::pow(2, -0.25)},
                        {std::pow(2, 0.25), false, 1.0},
                        {0, true, std::pow(2, (std::floor(4 * std::log2(0.001) + 0.01) + 1) / 4)}};
    for (const Row& r : rows)
        EXPECT_NEAR(TZoomPan::ZoomStep(r.From, r.Up), r.Expect, 1e-12) << r.From << " " << r.Up;
    // Repeated steps stop at the limits.
    TZoomPan z = Geometry(400, 300, 100, 100);
    for (int i = 0; i < 40; ++i)
        z.SetZoom(TZoomPan::ZoomStep(z.EffectiveZoom(), true), -1, -1, true);
    EXPECT_DOUBLE_EQ(z.FZoom, 32);
    // From 32 down to 0.02 takes 43 quarter-octave steps, so 60 are enough. 0.02 is not on the
    // grid, so the last step is cut to the limit.
    for (int i = 0; i < 60; ++i)
        z.SetZoom(TZoomPan::ZoomStep(z.EffectiveZoom(), false), -1, -1, true);
    EXPECT_DOUBLE_EQ(z.FZoom, 0.02);
    // Non-finite factors are ignored.
    z.SetZoom(std::numeric_limits<double>::quiet_NaN(), -1, -1, true);
    // Infinity must be rejected before the limits are applied: clamping it would give 32, while
    // the zoom has to stay at 0.02.
    z.SetZoom(std::numeric_limits<double>::infinity(), -1, -1, true);
    EXPECT_DOUBLE_EQ(z.FZoom, 0.02);
}

TEST(PreviewZoom, AnchorResizeAndMapping) {
    // A 1000 x 800 bitmap in a 400 x 300 box: zooming at the centre keeps the image point there.
    TZoomPan z = Geometry(400, 300, 1000, 800);
    // The anchor (-1, -1) means the middle of the box, here (200, 150). The checks allow one pixel
    // because image coordinates are whole numbers.
    z.SetZoom(1, -1, -1, true);
    int32_t ix0, iy0, ix1, iy1;
    z.ScreenToImage(200, 150, true, 1000, 800, ix0, iy0);
    z.SetZoom(2, -1, -1, true);
    z.ScreenToImage(200, 150, true, 1000, 800, ix1, iy1);
    EXPECT_NEAR(ix0, ix1, 1);
    EXPECT_NEAR(iy0, iy1, 1);
    // Resizing at 200 % keeps the image point in the middle.
    z.PreviewResize(600, 500);
    // The middle of the box is now (300, 250), and it is compared with the point measured at 100
    // %, so errors from the zoom and the resize may not add up.
    z.ScreenToImage(300, 250, true, 1000, 800, ix1, iy1);
    EXPECT_NEAR(ix0, ix1, 1);
    EXPECT_NEAR(iy0, iy1, 1);
    // An image smaller than the preview is always centred.
    TZoomPan small = Geometry(400, 300, 50, 40);
    // The anchor (10, 10) has no effect here: the scaled image is 100 x 80, so its left edge is
    // (400 - 100) / 2 = 150 and its top edge (300 - 80) / 2 = 110.
    small.SetZoom(2, 10, 10, true);
    EXPECT_EQ(small.ImageRect(), (TRectI{150, 110, 100, 80}));
    // Outside the image: false, values set either way.
    EXPECT_FALSE(small.ScreenToImage(5, 5, true, 50, 40, ix1, iy1));
    EXPECT_LT(ix1, 0);
    // The point lies on the image, but with the flag false there is nothing to map to, so the
    // outputs become -1 instead of keeping the values of the call before.
    EXPECT_FALSE(small.ScreenToImage(200, 150, false, 50, 40, ix1, iy1));
    EXPECT_EQ(ix1, -1);
    // Captions.
    EXPECT_EQ(small.ZoomCaption(true), "200 % ▾");
    TZoomPan fit = Geometry(400, 300, 1000, 800);
    // The fit factor is the smaller of 400 / 1000 and 300 / 800, so 0.375, shown as 38 %. Without
    // an image there is no factor to show.
    EXPECT_EQ(fit.ZoomCaption(true), "Fit 38 % ▾");
    EXPECT_EQ(fit.ZoomCaption(false), "Fit ▾");
}

TEST(PreviewZoom, PaintPlanScalesOnlyTheVisiblePartAbove100) {
    TZoomPan z = Geometry(1600, 1000, 6248, 4176);
    z.SetZoom(8, -1, -1, true);
    const TPaintPlan p = z.PaintPlan(true);
    ASSERT_EQ(p.Mode, pmPartial);
    // The whole image at 800 % would be 49984 pixels wide, so only about 1600 / 8 = 200 source
    // columns are taken. The two extra allow for columns cut at either edge.
    EXPECT_LE(p.Source.Width, 1600 / 8 + 2);
    EXPECT_LE(p.Source.Height, 1000 / 8 + 2);
    // The target is an exact multiple of the source, so each image pixel keeps its full size of 8.
    // It may therefore start left of the box and end beyond it.
    EXPECT_EQ(p.Target.Width, p.Source.Width * 8);
    EXPECT_LE(p.Target.Left, 0);
    EXPECT_GE(p.Target.Right(), 1600);
    // 1:1 draws directly; fit stretches; no frame draws no image.
    z.SetZoom(1, -1, -1, true);
    EXPECT_EQ(z.PaintPlan(true).Mode, pmDirect);
    z.SetZoom(0, -1, -1, true);
    const TPaintPlan f = z.PaintPlan(true);
    EXPECT_EQ(f.Mode, pmStretch);
    // The margins and the image cover the box.
    int64_t area = int64_t(f.Image.Width) * f.Image.Height;
    for (const TRectI& m : f.Margins)
        area += int64_t(m.Width) * m.Height;
    EXPECT_EQ(area, 1600 * 1000);
    EXPECT_EQ(z.PaintPlan(false).Mode, pmNoImage);
}

TEST(PreviewZoom, WheelSnapsToOneWithinEightPercent) {
    EXPECT_NEAR(WheelZoom(1.1, false), 1.1 / 1.2, 1e-12); // 0.0833 from 1: kept
    // A notch is a factor of 1.2, and the snap looks at the result, not the start: 1.25 / 1.2 =
    // 1.042 and 0.85 * 1.2 = 1.02 both become 1.
    EXPECT_DOUBLE_EQ(WheelZoom(1.25, false), 1);
    EXPECT_DOUBLE_EQ(WheelZoom(0.85, true), 1);
    EXPECT_DOUBLE_EQ(WheelZoom(2, true), 2.4);
}

TEST(PreviewOverlays, PixelTextsWithAngles) {
    TPixelOptics o{206.265, true, 10, 1}; // 10 arcseconds per pixel
    // The unit changes with the angle: 100 arcseconds stay in seconds, 120 become 2.00 minutes and
    // 7200 become 2.00 degrees.
    EXPECT_EQ(FormatPixelAngle(10, o), "10 px = 100.0″");
    EXPECT_EQ(FormatPixelAngle(12, o), "12 px = 2.00′");
    EXPECT_EQ(FormatPixelAngle(720, o), "720 px = 2.00°");
    // Binning 2 doubles the scale to 20 arcseconds per pixel, so 6 px already make 120.
    o.Binning = 2;
    EXPECT_EQ(FormatPixelAngle(6, o), "6 px = 2.00′");
    // Each of the three lacks one thing the angle needs, and the text then falls back to plain
    // pixels.
    for (TPixelOptics none : {TPixelOptics{0, true, 10, 1}, TPixelOptics{206.265, false, 10, 1},
                              TPixelOptics{206.265, true, 0, 1}})
        EXPECT_EQ(FormatPixelAngle(12, none), "12 px");
}

TEST(PreviewOverlays, ReticleHitTestAndShiftWheel) {
    TPreviewOverlays ov{TDrawEnv{}};
    TOverlayState s;
    s.HaveFrame = true;
    s.BitmapW = s.FrameW = 400;
    s.BitmapH = s.FrameH = 200;
    const TRectI r{0, 0, 400, 200}; // centre (200, 100), P = 80
    int32_t circle = 0;
    EXPECT_EQ(ov.ReticleHitTest(200, 100, r, s, circle), 0); // mode 0: nothing
    s.ReticleMode = 1;
    // The result is 1 at the centre and 2 on a circle, whose number goes into the last argument.
    // Circle n has a radius of 20 * n here, so 81 pixels out is circle 4 and 40 pixels out is
    // circle 2.
    EXPECT_EQ(ov.ReticleHitTest(205, 104, r, s, circle), 1);
    EXPECT_EQ(ov.ReticleHitTest(281, 100, r, s, circle), 2);
    EXPECT_EQ(circle, 4);
    EXPECT_EQ(ov.ReticleHitTest(240, 102, r, s, circle), 2);
    EXPECT_EQ(circle, 2);
    EXPECT_EQ(ov.ReticleHitTest(257, 157, r, s, circle), 0); // off the arms
    s.ReticleMode = 2;
    EXPECT_EQ(ov.ReticleHitTest(257, 157, r, s, circle), 2); // on circle 4 (radius 80)
    EXPECT_EQ(circle, 4);
    s.ReticleMode = 3;
    EXPECT_EQ(ov.ReticleHitTest(281, 100, r, s, circle), 0);

    PreviewRig rig;
    rig.ReticleMode = 1;
    rig.RR = 3;
    // A notch up at 3 and a notch down at 0.01 change nothing, as these are the limits. Between
    // them a notch up multiplies by 1.08.
    rig.P->PreviewMouseWheel(1, true, 0, 0);
    EXPECT_DOUBLE_EQ(rig.RR, 3);
    rig.RR = 0.01;
    rig.P->PreviewMouseWheel(-1, true, 0, 0);
    EXPECT_DOUBLE_EQ(rig.RR, 0.01);
    rig.RR = 0.4;
    rig.P->PreviewMouseWheel(1, true, 0, 0);
    EXPECT_DOUBLE_EQ(rig.RR, 0.4 * 1.08);
    rig.P->FRoiDown = true; // the ROI tool keeps the reticle
    rig.P->PreviewMouseWheel(1, true, 0, 0);
    EXPECT_DOUBLE_EQ(rig.RR, 0.4 * 1.08);
}

TEST(PreviewOverlays, DisplayListOrderSlotsAndNightColours) {
    TDrawEnv night;
    night.NightColor = [](TOvColor C) {
        // The brightest channel becomes the red value, so pure green (0, 255, 0) turns into (255,
        // 51, 0). Red is in the lowest byte and blue in the third.
        const int r = std::max({int(C & 0xFF), int((C >> 8) & 0xFF), int((C >> 16) & 0xFF)});
        return OvRGB(r, r / 5, 0);
    };
    TPreviewOverlays ov(night);
    int collim = 0, astro = 0;
    ov.CollimationSlot = [&](TDrawer& D, const TImageMap& M) {
        ++collim;
        D.Line(M.X(0), M.Y(0), M.X(10), M.Y(10), OvRGB(0, 255, 0));
    };
    ov.AstrometrySlot = [&](TDrawer&, const TImageMap&) { ++astro; };
    TOverlayState s;
    s.HaveFrame = true;
    s.BitmapW = s.FrameW = 100;
    s.BitmapH = s.FrameH = 100;
    s.ReticleMode = 2;
    s.FocusOn = true;
    TStarArray stars(2);
    stars[0].X = 10;
    stars[0].Y = 20;
    stars[0].HFR = 2;
    stars[1].Saturated = true;
    // The state holds only pointers to the stars and the history, so both must outlive the draw
    // calls.
    s.Stars = &stars;
    s.MedianHfr = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> history{2.0, 2.02, 1.98};
    s.HfrHistory = &history;
    s.RoiDragging = true;
    // The drag runs up and to the left, with the start corner larger than the end corner, so the
    // drawing has to sort them.
    s.RoiX0 = 30;
    s.RoiY0 = 40;
    s.RoiX1 = 10;
    s.RoiY1 = 20;
    TDisplayList l;
    ov.DrawPreviewOverlays(l, {0, 0, 200, 200}, s);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(collim, 1);
    EXPECT_EQ(astro, 1);
    for (const TDrawItem& i : l) {
        if (i.Kind == dkClip) continue;
        EXPECT_EQ((i.Color >> 16) & 0xFF, 0u) << "blue in night mode";
    }
    // Reticle first (clipped), the ROI band last, dashed, from the smaller to past the larger corner.
    EXPECT_EQ(l.front().Kind, dkClip);
    const TDrawItem& band = l.back();
    EXPECT_EQ(band.Kind, dkRect);
    EXPECT_TRUE(band.Dashed);
    // At scale 2 the band starts at 10 * 2 = 20 and 20 * 2 = 40. It ends at (30 + 1) * 2 = 62 and
    // (40 + 1) * 2 = 82, so the last pixel is included.
    EXPECT_DOUBLE_EQ(band.Pts[0].X, 20);
    EXPECT_DOUBLE_EQ(band.Pts[0].Y, 40);
    EXPECT_DOUBLE_EQ(band.Pts[1].X, 62);
    EXPECT_DOUBLE_EQ(band.Pts[1].Y, 82);
    // The focus star at image (10, 20), scale 2: screen (21, 41), radius max(4, 12) + 6.
    bool starFound = false, unknownHfr = false, chart = false;
    for (const TDrawItem& i : l) {
        // The half pixel puts the circle on the pixel's centre: (10 + 0.5) * 2 = 21 and (20 + 0.5)
        // * 2 = 41.
        if (i.Kind == dkCircle && i.Pts[0].X == 21 && i.Pts[0].Y == 41 && i.Radius == 18) starFound = true;
        if (i.Kind == dkText && i.Text == "Stars: 2   HFR: –") unknownHfr = true;
        if (i.Kind == dkPolyline && i.Pts.size() == 3) chart = true;
    }
    EXPECT_TRUE(starFound);
    EXPECT_TRUE(unknownHfr);
    EXPECT_TRUE(chart);

    // The stack view keeps the collimation marks off, even with a result stored.
    s.StackViewShown = true;
    TDisplayList l2;
    ov.DrawPreviewOverlays(l2, {0, 0, 200, 200}, s);
    // The count is still that of the first draw, so the slot was not called again.
    EXPECT_EQ(collim, 1);
    // No bitmap, or an empty rectangle: nothing.
    TDisplayList l3;
    ov.DrawPreviewOverlays(l3, {}, s);
    EXPECT_TRUE(l3.empty());
}

TEST(PreviewOverlays, ReticleLabelsCarryThePixelTexts) {
    TPreviewOverlays ov{TDrawEnv{}};
    TOverlayState s;
    s.HaveFrame = true;
    s.BitmapW = s.FrameW = 1000;
    s.BitmapH = s.FrameH = 500;
    s.ReticleR = 0.4; // D = 200 image pixels
    auto texts = [&](int32_t Mode) {
        s.ReticleMode = Mode;
        TDisplayList l;
        ov.DrawReticle(l, {0, 0, 1000, 500}, s);
        std::vector<std::string> t;
        for (const TDrawItem& i : l)
            if (i.Kind == dkText) t.push_back(i.Text);
        return t;
    };
    // The labels derive from D: mode 1 shows 2 * D, mode 2 the diameters of four circles in steps
    // of D / 2, and mode 3 D / 4.
    EXPECT_EQ(texts(1), (std::vector<std::string>{" ↔ 400 px "}));
    EXPECT_EQ(texts(2), (std::vector<std::string>{" Ø 100 px ", " Ø 200 px ", " Ø 300 px ", " Ø 400 px "}));
    EXPECT_EQ(texts(3), (std::vector<std::string>{" spacing 50 px "}));
}

// The focus assistant's painted caption and its chart's axis texts are the user's language.
TEST(PreviewOverlays, FocusCaptionAndChartInTheUsersLanguage) {
    TPreviewOverlays ov{TDrawEnv()};
    TOverlayState s;
    s.HaveFrame = true;
    s.BitmapW = s.FrameW = 100;
    s.BitmapH = s.FrameH = 100;
    s.FocusOn = true;
    TStarArray stars(2);
    s.Stars = &stars;
    std::vector<double> history{2.0, 2.5, 1.5};
    s.HfrHistory = &history;
    const auto texts = [&](double Hfr) {
        s.MedianHfr = Hfr;
        s.MedianFwhm = 2 * Hfr;
        TDisplayList l;
        ov.DrawPreviewOverlays(l, {0, 0, 200, 200}, s);
        std::vector<std::string> out;
        for (const TDrawItem& i : l)
            if (i.Kind == dkText) out.push_back(i.Text);
        return out;
    };
    // The language is set after the overlay object was built, so the texts must be looked up while
    // drawing. It applies to the whole process and is put back to English for the tests that
    // follow.
    SetLanguage("es", "ZorvCapture", "");
    const std::vector<std::string> unknown = texts(std::numeric_limits<double>::quiet_NaN()),
                                   known = texts(1.5);
    SetLanguage("en", "ZorvCapture", "");
    EXPECT_EQ(unknown, (std::vector<std::string>{"Estrellas: 2   HFR: –", "máx 2.50", "mín 1.50"}));
    EXPECT_EQ(known.front(), "Estrellas: 2   HFR 1.50 px   FWHM 3.00 px");
}
