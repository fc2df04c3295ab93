// The main window's controller, free of any widget: the state every part of the window shares,
// the window's four form events, the 25 ms timer step, and the camera connection with the device
// sessions. The camera is reached through a TCameraLink, time through the caller's ticks and every
// visible effect through TMainView; the other subsystems through the seams of TMainSeams.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "uCalibration.h"
#include "uCameraLink.h"
#include "shell/uCommandLine.h"
#include "capture/uImagingModel.h"
#include "uMainLog.h"
#include "uMainSeams.h"
#include "shell/uMainSettings.h"
#include "uMainView.h"
#include "shell/uShellOptions.h"
#include "uStretch.h"

class TMainController : public TImagingHost {
public:
    // Milliseconds between timer steps and the throttled steps of the timer.
    static constexpr int32_t kTimerMs = 25;
    static constexpr int64_t kSlowStepMs = 200;
    static constexpr int64_t kCaptureMetaMs = 1000;
    static constexpr int64_t kAutoSolveMs = 20000;
    static constexpr int64_t kAllClickMs = 1500;
    static constexpr int64_t kParkTimeoutMs = 300000;
    static constexpr int64_t kParkWarnMs = 8000;

    // SettingsFile: the program's settings file; Params: the program parameters without the
    // program name; Clock: the millisecond tick of the window (tests pass a fake one).
    TMainController(TMainView& View, TCameraLinkFactory& Links, std::string SettingsFile,
                    std::vector<std::string> Params,
                    std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TMainController() override;
    TMainController(const TMainController&) = delete;
    TMainController& operator=(const TMainController&) = delete;

    // The subsystems bound to the window; set before FormCreate, pointers stay the caller's.
    TMainSeams Seams;

    // ---- form events ----------------------------------------------------------------------
    // BuildPanels: the view's builder of the window, run where the window is built (after the
    // frames and the toolbar layout exist, before the settings are loaded).
    void FormCreate(const std::function<void()>& BuildPanels = nullptr);
    void FormShowEv();
    // True when the window may close.
    bool FormCloseQuery();
    void FormDestroy();
    // One step of the 25 ms timer; Now is the millisecond tick.
    void TimerTick(int64_t Now);

    // ---- camera ----------------------------------------------------------------------------
    void ConnectClick();
    void AttachCamera(std::unique_ptr<TAstroCamera> Camera);
    void OnCameraConnected();
    void OnCameraConnectFailed();
    void DisconnectCamera();
    void CloseCamera() override;
    void LiveClick();

    // ---- sessions and several devices -------------------------------------------------------
    void SaveSessionDevices();
    void DevicePanelDisconnected(int32_t Kind);
    int32_t ConnectedDeviceCount();
    void AllToggleClick();
    void ConnectAll();
    void ConnectSavedDevices(const TSessionDevices& Wanted);
    void AutoConnectAtStartup();
    void ApplyStartupProfile();
    void DisconnectAll() override;
    void DisconnectAllStep(int64_t Now);
    void StopMountClick();
    void ShowParkWarning();

    // ---- log, buttons, status bar -----------------------------------------------------------
    void Log(const std::string& Text) override;
    void DeviceLog(const std::vector<std::string>& Lines);
    void UpdateCameraUI();
    void UpdateStatusBar();

    // Cooler warm-up before an action (1 close the camera, 2 disconnect all, 3 close the
    // program): true when a warm-up started and the action waits for it.
    bool WarmUpBeforeClose(int32_t Action) { return FImaging.WarmUpBeforeClose(Action); }
    void WarmUpStep() { FImaging.WarmUpStep(); }

    // ---- the imaging controls' host ---------------------------------------------------------
    bool HasCameraWorker() override { return FCamWorker != nullptr; }
    bool CameraConnected() override { return FCamWorker && FCamConnected; }
    bool GetCameraSnapshot(TImagingCamera& Camera) override;
    void QueueInt(int32_t Kind, int32_t Value) override;
    void QueueFloat(int32_t Kind, double Value) override;
    void QueueBool(int32_t Kind, bool Flag) override;
    void SetCoolerRamp(double Rate, bool WarmBeforeOff) override;
    void GetCoolerStatus(TCoolerStatus& Status) override;
    TCoolerRampMode GetCoolerRamp(double& Target) override;
    std::string SettingsFile() override { return FSettingsFile; }
    void SetCameraStatusText(const std::string& Text) override { FView.SetCameraText(Text); }
    void CloseWindow() override { FView.CloseWindow(); }
    void LockWindowControls(bool Locked) override { FView.LockWindowControls(Locked); }

    // ---- shared state (names of the window) -------------------------------------------------
    std::unique_ptr<TCameraLink> FCamWorker;
    bool FCamConnected = false;
    bool FWasRunning = false;
    std::unique_ptr<TQXFrame> FLiveFrame;
    TQXFrame* FDisplayFrame = nullptr;
    TBitmap32 FPreviewBitmap;
    bool FHaveFrame = false;
    bool FShownLiveFailed = false; // the status bar says that the camera does not answer
    int32_t FFrameKind = 1;
    bool FFirstFramePending = false;
    int64_t FCaptureMetaTick = 0;
    std::unique_ptr<TCalibration> FCalibration;
    TStretchParams FStretch;
    TChannelStretch FChannelStretch;
    bool FFillingUI = false;
    int32_t FReticleMode = 0;
    double FReticleX = 0.5, FReticleY = 0.5, FReticleR = 0.4;
    int32_t FMouseImgX = -1, FMouseImgY = -1;
    bool FAdvancedMode = false;
    int64_t FLastAutoSolveTick = 0;
    std::string FPendingProfile;
    TSessionDevices FSessionDevices = {false, false, false, false};
    bool FParking = false;
    int64_t FParkStartTick = 0;
    int64_t FLastAllClick = 0;
    bool FLastAllClickSet = false;
    int64_t FParkWarnUntil = 0;
    bool FParkWarnShown = false;
    std::vector<std::string> FToolbarItems;
    int64_t FLastSlowTick = 0;
    bool FLiveRequested = false;
    // What the program parameters asked for; the jobs take their requests from here.
    TCommandRequests FRequests;

    // The Imaging and Cooling controls (FImaging and FImagingCopy with their state).
    TImagingModel FImaging{*this, &FFillingUI};

    TMainLog& MainLog() { return FLog; }
    TStatusBarModel& StatusBar() { return FStatus; }
    const TCameraSnapshot& CameraSnapshot() const { return FSnapshot; }
    const std::vector<std::string>& Params() const { return FParams; }
    int64_t Now() const { return FClock->Tick(); }
    // The default toolbar layout.
    static const char* const kDefaultToolbar;

private:
    void LogSettingsError(const std::string& Error);
    void DrainCameraLog();
    void ReleaseCamera();
    void ParseCommandLine();
    void TakeShellRequests();
    TDevicePanelLink* PanelOfDeviceKind(int32_t Kind) const;
    bool MountConnected() const;

    // The hourglass for a scope, nested.
    class THourglass {
    public:
        explicit THourglass(TMainView& V) : FView(V) { FView.SetHourglass(true); }
        ~THourglass() { FView.SetHourglass(false); }
        THourglass(const THourglass&) = delete;
        THourglass& operator=(const THourglass&) = delete;

    private:
        TMainView& FView;
    };

    TMainView& FView;
    TCameraLinkFactory& FLinks;
    std::string FSettingsFile;
    std::set<std::string> FSettingsFailures; // settings-file failures already logged
    std::vector<std::string> FParams;
    std::shared_ptr<TWorkerClock> FClock;
    TMainLog FLog;
    TStatusBarModel FStatus;
    TCameraSnapshot FSnapshot;
    std::vector<std::string> FWorkerLog;
    bool FDestroyed = false;
};
