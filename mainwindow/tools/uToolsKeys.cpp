/*
 * Moves the tools' settings between memory and ini files; a focal length is limited to
 * 0..kMaxFocalLength when read but written as given.
 */
#include "tools/uToolsKeys.h"

#include "shell/uClampedKeys.h"
#include "uIniFiles.h"

void LoadToolsKeys(const TQxCustomIniFile& Ini, TToolsKeys& K) {
    K.InvertSign = Ini.ReadBool("Collim", "InvertSign", false);
    K.FocalLength = ReadIntClamped(Ini, "View", "FocalLength", 0, 0, kMaxFocalLength);
}

void SaveToolsKeys(TQxCustomIniFile& Ini, const TToolsKeys& K) {
    Ini.WriteInteger("View", "FocalLength", K.FocalLength);
    Ini.WriteBool("Collim", "InvertSign", K.InvertSign);
}

void SaveFocalProfile(int32_t FocalLength, TQxCustomIniFile& Ini, const std::string& Section) {
    Ini.WriteInteger(Section, "FocalLength", FocalLength);
}

bool ApplyFocalProfile(int32_t& FocalLength, const TQxCustomIniFile& Ini, const std::string& Section) {
    // A missing key leaves FocalLength untouched.
    if (!Ini.ValueExists(Section, "FocalLength")) return false;
    // The current length serves as the default, and a stored 25000 becomes 20000.
    FocalLength = ReadIntClamped(Ini, Section, "FocalLength", FocalLength, 0, kMaxFocalLength);
    return true;
}
