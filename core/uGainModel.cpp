/*
 * Turns a gain setting into an amplification factor and, from that, a read noise that falls
 * towards its floor as the gain rises.
 */
#include "uGainModel.h"

#include <algorithm>
#include <cmath>

TGainModel DefaultGainModel() {
    TGainModel m;
    m.EPerAduAt0 = 1.0;
    m.DbPerUnit = 0.1;
    m.ReadNoiseFloorE = 0.8;
    m.ReadNoiseE = 3.2;
    m.FullWellE = 15000;
    m.HcgGain = 0;
    m.HcgNoiseFactor = 0.5;
    m.HcgWellFactor = 0.3;
    return m;
}

double GainFactor(const TGainModel& Model, double Gain) {
    const float g = float(std::max(Gain, 0.0));
    return double(std::pow(10.0f, g * float(Model.DbPerUnit) / 20.0f));
}

double ReadNoiseAtGain(const TGainModel& Model, double Gain) {
    // With the default model, gain 200 is 20 dB, a factor of 10: sqrt(0.32^2 + 0.8^2), about 0.86
    // electrons.
    const double f = GainFactor(Model, Gain);
    double noise =
        std::sqrt(std::pow(Model.ReadNoiseE / f, 2) + Model.ReadNoiseFloorE * Model.ReadNoiseFloorE);
    if (Model.HcgGain > 0 && Gain >= Model.HcgGain) noise *= Model.HcgNoiseFactor;
    return noise;
}
