/*
 * Drives a camera through C functions bound at run time from the maker's library, both for single
 * exposures and for a video stream. Connect loads the library, finds the camera by its id, opens
 * it, and fills Info, Caps and the Controls table, which later setters consult before touching the
 * device. ApplyFrame fixes the region, binning and sample format and sizes Buffer to match;
 * DownloadFrame and GetStreamFrame both read into that Buffer, widen it into the caller's frame
 * and stamp it. The function table is shared by all cameras in the process, while handle, controls
 * and buffer belong to the single object. Library error codes mostly become exceptions through
 * CheckAsi, whereas status and control queries fall back to a default.
 */
#include "vendor/uAsiCamera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/printf.h>

#include "uTranslate.h"

namespace {

// The library's entry points; written under the load lock before the loaded flag is set and never
// changed afterwards, so callers read them without a lock once LoadAsiSdk has returned.
struct TAsiApi {
    int (*GetNumOfConnectedCameras)() = nullptr;
    int (*GetCameraProperty)(TAsiCameraProperty*, int) = nullptr;
    int (*OpenCamera)(int) = nullptr;
    int (*InitCamera)(int) = nullptr;
    int (*CloseCamera)(int) = nullptr;
    int (*GetNumOfControls)(int, int*) = nullptr;
    int (*GetControlCaps)(int, int, TAsiControlCaps*) = nullptr;
    int (*GetControlValue)(int, int, long*, int*) = nullptr;
    int (*SetControlValue)(int, int, long, int) = nullptr;
    int (*SetROIFormat)(int, int, int, int, int) = nullptr;
    int (*SetStartPos)(int, int, int) = nullptr;
    int (*StartVideoCapture)(int) = nullptr;
    int (*StopVideoCapture)(int) = nullptr;
    int (*GetVideoData)(int, unsigned char*, long, int) = nullptr;
    int (*StartExposure)(int, int) = nullptr;
    int (*StopExposure)(int) = nullptr;
    int (*GetExpStatus)(int, int*) = nullptr;
    int (*GetDataAfterExp)(int, unsigned char*, long) = nullptr;
    const char* (*GetSDKVersion)() = nullptr;
    // Stays null when the library does not export it, so it has to be tested before a call.
    int (*DisableDarkSubtract)(int) = nullptr; // optional
};

TAsiApi Asi;
TVendorLibState AsiState;

// Control type numbers of the library; they also serve as indices into TAsiCamera::Controls.
constexpr int32_t kCtlGain = 0, kCtlExposure = 1, kCtlOffset = 5, kCtlBandwidth = 6, kCtlTemperature = 8,
                  kCtlCoolerPower = 15, kCtlTargetTemp = 16, kCtlCoolerOn = 17;
// The code GetStreamFrame treats as "no frame yet" instead of an error; it is the "timeout" entry
// in AsiErrorText.
constexpr int32_t kAsiTimeout = 11;

// strnlen bounds the read to the 64-byte field, so a name that fills it without a terminating zero
// does not run into the next member.
std::string PropName(const TAsiCameraProperty& p) {
    return TrimText(std::string(p.Name, strnlen(p.Name, sizeof(p.Name))));
}

// Index is a position in the library's list, not the CameraID that the other calls take. The
// record is zeroed first, so a field the library leaves alone reads as 0.
bool ReadProperty(int Index, TAsiCameraProperty& p) {
    std::memset(&p, 0, sizeof(p));
    return Asi.GetCameraProperty(&p, Index) == 0;
}

// The library's long is 8 bytes wide; values beyond int32_t saturate instead of wrapping, so
// 3000000000 becomes 2147483647.
int32_t ClampToInt(long v) {
    return int32_t(
        std::clamp<long>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

} // namespace

void LoadAsiSdk() {
    LoadVendorOnce(AsiState, kAsiLibraryName, [](void* m) {
        const std::string dll = kAsiLibraryName;
        // Binding goes into a local table that is copied to Asi only after every required function
        // was found. A missing export throws out of the lambda and leaves both Asi and the loaded
        // flag as they were.
        TAsiApi api;
        BindVendorExport(api.GetNumOfConnectedCameras, m, dll, "ASIGetNumOfConnectedCameras");
        BindVendorExport(api.GetCameraProperty, m, dll, "ASIGetCameraProperty");
        BindVendorExport(api.OpenCamera, m, dll, "ASIOpenCamera");
        BindVendorExport(api.InitCamera, m, dll, "ASIInitCamera");
        BindVendorExport(api.CloseCamera, m, dll, "ASICloseCamera");
        BindVendorExport(api.GetNumOfControls, m, dll, "ASIGetNumOfControls");
        BindVendorExport(api.GetControlCaps, m, dll, "ASIGetControlCaps");
        BindVendorExport(api.GetControlValue, m, dll, "ASIGetControlValue");
        BindVendorExport(api.SetControlValue, m, dll, "ASISetControlValue");
        BindVendorExport(api.SetROIFormat, m, dll, "ASISetROIFormat");
        BindVendorExport(api.SetStartPos, m, dll, "ASISetStartPos");
        BindVendorExport(api.StartVideoCapture, m, dll, "ASIStartVideoCapture");
        BindVendorExport(api.StopVideoCapture, m, dll, "ASIStopVideoCapture");
        BindVendorExport(api.GetVideoData, m, dll, "ASIGetVideoData");
        BindVendorExport(api.StartExposure, m, dll, "ASIStartExposure");
        BindVendorExport(api.StopExposure, m, dll, "ASIStopExposure");
        BindVendorExport(api.GetExpStatus, m, dll, "ASIGetExpStatus");
        BindVendorExport(api.GetDataAfterExp, m, dll, "ASIGetDataAfterExp");
        BindVendorExport(api.GetSDKVersion, m, dll, "ASIGetSDKVersion");
        BindOptionalExport(api.DisableDarkSubtract, m, "ASIDisableDarkSubtract");
        Asi = api;
    });
}

std::string AsiLoadedPath() {
    return VendorLoadedPath(AsiState);
}

TNativeCamArray ListAsiCameras() {
    TNativeCamArray result;
    LoadAsiSdk();
    const int n = Asi.GetNumOfConnectedCameras();
    for (int i = 0; i < n; ++i) {
        TAsiCameraProperty p;
        // A camera whose record cannot be read is skipped, and the rest are still listed.
        if (!ReadProperty(i, p)) continue;
        const std::string name = PropName(p);
        // Numbers cameras of one model in enumeration order. With three cameras named "X", the
        // first is listed as "X"; the second matches that entry and becomes "X #2"; the third
        // matches "X" and the prefix "X #" and becomes "X #3".
        int count = 1;
        for (const TNativeCam& c : result)
            if (c.DisplayName == name || c.DisplayName.rfind(name + " #", 0) == 0) ++count;
        if (count == 1)
            result.push_back({name, name});
        else
            result.push_back({name + "#" + std::to_string(count), name + " #" + std::to_string(count)});
    }
    return result;
}

// Works in two passes: the id is matched against a fresh list, then the cameras are enumerated
// again to fetch the record of the nth one with that name. Since the number is only a position
// among equal names, it can denote another camera after one is plugged in or removed.
void FindAsiCamera(const std::string& CameraId, TAsiCameraProperty& Prop) {
    const TNativeCamArray list = ListAsiCameras();
    if (list.empty()) throw ECameraError(Translate("No ZWO camera found"));
    const TNativeCam* entry = nullptr;
    if (CameraId.empty())
        entry = &list.front();
    else
        for (const TNativeCam& c : list)
            if (AsciiSameText(c.Id, CameraId)) entry = &c;
    if (!entry) throw ECameraError(Translate("ZWO camera not found: ") + CameraId);
    // The name is taken from the list entry, not from CameraId, because the later comparison is
    // case-sensitive while the id match is not.
    std::string name = entry->Id;
    int nth = 1;
    // Splits the id at '#': "X#2" gives name "X" and nth 2, while plain "X" keeps nth at 1. A
    // suffix that is not a positive whole number also counts as 1.
    if (const size_t hash = name.find('#'); hash != std::string::npos) {
        const std::string num = name.substr(hash + 1);
        char* end = nullptr;
        const long v = std::strtol(num.c_str(), &end, 10);
        nth = (!num.empty() && end && *end == 0 && v > 0) ? int(v) : 1;
        name = name.substr(0, hash);
    }
    const int n = Asi.GetNumOfConnectedCameras();
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        TAsiCameraProperty p;
        if (!ReadProperty(i, p)) continue;
        if (PropName(p) != name) continue;
        if (++seen == nth) {
            Prop = p;
            return;
        }
    }
    throw ECameraError(Translate("ZWO camera not found: ") + CameraId);
}

std::string AsiErrorText(int32_t Code) {
    static const char* const texts[] = {"OK",
                                        "invalid index",
                                        "invalid ID",
                                        "invalid control",
                                        "camera is not open",
                                        "camera disconnected",
                                        "invalid path",
                                        "invalid file format",
                                        "invalid ROI size",
                                        "unsupported image format",
                                        "start position out of range",
                                        "timeout",
                                        "stop capturing first",
                                        "buffer too small",
                                        "video is running",
                                        "exposure is running",
                                        "general error"};
    // The table holds texts for codes 0 to 16; other values, negative ones included, are shown as
    // a number.
    if (Code >= 0 && Code <= 16) return Translate(texts[Code]);
    return Translate("code ") + std::to_string(Code);
}

void CheckAsi(int32_t Code, const std::string& Operation) {
    if (Code == 0) return;
    throw ECameraError(fmt::sprintf(Translate("ZWO %s: %s"), Operation, AsiErrorText(Code)));
}

TAsiCamera::TAsiCamera(const std::string& ACameraId) : CameraId(ACameraId) {}

std::string TAsiCamera::GetDescription() {
    return "ZWO SDK " + CameraId;
}

// Default is returned for a type outside the table, for a control the camera did not report, and
// when the library call fails, so callers cannot tell these cases apart by the result.
int32_t TAsiCamera::GetControl(int32_t Type, int32_t Default) {
    if (Type < 0 || Type > 31 || !Controls[Type].Available) return Default;
    long v = 0;
    int isAuto = 0;
    if (Asi.GetControlValue(SdkId, Type, &v, &isAuto) != 0) return Default;
    return ClampToInt(v);
}

// A control the camera did not report is silently skipped, which lets callers set optional
// features without asking first. Others are narrowed to the reported range, so 700 with a range of
// 0 to 600 is sent as 600; the last argument 0 leaves automatic adjustment off.
void TAsiCamera::SetControl(int32_t Type, int32_t Value) {
    if (Type < 0 || Type > 31 || !Controls[Type].Available) return;
    const TAsiControl& c = Controls[Type];
    const int32_t v = std::max(c.MinValue, std::min(Value, c.MaxValue));
    CheckAsi(Asi.SetControlValue(SdkId, Type, long(v), 0), Translate("setting"));
}

// Converts seconds to whole microseconds: 0.0025 s is sent as 2500. Limiting happens while the
// value is still a double, because converting one outside the int32_t range to an integer is
// undefined.
void TAsiCamera::SetExposureControl(double Seconds) {
    double us = Seconds * 1000000.0;
    if (Controls[kCtlExposure].Available) us = std::min(us, double(Controls[kCtlExposure].MaxValue));
    us = std::clamp(us, double(std::numeric_limits<int32_t>::min()),
                    double(std::numeric_limits<int32_t>::max()));
    SetControl(kCtlExposure, int32_t(std::nearbyint(us)));
}

// The white level follows the sample format now in use: 8-bit samples are widened without scaling,
// so they end at 255 even though Info.MaxADU is 65535.
void TAsiCamera::StampFrame(TQXFrame& Frame) {
    StampVendorFrame(Frame, *this, BytesPerPixel() == 2 ? 65535 : 255);
}

void TAsiCamera::ReadControls() {
    // Clears entries left from an earlier connection, so a control the camera does not have now
    // cannot appear available.
    for (TAsiControl& c : Controls)
        c = TAsiControl{};
    int n = 0;
    CheckAsi(Asi.GetNumOfControls(SdkId, &n), Translate("number of controls"));
    for (int i = 0; i < n; ++i) {
        TAsiControlCaps caps;
        std::memset(&caps, 0, sizeof(caps));
        // The loop index only enumerates; the entry is stored under its ControlType. Types outside
        // 0 to 31 would fall beyond the array and are dropped.
        if (Asi.GetControlCaps(SdkId, i, &caps) != 0) continue;
        if (caps.ControlType < 0 || caps.ControlType > 31) continue;
        TAsiControl& c = Controls[caps.ControlType];
        c.Available = true;
        c.Writable = caps.IsWritable != 0;
        c.MinValue = ClampToInt(caps.MinValue);
        c.MaxValue = ClampToInt(caps.MaxValue);
        c.DefaultValue = ClampToInt(caps.DefaultValue);
    }
}

void TAsiCamera::Connect() {
    ResetInfo();
    LoadAsiSdk();
    TAsiCameraProperty r;
    FindAsiCamera(CameraId, r);
    SdkId = r.CameraID;
    CheckAsi(Asi.OpenCamera(SdkId), Translate("opening"));
    // Set right after the open succeeds and before the steps that can throw, so that Disconnect
    // closes the camera after a failed connection too.
    IsOpen = true;
    CheckAsi(Asi.InitCamera(SdkId), Translate("initialization"));
    if (Asi.DisableDarkSubtract) Asi.DisableDarkSubtract(SdkId);
    // Has to precede the capability section and the GetControl calls below, which all read the
    // Controls table.
    ReadControls();

    const std::string name = PropName(r);
    Info.Name = name;
    Info.Description = "ZWO " + name;
    Info.SensorName = name;
    Info.DriverInfo = "ZWO SDK";
    const char* ver = Asi.GetSDKVersion();
    Info.DriverVersion = ver ? ver : "";
    Info.Width = ClampToInt(r.MaxWidth);
    Info.Height = ClampToInt(r.MaxHeight);
    Info.PixelSizeX = r.PixelSize;
    Info.PixelSizeY = r.PixelSize;
    Info.ElectronsPerADU = r.ElecPerADU;
    Info.MaxADU = 65535;
    if (r.IsColorCam) {
        Info.SensorType = 2;
        // Maps the library's pattern number to the column and row offset of the Bayer cell: 1
        // gives (1, 1), 2 gives (1, 0), 3 gives (0, 1). An unknown number is treated as 0, offset
        // (0, 0).
        static const int ox[4] = {0, 1, 1, 0}, oy[4] = {0, 1, 0, 1};
        const int b = (r.BayerPattern >= 0 && r.BayerPattern <= 3) ? r.BayerPattern : 0;
        Info.BayerOffsetX = ox[b];
        Info.BayerOffsetY = oy[b];
    } else {
        Info.SensorType = 0;
    }
    IsAsi120 = name.find("ASI120") != std::string::npos;

    Bins.clear();
    int32_t maxBin = 1;
    // The list ends at the first entry below 1, and likewise the format list further down ends at
    // -1; what follows in the fixed-size arrays is ignored.
    for (int32_t b : r.SupportedBins) {
        if (b < 1) break;
        Bins.push_back(b);
        maxBin = std::max(maxBin, b);
    }
    Caps.MaxBinX = maxBin;
    Caps.MaxBinY = maxBin;

    Has16Bit = Has8Bit = false;
    for (int32_t f : r.SupportedVideoFormat) {
        if (f == -1) break;
        if (f == 2) Has16Bit = true;
        if (f == 0) Has8Bit = true;
    }
    if (!Has16Bit && !Has8Bit)
        throw ECameraError(Translate("ZWO camera does not provide raw data (RAW8 / RAW16)"));
    // 16-bit samples are preferred. ReadoutModes is filled only when both depths exist, with 16
    // bit first, and SetReadoutMode relies on that order.
    ImageType = Has16Bit ? 2 : 0;
    if (Has16Bit && Has8Bit) Caps.ReadoutModes = {Translate("16 bit"), Translate("8 bit (faster video)")};

    Caps.CanAbortExposure = true;
    Caps.CanStopExposure = false;
    Caps.CanStream = true;
    if (Controls[kCtlExposure].Available) {
        // The control counts microseconds. A reported minimum of 0 is raised to 1, so the shortest
        // offered exposure is 0.000001 s instead of zero.
        Caps.ExposureMin = std::max(Controls[kCtlExposure].MinValue, 1) / 1000000.0;
        Caps.ExposureMax = Controls[kCtlExposure].MaxValue / 1000000.0;
    }
    const TAsiControl& g = Controls[kCtlGain];
    Caps.HasGain = g.Available && g.Writable;
    Caps.GainMin = g.MinValue;
    Caps.GainMax = g.MaxValue;
    Caps.GainIsIndex = false;
    const TAsiControl& o = Controls[kCtlOffset];
    Caps.HasOffset = o.Available && o.Writable;
    Caps.OffsetMin = o.MinValue;
    Caps.OffsetMax = o.MaxValue;
    Caps.HasTemperature = Controls[kCtlTemperature].Available;
    Caps.CanSetTemperature = r.IsCoolerCam != 0 && Controls[kCtlCoolerOn].Available;
    Caps.CanGetCoolerPower = Controls[kCtlCoolerPower].Available;
    const TAsiControl& u = Controls[kCtlBandwidth];
    Caps.HasUsbBandwidth = u.Available && u.Writable && u.MinValue < u.MaxValue;
    if (Caps.HasUsbBandwidth) {
        Caps.UsbMin = u.MinValue;
        Caps.UsbMax = u.MaxValue;
        Caps.UsbHigherIsFaster = true;
        UsbBandwidth = GetControl(kCtlBandwidth, u.DefaultValue);
    }
    // The panel values start from what the camera currently holds; the control's default stands in
    // when reading fails.
    Gain = GetControl(kCtlGain, g.DefaultValue);
    Offset = GetControl(kCtlOffset, o.DefaultValue);
    Bin = 1;
    SetFullFrame();
}

// Calling it again, or before a connection, does nothing. Library error codes are ignored here so
// that a failing stop does not prevent the close.
void TAsiCamera::Disconnect() {
    if (!IsOpen) return;
    if (VideoRunning) {
        Asi.StopVideoCapture(SdkId);
        VideoRunning = false;
    }
    Asi.CloseCamera(SdkId);
    IsOpen = false;
}

// Turns the requested binning and region into ones the camera accepts, sends them, and writes the
// adjusted values back to Bin and the Roi fields. Those fields are in binned pixels.
void TAsiCamera::ApplyFrame() {
    // Picks the largest supported binning not above the request, or 1. With bins 1, 2, 4 and a
    // request of 3 the result is 2, and a region starting at 100 moves to 100 * 3 / 2 = 150, so it
    // still covers the same part of the sensor. The products use int64_t to avoid overflow.
    int32_t b = 1;
    for (int32_t s : Bins)
        if (s <= Bin && s > b) b = s;
    if (b != Bin && Bin > 0) {
        RoiX = int32_t(int64_t(RoiX) * Bin / b);
        RoiY = int32_t(int64_t(RoiY) * Bin / b);
        RoiWidth = int32_t(int64_t(RoiWidth) * Bin / b);
        RoiHeight = int32_t(int64_t(RoiHeight) * Bin / b);
    }
    Bin = b;
    // Width goes down to a multiple of 8 and height to a multiple of 2, with 8 x 2 as the
    // smallest: 1003 x 751 becomes 1000 x 750.
    int32_t w = RoiWidth / 8 * 8;
    if (w <= 0) w = 8;
    int32_t h = RoiHeight / 2 * 2;
    if (h <= 0) h = 2;
    // These models additionally need a pixel count divisible by 1024. At width 640, height 482
    // gives 308480, which is not divisible, so it drops to 480, giving 307200 = 300 * 1024.
    if (IsAsi120)
        while (h > 2 && (int64_t(w) * h) % 1024 != 0)
            h -= 2;
    w = std::min(w, Info.Width / Bin / 8 * 8);
    h = std::min(h, Info.Height / Bin / 2 * 2);
    // The start is limited so that the region ends inside the binned sensor; the size must be
    // settled before this.
    int32_t x = std::clamp(RoiX, 0, std::max(Info.Width / Bin - w, 0));
    int32_t y = std::clamp(RoiY, 0, std::max(Info.Height / Bin - h, 0));
    // An odd start would shift the colour pattern by one pixel and make the stamped Bayer offsets
    // wrong.
    if (Info.SensorType != 0) {
        x = x / 2 * 2;
        y = y / 2 * 2;
    }
    // The region is changed with video stopped, and a running stream is resumed afterwards.
    const bool wasVideo = VideoRunning;
    if (wasVideo) CheckAsi(Asi.StopVideoCapture(SdkId), Translate("stopping video"));
    CheckAsi(Asi.SetROIFormat(SdkId, w, h, Bin, ImageType), Translate("ROI"));
    // Size and Buffer are updated as soon as the library has taken the format, so they match what
    // it delivers even if setting the start position then throws.
    RoiWidth = w;
    RoiHeight = h;
    Buffer.assign(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * size_t(BytesPerPixel()), 0);
    CheckAsi(Asi.SetStartPos(SdkId, x, y), Translate("ROI start"));
    RoiX = x;
    RoiY = y;
    if (wasVideo) CheckAsi(Asi.StartVideoCapture(SdkId), Translate("starting video"));
}

void TAsiCamera::SetGain(int32_t Value) {
    SetControl(kCtlGain, Value);
    Gain = Value;
}

void TAsiCamera::SetOffset(int32_t Value) {
    SetControl(kCtlOffset, Value);
    Offset = Value;
}

void TAsiCamera::SetReadoutMode(int32_t Index) {
    if (!(Has16Bit && Has8Bit)) return;
    ReadoutMode = std::clamp(Index, 0, 1);
    ImageType = ReadoutMode == 0 ? 2 : 0;
    // The sample format travels with the region call and determines the buffer size, so the whole
    // frame setup is repeated.
    ApplyFrame();
}

void TAsiCamera::SetUsbBandwidth(int32_t Value) {
    if (!Caps.HasUsbBandwidth) return;
    Value = std::clamp(Value, Caps.UsbMin, Caps.UsbMax);
    UsbBandwidth = Value;
    SetControl(kCtlBandwidth, Value);
}

void TAsiCamera::SetCooler(bool On) {
    SetControl(kCtlCoolerOn, On ? 1 : 0);
}

void TAsiCamera::SetTargetTemperature(double Celsius) {
    TargetTemp = Celsius;
    // NaN or infinity is remembered but not sent. The control takes whole degrees, so -10.4 is
    // sent as -10; the limit of 1000 either way keeps the integer conversion defined before
    // SetControl applies the camera's own range.
    if (std::isfinite(Celsius))
        SetControl(kCtlTargetTemp, int32_t(std::nearbyint(std::clamp(Celsius, -1000.0, 1000.0))));
}

// The sensor temperature arrives in tenths of a degree, so -105 reads as -10.5, while power and
// set point are whole numbers. A missing reading is reported as NaN; without a target control the
// last requested temperature is returned.
void TAsiCamera::GetCoolerStatus(TCoolerStatus& Status) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Status.Temperature = Controls[kCtlTemperature].Available ? GetControl(kCtlTemperature, 0) / 10.0 : nan;
    Status.CoolerOn = GetControl(kCtlCoolerOn, 0) != 0;
    Status.CoolerPower = Controls[kCtlCoolerPower].Available ? double(GetControl(kCtlCoolerPower, 0)) : nan;
    Status.SetPoint = Controls[kCtlTargetTemp].Available ? double(GetControl(kCtlTargetTemp, 0)) : TargetTemp;
}

// The start time is taken just before the library call, and StampFrame later copies it with the
// duration into the frame. The library's second argument is a dark flag, hence the inverted Light.
void TAsiCamera::StartExposure(double Seconds, bool Light) {
    SetExposureControl(Seconds);
    ExposureSeconds = Seconds;
    ExposureStartUtc = NowUTC();
    CheckAsi(Asi.StartExposure(SdkId, Light ? 0 : 1), Translate("exposure start"));
}

void TAsiCamera::AbortExposure() {
    CheckAsi(Asi.StopExposure(SdkId), Translate("exposure abort"));
}

// A failed status query counts as not ready instead of raising, so it can be polled; CameraState
// reports that failure as csError.
bool TAsiCamera::ImageReady() {
    int status = 0;
    return Asi.GetExpStatus(SdkId, &status) == 0 && status == 2;
}

int32_t TAsiCamera::CameraState() {
    int status = 0;
    if (Asi.GetExpStatus(SdkId, &status) != 0) return csError;
    if (status == 1) return csExposing;
    if (status == 3) return csError;
    // The remaining states, including a finished exposure waiting for download (status 2), count
    // as idle.
    return csIdle;
}

// Relies on Buffer having the size ApplyFrame gave it for the current region and format; its
// length is what the library is told it may fill.
void TAsiCamera::DownloadFrame(TQXFrame& Frame) {
    CheckAsi(Asi.GetDataAfterExp(SdkId, Buffer.data(), long(Buffer.size())), Translate("reading frame"));
    ExpandRaw8(Buffer.data(), Buffer.size(), RoiWidth, RoiHeight, BytesPerPixel(), Frame);
    StampFrame(Frame);
}

void TAsiCamera::StartStream(double Seconds) {
    SetExposureControl(Seconds);
    ExposureSeconds = Seconds;
    CheckAsi(Asi.StartVideoCapture(SdkId), Translate("starting video"));
    VideoRunning = true;
}

// The flag is cleared before the library call, so even when the stop throws, a later Disconnect or
// ApplyFrame does not try to stop the video again.
void TAsiCamera::StopStream() {
    if (!VideoRunning) return;
    VideoRunning = false;
    CheckAsi(Asi.StopVideoCapture(SdkId), Translate("stopping video"));
}

void TAsiCamera::SetStreamExposure(double Seconds) {
    SetExposureControl(Seconds);
    ExposureSeconds = Seconds;
}

// Returns false when no frame arrived within TimeoutMs, leaving Frame untouched; other library
// errors raise.
bool TAsiCamera::GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) {
    const int r = Asi.GetVideoData(SdkId, Buffer.data(), long(Buffer.size()), TimeoutMs);
    if (r == kAsiTimeout) return false;
    CheckAsi(r, Translate("reading video"));
    // Video frames carry no start time here, so it is estimated as the arrival time less the
    // exposure. Times are in days: a 2 s exposure subtracts 2000 / 86400000. It has to be set
    // before StampFrame copies it.
    ExposureStartUtc = NowUTC() - std::nearbyint(ExposureSeconds * 1000.0) / 86400000.0;
    ExpandRaw8(Buffer.data(), Buffer.size(), RoiWidth, RoiHeight, BytesPerPixel(), Frame);
    StampFrame(Frame);
    return true;
}
