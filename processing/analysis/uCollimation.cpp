/*
 * Measures two kinds of star image: a defocused star, by fitting circles to its outer edge and to
 * the dark shadow inside, and the diffraction spikes of a focusing mask, by fitting lines. Both
 * start from a grey image, box blurs and robust background statistics, and compare the peak with
 * the noise before measuring geometry. Large defocused frames are first tried on a region around
 * the star and fall back to the whole frame when the region cannot settle the answer. The spike
 * path runs FindSpikes, sorts the lines by angle, groups them into sets and takes the distance
 * from the crossing of the outer spikes to the middle one as the focus error. Functions share no
 * state; results and messages go through the reference parameters.
 */
#include "analysis/uCollimation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "uParallel.h"
#include "uTranslate.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Marks a sample outside the image. Comparisons with it are false, so TraceEdge tests for it
// explicitly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per band of the full-frame passes: enough work to pay for a thread.
int32_t RowsPerBand(int32_t Width) {
    // A width of 1000 gives bands of 250 rows; a width of 20000 would give 12 and is raised to 16.
    // The inner maximum keeps a zero width from dividing by zero.
    return std::max(16, 250000 / std::max(Width, 1));
}

double Deg(double Rad) {
    return Rad * 180 / kPi;
}

} // namespace

// Makes one grey value per pixel: the mean of the three channels, the mean of a 2 x 2 cell for a
// Bayer mosaic, or the sample itself. A negative size is taken as zero and leaves an empty image.
void FrameToImage(const TQXFrame& Frame, TImg& Img) {
    Img.Width = std::max(Frame.Width, 0);
    Img.Height = std::max(Frame.Height, 0);
    Img.Pix.assign(size_t(Img.Width) * size_t(Img.Height), 0.0f);
    if (Img.Width < 1 || Img.Height < 1) return;
    const int32_t w = Img.Width, h = Img.Height;
    const bool bayer = Frame.IsBayer(), rgb = Frame.Channels == 3;
    ParallelFor(
        0, h - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = First; y <= Last; ++y) {
                float* dst = Img.Pix.data() + size_t(y) * size_t(w);
                const uint16_t* r0 = Frame.Row(y);
                if (rgb) {
                    for (int32_t x = 0; x < w; ++x)
                        dst[x] = (float(r0[3 * x]) + float(r0[3 * x + 1]) + float(r0[3 * x + 2])) / 3.0f;
                } else if (bayer) {
                    // A 2 x 2 cell holds the full colour pattern wherever it starts, so the mosaic
                    // does not show up as a texture. The last row and column have no neighbour and
                    // count themselves twice.
                    const uint16_t* r1 = Frame.Row(std::min(y + 1, h - 1));
                    for (int32_t x = 0; x < w; ++x) {
                        const int32_t x1 = std::min(x + 1, w - 1);
                        dst[x] = (float(r0[x]) + float(r0[x1]) + float(r1[x]) + float(r1[x1])) / 4.0f;
                    }
                } else {
                    for (int32_t x = 0; x < w; ++x)
                        dst[x] = float(r0[x]);
                }
            }
        },
        RowsPerBand(w));
}

// Means over a square of side 2 * Radius + 1, clipped at the borders and divided by the pixels
// really inside, so the edges do not darken. The integral image makes the cost independent of the
// radius. The result is built apart, so Out may be the same object as Img.
void BoxBlur(const TImg& Img, int32_t Radius, TImg& Out) {
    const int32_t w = Img.Width, h = Img.Height;
    TImg res;
    res.Width = w;
    res.Height = h;
    res.Pix.assign(size_t(std::max(w, 0)) * size_t(std::max(h, 0)), 0.0f);
    if (w < 1 || h < 1) {
        Out = std::move(res);
        return;
    }
    const int32_t r = std::max(Radius, 0);
    // One column and one row more than the image: sat[y][x] is the sum of all pixels above y and
    // left of x, which spares the border pixels special cases.
    const size_t stride = size_t(w) + 1;
    // The integral image in two parallel passes that add in the serial order: the prefix of
    // each row, then down each column sat[y + 1] = sat[y] + row prefix, so every sum is the
    // one a single pass would give.
    std::vector<double> sat(stride * (size_t(h) + 1));
    std::fill(sat.begin(), sat.begin() + ptrdiff_t(stride), 0.0);
    ParallelFor(
        0, h - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = First; y <= Last; ++y) {
                const float* src = Img.Pix.data() + size_t(y) * size_t(w);
                double* cur = sat.data() + size_t(y + 1) * stride;
                double row = 0;
                cur[0] = 0;
                for (int32_t x = 0; x < w; ++x) {
                    row += src[x];
                    cur[x + 1] = row;
                }
            }
        },
        RowsPerBand(w));
    // Split by columns, not rows: each row needs the finished row above it, while columns are
    // independent. The range runs to w inclusive because the table has w + 1 columns.
    ParallelFor(
        0, w,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = 1; y <= h; ++y) {
                const double* above = sat.data() + size_t(y - 1) * stride;
                double* cur = sat.data() + size_t(y) * stride;
                for (int32_t x = First; x <= Last; ++x)
                    cur[x] += above[x];
            }
        },
        64);
    ParallelFor(
        0, h - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = First; y <= Last; ++y) {
                const int32_t y0 = std::max(y - r, 0), y1 = std::min(y + r, h - 1);
                const double* a = sat.data() + size_t(y0) * stride;
                const double* b = sat.data() + size_t(y1 + 1) * stride;
                float* dst = res.Pix.data() + size_t(y) * size_t(w);
                for (int32_t x = 0; x < w; ++x) {
                    const int32_t x0 = std::max(x - r, 0), x1 = std::min(x + r, w - 1);
                    // Four corners give the sum of the box. At pixel (0, 0) with r = 1 the box is
                    // 2 x 2, so this is b[2] - b[0] - a[2] + a[0], divided by 4.
                    const double sum = b[x1 + 1] - b[x0] - a[x1 + 1] + a[x0];
                    dst[x] = float(sum / double((x1 - x0 + 1) * (y1 - y0 + 1)));
                }
            }
        },
        RowsPerBand(w));
    Out = std::move(res);
}

double SampleBilinear(const TImg& Img, double X, double Y) {
    // The negated tests also turn away NaN. The upper limits are exclusive because the
    // interpolation reads the next column and row: in an image 100 wide, X must stay below 99.
    if (!(X >= 0) || !(Y >= 0) || X >= Img.Width - 1 || Y >= Img.Height - 1) return kNaN;
    const int32_t x0 = int32_t(X), y0 = int32_t(Y);
    const double fx = X - x0, fy = Y - y0;
    const float* p = Img.Pix.data() + size_t(y0) * size_t(Img.Width) + size_t(x0);
    const double top = p[0] + (p[1] - p[0]) * fx;
    const double bot = p[Img.Width] + (p[Img.Width + 1] - p[Img.Width]) * fx;
    return top + (bot - top) * fy;
}

void SortSingles(TSingleArr& Values) {
    std::sort(Values.begin(), Values.end());
}

// Median and scaled median deviation of evenly spaced samples, so a star covering a small part of
// the image hardly moves them. An empty image leaves 0 and 0.5.
void BackgroundStats(const TImg& Img, double& Median, double& Sigma) {
    Median = 0;
    Sigma = 0.5;
    const int64_t count = int64_t(Img.Width) * Img.Height;
    if (count < 1) return;
    // Keeps the sorting cheap: 4,000,000 pixels give a step of 199 and 20100 samples. The step
    // never exceeds the count, so there is at least one sample.
    const int64_t step = std::max<int64_t>(1, count / 20011);
    TSingleArr s;
    s.reserve(size_t(count / step));
    for (int64_t i = 0; i < count / step; ++i)
        s.push_back(Img.Pix[size_t(i * step)]);
    SortSingles(s);
    Median = s[s.size() / 2];
    for (float& v : s)
        v = float(std::fabs(v - Median));
    SortSingles(s);
    // The factor 1.4826 turns a median deviation into the standard deviation of normal noise. The
    // floor of 0.5 keeps a perfectly flat background from giving a zero noise that any peak would
    // exceed.
    Sigma = std::max(s[s.size() / 2] * 1.4826, 0.5);
}

// Least-squares circle from x^2 + y^2 + D x + E y + F = 0, which is linear in D, E and F and needs
// no iteration. Fit is written only on success, so a caller keeps its earlier circle when this
// fails.
bool FitCircle(const double* Xs, const double* Ys, int32_t Count, double GuessX, double GuessY,
               TCircleFit& Fit) {
    if (Count < 6) return false;
    // Normal equations of (x, y, 1) . (D, E, F) = -(x^2 + y^2), relative to the guess.
    double m[3][4] = {};
    for (int32_t i = 0; i < Count; ++i) {
        // Coordinates relative to the guess stay small, which keeps the squared sums well scaled
        // when the star lies far from the origin.
        const double x = Xs[i] - GuessX, y = Ys[i] - GuessY;
        const double v[3] = {x, y, 1}, rhs = -(x * x + y * y);
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b)
                m[a][b] += v[a] * v[b];
            m[a][3] += v[a] * rhs;
        }
    }
    // Gaussian elimination with row exchange; the largest entry of the column becomes the pivot to
    // limit rounding errors.
    for (int c = 0; c < 3; ++c) {
        int piv = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
        // A vanishing pivot means the points do not determine a circle, as when they coincide or
        // lie on a line.
        if (std::fabs(m[piv][c]) < 1e-12) return false;
        if (piv != c)
            for (int k = 0; k < 4; ++k)
                std::swap(m[c][k], m[piv][k]);
        for (int r = c + 1; r < 3; ++r) {
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 4; ++k)
                m[r][k] -= f * m[c][k];
        }
    }
    double sol[3];
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int k = r + 1; k < 3; ++k)
            s -= m[r][k] * sol[k];
        sol[r] = s / m[r][r];
    }
    // The centre is (-D/2, -E/2) and the squared radius cx^2 + cy^2 - F. For points at distance 5
    // around the guess D and E are 0 and F is -25, which gives R = 5.
    const double cx = -sol[0] / 2, cy = -sol[1] / 2;
    const double r2 = cx * cx + cy * cy - sol[2];
    // Also refuses NaN, which would pass a plain test for zero or less.
    if (!(r2 > 0)) return false;
    Fit.X = cx + GuessX;
    Fit.Y = cy + GuessY;
    Fit.R = std::sqrt(r2);
    Fit.N = Count;
    return true;
}

// Fits, drops the points far from the circle and fits again, up to four times. Points once dropped
// do not come back. If too few remain the answer is false, but Fit still holds the last circle
// found.
bool FitCircleRobust(const double* Xs, const double* Ys, int32_t Count, double GuessX, double GuessY,
                     TCircleFit& Fit) {
    if (!FitCircle(Xs, Ys, Count, GuessX, GuessY, Fit)) return false;
    std::vector<double> xs(Xs, Xs + Count), ys(Ys, Ys + Count);
    for (int round = 0; round < 4; ++round) {
        const size_t n = xs.size();
        std::vector<double> res(n);
        for (size_t i = 0; i < n; ++i)
            res[i] = std::fabs(std::hypot(xs[i] - Fit.X, ys[i] - Fit.Y) - Fit.R);
        std::vector<double> sorted = res;
        std::sort(sorted.begin(), sorted.end());
        // 4.4478 is 3 * 1.4826, so points beyond about three standard deviations go: a median
        // residual of 0.2 px gives a cut of 0.89 px. The floor of 0.5 px keeps a nearly perfect
        // fit from throwing away good points.
        const double cut = std::max(4.4478 * sorted[n / 2], 0.5);
        std::vector<double> kx, ky;
        for (size_t i = 0; i < n; ++i)
            if (res[i] <= cut) {
                kx.push_back(xs[i]);
                ky.push_back(ys[i]);
            }
        // Nothing was dropped, so another round would give the same circle.
        if (kx.size() == n) return true;
        xs = std::move(kx);
        ys = std::move(ky);
        if (!FitCircle(xs.data(), ys.data(), int32_t(xs.size()), GuessX, GuessY, Fit)) return false;
    }
    return true;
}

namespace {

// 180 rays every 2 degrees; on each the first rise through Level, walking inwards from Start
// (Outwards false) or outwards from 0.5 px up to Limit.
bool TraceEdge(const TImg& Img, double CX, double CY, double Start, double Limit, bool Outwards, double Level,
               TCircleFit& Fit) {
    std::vector<double> xs, ys;
    for (int32_t k = 0; k < 180; ++k) {
        const double a = k * 2.0 * kPi / 180, c = std::cos(a), s = std::sin(a);
        // Outward rays begin just off the centre and do not use Start; inward rays do not use
        // Limit.
        double prevR = Outwards ? 0.5 : Start;
        double prev = SampleBilinear(Img, CX + prevR * c, CY + prevR * s);
        // Bounded by the start radius (or the limit) over the 0.5 px step.
        for (int32_t i = 1;; ++i) {
            // The radius comes from the step number instead of a running sum, so no rounding error
            // builds up along the ray.
            const double r = Outwards ? 0.5 + 0.5 * i : Start - 0.5 * i;
            if (Outwards ? !(r < Limit) : !(r > 1)) break;
            const double v = SampleBilinear(Img, CX + r * c, CY + r * s);
            // In both directions the walk goes from dark to bright: from the sky into the ring, or
            // from the shadow into the ring. A ray that begins at or above Level must first fall
            // below it before it can give an edge. Pairs with a sample outside the image are
            // passed over.
            if (!std::isnan(prev) && !std::isnan(v) && prev < Level && v >= Level) {
                // The crossing is placed between the two samples: with 400 before, 600 now and a
                // Level of 500, t is 0.5 and the edge lies midway between the two radii.
                const double t = (Level - prev) / (v - prev);
                const double re = prevR + (r - prevR) * t;
                xs.push_back(CX + re * c);
                ys.push_back(CY + re * s);
                break;
            }
            prev = v;
            prevR = r;
        }
    }
    // Rays without a crossing add no point, so a star that is partly cut off can still be fitted;
    // below six points the fit fails.
    return FitCircleRobust(xs.data(), ys.data(), int32_t(xs.size()), CX, CY, Fit);
}

} // namespace

// StartR must lie in the dark sky outside the ring, otherwise the rays miss the rise at the outer
// edge.
bool TraceOuterEdge(const TImg& Img, double CX, double CY, double StartR, double Level, TCircleFit& Fit) {
    return TraceEdge(Img, CX, CY, StartR, 0, false, Level, Fit);
}

// The centre must lie in the dark shadow; MaxR ends the search before it leaves the ring.
bool TraceInnerEdge(const TImg& Img, double CX, double CY, double MaxR, double Level, TCircleFit& Fit) {
    return TraceEdge(Img, CX, CY, 0, MaxR, true, Level, Fit);
}

namespace {

float MaxOf(const TImg& Img) {
    return Img.Pix.empty() ? 0.0f : *std::max_element(Img.Pix.begin(), Img.Pix.end());
}

// Always answers false so that callers can return it directly. What was measured so far stays in
// the result, and OK is left as it is.
bool Fail(TDefocusResult& R, const char* Text) {
    R.Message = Translate(Text);
    return false;
}

} // namespace

namespace {

// The grey value FrameToImage gives at (X, Y).
inline float GreyAt(const TQXFrame& F, int32_t X, int32_t Y) {
    // Must stay equal to FrameToImage, down to the order of the tests and float additions;
    // otherwise region and whole frame would yield different results.
    const uint16_t* r0 = F.Row(Y);
    if (F.Channels == 3) return (float(r0[3 * X]) + float(r0[3 * X + 1]) + float(r0[3 * X + 2])) / 3.0f;
    if (F.IsBayer()) {
        const uint16_t* r1 = F.Row(std::min(Y + 1, F.Height - 1));
        const int32_t x1 = std::min(X + 1, F.Width - 1);
        return (float(r0[X]) + float(r0[x1]) + float(r1[X]) + float(r1[x1])) / 4.0f;
    }
    return float(r0[X]);
}

// The box mean of radius R around (X, Y), clipped to the frame, as BoxBlur gives it.
float BoxMeanAt(const TQXFrame& F, int32_t X, int32_t Y, int32_t R) {
    // Sums directly without an integral image. Radius 6 costs 169 pixels per call, so this suits
    // scattered samples and a few blocks, not a full frame.
    const int32_t x0 = std::max(X - R, 0), x1 = std::min(X + R, F.Width - 1);
    const int32_t y0 = std::max(Y - R, 0), y1 = std::min(Y + R, F.Height - 1);
    double sum = 0;
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x)
            sum += GreyAt(F, x, y);
    return float(sum / double((x1 - x0 + 1) * (y1 - y0 + 1)));
}

// The grey image of a region of the frame; pixels as FrameToImage gives them in the whole frame.
void RegionToImage(const TQXFrame& F, int32_t X0, int32_t Y0, int32_t W, int32_t H, TImg& Img) {
    // The caller must keep the region inside the frame. A Bayer pixel on the region's border still
    // reads its neighbour from the frame, so even border pixels match.
    Img.Width = W;
    Img.Height = H;
    Img.Pix.resize(size_t(W) * size_t(H));
    ParallelFor(
        0, H - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = First; y <= Last; ++y)
                for (int32_t x = 0; x < W; ++x)
                    Img.Pix[size_t(y) * size_t(W) + size_t(x)] = GreyAt(F, X0 + x, Y0 + y);
        },
        RowsPerBand(W));
}

// Walks the 4-connected set of cells of a W x H grid from Start (already taken by the caller):
// Visit sees every cell once; Take(q) says whether neighbour q joins (and marks it taken).
template <class TTake, class TVisit>
void Flood4(int32_t Start, int32_t W, int32_t H, const TTake& Take, const TVisit& Visit,
            std::vector<int32_t>& Stack) {
    // An explicit stack instead of recursion, so a large star cannot exhaust the call stack. It is
    // empty again at the end, which lets callers reuse it.
    Stack.push_back(Start);
    while (!Stack.empty()) {
        const int32_t p = Stack.back();
        Stack.pop_back();
        const int32_t x = p % W, y = p / W;
        Visit(p, x, y);
        // Missing neighbours become -1. Without the tests on x, the last cell of a row would join
        // the first cell of the next row.
        const int32_t nb[4] = {x > 0 ? p - 1 : -1, x < W - 1 ? p + 1 : -1, y > 0 ? p - W : -1,
                               y < H - 1 ? p + W : -1};
        // Take must mark the cell at once; otherwise a cell with two visited neighbours would be
        // pushed twice and counted twice.
        for (int32_t q : nb)
            if (q >= 0 && Take(q)) Stack.push_back(q);
    }
}

// Where the star's image lies: the whole frame, or a region of it (offset OX, OY) whose sides
// lie inside the frame where Open says so. On an open side the blurs and the samples near the
// border differ from those of the whole frame, so whatever is measured must keep away from it.
struct TStarArea {
    // Borrowed, not owned. S1 and S6 are Img blurred with radius 1 and 6 and have the same size as
    // Img.
    const TImg *Img, *S1, *S6;
    // Add OX and OY to a pixel of Img to get the frame pixel; FrameW and FrameH are needed to
    // recognise the true frame edge.
    int32_t OX = 0, OY = 0, FrameW = 0, FrameH = 0;
    bool OpenL = false, OpenR = false, OpenT = false, OpenB = false;
    int64_t OtherRegionMax = -1; // pixels another region outside may have at most (-1: none)
};

// Closed sides never count. For the whole frame all four flags are false, so this is false
// whatever the margin.
bool TooNear(const TStarArea& A, double X0, double X1, double Y0, double Y1, double Margin) {
    return (A.OpenL && X0 < Margin) || (A.OpenT && Y0 < Margin) ||
           (A.OpenR && X1 > A.Img->Width - 1 - Margin) || (A.OpenB && Y1 > A.Img->Height - 1 - Margin);
}

// aaDone is a final answer, good or bad. aaTooTight means the region could not decide, and the
// result must then be thrown away.
enum TAreaAnswer { aaDone, aaTooTight };

// Steps from the labelling on, with the background, the peak of S1 and the level of S6 already
// known for the whole frame. Coordinates of the result are frame pixels.
TAreaAnswer AnalyzeArea(const TStarArea& A, double bg, double peak1, double level6, TDefocusResult& Result,
                        bool& Ok) {
    // The order is fixed: the largest region gives a rough centre and size, then follow the
    // brightness level of the ring, the outer circle, the darkest spot inside it and finally the
    // inner circle. An early aaDone leaves Ok false and a message in Result.
    Ok = false;
    const TImg& img = *A.Img;
    const TImg& s1 = *A.S1;
    const TImg& s6 = *A.S6;
    // The largest 4-connected region above level6.
    const int32_t w = img.Width, h = img.Height;
    std::vector<int32_t> label(size_t(w) * size_t(h), 0);
    std::vector<int32_t> stack;
    int32_t next = 0, best = 0;
    int64_t bestCount = 0;
    int32_t bx0 = 0, bx1 = 0, by0 = 0, by1 = 0;
    // Each unlabelled pixel above the level starts a new region and floods it, so a pixel belongs
    // to at most one. Of two regions of equal size the first in scan order is kept.
    for (int32_t i = 0; i < w * h; ++i) {
        if (label[size_t(i)] || s6.Pix[size_t(i)] < level6) continue;
        ++next;
        int64_t count = 0;
        int32_t x0 = w, x1 = -1, y0 = h, y1 = -1;
        label[size_t(i)] = next;
        Flood4(
            i, w, h,
            [&](int32_t q) {
                if (label[size_t(q)] || s6.Pix[size_t(q)] < level6) return false;
                label[size_t(q)] = next;
                return true;
            },
            [&](int32_t, int32_t x, int32_t y) {
                ++count;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            },
            stack);
        if (count > bestCount) {
            bestCount = count;
            best = next;
            bx0 = x0, bx1 = x1, by0 = y0, by1 = y1;
        }
    }
    // The region must be strictly larger than anything outside may be; a tie is undecided. The
    // margin of 8 keeps its border clear of the outer pixels of an open side, where the radius 6
    // blur differs from that of the whole frame.
    if (bestCount <= A.OtherRegionMax || TooNear(A, bx0, bx1, by0, by1, 8)) return aaTooTight;
    const int32_t fw = A.FrameW, fh = A.FrameH;
    // Compared in frame pixels: a star this close to the real edge may be cut off, and its outer
    // circle would be wrong.
    if (bx0 + A.OX <= 1 || by0 + A.OY <= 1 || bx1 + A.OX >= fw - 2 || by1 + A.OY >= fh - 2) {
        Fail(Result, "star is near the frame edge");
        return aaDone;
    }
    const double gx = (bx0 + bx1) / 2.0, gy = (by0 + by1) / 2.0;
    const double r0 = std::max(bx1 - bx0, by1 - by0) / 2.0;
    // The radius 6 blur widens the star, so 6 is taken off before the size test. A box with a
    // longer extent of 28 gives r0 = 14 and just passes.
    if (r0 - 6 < 8) {
        Fail(Result, "star is not defocused enough");
        return aaDone;
    }
    // The outer edge is searched from 1.5 * r0 inwards, so that whole circle has to lie clear of
    // the open sides.
    if (TooNear(A, gx - 1.5 * r0, gx + 1.5 * r0, gy - 1.5 * r0, gy + 1.5 * r0, 4)) return aaTooTight;

    // Only pixels well above the background count for the ring's brightness. With a background of
    // 100 and a peak of 900 the limit is 300; if those pixels average 700, ringLevel becomes 400.
    const double bright = bg + 0.25 * (peak1 - bg);
    double sum = 0;
    int64_t n = 0;
    for (int32_t i = 0; i < w * h; ++i)
        if (label[size_t(i)] == best && s1.Pix[size_t(i)] >= bright) {
            sum += s1.Pix[size_t(i)];
            ++n;
        }
    if (n == 0) {
        Fail(Result, "star is not bright enough");
        return aaDone;
    }
    const double ringLevel = bg + 0.5 * (sum / double(n) - bg);

    // Tracing works in pixels of the area while Result holds frame pixels, so a circle is shifted
    // only after it has been copied into Result.
    auto toFrame = [&](TCircleFit& C) {
        C.X += A.OX;
        C.Y += A.OY;
    };
    TCircleFit outer;
    if (!TraceOuterEdge(s1, gx, gy, 1.5 * r0, ringLevel, outer)) {
        Result.Outer = outer;
        toFrame(Result.Outer);
        Fail(Result, "the outer edge could not be measured");
        return aaDone;
    }
    // The first centre comes from a bounding box and is rough. Two more traces from the fitted
    // centre let the rays meet the edge more squarely.
    for (int k = 0; k < 2; ++k) {
        const TCircleFit o = outer;
        if (TooNear(A, o.X - 1.3 * o.R, o.X + 1.3 * o.R, o.Y - 1.3 * o.R, o.Y + 1.3 * o.R, 4))
            return aaTooTight;
        if (!TraceOuterEdge(s1, o.X, o.Y, 1.3 * o.R, ringLevel, outer)) {
            Result.Outer = outer;
            toFrame(Result.Outer);
            Fail(Result, "the outer edge could not be measured");
            return aaDone;
        }
    }
    Result.Outer = outer;
    toFrame(Result.Outer);

    const TCircleFit& o = outer;
    // The box scales with the star: R = 40 gives k = 5. Averaging over it finds the middle of the
    // shadow instead of a single dark noisy pixel.
    const int32_t k = std::max<int32_t>(int32_t(std::lround(o.R * 0.125)), 2);
    if (TooNear(A, o.X - o.R - k, o.X + o.R + k, o.Y - o.R - k, o.Y + o.R + k, 2)) return aaTooTight;
    TImg sk;
    BoxBlur(img, k, sk);
    // The search stays within 0.7 of the radius. Without that limit the dark sky beyond the ring
    // could win over the shadow.
    const double lim = 0.7 * o.R;
    const int32_t xa = std::max(int32_t(std::floor(o.X - lim)), 0),
                  xb = std::min(int32_t(std::ceil(o.X + lim)), w - 1);
    const int32_t ya = std::max(int32_t(std::floor(o.Y - lim)), 0),
                  yb = std::min(int32_t(std::ceil(o.Y + lim)), h - 1);
    // If no pixel qualifies, the minimum stays infinite and the next test reports a missing
    // shadow.
    double minV = std::numeric_limits<double>::infinity(), dx = o.X, dy = o.Y;
    for (int32_t y = ya; y <= yb; ++y)
        for (int32_t x = xa; x <= xb; ++x) {
            // Distances in frame pixels, as on the whole frame (the offsets are whole numbers).
            if (std::hypot(x + A.OX - Result.Outer.X, y + A.OY - Result.Outer.Y) >= lim) continue;
            const double v = sk.Pix[size_t(y) * size_t(w) + size_t(x)];
            if (v < minV) {
                minV = v;
                dx = x;
                dy = y;
            }
        }
    // The rays below must start under ringLevel. If even the darkest mean is above it, there is no
    // shadow for them to rise out of.
    if (ringLevel < minV) {
        Fail(Result, "secondary shadow is not visible, defocus more");
        return aaDone;
    }

    TCircleFit inner;
    if (!TraceInnerEdge(s1, dx, dy, o.R, ringLevel, inner)) {
        Result.Inner = inner;
        toFrame(Result.Inner);
        Fail(Result, "the secondary shadow could not be measured");
        return aaDone;
    }
    // Re-centred twice, as for the outer edge. The darkest spot need not be the centre of the
    // shadow.
    for (int m = 0; m < 2; ++m) {
        const TCircleFit i = inner;
        if (!TraceInnerEdge(s1, i.X, i.Y, o.R, ringLevel, inner)) {
            Result.Inner = inner;
            toFrame(Result.Inner);
            Fail(Result, "the secondary shadow could not be measured");
            return aaDone;
        }
    }
    Result.Inner = inner;
    toFrame(Result.Inner);
    // A radius under 2 px is hardly more than noise, and one above 0.9 of the outer radius leaves
    // practically no ring.
    if (Result.Inner.R < 2 || Result.Inner.R > 0.9 * o.R) {
        Fail(Result, "secondary shadow has an implausible size");
        return aaDone;
    }
    // The offset points from the outer centre to the shadow's centre. An outer circle at (100,
    // 200) with radius 50 and a shadow at (103, 204) give an offset of 5 px, or 10 percent.
    Result.OffsetX = Result.Inner.X - Result.Outer.X;
    Result.OffsetY = Result.Inner.Y - Result.Outer.Y;
    Result.Offset = std::hypot(Result.OffsetX, Result.OffsetY);
    Result.OffsetPct = 100 * Result.Offset / o.R;
    Result.ShadowRatio = Result.Inner.R / o.R;
    Result.OK = true;
    Ok = true;
    return aaDone;
}

// The analysis on the whole frame, every pass over all of it.
bool AnalyzeWholeFrame(const TQXFrame& Frame, TDefocusResult& Result) {
    TImg img, s1, s6;
    FrameToImage(Frame, img);
    BoxBlur(img, 1, s1);
    double bg, sigma;
    BackgroundStats(s1, bg, sigma);
    const double peak1 = MaxOf(s1);
    // Peak and noise both come from the lightly blurred image, so they can be compared and a
    // single hot pixel counts for a ninth.
    if (peak1 - bg < 10 * sigma) return Fail(Result, "star is not bright enough");
    BoxBlur(img, 6, s6);
    const double level6 = bg + 0.25 * (MaxOf(s6) - bg);
    // All sides stay closed and no other region is announced, so AnalyzeArea cannot answer
    // aaTooTight here and its answer need not be looked at.
    TStarArea A{&img, &s1, &s6, 0, 0, img.Width, img.Height};
    bool ok = false;
    AnalyzeArea(A, bg, peak1, level6, Result, ok);
    return ok;
}

// Must not be smaller than the largest blur radius of 6: the bounds below rely on a box around any
// pixel of a block lying within the 3 x 3 blocks around it.
constexpr int32_t kBlock = 8;

// A large frame is measured on the region around the star. One pass over the frame gives the
// sum and the largest grey value of every 8 x 8 block; the background statistics are taken from
// the same samples as on the whole frame; the blurred peaks, the largest region and every edge
// are found in the region, and the blocks outside it are only checked (by bounds from their
// sums and largest values) not to hold a higher peak or a larger region. Whatever would need
// more than the region is measured on the whole frame instead, so the answer is the same.
enum TFastAnswer { faDone, faWholeFrame };

TFastAnswer AnalyzeLargeFrame(const TQXFrame& F, TDefocusResult& Result, bool& Ok) {
    Ok = false;
    const int32_t W = F.Width, H = F.Height;
    const int32_t NX = (W + kBlock - 1) / kBlock, NY = (H + kBlock - 1) / kBlock;
    std::vector<double> bsum(size_t(NX) * size_t(NY), 0);
    std::vector<float> bmax(bsum.size(), 0), bmean(bsum.size(), 0);
    // Blocks at the right and bottom may be cut. A frame 100 wide has 13 blocks per row, and the
    // last is 4 pixels wide.
    auto blockPixels = [&](int32_t bx, int32_t by) {
        return double((std::min(W, (bx + 1) * kBlock) - bx * kBlock) *
                      (std::min(H, (by + 1) * kBlock) - by * kBlock));
    };
    const bool rgb = F.Channels == 3, bayer = !rgb && F.IsBayer();
    ParallelFor(
        0, NY - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            // Bands are whole rows of blocks, so each thread writes sums and maxima of its own and
            // no locking is needed.
            std::vector<float> row(size_t(NX) * kBlock, 0.0f);
            for (int32_t by = First; by <= Last; ++by)
                for (int32_t y = by * kBlock; y < std::min(H, (by + 1) * kBlock); ++y) {
                    // The row's grey values as FrameToImage gives them, then per block.
                    const uint16_t* r0 = F.Row(y);
                    if (rgb) {
                        for (int32_t x = 0; x < W; ++x)
                            row[size_t(x)] =
                                (float(r0[3 * x]) + float(r0[3 * x + 1]) + float(r0[3 * x + 2])) / 3.0f;
                    } else if (bayer) {
                        const uint16_t* r1 = F.Row(std::min(y + 1, H - 1));
                        for (int32_t x = 0; x + 1 < W; ++x)
                            row[size_t(x)] =
                                (float(r0[x]) + float(r0[x + 1]) + float(r1[x]) + float(r1[x + 1])) / 4.0f;
                        // The last column has no right neighbour and counts itself twice, as in
                        // FrameToImage.
                        row[size_t(W - 1)] = (float(r0[W - 1]) * 2 + float(r1[W - 1]) * 2) / 4.0f;
                    } else {
                        // Grey values are the samples: whole numbers, summed as such.
                        for (int32_t bx = 0; bx < NX; ++bx) {
                            const uint16_t* v = r0 + size_t(bx) * kBlock;
                            const int32_t n = std::min(kBlock, W - bx * kBlock);
                            // Eight 16-bit samples add up to at most 524280, so 32 bits are enough
                            // for one row of a block.
                            uint32_t t = 0;
                            uint16_t m = 0;
                            for (int32_t k = 0; k < n; ++k) {
                                t += v[k];
                                m = std::max(m, v[k]);
                            }
                            bsum[size_t(by) * NX + bx] += t;
                            bmax[size_t(by) * NX + bx] = std::max(bmax[size_t(by) * NX + bx], float(m));
                        }
                        continue;
                    }
                    for (int32_t bx = 0; bx < NX; ++bx) {
                        const float* v = row.data() + size_t(bx) * kBlock;
                        const int32_t n = std::min(kBlock, W - bx * kBlock);
                        float s = 0, m = bmax[size_t(by) * NX + bx];
                        for (int32_t k = 0; k < n; ++k) {
                            s += v[k];
                            m = std::max(m, v[k]);
                        }
                        bsum[size_t(by) * NX + bx] += s;
                        bmax[size_t(by) * NX + bx] = m;
                    }
                }
            for (int32_t by = First; by <= Last; ++by)
                for (int32_t bx = 0; bx < NX; ++bx)
                    bmean[size_t(by) * NX + bx] = float(bsum[size_t(by) * NX + bx] / blockPixels(bx, by));
        },
        std::max(1, 32 / kBlock));

    // Background statistics of S1 at the very samples BackgroundStats takes.
    const int64_t count = int64_t(W) * H;
    // Must be the same step as in BackgroundStats. For a large frame it leaves somewhat more than
    // 20011 samples, and BackgroundStats then takes that short row with step 1, so no sample is
    // skipped.
    const int64_t step = std::max<int64_t>(1, count / 20011);
    TImg samples;
    samples.Width = int32_t(count / step);
    samples.Height = 1;
    samples.Pix.resize(size_t(samples.Width));
    ParallelFor(
        0, samples.Width - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int64_t k = First; k <= Last; ++k) {
                const int64_t i = k * step;
                samples.Pix[size_t(k)] = BoxMeanAt(F, int32_t(i % W), int32_t(i / W), 1);
            }
        },
        2048);
    double bg, sigma;
    BackgroundStats(samples, bg, sigma);

    // The star's blocks: the largest 4-connected set of blocks whose mean reaches a quarter of
    // the way from the background to the brightest block.
    double topMean = 0;
    for (int32_t by = 0; by < NY; ++by)
        for (int32_t bx = 0; bx < NX; ++bx)
            topMean = std::max(topMean, double(bmean[size_t(by) * NX + bx]));
    // Blocks are compared by their means, so a lone bright pixel weighs little. With a background
    // of 100 and a top mean of 900, blocks from 300 up join the star.
    const double coarse = bg + 0.25 * (topMean - bg);
    std::vector<int32_t> lab(bsum.size(), 0);
    std::vector<int32_t> stack;
    int32_t next = 0;
    int64_t bestCount = 0;
    int32_t cx0 = 0, cx1 = 0, cy0 = 0, cy1 = 0;
    for (int32_t i = 0; i < NX * NY; ++i) {
        if (lab[size_t(i)] || bmean[size_t(i)] < coarse) continue;
        lab[size_t(i)] = ++next;
        int64_t n = 0;
        int32_t x0 = NX, x1 = -1, y0 = NY, y1 = -1;
        Flood4(
            i, NX, NY,
            [&](int32_t q) {
                if (lab[size_t(q)] || bmean[size_t(q)] < coarse) return false;
                lab[size_t(q)] = next;
                return true;
            },
            [&](int32_t, int32_t x, int32_t y) {
                ++n;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            },
            stack);
        if (n > bestCount) {
            bestCount = n;
            cx0 = x0, cx1 = x1, cy0 = y0, cy1 = y1;
        }
    }
    // Happens when even the brightest block lies below the background, so there is nothing to
    // build a region around.
    if (bestCount == 0) return faWholeFrame;
    // The region: the star's blocks widened by their size and a margin for the edge searches.
    const int32_t half = std::max(cx1 - cx0 + 1, cy1 - cy0 + 1) * kBlock / 2;
    const int32_t margin = half + 40;
    const int32_t X0 = std::max(0, cx0 * kBlock - margin), Y0 = std::max(0, cy0 * kBlock - margin);
    const int32_t X1 = std::min(W, (cx1 + 1) * kBlock + margin),
                  Y1 = std::min(H, (cy1 + 1) * kBlock + margin);
    // A region above a quarter of the frame would save too little to be worth the extra checks.
    // The product is formed in 64 bits.
    if (int64_t(X1 - X0) * (Y1 - Y0) * 4 > count) return faWholeFrame; // hardly smaller than the frame
    TImg img, s1, s6;
    RegionToImage(F, X0, Y0, X1 - X0, Y1 - Y0, img);
    BoxBlur(img, 1, s1);
    BoxBlur(img, 6, s6);
    // A side is open when the region ends before the frame does. On a closed side the blur is
    // clipped exactly as on the whole frame.
    const bool openL = X0 > 0, openR = X1<W, openT = Y0> 0, openB = Y1 < H;
    // Peaks of the region's interior (its open borders blur differently than the frame does).
    auto interiorMax = [&](const TImg& S, int32_t R) {
        float m = -std::numeric_limits<float>::infinity();
        const int32_t xa = openL ? R : 0, xb = S.Width - 1 - (openR ? R : 0);
        const int32_t ya = openT ? R : 0, yb = S.Height - 1 - (openB ? R : 0);
        for (int32_t y = ya; y <= yb; ++y)
            for (int32_t x = xa; x <= xb; ++x)
                m = std::max(m, S.Pix[size_t(y) * size_t(S.Width) + size_t(x)]);
        return double(m);
    };
    double peak1 = interiorMax(s1, 1), peak6 = interiorMax(s6, 6);
    // Blocks not wholly inside that interior: a box mean there is at most the largest grey value
    // of the blocks it touches (radius 1), or their sum over the smallest box area (radius 6).
    const int32_t ix0 = X0 + (openL ? 7 : 0), ix1 = X1 - (openR ? 7 : 0);
    const int32_t iy0 = Y0 + (openT ? 7 : 0), iy1 = Y1 - (openB ? 7 : 0);
    auto inside = [&](int32_t bx, int32_t by) {
        return bx * kBlock >= ix0 && (bx + 1) * kBlock <= ix1 && by * kBlock >= iy0 &&
               (by + 1) * kBlock <= iy1;
    };
    // The narrowest box of radius 6, clipped to the frame, that a pixel of block B has along an
    // axis of Size pixels.
    auto SmallestBox = [](int32_t B, int32_t Size) {
        int32_t least = 13;
        for (int32_t x = B * kBlock; x < std::min(Size, (B + 1) * kBlock); ++x)
            least = std::min(least, std::min(x + 6, Size - 1) - std::max(x - 6, 0) + 1);
        return double(least);
    };
    // Over the 3 x 3 blocks around each block: the largest grey value, and the sum over the
    // narrowest box a pixel of the block has (a bound of every box mean of radius 6 there).
    std::vector<float> bound6(bsum.size());
    std::vector<uint8_t> check(bsum.size(), 0); // 1: may hold a higher S1 peak, 2: a higher S6 peak
    std::vector<double> boxW(static_cast<size_t>(NX)), boxH(static_cast<size_t>(NY));
    for (int32_t bx = 0; bx < NX; ++bx)
        boxW[size_t(bx)] = SmallestBox(bx, W);
    for (int32_t by = 0; by < NY; ++by)
        boxH[size_t(by)] = SmallestBox(by, H);
    ParallelFor(
        0, NY - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t by = First; by <= Last; ++by) {
                const int32_t j0 = std::max(0, by - 1), j1 = std::min(NY - 1, by + 1);
                for (int32_t bx = 0; bx < NX; ++bx) {
                    const int32_t i0 = std::max(0, bx - 1), i1 = std::min(NX - 1, bx + 1);
                    float m = 0;
                    double t = 0;
                    for (int32_t j = j0; j <= j1; ++j)
                        for (int32_t i = i0; i <= i1; ++i) {
                            m = std::max(m, bmax[size_t(j) * NX + i]);
                            t += bsum[size_t(j) * NX + i];
                        }
                    const size_t p = size_t(by) * NX + bx;
                    // Widened a little: the block sums of colour frames are rounded floats.
                    bound6[p] = float(t / (boxW[size_t(bx)] * boxH[size_t(by)]) * (1 + 1e-5));
                    // Blocks inside are already covered by the interior peaks; others are flagged
                    // just when their bound is higher.
                    if (!inside(bx, by))
                        check[p] = uint8_t((m > peak1 ? 1 : 0) | (bound6[p] > peak6 ? 2 : 0));
                }
            }
        },
        16);
    for (int32_t by = 0; by < NY; ++by)
        for (int32_t bx = 0; bx < NX; ++bx) {
            const uint8_t c = check[size_t(by) * NX + bx];
            if (!c) continue;
            // The bound raised a doubt, so the true box means of the block are computed. The loop
            // is serial because it updates the shared peaks.
            auto exactMax = [&](int32_t R, double& Peak) {
                for (int32_t y = by * kBlock; y < std::min(H, (by + 1) * kBlock); ++y)
                    for (int32_t x = bx * kBlock; x < std::min(W, (bx + 1) * kBlock); ++x)
                        Peak = std::max(Peak, double(BoxMeanAt(F, x, y, R)));
            };
            // The peaks only grow here, so a block flagged against the region's peaks is
            // measured against the ones found so far.
            if (c & 1) exactMax(1, peak1);
            if (c & 2) exactMax(6, peak6);
        }
    // Tested only now, after the flagged blocks had their chance to raise peak1, so that the
    // decision matches the one on the whole frame.
    if (peak1 - bg < 10 * sigma) {
        Fail(Result, "star is not bright enough");
        return faDone;
    }
    // Needs the final peak6; a level from the region's own peak could be too low and change which
    // pixels belong to the star.
    const double level6 = bg + 0.25 * (peak6 - bg);
    // Regions outside: the blocks that may reach level6 and lie outside the interior, in
    // 4-connected sets; the largest set's pixel count bounds any region there.
    std::vector<uint8_t> seen(bsum.size(), 0);
    int64_t otherMax = -1;
    for (int32_t i = 0; i < NX * NY; ++i) {
        // Starts from blocks outside that might reach the level. Since the bound is loose, a set
        // can be larger than the real region but not smaller.
        if (seen[size_t(i)] || bound6[size_t(i)] < level6 || inside(i % NX, i / NX)) continue;
        seen[size_t(i)] = 1;
        double px = 0;
        // A set that reaches the interior may belong to a region partly inside the area:
        // only the whole frame can tell its size.
        bool reachesIn = false;
        Flood4(
            i, NX, NY,
            [&](int32_t q) {
                if (bound6[size_t(q)] < level6) return false;
                if (inside(q % NX, q / NX)) {
                    reachesIn = true;
                    return false;
                }
                if (seen[size_t(q)]) return false;
                seen[size_t(q)] = 1;
                return true;
            },
            [&](int32_t, int32_t x, int32_t y) { px += blockPixels(x, y); }, stack);
        // A set that touches the interior gets the largest possible count, which no region can
        // beat, so AnalyzeArea answers aaTooTight.
        otherMax = std::max(otherMax, reachesIn ? std::numeric_limits<int64_t>::max() : int64_t(px));
    }
    TStarArea A{&img, &s1, &s6, X0, Y0, W, H, openL, openR, openT, openB, otherMax};
    return AnalyzeArea(A, bg, peak1, level6, Result, Ok) == aaDone ? faDone : faWholeFrame;
}

} // namespace

// Takes the region route from 4,000,000 pixels on, such as 2000 x 2000, and the whole frame
// otherwise. A null frame or one with a side under 32 gets a message. Result is reset first, so
// nothing of an earlier star remains.
bool AnalyzeDefocusedStar(const TQXFrame* Frame, TDefocusResult& Result) {
    Result = TDefocusResult{};
    if (!Frame || Frame->Width < 32 || Frame->Height < 32) return Fail(Result, "no frame");
    // Small frames are quick enough as a whole.
    if (int64_t(Frame->Width) * Frame->Height >= 4000000) {
        bool ok = false;
        if (AnalyzeLargeFrame(*Frame, Result, ok) == faDone) return ok;
        // The abandoned attempt may have left a circle or a message, which must not mix with the
        // new measurement.
        Result = TDefocusResult{};
    }
    return AnalyzeWholeFrame(*Frame, Result);
}

// Takes the whole-frame route at any size, with the same entry checks as AnalyzeDefocusedStar.
bool AnalyzeDefocusedStarWholeFrame(const TQXFrame* Frame, TDefocusResult& Result) {
    Result = TDefocusResult{};
    if (!Frame || Frame->Width < 32 || Frame->Height < 32) return Fail(Result, "no frame");
    return AnalyzeWholeFrame(*Frame, Result);
}

// ---- Focusing masks ----

double LineAngleDeg(const TBahtinovLine& Line) {
    // A line has no direction, so the angle is folded into 0 to below 180: (-1, 0) gives 180 and
    // becomes 0, (0, -1) gives -90 and becomes 90.
    double a = Deg(std::atan2(Line.DY, Line.DX));
    while (a < 0)
        a += 180;
    while (a >= 180)
        a -= 180;
    return a;
}

// The signed difference of two line angles, in the range above -90 up to 90. Lines at 170 and 10
// degrees differ by -20, not 160, because 180 degrees is the same line again.
double AngleDiff180(double A, double B) {
    double d = std::fmod(A - B, 180.0);
    if (d <= -90) d += 180;
    if (d > 90) d -= 180;
    return d;
}

// Of the two normals it takes the one with positive NY, or positive NX when NY is zero. Thus (1,
// 0) and (-1, 0) give the same normal, and the sign of a focus error does not depend on how the
// line was stored.
void LineNormal(const TBahtinovLine& Line, double& NX, double& NY) {
    NX = -Line.DY;
    NY = Line.DX;
    if (NY < 0 || (NY == 0 && NX < 0)) {
        NX = -NX;
        NY = -NY;
    }
}

// Moves the line onto the weighted main axis of the points near it, four times over, since the new
// position changes which points are near. Line must have a unit direction. When no usable point is
// left the answer is false.
bool RefineSpikeLine(const TPtArr& Points, const TLineArr& OtherLines, TBahtinovLine& Line) {
    for (int round = 0; round < 4; ++round) {
        double sw = 0, sx = 0, sy = 0;
        std::vector<const TPt*> sel;
        for (const TPt& p : Points) {
            // With unit directions this cross product is the distance from the line in pixels.
            if (std::fabs((p.X - Line.X) * Line.DY - (p.Y - Line.Y) * Line.DX) > 3) continue;
            // Near a crossing a point may belong to another spike and would pull the line towards
            // it, so points within 4 px of another line are left out.
            bool near = false;
            for (const TBahtinovLine& o : OtherLines)
                if (std::fabs((p.X - o.X) * o.DY - (p.Y - o.Y) * o.DX) < 4) {
                    near = true;
                    break;
                }
            if (near) continue;
            sel.push_back(&p);
            sw += p.W;
            sx += p.W * p.X;
            sy += p.W * p.Y;
        }
        if (!(sw > 0)) return false;
        const double mx = sx / sw, my = sy / sw;
        double sxx = 0, sxy = 0, syy = 0;
        for (const TPt* p : sel) {
            const double ex = p->X - mx, ey = p->Y - my;
            sxx += p->W * ex * ex;
            sxy += p->W * ex * ey;
            syy += p->W * ey * ey;
        }
        // Angle of the direction of greatest spread. For points along a 45 degree line sxx, syy
        // and sxy are equal, atan2 gives 90 degrees, and half of that is 45.
        const double phi = 0.5 * std::atan2(2 * sxy, sxx - syy);
        Line.X = mx;
        Line.Y = my;
        Line.DX = std::cos(phi);
        Line.DY = std::sin(phi);
    }
    return true;
}

// The focus error is the distance from the middle spike to the point where the outer spikes cross,
// positive along the given normal, which must have unit length. It is zero when all three lines
// meet in one point.
bool EvalBahtinovSet(const TBahtinovLine& SpikeA, const TBahtinovLine& Middle, const TBahtinovLine& SpikeB,
                     double NormalX, double NormalY, TBahtinovSet& Set, std::string& Message) {
    Set = TBahtinovSet{};
    Set.SpikeA = SpikeA;
    Set.Middle = Middle;
    Set.SpikeB = SpikeB;
    Set.MiddleAngle = LineAngleDeg(Middle);
    Set.Spread = std::fabs(AngleDiff180(LineAngleDeg(SpikeB), LineAngleDeg(SpikeA)));
    // The sine of the angle between the outer spikes. Near zero the crossing would run off to
    // infinity, and the division below would have no meaning.
    const double m = SpikeA.DX * SpikeB.DY - SpikeA.DY * SpikeB.DX;
    if (std::fabs(m) < 1e-6) {
        Message = Translate("the outer spikes are parallel");
        return false;
    }
    const double t = ((SpikeB.X - SpikeA.X) * SpikeB.DY - (SpikeB.Y - SpikeA.Y) * SpikeB.DX) / m;
    Set.CrossX = SpikeA.X + t * SpikeA.DX;
    Set.CrossY = SpikeA.Y + t * SpikeA.DY;
    // Any point of the middle line serves here. If that line runs along x through (0, 0) with
    // normal (0, 1), a crossing at (5, 2) gives an error of 2.
    Set.FocusError = (Set.CrossX - Middle.X) * NormalX + (Set.CrossY - Middle.Y) * NormalY;
    return true;
}

// Moves a set measured relative to the star into frame pixels. Directions, angles and the focus
// error do not change under a shift and are left alone.
void ShiftBahtinovSet(TBahtinovSet& Set, double OffsetX, double OffsetY) {
    for (TBahtinovLine* l : {&Set.SpikeA, &Set.Middle, &Set.SpikeB}) {
        l->X += OffsetX;
        l->Y += OffsetY;
    }
    Set.CrossX += OffsetX;
    Set.CrossY += OffsetY;
}

namespace {

// The longest unbroken piece of Line, in pixels: the points within 3 px of it fall into 4 px
// steps along it, and the longest row of occupied steps counts.
double LongestSpikeRun(const TPtArr& Points, const TBahtinovLine& Line, int32_t Radius) {
    constexpr double kStep = 4;
    // Covers -Radius to Radius along the line: 202 steps for a radius of 400.
    std::vector<uint8_t> hit(size_t(2 * Radius / kStep) + 2, 0);
    for (const TPt& p : Points) {
        const double dx = p.X - Line.X, dy = p.Y - Line.Y;
        if (std::fabs(dx * Line.DY - dy * Line.DX) > 3) continue;
        // With a radius of 400, position -400 falls into step 0 and position 0 into step 100.
        // Rounding down, not towards zero, keeps points just before the start out of step 0.
        const double step = std::floor((dx * Line.DX + dy * Line.DY + Radius) / kStep);
        if (step >= 0 && step < double(hit.size())) hit[size_t(step)] = 1;
    }
    int32_t run = 0, best = 0;
    for (uint8_t h : hit) {
        // A single empty step ends the run. 25 occupied steps in a row count as 100 px.
        run = h ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best * kStep;
}

std::string SpikesMissingText(int32_t N) {
    if (N == 3) return Translate("three spikes are not visible, is the mask on?");
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  TranslatePlural("the %d spike is not visible, is the mask on?",
                                  "not all %d spikes are visible, is the mask on?", N)
                      .c_str(),
                  N);
    return buf;
}

} // namespace

// Finds the brightest spot, collects the bright pixels around it, projects them in 360 directions
// and keeps the N sharpest lines. On success Lines holds exactly N lines, relative to the centre
// and not yet sorted by angle. The centre is set even when the star turns out too faint.
bool FindSpikes(const TQXFrame* Frame, int32_t N, double& CenterX, double& CenterY, double& Radius,
                TLineArr& Lines, std::string& Message) {
    Lines.clear();
    Message.clear();
    if (!Frame || Frame->Width < 64 || Frame->Height < 64) {
        Message = Translate("no frame");
        return false;
    }
    TImg img, s2;
    FrameToImage(*Frame, img);
    // The blur spreads a hot pixel over 25 pixels, so it is less likely to be taken for the star.
    // The background comes from the unblurred image, because the threshold below is applied to
    // that one.
    BoxBlur(img, 2, s2);
    double bg, sigma;
    BackgroundStats(img, bg, sigma);
    const int32_t w = img.Width, hgt = img.Height;
    const size_t at = size_t(std::max_element(s2.Pix.begin(), s2.Pix.end()) - s2.Pix.begin());
    const int32_t cx = int32_t(at % size_t(w)), cy = int32_t(at / size_t(w));
    const double peak = s2.Pix[at];
    CenterX = cx;
    CenterY = cy;
    if (peak - bg < 10 * sigma) {
        Message = Translate("star is not bright enough");
        return false;
    }
    // The search radius is half the shorter side, at most 400 px. Near the border the square is
    // clipped and the star need not be central.
    const int32_t h = std::min(std::min(w, hgt) / 2, 400);
    Radius = h;
    const int32_t xa = std::max(cx - h, 0), xb = std::min(cx + h, w - 1);
    const int32_t ya = std::max(cy - h, 0), yb = std::min(cy + h, hgt - 1);
    int64_t n = 0;
    const double half = bg + 0.5 * (peak - bg);
    for (int32_t y = ya; y <= yb; ++y)
        for (int32_t x = xa; x <= xb; ++x)
            if (s2.Pix[size_t(y) * size_t(w) + size_t(x)] > half) ++n;
    // The pixels above half the peak are turned into a disc of equal area: 314 pixels give a
    // radius of about 10 and rc of about 16. This core is excluded, since it would add weight in
    // all directions.
    const float rc = std::max(1.6f * std::sqrt(float(n) / float(kPi)), 6.0f);

    TPtArr pts;
    double thr = bg + 3 * sigma;
    // Each round raises the threshold by half its height above the background; pixels are at
    // most 65535, so the loop ends after a few dozen rounds at the most.
    for (int round = 0; round < 64; ++round) {
        pts.clear();
        bool over = false;
        for (int32_t y = ya; y <= yb && !over; ++y)
            for (int32_t x = xa; x <= xb; ++x) {
                const float v = img.Pix[size_t(y) * size_t(w) + size_t(x)];
                if (v < thr) continue;
                const double d = std::hypot(double(x - cx), double(y - cy));
                if (d < rc || d > h) continue;
                // v is at least thr, which is above bg, so the root is defined. The root dampens
                // bright pixels so that a few of them cannot outweigh a long faint spike.
                pts.push_back({float(x - cx), float(y - cy), float(std::sqrt(v - bg))});
                // Too many points mean the threshold still lets background or halo through, and
                // they would slow the projections.
                if (pts.size() > 40000) {
                    over = true;
                    break;
                }
            }
        if (!over) break;
        // With a background of 100 and a noise of 10 the threshold goes from 130 to 145 to 167.5.
        thr = bg + 1.5 * (thr - bg);
    }
    // Ten points per spike are the least: 30 for three spikes and 90 for nine.
    if (pts.size() > 40000 || int64_t(pts.size()) < 10 * int64_t(N)) {
        Message = Translate("diffraction spikes are not visible");
        return false;
    }

    // Projections of the points onto 360 directions, the directions split into bands.
    const int32_t C = 2 * int32_t(std::lround(1.5 * h)) + 3;
    std::vector<double> score(360, 0.0);
    std::vector<int32_t> offset(360, 0);
    ParallelFor(
        0, 359,
        [&](int32_t First, int32_t Last, int32_t) {
            std::vector<double> bins(static_cast<size_t>(C));
            for (int32_t i = First; i <= Last; ++i) {
                std::fill(bins.begin(), bins.end(), 0.0);
                // The direction th is the line's normal. All points of a line have the same
                // projection onto its normal, so a spike piles up in one place there and is spread
                // out in other directions.
                const double th = i * 0.5 * kPi / 180, c = std::cos(th), s = std::sin(th);
                for (const TPt& p : pts) {
                    const long b = C / 2 + std::lround(p.X * c + p.Y * s);
                    if (b >= 0 && b < C) bins[size_t(b)] += p.W;
                }
                double best = 0;
                int32_t bestC = C / 2;
                for (int32_t k = 1; k <= C - 2; ++k) {
                    // Three neighbouring bins are taken together, since a spike is wider than a
                    // pixel or may fall between two bins.
                    const double sum = bins[size_t(k - 1)] + bins[size_t(k)] + bins[size_t(k + 1)];
                    if (sum > best) {
                        best = sum;
                        bestC = k;
                    }
                }
                score[size_t(i)] = best;
                offset[size_t(i)] = bestC - C / 2;
            }
        },
        8);

    std::vector<bool> used(360, false);
    std::vector<int32_t> chosen;
    for (int32_t k = 0; k < N; ++k) {
        int32_t bi = -1;
        // Takes the best direction still free, so the lines are chosen from strongest to weakest.
        for (int32_t i = 0; i < 360; ++i)
            if (!used[size_t(i)] && score[size_t(i)] > 0 && (bi < 0 || score[size_t(i)] > score[size_t(bi)]))
                bi = i;
        if (bi < 0) {
            Message = Translate("diffraction spikes are not visible");
            return false;
        }
        chosen.push_back(bi);
        // A strong spike also scores well in neighbouring directions, so 4 degrees on both sides
        // are blocked. The index wraps because 0 and 180 degrees are the same line: for bi = 2 the
        // range starts at 354.
        for (int32_t d = -8; d <= 8; ++d)
            used[size_t((bi + d + 360) % 360)] = true;
    }
    std::vector<double> sorted = score;
    std::sort(sorted.begin(), sorted.end());
    double weakest = score[size_t(chosen[0])];
    for (int32_t i : chosen)
        weakest = std::min(weakest, score[size_t(i)]);
    // The middle value of the sorted scores stands for directions without a spike. If it is 200,
    // the weakest chosen line needs 300; less means that some spikes were not there.
    if (weakest < 1.5 * sorted[179]) {
        Message = SpikesMissingText(N);
        return false;
    }
    for (int32_t i : chosen) {
        const double th = i * 0.5 * kPi / 180;
        TBahtinovLine l;
        // The line runs at right angles to th, and its point is the foot of the normal from the
        // star's centre.
        l.DX = -std::sin(th);
        l.DY = std::cos(th);
        l.X = offset[size_t(i)] * std::cos(th);
        l.Y = offset[size_t(i)] * std::sin(th);
        l.Score = score[size_t(i)];
        Lines.push_back(l);
    }
    // Each refined line replaces its estimate at once, so the following ones keep clear of the
    // improved position.
    for (size_t i = 0; i < Lines.size(); ++i) {
        TLineArr others;
        for (size_t j = 0; j < Lines.size(); ++j)
            if (j != i) others.push_back(Lines[j]);
        if (!RefineSpikeLine(pts, others, Lines[i])) {
            Message = Translate("the spikes could not be fitted");
            return false;
        }
    }
    // The spikes of a mask run through the star's image (the middle one off by the focus error)
    // as unbroken lines; stars of the field that happen to lie in a row, as they do without a
    // mask, give short pieces, and mostly a line far from the star.
    const double reach = std::max(4.0 * rc, 0.1 * h);
    for (const TBahtinovLine& l : Lines)
        if (std::fabs(l.X * l.DY - l.Y * l.DX) > reach || LongestSpikeRun(pts, l, h) < 0.15 * h) {
            Message = SpikesMissingText(N);
            return false;
        }
    return true;
}

namespace {

// The N spikes around the star, their indices sorted by angle and those angles.
bool SpikesByAngle(const TQXFrame* Frame, int32_t N, double& CenterX, double& CenterY, double& Radius,
                   std::string& Message, TLineArr& Lines, std::vector<size_t>& Order,
                   std::vector<double>& Angles) {
    // Order and Angles run in parallel: Angles[i] belongs to Lines[Order[i]] and rises from 0 to
    // below 180. The lines stay in place, so the caller always reaches them through Order.
    if (!FindSpikes(Frame, N, CenterX, CenterY, Radius, Lines, Message)) return false;
    Order.resize(Lines.size());
    for (size_t i = 0; i < Order.size(); ++i)
        Order[i] = i;
    std::stable_sort(Order.begin(), Order.end(),
                     [&](size_t a, size_t b) { return LineAngleDeg(Lines[a]) < LineAngleDeg(Lines[b]); });
    Angles.clear();
    for (size_t i : Order)
        Angles.push_back(LineAngleDeg(Lines[i]));
    return true;
}

} // namespace

// Result is reset first, and the spike search writes centre, radius and message straight into it.
// A failure therefore returns what was found up to there, with OK left false.
bool AnalyzeBahtinov(const TQXFrame* Frame, TBahtinovResult& Result) {
    Result = TBahtinovResult{};
    TLineArr lines;
    std::vector<size_t> o;
    std::vector<double> a;
    if (!SpikesByAngle(Frame, 3, Result.CenterX, Result.CenterY, Result.Radius, Result.Message, lines, o, a))
        return false;
    // The third gap runs across 180 degrees back to the first line, so the three always add up to
    // 180.
    const double gaps[3] = {a[1] - a[0], a[2] - a[1], a[0] + 180 - a[2]};
    int g = 0;
    for (int i = 1; i < 3; ++i)
        if (gaps[i] > gaps[g]) g = i;
    // The widest gap separates the outer spikes, and the line opposite it is the middle one.
    // Angles 70, 90 and 110 have gaps 20, 20 and 140, so g is 2 and m is 1; angles 10, 30 and 170
    // give g = 1 and m = 0, the line at 10.
    const int m = (g + 2) % 3;
    const TBahtinovLine& mid = lines[o[size_t(m)]];
    double nx, ny;
    LineNormal(mid, nx, ny);
    TBahtinovSet set;
    if (!EvalBahtinovSet(lines[o[size_t((m + 1) % 3)]], mid, lines[o[size_t((m + 2) % 3)]], nx, ny, set,
                         Result.Message))
        return false;
    ShiftBahtinovSet(set, Result.CenterX, Result.CenterY);
    Result.SpikeA = set.SpikeA;
    Result.Middle = set.Middle;
    Result.SpikeB = set.SpikeB;
    Result.CrossX = set.CrossX;
    Result.CrossY = set.CrossY;
    Result.FocusError = set.FocusError;
    // Taken from the gap because the spread in the set is folded at 90 degrees, while three spikes
    // can span up to 120.
    Result.Spread = 180 - gaps[g];
    Result.OK = true;
    return true;
}

bool AnalyzeTriBahtinov(const TQXFrame* Frame, TTriBahtinovResult& Result) {
    Result = TTriBahtinovResult{};
    TLineArr lines;
    std::vector<size_t> o;
    std::vector<double> a;
    if (!SpikesByAngle(Frame, 9, Result.CenterX, Result.CenterY, Result.Radius, Result.Message, lines, o, a))
        return false;
    // The angle covered by three neighbours in sorted order. When the group wraps past the ninth
    // line, 180 is added: 140, 150 and 10 cover 50 degrees.
    auto span = [&](int first) {
        const int last = (first + 2) % 9;
        return a[size_t(last)] - a[size_t(first)] + (last < first ? 180 : 0);
    };
    int start = 0;
    double bestSpan = 0;
    // Nine sorted lines can be cut into threes in three ways, and the right cut has the narrowest
    // groups. For 10, 20, 30, 70, 80, 90, 130, 140, 150 the first cut totals 60 and the second
    // 150.
    for (int s = 0; s < 3; ++s) {
        const double total = span(s) + span(s + 3) + span(s + 6);
        if (s == 0 || total < bestSpan) {
            bestSpan = total;
            start = s;
        }
    }
    // One group of three: indices into lines in angular order, so idx[1] is the middle spike, and
    // key is its angle.
    struct Run {
        size_t idx[3];
        double key;
    };
    std::vector<Run> runs;
    for (int k = 0; k < 3; ++k) {
        Run r;
        for (int j = 0; j < 3; ++j)
            r.idx[j] = o[size_t((start + 3 * k + j) % 9)];
        const double sp =
            std::fabs(AngleDiff180(LineAngleDeg(lines[r.idx[2]]), LineAngleDeg(lines[r.idx[0]])));
        // Refuses groups whose outer spikes are nearly parallel or too far apart to come from one
        // part of the mask.
        if (sp < 8 || sp > 75) {
            Result.Message = Translate("the spikes do not form the three sets of the mask");
            return false;
        }
        r.key = LineAngleDeg(lines[r.idx[1]]);
        runs.push_back(r);
    }
    // A group that wraps past 180 degrees can change places, so sorting by the middle angle fixes
    // the order in which the sets are reported.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.key < y.key; });
    double nx0, ny0;
    LineNormal(lines[runs[0].idx[1]], nx0, ny0);
    // The first set's normal gives the reference direction; the other two must lie at 120 and 240
    // degrees from it.
    const double h = Deg(std::atan2(ny0, nx0));
    bool taken[3] = {false, false, false};
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
        const TBahtinovLine& mid = lines[runs[size_t(k)].idx[1]];
        // Middle spikes at 20, 80 and 140 degrees give h = 110 and candidates 110, 230 and 350.
        // The second set wants 170, which as a line matches 350; the third wants 230 and matches
        // that directly.
        const double want = LineAngleDeg(mid) + 90;
        int bi = 0;
        for (int d = 1; d < 3; ++d)
            if (std::fabs(AngleDiff180(h + 120 * d, want)) < std::fabs(AngleDiff180(h + 120 * bi, want)))
                bi = d;
        // Each direction may serve one set, and 20 degrees is the largest deviation allowed.
        if (taken[bi] || std::fabs(AngleDiff180(h + 120 * bi, want)) > 20) {
            Result.Message = Translate("the spike sets do not match a mask rotated by 120°");
            return false;
        }
        taken[bi] = true;
        const double dir = (h + 120 * bi) * kPi / 180;
        double nx = -mid.DY, ny = mid.DX;
        // The normal is turned to the side of its assigned direction. The three normals then
        // follow each other at about 120 degrees, so a pattern that repeats under that rotation
        // gives three errors of equal sign.
        if (nx * std::cos(dir) + ny * std::sin(dir) < 0) {
            nx = -nx;
            ny = -ny;
        }
        // Filled in place in Result, so sets already evaluated remain there if a later one fails.
        TBahtinovSet& set = Result.Sets[k];
        if (!EvalBahtinovSet(lines[runs[size_t(k)].idx[0]], mid, lines[runs[size_t(k)].idx[2]], nx, ny, set,
                             Result.Message))
            return false;
        ShiftBahtinovSet(set, Result.CenterX, Result.CenterY);
        sum += set.FocusError;
    }
    Result.MeanError = sum / 3;
    // What a set differs from the common error. Errors of 1, 2 and 6 have a mean of 3 and
    // deviations of -2, -1 and 3, which add up to zero.
    for (int k = 0; k < 3; ++k)
        Result.Deviation[k] = Result.Sets[k].FocusError - Result.MeanError;
    Result.OK = true;
    return true;
}
