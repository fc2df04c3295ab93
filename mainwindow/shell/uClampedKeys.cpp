/*
 * Reads a number of one settings key and limits it to a range, the float variant first replacing
 * NaN or infinity.
 */
#include "shell/uClampedKeys.h"

#include <algorithm>
#include <cmath>

#include "uIniFiles.h"

int32_t ReadIntClamped(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                       int32_t Default, int32_t Lo, int32_t Hi) {
    return std::clamp(Ini.ReadInteger(Section, Key, Default), Lo, Hi);
}

double ReadFloatClamped(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                        double Default, double Lo, double Hi) {
    const double v = Ini.ReadFloat(Section, Key, Default);
    // The default passes the clamp too; NaN would slip through it unchanged.
    return std::clamp(std::isfinite(v) ? v : Default, Lo, Hi);
}
