// The main window's own keys of the settings file: the devices of the last session, what to
// connect at start, and the QHY library's log level. The file is opened for each access and freed
// at once; a file that cannot be read or written gives the defaults and an error text for the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Index 0 camera, 1 mount, 2 filter wheel, 3 focuser.
using TSessionDevices = std::array<bool, 4>;

struct TStartupSettings {
    bool AutoConnect = false;
    TSessionDevices Devices = {false, false, false, false};
    std::string Profile;
};

// Each answers "" on success, else the log line naming the file and the reason.
std::string ReadSessionDevices(const std::string& File, TSessionDevices& Devices);
std::string SaveSessionDevices(const std::string& File, const TSessionDevices& Devices);
std::string ReadStartupSettings(const std::string& File, TStartupSettings& Settings);
// Native/QHYLog, default 0.
std::string ReadQhyLogLevel(const std::string& File, int32_t& Level);

// The log line of a settings file that failed.
std::string SettingsFailureText(const std::string& File, const std::string& Reason);
