/*
 * Supplies a factory that builds a simulated sky camera and moves the caller's begin and end work
 * hooks into it.
 */
#include "RidAroSkyCamera.h"

#include "RidAroSimCamera.h"

TRidAroCameraFactory SkyCameraFactory() {
    return [](bool Color, TRidAroCameraHook WorkBegin,
              TRidAroCameraHook WorkEnd) -> std::unique_ptr<TAstroCamera> {
        auto camera = std::make_unique<ridaro::TSimCamera>(Color);
        camera->OnWorkBegin = std::move(WorkBegin);
        camera->OnWorkEnd = std::move(WorkEnd);
        return camera;
    };
}
