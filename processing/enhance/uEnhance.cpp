/*
 * Makes an enhanced copy of a 16-bit frame: red and blue are aligned to green, colour halos around
 * bright objects are reduced, and wavelet detail is added for sharpness. EnhanceFrame plainly
 * copies when no setting is active; otherwise ApplyEnhance reads the channels into float planes,
 * runs the steps in that order and writes them back rounded and limited. Alignment comes before
 * the halo step because that step compares the three channels at the same pixel. The parallel
 * passes are small job structs whose bands of rows write to their own rows or their own partial
 * sum, so they need no lock.
 */
#include "enhance/uEnhance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "uParallel.h"

namespace {

constexpr int32_t kMinRows = 64;   // rows per band of every parallel pass
constexpr int32_t kSsdMargin = 12; // keeps every sample inside the plane for shifts up to 11
constexpr int32_t kSearch = 10;    // the coarse search covers -10..10 px
// Size of TSsdJob::Partial, which is indexed by band number; the numbers ParallelFor hands out
// must stay below it.
constexpr int32_t kMaxBands = 64;

// Reflection without repeating the edge, then clamped for planes too small for the reflection.
inline int32_t MirrorIndex(int32_t I, int32_t N) {
    if (I < 0) I = -I;
    // With N = 5, index 6 becomes 2. With N = 2, index 4 becomes -2, which the clamp below turns
    // into 0.
    if (I > N - 1) I = 2 * (N - 1) - I;
    return std::clamp(I, 0, N - 1);
}

// ---- band jobs: the arguments of one parallel pass and its band procedure ----------------------

struct TAtrousJob {
    const float* Src;
    float* Tmp;
    float* Dst;
    int32_t W, H, Step;

    // Weights 1/16, 1/4, 3/8, 1/4, 1/16 add up to 1, so a flat area keeps its value. Step spreads
    // the five samples apart instead of shrinking the image.
    void Horizontal(int32_t First, int32_t Last, int32_t) const {
        const int32_t s = Step, s2 = 2 * Step;
        for (int32_t y = First; y <= Last; ++y) {
            const float* in = Src + size_t(y) * W;
            float* out = Tmp + size_t(y) * W;
            auto at = [&](int32_t x) {
                return 0.0625f * (in[MirrorIndex(x - s2, W)] + in[MirrorIndex(x + s2, W)]) +
                       0.25f * (in[MirrorIndex(x - s, W)] + in[MirrorIndex(x + s, W)]) + 0.375f * in[x];
            };
            // Mirroring is needed just where a sample could leave the row. For W = 10 and Step = 2
            // the fast loop covers x = 4 and 5; for W = 6 both limits are 4 and the whole row is
            // mirrored.
            const int32_t lo = std::min(s2, W), hi = std::max(lo, W - s2);
            for (int32_t x = 0; x < lo; ++x)
                out[x] = at(x);
            for (int32_t x = lo; x < hi; ++x)
                out[x] =
                    0.0625f * (in[x - s2] + in[x + s2]) + 0.25f * (in[x - s] + in[x + s]) + 0.375f * in[x];
            for (int32_t x = hi; x < W; ++x)
                out[x] = at(x);
        }
    }

    // Reads rows of Tmp up to 2 * Step away, which may belong to other bands, so the horizontal
    // pass must be complete before this one starts.
    void Vertical(int32_t First, int32_t Last, int32_t) const {
        for (int32_t y = First; y <= Last; ++y) {
            const float* m2 = Tmp + size_t(MirrorIndex(y - 2 * Step, H)) * W;
            const float* m1 = Tmp + size_t(MirrorIndex(y - Step, H)) * W;
            const float* c0 = Tmp + size_t(y) * W;
            const float* p1 = Tmp + size_t(MirrorIndex(y + Step, H)) * W;
            const float* p2 = Tmp + size_t(MirrorIndex(y + 2 * Step, H)) * W;
            float* out = Dst + size_t(y) * W;
            for (int32_t x = 0; x < W; ++x)
                out[x] = 0.0625f * (m2[x] + p2[x]) + 0.25f * (m1[x] + p1[x]) + 0.375f * c0[x];
        }
    }
};

// Adds one detail layer, the difference between two smoothing levels, to the plane. A positive
// weight sharpens and a negative one softens: a pixel of 100 whose smoothed value is 90 becomes
// 110 at weight 1.
struct TDetailJob {
    float* Plane;
    const float* Finer;
    const float* Coarser;
    int32_t W;
    float Weight;

    void Band(int32_t First, int32_t Last, int32_t) const {
        const size_t a = size_t(First) * W, b = size_t(Last + 1) * W;
        for (size_t i = a; i < b; ++i)
            Plane[i] += Weight * (Finer[i] - Coarser[i]);
    }
};

// Sums the squared differences between green and the gain-corrected channel read at an offset of
// (Dx, Dy). The margin must be larger than the offset, since the samples are not clamped.
struct TSsdJob {
    const float* P;
    const float* G;
    int32_t W;
    int32_t Margin;
    int32_t Dx, Dy;
    double Gain;
    double Partial[kMaxBands] = {};

    void Band(int32_t First, int32_t Last, int32_t BandNo) {
        double sum = 0;
        for (int32_t y = First; y <= Last; ++y) {
            const float* p = P + size_t(y + Dy) * W + Dx;
            const float* g = G + size_t(y) * W;
            for (int32_t x = Margin; x < W - Margin; ++x) {
                const double d = Gain * p[x] - g[x];
                sum += d * d;
            }
        }
        // Each band adds to its own entry; the caller joins them once the pass is over.
        Partial[BandNo] += sum;
    }
};

// Bilinear resampling: the output at x is the source at x + SX, so a positive SX moves the picture
// to the left. Positions outside the plane take the edge values.
struct TShiftJob {
    const float* Src;
    float* Dst;
    int32_t W, H;
    double SX, SY;

    void Band(int32_t First, int32_t Last, int32_t) const {
        // Just below the last index, so that a right neighbour exists: for W = 100 the position
        // ends at 98.999, between columns 98 and 99. For W = 1 the limit is negative and the max
        // with 0 selects column 0.
        const double hiX = W - 1.001, hiY = H - 1.001;
        for (int32_t y = First; y <= Last; ++y) {
            const double sy = std::max(0.0, std::min(y + SY, hiY));
            const int32_t y0 = int32_t(sy), y1 = std::min(y0 + 1, H - 1);
            const double fy = sy - y0;
            const float* r0 = Src + size_t(y0) * W;
            const float* r1 = Src + size_t(y1) * W;
            float* out = Dst + size_t(y) * W;
            for (int32_t x = 0; x < W; ++x) {
                const double sx = std::max(0.0, std::min(x + SX, hiX));
                const int32_t x0 = int32_t(sx), x1 = std::min(x0 + 1, W - 1);
                const double fx = sx - x0;
                const double top = r0[x0] + (r0[x1] - r0[x0]) * fx;
                const double bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
                out[x] = float(top + (bottom - top) * fy);
            }
        }
    }
};

// Pulls red and blue towards the colour expected from the green excess, near bright components.
// Green is read but not changed, and pixels as bright as the objects are left alone.
struct THaloJob {
    float* R;
    const float* G;
    float* B;
    const float* Dist;
    const int32_t* Label;
    const float* Radius;
    int32_t W;
    float Rb, Gb, Bb;
    float KR, KB;
    float M;
    float Strength;

    void Band(int32_t First, int32_t Last, int32_t) const {
        const float hi = 0.6f * M, lo = 0.3f * M;
        for (size_t i = size_t(First) * W, e = size_t(Last + 1) * W; i < e; ++i) {
            const int32_t k = Label[i];
            if (k < 0) continue;
            const float radius = Radius[k], d = Dist[i];
            const float E = G[i] - Gb;
            if (radius < d || E >= hi) continue;
            // Full strength up to 0.3 M, then falling to zero at 0.6 M. With M = 1000, an excess
            // of 450 gives (600 - 450) / 300, half the strength. Dividing by lo works because hi -
            // lo equals lo.
            float h = E <= lo ? Strength : Strength * (hi - E) / lo;
            // Fades out over the last 30 % of the radius, so that no ring shows where the
            // correction ends: for radius 20 and distance 17 the factor is 3 / 6 = 0.5.
            h *= std::min(1.0f, (radius - d) / (0.3f * radius));
            if (h <= 0) continue;
            const float ex = std::max(E, 0.0f);
            // The target is the background plus the green excess times the objects' own red ratio;
            // h = 1 reaches it and smaller values go part of the way.
            R[i] = std::max(0.0f, R[i] - (R[i] - Rb - ex * KR) * h);
            B[i] = std::max(0.0f, B[i] - (B[i] - Bb - ex * KB) * h);
        }
    }
};

// Moves one channel between an interleaved frame and a float plane. Read uses In and Write uses
// Out; the other pointer stays null.
struct TPlaneIOJob {
    const TQXFrame* In;
    TQXFrame* Out;
    float* Plane;
    int32_t Channel;
    float MaxValue;

    void Read(int32_t First, int32_t Last, int32_t) const {
        const int32_t W = In->Width, C = In->Channels;
        for (int32_t y = First; y <= Last; ++y) {
            const uint16_t* s = In->Row(y) + Channel;
            float* p = Plane + size_t(y) * W;
            for (int32_t x = 0; x < W; ++x)
                p[x] = float(s[size_t(x) * C]);
        }
    }

    void Write(int32_t First, int32_t Last, int32_t) const {
        const int32_t W = Out->Width, C = Out->Channels;
        for (int32_t y = First; y <= Last; ++y) {
            uint16_t* d = Out->Row(y) + Channel;
            const float* p = Plane + size_t(y) * W;
            for (int32_t x = 0; x < W; ++x) {
                // nearbyint rounds halves to even in the default rounding mode.
                float v = std::nearbyint(p[x]);
                // Written as a negation so that NaN also becomes 0; converting it to an integer
                // would be undefined.
                if (!(v > 0)) v = 0;
                if (v > MaxValue) v = MaxValue;
                d[size_t(x) * C] = uint16_t(v);
            }
        }
    }
};

void ReadPlane(const TQXFrame& F, int32_t Channel, TPlane& Plane) {
    Plane.resize(size_t(F.PixelCount()));
    TPlaneIOJob job{&F, nullptr, Plane.data(), Channel, 0};
    ParallelFor(
        0, F.Height - 1, [&](int32_t a, int32_t b, int32_t n) { job.Read(a, b, n); }, kMinRows);
}

void WritePlane(TQXFrame& F, int32_t Channel, const TPlane& Plane, float MaxValue) {
    // The cast is needed because Read and Write share the Plane field; Write just reads from it.
    TPlaneIOJob job{nullptr, &F, const_cast<float*>(Plane.data()), Channel, MaxValue};
    ParallelFor(
        0, F.Height - 1, [&](int32_t a, int32_t b, int32_t n) { job.Write(a, b, n); }, kMinRows);
}

} // namespace

// ---- settings ----------------------------------------------------------------------------------

bool HasManualShift(const TEnhanceSettings& S) {
    // The same 0.01 px limit as in ShiftPlane, below which a shift is not carried out.
    return std::fabs(S.ShiftRX) >= 0.01 || std::fabs(S.ShiftRY) >= 0.01 || std::fabs(S.ShiftBX) >= 0.01 ||
           std::fabs(S.ShiftBY) >= 0.01;
}

bool EnhanceIsActive(const TEnhanceSettings& S) {
    return S.AutoRgbAlign || S.HaloPct > 0 || HasManualShift(S) || S.Sharpen0 != 0 || S.Sharpen1 != 0 ||
           S.Sharpen2 != 0;
}

bool IsLargeImage(const TQXFrame& Frame) {
    // Multiplied in 64 bits against overflow; 2000 x 2000 pixels is already large.
    return int64_t(Frame.Width) * Frame.Height > 3999999;
}

// ---- selection ---------------------------------------------------------------------------------

namespace uEnhance {

// Quickselect: narrows the range around K until the value there is in its sorted place. High is
// the last index, not the count, K must lie in 0..High, and the array is left partly reordered.
float SelectNth(float* Values, int32_t High, int32_t K) {
    int32_t l = 0, r = High;
    while (l < r) {
        const float pivot = Values[l + (r - l) / 2];
        int32_t i = l, j = r;
        do {
            while (Values[i] < pivot)
                ++i;
            while (pivot < Values[j])
                --j;
            if (i <= j) {
                std::swap(Values[i], Values[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Now l..j holds values up to the pivot and i..r values from the pivot on. If K lies
        // between j and i, both bounds move, the range becomes empty and Values[K] is the pivot.
        if (j < K) l = i;
        if (K < i) r = j;
    }
    return Values[K];
}

float MedianOf(std::vector<float>& Values) {
    if (Values.empty()) return 0;
    const int32_t n = int32_t(Values.size());
    // For an even count this is the upper of the two middle values: of four values, the third in
    // order. The caller's vector is reordered.
    return SelectNth(Values.data(), n - 1, n / 2);
}

} // namespace uEnhance

// Estimates the background from the outermost rows and columns. The median ignores objects that
// touch the border as long as they cover less than half of it; corner pixels count twice.
float BorderMedian(const float* Plane, int32_t W, int32_t H) {
    std::vector<float> v;
    v.reserve(size_t(2) * (W + H));
    for (int32_t x = 0; x < W; ++x)
        v.push_back(Plane[x]);
    for (int32_t x = 0; x < W; ++x)
        v.push_back(Plane[size_t(H - 1) * W + x]);
    for (int32_t y = 0; y < H; ++y)
        v.push_back(Plane[size_t(y) * W]);
    for (int32_t y = 0; y < H; ++y)
        v.push_back(Plane[size_t(y) * W + W - 1]);
    return uEnhance::MedianOf(v);
}

// ---- wavelets ----------------------------------------------------------------------------------

void AtrousSmooth(const float* Src, float* Tmp, float* Dst, int32_t W, int32_t H, int32_t Step) {
    if (W < 1 || H < 1) return;
    const TAtrousJob job{Src, Tmp, Dst, W, H, Step};
    ParallelFor(
        0, H - 1, [&](int32_t a, int32_t b, int32_t n) { job.Horizontal(a, b, n); }, kMinRows);
    // A second pass over the finished Tmp, which therefore must be a buffer apart from Src and
    // Dst.
    ParallelFor(
        0, H - 1, [&](int32_t a, int32_t b, int32_t n) { job.Vertical(a, b, n); }, kMinRows);
}

// Splits the plane into up to three detail layers and adds each with its weight. Levels above the
// last nonzero weight are not computed, but a zero weight below it still needs its smoothing, as
// the next level starts from that result.
void WaveletSharpen(float* Plane, int32_t W, int32_t H, double Sharpen0, double Sharpen1, double Sharpen2) {
    const double weights[3] = {Sharpen0, Sharpen1, Sharpen2};
    int32_t top = -1;
    for (int32_t l = 0; l < 3; ++l)
        if (weights[l] != 0) top = l;
    if (top < 0 || W < 1 || H < 1) return;
    const size_t n = size_t(W) * H;
    // The detail layers come from a copy taken before any change, so the levels stay independent.
    TPlane finer(Plane, Plane + n), coarser(n), tmp(n);
    for (int32_t l = 0; l <= top; ++l) {
        // Sample distances of 1, 2 and 4 px for the three levels, so each layer holds coarser
        // structures than the one before.
        AtrousSmooth(finer.data(), tmp.data(), coarser.data(), W, H, 1 << l);
        if (weights[l] != 0) {
            const TDetailJob job{Plane, finer.data(), coarser.data(), W, float(weights[l])};
            ParallelFor(
                0, H - 1, [&](int32_t a, int32_t b, int32_t k) { job.Band(a, b, k); }, kMinRows);
        }
        // The smoothed plane becomes the input of the next level; the old one is reused as its
        // output.
        finer.swap(coarser);
    }
}

// ---- channel alignment -------------------------------------------------------------------------

double PeakOffset(double A, double B, double C) {
    // Lowest point of the parabola through the costs at -1, 0 and 1. For A = 4, B = 1, C = 2, k is
    // 4 and the offset 2 * 0.5 / 4 = 0.25, towards the cheaper side. A flat or downward curve
    // gives 0.
    const double k = A - 2 * B + C;
    if (!(k > 1e-12)) return 0;
    return std::clamp((A - C) * 0.5 / k, -0.5, 0.5);
}

double ShiftedSsd(const float* P, const float* G, int32_t W, int32_t H, int32_t Dx, int32_t Dy, int32_t Q,
                  double Gain) {
    const int32_t m = kSsdMargin;
    // Full resolution runs in parallel; a larger Q visits each Qth pixel of each Qth row. Sums of
    // different Q cover different numbers of pixels and must not be compared with each other.
    if (Q == 1) {
        TSsdJob job{P, G, W, m, Dx, Dy, Gain};
        ParallelFor(
            m, H - m - 1, [&](int32_t a, int32_t b, int32_t k) { job.Band(a, b, k); }, kMinRows);
        double sum = 0;
        for (double v : job.Partial)
            sum += v;
        return sum;
    }
    double sum = 0;
    for (int32_t y = m; y < H - m; y += Q) {
        const float* p = P + size_t(y + Dy) * W + Dx;
        const float* g = G + size_t(y) * W;
        for (int32_t x = m; x < W - m; x += Q) {
            const double d = Gain * p[x] - g[x];
            sum += d * d;
        }
    }
    return sum;
}

// Finds where the green picture lies in P: a coarse search over whole pixels, a refinement at full
// resolution, then a fraction from the parabola. The outputs stay 0 on failure, since they are set
// at the very end.
bool MeasureChannelShift(const float* P, const float* G, int32_t W, int32_t H, double& DX, double& DY) {
    DX = DY = 0;
    // Leaves at least 16 pixels in each direction between the two margins.
    if (W < 40 || H < 40) return false;
    double sp = 0, sg = 0;
    const size_t n = size_t(W) * H;
    for (size_t i = 0; i < n; ++i) {
        sp += P[i];
        sg += G[i];
    }
    if (!(sp > 0) || !(sg > 0)) return false;
    // Brings both channels to the same total, so that a difference in colour balance does not
    // count as misalignment.
    const double gain = sg / sp;

    // Keeps the 441 coarse trials affordable: a width of 1920 gives a step of 12, or 158 samples
    // per row.
    const int32_t q = std::max(2, std::max(W, H) / 160);
    double best = 0;
    int32_t dx = 0, dy = 0;
    bool first = true;
    for (int32_t oy = -kSearch; oy <= kSearch; ++oy)
        for (int32_t ox = -kSearch; ox <= kSearch; ++ox) {
            const double c = ShiftedSsd(P, G, W, H, ox, oy, q, gain);
            if (first || c < best) {
                best = c;
                dx = ox;
                dy = oy;
                first = false;
            }
        }
    // A best match on the rim of the search may have its true minimum outside, so it is not taken
    // as a result.
    if (std::abs(dx) == kSearch || std::abs(dy) == kSearch) return false;

    double grid[3][3];
    auto fill = [&] {
        for (int32_t oy = -1; oy <= 1; ++oy)
            for (int32_t ox = -1; ox <= 1; ++ox)
                grid[oy + 1][ox + 1] = ShiftedSsd(P, G, W, H, dx + ox, dy + oy, 1, gain);
    };
    fill();
    for (int32_t oy = -1; oy <= 1; ++oy)
        for (int32_t ox = -1; ox <= 1; ++ox) {
            if (!(grid[oy + 1][ox + 1] < grid[1][1])) continue;
            dx += ox;
            dy += oy;
            // Tested before the refill: with the center below 10 the neighbours reach at most 10,
            // which stays inside the margin.
            if (std::abs(dx) >= kSearch || std::abs(dy) >= kSearch) return false;
            fill();
            // Leaves just the inner loop, so the remaining rows are compared with the refilled
            // grid around the new center.
            break; // on with the next row offset
        }
    DX = dx + PeakOffset(grid[1][0], grid[1][1], grid[1][2]);
    DY = dy + PeakOffset(grid[0][1], grid[1][1], grid[2][1]);
    return true;
}

void ShiftPlane(float* Plane, int32_t W, int32_t H, double SX, double SY) {
    if (std::fabs(SX) < 0.01 && std::fabs(SY) < 0.01) return;
    if (W < 1 || H < 1) return;
    // The result needs its own buffer, because output pixels read neighbours that would otherwise
    // be overwritten already.
    TPlane out(size_t(W) * H);
    const TShiftJob job{Plane, out.data(), W, H, SX, SY};
    ParallelFor(
        0, H - 1, [&](int32_t a, int32_t b, int32_t k) { job.Band(a, b, k); }, kMinRows);
    std::memcpy(Plane, out.data(), out.size() * sizeof(float));
}

void AlignChannels(float* R, const float* G, float* B, int32_t W, int32_t H, const TEnhanceSettings& S,
                   TEnhanceInfo& Info) {
    double rdx = 0, rdy = 0, bdx = 0, bdy = 0;
    if (S.AutoRgbAlign) {
        const bool r = MeasureChannelShift(R, G, W, H, rdx, rdy);
        const bool b = MeasureChannelShift(B, G, W, H, bdx, bdy);
        if (r && b) {
            Info = TEnhanceInfo{true, rdx, rdy, bdx, bdy};
        } else {
            // One failed channel discards both measurements, while the manual shifts below still
            // apply.
            Info = TEnhanceInfo();
            rdx = rdy = bdx = bdy = 0;
        }
    }
    // The measured shift is where to sample, the manual one where to move the picture, hence the
    // minus: measured 1.5 and manual 0.5 sample at x + 1. Joining them resamples the plane once
    // and blurs it less than two passes.
    ShiftPlane(R, W, H, rdx - S.ShiftRX, rdy - S.ShiftRY);
    ShiftPlane(B, W, H, bdx - S.ShiftBX, bdy - S.ShiftBY);
}

void AutoAlignChannels(float* R, const float* G, float* B, int32_t W, int32_t H, TEnhanceInfo& Info) {
    double rdx, rdy, bdx, bdy;
    const bool r = MeasureChannelShift(R, G, W, H, rdx, rdy);
    const bool b = MeasureChannelShift(B, G, W, H, bdx, bdy);
    // Unlike AlignChannels, a failure here leaves Info as it was, and both planes too.
    if (!r || !b) return;
    Info = TEnhanceInfo{true, rdx, rdy, bdx, bdy};
    ShiftPlane(R, W, H, rdx, rdy);
    ShiftPlane(B, W, H, bdx, bdy);
}

// ---- colour halos ------------------------------------------------------------------------------

void LabelComponents(const std::vector<uint8_t>& Mask, int32_t W, int32_t H, std::vector<int32_t>& Labels,
                     std::vector<int32_t>& Areas) {
    // Flood fill with an explicit stack, so that a large area cannot exhaust the call stack.
    // Pixels joined by an edge share a number, which is also the index into Areas; the others keep
    // -1.
    const size_t n = size_t(W) * H;
    Labels.assign(n, -1);
    Areas.clear();
    Areas.reserve(1024);
    std::vector<size_t> stack;
    stack.reserve(1024);
    for (size_t start = 0; start < n; ++start) {
        if (!Mask[start] || Labels[start] >= 0) continue;
        const int32_t k = int32_t(Areas.size());
        int32_t area = 0;
        Labels[start] = k;
        stack.push_back(start);
        while (!stack.empty()) {
            const size_t i = stack.back();
            stack.pop_back();
            ++area;
            const int32_t x = int32_t(i % W), y = int32_t(i / W);
            auto visit = [&](size_t j) {
                if (Mask[j] && Labels[j] < 0) {
                    // Marked when pushed, not when popped, so a pixel enters the stack once.
                    Labels[j] = k;
                    stack.push_back(j);
                }
            };
            // The column tests keep the end of one row from joining the start of the next, which
            // are neighbours in memory.
            if (x > 0) visit(i - 1);
            if (x < W - 1) visit(i + 1);
            if (y > 0) visit(i - W);
            if (y < H - 1) visit(i + W);
        }
        Areas.push_back(area);
    }
}

void SuppressHalo(float* R, const float* G, float* B, int32_t W, int32_t H, double Strength) {
    if (W < 1 || H < 1 || int64_t(W) * H < 64 || !(Strength > 0)) return;
    const size_t n = size_t(W) * H;
    const float rb = BorderMedian(R, W, H), gb = BorderMedian(G, W, H), bb = BorderMedian(B, W, H);
    float emax = 0;
    for (size_t i = 0; i < n; ++i)
        emax = std::max(emax, G[i] - gb);
    if (!(emax > 0)) return;
    // A quarter of the peak green excess separates bright objects from the rest; the median of
    // those pixels then gives a typical brightness that a few peaks hardly move.
    const float t = 0.25f * emax;
    std::vector<float> bright;
    for (size_t i = 0; i < n; ++i)
        if (G[i] - gb >= t) bright.push_back(G[i] - gb);
    if (bright.size() < 4) return;
    const float m = uEnhance::MedianOf(bright);
    double sr = 0, sg = 0, sb = 0;
    for (size_t i = 0; i < n; ++i) {
        const float e = G[i] - gb;
        // The same limit above which THaloJob leaves pixels alone, so the colour ratios come from
        // the objects and not from the pixels to be corrected.
        if (e < 0.6f * m) continue;
        sr += R[i] - rb;
        sg += e;
        sb += B[i] - bb;
    }
    if (!(sg > 0)) return;
    const float kr = float(std::max(0.0, sr / sg)), kb = float(std::max(0.0, sb / sg));
    const float strength = float(std::clamp(Strength, 0.0, 1.0));

    std::vector<uint8_t> mask(n);
    for (size_t i = 0; i < n; ++i)
        mask[i] = G[i] - gb >= t;
    std::vector<int32_t> label, area;
    LabelComponents(mask, W, H, label, area);
    std::vector<float> radius(area.size());
    // Radius of a disc of the same area plus 6 px, at least 16: an area of 1257 gives about 20 + 6
    // = 26, an area of 100 gives 16. It is compared with the distance from the component's edge.
    for (size_t k = 0; k < area.size(); ++k)
        radius[k] = float(std::max(16.0, std::sqrt(area[k] / std::numbers::pi) + 6));

    // Chamfer distance to the nearest bright component, carrying its number along.
    std::vector<float> dist(n);
    for (size_t i = 0; i < n; ++i)
        dist[i] = mask[i] ? 0.0f : 1e9f;
    auto offer = [&](size_t i, size_t j, float step) {
        const float d = dist[j] + step;
        if (d < dist[i]) {
            dist[i] = d;
            label[i] = label[j];
        }
    };
    // This pass carries distances right and down, the next one left and up. Each relies on
    // neighbours already updated in its own scan order, so the loop directions must not be
    // changed.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const size_t i = size_t(y) * W + x;
            if (dist[i] == 0) continue;
            if (x > 0) offer(i, i - 1, 1);
            if (y > 0) offer(i, i - W, 1);
            if (y > 0 && x > 0) offer(i, i - W - 1, 1.414f);
            if (y > 0 && x < W - 1) offer(i, i - W + 1, 1.414f);
        }
    for (int32_t y = H - 1; y >= 0; --y)
        for (int32_t x = W - 1; x >= 0; --x) {
            const size_t i = size_t(y) * W + x;
            if (dist[i] == 0) continue;
            if (x < W - 1) offer(i, i + 1, 1);
            if (y < H - 1) offer(i, i + W, 1);
            if (y < H - 1 && x < W - 1) offer(i, i + W + 1, 1.414f);
            if (y < H - 1 && x > 0) offer(i, i + W - 1, 1.414f);
        }

    const THaloJob job{R, G, B, dist.data(), label.data(), radius.data(), W, rb, gb, bb, kr, kb, m, strength};
    ParallelFor(
        0, H - 1, [&](int32_t a, int32_t b, int32_t k) { job.Band(a, b, k); }, kMinRows);
}

// ---- the whole enhancement ---------------------------------------------------------------------

void ApplyEnhance(TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst, const TEnhanceSettings& S) {
    Info = TEnhanceInfo();
    // Gives Dst its size and format before the planes are written, and makes it a plain copy if
    // the next check returns.
    Dst.Assign(Src);
    const int32_t W = Src.Width, H = Src.Height, C = Src.Channels;
    if (W < 1 || H < 1 || C > 3) return;
    // Alignment and halo need all three planes at once; without them the loop at the end gets by
    // with a single plane.
    const bool colour = C == 3 && (S.AutoRgbAlign || S.HaloPct > 0 || HasManualShift(S));
    const float maxValue = float(std::max(Src.MaxADU, 1));
    if (colour) {
        TPlane planes[3];
        for (int32_t c = 0; c < 3; ++c)
            ReadPlane(Src, c, planes[c]);
        if (S.AutoRgbAlign || HasManualShift(S))
            AlignChannels(planes[0].data(), planes[1].data(), planes[2].data(), W, H, S, Info);
        if (S.HaloPct > 0)
            SuppressHalo(planes[0].data(), planes[1].data(), planes[2].data(), W, H, S.HaloPct / 100.0);
        for (int32_t c = 0; c < 3; ++c) {
            WaveletSharpen(planes[c].data(), W, H, S.Sharpen0, S.Sharpen1, S.Sharpen2);
            WritePlane(Dst, c, planes[c], maxValue);
            // Swapping with an empty plane frees the memory at once, which clear() would not do.
            TPlane().swap(planes[c]);
        }
        return;
    }
    TPlane plane;
    for (int32_t c = 0; c < C; ++c) {
        ReadPlane(Src, c, plane);
        WaveletSharpen(plane.data(), W, H, S.Sharpen0, S.Sharpen1, S.Sharpen2);
        WritePlane(Dst, c, plane, maxValue);
    }
}

void EnhanceFrame(TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst, const TEnhanceSettings& S) {
    // Inactive settings skip the float round trip; Info is reset on both paths, so no shift of an
    // earlier frame remains in it.
    if (EnhanceIsActive(S)) {
        ApplyEnhance(Info, Src, Dst, S);
        return;
    }
    Info = TEnhanceInfo();
    Dst.Assign(Src);
}
