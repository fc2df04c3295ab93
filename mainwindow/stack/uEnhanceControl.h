// The enhancement of stack results without widgets: the Enhance section's values, the live stack's
// and the file stack's enhanced frames, small images enhanced at once and large ones on the
// one-slot background job, polled from the window's timer. A sequence number tags every request,
// so only the result of the latest one is ever shown. Results are shown through the preview,
// never copied into the camera's display frame.
//
// The stack frames themselves belong to the live-stack section (TStackFrames); this control
// reaches them, the running stacker, the preview and the log through TLiveStackAccess, and
// serves the section through TStackEnhanceLink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "enhance/uEnhance.h"
#include "stack/uStackLinks.h"
#include "uWorkerThread.h"

// The values of the section's controls, kept here and set by the view as the user changes them.
struct TEnhanceFields {
    int32_t Sharp0 = 0, Sharp1 = 0, Sharp2 = 0; // "Sharpen fine / medium / coarse", 0..100
    bool PlanetRGB = false;                     // "align colors (dispersion)"
    double ShiftRX = 0, ShiftRY = 0;            // "R shift X / Y [px]", -10..10 in steps of 0.1
    double ShiftBX = 0, ShiftBY = 0;            // "B shift X / Y [px]"
    int32_t Halo = 0;                           // "Color halo [%]", 0..100
    bool operator==(const TEnhanceFields&) const = default;
};

// The background job as the control uses it; the window's is a TEnhanceJob, tests put another one
// in its place. Tag travels with a request and comes back unchanged.
class TEnhanceJobSlot {
public:
    virtual ~TEnhanceJobSlot() = default;
    virtual bool Submit(const TQXFrame& Frame, const TEnhanceSettings& Settings, int32_t Tag) = 0;
    virtual bool IsBusy() = 0;
    virtual bool IsDone(int32_t& Tag) = 0;
    virtual bool TakeResult(TQXFrame& Frame, TEnhanceInfo& Info, std::string& Error) = 0;
    virtual void Discard() = 0;
};

// A slot over a TEnhanceJob, whose thread starts now.
std::unique_ptr<TEnhanceJobSlot> MakeEnhanceJobSlot();

// What the control needs of the window besides the stack section.
class TEnhanceHost {
public:
    virtual ~TEnhanceHost() = default;
    virtual void PushViewUndo(int64_t IntervalMs) = 0;
    // A camera worker exists and its camera is running.
    virtual bool CameraRunning() = 0;
    virtual void SetHourglass(bool On) = 0;
};

class TEnhanceControl : public TStackEnhanceLink {
public:
    // The longest a save or an export waits for the job (as long as the longest other GUI wait).
    static constexpr int32_t kWaitLimitMs = 120000;
    static constexpr int32_t kWaitStepMs = 20;
    static constexpr int64_t kUndoIntervalMs = 800;

    TEnhanceControl(TLiveStackAccess& Stack, TEnhanceHost& Host, std::unique_ptr<TEnhanceJobSlot> Job,
                    std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TEnhanceControl() override;
    TEnhanceControl(const TEnhanceControl&) = delete;
    TEnhanceControl& operator=(const TEnhanceControl&) = delete;

    TEnhanceFields Fields;
    // Set by the view once every control of the section exists; changes do nothing before.
    bool ControlsExist = false;

    // ---- the section's operations ----
    void GetEnhanceSettings(TEnhanceSettings& S) const;
    // Change event of every control of the section.
    void EnhanceChange();
    // Re-enhances the live stack's result / the file stack's result.
    void ApplyEnhancement();
    void ApplyFileStackEnhancement();
    bool IsEnhanceJobIdle();
    void DiscardEnhancement();
    bool SubmitEnhancement(const TQXFrame& Frame, int32_t Kind);
    // A new file-stack result is in the raw file-stack frame: its enhancement now or on the job.
    void EnhanceNewFileStack();
    // The colour alignment of a file-stack result, while "align colors" is checked.
    void LogColorAlignment(const TEnhanceInfo& Info);

    // ---- the section's part of the view state ("enh") ----
    std::string EnhanceStateText() const;
    // Puts a stored text back into the fields; fewer than nine parts leave them alone.
    void ApplyEnhanceStateText(const std::string& Text);

    // ---- TStackEnhanceLink ----
    // False right after a wait that ran out of time, until the next timer tick or change: the
    // enhanced frames are then out of date, so a save leaves them out.
    bool IsActive() override;
    bool IsJobIdle() override { return IsEnhanceJobIdle(); }
    void EnhanceNow(const TQXFrame& Source, TQXFrame& Dest) override;
    bool Submit(const TQXFrame& Frame, int32_t Kind) override { return SubmitEnhancement(Frame, Kind); }
    void Discard() override { DiscardEnhancement(); }
    // At most kWaitLimitMs; on time-out the stack frames that a save or an export reads hold the
    // raw stack, and the line saying so is logged.
    void WaitForEnhancement() override;
    void PollEnhanceJob() override;
    void ClearInfo() override { FStackEnhanceInfo = TEnhanceInfo(); }
    TStackColorShifts ColorShifts() override;

    // ---- state, read by tests and the status ----
    int32_t EnhanceSeq() const { return FEnhanceSeq; }
    bool EnhancePending() const { return FEnhancePending; }
    const TEnhanceInfo& StackEnhanceInfo() const { return FStackEnhanceInfo; }
    bool FilesAlignLogged() const { return FFilesAlignLogged; }

private:
    bool SettingsActive() const;
    void SubmitOrDefer(const TQXFrame& Frame, int32_t Kind);
    void LogAlignmentWhenSwitchedOn(const TEnhanceInfo& Info);
    void TakeFileResult();
    void TakeLiveResult();
    void WaitTimedOut();

    TLiveStackAccess& FStack;
    TEnhanceHost& FHost;
    std::shared_ptr<TWorkerClock> FClock;
    std::unique_ptr<TEnhanceJobSlot> FEnhanceJob;
    int32_t FEnhanceSeq = 0;
    bool FEnhancePending = false;
    TEnhanceInfo FStackEnhanceInfo;
    bool FFilesAlignLogged = false;
    bool FEnhancedOutdated = false; // a wait ran out of time
};
