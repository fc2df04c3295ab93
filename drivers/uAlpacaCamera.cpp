/*
 * Drives one remote camera through an Alpaca server and stamps the downloaded frames with the
 * settings in use. Connect creates the device object, switches the camera on and lets ReadInfo
 * fill Info and Caps; the setters, GetCoolerStatus and DownloadFrame then rely on those two. An
 * exposure goes from StartExposure through polling ImageReady to DownloadFrame, which reuses the
 * start time and duration noted at the start. Failures of the server or the connection reach the
 * caller as exceptions.
 */
#include "uAlpacaCamera.h"

#include <algorithm>
#include <cmath>
#include <fmt/printf.h>
#include <limits>

#include "uTranslate.h"

TAlpacaCamera::TAlpacaCamera(const std::string& AHost, int32_t APort, int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceNumber(ADeviceNumber) {}

// A remaining device object goes without a word to the server.
TAlpacaCamera::~TAlpacaCamera() = default;

std::string TAlpacaCamera::GetDescription() {
    return fmt::sprintf("Alpaca %s:%d, camera #%d", Host, Port, DeviceNumber);
}

// Turns a missing device object into a readable ECameraError. It tests only that the object
// exists, not FConnected.
TAlpacaDevice& TAlpacaCamera::Dev() {
    if (!Device) throw ECameraError(fmt::sprintf(Translate("%s is not connected"), GetDescription()));
    return *Device;
}

// The Opt readers fall back to Default only when the device itself answered with an error. A
// failed transfer still throws, so a lost connection is not mistaken for a property the camera
// lacks.
bool TAlpacaCamera::OptBool(const std::string& Method, bool Default) { return AlpacaOptBool(Dev(), Method, Default); }
int32_t TAlpacaCamera::OptInt(const std::string& Method, int32_t Default) { return AlpacaOptInt(Dev(), Method, Default); }
double TAlpacaCamera::OptFloat(const std::string& Method, double Default) {
    return AlpacaOptFloat(Dev(), Method, Default);
}
std::string TAlpacaCamera::OptString(const std::string& Method, const std::string& Default) {
    return AlpacaOptString(Dev(), Method, Default);
}
std::vector<std::string> TAlpacaCamera::OptStrings(const std::string& Method) { return AlpacaOptStrings(Dev(), Method); }

// FConnected becomes true only once the server has accepted the PUT. If that PUT throws, the
// device object remains but Disconnect sends nothing; if ReadInfo throws, Disconnect still tells
// the server.
void TAlpacaCamera::Connect() {
    Device.reset();
    FConnected = false;
    Device = std::make_unique<TAlpacaDevice>(Host, Port, "camera", DeviceNumber);
    ResetInfo();
    Device->PutBool("connected", "Connected", true);
    FConnected = true;
    ReadInfo();
}

void TAlpacaCamera::Disconnect() {
    if (Device) {
        try {
            // Local state is cleared even when this request fails, and the caller still gets the
            // exception. A second Disconnect finds no device and does nothing.
            if (FConnected) Device->PutBool("connected", "Connected", false);
        } catch (...) {
            FConnected = false;
            Device.reset();
            throw;
        }
    }
    FConnected = false;
    Device.reset();
}

void TAlpacaCamera::ReadInfo() {
    constexpr int32_t kNoValue = std::numeric_limits<int32_t>::max();
    Info.Name = OptString("name", "Alpaca camera");
    Info.Description = OptString("description", "");
    Info.DriverInfo = OptString("driverinfo", "");
    Info.DriverVersion = OptString("driverversion", "");
    Info.InterfaceVersion = OptInt("interfaceversion", 1);
    Info.SensorName = OptString("sensorname", "");

    // Width and height have no fallback: a camera that cannot report them makes Connect fail.
    Info.Width = Dev().GetInt("cameraxsize");
    Info.Height = Dev().GetInt("cameraysize");
    Info.PixelSizeX = OptFloat("pixelsizex", 0);
    Info.PixelSizeY = OptFloat("pixelsizey", 0);

    Info.SensorType = OptInt("sensortype", 0);
    if (Info.SensorType < 0 || Info.SensorType > 5) Info.SensorType = 0;
    // Bayer offsets are requested only for types 2 to 5; for the others the fields keep what they
    // held.
    if (Info.SensorType >= 2) {
        Info.BayerOffsetX = OptInt("bayeroffsetx", 0);
        Info.BayerOffsetY = OptInt("bayeroffsety", 0);
    }

    Info.MaxADU = OptInt("maxadu", 65535);
    if (Info.MaxADU < 1) Info.MaxADU = 65535;
    Info.ElectronsPerADU = OptFloat("electronsperadu", 0);
    Info.FullWellCapacity = OptFloat("fullwellcapacity", 0);

    Caps.CanAbortExposure = OptBool("canabortexposure", false);
    Caps.CanStopExposure = OptBool("canstopexposure", false);
    Caps.CanAsymmetricBin = OptBool("canasymmetricbin", false);
    Caps.MaxBinX = std::max(OptInt("maxbinx", 1), 1);
    Caps.MaxBinY = std::max(OptInt("maxbiny", 1), 1);

    Caps.ExposureMin = OptFloat("exposuremin", 0.0001);
    Caps.ExposureMax = OptFloat("exposuremax", 3600);
    // The negated comparison also catches NaN, which would make a plain "less or equal" test
    // false.
    if (!(Caps.ExposureMax > Caps.ExposureMin)) Caps.ExposureMax = 3600;

    // Gain and offset: named values make the setting an index into the names; otherwise a range,
    // known only when the server reports both ends.
    auto readSetting = [&](const char* names, const char* minName, const char* maxName, const char* valueName,
                           std::vector<std::string>& list, bool& has, bool& isIndex, int32_t& lo, int32_t& hi,
                           int32_t& value) {
        // Three names give the range 0 to 2, and the value is then an index into the list.
        list = OptStrings(names);
        if (!list.empty()) {
            has = true;
            isIndex = true;
            lo = 0;
            hi = int32_t(list.size()) - 1;
        } else {
            lo = OptInt(minName, kNoValue);
            hi = OptInt(maxName, kNoValue);
            // One reported end is not enough for a usable range, so the setting then counts as
            // absent and both ends become 0.
            has = lo != kNoValue && hi != kNoValue;
            if (!has) lo = hi = 0;
        }
        // If the current value cannot be read, the lower end stands in for it.
        if (has) value = OptInt(valueName, lo);
    };
    readSetting("gains", "gainmin", "gainmax", "gain", Caps.Gains, Caps.HasGain, Caps.GainIsIndex, Caps.GainMin,
                Caps.GainMax, Gain);
    readSetting("offsets", "offsetmin", "offsetmax", "offset", Caps.Offsets, Caps.HasOffset, Caps.OffsetIsIndex,
                Caps.OffsetMin, Caps.OffsetMax, Offset);

    Caps.ReadoutModes = OptStrings("readoutmodes");
    if (!Caps.ReadoutModes.empty()) ReadoutMode = OptInt("readoutmode", 0);

    Caps.CanSetTemperature = OptBool("cansetccdtemperature", false);
    Caps.CanGetCoolerPower = OptBool("cangetcoolerpower", false);
    // There is no capability flag to ask, so a trial read decides: NaN comes back when the device
    // refuses.
    Caps.HasTemperature = !std::isnan(OptFloat("ccdtemperature", std::numeric_limits<double>::quiet_NaN()));

    SetBinning(1);
}

void TAlpacaCamera::ApplyFrame() {
    if (!Device) return;
    // Binning goes first because ASCOM counts start and size in binned pixels. Both axes get the
    // same factor.
    Device->PutInt("binx", "BinX", Bin);
    Device->PutInt("biny", "BinY", Bin);
    Device->PutInt("startx", "StartX", RoiX);
    Device->PutInt("starty", "StartY", RoiY);
    Device->PutInt("numx", "NumX", RoiWidth);
    Device->PutInt("numy", "NumY", RoiHeight);
}

void TAlpacaCamera::SetGain(int32_t Value) {
    // std::clamp needs a lower bound no greater than the upper one. With a reported range of 10 to
    // 5 the inner min makes it 5 to 5, so the call stays defined.
    Value = std::clamp(Value, std::min(Caps.GainMin, Caps.GainMax), Caps.GainMax);
    Dev().PutInt("gain", "Gain", Value);
    // Stored only after the server accepted the value, so a failed PUT leaves the old one for the
    // frame metadata.
    Gain = Value;
}

void TAlpacaCamera::SetOffset(int32_t Value) {
    Value = std::clamp(Value, std::min(Caps.OffsetMin, Caps.OffsetMax), Caps.OffsetMax);
    Dev().PutInt("offset", "Offset", Value);
    Offset = Value;
}

void TAlpacaCamera::SetReadoutMode(int32_t Index) {
    Dev().PutInt("readoutmode", "ReadoutMode", Index);
    ReadoutMode = Index;
}

void TAlpacaCamera::SetCooler(bool On) { Dev().PutBool("cooleron", "CoolerOn", On); }

void TAlpacaCamera::SetTargetTemperature(double Celsius) {
    Dev().PutFloat("setccdtemperature", "SetCCDTemperature", Celsius);
}

void TAlpacaCamera::GetCoolerStatus(TCoolerStatus& Status) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN marks a reading that is not available; power and set point are not even requested
    // without the matching capability.
    Status.Temperature = OptFloat("ccdtemperature", nan);
    Status.CoolerOn = OptBool("cooleron", false);
    Status.CoolerPower = Caps.CanGetCoolerPower ? OptFloat("coolerpower", nan) : nan;
    Status.SetPoint = Caps.CanSetTemperature ? OptFloat("setccdtemperature", nan) : nan;
}

void TAlpacaCamera::StartExposure(double Seconds, bool Light) {
    // Taken before the request, so network delay does not shift the start time that DownloadFrame
    // writes to DateObs.
    ExposureStartUtc = NowUTC();
    ExposureSeconds = Seconds;
    Dev().Put("startexposure", "Duration=" + AlpacaFormatFloat(Seconds) + "&Light=" + (Light ? "true" : "false"));
}

void TAlpacaCamera::AbortExposure() { Dev().Put("abortexposure"); }

bool TAlpacaCamera::ImageReady() { return Dev().GetBool("imageready"); }

int32_t TAlpacaCamera::CameraState() {
    const int32_t s = Dev().GetInt("camerastate");
    return s < 0 || s > 5 ? csError : s;
}

void TAlpacaCamera::DownloadFrame(TQXFrame& Frame) {
    const int64_t t0 = TickCount64();
    // Decodes straight into the frame's buffer, which grows but does not shrink there; the valid
    // size is the one in ImageInfo. The measured time includes decoding as well as transfer.
    Dev().GetImageArray("imagearray", Frame.Data, ImageInfo);
    DownloadMs = int32_t(TickCount64() - t0);
    Frame.SetSize(ImageInfo.Width, ImageInfo.Height, ImageInfo.Planes);
    Frame.FixMaxADU(Info.MaxADU);
    // Three planes mean the samples are already full colour, so the frame gets type 1 even if the
    // sensor reports a Bayer type.
    Frame.SensorType = ImageInfo.Planes == 3 ? 1 : Info.SensorType;
    Frame.BayerOffsetX = Info.BayerOffsetX;
    Frame.BayerOffsetY = Info.BayerOffsetY;
    Frame.BinX = Frame.BinY = Bin;
    // Position, binning, gain and offset are the present settings, not copies made by
    // StartExposure, so they describe the frame only if unchanged since then.
    Frame.StartX = RoiX;
    Frame.StartY = RoiY;
    Frame.Exposure = ExposureSeconds;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}
