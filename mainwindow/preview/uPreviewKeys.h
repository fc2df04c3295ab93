// The Histogram page's keys of the settings file (View/HistChannel, ColorBalance, BalanceMethod,
// Layout/HistogramTab and the colour stack's red and blue gains Stack/ColorR, ColorB) and the
// preview's keys of a profile (StackColorAuto, StackColorR, StackColorB, DebayerQ, Debayer).
#pragma once

#include <cstdint>
#include <string>

class TQxCustomIniFile;
class TStretchModel;

struct THistogramKeys {
    int32_t HistChannel = 0;       // cbHistChan: All, R, G, B
    bool ColorBalance = false;     // chkBalance
    int32_t BalanceMethod = 1;     // 0 background, 1 star, 2 off
    int32_t HistogramTab = 0;      // the stretch panel's tab: Stretch, Colors, Enhance
    double ColorR = 1, ColorB = 1; // seColorR, seColorB, 0.1..10
    bool operator==(const THistogramKeys&) const = default;
};

constexpr int32_t kStretchTabCount = 3;

// BalanceMethod defaults to star balance (1) when Stack/ColorAuto is true or missing, else to 0.
void LoadHistogramKeys(const TQxCustomIniFile& Ini, THistogramKeys& Keys);
// The View and Layout keys; the gains go last of the window's keys, with SaveColorGainKeys.
void SaveHistogramKeys(TQxCustomIniFile& Ini, const THistogramKeys& Keys);
void SaveColorGainKeys(TQxCustomIniFile& Ini, const THistogramKeys& Keys);

// The channel, then "Balance colors" and the method with the UI-filling guard raised; the
// method "off" puts the channel back to All. The tab and the gains belong to the page's widgets.
void ApplyHistogramKeys(TStretchModel& Model, const THistogramKeys& Keys);
// The model's channel, "Balance colors" and method into Keys.
void CollectHistogramKeys(const TStretchModel& Model, THistogramKeys& Keys);

// What a profile keeps of the preview.
struct TPreviewProfile {
    int32_t BalanceMethod = 1;
    double ColorR = 1, ColorB = 1;
    int32_t DebayerQuality = 1; // cbDebayerQ: 0 fast (2 x 2), 1 bilinear
    bool Debayer = false;       // btnDebayer down
    bool operator==(const TPreviewProfile&) const = default;
};

void SavePreviewProfile(const TPreviewProfile& P, TQxCustomIniFile& Ini, const std::string& Section);
// Every key read with the current value as its default. StackColorAuto true selects star
// balance; false selects background balance only in place of star balance (another method stays).
void ApplyPreviewProfile(TPreviewProfile& P, const TQxCustomIniFile& Ini, const std::string& Section);
