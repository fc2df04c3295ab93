// The colour composite of a colour stack: each channel's background and noise, the balance of
// the colour channels against a reference colour channel (aperture photometry of stars, else sums
// over bright pixels), the user's red and blue factors, the luminance of L carried onto the colour,
// and an interleaved 16-bit RGB frame with a pedestal of 1000.
#pragma once

#include <cstdint>

#include "stack/uColorStack.h"
#include "uStarDetect.h"

// Its own namespace: the live stacker and the star finder have background helpers with other rules.
namespace ColorCompose {

// Photometry ignores stars at or above this level, whatever the frames' maximum ADU.
constexpr double kSaturation = 62258.25; // 0.95 x 65535
constexpr int32_t kDefaultRadius = 8;

// What a composite was made with (for tests and the log).
struct TComposeInfo {
    bool Present[kColorChannels] = {};
    double Background[kColorChannels] = {};
    double Noise[kColorChannels] = {};
    double Factor[kColorChannels] = {1, 1, 1, 1}; // L: the luminance factor
    TColorChannel RefColor = ccG;
    int32_t Stars = 0;
    int32_t Radius = kDefaultRadius;
    double ColorNoise = 1;
};

// Median of about 500000 samples and 1.4826 x their median absolute deviation (at least 1).
void EstimateBackground(const TQXFrame& Frame, double& Background, double& Noise);
// The middle of the first Count samples, or the mean of the middle two; reorders them in place.
double MedianOfSamples(double* Samples, int32_t Count);
// Aperture photometry of A over B on unsaturated stars away from the edges; the number of stars
// used (at least 5), 0 with Ratio left at 1.
int32_t StarFluxRatio(const TQXFrame& A, const TQXFrame& B, const TStarArray& Stars, int32_t Radius,
                      double& Ratio);
// Background-subtracted sums of A over B over the pixels bright in A; the number of pixels used
// (at least 30), 0 with Ratio left at 1.
int32_t PixelFluxRatio(const TQXFrame& A, const TQXFrame& B, double BackgroundA, double NoiseA,
                       double BackgroundB, double& Ratio);
// Stars first, then pixels; the ratio is always flux of A over flux of B.
bool ChannelRatio(const TQXFrame& A, const TQXFrame& B, const TStarArray& Stars, int32_t Radius,
                  double BackgroundA, double NoiseA, double BackgroundB, double& Ratio);

// Channels in L, R, G, B order, each null when absent. False when no channel has a width above 0.
bool ComposeLRGB(const TQXFrame* const Channels[kColorChannels], const TColorStackOptions& Options,
                 TQXFrame& Frame, TComposeInfo* Info = nullptr);

} // namespace ColorCompose
