// The operating-system side of system cameras: on Linux, Video4Linux2. TV4L2CamBackend reads a
// /dev/video* capture device by memory-mapped streaming and controls its exposure, gain and
// brightness; the device listing; and the camera's own settings pages, which Video4Linux2 does not
// have. The device calls (open, ioctl, mmap, poll) go through TV4L2Io, so that tests can drive the
// back end with a scripted device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "syscam/uSysCamBase.h"

// The device calls of Video4Linux2; the system one calls the kernel. Failures answer -1 (or
// MAP_FAILED) with errno set, as the system calls do.
class TV4L2Io {
public:
    virtual ~TV4L2Io() = default;
    virtual int Open(const std::string& Path);
    virtual int Close(int Fd);
    virtual int Ioctl(int Fd, unsigned long Request, void* Arg);
    virtual void* Mmap(size_t Length, int Fd, off_t Offset);
    virtual int Munmap(void* Address, size_t Length);
    // > 0 when a frame is ready, 0 on time-out, < 0 on error.
    virtual int Poll(int Fd, int TimeoutMs);
    // The capture device nodes to look at, sorted ("/dev/video0", "/dev/video1", ...).
    virtual std::vector<std::string> DeviceNodes();

    // The calls every back end uses unless given others; tests replace them.
    static std::shared_ptr<TV4L2Io> Current();
    static void SetCurrent(std::shared_ptr<TV4L2Io> Io); // nullptr: the system again
};

class TV4L2CamBackend : public TSysCamBackend {
public:
    static constexpr uint32_t kBufferCount = 4;

    explicit TV4L2CamBackend(const std::string& DevicePath, std::shared_ptr<TV4L2Io> Io = TV4L2Io::Current());
    ~TV4L2CamBackend() override;

    void Open() override;
    void Close() override;
    void SetFormat(int32_t Index) override;
    void Flush() override;
    bool ReadFrame(TSysFrameBuf& Buf, int32_t TimeoutMs) override;
    void SetControl(TSysCamControl Control, int32_t Value, bool Automatic) override;
    // The absolute exposure control counts 100-microsecond units.
    int32_t ExposureToControl(double Seconds) override;
    double ControlToExposure(int32_t Value) override;

    // The selected format as the device delivers it.
    TSysPixelFamily Family() const { return FFamily; }
    int32_t Pitch() const { return FPitch; }

private:
    struct TNative {
        uint32_t PixelFormat = 0;
        uint32_t Width = 0, Height = 0;
        uint32_t IntervalNum = 0, IntervalDen = 0;
    };
    struct TMapped {
        void* Address = nullptr;
        size_t Length = 0;
    };
    void ReadControls();
    void StopStreaming();
    void Requeue(uint32_t Index);
    [[noreturn]] void FormatError(int32_t Index, int Error);

    struct TH264Decoder;
    std::shared_ptr<TV4L2Io> FIo;
    std::unique_ptr<TH264Decoder> FH264;
    int FFd = -1;
    std::vector<TNative> FNative;
    std::vector<TMapped> FBuffers;
    bool FStreaming = false;
    bool FFormatSet = false;
    TSysPixelFamily FFamily = spfUnknown; // of the delivered frames (MJPG arrives as RGB24, H.264 as RGB32)
    bool FJpeg = false;
    int32_t FWidth = 0, FHeight = 0;
    int32_t FPitch = 0;
    int32_t FRows = 0;
    int64_t FPacked = 0;
    bool FExposureAuto = false, FGainAuto = false;
};

// Every Video4Linux2 device that captures video; empty when there is none.
TSysCamDevices V4L2ListCameras();
// Video4Linux2 devices have no property pages of their own: always false.
bool ShowCameraPropertyPages(const std::string& DevicePath, const std::string& Caption, void* ParentWindow);
// The FourCC text of a Video4Linux2 pixel format: its four characters without blanks, or eight
// hexadecimal digits when they are not all printable.
std::string V4L2FourCCText(uint32_t PixelFormat);
// Decodes one JPEG picture into packed R, G, B rows; false when it does not decode.
bool DecodeJpegRgb(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out, int32_t& Width,
                   int32_t& Height);
