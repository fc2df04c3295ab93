/*
 * Builds the main window and wires its widgets to the controllers, models and bindings that do the
 * work. The constructor sets the GUI scale, creates the main controller and runs FormCreate, which
 * hands BuildPanels to the controller as a callback; BuildPanels then creates the toolbar, the
 * dock pages and the bindings in an order where later parts use pointers to earlier ones. From
 * then on a timer drives the controller, and the controller answers through the view methods near
 * the end, which update log, buttons, labels and dialogs. Many handlers run inside Guarded, which
 * turns an exception into a log line. FClosing marks an accepted close and keeps the timer from
 * starting again.
 */
#include "fMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "ZorvGuiTour.h"
#include "sequence/uMainSeqHost.h"
#include "shell/uToolbarLayout.h"
#include "uAppPaths.h"
#include "uAstrometryBinding.h"
#include "uCaptureSections.h"
#include "uColorStackBinding.h"
#include "uDockPanels.h"
#include "uEnhanceSection.h"
#include "uFileStackBinding.h"
#include "uFileStackDlg.h"
#include "uFlatCtrls.h"
#include "uGuidePanel.h"
#include "uHistogramPage.h"
#include "uImagingView.h"
#include "uIniFiles.h"
#include "uMainDevices.h"
#include "uMainMenuBar.h"
#include "uMainPanels.h"
#include "uPlanetSection.h"
#include "uPreviewBinding.h"
#include "uPreviewWidget.h"
#include "uProfileSection.h"
#include "uQtPrompts.h"
#include "uSequencePanelView.h"
#include "uSolvePanelView.h"
#include "uStackSection.h"
#include "uStatusView.h"
#include "uTheme.h"
#include "uToolsBinding.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uWindowKeys.h"

namespace {

// The first argument is the program itself, so the list starts at index 1. The application object
// must already exist.
std::vector<std::string> ApplicationParams() {
    std::vector<std::string> params;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i)
        params.push_back(args[i].toStdString());
    return params;
}

QColor Q(TColor C) {
    return ToQColor(C);
}

// Captions of the toolbar's buttons whose commands are bound by other parts of the window; null
// for a word without a button yet (the menu-command buttons).
const char* LaterButtonCaption(const std::string& Word) {
    // The captions are untranslated keys; BuildToolbar passes them through Translate.
    static const std::pair<const char*, const char*> table[] = {
        {"snapshot", "Snapshot"},    {"capture", "Capture"},  {"stack", "Stack"},    {"zoomfit", "Fit"},
        {"zoom100", "1:1"},          {"zoomout", "Zoom out"}, {"zoomin", "Zoom in"}, {"zoommenu", "Zoom ▾"},
        {"debayer", "Debayer"},      {"reticle", "Reticle"},  {"focus", "Focus"},    {"roi", "ROI"},
        {"fullframe", "Full frame"}, {"solve", "Solve"},      {"autofocus", "AF"}};
    for (const auto& [word, caption] : table)
        if (Word == word) return caption;
    return nullptr;
}

// With the default rounding mode a tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4,
// where std::round would give 3 and 4.
int RoundHalfEven(double V) {
    return int(std::nearbyint(V));
}

// A section host that re-stacks its sections when its width changes.
class TSectionHostWidget : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent* E) override {
        QWidget::resizeEvent(E);
        ArrangeHost(this);
    }
};

// Keeps a host's minimum height at the lower edge of its lowest visible child, so that a column of
// hosts in one scroll box shows all of their absolutely placed sections.
class THeightFollower : public QObject {
public:
    // The host is the parent, so the follower is deleted with it and callers need not keep the
    // pointer. Children that exist already are watched from here, later ones from ChildAdded on.
    explicit THeightFollower(QWidget* Host) : QObject(Host), FHost(Host) {
        Host->installEventFilter(this);
        for (QObject* c : Host->children())
            c->installEventFilter(this);
    }

    // Watches the host and its direct children. It returns false throughout, so the events still
    // reach their widgets.
    bool eventFilter(QObject* O, QEvent* E) override {
        if (O == FHost && E->type() == QEvent::ChildAdded) {
            auto* ce = static_cast<QChildEvent*>(E);
            if (ce->child()->isWidgetType()) ce->child()->installEventFilter(this);
        }
        switch (E->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ChildRemoved:
            Fit();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void Fit() {
        // Without a visible child the minimum height falls to 0.
        int bottom = 0;
        // isHidden is asked instead of isVisible, because the children of a window not yet shown
        // are not visible but still need room. QRect::bottom is the last row inside, hence the 1:
        // a child at y 40 with height 100 has bottom 139 and needs 140.
        for (QWidget* w : FHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!w->isHidden()) bottom = std::max(bottom, w->geometry().bottom() + 1);
        // Setting the minimum can resize the host, which brings a Resize event back to this
        // filter. The comparison ends that circle.
        if (FHost->minimumHeight() != bottom) FHost->setMinimumHeight(bottom);
    }
    QWidget* FHost;
};

// The flat speed button of the mount's emergency stop, drawn with its own glyph.
class TStopButton : public TFlatSpeed {
public:
    explicit TStopButton(QWidget* Parent) : TFlatSpeed(Parent) {}
    // A null image leaves the plain button.
    QImage Glyph;

protected:
    void paintEvent(QPaintEvent* E) override {
        // The base class paints first, so that the glyph lies on top of its background.
        TFlatSpeed::paintEvent(E);
        if (Glyph.isNull()) return;
        QPainter p(this);
        if (!isEnabled()) p.setOpacity(0.35);
        // Centred in the button: a glyph of 22 in a button of 36 starts at 7.
        p.drawImage((width() - Glyph.width()) / 2, (height() - Glyph.height()) / 2, Glyph);
    }
};

} // namespace

// Draws a red octagon with a white bar. For Size 22 the cut corner c is 6, so the top edge runs
// from x 6 to 15. The bar starts at (4, 9) and ends at (17, 12), which leaves 4 pixels at both
// sides and 9 above and below.
QImage MakeStopGlyph(int Size) {
    const int s = std::max(Size, 4);
    const int c = RoundHalfEven(0.29 * s);
    QImage img(s, s, QImage::Format_ARGB32);
    // A new QImage has undefined pixels. Filling it with transparency lets the button show through
    // at the cut corners.
    img.fill(Qt::transparent);
    QPainter p(&img);
    const QColor red(208, 0, 0);
    p.setPen(red);
    p.setBrush(red);
    const QPoint pts[8] = {{c, 0},     {s - 1 - c, 0}, {s - 1, c}, {s - 1, s - 1 - c}, {s - 1 - c, s - 1},
                           {c, s - 1}, {0, s - 1 - c}, {0, c}};
    p.drawPolygon(pts, 8);
    const int bx = RoundHalfEven(0.2 * s), by = RoundHalfEven(0.41 * s);
    // A QRect built from two points includes both of them, so the far corner is s - bx - 1 and not
    // s - bx.
    p.fillRect(QRect(QPoint(bx, by), QPoint(s - bx - 1, s - by - 1)), Qt::white);
    return img;
}

// ---- the window ------------------------------------------------------------------------------

TfrmMain::TfrmMain(QWidget* parent) : TfrmMain(ApplicationParams(), parent) {}

// The scale is applied first because the sizes below go through Scale. The link factory comes
// before the controller, which is given a reference to it, and FormCreate comes last because it
// uses the controller.
TfrmMain::TfrmMain(const std::vector<std::string>& Params, QWidget* parent) : QMainWindow(parent) {
    ApplyGuiScaleAtStart(ConfigFile());
    // The window already exists, and the toolkit hands a new application font on to existing
    // widgets only once the event loop runs: without this everything built below would be
    // measured and laid out in the unscaled font, and drawn later in the scaled one.
    setFont(QApplication::font());
    setWindowTitle(QStringLiteral("ZorvCapture"));
    resize(Scale(1700), Scale(1025));
    FLinks = std::make_unique<TWorkerCameraLinkFactory>();
    FCtl = std::make_unique<TMainController>(*this, *FLinks, ConfigFile(), Params);
    FormCreate();
}

// The timer stops before the controller is torn down, so no tick reaches it half destroyed.
// FormDestroy is guarded because an exception leaving a destructor would end the program.
TfrmMain::~TfrmMain() {
    if (Timer) Timer->stop();
    Guarded([&] { FCtl->FormDestroy(); });
}

// Keeps exceptions from escaping into Qt's event handling. A std::exception is logged, another
// kind is dropped without a line, and the inner try covers a failure of the logging itself.
template <class F> void TfrmMain::Guarded(F&& Fn) {
    try {
        Fn();
    } catch (const std::exception& e) {
        try {
            FCtl->Log(e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void TfrmMain::FormCreate() {
    LayoutAuditNotify(false);
    // The device source is placed in the controller's Seams before the controller's own FormCreate
    // runs, so it is there from the start.
    FDevices = std::make_unique<TMainDeviceSource>(this, FCtl->SettingsFile());
    FDevices->OnParkStop = [this] { Guarded([&] { FCtl->StopMountClick(); }); };
    FCtl->Seams.Devices = FDevices.get();
    // The widgets are built inside the controller's start, at the moment it calls the function. An
    // exception from there is logged and the start goes on.
    Guarded([&] { FCtl->FormCreate([this] { BuildPanels(); }); });
    if (!qEnvironmentVariableIsEmpty("ZORV_GUI_TOUR")) RegisterGuiTour();
    // The kit's walk itself visits every tab in the order ResolveTourPath numbers them, so the
    // window adds no steps of its own.
    StartGuiTour(this, nullptr);
}

// The order matters: the dock pages supply the hosts and device panels, the preview and stack
// bindings build on those, and the tools, file stacking, astrometry and sequence parts take
// references to the earlier ones.
void TfrmMain::BuildPanels() {
    setAutoFillBackground(true);
    SectionsIniFile = FCtl->SettingsFile();
    FIcons = TIconList::CreateSized(this, Scale(20), ThemeColors.Text);

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    setCentralWidget(central);

    BuildToolbar();
    outer->addWidget(pnlTop);
    outer->addWidget(lineTop);
    // Runs after BuildToolbar because it walks over the buttons created there and needs FIcons.
    StyleToolbar();

    BuildStatusBar();

    pnlWork = new QWidget(central);
    pnlWork->setObjectName("pnlWork");
    outer->addWidget(pnlWork, 1);
    FPanelManager = new TPanelManager(this, pnlWork);
    FPanelManager->Icons = FIcons;
    pnlView = new QWidget();
    pnlView->setObjectName("pnlView");
    auto* viewLayout = new QVBoxLayout(pnlView);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    pbPreview = new TPreviewWidget(pnlView);
    pbPreview->setObjectName("pbPreview");
    viewLayout->addWidget(pbPreview);
    FPanelManager->SetMainContent(pnlView);

    BuildDockPages();
    BuildShell();
    // Uses the histogram page and the Tools host, both created by BuildDockPages.
    FPreview = std::make_unique<TPreviewBinding>(*FCtl, this, pbPreview, FPageHistogram->Content, FToolsHost);
    FCtl->Seams.Preview = &FPreview->Pipeline();
    BindPreviewModes();
    BuildStackSection();
    // FStackBinding is dereferenced here, so BuildStackSection has to come first. The command is
    // bound just when there is both a section and a dispatcher.
    if (TPlanetSectionView* planets = AddPlanetSection(*FCtl, *FStackBinding); planets && FDispatch) {
        // "Live stack of planets": the Planets section revealed with planet mode on; no stack starts.
        FDispatch->Bind(65, [this, planets] {
            FPanelManager->ShowPanel(FPageCapture);
            ExpandSectionExclusive(planets);
            planets->chkPlanet->setChecked(true);
        });
        // The menu entry is enabled after its command has been bound, so it cannot be chosen with
        // nothing behind it.
        if (FMenuBar)
            if (QAction* a = FMenuBar->Item(65)) a->setEnabled(true);
    }
    // The host stays null when the preview has no histogram page.
    QWidget* enhanceHost = FPreview->Page() ? FPreview->Page()->FEnhanceHost : nullptr;
    FEnhanceBinding = std::make_unique<TEnhanceBinding>(*FCtl, *this, FPreview->Pipeline().Stretch,
                                                        FStackBinding->Control, enhanceHost);
    FColorStackBinding = std::make_unique<TColorStackBinding>(*FCtl, *FStackBinding, *FPreview, this);
    FColorStackBinding->BindPanels(FWheelPanel, FFocuserPanel);
    FColorStackBinding->Host.ShowSection = [this] {
        FPanelManager->ShowPanel(FPageCapture);
        if (FStackBinding->View) ExpandSectionExclusive(FStackBinding->View->Section());
    };
    if (FDispatch) FColorStackBinding->BindMenu(*FDispatch, FMenuBar);

    Timer = new QTimer(this);
    Timer->setInterval(TMainController::kTimerMs);
    connect(Timer, &QTimer::timeout, this, [this] { TimerTick(); });
    // Ticks are delivered by the event loop, so the parts built further down are in place before
    // the first one arrives.
    Timer->start();

    // The analysis tools: their sections follow the calibration section of the Tools page.
    FToolsBinding = std::make_unique<TToolsBinding>(*FCtl, *this, this);
    AddHostPanel(FToolsBox, FToolsBinding->ToolsView, 1);
    auto* toolsColumn = static_cast<QVBoxLayout*>(FToolsBox->widget()->layout());
    // AddHostPanel sets the tag and the height follower but puts the panel at the bottom. It is
    // moved to index 1, right below the calibration section that BuildDockPages placed at index 0.
    toolsColumn->removeWidget(FToolsBinding->ToolsView);
    toolsColumn->insertWidget(1, FToolsBinding->ToolsView);
    FToolsBinding->BindPreview(*FPreview);
    FToolsBinding->BindPanels(FMountPanel, FWheelPanel, FFocuserPanel);
    // The focuser panel's autofocus run (also the sequencer's) measures the live frames the
    // preview measures for it while it runs.
    if (FFocuserPanel) {
        // The lambdas below hold bare pointers to the focuser model and the pipeline, so neither
        // may be called after its owner has gone.
        TFocuserModel* focuser = &FFocuserPanel->Model;
        TPreviewPipeline* pipeline = &FPreview->Pipeline();
        pipeline->AutofocusActive = [focuser] { return focuser->AutofocusActive(); };
        pipeline->AutofocusFrame = [focuser, pipeline](const TQXFrame& Frame, const TDetectStats& Stats) {
            // The star count comes from the pipeline's own list, while the size measure and the
            // frame come from the call, so FFocusStars must belong to the same frame.
            focuser->AutofocusFrame(int32_t(pipeline->FFocusStars.size()), Stats.MedianHfr, Frame);
        };
    }
    FToolsBinding->BindCapture(*FCaptureBinding);
    FToolsBinding->BindMenu(*FDispatch, FMenuBar, [this] { FPanelManager->ShowPanel(FPageTools); });
    FToolsBinding->BindFocalLength(FCaptureHost, *FPreview);
    FToolsBinding->Control.StackerRuns = [this] {
        // Looked up at each call, since a stacker can come and go while the window lives.
        return FStackBinding && FStackBinding->Control.Stacker() != nullptr;
    };

    // Stacking from files: its dialogs, its result shown like a stack, the menu's three commands.
    FFileStackBinding =
        std::make_unique<TFileStackBinding>(*FCtl, FStackBinding->Control, &FEnhanceBinding->Control, this);
    FFileStackBinding->Host.ShowSection = [this] {
        FPanelManager->ShowPanel(FPageCapture);
        if (FStackBinding->View) ExpandSectionExclusive(FStackBinding->View->Section());
    };
    if (FDispatch) FFileStackBinding->BindMenu(*FDispatch, FMenuBar);
    // Stacking from files takes its balance options from the colour stack's control, so both work
    // with the same settings.
    FFileStackBinding->Host.BalanceOptions = [this](TColorStackOptions& O) {
        FColorStackBinding->Control.GetBalanceOptions(O);
    };
    // The Planets section goes with the stack section's host, so it is looked up at each use.
    FFileStackBinding->Host.PlanetSettings = [this](TPlanetStackSettings& S) {
        // When the section is gone, the settings are made from a default TPlanetFields instead.
        if (auto* planets = findChild<TPlanetSectionView*>())
            planets->Control.GetPlanetSettings(S);
        else
            PlanetSettingsFromFields(TPlanetFields{}, S);
    };

    // The astrometry panel beside the preview, live stacking, the tools and the object fields.
    FAstrometry->BindPreview(FPreview->Pipeline());
    FAstrometry->RepaintPreview = [this] {
        if (pbPreview) pbPreview->update();
    };
    FAstrometry->ShowSolvePage = [this] { FPanelManager->ShowPanel(FPageSolve); };
    FAstrometry->OnTargetName = [this](const std::string& Name) {
        // A running capture keeps its object name; a name that arrives meanwhile is dropped, not
        // stored for later.
        if (FCaptureBinding->Capture.IsCapturing()) return;
        // The capture's field is set first and the two places that show it follow, the toolbar's
        // edit and the capture section.
        FCaptureBinding->Capture.Fields.Target = Name;
        if (edObject) edObject->setText(QStr(Name));
        if (FCaptureBinding->CaptureView) FCaptureBinding->CaptureView->ShowFields();
    };
    FMountPanel->Model.OnTargetChosen = [this](const TSkyObject& Obj) {
        Guarded([&] { FAstrometry->SetTargetObject(Obj); });
    };
    FStackBinding->Control.Links.Solve = FAstrometry->StackSolve();
    // The solve panel is optional, here and in the sequencer's parts below, where its model may be
    // null.
    if (FAstrometry->Solve()) FToolsBinding->BindSolvePanel(FAstrometry->Solve()->Model());

    // The Sequence page: the panel over the window's sequencer host.
    QWidget* sequenceHost = nullptr;
    NewScrollBox(FPageSequence->Content, "Sequence", sequenceHost);
    // The sequencer's host gets pointers to parts that exist by now. These must stay alive for as
    // long as the Sequence panel uses them.
    TMainSeqParts seqParts{&FCaptureBinding->Host,
                           &FCaptureBinding->Capture,
                           &FCtl->FImaging,
                           &FCtl->FFillingUI,
                           &FMountPanel->Model,
                           &FWheelPanel->Model,
                           &FFocuserPanel->Model,
                           &FAstrometry->Guide()->Model,
                           FAstrometry->Solve() ? &FAstrometry->Solve()->Model() : nullptr};
    FAstrometry->AttachSequencePanel(sequenceHost,
                                     std::make_unique<TMainSeqHost>(seqParts, TWorkerClock::Real()));
    TSequencePanel& seq = FAstrometry->Sequence()->Model();
    // The names are appended in wheel order to the caller's list, which is not cleared first.
    seq.OnGetFilterNames = [this](std::vector<std::string>& Names) {
        for (int32_t i = 0; i < FWheelPanel->Model.FilterCount(); ++i)
            Names.push_back(FWheelPanel->Model.FilterName(i));
    };
    seq.OnAttention = [this] {
        // Preview-only mode is left before the page is revealed, so that the panel asking for
        // attention can be seen.
        if (FPreview->Pipeline().SetPreviewOnly) FPreview->Pipeline().SetPreviewOnly(false);
        FPanelManager->ShowPanel(FPageSequence);
    };
    // MakeMasterClick and the like depend on whether a sequence is running, so the camera's
    // controls and the capture section are both refreshed when that changes.
    seq.OnRunStateChanged = [this] {
        FCtl->UpdateCameraUI();
        FCaptureBinding->Capture.RefreshFaces();
    };

    // Comes last, when the panels it has to fit are in place.
    AutoFitLayout(this);
}

// The width set here is provisional: StyleToolbar fits it to the caption and fixes it. An empty
// hint leaves the button without a tooltip.
TFlatSpeed* TfrmMain::NewToolButton(QWidget* Parent, const std::string& Name, const std::string& Caption,
                                    uint16_t IconCode, const std::string& Hint) {
    auto* b = new TFlatSpeed(Parent);
    b->setObjectName(QString::fromStdString(Name));
    b->SetCaption(Caption);
    b->IconCode = IconCode;
    if (!Hint.empty()) b->setToolTip(QStr(Hint));
    b->setFixedHeight(Scale(36));
    b->resize(Scale(36), Scale(36));
    return b;
}

// Creates the controls, while colours, glyphs and final widths follow in StyleToolbar. A word that
// matches no branch and has no entry in the caption table creates nothing.
void TfrmMain::BuildToolbar() {
    pnlTop = new QWidget(this);
    pnlTop->setObjectName("pnlTop");
    pnlTop->setFixedHeight(Scale(51));
    pnlTop->setAutoFillBackground(true);
    lineTop = new QWidget(this);
    lineTop->setObjectName("lineTop");
    lineTop->setFixedHeight(1);
    lineTop->setAutoFillBackground(true);

    // The camera's own connect button is not part of the default layout; the Camera tab has it.
    btnConnect =
        NewToolButton(pnlTop, "btnConnect", Translate("Connect Cam"), 59163, Translate("Connect camera…"));
    // Hidden but still connected and passed to ShowCameraFaces, so it keeps a current face if a
    // layout shows it.
    btnConnect->hide();
    connect(btnConnect, &TFlatSpeed::clicked, this, [this] { Guarded([&] { FCtl->ConnectClick(); }); });

    // Every control of the toolbar's words exists; the toolbar layout shows those of the list.
    for (const TToolbarWord& tw : kToolbarWords) {
        const std::string word = tw.Word;
        if (word == "connectall") {
            btnConnectAll = NewToolButton(pnlTop, "btnConnectAll", Translate("Connect all"), 59163,
                                          Translate("Connect devices from the last session"));
            connect(btnConnectAll, &TFlatSpeed::clicked, this,
                    [this] { Guarded([&] { FCtl->AllToggleClick(); }); });
        } else if (word == "object") {
            edObject = new QLineEdit(pnlTop);
            edObject->setObjectName("edObject");
            edObject->setFixedSize(Scale(150), Scale(30));
            edObject->setPlaceholderText(QStr(Translate("Object")));
        } else if (word == "live") {
            btnLive = NewToolButton(pnlTop, "btnLive", Translate("Live"), 59240);
            connect(btnLive, &TFlatSpeed::clicked, this, [this] { Guarded([&] { FCtl->LiveClick(); }); });
        } else if (const char* caption = LaterButtonCaption(word)) {
            // Buttons whose commands are bound later: present in the layout, disabled until then.
            TFlatSpeed* b =
                NewToolButton(pnlTop, "btn_" + word, Translate(caption), 0, Translate(tw.Caption));
            // These two are also kept by name because BuildDockPages connects their clicks and
            // ShowCameraFaces updates them.
            if (word == "snapshot") btnSnapshot = b;
            if (word == "capture") btnCapture = b;
            b->setEnabled(false);
            FToolButtons.push_back(b);
        }
    }

    pnlTopRight = new QWidget(pnlTop);
    pnlTopRight->setObjectName("pnlTopRight");
    auto* right = new QHBoxLayout(pnlTopRight);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(Scale(2));
    auto* stop = new TStopButton(pnlTopRight);
    stop->setObjectName("btnStopMount");
    stop->setToolTip(QStr(Translate("Mount emergency stop")));
    stop->setFixedSize(Scale(36), Scale(36));
    stop->Glyph = MakeStopGlyph(Scale(22));
    // Stays disabled until SetStopMountEnabled turns it on.
    stop->setEnabled(false);
    btnStopMount = stop;
    connect(btnStopMount, &TFlatSpeed::clicked, this, [this] { Guarded([&] { FCtl->StopMountClick(); }); });
    btnNight = NewToolButton(pnlTopRight, "btnNight", Translate("Night"), 0);
    connect(btnNight, &TFlatSpeed::clicked, this, [this] { SwitchNightMode(this, !NightMode, StatusBar); });
    btnFullScreen = NewToolButton(pnlTopRight, "btnFullScreen", Translate("Full screen"), 0);
    btnFullScreen->setEnabled(false);
    btnPanels = NewToolButton(pnlTopRight, "btnPanels", Translate("Panels ▾"), 0);
    auto* pmPanels = new QMenu(this);
    pmPanels->setObjectName("pmPanels");
    connect(btnPanels, &TFlatSpeed::clicked, this, [this, pmPanels] {
        // The panel toggles, then the View menu's own commands 29 and 30 under the popup's captions.
        pmPanels->clear();
        FPanelManager->FillPanelMenu(pmPanels);
        pmPanels->addSeparator();
        QAction* hideAll = pmPanels->addAction(QStr(Translate("Hide all panels (F9)")));
        hideAll->setCheckable(true);
        hideAll->setChecked(FPanelManager->AllHidden());
        connect(hideAll, &QAction::triggered, this, [this] { FDispatch->Run(29); });
        connect(pmPanels->addAction(QStr(Translate("Restore default layout"))), &QAction::triggered, this,
                [this] { FDispatch->Run(30); });
        // Opens at the button's lower left corner, given in screen coordinates as popup expects.
        pmPanels->popup(btnPanels->mapToGlobal(QPoint(0, btnPanels->height())));
    });
    // The order in this list is the order from left to right.
    for (TFlatSpeed* b : {btnStopMount, btnNight, btnFullScreen, btnPanels})
        right->addWidget(b);
    pnlTopRight->adjustSize();
}

// The window colour shows because both widgets fill their own background; setting the palette
// alone would change nothing visible.
void TfrmMain::StyleToolbar() {
    QPalette pal = pnlTop->palette();
    pal.setColor(QPalette::Window, Q(ThemeColors.PanelBack));
    pnlTop->setPalette(pal);
    QPalette line = lineTop->palette();
    line.setColor(QPalette::Window, Q(ThemeColors.Separator));
    lineTop->setPalette(line);
    AssignIconGlyphs(pnlTop, FIcons);
    for (TFlatSpeed* b : pnlTop->findChildren<TFlatSpeed*>()) {
        b->FitToCaption(Scale(8));
        // Fixing the fitted width keeps layouts from stretching the button. A later change of
        // caption therefore has to renew it, as SetToolButtonFace does.
        b->setFixedWidth(b->width());
    }
}

void TfrmMain::BuildStatusBar() {
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    StatusBar->setSizeGripEnabled(false);
    setStatusBar(StatusBar);
    FStatusView = std::make_unique<TStatusView>(StatusBar);
}

// Returns the scroll box and gives the section host back through Host. A null Parent leaves the
// box unplaced, so the caller must then put it somewhere.
QScrollArea* TfrmMain::NewScrollBox(QWidget* Parent, const std::string& Name, QWidget*& Host) {
    auto* box = new QScrollArea(Parent);
    box->setObjectName(QString::fromStdString("Box" + Name));
    box->setFrameShape(QFrame::NoFrame);
    // The column takes the width of the box, which is why no horizontal scroll bar is needed.
    box->setWidgetResizable(true);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The box holds a column: the section host first, then the host panels added later.
    auto* column = new QWidget();
    column->setObjectName(QString::fromStdString("Column" + Name));
    column->setAutoFillBackground(true);
    QPalette pal = column->palette();
    pal.setColor(QPalette::Window, Q(ThemeColors.PanelBack));
    column->setPalette(pal);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Host = new TSectionHostWidget(column);
    Host->setObjectName(QString::fromStdString("Host" + Name));
    new THeightFollower(Host);
    layout->addWidget(Host);
    // The stretch must remain the last item: it keeps the sections at the top, and AddHostPanel
    // inserts in front of it.
    layout->addStretch(1);
    box->setWidget(column);
    RegisterSectionHost(Name, Host);
    // A parent with its own layout keeps it, and the box is added there. A second layout on the
    // same widget would be refused by Qt.
    if (Parent && Parent->layout() == nullptr) {
        auto* l = new QVBoxLayout(Parent);
        l->setContentsMargins(0, 0, 0, 0);
    }
    if (Parent) Parent->layout()->addWidget(box);
    return box;
}

void TfrmMain::AddHostPanel(QScrollArea* Box, QWidget* Panel, int Tag) {
    // Top-aligned below all others in the box's column, as tall as its content.
    Panel->setProperty("zorvTag", Tag);
    new THeightFollower(Panel);
    // The cast relies on the column made by NewScrollBox, so Box must come from there.
    auto* layout = static_cast<QVBoxLayout*>(Box->widget()->layout());
    // Inserts before the closing stretch: with just the host and the stretch, count is 2 and the
    // panel goes to index 1.
    layout->insertWidget(layout->count() - 1, Panel);
}

QWidget* TfrmMain::NewHostPanel(QScrollArea* Box, int Tag) {
    // Created without a parent; inserting it into the column's layout gives it one, which then
    // owns it.
    auto* p = new TSectionHostWidget();
    AddHostPanel(Box, p, Tag);
    return p;
}

// Fills the dock pages and creates the device panels, the astrometry and capture bindings and the
// log view. It runs before the preview, stack and tools bindings exist, so callbacks that need
// those look them up when called.
void TfrmMain::BuildDockPages() {
    FPageCapture = FPanelManager->AddPanel("Capture", Translate("Capture"), dpRight, true, 300);
    FPageTools = FPanelManager->AddPanel("Tools", Translate("Tools"), dpRight, true, 300);
    FPageHistogram =
        FPanelManager->AddPanel("Histogram", Translate("Histogram and stretch"), dpBottom, true, 300);
    FPageDevices = FPanelManager->AddPanel("Devices", Translate("Devices"), dpRight, true, 300);
    FPageSolve = FPanelManager->AddPanel("Solve", Translate("Astrometry"), dpRight, true, 300);
    FPageSequence = FPanelManager->AddPanel("Sequence", Translate("Sequence"), dpRight, true, 300);
    FPageLog = FPanelManager->AddPanel("Log", Translate("Log"), dpBottom, true, 440);

    // Devices page: five tabs, each a scroll box of sections.
    FDeviceTabs = new TFlatPages(FPageDevices->Content);
    FDeviceTabs->setObjectName("FDeviceTabs");
    auto* devLayout = new QVBoxLayout(FPageDevices->Content);
    devLayout->setContentsMargins(0, 0, 0, 0);
    devLayout->addWidget(FDeviceTabs);
    const char* const tabs[5] = {"Camera", "Mount", "Filter wheel", "Focuser", "Guiding"};
    const char* const boxes[5] = {"Camera", "Mount", "Wheel", "Focuser", "Guide"};
    for (int i = 0; i < 5; ++i) {
        QWidget* page = FDeviceTabs->AddPage(Translate(tabs[i]));
        QWidget* host = nullptr;
        QScrollArea* box = NewScrollBox(page, boxes[i], host);
        // The index is the tab's position, and the code below relies on it: 1 is the mount, 2 the
        // wheel, 3 the focuser and 4 guiding.
        FDeviceHosts[size_t(i)] = host;
        if (i == 0) {
            FCamBox = box;
            FCamHost = host;
        }
    }

    // Camera tab: the connection section.
    QWidget* sec = AddSection(FCamHost, Translate("Camera"), 0);
    FCamConnectBtn = new TFlatButton(sec, Translate("Connect…"));
    FCamConnectBtn->setObjectName("FCamConnectBtn");
    FCamConnectBtn->setGeometry(Scale(8), Scale(4), Scale(140), Scale(28));
    connect(FCamConnectBtn, &TFlatButton::clicked, this, [this] { Guarded([&] { FCtl->ConnectClick(); }); });
    FCamDisconnectBtn = new TFlatButton(sec, Translate("Disconnect"));
    FCamDisconnectBtn->setObjectName("FCamDisconnectBtn");
    FCamDisconnectBtn->setGeometry(Scale(154), Scale(4), Scale(140), Scale(28));
    FCamDisconnectBtn->setEnabled(false);
    connect(FCamDisconnectBtn, &TFlatButton::clicked, this,
            [this] { Guarded([&] { FCtl->DisconnectCamera(); }); });
    FCamStatusLabel = new QLabel(QStr(Translate("Not connected.")), sec);
    FCamStatusLabel->setObjectName("FCamStatusLabel");
    FCamStatusLabel->move(Scale(10), Scale(38));
    FCamStatusLabel->adjustSize();
    // The section ends just below the label, whose height depends on the font. FitCameraText works
    // this out again when the text changes, and the host is arranged afterwards because the
    // section has grown.
    sec->setMinimumHeight(Scale(38) + FCamStatusLabel->height() + Scale(6));
    ArrangeHost(FCamHost);

    // Capture and Tools pages with the hosts the device and astrometry panels fill.
    FCaptureBox = NewScrollBox(FPageCapture->Content, "Capture", FCaptureHost);
    FMountQuickHost = NewHostPanel(FCaptureBox, 4);
    FWheelQuickHost = NewHostPanel(FCaptureBox, 5);
    FToolsBox = NewScrollBox(FPageTools->Content, "Tools", FToolsHost);
    FSolveQuickHost = NewHostPanel(FToolsBox, 2);

    // Mount, filter-wheel and focuser tabs: the kit's panels, their twin sections in the Capture page.
    MountMirrorHost = FMountQuickHost;
    // Both mirror hosts are set ahead of the panels, whose constructors get no argument for them.
    FocusMirrorHost = FWheelQuickHost;
    FMountPanel = new TMountPanel(this, FDeviceHosts[1], QtPrompts());
    FWheelPanel = new TFilterPanel(this, FDeviceHosts[2], QtPrompts());
    FFocuserPanel = new TFocuserPanel(this, FDeviceHosts[3], QtPrompts());
    // The three panels share one log and one way of reporting a lost device; M.Kind tells the
    // controller which of them it was.
    for (TDevicePanelBase* p :
         {static_cast<TDevicePanelBase*>(FMountPanel), static_cast<TDevicePanelBase*>(FWheelPanel),
          static_cast<TDevicePanelBase*>(FFocuserPanel)}) {
        p->Base.OnLog = [this](const std::vector<std::string>& Lines) { FCtl->DeviceLog(Lines); };
        p->Base.OnDisconnect = [this](TDevicePanelModel& M) {
            Guarded([&] { FCtl->DevicePanelDisconnected(M.Kind); });
        };
    }
    FFocuserPanel->Model.OnAutofocusExposure = [this](double Seconds, int32_t Binning, bool Starting) {
        Guarded([&] { FCtl->FImaging.AutofocusExposure(Seconds, Binning, Starting); });
    };
    // The adapters are owned here while the controller's Seams hold bare pointers, so the adapters
    // must last as long as the controller uses them.
    FMountLink = std::make_unique<TMountAdapter>(*FMountPanel);
    FWheelLink = std::make_unique<TPanelAdapter>(*FWheelPanel);
    FFocuserLink = std::make_unique<TFocuserAdapter>(*FFocuserPanel);
    FCtl->Seams.Mount = FMountLink.get();
    FCtl->Seams.Wheel = FWheelLink.get();
    FCtl->Seams.Focuser = FFocuserLink.get();
    // Guiding tab: the PHD2 panel, its log with the devices' lines.
    FAstrometry = std::make_unique<TAstrometryBinding>(
        this, FDeviceHosts[4], [this](const std::vector<std::string>& Lines) { FCtl->DeviceLog(Lines); });
    FCtl->Seams.Astrometry = FAstrometry.get();
    // Astrometry page: the solve panel; its polar-alignment section on the Tools page.
    QWidget* solveHost = nullptr;
    NewScrollBox(FPageSolve->Content, "Solve", solveHost);
    FAstrometry->AttachSolvePanel(
        this, solveHost, FMountPanel, FSolveQuickHost,
        [this] {
            // Tells the solve panel whether it can count on frames. It says no without a connected
            // camera, and otherwise switches live mode on if the camera stands still.
            if (!FCtl->FCamWorker || !FCtl->FCamConnected) return false;
            if (!FCtl->FCamWorker->IsRunning()) FCtl->LiveClick();
            return true;
        },
        [this](double& PixelSize, double& Focal) {
            // Zero stands for unknown. FToolsBinding is created after this function has been
            // handed over, so it is tested at each call.
            PixelSize = Focal = 0;
            if (FToolsBinding) FToolsBinding->Control.GetPixelSizeAndFocal(PixelSize, Focal);
        });

    // The Capture section at the top of the Capture page, the calibration section at the top of
    // the Tools page.
    FCaptureBinding = std::make_unique<TCaptureBinding>(*FCtl, *this, this);
    // Filter and focuser are read when asked for, so a capture gets their state at that moment and
    // not the one at start-up.
    FCaptureBinding->Host.Filter = [this] { return FWheelPanel->Model.CurrentFilterName(); };
    FCaptureBinding->Host.Focuser = [this](TFocuserStatus& S) { return FFocuserPanel->Model.GetSnapshot(S); };
    FCaptureBinding->CaptureView = new TCaptureSectionView(FCaptureBinding->Capture, nullptr);
    AddHostPanel(FCaptureBox, FCaptureBinding->CaptureView, 2);
    FCaptureBinding->ToolsView = new TToolsSectionsView(FCaptureBinding->Masters, nullptr);
    AddHostPanel(FToolsBox, FCaptureBinding->ToolsView, 1);
    // Moves both panels to the top of their columns. removeWidget just takes a panel out of the
    // layout without deleting it, so it can be inserted again at index 0.
    for (auto [box, panel] : {std::pair<QScrollArea*, QWidget*>{FCaptureBox, FCaptureBinding->CaptureView},
                              std::pair<QScrollArea*, QWidget*>{FToolsBox, FCaptureBinding->ToolsView}}) {
        auto* layout = static_cast<QVBoxLayout*>(box->widget()->layout());
        layout->removeWidget(panel);
        layout->insertWidget(0, panel);
    }
    // Follows the capture binding because its parts capture a pointer to it, and because the
    // profile section is to stand above the capture section.
    BuildProfileSection();
    // The button exists just when its word is in the toolbar's table, hence the test.
    if (btnCapture)
        connect(btnCapture, &TFlatSpeed::clicked, this, [this] {
            Guarded([&] {
                FPanelManager->ShowPanel(FPageCapture);
                if (FCaptureBinding->CaptureView)
                    ExpandSectionExclusive(FCaptureBinding->CaptureView->Section());
                // The section is revealed first, so the user sees the capture's fields and state
                // when the click takes effect.
                FCaptureBinding->Capture.CaptureClick();
            });
        });
    if (btnSnapshot)
        connect(btnSnapshot, &TFlatSpeed::clicked, this,
                [this] { Guarded([&] { FCaptureBinding->Capture.SnapshotClick(); }); });
    if (FCaptureBinding->CaptureView) FCaptureBinding->CaptureView->BindObjectField(edObject);

    // The Imaging and Cooling sections of the connected camera, in the Camera tab and as a copy
    // in the Capture page.
    FImagingView = new TImagingView(FCtl->FImaging, 0, nullptr);
    AddHostPanel(FCamBox, FImagingView, 1);
    FImagingCopyView = new TImagingView(FCtl->FImaging, 1, nullptr);
    // Both views work on the same FCtl->FImaging, so they stand for one state. The column now
    // reads: profiles, capture, section host, mount, wheel, this copy.
    AddHostPanel(FCaptureBox, FImagingCopyView, 3);

    // Log page.
    memLog = new QPlainTextEdit(FPageLog->Content);
    memLog->setObjectName("memLog");
    memLog->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(15);
    memLog->setFont(mono);
    memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* logLayout = new QVBoxLayout(FPageLog->Content);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(memLog);
    // Lines logged before the view existed.
    if (!FCtl->MainLog().Lines().empty()) AppendLog(FCtl->MainLog().Lines());
}

// Each part is a pair of functions, the first writing its keys to a profile and the second reading
// them back. They run later, when a profile is saved or loaded, so what they capture must live as
// long as the section.
void TfrmMain::BuildProfileSection() {
    FProfiles = new TProfileSection(*FCtl, nullptr);
    AddHostPanel(FCaptureBox, FProfiles, 1);
    auto* layout = static_cast<QVBoxLayout*>(FCaptureBox->widget()->layout());
    layout->removeWidget(FProfiles);
    layout->insertWidget(0, FProfiles);
    // The parts after the camera keys, in the order their keys are written.
    std::vector<TProfilePart>& parts = FProfiles->Control.Parts;
    TCaptureBinding* cap = FCaptureBinding.get();
    parts.push_back({[cap](TQxCustomIniFile& Ini, const std::string& S) {
                         SaveCaptureProfile(cap->Capture.Fields, Ini, S);
                     },
                     [cap](TQxCustomIniFile& Ini, const std::string& S) {
                         // Applying a profile changes the capture control, and the widgets are
                         // then refilled from its fields.
                         ApplyCaptureProfile(cap->Capture, Ini, S);
                         if (cap->CaptureView) cap->CaptureView->ShowFields();
                     }});
    // The four bindings do not exist yet at this point. Collecting their pointers at each use
    // gives the later parts the finished ones, where a copy made now would hold nulls.
    const auto keys = [this] {
        return TWindowKeyParts{this, FStackBinding.get(), FEnhanceBinding.get(), FToolsBinding.get(),
                               FPreview.get()};
    };
    parts.push_back(StackProfilePart(keys));
    parts.push_back({[this](TQxCustomIniFile& Ini, const std::string& S) {
                         Ini.WriteInteger(S, "Reticle", FCtl->FReticleMode);
                     },
                     [this](TQxCustomIniFile& Ini, const std::string& S) {
                         // A missing key keeps the present mode, and a stored number outside the
                         // range is pulled in: 7 becomes 3.
                         FCtl->FReticleMode =
                             std::clamp(Ini.ReadInteger(S, "Reticle", FCtl->FReticleMode), 0, 3);
                     }});
    parts.push_back(FocalProfilePart(keys));
    parts.push_back({[this](TQxCustomIniFile& Ini, const std::string& S) {
                         const std::string f = FWheelPanel->Model.CurrentFilterName();
                         // Without a current filter no key is written, and loading such a profile
                         // then leaves the wheel where it is.
                         if (!f.empty()) Ini.WriteString(S, "Filter", f);
                     },
                     [this](TQxCustomIniFile& Ini, const std::string& S) {
                         if (Ini.ValueExists(S, "Filter"))
                             FWheelPanel->Model.SelectFilterByName(Ini.ReadString(S, "Filter", ""));
                     }});
    parts.push_back(
        {[this](TQxCustomIniFile& Ini, const std::string& S) { FMountPanel->Model.SaveToProfile(Ini, S); },
         [this](TQxCustomIniFile& Ini, const std::string& S) {
             FMountPanel->Model.LoadFromProfile(Ini, S);
         }});
    parts.push_back(
        {[this](TQxCustomIniFile& Ini, const std::string& S) { FFocuserPanel->Model.SaveToProfile(Ini, S); },
         [this](TQxCustomIniFile& Ini, const std::string& S) {
             FFocuserPanel->Model.LoadFromProfile(Ini, S);
             if (pbPreview) pbPreview->update();
         }});
    // The list is read after the parts are registered, so the section is complete before it offers
    // a profile.
    FProfiles->Control.RefreshList();
}

// Collects the tabs anew at each call, so the numbering follows the window as it is now. A valid
// index also brings its tab to the front; an index outside the list gives an empty path and
// changes nothing.
std::string TfrmMain::ResolveTourPath(int Index) {
    std::vector<TTourTab> tabs;
    CollectTourTabs(this, "", tabs);
    if (Index < 0 || Index >= int(tabs.size())) return "";
    ActivateTourTab(tabs[size_t(Index)].Page);
    return tabs[size_t(Index)].Path;
}

// ---- events ----------------------------------------------------------------------------------

void TfrmMain::TimerTick() {
    // A tick that was already under way when the close was accepted does no more work.
    if (FClosing) return;
    Guarded([&] { FCtl->TimerTick(FCtl->Now()); });
}

void TfrmMain::showEvent(QShowEvent* E) {
    QMainWindow::showEvent(E);
    // Spontaneous events come from the window system, for example when a minimised window returns;
    // the start-up work below is not for those.
    if (E->spontaneous()) return;
    Guarded([&] { FCtl->FormShowEv(); });
    FPanelManager->Relayout();
    // Left alone, the toolbar's GoTo field would take the first focus: keys typed after the start
    // would go into it, and its blinking cursor (painted by inverting the background) shows as a
    // white bar in night mode. The image takes it instead, until the user picks a field.
    if (pbPreview && !focusWidget()) pbPreview->setFocus(Qt::OtherFocusReason);
}

// A close passes three gates: a waiting solve, the controller's own query, and the writing of
// queued frames. Until the first two are passed the event is ignored and the window stays in use.
void TfrmMain::closeEvent(QCloseEvent* E) {
    // A stack solve waits inside one of this window's events: it ends first, then the close is
    // tried again.
    if (FAstrometry && FAstrometry->IsWaiting()) {
        FAstrometry->CloseRequested();
        E->ignore();
        // Tries again every 50 ms until the solve no longer waits. The call goes through the event
        // loop, so the event the solve is waiting in can return first.
        QTimer::singleShot(50, this, [this] { close(); });
        return;
    }
    bool allow = true;
    try {
        allow = FCtl->FormCloseQuery();
    } catch (const std::exception& e) {
        // If the query throws, allow keeps its value true, so an error there is logged but does
        // not hold the window open.
        Guarded([&] { FCtl->Log(e.what()); });
    }
    if (!allow) {
        E->ignore();
        return;
    }
    // Set before the wait below, so that SetTimerEnabled can no longer start the timer during it.
    FClosing = true;
    if (Timer) Timer->stop();
    // Frames still queued are written before the window goes.
    if (FCaptureBinding) Guarded([&] { FCaptureBinding->Capture.WaitForDrain(); });
    E->accept();
}

// ---- TMainView -------------------------------------------------------------------------------

void TfrmMain::AppendLog(const std::vector<std::string>& Lines) {
    // Lines that arrive before the view exists are not lost: BuildDockPages copies the
    // controller's log into it.
    if (!memLog) return;
    for (const std::string& l : Lines)
        memLog->appendPlainText(QStr(l));
    // Cursor and scroll bar both go to the end, so the newest line stays in sight.
    memLog->moveCursor(QTextCursor::End);
    memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
}

void TfrmMain::SetToolButtonFace(TFlatSpeed* Button, const TToolFace& Face) {
    // The leading :: reaches the free function, which the member of the same name hides.
    // StyleToolbar has fixed the button's width, so a width that no longer equals the minimum is
    // fixed anew.
    if (::SetToolButtonFace(Button, Face.Caption, Face.Hint, Face.IconCode, FIcons, nullptr) &&
        Button->minimumWidth() != Button->width())
        Button->setFixedWidth(Button->width());
}

void TfrmMain::LockWindowControls(bool Locked) {
    // The controller can call this before the preview binding or the profile section exists, so
    // both are tested.
    if (FPreview)
        for (const char* word : {"roi", "fullframe"})
            if (TFlatSpeed* b = FPreview->Button(word)) b->setEnabled(!Locked);
    if (FProfiles && FProfiles->btnProfileLoad) FProfiles->btnProfileLoad->setEnabled(!Locked);
}

// Gathers the window's widgets into one structure and lets ApplyCameraFaces do the updating.
void TfrmMain::ShowCameraFaces(const TCameraFaces& F) {
    TCameraButtons b;
    b.Connect = btnConnect;
    b.Live = btnLive;
    b.Snapshot = btnSnapshot;
    b.Capture = btnCapture;
    b.ConnectButton = FCamConnectBtn;
    b.DisconnectButton = FCamDisconnectBtn;
    b.StatusLabel = FCamStatusLabel;
    b.Icons = FIcons;
    // Without a capture section its entries stay unset. The toolbar's object edit joins the
    // capture fields because it edits the same name and has to be handled together with them.
    if (TCaptureSectionView* v = FCaptureBinding ? FCaptureBinding->CaptureView.data() : nullptr) {
        b.CapStart = v->btnCapStart;
        b.CaptureFields = v->FieldWidgets();
        b.CaptureFields.push_back(edObject);
        b.Limit = v->LimitField();
    }
    ApplyCameraFaces(F, b);
    // A changed caption can change the fitted width, which is then fixed again as in
    // SetToolButtonFace.
    for (TFlatSpeed* btn : {btnConnect, btnLive, btnCapture})
        if (btn && btn->minimumWidth() != btn->width()) btn->setFixedWidth(btn->width());
    if (F.StatusLabelSet && FCamStatusLabel) FitCameraText();
}

void TfrmMain::ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels) {
    if (FStatusView) FStatusView->ShowPanels(Panels);
}

void TfrmMain::ShowConnectAllFace(const TToolFace& Face, bool Enabled) {
    SetToolButtonFace(btnConnectAll, Face);
    // Set just on a change, so repeated calls with the same state cost nothing.
    if (btnConnectAll && btnConnectAll->isEnabled() != Enabled) btnConnectAll->setEnabled(Enabled);
}

void TfrmMain::SetStopMountEnabled(bool Enabled) {
    if (btnStopMount && btnStopMount->isEnabled() != Enabled) btnStopMount->setEnabled(Enabled);
}

void TfrmMain::SetCameraText(const std::string& Text) {
    if (!FCamStatusLabel) return;
    const QString t = QStr(Text);
    // An unchanged text returns early and spares the section a new layout.
    if (FCamStatusLabel->text() == t) return;
    FCamStatusLabel->setText(t);
    FitCameraText();
}

// The label must exist. It takes its new size first, since the section's height is derived from
// its lower edge, and the arranging follows from that height.
void TfrmMain::FitCameraText() {
    FCamStatusLabel->adjustSize();
    if (QWidget* sec = FCamStatusLabel->parentWidget()) {
        sec->setMinimumHeight(FCamStatusLabel->geometry().bottom() + Scale(6));
        sec->resize(sec->width(), sec->minimumHeight());
        ArrangeHost(sec);
    }
}

int TfrmMain::MessageDlg(const std::string& Caption, const std::string& Text, TMainDlgType Type,
                         TMainDlgButtons Buttons) {
    // With no display no dialog can be shown; when ending by a signal, plain messages are skipped
    // too but questions are still asked. A skipped text goes to stderr and the log. A skipped
    // question is answered with No, so nothing is confirmed unseen.
    if (FOutsideEnd == oeNoDisplay || (FOutsideEnd == oeSignal && Buttons == mdbOK)) {
        std::fprintf(stderr, "ZorvCapture: %s: %s\n", Caption.c_str(), Text.c_str());
        Guarded([&] { FCtl->Log(Text); });
        return Buttons == mdbOK ? mdrOK : mdrNo;
    }
    // Type is used as the index, so this order must match the values of TMainDlgType.
    static const TMsgDlgType types[] = {mtWarning, mtError, mtInformation, mtConfirmation};
    const int r = FlatMessageDlg(Caption, Text, types[Type],
                                 Buttons == mdbOK ? TMsgDlgButtons(mbOK) : TMsgDlgButtons(mbYes | mbNo));
    return r;
}

// Calls may be nested, and the cursor changes just at the outermost pair: On, On, Off, Off sets it
// once and restores it once. A surplus Off is ignored, since the counter does not go below 0.
void TfrmMain::SetHourglass(bool On) {
    if (On) {
        if (FHourglass++ == 0) QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (FHourglass > 0 && --FHourglass == 0) {
        QApplication::restoreOverrideCursor();
    }
}

void TfrmMain::SetTimerEnabled(bool On) {
    if (!Timer) return;
    // Once the close has been accepted, a request to start stops the timer instead.
    if (On && !FClosing)
        Timer->start();
    else
        Timer->stop();
}

void TfrmMain::CloseWindow() {
    // The close is put off to the event loop, so the caller returns first and is not torn down in
    // the middle of its own work.
    QTimer::singleShot(0, this, [this] { close(); });
}

void TfrmMain::PreviewChanged(const TBitmap32&) {
    // The bitmap passed in is not used here; update just asks for a repaint, and several requests
    // in a row can end in one.
    if (pbPreview) pbPreview->update();
}
