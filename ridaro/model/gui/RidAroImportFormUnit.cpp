/*
 * Builds the import dialog from hand-placed widgets and carries values between them and
 * TRidAroImportModel, which does the actual work. Each user action first copies the widgets into
 * Model->Controls with ReadControls, then calls one model method; the model answers through
 * OnControlsChanged, which runs WriteControls to fill the widgets and the preview. Model->Updating
 * marks such a fill, so that the change signals it causes are not taken for user edits.
 * ShowImportDialog runs the form modally and hands out the model's result file once an import has
 * succeeded.
 */
#include "RidAroImportFormUnit.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <exception>

#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uUIHelpers.h"
#include "uTranslate.h"

namespace {

// The translated text must be UTF-8, as fromStdString decodes it that way.
QString Tr(const std::string& S) {
    return QString::fromStdString(Translate(S));
}

// The toolkit's message boxes, and the hourglass as Qt's override cursor.
class TQtImportPrompts : public TImportPrompts {
public:
    explicit TQtImportPrompts(QWidget* AOwner) : Owner(AOwner) {}
    // Parent of the boxes, which keeps them modal above it; not owned.
    QWidget* Owner;
    // The text is shown as it comes, without Tr, so it has to arrive ready for display.
    void Warning(const std::string& T) override {
        QMessageBox::warning(Owner, QApplication::applicationDisplayName(), QString::fromStdString(T));
    }
    void Error(const std::string& T) override {
        QMessageBox::critical(Owner, QApplication::applicationDisplayName(), QString::fromStdString(T));
    }
    void Info(const std::string& T) override {
        QMessageBox::information(Owner, QApplication::applicationDisplayName(), QString::fromStdString(T));
    }
    // No is the default button, so Enter answers false, and so does closing the box with Escape.
    bool AskYesNo(const std::string& T) override {
        return QMessageBox::question(Owner, QApplication::applicationDisplayName(), QString::fromStdString(T),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    }
    // Qt keeps override cursors on a stack: each BeginBusy needs its own EndBusy, or the hourglass
    // stays.
    void BeginBusy() override { QApplication::setOverrideCursor(Qt::WaitCursor); }
    void EndBusy() override { QApplication::restoreOverrideCursor(); }
};

// The 3 pixel shift centres the label text roughly on the 24 pixel field beside it. Parent owns
// the label.
QLabel* Caption(QWidget* Parent, const char* Name, const std::string& Text, int X, int Y, int W) {
    auto* l = new QLabel(Tr(Text), Parent);
    l->setObjectName(Name);
    l->setGeometry(X, Y + 3, W, 20);
    return l;
}

// The range also clamps values set from code: with Max 500 a model column of 600 would show as
// 500, and the next ReadControls would carry 500 back to the model.
QSpinBox* Spin(QWidget* Parent, const char* Name, int Max, int X, int Y, int W) {
    auto* s = new QSpinBox(Parent);
    s->setObjectName(Name);
    s->setRange(0, Max);
    s->setGeometry(X, Y, W, 24);
    return s;
}

// Only the index of an entry travels to and from the model, so the order of Items carries the
// meaning and the translated text is just for display.
QComboBox* Combo(QWidget* Parent, const char* Name, const std::vector<std::string>& Items, int X, int Y,
                 int W) {
    auto* c = new QComboBox(Parent);
    c->setObjectName(Name);
    for (const std::string& i : Items)
        c->addItem(Tr(i));
    c->setGeometry(X, Y, W, 24);
    return c;
}

} // namespace

TRidAroImportForm::TRidAroImportForm(QWidget* Owner, TImportPrompts* Prompts) : QDialog(Owner) {
    // OwnPrompts is declared before Model and is therefore destroyed after it, so the built-in
    // prompts last as long as the model. Prompts handed in by the caller are not owned here.
    if (!Prompts) {
        OwnPrompts = std::make_unique<TQtImportPrompts>(this);
        Prompts = OwnPrompts.get();
    }
    Model = std::make_unique<TRidAroImportModel>(*Prompts);
    setObjectName("RidAroImportForm");
    setWindowTitle(Tr("Import of a star catalogue"));
    setFixedSize(660, 560);

    lbFileCap = Caption(this, "lbFileCap", "Text / CSV file", 10, 10, 130);
    edFile = new QLineEdit(this);
    edFile->setObjectName("edFile");
    edFile->setGeometry(145, 10, 465, 24);
    FitLabelBeforeField(lbFileCap, edFile);
    btFile = new QPushButton("...", this);
    btFile->setObjectName("btFile");
    btFile->setGeometry(616, 10, 34, 24);

    mmPreview = new QPlainTextEdit(this);
    mmPreview->setObjectName("mmPreview");
    mmPreview->setReadOnly(true);
    // Without wrapping, a catalogue line stays on one row, and the fixed-width font keeps its
    // columns aligned for counting.
    mmPreview->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmPreview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmPreview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmPreview->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    mmPreview->setGeometry(10, 42, 640, 170);

    // Left captions and fields start at lx and cx, right ones at rx and rcx. The right fields end
    // at 515 + 135 = 650, which leaves the same 10 pixel margin as on the left.
    const int lx = 10, cx = 190, rx = 335, rcx = 515;
    lbSepCap = Caption(this, "lbSepCap", "Separator", lx, 222, 175);
    cbSep = Combo(this, "cbSep", kImportSepItems, cx, 222, 135);
    lbSkipCap = Caption(this, "lbSkipCap", "Lines before the data", rx, 222, 175);
    seSkip = Spin(this, "seSkip", 1000, rcx, 222, 135);
    lbRaCap = Caption(this, "lbRaCap", "Column of RA", lx, 252, 175);
    seColRa = Spin(this, "seColRa", 500, cx, 252, 135);
    lbRaUnitCap = Caption(this, "lbRaUnitCap", "RA in", rx, 252, 175);
    cbRaUnit = Combo(this, "cbRaUnit", kImportRaUnitItems, rcx, 252, 135);
    lbDecCap = Caption(this, "lbDecCap", "Column of Dec", lx, 282, 175);
    seColDec = Spin(this, "seColDec", 500, cx, 282, 135);
    lbDecUnitCap = Caption(this, "lbDecUnitCap", "Dec in", rx, 282, 175);
    cbDecUnit = Combo(this, "cbDecUnit", kImportDecUnitItems, rcx, 282, 135);
    lbMagCap = Caption(this, "lbMagCap", "Column of the magnitude", lx, 312, 175);
    seColMag = Spin(this, "seColMag", 500, cx, 312, 135);
    lbBVCap = Caption(this, "lbBVCap", "Column of B-V (0 = none)", rx, 312, 175);
    seColBV = Spin(this, "seColBV", 500, rcx, 312, 135);
    FitLabelBeforeField(lbBVCap, seColBV);
    lbMagLimCap = Caption(this, "lbMagLimCap", "Faintest magnitude", lx, 342, 175);
    seMagLim = new QDoubleSpinBox(this);
    seMagLim->setObjectName("seMagLim");
    seMagLim->setRange(-2, 30);
    seMagLim->setSingleStep(0.5);
    // One decimal means that a limit of 6.55 set from the model is rounded on display, and
    // ReadControls returns the rounded value.
    seMagLim->setDecimals(1);
    seMagLim->setValue(30);
    seMagLim->setGeometry(cx, 342, 135, 24);
    lbNameCap = Caption(this, "lbNameCap", "Name of the catalogue", lx, 372, 175);
    edName = new QLineEdit(this);
    edName->setObjectName("edName");
    edName->setGeometry(cx, 372, 460, 24);

    lbResult = new QLabel("-", this);
    lbResult->setObjectName("lbResult");
    lbResult->setWordWrap(true);
    lbResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbResult->setGeometry(10, 404, 640, 44);
    lbInfo = new QLabel(
        Tr("Like catgen of Cartes du Ciel: any text catalogue (VizieR CSV / TSV, Tycho-2, Hipparcos, "
           "Gaia, an export of a planetarium) with the columns RA, Dec, magnitude (J2000) becomes an "
           "own catalogue of ZorvRidAro."),
        this);
    lbInfo->setObjectName("lbInfo");
    lbInfo->setWordWrap(true);
    lbInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The note takes the lines its text needs at the user's font size; the buttons go below it.
    // (measured at the design width scaled, since the font is the scaled one)
    const int infoHeight = std::max(60, lbInfo->heightForWidth(Scale(640)) * 100 / std::max(Scale(100), 1));
    // The height is converted back to design pixels because the loop below scales it again. If
    // Scale(100) is 150, a text 120 pixels high gives 120 * 100 / 150 = 80 here and 120 after the
    // loop.
    lbInfo->setGeometry(10, 452, 640, infoHeight);
    const int buttonsTop = 460 + infoHeight;
    // The minimum note height of 60 puts the buttons at 520 and gives the 560 pixel form set at
    // the start; a taller note pushes both down.
    setFixedSize(660, buttonsTop + 40);

    btDetect = new QPushButton(Tr("Detect columns"), this);
    btDetect->setObjectName("btDetect");
    btDetect->setGeometry(10, buttonsTop, 160, 30);
    btImport = new QPushButton(Tr("Import"), this);
    btImport->setObjectName("btImport");
    btImport->setGeometry(400, buttonsTop, 120, 30);
    btCancel = new QPushButton(Tr("Close"), this);
    btCancel->setObjectName("btCancel");
    btCancel->setGeometry(530, buttonsTop, 120, 30);

    // The design geometry at the user's GUI scale, as the kit's forms have it.
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Only direct children are scaled, as the inner parts of spin boxes and combo boxes follow
        // their owner. Widgets created after this loop would keep their unscaled design geometry.
        const QRect g = w->geometry();
        w->setGeometry(Scale(g.x()), Scale(g.y()), Scale(g.width()), Scale(g.height()));
    }
    setFixedSize(Scale(width()), Scale(height()));

    Model->OnControlsChanged = [this] { WriteControls(); };
    Model->Updating = true;
    WriteControls();
    Model->Updating = false;

    // The slots are connected after the first WriteControls, so filling the widgets with the
    // model's starting values runs none of them.
    connect(btFile, &QPushButton::clicked, this, [this] { btFileClick(); });
    connect(edFile, &QLineEdit::editingFinished, this, [this] { edFileEditingDone(); });
    // These signals also fire when code sets a value, unlike clicked, which is why SpecChange has
    // to test Updating.
    for (QComboBox* c : {cbSep, cbRaUnit, cbDecUnit})
        connect(c, &QComboBox::currentIndexChanged, this, [this] { SpecChange(); });
    for (QSpinBox* s : {seSkip, seColRa, seColDec, seColMag, seColBV})
        connect(s, &QSpinBox::valueChanged, this, [this] { SpecChange(); });
    connect(seMagLim, &QDoubleSpinBox::valueChanged, this, [this] { SpecChange(); });
    connect(btDetect, &QPushButton::clicked, this, [this] { btDetectClick(); });
    connect(btImport, &QPushButton::clicked, this, [this] { btImportClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // No button takes Enter: in the file field it loads the preview, and nothing more.
    btCancel->setDefault(false);
    // Push buttons in a QDialog are auto-default from the start, so clearing the default button
    // alone would still let Enter in a field click one of them.
    for (QPushButton* b : {btFile, btImport, btDetect, btCancel})
        b->setAutoDefault(false);
}

// The callback captures this, so it is removed before the members and the child widgets go away.
TRidAroImportForm::~TRidAroImportForm() {
    Model->OnControlsChanged = nullptr;
}

// The catalogue name has no change signal connected, so it reaches the model only here; a model
// call made without this step would use an old name.
void TRidAroImportForm::ReadControls() {
    TImportControls& c = Model->Controls;
    c.File = edFile->text().toStdString();
    c.SepIndex = cbSep->currentIndex();
    c.Skip = seSkip->value();
    c.ColRa = seColRa->value();
    c.RaUnit = cbRaUnit->currentIndex();
    c.ColDec = seColDec->value();
    c.DecUnit = cbDecUnit->currentIndex();
    c.ColMag = seColMag->value();
    c.ColBV = seColBV->value();
    c.MagLim = seMagLim->value();
    c.Name = edName->text().toStdString();
}

// Does not set Updating itself, so the caller must. Otherwise the first changed widget would
// trigger SpecChange, and ReadControls would overwrite the remaining new values in c with the old
// ones still on screen.
void TRidAroImportForm::WriteControls() {
    const TImportControls& c = Model->Controls;
    edFile->setText(QString::fromStdString(c.File));
    cbSep->setCurrentIndex(c.SepIndex);
    seSkip->setValue(c.Skip);
    seColRa->setValue(c.ColRa);
    cbRaUnit->setCurrentIndex(c.RaUnit);
    seColDec->setValue(c.ColDec);
    cbDecUnit->setCurrentIndex(c.DecUnit);
    seColMag->setValue(c.ColMag);
    seColBV->setValue(c.ColBV);
    seMagLim->setValue(c.MagLim);
    edName->setText(QString::fromStdString(c.Name));
    lbResult->setText(QString::fromStdString(c.Result));
    QStringList lines;
    for (const std::string& l : Model->Lines)
        lines << QString::fromStdString(l);
    const QString text = lines.join('\n');
    // Setting the text again would throw the preview back to its top, so unchanged lines leave the
    // scroll position alone.
    if (mmPreview->toPlainText() != text) mmPreview->setPlainText(text);
}

// The widgets are read first so that PickFile starts from the settings on screen; the path goes to
// the model, not straight into the file field.
void TRidAroImportForm::FileChosen(const std::string& Path) {
    ReadControls();
    Model->PickFile(Path);
}

void TRidAroImportForm::btFileClick() {
    // The masks Qt filters by are appended outside Tr, so a translation cannot break them.
    const QString f =
        QFileDialog::getOpenFileName(this, QString(), edFile->text(),
                                     Tr("Text catalogues (*.csv;*.tsv;*.txt;*.dat)") +
                                         " (*.csv *.tsv *.txt *.dat);;" + Tr("All files") + " (*)");
    // Cancelling returns an empty name, and the model is then left as it was.
    if (!f.isEmpty()) FileChosen(f.toStdString());
}

// editingFinished comes on Enter and also on loss of focus, so moving to another control after
// typing a path loads the preview too.
void TRidAroImportForm::edFileEditingDone() {
    if (Model->Updating) return;
    ReadControls();
    Model->LoadPreview();
}

void TRidAroImportForm::SpecChange() {
    if (Model->Updating) return;
    ReadControls();
    Model->SpecChange();
}

void TRidAroImportForm::btDetectClick() {
    ReadControls();
    Model->Detect(true);
}

void TRidAroImportForm::btImportClick() {
    ReadControls();
    // Nothing may leave a slot: a file error is shown with its text, the dialog stays open.
    try {
        // A false result keeps the dialog open, so the settings can be corrected and tried again.
        if (Model->Import()) accept();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QApplication::applicationDisplayName(), QString::fromUtf8(e.what()));
    }
}

// FileName is written only after acceptance; on Close it keeps its old value. It is copied out
// while the form, a local object, still exists.
bool ShowImportDialog(QWidget* Owner, std::string& FileName) {
    TRidAroImportForm d(Owner);
    ApplyThemeToForm(&d);
    // With the owner's centre at (800, 500) and a 660 x 560 form, whose own centre is (329, 279),
    // the form moves to (471, 221). Without an owner, placement is left to the window system.
    if (Owner != nullptr) d.move(Owner->geometry().center() - d.rect().center());
    if (d.exec() != QDialog::Accepted) return false;
    FileName = d.Model->ResultFile;
    return true;
}

// Adding the flag keeps the other state bits, so a maximised window is still maximised when
// restored.
void MinimizeForm(QWidget* Form) {
    if (Form) Form->setWindowState(Form->windowState() | Qt::WindowMinimized);
}

void RegisterRidAroImportTour() {
    // The form is created on the heap: a non-null Owner deletes it as its Qt parent, otherwise
    // whoever receives it must.
    RegisterTourDialog("RidAroImport",
                       [](QWidget* Owner) -> QWidget* { return new TRidAroImportForm(Owner); });
}
