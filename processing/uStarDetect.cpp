#include "uStarDetect.h"

#include <algorithm>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "uBackground.h"
#include "uParallel.h"

namespace {

constexpr int32_t kGridCell = 16;    // cell size of the measured list's grid, binned pixels
constexpr int32_t kMaxRadius = 40;   // the aperture grows up to this radius
constexpr int32_t kMedianStars = 40; // stars measured at least, and used for the medians
constexpr int64_t kBackgroundSamples = 50000;
constexpr float kSaturatedScore = 65536.0f;

// Rows per band of the two plane passes: enough work per band to pay for a thread.
int32_t RowsPerBand(int32_t Width) {
    return std::max(16, 250000 / std::max(Width, 1));
}

// Equal scores keep the order this exact gap sequence gives, so the sort is part of the result and
// must not be replaced by a library sort.
void ShellSortByScore(TCandArray& A) {
    const size_t n = A.size();
    for (size_t gap = n / 2; gap > 0; gap /= 2) {
        for (size_t i = gap; i < n; ++i) {
            const TCand tmp = A[i];
            size_t j = i;
            while (j >= gap && A[j - gap].Score < tmp.Score) {
                A[j] = A[j - gap];
                j -= gap;
            }
            A[j] = tmp;
        }
    }
}

// Accepted stars of the star list, bucketed by 16-pixel cells so that the spacing test looks at
// the 3 x 3 cells around a candidate only (any star closer than 16 pixels lies in them).
class TAcceptedGrid {
public:
    TAcceptedGrid(int32_t Width, int32_t Height)
        : FCols(Width / kGridCell + 2), FRows(Height / kGridCell + 2), FCells(size_t(FCols) * FRows) {}

    bool HasNeighbour(int32_t X, int32_t Y) const {
        const int32_t cx = X / kGridCell, cy = Y / kGridCell;
        for (int32_t gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, FRows - 1); ++gy)
            for (int32_t gx = std::max(cx - 1, 0); gx <= std::min(cx + 1, FCols - 1); ++gx)
                for (const auto& p : FCells[size_t(gy) * FCols + gx]) {
                    const double dx = p.first - X, dy = p.second - Y;
                    if (dx * dx + dy * dy < 256.0) return true;
                }
        return false;
    }
    void Add(double X, double Y) {
        const int32_t gx = std::clamp(int32_t(std::floor(X / kGridCell)), 0, FCols - 1);
        const int32_t gy = std::clamp(int32_t(std::floor(Y / kGridCell)), 0, FRows - 1);
        FCells[size_t(gy) * FCols + gx].emplace_back(X, Y);
    }

private:
    int32_t FCols, FRows;
    std::vector<std::vector<std::pair<double, double>>> FCells;
};

// The grid of the measured list: a cell is marked by a saturated candidate or an accepted star.
class TMarkGrid {
public:
    TMarkGrid(int32_t Width, int32_t Height)
        : FCols(Width / kGridCell + 1), FRows(Height / kGridCell + 1), FMarks(size_t(FCols) * FRows, 0) {}

    void Mark(int32_t X, int32_t Y) { FMarks[size_t(Y / kGridCell) * FCols + X / kGridCell] = 1; }
    // The cell of (X, Y) or one of its 8 neighbours is marked.
    bool NearMark(int32_t X, int32_t Y) const {
        const int32_t cx = X / kGridCell, cy = Y / kGridCell;
        for (int32_t gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, FRows - 1); ++gy)
            for (int32_t gx = std::max(cx - 1, 0); gx <= std::min(cx + 1, FCols - 1); ++gx)
                if (FMarks[size_t(gy) * FCols + gx]) return true;
        return false;
    }

private:
    int32_t FCols, FRows;
    std::vector<uint8_t> FMarks;
};

// The candidate search looks at blocks of kBlock samples and passes over a block none of whose
// samples lies above the threshold, which is nearly every block of a sky frame. A false answer is
// exact; a true one is followed by the full test of each pixel.
constexpr int32_t kBlock = 16;

class TBlockSkip {
public:
    explicit TBlockSkip(double Threshold) {
        // A whole sample lies above Threshold exactly when it lies above floor(Threshold).
        if (std::isnan(Threshold) || Threshold >= 65535.0) {
            FWhole = 65535;
        } else if (Threshold < 0) {
            FAlways = true;
        } else {
            FWhole = uint16_t(std::floor(Threshold));
        }
        // The largest float not above Threshold (a NaN stays one and skips every block, as the
        // pixel test refuses every pixel then).
        FFloat = float(Threshold);
        if (double(FFloat) > Threshold) FFloat = std::nextafter(FFloat, -INFINITY);
    }

    bool MayHold(const uint16_t* P) const {
        if (FAlways) return true;
#ifdef __SSE2__
        const __m128i t = _mm_set1_epi16(int16_t(FWhole));
        const __m128i a = _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(P)), t);
        const __m128i b = _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 8)), t);
        return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(a, b), _mm_setzero_si128())) != 0xFFFF;
#else
        uint16_t m = 0;
        for (int32_t i = 0; i < kBlock; ++i)
            m = std::max(m, P[i]);
        return m > FWhole;
#endif
    }
    bool MayHold(const float* P) const {
#ifdef __SSE2__
        const __m128 t = _mm_set1_ps(FFloat);
        const __m128 a = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(P), t), _mm_cmpgt_ps(_mm_loadu_ps(P + 4), t));
        const __m128 b =
            _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(P + 8), t), _mm_cmpgt_ps(_mm_loadu_ps(P + 12), t));
        return _mm_movemask_ps(_mm_or_ps(a, b)) != 0;
#else
        bool any = false;
        for (int32_t i = 0; i < kBlock; ++i)
            any |= P[i] > FFloat;
        return any;
#endif
    }

private:
    uint16_t FWhole = 0;
    bool FAlways = false;
    float FFloat = 0;
};

struct TAperture {
    double S = 0, R1 = 0, R2 = 0;
    int32_t AnnulusCount = 0;
    double AnnulusSum = 0;
};

} // namespace

float SelectMedian(std::span<float> Values, int32_t Count) {
    if (Count <= 0) return 0;
    // The same Hoare quickselect around the middle element as the background model's.
    return uBackground::MedianOf(Values.data(), Count);
}

void TDetectJob::BuildLuminanceRows(int32_t First, int32_t Last, int32_t /*Band*/) {
    const TQXFrame& f = *Frame;
    for (int32_t y = First; y <= Last; ++y) {
        float* out = Lum.data() + size_t(y) * Width;
        if (Bin == 2) {
            const uint16_t* r0 = f.Row(2 * y);
            const uint16_t* r1 = f.Row(2 * y + 1);
            for (int32_t x = 0; x < Width; ++x)
                out[x] = float(uint32_t(r0[2 * x]) + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
        } else if (f.Channels == 3) {
            const uint16_t* r = f.Row(y);
            for (int32_t x = 0; x < Width; ++x)
                out[x] = float(double(uint32_t(r[3 * x]) + r[3 * x + 1] + r[3 * x + 2]) / 3.0);
        } else {
            const uint16_t* r = f.Row(y);
            const int32_t c = f.Channels;
            for (int32_t x = 0; x < Width; ++x)
                out[x] = float(r[size_t(x) * c]);
        }
    }
}

void TDetectJob::FindCandidates(int32_t First, int32_t Last, int32_t Band) {
    if (Samples)
        SearchRows(Samples, First, Last, Band);
    else
        SearchRows(Lum.data(), First, Last, Band);
}

template <class T> void TDetectJob::SearchRows(const T* Plane, int32_t First, int32_t Last, int32_t Band) {
    TCandArray& list = BandCands[size_t(Band)];
    list.clear();
    list.reserve(256);
    const TBlockSkip skip(Threshold);
    const int32_t end = Width - Margin;
    for (int32_t y = First; y <= Last; ++y) {
        const T* up = Plane + size_t(y - 1) * Width;
        const T* row = up + Width;
        const T* dn = row + Width;
        for (int32_t x = Margin; x < end;) {
            if (end - x >= kBlock && !skip.MayHold(row + x)) {
                x += kBlock;
                continue;
            }
            for (const int32_t stop = std::min(x + kBlock, end); x < stop; ++x) {
                const T v = row[x];
                if (!(double(v) > Threshold)) continue;
                if (v < row[x - 1] || v < row[x + 1] || v < up[x - 1] || v < up[x] || v < up[x + 1] ||
                    v < dn[x - 1] || v < dn[x] || v < dn[x + 1])
                    continue;
                if (v == row[x - 1] || v == up[x]) continue;
                // No single-pixel spike, and no pair of adjacent hot pixels either: a star, however
                // sharp, lifts at least two of its four direct neighbours. Hot pairs are common
                // enough on a large sensor (about a hundred at 0.2 % hot pixels on 12 Mpx) to fill
                // the star list with saturated pseudo-stars otherwise.
                const double h = 0.15 * (double(v) - Background);
                if (int(double(row[x - 1]) - Background >= h) + int(double(row[x + 1]) - Background >= h) +
                        int(double(up[x]) - Background >= h) + int(double(dn[x]) - Background >= h) <
                    2)
                    continue;
                TCand c;
                c.X = x;
                c.Y = y;
                c.Peak = float(v);
                c.Score = float(v);
                if (double(v) >= SatLevel) {
                    double sum = 0;
                    for (int32_t by = y - 3; by <= y + 3; ++by) {
                        const T* r = Plane + size_t(by) * Width;
                        for (int32_t bx = x - 3; bx <= x + 3; ++bx)
                            sum += double(r[bx]);
                    }
                    c.Score = float(sum / 49.0 + kSaturatedScore);
                }
                list.push_back(c);
                if (int32_t(list.size()) >= kMaxCandidates) {
                    BandCounts[size_t(Band)] = int32_t(list.size());
                    return;
                }
            }
        }
    }
    BandCounts[size_t(Band)] = int32_t(list.size());
}

namespace {

// The aperture sums of radius R around the integer centre (ix, iy) with distances taken from the
// sub-pixel centroid (xc, yc).
template <class T>
TAperture MeasureAperture(const TDetectJob& J, const T* Plane, int32_t ix, int32_t iy, double xc, double yc,
                          int32_t R) {
    TAperture a;
    const double r2 = double(R) * R;
    const double inner = (0.7 * R) * (0.7 * R);
    const int32_t y0 = std::max(iy - R, 0), y1 = std::min(iy + R, J.Height - 1);
    const int32_t x0 = std::max(ix - R, 0), x1 = std::min(ix + R, J.Width - 1);
    for (int32_t y = y0; y <= y1; ++y) {
        const T* row = Plane + size_t(y) * J.Width;
        const double dy = y - yc;
        for (int32_t x = x0; x <= x1; ++x) {
            const double dx = x - xc;
            const double d2 = dx * dx + dy * dy;
            if (d2 > r2) continue;
            const double v = double(row[x]) - J.Background;
            if (d2 >= inner) {
                ++a.AnnulusCount;
                a.AnnulusSum += v;
            }
            if (v > 0) {
                a.S += v;
                a.R1 += v * std::sqrt(d2);
                a.R2 += v * d2;
            }
        }
    }
    return a;
}

// One centroid pass over the disc of radius R around (cx, cy), positive values only; false when
// nothing in the disc lies above the background.
template <class T>
bool CentroidPass(const TDetectJob& J, const T* Plane, int32_t cx, int32_t cy, int32_t R, double& X,
                  double& Y) {
    double s = 0, sx = 0, sy = 0;
    for (int32_t dy = -R; dy <= R; ++dy) {
        // the disc's half width on this row: the largest span with span² + dy² <= R²
        int32_t span = 0;
        while ((span + 1) * (span + 1) + dy * dy <= R * R)
            ++span;
        const T* row = Plane + size_t(cy + dy) * J.Width + cx;
        for (int32_t dx = -span; dx <= span; ++dx) {
            const double v = double(row[dx]) - J.Background;
            if (v <= 0) continue;
            s += v;
            sx += dx * v;
            sy += dy * v;
        }
    }
    if (!(s > 0)) return false;
    X = cx + sx / s;
    Y = cy + sy / s;
    return true;
}

} // namespace

bool TDetectJob::MeasureStar(int32_t Index, TStar& Star) const {
    return Samples ? MeasureOn(Samples, Index, Star) : MeasureOn(Lum.data(), Index, Star);
}

template <class T> bool TDetectJob::MeasureOn(const T* Plane, int32_t Index, TStar& Star) const {
    Star = TStar{};
    const TCand& c = Cands[size_t(Index)];
    int32_t r = Radius;
    double x1, y1;
    if (!CentroidPass(*this, Plane, c.X, c.Y, r, x1, y1)) return false;
    const int32_t ix = std::clamp(int32_t(std::nearbyint(x1)), r, Width - 1 - r);
    const int32_t iy = std::clamp(int32_t(std::nearbyint(y1)), r, Height - 1 - r);
    double xc, yc;
    if (!CentroidPass(*this, Plane, ix, iy, r, xc, yc)) return false;

    TAperture a = MeasureAperture(*this, Plane, ix, iy, xc, yc, r);
    while (a.S > 0 && r < kMaxRadius && a.R1 / a.S > 0.4 * r && a.AnnulusCount > 0 &&
           a.AnnulusSum / a.AnnulusCount > 3.0 * Noise / std::sqrt(double(a.AnnulusCount))) {
        r = (3 * r) / 2;
        a = MeasureAperture(*this, Plane, ix, iy, xc, yc, r);
    }
    if (!(a.S > 0)) return false;

    TStar s;
    s.X = Bin * (xc + 0.5) - 0.5;
    s.Y = Bin * (yc + 0.5) - 0.5;
    s.Peak = double(c.Peak) - Background;
    s.Flux = a.S;
    s.HFR = Bin * a.R1 / a.S;
    s.FWHM = Bin * 2.3548 * std::sqrt(a.R2 / a.S / 2.0);
    s.Saturated = double(c.Peak) >= SatLevel;
    if (!(s.HFR >= 0.3)) return false;
    Star = s;
    return true;
}

void TDetectJob::MeasureRange(int32_t First, int32_t Last, int32_t /*Band*/) {
    for (int32_t i = First; i <= Last; ++i) {
        if (Done[size_t(i)]) continue;
        Done[size_t(i)] = 1;
        Ok[size_t(i)] = MeasureStar(Order[size_t(i)], Measured[size_t(i)]) ? 1 : 0;
    }
}

namespace {

// The step 4 rule on a list of star values: SelectMedian of the first Count values.
double MedianOf(const TStarArray& Stars, size_t Count, double TStar::*Field) {
    std::vector<float> v(Count);
    for (size_t i = 0; i < Count; ++i)
        v[i] = float(Stars[i].*Field);
    return SelectMedian(v, int32_t(Count));
}

} // namespace

void DetectStarsFull(TStarArray& Stars, const TQXFrame& Frame, TDetectStats& Stats, int32_t MaxStars,
                     double Sigma, int32_t MaxMeasured, TStarArray& Measured) {
    Stars.clear();
    Measured.clear();
    Stats = TDetectStats{};
    if (Frame.Width < 16 || Frame.Height < 16) return;

    TDetectJob job;
    job.Frame = &Frame;
    if (Frame.IsBayer()) {
        job.Bin = 2;
        job.Width = Frame.Width / 2;
        job.Height = Frame.Height / 2;
    } else {
        job.Bin = 1;
        job.Width = Frame.Width;
        job.Height = Frame.Height;
    }
    const int32_t w = job.Width, h = job.Height;
    const int32_t rowsPerBand = RowsPerBand(w);
    // A mono frame is searched and measured on its own samples; other frames on a float plane of
    // their luminance. The plane is the calling thread's kept scratch: a fresh one would cost a page fault
    // for every 4 KiB of it on each call. It goes back to the thread however the call ends.
    thread_local std::vector<float, TNoInitAllocator<float>> scratch;
    struct TScratchLoan {
        std::vector<float, TNoInitAllocator<float>>& Scratch;
        std::vector<float, TNoInitAllocator<float>>& Plane;
        ~TScratchLoan() { Scratch.swap(Plane); }
    } loan{scratch, job.Lum};
    job.Lum.swap(scratch);
    if (job.Bin == 1 && Frame.Channels == 1) {
        job.Samples = Frame.Row(0);
    } else {
        job.Lum.resize(size_t(w) * h);
        ParallelFor(
            0, h - 1, [&job](int32_t a, int32_t b, int32_t band) { job.BuildLuminanceRows(a, b, band); },
            rowsPerBand);
    }

    job.SatLevel = 0.95 * Frame.MaxADU;

    // Background and noise from a raster subsample of the plane.
    const int64_t pixels = int64_t(w) * h;
    const int64_t step = std::max<int64_t>(1, pixels / kBackgroundSamples);
    std::vector<float> samples;
    samples.reserve(size_t(pixels / step + 1));
    for (int64_t i = 0; i < pixels; i += step)
        samples.push_back(job.Samples ? float(job.Samples[i]) : job.Lum[size_t(i)]);
    const int32_t n = int32_t(samples.size());
    const float median = SelectMedian(samples, n);
    for (float& s : samples)
        s = std::fabs(s - median);
    double noise = 1.4826 * double(SelectMedian(samples, n));
    if (!(noise > 0.5)) noise = 0.5;
    job.Background = median;
    job.Noise = noise;
    Stats.Background = job.Background;
    Stats.Noise = job.Noise;

    job.Threshold = job.Background + Sigma * job.Noise;

    // Candidates on parallel bands of rows; the merged list in band order is the raster order.
    const int32_t workers = ParallelWorkerCount();
    job.BandCands.resize(size_t(workers));
    job.BandCounts.assign(size_t(workers), 0);
    ParallelFor(
        job.Margin, h - 1 - job.Margin,
        [&job](int32_t a, int32_t b, int32_t band) { job.FindCandidates(a, b, band); }, rowsPerBand);
    for (int32_t b = 0; b < workers; ++b) {
        const TCandArray& list = job.BandCands[size_t(b)];
        const size_t room = size_t(TDetectJob::kMaxCandidates) - job.Cands.size();
        job.Cands.insert(job.Cands.end(), list.begin(), list.begin() + std::min(room, list.size()));
        if (job.Cands.size() >= size_t(TDetectJob::kMaxCandidates)) break;
    }
    job.BandCands.clear();
    Stats.CandidateCount = int32_t(job.Cands.size());
    ShellSortByScore(job.Cands);
    const int32_t candCount = int32_t(job.Cands.size());

    // Star list: brightest first, no two closer than 2 x Radius.
    {
        TAcceptedGrid accepted(w, h);
        TStar star;
        for (int32_t i = 0; i < candCount && int32_t(Stars.size()) < MaxStars; ++i) {
            const TCand& c = job.Cands[size_t(i)];
            if (accepted.HasNeighbour(c.X, c.Y)) continue;
            if (!job.MeasureStar(i, star)) continue;
            Stars.push_back(star);
            accepted.Add(star.X / job.Bin, star.Y / job.Bin);
        }
    }

    // Measured list: unsaturated stars with no saturated or accepted star in the 3 x 3 cells
    // around theirs, measured ahead in parallel batches.
    {
        const int32_t limit = std::max(MaxMeasured, kMedianStars);
        TMarkGrid grid(w, h);
        for (const TCand& c : job.Cands)
            if (double(c.Peak) >= job.SatLevel) grid.Mark(c.X, c.Y);
        for (int32_t i = 0; i < candCount; ++i) {
            const TCand& c = job.Cands[size_t(i)];
            if (double(c.Peak) < job.SatLevel && !grid.NearMark(c.X, c.Y)) job.Order.push_back(i);
        }
        const int32_t orderCount = int32_t(job.Order.size());
        job.Done.assign(size_t(orderCount), 0);
        job.Ok.assign(size_t(orderCount), 0);
        job.Measured.assign(size_t(orderCount), TStar{});
        int32_t batchEnd = 0;
        int32_t count = 0;
        for (int32_t i = 0; i < orderCount && count < limit; ++i) {
            const TCand& c = job.Cands[size_t(job.Order[size_t(i)])];
            if (grid.NearMark(c.X, c.Y)) continue;
            if (i >= batchEnd) {
                const int32_t ahead = std::max(64, std::min(8192, 4 * (limit - count)));
                batchEnd = int32_t(std::min<int64_t>(int64_t(i) + ahead, orderCount));
                ParallelFor(
                    i, batchEnd - 1,
                    [&job](int32_t a, int32_t b, int32_t band) { job.MeasureRange(a, b, band); }, 16);
            }
            if (!job.Ok[size_t(i)]) continue;
            Measured.push_back(job.Measured[size_t(i)]);
            ++count;
            grid.Mark(c.X, c.Y);
        }
    }

    // Medians of up to 40 measured stars, else of the star list.
    const TStarArray& source = Measured.size() >= 3 ? Measured : Stars;
    if (!source.empty()) {
        const size_t m = std::min<size_t>(kMedianStars, source.size());
        Stats.MedianHfr = MedianOf(source, Measured.size() >= 3 ? m : source.size(), &TStar::HFR);
        Stats.MedianFwhm = MedianOf(source, Measured.size() >= 3 ? m : source.size(), &TStar::FWHM);
    }
    if (!Stars.empty()) Stats.BrightestPeak = Stars.front().Peak;

    if (int32_t(Measured.size()) > std::max(MaxMeasured, 0))
        Measured.resize(size_t(std::max(MaxMeasured, 0)));
}

void DetectStars(TStarArray& Stars, const TQXFrame& Frame, TDetectStats& Stats, int32_t MaxStars,
                 double Sigma) {
    TStarArray measured;
    DetectStarsFull(Stars, Frame, Stats, MaxStars, Sigma, 0, measured);
}
