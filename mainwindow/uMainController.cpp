#include "uMainController.h"

TMainController::TMainController() = default;
TMainController::~TMainController() = default;
