// The camera the simulator serves until its sky camera joins: the camera program's built-in
// simulator, with the sensor size of the settings. This is the one place that chooses it.
#pragma once

#include "RidAroAlpaca.h"

TRidAroCameraFactory StandInCameraFactory();
