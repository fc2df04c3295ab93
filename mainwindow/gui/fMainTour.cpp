// The GUI tour's dialogs of the main window. The window's own come first, so that the tour shows
// the settings, the about box and the toolbar dialog as the menu opens them (the window's folder,
// version and toolbar), not the shared stand-ins; the shared connect, park-warning and
// filter-prompt dialogs follow.
#include <filesystem>

#include "ZorvGuiTour.h"
#include "fMain.h"
#include "fMultiCam.h"
#include "fSettings.h"
#include "fSmallForms.h"
#include "uAppPaths.h"
#include "uDialogTour.h"
#include "uFileStackDlg.h"
#include "uMainMenuBar.h"
#include "uToolsBinding.h"

void TfrmMain::RegisterGuiTour() {
    RegisterTourDialog("Settings", [this](QWidget* Owner) -> QWidget* {
        return CreateSettingsDialog(Owner, ProgramSettingsValues());
    });
    RegisterTourDialog("About", [](QWidget* Owner) -> QWidget* { return new TfrmAbout(Owner, ExeFileVersion()); });
    RegisterTourDialog("Toolbar", [this](QWidget* Owner) -> QWidget* {
        return FToolbar ? FToolbar->NewToolbarDialog(Owner) : nullptr;
    });
    RegisterDialogTour();
    RegisterTourDialog("MultiCam", [this](QWidget* Owner) -> QWidget* {
        const std::string ini =
            (std::filesystem::temp_directory_path() / "ZorvCaptureTourMultiCam.ini").string();
        return new TfrmMultiCam(Owner, ini, MultiCamFolder());
    });
    if (FToolsBinding) FToolsBinding->RegisterTour();
    RegisterFileStackDlgTour();
}
