#include "uTranslate.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "uCommon.h"

namespace fs = std::filesystem;

// The catalogues compiled into the program (a source generated from resources/translations).
struct TBuiltInCatalogue {
    const char* ResourceName;
    const unsigned char* Data;
    std::size_t Size;
};
extern const TBuiltInCatalogue kBuiltInCatalogues[];

namespace {

// The language is applied once at start-up before other threads exist; afterwards the tables
// are only read, so they need no lock.
// The tables are constant-initialised (null), so Translate is safe even from another unit's
// static initialisation; the language text lives in a function so that it is, too.
std::string& CurrentLanguageText() {
    static std::string code = "en";
    return code;
}
std::unique_ptr<TStringHash> gTable;
std::unique_ptr<TStringHash> gReverse;

// The platform's line break, used for translated texts with several lines.
constexpr const char* kLineBreak = "\n";

std::string LineFeedForm(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

std::string WithLineBreaks(const std::string& s) {
    std::string out;
    for (const char c : LineFeedForm(s)) {
        if (c == '\n')
            out += kLineBreak;
        else
            out += c;
    }
    return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// What lies between the first and the last double quote, with the PO escapes resolved.
std::string QuotedText(const std::string& line) {
    const size_t first = line.find('"');
    const size_t last = line.rfind('"');
    if (first == std::string::npos || last == first) return {};
    std::string out;
    for (size_t i = first + 1; i < last; ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < last) {
            const char n = line[i + 1];
            switch (n) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += c;
                out += n;
                break; // other pairs stay as written
            }
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

bool SameConversions(const std::string& a, const std::string& b) {
    return PrintfConversions(a) == PrintfConversions(b);
}

} // namespace

int LanguageIndex(const std::string& Code) {
    const std::string code = AsciiLowerCase(Code);
    for (int i = 0; i < 4; ++i)
        if (code == LanguageCodes[i]) return i;
    return -1;
}

void SetLanguage(const std::string& Code, const std::string& CatalogueName, const std::string& ProgramDir) {
    const std::string lower = AsciiLowerCase(Code);
    std::string& current = CurrentLanguageText();
    current = LanguageIndex(lower) >= 0 ? lower : "en";
    gTable.reset();
    gReverse.reset();
    if (current == "en") return;
    gTable = std::make_unique<TStringHash>();
    gReverse = std::make_unique<TStringHash>();
    // ZorvCapture's catalogues are stored as PO_<CODE>; another program's as PO_<NAME>_<CODE>.
    const std::string code = AsciiUpperCase(current);
    const std::string resource = AsciiSameText(CatalogueName, "ZorvCapture")
                                     ? "PO_" + code
                                     : "PO_" + AsciiUpperCase(CatalogueName) + "_" + code;
    const auto text = OpenPoStream(CatalogueName + "." + current + ".po", resource, ProgramDir);
    if (!text) return; // the texts stay English
    std::istringstream in(*text);
    ParsePo(in, *gTable, gReverse.get());
    // The toolkit's own texts are Qt's: the GUI layer loads them with QTranslator.
}

const std::string& CurrentLanguage() {
    return CurrentLanguageText();
}

std::string Translate(const std::string& Text) {
    if (Text.empty() || !gTable) return Text;
    const auto it = gTable->find(LineFeedForm(Text));
    return it == gTable->end() ? Text : it->second;
}

std::string OriginalText(const std::string& Text) {
    if (Text.empty() || !gReverse) return Text;
    const auto it = gReverse->find(LineFeedForm(Text));
    return it == gReverse->end() ? Text : it->second;
}

void ParsePo(std::istream& Stream, TStringHash& Table, TStringHash* Reverse) {
    int state = 0; // 0 nothing, 1 msgid, 2 msgstr, 3 msgctxt
    std::string id, str, ctx;
    bool fuzzy = false;

    const auto flush = [&] {
        if (state != 0 && !id.empty() && !str.empty() && !fuzzy && SameConversions(id, str)) {
            // A translation whose printf conversions differ would make a format call read the
            // wrong arguments, so it is not used at all.
            Table.emplace(LineFeedForm(id), WithLineBreaks(str));
            if (Reverse) Reverse->emplace(LineFeedForm(str), id);
        }
        id.clear();
        str.clear();
        ctx.clear();
        fuzzy = false;
        state = 0;
    };

    std::string raw;
    bool firstLine = true;
    while (std::getline(Stream, raw)) {
        if (firstLine && StartsWith(raw, "\xEF\xBB\xBF")) raw.erase(0, 3);
        firstLine = false;
        const std::string line = TrimText(raw);
        if (line.empty()) {
            flush();
        } else if (line[0] == '#') {
            if (state == 2) flush();
            if (StartsWith(line, "#,") && line.find("fuzzy") != std::string::npos) fuzzy = true;
        } else if (StartsWith(line, "msgctxt")) {
            if (state == 2) flush();
            ctx = QuotedText(line);
            state = 3;
        } else if (StartsWith(line, "msgid")) {
            if (state == 2) flush();
            id = QuotedText(line);
            state = 1;
        } else if (StartsWith(line, "msgstr")) {
            str = QuotedText(line);
            state = 2;
        } else if (line[0] == '"') {
            const std::string part = QuotedText(line);
            if (state == 1)
                id += part;
            else if (state == 2)
                str += part;
            else if (state == 3)
                ctx += part;
        }
    }
    flush();
}

std::optional<std::string> OpenPoStream(const std::string& FileName, const std::string& ResourceName,
                                        const std::string& ProgramDir) {
    std::string dir = ProgramDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    for (const std::string& candidate : {dir + "languages/" + FileName, dir + "../languages/" + FileName}) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return BuiltInCatalogue(ResourceName);
}

std::optional<std::string> BuiltInCatalogue(const std::string& ResourceName) {
    for (const TBuiltInCatalogue* c = kBuiltInCatalogues; c->ResourceName; ++c)
        if (ResourceName == c->ResourceName)
            return std::string(reinterpret_cast<const char*>(c->Data), c->Size);
    return std::nullopt;
}

std::vector<std::string> PrintfConversions(const std::string& Text) {
    std::vector<std::string> out;
    bool allPositional = true;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '%') continue;
        if (i + 1 < Text.size() && Text[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        const auto digits = [&] {
            while (j < Text.size() && Text[j] >= '0' && Text[j] <= '9')
                ++j;
        };
        // Optional argument position "n$".
        const size_t posStart = j;
        digits();
        if (!(j > posStart && j < Text.size() && Text[j] == '$')) {
            j = posStart;
            allPositional = false;
        } else {
            ++j;
        }
        while (j < Text.size() && std::string_view("-+ #0'").find(Text[j]) != std::string_view::npos)
            ++j;
        if (j < Text.size() && Text[j] == '*')
            ++j;
        else
            digits();
        if (j < Text.size() && Text[j] == '.') {
            ++j;
            if (j < Text.size() && Text[j] == '*')
                ++j;
            else
                digits();
        }
        while (j < Text.size() && std::string_view("hlLqjzt").find(Text[j]) != std::string_view::npos)
            ++j;
        // The conversion character; anything else is kept as written, so that a stray '%' must
        // stand alike in both texts.
        if (j < Text.size()) ++j;
        out.push_back(Text.substr(i, j - i));
        i = j - 1;
    }
    // With positions given, a translation may order its arguments freely.
    if (allPositional) std::sort(out.begin(), out.end());
    return out;
}
