/*
 * Runs a colour stack in one of three modes, chosen when the stacker is created: a manual prompt
 * before each frame, automatic wheel rotation, or a channel that follows the wheel.
 * CreateColorStacker picks the mode, StackStarted announces it or shows the first prompt, and
 * repeated UpdateColorStackStatus calls then advance it until StackStopped clears the state. In
 * the first two modes a filter is reported to the stacker, the exposure restarted, and the next
 * step held back until the stacker has taken a frame. FMade identifies the stacker made here
 * without owning it.
 */
#include "stack/uColorStackControl.h"

#include <fmt/printf.h>

#include "uTranslate.h"

TColorStackControl::TColorStackControl(TColorStackHost& Host, TLiveStackAccess& Stack)
    : FHost(Host), FStack(Stack) {}

TColorStackControl::~TColorStackControl() = default;

void TColorStackControl::GetBalanceOptions(TColorStackOptions& Options) {
    Options = TColorStackOptions{};
    Options.AutoBalance = FHost.BalanceMethod() == 1;
    Options.FactorR = FHost.RedFactor();
    Options.FactorB = FHost.BlueFactor();
}

TColorStacker* TColorStackControl::Running() {
    TStackerBase* S = FStack.Stacker();
    // The identity test is what makes the cast below valid, since only a TColorStacker is ever
    // stored in FMade.
    if (!S || S != FMade) return nullptr;
    return static_cast<TColorStacker*>(S);
}

bool TColorStackControl::IsColorStacker(const TStackerBase* Stacker) {
    // The null test matters: with no stack FMade is null as well and would equal a null argument.
    return Stacker && Stacker == FMade;
}

std::unique_ptr<TStackerBase> TColorStackControl::CreateColorStacker(const TLiveStackSettings& Settings) {
    // Clearing comes first because it also resets the prompt flag, which is set next and read by
    // StartColorStack.
    ClearFlags();
    // Decided once per stack: a wheel connected later does not end the prompt mode of a running
    // one.
    FColorPrompt = !(Wheel && Wheel->IsConnected());
    TColorStackOptions Options;
    GetBalanceOptions(Options);
    auto S = std::make_unique<TColorStacker>(Settings, Options);
    // Forgetting the last name makes the next status update report the current filter to the new
    // stacker, even if it is the same as before.
    FColorFilterName.clear();
    StartColorStack(*S);
    FMade = S.get();
    return S;
}

bool TColorStackControl::StartColorStack(TColorStacker& Stacker) {
    if (FColorPrompt || FHost.IsSequenceRunning() || !Wheel) return false;
    int32_t Position[kColorChannels] = {-1, -1, -1, -1};
    // From the last slot down, so that the lowest slot of a channel wins.
    for (int32_t Slot = Wheel->FilterCount() - 1; Slot >= 0; --Slot) {
        TColorChannel C;
        if (FilterToChannel(Wheel->FilterName(Slot), C)) Position[C] = Slot;
    }
    // R, G and B are required, L is optional. With R in slot 2, G in 0, B in 1 and no L, the
    // sequence becomes 2, 0, 1: channel order, not slot order.
    if (Position[ccR] < 0 || Position[ccG] < 0 || Position[ccB] < 0) return false;
    FColorSequence.clear();
    std::string Letters;
    TColorChannelSet Set = 0;
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Position[c] >= 0) {
            FColorSequence.push_back(Position[c]);
            Letters += ChannelName(TColorChannel(c));
            Set |= ChannelBit(TColorChannel(c));
        }
    Stacker.SetSequenceChannels(Set);
    FColorStep = 0;
    FColorStepWait = false;
    FColorAutoRotate = true;
    FHost.Log(Translate("Color live stack started: sequence ") + Letters +
              Translate(", the wheel rotates automatically and only complete sequences go into the stack. ") +
              Translate("It runs until you stop it."));
    return true;
}

// Automatic rotation gets no message here because StartColorStack has already logged it.
void TColorStackControl::StackStarted() {
    if (FColorPrompt) {
        FHost.Log(Translate("Color live stack started: the filter wheel is not connected, a prompt appears "
                            "before each frame."));
        PromptFilterChange(ccR);
    } else if (!FColorAutoRotate) {
        FHost.Log(
            Translate("Color live stack started: the filters do not rotate automatically, the channel is "
                      "given by the wheel position."));
    }
}

void TColorStackControl::ClearFlags() {
    FColorPrompt = FColorPromptWait = FColorAutoRotate = FColorStepWait = false;
    FColorWheelMoved = FColorSettling = false;
    FColorSettleTick = 0;
    FColorStep = 0;
    FColorSequence.clear();
}

void TColorStackControl::StackStopped() {
    ClearFlags();
    // The stacker may be freed after this, and a later one could get the same address and be
    // mistaken for a colour stacker.
    FMade = nullptr;
    // The prompt is only hidden, so the next stack reuses it with its callbacks.
    if (FFilterPrompt) FFilterPrompt->Hide();
}

void TColorStackControl::ColorOptionsChanged(TStackerBase& Stacker) {
    if (!IsColorStacker(&Stacker)) return;
    TColorStackOptions Options;
    GetBalanceOptions(Options);
    static_cast<TColorStacker&>(Stacker).SetColorOptions(Options);
}

std::string TColorStackControl::ChannelSummary(TStackerBase& Stacker) {
    return IsColorStacker(&Stacker) ? static_cast<TColorStacker&>(Stacker).ChannelSummary() : std::string();
}

void TColorStackControl::RestartExposure(TCameraLink& Link) {
    // Command 11 cuts short an exposure with more than 1 s left, so the next one starts behind
    // the filter just put in place.
    if (Link.IsRunning())
        Link.QueueInt(cmRestart, 0);
    else
        Link.SetRunning(true);
}

void TColorStackControl::UpdateColorStackStatus() {
    TColorStacker* S = Running();
    if (!S) return;
    if (FColorPrompt) {
        std::string Counts;
        for (int32_t c = 0; c < kColorChannels; ++c)
            Counts +=
                fmt::sprintf("%s %d   ", ChannelName(TColorChannel(c)), S->ChannelFrames(TColorChannel(c)));
        if (FFilterPrompt) FFilterPrompt->SetCounts(TrimText(Counts));
        TCameraLink* Link = FHost.CameraLink();
        // The next filter is index % 3 + 1: 1 gives 2, 2 gives 3, and both 3 and 0 give 1, so L is
        // never asked for again by itself.
        if (FColorPromptWait && S->FrameTaken()) {
            FColorPromptWait = false;
            // R -> G -> B -> R, and L -> R.
            PromptFilterChange(FFilterPrompt ? FFilterPrompt->FilterIndex() % 3 + 1 : ccR);
        } else if (FColorPromptWait && (!Link || !Link->IsRunning())) {
            // The camera stopped before a frame was taken, so the same filter is asked for again.
            FColorPromptWait = false;
            PromptFilterChange(FFilterPrompt ? FFilterPrompt->FilterIndex() : ccR);
        }
        return;
    }
    // A running sequence turns the wheel itself; rotation pauses meanwhile and the channel follows
    // the wheel.
    if (!FColorAutoRotate || FHost.IsSequenceRunning()) {
        const int32_t Slot = Wheel ? Wheel->CurrentFilter() : -1;
        const std::string Name = Slot >= 0 ? Wheel->FilterName(Slot) : std::string();
        // Only changes are reported. A moving wheel has slot -1 and thus an empty name, which
        // counts as a change too.
        if (Name != FColorFilterName) {
            FColorFilterName = Name;
            S->SetFilter(Name, uint64_t(std::max<int64_t>(0, FHost.Tick())));
        }
        return;
    }
    ColorStackWheelStep(*S);
}

void TColorStackControl::ColorStackWheelStep(TColorStacker& Stacker) {
    if (FColorSequence.empty()) return;
    if (FColorStepWait) {
        // The step advances only after a frame was taken, so a filter is not passed over when an
        // exposure fails.
        if (!Stacker.FrameTaken()) return;
        FColorStepWait = false;
        FColorStep = (FColorStep + 1) % int32_t(FColorSequence.size());
    }
    TCameraLink* Link = FHost.CameraLink();
    // A missing device leaves the step unchanged, and rotation resumes at the same filter once it
    // is back.
    if (!Wheel || !Wheel->IsConnected() || !Link) return;
    const int32_t Target = FColorSequence[size_t(FColorStep)];
    const int32_t Current = Wheel->CurrentFilter();
    if (Current == Target) {
        // Settling applies only after a move. If the target is first seen at tick 5000, the
        // exposure is not restarted before 6000; a filter already in place goes on at once.
        if (FColorWheelMoved) {
            const int64_t Now = FHost.Tick();
            if (!FColorSettling) {
                FColorSettling = true;
                FColorSettleTick = Now;
            }
            if (Now - FColorSettleTick < kSettleMs) return;
            FColorWheelMoved = false;
        }
        // The focus-offset move of a filter change must be over.
        if (!Focuser || !Focuser->IsConnected() || Focuser->IsIdle()) {
            // The filter is reported before the restart, with a tick from the clock that stamps
            // frame starts. A negative tick is raised to 0, as the unsigned cast would make it
            // huge.
            Stacker.FilterInPlace(Wheel->FilterName(Target), uint64_t(std::max<int64_t>(0, FHost.Tick())));
            FColorStepWait = true;
            RestartExposure(*Link);
        }
        return;
    }
    // While the wheel is moving (position unknown) no new move is commanded.
    if (Current >= 0) Wheel->SelectFilter(Target);
    // Set even when the wheel was already turning, so that arrival is always followed by a full
    // settling time; clearing the settle flag restarts that clock.
    FColorWheelMoved = true;
    FColorSettling = false;
    FColorSettleTick = 0;
}

void TColorStackControl::PromptFilterChange(int32_t Channel) {
    if (!FFilterPrompt) {
        FFilterPrompt = FHost.CreatePrompt();
        // Without a prompt nothing is asked, and the next call tries to create one again.
        if (!FFilterPrompt) return;
        FFilterPrompt->OnCapture = [this] { ColorStackPromptDone(); };
        FFilterPrompt->OnStop = [this] { FHost.StopStack(); };
    }
    FFilterPrompt->AskFilter(Channel);
    FHost.Beep();
}

void TColorStackControl::ColorStackPromptDone() {
    TColorStacker* S = Running();
    TCameraLink* Link = FHost.CameraLink();
    if (!S || !Link || !FFilterPrompt) return;
    S->FilterInPlace(FFilterPrompt->FilterName(), uint64_t(std::max<int64_t>(0, FHost.Tick())));
    // Tells UpdateColorStackStatus to watch for the frame; until then it only refreshes the
    // counts.
    FColorPromptWait = true;
    FFilterPrompt->ShowCapturing();
    RestartExposure(*Link);
}

void TColorStackControl::RgbStackClick() {
    // Tested before the set-up, so a colour camera leaves the window's settings untouched.
    if (IsColorCamera()) {
        FHost.Log(
            Translate("RGB Live stack combines color from filters and is for mono cameras only – with a "
                      "color camera use the normal live stack."));
        return;
    }
    FHost.SetUpRgbSection();
    // The colour stack is tested before the general one, which would otherwise report it as a mono
    // stack. No branch starts stacking.
    if (Running())
        FHost.Log(Translate("RGB Live stack is already running."));
    else if (FStack.Stacker())
        FHost.Log(Translate("RGB Live stack: a mono stack is running – stop it and start again."));
    else if (Wheel && Wheel->IsConnected())
        FHost.Log(Translate("RGB Live stack: set up, start with the Start stack button."));
    else
        FHost.Log(Translate("RGB Live stack: the filter wheel is not connected, a prompt to turn the filter "
                            "appears before each frame. Start with the Start stack button."));
}
