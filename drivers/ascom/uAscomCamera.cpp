/*
 * Runs an ASCOM camera through its COM driver object, held in Driver. ThreadAttach must come
 * before Connect on the thread that uses the driver, and ThreadDetach ends the work there. Connect
 * creates the object and reads the camera's properties; after that ApplyFrame sends binning and
 * region, StartExposure begins, ImageReady is polled and DownloadFrame turns the driver's array
 * into a 16-bit frame. Optional properties go through tolerant getters, while calls that steer an
 * exposure let errors through. Settings sent to the driver are also kept in fields, which later
 * label the frame.
 */
#include "ascom/uAscomCamera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/printf.h>

#include "uCameraProps.h"
#include "uTranslate.h"

std::string AscomCreateFailureText(const std::string& ProgID, const std::exception& E) {
    // Only the "class not registered" code gets the advice about 32-bit drivers; any other failure
    // keeps its own message.
    if (const auto* ole = dynamic_cast<const EOleSysError*>(&E);
        ole && ole->ErrorCode == kREGDB_E_CLASSNOTREG)
        return fmt::sprintf(
            Translate("Driver %s is not registered for 64-bit programs ") +
                Translate("(probably a 32-bit driver). Use ASCOM Device Hub, JustAHub64 or Alpaca."),
            ProgID);
    return fmt::sprintf(Translate("Cannot create driver %s: %s"), ProgID, E.what());
}

namespace {

// Reads Name; the default stands for a refusal. A disconnection passes on.
template <class F, class T>
T Tolerant(const TOleVariant& Driver, const std::string& Name, T Default, F Convert) {
    // Convert runs inside the try, so a value of an unusable type also yields the default. A lost
    // connection must not, or it would look like a camera lacking the feature.
    try {
        return Convert(AscomGetValue(Driver, Name));
    } catch (const EAscomError& e) {
        if (AscomIsDisconnected(e)) throw;
        return Default;
    } catch (const EVariantError&) {
        return Default;
    }
}

} // namespace

bool TAscomCamera::GetBool(const std::string& Name, bool Default) {
    return Tolerant(Driver, Name, Default, [](const TOleVariant& v) { return v.AsBool(); });
}

int32_t TAscomCamera::GetInt(const std::string& Name, int32_t Default) {
    return Tolerant(Driver, Name, Default, [](const TOleVariant& v) { return v.AsInt(); });
}

double TAscomCamera::GetFloat(const std::string& Name, double Default) {
    return Tolerant(Driver, Name, Default, [](const TOleVariant& v) { return v.AsDouble(); });
}

std::string TAscomCamera::GetStr(const std::string& Name, const std::string& Default) {
    try {
        return AscomGetValue(Driver, Name).AsString();
    } catch (const EAscomError& e) {
        if (AscomIsDisconnected(e)) throw;
        return Default;
    }
}

std::vector<std::string> TAscomCamera::GetStrings(const std::string& Name) {
    std::vector<std::string> list;
    try {
        AscomVariantToStrings(list, AscomGetValue(Driver, Name));
    } catch (const EAscomError& e) {
        if (AscomIsDisconnected(e)) throw;
        // Drops strings already added before the failure, so the caller gets the full list or
        // none.
        list.clear();
    } catch (const EVariantError&) {
        list.clear();
    }
    return list;
}

void TAscomCamera::ThreadAttach() {
    const int32_t r = AscomCoInitialize();
    // Success codes other than 0 count too: COM returns 1 when the thread was already initialized,
    // and that call also needs its CoUninitialize. Set before the throw, so ThreadDetach does not
    // undo a failed call.
    ComInitialized = r >= 0;
    if (r < 0) throw ECameraError(fmt::sprintf(Translate("CoInitializeEx failed (0x%.8x)"), uint32_t(r)));
}

void TAscomCamera::ThreadDetach() {
    // The driver object must be released while COM is still open on this thread.
    Driver.Clear();
    if (ComInitialized) AscomCoUninitialize();
    ComInitialized = false;
}

void TAscomCamera::ApplyFrame() {
    if (!Driver.IsDispatch()) return;
    // Binning goes first because ASCOM counts the start and size values in binned pixels. One Bin
    // serves both axes.
    AscomPut(Driver, "BinX", TOleVariant(Bin));
    AscomPut(Driver, "BinY", TOleVariant(Bin));
    AscomPut(Driver, "StartX", TOleVariant(RoiX));
    AscomPut(Driver, "StartY", TOleVariant(RoiY));
    AscomPut(Driver, "NumX", TOleVariant(RoiWidth));
    AscomPut(Driver, "NumY", TOleVariant(RoiHeight));
}

void TAscomCamera::Connect() {
    ResetInfo();
    Driver.Clear();
    try {
        Driver = AscomCreateObject(ProgID);
    } catch (const std::exception& e) {
        throw ECameraError(AscomCreateFailureText(ProgID, e));
    }
    AscomPut(Driver, "Connected", TOleVariant(true));
    // Set before ReadInfo, so that if reading fails, Disconnect still tells the driver to
    // disconnect.
    IsConnected = true;
    ReadInfo();
}

// The driver's members through the camera's tolerant getters.
class TAscomPropertyReader final : public TCameraPropertyReader {
public:
    explicit TAscomPropertyReader(TAscomCamera& ACam) : Cam(ACam) {}
    std::string Str(const std::string& Name, const std::string& Default) override { return Cam.GetStr(Name, Default); }
    int32_t Int(const std::string& Name, int32_t Default) override { return Cam.GetInt(Name, Default); }
    double Float(const std::string& Name, double Default) override { return Cam.GetFloat(Name, Default); }
    bool Bool(const std::string& Name, bool Default) override { return Cam.GetBool(Name, Default); }
    std::vector<std::string> Strings(const std::string& Name) override { return Cam.GetStrings(Name); }
    // Bypasses the tolerant getters: a refusal or an unusable value reaches the caller instead of
    // becoming a default.
    int32_t RequiredInt(const std::string& Name) override { return AscomGetValue(Cam.Driver, Name).AsInt(); }

private:
    TAscomCamera& Cam;
};

void TAscomCamera::ReadInfo() {
    TAscomPropertyReader reader(*this);
    ReadStandardCameraProperties(*this, reader, ProgID);
    SetBinning(1);
}

void TAscomCamera::Disconnect() {
    if (!Driver.IsDispatch()) return;
    // The destructor resets the state even when the put below throws, and the exception still
    // reaches the caller.
    struct TCleanup {
        TAscomCamera& Cam;
        ~TCleanup() {
            Cam.IsConnected = false;
            Cam.Driver.Clear();
        }
    } cleanup{*this};
    // False when the object was created but setting Connected failed; then the object is just
    // released.
    if (IsConnected) AscomPut(Driver, "Connected", TOleVariant(false));
}

void TAscomCamera::SetGain(int32_t Value) {
    int32_t g = Value;
    // With a range of 0 to 100, 150 becomes 100 and -5 becomes 0. Without HasGain the range is not
    // used and the value goes out as given.
    if (Caps.HasGain) g = std::min(Caps.GainMax, std::max(Value, Caps.GainMin));
    AscomPut(Driver, "Gain", TOleVariant(g));
    // Stored after the put, so a put that throws leaves the last accepted value, which
    // DownloadFrame writes into the frame.
    Gain = g;
}

void TAscomCamera::SetOffset(int32_t Value) {
    int32_t o = Value;
    if (Caps.HasOffset) o = std::min(Caps.OffsetMax, std::max(Value, Caps.OffsetMin));
    AscomPut(Driver, "Offset", TOleVariant(o));
    Offset = o;
}

void TAscomCamera::SetReadoutMode(int32_t Index) {
    AscomPut(Driver, "ReadoutMode", TOleVariant(Index));
    ReadoutMode = Index;
}

void TAscomCamera::SetCooler(bool On) {
    AscomPut(Driver, "CoolerOn", TOleVariant(On));
}

void TAscomCamera::SetTargetTemperature(double Celsius) {
    AscomPut(Driver, "SetCCDTemperature", TOleVariant(Celsius));
}

void TAscomCamera::GetCoolerStatus(TCoolerStatus& Status) {
    // NaN marks a reading the driver does not give; power and set point are asked for only when
    // the capabilities announce them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Status.Temperature = GetFloat("CCDTemperature", nan);
    Status.CoolerOn = GetBool("CoolerOn", false);
    Status.CoolerPower = Caps.CanGetCoolerPower ? GetFloat("CoolerPower", nan) : nan;
    Status.SetPoint = Caps.CanSetTemperature ? GetFloat("SetCCDTemperature", nan) : nan;
}

void TAscomCamera::StartExposure(double Seconds, bool Light) {
    // Taken before the call, so time spent inside the driver does not shift the start stored with
    // the frame.
    ExposureStartUtc = NowUTC();
    ExposureSeconds = Seconds;
    TOleVariant r;
    AscomCall(r, Driver, "StartExposure", {TOleVariant(Seconds), TOleVariant(Light)});
}

void TAscomCamera::AbortExposure() {
    TOleVariant r;
    AscomCall(r, Driver, "AbortExposure");
}

bool TAscomCamera::ImageReady() {
    // Not tolerant on purpose of polling: a default of false would make a failed driver look like
    // an exposure still running.
    return AscomGetValue(Driver, "ImageReady").AsBool();
}

int32_t TAscomCamera::CameraState() {
    const int32_t s = AscomGetValue(Driver, "CameraState").AsInt();
    return (s < 0 || s > 5) ? csError : s;
}

namespace {

// Rounds and limits before the cast, since converting an out-of-range double to uint16_t is
// undefined. 2.5 gives 2, 3.5 gives 4, -3 gives 0 and 70000 gives 65535.
inline uint16_t ClampSample(double v) {
    v = std::nearbyint(v);  // ties to even
    if (!(v > 0)) return 0; // also NaN
    return v > 65535.0 ? 65535 : uint16_t(v);
}

// Turns planes stored one after another into interleaved pixels. With W=4, H=2 and P=3 a plane has
// 8 samples, so sample 5 of plane 2 is read at 2*8+5=21 and written at 5*3+2=17.
template <class T, class Conv>
void ConvertPlanes(const uint8_t* Src, uint16_t* Dst, int32_t W, int32_t H, int32_t P, Conv C) {
    const size_t plane = size_t(W) * size_t(H);
    for (int32_t p = 0; p < P; ++p)
        for (size_t i = 0; i < plane; ++i) {
            T v;
            // Copied bytewise because Src is a plain byte pointer with no promised alignment for
            // T.
            std::memcpy(&v, Src + (size_t(p) * plane + i) * sizeof(T), sizeof(T));
            Dst[i * size_t(P) + size_t(p)] = C(v);
        }
}

} // namespace

// Checks the shape, type and amount of data before touching Frame, so an array rejected by these
// checks leaves the old frame as it was.
void TAscomCamera::DownloadFrame(TQXFrame& Frame) {
    const TOleVariant a = AscomGetValue(Driver, "ImageArray");
    if (!a.IsArray()) throw ECameraError(Translate("ImageArray: driver did not return an array"));
    const TSafeArray& arr = *a.Array();
    const int32_t d = arr.Dims();
    if (d != 2 && d != 3)
        throw ECameraError(fmt::sprintf(Translate("ImageArray: unsupported number of dimensions %d"), d));
    const int32_t w = arr.Bounds[0].Count, h = arr.Bounds[1].Count, p = d == 3 ? arr.Bounds[2].Count : 1;
    if (p != 1 && p != 3)
        throw ECameraError(fmt::sprintf(Translate("ImageArray: unsupported number of dimensions %d"), d));
    const uint16_t t = arr.ElementType;
    // Multiplied as size_t, since 60000 x 60000 samples no longer fit in 32 bits; negative counts
    // become 0.
    const size_t n = size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * size_t(p);
    const size_t es = TSafeArray::ElementSize(t);
    const bool packed = es > 0 && arr.Data.size() >= n * es;
    if (t != VT_VARIANT && t != VT_I2 && t != VT_I4 && t != VT_R4 && t != VT_R8 && t != VT_UI1 &&
        t != VT_UI2 && t != VT_UI4)
        throw ECameraError(fmt::sprintf(Translate("ImageArray: unsupported element type %d"), int(t)));
    // Variants lie in Items, the other types as raw bytes in Data. The loops below do no bounds
    // checks and rely on this test.
    if ((t == VT_VARIANT && arr.Items.size() < n) || (t != VT_VARIANT && !packed))
        throw ECameraError(Translate("ImageArray: driver did not return an array"));
    Frame.SetSize(w, h, p);
    uint16_t* dst = Frame.Data.data();
    const uint8_t* src = arr.Data.data();
    // Values are limited to 0..65535 but not scaled: an 8-bit 255 stays 255.
    switch (t) {
    case VT_I2:
        ConvertPlanes<int16_t>(src, dst, w, h, p, [](int16_t v) { return uint16_t(v < 0 ? 0 : v); });
        break;
    case VT_I4:
        ConvertPlanes<int32_t>(src, dst, w, h, p,
                               [](int32_t v) { return uint16_t(v < 0 ? 0 : (v > 65535 ? 65535 : v)); });
        break;
    case VT_R4:
        ConvertPlanes<float>(src, dst, w, h, p, [](float v) { return ClampSample(v); });
        break;
    case VT_R8:
        ConvertPlanes<double>(src, dst, w, h, p, [](double v) { return ClampSample(v); });
        break;
    case VT_UI1:
        ConvertPlanes<uint8_t>(src, dst, w, h, p, [](uint8_t v) { return uint16_t(v); });
        break;
    case VT_UI2:
        ConvertPlanes<uint16_t>(src, dst, w, h, p, [](uint16_t v) { return v; });
        break;
    case VT_UI4:
        ConvertPlanes<uint32_t>(src, dst, w, h, p,
                                [](uint32_t v) { return uint16_t(v > 65535 ? 65535 : v); });
        break;
    default: { // VT_VARIANT
        // Same plane-to-pixel reordering as ConvertPlanes, but each element is converted from its
        // own variant.
        const size_t plane = size_t(w) * size_t(h);
        for (int32_t pl = 0; pl < p; ++pl)
            for (size_t i = 0; i < plane; ++i)
                dst[i * size_t(p) + size_t(pl)] = ClampSample(arr.Items[size_t(pl) * plane + i].AsDouble());
    }
    }
    Frame.FixMaxADU(Info.MaxADU);
    // Three planes override the sensor type reported by the driver.
    Frame.SensorType = p == 3 ? 1 : Info.SensorType;
    Frame.BayerOffsetX = Info.BayerOffsetX;
    Frame.BayerOffsetY = Info.BayerOffsetY;
    // Binning, region, gain and offset are taken as they stand now, not as they were at
    // StartExposure, so they must not change between the two calls.
    Frame.BinX = Bin;
    Frame.BinY = Bin;
    Frame.StartX = RoiX;
    Frame.StartY = RoiY;
    Frame.Exposure = ExposureSeconds;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}
