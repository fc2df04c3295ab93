// The display state of the preview as a short text of "name=value" lines (levels, channel levels
// and shifts, the automatic stretch and balance switches, the colour-correction method and the
// enhancement's own text), written and read with '.' as the decimal separator, so that the view
// undo can store what was shown and put it back.
#pragma once

#include <cstdint>
#include <string>

#include "uStretch.h"

struct TViewStateValues {
    TStretchParams Stretch;
    TChannelStretch Channels;
    bool Auto = false;
    bool Balance = false;
    int32_t BalanceIndex = 0; // -1 when the text had no usable "balm"
    bool HasEnh = false;      // the enhancement controls exist
    std::string Enh;
};

std::string ViewStateText(const TViewStateValues& V);
// "Black;Midtone;White;Shift": more than three parts give the four numbers, each falling back to
// 0, 0.5, 1 and 0 when unreadable; fewer parts give the default levels.
TStretchParams ParseStretchText(const std::string& Value);
// The values of a state text; missing or malformed entries fall back as the undo expects.
TViewStateValues ParseViewState(const std::string& Text);
// A number written with '.'; false for text that is not wholly a finite number.
bool ReadInvariantDouble(const std::string& Text, double& V);
