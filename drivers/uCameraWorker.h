// The thread that owns one camera driver and makes every call to it. The GUI talks to it only
// through a command queue and locked getters, takes finished frames from a one-slot store and
// registers frame sinks that the thread calls for every frame.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uFrame.h"
#include "uWorkerThread.h"

// What the camera thread calls to calibrate every frame before any sink sees it; the
// calibration of the processing layer implements it and guards its own state.
class TFrameCalibrator {
public:
    virtual ~TFrameCalibrator() = default;
    // Calibrates in place; false when an enabled master did not fit (the worker ignores it).
    virtual bool Apply(TQXFrame& Frame) = 0;
};

enum TCamCommandKind : int32_t {
    cmExposure = 0,
    cmGain = 1,
    cmOffset = 2,
    cmBinning = 3,
    cmRoi = 4,
    cmFullFrame = 5,
    cmReadoutMode = 6,
    cmCooler = 7,
    cmCoolerTarget = 8,
    cmVideo = 9,
    cmUsbBandwidth = 10,
    cmRestart = 11,
    cmCoolerRamp = 12,
};

// Kinds that never cut a running exposure short (exposure, cooler, cooler target, USB, ramp).
inline constexpr uint32_t kNonAbortingCommands = 5505;

struct TCamCommand {
    int32_t Kind = 0;
    int32_t Int1 = 0;
    int32_t Int2 = 0;
    int32_t Int3 = 0;
    int32_t Int4 = 0;
    int32_t Int5 = 0;
    double Value = 0;
    bool Flag = false;
};

enum TCameraPhase : int32_t {
    cpIdle = 0,
    cpExposing = 1,
    cpWaiting = 2, // exposure over, or waiting for a busy camera or a stream frame
    cpDownloading = 3,
};

enum TCoolerRampMode : int32_t {
    crIdle = 0,
    crRamping = 1,
    crWarmingUp = 2,
};

// What the GUI reads of the connected camera. The worker publishes a copy under its state lock
// after connecting and after every command that changes one of these values, so the GUI thread
// never reads the driver object, which the camera thread writes.
struct TCameraSnapshot {
    bool Valid = false; // false until the camera has connected
    TCameraInfo Info;
    TCameraCaps Caps;
    int32_t Bin = 1;
    int32_t Gain = 0;
    int32_t Offset = 0;
    int32_t ReadoutMode = 0;
    int32_t UsbBandwidth = 0;
    std::string Description;
    bool IsSimulator = false;   // the built-in simulated camera
    bool IsQhy = false;         // a camera on the QHY vendor library
    bool QhyCfwPlugged = false; // ... with a filter wheel on its CFW port
};

// Limits on what a peer reports, so that a remote device never makes the window build millions
// of list entries.
inline constexpr int32_t kMaxBinEntries = 64;
inline constexpr size_t kMaxNameListEntries = 1000;

// Makes a reported exposure range usable (a non-finite or inverted one becomes 0.0001..3600 s)
// and cuts the binning and the name lists; answers the log lines of what was changed.
std::vector<std::string> SanitizeCameraCaps(TCameraCaps& Caps);

class TCameraWorker : public TWorkerThread {
public:
    // The camera; read by the GUI for Info, Caps and the current values.
    std::unique_ptr<TAstroCamera> Camera;
    // Set by the main window; null for none.
    std::atomic<TFrameCalibrator*> Calibration{nullptr};
    // Smoothed frames per second and frames delivered, for display.
    std::atomic<double> FrameRate{0.0};
    std::atomic<int64_t> FrameCounter{0};
    // Set when the live view stopped because exposures kept failing (a camera or its server gone);
    // cleared by the next delivered frame.
    std::atomic<bool> LiveFailed{false};

    // Takes ownership of the camera and starts the thread at once (4 MB stack).
    explicit TCameraWorker(std::unique_ptr<TAstroCamera> ACamera,
                           std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TCameraWorker() override;

    // Asks the thread to stop and waits up to 15 s; false (with a log line) when it did not end.
    bool StopAndWait();
    // Frees a finished worker; an unfinished one loses its sinks and calibration and is kept in
    // ParkedCameraWorkers for the rest of the run. Worker is null afterwards.
    static void Release(std::unique_ptr<TCameraWorker>& Worker);

    TWorkerState GetState();
    TCameraPhase GetPhase();
    bool IsRunning();
    void SetRunning(bool Value);
    // Frames still to take: -1 unlimited, 0 none; below -1 becomes -1.
    void SetFrameBudget(int32_t Count);

    // A newer command of a kind replaces a queued older one and moves to the end.
    void Enqueue(const TCamCommand& Command);
    void QueueInt(int32_t Kind, int32_t Value);
    void QueueFloat(int32_t Kind, double Value);
    void QueueBool(int32_t Kind, bool Flag);
    void QueueRoi(int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t Bin);
    void SetCoolerRamp(double Rate, bool WarmBeforeOff);
    TCoolerRampMode GetCoolerRamp(double& Target);
    void GetCoolerStatus(TCoolerStatus& Status);
    // The last published camera values (Valid false before the camera connected).
    TCameraSnapshot GetCameraSnapshot();

    void AddSink(TFrameSink* Sink);
    void RemoveSink(TFrameSink* Sink);
    // When a new frame waits, exchanges it with Frame (no copy) and answers true.
    bool TakeLatestFrame(TQXFrame& Frame);
    // Moves the log lines ("hh:nn:ss  text") to the end of Lines.
    void DrainLog(std::vector<std::string>& Lines);
    double WaitingSeconds();
    double ExposureProgress();

protected:
    void Execute() override;

private:
    void Log(const std::string& Text);
    void SetState(TWorkerState Value);
    void SetPhase(TCameraPhase Value);
    void WaitEvent(int32_t Ms);
    void Run();
    void RunCommands();
    void RunCommand(const TCamCommand& Command);
    bool HasAbortingCommand();
    bool ConsumeBudget();
    void RestoreBudget();
    bool WaitCameraReady();
    bool TakeExposure();
    void SafeAbort();
    void DeliverFrame();
    void TakeStreamFrame();
    void StopVideo();
    void FetchDriverLog();
    void PollCooler(bool Force);
    TCoolerStatus LastCooler();
    void CoolerTargetCommand(double Target);
    void CoolerOnOffCommand(bool On);
    void CoolerRampCommand(double Rate, bool WarmBeforeOff);
    void StepCoolerRamp(const TCoolerStatus& S);
    void UpdateRampState();
    void PublishSnapshot();

    std::shared_ptr<TWorkerClock> FClock;
    TEvent FWake;

    // Lock order: the worker never holds two of these at once. The sinks lock is recursive so
    // that a sink may add or remove sinks from inside Consume on the camera thread.
    std::mutex FStateLock;
    std::mutex FFrameLock;
    std::recursive_mutex FSinksLock;

    // Under FSinksLock; entries become null while a delivery runs and are compacted after it.
    std::vector<TFrameSink*> FSinks;
    bool FDelivering = false;

    // Under FStateLock.
    std::vector<TCamCommand> FQueue;
    std::vector<std::string> FLog;
    TWorkerState FState = wsConnecting;
    TCameraPhase FPhase = cpIdle;
    TCoolerStatus FCooler;
    bool FRunning = false;
    int32_t FBudget = -1;
    int64_t FExposureStartTick = 0;
    double FExposureDuration = 0;
    int64_t FWaitStartTick = 0;
    TCoolerRampMode FRampMode = crIdle;
    double FRampTargetPublished = std::numeric_limits<double>::quiet_NaN();
    TCameraSnapshot FSnapshot;

    // Under FFrameLock.
    std::unique_ptr<TQXFrame> FLatest;
    bool FNewFrame = false;

    // Camera thread only.
    std::unique_ptr<TQXFrame> FWork;
    std::vector<std::string> FDriverLog;
    double FExposureSeconds = 0.1;
    bool FVideoMode = false;
    bool FStreamActive = false;
    bool FPump = false;
    bool FSlowStartWarned = false;
    int32_t FFailures = 0;
    int64_t FLastFrameTick = 0;
    int64_t FLastCoolerPoll = 0;
    bool FCoolerErrorLogged = false;
    double FRampRate = 0;
    bool FWarmBeforeOff = false;
    double FRampTarget = std::numeric_limits<double>::quiet_NaN();
    double FSetPoint = std::numeric_limits<double>::quiet_NaN();
    int64_t FRampTick = 0;
    bool FWarming = false;
    int64_t FWarmStallTick = 0;
};

// Camera workers whose thread did not end in time; created on first use, never freed.
TParkedList<TCameraWorker>& ParkedCameraWorkers();

// "hh:nn:ss" of the local time now.
std::string LogTimeStamp();
// The log line of a worker whose driver did not return within Seconds.
std::string DriverStopTimeoutText(int32_t Seconds);
