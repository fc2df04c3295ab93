/*
 * Splits catalogue text into lines, fields and numbers, and answers simple path questions. Readers
 * take lines first, cut them into fields, then convert single fields. Failure comes back as
 * nullopt or false and nothing here throws on bad text, so callers decide which rows to skip.
 */
#include "ZorvSkyText.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <fstream>

std::optional<std::vector<std::string>> ReadSkyTextLines(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode leaves the CR of CRLF files in place, so it is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> SplitSkyFields(const std::string& Line, char Sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = Line.find(Sep, start);
        if (p == std::string::npos) {
            // The rest after the last separator is always a field: "a,b," gives three and an empty
            // line gives one.
            out.push_back(Line.substr(start));
            return out;
        }
        out.push_back(Line.substr(start, p - start));
        start = p + 1;
    }
}

std::string TrimSky(const std::string& S) {
    size_t a = 0, b = S.size();
    // The cast keeps UTF-8 bytes above 127 from counting as negative and being trimmed.
    while (a < b && uint8_t(S[a]) <= 32)
        ++a;
    while (b > a && uint8_t(S[b - 1]) <= 32)
        --b;
    return S.substr(a, b - a);
}

std::optional<int64_t> SkyInt(const std::string& Text) {
    const std::string t = TrimSky(Text);
    if (t.empty()) return std::nullopt;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // from_chars rejects a leading plus sign, which catalogues may write.
    if (*first == '+') ++first;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return v;
}

std::optional<double> SkyFloat(const std::string& Text) {
    const std::string t = TrimSky(Text);
    if (t.empty()) return std::nullopt;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (*first == '+') ++first;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // from_chars also reads "inf" and "nan"; isfinite turns those away, and the pointer test
    // rejects trailing text such as "12x".
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool SkyFileExists(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SkyDirExists(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SkyJoin(const std::string& Folder, const std::string& Name) {
    if (Folder.empty() || Folder.back() == '/') return Folder + Name;
    return Folder + "/" + Name;
}
