// The preview pipeline: new frames, the displayed frame, rendering against core's functions, the
// focus history, ROI and the mouse.
#include <gtest/gtest.h>

#include <cmath>

#include "PreviewFixture.h"
#include "uDebayer.h"

using namespace previewtest;

namespace {

// The bitmap core's functions make of a frame with the rig's present levels.
TBitmap32 Expected(PreviewRig& Rig, const TQXFrame& F, bool Fast, bool Bilinear) {
    TChannelStretch ch;
    if (Rig.FrameKind == 3)
        ch = Rig.Channels;
    else
        DefaultChannelStretch(ch);
    TRgbLUT lut;
    BuildDisplayLut(Rig.Stretch, ch, F.MaxADU, lut);
    TBitmap32 b;
    if (Bilinear) {
        TQXFrame rgb;
        DebayerBilinear(F, rgb);
        RenderFrame(rgb, lut, false, b);
    } else {
        RenderFrame(F, lut, Fast, b);
    }
    return b;
}

bool SameBitmap(const TBitmap32& A, const TBitmap32& B) {
    return A.Width == B.Width && A.Height == B.Height &&
           std::equal(A.Pixels.begin(), A.Pixels.begin() + ptrdiff_t(A.Width) * A.Height, B.Pixels.begin());
}

} // namespace

TEST(PreviewPipeline, RendersThroughCoresFunctions) {
    struct Row {
        const char* Name;
        bool Bayer, Down;
        int32_t Quality;
        bool Fast, Bilinear;
    };
    const Row rows[] = {
        {"mono", false, false, 1, false, false},
        {"bayer, debayer up: grey mosaic", true, false, 1, false, false},
        {"bayer, fast 2x2", true, true, 0, true, false},
        {"bayer, bilinear", true, true, 1, false, true},
    };
    for (const Row& r : rows) {
        PreviewRig rig;
        rig.P->FDebayerDown = r.Down;
        rig.P->FDebayerQuality = r.Quality;
        auto f = r.Bayer ? BayerFrame(37, 23) : MonoFrame(37, 23);
        rig.Arrive(*f);
        ASSERT_TRUE(rig.HaveFrame) << r.Name;
        EXPECT_TRUE(SameBitmap(rig.Bitmap, Expected(rig, *rig.Live, r.Fast, r.Bilinear))) << r.Name;
        const uint32_t px = rig.Bitmap.Pixels[size_t(5 * 37 + 6)];
        const bool grey = ((px >> 16) & 0xFF) == (px & 0xFF) && ((px >> 8) & 0xFF) == (px & 0xFF);
        EXPECT_EQ(grey, !r.Down) << r.Name;
    }
    // The fast debayer paints each 2 x 2 cell one colour.
    PreviewRig fast;
    fast.P->FDebayerDown = true;
    fast.P->FDebayerQuality = 0;
    fast.Arrive(*BayerFrame(16, 16));
    for (int y = 0; y < 16; y += 2)
        for (int x = 0; x < 16; x += 2) {
            const uint32_t c = fast.Bitmap.Pixels[size_t(y * 16 + x)];
            EXPECT_EQ(fast.Bitmap.Pixels[size_t(y * 16 + x + 1)], c);
            EXPECT_EQ(fast.Bitmap.Pixels[size_t((y + 1) * 16 + x)], c);
        }
}

TEST(PreviewPipeline, NightRedPreviewAndEmptyFrames) {
    for (bool red : {true, false}) {
        PreviewRig rig;
        rig.Host.Night = true;
        rig.P->FNightRedPreview = red;
        rig.P->FDebayerDown = true;
        rig.Arrive(*BayerFrame(20, 10));
        int colour = 0;
        for (int i = 0; i < 200; ++i) {
            const uint32_t p = rig.Bitmap.Pixels[size_t(i)];
            if (((p >> 8) & 0xFF) != 0 || (p & 0xFF) != 0) ++colour;
        }
        EXPECT_EQ(colour == 0, red);
    }
    // An empty frame renders nothing and keeps the old bitmap.
    PreviewRig rig;
    rig.Arrive(*MonoFrame(10, 8));
    const std::vector<uint32_t> old = rig.Bitmap.Pixels;
    TQXFrame empty;
    rig.P->ShowFrame(empty);
    EXPECT_EQ(rig.Bitmap.Pixels, old);
    // A colour-filter frame smaller than 2 x 2 is painted in grey; MaxADU 0 and 1 and samples
    // above MaxADU render.
    for (int32_t maxAdu : {0, 1}) {
        PreviewRig tiny;
        tiny.P->FDebayerDown = true;
        auto f = BayerFrame(1, 7);
        f->MaxADU = maxAdu;
        tiny.Arrive(*f);
        EXPECT_EQ(tiny.Bitmap.Width, 1);
        EXPECT_EQ(tiny.Bitmap.Height, 7);
    }
}

TEST(PreviewPipeline, FrameKindChannelChoiceAndStackView) {
    PreviewRig rig;
    rig.Arrive(*RgbFrame(20, 10));
    EXPECT_EQ(rig.FrameKind, 3);
    rig.P->Stretch.HistChanChange(2);
    // A mono frame after a colour frame with "G" chosen resets the choice to "All".
    rig.Arrive(*MonoFrame(20, 10));
    EXPECT_EQ(rig.FrameKind, 1);
    EXPECT_EQ(rig.P->Stretch.FHistChannel, 0);
    EXPECT_EQ(rig.P->Stretch.Controls.HistChanIndex, 0);
    // With the stack view shown, new live frames leave the preview alone, but an autofocus run
    // still receives them.
    int afFrames = 0;
    rig.P->AutofocusActive = [] { return true; };
    rig.P->AutofocusFrame = [&](const TQXFrame&, const TDetectStats&) { ++afFrames; };
    TQXFrame stack;
    stack.Assign(*RgbFrame(30, 12));
    rig.P->ShowFrame(stack);
    rig.Host.StackShown = true;
    const int renders = rig.P->RenderCount;
    rig.Arrive(*MonoFrame(20, 10, 65535, 9));
    EXPECT_EQ(rig.P->RenderCount, renders);
    EXPECT_EQ(rig.Display, &stack);
    EXPECT_EQ(afFrames, 1);
    EXPECT_TRUE(rig.P->FHfrHistory.empty());
}

TEST(PreviewPipeline, HfrHistorySlidesAtTwoHundred) {
    PreviewRig rig;
    rig.P->FocusChange(true);
    // A small field of stars (Gaussian spots) so that the detector measures a median HFR.
    auto f = MonoFrame(96, 96);
    for (size_t i = 0; i < f->Data.size(); ++i)
        f->Data[i] = uint16_t(1000 + (i * 7919) % 23);
    for (int s = 0; s < 9; ++s) {
        const double cx = 16 + (s % 3) * 30, cy = 16 + (s / 3) * 30;
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 96; ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                f->Data[size_t(y * 96 + x)] += uint16_t(20000 * std::exp(-d2 / (2 * 1.5 * 1.5)));
            }
    }
    rig.Arrive(*f);
    ASSERT_FALSE(std::isnan(rig.P->FFocusStats.MedianHfr)) << "no stars measured";
    EXPECT_FALSE(rig.P->FFocusStars.empty());
    for (int i = 1; i < 200; ++i)
        rig.P->FHfrHistory.push_back(100 + i);
    ASSERT_EQ(rig.P->FHfrHistory.size(), 200u);
    const double first = rig.P->FHfrHistory[0], second = rig.P->FHfrHistory[1];
    rig.Arrive(*f); // the 201st measured frame
    EXPECT_EQ(rig.P->FHfrHistory.size(), 200u);
    EXPECT_NE(rig.P->FHfrHistory[0], first);
    EXPECT_EQ(rig.P->FHfrHistory[0], second);
    // A frame without stars adds nothing.
    rig.Arrive(*MonoFrame(96, 96, 65535, 4));
    EXPECT_EQ(rig.P->FHfrHistory.size(), 200u);
    // The switch clears the history and the stars.
    rig.P->FocusChange(false);
    EXPECT_TRUE(rig.P->FHfrHistory.empty());
    EXPECT_TRUE(std::isnan(rig.P->FFocusStats.MedianHfr));
}

TEST(PreviewPipeline, RoiSelection) {
    struct Row {
        const char* Name;
        int32_t X0, Y0, X1, Y1;
        bool Bayer, Connected, StackView;
        bool Queued;
        const char* Log;
    };
    const Row rows[] = {
        {"bayer rounds to even", 101, 51, 150, 90, true, true, false, true, "ROI: 100, 50  50 × 40 px"},
        {"too small", 10, 10, 24, 209, false, true, false, false, "ROI is too small (min. 16 × 16 px)."},
        {"no camera", 10, 10, 100, 100, false, false, false, false, ""},
        {"stack view", 10, 10, 100, 100, false, true, true, false,
         "ROI cannot be selected in the stack view."},
    };
    for (const Row& r : rows) {
        PreviewRig rig(400, 300);
        rig.Host.Connected = r.Connected;
        auto f = r.Bayer ? BayerFrame(400, 300) : MonoFrame(400, 300);
        rig.Arrive(*f);
        TQXFrame stack;
        if (r.StackView) {
            stack.Assign(*f);
            rig.P->ShowFrame(stack);
        }
        rig.P->Zoom100Click();
        ASSERT_EQ(rig.P->ImageRect(), (TRectI{0, 0, 400, 300}));
        rig.P->FRoiDown = true;
        rig.P->PreviewMouseDown(pbLeft, r.X0, r.Y0);
        rig.P->PreviewMouseMove(r.X1, r.Y1);
        rig.P->PreviewMouseUp(pbLeft, r.X1, r.Y1);
        EXPECT_EQ(rig.Host.Rois.size(), r.Queued ? 1u : 0u) << r.Name;
        if (r.Queued) {
            EXPECT_EQ(rig.Host.Rois[0].X, 100);
            EXPECT_EQ(rig.Host.Rois[0].Y, 50);
            EXPECT_EQ(rig.Host.Rois[0].W, 50);
            EXPECT_EQ(rig.Host.Rois[0].H, 40);
            EXPECT_EQ(rig.Host.Rois[0].Bin, 1);
            EXPECT_FALSE(rig.P->FRoiDown); // a successful selection ends ROI mode
        }
        if (*r.Log) {
            ASSERT_FALSE(rig.Host.Lines.empty()) << r.Name;
            EXPECT_EQ(rig.Host.Lines.back(), r.Log);
        } else {
            EXPECT_TRUE(rig.Host.Lines.empty()) << r.Name;
        }
    }
    // A frame that shrinks during the drag keeps the corners inside it.
    PreviewRig rig(400, 300);
    rig.Arrive(*MonoFrame(400, 300));
    rig.P->Zoom100Click();
    rig.P->FRoiDown = true;
    rig.P->PreviewMouseDown(pbLeft, 350, 250);
    rig.Arrive(*MonoFrame(100, 80));
    rig.P->PreviewMouseMove(390, 290);
    EXPECT_LE(rig.P->FRoiEndX, 99);
    EXPECT_LE(rig.P->FRoiEndY, 79);
    rig.P->PreviewMouseUp(pbLeft, 390, 290);
    ASSERT_EQ(rig.Host.Rois.size(), 0u); // corners clamped to (99, 79): 1 x 1, too small
    // Full chip.
    rig.P->FullFrameClick();
    EXPECT_EQ(rig.Host.FullFrames, 1);
    EXPECT_EQ(rig.Host.Lines.back(), "ROI cleared – full chip");
}

TEST(PreviewPipeline, MousePanReticleAndReadout) {
    PreviewRig rig(400, 300);
    rig.Arrive(*MonoFrame(1000, 800));
    // In fit mode a left drag does not pan.
    rig.P->PreviewMouseDown(pbLeft, 100, 100);
    EXPECT_FALSE(rig.P->FPanning);
    rig.P->PreviewMouseUp(pbLeft, 100, 100);
    // At 200 % a right drag pans, clamped to the image.
    rig.P->SetZoom(2, -1, -1);
    const double px = rig.P->Zoom.FPanX;
    rig.P->PreviewMouseDown(pbRight, 200, 150);
    EXPECT_TRUE(rig.P->FPanning);
    rig.P->PreviewMouseMove(150, 150);
    EXPECT_DOUBLE_EQ(rig.P->Zoom.FPanX, px - 50);
    rig.P->PreviewMouseMove(100000, 150);
    EXPECT_DOUBLE_EQ(rig.P->Zoom.FPanX, 0);
    rig.P->PreviewMouseUp(pbRight, 100000, 150);
    EXPECT_FALSE(rig.P->FPanning);
    // A left press on the reticle centre moves it instead of panning.
    rig.ReticleMode = 1;
    const TRectI r = rig.P->ImageRect();
    const int32_t cx = r.Left + r.Width / 2, cy = r.Top + r.Height / 2;
    rig.P->PreviewMouseDown(pbLeft, std::max(cx, 0), cy);
    if (cx >= 0 && cx < 400 && cy >= 0 && cy < 300) {
        EXPECT_EQ(rig.P->FReticleDrag, 1);
        EXPECT_FALSE(rig.P->FPanning);
    }
    rig.P->PreviewMouseUp(pbLeft, cx, cy);
    // Double click on the reticle's centre recentres it.
    rig.P->ZoomFitClick();
    rig.RX = 0.3;
    const TRectI fr = rig.P->ImageRect(); // 375 x 300 at (12, 0)
    rig.P->PreviewDblClick(fr.Left + int32_t(fr.Width * 0.3), fr.Top + fr.Height / 2);
    EXPECT_DOUBLE_EQ(rig.RX, 0.5);
    // The readout is -1 outside the image and after leaving.
    rig.P->PreviewMouseMove(200, 150);
    EXPECT_GE(rig.MouseX, 0);
    rig.P->PreviewMouseLeave();
    EXPECT_EQ(rig.MouseX, -1);
    rig.P->PreviewMouseMove(200, 150);
    rig.P->PreviewMouseMove(2, 150); // the left margin
    EXPECT_EQ(rig.MouseX, -1);
}

TEST(PreviewPipeline, PolarStarClickFindsTheBrightestNearby) {
    PreviewRig rig(200, 200);
    auto f = MonoFrame(200, 200);
    std::fill(f->Data.begin(), f->Data.end(), uint16_t(100));
    f->Data[size_t(110 * 200 + 108)] = 5000; // within 15 px of the click
    f->Data[size_t(100 * 200 + 130)] = 9000; // 30 px away
    rig.Arrive(*f);
    rig.P->Zoom100Click();
    double sx = -1, sy = -1;
    bool active = false;
    rig.P->IsPolarArrowActive = [&] { return active; };
    rig.P->SetPolarArrowStar = [&](double X, double Y) {
        sx = X;
        sy = Y;
    };
    rig.P->PreviewMouseDown(pbLeft, 100, 100);
    rig.P->PreviewMouseUp(pbLeft, 101, 101);
    EXPECT_EQ(sx, -1); // not active
    active = true;
    rig.P->PreviewMouseDown(pbLeft, 100, 100);
    rig.P->PreviewMouseUp(pbLeft, 101, 101);
    EXPECT_EQ(sx, 108);
    EXPECT_EQ(sy, 110);
    // A drag longer than 4 pixels is no click.
    sx = -1;
    rig.P->PreviewMouseDown(pbLeft, 100, 100);
    rig.P->PreviewMouseUp(pbLeft, 104, 102);
    EXPECT_EQ(sx, -1);
}
