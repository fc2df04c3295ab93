// The Live stack section's options in the settings file (section Stack) and in a profile (the
// keys beginning with "Stack"): one list of keys with their ranges serves both.
#pragma once

#include <string>

class TQxCustomIniFile;
struct TLiveStackFields;

// Section Stack: a missing key takes the section's default, a stored value is limited to the
// control's range.
void LoadStackKeys(const TQxCustomIniFile& Ini, TLiveStackFields& Fields);
void SaveStackKeys(TQxCustomIniFile& Ini, const TLiveStackFields& Fields);

// A profile's StackAlign ... StackColor; a key the profile lacks leaves its field as it is.
void SaveStackProfile(const TLiveStackFields& Fields, TQxCustomIniFile& Ini, const std::string& Section);
void ApplyStackProfile(TLiveStackFields& Fields, const TQxCustomIniFile& Ini, const std::string& Section);
