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
#include "uFlatCtrls.h"
#include "uMainMenuBar.h"
#include "uToolsBinding.h"
#include "uTranslate.h"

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
    // The window's own questions and messages, in the kit's dialog by day and at night.
    RegisterTourDialog("ExitQuestion", [](QWidget* Owner) -> QWidget* {
        return NewFlatMessageDlg(Translate("Exit"),
                                 Translate("An imaging sequence is running. Really exit the program?"),
                                 mtConfirmation, mbYes | mbNo, false, Owner);
    });
    RegisterTourDialog("ConnectionError", [](QWidget* Owner) -> QWidget* {
        return NewFlatMessageDlg(Translate("Connection"),
                                 Translate("The camera could not be connected. Details are in the log."),
                                 mtError, mbOK, false, Owner);
    });
    RegisterTourDialog("DisconnectQuestionNight", [](QWidget* Owner) -> QWidget* {
        return NewFlatMessageDlg(
            Translate("Disconnect all"),
            Translate("A sequence or capture is running. Stop them and disconnect all devices?"),
            mtConfirmation, mbYes | mbNo, true, Owner);
    });
    RegisterTourDialog("GuiScaleQuery", [](QWidget* Owner) -> QWidget* {
        return NewFlatInputQuery(
            Translate("GUI scale"),
            Translate("Scale in percent (75–200), applies after restarting the program:"), "125", Owner);
    });
}
