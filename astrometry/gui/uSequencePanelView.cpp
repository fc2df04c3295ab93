/*
 * Builds the sequence page section by section and keeps its controls and the TSequencePanel model
 * in step. Each field is bound to a variable of the model through a Show and a Read function and
 * belongs to one of three groups: options, step or target. A user's edit reads its whole group
 * into the model, notifies the model and then redraws everything from it; buttons and list clicks
 * first read all three groups. FShowing marks the times when the view itself writes to controls,
 * so that their signals are not taken for edits, and FBuilt holds everything back until the
 * constructor is done.
 */
#include "uSequencePanelView.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QSpinBox>
#include <QStyledItemDelegate>

#include <algorithm>

#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uPanelLayout.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uViewHelpers.h"

namespace {

// The filter list asks for the wheel's names each time it opens.
class TSeqFilterCombo : public QComboBox {
public:
    // Runs before the popup is laid out, so a handler that refills the items here affects the list
    // that is about to open. An empty function is allowed and leaves a plain combo box.
    std::function<void()> OnDropDown;
    void showPopup() override {
        if (OnDropDown) OnDropDown();
        QComboBox::showPopup();
    }
};

// Cuts at each comma and translates every piece by itself, so "Light,Dark,Flat,Bias" gives four
// items in that order. An item therefore cannot contain a comma, and blanks around one would
// become part of the text to translate. The result has at least one entry, even for an empty
// string, and List relies on that when it clamps an index.
std::vector<std::string> SplitItems(const std::string& Items) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = Items.find(',', start);
        out.push_back(Translate(Items.substr(start, comma - start)));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// A caption longer than its check box (a long translation, a wide font) gets a smaller font
// rather than being cut.
void FitCaption(TFlatCheck* C) {
    // Works on a copy of the font, which the cut lambda sees by reference, so each pass measures
    // the size just tried. The widget gets the font only at the end, and a caption that already
    // fits leaves it untouched.
    QFont f = C->font();
    const QString caption = QStr(C->Caption());
    // The 20 design pixels stand for the space beside the text inside the check box, and 2 more
    // screen pixels are kept free. The width must be set before this is called, which is why Check
    // calls Geo first.
    const auto cut = [&] { return QFontMetrics(f).horizontalAdvance(caption) + Scale(20) > C->width() - 2; };
    if (!cut()) return;
    // A scaled GUI sets its font in pixels; it shrinks in points like the unscaled one.
    if (f.pixelSize() > 0) f.setPointSizeF(f.pixelSize() * 72.0 / ScreenPixelsPerInch());
    // Shrinks by a quarter point until the caption fits or 6.5 points are reached; a caption still
    // too long then stays cut. A font set in pixels reports a point size of -1, so without the
    // conversion above the loop would not run at all. At 96 pixels per inch, 16 pixels become 12
    // points.
    while (f.pointSizeF() > 6.5 && cut())
        f.setPointSizeF(f.pointSizeF() - 0.25);
    C->setFont(f);
}

void SetBold(QWidget* W) {
    QFont f = W->font();
    f.setBold(true);
    W->setFont(f);
}

} // namespace

// Draws one step line: the selection or input colours, the running step's Warning bar at the left
// edge, and the text (dimmed for a step that captures nothing).
class TSeqStepDelegate : public QStyledItemDelegate {
public:
    // The list is the delegate's parent and deletes it, so lbSteps must exist before the delegate
    // is made. The texts come from View.FLines by row number, since the list items themselves are
    // empty.
    explicit TSeqStepDelegate(TSequencePanelView& AView) : QStyledItemDelegate(AView.lbSteps), View(AView) {}
    void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        const int row = Index.row();
        // A row without a matching entry in FLines is left unpainted instead of reading past the
        // end of the vector.
        if (row < 0 || size_t(row) >= View.FLines.size()) return;
        const TSeqStepLine& line = View.FLines[size_t(row)];
        const QPalette& pal = Option.palette;
        const TThemeColors& c = ThemeColors;
        QColor back, text;
        if (Option.state & QStyle::State_Selected) {
            // Night mode takes the selection colours from the theme alone; otherwise the toolkit's
            // highlight pair is used, so that the selection looks as in other lists.
            back = NightMode ? ToQColor(c.ButtonDown) : pal.color(QPalette::Highlight);
            text = NightMode ? ToQColor(c.Text) : pal.color(QPalette::HighlightedText);
        } else {
            back = ToQColor(c.InputBack, pal.color(QPalette::Base));
            text = ToQColor(c.Text, pal.color(QPalette::Text));
        }
        // Comes after the selection test on purpose: a dimmed step keeps its grey text when it is
        // selected, and only the background shows the selection.
        if (line.Dim) text = ToQColor(c.DisabledText, pal.color(QPalette::Disabled, QPalette::Text));
        const QRect r = Option.rect;
        P->save();
        P->fillRect(r, back);
        // The bar covers the 4 design pixels at the left edge, and the text starts at 8, so
        // marking a step does not shift its line.
        if (line.Marked)
            P->fillRect(QRect(r.left(), r.top() + Scale(2), Scale(4), r.height() - Scale(4)),
                        ToQColor(c.Warning));
        P->setPen(text);
        P->setFont(Option.font);
        const int h = QFontMetrics(Option.font).height();
        P->drawText(QRect(r.left() + Scale(8), r.top() + (r.height() - h) / 2, r.width() - Scale(8), h),
                    Qt::AlignLeft | Qt::AlignVCenter, QStr(line.Text));
        P->restore();
    }
    // The height is fixed at 20 design pixels whatever the font. All rows being equal is what
    // allows setUniformItemSizes on the list, where Qt measures one item and uses the result for
    // the rest.
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        return QSize(QStyledItemDelegate::sizeHint(Option, Index).width(), Scale(20));
    }

private:
    TSequencePanelView& View;
};

TSequencePanelView::TSequencePanelView(QObject* Owner, QWidget* AHost, TSeqHost& SeqHost,
                                       TSeqPanelView* Prompts)
    : QObject(Owner), Host(AHost), FPrompts(Prompts) {
    // The model comes first because the bindings below keep pointers into its StepCtl, TargetCtl
    // and OptionCtl; those structs must stay at the same address while the view lives. The model
    // receives this view before any control exists, so the methods it may call back have to cope
    // with a half-built page.
    FModel = std::make_unique<TSequencePanel>(SeqHost, *this);
    TSequencePanel& m = *FModel;
    TSeqStepControls& sc = m.StepCtl;
    TSeqTargetControls& tc = m.TargetCtl;
    TSeqOptionControls& oc = m.OptionCtl;

    // Sequence: run controls.
    QWidget* s = NewSection(Translate("Sequence"));
    // y is the running top edge in design pixels and starts again at 4 in each section. Screen
    // scaling is applied when a control is placed, so only unscaled numbers may be added to y.
    int y = 4;
    btnStart = Button(s, Translate("Start"), 8, y, 88, [this] { FModel->StartClicked(); });
    SetBold(btnStart);
    btnPause = Button(s, Translate("Pause"), 100, y, 88, [this] { FModel->PauseClicked(); });
    btnStop = Button(s, Translate("Stop"), 192, y, 88, [this] { FModel->StopClicked(); });
    y += 34;
    // The confirmation panel is hidden at first but its 68 pixels stay reserved, so the status and
    // progress lines do not jump when ControlsChanged shows it.
    pnlConfirm = Geo(new QWidget(s), 8, y, 274, 64);
    lblConfirm = Geo(new QLabel(pnlConfirm), 0, 0, 274, 32);
    lblConfirm->setProperty("zorvAutoSize", false);
    lblConfirm->setWordWrap(true);
    lblConfirm->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetBold(lblConfirm);
    btnConfirm = Button(pnlConfirm, Translate("Continue"), 0, 34, 120, [this] { FModel->ConfirmClicked(); });
    pnlConfirm->hide();
    y += 68;
    lblStatus = Geo(new QLabel(QStr(Translate("Sequence not running.")), s), 8, y, 274, 34);
    lblStatus->setProperty("zorvAutoSize", false);
    lblStatus->setWordWrap(true);
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    y += 36;
    pbProgress = Geo(new QProgressBar(s), 8, y, 274, 14);
    // Progress is counted in thousandths: a model value of 250 fills a quarter of the bar.
    // ControlsChanged clamps to the same limits, so both places must change together.
    pbProgress->setRange(0, 1000);
    pbProgress->setTextVisible(false);
    y += 20;
    lblProgress = Geo(new QLabel(QStr("–"), s), 8, y, 274, 34);
    lblProgress->setProperty("zorvAutoSize", false);
    lblProgress->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    UpdateSection(s);

    // Sequence steps.
    s = NewSection(Translate("Sequence steps"));
    y = 4;
    lbSteps = Geo(new QListWidget(s), 8, y, 274, 144);
    lbSteps->setItemDelegate(new TSeqStepDelegate(*this));
    lbSteps->setUniformItemSizes(true);
    // Row is -1 when the list loses its current item, and FShowing is set when ShowSteps moves the
    // selection; neither is a click. For a real click Act reads the fields while they still hold
    // the values of the step selected before, and only then does the model switch to the new row.
    connect(lbSteps, &QListWidget::currentRowChanged, this, [this](int Row) {
        if (!FShowing && Row >= 0) Act([this, Row] { FModel->ClickStep(Row); });
    });
    y += 150;
    btnStepAdd = Button(s, Translate("Add"), 8, y, 64, [this] { FModel->AddStep(); });
    btnStepCopy = Button(s, Translate("Copy"), 76, y, 58, [this] { FModel->CopyStep(); });
    btnStepRemove = Button(s, Translate("Remove"), 138, y, 64, [this] { FModel->RemoveStep(); });
    btnStepUp = Button(
        s, "▲", 206, y, 36, [this] { FModel->StepUp(); }, Translate("Move the step up"));
    btnStepDown = Button(
        s, "▼", 246, y, 36, [this] { FModel->StepDown(); }, Translate("Move the step down"));
    ShareRowByCaptions({btnStepAdd, btnStepCopy, btnStepRemove, btnStepUp, btnStepDown});
    y += 36;
    chkStepEnabled = Check(s, gStep, Translate("step is enabled"), &sc.Enabled, "", y);
    // The position in this string is the number stored in TypeIndex: Light 0, Dark 1, Flat 2, Bias
    // 3. Translation does not affect it, but reordering or inserting items would give the stored
    // numbers another meaning.
    cbType = List(gStep, &sc.TypeIndex, "Light,Dark,Flat,Bias", "");
    Row(s, Translate("Frame type"), cbType, 158, y);
    // This box is not made by List because its items come from the model and the user may type a
    // name that is not among them. What is bound is therefore the text, not an index.
    auto* filter = new TSeqFilterCombo;
    cbFilter = filter;
    cbFilter->setEditable(true);
    cbFilter->setToolTip(
        QStr(Translate("Filter name in the filter wheel; empty = do not change the filter")));
    // The model is asked to renew its FilterItems first, then the box is refilled from them; the
    // other order would show the former names.
    filter->OnDropDown = [this] {
        FModel->FilterDropDown();
        FilterItemsChanged();
    };
    // sc is itself a reference to the model's struct, so capturing it by reference stays valid
    // after the constructor returns. The text is written only when it differs, because this runs
    // on every refresh and a needless write would move the cursor while the user is typing.
    Bind(
        gStep, cbFilter,
        [this, &sc] {
            if (StdStr(cbFilter->currentText()) != sc.Filter) cbFilter->setEditText(QStr(sc.Filter));
        },
        [this, &sc] { sc.Filter = StdStr(cbFilter->currentText()); });
    // Unlike the textEdited signal used by Edit, this one also fires for changes made by code, so
    // here the FShowing test in Changed is what keeps a refresh from looking like an edit.
    connect(cbFilter, &QComboBox::editTextChanged, this, [this] { Changed(gStep); });
    Row(s, Translate("Filter"), cbFilter, 158, y);
    seExposure = Spin(gStep, &sc.Exposure, 0, 36000, 1, 3,
                      Translate("Exposure [s]; for a flat with automatic exposure the initial estimate"));
    Row(s, Translate("Exposure [s]"), seExposure, 158, y);
    seCount = ISpin(gStep, &sc.Count, 0, 100000, "");
    Row(s, Translate("Count"), seCount, 158, y);
    seGain = ISpin(gStep, &sc.Gain, -1, 100000, Translate("−1 = keep the gain from the Imaging section"));
    Row(s, Translate("Gain"), seGain, 158, y);
    seOffset =
        ISpin(gStep, &sc.Offset, -1, 100000, Translate("−1 = keep the offset from the Imaging section"));
    Row(s, Translate("Offset"), seOffset, 158, y);
    // With "unchanged" at position 0, the index of the other items equals the binning factor, for
    // example 2 for "2 × 2".
    cbBin = List(gStep, &sc.BinIndex, "unchanged,1 × 1,2 × 2,3 × 3,4 × 4", "");
    Row(s, Translate("Binning"), cbBin, 158, y);
    lblSummary = Geo(new QLabel(s), 10, y, 272, 18);
    lblSummary->setProperty("zorvAutoSize", false);
    SetFontColor(lblSummary, ThemeColors.DimText);
    y += 22;
    btnLoad = Button(s, Translate("Load…"), 8, y, 88, [this] { FModel->LoadClicked(); });
    btnSave = Button(s, Translate("Save…"), 100, y, 88, [this] { FModel->SaveClicked(); });
    y += 34;
    UpdateSection(s);

    // Sequence options.
    s = NewSection(Translate("Sequence options"));
    y = 4;
    Row(s, Translate("Object"),
        Edit(gOptions, &oc.Object, Translate("e.g. M57"),
             Translate("Object: into the file names and FITS (OBJECT); centering target (object catalog). ") +
                 Translate("Empty = object from the Capture panel.")),
        170, y);
    Row(s, Translate("Repeat set ×"),
        ISpin(gOptions, &oc.Repeats, 1, 1000, Translate("How many times to go through all steps")), 80, y);
    Row(s, Translate("Order"),
        List(gOptions, &oc.OrderIndex, "by steps,alternating",
             Translate("by steps: all frames of a step, then the next step; ") +
                 Translate("alternating: one frame from each step (e.g. L, R, G, B, L, R…)")),
        170, y);
    Row(s, Translate("File name"),
        Edit(
            gOptions, &oc.FileName, "",
            Translate("File name (the frame number is appended). Tokens as in the Capture panel + {type}. ") +
                Translate("The folder and subfolder are from the Capture panel.")),
        170, y);
    Check(s, gOptions, Translate("confirm frame type change (cover the telescope…)"), &oc.ConfirmTypeChange,
          "", y);
    UpdateSection(s);

    // Sequence targets, then the horizon.
    s = NewSection(Translate("Sequence targets"));
    y = 4;
    lbTargets = Geo(new QListWidget(s), 8, y, 274, 84);
    lbTargets->setToolTip(
        QStr(Translate("Empty list = one object from the Sequence options. With a list the light steps ") +
             Translate("are captured for each target: the first unfinished visible target runs; darks and "
                       "flats at the end.")));
    // Follows the same rule as the step list: a row of -1 and selections made by ShowTargets are
    // ignored, and the target fields are read before the model changes the selected target.
    connect(lbTargets, &QListWidget::currentRowChanged, this, [this](int Row) {
        if (!FShowing && Row >= 0) Act([this, Row] { FModel->ClickTarget(Row); });
    });
    y += 90;
    btnTargetAdd = Button(s, Translate("Add"), 8, y, 88, [this] { FModel->AddTarget(); });
    btnTargetRemove = Button(s, Translate("Remove"), 100, y, 88, [this] { FModel->RemoveTarget(); });
    ShareRowByCaptions({btnTargetAdd, btnTargetRemove});
    btnTargetUp = Button(s, "▲", 206, y, 36, [this] { FModel->TargetUp(); });
    btnTargetDown = Button(s, "▼", 246, y, 36, [this] { FModel->TargetDown(); });
    y += 36;
    Check(s, gTarget, Translate("target is enabled"), &tc.Enabled, "", y);
    edTargetName = Edit(gTarget, &tc.Name, Translate("e.g. M57"),
                        Translate("Name from the object catalog. With coordinates only the name for the "
                                  "files; may stay empty."));
    Row(s, Translate("Object"), edTargetName, 158, y);
    edTargetRA = Edit(gTarget, &tc.RA, Translate("from catalog"),
                      Translate("Right ascension J2000, e.g. 18 53 35, 18:53:35 or 18.893. Empty = position "
                                "from the catalog."));
    Row(s, Translate("RA (J2000)"), edTargetRA, 158, y);
    edTargetDec = Edit(gTarget, &tc.Dec, Translate("from catalog"),
                       Translate("Declination J2000, e.g. +33 01 45, 33:01:45 or 33.03. Empty = position "
                                 "from the catalog."));
    Row(s, Translate("Dec (J2000)"), edTargetDec, 158, y);
    Row(s, Translate("Minimum altitude [°]"),
        Spin(gTarget, &tc.MinAlt, -10, 89, 5, 0,
             Translate("The target is captured only above this altitude")),
        70, y);
    CheckWith(s, gTarget, Translate("capture from (local time)"), &tc.FromOn,
              Edit(gTarget, &tc.From, Translate("hh:mm"), ""), 70, y);
    CheckWith(s, gTarget, Translate("capture until"), &tc.TillOn,
              Edit(gTarget, &tc.Till, Translate("hh:mm"), ""), 70, y);
    // The horizon check box and its points are placed among the targets but belong to the options
    // group. They are read, reported and enabled with the options and do not change when another
    // target is selected.
    Check(s, gOptions, Translate("do not capture behind obstacles (horizon)"), &oc.HorizonOn,
          Translate("Behind an obstacle the sequence waits with tracking off and then returns with GoTo"), y);
    QLineEdit* horizon =
        Edit(gOptions, &oc.Horizon, "0:20, 90:25, 180:15, 270:30",
             Translate("Points azimuth:altitude in degrees, a line is drawn between them; azimuth 0 = north, "
                       "90 = east"));
    horizon->setParent(s);
    Geo(horizon, 8, y, 274, 23);
    y += 29;
    UpdateSection(s);

    // Centering and dithering.
    s = NewSection(Translate("Centering and dithering"));
    y = 4;
    Check(s, gOptions, Translate("at start GoTo + center on the object"), &oc.CenterAtStart,
          Translate("Astrometry (ASTAP): GoTo to the catalog object and centering; ") +
              Translate("the position is then used for dithering and repeated centering"),
          y);
    Row(s, Translate("Center [min]"),
        Spin(gOptions, &oc.RecenterMin, 0, 1440, 5, 0,
             Translate("Re-center after the given number of minutes (0 = no)")),
        80, y);
    Row(s, Translate("Dither every N"),
        ISpin(gOptions, &oc.DitherEvery, 0, 1000,
              Translate("Dithering (small mount shift) after every N light frames; 0 = no")),
        80, y);
    Row(s, Translate("Shift [px]"),
        Spin(gOptions, &oc.DitherPx, 1, 200, 1, 0,
             Translate("Largest shift in frame pixels (needs the focal length – Capture panel → Preview)")),
        80, y);
    Row(s, Translate("Method"),
        List(gOptions, &oc.MethodIndex, "automatic,GoTo,pulses",
             Translate("pulses: short guide pulses, the mount does not move with GoTo and the shifts stay "
                       "around ") +
                 Translate("the starting position; GoTo: slew to the shifted position; automatic: pulses if "
                           "the mount supports them")),
        170, y);
    Row(s, Translate("Settle [s]"),
        Spin(gOptions, &oc.SettleSec, 0, 300, 1, 0,
             Translate("Wait after dithering until the mount settles")),
        80, y);
    Check(s, gOptions, Translate("PHD2 guiding, dithering via PHD2"), &oc.GuideOn,
          Translate("Before light frames guiding starts and waits for settling; before a mount slew ") +
              Translate("it stops. Dithering is then done by PHD2. Connection: Devices panel, Guiding "
                        "sub-tab."),
          y);
    Check(s, gOptions, Translate("write WCS into light frames (ASTAP)"), &oc.SolveFrames,
          Translate("Each saved light frame is solved in the background and ASTAP writes the astrometry ") +
              Translate("into its header; it does not delay the sequence"),
          y);
    UpdateSection(s);

    // Autofocus in the sequence.
    s = NewSection(Translate("Autofocus in the sequence"));
    y = 4;
    Check(s, gOptions, Translate("at start"), &oc.AfAtStart, "", y);
    Check(s, gOptions, Translate("after a filter change"), &oc.AfOnFilter, "", y);
    Check(s, gOptions, Translate("after moving to the next target"), &oc.AfOnTarget, "", y);
    Row(s, Translate("Every [min]"),
        Spin(gOptions, &oc.AfEveryMin, 0, 1440, 10, 0,
             Translate("Autofocus after the given number of minutes (0 = no)")),
        80, y);
    Row(s, Translate("Temperature change [°C]"),
        Spin(gOptions, &oc.AfTempDelta, 0, 20, 0.5, 1,
             Translate("Autofocus when the focuser temperature changes by the given value (0 = no)")),
        80, y);
    Row(s, Translate("AF exposure [s]"),
        Spin(gOptions, &oc.AuxExposure, 0, 600, 0.5, 1,
             Translate("Exposure for autofocus and astrometry; 0 = step exposure. ") +
                 Translate("Autofocus settings (step, number of points) are in the Focuser sub-tab.")),
        80, y);
    UpdateSection(s);

    // Sequence start and end.
    s = NewSection(Translate("Sequence start and end"));
    y = 4;
    const std::string twilight = Translate("Twilight: −6° civil, −12° nautical, −18° astronomical. ") +
                                 Translate("Needs the site location from the mount.");
    CheckWith(s, gOptions, Translate("start at (local time)"), &oc.StartAtOn,
              Edit(gOptions, &oc.StartAt, Translate("hh:mm"),
                   Translate("The sequence waits until the given time (a time already past tonight = "
                             "immediately)")),
              70, y);
    CheckWith(s, gOptions, Translate("start when the Sun is below [°]"), &oc.StartSunOn,
              Spin(gOptions, &oc.StartSunAlt, -30, 10, 1, 0, twilight), 70, y);
    CheckWith(s, gOptions, Translate("start when the target is above [°]"), &oc.StartTgtOn,
              Spin(gOptions, &oc.StartTgtAlt, -10, 89, 5, 0,
                   Translate("Object altitude (from the catalog, otherwise the mount position) above the "
                             "horizon")),
              70, y);
    CheckWith(s, gOptions, Translate("end light frames at"), &oc.StopAtOn,
              Edit(gOptions, &oc.StopAt, Translate("hh:mm"), ""), 70, y);
    CheckWith(s, gOptions, Translate("end at dawn – Sun [°]"), &oc.StopSunOn,
              Spin(gOptions, &oc.StopSunAlt, -30, 10, 1, 0, ""), 70, y);
    CheckWith(s, gOptions, Translate("end when the target drops below [°]"), &oc.StopTgtOn,
              Spin(gOptions, &oc.StopTgtAlt, -10, 89, 5, 0, ""), 70, y);
    Check(s, gOptions, Translate("park the mount at the end"), &oc.ParkAtEnd, "", y);
    Check(s, gOptions, Translate("turn off camera cooling at the end"), &oc.CoolerOffAtEnd, "", y);
    auto* note = new QLabel(
        QStr(Translate("After the light frames end, the sequence finishes darks, biases and flats.")), s);
    note->setProperty("zorvAutoSize", false);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetFontColor(note, ThemeColors.DimText);
    // The width has to be set before heightForWidth can tell how many lines the translated text
    // takes. The label is then made at least 32 design pixels high, and y advances by the real
    // height, converted back from screen pixels, so that UpdateSection includes the whole text.
    note->setGeometry(Scale(10), Scale(y), Scale(272), Scale(32));
    note->resize(note->width(), std::max(note->heightForWidth(note->width()) + Scale(2), Scale(32)));
    y += Unscale(note->height()) + 4;
    UpdateSection(s);

    // Camera cooling.
    s = NewSection(Translate("Camera cooling"));
    y = 4;
    CheckWith(s, gOptions, Translate("cool before start to [°C]"), &oc.CoolOn,
              Spin(gOptions, &oc.CoolTemp, -60, 30, 1, 1,
                   Translate("The cooler turns on right after starting; the first frame only at the "
                             "temperature ±1 °C")),
              70, y);
    Row(s, Translate("Wait at most [min]"),
        Spin(gOptions, &oc.CoolWaitMin, 0, 240, 5, 0,
             Translate("Maximum time to wait for the temperature; then it continues with a warning")),
        70, y);
    UpdateSection(s);

    // Meridian flip.
    s = NewSection(Translate("Meridian flip"));
    y = 4;
    CheckWith(s, gOptions, Translate("flip [min past the meridian]"), &oc.FlipOn,
              Spin(gOptions, &oc.FlipOffsetMin, -30, 60, 1, 0,
                   Translate("A frame that would end after this limit is not started: the sequence waits for "
                             "the limit, ") +
                       Translate("sends GoTo to the same position (the mount flips) and continues")),
              70, y);
    Check(s, gOptions, Translate("center after the flip (astrometry)"), &oc.FlipRecenter, "", y);
    Check(s, gOptions, Translate("autofocus after the flip"), &oc.FlipAf, "", y);
    UpdateSection(s);

    // Flats in the sequence.
    s = NewSection(Translate("Flats in the sequence"));
    y = 4;
    Check(s, gOptions, Translate("automatic flat exposure"), &oc.FlatAuto,
          Translate("Before the flats the exposure is adjusted with test frames so that the mean level ") +
              Translate("is at the target value (±10 %)"),
          y);
    Row(s, Translate("Target level [%]"),
        ISpin(gOptions, &oc.FlatTargetPct, 10, 90,
              Translate("Target mean flat level in % of the range (MaxADU)")),
        80, y);
    Check(s, gOptions, Translate("sky flats (dusk, dawn)"), &oc.FlatSky,
          Translate("The exposure is adjusted after each frame by its level. When the sky is outside ") +
              Translate("the exposure range, the sequence waits; after the timeout the step is skipped."),
          y);
    Row(s, Translate("Max. exposure [s]"),
        Spin(gOptions, &oc.FlatSkyMaxExp, 0.001, 600, 1, 1, Translate("Longest sky flat exposure")), 80, y);
    Row(s, Translate("Wait at most [min]"),
        Spin(gOptions, &oc.FlatSkyWaitMin, 0, 240, 5, 0,
             Translate("How long to wait for the sky to get into the range")),
        80, y);
    UpdateSection(s);

    // Until this point Changed, ControlsChanged and RepaintSteps return at once, because some of
    // the controls they touch were not created yet. The call that follows fills every field from
    // the model for the first time and sets what is enabled.
    FBuilt = true;
    ControlsChanged();
}

// Defined in this source, where TSequencePanel is a complete type, as deleting the model through
// its smart pointer requires.
TSequencePanelView::~TSequencePanelView() = default;

// Each section gets an order number 1000 above the one before, so sections appear in the order of
// creation and there is room between them for others.
QWidget* TSequencePanelView::NewSection(const std::string& Caption) {
    FOrder += 1000;
    QWidget* s = AddSection(Host, Caption, FOrder);
    FSections.push_back(s);
    return s;
}

// A caption at x 10 and its control in the column at 124 design pixels (further right when a
// translated caption is longer).
void TSequencePanelView::Row(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width,
                             int& Y) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->move(Scale(10), Scale(Y + 4));
    l->adjustSize();
    Control->setParent(Parent);
    // Unscaled example: a caption 150 pixels wide moves the control from 124 to 10 + 150 + 6 =
    // 166. A requested width of 170 is then cut to 290 - 166 = 124, so the control ends at the
    // right margin instead of running over it.
    const int left = std::max(Scale(124), l->x() + l->width() + Scale(6));
    Control->setGeometry(left, Scale(Y), std::min(Scale(Width), Scale(290) - left), Scale(23));
    Control->show();
    // Reads the height back after placing, since a control's own minimum may make it taller than
    // the 23 asked for. An ordinary row advances by 29 design pixels.
    Y += std::max(Unscale(Control->height()), 23) + 6;
    FCaptions.emplace_back(Caption, Control);
}

TFlatCheck* TSequencePanelView::Check(QWidget* Parent, TGroup G, const std::string& Caption, bool* Field,
                                      const std::string& Hint, int& Y, int Width) {
    auto* c = Geo(new TFlatCheck(Parent, Caption), 8, Y, Width, 22);
    // The check box has its final width here, so the caption can be measured against it; CheckWith
    // passes a narrower width and may get a smaller font for the same text.
    FitCaption(c);
    if (!Hint.empty()) c->setToolTip(QStr(Hint));
    // Both lambdas keep the raw pointer to the model's field. Show copies the field to the box,
    // Read copies the box to the field, and neither notifies the model; that is left to Changed.
    Bind(
        G, c, [c, Field] { c->SetCheckedQuiet(*Field); }, [c, Field] { *Field = c->Checked(); });
    connect(c, &TFlatCheck::changed, this, [this, G] { Changed(G); });
    FCaptions.emplace_back(Caption, c);
    Y += 26;
    return c;
}

void TSequencePanelView::CheckWith(QWidget* Parent, TGroup G, const std::string& Caption, bool* Field,
                                   QWidget* Control, int W, int& Y) {
    // Puts the control on the same line as its check box, ending at 282. With W = 70 the box spans
    // 8 to 206 and the control starts at 212. Check advances a separate variable, and Y then takes
    // the larger of the two bottoms, here top + 28 rather than top + 26.
    const int top = Y;
    int after = Y;
    Check(Parent, G, Caption, Field, "", after, 268 - W);
    Control->setParent(Parent);
    Geo(Control, 282 - W, top, W, 23);
    Control->show();
    Y = std::max(after, top + 23 + 5);
}

QDoubleSpinBox* TSequencePanelView::Spin(TGroup G, double* Field, double Min, double Max, double Step,
                                         int Decimals, const std::string& Hint) {
    auto* sp = new QDoubleSpinBox;
    // The decimals are set before the range because Qt rounds the limits to the number of decimals
    // in force at that moment.
    sp->setDecimals(Decimals);
    sp->setRange(Min, Max);
    sp->setSingleStep(Step);
    if (!Hint.empty()) sp->setToolTip(QStr(Hint));
    Bind(
        G, sp, [sp, Field] { sp->setValue(*Field); }, [sp, Field] { *Field = sp->value(); });
    // The signal is connected after the range is set, so adjusting the limits cannot report a
    // change. It also fires when Show sets a new value, which Changed filters out through
    // FShowing.
    connect(sp, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, G] { Changed(G); });
    return sp;
}

QSpinBox* TSequencePanelView::ISpin(TGroup G, int32_t* Field, int Min, int Max, const std::string& Hint) {
    auto* sp = new QSpinBox;
    sp->setRange(Min, Max);
    if (!Hint.empty()) sp->setToolTip(QStr(Hint));
    Bind(
        G, sp, [sp, Field] { sp->setValue(*Field); }, [sp, Field] { *Field = sp->value(); });
    connect(sp, qOverload<int>(&QSpinBox::valueChanged), this, [this, G] { Changed(G); });
    return sp;
}

QLineEdit* TSequencePanelView::Edit(TGroup G, std::string* Field, const std::string& Placeholder,
                                    const std::string& Hint) {
    auto* e = new QLineEdit;
    if (!Placeholder.empty()) e->setPlaceholderText(QStr(Placeholder));
    if (!Hint.empty()) e->setToolTip(QStr(Hint));
    Bind(
        G, e,
        [e, Field] {
            // Setting the text moves the cursor to the end and drops the selection, and a refresh
            // follows every keystroke and every tick. Comparing first lets the user edit in the
            // middle of a word.
            if (StdStr(e->text()) != *Field) e->setText(QStr(*Field));
        },
        [e, Field] { *Field = StdStr(e->text()); });
    connect(e, &QLineEdit::textEdited, this, [this, G] { Changed(G); });
    return e;
}

QComboBox* TSequencePanelView::List(TGroup G, int32_t* Field, const std::string& Items,
                                    const std::string& Hint) {
    auto* c = new QComboBox;
    for (const std::string& i : SplitItems(Items))
        c->addItem(QStr(i));
    if (!Hint.empty()) c->setToolTip(QStr(Hint));
    // An index outside the list is shown as the nearest item: with four items, -1 shows the first
    // and 9 the last. The next Read stores the index shown, so the model's field then takes the
    // clamped value.
    Bind(
        G, c, [c, Field] { c->setCurrentIndex(std::clamp(*Field, 0, c->count() - 1)); },
        [c, Field] { *Field = c->currentIndex(); });
    connect(c, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, G] { Changed(G); });
    return c;
}

TFlatButton* TSequencePanelView::Button(QWidget* Parent, const std::string& Caption, int X, int Y, int W,
                                        const std::function<void()>& Action, const std::string& Hint) {
    auto* b = Geo(new TFlatButton(Parent, Caption), X, Y, W, 28);
    if (!Hint.empty()) b->setToolTip(QStr(Hint));
    // The action is copied into the connection, as the function passed in may be a temporary.
    // Going through Act gives each button the same frame: fields read first, page refreshed
    // afterwards.
    connect(b, &TFlatButton::clicked, this, [this, Action] { Act(Action); });
    FCaptions.emplace_back(Caption, b);
    return b;
}

void TSequencePanelView::Bind(TGroup G, QWidget* Control, std::function<void()> Show,
                              std::function<void()> Read) {
    // Bindings are kept in the order of creation, and both ReadGroup and ControlsChanged walk them
    // in that order. A control that is not bound here is neither filled from the model nor enabled
    // by its group.
    FBindings.push_back({G, Control, std::move(Show), std::move(Read)});
}

QWidget* TSequencePanelView::ControlOf(const std::string& Caption) const {
    // Captions are stored as translated, so the search text must be too. Some occur twice, such as
    // "Add" or "Object", and the one built first is returned: the step button and the options
    // field. The control beside a CheckWith box has no entry of its own, and an unknown caption
    // gives null.
    for (const auto& [caption, control] : FCaptions)
        if (caption == Caption) return control;
    return nullptr;
}

void TSequencePanelView::ReadGroup(TGroup G) {
    for (const TBinding& b : FBindings)
        if (b.Group == G) b.Read();
}

void TSequencePanelView::Changed(TGroup G) {
    // Drops signals caused by the view writing to its controls, by construction, or by the model
    // while it is updating itself. Without this a refresh would read half-filled fields back into
    // the model.
    if (FShowing || !FBuilt || FModel->Updating) return;
    // The whole group is read, not just the control that changed, so the model sees a complete set
    // of values when it is notified. The refresh at the end shows what the model made of them,
    // such as a new step line or summary.
    ReadGroup(G);
    if (G == gOptions)
        FModel->OptionsChanged();
    else if (G == gStep)
        FModel->StepChanged();
    else
        FModel->TargetChanged();
    ControlsChanged();
}

void TSequencePanelView::Act(const std::function<void()>& Action) {
    if (FShowing) return;
    // All groups are read so that the action works with what is on the screen, including when
    // starting or saving a sequence. The fields are only copied here; the model's change methods
    // are not called.
    for (TGroup g : {gOptions, gStep, gTarget})
        ReadGroup(g);
    Action();
    ControlsChanged();
}

void TSequencePanelView::Tick() {
    // The page is redrawn after each tick whether or not the model changed, so the Show functions
    // and label updates must be cheap and must not disturb a field being edited.
    FModel->Tick();
    ControlsChanged();
}

void TSequencePanelView::LoadSettings(const TQxCustomIniFile& Ini) {
    FModel->LoadSettings(Ini);
    ControlsChanged();
}

void TSequencePanelView::SaveSettings(TQxCustomIniFile& Ini) {
    // Only the option fields are read again before saving. Step and target edits have already
    // reached the model through Changed, which reads their group at each signal.
    ReadGroup(gOptions);
    FModel->SaveSettings(Ini);
}

void TSequencePanelView::ShowSteps() {
    // The lines are copied before the item count is changed, because the delegate looks them up by
    // row whenever the list paints.
    FLines = FModel->StepLines();
    // The former value is put back at the end instead of false, so a call made during a larger
    // refresh does not end that refresh's protection early.
    const bool wasShowing = FShowing;
    FShowing = true;
    // Rows are added or removed at the end only: going from 5 lines to 3 removes rows 4 and 3.
    // takeItem hands the item over to the caller, so it must be deleted here. All items are empty
    // and interchangeable, so it does not matter which ones go.
    while (lbSteps->count() > int(FLines.size()))
        delete lbSteps->takeItem(lbSteps->count() - 1);
    while (lbSteps->count() < int(FLines.size()))
        lbSteps->addItem(QString());
    if (lbSteps->currentRow() != FModel->SelectedStep) lbSteps->setCurrentRow(FModel->SelectedStep);
    FShowing = wasShowing;
    // Qt sees no change when only FLines differs, so the repaint has to be requested explicitly.
    lbSteps->viewport()->update();
}

void TSequencePanelView::ShowTargets() {
    const std::vector<std::string>& lines = FModel->TargetLines;
    const bool wasShowing = FShowing;
    FShowing = true;
    while (lbTargets->count() > int(lines.size()))
        delete lbTargets->takeItem(lbTargets->count() - 1);
    // Unlike the steps, targets use ordinary items with their own text. Existing items are reused
    // and rewritten only where the line differs, so an unchanged list causes no repaint and keeps
    // its scroll position.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (int(i) >= lbTargets->count()) lbTargets->addItem(QString());
        QListWidgetItem* item = lbTargets->item(int(i));
        if (StdStr(item->text()) != lines[i]) item->setText(QStr(lines[i]));
    }
    if (lbTargets->currentRow() != FModel->SelectedTarget) lbTargets->setCurrentRow(FModel->SelectedTarget);
    FShowing = wasShowing;
}

void TSequencePanelView::RepaintSteps() {
    // Refreshes the step list alone and leaves the edit fields as they are, which makes it much
    // lighter than ControlsChanged.
    if (FBuilt) ShowSteps();
}

void TSequencePanelView::FilterItemsChanged() {
    if (!cbFilter) return;
    // Clearing the box empties its text, and the first item added becomes the current one. The
    // typed name is therefore saved and put back, so "Ha" survives even if it is not among the new
    // items. FShowing keeps the interim texts from being stored as the step's filter.
    const QString text = cbFilter->currentText();
    FShowing = true;
    cbFilter->clear();
    for (const std::string& n : FModel->FilterItems)
        cbFilter->addItem(QStr(n));
    cbFilter->setEditText(text);
    FShowing = false;
}

void TSequencePanelView::ControlsChanged() {
    // The FShowing test also stops recursion: a control that signals while it is being filled
    // cannot start a second refresh inside the first.
    if (!FBuilt || FShowing) return;
    FShowing = true;
    for (const TBinding& b : FBindings)
        b.Show();
    // Cleared before the lists are drawn because ShowSteps and ShowTargets set and restore the
    // flag themselves.
    FShowing = false;
    ShowSteps();
    ShowTargets();

    const TSeqRunControls& r = FModel->Run;
    btnStart->setEnabled(r.StartEnabled);
    btnPause->setEnabled(r.PauseEnabled);
    // An empty caption from the model means no change, so the button keeps the text it has.
    if (!r.PauseCaption.empty()) btnPause->SetCaption(r.PauseCaption);
    btnStop->setEnabled(r.StopEnabled);
    pnlConfirm->setVisible(r.ConfirmVisible);
    SetLabelText(lblConfirm, r.ConfirmText);
    SetFontColor(lblConfirm, ThemeColors.Warning);
    SetLabelText(lblStatus, r.StatusText.empty() ? Translate("Sequence not running.") : r.StatusText);
    // The theme's Text may be the toolkit's default, which must not keep the last run colour.
    QPalette status = lblStatus->palette();
    // The three-way choice falls back to the normal text colour for any state other than good or
    // warning. When the theme gives no colour of its own, the host's palette supplies it; the
    // label's palette could still hold the green or warning colour of the previous state.
    status.setColor(QPalette::WindowText, ToQColor(r.StatusColour == sscGood      ? ThemeColors.Good
                                                   : r.StatusColour == sscWarning ? ThemeColors.Warning
                                                                                  : ThemeColors.Text,
                                                   Host->palette().color(QPalette::WindowText)));
    lblStatus->setPalette(status);
    pbProgress->setValue(std::clamp(r.Progress, 0, 1000));
    SetLabelText(lblProgress, r.ProgressText);
    SetFontColor(lblProgress, ThemeColors.DimText);
    SetLabelText(lblSummary, FModel->Summary);
    SetFontColor(lblSummary, ThemeColors.DimText);

    btnStepAdd->setEnabled(r.StepAdd);
    btnLoad->setEnabled(r.StepLoad);
    btnStepCopy->setEnabled(r.StepCopy);
    btnStepRemove->setEnabled(r.StepRemove);
    btnStepUp->setEnabled(r.StepUp);
    btnStepDown->setEnabled(r.StepDown);
    btnTargetAdd->setEnabled(r.TargetAdd);
    btnTargetRemove->setEnabled(r.TargetRemove);
    btnTargetUp->setEnabled(r.TargetUp);
    btnTargetDown->setEnabled(r.TargetDown);
    // Enabling goes by group alone: the value beside an unchecked CheckWith box stays editable, so
    // a time can be entered before its condition is switched on.
    for (const TBinding& b : FBindings)
        b.Control->setEnabled(b.Group == gOptions ? r.Options
                              : b.Group == gStep  ? r.StepControls
                                                  : r.TargetControls);
}

// ---- dialogs -----------------------------------------------------------------------------------

void TSequencePanelView::ShowMessage(const std::string& Caption, const std::string& Text, bool Error) {
    // When a prompts object was passed to the constructor, it answers this and the following
    // dialogs and no window opens. The view only borrows it, so it must remain valid as long as
    // the view is in use.
    if (FPrompts) return FPrompts->ShowMessage(Caption, Text, Error);
    FlatMessageDlg(Caption, Text, Error ? mtError : mtWarning, mbOK);
}

bool TSequencePanelView::AskYesNo(const std::string& Caption, const std::string& Text) {
    if (FPrompts) return FPrompts->AskYesNo(Caption, Text);
    // Only an explicit Yes returns true; closing the dialog in any other way counts as No.
    return FlatMessageDlg(Caption, Text, mtConfirmation, mbYes | mbNo) == mrYes;
}

bool TSequencePanelView::OpenFile(const std::string& Title, const std::string& Filter,
                                  const std::string& Folder, std::string& Path) {
    if (FPrompts) return FPrompts->OpenFile(Title, Filter, Folder, Path);
    TFlatOpenDialog d;
    d.Title = Title;
    d.Filter = Filter;
    d.InitialDir = Folder;
    d.Options = ofFileMustExist;
    // Cancelling returns before Path is assigned, so the caller's value survives. Otherwise Path
    // takes the chosen name, and the result is false if that name is empty.
    if (!d.Execute()) return false;
    Path = d.FileName;
    return !Path.empty();
}

bool TSequencePanelView::SaveFile(const std::string& Title, const std::string& Filter,
                                  const std::string& DefaultExt, const std::string& Folder,
                                  const std::string& FileName, std::string& Path) {
    // Same contract as OpenFile: the caller may use Path only when true is returned. FileName is
    // the name offered at first, not the result.
    if (FPrompts) return FPrompts->SaveFile(Title, Filter, DefaultExt, Folder, FileName, Path);
    TFlatSaveDialog d;
    d.Title = Title;
    d.Filter = Filter;
    d.DefaultExt = DefaultExt;
    d.InitialDir = Folder;
    d.FileName = FileName;
    if (!d.Execute()) return false;
    Path = d.FileName;
    return !Path.empty();
}
