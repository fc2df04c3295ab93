/*
 * Turns the section's values into enhancement settings and applies them to the raw stack, on the
 * spot or through the background job. A change enters at EnhanceChange, which picks the live or
 * the file stack. A small image is enhanced and shown at once, a large one is submitted under a
 * tag holding its kind and sequence number. PollEnhanceJob compares that tag with FEnhanceSeq,
 * drops an outdated result and starts a request that had to wait. Raw and view frames stay
 * separate, so repeated changes do not add up.
 */
#include "stack/uEnhanceControl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/printf.h>

#include "enhance/uEnhanceJob.h"
#include "preview/uViewState.h"
#include "uTranslate.h"

namespace {

// These must stay 0 and 1: the kind is the lowest bit of the job's tag, read back with tag % 2.
constexpr int32_t kLiveTag = 0;
constexpr int32_t kFilesTag = 1;

class TEnhanceJobAdapter : public TEnhanceJobSlot {
public:
    bool Submit(const TQXFrame& Frame, const TEnhanceSettings& Settings, int32_t Tag) override {
        return FJob.Submit(Frame, Settings, Tag);
    }
    bool IsBusy() override { return FJob.IsBusy(); }
    bool IsDone(int32_t& Tag) override { return FJob.IsDone(Tag); }
    bool TakeResult(TQXFrame& Frame, TEnhanceInfo& Info, std::string& Error) override {
        return FJob.TakeResult(Frame, Info, Error);
    }
    void Discard() override { FJob.Discard(); }

private:
    TEnhanceJob FJob;
};

// Empty parts keep their place, so "a;;b" gives three parts and an empty text gives one.
std::vector<std::string> SplitKeepEmpty(const std::string& Text, char Sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = Text.find(Sep, start);
        parts.push_back(Text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

// The whole text must be a number that fits 32 bits, otherwise Value keeps what it had: "150"
// gives 100, "50x" changes nothing.
void ReadPosition(const std::string& Text, int32_t& Value) {
    int32_t v = 0;
    const auto r = std::from_chars(Text.data(), Text.data() + Text.size(), v);
    if (r.ec == std::errc() && r.ptr == Text.data() + Text.size()) Value = std::clamp(v, 0, 100);
}

// Limits first, then rounds to the controls' step of 0.1: 3.14 becomes 3.1 and 12 becomes 10.
void ReadShift(const std::string& Text, double& Value) {
    double v = 0;
    if (ReadInvariantDouble(Text, v)) Value = std::round(std::clamp(v, -10.0, 10.0) * 10) / 10;
}

} // namespace

std::unique_ptr<TEnhanceJobSlot> MakeEnhanceJobSlot() {
    return std::make_unique<TEnhanceJobAdapter>();
}

// Stack and Host are kept as references and must outlive the control. Job may be null; the methods
// that start, poll or wait check for it.
TEnhanceControl::TEnhanceControl(TLiveStackAccess& Stack, TEnhanceHost& Host,
                                 std::unique_ptr<TEnhanceJobSlot> Job, std::shared_ptr<TWorkerClock> Clock)
    : FStack(Stack), FHost(Host), FClock(std::move(Clock)), FEnhanceJob(std::move(Job)) {}

TEnhanceControl::~TEnhanceControl() = default;

// ---- settings ----------------------------------------------------------------------------------

void TEnhanceControl::GetEnhanceSettings(TEnhanceSettings& S) const {
    // The reset gives defaults to settings that have no field here. Sharpen positions are tenths,
    // so 25 becomes 2.5.
    S = TEnhanceSettings();
    S.Sharpen0 = Fields.Sharp0 / 10.0;
    S.Sharpen1 = Fields.Sharp1 / 10.0;
    S.Sharpen2 = Fields.Sharp2 / 10.0;
    S.AutoRgbAlign = Fields.PlanetRGB;
    S.ShiftRX = Fields.ShiftRX;
    S.ShiftRY = Fields.ShiftRY;
    S.ShiftBX = Fields.ShiftBX;
    S.ShiftBY = Fields.ShiftBY;
    S.HaloPct = Fields.Halo;
}

bool TEnhanceControl::SettingsActive() const {
    TEnhanceSettings s;
    GetEnhanceSettings(s);
    return EnhanceIsActive(s);
}

bool TEnhanceControl::IsActive() {
    return !FEnhancedOutdated && SettingsActive();
}

std::string TEnhanceControl::EnhanceStateText() const {
    // Sharp0 at 25, halo 40, alignment on and a red X shift of -0.5 give "25;0;0;40;1;-0.5;0;0;0".
    // ApplyEnhanceStateText reads the parts by this order.
    return fmt::sprintf("%d;%d;%d;%d;%d;%g;%g;%g;%g", Fields.Sharp0, Fields.Sharp1, Fields.Sharp2,
                        Fields.Halo, Fields.PlanetRGB ? 1 : 0, Fields.ShiftRX, Fields.ShiftRY, Fields.ShiftBX,
                        Fields.ShiftBY);
}

void TEnhanceControl::ApplyEnhanceStateText(const std::string& Text) {
    const std::vector<std::string> p = SplitKeepEmpty(Text, ';');
    if (p.size() < 9) return;
    // Each number stands alone: an unreadable part leaves its own field unchanged, while the
    // others are still taken.
    ReadPosition(p[0], Fields.Sharp0);
    ReadPosition(p[1], Fields.Sharp1);
    ReadPosition(p[2], Fields.Sharp2);
    ReadPosition(p[3], Fields.Halo);
    Fields.PlanetRGB = p[4] == "1";
    ReadShift(p[5], Fields.ShiftRX);
    ReadShift(p[6], Fields.ShiftRY);
    ReadShift(p[7], Fields.ShiftBX);
    ReadShift(p[8], Fields.ShiftBY);
}

// ---- the job -----------------------------------------------------------------------------------

bool TEnhanceControl::IsEnhanceJobIdle() {
    int32_t tag = 0;
    // A finished result that nobody has taken yet still occupies the slot, so it counts as not
    // idle.
    return FEnhanceJob && !FEnhanceJob->IsBusy() && !FEnhanceJob->IsDone(tag);
}

void TEnhanceControl::DiscardEnhancement() {
    // The new number makes any result still under way outdated, and clearing the flag drops a
    // deferred request too.
    ++FEnhanceSeq;
    FEnhancePending = false;
    if (FEnhanceJob) FEnhanceJob->Discard();
}

bool TEnhanceControl::SubmitEnhancement(const TQXFrame& Frame, int32_t Kind) {
    ++FEnhanceSeq;
    FEnhancePending = false;
    TEnhanceSettings s;
    GetEnhanceSettings(s);
    // Kind and number share one tag: kind 1 with number 7 gives 15, and the poll gets back 15 / 2
    // = 7 and 15 % 2 = 1. A refused submit becomes pending, so a later poll tries again.
    if (FEnhanceJob && FEnhanceJob->Submit(Frame, s, Kind + 2 * FEnhanceSeq)) return true;
    FEnhancePending = true;
    return false;
}

// A deferred request stores neither frame nor kind. It raises the number, so the running job's
// result is dropped, and PollEnhanceJob then calls EnhanceChange, which reads the frames and
// fields as they are by then.
void TEnhanceControl::SubmitOrDefer(const TQXFrame& Frame, int32_t Kind) {
    if (IsEnhanceJobIdle()) {
        SubmitEnhancement(Frame, Kind);
        return;
    }
    // The job still works on an older request: this one follows when it is idle.
    ++FEnhanceSeq;
    FEnhancePending = true;
}

// Records the found shifts in FStackEnhanceInfo, which ColorShifts reports; the file stack's paths
// use a local info instead, so they leave these values alone.
void TEnhanceControl::EnhanceNow(const TQXFrame& Source, TQXFrame& Dest) {
    TEnhanceSettings s;
    GetEnhanceSettings(s);
    EnhanceFrame(FStackEnhanceInfo, Source, Dest, s);
}

TStackColorShifts TEnhanceControl::ColorShifts() {
    TStackColorShifts c;
    c.Valid = FStackEnhanceInfo.Found;
    c.RX = FStackEnhanceInfo.RDx;
    c.RY = FStackEnhanceInfo.RDy;
    c.BX = FStackEnhanceInfo.BDx;
    c.BY = FStackEnhanceInfo.BDy;
    return c;
}

// ---- re-enhancing ------------------------------------------------------------------------------

void TEnhanceControl::EnhanceChange() {
    if (!ControlsExist) return;
    FEnhancedOutdated = false;
    FHost.PushViewUndo(kUndoIntervalMs);
    const TStackFrames& f = FStack.Frames();
    if (FStack.Stacker())
        ApplyEnhancement();
    else if (f.FilesRaw.Width >= 1 && f.FilesView.Width >= 1)
        ApplyFileStackEnhancement();
}

void TEnhanceControl::ApplyEnhancement() {
    TStackFrames& f = FStack.Frames();
    if (f.StackView.Width < 1) return;
    if (SettingsActive()) {
        // Only the first enhancement saves the view as raw. Without this flag a second change
        // would copy the enhanced view over StackRaw and sharpen it again.
        if (!f.StackEnhanced) {
            f.StackRaw.Assign(f.StackView);
            f.StackEnhanced = true;
        }
        if (IsLargeImage(f.StackRaw)) {
            SubmitOrDefer(f.StackRaw, kLiveTag);
            return;
        }
        // Done before the direct enhancement, so that an older job result cannot replace this
        // frame at the next poll.
        DiscardEnhancement();
        EnhanceNow(f.StackRaw, f.StackView);
    } else {
        DiscardEnhancement();
        // StackRaw is this stack's raw picture only while StackEnhanced is set, so the copy back
        // comes before the flag is cleared.
        if (f.StackEnhanced) f.StackView.Assign(f.StackRaw);
        f.StackEnhanced = false;
        FStackEnhanceInfo = TEnhanceInfo();
    }
    if (FStack.Stacker() && FStack.IsStackViewShown()) FStack.ShowFrame(f.StackView);
}

void TEnhanceControl::ApplyFileStackEnhancement() {
    TStackFrames& f = FStack.Frames();
    if (f.FilesRaw.Width < 1) return;
    TEnhanceSettings s;
    GetEnhanceSettings(s);
    // Inactive settings take the direct path at any size.
    if (EnhanceIsActive(s) && IsLargeImage(f.FilesRaw)) {
        SubmitOrDefer(f.FilesRaw, kFilesTag);
        return;
    }
    DiscardEnhancement();
    TEnhanceInfo info;
    EnhanceFrame(info, f.FilesRaw, f.FilesView, s);
    LogAlignmentWhenSwitchedOn(info);
    if (!FHost.CameraRunning() || FStack.IsStackViewShown()) FStack.ShowFrame(f.FilesView);
}

void TEnhanceControl::EnhanceNewFileStack() {
    TStackFrames& f = FStack.Frames();
    // Comes before the width check because the job may still hold the previous stack's result.
    DiscardEnhancement();
    if (f.FilesRaw.Width < 1) return;
    TEnhanceSettings s;
    GetEnhanceSettings(s);
    if (EnhanceIsActive(s) && IsLargeImage(f.FilesRaw)) {
        // The raw stack stands in the view until the job delivers. Clearing the logged flag lets
        // TakeFileResult write the alignment line for this new stack.
        f.FilesView.Assign(f.FilesRaw);
        FFilesAlignLogged = false;
        SubmitOrDefer(f.FilesRaw, kFilesTag);
        return;
    }
    TEnhanceInfo info;
    EnhanceFrame(info, f.FilesRaw, f.FilesView, s);
    LogColorAlignment(info);
    FFilesAlignLogged = Fields.PlanetRGB;
}

void TEnhanceControl::LogAlignmentWhenSwitchedOn(const TEnhanceInfo& Info) {
    // Logs only when the alignment goes from off to on: moving a shift while it stays on adds no
    // line, and switching it off arms the next one.
    if (Fields.PlanetRGB == FFilesAlignLogged) return;
    FFilesAlignLogged = Fields.PlanetRGB;
    if (Fields.PlanetRGB) LogColorAlignment(Info);
}

void TEnhanceControl::LogColorAlignment(const TEnhanceInfo& Info) {
    if (!Fields.PlanetRGB || FStack.Frames().FilesRaw.Channels != 3) return;
    if (Info.Found)
        FStack.Log(fmt::sprintf(Translate("Stack from files: colors aligned (dispersion) – red shifted by "
                                          "%.2f, %.2f px, blue by %.2f, %.2f px."),
                                Info.RDx, Info.RDy, Info.BDx, Info.BDy));
    else
        FStack.Log(
            Translate("Stack from files: colors could not be aligned (shift over 10 px), left as they are."));
}

// ---- the timer ---------------------------------------------------------------------------------

void TEnhanceControl::TakeFileResult() {
    TStackFrames& f = FStack.Frames();
    TEnhanceInfo info;
    std::string error;
    if (FEnhanceJob->TakeResult(f.FilesView, info, error)) {
        LogAlignmentWhenSwitchedOn(info);
        // A live stack may have started while the job ran; the result is then kept in FilesView
        // without being shown.
        if (!FStack.Stacker() && (!FHost.CameraRunning() || FStack.IsStackViewShown()))
            FStack.ShowFrame(f.FilesView);
    } else if (!error.empty()) {
        FStack.Log(Translate("Enhancement (Enhance tab) failed: ") + error);
    }
}

void TEnhanceControl::TakeLiveResult() {
    if (!FStack.Stacker()) {
        FEnhanceJob->Discard();
        return;
    }
    TStackFrames& f = FStack.Frames();
    TEnhanceInfo info;
    std::string error;
    if (FEnhanceJob->TakeResult(f.StackView, info, error)) {
        FStackEnhanceInfo = info;
        if (FStack.Stacker() && FStack.IsStackViewShown()) FStack.ShowFrame(f.StackView);
    } else if (!error.empty()) {
        FStack.Log(Translate("Enhancement (Enhance tab) failed: ") + error);
    }
}

void TEnhanceControl::PollEnhanceJob() {
    FEnhancedOutdated = false;
    if (!FEnhanceJob) return;
    int32_t tag = 0;
    if (FEnhanceJob->IsDone(tag)) {
        // The number decides before the kind does, so a result for older settings or an older
        // stack never reaches a frame.
        if (tag / 2 != FEnhanceSeq)
            FEnhanceJob->Discard();
        else if (tag % 2 == kFilesTag)
            TakeFileResult();
        else
            TakeLiveResult();
    }
    // Checked after the result was taken or dropped, since that is what frees the slot. The flag
    // is cleared first because EnhanceChange may set it again.
    if (FEnhancePending && IsEnhanceJobIdle()) {
        FEnhancePending = false;
        EnhanceChange();
    }
}

void TEnhanceControl::WaitForEnhancement() {
    if (!FEnhanceJob) return;
    const int64_t start = FClock->Tick();
    // The first pass finishes the running job and its poll may start a deferred one, which the
    // second pass waits for. Both share one start time: if the first takes 90 s, 30 s remain.
    for (int32_t pass = 0; pass < 2; ++pass) {
        if (IsEnhanceJobIdle() && !FEnhancePending) return;
        FHost.SetHourglass(true);
        bool late = false;
        while (FEnhanceJob->IsBusy()) {
            if (FClock->Tick() - start >= kWaitLimitMs) {
                late = true;
                break;
            }
            FClock->Sleep(kWaitStepMs);
        }
        // On time-out the poll is left out; the request keeps its number, so a later timer step
        // can still accept the result.
        if (!late) PollEnhanceJob();
        FHost.SetHourglass(false);
        if (late) {
            WaitTimedOut();
            return;
        }
    }
}

void TEnhanceControl::WaitTimedOut() {
    // The job's result stays welcome when it comes; until then the saved and exported stack is
    // the raw one, not an enhancement of older settings or an older stack.
    FStack.Log(Translate("The enhancement did not finish within 120 s – the raw stack is used and the "
                         "enhanced version is left out."));
    FEnhancedOutdated = true;
    TStackFrames& f = FStack.Frames();
    if (FStack.Stacker()) {
        // Without StackEnhanced the view already holds the raw stack, and StackRaw may not belong
        // to it.
        if (f.StackEnhanced && f.StackRaw.Width >= 1) {
            f.StackView.Assign(f.StackRaw);
            if (FStack.Stacker() && FStack.IsStackViewShown()) FStack.ShowFrame(f.StackView);
        }
    } else if (f.FilesRaw.Width >= 1) {
        f.FilesView.Assign(f.FilesRaw);
        if (!FHost.CameraRunning() || FStack.IsStackViewShown()) FStack.ShowFrame(f.FilesView);
    }
}
