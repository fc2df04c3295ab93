/*
 * Calibrates raw frames in place with a master dark and a master flat, and averages frames into
 * new masters. SetDark and SetFlat do the slow preparation once (pedestal, gain map), so that
 * Apply has little more to do per frame than pick the dark and run one of four variants of a
 * single loop. If the dark is larger than the frame, Apply goes through CroppedDark, which lets
 * FindRoiOffset compare the hot pixels of both and keeps the cut-out for later frames of the same
 * geometry. TFrameAverager stands apart: Consume adds frames into sums, GetMaster divides them.
 * CroppedDark runs under the lock Apply holds and must not take it again.
 */
#include "uCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/printf.h>

#include "uParallel.h"
#include "uTranslate.h"

namespace {

// One pass over the samples: v = (raw - dark) x gain + pedestal, rounded to the nearest whole
// number (halves to even) and clamped to 0..MaxADU. Adding 1.5 x 2^23 leaves the rounded value in
// the low mantissa bits (for |v| < 2^22, always true here: at most 65535 x 20), so the rounding is
// one float addition and the clamps are integer selects; float compares would keep the compiler
// from vectorising the loop.
template <bool WithDark, bool WithFlat>
void CalibrateSamples(uint16_t* __restrict P, const uint16_t* __restrict D, const float* __restrict G,
                      int64_t N, float Pedestal, int32_t MaxAdu) {
    // Between 2^23 and 2^24 neighbouring floats are exactly 1 apart, which makes the addition
    // round. Starting in the middle of that span leaves room for negative v: -3.4 gives
    // 12582908.6, held as 12582909, and the bits less kMagicBits give -3.
    constexpr float kMagic = 12582912.0f; // 1.5 x 2^23
    // The bit pattern of kMagic as a float; the two constants must change together.
    constexpr int32_t kMagicBits = 0x4B400000;
    for (int64_t i = 0; i < N; ++i) {
        float v = float(P[i]);
        if constexpr (WithDark) v -= float(D[i]);
        if constexpr (WithFlat) v *= G[i];
        // The pedestal keeps noise below the dark from being cut off at 0: raw 498, dark 505 and
        // pedestal 500 give 493. Without a dark nothing was subtracted, so nothing is added back.
        if constexpr (WithDark) v += Pedestal;
        const float shifted = v + kMagic;
        int32_t r;
        // Copying the bytes is the defined way to read a float's bits as an integer; a pointer
        // cast would break the aliasing rules.
        std::memcpy(&r, &shifted, sizeof r);
        r -= kMagicBits;
        r = r < 0 ? 0 : r;
        r = r > MaxAdu ? MaxAdu : r;
        P[i] = uint16_t(r);
    }
}

// Walks up the bins until more than half of the samples are passed. An even count gives the upper
// of the two middle values: for 1, 2, 3, 4 half is 2 and the sum first exceeds it at 3. Hist needs
// 65536 bins and Count must be their total; a Count of 0 gives 0.
int32_t HistogramMedian(const std::vector<uint32_t>& Hist, int64_t Count) {
    const int64_t half = Count / 2;
    int64_t sum = 0;
    for (int32_t v = 0; v < 65536; ++v) {
        sum += Hist[size_t(v)];
        if (sum > half) return v;
    }
    return 0;
}

} // namespace

// Counting into bins takes one pass over the samples and needs no sorted copy of the frame.
// Colours are not told apart, so a Bayer or colour frame gets one common level.
int32_t FrameMedian(const TQXFrame& Frame) {
    const int64_t n = Frame.Width > 0 ? Frame.SampleCount() : 0;
    if (n <= 0) return 0;
    std::vector<uint32_t> hist(65536, 0);
    const uint16_t* p = Frame.Data.data();
    for (int64_t i = 0; i < n; ++i)
        ++hist[p[i]];
    return HistogramMedian(hist, n);
}

// Last is inclusive, hence the + 1 for std::sort. A range that reaches outside A is not cut to fit
// but leaves A unsorted.
void SortInts(TIntArr& A, int32_t First, int32_t Last) {
    if (First < 0 || Last >= int32_t(A.size()) || First >= Last) return;
    std::sort(A.begin() + First, A.begin() + Last + 1);
}

bool CropFrame(const TQXFrame& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height,
               TQXFrame& Target) {
    // The sums are made in 64 bits, so a huge X plus Width cannot wrap round and pass. Target is
    // not touched when the test fails.
    if (X < 0 || Y < 0 || Width < 1 || Height < 1 || int64_t(X) + Width > Source.Width ||
        int64_t(Y) + Height > Source.Height)
        return false;
    Target.SetSize(Width, Height, Source.Channels);
    Target.CopyMeta(Source);
    // Set after CopyMeta so that these values stand. They add to the source's own start, because
    // the source may be a region itself: X = 100 in a source starting at 200 gives 300.
    Target.StartX = Source.StartX + X;
    Target.StartY = Source.StartY + Y;
    const size_t c = size_t(Source.Channels);
    for (int32_t y = 0; y < Height; ++y)
        std::memcpy(Target.Row(y), Source.Row(Y + y) + size_t(X) * c, size_t(Width) * c * sizeof(uint16_t));
    return true;
}

// Two passes over the interior: the first counts how far each pixel exceeds the mean of its four
// neighbours, and from these counts comes a threshold that about MaxCount pixels reach; the second
// collects them row by row. Both lists stay empty for a colour frame, a frame too small to have an
// interior, or one without an excess of at least 2.
void FindHotPixels(const TQXFrame& Frame, int32_t MaxCount, TIntArr& Xs, TIntArr& Ys) {
    Xs.clear();
    Ys.clear();
    // In a Bayer mosaic the nearest pixels of the same colour in a row or column are two away. A
    // border of that width lacks some neighbours and is left out.
    const int32_t s = Frame.IsBayer() ? 2 : 1;
    const int32_t w = Frame.Width, h = Frame.Height;
    if (Frame.Channels != 1 || w <= 2 * s || h <= 2 * s || MaxCount < 1) return;
    const auto px = [&](int32_t x, int32_t y) { return int32_t(Frame.Row(y)[x]); };
    const auto excess = [&](int32_t x, int32_t y) {
        const int32_t m = (px(x - s, y) + px(x + s, y) + px(x, y - s) + px(x, y + s)) / 4;
        return px(x, y) - m;
    };
    std::vector<uint32_t> hist(65536, 0);
    for (int32_t y = s; y <= h - 1 - s; ++y)
        for (int32_t x = s; x <= w - 1 - s; ++x) {
            const int32_t d = excess(x, y);
            if (d >= 1) ++hist[size_t(d)];
        }
    int64_t count = 0;
    int32_t threshold = 0;
    // Takes whole bins from the strongest excess downwards while they fit. With MaxCount 1000 and
    // bins of 300, 500 and 400 pixels from the top, the first two are taken: count is 800 and
    // threshold is the second bin's excess.
    for (int32_t bin = 65535; bin >= 2; --bin) {
        const uint32_t c = hist[size_t(bin)];
        if (c == 0) continue;
        if (count + int64_t(c) <= MaxCount) {
            count += c;
            threshold = bin;
        } else {
            if (count == 0) { // not even the topmost bin fits: take it alone
                threshold = bin;
                count = c;
            }
            // Going on to weaker bins that might still fit would leave a gap that a single
            // threshold cannot express.
            break;
        }
    }
    if (count == 0) return;
    // Above 1 just when the topmost bin alone holds more than MaxCount. 2500 candidates with
    // MaxCount 1000 give t = 3, so every third is kept, 834 in all, spread over the frame instead
    // of crowded into its first rows.
    const int64_t t = std::max<int64_t>(1, (count + MaxCount - 1) / MaxCount);
    const size_t room = size_t(std::min<int64_t>(count, MaxCount) + 1);
    Xs.reserve(room);
    Ys.reserve(room);
    int64_t candidate = 0;
    for (int32_t y = s; y <= h - 1 - s && Xs.size() < room; ++y)
        for (int32_t x = s; x <= w - 1 - s && Xs.size() < room; ++x) {
            if (excess(x, y) < threshold) continue;
            if (candidate % t == 0) {
                Xs.push_back(x);
                Ys.push_back(y);
            }
            ++candidate;
        }
}

// Hot pixels stay at their place on the sensor, so true pairs of a dark's and a frame's hot pixel
// all differ by the same offset, while chance pairs scatter. Each pair with a possible offset
// casts one vote and the longest run of equal votes wins. X, Y, Votes and Matched are filled in
// even if the winner is then refused, so the caller must go by the return value.
bool FindRoiOffset(const TQXFrame& Dark, const TQXFrame& Frame, int32_t& X, int32_t& Y, int32_t& Votes,
                   int32_t& Matched) {
    X = Y = Votes = Matched = 0;
    if (Dark.Channels != 1 || Frame.Channels != 1 || Dark.Width < Frame.Width || Dark.Height < Frame.Height)
        return false;
    const int32_t dw = Dark.Width - Frame.Width, dh = Dark.Height - Frame.Height;
    TIntArr dx, dy, fx, fy;
    FindHotPixels(Dark, 1000, dx, dy);
    FindHotPixels(Frame, 3000, fx, fy);
    TIntArr codes;
    for (size_t i = 0; i < dx.size(); ++i)
        for (size_t j = 0; j < fx.size(); ++j) {
            const int32_t ox = dx[i] - fx[j], oy = dy[i] - fy[j];
            // Numbers the possible offsets row by row, so that equal offsets become equal integers
            // and sort side by side. With dw = 99 the offset (5, 2) is 205; the remainder and
            // quotient by 100 give it back.
            if (ox >= 0 && ox <= dw && oy >= 0 && oy <= dh) codes.push_back(ox + oy * (dw + 1));
        }
    if (codes.empty()) return false;
    SortInts(codes, 0, int32_t(codes.size()) - 1);
    int32_t best = 0, bestCode = 0, second = 0;
    // One round per run of equal codes. A new longest run pushes the former one down to second:
    // runs of 4, 9 and 6 end with best 9 and second 6. Of two equally long runs the smaller code
    // stays the winner.
    for (size_t i = 0; i < codes.size();) {
        size_t j = i;
        while (j < codes.size() && codes[j] == codes[i])
            ++j;
        const int32_t run = int32_t(j - i);
        if (run > best) {
            second = best;
            best = run;
            bestCode = codes[i];
        } else if (run > second) {
            second = run;
        }
        i = j;
    }
    X = bestCode % (dw + 1);
    Y = bestCode / (dw + 1);
    Votes = best;
    const int32_t e = Frame.IsBayer() ? 2 : 1;
    // Counts the dark's hot pixels that lie within the frame at this offset, without the border
    // that FindHotPixels skips. It is thus the most votes the offset could have had.
    for (size_t i = 0; i < dx.size(); ++i) {
        const int32_t a = dx[i] - X, b = dy[i] - Y;
        if (a >= e && a < Frame.Width - e && b >= e && b < Frame.Height - e) ++Matched;
    }
    const double cells = double(dw + 1) * double(dh + 1);
    // The winner needs 8 votes, three times the runner-up's and ten times the average per possible
    // offset. 12 votes against 4, with 5000 votes over 10000 offsets, pass, as the last bound is
    // 5. With fewer than 10 possible offsets the last test cannot be met.
    return Votes >= 8 && 3 * second <= Votes && Votes >= 10.0 * double(codes.size()) / cells;
}

// ---------------------------------------------------------------------------------------------

void TCalibration::SetDark(const TQXFrame* Frame, const std::string& FileName) {
    std::lock_guard<std::mutex> lock(FLock);
    FDark.reset();
    FDarkFile.clear();
    FPedestal = 0;
    if (Frame) {
        FDark = std::make_unique<TQXFrame>();
        FDark->Assign(*Frame);
        FDarkFile = FileName;
        // The dark's median as pedestal keeps a calibrated frame near its raw level: raw 1500 over
        // a uniform dark of 500 gives 1000 + 500.
        FPedestal = FrameMedian(*FDark);
    }
    FMismatch = false;
    // The crop cache is keyed by the frame's geometry alone, so a new dark has to invalidate it
    // here, or Apply would go on subtracting a piece of the old one.
    FCropKeyValid = false;
    FCropValid = false;
    FCropInfo.clear();
}

void TCalibration::SetFlat(const TQXFrame* Frame, const std::string& FileName) {
    std::lock_guard<std::mutex> lock(FLock);
    FFlatGain.reset();
    FFlatFile.clear();
    FMismatch = false;
    FFlatWidth = FFlatHeight = FFlatChannels = 0;
    if (!Frame || Frame->Width < 1) return;
    const int64_t n = Frame->SampleCount();
    const bool bayer = Frame->IsBayer();
    // Each colour gets a median of its own: three classes for interleaved colour, four for the
    // Bayer cell, one for mono. A common median would carry the colour of the flat's light into
    // the calibrated frames.
    const int32_t classes = Frame->Channels == 3 ? 3 : bayer ? 4 : 1;
    const int32_t w = Frame->Width;
    const auto classOf = [&](int64_t i) -> int32_t {
        if (classes == 3) return int32_t(i % 3);
        if (classes == 4) {
            const int64_t x = i % w, y = i / w;
            return int32_t((y % 2) * 2 + (x % 2));
        }
        return 0;
    };
    const uint16_t* p = Frame->Data.data();
    std::vector<std::vector<uint32_t>> hist(size_t(classes), std::vector<uint32_t>(65536, 0));
    std::vector<int64_t> counts(size_t(classes), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t c = classOf(i);
        ++hist[size_t(c)][p[i]];
        ++counts[size_t(c)];
    }
    std::vector<double> median(size_t(classes), 1.0);
    // A median of 0, from a black flat, is raised to 1 so that the division below stays defined.
    for (int32_t c = 0; c < classes; ++c)
        if (counts[size_t(c)] > 0)
            median[size_t(c)] = std::max(HistogramMedian(hist[size_t(c)], counts[size_t(c)]), 1);
    auto gain = std::make_shared<std::vector<float>>(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        // The floor of 0.05 limits the gain to 20, which the rounding in CalibrateSamples relies
        // on. A sample at half its median gets gain 2.
        const double ratio = std::max(double(p[i]) / median[size_t(classOf(i))], 0.05);
        (*gain)[size_t(i)] = float(1.0 / ratio);
    }
    FFlatGain = std::move(gain);
    FFlatWidth = Frame->Width;
    FFlatHeight = Frame->Height;
    FFlatChannels = Frame->Channels;
    FFlatFile = FileName;
}

void TCalibration::SetDarkEnabled(bool Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FDarkEnabled = Value;
}

void TCalibration::SetFlatEnabled(bool Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FFlatEnabled = Value;
}

bool TCalibration::HasDark() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDark != nullptr;
}

bool TCalibration::HasFlat() {
    std::lock_guard<std::mutex> lock(FLock);
    return FFlatGain != nullptr;
}

bool TCalibration::DarkEnabled() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDarkEnabled;
}

bool TCalibration::FlatEnabled() {
    std::lock_guard<std::mutex> lock(FLock);
    return FFlatEnabled;
}

std::string TCalibration::DarkFile() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDarkFile;
}

std::string TCalibration::FlatFile() {
    std::lock_guard<std::mutex> lock(FLock);
    return FFlatFile;
}

// Needs FLock held and FDark set. A failed search is remembered like a successful one, because the
// key is marked valid first; a run of frames that do not fit then costs six comparisons each
// instead of a search over all pairs.
const TQXFrame* TCalibration::CroppedDark(const TQXFrame& Frame) {
    const int32_t key[6] = {Frame.Width, Frame.Height, Frame.StartX, Frame.StartY, Frame.BinX, Frame.BinY};
    if (FCropKeyValid && std::equal(key, key + 6, FCropKey)) return FCropValid ? FCropDark.get() : nullptr;
    std::copy(key, key + 6, FCropKey);
    FCropKeyValid = true;
    FCropValid = false;
    FCropInfo.clear();
    const TQXFrame& dark = *FDark;
    if (dark.Channels != Frame.Channels || dark.Width < Frame.Width || dark.Height < Frame.Height ||
        dark.BinX != Frame.BinX || dark.BinY != Frame.BinY)
        return nullptr;
    int32_t x = 0, y = 0, votes = 0, matched = 0;
    std::string method;
    bool usable = false;
    // The hot pixels show where the frame really lies, so they go before the reported position.
    // That one is the fallback, for instance for colour frames, which FindRoiOffset refuses: a
    // frame starting at 1200 and a dark at 200 give x = 1000.
    if (FindRoiOffset(dark, Frame, x, y, votes, matched)) {
        method = fmt::sprintf(Translate("hot pixels %d of %d"), votes, matched);
        usable = true;
    } else {
        x = Frame.StartX - dark.StartX;
        y = Frame.StartY - dark.StartY;
        usable = x >= 0 && y >= 0 && x + Frame.Width <= dark.Width && y + Frame.Height <= dark.Height;
        method = Translate("by the frame ROI position");
    }
    if (!usable) return nullptr;
    if (!FCropDark) FCropDark = std::make_unique<TQXFrame>();
    if (!CropFrame(dark, x, y, Frame.Width, Frame.Height, *FCropDark)) return nullptr;
    FCropPedestal = FrameMedian(*FCropDark);
    FCropInfo = fmt::sprintf(Translate("cropped to %d × %d from x %d, y %d (%s), pedestal %d"), Frame.Width,
                             Frame.Height, x, y, method, FCropPedestal);
    // Set last, so each earlier return leaves this geometry marked as having no usable crop.
    FCropValid = true;
    return FCropDark.get();
}

// A false result does not mean an untouched frame: a master that fits is applied even if the other
// one had to be left out.
bool TCalibration::Apply(TQXFrame& Frame) {
    std::lock_guard<std::mutex> lock(FLock);
    bool useDark = FDarkEnabled && FDark;
    bool useFlat = FFlatEnabled && FFlatGain;
    if (!useDark && !useFlat) return true;
    bool result = true;
    const TQXFrame* dark = nullptr;
    int32_t pedestal = 0;
    if (useDark) {
        if (FDark->Width == Frame.Width && FDark->Height == Frame.Height &&
            FDark->Channels == Frame.Channels) {
            dark = FDark.get();
            pedestal = FPedestal;
        } else if ((dark = CroppedDark(Frame)) != nullptr) {
            pedestal = FCropPedestal;
        } else {
            result = false;
        }
    }
    const float* gain = nullptr;
    if (useFlat) {
        if (FFlatWidth == Frame.Width && FFlatHeight == Frame.Height && FFlatChannels == Frame.Channels)
            gain = FFlatGain->data();
        else
            result = false;
    }
    FMismatch = !result;

    const int64_t n = Frame.Width > 0 ? Frame.SampleCount() : 0;
    uint16_t* p = Frame.Data.data();
    // Keeps the upper bound within 16 bits, so the final cast in CalibrateSamples cannot wrap.
    const int32_t maxAdu = std::clamp(Frame.MaxADU, 0, 65535);
    const float ped = float(pedestal);
    // d and gain now tell which masters take part. The variant is chosen once per frame, which
    // keeps tests out of the sample loop; with neither, the samples are merely limited to maxAdu.
    const uint16_t* d = dark ? dark->Data.data() : nullptr;
    // The pedestal is added after the flat gain, so a strong flat correction does not scale it.
    if (d && gain)
        CalibrateSamples<true, true>(p, d, gain, n, ped, maxAdu);
    else if (d)
        CalibrateSamples<true, false>(p, d, gain, n, ped, maxAdu);
    else if (gain)
        CalibrateSamples<false, true>(p, d, gain, n, ped, maxAdu);
    else
        CalibrateSamples<false, false>(p, d, gain, n, ped, maxAdu);
    return result;
}

std::string TCalibration::Describe() {
    std::lock_guard<std::mutex> lock(FLock);
    std::string s;
    if (FDark) {
        s = Translate("Dark: ") + FDarkFile + fmt::sprintf(Translate(" (pedestal %d)"), FPedestal);
        if (FCropValid && !FCropInfo.empty()) s += "\r\n  " + FCropInfo;
    } else {
        s = Translate("Dark: ") + "–";
    }
    s += "\r\n" + Translate("Flat: ") + (FFlatGain ? FFlatFile : std::string("–"));
    // Speaks of the latest Apply that had a master in use; SetDark and SetFlat clear it.
    if (FMismatch) s += "\r\n" + Translate("! frame size does not match the calibration");
    return s;
}

std::unique_ptr<TCalibration> TCalibration::Clone() {
    std::lock_guard<std::mutex> lock(FLock);
    auto c = std::make_unique<TCalibration>();
    if (FDark) {
        c->FDark = std::make_unique<TQXFrame>();
        c->FDark->Assign(*FDark);
        c->FPedestal = FPedestal;
        c->FDarkFile = FDarkFile;
    }
    c->FFlatGain = FFlatGain;
    c->FFlatWidth = FFlatWidth;
    c->FFlatHeight = FFlatHeight;
    c->FFlatChannels = FFlatChannels;
    c->FFlatFile = FFlatFile;
    c->FDarkEnabled = FDarkEnabled;
    c->FFlatEnabled = FFlatEnabled;
    return c;
}

TFrameAverager::TFrameAverager(int32_t N) : FTarget(N < 1 ? 1 : N) {
    // Asks whether the largest possible sum still fits: 65537 frames of 65535 make exactly 2^32 -
    // 1 and pass, 65538 do not.
    FUse32 = uint64_t(FTarget) * 65535u < (uint64_t(1) << 32);
}

// False means that no further frame is wanted, because this one completed the series or the series
// has failed. The frame itself is only read.
bool TFrameAverager::Consume(TQXFrame& Frame) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FDone) return false;
    const int64_t n = Frame.SampleCount();
    const bool first = FCount == 0;
    if (!first) {
        if (Frame.Width != FWidth || Frame.Height != FHeight || Frame.Channels != FChannels) {
            FError = Translate("frame size changed during creation");
            FDone = true;
            return false;
        }
    } else {
        // The first frame's bands write the sums, so they are not cleared before.
        if (FUse32)
            FSums32.resize(size_t(n));
        else
            FSumsD.resize(size_t(n));
        FFirst.CopyMeta(Frame);
        FWidth = Frame.Width;
        FHeight = Frame.Height;
        FChannels = Frame.Channels;
    }
    // Rows in bands: each band adds into its own part of the sums.
    const int64_t rowSamples = int64_t(Frame.Width) * Frame.Channels;
    const uint16_t* src = Frame.Data.data();
    uint32_t* s32 = FUse32 ? FSums32.data() : nullptr;
    double* sD = FUse32 ? nullptr : FSumsD.data();
    ParallelFor(
        0, Frame.Height - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            const size_t a = size_t(First) * size_t(rowSamples);
            // Last belongs to the band, hence the + 1; the bands meet without sharing a sample, so
            // they need no lock among themselves.
            const size_t b = size_t(Last + 1) * size_t(rowSamples);
            if (s32 && first)
                for (size_t i = a; i < b; ++i)
                    s32[i] = src[i];
            else if (s32)
                for (size_t i = a; i < b; ++i)
                    s32[i] += src[i];
            else if (first)
                for (size_t i = a; i < b; ++i)
                    sD[i] = src[i];
            else
                for (size_t i = a; i < b; ++i)
                    sD[i] += src[i];
        },
        64);
    ++FCount;
    if (FCount >= FTarget) FDone = true;
    return !FDone;
}

// May be called before the target is reached and then gives the mean so far. The sums are not
// changed, so adding can go on afterwards.
std::unique_ptr<TQXFrame> TFrameAverager::GetMaster() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FCount == 0 || !FError.empty()) return nullptr;
    auto m = std::make_unique<TQXFrame>();
    m->SetSize(FWidth, FHeight, FChannels);
    m->CopyMeta(FFirst);
    const int64_t rowSamples = int64_t(m->Width) * m->Channels;
    uint16_t* dst = m->Data.data();
    const uint32_t c = uint32_t(FCount);
    ParallelFor(
        0, m->Height - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            const size_t a = size_t(First) * size_t(rowSamples);
            const size_t b = size_t(Last + 1) * size_t(rowSamples);
            for (size_t i = a; i < b; ++i) {
                uint64_t q;
                if (FUse32) {
                    // Integer division with halves to even, exact like the sums.
                    const uint32_t s = FSums32[i];
                    q = s / c;
                    const uint32_t r = s % c;
                    // With 2 frames a sum of 7 gives q = 3 and r = 1, an exact half over an odd q,
                    // which goes up to 4; a sum of 5 gives q = 2, which is even and stays.
                    if (2 * uint64_t(r) > c || (2 * uint64_t(r) == c && (q & 1))) ++q;
                } else {
                    q = uint64_t(std::nearbyint(FSumsD[i] / double(c)));
                }
                dst[i] = uint16_t(q > 65535 ? 65535 : q);
            }
        },
        64);
    m->FrameNo = FCount;
    return m;
}

int32_t TFrameAverager::Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCount;
}

int32_t TFrameAverager::Target() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTarget;
}

bool TFrameAverager::Done() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDone;
}

std::string TFrameAverager::Error() {
    std::lock_guard<std::mutex> lock(FLock);
    return FError;
}

size_t TFrameAverager::SumBytes() {
    std::lock_guard<std::mutex> lock(FLock);
    // Capacity is what the vectors really occupy; just one of them is ever resized, as FUse32
    // decides.
    return FSums32.capacity() * sizeof(uint32_t) + FSumsD.capacity() * sizeof(double);
}
