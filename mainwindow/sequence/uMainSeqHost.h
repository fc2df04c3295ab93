// The sequencer's host in the main window: every operation of TSeqHost turned into a call on the
// window's camera link, Capture section, Imaging controls, device panels (mount, filter wheel,
// focuser), guide and astrometry panels and log. The window hands it the parts it has; a part
// that is missing answers as a device that is not connected.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/uCaptureControl.h"
#include "sequence/uSeqHost.h"

class TFilterModel;
class TFocuserModel;
class TGuidePanelModel;
class TImagingModel;
class TMountModel;
class TSolvePanel;
class TWcsQueue;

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
    // The queue that writes plate solutions into the saved frames of light steps: made on first
    // need and kept by the caller until every session has ended; null while ASTAP is not found.
    // Unset, frames are not solved.
    std::function<TWcsQueue*()> WcsQueue = nullptr;
};

// Whether the ASTAP program path names an existing file.
bool AstapFound(const std::string& AstapPath);
// Queue, made from the panel's solve parameters when it does not exist yet and the panel's ASTAP
// path names a file; null while it does not.
TWcsQueue* MakeWcsQueueOnce(std::unique_ptr<TWcsQueue>& Queue, const TSolvePanel& Solve);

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

    // Refreshes the optics that written frames are solved with (on every call) and answers the
    // solver queue, made on first need; null, with a log line, while ASTAP is not found.
    TWcsQueue* EnsureWcsQueue();
    // A light frame was written: its file goes to the solver queue with the field of view and the
    // mount's position as the hint. Runs on the session's writer thread.
    void QueueFileForWcs(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta);

private:
    TCameraLink* Camera() const { return Parts.Window ? Parts.Window->CameraLink() : nullptr; }
    bool MountOk() const;
    bool MountSnapshot(TMountStatus& Status) const;

    // The writer threads of the sessions read the optics and the queue while the GUI thread
    // refreshes them, so the pair is read and written under one lock. Nothing else is taken under
    // it (the queue's own lock only after it is released).
    std::mutex FWcsLock;
    double FWcsPixelSize = 0, FWcsFocalLength = 0;
    TWcsQueue* FWcsQueue = nullptr;
};
