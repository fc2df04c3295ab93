// The XML layer under the INDI client: a splitter that cuts the server's endless stream of
// top-level elements into single element texts, a small parser for one element, and the entity
// escaping of the texts the client writes.
//
// Only the XML subset INDI uses is handled: no namespaces, CDATA, DTD or validation; closing
// tags are not matched against their opening tags. Comments, declarations and processing
// instructions are skipped. Strings are byte strings; UTF-8 passes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uCommon.h"

// The largest element the splitter buffers: the base64 text of the largest FITS image a frame
// can hold (500000000 16-bit samples plus a generous header), with room for line breaks. A server
// that sends more is not talking INDI to us and gets disconnected.
inline constexpr int64_t kIndiMaxElementBytes =
    (int64_t(500000000) * 2 + 16 * 1024 * 1024) / 3 * 4 * 74 / 72 + 65536;
// INDI messages nest two levels (vector, elements); anything deeper than this is refused, so no
// element can exhaust the reading thread's stack.
inline constexpr int32_t kIndiMaxDepth = 32;

// A stream that breaks the limits above. The reader treats it as fatal for the connection.
class EIndiXmlLimit : public Exception {
public:
    explicit EIndiXmlLimit(const std::string& Message) : Exception(Message) {}
};

class TIndiNode {
public:
    std::string Name;
    // One entry "name=value" per attribute in document order, values already unescaped.
    std::vector<std::string> Attrs;
    // All character data directly inside the element, unescaped, white space as received.
    std::string Text;
    // Set instead of Text when the parser was asked to leave large character data in the source
    // (see ParseIndiXml): valid only while the parsed text lives.
    std::string_view TextView;
    std::vector<std::unique_ptr<TIndiNode>> Children;

    // The character data, wherever it is kept.
    std::string_view Content() const { return TextView.data() ? TextView : std::string_view(Text); }

    // Value of the first attribute of that name (ASCII case ignored), else Default.
    std::string Attribute(std::string_view AName, const std::string& Default = std::string()) const;
    TIndiNode* Child(int32_t Index) const { return Children[size_t(Index)].get(); }
    int32_t ChildCount() const { return int32_t(Children.size()); }
};

// The longest run of character data inside an element, as the splitter saw it while cutting the
// element out: offsets into the element text, no "<" inside, and whether it holds a "&". The
// parser uses it to step over a BLOB's base64 text instead of reading it once more.
struct TIndiTextRun {
    size_t Start = 0;
    size_t Length = 0;
    bool HasAmp = false;
};

class TIndiXmlSplitter {
public:
    TIndiXmlSplitter() = default;
    TIndiXmlSplitter(const TIndiXmlSplitter&) = delete;
    TIndiXmlSplitter& operator=(const TIndiXmlSplitter&) = delete;

    void Append(const char* Bytes, int64_t Count);
    // True and the next complete top-level element (from its "<" to its closing ">") when one is
    // buffered; false and an empty text otherwise. Raises EIndiXmlLimit when the open element
    // grows beyond kIndiMaxElementBytes or nests deeper than kIndiMaxDepth.
    bool NextElement(std::string& Element);
    // The longest text run of the element NextElement handed out last (empty when it had none).
    const TIndiTextRun& LongestRun() const { return Longest; }

    size_t Capacity() const { return Buffer.capacity(); }
    size_t Used() const { return Buffer.size(); }

private:
    void Consume(size_t Count);
    void Reserve(size_t Needed);
    void Resize(size_t NewCap);

    // Received bytes; its size is the number of valid ones.
    std::string Buffer;
    // 0-based offsets; ElemStart is meaningful only while ElemOpen.
    size_t ScanPos = 0;
    size_t ElemStart = 0;
    bool ElemOpen = false;
    int32_t Depth = 0;
    // A tag at ScanPos whose ">" (or a comment whose "-->") has not arrived: how many of its bytes
    // were scanned and the quote open at that point, so that a long tag is scanned only once.
    size_t Scanned = 0;
    char ScannedQuote = 0;
    // The text run being scanned and the longest one of the open element (buffer offsets), and
    // the longest of the element handed out last (element offsets).
    size_t RunStart = 0;
    size_t RunEnd = 0;
    bool RunAmp = false;
    TIndiTextRun OpenLongest;
    TIndiTextRun Longest;
};

// Parses one element text; null when no element starts in it (after blanks, comments and
// processing instructions). Whatever follows the first element is ignored. With ViewLargeText,
// an element whose character data is one run of more than 64 KiB without references (a BLOB's
// base64 text) gets TextView into Text instead of a copy, and Text stays empty.
// Known, when given, is what the splitter reported for this very text (LongestRun).
std::unique_ptr<TIndiNode> ParseIndiXml(std::string_view Text, bool ViewLargeText = false,
                                        const TIndiTextRun* Known = nullptr);

std::string IndiEscape(std::string_view Text);
// The highest vector instruction set that the scanners and the base64 decoder may use:
// 0 plain C++, 1 AVX2, 2 AVX-512. It starts at what the CPU has; lowering it lets every path
// run (and be tested) on one machine. A level above the CPU's own is clamped to it.
int IndiSimdLevel();
void SetIndiSimdLevel(int Level);

std::string IndiUnescape(std::string_view Text);
// Same, but hands the text back without a copy when it holds no reference.
std::string IndiUnescape(std::string&& Text);
// ASCII letter case ignored, as INDI compares state words, formats and attribute names.
bool IndiSameText(std::string_view A, std::string_view B);
// Without bytes below 33 (blanks and control characters) at either end.
std::string_view IndiTrim(std::string_view Text);

// UTF-8 of a code point; values above U+10FFFF, surrogates and 0 give U+FFFD.
std::string CodePointToUtf8(uint32_t CodePoint);
