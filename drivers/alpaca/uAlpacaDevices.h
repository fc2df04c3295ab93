// Device drivers for ASCOM Alpaca telescopes, focusers and filter wheels, each over its own
// TAlpacaDevice.
#pragma once

#include <memory>
#include <string>

#include "alpaca/uAlpacaClient.h"
#include "uDeviceIntf.h"
#include "uMountCommon.h"

// Reads of optional members take their default only when the device answered with a refusal;
// a transfer failure or a malformed reply fails the operation, so a timed-out "slewing" or
// "atpark" is never reported as "not slewing" or "not parked".

class TAlpacaMount : public TAstroMount {
public:
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0;
    std::unique_ptr<TAlpacaDevice> Device;
    TMountRates Rates;

    TAlpacaMount(const std::string& AHost, int32_t APort, int32_t ADeviceNumber);
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FConnected; }

    void GetStatus(TMountStatus& Status) override;
    void SlewTo(double RA, double Dec) override;
    void SyncTo(double RA, double Dec) override;
    void AbortSlew() override;
    void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) override;
    void PulseGuide(int32_t Direction, int32_t DurationMs) override;
    void SetTracking(bool On) override;
    void SetTrackingRate(int32_t Index) override;
    void Park() override;
    void Unpark() override;
    void FindHome() override;

private:
    bool FConnected = false;
    TAlpacaDevice& Dev();
};

class TAlpacaFocuser : public TAstroFocuser {
public:
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0;
    std::unique_ptr<TAlpacaDevice> Device;

    TAlpacaFocuser(const std::string& AHost, int32_t APort, int32_t ADeviceNumber);
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FConnected; }

    void Move(int32_t Value) override;
    void GetStatus(TFocuserStatus& Status) override;
    void Halt() override;
    void SetTempComp(bool On) override;

private:
    bool FConnected = false;
    TAlpacaDevice& Dev();
};

class TAlpacaFilterWheel : public TAstroFilterWheel {
public:
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0;
    std::unique_ptr<TAlpacaDevice> Device;

    TAlpacaFilterWheel(const std::string& AHost, int32_t APort, int32_t ADeviceNumber);
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return FConnected; }

    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;

private:
    bool FConnected = false;
    TAlpacaDevice& Dev();
};
