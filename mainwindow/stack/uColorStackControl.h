// Colour stacking from filters with a mono camera, without widgets: whether a start means colour
// from filters, the colour stacker with the balance options, the filter wheel turned through the
// sequence of colour filters (settle, focuser idle, exposure restarted, one frame per filter), the
// channel following a wheel that the user or a sequence turns, the manual filter prompt without a
// wheel, and the menu's "RGB Live stack" set-up. Everything runs on the GUI thread, the wheel step
// on the window's 25 ms timer. The Live stack section reaches it through TColorStackLink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stack/uColorStack.h"
#include "stack/uStackLinks.h"
#include "uCameraLink.h"

// The filter-wheel panel as the colour stack uses it.
class TColorWheel {
public:
    virtual ~TColorWheel() = default;
    virtual bool IsConnected() = 0;
    virtual int32_t FilterCount() = 0;
    // '' out of range or not connected.
    virtual std::string FilterName(int32_t Slot) = 0;
    // The slot when connected and not moving, else -1.
    virtual int32_t CurrentFilter() = 0;
    virtual void SelectFilter(int32_t Slot) = 0;
};

// The focuser panel: idle means connected, known, not moving and no autofocus run.
class TColorFocuser {
public:
    virtual ~TColorFocuser() = default;
    virtual bool IsConnected() = 0;
    virtual bool IsIdle() = 0;
};

// The always-on-top manual filter prompt (filters L, R, G, B by index 0..3).
class TColorPrompt {
public:
    virtual ~TColorPrompt() = default;
    // Selects the filter, enables the choice and "Capture", asks to turn the filter, shows itself.
    virtual void AskFilter(int32_t Index) = 0;
    // Disables the choice and shows which filter is being captured.
    virtual void ShowCapturing() = 0;
    virtual void SetCounts(const std::string& Text) = 0;
    virtual int32_t FilterIndex() = 0;
    virtual std::string FilterName() = 0;
    virtual void Hide() = 0;
    // Set by the owner: the prompt's "Capture" and "■ Stop stack".
    std::function<void()> OnCapture, OnStop;
};

// What the colour control needs of the window.
class TColorStackHost {
public:
    virtual ~TColorStackHost() = default;
    virtual TCameraLink* CameraLink() = 0; // null without a camera worker
    // A camera has connected and its sensor is not mono.
    virtual bool IsColorCamera() = 0;
    virtual bool IsSequenceRunning() = 0;
    // Milliseconds of the clock that stamps the frames' StartTick (the camera worker's).
    virtual int64_t Tick() = 0;
    virtual void Log(const std::string& Text) = 0;
    virtual void Beep() = 0;
    // The Histogram panel's balance method (1: by stars) and red and blue fine-tuning spins.
    virtual int32_t BalanceMethod() = 0;
    virtual double RedFactor() = 0;
    virtual double BlueFactor() = 0;
    // The prompt, made on first use; null where there is none.
    virtual std::unique_ptr<TColorPrompt> CreatePrompt() = 0;
    virtual void StopStack() = 0;
    // "RGB Live stack": planet mode off, colour from filters on, balance by stars, "match the
    // reference" and "Show stack" on, the Capture panel shown and its Live stack section revealed.
    virtual void SetUpRgbSection() = 0;
};

class TColorStackControl : public TColorStackLink {
public:
    TColorStackControl(TColorStackHost& Host, TLiveStackAccess& Stack);
    ~TColorStackControl() override;
    TColorStackControl(const TColorStackControl&) = delete;
    TColorStackControl& operator=(const TColorStackControl&) = delete;

    // The device panels; null while the window has none.
    TColorWheel* Wheel = nullptr;
    TColorFocuser* Focuser = nullptr;

    static constexpr int32_t kSettleMs = 1000;

    // ---- TColorStackLink ----
    std::unique_ptr<TStackerBase> CreateColorStacker(const TLiveStackSettings& Settings) override;
    void StackStarted() override;
    void StackStopped() override;
    bool IsColorStacker(const TStackerBase* Stacker) override;
    void ColorOptionsChanged(TStackerBase& Stacker) override;
    std::string ChannelSummary(TStackerBase& Stacker) override;
    void UpdateColorStackStatus() override;

    bool IsColorCamera() { return FHost.IsColorCamera(); }
    bool IsColorFromFilters(bool ColorChecked) { return ColorChecked && !IsColorCamera(); }
    void GetBalanceOptions(TColorStackOptions& Options);
    // Prepares the automatic rotation; false when the channel simply follows the wheel.
    bool StartColorStack(TColorStacker& Stacker);
    void ColorStackWheelStep(TColorStacker& Stacker);
    void PromptFilterChange(int32_t Channel);
    void ColorStackPromptDone();
    void RgbStackClick();

    // The state, for the tests and the status.
    bool PromptMode() const { return FColorPrompt; }
    bool AutoRotate() const { return FColorAutoRotate; }
    bool StepWaiting() const { return FColorStepWait; }
    bool PromptWaiting() const { return FColorPromptWait; }
    int32_t Step() const { return FColorStep; }
    const std::vector<int32_t>& Sequence() const { return FColorSequence; }
    TColorPrompt* Prompt() { return FFilterPrompt.get(); }

private:
    // The running stacker when it is the colour stacker made here, else null.
    TColorStacker* Running();
    void RestartExposure(TCameraLink& Link);
    void ClearFlags();

    TColorStackHost& FHost;
    TLiveStackAccess& FStack;
    const TColorStacker* FMade = nullptr; // the last stacker made here (not owned)

    bool FColorPrompt = false;
    bool FColorPromptWait = false;
    bool FColorAutoRotate = false;
    bool FColorStepWait = false;
    bool FColorWheelMoved = false;
    // The settle clock: whether it runs, and since when. A flag of its own, so that a clock
    // reading 0 still starts it.
    bool FColorSettling = false;
    int64_t FColorSettleTick = 0;
    int32_t FColorStep = 0;
    std::vector<int32_t> FColorSequence;
    std::string FColorFilterName;
    std::unique_ptr<TColorPrompt> FFilterPrompt;
};
