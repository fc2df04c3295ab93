// The connect dialog without its widgets: how one camera, mount, filter wheel or focuser is
// reached, what each interface lists, the saved choice in the settings file and the factories
// that turn the choice into a new driver. The Qt form TfrmConnect shows this state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uDeviceIntf.h"
#include "uDeviceListings.h"
#include "uUserPrompts.h"

enum TInterfaceKind : int32_t {
    ikSimMono = 0,
    ikSimColor = 1,
    ikAlpaca = 2,
    ikAscom = 3,
    ikIndi = 4,
    ikAsi = 5,
    ikQhy = 6,
    ikSystemCam = 7,
};

enum TConnectGroup : int32_t {
    cgSystem = 0,
    cgNative = 1,
    cgAscom = 2,
    cgAlpaca = 3,
    cgIndi = 4,
    cgSimulator = 5,
};

// The section of a device kind: the base name for the camera, else base + ".Mount", ".Wheel"
// or ".Focuser".
std::string DeviceSectionName(int32_t Kind, const std::string& Base);
// "Camera", "Telescope", "FilterWheel", "Focuser" (ASCOM and Alpaca device types).
std::string AscomTypeName(int32_t Kind);
// The caption of a group box.
std::string ConnectGroupCaption(TConnectGroup Group);
// Settings ports and numbers read through a spin edit's range; unreadable text takes Default.
int32_t ClampInt(int32_t Value, int32_t Min, int32_t Max);

class TConnectModel {
public:
    struct TEntry {
        std::string Text;
        TConnectGroup Group;
    };

    // Builds the dialog for a kind (0 camera .. 3 focuser) and loads the saved choice from
    // SettingsFile (the program's settings file when empty).
    TConnectModel(int32_t AKind, TDeviceListings& ALists, TUserPrompts& APrompts,
                  const std::string& ASettingsFile = "");

    int32_t Kind;
    std::string Caption;
    std::vector<TEntry> Entries;
    int32_t InterfaceIndex = -1;
    int32_t VendorKind = ikAsi;
    bool Showing = false;

    // Saved values of the "Native" and "System" sections.
    std::string SavedAsi, SavedQhy, SavedQhyFilters = "L,R,G,B,Ha,OIII,SII";
    std::string SavedSysPath, SavedSysName, SavedSysFormat;
    bool SavedSysMono = false;

    // System camera group.
    TSysCamDevices SysCameras;
    int32_t SysIndex = -1;
    TSysCamFormats SysFormats;
    std::string ProbedPath;
    std::vector<std::string> SysFormatItems;
    int32_t SysFormatIndex = -1;
    bool SysMono = false;
    bool SysSettingsVisible = false;
    std::string SysInfo;

    // Vendor camera group; in the filter-wheel dialog the QHY wheel's filter list.
    TNativeCamArray NativeCams;
    std::vector<int32_t> NativeKinds;
    int32_t NativeIndex = -1;
    std::string NativeInfo;
    bool QhyWheelMode = false;
    std::vector<std::string> QhyPresets;
    std::string QhyFilterText;

    // ASCOM group.
    std::vector<std::string> AscomItems, AscomProgIDs;
    int32_t AscomIndex = -1;
    bool AscomButtonsEnabled = false;
    std::string AscomInfo;

    // Alpaca group.
    std::string AlpacaHost = "127.0.0.1";
    int32_t AlpacaPort = 11111;
    int32_t AlpacaDevice = 0;
    std::vector<std::string> AlpacaLines;
    TAlpacaDeviceInfoArray AlpacaRecords;
    int32_t AlpacaIndex = -1;

    // INDI group.
    std::string IndiHost = "localhost";
    int32_t IndiPort = 7624;
    std::string IndiDevice = "CCD Simulator";
    std::vector<std::string> IndiDevices;
    bool IndiLoadConfig = true;
    std::string IndiInfo;

    // Simulator group.
    std::vector<std::string> SimItems;
    int32_t SimIndex = -1;
    bool SimSensorVisible = true;
    std::string SimInfo;

    std::string SettingsFile;

    TConnectGroup CurrentGroup() const;
    int32_t CurrentInterfaceKind() const;
    void SelectInterfaceKind(int32_t K);
    // After a change of the interface list; scans an empty list once the dialog shows.
    void InterfaceClick();
    void FormShown();

    void SysScanClick();
    void SysCameraChange();
    void SysSettingsClick();
    std::string SelectedSysPath() const;
    std::string SelectedSysName() const;
    std::string SelectedSysFormat() const;
    void NativeScanClick();
    std::string SelectedNativeId() const;
    void FillAscomList(const std::string& ProgID);
    void ChooserClick();
    void AscomSetupClick();
    std::string SelectedProgID() const;
    void IndiListClick();
    void DiscoverClick();
    void DeviceClick();

    // The settings file: an unreadable file or a failed write is shown with its name and
    // reason; SaveChoice answers whether the choice reached the disk.
    void LoadChoice();
    bool SaveChoice();

    // The factories; the caller owns the result, which may be null.
    std::unique_ptr<TAstroCamera> CreateCamera() const;
    std::unique_ptr<TAstroDevice> CreateDevice() const;

private:
    TDeviceListings& FLists;
    TUserPrompts& FPrompts;
    std::string SysInfoText() const;
    void AddEntry(const std::string& Text, TConnectGroup Group);
};

// The saved choice re-created without a dialog: nothing is scanned and nothing written.
std::unique_ptr<TAstroCamera> SavedCamera(TUserPrompts& Prompts, const std::string& SettingsFile = "");
std::unique_ptr<TAstroDevice> SavedDevice(int32_t Kind, TUserPrompts& Prompts,
                                          const std::string& SettingsFile = "");
