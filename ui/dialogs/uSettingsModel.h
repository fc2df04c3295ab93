// The program settings dialog without its widgets: language and GUI scale, capture folder,
// start-up profile and format, the instruments connected at start-up with the protocol used to
// find them, and the ASTAP location with field of view and search radius.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uDeviceListings.h"
#include "uUserPrompts.h"

class TQxCustomIniFile;

struct TSettingsValues {
    std::string CaptureFolder;
    int32_t CaptureFormat = 0; // 0 FITS frames, 1 one SER video
    bool CaptureLocked = false;
    std::string AstapPath;
    double FieldOfView = 0; // degrees; 0 = computed
    double SearchRadius = 30;
};

struct TDevChoice {
    int32_t Kind = -1; // 2 Alpaca, 3 ASCOM, 4 INDI; -1 none
    std::string ProgID;
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0;
    std::string DeviceName;
    std::string Text;
};
using TDevChoiceArray = std::vector<TDevChoice>;

std::string DevChoiceText(const TDevChoice& C);
bool SameDevChoice(const TDevChoice& A, const TDevChoice& B);
// 0 ASCOM, 1 Alpaca, 2 INDI; -1 for any other kind.
int32_t ProtocolIndex(int32_t Kind);

class TSettingsModel {
public:
    // CreateSettingsDialog: the dialog filled from the settings file and the record.
    TSettingsModel(const TSettingsValues& Values, TDeviceListings& ALists, TUserPrompts& APrompts,
                   const std::string& ASettingsFile = "");

    // General.
    int32_t LanguageIndex = 0;
    std::string LoadedLanguage;
    int32_t GuiScale = 100, LoadedGuiScale = 100;
    // Files.
    std::string CaptureFolder;
    std::vector<std::string> Profiles; // "(none)" first
    int32_t ProfileIndex = 0;
    int32_t CaptureFormat = 0;
    bool FilesLocked = false;
    // Instruments.
    bool Changed = false;
    bool Updating = false;
    int32_t Protocol = 3;
    std::string Server;
    int32_t Port = 11111;
    bool ServerVisible = true;
    std::string FindInfo;
    bool AutoConnect = false;
    TDevChoice Loaded[4], Selected[4];
    bool StartupFlag[4] = {false, false, false, false};
    TDevChoiceArray Found[3][4]; // by protocol index and kind
    TDevChoiceArray Entries[4];  // behind the device lists; list line n + 1 is entry n
    std::vector<std::string> Lists[4];
    int32_t ListIndex[4] = {0, 0, 0, 0};
    std::string AlpacaServer = "127.0.0.1", IndiServer = "localhost";
    int32_t AlpacaPort = 11111, IndiPort = 7624;
    // Plate solving.
    std::string AstapPath;
    double FieldOfView = 0, SearchRadius = 30;
    bool LoadFailed = false;

    std::string SettingsFile;

    void ProtocolChange(int32_t Index);
    // Kind -1 for the server or port fields, 0..3 for a device list.
    void DevicesChange(int32_t Kind);
    void FindClick(const std::string& Caption);
    void ShowProtocol();
    void FillDeviceCombos();

    // EditProgramSettings after OK: writes language, scale, profile and the instruments, fills
    // the record. False (nothing claimed saved) when the settings file cannot be written.
    bool Apply(TSettingsValues& Values, bool& Restart);

private:
    void LoadDevices(const TQxCustomIniFile& Ini);
    void SaveDevices(TQxCustomIniFile& Ini);
    void StoreServer();
    void FindAscom();
    void FindAlpaca();
    void FindIndi();
    TDeviceListings& FLists;
    TUserPrompts& FPrompts;
};
