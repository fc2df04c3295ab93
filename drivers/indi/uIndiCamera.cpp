/*
 * Runs one camera through an INDI server: it connects, reads the sensor data and limits from the
 * device's properties, sends exposure and stream commands, and turns the received BLOBs into
 * frames. Commands travel on Client, while images normally use a second connection, BlobClient, so
 * that large transfers do not hold up control; if that one cannot be set up, Client carries both.
 * Connect has to come first, because it fills the Info and Caps that later calls clamp and decode
 * with. A still image goes through StartExposure, polling of ImageReady, then DownloadFrame; a
 * stream goes through StartStream, repeated GetStreamFrame, then StopStream.
 */
#include "uIndiCamera.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <istream>
#include <streambuf>
#include <thread>

#include "uFitsReader.h"
#include "uTranslate.h"

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Upper(std::string s) {
    // Plain ASCII arithmetic keeps the result independent of the locale; other bytes, such as
    // UTF-8 sequences in labels, pass unchanged.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3.
int32_t RoundI(double v) { return int32_t(std::lround(v)); }

// The BLOB's bytes as a read-only stream for the FITS reader, without copying them.
class TMemoryBuf : public std::streambuf {
public:
    // The cast is there because setg takes char*; nothing in this class writes through it. The
    // caller's bytes must outlive the stream.
    TMemoryBuf(const uint8_t* Data, size_t Size) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(Data));
        setg(p, p, p + Size);
    }

protected:
    // The base class refuses every seek, so a reader that calls tellg or seekg needs this
    // override. With 2880 bytes, an offset of -80 from the end lands on 2800.
    pos_type seekoff(off_type Off, std::ios_base::seekdir Dir, std::ios_base::openmode) override {
        const off_type base = Dir == std::ios_base::beg ? 0 : Dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
        const off_type to = base + Off;
        // The position just past the last byte is allowed; anything beyond either end returns -1
        // and leaves the read position where it was.
        if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + to, egptr());
        return pos_type(to);
    }
    pos_type seekpos(pos_type Pos, std::ios_base::openmode Which) override {
        return seekoff(off_type(Pos), std::ios_base::beg, Which);
    }
};

} // namespace

// Gives callers one error type to handle. ECameraError is caught first so that it passes through
// unchanged, while any other Exception is rewrapped with its text.
void DecodeIndiFits(const uint8_t* Data, size_t Size, TQXFrame& Frame) {
    TMemoryBuf buf(Data, Size);
    std::istream in(&buf);
    try {
        ReadFitsStream(in, Frame);
    } catch (const ECameraError&) {
        throw;
    } catch (const Exception& e) {
        throw ECameraError(e.what());
    }
}

// ---------------------------------------------------------------------------------------------

TIndiCamera::TIndiCamera(const std::string& AHost, int32_t APort, const std::string& ADevice)
    : Host(AHost), Port(APort), Device(ADevice) {}

// Drops the connections without sending DISCONNECT; call Disconnect first if a device that Connect
// switched on should be switched off again.
TIndiCamera::~TIndiCamera() {
    BlobClient.reset();
    Client.reset();
}

std::string TIndiCamera::GetDescription() { return fmt::sprintf("INDI %s:%d, \"%s\"", Host, Port, Device); }

// Called at the start of most commands so that a lost link shows up as an ECameraError. The tests
// run from the outside in: server link, image link, then the device itself, whose state counts
// only once IsConnected is set.
void TIndiCamera::CheckAlive() {
    if (!Client || !Client->Connected()) {
        std::string m = Translate("INDI: connection to the server was lost");
        if (Client && !Client->LastError().empty()) m += " (" + Client->LastError() + ")";
        throw ECameraError(m);
    }
    // A null BlobClient is normal here: images then share the control connection.
    if (BlobClient && !BlobClient->Connected())
        throw ECameraError(Translate("INDI: connection for image transfer (BLOB) was lost"));
    if (IsConnected && !Client->DeviceConnected(Device))
        throw ECameraError(fmt::sprintf(Translate("INDI: device \"%s\" was disconnected or its driver stopped"), Device));
}

// Hides a missing client, property or element behind the default, which lets calls be nested as a
// chain of fallbacks.
double TIndiCamera::NumberOr(const std::string& Prop, const std::string& Elem, double Default) {
    double v = 0;
    return Client && Client->GetNumber(Device, Prop, Elem, v) ? v : Default;
}

// False means the switch could not be read, so callers can try another name. True means it was
// already on or the request was sent; the driver's answer is not awaited. Client must exist.
bool TIndiCamera::EnsureSwitch(const std::string& Prop, const std::string& Elem) {
    bool on = false;
    if (!Client->GetSwitch(Device, Prop, Elem, on)) return false;
    if (!on) Client->SendSwitches(Device, Prop, {Elem});
    return true;
}

bool TIndiCamera::EnsureFirstSwitch(const std::string& Prop, const std::vector<std::string>& Candidates) {
    // The order of the candidates is the order of preference, and the search stops at the first
    // one the driver has.
    for (const auto& c : Candidates)
        if (EnsureSwitch(Prop, c)) return true;
    return false;
}

void TIndiCamera::SelectRawCaptureFormat() {
    // INDI 1.9 renamed the property; older drivers still use the first name.
    for (const char* prop : {"CAPTURE_FORMAT", "CCD_CAPTURE_FORMAT"}) {
        if (!Client->HasProperty(Device, prop)) continue;
        const auto names = Client->ElementNames(Device, prop);
        const auto labels = Client->ElementLabels(Device, prop);
        for (size_t i = 0; i < names.size(); ++i) {
            // The label list may be shorter than the name list; a missing label counts as empty
            // and the name alone decides.
            const std::string label = i < labels.size() ? labels[i] : std::string();
            // Either text may carry the word, so an element with an opaque name but the label "Raw
            // 16 bit" still matches.
            if (Upper(names[i]).find("RAW") != std::string::npos || Upper(label).find("RAW") != std::string::npos) {
                EnsureSwitch(prop, names[i]);
                return;
            }
        }
        // The first property found settles the matter: without a RAW element its current format
        // stays, and the second name is not tried.
        return;
    }
}

// Sends binning and window to the driver. Without a client it returns quietly, so the values can
// be set before connecting.
void TIndiCamera::ApplyFrame() {
    if (!Client) return;
    CheckAlive();
    // Binning goes first and is given up to 2 s to settle, so the driver knows it before the
    // window arrives.
    if (Client->HasProperty(Device, "CCD_BINNING")) {
        Client->SendNumbers(Device, "CCD_BINNING", {"HOR_BIN", "VER_BIN"}, {double(Bin), double(Bin)});
        Client->WaitNotBusy(Device, "CCD_BINNING", 2000);
    }
    // The ROI is held in binned pixels while CCD_FRAME counts unbinned ones. With Bin 2, RoiX 100
    // and RoiWidth 800 are sent as X 200 and WIDTH 1600.
    if (Client->HasProperty(Device, "CCD_FRAME")) {
        Client->SendNumbers(Device, "CCD_FRAME", {"X", "Y", "WIDTH", "HEIGHT"},
                            {double(RoiX * Bin), double(RoiY * Bin), double(RoiWidth * Bin), double(RoiHeight * Bin)});
        Client->WaitNotBusy(Device, "CCD_FRAME", 2000);
    }
}

// Works in stages, since INDI properties arrive asynchronously: open the link, find the device,
// switch it on, wait for its camera properties, route the images, choose FITS output, then read
// the limits. Each stage relies on properties awaited in the one before.
void TIndiCamera::Connect() {
    ResetInfo();
    BlobClient.reset();
    Client.reset();
    IsConnected = false;
    Client = std::make_unique<TIndiClient>();
    try {
        Client->Connect(Host, Port, 5000);
    } catch (const EIndiError& e) {
        throw ECameraError(e.what());
    }
    Client->GetProperties(Device);
    if (!Client->WaitForProperty(Device, "CONNECTION", 5000))
        throw ECameraError(fmt::sprintf(Translate("INDI: device \"%s\" is not on the server (CONNECTION missing). "
                                                  "Is the camera driver running in indiserver?"),
                                        Device));
    // Remembers who switched the device on. Disconnect turns it off only if this object did, so a
    // camera shared with other clients keeps running.
    WeConnected = false;
    if (!Client->DeviceConnected(Device)) {
        Client->SendSwitches(Device, "CONNECTION", {"CONNECT"});
        if (!Client->WaitConnected(Device, 30000))
            throw ECameraError(fmt::sprintf(
                Translate("INDI: device \"%s\" could not be connected (is the camera plugged in?)"), Device));
        WeConnected = true;
    }
    // Drivers commonly define their camera properties only after the device is connected, so the
    // list is requested again.
    Client->GetProperties(Device);
    if (!Client->WaitForProperty(Device, "CCD_EXPOSURE", 5000))
        throw ECameraError(
            fmt::sprintf(Translate("INDI: \"%s\" does not define CCD_EXPOSURE (is it a camera?)"), Device));
    // The results of these two waits are ignored on purpose: ReadCameraInfo can do without
    // CCD_INFO, and the image property is tested below.
    Client->WaitForProperty(Device, "CCD_INFO", 2000);
    Client->WaitForProperty(Device, BlobProperty, 2000);
    // Leaves time for properties that are still arriving, so that the checks below do not report
    // them as missing.
    Pause(300);
    std::string missing;
    if (!Client->HasProperty(Device, "CCD_FRAME")) missing += " CCD_FRAME";
    if (!Client->HasProperty(Device, BlobProperty)) missing += " " + BlobProperty + " (BLOB)";
    if (!missing.empty())
        throw ECameraError(fmt::sprintf(Translate("INDI: camera \"%s\" is missing properties:%s"), Device, missing));
    // The saved configuration is loaded only after a fresh connect; a device that was already on
    // keeps the settings it is running with.
    if (WeConnected && LoadConfig && Client->HasElement(Device, "CONFIG_PROCESS", "CONFIG_LOAD")) {
        Client->SendSwitches(Device, "CONFIG_PROCESS", {"CONFIG_LOAD"});
        Client->WaitNotBusy(Device, "CONFIG_PROCESS", 3000);
    }
    // Keeps images off the control connection until it is known whether the second connection
    // works.
    Client->EnableBlob(Device, "Never");
    try {
        BlobClient = std::make_unique<TIndiClient>();
        BlobClient->Connect(Host, Port, 5000);
        BlobClient->GetProperties(Device);
        // Thrown only to reach the fallback below: an image property that does not show up is
        // handled like a failed connection.
        if (!BlobClient->WaitForProperty(Device, BlobProperty, 5000)) throw EIndiError(BlobProperty);
        BlobClient->EnableBlob(Device, "Only");
        if (BlobProperty != "CCD2") BlobClient->EnableBlob(Device, "Never", "CCD2");
    } catch (const std::exception&) {
        // Images then come on the control connection.
        BlobClient.reset();
        // "Also" lets images and ordinary property messages share this connection; "Only" would
        // cut off the control replies.
        Client->EnableBlob(Device, "Also", BlobProperty);
    }
    // The results of these format requests are ignored, as a driver may lack any of the switches.
    // DownloadFrame checks the format that really arrives.
    EnsureSwitch("UPLOAD_MODE", "UPLOAD_CLIENT");
    EnsureSwitch("CCD_TRANSFER_FORMAT", "FORMAT_FITS");
    SelectRawCaptureFormat();
    EnsureFirstSwitch("CCD_COMPRESSION", {"CCD_RAW", "RAW", "INDI_DISABLED"});
    EnsureSwitch("CCD_IMAGE_FORMAT", "FITS");
    EnsureSwitch("CCD_PREVIEW", "DISABLED");
    IsConnected = true;
    ReadCameraInfo();
    SetBinning(1);
}

// Fills Info, Caps and the current gain and offset from properties already received, so Connect
// must have waited for them.
void TIndiCamera::ReadCameraInfo() {
    TIndiClient& c = *Client;
    Info.Name = Device;
    Info.Description = "INDI " + Device;
    std::string t;
    Info.DriverInfo = c.GetText(Device, "DRIVER_INFO", "DRIVER_NAME", t) ? t : "INDI";
    c.GetText(Device, "DRIVER_INFO", "DRIVER_VERSION", t);
    Info.DriverVersion = t;
    Info.InterfaceVersion = 0;

    Info.Width = RoundI(NumberOr("CCD_INFO", "CCD_MAX_X", 0));
    Info.Height = RoundI(NumberOr("CCD_INFO", "CCD_MAX_Y", 0));
    double mn, mx;
    // Without CCD_INFO the sensor size comes from the upper limit of the window setting: a WIDTH
    // range of 1 to 4144 gives 4144.
    if (Info.Width < 1 && c.GetNumberRange(Device, "CCD_FRAME", "WIDTH", mn, mx)) Info.Width = RoundI(mx);
    if (Info.Height < 1 && c.GetNumberRange(Device, "CCD_FRAME", "HEIGHT", mn, mx)) Info.Height = RoundI(mx);
    if (Info.Width < 1 || Info.Height < 1)
        throw ECameraError(Translate("INDI: cannot determine the sensor size (CCD_INFO / CCD_FRAME)"));
    // One common pixel size serves both axes when the driver gives no separate values; 0 means
    // unknown.
    Info.PixelSizeX = NumberOr("CCD_INFO", "CCD_PIXEL_SIZE_X", NumberOr("CCD_INFO", "CCD_PIXEL_SIZE", 0));
    Info.PixelSizeY = NumberOr("CCD_INFO", "CCD_PIXEL_SIZE_Y", Info.PixelSizeX);
    double bits = NumberOr("CCD_INFO", "CCD_BITSPERPIXEL", 16);
    // Depths outside 1 to 16 are treated as 16, which keeps the shift below in range. 12 bits give
    // a MaxADU of 4095, 16 bits give 65535.
    if (bits < 1 || bits > 16) bits = 16;
    Info.MaxADU = int32_t((1 << RoundI(bits)) - 1);

    Info.SensorType = 0;
    std::string cfa;
    if (c.GetText(Device, "CCD_CFA", "CFA_TYPE", cfa) && IndiTrim(cfa).size() == 4) {
        const std::string pat = Upper(std::string(IndiTrim(cfa)));
        std::string ox, oy;
        c.GetText(Device, "CCD_CFA", "CFA_OFFSET_X", ox);
        c.GetText(Device, "CCD_CFA", "CFA_OFFSET_Y", oy);
        const int32_t x = RoundI(ParseIndiNumber(ox)), y = RoundI(ParseIndiNumber(oy));
        Info.SensorType = 2;
        // The offsets locate the red pixel in the 2 x 2 cell, and only their parity matters.
        // "GRBG" has red in column 1, row 0; with a CFA_OFFSET_X of 1 the column becomes (1 + 1) &
        // 1 = 0. The mask also handles negative shifts, as -1 & 1 is 1.
        Info.BayerOffsetX = ((pat == "GRBG" || pat == "BGGR" ? 1 : 0) + x) & 1;
        Info.BayerOffsetY = ((pat == "GBRG" || pat == "BGGR" ? 1 : 0) + y) & 1;
    }
    Caps.CanAbortExposure = Caps.CanStopExposure = c.HasProperty(Device, "CCD_ABORT_EXPOSURE");
    Caps.MaxBinX = 1;
    if (c.GetNumberRange(Device, "CCD_BINNING", "HOR_BIN", mn, mx) && mx >= 1) Caps.MaxBinX = RoundI(mx);
    Caps.MaxBinY = Caps.MaxBinX;
    if (c.GetNumberRange(Device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", mn, mx) && mx > mn) {
        // A driver may report a minimum of 0, so the lower limit is held at 0.00001 s. If the
        // range is empty, the limits set earlier remain.
        Caps.ExposureMin = mn > 0.00001 ? mn : 0.00001;
        Caps.ExposureMax = mx;
    }

    // A numeric gain or offset under one of the names drivers use.
    auto pick = [&](const std::vector<std::pair<const char*, const char*>>& cands, std::string& prop,
                    std::string& elem, int32_t& lo, int32_t& hi, int32_t& value) {
        // Cleared first, so that after a failed search the empty name tells SetGain or SetOffset
        // that there is nothing to send.
        prop.clear();
        elem.clear();
        for (const auto& [p, e] : cands) {
            if (!c.HasElement(Device, p, e)) continue;
            prop = p;
            elem = e;
            c.GetNumberRange(Device, p, e, mn, mx);
            lo = RoundI(mn);
            // Keeps hi from falling below lo when a driver reports an inverted range.
            hi = std::max(RoundI(mx), lo);
            value = RoundI(NumberOr(p, e, lo));
            return true;
        }
        return false;
    };
    IsoProp.clear();
    Caps.HasGain = pick({{"CCD_GAIN", "GAIN"}, {"CCD_CONTROLS", "Gain"}, {"CCD_CONTROLS", "GAIN"},
                         {"Image Adjustments", "Gain"}},
                        GainProp, GainElem, Caps.GainMin, Caps.GainMax, Gain);
    // Cameras with an ISO switch instead of a numeric gain use the list position as gain. Labels
    // 100, 200 and 400 become "ISO 100" to "ISO 400" with a range of 0 to 2.
    if (!Caps.HasGain) {
        const std::string iso = c.HasProperty(Device, "CCD_ISO") ? "CCD_ISO"
                                : c.HasProperty(Device, "DSLR_ISO") ? "DSLR_ISO"
                                                                     : "";
        const auto labels = iso.empty() ? std::vector<std::string>() : c.ElementLabels(Device, iso);
        if (!labels.empty()) {
            IsoProp = iso;
            Caps.HasGain = Caps.GainIsIndex = true;
            Caps.Gains.clear();
            for (const auto& l : labels) Caps.Gains.push_back("ISO " + l);
            Caps.GainMin = 0;
            Caps.GainMax = int32_t(labels.size()) - 1;
            // A negative index, as when no switch is on, becomes the first entry.
            Gain = std::max(0, c.OnSwitchIndex(Device, iso));
        }
    }
    Caps.HasOffset = pick({{"CCD_OFFSET", "OFFSET"}, {"CCD_CONTROLS", "Offset"}, {"CCD_CONTROLS", "OFFSET"}},
                          OffsetProp, OffsetElem, Caps.OffsetMin, Caps.OffsetMax, Offset);
    Caps.HasTemperature = c.HasElement(Device, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE");
    // A sensor that is only readable still reports its temperature but offers no set point.
    Caps.CanSetTemperature = Caps.HasTemperature && c.GetPerm(Device, "CCD_TEMPERATURE") != "ro";
    Caps.CanGetCoolerPower = c.HasProperty(Device, "CCD_COOLER_POWER");
    Caps.CanStream = c.HasElement(Device, "CCD_VIDEO_STREAM", "STREAM_ON");
}

void TIndiCamera::Disconnect() {
    if (!Client) return;
    // The device is switched off only if Connect switched it on and the link still works. A failed
    // send is ignored because both connections are dropped next anyway.
    if (WeConnected && Client->Connected()) {
        try {
            Client->SendSwitches(Device, "CONNECTION", {"DISCONNECT"});
            // Gives the command a moment to leave before the connection closes.
            Pause(100);
        } catch (const std::exception&) {
        }
    }
    IsConnected = false;
    BlobClient.reset();
    Client.reset();
}

bool TIndiCamera::Connected() { return IsConnected && Client && Client->Connected(); }

void TIndiCamera::SetGain(int32_t Value) {
    CheckAlive();
    // std::clamp is undefined when the upper bound is below the lower one, hence the inner max.
    // With an ISO range of 0 to 2, a request for 9 becomes 2.
    Value = std::clamp(Value, Caps.GainMin, std::max(Caps.GainMin, Caps.GainMax));
    if (!IsoProp.empty()) Client->SendSwitchIndex(Device, IsoProp, Value);
    else if (!GainProp.empty()) Client->SendNumber(Device, GainProp, GainElem, Value);
    else return;
    // Reached only when something was sent; DownloadFrame and GetStreamFrame copy this value into
    // the frame.
    Gain = Value;
}

void TIndiCamera::SetOffset(int32_t Value) {
    // Tested before CheckAlive, so a camera without an offset ignores the call even when the link
    // is down.
    if (OffsetProp.empty()) return;
    CheckAlive();
    Value = std::clamp(Value, Caps.OffsetMin, std::max(Caps.OffsetMin, Caps.OffsetMax));
    Client->SendNumber(Device, OffsetProp, OffsetElem, Value);
    Offset = Value;
}

// The requested mode is dropped without an error.
void TIndiCamera::SetReadoutMode(int32_t) {}

void TIndiCamera::SetCooler(bool On) {
    CheckAlive();
    // The result is ignored, so a camera without CCD_COOLER does nothing and raises no error.
    EnsureSwitch("CCD_COOLER", On ? "COOLER_ON" : "COOLER_OFF");
}

// Returns once the request is sent; cooling takes time, and progress is read through
// GetCoolerStatus.
void TIndiCamera::SetTargetTemperature(double Celsius) {
    CheckAlive();
    Client->SendNumber(Device, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", Celsius);
}

void TIndiCamera::GetCoolerStatus(TCoolerStatus& Status) {
    CheckAlive();
    // NaN marks a value the driver does not supply, which keeps it apart from a real 0 degrees or
    // 0 percent. SetPoint is NaN in every case, since no set point is read back.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Status.Temperature = NumberOr("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", nan);
    bool on = false;
    Status.CoolerOn = Client->GetSwitch(Device, "CCD_COOLER", "COOLER_ON", on) && on;
    Status.CoolerPower = NumberOr("CCD_COOLER_POWER", "CCD_COOLER_VALUE", nan);
    Status.SetPoint = nan;
}

void TIndiCamera::StartExposure(double Seconds, bool Light) {
    CheckAlive();
    // Frames left from an earlier exposure must go before the new one starts, or ImageReady would
    // report them as its result.
    ImageClient()->ClearBlobs(Device);
    if (Client->HasProperty(Device, "CCD_FRAME_TYPE")) EnsureSwitch("CCD_FRAME_TYPE", Light ? "FRAME_LIGHT" : "FRAME_DARK");
    ExposureStartUtc = NowUTC();
    ExposureSeconds = Seconds;
    // Earliest time at which a frame can belong to this exposure, with 500 ms of tolerance. A 10 s
    // exposure started at tick 100000 gives 109500; for 0.2 s the negative difference becomes 0
    // and the limit is the start itself.
    StaleTick = uint64_t(TickCount64()) + uint64_t(std::max<int64_t>(0, std::llround(Seconds * 1000) - 500));
    Client->SendNumber(Device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", Seconds);
    Exposing = true;
}

void TIndiCamera::AbortExposure() {
    CheckAlive();
    Client->SendSwitches(Device, "CCD_ABORT_EXPOSURE", {"ABORT"});
    // ImageReady now returns false even if the driver still delivers the aborted frame; the next
    // StartExposure clears it away.
    Exposing = false;
}

bool TIndiCamera::ImageReady() {
    CheckAlive();
    if (!Exposing) return false;
    // Early arrivals are dropped before counting, so a late frame from the previous exposure does
    // not pass for the new one.
    ImageClient()->DropStaleBlobs(Device, StaleTick);
    return ImageClient()->BlobCount(Device, false) > 0;
}

int32_t TIndiCamera::CameraState() {
    CheckAlive();
    TIndiState s;
    if (!Client->GetState(Device, "CCD_EXPOSURE", s)) return csIdle;
    // Only busy and alert are told apart; both the idle and the ok state count as csIdle, as does
    // a missing property.
    return s == ipsBusy ? csExposing : s == ipsAlert ? csError : csIdle;
}

void TIndiCamera::DownloadFrame(TQXFrame& Frame) {
    TIndiBlob b;
    // The flag false selects still images; GetStreamFrame passes true for stream data.
    if (!ImageClient() || !ImageClient()->TakeBlob(Device, false, b))
        throw ECameraError(Translate("INDI: frame (BLOB) is not available"));
    // Cleared before the format checks, so a frame that is rejected below also ends the exposure.
    Exposing = false;
    // Has its own test so that the message can name the driver setting to change instead of just
    // an unknown format.
    if (IndiSameText(b.Format, ".fits.fz"))
        throw ECameraError(Translate("INDI: frame is fpack compressed (.fits.fz) – disable compression in the driver"));
    if (!IndiSameText(b.Format, ".fits") && !IndiSameText(b.Format, "fits"))
        throw ECameraError(fmt::sprintf(Translate("INDI: unsupported frame format \"%s\" (set FITS)"), b.Format));
    DecodeIndiFits(b.Data.data(), b.Data.size(), Frame);
    // 65535 is merely the full 16-bit range, so the camera's real depth replaces it when known: a
    // 12-bit camera gives 4095. Any other value from the file is kept.
    if (Frame.MaxADU == 65535 && Info.MaxADU >= 256 && Info.MaxADU <= 65534) Frame.MaxADU = Info.MaxADU;
    // Colour data in the file takes priority; the camera's pattern is used only for a
    // single-channel frame that is marked as having none.
    if (Frame.Channels == 1 && Frame.SensorType == 0 && Info.SensorType != 0) {
        Frame.SensorType = Info.SensorType;
        if (Info.SensorType == 2) {
            Frame.BayerOffsetX = Info.BayerOffsetX;
            Frame.BayerOffsetY = Info.BayerOffsetY;
        }
    }
    // Binning, origin, gain and times come from this object's own record of the exposure and
    // overwrite what the file said. StartX and StartY are in binned pixels.
    Frame.BinX = Frame.BinY = Bin;
    Frame.StartX = RoiX;
    Frame.StartY = RoiY;
    Frame.Exposure = ExposureSeconds;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}

void TIndiCamera::StartStream(double Seconds) {
    CheckAlive();
    if (!Caps.CanStream) throw ECameraError(Translate("INDI: camera has no CCD_VIDEO_STREAM"));
    if (Client->HasProperty(Device, "CCD_STREAM_FRAME"))
        Client->SendNumbers(Device, "CCD_STREAM_FRAME", {"X", "Y", "WIDTH", "HEIGHT"},
                            {double(RoiX * Bin), double(RoiY * Bin), double(RoiWidth * Bin), double(RoiHeight * Bin)});
    // Window and exposure are sent before STREAM_ON so that the stream starts with them, and old
    // frames are cleared just ahead of it.
    SetStreamExposure(Seconds);
    ImageClient()->ClearBlobs(Device);
    Client->SendSwitches(Device, "CCD_VIDEO_STREAM", {"STREAM_ON"});
}

void TIndiCamera::StopStream() {
    // Checks the link itself instead of calling CheckAlive, so stopping after a lost connection
    // does nothing rather than throw.
    if (Client && Client->Connected()) Client->SendSwitches(Device, "CCD_VIDEO_STREAM", {"STREAM_OFF"});
}

void TIndiCamera::SetStreamExposure(double Seconds) {
    CheckAlive();
    // Optional: without this element the stream runs at the driver's own exposure.
    if (Client->HasElement(Device, "STREAMING_EXPOSURE", "STREAMING_EXPOSURE_VALUE"))
        Client->SendNumber(Device, "STREAMING_EXPOSURE", "STREAMING_EXPOSURE_VALUE", Seconds);
}

// Returns the next stream frame, or false after TimeoutMs. The link is checked once on entry, so a
// loss during the wait is reported by the next call.
bool TIndiCamera::GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) {
    CheckAlive();
    const int64_t start = TickCount64();
    for (;;) {
        TIndiBlob b;
        if (ImageClient()->TakeBlob(Device, true, b)) {
            if (!IndiSameText(b.Format, ".stream"))
                throw ECameraError(fmt::sprintf(
                    Translate("INDI: unsupported stream format \"%s\" (raw \".stream\" is supported)"), b.Format));
            int64_t w = RoiWidth, h = RoiHeight;
            double sw = 0;
            const int32_t bin = std::max(1, Bin);
            // The stream window is in unbinned pixels like CCD_FRAME, so a WIDTH of 1600 at bin 2
            // gives 800. Without it the ROI supplies the size.
            if (Client->GetNumber(Device, "CCD_STREAM_FRAME", "WIDTH", sw) && sw > 0) {
                w = std::lround(sw) / bin;
                h = std::lround(NumberOr("CCD_STREAM_FRAME", "HEIGHT", double(RoiHeight) * bin)) / bin;
            }
            const int64_t size = int64_t(b.Data.size());
            int64_t n = w * h;
            if (!(n > 0 && size % n == 0)) {
                w *= bin;
                h *= bin;
                n = w * h;
                if (!(n > 0 && size % n == 0))
                    throw ECameraError(fmt::sprintf(Translate("INDI: stream frame (%d B) does not match the size %d × %d"),
                                                    size, w, h));
            }
            // Raw stream data has no header, so the pixel depth is derived from the length: 960000
            // bytes for 800 x 600 pixels are 2 bytes each.
            const int64_t bpp = size / n;
            const uint8_t* d = b.Data.data();
            if (bpp == 1) {
                Frame.SetSize(int32_t(w), int32_t(h), 1);
                // Values are widened to 16 bits without scaling, which is why MaxADU is set to
                // 255.
                for (int64_t i = 0; i < n; ++i) Frame.Data[size_t(i)] = d[i];
                Frame.MaxADU = 255;
            } else if (bpp == 2) {
                Frame.SetSize(int32_t(w), int32_t(h), 1);
                // Low byte first: 0x34 followed by 0x12 becomes 0x1234.
                for (int64_t i = 0; i < n; ++i) Frame.Data[size_t(i)] = uint16_t(d[2 * i] | d[2 * i + 1] << 8);
                Frame.MaxADU = Info.MaxADU < 256 ? 255 : Info.MaxADU;
            } else if (bpp == 3 || bpp == 4) {
                Frame.SetSize(int32_t(w), int32_t(h), 3);
                // Three channels are stored even for 4-byte pixels, whose last byte is skipped.
                // Pixel 10 then starts at byte 40 and fills Data[30] to Data[32].
                for (int64_t i = 0; i < n; ++i)
                    for (int k = 0; k < 3; ++k) Frame.Data[size_t(i * 3 + k)] = d[i * bpp + k];
                Frame.MaxADU = 255;
            } else {
                throw ECameraError(fmt::sprintf(Translate("INDI: unsupported stream depth %d B/px"), bpp));
            }
            // A single channel may still hold the raw colour pattern, so it takes the camera's
            // sensor type; three channels are finished colour without pattern offsets.
            if (Frame.Channels == 1) {
                Frame.SensorType = Info.SensorType;
                Frame.BayerOffsetX = Info.BayerOffsetX;
                Frame.BayerOffsetY = Info.BayerOffsetY;
            } else {
                Frame.SensorType = 1;
                Frame.BayerOffsetX = Frame.BayerOffsetY = 0;
            }
            Frame.BinX = Frame.BinY = Bin;
            Frame.StartX = RoiX;
            Frame.StartY = RoiY;
            Frame.Gain = Gain;
            Frame.Offset = Offset;
            // Stream frames have no recorded start, so the time of pickup stands in for it.
            Frame.DateObs = NowUTC();
            return true;
        }
        // Tested after the attempt to take a frame, so a timeout of 0 still returns one that is
        // already waiting.
        if (TickCount64() - start >= TimeoutMs) return false;
        // A short bounded wait makes the loop look at the timeout regularly even when no update
        // arrives.
        ImageClient()->WaitForUpdate(20);
    }
}

// Does without CheckAlive, so messages can still be collected after the link is lost. Those of the
// control connection come first.
void TIndiCamera::FetchLog(std::vector<std::string>& Lines) {
    if (Client) Client->TakeMessages(Lines);
    if (BlobClient) BlobClient->TakeMessages(Lines);
}
