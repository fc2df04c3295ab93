// The camera the simulator serves and previews: the sky camera of the sky model, its render
// leaving the server's lock through the work hooks. This is the one place that chooses it.
#pragma once

#include "RidAroAlpaca.h"

TRidAroCameraFactory SkyCameraFactory();
