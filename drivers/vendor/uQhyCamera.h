// QHY cameras through the maker's shared library (libqhyccd.so), loaded at run time, and the
// filter wheel cabled to a QHY camera's CFW port, which is driven through that camera's handle.
// Single exposures run on a thread of their own because the library's readout blocks for the
// whole exposure; the live stream re-opens the camera in the library's stream mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uDeviceIntf.h"
#include "uSdkLoader.h"
#include "uWorkerThread.h"

inline constexpr const char* kQhyLibraryName = "libqhyccd.so";

// The library's own log: a level above 0 turns it on when the library is loaded (set from the
// settings key "QHYLog" of section "Native"), written into QhyLogFolder.
extern int32_t QhyLogLevel;
extern std::string QhyLogFolder;

class TQhyCamera;
// Guards ActiveQhyCamera and every re-opening of a camera. Lock order: QhyRegistryLock before a
// camera's SdkLock, never the other way round. Recursive because a re-opening runs inside
// operations that already hold it (StartStream, SetReadoutMode).
extern std::recursive_mutex QhyRegistryLock;
// The connected camera through which a filter wheel on its CFW port is driven, or null.
extern TQhyCamera* ActiveQhyCamera;

// Loads the library once per process, sets up its log, initialises its resources.
void LoadQhySdk();
std::string QhyLoadedPath();
// Entries "model (id)", or the id alone when the model cannot be read.
TNativeCamArray ListQhyCameras();
// Registers the camera for the filter wheel (On), or clears the registration when it is Camera.
void SetActiveQhyCamera(TQhyCamera* Camera, bool On);
// Raises ECameraError "QHY %s: error 0x%x" unless Code is 0.
void CheckQhy(uint32_t Code, const std::string& Operation);

class TQhyExpThread : public TWorkerThread {
public:
    TQhyCamera* Camera;
    double Seconds;
    std::atomic<bool> Cancel{false};
    std::atomic<bool> Failed{false};
    bool ReadDirectly = false;
    uint32_t StartResult = 0;
    int64_t EndTick = 0;
    int64_t ReadoutMs = 0;
    std::string ErrorText;
    uint32_t FrameWidth = 0;
    uint32_t FrameHeight = 0;
    uint32_t FrameBpp = 0;
    uint32_t FrameChannels = 0;

    // Starts at once.
    TQhyExpThread(TQhyCamera* ACamera, double ASeconds);
    ~TQhyExpThread() override;

protected:
    void Execute() override;
};

class TQhyCamera : public TAstroCamera {
public:
    std::string CameraId;
    void* Handle = nullptr;
    bool LiveRunning = false;
    std::atomic<bool> Reading{false};
    std::unique_ptr<TQhyExpThread> ExpThread;
    bool IsColor = false;
    int32_t Bits = 16;
    int32_t MaxBits = 0;
    bool EightBitOnly = false;
    int32_t ReadMode = 0;
    std::vector<int32_t> ModeReadModes;
    std::vector<bool> ModeEightBit;
    std::vector<uint8_t> Buffer;
    double StreamExposure = 0.1;
    double TargetTemp = std::numeric_limits<double>::quiet_NaN();
    bool CoolerOn = false;
    TCoolerStatus CachedStatus;
    int32_t FrameWidth = 0;
    int32_t FrameHeight = 0;
    int32_t FrameBits = 0;
    std::vector<std::string> LogLines;
    bool LiveMode = false;
    // Held around the library calls on this camera's handle; the exposure thread holds it for
    // the whole readout. Recursive: a re-opening runs inside operations that hold it already.
    std::recursive_mutex SdkLock;
    double LastExposureUs = -1;
    bool ModeLogged = false;
    bool CfwPlugged = false;
    int32_t Adc8Bit = -1;

    explicit TQhyCamera(const std::string& ACameraId);
    ~TQhyCamera() override;

    void ApplyFrame() override;
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return Handle != nullptr; }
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
    void FetchLog(std::vector<std::string>& Lines) override;

    void EnsureHandle();
    bool ControlAvailable(int32_t Id);
    // NaN when the library has no value.
    double GetParam(int32_t Id);
    void SetParam(int32_t Id, double Value);
    void AddLog(const std::string& Text);
    void StopExposureThread();
    void OpenAndInit(uint8_t StreamMode);
    void ReadChipInfo();
    void ReadCaps();
    void RefreshRanges();
    void ApplyBits();
    void ApplySettings();
    void ApplyUsbTraffic();
    void Reopen(bool Live);
    void EnsureBuffer();
    void StampFrame(TQXFrame& Frame);
};

// Reads the wheel's slot through the registered camera (the caller holds its SdkLock); false
// when the library gives no usable answer. Raises EDeviceError when no camera is connected.
bool ReadQhyCfwSlot(int32_t& Slot);
// "0".."9", "A".."F" for slots 0..15; -1 for any other character.
char QhyCfwSlotChar(int32_t Slot);
int32_t QhyCfwSlotFromChar(char C);

class TQhyFilterWheel : public TAstroFilterWheel {
public:
    bool IsConnected = false;
    int32_t TargetSlot = -1;
    int64_t MoveStartTick = 0;
    int32_t LastSlot = -1;
    std::vector<std::string> UserNames;
    // How long Connect waits for the camera, and a pending move for the wheel.
    int64_t CameraWaitMs = 15000;
    int64_t MoveTimeoutMs = 60000;

    // Names separated by ',' or ';'; the callers' default is "L,R,G,B,Ha,OIII,SII".
    explicit TQhyFilterWheel(const std::string& NamesText);

    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override { IsConnected = false; }
    bool Connected() override;
    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;
};
