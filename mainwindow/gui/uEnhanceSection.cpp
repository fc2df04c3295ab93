/*
 * Builds the rows of enhancement controls and keeps them in step with the fields of
 * TEnhanceControl. A user's change runs through Changed, which copies the widgets into the fields
 * and calls EnhanceChange; ShowFields goes the other way with FSyncing set, so that the two do not
 * feed each other. TEnhanceBinding creates the control and its view and links them to the live
 * stack and to the stretch model's enhancement slot. Its destructor undoes these links before its
 * members go.
 */
#include "uEnhanceSection.h"

#include <QDoubleSpinBox>
#include <QLabel>

#include <algorithm>

#include "uFlatCtrls.h"
#include "uMainController.h"
#include "uMainView.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// The label is sized to its text here because the section's layout reads its width and height
// directly.
QLabel* NewLabel(QWidget* Parent, const char* Name, const std::string& Caption) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->setObjectName(Name);
    l->adjustSize();
    return l;
}

TFlatTrack* NewTrack(QWidget* Parent, const char* Name) {
    auto* t = new TFlatTrack(Parent);
    t->setObjectName(Name);
    t->SetMin(0);
    t->SetMax(100);
    return t;
}

// With keyboard tracking off, a typed number is reported when editing ends rather than at each
// keystroke, so half-typed values do not start an enhancement.
QDoubleSpinBox* NewShift(QWidget* Parent, const char* Name) {
    auto* s = new QDoubleSpinBox(Parent);
    s->setObjectName(Name);
    s->setRange(-10, 10);
    s->setSingleStep(0.1);
    s->setDecimals(1);
    s->setKeyboardTracking(false);
    return s;
}

} // namespace

TEnhanceSectionView::TEnhanceSectionView(TEnhanceControl& Ctl, QWidget* Parent,
                                         std::function<void(const std::string&)> Log)
    : QWidget(Parent), FCtl(Ctl), FLog(std::move(Log)) {
    setObjectName("EnhanceSection");
    lblSharp0 = NewLabel(this, "lblSharp0", Translate("Sharpen fine"));
    lblSharp1 = NewLabel(this, "lblSharp1", Translate("Sharpen medium"));
    lblSharp2 = NewLabel(this, "lblSharp2", Translate("Sharpen coarse"));
    lblShiftR = NewLabel(this, "lblShiftR", Translate("R shift X / Y [px]"));
    lblShiftB = NewLabel(this, "lblShiftB", Translate("B shift X / Y [px]"));
    lblHalo = NewLabel(this, "lblHalo", Translate("Color halo [%]"));
    tbSharp0 = NewTrack(this, "tbSharp0");
    tbSharp1 = NewTrack(this, "tbSharp1");
    tbSharp2 = NewTrack(this, "tbSharp2");
    tbPlanetHalo = NewTrack(this, "tbPlanetHalo");
    chkPlanetRGB = new TFlatCheck(this, Translate("align colors (dispersion)"));
    chkPlanetRGB->setObjectName("chkPlanetRGB");
    seShiftRX = NewShift(this, "seShiftRX");
    seShiftRY = NewShift(this, "seShiftRY");
    seShiftBX = NewShift(this, "seShiftBX");
    seShiftBY = NewShift(this, "seShiftBY");

    // Rows of a caption column and a control column, as wide as the longest caption.
    int column = 0;
    for (QLabel* l : {lblSharp0, lblSharp1, lblSharp2, lblShiftR, lblShiftB, lblHalo})
        column = std::max(column, l->width());
    const int left = Scale(8), x1 = left + column + Scale(8), row = Scale(30), spin = Scale(64);
    // A track is at least as wide as two spins and their gap, so both kinds of row end at the same
    // edge. If Scale left the numbers unchanged, this would be max(120, 2 * 64 + 6) = 134.
    const int trackW = std::max(Scale(120), 2 * spin + Scale(6));
    int y = Scale(4);
    // Centres the caption on the control's height and moves y one row down, so the order of the
    // calls is the order on screen.
    auto place = [&](QLabel* L, QWidget* Control, int Height) {
        L->move(left, y + (Height - L->height()) / 2);
        Control->setGeometry(x1, y, trackW, Height);
        y += row;
    };
    place(lblSharp0, tbSharp0, Scale(26));
    place(lblSharp1, tbSharp1, Scale(26));
    place(lblSharp2, tbSharp2, Scale(26));
    chkPlanetRGB->setGeometry(left, y, x1 + trackW - left, Scale(22));
    y += row;
    for (auto [l, a, b] :
         {std::tuple{lblShiftR, seShiftRX, seShiftRY}, std::tuple{lblShiftB, seShiftBX, seShiftBY}}) {
        l->move(left, y + (Scale(24) - l->height()) / 2);
        a->setGeometry(x1, y, spin, Scale(24));
        b->setGeometry(x1 + spin + Scale(6), y, spin, Scale(24));
        y += row;
    }
    place(lblHalo, tbPlanetHalo, Scale(26));
    // By now y has passed the last row and serves as the full height. With unscaled numbers, seven
    // rows of 30 below the top margin of 4 give 214.
    resize(x1 + trackW + Scale(8), y);
    setMinimumSize(size());

    // The signals are connected before the first ShowFields, whose FSyncing flag keeps that
    // initial fill from counting as a change.
    for (TFlatTrack* t : {tbSharp0, tbSharp1, tbSharp2, tbPlanetHalo})
        connect(t, &TFlatTrack::changed, this, [this] { Changed(); });
    connect(chkPlanetRGB, &TFlatCheck::changed, this, [this] { Changed(); });
    for (QDoubleSpinBox* s : {seShiftRX, seShiftRY, seShiftBX, seShiftBY})
        connect(s, &QDoubleSpinBox::valueChanged, this, [this] { Changed(); });
    ShowFields();
}

void TEnhanceSectionView::ShowFields() {
    // Without the flag, setValue on the first shift spin could emit valueChanged and run Changed,
    // which would write the old values of the spins not yet filled over the fields still to be
    // shown.
    FSyncing = true;
    const TEnhanceFields& f = FCtl.Fields;
    tbSharp0->SetPosition(f.Sharp0);
    tbSharp1->SetPosition(f.Sharp1);
    tbSharp2->SetPosition(f.Sharp2);
    tbPlanetHalo->SetPosition(f.Halo);
    chkPlanetRGB->SetChecked(f.PlanetRGB);
    seShiftRX->setValue(f.ShiftRX);
    seShiftRY->setValue(f.ShiftRY);
    seShiftBX->setValue(f.ShiftBX);
    seShiftBY->setValue(f.ShiftBY);
    FSyncing = false;
}

// Whichever control changed, the whole set is read back, so the fields match the widgets before
// EnhanceChange runs.
void TEnhanceSectionView::Changed() {
    if (FSyncing) return;
    TEnhanceFields& f = FCtl.Fields;
    f.Sharp0 = tbSharp0->Position();
    f.Sharp1 = tbSharp1->Position();
    f.Sharp2 = tbSharp2->Position();
    f.Halo = tbPlanetHalo->Position();
    f.PlanetRGB = chkPlanetRGB->Checked();
    f.ShiftRX = seShiftRX->value();
    f.ShiftRY = seShiftRY->value();
    f.ShiftBX = seShiftBX->value();
    f.ShiftBY = seShiftBY->value();
    try {
        FCtl.EnhanceChange();
    } catch (const std::exception& e) {
        // A frame that cannot be enhanced must not take the window's event loop down.
        if (FLog) FLog(Translate("Enhancement (Enhance tab) failed: ") + e.what());
    }
}

// ---- the window's part ---------------------------------------------------------------------------

bool TWindowEnhanceHost::CameraRunning() {
    // Before a camera worker exists the answer is false.
    return C.FCamWorker && C.FCamWorker->IsRunning();
}

void TWindowEnhanceHost::SetHourglass(bool On) {
    V.SetHourglass(On);
}

TEnhanceBinding::TEnhanceBinding(TMainController& Ctl, TMainView& MainView, TStretchModel& Stretch,
                                 TLiveStackControl& Stack, QWidget* HostWidget)
    : Host(Ctl, MainView, Stretch), Control(Stack, Host, MakeEnhanceJobSlot()), FStretch(Stretch),
      FStack(Stack) {
    // This link is made even without a tab, so the live stack reaches the control in both cases.
    FStack.Links.Enhance = &Control;
    if (!HostWidget) return; // no Enhance tab: no controls, no part in the view state
    View = new TEnhanceSectionView(Control, HostWidget, [&Ctl](const std::string& T) { Ctl.Log(T); });
    // The tab scrolls sideways rather than cut the rows when the panel is narrower than they are.
    HostWidget->setMinimumSize(View->width(), View->height() + Scale(6));
    // Set only once the view has been built; the early return above leaves it untouched.
    Control.ControlsExist = true;
    FStretch.Enhance.Text = [this] { return Control.EnhanceStateText(); };
    // The restored text changes the fields first, and then the widgets are refreshed from them.
    // View is tested because HostWidget, its parent, may have deleted it.
    FStretch.Enhance.Apply = [this](const std::string& T) {
        Control.ApplyEnhanceStateText(T);
        if (View) View->ShowFields();
    };
    FStretch.Enhance.Change = [this] { Control.EnhanceChange(); };
}

TEnhanceBinding::~TEnhanceBinding() {
    FStack.Links.Enhance = nullptr;
    // An empty slot drops the three callbacks that captured this binding.
    FStretch.Enhance = TEnhanceSlot();
    // The view holds a reference to Control, so it is deleted here, before the members are
    // destroyed. If its parent has already deleted it, the pointer is null.
    delete View.data();
}
