/*
 * Builds small FITS files in memory, or has astropy write them, and checks the samples and
 * metadata that the reader puts into a TQXFrame. Head supplies the cards, MakeFits joins them with
 * big-endian data from Int16BE or Float32BE, and Read passes the bytes to ReadFitsStream. The
 * file-based tests go through LoadImageFile, which also picks the reader by file name. Two rules
 * run through the tests: a successful load replaces the old metadata of a reused frame, and a
 * failed one raises and leaves the frame as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "TestSupport.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"

namespace {

// A FITS file from cards and raw big-endian data.
std::string MakeFits(const std::vector<std::string>& cards, const std::string& data, bool end = true) {
    // The data is appended without padding to a 2880-byte block, so each successful read of such a
    // file also shows that a short last block is accepted.
    TCardList c;
    for (const auto& k : cards)
        c.AddCard(k);
    // Finish writes the END card. The other branch pads with blanks to a whole block, for example
    // 400 bytes to 2880, which gives a complete block whose header never ends.
    if (end)
        c.Finish();
    else
        c.Text.resize((c.Text.size() + 2879) / 2880 * 2880, ' ');
    return c.Text + data;
}

// High byte first, as FITS stores integers. Negative values come out in two's complement: -5
// becomes FF FB.
std::string Int16BE(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
        s += char((x >> 8) & 0xFF);
        s += char(x & 0xFF);
    }
    return s;
}

// Takes the bit pattern through memcpy and emits it from the top byte down, whatever the byte
// order of the host: 0.5 is 3F 00 00 00.
std::string Float32BE(std::initializer_list<float> v) {
    std::string s;
    for (float f : v) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        for (int i = 3; i >= 0; --i)
            s += char((b >> (8 * i)) & 0xFF);
    }
    return s;
}

void Read(const std::string& bytes, TQXFrame& f) {
    std::istringstream in(bytes);
    ReadFitsStream(in, f);
}

// The smallest header for a two-axis image. Extra cards go after the mandatory ones, whose order
// FITS fixes. The numbers are not right-aligned, so the reader has to accept free-format values.
std::vector<std::string> Head(int bitpix, int w, int h, std::vector<std::string> more = {}) {
    std::vector<std::string> c = {"SIMPLE  =                    T", "BITPIX  = " + std::to_string(bitpix),
                                  "NAXIS   =                    2", "NAXIS1  = " + std::to_string(w),
                                  "NAXIS2  = " + std::to_string(h)};
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

} // namespace

TEST(FitsReader, CardValues) {
    const std::vector<std::string> cards = {"OBSERVER= 'it''s   '         / who",
                                            "EXPTIME = 123 / text",
                                            "HISTORY   EXPTIME = 9",
                                            "RATE    = 1.5D2",
                                            "GAIN      = 7",
                                            "exptime = 5"};
    // Lookup ignores the case of the requested name, turns the doubled quote into one, and drops
    // both the padding blanks and the comment.
    EXPECT_EQ(FitsCardValue(cards, "observer"), "it's");
    // Neither the HISTORY text that mentions EXPTIME nor the later lower-case card replaces the
    // value of the first one.
    EXPECT_EQ(FitsCardValue(cards, "EXPTIME"), "123");
    // FITS allows D as the exponent letter, so 1.5D2 is 150.
    EXPECT_EQ(ParseFitsFloat(FitsCardValue(cards, "RATE"), 0), 150);
    EXPECT_EQ(FitsCardValue(cards, "GAIN"), ""); // no '=' in column 9
    EXPECT_EQ(FitsCardValue(cards, "NONE"), "");
    // Text that is not a number yields the second argument, which lets callers choose their own
    // default.
    EXPECT_EQ(ParseFitsFloat("abc", -1), -1);
    EXPECT_EQ(ParseFitsFloat("-2.5e-1", 0), -0.25);
}

TEST(FitsReader, RoundTripWithWriterAndMetadata) {
    TQXFrame f, g;
    f.SetSize(3, 2, 1);
    // These sit at both ends of the range and around 32768, where the signed 16-bit value in the
    // file changes sign.
    const uint16_t v[6] = {0, 1, 32767, 32768, 65534, 65535};
    std::copy(v, v + 6, f.Data.begin());
    f.SensorType = 2;
    f.BayerOffsetX = 1;
    f.BinX = f.BinY = 2;
    f.Exposure = 30;
    f.Gain = 120;
    f.Offset = 10;
    f.Temperature = -5.25;
    f.DateObs = EncodeDateTime(2024, 5, 1, 21, 3, 7, 250);
    std::ostringstream os;
    WriteFitsFrameStream(os, f, TFitsMeta{});
    // A reused frame: its old date, number, tick and cards must not survive the load.
    g.FrameNo = 99;
    g.StartTick = 1234;
    g.ExtraCards = std::string(80, ' ');
    Read(os.str(), g);
    ASSERT_EQ(g.Width, 3);
    EXPECT_TRUE(std::equal(v, v + 6, g.Data.begin()));
    EXPECT_EQ(g.MaxADU, 65535);
    EXPECT_EQ(g.SensorType, 2);
    // An offset of one column turns RGGB into GRBG; the reader must recover the same pattern from
    // the cards.
    EXPECT_STREQ(g.BayerPatternName(), "GRBG");
    EXPECT_EQ(g.BinX, 2);
    EXPECT_EQ(g.Exposure, 30);
    EXPECT_EQ(g.Gain, 120);
    EXPECT_EQ(g.Offset, 10);
    EXPECT_EQ(g.Temperature, -5.25);
    EXPECT_NEAR(g.DateObs, f.DateObs, 1e-8);
    EXPECT_EQ(g.FrameNo, 0);
    EXPECT_EQ(g.StartTick, 0);
    EXPECT_TRUE(g.ExtraCards.empty());
    // Without DATE-OBS the date is cleared, not kept from the previous image.
    Read(MakeFits(Head(16, 1, 1), Int16BE({5})), g);
    EXPECT_EQ(g.DateObs, 0);
    // An unknown temperature is NaN, because 0 would be a valid reading. The -5.25 from the
    // previous load must be gone.
    EXPECT_TRUE(std::isnan(g.Temperature));
}

TEST(FitsReader, SampleConversions) {
    TQXFrame f;
    Read(MakeFits(Head(16, 3, 1), Int16BE({-5, 0, 300})), f); // no BZERO: negatives become 0
    EXPECT_EQ(f.Data[0], 0);
    EXPECT_EQ(f.Data[2], 300);
    // Float data whose largest sample is at most 1 is taken as a 0 to 1 range and multiplied by
    // 65535.
    Read(MakeFits(Head(-32, 3, 1), Float32BE({0, 0.5f, 1})), f); // normalised
    EXPECT_EQ(f.Data[1], 32768);                                 // 32767.5 rounds to even
    EXPECT_EQ(f.Data[2], 65535);
    // 1.5 exceeds 1, so nothing is scaled: 0.4 rounds to 0, 1.5 to 2, and NaN becomes 0.
    Read(MakeFits(Head(-32, 3, 1), Float32BE({0.4f, 1.5f, NAN})), f); // not normalised: unscaled
    EXPECT_EQ(f.Data[0], 0);
    EXPECT_EQ(f.Data[1], 2);
    EXPECT_EQ(f.Data[2], 0);
    // The file stores row 1 and then row 2. With bottom-up order the last stored row is the top
    // one, so the first sample is 2. The lower-case value counts too.
    Read(MakeFits(Head(16, 1, 2, {"ROWORDER= 'bottom-up'"}), Int16BE({1, 2})), f);
    EXPECT_EQ(f.Data[0], 2);
    // One column of offset swaps the columns of GRBG, which gives RGGB.
    Read(MakeFits(Head(16, 1, 1, {"BAYERPAT= 'GRBG'", "XBAYROFF= 1"}), Int16BE({1})), f);
    EXPECT_STREQ(f.BayerPatternName(), "RGGB");
    // When both cards are present, the exposure comes from EXPTIME.
    Read(MakeFits(Head(16, 1, 1, {"EXPOSURE= 3", "EXPTIME = 4"}), Int16BE({1})), f);
    EXPECT_EQ(f.Exposure, 4);
    // A third axis of length 1 is still a single-channel image, although NAXIS is 3.
    Read(MakeFits({"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 3", "NAXIS1  = 1", "NAXIS2  = 1", "NAXIS3  = 1"},
                  Int16BE({9})),
         f);
    EXPECT_EQ(f.Channels, 1);
}

TEST(FitsReader, BadFilesRaiseAndLeaveTheFrameAlone) {
    // One header block and 8 data bytes; cutting it at 1000 bytes ends inside the header.
    const std::string ok = MakeFits(Head(16, 2, 2), Int16BE({1, 2, 3, 4}));
    struct Case {
        std::string bytes;
        const char* message;
    };
    // The dimension cases report a missing third axis as 1. 30000 x 30000 is 900 million samples
    // and is refused for its size, while the product of two sides of 2000000000 does not even fit
    // 32 bits. The short-data case holds three of its four samples, so it fails only after a valid
    // header.
    const Case cases[] = {
        {ok.substr(0, 1000), "FITS: incomplete header"},
        {"", "FITS: incomplete header"},
        {MakeFits({"SIMPLX  = T"}, ""), "FITS: SIMPLE is missing (not a FITS file)"},
        {MakeFits(Head(16, 2, 2), "", false), "FITS: incomplete header"},
        {MakeFits({"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 0"}, ""),
         "FITS: unsupported dimensions (NAXIS=0, 0x0x1)"},
        {MakeFits({"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 7", "NAXIS1  = 2", "NAXIS2  = 2"}, ""),
         "FITS: unsupported dimensions (NAXIS=7, 2x2x1)"},
        {MakeFits({"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 3", "NAXIS1  = 2", "NAXIS2  = 2", "NAXIS3  = 2"},
                  ""),
         "FITS: unsupported dimensions (NAXIS=3, 2x2x2)"},
        {MakeFits(Head(16, -4, 2), ""), "FITS: unsupported dimensions (NAXIS=2, -4x2x1)"},
        {MakeFits(Head(16, 2000000000, 2000000000), ""),
         "FITS: unsupported dimensions (NAXIS=2, 2000000000x2000000000x1)"},
        {MakeFits(Head(16, 30000, 30000), ""), "FITS: unsupported dimensions (NAXIS=2, 30000x30000x1)"},
        {MakeFits(Head(12, 2, 2), ""), "FITS: unsupported BITPIX 12"},
        {MakeFits(Head(16, 2, 2), Int16BE({1, 2, 3})), "FITS: incomplete data"},
        // Declares 1.6 GB of data in a tiny file: refused before anything is allocated.
        {MakeFits(Head(-64, 20000, 10000), ""), "FITS: incomplete data"},
    };
    for (const Case& c : cases) {
        // A recognisable size and sample are set up first, so that a reader which resized or
        // filled the frame before finding the error would be caught below.
        TQXFrame f;
        f.SetSize(5, 5, 1);
        f.Data[0] = 77;
        try {
            Read(c.bytes, f);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const EFitsError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(f.Width, 5);
        EXPECT_EQ(f.Data[0], 77);
    }
}

TEST(FitsReader, FileNamesAndKeywords) {
    zorvtest::TempDir dir;
    const std::string bytes =
        MakeFits(Head(16, 1, 1, {"FILTER  = 'Ha      ' / filter", "EXPTIME = 1.5"}), Int16BE({3}));
    // The same bytes under an upper-case extension, no extension and the usual one: the first two
    // must load as FITS as well.
    for (const char* n : {"a.FIT", "noext", "b.fits"})
        zorvtest::WriteFileBytes(dir.file(n), bytes);
    TQXFrame f;
    LoadImageFile(dir.file("a.FIT"), f);
    EXPECT_EQ(f.Data[0], 32771 - 32768);
    LoadImageFile(dir.file("noext"), f);
    EXPECT_EQ(ReadFitsKeyword(dir.file("b.fits"), "filter"), "Ha");
    EXPECT_EQ(ReadFitsKeyword(dir.file("b.fits"), "EXPTIME"), "1.5");
    // A keyword that is absent gives an empty text, whereas a file that cannot be opened raises.
    EXPECT_EQ(ReadFitsKeyword(dir.file("b.fits"), "OBJECT"), "");
    EXPECT_THROW(ReadFitsKeyword(dir.file("missing.fits"), "X"), EFOpenError);
    EXPECT_THROW(LoadImageFile(dir.file("missing.fits"), f), EFOpenError);
    // A FITS file named .XISF goes to the XISF reader, which refuses it with its own text.
    zorvtest::WriteFileBytes(dir.file("c.XISF"), bytes);
    try {
        LoadImageFile(dir.file("c.XISF"), f);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "not an XISF 1.0 file");
    }
    EXPECT_TRUE(IsXisfOrRawFile("x.Nef"));
    EXPECT_FALSE(IsXisfOrRawFile("x.tif"));
    // Only the first 40 characters are compared, which ends inside the XISF pattern; the later
    // patterns and the caller's own entry are not checked here.
    EXPECT_EQ(ImageOpenFilter("All|*.*").substr(0, 40), "FITS, XISF, RAW|*.fits;*.fit;*.fts;*.xis");
}

// astropy writes every kind of file the reader must take; numpy computes what we must get.
TEST(FitsReaderInterop, ReadsWhatAstropyWrites) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    // The script gets the directory as its argument and writes a .fits and a .bin for each name.
    // The .bin holds the expected samples as little-endian 16-bit values: non-finite input becomes
    // 0, float input with a maximum up to 1 is scaled by 65535, then values are clipped and
    // rounded half to even. Bottom-up rows are flipped, and the cube's planes are interleaved by
    // moving the plane axis last, as in the frame's buffer.
    const auto r = zorvtest::RunPython(R"PY(
import sys, numpy as np
from astropy.io import fits
d = sys.argv[1]
rng = np.random.default_rng(1)
def expect(phys, normalise):
    v = np.where(np.isfinite(phys), phys, 0).astype(np.float64)
    if normalise and np.nanmax(np.where(np.isfinite(phys), phys, 0).clip(0)) <= 1: v = v * 65535
    return np.rint(np.clip(v, 0, 65535)).astype("<u2")
def save(name, data, header=None, scale=None, rows=None):
    h = fits.PrimaryHDU(data, header=header)
    if scale: h.scale(scale[0], bzero=scale[1])
    if rows: h.header["ROWORDER"] = rows
    h.writeto(d + "/" + name + ".fits", overwrite=True)
    back = fits.getdata(d + "/" + name + ".fits").astype(np.float64)  # physical values as astropy sees them
    if rows == "BOTTOM-UP": back = back[..., ::-1, :]
    if back.ndim == 3: back = np.moveaxis(back, 0, -1)
    expect(back, data.dtype.kind == "f").tofile(d + "/" + name + ".bin")
save("u8", rng.integers(0, 256, (5, 7)).astype(np.uint8))
save("i16", rng.integers(-2000, 30000, (5, 7)).astype(np.int16))
save("u16", rng.integers(0, 65536, (5, 7)).astype(np.uint16))
save("i32", rng.integers(-100, 70000, (5, 7)).astype(np.int32))
save("f32", rng.random((5, 7)).astype(np.float32))
save("f64", (rng.random((5, 7)) * 4000).astype(np.float64))
save("scaled", rng.integers(0, 1000, (5, 7)).astype(np.float64), scale=("int16", 12.5))
save("cube", rng.integers(0, 65536, (3, 5, 7)).astype(np.uint16))
save("bottom", rng.integers(0, 65536, (5, 7)).astype(np.uint16), rows="BOTTOM-UP")
hdr = fits.Header(); hdr["BAYERPAT"] = "GBRG"; hdr["XBAYROFF"] = 1
save("bayer", rng.integers(0, 65536, (4, 6)).astype(np.uint16), header=hdr)
print("ok")
)PY",
                                       {dir.path().string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* n : {"u8", "i16", "u16", "i32", "f32", "f64", "scaled", "cube", "bottom", "bayer"}) {
        TQXFrame f;
        LoadImageFile(dir.file(std::string(n) + ".fits"), f);
        const std::string expect = zorvtest::ReadFileBytes(dir.file(std::string(n) + ".bin"));
        // Must stop the test on a mismatch, because the memcmp below reads the expected number of
        // bytes from both buffers.
        ASSERT_EQ(size_t(f.ByteSize()), expect.size()) << n;
        EXPECT_EQ(std::memcmp(f.Data.data(), expect.data(), expect.size()), 0) << n;
        // The white level follows the sample format of the file, not the brightest sample: 8-bit
        // data gives 255, the other formats 65535.
        EXPECT_EQ(f.MaxADU, std::string(n) == "u8" ? 255 : 65535) << n;
    }
    TQXFrame f;
    LoadImageFile(dir.file("cube.fits"), f);
    // Three planes make a colour frame, and sensor type 1 marks it as RGB, not Bayer.
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SensorType, 1);
    LoadImageFile(dir.file("bayer.fits"), f);
    EXPECT_STREQ(f.BayerPatternName(), "BGGR"); // GBRG shifted by one column
}
