/*
 * Drives QHY cameras, and the filter wheel on a camera's CFW port, through a vendor library loaded
 * at run time. LoadQhySdk fills one table of entry points that the listing, camera and wheel code
 * share. For single frames a worker thread exposes and reads into the camera's Buffer, and
 * DownloadFrame then collects the result; video closes the handle, opens it again in live mode and
 * polls it. The wheel has no handle of its own and reaches the camera through ActiveQhyCamera.
 * Where both locks are held, QhyRegistryLock is taken before SdkLock. The worker needs SdkLock to
 * finish, so a running exposure must be stopped before that lock is taken.
 */
#include "vendor/uQhyCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/printf.h>

#include "uTranslate.h"

// The load step in LoadQhySdk reads this level and the folder below, so both must be set before
// the library is loaded. Zero or less leaves logging untouched.
int32_t QhyLogLevel = 0;
std::string QhyLogFolder;
// Guards ActiveQhyCamera and also the time in which Reopen has no valid handle. It is recursive
// because Reopen takes it again under callers that already hold it.
std::recursive_mutex QhyRegistryLock;
// Not an owning pointer. It is set as the last step of the camera's Connect and cleared by its
// Disconnect and destructor.
TQhyCamera* ActiveQhyCamera = nullptr;

namespace {

using QHandle = void*;

// The library's entry points; written under the load lock before the loaded flag is set.
struct TQhyApi {
    // Zero means success for most of these calls. Scan returns a camera count, GetMemLength a byte
    // size, IsControlAvailable a pattern code when asked about colour, and ExpSingleFrame may
    // return a non-zero start code that is no error.
    uint32_t (*InitResource)() = nullptr;
    uint32_t (*Scan)() = nullptr;
    uint32_t (*GetId)(uint32_t, char*) = nullptr;
    uint32_t (*GetModel)(char*, char*) = nullptr;
    QHandle (*Open)(char*) = nullptr;
    uint32_t (*Close)(QHandle) = nullptr;
    uint32_t (*SetStreamMode)(QHandle, uint8_t) = nullptr;
    uint32_t (*Init)(QHandle) = nullptr;
    uint32_t (*IsControlAvailable)(QHandle, int) = nullptr;
    uint32_t (*SetParam)(QHandle, int, double) = nullptr;
    double (*GetParam)(QHandle, int) = nullptr;
    uint32_t (*GetParamMinMaxStep)(QHandle, int, double*, double*, double*) = nullptr;
    uint32_t (*SetResolution)(QHandle, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
    uint32_t (*SetBinMode)(QHandle, uint32_t, uint32_t) = nullptr;
    uint32_t (*SetBitsMode)(QHandle, uint32_t) = nullptr;
    uint32_t (*GetMemLength)(QHandle) = nullptr;
    uint32_t (*ExpSingleFrame)(QHandle) = nullptr;
    uint32_t (*GetSingleFrame)(QHandle, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*) = nullptr;
    uint32_t (*CancelExposingAndReadout)(QHandle) = nullptr;
    uint32_t (*BeginLive)(QHandle) = nullptr;
    uint32_t (*GetLiveFrame)(QHandle, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*) = nullptr;
    uint32_t (*StopLive)(QHandle) = nullptr;
    uint32_t (*GetChipInfo)(QHandle, double*, double*, uint32_t*, uint32_t*, double*, double*,
                            uint32_t*) = nullptr;
    uint32_t (*SetDebayerOnOff)(QHandle, bool) = nullptr;
    uint32_t (*SetSingleFrameTimeOut)(QHandle, uint32_t) = nullptr;
    uint32_t (*GetNumberOfReadModes)(QHandle, uint32_t*) = nullptr;
    uint32_t (*GetReadModeName)(QHandle, uint32_t, char*) = nullptr;
    uint32_t (*SetReadMode)(QHandle, uint32_t) = nullptr;
    uint32_t (*SendOrder2CFW)(QHandle, char*, uint32_t) = nullptr;
    uint32_t (*GetCFWStatus)(QHandle, char*) = nullptr;
    uint32_t (*IsCFWPlugged)(QHandle) = nullptr;
    // optional
    void (*EnableLogFile)(bool) = nullptr;
    void (*SetLogLevel)(uint8_t) = nullptr;
    void (*SetLogPath)(const char*) = nullptr;
    uint32_t (*ReleaseResource)() = nullptr;
};

TQhyApi Qhy;
TVendorLibState QhyState;

// Releases the library's resources when the program ends.
struct TQhyFinaliser {
    ~TQhyFinaliser() {
        // This object is defined after Qhy and QhyState, so it is destroyed before them and both
        // are still usable here.
        if (QhyState.Loaded && Qhy.ReleaseResource) Qhy.ReleaseResource();
        QhyState.LoadedPath.clear();
    }
} QhyFinaliser;

// Lowest value treated as an error where a result may rightly be non-zero, as with exposure start
// codes and buffer sizes. The top 256 values of the 32-bit range count as failures.
constexpr uint32_t kQhyFailFrom = 0xFFFFFF00u;
// Control numbers belong to the library's interface and are passed to it unchanged, so they cannot
// be renumbered.
constexpr int kCtlGain = 6, kCtlOffset = 7, kCtlExposure = 8, kCtlSpeed = 9, kCtlTransferBits = 10,
              kCtlUsb = 12, kCtlCurTemp = 14, kCtlCurPwm = 15, kCtlManualPwm = 16, kCtlCooler = 18,
              kCtlColor = 20, kCtlBin2 = 22, kCtlBin3 = 23, kCtlBin4 = 24, kCtl8Bit = 34, kCtl16Bit = 35,
              kCtlIgnoreOverscan = 37, kCtlCfwSlots = 44, kCtlQhy5Adc8 = 50, kCtlLive = 58;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The search for the terminator stops at n, so a buffer that the library filled to the last byte
// is not read past its end.
std::string CText(const char* buf, size_t n) {
    return std::string(buf, strnlen(buf, n));
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined: 1e12 gives 2147483647. NaN and infinities give Default, which lets callers turn a
// failed GetParam into a fallback value.
int32_t RoundToInt(double v, int32_t Default = 0) {
    if (!std::isfinite(v)) return Default;
    return int32_t(std::nearbyint(std::clamp(v, -2147483648.0, 2147483647.0)));
}

} // namespace

// Binds into a local table and copies it to Qhy only when every bind has returned, so an exception
// on the way leaves the shared table as it was.
void LoadQhySdk() {
    LoadVendorOnce(QhyState, kQhyLibraryName, [](void* m) {
        const std::string dll = kQhyLibraryName;
        TQhyApi a;
        BindVendorExport(a.InitResource, m, dll, "InitQHYCCDResource");
        BindVendorExport(a.Scan, m, dll, "ScanQHYCCD");
        BindVendorExport(a.GetId, m, dll, "GetQHYCCDId");
        BindVendorExport(a.GetModel, m, dll, "GetQHYCCDModel");
        BindVendorExport(a.Open, m, dll, "OpenQHYCCD");
        BindVendorExport(a.Close, m, dll, "CloseQHYCCD");
        BindVendorExport(a.SetStreamMode, m, dll, "SetQHYCCDStreamMode");
        BindVendorExport(a.Init, m, dll, "InitQHYCCD");
        BindVendorExport(a.IsControlAvailable, m, dll, "IsQHYCCDControlAvailable");
        BindVendorExport(a.SetParam, m, dll, "SetQHYCCDParam");
        BindVendorExport(a.GetParam, m, dll, "GetQHYCCDParam");
        BindVendorExport(a.GetParamMinMaxStep, m, dll, "GetQHYCCDParamMinMaxStep");
        BindVendorExport(a.SetResolution, m, dll, "SetQHYCCDResolution");
        BindVendorExport(a.SetBinMode, m, dll, "SetQHYCCDBinMode");
        BindVendorExport(a.SetBitsMode, m, dll, "SetQHYCCDBitsMode");
        BindVendorExport(a.GetMemLength, m, dll, "GetQHYCCDMemLength");
        BindVendorExport(a.ExpSingleFrame, m, dll, "ExpQHYCCDSingleFrame");
        BindVendorExport(a.GetSingleFrame, m, dll, "GetQHYCCDSingleFrame");
        BindVendorExport(a.CancelExposingAndReadout, m, dll, "CancelQHYCCDExposingAndReadout");
        BindVendorExport(a.BeginLive, m, dll, "BeginQHYCCDLive");
        BindVendorExport(a.GetLiveFrame, m, dll, "GetQHYCCDLiveFrame");
        BindVendorExport(a.StopLive, m, dll, "StopQHYCCDLive");
        BindVendorExport(a.GetChipInfo, m, dll, "GetQHYCCDChipInfo");
        BindVendorExport(a.SetDebayerOnOff, m, dll, "SetQHYCCDDebayerOnOff");
        BindVendorExport(a.SetSingleFrameTimeOut, m, dll, "SetQHYCCDSingleFrameTimeOut");
        BindVendorExport(a.GetNumberOfReadModes, m, dll, "GetQHYCCDNumberOfReadModes");
        BindVendorExport(a.GetReadModeName, m, dll, "GetQHYCCDReadModeName");
        BindVendorExport(a.SetReadMode, m, dll, "SetQHYCCDReadMode");
        BindVendorExport(a.SendOrder2CFW, m, dll, "SendOrder2QHYCCDCFW");
        BindVendorExport(a.GetCFWStatus, m, dll, "GetQHYCCDCFWStatus");
        BindVendorExport(a.IsCFWPlugged, m, dll, "IsQHYCCDCFWPlugged");
        // The calls from here on may be absent from a library; their pointers are tested before
        // each use.
        BindOptionalExport(a.EnableLogFile, m, "EnableQHYCCDLogFile");
        BindOptionalExport(a.SetLogLevel, m, "SetQHYCCDLogLevel");
        BindOptionalExport(a.SetLogPath, m, "SetQHYCCDLogPath");
        BindOptionalExport(a.ReleaseResource, m, "ReleaseQHYCCDResource");
        Qhy = a;
        // Logging is set up before InitResource so that the log can cover the initialization
        // itself.
        if (QhyLogLevel > 0) {
            if (Qhy.SetLogPath && !QhyLogFolder.empty()) {
                std::string folder = QhyLogFolder;
                if (folder.back() != '/') folder += '/';
                Qhy.SetLogPath(folder.c_str());
            }
            // The library takes the level as one byte. Without the limit a level of 300 would wrap
            // to 44; with it the result is 255.
            if (Qhy.SetLogLevel) Qhy.SetLogLevel(uint8_t(std::min(QhyLogLevel, 255)));
            if (Qhy.EnableLogFile) Qhy.EnableLogFile(true);
        }
        if (Qhy.InitResource() != 0) throw ECameraError(Translate("QHY: SDK initialization failed"));
    });
}

std::string QhyLoadedPath() {
    return VendorLoadedPath(QhyState);
}

TNativeCamArray ListQhyCameras() {
    TNativeCamArray result;
    LoadQhySdk();
    const uint32_t n = Qhy.Scan();
    // An all-ones result is an error code, not a count, and would otherwise drive the loop below
    // through billions of passes.
    if (n == 0 || n == 0xFFFFFFFFu) return result;
    for (uint32_t i = 0; i < n; ++i) {
        char id[96] = {0};
        // A camera whose id cannot be read is left out, since the id is what opens it later. A
        // missing model name only shortens the display name to the id.
        if (Qhy.GetId(i, id) != 0) continue;
        char model[96] = {0};
        std::string modelText;
        if (Qhy.GetModel(id, model) == 0) modelText = CText(model, sizeof(model));
        const std::string idText = CText(id, sizeof(id));
        result.push_back({idText, modelText.empty() ? idText : modelText + " (" + idText + ")"});
    }
    return result;
}

// Switching off clears the pointer only if it still names this camera, so one camera going away
// cannot unregister another that connected later. Taking the lock also waits for a wheel operation
// in progress, because those keep the registry locked while they use the camera.
void SetActiveQhyCamera(TQhyCamera* Camera, bool On) {
    std::lock_guard<std::recursive_mutex> lock(QhyRegistryLock);
    if (On)
        ActiveQhyCamera = Camera;
    else if (ActiveQhyCamera == Camera)
        ActiveQhyCamera = nullptr;
}

void CheckQhy(uint32_t Code, const std::string& Operation) {
    if (Code == 0) return;
    throw ECameraError(fmt::sprintf(Translate("QHY %s: error 0x%x"), Operation, Code));
}

// ---------------------------------------------------------------------------------------------
// Exposure thread

TQhyExpThread::TQhyExpThread(TQhyCamera* ACamera, double ASeconds) : Camera(ACamera), Seconds(ASeconds) {
    // Must be set before Start, as Execute reads it. The time runs from construction: 2.5 seconds
    // puts the end 2500 ms from now.
    EndTick = TickCount64() + int64_t(std::nearbyint(ASeconds * 1000.0));
    Start();
}

// Waits without setting Cancel, so destroying a running thread lasts until the exposure ends.
// StopExposureThread sets Cancel first to shorten that.
TQhyExpThread::~TQhyExpThread() {
    WaitFor();
}

// Starts the exposure, waits for its end and reads the frame into Camera->Buffer. The result is
// left in the thread's own fields, which the camera reads once the thread has finished.
void TQhyExpThread::Execute() {
    try {
        uint32_t r;
        {
            // The lock covers only the start call, which leaves the handle free for temperature
            // and wheel requests during most of a long exposure.
            std::lock_guard<std::recursive_mutex> lock(Camera->SdkLock);
            r = Qhy.ExpSingleFrame(Camera->Handle);
        }
        StartResult = r;
        if (r >= kQhyFailFrom) {
            ErrorText = Translate("QHY: exposure start failed") + fmt::sprintf(" (0x%x)", r);
            Failed = true;
            return;
        }
        if (r == 8192) SleepMs(200);
        // With start code 8193 both waits below are skipped and GetSingleFrame is called at once,
        // while the exposure is still running.
        ReadDirectly = r == 8193;
        // Waits without the lock until 500 ms before the end, then takes it for the rest, so that
        // no other library call is in the way when the readout is due. A 2 second exposure leaves
        // the handle free for about 1.5 seconds; one of 500 ms or less goes straight to the locked
        // wait.
        if (!ReadDirectly)
            while (TickCount64() + 500 < EndTick && !Cancel)
                SleepMs(5);
        std::lock_guard<std::recursive_mutex> lock(Camera->SdkLock);
        if (!ReadDirectly)
            while (TickCount64() < EndTick && !Cancel)
                SleepMs(5);
        // Cancelled before the readout: Failed stays false, but StopExposureThread, which sets
        // Cancel, discards the thread afterwards, so no frame is collected from it.
        if (Cancel) {
            Qhy.CancelExposingAndReadout(Camera->Handle);
            return;
        }
        // Tells StopExposureThread that this thread is inside the blocking read and can be woken
        // only by a cancel call from outside.
        Camera->Reading = true;
        const int64_t t0 = TickCount64();
        const uint32_t r2 = Qhy.GetSingleFrame(Camera->Handle, &FrameWidth, &FrameHeight, &FrameBpp,
                                               &FrameChannels, Camera->Buffer.data());
        // Counts from the end of the exposure or the start of the call, whichever is later. A
        // direct read that begins at 0 s of a 10 s exposure and returns at 10.4 s counts as 400
        // ms, not 10400.
        ReadoutMs = TickCount64() - std::max(EndTick, t0);
        Camera->Reading = false;
        // A cancel during the read makes the frame a failure even if the library reports success,
        // since the data may be incomplete.
        if (Cancel || r2 != 0) {
            ErrorText = Translate("QHY: frame read failed");
            Failed = true;
        }
    } catch (const std::exception& e) {
        // Cleared here too, because a stale true would make the next StopExposureThread call the
        // library's cancel before any readout had begun.
        Camera->Reading = false;
        ErrorText = e.what();
        Failed = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Camera

TQhyCamera::TQhyCamera(const std::string& ACameraId) : CameraId(ACameraId) {
    // Negative means that no value has been read from a camera yet; ApplyUsbTraffic then sends
    // nothing.
    UsbBandwidth = -1;
}

TQhyCamera::~TQhyCamera() {
    SetActiveQhyCamera(this, false);
    StopExposureThread();
}

std::string TQhyCamera::GetDescription() {
    return "QHY SDK " + CameraId;
}

void TQhyCamera::EnsureHandle() {
    if (!Handle) throw ECameraError(Translate("QHY camera was disconnected"));
}

// False without a handle, so it can be asked at any time. The colour control is queried directly
// in ReadCaps instead, because its result is a code and not zero.
bool TQhyCamera::ControlAvailable(int32_t Id) {
    return Handle && Qhy.IsControlAvailable(Handle, Id) == 0;
}

// The library reports failure as the largest 32-bit value turned into a double; callers get NaN
// instead. No lock is taken here, so that is up to the caller.
double TQhyCamera::GetParam(int32_t Id) {
    const double v = Qhy.GetParam(Handle, Id);
    return v >= 4294967295.0 ? std::numeric_limits<double>::quiet_NaN() : v;
}

// Takes SdkLock, so a call made during a readout blocks until the frame has been read. The result
// is checked after the lock is released.
void TQhyCamera::SetParam(int32_t Id, double Value) {
    EnsureHandle();
    uint32_t r;
    {
        std::lock_guard<std::recursive_mutex> lock(SdkLock);
        r = Qhy.SetParam(Handle, Id, Value);
    }
    CheckQhy(r, Translate("setting"));
}

void TQhyCamera::AddLog(const std::string& Text) {
    LogLines.push_back(Text);
}

// Appends to the caller's list and then empties its own, so each line is handed over once.
void TQhyCamera::FetchLog(std::vector<std::string>& Lines) {
    Lines.insert(Lines.end(), LogLines.begin(), LogLines.end());
    LogLines.clear();
}

// Ends any exposure and drops its frame, including a finished one that was not collected. Do not
// call it with SdkLock held while the thread runs: the thread needs that lock to go on, and this
// loop would wait forever.
void TQhyCamera::StopExposureThread() {
    if (!ExpThread) return;
    if (!ExpThread->Finished()) {
        ExpThread->Cancel = true;
        bool cancelled = false;
        // Reading is checked on every pass because the thread may have gone past its own Cancel
        // test just before the flag was set and enter the readout afterwards.
        while (!ExpThread->Finished()) {
            // Not under SdkLock: the readout holds it, and the cancel must reach the library now.
            if (!cancelled && Reading) {
                Qhy.CancelExposingAndReadout(Handle);
                cancelled = true;
            }
            SleepMs(5);
        }
    }
    ExpThread->WaitFor();
    ExpThread.reset();
}

// Read mode and stream mode go to the library before Init, and the parameters after it. A refused
// read mode is not treated as an error, while a refused stream mode or Init throws with Handle
// still set; Connect closes it in that case.
void TQhyCamera::OpenAndInit(uint8_t StreamMode) {
    // A new handle does not carry the old exposure time. No real exposure equals -1, so the next
    // StartExposure sends it again.
    LastExposureUs = -1;
    std::vector<char> id(CameraId.begin(), CameraId.end());
    id.push_back(0);
    Handle = Qhy.Open(id.data());
    if (!Handle) throw ECameraError(Translate("QHY: camera cannot be opened (") + CameraId + ")");
    Qhy.SetReadMode(Handle, uint32_t(ReadMode));
    CheckQhy(Qhy.SetStreamMode(Handle, StreamMode), Translate("capture mode"));
    CheckQhy(Qhy.Init(Handle), Translate("initialization"));
    if (ControlAvailable(kCtlIgnoreOverscan)) Qhy.SetParam(Handle, kCtlIgnoreOverscan, 1.0);
    // Frames must arrive as raw samples, because they are unpacked later as one value of one or
    // two bytes per pixel.
    Qhy.SetDebayerOnOff(Handle, false);
}

// Uses the image size in pixels and leaves the chip size unused. Reopen calls this again because
// another read mode may have another image size.
void TQhyCamera::ReadChipInfo() {
    double chipW = 0, chipH = 0, pixW = 0, pixH = 0;
    uint32_t imgW = 0, imgH = 0, bpp = 0;
    CheckQhy(Qhy.GetChipInfo(Handle, &chipW, &chipH, &imgW, &imgH, &pixW, &pixH, &bpp),
             Translate("chip info"));
    Info.Width = int32_t(imgW);
    Info.Height = int32_t(imgH);
    Info.PixelSizeX = pixW;
    Info.PixelSizeY = pixH;
    MaxBits = int32_t(bpp);
}

// Fills Caps and the list of readout modes from what the open camera offers. ReadChipInfo must run
// first, as MaxBits decides whether the camera counts as 8-bit only.
void TQhyCamera::ReadCaps() {
    const uint32_t c = Handle ? Qhy.IsControlAvailable(Handle, kCtlColor) : 0;
    // Codes 1 to 4 name the colour pattern and index the offset tables, whose entry 0 is a filler.
    // Code 1 gives offsets (0, 1), code 2 gives (1, 0), code 3 (1, 1) and code 4 (0, 0). Anything
    // else is treated as monochrome.
    IsColor = c >= 1 && c <= 4;
    if (IsColor) {
        Info.SensorType = 2;
        static const int ox[5] = {0, 0, 1, 1, 0}, oy[5] = {0, 1, 0, 1, 0};
        Info.BayerOffsetX = ox[c];
        Info.BayerOffsetY = oy[c];
    } else {
        Info.SensorType = 0;
    }
    // The highest available factor wins, even if a lower one is missing. Both axes share it
    // because ApplyFrame passes a single Bin for both.
    Caps.MaxBinX = 1;
    if (ControlAvailable(kCtlBin2)) Caps.MaxBinX = 2;
    if (ControlAvailable(kCtlBin3)) Caps.MaxBinX = 3;
    if (ControlAvailable(kCtlBin4)) Caps.MaxBinX = 4;
    Caps.MaxBinY = Caps.MaxBinX;
    Caps.CanAbortExposure = true;
    Caps.CanStream = ControlAvailable(kCtlLive);

    double mn = 0, mx = 0, st = 0;
    if (Qhy.GetParamMinMaxStep(Handle, kCtlExposure, &mn, &mx, &st) == 0) {
        // The library works in microseconds and Caps in seconds. A reported minimum of 0 is raised
        // to 1 microsecond, or 0.000001 s.
        Caps.ExposureMin = std::max(mn, 1.0) / 1000000.0;
        Caps.ExposureMax = mx / 1000000.0;
    }
    // Gain counts as present only if its range can be read too, since setters clamp to it. If the
    // current value cannot be read, the minimum takes its place. Offset below follows the same
    // pattern.
    Caps.HasGain = ControlAvailable(kCtlGain) && Qhy.GetParamMinMaxStep(Handle, kCtlGain, &mn, &mx, &st) == 0;
    if (Caps.HasGain) {
        Caps.GainMin = RoundToInt(mn);
        Caps.GainMax = RoundToInt(mx);
        Gain = RoundToInt(GetParam(kCtlGain), Caps.GainMin);
    }
    Caps.HasOffset =
        ControlAvailable(kCtlOffset) && Qhy.GetParamMinMaxStep(Handle, kCtlOffset, &mn, &mx, &st) == 0;
    if (Caps.HasOffset) {
        Caps.OffsetMin = RoundToInt(mn);
        Caps.OffsetMax = RoundToInt(mx);
        Offset = RoundToInt(GetParam(kCtlOffset), Caps.OffsetMin);
    }
    // A range of a single value leaves nothing to choose, so the setting is then reported as
    // absent.
    Caps.HasUsbBandwidth =
        ControlAvailable(kCtlUsb) && Qhy.GetParamMinMaxStep(Handle, kCtlUsb, &mn, &mx, &st) == 0 && mx > mn;
    if (Caps.HasUsbBandwidth) {
        Caps.UsbMin = RoundToInt(mn);
        Caps.UsbMax = RoundToInt(mx);
        Caps.UsbHigherIsFaster = false;
        UsbBandwidth = RoundToInt(GetParam(kCtlUsb), Caps.UsbMin);
    }
    Caps.HasTemperature = ControlAvailable(kCtlCurTemp);
    Caps.CanSetTemperature = ControlAvailable(kCtlCooler);
    Caps.CanGetCoolerPower = ControlAvailable(kCtlCurPwm);

    // True only if the chip reports at most 8 bits and both bit-depth controls are missing. An
    // 8-bit chip that offers the 16-bit control is therefore not limited.
    EightBitOnly = !(MaxBits > 8 || ControlAvailable(kCtlTransferBits) || ControlAvailable(kCtl16Bit));
    if (EightBitOnly) {
        Bits = 8;
        Info.MaxADU = 255;
        AddLog(Translate("QHY: the camera has 8-bit images only (the bit depth cannot be set)"));
    }
    const bool can8 = ControlAvailable(kCtl8Bit) && !EightBitOnly;

    // The three lists run in parallel, and SetReadoutMode uses one index for all of them. Entries
    // must be added through the helper below, which keeps their lengths equal.
    Caps.ReadoutModes.clear();
    ModeReadModes.clear();
    ModeEightBit.clear();
    auto add = [this](const std::string& Name, int32_t Mode, bool Eight) {
        Caps.ReadoutModes.push_back(Name);
        ModeReadModes.push_back(Mode);
        ModeEightBit.push_back(Eight);
    };
    uint32_t n = 0;
    if (Qhy.GetNumberOfReadModes(Handle, &n) != 0) n = 0;
    // Two read modes on a camera with selectable 8 bit give four entries: 0 and 1 for the first
    // mode, 2 and 3 for the second. One read mode without that choice leaves the list empty, and
    // SetReadoutMode then ignores every index.
    if (n > 1) {
        for (uint32_t i = 0; i < n; ++i) {
            char name[256] = {0};
            std::string text = Qhy.GetReadModeName(Handle, i, name) == 0
                                   ? CText(name, sizeof(name))
                                   : Translate("Mode ") + std::to_string(i);
            add(text, int32_t(i), EightBitOnly);
            if (can8) add(text + Translate(", 8 bit"), int32_t(i), true);
        }
    } else if (can8) {
        add(Translate("16 bit"), 0, false);
        add(Translate("8 bit (faster video)"), 0, true);
    }
}

// Another read mode may bring other limits. The stored gain and offset are fitted to the new ones
// before ApplySettings sends them.
void TQhyCamera::RefreshRanges() {
    double mn = 0, mx = 0, st = 0;
    if (Qhy.GetParamMinMaxStep(Handle, kCtlExposure, &mn, &mx, &st) == 0) {
        Caps.ExposureMin = std::max(mn, 1.0) / 1000000.0;
        Caps.ExposureMax = mx / 1000000.0;
    }
    if (Caps.HasGain && Qhy.GetParamMinMaxStep(Handle, kCtlGain, &mn, &mx, &st) == 0) {
        Caps.GainMin = RoundToInt(mn);
        Caps.GainMax = RoundToInt(mx);
        // The inner max keeps the upper bound from falling below the lower one, for which
        // std::clamp is undefined.
        Gain = std::clamp(Gain, Caps.GainMin, std::max(Caps.GainMin, Caps.GainMax));
    }
    if (Caps.HasOffset && Qhy.GetParamMinMaxStep(Handle, kCtlOffset, &mn, &mx, &st) == 0) {
        Caps.OffsetMin = RoundToInt(mn);
        Caps.OffsetMax = RoundToInt(mx);
        Offset = std::clamp(Offset, Caps.OffsetMin, std::max(Caps.OffsetMin, Caps.OffsetMax));
    }
}

void TQhyCamera::ApplyBits() {
    if (EightBitOnly) {
        Qhy.SetBitsMode(Handle, 8);
        return;
    }
    if (ControlAvailable(kCtlQhy5Adc8)) {
        const bool eight = Bits <= 8;
        // The speed goes down before the switch to the wider ADC, so the camera is not at high
        // speed when it changes over.
        if (!eight && ControlAvailable(kCtlSpeed)) Qhy.SetParam(Handle, kCtlSpeed, 0);
        Qhy.SetParam(Handle, kCtlQhy5Adc8, eight ? 1.0 : 0.0);
        // Adc8Bit is -1 until the first call, then 0 or 1, so the message appears on the first
        // call and afterwards only on a change.
        if (int32_t(eight) != Adc8Bit) {
            Adc8Bit = eight ? 1 : 0;
            AddLog(eight
                       ? Translate("QHY5-II: 8-bit ADC (the ST4 guide port of the camera is on)")
                       : Translate(
                             "QHY5-II: 12-bit ADC, low USB speed (the ST4 guide port of the camera is off)"));
        }
    }
    Qhy.SetParam(Handle, kCtlTransferBits, double(Bits));
    CheckQhy(Qhy.SetBitsMode(Handle, uint32_t(Bits)), Translate("bit depth"));
}

// Sends again everything a freshly opened handle has lost. Only the bit depth can throw; other
// refused values are passed over, so one odd control does not stop the reopen.
void TQhyCamera::ApplySettings() {
    ApplyBits();
    if (Caps.HasGain) Qhy.SetParam(Handle, kCtlGain, Gain);
    if (Caps.HasOffset) Qhy.SetParam(Handle, kCtlOffset, Offset);
    const double us = StreamExposure * 1000000.0;
    Qhy.SetParam(Handle, kCtlExposure, us);
    LastExposureUs = us;
    // The limit is the exposure plus one minute, in milliseconds: 2 s gives 62000. The max keeps a
    // negative sum from becoming a huge unsigned number.
    Qhy.SetSingleFrameTimeOut(Handle,
                              uint32_t(std::max<int64_t>(0, std::llround(StreamExposure * 1000.0) + 60000)));
    if (CoolerOn && std::isfinite(TargetTemp)) Qhy.SetParam(Handle, kCtlCooler, TargetTemp);
    ApplyUsbTraffic();
}

// Video uses the lowest value, which is the fastest here, as UsbHigherIsFaster is false. The
// user's own value applies to single frames only.
void TQhyCamera::ApplyUsbTraffic() {
    if (!ControlAvailable(kCtlUsb)) return;
    if (LiveMode) {
        double mn = 0, mx = 0, st = 0;
        if (Qhy.GetParamMinMaxStep(Handle, kCtlUsb, &mn, &mx, &st) == 0 &&
            Qhy.SetParam(Handle, kCtlUsb, mn) == 0)
            AddLog(fmt::sprintf(Translate("QHY video: USB traffic %g (range %g – %g)"), mn, mn, mx));
    } else if (Caps.HasUsbBandwidth && UsbBandwidth >= 0) {
        Qhy.SetParam(Handle, kCtlUsb, UsbBandwidth);
    }
}

// The stream mode is set before Init, so changing it, or the read mode, takes a full close and
// open. Holding the registry lock keeps the wheel from seeing the null handle in between.
void TQhyCamera::Reopen(bool Live) {
    std::unique_lock<std::recursive_mutex> registry(QhyRegistryLock);
    std::lock_guard<std::recursive_mutex> sdk(SdkLock);
    Qhy.Close(Handle);
    Handle = nullptr;
    OpenAndInit(Live ? 1 : 0);
    registry.unlock();
    // Set before ApplySettings, because ApplyUsbTraffic chooses its value by this flag.
    LiveMode = Live;
    ReadChipInfo();
    RefreshRanges();
    ApplySettings();
}

// Must run before a readout starts: the library writes through Buffer.data(), and a resize during
// the read would move the memory. The buffer only grows, so going back to a smaller frame costs no
// allocation.
void TQhyCamera::EnsureBuffer() {
    std::lock_guard<std::recursive_mutex> lock(SdkLock);
    size_t size = Qhy.GetMemLength(Handle);
    // Without a usable size from the library, two bytes per pixel of the full image are assumed;
    // 100 by 50 pixels gives 10000 bytes.
    if (size == 0 || size >= kQhyFailFrom)
        size = size_t(std::max(Info.Width, 0)) * size_t(std::max(Info.Height, 0)) * 2;
    if (Buffer.size() < size) Buffer.resize(size);
}

// FrameBits must already describe this frame, because it selects the maximum value: 255 up to 8
// bits, 65535 above.
void TQhyCamera::StampFrame(TQXFrame& Frame) {
    StampVendorFrame(Frame, *this, FrameBits < 9 ? 255 : 65535);
}

// Finds the camera, opens it with retries, reads its abilities and registers it last. An empty
// CameraId takes the first camera found and stores its id.
void TQhyCamera::Connect() {
    ResetInfo();
    const TNativeCamArray list = ListQhyCameras();
    if (list.empty()) throw ECameraError(Translate("No QHY camera found"));
    const TNativeCam* entry = nullptr;
    if (CameraId.empty())
        entry = &list.front();
    else
        for (const TNativeCam& c : list)
            if (c.Id == CameraId) entry = &c;
    if (!entry) throw ECameraError(Translate("QHY camera not found: ") + CameraId);
    CameraId = entry->Id;
    const std::string displayName = entry->DisplayName;
    ReadMode = 0;
    LiveMode = false;
    ModeLogged = false;
    Adc8Bit = -1;
    // Up to three attempts, 1.5 s apart. Each failure closes a half-open handle and scans again
    // before the next try; the third error goes to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            OpenAndInit(0);
            break;
        } catch (const std::exception& e) {
            if (Handle) {
                Qhy.Close(Handle);
                Handle = nullptr;
            }
            if (attempt >= 3) throw;
            AddLog(fmt::sprintf(Translate("QHY: open attempt %d failed (%s), retrying"), attempt, e.what()));
            SleepMs(1500);
            ListQhyCameras();
        }
    }
    try {
        Info.Name = displayName;
        Info.Description = displayName;
        Info.SensorName = displayName;
        Info.DriverInfo = "QHY SDK";
        // These 16-bit defaults must come before ReadCaps, which lowers them to 255 and 8 for
        // cameras limited to 8 bits.
        Info.MaxADU = 65535;
        Bits = 16;
        ReadChipInfo();
        ReadCaps();
        ApplyBits();
        Bin = 1;
        SetFullFrame();
    } catch (...) {
        // A failure in setup closes the handle, so a failed Connect leaves the camera free for
        // another try.
        Qhy.Close(Handle);
        Handle = nullptr;
        throw;
    }
    CfwPlugged = Qhy.IsCFWPlugged(Handle) == 0;
    if (CfwPlugged) AddLog(Translate("QHY: filter wheel on the camera CFW port detected"));
    // Registered only once everything above has succeeded, so the wheel never finds a camera that
    // is half set up.
    SetActiveQhyCamera(this, true);
}

// Unregisters first so the wheel starts nothing new, then stops the exposure before taking
// SdkLock, which the thread needs in order to end. A second call finds no handle and returns.
void TQhyCamera::Disconnect() {
    SetActiveQhyCamera(this, false);
    StopExposureThread();
    if (!Handle) return;
    std::lock_guard<std::recursive_mutex> lock(SdkLock);
    if (LiveRunning) {
        Qhy.StopLive(Handle);
        LiveRunning = false;
    }
    Qhy.Close(Handle);
    Handle = nullptr;
}

// Sends binning and region to the camera. The region fields are updated only after the library has
// accepted them, so they then hold the rounded values in use.
void TQhyCamera::ApplyFrame() {
    int32_t w = RoiWidth, h = RoiHeight, x = RoiX, y = RoiY;
    // Rounds down to an even number but never below 2: 7 gives 6, and both 1 and 0 give 2.
    auto even = [](int32_t v) { return v / 2 * 2 > 0 ? v / 2 * 2 : 2; };
    // With a colour sensor the start must also be even, otherwise the region would begin on
    // another cell of the colour pattern and the Bayer offsets would no longer fit.
    if (Info.SensorType != 0) {
        w = even(w);
        h = even(h);
        x = x / 2 * 2;
        y = y / 2 * 2;
    } else {
        // A full-width region keeps an odd sensor width.
        if (Bin > 0 && w < Info.Width / Bin) w = even(w);
        // Height follows the same rule: on an unbinned image 1001 rows high, 1001 stays, while 999
        // becomes 998.
        if (Bin > 0 && h < Info.Height / Bin) h = even(h);
    }
    StopExposureThread();
    EnsureHandle();
    std::lock_guard<std::recursive_mutex> lock(SdkLock);
    // Running video is stopped while the geometry changes and starts again only after the buffer
    // is large enough for the new frames.
    const bool wasLive = LiveRunning;
    if (wasLive) CheckQhy(Qhy.StopLive(Handle), Translate("stopping video"));
    if (Adc8Bit >= 0 && !LiveMode) Qhy.CancelExposingAndReadout(Handle);
    CheckQhy(Qhy.SetBinMode(Handle, uint32_t(Bin), uint32_t(Bin)), "binning");
    CheckQhy(Qhy.SetResolution(Handle, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)), Translate("ROI"));
    RoiWidth = w;
    RoiHeight = h;
    RoiX = x;
    RoiY = y;
    EnsureBuffer();
    if (wasLive) CheckQhy(Qhy.BeginLive(Handle), Translate("starting video"));
}

void TQhyCamera::SetGain(int32_t Value) {
    // Clamps only when a real range is known. The value is stored after the library has accepted
    // it, so a refused one is not sent again by a later reopen.
    if (Caps.GainMin < Caps.GainMax) Value = std::clamp(Value, Caps.GainMin, Caps.GainMax);
    SetParam(kCtlGain, Value);
    Gain = Value;
}

void TQhyCamera::SetOffset(int32_t Value) {
    if (Caps.OffsetMin < Caps.OffsetMax) Value = std::clamp(Value, Caps.OffsetMin, Caps.OffsetMax);
    SetParam(kCtlOffset, Value);
    Offset = Value;
}

// Takes the short way when only the bit depth changes, and reopens the camera when the read mode
// or the ADC width does. Indices outside the list are ignored.
void TQhyCamera::SetReadoutMode(int32_t Index) {
    if (Index < 0 || Index >= int32_t(ModeReadModes.size())) return;
    StopExposureThread();
    EnsureHandle();
    std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
    std::lock_guard<std::recursive_mutex> sdk(SdkLock);
    ReadoutMode = Index;
    Bits = ModeEightBit[size_t(Index)] ? 8 : 16;
    const bool wasLive = LiveRunning;
    // Adc8Bit below 0 means a camera without the ADC switch. If it is 1 and the new mode has 16
    // bits, the comparison is 1 against 0 and the camera is reopened.
    if (ModeReadModes[size_t(Index)] == ReadMode && (Adc8Bit < 0 || Adc8Bit == int32_t(Bits <= 8))) {
        if (wasLive) CheckQhy(Qhy.StopLive(Handle), Translate("stopping video"));
        ApplyBits();
        EnsureBuffer();
        if (wasLive) CheckQhy(Qhy.BeginLive(Handle), Translate("starting video"));
        return;
    }
    const int32_t oldW = Info.Width, oldH = Info.Height;
    if (wasLive) CheckQhy(Qhy.StopLive(Handle), Translate("stopping video"));
    // Must be set before Reopen, which passes it to the library while opening.
    ReadMode = ModeReadModes[size_t(Index)];
    Reopen(wasLive);
    // The new handle is not streaming yet. With the flag cleared, ApplyFrame neither stops nor
    // starts video, and the start is made once below.
    LiveRunning = false;
    // A region is kept only if the image size is unchanged; in a differently sized image it might
    // not fit, so the full frame is chosen.
    if (Info.Width == oldW && Info.Height == oldH)
        ApplyFrame();
    else
        SetFullFrame();
    if (wasLive) {
        CheckQhy(Qhy.BeginLive(Handle), Translate("starting video"));
        LiveRunning = true;
    }
}

void TQhyCamera::SetUsbBandwidth(int32_t Value) {
    if (!Caps.HasUsbBandwidth) return;
    Value = std::clamp(Value, Caps.UsbMin, Caps.UsbMax);
    if (Value == UsbBandwidth) return;
    UsbBandwidth = Value;
    // During video the value is only stored. It reaches the camera when StopStream reopens it for
    // single frames.
    if (!LiveMode) SetParam(kCtlUsb, Value);
    AddLog(fmt::sprintf(Translate("QHY: USB traffic %d (single frames)"), Value));
}

void TQhyCamera::SetCooler(bool On) {
    if (!Caps.CanSetTemperature) return;
    CoolerOn = On;
    if (On) {
        // NaN means that no target was ever set; cooling then starts with 0 degrees.
        if (std::isnan(TargetTemp)) TargetTemp = 0;
        SetParam(kCtlCooler, TargetTemp);
    } else {
        SetParam(kCtlManualPwm, 0);
    }
}

void TQhyCamera::SetTargetTemperature(double Celsius) {
    // Stored even with the cooler off, so that SetCooler can use it later.
    TargetTemp = Celsius;
    if (CoolerOn && Caps.CanSetTemperature) SetParam(kCtlCooler, Celsius);
}

void TQhyCamera::GetCoolerStatus(TCoolerStatus& Status) {
    // A readout holds SdkLock for the whole frame: answer from the last readings then.
    if (Handle) {
        std::unique_lock<std::recursive_mutex> lock(SdkLock, std::try_to_lock);
        if (lock.owns_lock()) {
            if (Caps.HasTemperature) CachedStatus.Temperature = GetParam(kCtlCurTemp);
            // Power is reported as 0 to 255 and converted to percent: 51 gives 20.
            if (Caps.CanGetCoolerPower) CachedStatus.CoolerPower = GetParam(kCtlCurPwm) / 255.0 * 100.0;
            // Polling has a side effect: each pass that gets the lock also sends the set point
            // again.
            if (CoolerOn && std::isfinite(TargetTemp)) Qhy.SetParam(Handle, kCtlCooler, TargetTemp);
        }
    }
    CachedStatus.CoolerOn = CoolerOn;
    CachedStatus.SetPoint = TargetTemp;
    Status = CachedStatus;
}

// Replaces any exposure still running or not collected, then hands the work to a new thread and
// returns without waiting.
void TQhyCamera::StartExposure(double Seconds, bool /*Light*/) {
    StopExposureThread();
    EnsureHandle();
    StreamExposure = Seconds;
    ExposureSeconds = Seconds;
    const double us = Seconds * 1000000.0;
    // An unchanged time is not sent again. After a reopen the stored value is -1 or the time that
    // ApplySettings has just sent, so the comparison stays valid.
    if (us != LastExposureUs) {
        SetParam(kCtlExposure, us);
        LastExposureUs = us;
        std::lock_guard<std::recursive_mutex> lock(SdkLock);
        Qhy.SetSingleFrameTimeOut(Handle,
                                  uint32_t(std::max<int64_t>(0, std::llround(Seconds * 1000.0) + 60000)));
    }
    // The buffer must have its final size before the thread exists, since the thread writes into
    // it.
    EnsureBuffer();
    ExposureStartUtc = NowUTC();
    ExpThread = std::make_unique<TQhyExpThread>(this, Seconds);
}

void TQhyCamera::AbortExposure() {
    StopExposureThread();
}

bool TQhyCamera::ImageReady() {
    return ExpThread && ExpThread->Finished() && !ExpThread->Failed;
}

// A failed exposure stays in the error state until a new one starts or it is aborted.
int32_t TQhyCamera::CameraState() {
    if (!ExpThread) return csIdle;
    if (ExpThread->Finished()) return ExpThread->Failed ? csError : csIdle;
    // A direct read sets Reading during the exposure, so the end time must have passed as well
    // before the state becomes downloading.
    return (Reading && TickCount64() >= ExpThread->EndTick) ? csDownloading : csExposing;
}

// May be called early, as it waits for the thread. On failure the thread object is kept, so the
// error remains visible in CameraState.
void TQhyCamera::DownloadFrame(TQXFrame& Frame) {
    if (!ExpThread) throw ECameraError(Translate("QHY: no frame"));
    ExpThread->WaitFor();
    if (ExpThread->Failed) throw ECameraError(ExpThread->ErrorText);
    if (!ModeLogged) {
        ModeLogged = true;
        AddLog(
            ExpThread->ReadDirectly
                ? Translate("QHY: the SDK reads the frame during the exposure (READ_DIRECTLY)")
                : fmt::sprintf(Translate("QHY: the SDK reads the frame after the exposure (start code 0x%x)"),
                               ExpThread->StartResult));
    }
    FrameWidth = int32_t(ExpThread->FrameWidth);
    FrameHeight = int32_t(ExpThread->FrameHeight);
    FrameBits = int32_t(ExpThread->FrameBpp);
    // Warns when the readout lasts more than 3 s longer than the exposure itself: for a 2 s
    // exposure, above 5000 ms.
    if (double(ExpThread->ReadoutMs) > ExposureSeconds * 1000.0 + 3000.0)
        AddLog(
            fmt::sprintf(Translate("QHY: frame readout took %.1f s (the SDK probably repeated the exposure)"),
                         double(ExpThread->ReadoutMs) / 1000.0));
    // The frame's size and depth were copied above; the pixels are in the camera's Buffer and
    // outlive the thread.
    ExpThread.reset();
    ExpandRaw8(Buffer.data(), Buffer.size(), FrameWidth, FrameHeight, FrameBits < 9 ? 1 : 2, Frame);
    StampFrame(Frame);
}

void TQhyCamera::StartStream(double Seconds) {
    StopExposureThread();
    EnsureHandle();
    StreamExposure = Seconds;
    ExposureSeconds = Seconds;
    std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
    std::lock_guard<std::recursive_mutex> sdk(SdkLock);
    // Opens the camera again even if it is already streaming. Binning and region are lost with the
    // old handle, which is why ApplyFrame follows.
    Reopen(true);
    LiveRunning = false;
    ApplyFrame();
    CheckQhy(Qhy.BeginLive(Handle), Translate("starting video"));
    LiveRunning = true;
}

void TQhyCamera::StopStream() {
    if (!LiveRunning) return;
    std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
    std::lock_guard<std::recursive_mutex> sdk(SdkLock);
    // Cleared before ApplyFrame, which would otherwise try to stop and restart the video on the
    // single-frame handle.
    LiveRunning = false;
    Qhy.StopLive(Handle);
    Reopen(false);
    ApplyFrame();
}

void TQhyCamera::SetStreamExposure(double Seconds) {
    StreamExposure = Seconds;
    ExposureSeconds = Seconds;
    SetParam(kCtlExposure, Seconds * 1000000.0);
    LastExposureUs = Seconds * 1000000.0;
}

// Polls until a frame arrives and returns false at the deadline. The library is asked at least
// once, even with a timeout of 0, and the lock is free between polls so that settings can get
// through.
bool TQhyCamera::GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) {
    EnsureHandle();
    const int64_t deadline = TickCount64() + TimeoutMs;
    uint32_t w = 0, h = 0, bpp = 0, ch = 0;
    for (;;) {
        uint32_t r;
        {
            std::lock_guard<std::recursive_mutex> lock(SdkLock);
            r = Qhy.GetLiveFrame(Handle, &w, &h, &bpp, &ch, Buffer.data());
        }
        if (r == 0) break;
        SleepMs(1);
        if (TickCount64() >= deadline) return false;
    }
    FrameBits = int32_t(bpp);
    // The start is reckoned back from the arrival of the frame. Times are in days, so the
    // milliseconds are divided by 86400000: 43.2 s gives 0.0005.
    ExposureStartUtc = NowUTC() - std::nearbyint(ExposureSeconds * 1000.0) / 86400000.0;
    ExpandRaw8(Buffer.data(), Buffer.size(), int32_t(w), int32_t(h), bpp > 8 ? 2 : 1, Frame);
    StampFrame(Frame);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Filter wheel on the camera's CFW port

char QhyCfwSlotChar(int32_t Slot) {
    // The wheel names its slots with one hexadecimal digit: slot 9 is '9' and slot 12 is 'C'.
    // Anything outside 0 to 15 gives the zero character.
    if (Slot >= 0 && Slot <= 9) return char('0' + Slot);
    if (Slot >= 10 && Slot <= 15) return char('A' + Slot - 10);
    return 0;
}

// Reverse of QhyCfwSlotChar that also accepts lower case: 'b' gives 11. Any other character gives
// -1.
int32_t QhyCfwSlotFromChar(char C) {
    if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Callers hold QhyRegistryLock so that the camera cannot vanish, and SdkLock if there is one. A
// missing camera throws, while an unreadable status or unknown character only returns false.
bool ReadQhyCfwSlot(int32_t& Slot) {
    Slot = -1;
    TQhyCamera* cam = ActiveQhyCamera;
    if (!cam || !cam->Handle) throw EDeviceError(Translate("QHY camera was disconnected"));
    char status[64] = {0};
    if (Qhy.GetCFWStatus(cam->Handle, status) != 0) return false;
    Slot = QhyCfwSlotFromChar(status[0]);
    return Slot >= 0;
}

// Empty fields are kept so that each name stays with its slot: "L,,R" gives three entries, and
// Connect replaces the middle one with "Filter 2". Empty text gives no entries at all.
TQhyFilterWheel::TQhyFilterWheel(const std::string& NamesText) {
    const std::string text = TrimText(NamesText);
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ';') {
            UserNames.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!text.empty()) UserNames.push_back(cur);
}

std::string TQhyFilterWheel::GetDescription() {
    return Translate("QHY CFW on camera (SDK)");
}

void TQhyFilterWheel::Connect() {
    LoadQhySdk();
    const int64_t start = TickCount64();
    // Waits up to CameraWaitMs for a camera to register. The lock is released between checks,
    // since the camera needs it to register itself.
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(QhyRegistryLock);
            if (ActiveQhyCamera) break;
        }
        if (TickCount64() - start >= CameraWaitMs) break;
        SleepMs(200);
    }
    std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
    // Read again under the lock, because the camera may have gone since the loop saw it.
    TQhyCamera* cam = ActiveQhyCamera;
    if (!cam || !cam->Handle)
        throw EDeviceError(Translate("Connect the QHY camera via the native SDK first – the wheel on the "
                                     "camera is controlled through it."));
    double slots;
    {
        std::lock_guard<std::recursive_mutex> sdk(cam->SdkLock);
        if (Qhy.IsCFWPlugged(cam->Handle) != 0)
            throw EDeviceError(Translate(
                "QHY camera reports no filter wheel on the CFW port (check the cable and the wheel power)."));
        slots = cam->GetParam(kCtlCfwSlots);
    }
    // An unreadable count, or one outside 2 to 16, is replaced by 7. Sixteen is the most that a
    // single hexadecimal digit can address.
    const int32_t n = (std::isnan(slots) || slots < 2 || slots > 16) ? 7 : int32_t(std::nearbyint(slots));
    Info.Name = "QHY CFW (" + cam->Info.Name + ")";
    Info.DriverInfo = "QHY SDK";
    Info.InterfaceVersion = 2;
    Names.clear();
    for (int32_t i = 0; i < n; ++i) {
        const std::string user =
            i < int32_t(UserNames.size()) ? TrimText(UserNames[size_t(i)]) : std::string();
        Names.push_back(user.empty() ? fmt::sprintf(Translate("Filter %d"), i + 1) : user);
    }
    FocusOffsets.clear();
    {
        std::lock_guard<std::recursive_mutex> sdk(cam->SdkLock);
        int32_t slot = -1;
        // GetPosition answers with this slot while the camera is busy reading a frame.
        if (ReadQhyCfwSlot(slot)) LastSlot = slot;
    }
    TargetSlot = -1;
    IsConnected = true;
}

bool TQhyFilterWheel::Connected() {
    std::lock_guard<std::recursive_mutex> lock(QhyRegistryLock);
    return IsConnected && ActiveQhyCamera != nullptr;
}

// Returns the slot, or -1 while the wheel moves or its position cannot be read.
int32_t TQhyFilterWheel::GetPosition() {
    bool busy = false, ok = false;
    int32_t slot = -1;
    {
        std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
        TQhyCamera* cam = ActiveQhyCamera;
        if (cam) {
            // Only tries the lock, as a readout may hold it for a long time. When it is taken, the
            // answer is -1 during a move and otherwise the last known slot.
            std::unique_lock<std::recursive_mutex> sdk(cam->SdkLock, std::try_to_lock);
            busy = !sdk.owns_lock();
            if (!busy) ok = ReadQhyCfwSlot(slot);
        } else {
            ok = ReadQhyCfwSlot(slot); // raises: the camera is gone
        }
    }
    if (busy) return TargetSlot >= 0 ? -1 : LastSlot;
    const int64_t since = TickCount64() - MoveStartTick;
    if (TargetSlot >= 0) {
        // A matching report counts as arrival only from 300 ms after the command; one at 100 ms
        // still returns -1.
        if (ok && slot == TargetSlot && since >= 300) {
            TargetSlot = -1;
            LastSlot = slot;
            return slot;
        }
        if (since > MoveTimeoutMs) {
            // Cleared before the throw, so the timeout is raised once and later calls simply
            // report the position.
            TargetSlot = -1;
            throw EDeviceError(Translate("QHY filter wheel did not reach the position"));
        }
        return -1;
    }
    if (ok) {
        LastSlot = slot;
        return slot;
    }
    return -1;
}

void TQhyFilterWheel::SetPosition(int32_t Slot) {
    if (Slot < 0 || Slot >= FilterCount())
        throw EDeviceError(fmt::sprintf(Translate("Invalid filter position %d"), Slot + 1));
    char order[2] = {QhyCfwSlotChar(Slot), 0};
    const int64_t first = TickCount64();
    // Tries both locks and releases them before each 20 ms pause, so a long readout does not keep
    // others from the registry. After MoveTimeoutMs it stops polling and blocks until the camera
    // is free.
    for (bool sent = false; !sent;) {
        {
            std::lock_guard<std::recursive_mutex> registry(QhyRegistryLock);
            TQhyCamera* cam = ActiveQhyCamera;
            if (!cam || !cam->Handle) throw EDeviceError(Translate("QHY camera was disconnected"));
            std::unique_lock<std::recursive_mutex> sdk(cam->SdkLock, std::defer_lock);
            if (TickCount64() - first >= MoveTimeoutMs)
                sdk.lock();
            else
                sdk.try_lock();
            if (sdk.owns_lock()) {
                if (Qhy.SendOrder2CFW(cam->Handle, order, 1) != 0)
                    throw EDeviceError(Translate("QHY filter wheel: the command could not be sent"));
                sent = true;
            }
        }
        if (!sent) SleepMs(20);
    }
    // Recorded only after the command was sent, so a failed send starts no move. The move timeout
    // counts from here, not from the wait for the camera.
    TargetSlot = Slot;
    MoveStartTick = TickCount64();
}
