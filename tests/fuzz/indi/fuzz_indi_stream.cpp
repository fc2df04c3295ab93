// libFuzzer target: the INDI stream splitter and element parser, fed one stream in the same
// random read sizes at every vector level the CPU has. Each level must cut out the same elements
// with the same longest text runs and parse them into the same trees as the plain C++ level; at
// the plain level the trees must not depend on the splitter's run hint or on large texts being
// left in place, and the elements must not depend on the read sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "IndiFuzzCommon.h"

namespace {

struct TReplay {
    std::vector<std::string> Elements;
    std::vector<std::string> Runs;
    std::vector<std::string> Trees; // parsed with the run hint and large texts in place
    std::vector<std::string> Plain; // parsed without either
    std::string End;                // how the stream ended: "end" or the limit it broke
};

// Whole: one read of the whole stream; Trees: parse with the run hint; Plain: parse without it.
TReplay Replay(const indifuzz::TStream& Input, uint32_t Seed, bool Whole, bool Trees, bool Plain) {
    const std::string& Stream = Input.Bytes;
    indifuzz::TChunker chunks(Seed, Input);
    TIndiXmlSplitter splitter;
    TReplay out;
    std::string element;
    try {
        for (size_t i = 0; i < Stream.size();) {
            const size_t n = Whole ? Stream.size() : chunks.Next(i, Stream.size() - i);
            splitter.Append(Stream.data() + i, int64_t(n));
            i += n;
            while (splitter.NextElement(element)) {
                const TIndiTextRun& run = splitter.LongestRun();
                out.Runs.push_back(std::to_string(run.Start) + "+" + std::to_string(run.Length) +
                                   (run.HasAmp ? "&" : ""));
                if (Trees) out.Trees.push_back(indifuzz::ParseDump(element, true, &run));
                if (Plain) out.Plain.push_back(indifuzz::ParseDump(element, false, nullptr));
                out.Elements.push_back(std::move(element));
            }
        }
        out.End = "end";
    } catch (const EIndiXmlLimit& e) {
        out.End = std::string("limit:") + e.what();
    }
    return out;
}

std::string Join(const std::vector<std::string>& Parts) {
    std::string out;
    for (const auto& p : Parts)
        indifuzz::AddField(out, p);
    return out;
}

void Same(const char* What, int Level, const std::vector<std::string>& A, const std::vector<std::string>& B) {
    if (A == B) return;
    for (size_t i = 0; i < A.size() && i < B.size(); ++i)
        if (A[i] != B[i]) indifuzz::Mismatch(What, Level, A[i], B[i]);
    indifuzz::Mismatch(What, Level, Join(A), Join(B));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const int cpuLevel = IndiSimdLevel();
    const uint32_t seed = indifuzz::SeedOf(Data, Size);
    const indifuzz::TStream stream = indifuzz::ExpandStream(Data, Size);

    SetIndiSimdLevel(0);
    const TReplay plain = Replay(stream, seed, false, true, true);
    Same("tree with hint and text in place", 0, plain.Plain, plain.Trees);
    // The same elements parse into the same trees: the one-shot replay need not parse them.
    const TReplay whole = Replay(stream, seed, true, false, false);
    Same("elements of one read", 0, plain.Elements, whole.Elements);
    if (plain.End != whole.End) indifuzz::Mismatch("end of one read", 0, plain.End, whole.End);
    for (int level = 1; level <= cpuLevel; ++level) {
        SetIndiSimdLevel(level);
        const TReplay got = Replay(stream, seed, false, true, false);
        Same("elements", level, plain.Elements, got.Elements);
        Same("longest runs", level, plain.Runs, got.Runs);
        Same("trees", level, plain.Trees, got.Trees);
        if (plain.End != got.End) indifuzz::Mismatch("end of stream", level, plain.End, got.End);
    }
    SetIndiSimdLevel(cpuLevel);
    return 0;
}
