/*
 * Runs the main window's logic without widgets: start and close, the camera connection, the joint
 * connecting and disconnecting of devices, and the periodic step that drives the rest. Connecting
 * is asynchronous: AttachCamera only creates the worker, and TimerTick later sees its state change
 * and finishes or gives up the connection. Parking works the same way, begun by DisconnectAll and
 * ended by DisconnectAllStep. Subsystems are reached through the pointers in Seams, which may be
 * null and are tested before use. FormCreate has to run before the first tick, since the frames
 * and the calibration are made there.
 */
#include "uMainController.h"

#include "indi/uIndiClient.h"
#include "uIniFiles.h"

#include <fmt/printf.h>

#include <cmath>
#include <exception>
#include <limits>

#include "uAppPaths.h"
#include "uDeviceWorker.h"
#include "uTranslate.h"
#include "vendor/uQhyCamera.h"

// One string split at the commas by SplitComma, so each "|" becomes an item of its own. The two
// literals are joined by the compiler: without the comma after "debayer" the list would hold
// "debayerreticle".
const char* const TMainController::kDefaultToolbar =
    "connectall,|,object,|,live,snapshot,capture,stack,|,zoomfit,zoom100,zoomout,zoomin,zoommenu,|,debayer,"
    "reticle,focus,roi,fullframe,|,m55,m53";

namespace {

// Empty pieces are kept: "a,,b" gives three items, and an empty text gives one empty item, never
// an empty list.
std::vector<std::string> SplitComma(const std::string& Text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t p = Text.find(',', start);
        out.push_back(Text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// The difference is compared as unsigned, so a tick that lies before Since counts as elapsed: Now
// 500 and Since 700 give -200, which becomes a huge number. A throttled step then runs at once and
// takes the new tick, instead of waiting for the clock to catch up.
bool Elapsed(int64_t Now, int64_t Since, int64_t Ms) {
    return uint64_t(Now - Since) >= uint64_t(Ms);
}

} // namespace

TMainController::TMainController(TMainView& View, TCameraLinkFactory& Links, std::string SettingsFile,
                                 std::vector<std::string> Params, std::shared_ptr<TWorkerClock> Clock)
    : FView(View), FLinks(Links), FSettingsFile(std::move(SettingsFile)), FParams(std::move(Params)),
      FClock(std::move(Clock)) {
    // The callback holds this, which is sound only because FLog is a member and the controller can
    // be neither copied nor moved.
    FLog.OnAppend = [this](const std::vector<std::string>& Lines) { FView.AppendLog(Lines); };
}

TMainController::~TMainController() {
    // The fallback for an owner that did not call FormDestroy. It still reaches the view and the
    // bound subsystems, so these must outlive the controller.
    if (!FDestroyed) FormDestroy();
}

// ---- form events --------------------------------------------------------------------------

void TMainController::FormCreate(const std::function<void()>& BuildPanels) {
    // The QHY library's own log: its level from the settings, its folder the program's data folder.
    int32_t level = 0;
    // The library's log settings are put in place before the last steps of FormCreate, which may
    // already attach a camera.
    LogSettingsError(ReadQhyLogLevel(FSettingsFile, level));
    QhyLogLevel = level;
    try {
        QhyLogFolder = ProgramDataDir();
    } catch (const std::exception& e) {
        // Without a data folder the start goes on; QhyLogFolder just keeps the value it had.
        Log(e.what());
    }

    FLiveFrame = std::make_unique<TQXFrame>();
    // A pointer that owns nothing. It normally shows the live frame but may be turned to another
    // one, such as a stack view, so code that means the live frame must use FLiveFrame.
    FDisplayFrame = FLiveFrame.get();
    FReticleX = 0.5;
    FReticleY = 0.5;
    FReticleR = 0.4;
    FStretch = DefaultStretch();
    FMouseImgX = -1;
    FCalibration = std::make_unique<TCalibration>();
    DefaultChannelStretch(FChannelStretch);
    FToolbarItems = SplitComma(kDefaultToolbar);
    if (BuildPanels) BuildPanels();

    LogSettingsError(ReadSessionDevices(FSettingsFile, FSessionDevices));
    if (Seams.Shell) Seams.Shell->LoadSettings();
    UpdateCameraUI();

    Log(Translate("ZorvCapture ready. Connect a camera with the \"Connect…\" button."));

    // The order matters. The startup profile comes first and gives way to "-profile"; the command
    // line then may replace the pending profile and attach devices; the automatic connection comes
    // last and gives way to devices named there. A camera attached here is completed only by a
    // later tick, so it finds FPendingProfile already set.
    ApplyStartupProfile();
    ParseCommandLine();
    AutoConnectAtStartup();
}

void TMainController::FormShowEv() {
    if (Seams.Shell) Seams.Shell->FormShow();
}

bool TMainController::FormCloseQuery() {
    if (Seams.Astrometry && Seams.Astrometry->SequenceRunning()) {
        if (FView.MessageDlg(Translate("Exit"),
                             Translate("An imaging sequence is running. Really exit the program?"),
                             mdtConfirmation, mdbYesNo) != mdrYes)
            return false;
        // Stopped before the warm-up: a sequence left running would keep capturing through it and
        // could switch the cooler back on, so that the close never came.
        Seams.Astrometry->StopSequence(Translate("exit"));
    }
    // A started warm-up refuses this close; TimerTick carries it on through WarmUpStep. Nothing
    // has been saved or disconnected by then.
    if (WarmUpBeforeClose(3)) return false;
    // Settings are saved while the camera is still attached, because CloseCamera clears the camera
    // controls.
    if (Seams.Shell) {
        Seams.Shell->LeaveWindowModes();
        Seams.Shell->SaveSettings();
    }
    CloseCamera();
    // The panels follow the camera: CloseCamera has by then dealt with a wheel that hangs on the
    // camera's own port.
    for (int32_t kind = 1; kind <= 3; ++kind)
        if (TDevicePanelLink* p = PanelOfDeviceKind(kind)) p->Disconnect();
    return true;
}

void TMainController::FormDestroy() {
    if (FDestroyed) return;
    // Set before anything is torn down, so a second call returns at once and TimerTick no longer
    // touches frames that are gone.
    FDestroyed = true;
    // The worker was given a plain pointer to FCalibration, and the subsystems stopped here may
    // use the frames, so this comes before both are freed.
    CloseCamera();
    FDisplayFrame = nullptr;
    FLiveFrame.reset();
    FCalibration.reset();
}

// ---- the timer ----------------------------------------------------------------------------

void TMainController::TimerTick(int64_t Now) {
    if (FDestroyed) return;
    // 1. Periodic annotation solve.
    if (TAstrometrySeam* a = Seams.Astrometry) {
        // Solving needs a running live view that is really on display, not a stack view. The tick
        // is stored only when a solve starts, so while another condition fails the wait is not
        // begun anew: 20000 ms after the last start is still too early, 20001 ms is enough.
        if (a->AnnotateOn() && FCamWorker && FCamConnected && FCamWorker->IsRunning() &&
            !(Seams.Stacking && Seams.Stacking->IsStackViewShown()) && FPreviewBitmap.Width > 0 &&
            !a->SolveBusy() && uint64_t(Now - FLastAutoSolveTick) > uint64_t(kAutoSolveMs) &&
            a->NeedsResolve(FPreviewBitmap.Width, FPreviewBitmap.Height)) {
            FLastAutoSolveTick = Now;
            a->StartAutoSolve();
        }
    }
    // 2. Camera.
    if (FCamWorker) {
        // Drained before the state is examined, so the worker's own lines stand in the log ahead
        // of those the handlers below add.
        DrainCameraLog();
        const TWorkerState state = FCamWorker->GetState();
        // FCamConnected turns this state into a single event: OnCameraConnected sets it, and
        // AttachCamera clears it for the next camera.
        if (state == wsConnected && !FCamConnected) {
            OnCameraConnected();
        } else if (state == wsFailed) {
            OnCameraConnectFailed();
            // The worker has been released, so the rest of this step is skipped; the next tick
            // starts afresh.
            return;
        }
        if (FImaging.FWarmUpAction != 0) {
            WarmUpStep();
            // The step may carry out the action that waited for the warm-up, and closing the
            // camera releases the worker.
            if (!FCamWorker) return;
        }
        if (FCamWorker) {
            TQXFrame* before = FLiveFrame.get();
            // Remembered before the frame is taken, so that the change from no frame to the first
            // one can be noticed below.
            const bool hadFrame = FHaveFrame;
            if (FCamWorker->TakeLatestFrame(*FLiveFrame)) {
                // The objects are exchanged in content, so the live frame object stays the same;
                // a display that showed a stack view keeps it.
                if (FDisplayFrame == before) FDisplayFrame = FLiveFrame.get();
                if (Seams.Preview) Seams.Preview->ProcessNewFrame(*FLiveFrame);
                if (Seams.Astrometry) Seams.Astrometry->OfferFrame(*FLiveFrame);
                // While a stack view is displayed, new live frames still reach the preview and the
                // solver, but FHaveFrame and FFrameKind keep describing what is on display.
                if (FDisplayFrame == FLiveFrame.get()) {
                    FHaveFrame = true;
                    // The kind is 3 for colour, and a Bayer frame counts as colour although it has
                    // one channel; a plain mono frame gives 1.
                    FFrameKind = (FLiveFrame->Channels == 3 || FLiveFrame->IsBayer()) ? 3 : 1;
                }
                // Cleared by any frame taken, even one that is not displayed.
                FFirstFramePending = false;
            }
            // The first frame enables Snapshot and "Save frame".
            if (!hadFrame && FHaveFrame) UpdateCameraUI();
            // The status says when the camera stopped answering, and when it answers again.
            if (FCamConnected && FCamWorker->LiveFailed() != FShownLiveFailed) UpdateCameraUI();
            // FWasRunning is what UpdateCameraUI last showed. A difference means that live view
            // started or stopped elsewhere, and a capture must not outlive the live view that
            // feeds it.
            if (FCamConnected && FCamWorker->IsRunning() != FWasRunning) {
                if (!FCamWorker->IsRunning() && Seams.Capture) Seams.Capture->StopCapture();
                UpdateCameraUI();
            }
        }
    }
    // 3. Capture.
    if (TCaptureSeam* c = Seams.Capture) {
        if (c->IsCapturing()) {
            // The metadata is refreshed at most once in 1000 ms, the progress on every step of a
            // running capture.
            if (Elapsed(Now, FCaptureMetaTick, kCaptureMetaMs)) {
                FCaptureMetaTick = Now;
                c->RefreshMeta();
            }
            c->UpdateProgress();
        }
        // 4. Masters.
        if (c->MasterComplete()) c->FinishMaster();
    }
    // 5.-7. Colour stack, enhancement job, stack view.
    if (TStackingSeam* s = Seams.Stacking) {
        s->UpdateColorStackStatus();
        s->PollEnhanceJob();
        s->StackViewStep();
    }
    // 8. Slow step.
    if (Elapsed(Now, FLastSlowTick, kSlowStepMs)) {
        // With steps of 25 ms this block runs at about every eighth one, which keeps status texts
        // and device polling from loading each tick.
        FLastSlowTick = Now;
        UpdateStatusBar();
        if (Seams.Capture) Seams.Capture->UpdateCalibrationStatus();
        if (Seams.Stacking) Seams.Stacking->UpdateStackStatus();
        if (Seams.Preview) Seams.Preview->UpdateColorControls();
        if (Seams.Analyses) Seams.Analyses->UpdateSimMaskVisibility();
        FImaging.SyncImagingControls();
        for (int32_t kind = 1; kind <= 3; ++kind)
            if (TDevicePanelLink* p = PanelOfDeviceKind(kind)) p->Poll();
        if (Seams.Shell) Seams.Shell->SlowStep();
    }
    // 9. Panels' own steps.
    if (Seams.Astrometry) Seams.Astrometry->Tick();
    if (Seams.Analyses) Seams.Analyses->SensorTick();
    // 10.-12. Stacks from files.
    if (Seams.Stacking) Seams.Stacking->FileStackSteps();
    // 13. Sensor analysis requested on the command line.
    if (Seams.Analyses) Seams.Analyses->SensorRequestStep(FCamConnected);
    // 14. Sequence.
    if (Seams.Astrometry) Seams.Astrometry->SequenceTick();
    // 15. Sessions, parking, the "Connect all" button.
    DisconnectAllStep(Now);
    // 16. Log of the WCS queue.
    if (Seams.Astrometry) {
        std::vector<std::string> lines;
        Seams.Astrometry->TakeWcsLog(lines);
        for (const std::string& l : lines)
            Log(l);
    }
    // 17. Command-line jobs.
    if (Seams.Shell) Seams.Shell->CommandLineJobs();
}

// ---- camera -------------------------------------------------------------------------------

void TMainController::ConnectClick() {
    // The same button connects and disconnects. The worker decides, not FCamConnected, so a click
    // while the camera is still connecting ends that attempt.
    if (FCamWorker) {
        DisconnectCamera();
        return;
    }
    if (!Seams.Devices) return;
    // Stays null when the choice throws or yields no camera; then nothing is changed.
    std::unique_ptr<TAstroCamera> cam;
    try {
        cam = Seams.Devices->ChooseCamera();
    } catch (const std::exception& e) {
        Log(e.what());
    }
    if (cam) AttachCamera(std::move(cam));
}

// Takes ownership of the camera. Null is ignored and leaves the present camera alone; otherwise a
// present one is closed first, with the jobs that depend on it. On return the camera is not yet
// connected: TimerTick waits for wsConnected or wsFailed.
void TMainController::AttachCamera(std::unique_ptr<TAstroCamera> Camera) {
    if (!Camera) return;
    if (FCamWorker) CloseCamera();
    FCamConnected = false;
    FSnapshot = TCameraSnapshot();
    FCamWorker = FLinks.Create(std::move(Camera));
    // Only lent: the controller keeps owning the calibration, which is why FormCreate must have
    // run and why the camera is released before the calibration.
    FCamWorker->SetCalibration(FCalibration.get());
    UpdateCameraUI();
}

// Called by TimerTick once the worker reports wsConnected. The controls are built first, the
// cooler state and the pending profile are then laid over them, and live view starts last, so the
// profile is applied before the start is asked for.
void TMainController::OnCameraConnected() {
    FCamConnected = true;
    FFirstFramePending = true;
    FSnapshot = FCamWorker->GetCameraSnapshot();
    FImaging.BuildCameraControls();
    if (Seams.Preview) Seams.Preview->UpdateColorControls();
    // A wheel panel that already has a worker is not taken over; the user only gets a hint in the
    // log. A free panel gets the camera's wheel at once.
    if (FSnapshot.IsQhy && FSnapshot.QhyCfwPlugged) {
        if (Seams.Wheel && Seams.Wheel->HasWorker()) {
            Log(Translate(
                "QHY: the camera has a filter wheel on its CFW port; with the camera on the native SDK "
                "connect it as \"QHY CFW on camera\" (the ASCOM QHYCFW driver needs the ASCOM camera "
                "driver)"));
        } else if (Seams.Wheel) {
            Log(Translate(
                "QHY: connecting the filter wheel on the camera CFW port (filter names: Connect filter "
                "wheel - QHY CFW on camera)"));
            Seams.Wheel->AttachDevice(std::make_unique<TQhyFilterWheel>(FImaging.QhyWheelFilterNames()));
        }
    }
    // A cooler that is already on shows as on, without sending anything.
    TCoolerStatus cooler;
    FCamWorker->GetCoolerStatus(cooler);
    TImagingControl& check = FImaging.FImaging.CoolerCheck;
    if (cooler.CoolerOn && check.Present) {
        // TImagingModel holds a pointer to this flag, so it can tell values filled in here from
        // entries by the user. It must be lowered again before the user can edit.
        FFillingUI = true;
        check.Checked = true;
        TImagingControl& target = FImaging.FImaging.TargetEdit;
        // A set point that is NaN or infinite is left out, and the field keeps its value.
        if (target.Present && std::isfinite(cooler.SetPoint)) target.SetValue(cooler.SetPoint);
        FFillingUI = false;
        if (TImagingViewIntf* v = FImaging.Views[0]) v->ImagingValuesChanged();
    }
    // The profile was applied once without a camera and is applied again now that one is present.
    // Clearing it keeps it from being forced on a camera connected later in the session.
    if (!FPendingProfile.empty()) {
        if (Seams.Shell) Seams.Shell->ApplyProfile(FPendingProfile, true);
        FPendingProfile.clear();
    }
    // Live view starts with every connection, so a request for it is settled here.
    FLiveRequested = false;
    FCamWorker->SetRunning(true);
    UpdateCameraUI();
}

// Only the worker is released; CloseCamera with its stopping of jobs is not needed, as this camera
// never became connected. The session flags stay, so "Connect all" can try again.
void TMainController::OnCameraConnectFailed() {
    ReleaseCamera();
    FCamConnected = false;
    UpdateCameraUI();
    // The timer rests while the message is up, so no step runs behind it.
    FView.SetTimerEnabled(false);
    try {
        FView.MessageDlg(Translate("Connection"),
                         Translate("The camera could not be connected. Details are in the log."), mdtError,
                         mdbOK);
    } catch (...) {
        // Without this an exception from the dialog would leave the timer off, and with it the
        // whole window's polling.
        FView.SetTimerEnabled(true);
        throw;
    }
    FView.SetTimerEnabled(true);
}

void TMainController::DisconnectCamera() {
    if (WarmUpBeforeClose(1)) return;
    CloseCamera();
    // The camera's flag is cleared here and not in CloseCamera: closing the program or "Disconnect
    // all" thus leaves the camera in the saved session, while disconnecting it alone takes it out.
    if (FSessionDevices[0]) {
        FSessionDevices[0] = false;
        SaveSessionDevices();
    }
}

// Jobs that use the camera are ended before its worker is stopped, and even when there is no
// worker. FHaveFrame is not reset, so the last frame remains available to the status bar after the
// camera has gone.
void TMainController::CloseCamera() {
    if (Seams.Analyses) Seams.Analyses->StopSensorAnalysis();
    if (Seams.Astrometry) Seams.Astrometry->StopSequence(Translate("camera disconnected"));
    if (Seams.Capture) {
        Seams.Capture->StopCapture();
        Seams.Capture->FinishMaster();
    }
    if (Seams.Stacking) Seams.Stacking->StopStack();
    if (Seams.Focuser) Seams.Focuser->AbortAutofocus(Translate("camera disconnected"));
    if (Seams.Astrometry) Seams.Astrometry->AbortSolve(Translate("camera disconnected"));
    if (!FCamWorker) return;
    // A wheel on the camera's CFW port is driven through the camera's handle: it goes first,
    // while the camera can still answer it.
    if (Seams.Wheel && Seams.Wheel->HasWorker() &&
        dynamic_cast<TQhyFilterWheel*>(Seams.Wheel->WorkerDevice()) != nullptr) {
        Log(Translate("QHY: disconnecting the filter wheel on the camera CFW port"));
        Seams.Wheel->Disconnect();
    }
    {
        // The inner block ends the hourglass as soon as the wait is over, before the window is
        // refreshed.
        THourglass hourglass(FView);
        ReleaseCamera();
    }
    FCamConnected = false;
    FSnapshot = TCameraSnapshot();
    FImaging.ClearCameraControls();
    UpdateCameraUI();
    UpdateStatusBar();
    if (Seams.Preview) Seams.Preview->UpdateColorControls();
}

// Stops the worker (at most 15 s), moves its last lines into the log and frees or parks it.
void TMainController::ReleaseCamera() {
    if (!FCamWorker) return;
    FCamWorker->StopAndWait();
    // Drained after the stop to catch lines written while stopping, and before Release, after
    // which the link is not asked again.
    DrainCameraLog();
    FCamWorker->Release();
    FCamWorker.reset();
}

void TMainController::LiveClick() {
    if (!FCamWorker || !FCamConnected) return;
    if (FCamWorker->IsRunning()) {
        // The capture ends before its source of frames does.
        if (Seams.Capture) Seams.Capture->StopCapture();
        FCamWorker->SetRunning(false);
    } else {
        FCamWorker->SetRunning(true);
    }
    // The state is asked for again and not assumed, so a start that did not take effect also ends
    // autofocus and solving.
    if (!FCamWorker->IsRunning()) {
        if (Seams.Focuser) Seams.Focuser->AbortAutofocus(Translate("live view stopped"));
        if (Seams.Astrometry) Seams.Astrometry->AbortSolve(Translate("live view stopped"));
    }
    UpdateCameraUI();
}

// ---- sessions -----------------------------------------------------------------------------

void TMainController::SaveSessionDevices() {
    LogSettingsError(::SaveSessionDevices(FSettingsFile, FSessionDevices));
}

void TMainController::DevicePanelDisconnected(int32_t Kind) {
    // Any kind but 1 and 2 falls to index 3, as in PanelOfDeviceKind. Index 0, the camera, cannot
    // be reached from here.
    const int32_t index = (Kind == 1 || Kind == 2) ? Kind : 3;
    // With the mount gone there is no park position left to wait for.
    if (index == 1) FParking = false;
    FSessionDevices[size_t(index)] = false;
    SaveSessionDevices();
}

// Kind 1 is the mount, 2 the wheel, anything else the focuser. The result is null when that panel
// is not bound.
TDevicePanelLink* TMainController::PanelOfDeviceKind(int32_t Kind) const {
    if (Kind == 1) return Seams.Mount;
    if (Kind == 2) return Seams.Wheel;
    return Seams.Focuser;
}

bool TMainController::MountConnected() const {
    return Seams.Mount && Seams.Mount->IsConnected();
}

// Counts workers, not finished connections, so a device that is still connecting is included.
int32_t TMainController::ConnectedDeviceCount() {
    int32_t n = FCamWorker ? 1 : 0;
    for (int32_t kind = 1; kind <= 3; ++kind)
        if (TDevicePanelLink* p = PanelOfDeviceKind(kind); p && p->HasWorker()) ++n;
    return n;
}

void TMainController::AllToggleClick() {
    const int64_t now = Now();
    // A click too soon is dropped without moving the window: after one at 10000 a click at 11400
    // is ignored and one at 11500 works. The separate flag lets the first click through even when
    // the tick is still small.
    if (FLastAllClickSet && uint64_t(now - FLastAllClick) < uint64_t(kAllClickMs)) return;
    FLastAllClick = now;
    FLastAllClickSet = true;
    // With a single device the button still connects the rest; DisconnectAllStep uses the same
    // limit of two for the button's face.
    if (ConnectedDeviceCount() < 2)
        ConnectAll();
    else
        DisconnectAll();
}

void TMainController::ConnectAll() {
    const bool any = FSessionDevices[0] || FSessionDevices[1] || FSessionDevices[2] || FSessionDevices[3];
    if (!any) {
        Log(Translate("Connect all: the last session is not saved – select a camera"));
        // The test is needed because ConnectClick would disconnect a camera that is already there.
        if (!FCamWorker) ConnectClick();
        return;
    }
    // One wanted device without a worker is enough; ConnectSavedDevices skips those that have one.
    bool missing = FSessionDevices[0] && !FCamWorker;
    for (int32_t kind = 1; kind <= 3; ++kind) {
        TDevicePanelLink* p = PanelOfDeviceKind(kind);
        if (FSessionDevices[size_t(kind)] && !(p && p->HasWorker())) missing = true;
    }
    if (missing)
        ConnectSavedDevices(FSessionDevices);
    else
        Log(Translate("Connect all: the devices of the last session are connected"));
}

// Each device has its own try block, so one that fails or is not available is logged and the
// others are still attached. Devices that already have a worker are left as they are.
void TMainController::ConnectSavedDevices(const TSessionDevices& Wanted) {
    THourglass hourglass(FView);
    if (Wanted[0] && !FCamWorker) {
        try {
            std::unique_ptr<TAstroCamera> cam = Seams.Devices ? Seams.Devices->SavedCamera() : nullptr;
            if (cam)
                AttachCamera(std::move(cam));
            else
                Log(Translate("Connect all: the saved camera is not available"));
        } catch (const std::exception& e) {
            Log(Translate("Connect all: camera – ") + e.what());
        }
    }
    for (int32_t kind = 1; kind <= 3; ++kind) {
        TDevicePanelLink* p = PanelOfDeviceKind(kind);
        if (!Wanted[size_t(kind)] || !p || p->HasWorker()) continue;
        const std::string name = DeviceKindName(TDeviceKind(kind));
        try {
            std::unique_ptr<TAstroDevice> dev = Seams.Devices ? Seams.Devices->SavedDevice(kind) : nullptr;
            if (dev)
                p->AttachDevice(std::move(dev));
            else
                Log(Translate("Connect all: saved device is not available – ") + name);
        } catch (const std::exception& e) {
            Log(Translate("Connect all: ") + name + " – " + e.what());
        }
    }
}

void TMainController::AutoConnectAtStartup() {
    // Devices named on the command line replace the automatic connection as a whole; they are not
    // merged with it.
    if (HasDeviceParameters(FParams)) return;
    TStartupSettings s;
    LogSettingsError(ReadStartupSettings(FSettingsFile, s));
    if (!s.AutoConnect) return;
    if (s.Devices[0] || s.Devices[1] || s.Devices[2] || s.Devices[3]) {
        Log(Translate("Startup: connecting the devices from the program settings…"));
        ConnectSavedDevices(s.Devices);
    }
}

void TMainController::ApplyStartupProfile() {
    if (HasParameter(FParams, "-profile")) return;
    TStartupSettings s;
    // AutoConnectAtStartup reads the same settings again; should the file be unusable, Log reports
    // the identical failure only once.
    LogSettingsError(ReadStartupSettings(FSettingsFile, s));
    if (s.Profile.empty()) return;
    if (!Seams.Shell || !Seams.Shell->ProfileExists(s.Profile)) {
        Log(Translate("Startup profile does not exist: ") + s.Profile);
        return;
    }
    Seams.Shell->ApplyProfile(s.Profile, false);
    // Kept for a second application in OnCameraConnected, since no camera is connected at this
    // point.
    FPendingProfile = s.Profile;
    Log(Translate("Startup profile: ") + s.Profile);
}

// The user is asked only when a sequence or capture is running. The camera, focuser and wheel go
// at once; the mount comes last because it may first have to park, which outlasts this call.
void TMainController::DisconnectAll() {
    TAstrometrySeam* a = Seams.Astrometry;
    const bool capturing = Seams.Capture && Seams.Capture->IsCapturing();
    if ((a && a->SequenceRunning()) || capturing) {
        if (FView.MessageDlg(
                Translate("Disconnect all"),
                Translate("A sequence or capture is running. Stop them and disconnect all devices?"),
                mdtConfirmation, mdbYesNo) != mdrYes)
            return;
    }
    if (a) {
        a->StopSequence(Translate("disconnect"));
        a->StopGuiding();
        a->AbortSolve(Translate("disconnect"));
    }
    // With a warm-up started no device is disconnected yet; the action waits for the warm-up to
    // end.
    if (WarmUpBeforeClose(2)) return;
    CloseCamera();
    if (Seams.Focuser) Seams.Focuser->Disconnect();
    if (Seams.Wheel) Seams.Wheel->Disconnect();
    TMountPanelLink* m = Seams.Mount;
    if (!m || !m->HasWorker()) return;
    TMountStatus status;
    // The cases go from least to most certain: a mount still connecting, one that does not answer,
    // one already parked. Only after these are its abilities asked for.
    if (!m->IsConnected()) {
        m->Disconnect();
    } else if (!m->GetSnapshot(status)) {
        // A mount that does not answer (its server went away) cannot park: waiting for it would
        // keep the buttons disabled for the whole park time-out.
        Log(Translate("Disconnect all: the mount does not answer – disconnecting without parking"));
        m->Disconnect();
    } else if (status.AtPark) {
        m->Disconnect();
    } else if (m->GetCaps().CanPark) {
        Log(Translate("Disconnect all: parking the mount…"));
        // The command is only queued. FParking and the start tick hand the rest to
        // DisconnectAllStep, which disconnects once the mount reports AtPark.
        m->QueueCommand(dcPark);
        FParking = true;
        FParkStartTick = Now();
        ShowParkWarning();
    } else {
        Log(Translate("Disconnect all: the mount cannot park – disconnecting without parking"));
        m->Disconnect();
    }
}

// Runs on each timer step and once directly from ShowParkWarning. It records new connections in
// the session, follows a park in progress, and keeps the warning and the "Connect all" button in
// line with both.
void TMainController::DisconnectAllStep(int64_t Now) {
    // Session flags: the camera is always watched, the device panels when they exist.
    bool changed = false;
    for (int32_t i = 0; i <= 3; ++i) {
        TDevicePanelLink* p = i == 0 ? nullptr : PanelOfDeviceKind(i);
        const bool connected = i == 0 ? (FCamWorker && FCamConnected) : (p && p->IsConnected());
        // Flags are only raised here; they are cleared where a device is deliberately
        // disconnected. The file is written only on a change, not at every tick.
        if (connected && !FSessionDevices[size_t(i)]) {
            FSessionDevices[size_t(i)] = true;
            changed = true;
        }
    }
    if (changed) SaveSessionDevices();
    TMountPanelLink* m = Seams.Mount;
    if (!m) return;
    if (FParking) {
        TMountStatus status;
        const bool answers = m->IsConnected() && m->GetSnapshot(status);
        if (!m->IsConnected()) {
            FParking = false;
        } else if (!answers) {
            FParking = false;
            Log(Translate("Disconnect all: the mount does not answer – disconnecting without parking"));
            m->Disconnect();
        } else if (status.AtPark) {
            // Each way out clears FParking before anything else, so the result is logged once.
            // Reaching the park position is tested before the time-out and wins when both hold.
            FParking = false;
            Log(Translate("Disconnect all: mount parked"));
            m->Disconnect();
        } else if (uint64_t(Now - FParkStartTick) > uint64_t(kParkTimeoutMs)) {
            FParking = false;
            Log(Translate("Disconnect all: the mount did not reach the park position – it stays connected"));
        }
    }
    if (FParkWarnShown && Seams.Devices) {
        // The warning ends with the parking or after kParkWarnMs, whichever comes first; in the
        // second case parking goes on unseen.
        if (FParking && Now < FParkWarnUntil) {
            // Rounded up to whole seconds: 8000 ms left shows 8, 7001 ms also 8, and 1 ms still 1,
            // so the text never says 0.
            const int64_t left = (FParkWarnUntil - Now + 999) / 1000;
            Seams.Devices->ShowParkWarning(
                Translate("The mount is not parked and is moving to the park position.") + "\n" +
                Translate("STOP stops it, the mount then stays connected.") + "\n" +
                fmt::sprintf(Translate("The window closes in %d s, parking continues."), left));
        } else {
            Seams.Devices->HideParkWarning();
            FParkWarnShown = false;
        }
    }
    TToolFace face;
    if (ConnectedDeviceCount() >= 2 || FParking)
        face = {Translate("Disconnect all"),
                Translate("Disconnect all devices; the mount is parked before disconnecting"), 59597};
    else
        face = {Translate("Connect all"), Translate("Connect devices from the last session"), 59163};
    // The button is disabled while parking, so a second click cannot start another round.
    FView.ShowConnectAllFace(face, !FParking);
    FView.SetStopMountEnabled(MountConnected());
}

void TMainController::ShowParkWarning() {
    FParkWarnUntil = Now() + kParkWarnMs;
    FParkWarnShown = true;
    // Run at once so the warning does not wait for the next tick. FParking must already be set,
    // otherwise this very step would hide the warning again.
    DisconnectAllStep(Now());
}

void TMainController::StopMountClick() {
    if (!MountConnected()) return;
    Log(Translate("EMERGENCY STOP OF THE MOUNT"));
    // Cleared first, so that DisconnectAllStep no longer disconnects the mount or waits for the
    // park position.
    if (FParking) {
        FParking = false;
        Log(Translate("Disconnect all: parking interrupted, the mount stays connected"));
    }
    if (TAstrometrySeam* a = Seams.Astrometry) {
        // Guiding and the sequence are ended before StopMotion, so they do not go on working with
        // a mount that has just been halted.
        a->StopGuiding();
        a->StopSequence(Translate("emergency stop"));
        a->AbortSolve(Translate("emergency stop"));
    }
    Seams.Mount->StopMotion();
    // Stopping the motion is followed by switching tracking off, where the mount allows it.
    if (Seams.Mount->GetCaps().CanSetTracking) Seams.Mount->QueueTracking(false);
}

// ---- log, buttons, status bar -------------------------------------------------------------

void TMainController::Log(const std::string& Text) {
    // Every part of the window that reads an unusable settings file meets the same failure: it
    // is reported once.
    if (Text.rfind(SettingsFailureText(FSettingsFile, ""), 0) == 0 && !FSettingsFailures.insert(Text).second)
        return;
    // Only texts that begin with the settings failure are looked up, and by their full wording:
    // another reason for the same file gives a new line. All other texts may repeat.
    FLog.Log(Text);
}

void TMainController::DeviceLog(const std::vector<std::string>& Lines) {
    // Goes straight to the log, past the filter for repeated settings failures in Log.
    FLog.AppendLines(Lines);
}

void TMainController::LogSettingsError(const std::string& Error) {
    // An empty string is the settings functions' way of reporting success.
    if (!Error.empty()) Log(Error);
}

void TMainController::DrainCameraLog() {
    if (!FCamWorker) return;
    FLog.DrainWorker([this](std::vector<std::string>& Lines) { FCamWorker->DrainLog(Lines); });
}

// Gathers the state once and derives all the button faces from it. It also stores FShownLiveFailed
// and FWasRunning, against which TimerTick compares; were they not updated here, each tick would
// find a difference and refresh again.
void TMainController::UpdateCameraUI() {
    TCameraUiState s;
    s.HasWorker = FCamWorker != nullptr;
    s.Connected = s.HasWorker && FCamConnected;
    s.Running = s.Connected && FCamWorker->IsRunning();
    s.HaveFrame = FHaveFrame;
    s.LiveFailed = s.Connected && FCamWorker->LiveFailed();
    FShownLiveFailed = s.LiveFailed;
    s.SequenceRunning = Seams.Astrometry && Seams.Astrometry->SequenceRunning();
    s.Capturing = Seams.Capture && Seams.Capture->IsCapturing();
    s.LimitIndex = Seams.Capture ? Seams.Capture->LimitIndex() : 0;
    const TCameraFaces faces = CameraFaces(s);
    FWasRunning = faces.WasRunning;
    FImaging.LockImagingControls(s.SequenceRunning);
    FStatus.SetConnectionText(faces.Panel0);
    FView.ShowCameraFaces(faces);
    FView.ShowStatusPanels(FStatus.Panels);
}

void TMainController::UpdateStatusBar() {
    // Null until the connection is complete, so a camera that is still connecting is not queried
    // for the status bar.
    TCameraLink* cam = (FCamWorker && FCamConnected) ? FCamWorker.get() : nullptr;
    if (FStatus.UpdateStatusBar(cam, FHaveFrame ? FDisplayFrame : nullptr, FMouseImgX, FMouseImgY))
        FImaging.ShowTemperature(FStatus.TemperatureText());
    FView.ShowStatusPanels(FStatus.Panels);
}

// ---- the imaging controls' host ------------------------------------------------------------

bool TMainController::GetCameraSnapshot(TImagingCamera& Camera) {
    if (!FCamWorker) return false;
    const TCameraSnapshot s = FCamWorker->GetCameraSnapshot();
    // On false Camera is left untouched. The data is asked from the worker anew and not taken from
    // FSnapshot, which dates from the moment of connecting.
    if (!s.Valid) return false;
    Camera.Info = s.Info;
    Camera.Caps = s.Caps;
    Camera.Bin = s.Bin;
    Camera.Gain = s.Gain;
    Camera.Offset = s.Offset;
    Camera.ReadoutMode = s.ReadoutMode;
    Camera.UsbBandwidth = s.UsbBandwidth;
    Camera.Description = s.Description;
    return true;
}

void TMainController::QueueInt(int32_t Kind, int32_t Value) {
    // Without a worker the value is dropped silently, here and in the other setters below; it is
    // not kept for the next camera.
    if (FCamWorker) FCamWorker->QueueInt(Kind, Value);
}

void TMainController::QueueFloat(int32_t Kind, double Value) {
    if (FCamWorker) FCamWorker->QueueFloat(Kind, Value);
}

void TMainController::QueueBool(int32_t Kind, bool Flag) {
    if (FCamWorker) FCamWorker->QueueBool(Kind, Flag);
}

void TMainController::SetCoolerRamp(double Rate, bool WarmBeforeOff) {
    if (FCamWorker) FCamWorker->SetCoolerRamp(Rate, WarmBeforeOff);
}

void TMainController::GetCoolerStatus(TCoolerStatus& Status) {
    // Reset first, so that without a camera the caller gets defaults and not its old values.
    Status = TCoolerStatus();
    if (FCamWorker) FCamWorker->GetCoolerStatus(Status);
}

TCoolerRampMode TMainController::GetCoolerRamp(double& Target) {
    // NaN stands for no target and remains when there is no worker.
    Target = std::numeric_limits<double>::quiet_NaN();
    return FCamWorker ? FCamWorker->GetCoolerRamp(Target) : crIdle;
}

// ---- command line -------------------------------------------------------------------------

void TMainController::ParseCommandLine() {
    // Both sets of options register with one parser, and Walk fills them in a single pass. The
    // camera is attached after the other requests, so that a profile from the command line is
    // already pending when it connects.
    TCommandLine line;
    TConnectOption connect([this](const std::string& Text) { Log(Text); });
    connect.Register(line);
    RegisterShellOptions(line, FRequests, [this](const std::string& Text) { Log(Text); });
    line.Walk(FParams);
    TakeShellRequests();
    if (connect.Camera) AttachCamera(std::move(connect.Camera));
}

void TMainController::TakeShellRequests() {
    if (FRequests.Live) FLiveRequested = true;
    // The requested devices are stored from index 0 for kind 1, unlike FSessionDevices, where
    // index 0 is the camera. The device is moved out, so it can be attached only once.
    for (int32_t kind = 1; kind <= 3; ++kind)
        if (auto& d = FRequests.Devices[size_t(kind - 1)])
            if (TDevicePanelLink* p = PanelOfDeviceKind(kind)) p->AttachDevice(std::move(d));
    if (!FRequests.IndiTrace.empty()) IndiProtocolLogPath = FRequests.IndiTrace;
    if (!FRequests.CaptureFolder.empty() && Seams.Capture) {
        try {
            Seams.Capture->TakeCaptureFolder(FRequests.CaptureFolder);
        } catch (const std::exception& e) {
            LogSettingsError(SettingsFailureText(FSettingsFile, e.what()));
        }
    } else if (!FRequests.CaptureFolder.empty()) {
        try {
            // With no capture panel to take the folder, it is written straight into the settings
            // file under the panel's section.
            TQxMemIniFile ini(FSettingsFile);
            ini.WriteString("Capture", "Folder", FRequests.CaptureFolder);
            ini.UpdateFile();
        } catch (const std::exception& e) {
            LogSettingsError(SettingsFailureText(FSettingsFile, e.what()));
        }
    }
    const std::string profile = FRequests.Profile;
    if (profile.empty()) return;
    if (!Seams.Shell || !Seams.Shell->ProfileExists(profile)) {
        Log(Translate("Profile does not exist: ") + profile);
        return;
    }
    Seams.Shell->ApplyProfile(profile, false);
    // Replaces any startup profile, and like it is applied again when the camera connects.
    FPendingProfile = profile;
}
