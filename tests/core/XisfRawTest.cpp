/*
 * Builds small XISF images in memory and checks what the reader makes of them: pixel order,
 * encodings, compressed blocks, keywords and the error text for each kind of damage. ImageXml and
 * Attached write the XML, and MakeXisf puts the header in front, fills in the block's position and
 * appends the block. Read and ReadError then pass the bytes to ReadXisfBuffer, expecting success
 * or failure. Only the keyword test goes through a file on disk, since it also loads the image
 * into a frame.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <cstring>

#include "TestSupport.h"
#include "uFitsReader.h"
#include "uXisfRaw.h"

namespace {

// A monolithic XISF file: signature, header length, the XML, then the attached block (whose
// position the XML names with the placeholder POS).
std::string MakeXisf(std::string xml, const std::string& block = {}) {
    // The position depends on the header length, which depends on the position's digits: a
    // fixed width of 10 digits keeps it stable.
    const size_t p = xml.find("POS");
    // Only the first POS is replaced, and "EXPOSURE" contains those letters too. It works because
    // ImageXml puts the location attribute ahead of the child elements; keywords in an image
    // without an attached block would be altered.
    if (p != std::string::npos) xml.replace(p, 3, "0000000000");
    // The XML starts at byte 16: 8 bytes of signature, 4 of header length and 4 zero bytes. The
    // block follows the XML directly, so its position is 16 plus the XML's length, measured after
    // the placeholder has its final width.
    const size_t pos = 16 + xml.size();
    if (p != std::string::npos) {
        const std::string digits = std::to_string(pos);
        // Leading zeros fill the number up to 10 digits, for example 0000000215 for 215, so this
        // second replacement does not change the length just measured.
        xml.replace(p, 10, std::string(10 - digits.size(), '0') + digits);
    }
    std::string s = "XISF0100";
    const uint32_t len = uint32_t(xml.size());
    // Writes the length with the lowest byte first, independent of the byte order of the machine
    // running the test.
    for (int i = 0; i < 4; ++i)
        s += char((len >> (8 * i)) & 0xFF);
    s += std::string(4, '\0') + xml + block;
    return s;
}

std::string ImageXml(const std::string& attrs, const std::string& children = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image " + attrs + ">" +
           children + "</Image></xisf>";
}

// The size is that of the block as stored in the file. For a compressed block this is the
// compressed size; the unpacked one goes into the compression attribute.
std::string Attached(size_t size) {
    return "location=\"attachment:POS:" + std::to_string(size) + "\"";
}

// Keeps the low 16 bits of each value, low byte first, so two bytes of output stand for one
// sample.
std::string U16LE(const std::vector<int>& v) {
    std::string s;
    for (int x : v) {
        s += char(x & 0xFF);
        s += char((x >> 8) & 0xFF);
    }
    return s;
}

// Gathers the first bytes of all items, then the second bytes and so on: with items of 2 bytes, 1
// 2 3 4 5 6 becomes 1 3 5 2 4 6. Bytes beyond the last whole item are not copied and stay zero, so
// the input should be a multiple of the item size.
std::string Shuffle(const std::string& s, size_t item) {
    const size_t n = s.size() / item;
    std::string out(s.size(), '\0');
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < item; ++i)
            out[i * n + k] = s[k * item + i];
    return out;
}

std::string Zlib(const std::string& s) {
    // On the way in, n is the room in the buffer, and compress sets it to the bytes written, which
    // the resize below relies on. compressBound gives the worst case, so the output fits.
    uLongf n = compressBound(uLong(s.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
             uLong(s.size()));
    out.resize(n);
    return out;
}

// The real LZ4 library as the encoder (the run-time library; its header is not needed).
std::string Lz4(const std::string& s, bool hc) {
    // Static, so the library is opened once and stays loaded. If it can't be opened the result is
    // an empty string, which CompressedBlocks turns into a message of its own before using any
    // block.
    static void* lib = dlopen("liblz4.so.1", RTLD_NOW);
    if (!lib) return {};
    using Fast = int (*)(const char*, char*, int, int);
    using Hc = int (*)(const char*, char*, int, int, int);
    // LZ4 can enlarge data that does not compress, by about 1 byte in 255 plus a few. Twice the
    // size plus 64 covers that, also for very short input.
    std::string out(s.size() * 2 + 64, '\0');
    int n;
    if (hc)
        n = reinterpret_cast<Hc>(dlsym(lib, "LZ4_compress_HC"))(s.data(), out.data(), int(s.size()),
                                                                int(out.size()), 9);
    else
        n = reinterpret_cast<Fast>(dlsym(lib, "LZ4_compress_default"))(s.data(), out.data(), int(s.size()),
                                                                       int(out.size()));
    // The encoder returns 0 when it fails, so failure also ends as an empty string.
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

std::string Base64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const uint32_t v =
            uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        // Takes the 24 bits of three bytes as four groups of 6, the highest first.
        for (int k = 3; k >= 0; --k)
            out += t[(v >> (6 * k)) & 63];
        // Breaks the line after every tenth group, that is after 30 bytes or 40 characters, as an
        // indented XML file would have it. Input as short as the 6 bytes used below gets no break.
        if (i % 30 == 27) out += "\n  ";
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=",
    // so the output length without the line breaks is a multiple of 4.
    if (s.size() - i == 1) {
        const uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        out += std::string{t[v >> 18], t[(v >> 12) & 63]} + "==";
    } else if (s.size() - i == 2) {
        const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
        out += std::string{t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]} + "=";
    }
    return out;
}

// Uses EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
// The test goes on after a failure, with the reader's error text in the log.
TXisfImage Read(const std::string& bytes) {
    TXisfImage img;
    std::string err;
    EXPECT_TRUE(ReadXisfBuffer(bytes, img, err)) << err;
    return img;
}

std::string ReadError(const std::string& bytes) {
    TXisfImage img;
    std::string err;
    EXPECT_FALSE(ReadXisfBuffer(bytes, img, err));
    return err;
}

} // namespace

TEST(XisfReader, StorageOrdersAndEncodings) {
    // 2 x 1 pixels, 3 channels.
    const std::string data = U16LE({1, 2, 3, 4, 5, 6});
    // No pixelStorage is given, so the planar order is the default, and the color space is Gray
    // although there are three channels. Pixels is indexed by channel, row and column: channel 1
    // begins after the 2 samples of channel 0.
    TXisfImage img =
        Read(MakeXisf(ImageXml("geometry=\"2:1:3\" sampleFormat=\"UInt16\" " + Attached(12)), data));
    EXPECT_EQ(img.ColorSpace, "Gray");
    EXPECT_EQ(img.MaxValue, 65535);
    EXPECT_EQ(img.Pixels[1][0][0], 3); // planar: channel 1 starts at sample 2
    EXPECT_EQ(img.Pixels[2][0][1], 6);
    img = Read(MakeXisf(
        ImageXml("geometry=\"2:1:3\" sampleFormat=\"uint16\" pixelStorage=\"Normal\" colorSpace=\"RGB\" " +
                 Attached(12)),
        data));
    // The same bytes read as interleaved: the first pixel is 1, 2, 3, so channel 1 starts with 2,
    // and the second pixel starts with 4. The lower-case "uint16" is accepted as well.
    EXPECT_EQ(img.Pixels[1][0][0], 2); // interleaved
    EXPECT_EQ(img.Pixels[0][0][1], 4);
    EXPECT_EQ(img.ColorSpace, "RGB");
    img =
        Read(MakeXisf(ImageXml("geometry=\"1:1:1\" sampleFormat=\"UInt16\" byteOrder=\"BIG\" " + Attached(2)),
                      std::string("\x01\x02", 2)));
    // 1 * 256 + 2 = 258; read with the low byte first it would be 513.
    EXPECT_EQ(img.Pixels[0][0][0], 258);
    // Hex digits in either case are read, and the colon and the space between the bytes are
    // skipped.
    img = Read(
        MakeXisf(ImageXml("geometry=\"3:1:1\" sampleFormat=\"UInt8\" location=\"inline:hex\"", "0a:FF 10")));
    EXPECT_EQ(img.Pixels[0][0][0], 10);
    EXPECT_EQ(img.Pixels[0][0][1], 255);
    EXPECT_EQ(img.Pixels[0][0][2], 16);
    img = Read(MakeXisf(ImageXml("geometry=\"3:1:1\" sampleFormat=\"UInt16\" location=\"embedded\"",
                                 "<Data encoding=\"base64\">" + Base64(U16LE({7, 8, 65535})) + "</Data>")));
    EXPECT_EQ(img.Pixels[0][0][2], 65535);
    float fv[2] = {0.25f, 1.0f};
    // The floats are copied as they lie in memory and no byteOrder is given, so the test expects a
    // machine that stores the low byte first, like the file's default.
    img = Read(MakeXisf(ImageXml("geometry=\"2:1:1\" sampleFormat=\"Float32\" bounds=\"0:1\" " + Attached(8)),
                        std::string(reinterpret_cast<char*>(fv), 8)));
    EXPECT_EQ(img.MaxValue, 1);
    EXPECT_EQ(img.Pixels[0][0][0], 0.25);
    img = Read(MakeXisf(ImageXml("geometry=\"2:1:1\" sampleFormat=\"Float32\" " + Attached(8)),
                        std::string(reinterpret_cast<char*>(fv), 8)));
    // Without bounds a float image has no stated upper limit; 0 marks that, in contrast to the 1
    // taken from the bounds above.
    EXPECT_EQ(img.MaxValue, 0);
}

TEST(XisfReader, CompressedBlocks) {
    std::vector<int> v;
    for (int i = 0; i < 600; ++i)
        v.push_back((i * 37) % 1000);
    const std::string raw = U16LE(v); // 30 x 20 pixels
    const std::string geo = "geometry=\"30:20:1\" sampleFormat=\"UInt16\" ";
    // Wraps a compressed block into an image of 600 samples. The number in codec is the unpacked
    // size, 1200 bytes, and a third part such as ":2" is the item size of the shuffling.
    auto check = [&](const std::string& codec, const std::string& block, const std::string& extra = {}) {
        const TXisfImage img = Read(MakeXisf(
            ImageXml(geo + "compression=\"" + codec + "\" " + extra + Attached(block.size())), block));
        ASSERT_EQ(img.Pixels.size(), 1u) << codec;
        // Sample 19 * 30 + 29 = 599 is the last one, so the whole block must have been unpacked; 3
        // * 30 + 7 = 97 lies inside a row and would show a wrong row length.
        EXPECT_EQ(img.Pixels[0][19][29], v[599]) << codec;
        EXPECT_EQ(img.Pixels[0][3][7], v[97]) << codec;
    };
    check("zlib:1200", Zlib(raw));
    check("zlib+sh:1200:2", Zlib(Shuffle(raw, 2)));
    const std::string lz = Lz4(raw, false);
    ASSERT_FALSE(lz.empty()) << "liblz4.so.1 is missing";
    check("lz4:1200", lz);
    check("lz4hc+sh:1200:2", Lz4(Shuffle(raw, 2), true));
    // Two sub-blocks of 800 and 400 bytes.
    const std::string a = Lz4(raw.substr(0, 800), true), b = Lz4(raw.substr(800), true);
    // Each pair is the stored size and the unpacked size of one sub-block, with colons between
    // pairs. The two are compressed separately and must be unpacked one after the other, since the
    // second starts with no reference to the first.
    check("lz4hc:1200", a + b,
          "subblocks=\"" + std::to_string(a.size()) + ",800:" + std::to_string(b.size()) + ",400\" ");
    std::vector<uint8_t> out;
    const std::vector<uint8_t> src(lz.begin(), lz.end());
    // The last argument is the unpacked size: 1200 bytes fit exactly, and with 1199 the decoder
    // must fail instead of writing one byte too many.
    EXPECT_TRUE(Lz4DecodeBlock(src, 0, src.size(), out, 1200));
    EXPECT_FALSE(Lz4DecodeBlock(src, 0, src.size(), out, 1199));
}

TEST(XisfReader, KeywordsAndFrame) {
    zorvtest::TempDir dir;
    // The values follow the FITS rules for strings: quoted, with a quote inside doubled and blanks
    // at the end without meaning. The lower-case name and pattern check that both are read without
    // regard to case.
    const std::string kw = "<FITSKeyword name=\"OBJECT\" value=\"'It''s a test  '\" comment=\"\"/>"
                           "<FITSKeyword name=\"bayerpat\" value=\"'grbg'\"/>"
                           "<FITSKeyword name=\"EXPOSURE\" value=\"12.5\"/>"
                           "<FITSKeyword name=\"XBINNING\" value=\"2\"/>"
                           "<FITSKeyword name=\"CCD-TEMP\" value=\"-10.5\"/>";
    float fv[4] = {0, 0.5f, 1, 2};
    zorvtest::WriteFileBytes(
        dir.file("a.XISF"),
        MakeXisf(ImageXml("geometry=\"2:2:1\" sampleFormat=\"Float32\" bounds=\"0:2\" " + Attached(16), kw),
                 std::string(reinterpret_cast<char*>(fv), 16)));
    TXisfImage img;
    std::string err;
    ASSERT_TRUE(ReadXisf(dir.file("a.XISF"), img, err)) << err;
    EXPECT_EQ(FindKeyword(img, "object"), "It's a test");
    EXPECT_EQ(img.CfaPattern, "GRBG");
    TQXFrame f;
    // Filled beforehand to show that loading an image clears what the frame held from an earlier
    // one.
    f.ExtraCards = std::string(80, ' ');
    LoadImageFile(dir.file("a.XISF"), f);
    ASSERT_EQ(f.Width, 2);
    EXPECT_EQ(f.Data[1], 16384); // 0.5 of the bound 2, ties to even of 16383.75 -> 16384
    // The bounds 0:2 are stretched over the 16-bit range, so the sample 2 becomes 65535.
    EXPECT_EQ(f.Data[3], 65535);
    EXPECT_EQ(f.Exposure, 12.5);
    EXPECT_EQ(f.BinX, 2);
    // Only XBINNING is in the file; the vertical binning takes the same value when it has none of
    // its own.
    EXPECT_EQ(f.BinY, 2);
    EXPECT_EQ(f.Temperature, -10.5);
    EXPECT_EQ(f.SensorType, 2);
    EXPECT_STREQ(f.BayerPatternName(), "GRBG");
    EXPECT_TRUE(f.ExtraCards.empty());
}

TEST(XisfReader, DamagedFilesGiveTheirTexts) {
    const std::string geo = "sampleFormat=\"UInt16\" ";
    const std::string four = U16LE({1, 2, 3, 4});
    auto img = [&](const std::string& attrs, const std::string& block = {},
                   const std::string& children = {}) { return MakeXisf(ImageXml(attrs, children), block); };
    // The two low bytes of the header length become FF, which claims at least 65535 bytes of XML
    // in a far shorter file. The reader must compare the length with the file before using it.
    std::string huge = MakeXisf(ImageXml("geometry=\"2:2:1\" " + geo + Attached(8)), four);
    huge[8] = char(0xFF);
    huge[9] = char(0xFF);
    // The token 10 announces one literal, "A", and a match whose offset is 5. Only one byte has
    // been unpacked by then, so the match would reach before the start of the output. The literal
    // is written in pieces because "\x10A" would be read as one hex escape.
    std::string lz4BadOffset("\x10"
                             "A"
                             "\x05\x00",
                             4);
    // Pairs of file and exact error text. Most images are 2 x 2 samples of 16 bits, that is 8
    // bytes, so a size other than 8 in an attribute is usually the fault under test.
    const std::pair<std::string, std::string> cases[] = {
        {"XISF01", "not an XISF 1.0 file"},
        {"FITS0100xxxxxxxxxxxx", "not an XISF 1.0 file"},
        {huge, "damaged XISF header"},
        {MakeXisf("<xisf><Image geometry=\"1:1:1\"></xisf>"), "XISF header: Start-end tags mismatch"},
        {MakeXisf("<xisf><Other/></xisf>"), "the XISF file has no image"},
        {img("geometry=\"100:50\" " + geo), "image geometry \"100:50\" not supported (2D images only)"},
        {img("geometry=\"100:50:1:2\" " + geo), "images with more than 2 dimensions are not supported"},
        {img("geometry=\"100:0:1\" " + geo), "bad image geometry"},
        {img("geometry=\"-5:2:1\" " + geo), "bad image geometry"},
        {img("geometry=\"100000:100000:3\" " + geo), "image too large (100000 x 100000 x 3)"},
        {img("geometry=\"2:2:1\" sampleFormat=\"Int16\""), "unsupported sample format \"Int16\""},
        {img("geometry=\"2:2:1\" " + geo + "location=\"attachment:16:99999\"", four),
         "data block outside the file"},
        {img("geometry=\"2:2:1\" " + geo + "location=\"attachment:-1:8\"", four),
         "data block outside the file"},
        {img("geometry=\"2:2:1\" " + geo + "location=\"embedded\""), "embedded data without <Data>"},
        {img("geometry=\"2:2:1\" " + geo + "location=\"url(x)\""), "unsupported data location \"url(x)\""},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib\" " + Attached(8), four),
         "bad compression \"zlib\""},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:-3\" " + Attached(8), four),
         "bad compression size"},
        // Larger than the image can use: refused instead of allocating it.
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:2000000000\" " + Attached(8), four),
         "bad compression size"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zstd+sh:8\" " + Attached(8), four),
         "unsupported XISF compression \"zstd\" (zlib, lz4 and lz4hc are read)"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:8\" subblocks=\"8\" " + Attached(8), four),
         "bad subblocks"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:8\" subblocks=\"9,8\" " + Attached(8), four),
         "bad subblock sizes"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"lz4:8\" subblocks=\"4,4\" " + Attached(4),
             lz4BadOffset),
         "LZ4 data damaged"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:8\" " + Attached(8), four),
         "zlib data damaged"},
        // An LZ4 block of no samples: nothing to decode into, and no image either.
        {img("geometry=\"2:2:1\" " + geo + "compression=\"lz4:0\" " + Attached(1), std::string(1, '\0')),
         "XISF data block too short"},
        {img("geometry=\"2:2:1\" " + geo + "compression=\"zlib:8\" subblocks=\"" +
                 std::to_string(Zlib(four.substr(0, 4)).size()) + ",4\" " +
                 Attached(Zlib(four.substr(0, 4)).size()),
             Zlib(four.substr(0, 4))),
         "decompressed size differs"},
        {img("geometry=\"2:2:1\" " + geo + Attached(6), four.substr(0, 6)), "XISF data block too short"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ReadError(bytes), text);
    // Seven bytes with items of 2: three whole items are put back together from 1 3 5 and 2 4 6,
    // and the odd byte 9 stays at the end.
    std::vector<uint8_t> sh = {1, 3, 5, 2, 4, 6, 9};
    UnshuffleBytes(sh, 2);
    EXPECT_EQ(sh, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 9}));
}
