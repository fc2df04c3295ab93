#pragma once

#include <QImage>
#include <QMainWindow>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "shell/uMainMenu.h"
#include "uMainController.h"
#include "uMainView.h"
#include "uPreviewWidget.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStatusBar;
class QTimer;
class TFlatButton;
class TFlatPages;
class TFlatSpeed;
class TIconList;
class TPanelManager;
class TImagingView;
class TMainDeviceSource;
class TMountPanel;
class TFilterPanel;
class TFocuserPanel;
class TStatusView;
class TPreviewBinding;
class TCaptureBinding;
class TToolsBinding;
class TStackBinding;
class TEnhanceBinding;
class TColorStackBinding;
class TMainMenuBar;
class TToolbarBinding;
class TShellBinding;
class TAstrometryBinding;
class TFileStackBinding;
class TProfileSection;
struct TToolPanel;
struct TSettingsValues;

// The red stop sign with a white bar of the mount's emergency-stop button, s x s pixels.
QImage MakeStopGlyph(int Size);

// ZorvCapture's main window: a thin Qt view over the widget-free main controller.
class TfrmMain : public QMainWindow, public TMainView {
    Q_OBJECT
    friend class TShellBinding;
    friend class TWindowJobTargets;

public:
    // Params: the program parameters without the program name; by default the application's.
    explicit TfrmMain(QWidget* parent = nullptr);
    TfrmMain(const std::vector<std::string>& Params, QWidget* parent = nullptr);
    ~TfrmMain() override;

    TMainController& Controller() { return *FCtl; }
    TPreviewWidget* Preview() const { return pbPreview; }
    TPreviewBinding* PreviewBinding() const { return FPreview.get(); }
    TCaptureBinding* CaptureBinding() const { return FCaptureBinding.get(); }
    TToolsBinding* ToolsBinding() const { return FToolsBinding.get(); }
    TStackBinding* StackBinding() const { return FStackBinding.get(); }
    TEnhanceBinding* EnhanceBinding() const { return FEnhanceBinding.get(); }
    TColorStackBinding* ColorStackBinding() const { return FColorStackBinding.get(); }
    TAstrometryBinding* AstrometryBinding() const { return FAstrometry.get(); }
    TFileStackBinding* FileStackBinding() const { return FFileStackBinding.get(); }
    QStatusBar* Status() const { return StatusBar; }
    QPlainTextEdit* LogView() const { return memLog; }
    TFlatPages* DeviceTabs() const { return FDeviceTabs; }
    QLabel* CameraStatusLabel() const { return FCamStatusLabel; }
    QTimer* MainTimer() const { return Timer; }
    TStatusView* StatusView() const { return FStatusView.get(); }
    TPanelManager* PanelManager() const { return FPanelManager; }
    // The hosts in which the camera's Imaging and Cooling sections are built (Camera tab, Capture page).
    QWidget* CameraHost() const { return FCamHost; }
    QWidget* CaptureHost() const { return FCaptureHost; }
    // "/" and the captions of the tabs down to tab Index (depth-first); "" beyond the last.
    std::string ResolveTourPath(int Index);
    // The multi-camera dialog's default folder: "MultiCam" inside the capture folder.
    std::string MultiCamFolder() const;
    // Menu command 68: the program-settings dialog over the capture folder and format.
    void ShowProgramSettings();
    // The reticle mode clamped to 0..3, the reticle button's state and the preview follow.
    void SetReticleMode(int32_t Mode);
    // Who may answer while the program is ended from outside (uWindowEnd): after a signal a
    // message box goes to the log and to stderr instead (nobody may be at the desktop, and the
    // box would hold the end); without a display a question is answered No as well.
    enum TOutsideEnd { oeNone, oeSignal, oeNoDisplay };
    void SetOutsideEnd(TOutsideEnd Kind) { FOutsideEnd = Kind; }

    // TMainView
    void AppendLog(const std::vector<std::string>& Lines) override;
    void ShowCameraFaces(const TCameraFaces& Faces) override;
    void ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels) override;
    void ShowConnectAllFace(const TToolFace& Face, bool Enabled) override;
    void SetStopMountEnabled(bool Enabled) override;
    void SetCameraText(const std::string& Text) override;
    int MessageDlg(const std::string& Caption, const std::string& Text, TMainDlgType Type,
                   TMainDlgButtons Buttons) override;
    void SetHourglass(bool On) override;
    void SetTimerEnabled(bool On) override;
    void CloseWindow() override;
    void PreviewChanged(const TBitmap32& Bitmap) override;
    void LockWindowControls(bool Locked) override;

protected:
    void showEvent(QShowEvent*) override;
    void closeEvent(QCloseEvent*) override;

private:
    void FormCreate();
    void BuildPanels();
    void StyleToolbar();
    void BuildToolbar();
    void BuildDockPages();
    void BuildStatusBar();
    // The main menu, the toolbar layout and the shell seam (fMainShell.cpp).
    void BuildShell();
    void BindMenuCommands();
    // The preview's double click into and out of preview-only mode; the reticle button's popup.
    void BindPreviewModes();
    // The profile section and the parts of the window that keep keys in a profile.
    void BuildProfileSection();
    // The Live stack section of the Capture page (uStackSection.cpp).
    void BuildStackSection();
    // The window's own dialogs in the GUI tour, opened over its state (fMainTour.cpp).
    void RegisterGuiTour();
    // The program-settings dialog's values: the capture folder and format, the solver's settings.
    TSettingsValues ProgramSettingsValues() const;
    QScrollArea* NewScrollBox(QWidget* Parent, const std::string& Name, QWidget*& Host);
    QWidget* NewHostPanel(QScrollArea* Box, int Tag);
    void AddHostPanel(QScrollArea* Box, QWidget* Panel, int Tag);
    TFlatSpeed* NewToolButton(QWidget* Parent, const std::string& Name, const std::string& Caption,
                              uint16_t IconCode, const std::string& Hint = "");
    void SetToolButtonFace(TFlatSpeed* Button, const TToolFace& Face);
    void TimerTick();
    void FitCameraText();
    // Runs a handler of the controller; no exception leaves a slot.
    template <class F> void Guarded(F&& Fn);

    std::unique_ptr<TWorkerCameraLinkFactory> FLinks;
    // The astrometry seam with the guiding panel; outlives the controller that reaches it.
    std::unique_ptr<TAstrometryBinding> FAstrometry;
    std::unique_ptr<TMainController> FCtl;
    std::unique_ptr<TPreviewBinding> FPreview;
    // Capture and masters; freed before the controller, after its FormDestroy.
    std::unique_ptr<TCaptureBinding> FCaptureBinding;
    // The analysis tools; freed before the capture binding, whose host asks them.
    std::unique_ptr<TToolsBinding> FToolsBinding;
    // The Live stack section; freed before the controller, after its FormDestroy.
    std::unique_ptr<TStackBinding> FStackBinding;
    // The Enhance tab; after the stack section and the preview, so it goes before them.
    std::unique_ptr<TEnhanceBinding> FEnhanceBinding;
    // Colour stacking from filters; after the stack section and the preview, so it goes before them.
    std::unique_ptr<TColorStackBinding> FColorStackBinding;
    std::unique_ptr<TMainDeviceSource> FDevices;
    // Stacking from files; after the stack section and the enhancement, so it goes before them.
    std::unique_ptr<TFileStackBinding> FFileStackBinding;
    // The "Settings profile" section of the Capture page (a child widget).
    TProfileSection* FProfiles = nullptr;
    TMountPanel* FMountPanel = nullptr;
    TFilterPanel* FWheelPanel = nullptr;
    TFocuserPanel* FFocuserPanel = nullptr;
    std::unique_ptr<TMountPanelLink> FMountLink;
    std::unique_ptr<TDevicePanelLink> FWheelLink;
    std::unique_ptr<TFocuserPanelLink> FFocuserLink;
    std::array<QWidget*, 5> FDeviceHosts{};

    QWidget* pnlTop = nullptr;
    QWidget* lineTop = nullptr;
    QWidget* pnlTopRight = nullptr;
    TFlatSpeed* btnConnect = nullptr;
    TFlatSpeed* btnConnectAll = nullptr;
    QLineEdit* edObject = nullptr;
    TFlatSpeed* btnLive = nullptr;
    TFlatSpeed* btnSnapshot = nullptr;
    TFlatSpeed* btnCapture = nullptr;
    TFlatSpeed* btnStopMount = nullptr;
    TFlatSpeed* btnNight = nullptr;
    TFlatSpeed* btnFullScreen = nullptr;
    TFlatSpeed* btnPanels = nullptr;
    std::vector<TFlatSpeed*> FToolButtons; // everything of the layout without its own behaviour here
    QStatusBar* StatusBar = nullptr;
    QWidget* pnlWork = nullptr;
    QWidget* pnlView = nullptr;
    TPreviewWidget* pbPreview = nullptr;
    QPlainTextEdit* memLog = nullptr;
    QTimer* Timer = nullptr;
    TIconList* FIcons = nullptr;
    TIconList* FStopGlyph = nullptr;

    TPanelManager* FPanelManager = nullptr;
    TToolPanel *FPageCapture = nullptr, *FPageTools = nullptr, *FPageHistogram = nullptr,
               *FPageDevices = nullptr, *FPageSolve = nullptr, *FPageSequence = nullptr, *FPageLog = nullptr;
    TFlatPages* FDeviceTabs = nullptr;
    QScrollArea *FCamBox = nullptr, *FCaptureBox = nullptr, *FToolsBox = nullptr;
    QWidget *FCamHost = nullptr, *FCaptureHost = nullptr, *FToolsHost = nullptr;
    QWidget *FMountQuickHost = nullptr, *FWheelQuickHost = nullptr, *FSolveQuickHost = nullptr;
    TFlatButton* FCamConnectBtn = nullptr;
    TFlatButton* FCamDisconnectBtn = nullptr;
    QLabel* FCamStatusLabel = nullptr;
    TImagingView* FImagingView = nullptr;
    TImagingView* FImagingCopyView = nullptr;
    std::unique_ptr<TStatusView> FStatusView;
    std::unique_ptr<TMenuDispatch> FDispatch;
    std::unique_ptr<TShellSeam> FShell;
    TMainMenuBar* FMenuBar = nullptr;
    TToolbarBinding* FToolbar = nullptr;
    int FHourglass = 0;
    bool FClosing = false;
    TOutsideEnd FOutsideEnd = oeNone;
};
