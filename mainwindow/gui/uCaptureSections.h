// The Qt views of the Capture section (Capture page) and the calibration section (Tools page)
// over their widget-free controls, and the window's services for those controls.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "capture/uCaptureControl.h"
#include "capture/uMastersControl.h"
#include "uMainController.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSpinBox;
class QCheckBox;
class TFlatButton;

// The capture host over the main controller, with the panels' values handed in as functions.
class TWindowCaptureHost : public TCaptureHost {
public:
    TWindowCaptureHost(TMainController& Ctl, TMainView& View, QWidget* Owner)
        : C(Ctl), V(View), FOwner(Owner) {}
    std::function<std::string()> Filter;
    std::function<bool(TFocuserStatus&)> Focuser;
    std::function<std::string()> OtherJob;
    std::function<int32_t()> Focal;

    TCameraLink* CameraLink() override { return C.FCamWorker.get(); }
    bool CameraConnected() override { return C.FCamWorker && C.FCamConnected; }
    const TQXFrame* LatestFrame() override { return C.FHaveFrame ? C.FLiveFrame.get() : nullptr; }
    TCalibration* Calibration() override { return C.FCalibration.get(); }
    void Log(const std::string& Text) override { C.Log(Text); }
    void UpdateCameraUI() override { C.UpdateCameraUI(); }
    int MessageDlg(const std::string& Caption, const std::string& Text, TMainDlgType Type,
                   TMainDlgButtons Buttons) override {
        return V.MessageDlg(Caption, Text, Type, Buttons);
    }
    bool ConfirmOkCancel(const std::string& Caption, const std::string& Text) override;
    void SetHourglass(bool On) override { V.SetHourglass(On); }
    std::string SettingsFile() override { return C.SettingsFile(); }
    bool IsSequenceRunning() override { return C.Seams.Astrometry && C.Seams.Astrometry->SequenceRunning(); }
    std::string OtherJobRunning() override { return OtherJob ? OtherJob() : std::string(); }
    // The focal-length setting of the Capture page's Preview section (0 = unknown).
    int32_t FocalLength() override { return Focal ? Focal() : 0; }
    std::string CurrentFilter() override { return Filter ? Filter() : std::string(); }
    bool FocuserSnapshot(TFocuserStatus& Status) override { return Focuser && Focuser(Status); }
    TMountPanelLink* Mount() override { return C.Seams.Mount; }
    std::string ChooseFolder(const std::string& Title, const std::string& Start) override;
    std::string ChooseOpenFile(const std::string& Title, const std::string& Filter,
                               const std::string& InitialDir) override;

private:
    TMainController& C;
    TMainView& V;
    QWidget* FOwner;
};

// The Capture page's host panel with the "Capture" section.
class TCaptureSectionView : public QWidget, public TCaptureView {
    Q_OBJECT
public:
    TCaptureSectionView(TCaptureControl& Ctl, QWidget* Parent);
    ~TCaptureSectionView() override;
    void ShowCapture(const TCaptureFaces& Faces) override;
    void SetFolderText(const std::string& Text) override;
    // Puts the control's fields into the widgets (after settings or a profile were loaded).
    void ShowFields();
    // Couples the toolbar's object field with the target field: either one's text is copied
    // into the other.
    void BindObjectField(QLineEdit* Toolbar);
    // The fields that a running capture locks, seLimit apart.
    std::vector<QWidget*> FieldWidgets() const;
    QWidget* LimitField() const;
    // The section's content panel, which the toolbar reveals.
    QWidget* Section() const { return FSection; }

    QLineEdit *edTarget = nullptr, *edFolder = nullptr, *edSubTpl = nullptr, *edFileTpl = nullptr;
    QComboBox *cbFormat = nullptr, *cbLimit = nullptr;
    QDoubleSpinBox* seLimit = nullptr;
    TFlatButton *btnBrowseFolder = nullptr, *btnCapStart = nullptr;
    QLabel *lblTokens = nullptr, *lblCapStatus = nullptr;
    QProgressBar* pbCapture = nullptr;

private:
    TCaptureControl& FCtl;
    QWidget* FSection = nullptr;
    bool FShowing = false;
};

// The Tools page's host panel with the "Calibration (dark / flat)" section.
class TToolsSectionsView : public QWidget, public TMastersView {
    Q_OBJECT
public:
    TToolsSectionsView(TMastersControl& Ctl, QWidget* Parent);
    ~TToolsSectionsView() override;
    void ShowMasters(const TMastersFaces& Faces) override;
    QWidget* Section() const { return FSection; }

    QSpinBox* seCalibCount = nullptr;
    TFlatButton *btnMakeDark = nullptr, *btnMakeFlat = nullptr, *btnLoadDark = nullptr,
                *btnLoadFlat = nullptr, *btnClearCalib = nullptr;
    QCheckBox *chkUseDark = nullptr, *chkUseFlat = nullptr;
    QLabel* lblCalib = nullptr;

private:
    TMastersControl& FCtl;
    QWidget* FSection = nullptr;
    bool FShowing = false;
};

// What the window builds for capture and masters: the host, both controls and both views. The
// views go first when it is freed, then the controls (a draining session is waited for).
class TCaptureBinding {
public:
    TCaptureBinding(TMainController& Ctl, TMainView& View, QWidget* Owner);
    ~TCaptureBinding();
    TCaptureBinding(const TCaptureBinding&) = delete;
    TCaptureBinding& operator=(const TCaptureBinding&) = delete;

    TWindowCaptureHost Host;
    TCaptureControl Capture{Host};
    TMastersControl Masters{Host, Capture};
    QPointer<TCaptureSectionView> CaptureView;
    QPointer<TToolsSectionsView> ToolsView;
};
