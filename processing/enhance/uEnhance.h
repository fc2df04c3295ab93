// Enhancement of stack results, mainly of planets, the Sun and the Moon: an a-trous wavelet
// detail boost in three levels, the alignment of the red and blue planes on the green one
// (measured to a fraction of a pixel, plus manual shifts) against atmospheric dispersion and
// lateral colour, and the suppression of coloured halos around bright structures.
//
// Everything works on single-precision planes (width x height, row by row) in parallel bands of
// ParallelFor; the result goes back into a 16-bit frame. No state is kept between calls, so
// several enhancements may run at once on different frames.
#pragma once

#include <cstdint>
#include <vector>

#include "uFrame.h"

// Value record, copied whole.
struct TEnhanceSettings {
    double Sharpen0 = 0; // weight of the finest detail level, 0 = off
    double Sharpen1 = 0;
    double Sharpen2 = 0; // weight of the coarsest level
    bool AutoRgbAlign = false;
    int32_t HaloPct = 0; // colour-halo suppression strength, 0 = off
    // Manual displacement of the red and blue planes in pixels; positive values move the plane
    // towards larger column and row numbers.
    double ShiftRX = 0, ShiftRY = 0;
    double ShiftBX = 0, ShiftBY = 0;
};

// What the automatic alignment measured. A shift (dx, dy) of a plane against green means that
// its content lies at green's position plus (dx, dy). All zero and Found false when nothing was
// measured.
struct TEnhanceInfo {
    bool Found = false;
    double RDx = 0, RDy = 0;
    double BDx = 0, BDy = 0;
};

using TPlane = std::vector<float>;

bool EnhanceIsActive(const TEnhanceSettings& S);
bool HasManualShift(const TEnhanceSettings& S);
// Above 3,999,999 pixels; the main window enhances such images in the background.
bool IsLargeImage(const TQXFrame& Frame);

// ApplyEnhance when the settings do anything, otherwise a zero Info and a full copy.
void EnhanceFrame(TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst, const TEnhanceSettings& S);
// Dst becomes an enhanced copy of Src (Src is not changed). Frames without pixels or with more
// than three channels are copied unchanged.
void ApplyEnhance(TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst, const TEnhanceSettings& S);

// The steps, also used by the planetary rendering. Planes hold W * H values.
void WaveletSharpen(float* Plane, int32_t W, int32_t H, double Sharpen0, double Sharpen1, double Sharpen2);
// Measures R and B against G; only when both are found, Info is filled and both are shifted back.
void AutoAlignChannels(float* R, const float* G, float* B, int32_t W, int32_t H, TEnhanceInfo& Info);
// Pulls R and B towards the level green predicts around bright structures; Strength 0..1.
void SuppressHalo(float* R, const float* G, float* B, int32_t W, int32_t H, double Strength);

// The measured shift undone and the manual one of the settings applied.
void AlignChannels(float* R, const float* G, float* B, int32_t W, int32_t H, const TEnhanceSettings& S,
                   TEnhanceInfo& Info);
// The shift of P against G to a fraction of a pixel; false when a plane is under 40 pixels in
// width or height, a plane holds no light, or the optimum lies 10 px or more away.
bool MeasureChannelShift(const float* P, const float* G, int32_t W, int32_t H, double& DX, double& DY);
// Sum over the sample grid of step Q (from 12 px inside the border) of (Gain * P(x+dx, y+dy) -
// G(x, y))^2; with Q = 1 in parallel bands, each adding into its own partial sum.
double ShiftedSsd(const float* P, const float* G, int32_t W, int32_t H, int32_t Dx, int32_t Dy, int32_t Q,
                  double Gain);
// The vertex of the parabola through three costs at -1, 0, +1, limited to -0.5..0.5; 0 unless the
// parabola opens upwards.
double PeakOffset(double A, double B, double C);
// Every pixel takes the bilinear value at (x + SX, y + SY), clamped inside the plane; nothing when
// both shifts are below 0.01 px.
void ShiftPlane(float* Plane, int32_t W, int32_t H, double SX, double SY);
// One level of the a-trous transform: the (1, 4, 6, 4, 1) / 16 kernel at holes of Step, rows then
// columns, borders mirrored without repeating the edge and finally clamped into the plane. Tmp
// holds W * H values; Dst may not be Src.
void AtrousSmooth(const float* Src, float* Tmp, float* Dst, int32_t W, int32_t H, int32_t Step);
// The median of the outer rows and columns (corners twice).
float BorderMedian(const float* Plane, int32_t W, int32_t H);

// The 4-connected components of the mask (non-zero entries) numbered from 0 in the order a scan
// from pixel 0 meets them; Labels gets -1 outside the mask. Areas gets each component's size.
void LabelComponents(const std::vector<uint8_t>& Mask, int32_t W, int32_t H, std::vector<int32_t>& Labels,
                     std::vector<int32_t>& Areas);

// The enhancement's own selection. Other units have look-alikes with other rules, hence the
// namespace.
namespace uEnhance {

// In-place quickselect over Values[0..High]: the value of rank K in ascending order (middle
// pivot, Hoare partition).
float SelectNth(float* Values, int32_t High, int32_t K);
// SelectNth at count div 2 (the upper median for even counts); 0 for an empty list. Reorders.
float MedianOf(std::vector<float>& Values);

} // namespace uEnhance
