// The tools' keys of the settings file and of a profile: the collimation section's "invert sign"
// (Collim/InvertSign) and the focal length of the Capture page's Preview section (View/FocalLength,
// a profile's FocalLength).
#pragma once

#include <cstdint>
#include <string>

class TQxCustomIniFile;

struct TToolsKeys {
    bool InvertSign = false;
    int32_t FocalLength = 0; // mm, 0..20000; 0 = pixels only
    bool operator==(const TToolsKeys&) const = default;
};

constexpr int32_t kMaxFocalLength = 20000;

void LoadToolsKeys(const TQxCustomIniFile& Ini, TToolsKeys& Keys);
void SaveToolsKeys(TQxCustomIniFile& Ini, const TToolsKeys& Keys);

void SaveFocalProfile(int32_t FocalLength, TQxCustomIniFile& Ini, const std::string& Section);
// Only a profile that holds the key changes the focal length; true then.
bool ApplyFocalProfile(int32_t& FocalLength, const TQxCustomIniFile& Ini, const std::string& Section);
