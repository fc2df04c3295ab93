/*
 * Checks the SER video files that TSerWriter produces, byte by byte and through ffmpeg. A writer
 * is opened with a first frame that fixes size and format, takes frames through AddFrame, and
 * completes the file in Finish or when it is destroyed. Tests therefore close the writer before
 * they check a trailer or hand the file to another program. The expected sizes follow one sum: a
 * 178-byte header, the samples at one or two bytes each, and 8 bytes of time per frame at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "TestSupport.h"
#include "uSerWriter.h"

namespace {

// Reads four bytes, low byte first, whatever the byte order of the machine. The cast to uint8_t
// stops a char above 127 from being sign-extended over the higher bytes. The caller must make sure
// that at + 4 is within the string.
uint32_t U32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(uint8_t(s[at + size_t(i)])) << (8 * i);
    return v;
}

int64_t I64(const std::string& s, size_t at) {
    // Put together unsigned, so that shifting the top byte does not touch a sign bit.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(uint8_t(s[at + size_t(i)])) << (8 * i);
    return int64_t(v);
}

// Makes samples from 0 to 250, which fit in one byte and pass through an 8-bit video unclipped.
// Another seed shifts the pattern, so swapped or repeated frames can be told apart.
void Fill(TQXFrame& f, int w, int h, int c, int seed) {
    f.SetSize(w, h, c);
    for (size_t i = 0; i < size_t(w) * h * c; ++i)
        f.Data[i] = uint16_t((i * 7 + size_t(seed) * 13) % 251);
}

} // namespace

TEST(SerWriter, HeaderFramesAndTrailer) {
    zorvtest::TempDir dir;
    const std::string name = dir.file("a/b/v.ser");
    TQXFrame f;
    Fill(f, 4, 2, 1, 0);
    // More than 255, so samples take two bytes: a 4 x 2 frame is 16 bytes and three frames are 48.
    f.MaxADU = 4095;
    f.DateObs = EncodeDateTime(2024, 1, 2, 3, 4, 5, 600);
    int64_t secondTick = 0;
    {
        TSerWriter w(name, f, std::string(50, 'o'), "Cam\tX", "Scope \xC3\xA9");
        for (int k = 0; k < 3; ++k) {
            f.Data[0] = uint16_t(1000 + k);
            f.DateObs += 1.0 / 86400;
            // The time of frame 1 is kept to compare with the second trailer entry.
            if (k == 1) secondTick = SerTimeTicks(f.DateObs);
            w.AddFrame(f);
        }
        EXPECT_EQ(w.FileName(), name);
        // The writer is still open, yet the samples of all three frames can already be read from
        // the file.
        EXPECT_EQ(zorvtest::ReadFileBytes(name).size(), 178u + 48u); // no trailer yet
        EXPECT_LE(U32(zorvtest::ReadFileBytes(name), 38), 3u);
    }
    const std::string s = zorvtest::ReadFileBytes(name);
    // 178 + 48 + 3 * 8 = 250; the 24 new bytes are the trailer, written as the writer went out of
    // scope.
    ASSERT_EQ(s.size(), 250u);
    EXPECT_EQ(s.substr(0, 14), "LUCAM-RECORDER");
    EXPECT_EQ(U32(s, 18), 0u);
    EXPECT_EQ(U32(s, 26), 4u);
    EXPECT_EQ(U32(s, 30), 2u);
    // The bit depth comes from MaxADU: 4095 needs 12 bits, though each sample is stored in 16.
    EXPECT_EQ(U32(s, 34), 12u);
    EXPECT_EQ(U32(s, 38), 3u);
    // The 50 characters given are cut to the 40 the field holds.
    EXPECT_EQ(s.substr(42, 40), std::string(40, 'o'));
    EXPECT_EQ(s.substr(82, 6), std::string("Cam_X\0", 6));
    // The accented letter is two bytes in UTF-8 and each is replaced by an underscore, as is the
    // tab above. The zero after the text shows where it ends.
    EXPECT_EQ(s.substr(122, 9), std::string("Scope __\0", 9));
    // The start time is that of the frame given to the constructor, one second before the first
    // frame added.
    EXPECT_EQ(I64(s, 170), SerTimeTicks(EncodeDateTime(2024, 1, 2, 3, 4, 5, 600)));
    // Frame 1 starts at 178 + 16, low byte first.
    EXPECT_EQ(uint8_t(s[178 + 16]), 1001 & 0xFF);
    EXPECT_EQ(uint8_t(s[178 + 17]), 1001 >> 8);
    // The trailer starts at 178 + 48 and has 8 bytes per frame, so frame 1 is at + 8.
    EXPECT_EQ(I64(s, 178 + 48 + 8), secondTick);
}

// A video whose writer never finishes (the program killed, the power gone) names its frames in
// the header at least every 100 frames, never more than it holds.
TEST(SerWriter, CountInTheHeaderFollowsTheFrames) {
    zorvtest::TempDir dir;
    TQXFrame f;
    Fill(f, 4, 2, 1, 0);
    TSerWriter w(dir.file("v.ser"), f, "", "", "");
    for (uint32_t k = 1; k <= 250; ++k) {
        w.AddFrame(f);
        // Read from disk while the writer is still open, so a count held only in memory does not
        // pass.
        const uint32_t onDisk = U32(zorvtest::ReadFileBytes(dir.file("v.ser")), 38);
        EXPECT_LE(onDisk, k);
        // Integer division rounds down to a full hundred: 99 gives 0, 199 gives 100 and 250 gives
        // 200.
        EXPECT_GE(onDisk, k / 100 * 100) << k;
    }
}

TEST(SerWriter, EmptyFileAndFormats) {
    zorvtest::TempDir dir;
    TQXFrame f;
    Fill(f, 3, 3, 1, 0);
    { TSerWriter w(dir.file("e.ser"), f, "", "", ""); }
    // With no frame added there is a header and no trailer.
    EXPECT_EQ(zorvtest::ReadFileBytes(dir.file("e.ser")).size(), 178u);
    EXPECT_EQ(SerTimeTicks(0), 599264352000000000LL);
    EXPECT_EQ(SerBitDepth(255), 8);
    // The depth is the number of bits the largest value needs, so 256 is the first to need nine.
    EXPECT_EQ(SerBitDepth(256), 9);
    EXPECT_EQ(SerBitDepth(65535), 16);
    f.SensorType = 2;
    f.BayerOffsetX = 1;
    EXPECT_EQ(SerColorId(f), 9);
    // Binning mixes neighbouring pixels of the colour filter, so the frame no longer counts as a
    // Bayer mosaic and gets the id for mono.
    f.BinX = 2;
    EXPECT_EQ(SerColorId(f), 0);
    Fill(f, 3, 3, 3, 0);
    EXPECT_EQ(SerColorId(f), 100);
}

TEST(SerWriter, RefusesFramesThatDoNotFit) {
    zorvtest::TempDir dir;
    TQXFrame first, other;
    Fill(first, 4, 4, 1, 0);
    first.MaxADU = 255;
    // Above MaxADU on purpose, to see the sample clipped when it is stored in one byte.
    first.Data[0] = 300;
    TSerWriter w(dir.file("r.ser"), first, "", "", "");
    w.AddFrame(first);
    // Starts from a frame that matches the first one and changes one property, so each refusal has
    // a single cause. Accepts and AddFrame must agree.
    auto refused = [&](auto change) {
        Fill(other, 4, 4, 1, 0);
        other.MaxADU = 255;
        change(other);
        EXPECT_FALSE(w.Accepts(other));
        try {
            w.AddFrame(other);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "SER: frame has a different size or format");
        }
    };
    refused([](TQXFrame& f) { f.SetSize(5, 4, 1); });
    refused([](TQXFrame& f) { f.SetSize(4, 4, 3); });
    refused([](TQXFrame& f) { f.SensorType = 2; });
    // Same size, but a maximum above 255 needs two bytes per sample, which would break the fixed
    // frame length.
    refused([](TQXFrame& f) { f.MaxADU = 65535; });
    // Called by hand because w is still alive when the file is read.
    w.Finish();
    const std::string s = zorvtest::ReadFileBytes(dir.file("r.ser"));
    // One frame of 16 bytes and one time entry: the four refused frames left nothing in the file.
    ASSERT_EQ(s.size(), 178u + 16 + 8);
    EXPECT_EQ(uint8_t(s[178]), 255); // one byte per sample, clipped
}

// ffmpeg's SER demuxer reads back what we wrote.
TEST(SerWriterInterop, FfmpegReadsOurVideo) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffmpeg");
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffprobe");
    zorvtest::TempDir dir;
    struct Case {
        const char* name;
        int channels;
        const char* pixFmt;
    };
    for (const Case c : {Case{"mono.ser", 1, "gray"}, Case{"rgb.ser", 3, "rgb24"}}) {
        TQXFrame f;
        std::string expect;
        {
            Fill(f, 6, 4, c.channels, 0);
            f.MaxADU = 255;
            TSerWriter w(dir.file(c.name), f, "", "", "");
            for (int k = 0; k < 5; ++k) {
                Fill(f, 6, 4, c.channels, k);
                f.MaxADU = 255;
                w.AddFrame(f);
                // Data is taken in memory order. For three channels the dump is rgb24, so this
                // also checks that red, green and blue lie side by side for each pixel.
                for (size_t i = 0; i < size_t(f.SampleCount()); ++i)
                    expect += char(f.Data[i]);
            }
        }
        // -count_frames makes ffprobe decode the video, so the 5 is the number of frames it could
        // read and not just the header's count.
        const auto probe = zorvtest::RunProgram(
            {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,nb_read_frames", "-of", "csv=p=0", dir.file(c.name)});
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_NE(probe.output.find("6,4,5"), std::string::npos) << c.name << ": " << probe.output;
        const std::string raw = dir.file(std::string(c.name) + ".raw");
        const auto dump = zorvtest::RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", dir.file(c.name),
                                                "-f", "rawvideo", "-pix_fmt", c.pixFmt, raw});
        ASSERT_EQ(dump.exitCode, 0) << dump.output;
        EXPECT_EQ(zorvtest::ReadFileBytes(raw), expect) << c.name;
    }
}

// The bytes of a finished video for seeded frames, pinned from a writer known to be right: the
// way the samples reach the disk may change, the file may not. The local start time (bytes
// 162..169) follows the machine's time zone and is left out. The frames are larger than any
// block the writer works in and not a multiple of one, and the 8-bit case holds samples above
// 255, which are clamped.
TEST(SerWriter, SeededVideosKeepTheirBytes) {
    struct Case {
        int w, h, c, maxAdu, top;
        uint64_t digest;
    };
    const Case cases[] = {
        {701, 433, 1, 255, 1023, 0x102d59fa7a55e9b2ULL},
        {701, 433, 3, 4095, 4095, 0x6eaf2bc22354d1e1ULL},
        {523, 389, 1, 65535, 65535, 0x15a23d08f77ff410ULL},
    };
    for (const Case& c : cases) {
        zorvtest::TempDir dir;
        const std::string name = dir.file("v.ser");
        std::mt19937 rng(uint32_t(c.w * 31 + c.c * 7 + c.maxAdu));
        TQXFrame f;
        f.SetSize(c.w, c.h, c.c);
        f.MaxADU = c.maxAdu;
        f.DateObs = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
        {
            TSerWriter w(name, f, "obs", "cam", "scope");
            for (int k = 0; k < 5; ++k) {
                // mt19937 gives the same sequence with every standard library, while the standard
                // distributions may not; the plain remainder keeps the pinned digests portable.
                for (auto& v : f.Data)
                    v = uint16_t(rng() % uint32_t(c.top + 1));
                f.DateObs += 0.01 / 86400;
                w.AddFrame(f);
            }
        }
        std::string s = zorvtest::ReadFileBytes(name);
        // For the first case this is 178 + 5 * 303533 + 40 = 1517883. It is asserted first so that
        // a wrong length is reported as such and not as a digest mismatch.
        ASSERT_EQ(s.size(), 178 + 5 * size_t(c.w) * c.h * c.c * (c.maxAdu > 255 ? 2 : 1) + 5 * 8);
        // Overwritten rather than removed, so the digest still covers a string of the full file
        // length.
        std::fill(s.begin() + 162, s.begin() + 170, '\0');
        // Each byte is mixed in by xor and then a multiplication modulo 2^64, so the result
        // depends on the order of the bytes as well as their values.
        uint64_t h = 0xcbf29ce484222325ULL;
        for (const char ch : s)
            h = (h ^ uint8_t(ch)) * 0x100000001b3ULL;
        EXPECT_EQ(h, c.digest) << c.w << "x" << c.h << "x" << c.c << " " << std::hex << h;
    }
}
