#include "RidAroStandInCamera.h"

#include "RidAroSimState.h"
#include "sim/uSimCamera.h"

TRidAroCameraFactory StandInCameraFactory() {
    return [](bool Color, TRidAroCameraHook, TRidAroCameraHook) -> std::unique_ptr<TAstroCamera> {
        // Its render is short and needs no hooks: it never leaves the server's lock.
        auto camera = std::make_unique<capture::TSimCamera>(Color);
        camera->SensorWidth = SimWidth.load();
        camera->SensorHeight = SimHeight.load();
        return camera;
    };
}
