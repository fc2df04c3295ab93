#include "uImageExport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/printf.h>
#include <png.h>
#include <zlib.h>

#include "uAppPaths.h"
#include "uTranslate.h"

namespace {

[[noreturn]] void RaiseWrite(const std::string& FileName) {
    throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), FileName, std::strerror(errno)));
}

// The picture is written under a temporary name beside FileName and takes the name only once
// it is complete, so that a failed export (a full disk) leaves the picture saved there before.
class TExportFile {
public:
    explicit TExportFile(const std::string& FileName) : FName(FileName), FTmp(FileName + ".tmp") {
        FFile = std::fopen(FTmp.c_str(), "wb");
        if (!FFile)
            throw Exception(
                fmt::sprintf(Translate("Cannot create file \"%s\". %s"), FileName, std::strerror(errno)));
    }
    ~TExportFile() {
        if (FFile) std::fclose(FFile);
        if (!FDone) ::remove(FTmp.c_str());
    }
    TExportFile(const TExportFile&) = delete;
    TExportFile& operator=(const TExportFile&) = delete;
    FILE* get() const { return FFile; }
    void Commit() {
        FILE* f = FFile;
        FFile = nullptr;
        if (std::fclose(f) != 0) RaiseWrite(FName);
        std::string err;
        if (!ReplaceFile(FTmp, FName, err))
            throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), FName, err));
        FDone = true;
    }

private:
    std::string FName, FTmp;
    FILE* FFile = nullptr;
    bool FDone = false;
};

// The libpng part, free of C++ objects with destructors because libpng reports errors by
// longjmp. False when libpng failed; Message then holds its text.
bool EncodePng(FILE* File, int32_t W, int32_t H, bool Grey, int BitDepth, png_bytep* Rows, char* Message) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        std::snprintf(Message, 256, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        std::snprintf(Message, 256, "%s", std::strerror(errno));
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, File);
    // Chosen by measurement on 6248 x 4176 frames (noisy sky, smooth sky with stars, a planet on
    // black): libpng's defaults (zlib level 6, every filter tried per row) took 5 to 14 s for
    // 16 bits and 2 to 5 s for 8. The low byte of a 16-bit sample is mostly noise, which neither
    // the row filters nor longer match searches compress: level 1 without a filter writes such a
    // frame in under a second, within 10 % of the default's size. Display levels (8 bits) keep
    // the filters and only look for runs, which is faster and no larger than the default.
    if (BitDepth == 16) {
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    } else {
        png_set_compression_strategy(png, Z_RLE);
    }
    png_set_IHDR(png, info, png_uint_32(W), png_uint_32(H), BitDepth,
                 Grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (BitDepth == 16) png_set_swap(png); // our rows hold native little-endian samples
    png_write_image(png, Rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

void CheckExportFrame(const TQXFrame& Frame) {
    if (Frame.Width < 1 || Frame.Height < 1) throw Exception(Translate("Empty frame"));
    if (Frame.Channels != 1 && Frame.Channels != 3)
        throw Exception(fmt::sprintf(Translate("Unsupported number of channels: %d"), Frame.Channels));
}

void WritePngImage(const TQXFrame& Frame, const TRgbLUT& Luts, bool Linear, const std::string& FileName) {
    CheckExportFrame(Frame);
    const bool grey = Frame.Channels == 1;
    const size_t W = size_t(Frame.Width), H = size_t(Frame.Height), C = size_t(Frame.Channels);
    const size_t rowSamples = W * C;
    // 16-bit rows for the linear image, 8-bit rows of table levels otherwise (the levels times
    // 257 in 16 bits would be written back as the same 8-bit values).
    std::vector<uint8_t> pixels(Linear ? rowSamples * H * 2 : rowSamples * H);
    if (Linear) {
        std::memcpy(pixels.data(), Frame.Data.data(), pixels.size());
    } else {
        size_t len = Luts[0].size();
        for (size_t c = grey ? 1 : 0; c < (grey ? 2 : 3); ++c)
            len = std::min(len, Luts[c].size());
        if (Luts[0].empty() || len == 0) throw Exception(Translate("Stretch LUT is missing"));
        const uint16_t last = uint16_t(std::min<size_t>(len - 1, 65535));
        const uint16_t* s = Frame.Data.data();
        for (size_t i = 0; i < rowSamples * H; ++i) {
            const size_t c = grey ? 1 : i % 3;
            pixels[i] = Luts[c][std::min(s[i], last)];
        }
    }
    std::vector<png_bytep> rows(H);
    const size_t stride = Linear ? rowSamples * 2 : rowSamples;
    for (size_t y = 0; y < H; ++y)
        rows[y] = pixels.data() + y * stride;
    TExportFile f(FileName);
    char message[256] = {};
    if (!EncodePng(f.get(), Frame.Width, Frame.Height, grey, Linear ? 16 : 8, rows.data(), message))
        throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), FileName, message));
    f.Commit();
}

void SavePngRgb8(const std::vector<uint8_t>& Rgb, int32_t Width, int32_t Height,
                 const std::string& FileName) {
    if (Width < 1 || Height < 1 || Rgb.size() / 3 / size_t(Width) < size_t(Height))
        throw Exception(Translate("Empty frame"));
    std::vector<png_bytep> rows(static_cast<size_t>(Height));
    for (size_t y = 0; y < rows.size(); ++y)
        rows[y] = const_cast<png_bytep>(Rgb.data() + y * size_t(Width) * 3);
    TExportFile f(FileName);
    char message[256] = {};
    if (!EncodePng(f.get(), Width, Height, false, 8, rows.data(), message))
        throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), FileName, message));
    f.Commit();
}

void SavePng16(const TQXFrame& Frame, const std::string& FileName) {
    WritePngImage(Frame, TRgbLUT{}, true, FileName);
}

void SavePngStretched(const TQXFrame& Frame, const TRgbLUT& Luts, const std::string& FileName) {
    CheckExportFrame(Frame);
    if (Luts[0].empty()) throw Exception(Translate("Stretch LUT is missing"));
    WritePngImage(Frame, Luts, false, FileName);
}

void SaveTiff16(const TQXFrame& Frame, const std::string& FileName) {
    CheckExportFrame(Frame);
    const int64_t samples = int64_t(Frame.Height) * Frame.Width * Frame.Channels;
    if (samples >= 2147483641) throw Exception(Translate("Frame is too large for TIFF"));
    const bool rgb = Frame.Channels == 3;
    uint8_t head[206] = {};
    head[0] = 'I';
    head[1] = 'I';
    PutLE16(head + 2, 42);
    PutLE32(head + 4, 8);
    PutLE16(head + 8, 14);
    struct Entry {
        uint16_t Tag, Type;
        uint32_t Count, Value;
    };
    const uint16_t kShort = 3, kLong = 4, kRational = 5;
    const Entry entries[14] = {
        {254, kLong, 1, 0},
        {256, kLong, 1, uint32_t(Frame.Width)},
        {257, kLong, 1, uint32_t(Frame.Height)},
        {258, kShort, rgb ? 3u : 1u, rgb ? 182u : 16u},
        {259, kShort, 1, 1},
        {262, kShort, 1, rgb ? 2u : 1u},
        {273, kLong, 1, 206},
        {277, kShort, 1, uint32_t(Frame.Channels)},
        {278, kLong, 1, uint32_t(Frame.Height)},
        {279, kLong, 1, uint32_t(samples * 2)},
        {282, kRational, 1, 190},
        {283, kRational, 1, 198},
        {284, kShort, 1, 1},
        {296, kShort, 1, 2},
    };
    for (int i = 0; i < 14; ++i) {
        uint8_t* p = head + 10 + 12 * i;
        const Entry& e = entries[i];
        PutLE16(p, e.Tag);
        PutLE16(p + 2, e.Type);
        PutLE32(p + 4, e.Count);
        if (e.Type == kShort && e.Count == 1)
            PutLE16(p + 8, uint16_t(e.Value)); // a short value sits left-aligned in its field
        else
            PutLE32(p + 8, e.Value);
    }
    PutLE32(head + 178, 0); // no further directory
    PutLE16(head + 182, 16);
    PutLE16(head + 184, 16);
    PutLE16(head + 186, 16);
    PutLE32(head + 190, 72);
    PutLE32(head + 194, 1);
    PutLE32(head + 198, 72);
    PutLE32(head + 202, 1);

    TExportFile f(FileName);
    if (std::fwrite(head, 1, sizeof head, f.get()) != sizeof head) RaiseWrite(FileName);
    // The samples are stored as the frame holds them: little-endian on this machine.
    const size_t bytes = size_t(samples) * 2;
    if (std::fwrite(Frame.Data.data(), 1, bytes, f.get()) != bytes) RaiseWrite(FileName);
    f.Commit();
}
