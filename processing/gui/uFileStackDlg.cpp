/*
 * Builds the window in which files are listed, ticked, given darks and flats, and stacked. The
 * list, the options and the running job live in TFileStackDlgModel; handlers pass user input to it
 * and then call Refresh, which copies the model back into the widgets and touches only what
 * differs. FFilling is set while options are copied, so that change signals are not mistaken for
 * input. PollJob does the same round for a job in progress. Closing hides the window and keeps the
 * model; the destructor saves the settings before it frees the model.
 */
#include "uFileStackDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <set>

#include "ZorvGuiTour.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Column widths before scaling, indexed by the same column numbers as the model's rows. BuildGrid
// replaces two of them for kind 2.
constexpr int kDesignWidths[kFileStackColumns] = {28, 290, 44, 70, 150, 54, 60, 96, 220, 400};

void SetEnabled(QWidget* W, bool On) {
    // W may be null: the percentage and point size widgets exist for kind 2 only, and Refresh
    // passes them in for every kind.
    if (W && W->isEnabled() != On) W->setEnabled(On);
}

void SetText(QLabel* L, const std::string& Text) {
    const QString t = QStr(Text);
    // Compared first because Refresh comes by on every poll, mostly with unchanged text.
    if (L->text() != t) L->setText(t);
}

TFlatButton* Button(QWidget* Parent, const char* Name, const std::string& Caption,
                    const std::string& Hint = "") {
    auto* b = new TFlatButton(Parent, Caption);
    b->setObjectName(QLatin1String(Name));
    if (!Hint.empty()) b->setToolTip(QStr(Hint));
    // The width follows the caption, so that a longer translation is not cut off; 24 scaled pixels
    // are added as margin.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QStr(Caption)) + Scale(24));
    return b;
}

// Column 0 holds "1" or "0": drawn as a box in the theme's colours, so that it reads the same by
// day and by night.
class TTickDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Hides the "1" or "0" as text, so the inherited paint draws just the cell's background and
    // selection. The value itself stays in the item for paint to read.
    QString displayText(const QVariant&, const QLocale&) const override { return QString(); }
    void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        // The inherited painting goes first; after the box it would cover it.
        QStyledItemDelegate::paint(P, Option, Index);
        const bool ticked = Index.data().toString() == QLatin1String("1");
        const QRect& r = Option.rect;
        // The box is a square that leaves 8 scaled pixels of the shorter side free: a cell of 28
        // by 22 gives 14 at a scale of 1. In a cell too small for a recognisable box nothing more
        // is drawn.
        const int s = std::min(r.height(), r.width()) - Scale(8);
        if (s < 4) return;
        const QRect box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
        const QColor text = NightMode ? ToQColor(ThemeColors.Text) : Option.palette.color(QPalette::Text);
        const QColor back =
            NightMode ? ToQColor(ThemeColors.InputBack) : Option.palette.color(QPalette::Base);
        // The painter is shared with the other cells, so pen, brush and render hint must be put
        // back afterwards.
        P->save();
        P->setRenderHint(QPainter::Antialiasing, false);
        P->setPen(QPen(text, 1));
        P->setBrush(back);
        // drawRect with a pen one pixel wide covers one pixel more than the rectangle's width and
        // height; the adjustment keeps the outline inside the box.
        P->drawRect(box.adjusted(0, 0, -1, -1));
        if (ticked) {
            P->setRenderHint(QPainter::Antialiasing, true);
            P->setPen(QPen(text, std::max(2, Scale(2))));
            // The tick's corners are fractions of the side, so it scales with the box. For s = 14
            // it runs from about (3, 7) down to (6, 10) and up to (11, 4), measured from the box's
            // top left corner.
            const QPointF a(box.left() + s * 0.22, box.top() + s * 0.52),
                b(box.left() + s * 0.42, box.top() + s * 0.74),
                c(box.left() + s * 0.80, box.top() + s * 0.26);
            P->drawLine(a, b);
            P->drawLine(b, c);
        }
        P->restore();
    }
};

} // namespace

// The model is made first, since captions, columns and options are asked from it during
// construction. An empty SettingsFile means that settings are neither read nor written. Saved
// options are loaded into the model before the closing Refresh, which brings them into the
// widgets.
TFileStackDlg::TFileStackDlg(QWidget* Owner, int32_t Kind, std::string SettingsFile)
    : QDialog(Owner), FModel(std::make_unique<TFileStackDlgModel>(Kind)),
      FSettingsFile(std::move(SettingsFile)) {
    const int32_t kind = FModel->Kind();
    setObjectName(QStr(FModel->FormName()));
    setWindowTitle(QStr(FModel->Caption()));
    setModal(false);
    resize(Scale(900), Scale(626));
    setMinimumSize(Scale(760), Scale(400));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(Scale(10), Scale(10), Scale(10), Scale(10));
    outer->setSpacing(Scale(6));

    auto* top = new QHBoxLayout();
    btnAddFiles = Button(this, "btnAddFiles", Translate("Add files…"),
                         Translate("Add FITS files (can be repeated for other folders)"));
    btnAddDir =
        Button(this, "btnAddDir", Translate("Add folder…"),
               Translate("Add all FITS files from the folder and its subfolders (e.g. L, R, G, B).") + "\n" +
                   Translate("Darks, flats, biases and composite color frames are marked as unusable."));
    btnRemove = Button(this, "btnRemove", Translate("Remove selected"),
                       Translate("Remove the selected rows from the list (Delete)"));
    btnClear = Button(this, "btnClear", Translate("Clear list"));
    btnCheckAll = Button(this, "btnCheckAll", Translate("Check all"));
    btnCheckNone = Button(this, "btnCheckNone", Translate("Uncheck all"));
    for (TFlatButton* b : {btnAddFiles, btnAddDir, btnRemove, btnClear})
        top->addWidget(b);
    top->addStretch(1);
    top->addWidget(btnCheckAll);
    top->addWidget(btnCheckNone);
    outer->addLayout(top);

    sgFiles = new QTableWidget(this);
    sgFiles->setObjectName("sgFiles");
    sgFiles->setToolTip(
        QStr(Translate("Checked files go into the stack (click the first column or press Space).")));
    BuildGrid();
    outer->addWidget(sgFiles, 1);

    // Builds the dark or the flat row and stores its widgets in the matching members. It borrows
    // outer by reference, which is fine for the two calls below but not for anything kept longer.
    auto calibRow = [&](bool Dark) {
        auto* row = new QHBoxLayout();
        QLabel* l = new QLabel(QStr(Dark ? Translate("Dark") : Translate("Flat")), this);
        l->setObjectName(Dark ? "lblDark" : "lblFlat");
        l->setMinimumWidth(Scale(40));
        auto* e = new QLineEdit(this);
        e->setObjectName(Dark ? "edDark" : "edFlat");
        // The field shows the model's text and takes no typing, so Refresh can overwrite it
        // without losing input. When the text is empty, the placeholder explains what is used
        // instead.
        e->setReadOnly(true);
        e->setPlaceholderText(
            QStr(Dark ? Translate("not set – the dark from the Calibration section is used, if enabled")
                      : Translate("not set – the flat from the Calibration section is used, if enabled")));
        e->setToolTip(QStr(
            Dark ? Translate("Dark for this stack: one file (master dark), or several dark frames – they are "
                             "averaged "
                             "before stacking.") +
                       "\n" + Translate("Empty field = dark from the Calibration section, if enabled there.")
                 : Translate("Flat for this stack: one file (master flat), or several flat frames – they are "
                             "averaged "
                             "before stacking.") +
                       "\n" +
                       Translate("Empty field = flat from the Calibration section, if enabled there.")));
        TFlatButton* pick = Button(this, Dark ? "btnDark" : "btnFlat", "…",
                                   Dark ? Translate("Select a master dark or several dark frames")
                                        : Translate("Select a master flat or several flat frames"));
        TFlatButton* clear = Button(this, Dark ? "btnDarkClear" : "btnFlatClear", "×",
                                    Dark ? Translate("Clear the dark set in this window")
                                         : Translate("Clear the flat set in this window"));
        pick->setFixedWidth(Scale(32));
        clear->setFixedWidth(Scale(32));
        row->addWidget(l);
        row->addWidget(e, 1);
        row->addWidget(pick);
        row->addWidget(clear);
        outer->addLayout(row);
        (Dark ? lblDark : lblFlat) = l;
        (Dark ? edDark : edFlat) = e;
        (Dark ? btnDark : btnFlat) = pick;
        (Dark ? btnDarkClear : btnFlatClear) = clear;
        // Dark is captured by value, because the click comes long after calibRow has returned.
        connect(pick, &TFlatButton::clicked, this, [this, Dark] { CalibPickClick(Dark); });
        connect(clear, &TFlatButton::clicked, this, [this, Dark] { CalibClearClick(Dark); });
    };
    calibRow(true);
    calibRow(false);

    chkSeq = new TFlatCheck(
        this, Translate("only complete filter sequences (each channel the same number of frames)"));
    chkSeq->setObjectName("chkSeq");
    chkSeq->setToolTip(QStr(
        Translate(
            "Only complete sequences L+R+G+B (without L frames only R+G+B) of the same exposure go into the "
            "stack:") +
        "\n" +
        Translate("the first frame of each filter, the second frame of each filter… by capture time.") +
        "\n" +
        Translate(
            "A sequence is accepted whole or not at all (one unaligned frame rejects the whole sequence),") +
        "\n" + Translate("so each channel has the same number of frames. Extra frames are skipped.")));
    outer->addWidget(chkSeq);
    // The check box is created for every kind, because ShowOptions uses it without a null test,
    // but only kind 0 shows it.
    chkSeq->setVisible(kind == 0);
    if (kind != 0) chkSeq->hide();
    connect(chkSeq, &TFlatCheck::changed, this, [this] {
        // ShowOptions ticks this box as well. Without the guard, copying the model's value into it
        // would come back as a click and start another Refresh inside the running one.
        if (FFilling) return;
        FModel->SetSequences(chkSeq->Checked());
        Refresh();
    });

    // These widgets are not created for the other kinds, which is why code outside this block has
    // to allow for null pointers.
    if (kind == 2) {
        auto* row = new QHBoxLayout();
        const std::string keepHint =
            Translate(
                "Quality (disc sharpness) is measured on all frames; the given percentage of the best goes "
                "into the stack,") +
            "\n" +
            Translate("the best frame is the reference. Sharpening and colors are set afterwards in the "
                      "Enhance tab of "
                      "the histogram.");
        const std::string apHint =
            Translate("The disc is divided into points (squares of the given size) and each is aligned "
                      "separately –") +
            "\n" +
            Translate("it corrects local distortion by atmospheric seeing (Sun, Moon, large planets).") +
            "\n" +
            Translate("A smaller point corrects finer distortion, but needs structure (granulation, craters) "
                      "and less "
                      "noise.");
        lblBest = new QLabel(QStr(Translate("Stack the best")), this);
        lblBest->setObjectName("lblBest");
        seKeepPct = new QSpinBox(this);
        seKeepPct->setObjectName("seKeepPct");
        seKeepPct->setRange(1, 100);
        // A starting value only: it is set before the signal is connected, so the model does not
        // hear of it, and the Refresh at the end of the constructor puts in the model's value.
        seKeepPct->setValue(30);
        seKeepPct->setToolTip(QStr(keepHint));
        // The percent sign stays out of the catalogue, where it would read as a printf conversion.
        lblPct = new QLabel(QStr("% " + Translate("of frames")), this);
        lblPct->setObjectName("lblPct");
        chkAP = new TFlatCheck(this, Translate("multi-point alignment, point"));
        chkAP->setObjectName("chkAP");
        chkAP->setToolTip(QStr(apHint));
        seAPSize = new QSpinBox(this);
        seAPSize->setObjectName("seAPSize");
        seAPSize->setRange(16, 256);
        // The step applies to the arrows and the wheel; a typed size between two steps, such as
        // 50, is accepted too.
        seAPSize->setSingleStep(8);
        seAPSize->setValue(32);
        seAPSize->setToolTip(QStr(apHint));
        lblPx = new QLabel("px", this);
        lblPx->setObjectName("lblPx");
        row->addWidget(lblBest);
        row->addWidget(seKeepPct);
        row->addWidget(lblPct);
        row->addSpacing(Scale(20));
        row->addWidget(chkAP);
        row->addWidget(seAPSize);
        row->addWidget(lblPx);
        row->addStretch(1);
        outer->addLayout(row);
        // The signal also comes while a number is being typed: entering 45 can report 4 first and
        // then 45. The model gets both, and the last one stands.
        connect(seKeepPct, &QSpinBox::valueChanged, this, [this](int V) {
            if (FFilling) return;
            FModel->SetKeepPct(V);
            Refresh();
        });
        connect(chkAP, &TFlatCheck::changed, this, [this] {
            if (FFilling) return;
            FModel->SetAP(chkAP->Checked());
            Refresh();
        });
        connect(seAPSize, &QSpinBox::valueChanged, this, [this](int V) {
            if (FFilling) return;
            FModel->SetAPSize(V);
            Refresh();
        });
    }

    lblSummary = new QLabel(this);
    lblSummary->setObjectName("lblSummary");
    lblSummary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Reserves three lines from the start, so the rows below do not jump when the summary grows or
    // shrinks.
    lblSummary->setMinimumHeight(lblSummary->fontMetrics().lineSpacing() * 3 + Scale(4));
    lblSummary->setWordWrap(true);
    SetAutoSize(lblSummary, false);
    outer->addWidget(lblSummary);

    pbRun = new QProgressBar(this);
    pbRun->setObjectName("pbRun");
    // The bar counts in thousandths. Refresh hands the model's progress over unscaled, so the
    // model has to report within 0 to 1000.
    pbRun->setRange(0, 1000);
    pbRun->setValue(0);
    pbRun->setTextVisible(false);
    pbRun->setFixedHeight(Scale(12));
    outer->addWidget(pbRun);

    auto* bottom = new QHBoxLayout();
    lblState =
        new QLabel(QStr(Translate("Alignment and color balance are taken from the Live stack section and the "
                                  "histogram.")),
                   this);
    lblState->setObjectName("lblState");
    lblState->setWordWrap(true);
    SetAutoSize(lblState, false);
    btnStack = Button(this, "btnStack", Translate("▶ Stack"));
    btnStop = Button(
        this, "btnStop", Translate("■ Stop"),
        Translate("Interrupt loading or stacking. An interrupted stack produces the result from frames "
                  "accepted so far."));
    btnClose =
        Button(this, "btnClose", Translate("Close"),
               Translate("Close the window; stacking in progress continues and the result appears in the "
                         "preview."));
    for (TFlatButton* b : {btnStack, btnStop, btnClose})
        b->setMinimumWidth(Scale(90));
    bottom->addWidget(lblState, 1);
    bottom->addWidget(btnStack);
    bottom->addWidget(btnStop);
    bottom->addWidget(btnClose);
    outer->addLayout(bottom);

    connect(btnAddFiles, &TFlatButton::clicked, this, &TFileStackDlg::AddFilesClick);
    connect(btnAddDir, &TFlatButton::clicked, this, &TFileStackDlg::AddDirClick);
    connect(btnRemove, &TFlatButton::clicked, this, &TFileStackDlg::RemoveClick);
    connect(btnClear, &TFlatButton::clicked, this, &TFileStackDlg::ClearClick);
    connect(btnCheckAll, &TFlatButton::clicked, this, [this] {
        FModel->CheckAll(true);
        Refresh();
    });
    connect(btnCheckNone, &TFlatButton::clicked, this, [this] {
        FModel->CheckAll(false);
        Refresh();
    });
    connect(btnStack, &TFlatButton::clicked, this, &TFileStackDlg::StackClick);
    connect(btnStop, &TFlatButton::clicked, this, &TFileStackDlg::StopClick);
    // close() leads to closeEvent, so the button, like the window frame, saves the settings and
    // hides the window.
    connect(btnClose, &TFlatButton::clicked, this, [this] { close(); });

    ChooseFiles = [this](const std::string& Title, const std::string& Filter, const std::string& Dir) {
        TFlatOpenDialog d;
        d.Title = Title;
        d.Filter = Filter;
        d.InitialDir = Dir;
        d.Options = ofAllowMultiSelect | ofFileMustExist;
        // Cancelling gives an empty list, which AddFilesClick and CalibPickClick take as nothing
        // chosen.
        return d.Execute(this) ? d.Files : std::vector<std::string>();
    };
    ChooseFolder = [this](const std::string& Title, const std::string& Dir) {
        TFlatDirDialog d;
        d.Title = Title;
        d.InitialDir = Dir;
        // Here too an empty answer stands for a cancelled dialog.
        return d.Execute(this) ? d.FileName : std::string();
    };

    // Reading is wrapped so that a failure cannot keep the window from opening.
    if (!FSettingsFile.empty()) {
        try {
            TQxIniFile ini(FSettingsFile);
            FModel->ReadSettings(ini);
        } catch (const std::exception&) {
            // An unreadable settings file leaves the defaults.
        }
    }

    SetupForm(this);
    AttachDialogHelper(this);
    ApplyThemeToForm(this);
    // Puts the middle of the window on the middle of its owner. Without an owner the placement is
    // left to the system.
    if (Owner) move(Owner->geometry().center() - rect().center());
    // Brings the widgets from their construction values to the model's state, including which
    // buttons are enabled.
    Refresh();
}

TFileStackDlg::~TFileStackDlg() {
    // The settings are written out of the model, so this has to happen while the model still
    // exists.
    WriteSettings();
    // A running job goes with the model, which stops it and waits.
    FModel.reset();
}

// Sets up everything about the table that does not depend on the listed files. It runs once from
// the constructor; rows and items come later from FillGrid.
void TFileStackDlg::BuildGrid() {
    const int32_t kind = FModel->Kind();
    sgFiles->setColumnCount(kFileStackColumns);
    QStringList titles;
    for (int32_t c = 0; c < kFileStackColumns; ++c)
        titles << QStr(FModel->ColumnTitle(c));
    sgFiles->setHorizontalHeaderLabels(titles);
    for (int32_t c = 0; c < kFileStackColumns; ++c) {
        int w = kDesignWidths[c];
        // Kind 2 uses these two columns with wider content: column 2 gets 170 instead of 44,
        // column 5 gets 64 instead of 54.
        if (kind == 2 && c == 2) w = 170;
        if (kind == 2 && c == 5) w = 64;
        // A column is never narrower than its title: translations are longer than the English.
        const int title = sgFiles->horizontalHeader()->fontMetrics().horizontalAdvance(titles[c]) + Scale(14);
        // The larger value wins: at a scale of 1, a column designed for 54 whose title is 60
        // pixels wide becomes 60 + 14 = 74 wide.
        sgFiles->setColumnWidth(c, std::max(Scale(w), title));
        // Columns a kind does not need are hidden and not removed, so a column number means the
        // same in all kinds and in the event filter.
        sgFiles->setColumnHidden(c, !FModel->ColumnVisible(c));
    }
    sgFiles->verticalHeader()->hide();
    sgFiles->verticalHeader()->setDefaultSectionSize(Scale(22));
    sgFiles->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    sgFiles->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    sgFiles->horizontalHeader()->setHighlightSections(false);
    sgFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    sgFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells are never edited in place: the tick changes through the event filter and the model,
    // and the other texts come from the model.
    sgFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgFiles->setWordWrap(false);
    // The table does not take ownership of a delegate; making the table its parent gets it deleted
    // along with the table.
    sgFiles->setItemDelegateForColumn(0, new TTickDelegate(sgFiles));
    // Mouse presses arrive at the viewport and key presses at the table itself, so both need the
    // filter.
    sgFiles->viewport()->installEventFilter(this);
    sgFiles->installEventFilter(this);
}

void TFileStackDlg::ThemeGrid() {
    // A new style sheet makes Qt restyle the whole table, so it is set only when day and night
    // have changed over, not on every Refresh.
    if (FGridNight == int(NightMode)) return;
    FGridNight = int(NightMode);
    // By day the grid keeps the system's look like the other inputs; by night only the theme's
    // reds may show.
    if (!NightMode) {
        // An empty sheet takes back the one set for the night.
        sgFiles->setStyleSheet(QString());
        return;
    }
    const TThemeColors& t = ThemeColors;
    auto c = [](TColor C) { return ToQColor(C).name(); };
    // The five colours fill %1 to %5 in a single call; a marker used several times, such as %2 for
    // the text, gets the same colour everywhere.
    sgFiles->setStyleSheet(
        QString("QTableWidget { background: %1; color: %2; gridline-color: %3; "
                "selection-background-color: %4; selection-color: %2; border: 1px solid %3; }"
                "QHeaderView::section { background: %5; color: %2; border: none; "
                "border-right: 1px solid %3; border-bottom: 1px solid %3; padding: 2px 4px; }"
                "QTableCornerButton::section { background: %5; border: none; }")
            .arg(c(t.InputBack), c(t.Text), c(t.Separator), c(t.ButtonDown), c(t.SectionBack)));
}

void TFileStackDlg::FillGrid() {
    // The model's version number tells whether the rows changed. With an unchanged number the
    // whole table is skipped, which keeps polling cheap for long lists.
    if (FRowsShown == FModel->RowsVersion()) return;
    FRowsShown = FModel->RowsVersion();
    const int32_t n = int32_t(FModel->Infos().size());
    // Shrinking deletes the surplus rows with their items. Growing adds rows without items, which
    // is why the loop below has to create them.
    if (sgFiles->rowCount() != n) sgFiles->setRowCount(n);
    for (int32_t r = 0; r < n; ++r) {
        const TFileStackRow row = FModel->Row(r);
        for (int32_t c = 0; c < kFileStackColumns; ++c) {
            QTableWidgetItem* it = sgFiles->item(r, c);
            if (!it) {
                it = new QTableWidgetItem();
                // Set once when the item is created: alignment belongs to the column and stays
                // when the text changes. The table owns the item from setItem on.
                if (c == 3 || c == 5 || c == 6) it->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                sgFiles->setItem(r, c, it);
            }
            const QString text = QStr(row[size_t(c)]);
            // Only cells with a different text are written, so a changed version does not repaint
            // the whole table.
            if (it->text() != text) it->setText(text);
        }
    }
}

void TFileStackDlg::ShowOptions() {
    // Marks the writes below as coming from the model. The change handlers return at once while
    // the flag is set, so no value goes back to the model and Refresh does not call itself.
    FFilling = true;
    if (chkSeq->Checked() != FModel->Sequences()) chkSeq->SetChecked(FModel->Sequences());
    if (seKeepPct && seKeepPct->value() != FModel->KeepPct()) seKeepPct->setValue(FModel->KeepPct());
    if (chkAP && chkAP->Checked() != FModel->AP()) chkAP->SetChecked(FModel->AP());
    if (seAPSize && seAPSize->value() != FModel->APSize()) seAPSize->setValue(FModel->APSize());
    FFilling = false;
}

// Brings every widget in line with the model. The handlers call it after each action, and so does
// every poll, so each step compares before it writes. It may be called at any time once the
// constructor has made the widgets.
void TFileStackDlg::Refresh() {
    ThemeGrid();
    FillGrid();
    ShowOptions();
    SetText(lblSummary, FModel->Summary());
    // While the model has no state to report, the hint given to the label in the constructor stays
    // readable.
    if (!FModel->State().empty()) SetText(lblState, FModel->State());
    if (pbRun->value() != FModel->Progress()) pbRun->setValue(FModel->Progress());
    const QString dark = QStr(FModel->DarkText()), flat = QStr(FModel->FlatText());
    if (edDark->text() != dark) edDark->setText(dark);
    if (edFlat->text() != flat) edFlat->setText(flat);
    // The model decides in one place what is allowed at the moment; the window adds no rules of
    // its own. The px label has no entry and follows its spin box.
    const TFileStackButtons b = FModel->Buttons();
    SetEnabled(btnAddFiles, b.AddFiles);
    SetEnabled(btnAddDir, b.AddDir);
    SetEnabled(chkSeq, b.Seq);
    SetEnabled(btnDark, b.Dark);
    SetEnabled(btnFlat, b.Flat);
    SetEnabled(seKeepPct, b.KeepPct);
    SetEnabled(chkAP, b.AP);
    SetEnabled(seAPSize, b.APSize);
    SetEnabled(lblPx, b.APSize);
    SetEnabled(btnRemove, b.Remove);
    SetEnabled(btnClear, b.Clear);
    SetEnabled(btnCheckAll, b.CheckAll);
    SetEnabled(btnCheckNone, b.CheckNone);
    SetEnabled(btnDarkClear, b.DarkClear);
    SetEnabled(btnFlatClear, b.FlatClear);
    SetEnabled(btnStack, b.Stack);
    SetEnabled(btnStop, b.Stop);
    SetEnabled(btnClose, b.Close);
}

void TFileStackDlg::PollJob() {
    // The model catches up with its job first, so that the Refresh shows the state of this poll
    // and not of the one before.
    FModel->PollJob();
    Refresh();
}

void TFileStackDlg::AddFilesClick() {
    // Asked again although the button may be disabled: its look is only as recent as the last
    // Refresh.
    if (FModel->JobRunning()) return;
    const std::vector<std::string> files =
        ChooseFiles(FModel->AddFilesTitle(), FModel->AddFilesFilter(), FModel->Folder());
    // After a cancelled dialog the model keeps its list; the Refresh then has little to do.
    if (!files.empty()) FModel->AddFilesChosen(files);
    Refresh();
}

void TFileStackDlg::AddDirClick() {
    if (FModel->JobRunning()) return;
    const std::string folder = ChooseFolder(FModel->AddDirTitle(), FModel->Folder());
    if (!folder.empty()) {
        // The wait cursor shows while the model takes in the folder. Override cursors are stacked,
        // so each one set needs its own restore.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        FModel->AddDirChosen(folder);
        QApplication::restoreOverrideCursor();
    }
    Refresh();
}

std::vector<int32_t> TFileStackDlg::SelectedRows() const {
    // Selecting a row yields an index for each of its cells, so the row numbers repeat. The set
    // removes the repeats and sorts ascending, which RemoveClick relies on when it takes the first
    // and last entries as the selection's ends.
    std::set<int32_t> rows;
    for (const QModelIndex& i : sgFiles->selectionModel()->selectedIndexes())
        rows.insert(i.row());
    return {rows.begin(), rows.end()};
}

void TFileStackDlg::RemoveClick() {
    const std::vector<int32_t> rows = SelectedRows();
    // From the selection's top to its bottom, at least the first data row.
    if (rows.empty())
        FModel->RemoveRows(0, 0);
    else
        FModel->RemoveRows(rows.front(), rows.back());
    // The selection is tied to row positions, and after the removal those can hold different
    // files; a second Delete would otherwise hit rows the user never picked.
    sgFiles->clearSelection();
    Refresh();
}

void TFileStackDlg::ClearClick() {
    FModel->Clear();
    Refresh();
}

void TFileStackDlg::ToggleRow(int32_t Row) {
    FModel->ToggleRows({Row});
    Refresh();
}

void TFileStackDlg::CalibPickClick(bool Dark) {
    if (FModel->JobRunning()) return;
    const std::vector<std::string> files =
        ChooseFiles(FModel->CalibTitle(Dark), FModel->CalibFilter(), FModel->CalibStartFolder(Dark));
    // An empty choice leaves the calibration files set earlier in place; clearing them has its own
    // button.
    if (!files.empty()) FModel->CalibChosen(Dark, files);
    Refresh();
}

void TFileStackDlg::CalibClearClick(bool Dark) {
    FModel->CalibClear(Dark);
    Refresh();
}

void TFileStackDlg::StackClick() {
    FModel->Stack();
    Refresh();
}

void TFileStackDlg::StopClick() {
    FModel->Stop();
    Refresh();
}

// Handles clicks on the tick column and the Space and Delete keys before the table sees them.
// Returning true uses the event up; anything else goes on to the table's normal handling.
bool TFileStackDlg::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == sgFiles->viewport() && Event->type() == QEvent::MouseButtonPress) {
        auto* m = static_cast<QMouseEvent*>(Event);
        // The position is relative to the viewport, which is what indexAt expects. A click below
        // the last row gives an invalid index and is left to the table.
        const QModelIndex at = sgFiles->indexAt(m->position().toPoint());
        // Clicks with Ctrl or Shift are not taken here, so that extending the selection also works
        // in the first column.
        if (m->button() == Qt::LeftButton && at.isValid() && at.column() == 0 &&
            m->modifiers() == Qt::NoModifier) {
            ToggleRow(at.row());
            // The table never sees this click, so the row has to be selected here for the
            // selection to follow the mouse.
            sgFiles->selectRow(at.row());
            return true;
        }
    } else if (Watched == sgFiles && Event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(Event);
        if (k->modifiers() == Qt::NoModifier && k->key() == Qt::Key_Space) {
            // Space switches every selected row, not just the current one. It must be used up
            // here, or the table would handle the key as well.
            FModel->ToggleRows(SelectedRows());
            Refresh();
            return true;
        }
        if (k->modifiers() == Qt::NoModifier && k->key() == Qt::Key_Delete) {
            RemoveClick();
            return true;
        }
    }
    return QDialog::eventFilter(Watched, Event);
}

// Called on closing, on reject and on destruction, so the options are kept whichever way the
// window goes. A failure stays in here, since two of the callers are a destructor and an event
// handler.
void TFileStackDlg::WriteSettings() {
    if (FSettingsFile.empty()) return;
    try {
        TQxIniFile ini(FSettingsFile);
        FModel->WriteSettings(ini);
    } catch (const std::exception&) {
        // The settings file could not be read or written; the window goes on without it.
    }
}

void TFileStackDlg::closeEvent(QCloseEvent* Event) {
    WriteSettings();
    // An ignored close event tells Qt that the window was not closed, so it is not deleted. Hiding
    // keeps the list and a running job, and the window can be shown again as it was.
    Event->ignore();
    hide();
}

// Escape in a QDialog comes here and not through closeEvent, so the settings are saved here as
// well. The inherited reject is not called, so no finished or rejected signal is sent.
void TFileStackDlg::reject() {
    WriteSettings();
    hide();
}

// Registers one entry for each of the kinds 0, 1 and 2. The empty settings file name makes these
// windows start from defaults and keeps them from writing over the user's saved options.
void RegisterFileStackDlgTour() {
    // Each kind has columns and captions of its own: the tour shows all three.
    RegisterTourDialog("FileStack",
                       [](QWidget* Owner) -> QWidget* { return new TFileStackDlg(Owner, 0, ""); });
    RegisterTourDialog("MonoStack",
                       [](QWidget* Owner) -> QWidget* { return new TFileStackDlg(Owner, 1, ""); });
    RegisterTourDialog("PlanetStack",
                       [](QWidget* Owner) -> QWidget* { return new TFileStackDlg(Owner, 2, ""); });
}
