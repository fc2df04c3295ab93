/*
 * Shows the live stack's options, buttons and status in Qt and passes user actions on to a
 * TLiveStackControl. An edit goes from the widget's signal into FCtl.Fields and, for most options,
 * on to the control's option handler; clicks call the control's handlers through Guard. State
 * comes back through ShowFields and ShowStack, and FShowing mutes the signals raised by writing
 * it. The host and preview adapters answer the control's requests from the main controller, the
 * file dialogs and the preview pipeline. BuildStackSection creates the binding first, then the
 * view over its control, then the toolbar and command hooks.
 */
#include "uStackSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <exception>

#include "fMain.h"
#include "uCaptureSections.h"
#include "uDevicePanels.h"
#include "uDockPanels.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uMainMenuBar.h"
#include "uPreviewBinding.h"
#include "uStatusView.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Labels here are placed by hand, not by a layout, so a new text needs adjustSize; FitSection and
// ShowStack read the resulting geometry.
void SetLabelText(QLabel* L, const std::string& Text) {
    const QString t = QStr(Text);
    if (L->text() == t) return;
    L->setText(t);
    L->adjustSize();
}

void SetButtonCaption(TFlatButton* B, const std::string& Caption) {
    if (B->Caption() != Caption) B->SetCaption(Caption);
}

void SetEnabled(QWidget* W, bool On) {
    if (W->isEnabled() != On) W->setEnabled(On);
}

// Grows a section to hold its lowest visible child.
void FitSection(QWidget* Section) {
    // The loop tests isHidden, not isVisible: while the window is not yet shown its children are
    // invisible but not hidden, and the constructor's call must count them.
    int bottom = 0;
    for (QObject* o : Section->children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isHidden())
            bottom = std::max(bottom, w->geometry().bottom());
    Section->setMinimumHeight(bottom + Scale(8));
    Section->resize(Section->width(), Section->minimumHeight());
    ArrangeHost(Section);
}

QComboBox* NewList(QWidget* Parent, const char* Name, std::initializer_list<const char*> Items, int Index) {
    auto* c = new QComboBox(Parent);
    c->setObjectName(Name);
    for (const char* t : Items)
        c->addItem(QStr(Translate(t)));
    c->setCurrentIndex(Index);
    return c;
}

// Runs a handler of the control; no exception leaves a slot.
template <class F> void Guard(TLiveStackControl& Ctl, F&& Fn) {
    // A std::exception becomes a line in the control's log, anything else is dropped. What Fn did
    // before the throw stays done; its remaining steps are skipped.
    try {
        Fn();
    } catch (const std::exception& e) {
        Ctl.Log(e.what());
    } catch (...) {
    }
}

} // namespace

// ---- host and preview ------------------------------------------------------------------------

bool TWindowStackHost::IsColorCamera() {
    const TCameraSnapshot& s = C.CameraSnapshot();
    return C.CameraConnected() && s.Valid && s.Info.SensorType != 0;
}

void TWindowStackHost::BuildCaptureSettings(TCaptureSettings& S) {
    // Starting from defaults means nothing of the caller's old S survives, and an unset hook still
    // gives a defined result.
    S = TCaptureSettings();
    if (CaptureSettings) CaptureSettings(S);
}

std::string TWindowStackHost::ChooseSaveFile(const TStackFileDialog& D, int32_t& FilterIndex) {
    TFlatSaveDialog d;
    d.Title = D.Title;
    d.Filter = D.Filter;
    d.FilterIndex = D.FilterIndex;
    d.DefaultExt = D.DefaultExt;
    d.FileName = D.FileName;
    d.InitialDir = D.InitialDir;
    d.Options = D.OverwritePrompt ? uint32_t(ofOverwritePrompt) : 0u;
    // An empty result means cancelled. FilterIndex is written only on acceptance, so after a
    // cancel the caller's variable keeps its value.
    if (!d.Execute(FOwner)) return "";
    FilterIndex = d.FilterIndex;
    return d.FileName;
}

std::string TWindowStackHost::ChooseOpenFile(const TStackFileDialog& D) {
    TFlatOpenDialog d;
    d.Title = D.Title;
    d.Filter = D.Filter;
    d.DefaultExt = D.DefaultExt;
    d.InitialDir = D.InitialDir;
    d.Options = ofFileMustExist;
    return d.Execute(FOwner) ? d.FileName : std::string();
}

// Without a pipeline the controller keeps the address of Frame, so Frame must stay alive until
// another pointer replaces it in FDisplayFrame.
void TPipelineStackPreview::ShowFrame(TQXFrame& Frame) {
    if (P)
        P->ShowFrame(Frame);
    else
        C.FDisplayFrame = &Frame;
}

bool TPipelineStackPreview::CurrentLut(TRgbLUT& Lut) {
    if (!P || !C.FHaveFrame) return false;
    Lut = P->Stretch.FDisplayLut;
    return true;
}

// ---- the section -----------------------------------------------------------------------------

TStackSectionView::TStackSectionView(TLiveStackControl& Ctl, QWidget* Parent) : QWidget(Parent), FCtl(Ctl) {
    setObjectName("FStackHost");
    FSection = AddSection(this, Translate("Live stack"), 0);
    QWidget* sec = FSection;
    int top = 2;
    auto row = [&](const char* Caption, QWidget* W) {
        TImagingView::AddCameraRow(sec, Translate(Caption), W, top);
    };
    auto check = [&](const char* Name, const char* Caption, bool On) {
        auto* c = new QCheckBox(QStr(Translate(Caption)), sec);
        c->setObjectName(Name);
        c->setChecked(On);
        return c;
    };
    cbStackAlign = NewList(sec, "cbStackAlign", {"shift", "shift + rotation", "off"}, 1);
    row("Alignment", cbStackAlign);
    seStackFWHM = new QDoubleSpinBox(sec);
    seStackFWHM->setObjectName("seStackFWHM");
    seStackFWHM->setDecimals(1);
    seStackFWHM->setSingleStep(0.1);
    seStackFWHM->setRange(0, 20);
    row("Max FWHM ×", seStackFWHM);
    seStackMinStars = new QSpinBox(sec);
    seStackMinStars->setObjectName("seStackMinStars");
    // The range lifts the box from its initial 0 to 3, which emits valueChanged. The connects come
    // after all widgets are set up, so such start values never reach FCtl.Fields.
    seStackMinStars->setRange(3, 100);
    row("Min. stars", seStackMinStars);
    chkStackClip = check("chkStackClip", "reject outliers", true);
    row("Sigma clipping", chkStackClip);
    seStackSigma = new QDoubleSpinBox(sec);
    seStackSigma->setObjectName("seStackSigma");
    seStackSigma->setDecimals(1);
    seStackSigma->setSingleStep(0.1);
    seStackSigma->setRange(1.5, 10);
    row("Threshold [σ]", seStackSigma);
    chkStackNorm = check("chkStackNorm", "match the reference", true);
    row("Background", chkStackNorm);
    cbStackGradient =
        NewList(sec, "cbStackGradient",
                {"do not remove", "plane (linear)", "2nd degree polynomial", "3rd degree polynomial"}, 0);
    row("Gradient", cbStackGradient);
    cbStackWeight = NewList(sec, "cbStackWeight", {"equal weight", "by noise", "by noise and FWHM"}, 0);
    row("Frame weights", cbStackWeight);
    cbStackDrizzle = NewList(sec, "cbStackDrizzle", {"off", "× 2"}, 0);
    row("Drizzle", cbStackDrizzle);
    seStackShift = new QSpinBox(sec);
    seStackShift->setObjectName("seStackShift");
    seStackShift->setRange(0, 5000);
    row("Max shift [px]", seStackShift);
    chkStackColor = check("chkStackColor", "color from filters (mono camera)", false);
    chkStackColor->setGeometry(Scale(10), Scale(top), Scale(272), Scale(22));
    top += 28;

    // Leaves top alone so that two buttons can share a row: the left one covers 10 to 142, the
    // right one 150 to 282, where a full-width button of 272 ends too. The caller then adds 34,
    // which is 28 of height and 6 of gap.
    auto button = [&](const char* Name, const char* Caption, const char* Hint, int X, int W) {
        auto* b = new TFlatButton(sec, Translate(Caption));
        b->setObjectName(Name);
        if (Hint) b->setToolTip(QStr(Translate(Hint)));
        b->setGeometry(Scale(X), Scale(top), Scale(W), Scale(28));
        return b;
    };
    btnStack = button("btnStack", "▶ Start stack", nullptr, 10, 272);
    top += 34;
    btnStackReset = button("btnStackReset", "Reset", nullptr, 10, 132);
    btnStackSave = button("btnStackSave", "Save FITS", "32-bit float FITS into the capture folder", 150, 132);
    top += 34;
    btnStackExport = button("btnStackExport", "Export PNG/TIFF…",
                            "PNG 8 bit stretched as in the preview, TIFF or PNG 16 bit linear", 10, 132);
    btnStackSolve = button("btnStackSolve", "Solve stack",
                           "Plate solving of the stack result (Astrometry panel)", 150, 132);
    ShareRowByCaptions({btnStackExport, btnStackSolve});
    top += 34;
    btnStackState = button("btnStackState", "Save state…",
                           "Saves the stack in progress so it can be finished next time", 10, 132);
    btnStackLoad = button("btnStackLoad", "Load state…",
                          "Continue a previously saved stack (replaces the running stack)", 150, 132);
    top += 34;
    chkStackView = check("chkStackView", "Show stack", false);
    chkStackView->setGeometry(Scale(10), Scale(top), Scale(272), Scale(22));
    top += 26;
    lblStackChannels = new QLabel(sec);
    lblStackChannels->setObjectName("lblStackChannels");
    // Both labels start at nearly the same spot because the channel line begins hidden; ShowStack
    // moves the status line below it when it appears.
    lblStackChannels->move(Scale(10), Scale(top));
    lblStackChannels->hide();
    lblStack = new QLabel(QStr(Translate("Stack not running.")), sec);
    lblStack->setObjectName("lblStack");
    lblStack->move(Scale(10), Scale(top) + Scale(3));
    lblStack->adjustSize();
    FitSection(sec);

    // Every option but the drizzle list and the colour check reaches a running stacker.
    auto field = [this](auto Set, bool Option) {
        // Builds a slot from a setter. With FShowing set the change came from ShowFields, not the
        // user, and is ignored. Otherwise the field is stored first, so the control's option
        // handler finds the new value in FCtl.Fields.
        return [this, Set, Option](auto V) {
            if (FShowing) return;
            Set(FCtl.Fields, V);
            if (Option) OptionChanged();
        };
    };
    connect(cbStackAlign, &QComboBox::currentIndexChanged, this,
            field([](TLiveStackFields& F, int V) { F.AlignIndex = V; }, true));
    connect(seStackFWHM, &QDoubleSpinBox::valueChanged, this,
            field([](TLiveStackFields& F, double V) { F.FwhmFactor = V; }, true));
    connect(seStackMinStars, &QSpinBox::valueChanged, this,
            field([](TLiveStackFields& F, int V) { F.MinStars = V; }, true));
    connect(chkStackClip, &QCheckBox::toggled, this,
            field([](TLiveStackFields& F, bool V) { F.Clip = V; }, true));
    connect(seStackSigma, &QDoubleSpinBox::valueChanged, this,
            field([](TLiveStackFields& F, double V) { F.ClipSigma = V; }, true));
    connect(chkStackNorm, &QCheckBox::toggled, this,
            field([](TLiveStackFields& F, bool V) { F.Normalize = V; }, true));
    connect(cbStackGradient, &QComboBox::currentIndexChanged, this,
            field([](TLiveStackFields& F, int V) { F.GradientIndex = V; }, true));
    connect(cbStackWeight, &QComboBox::currentIndexChanged, this,
            field([](TLiveStackFields& F, int V) { F.WeightIndex = V; }, true));
    connect(seStackShift, &QSpinBox::valueChanged, this,
            field([](TLiveStackFields& F, int V) { F.MaxShift = V; }, true));
    connect(cbStackDrizzle, &QComboBox::currentIndexChanged, this,
            field([](TLiveStackFields& F, int V) { F.DrizzleIndex = V; }, false));
    connect(chkStackColor, &QCheckBox::toggled, this,
            field([](TLiveStackFields& F, bool V) { F.ColorFromFilters = V; }, false));
    connect(chkStackView, &QCheckBox::toggled, this, [this](bool V) {
        if (FShowing) return;
        FCtl.Fields.ShowStack = V;
        Guard(FCtl, [this] { FCtl.StackViewChange(); });
    });
    const std::pair<TFlatButton*, void (TLiveStackControl::*)()> clicks[] = {
        {btnStack, &TLiveStackControl::StackClick},
        {btnStackReset, &TLiveStackControl::StackResetClick},
        {btnStackSave, &TLiveStackControl::StackSaveClick},
        {btnStackExport, &TLiveStackControl::StackExportClick},
        {btnStackSolve, &TLiveStackControl::StackSolveClick},
        {btnStackState, &TLiveStackControl::StackStateClick},
        {btnStackLoad, &TLiveStackControl::StackLoadClick}};
    // The init capture copies the member pointer: the table is gone once the constructor returns,
    // and C++17 does not let a lambda capture a structured binding by name.
    for (const auto& [b, fn] : clicks)
        connect(b, &TFlatButton::clicked, this,
                [this, fn = fn] { Guard(FCtl, [this, fn] { (FCtl.*fn)(); }); });
    // The control gets the view only once all widgets exist, because ShowFields and ShowStack use
    // them without null checks.
    FCtl.View = this;
    ShowFields();
    FCtl.UpdateStackStatus();
}

TStackSectionView::~TStackSectionView() {
    // Clears the pointer only while it still names this view, so another view that has taken over
    // stays attached.
    if (FCtl.View == this) FCtl.View = nullptr;
}

void TStackSectionView::OptionChanged() {
    Guard(FCtl, [this] { FCtl.StackOptionChange(); });
}

void TStackSectionView::ShowFields() {
    // The setters below emit change signals, which without the flag would be stored and reported
    // as user edits. Rounding would leak in too: seStackFWHM holds one decimal, so a FwhmFactor of
    // 2.34 would come back as 2.3, and a MinStars of 2 as 3, the lower end of its range.
    FShowing = true;
    const TLiveStackFields& f = FCtl.Fields;
    cbStackAlign->setCurrentIndex(f.AlignIndex);
    seStackFWHM->setValue(f.FwhmFactor);
    seStackMinStars->setValue(f.MinStars);
    chkStackClip->setChecked(f.Clip);
    seStackSigma->setValue(f.ClipSigma);
    chkStackNorm->setChecked(f.Normalize);
    cbStackGradient->setCurrentIndex(f.GradientIndex);
    cbStackWeight->setCurrentIndex(f.WeightIndex);
    cbStackDrizzle->setCurrentIndex(f.DrizzleIndex);
    seStackShift->setValue(f.MaxShift);
    chkStackColor->setChecked(f.ColorFromFilters);
    chkStackView->setChecked(f.ShowStack);
    FShowing = false;
}

void TStackSectionView::ShowStack(const TLiveStackFaces& F) {
    FShowing = true;
    SetButtonCaption(btnStack, F.StartCaption);
    SetEnabled(btnStack, F.StartEnabled);
    SetEnabled(btnStackReset, F.ResetEnabled);
    SetEnabled(btnStackSave, F.SaveEnabled);
    SetEnabled(btnStackExport, F.ExportEnabled);
    SetEnabled(btnStackSolve, F.SolveEnabled);
    SetEnabled(btnStackState, F.StateEnabled);
    SetEnabled(btnStackLoad, F.LoadEnabled);
    SetEnabled(cbStackDrizzle, F.DrizzleEnabled);
    SetEnabled(chkStackColor, F.ColorEnabled);
    bool moved = false;
    if (F.ChannelVisible) SetLabelText(lblStackChannels, F.ChannelText);
    // True exactly when the state must flip: hidden but wanted, or shown but unwanted. Example
    // with Scale leaving numbers unchanged: a channel label at y 400, 16 high, has bottom 415, so
    // the status line goes to 415 + 1 + 4 = 420; hidden again, it returns to 403, as in the
    // constructor.
    if (lblStackChannels->isHidden() == F.ChannelVisible) {
        lblStackChannels->setVisible(F.ChannelVisible);
        const int y = F.ChannelVisible ? lblStackChannels->geometry().bottom() + 1 + Scale(4)
                                       : lblStackChannels->y() + Scale(3);
        lblStack->move(lblStack->x(), y);
        moved = true;
    }
    const QString before = lblStack->text();
    SetLabelText(lblStack, F.Status);
    if (moved || lblStack->text() != before) FitSection(FSection);
    if (ToolButton) {
        // The toolbar's buttons keep a fixed width: a longer caption widens it, then the row is laid out
        // again.
        const int before = ToolButton->width();
        // Lifts the fixed width set by the previous call, which would otherwise hold the button at
        // its old size while the new caption is fitted.
        ToolButton->setMinimumWidth(0);
        ToolButton->setMaximumWidth(QWIDGETSIZE_MAX);
        // No layout callback is passed: the toolbar is laid out further down, after the width is
        // fixed again and only if it changed.
        SetToolButtonFace(ToolButton, F.ToolCaption, F.ToolHint, F.ToolGlyph, Icons, nullptr);
        ToolButton->setFixedWidth(ToolButton->width());
        if (ToolButton->width() != before && LayoutToolbar) LayoutToolbar();
        SetEnabled(ToolButton, F.ToolEnabled);
    }
    FShowing = false;
}

// ---- binding ---------------------------------------------------------------------------------

TStackBinding::TStackBinding(TMainController& Ctl, TMainView& View, QWidget* Owner, TPreviewPipeline* Pipe)
    : Host(Ctl, View, Owner), Preview(Ctl, Pipe) {}

TStackBinding::~TStackBinding() {
    // Must run before the members are destroyed, since the view's destructor still uses Control.
    // If a Qt parent has already deleted the view, the QPointer is null and the delete does
    // nothing.
    delete View.data();
}

// ---- the window's part -------------------------------------------------------------------------

void TfrmMain::BuildStackSection() {
    FStackBinding = std::make_unique<TStackBinding>(*FCtl, *this, this, &FPreview->Pipeline());
    TStackBinding& b = *FStackBinding;
    // FCaptureBinding is tested at each call, not here, so the Capture section may be bound later;
    // until then S keeps its defaults.
    b.Host.CaptureSettings = [this](TCaptureSettings& S) {
        if (FCaptureBinding) FCaptureBinding->Capture.BuildCaptureSettings(S);
    };
    b.Host.AltAz = [this] { return FMountPanel && FMountPanel->Model.IsAltAz(); };
    auto* view = new TStackSectionView(b.Control, nullptr);
    view->ToolButton = findChild<TFlatSpeed*>(QStringLiteral("btn_stack"));
    view->Icons = FIcons;
    view->LayoutToolbar = [this] {
        if (FToolbar) FToolbar->LayoutToolbar();
    };
    b.View = view;
    // Right below the Capture section of the Capture page.
    AddHostPanel(FCaptureBox, view, 6);
    auto* layout = static_cast<QVBoxLayout*>(FCaptureBox->widget()->layout());
    // The view is taken out before indexOf runs, so its own slot cannot shift the count. With
    // Capture at index 2 the view lands at 3; without a capture binding, or when indexOf finds
    // nothing, -1 + 1 puts it at the top.
    layout->removeWidget(view);
    const int capture = FCaptureBinding ? layout->indexOf(FCaptureBinding->CaptureView.data()) : -1;
    layout->insertWidget(capture + 1, view);
    FCtl->Seams.Stacking = &b.Control;
    if (view->ToolButton)
        connect(view->ToolButton, &TFlatSpeed::clicked, this, [this, view] {
            // Page and section open before the click acts, and a throw while opening them skips
            // StackClick. Capturing by reference works because Guard runs the handler before
            // returning.
            Guard(FStackBinding->Control, [&] {
                FPanelManager->ShowPanel(FPageCapture);
                ExpandSectionExclusive(view->Section());
                FStackBinding->Control.StackClick();
            });
        });
    if (FDispatch) {
        // Entries 5 and 6 share their handlers with btnStackSave and btnStackExport, so command
        // and button act alike.
        FDispatch->Bind(5, [this] {
            Guard(FStackBinding->Control, [this] { FStackBinding->Control.StackSaveClick(); });
        });
        FDispatch->Bind(6, [this] {
            Guard(FStackBinding->Control, [this] { FStackBinding->Control.StackExportClick(); });
        });
    }
    // The update in the view's constructor ran before ToolButton, Icons and LayoutToolbar were
    // set; this one runs with them in place.
    b.Control.UpdateStackStatus();
}
