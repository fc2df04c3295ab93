#include "uIndiCamera.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "uTranslate.h"

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

int32_t RoundI(double v) { return int32_t(std::lround(v)); }

// ---- the FITS decode step: one header of 2880-byte blocks, then the big-endian data.

std::string CardValue(const std::string& card) {
    if (card.size() < 10 || card[8] != '=') return std::string();
    std::string v = card.substr(10);
    const size_t q = v.find('\'');
    if (q != std::string::npos) {
        const size_t e = v.find('\'', q + 1);
        return v.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
    }
    const size_t slash = v.find('/');
    if (slash != std::string::npos) v.resize(slash);
    return std::string(IndiTrim(v));
}

[[noreturn]] void BadFits(const std::string& why) {
    throw ECameraError(Translate("INDI: the frame is not a readable FITS image: ") + why);
}

} // namespace

void DecodeIndiFits(const uint8_t* Data, size_t Size, TQXFrame& Frame) {
    int bitpix = 0, naxis = 0;
    int64_t n1 = 0, n2 = 0, n3 = 1;
    double bzero = 0, bscale = 1;
    std::string bayer;
    size_t pos = 0;
    bool end = false;
    while (!end) {
        if (pos + 2880 > Size) BadFits(Translate("header not complete"));
        for (int c = 0; c < 36 && !end; ++c) {
            const std::string card(reinterpret_cast<const char*>(Data + pos + size_t(c) * 80), 80);
            const std::string key(IndiTrim(card.substr(0, 8)));
            if (pos == 0 && c == 0 && key != "SIMPLE") BadFits(Translate("no SIMPLE card"));
            if (key == "END") end = true;
            else if (key == "BITPIX") bitpix = int(ParseIndiNumber(CardValue(card)));
            else if (key == "NAXIS") naxis = int(ParseIndiNumber(CardValue(card)));
            else if (key == "NAXIS1") n1 = int64_t(ParseIndiNumber(CardValue(card)));
            else if (key == "NAXIS2") n2 = int64_t(ParseIndiNumber(CardValue(card)));
            else if (key == "NAXIS3") n3 = int64_t(ParseIndiNumber(CardValue(card)));
            else if (key == "BZERO") bzero = ParseIndiNumber(CardValue(card));
            else if (key == "BSCALE") bscale = ParseIndiNumber(CardValue(card));
            else if (key == "BAYERPAT") bayer = std::string(IndiTrim(CardValue(card)));
        }
        pos += 2880;
    }
    if (naxis == 2) n3 = 1;
    if ((naxis != 2 && naxis != 3) || (n3 != 1 && n3 != 3)) BadFits(fmt::sprintf("NAXIS %d", naxis));
    if (bitpix != 8 && bitpix != 16) BadFits(fmt::sprintf("BITPIX %d", bitpix));
    if (n1 < 1 || n2 < 1 || n1 * n2 * n3 > TQXFrame::kMaxSamples) BadFits(Translate("image size"));
    const size_t bytes = size_t(bitpix / 8);
    const size_t plane = size_t(n1 * n2);
    if (pos + plane * size_t(n3) * bytes > Size) BadFits(Translate("data shorter than the header says"));
    Frame.SetSize(int32_t(n1), int32_t(n2), int32_t(n3));
    const uint8_t* d = Data + pos;
    const int ch = int(n3);
    const bool unsigned16 = bitpix == 16 && bscale == 1 && bzero == 32768;
    for (int c = 0; c < ch; ++c) {
        uint16_t* out = Frame.Data.data() + c;
        const uint8_t* in = d + size_t(c) * plane * bytes;
        for (size_t i = 0; i < plane; ++i, out += ch) {
            if (bitpix == 8) {
                *out = uint16_t(bzero + bscale * in[i]);
            } else {
                const int16_t s = int16_t(uint16_t(in[2 * i] << 8 | in[2 * i + 1]));
                if (unsigned16) {
                    *out = uint16_t(int32_t(s) + 32768);
                } else {
                    const double v = bzero + bscale * s;
                    *out = uint16_t(std::clamp(v, 0.0, 65535.0));
                }
            }
        }
    }
    Frame.MaxADU = bitpix == 8 ? 255 : 65535;
    Frame.SensorType = n3 == 3 ? 1 : 0;
    Frame.BayerOffsetX = Frame.BayerOffsetY = 0;
    const std::string pat = Upper(bayer);
    if (n3 == 1 && (pat == "RGGB" || pat == "GRBG" || pat == "GBRG" || pat == "BGGR")) {
        Frame.SensorType = 2;
        Frame.BayerOffsetX = (pat == "GRBG" || pat == "BGGR") ? 1 : 0;
        Frame.BayerOffsetY = (pat == "GBRG" || pat == "BGGR") ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------------------------

TIndiCamera::TIndiCamera(const std::string& AHost, int32_t APort, const std::string& ADevice)
    : Host(AHost), Port(APort), Device(ADevice) {}

TIndiCamera::~TIndiCamera() {
    BlobClient.reset();
    Client.reset();
}

std::string TIndiCamera::GetDescription() { return fmt::sprintf("INDI %s:%d, \"%s\"", Host, Port, Device); }

void TIndiCamera::CheckAlive() {
    if (!Client || !Client->Connected()) {
        std::string m = Translate("INDI: connection to the server was lost");
        if (Client && !Client->LastError().empty()) m += " (" + Client->LastError() + ")";
        throw ECameraError(m);
    }
    if (BlobClient && !BlobClient->Connected())
        throw ECameraError(Translate("INDI: connection for image transfer (BLOB) was lost"));
    if (IsConnected && !Client->DeviceConnected(Device))
        throw ECameraError(fmt::sprintf(Translate("INDI: device \"%s\" was disconnected or its driver stopped"), Device));
}

double TIndiCamera::NumberOr(const std::string& Prop, const std::string& Elem, double Default) {
    double v = 0;
    return Client && Client->GetNumber(Device, Prop, Elem, v) ? v : Default;
}

bool TIndiCamera::EnsureSwitch(const std::string& Prop, const std::string& Elem) {
    bool on = false;
    if (!Client->GetSwitch(Device, Prop, Elem, on)) return false;
    if (!on) Client->SendSwitches(Device, Prop, {Elem});
    return true;
}

bool TIndiCamera::EnsureFirstSwitch(const std::string& Prop, const std::vector<std::string>& Candidates) {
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
            const std::string label = i < labels.size() ? labels[i] : std::string();
            if (Upper(names[i]).find("RAW") != std::string::npos || Upper(label).find("RAW") != std::string::npos) {
                EnsureSwitch(prop, names[i]);
                return;
            }
        }
        return;
    }
}

void TIndiCamera::ApplyFrame() {
    if (!Client) return;
    CheckAlive();
    if (Client->HasProperty(Device, "CCD_BINNING")) {
        Client->SendNumbers(Device, "CCD_BINNING", {"HOR_BIN", "VER_BIN"}, {double(Bin), double(Bin)});
        Client->WaitNotBusy(Device, "CCD_BINNING", 2000);
    }
    if (Client->HasProperty(Device, "CCD_FRAME")) {
        Client->SendNumbers(Device, "CCD_FRAME", {"X", "Y", "WIDTH", "HEIGHT"},
                            {double(RoiX * Bin), double(RoiY * Bin), double(RoiWidth * Bin), double(RoiHeight * Bin)});
        Client->WaitNotBusy(Device, "CCD_FRAME", 2000);
    }
}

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
    WeConnected = false;
    if (!Client->DeviceConnected(Device)) {
        Client->SendSwitches(Device, "CONNECTION", {"CONNECT"});
        if (!Client->WaitConnected(Device, 30000))
            throw ECameraError(fmt::sprintf(
                Translate("INDI: device \"%s\" could not be connected (is the camera plugged in?)"), Device));
        WeConnected = true;
    }
    Client->GetProperties(Device);
    if (!Client->WaitForProperty(Device, "CCD_EXPOSURE", 5000))
        throw ECameraError(
            fmt::sprintf(Translate("INDI: \"%s\" does not define CCD_EXPOSURE (is it a camera?)"), Device));
    Client->WaitForProperty(Device, "CCD_INFO", 2000);
    Client->WaitForProperty(Device, BlobProperty, 2000);
    Pause(300);
    std::string missing;
    if (!Client->HasProperty(Device, "CCD_FRAME")) missing += " CCD_FRAME";
    if (!Client->HasProperty(Device, BlobProperty)) missing += " " + BlobProperty + " (BLOB)";
    if (!missing.empty())
        throw ECameraError(fmt::sprintf(Translate("INDI: camera \"%s\" is missing properties:%s"), Device, missing));
    if (WeConnected && LoadConfig && Client->HasElement(Device, "CONFIG_PROCESS", "CONFIG_LOAD")) {
        Client->SendSwitches(Device, "CONFIG_PROCESS", {"CONFIG_LOAD"});
        Client->WaitNotBusy(Device, "CONFIG_PROCESS", 3000);
    }
    Client->EnableBlob(Device, "Never");
    try {
        BlobClient = std::make_unique<TIndiClient>();
        BlobClient->Connect(Host, Port, 5000);
        BlobClient->GetProperties(Device);
        if (!BlobClient->WaitForProperty(Device, BlobProperty, 5000)) throw EIndiError(BlobProperty);
        BlobClient->EnableBlob(Device, "Only");
        if (BlobProperty != "CCD2") BlobClient->EnableBlob(Device, "Never", "CCD2");
    } catch (const std::exception&) {
        // Images then come on the control connection.
        BlobClient.reset();
        Client->EnableBlob(Device, "Also", BlobProperty);
    }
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
    if (Info.Width < 1 && c.GetNumberRange(Device, "CCD_FRAME", "WIDTH", mn, mx)) Info.Width = RoundI(mx);
    if (Info.Height < 1 && c.GetNumberRange(Device, "CCD_FRAME", "HEIGHT", mn, mx)) Info.Height = RoundI(mx);
    if (Info.Width < 1 || Info.Height < 1)
        throw ECameraError(Translate("INDI: cannot determine the sensor size (CCD_INFO / CCD_FRAME)"));
    Info.PixelSizeX = NumberOr("CCD_INFO", "CCD_PIXEL_SIZE_X", NumberOr("CCD_INFO", "CCD_PIXEL_SIZE", 0));
    Info.PixelSizeY = NumberOr("CCD_INFO", "CCD_PIXEL_SIZE_Y", Info.PixelSizeX);
    double bits = NumberOr("CCD_INFO", "CCD_BITSPERPIXEL", 16);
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
        Info.BayerOffsetX = ((pat == "GRBG" || pat == "BGGR" ? 1 : 0) + x) & 1;
        Info.BayerOffsetY = ((pat == "GBRG" || pat == "BGGR" ? 1 : 0) + y) & 1;
    }
    Caps.CanAbortExposure = Caps.CanStopExposure = c.HasProperty(Device, "CCD_ABORT_EXPOSURE");
    Caps.MaxBinX = 1;
    if (c.GetNumberRange(Device, "CCD_BINNING", "HOR_BIN", mn, mx) && mx >= 1) Caps.MaxBinX = RoundI(mx);
    Caps.MaxBinY = Caps.MaxBinX;
    if (c.GetNumberRange(Device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", mn, mx) && mx > mn) {
        Caps.ExposureMin = mn > 0.00001 ? mn : 0.00001;
        Caps.ExposureMax = mx;
    }

    // A numeric gain or offset under one of the names drivers use.
    auto pick = [&](const std::vector<std::pair<const char*, const char*>>& cands, std::string& prop,
                    std::string& elem, int32_t& lo, int32_t& hi, int32_t& value) {
        prop.clear();
        elem.clear();
        for (const auto& [p, e] : cands) {
            if (!c.HasElement(Device, p, e)) continue;
            prop = p;
            elem = e;
            c.GetNumberRange(Device, p, e, mn, mx);
            lo = RoundI(mn);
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
            Gain = std::max(0, c.OnSwitchIndex(Device, iso));
        }
    }
    Caps.HasOffset = pick({{"CCD_OFFSET", "OFFSET"}, {"CCD_CONTROLS", "Offset"}, {"CCD_CONTROLS", "OFFSET"}},
                          OffsetProp, OffsetElem, Caps.OffsetMin, Caps.OffsetMax, Offset);
    Caps.HasTemperature = c.HasElement(Device, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE");
    Caps.CanSetTemperature = Caps.HasTemperature && c.GetPerm(Device, "CCD_TEMPERATURE") != "ro";
    Caps.CanGetCoolerPower = c.HasProperty(Device, "CCD_COOLER_POWER");
    Caps.CanStream = c.HasElement(Device, "CCD_VIDEO_STREAM", "STREAM_ON");
}

void TIndiCamera::Disconnect() {
    if (!Client) return;
    if (WeConnected && Client->Connected()) {
        try {
            Client->SendSwitches(Device, "CONNECTION", {"DISCONNECT"});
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
    Value = std::clamp(Value, Caps.GainMin, std::max(Caps.GainMin, Caps.GainMax));
    if (!IsoProp.empty()) Client->SendSwitchIndex(Device, IsoProp, Value);
    else if (!GainProp.empty()) Client->SendNumber(Device, GainProp, GainElem, Value);
    else return;
    Gain = Value;
}

void TIndiCamera::SetOffset(int32_t Value) {
    if (OffsetProp.empty()) return;
    CheckAlive();
    Value = std::clamp(Value, Caps.OffsetMin, std::max(Caps.OffsetMin, Caps.OffsetMax));
    Client->SendNumber(Device, OffsetProp, OffsetElem, Value);
    Offset = Value;
}

void TIndiCamera::SetReadoutMode(int32_t) {}

void TIndiCamera::SetCooler(bool On) {
    CheckAlive();
    EnsureSwitch("CCD_COOLER", On ? "COOLER_ON" : "COOLER_OFF");
}

void TIndiCamera::SetTargetTemperature(double Celsius) {
    CheckAlive();
    Client->SendNumber(Device, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", Celsius);
}

void TIndiCamera::GetCoolerStatus(TCoolerStatus& Status) {
    CheckAlive();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Status.Temperature = NumberOr("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", nan);
    bool on = false;
    Status.CoolerOn = Client->GetSwitch(Device, "CCD_COOLER", "COOLER_ON", on) && on;
    Status.CoolerPower = NumberOr("CCD_COOLER_POWER", "CCD_COOLER_VALUE", nan);
    Status.SetPoint = nan;
}

void TIndiCamera::StartExposure(double Seconds, bool Light) {
    CheckAlive();
    ImageClient()->ClearBlobs(Device);
    if (Client->HasProperty(Device, "CCD_FRAME_TYPE")) EnsureSwitch("CCD_FRAME_TYPE", Light ? "FRAME_LIGHT" : "FRAME_DARK");
    ExposureStartUtc = NowUTC();
    ExposureSeconds = Seconds;
    StaleTick = uint64_t(TickCount64()) + uint64_t(std::max<int64_t>(0, std::llround(Seconds * 1000) - 500));
    Client->SendNumber(Device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", Seconds);
    Exposing = true;
}

void TIndiCamera::AbortExposure() {
    CheckAlive();
    Client->SendSwitches(Device, "CCD_ABORT_EXPOSURE", {"ABORT"});
    Exposing = false;
}

bool TIndiCamera::ImageReady() {
    CheckAlive();
    if (!Exposing) return false;
    ImageClient()->DropStaleBlobs(Device, StaleTick);
    return ImageClient()->BlobCount(Device, false) > 0;
}

int32_t TIndiCamera::CameraState() {
    CheckAlive();
    TIndiState s;
    if (!Client->GetState(Device, "CCD_EXPOSURE", s)) return csIdle;
    return s == ipsBusy ? csExposing : s == ipsAlert ? csError : csIdle;
}

void TIndiCamera::DownloadFrame(TQXFrame& Frame) {
    TIndiBlob b;
    if (!ImageClient() || !ImageClient()->TakeBlob(Device, false, b))
        throw ECameraError(Translate("INDI: frame (BLOB) is not available"));
    Exposing = false;
    if (IndiSameText(b.Format, ".fits.fz"))
        throw ECameraError(Translate("INDI: frame is fpack compressed (.fits.fz) – disable compression in the driver"));
    if (!IndiSameText(b.Format, ".fits") && !IndiSameText(b.Format, "fits"))
        throw ECameraError(fmt::sprintf(Translate("INDI: unsupported frame format \"%s\" (set FITS)"), b.Format));
    DecodeIndiFits(b.Data.data(), b.Data.size(), Frame);
    if (Frame.MaxADU == 65535 && Info.MaxADU >= 256 && Info.MaxADU <= 65534) Frame.MaxADU = Info.MaxADU;
    if (Frame.Channels == 1 && Frame.SensorType == 0 && Info.SensorType != 0) {
        Frame.SensorType = Info.SensorType;
        if (Info.SensorType == 2) {
            Frame.BayerOffsetX = Info.BayerOffsetX;
            Frame.BayerOffsetY = Info.BayerOffsetY;
        }
    }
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
    SetStreamExposure(Seconds);
    ImageClient()->ClearBlobs(Device);
    Client->SendSwitches(Device, "CCD_VIDEO_STREAM", {"STREAM_ON"});
}

void TIndiCamera::StopStream() {
    if (Client && Client->Connected()) Client->SendSwitches(Device, "CCD_VIDEO_STREAM", {"STREAM_OFF"});
}

void TIndiCamera::SetStreamExposure(double Seconds) {
    CheckAlive();
    if (Client->HasElement(Device, "STREAMING_EXPOSURE", "STREAMING_EXPOSURE_VALUE"))
        Client->SendNumber(Device, "STREAMING_EXPOSURE", "STREAMING_EXPOSURE_VALUE", Seconds);
}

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
            const int64_t bpp = size / n;
            const uint8_t* d = b.Data.data();
            if (bpp == 1) {
                Frame.SetSize(int32_t(w), int32_t(h), 1);
                for (int64_t i = 0; i < n; ++i) Frame.Data[size_t(i)] = d[i];
                Frame.MaxADU = 255;
            } else if (bpp == 2) {
                Frame.SetSize(int32_t(w), int32_t(h), 1);
                for (int64_t i = 0; i < n; ++i) Frame.Data[size_t(i)] = uint16_t(d[2 * i] | d[2 * i + 1] << 8);
                Frame.MaxADU = Info.MaxADU < 256 ? 255 : Info.MaxADU;
            } else if (bpp == 3 || bpp == 4) {
                Frame.SetSize(int32_t(w), int32_t(h), 3);
                for (int64_t i = 0; i < n; ++i)
                    for (int k = 0; k < 3; ++k) Frame.Data[size_t(i * 3 + k)] = d[i * bpp + k];
                Frame.MaxADU = 255;
            } else {
                throw ECameraError(fmt::sprintf(Translate("INDI: unsupported stream depth %d B/px"), bpp));
            }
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
            Frame.DateObs = NowUTC();
            return true;
        }
        if (TickCount64() - start >= TimeoutMs) return false;
        ImageClient()->WaitForUpdate(20);
    }
}

void TIndiCamera::FetchLog(std::vector<std::string>& Lines) {
    if (Client) Client->TakeMessages(Lines);
    if (BlobClient) BlobClient->TakeMessages(Lines);
}
