// The IMAGETYP values this program writes into FITS headers. Readers match the kind by a word
// in any letter case ("flat", "dark"), so these are the spellings we write, not the only ones we read.
#pragma once

inline constexpr const char* kImageTypeLight = "Light Frame";
inline constexpr const char* kImageTypeDark = "Dark Frame";
inline constexpr const char* kImageTypeFlat = "Flat Field";
inline constexpr const char* kImageTypeBias = "Bias Frame";
