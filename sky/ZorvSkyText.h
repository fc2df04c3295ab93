// Text helpers of the catalogue readers: lines of a file, fields split at a separator with the
// empty ones kept, and numbers read with '.' whatever the user's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The lines of a text file without their CR or LF; nullopt when the file cannot be opened.
std::optional<std::vector<std::string>> ReadSkyTextLines(const std::string& FileName);
// Cut at every Sep; empty fields are kept.
std::vector<std::string> SplitSkyFields(const std::string& Line, char Sep);
// Blanks (and every character up to the blank) removed at both ends.
std::string TrimSky(const std::string& S);
// The whole trimmed text as an integer / a finite number; nullopt when it is not one.
std::optional<int64_t> SkyInt(const std::string& Text);
std::optional<double> SkyFloat(const std::string& Text);
bool SkyFileExists(const std::string& Path);
bool SkyDirExists(const std::string& Path);
// Folder + '/' + Name, the '/' only when Folder lacks it.
std::string SkyJoin(const std::string& Folder, const std::string& Name);
