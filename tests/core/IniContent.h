// Every section of an ini object with its "Key=Value" lines, as a program reading the file sees
// them; the round-trip tests and the ini fuzz target compare files by it.
#pragma once

#include <string>
#include <vector>

#include "uIniFiles.h"

inline std::vector<std::string> IniContent(const TQxCustomIniFile& Ini) {
    std::vector<std::string> out;
    for (const std::string& s : Ini.ReadSections()) {
        out.push_back("[" + s + "]");
        for (const std::string& l : Ini.ReadSectionValues(s))
            out.push_back(l);
    }
    return out;
}
