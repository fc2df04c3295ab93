// The colour stacker: colour from a monochrome camera and a filter wheel. It registers and
// accumulates nothing itself; it owns one live stacker per channel L, R, G, B, all registered
// onto one shared reference star field, routes each frame to the channel of the filter in front
// of the camera, and composes the four channel stacks into a colour result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "stack/uLiveStack.h"
#include "stack/uStackerBase.h"

enum TColorChannel : int32_t { ccL = 0, ccR = 1, ccG = 2, ccB = 3 };
constexpr int32_t kColorChannels = 4;

// A set of channels as a bit mask: bit n is channel n.
using TColorChannelSet = uint32_t;
constexpr TColorChannelSet ChannelBit(TColorChannel C) {
    return TColorChannelSet(1) << int32_t(C);
}
constexpr TColorChannelSet kAllChannels = 15;

// "L", "R", "G" or "B".
std::string ChannelName(TColorChannel Channel);
// The channel of a filter name, compared trimmed and in upper case, exact match only.
bool FilterToChannel(const std::string& Name, TColorChannel& Channel);
// The channel named by a word of a file name ("M31_R_001.fits" gives R); a word followed directly
// by a digit ("M" of M31, "L" of NGC7000_L1) is not a filter name.
bool ChannelFromFileName(const std::string& FileName, TColorChannel& Channel);
// "M42.fits" and R give "M42_R.fits": the name without its extension, "_", the letter, the extension.
std::string ChannelFileName(const std::string& FileName, TColorChannel Channel);

struct TColorStackOptions {
    bool AutoBalance = false; // balance the colour channels against the reference by photometry
    double FactorR = 1;       // extra factor on the red channel
    double FactorB = 1;       // extra factor on the blue channel
};

class TColorStacker : public TStackerBase {
public:
    TColorStacker(const TLiveStackSettings& Settings, const TColorStackOptions& Options);
    ~TColorStacker() override;

    bool Consume(TQXFrame& Frame) override;
    void Reset() override;
    void SetSettings(const TLiveStackSettings& Settings) override;
    bool TakeResult(TQXFrame& Dest) override;
    void GetStatus(TStackStatus& Status) override;
    bool SaveFits(const std::string& FileName, const TFitsMeta& Meta) override;
    bool SaveState(const std::string& FileName) override;
    bool LoadState(const std::string& FileName, std::string& ErrorText) override;

    // The tick is of the clock that stamps the frames' StartTick (the camera worker's).
    void SetFilter(const std::string& Name, uint64_t Tick);
    // SetFilter, and the next accepted frame is the one awaited; later ones are ignored.
    void FilterInPlace(const std::string& Name, uint64_t Tick);
    bool FrameTaken();
    // The by-sequences mode for a non-empty set; called before the first frame.
    void SetSequenceChannels(TColorChannelSet Channels);
    void ClearArrived();
    void SetColorOptions(const TColorStackOptions& Options);
    TColorStackOptions ColorOptions();
    int32_t ChannelFrames(TColorChannel Channel);
    std::string ChannelSummary();
    bool WaitIdle(int32_t TimeoutMs);
    // Composes the held channel results into Dest; false when there is none.
    bool UpdateComposite(TQXFrame& Dest);

    // For tests and benchmarks: the gate of the by-sequences mode, and a channel stacker (null
    // when the channel has none).
    TStackGate& SequenceGate() { return *FGate; }
    TLiveStacker* ChannelStacker(TColorChannel Channel);
    // The channel result the last composite was made of, null when none is held (the thread that
    // takes results only).
    const TQXFrame* ChannelResult(TColorChannel Channel) const {
        return FHasResult[Channel] ? &FChannelResults[Channel] : nullptr;
    }
    TColorChannelSet SequenceChannels();

private:
    TLiveStacker* GetChannel(TColorChannel Channel);
    // Copies new channel results into the held ones; true when one was new.
    bool PullResults();
    void ResetLocked();

    // Re-entrant: Consume holds it while GetChannel takes it again on the same thread.
    std::recursive_mutex FLock;
    TLiveStackSettings FSettings;
    TColorStackOptions FOptions;
    std::unique_ptr<TStackSharedRef> FSharedRef;
    std::array<std::unique_ptr<TLiveStacker>, kColorChannels> FChannels;
    // Touched only by the thread that takes results.
    std::array<TQXFrame, kColorChannels> FChannelResults;
    std::array<bool, kColorChannels> FHasResult{};
    // A new channel result that SaveFits pulled in and TakeResult has not handed out yet.
    bool FUnshownResult = false;
    TQXFrame FComposite;

    bool FFilterValid = false;
    TColorChannel FCurrentChannel = ccL;
    // The channel of the last frame taken in: its status stands for the stack while the wheel
    // has no valid filter (after a step's frame, while it moves).
    int32_t FLastChannel = -1;
    uint64_t FIgnoreBefore = 0;
    bool FArmed = false;
    bool FTaken = false;
    TColorChannelSet FSeqChannels = 0;
    std::array<std::unique_ptr<TQXFrame>, kColorChannels> FPending;
    TColorChannelSet FArrived = 0;
    std::unique_ptr<TStackGate> FGate;
    int32_t FSkipped = 0;
    std::string FMessage;
};
