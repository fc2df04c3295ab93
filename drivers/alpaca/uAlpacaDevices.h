// Device drivers for ASCOM Alpaca telescopes, focusers and filter wheels, each over its own
// TAlpacaDevice.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alpaca/uAlpacaClient.h"
#include "uDeviceIntf.h"
#include "uMountCommon.h"

// Connects a device again when a restarted server refuses it as not connected, and repeats the
// operation once; keeps the log lines that say so until the worker fetches them.
class TAlpacaRevival {
public:
    template <class F>
    auto Run(TAlpacaDevice& Device, bool Connected, const char* What, F&& Operation) -> decltype(Operation());
    void FetchLog(std::vector<std::string>& Lines);

private:
    std::vector<std::string> FLog;
};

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

    void FetchLog(std::vector<std::string>& Lines) override { FRevival.FetchLog(Lines); }

private:
    bool FConnected = false;
    TAlpacaRevival FRevival;
    TAlpacaDevice& Dev();
    void ReadStatus(TMountStatus& Status);
    void StartAxis(int32_t Direction, bool On, int32_t RateIndex);
    // Operation on the device, repeated once after connecting again when the server forgot it.
    template <class F> auto Again(const char* What, F&& Operation) {
        return FRevival.Run(Dev(), FConnected, What, std::forward<F>(Operation));
    }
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

    void FetchLog(std::vector<std::string>& Lines) override { FRevival.FetchLog(Lines); }

private:
    bool FConnected = false;
    TAlpacaRevival FRevival;
    TAlpacaDevice& Dev();
    // Operation on the device, repeated once after connecting again when the server forgot it.
    template <class F> auto Again(const char* What, F&& Operation) {
        return FRevival.Run(Dev(), FConnected, What, std::forward<F>(Operation));
    }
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

    void FetchLog(std::vector<std::string>& Lines) override { FRevival.FetchLog(Lines); }

private:
    bool FConnected = false;
    TAlpacaRevival FRevival;
    TAlpacaDevice& Dev();
    // Operation on the device, repeated once after connecting again when the server forgot it.
    template <class F> auto Again(const char* What, F&& Operation) {
        return FRevival.Run(Dev(), FConnected, What, std::forward<F>(Operation));
    }
};
