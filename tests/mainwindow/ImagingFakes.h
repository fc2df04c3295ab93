// A recording camera host and a cooled test camera for the Imaging controls' tests.
#pragma once

#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capture/uImagingModel.h"

namespace imagingtest {

// Lets the imaging model run against a host that answers from plain fields and records what it is
// told. Camera commands of the three value types go into one ordered Queue, while cooler ramps,
// log lines and close requests are kept apart. A test usually starts from CooledCamera, changes
// the abilities it cares about, and compares the records afterwards. The NaN constant serves as an
// unknown reading or a bad range limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TCmd {
    int Kind;
    // One double holds integer, floating and switch values, with switches stored as 1 or 0. A
    // 32-bit integer fits exactly, so the exact comparison below holds for it; a NaN would never
    // compare equal.
    double Value;
    bool operator==(const TCmd& o) const { return Kind == o.Kind && Value == o.Value; }
};
// Lets GoogleTest print a differing queue as kind and value instead of raw bytes.
inline std::ostream& operator<<(std::ostream& os, const TCmd& c) {
    return os << "{" << c.Kind << ", " << c.Value << "}";
}

class FakeHost : public TImagingHost {
public:
    bool Worker = true, Connected = true;
    TImagingCamera Cam;
    std::vector<TCmd> Queue;
    std::vector<std::pair<double, bool>> Ramps;
    std::vector<std::string> Logs;
    std::string File, StatusText;
    TCoolerStatus Cooler;
    TCoolerRampMode Ramp = crIdle;
    int Closed = 0, DisconnectedAll = 0, WindowClosed = 0;
    bool WindowLocked = false;

    bool HasCameraWorker() override { return Worker; }
    bool CameraConnected() override { return Connected; }
    // The camera is copied out even without a worker; only the result says that it does not count.
    bool GetCameraSnapshot(TImagingCamera& C) override {
        C = Cam;
        return Worker;
    }
    void QueueInt(int32_t Kind, int32_t Value) override { Queue.push_back({Kind, double(Value)}); }
    void QueueFloat(int32_t Kind, double Value) override { Queue.push_back({Kind, Value}); }
    void QueueBool(int32_t Kind, bool Flag) override { Queue.push_back({Kind, Flag ? 1.0 : 0.0}); }
    // Kept out of Queue, so a test that compares the whole queue is not disturbed by ramp
    // settings.
    void SetCoolerRamp(double Rate, bool Warm) override { Ramps.emplace_back(Rate, Warm); }
    void GetCoolerStatus(TCoolerStatus& S) override { S = Cooler; }
    TCoolerRampMode GetCoolerRamp(double& T) override {
        T = kNaN;
        return Ramp;
    }
    void Log(const std::string& Text) override { Logs.push_back(Text); }
    std::string SettingsFile() override { return File; }
    void SetCameraStatusText(const std::string& Text) override { StatusText = Text; }
    void LockWindowControls(bool Locked) override { WindowLocked = Locked; }
    void CloseCamera() override { ++Closed; }
    void DisconnectAll() override { ++DisconnectedAll; }
    void CloseWindow() override { ++WindowClosed; }
};

// A cooled camera with a gain value, an offset list, readout modes, streaming and USB bandwidth.
inline TImagingCamera CooledCamera() {
    TImagingCamera c;
    c.Info.Name = "Test Cam";
    c.Info.SensorName = "IMX571";
    c.Info.Width = 6248;
    c.Info.Height = 4176;
    c.Info.PixelSizeX = 3.76;
    c.Info.SensorType = 2;
    c.Info.MaxADU = 65535;
    c.Info.DriverInfo = "Test driver";
    c.Info.DriverVersion = "1.2";
    c.Caps.MaxBinX = 4;
    c.Caps.ExposureMin = 0.0001;
    c.Caps.ExposureMax = 3600;
    c.Caps.HasGain = true;
    c.Caps.GainMin = 0;
    c.Caps.GainMax = 500;
    c.Caps.HasOffset = true;
    // Makes Offset a position in Offsets: the value 1 set below means "High", not an offset of one
    // unit.
    c.Caps.OffsetIsIndex = true;
    c.Caps.Offsets = {"Low", "High"};
    c.Caps.ReadoutModes = {"Fast", "Quality"};
    c.Caps.HasTemperature = true;
    c.Caps.CanSetTemperature = true;
    c.Caps.CanStream = true;
    c.Caps.HasUsbBandwidth = true;
    c.Caps.UsbMin = 40;
    c.Caps.UsbMax = 100;
    c.Caps.UsbHigherIsFaster = true;
    c.Bin = 1;
    c.Gain = 100;
    c.Offset = 1;
    // Lies inside the 40 to 100 range, so a test can tell a saved value that differs from one the
    // camera already has.
    c.UsbBandwidth = 80;
    c.Description = "Test driver on 127.0.0.1";
    return c;
}

} // namespace imagingtest
