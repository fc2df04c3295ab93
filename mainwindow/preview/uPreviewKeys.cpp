/*
 * Moves the histogram page's and the preview's settings between the ini file, plain key structs
 * and the stretch model. Loading and applying are separate steps, as are collecting and saving, so
 * the structs can be compared or edited in between. Integers and gains read from a file go through
 * the clamped readers.
 */
#include "preview/uPreviewKeys.h"

#include "preview/uStretchModel.h"
#include "shell/uClampedKeys.h"
#include "uIniFiles.h"

namespace {
constexpr double kGainLo = 0.1, kGainHi = 10;
}

void LoadHistogramKeys(const TQxCustomIniFile& Ini, THistogramKeys& K) {
    K.HistChannel = ReadIntClamped(Ini, "View", "HistChannel", 0, 0, 3);
    K.ColorBalance = Ini.ReadBool("View", "ColorBalance", false);
    const bool colorAuto = Ini.ReadBool("Stack", "ColorAuto", true);
    K.BalanceMethod = ReadIntClamped(Ini, "View", "BalanceMethod", colorAuto ? 1 : 0, 0, 2);
    K.HistogramTab = ReadIntClamped(Ini, "Layout", "HistogramTab", 0, 0, kStretchTabCount - 1);
    K.ColorR = ReadFloatClamped(Ini, "Stack", "ColorR", 1, kGainLo, kGainHi);
    K.ColorB = ReadFloatClamped(Ini, "Stack", "ColorB", 1, kGainLo, kGainHi);
}

void SaveHistogramKeys(TQxCustomIniFile& Ini, const THistogramKeys& K) {
    Ini.WriteInteger("View", "HistChannel", K.HistChannel);
    Ini.WriteBool("View", "ColorBalance", K.ColorBalance);
    Ini.WriteInteger("View", "BalanceMethod", K.BalanceMethod);
    Ini.WriteInteger("Layout", "HistogramTab", K.HistogramTab);
}

void SaveColorGainKeys(TQxCustomIniFile& Ini, const THistogramKeys& K) {
    Ini.WriteFloat("Stack", "ColorR", K.ColorR);
    Ini.WriteFloat("Stack", "ColorB", K.ColorB);
}

void ApplyHistogramKeys(TStretchModel& M, const THistogramKeys& K) {
    M.FHistChannel = K.HistChannel;
    M.Controls.HistChanIndex = K.HistChannel;
    // The previous guard value is restored instead of false, so a caller that is already filling
    // the UI keeps its guard raised.
    const bool filling = M.S.FillingUI;
    M.S.FillingUI = true;
    M.Controls.Balance = K.ColorBalance;
    M.SetBalanceMethod(K.BalanceMethod);
    M.S.FillingUI = filling;
}

// The tab and both gains in K are left as they were, since the model is not their source here.
void CollectHistogramKeys(const TStretchModel& M, THistogramKeys& K) {
    K.HistChannel = M.FHistChannel;
    K.ColorBalance = M.Controls.Balance;
    K.BalanceMethod = M.FBalanceMethod;
}

void SavePreviewProfile(const TPreviewProfile& P, TQxCustomIniFile& Ini, const std::string& Section) {
    // Only star balance is stored as true, so methods 0 and 2 look alike in a profile. One saved
    // with method 2 and applied over method 1 gives 0, while applied over 2 it leaves 2.
    Ini.WriteBool(Section, "StackColorAuto", P.BalanceMethod == 1);
    Ini.WriteFloat(Section, "StackColorR", P.ColorR);
    Ini.WriteFloat(Section, "StackColorB", P.ColorB);
    Ini.WriteInteger(Section, "DebayerQ", P.DebayerQuality);
    Ini.WriteBool(Section, "Debayer", P.Debayer);
}

void ApplyPreviewProfile(TPreviewProfile& P, const TQxCustomIniFile& Ini, const std::string& Section) {
    if (Ini.ReadBool(Section, "StackColorAuto", P.BalanceMethod == 1))
        P.BalanceMethod = 1;
    else if (P.BalanceMethod == 1)
        P.BalanceMethod = 0;
    P.ColorR = ReadFloatClamped(Ini, Section, "StackColorR", P.ColorR, kGainLo, kGainHi);
    P.ColorB = ReadFloatClamped(Ini, Section, "StackColorB", P.ColorB, kGainLo, kGainHi);
    P.DebayerQuality = ReadIntClamped(Ini, Section, "DebayerQ", P.DebayerQuality, 0, 1);
    P.Debayer = Ini.ReadBool(Section, "Debayer", P.Debayer);
}
