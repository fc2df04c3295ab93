/*
 * Shows the image histogram with the stretch panel beside or below it, and turns mouse and control
 * input into calls on a shared TStretchModel. Values come back through SyncControls, which writes
 * the model's state into the widgets while FSyncing is set, so that the value handlers do not take
 * it for user input. The constructor puts the controls at their design places, BuildStretchPage
 * records those places and moves the controls into tabs, and later layout works from the recorded
 * numbers. The page's resize places the panel and the histogram; a resize of the Colors box lays
 * out the rows inside it.
 */
#include "uHistogramPage.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

#include "uFlatCtrls.h"
#include "uPreviewWidget.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// A scroll box whose resize runs a handler (the Colors tab lays its rows out again).
class TResizeBox : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Empty until BuildStretchPage sets it, hence the test before the call.
    std::function<void()> OnResize;

protected:
    void resizeEvent(QResizeEvent* E) override {
        // The base class first fits the content widget to the viewport; the handler then measures
        // and moves the rows in it.
        QScrollArea::resizeEvent(E);
        if (OnResize) OnResize();
    }
};

// Runs a model call from an event handler or slot and drops a std::exception, which must not
// travel through Qt's event loop. What the call did before it threw stays done, and a variable it
// was to assign keeps its earlier value. Exceptions not derived from std::exception still pass
// through.
template <class F> void Guard(F&& Fn) {
    try {
        Fn();
    } catch (const std::exception&) {
    }
}

// A design-form control: named and placed at its design rectangle, scaled.
template <class W> W* Placed(W* Control, const char* Name, int X, int Y, int Width, int Height) {
    Control->setObjectName(Name);
    Control->setGeometry(Scale(X), Scale(Y), Scale(Width), Scale(Height));
    return Control;
}

// Numbers the buttons for HistMouseDown: left is 1, right is 2, the middle and all further buttons
// are 3.
int32_t ButtonOf(Qt::MouseButton B) {
    return B == Qt::LeftButton ? 1 : B == Qt::RightButton ? 2 : 3;
}

// Fills Page with a frameless scroll box and returns the empty widget inside it through Host; the
// box owns that widget. Resizing, when given, receives the same box by its own type, because the
// returned QScrollArea pointer does not expose OnResize.
QScrollArea* NewBox(QWidget* Page, QWidget*& Host, TResizeBox** Resizing = nullptr) {
    auto* box = new TResizeBox(Page);
    box->setFrameShape(QFrame::NoFrame);
    // The host follows the viewport's size but does not go below its own minimum height.
    // LayoutStretchPanel sets that minimum from the lowest shown row, and this is what makes the
    // Colors tab scroll.
    box->setWidgetResizable(true);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Host = new QWidget();
    box->setWidget(Host);
    auto* l = new QVBoxLayout(Page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(box);
    if (Resizing) *Resizing = box;
    return box;
}

} // namespace

// ---- histogram box ---------------------------------------------------------------------------

THistBox::THistBox(QWidget* Parent, TStretchModel& Model) : QWidget(Parent), M(Model) {
    setObjectName("pbHist");
    // Qt does not clear the box before a paint event, so the display list has to cover all of it
    // or old pixels would stay.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Move events must also arrive with no button held, or the cursor would not change while the
    // mouse just hovers.
    setMouseTracking(true);
    setToolTip(
        QStr(Translate("Sliders: black, mid, white.") + "\n" +
             Translate("Dragging a channel curve (or with the right button anywhere) shifts the channel "
                       "right and left.")));
}

// Sets the model's size first, as paintEvent does, because HistPaint draws for HistW and HistH;
// the texts then match a paint at the present size. The method is const but still writes to the
// model, which M allows as a reference.
std::vector<TPaintedText> THistBox::PaintedTexts() const {
    M.HistW = width();
    M.HistH = height();
    return DisplayListTexts(M.HistPaint(), size());
}

void THistBox::paintEvent(QPaintEvent*) {
    // Read through PaintCount, which lets a caller tell whether the box has been painted again.
    ++FPaintCount;
    // The size is handed over on each paint and mouse press, so the box needs no resize handler of
    // its own.
    M.HistW = width();
    M.HistH = height();
    QPainter p(this);
    PaintDisplayList(p, M.HistPaint());
}

void THistBox::mousePressEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    // The position is in widget pixels, so the model needs the box's present size to match it with
    // the sliders and curves.
    M.HistW = width();
    M.HistH = height();
    Guard([&] { M.HistMouseDown(ButtonOf(E->button()), p.x(), p.y()); });
}

// HistMouseMove gets the position without any button state, so the model knows of a drag just from
// the HistMouseDown before it and the HistMouseUp after it.
void THistBox::mouseMoveEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    // Stays 0, which gives the arrow, when the model call throws and Guard drops the exception.
    int32_t cursorKind = 0;
    Guard([&] { cursorKind = M.HistMouseMove(p.x(), p.y()); });
    const Qt::CursorShape s = cursorKind == 1   ? Qt::SizeHorCursor
                              : cursorKind == 2 ? Qt::SplitHCursor
                                                : Qt::ArrowCursor;
    // Moves come in quick succession, so the cursor is set just when its shape differs.
    if (cursor().shape() != s) setCursor(s);
}

// Called for the release of whichever button, even while another one is still held; neither button
// nor position is passed on.
void THistBox::mouseReleaseEvent(QMouseEvent*) {
    Guard([&] { M.HistMouseUp(); });
}

// ---- the page --------------------------------------------------------------------------------

THistogramPage::THistogramPage(QWidget* Parent, TStretchModel& Model) : QWidget(Parent), M(Model) {
    setObjectName("HistogramPage");
    pnlStretch = new QWidget(this);
    pnlStretch->setObjectName("pnlStretch");
    // The stretch controls sit at fixed places up to the stretch caption's right edge: a tile
    // narrower than that (a narrow window at a large GUI scale) would cut them.
    setMinimumWidth(Scale(276));
    // The design form's controls at their design places (design pixels); BuildStretchPage moves
    // them into the tabs.
    chkAuto = Placed(new TFlatCheck(pnlStretch, Translate("Auto stretch")), "chkAuto", 8, 8, 120, 22);
    chkHistZoom =
        Placed(new TFlatCheck(pnlStretch, Translate("Histogram zoom")), "chkHistZoom", 132, 8, 130, 22);
    chkBalance =
        Placed(new TFlatCheck(pnlStretch, Translate("Balance colors")), "chkBalance", 8, 36, 126, 22);
    cbHistChan = Placed(new QComboBox(pnlStretch), "cbHistChan", 140, 36, 110, 22);
    // The order fixes the indexes passed to HistChanChange: 0 is All, 1 to 3 are R, G and B.
    cbHistChan->addItems({QStr(Translate("All")), "R", "G", "B"});
    btnStretchLinear =
        Placed(new TFlatButton(pnlStretch, Translate("Linear")), "btnStretchLinear", 8, 64, 80, 26);
    // The x of 0 is provisional: BuildStretchPage puts the button to the right of
    // btnStretchLinear.
    btnViewUndo = Placed(new TFlatButton(pnlStretch, Translate("Undo")), "btnViewUndo", 0, 64, 80, 26);
    btnViewUndo->setToolTip(QStr(Translate("Undo the last change of the display: stretch, channel levels and "
                                           "shifts, color balance, enhancement of the stack.")));
    // SyncControls enables it from the model's UndoEnabled.
    btnViewUndo->setEnabled(false);
    lblStretch = Placed(new QLabel(pnlStretch), "lblStretch", 8, 96, 254, 36);
    btnShiftReset =
        Placed(new TFlatButton(pnlStretch, Translate("Default")), "btnShiftReset", 8, 100, 80, 26);
    btnShiftReset->setToolTip(QStr(Translate("Resets the shift of all channels to zero.")));
    seColorR = Placed(new QDoubleSpinBox(pnlStretch), "seColorR", 128, 130, 62, 24);
    lblColorR = Placed(new QLabel("R", pnlStretch), "lblColorR", 114, 133, 12, 18);
    lblColorB = Placed(new QLabel("B", pnlStretch), "lblColorB", 196, 133, 12, 18);
    seColorB = Placed(new QDoubleSpinBox(pnlStretch), "seColorB", 210, 130, 62, 24);
    // Both gains run from 0.10 to 10.00 in steps of 0.05. The start value is set before the signal
    // is connected, so it is not reported as a change.
    for (QDoubleSpinBox* se : {seColorR, seColorB}) {
        se->setRange(0.1, 10);
        se->setSingleStep(0.05);
        se->setDecimals(2);
        se->setValue(1);
        // The gains do not go through the model. The callback carries no value, so its receiver
        // has to read the spin boxes, and it may be unset.
        connect(se, &QDoubleSpinBox::valueChanged, this, [this] {
            if (!FSyncing && OnStackGainChange) OnStackGainChange();
        });
    }
    // Creates FBalanceGroup, so it has to run before that group's clicked signal is connected
    // below.
    BuildStretchPage();

    pbHist = new THistBox(this, M);

    // Setting a widget from the model can emit the same signal as a click. Without the FSyncing
    // test here and in the handlers below, SyncControls would send the model its own values back
    // as user actions.
    connect(chkAuto, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Guard([&] { M.AutoStretchChange(chkAuto->Checked()); });
    });
    connect(chkHistZoom, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Guard([&] { M.HistZoomChange(chkHistZoom->Checked()); });
    });
    connect(chkBalance, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Guard([&] { M.BalanceChange(chkBalance->Checked()); });
    });
    connect(cbHistChan, &QComboBox::currentIndexChanged, this, [this](int I) {
        if (!FSyncing) Guard([&] { M.HistChanChange(I); });
    });
    // The push buttons need no FSyncing test, because SyncControls does not click them.
    connect(btnStretchLinear, &TFlatButton::clicked, this, [this] { Guard([&] { M.ResetStretchClick(); }); });
    connect(btnViewUndo, &TFlatButton::clicked, this, [this] { Guard([&] { M.ViewUndoClick(); }); });
    connect(btnShiftReset, &TFlatButton::clicked, this, [this] { Guard([&] { M.ShiftResetClick(); }); });
    connect(FBalanceGroup, &TFlatRadioGroup::clicked, this, [this] {
        if (!FSyncing) Guard([&] { M.BalanceMethodClick(FBalanceGroup->ItemIndex()); });
    });
    SyncControls();
}

// Runs once, from the constructor. The measuring has to come first: the steps after it move the
// very controls whose design rows LayoutStretchPanel and the Stretch tab are built on.
void THistogramPage::BuildStretchPage() {
    // 1. The rows as designed, before anything moves.
    FT0 = chkAuto->y();
    // With FT0, the three rows lie at 8, 36 and 64 design pixels.
    FT1 = chkBalance->y();
    FT2 = btnStretchLinear->y();
    // Gaps against the red spin box, passed on to the layout function. In design pixels both
    // labels sit 133 - 130 = 3 lower, and the blue spin box is level with it.
    FOffColorR = lblColorR->y() - seColorR->y();
    FOffColorB = lblColorB->y() - seColorR->y();
    FOffSeColorB = seColorB->y() - seColorR->y();
    FOffHistChan = cbHistChan->y() - chkBalance->y();
    // 2. The tabs.
    FStretchTabs = new TFlatPages(pnlStretch);
    FStretchTabs->setObjectName("FStretchTabs");
    QWidget* stretchPage = FStretchTabs->AddPage(Translate("Stretch"));
    FColorTab = FStretchTabs->AddPage(Translate("Colors"));
    QWidget* enhancePage = FStretchTabs->AddPage(Translate("Enhance"));
    connect(FStretchTabs, &TFlatPages::changed, this, [this] {
        const int i = FStretchTabs->ActiveIndex();
        // Remembers the open tab for SyncControls. Stretch (0) becoming active while Colors (1) is
        // hidden is not recorded, so a remembered 1 survives a fall back to Stretch and Colors can
        // open again when it returns.
        if (!(i == 0 && !FStretchTabs->TabVisible(1))) FStretchTab = i;
    });
    // 3. Stretch tab.
    for (QWidget* w :
         std::initializer_list<QWidget*>{chkAuto, chkHistZoom, btnStretchLinear, btnViewUndo, lblStretch})
        w->setParent(stretchPage);
    // The two checks share their row while their captions fit it; longer captions (a translation,
    // a larger GUI scale) put the zoom check on a row of its own and move the rows below down.
    const auto need = [](TFlatCheck* C) { return Scale(22) + TextWidthOf(C, C->Caption()); };
    int below = 0;
    // In design pixels the zoom check ends at 132 + 130 = 262, and the fixed parts take 8 + 22 + 6
    // + 22 = 58, so both checks share the row while their captions together need at most 204.
    if (chkAuto->x() + need(chkAuto) + Scale(6) + need(chkHistZoom) > chkHistZoom->geometry().right() + 1) {
        // One row step, 36 - 8 = 28 design pixels, which is added to the rows below as well.
        below = FT1 - FT0;
        chkHistZoom->setGeometry(chkAuto->x(), FT0 + below, need(chkHistZoom), chkHistZoom->height());
    }
    chkAuto->resize(std::max(chkAuto->width(), need(chkAuto)), chkAuto->height());
    btnStretchLinear->move(btnStretchLinear->x(), FT1 + below);
    // QRect::right() is the last pixel inside, x + width - 1, hence the + 1. In design pixels the
    // button lands at 8 + 80 + 6 = 94.
    btnViewUndo->move(btnStretchLinear->geometry().right() + 1 + Scale(6), FT1 + below);
    // The caption takes the row the buttons have just left and keeps half of its design height, 36
    // / 2 = 18.
    lblStretch->setGeometry(lblStretch->x(), FT2 + below, lblStretch->width(), lblStretch->height() / 2);
    // 4. Enhance tab: the enhancement's controls join its scroll box.
    FEnhanceBox = NewBox(enhancePage, FEnhanceHost);
    // 5. Colors tab.
    QWidget* colorHost = nullptr;
    TResizeBox* box = nullptr;
    FColorBox = NewBox(FColorTab, colorHost, &box);
    const int left = chkBalance->x();
    FColorLabel = new QLabel(QStr(Translate("Color correction")), colorHost);
    FColorLabel->setObjectName("lblColorCorrection");
    FColorLabel->move(left, 0);
    FColorLabel->adjustSize();
    // 140 + 110 = 250 design pixels. It is stored now because LayoutStretchPanel changes the
    // list's width later, and its input must not depend on its own earlier result.
    FRightEdge = cbHistChan->geometry().right() + 1;
    FBalanceGroup = new TFlatRadioGroup(colorHost);
    FBalanceGroup->setObjectName("FBalanceGroup");
    FBalanceGroup->SetColumns(3);
    // The order fixes the indexes that BalanceMethodClick receives and BalanceGroupIndex holds: 0
    // Background, 1 Star, 2 Off.
    FBalanceGroup->SetItems({Translate("Background"), Translate("Star"), Translate("Off")});
    FBalanceGroup->SetItemIndex(1);
    // Three items in three columns make one row: 22 design pixels with 4 above and below.
    // LayoutStretchPanel replaces the top and the width.
    FBalanceGroup->setGeometry(left, 0, FRightEdge - left, Scale(4) + Scale(22) + Scale(4));
    FBalanceGroup->setToolTip(QStr(
        Translate("How the color channels are matched:") + "\n" +
        Translate("Background – the R and B background peaks are shifted to G;") + "\n" +
        Translate(
            "Star – the background is matched and the average star will be white (for the RGB stack also "
            "the channel gains from star flux);") +
        "\n" +
        Translate("Off – channels as they are (Balance colors and the channel choice are turned off).") +
        "\n" +
        Translate(
            "Changes only the display, for the RGB stack also the channel composition. Without \"Balance "
            "colors\" the method is applied once.")));
    for (QWidget* w : std::initializer_list<QWidget*>{chkBalance, cbHistChan, btnShiftReset, lblColorR,
                                                      seColorR, lblColorB, seColorB})
        w->setParent(colorHost);
    btnShiftReset->move(left, btnShiftReset->y());
    FStackGainLabel = new QLabel(QStr(Translate("RGB stack gain")), colorHost);
    FStackGainLabel->setObjectName("FStackGainLabel");
    FStackGainLabel->setToolTip(QStr(Translate(
        "Manual fine-tuning of channels R and B against G when combining from filters (RGB Live stack).")));
    FStackGainLabel->move(left, 0);
    FStackGainLabel->adjustSize();
    FShiftLabel = new QLabel(colorHost);
    FShiftLabel->setObjectName("FShiftLabel");
    // One text line high even while the text is empty, so adjustSize in SyncControls changes just
    // the width and the layout gets a steady row height.
    FShiftLabel->setFixedHeight(FShiftLabel->fontMetrics().height());
    chkBalance->setToolTip(
        QStr(Translate("Continuously balances colors on every frame with the selected method.") + "\n" +
             Translate("Off: the balance stays as it is. Manual adjustment of a channel turns "
                       "balancing off.")));
    // Set last, when all the controls the layout reads exist. A vertical scroll bar that appears
    // or goes also changes the viewport's width and so runs this again.
    box->OnResize = [this] { LayoutStretchPanel(); };
}

// Gathers the measured places and the visibility of the Colors controls, lets a free function of
// the same name compute the rows, and moves the widgets there. It runs on a resize of the Colors
// box and from SyncControls after the visibility has changed.
void THistogramPage::LayoutStretchPanel() {
    // This label is created near the end of BuildStretchPage; while it is null, other controls
    // used below may not exist either.
    if (!FShiftLabel) return;
    TColorsLayoutIn in;
    in.T0 = FT0;
    in.T1 = FT1;
    in.RightEdge = FRightEdge;
    // The viewport's width leaves out a shown vertical scroll bar, so the rows do not run under
    // it.
    in.ClientWidth = FColorBox->viewport()->width();
    in.GroupLeft = FBalanceGroup->x();
    in.HistChanLeft = cbHistChan->x();
    in.LabelHeight = FColorLabel->height();
    in.GroupHeight = FBalanceGroup->height();
    in.OffHistChan = FOffHistChan;
    in.OffColorR = FOffColorR;
    in.OffColorB = FOffColorB;
    in.OffSeColorB = FOffSeColorB;
    // isHidden reflects what was set on the control itself; isVisible would also be false whenever
    // another tab is open.
    in.BalanceVisible = !chkBalance->isHidden();
    in.StackGainVisible = !seColorR->isHidden();
    in.ShiftResetLeft = btnShiftReset->x();
    in.ShiftResetWidth = btnShiftReset->width();
    in.ShiftResetHeight = btnShiftReset->height();
    in.ShiftLabelHeight = FShiftLabel->height();
    // The leading :: picks the free function; without it the name would mean this method.
    const TColorsLayout o = ::LayoutStretchPanel(in, [](int32_t V) { return int32_t(Scale(V)); });
    FBalanceGroup->setGeometry(FBalanceGroup->x(), o.GroupTop, std::max(1, int(o.GroupWidth)),
                               FBalanceGroup->height());
    cbHistChan->resize(std::max(1, int(o.HistChanWidth)), cbHistChan->height());
    FColorLabel->move(FColorLabel->x(), o.LabelTop);
    // A negative top marks a row that is not placed, and its controls stay where they are.
    if (o.BalanceTop >= 0) {
        chkBalance->move(chkBalance->x(), o.BalanceTop);
        cbHistChan->move(cbHistChan->x(), o.HistChanTop);
    }
    if (o.SeColorRTop >= 0) {
        seColorR->move(seColorR->x(), o.SeColorRTop);
        lblColorR->move(lblColorR->x(), o.LblColorRTop);
        lblColorB->move(lblColorB->x(), o.LblColorBTop);
        seColorB->move(seColorB->x(), o.SeColorBTop);
        FStackGainLabel->move(FStackGainLabel->x(), o.StackGainTop);
    }
    btnShiftReset->move(btnShiftReset->x(), o.ShiftResetTop);
    FShiftLabel->move(o.ShiftLabelLeft, o.ShiftLabelTop);
    int bottom = 0;
    // Measured after the moves above. Hidden controls do not count, so scrolling ends at the last
    // shown row.
    for (QWidget* w : FColorBox->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isHidden()) bottom = std::max(bottom, w->geometry().bottom() + 1);
    FColorBox->widget()->setMinimumHeight(bottom + Scale(6));
}

// Measured on the Stretch tab, which has no scroll box and so cannot do with less. With both
// checks on one row this is 64 + 18 + 6 = 88 design pixels, and 29 more with the tabs shown, 117
// in all.
int THistogramPage::LeastHeight() const {
    return lblStretch->geometry().bottom() + 1 + Scale(6) + (FStretchTabs->ShowTabs() ? Scale(29) : 0);
}

// Starts from the Stretch tab's height and raises it to the lowest shown control of the other two
// tabs. It reads current positions, so the Colors rows have to be laid out before the call.
int THistogramPage::NeededHeight() const {
    int n = lblStretch->geometry().bottom() + 1 + Scale(6);
    for (QWidget* w : FEnhanceHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isHidden()) n = std::max(n, w->geometry().bottom() + 1 + Scale(6));
    for (QWidget* w : FColorBox->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isHidden()) n = std::max(n, w->geometry().bottom() + 1 + Scale(6));
    return n + (FStretchTabs->ShowTabs() ? Scale(29) : 0);
}

// Places the panel and the histogram for the page's present size. The minimum height is written
// just when it differs, because changing it can resize the page and lead back here.
void THistogramPage::HistogramPageResize() {
    // Below a page shorter than the stretch panel's least height the histogram would shrink to a
    // few rows that cut its caption: the page keeps room for the caption's two lines and some
    // histogram under them.
    if (const int least = LeastHeight() + Scale(50); minimumHeight() != least) setMinimumHeight(least);
    const THistPagePlace p = ::HistogramPageResize(width(), height(), NeededHeight(), LeastHeight(),
                                                   [](int32_t V) { return int32_t(Scale(V)); });
    FBeside = p.Beside;
    FPanelSize = p.Size;
    // Size is the panel's width when it stands beside the histogram and its height when it lies
    // below. The histogram gets the rest, and never less than 0: a page 1000 wide with a Size of
    // 276 leaves it 724.
    if (p.Beside) {
        pnlStretch->setGeometry(width() - p.Size, 0, p.Size, height());
        pbHist->setGeometry(0, 0, std::max(0, width() - p.Size), height());
    } else {
        pnlStretch->setGeometry(0, height() - p.Size, width(), p.Size);
        pbHist->setGeometry(0, 0, width(), std::max(0, height() - p.Size));
    }
    // pnlStretch has no layout of its own, so the tabs are fitted to it by hand.
    FStretchTabs->setGeometry(0, 0, pnlStretch->width(), pnlStretch->height());
}

void THistogramPage::resizeEvent(QResizeEvent* E) {
    QWidget::resizeEvent(E);
    HistogramPageResize();
}

void THistogramPage::SyncControls() {
    FSyncing = true;
    const TStretchControls& c = M.Controls;
    chkAuto->SetCheckedQuiet(c.Auto);
    chkHistZoom->SetCheckedQuiet(c.HistZoom);
    chkBalance->SetCheckedQuiet(c.Balance);
    chkBalance->setEnabled(c.BalanceEnabled);
    cbHistChan->setEnabled(c.BalanceEnabled);
    // Rewriting an unchanged index is avoided here and for the balance group below.
    if (cbHistChan->currentIndex() != c.HistChanIndex) cbHistChan->setCurrentIndex(c.HistChanIndex);
    if (FBalanceGroup->ItemIndex() != c.BalanceGroupIndex) FBalanceGroup->SetItemIndex(c.BalanceGroupIndex);
    if (lblStretch->text() != QStr(c.StretchLabel)) lblStretch->setText(QStr(c.StretchLabel));
    if (FShiftLabel->text() != QStr(c.ShiftLabel)) {
        FShiftLabel->setText(QStr(c.ShiftLabel));
        FShiftLabel->adjustSize();
    }
    btnViewUndo->setEnabled(c.UndoEnabled);
    for (QWidget* w : std::initializer_list<QWidget*>{chkAuto, chkHistZoom, chkBalance})
        w->update();
    // Values are copied on each call, but visibility and rows are redone just when the model's
    // generation differs from the last one handled. FLayoutGeneration starts at -1, so a model
    // counting from 0 gets the full pass on the constructor's call.
    if (c.LayoutGeneration != FLayoutGeneration) {
        FLayoutGeneration = c.LayoutGeneration;
        for (QWidget* w : std::initializer_list<QWidget*>{chkBalance, cbHistChan, btnShiftReset, FShiftLabel})
            w->setVisible(c.ColorVisible);
        for (QWidget* w :
             std::initializer_list<QWidget*>{FStackGainLabel, lblColorR, seColorR, lblColorB, seColorB})
            w->setVisible(c.StackColorVisible);
        // Has to follow the setVisible calls, since the layout asks isHidden, and to precede
        // HistogramPageResize, since NeededHeight measures the rows placed here.
        LayoutStretchPanel();
        // The tabs' changed handler does not test FSyncing, so a tab switch caused here reaches it
        // too; its own condition protects the remembered tab.
        FStretchTabs->SetTabVisible(1, c.ColorTabVisible);
        if (FStretchTab >= 0 && FStretchTab < FStretchTabs->PageCount() &&
            FStretchTabs->TabVisible(FStretchTab))
            FStretchTabs->SetActiveIndex(FStretchTab);
        // Beside the histogram the panel has the page's full height whatever its rows need; below
        // it, the height follows NeededHeight and has to be worked out again.
        if (!FBeside) HistogramPageResize();
    }
    FSyncing = false;
}
