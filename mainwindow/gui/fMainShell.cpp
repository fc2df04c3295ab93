// The main window's menu, toolbar layout and shell seam: binds the widget-free menu and toolbar
// tables to the window's controls and the controller's commands.

#include <exception>
#include <functional>

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cctype>
#include <fmt/printf.h>

#include "ZorvGuiTour.h"
#include "capture/uCaptureKeys.h"
#include "fMain.h"
#include "fMultiCam.h"
#include "fSettings.h"
#include "fSmallForms.h"
#include "shell/uCommandJobs.h"
#include "shell/uMainSettingsFile.h"
#include "shell/uToolbarCommands.h"
#include "shell/uWindowModes.h"
#include "uAppPaths.h"
#include "uAstroMath.h"
#include "uAstrometryBinding.h"
#include "uCaptureSections.h"
#include "uDevicePanels.h"
#include "uDeviceSpecs.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uMainMenuBar.h"
#include "uMainPanels.h"
#include "uObjectCatalog.h"
#include "uPreviewBinding.h"
#include "uProfileSection.h"
#include "uRidAroLauncher.h"
#include "uSequencePanelView.h"
#include "uSolvePanelView.h"
#include "uStackSection.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uWindowKeys.h"

namespace {

// Runs a command; no exception leaves a slot.
std::function<void()> Safe(TMainController& Ctl, std::function<void()> Fn) {
    // The controller is captured by reference and the command by copy, so the returned function
    // may outlive the scope that made it but not the controller. Exceptions derived from
    // std::exception end here as a log line; other thrown types pass through.
    return [&Ctl, Fn] {
        try {
            Fn();
        } catch (const std::exception& e) {
            Ctl.Log(e.what());
        }
    };
}

} // namespace

// The command line's jobs as the window reaches its subsystems; the sequence panel answers as
// absent until it is placed.
class TWindowJobTargets : public TCommandJobTargets {
public:
    // Only the window is stored, and each answer looks its part up anew, because the bindings and
    // panels may be absent or be placed later than this object.
    explicit TWindowJobTargets(TfrmMain& W) : FW(W) {}
    void Log(const std::string& Text) override { FW.FCtl->Log(Text); }
    bool CameraReady() override { return FW.FCtl->CameraConnected(); }
    bool ColorFromFilters() override {
        TCameraSnapshot cam;
        // The snapshot is read only when GetCameraSnapshot succeeds. Without one, mono is false
        // and the answer is false whatever the stack section's option says.
        const bool mono = FW.FCtl->GetCameraSnapshot(cam) && cam.Info.SensorType == 0;
        return FW.FStackBinding && FW.FStackBinding->Control.Fields.ColorFromFilters && mono;
    }
    void StartStack() override {
        // Without the stack section the request is dropped silently. Otherwise the Capture page,
        // which holds the section, comes forward before the click, so the user sees the stack
        // start.
        if (!FW.FStackBinding) return;
        FW.FPanelManager->ShowPanel(FW.FPageCapture);
        FW.FStackBinding->Control.StackClick();
    }
    bool MountConnected() override { return FW.FMountLink && FW.FMountLink->IsConnected(); }
    bool MountStatusValid() override {
        TMountStatus s;
        // The status itself is thrown away; only whether a snapshot could be had counts. A null
        // link answers false before GetSnapshot is reached.
        return FW.FMountLink && FW.FMountLink->GetSnapshot(s);
    }
    bool WheelConnected() override { return FW.FWheelLink && FW.FWheelLink->IsConnected(); }
    bool FocuserStatusValid() override {
        TFocuserStatus s;
        return FW.FFocuserPanel && FW.FFocuserPanel->Model.GetSnapshot(s);
    }
    bool FocuserIdle() override { return FW.FFocuserPanel && FW.FFocuserPanel->Model.IsIdle(); }
    // Needs the focuser panel and does not check for it. FocuserIdle and FocuserStatusValid answer
    // false without the panel, so a caller that asks them first never arrives here with a null
    // pointer.
    void StartAutofocus() override { FW.FFocuserPanel->Model.StartAutofocus(); }
    bool FindObjectNow(const std::string& Name, double& RA, double& Dec, std::string& Description) override {
        TObjectCatalog* cat = LoadSharedCatalog();
        TSkyObject obj;
        // On a missing catalogue or an unknown name the function leaves all three outputs
        // untouched, so the caller may use them only after true.
        if (!cat || !cat->FindBest(Name, obj)) return false;
        RA = obj.RA;
        Dec = obj.Dec;
        // Precession works in place on the outputs: the caller gets coordinates of the current
        // date, ready for a goto. The astrometry panel below receives obj itself, whose
        // coordinates are still the catalogue's.
        PrecessJ2000ToNow(RA, Dec);
        Description = ObjectDisplayText(obj);
        if (FW.FAstrometry) FW.FAstrometry->SetTargetObject(obj);
        return true;
    }
    void GotoCoords(double RA, double Dec, const std::string&) override {
        // The object's name, the unnamed third parameter, plays no part here. The mount panel must
        // exist, for this call and for RefineGoto alike.
        FW.FMountPanel->Model.GotoCoords(RA, Dec);
    }
    void RefineGoto() override { FW.FMountPanel->Model.RefineGoto(); }
    // The astrometry panel: busy also while it is absent, so its jobs wait.
    bool SolveBusy() override { return !Solver() || Solver()->IsBusy(); }
    // From here to GoToObject the result of Solver() is used without a null check. The caller must
    // have seen SolveBusy return false first, which also proves that the panel is there.
    void SolvePreview() override { Solver()->SolvePreview(); }
    void StartPolarAlignment() override { Solver()->StartPolarAlignment(); }
    void StartGoToCenter(double RA, double Dec) override { Solver()->StartGoToCenter(RA, Dec, true); }
    void GoToObject(const std::string& Name) override { Solver()->GoToObject(Name); }
    bool StartSequenceFile(const std::string& File, std::string& Error) override {
        TSequencePanelView* v = FW.FAstrometry ? FW.FAstrometry->Sequence() : nullptr;
        // Without a sequence panel the base class gives the answer and fills in the error.
        if (!v) return TCommandJobTargets::StartSequenceFile(File, Error);
        FW.FPanelManager->ShowPanel(FW.FPageSequence);
        // Starting is tried only after a successful load, so Error comes from the step that
        // failed. ControlsChanged follows in either case, because a file that loaded but did not
        // start has still changed the model the view shows.
        const bool ok = v->Model().LoadSequenceFile(File, Error, true) && v->Model().StartSequence(Error);
        v->ControlsChanged();
        return ok;
    }

private:
    TSolvePanel* Solver() {
        // Yields null while either the astrometry binding or its solve view is absent. It is
        // evaluated on each use, so a panel placed later is found without any registration. The
        // pointer belongs to the view and is not to be kept.
        return FW.FAstrometry && FW.FAstrometry->Solve() ? &FW.FAstrometry->Solve()->Model() : nullptr;
    }
    TfrmMain& FW;
};

// One object in three roles: the shell seam the controller calls, the host that carries out what
// TWindowModes decides, and an event filter over the whole application. The window owns it through
// FShell as a TShellSeam, so code that needs Modes, SetNightMode or the two view flags casts that
// pointer back to this type.
class TShellBinding : public QObject, public TShellSeam, public TWindowModesHost {
public:
    // Members are built in the order of their declaration, not of this list. Modes therefore
    // receives its host before FW is bound, and must not call the host from its constructor. The
    // window's controller must already exist, since FJobs takes its request record.
    explicit TShellBinding(TfrmMain& W)
        : Modes(*this), FW(W), FJobTargets(W), FJobs(W.FCtl->FRequests, FJobTargets) {
        qApp->installEventFilter(this);
    }
    ~TShellBinding() override { qApp->removeEventFilter(this); }
    TWindowModes Modes;

    // ---- window modes ----
    void ApplyFullScreen(bool On) override {
        if (On) {
            // Geometry and the maximized state are taken before showFullScreen; afterwards
            // geometry() would give the full-screen bounds and the way back would be lost.
            FSavedGeometry = FW.geometry();
            FSavedMaximized = FW.isMaximized();
            FW.showFullScreen();
        } else if (FSavedMaximized) {
            FW.showMaximized();
        } else {
            FW.showNormal();
            // The rectangle is invalid until full screen has been entered once; then the bounds
            // stay as showNormal leaves them.
            if (FSavedGeometry.isValid()) FW.setGeometry(FSavedGeometry);
        }
        if (FW.btnFullScreen) FW.btnFullScreen->SetDown(On);
    }
    bool AllPanelsHidden() override { return FW.FPanelManager && FW.FPanelManager->AllHidden(); }
    void SetAllPanelsHidden(bool Hidden) override {
        if (FW.FPanelManager) FW.FPanelManager->SetAllHidden(Hidden);
    }
    void ShowChrome(bool On) override {
        FW.menuBar()->setVisible(On);
        // The cast gives the three entries one pointer type, without which the braced list could
        // not be deduced. Controls that were not built are skipped.
        for (QWidget* w : {FW.pnlTop, FW.lineTop, static_cast<QWidget*>(FW.StatusBar)})
            if (w) w->setVisible(On);
    }
    void Relayout() override {
        // The layout is computed again at once rather than by a one-pixel resize.
        if (QWidget* c = FW.centralWidget())
            if (c->layout()) c->layout()->activate();
    }

    // ---- keys, previewed before the focused control ----
    bool eventFilter(QObject* O, QEvent* E) override {
        // Returning false hands the event on to its receiver; returning true swallows it. Every
        // early exit here must therefore return false, or ordinary typing would stop working.
        if (E->type() != QEvent::KeyPress) return false;
        auto* w = qobject_cast<QWidget*>(O);
        // The filter sees the events of the whole application. Keys sent to a dialog or another
        // top-level window are left alone, so the shortcuts act only on widgets inside the main
        // window.
        if (!w || w->window() != &FW) return false;
        auto* k = static_cast<QKeyEvent*>(E);
        TKeyInput in;
        switch (k->key()) {
        case Qt::Key_Z:
            in.Key = skZ;
            break;
        case Qt::Key_N:
            in.Key = skN;
            break;
        case Qt::Key_Escape:
            in.Key = skEscape;
            break;
        case Qt::Key_F1:
            in.Key = skF1;
            break;
        case Qt::Key_F5:
            in.Key = skF5;
            break;
        case Qt::Key_F9:
            in.Key = skF9;
            break;
        case Qt::Key_F11:
            in.Key = skF11;
            break;
        // Qt reports the character that Shift produces, not the physical key. On a US layout
        // Shift+0 arrives as a right parenthesis and Shift+1 as an exclamation mark, so both forms
        // map to one key; plus/equal and minus/underscore are paired below for the same reason.
        case Qt::Key_0:
        case Qt::Key_ParenRight:
            in.Key = skDigit0;
            break;
        case Qt::Key_1:
        case Qt::Key_Exclam:
            in.Key = skDigit1;
            break;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            in.Key = skPlus;
            break;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            in.Key = skMinus;
            break;
        default:
            return false;
        }
        const Qt::KeyboardModifiers m = k->modifiers();
        in.Ctrl = m & Qt::ControlModifier;
        in.Shift = m & Qt::ShiftModifier;
        in.Alt = m & Qt::AltModifier;
        QWidget* focus = QApplication::focusWidget();
        // qobject_cast of a null pointer gives null, so with no focused widget the flag is simply
        // false. It tells MapShellKey that the key may be meant as text.
        in.TextEditFocused = qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
                             qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus);
        auto* undo = FW.findChild<TFlatButton*>("btnViewUndo");
        // RunKey clicks this same button without a null check, so kaViewUndo may only come out of
        // MapShellKey when this flag is set.
        in.UndoEnabled = undo && undo->isEnabled();
        in.PreviewOnly = Modes.PreviewOnly();
        in.FullScreen = Modes.FullScreen();
        const TKeyAction a = MapShellKey(in);
        // A key without an action goes on to the focused control. One with an action is consumed,
        // even if RunKey then finds its button disabled and does nothing.
        if (a == kaNone) return false;
        RunKey(a, undo);
        return true;
    }

    // The window's night mode: theme, owned windows, menus, hints, the night button and command 34.
    void SetNightMode(bool On) {
        // Begin is given the wanted and the current state; when it declines, nothing below runs.
        // Every way into night mode, whether key, button, menu command 34 or the stored setting,
        // goes through this function, so the button, the menu check and the tooltips stay in step.
        if (!FNight.Begin(On, NightMode)) return;
        LayoutAuditNotify(On);
        SwitchNightMode(&FW, On, FW.StatusBar);
        // Tooltips have an application-wide palette of their own and do not take the window's. The
        // day colours come from the style's standard palette rather than from a saved copy, so
        // switching back does not depend on what was set before.
        QPalette tip = QToolTip::palette();
        const QPalette sys = QApplication::style()->standardPalette();
        tip.setColor(QPalette::ToolTipBase,
                     On ? ToQColor(ThemeColors.PanelBack) : sys.color(QPalette::ToolTipBase));
        tip.setColor(QPalette::ToolTipText,
                     On ? ToQColor(ThemeColors.Text) : sys.color(QPalette::ToolTipText));
        QToolTip::setPalette(tip);
        if (FW.btnNight) FW.btnNight->SetDown(NightMode);
        if (FW.FMenuBar)
            if (QAction* a = FW.FMenuBar->Item(34)) a->setChecked(NightMode);
        // A stopped live view brings no new frame: the shown one is rendered again in the new
        // colours (red in the night), and the histogram and the window follow.
        FW.menuBar()->update();
        if (FW.FPreview) {
            FW.FPreview->Pipeline().RenderPreview();
            FW.FPreview->InvalidateHist();
        }
        if (FW.pbPreview) FW.pbPreview->update();
        FW.update();
        // Preview-only mode hides the status bar as part of the chrome, and it must still be
        // hidden once the colour switch, which was handed the bar, is done.
        if (Modes.PreviewOnly() && FW.StatusBar) FW.StatusBar->hide();
    }

    void RunKey(TKeyAction A, TFlatButton* Undo) {
        // Buttons are found by object name, so "zoomfit" means the child called btn_zoomfit. A
        // missing or disabled button is ignored, which makes a shortcut obey the same enabled
        // state as a mouse click.
        auto click = [&](const char* Word) {
            if (auto* b = FW.findChild<TFlatSpeed*>(QString("btn_") + Word); b && b->isEnabled()) b->Click();
        };
        switch (A) {
        case kaViewUndo:
            Undo->Click();
            break;
        case kaLeavePreviewOnly:
            Modes.SetPreviewOnly(false);
            break;
        case kaLeaveFullScreen:
            Modes.SetFullScreen(false);
            break;
        case kaLive:
            FW.FCtl->LiveClick();
            break;
        case kaTogglePanels:
            // Anything short of all hidden counts as shown: with one panel still visible the key
            // hides the rest, and only the next press brings them back.
            SetAllPanelsHidden(!AllPanelsHidden());
            break;
        case kaToggleFullScreen:
            Modes.SetFullScreen(!Modes.FullScreen());
            break;
        case kaZoomFit:
            click("zoomfit");
            break;
        case kaZoom100:
            click("zoom100");
            break;
        case kaZoomIn:
            click("zoomin");
            break;
        case kaZoomOut:
            click("zoomout");
            break;
        case kaNight:
            SetNightMode(!NightMode);
            break;
        case kaUserGuide:
            if (FW.FDispatch) FW.FDispatch->Run(69);
            break;
        default:
            break;
        }
    }

    void LoadSettings() override {
        TMainController& c = *FW.FCtl;
        TShellSettings s;
        // The current toolbar list and window bounds go in as starting values. Only after a load
        // without error is the record copied back to the controller.
        s.Toolbar = c.FToolbarItems;
        s.Window = {FW.x(), FW.y(), FW.width(), FW.height()};
        // The callback lets the other parts read their keys from the same open ini object. Each is
        // optional, and a part that was not built is skipped. SaveSettings has the matching list,
        // so a part added to one belongs in the other too.
        const std::string err = LoadShellSettings(c.SettingsFile(), s, [this](TQxCustomIniFile& Ini) {
            if (FW.FPanelManager) FW.FPanelManager->LoadLayout(Ini);
            if (FW.FMountPanel) FW.FMountPanel->Model.LoadSettings(Ini);
            if (FW.FFocuserPanel) FW.FFocuserPanel->Model.LoadSettings(Ini);
            if (FW.FAstrometry) FW.FAstrometry->LoadSettings(Ini);
            if (FW.FCaptureBinding) LoadCaptureKeys(Ini, FW.FCaptureBinding->Capture.Fields);
            LoadWindowKeys(WindowKeyParts(), Ini);
        });
        if (!err.empty()) {
            c.Log(err);
            // After a failed load the controller's options, the preview's state and the device tab
            // keep their present values. The window must be placed all the same, or it would have
            // no settled bounds.
            ApplyWindow(s);
        } else {
            c.FToolbarItems = s.Toolbar;
            c.FAdvancedMode = s.Advanced;
            c.FReticleMode = s.Reticle;
            c.FReticleX = s.ReticleX;
            c.FReticleY = s.ReticleY;
            c.FReticleR = s.ReticleR;
            // Night mode is only remembered here; FormShow switches it on once the window is being
            // shown.
            FNightAtShow = s.NightMode;
            FRedPreview = s.NightRedPreview;
            if (FW.FPreview) FW.FPreview->Pipeline().FNightRedPreview = FRedPreview;
            FAnnotate = s.Annotate;
            FZoomScale = s.ZoomScale;
            FDebayer = s.Debayer;
            // The preview takes its stored debayer state and zoom (0 = fit to the window).
            if (FW.FPreview) {
                TPreviewPipeline& p = FW.FPreview->Pipeline();
                if (auto* b = FW.findChild<TFlatSpeed*>("btn_debayer")) b->SetDown(FDebayer);
                // Only the on/off state is restored: the pipeline's own quality value is passed
                // back to it unchanged.
                p.DebayerChange(FDebayer, p.FDebayerQuality);
                p.Zoom.FZoom = FZoomScale;
            }
            if (FW.FDeviceTabs) FW.FDeviceTabs->SetActiveIndex(s.DevicesTab);
            ApplyWindow(s);
        }
        // This refresh stands outside the error branch because the callback may have filled the
        // capture fields in either case. The edits and the button faces must agree with the
        // fields.
        if (FW.FCaptureBinding && FW.FCaptureBinding->CaptureView) {
            FW.FCaptureBinding->CaptureView->ShowFields();
            FW.FCaptureBinding->Capture.RefreshFaces();
        }
        // The layout and the menu mode come last, after the stored item list and the advanced flag
        // have reached the controller.
        if (FW.FToolbar) FW.FToolbar->LayoutToolbar();
        if (FW.FMenuBar) FW.FMenuBar->SetAdvancedMode(c.FAdvancedMode);
    }

    void SaveSettings() override {
        TMainController& c = *FW.FCtl;
        TShellSettings s;
        s.Maximized = FW.isMaximized();
        s.Toolbar = c.FToolbarItems;
        s.NightMode = NightMode;
        s.NightRedPreview = FRedPreview;
        s.Advanced = c.FAdvancedMode;
        s.Annotate = FAnnotate;
        // A negative index, meaning no active tab, is stored as 0, and so is the case of a window
        // without device tabs.
        s.DevicesTab = FW.FDeviceTabs ? std::max(FW.FDeviceTabs->ActiveIndex(), 0) : 0;
        // normalGeometry is the size the window returns to when it is neither maximized nor full
        // screen. Saving it keeps a maximized window from storing the screen's size as its own;
        // the plain geometry serves only where Qt has no such value.
        const QRect g = FW.normalGeometry().isValid() ? FW.normalGeometry() : FW.geometry();
        s.Window = {g.x(), g.y(), g.width(), g.height()};
        if (FW.FPreview) {
            // The two members still hold what LoadSettings read. Without a preview they are
            // written back as they are, so saving does not replace the stored zoom and debayer
            // state with defaults.
            FDebayer = FW.FPreview->Pipeline().FDebayerDown;
            FZoomScale = FW.FPreview->Pipeline().Zoom.FZoom;
        }
        s.Debayer = FDebayer;
        s.ZoomScale = FZoomScale;
        s.Reticle = c.FReticleMode;
        s.ReticleX = c.FReticleX;
        s.ReticleY = c.FReticleY;
        s.ReticleR = c.FReticleR;
        // True only for a window in its plain state; SaveShellSettings is told this separately
        // from the bounds, which are filled in above in every state.
        const bool normal = !FW.isMaximized() && !FW.isMinimized() && !Modes.FullScreen();
        const std::string err = SaveShellSettings(c.SettingsFile(), s, normal, [this](TQxCustomIniFile& Ini) {
            if (FW.FPanelManager) FW.FPanelManager->SaveLayout(Ini);
            if (FW.FMountPanel) FW.FMountPanel->Model.SaveSettings(Ini);
            if (FW.FFocuserPanel) FW.FFocuserPanel->Model.SaveSettings(Ini);
            if (FW.FAstrometry) FW.FAstrometry->SaveSettings(Ini);
            if (FW.FCaptureBinding)
                SaveCaptureKeys(Ini, FW.FCaptureBinding->Capture.Fields, FW.FCtl->FImaging);
            SaveWindowKeys(WindowKeyParts(), Ini);
        });
        if (!err.empty()) {
            c.Log(err);
            FW.MessageDlg(Translate("Settings"), err, mdtError, mdbOK);
        }
    }

    TWindowKeyParts WindowKeyParts() {
        // These are borrowed pointers, and any of them except the window may be null. The record
        // is made anew for each load or save instead of being kept, so it cannot hold a binding
        // that has since been replaced or freed.
        return {&FW, FW.FStackBinding.get(), FW.FEnhanceBinding.get(), FW.FToolsBinding.get(),
                FW.FPreview.get()};
    }

    // The profile section's list, read again from the settings file: the menu and the section
    // show and load one list.
    std::vector<std::string> Profiles() {
        // RefreshList changes the section's own list as a side effect, and the caller gets a copy.
        // OnProfile later takes its index from that same Items list, so the menu's numbering fits
        // as long as nothing refreshes it in between.
        if (FW.FProfiles) {
            FW.FProfiles->Control.RefreshList();
            return FW.FProfiles->Control.Items;
        }
        std::vector<std::string> names;
        const std::string err = ListProfiles(FW.FCtl->SettingsFile(), names);
        if (!err.empty()) FW.FCtl->Log(err);
        return names;
    }

    bool ProfileExists(const std::string& Name) override {
        // The comparison ignores case, so "Moon" on the command line finds a profile stored as
        // "moon".
        for (const std::string& n : Profiles())
            if (SameText(n, Name)) return true;
        return false;
    }

    void ApplyProfile(const std::string& Name, bool WithCamera) override {
        if (FW.FProfiles) {
            FW.FProfiles->Control.ApplyProfile(Name, WithCamera);
            FW.FProfiles->Control.Text = Name;
            FW.FProfiles->ProfilesChanged();
        }
    }

    void LeaveWindowModes() override { Modes.LeaveAll(); }

    void FormShow() override {
        // The multi-camera dialog asked for on the command line opens once the window shows.
        if (FW.FCtl->FRequests.MultiCam) {
            // The request is cleared before the dialog is queued, so a later show of the window
            // does not open it a second time.
            FW.FCtl->FRequests.MultiCam = false;
            QPointer<TfrmMain> w(&FW);
            // A zero timer runs after the current show handling has returned to the event loop, so
            // the dialog does not hold up the window's first appearance. Safe builds the guarded
            // function and the trailing parentheses call it at once.
            QTimer::singleShot(0, &FW, [w] {
                if (w)
                    Safe(*w->FCtl,
                         [w] { ShowMultiCamDialog(w, w->FCtl->SettingsFile(), w->MultiCamFolder()); })();
            });
        }
        if (FNightAtShow) SetNightMode(true);
        // Cleared after the first show. Otherwise hiding and showing the window would force night
        // mode back on after the user had left it.
        FNightAtShow = false;
    }

    void SlowStep() override {
        if (FW.FMenuBar) FW.FMenuBar->UpdateCommandStates();
        if (FW.FToolbar) FW.FToolbar->UpdateMenuButtons();
    }

    // The jobs advance one step per call against the controller's clock, which is why
    // TWindowJobTargets offers so many ready and busy questions: a step asks them instead of
    // blocking.
    void CommandLineJobs() override { FJobs.Step(FW.FCtl->Now()); }

    // This and FAnnotate are public because menu commands 35 and 71 and the menu's snapshot reach
    // them through FShell. The preview pipeline holds its own copy of this one, so whoever changes
    // it must set FNightRedPreview as well.
    bool FRedPreview = true;
    bool FAnnotate = false; // View/Annotation: label the solved live view

private:
    static bool SameText(const std::string& A, const std::string& B) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from B as A has. The bytes are taken as unsigned char since std::tolower is undefined
        // for negative values, which bytes above 127 would be where char is signed.
        return A.size() == B.size() &&
               std::equal(A.begin(), A.end(), B.begin(), [](unsigned char a, unsigned char b) {
                   return std::tolower(a) == std::tolower(b);
               });
    }

    // Stored bounds are applied only when the file holds them; a first start takes the design size.
    void ApplyWindow(const TShellSettings& S) {
        bool stored = false, maximized = false;
        try {
            TQxMemIniFile ini(FW.FCtl->SettingsFile());
            // Either key is enough to count as stored. Maximized needs both its key and a true
            // value, so a file without the key opens the window in its plain state.
            stored = ini.ValueExists("Window", "Width") || ini.ValueExists("Window", "Left");
            maximized = ini.ValueExists("Window", "Maximized") && S.Maximized;
        } catch (const std::exception&) {
            // An unreadable file (its failure is logged once) places the window as a first start.
            stored = maximized = false;
        }
        const TWinRect design{0, 0, Scale(1700), Scale(1025)};
        QScreen* screen = nullptr;
        if (stored) {
            const QRect want(S.Window.Left, S.Window.Top, S.Window.Width, S.Window.Height);
            // The centre decides which monitor the window belongs to. Stored bounds with left
            // 2000, top 100, width 1000 and height 800 have their centre at 2499, 499; when only a
            // 1920-pixel-wide screen at the origin is left, screenAt gives null and the primary
            // screen is used below.
            screen = QGuiApplication::screenAt(want.center());
        }
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            // The available area leaves out the taskbar and similar strips, so the window is
            // fitted into the space it can really use.
            const QRect wa = screen->availableGeometry();
            const TWinRect area{wa.x(), wa.y(), wa.width(), wa.height()};
            // A first start centres the design size on the screen, shrunk to it where it is smaller.
            const TWinRect r =
                stored ? FitWindowRect(S.Window, area, design) : CentredWindowRect(area, design);
            FW.setGeometry(r.Left, r.Top, r.Width, r.Height);
        }
        // The plain bounds are set before maximizing, so leaving the maximized state has a
        // sensible size to return to. Combining the flags keeps whatever other window state is
        // already set.
        if (maximized) FW.setWindowState(FW.windowState() | Qt::WindowMaximized);
    }

    TfrmMain& FW;
    // Must stay declared before FJobs, which is constructed with a reference to it.
    TWindowJobTargets FJobTargets;
    TCommandJobs FJobs;
    TNightSwitch FNight;
    bool FNightAtShow = false, FDebayer = true;
    QRect FSavedGeometry;
    bool FSavedMaximized = false;
    double FZoomScale = 0;
};

void TfrmMain::BuildShell() {
    FCtl->FRequests.MakeDevice = [](int32_t Kind, const std::string& Spec) {
        return CreateDeviceFromSpec(Kind, Spec);
    };
    FDispatch = std::make_unique<TMenuDispatch>();
    // The commands are bound before the menu bar, the toolbar and FShell exist. The bound
    // functions therefore reach those through the window when they run and must not capture them
    // now.
    BindMenuCommands();
    FMenuBar = new TMainMenuBar(this, *FDispatch);
    FMenuBar->FillPanels = [this](QMenu* M) { FPanelManager->FillPanelMenu(M); };
    // The snapshot collects the state of the whole window in one record, from which the menu works
    // out its commands. It may be asked for while parts are still missing, hence the null checks.
    // Until FShell is set at the end of BuildShell, full screen, red preview and annotation read
    // as false.
    FMenuBar->Snapshot = [this] {
        TCommandSnapshot s;
        auto enabled = [](QWidget* W) { return W && W->isEnabled(); };
        auto down = [](TFlatSpeed* B) { return B && B->Down(); };
        auto btn = [this](const char* Word) { return findChild<TFlatSpeed*>(QString("btn_") + Word); };
        s.SnapshotEnabled = enabled(btnSnapshot);
        s.CaptureEnabled = enabled(btnCapture);
        s.Capturing = FCtl->Seams.Capture && FCtl->Seams.Capture->IsCapturing();
        s.SequenceRunning = FCtl->Seams.Astrometry && FCtl->Seams.Astrometry->SequenceRunning();
        s.CamWorker = FCtl->HasCameraWorker();
        s.CameraReady = FCtl->CameraConnected();
        // The running flag counts only while the camera is connected, so a flag left over from an
        // earlier connection does not show as a running live view.
        s.Looping = s.CameraReady && FCtl->FWasRunning;
        s.MountWorker = FMountLink && FMountLink->HasWorker();
        s.WheelWorker = FWheelLink && FWheelLink->HasWorker();
        s.FocuserWorker = FFocuserLink && FFocuserLink->HasWorker();
        s.MountConnected = FMountLink && FMountLink->IsConnected();
        s.FocuserConnected = FFocuserLink && FFocuserLink->IsConnected();
        s.Night = NightMode;
        s.Advanced = FCtl->FAdvancedMode;
        s.Reticle = FCtl->FReticleMode;
        s.DebayerDown = down(btn("debayer"));
        s.DebayerEnabled = enabled(btn("debayer"));
        s.AllPanelsHidden = FPanelManager && FPanelManager->AllHidden();
        s.FullScreen = FShell && static_cast<TShellBinding*>(FShell.get())->Modes.FullScreen();
        s.LiveEnabled = enabled(btnLive);
        s.FocusDown = down(btn("focus"));
        s.RoiDown = down(btn("roi"));
        s.SolveBusy = FCtl->Seams.Astrometry && FCtl->Seams.Astrometry->SolveBusy();
        s.RedPreview = FShell && static_cast<TShellBinding*>(FShell.get())->FRedPreview;
        s.Annotate = FShell && static_cast<TShellBinding*>(FShell.get())->FAnnotate;
        s.AutofocusRuns = FFocuserPanel && FFocuserPanel->Model.AutofocusActive();
        if (FCaptureBinding) {
            const TMastersFaces& m = FCaptureBinding->Masters.Faces();
            s.DarkEnabled = s.FlatEnabled = m.MakeEnabled;
        }
        if (FStackBinding) {
            s.StackerRuns = FStackBinding->Control.Stacker() != nullptr;
            s.StackSaveEnabled = FStackBinding->Control.Faces().SaveEnabled;
            s.StackExportEnabled = FStackBinding->Control.Faces().ExportEnabled;
        }
        return s;
    };
    auto shell = std::make_unique<TShellBinding>(*this);
    // The raw pointer is captured by the functions below. It stays valid after the move into
    // FShell at the end, because moving a unique_ptr hands over ownership without moving the
    // object.
    TShellBinding* sh = shell.get();
    FMenuBar->Profiles = [sh] { return sh->Profiles(); };
    FDispatch->OnProfile = [this](int32_t Index) {
        // The list the menu was built from, when it opened.
        if (!FProfiles) return;
        // The list is copied so that the name passed to LoadNamed stays valid even if loading
        // refreshes the section's list. The sign of the index is tested before the cast, which
        // would turn a negative number into a huge one.
        const std::vector<std::string> names = FProfiles->Control.Items;
        if (Index < 0 || size_t(Index) >= names.size()) return;
        FProfiles->LoadNamed(names[size_t(Index)]);
    };
    FMenuBar->SetAdvancedMode(FCtl->FAdvancedMode);

    // The slots run parallel to kToolbarWords, so the table must not grow beyond this array's
    // size. Four words have members of their own; any other is found by name, as "snapshot" is
    // found as btn_snapshot, and leaves a null slot if there is no such button.
    std::array<QWidget*, 19> controls{};
    for (size_t i = 0; i < kToolbarWords.size(); ++i) {
        const std::string w = kToolbarWords[i].Word;
        if (w == "connect")
            controls[i] = btnConnect;
        else if (w == "connectall")
            controls[i] = btnConnectAll;
        else if (w == "object")
            controls[i] = edObject;
        else if (w == "live")
            controls[i] = btnLive;
        else
            controls[i] = findChild<TFlatSpeed*>(QString::fromStdString("btn_" + w));
    }
    FToolbar = new TToolbarBinding(pnlTop, pnlTopRight, controls, FIcons, *FMenuBar, FCtl->FToolbarItems);
    FToolbar->Log = [this](const std::string& T) { FCtl->Log(T); };
    auto* ctx = new QMenu(pnlTop);
    connect(ctx->addAction(QStr(Translate("Customize toolbar…"))), &QAction::triggered, this,
            Safe(*FCtl, [this] { FToolbar->ToolbarCfgClick(); }));
    pnlTop->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pnlTop, &QWidget::customContextMenuRequested, this,
            [this, ctx](const QPoint& P) { ctx->exec(pnlTop->mapToGlobal(P)); });
    FToolbar->LayoutToolbar();
    FMenuBar->UpdateCommandStates();

    // The controller gets a borrowed pointer; ownership goes to FShell below. From here on the
    // controller can call into the shell.
    FCtl->Seams.Shell = sh;
    if (FAstrometry) FAstrometry->Annotate = [sh] { return sh->FAnnotate; };
    if (btnNight) {
        // Drops any earlier click handler that has this window as its receiver. Two toggling
        // handlers on one button would cancel each other out.
        disconnect(btnNight, &TFlatSpeed::clicked, this, nullptr);
        btnNight->setToolTip(QStr(Translate("Night mode – black background, red text (Ctrl+N)")));
        connect(btnNight, &TFlatSpeed::clicked, this, [sh] { sh->SetNightMode(!NightMode); });
    }
    if (btnFullScreen) {
        btnFullScreen->setEnabled(true);
        connect(btnFullScreen, &TFlatSpeed::clicked, this,
                [sh] { sh->Modes.SetFullScreen(!sh->Modes.FullScreen()); });
    }
    FShell = std::move(shell);
}

void TfrmMain::BindMenuCommands() {
    TMenuDispatch& d = *FDispatch;
    auto guarded = [this](std::function<void()> Fn) { return Safe(*FCtl, std::move(Fn)); };
    // Commands that run a toolbar button's own handler.
    const std::pair<int32_t, const char*> buttons[] = {
        {1, "snapshot"}, {2, "capture"}, {20, "zoomfit"}, {21, "zoom100"}, {22, "zoomin"},   {23, "zoomout"},
        {28, "debayer"}, {41, "stack"},  {46, "focus"},   {47, "roi"},     {48, "fullframe"}};
    // A word without a button leaves its command unbound. The enabled state is read when the
    // command runs, not when it is bound, so a menu entry or key cannot start what the button
    // itself would refuse at that moment.
    for (const auto& [tag, word] : buttons)
        if (auto* b = findChild<TFlatSpeed*>(QString("btn_") + word))
            d.Bind(tag, [b] {
                if (b->isEnabled()) b->Click();
            });
    // Goes through closeEvent like the window's own close button, so the same shutdown handling
    // applies.
    d.Bind(7, [this] { close(); });
    d.Bind(10, guarded([this] { FCtl->ConnectClick(); }));
    d.Bind(11, guarded([this] { FCtl->DisconnectCamera(); }));
    d.Bind(18, guarded([this] { FCtl->DisconnectAll(); }));
    d.Bind(19, [this] { FPanelManager->ShowPanel(FPageDevices); });
    auto deviceTab = [this](int N) {
        FPanelManager->ShowPanel(FPageDevices);
        if (FDeviceTabs) FDeviceTabs->SetActiveIndex(N);
    };
    // The order of this array fixes both the command numbers and the tab numbers below: mount,
    // filter wheel, focuser.
    const std::array<TDevicePanelBase*, 3> panels = {FMountPanel, FWheelPanel, FFocuserPanel};
    for (int k = 0; k < 3; ++k) {
        TDevicePanelBase* p = panels[size_t(k)];
        if (!p) continue;
        // For k = 0, 1, 2 this gives connect commands 12, 14, 16 and disconnect commands 13, 15,
        // 17, with device tabs 1, 2, 3. Connecting brings the device's tab forward first;
        // disconnecting leaves the pages as they are.
        d.Bind(12 + 2 * k, guarded([p, deviceTab, k] {
                   deviceTab(k + 1);
                   if (p->ConnectButton) p->ConnectButton->Click();
               }));
        d.Bind(13 + 2 * k, guarded([p] {
                   if (p->DisconnectButton) p->DisconnectButton->Click();
               }));
    }
    if (FMountPanel) {
        d.Bind(55, [this, deviceTab] {
            deviceTab(1);
            FMountPanel->FocusTarget();
        });
        d.Bind(56, guarded([this] { FCtl->StopMountClick(); }));
    }
    d.Bind(40, guarded([this] { FCtl->LiveClick(); }));
    // Commands 24 to 27 become reticle modes 0 to 3. The loop variable is captured by value, so
    // each command keeps its own number.
    for (int32_t t = 24; t <= 27; ++t)
        d.Bind(t, [this, t] { SetReticleMode(t - 24); });
    d.Bind(29, [this] { FPanelManager->SetAllHidden(!FPanelManager->AllHidden()); });
    d.Bind(30, [this] { FPanelManager->ResetLayout(); });
    d.Bind(31, [this] {
        if (!FShell) return;
        auto& modes = static_cast<TShellBinding*>(FShell.get())->Modes;
        modes.SetFullScreen(!modes.FullScreen());
    });
    d.Bind(34, [this] {
        if (FShell) static_cast<TShellBinding*>(FShell.get())->SetNightMode(!NightMode);
    });
    d.Bind(36, [this] {
        // The mode is one flag with three followers: the menu, the Solve page and the Sequence
        // page. All are set from the new value, so they cannot drift apart.
        FCtl->FAdvancedMode = !FCtl->FAdvancedMode;
        FMenuBar->SetAdvancedMode(FCtl->FAdvancedMode);
        FPanelManager->SetPanelVisible(FPageSolve, FCtl->FAdvancedMode);
        FPanelManager->SetPanelVisible(FPageSequence, FCtl->FAdvancedMode);
    });
    d.Bind(32, guarded([this] { FToolbar->ToolbarCfgClick(); }));
    d.Bind(60, [this] { ShowAboutBox(this, ExeFileVersion()); });
    d.Bind(3, guarded([this] {
               if (FProfiles) FProfiles->SaveWithName();
           }));
    // The Sequence page's panel is placed after the menu is bound: it is looked up when used.
    d.Bind(57, [this] { FPanelManager->ShowPanel(FPageSequence); });
    d.Bind(58, guarded([this] {
               TSequencePanelView* seq = FAstrometry ? FAstrometry->Sequence() : nullptr;
               if (!seq) return;
               FPanelManager->ShowPanel(FPageSequence);
               seq->Model().ToggleRun();
               seq->ControlsChanged();
           }));
    d.Bind(70, guarded([this] { ShowMultiCamDialog(this, FCtl->SettingsFile(), MultiCamFolder()); }));
    // Calibration masters: the Tools page, then the section's own buttons' handlers.
    if (FCaptureBinding) {
        // Points into the capture binding, so these commands may run only while that binding
        // lives. The loop gives 42 and 44 to the dark master, and 43 and 45 to the flat one.
        TMastersControl* m = &FCaptureBinding->Masters;
        for (const bool flat : {false, true}) {
            d.Bind(flat ? 43 : 42, guarded([this, m, flat] {
                       FPanelManager->ShowPanel(FPageTools);
                       m->MakeMasterClick(flat);
                   }));
            d.Bind(flat ? 45 : 44, guarded([this, m, flat] {
                       FPanelManager->ShowPanel(FPageTools);
                       m->LoadMasterClick(flat);
                   }));
        }
    }
    d.Bind(35, [this] {
        auto* sh = static_cast<TShellBinding*>(FShell.get());
        // The choice is flipped even without a preview, so it is still saved with the settings.
        // With one, the pipeline's copy follows and the shown frame is rendered again, since no
        // new frame may be on its way.
        sh->FRedPreview = !sh->FRedPreview;
        if (!FPreview) return;
        FPreview->Pipeline().FNightRedPreview = sh->FRedPreview;
        FPreview->Pipeline().RenderPreview();
        if (pbPreview) pbPreview->update();
    });
    // The toolbar's AF button and command 49 over the focuser panel, the camera and the Focuser tab.
    struct TAfHost : TAutofocusCommandHost {
        TfrmMain& W;
        std::function<void()> ShowTab;
        TAfHost(TfrmMain& AW, std::function<void()> AShowTab) : W(AW), ShowTab(std::move(AShowTab)) {}
        bool AutofocusActive() override {
            return W.FFocuserPanel && W.FFocuserPanel->Model.AutofocusActive();
        }
        void AbortAutofocus(const std::string& Reason) override {
            // This and StartAutofocus use the panel without a check. They rely on TbAfClick asking
            // AutofocusActive or FocuserConnected first, both of which answer false when there is
            // no panel.
            W.FFocuserPanel->Model.AbortAutofocus(Reason);
        }
        bool FocuserConnected() override { return W.FFocuserPanel && W.FFocuserPanel->Model.IsConnected(); }
        bool CameraConnected() override { return W.FCtl->CameraConnected(); }
        void ShowFocuserTab() override { ShowTab(); }
        void StartAutofocus() override { W.FFocuserPanel->Model.StartAutofocus(); }
        void Info(const std::string& Caption, const std::string& Text) override {
            W.MessageDlg(Caption, Text, mdtInformation, mdbOK);
        }
    };
    auto autofocus = guarded([this, deviceTab] {
        // The host lives only for the length of this call, so TbAfClick must not keep a reference
        // to it. The Focuser tab is number 3, as in the device loop above.
        TAfHost host(*this, [deviceTab] { deviceTab(3); });
        TbAfClick(host);
    });
    d.Bind(49, autofocus);
    if (auto* b = findChild<TFlatSpeed*>("btn_autofocus")) {
        b->setEnabled(true);
        connect(b, &TFlatSpeed::clicked, this, autofocus);
    }
    d.Bind(71, [this] {
        // FShell is still null while the commands are being bound; the cast is valid because the
        // command runs only after BuildShell has finished.
        auto* sh = static_cast<TShellBinding*>(FShell.get());
        sh->FAnnotate = !sh->FAnnotate;
        FCtl->FLastAutoSolveTick = 0; // the next timer step may solve at once
        if (sh->FAnnotate)
            FCtl->Log(Translate("Annotation: objects and named stars are labelled after plate solving of the "
                                "live view frame (ASTAP with a star database); the frame is solved by itself, "
                                "again after the mount moves."));
        FMenuBar->UpdateCommandStates();
        if (pbPreview) pbPreview->update();
    });
    // The astrometry panel's commands; the toolbar's solve button is command 50.
    if (FAstrometry && FAstrometry->Solve()) {
        // These commands exist only if the solve panel is already there at binding time. This
        // differs from the Sequence page's commands, which look their panel up on each use.
        // Commands 52 and 54 merely show the page.
        auto solvePage = [this] { FPanelManager->ShowPanel(FPageSolve); };
        auto solveFrame = guarded([this, solvePage] {
            solvePage();
            FAstrometry->Command([](TSolvePanel& P) { P.SolvePreview(); });
        });
        d.Bind(50, solveFrame);
        if (auto* b = findChild<TFlatSpeed*>("btn_solve")) {
            b->setEnabled(true);
            connect(b, &TFlatSpeed::clicked, this, solveFrame);
        }
        d.Bind(51, guarded([this, solvePage] {
                   solvePage();
                   FAstrometry->Command([](TSolvePanel& P) { P.SolveFile(); });
               }));
        d.Bind(52, solvePage);
        d.Bind(54, solvePage);
        d.Bind(53, guarded([this] {
                   FPanelManager->ShowPanel(FPageTools);
                   // The order matters to the user: the Tools page comes forward, the polar
                   // section is brought into view on it, and only then does the alignment start.
                   FAstrometry->RevealPolarSection();
                   FAstrometry->Command([](TSolvePanel& P) { P.StartPolarAlignment(); });
               }));
    }
    d.Bind(68, guarded([this] { ShowProgramSettings(); }));
    auto* ridaro = new TRidAroLauncher(this, [this](const std::string& T) { FCtl->Log(T); });
    d.Bind(72, guarded([ridaro] { ridaro->Launch(); }));
}

void TfrmMain::BindPreviewModes() {
    // Must be called after BuildShell, which fills FShell, and with the preview binding in place;
    // neither is checked. The two functions let the preview ask for and change the mode without
    // knowing the shell.
    auto* sh = static_cast<TShellBinding*>(FShell.get());
    FPreview->Pipeline().IsPreviewOnly = [sh] { return sh->Modes.PreviewOnly(); };
    FPreview->Pipeline().SetPreviewOnly = [sh](bool On) { sh->Modes.SetPreviewOnly(On); };
    auto* reticle = findChild<TFlatSpeed*>("btn_reticle");
    // Without a reticle button the preview-only wiring above still stands, and the modes can still
    // be chosen through commands 24 to 27.
    if (!reticle) return;
    reticle->setEnabled(true);
    auto* popup = new QMenu(this);
    popup->setObjectName("pmReticle");
    const char* const items[4] = {"No reticle", "Cross", "Cross + circles", "Grid"};
    for (int i = 0; i < 4; ++i) {
        QAction* a = popup->addAction(QString::fromStdString(Translate(items[i])));
        a->setCheckable(true);
        // The action carries its mode number, so the check marks can be set by comparing it with
        // the controller's mode each time the popup opens.
        a->setData(i);
        connect(a, &QAction::triggered, this, [this, i] { SetReticleMode(i); });
    }
    connect(reticle, &TFlatSpeed::clicked, this, [this, reticle, popup] {
        // A click only opens the popup; the button's state follows the mode.
        reticle->SetDown(FCtl->FReticleMode > 0);
        for (QAction* a : popup->actions())
            a->setChecked(a->data().toInt() == FCtl->FReticleMode);
        // A button that does not fit on the toolbar is hidden, so the popup hangs below the
        // btnTbMore button instead, and at the mouse pointer if that is not visible either.
        QWidget* anchor =
            reticle->isVisible() ? static_cast<QWidget*>(reticle) : findChild<QWidget*>("btnTbMore");
        const QPoint at =
            anchor && anchor->isVisible() ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos();
        popup->popup(at);
    });
}

void TfrmMain::SetReticleMode(int32_t Mode) {
    // The clamped value goes to the controller, from which the menu snapshot, the popup's check
    // marks and SaveSettings read it. Menu and popup both come through here, so no other place has
    // to check the range.
    FCtl->FReticleMode = ClampReticleMode(Mode);
    if (auto* reticle = findChild<TFlatSpeed*>("btn_reticle")) reticle->SetDown(FCtl->FReticleMode > 0);
    if (pbPreview) pbPreview->update();
}

TSettingsValues TfrmMain::ProgramSettingsValues() const {
    TSettingsValues v;
    // A missing binding leaves the defaults of TSettingsValues in place, and the dialog can still
    // be opened.
    if (FCaptureBinding) {
        v.CaptureFolder = TrimText(FCaptureBinding->Capture.Fields.Folder);
        v.CaptureFormat = FCaptureBinding->Capture.Fields.FormatIndex;
        v.CaptureLocked = FCaptureBinding->Capture.IsCapturing();
    }
    if (FAstrometry) FAstrometry->GetSolverSettings(v.AstapPath, v.FieldOfView, v.SearchRadius);
    return v;
}

void TfrmMain::ShowProgramSettings() {
    TSettingsValues v = ProgramSettingsValues();
    TCaptureFields* f = FCaptureBinding ? &FCaptureBinding->Capture.Fields : nullptr;
    // Taken before the dialog receives v to edit, so the decision below rests on the state at
    // opening and not on whatever the dialog leaves in the record.
    const bool capturing = v.CaptureLocked;
    bool restart = false;
    if (!EditProgramSettings(this, v, restart)) return;
    // The folder and format stay untouched if a capture was running when the dialog opened.
    // Otherwise the format is forced to 0 or 1, and the view and the button faces are brought in
    // line with the fields.
    if (f && !capturing) {
        f->Folder = v.CaptureFolder;
        f->FormatIndex = std::clamp(v.CaptureFormat, 0, 1);
        if (FCaptureBinding->CaptureView) FCaptureBinding->CaptureView->ShowFields();
        FCaptureBinding->Capture.RefreshFaces();
    }
    if (FAstrometry) FAstrometry->SetSolverSettings(v.AstapPath, v.FieldOfView, v.SearchRadius);
    // Saving comes after both groups of values have been handed over, because SaveSettings
    // collects them from the capture fields and the astrometry binding, not from v.
    if (FShell) FShell->SaveSettings();
    FCtl->Log(restart ? Translate("Program settings saved – they apply after restarting the program.")
                      : Translate("Program settings saved."));
}

std::string TfrmMain::MultiCamFolder() const {
    std::string folder;
    // Reads the text as it stands in the edit. "/data/cap" gives "/data/cap/MultiCam", and a
    // trailing slash is not doubled. An empty field or a missing view gives plain "MultiCam", a
    // path relative to the working directory.
    if (FCaptureBinding && FCaptureBinding->CaptureView && FCaptureBinding->CaptureView->edFolder)
        folder = FCaptureBinding->CaptureView->edFolder->text().trimmed().toStdString();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + "MultiCam";
}
