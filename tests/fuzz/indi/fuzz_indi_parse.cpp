// libFuzzer target: ParseIndiXml on raw bytes as a replayed recording or any direct caller may
// hand it (cut elements, stray bytes, a run hint that does not fit), at every vector level, which
// must all give the plain level's tree; and escaping followed by unescaping gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "IndiFuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const int cpuLevel = IndiSimdLevel();
    if (Size < 1) return 0;
    // First byte: bit 0 leaves large texts in place, bit 1 passes the run hint of the next
    // 8 bytes (start and length, 4 bytes each); the rest is the element text, exactly sized.
    const uint8_t flags = Data[0];
    ++Data;
    --Size;
    TIndiTextRun known;
    const bool hint = (flags & 2) && Size >= 8;
    if (hint) {
        uint32_t start = 0, length = 0;
        std::memcpy(&start, Data, 4);
        std::memcpy(&length, Data + 4, 4);
        known.Start = start;
        known.Length = (flags & 4) ? ~size_t(0) - length : length;
        known.HasAmp = flags & 8;
        Data += 8;
        Size -= 8;
    }
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    const bool view = flags & 1;

    SetIndiSimdLevel(0);
    const std::string plain = indifuzz::ParseDump(text, view, hint ? &known : nullptr);
    for (int level = 1; level <= cpuLevel; ++level) {
        SetIndiSimdLevel(level);
        const std::string got = indifuzz::ParseDump(text, view, hint ? &known : nullptr);
        if (got != plain) indifuzz::Mismatch("tree", level, plain, got);
    }
    SetIndiSimdLevel(cpuLevel);

    if (IndiUnescape(IndiEscape(text)) != text) {
        std::fprintf(stderr, "escaping does not round-trip\n");
        std::abort();
    }
    return 0;
}
