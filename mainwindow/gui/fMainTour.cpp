// The GUI tour's dialogs of the main window. The window's own come first, so that the tour shows
// the settings and the toolbar dialog as the menu opens them (the window's folder, solver and
// toolbar) rather than the kit's defaults. The connect dialog, the park warning and the filter
// prompt come from the kit's list: they are the same classes the window shows, in one state each,
// since the window's own prompts belong to their bindings and the tour frees what it opens.
#include <filesystem>

#include "ZorvGuiTour.h"
#include "fMain.h"
#include "fMultiCam.h"
#include "fSettings.h"
#include "uDialogTour.h"
#include "uFileStackDlg.h"
#include "uMainMenuBar.h"
#include "uToolsBinding.h"

void TfrmMain::RegisterGuiTour() {
    RegisterTourDialog("Settings", [this](QWidget* Owner) -> QWidget* {
        return CreateSettingsDialog(Owner, ProgramSettingsValues());
    });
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
