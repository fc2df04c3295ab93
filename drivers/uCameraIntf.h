// The abstract camera driver: every camera of the program (simulator, Alpaca, INDI, vendor
// libraries, ASCOM, system cameras) derives from TAstroCamera. A driver object is owned by one
// camera worker and called only from that worker's thread; drivers need not be thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

// Raised by drivers for every camera failure they detect themselves.
class ECameraError : public Exception {
public:
    using Exception::Exception;
};

// Identity and sensor geometry of a connected camera.
struct TCameraInfo {
    std::string Name;
    std::string Description;
    std::string DriverInfo;
    std::string DriverVersion;
    std::string SensorName;
    int32_t InterfaceVersion = 0;
    int32_t Width = 0; // unbinned sensor size
    int32_t Height = 0;
    double PixelSizeX = 0; // micrometres
    double PixelSizeY = 0;
    int32_t SensorType = 0; // 0 mono, 1 colour, 2 RGGB, 3 CMYG, 4 CMYG2, 5 LRGB
    int32_t BayerOffsetX = 0;
    int32_t BayerOffsetY = 0;
    int32_t MaxADU = 0;
    double ElectronsPerADU = 0;  // 0 when unknown
    double FullWellCapacity = 0; // electrons, 0 when unknown
};

// Abilities and ranges of a connected camera.
struct TCameraCaps {
    bool CanAbortExposure = false;
    bool CanStopExposure = false;
    bool CanAsymmetricBin = false;
    int32_t MaxBinX = 0;
    int32_t MaxBinY = 0;
    double ExposureMin = 0; // seconds
    double ExposureMax = 0;
    bool HasGain = false;
    bool GainIsIndex = false; // the gain is an index into Gains
    int32_t GainMin = 0;
    int32_t GainMax = 0;
    std::vector<std::string> Gains;
    bool HasOffset = false;
    bool OffsetIsIndex = false;
    int32_t OffsetMin = 0;
    int32_t OffsetMax = 0;
    std::vector<std::string> Offsets;
    std::vector<std::string> ReadoutModes; // set by index
    bool HasTemperature = false;
    bool CanSetTemperature = false;
    bool CanGetCoolerPower = false;
    bool CanStream = false;
    bool HasUsbBandwidth = false;
    int32_t UsbMin = 0;
    int32_t UsbMax = 0;
    bool UsbHigherIsFaster = false; // ZWO "bandwidth" true, QHY "traffic" false
};

// One reading of the cooler; NaN where unknown.
struct TCoolerStatus {
    double Temperature = std::numeric_limits<double>::quiet_NaN(); // degrees C
    bool CoolerOn = false;
    double CoolerPower = std::numeric_limits<double>::quiet_NaN(); // percent
    double SetPoint = std::numeric_limits<double>::quiet_NaN();    // degrees C
};

// Values of CameraState.
enum : int32_t {
    csIdle = 0,
    csWaiting = 1,
    csExposing = 2,
    csReading = 3,
    csDownloading = 4,
    csError = 5,
};

class TAstroCamera {
public:
    TCameraInfo Info;
    TCameraCaps Caps;
    int32_t Bin = 1; // the same in x and y
    // Sub-frame in binned pixels.
    int32_t RoiX = 0;
    int32_t RoiY = 0;
    int32_t RoiWidth = 0;
    int32_t RoiHeight = 0;
    // Last values applied by the driver.
    int32_t Gain = 0;
    int32_t Offset = 0;
    int32_t ReadoutMode = 0;
    int32_t UsbBandwidth = 0;
    double ExposureSeconds = 0;     // duration of the last started exposure
    TDateTime ExposureStartUtc = 0; // UTC start of the last started exposure

    TAstroCamera() { ResetInfo(); }
    virtual ~TAstroCamera() = default;
    TAstroCamera(const TAstroCamera&) = delete;
    TAstroCamera& operator=(const TAstroCamera&) = delete;

    // Sends Bin and the sub-frame to the camera.
    virtual void ApplyFrame() = 0;
    // First and last call on the worker thread.
    virtual void ThreadAttach() {}
    virtual void ThreadDetach() {}
    // True makes the worker pump the thread's messages while it waits.
    virtual bool NeedsMessagePump() { return false; }
    // One line naming driver and camera, for log lines.
    virtual std::string GetDescription() = 0;
    // Opens the camera, calls ResetInfo, fills Info and Caps, sets binning 1 and the full frame.
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() = 0;
    virtual void SetGain(int32_t Value) = 0;
    virtual void SetOffset(int32_t Value) = 0;
    virtual void SetReadoutMode(int32_t Index) = 0;
    virtual void SetUsbBandwidth(int32_t /*Value*/) {}
    virtual void SetCooler(bool On) = 0;
    virtual void SetTargetTemperature(double Celsius) = 0;
    virtual void GetCoolerStatus(TCoolerStatus& Status) = 0;
    // Starts one exposure and returns; records ExposureSeconds and ExposureStartUtc.
    virtual void StartExposure(double Seconds, bool Light) = 0;
    virtual void AbortExposure() = 0;
    virtual bool ImageReady() = 0;
    // 0 idle, 1 waiting, 2 exposing, 3 reading, 4 downloading, 5 error.
    virtual int32_t CameraState() = 0;
    // Fills the frame with the image and its metadata.
    virtual void DownloadFrame(TQXFrame& Frame) = 0;
    // Raises ECameraError "Camera does not support video stream" unless the driver streams.
    virtual void StartStream(double Seconds);
    virtual void StopStream() {}
    virtual void SetStreamExposure(double /*Seconds*/) {}
    // Waits up to TimeoutMs for the next stream frame; true when Frame was filled.
    virtual bool GetStreamFrame(TQXFrame& /*Frame*/, int32_t /*TimeoutMs*/) { return false; }
    // Appends the driver's pending log lines to Lines and forgets them.
    virtual void FetchLog(std::vector<std::string>& /*Lines*/) {}

    // Clears Info and Caps, then sets MaxADU 65535, maximum binning 1, the exposure range
    // 0.0001..3600 s and Bin 1; the sub-frame, gain and offset are left as they are.
    void ResetInfo();
    // Clamps to 1..MaxBinX and 1..MaxBinY, makes the sub-frame the whole binned sensor and
    // calls ApplyFrame.
    void SetBinning(int32_t Value);
    // Sub-frame in binned pixels, clamped into the binned sensor; calls ApplyFrame.
    void SetROI(int32_t X, int32_t Y, int32_t Width, int32_t Height);
    // The whole sensor at the current binning.
    void SetFullFrame() { SetBinning(Bin); }
    // Binned sensor size.
    int32_t BinnedWidth() const { return Bin > 0 ? Info.Width / Bin : Info.Width; }
    int32_t BinnedHeight() const { return Bin > 0 ? Info.Height / Bin : Info.Height; }
};
