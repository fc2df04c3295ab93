// Measurements for collimation and focusing on one frame: the rings of a defocused star (disc
// and secondary-mirror shadow as circles) and the diffraction spikes of a three-spike focusing
// mask or its nine-spike variant. Pure functions, run on the GUI thread; the full-frame passes
// are split into row bands and give exactly the serial results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uFrame.h"

using TSingleArr = std::vector<float>;

struct TImg {
    int32_t Width = 0;
    int32_t Height = 0;
    TSingleArr Pix; // row by row, y * Width + x
};

struct TCircleFit {
    double X = 0, Y = 0, R = 0; // centre in frame pixels and radius
    int32_t N = 0;              // edge points used
};

struct TDefocusResult {
    bool OK = false;
    std::string Message;
    TCircleFit Outer; // edge of the defocused disc
    TCircleFit Inner; // edge of the secondary-mirror shadow
    double OffsetX = 0, OffsetY = 0, Offset = 0;
    double OffsetPct = 0;   // 100 x Offset / Outer.R
    double ShadowRatio = 0; // Inner.R / Outer.R
};

// Image routines shared by both analyses.
void FrameToImage(const TQXFrame& Frame, TImg& Img);
void BoxBlur(const TImg& Img, int32_t Radius, TImg& Out);
double SampleBilinear(const TImg& Img, double X, double Y); // NaN outside
void BackgroundStats(const TImg& Img, double& Median, double& Sigma);
void SortSingles(TSingleArr& Values);

// Circle fits; coordinates in frame pixels.
bool FitCircle(const double* Xs, const double* Ys, int32_t Count, double GuessX, double GuessY,
               TCircleFit& Fit);
bool FitCircleRobust(const double* Xs, const double* Ys, int32_t Count, double GuessX, double GuessY,
                     TCircleFit& Fit);
bool TraceOuterEdge(const TImg& Img, double CX, double CY, double StartR, double Level, TCircleFit& Fit);
bool TraceInnerEdge(const TImg& Img, double CX, double CY, double MaxR, double Level, TCircleFit& Fit);

// A frame of 4 million pixels or more is measured on the region around the star (its passes over
// the whole frame only gather block sums and the background samples); the answer is the one the
// passes over every pixel give, which AnalyzeDefocusedStarWholeFrame always makes.
bool AnalyzeDefocusedStar(const TQXFrame* Frame, TDefocusResult& Result);
bool AnalyzeDefocusedStarWholeFrame(const TQXFrame* Frame, TDefocusResult& Result);

// Focusing masks.
struct TPt {
    float X = 0, Y = 0; // relative to the star centre
    float W = 0;        // weight
};
using TPtArr = std::vector<TPt>;

struct TBahtinovLine {
    double X = 0, Y = 0;   // a point of the line
    double DX = 0, DY = 0; // unit direction
    double Score = 0;      // strength of the spike's projection peak
};
using TLineArr = std::vector<TBahtinovLine>;

struct TBahtinovSet {
    TBahtinovLine SpikeA, Middle, SpikeB;
    double CrossX = 0, CrossY = 0; // crossing of the outer spikes
    double FocusError = 0;         // signed pixels
    double Spread = 0;             // degrees between the outer spikes, 0..90
    double MiddleAngle = 0;        // degrees in [0, 180)
};

struct TBahtinovResult {
    bool OK = false;
    std::string Message;
    double CenterX = 0, CenterY = 0, Radius = 0;
    TBahtinovLine SpikeA, Middle, SpikeB;
    double CrossX = 0, CrossY = 0, FocusError = 0;
    double Spread = 0;
};

struct TTriBahtinovResult {
    bool OK = false;
    std::string Message;
    double CenterX = 0, CenterY = 0, Radius = 0;
    TBahtinovSet Sets[3];
    double MeanError = 0;
    double Deviation[3] = {0, 0, 0};
};

bool FindSpikes(const TQXFrame* Frame, int32_t N, double& CenterX, double& CenterY, double& Radius,
                TLineArr& Lines, std::string& Message);
bool RefineSpikeLine(const TPtArr& Points, const TLineArr& OtherLines, TBahtinovLine& Line);
bool EvalBahtinovSet(const TBahtinovLine& SpikeA, const TBahtinovLine& Middle, const TBahtinovLine& SpikeB,
                     double NormalX, double NormalY, TBahtinovSet& Set, std::string& Message);
void ShiftBahtinovSet(TBahtinovSet& Set, double OffsetX, double OffsetY);
double LineAngleDeg(const TBahtinovLine& Line);
double AngleDiff180(double A, double B);
void LineNormal(const TBahtinovLine& Line, double& NX, double& NY);

bool AnalyzeBahtinov(const TQXFrame* Frame, TBahtinovResult& Result);
bool AnalyzeTriBahtinov(const TQXFrame* Frame, TTriBahtinovResult& Result);
