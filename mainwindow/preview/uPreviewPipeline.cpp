/*
 * Takes a new live frame past autofocus, solving and collimation to the shared bitmap, and turns
 * mouse input into pan, zoom, reticle, ROI and click actions. ProcessNewFrame hands over to
 * ShowFrame, which settles histogram, frame kind and levels before RenderPreview builds the lookup
 * table and draws. RenderPreview also runs alone when only a display setting changed. A mouse
 * press chooses between ROI, reticle drag and pan, moves update that choice and the release ends
 * it. The zoom object holds its own copy of the bitmap size, so SyncBitmapSize has to run before
 * zoom work.
 */
#include "preview/uPreviewPipeline.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "uDebayer.h"
#include "uTranslate.h"

TPreviewPipeline::TPreviewPipeline(TPreviewShared Shared, TPreviewHost& Host, TPreviewView& View,
                                   TDrawEnv Env)
    : S(Shared), Stretch({Shared.Stretch, Shared.ChannelStretch, Shared.FillingUI, Shared.HaveFrame,
                          Shared.FrameKind, Shared.FirstFramePending, Shared.DisplayFrame},
                         *this, Env),
      Overlays(Env), FHost(Host), FView(View) {}

// ---- frames --------------------------------------------------------------------------------

void TPreviewPipeline::Measure(const TQXFrame& Frame) {
    FFocusStars.clear();
    FFocusStats = TDetectStats();
    DetectStars(FFocusStars, Frame, FFocusStats, kFocusMaxStars, kFocusSigma);
}

// The argument is ignored: the work is done on the shared live frame, and nothing happens when
// there is none.
void TPreviewPipeline::ProcessNewFrame(const TQXFrame&) {
    TQXFrame* live = S.LiveFrame.get();
    if (!live) return;
    FHost.FrameArrived(*live);
    // Remembers that autofocus has already run star detection, so the focus assistant below reuses
    // the result instead of detecting twice on one frame.
    bool measured = false;
    if (AutofocusActive && AutofocusActive()) {
        Measure(*live);
        if (AutofocusFrame) AutofocusFrame(*live, FFocusStats);
        measured = true;
    }
    if (SolveWantsFrame && SolveFrame && SolveWantsFrame()) SolveFrame(*live);
    const bool stackShown = FHost.IsStackViewShown();
    if (CollimationOn && MeasureCollimation && CollimationOn() && !stackShown) MeasureCollimation();
    // While the stack view is up, autofocus and the solver have still had their frame, but the HFR
    // history and the displayed picture stay untouched.
    if (stackShown) return;
    if (measured || FFocusDown) {
        if (!measured) Measure(*live);
        // A frame without a known HFR adds no point to the chart. At the limit the oldest value
        // goes first, so the history never grows past kHfrHistory.
        if (!std::isnan(FFocusStats.MedianHfr)) {
            if (FHfrHistory.size() >= kHfrHistory) FHfrHistory.erase(FHfrHistory.begin());
            FHfrHistory.push_back(FFocusStats.MedianHfr);
        }
    }
    ShowFrame(*live);
}

void TPreviewPipeline::ShowFrame(TQXFrame& Frame) {
    S.DisplayFrame = &Frame;
    S.FirstFramePending = false;
    // The histogram comes first because its channel count decides FrameKind, which the colour
    // controls, the balance and the render below depend on.
    ComputeHistogram(Frame, Stretch.FHistogram);
    S.FrameKind = Stretch.FHistogram.Channels == 3 ? 3 : 1;
    Stretch.UpdateColorControls();
    // A frame that is not colour has no separate R, G or B to show, so a channel chosen earlier
    // falls back to All and the view is told.
    if (S.FrameKind != 3 && Stretch.FHistChannel != 0) {
        Stretch.FHistChannel = 0;
        Stretch.Controls.HistChanIndex = 0;
        FView.StretchControlsChanged();
    }
    if (Stretch.Controls.Balance && Stretch.FBalanceMethod != 2 && S.FrameKind == 3) Stretch.AutoBalance();
    // The levels follow the new frame before the first render sets FHaveFrame.
    if (Stretch.Controls.Auto) S.Stretch = Stretch.AutoStretch();
    Stretch.UpdateStretchLabel();
    RenderPreview();
}

void TPreviewPipeline::RenderPreview() {
    TQXFrame* f = S.DisplayFrame;
    if (!f || f->Width < 1 || f->Height < 1) return;
    Stretch.FViewState = Stretch.ViewStateText();
    // The old size is taken before rendering, to tell at the end whether the bitmap changed its
    // dimensions.
    const int32_t oldW = S.PreviewBitmap.Width, oldH = S.PreviewBitmap.Height;
    TChannelStretch channels;
    // Other frames get neutral channel settings, so adjustments made for a colour frame do not
    // affect them; the shared settings survive for the next colour frame.
    if (S.FrameKind == 3)
        channels = S.ChannelStretch;
    else
        DefaultChannelStretch(channels);
    BuildDisplayLut(S.Stretch, channels, f->MaxADU, Stretch.FDisplayLut);
    // Bilinear quality debayers into FRenderFrame and leaves the source frame raw. The false then
    // keeps RenderFrame from debayering a second time; at quality 0 RenderFrame does that work
    // itself.
    if (FDebayerDown && f->IsBayer() && FDebayerQuality == 1) {
        ::DebayerBilinear(*f, FRenderFrame);
        RenderFrame(FRenderFrame, Stretch.FDisplayLut, false, S.PreviewBitmap);
    } else {
        RenderFrame(*f, Stretch.FDisplayLut, FDebayerDown, S.PreviewBitmap);
    }
    if (FHost.NightMode() && FNightRedPreview) NightModeBitmap(S.PreviewBitmap);
    S.HaveFrame = true;
    ++RenderCount;
    SyncBitmapSize();
    // Centring only on a size change keeps the user's pan in place while frames of equal size
    // stream in.
    if (S.PreviewBitmap.Width != oldW || S.PreviewBitmap.Height != oldH) CenterImage();
    FView.InvalidatePreview();
    FView.InvalidateHist();
}

void TPreviewPipeline::DebayerChange(bool Down, int32_t Quality) {
    FDebayerDown = Down;
    FDebayerQuality = std::clamp(Quality, 0, 1);
    RenderPreview();
}

// Switching either way empties the history, so the chart does not join values from separate focus
// sessions.
void TPreviewPipeline::FocusChange(bool Down) {
    FFocusDown = Down;
    FHfrHistory.clear();
    FFocusStars.clear();
    FFocusStats = TDetectStats();
    FView.InvalidatePreview();
}

// ---- zoom ------------------------------------------------------------------------------------

void TPreviewPipeline::SyncBitmapSize() {
    Zoom.BitmapW = S.PreviewBitmap.Width;
    Zoom.BitmapH = S.PreviewBitmap.Height;
}

void TPreviewPipeline::UpdateZoomCaption() {
    const std::string c = Zoom.ZoomCaption(S.HaveFrame);
    // The view hears of the caption only when its text differs, which matters because pan-free
    // redraws and resizes come through here often.
    if (c == FZoomCaption) return;
    FZoomCaption = c;
    FView.ZoomCaptionChanged(c);
}

void TPreviewPipeline::SetZoom(double Z, int32_t Ax, int32_t Ay) {
    SyncBitmapSize();
    Zoom.SetZoom(Z, Ax, Ay, S.HaveFrame);
    UpdateZoomCaption();
    FView.InvalidatePreview();
}

void TPreviewPipeline::ZoomMenuClick(int32_t Tag) {
    // A menu choice has no pointer position, so it passes -1, -1 where the wheel passes the mouse.
    // The clamp keeps Tag a usable index.
    SetZoom(TZoomPan::kMenuZoom[std::clamp(Tag, 0, 6)], -1, -1);
}

void TPreviewPipeline::CenterImage() {
    SyncBitmapSize();
    Zoom.CenterImage();
    UpdateZoomCaption();
}

void TPreviewPipeline::PreviewResize(int32_t W, int32_t H) {
    SyncBitmapSize();
    Zoom.PreviewResize(W, H);
    UpdateZoomCaption();
}

bool TPreviewPipeline::ScreenToImage(int32_t X, int32_t Y, int32_t& Ix, int32_t& Iy) const {
    const TQXFrame* f = S.DisplayFrame;
    return Zoom.ScreenToImage(X, Y, S.HaveFrame, f ? f->Width : 0, f ? f->Height : 0, Ix, Iy);
}

// ---- overlays ----------------------------------------------------------------------------------

TOverlayState TPreviewPipeline::OverlayState() const {
    TOverlayState o;
    o.ReticleMode = S.ReticleMode;
    o.ReticleX = S.ReticleX;
    o.ReticleY = S.ReticleY;
    o.ReticleR = S.ReticleR;
    o.HaveFrame = S.HaveFrame;
    o.BitmapW = S.PreviewBitmap.Width;
    o.BitmapH = S.PreviewBitmap.Height;
    if (S.DisplayFrame) {
        o.FrameW = S.DisplayFrame->Width;
        o.FrameH = S.DisplayFrame->Height;
    }
    o.Optics = FHost.Optics();
    // A BinX of 0 counts as unbinned.
    if (S.DisplayFrame) o.Optics.Binning = std::max(S.DisplayFrame->BinX, 1);
    o.StackViewShown = FHost.IsStackViewShown();
    o.FocusOn = FFocusDown;
    // Stars and HfrHistory point at the pipeline's own containers, so the state is meant for
    // immediate use and must not be kept across a new frame.
    o.Stars = &FFocusStars;
    o.MedianHfr = FFocusStats.MedianHfr;
    o.MedianFwhm = FFocusStats.MedianFwhm;
    o.HfrHistory = &FHfrHistory;
    o.RoiDragging = FRoiDragging;
    o.RoiX0 = FRoiStartX;
    o.RoiY0 = FRoiStartY;
    o.RoiX1 = FRoiEndX;
    o.RoiY1 = FRoiEndY;
    return o;
}

TDisplayList TPreviewPipeline::DrawPreviewOverlays() const {
    TDisplayList l;
    if (S.HaveFrame) Overlays.DrawPreviewOverlays(l, ImageRect(), OverlayState());
    return l;
}

int32_t TPreviewPipeline::ReticleHitTest(int32_t X, int32_t Y, int32_t& Circle) const {
    return Overlays.ReticleHitTest(X, Y, ImageRect(), OverlayState(), Circle);
}

// ---- mouse -------------------------------------------------------------------------------------

void TPreviewPipeline::StartPan(int32_t X, int32_t Y) {
    if (Zoom.FZoom == 0 || !S.HaveFrame) return;
    FPanning = true;
    FPanStartMouseX = X;
    FPanStartMouseY = Y;
    FPanStartX = Zoom.FPanX;
    FPanStartY = Zoom.FPanY;
    FView.SetPreviewCursor(1);
}

void TPreviewPipeline::PreviewMouseDown(int32_t Button, int32_t X, int32_t Y) {
    if (Button == pbRight) {
        StartPan(X, Y);
        return;
    }
    if (Button != pbLeft) return;
    // Each left press may turn out to be a click; PreviewMouseUp decides by how far the mouse has
    // travelled.
    FClickPending = true;
    FDownX = X;
    FDownY = Y;
    if (FRoiDown) {
        if (!FHost.CameraConnected()) return;
        // The corners are pixels of the displayed frame and are later offset by the live frame's
        // origin, so both must be the same frame.
        if (S.DisplayFrame != S.LiveFrame.get()) {
            FHost.Log(Translate("ROI cannot be selected in the stack view."));
            return;
        }
        int32_t ix, iy;
        if (ScreenToImage(X, Y, ix, iy)) {
            FRoiDragging = true;
            FRoiStartX = FRoiEndX = ix;
            FRoiStartY = FRoiEndY = iy;
        }
        return;
    }
    FReticleDrag = ReticleHitTest(X, Y, FReticleDragRing);
    if (FReticleDrag != 0) return;
    StartPan(X, Y);
}

void TPreviewPipeline::PreviewMouseMove(int32_t X, int32_t Y) {
    const TRectI r = ImageRect();
    if (FPanning) {
        // The pan is worked out from the press, not from the last move, so clamping does not build
        // up an error. Pressed at 100 with pan 20, a mouse at 130 gives 50.
        Zoom.FPanX = X - FPanStartMouseX + FPanStartX;
        Zoom.FPanY = Y - FPanStartMouseY + FPanStartY;
        Zoom.ClampPan();
        FView.InvalidatePreview();
    } else if (FReticleDrag != 0 && !r.Empty()) {
        if (FReticleDrag == 1) {
            // The centre is stored as a fraction of the image rectangle and so holds at any zoom:
            // with Left 100 and Width 800, X 500 gives 0.5.
            S.ReticleX = std::clamp(double(X - r.Left) / r.Width, 0.0, 1.0);
            S.ReticleY = std::clamp(double(Y - r.Top) / r.Height, 0.0, 1.0);
        } else {
            const double cx = r.Left + r.Width * S.ReticleX, cy = r.Top + r.Height * S.ReticleY;
            const double d = std::hypot(X - cx, Y - cy);
            // Ring n lies at n/4 of ReticleR times the shorter side, and this solves for ReticleR.
            // Ring 2 dragged to 120 px on a 600 px side gives 4 * 120 / 2 / 600 = 0.4.
            S.ReticleR =
                std::clamp(4 * d / std::max(FReticleDragRing, 1) / std::min(r.Width, r.Height), 0.01, 3.0);
        }
        FView.InvalidatePreview();
    } else if (FRoiDown) {
        FView.SetPreviewCursor(2);
    } else {
        int32_t ring;
        const int32_t hit = ReticleHitTest(X, Y, ring);
        FView.SetPreviewCursor(hit == 1 ? 1 : hit == 2 ? 3 : 0);
    }
    int32_t ix, iy;
    if (ScreenToImage(X, Y, ix, iy)) {
        S.MouseImgX = ix;
        S.MouseImgY = iy;
    } else {
        // An X of -1 alone marks the pointer as off the image; MouseImgY keeps its last value.
        S.MouseImgX = -1;
    }
    if (FRoiDragging && S.DisplayFrame && S.DisplayFrame->Width > 0) {
        // The frame may have shrunk since the press: the corner stays inside the present one.
        FRoiEndX = std::clamp(ix, 0, S.DisplayFrame->Width - 1);
        FRoiEndY = std::clamp(iy, 0, S.DisplayFrame->Height - 1);
        FView.InvalidatePreview();
    }
}

void TPreviewPipeline::PreviewMouseUp(int32_t Button, int32_t X, int32_t Y) {
    FReticleDrag = 0;
    if (FPanning) {
        FPanning = false;
        FView.SetPreviewCursor(0);
    }
    if (FClickPending && Button == pbLeft) {
        const int32_t s = Overlays.Env().S(4);
        // Horizontal and vertical travel are added: at scale 1, a move of 2 and 1 still clicks,
        // one of 3 and 2 does not.
        if (std::abs(X - FDownX) + std::abs(Y - FDownY) <= s) PreviewClick(X, Y);
        FClickPending = false;
    }
    if (!FRoiDragging) return;
    FRoiDragging = false;
    FView.InvalidatePreview();
    const TQXFrame* live = S.LiveFrame.get();
    if (!live) return;
    if (S.DisplayFrame && S.DisplayFrame->Width > 0) {
        FRoiStartX = std::clamp(FRoiStartX, 0, S.DisplayFrame->Width - 1);
        FRoiStartY = std::clamp(FRoiStartY, 0, S.DisplayFrame->Height - 1);
    }
    // Both corners belong to the ROI, hence the + 1: columns 10 to 25 are 16 wide.
    int32_t w = std::abs(FRoiEndX - FRoiStartX) + 1, h = std::abs(FRoiEndY - FRoiStartY) + 1;
    if (w < kMinRoi || h < kMinRoi) {
        FHost.Log(Translate("ROI is too small (min. 16 × 16 px)."));
        return;
    }
    // The live frame may itself be a ROI, so its origin is added: StartX 200 and corner 50 give
    // 250.
    int32_t x = live->StartX + std::min(FRoiStartX, FRoiEndX);
    int32_t y = live->StartY + std::min(FRoiStartY, FRoiEndY);
    // Even origins and sizes keep the Bayer pattern in phase: x 101 becomes 100 and a width of 33
    // becomes 34.
    if (live->IsBayer()) {
        x &= ~1;
        y &= ~1;
        w += w & 1;
        h += h & 1;
    }
    FHost.QueueRoi(x, y, w, h, std::max(live->BinX, 1));
    FHost.Log(fmt::sprintf(Translate("ROI: %d, %d  %d × %d px"), x, y, w, h));
    // The ROI mode ends after one successful selection; a too small one leaves it on for another
    // try.
    FRoiDown = false;
    FView.StretchControlsChanged();
}

// Moves the clicked point to the brightest pixel, summed over channels, within 15 pixels (225 is
// 15 squared). Starting best at -1 lets even an all-black area yield a pixel, and the strict
// comparison keeps the first of equals in row order. It works only while the live frame is the one
// displayed, as the pixels are read from it.
void TPreviewPipeline::PreviewClick(int32_t X, int32_t Y) {
    if (!IsPolarArrowActive || !SetPolarArrowStar || !IsPolarArrowActive() || FRoiDown) return;
    const TQXFrame* f = S.LiveFrame.get();
    if (!f || S.DisplayFrame != f || f->Width < 1) return;
    int32_t cx, cy;
    if (!ScreenToImage(X, Y, cx, cy)) return;
    int64_t best = -1;
    int32_t bx = cx, by = cy;
    const int32_t ch = f->Channels;
    for (int32_t y = std::max(0, cy - 15); y <= std::min(f->Height - 1, cy + 15); ++y)
        for (int32_t x = std::max(0, cx - 15); x <= std::min(f->Width - 1, cx + 15); ++x) {
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > 225) continue;
            int64_t sum = 0;
            const uint16_t* p = f->Data.data() + (size_t(y) * size_t(f->Width) + size_t(x)) * size_t(ch);
            for (int32_t c = 0; c < ch; ++c)
                sum += p[c];
            if (sum > best) {
                best = sum;
                bx = x;
                by = y;
            }
        }
    SetPolarArrowStar(bx, by);
    FView.InvalidatePreview();
}

void TPreviewPipeline::FullFrameClick() {
    if (!FHost.CameraConnected()) return;
    FHost.QueueFullFrame();
    FHost.Log(Translate("ROI cleared – full chip"));
}

void TPreviewPipeline::PreviewMouseWheel(int32_t Notches, bool Shift, int32_t X, int32_t Y) {
    if (Notches == 0) return;
    const bool up = Notches > 0;
    if (Shift) {
        if (S.ReticleMode == 0 || FRoiDown) return;
        // Up and down are inverse steps, so 0.4 goes to 0.432 and back, unless a limit cuts in.
        S.ReticleR = std::clamp(up ? S.ReticleR * 1.08 : S.ReticleR / 1.08, 0.01, 3.0);
        FView.InvalidatePreview();
        return;
    }
    if (!S.HaveFrame) return;
    SyncBitmapSize();
    SetZoom(WheelZoom(Zoom.EffectiveZoom(), up), X, Y);
}

void TPreviewPipeline::PreviewDblClick(int32_t X, int32_t Y) {
    // Leaving the preview-only mode comes before the ROI and reticle checks, so a double click
    // anywhere gets the user out.
    if (IsPreviewOnly && IsPreviewOnly()) {
        if (SetPreviewOnly) SetPreviewOnly(false);
        return;
    }
    if (FRoiDown) return;
    int32_t ring;
    if (ReticleHitTest(X, Y, ring) != 0) {
        S.ReticleX = S.ReticleY = 0.5;
        // The presses of the double click may have begun a reticle drag; without this reset the
        // next move would pull the centre away from 0.5 again.
        FReticleDrag = 0;
        FView.InvalidatePreview();
    } else if (S.HaveFrame && SetPreviewOnly) {
        SetPreviewOnly(true);
    }
}
