// The places where the main window reaches subsystems that are built apart from it: device
// panels and dialogs, the window's shell (settings, profiles, menus), the preview, capture and
// masters, stacking, astrometry with sequence and guiding, and the analyses. The controller holds
// a pointer per role, null until that subsystem is bound; a step whose object is null is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uDeviceIntf.h"
#include "uDeviceWorker.h"
#include "uFrame.h"

class TCameraLink;

// One device panel (kind 1 mount, 2 filter wheel, 3 focuser).
class TDevicePanelLink {
public:
    virtual ~TDevicePanelLink() = default;
    virtual bool HasWorker() = 0;
    virtual bool IsConnected() = 0;
    virtual void AttachDevice(std::unique_ptr<TAstroDevice> Device) = 0;
    virtual void Disconnect() = 0;
    virtual void Poll() = 0;
    // The device of the panel's worker, null without a worker (read for its type only).
    virtual TAstroDevice* WorkerDevice() { return nullptr; }
};

class TMountPanelLink : public virtual TDevicePanelLink {
public:
    // True only when connected, a status was read and the last read succeeded.
    virtual bool GetSnapshot(TMountStatus& Status) = 0;
    virtual TMountCaps GetCaps() = 0;
    virtual void StopMotion() = 0;
    virtual void QueueCommand(int32_t Kind) = 0;
    virtual void QueueTracking(bool On) = 0;
};

class TFocuserPanelLink : public virtual TDevicePanelLink {
public:
    virtual void AbortAutofocus(const std::string& Reason) = 0;
};

// The connect dialog's saved choices and the device factory.
class TDeviceSource {
public:
    virtual ~TDeviceSource() = default;
    // The connect dialog; null on cancel.
    virtual std::unique_ptr<TAstroCamera> ChooseCamera() = 0;
    // The saved choice without a dialog; null when nothing usable is saved; may raise.
    virtual std::unique_ptr<TAstroCamera> SavedCamera() = 0;
    virtual std::unique_ptr<TAstroDevice> SavedDevice(int32_t Kind) = 0;
    // Shows the park-warning window with its message; Hide when it is to go.
    virtual void ShowParkWarning(const std::string& Text) = 0;
    virtual void HideParkWarning() = 0;
};

// Settings, profiles, menus and window modes.
class TShellSeam {
public:
    virtual ~TShellSeam() = default;
    virtual void LoadSettings() = 0;
    virtual void SaveSettings() = 0;
    virtual bool ProfileExists(const std::string& Name) = 0;
    virtual void ApplyProfile(const std::string& Name, bool WithCamera) = 0;
    virtual void LeaveWindowModes() = 0;
    virtual void FormShow() = 0;
    virtual void SlowStep() = 0;        // command states and menu buttons
    virtual void CommandLineJobs() = 0; // the jobs the command line queued
};

// The preview: a new live frame, a frame to show, and the controls that follow it.
class TPreviewSeam {
public:
    virtual ~TPreviewSeam() = default;
    virtual void ProcessNewFrame(const TQXFrame& Frame) = 0;
    virtual void UpdateColorControls() = 0;
};

// Capture sessions and calibration masters.
class TCaptureSeam {
public:
    virtual ~TCaptureSeam() = default;
    virtual bool IsCapturing() = 0;
    virtual void StopCapture() = 0;
    virtual void RefreshMeta() = 0;    // every 1000 ms while capturing
    virtual void UpdateProgress() = 0; // every tick while capturing
    virtual bool MasterComplete() = 0;
    virtual void FinishMaster() = 0;
    virtual void UpdateCalibrationStatus() = 0;
    // The Capture section's limit choice ("no limit", "frame count", "time [s]"; -1 none).
    virtual int32_t LimitIndex() { return 0; }
    // The capture folder given on the command line: the folder field takes it and it is saved.
    virtual void TakeCaptureFolder(const std::string& Folder) = 0;
};

// Live, colour and planetary stacks, enhancement and stacks from files.
class TStackingSeam {
public:
    virtual ~TStackingSeam() = default;
    virtual bool IsStackViewShown() = 0;
    virtual void StopStack() = 0;
    virtual void UpdateColorStackStatus() = 0;
    virtual void PollEnhanceJob() = 0;
    virtual void StackViewStep() = 0; // takes and shows a new stack result
    virtual void UpdateStackStatus() = 0;
    virtual void FileStackSteps() = 0; // pending folders and the file-stack jobs
};

// Astrometry, sequence, guiding and multi-camera.
class TAstrometrySeam {
public:
    virtual ~TAstrometrySeam() = default;
    virtual bool AnnotateOn() = 0;
    virtual bool SolveBusy() = 0;
    virtual bool NeedsResolve(int32_t Width, int32_t Height) = 0;
    virtual void StartAutoSolve() = 0;
    virtual void AbortSolve(const std::string& Reason) = 0;
    virtual void Tick() = 0; // the solve and guiding panels' steps
    virtual bool SequenceRunning() = 0;
    virtual void StopSequence(const std::string& Reason) = 0;
    virtual void SequenceTick() = 0;
    virtual void StopGuiding() = 0;
    virtual void TakeWcsLog(std::vector<std::string>& Lines) = 0;
    // Each new live frame, for the astrometry panel while it waits for one.
    virtual void OfferFrame(const TQXFrame& Frame) { (void)Frame; }
};

// Sensor analysis, collimation and focusing-mask tools.
class TAnalysesSeam {
public:
    virtual ~TAnalysesSeam() = default;
    virtual void StopSensorAnalysis() = 0;
    virtual void SensorTick() = 0;
    virtual void UpdateSimMaskVisibility() = 0;
    virtual void SensorRequestStep(bool CameraReady) = 0;
};

struct TMainSeams {
    TDeviceSource* Devices = nullptr;
    TMountPanelLink* Mount = nullptr;
    TDevicePanelLink* Wheel = nullptr;
    TFocuserPanelLink* Focuser = nullptr;
    TShellSeam* Shell = nullptr;
    TPreviewSeam* Preview = nullptr;
    TCaptureSeam* Capture = nullptr;
    TStackingSeam* Stacking = nullptr;
    TAstrometrySeam* Astrometry = nullptr;
    TAnalysesSeam* Analyses = nullptr;
};
