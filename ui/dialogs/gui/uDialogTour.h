// The shared dialogs as the GUI tour opens them: "Settings", "About", "Connect", "Toolbar",
// "ParkWarn", the colour stack's filter prompt asking and capturing, the message dialog by day and
// at night and the input query. The main window registers them with its own.
#pragma once

#include <vector>

#include "ZorvGuiTour.h"

std::vector<TGuiTourDialogEntry> DialogTourCreators();
// RegisterTourDialog for every entry of DialogTourCreators.
void RegisterDialogTour();
