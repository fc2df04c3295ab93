// The Qt view of the "Live stack" section (Capture page) over its widget-free control, and what
// the window builds for it: the host over the main controller and the Capture section, the
// preview adapter over the preview pipeline, the control, and the toolbar's stack button.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "capture/uCaptureControl.h"
#include "preview/uPreviewPipeline.h"
#include "stack/uLiveStackControl.h"
#include "uMainController.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;
class TFlatButton;
class TFlatSpeed;
class TIconList;

// The window's services for the section.
class TWindowStackHost : public TLiveStackHost {
public:
    TWindowStackHost(TMainController& Ctl, TMainView& View, QWidget* Owner)
        : C(Ctl), V(View), FOwner(Owner) {}
    // The Capture section's settings builder and the mount panel's alt-az answer, once bound.
    std::function<void(TCaptureSettings&)> CaptureSettings;
    std::function<bool()> AltAz;

    TCameraLink* CameraLink() override { return C.FCamWorker.get(); }
    bool CameraConnected() override { return C.CameraConnected(); }
    bool IsColorCamera() override;
    bool AltAzMount() override { return AltAz && AltAz(); }
    void Log(const std::string& Text) override { C.Log(Text); }
    void BuildCaptureSettings(TCaptureSettings& S) override;
    void SetHourglass(bool On) override { V.SetHourglass(On); }
    std::string ChooseSaveFile(const TStackFileDialog& D, int32_t& FilterIndex) override;
    std::string ChooseOpenFile(const TStackFileDialog& D) override;
    TDateTime Now() override { return NowLocal(); }

private:
    TMainController& C;
    TMainView& V;
    QWidget* FOwner;
};

// The preview pipeline as the section shows its frames.
class TPipelineStackPreview : public TStackPreview {
public:
    TPipelineStackPreview(TMainController& Ctl, TPreviewPipeline* Pipe) : C(Ctl), P(Pipe) {}
    void ShowFrame(TQXFrame& Frame) override;
    const TQXFrame* DisplayedFrame() override { return C.FDisplayFrame; }
    TQXFrame* DisplayFrame() override { return C.FLiveFrame.get(); }
    bool CurrentLut(TRgbLUT& Lut) override;

private:
    TMainController& C;
    TPreviewPipeline* P;
};

// The Capture page's host panel with the "Live stack" section.
class TStackSectionView : public QWidget, public TLiveStackView {
    Q_OBJECT
public:
    TStackSectionView(TLiveStackControl& Ctl, QWidget* Parent);
    ~TStackSectionView() override;
    void ShowStack(const TLiveStackFaces& Faces) override;
    void ShowFields() override;
    QWidget* Section() const { return FSection; }
    // The toolbar's stack button (may stay null) and the icons of its glyph.
    TFlatSpeed* ToolButton = nullptr;
    TIconList* Icons = nullptr;
    std::function<void()> LayoutToolbar;

    QComboBox *cbStackAlign = nullptr, *cbStackGradient = nullptr, *cbStackWeight = nullptr,
              *cbStackDrizzle = nullptr;
    QDoubleSpinBox *seStackFWHM = nullptr, *seStackSigma = nullptr;
    QSpinBox *seStackMinStars = nullptr, *seStackShift = nullptr;
    QCheckBox *chkStackClip = nullptr, *chkStackNorm = nullptr, *chkStackColor = nullptr,
              *chkStackView = nullptr;
    TFlatButton *btnStack = nullptr, *btnStackReset = nullptr, *btnStackSave = nullptr,
                *btnStackExport = nullptr, *btnStackSolve = nullptr, *btnStackState = nullptr,
                *btnStackLoad = nullptr;
    QLabel *lblStackChannels = nullptr, *lblStack = nullptr;

private:
    void OptionChanged();
    TLiveStackControl& FCtl;
    QWidget* FSection = nullptr;
    bool FShowing = false;
};

// What the window builds for the section; the view goes first when it is freed, then the control
// (which takes a running stacker off the camera).
class TStackBinding {
public:
    TStackBinding(TMainController& Ctl, TMainView& View, QWidget* Owner, TPreviewPipeline* Pipe);
    ~TStackBinding();
    TStackBinding(const TStackBinding&) = delete;
    TStackBinding& operator=(const TStackBinding&) = delete;

    TWindowStackHost Host;
    TPipelineStackPreview Preview;
    TLiveStackControl Control{Host, Preview};
    QPointer<TStackSectionView> View;
};
