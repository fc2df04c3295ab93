// The live deep-sky stacker: frames from the camera thread go into a one-frame intake; the
// stacker's own thread detects stars, aligns each frame to the reference, accumulates it into a
// weighted running mean with per-pixel sigma clipping (or a drizzle onto a grid twice as fine)
// and renders a 16-bit result for the preview.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stack/uLiveStackState.h"
#include "stack/uStackerBase.h"
#include "uBackground.h"
#include "uStarDetect.h"
#include "uWorkerThread.h"

// Registration of a frame on the reference and the stack arithmetic, with every input explicit.
namespace LiveStack {

// The fewest matches that chance alone is very unlikely to give.
int32_t MinMatches(int32_t RefCount, int32_t StarCount, double Radius, double Area);

// Refines one guessed reference-to-frame transform by an offset vote and four pairing passes.
bool MatchWithGuess(const TStarArray& RefStars, const TStarArray& Stars, int32_t W, int32_t H,
                    int32_t AlignMode, const TStackTransform& Guess, TStackTransform& Transform,
                    int32_t& Matches);
// Triangle-pattern search; refuses mirrored solutions and, with AlignMode 0, rotations over 1 degree.
bool PatternAlign(const TStarArray& RefStars, const TStarArray& Stars, int32_t AlignMode,
                  TStackTransform& Transform);
// Tries the last transform, the identity and (AlignMode not 0) the half-turn, then the pattern search.
bool AlignFrame(const TStarArray& RefStars, const TStarArray& Stars, int32_t W, int32_t H, int32_t AlignMode,
                const TStackTransform& Last, TStackTransform& Transform, int32_t& Matches);
// Fine fit on the measured lists; the pair count, 0 when the transform was left unchanged.
int32_t RefineTransform(const TStarArray& RefMeasured, const TStarArray& Measured, int32_t AlignMode,
                        TStackTransform& Transform);
// Whether T, whose fit may have set a scale differing by more than 0.01 back to 1, still maps
// the frame as a fit with a free scale does: at the frame corners within that fit's scatter (at
// least 0.2 px). False: refuse the frame, its scale differs from the reference. Pairs the
// measured lists when both hold 20 stars.
bool ScaleHolds(const TStarArray& RefStars, const TStarArray& Stars, const TStarArray& RefMeasured,
                const TStarArray& Measured, int32_t W, int32_t H, const TStackTransform& T);
double TransformJump(const TStackTransform& T1, const TStackTransform& T2, int32_t W, int32_t H);

// The median FWHM of the unsaturated stars among the first 40 when there are 3 or more, else Fallback.
double FrameFwhm(const TStarArray& Stars, double Fallback);

void EstimateChannelBackground(const TQXFrame& Frame, int32_t Channel, double& Background, double& Noise);
// Weighting 1: (RefNoise / mean noise)^2; 2 also (RefFwhm / Fwhm)^2; clamped to 0.05..20.
double FrameWeight(int32_t Weighting, const double* Noise, int32_t Channels, double RefNoise, double Fwhm,
                   double RefFwhm);

// Scale-1 accumulation; the rejected-pixel count. Covered counts the stack pixels the frame reaches.
int32_t AccumulateFrame(TStackArrays& Stack, const TQXFrame& Frame, const TStackTransform& T,
                        const double* Offsets, const double* Noise, bool Clip, double ClipSigma,
                        double Weight, int64_t& Covered);
// Scale-2 accumulation; the number of (input pixel, output pixel) contributions.
int64_t DrizzleFrame(TStackArrays& Stack, const TQXFrame& Frame, const TStackTransform& T,
                     const double* Offsets, double Weight);

struct TRenderInfo {
    int32_t Cells = 0, UsedCells = 0;
    double Range = 0;
};
// The gradient model kept between renders of the stacker's thread.
struct TGradientCache {
    TBackgroundModel Model;
    int64_t Tick = 0;
    bool Valid = false;
};
// The stack rendered as floats. Cache is null for a one-off render (Refit).
void RenderFloat(const TStackArrays& Stack, const TLiveStackSettings& Settings, std::vector<float>& Out,
                 bool Refit, TRenderInfo& Info, TGradientCache* Cache, int32_t Frames, int64_t Tick);
void FillDrizzleHoles(const TStackArrays& Stack, std::vector<float>& Out);
// Rounds to the nearest integer (halves to even), clamped to 0..65535, NaN as 0.
void ConvertToResult(const std::vector<float>& Buffer, TQXFrame& Result);

} // namespace LiveStack

// Lets all channels of one filter sequence accept or reject their frames together.
class TStackGate {
public:
    TStackGate() = default;
    void Arm(int32_t Count);
    bool IsBusy();
    // Every Arm and Cancel begins a new generation. A channel takes it when its frame is handed
    // in; a frame of an earlier generation (one still in work when a reset cancelled its
    // sequence) answers false at once and counts nothing towards the sequence armed now.
    uint64_t Generation();
    bool Pass(bool Success, uint64_t Generation);
    bool Pass(bool Success) { return Pass(Success, Generation()); }
    void Cancel();
    // How long Pass waits for the others; tests shorten it.
    int32_t WaitMs = 120000;

private:
    std::mutex FLock;
    TEvent FEvent{true, true}; // manual reset, initially signalled
    int32_t Pending = 0;
    int32_t Waiters = 0;
    bool Open = false;
    uint64_t FGeneration = 0;
};

// One reference star list for all channels of a colour stack.
class TStackSharedRef {
public:
    void Clear();
    void SetStars(const TStarArray& Stars, const TStarArray& Measured);
    // True with the shared lists; false (the caller becomes the reference) when none were set.
    bool Acquire(const TStarArray& Stars, const TStarArray& Measured, int32_t Width, int32_t Height,
                 TStarArray& OutStars, TStarArray& OutMeasured);
    // Every Clear begins a new generation. A frame handed in before it is its own reference and
    // never becomes the shared one: the new stack starts on a frame of its own.
    uint64_t Generation();
    bool Acquire(const TStarArray& Stars, const TStarArray& Measured, int32_t Width, int32_t Height,
                 TStarArray& OutStars, TStarArray& OutMeasured, uint64_t Generation);

private:
    std::mutex FLock;
    TStarArray RefStars, RefMeasured;
    int32_t RefWidth = 0, RefHeight = 0;
    uint64_t FGeneration = 0;
};

class TLiveStacker;

class TStackThread : public TWorkerThread {
public:
    explicit TStackThread(TLiveStacker& Owner) : TWorkerThread(4194304), FOwner(Owner) {}
    ~TStackThread() override { WaitFor(); }

protected:
    void Execute() override;

private:
    TLiveStacker& FOwner;
};

class TLiveStacker : public TStackerBase {
public:
    explicit TLiveStacker(const TLiveStackSettings& Settings);
    ~TLiveStacker() override;

    bool Consume(TQXFrame& Frame) override;
    void Reset() override;
    void SetSettings(const TLiveStackSettings& Settings) override;
    bool TakeResult(TQXFrame& Dest) override;
    void GetStatus(TStackStatus& Status) override;
    bool SaveFits(const std::string& FileName, const TFitsMeta& Meta) override;
    bool SaveState(const std::string& FileName) override;
    bool LoadState(const std::string& FileName, std::string& ErrorText) override;

    bool IsIdle();
    void GetRefStars(TStarArray& Stars);
    void GetRefMeasured(TStarArray& Stars);

    // Not owned; set by the colour stacker right after creation.
    TStackSharedRef* SharedRef = nullptr;
    TStackGate* Gate = nullptr;
    // How long LoadState waits; tests shorten it (a negative value gives up without asking).
    int32_t LoadTimeoutMs = 120000;

private:
    friend class TStackThread;
    void StackLoop(TStackThread& Thread);
    void ResetStack();
    void ProcessFrame(const TQXFrame& Frame);
    void RejectFrame(const std::string& Text);
    void RenderResult();
    void LoadStackState(const std::string& FileName, uint64_t Ticket);
    void FillState(TStackStateData& Data);

    // Lock order: FStackLock before FStateLock, never the other way round (SaveFits and SaveState
    // take the state lock briefly inside the stack lock).
    // FStackLock guards, against the GUI thread, the arrays and geometry, the reference lists, the
    // reference's background, noise and metadata and the last transform: whatever SaveState and
    // SaveFits read. The stack thread alone writes them (under it) and reads them without it.
    std::mutex FStackLock;
    std::mutex FStateLock; // settings, intake, flags, status, load request, result frame
    TEvent FWake{false, false};

    TLiveStackSettings FSettings;
    TQXFrame FIntake, FProcessing, FWork, FRefFrame, FResult;
    bool FPending = false, FResetRequested = false, FRenderRequested = false, FBusy = false;
    bool FRefSet = false, FResultReady = false, FJumpPending = false, FGateReleased = false;
    // The gate's and the shared reference's generations when the intake frame was handed in, and
    // those of the frame in work.
    uint64_t FIntakeGate = 0, FIntakeRef = 0, FFrameGate = 0, FFrameRef = 0;

    std::string FLoadPath, FLoadError;
    bool FLoadDone = false;
    // Each LoadState call gets a ticket; a load whose ticket is no longer the wanted one (its
    // caller gave up) is dropped instead of replacing the stack later.
    uint64_t FLoadTicket = 0, FLoadWanted = 0;

    TStarArray FRefStars, FRefMeasured;
    double FRefBackground[3] = {0, 0, 0};
    double FRefNoise = 0;
    TStackArrays FStack;
    std::vector<float> FRender;
    LiveStack::TGradientCache FGradient;
    TStackTransform FLast, FPrevious, FPendingT;
    TStackStatus FStatus;

    std::unique_ptr<TStackThread> FThread;
};
