/*
 * Feeds the media readers with files assembled byte by byte, so that each header field, padding
 * byte and truncation is under the test's control and no external program is needed. Small
 * builders append little-endian numbers, wrap them into RIFF chunks or a SER header, and the tests
 * write the result to a temporary directory and open it with TMediaReader. Accepted files are
 * checked sample by sample, while refused ones are checked by the exact text of the exception,
 * which ErrorOf returns as a string. Directory search, FITS files and paths that are no regular
 * files are covered as well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"
#include "uMFVideo.h"
#include "uMediaReader.h"
#include "uSerWriter.h"

namespace {

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& s, uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
}
// Overwrites four bytes in place, so the string must already reach at + 4.
void PutAt32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// The stored size leaves out the padding byte that follows data of odd length. "abc" gives a size
// of 3 but takes 8 + 4 = 12 bytes, so a reader must round up to find the next chunk.
std::string Chunk(const std::string& id, const std::string& data) {
    std::string s = id;
    Put32(s, uint32_t(data.size()));
    s += data;
    if (data.size() & 1) s += '\0';
    return s;
}
// A list is a chunk whose data starts with a four-letter type, so the type counts in its size. The
// outer RIFF has the same form and is built here too.
std::string List(const std::string& id, const std::string& type, const std::string& body) {
    return Chunk(id, type + body);
}

// A hand-made AVI: one video stream (optionally followed by an audio stream) with the given
// bitmap header, frames in a movi list, and optional frames of a second RIFF part.
struct TAviSpec {
    // A positive height stores the bottom row first, a negative one the top row first.
    int32_t Width = 3, Height = 2;
    uint16_t Bits = 24;
    // Four zero bytes mean uncompressed. The text goes into the header as it is, so it must have
    // exactly four bytes or the fields after it would move.
    std::string FourCC = std::string(4, '\0');
    std::string Palette; // 4 bytes an entry
    // An empty string becomes a chunk without data, which stands for a repeat of the previous
    // frame.
    std::vector<std::string> Frames;
    std::vector<std::string> ExtraFrames; // in an "AVIX" part
    bool Audio = false;
};

std::string BuildAvi(const TAviSpec& a) {
    std::string bi;
    Put32(bi, 40 + uint32_t(a.Palette.size()));
    Put32(bi, uint32_t(a.Width));
    // The cast keeps the bit pattern of a negative height: -2 is stored as FE FF FF FF.
    Put32(bi, uint32_t(a.Height));
    Put16(bi, 1);
    Put16(bi, a.Bits);
    bi += a.FourCC;
    Put32(bi, 0);
    Put32(bi, 0);
    Put32(bi, 0);
    // The number of palette colours, at four bytes each; 0 without a palette.
    Put32(bi, uint32_t(a.Palette.size() / 4));
    Put32(bi, 0);
    bi += a.Palette;
    // The stream header is zero apart from its type, so it states neither codec nor rate, and the
    // bitmap header alone describes the frames.
    std::string strh = "vids" + std::string(52, '\0');
    std::string strl = List("LIST", "strl", Chunk("strh", strh) + Chunk("strf", bi));
    std::string hdrl = Chunk("avih", std::string(56, '\0')) + strl;
    if (a.Audio)
        hdrl += List("LIST", "strl",
                     Chunk("strh", "auds" + std::string(52, '\0')) + Chunk("strf", std::string(18, '\1')));
    std::string movi;
    for (const auto& f : a.Frames)
        movi += Chunk("00db", f);
    // Chunk ids start with the stream number. Audio chunks lie before and after the frames, so a
    // reader that counted all chunks would get the wrong frame count.
    if (a.Audio) movi = Chunk("01wb", "abcd") + movi + Chunk("01wb", "ef");
    // The frames sit in a "rec " list inside movi, so the reader has to descend one level further
    // to find them.
    std::string file =
        List("RIFF", "AVI ", List("LIST", "hdrl", hdrl) + List("LIST", "movi", List("LIST", "rec ", movi)));
    if (!a.ExtraFrames.empty()) {
        std::string m2;
        for (const auto& f : a.ExtraFrames)
            m2 += Chunk("00dc", f);
        // The second part follows the first RIFF instead of lying inside it, and its frames use
        // the id "00dc" where the first part has "00db".
        file += List("RIFF", "AVIX", List("LIST", "movi", m2));
    }
    return file;
}

// One 24-bit frame of 3 x 2 pixels from (B, G, R) triples, rows padded to 4 bytes.
std::string Frame24(const std::vector<std::array<uint8_t, 3>>& px, int32_t w = 3) {
    std::string s;
    // Rounds the bits of a row up to whole 32-bit words: 3 pixels are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes, of which 9 hold pixels.
    const size_t stride = size_t((w * 24 + 31) / 32 * 4);
    // Rows are stored in the order given. Whether the first is the top or the bottom one is
    // decided by the height's sign in the header.
    for (size_t r = 0; r < px.size() / size_t(w); ++r) {
        std::string row;
        for (int32_t x = 0; x < w; ++x)
            for (uint8_t b : px[r * size_t(w) + size_t(x)])
                row += char(b);
        row.resize(stride, '\0');
        s += row;
    }
    return s;
}

std::string SerHeader(int32_t colorId, int32_t w, int32_t h, int32_t depth, int32_t count) {
    std::string s = "LUCAM-RECORDER";
    // The SER header has a fixed length of 178 bytes. Fields not set below, the texts and dates
    // among them, stay zero.
    s.resize(178, '\0');
    PutAt32(s, 18, uint32_t(colorId));
    PutAt32(s, 26, uint32_t(w));
    PutAt32(s, 30, uint32_t(h));
    PutAt32(s, 34, uint32_t(depth));
    PutAt32(s, 38, uint32_t(count));
    return s;
}

// Covers only what the constructor refuses, as no frame is read here. An empty result means the
// file was opened.
std::string ErrorOf(const std::string& file) {
    try {
        TMediaReader r(file);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MediaReader, KindsByExtensionAndFilter) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"M42.FTS", mkAstroImage}, {"a.fit", mkAstroImage}, {"b.xisf", mkAstroImage}, {"c.CR2", mkAstroImage},
        {"x.JPEG", mkPicture},     {"y.tif", mkPicture},    {"s.Ser", mkSer},         {"v.avi", mkAvi},
        {"clip.MKV", mkVideo},     {"w.wmv", mkVideo},      {"notes.txt", mkNone},    {"noext", mkNone}};
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(MediaKind(name), kind) << name;
    // The file does not exist, so this text shows that the name is judged before anything is
    // opened.
    EXPECT_EQ(ErrorOf("notes.txt"), "unknown file type");
    const std::string filter = MediaOpenFilter();
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(
        filter.rfind(
            "Images and video (FITS, PNG, JPG, BMP, TIFF, SER, AVI, MP4, MOV, MKV, WMV)|*.xisf;*.cr2;", 0),
        0u);
    EXPECT_NE(filter.find("*.srw;*.fits;*.fit;*.fts;*.png;"), std::string::npos);
    EXPECT_EQ(filter.substr(filter.size() - 15), "v|All files|*.*");
}

TEST(MediaReader, FindMediaFilesSortsAndSkipsLinkLoops) {
    zorvtest::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "z");
    for (const char* f : {"b.fits", "A.ser", "readme.txt", "z/c.png"})
        zorvtest::WriteFileBytes((root / f).string(), "x");
    // The link leads back to the root, so a search that followed it would list the same files
    // again at ever deeper paths.
    std::filesystem::create_directory_symlink(root, root / "z" / "loop");
    // A FIFO named like a video is no file to stack: listed, it would only fail later.
    ASSERT_EQ(::mkfifo((root / "live.ser").c_str(), 0600), 0);
    // The entry put in beforehand must survive: results are added to the list, which is not
    // cleared.
    std::vector<std::string> list{"kept"};
    FindMediaFiles(root.string(), list);
    const std::string p = root.string() + "/";
    EXPECT_EQ(list, (std::vector<std::string>{"kept", p + "A.ser", p + "b.fits", p + "z/c.png"}));
    list.clear();
    // A directory that does not exist adds nothing and throws nothing.
    FindMediaFiles((root / "missing").string(), list);
    EXPECT_TRUE(list.empty());
}

TEST(MediaReader, SerFromOurWriterReadsBack) {
    zorvtest::TempDir dir;
    const std::string name = dir.file("v.ser");
    TQXFrame f;
    f.SetSize(4, 3, 1);
    f.SensorType = 2;
    // Moves the colour pattern by one column, which turns RGGB into GRBG.
    f.BayerOffsetX = 1; // GRBG
    f.MaxADU = 4095;
    f.DateObs = EncodeDateTime(2024, 5, 6, 7, 8, 9, 500);
    {
        TSerWriter w(name, f, "o", "i", "t");
        for (int k = 0; k < 3; ++k) {
            for (size_t i = 0; i < 12; ++i)
                f.Data[i] = uint16_t(100 * k + i);
            // Times are counted in days, so this adds one second. It happens before the frame is
            // written, so frame 2 carries three steps: 9.5 s becomes 12.5 s.
            f.DateObs += 1.0 / 86400;
            w.AddFrame(f);
        }
    }
    TMediaReader r(name);
    EXPECT_EQ(r.FrameCount(), 3);
    EXPECT_EQ(r.Description(), "SER 12 bit Bayer GRBG");
    ASSERT_EQ(r.Stamps().size(), 3u);
    TQXFrame g;
    r.ReadFrame(2, g);
    EXPECT_EQ(g.FrameNo, 2);
    EXPECT_EQ(g.Data[5], 205);
    EXPECT_EQ(g.MaxADU, 4095);
    EXPECT_EQ(g.SensorType, 2);
    EXPECT_STREQ(g.BayerPatternName(), "GRBG");
    // The tolerance of 1e-8 days is a little under one millisecond.
    EXPECT_NEAR(g.DateObs, EncodeDateTime(2024, 5, 6, 7, 8, 12, 500), 1e-8);
    EXPECT_TRUE(std::isnan(g.Temperature));
    try {
        r.ReadFrame(3, g);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "frame 3 out of range (3)");
    }
}

TEST(MediaReader, SerHeaderCasesAndRefusals) {
    zorvtest::TempDir dir;
    // A header claiming 1000 frames (cut short) or 0 (a capture killed before it gave the
    // count) in a file holding 10.5 frames of 2 x 2 mono 8 bit.
    TQXFrame f0;
    // A frame takes 4 bytes, so the 42 bytes after the header hold 10 whole frames and 2 bytes
    // over. The count follows from the file's length, and the rest is dropped.
    for (const int32_t declared : {1000, 0}) {
        SCOPED_TRACE(declared);
        zorvtest::WriteFileBytes(dir.file("cut.ser"),
                                 SerHeader(0, 2, 2, 8, declared) + std::string(42, '\x07'));
        TMediaReader r(dir.file("cut.ser"));
        EXPECT_EQ(r.FrameCount(), 10);
        EXPECT_TRUE(r.Stamps().empty());
        r.ReadFrame(9, f0);
        EXPECT_EQ(f0.Data[3], 7);
    }
    // The same cut where the partial frame is longer than a trailer of ten stamps would be: its
    // pixels are no time stamps.
    for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{640, 480}, {20, 10}}) {
        SCOPED_TRACE(w);
        // Ten stamps of 8 bytes would need 80 bytes. Half a frame is 153600 bytes at 640 x 480 and
        // still 100 at 20 x 10, so the length of the rest alone cannot tell a trailer from pixels.
        const size_t frame = size_t(w) * size_t(h);
        zorvtest::WriteFileBytes(dir.file("cut.ser"),
                                 SerHeader(0, w, h, 8, 1000) + std::string(frame * 10 + frame / 2, '\x40'));
        TMediaReader c(dir.file("cut.ser"));
        EXPECT_EQ(c.FrameCount(), 10);
        EXPECT_TRUE(c.Stamps().empty());
        c.ReadFrame(0, f0);
        EXPECT_EQ(f0.DateObs, 0);
    }

    // BGR 16 bit whose samples exceed 12 bits, a zero stamp and a real one.
    std::string bgr = SerHeader(101, 1, 1, 12, 2);
    // Two frames of one pixel, stored as blue, green, red. The first one, 1, 2, 5000, must come
    // out reversed as 5000, 2, 1.
    for (uint16_t v : {1, 2, 5000, 4, 5, 6})
        Put16(bgr, v);
    Put32(bgr, 0);
    Put32(bgr, 0);
    const int64_t tick = SerTimeTicks(EncodeDateTime(2025, 1, 1));
    // A stamp is a 64-bit count, stored with its low half first.
    Put32(bgr, uint32_t(tick));
    Put32(bgr, uint32_t(uint64_t(tick) >> 32));
    zorvtest::WriteFileBytes(dir.file("bgr.ser"), bgr);
    TMediaReader b(dir.file("bgr.ser"));
    TQXFrame f;
    b.ReadFrame(0, f);
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SensorType, 1);
    EXPECT_EQ((std::vector<uint16_t>(f.Data.begin(), f.Data.begin() + 3)),
              (std::vector<uint16_t>{5000, 2, 1}));
    // 5000 does not fit the declared 12 bits, whose maximum is 4095, so this frame gets the full
    // 16-bit range. The range is set frame by frame: the next one, with values up to 6, keeps
    // 4095.
    EXPECT_EQ(f.MaxADU, 65535);
    // A zero stamp means no time is known, and DateObs stays 0 instead of becoming a date at the
    // start of the count.
    EXPECT_EQ(f.DateObs, 0);
    b.ReadFrame(1, f);
    EXPECT_EQ(f.MaxADU, 4095);
    EXPECT_NEAR(f.DateObs, EncodeDateTime(2025, 1, 1), 1e-9);

    // Each entry breaks one rule. Three bytes are less than one frame of 2 x 2, whether the header
    // declares 0 or 5 frames. The 30000 x 30000 case has three samples a pixel, 2.7 billion in
    // all, and is refused from its header, as no pixel data follows.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"short", "SER: file is shorter than the header"},
        {SerHeader(0, 2, 2, 8, 0) + std::string(3, '\0'), "SER: no frame"},
        {SerHeader(0, 2, 2, 8, 5) + std::string(3, '\0'), "SER: no frame"},
        {SerHeader(0, 0, 2, 8, 1) + std::string(8, '\0'), "SER: invalid header (0 × 2, 8 bit)"},
        {SerHeader(0, 2, 2, 17, 1) + std::string(8, '\0'), "SER: invalid header (2 × 2, 17 bit)"},
        {SerHeader(100, 30000, 30000, 8, 1), "SER: invalid header (30000 × 30000, 8 bit)"},
        {SerHeader(12, 2, 2, 8, 1) + std::string(8, '\0'), "SER: color format 12 is not supported"},
        {SerHeader(-1, 2, 2, 8, 1) + std::string(8, '\0'), "SER: color format -1 is not supported"},
    };
    for (const auto& [bytes, text] : bad) {
        zorvtest::WriteFileBytes(dir.file("bad.ser"), bytes);
        EXPECT_EQ(ErrorOf(dir.file("bad.ser")), text);
    }
}

TEST(MediaReader, UncompressedAviLayouts) {
    zorvtest::TempDir dir;
    const std::string name = dir.file("v.avi");
    TQXFrame f;
    {
        // Bottom-up 24 bit: the first stored row is the frame's bottom row.
        TAviSpec a;
        a.Frames = {Frame24({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}})};
        a.Audio = true;
        zorvtest::WriteFileBytes(name, BuildAvi(a));
        TMediaReader r(name);
        EXPECT_EQ(r.Description(), "AVI 24 bit");
        EXPECT_EQ(r.FrameCount(), 1);
        r.ReadFrame(0, f);
        EXPECT_EQ(f.Channels, 3);
        EXPECT_EQ(f.MaxADU, 255);
        EXPECT_EQ(f.Row(1)[0], 3);  // R of the first stored pixel
        EXPECT_EQ(f.Row(0)[2], 10); // B of the second stored row's first pixel
    }
    {
        // Equal bytes in every pixel: grey; frames of a second RIFF part count after the first.
        TAviSpec a;
        // Negative, so the rows are stored top first and Row(0) starts with the first stored
        // pixel.
        a.Height = -2;
        const std::string g = Frame24({{9, 9, 9}, {8, 8, 8}, {7, 7, 7}, {6, 6, 6}, {5, 5, 5}, {4, 4, 4}});
        a.Frames = {g, g};
        // This frame has one coloured pixel, yet the file keeps its single channel: the layout
        // stays the same for all frames once the file is open.
        a.ExtraFrames = {Frame24({{1, 2, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}})};
        zorvtest::WriteFileBytes(name, BuildAvi(a));
        TMediaReader r(name);
        EXPECT_EQ(r.Description(), "AVI 24 bit (grey)");
        EXPECT_EQ(r.Channels(), 1);
        EXPECT_EQ(r.FrameCount(), 3);
        r.ReadFrame(0, f);
        EXPECT_EQ(f.Row(0)[0], 9);
        EXPECT_EQ(f.Row(1)[2], 4);
        r.ReadFrame(2, f);
        EXPECT_EQ(f.Row(0)[0], 2); // grey output takes green
    }
    {
        // Y800 of width 5: unpadded rows, top first; an empty chunk repeats the previous frame.
        TAviSpec a;
        // Five is no multiple of 4: each frame is 10 bytes, where padded rows would need 16. The
        // height is positive here, but Y800 is still read top row first.
        a.Width = 5;
        a.Bits = 8;
        a.FourCC = "Y800";
        a.Frames = {"", "abcdefghij", "", "klmnopqrst"};
        zorvtest::WriteFileBytes(name, BuildAvi(a));
        TMediaReader r(name);
        EXPECT_EQ(r.Description(), "AVI 8 bit mono (Y800)");
        EXPECT_EQ(r.FrameCount(), 4);
        r.ReadFrame(0, f); // leading empty chunk: the first frame with data
        EXPECT_EQ(f.Row(1)[0], 'f');
        // Chunk 2 is empty, so this gives the picture of chunk 1, whose first row is "abcde".
        r.ReadFrame(2, f);
        EXPECT_EQ(f.Row(0)[4], 'e');
        r.ReadFrame(3, f);
        EXPECT_EQ(f.Row(1)[4], 't');
    }
    {
        // 8 bit with a coloured palette: three channels carrying the palette's colours.
        TAviSpec a;
        a.Bits = 8;
        a.Height = 1;
        // Entries are stored as blue, green, red and a zero byte. Index 1 is therefore blue 1,
        // green 11, red 21, and comes out as 21, 11, 1.
        for (int i = 0; i < 4; ++i)
            a.Palette += std::string{char(i), char(10 + i), char(20 + i), 0};
        // The explicit length keeps the final zero byte, which pads the row of 3 indices to 4
        // bytes.
        a.Frames = {std::string("\x01\x02\x03\x00", 4)};
        zorvtest::WriteFileBytes(name, BuildAvi(a));
        TMediaReader r(name);
        EXPECT_EQ(r.Description(), "AVI 8 bit");
        r.ReadFrame(0, f);
        EXPECT_EQ((std::vector<uint16_t>(f.Data.begin(), f.Data.begin() + 6)),
                  (std::vector<uint16_t>{21, 11, 1, 22, 12, 2}));
    }
}

TEST(MediaReader, AviRefusals) {
    zorvtest::TempDir dir;
    const std::string name = dir.file("v.avi");
    TAviSpec ok;
    // Six equal pixels make two rows of 12 bytes, the 24 bytes named in the short-frame message.
    // The variants below are copies with only the size, depth or frames changed, so each refusal
    // has a single cause.
    ok.Frames = {Frame24(std::vector<std::array<uint8_t, 3>>(6, {1, 2, 3}))};
    TAviSpec bits = ok;
    bits.Bits = 16;
    TAviSpec empty = ok;
    empty.Frames = {"", ""};
    TAviSpec huge = ok;
    // 40000 * 40000 is 1.6 billion pixels. The frame data stays tiny, so the refusal has to come
    // from the stated size.
    huge.Width = 40000;
    huge.Height = 40000;
    TAviSpec colour = ok; // 200 million pixels are 600 million samples in colour
    colour.Width = 20000;
    colour.Height = 10000;
    TAviSpec shortFrame = ok;
    shortFrame.Frames = {"abc"};
    // Wraps 200 lists into one another. The reader has to get through this nesting and end with an
    // ordinary error message.
    std::string deep = "x";
    for (int i = 0; i < 200; ++i)
        deep = List("LIST", "deep", deep);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RIFF", "AVI: file is too short"},
        {std::string("RIFX\0\0\0\0WAVEjunk", 16), "AVI: not a RIFF AVI file"},
        {List("RIFF", "AVI ", Chunk("JUNK", "zz")), "AVI: video stream description is missing"},
        {List("RIFF", "AVI ", deep), "AVI: video stream description is missing"},
        {BuildAvi(bits), "AVI: 16 bits per pixel are not supported"},
        {BuildAvi(empty), "AVI: no frame"},
        {BuildAvi(huge), "AVI: invalid size"},
        {BuildAvi(colour), "AVI: invalid size"},
        {BuildAvi(shortFrame), "AVI: frame 0 is shorter (3 B, expected 24 B)"},
    };
    for (const auto& [bytes, text] : cases) {
        zorvtest::WriteFileBytes(name, bytes);
        EXPECT_EQ(ErrorOf(name), text);
    }
}

TEST(MediaReader, AstroImagesAndUndecodableAvis) {
    zorvtest::TempDir dir;
    TQXFrame f;
    f.SetSize(6, 4, 1);
    for (size_t i = 0; i < 24; ++i)
        f.Data[i] = uint16_t(1000 * i);
    f.SensorType = 2;
    f.ExtraCards = "kept";
    WriteFitsFrame(dir.file("M42.FTS"), f, TFitsMeta{});
    TMediaReader r(dir.file("M42.FTS"));
    EXPECT_EQ(r.Kind(), mkAstroImage);
    EXPECT_EQ(r.Description(), "FITS 16 bit Bayer");
    EXPECT_EQ(r.Width(), 6);
    TQXFrame g;
    r.ReadFrame(0, g);
    EXPECT_EQ(g.Data[23], 23000);
    EXPECT_THROW(r.ReadFrame(1, g), Exception);
    // ResetFrameMeta returns the sensor type to 0 but leaves ExtraCards alone, so cards set by the
    // caller survive.
    g.ExtraCards = "mine";
    ResetFrameMeta(g);
    EXPECT_EQ(g.ExtraCards, "mine");
    EXPECT_EQ(g.SensorType, 0);

    // A compressed AVI whose codec nobody decodes.
    TAviSpec a;
    a.FourCC = "ZZZ9";
    a.Frames = {"abc"};
    zorvtest::WriteFileBytes(dir.file("z.avi"), BuildAvi(a));
    // Only the beginning of the message is compared below, up to the name of the decoder library.
    const std::string e = ErrorOf(dir.file("z.avi"));
    EXPECT_EQ(
        e.rfind("AVI with compression \"ZZZ9\" is not supported – no decoder in the system (FFmpeg)", 0), 0u)
        << e;
}

namespace {

// A Unix socket bound at Path; the descriptor stays open for the caller to close.
int BindSocket(const std::string& Path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left out of the copy, so the path stays terminated.
    std::strncpy(a.sun_path, Path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << Path;
    return fd;
}

// Does for an arbitrary call what ErrorOf does for opening a TMediaReader, so the lower-level
// loaders can be tested in the same way.
std::string ErrorOfLoad(const std::function<void()>& Load) {
    try {
        Load();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MediaReader, NonRegularPathsAreRefusedWithoutBlocking) {
    zorvtest::TempDir dir;
    const std::string fifo = dir.file("capture.fits");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should a reader still block in open, a writer coming and going sets it free with an
    // empty read, so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    // Waits up to 300 * 100 ms = 30 s, checking the flag on each round, so a test that ends
    // normally is not held up.
    std::thread rescue([&] {
        for (int i = 0; i < 300 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* n : {"capture.fits", "clip.ser", "clip.avi", "clip.mp4", "x.png", "x.xisf"}) {
            // Opening a FIFO for writing without blocking fails when nobody reads from it, so only
            // a FIFO with a waiting reader is opened. Closing it at once gives that reader an end
            // of file.
            const int fd = ::open(dir.file(n).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    });
    for (const char* n : {"clip.ser", "clip.avi", "clip.mp4", "x.png", "x.xisf"})
        ASSERT_EQ(::mkfifo(dir.file(n).c_str(), 0600), 0);
    const int sock = BindSocket(dir.file("sock.ser"));
    std::filesystem::create_directory(dir.file("folder.fits"));

    // FIFOs, a socket and a directory, with extensions that lead to the different readers. All
    // must give the same text, so the check cannot depend on the format.
    for (const char* n :
         {"capture.fits", "clip.ser", "clip.avi", "clip.mp4", "x.png", "x.xisf", "sock.ser", "folder.fits"}) {
        SCOPED_TRACE(n);
        const std::string path = dir.file(n);
        const std::string want = "\"" + path + "\" is not a regular file";
        EXPECT_EQ(ErrorOf(path), want);
        TQXFrame f;
        // The loaders are also called directly, because they can be used without TMediaReader and
        // must refuse such paths themselves.
        if (MediaKind(path) == mkAstroImage) {
            EXPECT_EQ(ErrorOfLoad([&] { LoadImageFile(path, f); }), want);
        }
        if (MediaKind(path) == mkVideo) {
            EXPECT_EQ(ErrorOfLoad([&] { TMFVideo v(path, 0); }), want);
        }
    }
    EXPECT_EQ(ErrorOfLoad([&] { ReadFitsKeyword(fifo, "NAXIS"); }), "\"" + fifo + "\" is not a regular file");
    // Set before the join, which would otherwise wait until the thread's 30 seconds are over.
    done = true;
    rescue.join();
    ::close(sock);

    // A link to a regular file is a regular file.
    TQXFrame f;
    f.SetSize(4, 3, 1);
    WriteFitsFrame(dir.file("real.fits"), f, TFitsMeta{});
    // The check has to look at the link's target; judging the link itself would refuse this
    // readable file.
    std::filesystem::create_symlink(dir.file("real.fits"), dir.file("link.fits"));
    TMediaReader r(dir.file("link.fits"));
    EXPECT_EQ(r.Width(), 4);
}
