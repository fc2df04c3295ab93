// The V-curve fit: the cases the autofocus run depends on, then numpy as the oracle of the
// weighted least squares and of the 3x3 solver.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "uAutofocusFit.h"

using namespace autofocus;

namespace {

// Stands for a focus position whose star size could not be measured, so the fit has to leave such
// an entry out.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples the model the fit assumes: the size squared is a parabola in x = (pos - Center) / Scale.
// The caller picks A, B and C so that the value under the root stays positive, as a negative one
// would give NaN and the point would no longer count as measured.
TFocusPoints Curve(const std::vector<int32_t>& Positions, double A, double B, double C, double Center,
                   double Scale) {
    TFocusPoints p;
    for (int32_t pos : Positions) {
        double x = (pos - Center) / Scale;
        p.push_back({pos, std::sqrt(A * x * x + B * x + C), 10});
    }
    return p;
}

// Turns a list of sizes into evenly spaced points, so index and position stay easy to relate: with
// the defaults, index 4 lies at 400. NaN, zero, negative and infinite sizes pass through
// unchanged, which the failure cases need.
TFocusPoints FromSizes(const std::vector<double>& Sizes, int32_t Start = 0, int32_t Step = 100) {
    TFocusPoints p;
    for (size_t i = 0; i < Sizes.size(); ++i)
        p.push_back({Start + Step * int32_t(i), Sizes[i], 5});
    return p;
}

} // namespace

TEST(AutofocusFit, FailuresAreReportedInTheRecord) {
    // Only finite sizes above zero count as measured. {3, NaN, 2, 0, 3} therefore has three of
    // them and gets the same message as the plain three-point list.
    struct Case {
        TFocusPoints Points;
        std::string Error;
    } cases[] = {
        {{}, "no measured point"},
        {FromSizes({kNaN, 0, -1, INFINITY, -INFINITY}), "no measured point"},
        {FromSizes({3, 2, 3}), "too few measured points (3)"},
        {FromSizes({3, kNaN, 2, 0, 3}), "too few measured points (3)"},
        // a cap instead of a V
        {FromSizes({2, 3, 3.5, 3.7, 3.5, 3, 2}),
         "the curve has no minimum (not a V-curve – small range or noise)"},
        // every point at one position: scale 1 and a singular system
        {TFocusPoints{{500, 2, 1}, {500, 2.1, 1}, {500, 1.9, 1}, {500, 2.2, 1}, {500, 2, 1}},
         "cannot fit (singular system)"},
    };
    for (const auto& c : cases) {
        TVCurveFit f = FitVCurve(c.Points);
        EXPECT_FALSE(f.Valid);
        EXPECT_EQ(f.Error, c.Error);
        // A fit that fails must not name a rejected point; -1 is the mark for none.
        EXPECT_EQ(f.Rejected, -1);
        // Without a valid fit the curve has no value, and NaN cannot be mistaken for a size of 0.
        EXPECT_TRUE(std::isnan(VCurveValue(f, 0)));
    }
}

TEST(AutofocusFit, ExactCurveHasR2OneAndNoRejection) {
    auto p = Curve({0, 100, 200, 300, 400, 500, 600, 700, 800}, 4, 1, 1.5, 400, 400);
    TVCurveFit f = FitVCurve(p);
    ASSERT_TRUE(f.Valid);
    EXPECT_NEAR(f.R2, 1, 1e-12);
    EXPECT_EQ(f.Rejected, -1);
    EXPECT_NEAR(f.BestPos, f.Center - f.B / (2 * f.A) * f.Scale, 1e-9);
    // The parabola 4x² + x + 1.5 has its lowest point at x = -1/8, that is 400 - 50 = 350. Its
    // value there is 1.5 - 1/16 = 1.4375, and the smallest size is the root of that.
    EXPECT_NEAR(f.BestPos, 400 - 1.0 / 8 * 400, 1e-6);
    EXPECT_NEAR(f.MinSize, std::sqrt(1.5 - 1.0 / 16), 1e-9);
    // the best point is 300 (first of the tie with 400); 800 lies beyond 1.5 x the lower span
    EXPECT_EQ(f.Used, 8);
}

TEST(AutofocusFit, PointSelectionAndOutliers) {
    // growing steadily: still A > 0, the minimum beyond the measured range
    TVCurveFit grow = FitVCurve(FromSizes({2, 2.2, 2.5, 2.9, 3.4, 4.0}));
    ASSERT_TRUE(grow.Valid);
    // The minimum is extrapolated and not held to the measured positions 0 to 500, so Valid alone
    // does not say that BestPos lies within them.
    EXPECT_LT(grow.BestPos, 0);

    // a point above 2.2 x the best one is left out when five others remain
    auto p = Curve({0, 100, 200, 300, 400, 500, 600}, 1, 0, 1, 300, 300);
    // The position 700 is inside the span limit of 300 + 1.5 x 300 = 750. Only the size 5.0,
    // against a best size of 1, can exclude this point.
    p.push_back({700, 5.0, 3});
    EXPECT_EQ(FitVCurve(p).Used, 7);
    // Only 1.6, 1.0 and 1.5 lie within 2.2 times the best size. Three points are fewer than the
    // five a fit needs, so the size rule is given up and all five are used.
    auto few = FromSizes({5.0, 1.6, 1.0, 1.5, 5.1});
    EXPECT_EQ(FitVCurve(few).Used, 5);

    // best at the third of ten positions: the long upper tail is cut to 1.5 x the lower span
    auto tail = Curve({0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, 0.2, 0, 1, 200, 100);
    // The limit is 200 + 1.5 x 200 = 500. The size rule drops 700 and beyond but would keep 600,
    // whose size is the root of 4.2, about 2.05, so the result 6 shows that the span rule worked
    // as well.
    EXPECT_EQ(FitVCurve(tail).Used, 6); // 0..500

    // one wild point among eight good ones
    auto wild = Curve({0, 100, 200, 300, 400, 500, 600, 700, 800}, 3, 0.2, 1, 400, 400);
    // The size at 600 rises from about 1.36 to 1.96. That is still below 2.2 times the best size
    // of 1, so only the rejection by residual can remove the point.
    wild[6].Size += 0.6;
    TVCurveFit w = FitVCurve(wild);
    ASSERT_TRUE(w.Valid);
    // Rejected is an index into the list handed to the fit, not into the points that were used.
    EXPECT_EQ(w.Rejected, 6);
    EXPECT_EQ(w.Used, 8);

    // six points: after one rejection five remain and no second pass runs
    auto six = Curve({0, 100, 200, 300, 400, 500}, 3, 0, 1, 250, 250);
    // The best point is 200, so 500 lies exactly on the span limit 200 + 1.5 x 200 and is kept.
    // All six points enter the first pass, which is why five are left after the rejection.
    six[1].Size += 0.6;
    TVCurveFit s = FitVCurve(six);
    EXPECT_EQ(s.Rejected, 1);
    EXPECT_EQ(s.Used, 5);

    // two positions only: scale is half their distance
    TFocusPoints two{{100, 2, 1}, {100, 2.1, 1}, {300, 2.5, 1}, {300, 2.4, 1}, {100, 2.05, 1}};
    TVCurveFit t;
    // The mask has one entry for each point, nonzero for a point to use. Calling the masked fit
    // directly goes round the choice by size and span. Two distinct positions cannot fix three
    // coefficients, so the test looks only at the normalisation: Center (100 + 300) / 2 and Scale
    // 100.
    TUseMask all(two.size(), 1);
    FitVCurveMasked(two, all, t);
    EXPECT_DOUBLE_EQ(t.Scale, 100);
    EXPECT_DOUBLE_EQ(t.Center, 200);
}

TEST(AutofocusFit, CountsAndValues) {
    auto p = FromSizes({3, kNaN, 2, 2, 0, 2.5, INFINITY});
    EXPECT_EQ(CountMeasuredPoints(p), 4);
    // The smallest size occurs twice; the first of the tie wins, and the index counts the
    // unmeasured entries before it.
    EXPECT_EQ(BestFocusPoint(p), 2);
    // The best point is the one at 200 with size 2. The other reading at 200 lies on neither side
    // of it, and the NaN reading at 300 adds nothing to the upper side.
    TFocusPoints same{{100, 3, 1}, {200, 2, 1}, {200, 2.5, 1}, {300, kNaN, 1}, {300, 4, 1}};
    int32_t below = -1, above = -1;
    CountSidePoints(same, below, above);
    EXPECT_EQ(below, 1);
    EXPECT_EQ(above, 1);
    // Both counters still hold 1 from the call before, so an empty list has to write them and not
    // merely return.
    CountSidePoints({}, below, above);
    EXPECT_EQ(below + above, 0);

    // A valid fit may still dip below zero under the root. The value is then 0, not the NaN that
    // std::sqrt would give.
    TVCurveFit neg;
    neg.Valid = true;
    neg.A = 1;
    neg.C = -4;
    neg.Scale = 1;
    EXPECT_EQ(VCurveValue(neg, 1), 0);
    EXPECT_EQ(MedianOf({}), 0);
    // The input is unsorted, and an even count takes the mean of the two middle values, 2 and 3.
    EXPECT_EQ(MedianOf({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(MedianOf({5, 1, 3}), 3);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Seventeen significant digits bring a double back unchanged when it is read again, so numpy works
// on the same values as the C++ code.
std::string Numbers(const std::vector<double>& V) {
    std::ostringstream s;
    s.precision(17);
    for (size_t i = 0; i < V.size(); ++i)
        s << (i ? "," : "") << V[i];
    return s.str();
}

// FAIL and GTEST_SKIP return from this helper only, not from the test that called it. Each caller
// must therefore check HasFatalFailure() and IsSkipped() right after the call and return by
// itself.
void SkipWithoutNumpy() {
    std::string missing = zorvtest::MissingPythonModules({"numpy"});
    if (!missing.empty()) {
        if (zorvtest::OraclesRequired()) FAIL() << "missing " << missing;
        GTEST_SKIP() << "missing " << missing;
    }
}

} // namespace

// Collects the fits of up to 60 random curves in one Python script, runs it once and reads one
// output line per fit in the same order. The generator has a fixed seed, so a failing curve comes
// back on the next run.
TEST(AutofocusFitInterop, WeightedFitMatchesNumpyPolyfit) {
    SkipWithoutNumpy();
    if (HasFatalFailure() || IsSkipped()) return;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> uni(0, 1);
    std::ostringstream script;
    script << "import numpy as np\n";
    std::vector<TVCurveFit> fits;
    std::vector<int> compared;
    for (int k = 0; k < 60; ++k) {
        int n = 5 + int(uni(rng) * 36);
        double a = 0.5 + 4 * uni(rng), center = 20000 + 5000 * uni(rng), step = 20 + 200 * uni(rng);
        double sharp = center + (uni(rng) - 0.5) * step * 4, c = 1 + 2 * uni(rng);
        TFocusPoints p;
        for (int i = 0; i < n; ++i) {
            int32_t pos = int32_t(center + (i - n / 2) * step);
            // Dividing by a quarter of the whole range puts x at roughly -2 to 2 whatever n and
            // step are, apart from the shift of the sharp position. The noise on the size is at
            // most one percent either way.
            double x = (pos - sharp) / (step * n / 4);
            double size = std::sqrt(a * x * x + c) * (1 + 0.02 * (uni(rng) - 0.5));
            p.push_back({pos, size, 10});
        }
        if (k % 2 && n > 6) p[size_t(n / 3)].Size *= 1.4; // an outlier
        TVCurveFit f = FitVCurve(p);
        if (!f.Valid) continue;
        // Rebuild the used set: the mask rules without the rejections, then the last rejection.
        // The oracle only checks fits where at most that single point was rejected.
        std::vector<double> u, s;
        // FitVCurve does not return its mask, so the used points have to be derived again from the
        // input and from Rejected.
        TUseMask mask(p.size(), 0);
        int32_t best = BestFocusPoint(p);
        int used = 0;
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i].Size <= 2.2 * p[size_t(best)].Size) {
                mask[i] = 1;
                ++used;
            }
        if (used < 5) mask.assign(p.size(), 1);
        if (f.Rejected >= 0) mask[size_t(f.Rejected)] = false;
        int count = 0;
        for (size_t i = 0; i < p.size(); ++i)
            if (mask[i]) {
                // The fit's own Center and Scale are applied, because A, B and C can be compared
                // only in the same normalised coordinate.
                u.push_back((p[i].Position - f.Center) / f.Scale);
                s.push_back(p[i].Size);
                ++count;
            }
        if (count != f.Used) continue; // the side balance or a second rejection trimmed more
        // np.polyfit multiplies the residuals by w before squaring them, so w = 1/s on s² weights
        // the squares by 1/s². It returns the highest power first, which makes c[0] the A of the
        // fit. R2 is taken on the sizes, not on their squares.
        script << "u=np.array([" << Numbers(u) << "]);s=np.array([" << Numbers(s) << "])\n"
               << "c=np.polyfit(u,s**2,2,w=1/s)\n"
               << "v=np.where(np.polyval(c,u)>0,np.sqrt(np.maximum(np.polyval(c,u),0)),0)\n"
               << "r2=1-np.sum((s-v)**2)/np.sum((s-s.mean())**2)\n"
               << "print(repr(c[0]),repr(c[1]),repr(c[2]),repr(r2))\n";
        fits.push_back(f);
        compared.push_back(k);
    }
    // Invalid fits and those with a different point count were passed over above. At least half of
    // the curves must reach numpy, or the comparison could pass with next to nothing compared.
    ASSERT_GE(fits.size(), 30u);
    auto r = zorvtest::RunPython(script.str());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    for (size_t i = 0; i < fits.size(); ++i) {
        double A, B, C, R2;
        ASSERT_TRUE(out >> A >> B >> C >> R2) << "curve " << compared[i];
        // The tolerance is relative for values above 1 and absolute below, so a B near zero does
        // not demand impossible precision.
        auto rel = [](double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); };
        EXPECT_TRUE(rel(fits[i].A, A)) << fits[i].A << " vs " << A;
        EXPECT_TRUE(rel(fits[i].B, B)) << fits[i].B << " vs " << B;
        EXPECT_TRUE(rel(fits[i].C, C)) << fits[i].C << " vs " << C;
        EXPECT_NEAR(fits[i].R2, R2, 1e-9);
    }
}

TEST(AutofocusFitInterop, Solve3x3MatchesNumpy) {
    SkipWithoutNumpy();
    if (HasFatalFailure() || IsSkipped()) return;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uni(-10, 10);
    std::ostringstream script;
    script << "import numpy as np\n";
    std::vector<std::array<double, 3>> ours;
    for (int k = 0; k < 40; ++k) {
        double M[3][3], R[3], X[3] = {0, 0, 0};
        std::vector<double> flat, rhs;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                M[i][j] = uni(rng);
            R[i] = uni(rng);
        }
        // The added term is at most 1e-6, so the matrix is badly conditioned but can still be
        // solved, and Solve3x3 must not report it as singular.
        if (k % 4 == 0) // near-singular: the third row almost a sum of the first two
            for (int j = 0; j < 3; ++j)
                M[2][j] = M[0][j] + M[1][j] + 1e-7 * uni(rng);
        // The numbers for numpy are copied before the solver is called, so the oracle gets the
        // original system whatever the solver does with M and R.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                flat.push_back(M[i][j]);
            rhs.push_back(R[i]);
        }
        ASSERT_TRUE(Solve3x3(M, R, X));
        ours.push_back({X[0], X[1], X[2]});
        script << "x=np.linalg.solve(np.array([" << Numbers(flat) << "]).reshape(3,3),np.array(["
               << Numbers(rhs) << "]))\nprint(repr(x[0]),repr(x[1]),repr(x[2]))\n";
    }
    auto r = zorvtest::RunPython(script.str());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    for (size_t i = 0; i < ours.size(); ++i)
        for (int j = 0; j < 3; ++j) {
            double x;
            ASSERT_TRUE(out >> x);
            // near-singular systems lose digits in both solvers alike
            double tol = (i % 4 == 0 ? 1e-5 : 1e-10) * std::max(1.0, std::fabs(x));
            // Each system was stored, so i here equals k above and i % 4 == 0 picks the
            // near-singular ones with their wider tolerance.
            EXPECT_NEAR(ours[i][size_t(j)], x, tol) << "system " << i;
        }
    // The second row is exactly twice the first, so no unique solution exists and the solver has
    // to return false.
    double Z[3][3] = {{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}, R[3] = {1, 2, 3}, X[3];
    EXPECT_FALSE(Solve3x3(Z, R, X));
}
