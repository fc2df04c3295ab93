/*
 * Saves a colour stack as a small list file that names its channels, with one state file per
 * channel beside it, and loads such a set again. Saving lets the channels write temporaries in
 * parallel and then moves them into place, the list last. Loading parses the list and checks the
 * header of each named file before it resets the running stack; then the channels load in
 * parallel, and one failure empties them all. File errors leave SaveState as exceptions, while
 * LoadState reports bad files by false and a text.
 */
#include "stack/uColorStackState.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "stack/uLiveStackState.h"
#include "uFitsWriter.h"
#include "uTranslate.h"

// The order is always L, R, G, B: a set of R and B gives the magic line, "R" and "B", each ended
// by CR LF.
std::string BuildColorStateList(TColorChannelSet Channels) {
    std::string Text = std::string(kColorStateMagic) + "\r\n";
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Channels & ChannelBit(TColorChannel(c))) Text += ChannelName(TColorChannel(c)) + "\r\n";
    return Text;
}

bool ParseColorStateList(const std::string& Text, TColorChannelSet& Channels, std::string& ErrorText) {
    // Channels is filled as the lines are read, so after a failure it may hold part of the set and
    // must not be used.
    Channels = 0;
    ErrorText.clear();
    std::vector<std::string> Lines;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) {
        // getline cuts at the line feed only; dropping the carriage return lets lists with either
        // line end pass.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Lines.push_back(Line);
    }
    // Blank lines (a stray line end at the close) are no channels.
    std::vector<std::string> Letters;
    for (size_t i = 1; i < Lines.size(); ++i)
        if (!TrimText(Lines[i]).empty()) Letters.push_back(TrimText(Lines[i]));
    // The emptiness test comes first and guards Lines[0]. A list with the right first line but no
    // channel is refused as well.
    if (Lines.empty() || Lines[0] != kColorStateMagic || Letters.empty()) {
        ErrorText = Translate("file is not a saved color stack state");
        return false;
    }
    for (const std::string& L : Letters) {
        int32_t Found = -1;
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (AsciiSameText(L, ChannelName(TColorChannel(c)))) Found = c;
        if (Found < 0) {
            ErrorText = fmt::sprintf(Translate("the color stack state names an unknown channel \"%s\""), L);
            return false;
        }
        // Two lines for one channel would lead to the same state file, so a repeated name marks
        // the list as damaged.
        if (Channels & ChannelBit(TColorChannel(Found))) {
            ErrorText = fmt::sprintf(Translate("the color stack state names channel %s twice"),
                                     ChannelName(TColorChannel(Found)));
            return false;
        }
        Channels |= ChannelBit(TColorChannel(Found));
    }
    return true;
}

bool CheckStackStateFile(const std::string& FileName, std::string& ErrorText) {
    ErrorText.clear();
    // Opening at the end makes the first tellg return the file size.
    std::ifstream In(FileName, std::ios::binary | std::ios::ate);
    if (!In) {
        ErrorText = fmt::sprintf(Translate("cannot open %s"), FileName);
        return false;
    }
    const int64_t Size = int64_t(In.tellg());
    In.seekg(0);
    char H[kStackStateHeaderSize] = {};
    // A file shorter than the header is read as far as it goes, and the rest of H stays zero for
    // the tests below.
    In.read(H, std::streamsize(std::min<int64_t>(Size, kStackStateHeaderSize)));
    // The same checks and texts as the live-stack reader, on the fixed part of the file.
    if (Size < 6 || std::memcmp(H, "QXSTK1", 6) != 0) {
        ErrorText = Translate("file is not a saved stack state");
        return false;
    }
    if (Size < kStackStateHeaderSize || !In) {
        ErrorText = Translate("the file ends too early");
        return false;
    }
    // The fields are packed without padding, for instance an int32 at offset 6, so they are copied
    // out instead of read through a cast pointer.
    auto I32 = [&H](int32_t Off) {
        int32_t V;
        std::memcpy(&V, H + Off, 4);
        return V;
    };
    auto F64 = [&H](int32_t Off) {
        double V;
        std::memcpy(&V, H + Off, 8);
        return V;
    };
    const int32_t W = I32(6), Hh = I32(10), C = I32(14), S = I32(18);
    if (C != 1 && C != 3) {
        ErrorText = fmt::sprintf(Translate("unsupported channel count %d"), C);
        return false;
    }
    if (S != 1 && S != 2) {
        ErrorText = fmt::sprintf(Translate("unsupported stack scale %d"), S);
        return false;
    }
    // The product is formed in 64 bits, as two valid sides can exceed int32: 50000 x 50000 is
    // already 2.5 billion.
    if (W < 1 || Hh < 1 || W > TQXFrame::kMaxSamples || Hh > TQXFrame::kMaxSamples ||
        int64_t(W) * Hh * C > TQXFrame::kMaxSamples) {
        ErrorText = fmt::sprintf(Translate("stack size %d x %d x %d not supported"), W, Hh, C);
        return false;
    }
    int64_t Rejected64;
    std::memcpy(&Rejected64, H + 46, 8);
    // A NaN is not less than 0, so the double at offset 30 needs the separate test for a finite
    // value.
    if (I32(22) < 0 || I32(26) < 0 || Rejected64 < 0 || !std::isfinite(F64(30)) || F64(30) < 0) {
        ErrorText = Translate("a counter of the file is negative");
        return false;
    }
    if (I32(22) > kStackStateMaxFrames || I32(26) > kStackStateMaxFrames) {
        ErrorText = Translate("a counter of the file is out of range");
        return false;
    }
    for (int32_t Off : {54, 62, 70, 78, 86, 94, 102, 110})
        if (!std::isfinite(F64(Off))) {
            ErrorText = Translate("a value of the file is not a number");
            return false;
        }
    // With both values 0 the transform would have no scale and would map all points onto one. The
    // finite test above must run first, because a NaN would not compare equal to 0.
    if (F64(86) * F64(86) + F64(94) * F64(94) == 0) {
        ErrorText = Translate("the saved transform is degenerate");
        return false;
    }
    const int32_t N = I32(150);
    const int64_t Left = Size - kStackStateHeaderSize;
    // The count is checked against the bytes left after the header, so an absurd number is refused
    // before anyone reserves memory for it.
    if (N < 0 || int64_t(N) * kStackStateStarSize > Left) {
        ErrorText = Translate("a star count is out of range");
        return false;
    }
    // Each pixel needs 2 x C + 2 values of 4 bytes: 16 bytes for one channel, 32 for three. A 1000
    // x 1000 mono stack therefore needs 16,000,000 bytes behind the stars. Extra bytes are
    // tolerated.
    if (int64_t(W) * Hh * (C * 2 + 2) * 4 > Left - int64_t(N) * kStackStateStarSize) {
        ErrorText = Translate("the file ends too early");
        return false;
    }
    return true;
}

namespace {

// Runs Body(c) for every channel that has a stacker, each on a short-lived thread of its own,
// and returns when all are done. Body must not throw.
template <class F> void ForEachChannel(const std::array<TLiveStacker*, kColorChannels>& Stackers, F Body) {
    std::vector<std::thread> Threads;
    // The channel number is captured by value because the loop goes on changing it; Body may be a
    // reference because the joins below outlast its use.
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Stackers[size_t(c)]) Threads.emplace_back([&Body, c] { Body(c); });
    for (std::thread& T : Threads)
        T.join();
}

// The result is ignored on purpose: the clean-up also names files that were never written or have
// already been moved.
void RemoveQuietly(const std::string& Name) {
    ::unlink(Name.c_str()); // never a folder someone else made
}

} // namespace

bool TColorStacker::SaveState(const std::string& FileName) {
    // Every file goes to a temporary first; only when all were written do they replace the
    // previous set, so a failed save leaves that set whole.
    std::vector<std::pair<std::string, std::string>> Written; // temporary, target
    // Names enter this list before the writing starts, so the clean-up also finds the temporary of
    // a channel that failed halfway.
    std::vector<std::string> Tried;                           // every temporary begun
    TColorChannelSet Saved = 0;
    const std::string ListTmp = FileName + ".new";
    try {
        // The channels are independent stacks: each writes its own file on a thread of its own.
        std::array<TLiveStacker*, kColorChannels> Stackers{};
        // Each thread writes only its own element, so no lock is needed; the values are read after
        // the joins.
        std::array<bool, kColorChannels> Done{};
        std::array<std::exception_ptr, kColorChannels> Failure{};
        for (int32_t c = 0; c < kColorChannels; ++c) {
            Stackers[size_t(c)] = ChannelStacker(TColorChannel(c));
            if (Stackers[size_t(c)]) Tried.push_back(ChannelFileName(FileName, TColorChannel(c)) + ".new");
        }
        ForEachChannel(Stackers, [&](int32_t c) {
            try {
                Done[size_t(c)] =
                    Stackers[size_t(c)]->SaveState(ChannelFileName(FileName, TColorChannel(c)) + ".new");
            } catch (...) {
                // An exception that left a thread would end the program, so it is stored here and
                // thrown again on the calling thread.
                Failure[size_t(c)] = std::current_exception();
            }
        });
        // This runs after all threads have ended. If several channels failed, the first in L, R,
        // G, B order is reported.
        for (const auto& F : Failure)
            if (F) std::rethrow_exception(F);
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (Done[size_t(c)]) {
                // A channel whose SaveState returned false is neither moved nor named in the list.
                const std::string Target = ChannelFileName(FileName, TColorChannel(c));
                Written.emplace_back(Target + ".new", Target);
                Saved |= ChannelBit(TColorChannel(c));
            }
        if (Saved == 0) return false;
        const std::string List = BuildColorStateList(Saved);
        std::ofstream Out(ListTmp, std::ios::binary | std::ios::trunc);
        if (!Out) throw EFCreateError(fmt::sprintf(Translate("cannot create %s"), ListTmp));
        Out.write(List.data(), std::streamsize(List.size()));
        // Closing flushes the buffer, so a full disk shows up in the test that follows.
        Out.close();
        if (!Out) throw EWriteError(fmt::sprintf(Translate("cannot write %s"), ListTmp));
        for (const auto& [Tmp, Target] : Written)
            ReplaceTmpFile(Tmp, Target);
        // The list goes last, so that it names a channel only once that channel's file is in
        // place.
        ReplaceTmpFile(ListTmp, FileName);
    } catch (...) {
        // The channel writer's own temporary too, which a failed move leaves behind.
        for (const std::string& T : Tried) {
            RemoveQuietly(T);
            RemoveQuietly(T + ".tmp");
        }
        RemoveQuietly(ListTmp);
        throw;
    }
    return true;
}

bool TColorStacker::LoadState(const std::string& FileName, std::string& ErrorText) {
    ErrorText.clear();
    std::string Text;
    {
        std::ifstream In(FileName, std::ios::binary);
        if (!In) {
            ErrorText = fmt::sprintf(Translate("cannot open %s"), FileName);
            return false;
        }
        std::ostringstream S;
        // An empty file gives an empty text, which the parser below refuses.
        S << In.rdbuf();
        if (In.bad()) {
            ErrorText = fmt::sprintf(Translate("cannot read %s"), FileName);
            return false;
        }
        Text = S.str();
    }
    TColorChannelSet Channels;
    if (!ParseColorStateList(Text, Channels, ErrorText)) return false;
    // Every listed file is checked before anything of the running stack is dropped.
    for (int32_t c = 0; c < kColorChannels; ++c) {
        if (!(Channels & ChannelBit(TColorChannel(c)))) continue;
        std::string Err;
        if (!CheckStackStateFile(ChannelFileName(FileName, TColorChannel(c)), Err)) {
            ErrorText = fmt::sprintf(Translate("channel %s: %s"), ChannelName(TColorChannel(c)), Err);
            return false;
        }
    }
    // From here on the old stack is gone. The reset also clears the shared reference, and channels
    // that are not in the list stay empty.
    Reset();
    std::array<TLiveStacker*, kColorChannels> Stackers{};
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Channels & ChannelBit(TColorChannel(c))) Stackers[size_t(c)] = GetChannel(TColorChannel(c));
    // Each channel loads on its own stack thread; the waits for them run side by side.
    std::array<bool, kColorChannels> Loaded{};
    std::array<std::string, kColorChannels> Errors;
    ForEachChannel(Stackers, [&](int32_t c) {
        try {
            Loaded[size_t(c)] = Stackers[size_t(c)]->LoadState(ChannelFileName(FileName, TColorChannel(c)),
                                                               Errors[size_t(c)]);
        } catch (const std::exception& E) {
            Errors[size_t(c)] = E.what();
        }
    });
    // Only the first failed channel is reported, with the text its own thread left in Errors.
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (Stackers[size_t(c)] && !Loaded[size_t(c)]) {
            // A mix of loaded and empty channels would be no stack of one sky: all go.
            Reset();
            ErrorText =
                fmt::sprintf(Translate("channel %s: %s"), ChannelName(TColorChannel(c)), Errors[size_t(c)]);
            return false;
        }
    // The first channel's reference becomes the one that later channels and new frames meet.
    for (TLiveStacker* S : Stackers)
        if (S) {
            // The first loaded channel in L, R, G, B order supplies it: L if present, R for a set
            // of R, G and B. Reset cleared the shared reference above, so it has to be set again
            // here.
            TStarArray Stars, Measured;
            S->GetRefStars(Stars);
            S->GetRefMeasured(Measured);
            FSharedRef->SetStars(Stars, Measured);
            break;
        }
    return true;
}
