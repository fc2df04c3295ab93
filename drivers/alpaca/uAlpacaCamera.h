// The camera driver for an ASCOM Alpaca camera reached over HTTP: the sky simulator or any other
// Alpaca camera server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alpaca/uAlpacaClient.h"
#include "uCameraIntf.h"

class TAlpacaCamera : public TAstroCamera {
public:
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0;
    std::unique_ptr<TAlpacaDevice> Device; // while connected
    TAlpacaImageInfo ImageInfo;            // of the last download
    int32_t DownloadMs = 0;                // duration of the last download

    TAlpacaCamera(const std::string& AHost, int32_t APort, int32_t ADeviceNumber);
    ~TAlpacaCamera() override;

    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FConnected; }
    void ApplyFrame() override;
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

    // Reads of optional members: a device that answered with a refusal (an Alpaca error above 0
    // or an HTTP status) gives the default; a transfer failure or a malformed reply passes on.
    bool OptBool(const std::string& Method, bool Default);
    double OptFloat(const std::string& Method, double Default);

private:
    bool FConnected = false;
    void ReadInfo();
    TAlpacaDevice& Dev();
};
