/*
 * Builds the capture and calibration sections and ties their widgets to TCaptureControl and
 * TMastersControl. Edits travel from the widgets' signals into the control's Fields, and the
 * control's state comes back through ShowCapture and ShowMasters. While a section shows such
 * state, FShowing is set so that the signals this fires do not write back into Fields. Each
 * section registers itself as its control's View once its widgets exist and withdraws in its
 * destructor. TCaptureBinding connects the two controls with the main controller and deletes the
 * sections before it goes itself.
 */
#include "uCaptureSections.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>

#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Sets a label's text only when it changed, and sizes it to it; CR LF line ends become the
// label's own line breaks.
void SetLabelText(QLabel* L, const std::string& Text) {
    QString t = QStr(Text);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Compared after the line ends are converted, since the label holds the converted text; the
    // raw text would differ every time it contains a CR LF.
    if (L->text() == t) return;
    L->setText(t);
    L->adjustSize();
}

void SetButtonCaption(TFlatButton* B, const std::string& Caption) {
    if (B->Caption() != Caption) B->SetCaption(Caption);
}

// Grows a section to hold its lowest child.
void FitSection(QWidget* Section) {
    // isHidden looks at the child's own state, so children count even while the page around the
    // section is not showing, when isVisible would be false for them all.
    int bottom = 0;
    for (QObject* o : Section->children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isHidden())
            bottom = std::max(bottom, w->geometry().bottom());
    // The height follows the lowest child both ways: at a scale of 1, a lowest child ending at 200
    // asks for 208, whether the section was shorter or taller before.
    Section->setMinimumHeight(bottom + Scale(8));
    Section->resize(Section->width(), Section->minimumHeight());
    ArrangeHost(Section);
}

} // namespace

bool TWindowCaptureHost::ConfirmOkCancel(const std::string& Caption, const std::string& Text) {
    // Closing the dialog with any result other than mrOK counts as a refusal.
    return FlatMessageDlg(Caption, Text, mtConfirmation, TMsgDlgButtons(mbOK | mbCancel)) == mrOK;
}

std::string TWindowCaptureHost::ChooseFolder(const std::string& Title, const std::string& Start) {
    TFlatDirDialog d;
    d.Title = Title;
    d.InitialDir = Start;
    // An empty result tells the caller that the user cancelled.
    return d.Execute(FOwner) ? d.FileName : std::string();
}

std::string TWindowCaptureHost::ChooseOpenFile(const std::string& Title, const std::string& Filter,
                                               const std::string& InitialDir) {
    TFlatOpenDialog d;
    d.Title = Title;
    d.Filter = Filter;
    d.InitialDir = InitialDir;
    d.Options = ofFileMustExist;
    return d.Execute(FOwner) ? d.FileName : std::string();
}

// ---- Capture -----------------------------------------------------------------------------------

TCaptureSectionView::TCaptureSectionView(TCaptureControl& Ctl, QWidget* Parent) : QWidget(Parent), FCtl(Ctl) {
    setObjectName("FCaptureHost");
    FSection = AddSection(this, Translate("Capture"), 0);
    QWidget* sec = FSection;
    // Counts in units of a 96 dpi screen; Scale turns it into pixels only where a widget is
    // placed.
    int top = 2;
    edTarget = new QLineEdit(sec);
    edTarget->setObjectName("edTarget");
    edTarget->setPlaceholderText(QStr(Translate("e.g. M42")));
    TImagingView::AddCameraRow(sec, Translate("Object"), edTarget, top);
    cbFormat = new QComboBox(sec);
    cbFormat->setObjectName("cbFormat");
    // The row number itself is stored in Fields.FormatIndex, 0 for FITS and 1 for SER, so a new
    // order would change what a stored index means.
    cbFormat->addItem(QStr(Translate("FITS (sequence)")));
    cbFormat->addItem(QStr(Translate("SER (video)")));
    TImagingView::AddCameraRow(sec, Translate("Format"), cbFormat, top);
    cbLimit = new QComboBox(sec);
    cbLimit->setObjectName("cbLimit");
    // The order fixes Fields.LimitIndex: 0 is no limit, 1 a frame count, 2 a time.
    for (const char* t : {"no limit", "frame count", "time [s]"})
        cbLimit->addItem(QStr(Translate(t)));
    TImagingView::AddCameraRow(sec, Translate("Limit"), cbLimit, top);
    seLimit = new QDoubleSpinBox(sec);
    seLimit->setObjectName("seLimit");
    seLimit->setRange(1, 1000000);
    seLimit->setDecimals(0);
    // Typing 1200 reports one value when the entry is finished, not 1, 12 and 120 on the way.
    seLimit->setKeyboardTracking(false);
    TImagingView::AddCameraRow(sec, Translate("Value"), seLimit, top);
    edFolder = new QLineEdit(sec);
    edFolder->setObjectName("edFolder");
    TImagingView::AddCameraRow(sec, Translate("Folder"), edFolder, top);
    // The browse button sits at the folder field's end, as tall as it.
    edFolder->resize(edFolder->width() - Scale(30), edFolder->height());
    btnBrowseFolder = new TFlatButton(sec, "…");
    btnBrowseFolder->setObjectName("btnBrowseFolder");
    // At a scale of 1, a field 182 wide at x 100 has been cut to 152 and ends at 251, so the
    // button covers 255 to 280, just inside the field's old end at 281.
    btnBrowseFolder->setGeometry(edFolder->geometry().right() + Scale(4), edFolder->y(), Scale(26),
                                 edFolder->height());
    edSubTpl = new QLineEdit(sec);
    edSubTpl->setObjectName("edSubTpl");
    TImagingView::AddCameraRow(sec, Translate("Subfolder"), edSubTpl, top);
    edFileTpl = new QLineEdit(sec);
    edFileTpl->setObjectName("edFileTpl");
    TImagingView::AddCameraRow(sec, Translate("Name"), edFileTpl, top);
    lblTokens = new QLabel(sec);
    SetLabelText(lblTokens, Translate("Tokens: {date} {time} {yymmdd} {hhmm} {target} {camera} {filter}\r\n"
                                      "{exp} {gain} {offset} {bin} {temp}"));
    lblTokens->setObjectName("lblTokens");
    QPalette pal = lblTokens->palette();
    pal.setColor(QPalette::WindowText, ToQColor(ThemeColors.DimText));
    lblTokens->setPalette(pal);
    lblTokens->setWordWrap(true);
    lblTokens->setGeometry(Scale(10), Scale(top), Scale(272), lblTokens->heightForWidth(Scale(272)));
    // Turns the label's real pixels back into unscaled units: at 144 pixels per inch a height of
    // 48 counts as 32, and top moves on by 38. The lower bound of 1 rules out a division by zero.
    top += lblTokens->height() * 96 / std::max(1, ScreenPixelsPerInch()) + 6;
    btnCapStart = new TFlatButton(sec, Translate("▶ Start capture"));
    btnCapStart->setObjectName("btnCapStart");
    btnCapStart->setToolTip(QStr(Translate("Start / stop capture (FITS / SER)")));
    btnCapStart->setGeometry(Scale(10), Scale(top), Scale(272), Scale(30));
    top += 36;
    pbCapture = new QProgressBar(sec);
    pbCapture->setObjectName("pbCapture");
    // Progress is shown in thousandths, so a value of 250 fills a quarter of the bar.
    pbCapture->setRange(0, 1000);
    pbCapture->setValue(0);
    pbCapture->setTextVisible(false);
    pbCapture->setGeometry(Scale(10), Scale(top), Scale(272), Scale(10));
    top += 16;
    lblCapStatus = new QLabel(QStr(Translate("Not capturing.")), sec);
    lblCapStatus->setObjectName("lblCapStatus");
    lblCapStatus->move(Scale(10), Scale(top));
    lblCapStatus->adjustSize();
    FitSection(sec);

    // Also for a text copied in from the toolbar's object field.
    connect(edTarget, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (!FShowing) FCtl.Fields.Target = t.toStdString();
    });
    connect(cbFormat, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (!FShowing) FCtl.Fields.FormatIndex = i;
    });
    connect(cbLimit, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (FShowing) return;
        // Stored first, so that LimitChange already finds the new choice in Fields.
        FCtl.Fields.LimitIndex = i;
        FCtl.LimitChange();
    });
    connect(seLimit, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        if (!FShowing) FCtl.Fields.LimitValue = v;
    });
    // textEdited reports the user's typing but not setText, so a folder set by code does not come
    // through here.
    connect(edFolder, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (!FShowing) FCtl.Fields.Folder = t.toStdString();
    });
    // Saves once the entry is finished, on Enter or when the field loses focus, rather than at
    // each key.
    connect(edFolder, &QLineEdit::editingFinished, this, [this] { FCtl.SaveCaptureFolder(); });
    connect(edSubTpl, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (!FShowing) FCtl.Fields.SubTemplate = t.toStdString();
    });
    connect(edFileTpl, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (!FShowing) FCtl.Fields.FileTemplate = t.toStdString();
    });
    connect(btnBrowseFolder, &TFlatButton::clicked, this, [this] { FCtl.BrowseFolderClick(); });
    connect(btnCapStart, &TFlatButton::clicked, this, [this] { FCtl.CaptureClick(); });
    // From here on the control can call back into the section, so all widgets have to exist by
    // now.
    FCtl.View = this;
    ShowFields();
    FCtl.RefreshFaces();
}

TCaptureSectionView::~TCaptureSectionView() {
    // Another section may have registered in the meantime; its pointer is left in place.
    if (FCtl.View == this) FCtl.View = nullptr;
    FCtl.SetObjectFieldText = nullptr;
}

void TCaptureSectionView::ShowFields() {
    // A plain flag, not a counter: showing calls must not nest, because the inner one would clear
    // it for the rest of the outer one.
    FShowing = true;
    const TCaptureFields& f = FCtl.Fields;
    // The text is set only when it differs, since setText moves the cursor to the end and drops
    // the selection and undo history.
    if (edTarget->text().toStdString() != f.Target) edTarget->setText(QStr(f.Target));
    cbFormat->setCurrentIndex(f.FormatIndex);
    cbLimit->setCurrentIndex(f.LimitIndex);
    // The box rounds to its decimals and keeps to its range: with no decimals 12.7 shows as 13,
    // while Fields keeps 12.7 because of the flag.
    seLimit->setValue(f.LimitValue);
    if (edFolder->text().toStdString() != f.Folder) edFolder->setText(QStr(f.Folder));
    if (edSubTpl->text().toStdString() != f.SubTemplate) edSubTpl->setText(QStr(f.SubTemplate));
    if (edFileTpl->text().toStdString() != f.FileTemplate) edFileTpl->setText(QStr(f.FileTemplate));
    FShowing = false;
}

void TCaptureSectionView::BindObjectField(QLineEdit* Toolbar) {
    if (!Toolbar) return;
    // The control keeps the function below, which may be called after one of the fields is gone; a
    // QPointer is null by then and the call does nothing.
    QPointer<QLineEdit> toolbar(Toolbar), target(edTarget);
    FCtl.SetObjectFieldText = [toolbar, target](TObjectField Field, const std::string& Text) {
        QLineEdit* e = Field == ofToolbar ? toolbar.data() : target.data();
        // Leaving an equal text alone ends the echo between the two fields: after M42 is typed in
        // the toolbar and passed to the target, a request to set M42 in the toolbar changes
        // nothing and fires no signal.
        if (e && e->text() != QStr(Text)) e->setText(QStr(Text));
    };
    // With this section as context, Qt drops the connection when the section is destroyed, even if
    // the toolbar lives on.
    connect(Toolbar, &QLineEdit::textChanged, this,
            [this](const QString& t) { FCtl.ObjectEditChange(ofToolbar, t.toStdString()); });
    connect(edTarget, &QLineEdit::textChanged, this,
            [this](const QString& t) { FCtl.ObjectEditChange(ofTarget, t.toStdString()); });
    // The toolbar starts with the target the section already shows.
    FCtl.ObjectEditChange(ofTarget, edTarget->text().toStdString());
}

std::vector<QWidget*> TCaptureSectionView::FieldWidgets() const {
    // The limit's value field is left out because ShowCapture enables it by a flag of its own.
    return {edTarget, cbFormat, cbLimit, edFolder, edSubTpl, edFileTpl};
}

QWidget* TCaptureSectionView::LimitField() const {
    return seLimit;
}

void TCaptureSectionView::SetFolderText(const std::string& Text) {
    // Only the display changes here; whoever calls this has to keep Fields.Folder in step.
    FShowing = true;
    edFolder->setText(QStr(Text));
    FShowing = false;
}

void TCaptureSectionView::ShowCapture(const TCaptureFaces& F) {
    FShowing = true;
    for (QWidget* w : FieldWidgets())
        w->setEnabled(F.FieldsEnabled);
    seLimit->setEnabled(F.LimitEnabled);
    // A change of decimals rounds the value anew and can fire valueChanged, which FShowing keeps
    // away from Fields.
    if (seLimit->decimals() != F.LimitDecimals) seLimit->setDecimals(F.LimitDecimals);
    btnCapStart->setEnabled(F.StartEnabled);
    SetButtonCaption(btnCapStart, F.StartCaption);
    if (pbCapture->value() != F.Progress) pbCapture->setValue(F.Progress);
    // The text is read back from the label, as SetLabelText converts line ends. The section is
    // fitted again only after a real change, since a new status may have more or fewer lines.
    const QString before = lblCapStatus->text();
    SetLabelText(lblCapStatus, F.Status);
    if (lblCapStatus->text() != before) FitSection(FSection);
    FShowing = false;
}

// ---- Calibration -------------------------------------------------------------------------------

TToolsSectionsView::TToolsSectionsView(TMastersControl& Ctl, QWidget* Parent) : QWidget(Parent), FCtl(Ctl) {
    setObjectName("FToolsSectionsHost");
    FSection = AddSection(this, Translate("Calibration (dark / flat)"), 0);
    QWidget* sec = FSection;
    int top = 2;
    seCalibCount = new QSpinBox(sec);
    seCalibCount->setObjectName("seCalibCount");
    seCalibCount->setRange(1, 500);
    // Set before the signal is connected, so nothing is written back: a stored 600 would show as
    // 500 and stay 600 in Fields.
    seCalibCount->setValue(FCtl.Fields.CalibCount);
    seCalibCount->setKeyboardTracking(false);
    TImagingView::AddCameraRow(sec, Translate("Frames per master"), seCalibCount, top);
    // The caption is longer than the rows' label column: the field moves to the buttons' column.
    seCalibCount->setGeometry(Scale(150), seCalibCount->y(), Scale(132), seCalibCount->height());
    // Captures top by reference, so two calls in a row share a line. The columns at 10 and 150,
    // each 132 wide, leave a gap of 8 and end at 282.
    auto button = [&](const char* Name, const std::string& Caption, int X) {
        auto* b = new TFlatButton(sec, Caption);
        b->setObjectName(Name);
        b->setGeometry(Scale(X), Scale(top), Scale(132), Scale(28));
        return b;
    };
    btnMakeDark = button("btnMakeDark", Translate("Create dark"), 10);
    btnMakeFlat = button("btnMakeFlat", Translate("Create flat"), 150);
    top += 34;
    btnLoadDark = button("btnLoadDark", Translate("Load dark…"), 10);
    btnLoadFlat = button("btnLoadFlat", Translate("Load flat…"), 150);
    top += 34;
    chkUseDark = new QCheckBox(QStr(Translate("Subtract dark")), sec);
    chkUseDark->setObjectName("chkUseDark");
    chkUseDark->move(Scale(10), Scale(top));
    chkUseDark->adjustSize();
    chkUseFlat = new QCheckBox(QStr(Translate("Divide by flat")), sec);
    chkUseFlat->setObjectName("chkUseFlat");
    chkUseFlat->move(Scale(150), Scale(top));
    chkUseFlat->adjustSize();
    top += 28;
    btnClearCalib = button("btnClearCalib", Translate("Clear calibration"), 10);
    // Widened to span both columns, from 10 to 282.
    btnClearCalib->resize(Scale(272), btnClearCalib->height());
    top += 34;
    lblCalib = new QLabel(sec);
    lblCalib->setObjectName("lblCalib");
    // Still without text; ShowMasters fills it in and fits the section when the text changes.
    lblCalib->move(Scale(10), Scale(top));

    connect(seCalibCount, &QSpinBox::valueChanged, this, [this](int v) {
        if (!FShowing) FCtl.Fields.CalibCount = v;
    });
    // The argument picks the master, false for dark and true for flat, in making as in loading.
    connect(btnMakeDark, &TFlatButton::clicked, this, [this] { FCtl.MakeMasterClick(false); });
    connect(btnMakeFlat, &TFlatButton::clicked, this, [this] { FCtl.MakeMasterClick(true); });
    connect(btnLoadDark, &TFlatButton::clicked, this, [this] { FCtl.LoadMasterClick(false); });
    connect(btnLoadFlat, &TFlatButton::clicked, this, [this] { FCtl.LoadMasterClick(true); });
    connect(btnClearCalib, &TFlatButton::clicked, this, [this] { FCtl.ClearMastersClick(); });
    // Serves both boxes and reads both, so Fields is complete before UseCalibChange runs. Without
    // the test, a setChecked in ShowMasters would call back into the control.
    auto checks = [this] {
        if (FShowing) return;
        FCtl.Fields.UseDark = chkUseDark->isChecked();
        FCtl.Fields.UseFlat = chkUseFlat->isChecked();
        FCtl.UseCalibChange();
    };
    connect(chkUseDark, &QCheckBox::toggled, this, checks);
    connect(chkUseFlat, &QCheckBox::toggled, this, checks);
    // Registered first, so that the status update has a view to show itself in.
    FCtl.View = this;
    FCtl.UpdateCalibrationStatus();
}

TToolsSectionsView::~TToolsSectionsView() {
    if (FCtl.View == this) FCtl.View = nullptr;
}

void TToolsSectionsView::ShowMasters(const TMastersFaces& F) {
    FShowing = true;
    // The make buttons have a flag separate from the other calibration controls, so they can stay
    // usable while those are locked.
    btnMakeDark->setEnabled(F.MakeEnabled);
    btnMakeFlat->setEnabled(F.MakeEnabled);
    SetButtonCaption(btnMakeDark, F.DarkCaption);
    SetButtonCaption(btnMakeFlat, F.FlatCaption);
    // The casts give the list one element type, which the loop needs to deduce it.
    for (QWidget* w : {static_cast<QWidget*>(chkUseDark), static_cast<QWidget*>(chkUseFlat),
                       static_cast<QWidget*>(btnLoadDark), static_cast<QWidget*>(btnLoadFlat),
                       static_cast<QWidget*>(btnClearCalib)})
        w->setEnabled(F.CalibControlsEnabled);
    if (chkUseDark->isChecked() != F.UseDark) chkUseDark->setChecked(F.UseDark);
    if (chkUseFlat->isChecked() != F.UseFlat) chkUseFlat->setChecked(F.UseFlat);
    // Taken from Fields, not from F, so a count changed there by code appears at the next
    // ShowMasters.
    if (seCalibCount->value() != FCtl.Fields.CalibCount) seCalibCount->setValue(FCtl.Fields.CalibCount);
    const QString before = lblCalib->text();
    SetLabelText(lblCalib, F.Status);
    if (lblCalib->text() != before) FitSection(FSection);
    FShowing = false;
}

// ---- the binding -------------------------------------------------------------------------------

TCaptureBinding::TCaptureBinding(TMainController& Ctl, TMainView& View, QWidget* Owner)
    : Host(Ctl, View, Owner) {
    Capture.Masters = &Masters;
    // The controller receives a plain pointer, so the binding has to outlive every use of this
    // seam.
    Ctl.Seams.Capture = &Capture;
}

TCaptureBinding::~TCaptureBinding() {
    // The sections go while their controls still exist, because their destructors write to them.
    // If a parent widget has already deleted one, data() is null and the delete does nothing.
    delete CaptureView.data();
    delete ToolsView.data();
}
