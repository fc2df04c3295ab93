/*
 * Moves the capture fields between memory and the settings. Loading brings numbers into their
 * ranges, so that a damaged entry cannot reach the controls, while saving writes the fields as
 * they stand. The version number stored on saving decides whether loading may still replace an old
 * default template.
 */
#include "capture/uCaptureKeys.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "capture/uCaptureControl.h"
#include "capture/uImagingModel.h"
#include "uIniFiles.h"

std::string DefaultCaptureFolder() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives a path relative to the working directory.
    return std::string(home && *home ? home : ".") + "/Pictures/ZorvCapture";
}

void LoadCaptureKeys(const TQxCustomIniFile& Ini, TCaptureFields& F) {
    const char* S = "Capture";
    F.Target = Ini.ReadString(S, "Target", "");
    F.FormatIndex = std::clamp(Ini.ReadInteger(S, "Format", 0), 0, 1);
    F.LimitIndex = std::clamp(Ini.ReadInteger(S, "LimitKind", 1), 0, 2);
    const double limit = Ini.ReadFloat(S, "LimitValue", 100);
    // std::clamp would let NaN through, so values that are not finite become 100; 0.2 becomes 1.
    F.LimitValue = std::isfinite(limit) ? std::clamp(limit, 1.0, 1000000.0) : 100;
    F.Folder = Ini.ReadString(S, "Folder", DefaultCaptureFolder());
    F.SubTemplate = Ini.ReadString(S, "SubfolderTemplate", "{date}/{target}");
    F.FileTemplate = Ini.ReadString(S, "FileTemplate", TCaptureControl::kDefaultFileTemplate);
    // Settings written before the name tokens changed kept the old default.
    if (Ini.ReadInteger(S, "NameVersion", 1) < 2 && F.FileTemplate == "{target}_{time}")
        F.FileTemplate = TCaptureControl::kDefaultFileTemplate;
}

void SaveCaptureKeys(TQxCustomIniFile& Ini, const TCaptureFields& F, const TImagingModel& Imaging) {
    const char* S = "Capture";
    if (Imaging.Built() && Imaging.FImaging.ExposureEdit.Present) {
        Ini.WriteFloat(S, "Exposure", Imaging.ExposureSeconds());
        Ini.WriteBool(S, "ExposureLE", Imaging.FExposureLE);
    }
    Ini.WriteString(S, "Target", F.Target);
    Ini.WriteInteger(S, "Format", F.FormatIndex);
    Ini.WriteInteger(S, "LimitKind", F.LimitIndex);
    Ini.WriteFloat(S, "LimitValue", F.LimitValue);
    Ini.WriteString(S, "Folder", F.Folder);
    Ini.WriteString(S, "SubfolderTemplate", F.SubTemplate);
    Ini.WriteString(S, "FileTemplate", F.FileTemplate);
    // With version 2 stored, a template "{target}_{time}" counts as the user's own choice and is
    // kept on loading.
    Ini.WriteInteger(S, "NameVersion", 2);
}
