/*
 * Checks the picture writers by reading their files back and comparing them with the frame that
 * went in. Fill gives a frame a known sample pattern, a writer saves it into a temporary folder,
 * and libtiff, ReadPng or a plain byte comparison judges the result. The error cases look at the
 * exception text, and the full-disk case also at what stays in the folder. Each test makes its own
 * folder and frames, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <functional>

#include "TestSupport.h"
#include "uImageExport.h"

namespace {

// Reads a PNG back through libpng: samples in row order, 16-bit values as they are stored.
std::vector<uint32_t> ReadPng(const std::string& name, int& w, int& h, int& channels, int& depth) {
    // An empty result means failure: either the file did not open, which leaves the four outputs
    // untouched, or libpng jumped back to the setjmp below.
    std::vector<uint32_t> out;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error callbacks were given, so libpng reports an error by a longjmp to here. The samples
    // gathered so far are dropped, and the clean-up below runs on both paths.
    if (setjmp(png_jmpbuf(png))) {
        out.clear();
    } else {
        png_init_io(png, f);
        png_read_info(png, info);
        w = int(png_get_image_width(png, info));
        h = int(png_get_image_height(png, info));
        channels = png_get_channels(png, info);
        depth = png_get_bit_depth(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        std::vector<uint8_t> row(rowBytes);
        for (int y = 0; y < h; ++y) {
            png_read_row(png, row.data(), nullptr);
            // PNG stores 16-bit samples high byte first: at depth 16 the step is 2 and the bytes
            // 0x12 0x34 give 0x1234, at depth 8 each byte is a sample.
            for (size_t i = 0; i < rowBytes; i += size_t(depth / 8))
                out.push_back(depth == 16 ? uint32_t(row[i] << 8 | row[i + 1]) : row[i]);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return out;
}

// The step of 1021 is odd, so the values do not repeat within 65536 samples and a swapped or
// shifted one shows up. Sample 4 is 4087, sample 5 is 5108, and sample 65 wraps from 66368 to 832.
void Fill(TQXFrame& f, int w, int h, int c) {
    f.SetSize(w, h, c);
    for (size_t i = 0; i < size_t(w) * h * c; ++i)
        f.Data[i] = uint16_t(i * 1021 + 3);
}

} // namespace

TEST(ImageExport, ChecksAndErrors) {
    TQXFrame f;
    zorvtest::TempDir dir;
    try {
        SavePng16(f, dir.file("a.png"));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Empty frame");
    }
    Fill(f, 2, 2, 2);
    try {
        SaveTiff16(f, dir.file("a.tif"));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unsupported number of channels: 2");
    }
    Fill(f, 2, 2, 1);
    try {
        SavePngStretched(f, TRgbLUT{}, dir.file("a.png"));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Stretch LUT is missing");
    }
    EXPECT_THROW(SaveTiff16(f, dir.file("no/such/dir/a.tif")), Exception);
}

// A disk that fills while the picture is written: every format raises the error, the picture
// saved before under that name keeps its bytes, and nothing else is left in the folder.
TEST(ImageExport, AFullDiskKeepsTheEarlierPicture) {
    zorvtest::TempDir dir;
    TQXFrame f;
    Fill(f, 64, 48, 3);
    TRgbLUT lut;
    for (auto& t : lut)
        t.assign(65536, 7);
    const std::vector<uint8_t> rgb(64 * 48 * 3, 9);
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> writers = {
        {"a.png", [&](const std::string& n) { SavePng16(f, n); }},
        {"b.png", [&](const std::string& n) { SavePngStretched(f, lut, n); }},
        {"c.png", [&](const std::string& n) { SavePngRgb8(rgb, 64, 48, n); }},
        {"d.tif", [&](const std::string& n) { SaveTiff16(f, n); }},
    };
    // Grows by one name per round, so the folder must hold exactly the pictures tried so far; a
    // leftover partial file would be an extra entry.
    std::vector<std::string> names;
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        zorvtest::WriteFileBytes(path, "the earlier picture");
        names.push_back(name);
        {
            zorvtest::FileSizeLimit full(100);
            try {
                write(path);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                // A search that starts at 0 can match only there, so this tests the prefix and
                // leaves the path and the reason open.
                EXPECT_EQ(std::string(e.what()).rfind("Error writing file \"", 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(zorvtest::ReadFileBytes(path), "the earlier picture");
        EXPECT_EQ(zorvtest::FolderEntries(dir.path().string()), names);
    }
}

TEST(ImageExport, TiffLayout) {
    zorvtest::TempDir dir;
    TQXFrame f;
    Fill(f, 3, 2, 3);
    SaveTiff16(f, dir.file("rgb.tif"));
    const std::string s = zorvtest::ReadFileBytes(dir.file("rgb.tif"));
    // 3 x 2 pixels x 3 channels x 2 bytes make 36 bytes of samples, which leaves 206 for
    // everything else. The mono file below has the same 206 plus 5 x 4 x 2 = 40.
    ASSERT_EQ(s.size(), 242u);
    Fill(f, 5, 4, 1);
    SaveTiff16(f, dir.file("mono.tif"));
    const std::string m = zorvtest::ReadFileBytes(dir.file("mono.tif"));
    ASSERT_EQ(m.size(), 206u + 40u);
    EXPECT_EQ(m.substr(182, 8), std::string("\x10\0\x10\0\x10\0\0\0", 8));
    // BitsPerSample (the fourth entry) holds 16 in the entry itself.
    EXPECT_EQ(m.substr(10 + 36, 12), std::string("\x02\x01\x03\0\x01\0\0\0\x10\0\0\0", 12));
}

// libtiff and libpng read our exports back with the exact 16-bit values.
TEST(ImageExportInterop, LibrariesReadExactValues) {
    zorvtest::TempDir dir;
    for (int c : {1, 3}) {
        TQXFrame f;
        Fill(f, 7, 5, c);
        // The samples run past this maximum, so the exact comparisons below also show that the
        // 16-bit writers neither clip nor scale to it.
        f.MaxADU = 4095;
        const std::string tif = dir.file("x" + std::to_string(c) + ".tif");
        SaveTiff16(f, tif);
        TIFFSetWarningHandler(nullptr);
        TIFF* t = TIFFOpen(tif.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint32_t w = 0, h = 0;
        uint16_t bps = 0, spp = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        EXPECT_EQ(w, 7u);
        EXPECT_EQ(h, 5u);
        EXPECT_EQ(bps, 16);
        EXPECT_EQ(spp, c);
        std::vector<uint16_t> row(size_t(TIFFScanlineSize(t)) / 2);
        for (uint32_t y = 0; y < h; ++y) {
            ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
            EXPECT_TRUE(std::equal(row.begin(), row.end(), f.Row(int(y)))) << "row " << y;
        }
        TIFFClose(t);

        const std::string png = dir.file("x" + std::to_string(c) + ".png");
        SavePng16(f, png);
        int pw = 0, ph = 0, pc = 0, depth = 0;
        const auto v = ReadPng(png, pw, ph, pc, depth);
        EXPECT_EQ(pw, 7);
        EXPECT_EQ(ph, 5);
        EXPECT_EQ(pc, c);
        EXPECT_EQ(depth, 16);
        ASSERT_EQ(v.size(), size_t(f.SampleCount()));
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(v[i], f.Data[i]) << i;

        TRgbLUT lut;
        for (int k = 0; k < 3; ++k) {
            lut[size_t(k)].resize(4096);
            for (size_t a = 0; a < 4096; ++a)
                lut[size_t(k)][a] = uint8_t((a / 16 + size_t(k) * 40) & 0xFF);
        }
        SavePngStretched(f, lut, png);
        const auto s = ReadPng(png, pw, ph, pc, depth);
        EXPECT_EQ(depth, 8);
        ASSERT_EQ(s.size(), size_t(f.SampleCount()));
        for (size_t i = 0; i < s.size(); ++i) {
            // A mono frame goes through the middle table, an RGB frame through the table of its
            // channel. Samples above 4095 take the last entry: for 5108 in table 1 that is (255 +
            // 40) & 0xFF = 39.
            const size_t table = c == 1 ? 1 : i % 3;
            ASSERT_EQ(s[i], lut[table][std::min<size_t>(f.Data[i], 4095)]) << i;
        }
    }
}
