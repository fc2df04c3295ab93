// The one star finder of the camera program: finds local maxima of a luminance plane above a
// noise threshold and measures them with an adaptive circular aperture. It gives the brightest
// well-separated stars (for matching) and a list of isolated unsaturated stars spread over the
// frame (for transform fitting and FWHM statistics).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "uFrame.h"
#include "uNoInitAllocator.h"

// One star. Positions are full-frame pixels with pixel centres at whole numbers; an unmeasured
// star is all zero.
struct TStar {
    double X = 0;
    double Y = 0;
    double Peak = 0; // brightest luminance of the star minus the background
    double Flux = 0; // sum of the positive background-subtracted luminance inside the aperture
    double HFR = 0;  // flux-weighted mean distance from the centroid, full-frame pixels
    double FWHM = 0; // from the second moment, full-frame pixels
    bool Saturated = false;
};
using TStarArray = std::vector<TStar>;

struct TDetectStats {
    int32_t CandidateCount = 0; // local maxima kept, at most TDetectJob::kMaxCandidates
    double MedianHfr = std::numeric_limits<double>::quiet_NaN();
    double MedianFwhm = std::numeric_limits<double>::quiet_NaN();
    double Background = 0;    // median luminance
    double Noise = 0;         // robust noise of the luminance, at least 0.5
    double BrightestPeak = 0; // Peak of the first star of the star list
};

// One local maximum, in binned pixels.
struct TCand {
    int32_t X = 0;
    int32_t Y = 0;
    float Peak = 0;  // luminance of the pixel
    float Score = 0; // sort key: the peak, or 65536 + the mean of the 7 x 7 core when saturated
};
using TCandArray = std::vector<TCand>;

// The data shared by the parallel bands of one detection; made for one call and dropped after it.
class TDetectJob {
public:
    static constexpr int32_t kMaxCandidates = 200001;

    const TQXFrame* Frame = nullptr;                 // not owned
    std::vector<float, TNoInitAllocator<float>> Lum; // Width x Height, row by row (a kept scratch)
    // A mono frame's own samples, Width x Height: searched and measured in place of Lum, which
    // is then left empty (a float copy would only repeat them).
    const uint16_t* Samples = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Margin = 16;
    double Threshold = 0;
    double Background = 0;
    double SatLevel = 0;
    std::vector<TCandArray> BandCands; // one per band of the parallel loop
    std::vector<int32_t> BandCounts;
    int32_t Radius = 8;
    int32_t Bin = 1;
    double Noise = 0;
    TCandArray Cands;           // every candidate, sorted by Score, highest first
    std::vector<int32_t> Order; // candidate indexes eligible for the measured list
    std::vector<uint8_t> Done;  // one flag per entry of Order
    std::vector<uint8_t> Ok;
    TStarArray Measured; // one slot per entry of Order

    // Band procedures of the parallel loop.
    void BuildLuminanceRows(int32_t First, int32_t Last, int32_t Band);
    void FindCandidates(int32_t First, int32_t Last, int32_t Band);
    void MeasureRange(int32_t First, int32_t Last, int32_t Band);
    // Measures candidate Index of Cands; false when it is no usable star.
    bool MeasureStar(int32_t Index, TStar& Star) const;

private:
    template <class T> void SearchRows(const T* Plane, int32_t First, int32_t Last, int32_t Band);
    template <class T> bool MeasureOn(const T* Plane, int32_t Index, TStar& Star) const;
};

// The value at index Count div 2 once the first Count values were ordered (0 for Count 0); the
// values are reordered in place.
float SelectMedian(std::span<float> Values, int32_t Count);

// The simple form: the star list only (up to 40 stars are still measured for the medians).
void DetectStars(TStarArray& Stars, const TQXFrame& Frame, TDetectStats& Stats, int32_t MaxStars,
                 double Sigma);
// Stars: at most MaxStars, brightest first, no two closer than 16 binned pixels. Measured: at most
// MaxMeasured isolated unsaturated stars. The threshold is Sigma x noise above the background.
// Stateless; may run on several threads at once.
void DetectStarsFull(TStarArray& Stars, const TQXFrame& Frame, TDetectStats& Stats, int32_t MaxStars,
                     double Sigma, int32_t MaxMeasured, TStarArray& Measured);
