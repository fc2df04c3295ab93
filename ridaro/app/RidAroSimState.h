// Simulation state of the sky simulator beyond what the built-in devices share with the camera
// (uSimDevices.h): the observing site. Each value is written and read whole (relaxed atomics).
#pragma once

#include <atomic>

// Site of the simulated observatory, degrees (east longitude positive). The built-in mount's
// site; a real mount that reports its own site replaces them.
inline std::atomic<double> SimSiteLat{50.0};
inline std::atomic<double> SimSiteLon{15.0};
