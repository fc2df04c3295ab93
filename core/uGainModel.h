// The gain model of a simulated CMOS sensor: how the conversion factor and the read noise
// follow the gain setting. Shared by the built-in camera simulator and the sky simulator's
// sensor model, so it lives below both.
#pragma once

struct TGainModel {
    double EPerAduAt0 = 0;      // electrons per ADU at gain 0
    double DbPerUnit = 0;       // decibels of gain per gain unit
    double ReadNoiseFloorE = 0; // electrons
    double ReadNoiseE = 0;      // electrons at gain 0, before the floor
    double FullWellE = 0;       // electrons
    double HcgGain = 0;         // gain from which the high-conversion-gain mode applies; 0 = none
    double HcgNoiseFactor = 0;
    double HcgWellFactor = 0;
};

// 1.0, 0.1, 0.8, 3.2, 15000, 0, 0.5, 0.3 in the field order.
TGainModel DefaultGainModel();
inline void DefaultGainModel(TGainModel& Model) {
    Model = DefaultGainModel();
}

// 10^(max(gain, 0) x DbPerUnit / 20), in single precision.
double GainFactor(const TGainModel& Model, double Gain);
// sqrt((ReadNoiseE / GainFactor)^2 + ReadNoiseFloorE^2) electrons, times HcgNoiseFactor in the
// high-conversion-gain range.
double ReadNoiseAtGain(const TGainModel& Model, double Gain);
