// The shape every stacker of the camera program shares: a frame sink fed by the camera thread
// that works on a thread of its own and is driven and polled by the main window.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "uFitsWriter.h"
#include "uFrame.h"

// Value record, copied whole.
struct TLiveStackSettings {
    int32_t AlignMode = 1;  // 0 shift only, 1 shift and rotation, 2 no alignment
    double FwhmFactor = 0;  // reject a frame whose FWHM exceeds this multiple of the reference's; 0 off
    int32_t MinStars = 10;  // fewest stars a frame needs when aligning (the live stacker uses >= 3)
    bool Clip = true;       // per-pixel sigma clipping
    double ClipSigma = 3.0; // the live stacker uses at least 1.0
    bool Normalize = true;  // shift each channel's background to the reference's
    int32_t Gradient = 0;   // 0 none, 1 plane, 2 and 3 polynomial of that degree
    int32_t Weighting = 0;  // 0 equal, 1 by noise, 2 by noise and FWHM
    int32_t Scale = 1;      // 1 normal, 2 drizzle (below 1 counts as 1)
    int32_t MaxShift = 0;   // largest accepted jump of the frame centre, pixels; 0 off
};

struct TStackStatus {
    int32_t Frames = 0;
    int32_t Rejected = 0;
    int32_t Skipped = 0;
    double TotalExposure = 0;
    double Dx = 0, Dy = 0;
    double RotationDeg = 0;
    double Scale = 0;
    int32_t Matches = 0;
    double Fwhm = 0;
    double RefFwhm = 0;
    int32_t RejectedPixels = 0;
    double RejectedPixelPct = 0;
    int64_t TotalRejectedPixels = 0;
    double BackgroundOffset = 0;
    double GradientRange = 0;
    int32_t GradientTiles = 0;
    double Weight = 0;
    std::string Message;
    int32_t Width = 0, Height = 0, Channels = 0;
};

// Consume runs on the camera thread; every other operation on the GUI thread.
class TStackerBase : public TFrameSink {
public:
    ~TStackerBase() override = default;
    bool Consume(TQXFrame& Frame) override = 0;
    virtual void Reset() = 0;
    virtual void SetSettings(const TLiveStackSettings& Settings) = 0;
    virtual bool TakeResult(TQXFrame& Dest) = 0;
    virtual void GetStatus(TStackStatus& Status) = 0;
    virtual bool SaveFits(const std::string& FileName, const TFitsMeta& Meta) = 0;
    virtual bool SaveState(const std::string& FileName) = 0;
    virtual bool LoadState(const std::string& FileName, std::string& ErrorText) = 0;
};
