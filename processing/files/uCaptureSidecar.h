// The acquisition values a capture session writes beside its files (".CameraSettings.txt"). A SER
// video keeps no exposure, gain, offset, binning or sub-frame of its own, so frames read back
// from a video take them from its settings file.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "uFrame.h"

struct TCaptureSidecar {
    double Exposure = 0; // seconds
    int32_t Gain = 0, Offset = 0;
    int32_t BinX = 1, BinY = 1;
    int32_t StartX = 0, StartY = 0, Width = 0, Height = 0;
    double Temperature = std::numeric_limits<double>::quiet_NaN();
};

// The settings file of a video "<base>.ser", "<base>_partN.ser": "<base>.CameraSettings.txt".
std::string CaptureSidecarName(const std::string& VideoFile);
// Reads the [Settings] part of a settings file's text; false when it has none.
bool ParseCaptureSidecar(const std::string& Text, TCaptureSidecar& Out);
// Reads the settings file that belongs to VideoFile; false when there is none or it is unreadable.
bool ReadCaptureSidecar(const std::string& VideoFile, TCaptureSidecar& Out);
// Gives Frame the acquisition values, when the file describes frames of Frame's size.
void ApplyCaptureSidecar(const TCaptureSidecar& Values, TQXFrame& Frame);
