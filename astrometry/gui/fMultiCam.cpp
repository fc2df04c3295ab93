/*
 * Shows the dialog for a synchronized camera sequence and passes its input to a
 * TMultiCamDialogModel, which does the work. Values travel in bulk: WriteControls fills the
 * widgets from the model once, and ReadControls copies them back before a start and before
 * closing. In the other direction the model reports through callbacks, which append log lines and
 * refresh the enabled states. Notices from the run's thread go through Qt's event queue, because
 * widgets may be touched only on the GUI thread. All ways of closing pass through FormCloseQuery,
 * which refuses during a run.
 */
#include "fMultiCam.h"

#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>

#include "ZorvGuiTour.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Reads the string as UTF-8; ReadControls uses toStdString, which writes UTF-8, so text survives
// the round trip.
QString Q(const std::string& S) {
    return QString::fromStdString(S);
}

// Takes unscaled layout units and passes each through Scale. Returning the widget with its own
// type lets creation, naming and placing stand in one expression.
template <class T> T* Place(T* W, const char* Name, int L, int T0, int Wd, int H) {
    W->setObjectName(QLatin1String(Name));
    W->setGeometry(Scale(L), Scale(T0), Scale(Wd), Scale(H));
    return W;
}

QLabel* MakeLabel(QWidget* P, const char* Name, const std::string& Text, int L, int T0, int Wd, int H) {
    auto* l = Place(new QLabel(Q(Text), P), Name, L, T0, Wd, H);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

} // namespace

// The widgets come first, then the model, then its callbacks, because the callbacks use the
// widgets.
TfrmMultiCam::TfrmMultiCam(QWidget* Owner, const std::string& SettingsFile, const std::string& Folder)
    : QDialog(Owner) {
    setObjectName("frmMultiCam");
    setWindowTitle(Q(Translate("Synchronized sequence of several cameras (Alpaca)")));
    setFixedSize(Scale(620), Scale(520));
    setModal(true);

    lblCameras =
        MakeLabel(this, "lblCameras",
                  Translate("Cameras, one per line: ID=host:port/device (e.g. SH=192.168.1.20:11111/0). "
                            "The ID is in the file name and in the FITS card CAMID."),
                  14, 10, 592, 36);
    lblCameras->setWordWrap(true);
    memCameras = Place(new QPlainTextEdit(this), "memCameras", 14, 48, 592, 96);
    memCameras->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    lblExposure = MakeLabel(this, "lblExposure", Translate("Exposure [s]:"), 14, 160, 112, 20);
    seExposure = Place(new QDoubleSpinBox(this), "seExposure", 130, 156, 100, 28);
    FitLabelBeforeField(lblExposure, seExposure);
    // Decimals come before range and value, since QDoubleSpinBox rounds both to the decimals in
    // force.
    seExposure->setDecimals(3);
    seExposure->setSingleStep(0.5);
    seExposure->setRange(0, TMultiCamDialogModel::kMaxExposure);
    seExposure->setValue(1);
    lblCount = MakeLabel(this, "lblCount", Translate("Frames:"), 250, 160, 62, 20);
    seCount = Place(new QSpinBox(this), "seCount", 316, 156, 80, 28);
    FitLabelBeforeField(lblCount, seCount);
    // The range has to precede the value, which a spin box clamps to its current limits.
    seCount->setRange(TMultiCamDialogModel::kMinCount, TMultiCamDialogModel::kMaxCount);
    seCount->setValue(10);
    chkDark =
        Place(new TFlatCheck(this, Translate("Dark frames (shutter closed)")), "chkDark", 404, 158, 202, 24);
    // A longer caption takes some width from the frame count (which needs few digits) and the margin.
    if (const int over = Scale(22) + TextWidthOf(chkDark, chkDark->Caption()) - chkDark->width(); over > 0) {
        // The frame count gives up at most Scale(20). With a scale of 1 and 30 pixels missing, it
        // shrinks by 20 and the check box starts 20 further left.
        const int fromCount = std::min(over, Scale(20));
        seCount->resize(seCount->width() - fromCount, seCount->height());
        // The check box grows by the full shortfall, but its right edge stops Scale(4) before the
        // dialog's edge. The arguments are worked out from the old position, which is why the
        // shift is added back in the limit.
        chkDark->setGeometry(chkDark->x() - fromCount, chkDark->y(),
                             std::min(chkDark->width() + over, width() - chkDark->x() + fromCount - Scale(4)),
                             chkDark->height());
    }

    lblFolder = MakeLabel(this, "lblFolder", Translate("Common folder:"), 14, 198, 112, 20);
    edFolder = Place(new QLineEdit(this), "edFolder", 130, 194, 380, 28);
    FitLabelBeforeField(lblFolder, edFolder);
    btnFolder = Place(new TFlatButton(this, Translate("Browse…")), "btnFolder", 516, 194, 90, 28);
    FitButtonFromLeft(btnFolder, edFolder);
    lblPrefix = MakeLabel(this, "lblPrefix", Translate("File prefix:"), 14, 236, 112, 20);
    edPrefix = Place(new QLineEdit(QStringLiteral("multi"), this), "edPrefix", 130, 232, 140, 28);
    FitLabelBeforeField(lblPrefix, edPrefix);
    lblTarget = MakeLabel(this, "lblTarget", Translate("Object:"), 290, 236, 62, 20);
    edTarget = Place(new QLineEdit(this), "edTarget", 356, 232, 250, 28);
    FitLabelBeforeField(lblTarget, edTarget);

    memLog = Place(new QPlainTextEdit(this), "memLog", 14, 274, 592, 188);
    memLog->setReadOnly(true);
    memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    btnStart = Place(new TFlatButton(this, Translate("Start")), "btnStart", 14, 474, 140, 32);
    btnStart->Default = true;
    btnStop = Place(new TFlatButton(this, Translate("Stop")), "btnStop", 164, 474, 140, 32);
    // The constructor does not call ApplyStates, so the idle state of Stop is set by hand.
    btnStop->setEnabled(false);
    btnClose = Place(new TFlatButton(this, Translate("Close")), "btnClose", 486, 474, 120, 32);
    btnClose->Cancel = true;

    connect(btnStart, &TFlatButton::clicked, this, &TfrmMultiCam::StartClick);
    connect(btnStop, &TFlatButton::clicked, this, &TfrmMultiCam::StopClick);
    connect(btnClose, &TFlatButton::clicked, this, &TfrmMultiCam::CloseClick);
    connect(btnFolder, &TFlatButton::clicked, this, &TfrmMultiCam::FolderClick);

    // The model brings the stored or default input, which WriteControls below puts over the values
    // set above.
    Model = std::make_unique<TMultiCamDialogModel>(SettingsFile, Folder);
    // Calls from the run's thread are queued to this dialog and never wait; those still queued
    // when the dialog goes are dropped with it.
    Model->QueueFlushLog = [this] {
        QMetaObject::invokeMethod(
            this, [this] { FlushLog(); }, Qt::QueuedConnection);
    };
    // Queued like the log notice, so RunFinished runs later on the GUI thread and not inside the
    // run's own call.
    Model->QueueRunFinished = [this] {
        QMetaObject::invokeMethod(
            this, [this] { RunFinished(); }, Qt::QueuedConnection);
    };
    // These two callbacks touch widgets directly and are not queued, so the model must invoke them
    // on the GUI thread.
    Model->OnAppend = [this](const std::string& Line) { AppendLog(Line); };
    Model->OnStateChanged = [this] { ApplyStates(); };
    // Lines the model gathered while it was being constructed came before OnAppend was set; they
    // are shown here.
    for (const auto& l : Model->LogLines)
        AppendLog(l);
    WriteControls();
    AttachDialogHelper(this);
    ApplyThemeToForm(this);
}

TfrmMultiCam::~TfrmMultiCam() {
    // Stops a run still under way and waits for its thread before the widgets go.
    Model.reset();
}

void TfrmMultiCam::WriteControls() {
    memCameras->setPlainText(Q(Model->Cameras));
    seExposure->setValue(Model->Exposure);
    seCount->setValue(Model->Count);
    chkDark->SetChecked(Model->Dark);
    edFolder->setText(Q(Model->Folder));
    edPrefix->setText(Q(Model->Prefix));
    edTarget->setText(Q(Model->Target));
}

// The controls have no change handlers, so the model's fields lag behind the screen until this
// runs. Code that needs current input has to call it first.
void TfrmMultiCam::ReadControls() {
    Model->Cameras = memCameras->toPlainText().toStdString();
    Model->Exposure = seExposure->value();
    Model->Count = seCount->value();
    Model->Dark = chkDark->Checked();
    Model->Folder = edFolder->text().toStdString();
    Model->Prefix = edPrefix->text().toStdString();
    Model->Target = edTarget->text().toStdString();
}

// The model alone decides what is enabled; this runs whenever it reports a state change.
void TfrmMultiCam::ApplyStates() {
    const TMultiCamControlStates s = Model->States();
    btnStart->setEnabled(s.StartEnabled);
    btnClose->setEnabled(s.CloseEnabled);
    btnStop->setEnabled(s.StopEnabled);
    for (QWidget* w : std::initializer_list<QWidget*>{seExposure, seCount, chkDark, edFolder, btnFolder,
                                                      edPrefix, edTarget})
        w->setEnabled(s.InputsEnabled);
    // Read-only instead of disabled, so the camera list can still be scrolled and copied during a
    // run.
    memCameras->setReadOnly(s.CamerasReadOnly);
}

void TfrmMultiCam::AppendLog(const std::string& Line) {
    memLog->appendPlainText(Q(Line));
    // Moves to the end after every line, also when the user has scrolled up.
    memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
}

void TfrmMultiCam::StartClick() {
    // Returns before ReadControls, so the model's input is not overwritten while a run is using
    // it.
    if (Model->Running()) return;
    ReadControls();
    Model->StartClick();
}

// Passes the request on without touching the buttons; they follow when the model calls
// OnStateChanged.
void TfrmMultiCam::StopClick() {
    Model->StopClick();
}

// close() raises closeEvent, so the button is subject to the same check as the window's own close
// control.
void TfrmMultiCam::CloseClick() {
    close();
}

void TfrmMultiCam::FolderClick() {
    TFlatDirDialog d;
    d.Title = Translate("Common folder of the synchronized sequence");
    const std::string cur = edFolder->text().toStdString();
    std::error_code ec;
    // The overload with an error code reports a bad path as false instead of throwing; the chooser
    // then opens without a starting folder.
    if (!cur.empty() && std::filesystem::is_directory(cur, ec)) d.InitialDir = cur;
    // Changes just the edit field; the model learns of the folder at the next ReadControls.
    // Cancelling leaves the field as it was.
    if (d.Execute(this)) edFolder->setText(Q(d.FileName));
}

// A running sequence blocks closing outright. Otherwise the current input is copied into the model
// before it gives the final answer.
bool TfrmMultiCam::FormCloseQuery() {
    if (Model->Running()) return false;
    ReadControls();
    return Model->FormCloseQuery();
}

void TfrmMultiCam::closeEvent(QCloseEvent* Event) {
    if (FormCloseQuery())
        Event->accept();
    else
        Event->ignore();
}

// Escape reaches a QDialog as reject(), not as a close event, so the question has to be asked here
// as well.
void TfrmMultiCam::reject() {
    if (FormCloseQuery()) QDialog::reject();
}

void TfrmMultiCam::FlushLog() {
    Model->FlushLog();
}

void TfrmMultiCam::RunFinished() {
    Model->RunFinished();
}

void ShowMultiCamDialog(QWidget* Owner, const std::string& SettingsFile, const std::string& Folder) {
    TfrmMultiCam d(Owner, SettingsFile, Folder);
    // Centres the dialog on its owner: with an owner of 1000 x 800 at (100, 50) and a 620 x 520
    // dialog, the corner lands at (290, 190). Without an owner the placement is left to the window
    // system.
    if (Owner != nullptr) d.move(Owner->geometry().center() - d.rect().center());
    d.exec();
}

// Registers a factory, so no dialog is built until the tour asks for one. A dialog created with an
// owner is deleted with it under Qt's parent rule.
void RegisterMultiCamTour() {
    RegisterTourDialog("MultiCam",
                       [](QWidget* Owner) -> QWidget* { return new TfrmMultiCam(Owner, "", ""); });
}
