// Lanczos-3 resampling of planetary frames into the stack's sums, and the rendering of the sums.
#include "planet/uPlanetAccum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "uParallel.h"

// Row i holds the six weights for the fraction i / kLanczosPhases, applied to the samples at
// offsets -2 to +3 from the base pixel. The extra row stands for a fraction of exactly 1, which
// PhaseOf can return by rounding up.
float LanczosTable[kLanczosPhases + 1][6];

void BuildLanczosTable() {
    const double pi = std::numbers::pi;
    for (int32_t i = 0; i <= kLanczosPhases; ++i) {
        const double f = double(i) / kLanczosPhases;
        double raw[6], sum = 0;
        for (int32_t k = 0; k < 6; ++k) {
            const double x = double(k - 2) - f;
            // The formula is 0 / 0 at the centre, where its limit is 1.
            if (std::fabs(x) < 1e-9)
                raw[k] = 1;
            else if (std::fabs(x) >= 3)
                raw[k] = 0;
            else
                raw[k] = 3 * std::sin(pi * x) * std::sin(pi * x / 3) / (pi * pi * x * x);
            sum += raw[k];
        }
        // The raw weights do not quite add up to 1, so they are divided by their sum to keep a
        // flat area at its level. For a fraction of 0.5 the raw sum is about 0.994, and the
        // weights become about 0.024, -0.136, 0.611 and the same mirrored.
        for (int32_t k = 0; k < 6; ++k)
            LanczosTable[i][k] = float(raw[k] / sum);
    }
}

namespace {
// The table row of a sub-pixel fraction 0..1.
// Halves to even without a library call: adding and taking away 1.5 * 2^52 leaves the value
// rounded in the default rounding mode (SSE arithmetic, no excess precision). For |Value| < 2^51.
inline double RoundEven(double Value) {
    // At this size neighbouring doubles are 1 apart, so the addition itself does the rounding: 2.5
    // gives 2 and 3.5 gives 4. The factor 1.5 leaves room for negative values too. Floating-point
    // reassociation must stay off for this code, or the two steps may cancel out.
    constexpr double kShifter = 6755399441055744.0;
    const double t = Value + kShifter;
    return t - kShifter;
}

// Picks the nearest table row instead of interpolating between rows.
int32_t PhaseOf(double Fraction) {
    return std::clamp(int32_t(RoundEven(Fraction * kLanczosPhases)), 0, kLanczosPhases);
}
// Built while the program initialises, before any thread can read it.
const bool kTableBuilt = (BuildLanczosTable(), true);
} // namespace

namespace {

// Where region pixel P lies between the point centres of one axis: the lower point and the
// fraction towards the next.
void FieldAxis(int32_t S, int32_t N, int32_t P, int32_t& I, double& F) {
    // Point centres lie half a cell apart, the first at S / 2. With S = 32 and N = 5, pixel 40
    // gives g = 1.5, so I = 1 and F = 0.5. S must be at least 2, or the step is zero.
    const double step = S / 2;
    const double g = std::clamp((P - S / 2) / step, 0.0, double(N - 1));
    I = std::min(int32_t(g), N - 2);
    F = g - I;
}

// Bilinear blend of four neighbouring points in a row-major grid of NX columns.
inline double FieldAt(const TPlanetField& F, int32_t IX, double FX, int32_t IY, double FY) {
    const float* v = F.Values + size_t(IY) * F.NX + IX;
    const double top = v[0] + (v[1] - v[0]) * FX;
    const double bottom = v[F.NX] + (v[F.NX + 1] - v[F.NX]) * FX;
    return top + (bottom - top) * FY;
}

} // namespace

// Uses the same axis and cell arithmetic as AccumulateRegion, so both see the same field value at
// a region pixel.
double InterpolateField(const TPlanetField& F, int32_t PX, int32_t PY) {
    int32_t ix, iy;
    double fx, fy;
    FieldAxis(F.S, F.NX, PX, ix, fx);
    FieldAxis(F.S, F.NY, PY, iy, fy);
    return FieldAt(F, ix, fx, iy, fy);
}

// Adds one frame to the running sums without clearing them. Without displacement fields the whole
// region shares one sub-pixel phase, so rows are filtered first into RowBuffer and columns after;
// with fields each pixel gets its own 6 x 6 kernel. Dx and Dy must come together, and fields used
// together must share S, NX and NY, because the column positions are worked out once.
void AccumulateRegion(const TPlanetAccumJob& Job, std::vector<double>& Sums, std::vector<float>& Weights,
                      std::vector<float>& RowBuffer) {
    const TQXFrame& src = *Job.Source;
    const int32_t W = src.Width, H = src.Height, C = Job.Channels, RW = Job.RW, RH = Job.RH;
    const int32_t SC = src.Channels; // equals C; frames of another count are rejected earlier
    const uint16_t* data = src.Data.data();
    // Does no bounds check; the callers clamp x and y first.
    auto sample = [&](int32_t x, int32_t y, int32_t c) {
        return float(data[(size_t(y) * W + size_t(x)) * SC + c]);
    };
    // floor rather than a cast, so a negative offset keeps a fraction from 0 to 1: -1.25 gives
    // base -2 and fraction 0.75.
    const int32_t ix0 = int32_t(std::floor(Job.OX)), iy0 = int32_t(std::floor(Job.OY));
    const int32_t phx = PhaseOf(Job.OX - ix0), phy = PhaseOf(Job.OY - iy0);
    const bool twoPass = Job.Dx == nullptr;
    // Six taps need two rows above and three below. Buffer row a holds source row iy0 + a - 2, so
    // output row v reads buffer rows v to v + 5.
    const int32_t bufRows = RH + 5;
    if (twoPass) {
        const size_t need = size_t(bufRows) * RW * C;
        // The buffer only grows, so the caller can pass it again for the next frame without a new
        // allocation.
        if (RowBuffer.size() < need) RowBuffer.resize(need);
        const float* wx = LanczosTable[phx];
        ParallelFor(
            0, bufRows - 1,
            [&](int32_t First, int32_t Last, int32_t) {
                for (int32_t a = First; a <= Last; ++a) {
                    const int32_t sy = std::clamp(iy0 + a - 2, 0, H - 1);
                    float* out = &RowBuffer[size_t(a) * RW * C];
                    for (int32_t i = 0; i < RW; ++i) {
                        const int32_t base = ix0 + i;
                        // The taps run from base - 2 to base + 3. For W = 100, bases 2 to 96 stay
                        // inside the frame; the others repeat the edge pixel.
                        const bool inside = base >= 2 && base <= W - 4;
                        for (int32_t c = 0; c < C; ++c) {
                            float v = 0;
                            for (int32_t k = 0; k < 6; ++k) {
                                const int32_t sx = inside ? base - 2 + k : std::clamp(base - 2 + k, 0, W - 1);
                                v += wx[k] * sample(sx, sy, c);
                            }
                            out[size_t(i) * C + c] = v;
                        }
                    }
                }
            },
            16);
    }
    // Keeps the whole part of a clamped position at W - 2 or less, so the pixel after it exists: W
    // = 640 gives 638.999, pixel 638. The frame must be at least 2 pixels each way, or the clamp
    // gets reversed limits.
    const double xMax = W - 1.001, yMax = H - 1.001;
    // The fields are interpolated from the same column positions on every row.
    const TPlanetField* grid = Job.Dx ? Job.Dx : Job.Weights;
    std::vector<int32_t> colI(grid ? size_t(RW) : 0);
    std::vector<double> colF(colI.size());
    for (size_t w = 0; w < colI.size(); ++w)
        FieldAxis(grid->S, grid->NX, int32_t(w), colI[w], colF[w]);
    ParallelFor(
        0, RH - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            // Scratch for one pixel's channels, created inside the block so that threads do not
            // share it.
            std::vector<float> value(static_cast<size_t>(C));
            for (int32_t v = First; v <= Last; ++v) {
                int32_t rowI = 0;
                double rowF = 0;
                if (grid) FieldAxis(grid->S, grid->NY, v, rowI, rowF);
                for (int32_t w = 0; w < RW; ++w) {
                    double sx = w + Job.OX, sy = v + Job.OY;
                    if (!twoPass) {
                        sx += FieldAt(*Job.Dx, colI[size_t(w)], colF[size_t(w)], rowI, rowF);
                        sy += FieldAt(*Job.Dy, colI[size_t(w)], colF[size_t(w)], rowI, rowF);
                    }
                    // A pixel reaches half a unit around its centre, so W = 640 accepts -0.5 to
                    // 639.5. Written as a negated test, it also skips a NaN position.
                    if (!(sx >= -0.5 && sy >= -0.5 && sx <= W - 0.5 && sy <= H - 0.5)) continue;
                    double u = 1;
                    if (Job.Weights) {
                        u = FieldAt(*Job.Weights, colI[size_t(w)], colF[size_t(w)], rowI, rowF);
                        // Leaves before either array is touched, so Sums and Weights keep counting
                        // the same contributions.
                        if (u < 0.001) continue;
                    }
                    const size_t pix = size_t(v) * RW + w;
                    // Counted once per pixel, not per channel. The sums below are scaled by the
                    // same u, so a sum divided by its weight is the weighted mean.
                    Weights[pix] += float(u);
                    int32_t cx, cy;
                    // In the half-pixel border the shared phase no longer fits, because the
                    // position is clamped there: -0.3 moves to 0, which changes its fraction.
                    // Those pixels take the direct route even in a two-pass run.
                    const bool separable = twoPass && sx >= 0 && sx <= xMax && sy >= 0 && sy <= yMax;
                    if (separable) {
                        cx = ix0 + w;
                        cy = iy0 + v;
                        const float* wy = LanczosTable[phy];
                        for (int32_t c = 0; c < C; ++c) {
                            float s = 0;
                            for (int32_t k = 0; k < 6; ++k)
                                s += wy[k] * RowBuffer[(size_t(v + k) * RW + w) * C + c];
                            value[c] = s;
                        }
                    } else {
                        sx = std::clamp(sx, 0.0, xMax);
                        sy = std::clamp(sy, 0.0, yMax);
                        // The clamped position is not negative, so the cast rounds down as floor
                        // would.
                        const int32_t ix = int32_t(sx), iy = int32_t(sy);
                        const float* wx = LanczosTable[PhaseOf(sx - ix)];
                        const float* wy = LanczosTable[PhaseOf(sy - iy)];
                        // Says that the whole 6 x 6 kernel lies in the frame. Exactly one of the
                        // three cases below then fills value: one channel inside, several channels
                        // inside, or any count near the border.
                        const bool inside = ix > 1 && ix + 3 < W && iy > 1 && iy + 3 < H;
                        if (inside && SC == 1) {
                            const uint16_t* p = data + size_t(iy - 2) * W + size_t(ix - 2);
                            float s = 0;
                            for (int32_t j = 0; j < 6; ++j, p += W)
                                s += wy[j] * (wx[0] * p[0] + wx[1] * p[1] + wx[2] * p[2] + wx[3] * p[3] +
                                              wx[4] * p[4] + wx[5] * p[5]);
                            value[0] = s;
                        }
                        for (int32_t c = 0; c < C && inside && SC > 1; ++c) {
                            const uint16_t* p = data + (size_t(iy - 2) * W + size_t(ix - 2)) * SC + c;
                            float s = 0;
                            for (int32_t j = 0; j < 6; ++j, p += size_t(W) * SC) {
                                float r = 0;
                                for (int32_t k = 0; k < 6; ++k)
                                    r += wx[k] * float(p[k * SC]);
                                s += wy[j] * r;
                            }
                            value[c] = s;
                        }
                        // Near the border taps outside the frame repeat the nearest edge pixel, as
                        // in the row pass.
                        for (int32_t c = 0; c < C && !inside; ++c) {
                            float s = 0;
                            for (int32_t j = 0; j < 6; ++j) {
                                const int32_t yy = std::clamp(iy - 2 + j, 0, H - 1);
                                float r = 0;
                                for (int32_t k = 0; k < 6; ++k) {
                                    const int32_t xx = std::clamp(ix - 2 + k, 0, W - 1);
                                    r += wx[k] * sample(xx, yy, c);
                                }
                                s += wy[j] * r;
                            }
                            value[c] = s;
                        }
                        cx = ix;
                        cy = iy;
                    }
                    // Anti-ringing: nothing leaves the range of the 2 x 2 cell it falls in.
                    const int32_t x0 = std::clamp(cx, 0, W - 1), x1 = std::clamp(cx + 1, 0, W - 1);
                    const int32_t y0 = std::clamp(cy, 0, H - 1), y1 = std::clamp(cy + 1, 0, H - 1);
                    double* sum = &Sums[pix * C];
                    for (int32_t c = 0; c < C; ++c) {
                        const float a = sample(x0, y0, c), b = sample(x1, y0, c);
                        const float d = sample(x0, y1, c), e = sample(x1, y1, c);
                        // With cell values 100, 120, 110 and 900, an undershoot to 60 is raised to
                        // 100 and an overshoot to 950 is cut to 900.
                        const float lo = std::min(std::min(a, b), std::min(d, e));
                        const float hi = std::max(std::max(a, b), std::max(d, e));
                        // Each row block writes only its own pixels of Sums and Weights, so the
                        // blocks need no lock.
                        sum[c] += u * double(std::clamp(value[c], lo, hi));
                    }
                }
            }
        },
        16);
}
