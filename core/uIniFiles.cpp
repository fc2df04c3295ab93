#include "uIniFiles.h"

#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "uAppPaths.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

// Blanks, tabs and carriage returns: a line end of "\r\r\n" (an editor that wrote CR-LF over
// CR-LF) leaves a CR on the line, and a line must mean the same with and without it, because
// it is written back without it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A line break inside a section, key or value would start a new line of the file and could
// smuggle in keys or sections of its own; it is written as a blank, and a CR inside a line that
// is read is one too.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

template <class T> bool ParseInteger(const std::string& raw, T& value) {
    std::string s = TrimText(raw);
    if (s.empty()) return false;
    bool negative = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size() || s[i] == '+' || s[i] == '-') return false;
    using U = std::make_unsigned_t<T>;
    U magnitude = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    const U limit = negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
    if (magnitude > limit) return false;
    value = negative ? T(U(0) - magnitude) : T(magnitude);
    return true;
}

bool ParseDatePart(const std::string& s, int& y, int& m, int& d) {
    return std::sscanf(s.c_str(), "%d/%d/%d", &y, &m, &d) == 3 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

bool ParseTimePart(const std::string& s, int& h, int& n, int& sec) {
    sec = 0;
    const int got = std::sscanf(s.c_str(), "%d:%d:%d", &h, &n, &sec);
    return got >= 2 && h >= 0 && h < 24 && n >= 0 && n < 60 && sec >= 0 && sec < 60;
}

std::atomic<unsigned> gTempCounter{0};

// Section and key names compare as ASCII letters without case; the hash below matches it, so
// that names are looked up as views without building a lower-case copy of each.
bool SameText(std::string_view a, std::string_view b) {
    return AsciiSameText(a, b);
}

struct TNoCaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
        uint64_t h = 14695981039346656037ull; // FNV-1a
        for (char c : s) {
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
            h = (h ^ uint8_t(c)) * 1099511628211ull;
        }
        return size_t(h);
    }
};

struct TNoCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// What WriteString stores of a name or value: on one line and trimmed. Most texts are both
// already and are used in place; others are mended in Buffer.
std::string_view StoredText(std::string_view s, std::string& Buffer) {
    if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; })) return TrimView(s);
    Buffer = OneLine(std::string(s));
    return TrimView(Buffer);
}

} // namespace

// A file as its lines: what precedes the first section, then each section with its lines.
// Comments and lines that are not understood are kept, so that a rewrite loses nothing.
struct TQxCustomIniFile::TData {
    struct TLine {
        std::string Raw; // the line as read, for lines that are no key
        std::string Key, Value;
        bool IsKey = false;
    };
    struct TSection {
        std::string Name;
        std::vector<TLine> Lines;
    };
    std::vector<TLine> Preamble;
    std::vector<TSection> Sections;
    // Section names to their place in Sections: files with many sections (a sequence of a
    // thousand targets) are read and written without comparing every name.
    std::unordered_map<std::string, size_t, TNoCaseHash, TNoCaseEqual> Index;

    TSection* Find(std::string_view name) {
        const auto it = Index.find(name);
        return it == Index.end() ? nullptr : &Sections[it->second];
    }
    const TSection* Find(std::string_view name) const { return const_cast<TData*>(this)->Find(name); }
    TSection& Add(std::string_view name) {
        Sections.push_back({std::string(name), {}});
        Index.emplace(Sections.back().Name, Sections.size() - 1);
        return Sections.back();
    }
    void Erase(size_t at) {
        Index.erase(Sections[at].Name);
        Sections.erase(Sections.begin() + std::ptrdiff_t(at));
        for (auto& [name, place] : Index)
            if (place > at) --place;
    }

    static TLine* FindKey(TSection* s, std::string_view key) {
        if (!s) return nullptr;
        for (auto& l : s->Lines)
            if (l.IsKey && SameText(l.Key, key)) return &l;
        return nullptr;
    }
    static const TLine* FindKey(const TSection* s, std::string_view key) {
        return FindKey(const_cast<TSection*>(s), key);
    }

    // With PreambleOnly, stops at the first section: what a file keeps when all of its sections
    // are replaced.
    void Parse(std::string_view text, bool PreambleOnly = false) {
        size_t pos = 0;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
        TSection* current = nullptr;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // A CR left inside the line (a lone one, or an old Mac line end) reads as the blank
            // that writing makes of it, so that the file means the same before and after a save.
            std::string mended;
            if (line.find('\r') != std::string_view::npos) {
                mended = OneLine(std::string(line));
                line = mended;
            }

            const std::string_view t = TrimView(line);
            if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
                if (PreambleOnly) return;
                const std::string_view name = TrimView(t.substr(1, t.size() - 2));
                // A section that appears twice is one section: later keys join the first.
                current = Find(name);
                if (!current) current = &Add(name);
                continue;
            }
            auto& lines = current ? current->Lines : Preamble;
            TLine& l = lines.emplace_back();
            const size_t eq = t.find('=');
            if (current && !t.empty() && t[0] != ';' && t[0] != '#' && eq != std::string_view::npos &&
                eq > 0) {
                l.IsKey = true;
                l.Key = TrimView(t.substr(0, eq));
                l.Value = TrimView(t.substr(eq + 1));
            } else {
                l.Raw = line;
            }
        }
    }

    // Calls Line with each line of the content as it is written, as up to three pieces.
    template <class F> void ForEachLine(F&& Line) const {
        for (const auto& l : Preamble)
            Line(l.Raw, std::string_view(), std::string_view());
        for (const auto& s : Sections) {
            Line("[", s.Name, "]");
            for (const auto& l : s.Lines)
                if (l.IsKey)
                    Line(l.Key, "=", l.Value);
                else
                    Line(l.Raw, std::string_view(), std::string_view());
        }
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        ForEachLine([&](std::string_view a, std::string_view b, std::string_view c) {
            std::string& line = out.emplace_back();
            line.reserve(a.size() + b.size() + c.size());
            line.append(a).append(b).append(c);
        });
        return out;
    }

    std::string Text() const {
        size_t size = 3;
        ForEachLine([&](std::string_view a, std::string_view b, std::string_view c) {
            size += a.size() + b.size() + c.size() + 1;
        });
        std::string text;
        text.reserve(size);
        // Reading skips one leading byte-order mark; a first line that begins with one more keeps
        // it only behind a mark of its own.
        if (!Preamble.empty() && Preamble.front().Raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text = "\xEF\xBB\xBF";
        ForEachLine([&](std::string_view a, std::string_view b, std::string_view c) {
            text.append(a).append(b).append(c);
            text += '\n';
        });
        return text;
    }
};

namespace {

// True when a whole line of Text from From on is a section line.
bool HasSectionLine(std::string_view Text, size_t From) {
    for (size_t end; (end = Text.find('\n', From)) != std::string_view::npos; From = end + 1) {
        const std::string_view t = TrimView(Text.substr(From, end - From));
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return true;
    }
    return false;
}

// The whole file, or with UpToSection at least its lines up to the first section line; empty
// when there is no file.
std::string ReadIniText(const std::string& FileName, bool UpToSection = false) {
    std::error_code ec;
    if (FileName.empty() || !fs::exists(FileName, ec)) return {};
    // A folder opens as a stream on Linux; its reason is given, not a stale errno.
    if (fs::is_directory(FileName, ec))
        throw EIniFileError(
            fmt::sprintf(Translate("cannot read settings file %s: %s"), FileName, std::strerror(EISDIR)));
    errno = 0;
    std::ifstream in(FileName, std::ios::binary);
    if (!in)
        throw EIniFileError(fmt::sprintf(Translate("cannot read settings file %s: %s"), FileName,
                                         std::strerror(errno ? errno : EIO)));
    std::string text;
    if (const auto size = fs::file_size(FileName, ec); !ec) text.reserve(size_t(size));
    // Lines up to the first section are usually one or none: small reads then.
    char chunk[65536];
    const std::streamsize want = UpToSection ? 4096 : std::streamsize(sizeof chunk);
    while (in.read(chunk, want) || in.gcount() > 0) {
        const size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        text.append(chunk, size_t(in.gcount()));
        if (UpToSection && HasSectionLine(text, lineStart)) break;
    }
    if (in.bad())
        throw EIniFileError(
            fmt::sprintf(Translate("cannot read settings file %s: %s"), FileName, std::strerror(errno)));
    return text;
}

// Text is written as its pieces, one after the other.
void WriteIniText(const std::string& FileName, std::initializer_list<std::string_view> Text) {
    // Write through a symbolic link rather than replacing it with a plain file.
    std::error_code ec;
    std::string target = FileName;
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved.string();
    }
    const auto fail = [&](const std::string& why) {
        throw EIniFileError(fmt::sprintf(Translate("cannot write settings file %s: %s"), FileName, why));
    };

    if (fs::is_directory(target, ec)) fail(std::strerror(EISDIR));
    const std::string temp = fmt::format("{}.{}-{}.tmp", target, ::getpid(), gTempCounter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(std::strerror(errno));
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777); // keep the file's access rights
    int err = 0;
    for (const std::string_view piece : Text) {
        const char* p = piece.data();
        size_t left = piece.size();
        while (left > 0 && !err) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) {
                p += w;
                left -= size_t(w);
            }
        }
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        fail(std::strerror(err));
    }
    std::string replaceErr;
    if (!ReplaceFile(temp, target, replaceErr)) {
        ::unlink(temp.c_str()); // the content is still with the caller; the old file is untouched
        fail(replaceErr);
    }
}

} // namespace

TQxCustomIniFile::TQxCustomIniFile(const std::string& FileName) : FData(new TData), FFileName(FileName) {
    FData->Parse(ReadIniText(FileName));
}

TQxCustomIniFile::~TQxCustomIniFile() = default;

std::string TQxCustomIniFile::ReadString(const std::string& Section, const std::string& Key,
                                         const std::string& Default) const {
    const auto* l = TData::FindKey(FData->Find(Section), Key);
    return l ? l->Value : Default;
}

void TQxCustomIniFile::WriteString(const std::string& Section, const std::string& Key,
                                   const std::string& Value) {
    std::string sectionBuffer, keyBuffer, valueBuffer;
    const std::string_view section = StoredText(Section, sectionBuffer);
    const std::string_view key = StoredText(Key, keyBuffer);
    const std::string_view value = StoredText(Value, valueBuffer);
    TData::TSection* s = FData->Find(section);
    if (!s) s = &FData->Add(section);
    if (TData::TLine* found = TData::FindKey(s, key)) {
        if (found->Value == value) return;
        found->Value = value;
    } else {
        // New keys go after the section's last key, before trailing blank lines and comments.
        auto at = s->Lines.end();
        while (at != s->Lines.begin() && !(at - 1)->IsKey)
            --at;
        TData::TLine& l = *s->Lines.emplace(at);
        l.IsKey = true;
        l.Key = key;
        l.Value = value;
    }
    FModified = true;
}

int32_t TQxCustomIniFile::ReadInteger(const std::string& Section, const std::string& Key,
                                      int32_t Default) const {
    int32_t v = Default;
    return ParseInteger(ReadString(Section, Key, ""), v) ? v : Default;
}

void TQxCustomIniFile::WriteInteger(const std::string& Section, const std::string& Key, int32_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

int64_t TQxCustomIniFile::ReadInt64(const std::string& Section, const std::string& Key,
                                    int64_t Default) const {
    int64_t v = Default;
    return ParseInteger(ReadString(Section, Key, ""), v) ? v : Default;
}

void TQxCustomIniFile::WriteInt64(const std::string& Section, const std::string& Key, int64_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

bool TQxCustomIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
    const std::string s = ReadString(Section, Key, "");
    return s.empty() ? Default : s[0] == '1';
}

void TQxCustomIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
    WriteString(Section, Key, Value ? "1" : "0");
}

double TQxCustomIniFile::ReadFloat(const std::string& Section, const std::string& Key, double Default) const {
    double v = Default;
    return IniTextToFloat(ReadString(Section, Key, ""), v) ? v : Default;
}

void TQxCustomIniFile::WriteFloat(const std::string& Section, const std::string& Key, double Value) {
    WriteString(Section, Key, IniFloatToText(Value));
}

TDateTime TQxCustomIniFile::ReadDate(const std::string& Section, const std::string& Key,
                                     TDateTime Default) const {
    int y, m, d;
    return ParseDatePart(TrimText(ReadString(Section, Key, "")), y, m, d) ? EncodeDateTime(y, m, d) : Default;
}

TDateTime TQxCustomIniFile::ReadTime(const std::string& Section, const std::string& Key,
                                     TDateTime Default) const {
    int h, n, s;
    return ParseTimePart(TrimText(ReadString(Section, Key, "")), h, n, s)
               ? (h * 3600.0 + n * 60.0 + s) / 86400.0
               : Default;
}

TDateTime TQxCustomIniFile::ReadDateTime(const std::string& Section, const std::string& Key,
                                         TDateTime Default) const {
    const std::string s = TrimText(ReadString(Section, Key, ""));
    int y, m, d, h = 0, n = 0, sec = 0;
    if (!ParseDatePart(s, y, m, d)) return Default;
    const size_t blank = s.find(' ');
    if (blank != std::string::npos && !ParseTimePart(TrimText(s.substr(blank)), h, n, sec)) return Default;
    return EncodeDateTime(y, m, d, h, n, sec);
}

void TQxCustomIniFile::WriteDate(const std::string& Section, const std::string& Key, TDateTime Value) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(std::floor(Value), y, m, d, h, n, s, ms);
    WriteString(Section, Key, fmt::format("{:04d}/{:02d}/{:02d}", y, m, d));
}

void TQxCustomIniFile::WriteTime(const std::string& Section, const std::string& Key, TDateTime Value) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(Value, y, m, d, h, n, s, ms);
    WriteString(Section, Key, fmt::format("{:02d}:{:02d}:{:02d}", h, n, s));
}

void TQxCustomIniFile::WriteDateTime(const std::string& Section, const std::string& Key, TDateTime Value) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(Value, y, m, d, h, n, s, ms);
    WriteString(Section, Key, fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", y, m, d, h, n, s));
}

bool TQxCustomIniFile::SectionExists(const std::string& Section) const {
    return FData->Find(Section) != nullptr;
}

bool TQxCustomIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
    return TData::FindKey(FData->Find(Section), Key) != nullptr;
}

std::vector<std::string> TQxCustomIniFile::ReadSection(const std::string& Section) const {
    std::vector<std::string> keys;
    if (const auto* s = FData->Find(Section))
        for (const auto& l : s->Lines)
            if (l.IsKey) keys.push_back(l.Key);
    return keys;
}

std::vector<std::string> TQxCustomIniFile::ReadSections() const {
    std::vector<std::string> names;
    for (const auto& s : FData->Sections)
        names.push_back(s.Name);
    return names;
}

std::vector<std::string> TQxCustomIniFile::ReadSectionValues(const std::string& Section) const {
    std::vector<std::string> lines;
    if (const auto* s = FData->Find(Section))
        for (const auto& l : s->Lines)
            if (l.IsKey) lines.push_back(l.Key + "=" + l.Value);
    return lines;
}

void TQxCustomIniFile::EraseSection(const std::string& Section) {
    // Through the index: a sequence erases each of its thousand sections before writing it.
    const auto it = FData->Index.find(std::string_view(Section));
    if (it == FData->Index.end()) return;
    FData->Erase(it->second);
    FModified = true;
}

void TQxCustomIniFile::DeleteKey(const std::string& Section, const std::string& Key) {
    TData::TSection* s = FData->Find(Section);
    if (!s) return;
    const auto before = s->Lines.size();
    std::erase_if(s->Lines, [&](const TData::TLine& l) { return l.IsKey && SameText(l.Key, Key); });
    if (s->Lines.size() != before) FModified = true;
}

void TQxCustomIniFile::Clear() {
    if (FData->Sections.empty()) return;
    FData->Sections.clear();
    FData->Index.clear();
    FModified = true;
}

std::vector<std::string> TQxCustomIniFile::GetStrings() const {
    return FData->Lines();
}

void TQxCustomIniFile::UpdateFile() {
    if (!FModified) return;
    WriteIniText(FFileName, {FData->Text()});
    FModified = false;
}

std::string_view IniStoredText(std::string_view Text, std::string& Buffer) {
    return StoredText(Text, Buffer);
}

void IniReplaceSections(const std::string& FileName, std::string_view Sections, std::string_view More) {
    TQxCustomIniFile::TData kept;
    kept.Parse(ReadIniText(FileName, true), true);
    WriteIniText(FileName, {kept.Text(), Sections, More});
}

TQxIniFile::TQxIniFile(const std::string& FileName) : TQxCustomIniFile(FileName) {}

TQxIniFile::~TQxIniFile() {
    try {
        UpdateFile();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

TQxMemIniFile::TQxMemIniFile(const std::string& FileName) : TQxCustomIniFile(FileName) {}
TQxMemIniFile::~TQxMemIniFile() = default;

bool IniTextToFloat(const std::string& Text, double& Value) {
    const auto parse = [&Value](std::string s) {
        if (!s.empty() && s[0] == '+') {
            s.erase(0, 1);
            if (s.empty() || s[0] == '-') return false;
        }
        double v = 0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || ptr != s.data() + s.size()) return false;
        Value = v;
        return true;
    };
    const std::string s = TrimText(Text);
    if (s.empty()) return false;
    if (parse(s)) return true;
    // A decimal comma, as a user with such a locale may have typed it.
    if (s.find('.') != std::string::npos) return false;
    std::string comma = s;
    const size_t at = comma.find(',');
    if (at == std::string::npos || comma.find(',', at + 1) != std::string::npos) return false;
    comma[at] = '.';
    return parse(comma);
}

std::string IniFloatToText(double Value) {
    // Whole numbers below 1e15 come out of "%.15g" as plain integers ("-0" keeps its sign):
    // the common case (exposures, counts, altitudes) without the general formatter.
    if (std::fabs(Value) < 1e15 && Value == std::trunc(Value) && !(Value == 0 && std::signbit(Value))) {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, int64_t(Value));
        return std::string(digits, end);
    }
    return fmt::format("{:.15g}", Value);
}

std::string ReadLanguage() {
    return ReadLanguage(ConfigFileName(""));
}

std::string ReadLanguage(const std::string& SettingsFile) {
    std::error_code ec;
    if (!fs::exists(SettingsFile, ec)) return "en";
    TQxIniFile ini(SettingsFile);
    const std::string code = AsciiLowerCase(TrimText(ini.ReadString("View", "Language", "en")));
    return LanguageIndex(code) >= 0 ? code : "en";
}

void WriteLanguage(const std::string& Code) {
    WriteLanguage(Code, ConfigFileName(""));
}

void WriteLanguage(const std::string& Code, const std::string& SettingsFile) {
    const fs::path folder = fs::path(SettingsFile).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
    }
    TQxIniFile ini(SettingsFile);
    ini.WriteString("View", "Language", Code);
    ini.UpdateFile(); // here, so that a failure reaches the caller
}

void SetLanguage(const std::string& Code) {
    SetLanguage(Code, "ZorvCapture", ExeDir());
}

std::optional<std::string> OpenPoStream(const std::string& FileName, const std::string& ResourceName) {
    return OpenPoStream(FileName, ResourceName, ExeDir());
}
