// The main window's analysis tools without widgets: the collimation and focusing-mask section
// fed by the preview, the sensor analysis (its host and dialog, opened from the Tools page, the
// menu or "-sensor"), the callbacks of the mount, filter-wheel, focuser and astrometry panels that
// need the camera or the optics, the focal length, the GUI scale and the user guide. It is the
// controller's TAnalysesSeam.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/uCollimTool.h"
#include "tools/uSensorHost.h"
#include "uMainController.h"

// The sensor-analysis dialog as the window builds it.
class TSensorDialogLink {
public:
    virtual ~TSensorDialogLink() = default;
    virtual void Show() = 0;
    virtual void Tick() = 0;
    virtual void StopAnalysis() = 0;
    virtual bool AnalysisRunning() = 0;
};
using TSensorDialogFactory = std::function<std::unique_ptr<TSensorDialogLink>(capture::TSensorHost& Host)>;

// What the callbacks need of the astrometry panel.
class TSolveLink {
public:
    virtual ~TSolveLink() = default;
    // A solve, centring or polar-alignment run is active.
    virtual bool IsBusy() = 0;
    // GoTo (when SlewFirst), then solve and correct; RA hours and Dec degrees of J2000.
    virtual void StartGoToCenter(double RA, double Dec, bool SlewFirst) = 0;
};

// What the callbacks need of the filter-wheel and focuser panels; unset answers false or 0.
struct TToolsDevices {
    std::function<bool()> ShiftOnFilterChange; // the focuser panel's "shift focus on filter change"
    std::function<bool()> FocuserConnected;
    std::function<bool()> AutofocusRuns;
    std::function<int32_t(int32_t Slot)> FilterFocusOffset;
    std::function<void(int32_t Steps)> MoveFocuser;
};

// The GUI scale applied at the window's start.
struct TGuiScaleSetup {
    int32_t ScalePercent = 100;
    int32_t FontFitPercent = 100;
    int32_t FontPixelHeight = 0; // 0: the fonts keep their size (scale 100)
};

class TToolsControl : public TAnalysesSeam {
public:
    // CameraClock: the camera worker's clock, which stamps StartTick and so is the analysis's.
    TToolsControl(TMainController& Ctl, TMainView& View,
                  std::shared_ptr<TWorkerClock> CameraClock = TWorkerClock::Real());
    ~TToolsControl() override;
    TToolsControl(const TToolsControl&) = delete;
    TToolsControl& operator=(const TToolsControl&) = delete;

    TCollimTool Collim;
    TToolsDevices Devices;
    TSolveLink* Solve = nullptr;
    TSensorDialogFactory MakeSensorDialog;
    // The sensor host's questions to parts of the window built apart.
    std::function<bool()> StackerRuns, MasterBuilding, CalibrationOn;
    // The focal-length setting in mm; unset: 0.
    std::function<double()> FocalLength;
    std::function<void()> RepaintPreview;
    // The program's input dialog (false on Cancel) and the system's document viewer (false when
    // it cannot open the file).
    std::function<bool(const std::string& Caption, const std::string& Prompt, std::string& Value)> InputQuery;
    std::function<bool(const std::string& Path)> OpenDocument;
    // The folder of the user guide; unset: the program's help folder.
    std::function<std::string()> HelpFolder;

    // ---- TAnalysesSeam ----
    void StopSensorAnalysis() override;
    void SensorTick() override;
    void UpdateSimMaskVisibility() override;
    void SensorRequestStep(bool CameraReady) override;

    // ---- sensor analysis ----
    void ShowSensorAnalysis();
    TMainSensorHost* SensorHost() const { return FSensorHost.get(); }
    // The host, created on first use (the dialog of the GUI tour runs on it too).
    TMainSensorHost& EnsureSensorHost();
    TSensorDialogLink* SensorDialog() const { return FSensorDlg.get(); }
    // The window's end: the dialog before its host.
    void FreeSensorAnalysis();
    // Why a master cannot be built while the analysis runs, or empty.
    std::string MasterRefusal() const;

    // ---- the preview's collimation hook ----
    bool CollimationOn() const { return Collim.CollimationOn(); }
    void MeasureCollimation();

    // ---- device-panel callbacks ----
    void MountRefinePosition(double RA, double Dec);
    void ApplyFilterFocusOffset(int32_t OldFilter, int32_t NewFilter);
    bool AutofocusStartCamera();
    void GetPixelSizeAndFocal(double& PixelSize, double& FocalLength);
    // The focal-length spin changed; ByUser: it had the keyboard focus.
    void FocalChange(double Value, bool ByUser);

    // ---- GUI scale and user guide ----
    static TGuiScaleSetup LoadGuiScale(const std::string& SettingsFile, int32_t ScreenPpi, double FontFit);
    void AskGuiScale();
    std::string UserGuidePath() const;
    void OpenUserGuide();

    // The built-in simulator is the camera of this link.
    static bool IsSimulatorCamera(TCameraLink* Link);

private:
    void EnsureSensorDialog();
    TMainController& C;
    TMainView& V;
    std::shared_ptr<TWorkerClock> FClock;
    std::unique_ptr<TMainSensorHost> FSensorHost;
    std::unique_ptr<TSensorDialogLink> FSensorDlg;
};
