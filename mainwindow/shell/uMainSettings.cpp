/*
 * Reads and writes device flags, the startup profile name and a log level in the settings file.
 * Each access runs inside a guard that turns an exception into the answered text, so callers test
 * for an empty string instead of catching. The readers set their defaults before the guarded part,
 * so a file that fails to open still leaves defined values.
 */
#include "shell/uMainSettings.h"

#include <exception>
#include <functional>

#include "uIniFiles.h"
#include "uTranslate.h"

namespace {

// The order must match the indices of TSessionDevices; Session and Startup share these key names.
const char* const kDeviceKeys[4] = {"Camera", "Mount", "Wheel", "Focuser"};

// Catches std::exception only; anything else thrown passes through.
std::string Guard(const std::string& File, const std::function<void()>& Body) {
    try {
        Body();
        return "";
    } catch (const std::exception& e) {
        return SettingsFailureText(File, e.what());
    }
}

} // namespace

std::string SettingsFailureText(const std::string& File, const std::string& Reason) {
    return Translate("Settings file ") + File + ": " + Reason;
}

std::string ReadSessionDevices(const std::string& File, TSessionDevices& Devices) {
    Devices = {false, false, false, false};
    return Guard(File, [&] {
        TQxIniFile ini(File);
        for (int i = 0; i < 4; ++i)
            Devices[size_t(i)] = ini.ReadBool("Session", kDeviceKeys[i], false);
    });
}

std::string SaveSessionDevices(const std::string& File, const TSessionDevices& Devices) {
    return Guard(File, [&] {
        TQxIniFile ini(File);
        for (int i = 0; i < 4; ++i)
            ini.WriteBool("Session", kDeviceKeys[i], Devices[size_t(i)]);
        // Kept inside the guarded body so that an exception from the write is answered as text
        // too.
        ini.UpdateFile();
    });
}

std::string ReadStartupSettings(const std::string& File, TStartupSettings& Settings) {
    Settings = TStartupSettings();
    return Guard(File, [&] {
        TQxIniFile ini(File);
        Settings.AutoConnect = ini.ReadBool("Startup", "AutoConnect", false);
        for (int i = 0; i < 4; ++i)
            Settings.Devices[size_t(i)] = ini.ReadBool("Startup", kDeviceKeys[i], false);
        Settings.Profile = ini.ReadString("Startup", "Profile", "");
    });
}

std::string ReadQhyLogLevel(const std::string& File, int32_t& Level) {
    Level = 0;
    return Guard(File, [&] {
        TQxIniFile ini(File);
        Level = ini.ReadInteger("Native", "QHYLog", 0);
    });
}
