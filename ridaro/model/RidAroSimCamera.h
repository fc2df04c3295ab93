// The sky simulator's camera: a camera driver whose hardware is the sky model. It keeps gain,
// offset, binning, sub-frame and readout mode like a real camera, models a thermo-electric
// cooler, times exposures on the millisecond tick and renders the frame when it is downloaded:
// catalogue stars at the mount's pointing with photometric fluxes, a Moffat image whose width
// follows seeing, airmass, image motion and defocus, trails when the mount moved, deep-sky
// objects, planets, the Moon and satellites, the sky background, the flat field and the sensor
// model, with world-coordinate cards. Without a sky (no pointing or no star source) it shows a
// slowly drifting random field with a simpler noise model.
//
// One thread at a time uses a camera. Around the long stretches of a render (the catalogue
// query, the drawing, the sensor model) it calls the owner's OnWorkBegin and OnWorkEnd, so the
// owner can leave its lock; every OnWorkBegin gets its OnWorkEnd, also when the render fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RidAroCatalogs.h"
#include "ZorvRidAro.h"
#include "ZorvSkyBodiesDraw.h"
#include "ZorvSkyDso.h"
#include "ZorvSkyDsoDraw.h"
#include "ZorvSkyPhot.h"
#include "ZorvSkySensor.h"
#include "sim/uSimCamera.h"
#include "uCameraIntf.h"

namespace ridaro {

// The clock and the pseudo-random generator of the simulated cameras. The generator is one for
// the whole process (the server's camera and the preview's camera draw from it at the same
// time, so every draw is taken under its lock); tests put a seam of their own in its place.
class TSimCameraSeam {
public:
    virtual ~TSimCameraSeam() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t Tick();
    virtual TDateTime NowUtc();
    virtual void Seed(uint64_t Value);
    // Uniform in [0, 1).
    virtual double Uniform();
    // Standard normal.
    virtual double Normal();
};
std::shared_ptr<TSimCameraSeam> SystemSimCameraSeam();

// One entry of a frame's star list: position in physical pixels of the whole sensor, electrons
// per second and the weights of the three colour sites (the record of both simulators).
using TSimStar = capture::TSimStar;
using TSimStars = std::vector<TSimStar>;

// The objects drawn besides the stars.
struct TSimExtras {
    TZorvSkyRender Render;
    bool ShowDso = false;
    TZorvDsos Dsos;
    bool ShowBodies = false;
    TZorvBodyPositions Bodies;
    TZorvSkyTrails Trails;
};

// Everything one render decides before it draws.
struct TSimFramePlan {
    bool SkyMode = false;
    int32_t W = 0, H = 0; // the window, binned pixels
    int32_t X0 = 0, Y0 = 0;
    int32_t Bin = 1;
    double Exposure = 0;
    // Fallback mode.
    double GainFactor = 1, DarkRate = 0, ReadNoise = 0, Bias = 0;
    double Jitter = 0, Sigma = 1; // physical and binned pixels
    // Sky mode.
    TZorvSkyView View;
    TSkyOptics Optics;
    TSkyConditions Conditions;
    double Jd = 0;
    double SkyRate = 0;            // electrons per second and physical pixel
    double SeeingFwhm = 0;         // F, physical pixels
    double ImageMotion = 0;        // G, physical pixels
    double MotionFactor = 0;       // k
    double ShiftX = 0, ShiftY = 0; // physical pixels
    double Fwhm = 0;               // phi, binned pixels
    double Alpha = 1, Norm = 0, RhoMax = 1;
    int32_t SubPositions = 1;
    TSimExtras Extras;
    TSensorParams Sensor;
    TSimStars Stars;
};

class TSimCamera : public TAstroCamera {
public:
    // Star images narrower than this (binned pixels, FWHM) are integrated over each pixel.
    static constexpr double kIntegrateBelowFwhm = 2.0;
    static constexpr int32_t kFallbackStarCount = 400;
    static constexpr int32_t kGaussTableSize = 262144;

    const bool Color;
    TZorvSensorCache SensorCache;
    TSimStars FallbackStars;
    std::vector<float> GaussTable;
    int32_t GaussIndex = 0;
    uint64_t ExposureStartTick = 0;
    double ExposureLength = 0;
    bool Exposing = false;
    bool ImageReadyFlag = false;
    double DriftX = 0, DriftY = 0; // physical pixels, each within -40..40
    double SensorTempC = 20;
    double SetPointC = -10;
    bool CoolerOn = false;
    uint64_t CoolerTick = 0;
    std::unique_ptr<TSkyStarSource> Source;
    std::string SourceKey;
    TZorvDbStars Stars;
    double QueryRA = 0, QueryDec = 0; // radians
    double QueryRadius = 0;           // 0 forces a new query
    double QueryMagLimit = 0;
    int32_t QueryCount = 0; // catalogue queries made, for tests and the status
    std::vector<float> FlatMap;
    std::string FlatKey;
    TZorvSkyView StartView;
    bool StartViewValid = false;
    int32_t FrameCounter = 0;
    int32_t SensorWidth = 0, SensorHeight = 0;
    double PixelUm = 2.9;
    // The owner's hooks around the long stretches of a render.
    std::function<void()> OnWorkBegin;
    std::function<void()> OnWorkEnd;
    bool WorkBegun = false;

    explicit TSimCamera(bool AColor, std::shared_ptr<TSimCameraSeam> ASeam = SystemSimCameraSeam());
    ~TSimCamera() override;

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
    // Renders the frame of the exposure that has just ended: PlanFrame, BuildStarList,
    // RenderElectrons and ApplySensor.
    void DownloadFrame(TQXFrame& Frame) override;

    // The view of the sky at the present pointing (the whole binned sensor).
    TZorvSkyView CurrentView();
    // The star source of the present catalogue choice, or nullptr.
    TSkyStarSource* StarSource();
    void UpdateFlatMap(int32_t Width, int32_t Height);
    TSensorParams FrameSensorParams();
    void PrepareExtras(TSimExtras& Extras, const TZorvSkyView& View, const TSkyOptics& Optics,
                       const TSkyConditions& Conditions, double Exposure, double SeeingArcsec, double Jd);
    void UpdateCooler();
    void BeginWork();
    void EndWork();

    // The stages of DownloadFrame, each callable on its own once an exposure has ended.
    // Sizes Frame to the window, chooses the mode and draws the frame's random values (drift,
    // jitter); empties the frame's extra cards.
    TSimFramePlan PlanFrame(TQXFrame& Frame);
    // The star list of the frame; in sky mode also the sky-mode values of Plan, the extras, the
    // sensor parameters and the frame's world-coordinate cards.
    void BuildStarList(TSimFramePlan& Plan, TQXFrame& Frame);
    // Background, stars and extras in electrons, W x H values row by row.
    void RenderElectrons(TSimFramePlan& Plan, std::vector<float>& Image);
    // Flat field and sensor model (or the fallback noise) into the frame, with its metadata.
    void ApplySensor(TSimFramePlan& Plan, std::vector<float>& Image, TQXFrame& Frame);

    TSimCameraSeam& Seam() { return *FSeam; }

private:
    bool FConnected = false;
    std::shared_ptr<TSimCameraSeam> FSeam;
    std::vector<float> FImage;   // electrons, reused from frame to frame
    std::vector<float> FSamples; // the sensor model's output
    std::vector<float> FExtras;  // the whole frame's extras
    void QueryIfNeeded(const TZorvSkyView& View);
    void DrawStars(const TSimFramePlan& Plan, std::vector<float>& Image, float Background);
};

// Draws the extras of the whole frame and adds the window at X0, Y0 (Width x Height) to Image.
// Scratch is the whole frame's buffer, kept by the caller from frame to frame.
void DrawExtras(const TZorvSkyView& View, const TSimExtras& Extras, int32_t X0, int32_t Y0, int32_t Width,
                int32_t Height, std::vector<float>& Image, std::vector<float>& Scratch);
void DrawExtras(const TZorvSkyView& View, const TSimExtras& Extras, int32_t X0, int32_t Y0, int32_t Width,
                int32_t Height, std::vector<float>& Image);

} // namespace ridaro
