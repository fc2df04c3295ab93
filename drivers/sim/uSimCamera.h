// The built-in camera simulator: a camera driver that renders a synthetic star field with
// realistic noise, so the whole capture chain can be exercised without hardware. It lives in
// namespace capture because the sky simulator has a different camera class of the same name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uCameraIntf.h"

// The focusing mask in front of the simulator camera: 0 none, 1 Bahtinov, 2 Tri-Bahtinov. Set by
// the main window, read by the camera for every frame.
inline std::atomic<int32_t> SimMaskKind{0};
inline std::atomic<int32_t>& SimCameraMaskKind = SimMaskKind;

namespace capture {

struct TSimStar {
    double X = 0, Y = 0; // unbinned sensor pixels
    double Flux = 0;     // electrons per second
    double Red = 0, Green = 0, Blue = 0;
};

// The identity and abilities of the simulated cameras of both programs.
void FillSimulatorInfo(TAstroCamera& Camera, bool Color, int32_t Width, int32_t Height, double PixelUm);
// The random star field and the table of normal numbers the simulators draw at connection, each
// value taken from U (uniform in 0..1) in a fixed order, so a seed gives the same field.
void MakeSimStarField(std::vector<TSimStar>& Stars, int32_t Count, int32_t Width, int32_t Height,
                      const std::function<double()>& U);
void MakeSimNoiseTable(std::vector<float>& Table, int32_t Count, const std::function<double()>& U);

class TSimCamera : public TAstroCamera {
public:
    static constexpr int32_t kStarCount = 400;
    static constexpr int32_t kNoiseSize = 262144;

    bool IsColor = false;
    std::vector<TSimStar> Stars;
    std::vector<float> NoiseTable;
    int32_t NoiseIndex = 0;
    double DriftX = 0, DriftY = 0; // pointing drift, unbinned pixels
    double SensorTemp = 20;
    double CoolerTarget = -10;
    // Sensor size taken by Connect; the camera program always uses the default.
    int32_t SensorWidth = 1936;
    int32_t SensorHeight = 1096;

    explicit TSimCamera(bool Color) : IsColor(Color) {}

    void ApplyFrame() override {}
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FConnected; }
    void SetGain(int32_t Value) override;
    void SetOffset(int32_t Value) override;
    void SetReadoutMode(int32_t Index) override;
    void SetCooler(bool On) override;
    void SetTargetTemperature(double Celsius) override;
    void GetCoolerStatus(TCoolerStatus& Status) override;
    void StartExposure(double Seconds, bool Light) override;
    void AbortExposure() override;
    bool ImageReady() override;
    int32_t CameraState() override;
    void DownloadFrame(TQXFrame& Frame) override;

    bool CoolerOn() const { return FCoolerOn; }
    void UpdateSensorTemperature();
    // Connect seeds the frames' randomness (noise, seeing, drift) from the clock; seeding again
    // after it makes the following frames repeatable.
    void Seed(uint64_t Value);

protected:
    // Milliseconds of the clock the exposures and the cooler run on.
    virtual int64_t NowTick();
    // UTC of that clock, stamped on each exposure as its start.
    virtual TDateTime NowUtc();

private:
    // Uniform doubles in [0, 1) and integers below a bound.
    double U();
    uint32_t RandomBelow(uint32_t Bound);
    void RenderMask(int32_t W, int32_t H, int32_t b, int32_t x0, int32_t y0, double s, double sigma, double k,
                    double t, int32_t kind);

    bool FConnected = false;
    uint64_t FRandom = 0;
    int64_t FExposureStart = 0;
    double FDuration = 0;
    bool FExposing = false;
    bool FReady = false;
    bool FCoolerOn = false;
    int64_t FTempTick = 0;
    std::vector<float> FImage; // electrons, reused from frame to frame
};

} // namespace capture
