// libFuzzer target: ZorvCapture's settings file as the window reads it at start (the shell's
// sections with their clamps and the toolbar's migration, the panels' sections read through the
// same file), its list of profiles, and every listed profile applied with a cooled camera
// connected; then the shell keys written back and read again, and one profile deleted. The file
// lives in a folder of the process's own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
        // What the window writes it reads again, the same.
        const std::string saved = zorvfuzz::Folder() + "Saved.cfg";
        std::remove(saved.c_str());
        const bool normal = !shell.Maximized;
        if (SaveShellSettings(saved, shell, normal, panels).empty()) {
            TShellSettings again;
            if (!LoadShellSettings(saved, again, panels).empty()) __builtin_trap();
            // The ini files write a line break inside a value as a blank: such items differ.
            bool plain = true;
            for (const std::string& item : shell.Toolbar)
                for (const char ch : item)
                    plain = plain && (ch == '\t' || static_cast<unsigned char>(ch) >= 0x20);
            const auto near = [](double A, double B) { return std::fabs(A - B) <= 1e-12 * std::fabs(A); };
            if (again.Maximized != shell.Maximized || (plain && again.Toolbar != shell.Toolbar) ||
                again.NightMode != shell.NightMode || again.NightRedPreview != shell.NightRedPreview ||
                again.Advanced != shell.Advanced || again.Annotate != shell.Annotate ||
                again.DevicesTab != shell.DevicesTab || again.Debayer != shell.Debayer ||
                again.Reticle != shell.Reticle || !near(again.ZoomScale, shell.ZoomScale) ||
                !near(again.ReticleX, shell.ReticleX) || !near(again.ReticleY, shell.ReticleY) ||
                !near(again.ReticleR, shell.ReticleR))
                __builtin_trap();
            if (normal &&
                (again.Window.Left != shell.Window.Left || again.Window.Top != shell.Window.Top ||
                 again.Window.Width != shell.Window.Width || again.Window.Height != shell.Window.Height))
                __builtin_trap();
        }
    }
    if (!names.empty()) DeleteProfile(file, names.front());
    return 0;
}
