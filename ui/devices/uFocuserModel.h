// The focuser panel without widgets: position, motion and temperature, moves by steps or to a
// target, temperature compensation, the focus-offset option, and the autofocus run with its
// V-curve. The run is a state machine of its own, advanced by the panel's poll and by the star
// measurement of every new live frame.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "uAutofocusFit.h"
#include "uDevicePanelModel.h"
#include "uFrame.h"
#include "uIniFiles.h"

class TFocuserModel;

class TAutofocusRun {
public:
    static constexpr int64_t kNoFrameMs = 120000;

    explicit TAutofocusRun(TFocuserModel& APanel) : Panel(APanel) {}

    int32_t AfState = 0;   // 0 idle, 1 moving, 2 measuring
    int32_t AfPurpose = 0; // 0 measuring point, 1 final position and check, 2 return to the start
    std::vector<int32_t> AfMoves, AfPositions;
    int32_t AfIndex = 0;
    autofocus::TFocusPoints AfPoints;
    autofocus::TVCurveFit AfFit;
    int32_t AfStartPos = 0, AfFinalPos = -1, AfExtensions = 0, AfTarget = 0;
    bool MoveIssued = false;
    int64_t MoveTick = 0, LastMotionTick = 0;
    int64_t MeasureStartTick = 0, LastFrameTick = 0;
    std::vector<double> AfSamples;
    int32_t PointStars = 0, FramesSeen = 0, FramesUnstamped = 0;
    double CheckHfr = std::numeric_limits<double>::quiet_NaN();
    bool TempCompWasOn = false;
    bool AfSucceeded = false;
    bool ExposureChanged = false;
    // The fit was valid inside the measured range (the final position is the curve's minimum).
    bool FitUsed = false;

    bool Active() const { return AfState != 0; }
    void Start();
    void Tick();
    void Frame(int32_t StarCount, double MeanHfr, const TQXFrame& Frame);
    void Abort(const std::string& Reason);
    void Finish(const std::string& Text, bool Return);
    // The focuser went away during a run: it ends at once, the exposure is restored.
    void Disconnected();
    // The no-frame limit: 120 s plus the exposure in force.
    int64_t NoFrameLimitMs() const;

private:
    void QueueMoveSequence(int32_t Target, bool Backlash, int32_t Purpose);
    void PointDone(double MeanHfr);
    void FitAndFinish();
    void Log(const std::string& Text);
    void SetStatus(const std::string& Text);
    TFocuserModel& Panel;
};

class TFocuserModel : public TDevicePanelModel {
    friend class TAutofocusRun;

public:
    TFocuserModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock = TWorkerClock::Real());
    ~TFocuserModel() override;

    TFocuserStatus Snapshot;
    bool SnapshotValid = false;
    int32_t Target = 0;

    // Controls (every copy alike).
    int32_t SmallStep = 20, BigStep = 200, TargetPosition = 0;
    int32_t TargetMin = 0, TargetMax = 10000000;
    int32_t AfStep = 100, AfPointsPerSide = 4, AfFrames = 2, AfBacklash = 100, AfBin = 0;
    double AfExposure = 0;
    bool FilterOffsets = false;
    bool TempCompChecked = false;

    std::string PositionText = "–", StateText = "–", TempText = "–";
    TColorRole StateColor = crNormal;
    std::string AfStatusText, AfResultText;
    std::string StartCaption;
    struct TEnabled {
        bool Move = false, Stop = false, TempComp = false, Start = false, AfParams = true;
    } Enabled;

    std::function<bool()> OnCameraReady;
    std::function<void(double Exposure, int32_t Binning, bool Before)> OnAutofocusExposure;
    // Repaint of the V-curve graph.
    std::function<void()> OnCurveChanged;

    TAutofocusRun Af{*this};

    bool GetSnapshot(TFocuserStatus& Status);
    bool AutofocusActive() const { return Af.Active(); }
    bool AfSucceeded() const { return Af.AfSucceeded; }
    bool IsIdle();
    bool ShiftOnFilterChange() const { return FilterOffsets; }
    void MoveTo(int32_t Position);
    void MoveBy(int32_t Steps);
    void StartAutofocus() { Af.Start(); }
    void AbortAutofocus(const std::string& Reason) { Af.Abort(Reason); }
    void AutofocusFrame(int32_t StarCount, double MeanHfr, const TQXFrame& Frame) {
        Af.Frame(StarCount, MeanHfr, Frame);
    }
    // The imaging exposure of the main window, for the autofocus no-frame limit.
    void SetImagingExposure(double Seconds) { ImagingExposure = Seconds; }
    double ImagingExposure = 0;

    // Buttons: 0 «, 1 ‹, 2 ›, 3 ».
    void MoveButton(int32_t Index);
    void MoveClick(int32_t TargetValue);
    void StopClick();
    void TempCompChange(bool On);
    void StartClick();

    void LoadSettings(TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);
    void SaveToProfile(TQxCustomIniFile& Ini, const std::string& Section);
    void LoadFromProfile(TQxCustomIniFile& Ini, const std::string& Section);

    TAstroFocuser* Focuser();
    void RefreshControls() { UpdateControls(); }

protected:
    void DeviceConnected() override;
    void UpdateControls() override;
    void RefreshStatus() override;
    void CurveChanged();

private:
    void ReadValues(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Prefix);
};
