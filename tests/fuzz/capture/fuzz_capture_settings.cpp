// libFuzzer target: ZorvCapture's settings file as the window reads it at start (the shell's
// sections with their clamps and the toolbar's migration, the panels' sections read through the
// same file), its list of profiles, and every listed profile applied with a cooled camera
// connected; then the shell keys written back and read again, and one profile deleted. The file
// lives in a folder of the process's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ImagingFakes.h"
#include "capture/uImagingModel.h"
#include "shell/uMainSettingsFile.h"
#include "shell/uProfiles.h"
#include "uIniFiles.h"

namespace {

class TQuietHost : public TProfileHost {
public:
    std::string File;
    std::string SettingsFile() override { return File; }
    void Log(const std::string&) override {}
    void Inform(const std::string&) override {}
    bool Confirm(const std::string&) override { return true; }
    bool CameraReady() override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    const std::string file = zorvfuzz::WriteFile("ZorvCapture.cfg", text);
    TShellSettings shell;
    int32_t panelKeys = 0;
    const TPanelSections panels = [&panelKeys](TQxCustomIniFile& Ini) {
        panelKeys +=
            Ini.ReadInteger("Mount", "Kind", 0) + int32_t(Ini.ReadFloat("Guide", "Aggression", 0) > 0);
    };
    const bool loaded = LoadShellSettings(file, shell, panels).empty();
    std::vector<std::string> names;
    ListProfiles(file, names);

    imagingtest::FakeHost camera;
    camera.File = file;
    camera.Cam = imagingtest::CooledCamera();
    bool filling = false;
    TImagingModel imaging(camera, &filling);
    imaging.BuildCameraControls();
    TQuietHost host;
    host.File = file;
    std::string pending;
    TProfileControl profiles(host, imaging, pending);
    int32_t reticle = 0;
    profiles.Parts.push_back(
        {[&reticle](TQxCustomIniFile& Ini, const std::string& S) { Ini.WriteInteger(S, "Reticle", reticle); },
         [&reticle](TQxCustomIniFile& Ini, const std::string& S) {
             reticle = Ini.ReadInteger(S, "Reticle", 0);
         }});
    profiles.RefreshList();
    for (size_t i = 0; i < names.size() && i < 8; ++i)
        profiles.ApplyProfile(names[i], true);

    if (loaded) {
        // What the window writes it reads again.
        const std::string saved = zorvfuzz::Folder() + "Saved.cfg";
        if (SaveShellSettings(saved, shell, !shell.Maximized, panels).empty()) {
            TShellSettings again;
            if (!LoadShellSettings(saved, again, panels).empty()) __builtin_trap();
        }
    }
    if (!names.empty()) DeleteProfile(file, names.front());
    return 0;
}
