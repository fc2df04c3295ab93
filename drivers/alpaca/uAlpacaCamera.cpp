/*
 * Drives one Alpaca camera by turning each camera operation into a GET or PUT on a device object
 * that exists from Connect to Disconnect. Connect creates that object, tells the server to connect
 * and then reads the camera's properties; the other requests, apart from ApplyFrame, reach it
 * through Dev(), which throws when it is missing. Settings are remembered locally once the server
 * has accepted them. StartExposure stores the time and duration, and DownloadFrame later stamps
 * these and the remembered settings onto the decoded image.
 */
#include "alpaca/uAlpacaCamera.h"

#include <algorithm>
#include <cmath>
#include <fmt/printf.h>
#include <limits>

#include "uCameraProps.h"
#include "uTranslate.h"

TAlpacaCamera::TAlpacaCamera(const std::string& AHost, int32_t APort, int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceNumber(ADeviceNumber) {}

// A remaining device object goes without a word to the server.
TAlpacaCamera::~TAlpacaCamera() = default;

std::string TAlpacaCamera::GetDescription() {
    return fmt::sprintf(Translate("Alpaca %s:%d, camera #%d"), Host, Port, DeviceNumber);
}

TAlpacaDevice& TAlpacaCamera::Dev() {
    if (!Device) throw ECameraError(fmt::sprintf(Translate("%s is not connected"), GetDescription()));
    return *Device;
}

// The default covers only a refusal by the device; without a device object Dev() throws
// ECameraError instead.
bool TAlpacaCamera::OptBool(const std::string& Method, bool Default) { return AlpacaOptBool(Dev(), Method, Default); }
double TAlpacaCamera::OptFloat(const std::string& Method, double Default) {
    return AlpacaOptFloat(Dev(), Method, Default);
}

void TAlpacaCamera::Connect() {
    Device.reset();
    FConnected = false;
    Device = std::make_unique<TAlpacaDevice>(Host, Port, "camera", DeviceNumber);
    ResetInfo();
    Device->PutBool("connected", "Connected", true);
    // Set only after the server has accepted, so Disconnect sends no request after a failed
    // connect. It precedes ReadInfo, so if reading the properties throws, Disconnect still
    // releases the camera on the server.
    FConnected = true;
    ReadInfo();
}

void TAlpacaCamera::Disconnect() {
    if (Device) {
        try {
            if (FConnected) Device->PutBool("connected", "Connected", false);
        } catch (...) {
            // The local state is cleared before the error passes on, so the camera counts as
            // disconnected even when the server could not be told.
            FConnected = false;
            Device.reset();
            throw;
        }
    }
    FConnected = false;
    Device.reset();
}

// Alpaca carries the ASCOM members as lower-case methods.
class TAlpacaPropertyReader final : public TCameraPropertyReader {
public:
    explicit TAlpacaPropertyReader(TAlpacaDevice& ADev) : Dev(ADev) {}
    std::string Str(const std::string& Name, const std::string& Default) override {
        return AlpacaOptString(Dev, Method(Name), Default);
    }
    int32_t Int(const std::string& Name, int32_t Default) override { return AlpacaOptInt(Dev, Method(Name), Default); }
    double Float(const std::string& Name, double Default) override {
        return AlpacaOptFloat(Dev, Method(Name), Default);
    }
    bool Bool(const std::string& Name, bool Default) override { return AlpacaOptBool(Dev, Method(Name), Default); }
    std::vector<std::string> Strings(const std::string& Name) override { return AlpacaOptStrings(Dev, Method(Name)); }
    // Has no default: a refusal by the device reaches the caller as an exception.
    int32_t RequiredInt(const std::string& Name) override { return Dev.GetInt(Method(Name)); }

private:
    static std::string Method(const std::string& Name) { return AsciiLowerCase(Name); }
    TAlpacaDevice& Dev;
};

void TAlpacaCamera::ReadInfo() {
    TAlpacaPropertyReader reader(Dev());
    ReadStandardCameraProperties(*this, reader, "Alpaca camera");
    SetBinning(1);
}

void TAlpacaCamera::ApplyFrame() {
    if (!Device) return;
    // Binning goes first because ASCOM counts the start position and size in binned pixels. An
    // error in any request leaves the earlier ones applied on the server.
    Device->PutInt("binx", "BinX", Bin);
    Device->PutInt("biny", "BinY", Bin);
    Device->PutInt("startx", "StartX", RoiX);
    Device->PutInt("starty", "StartY", RoiY);
    Device->PutInt("numx", "NumX", RoiWidth);
    Device->PutInt("numy", "NumY", RoiHeight);
}

void TAlpacaCamera::SetGain(int32_t Value) {
    // std::clamp needs a lower bound no greater than the upper one. With GainMin 10 and GainMax 0
    // the range becomes 0..0, so every request gives 0.
    Value = std::clamp(Value, std::min(Caps.GainMin, Caps.GainMax), Caps.GainMax);
    Dev().PutInt("gain", "Gain", Value);
    // Reached only when the PUT succeeded; after an error the previous value stays.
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
    Status.Temperature = OptFloat("ccdtemperature", nan);
    Status.CoolerOn = OptBool("cooleron", false);
    // The capability flags save a request that the camera would refuse; NaN marks a reading that
    // is not available.
    Status.CoolerPower = Caps.CanGetCoolerPower ? OptFloat("coolerpower", nan) : nan;
    Status.SetPoint = Caps.CanSetTemperature ? OptFloat("setccdtemperature", nan) : nan;
}

void TAlpacaCamera::StartExposure(double Seconds, bool Light) {
    ExposureStartUtc = NowUTC();
    ExposureSeconds = Seconds;
    // Half a second of light gives "Duration=0.5&Light=true"; the number format does not depend on
    // the locale.
    const std::string params = "Duration=" + AlpacaFormatFloat(Seconds) + "&Light=" + (Light ? "true" : "false");
    try {
        Dev().Put("startexposure", params);
    } catch (const EAlpacaError& e) {
        // A server that ended and started again knows this camera as not connected: it is
        // connected again and the exposure asked for once more.
        if (e.ErrorNumber != aeRemoteNotConnected || !FConnected) throw;
        Dev().PutBool("connected", "Connected", true);
        // Runs outside the try block, so a second failure goes to the caller and there is no
        // further attempt.
        Dev().Put("startexposure", params);
    }
}

void TAlpacaCamera::AbortExposure() { Dev().Put("abortexposure"); }

bool TAlpacaCamera::ImageReady() { return Dev().GetBool("imageready"); }

int32_t TAlpacaCamera::CameraState() {
    const int32_t s = Dev().GetInt("camerastate");
    // Values outside 0..5 count as an error state, so a reply of 7 becomes csError.
    return s < 0 || s > 5 ? csError : s;
}

void TAlpacaCamera::DownloadFrame(TQXFrame& Frame) {
    const int64_t t0 = TickCount64();
    // The decoder grows Frame.Data but never shrinks it, so after a larger image it can hold
    // surplus samples. The dimensions in ImageInfo, known only after this call, tell how many
    // belong to the image.
    Dev().GetImageArray("imagearray", Frame.Data, ImageInfo);
    DownloadMs = int32_t(TickCount64() - t0);
    Frame.SetSize(ImageInfo.Width, ImageInfo.Height, ImageInfo.Planes);
    Frame.FixMaxADU(Info.MaxADU);
    // An image with three planes gets type 1 whatever the camera reported; a single plane keeps
    // the reported type.
    Frame.SensorType = ImageInfo.Planes == 3 ? 1 : Info.SensorType;
    Frame.BayerOffsetX = Info.BayerOffsetX;
    Frame.BayerOffsetY = Info.BayerOffsetY;
    Frame.BinX = Frame.BinY = Bin;
    Frame.StartX = RoiX;
    Frame.StartY = RoiY;
    Frame.Exposure = ExposureSeconds;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}
