// The simulated CMOS sensor: electrons to 16-bit samples with gain-dependent conversion and read
// noise, full-well clipping, temperature-doubling dark current, pixel response non-uniformity,
// hot pixels, amplifier glow, column and bias patterns, cosmic rays, shot noise and the
// quantisation of converters with fewer than 16 bits. Fixed patterns come from a hash of sensor
// seed, pixel and salt, so a pixel keeps its character across frames, binning and sub-frames;
// they are cached in three maps. Per-frame noise comes from a 32-bit LCG seeded per frame, so a
// seed reproduces a frame, whatever the number of bands the work is split into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uGainModel.h"
#include "uWorkerThread.h"

struct TSensorParams {
    double EPerAdu = 1.0;
    double ReadNoiseE = 2.5;
    double FullWellE = 15000;
    double OffsetAdu = 200;
    int32_t Bits = 12;
    double TempC = -10;
    double DarkE = 0.5;
    double DarkRefC = 20;
    double DarkDoublingC = 6;
    double DarkSpread = 0.3;
    double Prnu = 0.01;
    double HotFraction = 0.0002;
    double HotFactor = 50;
    double AmpGlow = 0;
    double GlowX = 1.0;
    double GlowY = 0.5;
    double GlowRadiusPx = 150;
    double ColumnNoise = 1.5;
    double BiasNoise = 1.0;
    double CosmicRate = 0.02; // hits per cm^2 per second
    double PixelUm = 2.9;
    int32_t Seed = 290;
    int32_t Width = 1936; // sensor, physical pixels
    int32_t Height = 1096;
};

struct TSensorWindow {
    int32_t Width = 0, Height = 0; // binned pixels
    int32_t Bin = 1;
    int32_t X0 = 0, Y0 = 0; // binned pixels
};

// Fixed-pattern maps of one window, row by row.
struct TZorvSensorCache {
    std::string Key;
    std::vector<float> Prnu; // mean sensitivity of each binned pixel
    std::vector<float> Dark; // summed dark current at DarkRefC, e/s (hot pixels and glow included)
    std::vector<float> Bias; // mean fixed offset, ADU
};

// One usable row of a sensor-analysis CSV.
struct TRow {
    double gain = 0, e_per_adu = 0, read_noise_e = 0, full_well_e = 0, offset_adu = 0;
};

struct TSensorResult {
    int32_t CosmicHits = 0;
    int32_t Clipped = 0;
};

TSensorParams DefaultSensorParams();
// Conversion factor, read noise and full well of Model at Gain.
void GainModelAt(TSensorParams& Params, const TGainModel& Model, double Gain);
TSensorWindow SensorWindow(int32_t Width, int32_t Height, int32_t Bin, int32_t X0, int32_t Y0);

float NoiseHash(uint32_t Seed, uint32_t X, uint32_t Y, uint32_t Salt); // in (0, 1)
double NoiseGauss(uint32_t Seed, uint32_t X, uint32_t Y, uint32_t Salt);
double DarkFactor(const TSensorParams& Params, double Temperature);
bool IsHotPixel(const TSensorParams& Params, int32_t X, int32_t Y);
float PrnuFactor(const TSensorParams& Params, int32_t X, int32_t Y);
float LcgUniform(uint32_t& State); // never 0 or 1
double LcgGauss(uint32_t& State);
double LcgPoisson(uint32_t& State, double Lambda);

std::string SensorMapKey(const TSensorParams& Params, const TSensorWindow& Window);
// Fills rows First..Last of the three maps (already sized).
void FillSensorRows(const TSensorParams& Params, const TSensorWindow& Window, float* Prnu, float* Dark,
                    float* Bias, int32_t First, int32_t Last);
// Sizes and fills the maps, in row bands on up to 8 threads for large windows; clears the key
// (the caller stores it). Raises Exception when the maps cannot be allocated.
void BuildSensorMaps(const TSensorParams& Params, const TSensorWindow& Window, TZorvSensorCache& Cache);
// The generator state that starts the noise of the frame with this seed.
uint32_t SensorFrameStream(uint32_t Seed);
// The generator state after Steps more draws from State, without drawing them.
uint32_t LcgSkip(uint32_t State, uint64_t Steps);
// One track of a cosmic ray into the electron image.
void AddCosmicRay(uint32_t& State, std::vector<double>& Image, int32_t Width, int32_t Height, int32_t Bin);
void AddCosmicRay(uint32_t& State, double* Image, int32_t Width, int32_t Height, int32_t Bin);
// The per-frame model. Electrons is used only when it holds exactly Width x Height values;
// Samples receives whole ADU values within 0..65535. Seed 0 turns every random part off.
TSensorResult SimulateSensor(const TSensorParams& Params, const TSensorWindow& Window,
                             const std::vector<float>& Electrons, double Exposure, uint32_t Seed,
                             std::vector<float>& Samples, TZorvSensorCache& Cache);

// Conversion factor, read noise, full well and offset at Gain from a sensor-analysis CSV of
// the camera program. On failure false with Message, Params untouched.
bool LoadSensorAnalysis(const std::string& FileName, double Gain, TSensorParams& Params,
                        std::string& Message);

// Fills rows First..Last of the maps on its own thread (4 MiB stack).
class TSensorFillThread : public TWorkerThread {
public:
    TSensorFillThread(const TSensorParams& Params, const TSensorWindow& Window, float* Prnu, float* Dark,
                      float* Bias, int32_t First, int32_t Last);
    ~TSensorFillThread() override;

protected:
    void Execute() override;

private:
    TSensorParams FParams;
    TSensorWindow FWindow;
    float* FPrnu;
    float* FDark;
    float* FBias;
    int32_t FFirst, FLast;
};
