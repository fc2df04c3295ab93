// Reading numbers of the settings file as the window's controls take them: a missing or
// unreadable value gives the default, a value outside the control's range is limited to it.
#pragma once

#include <cstdint>
#include <string>

class TQxCustomIniFile;

int32_t ReadIntClamped(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                       int32_t Default, int32_t Lo, int32_t Hi);
// A text that is not a finite number (also "nan" or "inf") gives the default.
double ReadFloatClamped(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                        double Default, double Lo, double Hi);
