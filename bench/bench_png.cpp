// links: zorv_core png z
// The PNG export of a full-size frame beside the libpng and zlib settings it was chosen from,
// on three kinds of frame: the noisy sky background of the display benchmarks, a smooth sky
// with a nebula and stars, and a planet on black. Each reports its time and the file size
// (counter "MB"); the baseline is fwrite of the same samples.
#include <benchmark/benchmark.h>

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "uImageExport.h"

namespace {
// Times writing one large grey frame to disk in many ways. The lambda behind kRegistered crosses
// the three scenes with the export functions and the setting tables, and adds the raw write once.
// Each body first gets its frame from Scene, which draws it once and keeps it, and prepares bytes
// or tables before its timed loop, so drawing is never timed. The loop overwrites one fixed file,
// and SetSize reads that file's length afterwards. Bodies share file names, so the size must be
// read before another body runs.
constexpr int kW = 6248, kH = 4176;

// The values index both the frame cache in Scene and kScenes, and registration casts 0 to 2 to
// this type, so the order must match in all three places.
enum TScene { scNoise, scSky, scPlanet };

// A linear congruential step modulo 2^32, by unsigned wraparound. The low bits repeat quickly (the
// lowest k bits have period 2^k), which is why callers mostly shift down to the high ones.
uint32_t Next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s;
}

// Empty Data marks a scene not drawn yet. A drawn one holds about 52 MB until the process ends,
// and callers share it by const reference.
const TQXFrame& Scene(TScene Kind) {
    static TQXFrame frames[3];
    TQXFrame& f = frames[Kind];
    if (!f.Data.empty()) return f;
    f.SetSize(kW, kH, 1);
    // The seed restarts for each scene, so its pixels don't depend on which scenes were drawn
    // before it.
    uint32_t s = 777;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            double v;
            if (Kind == scNoise) {
                const uint32_t r = Next(s);
                // The low 16 bits take each value once in 65536 steps, so a bright pixel of 30000
                // to 46383 turns up 398 or 399 times in the 26 million. The rest lie between 1200
                // and 1327.
                v = (r & 0xFFFF) == 7 ? 30000 + (r >> 18) : 1200 + (r >> 25);
            } else if (Kind == scSky) {
                const double dx = (x - 3000) / 900.0, dy = (y - 2000) / 600.0;
                // The sum of four uniform values is roughly Gaussian with a deviation of 0.58, so
                // the noise below has a deviation of about 23 counts and stays within 80.
                double n = 0;
                for (int k = 0; k < 4; ++k)
                    n += (Next(s) >> 8) / 16777216.0 - 0.5;
                v = 1000 + 800.0 * x / kW + 300.0 * y / kH + 2500 * std::exp(-(dx * dx + dy * dy)) + 40 * n;
            } else {
                const double r = std::hypot(x - 3100, y - 2100);
                const uint32_t n = Next(s);
                // The sky keeps only 0 to 3 counts, giving long runs of similar bytes; the disc is
                // banded between 12000 and 28000 with up to 199 counts of noise.
                v = (n >> 30) + (r < 700 ? 20000 + 8000 * std::sin(y / 40.0) + (n >> 20) % 200 : 0);
            }
            // Only the upper end needs a clamp: the formulas above can't go negative.
            f.Data[size_t(y) * kW + x] = uint16_t(std::min(v, 65535.0));
        }
    if (Kind == scSky)
        for (int i = 0; i < 3000; ++i) {
            const int cx = int(Next(s) % kW), cy = int(Next(s) % kH);
            const double a = 500 + (Next(s) >> 16) % 40000;
            // The window reaches 8 pixels each way, clipped at the frame's borders. At that
            // distance the brightest star, 40499, adds less than 0.03 of a count, so no edge
            // shows.
            for (int y = std::max(0, cy - 8); y < std::min(kH, cy + 9); ++y)
                for (int x = std::max(0, cx - 8); x < std::min(kW, cx + 9); ++x) {
                    uint16_t& p = f.Data[size_t(y) * kW + x];
                    p = uint16_t(std::min(
                        p + a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 4.5), 65535.0));
                }
        }
    return f;
}

std::string FileName(const char* Name) {
    const auto d = std::filesystem::temp_directory_path() / "zorv-bench-png";
    std::filesystem::create_directories(d);
    return (d / Name).string();
}

// One libpng setting; Level -1 and Filters -1 keep libpng's defaults.
struct TSetting {
    // A negative field skips its libpng call. Zero can't serve as that mark, since it is a real
    // zlib level and a real strategy.
    int Level, Filters, Strategy;
};

void WriteWith(const std::vector<uint8_t>& Bytes, int Depth, const TSetting& S, const std::string& Name) {
    FILE* out = std::fopen(Name.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error jumps back here, so both structs must exist before this line. Declare no
    // object with a destructor below it, because the jump would skip the destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return;
    }
    png_init_io(png, out);
    // The choices must be in place before the header and the first row are written.
    if (S.Level >= 0) png_set_compression_level(png, S.Level);
    if (S.Filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, S.Filters);
    if (S.Strategy >= 0) png_set_compression_strategy(png, S.Strategy);
    png_set_IHDR(png, info, kW, kH, Depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding: 12496 bytes at 16 bits, 6248 at 8.
    const size_t stride = size_t(kW) * size_t(Depth / 8);
    for (int y = 0; y < kH; ++y)
        png_write_row(png, const_cast<png_bytep>(Bytes.data() + size_t(y) * stride));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

// Call it after the file is closed; file_size throws when the file is missing. Uncompressed, the
// samples take 52.2 MB at 16 bits and 26.1 MB at 8.
void SetSize(benchmark::State& state, const std::string& Name) {
    state.counters["MB"] = double(std::filesystem::file_size(Name)) / 1e6;
}

// The samples big-endian (16 bits) or through a display stretch (8 bits), as the export hands
// them to libpng.
std::vector<uint8_t> Bytes(const TQXFrame& f, int Depth) {
    std::vector<uint8_t> b(f.Data.size() * size_t(Depth / 8));
    for (size_t i = 0; i < f.Data.size(); ++i) {
        if (Depth == 16) {
            b[2 * i] = uint8_t(f.Data[i] >> 8);
            b[2 * i + 1] = uint8_t(f.Data[i]);
        } else {
            // Maps 900 to 0 and 3960 to 255, so 1200 gives 25. The limits come before the cast
            // because converting an out-of-range double is undefined. Keep this formula equal to
            // the table in ExportStretched, or the 8-bit results can't be compared.
            const double v = (f.Data[i] - 900) / 12.0;
            b[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return b;
}

// The byte conversion happens before the loop, so these times cover libpng and the file alone.
void Setting(benchmark::State& state, TScene Kind, int Depth, TSetting S) {
    const std::vector<uint8_t> b = Bytes(Scene(Kind), Depth);
    const std::string name = FileName("setting.png");
    for (auto _ : state)
        WriteWith(b, Depth, S, name);
    SetSize(state, name);
}

void Export16(benchmark::State& state, TScene Kind) {
    const TQXFrame& f = Scene(Kind);
    const std::string name = FileName("export16.png");
    for (auto _ : state)
        SavePng16(f, name);
    SetSize(state, name);
}

void ExportStretched(benchmark::State& state, TScene Kind) {
    const TQXFrame& f = Scene(Kind);
    TRgbLUT luts;
    for (auto& l : luts) {
        // One entry for each 16-bit value, so any sample is a valid index; the three channels get
        // the same table.
        l.resize(65536);
        for (size_t k = 0; k < l.size(); ++k) {
            const double v = (double(k) - 900) / 12.0;
            l[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    const std::string name = FileName("export8.png");
    for (auto _ : state)
        SavePngStretched(f, luts, name);
    SetSize(state, name);
}

void Fwrite(benchmark::State& state) {
    const TQXFrame& f = Scene(scNoise);
    const std::string name = FileName("x.raw");
    for (auto _ : state) {
        FILE* out = std::fopen(name.c_str(), "wb");
        std::fwrite(f.Data.data(), 1, size_t(f.ByteSize()), out);
        std::fclose(out);
    }
}

const char* const kScenes[] = {"noisy sky", "smooth sky", "planet"};

// The int exists only so that its initialiser runs the registration during static initialisation.
// It adds 34 benchmarks: 11 for each scene and the raw write.
const int kRegistered = [] {
    struct TNamed {
        const char* Name;
        TSetting S;
    };
    const TNamed settings16[] = {
        {"libpng defaults (level 6, adaptive filters)", {-1, -1, -1}},
        {"level 1, adaptive filters", {1, -1, -1}},
        {"level 1, filter Sub", {1, PNG_FILTER_SUB, -1}},
        {"level 2, no filter", {2, PNG_FILTER_NONE, -1}},
        {"runs only, no filter", {-1, PNG_FILTER_NONE, Z_RLE}},
        {"Huffman only, filter Sub", {-1, PNG_FILTER_SUB, Z_HUFFMAN_ONLY}},
    };
    const TNamed settings8[] = {
        {"libpng defaults (level 6, adaptive filters)", {-1, -1, -1}},
        {"level 1, adaptive filters", {1, -1, -1}},
        {"Huffman only, filter Sub", {-1, PNG_FILTER_SUB, Z_HUFFMAN_ONLY}},
    };
    // A full-size write takes about a second: two runs of the export, one of each setting.
    auto add = [](const std::string& Name, std::function<void(benchmark::State&)> Body, int Runs) {
        benchmark::RegisterBenchmark(Name.c_str(), std::move(Body))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(Runs);
    };
    for (int k = 0; k < 3; ++k) {
        const TScene scene = TScene(k);
        const std::string tail = std::string(", ") + kScenes[k];
        add(
            "SavePng16 (level 1, no filter)" + tail, [scene](benchmark::State& s) { Export16(s, scene); }, 2);
        // The bodies run long after this lambda has returned, so they capture the scene and the
        // setting by value.
        for (const TNamed& n : settings16)
            add(
                std::string("16-bit ") + n.Name + tail,
                [scene, n](benchmark::State& s) { Setting(s, scene, 16, n.S); }, 1);
        add(
            "SavePngStretched (runs only, adaptive filters)" + tail,
            [scene](benchmark::State& s) { ExportStretched(s, scene); }, 2);
        for (const TNamed& n : settings8)
            add(
                std::string("8-bit ") + n.Name + tail,
                [scene, n](benchmark::State& s) { Setting(s, scene, 8, n.S); }, 1);
    }
    benchmark::RegisterBenchmark("fwrite of the 16-bit samples", Fwrite)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}();
} // namespace
