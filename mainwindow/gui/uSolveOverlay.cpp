/*
 * Draws the results of the solve panel over the preview: the polar arrow, the labels of stars and
 * objects, and the target's outline. The panel gives positions in bitmap pixels, and the image map
 * turns them into box coordinates before drawing. Sizes of markers and text come from the
 * environment's scaling and so do not grow with the zoom, while ellipses and the outline do.
 */
#include "uSolveOverlay.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "uSolvePanel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kLabelFont = 9;

// Lets names be compared whatever their spacing, so "M 31" equals "M31".
std::string WithoutBlanks(const std::string& S) {
    std::string r;
    for (char c : S)
        if (c != ' ') r += c;
    return r;
}

// The largest part of the way from the tail towards the head that stays inside [0, Max].
double InsideFraction(double Tail, double Head, double Max, double T) {
    // With a tail at 50, a head at 150 and Max 99 the part is 49 / 100, which ends the arrow at
    // 99.
    if (Head > Max && Head != Tail) T = std::min(T, (Max - Tail) / (Head - Tail));
    if (Head < 0 && Head != Tail) T = std::min(T, (0 - Tail) / (Head - Tail));
    return T;
}

} // namespace

void DrawPolarArrow(TDrawer& D, const TImageMap& M, double TailX, double TailY, double HeadX, double HeadY,
                    int32_t W, int32_t H) {
    const TDrawEnv& e = D.Env();
    double t = InsideFraction(TailX, HeadX, W - 1, 1.0);
    // The smaller part of both axes wins. A tail already outside can make it negative, as 120 to
    // 150 with Max 99 gives -0.7; the floor of 0 then keeps the end on the tail.
    t = std::max(InsideFraction(TailY, HeadY, H - 1, t), 0.0);
    const double ex = TailX + (HeadX - TailX) * t, ey = TailY + (HeadY - TailY) * t;
    const double x1 = M.X(TailX), y1 = M.Y(TailY), x2 = M.X(ex), y2 = M.Y(ey);
    const int32_t pen = std::max(2, e.S(2));
    // Measured in the box, after zoom. Anything shorter than 60 scaled pixels gets a cross at its
    // end instead of a head.
    if (std::hypot(x2 - x1, y2 - y1) >= e.S(60)) {
        D.Line(x1, y1, x2, y2, kSolveArrowColor, pen);
        // Points from the head back to the tail; the two barbs open 0.45 radians, about 26
        // degrees, to either side of it.
        const double back = std::atan2(y1 - y2, x1 - x2), len = e.S(14);
        for (const double side : {-0.45, 0.45})
            D.Line(x2, y2, x2 + len * std::cos(back + side), y2 + len * std::sin(back + side),
                   kSolveArrowColor, pen);
    } else {
        const double c = e.S(16);
        D.Line(x2 - c, y2, x2 + c, y2, kSolveArrowColor, pen);
        D.Line(x2, y2 - c, x2, y2 + c, kSolveArrowColor, pen);
    }
    D.Circle(x1, y1, e.S(10), kSolveArrowColor, pen);
}

void DrawSolveOverlays(TDrawer& D, const TImageMap& M, TSolvePanel& Panel, bool Annotate, int32_t BitmapW,
                       int32_t BitmapH) {
    if (BitmapW < 1 || BitmapH < 1) return;
    const TDrawEnv& e = D.Env();
    double tx, ty, hx, hy;
    if (Panel.GetPolarArrow(tx, ty, hx, hy) && std::isfinite(tx) && std::isfinite(ty) && std::isfinite(hx) &&
        std::isfinite(hy))
        DrawPolarArrow(D, M, tx, ty, hx, hy, BitmapW, BitmapH);

    // Stays empty when annotation is off, so the outline below then finds no label of its name and
    // is drawn.
    TPreviewLabels labels;
    if (Annotate && Panel.BuildPreviewLabels(BitmapW, BitmapH, labels)) {
        for (const TPreviewLabel& l : labels) {
            const double x = M.X(l.X), y = M.Y(l.Y);
            if (l.IsStar) {
                D.Circle(x, y, e.S(13), kSolveMarkerColor);
                D.Text(x + e.S(15), y - e.S(8), l.Text, kSolveMarkerColor, kLabelFont);
                continue;
            }
            // Small objects keep a half axis of at least 5 scaled pixels, so they remain visible
            // when zoomed out.
            const double a = std::max<double>(e.S(5), l.RadiusX * M.Scale);
            const double b = std::max<double>(e.S(5), l.RadiusY * M.Scale);
            const double ca = std::cos(l.Angle), sa = std::sin(l.Angle);
            std::vector<TPointD> pts;
            // Steps of 10 degrees around the ellipse, each point turned by the label's angle in
            // radians; the last falls on the first.
            for (int32_t i = 0; i <= 36; ++i) {
                const double u = i * 10 * kPi / 180, px = a * std::cos(u), py = b * std::sin(u);
                pts.push_back({x + px * ca - py * sa, y + px * sa + py * ca});
            }
            D.Polyline(std::move(pts), kSolveLabelColor, true);
            D.Text(x + 0.72 * a + e.S(3), y - (0.72 * b + e.S(14)), l.Text, kSolveLabelColor, kLabelFont);
        }
    }

    std::vector<double> xs, ys;
    std::string name;
    if (!Panel.GetTargetOutline(BitmapW, BitmapH, xs, ys, name) || xs.empty() || xs.size() != ys.size())
        return;
    const std::string bare = WithoutBlanks(name);
    // An object already labelled above is not outlined and named a second time.
    for (const TPreviewLabel& l : labels)
        if (WithoutBlanks(l.Text) == bare) return;
    std::vector<TPointD> pts;
    for (size_t i = 0; i < xs.size(); ++i)
        pts.push_back({M.X(xs[i]), M.Y(ys[i])});
    // Copied before the points are moved away, as the name is placed beside the last one.
    const TPointD last = pts.back();
    D.Polyline(std::move(pts), kSolveOutlineColor, true);
    D.Text(last.X + e.S(4), last.Y - e.S(14), name, kSolveOutlineColor, kLabelFont);
}
