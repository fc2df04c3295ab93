// The Enhance tab of the Histogram page: the thin Qt view of the enhancement's controls over its
// widget-free control, and what the window builds for it: the host over the main controller and
// the preview's stretch model, the control with its background job, and the links by which the
// Live stack section and the view undo reach it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "preview/uStretchModel.h"
#include "stack/uEnhanceControl.h"
#include "stack/uLiveStackControl.h"

class QDoubleSpinBox;
class QLabel;
class TFlatCheck;
class TFlatTrack;
class TMainController;
class TMainView;

// The section's controls; every change goes to the control's EnhanceChange.
class TEnhanceSectionView : public QWidget {
    Q_OBJECT
public:
    // Log: where a failure of a change handler goes.
    TEnhanceSectionView(TEnhanceControl& Ctl, QWidget* Parent, std::function<void(const std::string&)> Log);
    // Copies the control's fields into the widgets without change events.
    void ShowFields();

    TFlatTrack *tbSharp0 = nullptr, *tbSharp1 = nullptr, *tbSharp2 = nullptr, *tbPlanetHalo = nullptr;
    TFlatCheck* chkPlanetRGB = nullptr;
    QDoubleSpinBox *seShiftRX = nullptr, *seShiftRY = nullptr, *seShiftBX = nullptr, *seShiftBY = nullptr;
    QLabel *lblSharp0 = nullptr, *lblSharp1 = nullptr, *lblSharp2 = nullptr, *lblShiftR = nullptr,
           *lblShiftB = nullptr, *lblHalo = nullptr;

private:
    void Changed();
    TEnhanceControl& FCtl;
    std::function<void(const std::string&)> FLog;
    bool FSyncing = false;
};

// The window's services for the control.
class TWindowEnhanceHost : public TEnhanceHost {
public:
    TWindowEnhanceHost(TMainController& Ctl, TMainView& View, TStretchModel& Stretch)
        : C(Ctl), V(View), S(Stretch) {}
    void PushViewUndo(int64_t IntervalMs) override { S.PushViewUndo(IntervalMs); }
    bool CameraRunning() override;
    void SetHourglass(bool On) override;

private:
    TMainController& C;
    TMainView& V;
    TStretchModel& S;
};

// What the window builds for the tab; it must go before the Live stack section and the preview,
// whose links to it it takes back when it is freed.
class TEnhanceBinding {
public:
    // Host: the Enhance tab's scroll content (the Histogram page's FEnhanceHost).
    TEnhanceBinding(TMainController& Ctl, TMainView& View, TStretchModel& Stretch, TLiveStackControl& Stack,
                    QWidget* Host);
    ~TEnhanceBinding();
    TEnhanceBinding(const TEnhanceBinding&) = delete;
    TEnhanceBinding& operator=(const TEnhanceBinding&) = delete;

    TWindowEnhanceHost Host;
    TEnhanceControl Control;
    QPointer<TEnhanceSectionView> View;

private:
    TStretchModel& FStretch;
    TLiveStackControl& FStack;
};
