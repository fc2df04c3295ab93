// libFuzzer target: any text read as a sequence file gives a sequence within the reading clamps,
// whose plan is refused or built with exactly the blocks and frames counted beforehand, and which
// reads back unchanged from what it writes.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sequence/uSequence.h"
#include "uIniFiles.h"

namespace {

void Check(bool Ok, const char* What) {
    if (!Ok) {
        std::fprintf(stderr, "invariant broken: %s\n", What);
        std::abort();
    }
}

void CheckClamps(const TSequence& S) {
    const TSeqOptions& o = S.Options;
    Check(o.Repeats >= 1 && o.Repeats <= 1000, "Repeats");
    Check(o.FlatTarget >= 0.05 && o.FlatTarget <= 0.95, "FlatTarget");
    Check(o.RecenterMin >= 0 && std::isfinite(o.RecenterMin), "RecenterMin");
    Check(o.DitherEvery >= 0 && o.DitherPx >= 0 && std::isfinite(o.DitherPx), "Dither");
    Check(o.SettleSec >= 0 && std::isfinite(o.SettleSec), "SettleSec");
    Check(o.FlatSkyMaxExp >= 0.001 && std::isfinite(o.FlatSkyMaxExp), "FlatSkyMaxExp");
    Check(o.CoolWaitMin >= 0 && o.CoolWaitMin <= 240, "CoolWaitMin");
    Check(o.FlipOffsetMin >= -30 && o.FlipOffsetMin <= 60, "FlipOffsetMin");
    Check(o.StartAt >= 0 && o.StartAt < 1 && o.StopAt >= 0 && o.StopAt < 1, "clock times");
    Check(S.Steps.size() <= 1000 && S.Targets.size() <= 1000, "list sizes");
    for (const auto& s : S.Steps) {
        Check(s.Count >= 0 && s.Count <= kSeqMaxCount, "Count");
        Check(s.Exposure >= 0 && s.Exposure <= kSeqMaxExposure, "Exposure");
        Check(s.Gain >= -1 && s.Offset >= -1 && s.Bin >= 0, "Gain/Offset/Bin");
    }
    for (const auto& t : S.Targets)
        Check(t.MinAlt >= -10 && t.MinAlt <= 89, "MinAlt");
}

bool SameStep(const TSeqStep& A, const TSeqStep& B) {
    return A.Enabled == B.Enabled && A.Type == B.Type && A.Filter == B.Filter && A.Exposure == B.Exposure &&
           A.Count == B.Count && A.Gain == B.Gain && A.Offset == B.Offset && A.Bin == B.Bin;
}

bool SameTarget(const TSeqTarget& A, const TSeqTarget& B) {
    return A.Enabled == B.Enabled && A.Name == B.Name && A.CoordRA == B.CoordRA && A.CoordDec == B.CoordDec &&
           A.MinAlt == B.MinAlt && A.FromOn == B.FromOn && FormatHHNN(A.From) == FormatHHNN(B.From) &&
           A.TillOn == B.TillOn && FormatHHNN(A.Till) == FormatHHNN(B.Till);
}

// The options compare as written (one small section); steps and targets field by field, since
// writing a thousand sections into one ini is slow under the sanitizers.
bool Same(const TSequence& A, const TSequence& B) {
    if (A.Steps.size() != B.Steps.size() || A.Targets.size() != B.Targets.size()) return false;
    for (size_t i = 0; i < A.Steps.size(); ++i)
        if (!SameStep(A.Steps[i], B.Steps[i])) return false;
    for (size_t i = 0; i < A.Targets.size(); ++i)
        if (!SameTarget(A.Targets[i], B.Targets[i])) return false;
    TSequence a, b;
    a.Options = A.Options;
    b.Options = B.Options;
    TQxMemIniFile ia(""), ib("");
    a.SaveToIni(ia, "Sequence");
    b.SaveToIni(ib, "Sequence");
    return ia.GetStrings() == ib.GetStrings();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string name = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/fuzz_sequence." + std::to_string(::getpid()) + ".zqseq";
    }();
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        std::fwrite(Data, 1, Size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    TSequence seq;
    try {
        seq.LoadFromFile(name);
    } catch (const Exception&) {
        return 0;
    }
    CheckClamps(seq);

    const int64_t blocks = seq.PlanBlockCount();
    // Plans near the cap take a second each under the sanitizers: the unit tests build one at the
    // cap, the fuzzer checks the smaller ones and the refusal of the larger ones.
    if (blocks > 200000 && blocks <= kSeqMaxPlanBlocks) return 0;
    TSeqPlan plan;
    const bool built = seq.BuildPlan(plan);
    Check(built == (blocks <= kSeqMaxPlanBlocks), "plan refusal");
    if (built) {
        Check(int64_t(plan.size()) == blocks, "block count");
        int64_t frames = 0;
        for (const auto& b : plan) {
            Check(b.Count > 0 && b.StepIndex >= 0 && size_t(b.StepIndex) < seq.Steps.size(), "block");
            frames += b.Count;
        }
        Check(frames == seq.TotalFrames(), "frame total");
    } else {
        Check(plan.empty(), "refused plan is empty");
    }

    // What is written reads back as the same sequence.
    TQxMemIniFile ini("");
    seq.SaveToIni(ini, "Sequence");
    TSequence again;
    again.LoadFromIni(ini, "Sequence");
    Check(Same(seq, again), "round trip");
    return 0;
}
