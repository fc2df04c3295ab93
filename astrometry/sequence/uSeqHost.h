// What the sequence engine needs of the world: one abstract host, implemented by the main window,
// through which it drives the camera, the devices, the guider and the log; and its own frame
// sink, registered with the camera worker, through which the frames it asked for arrive.
//
// The host's operations run on the GUI thread and never block for long: the engine polls.
// Capture sessions cross this interface as frame sinks owned by the engine between
// CreateCaptureSession and FinishCaptureSession, so the sequencer needs nothing of the capture
// code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sequence/uSequence.h"
#include "uFrame.h"
#include "uWorkerThread.h"

class TSeqHost {
public:
    // One clock for every wait, time-out and astronomical time of a run: the frames' StartTick
    // must come from the same clock (the camera worker's). The UTC and local times run with it
    // from the moment the host is made, so a faster test clock makes the night pass faster too.
    explicit TSeqHost(std::shared_ptr<TWorkerClock> Clock = nullptr);
    virtual ~TSeqHost() = default;
    TSeqHost(const TSeqHost&) = delete;
    TSeqHost& operator=(const TSeqHost&) = delete;

    const std::shared_ptr<TWorkerClock>& Clock() const { return FClock; }

    // In the order the engine's contract lists them.
    virtual int64_t NowMs(); // never 0: 0 means "not set" to the engine
    virtual void Log(const std::string& Text) = 0;
    virtual bool CheckCaptureReady(std::string& Reason) = 0;
    virtual bool IsCameraRunning() = 0;
    virtual void StartCamera() = 0;
    // -1 continuous, 0 none after the current frame, n frames.
    virtual void SetFrameBudget(int32_t N) = 0;
    // Gain or Offset -1 and Bin 0 keep the current value.
    virtual void ApplyExposureSettings(double Exposure, int32_t Gain, int32_t Offset, int32_t Bin) = 0;
    virtual double ClampExposure(double Seconds) = 0;
    virtual void AddFrameSink(TFrameSink* Sink) = 0;
    virtual void RemoveFrameSink(TFrameSink* Sink) = 0;
    // A new capture session for the step (Options.Target holds the target label); null with
    // Error on failure.
    virtual std::unique_ptr<TFrameSink> CreateCaptureSession(const TSeqStep& Step, const TSeqOptions& Options,
                                                             std::string& Error) = 0;
    virtual void UpdateCaptureSession(TFrameSink& Session, const TSeqStep& Step,
                                      const TSeqOptions& Options) = 0;
    // Closes and frees the session; the frames it wrote.
    virtual int32_t FinishCaptureSession(std::unique_ptr<TFrameSink> Session) = 0;
    // A write error or dropped-frames text; empty when all is well.
    virtual std::string GetCaptureSessionProblem(TFrameSink& Session);
    virtual double GetImageScale() = 0; // arcsec per pixel, 0 unknown
    virtual bool IsFilterWheelConnected() = 0;
    virtual int32_t FindFilter(const std::string& Name) = 0; // 0-based, -1 not found
    virtual void SelectFilter(int32_t Index) = 0;
    virtual int32_t GetFilterPosition() = 0; // -1 moving or unknown
    virtual bool IsFocuserConnected() = 0;
    virtual bool IsFocuserMoving() = 0;
    virtual double GetFocuserTemperature() = 0; // NaN unknown
    virtual bool StartAutofocus() = 0;
    virtual bool IsAutofocusRunning() = 0;
    virtual bool AutofocusSucceeded() = 0;
    virtual bool IsMountConnected() = 0;
    virtual bool GetMountPosition(double& RA, double& Dec) = 0; // of date
    virtual bool IsMountSlewing() = 0;
    virtual bool MountGoTo(double RA, double Dec) = 0; // of date; the engine ignores the answer
    virtual bool CanPulseGuide() = 0;
    // Must always write both (NaN when not known); the engine ignores the answer.
    virtual bool GetGuideRates(double& RateRA, double& RateDec) = 0;
    // 0 north, 1 south, 2 east, 3 west; the engine ignores the answer.
    virtual bool PulseGuide(int32_t Direction, int32_t DurationMs) = 0;
    virtual bool IsPulseGuiding() = 0;
    virtual bool ResolveTarget(const std::string& Name, double& RA, double& Dec) = 0; // of date
    virtual bool StartCentering(double RA, double Dec, bool Slew) = 0;
    virtual bool IsCenteringRunning() = 0;
    virtual bool CenteringSucceeded() = 0;
    virtual void AbortDeviceActions() = 0;
    virtual TDateTime NowUtc();
    virtual TDateTime NowLocal();
    virtual bool GetSite(double& Latitude, double& Longitude) = 0; // east longitude
    virtual bool GetHourAngle(double& HourAngle) = 0;              // -12..12 h
    virtual void ParkMount() = 0;
    virtual void StartTracking() {}
    virtual void StopTracking() {}
    virtual bool IsGuiderConnected() { return false; }
    virtual bool IsGuiding() { return false; }
    virtual bool StartGuiding(std::string& Error);
    virtual void StopGuiding() {}
    virtual bool Dither(double Pixels, double Arcsec, std::string& Error);
    virtual bool IsGuiderSettling() { return false; }
    virtual bool GetSettleResult(std::string& Error);
    virtual int32_t GetPierSide() { return 0; } // 0 unknown, 1 east, 2 west
    virtual bool IsAltAzMount() { return false; }
    virtual bool HasCooler() = 0;
    virtual void SetCooler(bool On, double TargetC) = 0;
    virtual double GetCameraTemperature() = 0; // NaN unknown

private:
    std::shared_ptr<TWorkerClock> FClock;
    int64_t FTick0 = 0;
    TDateTime FUtc0 = 0;
};

// Median sample of a frame as a fraction of its maximum ADU, from about 200000 samples; NaN for
// an empty frame.
double FrameLevel(const TQXFrame& Frame);

// The engine's frame consumer. Consume runs on the camera worker's thread (under the worker's
// sinks lock); Arm, Disarm and TakeResult on the GUI thread. Lock order: camera sinks lock, then
// this sink's lock, then the capture session's own lock (Consume forwards under FLock).
class TSeqSink : public TFrameSink {
public:
    explicit TSeqSink(std::shared_ptr<TWorkerClock> Clock);

    void Arm(TFrameSink* Session, bool MeasureOnly, int64_t MinStartTick, bool MeasureLevel);
    void Disarm();
    bool TakeResult(double& Level, double& Exposure);
    bool Consume(TQXFrame& Frame) override;

private:
    std::shared_ptr<TWorkerClock> FClock;
    std::mutex FLock;
    bool FArmed = false;
    bool FMeasureOnly = false;
    bool FMeasureLevel = false;
    bool FArrived = false;
    int64_t FMinStartTick = 0;
    TFrameSink* FSession = nullptr;
    double FLevel = 0;
    double FExposure = 0;
};
