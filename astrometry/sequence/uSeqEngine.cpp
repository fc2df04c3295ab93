/*
 * Runs an imaging sequence unattended as a state machine that the caller drives through Tick.
 * Start checks the sequence, expands it into FPlan, a list of blocks, and resets the run's
 * bookkeeping. From then on RunStatus says whether ticks do anything, and StepState says which
 * device or frame is being waited for. When a wait ends, control returns to NextAction, which
 * picks a block, starts at most one device action or arms one frame, and returns. Finished frames
 * come back through Sink, FrameDone counts them, and Finish or Stop closes the capture sessions
 * and corrects the count by what was really written.
 */
#include "sequence/uSeqEngine.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "uAstroMath.h"
#include "uTranslate.h"

namespace {

// Marks a value as not known: a condition position, a focuser temperature or a flat exposure not
// found yet. NaN compares false with everything, so such values must be tested with isnan or with
// a negated comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = std::numbers::pi / 180.0;
// TDateTime counts days, so 5 / 1440 of a day is five minutes, the step of VisibilityForecast.
constexpr double kFiveMinutes = 5.0 / 1440.0;

// Milliseconds of a duration given in a unit, rounded; huge settings saturate instead of
// overflowing.
int64_t RoundMs(double Ms) {
    // The negated test also sends NaN here, which llround could not convert. Half of the maximum
    // leaves room to add the current time, as ArmFrame does, without overflowing.
    if (!(Ms < 4.0e18)) return std::numeric_limits<int64_t>::max() / 2;
    return int64_t(std::llround(std::max(Ms, 0.0)));
}

// Groups frame types by what the user has to do to the telescope: 0 is open to the sky, 2 is an
// evenly lit field, and every other type falls into 1, covered. A prompt is due only when this
// class changes.
int32_t CoverClass(TSeqFrameType T) {
    switch (T) {
    case sfLight:
        return 0;
    case sfFlat:
        return 2;
    default:
        return 1;
    }
}

std::string Seconds3(double S) {
    return FormatPlain(S, 3) + " s";
}

// The log and status line of frames counted as done that the writer could not write at the end.
std::string LostFramesText(int64_t Lost) {
    return fmt::sprintf(
        TranslatePlural("Sequence: %d frame was not written (write error at the end) - not counted as done",
                        "Sequence: %d frames were not written (write error at the end) - not counted as done",
                        Lost),
        Lost);
}

// Keeps InTick set for the whole tick, however it ends.
struct TTickGuard {
    bool& Flag;
    explicit TTickGuard(bool& F) : Flag(F) { Flag = true; }
    ~TTickGuard() { Flag = false; }
};

} // namespace

// Returns an empty text when the user has nothing to do. A run that opens with light frames
// assumes an uncovered telescope, and PrevType is ignored when First is set. For example, dark to
// bias stays in class 1 and gives no prompt, while dark to flat goes from 1 to 2 and does.
std::string TypeChangeText(TSeqFrameType PrevType, TSeqFrameType NewType, bool First) {
    if (First && NewType == sfLight) return {};
    if (!First && CoverClass(PrevType) == CoverClass(NewType)) return {};
    switch (CoverClass(NewType)) {
    case 0:
        return Translate("Uncover the telescope (light frames follow).");
    case 1:
        return fmt::sprintf(Translate("Cover the telescope (frames follow: %s)."),
                            Translate(TypeName(NewType)));
    default:
        return Translate("Prepare a flat panel / evenly lit field (flat frames follow).");
    }
}

void RandomDitherOffset(double RadiusArcsec, double Dec, const std::function<double()>& Uniform, double& dRA,
                        double& dDec) {
    // Picks a point spread evenly over a disc; without the square root the points would crowd
    // towards the centre. dRA comes out in hours and dDec in degrees. With a radius of 36 arcsec,
    // u1 = 0.25 and u2 = 0, r is 18 arcsec, so at declination 0 dRA is 18 / 3600 / 15 = 0.00033 h
    // and dDec is 0.
    const double u1 = Uniform();
    const double u2 = Uniform();
    const double r = std::sqrt(u1) * RadiusArcsec;
    const double a = u2 * 2.0 * std::numbers::pi;
    dDec = r * std::sin(a) / 3600.0;
    // An offset on the sky needs a larger step in right ascension as the declination grows. The
    // floor of 0.05 limits that stretch to a factor of 20, so the division stays finite at the
    // pole.
    dRA = r * std::cos(a) / 3600.0 / 15.0 / std::max(std::cos(Dec * kDeg), 0.05);
}

// Turns an offset in hours and degrees into pulses of at most 10 s, with the rates in degrees per
// second. Each pulse carries its share of the offset, so the caller can add up what has really
// been sent even if the sequence of pulses is cut short.
TDitherPulses PulsePlan(double dRA, double dDec, double RateRA, double RateDec) {
    TDitherPulses out;
    const auto axis = [&out](double ms, int32_t dir, double share, bool ra) {
        // A rate of zero makes the duration infinite or NaN, and such an axis gets no pulses.
        if (!std::isfinite(ms)) return;
        const double d = std::nearbyint(ms);
        // Moves of 9 ms or less are dropped. Their share is never added to the caller's sum, so
        // the next dither makes up for them.
        if (d <= 9) return;
        const int64_t total = d > 2.0e9 ? 2000000000 : int64_t(d);
        // Rounds the number of pulses up, and the last pulse takes the rest. For 25000 ms, n is
        // 34999 / 10000 = 3, which gives pulses of 10000, 10000 and 5000 ms with 0.4, 0.4 and 0.2
        // of the share.
        const int64_t n = (total + 9999) / 10000;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t len = i + 1 < n ? 10000 : total - 10000 * (n - 1);
            const double part = share * double(len) / double(total);
            out.push_back({dir, int32_t(len), ra ? part : 0.0, ra ? 0.0 : part});
        }
    };
    axis(std::fabs(dRA) * 15.0 / RateRA * 1000.0, dRA >= 0 ? 2 : 3, dRA, true);
    axis(std::fabs(dDec) / RateDec * 1000.0, dDec >= 0 ? 0 : 1, dDec, false);
    return out;
}

// Assumes that the level grows in proportion to the exposure: 2 s at level 0.25 with a target of
// 0.5 gives 4 s. Near saturation or near black the level no longer tells the ratio, so the
// exposure is cut to a quarter or raised tenfold instead.
double NextFlatExposure(double Exposure, double Level, double Target, double MinExp, double MaxExp) {
    double e;
    if (Level >= 0.97)
        e = Exposure * 0.25;
    else if (Level > 0.002)
        e = Exposure * Target / Level;
    else
        e = Exposure * 10;
    // One step changes the exposure by at most a factor of 20, so a single odd reading cannot
    // throw the search far off. Level 0.01 with a target of 0.5 asks for 50 times and gets 20. The
    // upper limit is applied last and wins if the two limits cross.
    e = std::clamp(e, Exposure / 20, Exposure * 20);
    e = std::max(e, MinExp);
    return std::min(e, MaxExp);
}

TSeqEngine::TSeqEngine(TSeqHost& AHost) : Host(AHost), Sink(std::make_unique<TSeqSink>(AHost.Clock())) {
    // std::function needs a callable that can be copied. The shared pointer lets copies of
    // FUniform draw from one generator instead of each repeating the same numbers.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    FUniform = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
    StatusText = Translate("Sequence not running.");
}

TSeqEngine::~TSeqEngine() {
    // Stop finishes the open sessions and takes Sink off the host's list, so the host is not left
    // with a pointer to a destroyed sink. The host therefore has to outlive the engine.
    if (IsActive()) Stop(Translate("shutdown"));
}

// ---- small operations ------------------------------------------------------------------------

void TSeqEngine::SetState(TSeqStepState S) {
    // Restarts the clock from which Tick works out Elapsed. Setting the state that is already
    // current is meaningful too: ssDitherPulse does it to give each pulse its own timeout.
    StepState = S;
    StateStartMs = Host.NowMs();
}

void TSeqEngine::SetStatus(const std::string& Text) {
    // For changes worth a log line. Waits that refresh their text on every tick assign StatusText
    // directly, which keeps the log from filling up.
    StatusText = Text;
    Host.Log(Text);
}

void TSeqEngine::ErrorPause(const std::string& Reason) {
    // StepState is left as it is, because Resume uses it to decide how to go on. Open capture
    // sessions stay open as well.
    PauseReason = Reason;
    Sink->Disarm();
    // A budget of -1 is what the engine sets whenever it is not metering frames itself: while
    // paused, while waiting for the user, during centring and autofocus, and after the run. It
    // uses 0 between its own frames and 1 for an armed frame.
    Host.SetFrameBudget(-1);
    RunStatus = srPaused;
    StatusText = Translate("Paused: ") + Reason;
    Host.Log(fmt::sprintf(Translate("ERROR: %s – sequence paused (Resume / Stop)"), Reason));
}

void TSeqEngine::ArmFrame(bool MeasureOnly, double Exposure, TFrameSink* Session, bool MeasureLevel) {
    // The sink is armed before the budget lets the frame through, so a quick frame cannot arrive
    // before anyone waits for it. Test frames pass no session.
    const int64_t t = Host.NowMs();
    Sink->Arm(Session, MeasureOnly, t, MeasureLevel);
    ArmMs = t;
    Host.SetFrameBudget(1);
    // The deadline is generous, so that a slow download is not taken for a dead camera. For 300 s
    // it is (300 + 62) * 3 + 120 = 1206 s after arming, and for a zero exposure still 306 s. An
    // exposure that is not finite counts as zero here.
    const double e = std::isfinite(Exposure) ? std::max(Exposure, 0.0) : 0.0;
    FrameDeadlineMs = t + RoundMs(((e + 60 + 2) * 3 + 120) * 1000);
}

double TSeqEngine::StepExposure(int32_t StepIndex) const {
    // An automatic flat has up to three answers: the exposure found for the step, else the one
    // being tried while that very step is searched, else the exposure entered by the user. The
    // time estimate and the flip decision use this too, so they follow the search.
    const TSeqStep& s = FSequence.Steps[size_t(StepIndex)];
    if (s.Type == sfFlat && FSequence.Options.FlatAuto) {
        if (!std::isnan(FlatExposure[size_t(StepIndex)])) return FlatExposure[size_t(StepIndex)];
        if (StepState == ssFlatSearch && FCurBlock < int32_t(FPlan.size()) &&
            FPlan[size_t(FCurBlock)].StepIndex == StepIndex)
            return FlatTryExposure;
    }
    return s.Exposure;
}

bool TSeqEngine::CurrentStep(TSeqStep& Step) const {
    // FCurBlock equals the plan's size once nothing is left to do, so the upper bound matters. On
    // false, Step is left untouched.
    if (FCurBlock < 0 || FCurBlock >= int32_t(FPlan.size())) return false;
    Step = FSequence.Steps[size_t(FPlan[size_t(FCurBlock)].StepIndex)];
    return true;
}

void TSeqEngine::StopGuidingIfOn() {
    // Guiding is stopped only if the sequence itself asked for it; guiding the user runs with the
    // option off is left alone.
    if (FSequence.Options.GuideOn && Host.IsGuiding()) Host.StopGuiding();
}

void TSeqEngine::ApplyAuxExposure() {
    if (FSequence.Options.AuxExposure > 0)
        Host.ApplyExposureSettings(FSequence.Options.AuxExposure, -1, -1, 0);
    // Centring or autofocus may leave the camera with other settings, so NextAction has to apply
    // the step's own again before its next frame.
    ExposureSet = false;
}

void TSeqEngine::ResetDither() {
    // Must follow each change of pointing that is not a dither. The offsets are measured from the
    // imaging position, and once that is set anew the old sums no longer describe where the mount
    // points.
    FramesSinceDither = 0;
    FDitherRA = 0;
    FDitherDec = 0;
    PulseIndex = 0;
    Pulses.clear();
}

double TSeqEngine::AuxOrStepExposure() const {
    // Feeds the time limits of centring and autofocus, which take several frames at this exposure.
    // It returns 0 when there is no current block.
    if (FSequence.Options.AuxExposure > 0) return FSequence.Options.AuxExposure;
    TSeqStep s;
    return CurrentStep(s) ? std::max(s.Exposure, 0.0) : 0.0;
}

void TSeqEngine::NoteImagingPosition() {
    // Only the first known position becomes the aim. Later ones may carry the mount's pointing
    // error, and taking them over would let each re-centring wander further from the field first
    // imaged.
    if (PosKnown && !AimKnown) {
        AimRA = PosRA;
        AimDec = PosDec;
        AimKnown = true;
    }
}

// ---- start -----------------------------------------------------------------------------------

bool TSeqEngine::Start(const TSequence& Source, std::string& Error) {
    // Every refusal returns before the sink is registered, the camera started or cooling switched
    // on. FSequence and FPlan already hold the new sequence by then, which does no harm because
    // the run status has not changed.
    Error.clear();
    if (IsActive()) {
        Error = Translate("Sequence is already running.");
        return false;
    }
    FSequence.Assign(Source);
    const TSeqOptions& o = FSequence.Options;
    // Counted before the plan is built, so that a huge repeat count is refused instead of filling
    // memory with blocks.
    const int64_t blocks = FSequence.PlanBlockCount();
    if (blocks > kSeqMaxPlanBlocks) {
        Error = fmt::sprintf(Translate("Sequence is too large: %d blocks (at most 1000000)."), blocks);
        return false;
    }
    FSequence.BuildPlan(FPlan);
    if (FPlan.empty()) {
        Error = Translate("Sequence has no frames (add a step with count > 0).");
        return false;
    }
    std::string reason;
    if (!Host.CheckCaptureReady(reason)) {
        Error = reason;
        return false;
    }
    for (size_t i = 0; i < FSequence.Steps.size(); ++i) {
        const TSeqStep& s = FSequence.Steps[i];
        // Disabled and empty steps are not checked, so unfinished settings in them do not block
        // the start.
        if (!s.Enabled || s.Count < 1) continue;
        const int32_t n = int32_t(i) + 1;
        // Written as a negation so that NaN is refused as well. Bias frames may have a zero
        // exposure.
        if (!(s.Exposure > 0) && s.Type != sfBias) {
            Error = fmt::sprintf(Translate("Step %d: enter the exposure."), n);
            return false;
        }
        const std::string f = TrimText(s.Filter);
        if (f.empty()) continue;
        // The filters are checked here for the whole sequence so that a missing one shows up at
        // the start and not hours later. NextAction checks again, since the wheel can be lost
        // during the run.
        if (!Host.IsFilterWheelConnected()) {
            Error = fmt::sprintf(
                Translate("Step %d requires filter \"%s\", but the filter wheel is not connected."), n,
                s.Filter);
            return false;
        }
        if (Host.FindFilter(f) < 0) {
            Error =
                fmt::sprintf(Translate("Step %d: filter \"%s\" is not in the filter wheel."), n, s.Filter);
            return false;
        }
    }
    const bool mount = Host.IsMountConnected();
    // Only an explicit choice of pulses is refused. In the automatic mode UsePulseDither falls
    // back to a GoTo for such a mount.
    if (o.DitherEvery >= 1 && o.DitherMode == dmPulse && mount && !Host.CanPulseGuide()) {
        Error = Translate("Mount does not support pulse guiding – choose dithering via GoTo.");
        return false;
    }
    if (o.GuideOn && !Host.IsGuiderConnected()) {
        Error = Translate("Guiding: PHD2 is not connected (Guiding sub-tab in the Devices panel).");
        return false;
    }
    FCurTarget = -1;
    HasTargets = false;
    // Sized for all targets, usable or not, so that TargetPos and FSequence.Targets share one
    // index.
    TargetPos.assign(FSequence.Targets.size(), TSeqTargetPos{});
    const TDateTime utc = Host.NowUtc();
    const TDateTime local = Host.NowLocal();
    int32_t firstUsable = -1;
    for (size_t i = 0; i < FSequence.Targets.size(); ++i) {
        const TSeqTarget& t = FSequence.Targets[i];
        if (!TargetIsUsable(t)) continue;
        HasTargets = true;
        if (firstUsable < 0) firstUsable = int32_t(i);
        TSeqTargetPos& p = TargetPos[i];
        if (HasCoords(t)) {
            if (!ParseCoords(t, p.RA, p.Dec)) {
                Error = fmt::sprintf(
                    Translate("Target %d: invalid coordinates \"%s\", \"%s\" (e.g. 18 53 35 and +33 01 45)."),
                    int32_t(i) + 1, t.CoordRA, t.CoordDec);
                return false;
            }
            // Typed coordinates are J2000 and are brought to the equinox of date, the frame in
            // which they are later sent to the mount. Catalogue positions are used as the host
            // returns them.
            Precess(p.RA, p.Dec, J2000JD, JulianDate(utc));
        } else if (!Host.ResolveTarget(TrimText(t.Name), p.RA, p.Dec)) {
            Error = fmt::sprintf(
                Translate("Target \"%s\" was not found in the object catalog (or enter coordinates)."),
                t.Name);
            return false;
        }
        // A time of 0 means no limit on that side. The end is looked for from the beginning of the
        // window, not from now, so a window from 23:00 to 02:00 crosses midnight as intended.
        p.FromTime = t.FromOn ? NextTimeOrNow(local, t.From) : 0;
        p.TillTime = t.TillOn ? NextOccurrence(std::max(p.FromTime, local), t.Till) : 0;
    }
    if (HasTargets && !mount) {
        Error = Translate("Target list requires a connected mount.");
        return false;
    }
    Horizon.clear();
    if (o.HorizonOn) {
        if (!ParseHorizon(o.Horizon, Horizon, Error)) return false;
        if (Horizon.empty()) {
            Error = Translate("Horizon: enter at least one azimuth:altitude point, or disable the horizon.");
            return false;
        }
    }
    CenterPending = false;
    // Without a target list there is one field, centred before the first light frame. With a list
    // SwitchTarget requests the centring anew for each target.
    if (o.CenterAtStart && !HasTargets) {
        if (!mount) {
            Error = Translate("Centering at start requires a connected mount.");
            return false;
        }
        if (!Host.ResolveTarget(o.Target, GotoRA, GotoDec)) {
            Error =
                fmt::sprintf(Translate("Target \"%s\" was not found in the object catalog (enter the object "
                                       "name, e.g. M57, or disable centering)."),
                             o.Target);
            return false;
        }
        CenterPending = true;
    }
    double lat = 0, lon = 0;
    if ((HasTargets || o.StartSunOn || o.StopSunOn || o.StartTgtOn || o.StopTgtOn || o.HorizonOn) &&
        !Host.GetSite(lat, lon)) {
        Error =
            Translate("Conditions on Sun or target altitude, horizon and target list need the site location "
                      "(connect a mount that knows latitude and longitude).");
        return false;
    }
    // The position against which altitude conditions are judged. It starts at the first usable
    // target and SwitchTarget moves it on. Without a list it is the named object, or failing that
    // the place where the mount points now.
    CondRA = kNaN;
    CondDec = kNaN;
    if (HasTargets) {
        CondRA = TargetPos[size_t(firstUsable)].RA;
        CondDec = TargetPos[size_t(firstUsable)].Dec;
    } else if (o.StartTgtOn || o.StopTgtOn || o.HorizonOn) {
        if (CenterPending) {
            CondRA = GotoRA;
            CondDec = GotoDec;
        } else if (!Host.ResolveTarget(o.Target, CondRA, CondDec) &&
                   !Host.GetMountPosition(CondRA, CondDec)) {
            Error =
                Translate("Target altitude condition: enter a catalog object or connect the mount (target "
                          "position).");
            CondRA = kNaN;
            return false;
        }
    }
    if (o.CoolOn && !Host.HasCooler()) {
        Error = Translate("Camera has no regulated cooling – disable \"cool before start\".");
        return false;
    }
    if (o.FlipOn && !mount) {
        Error = Translate("Meridian flip requires a connected mount.");
        return false;
    }

    FStartTime = o.StartAtOn ? NextTimeOrNow(local, o.StartAt) : 0;
    // Searched from the start time onwards, so a stop at 04:00 belongs to the night that begins at
    // 22:00 even if the sequence is started at 03:00.
    FStopTime = o.StopAtOn ? NextOccurrence(std::max(FStartTime, local), o.StopAt) : 0;
    LightDone = FlipDone = FlipChecked = AltAzWarned = RecenterPending = false;
    FOverheadSec = 0;
    StartWaitText.clear();
    FramesTotal = 0;
    FLightPending = 0;
    for (size_t i = 0; i < FPlan.size(); ++i) {
        FramesTotal += FPlan[i].Count;
        if (IsLightBlock(int32_t(i))) ++FLightPending;
    }
    // One slot for each pair of target and step, plus one row for blocks without a target.
    // SessionSlot computes the index into this layout.
    const size_t slots = (FSequence.Targets.size() + 1) * FSequence.Steps.size();
    Sessions.clear();
    Sessions.resize(slots);
    CountedFrames.assign(slots, 0);
    FlatExposure.assign(FSequence.Steps.size(), kNaN);
    FBlockDone.assign(FPlan.size(), 0);
    BlockFrames.assign(FPlan.size(), 0);
    TargetBegin.assign(FSequence.Targets.size(), 0);
    TargetEnd.assign(FSequence.Targets.size(), 0);
    // Walking backwards, the first block met for a target fixes its end and each further one moves
    // its beginning down. For blocks 4 to 6 the end becomes 7 at once and the beginning goes 6, 5,
    // 4. An end of 0 can serve as not set, since a real one is at least 1.
    for (size_t i = FPlan.size(); i-- > 0;) {
        const int32_t t = FPlan[i].TargetIndex;
        if (t < 0) continue;
        if (TargetEnd[size_t(t)] == 0) TargetEnd[size_t(t)] = int32_t(i) + 1;
        TargetBegin[size_t(t)] = int32_t(i);
    }
    TargetCursor = TargetBegin;
    FCursor = 0;
    GotoPending = Waiting = false;
    WaitLogText.clear();
    SkyWaitStart = 0;
    FCurBlock = 0;
    FCurBlockDone = 0;
    FramesDone = 0;
    TypeChecked = FilterChecked = ExposureSet = TypeSeen = PosKnown = AimKnown = false;
    ResetDither();
    RateWarned = ScaleWarned = false;
    PauseReason.clear();
    ConfirmText.clear();
    ProblemSlot = -1;
    RunStartMs = Host.NowMs();
    Started = true;
    const bool focuser = Host.IsFocuserConnected();
    AfPending = o.AfAtStart && focuser;
    // The start counts as the last autofocus and, below, as the last centring, so the intervals
    // run from here and do not fall due at once.
    LastAfMs = RunStartMs;
    LastAfTemp = focuser ? Host.GetFocuserTemperature() : kNaN;
    LastCenterMs = RunStartMs;
    ArmMs = 0;

    // Registered only now that nothing can refuse the start; CloseSessions takes it off again.
    // Disarmed and with a budget of 0, it takes nothing until NextAction arms the first frame.
    Host.AddFrameSink(Sink.get());
    Sink->Disarm();
    Host.SetFrameBudget(0);
    if (!Host.IsCameraRunning()) Host.StartCamera();
    // Cooling begins at once, even if the start conditions hold the run back for hours. The
    // ssCooling state later only waits for the temperature.
    if (o.CoolOn) {
        Host.SetCooler(true, o.CoolTemp);
        Host.Log(fmt::sprintf(Translate("Sequence: cooling to %.1f °C"), o.CoolTemp));
    }
    RunStatus = srRunning;
    SetState(ssWaitStart);
    SetStatus(fmt::sprintf(TranslatePlural("Sequence started: %d frame, total exposure %s",
                                           "Sequence started: %d frames, total exposure %s", FramesTotal),
                           FramesTotal, ExposureTotalText(FSequence.TotalExposure())));
    return true;
}

// ---- tick ------------------------------------------------------------------------------------

void TSeqEngine::Tick() {
    // A tick that arrives while a host call made by an earlier one is still running is dropped.
    // Otherwise the same decision could be taken twice and the same action started twice.
    if (RunStatus != srRunning || InTick) return;
    TTickGuard guard(InTick);
    const int64_t now = Host.NowMs();
    // In these two states a frame is awaited that cannot come without live view, so the run pauses
    // at once and does not sit out the frame deadline.
    if ((StepState == ssFlatSearch || StepState == ssExposing) && !Host.IsCameraRunning()) {
        ErrorPause(Translate("camera live view was stopped"));
        return;
    }
    const TSeqStepState before = StepState;
    TickState(now, now - StateStartMs);
    // A frame just counted goes on to the next decision in the same tick, so the camera does
    // not wait a whole timer step between the frames of a block.
    if (before == ssExposing && StepState == ssNextAction && RunStatus == srRunning) NextAction();
}

void TSeqEngine::EndCentering(bool TimedOut, int64_t Now) {
    // A failed or endless centring does not end the run. After a timeout the devices are stopped
    // first, so that the mount is not still moving when the next frame begins.
    if (TimedOut) Host.AbortDeviceActions();
    if (!TimedOut && Host.CenteringSucceeded())
        Host.Log(Translate("Sequence: centered"));
    else
        Host.Log(Translate("Sequence: centering failed – continuing"));
    double ra = 0, dec = 0;
    // The reported position becomes the base for dithers and flips. The aim for later re-centring
    // is taken from it only if none is known.
    if (Host.GetMountPosition(ra, dec)) {
        PosRA = ra;
        PosDec = dec;
        PosKnown = true;
        NoteImagingPosition();
    }
    ResetDither();
    LastCenterMs = Now;
    // Centring ran with a budget of -1; from here on frames are metered again.
    Host.SetFrameBudget(0);
    ExposureSet = false;
    SetState(ssNextAction);
}

void TSeqEngine::EndAutofocus(bool TimedOut, int64_t Now) {
    if (TimedOut) Host.AbortDeviceActions();
    if (!TimedOut && Host.AutofocusSucceeded())
        Host.Log(Translate("Sequence: autofocus done"));
    else
        Host.Log(Translate("Sequence: autofocus did not find a sharp position – continuing"));
    // Noted after a failure too. Otherwise AutofocusDue would ask for a new run before each frame
    // for as long as focusing fails.
    LastAfMs = Now;
    if (Host.IsFocuserConnected()) LastAfTemp = Host.GetFocuserTemperature();
    Host.SetFrameBudget(0);
    ExposureSet = false;
    SetState(ssNextAction);
}

void TSeqEngine::TickState(int64_t Now, int64_t Elapsed) {
    const TSeqOptions& o = FSequence.Options;
    // A focuser that is gone counts as idle, so losing it does not hold up the waits below.
    const auto focuserIdle = [this] { return !Host.IsFocuserConnected() || !Host.IsFocuserMoving(); };
    switch (StepState) {
    case ssNextAction:
        NextAction();
        break;
    case ssCentering: {
        // A centring that never ends would hold an unattended night: give it its iterations'
        // worth of time, then go on without it.
        const int64_t limit = 900000 + RoundMs(10 * (AuxOrStepExposure() + 120) * 1000);
        // The first half second is not judged, because a centring just started may not report
        // itself as running yet. With a 5 s exposure the limit is 900 + 10 * 125 = 2150 s.
        if (Elapsed >= 500 && !Host.IsCenteringRunning())
            EndCentering(false, Now);
        else if (Elapsed >= limit)
            EndCentering(true, Now);
        break;
    }
    case ssFilterMove:
        // Arriving at the filter is not enough to go on. The next state waits at least a second
        // and until the focuser stands still, so no exposure begins during its move.
        if (Host.GetFilterPosition() == WantedFilter)
            SetState(ssFocuserSettle);
        else if (!Host.IsFilterWheelConnected()) {
            // A wheel lost on its way is not a wheel that got stuck: say so at once.
            FilterChecked = false;
            ErrorPause(Translate("filter wheel is not connected"));
        } else if (Elapsed >= 120000) {
            // Resume returns to this wait with a fresh time limit. With FilterChecked cleared,
            // NextAction compares the wheel with the step's filter once more after the wait ends.
            FilterChecked = false;
            ErrorPause(Translate("filter wheel did not reach the filter"));
        }
        break;
    case ssFocuserSettle:
        if (Elapsed >= 1000 && focuserIdle())
            SetState(ssNextAction);
        else if (Elapsed >= 120000)
            ErrorPause(Translate("focuser did not stop moving"));
        break;
    case ssAutofocus: {
        const int64_t limit = 900000 + RoundMs(60 * AuxOrStepExposure() * 1000);
        if (Elapsed >= 500 && !Host.IsAutofocusRunning() && focuserIdle())
            EndAutofocus(false, Now);
        else if (Elapsed >= limit)
            EndAutofocus(true, Now);
        break;
    }
    case ssDitherSlew:
        // A mount may need a moment before it reports that it is slewing, so the first 1.5 s prove
        // nothing. The flip and target slews wait in the same way.
        if (Elapsed < 1500 || Host.IsMountSlewing()) {
            if (Elapsed >= 300000) ErrorPause(Translate("mount did not finish moving after dithering"));
        } else {
            StatusText = Translate("Dithering – settling…");
            SetState(ssDitherSettle);
        }
        break;
    case ssDitherPulse:
        // Pulses go out one at a time, each only after the mount reports the one before as
        // finished. When the list is used up, or was empty from the start, the settling time
        // begins.
        if (!Host.IsPulseGuiding()) {
            if (PulseIndex >= int32_t(Pulses.size())) {
                StatusText = Translate("Dithering – settling…");
                SetState(ssDitherSettle);
            } else {
                const TDitherPulse& p = Pulses[size_t(PulseIndex)];
                Host.PulseGuide(p.Direction, p.DurationMs);
                // Added as each pulse is sent, so that the sums hold the real offset from the
                // imaging position. DitherDecision subtracts them from the next random offset.
                FDitherRA += p.RaShare;
                FDitherDec += p.DecShare;
                ++PulseIndex;
                // Stays in the same state but restarts its clock, so the limit of 60 s holds for
                // one pulse and not for the whole list.
                SetState(ssDitherPulse);
            }
        } else if (Elapsed >= 60000) {
            ErrorPause(Translate("mount pulse did not finish"));
        }
        break;
    case ssDitherSettle:
        if (Elapsed >= RoundMs(o.SettleSec * 1000)) SetState(ssNextAction);
        break;
    case ssFlatSearch: {
        double level = 0, exposure = 0;
        if (Sink->TakeResult(level, exposure))
            FlatSearchFrame(level);
        else if (Now > FrameDeadlineMs)
            ErrorPause(Translate("camera did not deliver a frame"));
        break;
    }
    case ssExposing: {
        double level = 0, exposure = 0;
        if (Sink->TakeResult(level, exposure)) {
            const size_t slot = size_t(SessionSlot(FPlan[size_t(FCurBlock)]));
            const auto problem = [&] {
                return Sessions[slot] ? Host.GetCaptureSessionProblem(*Sessions[slot]) : std::string();
            };
            // Asked before counting, so a frame that arrives when the session has already failed
            // is not counted as done. ProblemSlot tells Resume which session to close. The second
            // check below catches a problem that appears while the frame is being counted.
            std::string p = problem();
            if (!p.empty()) {
                ProblemSlot = int32_t(slot);
                ErrorPause(p);
                break;
            }
            FrameDone(exposure, level);
            if (RunStatus == srRunning && Sessions[slot]) {
                p = problem();
                if (!p.empty()) {
                    ProblemSlot = int32_t(slot);
                    ErrorPause(p);
                }
            }
        } else if (Now > FrameDeadlineMs) {
            ErrorPause(Translate("camera did not deliver a frame"));
        }
        break;
    }
    case ssWaitStart: {
        std::string reason;
        if (!StartConditionsMet(reason)) {
            StatusText = Translate("Waiting for start: ") + reason;
            // Only the first reason goes to the log; the status line follows the current one on
            // each tick.
            if (StartWaitText.empty()) {
                StartWaitText = reason;
                Host.Log(Translate("Sequence waiting for start: ") + reason);
            }
        } else {
            if (!StartWaitText.empty()) Host.Log(Translate("Sequence: start"));
            StartWaitText.clear();
            if (o.CoolOn) {
                StatusText = Translate("Cooling the camera…");
                SetState(ssCooling);
            } else {
                SetState(ssNextAction);
            }
        }
        break;
    }
    case ssCooling: {
        const double t = Host.GetCameraTemperature();
        // An unknown temperature is NaN and fails this test, so the wait runs on until its time
        // limit. When that passes, the sequence continues with a warm camera instead of losing the
        // night.
        if (std::fabs(t - o.CoolTemp) <= 1) {
            Host.Log(fmt::sprintf(Translate("Sequence: camera cooled (%.1f °C)"), t));
            SetState(ssNextAction);
        } else if (Elapsed < RoundMs(o.CoolWaitMin * 60000)) {
            StatusText = std::isnan(t)
                             ? Translate("Cooling the camera…")
                             : fmt::sprintf(Translate("Camera cooling: %.1f °C → %.1f °C"), t, o.CoolTemp);
        } else {
            Host.Log(
                fmt::sprintf(Translate("Sequence: cooling did not reach %.1f °C (now %.1f °C) – continuing"),
                             o.CoolTemp, t));
            SetState(ssNextAction);
        }
        break;
    }
    case ssWaitFlip: {
        double ha = 0;
        // Hour angles are in hours and the offset is in minutes. With an offset of 15 min the
        // limit is 0.25 h, and at an hour angle of 0.15 h the status shows 6 min to go.
        const double limit = o.FlipOffsetMin / 60;
        if (!Host.GetHourAngle(ha)) {
            SetState(ssNextAction);
        } else if (ha < limit) {
            StatusText =
                fmt::sprintf(Translate("Waiting for the meridian flip (%.1f min)"), (limit - ha) * 60);
        } else {
            SetStatus(Translate("Sequence: meridian flip"));
            StopGuidingIfOn();
            // The flip is a plain GoTo to the position already being imaged. Whether the mount
            // really changed sides can be judged only afterwards, by comparing with the side noted
            // here.
            PierBeforeFlip = Host.GetPierSide();
            Host.MountGoTo(PosRA, PosDec);
            SetState(ssFlipSlew);
        }
        break;
    }
    case ssFlipSlew:
        if (Elapsed < 1500 || Host.IsMountSlewing()) {
            if (Elapsed >= 300000) ErrorPause(Translate("mount did not finish moving after the flip"));
        } else {
            // Set even if the pier side stayed the same, which only gives a warning. Otherwise the
            // engine would order the same flip again before the next frame.
            FlipDone = true;
            Host.Log(Translate("Sequence: mount flipped"));
            if (PierBeforeFlip != 0 && PierBeforeFlip == Host.GetPierSide())
                Host.Log(Translate("WARNING: pier side did not change after the flip – check the mount"));
            if (o.FlipRecenter) RecenterPending = true;
            if (o.FlipAf && Host.IsFocuserConnected()) AfPending = true;
            ResetDither();
            ExposureSet = false;
            SetState(ssNextAction);
        }
        break;
    case ssTargetSlew:
        if (Elapsed < 1500 || Host.IsMountSlewing()) {
            if (Elapsed >= 300000) ErrorPause(Translate("mount did not reach the target"));
        } else {
            double ra = 0, dec = 0;
            if (Host.GetMountPosition(ra, dec)) {
                PosRA = ra;
                PosDec = dec;
                PosKnown = true;
                NoteImagingPosition();
            }
            // Arriving at a target restarts the re-centring interval, so the first periodic one
            // comes a full interval later.
            LastCenterMs = Now;
            ExposureSet = false;
            SetState(ssNextAction);
        }
        break;
    case ssTargetHidden:
        // Every 30 s NextAction runs again, and with it SelectBlock, which either finds something
        // visible or comes straight back here.
        if (Elapsed >= 30000) SetState(ssNextAction);
        break;
    case ssSkyFlatWait:
        // The step still has no exposure, so NextAction begins a new search with fresh test
        // frames. SkyWaitStart is kept, so the total waiting time goes on counting.
        if (Elapsed >= 15000) {
            ExposureSet = false;
            SetState(ssNextAction);
        }
        break;
    case ssGuiderSettle:
        if (Elapsed < 500 || Host.IsGuiderSettling()) {
            if (Elapsed >= 600000) {
                // Set before pausing, so that Resume decides afresh and starts guiding again if
                // needed, instead of waiting for a settling that is over.
                SetState(ssNextAction);
                ErrorPause(Translate("guiding did not settle"));
            }
        } else {
            std::string err;
            const bool ok = Host.GetSettleResult(err);
            SetState(ssNextAction);
            ExposureSet = false;
            if (ok)
                Host.Log(Translate("Sequence: guiding settled"));
            else if (!DitherByGuider)
                // A guider that gives no words for its failure still failed to settle.
                ErrorPause(TrimText(err).empty() ? Translate("guiding did not settle")
                                                 : Translate("guiding did not start: ") + err);
            else
                Host.Log(fmt::sprintf(
                    Translate("Sequence: guiding did not settle after dithering (%s) – continuing"), err));
        }
        break;
    default:
        break;
    }
}

// ---- frames ----------------------------------------------------------------------------------

void TSeqEngine::FrameDone(double Exposure, double Level) {
    const TSeqBlock& b = FPlan[size_t(FCurBlock)];
    const TSeqStep& step = FSequence.Steps[size_t(b.StepIndex)];
    const TSeqOptions& o = FSequence.Options;
    ++FCurBlockDone;
    ++FramesDone;
    ++CountedFrames[size_t(SessionSlot(b))];
    // Learns how much longer a frame takes than its exposure, for RemainingSeconds. The first
    // sample is taken whole and later ones are blended in: with 10 s so far and a sample of 4 s,
    // the result is 0.3 * 4 + 0.7 * 10 = 8.2 s.
    if (ArmMs != 0) {
        const double sample = std::max(double(Host.NowMs() - ArmMs) / 1000.0 - Exposure, 0.0);
        FOverheadSec = FOverheadSec > 0 ? 0.3 * sample + 0.7 * FOverheadSec : sample;
    }
    if (step.Type == sfLight) {
        ++FramesSinceDither;
        if (o.GuideOn && !Host.IsGuiding())
            Host.Log(fmt::sprintf(Translate("WARNING: guiding stopped during frame %d – check the frame"),
                                  FramesDone));
    }
    if (step.Type == sfFlat && o.FlatAuto && o.FlatSky && std::isfinite(Level)) {
        double& fe = FlatExposure[size_t(b.StepIndex)];
        // The sky changes between frames, so each sky flat corrects the next. With a target of
        // 0.5, levels from 0.25 to 0.75 only adjust the exposure; outside that the NaN below makes
        // NextAction search again. The frame itself stays counted either way.
        if (Level < 0.5 * o.FlatTarget || Level > 1.5 * o.FlatTarget) {
            Host.Log(fmt::sprintf(
                Translate("Sequence: sky flat out of range (level %.0f %%) – searching for exposure again"),
                Level * 100));
            fe = kNaN;
        } else {
            // Scales in proportion: 2 s at level 0.4 with a target of 0.5 gives 2.5 s. The inner
            // maximum keeps the upper bound from falling below the lower one, which std::clamp
            // requires.
            fe = std::clamp(Exposure * o.FlatTarget / std::max(Level, 0.001), Host.ClampExposure(0),
                            std::max(Host.ClampExposure(0), Host.ClampExposure(o.FlatSkyMaxExp)));
            ExposureSet = false;
        }
    }
    Host.SetFrameBudget(0);
    if (FCurBlockDone >= b.Count) {
        if (b.Count > 1)
            Host.Log(fmt::sprintf(
                TranslatePlural("Sequence: step %d (%s, %s) – %d frame done (total %d / %d)",
                                "Sequence: step %d (%s, %s) – %d frames done (total %d / %d)", b.Count),
                b.StepIndex + 1, StepLabel(step), Seconds3(StepExposure(b.StepIndex)), b.Count, FramesDone,
                FramesTotal));
        // SetBlockDone and not MarkBlockDone, because these frames were taken and must stay in
        // FramesTotal.
        SetBlockDone(FCurBlock);
        BlockFrames[size_t(FCurBlock)] = b.Count;
        FCurBlockDone = 0;
        // The next block may need another cover, filter or exposure, so all three are looked at
        // again. FCurBlock still points at the finished block until SelectBlock moves on.
        TypeChecked = FilterChecked = ExposureSet = false;
    }
    SetState(ssNextAction);
}

// Closes one session and returns how many counted frames never reached the disk; the caller takes
// them off FramesDone. With 10 counted and 8 written it returns 2 and lowers the slot's count to
// 8. The slot must hold a session, which both callers check.
int64_t TSeqEngine::FinishSlot(size_t Slot) {
    const size_t steps = FSequence.Steps.size();
    const TSeqStep& s = FSequence.Steps[Slot % steps];
    const int32_t written = Host.FinishCaptureSession(std::move(Sessions[Slot]));
    Sessions[Slot].reset();
    Host.Log(fmt::sprintf(
        TranslatePlural("  step %d (%s): %d frame written", "  step %d (%s): %d frames written", written),
        int32_t(Slot % steps) + 1, StepLabel(s), written));
    int64_t lost = 0;
    if (CountedFrames[Slot] > written) {
        lost = CountedFrames[Slot] - written;
        Host.Log(LostFramesText(lost));
        CountedFrames[Slot] = written;
    }
    return lost;
}

int64_t TSeqEngine::CloseSessions() {
    // The sink goes first. It may still be armed with one of these sessions, and no frame may
    // reach a session that is being finished.
    Host.RemoveFrameSink(Sink.get());
    Sink->Disarm();
    int64_t lost = 0;
    for (size_t i = 0; i < Sessions.size(); ++i)
        if (Sessions[i]) lost += FinishSlot(i);
    return lost;
}

void TSeqEngine::Finish() {
    const TSeqOptions& o = FSequence.Options;
    Host.SetFrameBudget(-1);
    // Guiding ends before the mount is parked, so the guider does not work against the move.
    StopGuidingIfOn();
    const int64_t lost = CloseSessions();
    FramesDone = std::max<int64_t>(FramesDone - lost, 0);
    if (o.ParkAtEnd && Host.IsMountConnected()) {
        Host.Log(Translate("Sequence: parking the mount"));
        Host.ParkMount();
    }
    if (o.CoolerOffAtEnd && Host.HasCooler()) {
        Host.Log(Translate("Sequence: turning off camera cooling"));
        Host.SetCooler(false, 0);
    }
    RunStatus = srFinished;
    StepState = ssIdle;
    SetStatus(fmt::sprintf(TranslatePlural("Sequence finished: %d frame in %s.",
                                           "Sequence finished: %d frames in %s.", FramesDone),
                           FramesDone, DurationText(ElapsedSeconds())));
    // Replaces the closing status on screen, so that lost frames are what the user sees; both
    // texts are in the log.
    if (lost > 0) SetStatus(LostFramesText(lost));
}

// ---- commands --------------------------------------------------------------------------------

void TSeqEngine::Pause() {
    // Frames stop, but guiding, tracking and any device move go on. StepState is kept for Resume.
    if (RunStatus != srRunning) return;
    Sink->Disarm();
    Host.SetFrameBudget(-1);
    RunStatus = srPaused;
    StatusText = Translate("Paused.");
    Host.Log(Translate("Sequence paused."));
}

void TSeqEngine::Resume() {
    if (RunStatus != srPaused) return;
    PauseReason.clear();
    // A session that reported a problem paused the run once; it is closed (its frames counted as
    // at the end) and the next frame opens a new one, so the same problem does not pause every
    // later frame again.
    if (ProblemSlot >= 0) {
        const size_t slot = size_t(ProblemSlot);
        ProblemSlot = -1;
        if (Sessions[slot]) {
            FramesDone = std::max<int64_t>(FramesDone - FinishSlot(slot), 0);
            // The next session counts what it writes from zero. If the old count stayed, the
            // frames of the closed session would be reported as lost when the new one is finished.
            CountedFrames[slot] = 0;
        }
    }
    if (!Host.IsCameraRunning()) Host.StartCamera();
    RunStatus = srRunning;
    // An interrupted frame or flat test is given up and decided anew. Centring and autofocus take
    // frames of their own, so they get the budget of -1. The other waits continue where they were,
    // with a fresh time limit, so that the pause does not count against them.
    switch (StepState) {
    case ssIdle:
    case ssFlatSearch:
    case ssExposing:
        Host.SetFrameBudget(0);
        ExposureSet = false;
        SetState(ssNextAction);
        break;
    case ssCentering:
    case ssAutofocus:
        Host.SetFrameBudget(-1);
        StateStartMs = Host.NowMs();
        break;
    default:
        Host.SetFrameBudget(0);
        StateStartMs = Host.NowMs();
        break;
    }
    SetStatus(Translate("Sequence resumed."));
}

void TSeqEngine::Confirm() {
    if (RunStatus != srConfirm) return;
    ConfirmText.clear();
    // NextAction set TypeChecked before it asked, so it does not ask again for the same block.
    RunStatus = srRunning;
    if (!Host.IsCameraRunning()) Host.StartCamera();
    Host.SetFrameBudget(0);
    SetState(ssNextAction);
}

void TSeqEngine::Stop(const std::string& Reason) {
    if (!IsActive()) return;
    // In these states a move ordered by the engine may still be under way, and nobody would watch
    // it once the run has ended.
    switch (StepState) {
    case ssCentering:
    case ssAutofocus:
    case ssDitherSlew:
    case ssDitherPulse:
    case ssDitherSettle:
    case ssFlipSlew:
    case ssTargetSlew:
        Host.AbortDeviceActions();
        break;
    default:
        break;
    }
    StopGuidingIfOn();
    Host.SetFrameBudget(-1);
    // Frames that turn out not to have been written when the sessions close are taken off before
    // the closing text is made.
    FramesDone = std::max<int64_t>(FramesDone - CloseSessions(), 0);
    RunStatus = srIdle;
    StepState = ssIdle;
    ConfirmText.clear();
    SetStatus(fmt::sprintf(TranslatePlural("Sequence stopped (%s): %d of %d frame done.",
                                           "Sequence stopped (%s): %d of %d frames done.", FramesTotal),
                           Reason, FramesDone, FramesTotal));
}

// ---- queries ---------------------------------------------------------------------------------

int32_t TSeqEngine::CurrentStepIndex() const {
    if (!IsActive() || FCurBlock < 0 || FCurBlock >= int32_t(FPlan.size())) return -1;
    return FPlan[size_t(FCurBlock)].StepIndex;
}

std::string TSeqEngine::CurrentTargetName() const {
    if (!IsActive() || FCurTarget < 0 || FCurTarget >= int32_t(FSequence.Targets.size())) return {};
    return TargetLabel(FSequence.Targets[size_t(FCurTarget)]);
}

int32_t TSeqEngine::CurrentSet() const {
    if (FCurBlock < 0 || FCurBlock >= int32_t(FPlan.size())) return 0;
    return FPlan[size_t(FCurBlock)].Repeat;
}

double TSeqEngine::RemainingSeconds() {
    // Adds up exposure plus measured overhead for the frames still to come: 10 frames of 60 s with
    // 5 s overhead make 650 s. Light blocks no longer count once a stop condition has ended them.
    if (!IsActive()) return 0;
    double sum = 0;
    // Remembers which steps still have open blocks, so that the allowance of three test frames for
    // a flat search is added once per step, however many blocks repeat it.
    std::vector<uint8_t> flatOpen(FSequence.Steps.size(), 0);
    for (size_t i = 0; i < FPlan.size(); ++i) {
        if (FBlockDone[i]) continue;
        const int32_t s = FPlan[i].StepIndex;
        if (LightDone && IsLightBlock(int32_t(i))) continue;
        sum += (StepExposure(s) + FOverheadSec) * RemainingInBlock(int32_t(i));
        flatOpen[size_t(s)] = 1;
    }
    if (FSequence.Options.FlatAuto)
        for (size_t s = 0; s < FSequence.Steps.size(); ++s)
            if (flatOpen[s] && FSequence.Steps[s].Type == sfFlat && std::isnan(FlatExposure[s]))
                sum += (StepExposure(int32_t(s)) + FOverheadSec) * 3;
    return sum;
}

double TSeqEngine::ElapsedSeconds() {
    return Started ? double(Host.NowMs() - RunStartMs) / 1000.0 : 0;
}

TDateTime TSeqEngine::EstimatedEnd() {
    if (!IsActive()) return 0;
    TDateTime base = Host.NowLocal();
    // While the engine waits for the start, the work is counted from the start time if that is
    // still ahead. Further down, a stop time limits the estimate as long as light frames are not
    // finished.
    if (StepState == ssWaitStart && FStartTime > base) base = FStartTime;
    const TDateTime end = base + RemainingSeconds() / 86400.0;
    if (FStopTime > 0 && !LightDone && FStopTime < end) return FStopTime;
    return end;
}

// ---- plan bookkeeping and conditions ---------------------------------------------------------

bool TSeqEngine::IsLightBlock(int32_t Index) const {
    return FSequence.Steps[size_t(FPlan[size_t(Index)].StepIndex)].Type == sfLight;
}

int32_t TSeqEngine::RemainingInBlock(int32_t Index) const {
    // The running count of the current block lives in FCurBlockDone; BlockFrames is brought up to
    // date only when a block is left or completed. The result has a meaning only for blocks not
    // yet done, so callers test FBlockDone first.
    const int32_t done = Index == FCurBlock ? FCurBlockDone : BlockFrames[size_t(Index)];
    return FPlan[size_t(Index)].Count - done;
}

int32_t TSeqEngine::SessionSlot(const TSeqBlock& Block) const {
    // Blocks without a target have index -1 and land in the first row. With 5 steps, target 1 and
    // step 3 give (1 + 1) * 5 + 3 = 13. FinishSlot gets the step back as the remainder, 13 % 5 =
    // 3.
    return (Block.TargetIndex + 1) * int32_t(FSequence.Steps.size()) + Block.StepIndex;
}

void TSeqEngine::SetBlockDone(int32_t Index) {
    // The early return keeps a block from being taken off FLightPending twice.
    if (FBlockDone[size_t(Index)]) return;
    FBlockDone[size_t(Index)] = 1;
    if (IsLightBlock(Index)) --FLightPending;
}

void TSeqEngine::MarkBlockDone(int32_t Index) {
    if (FBlockDone[size_t(Index)]) return;
    // For blocks that are skipped: the frames that will not be taken leave the total. A block of
    // 20 with 5 done lowers it by 15.
    FramesTotal -= RemainingInBlock(Index);
    SetBlockDone(Index);
}

void TSeqEngine::MarkLightBlocksDone() {
    // NextAction calls this each time once light frames have ended, so the pending count spares it
    // a scan of the whole plan.
    if (FLightPending <= 0) return;
    for (size_t i = 0; i < FPlan.size(); ++i)
        if (!FBlockDone[i] && IsLightBlock(int32_t(i))) MarkBlockDone(int32_t(i));
}

bool TSeqEngine::PositionAltAz(double RA, double Dec, TDateTime Utc, double& Alt, double& Az) {
    double lat = 0, lon = 0;
    // Returns false if the position or the site is unknown. Callers then treat the condition as
    // not restricting anything.
    if (std::isnan(RA) || std::isnan(Dec) || !Host.GetSite(lat, lon)) return false;
    EquToAltAz(RA, Dec, LocalSiderealTime(Utc, lon), lat, Alt, Az);
    return true;
}

double TSeqEngine::TargetAltitudeNow(TDateTime Utc) {
    double alt = 0, az = 0;
    return PositionAltAz(CondRA, CondDec, Utc, alt, az) ? alt : kNaN;
}

bool TSeqEngine::StartConditionsMet(std::string& Reason) {
    // All conditions must hold, but only the first unmet one is reported. A condition that cannot
    // be evaluated, such as an unknown target altitude, does not hold the start back.
    const TSeqOptions& o = FSequence.Options;
    Reason.clear();
    const TDateTime utc = Host.NowUtc();
    double lat = 0, lon = 0;
    if (o.StartAtOn && Host.NowLocal() < FStartTime) {
        Reason = Translate("start at ") + FormatHHNN(FStartTime);
    } else if (o.StartSunOn && Host.GetSite(lat, lon)) {
        const double sun = SunAltitude(utc, lat, lon);
        if (sun > o.StartSunAlt)
            Reason = fmt::sprintf(Translate("Sun %.1f° (start below %.0f°)"), sun, o.StartSunAlt);
    }
    if (Reason.empty() && o.StartTgtOn) {
        const double alt = TargetAltitudeNow(utc);
        if (!std::isnan(alt) && alt < o.StartTgtAlt)
            Reason =
                fmt::sprintf(Translate("target at altitude %.1f° (start above %.0f°)"), alt, o.StartTgtAlt);
    }
    return Reason.empty();
}

bool TSeqEngine::StopConditionReached(std::string& Reason) {
    const TSeqOptions& o = FSequence.Options;
    Reason.clear();
    const TDateTime utc = Host.NowUtc();
    // Comparing with ten minutes ago gives the direction of movement. The Sun stops the run only
    // while it climbs, so an evening start in twilight is not taken for dawn, and a target below
    // its limit stops it only while it sinks.
    const TDateTime earlier = utc - 10.0 / 1440.0;
    double lat = 0, lon = 0;
    if (o.StopAtOn && FStopTime > 0 && Host.NowLocal() >= FStopTime) {
        Reason = Translate("time ") + FormatHHNN(FStopTime);
    } else if (o.StopSunOn && Host.GetSite(lat, lon)) {
        const double sun = SunAltitude(utc, lat, lon);
        if (sun >= o.StopSunAlt && sun > SunAltitude(earlier, lat, lon))
            Reason = fmt::sprintf(Translate("dawn (Sun %.1f°)"), sun);
    }
    // With a target list each target has its own lowest altitude, which IsVisible applies, so one
    // setting target does not end the light frames.
    if (Reason.empty() && o.StopTgtOn && !HasTargets) {
        const double a = TargetAltitudeNow(utc);
        const double b = TargetAltitudeNow(earlier);
        if (!std::isnan(a) && a < o.StopTgtAlt && a < b)
            Reason = fmt::sprintf(Translate("target dropped to %.1f°"), a);
    }
    return !Reason.empty();
}

bool TSeqEngine::IsVisible(int32_t TargetIndex, TDateTime Utc, TDateTime Local) {
    // Without a target the position of the conditions is used and -90 sets no altitude limit,
    // which leaves the horizon as the only test.
    double ra = CondRA, dec = CondDec, minAlt = -90;
    if (TargetIndex >= 0) {
        const TSeqTargetPos& p = TargetPos[size_t(TargetIndex)];
        if ((p.FromTime > 0 && Local < p.FromTime) || (p.TillTime > 0 && Local >= p.TillTime)) return false;
        ra = p.RA;
        dec = p.Dec;
        minAlt = FSequence.Targets[size_t(TargetIndex)].MinAlt;
    }
    double alt = 0, az = 0;
    // An altitude that cannot be computed counts as visible; the block is then imaged and not
    // dropped.
    if (!PositionAltAz(ra, dec, Utc, alt, az)) return true;
    if (alt < minAlt) return false;
    return Horizon.empty() || alt >= HorizonAltitude(Horizon, az);
}

int32_t TSeqEngine::VisibilityForecast(int32_t TargetIndex) {
    // Returns 0 if the block can be imaged now, 1 if it becomes visible within the next 12 hours,
    // and 2 if it does not. Without a target and without a horizon there is nothing to wait for.
    if (TargetIndex < 0 && Horizon.empty()) return 0;
    const TDateTime utc = Host.NowUtc();
    const TDateTime local = Host.NowLocal();
    if (IsVisible(TargetIndex, utc, local)) return 0;
    // 144 steps of five minutes cover 720 minutes, that is 12 hours.
    for (int i = 1; i <= 144; ++i)
        if (IsVisible(TargetIndex, utc + i * kFiveMinutes, local + i * kFiveMinutes)) return 1;
    return 2;
}

bool TSeqEngine::SelectBlock() {
    const int32_t n = int32_t(FPlan.size());
    // Stays on the current block as long as it can be imaged, so that targets and filters do not
    // change without need. A result of false means that the engine has gone into waiting or has
    // finished the run, and NextAction must return at once.
    if (FCurBlock >= 0 && FCurBlock < n && !FBlockDone[size_t(FCurBlock)]) {
        const TSeqBlock& b = FPlan[size_t(FCurBlock)];
        const bool light = IsLightBlock(FCurBlock);
        if (!light || ((b.TargetIndex == -1 || b.TargetIndex == FCurTarget) &&
                       VisibilityForecast(b.TargetIndex) == 0)) {
            // The same block becomes visible again after a wait. It still has to be activated,
            // because tracking was switched off in the meantime.
            if (Waiting && light) ActivateBlock(FCurBlock);
            return true;
        }
    }
    int32_t choice = -1;
    if (FCurTarget >= 0) {
        // Further blocks of the current target come before those of other targets, which saves a
        // slew. Done blocks never open again, so the cursor only moves forward.
        int32_t& c = TargetCursor[size_t(FCurTarget)];
        while (c < TargetEnd[size_t(FCurTarget)] && FBlockDone[size_t(c)])
            ++c;
        if (c < TargetEnd[size_t(FCurTarget)] && VisibilityForecast(FCurTarget) == 0) choice = c;
    }
    bool waiting = false;
    if (choice < 0) {
        while (FCursor < n && FBlockDone[size_t(FCursor)])
            ++FCursor;
        // One forecast per target and scan: every block of a target shares it.
        std::vector<int8_t> forecast(TargetPos.size() + 1, -1);
        for (int32_t i = FCursor; i < n; ++i) {
            if (FBlockDone[size_t(i)]) continue;
            if (!IsLightBlock(i)) {
                // Calibration blocks come after every light block of a target list, and without
                // one all light blocks share a forecast: a waiting light block ends the scan.
                if (!waiting) choice = i;
                break;
            }
            const int32_t t = FPlan[size_t(i)].TargetIndex;
            int8_t& f = forecast[size_t(t + 1)];
            if (f < 0) f = int8_t(VisibilityForecast(t));
            if (f == 0) {
                choice = i;
                break;
            }
            if (f == 1) {
                waiting = true;
                // The target's other blocks share its forecast, so the scan jumps over them. With
                // an end of 7, i becomes 6 and the loop goes on at 7.
                if (t >= 0) i = TargetEnd[size_t(t)] - 1;
                continue;
            }
            // The forecast is 2 here: the window will not come again in time, so the block leaves
            // the plan for good.
            MarkBlockDone(i);
            const std::string label =
                t >= 0 ? TargetLabel(FSequence.Targets[size_t(t)]) : Translate("target");
            Host.Log(fmt::sprintf(Translate("Sequence: %s – visibility window ended, step %d skipped"), label,
                                  FPlan[size_t(i)].StepIndex + 1));
        }
    }
    if (choice >= 0) {
        WaitLogText.clear();
        ActivateBlock(choice);
        return true;
    }
    if (waiting) {
        Sink->Disarm();
        Host.SetFrameBudget(0);
        // Done once on entering the wait and not at every recheck. Without tracking the mount does
        // not follow the hidden target towards its limits.
        if (!Waiting) {
            Waiting = true;
            if (FSequence.Options.GuideOn && Host.IsGuiding()) Host.StopGuiding();
            if (Host.IsMountConnected()) Host.StopTracking();
        }
        StatusText = Translate("Waiting for the target to be visible…");
        if (WaitLogText.empty()) {
            WaitLogText = StatusText;
            Host.Log(Translate("Sequence waiting for the target to be visible (tracking off)"));
        }
        SetState(ssTargetHidden);
        return false;
    }
    // Past the end of the plan means no current block, which CurrentStep and the other queries
    // test for.
    FCurBlock = n;
    Finish();
    return false;
}

void TSeqEngine::ActivateBlock(int32_t Index) {
    const int32_t n = int32_t(FPlan.size());
    // Keeps the progress of a block left unfinished, so that a later return to it continues with
    // the next frame.
    if (FCurBlock >= 0 && FCurBlock < n && FCurBlock != Index && !FBlockDone[size_t(FCurBlock)])
        BlockFrames[size_t(FCurBlock)] = FCurBlockDone;
    if (Index != FCurBlock) {
        FCurBlock = Index;
        FCurBlockDone = BlockFrames[size_t(Index)];
        TypeChecked = FilterChecked = ExposureSet = false;
    }
    // Calibration frames need no pointing, so neither the mount nor the Waiting flag is touched
    // for them.
    if (!IsLightBlock(Index)) return;
    const int32_t t = FPlan[size_t(Index)].TargetIndex;
    if (t >= 0 && t != FCurTarget) {
        SwitchTarget(t);
    } else if (Waiting) {
        // The sky has moved on while tracking was off, so the field must be approached again, and
        // the old meridian decision and dither offsets no longer hold. SwitchTarget covers all
        // this for a new target, hence the else.
        Host.StartTracking();
        if (PosKnown) {
            GotoRA = PosRA;
            GotoDec = PosDec;
            GotoPending = true;
        }
        FlipDone = FlipChecked = false;
        ResetDither();
        if (FSequence.Options.CenterAtStart) RecenterPending = true;
    }
    Waiting = false;
}

void TSeqEngine::SwitchTarget(int32_t Index) {
    // Only records what the new target needs; the pending flags are carried out by NextAction
    // before the next light frame. The position is unknown until the slew or centring has ended,
    // while the aim is known from the list at once.
    FCurTarget = Index;
    const TSeqTargetPos& p = TargetPos[size_t(Index)];
    GotoRA = CondRA = AimRA = p.RA;
    GotoDec = CondDec = AimDec = p.Dec;
    AimKnown = true;
    PosKnown = FlipDone = FlipChecked = RecenterPending = false;
    ResetDither();
    Host.Log(Translate("Sequence: target ") + TargetLabel(FSequence.Targets[size_t(Index)]));
    Host.StartTracking();
    // One or the other, since the first centring includes its own GoTo.
    if (FSequence.Options.CenterAtStart)
        CenterPending = true;
    else
        GotoPending = true;
    if (FSequence.Options.AfOnTarget && Host.IsFocuserConnected()) AfPending = true;
}

// ---- the next-action decision ----------------------------------------------------------------

bool TSeqEngine::AutofocusDue() {
    const TSeqOptions& o = FSequence.Options;
    if (AfPending) return true;
    if (o.AfEveryMin > 0 && Host.NowMs() - LastAfMs >= RoundMs(o.AfEveryMin * 60000)) return true;
    if (o.AfTempDelta > 0) {
        const double t = Host.GetFocuserTemperature();
        if (std::isfinite(t)) {
            // The focuser may have been connected or begun to report only after the start. The
            // first reading then becomes the reference and does not trigger a focus run.
            if (std::isnan(LastAfTemp)) {
                LastAfTemp = t;
            } else if (std::fabs(t - LastAfTemp) >= o.AfTempDelta) {
                Host.Log(fmt::sprintf(Translate("Sequence: temperature changed by %.1f °C"), t - LastAfTemp));
                return true;
            }
        }
    }
    return false;
}

bool TSeqEngine::UsePulseDither() {
    switch (FSequence.Options.DitherMode) {
    case dmGoto:
        return false;
    case dmPulse:
        return true;
    default:
        return Host.CanPulseGuide();
    }
}

bool TSeqEngine::NeedsMountNow() const {
    // Dithers through the guider are left out, since there the engine gives the mount no commands
    // of its own. NextAction pauses if this is true and the mount is gone.
    const TSeqOptions& o = FSequence.Options;
    return HasTargets || CenterPending || RecenterPending || o.RecenterMin > 0 || o.FlipOn ||
           (o.DitherEvery >= 1 && o.DitherPx > 0 && !o.GuideOn);
}

bool TSeqEngine::FlipDecision() {
    // Returns true when a flip, or the wait for one, has been started; the caller must then return
    // without arming a frame.
    const TSeqOptions& o = FSequence.Options;
    if (!o.FlipOn) return false;
    if (Host.IsMountConnected() && Host.IsAltAzMount()) {
        if (!AltAzWarned) {
            AltAzWarned = true;
            Host.Log(Translate("Sequence: alt-az mount - the meridian flip is skipped"));
        }
        return false;
    }
    double ha = 0;
    if (FlipDone || CenterPending || !Host.IsMountConnected() || !Host.GetHourAngle(ha)) return false;
    const double limit = o.FlipOffsetMin / 60;
    // Looked at once per target. If the hour angle is already past the limit, only a pier side of
    // 2 is taken as a flip still to come; any other value means that no flip is needed.
    if (!FlipChecked) {
        FlipChecked = true;
        if (ha >= limit) {
            if (Host.GetPierSide() == 2) {
                Host.Log(
                    Translate("Sequence: target is past the meridian but the mount has not flipped yet"));
            } else {
                FlipDone = true;
                Host.Log(
                    fmt::sprintf(Translate("Sequence: target is already %.0f min past the meridian – no flip "
                                           "will be done"),
                                 ha * 60));
            }
        }
    }
    const int32_t stepIndex = FPlan[size_t(FCurBlock)].StepIndex;
    // Acts if the next exposure would run past the limit. With a limit of 5 min (0.083 h), an hour
    // angle of -0.05 h and 600 s (0.167 h), the frame would end at 0.117 h, so the engine waits
    // (0.083 + 0.05) * 60 = 8 min and then flips.
    if (FlipDone || !(ha > -6) || !(limit < ha + StepExposure(stepIndex) / 3600)) return false;
    if (!PosKnown) {
        PosKnown = Host.GetMountPosition(PosRA, PosDec);
        NoteImagingPosition();
    }
    Host.SetFrameBudget(0);
    if (ha < limit) {
        SetStatus(fmt::sprintf(Translate("Sequence: waiting for the flip (%.0f min)"), (limit - ha) * 60));
        SetState(ssWaitFlip);
    } else {
        SetStatus(Translate("Sequence: meridian flip"));
        StopGuidingIfOn();
        PierBeforeFlip = Host.GetPierSide();
        Host.MountGoTo(PosRA, PosDec);
        SetState(ssFlipSlew);
    }
    return true;
}

bool TSeqEngine::DitherDecision() {
    const TSeqOptions& o = FSequence.Options;
    // Returns true when a dither is under way and its state must be waited out; false lets the
    // next frame be armed at once.
    if (o.DitherEvery < 1 || FramesSinceDither < o.DitherEvery || !(o.DitherPx > 0)) return false;
    if (o.GuideOn) {
        // Cleared before the request, so that a guider that refuses is asked again after the usual
        // number of frames and not before each one.
        FramesSinceDither = 0;
        const double s = Host.GetImageScale();
        std::string err;
        if (Host.Dither(o.DitherPx, s * o.DitherPx, err)) {
            DitherByGuider = true;
            StatusText = Translate("Dithering (PHD2)…");
            SetState(ssGuiderSettle);
            return true;
        }
        Host.Log(Translate("Sequence: PHD2 dithering failed – continuing: ") + err);
        return false;
    }
    // The counter is kept here, so the dither is made up for before the next frame, once the
    // position is known.
    if (!Host.IsMountConnected() || !PosKnown) return false;
    FramesSinceDither = 0;
    const double s = Host.GetImageScale();
    if (!(s > 0)) {
        if (!ScaleWarned) {
            ScaleWarned = true;
            Host.Log(Translate("Sequence: unknown image scale (enter the focal length) – dithering skipped"));
        }
        return false;
    }
    double dRA = 0, dDec = 0;
    RandomDitherOffset(o.DitherPx * s, PosDec, FUniform, dRA, dDec);
    Host.Log(fmt::sprintf(Translate("Sequence: dithering %.1f″ / %.1f″"),
                          std::cos(PosDec * kDeg) * dRA * 15 * 3600, dDec * 3600));
    StatusText = Translate("Dithering…");
    if (!UsePulseDither()) {
        // Measured from the imaging position and not from the last dither, so the offsets stay
        // within the radius and do not add up to a drift. The right ascension is wrapped, since
        // 23.9999 h plus 0.0002 h must become 0.0001 h.
        Host.MountGoTo(Wrap24(PosRA + dRA), std::clamp(PosDec + dDec, -90.0, 90.0));
        FDitherRA = dRA;
        FDitherDec = dDec;
        SetState(ssDitherSlew);
        return true;
    }
    double rateRA = kNaN, rateDec = kNaN;
    Host.GetGuideRates(rateRA, rateDec);
    // The negated tests also catch rates left at NaN by a driver that does not report them.
    if (!(rateRA > 0) || !(rateDec > 0)) {
        rateRA = rateDec = kHalfSiderealDegPerSec;
        if (!RateWarned) {
            RateWarned = true;
            Host.Log(Translate("Sequence: driver does not report the guide rate – assuming 0.5× sidereal"));
        }
    }
    // Pulses move the mount from where it is, so the offset already applied is subtracted. With
    // +0.002 degrees in declination applied and -0.001 wanted, the pulses cover -0.003.
    Pulses = PulsePlan(dRA - FDitherRA, dDec - FDitherDec, rateRA, rateDec);
    PulseIndex = 0;
    SetState(ssDitherPulse);
    return true;
}

void TSeqEngine::NextAction() {
    // 1. Light frames end by a stop condition; only calibration blocks remain.
    if (!LightDone && FCurBlock >= 0 && FCurBlock < int32_t(FPlan.size()) && IsLightBlock(FCurBlock) &&
        HasPendingLightBlock()) {
        // Checked only between frames, so an exposure under way is finished and kept. Once set,
        // LightDone holds until the next Start.
        std::string reason;
        if (StopConditionReached(reason)) {
            LightDone = true;
            SetStatus(Translate("Sequence: light frames finished – ") + reason);
        }
    }
    if (LightDone) MarkLightBlocksDone();
    // 2.
    if (!SelectBlock()) return;
    const TSeqBlock& b = FPlan[size_t(FCurBlock)];
    const TSeqStep& step = FSequence.Steps[size_t(b.StepIndex)];
    // A copy, because the target name is replaced by that of the current list entry for the
    // messages and the capture session, while the sequence's own options stay as entered.
    TSeqOptions opts = FSequence.Options;
    if (b.TargetIndex >= 0) opts.Target = TargetLabel(FSequence.Targets[size_t(b.TargetIndex)]);
    const bool light = step.Type == sfLight;
    // 3. The user covers or uncovers the telescope.
    if (!TypeChecked) {
        // Set before the question is asked; when the user confirms, the next pass goes straight on
        // to the filter.
        TypeChecked = true;
        const std::string text =
            opts.ConfirmTypeChange ? TypeChangeText(LastType, step.Type, !TypeSeen) : std::string();
        LastType = step.Type;
        TypeSeen = true;
        if (!text.empty()) {
            ConfirmText = text;
            Sink->Disarm();
            Host.SetFrameBudget(-1);
            RunStatus = srConfirm;
            SetStatus(Translate("Sequence waiting for confirmation: ") + text);
            return;
        }
    }
    // 4. Filter. A wheel lost during the run pauses before every frame: frames through the
    // wrong filter are worse than a pause.
    const std::string filter = TrimText(step.Filter);
    if (!filter.empty() && !Host.IsFilterWheelConnected()) {
        FilterChecked = false;
        ErrorPause(Translate("filter wheel is not connected"));
        return;
    }
    if (!FilterChecked) {
        FilterChecked = true;
        const std::string& f = filter;
        if (!f.empty()) {
            const int32_t index = Host.FindFilter(f);
            if (index < 0) {
                FilterChecked = false;
                ErrorPause(fmt::sprintf(Translate("filter \"%s\" is not in the filter wheel"), step.Filter));
                return;
            }
            // A wheel already in place is not moved, and only a real change of filter can request
            // an autofocus.
            if (Host.GetFilterPosition() != index) {
                WantedFilter = index;
                Host.SelectFilter(index);
                if (opts.AfOnFilter && Host.IsFocuserConnected()) AfPending = true;
                SetStatus(Translate("Sequence: filter ") + step.Filter);
                SetState(ssFilterMove);
                return;
            }
        }
    }
    // 5. Light frames only: target, flip, centring, focus.
    if (light) {
        // Targets, centring, flips and mount dithers without the mount would image the wrong sky
        // or track past the flip limit.
        if (NeedsMountNow() && !Host.IsMountConnected()) {
            ErrorPause(Translate("mount is not connected"));
            return;
        }
        // The flag is cleared and guiding stopped before the slew, as the guider must not pull
        // against it. The remaining checks follow once ssTargetSlew has ended.
        if (GotoPending) {
            GotoPending = false;
            Host.SetFrameBudget(0);
            StopGuidingIfOn();
            SetStatus(Translate("Sequence: GoTo to ") + opts.Target);
            Host.MountGoTo(GotoRA, GotoDec);
            SetState(ssTargetSlew);
            return;
        }
        if (FlipDecision()) return;
        const int64_t now = Host.NowMs();
        // Three reasons lead to a centring: the first one on a target, one requested after a flip
        // or a wait, and one by the clock. The last two only return to a known field, so they need
        // a known position.
        if (Host.IsMountConnected() &&
            (CenterPending || (RecenterPending && PosKnown) ||
             (opts.RecenterMin > 0 && PosKnown && now - LastCenterMs >= RoundMs(opts.RecenterMin * 60000)))) {
            StopGuidingIfOn();
            ApplyAuxExposure();
            Host.SetFrameBudget(-1);
            if (!CenterPending) {
                SetStatus(Translate("Sequence: re-centering"));
                // Always the target's one sky position: a mount that does not sync reports the
                // position it believes in, which a centring has just shown to be off.
                const double ra = AimKnown ? AimRA : PosRA;
                const double dec = AimKnown ? AimDec : PosDec;
                // A refused re-centring still enters ssCentering. Nothing is running there, so
                // after half a second EndCentering puts the camera back under the frame budget and
                // the run goes on.
                if (!Host.StartCentering(ra, dec, false))
                    Host.Log(Translate("Sequence: centering cannot be started – continuing"));
            } else {
                CenterPending = false;
                FlipChecked = false;
                AimRA = GotoRA;
                AimDec = GotoDec;
                AimKnown = true;
                SetStatus(Translate("Sequence: GoTo + centering on ") + opts.Target);
                if (!Host.StartCentering(GotoRA, GotoDec, true)) {
                    // Without the first centring the mount may not be on the target at all, so
                    // this pauses the run, and the flag is set again for another attempt after
                    // Resume.
                    CenterPending = true;
                    ErrorPause(Translate("centering cannot be started"));
                    return;
                }
            }
            RecenterPending = false;
            LastCenterMs = Host.NowMs();
            SetState(ssCentering);
            return;
        }
        if (Host.IsFocuserConnected() && AutofocusDue()) {
            AfPending = false;
            // Noted before the attempt, so that a focuser that cannot start is not asked again
            // before each frame.
            LastAfMs = Host.NowMs();
            LastAfTemp = Host.GetFocuserTemperature();
            ApplyAuxExposure();
            Host.SetFrameBudget(-1);
            SetStatus(Translate("Sequence: autofocus"));
            if (Host.StartAutofocus()) {
                SetState(ssAutofocus);
                return;
            }
            Host.Log(Translate("Sequence: autofocus cannot be started – continuing without it"));
            Host.SetFrameBudget(0);
        }
    }
    // 6. Exposure.
    if (!ExposureSet) {
        // Settings are sent once per block, and again after any action that clears this flag.
        ExposureSet = true;
        Host.ApplyExposureSettings(Host.ClampExposure(StepExposure(b.StepIndex)), step.Gain, step.Offset,
                                   step.Bin);
    }
    // 7. Flat exposure search.
    if (step.Type == sfFlat && opts.FlatAuto && std::isnan(FlatExposure[size_t(b.StepIndex)])) {
        // The search runs once per step, and later blocks of that step use the exposure it found.
        // The first attempt begins at the step's own exposure, but not below 0.001 s, because the
        // search multiplies and could never leave zero.
        FlatTests = 0;
        const double start = step.Exposure > 0.001 ? step.Exposure : 0.001;
        FlatTryExposure = Host.ClampExposure(start);
        if (opts.FlatSky) FlatTryExposure = std::min(FlatTryExposure, Host.ClampExposure(opts.FlatSkyMaxExp));
        Host.ApplyExposureSettings(FlatTryExposure, step.Gain, step.Offset, step.Bin);
        StatusText = fmt::sprintf(Translate("Flat: searching for exposure (%s)…"), Seconds3(FlatTryExposure));
        // Test frames are only measured: without a session nothing is saved or counted.
        ArmFrame(true, FlatTryExposure, nullptr, false);
        SetState(ssFlatSearch);
        return;
    }
    // 8. Guiding.
    if (opts.GuideOn) {
        if (light) {
            if (!Host.IsGuiding()) {
                std::string err;
                if (!Host.StartGuiding(err)) {
                    ErrorPause(Translate("guiding cannot be started: ") + err);
                    return;
                }
                // Marks the settling that follows as the start of guiding, so a failure there
                // pauses the run.
                DitherByGuider = false;
                SetStatus(Translate("Sequence: starting guiding"));
                SetState(ssGuiderSettle);
                return;
            }
        } else {
            StopGuidingIfOn();
        }
    }
    // 9. Dithering.
    if (light && DitherDecision()) return;
    // 10. The imaging position, for re-centring, flips and dithers.
    if (light && !PosKnown && Host.IsMountConnected()) {
        PosKnown = Host.GetMountPosition(PosRA, PosDec);
        NoteImagingPosition();
    }
    // 11. Capture session.
    const size_t slot = size_t(SessionSlot(b));
    // Created with the first frame of a target and step and kept until the end, so repeated blocks
    // go on in the same session.
    if (!Sessions[slot]) {
        std::string err;
        Sessions[slot] = Host.CreateCaptureSession(step, opts, err);
        if (!Sessions[slot]) {
            ErrorPause(Translate("capture cannot be started: ") + err);
            return;
        }
    }
    Host.UpdateCaptureSession(*Sessions[slot], step, opts);
    // 12. Arm the frame.
    const double e = StepExposure(b.StepIndex);
    StatusText = fmt::sprintf(Translate("%s %s: frame %d / %d"), StepLabel(step), Seconds3(e),
                              FCurBlockDone + 1, b.Count);
    // The level is measured for automatic sky flats alone, where FrameDone uses it to correct the
    // next exposure.
    ArmFrame(false, e, Sessions[slot].get(), step.Type == sfFlat && opts.FlatAuto && opts.FlatSky);
    SetState(ssExposing);
}

void TSeqEngine::FlatSearchFrame(double Level) {
    const TSeqOptions& o = FSequence.Options;
    const TSeqBlock& b = FPlan[size_t(FCurBlock)];
    const TSeqStep& step = FSequence.Steps[size_t(b.StepIndex)];
    // Each test frame ends in one of five ways: the exposure is accepted, another one is tried,
    // the engine waits for the sky, the block is skipped, or the run pauses.
    ++FlatTests;
    Host.Log(fmt::sprintf(Translate("Sequence: flat test %d – exposure %s s, level %.0f %%"), FlatTests,
                          FormatPlain(FlatTryExposure, 4), Level * 100));
    if (std::isnan(Level)) {
        ErrorPause(Translate("flat: frame level cannot be measured"));
        return;
    }
    // The tolerance is a tenth of the target: for 0.5, levels from 0.45 to 0.55 are accepted.
    bool accept = std::fabs(Level - o.FlatTarget) <= 0.1 * o.FlatTarget;
    if (!accept) {
        const double maxExp = o.FlatSky ? Host.ClampExposure(o.FlatSkyMaxExp) : Host.ClampExposure(1000000);
        const double minExp = Host.ClampExposure(0);
        const double next = NextFlatExposure(FlatTryExposure, Level, o.FlatTarget, minExp, maxExp);
        // The next exposure equals the current one when a camera or user limit stops the search.
        // The small tolerance absorbs rounding in the multiplication.
        const bool unchanged = std::fabs(next - FlatTryExposure) <= std::max(FlatTryExposure, 1.0) * 1e-9;
        if (o.FlatSky && unchanged) {
            const int64_t now = Host.NowMs();
            // A sky flat stuck at a limit may still succeed, because the sky itself grows brighter
            // or darker. The waiting time counts from the first such frame, across the repeated
            // searches, and 0 means that no wait is running.
            if (SkyWaitStart == 0) SkyWaitStart = now;
            if (now - SkyWaitStart < RoundMs(o.FlatSkyWaitMin * 60000)) {
                StatusText =
                    fmt::sprintf(Translate("Sky flat: level %.0f %%, waiting for the sky…"), Level * 100);
                Host.SetFrameBudget(0);
                SetState(ssSkyFlatWait);
            } else {
                SkyWaitStart = 0;
                Host.Log(fmt::sprintf(
                    Translate(
                        "Sequence: sky flat – sky did not reach the range (level %.0f %%), step skipped"),
                    Level * 100));
                // Only this block is dropped and its frames leave the total. The step still has no
                // exposure, so a later block of it searches again.
                MarkBlockDone(FCurBlock);
                ExposureSet = false;
                Host.SetFrameBudget(0);
                SetState(ssNextAction);
            }
            return;
        }
        // At most eight test frames are taken, so a flickering lamp cannot keep the search going
        // for ever.
        if (!unchanged && FlatTests < 8) {
            FlatTryExposure = next;
            Host.ApplyExposureSettings(next, step.Gain, step.Offset, step.Bin);
            StatusText = fmt::sprintf(Translate("Flat: searching for exposure (%s)…"), Seconds3(next));
            ArmFrame(true, next, nullptr, false);
            StateStartMs = Host.NowMs();
            return;
        }
        // A level at either extreme would make useless flats, so the user has to act. Anything
        // between is accepted below as the best the limits allow, such as 0.3 for a target of 0.5.
        if (Level < 0.05 || Level > 0.95) {
            FlatTests = 0;
            ErrorPause(fmt::sprintf(
                Translate("flat: level %.0f %% – exposure cannot be set (check the illumination)"),
                Level * 100));
            return;
        }
        Host.Log(
            Translate("Sequence: flat – target level cannot be reached exactly, using the nearest exposure"));
        accept = true;
    }
    SkyWaitStart = 0;
    // Stored per step; NextAction sees that the search is over, applies this exposure because
    // ExposureSet is cleared, and arms the first real flat.
    FlatExposure[size_t(b.StepIndex)] = FlatTryExposure;
    Host.Log(fmt::sprintf(Translate("Sequence: flat exposure %s s"), FormatPlain(FlatTryExposure, 4)));
    Host.SetFrameBudget(0);
    ExposureSet = false;
    SetState(ssNextAction);
}
