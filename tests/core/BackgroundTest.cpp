/*
 * Builds synthetic images whose true background is known, fits a model to them and checks its
 * coefficients, its cell counts and the image left after subtraction. FitBackgroundModel fills a
 * TBackgroundModel, which SubtractBackgroundModel then applies in place, channel by channel, where
 * Valid is set. The small solvers underneath, SelectKth, MedianOf and SolveLinear, are tested on
 * their own first. Random images use fixed seeds, so a failure repeats. The last tests compare the
 * whole fit with numpy and with fits run side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "uBackground.h"
#include "uParallel.h"

using uBackground::MedianOf;
using uBackground::SelectKth;
using uBackground::SolveLinear;

namespace {

// An interleaved image whose sample is F(x, y, c).
template <class F> std::vector<float> MakeImage(int32_t W, int32_t H, int32_t C, F f) {
    // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
    std::vector<float> img(size_t(W) * H * C);
    // The function is called row by row with the channel innermost; noise drawn inside it
    // therefore lands on the same samples in every run.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int32_t c = 0; c < C; ++c)
                img[(size_t(y) * W + x) * C + c] = float(f(x, y, c));
    return img;
}

// Maps a pixel centre into -1 to 1, the coordinate the model's terms use, so coefficients can be
// compared directly with the formula that made the image. For w = 4, pixel 0 gives -0.75 and pixel
// 3 gives 0.75.
double Nx(int32_t x, int32_t w) {
    return (x + 0.5) / w * 2 - 1;
}

// Adds a Gaussian star of the given peak.
void AddStar(std::vector<float>& img, int32_t W, int32_t H, int32_t C, double sx, double sy, double peak,
             double sigma) {
    // At four sigma the profile has dropped to exp(-8), about 0.0003 of the peak, so cutting it
    // there leaves only a small step.
    const int32_t r = int32_t(std::ceil(4 * sigma));
    // The box is clipped to the image, so a star near an edge is drawn in part.
    for (int32_t y = std::max(0, int32_t(sy) - r); y <= std::min(H - 1, int32_t(sy) + r); ++y)
        for (int32_t x = std::max(0, int32_t(sx) - r); x <= std::min(W - 1, int32_t(sx) + r); ++x) {
            const double v =
                peak * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * sigma * sigma));
            // The star is added to what is there, equally in each channel, so overlapping stars
            // pile up.
            for (int32_t c = 0; c < C; ++c)
                img[(size_t(y) * W + x) * C + c] += float(v);
        }
}

// Peak-to-peak range of one channel, not a standard deviation: a single sample that is off is
// enough to fail a flatness check.
double Spread(const std::vector<float>& img, int32_t C, int32_t c) {
    float lo = INFINITY, hi = -INFINITY;
    for (size_t i = size_t(c); i < img.size(); i += size_t(C)) {
        lo = std::min(lo, img[i]);
        hi = std::max(hi, img[i]);
    }
    return hi - lo;
}

} // namespace

TEST(Background, SelectKthMatchesSortedOrderAndMedianIsTheUpperMiddle) {
    float four[] = {1, 2, 3, 4};
    // For an even count the median is element n / 2 of the sorted order, here index 2, and not the
    // mean of 2 and 3.
    EXPECT_EQ(MedianOf(four, 4), 3.0f);
    float one[] = {7};
    EXPECT_EQ(MedianOf(one, 1), 7.0f);
    std::mt19937 rng(5);
    for (int32_t n : {2, 3, 10, 101, 1000}) {
        std::vector<float> base(static_cast<size_t>(n));
        for (auto& v : base)
            v = float(rng() % 17); // many ties
        std::vector<float> sorted = base;
        std::sort(sorted.begin(), sorted.end());
        // Tries about 25 ranks for large n (every 40th for 1000) and each rank when n is below 50.
        for (int32_t k = 0; k < n; k += std::max(1, n / 25)) {
            // Selection gets writable data and may reorder it, so each rank starts from a fresh
            // copy.
            std::vector<float> work = base;
            EXPECT_EQ(SelectKth(work.data(), n, k), sorted[size_t(k)]) << n << " " << k;
        }
    }
}

TEST(Background, SolveLinearPivotsAndRefusesSingularSystems) {
    // A zero on the diagonal needs the row exchange.
    double m[10][10] = {{0, 2, 1}, {1, 1, 1}, {2, 1, 3}};
    // The right-hand side belongs to the solution 1, 2, 3; the first row, for example, gives 2 * 2
    // + 3 = 7. The arrays have room for ten unknowns, and the size argument says how many are in
    // use.
    double rhs[10] = {7, 6, 13}, x[10] = {};
    ASSERT_TRUE(SolveLinear(m, rhs, 3, x));
    EXPECT_NEAR(x[0], 1, 1e-12);
    EXPECT_NEAR(x[1], 2, 1e-12);
    EXPECT_NEAR(x[2], 3, 1e-12);

    double singular[10][10] = {{1, 2}, {2, 4}};
    // The second equation is twice the first, so solutions exist but none is unique; that too is
    // refused.
    double rhs2[10] = {1, 2};
    EXPECT_FALSE(SolveLinear(singular, rhs2, 2, x));
    // x = 1e13 would solve this, but so small a pivot counts as zero.
    double tiny[10][10] = {{1e-13}};
    double rhs3[10] = {1};
    EXPECT_FALSE(SolveLinear(tiny, rhs3, 1, x));
}

TEST(Background, GridFollowsTheImageSize) {
    struct Case {
        int32_t w, h, cells;
        bool valid;
    };
    // Each side gets one cell per 64 pixels, held between 4 and 32: 640 x 480 gives 10 * 7 = 70,
    // 32 x 32 is raised to 4 * 4, and 6000 x 4000 is capped at 32 * 32. A side below 32 gives no
    // grid.
    for (Case k : {Case{31, 1000, 0, false}, Case{1000, 31, 0, false}, Case{32, 32, 16, true},
                   Case{640, 480, 70, true}, Case{6000, 4000, 1024, true}}) {
        const std::vector<float> img(size_t(k.w) * k.h, 100.0f);
        TBackgroundModel model;
        // A refused fit must still set the count to 0, which a leftover -1 would reveal.
        model.Cells = -1;
        FitBackgroundModel(model, img, {}, k.w, k.h, 1, 1);
        EXPECT_EQ(model.Cells, k.cells) << k.w << "x" << k.h;
        EXPECT_EQ(model.Valid[0], k.valid) << k.w << "x" << k.h;
        if (k.valid) {
            EXPECT_EQ(model.UsedCells, k.cells);
            EXPECT_NEAR(model.Level[0], 100.0, 1e-9);
            EXPECT_NEAR(model.Spread, 0.0, 1e-9);
        } else {
            EXPECT_EQ(model.Coef[0][0], 0.0);
        }
    }
}

TEST(Background, LinearRampIsRemovedExactlyAndTheLevelStays) {
    // Every cell is sampled in the same pattern, so the ramp's fit is exact up to one constant
    // shared by all cells: the result is perfectly flat, close to the level.
    const int32_t w = 517, h = 389; // rows that do not split into whole blocks of samples
    auto img = MakeImage(w, h, 3, [&](int32_t x, int32_t y, int32_t c) {
        return 1000.0 + 100 * c + (300.0 - 50 * c) * Nx(x, w) - (120.0 + 10 * c) * Nx(y, h);
    });
    TBackgroundModel model;
    FitBackgroundModel(model, img, {}, w, h, 3, 1);
    ASSERT_TRUE(model.Valid[0] && model.Valid[1] && model.Valid[2]);
    EXPECT_EQ(model.Channels, 3);
    // 517 / 64 = 8 columns and 389 / 64 = 6 rows, with the leftover pixels at the right and bottom
    // in no cell.
    EXPECT_EQ(model.Cells, 48);
    EXPECT_EQ(model.UsedCells, 48);
    // A channel without a model keeps its samples while the others are flattened.
    TBackgroundModel partial = model;
    partial.Valid[1] = false;
    // Subtraction works in place, and the untouched image is needed again for the full model
    // below.
    std::vector<float> copy = img;
    SubtractBackgroundModel(copy, w, h, partial);
    for (size_t i = 1; i < copy.size(); i += 3)
        ASSERT_EQ(copy[i], img[i]);
    EXPECT_LT(Spread(copy, 3, 0), 1e-3);
    EXPECT_LT(Spread(copy, 3, 2), 1e-3);
    for (int32_t c = 0; c < 3; ++c) {
        // Coefficient 1 belongs to x and 2 to y. The constant shift shared by all cells goes into
        // coefficient 0, so the slopes can be held to a tight bound.
        EXPECT_NEAR(model.Coef[c][1], 300.0 - 50 * c, 1e-3);
        EXPECT_NEAR(model.Coef[c][2], -(120.0 + 10 * c), 1e-3);
    }
    SubtractBackgroundModel(img, w, h, model);
    for (int32_t c = 0; c < 3; ++c) {
        EXPECT_LT(Spread(img, 3, c), 1e-3) << c;
        // The channel is flat by now, so its first pixel stands for all of them.
        EXPECT_NEAR(img[size_t(c)], model.Level[c], 0.5);
    }
}

TEST(Background, StarsAndBrightCellsDoNotLiftTheModel) {
    const int32_t w = 640, h = 480;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 3);
    auto img = MakeImage(w, h, 1, [&](int32_t, int32_t, int32_t) { return 500.0 + noise(rng); });
    // Stars in many cells, and a bright blob that swamps two cells entirely.
    for (int32_t i = 0; i < 120; ++i)
        AddStar(img, w, h, 1, rng() % w, rng() % h, 5000, 1.5);
    // The cells are 64 x 68 here (480 / 7 = 68), so this block covers exactly columns 4 and 5 of
    // row 2.
    for (int32_t y = 0; y < 68; ++y)
        for (int32_t x = 0; x < 128; ++x)
            img[size_t(y + 136) * w + size_t(x + 256)] += 800.0f;
    TBackgroundModel model;
    FitBackgroundModel(model, img, {}, w, h, 1, 2);
    ASSERT_TRUE(model.Valid[0]);
    // Both blob cells must be rejected; noise may cost a few more, so this is only an upper bound.
    EXPECT_LE(model.UsedCells, model.Cells - 2);
    // The bound can be below the pixel noise of 3 because a median over about a thousand samples
    // scatters by only about 0.1.
    EXPECT_LT(model.Spread, 1.0);
    EXPECT_NEAR(model.Level[0], 500.0, 0.5);
}

TEST(Background, WeightsExcludePixelsAndCells) {
    const int32_t w = 512, h = 512; // 8 x 8 cells of 64 x 64
    const auto img = MakeImage(w, h, 1, [&](int32_t x, int32_t, int32_t) { return 200.0 + 40 * Nx(x, w); });

    // Left half weighted out (NaN counts as out): half the cells are unusable.
    std::vector<float> weights(size_t(w) * h, 1.0f);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w / 2; ++x)
            weights[size_t(y) * w + x] = (x % 2) ? NAN : 0.0f;
    TBackgroundModel model;
    FitBackgroundModel(model, img, weights, w, h, 1, 1);
    ASSERT_TRUE(model.Valid[0]);
    // Four of the eight columns remain, 4 * 8 = 32 cells. They still determine the slope over the
    // full width.
    EXPECT_EQ(model.UsedCells, 32);
    EXPECT_NEAR(model.Coef[0][1], 40.0, 1e-3);

    // Too short a weight array is ignored.
    FitBackgroundModel(model, img, std::span<const float>(weights).first(100), w, h, 1, 1);
    // The left half is still weighted out in that array, so 64 used cells prove that it was not
    // consulted at all.
    EXPECT_EQ(model.UsedCells, 64);

    // Usable cells all in one column: the first system is singular and no model is made.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            weights[size_t(y) * w + x] = x < 64 ? 1.0f : 0.0f;
    // Eight cells remain, enough for the six that degree 1 requires, so the count alone does not
    // stop the fit. They share one x, which makes the x column a multiple of the constant one.
    FitBackgroundModel(model, img, weights, w, h, 1, 1);
    EXPECT_FALSE(model.Valid[0]);
    std::vector<float> copy = img;
    SubtractBackgroundModel(copy, w, h, model);
    // With no valid channel the subtraction must leave each sample identical.
    EXPECT_EQ(copy, img);
}

TEST(Background, DegreeNeedsTwiceItsTermCountOfCells) {
    // 32 x 32 gives 16 cells: enough for degree 1 (6) and 2 (12), not for degree 3 (20).
    const auto img = MakeImage(32, 32, 1, [](int32_t x, int32_t y, int32_t) { return 10.0 + x + 0.5 * y; });
    for (auto [degree, valid] :
         std::vector<std::pair<int32_t, bool>>{{0, true}, {1, true}, {2, true}, {3, false}, {7, false}}) {
        TBackgroundModel model;
        FitBackgroundModel(model, img, {}, 32, 32, 1, degree);
        // Out-of-range degrees are clamped before the cells are counted: 0 succeeds as degree 1,
        // while 7 becomes 3 and fails for want of 20 cells. The clamped degree is stored even when
        // no model results.
        EXPECT_EQ(model.Degree, std::clamp(degree, 1, 3));
        EXPECT_EQ(model.Valid[0], valid) << degree;
    }
}

TEST(Background, TooShortPixelArrayGivesNoModelAndIsNotWritten) {
    // One float short of a full 64 x 64 image with three channels.
    std::vector<float> img(64 * 64 * 3 - 1, 1.0f);
    TBackgroundModel model;
    FitBackgroundModel(model, img, {}, 64, 64, 3, 1);
    EXPECT_FALSE(model.Valid[0]);
    // The model is made to look usable by hand, so that the subtraction has to notice the short
    // array by itself.
    model.Valid[0] = true;
    model.Channels = 3;
    model.Coef[0][0] = 5;
    SubtractBackgroundModel(img, 64, 64, model);
    EXPECT_EQ(img[0], 1.0f);
}

// The whole fit against an independent one: numpy estimates the cells the same robust way
// and solves each iteration with numpy.linalg.lstsq.
TEST(BackgroundInterop, FitMatchesNumpyLeastSquares) {
    ZORV_REQUIRE_PYTHON("numpy");
    const int32_t w = 640, h = 480, channels = 3;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 8);
    auto img = MakeImage(w, h, channels, [&](int32_t x, int32_t y, int32_t c) {
        const double u = Nx(x, w), v = Nx(y, h);
        // Channel 2 also has a cubic term, which degree 2 cannot follow; there both fits have to
        // cope with the same misfit. The noise and the stars share one generator, so their order
        // decides the image.
        return 1500.0 + 60 * c + (250 - 40 * c) * u + 70 * v + 90 * u * u - 35 * u * v +
               (30 + 20 * c) * v * v + (c == 2 ? 25 * u * u * u : 0) + noise(rng);
    });
    for (int32_t i = 0; i < 200; ++i)
        AddStar(img, w, h, channels, rng() % w, rng() % h, 1000 + rng() % 20000, 1.6);

    zorvtest::TempDir dir;
    // Raw floats in row, column, channel order, which is how the script reshapes them.
    zorvtest::WriteFileBytes(dir.file("img.f32"), std::string(reinterpret_cast<const char*>(img.data()),
                                                              img.size() * sizeof(float)));
    for (int32_t degree : {2, 3}) {
        TBackgroundModel model;
        FitBackgroundModel(model, img, {}, w, h, channels, degree);
        // The script samples every second pixel of a cell, drops samples more than 2.5 sigma above
        // the median (sigma is at least 0.5) and takes the median of the rest. It then solves up
        // to four times, removing cells whose residual is too large in between. A removed cell
        // does not come back. Each channel prints its coefficients in term order, then the number
        // of cells left.
        const char* script = R"PY(
import sys
import numpy as np
path, w, h, ch, deg = sys.argv[1], *map(int, sys.argv[2:6])
img = np.fromfile(path, dtype=np.float32).reshape(h, w, ch)
gx, gy = min(max(w // 64, 4), 32), min(max(h // 64, 4), 32)
cw, chh = w // gx, h // gy
def terms(x, y):
    t = [np.ones_like(x), x, y]
    if deg >= 2: t += [x*x, x*y, y*y]
    if deg >= 3: t += [x**3, x*x*y, x*y*y, y**3]
    return np.stack(t, axis=-1)
def upper_median(a):
    return np.sort(a)[len(a) // 2]
cx, cy, vals = [], [], []
for j in range(gy):
    for i in range(gx):
        x0, y0 = i * cw, j * chh
        cx.append(((2 * x0 + cw - 1) / 2 + 0.5) / w * 2 - 1)
        cy.append(((2 * y0 + chh - 1) / 2 + 0.5) / h * 2 - 1)
        cell = img[y0:y0 + chh:2, x0:x0 + cw:2, :]
        v = []
        for c in range(ch):
            s = cell[:, :, c].ravel().astype(np.float64)
            m = upper_median(s)
            sig = max(1.4826 * upper_median(np.abs(s - m)), 0.5)
            v.append(upper_median(s[s <= m + 2.5 * sig]))
        vals.append(v)
T = terms(np.array(cx), np.array(cy))
vals = np.array(vals)
out = []
for c in range(ch):
    usable = np.ones(len(vals), bool)
    for it in range(1, 5):
        coef = np.linalg.lstsq(T[usable], vals[usable, c], rcond=None)[0]
        if it == 4: break
        res = np.abs(vals[:, c] - T @ coef)
        r = 1.4826 * upper_median(res[usable])
        if r == 0: break
        usable &= ~(res > 2.5 * r)
    out.append(' '.join(repr(float(x)) for x in coef) + ' ' + str(int(usable.sum())))
print('\n'.join(out))
)PY";
        const auto r = zorvtest::RunPython(script, {dir.file("img.f32"), std::to_string(w), std::to_string(h),
                                                    std::to_string(channels), std::to_string(degree)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::istringstream in(r.output);
        const int32_t terms = BgTermCount(degree);
        for (int32_t c = 0; c < channels; ++c) {
            ASSERT_TRUE(model.Valid[c]);
            std::vector<double> coef(static_cast<size_t>(terms));
            int32_t used = 0;
            for (auto& k : coef)
                in >> k;
            in >> used;
            // A failed read leaves the stream failed, so this one check covers all the numbers of
            // the line.
            ASSERT_TRUE(in) << r.output;
            if (c == 0) {
                // The model holds a single count, which corresponds to the first channel.
                EXPECT_EQ(model.UsedCells, used);
            }
            // The two surfaces agree everywhere on the image.
            double worst = 0, t[10];
            // The step 0.125 is exact in binary, so the loops reach the edge at 1 and test 17 x 17
            // points.
            for (double u = -1; u <= 1; u += 0.125)
                for (double v = -1; v <= 1; v += 0.125) {
                    BgTerms(u, v, degree, t);
                    double a = 0, b = 0;
                    for (int32_t k = 0; k < terms; ++k) {
                        a += model.Coef[c][k] * t[k];
                        b += coef[size_t(k)] * t[k];
                    }
                    worst = std::max(worst, std::fabs(a - b));
                }
            EXPECT_LT(worst, 0.01) << "degree " << degree << " channel " << c;
        }
    }
}

TEST(Background, ResultDoesNotDependOnTheNumberOfBands) {
    const int32_t w = 700, h = 500;
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0, 5);
    auto img = MakeImage(w, h, 3, [&](int32_t x, int32_t y, int32_t c) {
        return 300.0 + c + 20 * Nx(x, w) * Nx(y, h) + noise(rng);
    });
    for (int32_t i = 0; i < 80; ++i)
        AddStar(img, w, h, 3, rng() % w, rng() % h, 3000, 1.2);
    TBackgroundModel alone;
    FitBackgroundModel(alone, img, {}, w, h, 3, 3);
    ASSERT_TRUE(alone.Valid[0]);
    // Fits running side by side share the worker budget and so get fewer bands each.
    std::vector<TBackgroundModel> side(8);
    // The range includes both ends, giving eight fits. They only read the shared image, and each
    // writes its own element of a vector sized beforehand, so no lock is needed.
    ParallelFor(
        0, 7,
        [&](int32_t f, int32_t l, int32_t) {
            for (int32_t i = f; i <= l; ++i)
                FitBackgroundModel(side[size_t(i)], img, {}, w, h, 3, 3);
        },
        1);
    for (const auto& m : side) {
        // Compared byte by byte: adding the same numbers in another order could change the last
        // bit, and that would already count as a dependence on the bands.
        EXPECT_EQ(std::memcmp(m.Coef, alone.Coef, sizeof m.Coef), 0);
        EXPECT_EQ(std::memcmp(m.Level, alone.Level, sizeof m.Level), 0);
        EXPECT_TRUE(m.UsedCells == alone.UsedCells && m.Spread == alone.Spread && m.Valid[2]);
    }
}
