// ZWO ASI cameras through the maker's shared library (libASICamera2.so), loaded at run time:
// single exposures and the library's video mode for the live stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uSdkLoader.h"

// The library's records as it fills them on Linux x86-64, where C long is 8 bytes wide; only the
// fields the driver reads are named, the rest is padding.
struct TAsiCameraProperty {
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
    uint8_t Pad4[248 - 224];
};
static_assert(sizeof(long) == 8, "the ASI records are laid out for 8-byte long");
static_assert(sizeof(TAsiCameraProperty) == 248);
static_assert(offsetof(TAsiCameraProperty, CameraID) == 64);
static_assert(offsetof(TAsiCameraProperty, MaxHeight) == 72);
static_assert(offsetof(TAsiCameraProperty, MaxWidth) == 80);
static_assert(offsetof(TAsiCameraProperty, IsColorCam) == 88);
static_assert(offsetof(TAsiCameraProperty, BayerPattern) == 92);
static_assert(offsetof(TAsiCameraProperty, SupportedBins) == 96);
static_assert(offsetof(TAsiCameraProperty, SupportedVideoFormat) == 160);
static_assert(offsetof(TAsiCameraProperty, PixelSize) == 192);
static_assert(offsetof(TAsiCameraProperty, IsCoolerCam) == 208);
static_assert(offsetof(TAsiCameraProperty, ElecPerADU) == 220);

struct TAsiControlCaps {
    uint8_t Pad0[192];
    long MaxValue;
    long MinValue;
    long DefaultValue;
    uint8_t Pad1[4];
    int32_t IsWritable;
    int32_t ControlType;
    uint8_t Pad2[264 - 228];
};
static_assert(sizeof(TAsiControlCaps) == 264);
static_assert(offsetof(TAsiControlCaps, MaxValue) == 192);
static_assert(offsetof(TAsiControlCaps, MinValue) == 200);
static_assert(offsetof(TAsiControlCaps, DefaultValue) == 208);
static_assert(offsetof(TAsiControlCaps, IsWritable) == 220);
static_assert(offsetof(TAsiControlCaps, ControlType) == 224);

// The library's name on this system.
inline constexpr const char* kAsiLibraryName = "libASICamera2.so";

// Loads the library once per process and binds its functions; raises ECameraError.
void LoadAsiSdk();
// The path of the loaded library, "" before.
std::string AsiLoadedPath();
// The connected cameras; a second camera of one model is "<name> #2" with the id "<name>#2".
TNativeCamArray ListAsiCameras();
// Finds a listed camera by id (case-insensitive, empty = the first) and returns its record.
void FindAsiCamera(const std::string& CameraId, TAsiCameraProperty& Prop);
// "OK", "invalid index", ... by the library's error code.
std::string AsiErrorText(int32_t Code);
// Raises ECameraError "ZWO %s: %s" unless Code is 0.
void CheckAsi(int32_t Code, const std::string& Operation);

struct TAsiControl {
    bool Available = false;
    bool Writable = false;
    int32_t MinValue = 0;
    int32_t MaxValue = 0;
    int32_t DefaultValue = 0;
};

class TAsiCamera : public TAstroCamera {
public:
    std::string CameraId;
    int32_t SdkId = -1;
    bool IsOpen = false;
    bool VideoRunning = false;
    TAsiControl Controls[32];
    std::vector<int32_t> Bins;
    bool Has16Bit = false;
    bool Has8Bit = false;
    bool IsAsi120 = false;
    int32_t ImageType = 0;
    std::vector<uint8_t> Buffer;
    double TargetTemp = std::numeric_limits<double>::quiet_NaN();

    explicit TAsiCamera(const std::string& ACameraId);

    void ApplyFrame() override;
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsOpen; }
    void SetGain(int32_t Value) override;
    void SetOffset(int32_t Value) override;
    void SetReadoutMode(int32_t Index) override;
    void SetUsbBandwidth(int32_t Value) override;
    void SetCooler(bool On) override;
    void SetTargetTemperature(double Celsius) override;
    void GetCoolerStatus(TCoolerStatus& Status) override;
    void StartExposure(double Seconds, bool Light) override;
    void AbortExposure() override;
    bool ImageReady() override;
    int32_t CameraState() override;
    void DownloadFrame(TQXFrame& Frame) override;
    void StartStream(double Seconds) override;
    void StopStream() override;
    void SetStreamExposure(double Seconds) override;
    bool GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) override;

    int32_t GetControl(int32_t Type, int32_t Default);
    void SetControl(int32_t Type, int32_t Value);
    void SetExposureControl(double Seconds);
    int32_t BytesPerPixel() const { return ImageType == 2 ? 2 : 1; }
    void StampFrame(TQXFrame& Frame);

private:
    void ReadControls();
};
