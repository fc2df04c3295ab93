/*
 * Turns a sequence of steps, targets and options into an ordered plan of blocks, and moves that
 * sequence to and from ini text. PutSequence holds the one list of keys to write and feeds either
 * a live ini object or a text buffer; LoadFromIni reads the same keys back and brings numbers into
 * range, so a key added on one side needs its twin on the other. SetShape predicts by arithmetic
 * how many blocks BuildPlan will make, so the size limit is tested before any block exists, and
 * the two must follow the same merging rules. The rest parses and formats times, durations,
 * coordinates and horizon lines, with failures handled by a default or a false result.
 */
#include "sequence/uSequence.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include "uAstroMath.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of TSeqFrameType, so the order must follow the enum. The words are
// also stored in sequence files and matched by ParseFrameType: changing one makes steps saved with
// the old word load as light steps.
const char* const kTypeWords[4] = {"Light", "Dark", "Flat", "Bias"};
const char* const kImageTyp[4] = {"Light Frame", "Dark Frame", "Flat Field", "Bias Frame"};
// Indexed by the dither mode for writing and searched without regard to case for reading, so both
// the order and the spelling are part of the file format.
const char* const kDitherWords[3] = {"Auto", "GoTo", "Pulse"};

// N counts from 1: the first step of "Sequence" lives in "Sequence.Step1", and callers pass their
// 0-based index plus one.
std::string StepSection(const std::string& S, size_t N) {
    return S + ".Step" + std::to_string(N);
}
std::string TargetSection(const std::string& S, size_t N) {
    return S + ".Target" + std::to_string(N);
}

// Integers are read in 64 bits so that a huge value clamps instead of falling back to the
// default.
int32_t ReadClampedInt(const TQxCustomIniFile& Ini, const std::string& S, const std::string& Key,
                       int32_t Default, int64_t Lo, int64_t Hi) {
    const int64_t v = Ini.ReadInt64(S, Key, Default);
    // The narrowing cannot lose bits as long as callers keep Lo and Hi within the 32-bit range.
    // The default is clamped as well.
    return int32_t(std::clamp(v, Lo, Hi));
}

// The ini reader accepts "nan" and "inf"; neither is a usable setting.
double ReadFinite(const TQxCustomIniFile& Ini, const std::string& S, const std::string& Key, double Default) {
    const double v = Ini.ReadFloat(S, Key, Default);
    return std::isfinite(v) ? v : Default;
}

double ReadClampedFloat(const TQxCustomIniFile& Ini, const std::string& S, const std::string& Key,
                        double Default, double Lo, double Hi) {
    // The finite check has to come first: NaN compares false with both limits, so std::clamp would
    // hand it straight through.
    return std::clamp(ReadFinite(Ini, S, Key, Default), Lo, Hi);
}

double ReadAtLeast(const TQxCustomIniFile& Ini, const std::string& S, const std::string& Key, double Default,
                   double Lo) {
    return std::max(ReadFinite(Ini, S, Key, Default), Lo);
}

TDateTime ReadHHNN(const TQxCustomIniFile& Ini, const std::string& S, const std::string& Key,
                   TDateTime Default) {
    // A missing key reads as an empty text, which has no colon, so ParseHHNN answers with the
    // default; a malformed time ends the same way.
    return ParseHHNN(Ini.ReadString(S, Key, ""), Default);
}

// Accepts a whole number with blanks around it and nothing else, and writes Value only on success.
// "7x" fails because the parse stops before the end of the text, and 60 fails where Hi is 59.
bool ParseSmallInt(const std::string& Text, int Lo, int Hi, int& Value) {
    const std::string t = TrimText(Text);
    if (t.empty()) return false;
    int v = 0;
    const char* b = t.data();
    // std::from_chars takes a minus sign but not a plus, so the plus is stepped over by hand. A
    // lone "+" then has no digits left and fails.
    if (*b == '+') ++b;
    const auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v < Lo || v > Hi) return false;
    Value = v;
    return true;
}

// Appends a block, merging it into the previous one of the same step and set.
void AddBlock(TSeqPlan& Plan, int32_t Step, int32_t Count, int32_t Repeat) {
    // Comparing the set number keeps sets apart: one step repeated three times gives three blocks,
    // not one long one, although the step never changes.
    if (!Plan.empty() && Plan.back().StepIndex == Step && Plan.back().Repeat == Repeat) {
        Plan.back().Count += Count;
        return;
    }
    // The -1 means no target. BuildPlan fills in a target index later, when it copies light blocks
    // for each target.
    Plan.push_back({Step, Count, Repeat, -1});
}

// Light blocks are counted apart because they are multiplied by the number of targets, while the
// other blocks run once per set.
struct TSetShape {
    int64_t LightBlocks = 0; // blocks of one set whose step is a light step
    int64_t OtherBlocks = 0;
};

// Blocks of one set of the base plan. In rotate order level k holds every active step whose
// count is at least k, in list order; blocks merge only across a level boundary, which needs a
// level of one step. With m the second-largest count, levels 1..m give sum(min(Count, m))
// blocks and the levels above m (one step, j) one more block unless j also ended level m.
TSetShape SetShape(const TSequence& Seq) {
    TSetShape shape;
    std::vector<int32_t> active;
    for (size_t i = 0; i < Seq.Steps.size(); ++i)
        if (StepIsActive(Seq.Steps[i])) active.push_back(int32_t(i));
    if (active.empty()) return shape;
    auto add = [&](int32_t step, int64_t n) {
        (Seq.Steps[size_t(step)].Type == sfLight ? shape.LightBlocks : shape.OtherBlocks) += n;
    };
    // In list order each active step is exactly one block, whatever its count.
    if (Seq.Options.Order != soRotate) {
        for (int32_t j : active)
            add(j, 1);
        return shape;
    }
    // A tie leaves top at the earlier step, but it also makes m equal to k, so the single-step
    // tail below does not arise then.
    int32_t top = -1; // first step with the largest count
    int32_t k = 0, m = 0;
    for (int32_t j : active) {
        const int32_t c = Seq.Steps[size_t(j)].Count;
        if (c > k) {
            // The former largest count becomes the second largest when a bigger one turns up; this
            // holds because k is never below m.
            m = k;
            k = c;
            top = j;
        } else {
            m = std::max(m, c);
        }
    }
    // Counts A=3, B=1, C=2 give m=2 and 2+1+2=5 blocks for the first two levels: A B C, A C. The
    // third level is A alone.
    for (int32_t j : active)
        add(j, std::min(Seq.Steps[size_t(j)].Count, m));
    // In the example above level 2 ends with C, so the lone A adds a sixth block. With A=1, B=3
    // level 1 already ends with B, the tail merges into it and the total stays 2. With a single
    // active step m is 0, nothing has been counted yet and the tail is its only block.
    if (k > m) {
        int32_t lastAtM = -1;
        for (int32_t j : active)
            if (Seq.Steps[size_t(j)].Count >= m) lastAtM = j;
        if (m == 0 || lastAtM != top) add(top, 1);
    }
    return shape;
}

int32_t UsableTargets(const TSequence& Seq) {
    int32_t n = 0;
    for (const auto& t : Seq.Targets)
        n += TargetIsUsable(t) ? 1 : 0;
    return n;
}

} // namespace

TSeqStep DefaultStep() {
    return TSeqStep{};
}
TSeqTarget DefaultTarget() {
    return TSeqTarget{};
}
TSeqOptions DefaultOptions() {
    return TSeqOptions{};
}

// The returned index is valid until a step before it is deleted or steps are swapped.
int32_t TSequence::AddStep(const TSeqStep& Step) {
    Steps.push_back(Step);
    return int32_t(Steps.size()) - 1;
}

// An index outside the list is ignored.
void TSequence::DeleteStep(int32_t Index) {
    if (Index >= 0 && size_t(Index) < Steps.size()) Steps.erase(Steps.begin() + Index);
}

// Swaps two steps rather than shifting those between, so a Delta beyond 1 or -1 does not keep the
// others in order. Returns where the step now is, which is the old Index when the move would leave
// the list.
int32_t TSequence::MoveStep(int32_t Index, int32_t Delta) {
    // The sum is made in 64 bits so that an extreme Delta cannot overflow before the range test.
    const int64_t to = int64_t(Index) + Delta;
    const int64_t n = int64_t(Steps.size());
    if (Index < 0 || Index >= n || to < 0 || to >= n) return Index;
    std::swap(Steps[size_t(Index)], Steps[size_t(to)]);
    return int32_t(to);
}

// Gives the size of the plan without building it. With 2 repeats, 4 usable targets, 3 light blocks
// and 1 other block per set it is 2 * (3 * 4 + 1) = 26. With no usable target the light blocks
// still count once.
int64_t TSequence::PlanBlockCount() const {
    const TSetShape shape = SetShape(*this);
    const int64_t repeats = std::max<int32_t>(Options.Repeats, 1);
    const int64_t targets = std::max<int32_t>(UsableTargets(*this), 1);
    return repeats * (shape.LightBlocks * targets + shape.OtherBlocks);
}

// Returns false, with Plan empty, when the plan would exceed the limit. A sequence without active
// steps is no failure: it returns true and an empty plan, so callers must tell the two apart by
// the result.
bool TSequence::BuildPlan(TSeqPlan& Plan) const {
    Plan.clear();
    const int64_t blocks = PlanBlockCount();
    if (blocks > kSeqMaxPlanBlocks) return false;
    // The base plan knows nothing of targets; it holds all sets one after the other, and the
    // targets are applied to it afterwards.
    TSeqPlan base;
    std::vector<int32_t> active;
    for (size_t i = 0; i < Steps.size(); ++i)
        if (StepIsActive(Steps[i])) active.push_back(int32_t(i));
    const int32_t repeats = std::max<int32_t>(Options.Repeats, 1);
    for (int32_t r = 1; r <= repeats; ++r) {
        if (Options.Order != soRotate) {
            for (int32_t j : active)
                AddBlock(base, j, Steps[size_t(j)].Count, r);
            continue;
        }
        // Level by level, dropping the steps whose count is used up, so the work is linear in
        // the blocks made; the levels above the second-largest count are one step and one block.
        std::vector<int32_t> live = active;
        int32_t level = 0;
        // At least two steps take turns here, one frame each per level. The loop stops when one or
        // none is left, so a step with a huge count does not cost one pass per frame.
        while (live.size() > 1) {
            ++level;
            for (int32_t j : live)
                AddBlock(base, j, 1, r);
            // A step leaves once its count equals the level just made. Steps with equal counts
            // leave together, which can empty the list and skip the tail below.
            std::erase_if(live, [&](int32_t j) { return Steps[size_t(j)].Count <= level; });
        }
        // The level frames already planned are taken off. With counts 1 and 5 the second step has
        // 5 - 1 = 4 frames left, and AddBlock joins them to its block from level 1, giving one
        // block of 5. A step that was alone from the start has level 0 and gets its full count.
        if (live.size() == 1) AddBlock(base, live[0], Steps[size_t(live[0])].Count - level, r);
    }
    const bool targets = UsableTargets(*this) > 0;
    Plan.reserve(size_t(blocks));
    // Without targets the base order stands, so darks or flats stay between the lights where the
    // list puts them.
    if (!targets) {
        Plan = std::move(base);
        return true;
    }
    // Each target gets its light blocks of all sets before the next target starts, which keeps a
    // target's blocks contiguous. The stored index counts unusable targets too, so it can be used
    // on Targets directly.
    for (size_t t = 0; t < Targets.size(); ++t) {
        if (!TargetIsUsable(Targets[t])) continue;
        for (const auto& b : base)
            if (Steps[size_t(b.StepIndex)].Type == sfLight)
                Plan.push_back({b.StepIndex, b.Count, b.Repeat, int32_t(t)});
    }
    // With targets, the other frames move behind all lights and are taken once per set. Two sets
    // of one light and one dark step on two targets give four light blocks, then two dark blocks.
    for (const auto& b : base)
        if (Steps[size_t(b.StepIndex)].Type != sfLight) Plan.push_back(b);
    return true;
}

// Equals the sum of the block counts of a plan, but needs no plan and does not depend on the order
// option. Two sets of 10 lights and 5 darks on 3 targets make 2 * (10 * 3 + 5) = 70 frames.
int64_t TSequence::TotalFrames() const {
    int64_t light = 0, other = 0;
    for (const auto& s : Steps)
        if (StepIsActive(s)) (s.Type == sfLight ? light : other) += s.Count;
    const int64_t targets = std::max<int32_t>(UsableTargets(*this), 1);
    return int64_t(std::max<int32_t>(Options.Repeats, 1)) * (light * targets + other);
}

// Adds up exposure time alone, weighted like TotalFrames; slews, focusing and waits are not in it.
double TSequence::TotalExposure() const {
    double light = 0, other = 0;
    for (const auto& s : Steps)
        if (StepIsActive(s)) (s.Type == sfLight ? light : other) += double(s.Count) * s.Exposure;
    const double targets = std::max<int32_t>(UsableTargets(*this), 1);
    return double(std::max<int32_t>(Options.Repeats, 1)) * (light * targets + other);
}

namespace {

// The sinks of PutSequence: where the keys of a sequence go, in file order, with the erasing of
// old sections before them (Erase; EraseStale: sections S.Step<N> or S.Target<N> from N = From
// on, up to the first number missing), the section the next keys go to (Begin; BeginNumbered
// erases S.Step<N> or S.Target<N> and begins it), and the keys, PutWord for the words and
// times the file writes of its own.
// Numbers and switches come as such, so that a text needs no string of its own for them.

class TIniKeySink {
public:
    explicit TIniKeySink(TQxCustomIniFile& Ini) : FIni(Ini) {}
    void Erase(const std::string& Section) { FIni.EraseSection(Section); }
    // Needed when a list has become shorter: saving 3 steps over 5 starts at Step4 and removes
    // Step4 and Step5, which would otherwise linger in the ini.
    void EraseStale(const std::string& S, size_t From, bool Steps) {
        for (size_t n = From;; ++n) {
            const std::string name = Steps ? StepSection(S, n) : TargetSection(S, n);
            if (!FIni.SectionExists(name)) break;
            FIni.EraseSection(name);
        }
    }
    void Begin(const std::string& Section) { FSection = Section; }
    void BeginNumbered(const std::string& S, bool Step, size_t N) {
        FSection = Step ? StepSection(S, N) : TargetSection(S, N);
        // Clearing the section first drops keys that PutSequence does not write. The current lists
        // rely on this, as EraseStale begins only behind their last entry.
        FIni.EraseSection(FSection);
    }
    void Put(std::string_view Key, std::string_view Value) {
        FIni.WriteString(FSection, std::string(Key), std::string(Value));
    }
    void PutWord(std::string_view Key, std::string_view Value) { Put(Key, Value); }
    void PutInt(std::string_view Key, int32_t Value) { FIni.WriteInteger(FSection, std::string(Key), Value); }
    void PutFloat(std::string_view Key, double Value) { FIni.WriteFloat(FSection, std::string(Key), Value); }
    void PutBool(std::string_view Key, bool Value) { FIni.WriteBool(FSection, std::string(Key), Value); }

private:
    // Borrowed, so the ini object must outlive the sink.
    TQxCustomIniFile& FIni;
    std::string FSection;
};

// The sections of a new file as the ini class writes them: the main section first (it is
// created first and later keys join it), then the numbered ones in the order they are begun,
// each begun once. Nothing is there yet, so erasing is nothing. Numbers are written as the
// ini class writes them.
class TTextKeySink {
public:
    // The main header is written at once, so the main section exists even before its first key.
    // FBuffer is scratch space for IniStoredText, and each result is appended before the next call
    // reuses it.
    explicit TTextKeySink(const std::string& Main) : FMain(Main) {
        FMainText = "[" + std::string(IniStoredText(Main, FBuffer)) + "]\n";
        FRest.reserve(256 * 1024);
    }
    void Erase(const std::string&) {}
    void EraseStale(const std::string&, size_t, bool) {}
    void Begin(const std::string& Section) {
        FOut = &FMainText;
        // Returning to the main section must not repeat its header: PutSequence comes back to it
        // for the target and step counts. Any other name starts a new section in the second text.
        if (Section == FMain) return;
        FOut = &FRest;
        FRest += '[';
        FRest += IniStoredText(Section, FBuffer);
        FRest += "]\n";
    }
    void BeginNumbered(const std::string& S, bool Step, size_t N) {
        FOut = &FRest;
        FRest += '[';
        FRest += IniStoredText(S, FBuffer);
        // Must spell the names just as StepSection and TargetSection do, because the loader looks
        // the sections up by those.
        FRest += Step ? ".Step" : ".Target";
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, N);
        FRest.append(digits, end);
        FRest += "]\n";
    }
    // Free text such as a target name has to pass through IniStoredText, since Line writes its
    // value unchanged.
    void Put(std::string_view Key, std::string_view Value) { Line(Key, IniStoredText(Value, FBuffer)); }
    // A word or time of this file's own ("Light", "22:00"): one line, no blanks at its ends.
    void PutWord(std::string_view Key, std::string_view Value) { Line(Key, Value); }
    void PutInt(std::string_view Key, int32_t Value) {
        // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion cannot run
        // out of room.
        char digits[16];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, Value);
        Line(Key, std::string_view(digits, size_t(end - digits)));
    }
    void PutFloat(std::string_view Key, double Value) { Line(Key, IniFloatToText(Value)); }
    void PutBool(std::string_view Key, bool Value) { Line(Key, Value ? "1" : "0"); }
    // The main section, then the others.
    const std::string& MainText() const { return FMainText; }
    const std::string& OtherText() const { return FRest; }

private:
    void Line(std::string_view Key, std::string_view Value) {
        std::string& out = *FOut;
        out += Key;
        out += '=';
        out += Value;
        out += '\n';
    }
    std::string FMain, FMainText, FRest, FBuffer;
    // Points into this same object, so a copied sink would go on writing into the original. Pass
    // it by reference, as PutSequence does.
    std::string* FOut = &FMainText;
};

// The sink type is a template parameter so that both kinds of output share this list and its
// order. Erasing comes first because Erase would otherwise remove keys just written to the main
// section.
template <class TSink> void PutSequence(const TSequence& Seq, const std::string& S, TSink& Out) {
    Out.Erase(S);
    Out.EraseStale(S, Seq.Steps.size() + 1, true);
    const TSeqOptions& o = Seq.Options;
    Out.Begin(S);
    Out.Put("Target", o.Target);
    Out.Put("FileTemplate", o.FileTemplate);
    Out.PutInt("Repeats", o.Repeats);
    // LoadFromIni takes any word other than "rotate" as step order.
    Out.PutWord("Order", o.Order == soRotate ? "rotate" : "steps");
    Out.PutBool("ConfirmTypeChange", o.ConfirmTypeChange);
    Out.PutBool("CenterAtStart", o.CenterAtStart);
    Out.PutFloat("RecenterMin", o.RecenterMin);
    Out.PutInt("DitherEvery", o.DitherEvery);
    Out.PutFloat("DitherPx", o.DitherPx);
    // The clamp keeps a mode outside the enum from reading past the word table.
    Out.PutWord("DitherMode", kDitherWords[std::clamp<int32_t>(o.DitherMode, 0, 2)]);
    Out.PutFloat("SettleSec", o.SettleSec);
    Out.PutBool("AfAtStart", o.AfAtStart);
    Out.PutBool("AfOnFilter", o.AfOnFilter);
    Out.PutFloat("AfEveryMin", o.AfEveryMin);
    Out.PutFloat("AfTempDelta", o.AfTempDelta);
    Out.PutFloat("AuxExposure", o.AuxExposure);
    Out.PutBool("FlatAuto", o.FlatAuto);
    Out.PutFloat("FlatTarget", o.FlatTarget);
    Out.PutBool("FlatSky", o.FlatSky);
    Out.PutFloat("FlatSkyMaxExp", o.FlatSkyMaxExp);
    Out.PutFloat("FlatSkyWaitMin", o.FlatSkyWaitMin);
    Out.PutBool("AfOnTarget", o.AfOnTarget);
    Out.PutBool("SolveFrames", o.SolveFrames);
    Out.PutBool("GuideOn", o.GuideOn);
    Out.PutBool("HorizonOn", o.HorizonOn);
    Out.Put("Horizon", o.Horizon);
    Out.PutBool("StartAtOn", o.StartAtOn);
    // Written even while its switch is off, so that the chosen time is still there when the user
    // turns the rule on again. The other times and limits follow the same pattern.
    Out.PutWord("StartAt", FormatHHNN(o.StartAt));
    Out.PutBool("StartSunOn", o.StartSunOn);
    Out.PutFloat("StartSunAlt", o.StartSunAlt);
    Out.PutBool("StartTgtOn", o.StartTgtOn);
    Out.PutFloat("StartTgtAlt", o.StartTgtAlt);
    Out.PutBool("StopAtOn", o.StopAtOn);
    Out.PutWord("StopAt", FormatHHNN(o.StopAt));
    Out.PutBool("StopSunOn", o.StopSunOn);
    Out.PutFloat("StopSunAlt", o.StopSunAlt);
    Out.PutBool("StopTgtOn", o.StopTgtOn);
    Out.PutFloat("StopTgtAlt", o.StopTgtAlt);
    Out.PutBool("ParkAtEnd", o.ParkAtEnd);
    Out.PutBool("CoolerOffAtEnd", o.CoolerOffAtEnd);
    Out.PutBool("CoolOn", o.CoolOn);
    Out.PutFloat("CoolTemp", o.CoolTemp);
    Out.PutFloat("CoolWaitMin", o.CoolWaitMin);
    Out.PutBool("FlipOn", o.FlipOn);
    Out.PutFloat("FlipOffsetMin", o.FlipOffsetMin);
    Out.PutBool("FlipRecenter", o.FlipRecenter);
    Out.PutBool("FlipAf", o.FlipAf);

    Out.EraseStale(S, Seq.Targets.size() + 1, false);
    Out.Begin(S);
    // The loader trusts this count and does not search for sections, so it must equal the number
    // of sections written below, disabled targets included.
    Out.PutInt("Targets", int32_t(Seq.Targets.size()));
    for (size_t i = 0; i < Seq.Targets.size(); ++i) {
        const TSeqTarget& t = Seq.Targets[i];
        Out.BeginNumbered(S, false, i + 1);
        Out.PutBool("Enabled", t.Enabled);
        Out.Put("Name", t.Name);
        Out.Put("CoordRA", t.CoordRA);
        Out.Put("CoordDec", t.CoordDec);
        Out.PutFloat("MinAlt", t.MinAlt);
        Out.PutBool("FromOn", t.FromOn);
        Out.PutWord("From", FormatHHNN(t.From));
        Out.PutBool("TillOn", t.TillOn);
        Out.PutWord("Till", FormatHHNN(t.Till));
    }
    // The last numbered section is still current here; without going back, the step count would
    // land in the last target.
    Out.Begin(S);
    Out.PutInt("Steps", int32_t(Seq.Steps.size()));
    for (size_t i = 0; i < Seq.Steps.size(); ++i) {
        const TSeqStep& s = Seq.Steps[i];
        Out.BeginNumbered(S, true, i + 1);
        Out.PutBool("Enabled", s.Enabled);
        Out.PutWord("Type", TypeName(s.Type));
        Out.Put("Filter", s.Filter);
        Out.PutFloat("Exposure", s.Exposure);
        Out.PutInt("Count", s.Count);
        Out.PutInt("Gain", s.Gain);
        Out.PutInt("Offset", s.Offset);
        Out.PutInt("Bin", s.Bin);
    }
}

} // namespace

void TSequence::SaveToIni(TQxCustomIniFile& Ini, const std::string& S) const {
    TIniKeySink sink(Ini);
    PutSequence(*this, S, sink);
}

// Does not reject input: a missing key takes its default and a number out of range is clamped. It
// fills this object in place, so LoadFromFile calls it on a copy.
void TSequence::LoadFromIni(const TQxCustomIniFile& Ini, const std::string& S) {
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    const TSeqOptions d = DefaultOptions();
    TSeqOptions o = d;
    o.Target = Ini.ReadString(S, "Target", d.Target);
    o.FileTemplate = Ini.ReadString(S, "FileTemplate", d.FileTemplate);
    // A blank template would replace the default with nothing usable, so it counts as missing.
    if (TrimText(o.FileTemplate).empty()) o.FileTemplate = d.FileTemplate;
    o.Repeats = ReadClampedInt(Ini, S, "Repeats", d.Repeats, 1, 1000);
    o.Order = AsciiSameText(Ini.ReadString(S, "Order", ""), "rotate") ? soRotate : soByStep;
    o.ConfirmTypeChange = Ini.ReadBool(S, "ConfirmTypeChange", d.ConfirmTypeChange);
    o.CenterAtStart = Ini.ReadBool(S, "CenterAtStart", d.CenterAtStart);
    o.RecenterMin = ReadAtLeast(Ini, S, "RecenterMin", d.RecenterMin, 0);
    o.DitherEvery = ReadClampedInt(Ini, S, "DitherEvery", d.DitherEvery, 0, kIntMax);
    o.DitherPx = ReadAtLeast(Ini, S, "DitherPx", d.DitherPx, 0);
    const std::string mode = Ini.ReadString(S, "DitherMode", kDitherWords[d.DitherMode]);
    // An unknown word matches nothing and leaves the default mode in o.
    for (int32_t i = 0; i < 3; ++i)
        if (AsciiSameText(mode, kDitherWords[i])) {
            o.DitherMode = TSeqDitherMode(i);
            break;
        }
    o.SettleSec = ReadAtLeast(Ini, S, "SettleSec", d.SettleSec, 0);
    o.AfAtStart = Ini.ReadBool(S, "AfAtStart", d.AfAtStart);
    o.AfOnFilter = Ini.ReadBool(S, "AfOnFilter", d.AfOnFilter);
    o.AfEveryMin = ReadAtLeast(Ini, S, "AfEveryMin", d.AfEveryMin, 0);
    o.AfTempDelta = ReadAtLeast(Ini, S, "AfTempDelta", d.AfTempDelta, 0);
    o.AuxExposure = ReadAtLeast(Ini, S, "AuxExposure", d.AuxExposure, 0);
    o.FlatAuto = Ini.ReadBool(S, "FlatAuto", d.FlatAuto);
    o.FlatTarget = ReadClampedFloat(Ini, S, "FlatTarget", d.FlatTarget, 0.05, 0.95);
    o.FlatSky = Ini.ReadBool(S, "FlatSky", d.FlatSky);
    // The lower limit stays above zero, unlike the neighbouring settings where 0 is a permitted
    // value.
    o.FlatSkyMaxExp = ReadAtLeast(Ini, S, "FlatSkyMaxExp", d.FlatSkyMaxExp, 0.001);
    o.FlatSkyWaitMin = ReadAtLeast(Ini, S, "FlatSkyWaitMin", d.FlatSkyWaitMin, 0);
    o.AfOnTarget = Ini.ReadBool(S, "AfOnTarget", d.AfOnTarget);
    o.SolveFrames = Ini.ReadBool(S, "SolveFrames", d.SolveFrames);
    o.GuideOn = Ini.ReadBool(S, "GuideOn", d.GuideOn);
    o.HorizonOn = Ini.ReadBool(S, "HorizonOn", d.HorizonOn);
    o.Horizon = Ini.ReadString(S, "Horizon", d.Horizon);
    o.StartAtOn = Ini.ReadBool(S, "StartAtOn", d.StartAtOn);
    o.StartAt = ReadHHNN(Ini, S, "StartAt", d.StartAt);
    o.StartSunOn = Ini.ReadBool(S, "StartSunOn", d.StartSunOn);
    o.StartSunAlt = ReadClampedFloat(Ini, S, "StartSunAlt", d.StartSunAlt, -30, 10);
    o.StartTgtOn = Ini.ReadBool(S, "StartTgtOn", d.StartTgtOn);
    o.StartTgtAlt = ReadClampedFloat(Ini, S, "StartTgtAlt", d.StartTgtAlt, -10, 89);
    o.StopAtOn = Ini.ReadBool(S, "StopAtOn", d.StopAtOn);
    o.StopAt = ReadHHNN(Ini, S, "StopAt", d.StopAt);
    o.StopSunOn = Ini.ReadBool(S, "StopSunOn", d.StopSunOn);
    o.StopSunAlt = ReadClampedFloat(Ini, S, "StopSunAlt", d.StopSunAlt, -30, 10);
    o.StopTgtOn = Ini.ReadBool(S, "StopTgtOn", d.StopTgtOn);
    o.StopTgtAlt = ReadClampedFloat(Ini, S, "StopTgtAlt", d.StopTgtAlt, -10, 89);
    o.ParkAtEnd = Ini.ReadBool(S, "ParkAtEnd", d.ParkAtEnd);
    o.CoolerOffAtEnd = Ini.ReadBool(S, "CoolerOffAtEnd", d.CoolerOffAtEnd);
    o.CoolOn = Ini.ReadBool(S, "CoolOn", d.CoolOn);
    o.CoolTemp = ReadClampedFloat(Ini, S, "CoolTemp", d.CoolTemp, -60, 30);
    o.CoolWaitMin = ReadClampedFloat(Ini, S, "CoolWaitMin", d.CoolWaitMin, 0, 240);
    o.FlipOn = Ini.ReadBool(S, "FlipOn", d.FlipOn);
    o.FlipOffsetMin = ReadClampedFloat(Ini, S, "FlipOffsetMin", d.FlipOffsetMin, -30, 60);
    o.FlipRecenter = Ini.ReadBool(S, "FlipRecenter", d.FlipRecenter);
    o.FlipAf = Ini.ReadBool(S, "FlipAf", d.FlipAf);
    // The options are built in a local and assigned in one go; targets and steps below are filled
    // one by one.
    Options = o;

    // The upper limit keeps a damaged count from allocating a huge list. A counted target whose
    // section is absent becomes a default target.
    const int32_t nTargets = ReadClampedInt(Ini, S, "Targets", 0, 0, 1000);
    Targets.assign(size_t(nTargets), DefaultTarget());
    for (int32_t i = 0; i < nTargets; ++i) {
        const std::string sec = TargetSection(S, size_t(i) + 1);
        const TSeqTarget dt = DefaultTarget();
        TSeqTarget& t = Targets[size_t(i)];
        t.Enabled = Ini.ReadBool(sec, "Enabled", dt.Enabled);
        t.Name = Ini.ReadString(sec, "Name", dt.Name);
        t.CoordRA = Ini.ReadString(sec, "CoordRA", dt.CoordRA);
        t.CoordDec = Ini.ReadString(sec, "CoordDec", dt.CoordDec);
        t.MinAlt = ReadClampedFloat(Ini, sec, "MinAlt", dt.MinAlt, -10, 89);
        t.FromOn = Ini.ReadBool(sec, "FromOn", dt.FromOn);
        t.From = ReadHHNN(Ini, sec, "From", dt.From);
        t.TillOn = Ini.ReadBool(sec, "TillOn", dt.TillOn);
        t.Till = ReadHHNN(Ini, sec, "Till", dt.Till);
    }

    Steps.clear();
    const int32_t nSteps = ReadClampedInt(Ini, S, "Steps", 0, 0, 1000);
    for (int32_t i = 0; i < nSteps; ++i) {
        const std::string sec = StepSection(S, size_t(i) + 1);
        const TSeqStep ds = DefaultStep();
        TSeqStep s = ds;
        s.Enabled = Ini.ReadBool(sec, "Enabled", ds.Enabled);
        // The result can be ignored because ParseFrameType sets a light frame when it does not
        // know the word.
        ParseFrameType(Ini.ReadString(sec, "Type", "Light"), s.Type);
        s.Filter = Ini.ReadString(sec, "Filter", ds.Filter);
        s.Exposure = ReadClampedFloat(Ini, sec, "Exposure", ds.Exposure, 0, kSeqMaxExposure);
        // A count of 0 is kept, not raised to 1: such a step stays in the list but StepIsActive
        // leaves it out of the plan.
        s.Count = ReadClampedInt(Ini, sec, "Count", ds.Count, 0, kSeqMaxCount);
        // The lower limits of -1 here and for the offset, and 0 for binning, are themselves
        // meaningful: they tell the host to keep the camera's current value.
        s.Gain = ReadClampedInt(Ini, sec, "Gain", ds.Gain, -1, kIntMax);
        s.Offset = ReadClampedInt(Ini, sec, "Offset", ds.Offset, -1, kIntMax);
        s.Bin = ReadClampedInt(Ini, sec, "Bin", ds.Bin, 0, kIntMax);
        Steps.push_back(s);
    }
}

void TSequence::SaveToFile(const std::string& FileName) const {
    // The file keeps nothing of its old sections, so they are not read: the new ones are written
    // as text straight away, as the ini class would write them after clearing it.
    TTextKeySink sink("Sequence");
    // The section name must equal the one given to the sink. Otherwise Begin would take it for
    // another section and the main text would keep a bare header.
    PutSequence(*this, "Sequence", sink);
    IniReplaceSections(FileName, sink.MainText(), sink.OtherText());
}

// Throws EFileNotFound for a missing file and a plain Exception for one that is not a sequence;
// after either, this object is as it was.
void TSequence::LoadFromFile(const std::string& FileName) {
    std::error_code ec;
    if (!fs::exists(FileName, ec)) throw EFileNotFound(Translate("File does not exist: ") + FileName);
    const std::string notSequence = Translate("File does not contain a ZorvCapture sequence: ") + FileName;
    // A sequence file is a few kilobytes; a large file is not read into memory to find out.
    const auto size = fs::file_size(FileName, ec);
    // The error code must be tested before the size, because a failed file_size returns the
    // largest unsigned value, which turns into -1 here and would pass the limit. It must also come
    // before is_directory, which overwrites ec.
    if (ec || fs::is_directory(FileName, ec) || int64_t(size) > kSeqMaxFileBytes)
        throw Exception(notSequence);
    TQxMemIniFile ini(FileName);
    // Since every key has a default, an unrelated ini file would otherwise load as an empty
    // sequence without complaint.
    if (!ini.SectionExists("Sequence")) throw Exception(notSequence);
    // Read into a copy, so that this object is changed only by a complete load.
    TSequence copy;
    copy.LoadFromIni(ini, "Sequence");
    *this = std::move(copy);
}

// Serves both the file format and StepLabel, so the words stay untranslated.
std::string TypeName(TSeqFrameType Type) {
    return kTypeWords[std::clamp<int32_t>(Type, 0, 3)];
}

std::string SeqFrameTypeImageTyp(TSeqFrameType Type) {
    return kImageTyp[std::clamp<int32_t>(Type, 0, 3)];
}

// Ignores case and outer blanks. Type is written in either case; only the result tells a real
// "Light" from an unknown word.
bool ParseFrameType(const std::string& Text, TSeqFrameType& Type) {
    const std::string t = TrimText(Text);
    for (int32_t i = 0; i < 4; ++i)
        if (AsciiSameText(t, kTypeWords[i])) {
            Type = TSeqFrameType(i);
            return true;
        }
    Type = sfLight;
    return false;
}

// The plan, the block count and the totals all ask this one test, which keeps them in agreement.
bool StepIsActive(const TSeqStep& Step) {
    return Step.Enabled && Step.Count > 0;
}

// One filled field is enough and its content is not parsed, so true does not promise that
// ParseCoords will succeed.
bool HasCoords(const TSeqTarget& Target) {
    return !TrimText(Target.CoordRA).empty() || !TrimText(Target.CoordDec).empty();
}

// A name alone suffices, without coordinates.
bool TargetIsUsable(const TSeqTarget& Target) {
    return Target.Enabled && (!TrimText(Target.Name).empty() || HasCoords(Target));
}

// Both fields must parse. The results go through locals, so RA and Dec are untouched on failure,
// even when only the declination is bad.
bool ParseCoords(const TSeqTarget& Target, double& RA, double& Dec) {
    double ra = 0, dec = 0;
    if (!ParseRA(TrimText(Target.CoordRA), ra) || !ParseDec(TrimText(Target.CoordDec), dec)) return false;
    RA = ra;
    Dec = dec;
    return true;
}

std::string TargetLabel(const TSeqTarget& Target) {
    const std::string name = TrimText(Target.Name);
    if (!name.empty()) return name;
    double ra = 0, dec = 0;
    if (!ParseCoords(Target, ra, dec)) return Translate("Target");
    // Fractions of a second are cut off. RA 5.5883 h is 20117 s, or 05 35 17, and Dec -5.3911 is
    // 19407 arcsec, or 05 23 27, giving J053517-052327. The sign is written separately because a
    // declination of -0.5 has 00 degrees, which could not carry the minus.
    const int64_t rs = int64_t(ra * 3600);
    const int64_t ds = int64_t(std::fabs(dec) * 3600);
    return fmt::format("J{:02d}{:02d}{:02d}{}{:02d}{:02d}{:02d}", rs / 3600, rs / 60 % 60, rs % 60,
                       dec >= 0 ? "+" : "-", ds / 3600, ds / 60 % 60, ds % 60);
}

std::string StepLabel(const TSeqStep& Step) {
    const std::string filter = TrimText(Step.Filter);
    return filter.empty() ? TypeName(Step.Type) : TypeName(Step.Type) + " " + filter;
}

// Returns a fraction of a day: "22:30" is 1350 / 1440 = 0.9375. At most two characters after the
// colon are read, so "22:30:15" also gives 22:30, and "22:5" means 22:05.
TDateTime ParseHHNN(const std::string& Text, TDateTime Default) {
    const size_t colon = Text.find(':');
    if (colon == std::string::npos) return Default;
    int h = 0, n = 0;
    if (!ParseSmallInt(Text.substr(0, colon), 0, 23, h) ||
        !ParseSmallInt(Text.substr(colon + 1, 2), 0, 59, n))
        return Default;
    return (h * 60 + n) / 1440.0;
}

std::string FormatHHNN(TDateTime Time) {
    if (!std::isfinite(Time)) Time = 0;
    const double frac = Time - std::floor(Time);
    // Rounding, not cutting, brings a parsed time back to the same minute despite floating-point
    // error. The remainder handles the last half minute of the day: 23:59:40 rounds to 1440 and
    // becomes 00:00. Subtracting the floor drops the date, for negative values too.
    const int minutes = int(std::llround(frac * 1440.0) % 1440);
    // Written for every target of a file: plain digits rather than the formatter.
    const int h = minutes / 60, n = minutes % 60;
    return {char('0' + h / 10), char('0' + h % 10), ':', char('0' + n / 10), char('0' + n % 10)};
}

std::string DurationText(double Seconds) {
    if (std::isnan(Seconds) || Seconds < 0) return "–";
    // Ties go to the even neighbour, as the rounding of the other number texts does.
    const double r = std::nearbyint(std::min(Seconds, 9.0e15));
    // Rounding before the split keeps 60 out of the seconds: 59.6 becomes 60 and prints as "1 min
    // 0 s". The cap above keeps even infinity within the integer's range.
    const int64_t s = int64_t(r);
    if (s < 60) return fmt::format("{} s", s);
    // From one hour on the seconds are dropped, not rounded: 3725 s gives "1 h 2 min".
    if (s >= 3600) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
    return fmt::format("{} min {} s", s / 60, s % 60);
}

std::string ExposureTotalText(double Seconds) {
    if (Seconds > 0 && Seconds < 1) {
        // DurationText would show such times as 0 s or 1 s. Here 0.25 stays "0.25 s" and 0.0005,
        // which three decimals could not hold, gets six. What still comes out as 0 falls through
        // to DurationText.
        const std::string digits = FormatPlain(Seconds, Seconds >= 0.001 ? 3 : 6);
        if (digits != "0") return digits + " s";
    }
    return DurationText(Seconds);
}

std::string FormatPlain(double Value, int Decimals) {
    if (!std::isfinite(Value)) return "0";
    std::string s = fmt::format("{:.{}f}", Value, Decimals);
    // Zeros may go only behind a decimal point; without this test 100 with no decimals would
    // shrink to 1.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A small negative value such as -0.0001 at three decimals is stripped down to "-0".
    if (s == "-0") s = "0";
    return s;
}

// Empty text is valid and gives no points. On failure Error names the bad item and Points may
// still hold the items before it, so the result has to be checked before Points is used.
bool ParseHorizon(const std::string& Text, THorizon& Points, std::string& Error) {
    Points.clear();
    Error.clear();
    std::string t = Text;
    for (char& c : t)
        if (c == ';' || c == '\r' || c == '\n') c = ',';
    size_t start = 0;
    // The last item moves start to one past the size, which ends the loop. A start equal to the
    // size, as after a trailing comma, is still a valid position and yields an empty item.
    while (start <= t.size()) {
        size_t end = t.find(',', start);
        if (end == std::string::npos) end = t.size();
        const std::string item = TrimText(t.substr(start, end - start));
        start = end + 1;
        // Windows line ends turn into two commas, and a comma may stand before a line break, so
        // empty items are normal.
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            Error = fmt::sprintf(Translate("Horizon: \"%s\" is not in the form azimuth:altitude"), item);
            return false;
        }
        double az = 0, alt = 0;
        const auto num = [](const std::string& s, double& v) {
            const std::string p = TrimText(s);
            const auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
            // The whole part must be a number, so a second colon in an item fails in the altitude.
            // The finite test is needed because std::from_chars also reads "nan" and "inf".
            return !p.empty() && ec == std::errc() && e == p.data() + p.size() && std::isfinite(v);
        };
        if (!num(item.substr(0, colon), az) || !num(item.substr(colon + 1), alt) || az < 0 || az > 360 ||
            alt < -90 || alt > 90) {
            Error = fmt::sprintf(
                Translate("Horizon: invalid value \"%s\" (azimuth 0–360, altitude −90–90, decimal point)"),
                item);
            return false;
        }
        // HorizonAltitude depends on points sorted by azimuth. Points may be typed in any order,
        // and those of equal azimuth keep their typed order, so "90:10, 90:40" forms a vertical
        // step.
        const auto at = std::upper_bound(Points.begin(), Points.end(), az,
                                         [](double a, const THorizonPoint& p) { return a < p.Azimuth; });
        Points.insert(at, {az, alt});
    }
    return true;
}

// Interpolates linearly between the two neighbouring points around the full circle. No points give
// -90, so nothing is hidden; a single point is a level horizon.
double HorizonAltitude(const THorizon& Points, double Azimuth) {
    if (Points.empty()) return -90;
    if (Points.size() == 1) return Points[0].Altitude;
    double az = std::isfinite(Azimuth) ? Wrap360(Azimuth) : 0;
    // Finds the first point strictly beyond the azimuth. Exactly at a vertical step the left
    // neighbour is therefore the last point typed for that azimuth.
    const auto right = std::upper_bound(Points.begin(), Points.end(), az,
                                        [](double a, const THorizonPoint& p) { return a < p.Azimuth; });
    THorizonPoint l, r;
    // Ahead of the first point the left neighbour is the last one, moved back a turn. With 90:10
    // and 270:30, azimuth 0 lies between -90 and 90 and gives 30 - 20 * 90 / 180 = 20. Past the
    // last point the first is moved forward instead: azimuth 315 lies between 270 and 450 and
    // gives 25.
    if (right == Points.begin()) {
        l = Points.back();
        l.Azimuth -= 360;
        r = Points.front();
    } else if (right == Points.end()) {
        l = Points.back();
        r = Points.front();
        r.Azimuth += 360;
    } else {
        l = *(right - 1);
        r = *right;
    }
    // Points this close would divide by almost zero; the higher altitude is taken.
    if (std::fabs(r.Azimuth - l.Azimuth) < 1e-9) return std::max(l.Altitude, r.Altitude);
    return l.Altitude + (r.Altitude - l.Altitude) * (az - l.Azimuth) / (r.Azimuth - l.Azimuth);
}

// Both values are in days. From 23:00, 06:00 has passed on that date, so a day is added and the
// result is tomorrow's 06:00. A time equal to From is returned as it is, not a day later.
TDateTime NextOccurrence(TDateTime From, TDateTime TimeOfDay) {
    const TDateTime t = std::floor(From) + TimeOfDay;
    return t < From ? t + 1 : t;
}

// Treats a time more than 12 hours ahead as one that has already passed. At 23:00 a setting of
// 22:00 would next occur in 23 hours, so the answer is Now; at 20:00 it is 2 hours off and is
// waited for.
TDateTime NextTimeOrNow(TDateTime Now, TDateTime TimeOfDay) {
    const TDateTime t = NextOccurrence(Now, TimeOfDay);
    return t - Now > 0.5 ? Now : t;
}
