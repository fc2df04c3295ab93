/*
 * Wraps a real mount, focuser or filter wheel so that driver calls run on a worker thread of its
 * own, and passes what the device reports to the simulation state as pointing, defocus and filter
 * band. CreateRealDevice builds the driver object, WrapRealDevice gives it to a wrapper and starts
 * a background connection, and PollExtConnect tells when that has ended and takes over its
 * results. Afterwards a wrapper method packs its arguments into a numbered command, the worker
 * runs it through the wrapper's handler, and the results come back in the same command. Waiting is
 * limited in time, so a hanging driver turns into an exception for the caller.
 */
#include "RidAroExtMount.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <typeinfo>

#include <fmt/printf.h>

#include "RidAroSimState.h"
#include "alpaca/uAlpacaDevices.h"
#include "alpaca/uAlpacaDiscovery.h"
#include "ascom/uAscomCom.h"
#include "ascom/uAscomDevices.h"
#include "indi/uIndiDevices.h"
#include "sim/uSimDevices.h"
#include "uCommon.h"
#include "uTranslate.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty ErrorText means success throughout the worker, so an exception without a message is
// given its type name; otherwise its failure would pass as a success.
std::string MessageOf(const std::exception& E) {
    const std::string m = E.what();
    return m.empty() ? std::string(typeid(E).name()) : m;
}

} // namespace

// =============================================================================================
// Worker

TSkyExtWorker::TSkyExtWorker(std::unique_ptr<TAstroDevice> Device, THandler Handler,
                             std::shared_ptr<TWorkerClock> Clock)
    : FDevice(std::move(Device)), FHandler(std::move(Handler)), FClock(std::move(Clock)) {
    // The thread starts after device, handler and clock are in place, because Execute uses them at
    // once.
    Start();
}

TSkyExtWorker::~TSkyExtWorker() {
    // A background connection is left to finish: the driver may not be torn down under it.
    while (FConnecting.load() && !Finished())
        FClock->Sleep(20);
    // Code 99 goes to the end of the queue, so commands given earlier are still carried out before
    // the thread ends. WaitFor then lasts as long as they do, without a time-out.
    Queue(99, 0, 0, 0, false, false);
    WaitFor();
}

// Numbering and appending happen under one lock, so numbers rise in queue order; Call and Execute
// record them in FHanging and FFinished. Background marks the command whose outcome Execute
// publishes as the connection result. Caller and worker share ownership of the command, so it
// outlives a caller that stops waiting.
TSkyExtCommandPtr TSkyExtWorker::Queue(int32_t Code, double A, double B, int32_t C, bool D, bool Background) {
    auto cmd = std::make_shared<TSkyExtCommand>();
    cmd->Code = Code;
    cmd->ArgA = A;
    cmd->ArgB = B;
    cmd->ArgC = C;
    cmd->ArgD = D;
    {
        std::lock_guard<std::mutex> hold(FQueueLock);
        cmd->Number = ++FNextNumber;
        if (Background) {
            FConnectCommand = cmd;
            FConnectError.clear();
        }
        FQueue.push_back(cmd);
    }
    FCommandEvent.Set();
    return cmd;
}

// Hands one command to the worker and blocks the calling thread until it is done or CallTimeoutMs
// has passed. A refusal, a time-out and an error of the driver all arrive as EDeviceError; a
// command is returned only when it ended without error text.
TSkyExtCommandPtr TSkyExtWorker::Call(int32_t Code, double A, double B, int32_t C, bool D,
                                      TSkyExtCommandPtr* Finished) {
    if (FConnecting.load()) throw EDeviceError(Translate("the device is connecting"));
    // While a command that timed out still hangs in the driver, every other one would only
    // queue behind it: the caller learns at once that the device does not respond.
    if (Hanging()) throw EDeviceError(Translate("the device does not respond"));
    TSkyExtCommandPtr cmd = Queue(Code, A, B, C, D, false);
    FClock->WaitEvent(cmd->Done, CallTimeoutMs, false);
    // The command may still end later on the worker; nobody reads its results then.
    if (!cmd->Done.WaitFor(0)) {
        // The loop raises FHanging to this number but never lowers it, even when several callers
        // time out together: with 7 stored, a late command 5 leaves it at 7. A failed exchange
        // reloads the stored value into hanging.
        uint64_t hanging = FHanging.load();
        while (hanging < cmd->Number && !FHanging.compare_exchange_weak(hanging, cmd->Number)) {
        }
        throw EDeviceError(Translate("the device does not respond"));
    }
    // The command is handed out before the error is thrown, so a caller can still read the
    // capabilities that a failed command brought back.
    if (Finished) *Finished = cmd;
    if (!cmd->ErrorText.empty()) throw EDeviceError(cmd->ErrorText);
    return cmd;
}

// Both flags must be set before the command is queued. Execute publishes a connection result only
// while FConnecting is true, so with the order reversed a quick worker could finish first and the
// result would be lost.
void TSkyExtWorker::StartConnect() {
    FConnectDone.store(false);
    FConnecting.store(true);
    Queue(1, 0, 0, 0, false, true);
}

// Returns false while the connection is still being made. Once it has ended the answer stays true,
// with Error empty for success, and can be asked for repeatedly.
bool TSkyExtWorker::ConnectResult(std::string& Error) {
    if (!FConnectDone.load()) return false;
    std::lock_guard<std::mutex> hold(FQueueLock);
    Error = FConnectError;
    return true;
}

TSkyExtCommandPtr TSkyExtWorker::ConnectCommand() {
    std::lock_guard<std::mutex> hold(FQueueLock);
    return FConnectCommand;
}

// Carries out one command on the worker thread and turns whatever is thrown into ErrorText, so no
// exception of the driver ends the thread. Code 1 connects if necessary and then passes on to the
// handler, which reads the first status in the same step; codes 2 and 99 do not reach the handler.
void TSkyExtWorker::Run(TSkyExtCommand& Command, bool& Stop) {
    Command.ErrorText.clear();
    try {
        switch (Command.Code) {
        case 1:
            if (!FDevice->Connected()) FDevice->Connect();
            // Set after a successful connection but before the handler runs. A failed connection
            // thus does not mark its results as usable, while a handler that throws later still
            // does.
            Command.Handled = true;
            FHandler(*FDevice, Command);
            break;
        case 2:
            if (FDevice->Connected()) FDevice->Disconnect();
            break;
        case 99:
            Stop = true;
            break;
        default:
            Command.Handled = true;
            FHandler(*FDevice, Command);
        }
    } catch (const std::exception& e) {
        Command.ErrorText = MessageOf(e);
    } catch (...) {
        Command.ErrorText = Translate("unknown error");
    }
    // The connection state is read again after every command, whatever its outcome; a driver that
    // throws here counts as not connected.
    bool connected = false;
    try {
        connected = FDevice->Connected();
    } catch (...) {
    }
    FDeviceConnected.store(connected);
}

// The whole life of the device on its thread: attach, run commands until code 99, disconnect,
// detach, destroy. A driver bound to a thread therefore meets the same one from its first command
// to its end.
void TSkyExtWorker::Execute() {
    bool pump = false;
    std::string attachError;
    try {
        FDevice->ThreadAttach();
        pump = FDevice->NeedsMessagePump();
    } catch (const std::exception& e) {
        attachError = MessageOf(e);
    }
    bool stop = false;
    while (!stop) {
        // A new command wakes the wait early through FCommandEvent. The 20 ms slices serve drivers
        // whose thread must keep handling window messages; for the others 500 ms is merely the
        // longest pause between two looks at the queue.
        FClock->WaitEvent(FCommandEvent, pump ? 20 : 500, pump);
        for (;;) {
            TSkyExtCommandPtr cmd;
            {
                std::lock_guard<std::mutex> hold(FQueueLock);
                if (FQueue.empty()) break;
                cmd = FQueue.front();
                FQueue.pop_front();
            }
            // When attaching failed, commands are answered with that error without touching the
            // device. Code 99 must still be run, because it alone ends the loop and the destructor
            // waits for that.
            if (!attachError.empty() && cmd->Code != 99)
                cmd->ErrorText = attachError;
            else
                Run(*cmd, stop);
            // Stored before Done is set, so a caller that wakes up finds the number already up to
            // date.
            FFinished.store(cmd->Number);
            bool background = false;
            {
                std::lock_guard<std::mutex> hold(FQueueLock);
                if (cmd == FConnectCommand && FConnecting.load()) {
                    FConnectError = cmd->ErrorText;
                    background = true;
                }
            }
            if (background) {
                // The error text is already stored at this point, and FConnecting is cleared
                // before FConnectDone is set. Whoever sees the connection as done can therefore
                // use Call at once without being told that the device is still connecting.
                FConnecting.store(false);
                FConnectDone.store(true);
            }
            cmd->Done.Set();
            if (stop) break;
        }
    }
    try {
        if (FDevice->Connected()) FDevice->Disconnect();
    } catch (...) {
    }
    try {
        FDevice->ThreadDetach();
    } catch (...) {
    }
    // The device is destroyed here on its own thread, not by the thread that deletes the worker.
    FDevice.reset();
}

// =============================================================================================
// Mount

TSkyExtMount::TSkyExtMount(std::unique_ptr<TAstroMount> Device, int32_t AInterfaceKind,
                           std::shared_ptr<TWorkerClock> Clock)
    : InterfaceKind(AInterfaceKind) {
    // The device may be used directly here because no worker exists yet. A description that cannot
    // be read does not stop the wrapping. Once the device has been moved into the worker below,
    // the wrapper reaches it through commands alone.
    try {
        Description = Device->GetDescription();
    } catch (...) {
    }
    Caps = Device->Caps;
    CapsCopy = Device->Caps;
    // Runs on the worker thread and translates codes into calls of the mount. The capabilities are
    // copied into the command after a failure as well as after a success, so the wrapper also
    // learns what the driver knew when a call went wrong.
    auto handler = [](TAstroDevice& D, TSkyExtCommand& C) {
        auto& m = static_cast<TAstroMount&>(D);
        try {
            switch (C.Code) {
            case 1:
            // Connecting shares this case with a plain status request, so a finished connection
            // already carries the first position.
            case 3:
                m.GetStatus(C.MountStatus);
                break;
            case 4:
                m.SlewTo(C.ArgA, C.ArgB);
                break;
            case 5:
                m.SyncTo(C.ArgA, C.ArgB);
                break;
            case 6:
                m.AbortSlew();
                break;
            case 7:
                // ArgC is the direction and ArgD switches the motion on or off. The rate index
                // travels in the floating-point ArgA, so it is rounded back to a whole number.
                m.MoveAxis(C.ArgC, C.ArgD, int32_t(std::lround(C.ArgA)));
                break;
            case 8:
                m.PulseGuide(C.ArgC, int32_t(std::lround(C.ArgA)));
                break;
            case 9:
                m.SetTracking(C.ArgD);
                break;
            case 10:
                m.SetTrackingRate(C.ArgC);
                break;
            case 11:
                m.Park();
                break;
            case 12:
                m.Unpark();
                break;
            case 13:
                m.FindHome();
                break;
            default:
                break;
            }
        } catch (...) {
            C.MountCaps = m.Caps;
            throw;
        }
        C.MountCaps = m.Caps;
    };
    FWorker = std::make_unique<TSkyExtWorker>(std::move(Device), handler, std::move(Clock));
}

TSkyExtMount::~TSkyExtMount() {
    // Taking the lock lets a forwarded call that is under way finish before the worker is
    // destroyed.
    std::lock_guard<std::mutex> hold(FLock);
    FWorker.reset();
}

// Must be called with FLock held. The command is null when Call refused it or gave up waiting, and
// not Handled when it never reached the handler; in both cases the earlier copy stays valid and is
// written to Caps again.
void TSkyExtMount::TakeCaps(const TSkyExtCommandPtr& Command) {
    if (Command && Command->Handled) CapsCopy = Command->MountCaps;
    Caps = CapsCopy;
}

// The lock is held for the whole call, so a second client request waits here until the first has
// ended or timed out. An error of the driver still updates the capabilities before it is passed
// on, whereas Status and the snapshot change only after a successful connection or status request.
TSkyExtCommandPtr TSkyExtMount::Run(int32_t Code, double A, double B, int32_t C, bool D) {
    std::lock_guard<std::mutex> hold(FLock);
    TSkyExtCommandPtr done;
    try {
        FWorker->Call(Code, A, B, C, D, &done);
    } catch (...) {
        TakeCaps(done);
        throw;
    }
    TakeCaps(done);
    if (Code == 1 || Code == 3) {
        Status = done->MountStatus;
        FSnapshot.Store(Status);
    }
    return done;
}

// Does not take FLock, which Run holds while it waits for the driver; the window would otherwise
// be held up by a client's slow request.
TSkyExtLook TSkyExtMount::Snapshot(TMountStatus& AStatus, bool Ask) {
    return FSnapshot.Look(
        *FWorker, AStatus,
        [](const TSkyExtCommand& C, TMountStatus& S) {
            S = C.MountStatus;
            double lat = C.MountCaps.SiteLatitude, lon = C.MountCaps.SiteLongitude;
            // A site counts only as a pair: latitude 48 with an unknown longitude becomes unknown
            // for both, so no mixed position reaches the simulation.
            if (std::isnan(lat) || std::isnan(lon)) lat = lon = kNaN;
            // A look of the window keeps the real mount's pointing fresh for the camera too.
            SetSimPointing(S.RA, S.Dec, S.SideOfPier == spWest, S.Slewing, lat, lon);
        },
        Ask);
}

// Takes over what the background connection read, since that command did not pass through Run.
// PollOne calls it after a connection that ended without error.
void TSkyExtMount::TakeConnectResult(const TSkyExtCommand& Command) {
    std::lock_guard<std::mutex> hold(FLock);
    if (Command.Handled) {
        CapsCopy = Command.MountCaps;
        Status = Command.MountStatus;
    }
    Caps = CapsCopy;
}

void TSkyExtMount::Connect() {
    Run(1);
}

void TSkyExtMount::Disconnect() {
    Run(2);
}

void TSkyExtMount::GetStatus(TMountStatus& AStatus) {
    // The status is taken from the returned command and not from the member Status, which another
    // thread may overwrite as soon as Run has released the lock.
    const TSkyExtCommandPtr done = Run(3);
    AStatus = done->MountStatus;
    double lat = done->MountCaps.SiteLatitude, lon = done->MountCaps.SiteLongitude;
    if (std::isnan(lat) || std::isnan(lon)) lat = lon = kNaN;
    // The real mount's pointing reaches the camera only through these polls.
    SetSimPointing(AStatus.RA, AStatus.Dec, AStatus.SideOfPier == spWest, AStatus.Slewing, lat, lon);
}

void TSkyExtMount::SlewTo(double RA, double Dec) {
    Run(4, RA, Dec);
}
void TSkyExtMount::SyncTo(double RA, double Dec) {
    Run(5, RA, Dec);
}
void TSkyExtMount::AbortSlew() {
    Run(6);
}

void TSkyExtMount::MoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    int32_t count;
    {
        std::lock_guard<std::mutex> hold(FLock);
        // The lock is confined to this block because Run takes the same non-recursive mutex again
        // and would otherwise block forever.
        count = int32_t(CapsCopy.AxisRateNames.size());
    }
    // With four rates an index of 9 becomes 3 and -1 becomes 0. Without rates the inner maximum
    // turns -1 into 0, since std::clamp needs an upper limit that is not below the lower one.
    Run(7, std::clamp(RateIndex, 0, std::max(count - 1, 0)), 0, Direction, On);
}

void TSkyExtMount::PulseGuide(int32_t Direction, int32_t DurationMs) {
    // The duration travels in ArgA, whose double holds every 32-bit integer exactly, and the
    // handler rounds it back.
    Run(8, DurationMs, 0, Direction);
}
void TSkyExtMount::SetTracking(bool On) {
    Run(9, 0, 0, 0, On);
}
void TSkyExtMount::SetTrackingRate(int32_t Index) {
    Run(10, 0, 0, Index);
}
void TSkyExtMount::Park() {
    Run(11);
}
void TSkyExtMount::Unpark() {
    Run(12);
}
void TSkyExtMount::FindHome() {
    Run(13);
}

// =============================================================================================
// Focuser

namespace {
void CopyFocuserCaps(TAstroFocuser& F, TSkyExtCommand& C) {
    C.Absolute = F.Absolute;
    C.MaxStep = F.MaxStep;
    C.MaxIncrement = F.MaxIncrement;
    C.StepSize = F.StepSize;
}
} // namespace

TSkyExtFocuser::TSkyExtFocuser(std::unique_ptr<TAstroFocuser> Device, int32_t AInterfaceKind,
                               int32_t ASharpPos, double AStepsPerPx, std::shared_ptr<TWorkerClock> Clock)
    : InterfaceKind(AInterfaceKind), SharpPos(ASharpPos), StepsPerPx(AStepsPerPx) {
    try {
        Description = Device->GetDescription();
    } catch (...) {
    }
    // What the driver states before connecting goes through the same path as later results, so
    // clients find usable limits from the start. The values are replaced once a connection
    // succeeds.
    TSkyExtCommand before;
    CopyFocuserCaps(*Device, before);
    ApplyCaps(before);
    // Codes from 7 on are read per device kind: 7 moves an axis of a mount, drives a focuser to
    // ArgC and turns a filter wheel to a slot. A new code must therefore be added to the handler
    // of the device it is meant for.
    auto handler = [](TAstroDevice& D, TSkyExtCommand& C) {
        auto& f = static_cast<TAstroFocuser&>(D);
        try {
            switch (C.Code) {
            case 1:
            case 3:
                f.GetStatus(C.FocuserStatus);
                break;
            case 7:
                f.MoveTo(C.ArgC);
                break; // relative focusers move by steps
            case 14:
                f.Halt();
                break;
            case 15:
                f.SetTempComp(C.ArgD);
                break;
            default:
                break;
            }
        } catch (...) {
            CopyFocuserCaps(f, C);
            throw;
        }
        CopyFocuserCaps(f, C);
    };
    FWorker = std::make_unique<TSkyExtWorker>(std::move(Device), handler, std::move(Clock));
}

TSkyExtFocuser::~TSkyExtFocuser() {
    std::lock_guard<std::mutex> hold(FLock);
    FWorker.reset();
}

void TSkyExtFocuser::ApplyCaps(const TSkyExtCommand& Command) {
    RealAbsolute = Command.Absolute;
    RealMaxStep = Command.MaxStep;
    RealMaxIncrement = Command.MaxIncrement;
    RealStepSize = Command.StepSize;
    // Clients see an absolute focuser; the worker turns moves into steps for a relative one.
    Absolute = true;
    // Limits of zero or less count as unknown. With both unknown, MaxStep and MaxIncrement become
    // 1000000; with a real MaxStep of 5000 and no increment, both become 5000. MaxStep has to be
    // settled first because the increment falls back on it.
    MaxStep = RealMaxStep > 0 ? RealMaxStep : 1000000;
    MaxIncrement = RealMaxIncrement > 0 ? RealMaxIncrement : MaxStep;
    StepSize = RealStepSize;
}

void TSkyExtFocuser::UpdateDefocus(int32_t APosition) {
    // With SharpPos 10000 and 50 steps per pixel, position 10500 gives a defocus of 10 and
    // position 9500 gives -10, stored as 10 in SimDefocus. The positions are converted before
    // subtracting, so far-apart values cannot overflow an integer.
    const double spp = StepsPerPx > 0 ? StepsPerPx : 50.0;
    const double d = (double(APosition) - double(SharpPos)) / spp;
    SimDefocusSigned.store(d);
    SimDefocus.store(std::fabs(d));
}

void TSkyExtFocuser::Connect() {
    std::lock_guard<std::mutex> hold(FLock);
    // A failed connection throws here, so the limits and the last status keep their earlier
    // values.
    const TSkyExtCommandPtr done = FWorker->Call(1);
    ApplyCaps(*done);
    LastStatus = done->FocuserStatus;
}

void TSkyExtFocuser::Disconnect() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FWorker->Call(2);
    }
    // Reached only when the worker carried out the disconnect. The image then counts as sharp
    // again instead of keeping the blur of a focuser that is gone.
    SimDefocus.store(0.0);
    SimDefocusSigned.store(0.0);
}

void TSkyExtFocuser::Move(int32_t Value) {
    std::lock_guard<std::mutex> hold(FLock);
    FWorker->Call(7, 0, 0, Value);
}

void TSkyExtFocuser::GetStatus(TFocuserStatus& Status) {
    std::lock_guard<std::mutex> hold(FLock);
    const TSkyExtCommandPtr done = FWorker->Call(3);
    // One poll refreshes three things: the status handed to the client, the defocus the camera
    // uses, and the snapshot the window looks at.
    LastStatus = done->FocuserStatus;
    Status = LastStatus;
    LastPos = LastStatus.Position;
    UpdateDefocus(LastPos.load());
    FSnapshot.Store(LastStatus);
}

// Updates position and defocus as a client's poll does, but leaves LastStatus alone, because this
// path does not hold the lock under which the other methods write it.
TSkyExtLook TSkyExtFocuser::Snapshot(TFocuserStatus& Status, bool Ask) {
    return FSnapshot.Look(
        *FWorker, Status,
        [this](const TSkyExtCommand& C, TFocuserStatus& S) {
            S = C.FocuserStatus;
            LastPos = S.Position;
            UpdateDefocus(S.Position);
        },
        Ask);
}

void TSkyExtFocuser::Halt() {
    std::lock_guard<std::mutex> hold(FLock);
    FWorker->Call(14);
}

void TSkyExtFocuser::SetTempComp(bool On) {
    std::lock_guard<std::mutex> hold(FLock);
    FWorker->Call(15, 0, 0, 0, On);
}

void TSkyExtFocuser::TakeConnectResult(const TSkyExtCommand& Command) {
    std::lock_guard<std::mutex> hold(FLock);
    ApplyCaps(Command);
    LastStatus = Command.FocuserStatus;
    LastPos = Command.FocuserStatus.Position;
    // A real focuser without a sharp position in the settings starts sharp where it stands.
    if (SharpPos < 0) SharpPos = LastPos.load();
    UpdateDefocus(LastPos.load());
}

// =============================================================================================
// Filter wheel

TSkyExtWheel::TSkyExtWheel(std::unique_ptr<TAstroFilterWheel> Device, int32_t AInterfaceKind,
                           std::shared_ptr<TWorkerClock> Clock)
    : InterfaceKind(AInterfaceKind) {
    try {
        Description = Device->GetDescription();
    } catch (...) {
    }
    // Names and offsets are read once, with the connection; later status requests fetch just the
    // position. Filters renamed in the driver therefore show up after the next connection.
    auto handler = [](TAstroDevice& D, TSkyExtCommand& C) {
        auto& w = static_cast<TAstroFilterWheel&>(D);
        switch (C.Code) {
        case 1:
            C.Names = w.Names;
            C.FocusOffsets = w.FocusOffsets;
            C.Position = w.GetPosition();
            break;
        case 3:
            C.Position = w.GetPosition();
            break;
        case 7:
            w.SetPosition(C.ArgC);
            break;
        default:
            break;
        }
    };
    FWorker = std::make_unique<TSkyExtWorker>(std::move(Device), handler, std::move(Clock));
}

TSkyExtWheel::~TSkyExtWheel() {
    std::lock_guard<std::mutex> hold(FLock);
    FWorker.reset();
}

void TSkyExtWheel::ApplyNames(const TSkyExtCommand& Command) {
    RealNames = Command.Names;
    RealOffsets = Command.FocusOffsets;
    // Blank names are replaced by the slot number counted from one, so L, blank, R becomes L, 2,
    // R. RealNames keeps the texts as the driver gave them. The list keeps its length, which
    // matters because positions index into it.
    Names = RealNames;
    for (size_t i = 0; i < Names.size(); ++i)
        if (TrimText(Names[i]).empty()) Names[i] = std::to_string(i + 1);
    FocusOffsets = RealOffsets;
}

void TSkyExtWheel::Connect() {
    std::lock_guard<std::mutex> hold(FLock);
    const TSkyExtCommandPtr done = FWorker->Call(1);
    ApplyNames(*done);
    LastPosition = done->Position;
}

void TSkyExtWheel::Disconnect() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FWorker->Call(2);
    }
    // Without a wheel no filter is in the beam, which -1 expresses; a disconnect that throws does
    // not get this far and leaves the band unchanged.
    SimFilterBand.store(-1);
}

int32_t TSkyExtWheel::GetPosition() {
    std::lock_guard<std::mutex> hold(FLock);
    const TSkyExtCommandPtr done = FWorker->Call(3);
    LastPosition = done->Position;
    FSnapshot.Store(LastPosition);
    // A moving wheel reports -1 and leaves the band as it was.
    if (LastPosition >= 0 && LastPosition < int32_t(Names.size()))
        SimFilterBand.store(BandOfFilterName(Names[size_t(LastPosition)]));
    return LastPosition;
}

TSkyExtLook TSkyExtWheel::Snapshot(int32_t& Position, bool Ask) {
    return FSnapshot.Look(
        *FWorker, Position,
        [this](const TSkyExtCommand& C, int32_t& P) {
            P = C.Position;
            // The camera takes the band of the filter the wheel reports, as after a client's poll.
            if (P >= 0 && P < int32_t(Names.size())) SimFilterBand.store(BandOfFilterName(Names[size_t(P)]));
        },
        Ask);
}

void TSkyExtWheel::SetPosition(int32_t Slot) {
    std::lock_guard<std::mutex> hold(FLock);
    // Checked before the worker is asked, and under the lock because a new connection replaces
    // Names. Slots count from zero but the message counts from one: with seven filters, Slot 7 is
    // refused as position 8.
    if (Slot < 0 || Slot >= int32_t(Names.size()))
        throw EDeviceError(fmt::sprintf(Translate("invalid filter position %d"), Slot + 1));
    FWorker->Call(7, 0, 0, Slot);
}

void TSkyExtWheel::TakeConnectResult(const TSkyExtCommand& Command) {
    std::lock_guard<std::mutex> hold(FLock);
    ApplyNames(Command);
    LastPosition = Command.Position;
    // Unlike GetPosition, a position outside the list sets the band to -1 here, so a new
    // connection does not inherit the band of an earlier filter.
    SimFilterBand.store(LastPosition >= 0 && LastPosition < int32_t(Names.size())
                            ? BandOfFilterName(Names[size_t(LastPosition)])
                            : -1);
}

// =============================================================================================
// Creation and connection

std::unique_ptr<TAstroDevice> CreateRealDevice(int32_t DeviceKind, int32_t InterfaceKind,
                                               const std::string& Address, const std::string& DeviceText,
                                               std::string& Error) {
    // Bad input is reported through Error together with a null result, not by an exception. The
    // meaning of Address depends on the interface: host and port for Alpaca and INDI, the driver's
    // ProgID for ASCOM, where DeviceText is not used.
    Error.clear();
    if (DeviceKind != dkMount && DeviceKind != dkFilterWheel && DeviceKind != dkFocuser) {
        Error = Translate("unsupported device");
        return nullptr;
    }
    std::string host;
    int32_t port = 0;
    const std::string device = TrimText(DeviceText);
    switch (InterfaceKind) {
    case rkAlpaca: {
        ParseHostPort(Address, 11111, host, port);
        int32_t number = 0;
        // The whole text has to be a number: "2" gives device 2, while "2x" and an empty text give
        // device 0.
        const auto r = std::from_chars(device.data(), device.data() + device.size(), number);
        if (r.ec != std::errc() || r.ptr != device.data() + device.size()) number = 0;
        if (DeviceKind == dkMount) return std::make_unique<TAlpacaMount>(host, port, number);
        if (DeviceKind == dkFilterWheel) return std::make_unique<TAlpacaFilterWheel>(host, port, number);
        return std::make_unique<TAlpacaFocuser>(host, port, number);
    }
    case rkIndi:
        ParseHostPort(Address, 7624, host, port);
        // INDI addresses devices by name, so unlike the Alpaca number there is no default to fall
        // back on.
        if (device.empty()) {
            Error = Translate("INDI: the name of the device is missing");
            return nullptr;
        }
        if (DeviceKind == dkMount) return std::make_unique<TIndiMount>(host, port, device);
        if (DeviceKind == dkFilterWheel) return std::make_unique<TIndiFilterWheel>(host, port, device);
        return std::make_unique<TIndiFocuser>(host, port, device);
    case rkAscom: {
        const std::string progId = TrimText(Address);
        if (progId.empty()) {
            Error = Translate("ASCOM: the driver (ProgID) is missing");
            return nullptr;
        }
        if (DeviceKind == dkMount) return std::make_unique<TAscomMount>(progId);
        if (DeviceKind == dkFilterWheel) return std::make_unique<TAscomFilterWheel>(progId);
        return std::make_unique<TAscomFocuser>(progId);
    }
    default:
        Error = Translate("unknown kind of device");
        return nullptr;
    }
}

std::unique_ptr<TAstroDevice> WrapRealDevice(std::unique_ptr<TAstroDevice> Device, int32_t InterfaceKind,
                                             int32_t SharpPos, double StepsPerPx,
                                             std::shared_ptr<TWorkerClock> Clock) {
    // The kind is found from the object itself. Ownership passes from Device to the wrapper, and
    // the connection starts in the background right away, so this returns before it is known
    // whether the device answers; PollExtConnect delivers the outcome.
    if (dynamic_cast<TAstroMount*>(Device.get())) {
        auto w = std::make_unique<TSkyExtMount>(
            std::unique_ptr<TAstroMount>(static_cast<TAstroMount*>(Device.release())), InterfaceKind, Clock);
        w->Worker().StartConnect();
        return w;
    }
    if (dynamic_cast<TAstroFocuser*>(Device.get())) {
        auto w = std::make_unique<TSkyExtFocuser>(
            std::unique_ptr<TAstroFocuser>(static_cast<TAstroFocuser*>(Device.release())), InterfaceKind,
            SharpPos, StepsPerPx, Clock);
        w->Worker().StartConnect();
        return w;
    }
    if (dynamic_cast<TAstroFilterWheel*>(Device.get())) {
        auto w = std::make_unique<TSkyExtWheel>(
            std::unique_ptr<TAstroFilterWheel>(static_cast<TAstroFilterWheel*>(Device.release())),
            InterfaceKind, Clock);
        w->Worker().StartConnect();
        return w;
    }
    throw EDeviceError(Translate("unsupported device"));
}

namespace {
template <class T> bool PollOne(T& Device, std::string& Error) {
    // True means the attempt has ended, well or badly; Error tells which. The connection results
    // are taken over on every successful poll, so a caller stops after the first true, or old
    // values would replace newer ones.
    if (!Device.Worker().ConnectResult(Error)) return false;
    if (Error.empty())
        if (const TSkyExtCommandPtr c = Device.Worker().ConnectCommand()) Device.TakeConnectResult(*c);
    return true;
}
} // namespace

bool PollExtConnect(TAstroDevice& Device, std::string& Error) {
    Error.clear();
    if (auto* m = dynamic_cast<TSkyExtMount*>(&Device)) return PollOne(*m, Error);
    if (auto* f = dynamic_cast<TSkyExtFocuser*>(&Device)) return PollOne(*f, Error);
    if (auto* w = dynamic_cast<TSkyExtWheel*>(&Device)) return PollOne(*w, Error);
    // An unknown type reports a finished attempt with an error, so a loop that polls for the end
    // does not run on.
    Error = Translate("unsupported device");
    return true;
}

// =============================================================================================
// Texts and numbers

void ParseHostPort(const std::string& Text, int32_t DefaultPort, std::string& Host, int32_t& Port) {
    // The scheme is removed first because its slashes would otherwise be taken for the start of a
    // path. With a default of 11111, "obs:8080/setup" gives host obs and port 8080, and
    // "obs:70000" gives host obs and port 11111.
    std::string s = TrimText(Text);
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos) s.erase(0, scheme + 3);
    const size_t slash = s.find('/');
    if (slash != std::string::npos) s.resize(slash);
    Host = s;
    Port = DefaultPort;
    const size_t colon = s.rfind(':');
    // Colons inside a bracketed IPv6 address do not separate a port: "[::1]:7624" gives port 7624,
    // while "[::1]" stays whole and takes the default. The brackets remain part of Host.
    const size_t bracket = s.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        Host = s.substr(0, colon);
        const std::string p = s.substr(colon + 1);
        int32_t value = 0;
        const auto r = std::from_chars(p.data(), p.data() + p.size(), value);
        // A number outside the port range reads as no port at all.
        if (r.ec == std::errc() && r.ptr == p.data() + p.size() && value > 0 && value <= 65535) Port = value;
    }
    if (Host.empty()) Host = "127.0.0.1";
}

int32_t BandOfFilterName(const std::string& Name) {
    // Case, blanks, hyphens and underscores are dropped before comparing, so "O-III" and "o iii"
    // both read as OIII. The result is 1 for red, 2 for green, 3 for blue, 4 for narrowband and 0
    // for everything else.
    std::string s;
    for (char c : AsciiUpperCase(TrimText(Name)))
        if (c != '-' && c != ' ' && c != '_') s += c;
    if (s.empty()) return 0;
    auto any = [&s](std::initializer_list<const char*> Tokens) {
        for (const char* t : Tokens)
            if (s.find(t) != std::string::npos) return true;
        return false;
    };
    // Narrowband is tested first, so "H-alpha red" gives 4 and not 1.
    if (any({"HA", "HALPHA", "OIII", "O3", "SII", "S2", "HB", "HBETA", "NII", "N2", "NARROW", "NB"}))
        return 4;
    if (any({"LUM", "CLEAR", "UVIR", "IRCUT", "NONE", "EMPTY", "OPEN"})) return 0;
    // A single letter must be the entire name; searching for it inside would turn DARK into a red
    // filter.
    if (s == "R" || any({"RED"})) return 1;
    if (s == "G" || any({"GREEN"})) return 2;
    if (s == "B" || any({"BLUE"})) return 3;
    return 0;
}

double DefaultStepsPerPx(double StepSizeUm, double FocalRatio, double PixelUm) {
    // The negated comparisons also catch NaN, which fails every comparison. For a step of 2 um, a
    // focal ratio of 5 and pixels of 4 um the result is 4 * 5 * 4 / 2 = 40 steps per pixel.
    if (!(StepSizeUm > 0) || !(FocalRatio > 0) || !(PixelUm > 0)) return 50.0;
    return std::clamp(4.0 * FocalRatio * PixelUm / StepSizeUm, 0.5, 100000.0);
}

// =============================================================================================
// Device search

namespace {

const char* AlpacaTypeOf(int32_t DeviceKind) {
    switch (DeviceKind) {
    case dkMount:
        return "Telescope";
    case dkFilterWheel:
        return "FilterWheel";
    case dkFocuser:
        return "Focuser";
    default:
        return "Camera";
    }
}

// A found name goes into a line of '|'-separated fields and a list box: text only.
std::string PlainName(const std::string& Name) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, count
    // as less than 0x20 and be blanked out.
    std::string s = Name;
    for (char& c : s)
        if (c == '|' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f) c = ' ';
    return s;
}

} // namespace

void FindAlpacaDevices(std::vector<std::string>& List, int32_t DeviceKind, int32_t InterfaceKind,
                       int32_t OwnPort) {
    TSystemDiscoveryTargets targets;
    FindAlpacaDevices(List, DeviceKind, InterfaceKind, OwnPort, targets);
}

void FindAlpacaDevices(std::vector<std::string>& List, int32_t DeviceKind, int32_t InterfaceKind,
                       int32_t OwnPort, TDiscoveryTargets& Targets) {
    // Fills List with "host:port|number|name" for Alpaca and "ProgID||description" for ASCOM;
    // another interface, INDI included, leaves it empty.
    List.clear();
    const std::string type = AlpacaTypeOf(DeviceKind);
    if (InterfaceKind == rkAlpaca) {
        TAlpacaServerArray servers;
        AlpacaDiscover(servers, 1500, Targets);
        std::set<std::string> seen;
        for (const TAlpacaServer& s : servers) {
            // Leaves out the simulator's own server, which could otherwise be forwarded to itself.
            // This test covers the loopback address; the name test further down covers the same
            // server found under a network address.
            if (s.Port == OwnPort && (s.Address == "127.0.0.1" || AsciiSameText(s.Address, "localhost")))
                continue;
            TAlpacaDeviceInfoArray devices;
            try {
                AlpacaConfiguredDevices(devices, s.Address, s.Port, type);
            } catch (const std::exception&) {
                continue; // a server that does not list its devices offers none
            }
            for (const TAlpacaDeviceInfo& d : devices) {
                if (d.Port == OwnPort &&
                    (d.ServerName + d.DeviceName).find("ZorvRidAro") != std::string::npos)
                    continue;
                // A device reached through several addresses is listed once, by its unique ID.
                // Devices without an ID cannot be compared and are all listed.
                if (!d.UniqueID.empty() && !seen.insert(d.UniqueID).second) continue;
                List.push_back(
                    fmt::sprintf("%s:%d|%d|%s", d.Host, d.Port, d.DeviceNumber, PlainName(d.DeviceName)));
            }
        }
    } else if (InterfaceKind == rkAscom) {
        TAscomDriverArray drivers;
        ListAscomDrivers(drivers, type);
        for (const TAscomDriver& d : drivers)
            List.push_back(d.ProgID + "||" + PlainName(d.Description));
    }
}

// =============================================================================================
// The window's hooks

namespace {

int32_t KindOfRow(int32_t Row) {
    // An unknown row gives -1, which CreateRealDevice refuses as an unsupported device.
    return Row == 0 ? dkMount : Row == 1 ? dkFocuser : Row == 2 ? dkFilterWheel : -1;
}

// Forwarded devices whose connection never finished: their worker may still be inside the
// driver, so they are never freed.
TParkedList<TAstroDevice>& Abandoned() {
    static TParkedList<TAstroDevice> list;
    return list;
}

} // namespace

std::unique_ptr<TAstroDevice> CreateRowDevice(int32_t Row, int32_t InterfaceKind, const std::string& Address,
                                              const std::string& DeviceText) {
    std::string error;
    std::unique_ptr<TAstroDevice> real =
        CreateRealDevice(KindOfRow(Row), InterfaceKind, Address, DeviceText, error);
    // Turns the error text into an exception, so callers get either a device or the reason. The
    // device is not connected yet.
    if (!real) throw Exception(error);
    return real;
}

std::unique_ptr<TAstroDevice> ConnectForwardedDevice(int32_t Row, int32_t InterfaceKind,
                                                     const std::string& Address,
                                                     const std::string& DeviceText, int32_t SharpPos,
                                                     double StepsPerPx, int32_t TimeoutMs) {
    // Blocks the calling thread until the connection succeeds, fails or runs out of time. The
    // state is polled before the clock is looked at, so even a TimeoutMs of 0 gets one poll.
    std::string error;
    std::unique_ptr<TAstroDevice> w = WrapRealDevice(CreateRowDevice(Row, InterfaceKind, Address, DeviceText),
                                                     InterfaceKind, SharpPos, StepsPerPx);
    const auto clock = TWorkerClock::Real();
    const int64_t end = clock->Tick() + TimeoutMs;
    while (!PollExtConnect(*w, error)) {
        if (clock->Tick() >= end) {
            // Destroying the wrapper now would wait for the hanging connection in the worker's
            // destructor, so it is parked and the caller gets its error at once.
            Abandoned().Add(std::move(w));
            throw Exception(Translate("the device does not respond"));
        }
        clock->Sleep(20);
    }
    // Here the attempt has ended, so the wrapper can be destroyed as the exception leaves without
    // waiting for a connection.
    if (!error.empty()) throw Exception(error);
    return w;
}

std::vector<std::string> FindForwardedDevices(int32_t Row, int32_t InterfaceKind, int32_t ServerPort) {
    std::vector<std::string> list;
    FindAlpacaDevices(list, KindOfRow(Row), InterfaceKind, ServerPort);
    return list;
}
