/*
 * Models the large-scale background of an interleaved float image as one polynomial surface per
 * channel, and removes it in a separate step. FitBackgroundModel reduces a grid of cells to
 * star-free medians and passes them to a least-squares fit that drops outlying cells between
 * rounds. SubtractBackgroundModel later evaluates the resulting polynomial at the pixels. The two
 * share nothing but TBackgroundModel, the mapping of pixels to -1..1 and the term order of
 * BgTerms, so a change to either convention has to be made on both sides.
 */
#include "uBackground.h"

#include "uParallel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

using uBackground::MedianOf;
using uBackground::SolveLinear;

// Counts the products of powers of x and y whose exponents add up to at most Degree. Degree 2
// gives 3 * 4 / 2 = 6 and degree 3 gives 4 * 5 / 2 = 10, which is why arrays of ten suffice for
// coefficients and terms.
int32_t BgTermCount(int32_t Degree) {
    return (Degree + 1) * (Degree + 2) / 2;
}

// The terms of a lower degree are a prefix of those of a higher one, so a coefficient keeps its
// index whatever the degree. SubtractBackgroundModel addresses Coef by these literal positions and
// depends on the order. Terms needs room for BgTermCount(Degree) values.
void BgTerms(double X, double Y, int32_t Degree, double* Terms) {
    Terms[0] = 1;
    Terms[1] = X;
    Terms[2] = Y;
    if (Degree >= 2) {
        Terms[3] = X * X;
        Terms[4] = X * Y;
        Terms[5] = Y * Y;
    }
    if (Degree >= 3) {
        Terms[6] = X * X * X;
        Terms[7] = X * X * Y;
        Terms[8] = X * Y * Y;
        Terms[9] = Y * Y * Y;
    }
}

namespace uBackground {

// Partitions the active range l..r and goes on with the side that holds position K, so the
// expected time grows linearly with N. N must be at least 1 and K within 0..N-1, since Values[K]
// is read without a check.
float SelectKth(float* Values, int32_t N, int32_t K) {
    int32_t l = 0, r = N - 1;
    while (l < r) {
        const float pivot = Values[l + (r - l) / 2];
        int32_t i = l, j = r;
        do {
            while (Values[i] < pivot)
                ++i;
            while (pivot < Values[j])
                --j;
            // The scans also stop at values equal to the pivot, so they need no index test of
            // their own. Moving both ends after a swap guarantees progress even when all values
            // are equal.
            if (i <= j) {
                std::swap(Values[i], Values[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Now l..j holds values up to the pivot and i..r values from the pivot upwards. If K lies
        // in the gap between j and i, both lines apply, l passes r and the loop ends with the
        // pivot's value at K.
        if (j < K) l = i;
        if (K < i) r = j;
    }
    return Values[K];
}

float MedianOf(float* Values, int32_t N) {
    return SelectKth(Values, N, N / 2);
}

// Brings Matrix to upper triangular form, applies the same row operations to Rhs, then solves from
// the last row upwards. When the result is false, Solution has not been written and the two inputs
// are partly reduced.
bool SolveLinear(double Matrix[10][10], double Rhs[10], int32_t N, double Solution[10]) {
    for (int32_t col = 0; col < N; ++col) {
        int32_t best = col;
        // Taking the largest remaining entry keeps the factor f at an absolute value of at most 1,
        // which limits the growth of rounding errors.
        for (int32_t row = col + 1; row < N; ++row)
            if (std::fabs(Matrix[row][col]) > std::fabs(Matrix[best][col])) best = row;
        // A NaN pivot fails too.
        if (!(std::fabs(Matrix[best][col]) >= 1e-12)) return false;
        if (best != col) {
            for (int32_t k = 0; k < N; ++k)
                std::swap(Matrix[col][k], Matrix[best][k]);
            std::swap(Rhs[col], Rhs[best]);
        }
        for (int32_t row = col + 1; row < N; ++row) {
            const double f = Matrix[row][col] / Matrix[col][col];
            if (f == 0) continue;
            for (int32_t k = col; k < N; ++k)
                Matrix[row][k] -= f * Matrix[col][k];
            Rhs[row] -= f * Rhs[col];
        }
    }
    // The entries of Solution beyond row are known by now, and the divisor has passed the pivot
    // test above.
    for (int32_t row = N - 1; row >= 0; --row) {
        double s = Rhs[row];
        for (int32_t k = row + 1; k < N; ++k)
            s -= Matrix[row][k] * Solution[k];
        Solution[row] = s / Matrix[row][row];
    }
    return true;
}

} // namespace uBackground

namespace {

// Direct evaluation in double precision, used at cell centres. SubtractBackgroundModel regroups
// the same polynomial by powers of x for its per-pixel work.
double ModelAt(const double* Coef, int32_t Degree, double X, double Y) {
    double t[10];
    BgTerms(X, Y, Degree, t);
    double v = 0;
    for (int32_t i = 0; i < BgTermCount(Degree); ++i)
        v += Coef[i] * t[i];
    return v;
}

// Median of the samples with stars removed: samples above median + 2.5 robust sigma are dropped
// (dark ones stay), the robust sigma being at least 0.5.
float CellBackground(const std::vector<float>& Samples, std::vector<float>& Work) {
    // Samples must not be empty, which the caller's Usable test ensures. Work is scratch space
    // that keeps its capacity from cell to cell; it takes the copies because MedianOf rearranges
    // its input.
    const int32_t n = int32_t(Samples.size());
    Work.assign(Samples.begin(), Samples.end());
    const float m = MedianOf(Work.data(), n);
    for (int32_t i = 0; i < n; ++i)
        Work[size_t(i)] = std::fabs(Samples[size_t(i)] - m);
    // The factor 1.4826 turns a median absolute deviation into the standard deviation of normally
    // distributed noise. With a median of 100 and a deviation of 4, s is 5.93 and samples above
    // 114.8 are dropped. In a flat cell the floor still leaves a limit of 101.25.
    const double s = std::max(1.4826 * MedianOf(Work.data(), n), 0.5);
    const double limit = m + 2.5 * s;
    Work.clear();
    for (float v : Samples)
        if (v <= limit) Work.push_back(v);
    // With an ordinary median at least that value itself passes the limit. Nothing passes when the
    // median is NaN, which is then returned as it is.
    return Work.empty() ? m : MedianOf(Work.data(), int32_t(Work.size()));
}

// One grid cell as a data point of the fit. Usable is first set from the number of samples;
// FitChannel then clears it for outliers and does not set it again. The channels are judged
// separately.
struct TCell {
    double Cx = 0, Cy = 0; // centre, normalised
    float Value[3] = {};
    bool Usable[3] = {};
};

// Robust polynomial fit of one channel over the cells; false leaves the channel without a model.
bool FitChannel(std::vector<TCell>& Cells, int32_t C, int32_t Degree, double* Coef) {
    // Builds and solves the normal equations in up to four rounds. The rejection after a round
    // changes Usable in the shared cells, so the next round sums over fewer of them and has to
    // start from zeroed sums.
    const int32_t terms = BgTermCount(Degree);
    std::vector<float> residuals, work;
    bool solved = false;
    for (int32_t iteration = 1; iteration <= 4; ++iteration) {
        double m[10][10] = {}, rhs[10] = {}, t[10];
        int32_t used = 0;
        for (const TCell& cell : Cells) {
            if (!cell.Usable[C]) continue;
            ++used;
            BgTerms(cell.Cx, cell.Cy, Degree, t);
            for (int32_t a = 0; a < terms; ++a) {
                for (int32_t b = 0; b < terms; ++b)
                    m[a][b] += t[a] * t[b];
                rhs[a] += t[a] * cell.Value[C];
            }
        }
        // Two cells per coefficient are required: 6 for degree 1, 20 for degree 3. Falling below
        // that in a later round costs the channel its model, even though an earlier round was
        // solved.
        if (used < 2 * terms) return false;
        double solution[10] = {};
        // A singular system keeps the previous iteration's coefficients; in the first iteration
        // there are none, so the channel gets no model.
        if (!SolveLinear(m, rhs, terms, solution)) return solved;
        std::copy(solution, solution + terms, Coef);
        solved = true;
        // The last round fits without rejecting, so that the cells still marked usable are the
        // ones behind the final coefficients.
        if (iteration == 4) break;

        residuals.clear();
        for (const TCell& cell : Cells)
            if (cell.Usable[C])
                residuals.push_back(
                    float(std::fabs(cell.Value[C] - ModelAt(Coef, Degree, cell.Cx, cell.Cy))));
        // The median is taken from a copy because residuals must stay in cell order for the
        // rejection loop below.
        work = residuals;
        const double r = 1.4826 * MedianOf(work.data(), int32_t(work.size()));
        // A zero median means that more than half of the cells lie exactly on the surface. A limit
        // of 0 would then reject the others for the slightest deviation.
        if (r == 0) break;
        size_t k = 0;
        // The index k advances just for usable cells, as the list was filled; the short-circuit of
        // the condition keeps both in step. With r = 2 a cell more than 5 away from the surface is
        // dropped.
        for (TCell& cell : Cells)
            if (cell.Usable[C] && residuals[k++] > 2.5 * r) cell.Usable[C] = false;
    }
    return solved;
}

// One coefficient per lane of a 12-sample block.
struct TLanes {
    alignas(16) float V[12];
};

// Row -= Q0 + x (Q1 + x (Q2 + x Q3)) over 12 samples, four at a time.
void SubtractLanes(float* Row, const float* Xs, const TLanes* Q) {
    using V4 = float __attribute__((vector_size(16)));
    for (int32_t b = 0; b < 12; b += 4) {
        V4 x, v, q0, q1, q2, q3;
        // Copying through memcpy permits a Row that is not aligned to 16 bytes.
        std::memcpy(&x, Xs + b, sizeof x);
        std::memcpy(&v, Row + b, sizeof v);
        std::memcpy(&q0, Q[0].V + b, sizeof q0);
        std::memcpy(&q1, Q[1].V + b, sizeof q1);
        std::memcpy(&q2, Q[2].V + b, sizeof q2);
        std::memcpy(&q3, Q[3].V + b, sizeof q3);
        v -= q0 + x * (q1 + x * (q2 + x * q3));
        std::memcpy(Row + b, &v, sizeof v);
    }
}

} // namespace

// The grid is estimated once for all channels, then each channel is fitted over the same cells.
// Model is reset first, so an early return leaves its Valid flags clear and
// SubtractBackgroundModel does nothing with it.
void FitBackgroundModel(TBackgroundModel& Model, std::span<const float> Pixels,
                        std::span<const float> Weights, int32_t Width, int32_t Height, int32_t Channels,
                        int32_t Degree) {
    Model = TBackgroundModel{};
    Model.Degree = std::clamp(Degree, 1, 3);
    Model.Channels = std::min(Channels, 3);
    if (Width < 32 || Height < 32 || Channels < 1) return;
    const size_t pixelCount = size_t(Width) * size_t(Height);
    if (Pixels.size() < pixelCount * size_t(Channels)) return;
    const float* weights = Weights.size() >= pixelCount ? Weights.data() : nullptr;

    // One cell per 64 pixels, within 4 to 32 per axis. A width of 1000 gives 15 cells of 66
    // pixels, which cover columns 0 to 989; the remainder at the right and bottom edges takes no
    // part in the estimate.
    const int32_t gx = std::clamp(Width / 64, 4, 32), gy = std::clamp(Height / 64, 4, 32);
    const int32_t cw = Width / gx, ch = Height / gy;
    Model.Cells = gx * gy;
    const int32_t channels = Model.Channels;
    // Every second pixel is sampled in both directions, rounded up: a cell of 66 x 67 pixels has
    // 33 * 34 = 1122 positions.
    const size_t positions = size_t((cw + 1) / 2) * size_t((ch + 1) / 2);

    // One sweep over each cell's sampling positions gathers every channel's samples. The cells
    // are independent, so rows of cells run in parallel bands; each band writes only its own cells.
    std::vector<TCell> cells(size_t(Model.Cells));
    const float* pixels = Pixels.data();
    const auto estimateRows = [&](int32_t firstRow, int32_t lastRow, int32_t) {
        // These buffers belong to one call of the lambda, so parallel bands do not share them.
        std::vector<float> samples[3], work;
        for (auto& s : samples)
            s.reserve(positions);
        for (int32_t j = firstRow; j <= lastRow; ++j) {
            for (int32_t i = 0; i < gx; ++i) {
                TCell& cell = cells[size_t(j) * size_t(gx) + size_t(i)];
                const int32_t x0 = i * cw, y0 = j * ch;
                // The mean of the first and last pixel index, mapped to -1..1. For a width of 1000
                // and cells of 66 pixels the first centre is (32.5 + 0.5) / 1000 * 2 - 1 = -0.934.
                cell.Cx = ((x0 + (x0 + cw - 1)) / 2.0 + 0.5) / Width * 2 - 1;
                cell.Cy = ((y0 + (y0 + ch - 1)) / 2.0 + 0.5) / Height * 2 - 1;
                for (auto& s : samples)
                    s.clear();
                for (int32_t y = y0; y < y0 + ch; y += 2) {
                    const size_t row = size_t(y) * size_t(Width);
                    for (int32_t x = x0; x < x0 + cw; x += 2) {
                        const size_t p = row + size_t(x);
                        // The negated comparison also excludes a pixel whose weight is NaN.
                        if (weights && !(weights[p] > 0)) continue;
                        // The step between pixels is the image's own channel count, while the loop
                        // below stops at the model's, so a fourth channel would be skipped
                        // correctly.
                        const float* px = pixels + p * size_t(Channels);
                        for (int32_t c = 0; c < channels; ++c)
                            samples[c].push_back(px[c]);
                    }
                }
                for (int32_t c = 0; c < channels; ++c) {
                    // At least half of the positions must survive the weights, 561 of 1122 for
                    // example; otherwise the cell is left out of the fit.
                    cell.Usable[c] = !samples[c].empty() && samples[c].size() >= positions / 2;
                    if (cell.Usable[c]) cell.Value[c] = CellBackground(samples[c], work);
                }
            }
        }
    };
    ParallelFor(0, gy - 1, estimateRows, 1);

    for (int32_t c = 0; c < channels; ++c) {
        // Coefficients beyond the chosen degree stay 0, so all ten can be copied to the model.
        double coef[10] = {};
        if (!FitChannel(cells, c, Model.Degree, coef)) continue;
        double sum = 0, lo = INFINITY, hi = -INFINITY;
        int32_t used = 0;
        for (const TCell& cell : cells) {
            const double v = ModelAt(coef, Model.Degree, cell.Cx, cell.Cy);
            sum += v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            used += cell.Usable[c] ? 1 : 0;
        }
        if (c == 0) {
            Model.UsedCells = used;
            Model.Spread = hi - lo;
        }
        std::copy(coef, coef + 10, Model.Coef[c]);
        Model.Level[c] = sum / Model.Cells;
        Model.Valid[c] = true;
    }
}

// Width and Height may differ from those of the fit, because the polynomial is defined in
// coordinates relative to the image. The sample stride comes from the model's channel count.
void SubtractBackgroundModel(std::span<float> Pixels, int32_t Width, int32_t Height,
                             const TBackgroundModel& Model) {
    const int32_t channels = Model.Channels;
    if (Width < 1 || Height < 1 || channels < 1) return;
    if (Pixels.size() < size_t(Width) * size_t(Height) * size_t(channels)) return;
    bool any = false;
    for (int32_t c = 0; c < channels; ++c)
        any = any || Model.Valid[c];
    if (!any) return;

    // Each row's polynomial is regrouped as p0 + p1 x + p2 x² + p3 x³ per channel and evaluated
    // in single precision, four samples at a time: its error (about 1e-4 of the gradient's
    // size) stays below that of storing the result as a Single. A block of 12 samples holds
    // whole pixels for 1, 2 or 3 channels, so lane k always belongs to channel k mod channels;
    // a channel without a model gets zero coefficients and its samples stay as they are.
    constexpr int32_t kLanes = 12;
    const size_t rowSamples = size_t(Width) * size_t(channels);
    std::vector<float> xs(rowSamples);
    // The x coordinate is repeated for each channel so that xs lines up with the interleaved
    // samples. With a width of 4 and 3 channels the first three entries are all 0.5 * 2 / 4 - 1 =
    // -0.75.
    for (size_t i = 0; i < rowSamples; ++i)
        xs[i] = float((double(i / size_t(channels)) + 0.5) * 2.0 / Width - 1);
    const int32_t d = Model.Degree;
    for (int32_t y = 0; y < Height; ++y) {
        const double ny = (y + 0.5) / Height * 2 - 1;
        double q[3][4] = {};
        for (int32_t c = 0; c < channels; ++c) {
            if (!Model.Valid[c]) continue;
            const double* k = Model.Coef[c];
            // q[c][t] is the factor of x to the power t. The indices into k follow BgTerms: y, y²
            // and y³ at 2, 5 and 9 go into the constant part, xy and xy² at 4 and 8 into the
            // linear one. Taking Level off here makes the later subtraction leave the channel's
            // mean level in place.
            q[c][0] = k[0] + k[2] * ny - Model.Level[c];
            q[c][1] = k[1];
            if (d >= 2) {
                q[c][0] += k[5] * ny * ny;
                q[c][1] += k[4] * ny;
                q[c][2] += k[3];
            }
            if (d >= 3) {
                q[c][0] += k[9] * ny * ny * ny;
                q[c][1] += k[8] * ny * ny;
                q[c][2] += k[7] * ny;
                q[c][3] += k[6];
            }
        }
        TLanes lanes[4];
        for (int32_t t = 0; t < 4; ++t)
            for (int32_t l = 0; l < kLanes; ++l)
                lanes[t].V[l] = float(q[l % channels][t]);
        float* row = Pixels.data() + size_t(y) * rowSamples;
        size_t i = 0;
        for (; i + kLanes <= rowSamples; i += kLanes)
            SubtractLanes(row + i, xs.data() + i, lanes);
        // The tail starts at a multiple of 12, so counting lanes from 0 again still matches the
        // channel order. A row of 5 pixels with 3 channels has 15 samples: one block and a tail of
        // 3.
        for (size_t l = 0; i < rowSamples; ++i, ++l) {
            const float x = xs[i];
            row[i] -= lanes[0].V[l] + x * (lanes[1].V[l] + x * (lanes[2].V[l] + x * lanes[3].V[l]));
        }
    }
}
