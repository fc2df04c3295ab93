// From a 16-bit frame to what the observer sees: a histogram that knows the colour-filter mosaic,
// the automatic screen stretch, colour balance on the stars, 8-bit lookup tables per colour, the
// painting into a 32-bit pixel buffer and the red night view.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "uFrame.h"

// Display levels of one channel, all fractions of MaxADU; Midtone 0.5 is linear.
struct TStretchParams {
    double Black = 0;
    double White = 1;
    double Midtone = 0.5;
    double Shift = 0;
};

using TChannelStretch = std::array<TStretchParams, 3>;
TStretchParams DefaultStretch();
void DefaultChannelStretch(TChannelStretch& P);

// One display level per ADU value 0..MaxADU; three of them for red, green and blue.
using TByteLUT = std::vector<uint8_t>;
using TRgbLUT = std::array<TByteLUT, 3>;

// Counting tables of the bands of ComputeHistogram, kept between frames so that counting a
// frame allocates nothing once they have the right size. Not part of the histogram's value: a
// copy starts without them.
struct THistogramScratch {
    std::vector<std::vector<int32_t>> Tables; // per band, three tables (mono uses two)
    std::vector<uint8_t> Used;                // per band: it counted the current frame
    THistogramScratch() = default;
    THistogramScratch(const THistogramScratch&) {}
    THistogramScratch& operator=(const THistogramScratch&) { return *this; }
    THistogramScratch(THistogramScratch&&) = default;
    THistogramScratch& operator=(THistogramScratch&&) = default;
};

struct THistogram {
    int32_t Channels = 1;
    int32_t Bins[3][256] = {};
    std::vector<int32_t> Full;
    std::array<std::vector<int32_t>, 3> FullCh;
    int64_t Count[3] = {};
    int64_t Sum[3] = {};
    int32_t Min[3] = {2147483647, 2147483647, 2147483647};
    int32_t Max[3] = {};
    int32_t MaxADU = 1;
    int64_t Total = 0;
    int32_t MinAll = 0;
    int32_t MaxAll = 0;
    double Mean = 0;
    THistogramScratch Scratch;
};

// A plain 32-bit pixel buffer, rows from the top, each pixel 0xAARRGGBB in a native uint32
// (the layout of QImage::Format_ARGB32), so the GUI can wrap it without copying.
struct TBitmap32 {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 32;
    std::vector<uint32_t> Pixels;
    uint32_t* ScanLine(int32_t y) { return Pixels.data() + size_t(y) * size_t(Width); }
    const uint32_t* ScanLine(int32_t y) const { return Pixels.data() + size_t(y) * size_t(Width); }
};

bool IsBitmap32(const TBitmap32& Bitmap);
void PrepareBitmap32(TBitmap32& Bitmap, int32_t W, int32_t H);

// MTF(x, m) = (m - 1) x / ((2m - 1) x - m).
double MidtoneTransfer(double X, double M);

void ComputeHistogram(const TQXFrame& Frame, THistogram& Hist);
int32_t HistogramLevel(const THistogram& Hist, int64_t N);
int32_t HistogramMedian(const THistogram& Hist);
int32_t ChannelMedian(const THistogram& Hist, int32_t Ch);
double ChannelSigma(const THistogram& Hist, int32_t Ch, int32_t Level);

TStretchParams AutoStretchFromHistogram(const std::vector<int32_t>& Counts, int32_t High, int64_t Total,
                                        int32_t MaxADU, int32_t Median, double Target, double ShadowSigma);
TStretchParams StretchFromCounts(const std::vector<int32_t>& Counts, int32_t High, int64_t Total,
                                 int32_t MaxADU, int32_t Median, double Target, double ShadowSigma);
void AutoStretch(TStretchParams& P, const THistogram& Hist, double Target, double ShadowSigma);
void AutoStretchChannel(TStretchParams& P, const THistogram& Hist, int32_t Ch, double Target,
                        double ShadowSigma);
void AutoColorBalance(TChannelStretch& P, const TQXFrame& Frame, const THistogram& Hist);
void MatchChannelBackgrounds(TChannelStretch& Dst, const THistogram& Hist, const TChannelStretch& Src);

void BuildDisplayLut(const TStretchParams& Global, const TChannelStretch& PerChannel, int32_t MaxADU,
                     TRgbLUT& Luts);
void RenderFrame(const TQXFrame& Frame, const TRgbLUT& Luts, bool Debayer, TBitmap32& Bitmap);
void NightModeBitmap(TBitmap32& Bitmap);
