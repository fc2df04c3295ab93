/*
 * Runs an autofocus sweep and the focuser panel around it. Start lays out positions around the
 * current one; then RefreshStatus, through Tick, moves the focuser from point to point, while live
 * frames arriving through Frame supply the star sizes. PointDone stores a point and queues the
 * next move, and after the last one FitAndFinish either adds points or drives to the best position
 * for a check measurement. Finish ends a run, restores exposure and temperature compensation, and
 * can send the focuser back. The run and the panel share the panel's Snapshot, which must be
 * refreshed before Tick reads it. Moves are queued on the worker, so their effect shows up in a
 * later poll.
 */
#include "uFocuserModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/printf.h>

#include "uCameraWorker.h"
#include "uTranslate.h"

using namespace autofocus;

namespace {
// Marks a size that could not be measured. NaN compares unequal to itself, so it has to be tested
// with std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nearest integer, halves to even.
int32_t RoundEven(double V) {
    // nearbyint follows the current rounding mode, which by default sends halves to even: 2.5
    // gives 2 and 3.5 gives 4.
    return int32_t(std::nearbyint(V));
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Autofocus run

void TAutofocusRun::Log(const std::string& Text) {
    if (Panel.OnLog) Panel.OnLog({LogTimeStamp() + "  " + Translate("Autofocus: ") + Text});
}

void TAutofocusRun::SetStatus(const std::string& Text) {
    if (Panel.AfStatusText != Text) Panel.AfStatusText = Text;
}

// A long exposure delivers no frame while it runs, so it is added to the fixed wait: 2.5 s gives
// 120000 + 2500 = 122500 ms. An autofocus exposure of 0 means the imaging exposure is in force.
int64_t TAutofocusRun::NoFrameLimitMs() const {
    double exposure = Panel.AfExposure > 0 ? Panel.AfExposure : Panel.ImagingExposure;
    // Converting a non-finite double to an integer is undefined, so such an exposure counts as 0
    // before the cast.
    if (!std::isfinite(exposure) || exposure < 0) exposure = 0;
    return kNoFrameMs + int64_t(std::ceil(exposure * 1000));
}

// Checks everything that can refuse the run before changing any state, so a refused start leaves
// the previous curve and result in place.
void TAutofocusRun::Start() {
    TFocuserStatus st;
    if (Active() || !Panel.IsConnected() || !Panel.GetSnapshot(st)) return;
    if (st.IsMoving) {
        Panel.Prompts.Info(Translate("Autofocus"), Translate("The focuser is moving – wait until it stops."));
        return;
    }
    if (!Panel.OnCameraReady || !Panel.OnCameraReady()) {
        Panel.Prompts.Info(Translate("Autofocus"),
                           Translate("Autofocus needs a connected camera (live view is "
                                     "started) ") +
                               Translate("and stars in the field."));
        return;
    }
    TAstroFocuser* f = Panel.Focuser();
    int32_t n = Panel.AfPointsPerSide, s = Panel.AfStep;
    // Kept for the whole run: a failed or aborted run returns here, and the final message gives
    // the shift from it.
    AfStartPos = st.Position;
    AfPositions.clear();
    for (int32_t i = -n; i <= n; ++i) {
        // The sum is formed in 64 bits and limited before narrowing, since position plus step
        // times index could overflow 32 bits.
        int32_t p = f->ClampPosition(
            int32_t(std::clamp<int64_t>(int64_t(AfStartPos) + int64_t(s) * i, INT32_MIN, INT32_MAX)));
        // Keeps the list strictly ascending and drops duplicates made by clamping. With start 150,
        // step 100, 4 points per side and a lower limit of 0, the requests -250, -150 and -50 all
        // become 0, which leaves 0, 50, 150, 250, 350, 450, 550.
        if (AfPositions.empty() || p > AfPositions.back()) AfPositions.push_back(p);
    }
    // At least five distinct positions are required. With 2 points per side the full sweep has
    // exactly five, so losing a single one to clamping refuses the run.
    if (AfPositions.size() <= 4) {
        Panel.Prompts.Warning(Translate("Autofocus"),
                              Translate("The focuser is too close to the end of its range – "
                                        "move it or reduce the step."));
        return;
    }
    // Compensation would move the focuser on its own between measurements and distort the curve,
    // so it is off during the run. The flag remembers that it must be switched on again.
    TempCompWasOn = st.TempComp;
    if (TempCompWasOn) Panel.Worker->QueueTempComp(false);
    AfPoints.clear();
    AfFit = TVCurveFit{};
    AfExtensions = 0;
    // Results of the previous run are cleared here, so a run that ends early can't report an old
    // success, check value or final position.
    CheckHfr = kNaN;
    AfIndex = 0;
    AfSucceeded = false;
    FitUsed = false;
    AfFinalPos = -1;
    Panel.AfResultText.clear();
    // Three counts, each with its own plural form.
    const int32_t points = int32_t(AfPositions.size());
    Log(fmt::sprintf(
        Translate("start at position %d, %s %s, %s, backlash %d"), AfStartPos,
        fmt::sprintf(TranslatePlural("%d point", "%d points", points), points),
        fmt::sprintf(TranslatePlural("of %d step", "of %d steps", s), s),
        fmt::sprintf(TranslatePlural("%d frame per point", "%d frames per point", Panel.AfFrames),
                     Panel.AfFrames),
        Panel.AfBacklash));
    // 0 for both exposure and binning means the camera settings stay as they are. ExposureChanged
    // records that the callback was told of a change, so that Finish or Disconnected calls it
    // again to restore.
    if ((Panel.AfExposure > 0 || Panel.AfBin > 0) && Panel.OnAutofocusExposure) {
        Panel.OnAutofocusExposure(Panel.AfExposure, Panel.AfBin, true);
        ExposureChanged = true;
    }
    SetStatus(Translate("Moving to the first point…"));
    // The first point is approached with backlash take-up because the focuser comes down from the
    // middle of the range. Later points follow in ascending order and need none.
    QueueMoveSequence(AfPositions[0], true, 0);
    Panel.UpdateControls();
    Panel.CurveChanged();
}

// Plans the moves but sends nothing; Tick issues them one at a time. With backlash the last leg
// always runs upward: target 4600 and backlash 100 give 4500, then 4600. Purpose decides what Tick
// does on arrival.
void TAutofocusRun::QueueMoveSequence(int32_t ATarget, bool Backlash, int32_t Purpose) {
    int32_t b = Panel.AfBacklash;
    if (Backlash && b > 0)
        AfMoves = {ATarget - b, ATarget};
    else
        AfMoves = {ATarget};
    AfPurpose = Purpose;
    MoveIssued = false;
    AfState = 1;
}

// Advances the run by at most one step per status poll. In the moving state it issues a move,
// waits for it to settle, then takes the next move or starts measuring. In the measuring state it
// only watches for missing frames, since Frame does the measuring.
void TAutofocusRun::Tick() {
    int64_t t = Panel.Clock->Tick();
    if (AfState == 1) {
        if (!MoveIssued) {
            if (!AfMoves.empty()) {
                // The clamped value is stored because the arrival test below compares the reported
                // position with it; an unclamped target might never be reached.
                AfTarget = Panel.Focuser()->ClampPosition(AfMoves.front());
                AfMoves.erase(AfMoves.begin());
                Panel.MoveTo(AfTarget);
                MoveIssued = true;
                // The issue time also counts as motion, which gives the queued move time to start
                // before a standing focuser is taken for one that has arrived.
                MoveTick = LastMotionTick = t;
            }
            return;
        }
        if (Panel.Snapshot.IsMoving) {
            LastMotionTick = t;
            return;
        }
        // The focuser must be seen at rest for 300 ms, which covers the delay before motion starts
        // and lets the mechanics settle.
        if (t - LastMotionTick < 300) return;
        // An absolute focuser that rests off target gets up to 3000 ms from the last motion. After
        // that the run goes on from where it stands instead of waiting forever on one that stops a
        // few steps short.
        if (Panel.Focuser()->Absolute && Panel.Snapshot.Position != AfTarget && t - LastMotionTick < 3000)
            return;
        MoveIssued = false;
        // With a backlash leg done and the real target still listed, the next poll issues the
        // second move.
        if (!AfMoves.empty()) return;
        if (AfPurpose == 0 || AfPurpose == 1) {
            AfState = 2;
            // Frames that began before this moment are rejected in Frame. LastFrameTick starts
            // here too, so the no-frame limit doesn't count the travel time.
            MeasureStartTick = LastFrameTick = t;
            AfSamples.clear();
            PointStars = FramesSeen = FramesUnstamped = 0;
            SetStatus(AfPurpose == 0
                          ? fmt::sprintf(Translate("Measuring position %d (point %d)…"), AfTarget,
                                         int32_t(AfPoints.size()) + 1)
                          : fmt::sprintf(Translate("Check measurement at position %d…"), AfTarget));
        } else {
            // Purpose 2, the return to the start, ends here without a measurement. Compensation is
            // switched on only now, so that it doesn't act during the return move.
            AfState = 0;
            if (TempCompWasOn) {
                Panel.Worker->QueueTempComp(true);
                TempCompWasOn = false;
            }
            Panel.UpdateControls();
        }
    } else if (AfState == 2) {
        int64_t limit = NoFrameLimitMs();
        // The message rounds the limit up to whole seconds: 122500 ms is reported as 123 s.
        if (t - LastFrameTick > limit)
            Finish(fmt::sprintf(
                       Translate("Autofocus failed: %d s without a frame from the camera. Returning to the "
                                 "starting position."),
                       int32_t((limit + 999) / 1000)),
                   true);
    }
}

// Takes the star measurement of a live frame and closes the point once it has enough. Outside the
// measuring state frames are ignored, so the caller may pass every frame.
void TAutofocusRun::Frame(int32_t StarCount, double MeanHfr, const TQXFrame& Frame) {
    if (AfState != 2) return;
    // Part of this exposure fell into the move, so its stars may be trailed or show the focus of
    // another position.
    if (Frame.StartTick != 0 && Frame.StartTick < MeasureStartTick) return;
    // Without a start time nothing tells whether the exposure began during the move, so the first
    // such frame at a point is dropped and the following ones are accepted.
    if (Frame.StartTick == 0 && FramesUnstamped++ == 0) return;
    LastFrameTick = Panel.Clock->Tick();
    ++FramesSeen;
    // A frame HFR that is no finite number above 0 is no measurement.
    bool measured = IsMeasured(MeanHfr);
    // A size from one or two stars is too uncertain to enter the mean, but the frame still counts
    // in FramesSeen.
    if (measured && StarCount >= 3) {
        AfSamples.push_back(MeanHfr);
        PointStars = std::max(PointStars, StarCount);
    }
    if (!measured)
        SetStatus(fmt::sprintf(Translate("Position %d: frame %d – no stars"), AfTarget, FramesSeen));
    else
        SetStatus(fmt::sprintf(Translate("Position %d: frame %d/%d, HFR %.2f px, stars %d"), AfTarget,
                               int32_t(AfSamples.size()), Panel.AfFrames, MeanHfr, StarCount));
    // Three extra frames are allowed for poor ones. With 2 frames per point, the point closes at
    // two samples or after five frames, so a starless position can't hold up the run.
    if (int32_t(AfSamples.size()) >= Panel.AfFrames || FramesSeen >= Panel.AfFrames + 3) {
        // Stays NaN when no frame gave a sample, which passes the point on as unmeasured and
        // avoids dividing by zero.
        double mean = kNaN;
        if (!AfSamples.empty()) {
            mean = 0;
            for (double v : AfSamples)
                mean += v;
            mean /= double(AfSamples.size());
        }
        PointDone(mean);
    }
}

// Receives the mean of one position, NaN if unmeasured. For the final check it closes the run; for
// a sweep point it stores the value and goes on to the next position or to the fit.
void TAutofocusRun::PointDone(double MeanHfr) {
    if (AfPurpose == 1) {
        CheckHfr = MeanHfr;
        std::string text =
            std::isnan(MeanHfr)
                ? fmt::sprintf(Translate("Done: position %d (HFR not measured)"), AfFinalPos)
                : fmt::sprintf(Translate("Done: position %d, HFR %.2f px"), AfFinalPos, MeanHfr);
        // FitAndFinish clears Valid when it rejects the curve, so the curve figures are added only
        // if the final position came from it.
        if (AfFit.Valid) text += fmt::sprintf(Translate(" (curve %.2f, R² %.2f)"), AfFit.MinSize, AfFit.R2);
        Panel.AfResultText = text;
        // Success needs a curve minimum inside the measured range and a measured check.
        bool ok = FitUsed && !std::isnan(MeanHfr);
        // The shift is signed while the plural form needs a magnitude: start 5000 and final 4880
        // print -120 with the form for 120. No return is asked for, so the focuser stays at the
        // new position.
        Finish(text + fmt::sprintf(TranslatePlural("; shift by %d step", "; shift by %d steps",
                                                   std::llabs(int64_t(AfFinalPos) - AfStartPos)),
                                   AfFinalPos - AfStartPos),
               false);
        AfSucceeded = ok;
        return;
    }
    // Unmeasured points are stored as well, and later steps skip them by their NaN size. AfPoints
    // keeps growing over extensions, whereas AfPositions holds just the current batch.
    AfPoints.push_back({AfTarget, MeanHfr, PointStars});
    if (std::isnan(MeanHfr))
        Log(fmt::sprintf(Translate("position %d: no stars"), AfTarget));
    else
        Log(fmt::sprintf(TranslatePlural("position %d: HFR %.2f px (%d frame)",
                                         "position %d: HFR %.2f px (%d frames)", (long long)AfSamples.size()),
                         AfTarget, MeanHfr, int32_t(AfSamples.size())));
    Panel.CurveChanged();
    ++AfIndex;
    if (AfIndex >= int32_t(AfPositions.size()))
        FitAndFinish();
    else
        QueueMoveSequence(AfPositions[size_t(AfIndex)], false, 0);
}

// Decides what follows a finished batch: give up, measure more positions on one side, or choose
// the final position. An extension leads back here through PointDone, so the choice is made again
// with the larger set.
void TAutofocusRun::FitAndFinish() {
    // A V-curve can't be determined from two points, so fewer than three measured ones end the
    // run.
    if (CountMeasuredPoints(AfPoints) <= 2) {
        Finish(Translate("Autofocus failed: too few measured points (are there stars in the field?). ") +
                   Translate("Returning to the starting position."),
               true);
        return;
    }
    int32_t best = BestFocusPoint(AfPoints);
    // The range spans measured points alone; a starless position at the edge does not widen it.
    int32_t lowest = INT32_MAX, highest = INT32_MIN;
    for (const auto& p : AfPoints)
        if (!std::isnan(p.Size)) {
            lowest = std::min(lowest, p.Position);
            highest = std::max(highest, p.Position);
        }
    int32_t below = 0, above = 0;
    CountSidePoints(AfPoints, below, above);
    int32_t n = Panel.AfPointsPerSide, s = Panel.AfStep;
    // How many points each side should have: 4 per side gives 4 / 2 + 1 = 3, while 3 gives 1 + 1 =
    // 2.
    int32_t needed = n / 2 > 0 ? n / 2 + 1 : 2;
    TAstroFocuser* f = Panel.Focuser();
    // At most three extensions per run, both directions together, so a minimum that keeps moving
    // away can't make the sweep endless.
    if (AfExtensions < 3) {
        // The upper side is tried first and one side is extended per pass. If the range limit
        // leaves no new position, the lower side gets its turn.
        if (above < needed) {
            std::vector<int32_t> add;
            for (int32_t i = 1; i <= n; ++i) {
                int32_t p = f->ClampPosition(
                    int32_t(std::min<int64_t>(int64_t(highest) + int64_t(s) * i, INT32_MAX)));
                // Clamping can return the old end or repeat a value, and neither brings a new
                // measurement. From 5400 with step 100 and 4 points this adds 5500 to 5800.
                if (p > highest && (add.empty() || p > add.back())) add.push_back(p);
            }
            if (!add.empty()) {
                ++AfExtensions;
                Log(Translate("the minimum is close to the upper end – adding points higher"));
                AfPositions = add;
                AfIndex = 0;
                QueueMoveSequence(add[0], false, 0);
                return;
            }
        }
        if (below < needed) {
            std::vector<int32_t> add;
            // Counting down from the farthest offset keeps the batch ascending: below 4600 with
            // step 100 and 4 points it gives 4200, 4300, 4400, 4500.
            for (int32_t l = n; l >= 1; --l) {
                int32_t p =
                    f->ClampPosition(int32_t(std::max<int64_t>(int64_t(lowest) - int64_t(s) * l, INT32_MIN)));
                if (p < lowest && (add.empty() || p > add.back())) add.push_back(p);
            }
            if (!add.empty()) {
                ++AfExtensions;
                Log(Translate("the minimum is close to the lower end – adding points lower"));
                AfPositions = add;
                AfIndex = 0;
                // The focuser has to come down past the old range to reach the first new point, so
                // backlash is taken up again.
                QueueMoveSequence(add[0], true, 0);
                return;
            }
        }
    }
    AfFit = FitVCurve(AfPoints);
    int32_t bestPos = AfPoints[size_t(best)].Position;
    // A minimum outside the measured positions is extrapolated and not trusted. The measured
    // position with the smallest size is used instead, and the run won't count as a success.
    if (!AfFit.Valid || AfFit.BestPos < lowest || AfFit.BestPos > highest) {
        AfFinalPos = bestPos;
        if (AfFit.Valid)
            Log(fmt::sprintf(
                Translate("curve minimum (%.0f) outside the measured range – using the position ") +
                    Translate("with the smallest HFR %d"),
                AfFit.BestPos, bestPos));
        else
            Log(Translate("fitting failed (") + AfFit.Error +
                Translate(") – using the position with the smallest HFR ") + std::to_string(bestPos));
        // Cleared even though the fit itself may have worked, so that PointDone doesn't quote a
        // curve that was not used.
        AfFit.Valid = false;
        FitUsed = false;
    } else {
        AfFinalPos = RoundEven(AfFit.BestPos);
        FitUsed = true;
        Log(fmt::sprintf(Translate("V-curve: minimum at position %d, HFR %.2f px, R² %.3f, points %d"),
                         AfFinalPos, AfFit.MinSize, AfFit.R2, AfFit.Used));
    }
    if (!f->Absolute) Log(Translate("relative focuser – the position is counted from connecting"));
    Panel.CurveChanged();
    SetStatus(fmt::sprintf(Translate("Moving to the best position %d…"), AfFinalPos));
    // Approaching from below, as the sweep did, makes the mechanical position match the curve;
    // purpose 1 then asks for the check measurement.
    QueueMoveSequence(AfFinalPos, true, 1);
}

// Common end of success, failure and stop. The state goes idle first; with Return it becomes
// active again for the way back, so Active() stays true until the focuser has arrived.
void TAutofocusRun::Finish(const std::string& Text, bool Return) {
    AfState = 0;
    if (ExposureChanged) {
        // Cleared before the callback, so a call that leads back into this class can't restore the
        // exposure twice.
        ExposureChanged = false;
        if (Panel.OnAutofocusExposure) Panel.OnAutofocusExposure(0, 0, false);
    }
    Log(Text);
    SetStatus(Text);
    // While a return move is pending, compensation stays off and Tick restores it on arrival.
    // Without one it is restored at once.
    if (Return && Panel.IsConnected())
        QueueMoveSequence(AfStartPos, true, 2);
    else if (TempCompWasOn && Panel.IsConnected()) {
        Panel.Worker->QueueTempComp(true);
        TempCompWasOn = false;
    }
    Panel.UpdateControls();
    Panel.CurveChanged();
}

// Halts a moving focuser, then returns to the start. A second abort during that return stops it
// where it is, instead of starting another return.
void TAutofocusRun::Abort(const std::string& Reason) {
    if (!Active()) return;
    if (Panel.IsConnected() && Panel.Snapshot.IsMoving) Panel.Worker->QueueCommand(dcFocuserHalt);
    if (AfState == 1 && AfPurpose == 2) {
        AfState = 0;
        SetStatus(Translate("Return interrupted."));
        Panel.UpdateControls();
        return;
    }
    Finish(Translate("Autofocus aborted (") + Reason + Translate("). Returning to the starting position."),
           true);
}

// Called by the panel's UpdateControls once the connection is gone, so it queues nothing for the
// focuser and doesn't call UpdateControls itself.
void TAutofocusRun::Disconnected() {
    AfState = 0;
    AfSucceeded = false;
    SetStatus(Translate("Autofocus aborted – focuser disconnected."));
    if (ExposureChanged) {
        ExposureChanged = false;
        if (Panel.OnAutofocusExposure) Panel.OnAutofocusExposure(0, 0, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Focuser panel

TFocuserModel::TFocuserModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock)
    : TDevicePanelModel(3, APrompts, std::move(AClock)) {
    StartCaption = Translate("Start autofocus");
    UpdateControls();
}

TFocuserModel::~TFocuserModel() {
    // Set before disconnecting so that CurveChanged no longer calls the graph's handler. The
    // disconnect belongs in this destructor, because virtual calls made from the base destructor
    // no longer reach the overrides here.
    FDestroying = true;
    Disconnect();
}

// Null without a worker, or when its device is not a focuser.
TAstroFocuser* TFocuserModel::Focuser() {
    return Worker ? dynamic_cast<TAstroFocuser*>(Worker->Device()) : nullptr;
}

void TFocuserModel::CurveChanged() {
    if (OnCurveChanged && !FDestroying) OnCurveChanged();
}

// Status is filled in even when the result is false, so callers must test the result before using
// it.
bool TFocuserModel::GetSnapshot(TFocuserStatus& Status) {
    Status = Snapshot;
    return IsConnected() && SnapshotValid && Worker->StatusReadOk();
}

bool TFocuserModel::IsIdle() {
    return IsConnected() && SnapshotValid && !Snapshot.IsMoving && !Af.Active();
}

// Doesn't refuse during an autofocus run, because the run itself moves through it. The user's
// entry points check for a run before calling.
void TFocuserModel::MoveTo(int32_t Position) {
    if (!Worker || !Focuser()) return;
    Target = Focuser()->ClampPosition(Position);
    Worker->QueueFocuserMove(Target);
}

void TFocuserModel::MoveBy(int32_t Steps) {
    if (!IsConnected() || Af.Active() || Steps == 0 || !SnapshotValid) return;
    // While moving, steps count from the pending target, so quick repeats add up: on the way from
    // 1000 to 1200, another 200 aims at 1400 wherever the focuser is now.
    MoveTo(Steps + (Snapshot.IsMoving ? Target : Snapshot.Position));
}

void TFocuserModel::MoveButton(int32_t Index) {
    if (!IsConnected() || Af.Active() || !SnapshotValid || Index < 0 || Index > 3) return;
    const int32_t steps[4] = {-BigStep, -SmallStep, SmallStep, BigStep};
    MoveTo((Snapshot.IsMoving ? Target : Snapshot.Position) + steps[Index]);
}

void TFocuserModel::MoveClick(int32_t TargetValue) {
    if (IsConnected() && !Af.Active()) MoveTo(TargetValue);
}

void TFocuserModel::StopClick() {
    if (!IsConnected()) return;
    // Ends the run without a return move before the halt is queued; an active run would otherwise
    // issue its next move at a later poll.
    if (Af.Active()) Af.Finish(Translate("Autofocus aborted (STOP)."), false);
    Worker->QueueCommand(dcFocuserHalt);
}

void TFocuserModel::TempCompChange(bool On) {
    // Updating is set while the panel itself changes the check box, so showing the polled state
    // doesn't send a command back.
    if (Updating || !IsConnected()) return;
    TempCompChecked = On;
    Worker->QueueTempComp(On);
}

void TFocuserModel::StartClick() {
    if (Af.Active())
        Af.Abort(Translate("by the user"));
    else
        Af.Start();
    Changed();
}

void TFocuserModel::DeviceConnected() {
    TDevicePanelModel::DeviceConnected();
    SnapshotValid = false;
    TAstroFocuser* f = Focuser();
    // A relative focuser, or one that gives no maximum, has no known end, so its target field gets
    // a wide range around zero.
    if (f && f->Absolute && f->MaxStep > 0) {
        TargetMin = 0;
        TargetMax = f->MaxStep;
    } else {
        TargetMin = -10000000;
        TargetMax = 10000000;
    }
}

void TFocuserModel::UpdateControls() {
    TDevicePanelModel::UpdateControls();
    bool conn = IsConnected();
    // Must come before the run state is read, so the controls below already show an ended run.
    if (!conn && Af.Active()) Af.Disconnected();
    bool run = Af.Active();
    TAstroFocuser* f = Focuser();
    Enabled.Move = conn && !run;
    Enabled.Stop = conn;
    Enabled.TempComp = conn && f && f->CanTempComp && !run;
    // Stays enabled during a run because the same button then aborts it.
    Enabled.Start = conn;
    Enabled.AfParams = !run;
    StartCaption = run ? Translate("Abort autofocus") : Translate("Start autofocus");
    if (!conn) {
        PositionText = StateText = TempText = "–";
        StateColor = crNormal;
        SnapshotValid = false;
    }
}

void TFocuserModel::RefreshStatus() {
    // A focuser that no longer answers (its server went away) shows nothing rather than the last
    // position read as if it were current.
    if (!Worker->StatusReadOk()) {
        PositionText = StateText = TempText = "–";
        StateColor = crNormal;
        SnapshotValid = false;
        return;
    }
    TFocuserStatus s;
    Worker->GetFocuserStatus(s);
    // The target field is filled from the first valid reading only; doing it at each poll would
    // overwrite what the user is typing.
    if (!SnapshotValid) TargetPosition = std::clamp(s.Position, TargetMin, TargetMax);
    Snapshot = s;
    SnapshotValid = true;
    TAstroFocuser* f = Focuser();
    std::string pos = std::to_string(s.Position);
    if (f && f->Absolute && f->MaxStep > 0)
        pos += " / " + std::to_string(f->MaxStep);
    else if (f && !f->Absolute)
        pos += Translate(" (relative)");
    PositionText = pos;
    StateText = s.IsMoving ? Translate("moving…") : Translate("stopped");
    StateColor = s.IsMoving ? crWarning : crGood;
    TempText = std::isnan(s.Temperature) ? "–" : fmt::sprintf("%.1f °C", s.Temperature);
    Updating = true;
    TempCompChecked = s.TempComp;
    Updating = false;
    // At rest the target follows the real position, so it doesn't hold an old goal after a halt or
    // a move made elsewhere.
    if (!s.IsMoving && !Af.Active()) Target = s.Position;
    // Comes last, because Tick judges motion and arrival by the Snapshot stored above.
    if (Af.Active()) Af.Tick();
}

void TFocuserModel::ReadValues(const TQxCustomIniFile& Ini, const std::string& Section,
                               const std::string& Prefix) {
    // Missing keys keep what the controls hold; the file section starts from the table defaults.
    Updating = true;
    // The current value serves as the default and the result is limited, so a missing key changes
    // nothing and an absurd one lands on the nearest limit.
    SmallStep = std::clamp(Ini.ReadInteger(Section, Prefix + "SmallStep", SmallStep), 1, 1000000);
    BigStep = std::clamp(Ini.ReadInteger(Section, Prefix + "BigStep", BigStep), 1, 1000000);
    AfStep = std::clamp(Ini.ReadInteger(Section, Prefix + "AfStep", AfStep), 1, 1000000);
    AfPointsPerSide = std::clamp(Ini.ReadInteger(Section, Prefix + "AfPoints", AfPointsPerSide), 2, 10);
    AfFrames = std::clamp(Ini.ReadInteger(Section, Prefix + "AfFrames", AfFrames), 1, 10);
    AfBacklash = std::clamp(Ini.ReadInteger(Section, Prefix + "AfBacklash", AfBacklash), 0, 1000000);
    double e = Ini.ReadFloat(Section, Prefix + "AfExposure", AfExposure);
    // std::clamp would pass NaN through, since its comparisons with NaN are false.
    if (std::isfinite(e)) // a non-finite number counts as unreadable
        AfExposure = std::clamp(e, 0.0, 600.0);
    AfBin = std::clamp(Ini.ReadInteger(Section, Prefix + "AfBin", AfBin), 0, 4);
    FilterOffsets = Ini.ReadBool(Section, Prefix + "FilterOffsets", FilterOffsets);
    Updating = false;
    Changed();
}

void TFocuserModel::LoadSettings(TQxCustomIniFile& Ini) {
    // ReadValues falls back to the current values, so the defaults have to be set first or a
    // missing key would keep an earlier session's setting.
    SmallStep = 20;
    BigStep = 200;
    AfStep = 100;
    AfPointsPerSide = 4;
    AfFrames = 2;
    AfBacklash = 100;
    AfExposure = 0;
    AfBin = 0;
    FilterOffsets = false;
    ReadValues(Ini, "Focuser", "");
}

void TFocuserModel::SaveSettings(TQxCustomIniFile& Ini) {
    SaveToProfile(Ini, "Focuser");
}

void TFocuserModel::SaveToProfile(TQxCustomIniFile& Ini, const std::string& Section) {
    // A profile section is shared by several panels, so keys there carry a prefix: AfStep in the
    // panel's own section, Focuser.AfStep in a profile.
    std::string p = Section == "Focuser" ? "" : "Focuser.";
    Ini.WriteInteger(Section, p + "SmallStep", SmallStep);
    Ini.WriteInteger(Section, p + "BigStep", BigStep);
    Ini.WriteInteger(Section, p + "AfStep", AfStep);
    Ini.WriteInteger(Section, p + "AfPoints", AfPointsPerSide);
    Ini.WriteInteger(Section, p + "AfFrames", AfFrames);
    Ini.WriteInteger(Section, p + "AfBacklash", AfBacklash);
    Ini.WriteFloat(Section, p + "AfExposure", AfExposure);
    Ini.WriteInteger(Section, p + "AfBin", AfBin);
    Ini.WriteBool(Section, p + "FilterOffsets", FilterOffsets);
}

void TFocuserModel::LoadFromProfile(TQxCustomIniFile& Ini, const std::string& Section) {
    // This one key stands for the whole group. A profile without it leaves the focuser settings
    // untouched.
    if (Ini.ValueExists(Section, "Focuser.AfStep")) ReadValues(Ini, Section, "Focuser.");
}
