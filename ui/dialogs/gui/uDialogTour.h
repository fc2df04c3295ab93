// The shared dialogs as the GUI tour opens them: "Settings", "About", "Connect", "Toolbar",
// "ParkWarn" and "FilterPrompt". The main window registers them with its own.
#pragma once

#include <vector>

#include "ZorvGuiTour.h"

std::vector<TGuiTourDialogEntry> DialogTourCreators();
// RegisterTourDialog for every entry of DialogTourCreators.
void RegisterDialogTour();
