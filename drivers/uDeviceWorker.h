// The thread that owns one mount, filter wheel or focuser driver and makes every call to it.
// Panels queue commands and read a cached state that the thread refreshes by polling.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uDeviceIntf.h"
#include "uWorkerThread.h"

enum TDevCommandKind : int32_t {
    dcGoTo = 0,
    dcSync = 1,
    dcStop = 2,
    dcMoveAxis = 3,
    dcPulseGuide = 4,
    dcTracking = 5,
    dcTrackingRate = 6,
    dcPark = 7,
    dcUnpark = 8,
    dcFindHome = 9,
    dcFilterPosition = 10,
    dcFocuserMove = 11,
    dcFocuserHalt = 12,
    dcTempComp = 13,
    dcFinish = 14,
};

struct TDevCommand {
    int32_t Kind = 0;
    int32_t Int1 = 0;
    int32_t Int2 = 0;
    double Value1 = 0;
    double Value2 = 0;
    bool Flag = false;
};

class TDeviceWorker : public TWorkerThread {
public:
    std::unique_ptr<TAstroDevice> Device;

    // Takes ownership of the device and starts the thread at once (4 MB stack).
    explicit TDeviceWorker(std::unique_ptr<TAstroDevice> ADevice,
                           std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TDeviceWorker() override;

    // Ends manual motions and a moving focuser, stops the thread and waits up to 15 s; false
    // (with a log line) when it did not end.
    bool StopAndWait();
    // Frees a finished worker; an unfinished one goes to ParkedDeviceWorkers. Worker is null
    // afterwards.
    static void Release(std::unique_ptr<TDeviceWorker>& Worker);

    // Commands of one kind are all kept, in order.
    void Enqueue(const TDevCommand& Command);
    void QueueCommand(int32_t Kind);
    // False (nothing queued) for a value that is not finite or |Dec| above 90.
    bool QueueGoTo(double RA, double Dec);
    bool QueueSync(double RA, double Dec);
    void QueueMoveAxis(int32_t Direction, bool On, int32_t RateIndex);
    bool QueuePulseGuide(int32_t Direction, int32_t DurationMs);
    void QueueTracking(bool On);
    void QueueTrackingRate(int32_t Index);
    void QueueFilter(int32_t Slot);
    void QueueFocuserMove(int32_t Position);
    void QueueTempComp(bool On);

    TWorkerState GetState();
    void GetMountStatus(TMountStatus& Status);
    bool StatusReadOk();
    bool PulseGuiding();
    // The last position read (-1 while moving); Target is the requested slot, -1 once reached.
    int32_t GetFilterPosition(int32_t& Target);
    void GetFocuserStatus(TFocuserStatus& Status);
    void DrainLog(std::vector<std::string>& Lines);

protected:
    void Execute() override;

private:
    void Log(const std::string& Text);
    void SetState(TWorkerState Value);
    void WaitEvent(int32_t Ms);
    std::vector<TDevCommand> TakeQueue();
    void RunCommand(const TDevCommand& Command);
    void RunMountCommand(TAstroMount& Mount, const TDevCommand& Command);
    void RunFocuserCommand(TAstroFocuser& Focuser, const TDevCommand& Command);
    void EnsureTracking(TAstroMount& Mount);
    void PollState();
    void FetchDriverLog();

    std::shared_ptr<TWorkerClock> FClock;
    TEvent FWake;
    // The device in its three shapes; at most one is set.
    TAstroMount* FMount = nullptr;
    TAstroFilterWheel* FWheel = nullptr;
    TAstroFocuser* FFocuser = nullptr;
    std::string FKindName;

    // Guards everything below up to the worker-only fields.
    std::mutex FLock;
    std::vector<TDevCommand> FQueue;
    std::vector<std::string> FLog;
    TWorkerState FState = wsConnecting;
    TMountStatus FMountStatus;
    bool FReadFailed = false;
    int32_t FFilterPosition = -1;
    int32_t FFilterTarget = -1;
    TFocuserStatus FFocuserStatus;
    int32_t FPendingMoves = 0;
    int32_t FPendingPulses = 0;
    int64_t FPulseEndTick = 0;

    // Worker thread only.
    std::vector<std::string> FDriverLog;
    bool FPump = false;
    bool FAxisMoving[4] = {false, false, false, false};
};

// Device workers whose thread did not end in time; created on first use, never freed.
TParkedList<TDeviceWorker>& ParkedDeviceWorkers();
