/*
 * Runs a system camera on its own thread and offers it through the general camera interface. The
 * thread opens the back end, applies requested settings and keeps reading, putting the newest
 * frame in a front buffer; the camera object swaps that buffer out, converts it and derives the
 * exposure times. Counters, buffers and requests shared by the two are guarded by the thread's
 * lock. A thread stuck in the driver is parked along with its back end instead of being waited for
 * without end.
 */
#include "syscam/uSysCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/printf.h>
#include <thread>

#include "syscam/uSysCamV4L2.h"
#include "uTranslate.h"

namespace {

// The thread works through a plain pointer to the back end, so both have to be kept for as long as
// it may run.
struct TAbandoned {
    std::unique_ptr<TSysCaptureThread> Thread;
    std::unique_ptr<TSysCamBackend> Backend;
};

// Never destroyed: threads in it may still run while the process ends.
TParkedList<TAbandoned>& AbandonedCaptures() {
    static auto* list = new TParkedList<TAbandoned>;
    return *list;
}

} // namespace

// ---- capture thread ----------------------------------------------------------------------------

TSysCaptureThread::TSysCaptureThread(TSysCamBackend* Backend, const std::string& FormatKey)
    : TWorkerThread(kDefaultStackSize), FBackend(Backend), FFormatKey(FormatKey) {
    Start();
}

// Blocks until Execute returns, so TSysCamera destroys the thread only once it has finished or has
// reported that opening failed.
TSysCaptureThread::~TSysCaptureThread() {
    Terminate();
    WaitFor();
}

// Only the latest request counts: two calls before the thread looks raise Requested from 3 to 5,
// and the thread applies just the second value. The caller compares the returned number with
// Applied to see when its request has been dealt with.
int32_t TSysCaptureThread::RequestControl(TSysCamControl Control, int32_t Value, bool Automatic) {
    std::lock_guard<std::mutex> lock(Lock);
    TControlState& c = Controls[Control];
    c.Value = Value;
    c.Automatic = Automatic;
    return ++c.Requested;
}

void TSysCaptureThread::Execute() {
    try {
        FBackend->Open();
        int32_t index = SysCamFindFormat(FBackend->Formats, FFormatKey);
        if (index < 0) index = SysCamBestFormat(FBackend->Formats);
        if (index < 0) throw ESysCamError(Translate("The system camera has no supported video format"));
        FBackend->SetFormat(index);
        FormatIndex = index;
    } catch (const std::exception& e) {
        OpenError = e.what();
        // Connect takes an empty OpenError as success, so an exception without text needs one
        // here. OpenError and FormatIndex are written without the lock because Connect reads them
        // only after Started is set.
        if (OpenError.empty()) OpenError = Translate("The system camera cannot be opened");
        try {
            FBackend->Close();
        } catch (...) {
        }
        Started.Set();
        return;
    }
    Started.Set();
    int32_t failures = 0;
    while (!Terminated()) {
        for (int32_t k = scExposure; k <= scBrightness; ++k) {
            // Copied under the lock and applied outside it, so a slow device call does not hold up
            // the camera's other methods.
            TControlState want;
            {
                std::lock_guard<std::mutex> lock(Lock);
                want = Controls[k];
            }
            if (want.Requested == want.Applied) continue;
            try {
                FBackend->SetControl(TSysCamControl(k), want.Value, want.Automatic);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(Lock);
                LogLines.push_back(e.what());
            }
            std::lock_guard<std::mutex> lock(Lock);
            // Applied takes the number that was copied, not the current one, so a request made
            // during SetControl stays pending for the next round. A setting that failed counts as
            // applied too; otherwise it would be retried in each round and ImageReady would keep
            // waiting for it.
            Controls[k].Applied = want.Requested;
            Controls[k].AppliedAtFrame = FrameCounter;
        }
        bool got = false;
        try {
            got = FBackend->ReadFrame(Back, kReadTimeoutMs);
            // A time-out counts as a working camera, so only failures in a row add up to Failed.
            failures = 0;
        } catch (const std::exception& e) {
            ++failures;
            {
                std::lock_guard<std::mutex> lock(Lock);
                LastError = e.what();
                if (failures >= kMaxFailures) Failed = true;
            }
            if (failures >= kMaxFailures) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelayMs));
            continue;
        }
        if (got) {
            {
                std::lock_guard<std::mutex> lock(Lock);
                // Swapping moves no pixels, and the old front buffer's memory serves for the next
                // frame. A frame nobody took is lost, so a slow reader gets the newest one.
                std::swap(Front, Back);
                ++FrameCounter;
                LastFrameTick = TickCount64();
                LastFrameUtc = NowUTC();
            }
            NewFrame.Set();
        }
    }
    try {
        FBackend->Flush();
    } catch (...) {
    }
    // Kept apart from Flush, so that a failing Flush does not keep the device from being closed.
    try {
        FBackend->Close();
    } catch (...) {
    }
    // Wakes a waiting GetStreamFrame, so it can see Failed at once and not after its time-out.
    NewFrame.Set();
}

// ---- camera ------------------------------------------------------------------------------------

TSysCamera::TSysCamera(const std::string& DevicePath, const std::string& CameraName,
                       const std::string& FormatKey, bool Mono)
    : FPath(DevicePath), FName(CameraName), FFormatKey(FormatKey), FMono(Mono) {}

TSysCamera::~TSysCamera() {
    try {
        Disconnect();
    } catch (...) {
    }
}

TSysCamDevices TSysCamera::ListCameras() {
    return ListSysCameras();
}

std::unique_ptr<TSysCamBackend> TSysCamera::CreateBackend(const std::string& Path) {
    return CreateSysCamBackend(Path);
}

std::string TSysCamera::GetDescription() {
    return fmt::sprintf(Translate("System camera (%s): %s"), SysCamBackendName(),
                        FName.empty() ? FPath : FName);
}

void TSysCamera::AbandonThread() {
    FThread->Terminate();
    FThread->Detach();
    auto parked = std::make_unique<TAbandoned>();
    parked->Thread = std::move(FThread);
    parked->Backend = std::move(FBackend);
    AbandonedCaptures().Add(std::move(parked));
}

// Looks for the stored path first, then for the stored name, since a camera plugged in again may
// get another /dev node. With neither stored, the first camera listed is taken. The path and name
// found are kept for the next Connect.
void TSysCamera::Connect() {
    Disconnect();
    TSysCamDevices devices;
    try {
        devices = ListCameras();
    } catch (...) {
    }
    std::string path;
    bool found = false;
    for (const auto& d : devices)
        if (!FPath.empty() && AsciiSameText(d.SymbolicLink, FPath)) {
            path = d.SymbolicLink;
            if (FName.empty()) FName = d.Name;
            found = true;
            break;
        }
    if (!found && !FName.empty())
        for (const auto& d : devices)
            if (AsciiSameText(d.Name, FName)) {
                path = d.SymbolicLink;
                found = true;
                break;
            }
    if (!found && FPath.empty() && FName.empty() && !devices.empty()) {
        path = devices[0].SymbolicLink;
        FName = devices[0].Name;
        found = true;
    }
    if (!found) {
        // A stored name standing in for the path names a camera that is gone.
        if (!devices.empty() && FPath == FName)
            path.clear();
        else
            path = FPath;
    }
    if (path.empty()) throw ECameraError(Translate("No system camera found"));

    FBackend = CreateBackend(path);
    FThread = std::make_unique<TSysCaptureThread>(FBackend.get(), FFormatKey);
    if (!FThread->Started.WaitFor(StartTimeoutMs)) {
        AbandonThread();
        throw ECameraError(Translate("The system camera did not respond"));
    }
    if (!FThread->OpenError.empty()) {
        // The text is copied because it goes away with the thread, and the thread goes before the
        // back end it uses.
        const std::string text = FThread->OpenError;
        FThread.reset();
        FBackend.reset();
        throw ECameraError(text);
    }
    FFormat = FBackend->Formats[size_t(FThread->FormatIndex)];
    FPath = path;
    if (!FBackend->Name.empty()) FName = FBackend->Name;

    ResetInfo();
    const TSysPixelFamily fam = SysCamFourCCFamily(FFormat.FourCC);
    Info.Name = FName;
    Info.Description = SysCamFormatText(FFormat);
    Info.DriverInfo = SysCamBackendName();
    Info.SensorName = FFormat.FourCC;
    Info.Width = FFormat.Width;
    Info.Height = FFormat.Height;
    Info.SensorType = (FMono || fam == spfGrey8 || fam == spfGrey16) ? 0 : 1;
    Info.MaxADU = fam == spfGrey16 ? 65535 : 255;
    Caps.CanAbortExposure = true;
    Caps.CanStream = true;
    Caps.MaxBinX = Caps.MaxBinY = 1;
    const TSysCamControlRange& ex = FBackend->Exposure;
    if (ex.Available) {
        // The range in seconds comes from the back end's own unit.
        Caps.ExposureMin = FBackend->ControlToExposure(ex.Min);
        Caps.ExposureMax = FBackend->ControlToExposure(ex.Max);
    } else {
        Caps.ExposureMin = 0.001;
        Caps.ExposureMax = 60;
    }
    Caps.HasGain = FBackend->Gain.Available;
    Caps.GainMin = FBackend->Gain.Min;
    Caps.GainMax = FBackend->Gain.Max;
    Caps.HasOffset = FBackend->Brightness.Available;
    Caps.OffsetMin = FBackend->Brightness.Min;
    Caps.OffsetMax = FBackend->Brightness.Max;
    Gain = FBackend->Gain.Default;
    Offset = FBackend->Brightness.Default;

    // Stands for no exposure sent yet, so that the first SetExposureControl sends its value. The
    // counters below restart at 0 along with those of the new thread.
    FLastExposureValue = INT32_MAX;
    if (Caps.HasGain) SetGain(FBackend->Gain.Default);
    FExposureGeneration = 0;
    FExposureStartCounter = 0;
    FLastTakenCounter = 0;
    Bin = 1;
    SetFullFrame();
}

// Polls instead of joining, so that a thread stuck in a device call cannot block the program:
// after StopTimeoutMs it is parked.
void TSysCamera::Disconnect() {
    if (!FThread) {
        FBackend.reset();
        return;
    }
    FThread->Terminate();
    const int64_t start = TickCount64();
    while (!FThread->Finished() && TickCount64() - start < StopTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (FThread->Finished()) {
        FThread.reset();
        FBackend.reset();
    } else {
        AbandonThread();
    }
}

bool TSysCamera::Connected() {
    if (!FThread) return false;
    std::lock_guard<std::mutex> lock(FThread->Lock);
    return !FThread->Failed;
}

void TSysCamera::RequireThread() {
    if (!FThread) throw ECameraError(Translate("The system camera is not open"));
}

void TSysCamera::SetGain(int32_t Value) {
    if (!FThread || !FBackend->Gain.Available) return;
    Gain = std::clamp(Value, FBackend->Gain.Min, FBackend->Gain.Max);
    FThread->RequestControl(scGain, Gain, false);
}

void TSysCamera::SetOffset(int32_t Value) {
    if (!FThread || !FBackend->Brightness.Available) return;
    Offset = std::clamp(Value, FBackend->Brightness.Min, FBackend->Brightness.Max);
    FThread->RequestControl(scBrightness, Offset, false);
}

void TSysCamera::GetCoolerStatus(TCoolerStatus& Status) {
    Status = TCoolerStatus{};
}

// With an exposure control, ExposureSeconds ends up as what is really set: in 100-microsecond
// units, 0.01234 s becomes 123 units, so 0.0123 s. An unchanged value sends no request, so a
// series of equal exposures does not wait for the setting to be applied again.
void TSysCamera::SetExposureControl(double Seconds) {
    ExposureSeconds = Seconds;
    if (!FThread || !FBackend->Exposure.Available) return;
    const TSysCamControlRange& r = FBackend->Exposure;
    const int32_t v = std::clamp(FBackend->ExposureToControl(Seconds), r.Min, r.Max);
    ExposureSeconds = FBackend->ControlToExposure(v);
    if (v != FLastExposureValue) {
        FExposureGeneration = FThread->RequestControl(scExposure, v, false);
        FLastExposureValue = v;
    }
}

void TSysCamera::StartExposure(double Seconds, bool /*Light*/) {
    RequireThread();
    SetExposureControl(Seconds);
    {
        // Read after the exposure was requested, so frames that arrived before this point do not
        // count for the new exposure.
        std::lock_guard<std::mutex> lock(FThread->Lock);
        FExposureStartCounter = FThread->FrameCounter;
    }
    ExposureStartUtc = NowUTC();
    FExposureEndTick = TickCount64() + std::llround(ExposureSeconds * 1000.0);
}

// The camera streams all the time, so a single exposure is picked out of the stream: the setting
// must have been applied, and the frame must be newer than the start and have arrived after the
// exposure time was over.
bool TSysCamera::ImageReady() {
    if (!FThread) return false;
    std::lock_guard<std::mutex> lock(FThread->Lock);
    const auto& ex = FThread->Controls[scExposure];
    if (ex.Applied < FExposureGeneration) return false;
    int64_t s = FExposureStartCounter;
    // The first frame after an exposure change may have been exposed partly with the old value.
    if (FExposureGeneration > 0) s = std::max(s, ex.AppliedAtFrame + 1);
    // With a start counter of 8 and a setting applied at frame 10, s is 11: frame 11 is passed
    // over and frame 12 is the first accepted.
    return FThread->FrameCounter > s && FThread->LastFrameTick >= FExposureEndTick && FThread->Front.Size > 0;
}

int32_t TSysCamera::CameraState() {
    if (!FThread) return csError;
    {
        std::lock_guard<std::mutex> lock(FThread->Lock);
        if (FThread->Failed) return csError;
    }
    // Goes by the clock alone, so csIdle does not mean that a frame has arrived; ImageReady tells
    // that.
    return TickCount64() < FExposureEndTick ? csExposing : csIdle;
}

void TSysCamera::TakeFrame(TQXFrame& Frame) {
    TDateTime utc = 0;
    {
        std::lock_guard<std::mutex> lock(FThread->Lock);
        // The swap keeps the time under the lock short: the conversion below works on FBuf while
        // the thread goes on filling its own buffers.
        std::swap(FThread->Front, FBuf);
        FThread->Front.Size = 0; // each frame is delivered once
        FLastTakenCounter = FThread->FrameCounter;
        utc = FThread->LastFrameUtc;
    }
    if (FBuf.Size == 0) throw ECameraError(Translate("Camera did not deliver a frame (timeout)"));
    // The region of interest was set for the format's size, so a picture of another size, which a
    // compressed stream can deliver, is refused.
    if (FBuf.Width != FFormat.Width || FBuf.Height != FFormat.Height)
        throw ECameraError(
            fmt::sprintf(Translate("The camera frame size changed (%d × %d)"), FBuf.Width, FBuf.Height));
    SysCamConvertFrame(FBuf, FMono, RoiX, RoiY, RoiX + RoiWidth, RoiY + RoiHeight, Frame);
    // Times are counted in days. The start is the arrival time less the exposure, rounded to whole
    // milliseconds: an exposure of 0.5 s takes off 0.5 / 86400 of a day.
    const double startMs = std::round((utc - ExposureSeconds / 86400.0) * 86400000.0);
    ExposureStartUtc = startMs / 86400000.0;
    Frame.BinX = Frame.BinY = 1;
    Frame.StartX = RoiX;
    Frame.StartY = RoiY;
    Frame.BayerOffsetX = Frame.BayerOffsetY = 0;
    Frame.Exposure = ExposureSeconds;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
    Frame.Temperature = std::nan("");
}

void TSysCamera::DownloadFrame(TQXFrame& Frame) {
    RequireThread();
    TakeFrame(Frame);
}

// The thread has been reading since Connect, so starting a stream only sets the exposure.
void TSysCamera::StartStream(double Seconds) {
    RequireThread();
    SetExposureControl(Seconds);
}

void TSysCamera::SetStreamExposure(double Seconds) {
    SetExposureControl(Seconds);
}

// Returns the newest frame not yet taken, even when the thread has failed since; the stored error
// is thrown only when no frame is left. A time-out of 0 makes a single check. The loop is needed
// because a wake-up may belong to a frame already taken.
bool TSysCamera::GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) {
    RequireThread();
    const int64_t deadline = TickCount64() + TimeoutMs;
    for (;;) {
        bool ready = false;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(FThread->Lock);
            ready = FThread->FrameCounter > FLastTakenCounter && FThread->Front.Size > 0;
            if (!ready && FThread->Failed) error = FThread->LastError;
        }
        if (ready) {
            TakeFrame(Frame);
            return true;
        }
        if (!error.empty()) throw ECameraError(error);
        const int64_t left = deadline - TickCount64();
        if (left <= 0) return false;
        FThread->NewFrame.WaitFor(int32_t(std::max<int64_t>(left, 1)));
    }
}

// Takes the lines out of the thread's list, so each is handed over once.
void TSysCamera::FetchLog(std::vector<std::string>& Lines) {
    if (!FThread) return;
    std::lock_guard<std::mutex> lock(FThread->Lock);
    Lines.insert(Lines.end(), FThread->LogLines.begin(), FThread->LogLines.end());
    FThread->LogLines.clear();
}

// ---- module functions --------------------------------------------------------------------------

bool SysCamAvailable() {
    return true;
}
std::string SysCamBackendName() {
    return "Video4Linux2";
}
bool SysCamHasSettingsDialog() {
    return false;
}

std::unique_ptr<TSysCamBackend> CreateSysCamBackend(const std::string& DevicePath) {
    return std::make_unique<TV4L2CamBackend>(DevicePath);
}

TSysCamDevices ListSysCameras() {
    return V4L2ListCameras();
}

TSysCamProbe ProbeSysCamera(const std::string& DevicePath) {
    // No format is set, so the camera does not start streaming. If Open throws, the back end's
    // destructor closes the device.
    std::unique_ptr<TSysCamBackend> b = CreateSysCamBackend(DevicePath);
    b->Open();
    TSysCamProbe p;
    p.Formats = b->Formats;
    p.HasExposure = b->Exposure.Available;
    p.HasGain = b->Gain.Available;
    p.HasBrightness = b->Brightness.Available;
    b->Close();
    return p;
}

bool ShowSysCamSettings(const std::string& DevicePath, const std::string& Caption, void* ParentWindow) {
    return ShowCameraPropertyPages(DevicePath, Caption, ParentWindow);
}
