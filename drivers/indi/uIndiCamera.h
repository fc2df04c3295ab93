// A camera device of an INDI server. Two connections to the same server: the control
// connection carries every property with BLOBs switched off, the BLOB connection only the image
// BLOBs. Images arrive as FITS BLOBs, video frames as raw ".stream" BLOBs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "indi/uIndiClient.h"
#include "uCameraIntf.h"

class TIndiCamera : public TAstroCamera {
public:
    std::string Host;
    int32_t Port = 7624;
    std::string Device;
    std::string BlobProperty = "CCD1";
    std::unique_ptr<TIndiClient> Client;
    std::unique_ptr<TIndiClient> BlobClient; // null when it could not be opened
    bool IsConnected = false;
    bool WeConnected = false;
    std::string GainProp, GainElem;
    std::string OffsetProp, OffsetElem;
    std::string IsoProp;
    bool Exposing = false;
    uint64_t StaleTick = 0;
    bool LoadConfig = true;

    TIndiCamera(const std::string& AHost, int32_t APort, const std::string& ADevice);
    ~TIndiCamera() override;

    void ApplyFrame() override;
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override;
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
    void StartStream(double Seconds) override;
    void StopStream() override;
    void SetStreamExposure(double Seconds) override;
    bool GetStreamFrame(TQXFrame& Frame, int32_t TimeoutMs) override;
    void FetchLog(std::vector<std::string>& Lines) override;

    void CheckAlive();
    double NumberOr(const std::string& Prop, const std::string& Elem, double Default);
    bool EnsureSwitch(const std::string& Prop, const std::string& Elem);
    bool EnsureFirstSwitch(const std::string& Prop, const std::vector<std::string>& Candidates);
    void SelectRawCaptureFormat();
    void ReadCameraInfo();
    TIndiClient* ImageClient() const { return BlobClient ? BlobClient.get() : Client.get(); }
};

// Reads a FITS image held in memory into Frame with the FITS reader; its failures become
// ECameraError.
void DecodeIndiFits(const uint8_t* Data, size_t Size, TQXFrame& Frame);
