// What the INDI fuzz targets share: turning a fuzz input into a stream and its read sizes, and
// a canonical text of a parsed tree, so that two parses can be compared byte for byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "indi/uIndiXml.h"

namespace indifuzz {

// The fuzz input after its 4-byte seed: bytes as they stand, except that 0xFF k repeats the byte
// before it (k + 1) * 512 times, so that a small input can hold the long texts of BLOBs (the
// parser treats runs over 64 KiB apart), and 0xFE ends a read there. Neither byte occurs in
// UTF-8. The stream is held to 1 MiB.
struct TStream {
    std::string Bytes;
    std::vector<size_t> Cuts; // offsets at which a read ends, ascending
};

inline TStream ExpandStream(const uint8_t* Data, size_t Size) {
    constexpr size_t kMax = 1u << 20;
    TStream out;
    std::string& s = out.Bytes;
    for (size_t i = 0; i < Size && s.size() < kMax; ++i) {
        if (Data[i] == 0xFE) {
            out.Cuts.push_back(s.size());
        } else if (Data[i] != 0xFF) {
            s += char(Data[i]);
        } else if (i + 1 < Size) {
            const size_t n = (size_t(Data[++i]) + 1) * 512;
            const char c = s.empty() ? 'A' : s.back();
            s.append(std::min(n, kMax - s.size()), c);
        }
    }
    return out;
}

// The read sizes of one replay: from tiny to beyond the 64 KiB reads of the client, so that
// reads end inside tags, references and the 64-byte blocks of the vector scanners; a read also
// ends at every cut the input marks.
class TChunker {
public:
    TChunker(uint32_t Seed, const TStream& Stream) : State(Seed | 1), Cuts(Stream.Cuts) {}
    // The size of the read at Pos, at most Left bytes.
    size_t Next(size_t Pos, size_t Left) {
        const uint32_t r = Step();
        const uint32_t bits = Step() % 18;
        size_t n = std::min<size_t>(Left, 1 + r % (uint32_t(1) << bits));
        while (NextCut < Cuts.size() && Cuts[NextCut] <= Pos)
            ++NextCut;
        if (NextCut < Cuts.size()) n = std::min(n, Cuts[NextCut] - Pos);
        return n;
    }

private:
    uint32_t Step() {
        State ^= State << 13;
        State ^= State >> 17;
        State ^= State << 5;
        return State;
    }
    uint32_t State;
    const std::vector<size_t>& Cuts;
    size_t NextCut = 0;
};

inline uint32_t SeedOf(const uint8_t*& Data, size_t& Size) {
    uint32_t seed = 0;
    for (int i = 0; i < 4 && Size > 0; ++i, ++Data, --Size)
        seed = seed << 8 | *Data;
    return seed;
}

inline void AddField(std::string& Out, std::string_view Field) {
    Out += std::to_string(Field.size());
    Out += ':';
    Out.append(Field);
}

// Name, attributes, character data (wherever the parser keeps it) and children, length-prefixed.
inline void DumpTree(const TIndiNode* Node, std::string& Out) {
    if (!Node) {
        Out += "null;";
        return;
    }
    Out += '(';
    AddField(Out, Node->Name);
    for (const std::string& a : Node->Attrs)
        AddField(Out, a);
    Out += "|";
    AddField(Out, Node->Content());
    for (const auto& c : Node->Children)
        DumpTree(c.get(), Out);
    Out += ')';
}

// Parses Text and dumps the tree; a refusal of the parser's limits is part of the result.
inline std::string ParseDump(std::string_view Text, bool ViewLargeText, const TIndiTextRun* Known) {
    std::string out;
    try {
        const auto node = ParseIndiXml(Text, ViewLargeText, Known);
        DumpTree(node.get(), out);
    } catch (const EIndiXmlLimit& e) {
        out = std::string("limit:") + e.what();
    }
    return out;
}

[[noreturn]] inline void Mismatch(const char* What, int Level, const std::string& A, const std::string& B) {
    std::fprintf(stderr, "%s differs at vector level %d\n  plain: %.300s\n  level: %.300s\n", What, Level,
                 A.c_str(), B.c_str());
    std::abort();
}

} // namespace indifuzz
