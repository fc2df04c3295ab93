// Helpers of the fuzz targets that read several inputs at once: the fuzz bytes cut into parts,
// and files in a folder of the process's own (TMPDIR, best a folder in memory).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zorvfuzz {

// The line that separates the parts of an input ("\n====\n"); a seed is readable text.
inline constexpr const char* kPartMark = "\n====\n";

// The input cut at every part mark; always at least Count parts (missing ones empty).
inline std::vector<std::string> Parts(const uint8_t* Data, size_t Size, size_t Count) {
    const std::string all(reinterpret_cast<const char*>(Data), Size);
    const std::string mark = kPartMark;
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = all.find(mark, start);
        if (p == std::string::npos) break;
        out.push_back(all.substr(start, p - start));
        start = p + mark.size();
    }
    out.push_back(all.substr(start));
    while (out.size() < Count)
        out.emplace_back();
    return out;
}

// The lines of a text (LF, a CR before it dropped).
inline std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < Text.size()) {
        size_t p = Text.find('\n', start);
        if (p == std::string::npos) p = Text.size();
        std::string l = Text.substr(start, p - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
        start = p + 1;
    }
    return out;
}

// A folder made once for this process, with a trailing '/'.
inline const std::string& Folder() {
    static const std::string dir = [] {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zorv-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl + "/";
    }();
    return dir;
}

// Writes Bytes to Name in the folder and answers the full path.
inline std::string WriteFile(const std::string& Name, const std::string& Bytes) {
    const std::string path = Folder() + Name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(Bytes.data(), std::streamsize(Bytes.size()));
    return path;
}

// For the seed writers: the file From behind the target's selector byte as the seed To; false
// when either cannot be opened.
inline bool WriteSeed(const std::string& From, const std::string& To, uint8_t Selector) {
    std::ifstream in(From, std::ios::binary);
    std::ofstream out(To, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out.put(char(Selector));
    out << in.rdbuf();
    return bool(out);
}

// A byte of the input as a small number, 0 when the input is too short.
inline uint8_t Byte(const std::string& S, size_t I) {
    return I < S.size() ? uint8_t(S[I]) : 0;
}

} // namespace zorvfuzz
