// The unattended sequence engine: validates a sequence, expands it into a plan of blocks and
// steps through frames, filter changes, slews, centring, autofocus, dithers, flat searches, waits
// and meridian flips by a state machine ticked from the GUI thread. It acts only through its
// host and receives frames only through its own sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sequence/uSeqHost.h"
#include "sequence/uSequence.h"

enum TSeqRunStatus : int32_t { srIdle = 0, srRunning = 1, srPaused = 2, srConfirm = 3, srFinished = 4 };

enum TSeqStepState : int32_t {
    ssIdle = 0,
    ssNextAction = 1,
    ssCentering = 2,
    ssFilterMove = 3,
    ssFocuserSettle = 4,
    ssAutofocus = 5,
    ssDitherSlew = 6,
    ssDitherPulse = 7,
    ssDitherSettle = 8,
    ssFlatSearch = 9,
    ssExposing = 10,
    ssWaitStart = 11,
    ssCooling = 12,
    ssWaitFlip = 13,
    ssFlipSlew = 14,
    ssTargetSlew = 15,
    ssTargetHidden = 16,
    ssSkyFlatWait = 17,
    ssGuiderSettle = 18,
};

struct TDitherPulse {
    int32_t Direction = 0; // 0 north, 1 south, 2 east, 3 west
    int32_t DurationMs = 0;
    double RaShare = 0;  // hours of RA this pulse moves
    double DecShare = 0; // degrees of Dec
};
using TDitherPulses = std::vector<TDitherPulse>;

struct TSeqTargetPos {
    double RA = 0;  // hours, of date
    double Dec = 0; // degrees, of date
    TDateTime FromTime = 0;
    TDateTime TillTime = 0;
};

// Half the sidereal rate in degrees per second, assumed when the mount reports no guide rate.
inline constexpr double kHalfSiderealDegPerSec = 0.0020890370833333335;

std::string TypeChangeText(TSeqFrameType PrevType, TSeqFrameType NewType, bool First);
// Uniform over the disc of RadiusArcsec; Uniform gives numbers in [0, 1), drawn twice.
void RandomDitherOffset(double RadiusArcsec, double Dec, const std::function<double()>& Uniform, double& dRA,
                        double& dDec);
TDitherPulses PulsePlan(double dRA, double dDec, double RateRA, double RateDec);
double NextFlatExposure(double Exposure, double Level, double Target, double MinExp, double MaxExp);

class TSeqEngine {
public:
    explicit TSeqEngine(TSeqHost& AHost);
    ~TSeqEngine();
    TSeqEngine(const TSeqEngine&) = delete;
    TSeqEngine& operator=(const TSeqEngine&) = delete;

    // Replaces the dither's random numbers (tests); the default is a seeded Mersenne twister.
    void SetRandom(std::function<double()> Uniform) { FUniform = std::move(Uniform); }

    bool Start(const TSequence& Source, std::string& Error);
    void Tick();
    void Pause();
    void Resume();
    void Confirm();
    void Stop(const std::string& Reason);

    bool IsActive() const {
        return RunStatus == srRunning || RunStatus == srPaused || RunStatus == srConfirm;
    }
    int32_t CurrentStepIndex() const;
    std::string CurrentTargetName() const;
    int32_t CurrentSet() const;
    double RemainingSeconds();
    double ElapsedSeconds();
    TDateTime EstimatedEnd();

    // Read by the panel.
    int64_t FramesDone = 0;
    int64_t FramesTotal = 0;
    TSeqRunStatus RunStatus = srIdle;
    TSeqStepState StepState = ssIdle;
    std::string StatusText;
    std::string ConfirmText;
    std::string PauseReason;

    // Planning and conditions.
    bool StartConditionsMet(std::string& Reason);
    bool StopConditionReached(std::string& Reason);
    double TargetAltitudeNow(TDateTime Utc);
    bool IsVisible(int32_t TargetIndex, TDateTime Utc, TDateTime Local);
    int32_t VisibilityForecast(int32_t TargetIndex);
    bool SelectBlock();
    void ActivateBlock(int32_t Index);
    void SwitchTarget(int32_t Index);
    void MarkBlockDone(int32_t Index);
    void MarkLightBlocksDone();
    int32_t RemainingInBlock(int32_t Index) const;
    bool IsLightBlock(int32_t Index) const;
    bool HasPendingLightBlock() const { return FLightPending > 0; }
    int32_t SessionSlot(const TSeqBlock& Block) const;

    // Actions.
    void NextAction();
    bool AutofocusDue();
    bool UsePulseDither();
    void FlatSearchFrame(double Level);

    const TSeqPlan& Plan() const { return FPlan; }
    const TSequence& Sequence() const { return FSequence; }
    int32_t CurBlock() const { return FCurBlock; }
    int32_t CurBlockDone() const { return FCurBlockDone; }
    int32_t CurTarget() const { return FCurTarget; }
    double OverheadSec() const { return FOverheadSec; }
    TDateTime StartTime() const { return FStartTime; }
    TDateTime StopTime() const { return FStopTime; }
    double DitherRA() const { return FDitherRA; }
    double DitherDec() const { return FDitherDec; }
    bool BlockDone(int32_t Index) const { return FBlockDone[size_t(Index)] != 0; }

private:
    void SetState(TSeqStepState S);
    void SetStatus(const std::string& Text);
    void ErrorPause(const std::string& Reason);
    void ArmFrame(bool MeasureOnly, double Exposure, TFrameSink* Session, bool MeasureLevel);
    void FrameDone(double Exposure, double Level);
    void Finish();
    int64_t CloseSessions();
    int64_t FinishSlot(size_t Slot);
    double StepExposure(int32_t StepIndex) const;
    bool CurrentStep(TSeqStep& Step) const;
    void StopGuidingIfOn();
    void ApplyAuxExposure();
    void ResetDither();
    void SetBlockDone(int32_t Index);
    void TickState(int64_t Now, int64_t Elapsed);
    bool FlipDecision();
    bool DitherDecision();
    void EndCentering(bool TimedOut, int64_t Now);
    void EndAutofocus(bool TimedOut, int64_t Now);
    bool NeedsMountNow() const;
    double AuxOrStepExposure() const;
    bool PositionAltAz(double RA, double Dec, TDateTime Utc, double& Alt, double& Az);
    void NoteImagingPosition();

    TSeqHost& Host;
    TSequence FSequence;
    std::unique_ptr<TSeqSink> Sink;
    std::function<double()> FUniform;

    TSeqPlan FPlan;
    int32_t FCurBlock = 0;
    int32_t FCurBlockDone = 0;
    std::vector<std::unique_ptr<TFrameSink>> Sessions;
    std::vector<uint8_t> FBlockDone;
    std::vector<int32_t> BlockFrames;
    std::vector<TSeqTargetPos> TargetPos;
    // Where each target's blocks lie in the plan (they are contiguous) and the first of them
    // that may still be open, so the choice of the next block never rescans done blocks.
    std::vector<int32_t> TargetBegin, TargetEnd, TargetCursor;
    int32_t FCursor = 0;
    int64_t FLightPending = 0;
    int32_t FCurTarget = -1;
    THorizon Horizon;
    bool GotoPending = false;
    bool Waiting = false;
    bool HasTargets = false;
    std::string WaitLogText;
    int32_t PierBeforeFlip = 0;
    int64_t SkyWaitStart = 0;
    bool DitherByGuider = false;
    std::vector<int64_t> CountedFrames;
    std::vector<double> FlatExposure;
    bool TypeChecked = false, FilterChecked = false, ExposureSet = false;
    TSeqFrameType LastType = sfLight;
    bool TypeSeen = false;
    bool AfPending = false;
    int64_t LastAfMs = 0;
    double LastAfTemp = 0;
    bool CenterPending = false;
    int64_t LastCenterMs = 0;
    double GotoRA = 0, GotoDec = 0;
    bool PosKnown = false;
    double PosRA = 0, PosDec = 0;
    // The one sky position re-centring aims at for the current target.
    bool AimKnown = false;
    double AimRA = 0, AimDec = 0;
    int32_t FramesSinceDither = 0;
    double FDitherRA = 0, FDitherDec = 0;
    TDitherPulses Pulses;
    int32_t PulseIndex = 0;
    bool RateWarned = false, ScaleWarned = false;
    int64_t StateStartMs = 0;
    int64_t FrameDeadlineMs = 0;
    int32_t WantedFilter = 0;
    int32_t FlatTests = 0;
    double FlatTryExposure = 0;
    int64_t RunStartMs = 0;
    bool InTick = false;
    TDateTime FStartTime = 0, FStopTime = 0;
    bool LightDone = false;
    double CondRA = 0, CondDec = 0;
    bool FlipDone = false;
    bool FlipChecked = false;
    bool AltAzWarned = false;
    bool RecenterPending = false;
    int64_t ArmMs = 0;
    double FOverheadSec = 0;
    std::string StartWaitText;
    bool Started = false;
    // The session slot whose problem paused the run: Resume replaces that session.
    int32_t ProblemSlot = -1;
    bool MountWarnedPause = false;
};
