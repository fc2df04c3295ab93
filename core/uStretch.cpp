/*
 * Turns a camera frame into an 8-bit screen picture by counting its samples, deriving black, white
 * and midtone points from the counts, and painting through lookup tables. ComputeHistogram comes
 * first, because the automatic stretches and the colour balance read its counts and medians
 * instead of sorting samples. Their parameters meet in BuildDisplayLut, which folds the
 * per-channel stretch and the global one into a byte table per colour, and RenderFrame paints with
 * those tables. Loops over rows run through ParallelFor with per-band storage that is merged
 * afterwards. A THistogram carries its own scratch tables, so two threads must not fill the same
 * one at once.
 */
#include "uStretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "uParallel.h"

namespace {

// Per-band scratch is indexed by band number, which stays below the worker budget.
size_t BandSlots() {
    // A split call numbers its bands from 0 to at most the budget minus one, so a budget of 16
    // uses slots 0 to 15 and leaves one spare.
    return size_t(std::max(ParallelWorkerCount(), 1)) + 1;
}

double Clamp01(double v) {
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4. The
// value must fit in 32 bits.
int32_t RoundI(double v) {
    return int32_t(std::nearbyint(v));
}

// The window around Level widens by one value to each side per step while it holds no more
// than Half; answers the larger distance reached.
int32_t WidenWindow(const std::vector<int32_t>& Counts, int32_t High, int32_t Level, int64_t Half) {
    // Level must lie in 0..High, and High must be a valid index. With Counts {1, 2, 5, 2, 1},
    // Level 2 and Half 5, the window first holds 5, widens once to hold 9, and the answer is 1.
    // With Half set to half the samples and Level to the median, this is the median absolute
    // deviation.
    int32_t lo = Level, hi = Level;
    int64_t inside = Counts[size_t(Level)];
    while (inside <= Half && (lo > 0 || hi < High)) {
        // At an end of the range one side stops while the other goes on, which is why the two
        // distances can differ at the return.
        if (lo > 0) inside += Counts[size_t(--lo)];
        if (hi < High) inside += Counts[size_t(++hi)];
    }
    return std::max(Level - lo, hi - Level);
}

// Finds the value at zero-based position N of the sorted samples without sorting them. Counts {2,
// 0, 3} with N = 2 give running sums 2, 2 and 5, so the answer is 2. Fallback is returned when N
// is not below the number of samples.
int32_t FirstAbove(const std::vector<int32_t>& Counts, int64_t N, int32_t Fallback) {
    int64_t cum = 0;
    for (size_t i = 0; i < Counts.size(); ++i) {
        cum += Counts[i];
        if (cum > N) return int32_t(i);
    }
    return Fallback;
}

// The smallest right shift that brings MaxADU down to 255 or less: 0 for 255, 4 for 4095 and 8 for
// 65535.
int ShiftFor(int32_t MaxADU) {
    int s = 0;
    while ((MaxADU >> s) > 255)
        ++s;
    return s;
}

// Bins, Count, Sum, Min and Max of one colour from its full counts.
void Summarise(const std::vector<int32_t>& Counts, int Shift, int32_t* Bins, int64_t* Count, int64_t* Sum,
               int32_t* Min, int32_t* Max) {
    for (size_t v = 0; v < Counts.size(); ++v) {
        const int32_t c = Counts[v];
        if (!c) continue;
        // Adds to what Bins already holds, so the caller clears it first. Several neighbouring
        // values share a bin when Shift is above 0.
        Bins[v >> Shift] += c;
        // A null Count skips the other three outputs as well; they may then be null too.
        if (Count) {
            *Count += c;
            *Sum += int64_t(c) * int64_t(v);
            *Min = std::min(*Min, int32_t(v));
            *Max = std::max(*Max, int32_t(v));
        }
    }
}

} // namespace

TStretchParams DefaultStretch() {
    return TStretchParams{};
}

void DefaultChannelStretch(TChannelStretch& P) {
    P.fill(TStretchParams{});
}

bool IsBitmap32(const TBitmap32& Bitmap) {
    return Bitmap.Width > 0 && Bitmap.Height > 0 && Bitmap.BitsPerPixel == 32;
}

void PrepareBitmap32(TBitmap32& Bitmap, int32_t W, int32_t H) {
    Bitmap.BitsPerPixel = 32;
    // A bitmap that already fits keeps its memory and its old pixels, so the caller has to paint
    // the full area. Negative sizes end with an empty pixel buffer.
    if (Bitmap.Width != W || Bitmap.Height != H || Bitmap.Pixels.size() != size_t(W) * size_t(H)) {
        Bitmap.Width = W;
        Bitmap.Height = H;
        Bitmap.Pixels.resize(size_t(std::max(W, 0)) * size_t(std::max(H, 0)));
    }
}

// The midtone curve keeps 0 and 1 in place and sends M to 0.5: X = 0.25 with M = 0.25 gives
// -0.1875 / -0.375 = 0.5. M = 0.5 changes nothing, and the curve for 1 - M undoes the curve for M.
// For M strictly between 0 and 1 the denominator stays negative, so it cannot reach zero here.
double MidtoneTransfer(double X, double M) {
    if (X <= 0) return 0;
    if (X >= 1) return 1;
    return (M - 1) * X / ((2 * M - 1) * X - M);
}

void ComputeHistogram(const TQXFrame& Frame, THistogram& Hist) {
    // At least 1, because later code divides by it and the tables need a valid top value.
    const int32_t maxAdu = Frame.MaxADU > 0 ? Frame.MaxADU : 1;
    const bool colour = Frame.Channels == 3 || Frame.IsBayer();
    const size_t nv = size_t(maxAdu) + 1;
    Hist.Channels = colour ? 3 : 1;
    Hist.MaxADU = maxAdu;
    std::memset(Hist.Bins, 0, sizeof Hist.Bins);
    for (int c = 0; c < 3; ++c) {
        Hist.Count[c] = Hist.Sum[c] = 0;
        // The highest 32-bit value lets the first counted sample replace it. A colour without
        // samples keeps it, and so does a mono frame, whose per-colour figures are not gathered.
        Hist.Min[c] = 2147483647;
        Hist.Max[c] = 0;
    }
    Hist.Full.assign(nv, 0);
    // Empty per-colour counts mark a mono histogram; ChannelSigma and AutoStretchChannel test for
    // that before they index them.
    for (auto& f : Hist.FullCh) {
        if (colour)
            f.assign(nv, 0);
        else
            f.clear();
    }
    Hist.Total = Frame.Width > 0 && Frame.Height > 0 ? Frame.SampleCount() : 0;
    if (Hist.Total == 0) return;

    // Per band: one table per colour, two interleaved for mono to keep equal neighbouring
    // samples from waiting on each other's increments. The tables stay with the histogram and
    // are only cleared for the next frame; a band sizes its own on first use, so only the bands
    // that run cost memory.
    constexpr size_t kTables = 3;
    const size_t tables = colour ? 3 : 2;
    THistogramScratch& scratch = Hist.Scratch;
    const size_t slots = BandSlots();
    if (scratch.Tables.size() < slots * kTables) scratch.Tables.resize(slots * kTables);
    if (scratch.Used.size() < slots) scratch.Used.resize(slots);
    // Cleared before the loop because fewer bands may run this time than last time, and their old
    // tables must stay out of the merge.
    std::fill(scratch.Used.begin(), scratch.Used.end(), uint8_t(0));
    struct TContext {
        const TQXFrame& Frame;
        THistogramScratch& Scratch;
        size_t Tables, Values;
        bool Colour;
        // Samples above the top value are counted at the top value, which keeps the index inside
        // the table. Samples have 16 bits, so a limit of 65535 loses nothing.
        uint16_t Mx;
    } ctx{Frame, scratch, tables, nv, colour, uint16_t(maxAdu > 65535 ? 65535 : maxAdu)};
    // The body captures one pointer, which the loop's function object holds without allocating.
    ParallelFor(
        0, Frame.Height - 1,
        [c = &ctx](int32_t first, int32_t last, int32_t band) {
            const TQXFrame& frame = c->Frame;
            const int32_t W = frame.Width, C = frame.Channels;
            const uint16_t mx = c->Mx;
            // Tables of a band lie side by side with a stride of three, also for mono: band 2 owns
            // entries 6 to 8. Since no two bands share a table, the increments need no lock.
            std::vector<int32_t>* t = &c->Scratch.Tables[size_t(band) * kTables];
            for (size_t k = 0; k < c->Tables; ++k)
                t[k].assign(c->Values, 0);
            c->Scratch.Used[size_t(band)] = 1;
            for (int32_t y = first; y <= last; ++y) {
                const uint16_t* s = frame.Row(y);
                if (!c->Colour) {
                    int32_t* a = t[0].data();
                    int32_t* b = t[1].data();
                    const size_t n = size_t(W);
                    size_t x = 0;
                    for (; x + 1 < n; x += 2) {
                        ++a[std::min(s[x], mx)];
                        ++b[std::min(s[x + 1], mx)];
                    }
                    // The last sample of an odd width has no partner in the pair loop.
                    if (x < n) ++a[std::min(s[x], mx)];
                } else if (C == 3) {
                    int32_t* r = t[0].data();
                    int32_t* g = t[1].data();
                    int32_t* bl = t[2].data();
                    for (int32_t x = 0; x < W; ++x, s += 3) {
                        ++r[std::min(s[0], mx)];
                        ++g[std::min(s[1], mx)];
                        ++bl[std::min(s[2], mx)];
                    }
                } else {
                    // Along a mosaic row two colours alternate, so the colours at columns 0 and 1
                    // serve the entire row. They are looked up again per row because the next row
                    // holds another pair.
                    const int32_t c0 = BayerColorAt(frame, 0, y), c1 = BayerColorAt(frame, 1, y);
                    int32_t* a = t[c0].data();
                    int32_t* b = t[c1].data();
                    int32_t x = 0;
                    for (; x + 1 < W; x += 2) {
                        ++a[std::min(s[x], mx)];
                        ++b[std::min(s[x + 1], mx)];
                    }
                    if (x < W) ++a[std::min(s[x], mx)];
                }
            }
        },
        64);
    // Only the bands that counted this frame are added: the others hold an earlier frame.
    for (size_t b = 0; b < slots; ++b) {
        if (!scratch.Used[b]) continue;
        const std::vector<int32_t>* t = &scratch.Tables[b * kTables];
        if (!colour) {
            for (size_t k = 0; k < 2; ++k)
                for (size_t v = 0; v < nv; ++v)
                    Hist.Full[v] += t[k][v];
        } else {
            for (size_t c = 0; c < 3; ++c) {
                auto& f = Hist.FullCh[c];
                for (size_t v = 0; v < nv; ++v)
                    f[v] += t[c][v];
            }
        }
    }
    // For colour, Full is the sum over the three colours, so its counts add up to Total just as
    // they do for mono.
    if (colour)
        for (size_t c = 0; c < 3; ++c)
            for (size_t v = 0; v < nv; ++v)
                Hist.Full[v] += Hist.FullCh[c][v];
    const int shift = ShiftFor(maxAdu);
    if (!colour) {
        Summarise(Hist.Full, shift, Hist.Bins[0], nullptr, nullptr, nullptr, nullptr);
    } else {
        for (int c = 0; c < 3; ++c)
            Summarise(Hist.FullCh[size_t(c)], shift, Hist.Bins[c], &Hist.Count[c], &Hist.Sum[c], &Hist.Min[c],
                      &Hist.Max[c]);
    }
    int64_t sum = 0;
    // -1 means that no value has been seen yet. Values are visited in rising order, so the first
    // one with a count is the minimum and the last one is the maximum.
    Hist.MinAll = -1;
    for (size_t v = 0; v < nv; ++v) {
        if (!Hist.Full[v]) continue;
        if (Hist.MinAll < 0) Hist.MinAll = int32_t(v);
        Hist.MaxAll = int32_t(v);
        sum += int64_t(Hist.Full[v]) * int64_t(v);
    }
    Hist.Mean = double(sum) / double(Hist.Total);
}

// A position past the last sample answers the highest value the table covers.
int32_t HistogramLevel(const THistogram& Hist, int64_t N) {
    return FirstAbove(Hist.Full, N, Hist.Full.empty() ? 0 : int32_t(Hist.Full.size()) - 1);
}

// Position Total / 2 counts from zero, so an even number of samples gives the upper of the two
// middle ones: the third of four.
int32_t HistogramMedian(const THistogram& Hist) {
    return Hist.Total == 0 ? 0 : HistogramLevel(Hist, Hist.Total / 2);
}

int32_t ChannelMedian(const THistogram& Hist, int32_t Ch) {
    if (Hist.Channels != 3 || Ch < 0 || Ch > 2 || Hist.Count[Ch] == 0) return 0;
    return FirstAbove(Hist.FullCh[size_t(Ch)], Hist.Count[Ch] / 2, 0);
}

// Estimates the noise around Level as 1.4826 times the half-width of the window holding more than
// half the samples, the usual factor from median absolute deviation to standard deviation for
// normal noise. A half-width of 3 gives about 4.45. The result is at least 1, so thresholds built
// on it keep some distance from the background even in a flat frame.
double ChannelSigma(const THistogram& Hist, int32_t Ch, int32_t Level) {
    if (Ch < 0 || Ch > 2 || Hist.FullCh[size_t(Ch)].empty()) return 1;
    const auto& counts = Hist.FullCh[size_t(Ch)];
    const int32_t high = int32_t(counts.size()) - 1;
    Level = std::clamp(Level, 0, high);
    return std::max(1.0, 1.4826 * WidenWindow(counts, high, Level, Hist.Count[Ch] / 2));
}

// Places black relative to the median, then picks the midtone that brings the median to Target.
// For MaxADU 1000, median 100, deviation 10, ShadowSigma -2.8 and Target 0.25, Black is (100 -
// 41.5) / 1000 = 0.0585. Unusable input returns the default parameters.
TStretchParams AutoStretchFromHistogram(const std::vector<int32_t>& Counts, int32_t High, int64_t Total,
                                        int32_t MaxADU, int32_t Median, double Target, double ShadowSigma) {
    TStretchParams p;
    if (Total < 1 || Counts.empty() || MaxADU < 1) return p;
    High = std::clamp(High, 0, int32_t(Counts.size()) - 1);
    const int32_t med = std::clamp(Median, 0, High);
    // A deviation of at least 1 keeps black apart from the median when more than half the samples
    // have the same value.
    const int32_t mad = std::max(1, WidenWindow(Counts, High, med, Total / 2));
    p.Black = Clamp01((med + ShadowSigma * 1.4826 * mad) / MaxADU);
    p.White = 1;
    // The median's position between black and white, 0.0415 / 0.9415 = 0.0441 in the example
    // above.
    double x = (double(med) / MaxADU - p.Black) / (1 - p.Black);
    if (x <= 0)
        x = 0;
    else if (x >= 1)
        x = 1;
    else if (Target != 0.5)
        x = MidtoneTransfer(x, Target);
    // Keeps the midtone off 0 and 1, where the curve degenerates into a step.
    p.Midtone = std::clamp(x, 0.0001, 0.9999);

    // Bright compact objects (planets, the Moon) would burn out: go linear up to just above the
    // 99.95th percentile instead.
    const double e = p.Midtone != 0.5 ? MidtoneTransfer(0.98, 1 - p.Midtone) : 0.98;
    // The sample value that the stretch would show at 98 % brightness, found by running the curve
    // backwards with 1 - Midtone. In the example e is about 0.8715 and l98 is 879.
    const double l98 = std::ceil(MaxADU * ((p.White - p.Black) * e + p.Black));
    // Samples from here up count as clearly brighter than the background: 7.413 is five times
    // 1.4826, so the example starts at 175.
    const double s = std::ceil(med + 7.413 * mad);
    if (s < l98) {
        int64_t all = 0, above = 0;
        for (int32_t v = std::max(int32_t(s), 0); v <= High; ++v) {
            all += Counts[size_t(v)];
            if (v >= l98) above += Counts[size_t(v)];
        }
        // Both tests must hold: at least 100 nearly white samples, and more than 40 % of the
        // bright ones among them. A few saturated stars fail the first test, and a wide spread of
        // brightness fails the second.
        if (above > 99 && 0.4 * double(all) < double(above)) {
            const int32_t pct = FirstAbove(Counts, int64_t(std::nearbyint(double(Total) * 0.9995)), High);
            const double t =
                std::max((double(std::min(pct, High)) / MaxADU - p.Black) * 1.05 + p.Black, p.Black + 0.01);
            // White lies 5 % further from black than the percentile does, at least 0.01 above
            // black and at most 1. With Black 0.0585 and a percentile of 900 out of 1000 it
            // becomes 0.942.
            p.White = std::min(t, 1.0);
            p.Midtone = 0.5;
        }
    }
    return p;
}

TStretchParams StretchFromCounts(const std::vector<int32_t>& Counts, int32_t High, int64_t Total,
                                 int32_t MaxADU, int32_t Median, double Target, double ShadowSigma) {
    TStretchParams p = AutoStretchFromHistogram(Counts, High, Total, MaxADU, Median, Target, ShadowSigma);
    p.Shift = 0;
    return p;
}

// Replaces P completely, including a Shift set earlier; an empty histogram gives the defaults.
void AutoStretch(TStretchParams& P, const THistogram& Hist, double Target, double ShadowSigma) {
    if (Hist.Total == 0 || Hist.Full.empty()) {
        P = DefaultStretch();
        return;
    }
    P = StretchFromCounts(Hist.Full, int32_t(Hist.Full.size()) - 1, Hist.Total, Hist.MaxADU,
                          HistogramMedian(Hist), Target, ShadowSigma);
}

void AutoStretchChannel(TStretchParams& P, const THistogram& Hist, int32_t Ch, double Target,
                        double ShadowSigma) {
    // Without usable counts for this colour, the stretch comes from the combined counts, so a mono
    // frame still gets a sensible result.
    if (Hist.Channels != 3 || Ch < 0 || Ch > 2 || Hist.Count[Ch] == 0 || Hist.FullCh[size_t(Ch)].empty()) {
        AutoStretch(P, Hist, Target, ShadowSigma);
        return;
    }
    const auto& counts = Hist.FullCh[size_t(Ch)];
    P = StretchFromCounts(counts, int32_t(counts.size()) - 1, Hist.Count[Ch], Hist.MaxADU,
                          ChannelMedian(Hist, Ch), Target, ShadowSigma);
}

// Finds gains that make bright, unsaturated parts neutral, and offsets that bring the backgrounds
// together. Hist must belong to Frame, since the medians and thresholds are compared with its
// samples. Pixels take part when green is more than 10 sigma above its background and no colour
// reaches 95 % of MaxADU, as a clipped colour would distort the ratio.
void AutoColorBalance(TChannelStretch& P, const TQXFrame& Frame, const THistogram& Hist) {
    DefaultChannelStretch(P);
    if (Hist.Channels != 3 || Frame.Width < 2 || Frame.Height < 2) return;
    double bg[3];
    for (int c = 0; c < 3; ++c)
        bg[c] = ChannelMedian(Hist, c);
    const double sigma = ChannelSigma(Hist, 1, RoundI(bg[1]));
    const double lo = bg[1] + 10 * sigma;
    const double hi = std::nearbyint(Hist.MaxADU * 0.95);
    // Sums are kept in integers of twice the values (a mosaic's green is the mean of two), so
    // the bands can add up their parts in any order and give the same result.
    const int64_t lo2 = int64_t(std::floor(2 * lo)); // 2G > 2lo  <=>  2G > floor(2lo) for integer 2G
    const int64_t hi2 = int64_t(2 * hi);
    const int64_t bg2[3] = {int64_t(2 * bg[0]), int64_t(2 * bg[1]), int64_t(2 * bg[2])};
    struct Part {
        int64_t Excess[3] = {0, 0, 0};
        int64_t N = 0;
    };
    const bool rgb = Frame.Channels == 3;
    // For a mosaic the loop counts rows of 2 x 2 blocks, and an odd last row or column is left
    // out.
    const int32_t rows = rgb ? Frame.Height : Frame.Height / 2;
    std::vector<Part> parts(BandSlots());
    // The colour of each site of a 2 x 2 block; blocks start at even positions, so one table
    // serves the whole frame.
    int site[2][2];
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
            site[dy][dx] = BayerColorAt(Frame, dx, dy);
    ParallelFor(
        0, rows - 1,
        [&](int32_t first, int32_t last, int32_t band) {
            Part& part = parts[size_t(band)];
            auto take = [&](int64_t r2, int64_t g2, int64_t b2) {
                if (g2 > lo2 && r2 < hi2 && g2 < hi2 && b2 < hi2) {
                    part.Excess[0] += r2 - bg2[0];
                    part.Excess[1] += g2 - bg2[1];
                    part.Excess[2] += b2 - bg2[2];
                    ++part.N;
                }
            };
            for (int32_t r = first; r <= last; ++r) {
                if (rgb) {
                    const uint16_t* s = Frame.Row(r);
                    for (int32_t x = 0; x < Frame.Width; ++x, s += 3)
                        take(2 * s[0], 2 * s[1], 2 * s[2]);
                    continue;
                }
                const uint16_t* row[2] = {Frame.Row(2 * r), Frame.Row(2 * r + 1)};
                for (int32_t x = 0; x + 1 < Frame.Width; x += 2) {
                    int64_t v[3] = {0, 0, 0};
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx)
                            v[site[dy][dx]] += row[dy][x + dx];
                    // v[1] already holds two green samples and so is twice their mean; red and
                    // blue have one sample each and are doubled to match.
                    take(2 * v[0], v[1], 2 * v[2]);
                }
            }
        },
        64);
    double excess[3] = {0, 0, 0};
    int64_t n = 0;
    for (const Part& p : parts) {
        for (int c = 0; c < 3; ++c)
            excess[c] += double(p.Excess[c]) / 2;
        n += p.N;
    }
    double gain[3] = {1, 1, 1};
    // Below 30 accepted pixels the gains stay 1 and just the backgrounds are aligned. Otherwise a
    // colour whose excess is half that of green gets gain 2, within 0.05 to 20.
    if (n > 29 && excess[1] > 0)
        for (int c = 0; c < 3; ++c)
            if (excess[c] > 0) gain[c] = std::clamp(excess[1] / excess[c], 0.05, 20.0);
    for (int c = 0; c < 3; ++c) {
        // Chosen so that the colour's background lands on the green one after scaling. With
        // backgrounds 200 and 100, gain 2 and MaxADU 1000, Black is 0.15 and White 0.65; a sample
        // of 200 then maps to (0.2 - 0.15) / 0.5 = 0.1, the same as green's 100.
        P[size_t(c)].Black = (bg[c] - bg[1] / gain[c]) / Hist.MaxADU;
        P[size_t(c)].White = P[size_t(c)].Black + 1 / gain[c];
        P[size_t(c)].Midtone = 0.5;
        P[size_t(c)].Shift = 0;
    }
}

// Copies Src and replaces the shifts so that the three medians coincide with green's. Medians of
// 120, 100 and 90 out of 1000 give shifts of -0.02, 0 and 0.01. A mono histogram leaves the copy
// as it is.
void MatchChannelBackgrounds(TChannelStretch& Dst, const THistogram& Hist, const TChannelStretch& Src) {
    Dst = Src;
    if (Hist.Channels != 3) return;
    const int32_t g = ChannelMedian(Hist, 1);
    for (int c = 0; c < 3; ++c)
        Dst[size_t(c)].Shift = double(g - ChannelMedian(Hist, c)) / std::max(Hist.MaxADU, 1);
}

void BuildDisplayLut(const TStretchParams& Global, const TChannelStretch& PerChannel, int32_t MaxADU,
                     TRgbLUT& Luts) {
    if (MaxADU < 1) MaxADU = 1;
    // The lower bound prevents a division by zero when white is not above black; the stretch then
    // acts as a hard step.
    const double gRange = std::max(Global.White - Global.Black, 0.000001);
    for (size_t c = 0; c < 3; ++c) {
        const TStretchParams& p = PerChannel[c];
        const double range = std::max(p.White - p.Black, 0.000001);
        TByteLUT& lut = Luts[c];
        lut.resize(size_t(MaxADU) + 1);
        for (int32_t k = 0; k <= MaxADU; ++k) {
            // The shift is added before black is taken off, so it moves the samples and not the
            // output. The channel's result is the input of the global stretch below, and the order
            // matters because both curves can be nonlinear.
            double v = (double(k) / MaxADU + p.Shift - p.Black) / range;
            v = v <= 0 ? 0 : v >= 1 ? 1 : (p.Midtone != 0.5 ? MidtoneTransfer(v, p.Midtone) : v);
            double w = (v - Global.Black) / gRange;
            w = w <= 0 ? 0 : w >= 1 ? 1 : (Global.Midtone != 0.5 ? MidtoneTransfer(w, Global.Midtone) : w);
            lut[size_t(k)] = uint8_t(std::nearbyint(w * 255));
        }
    }
}

void RenderFrame(const TQXFrame& Frame, const TRgbLUT& Luts, bool Debayer, TBitmap32& Bitmap) {
    // Nothing to paint or no tables: the bitmap keeps its former size and content.
    if (Frame.Width < 1 || Frame.Height < 1 || Luts[0].empty()) return;
    const bool colour = Frame.Channels == 3;
    // A mosaic with Debayer off, or too small for one 2 x 2 block, is painted as grey from its raw
    // samples.
    const bool mosaic = Frame.IsBayer() && Debayer && Frame.Width >= 2 && Frame.Height >= 2;
    // Every table used is looked up no further than the shortest of them.
    size_t len = Luts[0].size();
    if (colour || mosaic) {
        len = std::min({len, Luts[1].size(), Luts[2].size()});
    } else {
        len = std::min(len, Luts[1].size());
    }
    if (len == 0) return;
    PrepareBitmap32(Bitmap, Frame.Width, Frame.Height);
    // Samples above the last table entry are painted with that entry, so tables shorter than the
    // sample range do no harm.
    const uint16_t last = uint16_t(std::min<size_t>(len - 1, 65535));
    // Tables of whole pixels, so that painting is one or three lookups and an OR per pixel. They
    // are kept by the calling thread: the live view paints every frame with tables of one size.
    thread_local std::vector<uint32_t> px[3];
    for (size_t c = 0; c < 3; ++c) {
        if (!(colour || mosaic) && c != 1) continue;
        px[c].resize(size_t(last) + 1);
        for (size_t k = 0; k <= last; ++k) {
            const uint32_t v = Luts[c][k];
            // Colour tables put the byte at bits 16, 8 or 0, to be joined with OR. The grey table
            // repeats it in three bytes and includes the opaque top byte: 0x80 becomes 0xFF808080.
            px[c][k] = (colour || mosaic) ? (v << (16 - 8 * c)) : (0xFF000000u | v * 0x010101u);
        }
    }
    struct TContext {
        const TQXFrame& Frame;
        TBitmap32& Bitmap;
        // The bodies must reach the tables through these pointers. The vectors are thread-local,
        // so a body that named px on a pool thread would get that thread's own vectors, not the
        // ones filled here.
        const uint32_t* Px[3];
        uint16_t Last;
        bool Colour;
    } ctx{Frame, Bitmap, {px[0].data(), px[1].data(), px[2].data()}, last, colour};
    // The bodies capture one pointer, which the loop's function object holds without allocating.
    const int32_t H = Frame.Height;
    if (mosaic) {
        const int32_t blockRows = (H + 1) / 2;
        ParallelFor(
            0, blockRows - 1,
            [c = &ctx](int32_t first, int32_t last2, int32_t) {
                const TQXFrame& Frame = c->Frame;
                const int32_t W = Frame.Width, H = Frame.Height;
                const uint16_t last = c->Last;
                for (int32_t by = first; by <= last2; ++by) {
                    const int32_t y = std::min(by * 2, H - 2);
                    const uint16_t* r0 = Frame.Row(y);
                    const uint16_t* r1 = Frame.Row(y + 1);
                    uint32_t* o0 = c->Bitmap.ScanLine(y);
                    uint32_t* o1 = c->Bitmap.ScanLine(y + 1);
                    for (int32_t bx = 0; bx < W; bx += 2) {
                        // An odd width moves the last block one column back to stay inside the
                        // row: at width 5 it covers columns 3 and 4, and column 3 is painted
                        // again.
                        const int32_t x = std::min(bx, W - 2);
                        uint32_t sum[3] = {0, 0, 0}, cnt[3] = {0, 0, 0};
                        const uint16_t v[4] = {r0[x], r0[x + 1], r1[x], r1[x + 1]};
                        // Asked for each site, because a moved block can start at an odd position,
                        // where the colour order differs.
                        const int col[4] = {BayerColorAt(Frame, x, y), BayerColorAt(Frame, x + 1, y),
                                            BayerColorAt(Frame, x, y + 1), BayerColorAt(Frame, x + 1, y + 1)};
                        for (int i = 0; i < 4; ++i) {
                            sum[col[i]] += v[i];
                            ++cnt[col[i]];
                        }
                        uint32_t out = 0xFF000000u;
                        for (int ch = 0; ch < 3; ++ch) {
                            // Averages the samples of one colour, in practice the two greens,
                            // rounding down. The lower bound of 1 avoids dividing by zero for a
                            // colour the block lacks.
                            const uint32_t m = sum[ch] / std::max(cnt[ch], 1u);
                            out |= c->Px[ch][std::min<uint32_t>(m, last)];
                        }
                        // The four pixels share one colour, so the picture keeps its size but has
                        // half the detail in both directions.
                        o0[x] = o0[x + 1] = o1[x] = o1[x + 1] = out;
                    }
                }
            },
            16);
        return;
    }
    ParallelFor(
        0, H - 1,
        [c = &ctx](int32_t first, int32_t lastRow, int32_t) {
            const int32_t W = c->Frame.Width;
            const uint16_t last = c->Last;
            for (int32_t y = first; y <= lastRow; ++y) {
                const uint16_t* s = c->Frame.Row(y);
                uint32_t* o = c->Bitmap.ScanLine(y);
                if (c->Colour) {
                    const uint32_t* pr = c->Px[0];
                    const uint32_t* pg = c->Px[1];
                    const uint32_t* pb = c->Px[2];
                    for (int32_t x = 0; x < W; ++x, s += 3)
                        o[x] = 0xFF000000u | pr[std::min(s[0], last)] | pg[std::min(s[1], last)] |
                               pb[std::min(s[2], last)];
                } else {
                    const uint32_t* pg = c->Px[1];
                    for (int32_t x = 0; x < W; ++x)
                        o[x] = pg[std::min(s[x], last)];
                }
            }
        },
        32);
}

// Shows the brightest of the three colours as red alone, so no detail disappears because it was
// blue or green: 0xFF204060 becomes 0xFF600000. The change is made in place, so the original
// colours are gone until the frame is rendered again.
void NightModeBitmap(TBitmap32& Bitmap) {
    if (!IsBitmap32(Bitmap)) return;
    for (uint32_t& p : Bitmap.Pixels) {
        const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        p = 0xFF000000u | (std::max({r, g, b}) << 16);
    }
}
