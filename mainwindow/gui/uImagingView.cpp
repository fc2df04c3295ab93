/*
 * Builds the capture and cooling controls for one of the two control sets of a TImagingModel and
 * keeps them in step with it. ImagingRebuilt deletes the widgets and makes new ones for what the
 * model has; ImagingValuesChanged just copies values into the existing ones through Apply. User
 * edits travel the other way through Connect and ConnectExtra, and FApplying stops values written
 * by Apply from returning as edits. Model and view point at each other, so the view clears its
 * slot when destroyed and has to be told through ImagingModelGone when the model goes first.
 */
#include "uImagingView.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "uExposureSpin.h"
#include "uFlatCtrls.h"
#include "uNumberFields.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Widget ids of the Camera tab's own controls.
enum { exUsb = 0, exCoolRate = 1, exWarm = 2 };

// A model value as a widget's int, limited to the int range.
int ToInt(double V) {
    // llround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The limit is applied
    // before the cast, so 3e9 becomes 2147483647 instead of overflowing. V itself has to fit a
    // long long.
    return int(std::clamp(std::llround(V), (long long)INT32_MIN, (long long)INT32_MAX));
}

// Apply calls this on each value update, so an unchanged tooltip is not set again.
void SetHint(QWidget* W, const std::string& Hint) {
    const QString h = QStr(Hint);
    if (W->toolTip() != h) W->setToolTip(h);
}

} // namespace

// Any Set other than 0 counts as 1. The view enters itself in the model's Views and, if the model
// is already built, makes its widgets at once; otherwise it stays empty until ImagingRebuilt is
// called.
TImagingView::TImagingView(TImagingModel& Model, int Set, QWidget* Parent)
    : QWidget(Parent), FModel(&Model), FSet(Set == 0 ? 0 : 1) {
    setProperty("zorvTag", FSet == 0 ? 1 : 3);
    FModel->Views[size_t(FSet)] = this;
    if (FModel->Built()) ImagingRebuilt();
}

// The widgets stay with their last values, but the change handlers and the update methods test
// FModel and do nothing from here on, and the destructor leaves Views alone.
void TImagingView::ImagingModelGone() {
    FModel = nullptr;
}

TImagingView::~TImagingView() {
    // Another view of the same set may have taken the slot since, and its entry must stay.
    if (FModel && FModel->Views[size_t(FSet)] == this) FModel->Views[size_t(FSet)] = nullptr;
    ClearWidgets();
}

// FSections holds the outer frames, while callers get the content widget inside each. Entries that
// have become null are skipped, and a frame without a header is returned as it is.
std::vector<QWidget*> TImagingView::Sections() const {
    std::vector<QWidget*> out;
    for (const auto& s : FSections)
        if (s) {
            auto* outer = qobject_cast<TSectionOuter*>(s.data());
            out.push_back(outer && outer->Header ? outer->Header->Content : s.data());
        }
    return out;
}

// Puts a caption and its control on one row and moves Top on to the next. Top counts in design
// pixels and is scaled just where a position is set, so the same value must not be scaled by the
// caller.
QLabel* TImagingView::AddCameraRow(QWidget* Section, const std::string& Caption, QWidget* Control, int& Top) {
    auto* label = new QLabel(QStr(Caption), Section);
    label->move(Scale(10), Scale(Top + 4));
    label->adjustSize();
    label->show();
    Control->setParent(Section);
    label->setBuddy(Control); // a screen reader names the field by its caption
    // A longer caption pushes the control right; a list whose items are wider (a translation)
    // grows up to the section's right margin.
    const int left = std::max(Scale(112), label->x() + label->width() + Scale(6));
    // With a short caption the control spans 112 to 282, 170 design pixels. A longer caption takes
    // its room from the control, which keeps at least 60; a list with wide items may reach 322.
    int width = Scale(282) - left;
    if (qobject_cast<QComboBox*>(Control) != nullptr)
        width = std::max(width, std::min(ComboItemsWidth(Control), Scale(322) - left));
    Control->setGeometry(left, Scale(Top), std::max(width, Scale(60)), Control->height());
    Control->show();
    const int ppi = ScreenPixelsPerInch();
    // Turns the control's real height back into design pixels at 96 per inch: 36 pixels at 144 per
    // inch count as 24, so Top grows by 24 + 6 = 30. Low controls count as 23, which keeps the
    // rows at least 29 apart.
    const int h = int(std::lround(double(Control->height()) * 96 / (ppi > 0 ? ppi : 96)));
    Top += std::max(h, 23) + 6;
    return label;
}

// Returns the content widget that takes the rows. In set 0 the position is 1000 times the number
// of sections so far, so Imaging gets 0 and Cooling 1000, and CapturePosition is ignored; set 1
// uses CapturePosition.
QWidget* TImagingView::AddImagingSection(const std::string& Caption, int CapturePosition) {
    QWidget* content;
    if (FSet == 0) {
        // Camera sections keep their creation order.
        content = AddSection(this, Translate(Caption), 1000 * int(FSections.size()));
    } else {
        content =
            AddSection(this, Translate(Caption), Scale(CapturePosition), "Záznam_" + OriginalText(Caption));
    }
    // The frame around the content is stored, because deleting it removes the whole section.
    FSections.emplace_back(content->parentWidget());
    return content;
}

// Creates the widget that fits the control's kind and fills it through Apply. Signals are not
// connected yet; callers do that afterwards. The width set here is provisional for widgets that
// AddCameraRow places.
QWidget* TImagingView::MakeWidget(const TImagingControl& C, QWidget* Parent, bool Exposure) {
    QWidget* w = nullptr;
    switch (C.Kind) {
    case ikEdit:
        if (Exposure) {
            w = new TExposureSpinEdit(Parent);
        } else if (C.Decimals == 0) {
            // Decimals picks the widget class here, and the integer branch of Apply does not look
            // at it again, so a change between 0 and some decimals needs a rebuild.
            auto* s = new QSpinBox(Parent);
            // The value is reported when typing ends, so entering 120 sends 120 and not 1, 12 and
            // 120.
            s->setKeyboardTracking(false);
            w = s;
        } else {
            auto* d = new QDoubleSpinBox(Parent);
            d->setKeyboardTracking(false);
            w = d;
        }
        break;
    case ikList: {
        auto* cb = new QComboBox(Parent);
        // The items are filled in just here. Apply changes the selected index alone, so a new item
        // list needs ImagingRebuilt.
        for (const std::string& item : C.Items)
            cb->addItem(QStr(item));
        cb->setMaxVisibleItems(C.DropDownCount);
        ThemeComboBox(cb);
        w = cb;
        break;
    }
    case ikCheck:
        w = new TFlatCheck(Parent, C.Caption);
        break;
    case ikTrack: {
        auto* t = new TFlatTrack(Parent);
        t->TickStyle = 0;
        w = t;
        break;
    }
    case ikLabel:
        w = new QLabel(Parent);
        break;
    }
    if (C.Kind == ikTrack)
        w->resize(Scale(170), Scale(26));
    else
        w->resize(Scale(170), w->sizeHint().height());
    Apply(w, C);
    return w;
}

// Reports each kind of widget as one double: a spin box its value, a list its index, a check 1 or
// 0, a track its position. A label matches none of the casts and stays unconnected.
void TImagingView::Connect(QWidget* W, TImagingMember Member) {
    auto change = [this, Member](double V) {
        if (!FApplying && FModel) FModel->UserChange(FSet, Member, V);
    };
    if (auto* e = qobject_cast<QDoubleSpinBox*>(W))
        connect(e, &QDoubleSpinBox::valueChanged, this, change);
    else if (auto* s = qobject_cast<QSpinBox*>(W))
        connect(s, &QSpinBox::valueChanged, this, [change](int V) { change(V); });
    else if (auto* cb = qobject_cast<QComboBox*>(W))
        connect(cb, &QComboBox::currentIndexChanged, this, [change](int I) { change(I); });
    else if (auto* c = qobject_cast<TFlatCheck*>(W))
        connect(c, &TFlatCheck::changed, this, [change, c] { change(c->Checked() ? 1 : 0); });
    else if (auto* t = qobject_cast<TFlatTrack*>(W))
        connect(t, &TFlatTrack::changed, this, [change, t] { change(t->Position()); });
}

// Serves the controls that are no TImagingMember and have model calls of their own. Widget type
// and id must both match, so a wrong pair connects nothing.
void TImagingView::ConnectExtra(QWidget* W, int Which) {
    if (auto* s = qobject_cast<QSpinBox*>(W); s && Which == exUsb)
        connect(s, &QSpinBox::valueChanged, this, [this](int V) {
            if (!FApplying && FModel) FModel->UserChangeUsb(V);
        });
    if (auto* d = qobject_cast<QDoubleSpinBox*>(W); d && Which == exCoolRate)
        connect(d, &QDoubleSpinBox::valueChanged, this, [this](double V) {
            if (!FApplying && FModel) FModel->UserChangeCoolRate(V);
        });
    if (auto* c = qobject_cast<TFlatCheck*>(W); c && Which == exWarm)
        connect(c, &TFlatCheck::changed, this, [this, c] {
            if (!FApplying && FModel) FModel->UserChangeWarmBeforeOff(c->Checked());
        });
}

// Copies one control's state from the model into its widget. A null widget or a control that is
// not present is passed over, so callers need not check which rows were made.
void TImagingView::Apply(QWidget* W, const TImagingControl& C) {
    if (W == nullptr || !C.Present) return;
    // Restored on leaving, not simply cleared, so a nested call does not lift the block of the
    // outer one.
    const bool was = FApplying;
    FApplying = true;
    if (W->isEnabled() != C.Enabled) W->setEnabled(C.Enabled);
    if (C.Kind != ikLabel) SetHint(W, C.Hint);
    if (auto* x = qobject_cast<TExposureSpinEdit*>(W)) x->SecondsMode = C.SecondsMode;
    // A field the user is typing in keeps the text until Enter or leaving it decides.
    if (auto* f = qobject_cast<QAbstractSpinBox*>(W); f != nullptr && EditInProgress(f)) {
        // Enabled state, hint and seconds mode are already up to date here; range and value wait
        // for an Apply after the edit has ended.
        FApplying = was;
        return;
    }
    if (auto* d = qobject_cast<QDoubleSpinBox*>(W)) {
        // Decimals go first, because the spin box rounds its range and value to them: at the
        // default of 2, a value of 0.001 would be kept as 0. The range goes before the value,
        // which is limited to it.
        if (d->decimals() != C.Decimals) d->setDecimals(C.Decimals);
        if (d->minimum() != C.Min || d->maximum() != C.Max) d->setRange(C.Min, C.Max);
        d->setSingleStep(C.Increment);
        if (d->value() != C.Value) d->setValue(C.Value);
    } else if (auto* s = qobject_cast<QSpinBox*>(W)) {
        const int lo = ToInt(C.Min), hi = ToInt(C.Max);
        if (s->minimum() != lo || s->maximum() != hi) s->setRange(lo, hi);
        // An increment of 0.4 rounds to 0, which would leave the arrows without effect, so the
        // step is at least 1.
        s->setSingleStep(std::max(1, ToInt(C.Increment)));
        if (s->value() != ToInt(C.Value)) s->setValue(ToInt(C.Value));
    } else if (auto* cb = qobject_cast<QComboBox*>(W)) {
        if (cb->currentIndex() != C.ItemIndex) cb->setCurrentIndex(C.ItemIndex);
    } else if (auto* c = qobject_cast<TFlatCheck*>(W)) {
        if (c->Caption() != C.Caption) c->SetCaption(C.Caption);
        c->SetChecked(C.Checked);
    } else if (auto* t = qobject_cast<TFlatTrack*>(W)) {
        const int lo = ToInt(C.Min), hi = ToInt(C.Max);
        if (t->Min() != lo) t->SetMin(lo);
        if (t->Max() != hi) t->SetMax(hi);
        t->SetPosition(ToInt(C.Value));
    } else if (auto* l = qobject_cast<QLabel*>(W)) {
        const QString text = QStr(C.Caption);
        if (l->text() != text) {
            l->setText(text);
            if (IsAutoSizeLabel(l)) l->adjustSize();
        }
    }
    FApplying = was;
}

// Deleting a section takes its child controls with it, so the pointers to them are reset here as
// well; otherwise Apply and ImagingControlBusy would reach deleted widgets.
void TImagingView::ClearWidgets() {
    for (auto& s : FSections)
        if (s) delete s.data();
    FSections.clear();
    FControls.fill(nullptr);
    FUsb = FCoolRate = FWarm = nullptr;
}

void TImagingView::ImagingRebuilt() {
    // Comes before the model test, so a model that is gone or not built leaves an empty panel and
    // no stale controls.
    ClearWidgets();
    if (!FModel || !FModel->Built()) return;
    TImagingControls& c = FModel->Controls(FSet);

    QWidget* sec = AddImagingSection("Imaging", 500);
    int top = 2;
    // Makes, connects and places one row and returns its caption label, or null when the model
    // does not have the control. It captures sec and top by reference, so it fills the Cooling
    // section once both have been reassigned.
    auto row = [&](TImagingMember M, const std::string& Caption) {
        const TImagingControl& ctl = c.At(M);
        if (!ctl.Present) return static_cast<QLabel*>(nullptr);
        QWidget* w = MakeWidget(ctl, sec, M == imExposureEdit);
        FControls[size_t(M)] = w;
        Connect(w, M);
        return AddCameraRow(sec, Caption, w, top);
    };
    auto extraRow = [&](const TImagingControl& ctl, int Which) -> QWidget* {
        if (!ctl.Present) return nullptr;
        QWidget* w = MakeWidget(ctl, sec, false);
        ConnectExtra(w, Which);
        AddCameraRow(sec, ctl.RowCaption, w, top);
        return w;
    };

    QLabel* exposureLabel = row(imExposureEdit, c.ExposureLabel.Caption);
    // This caption is a model member too, so ImagingValuesChanged can change its text later. It is
    // null when the exposure row was not made.
    FControls[imExposureLabel] = exposureLabel;
    if (QWidget* e = FControls[imExposureEdit]) {
        // Narrowed to leave room for the long exposure control on the same row: with a short
        // caption that one starts at 112 + 124 + 6 = 242 and ends at 284 design pixels.
        e->resize(Scale(124), e->height());
        QWidget* le = MakeWidget(c.LongExposure, sec, false);
        le->setGeometry(e->x() + e->width() + Scale(6), e->y() + Scale(2), Scale(42), Scale(20));
        le->show();
        FControls[imLongExposure] = le;
        Connect(le, imLongExposure);
    }
    row(imQuickExposure, c.QuickExposure.RowCaption);
    row(imGainList, c.GainList.RowCaption);
    row(imGainEdit, c.GainEdit.RowCaption);
    row(imGainTrack, "");
    row(imOffsetList, c.OffsetList.RowCaption);
    row(imOffsetEdit, c.OffsetEdit.RowCaption);
    row(imOffsetTrack, "");
    row(imReadoutList, c.ReadoutList.RowCaption);
    // Just set 0 has this row and the cooling rate and warm-up rows below; in set 1 their pointers
    // stay null.
    if (FSet == 0) FUsb = extraRow(FModel->FUsbEdit, exUsb);
    row(imBinningList, c.BinningList.RowCaption);
    row(imVideoCheck, c.VideoCheck.RowCaption);

    // The temperature readout decides about the whole section: without it no cooling row is made,
    // even if the cooler check or the target is present.
    if (c.TemperatureLabel.Present) {
        sec = AddImagingSection("Cooling", 600);
        top = 2;
        row(imCoolerCheck, c.CoolerCheck.RowCaption);
        row(imTargetEdit, c.TargetEdit.RowCaption);
        if (FSet == 0) {
            FCoolRate = extraRow(FModel->FCoolRateEdit, exCoolRate);
            FWarm = extraRow(FModel->FWarmBeforeOffCheck, exWarm);
        }
        if (row(imTemperatureLabel, c.TemperatureLabel.RowCaption)) {
            FControls[imTemperatureLabel]->adjustSize(); // the label's size follows its text
            SetAutoSize(FControls[imTemperatureLabel], true);
        }
    }

    for (QWidget* content : Sections()) {
        AutoFitLayout(content);
        if (NightMode) ApplyThemeToForm(content->parentWidget());
        if (auto* outer = qobject_cast<TSectionOuter*>(content->parentWidget())) outer->UpdateHeight();
    }
    // Follows the loop, so the sections are arranged with their updated heights.
    ArrangeHost(this);
    // Sections kept by this panel itself (outside a registered host) size it.
    int bottom = 0;
    for (QWidget* ch : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!ch->isHidden()) bottom = std::max(bottom, ch->y() + ch->height());
    // With no section shown the present height is kept.
    if (bottom > 0) resize(width(), bottom);
}

// Refreshes existing widgets and neither makes nor removes any; when the set of present controls
// changes, ImagingRebuilt is needed. Members without a widget are null in FControls, and Apply
// skips them.
void TImagingView::ImagingValuesChanged() {
    if (!FModel || !FModel->Built()) return;
    const TImagingControls& c = FModel->Controls(FSet);
    for (int m = 0; m < imMemberCount; ++m)
        Apply(FControls[size_t(m)], c.At(TImagingMember(m)));
    if (FSet == 0) {
        Apply(FUsb, FModel->FUsbEdit);
        Apply(FCoolRate, FModel->FCoolRateEdit);
        Apply(FWarm, FModel->FWarmBeforeOffCheck);
    }
}

// Tells whether the user is at work in a control: a list while its drop-down is open, a spin box
// as long as it has the focus, even with nothing typed. Checks, tracks, labels and controls that
// were not made count as not busy.
bool TImagingView::ImagingControlBusy(TImagingMember Member) {
    QWidget* w = Control(Member);
    if (w == nullptr) return false;
    if (auto* cb = qobject_cast<QComboBox*>(w)) return cb->view() != nullptr && cb->view()->isVisible();
    if (qobject_cast<QAbstractSpinBox*>(w) != nullptr) return w->hasFocus();
    return false;
}
