/*
 * Builds the planet controls of the stack section and ties them to the planet control object. A
 * user's change is written to the control's fields, or to its mode, and then reported through
 * Changed. Values travel back through ShowPlanetFields, and FShowing stops them from returning as
 * edits. The host class answers the control's questions about the camera and its video stream from
 * the main controller.
 */
#include "uPlanetSection.h"

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>

#include <exception>

#include "stack/uLiveStackControl.h"
#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uMainController.h"
#include "uStackSection.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

QSpinBox* NewSpin(QWidget* Parent, const char* Name, int Min, int Max) {
    auto* s = new QSpinBox(Parent);
    s->setObjectName(Name);
    s->setRange(Min, Max);
    return s;
}

} // namespace

// ---- host ------------------------------------------------------------------------------------

bool TWindowPlanetHost::CameraCanStream() {
    // The caps count only in a valid snapshot; without one the answer is no.
    const TCameraSnapshot& s = C.CameraSnapshot();
    return s.Valid && s.Caps.CanStream;
}

bool TWindowPlanetHost::VideoStreamChecked() {
    // A video check that is not present counts as unchecked.
    const TImagingControl& v = C.FImaging.FImaging.VideoCheck;
    return v.Present && v.Checked;
}

void TWindowPlanetHost::CheckVideoStream() {
    // As if the user checked it on the Camera tab: the worker switches to the stream and the
    // Capture page's copy follows.
    C.FImaging.UserChange(0, imVideoCheck, 1);
}

// ---- the section -----------------------------------------------------------------------------

TPlanetSectionView::TPlanetSectionView(TMainController& Ctl, TLiveStackControl& Stack)
    : Host(Ctl), Control(Stack, Host), FStack(Stack) {
    setObjectName("PlanetSection");
    // top stays in unscaled units, as AddCameraRow expects and advances it, and Scale is applied
    // only where a geometry is set. A scaled top would be scaled twice.
    int top = 2;
    chkPlanet = new QCheckBox(QStr(Translate("planet mode (no stars)")), this);
    chkPlanet->setObjectName("chkPlanet");
    chkPlanet->setToolTip(
        QStr(Translate("Start stack uses the planetary stack instead of alignment by stars.") + "\n" +
             Translate("The result is a crop around the disc, the mode is intended for fast video.")));
    chkPlanet->setGeometry(Scale(10), Scale(top), Scale(272), Scale(22));
    top += 28;
    sePlanetKeep = NewSpin(this, "sePlanetKeep", kPlanetKeepMin, kPlanetKeepMax);
    sePlanetKeep->setToolTip(QStr(Translate(
        "Only the given percentage of the sharpest frames out of the last 200 goes into the stack")));
    TImagingView::AddCameraRow(this, Translate("Best [%]"), sePlanetKeep, top);
    // The AP size spin stands in the row's control column, its check in place of the row's label.
    chkPlanetAP = new QCheckBox(QStr(Translate("AP points [px]")), this);
    chkPlanetAP->setObjectName("chkPlanetAP");
    chkPlanetAP->setGeometry(Scale(10), Scale(top), Scale(100), Scale(22));
    sePlanetAP = NewSpin(this, "sePlanetAP", kPlanetApMin, kPlanetApMax);
    delete TImagingView::AddCameraRow(this, "", sePlanetAP, top);
    sePlanetLocal = NewSpin(this, "sePlanetLocal", kPlanetLocalMin, kPlanetLocalMax);
    TImagingView::AddCameraRow(this, Translate("Best per AP [%]"), sePlanetLocal, top);
    btnPlanetStart = new TFlatButton(this, Translate("▶ Start planet stack"));
    btnPlanetStart->setObjectName("btnPlanetStart");
    btnPlanetStart->setGeometry(Scale(10), Scale(top), Scale(272), Scale(28));
    top += 34;
    setMinimumHeight(Scale(top));
    resize(Scale(292), Scale(top));

    // Makes a handler from a setter. The inner parameter is generic, so the same wrapper serves
    // the bool of a check and the int of a spin.
    auto field = [this](auto Set) {
        return [this, Set](auto V) {
            if (FShowing) return;
            Set(V);
            Changed();
        };
    };
    connect(chkPlanet, &QCheckBox::toggled, this, field([this](bool V) { Control.SetPlanetMode(V); }));
    connect(sePlanetKeep, &QSpinBox::valueChanged, this,
            field([this](int V) { Control.Fields.KeepPct = V; }));
    connect(chkPlanetAP, &QCheckBox::toggled, this, field([this](bool V) { Control.Fields.APEnabled = V; }));
    connect(sePlanetAP, &QSpinBox::valueChanged, this, field([this](int V) { Control.Fields.APSize = V; }));
    connect(sePlanetLocal, &QSpinBox::valueChanged, this,
            field([this](int V) { Control.Fields.LocalPct = V; }));
    connect(btnPlanetStart, &TFlatButton::clicked, this, [this] {
        // Qt does not support exceptions that leave a slot, so a failed start ends as a log line.
        try {
            Control.PlanetStartClick();
        } catch (const std::exception& e) {
            FStack.Log(e.what());
        }
    });
    // Attached last, because the control calls back into the widgets, which must all exist by
    // then. The two calls after it bring in the current values and the button's face.
    Control.View = this;
    ShowPlanetFields();
    Control.StackStatusChanged();
}

TPlanetSectionView::~TPlanetSectionView() {
    // Clears the link only if it still points here, so a view attached later keeps its own.
    if (Control.View == this) Control.View = nullptr;
}

void TPlanetSectionView::Changed() {
    try {
        Control.PlanetOptionChange();
    } catch (const std::exception& e) {
        FStack.Log(e.what());
    }
}

void TPlanetSectionView::ShowPlanetFields() {
    FShowing = true;
    const TPlanetFields& f = Control.Fields;
    chkPlanet->setChecked(Control.PlanetMode());
    sePlanetKeep->setValue(f.KeepPct);
    chkPlanetAP->setChecked(f.APEnabled);
    sePlanetAP->setValue(f.APSize);
    // The size can be edited only while AP points are on; ShowPlanetFaces may set this again from
    // the control's own verdict.
    sePlanetAP->setEnabled(f.APEnabled);
    sePlanetLocal->setValue(f.LocalPct);
    FShowing = false;
}

void TPlanetSectionView::ShowPlanetFaces(const TPlanetFaces& F) {
    // Each property is set only when it differs, so repeated status reports leave an unchanged
    // widget alone.
    if (btnPlanetStart->Caption() != F.StartCaption) btnPlanetStart->SetCaption(F.StartCaption);
    if (btnPlanetStart->isEnabled() != F.StartEnabled) btnPlanetStart->setEnabled(F.StartEnabled);
    if (sePlanetAP->isEnabled() != F.APSizeEnabled) sePlanetAP->setEnabled(F.APSizeEnabled);
}

// ---- the window's part -------------------------------------------------------------------------

TPlanetSectionView* AddPlanetSection(TMainController& Ctl, TStackBinding& Stack) {
    // Without a stack view there is no place for the section, so nothing is built and the caller
    // gets null.
    if (!Stack.View) return nullptr;
    auto* view = new TPlanetSectionView(Ctl, Stack.Control);
    // Built whole before it becomes the section's content, so the section sees all its children.
    AddSection(Stack.View, Translate("Planets"), 1, "", view);
    ArrangeHost(view);
    return view;
}
