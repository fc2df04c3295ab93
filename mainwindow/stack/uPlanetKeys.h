// The Planets section's keys of the settings file, section Planet: Enabled ("planet mode", a
// field of the Live stack section), KeepPct, AP, APSize and LocalPct (the Planets section's own).
#pragma once

#include "stack/uPlanetControl.h"

class TQxCustomIniFile;

// A missing key takes its default, a stored value is limited to its control's range. Without
// the Planets section's fields (null) only Planet/Enabled is read and written, so that the other
// stored values stay as they are.
void LoadPlanetKeys(const TQxCustomIniFile& Ini, bool& PlanetMode, TPlanetFields* Fields);
void SavePlanetKeys(TQxCustomIniFile& Ini, bool PlanetMode, const TPlanetFields* Fields);
