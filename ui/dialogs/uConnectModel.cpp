/*
 * Holds the choice of how a camera (Kind 0), mount (1), filter wheel (2) or focuser (3) is
 * reached, and turns that choice into a device object. The constructor builds the interface list
 * and loads the saved choice; the click methods then fill the device lists through FLists and
 * report through FPrompts. Until a scan has run, the Selected methods for system and vendor
 * cameras answer with the saved values, so a device can be created or saved without searching for
 * hardware. SaveChoice writes the state back under the keys that LoadChoice reads.
 */
#include "uConnectModel.h"

#include <algorithm>

#include <fmt/printf.h>

#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaDevices.h"
#include "ascom/uAscomCamera.h"
#include "ascom/uAscomDevices.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"
#include "sim/uSimCamera.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "syscam/uSysCamera.h"
#include "uAppPaths.h"
#include "uCommon.h"
#include "uIniFiles.h"
#include "uTranslate.h"
#include "vendor/uAsiCamera.h"
#include "vendor/uQhyCamera.h"

namespace {

const char* kDefaultQhyFilters = "L,R,G,B,Ha,OIII,SII";

// Stands in for the device name when the settings hold none, for example "Filter Simulator" for
// Kind 2. A Kind outside 1 to 3 is treated as a camera.
const char* IndiDefaultDevice(int32_t Kind) {
    switch (Kind) {
    case 1:
        return "Telescope Simulator";
    case 2:
        return "Filter Simulator";
    case 3:
        return "Focuser Simulator";
    default:
        return "CCD Simulator";
    }
}

std::string SettingsPath(const std::string& File) {
    return File.empty() ? ConfigFile() : File;
}

} // namespace

// Gives each kind its own settings section: "Alpaca" becomes "Alpaca.Wheel" for Kind 2 and stays
// "Alpaca" for the camera. The suffixes are part of the stored file, so changing one would cut
// users off from their saved choice.
std::string DeviceSectionName(int32_t Kind, const std::string& Base) {
    switch (Kind) {
    case 1:
        return Base + ".Mount";
    case 2:
        return Base + ".Wheel";
    case 3:
        return Base + ".Focuser";
    default:
        return Base;
    }
}

// These are ASCOM's own type names, used to query drivers and Alpaca servers as well as in
// messages, so they must not be translated.
std::string AscomTypeName(int32_t Kind) {
    switch (Kind) {
    case 1:
        return "Telescope";
    case 2:
        return "FilterWheel";
    case 3:
        return "Focuser";
    default:
        return "Camera";
    }
}

std::string ConnectGroupCaption(TConnectGroup Group) {
    switch (Group) {
    case cgSystem:
        return Translate("System camera");
    case cgNative:
        return Translate("Camera (ZWO ASI, QHY)");
    case cgAscom:
        return Translate("ASCOM (COM)");
    case cgAlpaca:
        return Translate("ASCOM Alpaca");
    case cgIndi:
        return Translate("INDI");
    default:
        return Translate("Built-in simulator");
    }
}

// Min must not exceed Max, as std::clamp requires. Both ends are allowed values: with 1 to 65535,
// a port of 0 becomes 1 and 70000 becomes 65535.
int32_t ClampInt(int32_t Value, int32_t Min, int32_t Max) {
    return std::clamp(Value, Min, Max);
}

TConnectModel::TConnectModel(int32_t AKind, TDeviceListings& ALists, TUserPrompts& APrompts,
                             const std::string& ASettingsFile)
    : Kind(AKind), SettingsFile(SettingsPath(ASettingsFile)), FLists(ALists), FPrompts(APrompts) {
    static const char* Captions[4] = {"Connect camera", "Connect mount", "Connect filter wheel",
                                      "Connect focuser"};
    // The clamp keeps the index inside the four captions whatever Kind holds.
    Caption = Translate(Captions[std::clamp(Kind, 0, 3)]);
    IndiDevice = IndiDefaultDevice(Kind);
    // Which entries exist depends on Kind, so a group has no fixed position: Alpaca is at index 3
    // for a camera, 2 for a wheel and 1 for a mount or focuser. That is why the interface number
    // is saved and not InterfaceIndex.
    if (Kind == 0)
        AddEntry(fmt::sprintf(Translate("System camera (webcam, UVC – %s)"), FLists.SysCamBackendName()),
                 cgSystem);
    if (Kind == 0)
        AddEntry(Translate("Native SDK (ZWO ASI, QHY – fastest video)"), cgNative);
    else if (Kind == 2)
        AddEntry(Translate("QHY CFW on camera (QHY camera native SDK)"), cgNative);
    // COM drivers exist only on Windows; the entry stays so that a saved choice still reads.
    AddEntry(Translate("ASCOM (COM driver, Windows only – not on Linux)"), cgAscom);
    AddEntry(Translate("ASCOM Alpaca (network / localhost)"), cgAlpaca);
    AddEntry(Translate("INDI (server, typically Linux / Raspberry Pi)"), cgIndi);
    AddEntry(Translate("Built-in simulator"), cgSimulator);
    // Preselected so that InterfaceIndex points to a real entry even if the settings cannot be
    // read or name an interface this kind lacks. A mount with a stored 5, for example, has no
    // native entry and stays on Alpaca.
    SelectInterfaceKind(ikAlpaca);

    if (Kind != 0) {
        SimSensorVisible = false;
        SimInfo = Translate("Simulated device for trying the program without hardware.");
    } else {
        // Must be filled before LoadChoice, because SelectInterfaceKind picks the colour sensor
        // only when it finds two items here.
        SimItems = {Translate("Mono"), Translate("Color (Bayer RGGB)")};
        SimIndex = 0;
        SimInfo =
            Translate("Simulated star field with drift and seeing, noise, gain / offset, binning, ROI and "
                      "cooling – for trying the program without a camera. With the mount simulator and a "
                      "loaded star catalog it shows real stars that can be plate solved.");
    }
    SysSettingsVisible = FLists.SysCamHasSettingsDialog();
    SysInfo = SysInfoText();
    // No COM here: ASCOM devices are reached over Alpaca, so the Windows note on 32-bit drivers
    // is one pointer to it.
    AscomInfo =
        Translate("The list contains drivers of type ") + AscomTypeName(Kind) +
        Translate(" registered in the ASCOM Profile.") + "\n\n" +
        Translate("ASCOM drivers run only on Windows; reach ASCOM devices from here through ASCOM Alpaca "
                  "(for example ASCOM Remote).") +
        "\n\n" +
        Translate("Open the driver settings (\"Properties\") only while the device is disconnected.");
    IndiInfo =
        Translate("The INDI server (indiserver) typically runs on Linux / Raspberry Pi (Astroberry, "
                  "StellarMate) on "
                  "port 7624, e.g.:") +
        "\n  indiserver indi_simulator_ccd\n\n" +
        Translate("\"Load devices\" connects to the server and lists devices of the given type (camera = "
                  "CCD, mount = "
                  "Telescope, wheel = FilterWheel, focuser = Focuser). Camera frames go through a separate "
                  "connection (FITS BLOB).");
    // Comes after the entries and simulator items are in place, since the stored interface is
    // looked up among them. InterfaceClick follows because the wheel's filter text is taken from
    // the settings just loaded.
    LoadChoice();
    InterfaceClick();
}

void TConnectModel::AddEntry(const std::string& Text, TConnectGroup Group) {
    Entries.push_back({Text, Group});
}

std::string TConnectModel::SysInfoText() const {
    return fmt::sprintf(
        Translate("Webcams and UVC cameras through %s. Live view, video and single frames (the first "
                  "frame after the exposure time) work with any camera; exposure, gain and "
                  "brightness (= offset) only if the camera offers them, otherwise its automatic "
                  "mode applies. Frames are 8 bit (RGB, mono = luminance)."),
        FLists.SysCamBackendName());
}

// An index outside the list, such as -1 for no selection, counts as the simulator, so callers need
// no check of their own.
TConnectGroup TConnectModel::CurrentGroup() const {
    if (InterfaceIndex < 0 || InterfaceIndex >= int32_t(Entries.size())) return cgSimulator;
    return Entries[size_t(InterfaceIndex)].Group;
}

// Refines the group into the number that is stored and that the factories switch on. For native
// cameras the scanned row decides: with kinds ASI, ASI, QHY and NativeIndex 2 the result is ikQhy.
// Without a selected row VendorKind, the vendor last chosen or loaded, is used. A wheel on the
// native interface is QHY in every case.
int32_t TConnectModel::CurrentInterfaceKind() const {
    switch (CurrentGroup()) {
    case cgSystem:
        return ikSystemCam;
    case cgNative:
        if (Kind == 2) return ikQhy;
        if (NativeIndex >= 0 && NativeIndex < int32_t(NativeKinds.size()))
            return NativeKinds[size_t(NativeIndex)];
        return VendorKind;
    case cgAscom:
        return ikAscom;
    case cgAlpaca:
        return ikAlpaca;
    case cgIndi:
        return ikIndi;
    default:
        // The colour sensor applies to cameras only; all other kinds report ikSimMono, which is
        // the one simulator case CreateDevice handles.
        return Kind == 0 && SimIndex == 1 ? ikSimColor : ikSimMono;
    }
}

// The reverse of CurrentInterfaceKind, fed with the number from the settings file. An unknown
// number, or a group with no entry for this Kind, leaves InterfaceIndex as it was.
void TConnectModel::SelectInterfaceKind(int32_t K) {
    TConnectGroup g;
    switch (K) {
    case 0:
    case 1:
        g = cgSimulator;
        break;
    case 2:
        g = cgAlpaca;
        break;
    case 3:
        g = cgAscom;
        break;
    case 4:
        g = cgIndi;
        break;
    case 5:
    case 6:
        g = cgNative;
        break;
    case 7:
        g = cgSystem;
        break;
    default:
        return;
    }
    for (size_t i = 0; i < Entries.size(); ++i)
        if (Entries[i].Group == g) {
            InterfaceIndex = int32_t(i);
            break;
        }
    // The group alone cannot tell the two vendors or the two simulated sensors apart, so that part
    // of the number is kept separately.
    if (K == 5 || K == 6) VendorKind = K;
    if (K == 1 && SimItems.size() == 2) SimIndex = 1;
}

// Runs when the interface changes and once at the end of construction. It prepares the filter
// names for a QHY wheel, or starts the first scan for a camera group whose list is still empty. A
// scan that found nothing is therefore repeated on the next click, while a filled list is kept.
void TConnectModel::InterfaceClick() {
    TConnectGroup g = CurrentGroup();
    if (g == cgNative && Kind == 2) {
        // Done on the first entry only, so that filter names typed by the user survive a switch to
        // another interface and back.
        if (!QhyWheelMode) {
            QhyWheelMode = true;
            QhyPresets = {"L,R,G,B,Ha,OIII,SII", "L,R,G,B,Ha", "R,G,B,L,Ha,OIII,SII"};
            QhyFilterText = SavedQhyFilters;
        }
        NativeInfo =
            Translate("Wheel connected by cable to the QHY camera (CFW port). It is controlled through the "
                      "camera, so the camera must be connected via the native QHY SDK.") +
            "\n\n" +
            Translate("The SDK does not know the filter names: enter them comma-separated in the order of "
                      "positions. RGB Live stack recognizes filters L, R, G, B by name.");
        return;
    }
    // Before FormShown nothing is scanned, which lets a model be built just to read the saved
    // choice without waiting for hardware.
    if (!Showing) return;
    if (g == cgNative && NativeCams.empty())
        NativeScanClick();
    else if (g == cgSystem && SysCameras.empty())
        SysScanClick();
}

void TConnectModel::FormShown() {
    // Set first, so that later interface clicks may scan. The scan for the interface already
    // selected is started here, as InterfaceClick held it back during construction. The native
    // scan is limited to cameras because a wheel has only its filter names to enter.
    Showing = true;
    if (Kind == 0 && CurrentGroup() == cgNative)
        NativeScanClick();
    else if (CurrentGroup() == cgSystem)
        SysScanClick();
}

// ---- system cameras

std::string TConnectModel::SelectedSysPath() const {
    // A scanned row wins; with none selected the saved path is returned, so creating and saving
    // work before any scan.
    if (SysIndex >= 0 && SysIndex < int32_t(SysCameras.size()))
        return SysCameras[size_t(SysIndex)].SymbolicLink;
    return SavedSysPath;
}

std::string TConnectModel::SelectedSysName() const {
    if (SysIndex >= 0 && SysIndex < int32_t(SysCameras.size())) return SysCameras[size_t(SysIndex)].Name;
    return SavedSysName;
}

// With no items the formats were never listed and the saved key still holds. Row 0 is the
// automatic choice and gives an empty key; the rows after it are shifted by one, so index 3 means
// SysFormats[2].
std::string TConnectModel::SelectedSysFormat() const {
    if (SysFormatItems.empty()) return SavedSysFormat;
    if (SysFormatIndex <= 0 || SysFormatIndex > int32_t(SysFormats.size())) return "";
    return SysCamFormatKey(SysFormats[size_t(SysFormatIndex - 1)]);
}

void TConnectModel::SysScanClick() {
    // Read before the lists are cleared, because afterwards both would fall back to the saved
    // values and a camera picked since then would be lost.
    std::string path = SelectedSysPath(), name = SelectedSysName();
    SysCameras.clear();
    SysIndex = -1;
    SysFormats.clear();
    SysFormatItems.clear();
    SysFormatIndex = -1;
    // Without this, SysCameraChange would take the same camera as already probed, return early and
    // leave the format list empty.
    ProbedPath.clear();
    {
        // The inner block ends the busy state before SysCameraChange starts its own. If listing
        // fails, the error text replaces the info, the lists stay empty and the saved camera is in
        // effect again.
        TBusyGuard busy(FPrompts);
        try {
            SysCameras = FLists.ListSysCameras();
        } catch (const std::exception& E) {
            SysInfo = E.what();
            return;
        }
    }
    // The path is tried across all cameras before the name, so an exact device beats one that
    // merely has the same name. The SysIndex test in each loop keeps the first hit, and if nothing
    // matches the first camera is taken.
    for (size_t i = 0; i < SysCameras.size() && SysIndex < 0; ++i)
        if (!path.empty() && AsciiSameText(SysCameras[i].SymbolicLink, path)) SysIndex = int32_t(i);
    for (size_t i = 0; i < SysCameras.size() && SysIndex < 0; ++i)
        if (!name.empty() && AsciiSameText(SysCameras[i].Name, name)) SysIndex = int32_t(i);
    if (SysIndex < 0 && !SysCameras.empty()) SysIndex = 0;
    if (!SysCameras.empty())
        SysCameraChange();
    else
        SysInfo =
            Translate("No camera found. Check the USB connection; the camera must not be used by another "
                      "program.");
}

void TConnectModel::SysCameraChange() {
    std::string path = SysIndex >= 0 && SysIndex < int32_t(SysCameras.size())
                           ? SysCameras[size_t(SysIndex)].SymbolicLink
                           : std::string();
    // Selecting the camera that was last probed successfully does nothing, which spares a second
    // probe and keeps the chosen format.
    if (path.empty() || path == ProbedPath) return;
    // Taken before the items are cleared, so a format chosen for one camera is carried over to the
    // next if that one offers it too. Right after a scan the items are empty and the key is the
    // saved one.
    std::string key = SelectedSysFormat();
    SysFormatItems.clear();
    SysFormatIndex = -1;
    SysFormats.clear();
    // Cleared before the attempt and set only once the probe has answered, so after a failure the
    // same camera can be selected again to retry.
    ProbedPath.clear();
    try {
        TBusyGuard busy(FPrompts);
        TSysCamProbe probe = FLists.ProbeSysCamera(path);
        SysFormats = probe.Formats;
        ProbedPath = path;
        auto yn = [](bool b) { return b ? Translate("Yes") : Translate("No"); };
        SysInfo = SysInfoText() + "\n\n" +
                  fmt::sprintf(Translate("This camera: manual exposure – %s, gain – %s, brightness – %s."),
                               yn(probe.HasExposure), yn(probe.HasGain), yn(probe.HasBrightness));
    } catch (const std::exception& E) {
        SysInfo = E.what();
    }
    // Added after a failed probe as well, so the format list has at least the automatic row.
    SysFormatItems.push_back(Translate("Automatic (highest resolution)"));
    SysFormatIndex = 0;
    for (size_t i = 0; i < SysFormats.size(); ++i) {
        SysFormatItems.push_back(SysCamFormatText(SysFormats[i]));
        // Index 0 doubles as "not matched yet", so the first format with the wanted key is kept. A
        // match at SysFormats[1] selects row 2, since row 0 is the automatic one.
        if (!key.empty() && AsciiSameText(SysCamFormatKey(SysFormats[i]), key) && SysFormatIndex == 0)
            SysFormatIndex = int32_t(i + 1);
    }
}

void TConnectModel::SysSettingsClick() {
    std::string path = SelectedSysPath(), name = SelectedSysName();
    // Works from the saved path too, so a scan is not required; with neither a selection nor a
    // saved path there is nothing to open. A driver without a dialog gives a plain notice, while
    // an exception is shown as an error.
    if (path.empty()) return;
    try {
        if (!FLists.ShowSysCamSettings(path, name))
            FPrompts.Info(name, Translate("The camera driver has no settings dialog."));
    } catch (const std::exception& E) {
        FPrompts.Error(name, E.what());
    }
}

// ---- vendor cameras

std::string TConnectModel::SelectedNativeId() const {
    // Falls back to the saved id of the vendor in VendorKind, so a saved camera can be opened
    // before a scan.
    if (NativeIndex >= 0 && NativeIndex < int32_t(NativeCams.size()))
        return NativeCams[size_t(NativeIndex)].Id;
    return VendorKind == ikQhy ? SavedQhy : SavedAsi;
}

void TConnectModel::NativeScanClick() {
    // NativeCams and NativeKinds are parallel: row i of one belongs to row i of the other. They
    // must be cleared and extended together, because CurrentInterfaceKind reads the vendor from
    // the second.
    NativeCams.clear();
    NativeKinds.clear();
    NativeIndex = -1;
    std::string errors;
    {
        TBusyGuard busy(FPrompts);
        // Each vendor is listed in its own try block, so a failing SDK does not hide the cameras
        // of the other. The messages are collected and shown only when neither vendor yields a
        // camera.
        auto add = [&](TNativeCamArray (TDeviceListings::*List)(), int32_t K) {
            try {
                TNativeCamArray cams = (FLists.*List)();
                for (auto& c : cams) {
                    NativeCams.push_back(c);
                    NativeKinds.push_back(K);
                }
            } catch (const std::exception& E) {
                errors += (errors.empty() ? "" : "\n") + std::string(E.what());
            }
        };
        add(&TDeviceListings::ListAsiCameras, ikAsi);
        add(&TDeviceListings::ListQhyCameras, ikQhy);
    }
    if (!NativeCams.empty())
        NativeInfo =
            Translate("Video goes directly through the SDK: in the Imaging section set Live mode to video "
                      "stream. Faster video is achieved with the 8 bit readout mode and a smaller ROI.");
    else {
        NativeInfo =
            Translate("No camera found. Check the USB connection and the manufacturer's camera driver; the "
                      "camera must not be open in another program.");
        if (!errors.empty()) NativeInfo += "\n\n" + errors;
    }
    // The last used vendor's saved camera is looked for first, then a saved camera of either
    // vendor, then the first row is taken. With VendorKind ikQhy and both saved cameras plugged
    // in, the QHY one is selected even though ASI cameras are listed before it.
    auto savedOf = [&](int32_t K) { return K == ikQhy ? SavedQhy : SavedAsi; };
    for (size_t i = 0; i < NativeCams.size() && NativeIndex < 0; ++i)
        if (NativeKinds[i] == VendorKind && NativeCams[i].Id == savedOf(VendorKind)) NativeIndex = int32_t(i);
    for (size_t i = 0; i < NativeCams.size() && NativeIndex < 0; ++i)
        if (!NativeCams[i].Id.empty() && NativeCams[i].Id == savedOf(NativeKinds[i]))
            NativeIndex = int32_t(i);
    if (NativeIndex < 0 && !NativeCams.empty()) NativeIndex = 0;
}

// ---- ASCOM

std::string TConnectModel::SelectedProgID() const {
    // AscomProgIDs has no entry for the "not installed" row, so that row gives an empty id and is
    // never mistaken for a driver.
    if (AscomIndex >= 0 && AscomIndex < int32_t(AscomProgIDs.size())) return AscomProgIDs[size_t(AscomIndex)];
    return "";
}

// Rebuilds the driver list and selects ProgID in it, ignoring ASCII case. With an empty ProgID the
// first driver is selected. Without the ASCOM Platform the list holds just a notice and the
// buttons are disabled.
void TConnectModel::FillAscomList(const std::string& ProgID) {
    AscomItems.clear();
    AscomProgIDs.clear();
    AscomIndex = -1;
    if (!FLists.AscomChooserAvailable()) {
        AscomItems.push_back(Translate("(ASCOM Platform is not installed)"));
        AscomButtonsEnabled = false;
        return;
    }
    AscomButtonsEnabled = true;
    TAscomDriverArray drivers;
    try {
        FLists.ListAscomDrivers(drivers, AscomTypeName(Kind));
    } catch (const std::exception&) {
        // A failed listing is handled like an empty one, so the wanted driver is still added
        // below.
        drivers.clear();
    }
    for (const auto& d : drivers) {
        AscomItems.push_back(fmt::sprintf("%s   [%s]", d.Description, d.ProgID));
        AscomProgIDs.push_back(d.ProgID);
        if (AscomIndex < 0 && !ProgID.empty() && AsciiSameText(d.ProgID, ProgID))
            AscomIndex = int32_t(AscomProgIDs.size() - 1);
    }
    // A driver that is not registered here is appended as a row of its own, so a saved choice is
    // not silently swapped for another. With three listed drivers it becomes index 3.
    if (AscomIndex < 0 && !ProgID.empty()) {
        AscomItems.push_back(ProgID);
        AscomProgIDs.push_back(ProgID);
        AscomIndex = int32_t(AscomProgIDs.size() - 1);
    }
    if (AscomIndex < 0 && !AscomProgIDs.empty()) AscomIndex = 0;
}

void TConnectModel::ChooserClick() {
    if (!AscomButtonsEnabled) return;
    try {
        std::string id = FLists.AscomChoose(AscomTypeName(Kind), SelectedProgID());
        // An empty id leaves the list and the selection as they are. Otherwise the list is
        // refilled, which also takes in a driver that was not in it.
        if (!id.empty()) FillAscomList(id);
    } catch (const std::exception& E) {
        FPrompts.Error(Translate("ASCOM Chooser"), E.what());
    }
}

void TConnectModel::AscomSetupClick() {
    std::string id = SelectedProgID();
    if (!AscomButtonsEnabled || id.empty()) return;
    try {
        FLists.AscomSetupDialog(id);
    } catch (const std::exception& E) {
        FPrompts.Error(Translate("ASCOM"), E.what());
    }
}

// ---- INDI

void TConnectModel::IndiListClick() {
    // Kept so that a name the user typed or saved stays selected if the server reports it.
    std::string remembered = IndiDevice;
    std::vector<std::string> found;
    try {
        // Declared inside the try block, so the busy state is over before the handler opens its
        // message.
        TBusyGuard busy(FPrompts);
        std::string host = TrimText(IndiHost);
        switch (Kind) {
        case 1:
            // Each kind is searched by an INDI property typical of it, such as FILTER_SLOT for
            // wheels. Cameras have a listing call of their own.
            found = FLists.ListIndiDevices(host, IndiPort, 1, "EQUATORIAL_EOD_COORD", 3000);
            break;
        case 2:
            found = FLists.ListIndiDevices(host, IndiPort, 16, "FILTER_SLOT", 3000);
            break;
        case 3:
            found = FLists.ListIndiDevices(host, IndiPort, 8, "ABS_FOCUS_POSITION", 3000);
            break;
        default:
            found = FLists.ListIndiCameras(host, IndiPort, 3000);
        }
    } catch (const std::exception& E) {
        FPrompts.Error(Translate("INDI"), Translate("Cannot connect to the INDI server:") + "\n" + E.what());
        return;
    }
    // Reached only when the server answered, so a failed connection keeps the earlier list. An
    // empty answer does clear the list, but leaves the device name untouched.
    IndiDevices = found;
    if (found.empty()) {
        FPrompts.Info(Translate("INDI"), Translate("The server did not report any device of this type (") +
                                             AscomTypeName(Kind) + ").");
        return;
    }
    // The comparison is exact. If "B" was remembered and the server reports "A" and "B", "B"
    // stays; if it reports only "A" and "C", "A" is taken.
    IndiDevice = std::find(found.begin(), found.end(), remembered) != found.end() ? remembered : found[0];
}

// ---- Alpaca

void TConnectModel::DiscoverClick() {
    // AlpacaLines and AlpacaRecords are parallel, and AlpacaIndex points into both. An error line
    // therefore gets an empty record, which keeps the later rows aligned and which DeviceClick
    // recognises by its empty host.
    AlpacaLines.clear();
    AlpacaRecords.clear();
    AlpacaIndex = -1;
    {
        TBusyGuard busy(FPrompts);
        TAlpacaServerArray servers;
        try {
            FLists.AlpacaDiscover(servers, 1500);
        } catch (const std::exception& E) {
            AlpacaLines.push_back(fmt::sprintf(Translate("%s:%d – error: %s"), "", 0, E.what()));
            AlpacaRecords.push_back({});
        }
        for (const auto& s : servers) {
            TAlpacaDeviceInfoArray devs;
            // Each server is asked in its own try block; one that fails adds an error line and the
            // loop goes on to the next.
            try {
                FLists.AlpacaConfiguredDevices(devs, s.Address, s.Port, AscomTypeName(Kind));
            } catch (const std::exception& E) {
                AlpacaLines.push_back(
                    fmt::sprintf(Translate("%s:%d – error: %s"), s.Address, s.Port, E.what()));
                AlpacaRecords.push_back({});
                continue;
            }
            for (const auto& d : devs) {
                AlpacaLines.push_back(fmt::sprintf("%s   [%s:%d  #%d]   %s", d.DeviceName, d.Host, d.Port,
                                                   d.DeviceNumber, d.ServerName));
                AlpacaRecords.push_back(d);
            }
        }
    }
    if (!AlpacaLines.empty()) {
        // The first row is applied at once and replaces the address in the fields. If it is an
        // error line, DeviceClick leaves the fields alone.
        AlpacaIndex = 0;
        DeviceClick();
    } else
        FPrompts.Info(Translate("Discovery"),
                      Translate("No Alpaca device of this type was found: ") + AscomTypeName(Kind) + ".\n" +
                          Translate("Check that the server is running and the firewall "
                                    "allows UDP port 32227,") +
                          "\n" + Translate("or enter the address and port manually."));
}

// Copies the selected row into the connection fields, which are what SaveChoice and the factories
// use. Port and device number come from the network and are limited to the same ranges as values
// from the settings file.
void TConnectModel::DeviceClick() {
    if (AlpacaIndex < 0 || AlpacaIndex >= int32_t(AlpacaRecords.size())) return;
    const auto& r = AlpacaRecords[size_t(AlpacaIndex)];
    if (r.Host.empty()) return;
    AlpacaHost = r.Host;
    AlpacaPort = ClampInt(r.Port, 1, 65535);
    AlpacaDevice = ClampInt(r.DeviceNumber, 0, 99);
}

// ---- settings

void TConnectModel::LoadChoice() {
    std::unique_ptr<TQxIniFile> ini;
    try {
        // If the file cannot be read, the user is told and the ASCOM list is still filled, while
        // the preselected interface stays in force.
        ini = std::make_unique<TQxIniFile>(SettingsFile);
    } catch (const std::exception& E) {
        FPrompts.Error(Caption, fmt::sprintf(Translate("The settings file %s cannot be read: %s"),
                                             SettingsFile, E.what()));
        FillAscomList("");
        return;
    }
    auto sec = [&](const char* Base) { return DeviceSectionName(Kind, Base); };
    SelectInterfaceKind(ini->ReadInteger(sec("Connect"), "Interface", ikAlpaca));
    AlpacaHost = ini->ReadString(sec("Alpaca"), "Host", ini->ReadString("Alpaca", "Host", "127.0.0.1"));
    AlpacaPort = ClampInt(ini->ReadInteger(sec("Alpaca"), "Port", ini->ReadInteger("Alpaca", "Port", 11111)),
                          1, 65535);
    AlpacaDevice = ClampInt(ini->ReadInteger(sec("Alpaca"), "Device", 0), 0, 99);
    FillAscomList(ini->ReadString(sec("ASCOM"), "ProgID", ""));
    IndiHost = ini->ReadString(sec("INDI"), "Host", ini->ReadString("INDI", "Host", "localhost"));
    IndiPort =
        ClampInt(ini->ReadInteger(sec("INDI"), "Port", ini->ReadInteger("INDI", "Port", 7624)), 1, 65535);
    IndiDevice = ini->ReadString(sec("INDI"), "Device", IndiDefaultDevice(Kind));
    IndiLoadConfig = ini->ReadBool(sec("INDI"), "LoadConfig", true);
    // These sections carry no kind suffix: apart from the wheel's QHYCFW entry, their values
    // concern cameras only.
    SavedAsi = ini->ReadString("Native", "ASI", "");
    SavedQhy = ini->ReadString("Native", "QHY", "");
    SavedQhyFilters = ini->ReadString("Native", "QHYCFW", kDefaultQhyFilters);
    SavedSysPath = ini->ReadString("System", "Camera", "");
    SavedSysName = ini->ReadString("System", "Name", "");
    SavedSysFormat = ini->ReadString("System", "Format", "");
    SavedSysMono = ini->ReadBool("System", "Mono", false);
    SysMono = SavedSysMono;
    // Matters when the choice is loaded again after wheel mode was entered, because InterfaceClick
    // copies the saved names just once.
    if (QhyWheelMode) QhyFilterText = SavedQhyFilters;
}

// Returns true only after the file was written; on failure the user has already been told when
// false comes back. The Alpaca and INDI fields are saved whichever interface is active, so
// switching interfaces loses no address.
bool TConnectModel::SaveChoice() {
    try {
        TQxIniFile ini(SettingsFile);
        auto sec = [&](const char* Base) { return DeviceSectionName(Kind, Base); };
        int32_t k = CurrentInterfaceKind();
        ini.WriteInteger(sec("Connect"), "Interface", k);
        ini.WriteString(sec("Alpaca"), "Host", TrimText(AlpacaHost));
        ini.WriteInteger(sec("Alpaca"), "Port", AlpacaPort);
        ini.WriteInteger(sec("Alpaca"), "Device", AlpacaDevice);
        // Skipped when no driver is selected, so a ProgID already in the file survives a session
        // without the ASCOM Platform.
        if (!SelectedProgID().empty()) ini.WriteString(sec("ASCOM"), "ProgID", SelectedProgID());
        ini.WriteString(sec("INDI"), "Host", TrimText(IndiHost));
        ini.WriteInteger(sec("INDI"), "Port", IndiPort);
        ini.WriteString(sec("INDI"), "Device", TrimText(IndiDevice));
        ini.WriteBool(sec("INDI"), "LoadConfig", IndiLoadConfig);
        // Vendor and system camera entries are written only while their interface is active, so
        // choosing one camera leaves the remembered ids of the others in the file.
        if (Kind == 0 && k == ikAsi) ini.WriteString("Native", "ASI", SelectedNativeId());
        if (Kind == 0 && k == ikQhy) ini.WriteString("Native", "QHY", SelectedNativeId());
        if (Kind == 2 && k == ikQhy) {
            std::string t = TrimText(QhyFilterText);
            // Blank filter names would leave the wheel without any, so the saved ones are written
            // back instead.
            ini.WriteString("Native", "QHYCFW", t.empty() ? SavedQhyFilters : t);
        }
        if (Kind == 0 && k == ikSystemCam) {
            ini.WriteString("System", "Camera", SelectedSysPath());
            ini.WriteString("System", "Name", SelectedSysName());
            ini.WriteString("System", "Format", SelectedSysFormat());
            ini.WriteBool("System", "Mono", SysMono);
        }
        // The destructor only reports a failed write on stderr; the user must hear of it.
        ini.UpdateFile();
        return true;
    } catch (const std::exception& E) {
        FPrompts.Error(Caption, fmt::sprintf(Translate("The settings file %s cannot be written: %s"),
                                             SettingsFile, E.what()));
        return false;
    }
}

// ---- factories

std::unique_ptr<TAstroCamera> TConnectModel::CreateCamera() const {
    // Meant for Kind 0, which is not checked here. The result is null when ASCOM is chosen without
    // a driver, so callers must test it.
    switch (CurrentInterfaceKind()) {
    case ikSimMono:
        return std::make_unique<capture::TSimCamera>(false);
    case ikSimColor:
        return std::make_unique<capture::TSimCamera>(true);
    case ikAlpaca:
        return std::make_unique<TAlpacaCamera>(TrimText(AlpacaHost), AlpacaPort, AlpacaDevice);
    case ikAscom:
        if (SelectedProgID().empty()) return nullptr;
        return std::make_unique<TAscomCamera>(SelectedProgID());
    case ikIndi: {
        auto c = std::make_unique<TIndiCamera>(TrimText(IndiHost), IndiPort, TrimText(IndiDevice));
        // Set on the new object before it is handed out, as the constructor takes only host, port
        // and device name.
        c->LoadConfig = IndiLoadConfig;
        return c;
    }
    case ikAsi:
        return std::make_unique<TAsiCamera>(SelectedNativeId());
    case ikQhy:
        return std::make_unique<TQhyCamera>(SelectedNativeId());
    case ikSystemCam:
        return std::make_unique<TSysCamera>(SelectedSysPath(), SelectedSysName(), SelectedSysFormat(),
                                            SysMono);
    default:
        return nullptr;
    }
}

// The counterpart of CreateCamera for Kind 1 to 3. It returns null for a camera, for ASCOM without
// a driver and for interfaces that the kind does not support, such as QHY for a mount.
std::unique_ptr<TAstroDevice> TConnectModel::CreateDevice() const {
    int32_t k = CurrentInterfaceKind();
    std::string host = TrimText(AlpacaHost), progid = SelectedProgID();
    switch (k) {
    case ikSimMono:
        if (Kind == 1) return std::make_unique<capture::TSimMount>();
        if (Kind == 2) return std::make_unique<capture::TSimFilterWheel>();
        if (Kind == 3) return std::make_unique<capture::TSimFocuser>();
        return nullptr;
    case ikAlpaca:
        if (Kind == 1) return std::make_unique<TAlpacaMount>(host, AlpacaPort, AlpacaDevice);
        if (Kind == 2) return std::make_unique<TAlpacaFilterWheel>(host, AlpacaPort, AlpacaDevice);
        if (Kind == 3) return std::make_unique<TAlpacaFocuser>(host, AlpacaPort, AlpacaDevice);
        return nullptr;
    case ikAscom:
        if (progid.empty()) return nullptr;
        if (Kind == 1) return std::make_unique<TAscomMount>(progid);
        if (Kind == 2) return std::make_unique<TAscomFilterWheel>(progid);
        if (Kind == 3) return std::make_unique<TAscomFocuser>(progid);
        return nullptr;
    case ikIndi: {
        std::string ih = TrimText(IndiHost), dev = TrimText(IndiDevice);
        if (Kind == 1) {
            auto m = std::make_unique<TIndiMount>(ih, IndiPort, dev);
            // For mounts, wheels and focusers the option sits on the Link member, whereas the INDI
            // camera has it directly.
            m->Link.LoadConfig = IndiLoadConfig;
            return m;
        }
        if (Kind == 2) {
            auto w = std::make_unique<TIndiFilterWheel>(ih, IndiPort, dev);
            w->Link.LoadConfig = IndiLoadConfig;
            return w;
        }
        if (Kind == 3) {
            auto f = std::make_unique<TIndiFocuser>(ih, IndiPort, dev);
            f->Link.LoadConfig = IndiLoadConfig;
            return f;
        }
        return nullptr;
    }
    case ikQhy:
        if (Kind == 2) {
            // Uses the same rule as SaveChoice, so the wheel gets the names that would be stored.
            std::string t = TrimText(QhyFilterText);
            return std::make_unique<TQhyFilterWheel>(t.empty() ? SavedQhyFilters : t);
        }
        return nullptr;
    default:
        return nullptr;
    }
}

// Builds a model without a form, so no scan runs and the camera comes from the saved ids alone. If
// the settings cannot be read, the user is told and the preselected Alpaca interface is used, so
// the result is not null in that case.
std::unique_ptr<TAstroCamera> SavedCamera(TUserPrompts& Prompts, const std::string& SettingsFile) {
    TConnectModel m(0, DefaultDeviceListings(), Prompts, SettingsFile);
    return m.CreateCamera();
}

std::unique_ptr<TAstroDevice> SavedDevice(int32_t Kind, TUserPrompts& Prompts,
                                          const std::string& SettingsFile) {
    // Kind 0 belongs to SavedCamera; it and other values are turned away before the settings file
    // is opened.
    if (Kind < 1 || Kind > 3) return nullptr;
    TConnectModel m(Kind, DefaultDeviceListings(), Prompts, SettingsFile);
    return m.CreateDevice();
}
