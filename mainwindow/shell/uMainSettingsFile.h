// The main window's own keys of the settings file (sections Window, Toolbar and View) with their
// defaults, clamps and the toolbar list's migration, the window's fit into a work area, and the
// names of the stored profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TWinRect {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
};

// The stored bounds fitted into the work area of the nearest monitor: sizes of 0 or less take the
// design size, then shrink to the work area; the corner moves inside it.
TWinRect FitWindowRect(TWinRect Win, const TWinRect& WorkArea, const TWinRect& Design);
// A first start's bounds: the design size centred in the work area, fitted into it as above.
TWinRect CentredWindowRect(const TWinRect& WorkArea, const TWinRect& Design);

// Toolbar/Items of an older Toolbar/Version brought to version 6.
std::vector<std::string> MigrateToolbarItems(std::vector<std::string> Items, int32_t Version);
constexpr int32_t kToolbarVersion = 6;

class TQxCustomIniFile;

struct TShellSettings {
    TWinRect Window; // defaults: the window's design bounds, set by the caller
    bool Maximized = true;
    std::vector<std::string> Toolbar; // default: the default list, set by the caller
    bool NightMode = false, NightRedPreview = true, Advanced = true, Annotate = false;
    int32_t DevicesTab = 0;
    bool Debayer = true;
    double ZoomScale = 0; // 0 = fit to window, else 0.02..32
    int32_t Reticle = 0;
    double ReticleX = 0.5, ReticleY = 0.5, ReticleR = 0.4;
};

// The panels' own sections (dock layout, mount, focuser, guiding...), read and written through
// the same open file, between the view keys and the reticle keys.
using TPanelSections = std::function<void(TQxCustomIniFile& Ini)>;

// Reads over the defaults in S; answers "" or the log line with file and reason (S unchanged,
// the panels given their first start's defaults).
std::string LoadShellSettings(const std::string& File, TShellSettings& S,
                              const TPanelSections& Panels = nullptr);
// Writes the keys; Normal: the window is neither maximised nor minimised (bounds written only
// then). Answers "" or the failure with file and reason; the old file stays whole on failure.
std::string SaveShellSettings(const std::string& File, const TShellSettings& S, bool Normal,
                              const TPanelSections& Panels = nullptr);

// "Profile." and the name with "[" and "]" replaced by "(" and ")".
std::string ProfileSection(const std::string& Name);
// The names of the sections starting with "Profile." (any letter case), in file order.
std::string ListProfiles(const std::string& File, std::vector<std::string>& Names);
// Erases one profile section; every other line of the file stays as it was.
std::string DeleteProfile(const std::string& File, const std::string& Name);
