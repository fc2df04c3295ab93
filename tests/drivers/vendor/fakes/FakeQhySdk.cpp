// A stand-in for the QHY camera library: scripted cameras, controls, read modes, exposures whose
// readout blocks until the exposure has ended or is cancelled, a live stream, a filter wheel on
// the CFW port, and a call log.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeSdkControl.h"

// Plays a camera library from scripted state, with exposures that take real time. A test resets
// the state and adds cameras through the FakeQhy_ functions; the driver then opens one by its id
// and passes the returned handle, which is a pointer to the Camera record, to later calls.
// Resolution and bit depth set on the handle shape the frames that single and live reads produce.
// One mutex guards the state, and a condition variable lets a cancel from another thread end a
// blocked readout. Actions go to a log that the test reads back.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The failure code for the uint32_t functions. GetQHYCCDParam returns the same number as a double.
constexpr uint32_t kFail = 0xFFFFFFFFu;

struct Ctl {
    bool Available = false;
    // The failure number doubles as "never set"; ExpQHYCCDSingleFrame tests for it.
    double Value = 4294967295.0;
    double Min = 0, Max = 0;
};

struct ReadMode {
    std::string Name;
    unsigned W, H;
};

struct Camera {
    std::string Id, Model;
    unsigned W = 0, H = 0, Bits = 16;
    unsigned ColorCode = 0;
    std::map<int, Ctl> Controls;
    std::vector<ReadMode> Modes;
    // session
    bool Open = false;
    // RoiW and RoiH start at 0, so a frame read before SetQHYCCDResolution has no samples.
    unsigned Mode = 0, RoiX = 0, RoiY = 0, RoiW = 0, RoiH = 0, CurBits = 16;
    bool Live = false;
    std::chrono::steady_clock::time_point ExpStart;
    double ExpUs = 0;
    bool Cancel = false;
    int Slot = 0;
};

std::mutex Lock;
std::condition_variable Wake;
std::vector<Camera> Cams;
std::vector<std::string> Log;
std::string LogText;
// How many of the next opens fail; each failing open takes one off.
int OpenFailures = 0;
uint32_t StartCode = 0, InitResult = 0;
// LiveFrames is a stock shared by all cameras, used up one frame at a time.
int ReadoutMs = 0, ReadFails = 0, LiveFrames = 0;
bool CfwPlugged = false;
std::string CfwStatus;

// Call with Lock held; it does not lock by itself.
void Note(const std::string& s) {
    Log.push_back(s);
}

// The handle is not checked, so it must come from OpenQHYCCD and its camera must still be in the
// list.
Camera* Cam(void* h) {
    return static_cast<Camera*>(h);
}

// Width of the selected read mode, or of the sensor when no modes are scripted. The modulo keeps
// any mode number inside the list: with 3 modes, mode 4 uses entry 1.
unsigned ModeW(const Camera& c) {
    return c.Modes.empty() ? c.W : c.Modes[c.Mode % c.Modes.size()].W;
}
unsigned ModeH(const Camera& c) {
    return c.Modes.empty() ? c.H : c.Modes[c.Mode % c.Modes.size()].H;
}

// %g keeps log lines short: 10.0 becomes "10" and 0.5 stays "0.5". It keeps six significant
// digits, so 1234567 is logged as 1.23457e+06.
std::string Num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// Reports one channel and writes RoiW x RoiH samples. There is no size argument, so buf must hold
// them all: two bytes each above 8 bits, otherwise one.
void FillFrame(Camera& c, uint32_t* w, uint32_t* h, uint32_t* bpp, uint32_t* ch, uint8_t* buf) {
    *w = c.RoiW;
    *h = c.RoiH;
    *bpp = c.CurBits;
    *ch = 1;
    const size_t n = size_t(c.RoiW) * c.RoiH;
    for (size_t i = 0; i < n; ++i) {
        if (c.CurBits > 8) {
            // Wraps at 65536: sample 30000 is 90000 - 65536 = 24464. The factor differs from the
            // one byte pattern, where the value is the index modulo 256.
            const uint16_t v = uint16_t(i * 3);
            std::memcpy(buf + i * 2, &v, 2);
        } else {
            buf[i] = uint8_t(i);
        }
    }
}

} // namespace

// Run this before adding cameras, since it also reserves their storage. Handles from before the
// reset must not be used afterwards.
FAKE_EXPORT void FakeQhy_Reset() {
    std::lock_guard<std::mutex> l(Lock);
    Cams.clear();
    // Without the reserve, adding a camera could move the list and leave open handles dangling.
    // This holds for up to 16 cameras.
    Cams.reserve(16); // handles point into the list
    Log.clear();
    OpenFailures = 0;
    StartCode = 0;
    InitResult = 0;
    ReadoutMs = 0;
    ReadFails = 0;
    LiveFrames = 0;
    CfwPlugged = false;
    CfwStatus.clear();
}

FAKE_EXPORT int FakeQhy_AddCamera(const char* id, const char* model, unsigned width, unsigned height,
                                  unsigned bits) {
    std::lock_guard<std::mutex> l(Lock);
    Camera c;
    c.Id = id;
    c.Model = model;
    c.W = width;
    c.H = height;
    c.Bits = bits;
    Cams.push_back(c);
    return int(Cams.size()) - 1;
}

FAKE_EXPORT void FakeQhy_SetControl(int camera, int control, int available, double value, double min,
                                    double max) {
    std::lock_guard<std::mutex> l(Lock);
    // Creates the control on first use and overwrites it on later calls.
    Ctl& k = Cams.at(size_t(camera)).Controls[control];
    k.Available = available != 0;
    k.Value = value;
    k.Min = min;
    k.Max = max;
}

FAKE_EXPORT void FakeQhy_SetColor(int camera, unsigned code) {
    std::lock_guard<std::mutex> l(Lock);
    Cams.at(size_t(camera)).ColorCode = code;
}

FAKE_EXPORT void FakeQhy_AddReadMode(int camera, const char* name, unsigned width, unsigned height) {
    std::lock_guard<std::mutex> l(Lock);
    Cams.at(size_t(camera)).Modes.push_back({name, width, height});
}

FAKE_EXPORT void FakeQhy_SetOpenFailures(int count) {
    std::lock_guard<std::mutex> l(Lock);
    OpenFailures = count;
}

FAKE_EXPORT void FakeQhy_SetExposure(unsigned startCode, int readoutMs, int readFails) {
    std::lock_guard<std::mutex> l(Lock);
    StartCode = startCode;
    ReadoutMs = readoutMs;
    ReadFails = readFails;
}

FAKE_EXPORT void FakeQhy_SetLiveFrames(int count) {
    std::lock_guard<std::mutex> l(Lock);
    LiveFrames = count;
}

FAKE_EXPORT void FakeQhy_SetCfw(int plugged, const char* status) {
    std::lock_guard<std::mutex> l(Lock);
    CfwPlugged = plugged != 0;
    // An empty or null status makes GetQHYCCDCFWStatus report the slot last ordered instead of a
    // fixed text.
    CfwStatus = status ? status : "";
}

FAKE_EXPORT void FakeQhy_SetInitResult(unsigned result) {
    std::lock_guard<std::mutex> l(Lock);
    InitResult = result;
}

FAKE_EXPORT const char* FakeQhy_Log() {
    std::lock_guard<std::mutex> l(Lock);
    LogText.clear();
    for (const std::string& s : Log)
        LogText += s + "\n";
    // Points into the global LogText, so it stays readable after the return until the next call
    // rebuilds the text.
    return LogText.c_str();
}

FAKE_EXPORT void FakeQhy_ClearLog() {
    std::lock_guard<std::mutex> l(Lock);
    Log.clear();
}

// ---- the library's functions ----

FAKE_EXPORT uint32_t InitQHYCCDResource() {
    std::lock_guard<std::mutex> l(Lock);
    Note("InitResource");
    return InitResult;
}

FAKE_EXPORT uint32_t ScanQHYCCD() {
    std::lock_guard<std::mutex> l(Lock);
    Note("Scan");
    return uint32_t(Cams.size());
}

FAKE_EXPORT uint32_t GetQHYCCDId(uint32_t index, char* id) {
    std::lock_guard<std::mutex> l(Lock);
    if (index >= Cams.size()) return kFail;
    // strncpy fills up with zeros to the full count, so the buffer must have at least 95 bytes
    // even for a short id.
    std::strncpy(id, Cams[index].Id.c_str(), 95);
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDModel(char* id, char* model) {
    std::lock_guard<std::mutex> l(Lock);
    for (const Camera& c : Cams)
        if (c.Id == id) {
            // A camera added with an empty model can be scanned and opened, but its model query
            // fails.
            if (c.Model.empty()) return kFail;
            std::strncpy(model, c.Model.c_str(), 95);
            return 0;
        }
    return kFail;
}

FAKE_EXPORT void* OpenQHYCCD(char* id) {
    std::lock_guard<std::mutex> l(Lock);
    Note(std::string("Open ") + id);
    // With a count of 2 the first two opens return null, whatever the id, and the third looks for
    // the camera. Failed attempts are logged too.
    if (OpenFailures > 0) {
        --OpenFailures;
        return nullptr;
    }
    for (Camera& c : Cams)
        if (c.Id == id) {
            c.Open = true;
            // A stream left running in an earlier session does not carry over to the new one.
            c.Live = false;
            return &c;
        }
    return nullptr;
}

FAKE_EXPORT uint32_t CloseQHYCCD(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Close");
    // A null handle is accepted here; the other calls that use their handle dereference it.
    if (h) Cam(h)->Open = false;
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDReadMode(void* h, uint32_t mode) {
    std::lock_guard<std::mutex> l(Lock);
    Note("ReadMode " + std::to_string(mode));
    // Takes effect on the chip size and memory length. The region set by SetQHYCCDResolution stays
    // as it was.
    Cam(h)->Mode = mode;
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDStreamMode(void* /*h*/, uint8_t mode) {
    std::lock_guard<std::mutex> l(Lock);
    Note("StreamMode " + std::to_string(mode));
    return 0;
}

FAKE_EXPORT uint32_t InitQHYCCD(void* /*h*/) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Init");
    return 0;
}

FAKE_EXPORT uint32_t IsQHYCCDControlAvailable(void* h, int control) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    // This control answers with the scripted colour code instead of 0, so for it a nonzero value
    // other than kFail means present. A code of 0 means the camera has no colour.
    if (control == 20) return c.ColorCode ? c.ColorCode : kFail;
    auto it = c.Controls.find(control);
    return (it != c.Controls.end() && it->second.Available) ? 0 : kFail;
}

FAKE_EXPORT uint32_t SetQHYCCDParam(void* h, int control, double value) {
    std::lock_guard<std::mutex> l(Lock);
    // Logged before the availability check, so a refused setting appears in the log as well.
    Note("Set " + std::to_string(control) + " " + Num(value));
    Camera& c = *Cam(h);
    auto it = c.Controls.find(control);
    if (it == c.Controls.end() || !it->second.Available) return kFail;
    // Stored without applying Min and Max.
    it->second.Value = value;
    return 0;
}

FAKE_EXPORT double GetQHYCCDParam(void* h, int control) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    auto it = c.Controls.find(control);
    // A missing control has no separate error channel: the caller has to compare the value with
    // this number.
    return (it != c.Controls.end() && it->second.Available) ? it->second.Value : 4294967295.0;
}

FAKE_EXPORT uint32_t GetQHYCCDParamMinMaxStep(void* h, int control, double* mn, double* mx, double* st) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    auto it = c.Controls.find(control);
    if (it == c.Controls.end() || !it->second.Available) return kFail;
    *mn = it->second.Min;
    *mx = it->second.Max;
    *st = 1;
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDResolution(void* h, uint32_t x, uint32_t y, uint32_t w, uint32_t hh) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Res " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
         std::to_string(hh));
    Camera& c = *Cam(h);
    c.RoiX = x;
    c.RoiY = y;
    c.RoiW = w;
    c.RoiH = hh;
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDBinMode(void* /*h*/, uint32_t bx, uint32_t by) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Bin " + std::to_string(bx) + " " + std::to_string(by));
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDBitsMode(void* h, uint32_t bits) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Bits " + std::to_string(bits));
    Cam(h)->CurBits = bits;
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDMemLength(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    // Bytes for the full frame of the current mode at two bytes a sample, whatever the bit depth
    // or region. A mode of 100 x 50 gives 10000.
    return ModeW(*Cam(h)) * ModeH(*Cam(h)) * 2;
}

FAKE_EXPORT uint32_t ExpQHYCCDSingleFrame(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Exp");
    Camera& c = *Cam(h);
    // The end of the exposure is counted from here, not from the read call, so time spent between
    // the two shortens the wait.
    c.ExpStart = std::chrono::steady_clock::now();
    // Control 8 is taken as the exposure time in microseconds. If it was never set it still holds
    // the failure number, and the exposure then lasts 0.
    c.ExpUs = c.Controls[8].Value < 4294967295.0 ? c.Controls[8].Value : 0;
    // Clears a cancel left from the last exposure; otherwise the next readout would fail at once.
    c.Cancel = false;
    // The scripted code is returned after the exposure has been set up, so a readout can follow
    // whatever the code is.
    return StartCode;
}

FAKE_EXPORT uint32_t GetQHYCCDSingleFrame(void* h, uint32_t* w, uint32_t* hh, uint32_t* bpp, uint32_t* ch,
                                          uint8_t* buf) {
    // A unique_lock is needed because the wait must release the mutex; otherwise
    // CancelQHYCCDExposingAndReadout could not get in until the exposure was over.
    std::unique_lock<std::mutex> l(Lock);
    Note("Read");
    Camera& c = *Cam(h);
    // With 500000 microseconds and a ReadoutMs of 200 the read returns 700 ms after the start. If
    // that moment has passed, it does not wait.
    const auto end =
        c.ExpStart + std::chrono::microseconds(int64_t(c.ExpUs)) + std::chrono::milliseconds(ReadoutMs);
    // The predicate covers a cancel made before the wait began, spurious wakeups, and a cancel
    // meant for another camera, since all share Wake.
    Wake.wait_until(l, end, [&] { return c.Cancel; });
    if (c.Cancel) return kFail;
    if (ReadFails) return kFail;
    FillFrame(c, w, hh, bpp, ch, buf);
    return 0;
}

FAKE_EXPORT uint32_t CancelQHYCCDExposingAndReadout(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Cancel");
    // Set under the lock before the notify, so a reader cannot check the flag and then miss the
    // wakeup. It stays set until the next exposure starts.
    Cam(h)->Cancel = true;
    Wake.notify_all();
    return 0;
}

FAKE_EXPORT uint32_t BeginQHYCCDLive(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    Note("LiveOn");
    Cam(h)->Live = true;
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDLiveFrame(void* h, uint32_t* w, uint32_t* hh, uint32_t* bpp, uint32_t* ch,
                                        uint8_t* buf) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    // Fails when the stream is off or the stock is used up, which a driver sees as "no frame yet".
    // Nothing is logged here, so polling does not flood the log.
    if (!c.Live || LiveFrames <= 0) return kFail;
    --LiveFrames;
    FillFrame(c, w, hh, bpp, ch, buf);
    return 0;
}

FAKE_EXPORT uint32_t StopQHYCCDLive(void* h) {
    std::lock_guard<std::mutex> l(Lock);
    Note("LiveOff");
    Cam(h)->Live = false;
    return 0;
}

// Sizes follow the current read mode. The chip size is pixels times pixel size divided by 1000,
// from micrometres to millimetres: 2000 pixels of 3.76 give 7.52.
FAKE_EXPORT uint32_t GetQHYCCDChipInfo(void* h, double* cw, double* chh, uint32_t* iw, uint32_t* ih,
                                       double* pw, double* ph, uint32_t* bpp) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    *iw = ModeW(c);
    *ih = ModeH(c);
    *pw = *ph = 3.76;
    *cw = *iw * 3.76 / 1000;
    *chh = *ih * 3.76 / 1000;
    *bpp = c.Bits;
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDDebayerOnOff(void* /*h*/, bool on) {
    std::lock_guard<std::mutex> l(Lock);
    Note(std::string("Debayer ") + (on ? "1" : "0"));
    return 0;
}

FAKE_EXPORT uint32_t SetQHYCCDSingleFrameTimeOut(void* /*h*/, uint32_t ms) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Timeout " + std::to_string(ms));
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDNumberOfReadModes(void* h, uint32_t* n) {
    std::lock_guard<std::mutex> l(Lock);
    *n = uint32_t(Cam(h)->Modes.size());
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDReadModeName(void* h, uint32_t index, char* name) {
    std::lock_guard<std::mutex> l(Lock);
    Camera& c = *Cam(h);
    // A mode scripted with an empty name is still counted by GetQHYCCDNumberOfReadModes, but
    // asking for its name fails.
    if (index >= c.Modes.size() || c.Modes[index].Name.empty()) return kFail;
    std::strncpy(name, c.Modes[index].Name.c_str(), 255);
    return 0;
}

FAKE_EXPORT uint32_t SendOrder2QHYCCDCFW(void* h, char* order, uint32_t length) {
    std::lock_guard<std::mutex> l(Lock);
    Note("CFW " + std::string(order, length));
    const char o = order[0];
    // Slots are coded as one character, digits first and then capital letters: '3' is slot 3 and
    // 'B' is 66 - 65 + 10 = 11. The wheel arrives at once.
    Cam(h)->Slot = (o >= '0' && o <= '9') ? o - '0' : o - 'A' + 10;
    return 0;
}

FAKE_EXPORT uint32_t GetQHYCCDCFWStatus(void* h, char* status) {
    std::lock_guard<std::mutex> l(Lock);
    // A scripted status hides the real slot, so a test can hold the wheel at a given answer
    // whatever was ordered.
    if (!CfwStatus.empty()) {
        std::strncpy(status, CfwStatus.c_str(), 63);
        return 0;
    }
    const int s = Cam(h)->Slot;
    // The reverse of the coding in SendOrder2QHYCCDCFW: slot 11 becomes 'B'. This branch writes
    // just the first byte of status.
    status[0] = char(s < 10 ? '0' + s : 'A' + s - 10);
    return 0;
}

FAKE_EXPORT uint32_t IsQHYCCDCFWPlugged(void* /*h*/) {
    std::lock_guard<std::mutex> l(Lock);
    // Follows the library's convention that 0 means yes.
    return CfwPlugged ? 0 : kFail;
}

#ifndef FAKE_OMIT_OPTIONAL
// This and the functions below it vanish from the library when FAKE_OMIT_OPTIONAL is defined.
FAKE_EXPORT void EnableQHYCCDLogFile(bool on) {
    std::lock_guard<std::mutex> l(Lock);
    Note(std::string("LogFile ") + (on ? "1" : "0"));
}

FAKE_EXPORT void SetQHYCCDLogLevel(uint8_t level) {
    std::lock_guard<std::mutex> l(Lock);
    Note("LogLevel " + std::to_string(level));
}

FAKE_EXPORT void SetQHYCCDLogPath(const char* path) {
    std::lock_guard<std::mutex> l(Lock);
    Note(std::string("LogPath ") + path);
}

// Neither logged nor tied to the state: cameras and handles remain until FakeQhy_Reset.
FAKE_EXPORT uint32_t ReleaseQHYCCDResource() {
    return 0;
}
#endif
