/*
 * Moves the enhancement values between the settings file and TEnhanceFields. Loading and saving
 * name the same keys, and both walk one table for the four shifts, so the two directions cannot
 * drift apart there.
 */
#include "stack/uEnhanceKeys.h"

#include "shell/uClampedKeys.h"
#include "stack/uEnhanceControl.h"
#include "uIniFiles.h"

namespace {

const char* const kSection = "Planet";

// The colour shifts in their order, with their keys.
struct TShiftKey {
    const char* Key;
    // A pointer to member, applied to the caller's fields as F.*k.Field.
    double TEnhanceFields::*Field;
};
// A row added here is both loaded and saved, with the range -10 to 10.
const TShiftKey kShifts[] = {{"ShiftRX", &TEnhanceFields::ShiftRX},
                             {"ShiftRY", &TEnhanceFields::ShiftRY},
                             {"ShiftBX", &TEnhanceFields::ShiftBX},
                             {"ShiftBY", &TEnhanceFields::ShiftBY}};

} // namespace

void LoadEnhanceKeys(const TQxCustomIniFile& Ini, TEnhanceFields& F) {
    // The arguments after the key are default, lowest and highest: a stored 140 loads as 100.
    F.Sharp0 = ReadIntClamped(Ini, kSection, "Sharpen0", 0, 0, 100);
    F.Sharp1 = ReadIntClamped(Ini, kSection, "Sharpen1", 0, 0, 100);
    F.Sharp2 = ReadIntClamped(Ini, kSection, "Sharpen2", 0, 0, 100);
    F.PlanetRGB = Ini.ReadBool(kSection, "RGBAlign", false);
    F.Halo = ReadIntClamped(Ini, kSection, "HaloPct", 0, 0, 100);
    for (const TShiftKey& k : kShifts)
        F.*k.Field = ReadFloatClamped(Ini, kSection, k.Key, 0, -10, 10);
}

void SaveEnhanceKeys(TQxCustomIniFile& Ini, const TEnhanceFields& F) {
    Ini.WriteInteger(kSection, "Sharpen0", F.Sharp0);
    Ini.WriteInteger(kSection, "Sharpen1", F.Sharp1);
    Ini.WriteInteger(kSection, "Sharpen2", F.Sharp2);
    Ini.WriteBool(kSection, "RGBAlign", F.PlanetRGB);
    Ini.WriteInteger(kSection, "HaloPct", F.Halo);
    for (const TShiftKey& k : kShifts)
        Ini.WriteFloat(kSection, k.Key, F.*k.Field);
}
