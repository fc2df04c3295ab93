// System cameras (webcams, UVC cameras) as TAstroCamera drivers. Such a camera streams with its
// own timing: a capture thread of the driver reads the stream continuously and always keeps the
// newest frame, and single exposures are emulated by waiting for a frame taken after the
// exposure time has passed. Exposure, gain and brightness are camera controls changed while the
// stream runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "syscam/uSysCamBase.h"
#include "uWorkerThread.h"

struct TSysCamProbe {
    TSysCamFormats Formats;
    bool HasExposure = false;
    bool HasGain = false;
    bool HasBrightness = false;
};

class TSysCaptureThread : public TWorkerThread {
public:
    static constexpr int32_t kReadTimeoutMs = 500;
    static constexpr int32_t kMaxFailures = 5;
    static constexpr int32_t kRetryDelayMs = 100;

    // Starts the thread at once. The backend belongs to the camera and is used only by this
    // thread while it runs.
    TSysCaptureThread(TSysCamBackend* Backend, const std::string& FormatKey);
    ~TSysCaptureThread() override;

    // Queues a new value for a control; the thread applies the newest one before its next read.
    // Returns the control's new request generation.
    int32_t RequestControl(TSysCamControl Control, int32_t Value, bool Automatic);

    struct TControlState {
        int32_t Value = 0;
        bool Automatic = false;
        int32_t Requested = 0;      // generation of the newest request
        int32_t Applied = 0;        // generation last applied
        int64_t AppliedAtFrame = 0; // frame counter when it was applied
    };

    TEvent Started{true, false}; // opening succeeded or failed
    TEvent NewFrame{false, false};
    // Set before Started; read only after it.
    std::string OpenError;
    int32_t FormatIndex = -1;

    // Guards everything below; held only to copy and swap.
    std::mutex Lock;
    TSysFrameBuf Front, Back;
    int64_t FrameCounter = 0;
    int64_t LastFrameTick = 0;
    TDateTime LastFrameUtc = 0;
    TControlState Controls[3];
    bool Failed = false;
    std::string LastError;
    std::vector<std::string> LogLines;

protected:
    void Execute() override;

private:
    TSysCamBackend* FBackend;
    std::string FFormatKey;
};

class TSysCamera : public TAstroCamera {
public:
    TSysCamera(const std::string& DevicePath, const std::string& CameraName, const std::string& FormatKey,
               bool Mono);
    ~TSysCamera() override;

    void ApplyFrame() override {}
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override;
    void SetGain(int32_t Value) override;
    void SetOffset(int32_t Value) override;
    void SetReadoutMode(int32_t) override {}
    void SetCooler(bool) override {}
    void SetTargetTemperature(double) override {}
    void GetCoolerStatus(TCoolerStatus& Status) override;
    void StartExposure(double Seconds, bool Light) override;
    void AbortExposure() override {}
    bool ImageReady() override;
    int32_t CameraState() override;
    void DownloadFrame(TQXFrame& Frame) override;
    void StartStream(double Seconds) override;
    void StopStream() override {}
    void SetStreamExposure(double Seconds) override;
    bool GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) override;
    void FetchLog(std::vector<std::string>& Lines) override;

    const std::string& DevicePath() const { return FPath; }
    const std::string& CameraName() const { return FName; }
    const TSysCamFormat& Format() const { return FFormat; }

protected:
    // Seams of the operating system: the camera list and a back end for a path.
    virtual TSysCamDevices ListCameras();
    virtual std::unique_ptr<TSysCamBackend> CreateBackend(const std::string& Path);
    int32_t StartTimeoutMs = 15000;
    int32_t StopTimeoutMs = 5000;

private:
    void SetExposureControl(double Seconds);
    void TakeFrame(TQXFrame& Frame);
    void RequireThread();
    // Lets a thread that did not end in time run on with its back end; neither is ever freed.
    void AbandonThread();

    std::string FPath, FName, FFormatKey;
    bool FMono;
    std::unique_ptr<TSysCamBackend> FBackend;
    std::unique_ptr<TSysCaptureThread> FThread;
    TSysCamFormat FFormat;
    TSysFrameBuf FBuf;
    int32_t FLastExposureValue = INT32_MAX;
    int64_t FExposureEndTick = 0;
    int64_t FExposureStartCounter = 0;
    int32_t FExposureGeneration = 0;
    int64_t FLastTakenCounter = 0;
};

bool SysCamAvailable();
// "Video4Linux2".
std::string SysCamBackendName();
// False: Video4Linux2 cameras have no property pages of their own; their controls stay in the
// program.
bool SysCamHasSettingsDialog();
std::unique_ptr<TSysCamBackend> CreateSysCamBackend(const std::string& DevicePath);
TSysCamDevices ListSysCameras();
TSysCamProbe ProbeSysCamera(const std::string& DevicePath);
bool ShowSysCamSettings(const std::string& DevicePath, const std::string& Caption, void* ParentWindow);
