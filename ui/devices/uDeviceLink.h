// The narrow face of a device worker that the panel models use: its queue and its locked
// getters. TWorkerDeviceLink forwards to a real TDeviceWorker; tests script their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uDeviceWorker.h"

class TDeviceLink {
public:
    virtual ~TDeviceLink() = default;
    // The driver, for what it reported while connecting (info, capabilities, names); read on the
    // GUI thread only once the worker says connected, as the worker no longer changes them.
    virtual TAstroDevice* Device() = 0;
    virtual TWorkerState GetState() = 0;
    virtual void DrainLog(std::vector<std::string>& Lines) = 0;
    // Stops the thread and waits for it; then the link is released.
    virtual void StopAndWait() = 0;

    virtual void QueueCommand(int32_t Kind) = 0;
    virtual bool QueueGoTo(double RA, double Dec) = 0;
    virtual bool QueueSync(double RA, double Dec) = 0;
    virtual void QueueMoveAxis(int32_t Direction, bool On, int32_t RateIndex) = 0;
    virtual bool QueuePulseGuide(int32_t Direction, int32_t DurationMs) = 0;
    virtual void QueueTracking(bool On) = 0;
    virtual void QueueTrackingRate(int32_t Index) = 0;
    virtual void QueueFilter(int32_t Slot) = 0;
    virtual void QueueFocuserMove(int32_t Position) = 0;
    virtual void QueueTempComp(bool On) = 0;

    virtual void GetMountStatus(TMountStatus& Status) = 0;
    virtual bool StatusReadOk() = 0;
    virtual bool PulseGuiding() = 0;
    virtual int32_t GetFilterPosition(int32_t& Target) = 0;
    virtual void GetFocuserStatus(TFocuserStatus& Status) = 0;
};

class TWorkerDeviceLink : public TDeviceLink {
public:
    explicit TWorkerDeviceLink(std::unique_ptr<TAstroDevice> Device,
                               std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TWorkerDeviceLink() override; // an unfinished worker goes to the parked list

    TAstroDevice* Device() override { return FWorker ? FWorker->Device.get() : nullptr; }
    TWorkerState GetState() override { return FWorker->GetState(); }
    void DrainLog(std::vector<std::string>& Lines) override { FWorker->DrainLog(Lines); }
    void StopAndWait() override { FWorker->StopAndWait(); }
    void QueueCommand(int32_t Kind) override { FWorker->QueueCommand(Kind); }
    bool QueueGoTo(double RA, double Dec) override { return FWorker->QueueGoTo(RA, Dec); }
    bool QueueSync(double RA, double Dec) override { return FWorker->QueueSync(RA, Dec); }
    void QueueMoveAxis(int32_t Direction, bool On, int32_t RateIndex) override {
        FWorker->QueueMoveAxis(Direction, On, RateIndex);
    }
    bool QueuePulseGuide(int32_t Direction, int32_t DurationMs) override {
        return FWorker->QueuePulseGuide(Direction, DurationMs);
    }
    void QueueTracking(bool On) override { FWorker->QueueTracking(On); }
    void QueueTrackingRate(int32_t Index) override { FWorker->QueueTrackingRate(Index); }
    void QueueFilter(int32_t Slot) override { FWorker->QueueFilter(Slot); }
    void QueueFocuserMove(int32_t Position) override { FWorker->QueueFocuserMove(Position); }
    void QueueTempComp(bool On) override { FWorker->QueueTempComp(On); }
    void GetMountStatus(TMountStatus& Status) override { FWorker->GetMountStatus(Status); }
    bool StatusReadOk() override { return FWorker->StatusReadOk(); }
    bool PulseGuiding() override { return FWorker->PulseGuiding(); }
    int32_t GetFilterPosition(int32_t& Target) override { return FWorker->GetFilterPosition(Target); }
    void GetFocuserStatus(TFocuserStatus& Status) override { FWorker->GetFocuserStatus(Status); }

private:
    std::unique_ptr<TDeviceWorker> FWorker;
};

using TDeviceLinkFactory = std::function<std::unique_ptr<TDeviceLink>(std::unique_ptr<TAstroDevice>)>;
// Starts a real device worker for the device.
TDeviceLinkFactory WorkerLinkFactory(std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
