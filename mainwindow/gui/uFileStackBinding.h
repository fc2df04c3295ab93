// Stacking from files in the window: the three stack-from-files dialogs as Qt windows owned by
// the window's file-stack control, the window's calibration and Live stack section behind it, and
// the menu's commands 59 "Color from LRGB files…", 66 "Mono stack from files…" and 67 "Planetary
// stack from files…".
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "stack/uFileStackControl.h"

class QWidget;
class TFileStackDlg;
class TMainController;
class TMainMenuBar;
class TMenuDispatch;

// A TFileStackDlg as the control uses it; the dialog goes with this object.
class TQtFileStackDialog : public TFileStackDialog {
public:
    explicit TQtFileStackDialog(TFileStackDlg* Dialog);
    ~TQtFileStackDialog() override;
    TQtFileStackDialog(const TQtFileStackDialog&) = delete;
    TQtFileStackDialog& operator=(const TQtFileStackDialog&) = delete;

    TFileStackDlgModel& Model() override;
    void ShowDialog() override;
    void PollJob() override;
    void Refresh() override;
    TFileStackDlg* Dialog() const { return FDialog.data(); }

private:
    QPointer<TFileStackDlg> FDialog;
};

// The window's services for the file-stack control. The hooks are set by the window as the
// sections they read come to exist; unset, the defaults of those sections apply.
class TWindowFileStackHost : public TFileStackHost {
public:
    TWindowFileStackHost(TMainController& Ctl, QWidget* Owner) : C(Ctl), FOwner(Owner) {}
    std::function<void(TPlanetStackSettings&)> PlanetSettings;
    std::function<void(TColorStackOptions&)> BalanceOptions;
    std::function<void()> ShowSection;

    std::unique_ptr<TFileStackDialog> CreateDialog(int32_t Kind) override;
    TCalibration* Calibration() override;
    void GetPlanetSettings(TPlanetStackSettings& Settings) override;
    void GetBalanceOptions(TColorStackOptions& Options) override;
    void RevealStackSection() override;

private:
    TMainController& C;
    QWidget* FOwner;
};

// What the window builds; it must go before the Live stack section and the enhancement, which
// the control reaches.
class TFileStackBinding {
public:
    TFileStackBinding(TMainController& Ctl, TLiveStackControl& Stack, TEnhanceControl* Enhance,
                      QWidget* Owner);
    ~TFileStackBinding();
    TFileStackBinding(const TFileStackBinding&) = delete;
    TFileStackBinding& operator=(const TFileStackBinding&) = delete;

    // Menu commands 59, 66 and 67: the dialog of kind 0, 1 or 2 shown and brought to the front.
    void BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar);
    // The Qt dialog of Kind once it was made, else null.
    TFileStackDlg* Dialog(int32_t Kind) const;

    TWindowFileStackHost Host;
    TFileStackControl Control;

private:
    TMainController& FCtl;
};
