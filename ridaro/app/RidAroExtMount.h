// Real devices in place of the simulator's built-in mount, focuser and filter wheel. Each
// forwarded device owns a worker thread that alone calls the real driver, so that a slow or
// hanging driver blocks neither the HTTP threads nor the window; the simulated camera follows
// the real mount's pointing, the real focuser's position and the real wheel's filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uDeviceIntf.h"
#include "uTranslate.h"
#include "uWorkerThread.h"

// Interface kinds of the simulator's settings (ZorvCapture numbers its own apart).
enum : int32_t { rkBuiltIn = 0, rkAlpaca = 1, rkIndi = 2, rkAscom = 3 };

// One command for the real driver with its own arguments and results. Every command has a
// number; a caller takes only the results of its own, so a command that timed out and ends late
// never answers the next one.
struct TSkyExtCommand {
    int32_t Code = 0;
    int32_t ArgC = 0;
    double ArgA = 0, ArgB = 0;
    bool ArgD = false;
    uint64_t Number = 0;
    TEvent Done{true, false};
    std::string ErrorText; // empty on success
    bool Handled = false;  // the handler ran (its capability copies are valid)
    // Results the handler fills.
    TMountStatus MountStatus;
    TMountCaps MountCaps;
    TFocuserStatus FocuserStatus;
    bool Absolute = false;
    int32_t MaxStep = 0, MaxIncrement = 0;
    double StepSize = 0;
    int32_t Position = -1;
    std::vector<std::string> Names;
    std::vector<int32_t> FocusOffsets;
};
using TSkyExtCommandPtr = std::shared_ptr<TSkyExtCommand>;

// The thread that owns a real driver and runs its commands in the order they were sent.
class TSkyExtWorker : public TWorkerThread {
public:
    // Runs a command against the driver on the worker thread (codes but 2 and 99).
    using THandler = std::function<void(TAstroDevice& Device, TSkyExtCommand& Command)>;

    static constexpr int32_t kCallTimeoutMs = 20000;
    // How long Call waits for the worker; tests shorten it.
    int32_t CallTimeoutMs = kCallTimeoutMs;

    TSkyExtWorker(std::unique_ptr<TAstroDevice> Device, THandler Handler,
                  std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TSkyExtWorker() override;

    // Runs a command and waits for its own result; raises EDeviceError "the device is
    // connecting", "the device does not respond" or the driver's message.
    // Finished, when given, receives the command once the worker has run it, also when it failed.
    TSkyExtCommandPtr Call(int32_t Code, double A = 0, double B = 0, int32_t C = 0, bool D = false,
                           TSkyExtCommandPtr* Finished = nullptr);
    // Queues a command without waiting for it (its results once Done is set).
    TSkyExtCommandPtr Post(int32_t Code) { return Queue(Code, 0, 0, 0, false, false); }
    // Connects in the background; returns at once.
    void StartConnect();
    // True once the background connection has finished; Error is then its failure or empty.
    bool ConnectResult(std::string& Error);
    // The command of the background connection (its results once it is done).
    TSkyExtCommandPtr ConnectCommand();
    bool DeviceConnected() const { return FDeviceConnected.load(); }
    bool Connecting() const { return FConnecting.load(); }
    // The number of the last command the worker finished.
    uint64_t FinishedNumber() const { return FFinished.load(); }
    // A command whose caller gave up waiting still runs in the driver.
    bool Hanging() const { return FFinished.load() < FHanging.load(); }
    TWorkerClock& Clock() { return *FClock; }

protected:
    void Execute() override;

private:
    std::unique_ptr<TAstroDevice> FDevice;
    THandler FHandler;
    std::shared_ptr<TWorkerClock> FClock;
    TEvent FCommandEvent;
    std::mutex FQueueLock; // guards the queue, the numbers and the connect fields
    std::deque<TSkyExtCommandPtr> FQueue;
    uint64_t FNextNumber = 0;
    TSkyExtCommandPtr FConnectCommand;
    std::string FConnectError;
    std::atomic<uint64_t> FFinished{0};
    std::atomic<uint64_t> FHanging{0}; // the latest command whose caller gave up waiting
    std::atomic<bool> FDeviceConnected{false};
    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FConnectDone{false};

    TSkyExtCommandPtr Queue(int32_t Code, double A, double B, int32_t C, bool D, bool Background);
    void Run(TSkyExtCommand& Command, bool& Stop);
};

// What the window learned of a forwarded device: whether the status is the device's present
// one, and why not.
struct TSkyExtLook {
    bool Valid = false;
    std::string Error; // empty while the device answers
};

// What the window shows of a forwarded device without waiting for it: the last status any call
// brought, refreshed by a status request in the background that a later look collects. A request
// that has waited longer than kNoAnswerMs (or a device whose last call timed out and still
// hangs) makes the status invalid: a stale position is never shown as the present one.
template <class TStatus> class TSkyExtSnapshot {
public:
    static constexpr int64_t kNoAnswerMs = 3000;

    // The latest status; with Ask, queues the next request when none is out.
    TSkyExtLook Look(TSkyExtWorker& Worker, TStatus& Status,
                     const std::function<void(const TSkyExtCommand&, TStatus&)>& Take, bool Ask) {
        std::lock_guard<std::mutex> hold(FLock);
        const int64_t now = Worker.Clock().Tick();
        if (FPending && FPending->Done.WaitFor(0)) {
            FError = FPending->ErrorText;
            FValid = FError.empty();
            if (FValid) Take(*FPending, FStatus);
            FPending.reset();
        } else if ((FPending && now - FPendingSince > kNoAnswerMs) || Worker.Hanging()) {
            FValid = false;
            FError = Translate("the device does not respond");
        }
        if (Ask && !FPending && !Worker.Connecting()) {
            FPending = Worker.Post(3);
            FPendingSince = now;
        }
        Status = FStatus;
        return TSkyExtLook{FValid, FError};
    }
    // A status that a call brought just now.
    void Store(const TStatus& Status) {
        std::lock_guard<std::mutex> hold(FLock);
        FStatus = Status;
        FValid = true;
        FError.clear();
    }

private:
    std::mutex FLock;
    TSkyExtCommandPtr FPending;
    int64_t FPendingSince = 0;
    TStatus FStatus{};
    bool FValid = false;
    std::string FError;
};

class TSkyExtMount : public TAstroMount {
public:
    int32_t InterfaceKind = 0;
    std::string Description;
    TMountStatus Status;
    TMountCaps CapsCopy;

    TSkyExtMount(std::unique_ptr<TAstroMount> Device, int32_t AInterfaceKind,
                 std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TSkyExtMount() override;

    TSkyExtWorker& Worker() { return *FWorker; }

    std::string GetDescription() override { return Description; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FWorker->DeviceConnected(); }
    void GetStatus(TMountStatus& AStatus) override;
    void SlewTo(double RA, double Dec) override;
    void SyncTo(double RA, double Dec) override;
    void AbortSlew() override;
    void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) override;
    void PulseGuide(int32_t Direction, int32_t DurationMs) override;
    void SetTracking(bool On) override;
    void SetTrackingRate(int32_t Index) override;
    void Park() override;
    void Unpark() override;
    void FindHome() override;
    // The background connection's capabilities once it succeeded.
    void TakeConnectResult(const TSkyExtCommand& Command);
    // The status for the window, without waiting for the real mount (Ask: poll it again).
    TSkyExtLook Snapshot(TMountStatus& AStatus, bool Ask = true);

private:
    std::mutex FLock;
    std::unique_ptr<TSkyExtWorker> FWorker;
    TSkyExtSnapshot<TMountStatus> FSnapshot;
    TSkyExtCommandPtr Run(int32_t Code, double A = 0, double B = 0, int32_t C = 0, bool D = false);
    void TakeCaps(const TSkyExtCommandPtr& Command);
};

class TSkyExtFocuser : public TAstroFocuser {
public:
    int32_t InterfaceKind = 0;
    std::string Description;
    TFocuserStatus LastStatus;
    bool RealAbsolute = false;
    int32_t RealMaxStep = 0, RealMaxIncrement = 0;
    double RealStepSize = 0;
    int32_t SharpPos = -1;  // where the camera is sharp; below 0 = where the focuser stood
    double StepsPerPx = 50; // focuser steps per pixel of blur
    // Written by the calls of clients and by the window's polls.
    std::atomic<int32_t> LastPos{0};

    TSkyExtFocuser(std::unique_ptr<TAstroFocuser> Device, int32_t AInterfaceKind, int32_t ASharpPos,
                   double AStepsPerPx, std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TSkyExtFocuser() override;

    TSkyExtWorker& Worker() { return *FWorker; }

    std::string GetDescription() override { return Description; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FWorker->DeviceConnected(); }
    void Move(int32_t Value) override;
    void GetStatus(TFocuserStatus& Status) override;
    void Halt() override;
    void SetTempComp(bool On) override;
    // The camera's blur at a focuser position.
    void UpdateDefocus(int32_t APosition);
    void TakeConnectResult(const TSkyExtCommand& Command);
    // The status for the window, without waiting for the real focuser (Ask: poll it again).
    TSkyExtLook Snapshot(TFocuserStatus& Status, bool Ask = true);

private:
    std::mutex FLock;
    std::unique_ptr<TSkyExtWorker> FWorker;
    TSkyExtSnapshot<TFocuserStatus> FSnapshot;
    void ApplyCaps(const TSkyExtCommand& Command);
};

class TSkyExtWheel : public TAstroFilterWheel {
public:
    int32_t InterfaceKind = 0;
    std::string Description;
    int32_t LastPosition = -1;
    std::vector<std::string> RealNames;
    std::vector<int32_t> RealOffsets;

    TSkyExtWheel(std::unique_ptr<TAstroFilterWheel> Device, int32_t AInterfaceKind,
                 std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TSkyExtWheel() override;

    TSkyExtWorker& Worker() { return *FWorker; }

    std::string GetDescription() override { return Description; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FWorker->DeviceConnected(); }
    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;
    void TakeConnectResult(const TSkyExtCommand& Command);
    // The position for the window, without waiting for the real wheel (Ask: poll it again).
    TSkyExtLook Snapshot(int32_t& Position, bool Ask = true);

private:
    std::mutex FLock;
    std::unique_ptr<TSkyExtWorker> FWorker;
    TSkyExtSnapshot<int32_t> FSnapshot;
    void ApplyNames(const TSkyExtCommand& Command);
};

// The real driver of a device kind (dkMount, dkFilterWheel, dkFocuser) and interface kind
// (rkAlpaca, rkIndi, rkAscom) from the address and device text of the settings; nullptr with the
// reason in Error.
std::unique_ptr<TAstroDevice> CreateRealDevice(int32_t DeviceKind, int32_t InterfaceKind,
                                               const std::string& Address, const std::string& DeviceText,
                                               std::string& Error);
// The forwarding device around a real mount, focuser or wheel, already connecting in the
// background; raises EDeviceError "unsupported device" for anything else.
std::unique_ptr<TAstroDevice> WrapRealDevice(std::unique_ptr<TAstroDevice> Device, int32_t InterfaceKind,
                                             int32_t SharpPos, double StepsPerPx,
                                             std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
// False while the background connection of a forwarded device runs; true once it finished,
// with Error empty on success (the capabilities are then taken over) or the failure.
bool PollExtConnect(TAstroDevice& Device, std::string& Error);

// "host:port/path", "scheme://host:port", "[::1]": host and port (DefaultPort without one);
// an empty host is 127.0.0.1.
void ParseHostPort(const std::string& Text, int32_t DefaultPort, std::string& Host, int32_t& Port);
// The band (TZorvBand ordinal) the camera renders behind a filter of this name.
int32_t BandOfFilterName(const std::string& Name);
// Focuser steps per pixel of blur: 4 x focal ratio x pixel / step, 0.5..100000; 50 without the
// numbers.
double DefaultStepsPerPx(double StepSizeUm, double FocalRatio, double PixelUm);

// Devices of a kind (dkCamera .. dkFocuser) for the interface kind, lines "host:port|number|name"
// (Alpaca) or "ProgID||description" (ASCOM). Alpaca servers answering on OwnPort of this machine
// are this simulator and are skipped.
class TDiscoveryTargets;
void FindAlpacaDevices(std::vector<std::string>& List, int32_t DeviceKind, int32_t InterfaceKind,
                       int32_t OwnPort);
void FindAlpacaDevices(std::vector<std::string>& List, int32_t DeviceKind, int32_t InterfaceKind,
                       int32_t OwnPort, TDiscoveryTargets& Targets);

// The window's hooks. A row is 0 mount, 1 focuser, 2 filter wheel. The real driver of a row,
// not connected, or Exception with the reason.
std::unique_ptr<TAstroDevice> CreateRowDevice(int32_t Row, int32_t InterfaceKind, const std::string& Address,
                                              const std::string& DeviceText);
// A row's forwarded device, connected, or Exception with the reason; a connection that has not finished after
// TimeoutMs is given up with "the device does not respond" (its thread is left to end by itself).
std::unique_ptr<TAstroDevice> ConnectForwardedDevice(int32_t Row, int32_t InterfaceKind,
                                                     const std::string& Address,
                                                     const std::string& DeviceText, int32_t SharpPos,
                                                     double StepsPerPx,
                                                     int32_t TimeoutMs = TSkyExtWorker::kCallTimeoutMs);
// FindAlpacaDevices for a row.
std::vector<std::string> FindForwardedDevices(int32_t Row, int32_t InterfaceKind, int32_t ServerPort);
