// A camera reached through an installed ASCOM camera driver, every call late-bound by member
// name. There is no video stream and no USB bandwidth control.
#pragma once

#include <string>
#include <vector>

#include "ascom/uAscomCom.h"
#include "uCameraIntf.h"

class TAscomCamera : public TAstroCamera {
public:
    std::string ProgID;
    TOleVariant Driver;
    bool IsConnected = false;
    bool ComInitialized = false;

    explicit TAscomCamera(const std::string& AProgID) : ProgID(AProgID) {}

    void ApplyFrame() override;
    void ThreadAttach() override;
    void ThreadDetach() override;
    bool NeedsMessagePump() override { return true; }
    std::string GetDescription() override { return "ASCOM " + ProgID; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    void SetGain(int32_t Value) override;
    void SetOffset(int32_t Value) override;
    void SetReadoutMode(int32_t Index) override;
    void SetCooler(bool On) override;
    void SetTargetTemperature(double Celsius) override;
    void GetCoolerStatus(TCoolerStatus& Status) override;
    void StartExposure(double Seconds, bool Light) override;
    void AbortExposure() override;
    bool ImageReady() override;
    int32_t CameraState() override;
    void DownloadFrame(TQXFrame& Frame) override;

    // Reads of optional members: a refusal (an ASCOM error that is no disconnection) or a value
    // that does not convert gives the default; a disconnection passes on.
    bool GetBool(const std::string& Name, bool Default);
    int32_t GetInt(const std::string& Name, int32_t Default);
    double GetFloat(const std::string& Name, double Default);
    std::string GetStr(const std::string& Name, const std::string& Default);
    std::vector<std::string> GetStrings(const std::string& Name);

private:
    void ReadInfo();
};

// "Driver %s is not registered for 64-bit programs (probably a 32-bit driver). ..." or "Cannot
// create driver %s: %s", for a failed creation of the driver object.
std::string AscomCreateFailureText(const std::string& ProgID, const std::exception& E);
