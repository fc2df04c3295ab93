// The star measurement that registration takes as input, and the use state of a frame in a stack.
#pragma once

#include <vector>

enum TZorvImageUse { ziuUsed, ziuReference, ziuRejectedQuality, ziuRejectedManual, ziuStacked };

// One measured star. Lists of them are passed sorted by Flux, brightest first.
struct TZorvStarMeasure {
    double X = 0, Y = 0; // centroid, pixels
    double Flux = 0;
    double HFR = 0, FWHM = 0; // pixels
    double Reserved6 = 0;     // kept for the record's layout; the stackers set it to 0
    double Peak = 0;
};
using TZorvStarMeasures = std::vector<TZorvStarMeasure>;
