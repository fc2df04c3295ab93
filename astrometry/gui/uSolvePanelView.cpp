/*
 * Builds the plate solving controls in code (ASTAP setup, solving, GoTo with centering, polar
 * alignment) and keeps them in step with a TSolvePanel model, which does the work. An edit or
 * button click goes through Act: ReadControls copies the controls into the model, the action runs,
 * the model refreshes, and Sync writes the model's values, texts and enabled flags back. Tick
 * takes the same round trip around the model's own Tick. FSyncing is set while Sync writes the
 * controls, so the signals this causes do not start another round. TSolveMountPanelLink passes the
 * model's mount queries and commands to the mount panel, which may be absent.
 */
#include "uSolvePanelView.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>

#include "uDevicePanels.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uPanelLayout.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uViewHelpers.h"

namespace {

void SetBold(QWidget* W) {
    QFont f = W->font();
    f.setBold(true);
    W->setFont(f);
}

// Fills the list in the given order, and that order matters: ReadControls stores the chosen index
// in the model and Sync selects by it, so moving or inserting an item changes what a stored number
// means. The list is made without a parent and is handed to AddRow afterwards.
QComboBox* NewList(std::initializer_list<const char*> Items) {
    auto* c = new QComboBox;
    for (const char* i : Items)
        c->addItem(QStr(Translate(i)));
    return c;
}

} // namespace

// ---- the mount panel as the panel's mount ------------------------------------------------------

bool TSolveMountPanelLink::IsConnected() {
    // A null panel counts as a mount that is not connected, so the view also works without a mount
    // panel.
    return FPanel && FPanel->IsConnected();
}
bool TSolveMountPanelLink::GetSnapshot(TMountStatus& Status) {
    // With no panel this returns false and leaves Status as the caller had it, so the result has
    // to be checked before Status is used.
    return FPanel && FPanel->Model.GetSnapshot(Status);
}
TMountCaps TSolveMountPanelLink::GetCaps() {
    return FPanel ? FPanel->Model.GetCaps() : TMountCaps();
}
bool TSolveMountPanelLink::IsAltAz() {
    return FPanel && FPanel->Model.IsAltAz();
}
void TSolveMountPanelLink::QueueGoTo(double RA, double Dec) {
    // The IsConnected test also covers the null panel, so it must come before FPanel is
    // dereferenced. Without a connection the request is dropped and the caller gets no sign of it;
    // the sync, command and tracking calls below follow the same rule.
    if (IsConnected()) FPanel->Model.Worker->QueueGoTo(RA, Dec);
}
void TSolveMountPanelLink::QueueSync(double RA, double Dec) {
    if (IsConnected()) FPanel->Model.Worker->QueueSync(RA, Dec);
}
void TSolveMountPanelLink::QueueCommand(int32_t Kind) {
    if (IsConnected()) FPanel->Model.Worker->QueueCommand(Kind);
}
void TSolveMountPanelLink::QueueTracking(bool On) {
    if (IsConnected()) FPanel->Model.Worker->QueueTracking(On);
}

void TQtSolvePrompts::Warning(const std::string& Caption, const std::string& Text) {
    FlatMessageDlg(Caption, Text, mtWarning, mbOK);
}

bool TQtSolvePrompts::ChooseFile(const std::string& Title, const std::string& Filter,
                                 const std::string& InitialDir, std::string& FileName) {
    TFlatOpenDialog d;
    d.Title = Title;
    d.Filter = Filter;
    d.InitialDir = InitialDir;
    d.Options = ofFileMustExist;
    // Cancel returns before FileName is touched, so the caller keeps its earlier path.
    if (!d.Execute()) return false;
    FileName = d.FileName;
    // An accepted dialog with an empty name still counts as no choice.
    return !FileName.empty();
}

// ---- the view ----------------------------------------------------------------------------------

TSolvePanelView::TSolvePanelView(QObject* Owner, QWidget* AHost, TMountPanel* MountPanel, QWidget* APolarHost,
                                 TSolvePrompts* Prompts, TSolveJobFactory* Jobs, TSolveClock* Clock,
                                 TPickerCatalog* Catalog)
    : QObject(Owner), Host(AHost), PolarHost(APolarHost ? APolarHost : AHost),
      FMount(std::make_unique<TSolveMountPanelLink>(MountPanel)) {
    // The view creates and owns the default prompts only when the caller passes none; prompts
    // passed in stay the caller's.
    if (!Prompts) {
        FOwnPrompts = std::make_unique<TQtSolvePrompts>();
        Prompts = FOwnPrompts.get();
    }
    // One catalog reference goes to both the model and the object picker below, so the two work on
    // the same objects.
    TPickerCatalog& cat = Catalog ? *Catalog : SharedPickerCatalog();
    FModel = std::make_unique<TSolvePanel>(*FMount, *Prompts, Jobs ? *Jobs : AstapJobFactory(),
                                           Clock ? *Clock : TSolveClock::Real(), cat);
    // Gives the model a way back to this view for SearchFor. The picker widget does not exist yet
    // at this point, which is why SearchFor tests for it.
    FModel->Picker = this;

    // ASTAP
    QWidget* s = NewSection(Host, "ASTAP");
    // The running vertical position in unscaled units; the row helpers take it by reference and
    // move it on. Anything computed from a widget's real geometry is in scaled pixels and must be
    // converted before it is added here.
    int row = 4;
    edAstap = new QLineEdit;
    edAstap->setToolTip(QStr(Translate("astap_cli (or astap) including the star database (D50, D20, ...)")));
    AddRow(s, Translate("Program"), edAstap, 150, row);
    // Placed from the edit's actual geometry, so it has to come after AddRow has positioned the
    // edit. Those coordinates are already in pixels, hence only the constants go through Scale.
    btnBrowse = new TFlatButton(s, "…");
    btnBrowse->setGeometry(edAstap->x() + edAstap->width() + Scale(4), edAstap->y() - Scale(1), Scale(26),
                           Scale(25));
    // The numbers are minimum, maximum, start value, step and decimals. The start value shows only
    // until the Sync at the end of the constructor replaces it with the model's.
    seFov = AddSpin(
        s, Translate("Field [°]"), 0, 30, 0, 0.1, 2,
        Translate("Field of view height in degrees. 0 = compute from the pixel size and focal length ") +
            Translate("(the \"Focal length\" field in the Capture panel → Preview); without a focal "
                      "length ASTAP tries several scales (slow)."),
        row);
    lblInfo = Geo(new QLabel(QStr("–"), s), 10, row, 285, 34);
    lblInfo->setProperty("zorvAutoSize", false);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetFontColor(lblInfo, ThemeColors.DimText);
    row += 38;
    seRadius =
        AddSpin(s, Translate("Search [°]"), 1, 180, 30, 5, 0,
                Translate("Search radius around the mount position [°]; without a mount the whole sky is "
                          "searched"),
                row);
    // The index equals the factor in the caption, with 0 for auto: choosing "3×" stores 3 in
    // Downsample.
    cbDownsample = NewList({"auto", "1×", "2×", "3×", "4×"});
    cbDownsample->setToolTip(
        QStr(Translate("Downsampling of the frame before solving (faster for large frames)")));
    AddRow(s, Translate("Downsample"), cbDownsample, 80, row);
    seSettle = AddSpin(s, Translate("Settle [s]"), 0, 60, 2, 0.5, 1,
                       Translate("After the mount stops, wait before the frame is used"), row);
    UpdateSection(s);

    // Plate solving
    QWidget* p = NewSection(Host, Translate("Plate solving"));
    row = 4;
    // Two buttons share a row: the left spans 8 to 146, the right 152 to 290, with a gap of 6. The
    // right edge matches the full-width buttons further down (8 + 282 = 290).
    btnSolve = Geo(new TFlatButton(p, Translate("Solve frame")), 8, row, 138, 28);
    btnSolve->setToolTip(QStr(Translate("Solve the next frame from the camera (starts live view)")));
    btnSolveFile = Geo(new TFlatButton(p, Translate("Solve file…")), 152, row, 138, 28);
    row += 34;
    btnAbort = Geo(new TFlatButton(p, Translate("Abort")), 8, row, 138, 28);
    btnSync = Geo(new TFlatButton(p, Translate("Sync mount")), 152, row, 138, 28);
    btnSync->setToolTip(QStr(Translate("Sync the mount to the center of the last solution")));
    ShareRowByCaptions({btnSolve, btnSolveFile});
    ShareRowByCaptions({btnAbort, btnSync});
    row += 34;
    lblStatus = Geo(new QLabel(p), 10, row, 285, 34);
    lblStatus->setProperty("zorvAutoSize", false);
    lblStatus->setWordWrap(true);
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row += 38;
    lblJ2000 = AddValueRow(p, Translate("Center J2000"), row);
    lblJNow = AddValueRow(p, Translate("Center JNow"), row);
    lblScale = AddValueRow(p, Translate("Scale / field"), row);
    lblRotation = AddValueRow(p, Translate("Rotation"), row);
    lblMountOff = AddValueRow(p, Translate("Mount off by"), row, true);
    UpdateSection(p);

    // GoTo and centering
    QWidget* g = NewSection(Host, Translate("GoTo and centering"));
    row = 4;
    Picker = new TObjectPicker(this, g, row, cat);
    // Same order as Act, but without its refresh. The controls are read before ObjectPicked,
    // because reading them afterwards would put the old box contents over any target fields it had
    // changed.
    Picker->Model.OnSelect = [this](const TSkyObject& O) {
        ReadControls();
        FModel->ObjectPicked(O);
        Sync();
    };
    Picker->Model.OnGetSite = [this](double& Lat, double& Lon) { return FModel->GetSite(Lat, Lon); };
    chkOutline = Geo(new TFlatCheck(g, Translate("object outline in the preview")), 10, row, 285, 20);
    chkOutline->setToolTip(QStr(
        Translate("After solving the frame draws the selected catalog object (size and rotation from the "
                  "catalog)")));
    row += 26;
    edRA = new QLineEdit;
    edRA->setPlaceholderText(QStr(Translate("hh mm ss (J2000)")));
    edRA->setToolTip(QStr(Translate("Target right ascension, J2000 (catalog)")));
    AddRow(g, Translate("RA J2000"), edRA, 150, row);
    edDec = new QLineEdit;
    edDec->setPlaceholderText(QStr(Translate("±dd mm ss (J2000)")));
    edDec->setToolTip(QStr(Translate("Target declination, J2000 (catalog)")));
    AddRow(g, Translate("Dec J2000"), edDec, 150, row);
    btnFromSolution = Geo(new TFlatButton(g, Translate("From solution")), 8, row, 138, 28);
    btnFromSolution->setToolTip(
        QStr(Translate("Take the center of the last solution (e.g. from a solved file)")));
    btnFromMount = Geo(new TFlatButton(g, Translate("From mount")), 152, row, 138, 28);
    btnFromMount->setToolTip(QStr(Translate("Take the current mount position (conversion JNow → J2000)")));
    row += 34;
    seTolerance =
        AddSpin(g, Translate("Accuracy [′]"), 0.1, 60, 1, 0.5, 1,
                Translate("Done when the target is closer to the frame center than this deviation"), row);
    // Made by hand because AddSpin creates only QDoubleSpinBox, while the iteration count is an
    // integer.
    seIterations = new QSpinBox;
    seIterations->setRange(1, 10);
    seIterations->setValue(4);
    AddRow(g, Translate("Max. iterations"), seIterations, 80, row);
    btnGoTo = Geo(new TFlatButton(g, Translate("GoTo + center")), 8, row, 282, 28);
    SetBold(btnGoTo);
    row += 34;
    UpdateSection(g);

    // Polar alignment
    QWidget* a = NewSection(PolarHost, Translate("Polar alignment"));
    row = 4;
    lblPolarHelp = Geo(new QLabel(a), 10, row, 285, 84);
    lblPolarHelp->setProperty("zorvAutoSize", false);
    lblPolarHelp->setWordWrap(true);
    lblPolarHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblPolarHelp->setText(QStr(
        Translate("Point anywhere above the horizon (ideally Dec 0–60°, far from the meridian), turn on ") +
        Translate("tracking. The program takes 3 frames rotated in RA, determines the mount axis and then "
                  "continuously ") +
        Translate("shows the error – adjust the bolts until the error is small.")));
    // The translated help text varies in length, so the label's height is computed from its
    // wrapped text at the fixed width, with Scale(20) as the least. The text must be set first, or
    // the height would be that of an empty label.
    lblPolarHelp->resize(lblPolarHelp->width(),
                         std::max(lblPolarHelp->heightForWidth(lblPolarHelp->width()), Scale(20)));
    // Back to unscaled units before the next row: a label that is 90 high unscaled moves the row
    // on by 96.
    row += Unscale(lblPolarHelp->height()) + 6;
    seStep =
        AddSpin(a, Translate("RA step [°]"), 5, 60, 30, 5, 0, Translate("RA rotation between frames"), row);
    // The index is stored as PolarStart, from 0 for the current position to 4 for the west.
    cbStart = NewList({"Current position", "automatic", "Near the meridian", "East (hour angle −3 h)",
                       "West (hour angle +3 h)"});
    cbStart->setToolTip(QStr(Translate(
        "Where polar alignment starts: the mount slews to the 1st point by itself and then rotates in RA to "
        "the "
        "2nd and 3rd point. Automatic chooses the position near the meridian or in the east / west where all "
        "three points are highest (at least 20°) and stay on one side of the meridian (no flip). Current "
        "position: start where the telescope points now.")));
    AddRow(a, Translate("Start position"), cbStart, 170, row);
    cbDirection = NewList({"automatic", "to the east (RA +)", "to the west (RA −)"});
    cbDirection->setToolTip(QStr(
        Translate("Automatic: towards the meridian if there is enough room (without a flip), otherwise away "
                  "from it")));
    AddRow(a, Translate("Direction"), cbDirection, 170, row);
    // Created without a parent because AddRow receives it together with the section; the same
    // holds for the two check boxes below.
    chkArrow = new TFlatCheck(nullptr, Translate("arrow in the preview"));
    AddRow(a, Translate("Show"), chkArrow, 170, row);
    chkRefraction = new TFlatCheck(nullptr, Translate("refraction correction"));
    chkRefraction->setToolTip(QStr(Translate(
        "The axis is aligned to the apparent pole lifted by refraction (about 1′ at altitude 50°)")));
    AddRow(a, Translate("Pole"), chkRefraction, 170, row);
    chkManual = new TFlatCheck(nullptr, Translate("I rotate RA manually"));
    chkManual->setToolTip(QStr(
        Translate("For a mount without GoTo or a portable mount: the program waits until you rotate the RA "
                  "axis ") +
        Translate("by the given step and confirm. The mount does not have to be connected.")));
    AddRow(a, Translate("Mount"), chkManual, 170, row);
    seLat = AddSpin(a, Translate("Latitude [°]"), -90, 90, 50, 1, 3,
                    Translate("Latitude, when the mount does not report it (manual rotation)"), row);
    // The range takes both ways of writing a longitude: −15 and 345 are the same meridian, and
    // either can be entered.
    seLon = AddSpin(a, Translate("Longitude [°]"), -180, 360, 15, 1, 3,
                    Translate("Longitude, when the mount does not report it (manual rotation)"), row);
    btnPolar = Geo(new TFlatButton(a, Translate("Start polar alignment")), 8, row, 282, 28);
    SetBold(btnPolar);
    row += 34;
    btnNext = Geo(new TFlatButton(a, Translate("Next point (RA rotated)")), 8, row, 282, 28);
    row += 34;
    lblPolarStatus = Geo(new QLabel(QStr("–"), a), 10, row, 285, 50);
    lblPolarStatus->setProperty("zorvAutoSize", false);
    lblPolarStatus->setWordWrap(true);
    lblPolarStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row += 54;
    lblAlt = AddValueRow(a, Translate("Altitude"), row, true);
    lblAz = AddValueRow(a, Translate("Azimuth"), row, true);
    lblTotal = AddValueRow(a, Translate("Total"), row);
    SetBold(lblTotal);
    UpdateSection(a);

    // textEdited fires only for typing, not for setText, so Sync can fill these boxes without
    // calling back. The empty action still has an effect: Act stores the controls, refreshes the
    // model and shows it again.
    for (QLineEdit* e : {edAstap, edRA, edDec})
        connect(e, &QLineEdit::textEdited, this, [this] { Act([] {}); });
    // A second slot on the same signal. Qt runs slots in the order they were connected, so the
    // general one goes first, and Act has stored the new path in the model before AstapPathChanged
    // runs.
    connect(edAstap, &QLineEdit::textEdited, this, [this] { Act([this] { FModel->AstapPathChanged(); }); });
    // Unlike textEdited, valueChanged also fires when Sync sets a value; the FSyncing test in Act
    // stops those calls. The same goes for the integer box and the lists below.
    for (QDoubleSpinBox* sp : {seFov, seRadius, seSettle, seTolerance, seStep, seLat, seLon})
        connect(sp, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { Act([] {}); });
    connect(seIterations, qOverload<int>(&QSpinBox::valueChanged), this, [this] { Act([] {}); });
    for (QComboBox* c : {cbDownsample, cbStart, cbDirection})
        connect(c, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { Act([] {}); });
    for (TFlatCheck* c : {chkOutline, chkArrow, chkRefraction, chkManual})
        connect(c, &TFlatCheck::changed, this, [this] { Act([] {}); });
    connect(btnBrowse, &TFlatButton::clicked, this, [this] { Act([this] { FModel->BrowseAstap(); }); });
    connect(btnSolve, &TFlatButton::clicked, this, [this] { Act([this] { FModel->SolvePreview(); }); });
    connect(btnSolveFile, &TFlatButton::clicked, this, [this] { Act([this] { FModel->SolveFile(); }); });
    connect(btnAbort, &TFlatButton::clicked, this,
            [this] { Act([this] { FModel->Abort(Translate("by the user")); }); });
    connect(btnSync, &TFlatButton::clicked, this, [this] { Act([this] { FModel->SyncMount(); }); });
    connect(btnFromSolution, &TFlatButton::clicked, this,
            [this] { Act([this] { FModel->FromSolution(); }); });
    connect(btnFromMount, &TFlatButton::clicked, this, [this] { Act([this] { FModel->FromMount(); }); });
    connect(btnGoTo, &TFlatButton::clicked, this, [this] { Act([this] { FModel->GoToCenterClick(); }); });
    connect(btnPolar, &TFlatButton::clicked, this, [this] { Act([this] { FModel->PolarButtonClick(); }); });
    connect(btnNext, &TFlatButton::clicked, this, [this] { Act([this] { FModel->NextPoint(); }); });
    // The first display goes from the model to the controls. Calling ReadControls here would
    // instead overwrite the model's defaults with the start values given above.
    FModel->Refresh();
    Sync();
}

TSolvePanelView::~TSolvePanelView() = default;

QWidget* TSolvePanelView::NewSection(QWidget* Parent, const std::string& Caption) {
    // The number grows by 1000 with each section, whichever host it goes to, so sections are
    // ordered by the sequence of calls in the constructor.
    FOrder += 1000;
    return AddSection(Parent, Caption, FOrder);
}

QLabel* TSolvePanelView::AddRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width,
                                int& Row) {
    return AddPanelRow(Parent, Caption, Control, Width, Row);
}

QLabel* TSolvePanelView::AddValueRow(QWidget* Parent, const std::string& Caption, int& Row, bool Tall) {
    return AddPanelValueRow(Parent, Caption, Row, Tall);
}

QDoubleSpinBox* TSolvePanelView::AddSpin(QWidget* Parent, const std::string& Caption, double Min, double Max,
                                         double Value, double Step, int Decimals, const std::string& Hint,
                                         int& Row) {
    // Decimals come first because Qt rounds the range and the value to the current precision, 2 by
    // default, so 49.123 would become 49.12. The range comes before the value because Qt's default
    // maximum of 99.99 would cut a larger start value.
    auto* sp = new QDoubleSpinBox;
    sp->setDecimals(Decimals);
    sp->setRange(Min, Max);
    sp->setSingleStep(Step);
    sp->setValue(Value);
    sp->setToolTip(QStr(Hint));
    AddRow(Parent, Caption, sp, 80, Row);
    return sp;
}

void TSolvePanelView::Act(const std::function<void()>& Action) {
    // Without this return, a signal raised halfway through Sync would still run the action and a
    // nested Sync, which would clear FSyncing while the outer one is still writing.
    if (FSyncing) return;
    ReadControls();
    Action();
    FModel->Refresh();
    Sync();
}

// Copies every editable control, not just the one that changed. The controls therefore win over
// the model: if PolarStep is set to 20 directly while the box shows 30, the next Tick puts 30 back
// unless Sync has run in between. Coordinates are passed on as typed, without parsing.
void TSolvePanelView::ReadControls() {
    // During Sync some controls still hold old values: when the field of view has just been set,
    // the radius box has not, and reading now would put the old radius back into the model.
    if (FSyncing) return;
    TSolvePanel& m = *FModel;
    m.AstapPath = StdStr(edAstap->text());
    m.FovDeg = seFov->value();
    m.RadiusDeg = seRadius->value();
    m.Downsample = cbDownsample->currentIndex();
    m.SettleSec = seSettle->value();
    m.Outline = chkOutline->Checked();
    m.TargetRAText = StdStr(edRA->text());
    m.TargetDecText = StdStr(edDec->text());
    m.CenterTolerance = seTolerance->value();
    m.CenterIterations = seIterations->value();
    m.PolarStep = seStep->value();
    m.PolarStart = cbStart->currentIndex();
    m.PolarDirection = cbDirection->currentIndex();
    m.PolarArrow = chkArrow->Checked();
    m.PolarRefraction = chkRefraction->Checked();
    m.PolarManualRA = chkManual->Checked();
    m.SiteLat = seLat->value();
    m.SiteLon = seLon->value();
}

void TSolvePanelView::Sync() {
    const TSolvePanel& m = *FModel;
    FSyncing = true;
    // Text is set only when it differs, because setText moves the cursor to the end. Sync runs
    // after each keystroke and each Tick, so typing in the middle of a path or coordinate would
    // otherwise be disrupted.
    if (StdStr(edAstap->text()) != m.AstapPath) edAstap->setText(QStr(m.AstapPath));
    // The box limits and rounds what it is given, and the next ReadControls stores that result. A
    // latitude of 49.12345 in its box with 3 decimals becomes 49.123 in the model too.
    seFov->setValue(m.FovDeg);
    seRadius->setValue(m.RadiusDeg);
    cbDownsample->setCurrentIndex(m.Downsample);
    seSettle->setValue(m.SettleSec);
    // Check boxes are set through the quiet setter, separate from the changed signal that is
    // connected to Act.
    chkOutline->SetCheckedQuiet(m.Outline);
    if (StdStr(edRA->text()) != m.TargetRAText) edRA->setText(QStr(m.TargetRAText));
    if (StdStr(edDec->text()) != m.TargetDecText) edDec->setText(QStr(m.TargetDecText));
    seTolerance->setValue(m.CenterTolerance);
    seIterations->setValue(m.CenterIterations);
    seStep->setValue(m.PolarStep);
    cbStart->setCurrentIndex(m.PolarStart);
    cbDirection->setCurrentIndex(m.PolarDirection);
    chkArrow->SetCheckedQuiet(m.PolarArrow);
    chkRefraction->SetCheckedQuiet(m.PolarRefraction);
    chkManual->SetCheckedQuiet(m.PolarManualRA);
    seLat->setValue(m.SiteLat);
    seLon->setValue(m.SiteLon);
    // Cleared only after the last editable value is written; what follows changes enabled states,
    // captions and labels, which are not connected to Act.
    FSyncing = false;

    // The model decides what may be used and the view only applies its flags. Controls without a
    // flag, such as the RA step and the coordinate boxes, stay enabled throughout.
    const auto& e = m.Enabled;
    btnSolve->setEnabled(e.SolveFrame);
    btnSolveFile->setEnabled(e.SolveFile);
    btnAbort->setEnabled(e.Abort);
    btnSync->setEnabled(e.SyncMount);
    btnFromSolution->setEnabled(e.FromSolution);
    btnFromMount->setEnabled(e.FromMount);
    btnGoTo->setEnabled(e.GoToCenter);
    btnPolar->setEnabled(e.PolarStartButton);
    // The caption comes from the model, so the text given when the button was built lasts only
    // until the first Sync.
    btnPolar->SetCaption(m.PolarButtonCaption);
    btnNext->setEnabled(e.NextPoint);
    chkRefraction->setEnabled(e.Refraction);
    chkManual->setEnabled(e.ManualRA);
    // One flag covers latitude and longitude, so the two are always enabled or disabled together.
    seLat->setEnabled(e.Site);
    seLon->setEnabled(e.Site);
    cbStart->setEnabled(e.StartPosition);
    cbDirection->setEnabled(e.Direction);
    SetLabelText(lblInfo, m.InfoText);
    SetLabelText(lblStatus, m.Status);
    SetLabelText(lblJ2000, m.CenterJ2000Text);
    SetLabelText(lblJNow, m.CenterJNowText);
    SetLabelText(lblScale, m.ScaleText);
    SetLabelText(lblRotation, m.RotationText);
    SetLabelText(lblMountOff, m.MountOffText);
    SetLabelText(lblPolarStatus, m.PolarStatus);
    SetLabelText(lblAlt, m.AltText);
    SetLabelText(lblAz, m.AzText);
    SetLabelText(lblTotal, m.TotalText);
    const TThemeColors& c = ThemeColors;
    // A value other than good, warning or error falls back to the normal text colour. The colour
    // is looked up at each Sync, so a changed theme colour shows at the next one, whereas lblInfo
    // gets its colour once in the constructor.
    SetFontColor(lblTotal, m.TotalColor == scGood      ? c.Good
                           : m.TotalColor == scWarning ? c.Warning
                           : m.TotalColor == scError   ? c.Error
                                                       : c.Text);
}

void TSolvePanelView::LoadSettings(const TQxCustomIniFile& Ini) {
    // Puts the values on screen into the model first, so a field that loading leaves alone keeps
    // what the user sees. The Sync at the end is essential: without it the next Tick would read
    // the old controls over the loaded settings.
    ReadControls();
    FModel->LoadSettings(Ini);
    Sync();
}

void TSolvePanelView::SaveSettings(TQxCustomIniFile& Ini) {
    // Saves what the controls show at this moment. No Sync follows, so the display is left as it
    // is.
    ReadControls();
    FModel->SaveSettings(Ini);
}

void TSolvePanelView::Tick() {
    // Reading first lets the model's step work with the current inputs; Sync then shows its
    // results. Refresh is not called here, so the enabled flags are whatever the model last
    // computed.
    ReadControls();
    FModel->Tick();
    Sync();
}

bool TSolvePanelView::SearchFor(const std::string& Name) {
    // Returns false when the picker has not been built yet, otherwise the picker's own answer.
    return Picker && Picker->SearchFor(Name);
}
