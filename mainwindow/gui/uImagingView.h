// The widgets of one set of Imaging and Cooling controls: the Camera tab's (set 0) or the
// Capture page's copy (set 1). The view is the set's host panel; it builds its sections and rows
// when the model is built, shows the model's values, and hands every change the user makes to
// the model. Values the model sets never come back as changes.
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <string>
#include <vector>

#include "capture/uImagingModel.h"

class QLabel;
class TSectionOuter;

class TImagingView : public QWidget, public TImagingViewIntf {
    Q_OBJECT
public:
    // Set 0 is the Camera tab's set (host tag 1), 1 the Capture page's (tag 3).
    TImagingView(TImagingModel& Model, int Set, QWidget* Parent);
    ~TImagingView() override;

    void ImagingRebuilt() override;
    void ImagingValuesChanged() override;
    bool ImagingControlBusy(TImagingMember Member) override;
    void ImagingModelGone() override;

    // The widget of a member (null when the set lacks it) and the Camera tab's own controls.
    QWidget* Control(TImagingMember Member) const { return FControls[size_t(Member)]; }
    QWidget* UsbEdit() const { return FUsb; }
    QWidget* CoolRateEdit() const { return FCoolRate; }
    QWidget* WarmBeforeOffCheck() const { return FWarm; }
    // The section content panels built for the set ("Imaging", then "Cooling" when it exists).
    std::vector<QWidget*> Sections() const;

    // A row of a camera section: the caption's label at the left, the control at a fixed column;
    // Top advances by the control's height at 96 dots per inch (at least 23) plus 6. Returns the label.
    static QLabel* AddCameraRow(QWidget* Section, const std::string& Caption, QWidget* Control, int& Top);

private:
    QWidget* AddImagingSection(const std::string& Caption, int CapturePosition);
    QWidget* MakeWidget(const TImagingControl& C, QWidget* Parent, bool Exposure);
    void Connect(QWidget* W, TImagingMember Member);
    void ConnectExtra(QWidget* W, int Which);
    void Apply(QWidget* W, const TImagingControl& C);
    void ClearWidgets();

    TImagingModel* FModel; // null once the model is gone
    int FSet;
    bool FApplying = false;
    std::array<QWidget*, imMemberCount> FControls{};
    QWidget* FUsb = nullptr;
    QWidget* FCoolRate = nullptr;
    QWidget* FWarm = nullptr;
    std::vector<QPointer<QWidget>> FSections; // the outer section widgets this view added
};
