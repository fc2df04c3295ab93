/*
 * Turns the state of the preview into a list of drawing items. TDrawer appends lines, circles and
 * texts with colours passed through the environment, and nothing is painted here, so the order of
 * the calls is the order in the list. DrawPreviewOverlays is the entry that decides which overlays
 * apply; the reticle is laid out from fractions of the image rectangle, while stars and the region
 * band go through the image scale. ReticleHitTest repeats the reticle's geometry, so a change to
 * one needs the same change in the other.
 */
#include "preview/uOverlays.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "uTranslate.h"

namespace {

constexpr TOvColor kReticle = OvRGB(0xFF, 0x30, 0x30);
constexpr TOvColor kReticleText = OvRGB(0xFF, 0x70, 0x70);
constexpr TOvColor kDarkBox = OvRGB(0x20, 0x20, 0x20);
constexpr TOvColor kStarSaturated = OvRGB(0xFF, 0x60, 0x30);
constexpr TOvColor kStarNormal = OvRGB(0x40, 0xE0, 0x40);
constexpr TOvColor kInfoText = OvRGB(0xFF, 0xFF, 0xFF);
constexpr TOvColor kChartLine = OvRGB(0xFF, 0xC0, 0x00);
constexpr TOvColor kChartText = OvRGB(0xA0, 0xA0, 0xA0);
constexpr TOvColor kRoiBand = OvRGB(0xFF, 0xFF, 0x00);

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
double Round(double V) {
    return std::nearbyint(V);
}

} // namespace

// The estimate takes six tenths of the size per byte and one and a half sizes of height: five
// letters at size 10 give 30 by 15. It counts bytes, so a multi-byte character is estimated too
// wide.
TSizeI TDrawEnv::Extent(const std::string& Text, int32_t Size, bool Bold) const {
    if (TextExtent) return TextExtent(Text, Size, Bold);
    // Without metrics: a fixed-pitch estimate, enough for tests and headless use.
    return {int32_t(Text.size()) * Size * 6 / 10, Size * 3 / 2};
}

// ---- drawer ----------------------------------------------------------------------------------

void TDrawer::Line(double X1, double Y1, double X2, double Y2, TOvColor C, int32_t Width, bool Dashed) {
    TDrawItem i;
    i.Kind = dkLine;
    i.Color = E.C(C);
    i.PenWidth = Width;
    i.Dashed = Dashed;
    i.Pts = {{X1, Y1}, {X2, Y2}};
    L.push_back(std::move(i));
}

void TDrawer::Circle(double X, double Y, double R, TOvColor C, int32_t Width) {
    TDrawItem i;
    i.Kind = dkCircle;
    i.Color = E.C(C);
    i.PenWidth = Width;
    // A circle is stored as a single point, its centre, with the radius beside it.
    i.Pts = {{X, Y}};
    i.Radius = R;
    L.push_back(std::move(i));
}

void TDrawer::Polyline(std::vector<TPointD> Pts, TOvColor C, bool Closed, int32_t Width) {
    TDrawItem i;
    i.Kind = dkPolyline;
    i.Color = E.C(C);
    i.PenWidth = Width;
    i.Closed = Closed;
    i.Pts = std::move(Pts);
    L.push_back(std::move(i));
}

void TDrawer::Polygon(std::vector<TPointD> Pts, TOvColor Outline, TOvColor Fill) {
    TDrawItem i;
    i.Kind = dkPolygon;
    i.Color = E.C(Outline);
    i.Fill = E.C(Fill);
    i.Pts = std::move(Pts);
    L.push_back(std::move(i));
}

void TDrawer::Rect(double L0, double T, double R, double B, TOvColor C, bool Dashed) {
    TDrawItem i;
    i.Kind = dkRect;
    i.Color = E.C(C);
    i.Dashed = Dashed;
    i.Pts = {{L0, T}, {R, B}};
    L.push_back(std::move(i));
}

void TDrawer::FillRect(const TRectI& R, TOvColor C) {
    TDrawItem i;
    i.Kind = dkFillRect;
    i.Color = E.C(C);
    i.Pts = {{double(R.Left), double(R.Top)}, {double(R.Right()), double(R.Bottom())}};
    L.push_back(std::move(i));
}

void TDrawer::Text(double X, double Y, const std::string& T, TOvColor C, int32_t Size, bool Bold) {
    TDrawItem i;
    i.Kind = dkText;
    i.Color = E.C(C);
    i.Pts = {{X, Y}};
    i.Text = T;
    i.FontSize = Size;
    i.Bold = Bold;
    L.push_back(std::move(i));
}

void TDrawer::BoxedText(double X, double Y, const std::string& T, TOvColor C, TOvColor Box, int32_t Size) {
    Text(X, Y, " " + T + " ", C, Size);
    // Marks the item that Text has just appended, so nothing may be added to the list between the
    // two calls. The spaces around the text widen the box.
    L.back().Boxed = true;
    L.back().BoxColor = E.C(Box);
}

// Clipping is an item in the list like the others and concerns the items after it; DrawReticle
// ends its own with an empty rectangle.
void TDrawer::Clip(const TRectI& R) {
    TDrawItem i;
    i.Kind = dkClip;
    i.Clip = R;
    L.push_back(std::move(i));
}

double TImageMap::X(double Ix) const {
    // The half aims at the centre of the image pixel. With a scale of 2 and a left edge of 100,
    // pixel 10 lands at 10.5 * 2 + 100 = 121.
    return Round((Ix + 0.5) * Scale) + R.Left;
}

double TImageMap::Y(double Iy) const {
    return Round((Iy + 0.5) * Scale) + R.Top;
}

// ---- texts -----------------------------------------------------------------------------------

std::string FormatPixelAngle(double Pixels, const TPixelOptics& O) {
    std::string s = fmt::sprintf("%.0f px", Pixels);
    // An angle needs a focal length, a connected camera and a pixel size; if one is missing, the
    // text stays in pixels.
    if (O.FocalLength > 0 && O.Connected && O.PixelSize > 0) {
        // 206.265 converts micrometres per millimetre to arcseconds. 100 pixels of 3.76 at 1000 mm
        // without binning give about 77.6″. A binning below 1 counts as 1.
        const double a = Pixels * 206.265 * O.PixelSize * std::max(O.Binning, 1) / O.FocalLength;
        // Seconds are used below 120″, degrees from 7200″ and minutes between them, so 120″ reads
        // 2.00′ and 7200″ reads 2.00°.
        if (a < 120)
            s += fmt::sprintf(" = %.1f″", a);
        else if (a >= 7200)
            s += fmt::sprintf(" = %.2f°", a / 3600);
        else
            s += fmt::sprintf(" = %.2f′", a / 60);
    }
    return s;
}

double WheelZoom(double EffectiveZoom, bool Up) {
    double z = Up ? EffectiveZoom * 1.2 : EffectiveZoom / 1.2;
    // Snaps to full size when a step lands near it: 1.25 zoomed out gives about 1.04 and becomes
    // 1. A step away from 1 changes the zoom by more than 0.08, so the snap does not hold it
    // there.
    if (std::fabs(z - 1) <= 0.08) z = 1;
    return z;
}

// ---- reticle ---------------------------------------------------------------------------------

void TPreviewOverlays::DrawReticle(TDisplayList& List, const TRectI& R, const TOverlayState& S) const {
    if (R.Empty()) return;
    TDrawer d(FEnv, List);
    const double cx = R.Width * S.ReticleX + R.Left, cy = R.Height * S.ReticleY + R.Top;
    // P is the reticle's radius on screen and D the same radius in frame pixels. Shapes are drawn
    // with P and labelled with D, so the labels do not depend on the zoom.
    const double P = std::min(R.Width, R.Height) * S.ReticleR;
    const double D = std::min(S.FrameW, S.FrameH) * S.ReticleR;
    // Half the opening left in the middle of the cross: 5 percent of the radius, 10 for a P of
    // 200, but not below the scaled 4.
    const double g = std::max<double>(FEnv.S(4), Round(0.05 * P));
    const double tick = FEnv.S(4);
    d.Clip(R);
    auto label = [&](double X, double Y, const std::string& T) {
        d.BoxedText(X, Y, T, kReticleText, kDarkBox, 8);
    };
    if (S.ReticleMode == 1 || S.ReticleMode == 2) {
        // With circles the arms run a tenth past the outermost one.
        const double len = S.ReticleMode == 1 ? P : 1.1 * P;
        d.Line(cx + g, cy, cx + len + 1, cy, kReticle);
        d.Line(cx - g, cy, cx - len, cy, kReticle);
        d.Line(cx, cy + g, cx, cy + len + 1, kReticle);
        d.Line(cx, cy - g, cx, cy - len, kReticle);
    }
    if (S.ReticleMode == 1) {
        for (int i = 1; i <= 4; ++i) {
            const double t = i * P / 4;
            d.Line(cx + t, cy - tick, cx + t, cy + tick, kReticle);
            d.Line(cx - t, cy - tick, cx - t, cy + tick, kReticle);
            d.Line(cx - tick, cy + t, cx + tick, cy + t, kReticle);
            d.Line(cx - tick, cy - t, cx + tick, cy - t, kReticle);
        }
        // The label gives the full span of the cross: a shorter frame side of 1000 and a ReticleR
        // of 0.4 make D 400 and the text 800 px.
        const std::string px = FormatPixelAngle(2 * D, S.Optics);
        const TSizeI e = FEnv.Extent("  " + px, 8);
        label(cx + P - e.Width, cy - tick - 2 - e.Height, "↔ " + px);
    } else if (S.ReticleMode == 2) {
        for (int i = 1; i <= 4; ++i) {
            const double r = i * P / 4;
            d.Circle(cx, cy, r, kReticle);
            // Labels give diameters: a D of 400 yields 200, 400, 600 and 800 px.
            const std::string t = "Ø " + FormatPixelAngle(i * 2 * D / 4, S.Optics);
            // The point on the circle at 45 degrees up and to the right; screen y grows downwards,
            // hence the minus.
            const double x = cx + r * std::cos(M_PI / 4), y = cy - r * std::sin(M_PI / 4);
            label(x + 2, y - FEnv.Extent(" " + t + " ", 8).Height, t);
        }
    } else if (S.ReticleMode == 3) {
        // The lower bound keeps the step above zero; with a ReticleR of 0 the loops below would
        // otherwise not end.
        const double s = std::max(3.0, P / 4);
        // Starts at the first grid line inside the rectangle that is a whole number of steps from
        // the centre. For a centre at 250, a left edge of 0 and a step of 60 that is 10, and the
        // fifth line falls on 250. The half-pixel tolerance finds that line again despite rounding
        // in the sums.
        for (double x = cx - std::floor((cx - R.Left) / s) * s; x < R.Right(); x += s)
            d.Line(x, R.Top, x, R.Bottom(), kReticle, std::fabs(x - cx) <= 0.5 ? 2 : 1);
        for (double y = cy - std::floor((cy - R.Top) / s) * s; y < R.Bottom(); y += s)
            d.Line(R.Left, y, R.Right(), y, kReticle, std::fabs(y - cy) <= 0.5 ? 2 : 1);
        label(cx + s + 2, cy + 2, "spacing " + FormatPixelAngle(D / 4, S.Optics));
    }
    d.Circle(cx, cy, FEnv.S(3), kReticle);
    d.Clip({});
}

// Returns 1 for the centre, 2 for a ring or a mark of the cross, and 0 for a miss. Circle holds
// the quarter that was hit and is 4 in the other cases.
int32_t TPreviewOverlays::ReticleHitTest(int32_t X, int32_t Y, const TRectI& R, const TOverlayState& S,
                                         int32_t& Circle) const {
    Circle = 4;
    if (S.ReticleMode == 0 || !S.HaveFrame || R.Empty()) return 0;
    const double cx = R.Width * S.ReticleX + R.Left, cy = R.Height * S.ReticleY + R.Top;
    const double P = std::min(R.Width, R.Height) * S.ReticleR;
    const double dx = X - cx, dy = Y - cy, d = std::hypot(dx, dy);
    // Tested first, so on a small reticle the centre wins over an inner ring that lies within the
    // same reach.
    if (d <= FEnv.S(10)) return 1;
    const bool cross = S.ReticleMode == 1 && std::min(std::fabs(dx), std::fabs(dy)) <= FEnv.S(6);
    if (cross || S.ReticleMode == 2) {
        // Goes from the outside in, so the outer ring wins where reaches overlap. With P 40 and a
        // reach of 6, a distance of 34 gives ring 4 although ring 3 is nearer.
        for (int32_t n = 4; n >= 1; --n)
            if (std::fabs(d - n * P / 4) <= FEnv.S(6)) {
                Circle = n;
                return 2;
            }
    }
    return 0;
}

// ---- the overlays ----------------------------------------------------------------------------

void TPreviewOverlays::DrawFocus(TDrawer& D, const TImageMap& M, const TOverlayState& S) const {
    // The ring is three half-flux radii at image scale, at least 4, plus a margin: at scale 1 an
    // HFR of 2 gives 6 + 6 = 12 and an HFR of 1 gives 4 + 6 = 10.
    if (S.Stars)
        for (const TStar& st : *S.Stars)
            D.Circle(M.X(st.X), M.Y(st.Y), std::max(4.0, 3 * st.HFR * M.Scale) + FEnv.S(6),
                     st.Saturated ? kStarSaturated : kStarNormal);
    const size_t count = S.Stars ? S.Stars->size() : 0;
    // A median that is not a number means there is no value to show, so a dash stands in and the
    // FWHM is left out.
    const std::string text = std::isnan(S.MedianHfr)
                                 ? fmt::sprintf(Translate("Stars: %d   HFR: –"), int(count))
                                 : fmt::sprintf(Translate("Stars: %d   HFR %.2f px   FWHM %.2f px"),
                                                int(count), S.MedianHfr, S.MedianFwhm);
    const int32_t th = FEnv.Extent(text, 10).Height;
    const TRectI box{M.R.Left + FEnv.S(8), M.R.Top + FEnv.S(8), FEnv.S(260), FEnv.S(70) + th + FEnv.S(8)};
    D.FillRect(box, kDarkBox);
    const double textTop = box.Top + FEnv.S(4);
    D.Text(box.Left + FEnv.S(6), textTop, text, kInfoText, 10);
    const std::vector<double>* h = S.HfrHistory;
    // The chart divides by the number of points less one, so a single value cannot be drawn.
    if (!h || h->size() < 2) return;
    double lo = *std::min_element(h->begin(), h->end()), hi = *std::max_element(h->begin(), h->end());
    // A nearly flat history is widened, which avoids a division by zero and keeps noise from
    // filling the chart: 2.50 to 2.52 becomes 2.45 to 2.57. The max and min texts show the widened
    // limits.
    if (hi - lo < 0.1) {
        lo -= 0.05;
        hi += 0.05;
    }
    const double top = textTop + th, bottom = box.Bottom();
    const double x0 = box.Left + FEnv.S(6), x1 = box.Right() - FEnv.S(6);
    // y0 is the lower edge and y1 the upper, so a larger HFR is drawn higher.
    const double y0 = bottom - FEnv.S(6), y1 = top + FEnv.S(6);
    std::vector<TPointD> pts;
    for (size_t i = 0; i < h->size(); ++i)
        pts.push_back({x0 + (x1 - x0) * double(i) / double(h->size() - 1),
                       y0 + (y1 - y0) * ((*h)[i] - lo) / (hi - lo)});
    D.Polyline(std::move(pts), kChartLine, false);
    const double tx = box.Right() - FEnv.S(70);
    D.Text(tx, top, fmt::sprintf(Translate("max %.2f"), hi), kChartText, 8);
    D.Text(tx, bottom - FEnv.Extent("min", 8).Height, fmt::sprintf(Translate("min %.2f"), lo), kChartText, 8);
}

void TPreviewOverlays::DrawPreviewOverlays(TDisplayList& List, const TRectI& R,
                                           const TOverlayState& S) const {
    if (S.BitmapW < 1 || R.Empty()) return;
    TDrawer d(FEnv, List);
    const TImageMap map(R, S.BitmapW);
    // Later items follow the reticle in the list. The two slots are empty until something is bound
    // to them, and collimation marks are left out while the stack view is shown.
    if (S.ReticleMode >= 1) DrawReticle(List, R, S);
    if (CollimationSlot && !S.StackViewShown) CollimationSlot(d, map);
    if (AstrometrySlot) AstrometrySlot(d, map);
    if (S.FocusOn) DrawFocus(d, map, S);
    if (S.RoiDragging) {
        // A drag may run in either direction, so the corners are sorted first. The added 1 takes
        // in the last pixel: from 10 to 19 at scale 2 the band runs from 20 to 40, ten pixels wide
        // in the image.
        const double l = std::min(S.RoiX0, S.RoiX1), t = std::min(S.RoiY0, S.RoiY1);
        const double r = std::max(S.RoiX0, S.RoiX1) + 1, b = std::max(S.RoiY0, S.RoiY1) + 1;
        d.Rect(R.Left + Round(l * map.Scale), R.Top + Round(t * map.Scale), R.Left + Round(r * map.Scale),
               R.Top + Round(b * map.Scale), kRoiBand, true);
    }
}
