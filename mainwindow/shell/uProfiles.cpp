/*
 * Saves, loads and deletes named profiles, each a section of the settings file. Saving rebuilds
 * the section from the camera controls and the registered Parts, then writes the file at once.
 * Loading runs the Parts immediately, but the camera values only when a camera is ready; otherwise
 * the name is left in the shared pending string for a later ApplyProfile call. Checks for an
 * existing name use Items, so RefreshList must have run before a load or delete can find anything.
 */
#include "shell/uProfiles.h"

#include <algorithm>
#include <cctype>

#include "capture/uCaptureControl.h"
#include "capture/uImagingModel.h"
#include "shell/uMainSettings.h"
#include "shell/uMainSettingsFile.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace {

std::string Trimmed(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && std::isspace(static_cast<unsigned char>(S[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(S[e - 1])))
        --e;
    return S.substr(b, e - b);
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// B. Letters are folded byte by byte.
bool SameText(const std::string& A, const std::string& B) {
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

std::string Quoted(const std::string& Name) {
    return "\"" + Name + "\"";
}

} // namespace

TProfileControl::TProfileControl(TProfileHost& Host, TImagingModel& Imaging, std::string& Pending)
    : FHost(Host), FImaging(Imaging), FPending(Pending) {}

// Asks the list from the last refresh, not the file, and ignores letter case.
bool TProfileControl::Exists(const std::string& Name) const {
    return std::any_of(Items.begin(), Items.end(), [&](const std::string& I) { return SameText(I, Name); });
}

// A failed read is logged and leaves the list empty, since ListProfiles clears the names before it
// opens the file.
void TProfileControl::RefreshList() {
    std::vector<std::string> names;
    const std::string err = ListProfiles(FHost.SettingsFile(), names);
    if (!err.empty()) FHost.Log(err);
    Items = names;
    FHost.ProfilesChanged();
}

void TProfileControl::SaveClick() {
    std::string name = Trimmed(Text);
    if (name.empty()) {
        FHost.Inform(Translate("Enter a profile name."));
        return;
    }
    // ProfileSection would replace the brackets anyway; doing it here makes the text shown after
    // saving equal to the name read back from the file, so that Load and Delete find it.
    std::replace(name.begin(), name.end(), '[', '(');
    std::replace(name.begin(), name.end(), ']', ')');
    const std::string section = ProfileSection(name);
    try {
        TQxMemIniFile ini(FHost.SettingsFile());
        // Clears keys of an earlier save that no control writes now. Saving over a profile without
        // a camera therefore drops its camera keys.
        ini.EraseSection(section);
        SaveImagingProfile(FImaging, ini, section);
        for (const TProfilePart& p : Parts)
            if (p.Save) p.Save(ini, section);
        ini.UpdateFile();
    } catch (const std::exception& e) {
        FHost.Log(SettingsFailureText(FHost.SettingsFile(), e.what()));
        return;
    }
    RefreshList();
    Text = name;
    // RefreshList has already notified the host, but before Text took the cleaned name.
    FHost.ProfilesChanged();
    FHost.Log(Translate("Profile ") + Quoted(name) +
              (FImaging.Built()
                   ? Translate(" saved.")
                   : Translate(" saved (without camera settings – the camera is not connected).")));
}

void TProfileControl::LoadClick() {
    const std::string name = Trimmed(Text);
    if (!Exists(name)) {
        FHost.Inform(Translate("Profile ") + Quoted(name) + Translate(" does not exist."));
        return;
    }
    const bool connected = FHost.CameraReady();
    ApplyProfile(name, connected);
    if (connected) {
        FHost.Log(Translate("Profile ") + Quoted(name) + Translate(" loaded."));
    } else {
        // Only the camera values are outstanding here; ApplyProfile has just run the Parts.
        FPending = name;
        FHost.Log(Translate("Profile ") + Quoted(name) +
                  Translate(" loaded; camera settings will be applied after connecting."));
    }
}

void TProfileControl::DeleteClick() {
    const std::string name = Trimmed(Text);
    if (!Exists(name)) return;
    if (!FHost.Confirm(Translate("Delete profile ") + Quoted(name) + "?")) return;
    const std::string err = DeleteProfile(FHost.SettingsFile(), name);
    if (!err.empty()) {
        FHost.Log(err);
        return;
    }
    // Cleared before the refresh, so that its single notification covers both text and list; the
    // log line uses the copy in name.
    Text.clear();
    RefreshList();
    FHost.Log(Translate("Profile ") + Quoted(name) + Translate(" deleted."));
}

// With a camera connected and a pending name set, the Parts are skipped, whatever Name is. Nothing
// in this class empties FPending, so that is up to the owner of the string. An exception is
// logged, and values applied before it stay.
void TProfileControl::ApplyProfile(const std::string& Name, bool CameraConnected) {
    try {
        TQxMemIniFile ini(FHost.SettingsFile());
        const std::string section = ProfileSection(Name);
        // The call made when the camera connects brings only the camera part of a pending
        // profile; its general part was applied when it was loaded.
        if (!(CameraConnected && !FPending.empty()))
            for (const TProfilePart& p : Parts)
                if (p.Load) p.Load(ini, section);
        if (CameraConnected && FImaging.Built()) ApplyImagingProfile(FImaging, ini, section);
    } catch (const std::exception& e) {
        FHost.Log(SettingsFailureText(FHost.SettingsFile(), e.what()));
    }
}

// ---- the camera part ---------------------------------------------------------------------------

void SaveImagingProfile(const TImagingModel& Imaging, TQxCustomIniFile& Ini, const std::string& S) {
    if (!Imaging.Built()) return;
    const TImagingControls& c = Imaging.FImaging;
    if (c.ExposureEdit.Present) Ini.WriteFloat(S, "Exposure", Imaging.ExposureSeconds());
    // The same key holds the value of an edit or the index of a list, whichever the camera offers.
    if (c.GainEdit.Present)
        Ini.WriteInteger(S, "Gain", c.GainEdit.IntValue());
    else if (c.GainList.Present)
        Ini.WriteInteger(S, "Gain", c.GainList.ItemIndex);
    if (c.OffsetEdit.Present)
        Ini.WriteInteger(S, "Offset", c.OffsetEdit.IntValue());
    else if (c.OffsetList.Present)
        Ini.WriteInteger(S, "Offset", c.OffsetList.ItemIndex);
    // Stored as the factor counted from 1: list index 0 is written as 1.
    if (c.BinningList.Present) Ini.WriteInteger(S, "Bin", c.BinningList.ItemIndex + 1);
    if (c.ReadoutList.Present) Ini.WriteInteger(S, "ReadoutMode", c.ReadoutList.ItemIndex);
    if (c.TargetEdit.Present) Ini.WriteFloat(S, "TargetTemp", c.TargetEdit.Value);
    if (c.CoolerCheck.Present) Ini.WriteBool(S, "CoolerOn", c.CoolerCheck.Checked);
}

// The caller must have checked Built. Missing keys and absent controls are passed over, and values
// go through UserChange as if the user had entered them.
void ApplyImagingProfile(TImagingModel& Imaging, TQxCustomIniFile& Ini, const std::string& S) {
    TImagingControls& c = Imaging.FImaging;
    auto has = [&](const char* Key) { return Ini.ValueExists(S, Key); };
    if (has("Exposure") && c.ExposureEdit.Present) {
        const double seconds = Ini.ReadFloat(S, "Exposure", 0.1);
        // The profile holds seconds, while the edit takes milliseconds unless FExposureLE is set:
        // 0.25 is passed as 250.
        Imaging.UserChange(0, imExposureEdit, Imaging.FExposureLE ? seconds : seconds * 1000);
    }
    auto gainLike = [&](const char* Key, TImagingMember Edit, TImagingMember List) {
        if (!has(Key)) return;
        const int32_t v = Ini.ReadInteger(S, Key, 0);
        // An edit gets the stored number as it is, but a list ignores one outside its items: 120
        // saved from an edit changes nothing in a list of five.
        if (c.At(Edit).Present)
            Imaging.UserChange(0, Edit, v);
        else if (c.At(List).Present && v >= 0 && v < c.At(List).Count())
            Imaging.UserChange(0, List, v);
    };
    gainLike("Gain", imGainEdit, imGainList);
    gainLike("Offset", imOffsetEdit, imOffsetList);
    if (has("Bin") && c.BinningList.Present) {
        const int32_t index = Ini.ReadInteger(S, "Bin", 1) - 1;
        // A stored 2 selects index 1; a stored 0 gives -1 and is ignored. The binning already
        // selected is not sent again.
        if (index >= 0 && index < c.BinningList.Count() && index != c.BinningList.ItemIndex)
            Imaging.UserChange(0, imBinningList, index);
    }
    if (has("ReadoutMode") && c.ReadoutList.Present) {
        const int32_t v = Ini.ReadInteger(S, "ReadoutMode", 0);
        if (v >= 0 && v < c.ReadoutList.Count()) Imaging.UserChange(0, imReadoutList, v);
    }
    // The target goes first, so that a cooler switched on below is preceded by the profile's
    // temperature.
    if (has("TargetTemp") && c.TargetEdit.Present)
        Imaging.UserChange(0, imTargetEdit, Ini.ReadFloat(S, "TargetTemp", -10));
    if (has("CoolerOn") && c.CoolerCheck.Present) {
        const bool on = Ini.ReadBool(S, "CoolerOn", false);
        if (on != c.CoolerCheck.Checked) Imaging.UserChange(0, imCoolerCheck, on ? 1 : 0);
    }
    Imaging.ValuesChanged();
}

// ---- the capture part --------------------------------------------------------------------------

void SaveCaptureProfile(const TCaptureFields& F, TQxCustomIniFile& Ini, const std::string& S) {
    Ini.WriteString(S, "Target", F.Target);
    Ini.WriteInteger(S, "Format", F.FormatIndex);
    Ini.WriteInteger(S, "LimitKind", F.LimitIndex);
    Ini.WriteFloat(S, "LimitValue", F.LimitValue);
    Ini.WriteString(S, "SubfolderTemplate", F.SubTemplate);
    Ini.WriteString(S, "FileTemplate", F.FileTemplate);
    // Marks the template as written with the current tokens, so that applying it never replaces
    // the user's text.
    Ini.WriteInteger(S, "NameVersion", 2);
}

void ApplyCaptureProfile(TCaptureControl& Capture, TQxCustomIniFile& Ini, const std::string& S) {
    TCaptureFields& f = Capture.Fields;
    f.Target = Ini.ReadString(S, "Target", f.Target);
    f.FormatIndex = std::clamp(Ini.ReadInteger(S, "Format", f.FormatIndex), 0, 1);
    f.LimitIndex = std::clamp(Ini.ReadInteger(S, "LimitKind", f.LimitIndex), 0, 2);
    // Runs after the limit kind is set and before the value is read, so the stored value has the
    // last word over whatever the handler puts there.
    Capture.LimitChange();
    const double limit = Ini.ReadFloat(S, "LimitValue", f.LimitValue);
    // The comparison is false only for NaN, which keeps the current value; infinities end at the
    // bounds.
    if (limit == limit) f.LimitValue = std::clamp(limit, 1.0, 1000000.0);
    f.SubTemplate = Ini.ReadString(S, "SubfolderTemplate", f.SubTemplate);
    f.FileTemplate = Ini.ReadString(S, "FileTemplate", f.FileTemplate);
    // Profiles written before the name tokens changed kept the old default.
    if (Ini.ReadInteger(S, "NameVersion", 1) < 2 && f.FileTemplate == "{target}_{time}")
        f.FileTemplate = TCaptureControl::kDefaultFileTemplate;
    Capture.RefreshFaces();
}
