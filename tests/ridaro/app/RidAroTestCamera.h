// A camera for the server's tests and benchmarks: a known frame (every sample tells its column
// and row), exposure timing on the server's clock, a render that calls the work hooks and can be
// held on a latch, and failures on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "RidAroAlpaca.h"
#include "uWorkerThread.h"

namespace ridtest {

// The sample of the known frame at (x, y) of the read-out window.
inline uint16_t KnownSample(int32_t X, int32_t Y) {
    return uint16_t((X * 31 + Y * 1009 + 7) & 0xFFFF);
}

// A clock whose tick the test sets.
class TTestClock : public TWorkerClock {
public:
    std::atomic<int64_t> Now{1000000};
    int64_t Tick() override { return Now.load(); }
    void Advance(int64_t Ms) { Now.fetch_add(Ms); }
};

// What a test controls of every camera the factory makes.
struct TTestCameraControl {
    int32_t Width = 64;
    int32_t Height = 48;
    std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real();
    std::atomic<bool> HoldRender{false}; // the render waits on Release
    std::atomic<int32_t> RenderMs{0};    // the render's stretch outside the lock takes this long
    TEvent Release{true, false};
    TEvent RenderEntered{true, false}; // set when a render has left the lock
    std::atomic<int32_t> Renders{0};
    std::atomic<int32_t> Created{0};
    std::atomic<bool> FailStart{false};
    std::atomic<bool> FailDownload{false};
    std::atomic<bool> NoTemperature{false};
    std::atomic<bool> LastColor{false};
    // A frame that already holds the known image of the right size is left as it is (benchmarks:
    // a render that costs nothing).
    std::atomic<bool> FreeRender{false};
};

class TTestCamera : public TAstroCamera {
public:
    TTestCamera(std::shared_ptr<TTestCameraControl> Control, bool Color, TRidAroCameraHook WorkBegin,
                TRidAroCameraHook WorkEnd)
        : FControl(std::move(Control)), FColor(Color), FBegin(std::move(WorkBegin)),
          FEnd(std::move(WorkEnd)) {
        FControl->Created.fetch_add(1);
        FControl->LastColor.store(Color);
    }

    bool IsColor() const { return FColor; }
    void ApplyFrame() override {}
    std::string GetDescription() override { return "Test camera"; }
    void Connect() override {
        ResetInfo();
        Info.Name = "Test camera";
        Info.SensorName = "TEST-1";
        Info.Width = FControl->Width;
        Info.Height = FControl->Height;
        Info.PixelSizeX = Info.PixelSizeY = 3.76;
        Info.SensorType = FColor ? 2 : 0;
        Info.MaxADU = 65535;
        Info.ElectronsPerADU = 1.0;
        Info.FullWellCapacity = 15000;
        Caps.CanAbortExposure = Caps.CanStopExposure = true;
        Caps.MaxBinX = Caps.MaxBinY = 4;
        Caps.ExposureMin = 0.001;
        Caps.ExposureMax = 600;
        Caps.HasGain = true;
        Caps.GainMin = 0;
        Caps.GainMax = 400;
        Caps.HasOffset = true;
        Caps.OffsetMin = 0;
        Caps.OffsetMax = 200;
        Caps.ReadoutModes = {"Normal", "Fast"};
        Caps.HasTemperature = Caps.CanSetTemperature = Caps.CanGetCoolerPower = true;
        Gain = 100;
        Offset = 20;
        SetBinning(1);
        FConnected = true;
    }
    void Disconnect() override { FConnected = false; }
    bool Connected() override { return FConnected; }
    void SetGain(int32_t V) override { Gain = std::clamp(V, Caps.GainMin, Caps.GainMax); }
    void SetOffset(int32_t V) override { Offset = std::clamp(V, Caps.OffsetMin, Caps.OffsetMax); }
    void SetReadoutMode(int32_t I) override { ReadoutMode = std::clamp(I, 0, 1); }
    void SetCooler(bool On) override { FCooler = On; }
    void SetTargetTemperature(double C) override { FSetPoint = C; }
    void GetCoolerStatus(TCoolerStatus& S) override {
        S.Temperature = FControl->NoTemperature.load() ? std::numeric_limits<double>::quiet_NaN() : -5.0;
        S.CoolerOn = FCooler;
        S.CoolerPower = FCooler ? 40.0 : 0.0;
        S.SetPoint = FSetPoint;
    }
    void StartExposure(double Seconds, bool /*Light*/) override {
        if (!FConnected) throw ECameraError("Simulator is not connected");
        if (FControl->FailStart.load()) throw ECameraError("the shutter \"jammed\"\nagain");
        FLength = Seconds;
        FStart = FControl->Clock->Tick();
        FExposing = true;
        FReady = false;
        ExposureSeconds = Seconds;
    }
    void AbortExposure() override { FExposing = FReady = false; }
    bool ImageReady() override {
        if (FExposing && double(FControl->Clock->Tick() - FStart) / 1000.0 >= FLength) {
            FExposing = false;
            FReady = true;
        }
        return FReady;
    }
    int32_t CameraState() override { return FExposing ? csExposing : csIdle; }
    void DownloadFrame(TQXFrame& Frame) override {
        if (!ImageReady()) throw ECameraError("no exposure to download");
        FBegin();
        FControl->RenderEntered.Set();
        if (FControl->HoldRender.load()) FControl->Release.WaitFor(-1);
        if (FControl->RenderMs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(FControl->RenderMs.load()));
        const bool fail = FControl->FailDownload.load();
        FEnd();
        if (fail) throw ECameraError("render failed");
        const int32_t w = RoiWidth, h = RoiHeight;
        const bool same = Frame.Width == w && Frame.Height == h && Frame.Channels == 1 &&
                          Frame.Data.size() == size_t(w) * size_t(h);
        if (!(FControl->FreeRender.load() && same)) {
            Frame.SetSize(w, h, 1);
            for (int32_t y = 0; y < h; ++y) {
                uint16_t* row = Frame.Row(y);
                for (int32_t x = 0; x < w; ++x)
                    row[x] = KnownSample(x, y);
            }
        }
        Frame.SensorType = Info.SensorType;
        Frame.Exposure = FLength;
        FReady = false;
        FControl->Renders.fetch_add(1);
    }

private:
    std::shared_ptr<TTestCameraControl> FControl;
    bool FColor;
    TRidAroCameraHook FBegin, FEnd;
    bool FConnected = false, FCooler = false, FExposing = false, FReady = false;
    double FSetPoint = -10, FLength = 0;
    int64_t FStart = 0;
};

inline TRidAroCameraFactory TestCameraFactory(std::shared_ptr<TTestCameraControl> Control) {
    return [Control](bool Color, TRidAroCameraHook Begin,
                     TRidAroCameraHook End) -> std::unique_ptr<TAstroCamera> {
        return std::make_unique<TTestCamera>(Control, Color, std::move(Begin), std::move(End));
    };
}

} // namespace ridtest
