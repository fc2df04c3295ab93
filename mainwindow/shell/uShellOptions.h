// The program parameters that queue unattended work, choose a profile or a capture folder, or
// are refused (the old sky-simulator options): their requests and log lines.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "shell/uCommandLine.h"
#include "uDeviceIntf.h"

struct TCommandRequests {
    bool Live = false, Stack = false, Autofocus = false, Solve = false, Polar = false;
    bool Center = false;
    double CenterRA = 0, CenterDec = 0;
    std::string TargetName, GotoName;
    bool Refine = false;
    std::string FileStackFolder, MonoStackFolder, PlanetStackPath, SequenceFile;
    bool MultiCam = false, Sensor = false;
    std::string Profile;       // the last "-profile"
    std::string CaptureFolder; // absolute, normalised, without a trailing '/'
    std::string IndiTrace;     // absolute path of the INDI protocol log
    // "-mount", "-wheel", "-focuser": the factory of device specifications (set by the window;
    // without it the options are not known) and the devices made, index kind - 1.
    std::function<std::unique_ptr<TAstroDevice>(int32_t Kind, const std::string& Spec)> MakeDevice;
    std::array<std::unique_ptr<TAstroDevice>, 3> Devices;
    std::array<bool, 3> Given = {false, false, false};
};

// An absolute, normalised path without a trailing '/'; "" for a blank text.
std::string ExpandParameterPath(const std::string& Text);

// Registers every option but "-connect" and the device options.
void RegisterShellOptions(TCommandLine& Line, TCommandRequests& R,
                          const std::function<void(const std::string&)>& Log);
