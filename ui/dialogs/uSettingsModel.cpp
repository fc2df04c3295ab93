/*
 * Reads the settings file into plain fields, lets the form change them and writes them back on
 * Apply. For the instruments, a search fills Found by protocol and kind, FillDeviceCombos merges
 * that with the loaded and selected choices into Entries and Lists, and DevicesChange turns a
 * picked list line back into Selected, which SaveDevices stores. Server and Port are one pair of
 * fields shared by Alpaca and INDI, so StoreServer has to run before the protocol changes.
 * Updating is set while lists are refilled, so that change events raised by the refill are
 * ignored.
 */
#include "uSettingsModel.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/printf.h>

#include "uAppPaths.h"
#include "uCommon.h"
#include "uConnectModel.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace {
// Indexed by device kind, in the same order as Loaded, Selected and the other arrays of four.
const char* kStartupKeys[4] = {"Camera", "Mount", "Wheel", "Focuser"};
const int32_t kProtocolKinds[3] = {ikAscom, ikAlpaca, ikIndi};

bool IsProtocol(int32_t Kind) {
    return Kind == ikAscom || Kind == ikAlpaca || Kind == ikIndi;
}
} // namespace

std::string DevChoiceText(const TDevChoice& C) {
    switch (C.Kind) {
    case ikAlpaca:
        return fmt::sprintf("%s:%d  #%d", C.Host, C.Port, C.DeviceNumber);
    case ikAscom:
        return C.ProgID;
    case ikIndi:
        return C.DeviceName;
    default:
        return "";
    }
}

// Compares what identifies a device and ignores Text, so a found device equals its saved copy
// despite another caption. Hosts and ProgIDs ignore case, INDI device names do not. Two "none"
// choices are not the same, which keeps them from matching a list entry.
bool SameDevChoice(const TDevChoice& A, const TDevChoice& B) {
    if (A.Kind != B.Kind) return false;
    switch (A.Kind) {
    case ikAlpaca:
        return AsciiSameText(A.Host, B.Host) && A.Port == B.Port && A.DeviceNumber == B.DeviceNumber;
    case ikAscom:
        return AsciiSameText(A.ProgID, B.ProgID);
    case ikIndi:
        return AsciiSameText(A.Host, B.Host) && A.Port == B.Port && A.DeviceName == B.DeviceName;
    default:
        return false;
    }
}

int32_t ProtocolIndex(int32_t Kind) {
    switch (Kind) {
    case ikAscom:
        return 0;
    case ikAlpaca:
        return 1;
    case ikIndi:
        return 2;
    default:
        return -1;
    }
}

// The order of the steps counts: LoadDevices sets Protocol, Loaded and Selected, which
// ShowProtocol then needs to fill the lists. With ASCOM as the protocol, this already lists the
// installed drivers.
TSettingsModel::TSettingsModel(const TSettingsValues& Values, TDeviceListings& ALists, TUserPrompts& APrompts,
                               const std::string& ASettingsFile)
    : SettingsFile(ASettingsFile.empty() ? ConfigFile() : ASettingsFile), FLists(ALists), FPrompts(APrompts) {
    std::unique_ptr<TQxIniFile> ini;
    try {
        ini = std::make_unique<TQxIniFile>(SettingsFile);
    } catch (const std::exception& E) {
        LoadFailed = true;
        FPrompts.Error(
            Translate("Program settings"),
            fmt::sprintf(Translate("The settings file %s cannot be read: %s"), SettingsFile, E.what()));
        ini = std::make_unique<TQxIniFile>(""); // an empty file: every default
    }
    GuiScale = LoadedGuiScale = std::clamp(ini->ReadInteger("View", "GuiScale", 100), 75, 200);
    std::string profile = ini->ReadString("Startup", "Profile", "");
    Profiles = {Translate("(none)")};
    auto sections = ini->ReadSections();
    std::sort(sections.begin(), sections.end(), [](const std::string& A, const std::string& B) {
        return AsciiLowerCase(A) < AsciiLowerCase(B);
    });
    // The prefix is matched without regard to case and cut off: "profile.Moon" is listed as
    // "Moon".
    for (const auto& s : sections)
        if (s.size() >= 8 && AsciiSameText(s.substr(0, 8), "Profile.")) Profiles.push_back(s.substr(8));
    ProfileIndex = 0;
    if (!profile.empty()) {
        auto it = std::find(Profiles.begin() + 1, Profiles.end(), profile);
        if (it == Profiles.end()) {
            Profiles.push_back(profile);
            ProfileIndex = int32_t(Profiles.size() - 1);
        } else
            ProfileIndex = int32_t(it - Profiles.begin());
    }
    LoadDevices(*ini);
    LoadedLanguage = LoadFailed ? "en" : ReadLanguage(SettingsFile);
    // An unknown language code gives a negative index, which becomes the first language.
    LanguageIndex = std::max(::LanguageIndex(LoadedLanguage), 0);
    CaptureFolder = Values.CaptureFolder;
    CaptureFormat = std::clamp(Values.CaptureFormat, 0, 1);
    FilesLocked = Values.CaptureLocked;
    ShowProtocol();
    AstapPath = Values.AstapPath;
    // NaN passes through std::clamp unchanged, so values that are not finite are replaced first: 0
    // here, 30 for the radius.
    FieldOfView = std::isfinite(Values.FieldOfView) ? std::clamp(Values.FieldOfView, 0.0, 30.0) : 0;
    SearchRadius = std::isfinite(Values.SearchRadius) ? std::clamp(Values.SearchRadius, 1.0, 180.0) : 30;
}

// The shared servers are read first because they are the defaults for each device's own Host and
// Port. Ports are forced into 1..65535, so a saved 70000 becomes 65535.
void TSettingsModel::LoadDevices(const TQxCustomIniFile& Ini) {
    AlpacaServer = Ini.ReadString("Alpaca", "Host", "127.0.0.1");
    AlpacaPort = ClampInt(Ini.ReadInteger("Alpaca", "Port", 11111), 1, 65535);
    IndiServer = Ini.ReadString("INDI", "Host", "localhost");
    IndiPort = ClampInt(Ini.ReadInteger("INDI", "Port", 7624), 1, 65535);
    for (int32_t k = 0; k < 4; ++k) {
        TDevChoice c;
        c.Kind = Ini.ReadInteger(DeviceSectionName(k, "Connect"), "Interface", ikAlpaca);
        if (c.Kind == ikAlpaca) {
            std::string s = DeviceSectionName(k, "Alpaca");
            c.Host = Ini.ReadString(s, "Host", AlpacaServer);
            c.Port = ClampInt(Ini.ReadInteger(s, "Port", AlpacaPort), 1, 65535);
            c.DeviceNumber = ClampInt(Ini.ReadInteger(s, "Device", 0), 0, 99);
        } else if (c.Kind == ikAscom) {
            c.ProgID = Ini.ReadString(DeviceSectionName(k, "ASCOM"), "ProgID", "");
            // Without a ProgID there is nothing to connect to, so the choice counts as none; an
            // INDI choice without a device name is treated alike.
            if (c.ProgID.empty()) c.Kind = -1;
        } else if (c.Kind == ikIndi) {
            std::string s = DeviceSectionName(k, "INDI");
            c.Host = Ini.ReadString(s, "Host", IndiServer);
            c.Port = ClampInt(Ini.ReadInteger(s, "Port", IndiPort), 1, 65535);
            c.DeviceName = Ini.ReadString(s, "Device", "");
            if (c.DeviceName.empty()) c.Kind = -1;
        }
        c.Text = DevChoiceText(c);
        Loaded[k] = c;
        // A start-up flag counts only with a usable protocol choice; a saved simulator or vendor
        // camera leaves it off. Loaded keeps the choice even then, so the list can still offer it.
        StartupFlag[k] = Ini.ReadBool("Startup", kStartupKeys[k], false) && IsProtocol(c.Kind);
        Selected[k] = StartupFlag[k] ? c : TDevChoice{};
    }
    // The saved search protocol comes first, then the camera's own interface.
    int32_t p = Ini.ReadInteger("Startup", "Interface", -1);
    if (!IsProtocol(p)) p = Loaded[0].Kind;
    // Without a saved protocol: Alpaca, since this platform has no COM drivers.
    Protocol = IsProtocol(p) ? p : int32_t(ikAlpaca);
    AutoConnect = Ini.ReadBool("Startup", "AutoConnect", false);
}

// Loads the shared Server and Port fields from the protocol's own pair. ASCOM has no server, so
// the fields keep their old contents and are hidden.
void TSettingsModel::ShowProtocol() {
    Updating = true;
    ServerVisible = Protocol != ikAscom;
    if (Protocol == ikAlpaca) {
        Server = AlpacaServer;
        Port = AlpacaPort;
    } else if (Protocol == ikIndi) {
        Server = IndiServer;
        Port = IndiPort;
    }
    FindInfo.clear();
    // The registered drivers are listed on the first switch to ASCOM; later switches reuse the
    // result unless it was empty for all four kinds.
    if (Protocol == ikAscom) {
        bool any = false;
        for (int32_t k = 0; k < 4; ++k)
            any = any || !Found[0][k].empty();
        if (!any) FindAscom();
    }
    FillDeviceCombos();
    Updating = false;
}

// Rebuilds the lists for the current protocol. A selection made under another protocol stays in
// Selected, although its list shows "(none)".
void TSettingsModel::FillDeviceCombos() {
    int32_t pi = ProtocolIndex(Protocol);
    for (int32_t k = 0; k < 4; ++k) {
        TDevChoiceArray& e = Entries[k];
        e.clear();
        // The first of two equal choices stays. Found devices are added first, so their caption
        // with the driver's description wins over the plain text of a loaded choice.
        auto add = [&](const TDevChoice& c) {
            for (const auto& x : e)
                if (SameDevChoice(x, c)) return;
            e.push_back(c);
        };
        if (pi >= 0)
            for (const auto& c : Found[pi][k])
                add(c);
        if (Loaded[k].Kind == Protocol) add(Loaded[k]);
        if (Selected[k].Kind == Protocol) add(Selected[k]);
        Lists[k] = {Translate("(none)")};
        ListIndex[k] = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            Lists[k].push_back(e[i].Text);
            if (SameDevChoice(e[i], Selected[k])) ListIndex[k] = int32_t(i + 1);
        }
    }
}

// Keeps the typed server for its protocol; under ASCOM the hidden fields belong to neither and are
// not stored.
void TSettingsModel::StoreServer() {
    if (Protocol == ikAlpaca) {
        AlpacaServer = TrimText(Server);
        AlpacaPort = ClampInt(Port, 1, 65535);
    } else if (Protocol == ikIndi) {
        IndiServer = TrimText(Server);
        IndiPort = ClampInt(Port, 1, 65535);
    }
}

void TSettingsModel::ProtocolChange(int32_t Index) {
    if (Updating) return;
    // Must come before Protocol changes, or the address typed for the old protocol would be stored
    // under the new one.
    StoreServer();
    Protocol = kProtocolKinds[std::clamp(Index, 0, 2)];
    Changed = true;
    ShowProtocol();
}

void TSettingsModel::DevicesChange(int32_t Kind) {
    if (Updating) return;
    Changed = true;
    if (Kind < 0 || Kind > 3) return;
    int32_t i = ListIndex[Kind];
    Selected[Kind] =
        i >= 1 && i <= int32_t(Entries[Kind].size()) ? Entries[Kind][size_t(i - 1)] : TDevChoice{};
}

// Without the chooser the earlier results stay and only the info text changes.
void TSettingsModel::FindAscom() {
    if (!FLists.AscomChooserAvailable()) {
        FindInfo = Translate("(ASCOM Platform is not installed)");
        return;
    }
    for (int32_t k = 0; k < 4; ++k) {
        Found[0][k].clear();
        TAscomDriverArray drivers;
        FLists.ListAscomDrivers(drivers, AscomTypeName(k));
        for (const auto& d : drivers) {
            TDevChoice c;
            c.Kind = ikAscom;
            c.ProgID = d.ProgID;
            c.Text = fmt::sprintf("%s   [%s]", d.Description, d.ProgID);
            Found[0][k].push_back(c);
        }
    }
}

void TSettingsModel::FindAlpaca() {
    for (auto& f : Found[1])
        f.clear();
    TAlpacaServerArray servers;
    FLists.AlpacaDiscover(servers, 1500);
    std::string typed = TrimText(Server);
    // The typed server is asked even if discovery did not find it, for instance because it lies
    // outside the local network. One that was found at the same address and port is not asked
    // twice.
    if (!typed.empty()) {
        bool known = false;
        for (const auto& s : servers)
            known = known || (AsciiSameText(s.Address, typed) && s.Port == Port);
        if (!known) servers.push_back({typed, Port});
    }
    int32_t count = 0;
    for (const auto& s : servers) {
        TAlpacaDeviceInfoArray devs;
        // A server that fails to answer is skipped, so the devices of the others are still listed.
        try {
            FLists.AlpacaConfiguredDevices(devs, s.Address, s.Port, "");
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& d : devs)
            for (int32_t k = 0; k < 4; ++k)
                if (AsciiSameText(d.DeviceType, AscomTypeName(k))) {
                    TDevChoice c;
                    c.Kind = ikAlpaca;
                    c.Host = d.Host;
                    c.Port = d.Port;
                    c.DeviceNumber = d.DeviceNumber;
                    c.Text = fmt::sprintf("%s   [%s:%d  #%d]", d.DeviceName, d.Host, d.Port, d.DeviceNumber);
                    Found[1][k].push_back(c);
                    ++count;
                }
    }
    FindInfo = fmt::sprintf(Translate("Found: %d"), count);
}

void TSettingsModel::FindIndi() {
    std::string host = TrimText(Server);
    // The order is that of the device kinds, since the index becomes k below. All four queries
    // finish before a result is cleared, so an exception leaves the previous lists whole.
    std::vector<std::string> names[4] = {
        FLists.ListIndiCameras(host, Port, 3000),
        FLists.ListIndiDevices(host, Port, 1, "EQUATORIAL_EOD_COORD", 3000),
        FLists.ListIndiDevices(host, Port, 16, "FILTER_SLOT", 3000),
        FLists.ListIndiDevices(host, Port, 8, "ABS_FOCUS_POSITION", 3000),
    };
    int32_t count = 0;
    for (int32_t k = 0; k < 4; ++k) {
        Found[2][k].clear();
        for (const auto& n : names[k]) {
            TDevChoice c;
            c.Kind = ikIndi;
            c.Host = host;
            c.Port = Port;
            c.DeviceName = n;
            c.Text = n;
            Found[2][k].push_back(c);
            ++count;
        }
    }
    FindInfo = fmt::sprintf(Translate("Found: %d"), count);
}

void TSettingsModel::FindClick(const std::string& Caption) {
    StoreServer();
    try {
        // The guard lives inside the try block, so the busy state ends before the error prompt
        // opens.
        TBusyGuard busy(FPrompts);
        if (Protocol == ikAscom)
            FindAscom();
        else if (Protocol == ikAlpaca)
            FindAlpaca();
        else
            FindIndi();
    } catch (const std::exception& E) {
        FindInfo.clear();
        FPrompts.Error(Caption, E.what());
    }
    // The lists are refilled after a failure too, because a search may have cleared part of Found
    // before it threw.
    Updating = true;
    FillDeviceCombos();
    Updating = false;
}

void TSettingsModel::SaveDevices(TQxCustomIniFile& Ini) {
    Ini.WriteBool("Startup", "AutoConnect", AutoConnect);
    // With the instruments untouched, their keys stay as they are in the file; AutoConnect has no
    // part in Changed and is written before this test.
    if (!Changed) return;
    StoreServer();
    Ini.WriteInteger("Startup", "Interface", Protocol);
    for (int32_t k = 0; k < 4; ++k) {
        const TDevChoice& c = Selected[k];
        bool chosen = IsProtocol(c.Kind);
        Ini.WriteBool("Startup", kStartupKeys[k], chosen);
        // Only the start-up flag is cleared for "(none)"; the device's saved connection remains
        // for a later use.
        if (!chosen) continue;
        Ini.WriteInteger(DeviceSectionName(k, "Connect"), "Interface", c.Kind);
        if (c.Kind == ikAlpaca) {
            std::string s = DeviceSectionName(k, "Alpaca");
            Ini.WriteString(s, "Host", c.Host);
            Ini.WriteInteger(s, "Port", c.Port);
            Ini.WriteInteger(s, "Device", c.DeviceNumber);
        } else if (c.Kind == ikAscom)
            Ini.WriteString(DeviceSectionName(k, "ASCOM"), "ProgID", c.ProgID);
        else {
            std::string s = DeviceSectionName(k, "INDI");
            Ini.WriteString(s, "Host", c.Host);
            Ini.WriteInteger(s, "Port", c.Port);
            Ini.WriteString(s, "Device", c.DeviceName);
        }
    }
}

// Values is filled only after the file has been written, so a false result leaves the caller's
// record as it was.
bool TSettingsModel::Apply(TSettingsValues& Values, bool& Restart) {
    Restart = false;
    try {
        std::string code = LanguageCodes[std::clamp(LanguageIndex, 0, 3)];
        if (code != LoadedLanguage) {
            WriteLanguage(code, SettingsFile);
            Restart = true;
        }
        // Opened after WriteLanguage has changed the same file, so that UpdateFile does not put
        // back contents read before the language was stored.
        TQxIniFile ini(SettingsFile);
        if (GuiScale != LoadedGuiScale) {
            ini.WriteInteger("View", "GuiScale", std::clamp(GuiScale, 75, 200));
            Restart = true;
        }
        ini.WriteString("Startup", "Profile",
                        ProfileIndex <= 0 || ProfileIndex >= int32_t(Profiles.size())
                            ? ""
                            : Profiles[size_t(ProfileIndex)]);
        SaveDevices(ini);
        ini.UpdateFile();
    } catch (const std::exception& E) {
        FPrompts.Error(
            Translate("Program settings"),
            fmt::sprintf(Translate("The settings file %s cannot be written: %s"), SettingsFile, E.what()));
        return false;
    }
    // While capture is locked, the folder and format in use stay, whatever the fields hold.
    if (!Values.CaptureLocked) {
        Values.CaptureFolder = TrimText(CaptureFolder);
        Values.CaptureFormat = std::clamp(CaptureFormat, 0, 1);
    }
    Values.AstapPath = TrimText(AstapPath);
    Values.FieldOfView = FieldOfView;
    Values.SearchRadius = SearchRadius;
    return true;
}
