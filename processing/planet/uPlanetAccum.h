// Resampling of planetary frames onto the reference's region of interest: a Lanczos-3 kernel
// whose weights come from one table built before any thread runs, with an anti-ringing clamp;
// separable for a whole-frame shift, pixel by pixel when alignment points give a shift field.
#pragma once

#include <cstdint>
#include <vector>

#include "uFrame.h"

// Row i holds the six tap weights of the sub-pixel phase i / 1024, normalised to sum 1.
constexpr int32_t kLanczosPhases = 1024;
extern float LanczosTable[kLanczosPhases + 1][6];
// Fills the table; runs once while the program initialises (and again harmlessly when called).
void BuildLanczosTable();

// Values that hold at the alignment points' centres, interpolated bilinearly between them.
struct TPlanetField {
    int32_t NX = 0, NY = 0;        // points per row and rows (each at least 3 when the grid exists)
    int32_t S = 0;                 // point size (even); the step is S / 2
    const float* Values = nullptr; // NX * NY, row by row
};
// The field at region pixel (PX, PY); edge values hold beyond the outermost centres.
double InterpolateField(const TPlanetField& F, int32_t PX, int32_t PY);

// What one frame adds to the sums.
struct TPlanetAccumJob {
    const TQXFrame* Source = nullptr;
    double OX = 0, OY = 0;            // the region's origin in the source
    int32_t RW = 0, RH = 0;           // region size
    int32_t Channels = 1;             // the reference's channel count (the sums' layout)
    const TPlanetField* Dx = nullptr; // local shifts; null for a whole-frame shift (two passes)
    const TPlanetField* Dy = nullptr;
    const TPlanetField* Weights = nullptr; // per-point weights; null for weight 1 everywhere
    // Dx, Dy and Weights share one grid of points.
};

// Adds the frame into Sums (RW * RH * Channels, channels interleaved) and Weights (RW * RH).
// RowBuffer is the separable pass's buffer, grown when too small and kept by the caller.
void AccumulateRegion(const TPlanetAccumJob& Job, std::vector<double>& Sums, std::vector<float>& Weights,
                      std::vector<float>& RowBuffer);
