#include "uTranslate.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "uCommon.h"

namespace fs = std::filesystem;

namespace {

// Set by the program's generated catalogue source during static initialisation; plain pointers,
// constant-initialised, so the order of initialisation does not matter.
const TBuiltInCatalogue* gBuiltIn = nullptr;
const char* gBuiltInName = nullptr;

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
std::unique_ptr<TPluralHash> gPlurals;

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
    gPlurals.reset();
    if (current == "en") return;
    gTable = std::make_unique<TStringHash>();
    gReverse = std::make_unique<TStringHash>();
    gPlurals = std::make_unique<TPluralHash>();
    // The built-in copies are the program's own catalogue: a program asking for another one
    // finds it in a "languages" folder or stays English, never reads its own under that name.
    const std::string resource =
        AsciiSameText(CatalogueName, BuiltInCatalogueName()) ? "PO_" + AsciiUpperCase(current) : "";
    const auto text = OpenPoStream(CatalogueName + "." + current + ".po", resource, ProgramDir);
    if (!text) return; // the texts stay English
    std::istringstream in(*text);
    ParsePo(in, *gTable, gReverse.get(), gPlurals.get());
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

int PluralIndex(const std::string& Language, long long N) {
    if (Language == "cs") return N == 1 ? 0 : N >= 2 && N <= 4 ? 1 : 2;
    return N == 1 ? 0 : 1;
}

std::string PluralKey(const std::string& Singular, const std::string& Plural) {
    return LineFeedForm(Singular) + '\0' + LineFeedForm(Plural);
}

std::string TranslatePlural(const std::string& Singular, const std::string& Plural, long long N) {
    if (gPlurals) {
        const auto it = gPlurals->find(PluralKey(Singular, Plural));
        const size_t form = size_t(PluralIndex(CurrentLanguage(), N));
        if (it != gPlurals->end() && form < it->second.size()) return it->second[form];
    }
    return N == 1 ? Singular : Plural;
}

std::string OriginalText(const std::string& Text) {
    if (Text.empty() || !gReverse) return Text;
    const auto it = gReverse->find(LineFeedForm(Text));
    return it == gReverse->end() ? Text : it->second;
}

void ParsePo(std::istream& Stream, TStringHash& Table, TStringHash* Reverse, TPluralHash* Plurals) {
    // 0 nothing, 1 msgid, 2 msgstr, 3 msgctxt, 4 msgid_plural, 5 msgstr[n]
    int state = 0;
    std::string id, str, ctx, plural;
    std::vector<std::string> forms;
    size_t form = 0;
    bool fuzzy = false;

    const auto flush = [&] {
        if (state == 5 && Plurals && !id.empty() && !fuzzy && !forms.empty() &&
            std::all_of(forms.begin(), forms.end(),
                        [&](const std::string& f) { return !f.empty() && SameConversions(plural, f); })) {
            // Every form is used with the count, so each must read the plural's arguments.
            std::vector<std::string> shown;
            for (const std::string& f : forms)
                shown.push_back(WithLineBreaks(f));
            Plurals->emplace(PluralKey(id, plural), std::move(shown));
        } else if (state != 0 && state != 5 && !id.empty() && !str.empty() && !fuzzy &&
                   SameConversions(id, str)) {
            // A translation whose printf conversions differ would make a format call read the
            // wrong arguments, so it is not used at all.
            Table.emplace(LineFeedForm(id), WithLineBreaks(str));
            if (Reverse) Reverse->emplace(LineFeedForm(str), id);
        }
        id.clear();
        str.clear();
        ctx.clear();
        plural.clear();
        forms.clear();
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
            if (state == 2 || state == 5) flush();
            if (StartsWith(line, "#,") && line.find("fuzzy") != std::string::npos) fuzzy = true;
        } else if (StartsWith(line, "msgctxt")) {
            if (state == 2 || state == 5) flush();
            ctx = QuotedText(line);
            state = 3;
        } else if (StartsWith(line, "msgid_plural")) {
            plural = QuotedText(line);
            state = 4;
        } else if (StartsWith(line, "msgid")) {
            if (state == 2 || state == 5) flush();
            id = QuotedText(line);
            state = 1;
        } else if (StartsWith(line, "msgstr[")) {
            // The forms in the order of their numbers; a gap leaves an empty form, never used.
            form = std::min(size_t(std::max(0, std::atoi(line.c_str() + 7))), size_t(15));
            if (forms.size() <= form) forms.resize(form + 1);
            forms[form] = QuotedText(line);
            state = 5;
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
            else if (state == 4)
                plural += part;
            else if (state == 5)
                forms[form] += part;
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

bool RegisterBuiltInCatalogues(const char* CatalogueName, const TBuiltInCatalogue* Table) {
    gBuiltInName = CatalogueName;
    gBuiltIn = Table;
    return true;
}

std::string BuiltInCatalogueName() {
    return gBuiltInName ? gBuiltInName : "";
}

std::optional<std::string> BuiltInCatalogue(const std::string& ResourceName) {
    if (!gBuiltIn || ResourceName.empty()) return std::nullopt;
    for (const TBuiltInCatalogue* c = gBuiltIn; c->ResourceName; ++c)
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
