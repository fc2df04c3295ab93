/*
 * Finds the settings file that belongs to a video, parses its text into a record and copies that
 * record onto a frame. ReadCaptureSidecar derives the name, loads the text and hands it to
 * ParseCaptureSidecar; ApplyCaptureSidecar is a separate step the caller takes for each frame. A
 * record reaches the caller only when at least one value was understood, so a failed read leaves
 * the caller's record as it was.
 */
#include "files/uCaptureSidecar.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uCommon.h"
#include "uIniFiles.h"

namespace {

// Numbers of the file are in the writer's locale: '.' or ',' as decimal separator, as the
// settings files read them.
bool ParseNumber(const std::string& Text, double& Value) {
    double v = 0;
    // Infinity and NaN count as failures, and Value is written only on success, so a field keeps
    // its default.
    if (!IniTextToFloat(Text, v) || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

bool ParseInt(const std::string& Text, int32_t& Value) {
    const std::string t = TrimText(Text);
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), Value);
    // The whole trimmed text has to be a number: "120" passes, while "120 dB" and an empty text
    // fail.
    return ec == std::errc() && ptr == t.data() + t.size();
}

// "AxB" with whole numbers.
bool ParsePair(const std::string& Text, char Sep, int32_t& A, int32_t& B) {
    const size_t p = Text.find(Sep);
    return p != std::string::npos && ParseInt(Text.substr(0, p), A) && ParseInt(Text.substr(p + 1), B);
}

} // namespace

std::string CaptureSidecarName(const std::string& VideoFile) {
    std::filesystem::path p(VideoFile);
    std::string stem = p.stem().string();
    // Further videos of one session are "<base>_partN"; the session has one settings file.
    const size_t part = stem.rfind("_part");
    // The suffix counts only with at least one digit and nothing but digits after it: "moon_part2"
    // becomes "moon", while "moon_part" and "moon_part2b" keep their full stem.
    if (part != std::string::npos && part + 5 < stem.size() &&
        stem.find_first_not_of("0123456789", part + 5) == std::string::npos)
        stem.resize(part);
    return (p.parent_path() / (stem + ".CameraSettings.txt")).string();
}

bool ParseCaptureSidecar(const std::string& Text, TCaptureSidecar& Out) {
    TCaptureSidecar v;
    std::istringstream in(Text);
    std::string line;
    bool inSettings = false, any = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = TrimText(line);
        if (!line.empty() && line.front() == '[') {
            // Any other section header switches reading off again, so equal keys in other sections
            // are ignored.
            inSettings = AsciiSameText(line, "[Settings]");
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSettings || eq == std::string::npos) continue;
        const std::string key = TrimText(line.substr(0, eq));
        std::string value = TrimText(line.substr(eq + 1));
        // Units follow the number after a blank ("0.1 s", "-10.0 C").
        const std::string number = value.substr(0, value.find(' '));
        // Here and below the parse stands left of "|| any" so that it runs for every key; the
        // other way round, the first success would skip all later values.
        if (AsciiSameText(key, "Exposure"))
            any = ParseNumber(number, v.Exposure) || any;
        else if (AsciiSameText(key, "Gain"))
            any = ParseInt(value, v.Gain) || any;
        else if (AsciiSameText(key, "Offset"))
            any = ParseInt(value, v.Offset) || any;
        else if (AsciiSameText(key, "Binning"))
            any = ParsePair(value, 'x', v.BinX, v.BinY) || any;
        else if (AsciiSameText(key, "Temperature"))
            any = ParseNumber(number, v.Temperature) || any;
        else if (AsciiSameText(key, "ROI")) {
            // "x,y wxh"
            const size_t blank = value.find(' ');
            // "320,240 640x480" gives StartX 320, StartY 240, Width 640 and Height 480.
            if (blank != std::string::npos && ParsePair(value.substr(0, blank), ',', v.StartX, v.StartY) &&
                ParsePair(TrimText(value.substr(blank + 1)), 'x', v.Width, v.Height))
                any = true;
        }
    }
    if (!any) return false;
    // Zero or negative binning is raised to 1.
    v.BinX = std::max(v.BinX, 1);
    v.BinY = std::max(v.BinY, 1);
    Out = v;
    return true;
}

bool ReadCaptureSidecar(const std::string& VideoFile, TCaptureSidecar& Out) {
    const std::string name = CaptureSidecarName(VideoFile);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec)) return false;
    std::ifstream f(name, std::ios::binary);
    if (!f) return false;
    std::string text;
    // A settings file is a few hundred bytes; anything much larger is not one.
    text.resize(64 * 1024);
    f.read(text.data(), std::streamsize(text.size()));
    // Reading a shorter file ends in a failed stream state, so gcount, not the state, tells how
    // much text there is.
    text.resize(size_t(f.gcount()));
    return ParseCaptureSidecar(text, Out);
}

void ApplyCaptureSidecar(const TCaptureSidecar& Values, TQXFrame& Frame) {
    // Width 0 means the file gave no ROI; the values are then applied whatever the frame's size.
    if (Values.Width > 0 && (Values.Width != Frame.Width || Values.Height != Frame.Height)) return;
    Frame.Exposure = Values.Exposure;
    Frame.Gain = Values.Gain;
    Frame.Offset = Values.Offset;
    Frame.BinX = Values.BinX;
    Frame.BinY = Values.BinY;
    Frame.StartX = Values.StartX;
    Frame.StartY = Values.StartY;
    // NaN stands for a temperature that was not given, and the frame keeps its own.
    if (std::isfinite(Values.Temperature)) Frame.Temperature = Values.Temperature;
}
