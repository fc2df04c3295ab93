/*
 * Combines up to four single-channel frames, a luminance and three colours, into one 16-bit colour
 * frame. ComposeLRGB estimates the background and noise of each usable channel, then measures
 * brightness ratios between channels, from stars first and from bright pixels where the stars give
 * no answer. The ratios and the caller's factors become one multiplier per channel. A last pass
 * over the rows subtracts the backgrounds, applies the multipliers and, where luminance and colour
 * are both present, rescales each pixel's colour by the luminance. No state outlives a call, so
 * results travel through reference parameters and TComposeInfo.
 */
#include "stack/uColorCompose.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "uParallel.h"

namespace ColorCompose {

// The background is the median and the noise comes from the median absolute deviation, both read
// off histograms, so stars hardly shift them. An empty frame gives background 0 and noise 1.
void EstimateBackground(const TQXFrame& Frame, double& Background, double& Noise) {
    const int64_t N = int64_t(Frame.Width) * Frame.Height;
    // Thins large frames evenly: 6,000,000 pixels give a step of 12 and 500,000 samples, while
    // anything below 1,000,000 pixels is read in full.
    const int64_t Step = std::max<int64_t>(1, N / 500000);
    std::vector<int64_t> Hist(65536, 0);
    int64_t n = 0;
    const uint16_t* D = Frame.Data.data();
    for (int64_t i = 0; i < N; i += Step) {
        ++Hist[D[i]];
        ++n;
    }
    const int64_t Half = n / 2;
    int32_t Bg = 0;
    bool Found = false;
    int64_t Cum = 0;
    for (int32_t v = 0; v < 65536; ++v) {
        Cum += Hist[size_t(v)];
        // With an even count this picks the upper of the two middle values: for 10, 20, 30, 40
        // Half is 2 and the sum first exceeds it at 30.
        if (Cum > Half) {
            Bg = v;
            Found = true;
            break;
        }
    }
    Background = Found ? Bg : 0;
    // Deviations from the background (an integer already), each bin weighted by its count.
    std::vector<int64_t> Dev(65536, 0);
    for (int32_t v = 0; v < 65536; ++v)
        if (Hist[size_t(v)] != 0) Dev[size_t(std::abs(v - Bg))] += Hist[size_t(v)];
    double Mad = -1;
    Cum = 0;
    for (int32_t d = 0; d < 65536; ++d) {
        Cum += Dev[size_t(d)];
        if (Cum > Half) {
            Mad = d;
            break;
        }
    }
    // 1.4826 turns the median deviation of normally distributed noise into a standard deviation,
    // so 10 becomes 14.826. The floor of 1 keeps flat frames from reporting zero noise.
    Noise = Mad < 0 ? 1.0 : std::max(1.0, 1.4826 * Mad);
}

// Reorders the caller's buffer. For 4, 1, 3, 2 the selection puts 3 at index 2 with nothing larger
// before it, so the largest of the front part, 2, is the other middle value and the result is 2.5.
double MedianOfSamples(double* Samples, int32_t Count) {
    if (Count < 1) return 0;
    // Only the middle needs its place: a selection, not a sort, as each star asks twice.
    const int32_t Mid = Count / 2;
    std::nth_element(Samples, Samples + Mid, Samples + Count);
    if (Count % 2 == 1) return Samples[Mid];
    return (*std::max_element(Samples, Samples + Mid) + Samples[Mid]) / 2;
}

// Sums each star in both frames at the same position, less the local background, and divides the
// totals. Returns the number of stars used, or 0 with Ratio left at 1.
int32_t StarFluxRatio(const TQXFrame& A, const TQXFrame& B, const TStarArray& Stars, int32_t Radius,
                      double& Ratio) {
    Ratio = 1;
    const int32_t W = A.Width, H = A.Height;
    if (B.Width != W || B.Height != H || A.Channels != 1 || B.Channels != 1) return 0;
    // For a radius of 4 the star is summed out to 4 pixels and the background taken from beyond 5
    // up to 9; the gap keeps the star's edge out of the background.
    const int32_t r = Radius, m = r + 5;
    const int32_t r2 = r * r, m2 = m * m, ring2 = (r + 1) * (r + 1);
    std::vector<double> BufA(size_t(2 * m + 1) * size_t(2 * m + 1)), BufB(BufA.size());
    double TA = 0, TB = 0;
    int32_t Used = 0;
    for (const TStar& S : Stars) {
        if (S.Saturated) continue;
        const double fx = std::round(S.X), fy = std::round(S.Y);
        // Written as a negation so that NaN coordinates are skipped too. The margin m keeps the
        // whole window inside the frame, which the unchecked row accesses below rely on.
        if (!(fx >= m && fx < W - m && fy >= m && fy < H - m)) continue;
        const int32_t cx = int32_t(fx), cy = int32_t(fy);
        double SA = 0, SB = 0;
        int32_t n = 0, nb = 0;
        bool Sat = false;
        for (int32_t dy = -m; dy <= m; ++dy) {
            const uint16_t* RowA = A.Row(cy + dy);
            const uint16_t* RowB = B.Row(cy + dy);
            for (int32_t dx = -m; dx <= m; ++dx) {
                const int32_t d2 = dx * dx + dy * dy;
                if (d2 > m2) continue;
                const double a = RowA[cx + dx], b = RowB[cx + dx];
                if (d2 <= r2) {
                    SA += a;
                    SB += b;
                    ++n;
                    if (a >= kSaturation || b >= kSaturation) Sat = true;
                } else if (d2 > ring2) {
                    BufA[size_t(nb)] = a;
                    BufB[size_t(nb)] = b;
                    ++nb;
                }
            }
        }
        if (Sat || nb < 8) continue;
        SA -= n * MedianOfSamples(BufA.data(), nb);
        SB -= n * MedianOfSamples(BufB.data(), nb);
        // Only A's sum decides whether a star counts. B's is added even when negative, so both
        // totals cover the same stars.
        if (!(SA <= 0)) {
            TA += SA;
            TB += SB;
            ++Used;
        }
    }
    // Dividing totals lets bright stars weigh more than faint, noisy ones. Totals of 3000 and 1500
    // give 2, the factor that lifts B to A's level.
    if (Used >= 5 && TB > 0) {
        Ratio = std::clamp(TA / TB, 0.05, 20.0);
        return Used;
    }
    return 0;
}

// Fallback without stars: compares all unsaturated pixels where A stands clearly above its
// background. With background 1000 and noise 15, A must exceed 1150. Fewer than 30 such pixels, or
// no net signal in B, returns 0 and a Ratio of 1.
int32_t PixelFluxRatio(const TQXFrame& A, const TQXFrame& B, double BackgroundA, double NoiseA,
                       double BackgroundB, double& Ratio) {
    Ratio = 1;
    if (B.Width != A.Width || B.Height != A.Height || A.Channels != 1 || B.Channels != 1) return 0;
    const int64_t N = int64_t(A.Width) * A.Height;
    const double Level = BackgroundA + 10 * NoiseA;
    double SA = 0, SB = 0;
    int64_t n = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double a = A.Data[size_t(i)], b = B.Data[size_t(i)];
        if (a > Level && a < kSaturation && b < kSaturation) {
            SA += a - BackgroundA;
            SB += b - BackgroundB;
            ++n;
        }
    }
    if (n >= 30 && SB > 0) {
        Ratio = std::clamp(SA / SB, 0.05, 20.0);
        return int32_t(std::min<int64_t>(n, INT32_MAX));
    }
    return 0;
}

bool ChannelRatio(const TQXFrame& A, const TQXFrame& B, const TStarArray& Stars, int32_t Radius,
                  double BackgroundA, double NoiseA, double BackgroundB, double& Ratio) {
    int32_t Used = 0;
    if (!Stars.empty()) Used = StarFluxRatio(A, B, Stars, Radius, Ratio);
    if (Used == 0) Used = PixelFluxRatio(A, B, BackgroundA, NoiseA, BackgroundB, Ratio);
    return Used > 0;
}

// Returns false, leaving Frame untouched, only when no channel has any width. The inputs are still
// read after Frame has been resized, so Frame must not be one of them. Info may be null.
bool ComposeLRGB(const TQXFrame* const Channels[kColorChannels], const TColorStackOptions& Options,
                 TQXFrame& Frame, TComposeInfo* Info) {
    const TQXFrame* Size = nullptr;
    for (int32_t c = 0; c < kColorChannels && !Size; ++c)
        if (Channels[c] && Channels[c]->Width > 0) Size = Channels[c];
    if (!Size) return false;
    const int32_t W = Size->Width, H = Size->Height;

    TComposeInfo I;
    const TQXFrame* Ch[kColorChannels] = {};
    for (int32_t c = 0; c < kColorChannels; ++c) {
        const TQXFrame* F = Channels[c];
        // A channel of another size, or a colour frame, is left out without a message.
        I.Present[c] = F && F->Width == W && F->Height == H && F->Channels == 1;
        if (I.Present[c]) {
            Ch[c] = F;
            EstimateBackground(*F, I.Background[c], I.Noise[c]);
        }
    }
    const bool HasColor = I.Present[ccR] || I.Present[ccG] || I.Present[ccB];
    const bool HasL = I.Present[ccL];
    // ccL is chosen only when no colour is present; star detection and the ratio jobs, which index
    // Ch with the reference, are then skipped.
    I.RefColor = I.Present[ccG] ? ccG : I.Present[ccR] ? ccR : I.Present[ccB] ? ccB : ccL;
    const TColorChannel Ref = I.RefColor;

    TStarArray Stars;
    if (HasColor && (Options.AutoBalance || HasL)) {
        TDetectStats Stats;
        DetectStars(Stars, *Ch[Ref], Stats, 2000, 10.0);
        // A NaN width leaves the radius at its initial value. Otherwise a width of 4 gives 6, and
        // a width of 2 gives 3, raised to 4.
        if (!std::isnan(Stats.MedianFwhm))
            I.Radius = std::clamp(int32_t(std::lround(1.5 * Stats.MedianFwhm)), 4, 16);
        I.Stars = int32_t(Stars.size());
    }
    // The ratios are independent of each other and of the factors: measured side by side.
    struct TRatioJob {
        // Ratio is what B must be multiplied by to match A; without Ok it is not used.
        TColorChannel A, B;
        bool Ok = false;
        double Ratio = 1;
    };
    std::vector<TRatioJob> Jobs;
    if (Options.AutoBalance && HasColor)
        for (TColorChannel c : {ccG, ccR, ccB})
            if (I.Present[c] && c != Ref) Jobs.push_back({Ref, c});
    const bool LumRatio = HasL && HasColor;
    // Must stay the last job pushed, because the luminance step below fetches it with Jobs.back().
    if (LumRatio) Jobs.push_back({ccL, Ref});
    ParallelFor(
        0, int32_t(Jobs.size()) - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t j = First; j <= Last; ++j) {
                TRatioJob& J = Jobs[size_t(j)];
                // Each job writes only its own entry and merely reads the shared frames and stars,
                // so no lock is needed.
                J.Ok = ChannelRatio(*Ch[J.A], *Ch[J.B], Stars, I.Radius, I.Background[J.A], I.Noise[J.A],
                                    I.Background[J.B], J.Ratio);
            }
        },
        1);
    // The luminance job has the reference as its B and is excluded here, or it would overwrite the
    // reference's own factor.
    for (const TRatioJob& J : Jobs)
        if (J.A != ccL && J.Ok) I.Factor[J.B] = J.Ratio;
    // Applied on top of the measured balance, and before the colour noise is worked out, which
    // depends on the final factors.
    I.Factor[ccR] *= Options.FactorR;
    I.Factor[ccB] *= Options.FactorB;

    double LumFactor = 1, ColorNoise = 1;
    if (LumRatio) {
        double Sum = 0;
        int32_t NColor = 0;
        for (TColorChannel c : {ccR, ccG, ccB})
            if (I.Present[c]) {
                const double v = I.Noise[c] * I.Factor[c];
                Sum += v * v;
                ++NColor;
            }
        // Independent noise adds in squares, and the mean below always divides by 3, even with a
        // colour missing. Three channels with scaled noise 12 give about 6.9.
        ColorNoise = std::sqrt(Sum) / 3;
        const TRatioJob& J = Jobs.back();
        if (J.Ok) LumFactor = std::clamp((NColor / 3.0) / J.Ratio / I.Factor[Ref], 0.01, 100.0);
    }
    I.Factor[ccL] = LumFactor;
    I.ColorNoise = ColorNoise;

    Frame.SetSize(W, H, 3);
    Frame.CopyMeta(*Size);
    Frame.SensorType = 1;
    Frame.MaxADU = 65535;
    const double Floor = 3 * ColorNoise;
    const double Bg[kColorChannels] = {I.Background[0], I.Background[1], I.Background[2], I.Background[3]};
    const double Fac[kColorChannels] = {I.Factor[0], I.Factor[1], I.Factor[2], I.Factor[3]};
    auto Store = [](double v) -> uint16_t {
        // The offset of 1000 keeps values below the background from being cut off: -300 is stored
        // as 700, and only -1000 or less becomes 0.
        const double q = v + 1000;
        if (!(q > 0)) return 0; // negative, and NaN
        if (q >= 65535) return 65535;
        // Rounds to the nearest integer, halves to even, as the default rounding mode does: adding
        // 1.5 x 2^52 leaves no bits below the unit. A library call per sample would cost more than
        // the rest of the pass.
        return uint16_t((q + 6755399441055744.0) - 6755399441055744.0);
    };
    ParallelFor(
        0, H - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t y = First; y <= Last; ++y) {
                const uint16_t* Rows[kColorChannels] = {};
                for (int32_t c = 0; c < kColorChannels; ++c)
                    if (Ch[c]) Rows[c] = Ch[c]->Row(y);
                uint16_t* Out = Frame.Row(y);
                for (int32_t x = 0; x < W; ++x) {
                    double r = Rows[ccR] ? (Rows[ccR][x] - Bg[ccR]) * Fac[ccR] : 0;
                    double g = Rows[ccG] ? (Rows[ccG][x] - Bg[ccG]) * Fac[ccG] : 0;
                    double b = Rows[ccB] ? (Rows[ccB][x] - Bg[ccB]) * Fac[ccB] : 0;
                    if (Rows[ccL]) {
                        const double l = (Rows[ccL][x] - Bg[ccL]) * LumFactor;
                        if (HasColor) {
                            const double m = (r + g + b) / 3;
                            // Dividing by a colour mean near zero or below would blow up noise, so
                            // the divisor never drops under three times the colour noise. With a
                            // floor of 21, a mean of 2 and a luminance of 42, the scale is 2
                            // instead of 21.
                            const double d = std::isnan(m) ? Floor : std::max(m, Floor);
                            // One scale for all three keeps their proportions: 30, 60, 90 with
                            // luminance 120 becomes 60, 120, 180, whose mean is the luminance.
                            const double s = std::clamp(l / d, -20.0, 20.0);
                            r *= s;
                            g *= s;
                            b *= s;
                        } else {
                            r = g = b = l;
                        }
                    }
                    Out[3 * x] = Store(r);
                    Out[3 * x + 1] = Store(g);
                    Out[3 * x + 2] = Store(b);
                }
            }
        },
        64);
    if (Info) *Info = I;
    return true;
}

} // namespace ColorCompose
