/*
 * Connects the widget-free file-stack control to its Qt dialogs, the window's settings and the
 * menu. A menu command asks the control for a dialog of one kind; the control gets it from the
 * host's CreateDialog, wrapped in a TQtFileStackDialog that deletes the window with itself.
 */
#include "uFileStackBinding.h"

#include <QAction>

#include <exception>

#include "shell/uMainMenu.h"
#include "stack/uPlanetControl.h"
#include "uFileStackDlg.h"
#include "uMainController.h"
#include "uMainMenuBar.h"

// ---- the dialog --------------------------------------------------------------------------------

TQtFileStackDialog::TQtFileStackDialog(TFileStackDlg* Dialog) : FDialog(Dialog) {}

// The QPointer is null if the owner window has already deleted the dialog, and the delete then
// does nothing.
TQtFileStackDialog::~TQtFileStackDialog() {
    delete FDialog.data();
}

TFileStackDlgModel& TQtFileStackDialog::Model() {
    return FDialog->Model();
}

// Raising and activating matter for a dialog that is already open but covered by another window,
// where show alone changes nothing.
void TQtFileStackDialog::ShowDialog() {
    if (!FDialog) return;
    FDialog->show();
    FDialog->raise();
    FDialog->activateWindow();
}

void TQtFileStackDialog::PollJob() {
    if (FDialog) FDialog->PollJob();
}

void TQtFileStackDialog::Refresh() {
    if (FDialog) FDialog->Refresh();
}

// ---- the window's services ---------------------------------------------------------------------

std::unique_ptr<TFileStackDialog> TWindowFileStackHost::CreateDialog(int32_t Kind) {
    return std::make_unique<TQtFileStackDialog>(new TFileStackDlg(FOwner, Kind, C.SettingsFile()));
}

TCalibration* TWindowFileStackHost::Calibration() {
    return C.FCalibration.get();
}

void TWindowFileStackHost::GetPlanetSettings(TPlanetStackSettings& Settings) {
    if (PlanetSettings)
        PlanetSettings(Settings);
    else
        PlanetSettingsFromFields(TPlanetFields{}, Settings);
}

void TWindowFileStackHost::GetBalanceOptions(TColorStackOptions& Options) {
    // The reset comes first, so options that the hook leaves alone keep their defaults and not the
    // caller's old values.
    Options = TColorStackOptions{};
    if (BalanceOptions) BalanceOptions(Options);
}

void TWindowFileStackHost::RevealStackSection() {
    if (ShowSection) ShowSection();
}

// ---- the binding -------------------------------------------------------------------------------

TFileStackBinding::TFileStackBinding(TMainController& Ctl, TLiveStackControl& Stack, TEnhanceControl* Enhance,
                                     QWidget* Owner)
    : Host(Ctl, Owner), Control(Host, Stack), FCtl(Ctl) {
    Control.Requests = &Ctl.FRequests;
    Control.Enhance = Enhance;
}

TFileStackBinding::~TFileStackBinding() = default;

void TFileStackBinding::BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar) {
    const std::pair<int32_t, int32_t> commands[] = {{59, 0}, {66, 1}, {67, 2}};
    for (const auto& [tag, kind] : commands) {
        // The init-capture copies kind into the handler, which runs long after this loop has
        // ended.
        Dispatch.Bind(tag, [this, kind = kind] {
            try {
                Control.ShowFileStackDialog(kind);
            } catch (const std::exception& e) {
                FCtl.Log(e.what());
            }
        });
        if (Bar)
            if (QAction* a = Bar->Item(tag)) a->setEnabled(true);
    }
}

TFileStackDlg* TFileStackBinding::Dialog(int32_t Kind) const {
    // The cast holds because CreateDialog makes no other dialog type.
    auto* d = static_cast<TQtFileStackDialog*>(Control.Dialog(Kind));
    return d ? d->Dialog() : nullptr;
}
