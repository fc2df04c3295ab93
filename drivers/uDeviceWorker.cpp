/*
 * Runs one device driver on a thread of its own. Other threads append commands to FQueue under
 * FLock and set FWake; Execute takes the whole queue, passes each command to the routine for the
 * device's kind, then polls the driver into cached fields that the getters copy under the same
 * lock. Driver calls are made with FLock released, so a slow device does not block a reader.
 * Pending counts and the filter target are set at queueing time, so a reader sees a request before
 * the driver does.
 */
#include "uDeviceWorker.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "uCameraWorker.h"
#include "uTranslate.h"

namespace {

// Divided by 1000 for the log text, so it should stay a whole number of seconds.
constexpr int32_t kStopTimeoutMs = 15000;

// Direction letters of the pulse log line: north, south, east, west.
std::string DirectionLetter(int32_t Direction) {
    switch (Direction) {
    case 0:
        return Translate("N");
    case 1:
        return Translate("S");
    case 2:
        return Translate("E");
    default:
        return Translate("W");
    }
}

} // namespace

// Held through a pointer so that no static destructor runs at exit and destroys workers whose
// threads may still be inside a driver call.
TParkedList<TDeviceWorker>& ParkedDeviceWorkers() {
    static auto* list = new TParkedList<TDeviceWorker>();
    return *list;
}

TDeviceWorker::TDeviceWorker(std::unique_ptr<TAstroDevice> ADevice, std::shared_ptr<TWorkerClock> Clock)
    : TWorkerThread(kDefaultStackSize), Device(std::move(ADevice)), FClock(std::move(Clock)) {
    if (!FClock) FClock = TWorkerClock::Real();
    // The casts settle the device's shape once. They must precede Start, because the new thread
    // reads these pointers and FKindName without a lock.
    FMount = dynamic_cast<TAstroMount*>(Device.get());
    FWheel = dynamic_cast<TAstroFilterWheel*>(Device.get());
    FFocuser = dynamic_cast<TAstroFocuser*>(Device.get());
    FKindName = DeviceKindName(FMount ? dkMount : FWheel ? dkFilterWheel : FFocuser ? dkFocuser : dkCamera);
    Start();
}

// The wait has to happen here, while the members the thread uses still exist. It is given no time
// limit, so a hanging driver would hang the caller; Release therefore deletes only finished
// workers.
TDeviceWorker::~TDeviceWorker() {
    Terminate();
    FWake.Set();
    WaitFor();
}

// ---------------------------------------------------------------------------------------------
// GUI-side operations

bool TDeviceWorker::StopAndWait() {
    // The finish command is queued before Terminate, so a thread that sees the stop request is
    // sure to find it in the queue. In the reverse order the thread could leave with an axis still
    // moving.
    QueueCommand(dcFinish);
    Terminate();
    FWake.Set();
    if (WaitFinished(*FClock, kStopTimeoutMs)) return true;
    Log(DriverStopTimeoutText(kStopTimeoutMs / 1000));
    return false;
}

void TDeviceWorker::Release(std::unique_ptr<TDeviceWorker>& Worker) {
    if (!Worker) return;
    if (Worker->Finished()) {
        Worker.reset();
        return;
    }
    // Deleting an unfinished worker would block in the destructor, so the parked list takes it
    // over instead.
    Worker->Detach();
    ParkedDeviceWorkers().Add(std::move(Worker));
}

void TDeviceWorker::Enqueue(const TDevCommand& Command) {
    {
        // The lock ends before FWake is set, so the woken thread does not run straight into a held
        // mutex.
        std::lock_guard<std::mutex> lock(FLock);
        FQueue.push_back(Command);
    }
    FWake.Set();
}

void TDeviceWorker::QueueCommand(int32_t Kind) {
    TDevCommand c;
    c.Kind = Kind;
    Enqueue(c);
}

bool TDeviceWorker::QueueGoTo(double RA, double Dec) {
    // NaN needs the isfinite test, since a comparison such as fabs(NaN) > 90 is false. A Dec of
    // exactly 90 or -90 passes.
    if (!std::isfinite(RA) || !std::isfinite(Dec) || std::fabs(Dec) > 90) return false;
    TDevCommand c;
    c.Kind = dcGoTo;
    c.Value1 = RA;
    c.Value2 = Dec;
    Enqueue(c);
    return true;
}

bool TDeviceWorker::QueueSync(double RA, double Dec) {
    if (!std::isfinite(RA) || !std::isfinite(Dec) || std::fabs(Dec) > 90) return false;
    TDevCommand c;
    c.Kind = dcSync;
    c.Value1 = RA;
    c.Value2 = Dec;
    Enqueue(c);
    return true;
}

void TDeviceWorker::QueueMoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    TDevCommand c;
    c.Kind = dcMoveAxis;
    c.Int1 = Direction;
    c.Int2 = RateIndex;
    c.Flag = On;
    Enqueue(c);
}

bool TDeviceWorker::QueuePulseGuide(int32_t Direction, int32_t DurationMs) {
    {
        // Counted before queueing; otherwise the worker could finish first and take the count to
        // -1. RunMountCommand takes one off for each dcPulseGuide, so pulses must be queued
        // through this method and not through QueueCommand.
        std::lock_guard<std::mutex> lock(FLock);
        ++FPendingPulses;
    }
    TDevCommand c;
    c.Kind = dcPulseGuide;
    c.Int1 = Direction;
    c.Int2 = DurationMs;
    Enqueue(c);
    return true;
}

void TDeviceWorker::QueueTracking(bool On) {
    TDevCommand c;
    c.Kind = dcTracking;
    c.Flag = On;
    Enqueue(c);
}

void TDeviceWorker::QueueTrackingRate(int32_t Index) {
    TDevCommand c;
    c.Kind = dcTrackingRate;
    c.Int1 = Index;
    Enqueue(c);
}

void TDeviceWorker::QueueFilter(int32_t Slot) {
    {
        // Stored before the command is queued, so that a quick failure in RunCommand finds the
        // target and can clear it.
        std::lock_guard<std::mutex> lock(FLock);
        FFilterTarget = Slot;
    }
    TDevCommand c;
    c.Kind = dcFilterPosition;
    c.Int1 = Slot;
    Enqueue(c);
}

void TDeviceWorker::QueueFocuserMove(int32_t Position) {
    {
        // Raised first for the same reason as FPendingPulses; RunFocuserCommand lowers it whether
        // the move succeeds or raises.
        std::lock_guard<std::mutex> lock(FLock);
        ++FPendingMoves;
    }
    TDevCommand c;
    c.Kind = dcFocuserMove;
    c.Int1 = Position;
    Enqueue(c);
}

void TDeviceWorker::QueueTempComp(bool On) {
    TDevCommand c;
    c.Kind = dcTempComp;
    c.Flag = On;
    Enqueue(c);
}

TWorkerState TDeviceWorker::GetState() {
    std::lock_guard<std::mutex> lock(FLock);
    return FState;
}

void TDeviceWorker::GetMountStatus(TMountStatus& Status) {
    // A failed poll leaves the old values in place; StatusReadOk tells whether the latest read
    // worked.
    std::lock_guard<std::mutex> lock(FLock);
    Status = FMountStatus;
}

bool TDeviceWorker::StatusReadOk() {
    std::lock_guard<std::mutex> lock(FLock);
    return !FReadFailed;
}

bool TDeviceWorker::PulseGuiding() {
    const int64_t now = FClock->Tick();
    std::lock_guard<std::mutex> lock(FLock);
    // A pulse counts as running while it waits in the queue, until its estimated end, or as long
    // as the last poll reported it.
    return FPendingPulses > 0 || now < FPulseEndTick || FMountStatus.IsPulseGuiding;
}

int32_t TDeviceWorker::GetFilterPosition(int32_t& Target) {
    // PollState updates position and target under one lock as well, so the pair returned here
    // belongs together.
    std::lock_guard<std::mutex> lock(FLock);
    Target = FFilterTarget;
    return FFilterPosition;
}

void TDeviceWorker::GetFocuserStatus(TFocuserStatus& Status) {
    std::lock_guard<std::mutex> lock(FLock);
    Status = FFocuserStatus;
    // Covers the time before the driver has received the move, when the last poll may still say
    // the focuser is at rest.
    if (FPendingMoves > 0) Status.IsMoving = true;
}

void TDeviceWorker::DrainLog(std::vector<std::string>& Lines) {
    std::lock_guard<std::mutex> lock(FLock);
    // Lines already in the caller's list are kept, and each log line is handed out once.
    Lines.insert(Lines.end(), FLog.begin(), FLog.end());
    FLog.clear();
}

// ---------------------------------------------------------------------------------------------
// Device thread

void TDeviceWorker::Log(const std::string& Text) {
    // Called from both sides. FLock is not recursive, so a caller must not hold it here.
    std::string line = LogTimeStamp() + "  " + FKindName + ": " + Text;
    std::lock_guard<std::mutex> lock(FLock);
    FLog.push_back(std::move(line));
}

void TDeviceWorker::SetState(TWorkerState Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FState = Value;
}

void TDeviceWorker::WaitEvent(int32_t Ms) {
    FClock->WaitEvent(FWake, Ms, FPump);
}

std::vector<TDevCommand> TDeviceWorker::TakeQueue() {
    std::vector<TDevCommand> commands;
    std::lock_guard<std::mutex> lock(FLock);
    // The swap empties the queue in one step; commands that arrive later wait for the next pass.
    commands.swap(FQueue);
    return commands;
}

void TDeviceWorker::Execute() {
    // A failed connection skips the loop but still reaches the disconnect and ThreadDetach below.
    // The outer catch keeps driver exceptions from leaving the thread function, which would end
    // the program.
    try {
        Device->ThreadAttach();
        FPump = Device->NeedsMessagePump();
        bool connected = false;
        try {
            Log(Translate("Connecting: ") + Device->GetDescription());
            Device->Connect();
            Log(Translate("Connected: ") + Device->Info.Name);
            if (FWheel) {
                std::string names;
                for (size_t i = 0; i < FWheel->Names.size(); ++i)
                    names += (i ? ", " : "") + FWheel->Names[i];
                Log(fmt::sprintf(TranslatePlural("%d filter: %s", "%d filters: %s", FWheel->FilterCount()),
                                 FWheel->FilterCount(), names));
            }
            if (FFocuser) {
                // An unknown step size is NaN and drops its part of the line. A full line reads
                // like "absolute, max. 50000 steps, step 1.20 µm, thermometer".
                const std::string step = std::isnan(FFocuser->StepSize)
                                             ? std::string()
                                             : fmt::sprintf(Translate(", step %.2f µm"), FFocuser->StepSize);
                Log(fmt::sprintf(
                    TranslatePlural("%s, max. %d step%s%s", "%s, max. %d steps%s%s", FFocuser->MaxStep),
                    FFocuser->Absolute ? Translate("absolute") : Translate("relative"), FFocuser->MaxStep,
                    step, FFocuser->HasTemperature ? Translate(", thermometer") : std::string()));
            }
            // Polled before the state changes, so whoever sees wsConnected finds a first status in
            // the cache. PollState handles read errors itself, so a failed first read does not
            // fail the connection.
            PollState();
            SetState(wsConnected);
            connected = true;
        } catch (const std::exception& e) {
            Log(Translate("Connection failed: ") + e.what());
            SetState(wsFailed);
        }

        if (connected) {
            // Periods in ms, tested only after each wait of up to 100 ms. An idle focuser with a
            // period of 250 is thus polled at about the third wait, near 300 ms.
            const int64_t period = FMount ? 500 : FFocuser ? 250 : 300;
            int64_t lastPoll = FClock->Tick();
            for (;;) {
                WaitEvent(100);
                const std::vector<TDevCommand> commands = TakeQueue();
                for (const TDevCommand& c : commands) {
                    // Caught per command, so one failure neither drops the rest of the batch nor
                    // ends the thread.
                    try {
                        RunCommand(c);
                    } catch (const std::exception& e) {
                        Log(Translate("Error: ") + e.what());
                    }
                }
                if (Terminated()) {
                    // A finish queued just before the stop request may not have been taken yet.
                    for (const TDevCommand& c : TakeQueue()) {
                        // Other late commands are dropped, so they start no new motion during
                        // shutdown.
                        if (c.Kind != dcFinish) continue;
                        try {
                            RunCommand(c);
                        } catch (const std::exception& e) {
                            Log(Translate("Error: ") + e.what());
                        }
                    }
                    break;
                }
                const int64_t now = FClock->Tick();
                // Any command triggers a poll at once, so its effect shows without waiting for the
                // period.
                if (!commands.empty() || now - lastPoll >= period) {
                    PollState();
                    lastPoll = now;
                }
                FetchDriverLog();
            }
        }

        try {
            // Also tried after a failed Connect, which may have left the link open. It has its own
            // try so that ThreadDetach still runs.
            if (Device->Connected()) Device->Disconnect();
        } catch (const std::exception& e) {
            Log(Translate("Disconnecting: ") + e.what());
        }
        Device->ThreadDetach();
    } catch (const std::exception& e) {
        Log(Translate("Thread error: ") + e.what());
        SetState(wsFailed);
    }
}

void TDeviceWorker::RunCommand(const TDevCommand& C) {
    // Commands that do not fit the device's kind are ignored; a wheel even ignores dcFinish.
    if (FMount) {
        RunMountCommand(*FMount, C);
    } else if (FWheel) {
        if (C.Kind != dcFilterPosition) return;
        Log(fmt::sprintf(Translate("Filter %d (%s)"), C.Int1 + 1, FWheel->FilterName(C.Int1)));
        try {
            FWheel->SetPosition(C.Int1);
        } catch (...) {
            std::lock_guard<std::mutex> lock(FLock);
            // Cleared only if no newer request replaced it: when slot 2 fails after slot 5 was
            // queued, the target stays 5.
            if (FFilterTarget == C.Int1) FFilterTarget = -1;
            throw;
        }
    } else if (FFocuser) {
        RunFocuserCommand(*FFocuser, C);
    }
}

void TDeviceWorker::EnsureTracking(TAstroMount& Mount) {
    if (!Mount.Caps.CanSetTracking) return;
    TMountStatus s;
    // A failed status read is ignored and the GoTo or Sync goes ahead. An error from SetTracking
    // does propagate and cancels it.
    try {
        Mount.GetStatus(s);
    } catch (...) {
        return;
    }
    if (!s.Tracking && !s.AtPark) {
        Mount.SetTracking(true);
        Log(Translate("Tracking on"));
    }
}

void TDeviceWorker::RunMountCommand(TAstroMount& Mount, const TDevCommand& C) {
    switch (C.Kind) {
    case dcGoTo:
        Log(fmt::sprintf(Translate("GoTo RA %.4f h, Dec %.4f°"), C.Value1, C.Value2));
        EnsureTracking(Mount);
        Mount.SlewTo(C.Value1, C.Value2);
        break;
    case dcSync:
        Log(fmt::sprintf(Translate("Sync to RA %.4f h, Dec %.4f°"), C.Value1, C.Value2));
        EnsureTracking(Mount);
        Mount.SyncTo(C.Value1, C.Value2);
        break;
    case dcStop:
        // AbortSlew ends axis motion too. Flags left set would make the next start in the same
        // direction look like a repeat and be dropped.
        std::fill(std::begin(FAxisMoving), std::end(FAxisMoving), false);
        Mount.AbortSlew();
        Log(Translate("Stopped"));
        break;
    case dcMoveAxis: {
        const int32_t dir = std::clamp(C.Int1, 0, 3);
        // Only changes reach the driver. A repeated start is ignored even with another RateIndex,
        // so a new rate needs a stop first.
        if (FAxisMoving[dir] != C.Flag) {
            // Noted before the call, so a start that raises is still followed by a stop in
            // dcFinish.
            FAxisMoving[dir] = C.Flag;
            Mount.MoveAxis(dir, C.Flag, C.Int2);
        }
        break;
    }
    case dcPulseGuide: {
        const int32_t dir = std::clamp(C.Int1, 0, 3);
        const int64_t before = FClock->Tick();
        try {
            Mount.PulseGuide(dir, C.Int2);
            Log(fmt::sprintf(Translate("Pulse %s %d ms"), DirectionLetter(dir), C.Int2));
            std::lock_guard<std::mutex> lock(FLock);
            // Set under the same lock as the count, so PulseGuiding sees no gap between them. A
            // 500 ms pulse begun at tick 10000 counts as running until 11100.
            FPulseEndTick = before + C.Int2 + 600;
            --FPendingPulses;
        } catch (...) {
            std::lock_guard<std::mutex> lock(FLock);
            --FPendingPulses;
            throw;
        }
        break;
    }
    case dcTracking:
        Mount.SetTracking(C.Flag);
        Log(C.Flag ? Translate("Tracking on") : Translate("Tracking off"));
        break;
    case dcTrackingRate:
        Mount.SetTrackingRate(C.Int1);
        break;
    case dcPark:
        Log(Translate("Parking…"));
        Mount.Park();
        break;
    case dcUnpark:
        Mount.Unpark();
        Log(Translate("Unparked"));
        break;
    case dcFindHome:
        Log(Translate("Finding home…"));
        Mount.FindHome();
        break;
    case dcFinish:
        // Stops only the axes started by hand; a slew in progress is left running. The rate index
        // has no meaning for a stop.
        for (int32_t dir = 0; dir < 4; ++dir) {
            if (!FAxisMoving[dir]) continue;
            FAxisMoving[dir] = false;
            Mount.MoveAxis(dir, false, 0);
        }
        break;
    default:
        break;
    }
}

void TDeviceWorker::RunFocuserCommand(TAstroFocuser& Focuser, const TDevCommand& C) {
    switch (C.Kind) {
    case dcFocuserMove:
        try {
            Focuser.MoveTo(C.Int1);
        } catch (...) {
            std::lock_guard<std::mutex> lock(FLock);
            --FPendingMoves;
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(FLock);
            --FPendingMoves;
        }
        break;
    case dcFocuserHalt:
        Focuser.Halt();
        Log(Translate("Focuser stopped"));
        break;
    case dcTempComp:
        Focuser.SetTempComp(C.Flag);
        Log(C.Flag ? Translate("Temperature compensation on") : Translate("Temperature compensation off"));
        break;
    case dcFinish: {
        bool moving;
        {
            // Copied out so that Halt runs without the lock.
            std::lock_guard<std::mutex> lock(FLock);
            moving = FFocuserStatus.IsMoving;
        }
        if (moving && Focuser.CanHalt) Focuser.Halt();
        break;
    }
    default:
        break;
    }
}

void TDeviceWorker::PollState() {
    try {
        if (FMount) {
            TMountStatus s;
            FMount->GetStatus(s);
            // The flags belong to this thread, so they are read without the lock.
            s.ManualMotion = FAxisMoving[0] || FAxisMoving[1] || FAxisMoving[2] || FAxisMoving[3];
            std::lock_guard<std::mutex> lock(FLock);
            FMountStatus = s;
        } else if (FWheel) {
            const int32_t position = FWheel->GetPosition();
            std::lock_guard<std::mutex> lock(FLock);
            FFilterPosition = position;
            if (FFilterTarget == position) FFilterTarget = -1;
        } else if (FFocuser) {
            TFocuserStatus s;
            FFocuser->GetStatus(s);
            std::lock_guard<std::mutex> lock(FLock);
            FFocuserStatus = s;
        }
        bool wasFailed;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Only a change between working and failing is logged: ten failed polls in a row give
            // one line. Log runs after the block because it takes FLock itself.
            wasFailed = FReadFailed;
            FReadFailed = false;
        }
        if (wasFailed) Log(Translate("Reading state works again"));
    } catch (const std::exception& e) {
        bool wasFailed;
        {
            std::lock_guard<std::mutex> lock(FLock);
            wasFailed = FReadFailed;
            FReadFailed = true;
        }
        if (!wasFailed) Log(Translate("Error reading state: ") + e.what());
    }
}

void TDeviceWorker::FetchDriverLog() {
    FDriverLog.clear();
    try {
        Device->FetchLog(FDriverLog);
    } catch (const std::exception& e) {
        Log(Translate("Error: ") + e.what());
    }
    // Lines the driver appended before raising are still logged.
    for (const std::string& line : FDriverLog)
        Log(line);
    FDriverLog.clear();
}
