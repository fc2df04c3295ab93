// Process-wide values through which the built-in device simulators tell the simulated camera
// where it points, how far it is out of focus and which filter is in the light path. Each value
// is written and read whole (relaxed atomics); no reader relies on two of them coming from one
// update.
#pragma once

#include <atomic>
#include <cstdint>

// Pointing, written by the simulated mount that serves the camera (coordinates of date).
inline std::atomic<bool> SimPointingOn{false};
inline std::atomic<double> SimRA{0.0};  // hours, 0..24
inline std::atomic<double> SimDec{0.0}; // degrees, -90..90
inline std::atomic<bool> SimPierFlip{false};
inline std::atomic<double> SimRotationDeg{0.0};

// Focus, written by the simulated focuser: the blur in pixels it causes (never negative) and the
// same with sign, positive beyond the sharp position. 0 without a connected simulated focuser.
inline std::atomic<double> SimDefocus{0.0};
inline std::atomic<double> SimDefocusSigned{0.0};
// The camera program's names of the two focus values.
inline std::atomic<double>& SimFocusBlur = SimDefocus;
inline std::atomic<double>& SimFocusError = SimDefocusSigned;

// Photometric band of the filter in the light path (0 L, 1 R, 2 G, 3 B, 4 H-alpha ...); -1 when
// unknown (wheel moving, disconnected or absent).
inline std::atomic<int32_t> SimFilterBand{-1};
