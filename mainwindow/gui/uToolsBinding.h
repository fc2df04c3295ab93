// Puts the analysis tools into the window: the "Collimation and Bahtinov mask" section and the
// "Sensor analysis…" command section of the Tools page over TToolsControl, the collimation marks
// and the frame hook of the preview, the sensor-analysis window, the device panels' callbacks,
// the master build and the analysis refusing each other, and the menu's commands of the tools.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "tools/uToolsControl.h"

class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class TCaptureBinding;
class TFilterPanel;
class TFocuserPanel;
class TMainMenuBar;
class TMenuDispatch;
class TMountPanel;
class TPreviewBinding;
class TSolvePanel;

// The Tools page's host panel with the collimation section and the sensor-analysis command.
class TCollimSectionView : public QWidget, public TCollimView {
    Q_OBJECT
public:
    TCollimSectionView(TCollimTool& Tool, std::function<void()> SensorAnalysis, QWidget* Parent);
    ~TCollimSectionView() override;
    void ShowCollim(const TCollimFaces& Faces) override;
    void InvalidatePreview() override;
    QWidget* Section() const { return FSection; }
    std::function<void()> Repaint;

    QComboBox *cbCollim = nullptr, *cbSimMask = nullptr;
    QLabel *lblTool = nullptr, *lblSimMask = nullptr, *lblCollim = nullptr;
    QCheckBox* chkCollimSign = nullptr;

private:
    void PlaceBelowLists();
    TCollimTool& FTool;
    QWidget* FSection = nullptr;
    bool FShowing = false;
    bool FMaskShown = false;
};

// The GUI scale of the settings file made the kit's, and the fonts of the window, its tool tips
// and menus sized to it; the first step of the window's creation.
void ApplyGuiScaleAtStart(const std::string& SettingsFile);

class TToolsBinding {
public:
    TToolsBinding(TMainController& Ctl, TMainView& View, QWidget* Window,
                  std::shared_ptr<TWorkerClock> CameraClock = TWorkerClock::Real());
    ~TToolsBinding();
    TToolsBinding(const TToolsBinding&) = delete;
    TToolsBinding& operator=(const TToolsBinding&) = delete;

    TToolsControl Control;
    QPointer<TCollimSectionView> ToolsView;
    QPointer<QSpinBox> seFocal;

    void BindPreview(TPreviewBinding& Preview);
    void BindPanels(TMountPanel* Mount, TFilterPanel* Wheel, TFocuserPanel* Focuser);
    void BindCapture(TCaptureBinding& Capture);
    // The "Preview" section of the Capture page with the focal length (its setting is read here,
    // written when the user changes it: an arrow click, or a typed value confirmed with Enter or
    // by leaving the field); the preview's angular texts and the optics follow it.
    void BindFocalLength(QWidget* CaptureHost, TPreviewBinding& Preview);
    // ShowToolsPage: brings the Tools page up (the collimation command reveals its section there).
    // The astrometry panel: the refine request's busy check and go-to-and-centre run, and the
    // panel's camera and optics questions.
    void BindSolvePanel(TSolvePanel& Panel);
    // The sensor-analysis window in the GUI tour, on the window's own host.
    void RegisterTour();
    void BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar, std::function<void()> ShowToolsPage);

private:
    TMainController& C;
    QWidget* FWindow;
    std::unique_ptr<TSolveLink> FSolveLink;
    // The focal length last written by a change of the user's.
    int32_t FFocalWritten = -1;
    bool FFocalTyped = false; // typed into the field since it was last confirmed
};
