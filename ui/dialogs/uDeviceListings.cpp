/*
 * Forwards each query to the driver function of the same name and hands back what it returns, so a
 * subclass can override one query and leave the others real. Nothing is cached or caught: a
 * repeated call asks the drivers again, and an exception reaches the dialog model that asked.
 * Targets and Registry are looked at during the call, so they may be set after construction.
 */
#include "uDeviceListings.h"

#include "indi/uIndiClient.h"
#include "vendor/uAsiCamera.h"
#include "vendor/uQhyCamera.h"

TDeviceListings::TDeviceListings() : FSystemTargets(std::make_unique<TSystemDiscoveryTargets>()) {}
TDeviceListings::~TDeviceListings() = default;

TSysCamDevices TDeviceListings::ListSysCameras() {
    // The leading :: matters: without it the name would find this method itself and recurse
    // without end.
    return ::ListSysCameras();
}
TSysCamProbe TDeviceListings::ProbeSysCamera(const std::string& Path) {
    return ::ProbeSysCamera(Path);
}
bool TDeviceListings::SysCamHasSettingsDialog() {
    return ::SysCamHasSettingsDialog();
}
bool TDeviceListings::ShowSysCamSettings(const std::string& Path, const std::string& Name) {
    return ::ShowSysCamSettings(Path, Name, nullptr);
}
std::string TDeviceListings::SysCamBackendName() {
    return ::SysCamBackendName();
}
TNativeCamArray TDeviceListings::ListAsiCameras() {
    return ::ListAsiCameras();
}
TNativeCamArray TDeviceListings::ListQhyCameras() {
    return ::ListQhyCameras();
}
bool TDeviceListings::AscomChooserAvailable() {
    return ::AscomChooserAvailable();
}
void TDeviceListings::ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType) {
    // A null Registry selects the overload without a reader. A reader that is set is only borrowed
    // and must outlive the call.
    if (Registry)
        ::ListAscomDrivers(List, DeviceType, *Registry);
    else
        ::ListAscomDrivers(List, DeviceType);
}
std::string TDeviceListings::AscomChoose(const std::string& DeviceType, const std::string& Current) {
    return ::AscomChoose(DeviceType, Current);
}
void TDeviceListings::AscomSetupDialog(const std::string& ProgID) {
    ::AscomSetupDialog(ProgID);
}
std::vector<std::string> TDeviceListings::ListIndiCameras(const std::string& Host, int32_t Port,
                                                          int32_t TimeoutMs) {
    return ::ListIndiCameras(Host, Port, TimeoutMs);
}
std::vector<std::string> TDeviceListings::ListIndiDevices(const std::string& Host, int32_t Port, int32_t Mask,
                                                          const std::string& Property, int32_t TimeoutMs) {
    return ::ListIndiDevices(Host, Port, Mask, Property, TimeoutMs);
}
// Targets wins when set; otherwise the object made in the constructor serves, so there is
// something to dereference in both cases.
void TDeviceListings::AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs) {
    ::AlpacaDiscover(Servers, TimeoutMs, Targets ? *Targets : *FSystemTargets);
}
void TDeviceListings::AlpacaConfiguredDevices(TAlpacaDeviceInfoArray& Devices, const std::string& Host,
                                              int32_t Port, const std::string& DeviceType) {
    ::AlpacaConfiguredDevices(Devices, Host, Port, DeviceType);
}

TDeviceListings& DefaultDeviceListings() {
    // Built on the first call and shared by its callers, so Targets or Registry set on it affects
    // them all.
    static TDeviceListings Listings;
    return Listings;
}
