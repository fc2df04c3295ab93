/*
 * Computes where the bitmap lies in the preview, which bitmap pixel is under a point and what a
 * paint has to draw. With factor 0 the image rectangle is derived from the two sizes at each call;
 * with another factor the pan holds its top-left corner. Changes of zoom or size adjust the pan
 * and then pass through ClampPan, which restores its limits. The size fields must be current
 * before a call.
 */
#include "preview/uZoomPan.h"

#include <fmt/printf.h>

#include "uTranslate.h"

#include <algorithm>
#include <cmath>

namespace {

int32_t Round(double V) {
    return int32_t(std::nearbyint(V)); // halves to even
}

} // namespace

double TZoomPan::EffectiveZoom() const {
    if (BitmapW < 1 || BitmapH < 1) return 1;
    double z = FZoom;
    if (z == 0) z = std::min(double(PreviewW) / BitmapW, double(PreviewH) / BitmapH);
    // A preview without a size gives factor 0; 1 is returned instead, because SetZoom divides by
    // the result.
    return (z > 0 && std::isfinite(z)) ? z : 1;
}

TRectI TZoomPan::ImageRect() const {
    if (BitmapW < 1 || BitmapH < 1) return {};
    if (FZoom != 0) return {Round(FPanX), Round(FPanY), Round(BitmapW * FZoom), Round(BitmapH * FZoom)};
    const double g = std::min(double(PreviewH) / BitmapH, double(PreviewW) / BitmapW);
    const int32_t w = Round(BitmapW * g), h = Round(BitmapH * g);
    return {(PreviewW - w) / 2, (PreviewH - h) / 2, w, h};
}

void TZoomPan::ClampPan() {
    if (FZoom == 0 || BitmapW < 1 || BitmapH < 1) return;
    const double w = BitmapW * FZoom, h = BitmapH * FZoom;
    // A larger image may move only until its edge meets the preview's: 2000 pixels in a preview of
    // 800 allow -1200 to 0. A smaller one is centred, which also keeps clamp's lower bound from
    // exceeding its upper one.
    if (w > PreviewW)
        FPanX = std::clamp(FPanX, PreviewW - w, 0.0);
    else
        FPanX = (PreviewW - w) / 2;
    if (h > PreviewH)
        FPanY = std::clamp(FPanY, PreviewH - h, 0.0);
    else
        FPanY = (PreviewH - h) / 2;
}

void TZoomPan::SetZoom(double Z, int32_t Ax, int32_t Ay, bool HaveFrame) {
    if (!std::isfinite(Z)) return;
    const double z = Z == 0 ? 0 : std::clamp(Z, kMinZoom, kMaxZoom);
    if (!HaveFrame || BitmapW < 1) {
        FZoom = z;
        return;
    }
    if (Ax < 0) {
        Ax = PreviewW / 2;
        Ay = PreviewH / 2;
    }
    // The old factor and corner must be read before FZoom is replaced.
    const double f = EffectiveZoom();
    double l = FPanX, t = FPanY;
    if (FZoom == 0) {
        const TRectI r = ImageRect();
        l = r.Left;
        t = r.Top;
    }
    FZoom = z;
    if (z != 0) {
        // Keeps the image point under the anchor in place: with anchor 400, corner -100 and a
        // change from 1 to 2 the corner becomes 400 - 500 / 1 * 2 = -600, and image pixel 500 is
        // again at 400.
        FPanX = Ax - (Ax - l) / f * z;
        FPanY = Ay - (Ay - t) / f * z;
        ClampPan();
    }
}

double TZoomPan::ZoomStep(double Z, bool Up) {
    // k counts quarter octaves. From 1.1 (k about 0.55) up gives 1.19 and down gives 1. The 0.01
    // makes a factor that rounding left just beside a step count as that step.
    const double k = 4 * std::log2(std::max(Z, 0.001));
    return Up ? std::pow(2.0, (std::floor(k + 0.01) + 1) / 4) : std::pow(2.0, (std::ceil(k - 0.01) - 1) / 4);
}

void TZoomPan::CenterImage() {
    // The image is centred once; later calls only clamp, so the user's pan survives.
    if (!FCentered && BitmapW > 0 && BitmapH > 0) {
        FCentered = true;
        FPanX = (PreviewW - BitmapW * FZoom) / 2;
        FPanY = (PreviewH - BitmapH * FZoom) / 2;
    }
    ClampPan();
}

void TZoomPan::PreviewResize(int32_t W, int32_t H) {
    if (FLastPreviewW > 0 && FZoom != 0) {
        // Half the change of size keeps the image's middle in place: growing from 800 to 1000
        // moves it by 100.
        FPanX += (W - FLastPreviewW) / 2.0;
        FPanY += (H - FLastPreviewH) / 2.0;
    }
    FLastPreviewW = PreviewW = W;
    FLastPreviewH = PreviewH = H;
    ClampPan();
}

bool TZoomPan::ScreenToImage(int32_t X, int32_t Y, bool HaveFrame, int32_t FrameW, int32_t FrameH,
                             int32_t& Ix, int32_t& Iy) const {
    Ix = Iy = -1;
    const TRectI r = ImageRect();
    if (!HaveFrame || r.Empty()) return false;
    // floor, not truncation: a point just left of the image must give -1, not pixel 0.
    Ix = int32_t(std::floor(double(X - r.Left) * BitmapW / r.Width));
    Iy = int32_t(std::floor(double(Y - r.Top) * BitmapH / r.Height));
    return Ix >= 0 && Ix < FrameW && Iy >= 0 && Iy < FrameH;
}

std::string TZoomPan::ZoomCaption(bool HaveFrame) const {
    std::string s;
    if (FZoom != 0)
        s = fmt::sprintf("%d %%", Round(FZoom * 100));
    else if (HaveFrame)
        s = fmt::sprintf(Translate("Fit %d %%"), Round(EffectiveZoom() * 100));
    else
        s = Translate("Fit");
    return s + " ▾";
}

TPaintPlan TZoomPan::PaintPlan(bool HaveFrame) const {
    TPaintPlan p;
    if (!HaveFrame || BitmapW < 1 || BitmapH < 1) return p;
    const TRectI r = ImageRect();
    p.Image = r;
    p.Margins[0] = {0, 0, PreviewW, std::max(0, r.Top)};
    p.Margins[1] = {0, r.Bottom(), PreviewW, std::max(0, PreviewH - r.Bottom())};
    p.Margins[2] = {0, r.Top, std::max(0, r.Left), r.Height};
    p.Margins[3] = {r.Right(), r.Top, std::max(0, PreviewW - r.Right()), r.Height};
    if (r.Width == BitmapW && r.Height == BitmapH) {
        p.Mode = pmDirect;
        p.Source = {0, 0, BitmapW, BitmapH};
        p.Target = r;
    } else if (FZoom > 1) {
        const double z = FZoom;
        // With factor 4, left edge -10 and a preview 100 wide, x0 is 2 and x1 is 28 + 1 = 29. The
        // extra pixel covers rounding at the far edge.
        const int32_t x0 = std::max(0, int32_t(std::floor(-r.Left / z)));
        const int32_t y0 = std::max(0, int32_t(std::floor(-r.Top / z)));
        const int32_t x1 = std::min(BitmapW, int32_t(std::ceil((PreviewW - r.Left) / z)) + 1);
        const int32_t y1 = std::min(BitmapH, int32_t(std::ceil((PreviewH - r.Top) / z)) + 1);
        p.Mode = pmPartial;
        if (x0 < x1 && y0 < y1) {
            p.Source = {x0, y0, x1 - x0, y1 - y0};
            const int32_t l = Round(x0 * z + FPanX), t = Round(y0 * z + FPanY);
            p.Target = {l, t, Round(x1 * z + FPanX) - l, Round(y1 * z + FPanY) - t};
        }
    } else {
        p.Mode = pmStretch;
        p.Source = {0, 0, BitmapW, BitmapH};
        p.Target = r;
    }
    return p;
}
