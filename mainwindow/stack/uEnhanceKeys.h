// The Enhance tab's keys of the settings file, in section Planet: Sharpen0..2, RGBAlign, HaloPct
// and the colour shifts ShiftRX, ShiftRY, ShiftBX, ShiftBY.
#pragma once

class TQxCustomIniFile;
struct TEnhanceFields;

// A missing key takes its default (0, off); stored values are limited to the controls' ranges.
void LoadEnhanceKeys(const TQxCustomIniFile& Ini, TEnhanceFields& Fields);
void SaveEnhanceKeys(TQxCustomIniFile& Ini, const TEnhanceFields& Fields);
