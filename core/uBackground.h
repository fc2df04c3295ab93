// Removal of large-scale brightness gradients (light pollution, moonlight, vignetting residue)
// from a floating-point image: a polynomial surface of degree 1 to 3 per channel, fitted to
// robust background estimates on a grid of cells, subtracted minus its mean so each channel keeps
// its overall level.
//
// Images are interleaved Singles: sample (x, y, c) at (y * width + x) * channels + c. Normalised
// coordinates map pixel x to (x + 0.5) / width * 2 - 1 (y likewise), so the image spans -1..1.
#pragma once

#include <cstdint>
#include <span>

// Number of polynomial terms of a degree: 3, 6 or 10.
int32_t BgTermCount(int32_t Degree);
// The terms at normalised (X, Y) in their fixed order: 1, x, y, x², xy, y², x³, x²y, xy², y³
// (as many as the degree has).
void BgTerms(double X, double Y, int32_t Degree, double* Terms);

struct TBackgroundModel {
    int32_t Degree = 0;   // 1..3
    int32_t Channels = 0; // the image's channel count, at most 3
    double Coef[3][10] = {};
    double Level[3] = {};  // mean of the channel's model over all cell centres
    bool Valid[3] = {};    // the channel has a model
    int32_t Cells = 0;     // grid cells
    int32_t UsedCells = 0; // channel 0's cells still accepted at the end of its fit
    double Spread = 0;     // channel 0's largest minus smallest model value over the cell centres
};

// Fits the model; Channels is 1 or 3. Weights (one per pixel) exclude every pixel whose weight is
// not above 0; they are used only when they cover the whole image, an empty span means none.
// An image below 32 x 32, too few usable cells or a singular fit leave the channel without a
// model; so does a pixel array too short for the given size. The cells are estimated in parallel
// bands (ParallelFor); the result does not depend on how many.
void FitBackgroundModel(TBackgroundModel& Model, std::span<const float> Pixels,
                        std::span<const float> Weights, int32_t Width, int32_t Height, int32_t Channels,
                        int32_t Degree);

// Subtracts (model - Level) from every sample of each valid channel, in place. The pixels must have
// the model's channel count; an array too short for the size is left alone.
void SubtractBackgroundModel(std::span<float> Pixels, int32_t Width, int32_t Height,
                             const TBackgroundModel& Model);

// The fit's own selection and solver. Other units have helpers of these names with other rules
// (a median that averages the two middle values, another selection), hence the namespace.
namespace uBackground {

// The K-th smallest (0-based) of the first N values, rearranging them: Hoare selection with the
// pivot in the middle of the active range.
float SelectKth(float* Values, int32_t N, int32_t K);
// SelectKth at N div 2: an even count gives the upper of the two middle values.
float MedianOf(float* Values, int32_t N);

// Gauss elimination with partial pivoting (the first row with the largest absolute value in the
// column); false as soon as a pivot's absolute value is below 1e-12. Matrix and Rhs are
// overwritten. N is at most 10.
bool SolveLinear(double Matrix[10][10], double Rhs[10], int32_t N, double Solution[10]);

} // namespace uBackground
