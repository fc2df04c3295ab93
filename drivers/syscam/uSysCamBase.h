// What system cameras (webcams, UVC cameras) need whatever operating-system interface reaches
// them: the abstract back end of one camera, capture formats with their display text, stored key,
// order and automatic choice, the pixel families of four-character codes, and the conversion of
// one raw frame into a TQXFrame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

class ESysCamError : public Exception {
public:
    using Exception::Exception;
};

struct TSysCamDevice {
    std::string Name;         // friendly name
    std::string SymbolicLink; // device path: the identity used to open the camera
};
using TSysCamDevices = std::vector<TSysCamDevice>;

struct TSysCamFormat {
    int32_t Width = 0;
    int32_t Height = 0;
    std::string FourCC; // four-character code or RGB name
    double Fps = 0;     // 0 when unknown
    int32_t NativeIndex = 0;
};
using TSysCamFormats = std::vector<TSysCamFormat>;

enum TSysPixelFamily : int32_t {
    spfUnknown = 0,
    spfRGB32 = 1,  // B, G, R, ignored byte
    spfBGR24 = 2,  // B, G, R
    spfRGB24 = 3,  // R, G, B
    spfYUY2 = 4,   // Y0, U, Y1, V
    spfUYVY = 5,   // U, Y0, V, Y1
    spfNV12 = 6,   // Y plane, then interleaved U, V at half height
    spfGrey8 = 7,  // 1 byte
    spfGrey16 = 8, // 2 bytes little-endian
    spfMJPG = 9,   // motion JPEG
};

// One raw frame as read from a back end. Data only grows and is reused from frame to frame.
struct TSysFrameBuf {
    TSysPixelFamily Family = spfUnknown;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Stride = 0; // bytes per row in Data; rows follow without gaps
    int32_t Size = 0;   // valid bytes
    std::vector<uint8_t> Data;
};

enum TSysCamControl : int32_t { scExposure = 0, scGain = 1, scBrightness = 2 };

struct TSysCamControlRange {
    bool Available = false; // the control exists and Min < Max
    int32_t Min = 0;
    int32_t Max = 0;
    int32_t Step = 1;
    int32_t Default = 0;
    bool AutoCapable = false;
};

// The back end of one camera. Exposure control values are in the back end's own unit, which
// only ExposureToControl and ControlToExposure know.
class TSysCamBackend {
public:
    explicit TSysCamBackend(const std::string& DevicePath) : Path(DevicePath) {}
    virtual ~TSysCamBackend() = default;
    TSysCamBackend(const TSysCamBackend&) = delete;
    TSysCamBackend& operator=(const TSysCamBackend&) = delete;

    // Opens the device and fills Name, Formats (sorted) and the control ranges.
    virtual void Open() = 0;
    // Releases everything Open acquired; harmless when nothing is open.
    virtual void Close() = 0;
    virtual void SetFormat(int32_t Index) = 0;
    virtual void Flush() = 0;
    // The next frame, waiting up to TimeoutMs; false when none came. Raises ESysCamError on a
    // device error.
    virtual bool ReadFrame(TSysFrameBuf& Buf, int32_t TimeoutMs) = 0;
    // Clamped to the control's range; automatic only where the control has that mode.
    virtual void SetControl(TSysCamControl Control, int32_t Value, bool Automatic) = 0;
    virtual int32_t ExposureToControl(double Seconds) = 0;
    virtual double ControlToExposure(int32_t Value) = 0;

    std::string Path;
    std::string Name;
    TSysCamFormats Formats;
    TSysCamControlRange Exposure, Gain, Brightness;

    TSysCamControlRange& Range(TSysCamControl Control) {
        return Control == scExposure ? Exposure : Control == scGain ? Gain : Brightness;
    }
};

// "%d × %d   %s" followed by "   %.0f fps" when the rate is known.
std::string SysCamFormatText(const TSysCamFormat& Format);
// "%dx%d %s": the key under which a choice is stored.
std::string SysCamFormatKey(const TSysCamFormat& Format);
// First format whose key equals Key (ASCII case ignored); -1 when none.
int32_t SysCamFindFormat(const TSysCamFormats& Formats, const std::string& Key);
TSysPixelFamily SysCamFourCCFamily(const std::string& FourCC);
// Larger pixel count first; equal counts by FourCC (ASCII case ignored); stable otherwise.
void SysCamSortFormats(TSysCamFormats& Formats);
bool SysCamBetterFormat(const TSysCamFormat& A, const TSysCamFormat& Candidate);
// The automatic choice; -1 for an empty list.
int32_t SysCamBestFormat(const TSysCamFormats& Formats);
// Rows of a raw frame of the family (1.5 x the height for NV12) and bytes of one packed row.
int32_t SysCamRowCount(TSysPixelFamily Family, int32_t Height);
int64_t SysCamPackedRow(TSysPixelFamily Family, int32_t Width);
// Converts the region Left..Right-1 x Top..Bottom-1 of a raw frame into Frame.
void SysCamConvertFrame(const TSysFrameBuf& Buf, bool Mono, int32_t Left, int32_t Top, int32_t Right,
                        int32_t Bottom, TQXFrame& Frame);
