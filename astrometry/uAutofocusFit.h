// The numerical core of autofocus: focus points measured at focuser positions, a robust fit of
// the V-curve Size^2 = A x^2 + B x + C on normalised positions, and its evaluation. Plain
// functions without state; they run on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace autofocus {

struct TFocusPoint {
    int32_t Position = 0; // focuser steps
    double Size = 0;      // mean HFR in pixels; not finite or <= 0 = not measured
    int32_t Stars = 0;    // largest star count seen at this position (not read by the fit)
};
using TFocusPoints = std::vector<TFocusPoint>;
// One flag per point: true = the point takes part in the fit (bytes, not packed bits: faster).
using TUseMask = std::vector<uint8_t>;

struct TVCurveFit {
    bool Valid = false;
    double BestPos = 0; // focuser position of the minimum
    double MinSize = 0; // size at the minimum
    double A = 0, B = 0, C = 0;
    double Center = 0;
    double Scale = 0;
    double R2 = 0;
    int32_t Used = 0;
    int32_t Rejected = -1; // index of the last point dropped as an outlier
    std::string Error;     // user text when not valid
};

// A size counts as measured when it is a finite number above 0.
bool IsMeasured(double Size);
int32_t CountMeasuredPoints(const TFocusPoints& Points);
// Index of the measured point with the smallest size (the first of equal ones), -1 without one.
int32_t BestFocusPoint(const TFocusPoints& Points);
// Measured points below and above the best point's position (same position: neither side).
void CountSidePoints(const TFocusPoints& Points, int32_t& Below, int32_t& Above);
// The predicted size at a position: NaN for an invalid fit, 0 where the quadratic is not positive.
double VCurveValue(const TVCurveFit& Fit, double Position);
// One weighted least-squares fit on the masked points.
bool FitVCurveMasked(const TFocusPoints& Points, const TUseMask& Mask, TVCurveFit& Fit);
// The robust fit: point selection, side balance and at most two outlier rejections.
TVCurveFit FitVCurve(const TFocusPoints& Points);
// Gaussian elimination with partial pivoting; M and R are changed. False when singular.
bool Solve3x3(double M[3][3], double R[3], double X[3]);
// The median, the mean of the two middle values for an even count; 0 for an empty list.
double MedianOf(const std::vector<double>& Values);

} // namespace autofocus
