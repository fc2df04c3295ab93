/*
 * Finds the focuser position where stars are smallest by fitting a parabola to squared star sizes.
 * FitVCurve chooses the points in a mask, FitVCurveMasked turns them into three weighted normal
 * equations for Solve3x3, and VCurveValue with MedianOf supplies the residuals by which outliers
 * are dropped before a refit. Result and error text travel in TVCurveFit, so a caller checks Valid
 * before using the numbers.
 */
#include "uAutofocusFit.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/printf.h>

#include "uTranslate.h"

namespace autofocus {

bool IsMeasured(double Size) {
    return std::isfinite(Size) && Size > 0;
}

int32_t CountMeasuredPoints(const TFocusPoints& Points) {
    int32_t n = 0;
    for (const auto& p : Points)
        if (IsMeasured(p.Size)) ++n;
    return n;
}

int32_t BestFocusPoint(const TFocusPoints& Points) {
    int32_t best = -1;
    for (size_t i = 0; i < Points.size(); ++i)
        if (IsMeasured(Points[i].Size) && (best < 0 || Points[i].Size < Points[size_t(best)].Size))
            best = int32_t(i);
    return best;
}

void CountSidePoints(const TFocusPoints& Points, int32_t& Below, int32_t& Above) {
    Below = 0;
    Above = 0;
    int32_t best = BestFocusPoint(Points);
    if (best < 0) return;
    int32_t bp = Points[size_t(best)].Position;
    for (const auto& p : Points) {
        if (!IsMeasured(p.Size)) continue;
        if (p.Position < bp)
            ++Below;
        else if (p.Position > bp)
            ++Above;
    }
}

double VCurveValue(const TVCurveFit& Fit, double Position) {
    if (!Fit.Valid) return std::numeric_limits<double>::quiet_NaN();
    double x = (Position - Fit.Center) / Fit.Scale;
    double v = Fit.A * x * x + Fit.B * x + Fit.C;
    return v > 0 ? std::sqrt(v) : 0.0;
}

bool Solve3x3(double M[3][3], double R[3], double X[3]) {
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(M[r][c]) > std::fabs(M[pivot][c])) pivot = r;
        // Written as a negated >= so that a NaN pivot is refused as well as one near zero.
        if (!(std::fabs(M[pivot][c]) >= 1e-12)) return false;
        if (pivot != c) {
            for (int i = 0; i < 3; ++i)
                std::swap(M[pivot][i], M[c][i]);
            std::swap(R[pivot], R[c]);
        }
        for (int g = c + 1; g < 3; ++g) {
            double f = M[g][c] / M[c][c];
            for (int i = c; i < 3; ++i)
                M[g][i] -= f * M[c][i];
            R[g] -= f * R[c];
        }
    }
    for (int c = 2; c >= 0; --c) {
        double s = R[c];
        for (int i = c + 1; i < 3; ++i)
            s -= M[c][i] * X[i];
        X[c] = s / M[c][c];
    }
    return true;
}

double MedianOf(const std::vector<double>& Values) {
    if (Values.empty()) return 0;
    std::vector<double> v(Values);
    for (size_t i = 1; i < v.size(); ++i) { // insertion sort: the lists hold tens of values
        double x = v[i];
        size_t j = i;
        while (j > 0 && v[j - 1] > x) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool FitVCurveMasked(const TFocusPoints& Points, const TUseMask& Mask, TVCurveFit& Fit) {
    Fit = TVCurveFit{};
    int32_t pmin = 0, pmax = 0;
    for (size_t i = 0; i < Points.size(); ++i) {
        // A mask shorter than Points leaves the rest out. Selected points must be measured,
        // because the weight below divides by Size squared.
        if (i >= Mask.size() || !Mask[i]) continue;
        if (Fit.Used == 0 || Points[i].Position < pmin) pmin = Points[i].Position;
        if (Fit.Used == 0 || Points[i].Position > pmax) pmax = Points[i].Position;
        ++Fit.Used;
    }
    // Three points fix a parabola exactly, so a fourth is needed for meaningful residuals.
    if (Fit.Used < 4) {
        Fit.Error = fmt::sprintf(Translate("too few measured points (%d)"), Fit.Used);
        return false;
    }
    // Positions map to -1..1, so powers up to x^4 stay small: 1000 to 1400 gives Center 1200 and
    // Scale 200. The floor of 1 prevents a division by zero when all positions are equal; Solve3x3
    // then reports a singular system.
    Fit.Center = (double(pmin) + double(pmax)) / 2;
    Fit.Scale = std::max((double(pmax) - double(pmin)) / 2, 1.0);
    double S[5] = {0, 0, 0, 0, 0}, T[3] = {0, 0, 0};
    for (size_t i = 0; i < Points.size(); ++i) {
        if (i >= Mask.size() || !Mask[i]) continue;
        double x = (Points[i].Position - Fit.Center) / Fit.Scale;
        double y = Points[i].Size;
        // The fit is made on Size^2, whose error grows in proportion to Size, so the weight
        // 1/Size^2 keeps large defocused points from outweighing those near focus.
        double w = 1 / (y * y);
        double xp = w;
        for (int k = 0; k < 5; ++k) {
            S[k] += xp;
            if (k < 3) T[k] += xp * y * y;
            xp *= x;
        }
    }
    double M[3][3] = {{S[4], S[3], S[2]}, {S[3], S[2], S[1]}, {S[2], S[1], S[0]}};
    double R[3] = {T[2], T[1], T[0]};
    double X[3] = {0, 0, 0};
    if (!Solve3x3(M, R, X)) {
        Fit.Error = Translate("cannot fit (singular system)");
        return false;
    }
    Fit.A = X[0];
    Fit.B = X[1];
    Fit.C = X[2];
    if (!(Fit.A > 0)) {
        Fit.Error = Translate("the curve has no minimum (not a V-curve – small range or noise)");
        return false;
    }
    // The minimum lies at x = -B / 2A, converted back to steps: Center 1200, Scale 200, A 4 and B
    // -2 give x 0.25 and position 1250. Noise can push the squared minimum below 0, hence the
    // floor.
    Fit.BestPos = Fit.Center - (Fit.B / (2 * Fit.A)) * Fit.Scale;
    Fit.MinSize = std::sqrt(std::max(Fit.C - Fit.B * Fit.B / (4 * Fit.A), 0.0));
    // Set before the residual loop, because VCurveValue returns NaN while Valid is false.
    Fit.Valid = true;
    double mean = 0;
    for (size_t i = 0; i < Points.size(); ++i)
        if (i < Mask.size() && Mask[i]) mean += Points[i].Size;
    mean /= Fit.Used;
    double ssres = 0, sstot = 0;
    for (size_t i = 0; i < Points.size(); ++i) {
        if (i >= Mask.size() || !Mask[i]) continue;
        double d = Points[i].Size - VCurveValue(Fit, Points[i].Position);
        ssres += d * d;
        sstot += (Points[i].Size - mean) * (Points[i].Size - mean);
    }
    Fit.R2 = sstot > 0 ? 1 - ssres / sstot : 0;
    return true;
}

TVCurveFit FitVCurve(const TFocusPoints& Points) {
    TVCurveFit fit;
    int32_t best = BestFocusPoint(Points);
    if (best < 0) {
        fit.Error = Translate("no measured point");
        return fit;
    }
    const size_t n = Points.size();
    const double bestSize = Points[size_t(best)].Size;
    const double bestPos = Points[size_t(best)].Position;
    TUseMask mask(n, 0);
    int32_t used = 0;
    // With a best size of 2.0, points up to 4.4 take part; if fewer than five qualify, all
    // measured points are taken.
    for (size_t i = 0; i < n; ++i)
        if (IsMeasured(Points[i].Size) && Points[i].Size <= 2.2 * bestSize) {
            mask[i] = 1;
            ++used;
        }
    if (used < 5)
        for (size_t i = 0; i < n; ++i)
            mask[i] = IsMeasured(Points[i].Size) ? 1 : 0;

    // A long tail on one side would dominate the fit: cut both sides to 1.5 x the shorter one.
    double L = 0, R = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        L = std::max(L, bestPos - Points[i].Position);
        R = std::max(R, Points[i].Position - bestPos);
    }
    // Best point 1000 with others from 800 to 1600: L is 200, R 600 and the limit 300, so points
    // above 1300 go, provided at least five stay. A best point at either end has no shorter side
    // to measure by and skips the cut.
    if (L > 0 && R > 0 && std::max(L, R) > 1.5 * std::min(L, R)) {
        double limit = 1.5 * std::min(L, R);
        int32_t within = 0;
        for (size_t i = 0; i < n; ++i)
            if (mask[i] && std::fabs(Points[i].Position - bestPos) <= limit) ++within;
        if (within > 4)
            for (size_t i = 0; i < n; ++i)
                if (mask[i] && std::fabs(Points[i].Position - bestPos) > limit) mask[i] = false;
    }

    FitVCurveMasked(Points, mask, fit);
    int32_t rejected = -1, passes = 0;
    std::vector<double> residuals;
    residuals.reserve(n);
    while (fit.Valid && fit.Used > 5 && passes < 2) {
        residuals.clear();
        double worst = 0;
        int32_t worstIndex = -1;
        for (size_t i = 0; i < n; ++i) {
            if (!mask[i]) continue;
            double r = std::fabs(Points[i].Size - VCurveValue(fit, Points[i].Position));
            residuals.push_back(r);
            if (r > worst) {
                worst = r;
                worstIndex = int32_t(i);
            }
        }
        // The factor 1.4826 turns a median absolute residual into a standard deviation for normal
        // noise. A median of 0.05 gives a threshold of about 0.22; the 0.02 floor keeps it at 0.06
        // or more, so a nearly perfect fit does not lose good points.
        double sigma = std::max(1.4826 * MedianOf(residuals), 0.02);
        if (worstIndex < 0 || worst <= 3 * sigma) break;
        mask[size_t(worstIndex)] = 0;
        // The refit needs its own object because FitVCurveMasked clears its output first; if it
        // fails, the previous valid fit is returned and Rejected does not name this point.
        TVCurveFit refit;
        if (!FitVCurveMasked(Points, mask, refit)) break;
        fit = refit;
        rejected = worstIndex;
        ++passes;
    }
    fit.Rejected = rejected;
    return fit;
}

} // namespace autofocus
