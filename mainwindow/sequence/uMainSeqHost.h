// The sequencer's host in the main window: every operation of TSeqHost turned into a call on the
// window's camera link, Capture section, Imaging controls, device panels (mount, filter wheel,
// focuser), guide and astrometry panels and log. The window hands it the parts it has; a part
// that is missing answers as a device that is not connected.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/uCaptureControl.h"
#include "sequence/uSeqHost.h"

class TFilterModel;
class TFocuserModel;
class TGuidePanelModel;
class TImagingModel;
class TMountModel;
class TSolvePanel;

// The parts of the window the host works on; pointers stay the window's.
struct TMainSeqParts {
    TCaptureHost* Window = nullptr; // camera link, connection, log, calibration, hourglass, focal length
    TCaptureControl* Capture = nullptr;
    TImagingModel* Imaging = nullptr;
    bool* FillingUI = nullptr;
    TMountModel* Mount = nullptr;
    TFilterModel* Wheel = nullptr;
    TFocuserModel* Focuser = nullptr;
    TGuidePanelModel* Guide = nullptr;
    TSolvePanel* Solve = nullptr;
};

// The Capture section's settings for a step of a sequence: FITS without a limit, the sequence's
// file template, its target as the object, the step's frame type, and the filter (the wheel's
// for lights and flats, the step's where the wheel names none; always the step's for darks and
// biases).
void BuildStepCaptureSettings(TCaptureSettings& Settings, TCaptureControl& Capture, const TSeqStep& Step,
                              const TSeqOptions& Options, const std::string& WheelFilter);

class TMainSeqHost : public TSeqHost {
public:
    TMainSeqHost(const TMainSeqParts& Parts, std::shared_ptr<TWorkerClock> Clock);

    TMainSeqParts Parts;

    void Log(const std::string& Text) override;
    bool CheckCaptureReady(std::string& Reason) override;
    bool IsCameraRunning() override;
    void StartCamera() override;
    void SetFrameBudget(int32_t N) override;
    void ApplyExposureSettings(double Exposure, int32_t Gain, int32_t Offset, int32_t Bin) override;
    double ClampExposure(double Seconds) override;
    void AddFrameSink(TFrameSink* Sink) override;
    void RemoveFrameSink(TFrameSink* Sink) override;
    std::unique_ptr<TFrameSink> CreateCaptureSession(const TSeqStep& Step, const TSeqOptions& Options,
                                                     std::string& Error) override;
    void UpdateCaptureSession(TFrameSink& Session, const TSeqStep& Step, const TSeqOptions& Options) override;
    int32_t FinishCaptureSession(std::unique_ptr<TFrameSink> Session) override;
    std::string GetCaptureSessionProblem(TFrameSink& Session) override;
    double GetImageScale() override;
    bool IsFilterWheelConnected() override;
    int32_t FindFilter(const std::string& Name) override;
    void SelectFilter(int32_t Index) override;
    int32_t GetFilterPosition() override;
    bool IsFocuserConnected() override;
    bool IsFocuserMoving() override;
    double GetFocuserTemperature() override;
    bool StartAutofocus() override;
    bool IsAutofocusRunning() override;
    bool AutofocusSucceeded() override;
    bool IsMountConnected() override;
    bool GetMountPosition(double& RA, double& Dec) override;
    bool IsMountSlewing() override;
    bool MountGoTo(double RA, double Dec) override;
    bool CanPulseGuide() override;
    bool GetGuideRates(double& RateRA, double& RateDec) override;
    bool PulseGuide(int32_t Direction, int32_t DurationMs) override;
    bool IsPulseGuiding() override;
    bool ResolveTarget(const std::string& Name, double& RA, double& Dec) override;
    bool StartCentering(double RA, double Dec, bool Slew) override;
    bool IsCenteringRunning() override;
    bool CenteringSucceeded() override;
    void AbortDeviceActions() override;
    bool GetSite(double& Latitude, double& Longitude) override;
    bool GetHourAngle(double& HourAngle) override;
    void ParkMount() override;
    void StartTracking() override;
    void StopTracking() override;
    bool IsGuiderConnected() override;
    bool IsGuiding() override;
    bool StartGuiding(std::string& Error) override;
    void StopGuiding() override;
    bool Dither(double Pixels, double Arcsec, std::string& Error) override;
    bool IsGuiderSettling() override;
    bool GetSettleResult(std::string& Error) override;
    int32_t GetPierSide() override;
    bool IsAltAzMount() override;
    bool HasCooler() override;
    void SetCooler(bool On, double TargetC) override;
    double GetCameraTemperature() override;

    // The step's settings with the wheel's current filter.
    void BuildStepSettings(TCaptureSettings& Settings, const TSeqStep& Step, const TSeqOptions& Options);

private:
    TCameraLink* Camera() const { return Parts.Window ? Parts.Window->CameraLink() : nullptr; }
    bool MountOk() const;
    bool MountSnapshot(TMountStatus& Status) const;
};
