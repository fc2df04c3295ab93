/*
 * Runs one camera on a thread of its own: it connects, carries out queued settings, takes single
 * exposures or stream frames, passes each frame through calibration to the sinks, and disconnects
 * at the end. The GUI side does not call the driver; it changes shared state or the command queue
 * under FStateLock and sets FWake to cut the thread's waits short. FSinksLock guards the sink list
 * and FFrameLock the latest finished frame. What the GUI shows of the driver are copies published
 * by the camera thread: snapshot, cooler status, phase and log. A cooler ramp advances with the
 * periodic temperature polls rather than on a timer. To shut down, call StopAndWait and then
 * Release.
 */
#include "uCameraWorker.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "sim/uSimCamera.h"
#include "uCoreUtils.h"
#include "uTranslate.h"
#include "vendor/uQhyCamera.h"

namespace {

constexpr int32_t kStopTimeoutMs = 15000;
// Counts retries after the first failure, so the third failure in a row stops the live view.
constexpr int32_t kMaxCaptureRetries = 2;
constexpr int64_t kCoolerPollMs = 2000;

bool Known(double v) {
    return !std::isnan(v);
}

// Looks up bit Kind of the mask. The range test must come first, because shifting by a negative or
// too large count is undefined; kinds outside 0..31 count as aborting.
bool IsNonAborting(int32_t Kind) {
    return Kind >= 0 && Kind < 32 && ((kNonAbortingCommands >> Kind) & 1u);
}

} // namespace

std::string LogTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string DriverStopTimeoutText(int32_t Seconds) {
    return fmt::sprintf(
        Translate("The driver did not respond within %d s – the device thread keeps running in the "
                  "background (restart the program before connecting the device again)"),
        Seconds);
}

// The list is created on first use and deliberately never deleted, so no destructor runs for it at
// program exit; a parked worker's destructor would wait there for a thread that may never end.
TParkedList<TCameraWorker>& ParkedCameraWorkers() {
    static auto* list = new TParkedList<TCameraWorker>();
    return *list;
}

TCameraWorker::TCameraWorker(std::unique_ptr<TAstroCamera> ACamera, std::shared_ptr<TWorkerClock> Clock)
    : TWorkerThread(kDefaultStackSize), Camera(std::move(ACamera)), FClock(std::move(Clock)),
      FLatest(std::make_unique<TQXFrame>()), FWork(std::make_unique<TQXFrame>()) {
    if (!FClock) FClock = TWorkerClock::Real();
    // Starts the thread last, when the clock and both frame buffers exist, because Execute may use
    // them at once.
    Start();
}

// The thread uses this object's members, so it must have ended before they are destroyed. The wait
// has no time limit; for a driver that hangs, Release parks the worker instead of deleting it.
TCameraWorker::~TCameraWorker() {
    Terminate();
    FWake.Set();
    WaitFor();
}

// ---------------------------------------------------------------------------------------------
// GUI-side operations

bool TCameraWorker::StopAndWait() {
    // Termination is requested before the wake-up, so the thread finds the request when it wakes.
    // False means the thread still runs after 15 s and still uses this object.
    Terminate();
    FWake.Set();
    if (WaitFinished(*FClock, kStopTimeoutMs)) return true;
    Log(DriverStopTimeoutText(kStopTimeoutMs / 1000));
    return false;
}

void TCameraWorker::Release(std::unique_ptr<TCameraWorker>& Worker) {
    if (!Worker) return;
    if (Worker->Finished()) {
        Worker.reset();
        return;
    }
    {
        // A delivery holds this lock for its whole walk, so taking it waits for a running one;
        // afterwards the worker has no sink left to call.
        std::lock_guard<std::recursive_mutex> lock(Worker->FSinksLock);
        Worker->FSinks.clear();
    }
    Worker->Calibration.store(nullptr);
    Worker->Detach();
    ParkedCameraWorkers().Add(std::move(Worker));
}

TWorkerState TCameraWorker::GetState() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FState;
}

TCameraPhase TCameraWorker::GetPhase() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FPhase;
}

bool TCameraWorker::IsRunning() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FRunning;
}

// The lock is released before the wake-up, so the woken thread does not run straight into it.
void TCameraWorker::SetRunning(bool Value) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FRunning = Value;
    }
    FWake.Set();
}

void TCameraWorker::SetFrameBudget(int32_t Count) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // Every negative count becomes -1, which means no limit; 0 takes no further exposures, and
        // a positive count goes down by one per exposure.
        FBudget = std::max(Count, -1);
    }
    FWake.Set();
}

void TCameraWorker::Enqueue(const TCamCommand& Command) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // Only the newest command of a kind is kept, and it moves to the end: gain 10, binning 2,
        // gain 20 becomes binning 2, gain 20. Walking backwards keeps an erase from shifting
        // entries not yet visited.
        for (size_t i = FQueue.size(); i-- > 0;)
            if (FQueue[i].Kind == Command.Kind) FQueue.erase(FQueue.begin() + std::ptrdiff_t(i));
        FQueue.push_back(Command);
    }
    FWake.Set();
}

void TCameraWorker::QueueInt(int32_t Kind, int32_t Value) {
    TCamCommand c;
    c.Kind = Kind;
    c.Int1 = Value;
    Enqueue(c);
}

void TCameraWorker::QueueFloat(int32_t Kind, double Value) {
    TCamCommand c;
    c.Kind = Kind;
    c.Value = Value;
    Enqueue(c);
}

void TCameraWorker::QueueBool(int32_t Kind, bool Flag) {
    TCamCommand c;
    c.Kind = Kind;
    c.Flag = Flag;
    Enqueue(c);
}

// Bin is the binning in which the four coordinates are given. RunCommand converts them if the
// camera uses another one by then; 0 or less means no conversion.
void TCameraWorker::QueueRoi(int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t Bin) {
    TCamCommand c;
    c.Kind = cmRoi;
    c.Int1 = X;
    c.Int2 = Y;
    c.Int3 = Width;
    c.Int4 = Height;
    c.Int5 = Bin;
    Enqueue(c);
}

void TCameraWorker::SetCoolerRamp(double Rate, bool WarmBeforeOff) {
    TCamCommand c;
    c.Kind = cmCoolerRamp;
    c.Value = Rate;
    c.Flag = WarmBeforeOff;
    Enqueue(c);
}

TCoolerRampMode TCameraWorker::GetCoolerRamp(double& Target) {
    std::lock_guard<std::mutex> lock(FStateLock);
    // This is the final target, not the intermediate set point last sent to the camera.
    Target = FRampTargetPublished;
    return FRampMode;
}

void TCameraWorker::GetCoolerStatus(TCoolerStatus& Status) {
    std::lock_guard<std::mutex> lock(FStateLock);
    Status = FCooler;
}

TCameraSnapshot TCameraWorker::GetCameraSnapshot() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FSnapshot;
}

// Camera thread: copies what the GUI may read of the driver, then swaps it in under the lock.
void TCameraWorker::PublishSnapshot() {
    TCameraSnapshot s;
    TAstroCamera& cam = *Camera;
    s.Valid = true;
    s.Info = cam.Info;
    s.Caps = cam.Caps;
    s.Bin = cam.Bin;
    s.Gain = cam.Gain;
    s.Offset = cam.Offset;
    s.ReadoutMode = cam.ReadoutMode;
    s.UsbBandwidth = cam.UsbBandwidth;
    // A driver that fails to describe itself costs only the description; the rest is still
    // published.
    try {
        s.Description = cam.GetDescription();
    } catch (...) {
    }
    s.IsSimulator = dynamic_cast<capture::TSimCamera*>(&cam) != nullptr;
    if (auto* qhy = dynamic_cast<TQhyCamera*>(&cam)) {
        s.IsQhy = true;
        s.QhyCfwPlugged = qhy->CfwPlugged;
    }
    std::lock_guard<std::mutex> lock(FStateLock);
    // The lock is declared after s and so is released first; the old snapshot's strings and lists
    // are freed outside it.
    std::swap(FSnapshot, s);
}

std::vector<std::string> SanitizeCameraCaps(TCameraCaps& Caps) {
    std::vector<std::string> lines;
    const double lo = Caps.ExposureMin, hi = Caps.ExposureMax;
    // The finite tests are needed because comparisons with NaN are false and would let it pass. A
    // range of 0 .. 10 s is kept, 5 .. 2 s is replaced.
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo < 0 || hi <= 0 || lo > hi) {
        lines.push_back(fmt::sprintf(
            Translate("The camera reports an unusable exposure range (%g .. %g s) - using 0.0001 .. 3600 s"),
            lo, hi));
        Caps.ExposureMin = 0.0001;
        Caps.ExposureMax = 3600;
    }
    // A limit of 0 is allowed to stay, as SetBinning ignores limits below 1.
    Caps.MaxBinX = std::clamp(Caps.MaxBinX, 0, kMaxBinEntries);
    Caps.MaxBinY = std::clamp(Caps.MaxBinY, 0, kMaxBinEntries);
    for (auto* list : {&Caps.Gains, &Caps.Offsets, &Caps.ReadoutModes})
        if (list->size() > kMaxNameListEntries) list->resize(kMaxNameListEntries);
    return lines;
}

// Null and an already registered sink are ignored. A sink added from inside a delivery lands
// behind the part still to be walked, so it gets its first frame with the next delivery.
void TCameraWorker::AddSink(TFrameSink* Sink) {
    if (!Sink) return;
    std::lock_guard<std::recursive_mutex> lock(FSinksLock);
    if (std::find(FSinks.begin(), FSinks.end(), Sink) == FSinks.end()) FSinks.push_back(Sink);
}

// Called from another thread, this waits for a running delivery, so the sink is no longer in use
// by the worker on return. The mutex is recursive so that a sink can call it from its own Consume.
void TCameraWorker::RemoveSink(TFrameSink* Sink) {
    std::lock_guard<std::recursive_mutex> lock(FSinksLock);
    auto it = std::find(FSinks.begin(), FSinks.end(), Sink);
    if (it == FSinks.end()) return;
    // Inside a delivery (a sink removing a sink on the camera thread) the list is being walked:
    // blank the entry now, compact after the walk.
    if (FDelivering)
        *it = nullptr;
    else
        FSinks.erase(it);
}

// Swaps instead of copying: the caller's old buffer becomes FLatest and is reused for a later
// frame. Without a new frame since the last call, Frame stays untouched.
bool TCameraWorker::TakeLatestFrame(TQXFrame& Frame) {
    std::lock_guard<std::mutex> lock(FFrameLock);
    if (!FNewFrame) return false;
    Frame.Swap(*FLatest);
    FNewFrame = false;
    return true;
}

void TCameraWorker::DrainLog(std::vector<std::string>& Lines) {
    std::lock_guard<std::mutex> lock(FStateLock);
    Lines.insert(Lines.end(), FLog.begin(), FLog.end());
    FLog.clear();
}

double TCameraWorker::WaitingSeconds() {
    std::lock_guard<std::mutex> lock(FStateLock);
    // TakeStreamFrame sets the start tick to 0 so that video does not show up as waiting for the
    // camera.
    if (FPhase != cpWaiting || FWaitStartTick == 0) return 0;
    return double(FClock->Tick() - FWaitStartTick) / 1000.0;
}

double TCameraWorker::ExposureProgress() {
    std::lock_guard<std::mutex> lock(FStateLock);
    // The negated test covers both a zero and a NaN duration. Three seconds into a 10 s exposure
    // gives 0.3.
    if (FPhase != cpExposing || !(FExposureDuration > 0)) return 0;
    const double p = double(FClock->Tick() - FExposureStartTick) / 1000.0 / FExposureDuration;
    return std::clamp(p, 0.0, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Camera thread

void TCameraWorker::Log(const std::string& Text) {
    std::string line = LogTimeStamp() + "  " + Text;
    std::lock_guard<std::mutex> lock(FStateLock);
    FLog.push_back(std::move(line));
}

void TCameraWorker::SetState(TWorkerState Value) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FState = Value;
}

void TCameraWorker::SetPhase(TCameraPhase Value) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FPhase = Value;
}

void TCameraWorker::WaitEvent(int32_t Ms) {
    FClock->WaitEvent(FWake, Ms, FPump);
}

void TCameraWorker::Execute() {
    try {
        Camera->ThreadAttach();
        FPump = Camera->NeedsMessagePump();
    } catch (const std::exception& e) {
        Log(Translate("Camera thread initialization failed: ") + e.what());
        SetState(wsFailed);
        return;
    }
    try {
        Run();
    } catch (const std::exception& e) {
        Log(Translate("Thread error: ") + e.what());
        SetState(wsFailed);
    } catch (...) {
        SetState(wsFailed);
    }
    // Reached however Run ends, so a successful ThreadAttach gets its counterpart. When attaching
    // throws, the method has already returned above.
    try {
        Camera->ThreadDetach();
    } catch (...) {
    }
}

void TCameraWorker::Run() {
    try {
        Log(Translate("Connecting: ") + Camera->GetDescription());
        Camera->Connect();
        Log(fmt::sprintf(Translate("Connected: %s, %dx%d px, %s"), Camera->Info.Name, Camera->Info.Width,
                         Camera->Info.Height, TQXFrame::SensorTypeText(Camera->Info.SensorType)));
        // The limits are repaired before the snapshot is published and before any queued command
        // uses them.
        for (const std::string& line : SanitizeCameraCaps(Camera->Caps))
            Log(line);
        PollCooler(true);
        PublishSnapshot();
        // Set last, so whoever sees wsConnected also finds a valid snapshot and the first cooler
        // reading attempted.
        SetState(wsConnected);
    } catch (const std::exception& e) {
        Log(Translate("Connection failed: ") + e.what());
        // Cleans up after a half-finished Connect; an error here must not keep the state from
        // becoming wsFailed.
        try {
            Camera->Disconnect();
        } catch (...) {
        }
        SetState(wsFailed);
        return;
    }

    while (!Terminated()) {
        // Runs in every pass, also with the live view off, so settings and cooler commands work
        // without exposures.
        RunCommands();
        PollCooler(false);
        FetchDriverLog();
        if (!IsRunning()) {
            FFailures = 0;
            StopVideo();
            FrameRate.store(0);
            // Forgetting the last frame's tick keeps the pause from counting as a very long frame
            // interval when exposures resume.
            FLastFrameTick = 0;
            WaitEvent(200);
            continue;
        }
        try {
            // Stream frames do not use up the frame budget.
            if (FVideoMode) {
                TakeStreamFrame();
                continue;
            }
            // With the budget used up the worker stays running but idle, until SetFrameBudget
            // wakes it.
            if (!ConsumeBudget()) {
                StopVideo();
                SetPhase(cpIdle);
                WaitEvent(50);
                continue;
            }
            // Settings may have been queued since the top of the loop, just before a new budget
            // was set. Running them after the budget was taken makes them apply to this very
            // exposure.
            RunCommands();
            StopVideo();
            bool delivered;
            try {
                delivered = TakeExposure();
            } catch (...) {
                // A frame that was not delivered does not count: a budget of 3 drops to 2 on the
                // attempt and returns to 3.
                RestoreBudget();
                throw;
            }
            if (delivered) {
                FFailures = 0;
                LiveFailed.store(false);
            } else {
                RestoreBudget();
            }
        } catch (const std::exception& e) {
            SetPhase(cpIdle);
            bool connected = false;
            try {
                // A driver that throws even here is treated as not connected, which rules out a
                // retry.
                connected = Camera->Connected();
            } catch (...) {
            }
            // Only single exposures are retried, and only while connected. FFailures goes back to
            // 0 with each delivered frame, so it counts failures in a row.
            if (!FVideoMode && FFailures < kMaxCaptureRetries && connected) {
                ++FFailures;
                Log(Translate("Capture error: ") + e.what() +
                    fmt::sprintf(Translate(" - retrying the exposure (%d/%d)"), FFailures,
                                 kMaxCaptureRetries));
                WaitEvent(1000);
            } else {
                FFailures = 0;
                Log(Translate("Capture error: ") + e.what() + Translate(" - live view stopped"));
                // Set before running is switched off, so whoever sees the stop can already tell
                // that a failure caused it.
                LiveFailed.store(true);
                SetRunning(false);
                StopVideo();
            }
        }
    }

    StopVideo();
    // Collected before the disconnect, while the connection is still open, to save the driver's
    // last messages.
    FetchDriverLog();
    try {
        Camera->Disconnect();
        Log(Translate("Camera disconnected"));
    } catch (const std::exception& e) {
        Log(Translate("Disconnecting: ") + e.what());
    }
    // Reached even when Disconnect throws.
    SetState(wsDisconnected);
}

void TCameraWorker::RunCommands() {
    std::vector<TCamCommand> commands;
    {
        // The queue is swapped out and executed without the lock, so slow driver calls do not
        // block the GUI. Commands arriving meanwhile wait for the next call.
        std::lock_guard<std::mutex> lock(FStateLock);
        commands.swap(FQueue);
    }
    for (const TCamCommand& c : commands) {
        // Each command has its own handler, so one refused setting does not drop those behind it.
        try {
            RunCommand(c);
        } catch (const std::exception& e) {
            Log(Translate("Settings error: ") + e.what());
        }
    }
}

void TCameraWorker::RunCommand(const TCamCommand& C) {
    TAstroCamera& cam = *Camera;
    switch (C.Kind) {
    case cmExposure:
        // std::clamp requires the lower limit not to exceed the upper one, which the inner max
        // guarantees. A running stream gets the new time at once; otherwise it applies from the
        // next exposure.
        FExposureSeconds =
            std::clamp(C.Value, cam.Caps.ExposureMin, std::max(cam.Caps.ExposureMin, cam.Caps.ExposureMax));
        if (FStreamActive) cam.SetStreamExposure(FExposureSeconds);
        break;
    case cmGain:
        cam.SetGain(C.Int1);
        break;
    case cmOffset:
        cam.SetOffset(C.Int1);
        break;
    case cmReadoutMode:
        cam.SetReadoutMode(C.Int1);
        break;
    case cmUsbBandwidth:
        cam.SetUsbBandwidth(C.Int1);
        break;
    case cmBinning:
        cam.SetBinning(C.Int1);
        break;
    case cmFullFrame:
        cam.SetFullFrame();
        break;
    case cmRoi: {
        int64_t x = C.Int1, y = C.Int2, w = C.Int3, h = C.Int4;
        // Converts from the binning the area was chosen in: x = 100 at binning 2 becomes 200 at
        // binning 1, and 101 at binning 1 becomes 50 at binning 2. The 64-bit products cannot
        // overflow.
        if (C.Int5 > 0 && C.Int5 != cam.Bin && cam.Bin > 0) {
            x = x * C.Int5 / cam.Bin;
            y = y * C.Int5 / cam.Bin;
            w = w * C.Int5 / cam.Bin;
            h = h * C.Int5 / cam.Bin;
        }
        // Saturates to 32 bits, so a huge value stays huge for SetROI to clamp instead of wrapping
        // round.
        const auto fit = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
        cam.SetROI(fit(x), fit(y), fit(w), fit(h));
        break;
    }
    case cmVideo:
        // Only notes the mode; the main loop starts or stops the stream in its next steps.
        FVideoMode = C.Flag && cam.Caps.CanStream;
        break;
    case cmCooler:
        CoolerOnOffCommand(C.Flag);
        break;
    case cmCoolerTarget:
        CoolerTargetCommand(C.Value);
        break;
    case cmCoolerRamp:
        CoolerRampCommand(C.Value, C.Flag);
        break;
    default: // cmRestart: its only effect is cutting the exposure short
        break;
    }
    // These commands can change values held in the snapshot. It is taken from the camera object
    // afterwards, so it shows what the driver applied rather than what was requested.
    switch (C.Kind) {
    case cmGain:
    case cmOffset:
    case cmReadoutMode:
    case cmUsbBandwidth:
    case cmBinning:
    case cmFullFrame:
    case cmRoi:
        PublishSnapshot();
        break;
    default:
        break;
    }
}

// Only looks: the command stays queued and is executed by the main loop once the exposure has been
// given up.
bool TCameraWorker::HasAbortingCommand() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return std::any_of(FQueue.begin(), FQueue.end(),
                       [](const TCamCommand& c) { return !IsNonAborting(c.Kind); });
}

bool TCameraWorker::ConsumeBudget() {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FBudget == 0) return false;
    if (FBudget > 0) --FBudget;
    return true;
}

void TCameraWorker::RestoreBudget() {
    std::lock_guard<std::mutex> lock(FStateLock);
    // An unlimited budget is negative and must stay so; adding one to -1 would turn it into 0 and
    // stop the exposures.
    if (FBudget >= 0) ++FBudget;
}

// Used for cameras that cannot abort, where an abandoned exposure may still be running in the
// device. False means the worker is stopping; true means go ahead, even when the state cannot be
// read or the wait ran out, leaving StartExposure to report any trouble.
bool TCameraWorker::WaitCameraReady() {
    const int64_t start = FClock->Tick();
    // The longest exposure plus a minute: 3600 s gives 3,660,000 ms.
    const int64_t limit = (int64_t(std::floor(Camera->Caps.ExposureMax)) + 60) * 1000;
    bool waiting = false;
    for (;;) {
        if (Terminated() || !IsRunning()) return false;
        int32_t state;
        try {
            state = Camera->CameraState();
        } catch (...) {
            return true;
        }
        // Idle and error both end the wait, since only states 1 to 4 mean the camera is busy.
        if (state < csWaiting || state > csDownloading) return true;
        if (FClock->Tick() - start > limit) return true;
        if (!waiting) {
            waiting = true;
            std::lock_guard<std::mutex> lock(FStateLock);
            FPhase = cpWaiting;
            FWaitStartTick = start;
        }
        WaitEvent(100);
    }
}

// Logs a standard exception instead of passing it on, because it also runs while another error is
// being handled, and that one must reach the caller.
void TCameraWorker::SafeAbort() {
    if (!Camera->Caps.CanAbortExposure) return;
    try {
        Camera->AbortExposure();
    } catch (const std::exception& e) {
        Log(Translate("AbortExposure: ") + e.what());
    }
}

// Takes one exposure from start to delivery. Returns true once the frame was downloaded, false
// when it was stopped or cut short by a command, and throws on camera errors, which Run may answer
// with a retry.
bool TCameraWorker::TakeExposure() {
    TAstroCamera& cam = *Camera;
    const double d = FExposureSeconds;
    if (!cam.Caps.CanAbortExposure && !WaitCameraReady()) return false;

    // Taken before the call, since a driver may spend seconds inside StartExposure; progress,
    // timeout and the frame's StartTick all count from here.
    const int64_t t0 = FClock->Tick();
    cam.StartExposure(d, true);
    const int64_t startCall = FClock->Tick() - t0;
    if (startCall > 2000 && !FSlowStartWarned) {
        FSlowStartWarned = true;
        Log(fmt::sprintf(
            Translate(
                "Starting the exposure took %.1f s in the driver (the frame time counts from the call)"),
            double(startCall) / 1000.0));
    }
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FExposureStartTick = t0;
        FExposureDuration = d;
        FPhase = cpExposing;
    }

    try {
        bool firstWait = true;
        int64_t waitStart = 0;
        for (;;) {
            const double e = double(FClock->Tick() - t0) / 1000.0;
            const double remaining = d - e;
            // Stopping ends the exposure at any time. A queued command ends it only with more than
            // 1 s left and a camera that can abort: at 4 s of 10 s it is cut, with 0.5 s left it
            // is allowed to finish.
            if (Terminated() || !IsRunning() ||
                (remaining > 1.0 && cam.Caps.CanAbortExposure && HasAbortingCommand())) {
                SafeAbort();
                SetPhase(cpIdle);
                return false;
            }
            if (remaining > 0.02) {
                // Waits in steps of at most 100 ms and aims 20 ms short of the end: 5 s left gives
                // 100 ms, 0.07 s left gives 50 ms.
                const int64_t ms =
                    std::max<int64_t>(std::min<int64_t>(std::llround(remaining * 1000) - 20, 100), 1);
                WaitEvent(int32_t(ms));
                // Near the end the cooler is left alone, so a slow status read cannot delay the
                // image.
                if (remaining > 1.0) PollCooler(false);
                continue;
            }
            if (firstWait) {
                firstWait = false;
                waitStart = FClock->Tick();
                std::lock_guard<std::mutex> lock(FStateLock);
                FWaitStartTick = waitStart;
                FPhase = cpWaiting;
            }
            if (cam.ImageReady()) {
                SetPhase(cpDownloading);
                const int64_t ready = FClock->Tick();
                // The download is this computer's work (a transfer, a conversion, a rendering) and
                // is timed on the system's clock. The worker's clock may run faster than that (a
                // simulated night): timed on it, a busy machine's second of rendering read as
                // minutes of download while the frames kept coming.
                const int64_t downloadStart = TickCount64();
                cam.DownloadFrame(*FWork);
                // Written after the download, because DownloadFrame fills the frame's metadata
                // itself.
                FWork->StartTick = t0;
                const int64_t downloadMs = TickCount64() - downloadStart;
                if (ready - waitStart > 5000 || downloadMs > 5000)
                    Log(fmt::sprintf(Translate("Frame %.1f s: waiting for camera %.1f s, download %.1f s"), d,
                                     double(ready - waitStart) / 1000.0, double(downloadMs) / 1000.0));
                // The exposure itself succeeded, so a failing calibration or sink is logged and
                // not treated as a capture error that would repeat the exposure.
                try {
                    DeliverFrame();
                } catch (const std::exception& ex) {
                    Log(Translate("Error: ") + ex.what());
                }
                SetPhase(cpIdle);
                return true;
            }
            // A 10 s exposure times out 70 s after the start call. This and the error check follow
            // ImageReady, so an image that is ready is still taken.
            if (e > d + 60) throw ECameraError(Translate("Camera did not deliver a frame (timeout)"));
            if (cam.CameraState() == csError)
                throw ECameraError(Translate("Camera reports an error (CameraState = Error)"));
            if (FPump) PumpMessages();
            // Polls densely at first and more loosely later: every 2 ms for the first 100 ms,
            // every 10 ms up to one second, then every 50 ms.
            const int64_t since = FClock->Tick() - waitStart;
            if (since < 100)
                FClock->Sleep(2);
            else if (since < 1000)
                FClock->Sleep(10);
            else
                WaitEvent(50);
        }
    } catch (...) {
        // Tries to free the camera before the error reaches Run, where a retry may start the next
        // exposure.
        SafeAbort();
        throw;
    }
}

// Numbers the frame, calibrates it, offers it to the sinks and finally makes it the latest frame
// for TakeLatestFrame. Sinks and display therefore get the same calibrated data.
void TCameraWorker::DeliverFrame() {
    if (Terminated()) return;
    const int64_t n = FrameCounter.fetch_add(1) + 1;
    FWork->FrameNo = n;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // Comes from the last cooler poll, so it can be some seconds old, and is NaN when the
        // temperature is unknown.
        FWork->Temperature = FCooler.Temperature;
    }
    if (TFrameCalibrator* calibration = Calibration.load()) calibration->Apply(*FWork);
    {
        std::lock_guard<std::recursive_mutex> lock(FSinksLock);
        FDelivering = true;
        try {
            // Goes by index from the end, so a sink appended during the walk does no harm. A sink
            // that returns false is only blanked here; erasing it would shift the entries being
            // walked.
            for (size_t i = FSinks.size(); i-- > 0;) {
                TFrameSink* sink = FSinks[i];
                if (sink && !sink->Consume(*FWork)) FSinks[i] = nullptr;
            }
        } catch (...) {
            // The flag must be reset and blanked entries removed on this path too, or RemoveSink
            // would go on blanking instead of erasing.
            FDelivering = false;
            FSinks.erase(std::remove(FSinks.begin(), FSinks.end(), nullptr), FSinks.end());
            throw;
        }
        FDelivering = false;
        FSinks.erase(std::remove(FSinks.begin(), FSinks.end(), nullptr), FSinks.end());
    }
    {
        std::lock_guard<std::mutex> lock(FFrameLock);
        // The camera thread gets the previous buffer back for its next download. A latest frame
        // nobody took is overwritten that way.
        std::swap(FWork, FLatest);
        FNewFrame = true;
    }
    const int64_t now = FClock->Tick();
    // Needs two frames with different ticks, which also rules out a division by zero. The rate is
    // smoothed: 2.0 before and 1.0 now give 1.8.
    if (FLastFrameTick > 0 && now > FLastFrameTick) {
        const double rate = 1000.0 / double(now - FLastFrameTick);
        const double old = FrameRate.load();
        FrameRate.store(old == 0 ? rate : 0.2 * rate + 0.8 * old);
    }
    FLastFrameTick = now;
}

// Starts the stream on the first call, then waits at most 100 ms for a frame, so the main loop
// gets back to commands and stop requests even when none arrives.
void TCameraWorker::TakeStreamFrame() {
    if (!FStreamActive) {
        Camera->StartStream(FExposureSeconds);
        FStreamActive = true;
        FrameRate.store(0);
        FLastFrameTick = 0;
        Log(Translate("Video stream started"));
    }
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FWaitStartTick = 0;
        FPhase = cpWaiting;
    }
    if (Camera->GetStreamFrame(*FWork, 100)) {
        FWork->Exposure = FExposureSeconds;
        // The start is estimated back from the arrival: a 2 s frame arriving at tick 10000 gets
        // 7850.
        FWork->StartTick = FClock->Tick() - std::llround(FExposureSeconds * 1000) - 150;
        DeliverFrame();
    }
    PollCooler(false);
}

void TCameraWorker::StopVideo() {
    if (!FStreamActive) return;
    // Cleared before the driver call, so a StopStream that throws is not repeated. Without an
    // active stream the method does nothing, which lets Run call it freely.
    FStreamActive = false;
    try {
        Camera->StopStream();
        Log(Translate("Video stream stopped"));
    } catch (const std::exception& e) {
        Log(Translate("Stopping stream: ") + e.what());
    }
}

void TCameraWorker::FetchDriverLog() {
    FDriverLog.clear();
    try {
        Camera->FetchLog(FDriverLog);
    } catch (...) {
    }
    // Lines the driver handed over before an exception are still logged.
    for (const std::string& line : FDriverLog)
        Log(line);
    FDriverLog.clear();
}

// ---------------------------------------------------------------------------------------------
// Cooler

TCoolerStatus TCameraWorker::LastCooler() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FCooler;
}

void TCameraWorker::PollCooler(bool Force) {
    if (!Camera->Caps.HasTemperature && !Camera->Caps.CanSetTemperature) return;
    const int64_t now = FClock->Tick();
    if (!Force && FLastCoolerPoll != 0 && now - FLastCoolerPoll < kCoolerPollMs) return;
    // Noted before the read, so a driver that fails is also asked only every two seconds and not
    // in each pass of the loop.
    FLastCoolerPoll = now;
    try {
        TCoolerStatus s;
        Camera->GetCoolerStatus(s);
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            FCooler = s;
        }
        // Only the first error of a series is logged; a successful read arms the message again.
        FCoolerErrorLogged = false;
        // Every successful poll also moves a ramp on by the time that has passed.
        StepCoolerRamp(s);
    } catch (const std::exception& e) {
        if (!FCoolerErrorLogged) {
            FCoolerErrorLogged = true;
            Log(Translate("Error reading camera state: ") + e.what());
        }
    }
}

// During a warm-up the target is only remembered. With a ramp rate set and the cooler on, the
// camera is not sent the target directly; StepCoolerRamp approaches it from FSetPoint. In other
// cases it goes to the camera at once.
void TCameraWorker::CoolerTargetCommand(double T) {
    FRampTarget = T;
    if (!FWarming) {
        const TCoolerStatus s = LastCooler();
        if (FRampRate > 0 && s.CoolerOn) {
            // The ramp starts from the camera's own set point, failing that from the sensor
            // temperature. With neither known it starts at the target, so nothing is left to ramp.
            if (!Known(FSetPoint))
                FSetPoint = Known(s.SetPoint) ? s.SetPoint : Known(s.Temperature) ? s.Temperature : T;
            FRampTick = FClock->Tick();
            if (T != FSetPoint)
                Log(fmt::sprintf(Translate("Cooler: target %.1f °C, gradually at %.1f °C/min"), T,
                                 FRampRate));
        } else {
            Camera->SetTargetTemperature(T);
            FSetPoint = T;
        }
    }
    UpdateRampState();
    PollCooler(true);
}

void TCameraWorker::CoolerOnOffCommand(bool On) {
    const TCoolerStatus s = LastCooler();
    if (On) {
        if (FWarming) {
            FWarming = false;
            Log(Translate("Cooler: warming up cancelled (cooler switched on)"));
        }
        // Starts a ramp when the sensor is more than 0.5 degrees above the target. At 10 with
        // target -10, the camera is first told 10 and then switched on, so it does not cool at
        // full power at once.
        if (FRampRate > 0 && !s.CoolerOn && Known(s.Temperature) && Known(FRampTarget) &&
            s.Temperature - 0.5 > FRampTarget) {
            FSetPoint = s.Temperature;
            Camera->SetTargetTemperature(FSetPoint);
            FRampTick = FClock->Tick();
            Log(fmt::sprintf(Translate("Cooler: target %.1f °C, gradually at %.1f °C/min"), FRampTarget,
                             FRampRate));
        }
        Camera->SetCooler(true);
    } else if (FWarmBeforeOff && s.CoolerOn && Known(s.Temperature) && s.Temperature < 19 &&
               (!Known(s.CoolerPower) || s.CoolerPower > 5)) {
        // A second switch-off during the warm-up does not restart it.
        if (!FWarming) {
            FWarming = true;
            FWarmStallTick = 0;
            if (!Known(FSetPoint)) FSetPoint = s.SetPoint;
            // A set point more than 2 degrees below the sensor was never reached. Warming from it
            // would waste time, so set point -20 at sensor -10 starts from -10.
            if (!Known(FSetPoint) || FSetPoint < s.Temperature - 2) FSetPoint = s.Temperature;
            FRampTick = FClock->Tick();
            Log(fmt::sprintf(Translate("Cooler: warming up at %.1f °C/min before switching off"),
                             FRampRate > 0 ? FRampRate : 2.0));
        }
    } else {
        FWarming = false;
        Camera->SetCooler(false);
    }
    UpdateRampState();
    PollCooler(true);
}

void TCameraWorker::CoolerRampCommand(double Rate, bool WarmBeforeOff) {
    FRampRate = std::max(Rate, 0.0);
    FWarmBeforeOff = WarmBeforeOff;
    // With ramping and warming up both switched off, a ramp still under way jumps straight to its
    // target.
    if (FRampRate == 0 && !FWarmBeforeOff && Known(FRampTarget) && FSetPoint != FRampTarget) {
        FSetPoint = FRampTarget;
        Camera->SetTargetTemperature(FSetPoint);
    }
    UpdateRampState();
}

// Moves the set point one step towards 20 degrees while warming up, or else towards the target,
// and switches the cooler off when the warm-up is done. It relies on being called from each
// successful cooler poll.
void TCameraWorker::StepCoolerRamp(const TCoolerStatus& S) {
    // A cooler that is off, for whatever reason, ends a warm-up.
    if (!S.CoolerOn) {
        FWarming = false;
        UpdateRampState();
        return;
    }
    double rate, goal;
    if (FWarming) {
        rate = FRampRate > 0 ? FRampRate : 2.0;
        goal = 20.0;
    } else {
        if (!(FRampRate > 0 && Known(FRampTarget) && Known(FSetPoint) && FRampTarget != FSetPoint)) {
            UpdateRampState();
            return;
        }
        rate = FRampRate;
        goal = FRampTarget;
    }
    if (!Known(FSetPoint)) FSetPoint = S.Temperature;
    if (!Known(FSetPoint)) {
        UpdateRampState();
        return;
    }
    const int64_t now = FClock->Tick();
    // A ramp that never noted its start begins now rather than jumping by the whole tick count.
    const double minutes = FRampTick > 0 ? double(now - FRampTick) / 60000.0 : 0.0;
    // Updated even if the set point is then held back, so the waiting time is not made up later in
    // one jump.
    FRampTick = now;
    const double T = S.Temperature;
    double next;
    if (goal < FSetPoint) {
        // At 1 degree per minute a 2 s poll lowers the set point by about 0.03, stopping exactly
        // at the goal. It leads the sensor by at most 2 degrees: with the sensor at 5 it waits at
        // 3. The outer min keeps it from moving back up when the sensor lags.
        next = std::max(FSetPoint - rate * minutes, goal);
        if (Known(T)) next = std::min(std::max(next, T - 2), FSetPoint);
    } else {
        next = std::min(FSetPoint + rate * minutes, goal);
        if (Known(T)) next = std::max(std::min(next, T + 2), FSetPoint);
    }
    if (next != FSetPoint) {
        Camera->SetTargetTemperature(next);
        FSetPoint = next;
        if (!FWarming && next == FRampTarget)
            Log(fmt::sprintf(Translate("Cooler: gradual change finished, target %.1f °C"), FRampTarget));
    }
    if (FWarming) {
        // Warm enough at 20 degrees, or earlier when the cooler hardly works any more, at 5
        // percent or less, with the set point no longer below the sensor.
        bool done = FSetPoint >= 20.0 || (Known(S.CoolerPower) && S.CoolerPower <= 5 && FSetPoint >= T);
        if (!done) {
            // In surroundings colder than 20 degrees the sensor stops following. If the set point
            // stays at least 1.7 degrees ahead for 60 s, the warm-up ends as well.
            if (Known(T) && FSetPoint >= T + 1.7) {
                if (FWarmStallTick == 0)
                    FWarmStallTick = now;
                else if (now - FWarmStallTick >= 60000)
                    done = true;
            } else {
                FWarmStallTick = 0;
            }
        }
        if (done) {
            // Cleared before the forced poll below, which calls this method again and would
            // otherwise continue the warm-up.
            FWarming = false;
            Camera->SetCooler(false);
            // Forgotten on purpose, so the next ramp looks for a fresh starting point.
            FSetPoint = std::numeric_limits<double>::quiet_NaN();
            Log(fmt::sprintf(Translate("Cooler: warmed up (%.1f °C), cooler off"), T));
            UpdateRampState();
            PollCooler(true);
            return;
        }
    }
    UpdateRampState();
}

// Publishes the ramp's mode and target for GetCoolerRamp, since the ramp fields themselves are
// used by the camera thread without a lock. It takes FStateLock, so callers must not hold it. An
// unknown target or set point counts as idle.
void TCameraWorker::UpdateRampState() {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FWarming)
        FRampMode = crWarmingUp;
    else if (FRampRate > 0 && FCooler.CoolerOn && Known(FRampTarget) && Known(FSetPoint) &&
             FRampTarget != FSetPoint)
        FRampMode = crRamping;
    else
        FRampMode = crIdle;
    FRampTargetPublished = FRampTarget;
}
