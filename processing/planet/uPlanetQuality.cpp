// The measurements and the alignment of the planetary stacker: grey image, disc, frame and point
// sharpness, the keep-best rule, the reference region, whole-disc and per-point alignment.
#include "planet/uPlanetQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "enhance/uEnhance.h"
#include "planet/uPlanetStack.h"
#include "uParallel.h"

namespace {

// Measures planetary frames on a grey copy and aligns them with a template cut from the reference.
// The methods work on shared state of the stacker, so their order matters: the conversion fills
// the grey plane and its block peak, the disc search sets the threshold, the frame sharpness
// leaves the noise variance, and the whole-disc match gives the position that the point match
// refines. Point sharpness needs both that position and the noise. Setting the reference creates
// the template and the point grid that the matching reads. The matching compares brightness after
// equalising the sums.
constexpr double kNoCost = std::numeric_limits<double>::max();
// Rows of a frame-sized pass per band: each band runs on a thread started for the call, so a band
// must hold enough work to be worth the start.
constexpr int32_t kRowsPerBand = 192;
// Frame quality: the Laplacian-like difference of a pure-noise image has this many times the
// noise variance as its mean square after the [1 2 1] smoothing, so it is taken off.
constexpr double kNoiseGain = 2.09375;
// Median absolute difference of two neighbouring samples of unit Gaussian noise.
constexpr double kMadOfDifference = 0.9538870478206527;

// Sums of the frame sharpness over a W x H box whose row y starts at Src + y * Stride: the box
// smoothed with [1 2 1] / 4 along rows, then along columns (neighbours outside the box replaced
// by the nearest box pixel), then D = 4 s - s(x +- 2) - s(y +- 2) over rows and columns 2..size - 3
// at the pixels whose raw value is at least T. One pass of bands, each smoothing its own rows
// with a margin of three, so that no band waits for another.
struct TSharpSums {
    // D2 is the sum of the squared differences, S the sum of the smoothed values and N the number
    // of pixels that passed the threshold. They are plain sums, so the parts of several bands can
    // be added.
    double D2 = 0, S = 0;
    int64_t N = 0;
};
TSharpSums BoxSharpness(const float* Src, size_t Stride, int32_t W, int32_t H, double T) {
    const int32_t slots = ParallelWorkerCount() + 1;
    std::vector<TSharpSums> bands(static_cast<size_t>(slots));
    ParallelFor(
        0, H - 1,
        [&](int32_t First, int32_t Last, int32_t Band) {
            // D reaches two rows away and smoothing one more. Rows 192..383 therefore need
            // smoothed rows 190..385, and those need rows 189..386 smoothed along x.
            const int32_t h0 = std::max(0, First - 3), h1 = std::min(H - 1, Last + 3);
            // Both buffers start at row h0, so one row offset serves for both; the outermost
            // margin rows of sm may stay unfilled because D does not read them.
            std::vector<float> hor(size_t(h1 - h0 + 1) * W), sm(hor.size());
            for (int32_t y = h0; y <= h1; ++y) {
                const float* r = Src + size_t(y) * Stride;
                float* o = &hor[size_t(y - h0) * W];
                // The missing left neighbour is the pixel itself, (r0 + 2 r0 + r1) / 4. This and
                // the right end need a box at least two pixels wide; the caller refuses boxes
                // under eight.
                o[0] = (3.0f * r[0] + r[1]) * 0.25f;
                for (int32_t x = 1; x < W - 1; ++x)
                    o[x] = (r[x - 1] + 2.0f * r[x] + r[x + 1]) * 0.25f;
                o[W - 1] = (r[W - 2] + 3.0f * r[W - 1]) * 0.25f;
            }
            const int32_t s0 = std::max(0, First - 2), s1 = std::min(H - 1, Last + 2);
            for (int32_t y = s0; y <= s1; ++y) {
                const float* up = &hor[size_t(std::max(y - 1, 0) - h0) * W];
                const float* mid = &hor[size_t(y - h0) * W];
                const float* down = &hor[size_t(std::min(y + 1, H - 1) - h0) * W];
                float* o = &sm[size_t(y - h0) * W];
                for (int32_t x = 0; x < W; ++x)
                    o[x] = (up[x] + 2.0f * mid[x] + down[x]) * 0.25f;
            }
            double d2 = 0, sum = 0;
            int64_t n = 0;
            for (int32_t y = std::max(2, First); y <= std::min(H - 3, Last); ++y) {
                const float* rr = Src + size_t(y) * Stride;
                const float* c = &sm[size_t(y - h0) * W];
                for (int32_t x = 2; x <= W - 3; ++x) {
                    // The raw value decides, not the smoothed one, so the dark sky around the disc
                    // adds neither to the sum nor to the count.
                    if (rr[x] < T) continue;
                    // Zero on a flat area and on an even slope, where opposite neighbours average
                    // to the centre; what remains is curvature, which blurring reduces. The
                    // offsets of 2 * W are the rows y - 2 and y + 2.
                    const double d = 4.0 * c[x] - c[x - 2] - c[x + 2] - c[x - 2 * W] - c[x + 2 * W];
                    d2 += d * d;
                    sum += c[x];
                    ++n;
                }
            }
            // The band writes its own slot once at the end, so the sums need no lock.
            bands[size_t(Band)] = {d2, sum, n};
        },
        kRowsPerBand);
    TSharpSums all;
    for (const TSharpSums& b : bands) {
        all.D2 += b.D2;
        all.S += b.S;
        all.N += b.N;
    }
    return all;
}

// max(0, sum D^2 / n - gain * noise) / (sum s / n)^2, the numerator in single precision.
double SharpnessOf(double SumD2, double SumS, int64_t N, double NoiseVar) {
    if (N == 0 || SumS <= 0) return 0;
    // The gain follows from the two kernels: smoothed unit noise has variance 0.140625 and
    // covariances 0.0234375 at distance (2, 0) and 0.00390625 at (2, 2), so D has 20 * 0.140625 -
    // 32 * 0.0234375 + 8 * 0.00390625 = 2.09375.
    const float num = float(SumD2 / double(N) - kNoiseGain * NoiseVar);
    const double mean = SumS / double(N);
    // Noise alone can fall slightly below its expected value; the result is then 0, never
    // negative, which leaves -1 free to mean "not measured".
    return std::max(0.0f, num) / (mean * mean);
}

// The cost of matching frame values against template values after a gain that equalises their
// sums: sum (gain * frame - template)^2 / n, the largest Double when the frame part is dark.
struct TGainCost {
    // Five running sums are enough to expand the squared difference later, so the gain need not be
    // known while the pixels are read.
    double F = 0, T = 0, FF = 0, FT = 0, TT = 0;
    int64_t N = 0;
    void Add(double A, double B) {
        F += A;
        T += B;
        FF += A * A;
        FT += A * B;
        TT += B * B;
        ++N;
    }
    // Frame values 10, 20 against 20, 40 give gain 60 / 30 = 2 and 4 * 500 - 4 * 1000 + 2000 = 0:
    // a pure change of brightness costs nothing. Dividing by N keeps shifts comparable when they
    // overlap the frame by different amounts.
    double Cost() const {
        if (N == 0 || F <= 0) return kNoCost;
        const double gain = T / F;
        // The expanded form can come out just below zero through rounding when the match is nearly
        // perfect.
        return std::max(0.0, (gain * gain * FF - 2 * gain * FT + TT) / double(N));
    }
};

} // namespace

// Each figure gets its own median, so the result need not be the shape of a real frame. For an
// even count it is the upper of the two middle values; an empty list gives a default shape.
TPlanetDiscShape MedianShape(const std::vector<TPlanetDiscShape>& Shapes) {
    TPlanetDiscShape m;
    if (Shapes.empty()) return m;
    std::vector<double> v(Shapes.size());
    auto median = [&](auto Figure) {
        // Filled anew for each figure, because nth_element leaves the list reordered.
        for (size_t i = 0; i < Shapes.size(); ++i)
            v[i] = double(Figure(Shapes[i]));
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    m.Pixels = int64_t(median([](const TPlanetDiscShape& s) { return s.Pixels; }));
    m.Area = median([](const TPlanetDiscShape& s) { return s.Area; });
    m.Contrast = median([](const TPlanetDiscShape& s) { return s.Contrast; });
    m.Isolated = int64_t(median([](const TPlanetDiscShape& s) { return s.Isolated; }));
    return m;
}

// With a median of 10000 pixels, counts from 8000 to 12500 pass. With a median of 16 isolated
// pixels the limit is 16 + 16 + 8 = 40; fewer than the median is never held against a frame. A
// median of 0 switches off the ratio test for that figure.
bool ShapeUnlike(const TPlanetDiscShape& Shape, const TPlanetDiscShape& Median) {
    auto far = [](double v, double m) { return m > 0 && (v < 0.8 * m || v > 1.25 * m); };
    const double mi = double(Median.Isolated);
    return far(double(Shape.Pixels), double(Median.Pixels)) || far(Shape.Area, Median.Area) ||
           far(Shape.Contrast, Median.Contrast) || double(Shape.Isolated) > mi + 4 * std::sqrt(mi) + 8;
}

// Relies on the default rounding mode, in which 2.5 gives 2 and 3.5 gives 4. The value must fit
// into 32 bits.
int32_t RoundHalfEven(double Value) {
    return int32_t(std::nearbyint(Value));
}

// Takes the list by value since the selection reorders it. An empty list gives -1, a threshold
// that any sharpness reaches.
float RankThreshold(std::vector<float> List, int32_t Pct) {
    if (List.empty()) return -1;
    Pct = std::clamp(Pct, 1, 100);
    const int64_t n = int64_t(List.size());
    // Index into ascending order, with the kept share rounded up. For 10 values, 50 % gives 10 - 4
    // - 1 = 5 and leaves the five values 5..9; 25 % gives 7 and leaves three; 100 % gives 0, the
    // smallest.
    const int64_t c = std::clamp<int64_t>(n - ((n * Pct - 1) / 100) - 1, 0, n - 1);
    return uEnhance::SelectNth(List.data(), int32_t(n - 1), int32_t(c));
}

// Walks outwards from the centre and takes the farther end as the half-width, plus half a pixel
// for the pixel's own extent. Filled columns 10..20 with the centre at 15 give 5.5.
double DiscExtent(const std::vector<int32_t>& Counts, double Centre) {
    const int32_t last = int32_t(Counts.size()) - 1;
    if (last < 0) return 0.5;
    const int32_t i = std::clamp(RoundHalfEven(Centre), 0, last);
    int32_t left = i, right = i;
    // Gaps of one or two empty columns are bridged, and three in a row end the walk. A bright
    // pixel far from the disc thus cannot stretch the extent.
    for (int32_t p = i, empty = 0; p > 0 && empty < 3;) {
        --p;
        if (Counts[size_t(p)] >= 1) {
            left = p;
            empty = 0;
        } else {
            ++empty;
        }
    }
    for (int32_t p = i, empty = 0; p < last && empty < 3;) {
        ++p;
        if (Counts[size_t(p)] >= 1) {
            right = p;
            empty = 0;
        } else {
            ++empty;
        }
    }
    return std::max(right - Centre, Centre - left) + 0.5;
}

// Vertex of the parabola through three costs at -1, 0 and 1. For 4, 1, 2 the curvature is 4 and
// the offset (4 - 2) * 0.5 / 4 = 0.25, towards the smaller neighbour.
double ParabolaOffset(double A, double B, double C) {
    if (!std::isfinite(A) || !std::isfinite(B) || !std::isfinite(C)) return 0;
    // The marker for "no cost" is a huge number and not an infinity, so isfinite lets it through
    // and it has to be tested by itself.
    if (A == kNoCost || B == kNoCost || C == kNoCost) return 0;
    const double k = A - 2 * B + C;
    if (std::fabs(k) < 1e-12) return 0;
    // A true minimum in the middle lies within half a step; the clamp also limits a call whose
    // middle value is not the smallest.
    return std::clamp((A - C) * 0.5 / k, -0.5, 0.5);
}

// Sorts the caller's buffer in place. Count must be at least 1, and an even count gives the upper
// middle value.
float MedianOfFew(float* List, int32_t Count) {
    std::sort(List, List + Count);
    return List[Count / 2];
}

// First step for any frame: the later measurements read FGray, FW, FH and FBlockPeak, not the
// frame's samples. For an empty frame the answer is false and the grey plane is left as it was.
bool TPlanetStacker::MakeGray(const TQXFrame& Frame) {
    const int32_t w = Frame.Width, h = Frame.Height;
    // Only the address is kept, so the frame has to stay alive and in place as long as FCurrent is
    // used.
    FCurrent = &Frame;
    FW = w;
    FH = h;
    FCurMaxADU = Frame.MaxADU;
    if (int64_t(w) * h <= 0) return false;
    FGray.resize(size_t(w) * size_t(h));
    const uint16_t* src = Frame.Data.data();
    float* dst = FGray.data();
    const bool rgb = Frame.Channels == 3;
    // The disc search's first figure, the brightest mean of the 4 x 4 blocks tiled from the
    // top-left corner, comes with the conversion: bands cover whole groups of four rows.
    const int32_t slots = ParallelWorkerCount() + 1;
    // Starting at the lowest double lets slots of bands that never ran lose the final maximum.
    std::vector<double> bandPeak(static_cast<size_t>(slots), -std::numeric_limits<double>::max());
    ParallelFor(
        0, (h + 3) / 4 - 1,
        [&](int32_t First, int32_t Last, int32_t Band) {
            // The last group may be short. With h = 10 the groups are rows 0..3, 4..7 and 8..9;
            // the last two rows are converted but form no block.
            const int32_t yEnd = std::min(h - 1, Last * 4 + 3);
            for (int32_t y = First * 4; y <= yEnd; ++y) {
                const size_t row = size_t(y) * size_t(w);
                if (rgb) {
                    const uint16_t* s = src + row * 3;
                    for (int32_t x = 0; x < w; ++x)
                        dst[row + x] = float(int32_t(s[3 * x]) + s[3 * x + 1] + s[3 * x + 2]) / 3.0f;
                } else {
                    // Any other channel count takes the first W x H samples as they stand.
                    for (int32_t x = 0; x < w; ++x)
                        dst[row + x] = float(src[row + x]);
                }
            }
            double best = bandPeak[size_t(Band)];
            // In float: the sums of integer grey values stay exact (16 x 65535 < 2^24).
            std::vector<float> colSum(static_cast<size_t>(w));
            for (int32_t by = First * 4; by <= Last * 4 && by + 4 <= h; by += 4) {
                // Four rows summed column by column first, then four columns at a time.
                const float* r0 = dst + size_t(by) * w;
                for (int32_t x = 0; x < w; ++x)
                    colSum[size_t(x)] = (r0[x] + r0[x + w]) + (r0[x + 2 * w] + r0[x + 3 * w]);
                float rowBest = -std::numeric_limits<float>::max();
                for (int32_t bx = 0; bx + 4 <= w; bx += 4) {
                    const float* c = &colSum[size_t(bx)];
                    rowBest = std::max(rowBest, (c[0] + c[1]) + (c[2] + c[3]));
                }
                best = std::max(best, double(rowBest) / 16.0);
            }
            bandPeak[size_t(Band)] = best;
        },
        kRowsPerBand / 4);
    // A mean of 16 pixels and not the brightest pixel: a lone hot pixel raises its block by no
    // more than a sixteenth of its value.
    FBlockPeak = *std::max_element(bandPeak.begin(), bandPeak.end());
    return true;
}

// Pixels from a quarter of the way between background and peak upwards count as disc. Background
// 100 and peak 900 give the threshold 300. Disc is written only after the last test, so a false
// answer leaves it unchanged.
bool TPlanetStacker::FindDisc(TDisc& Disc) {
    const int32_t w = FW, h = FH;
    if (w < 16 || h < 16) return false;
    const float* g = FGray.data();
    double edge = 0;
    // Both loops take the corner pixels, so these count twice; the divisor 2w + 2h counts them
    // twice as well.
    for (int32_t x = 0; x < w; ++x)
        edge += double(g[x]) + g[size_t(h - 1) * w + x];
    for (int32_t y = 0; y < h; ++y)
        edge += double(g[size_t(y) * w]) + g[size_t(y) * w + w - 1];
    const double background = edge / double(2 * w + 2 * h);
    // The count pass runs in row bands; each band keeps its own column counts and sums.
    const int32_t slots = ParallelWorkerCount() + 1;
    const double peak = FBlockPeak;
    // The peak has to stand out by 2 % of full scale, for MaxADU 4095 by 81.9. Otherwise the
    // threshold would lie within the sky and its noise.
    if (peak - background < 0.02 * FCurMaxADU) return false;
    const double t = background + 0.25 * (peak - background);
    std::vector<int32_t> cols(size_t(w), 0), rows(size_t(h), 0);
    std::vector<std::vector<int32_t>> bandCols(static_cast<size_t>(slots));
    std::vector<double> bandX(size_t(slots), 0), bandY(size_t(slots), 0);
    std::vector<int64_t> bandN(size_t(slots), 0);
    ParallelFor(
        0, h - 1,
        [&](int32_t First, int32_t Last, int32_t Band) {
            std::vector<int32_t>& c = bandCols[size_t(Band)];
            c.assign(size_t(w), 0);
            int64_t sx = 0, sy = 0, n = 0;
            const float tf = float(t);
            // Grey values are floats: v >= t in double is v >= the float just above or at t.
            const float tUp = double(tf) >= t ? tf : std::nextafter(tf, std::numeric_limits<float>::max());
            for (int32_t y = First; y <= Last; ++y) {
                const float* r = g + size_t(y) * w;
                // Without branches, so that the compiler counts several columns at once.
                int32_t inRow = 0;
                int64_t rowX = 0;
                int32_t* cp = c.data();
                for (int32_t x = 0; x < w; ++x) {
                    const int32_t in = r[x] >= tUp ? 1 : 0;
                    cp[x] += in;
                    inRow += in;
                    rowX += in ? x : 0;
                }
                sx += rowX;
                // A row belongs to one band, so its count can go straight into the shared list. A
                // column crosses the bands, which is why column counts are kept per band and added
                // afterwards.
                rows[size_t(y)] = inRow;
                sy += int64_t(y) * inRow;
                n += inRow;
            }
            bandX[size_t(Band)] = double(sx);
            bandY[size_t(Band)] = double(sy);
            bandN[size_t(Band)] = n;
        },
        kRowsPerBand);
    double sx = 0, sy = 0;
    int64_t n = 0;
    for (int32_t b = 0; b < slots; ++b) {
        sx += bandX[size_t(b)];
        sy += bandY[size_t(b)];
        n += bandN[size_t(b)];
        // A slot whose band never ran has an empty list, hence the loop over its own size.
        for (size_t x = 0; x < bandCols[size_t(b)].size(); ++x)
            cols[x] += bandCols[size_t(b)][x];
    }
    if (n < 16) return false;
    // The plain mean position of the pixels that passed, without weighting by brightness, so
    // surface markings above the threshold do not pull the centre.
    Disc.CX = sx / double(n);
    Disc.CY = sy / double(n);
    Disc.RX = DiscExtent(cols, Disc.CX);
    Disc.RY = DiscExtent(rows, Disc.CY);
    Disc.Threshold = t;
    Disc.Pixels = n;
    // In parts of the frame's full scale: files of several bit depths are compared before they
    // are brought to one range.
    Disc.Contrast = (peak - background) / std::max(FCurMaxADU, 1);
    // Such a centroid is shifted inwards; AlignGlobal uses this flag to let its search travel.
    Disc.AtEdge = cols[0] > 0 || cols[size_t(w - 1)] > 0 || rows[0] > 0 || rows[size_t(h - 1)] > 0;
    return true;
}

// Counts pixels at or above the threshold whose four direct neighbours are all below it. Diagonals
// are not looked at, so two bright pixels touching at a corner count as two. Reads the grey plane
// of the latest MakeGray.
int64_t TPlanetStacker::CountIsolated(double Threshold) const {
    const int32_t w = FW, h = FH;
    const float* g = FGray.data();
    int64_t n = 0;
    for (int32_t y = 0; y < h; ++y) {
        const float* r = g + size_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            if (!(r[x] >= Threshold)) continue;
            const bool neighbour = (x > 0 && r[x - 1] >= Threshold) || (x + 1 < w && r[x + 1] >= Threshold) ||
                                   (y > 0 && r[x - w] >= Threshold) || (y + 1 < h && r[x + w] >= Threshold);
            n += !neighbour;
        }
    }
    return n;
}

// Besides the result it leaves FNoiseVar, which the sharpness of the alignment points uses for the
// same frame.
double TPlanetStacker::FrameQuality(const TDisc& Disc) {
    // 1.2 radii and three pixels each way: centre 100 and radius 20 give 73..127. The limits are
    // clipped to the frame.
    const int32_t x0 = std::max(0, int32_t(std::trunc(Disc.CX - 1.2 * Disc.RX - 3)));
    const int32_t x1 = std::min(FW - 1, int32_t(std::trunc(Disc.CX + 1.2 * Disc.RX + 3)));
    const int32_t y0 = std::max(0, int32_t(std::trunc(Disc.CY - 1.2 * Disc.RY - 3)));
    const int32_t y1 = std::min(FH - 1, int32_t(std::trunc(Disc.CY + 1.2 * Disc.RY + 3)));
    const int32_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    if (bw < 8 || bh < 8) return 0;
    const float* g = FGray.data();
    const int32_t w = FW;
    auto raw = [&](int32_t x, int32_t y) { return g[size_t(y0 + y) * w + size_t(x0 + x)]; };

    const double t = Disc.Threshold;
    const int64_t area = int64_t(bw) * bh;
    // Spreads about 40000 samples over the box, so the noise estimate costs much the same for any
    // disc size: a million pixels are visited in steps of 25.
    const int64_t q = std::max<int64_t>(1, area / 40000);
    std::vector<float> diffs;
    // Positions p = 0, q, 2q, ... walked as column and row without dividing at every step.
    int32_t px = 0, py = 0;
    const int32_t qx = int32_t(q % bw), qy = int32_t(q / bw);
    for (int64_t p = 0; p < area - 1; p += q) {
        // The last column has no right neighbour inside the box; the next position in memory would
        // not be adjacent in the image.
        if (px != bw - 1) {
            const float a = raw(px, py), b = raw(px + 1, py);
            // Both pixels must lie on the disc, since a pair across the limb would measure the
            // edge and not the noise.
            if (a >= t && b >= t) diffs.push_back(std::fabs(a - b));
        }
        px += qx;
        py += qy;
        // qx is smaller than bw, so one subtraction brings the column back and moves the walk one
        // row down.
        if (px >= bw) {
            px -= bw;
            ++py;
        }
    }
    // With fewer pairs the median says little, and taking nothing off is preferred to a wild
    // estimate.
    if (diffs.size() >= 21) {
        const size_t mid = diffs.size() / 2;
        std::nth_element(diffs.begin(), diffs.begin() + mid, diffs.end());
        // The median hardly notices the few pairs that span real detail. A median difference of
        // 9.54 gives a sigma of about 10 and a variance of 100.
        const double sigma = diffs[mid] / kMadOfDifference;
        FNoiseVar = sigma * sigma;
    } else {
        FNoiseVar = 0;
    }

    const TSharpSums sums = BoxSharpness(g + size_t(y0) * w + x0, size_t(w), bw, bh, t);
    return SharpnessOf(sums.D2, sums.S, sums.N, FNoiseVar);
}

// Ring of the latest 200 qualities. The counter keeps running, so it gives both the next slot and
// the number of valid entries: with 250 stored, the next value replaces slot 50.
void TPlanetStacker::PushQuality(double Q) {
    FQualityRing[FQualityCount % 200] = float(Q);
    ++FQualityCount;
}

// Returns the lowest quality still within the best KeepPct of the ring. For 200 values and 25 %, a
// = 49 and the index is 150, leaving the 50 values 150..199. Before 20 frames -1 stands for "no
// limit yet".
double TPlanetStacker::KeepThreshold() {
    if (FQualityCount < 20) return -1;
    int32_t keep;
    {
        // The settings are shared under this lock; the figure is copied out so that the sort runs
        // without holding it.
        std::lock_guard<std::mutex> lock(FStateLock);
        keep = FSettings.KeepPct;
    }
    const int32_t n = std::min(FQualityCount, 200);
    std::vector<float> v(FQualityRing, FQualityRing + n);
    std::sort(v.begin(), v.end());
    const int32_t a = (n * keep - 1) / 100;
    const int32_t b = a < n ? n - a - 1 : 0;
    return v[size_t(std::clamp(std::min(n - 1, b), 0, n - 1))];
}

// Expects that MakeGray and FindDisc have just run on this very frame, because the template is cut
// from FGray and the threshold comes from Disc.
void TPlanetStacker::InitReference(const TQXFrame& Frame, const TDisc& Disc) {
    FRefW = Frame.Width;
    FRefH = Frame.Height;
    FRefC = Frame.Channels;
    FRefMaxADU = std::max(Frame.MaxADU, 1);
    // The region spans 3.2 radii plus 8, made even so that it splits into equal halves around its
    // centre. Radius 40.5 gives ceil(137.6) = 138. It has at least 64 pixels where the frame
    // allows it and never exceeds the frame.
    auto regionSize = [](int32_t Full, double Radius) {
        const int32_t c = Full & ~1;
        const int32_t e = int32_t(std::ceil(3.2 * Radius + 8)) & ~1;
        return std::min(c, std::max(e, std::min(c, 64)));
    };
    FRW = regionSize(FRefW, Disc.RX);
    FRH = regionSize(FRefH, Disc.RY);
    const int32_t rcx = RoundHalfEven(Disc.CX), rcy = RoundHalfEven(Disc.CY);
    // Moves the region's centre so that it lies wholly inside the frame; without this the template
    // copy below would read past the grey plane.
    FCX = std::clamp(rcx, FRW / 2, FRefW - FRW / 2);
    FCY = std::clamp(rcy, FRH / 2, FRefH - FRH / 2);
    // How far the region's centre was moved off the disc's centre. AlignGlobal adds the same
    // offset to later centroids: with a centroid at 60 and a width of 168, the centre is 84 and
    // FOX is 24, so a centroid at 63 starts the search at 87.
    FOX = FCX - rcx;
    FOY = FCY - rcy;
    FTemplate.resize(size_t(FRW) * size_t(FRH));
    for (int32_t i = 0; i < FRH; ++i)
        for (int32_t j = 0; j < FRW; ++j)
            FTemplate[size_t(i) * FRW + j] =
                FGray[size_t(FCY - FRH / 2 + i) * FW + size_t(FCX - FRW / 2 + j)];
    FSums.assign(size_t(FRW) * size_t(FRH) * size_t(FRefC), 0.0);
    FWeights.assign(size_t(FRW) * size_t(FRH), 0.0f);
    FAccumCount = 0;
    FMeta.SetSize(1, 1, 1);
    FMeta.CopyMeta(Frame);
    FRefThreshold = Disc.Threshold;
    // Has to follow the template and FRefThreshold, as the grid is chosen from both.
    BuildApGrid();
    FRefSet = true;
}

// The sum and the count run over many frames, while the last figure belongs to the frame in hand.
void TPlanetStacker::ClearApStats() {
    FShiftSum = 0;
    FShiftCount = 0;
    FMatchedThisFrame = 0;
}

// Lays squares of FS pixels over the region, overlapping by half. A width of 168 and size 32 give
// step 16, (168 - 32) / 16 + 1 = 9 points per row and a search radius of 4.
void TPlanetStacker::BuildApGrid() {
    int32_t apSize;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        apSize = FSettings.APSize;
    }
    FNX = FNY = FS = FStep = FR = FEnabledCount = 0;
    // Stored point values are laid out by the grid's point count, so those of an earlier grid
    // cannot be carried over.
    FApRings.clear();
    FApRingPoints = 0;
    FApFramesStored = 0;
    // Two sizes along the shorter side guarantee at least three points each way: (2S - S) / (S /
    // 2) + 1 = 3.
    if (apSize >= 16 && std::min(FRW, FRH) >= 2 * apSize) {
        FS = apSize & ~1;
        FStep = FS / 2;
        FR = std::max(3, FS / 8);
        FNX = (FRW - FS) / FStep + 1;
        FNY = (FRH - FS) / FStep + 1;
    }
    const size_t count = size_t(FNX) * size_t(FNY);
    // The per-point lists share one index, row * FNX + col, and have to keep the same length.
    FApEnabled.assign(count, 0);
    FApMatched.assign(count, 0);
    FApDx.assign(count, 0.0f);
    FApDy.assign(count, 0.0f);
    FApQuality.assign(count, -1.0f);
    FApWeight.assign(count, 1.0f);
    for (size_t m = 0; m < count; ++m) {
        const int32_t row = int32_t(m) / FNX, col = int32_t(m) % FNX;
        int64_t n = 0, above = 0;
        double sum = 0, sum2 = 0;
        for (int32_t r = 0; r < FS; ++r)
            for (int32_t k = 0; k < FS; ++k) {
                const float v = FTemplate[size_t(row * FStep + r) * FRW + size_t(col * FStep + k)];
                ++n;
                if (v >= FRefThreshold) ++above;
                sum += v;
                sum2 += double(v) * v;
            }
        const double mean = sum / double(n);
        const float sd = float(std::sqrt(std::max(0.0, sum2 / double(n) - mean * mean)));
        // A usable point lies almost wholly on the disc and has some structure: of 1024 pixels at
        // least 973 reach the threshold, and at a mean of 1000 the deviation is at least 3. On a
        // featureless patch all shifts would match about equally well.
        if (double(above) >= 0.95 * double(n) && mean > 0 && sd >= 0.003 * mean) {
            FApEnabled[m] = 1;
            ++FEnabledCount;
        }
    }
    // A grid without a usable point is dropped, and FNX == 0 then tells the other methods that
    // there is no local alignment.
    if (FEnabledCount == 0) ClearApGrid();
}

void TPlanetStacker::ClearApGrid() {
    FNX = FNY = FS = FStep = FR = FEnabledCount = 0;
    FApEnabled.clear();
    FApMatched.clear();
    FApDx.clear();
    FApDy.clear();
    FApQuality.clear();
    FApWeight.clear();
}

// Finds where the region's centre lies in the current frame, to a fraction of a pixel. Shifts of
// up to 4 are costed but only those up to 3 may win, so the winner has neighbours on both sides
// for the parabola.
bool TPlanetStacker::AlignGlobal(double CX, double CY, double& X, double& Y, bool AtEdge) {
    int32_t bx = RoundHalfEven(CX) + FOX, by = RoundHalfEven(CY) + FOY;
    // Samples the template with a step, which bounds the work per shift: for a side of 600 the
    // step is 4. The shifts themselves still go pixel by pixel.
    const int32_t s = std::max(1, std::max(FRW, FRH) / 128);
    double cost[9][9];
    const float* g = FGray.data();
    const int32_t w = FW, h = FH;
    // The centroid of a disc cut by the frame edge lies off its centre towards the inside, by up
    // to the disc's radius: while the best match of such a disc lies on the border of the
    // search, the search moves on there, so that the template match decides, not the centroid.
    // A match still on the border after that is refused.
    const int32_t reach = std::max(FRW, FRH) / 2;
    for (int32_t moved = 0;;) {
        ParallelFor(
            0, 80,
            [&](int32_t First, int32_t Last, int32_t) {
                for (int32_t idx = First; idx <= Last; ++idx) {
                    const int32_t dy = idx / 9 - 4, dx = idx % 9 - 4;
                    TGainCost cost1;
                    for (int32_t r = 0; r < FRH; r += s) {
                        const int32_t fy = by + dy + r - FRH / 2;
                        // Template parts outside the frame are left out of the sums, so a disc
                        // near the edge is matched on what is visible.
                        if (fy < 0 || fy >= h) continue;
                        const float* grow = g + size_t(fy) * w;
                        const float* trow = &FTemplate[size_t(r) * FRW];
                        for (int32_t k = 0; k < FRW; k += s) {
                            const int32_t fx = bx + dx + k - FRW / 2;
                            if (fx < 0 || fx >= w) continue;
                            cost1.Add(grow[fx], trow[k]);
                        }
                    }
                    cost[dy + 4][dx + 4] = cost1.Cost();
                }
            },
            9);
        int32_t bestX = 0, bestY = 0;
        double best = kNoCost;
        // The comparison is strict, so of equal costs the first in row order wins and the result
        // does not depend on the threads.
        for (int32_t dy = -3; dy <= 3; ++dy)
            for (int32_t dx = -3; dx <= 3; ++dx)
                if (cost[dy + 4][dx + 4] < best) {
                    best = cost[dy + 4][dx + 4];
                    bestX = dx;
                    bestY = dy;
                }
        // No shift had any light under the template.
        if (!(best < kNoCost)) return false;
        const bool border = std::abs(bestX) == 3 || std::abs(bestY) == 3;
        if (AtEdge && border) {
            // A border match moves the start by three, so with a region of 168 and a reach of 84
            // the search may move 28 times. This bound also guarantees that the loop ends.
            if (moved >= reach) return false;
            bx += bestX;
            by += bestY;
            moved += std::max(std::abs(bestX), std::abs(bestY));
            continue;
        }
        // The cost table starts at shift -4, hence the 4 added to each index.
        const int32_t cy = bestY + 4, cx = bestX + 4;
        X = bx + bestX + ParabolaOffset(cost[cy][cx - 1], cost[cy][cx], cost[cy][cx + 1]);
        Y = by + bestY + ParabolaOffset(cost[cy - 1][cx], cost[cy][cx], cost[cy + 1][cx]);
        return true;
    }
}

// Refines the whole-disc position point by point. The position is split into whole pixels, which
// place the search windows, and the rest: X = 88.25 with a width of 168 gives FOXf = 4 and FFX =
// 0.25. MeasureApQuality relies on these values afterwards.
void TPlanetStacker::AlignLocal(double X, double Y) {
    FLocalShifts = false;
    if (FNX == 0 || FNY == 0) return;
    const int32_t rx = RoundHalfEven(X), ry = RoundHalfEven(Y);
    FOXf = rx - FRW / 2;
    FOYf = ry - FRH / 2;
    FFX = X - rx;
    FFY = Y - ry;
    const int32_t count = FNX * FNY;
    // side covers the shifts -(R + 1)..R + 1, one more each way than may win. For size 32 the step
    // q is 2 and a point uses 16 * 16 samples.
    const int32_t S = FS, R = FR, side = 2 * R + 3, q = std::max(2, S / 16);
    const float* g = FGray.data();
    const int32_t w = FW, h = FH;
    ParallelFor(
        0, count - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            std::vector<double> cost(size_t(side) * side);
            std::vector<float> samples;
            for (int32_t m = First; m <= Last; ++m) {
                // Cleared before any test, so a point that is skipped does not keep the previous
                // frame's shift.
                FApMatched[size_t(m)] = 0;
                FApDx[size_t(m)] = 0;
                FApDy[size_t(m)] = 0;
                if (!FApEnabled[size_t(m)]) continue;
                const int32_t row = m / FNX, col = m % FNX;
                const int32_t px = FOXf + col * FStep, py = FOYf + row * FStep;
                // The whole window with its search margin must lie in the frame. The inner loops
                // therefore read without bounds tests.
                if (px - R - 1 < 0 || py - R - 1 < 0 || px + S + R + 1 > w || py + S + R + 1 > h) continue;
                // The template's part is the same for every shift: its samples and sums once.
                samples.clear();
                TGainCost ref;
                for (int32_t r = 0; r < S; r += q) {
                    const float* trow = &FTemplate[size_t(row * FStep + r) * FRW + size_t(col * FStep)];
                    for (int32_t k = 0; k < S; k += q) {
                        samples.push_back(trow[k]);
                        // The 1 is a placeholder: this call collects T, TT and N, and the sums
                        // that involve the frame are set to 0 for each shift below.
                        ref.Add(1, trow[k]);
                    }
                }
                for (int32_t dy = -(R + 1); dy <= R + 1; ++dy)
                    for (int32_t dx = -(R + 1); dx <= R + 1; ++dx) {
                        TGainCost c = ref;
                        c.F = c.FF = c.FT = 0;
                        const float* b = samples.data();
                        for (int32_t r = 0; r < S; r += q) {
                            const float* grow = g + size_t(py + dy + r) * w + (px + dx);
                            for (int32_t k = 0; k < S; k += q, ++b) {
                                const double a = grow[k];
                                c.F += a;
                                c.FF += a * a;
                                c.FT += a * *b;
                            }
                        }
                        cost[size_t(dy + R + 1) * side + size_t(dx + R + 1)] = c.Cost();
                    }
                auto at = [&](int32_t dx, int32_t dy) {
                    return cost[size_t(dy + R + 1) * side + size_t(dx + R + 1)];
                };
                double best = kNoCost;
                int32_t bdx = 0, bdy = 0;
                for (int32_t dy = -R; dy <= R; ++dy)
                    for (int32_t dx = -R; dx <= R; ++dx)
                        if (at(dx, dy) < best) {
                            best = at(dx, dy);
                            bdx = dx;
                            bdy = dy;
                        }
                // A minimum on the border may continue outside the searched range, so the point
                // counts as unmatched and is filled from its neighbours later.
                if (!(best < kNoCost) || std::abs(bdx) == R || std::abs(bdy) == R) continue;
                const double l = at(bdx - 1, bdy), c0 = at(bdx, bdy), rr = at(bdx + 1, bdy);
                const double u = at(bdx, bdy - 1), d = at(bdx, bdy + 1);
                const double kx = (l + rr) - 2 * c0, ky = (u + d) - 2 * c0;
                // Without upward curvature in both directions there is no distinct minimum to
                // refine.
                if (!(kx > 0) || !(ky > 0)) continue;
                const double ox = std::clamp((l - rr) * 0.5 / kx, -0.5, 0.5);
                const double oy = std::clamp((u - d) * 0.5 / ky, -0.5, 0.5);
                // Stored relative to the whole-disc shift, whose fraction is taken off here: a
                // minimum at 1.1 with FFX = 0.25 is a local shift of 0.85.
                FApDx[size_t(m)] = float(bdx + ox - FFX);
                FApDy[size_t(m)] = float(bdy + oy - FFY);
                FApMatched[size_t(m)] = 1;
            }
        },
        4);

    // Outliers: a shift far from the median of its matched neighbours takes that median.
    const std::vector<float> sx = FApDx, sy = FApDy;
    // The outlier test works on copies, so each point is judged by its neighbours' measured shifts
    // and not by ones already replaced.
    const std::vector<uint8_t> sm = FApMatched;
    // Visits the flagged points among the up to eight neighbours, without wrapping at the grid's
    // sides.
    auto forNeighbours = [&](int32_t m, const std::vector<uint8_t>& Flags, auto&& Fn) {
        const int32_t row = m / FNX, col = m % FNX;
        for (int32_t dr = -1; dr <= 1; ++dr)
            for (int32_t dc = -1; dc <= 1; ++dc) {
                if (dr == 0 && dc == 0) continue;
                const int32_t r2 = row + dr, c2 = col + dc;
                if (r2 < 0 || r2 >= FNY || c2 < 0 || c2 >= FNX) continue;
                const int32_t n2 = r2 * FNX + c2;
                if (Flags[size_t(n2)]) Fn(n2);
            }
    };
    for (int32_t m = 0; m < count; ++m) {
        if (!sm[size_t(m)]) continue;
        float xs[8], ys[8];
        int32_t k = 0;
        forNeighbours(m, sm, [&](int32_t n2) {
            xs[k] = sx[size_t(n2)];
            ys[k] = sy[size_t(n2)];
            ++k;
        });
        // Fewer than three neighbours cannot outvote a measurement, so it stands.
        if (k < 3) continue;
        const float mx = MedianOfFew(xs, k), my = MedianOfFew(ys, k);
        // A shift of (4, 0) among neighbours with median (0.5, 0) is 3.5 off, more than 1.5, and
        // becomes (0.5, 0).
        if (std::hypot(double(sx[size_t(m)]) - mx, double(sy[size_t(m)]) - my) > 1.5) {
            FApDx[size_t(m)] = mx;
            FApDy[size_t(m)] = my;
        }
    }
    // Counted before the gaps are filled, so the mean shift reported rests on points that really
    // matched.
    int32_t matched = 0;
    for (int32_t m = 0; m < count; ++m)
        if (FApMatched[size_t(m)]) {
            ++matched;
            FShiftSum += std::hypot(double(FApDx[size_t(m)]), double(FApDy[size_t(m)]));
            ++FShiftCount;
        }
    // Filling: points without a match take the mean shift of their matched neighbours.
    const int32_t passes = std::max(FNX, FNY);
    // Each pass extends the filled area by one point in every direction, so the longer side of the
    // grid is enough to cover it.
    for (int32_t pass = 0; pass < passes; ++pass) {
        // The passes read this snapshot, so a point filled now does not influence its neighbours
        // until the next pass and the order of points does not matter. Points that were never
        // enabled are filled too.
        const std::vector<uint8_t> snap = FApMatched;
        bool filled = false;
        for (int32_t m = 0; m < count; ++m) {
            if (snap[size_t(m)]) continue;
            double ax = 0, ay = 0;
            int32_t k = 0;
            forNeighbours(m, snap, [&](int32_t n2) {
                ax += FApDx[size_t(n2)];
                ay += FApDy[size_t(n2)];
                ++k;
            });
            if (k == 0) continue;
            FApDx[size_t(m)] = float(ax / k);
            FApDy[size_t(m)] = float(ay / k);
            FApMatched[size_t(m)] = 1;
            filled = true;
        }
        if (!filled) break;
    }
    FLocalShifts = matched >= 1;
    FMatchedThisFrame = matched;
}

// Measures each enabled point where AlignLocal found it, so a frame's points are compared on the
// same detail. It needs that call's offsets and the noise variance of FrameQuality for the same
// frame.
void TPlanetStacker::MeasureApQuality() {
    const int32_t count = FNX * FNY;
    std::fill(FApQuality.begin(), FApQuality.end(), -1.0f);
    if (count == 0) return;
    // Room around the region for the largest search shift, the two pixels D reaches and one for
    // smoothing. With FR = 4 the margin is 8, and a region of 168 becomes a block of 184.
    const int32_t m0 = FR + 4;
    FBlockW = FRW + 2 * m0;
    FBlockH = FRH + 2 * m0;
    const int32_t w = FW, h = FH, ox = FOXf - m0, oy = FOYf - m0;
    const float* g = FGray.data();
    // Rows clamped to the frame, centre columns to 1..W-2 so that both neighbours exist; the
    // vertical pass stays inside the block.
    FBlock.resize(size_t(FBlockW) * size_t(FBlockH));
    {
        std::vector<float> tmp(size_t(FBlockW) * FBlockH);
        for (int32_t y = 0; y < FBlockH; ++y) {
            const float* gr = g + size_t(std::clamp(oy + y, 0, h - 1)) * w;
            for (int32_t x = 0; x < FBlockW; ++x) {
                const int32_t fx = std::clamp(ox + x, 1, w - 2);
                tmp[size_t(y) * FBlockW + x] = (gr[fx - 1] + 2.0f * gr[fx] + gr[fx + 1]) * 0.25f;
            }
        }
        for (int32_t y = 0; y < FBlockH; ++y) {
            const float* up = &tmp[size_t(std::max(y - 1, 0)) * FBlockW];
            const float* mid = &tmp[size_t(y) * FBlockW];
            const float* down = &tmp[size_t(std::min(y + 1, FBlockH - 1)) * FBlockW];
            float* o = &FBlock[size_t(y) * FBlockW];
            for (int32_t x = 0; x < FBlockW; ++x)
                o[x] = (up[x] + 2.0f * mid[x] + down[x]) * 0.25f;
        }
    }
    const int32_t S = FS, bw = FBlockW;
    for (int32_t m = 0; m < count; ++m) {
        if (!FApEnabled[size_t(m)]) continue;
        const int32_t row = m / FNX, col = m % FNX;
        // The block is cut at whole pixels, so the fraction taken off in AlignLocal is added back
        // before rounding: 0.85 + 0.25 = 1.1 gives 1. The clamp keeps the pixels two to either
        // side inside the block.
        const int32_t x =
            std::clamp(col * FStep + m0 + RoundHalfEven(FApDx[size_t(m)] + FFX), 2, FBlockW - S - 2);
        const int32_t y =
            std::clamp(row * FStep + m0 + RoundHalfEven(FApDy[size_t(m)] + FFY), 2, FBlockH - S - 2);
        double sumD2 = 0, sumS = 0;
        for (int32_t r = 0; r < S; ++r) {
            const float* c = &FBlock[size_t(y + r) * bw + x];
            for (int32_t k = 0; k < S; ++k) {
                const double d = 4.0 * c[k] - c[k - 2] - c[k + 2] - c[k - 2 * bw] - c[k + 2 * bw];
                sumD2 += d * d;
                sumS += c[k];
            }
        }
        // No brightness test per pixel here, because enabled points lie at least 95 % on the disc;
        // all S * S pixels count.
        FApQuality[size_t(m)] = float(SharpnessOf(sumD2, sumS, int64_t(S) * S, FNoiseVar));
    }
}

// At 100 % no point would be left out, and without a grid there is nothing to select, so the
// measuring can be skipped.
bool TPlanetStacker::ApSelectionActive() {
    if (FNX == 0 || FNY == 0) return false;
    std::lock_guard<std::mutex> lock(FStateLock);
    return FSettings.LocalPct >= 1 && FSettings.LocalPct <= 99;
}

// Gives the points of the current frame weight 1 or 0. The answer is false when every enabled
// point failed, that is, when the frame would contribute at no measured point.
bool TPlanetStacker::SelectAps() {
    MeasureApQuality();
    int32_t localPct;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        localPct = FSettings.LocalPct;
    }
    const int32_t count = FNX * FNY;
    // With fixed thresholds the ring is not needed. Otherwise the frame's values are stored first
    // and ranked together with the earlier ones.
    if (!FFixedSet) {
        // A different number of points changes the layout, so the history starts again.
        if (FApRingPoints != count) {
            FApRings.assign(size_t(count) * 200, 0.0f);
            FApRingPoints = count;
            FApFramesStored = 0;
        }
        // A point owns 200 consecutive entries, and all points use the same slot for a frame; the
        // oldest frame is overwritten once they are full.
        const int32_t slot = FApFramesStored % 200;
        for (int32_t m = 0; m < count; ++m)
            FApRings[size_t(m) * 200 + slot] = FApQuality[size_t(m)];
        ++FApFramesStored;
    }
    std::fill(FApWeight.begin(), FApWeight.end(), 1.0f);
    const int32_t stored = std::min(FApFramesStored, 200);
    int32_t looked = 0, passed = 0;
    for (int32_t m = 0; m < count; ++m) {
        // Points that are not enabled keep weight 1 and do not count in the statistics.
        if (!FApEnabled[size_t(m)]) continue;
        float threshold;
        if (FFixedSet)
            threshold = FFixedThresholds[size_t(m)];
        else if (FApFramesStored < 20)
            threshold = -1;
        else
            threshold = RankThreshold(std::vector<float>(FApRings.begin() + ptrdiff_t(m) * 200,
                                                         FApRings.begin() + ptrdiff_t(m) * 200 + stored),
                                      localPct);
        ++looked;
        // Strictly greater, so a value equal to the threshold passes; with the threshold -1 even a
        // point without a value does.
        if (threshold > FApQuality[size_t(m)])
            FApWeight[size_t(m)] = 0;
        else
            ++passed;
    }
    if (looked > 0) {
        // Sums the share of points used per frame; with FUseFrames it gives an average in which
        // frames count equally.
        FUseSum += double(passed) / double(looked);
        ++FUseFrames;
    }
    return !(looked > 0 && passed == 0);
}
