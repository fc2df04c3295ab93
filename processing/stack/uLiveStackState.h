// The live-stack state file "QXSTK1" (extension ".qxstack"): a running stack with its reference
// data, so that it can be continued later. A pure stream reader and writer; the stacker and the
// colour stack's state use them, and so does the fuzzer.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "uStarDetect.h"

// The stack arrays (single precision; W, H, C the stack's size; pixel p = y W + x; channels
// interleaved). Count and WeightSum hold one value per pixel.
struct TStackArrays {
    int32_t Width = 0, Height = 0, Channels = 0, Scale = 1;
    std::vector<float> Mean, M2, Count, WeightSum;

    bool Empty() const { return Width < 1 || Height < 1 || Mean.empty(); }
    // Sizes and zeroes the four arrays; Scale is left as it stands.
    void Allocate(int32_t W, int32_t H, int32_t C);
    void Clear();
};

// Maps a reference (stack) position to the frame: x' = A x - B y + Tx, y' = B x + A y + Ty.
struct TStackTransform {
    double A = 1, B = 0, Tx = 0, Ty = 0;
    bool operator==(const TStackTransform&) const = default;
};

// What a state file holds besides the arrays' geometry.
struct TStackStateData {
    TStackArrays Arrays;
    int32_t Frames = 0;
    int32_t Rejected = 0;
    double TotalExposure = 0;
    double RefFwhm = 0;
    int64_t TotalRejectedPixels = 0;
    double RefBackground[3] = {0, 0, 0};
    double RefNoise = 0;
    TStackTransform LastTransform;
    double RefExposure = 0;
    int32_t RefGain = 0;
    int32_t RefOffset = 0;
    int32_t RefBinX = 1;
    int32_t RefBinY = 1;
    double RefDateObs = 0;
    TStarArray RefStars;
    TStarArray RefMeasured; // empty when the file has no measured tail
};

constexpr int32_t kStackStateHeaderSize = 154;
// No stack of more frames (or rejected frames) than this was ever saved: a larger count is a
// damaged file, and sums of such counts over the colour channels could not be held.
constexpr int32_t kStackStateMaxFrames = 100000000;
constexpr int32_t kStackStateStarSize = 56;

// Writes the whole file; raises Exception when the stream fails.
void WriteStackState(std::ostream& Out, const TStackStateData& Data);
// The same with the arrays given apart (Data.Arrays is not read), so a running stack is written
// without a copy of its arrays.
void WriteStackState(std::ostream& Out, const TStackStateData& Data, const TStackArrays& Arrays);

// Reads and checks a whole file into Data. Nothing is allocated beyond what the stream's length
// allows. False with a text for people in ErrorText on any fault; Data is then unspecified.
bool ReadStackState(std::istream& In, TStackStateData& Data, std::string& ErrorText);
