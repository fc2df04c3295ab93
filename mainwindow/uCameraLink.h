// The main window's narrow link to the camera worker: everything the window does with the camera
// goes through these locked operations of TCameraWorker, and tests put a recording link in its
// place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uCameraWorker.h"
#include "uMainLog.h"

class TCameraLink : public TStatusCamera {
public:
    virtual TWorkerState GetState() = 0;
    virtual void SetRunning(bool On) = 0;
    virtual void SetFrameBudget(int32_t Count) = 0;
    virtual void DrainLog(std::vector<std::string>& Lines) = 0;
    // Exchanges Frame with the latest frame when a new one waits (no copy).
    virtual bool TakeLatestFrame(TQXFrame& Frame) = 0;
    virtual void QueueInt(int32_t Kind, int32_t Value) = 0;
    virtual void QueueFloat(int32_t Kind, double Value) = 0;
    virtual void QueueBool(int32_t Kind, bool Flag) = 0;
    virtual void QueueRoi(int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t Bin) = 0;
    virtual void SetCoolerRamp(double Rate, bool WarmBeforeOff) = 0;
    virtual void AddSink(TFrameSink* Sink) = 0;
    virtual void RemoveSink(TFrameSink* Sink) = 0;
    virtual void SetCalibration(TFrameCalibrator* Calibration) = 0;
    // What the window may know of the camera (published by the worker).
    virtual TCameraSnapshot GetCameraSnapshot() = 0;
    // Stops the thread, waiting at most 15 s; false (with the worker's log line) when it did not end.
    virtual bool StopAndWait() = 0;
    // Frees the worker, or parks one whose driver did not return. The link is unusable afterwards.
    virtual void Release() = 0;
    // The live view stopped because the camera's exposures kept failing (see TCameraWorker).
    virtual bool LiveFailed() { return false; }
};

// Creates the link, and with it the worker thread, for a camera object.
class TCameraLinkFactory {
public:
    virtual ~TCameraLinkFactory() = default;
    virtual std::unique_ptr<TCameraLink> Create(std::unique_ptr<TAstroCamera> Camera) = 0;
};

// The link over a real TCameraWorker.
class TWorkerCameraLink : public TCameraLink {
public:
    explicit TWorkerCameraLink(std::unique_ptr<TCameraWorker> Worker) : W(std::move(Worker)) {}
    ~TWorkerCameraLink() override;

    TCameraWorker* Worker() const { return W.get(); }

    bool IsRunning() override { return W->IsRunning(); }
    double FrameRate() override { return W->FrameRate.load(); }
    int64_t FrameCount() override { return W->FrameCounter.load(); }
    TCameraPhase GetPhase() override { return W->GetPhase(); }
    double ExposureProgress() override { return W->ExposureProgress(); }
    double WaitingSeconds() override { return W->WaitingSeconds(); }
    void GetCoolerStatus(TCoolerStatus& Status) override { W->GetCoolerStatus(Status); }
    TCoolerRampMode GetCoolerRamp(double& Target) override { return W->GetCoolerRamp(Target); }

    TWorkerState GetState() override { return W->GetState(); }
    void SetRunning(bool On) override { W->SetRunning(On); }
    void SetFrameBudget(int32_t Count) override { W->SetFrameBudget(Count); }
    void DrainLog(std::vector<std::string>& Lines) override { W->DrainLog(Lines); }
    bool TakeLatestFrame(TQXFrame& Frame) override { return W->TakeLatestFrame(Frame); }
    void QueueInt(int32_t Kind, int32_t Value) override { W->QueueInt(Kind, Value); }
    void QueueFloat(int32_t Kind, double Value) override { W->QueueFloat(Kind, Value); }
    void QueueBool(int32_t Kind, bool Flag) override { W->QueueBool(Kind, Flag); }
    void QueueRoi(int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t Bin) override {
        W->QueueRoi(X, Y, Width, Height, Bin);
    }
    void SetCoolerRamp(double Rate, bool WarmBeforeOff) override { W->SetCoolerRamp(Rate, WarmBeforeOff); }
    void AddSink(TFrameSink* Sink) override { W->AddSink(Sink); }
    void RemoveSink(TFrameSink* Sink) override { W->RemoveSink(Sink); }
    void SetCalibration(TFrameCalibrator* Calibration) override { W->Calibration.store(Calibration); }
    TCameraSnapshot GetCameraSnapshot() override { return W->GetCameraSnapshot(); }
    bool StopAndWait() override { return W->StopAndWait(); }
    void Release() override { TCameraWorker::Release(W); }
    bool LiveFailed() override { return W->LiveFailed.load(); }

private:
    std::unique_ptr<TCameraWorker> W;
};

class TWorkerCameraLinkFactory : public TCameraLinkFactory {
public:
    explicit TWorkerCameraLinkFactory(std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real())
        : FClock(std::move(Clock)) {}
    std::unique_ptr<TCameraLink> Create(std::unique_ptr<TAstroCamera> Camera) override;

private:
    std::shared_ptr<TWorkerClock> FClock;
};
