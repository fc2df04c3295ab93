/*
 * Stores the planet mode and the section's option values in the settings file and reads them back,
 * limiting the integers on reading and writing them as they stand.
 */
#include "stack/uPlanetKeys.h"

#include "shell/uClampedKeys.h"
#include "uIniFiles.h"

namespace {
const char* const kSection = "Planet";
}

void LoadPlanetKeys(const TQxCustomIniFile& Ini, bool& PlanetMode, TPlanetFields* F) {
    PlanetMode = Ini.ReadBool(kSection, "Enabled", false);
    if (!F) return;
    // A fresh record supplies the defaults, so they are defined only in TPlanetFields: a missing
    // KeepPct gives 30, whatever F held before.
    const TPlanetFields d;
    F->KeepPct = ReadIntClamped(Ini, kSection, "KeepPct", d.KeepPct, kPlanetKeepMin, kPlanetKeepMax);
    F->APEnabled = Ini.ReadBool(kSection, "AP", d.APEnabled);
    F->APSize = ReadIntClamped(Ini, kSection, "APSize", d.APSize, kPlanetApMin, kPlanetApMax);
    F->LocalPct = ReadIntClamped(Ini, kSection, "LocalPct", d.LocalPct, kPlanetLocalMin, kPlanetLocalMax);
}

void SavePlanetKeys(TQxCustomIniFile& Ini, bool PlanetMode, const TPlanetFields* F) {
    Ini.WriteBool(kSection, "Enabled", PlanetMode);
    if (!F) return;
    Ini.WriteInteger(kSection, "KeepPct", F->KeepPct);
    Ini.WriteBool(kSection, "AP", F->APEnabled);
    Ini.WriteInteger(kSection, "APSize", F->APSize);
    Ini.WriteInteger(kSection, "LocalPct", F->LocalPct);
}
