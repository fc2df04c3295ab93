// The Qt view of the "Planets" section over its widget-free control, and the window's services
// for it. The section is the second one of the Live stack section's host on the Capture page; the
// view owns the control, so both go with that host, while the Live stack section's control that
// the planetary control binds into still exists.
#pragma once

#include <QWidget>

#include "stack/uPlanetControl.h"

class QCheckBox;
class QLabel;
class QSpinBox;
class TFlatButton;
class TMainController;
class TStackBinding;

// The camera's video stream through the Imaging controls of the Camera tab.
class TWindowPlanetHost : public TPlanetHost {
public:
    explicit TWindowPlanetHost(TMainController& Ctl) : C(Ctl) {}
    bool CameraCanStream() override;
    bool VideoStreamChecked() override;
    void CheckVideoStream() override;

private:
    TMainController& C;
};

class TPlanetSectionView : public QWidget, public TPlanetView {
    Q_OBJECT
public:
    TPlanetSectionView(TMainController& Ctl, TLiveStackControl& Stack);
    ~TPlanetSectionView() override;
    void ShowPlanetFields() override;
    void ShowPlanetFaces(const TPlanetFaces& Faces) override;

    TWindowPlanetHost Host;
    TPlanetControl Control;

    QCheckBox *chkPlanet = nullptr, *chkPlanetAP = nullptr;
    QSpinBox *sePlanetKeep = nullptr, *sePlanetAP = nullptr, *sePlanetLocal = nullptr;
    TFlatButton* btnPlanetStart = nullptr;

private:
    void Changed();
    TLiveStackControl& FStack;
    bool FShowing = false;
};

// Adds the "Planets" section below "Live stack" in the stack section's host; the view it answers
// is freed with that host.
TPlanetSectionView* AddPlanetSection(TMainController& Ctl, TStackBinding& Stack);
