#include "uIndiXml.h"

#include <atomic>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "uTranslate.h"

namespace {

inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) < 33;
}

constexpr size_t kMinCapacity = 65536;
constexpr size_t kShrinkFloor = 1048576;

[[noreturn]] void RaiseTooLarge() {
    throw EIndiXmlLimit(fmt::sprintf(Translate("INDI: the server sent an element larger than %d MB"),
                                     int(kIndiMaxElementBytes / 1000000)));
}

[[noreturn]] void RaiseTooDeep() {
    throw EIndiXmlLimit(fmt::sprintf(Translate("INDI: the server sent elements nested deeper than %d levels"),
                                     kIndiMaxDepth));
}

// The first "<" in s[0, n), or n; sets Amp when a "&" comes before it. One pass serves both the
// search for the next tag and the question whether a run of character data holds references, so
// a BLOB's base64 text is read once here instead of twice.
size_t FindTagScalar(const char* s, size_t n, bool& Amp) {
    const void* q = std::memchr(s, '<', n);
    const size_t lt = q ? size_t(static_cast<const char*>(q) - s) : n;
    if (!Amp && std::memchr(s, '&', lt)) Amp = true;
    return lt;
}

#if defined(__x86_64__)
// Up to 64 bytes at p: 1 and the offset of the first "<" (Amp set for a "&" before it), 2 for a
// "&" and no "<", 0 for neither.
__attribute__((target("avx512f,avx512bw"))) inline int ScanBlockAvx512(const char* p, size_t len, bool& Amp,
                                                                       size_t& At) {
    const __mmask64 valid = len >= 64 ? ~__mmask64(0) : (__mmask64(1) << len) - 1;
    const __m512i x = _mm512_maskz_loadu_epi8(valid, p);
    const __mmask64 ml = _mm512_mask_cmpeq_epi8_mask(valid, x, _mm512_set1_epi8('<'));
    const __mmask64 ma = _mm512_mask_cmpeq_epi8_mask(valid, x, _mm512_set1_epi8('&'));
    if (ml) {
        At = size_t(__builtin_ctzll(ml));
        if (ma & ((__mmask64(1) << At) - 1)) Amp = true;
        return 1;
    }
    return ma ? 2 : 0;
}

__attribute__((target("avx512f,avx512bw"))) size_t FindTagAvx512(const char* s, size_t n, bool& Amp) {
    const __m512i lt = _mm512_set1_epi8('<');
    const __m512i amp = _mm512_set1_epi8('&');
    size_t i = 0, at = 0;
    int r = 0;
    // Up to the first 64-byte boundary, so that the main loop reads whole cache lines.
    if (const size_t mis = size_t(reinterpret_cast<uintptr_t>(s) & 63)) {
        i = std::min(n, 64 - mis);
        r = ScanBlockAvx512(s, i, Amp, at);
        if (r == 1) return at;
    }
    if (r == 0) {
        // A byte is zero in min(x ^ "<", x ^ "&") exactly where x is one of the two.
        for (; i + 256 <= n; i += 256) {
            __m512i m = _mm512_set1_epi8(-1);
            for (size_t k = 0; k < 256; k += 64) {
                const __m512i x = _mm512_load_si512(s + i + k);
                m = _mm512_min_epu8(m, _mm512_min_epu8(_mm512_xor_si512(x, lt), _mm512_xor_si512(x, amp)));
            }
            if (_mm512_testn_epi8_mask(m, m)) break;
        }
        for (; i < n; i += 64) {
            r = ScanBlockAvx512(s + i, n - i, Amp, at);
            if (r == 1) return i + at;
            if (r == 2) {
                i += 64;
                break;
            }
        }
    }
    if (r == 0) return n;
    // A reference was seen (possibly in the last block of the read, so it is noted before the
    // end is checked): from here on only the tag matters.
    Amp = true;
    if (i >= n) return n;
    return i + FindTagScalar(s + i, n - i, Amp);
}

__attribute__((target("avx2"))) size_t FindTagAvx2(const char* s, size_t n, bool& Amp) {
    const __m256i lt = _mm256_set1_epi8('<');
    const __m256i amp = _mm256_set1_epi8('&');
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
        const __m256i hit =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lt), _mm256_cmpeq_epi8(a, amp)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(b, lt), _mm256_cmpeq_epi8(b, amp)));
        if (!_mm256_testz_si256(hit, hit)) break;
    }
    return i + FindTagScalar(s + i, n - i, Amp);
}

const bool kHasAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

int CpuSimdLevel() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return 2;
    if (__builtin_cpu_supports("avx2")) return 1;
#endif
    return 0;
}

std::atomic<int> GSimdLevel{CpuSimdLevel()};

size_t FindTag(const char* s, size_t n, bool& Amp) {
#if defined(__x86_64__)
    if (n >= 256) {
        const int level = GSimdLevel.load(std::memory_order_relaxed);
        if (level >= 2 && kHasAvx512) return FindTagAvx512(s, n, Amp);
        if (level >= 1 && kHasAvx2) return FindTagAvx2(s, n, Amp);
    }
#endif
    return FindTagScalar(s, n, Amp);
}

} // namespace

int IndiSimdLevel() {
    return GSimdLevel.load(std::memory_order_relaxed);
}

void SetIndiSimdLevel(int Level) {
    GSimdLevel.store(std::clamp(Level, 0, CpuSimdLevel()), std::memory_order_relaxed);
}

bool IndiSameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view IndiTrim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a]))
        ++a;
    while (b > a && IsBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

// ---------------------------------------------------------------------------------------------
// TIndiNode

std::string TIndiNode::Attribute(std::string_view AName, const std::string& Default) const {
    for (const std::string& a : Attrs) {
        const size_t eq = a.find('=');
        const std::string_view n = std::string_view(a).substr(0, eq);
        if (IndiSameText(n, AName)) return eq == std::string::npos ? std::string() : a.substr(eq + 1);
    }
    return Default;
}

// ---------------------------------------------------------------------------------------------
// TIndiXmlSplitter

void TIndiXmlSplitter::Resize(size_t NewCap) {
    std::string NewBuf;
    NewBuf.reserve(NewCap);
    NewBuf.append(Buffer);
    Buffer.swap(NewBuf);
}

void TIndiXmlSplitter::Reserve(size_t Needed) {
    if (Needed <= Buffer.capacity()) return;
    Resize(std::max({Buffer.capacity() * 2, Needed, kMinCapacity}));
}

void TIndiXmlSplitter::Append(const char* Bytes, int64_t Count) {
    if (Count <= 0) return;
    Reserve(Buffer.size() + size_t(Count));
    Buffer.append(Bytes, size_t(Count));
}

void TIndiXmlSplitter::Consume(size_t Count) {
    // Run offsets follow the bytes they describe (only meaningful while an element is open).
    RunStart -= std::min(RunStart, Count);
    RunEnd -= std::min(RunEnd, Count);
    OpenLongest.Start -= std::min(OpenLongest.Start, Count);
    if (Count >= Buffer.size())
        Buffer.clear();
    else if (Count > 0)
        Buffer.erase(0, Count);
    // Give back what a multi-megabyte BLOB left behind once traffic is small again.
    const size_t Target = std::max(2 * Buffer.size(), kShrinkFloor);
    if (Buffer.capacity() > 4 * Target) Resize(Target);
}

bool TIndiXmlSplitter::NextElement(std::string& Element) {
    Element.clear();
    Longest = TIndiTextRun();
    const char* b = Buffer.data();
    const size_t End = Buffer.size();
    size_t P = ScanPos;
    const size_t Start = P;
    // What this call leaves of an unfinished tag at its end (bytes scanned from its "<", and the
    // quote open there); the rest of the buffer never moves relative to that "<".
    size_t Pending = 0;
    char PendingQuote = 0;

    auto complete = [&](size_t Q) {
        Longest = OpenLongest;
        Longest.Start -= std::min(Longest.Start, ElemStart);
        OpenLongest = TIndiTextRun();
        if (ElemStart == 0 && Q + 1 >= Buffer.size() / 2) {
            // A large element fills the buffer: hand the buffer itself out instead of copying it,
            // and keep only what follows the element.
            // The new buffer gets the old capacity, so that a stream of images does not grow
            // it again for every frame; the usual shrink rule still applies.
            const size_t cap = Buffer.capacity();
            std::string rest(Buffer, Q + 1);
            Element = std::move(Buffer);
            Element.resize(Q + 1);
            Buffer = std::string();
            Buffer.reserve(std::max(cap, kMinCapacity));
            Buffer.append(rest);
            const size_t Target = std::max(2 * Buffer.size(), kShrinkFloor);
            if (Buffer.capacity() > 4 * Target) Resize(Target);
        } else {
            Element.assign(b + ElemStart, Q - ElemStart + 1);
            Consume(Q + 1);
        }
        ScanPos = 0;
        Scanned = 0;
        ElemOpen = false;
        ElemStart = 0;
        Depth = 0;
        return true;
    };

    while (P < End) {
        if (b[P] != '<') {
            // Text between top-level elements is dropped; text inside one is skipped in one go,
            // noting the longest run for the parser. A run cut by the end of the received bytes
            // goes on where the next call starts.
            if (!ElemOpen) {
                const void* q = std::memchr(b + P, '<', End - P);
                P = q ? size_t(static_cast<const char*>(q) - b) : End;
                continue;
            }
            if (P != RunEnd) {
                RunStart = P;
                RunAmp = false;
            }
            P += FindTag(b + P, End - P, RunAmp);
            RunEnd = P;
            if (RunEnd - RunStart > OpenLongest.Length) OpenLongest = {RunStart, RunEnd - RunStart, RunAmp};
            continue;
        }
        if (P + 1 >= End) break;
        // A tag whose end had not arrived at the last call resumes where that scan stopped.
        const size_t resumed = P == Start ? Scanned : 0;
        const char c1 = b[P + 1];
        size_t Q = std::string::npos;
        if (c1 == '!' && (P + 2 >= End || (b[P + 2] == '-' && (P + 3 >= End || b[P + 3] == '-')))) {
            // A comment (or the start of one): it ends at "-->", whatever quotes it holds.
            if (P + 3 >= End) break;
            const size_t from = P + std::max<size_t>(4, resumed > 2 ? resumed - 2 : 0);
            const std::string_view rest(b + from, End - from);
            const size_t e = rest.find("-->");
            if (e == std::string_view::npos) {
                Pending = End - P;
                break;
            }
            Q = from + e + 2;
        } else {
            char quote = resumed ? ScannedQuote : 0;
            for (size_t i = P + std::max<size_t>(1, resumed); i < End; ++i) {
                const char c = b[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    Q = i;
                    break;
                }
            }
            if (Q == std::string::npos) {
                Pending = End - P;
                PendingQuote = quote;
                break;
            }
        }

        if (c1 == '!' || c1 == '?') {
            P = Q + 1;
            continue;
        }
        if (c1 == '/') {
            --Depth;
            if (Depth <= 0 && ElemOpen) return complete(Q);
            if (!ElemOpen) Depth = 0;
            P = Q + 1;
            continue;
        }
        if (Depth == 0) {
            ElemStart = P;
            ElemOpen = true;
            OpenLongest = TIndiTextRun();
            RunStart = RunEnd = 0;
        }
        if (b[Q - 1] == '/') {
            if (Depth == 0) return complete(Q);
        } else if (++Depth > kIndiMaxDepth) {
            RaiseTooDeep();
        }
        P = Q + 1;
    }

    Scanned = Pending;
    ScannedQuote = PendingQuote;
    if (ElemOpen) {
        if (ElemStart > 0) {
            const size_t Drop = ElemStart;
            Consume(Drop);
            P -= Drop;
            ElemStart = 0;
        }
        ScanPos = P;
    } else {
        Consume(P >= End ? Buffer.size() : P);
        ScanPos = 0;
    }
    if (int64_t(Buffer.size()) > kIndiMaxElementBytes) RaiseTooLarge();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

struct TParser {
    std::string_view Text;
    size_t Pos = 0;
    size_t Len = 0;
    bool ViewLargeText = false;
    // A run known to hold no "<" and ending at one (Known.Length == 0: none).
    TIndiTextRun Known;
};

constexpr size_t kViewThreshold = 65536;

void SkipBlanks(TParser& p) {
    while (p.Pos < p.Len && IsBlank(p.Text[p.Pos]))
        ++p.Pos;
}

// p.Pos on the "<" of a "<!" or "<?" tag: step past it (a comment past its "-->").
void SkipSpecialTag(TParser& p) {
    if (p.Text.substr(p.Pos, 4) == "<!--") {
        const size_t e = p.Text.find("-->", p.Pos + 4);
        p.Pos = e == std::string_view::npos ? p.Len : e + 3;
        return;
    }
    const size_t e = p.Text.find('>', p.Pos + 1);
    p.Pos = e == std::string_view::npos ? p.Len : e + 1;
}

bool AtSpecialTag(const TParser& p) {
    return p.Pos + 1 < p.Len && p.Text[p.Pos] == '<' &&
           (p.Text[p.Pos + 1] == '!' || p.Text[p.Pos + 1] == '?');
}

std::unique_ptr<TIndiNode> ParseIndiElement(TParser& p, int32_t Level) {
    if (Level > kIndiMaxDepth) RaiseTooDeep();
    for (;;) {
        SkipBlanks(p);
        if (p.Pos + 1 >= p.Len || p.Text[p.Pos] != '<') break;
        if (!AtSpecialTag(p)) break;
        SkipSpecialTag(p);
    }
    if (p.Pos >= p.Len || p.Text[p.Pos] != '<') return nullptr;

    auto node = std::make_unique<TIndiNode>();
    size_t s = ++p.Pos;
    while (p.Pos < p.Len) {
        const char c = p.Text[p.Pos];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
        ++p.Pos;
    }
    node->Name.assign(p.Text.substr(s, p.Pos - s));

    for (;;) {
        SkipBlanks(p);
        if (p.Pos >= p.Len) return node;
        const char c = p.Text[p.Pos];
        if (c == '/') {
            // "/>", or a text cut after the "/": never step past its end.
            p.Pos = std::min(p.Pos + 2, p.Len);
            return node;
        }
        if (c == '>') {
            ++p.Pos;
            break;
        }
        s = p.Pos;
        while (p.Pos < p.Len) {
            const char d = p.Text[p.Pos];
            if (IsBlank(d) || d == '/' || d == '=' || d == '>') break;
            ++p.Pos;
        }
        const std::string_view name = p.Text.substr(s, p.Pos - s);
        SkipBlanks(p);
        std::string_view value;
        if (p.Pos < p.Len && p.Text[p.Pos] == '=') {
            ++p.Pos;
            SkipBlanks(p);
            if (p.Pos < p.Len && (p.Text[p.Pos] == '"' || p.Text[p.Pos] == '\'')) {
                const char q = p.Text[p.Pos++];
                const size_t e = p.Text.find(q, p.Pos);
                const size_t stop = e == std::string_view::npos ? p.Len : e;
                value = p.Text.substr(p.Pos, stop - p.Pos);
                p.Pos = e == std::string_view::npos ? p.Len : e + 1;
            }
        }
        if (!name.empty()) {
            std::string a;
            a.reserve(name.size() + 1 + value.size());
            a.append(name).append(1, '=').append(IndiUnescape(value));
            node->Attrs.push_back(std::move(a));
        }
    }

    // Content: character data and children up to the closing tag, whatever its name.
    std::vector<std::string_view> runs;
    size_t total = 0;
    size_t mark = p.Pos;
    bool amp = false; // some run holds a "&"
    for (;;) {
        // Each search starts where the current run does, so it covers exactly that run.
        size_t lt;
        if (p.Known.Length > 0 && p.Pos == p.Known.Start) {
            lt = p.Known.Start + p.Known.Length;
            amp = amp || p.Known.HasAmp;
        } else {
            lt = p.Pos + FindTag(p.Text.data() + p.Pos, p.Len - p.Pos, amp);
        }
        if (lt >= p.Len) {
            p.Pos = p.Len;
            break;
        }
        if (lt > mark) {
            runs.push_back(p.Text.substr(mark, lt - mark));
            total += lt - mark;
        }
        p.Pos = lt;
        if (lt + 1 < p.Len && p.Text[lt + 1] == '/') {
            const size_t gt = p.Text.find('>', lt + 1);
            p.Pos = gt == std::string_view::npos ? p.Len : gt + 1;
            break;
        }
        if (AtSpecialTag(p)) {
            SkipSpecialTag(p);
        } else {
            if (auto child = ParseIndiElement(p, Level + 1)) node->Children.push_back(std::move(child));
            if (p.Pos <= lt) p.Pos = lt + 1; // always make progress
        }
        mark = p.Pos;
    }
    if (p.ViewLargeText && runs.size() == 1 && total > kViewThreshold && node->Children.empty() && !amp) {
        node->TextView = runs[0];
        return node;
    }
    std::string text;
    text.reserve(total);
    for (const auto& r : runs)
        text.append(r);
    node->Text = IndiUnescape(std::move(text));
    return node;
}

} // namespace

std::unique_ptr<TIndiNode> ParseIndiXml(std::string_view Text, bool ViewLargeText,
                                        const TIndiTextRun* Known) {
    TParser p;
    p.Text = Text;
    p.Pos = 0;
    p.Len = Text.size();
    p.ViewLargeText = ViewLargeText;
    // Only a run that fits the text and stops at a "<" can be the splitter's.
    if (Known && Known->Length > 0 && Known->Start > 0 && Known->Start < Text.size() &&
        Known->Length < Text.size() - Known->Start && Text[Known->Start + Known->Length] == '<' &&
        Text[Known->Start - 1] == '>')
        p.Known = *Known;
    return ParseIndiElement(p, 0);
}

// ---------------------------------------------------------------------------------------------
// Escaping

std::string IndiEscape(std::string_view Text) {
    std::string out;
    out.reserve(Text.size() + 8);
    for (const char c : Text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string CodePointToUtf8(uint32_t CodePoint) {
    uint32_t c = CodePoint;
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

namespace {

// A numeric reference's digits; 63 ("?") when they do not parse, and anything beyond Unicode
// is reported as such so that it becomes U+FFFD.
uint32_t ParseReferenceNumber(std::string_view digits, int base) {
    if (digits.size() > 10) digits = digits.substr(0, 10);
    if (digits.empty()) return 63;
    uint64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec == std::errc::result_out_of_range) return 0x110000;
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 63;
    return v > 0x10FFFF ? 0x110000 : uint32_t(v);
}

} // namespace

std::string IndiUnescape(std::string_view Text) {
    if (Text.find('&') == std::string_view::npos) return std::string(Text);
    std::string out;
    out.reserve(Text.size());
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n) {
        const size_t amp = Text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(Text.substr(i));
            break;
        }
        out.append(Text.substr(i, amp - i));
        const size_t semi = Text.substr(0, std::min(n, amp + 13)).find(';', amp + 1);
        if (semi == std::string_view::npos) {
            out += '&';
            i = amp + 1;
            continue;
        }
        const std::string_view name = Text.substr(amp + 1, semi - amp - 1);
        if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "amp")
            out += '&';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X'))
            out += CodePointToUtf8(ParseReferenceNumber(name.substr(2), 16));
        else if (!name.empty() && name[0] == '#')
            out += CodePointToUtf8(ParseReferenceNumber(name.substr(1), 10));
        else
            out.append(Text.substr(amp, semi - amp + 1));
        i = semi + 1;
    }
    return out;
}

std::string IndiUnescape(std::string&& Text) {
    if (Text.find('&') == std::string::npos) return std::move(Text);
    return IndiUnescape(std::string_view(Text));
}
