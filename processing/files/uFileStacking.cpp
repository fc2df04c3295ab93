// Feeding a file list through the live stackers, one file at a time, with a log line for every
// file that does not make it into the stack.
#include "files/uFileStacking.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <thread>

#include "uFitsReader.h"
#include "uTranslate.h"

namespace {

// Longest wait for the stacker, in milliseconds: two minutes. It applies anew to each file and
// once more before the result is taken. Running out after a file adds a log line and the run goes
// on; running out at the end leaves the run without a result.
constexpr int32_t kIdleWaitMs = 120000;

// The stacker's status of a frame it turned down.
bool IsRejection(const std::string& Message) {
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test
    // that does not search the whole message. The prefix is the translated text, so it matches
    // only messages built in the same language.
    return Message.rfind(Translate("Rejected: "), 0) == 0;
}

// Info.Channel is used without asking HasChannel, so callers see to that first: FilterKey tests
// the flag, and the colour path lets only files with a channel through SelectFiles.
std::string Letter(const TColorFileInfo& Info) {
    return ChannelName(TColorChannel(Info.Channel));
}

// Logs the files with a note and answers the indexes of the files that take part.
std::vector<int32_t> SelectFiles(const TColorFileInfos& Infos, bool NeedChannel,
                                 std::vector<std::string>& Log) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < Infos.size(); ++i) {
        const TColorFileInfo& f = Infos[i];
        // The note is tested before the tick, so a file with a note gets its log line even when it
        // is unchecked. Files that are merely unchecked, or lack a needed channel, drop out
        // without a line.
        if (!f.Note.empty()) {
            Log.push_back(FileNameOnly(f.FileName) + ": " + f.Note + Translate(", skipped"));
            continue;
        }
        if (f.Use && (!NeedChannel || f.HasChannel)) out.push_back(int32_t(i));
    }
    return out;
}

// The reference must have the size most frames have: a sharpest frame of another size would
// make every other frame "differ from the reference". Files of another size are logged and left
// out; files of unknown size stay (the stacker judges them).
void DropOddSizes(const TColorFileInfos& Infos, std::vector<int32_t>& List, std::vector<std::string>& Log) {
    int32_t w = 0, h = 0;
    // With no known size there is nothing to compare against, and the list stays as it is.
    if (!CommonFrameSize(Infos, List, w, h)) return;
    std::vector<int32_t> kept;
    for (int32_t i : List) {
        const TColorFileInfo& f = Infos[size_t(i)];
        // Both sides must be known to count as different. With a common size of 3000 × 2000, a
        // file of 1500 × 1000 is logged and dropped, while one of 0 × 0 is kept. The order of the
        // kept files does not change.
        if (f.Width >= 1 && f.Height >= 1 && (f.Width != w || f.Height != h))
            Log.push_back(FileNameOnly(f.FileName) + ": " +
                          fmt::sprintf(Translate("frame size differs from the reference (%d × %d instead of "
                                                 "%d × %d), skipped"),
                                       f.Width, f.Height, w, h));
        else
            kept.push_back(i);
    }
    List = std::move(kept);
}

// The position in List of the entry with the smallest FWHM that is a number (the first on ties),
// -1 without any.
int32_t SharpestOf(const TColorFileInfos& Infos, const std::vector<int32_t>& List) {
    int32_t best = -1;
    for (size_t k = 0; k < List.size(); ++k) {
        const double f = Infos[size_t(List[k])].Fwhm;
        // NaN stands for a file without a measured FWHM. It has to be skipped explicitly: as the
        // first candidate it would stay best for good, since no comparison with NaN is true.
        if (std::isnan(f)) continue;
        // best is a position in List, not an index into Infos, hence the double lookup. For List
        // {4, 7, 9} with FWHM NaN, 2.1 and 2.1 the answer is 1, because the strict comparison
        // keeps the earlier of two equals.
        if (best < 0 || f < Infos[size_t(List[size_t(best)])].Fwhm) best = int32_t(k);
    }
    return best;
}

// The steps every file goes through: load, calibrate, hand in, wait. Failures are logged with
// the file's name and leave the frame out.
class TFileFeeder {
public:
    // Log is held by reference and Calibration as a plain pointer, so both must outlive the
    // feeder. A null Calibration means the frames are stacked as loaded. FFrame is one buffer
    // reused for every file.
    TFileFeeder(std::vector<std::string>& Log, TCalibration* Calibration)
        : FLog(Log), FCalibration(Calibration) {}

    // False when the file was not handed to the stacker.
    template <class TLoaded, class TWait>
    bool Feed(const TColorFileInfo& Info, const TLoaded& HandIn, const TWait& WaitIdle) {
        const std::string name = FileNameOnly(Info.FileName);
        // Loading, calibration, handing in and waiting share one handler, so an exception from one
        // file costs that file alone and the caller's loop carries on with the next.
        try {
            LoadImageFile(Info.FileName, FFrame);
            // A master that does not fit has been left out of the frame while the other was
            // applied: such a frame would carry the dark or flat pattern into the stack.
            if (FCalibration && !FCalibration->Apply(FFrame)) {
                FLog.push_back(name + Translate(": calibration size does not match, frame skipped"));
                return false;
            }
            FFrame.StartTick = 0;
            HandIn(FFrame);
            // A wait that ran out is still answered with true below: the frame is already with the
            // stacker and may yet be added, so the file must not be reported as not handed in.
            if (!WaitIdle()) FLog.push_back(name + Translate(": processing could not keep up"));
            return true;
        } catch (const std::exception& e) {
            FLog.push_back(name + ": " + e.what());
            return false;
        }
    }

private:
    std::vector<std::string>& FLog;
    TCalibration* FCalibration;
    TQXFrame FFrame;
};

// The interrupted line, or the final progress report.
void FinishRun(bool Interrupted, int32_t HandedIn, int32_t Count, std::vector<std::string>& Log,
               const TFileStackProgress& Progress) {
    // HandedIn is the caller's loop index at the break, so it counts the files the loop got past,
    // including those that failed to load. Only an uninterrupted run sends the closing report,
    // with the count as position and an empty name; its answer is ignored because nothing is left
    // to stop.
    if (Interrupted)
        Log.push_back(fmt::sprintf(
            TranslatePlural("Interrupted after %d of %d file – stacked only from frames accepted so far.",
                            "Interrupted after %d of %d files – stacked only from frames accepted so far.",
                            Count),
            HandedIn, Count));
    else if (Progress)
        Progress(Count, Count, std::string());
}

// The callers read this before and after feeding a file or a sequence; a count that has not risen
// is how they notice that a frame was not taken.
int32_t StackerFrames(TStackerBase& Stacker) {
    TStackStatus st;
    Stacker.GetStatus(st);
    return st.Frames;
}

std::string ChannelRejection(TColorStacker& Stacker, TColorChannel Channel) {
    // The colour stacker may have no live stacker for a channel. That case, like a status that is
    // no rejection, gives an empty string, which callers read as no reason known.
    TLiveStacker* s = Stacker.ChannelStacker(Channel);
    if (!s) return {};
    TStackStatus st;
    s->GetStatus(st);
    return IsRejection(st.Message) ? st.Message : std::string();
}

} // namespace

bool CommonFrameSize(const TColorFileInfos& Infos, const std::vector<int32_t>& List, int32_t& Width,
                     int32_t& Height) {
    std::vector<std::pair<std::pair<int32_t, int32_t>, int32_t>> counts; // in order of first appearance
    for (int32_t i : List) {
        const TColorFileInfo& f = Infos[size_t(i)];
        // A file of unknown size must not vote, or a list of mostly unmeasured files would elect 0
        // × 0 as the common size.
        if (f.Width < 1 || f.Height < 1) continue;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == std::make_pair(f.Width, f.Height); });
        if (it == counts.end())
            counts.push_back({{f.Width, f.Height}, 1});
        else
            ++it->second;
    }
    if (counts.empty()) return false;
    auto best = counts.begin();
    // Only a strictly larger count replaces the leader. Sizes met in the order A, B, B, A count
    // two each, and A wins because it was met first. Width and Height are written only on success.
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    Width = best->first.first;
    Height = best->first.second;
    return true;
}

bool CaptureOrderAfter(const TColorFileInfo& A, const TColorFileInfo& B) {
    // The dates are compared as text, which gives time order as long as they are written alike
    // with the year first. An empty date sorts before any other. Equal date and name answer false
    // both ways, as a strict ordering must.
    if (A.DateObs != B.DateObs) return A.DateObs > B.DateObs;
    return A.FileName > B.FileName;
}

std::string FilterKey(const TColorFileInfo& Info) {
    const std::string f = TrimText(Info.Filter);
    // A file with only a channel gets the letter as its key, so it counts as the same filter as a
    // file whose header text is that letter.
    if (f.empty() && Info.HasChannel) return Letter(Info);
    return f;
}

bool WaitStackerIdle(TLiveStacker& Stacker, int32_t Ms) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Idle is tested before the time, so even a limit of 0 ms succeeds on a stacker that has
        // nothing to do.
        if (Stacker.IsIdle()) return true;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(Ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool BuildSequences(const TColorFileInfos& Infos, const std::vector<int32_t>& Candidates,
                    TColorChannelSet& ChannelSet, std::vector<int32_t>& Order,
                    std::vector<std::string>& Log) {
    ChannelSet = 0;
    Order.clear();
    // The set comes from the files present: red, green and blue are demanded below, while any
    // other channel takes part as soon as one candidate has it, and every sequence must then
    // contain it.
    for (int32_t i : Candidates)
        ChannelSet |= ChannelBit(TColorChannel(Infos[size_t(i)].Channel));
    for (TColorChannel c : {ccR, ccG, ccB})
        if (!(ChannelSet & ChannelBit(c))) {
            Log.push_back(Translate("Sequence: frames of channel ") + ChannelName(c) +
                          Translate(" are missing – cannot stack by sequences."));
            // The check ends at the first missing channel, so with red frames alone the log names
            // green and not blue.
            return false;
        }
    std::vector<TColorChannel> channels;
    // Ascending channel number is also the order of the files inside every sequence.
    for (int32_t c = 0; c < kColorChannels; ++c)
        if (ChannelSet & ChannelBit(TColorChannel(c))) channels.push_back(TColorChannel(c));
    const size_t n = channels.size();

    // Exposures are compared as whole milliseconds, since equal settings may differ slightly as
    // floating point numbers: 29.9996 s and 30 s both become 30000.
    const auto msOf = [&](int32_t i) { return std::llround(Infos[size_t(i)].Exposure * 1000.0); };
    std::vector<long long> exposures;
    for (int32_t i : Candidates)
        if (std::find(exposures.begin(), exposures.end(), msOf(i)) == exposures.end())
            exposures.push_back(msOf(i));

    std::vector<std::vector<int32_t>> sequences;
    for (long long ms : exposures) {
        std::vector<std::vector<int32_t>> lists(n);
        // SIZE_MAX is the neutral start for a minimum. It never survives, because at least the
        // three colours are looped over.
        size_t total = 0, complete = SIZE_MAX;
        std::string counts;
        for (size_t c = 0; c < n; ++c) {
            std::vector<int32_t>& l = lists[c];
            for (int32_t i : Candidates) {
                if (Infos[size_t(i)].Channel != channels[c] || msOf(i) != ms) continue;
                size_t p = l.size();
                // Insertion sort from the back of the list: step over files captured later, then
                // insert. Files that compare equal keep the order of the candidates.
                while (p > 0 && CaptureOrderAfter(Infos[size_t(l[p - 1])], Infos[size_t(i)]))
                    --p;
                l.insert(l.begin() + std::ptrdiff_t(p), i);
            }
            total += l.size();
            complete = std::min(complete, l.size());
            counts += fmt::sprintf("%s %d  ", ChannelName(channels[c]), int32_t(l.size()));
        }
        std::string line = fmt::sprintf(Translate("Sequence %s s: %s→ complete %d"),
                                        fmt::sprintf("%.6g", double(ms) / 1000.0), counts, int32_t(complete));
        // Each complete sequence uses n frames and the rest is extra. With 5, 4, 4 and 3 frames in
        // four channels, total is 16 and complete is 3, so 16 - 12 = 4 frames are skipped.
        if (total > n * complete)
            line += fmt::sprintf(TranslatePlural(", %d extra frame skipped", ", %d extra frames skipped",
                                                 int64_t(total - n * complete)),
                                 int32_t(total - n * complete));
        Log.push_back(line);
        // The j-th frame of every channel by capture order makes up sequence j. An exposure that
        // lacks a channel has complete 0 and adds none.
        for (size_t j = 0; j < complete; ++j) {
            std::vector<int32_t> seq;
            for (size_t c = 0; c < n; ++c)
                seq.push_back(lists[c][j]);
            sequences.push_back(std::move(seq));
        }
    }
    if (sequences.empty()) {
        Log.push_back(
            Translate("Sequence: no complete sequence (each channel needs a frame of the same exposure)."));
        return false;
    }
    size_t ref = 0;
    int32_t refFile = -1;
    for (size_t s = 0; s < sequences.size(); ++s)
        for (int32_t i : sequences[s]) {
            const double f = Infos[size_t(i)].Fwhm;
            // The sharpest frame over all sequences decides. If no frame has a measured FWHM,
            // refFile stays -1, ref stays 0 and the first sequence leads without a log line.
            if (!std::isnan(f) && (refFile < 0 || f < Infos[size_t(refFile)].Fwhm)) {
                refFile = i;
                ref = s;
            }
        }
    if (refFile >= 0) {
        const TColorFileInfo& r = Infos[size_t(refFile)];
        Log.push_back(fmt::sprintf(Translate("Reference: sequence with frame %s (%s, FWHM %.2f px)"),
                                   FileNameOnly(r.FileName), Letter(r), r.Fwhm));
    }
    // The reference sequence moves to the front as a whole and the others follow in their order,
    // so every block of n entries remains one sequence. The feeding loop relies on that.
    Order = sequences[ref];
    for (size_t s = 0; s < sequences.size(); ++s)
        if (s != ref) Order.insert(Order.end(), sequences[s].begin(), sequences[s].end());
    return true;
}

bool ColorStackFromFiles(const TColorFileInfos& Infos, const TLiveStackSettings& Settings,
                         const TColorStackOptions& Options, bool BySequences, TQXFrame& Result,
                         std::vector<std::string>& Log, const TFileStackProgress& Progress,
                         TCalibration* Calibration, TFileStackTotals* Totals) {
    std::vector<int32_t> candidates = SelectFiles(Infos, true, Log);
    // Odd sizes go before the sequences are built; dropped later, they would leave gaps in
    // sequences already counted as complete.
    DropOddSizes(Infos, candidates, Log);
    std::vector<int32_t> order;
    TColorChannelSet set = 0;
    // The number of channels in a sequence; 0 means that files are stacked independently of each
    // other.
    int32_t n = 0;
    if (BySequences) {
        if (!BuildSequences(Infos, candidates, set, order, Log)) return false;
        for (int32_t c = 0; c < kColorChannels; ++c)
            if (set & ChannelBit(TColorChannel(c))) ++n;
    } else {
        order = candidates;
        const int32_t sharp = SharpestOf(Infos, order);
        if (sharp >= 0) {
            const TColorFileInfo& r = Infos[size_t(order[size_t(sharp)])];
            Log.push_back(fmt::sprintf(Translate("Reference: %s (%s, FWHM %.2f px)"),
                                       FileNameOnly(r.FileName), Letter(r), r.Fwhm));
            // Moves one entry to the front and shifts those before it by one: {a, b, c, d} with
            // sharp 2 becomes {c, a, b, d}.
            std::rotate(order.begin(), order.begin() + sharp, order.begin() + sharp + 1);
        }
    }
    TColorStacker stacker(Settings, Options);
    stacker.Reset();
    if (n >= 1) stacker.SetSequenceChannels(set);
    TFileFeeder feeder(Log, Calibration);
    const int32_t count = int32_t(order.size());
    bool interrupted = false;
    int32_t k = 0, sequence = 0, seqStartFrames = 0;
    for (; k < count; ++k) {
        const TColorFileInfo& f = Infos[size_t(order[size_t(k)])];
        if (Progress && !Progress(k, count, f.FileName)) {
            interrupted = true;
            break;
        }
        // First file of a sequence: with n = 4 that is k = 0, 4, 8 and so on. The frame count
        // noted here is the base for judging the whole sequence after its last file.
        if (n >= 1 && k % n == 0) {
            stacker.ClearArrived();
            seqStartFrames = StackerFrames(stacker);
        }
        const int32_t before = StackerFrames(stacker);
        const bool handed = feeder.Feed(
            f,
            [&](TQXFrame& Frame) {
                // The letter is set directly before the frame is consumed, because neighbouring
                // files may belong to different channels.
                stacker.SetFilter(Letter(f), 0);
                stacker.Consume(Frame);
            },
            [&] { return stacker.WaitIdle(kIdleWaitMs); });
        if (n == 0) {
            // A file that was not handed in already has its log line, and the channel's status
            // would still be about an earlier frame.
            if (handed && StackerFrames(stacker) <= before) {
                const std::string why = ChannelRejection(stacker, TColorChannel(f.Channel));
                if (!why.empty()) Log.push_back(FileNameOnly(f.FileName) + ": " + why);
            }
        } else if ((k + 1) % n == 0) {
            ++sequence;
            // A sequence counts as taken only if all n of its frames were added. This is judged at
            // its last file even when one of them failed to load.
            if (StackerFrames(stacker) - seqStartFrames < n) {
                std::string reasons;
                for (int32_t c = 0; c < kColorChannels; ++c) {
                    if (!(set & ChannelBit(TColorChannel(c)))) continue;
                    const std::string why = ChannelRejection(stacker, TColorChannel(c));
                    // Channels turned down just because the sequence was incomplete are left out,
                    // so the log shows the reasons that started the rejection.
                    if (!why.empty() &&
                        why.find(Translate("incomplete filter sequence")) == std::string::npos)
                        reasons += "  " + ChannelName(TColorChannel(c)) + ": " + why;
                }
                // Steps back to the sequence's first file: with n = 4 and k = 7 that is entry 4.
                const TColorFileInfo& first = Infos[size_t(order[size_t(k + 1 - n)])];
                Log.push_back(fmt::sprintf(Translate("Sequence %d (%s…) rejected entirely.%s"), sequence,
                                           FileNameOnly(first.FileName), reasons));
            }
        }
    }
    bool ok = false;
    // An interrupted run comes here too and yields the stack so far. If the stacker does not
    // become idle in time, Result is not taken and Totals is not written.
    if (stacker.WaitIdle(kIdleWaitMs)) {
        TStackStatus st;
        stacker.GetStatus(st);
        // Only the first line of the status goes into the log; without a line break find_first_of
        // gives npos and substr keeps the whole text.
        Log.push_back(Translate("In stack: ") + st.Message.substr(0, st.Message.find_first_of("\r\n")));
        ok = stacker.TakeResult(Result) && Result.Width >= 1;
        if (Totals) *Totals = {st.Frames, st.TotalExposure};
    }
    FinishRun(interrupted, k, count, Log, Progress);
    return ok;
}

bool MonoStackFromFiles(const TColorFileInfos& Infos, const TLiveStackSettings& Settings, TQXFrame& Result,
                        std::vector<std::string>& Log, std::string& FilterText,
                        const TFileStackProgress& Progress, TCalibration* Calibration,
                        TFileStackTotals* Totals) {
    FilterText.clear();
    std::vector<int32_t> order = SelectFiles(Infos, false, Log);
    DropOddSizes(Infos, order, Log);
    // Besides the log line, this guarantees at least one key below, which keys.begin() needs.
    if (order.empty()) {
        Log.push_back(Translate("Mono stack: no file to stack."));
        return false;
    }
    // Keys compared without regard to case; the first spelling met is the one shown.
    std::map<std::string, std::string> keys;
    for (int32_t i : order) {
        const std::string key = FilterKey(Infos[size_t(i)]);
        // emplace leaves an existing entry alone: "Ha" followed by "HA" gives the single key "ha",
        // shown as "Ha".
        keys.emplace(AsciiLowerCase(key), key);
    }
    if (keys.size() > 1) {
        std::string list;
        // The map is sorted by the lower-case key, so files without a filter, having an empty key,
        // are named first.
        for (const auto& [lower, key] : keys)
            list += (list.empty() ? "" : ", ") + (key.empty() ? Translate("(no filter)") : key);
        Log.push_back(Translate("Mono stack: note, the frames have different filters (") + list +
                      Translate(") – they are stacked into one stack."));
    } else {
        FilterText = keys.begin()->second;
    }
    const int32_t sharp = SharpestOf(Infos, order);
    if (sharp >= 0) {
        const TColorFileInfo& r = Infos[size_t(order[size_t(sharp)])];
        Log.push_back(
            fmt::sprintf(Translate("Reference: %s (FWHM %.2f px)"), FileNameOnly(r.FileName), r.Fwhm));
        std::rotate(order.begin(), order.begin() + sharp, order.begin() + sharp + 1);
    }
    TLiveStacker stacker(Settings);
    stacker.Reset();
    TFileFeeder feeder(Log, Calibration);
    const int32_t count = int32_t(order.size());
    bool interrupted = false;
    int32_t k = 0;
    for (; k < count; ++k) {
        const TColorFileInfo& f = Infos[size_t(order[size_t(k)])];
        if (Progress && !Progress(k, count, f.FileName)) {
            interrupted = true;
            break;
        }
        const int32_t before = StackerFrames(stacker);
        const bool handed = feeder.Feed(
            f, [&](TQXFrame& Frame) { stacker.Consume(Frame); },
            [&] { return WaitStackerIdle(stacker, kIdleWaitMs); });
        // The feeder has logged the failure, and the stacker's status would still describe the
        // frame before.
        if (!handed) continue;
        TStackStatus st;
        stacker.GetStatus(st);
        // Both signs are required: the count has not risen and the status is a rejection. A frame
        // still being worked on after a wait that ran out is therefore not logged as rejected.
        if (st.Frames <= before && IsRejection(st.Message))
            Log.push_back(FileNameOnly(f.FileName) + ": " + st.Message);
    }
    bool ok = false;
    if (WaitStackerIdle(stacker, kIdleWaitMs)) {
        TStackStatus st;
        stacker.GetStatus(st);
        Log.push_back(fmt::sprintf(
            TranslatePlural("In stack: %d frame, rejected %d", "In stack: %d frames, rejected %d", st.Frames),
            st.Frames, st.Rejected));
        ok = stacker.TakeResult(Result) && Result.Width >= 1;
        if (Totals) *Totals = {st.Frames, st.TotalExposure};
    }
    FinishRun(interrupted, k, count, Log, Progress);
    return ok;
}
