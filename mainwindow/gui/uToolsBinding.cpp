/*
 * Connects the tools controller to the Qt window. Widgets, panels and menu entries call into
 * Control through stored callbacks, and Control reaches back through function members such as
 * RepaintPreview and Devices, so neither side needs the other's type. The constructor builds the
 * collimation section and claims the analysis seam; the Bind methods then attach the parts of the
 * window, and the destructor undoes the links that could be used after it. Many callbacks hold
 * this or a raw pointer to a panel, so the lifetimes of both ends matter whenever a binding
 * changes.
 */
#include "uToolsBinding.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QSpinBox>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <exception>

#include "ZorvGuiTour.h"
#include "shell/uMainMenu.h"
#include "uCaptureSections.h"
#include "uDevicePanels.h"
#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uIniFiles.h"
#include "uMainMenuBar.h"
#include "uPreviewBinding.h"
#include "uSensorDlg.h"
#include "uSolvePanel.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Wraps a callback so that no exception leaves it and travels into Qt's event loop or into a
// caller's model. The callable is moved into the closure, while the controller is held by
// reference and has to outlive the wrapper. A standard exception is logged; another kind ends
// silently.
template <class F> auto Guard(TMainController& C, F&& Fn) {
    return [&C, Fn = std::forward<F>(Fn)](auto&&... Args) {
        try {
            return Fn(std::forward<decltype(Args)>(Args)...);
        } catch (const std::exception& e) {
            C.Log(e.what());
        } catch (...) {
        }
        using R = decltype(Fn(std::forward<decltype(Args)>(Args)...));
        // Reached after a caught exception: the caller gets a value-initialised result, so a
        // callback returning bool reports false. The decltype above is not evaluated, hence Fn
        // does not run a second time. The result type has to be default constructible.
        if constexpr (!std::is_void_v<R>) return R{};
    };
}

// The sensor-analysis window owned by the tools; the main window is its owner on screen.
class TQtSensorDialog : public TSensorDialogLink {
public:
    TQtSensorDialog(QWidget* Owner, capture::TSensorHost& Host) : Dlg(new TSensorDlg(Owner, Host)) {}
    // The widget owner may have destroyed the dialog first; the QPointer is null then, and
    // deleting null does nothing.
    ~TQtSensorDialog() override { delete Dlg.data(); }
    void Show() override {
        Dlg->show();
        Dlg->raise();
        Dlg->activateWindow();
    }
    void Tick() override { Dlg->Tick(); }
    void StopAnalysis() override { Dlg->StopAnalysis(); }
    bool AnalysisRunning() override { return Dlg->Model().Engine().IsRunning(); }
    QPointer<TSensorDlg> Dlg;
};

class TSolvePanelLink : public TSolveLink {
public:
    explicit TSolvePanelLink(TSolvePanel& P) : Panel(P) {}
    bool IsBusy() override { return Panel.IsBusy(); }
    void StartGoToCenter(double RA, double Dec, bool SlewFirst) override {
        Panel.StartGoToCenter(RA, Dec, SlewFirst);
    }
    TSolvePanel& Panel;
};

// Calls Fn when the watched widget changes its width.
class TWidthHook : public QObject {
public:
    // The hook is a child of the widget it watches, so Qt frees it with that widget and callers
    // keep no pointer to it.
    TWidthHook(QWidget* Watched, std::function<void()> Fn) : QObject(Watched), FFn(std::move(Fn)) {
        Watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* E) override {
        if (E->type() == QEvent::Resize) {
            const auto* r = static_cast<QResizeEvent*>(E);
            // Height changes are ignored because the layout run by FFn ends in FitSection, which
            // changes the section's height itself; reacting to that would start the layout again
            // from inside the layout.
            if (r->oldSize().width() != r->size().width()) FFn();
        }
        // False lets the resize go on to the widget; the hook just listens.
        return false;
    }

private:
    std::function<void()> FFn;
};

// Sizes a section to its lowest child that is not explicitly hidden, plus a margin. The test is
// isHidden, not isVisible, because children of a window not yet shown are invisible without being
// hidden, and they have to count during construction. A section without such children shrinks to
// the margin.
void FitSection(QWidget* Section) {
    int bottom = 0;
    for (QObject* o : Section->children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isHidden())
            bottom = std::max(bottom, w->geometry().bottom());
    Section->setMinimumHeight(bottom + Scale(8));
    Section->resize(Section->width(), Section->minimumHeight());
    ArrangeHost(Section);
}

} // namespace

void ApplyGuiScaleAtStart(const std::string& SettingsFile) {
    const TGuiScaleSetup s =
        TToolsControl::LoadGuiScale(SettingsFile, ScreenPixelsPerInch(), FontFitFactor());
    GuiScalePercent = s.ScalePercent;
    FontFitPercent = s.FontFitPercent;
    // Without a usable pixel height the application font stays as it is, though both percentages
    // are already in force.
    if (s.FontPixelHeight <= 0) return;
    QFont f = QApplication::font();
    f.setPixelSize(s.FontPixelHeight);
    QApplication::setFont(f);
    // Tool tips and menus can carry fonts of their own in Qt, so the application font alone might
    // not reach them.
    QToolTip::setFont(f);
    QApplication::setFont(f, "QMenu");
}

// ---- the section -------------------------------------------------------------------------------

TCollimSectionView::TCollimSectionView(TCollimTool& Tool, std::function<void()> SensorAnalysis,
                                       QWidget* Parent)
    : QWidget(Parent), FTool(Tool) {
    setObjectName("FCollimHost");
    FSection = AddSection(this, Translate("Collimation and Bahtinov mask"), 0, "secCollim");
    QWidget* sec = FSection;
    int top = 2;
    cbCollim = new QComboBox(sec);
    cbCollim->setObjectName("cbCollim");
    // The order of the entries is the tool number: the index goes to CollimChange unchanged, and
    // ShowCollim uses Faces().Tool as the index. Reordering the texts would select other tools.
    for (const char* t : {"off", "Bahtinov mask", "Tri-Bahtinov mask", "defocused star"})
        cbCollim->addItem(QStr(Translate(t)));
    lblTool = TImagingView::AddCameraRow(sec, Translate("Tool"), cbCollim, top);
    cbSimMask = new QComboBox(sec);
    cbSimMask->setObjectName("cbSimMask");
    for (const char* t : {"none", "Bahtinov mask", "Tri-Bahtinov mask"})
        cbSimMask->addItem(QStr(Translate(t)));
    lblSimMask = TImagingView::AddCameraRow(sec, Translate("Mask (simulator)"), cbSimMask, top);
    lblSimMask->setObjectName("lblSimMask");
    // The row starts hidden to agree with FMaskShown being false. ShowCollim changes visibility on
    // a difference, so a mismatch here would persist.
    lblSimMask->hide();
    cbSimMask->hide();
    chkCollimSign = new QCheckBox(QStr(Translate("invert sign")), sec);
    chkCollimSign->setObjectName("chkCollimSign");
    chkCollimSign->setEnabled(false);
    chkCollimSign->adjustSize();
    lblCollim = new QLabel(sec);
    lblCollim->setObjectName("lblCollim");
    // The verdict wraps at the section's width: translated verdicts run longer than one line.
    lblCollim->setWordWrap(true);
    new TWidthHook(sec, [this] { PlaceBelowLists(); });
    // The first layout comes after the lists, the check box and the verdict exist, since it reads
    // or moves them.
    PlaceBelowLists();
    AddCommandSection(this, Translate("Sensor analysis…"), 1, std::move(SensorAnalysis));

    connect(cbCollim, &QComboBox::currentIndexChanged, this, [this](int I) {
        if (!FShowing) FTool.CollimChange(I, chkCollimSign->isChecked());
    });
    connect(chkCollimSign, &QCheckBox::toggled, this, [this](bool On) {
        if (!FShowing) FTool.CollimChange(cbCollim->currentIndex(), On);
    });
    connect(cbSimMask, &QComboBox::currentIndexChanged, this, [this](int I) {
        if (!FShowing) FTool.SimMaskChange(I);
    });
    // The view is registered once its widgets exist, as the tool may call ShowCollim from then on.
    // The call below brings them to the tool's present state.
    FTool.View = this;
    ShowCollim(FTool.Faces());
}

TCollimSectionView::~TCollimSectionView() {
    // Another view may have registered with the tool meanwhile; its pointer must stay.
    if (FTool.View == this) FTool.View = nullptr;
}

void TCollimSectionView::PlaceBelowLists() {
    // "invert sign" 6 pixels below the lowest list shown, the verdict 9 below it.
    const QWidget* above = FMaskShown ? cbSimMask : cbCollim;
    // QRect::bottom() is the last row inside the widget, hence the added 1. At a scale of 100
    // percent a list ending in row 27 puts the check box at 28 + 6 = 34.
    chkCollimSign->move(Scale(10), above->geometry().bottom() + 1 + Scale(6));
    // Ten pixels stay free on either side. The lower bound gives heightForWidth a usable width
    // while the section is still very narrow.
    const int w = std::max(Scale(80), lblCollim->parentWidget()->width() - Scale(20));
    lblCollim->setGeometry(Scale(10), chkCollimSign->geometry().bottom() + 1 + Scale(9), w,
                           lblCollim->text().isEmpty() ? 0 : lblCollim->heightForWidth(w));
    FitSection(FSection);
}

// Brings the widgets to the tool's state. Setting them emits the same signals as a user's click,
// so FShowing keeps the handlers from sending the values back to the tool. Values are set on a
// difference, and the layout runs when the verdict's text or the mask row's visibility changed.
void TCollimSectionView::ShowCollim(const TCollimFaces& F) {
    FShowing = true;
    if (cbCollim->currentIndex() != F.Tool) cbCollim->setCurrentIndex(F.Tool);
    if (cbSimMask->currentIndex() != F.SimMask) cbSimMask->setCurrentIndex(F.SimMask);
    if (chkCollimSign->isChecked() != F.SignChecked) chkCollimSign->setChecked(F.SignChecked);
    if (chkCollimSign->isEnabled() != F.SignEnabled) chkCollimSign->setEnabled(F.SignEnabled);
    const QString text = QStr(F.Label);
    bool relayout = false;
    if (lblCollim->text() != text) {
        lblCollim->setText(text);
        relayout = true;
    }
    if (F.MaskVisible != FMaskShown) {
        FMaskShown = F.MaskVisible;
        lblSimMask->setVisible(FMaskShown);
        cbSimMask->setVisible(FMaskShown);
        relayout = true;
    }
    if (relayout) PlaceBelowLists();
    FShowing = false;
}

void TCollimSectionView::InvalidatePreview() {
    // Repaint is empty until BindPreview supplies it, and the tool may ask for a repaint before
    // that.
    if (Repaint) Repaint();
}

// ---- the binding ---------------------------------------------------------------------------------

TToolsBinding::TToolsBinding(TMainController& Ctl, TMainView& View, QWidget* Window,
                             std::shared_ptr<TWorkerClock> CameraClock)
    : Control(Ctl, View, std::move(CameraClock)), C(Ctl), FWindow(Window) {
    // Control obtains the window through this factory and owns it from then on; FWindow merely
    // serves as the widget owner.
    Control.MakeSensorDialog = [this](capture::TSensorHost& Host) {
        return std::make_unique<TQtSensorDialog>(FWindow, Host);
    };
    Control.InputQuery = [](const std::string& Caption, const std::string& Prompt, std::string& Value) {
        return FlatInputQuery(Caption, Prompt, Value);
    };
    Control.OpenDocument = [](const std::string& Path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QStr(Path)));
    };
    // The view is created without a parent. Whoever places it in a page may delete it through Qt's
    // parent chain, which is why ToolsView is a QPointer.
    ToolsView =
        new TCollimSectionView(Control.Collim, Guard(C, [this] { Control.ShowSensorAnalysis(); }), nullptr);
    Ctl.Seams.Analyses = &Control;
}

TToolsBinding::~TToolsBinding() {
    if (C.Seams.Analyses == &Control) C.Seams.Analyses = nullptr;
    // The spin box belongs to the capture page and can outlive this object. Its slots use the spin
    // box as context yet capture this, so Qt would not cut them when the binding goes.
    if (seFocal) QObject::disconnect(seFocal, nullptr, nullptr, nullptr);
    // The view's destructor touches the collimation tool inside Control, so it has to run before
    // the members are destroyed.
    delete ToolsView.data();
    // The dialog goes before its host.
    Control.FreeSensorAnalysis();
}

void TToolsBinding::BindPreview(TPreviewBinding& Preview) {
    TPreviewPipeline& p = Preview.Pipeline();
    p.CollimationOn = [this] { return Control.CollimationOn(); };
    p.MeasureCollimation = Guard(C, [this] { Control.MeasureCollimation(); });
    p.Overlays.CollimationSlot = [this](TDrawer& D, const TImageMap& M) { Control.Collim.DrawOverlay(D, M); };
    TPreviewBinding* pb = &Preview;
    // One repaint function serves both routes: requests from Control and those the collimation
    // tool makes through its view.
    auto repaint = [pb] { pb->InvalidatePreview(); };
    Control.RepaintPreview = repaint;
    if (ToolsView) ToolsView->Repaint = repaint;
}

// A null panel is skipped and the callbacks that would lead to it stay as they were. The lambdas
// given to Control.Devices refer to the panels' models directly, so a bound panel has to live as
// long as Control may ask it something.
void TToolsBinding::BindPanels(TMountPanel* Mount, TFilterPanel* Wheel, TFocuserPanel* Focuser) {
    if (Mount)
        Mount->Model.OnRefine =
            Guard(C, [this](double RA, double Dec) { Control.MountRefinePosition(RA, Dec); });
    if (Wheel) {
        Wheel->Model.OnFilterChanged =
            Guard(C, [this](int32_t Old, int32_t New) { Control.ApplyFilterFocusOffset(Old, New); });
        Control.Devices.FilterFocusOffset = [Wheel](int32_t Slot) { return Wheel->Model.FocusOffset(Slot); };
    }
    if (Focuser) {
        TFocuserModel& f = Focuser->Model;
        f.OnCameraReady = Guard(C, [this] { return Control.AutofocusStartCamera(); });
        Control.Devices.ShiftOnFilterChange = [&f] { return f.ShiftOnFilterChange(); };
        Control.Devices.FocuserConnected = [&f] { return f.IsConnected(); };
        Control.Devices.AutofocusRuns = [&f] { return f.AutofocusActive(); };
        Control.Devices.MoveFocuser = [&f](int32_t Steps) { f.MoveBy(Steps); };
    }
}

void TToolsBinding::BindCapture(TCaptureBinding& Capture) {
    TMastersControl* masters = &Capture.Masters;
    Control.MasterBuilding = [masters] { return masters->Building(); };
    Control.CalibrationOn = [masters] { return masters->Fields.UseDark || masters->Fields.UseFlat; };
    // Captures and the sequencer read the one focal-length setting.
    Capture.Host.Focal = [this] {
        // The provider is looked up at the time of the call, so BindFocalLength may run after
        // this. Until it has, the answer is 0.
        return Control.FocalLength ? int32_t(std::lround(Control.FocalLength())) : int32_t(0);
    };
    // A master is refused while the analysis runs, as the analysis is while a master is built.
    std::function<std::string()> before = Capture.Host.OtherJob;
    // The earlier check is copied first and asked first; its refusal wins, and an empty string
    // means that nothing stands in the way. A second call of BindCapture would add another link to
    // this chain.
    Capture.Host.OtherJob = [this, before] {
        std::string busy = before ? before() : std::string();
        return busy.empty() ? Control.MasterRefusal() : busy;
    };
}

void TToolsBinding::BindFocalLength(QWidget* CaptureHost, TPreviewBinding& Preview) {
    if (!CaptureHost) return;
    QWidget* sec = AddSection(CaptureHost, Translate("Preview"), 5, "secCapturePreview");
    auto* spin = new QSpinBox(sec);
    spin->setObjectName("seFocal");
    spin->setRange(0, 20000);
    spin->setSingleStep(10);
    // Without this, typing 750 would report 7, 75 and 750 as separate changes.
    spin->setKeyboardTracking(false);
    spin->setToolTip(
        QStr(Translate("Telescope focal length – for the angular size of the circles (0 = pixels only)")));
    int top = 2;
    TImagingView::AddCameraRow(sec, Translate("Focal length [mm]"), spin, top);
    int32_t focal = 0;
    try {
        focal = TQxMemIniFile(C.SettingsFile()).ReadInteger("View", "FocalLength", 0);
    } catch (...) {
    }
    // Set before the signals are connected, so the stored value does not come back as a change. A
    // stored 25000 becomes 20000; a failed read leaves 0.
    spin->setValue(std::clamp(focal, 0, 20000));
    FitSection(sec);
    seFocal = spin;
    auto value = [spin] { return double(spin->value()); };
    Control.FocalLength = value;
    Preview.Host().FocalLength = value;
    FFocalWritten = spin->value();
    // FFocalWritten is updated after FocalChange returns, so a value whose handling threw is not
    // taken as written.
    const auto change = [this](int V, bool ByUser) {
        Control.FocalChange(V, ByUser);
        if (ByUser) FFocalWritten = V;
    };
    QObject::connect(spin, &QSpinBox::valueChanged, spin,
                     Guard(C, [spin, change](int V) { change(V, spin->hasFocus()); }));
    // A typed value is taken when Enter confirms it or the focus leaves the field; leaving it
    // takes the focus first, so the change above does not count as the user's.
    if (auto* edit = spin->findChild<QLineEdit*>())
        QObject::connect(edit, &QLineEdit::textEdited, spin, [this] { FFocalTyped = true; });
    // Example with 500 written and 750 typed: Enter reports 750 with the focus, FFocalWritten
    // becomes 750 and nothing is left to do here. Leaving the field reports it without focus, so
    // FFocalWritten is still 500 and this handler passes 750 on as the user's.
    QObject::connect(spin, &QSpinBox::editingFinished, spin, Guard(C, [this, spin, change] {
                         if (!FFocalTyped) return;
                         FFocalTyped = false;
                         if (spin->value() != FFocalWritten) change(spin->value(), true);
                     }));
    ArrangeHost(CaptureHost);
}

void TToolsBinding::BindSolvePanel(TSolvePanel& Panel) {
    FSolveLink = std::make_unique<TSolvePanelLink>(Panel);
    // Control keeps a plain pointer; FSolveLink owns the object behind it.
    Control.Solve = FSolveLink.get();
    Panel.OnStartCamera = Guard(C, [this] { return Control.AutofocusStartCamera(); });
    Panel.OnGetOptics = [this](double& PixelSize, double& Focal) {
        Control.GetPixelSizeAndFocal(PixelSize, Focal);
    };
}

void TToolsBinding::RegisterTour() {
    RegisterTourDialog("Sensor", [this](QWidget* Owner) -> QWidget* {
        // The tour gets a dialog of its own, separate from the one Control may hold, but on the
        // same sensor host, which is created if needed.
        return new TSensorDlg(Owner, Control.EnsureSensorHost());
    });
}

void TToolsBinding::BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar,
                             std::function<void()> ShowToolsPage) {
    Dispatch.Bind(61, Guard(C, [this] { Control.ShowSensorAnalysis(); }));
    Dispatch.Bind(64, Guard(C, [this, ShowToolsPage] {
                      // The page comes up before the section is revealed on it, and the tool's
                      // command runs last.
                      if (ShowToolsPage) ShowToolsPage();
                      if (ToolsView) RevealSection(ToolsView->Section());
                      Control.Collim.MenuCommand();
                  }));
    Dispatch.Bind(63, Guard(C, [this] { Control.AskGuiScale(); }));
    Dispatch.Bind(69, Guard(C, [this] { Control.OpenUserGuide(); }));
    if (Bar)
        for (int32_t tag : {61, 63, 64, 69})
            if (QAction* a = Bar->Item(tag)) a->setEnabled(true);
}
