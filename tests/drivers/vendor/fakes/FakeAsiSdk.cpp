// A stand-in for the ZWO ASI camera library: scripted cameras and controls, a call log, and
// image data with a known pattern. The records are laid out as the library fills them on
// Linux x86-64 (C long is 8 bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FakeSdkControl.h"

// Answers camera calls from scripted state, so a driver can be run without hardware. A test resets
// the state, adds cameras and then controls through the FakeAsi_ functions, and the driver under
// test calls the ASI functions, which work on the same list. Setters, start and stop calls write a
// log line, while plain queries do not, so the log shows the order of the driver's actions. The
// set-up functions address a camera by its position in the list; the ASI functions use its
// CameraID, apart from the property query. One mutex guards the shared state.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Callers read this record by byte offset, so the order, widths and padding of the fields are part
// of the interface. A new field must take its bytes from a Pad array.
struct Property {
    char Name[64];
    int32_t CameraID;
    uint8_t Pad0[4];
    long MaxHeight;
    long MaxWidth;
    int32_t IsColorCam;
    int32_t BayerPattern;
    int32_t SupportedBins[16];
    int32_t SupportedVideoFormat[8];
    double PixelSize;
    uint8_t Pad2[8];
    int32_t IsCoolerCam;
    uint8_t Pad3[8];
    float ElecPerADU;
    uint8_t Pad4[24];
};
// Stops the build if a field moves. ElecPerADU sits behind 64 name bytes, 8 for the id and its
// padding, 16 for two longs, and so on up to 220; with its 4 bytes and the 24 of Pad4 the record
// ends at 248.
static_assert(sizeof(Property) == 248 && offsetof(Property, ElecPerADU) == 220);

struct Caps {
    char Name[64];
    uint8_t Pad0[128];
    long MaxValue;
    long MinValue;
    long DefaultValue;
    int32_t IsAutoSupported;
    int32_t IsWritable;
    int32_t ControlType;
    uint8_t Pad2[36];
};
static_assert(sizeof(Caps) == 264 && offsetof(Caps, ControlType) == 224);

struct Control {
    Caps C;
    // Starts at the default and is changed by both the driver's and the test's setter; the limits
    // in C are not applied to it.
    long Value;
};

struct Camera {
    Property P;
    std::vector<Control> Controls;
    bool Open = false;
    int W = 0, H = 0, Bin = 1, Type = 0, X = 0, Y = 0;
    bool Video = false;
};

std::mutex Lock;
std::vector<Camera> Cams;
std::vector<std::string> Log;
std::string LogText;
// These apply to all cameras alike, and starting or stopping an exposure does not change them.
int ExpResult = 0, ExpStatus = 2, VideoResult = 0;

// The caller must already hold Lock; taking it here would deadlock, since std::mutex is not
// recursive.
void Note(const std::string& s) {
    Log.push_back(s);
}

// Gives the first camera with this id, or null. The pointer is good only while Lock is held,
// because adding a camera can move the list's elements.
Camera* ById(int id) {
    for (Camera& c : Cams)
        if (c.P.CameraID == id) return &c;
    return nullptr;
}

// Writes a pattern that depends only on the sample's index, so a test can compute the expected
// value anywhere. In 8 bits it wraps at 256: sample 300 is 44. In 16 bits it is seven times the
// index modulo 65536: sample 10000 is 70000 - 65536 = 4464.
void Fill(const Camera& c, unsigned char* buf, long size) {
    const long bpp = c.Type == 2 ? 2 : 1;
    const long n = long(c.W) * c.H;
    // The second condition ends the loop before a sample that would not fit whole into size bytes.
    for (long i = 0; i < n && (i + 1) * bpp <= size; ++i) {
        if (bpp == 2) {
            const uint16_t v = uint16_t(i * 7);
            // Copied bytewise because buf need not be aligned for 16-bit access.
            std::memcpy(buf + i * 2, &v, 2);
        } else {
            buf[i] = uint8_t(i);
        }
    }
}

} // namespace

FAKE_EXPORT void FakeAsi_Reset() {
    std::lock_guard<std::mutex> l(Lock);
    Cams.clear();
    Log.clear();
    ExpResult = 0;
    ExpStatus = 2;
    VideoResult = 0;
}

FAKE_EXPORT int FakeAsi_AddCamera(const char* name, int id, long width, long height, int color, int bayer,
                                  const int* bins, const int* formats, double pixel, int cooler,
                                  float eperadu) {
    std::lock_guard<std::mutex> l(Lock);
    Camera c;
    // Clears the padding too, ends the bin list with zeros and leaves a zero after the name, which
    // is cut to 63 characters.
    std::memset(&c.P, 0, sizeof(c.P));
    std::strncpy(c.P.Name, name, sizeof(c.P.Name) - 1);
    c.P.CameraID = id;
    c.P.MaxWidth = width;
    c.P.MaxHeight = height;
    c.P.IsColorCam = color;
    c.P.BayerPattern = bayer;
    // A null list gives no bins. Reading stops at the 0 or after 16 entries, whichever comes
    // first.
    for (int i = 0; i < 16 && bins && bins[i] != 0; ++i)
        c.P.SupportedBins[i] = bins[i];
    // Unused format slots must hold -1, not the 0 left by memset, because 0 counts as a format in
    // this list.
    for (int i = 0; i < 8; ++i)
        c.P.SupportedVideoFormat[i] = -1;
    for (int i = 0; i < 8 && formats && formats[i] != -1; ++i)
        c.P.SupportedVideoFormat[i] = formats[i];
    c.P.PixelSize = pixel;
    c.P.IsCoolerCam = cooler;
    c.P.ElecPerADU = eperadu;
    Cams.push_back(c);
    // The returned position is what the other set-up functions take as camera; it need not equal
    // id.
    return int(Cams.size()) - 1;
}

FAKE_EXPORT void FakeAsi_AddControl(int camera, int type, long min, long max, long def, int writable) {
    std::lock_guard<std::mutex> l(Lock);
    Control k;
    std::memset(&k.C, 0, sizeof(k.C));
    k.C.MinValue = min;
    k.C.MaxValue = max;
    k.C.DefaultValue = def;
    k.C.IsWritable = writable;
    k.C.ControlType = type;
    k.Value = def;
    // at throws for a position that FakeAsi_AddCamera did not return.
    Cams.at(size_t(camera)).Controls.push_back(k);
}

// Changes the value behind the driver's back: nothing is logged, so the log keeps showing the
// driver's own writes only.
FAKE_EXPORT void FakeAsi_SetControlValue(int camera, int type, long value) {
    std::lock_guard<std::mutex> l(Lock);
    for (Control& k : Cams.at(size_t(camera)).Controls)
        if (k.C.ControlType == type) k.Value = value;
}

FAKE_EXPORT void FakeAsi_SetExpStatus(int result, int status) {
    std::lock_guard<std::mutex> l(Lock);
    ExpResult = result;
    ExpStatus = status;
}

FAKE_EXPORT void FakeAsi_SetVideoResult(int result) {
    std::lock_guard<std::mutex> l(Lock);
    VideoResult = result;
}

FAKE_EXPORT const char* FakeAsi_Log() {
    std::lock_guard<std::mutex> l(Lock);
    LogText.clear();
    for (const std::string& s : Log)
        LogText += s + "\n";
    // The text lives in a global so that the pointer outlasts this call. The next call rewrites
    // it, so a caller should copy what it wants to keep.
    return LogText.c_str();
}

FAKE_EXPORT void FakeAsi_ClearLog() {
    std::lock_guard<std::mutex> l(Lock);
    Log.clear();
}

// ---- the library's functions ----

FAKE_EXPORT int ASIGetNumOfConnectedCameras() {
    std::lock_guard<std::mutex> l(Lock);
    return int(Cams.size());
}

FAKE_EXPORT int ASIGetCameraProperty(Property* p, int index) {
    std::lock_guard<std::mutex> l(Lock);
    if (index < 0 || index >= int(Cams.size())) return 1;
    // Such a camera still counts in ASIGetNumOfConnectedCameras, so a test can put a failing entry
    // between good ones by giving it a negative id.
    if (Cams[size_t(index)].P.CameraID < 0) return 2; // a camera whose record cannot be read
    *p = Cams[size_t(index)].P;
    return 0;
}

FAKE_EXPORT int ASIOpenCamera(int id) {
    std::lock_guard<std::mutex> l(Lock);
    // Logged before the lookup, so attempts on an unknown id show up as well.
    Note("Open " + std::to_string(id));
    Camera* c = ById(id);
    if (!c) return 2;
    c->Open = true;
    return 0;
}

FAKE_EXPORT int ASIInitCamera(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Init " + std::to_string(id));
    return ById(id) ? 0 : 2;
}

FAKE_EXPORT int ASICloseCamera(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Close " + std::to_string(id));
    if (Camera* c = ById(id)) c->Open = false;
    return 0;
}

FAKE_EXPORT int ASIGetNumOfControls(int id, int* n) {
    std::lock_guard<std::mutex> l(Lock);
    Camera* c = ById(id);
    if (!c) return 2;
    *n = int(c->Controls.size());
    return 0;
}

FAKE_EXPORT int ASIGetControlCaps(int id, int index, Caps* caps) {
    std::lock_guard<std::mutex> l(Lock);
    Camera* c = ById(id);
    // An unknown camera and an index out of range both give 1, unlike the 2 that other calls give
    // for an unknown camera.
    if (!c || index < 0 || index >= int(c->Controls.size())) return 1;
    *caps = c->Controls[size_t(index)].C;
    return 0;
}

FAKE_EXPORT int ASIGetControlValue(int id, int type, long* value, int* isAuto) {
    std::lock_guard<std::mutex> l(Lock);
    Camera* c = ById(id);
    if (!c) return 2;
    for (Control& k : c->Controls)
        if (k.C.ControlType == type) {
            *value = k.Value;
            *isAuto = 0;
            return 0;
        }
    // The camera exists but has no control of this type.
    return 3;
}

FAKE_EXPORT int ASISetControlValue(int id, int type, long value, int isAuto) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Set " + std::to_string(type) + " " + std::to_string(value) + " " + std::to_string(isAuto));
    Camera* c = ById(id);
    if (!c) return 2;
    for (Control& k : c->Controls)
        if (k.C.ControlType == type) {
            k.Value = value;
            return 0;
        }
    return 3;
}

FAKE_EXPORT int ASISetROIFormat(int id, int w, int h, int bin, int type) {
    std::lock_guard<std::mutex> l(Lock);
    Note("ROI " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(bin) + " " +
         std::to_string(type));
    Camera* c = ById(id);
    if (!c) return 2;
    // Stored as given, without a check against the sensor size or the bins. These values set the
    // frame size and sample width of later reads.
    c->W = w;
    c->H = h;
    c->Bin = bin;
    c->Type = type;
    return 0;
}

FAKE_EXPORT int ASISetStartPos(int id, int x, int y) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Start " + std::to_string(x) + " " + std::to_string(y));
    Camera* c = ById(id);
    if (!c) return 2;
    c->X = x;
    c->Y = y;
    return 0;
}

FAKE_EXPORT int ASIStartVideoCapture(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("VideoOn");
    if (Camera* c = ById(id)) c->Video = true;
    return 0;
}

FAKE_EXPORT int ASIStopVideoCapture(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("VideoOff");
    if (Camera* c = ById(id)) c->Video = false;
    return 0;
}

FAKE_EXPORT int ASIGetVideoData(int id, unsigned char* buf, long size, int /*waitMs*/) {
    std::lock_guard<std::mutex> l(Lock);
    Camera* c = ById(id);
    if (!c) return 2;
    // The scripted result comes before the size check, so a test can force a failure whatever
    // buffer is passed.
    if (VideoResult != 0) return VideoResult;
    // Bytes of a full frame: 100 x 50 needs 10000 with type 2 and 5000 with any other type. One
    // byte less gives 13 and leaves buf untouched.
    const long need = long(c->W) * c->H * (c->Type == 2 ? 2 : 1);
    if (size < need) return 13;
    Fill(*c, buf, size);
    return 0;
}

FAKE_EXPORT int ASIStartExposure(int id, int dark) {
    std::lock_guard<std::mutex> l(Lock);
    Note("Expose dark=" + std::to_string(dark));
    return ById(id) ? 0 : 2;
}

FAKE_EXPORT int ASIStopExposure(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("StopExposure");
    return ById(id) ? 0 : 2;
}

#ifndef FAKE_OMIT_REQUIRED
// Reports the scripted pair; status is filled even when the result is an error. Defining
// FAKE_OMIT_REQUIRED builds a library without this symbol.
FAKE_EXPORT int ASIGetExpStatus(int id, int* status) {
    std::lock_guard<std::mutex> l(Lock);
    if (!ById(id)) return 2;
    *status = ExpStatus;
    return ExpResult;
}
#endif

// Does not look at ExpStatus: a frame is delivered whenever the camera is known and the buffer is
// large enough.
FAKE_EXPORT int ASIGetDataAfterExp(int id, unsigned char* buf, long size) {
    std::lock_guard<std::mutex> l(Lock);
    Camera* c = ById(id);
    if (!c) return 2;
    const long need = long(c->W) * c->H * (c->Type == 2 ? 2 : 1);
    if (size < need) return 13;
    Fill(*c, buf, size);
    return 0;
}

FAKE_EXPORT const char* ASIGetSDKVersion() {
    return "1, 99, 0, 0";
}

#ifndef FAKE_OMIT_OPTIONAL
// Left out when FAKE_OMIT_OPTIONAL is defined, so a loader can be tried on a library that lacks
// it.
FAKE_EXPORT int ASIDisableDarkSubtract(int id) {
    std::lock_guard<std::mutex> l(Lock);
    Note("DisableDark " + std::to_string(id));
    return 0;
}
#endif
