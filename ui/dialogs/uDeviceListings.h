// Everything the connect and settings dialogs list or ask of the drivers, behind one seam: the
// default object calls the drivers' own functions; tests hand in loopback discovery targets or
// a scripted ASCOM registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alpaca/uAlpacaDiscovery.h"
#include "ascom/uAscomCom.h"
#include "syscam/uSysCamera.h"
#include "uSdkLoader.h"

class TDeviceListings {
public:
    TDeviceListings();
    virtual ~TDeviceListings();

    // System cameras.
    virtual TSysCamDevices ListSysCameras();
    virtual TSysCamProbe ProbeSysCamera(const std::string& Path);
    virtual bool SysCamHasSettingsDialog();
    virtual bool ShowSysCamSettings(const std::string& Path, const std::string& Name);
    virtual std::string SysCamBackendName();
    // Vendor cameras.
    virtual TNativeCamArray ListAsiCameras();
    virtual TNativeCamArray ListQhyCameras();
    // ASCOM drivers through COM.
    virtual bool AscomChooserAvailable();
    virtual void ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType);
    virtual std::string AscomChoose(const std::string& DeviceType, const std::string& Current);
    virtual void AscomSetupDialog(const std::string& ProgID);
    // INDI.
    virtual std::vector<std::string> ListIndiCameras(const std::string& Host, int32_t Port,
                                                     int32_t TimeoutMs);
    virtual std::vector<std::string> ListIndiDevices(const std::string& Host, int32_t Port, int32_t Mask,
                                                     const std::string& Property, int32_t TimeoutMs);
    // Alpaca discovery and management.
    virtual void AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs);
    virtual void AlpacaConfiguredDevices(TAlpacaDeviceInfoArray& Devices, const std::string& Host,
                                         int32_t Port, const std::string& DeviceType);

    // Where discovery sends its request; the system's interfaces unless a test sets its own.
    TDiscoveryTargets* Targets = nullptr;
    // The machine's ASCOM registrations unless a test sets its own.
    TAscomRegistryReader* Registry = nullptr;

private:
    std::unique_ptr<TSystemDiscoveryTargets> FSystemTargets;
};

// The listings the dialogs use when their caller names none.
TDeviceListings& DefaultDeviceListings();
