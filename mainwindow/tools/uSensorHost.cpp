/*
 * Lets the sensor analysis drive the window's own camera: camera calls go to the controller's link
 * and exposure calls to the Imaging controls, so no camera state is kept here. CanStart turns the
 * state of the other frame users into one translated reason. The other calls do not repeat that
 * check, so a caller has to ask it before starting the camera. Calls that go to the link do
 * nothing while there is none.
 */
#include "tools/uSensorHost.h"

#include <algorithm>

#include "uTranslate.h"

TMainSensorHost::TMainSensorHost(TMainController& Ctl, std::shared_ptr<TWorkerClock> Clock)
    : TSensorHost(std::move(Clock)), C(Ctl) {}

void TMainSensorHost::Log(const std::string& Text) {
    C.Log(Text);
}

// The tests form one chain, so only the first obstacle is reported: with no camera and a capture
// running, the user reads about the camera. An empty Reason means success, which is why it is
// cleared first.
bool TMainSensorHost::CanStart(std::string& Reason) {
    Reason.clear();
    const TImagingControl& video = C.FImaging.FImaging.VideoCheck;
    if (!C.FCamWorker || !C.FCamConnected)
        Reason = Translate("Connect a camera.");
    else if (video.Present && video.Checked)
        Reason = Translate("Turn off the video stream in the Imaging section.");
    else if (C.Seams.Capture && C.Seams.Capture->IsCapturing())
        Reason = Translate("Capture is running – stop it first.");
    else if (Ask(MasterBuilding))
        // The master builder would average the analysis's frames of changing exposure.
        Reason = Translate("A master is being created – wait until it is finished.");
    else if (C.Seams.Astrometry && C.Seams.Astrometry->SequenceRunning())
        Reason = Translate("A sequence is running – stop it first.");
    else if (Ask(StackerRuns))
        Reason = Translate("Live stack is running – stop it first.");
    else if (Ask(CalibrationOn))
        Reason = Translate("Turn off dark/flat calibration: raw data are measured.");
    return Reason.empty();
}

bool TMainSensorHost::IsCameraRunning() {
    return C.FCamWorker && C.FCamWorker->IsRunning();
}

void TMainSensorHost::StartCamera() {
    if (C.FCamWorker) C.FCamWorker->SetRunning(true);
}

void TMainSensorHost::SetFrameBudget(int32_t N) {
    if (C.FCamWorker) C.FCamWorker->SetFrameBudget(N);
}

void TMainSensorHost::SetExposureGain(double ExposureS, int32_t Gain) {
    C.FImaging.ApplyExposureSettings(ExposureS, Gain, -1, 0);
}

double TMainSensorHost::ClampExposure(double ExposureS) {
    if (!C.FCamWorker) return ExposureS;
    const TCameraSnapshot s = C.FCamWorker->GetCameraSnapshot();
    // Before the camera reported its limits there is nothing to clamp to.
    if (!s.Valid) return ExposureS;
    // A maximum of 0 or less counts as no upper limit. With limits of 0.001 and 10 s, a request of
    // 30 s gives 10; with a maximum of 0 it stays 30.
    double e = std::max(ExposureS, s.Caps.ExposureMin);
    if (s.Caps.ExposureMax > 0) e = std::min(e, s.Caps.ExposureMax);
    return e;
}

// Without a connected camera the Imaging controls are not asked, so the result is false and both
// outputs keep the caller's values.
bool TMainSensorHost::CurrentExposureGain(double& ExposureS, int32_t& Gain) {
    return C.FCamWorker && C.FCamConnected && C.FImaging.CurrentExposureGain(ExposureS, Gain);
}

void TMainSensorHost::AddSink(TFrameSink* Sink) {
    if (C.FCamWorker) C.FCamWorker->AddSink(Sink);
}

void TMainSensorHost::RemoveSink(TFrameSink* Sink) {
    if (C.FCamWorker) C.FCamWorker->RemoveSink(Sink);
}
