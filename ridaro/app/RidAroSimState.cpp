#include "RidAroSimState.h"
