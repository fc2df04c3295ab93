/*
 * Keeps the common and per-channel display levels, changes them from control clicks, histogram
 * drags and undo, and draws the histogram as a display list. A handler that changes the picture
 * records an undo step, alters the levels, lets balance run before the automatic stretch, then
 * refreshes the label and asks the host to render. The order matters because the automatic stretch
 * reads the channel shifts that balance sets. S.FillingUI marks programmatic control changes,
 * during which most click handlers only store their value. HistPaint leaves behind the axis and
 * curve rows that the mouse hit tests read, so these describe the last painted histogram.
 */
#include "preview/uStretchModel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "uTranslate.h"

namespace {

// In the default rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundI(double V) {
    return int32_t(std::nearbyint(V));
}

constexpr TOvColor kCurve[3] = {OvRGB(255, 64, 64), OvRGB(64, 208, 64), OvRGB(64, 112, 255)};
constexpr TOvColor kChannelFill[3] = {OvRGB(144, 32, 32), OvRGB(32, 112, 32), OvRGB(32, 64, 144)};
constexpr TOvColor kText = OvRGB(192, 192, 192);

// Counts summed over ADU ranges through a prefix table.
struct TPrefix {
    std::vector<int64_t> P; // P[k] = sum of counts below k
    // One entry more than there are counts, so a range is a single subtraction: counts 3, 1, 4
    // give P = 0, 3, 4, 8, and Sum(1, 2) = 8 - 3 = 5.
    explicit TPrefix(const std::vector<int32_t>& C) : P(C.size() + 1, 0) {
        for (size_t k = 0; k < C.size(); ++k)
            P[k + 1] = P[k] + C[k];
    }
    int64_t Sum(int64_t Lo, int64_t Hi) const { // inclusive, clipped
        // Callers pass shifted ranges that can lie partly or wholly outside the table; what lies
        // outside counts as zero.
        const int64_t n = int64_t(P.size()) - 1;
        Lo = std::max<int64_t>(Lo, 0);
        Hi = std::min<int64_t>(Hi, n - 1);
        return Hi < Lo ? 0 : P[size_t(Hi + 1)] - P[size_t(Lo)];
    }
};

} // namespace

TStretchModel::TStretchModel(TDisplayShared Shared, TStretchHost& Host, TDrawEnv Env)
    : S(Shared), FHost(Host), FEnv(std::move(Env)) {}

// Channel 0 means the common levels, 1 to 3 mean R, G, B at index 0 to 2. The result refers to the
// live levels, so writing through it takes effect at once.
TStretchParams& TStretchModel::EditedLevels() {
    return FHistChannel == 0 ? S.Stretch : S.ChannelStretch[size_t(std::clamp(FHistChannel, 1, 3) - 1)];
}

// Restores the earlier value instead of clearing the flag, so a call nested in a longer fill, such
// as SetBalanceMethod inside ViewUndoClick, does not end that fill early.
void TStretchModel::RaiseFilling(const std::function<void()>& Fn) {
    const bool was = S.FillingUI;
    S.FillingUI = true;
    Fn();
    S.FillingUI = was;
}

void TStretchModel::ReStretch() {
    if (Controls.Auto && S.HaveFrame) S.Stretch = AutoStretch();
}

// ---- which colour controls are shown ----------------------------------------------------------

void TStretchModel::UpdateColorControls() {
    // Until a first frame of a known kind is shown the camera decides; after that the displayed
    // frame does, whatever camera is connected.
    const bool colour = (S.FrameKind < 1 || S.FirstFramePending) ? FHost.IsColorCamera() : S.FrameKind == 3;
    const bool stackColour = FHost.IsColorStack();
    // A Bayer frame on display enables the debayer even without a colour camera.
    const bool debayer = FHost.IsColorCamera() ||
                         (S.HaveFrame && !S.FirstFramePending && S.DisplayFrame && S.DisplayFrame->IsBayer());
    bool changed = false;
    if (debayer != Controls.DebayerEnabled) {
        Controls.DebayerEnabled = debayer;
        changed = true;
    }
    const bool tab = colour || stackColour;
    if (Controls.ColorVisible != colour || Controls.StackColorVisible != stackColour ||
        Controls.ColorTabVisible != tab) {
        Controls.ColorVisible = colour;
        Controls.StackColorVisible = stackColour;
        Controls.ColorTabVisible = tab;
        // Counts changes of visibility only; a change of DebayerEnabled alone moves no rows and
        // leaves it as it is.
        ++Controls.LayoutGeneration;
        changed = true;
    }
    if (changed) FHost.StretchControlsChanged();
}

// ---- method, balance, stretch -----------------------------------------------------------------

void TStretchModel::SetBalanceMethod(int32_t M) {
    // An index of -1 (nothing chosen) becomes method 0.
    FBalanceMethod = std::clamp(M, 0, 2);
    RaiseFilling([&] {
        Controls.BalanceGroupIndex = FBalanceMethod;
        Controls.BalanceEnabled = FBalanceMethod != 2;
        // Method 2 disables balancing, so the channel choice falls back to the common levels;
        // otherwise EditedLevels would go on editing a single channel.
        if (FBalanceMethod == 2 && Controls.HistChanIndex != 0) {
            Controls.HistChanIndex = 0;
            FHistChannel = 0;
        }
    });
    FHost.StretchControlsChanged();
}

void TStretchModel::AutoBalance() {
    // Method 2 restores the default channel levels even without a frame; the other methods need a
    // colour frame and leave the levels untouched when there is none.
    if (FBalanceMethod == 2) {
        DefaultChannelStretch(S.ChannelStretch);
        return;
    }
    if (!S.HaveFrame || S.FrameKind != 3) return;
    TChannelStretch defaults;
    DefaultChannelStretch(defaults);
    if (FBalanceMethod == 0)
        MatchChannelBackgrounds(S.ChannelStretch, FHistogram, defaults);
    else if (S.DisplayFrame)
        AutoColorBalance(S.ChannelStretch, *S.DisplayFrame, FHistogram);
}

TStretchParams TStretchModel::AutoStretch() {
    TStretchParams p;
    bool shifted = false;
    for (const TStretchParams& c : S.ChannelStretch)
        shifted = shifted || c.Shift != 0;
    // A shift left on any channel is enough to choose the green path, even with balance off,
    // because the unshifted common histogram no longer matches what is displayed.
    if (S.FrameKind == 3 && ((Controls.Balance && FBalanceMethod != 2) || shifted)) {
        AutoStretchChannel(p, FHistogram, 1, kTarget, kShadowSigma);
        // The common levels sit on the shifted green data.
        p.Black += S.ChannelStretch[1].Shift;
        // Midtone needs no shift, being a fraction of the way from Black to White. With a green
        // shift of 0.05, levels 0.10 and 0.90 become 0.15 and 0.95.
        p.White += S.ChannelStretch[1].Shift;
    } else {
        ::AutoStretch(p, FHistogram, kTarget, kShadowSigma);
    }
    return p;
}

void TStretchModel::UpdateStretchLabel() {
    const TStretchParams& e = EditedLevels();
    const std::string l = fmt::sprintf("B %.4f  M %.4f  W %.3f", e.Black, e.Midtone, e.White);
    std::string sh;
    if (S.FrameKind == 3) {
        // Shifts are stored as fractions of MaxADU: 0.01 at 65535 is shown as 655 ADU.
        const double m = FHistogram.MaxADU;
        sh = fmt::sprintf(Translate("Shift R %d  G %d  B %d ADU"), RoundI(m * S.ChannelStretch[0].Shift),
                          RoundI(m * S.ChannelStretch[1].Shift), RoundI(m * S.ChannelStretch[2].Shift));
    }
    // Unchanged text sends no notice, so a caller that also changed other controls must call
    // StretchControlsChanged itself, as ResetStretchClick does.
    if (l == Controls.StretchLabel && sh == Controls.ShiftLabel) return;
    Controls.StretchLabel = l;
    Controls.ShiftLabel = sh;
    FHost.StretchControlsChanged();
}

// ---- view state and undo ----------------------------------------------------------------------

std::string TStretchModel::ViewStateText() {
    TViewStateValues v;
    v.Stretch = S.Stretch;
    v.Channels = S.ChannelStretch;
    v.Auto = Controls.Auto;
    v.Balance = Controls.Balance;
    v.BalanceIndex = Controls.BalanceGroupIndex;
    // Tells an unbound enhancement slot apart from one that is bound but returns empty text.
    v.HasEnh = bool(Enhance.Text);
    if (v.HasEnh) v.Enh = Enhance.Text();
    return ::ViewStateText(v);
}

void TStretchModel::PushViewUndo(int64_t IntervalMs) {
    // What gets pushed is the stored FViewState, not a snapshot taken here, so a handler may
    // already have written its control's new value. While the controls are being filled nothing is
    // recorded.
    if (S.FillingUI || FViewState.empty()) return;
    FViewUndo.Push(FViewState, IntervalMs, FHost.NowMs());
    if (Controls.UndoEnabled != FViewUndo.CanUndo()) {
        Controls.UndoEnabled = FViewUndo.CanUndo();
        FHost.StretchControlsChanged();
    }
}

void TStretchModel::ViewUndoClick() {
    if (!FViewUndo.CanUndo()) return;
    const TViewStateValues v = ParseViewState(FViewUndo.Pop());
    // Read before Apply below, so that Change runs only if the undo really altered the enhancement
    // settings.
    const std::string enhBefore = Enhance.Text ? Enhance.Text() : std::string();
    // Keeps control handlers set off by the restore from recording undo steps of their own. The
    // recorded levels are written back as they are, without ReStretch, even if Auto is on.
    S.FillingUI = true;
    S.Stretch = v.Stretch;
    S.ChannelStretch = v.Channels;
    Controls.Auto = v.Auto;
    Controls.Balance = v.Balance;
    if (v.BalanceIndex >= 0) {
        // The group takes an index beyond its items as none (-1), which the method clamps to 0.
        Controls.BalanceGroupIndex = v.BalanceIndex <= 2 ? v.BalanceIndex : -1;
        SetBalanceMethod(Controls.BalanceGroupIndex);
    }
    if (!v.Enh.empty() && Enhance.Text && Enhance.Apply) Enhance.Apply(v.Enh);
    S.FillingUI = false;
    Controls.UndoEnabled = FViewUndo.CanUndo();
    UpdateStretchLabel();
    FHost.StretchControlsChanged();
    if (!v.Enh.empty() && Enhance.Text && v.Enh != enhBefore && Enhance.Change) Enhance.Change();
    FHost.RenderPreview();
    FHost.InvalidateHist();
}

// ---- control handlers ------------------------------------------------------------------------

void TStretchModel::BalanceMethodClick(int32_t Index) {
    // Stored ahead of the guard, so the value also follows a programmatic change; the rest runs
    // for user clicks only.
    Controls.BalanceGroupIndex = Index;
    if (S.FillingUI) return;
    PushViewUndo(0);
    SetBalanceMethod(Index);
    AutoBalance();
    ReStretch();
    UpdateStretchLabel();
    FHost.RenderPreview();
    FHost.InvalidateHist();
    FHost.StackOptionChange();
}

void TStretchModel::BalanceChange(bool Checked) {
    Controls.Balance = Checked;
    if (S.FillingUI) return;
    PushViewUndo(0);
    // Unchecking leaves the channel levels where balance put them; only the automatic stretch is
    // computed anew.
    if (Checked) AutoBalance();
    ReStretch();
    UpdateStretchLabel();
    FHost.RenderPreview();
}

void TStretchModel::HistChanChange(int32_t Index) {
    // Only chooses which levels the sliders and the label refer to; the picture stays the same, so
    // there is no undo step and no rendering.
    Controls.HistChanIndex = std::max(Index, 0);
    FHistChannel = std::clamp(Index, 0, 3);
    UpdateStretchLabel();
    FHost.InvalidateHist();
}

void TStretchModel::AutoStretchChange(bool Checked) {
    Controls.Auto = Checked;
    if (S.FillingUI) return;
    PushViewUndo(0);
    if (Checked && S.HaveFrame) {
        S.Stretch = AutoStretch();
        UpdateStretchLabel();
    }
    FHost.RenderPreview();
}

void TStretchModel::HistZoomChange(bool Checked) {
    Controls.HistZoom = Checked;
    FHost.InvalidateHist();
}

void TStretchModel::ResetStretchClick() {
    // Must come before RaiseFilling, since PushViewUndo does nothing while the flag is up. Auto
    // goes off as well, or the next ReStretch would replace the default levels.
    PushViewUndo(0);
    RaiseFilling([&] {
        Controls.Auto = false;
        Controls.Balance = false;
    });
    S.Stretch = DefaultStretch();
    DefaultChannelStretch(S.ChannelStretch);
    UpdateStretchLabel();
    FHost.StretchControlsChanged();
    FHost.RenderPreview();
}

void TStretchModel::ShiftResetClick() {
    PushViewUndo(0);
    // Clears the shifts only and keeps each channel's other levels. ReStretch has to follow, as
    // AutoStretch adds the green shift to its result.
    for (TStretchParams& c : S.ChannelStretch)
        c.Shift = 0;
    ReStretch();
    UpdateStretchLabel();
    FHost.RenderPreview();
}

// ---- histogram geometry and drags ------------------------------------------------------------

int32_t TStretchModel::LevelX(double V) const {
    const int32_t w = HistW < 3 ? 2 : HistW;
    const double a = std::max(FHistAxisMax, 1);
    // V is a fraction of MaxADU, while the axis may end lower when zoomed. With 501 columns,
    // MaxADU 1000 and axis 250, V = 0.1 is 100 ADU and lands on column 200. Levels beyond the axis
    // stay at its last column.
    return std::clamp(RoundI((w - 1) * double(FHistogram.MaxADU) * V / a), 0, w - 1);
}

void TStretchModel::HistogramSliderPositions(int32_t& Black, int32_t& Mid, int32_t& White) const {
    const TStretchParams& e = const_cast<TStretchModel*>(this)->EditedLevels();
    Black = LevelX(e.Black);
    // Midtone is relative: Black 0.1, White 0.5 and Midtone 0.25 put the middle slider at level
    // 0.2.
    Mid = LevelX(e.Black + (e.White - e.Black) * e.Midtone);
    White = LevelX(e.White);
}

int32_t TStretchModel::HistogramSliderAt(int32_t X) const {
    if (!S.HaveFrame || FHistAxisMax < 1) return 0;
    int32_t b, m, w;
    HistogramSliderPositions(b, m, w);
    // The nearest slider within 8 scaled pixels wins: 1 black, 2 middle, 3 white. The middle one
    // is tested first and the others must be strictly closer, so it wins ties and stays reachable
    // when the sliders crowd together.
    int32_t d = FEnv.S(8), hit = 0;
    if (std::abs(X - m) <= d) {
        hit = 2;
        d = std::abs(X - m);
    }
    if (std::abs(X - b) < d) {
        hit = 1;
        d = std::abs(X - b);
    }
    if (std::abs(X - w) < d) hit = 3;
    return hit;
}

int32_t TStretchModel::HistogramChannelAt(int32_t X, int32_t Y) const {
    if (!S.HaveFrame || S.FrameKind != 3 || FHistAxisMax < 1) return -1;
    // With one channel chosen, its curve can be grabbed anywhere in the histogram; only the common
    // view looks for the nearest curve.
    if (FHistChannel > 0) return FHistChannel - 1;
    int32_t best = -1, bestD = FEnv.S(12);
    for (int32_t c = 0; c < 3; ++c) {
        const std::vector<int32_t>& ys = FHistCurveY[size_t(c)];
        // The rows come from the last paint and may be empty or narrower than the present width.
        if (X < 0 || X >= int32_t(ys.size())) continue;
        const int32_t d = std::abs(ys[size_t(X)] - Y);
        if (d < bestD) {
            bestD = d;
            best = c;
        }
    }
    return best;
}

void TStretchModel::HistMouseDown(int32_t Button, int32_t X, int32_t Y) {
    FHistDrag = 0;
    // Button 1 prefers a slider and falls back to a curve; button 2 goes straight to the curve,
    // even over a slider.
    if (Button == 1) FHistDrag = HistogramSliderAt(X);
    if (FHistDrag == 0 && (Button == 1 || Button == 2)) {
        const int32_t c = HistogramChannelAt(X, Y);
        if (c >= 0) {
            FHistDrag = 4;
            FHistDragChannel = c;
            FHistDragX = X;
            // Each move is reckoned from this starting shift, so rounding does not add up over a
            // drag.
            FHistDragShift = S.ChannelStretch[size_t(c)].Shift;
        }
    }
    // Recorded at the grab rather than in HistMouseMove, so undo leads back to the state before
    // the drag.
    if (FHistDrag != 0) PushViewUndo(0);
}

int32_t TStretchModel::HistMouseMove(int32_t X, int32_t Y) {
    // Without a drag only the hover result is returned: 1 over a slider, 2 over a curve, 0
    // elsewhere.
    if (FHistDrag == 0) {
        if (HistogramSliderAt(X) != 0) return 1;
        return HistogramChannelAt(X, Y) >= 0 ? 2 : 0;
    }
    const int32_t w = HistW < 3 ? 2 : HistW;
    const double a = std::max(FHistAxisMax, 1), maxAdu = std::max(FHistogram.MaxADU, 1);
    if (FHistDrag == 4) {
        // Pixels become ADU, then a fraction of MaxADU. With 501 columns and both axis and MaxADU
        // at 1000, a move of 50 pixels adds 0.1 to the starting shift.
        S.ChannelStretch[size_t(FHistDragChannel)].Shift =
            std::clamp(a * (X - FHistDragX) / std::max(w - 1, 1) / maxAdu + FHistDragShift, -0.5, 0.5);
        // A manual channel change turns balancing off.
        RaiseFilling([&] { Controls.Balance = false; });
    } else {
        const double f = a * std::clamp(double(X) / std::max(w - 1, 1), 0.0, 1.0) / maxAdu;
        TStretchParams e = EditedLevels();
        // The gap of 1e-4 keeps Black below White however far the slider is pulled. Midtone is not
        // touched, so the middle slider moves along.
        if (FHistDrag == 1) e.Black = std::min(f, e.White - 1e-4);
        // The inverse of the slider position: f = 0.3 between Black 0.1 and White 0.5 gives
        // Midtone 0.5. The limits keep it off both ends.
        if (FHistDrag == 2)
            e.Midtone = std::clamp((f - e.Black) / std::max(e.White - e.Black, 1e-6), 1e-4, 0.9999);
        if (FHistDrag == 3) e.White = std::max(f, e.Black + 1e-4);
        EditedLevels() = e;
        // A hand-set common level switches Auto off, because ReStretch would otherwise overwrite
        // it; a channel level switches Balance off instead.
        RaiseFilling([&] {
            if (FHistChannel > 0)
                Controls.Balance = false;
            else
                Controls.Auto = false;
        });
    }
    FHost.StretchControlsChanged();
    UpdateStretchLabel();
    const int64_t now = FHost.NowMs();
    // Rendering is limited to one per kDragRenderMs; in between only the histogram follows the
    // mouse. HistMouseUp renders once more, so the final position is not lost.
    if (now - FHistRenderTick < kDragRenderMs) {
        FHost.InvalidateHist();
    } else {
        FHistRenderTick = now;
        FHost.RenderPreview();
    }
    return FHistDrag == 4 ? 2 : 1;
}

void TStretchModel::HistMouseUp() {
    if (FHistDrag == 0) return;
    // A new shift changes what AutoStretch computes. This waits for the release, so the common
    // levels hold still during the drag.
    if (FHistDrag == 4) ReStretch();
    FHistDrag = 0;
    UpdateStretchLabel();
    FHost.RenderPreview();
}

// ---- painting --------------------------------------------------------------------------------

TDisplayList TStretchModel::HistPaint() {
    TDisplayList list;
    TDrawer d(FEnv, list);
    const int32_t w = HistW, h = HistH;
    d.FillRect({0, 0, w, h}, OvRGB(32, 32, 32));
    const THistogram& H = FHistogram;
    // Returns the bare background here, leaving the axis and curve rows of the previous paint in
    // place.
    if (!S.HaveFrame || H.Total <= 0 || H.Full.empty() || w < 10) return list;
    const int32_t maxAdu = std::max(H.MaxADU, 1);
    // 2. Axis.
    int32_t axis = maxAdu;
    if (Controls.HistZoom) {
        const int32_t lvl = HistogramLevel(H, int64_t(std::ceil(double(H.Total) * 0.9995)) - 1);
        // The zoomed axis ends a quarter above the level that holds nearly all counts, so a few
        // bright pixels do not squeeze the rest: level 2000 gives 2500. It stays between 16 and
        // MaxADU, and MaxADU wins if it is the smaller.
        axis = std::min(maxAdu, std::max(16, RoundI(lvl * 1.25)));
    }
    // The axis is frozen during a drag, as HistMouseMove converts pixels with it; a rescale would
    // make the grabbed slider jump.
    if (FHistDrag != 0 && FHistAxisMax >= 1)
        axis = FHistAxisMax;
    else
        FHistAxisMax = axis;
    const double A = axis;
    // 3. Columns.
    auto columns = [&](const std::vector<int32_t>& Counts, double Shift) {
        const TPrefix pre(Counts);
        const int64_t sh = RoundI(maxAdu * Shift);
        std::vector<double> v(static_cast<size_t>(w));
        for (int32_t i = 0; i < w; ++i) {
            const int64_t lo = RoundI(A * i / w);
            // A column ends just before the next begins, so no level is counted twice: axis 1000
            // over 500 columns gives column 10 levels 20 to 21. When columns outnumber levels, it
            // still covers one level and neighbours repeat it.
            const int64_t hi = std::max<int64_t>(RoundI(A * (i + 1) / w) - 1, lo);
            // The logarithm keeps sparse levels visible beside tall peaks, and the added 1 makes
            // an empty column exactly 0.
            v[size_t(i)] = std::log(1.0 + double(pre.Sum(lo - sh, hi - sh)));
        }
        return v;
    };
    const bool colour = S.FrameKind == 3 && H.Channels == 3;
    const int32_t one = colour ? FHistChannel : 0;
    std::array<std::vector<double>, 3> ch;
    std::vector<double> all;
    if (colour && one == 0) {
        bool shifted = false;
        for (int32_t c = 0; c < 3; ++c) {
            ch[size_t(c)] = columns(H.FullCh[size_t(c)], S.ChannelStretch[size_t(c)].Shift);
            shifted = shifted || S.ChannelStretch[size_t(c)].Shift != 0;
        }
        // The common counts know nothing of the shifts, so the grey backdrop becomes the envelope
        // of the three shifted channels.
        if (shifted) {
            all.assign(size_t(w), 0);
            for (size_t i = 0; i < all.size(); ++i)
                all[i] = std::max({ch[0][i], ch[1][i], ch[2][i]});
        } else {
            all = columns(H.Full, 0);
        }
    } else if (colour) {
        ch[size_t(one - 1)] = columns(H.FullCh[size_t(one - 1)], S.ChannelStretch[size_t(one - 1)].Shift);
    } else {
        all = columns(H.Full, 0);
    }
    // Starting at 1 avoids a division by zero when all columns are empty. One maximum for all
    // curves keeps them comparable.
    double top = 1;
    for (const auto& v : ch)
        for (double x : v)
            top = std::max(top, x);
    for (double x : all)
        top = std::max(top, x);
    // Zero lands on the bottom row and the maximum on row 17, which leaves space for the caption.
    auto yOf = [&](double v) { return h - 1 - RoundI((h - 18) * v / top); };
    auto fill = [&](const std::vector<double>& v, TOvColor C) {
        for (int32_t i = 0; i < w; ++i)
            d.Line(i, h - 1, i, yOf(v[size_t(i)]), C);
    };
    auto curve = [&](const std::vector<double>& v, int32_t C, bool Store) {
        std::vector<TPointD> pts(static_cast<size_t>(w));
        // HistogramChannelAt looks up these rows; they are kept only in the common view, since a
        // chosen channel is grabbed without them.
        if (Store) FHistCurveY[size_t(C)].assign(size_t(w), 0);
        for (int32_t i = 0; i < w; ++i) {
            const int32_t y = yOf(v[size_t(i)]);
            pts[size_t(i)] = {double(i), double(y)};
            if (Store) FHistCurveY[size_t(C)][size_t(i)] = y;
        }
        d.Polyline(std::move(pts), kCurve[C], false);
    };
    int32_t lutCh = 0;
    if (colour && one == 0) {
        fill(all, OvRGB(80, 80, 80));
        for (int32_t c = 0; c < 3; ++c)
            curve(ch[size_t(c)], c, true);
        // The common view shows the green LUT, the same channel AutoStretch takes as its
        // reference.
        lutCh = 1;
    } else if (colour) {
        fill(ch[size_t(one - 1)], kChannelFill[one - 1]);
        curve(ch[size_t(one - 1)], one - 1, false);
        lutCh = one - 1;
    } else {
        // Drops the rows of an earlier colour frame, so that no invisible curve can be grabbed.
        for (auto& c : FHistCurveY)
            c.clear();
        fill(all, OvRGB(192, 192, 192));
    }
    // 7. The LUT curve.
    const TByteLUT& lut = FDisplayLut[size_t(lutCh)];
    if (!lut.empty()) {
        const double shift = S.FrameKind == 3 ? S.ChannelStretch[size_t(lutCh)].Shift : 0;
        std::vector<TPointD> pts(static_cast<size_t>(w));
        for (int32_t x = 0; x < w; ++x) {
            // The LUT is indexed by unshifted values, so the shift is taken off again: column 100
            // of 500 on an axis of 1000 is 200 ADU, and with a shift of 0.05 at MaxADU 1000 entry
            // 150 is read. The index is held within both MaxADU and the table.
            const int64_t k = std::min<int64_t>(std::max<int64_t>(0, RoundI(A * x / w - maxAdu * shift)),
                                                std::min<int64_t>(maxAdu, int64_t(lut.size()) - 1));
            pts[size_t(x)] = {double(x), double(h - 1 - lut[size_t(k)] * (h - 18) / 255)};
        }
        d.Polyline(std::move(pts), OvRGB(255, 192, 0), false);
    }
    // 8. Sliders.
    int32_t xs[3];
    // Uses the same positions as the hit test, so a slider is grabbed where it is drawn.
    HistogramSliderPositions(xs[0], xs[1], xs[2]);
    const TOvColor lines[3] = {OvRGB(255, 64, 64), OvRGB(128, 128, 128), OvRGB(255, 255, 255)};
    const TOvColor fills[3] = {OvRGB(0, 0, 0), OvRGB(128, 128, 128), OvRGB(255, 255, 255)};
    const int32_t dd = FEnv.S(6);
    for (int32_t i = 0; i < 3; ++i) {
        d.Line(xs[i], 0, xs[i], h, lines[i]);
        d.Polygon({{double(xs[i]), double(h - 2 * dd)},
                   {double(xs[i] - dd), double(h - 1)},
                   {double(xs[i] + dd), double(h - 1)}},
                  kText, fills[i]);
    }
    // 9. Text.
    std::string t;
    if (one == 0) {
        t = fmt::sprintf(Translate("min %d  max %d  mean %.1f  median %d   (axis 0–%d)"), H.MinAll, H.MaxAll,
                         H.Mean, HistogramMedian(H), axis);
    } else {
        const int32_t c = one - 1;
        static const char* const names[3] = {"R", "G", "B"};
        t = fmt::sprintf(Translate("%s: min %d  max %d  mean %.1f  median %d   (axis 0–%d)"), names[c],
                         H.Count[c] > 0 ? H.Min[c] : 0, H.Max[c],
                         double(H.Sum[c]) / double(std::max<int64_t>(H.Count[c], 1)), ChannelMedian(H, c),
                         axis);
    }
    // A caption wider than the histogram puts its axis part on a line of its own.
    const size_t axisPart = t.rfind(" (");
    // The split relies on " (" surviving translation; a caption without it stays on one line,
    // however wide.
    if (FEnv.Extent(t, 8).Width > w - 8 && axisPart != std::string::npos) {
        size_t end = axisPart;
        while (end > 0 && t[end - 1] == ' ')
            --end;
        d.Text(4, 2, t.substr(0, end), kText, 8);
        d.Text(4, 2 + FEnv.Extent(t, 8).Height, t.substr(axisPart + 1), kText, 8);
    } else {
        d.Text(4, 2, t, kText, 8);
    }
    return list;
}
