// The window's keys kept by the Live stack section, the Planets and Enhance controls, the tools
// and the Histogram page: read and written through the settings file the window has open for
// its panels' sections, and their parts of a profile.
#pragma once

#include <functional>

#include "shell/uProfiles.h"

class QWidget;
class TEnhanceBinding;
class TPreviewBinding;
class TQxCustomIniFile;
class TStackBinding;
class TToolsBinding;

// What the keys reach of the window; each may be null (its keys are then left as stored).
struct TWindowKeyParts {
    QWidget* Window = nullptr; // holds the toolbar's debayer button
    TStackBinding* Stack = nullptr;
    TEnhanceBinding* Enhance = nullptr;
    TToolsBinding* Tools = nullptr;
    TPreviewBinding* Preview = nullptr;
};

void LoadWindowKeys(const TWindowKeyParts& P, const TQxCustomIniFile& Ini);
// View/HistChannel, ColorBalance, BalanceMethod, Layout/HistogramTab; Stack/Align ... Color;
// View/FocalLength, Collim/InvertSign; the Planet keys; Stack/ColorR, ColorB.
void SaveWindowKeys(const TWindowKeyParts& P, TQxCustomIniFile& Ini);

// The parts as the window has them at the time of the call (the profile section is built before
// the sections whose keys it keeps).
using TWindowKeySource = std::function<TWindowKeyParts()>;
// A profile's live-stack, balance and debayer keys (after the capture keys); applying it hands
// the options to a running stacker.
TProfilePart StackProfilePart(TWindowKeySource Source);
// A profile's focal length (after the reticle).
TProfilePart FocalProfilePart(TWindowKeySource Source);
