/*
 * Sorts the frames of a mono camera behind a filter wheel into one live stacker per colour channel
 * and builds the colour picture from their stacks. A filter call sets the current channel and the
 * tick from which frames count, and Consume reads both under FLock. Without a sequence set a frame
 * goes straight to its channel; with one it is parked until the whole set has arrived, and then
 * the set is released together through the gate. On the output side TakeResult and SaveFits copy
 * channel results into held frames and compose those. The sequence set has to be chosen before the
 * first frame, because a channel receives its gate only when it is created.
 */
#include "stack/uColorStack.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "stack/uColorCompose.h"
#include "uCaptureSession.h"
#include "uTranslate.h"

namespace {

struct TFilterWord {
    const char* Name;
    TColorChannel Channel;
};

// CERVENY, ZELENY and MODRY are the Czech names some wheels carry.
constexpr TFilterWord kFilterWords[] = {
    {"L", ccL},     {"LUM", ccL},    {"LUMINANCE", ccL}, {"CLEAR", ccL},   {"UV/IR", ccL},
    {"UVIR", ccL},  {"R", ccR},      {"RED", ccR},       {"CERVENY", ccR}, {"G", ccG},
    {"GREEN", ccG}, {"ZELENY", ccG}, {"B", ccB},         {"BLUE", ccB},    {"MODRY", ccB},
};

// Plain ranges keep the test independent of the locale, and bytes of accented UTF-8 letters simply
// end a word in ChannelFromFileName.
bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int32_t ChannelCount(TColorChannelSet Set) {
    int32_t n = 0;
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Set & ChannelBit(TColorChannel(c))) ++n;
    return n;
}

} // namespace

// A value outside the four channels, such as the -1 of FLastChannel, gives an empty string instead
// of reading past the table.
std::string ChannelName(TColorChannel Channel) {
    static const char* const kNames[kColorChannels] = {"L", "R", "G", "B"};
    return int32_t(Channel) >= 0 && int32_t(Channel) < kColorChannels ? kNames[Channel] : "";
}

bool FilterToChannel(const std::string& Name, TColorChannel& Channel) {
    // The table is in upper case, so " red " becomes RED and matches, while "R2" finds nothing. On
    // a miss Channel is left as it was, so callers may read it only after a true result.
    const std::string Key = AsciiUpperCase(TrimText(Name));
    for (const TFilterWord& W : kFilterWords)
        if (Key == W.Name) {
            Channel = W.Channel;
            return true;
        }
    return false;
}

bool ChannelFromFileName(const std::string& FileName, TColorChannel& Channel) {
    std::string Name = FileName;
    const size_t Slash = Name.find_last_of("/\\");
    if (Slash != std::string::npos) Name.erase(0, Slash + 1);
    // The folder is already gone, so this dot belongs to the name itself and only the last
    // extension is dropped.
    const size_t Dot = Name.rfind('.');
    if (Dot != std::string::npos) Name.erase(Dot);
    // The added separator closes the last word: "M31_R.fits" becomes "M31_R_", and R is tested
    // when the final "_" is reached.
    Name += '_';
    std::string Word;
    for (char c : Name) {
        if (IsAsciiLetter(c)) {
            Word += c;
            continue;
        }
        // The first matching word from the left wins, so "red_blue.fits" gives R. Words hold
        // letters only, which is why the "UV/IR" entry can match a wheel's filter name but not a
        // file name.
        if (!Word.empty() && !(c >= '0' && c <= '9') && FilterToChannel(Word, Channel)) return true;
        Word.clear();
    }
    return false;
}

std::string ChannelFileName(const std::string& FileName, TColorChannel Channel) {
    const size_t Slash = FileName.find_last_of("/\\");
    const size_t Dot = FileName.rfind('.');
    // A dot counts as an extension only behind the last slash: "/data.d/M42" has none and gives
    // "/data.d/M42_R" for red.
    const bool HasExt = Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash);
    const std::string Base = HasExt ? FileName.substr(0, Dot) : FileName;
    const std::string Ext = HasExt ? FileName.substr(Dot) : std::string();
    return Base + "_" + ChannelName(Channel) + Ext;
}

// ---------------------------------------------------------------------------------------------

TColorStacker::TColorStacker(const TLiveStackSettings& Settings, const TColorStackOptions& Options)
    : FSettings(Settings), FOptions(Options), FSharedRef(std::make_unique<TStackSharedRef>()),
      FGate(std::make_unique<TStackGate>()) {}

TColorStacker::~TColorStacker() {
    // No channel thread may stay waiting on the gate while the channels are stopped.
    FGate->Cancel();
    // The channels hold raw pointers to the gate and the shared reference. FGate is declared after
    // FChannels and would be destroyed before them, so the channels must be dropped here by hand.
    for (auto& C : FChannels)
        C.reset();
}

// Creates the stacker on first use, so only channels that received a frame or a loaded state
// exist.
TLiveStacker* TColorStacker::GetChannel(TColorChannel Channel) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    auto& C = FChannels[Channel];
    if (!C) {
        C = std::make_unique<TLiveStacker>(FSettings);
        C->SharedRef = FSharedRef.get();
        // The gate is attached at creation only; a channel that already exists stays without one
        // if the sequence set is chosen later.
        if (FSeqChannels & ChannelBit(Channel)) C->Gate = FGate.get();
        C->Reset();
    }
    return C.get();
}

// A pure lookup that creates nothing, so status and save calls do not bring empty channels to
// life. The lock covers the lookup, not the later use of the pointer.
TLiveStacker* TColorStacker::ChannelStacker(TColorChannel Channel) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FChannels[Channel].get();
}

TColorChannelSet TColorStacker::SequenceChannels() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FSeqChannels;
}

void TColorStacker::SetFilter(const std::string& Name, uint64_t Tick) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // All flags drop first, so an empty or unknown name leaves Consume turning frames away until a
    // known filter is set.
    FFilterValid = FArmed = FTaken = false;
    // Frames that began before this tick may have been exposed through the previous filter. With a
    // tick of 5000 a frame started at 4990 is dropped and one started at 5000 is taken.
    FIgnoreBefore = Tick;
    TColorChannel C;
    if (TrimText(Name).empty()) {
        FMessage = Translate("filter wheel is moving");
    } else if (FilterToChannel(Name, C)) {
        FFilterValid = true;
        FCurrentChannel = C;
        FMessage.clear();
    } else {
        FMessage = Translate("filter ") + "\"" + Name + Translate("\" does not belong to any channel");
    }
}

void TColorStacker::FilterInPlace(const std::string& Name, uint64_t Tick) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // The outer lock joins both steps. Otherwise a frame could slip in while the filter is valid
    // but not yet armed, and would not count as the awaited one.
    SetFilter(Name, Tick);
    FArmed = FFilterValid;
}

bool TColorStacker::FrameTaken() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FTaken;
}

void TColorStacker::SetSequenceChannels(TColorChannelSet Channels) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // Bits beyond the four channels are masked off. Each channel of the set gets its waiting
    // buffer here, since Consume writes into FPending without a null check.
    FSeqChannels = Channels & kAllChannels;
    for (int32_t c = 0; c < kColorChannels; ++c)
        if ((FSeqChannels & ChannelBit(TColorChannel(c))) && !FPending[size_t(c)])
            FPending[size_t(c)] = std::make_unique<TQXFrame>();
}

void TColorStacker::ClearArrived() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // Drops a half-gathered sequence. The parked frames stay in their buffers and are overwritten
    // when the channel's next frame comes.
    FArrived = 0;
}

void TColorStacker::SetColorOptions(const TColorStackOptions& Options) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    FOptions = Options;
}

TColorStackOptions TColorStacker::ColorOptions() {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FOptions;
}

bool TColorStacker::Consume(TQXFrame& Frame) {
    TLiveStacker* Direct = nullptr;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        // A start tick of 0 means the frame has no stamp and is accepted. The test for a positive
        // tick precedes the cast, because a negative one would become a huge unsigned number and
        // pass.
        const bool Accepted =
            FFilterValid &&
            (Frame.StartTick == 0 || (Frame.StartTick > 0 && uint64_t(Frame.StartTick) >= FIgnoreBefore));
        if (!Accepted) {
            // In the by-sequences mode FSkipped counts whole dropped sequences, so frames refused
            // here are left out of it.
            if (FSeqChannels == 0) ++FSkipped;
            return true;
        }
        // One armed filter admits one frame: validity ends here, and later frames are refused
        // until the next filter call. The frame counts as taken even if the mono test below turns
        // it away.
        if (FArmed) {
            FFilterValid = FArmed = false;
            FTaken = true;
        }
        if (Frame.Channels != 1 || Frame.SensorType != 0) {
            FMessage = Translate("color from filters needs a mono camera");
            return true;
        }
        const TColorChannel C = FCurrentChannel;
        FLastChannel = C;
        if (FSeqChannels & ChannelBit(C)) {
            // The frame is copied because it must outlast this call. A second frame of the same
            // channel before the set is complete replaces the first.
            FPending[C]->Assign(Frame);
            FArrived |= ChannelBit(C);
            // With all four channels the set is 15: L, R and G bring FArrived to 7, and B adds 8
            // and completes it. The order of arrival does not matter.
            if ((FArrived & FSeqChannels) == FSeqChannels) {
                FArrived = 0;
                // A sequence is dropped as a whole, never for single channels, so the channel
                // stacks keep the same depth. It counts as one skip.
                if (FGate->IsBusy()) {
                    ++FSkipped;
                    FMessage = Translate("stack cannot keep up, sequence skipped");
                } else {
                    // The gate learns the number of channels before any of them gets its frame,
                    // because their threads may start on it at once.
                    FGate->Arm(ChannelCount(FSeqChannels));
                    for (int32_t c = 0; c < kColorChannels; ++c)
                        if (FSeqChannels & ChannelBit(TColorChannel(c)))
                            GetChannel(TColorChannel(c))->Consume(*FPending[size_t(c)]);
                }
            }
            return true;
        }
        // Only the choice of the channel needs the lock; handing over the frame after its release
        // keeps filter and status calls from waiting on it.
        Direct = GetChannel(C);
    }
    // Channel stackers live until the colour stacker goes, so the pointer outlives the lock.
    Direct->Consume(Frame);
    return true;
}

// The caller must hold FLock. Filter, sequence set and settings survive, so frames go on to the
// current channel after a reset.
void TColorStacker::ResetLocked() {
    FSkipped = 0;
    FArrived = 0;
    FLastChannel = -1;
    FUnshownResult = false;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        FHasResult[size_t(c)] = false;
        FChannelResults[size_t(c)].SetSize(0, 0, 1);
        if (FChannels[size_t(c)]) FChannels[size_t(c)]->Reset();
    }
}

void TColorStacker::Reset() {
    // Threads waiting on the gate are released before their channels are reset below.
    FGate->Cancel();
    FSharedRef->Clear();
    std::lock_guard<std::recursive_mutex> L(FLock);
    ResetLocked();
    // A sequence that the camera thread armed between the first cancel and the lock may have lost
    // a channel's frame to the reset just done; its other channels would wait for it until the
    // gate's time-out. Sequences are armed under the lock, so this cancel catches every one.
    FGate->Cancel();
}

void TColorStacker::SetSettings(const TLiveStackSettings& Settings) {
    std::lock_guard<std::recursive_mutex> L(FLock);
    // The copy is kept for channels that GetChannel creates later; the loop brings the existing
    // ones up to date.
    FSettings = Settings;
    for (auto& C : FChannels)
        if (C) C->SetSettings(Settings);
}

// A channel without a new result keeps its held one, so a composite may join a fresh red with an
// earlier blue. The loop does not stop at the first hit, because each channel has to be asked.
bool TColorStacker::PullResults() {
    bool New = false;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        TLiveStacker* S = ChannelStacker(TColorChannel(c));
        if (S && S->TakeResult(FChannelResults[size_t(c)])) {
            FHasResult[size_t(c)] = true;
            New = true;
        }
    }
    return New;
}

bool TColorStacker::TakeResult(TQXFrame& Dest) {
    // In the by-sequences mode nothing is handed out while a channel is still working, so the
    // picture does not mix channels from before and after the same sequence.
    if (SequenceChannels() != 0)
        for (int32_t c = 0; c < kColorChannels; ++c) {
            TLiveStacker* S = ChannelStacker(TColorChannel(c));
            if (S && !S->IsIdle()) return false;
        }
    // PullResults must stand on the left: behind a true FUnshownResult it would be skipped and
    // newer results would stay behind.
    const bool New = PullResults() || FUnshownResult;
    // L may be absent, but red, green and blue are required. A red result that arrives first is
    // held, and the picture appears once the last of the three comes in.
    if (!New || !FHasResult[ccR] || !FHasResult[ccG] || !FHasResult[ccB]) return false;
    if (!UpdateComposite(Dest)) return false;
    FUnshownResult = false;
    return true;
}

bool TColorStacker::UpdateComposite(TQXFrame& Dest) {
    TColorStackOptions Opt;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        // The options are copied so that the long composition runs without the lock.
        Opt = FOptions;
    }
    const TQXFrame* In[kColorChannels] = {};
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (FHasResult[size_t(c)]) In[c] = &FChannelResults[size_t(c)];
    // On failure Dest is not touched. Channels without a held result are passed as null, which
    // means absent.
    if (!ColorCompose::ComposeLRGB(In, Opt, FComposite)) return false;
    Dest.Assign(FComposite);
    return true;
}

int32_t TColorStacker::ChannelFrames(TColorChannel Channel) {
    TLiveStacker* S = ChannelStacker(Channel);
    if (!S) return 0;
    TStackStatus St;
    S->GetStatus(St);
    return St.Frames;
}

std::string TColorStacker::ChannelSummary() {
    TColorChannelSet Seq, Arrived;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        Seq = FSeqChannels;
        Arrived = FArrived;
    }
    std::string Text;
    auto Add = [&Text](TColorChannel C, int32_t N) {
        Text += fmt::sprintf("%s%s:%d", Text.empty() ? "" : ", ", ChannelName(C), N);
    };
    if (Seq != 0) {
        // A sequence is complete only when its slowest channel has it, so the minimum is shown for
        // all: 5, 5, 4 and 4 frames give "L:4, R:4, G:4, B:4". The -1 marks that no count was seen
        // yet.
        int32_t Complete = -1;
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (Seq & ChannelBit(TColorChannel(c))) {
                const int32_t N = ChannelFrames(TColorChannel(c));
                if (Complete < 0 || N < Complete) Complete = N;
            }
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (Seq & ChannelBit(TColorChannel(c))) Add(TColorChannel(c), Complete);
    } else {
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (ChannelStacker(TColorChannel(c))) Add(TColorChannel(c), ChannelFrames(TColorChannel(c)));
    }
    if (Arrived != 0) {
        std::string Letters;
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (Arrived & ChannelBit(TColorChannel(c)))
                Letters += (Letters.empty() ? "" : ", ") + ChannelName(TColorChannel(c));
        Text += Translate("  (in progress: ") + Letters + ")";
    }
    return Text;
}

bool TColorStacker::WaitIdle(int32_t TimeoutMs) {
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
        bool Idle = true;
        for (int32_t c = 0; c < kColorChannels && Idle; ++c) {
            TLiveStacker* S = ChannelStacker(TColorChannel(c));
            if (S && !S->IsIdle()) Idle = false;
        }
        if (Idle) return true;
        // The time is checked after the channels, so even a time-out of 0 looks at them once. No
        // lock is held during the sleep.
        if (std::chrono::steady_clock::now() - Start > std::chrono::milliseconds(TimeoutMs)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TColorStacker::GetStatus(TStackStatus& Status) {
    Status = TStackStatus{};
    bool Valid;
    int32_t Current;
    std::string OwnMessage;
    int32_t OwnSkipped;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        // A filter put in place for one frame is no longer valid once that frame is taken; until
        // the next one the figures (shift, FWHM) are those of the channel that took it.
        Valid = FFilterValid || FLastChannel >= 0;
        Current = FFilterValid ? int32_t(FCurrentChannel) : FLastChannel;
        OwnMessage = FMessage;
        OwnSkipped = FSkipped;
    }
    int64_t Frames = 0, Rejected = 0, Skipped = 0; // four channels of int32 counts
    double TotalExposure = 0;
    std::string Text, CurrentMessage;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        TLiveStacker* S = ChannelStacker(TColorChannel(c));
        if (!S) continue;
        TStackStatus St;
        S->GetStatus(St);
        if (Valid && c == Current) {
            // Shift, FWHM and the other figures come from the current channel; the totals below
            // then overwrite its counters.
            Status = St;
            CurrentMessage = St.Message;
        }
        Frames += St.Frames;
        Rejected += St.Rejected;
        Skipped += St.Skipped;
        TotalExposure += St.TotalExposure;
        Text += fmt::sprintf("%s %d  ", ChannelName(TColorChannel(c)), St.Frames);
    }
    // Four int32 counts can add up to about 8.6 billion, so the sum is capped instead of wrapping
    // to a negative number.
    const auto Saturated = [](int64_t V) { return int32_t(std::min<int64_t>(V, INT32_MAX)); };
    Status.Frames = Saturated(Frames);
    Status.Rejected = Saturated(Rejected);
    Status.Skipped = Saturated(Skipped);
    Status.TotalExposure = TotalExposure;
    if (Text.empty()) Text = Translate("no channel  ");
    // Frames or sequences dropped by this class appear in the text only, while Status.Skipped sums
    // the channels' own skips.
    if (OwnSkipped > 0) Text += fmt::sprintf(Translate("skipped %d"), OwnSkipped);
    Text = TrimText(Text);
    if (!OwnMessage.empty())
        Text += "\r\n" + OwnMessage;
    else if (Valid)
        Text += "\r\n" + ChannelName(TColorChannel(Current)) + ": " + CurrentMessage;
    Status.Message = Text;
}

bool TColorStacker::SaveFits(const std::string& FileName, const TFitsMeta& Meta) {
    bool Written = false;
    for (int32_t c = 0; c < kColorChannels; ++c) {
        TLiveStacker* S = ChannelStacker(TColorChannel(c));
        if (!S) continue;
        // A channel file never replaces an existing one: the first free variant is taken.
        const std::string Name = ChannelFileName(FileName, TColorChannel(c));
        const size_t Dot = Name.rfind('.');
        const size_t Slash = Name.find_last_of("/\\");
        const bool HasExt = Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash);
        // Name and extension are passed apart, split by the same rule as in ChannelFileName.
        const std::string Target =
            HasExt ? UniqueFileName(Name.substr(0, Dot), Name.substr(Dot)) : UniqueFileName(Name, "");
        TFitsMeta M = Meta;
        M.Filter = ChannelName(TColorChannel(c));
        if (S->SaveFits(Target, M)) Written = true;
    }
    if (!Written) return false;
    // The composite comes from the newest channel results. Pulling them here keeps TakeResult's
    // promise: a result the preview has not had yet is still handed out by the next TakeResult.
    bool Busy = false;
    // While a sequence is still being stacked nothing is pulled, and the composite is made from
    // the results already held.
    if (SequenceChannels() != 0)
        for (int32_t c = 0; c < kColorChannels && !Busy; ++c) {
            TLiveStacker* S = ChannelStacker(TColorChannel(c));
            if (S && !S->IsIdle()) Busy = true;
        }
    if (!Busy && PullResults()) FUnshownResult = true;
    TQXFrame Frame;
    // Unlike TakeResult, this does not insist on red, green and blue. Without a composite the save
    // still succeeds, because channel files were written.
    if (UpdateComposite(Frame) && Frame.Width > 0) {
        TFitsMeta M = Meta;
        M.Filter = "LRGB";
        WriteFitsFrame(FileName, Frame, M);
    }
    return true;
}
