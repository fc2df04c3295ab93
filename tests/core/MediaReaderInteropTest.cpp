// Videos and pictures made by Debian's ffmpeg at test time, read by our reader and compared with
// what ffmpeg itself decodes from the same file; ffprobe counts the frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <random>

#include "TestSupport.h"
#include "uMFVideo.h"
#include "uMediaReader.h"
#include "uSerWriter.h"

namespace {

const char* kFfmpeg = "/usr/bin/ffmpeg";
const char* kFfprobe = "/usr/bin/ffprobe";

// The quiet and overwrite options go in front because ffmpeg applies options to the next file
// named. Overwriting matters: Decoded writes to the same path on each call within a directory. The
// ASSERT needs a void function and leaves only this helper, so the calling test runs on after a
// failed command.
void Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {kFfmpeg, "-v", "error", "-y"});
    const auto r = zorvtest::RunProgram(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// A synthetic clip of Frames frames from the lavfi test source.
void MakeClip(const std::string& out, const std::string& size, int frames, std::vector<std::string> codec,
              const std::string& rate = "30000/1001") {
    // At the default rate of 30000/1001 a frame lasts about 33.37 ms; the tests that check
    // durations rely on this or pass their own rate.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate};
    // The codec arguments stand after the clip's input and before the output, so they act as
    // output options. A list may also begin with a second input, as the sine tone of the audio
    // case does.
    a.insert(a.end(), codec.begin(), codec.end());
    a.insert(a.end(), {"-frames:v", std::to_string(frames), out});
    Ffmpeg(a);
}

// Counts by decoding the whole first video stream instead of trusting the container's header, so
// it can check a reader that takes its count from there. The output is the bare number, and text
// that does not start with a number counts as 0.
int ProbeFrames(const std::string& file) {
    const auto r = zorvtest::RunProgram({kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
    return std::atoi(r.output.c_str());
}

// Every frame of the file as ffmpeg decodes it, in the given raw pixel format.
std::string Decoded(const std::string& file, const std::string& pixFmt, const std::string& dir) {
    // The raw file is replaced on each call with the same directory. Its bytes are returned as a
    // string, so a reference obtained earlier stays valid.
    const std::string out = dir + "/decoded.raw";
    Ffmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", pixFmt, out});
    return zorvtest::ReadFileBytes(out);
}

// Largest difference between frame n of our reader and ffmpeg's own decoding (bytes per sample).
int MaxDiff(const TQXFrame& f, const std::string& ref, int n, int bytesPerSample = 1) {
    // The sample count includes the channels, so the reference must have the same channel count as
    // the frame. A 62 x 20 colour frame has 3720 samples, and frame 5 then starts at byte 18600 of
    // an rgb24 reference.
    const size_t samples = size_t(f.SampleCount());
    int worst = 0;
    for (size_t i = 0; i < samples; ++i) {
        const size_t at = (size_t(n) * samples + i) * size_t(bytesPerSample);
        // A reference that ends too early gives a value above the tolerances used here, so a lost
        // frame fails the comparison instead of reading past the end.
        if (at + size_t(bytesPerSample) > ref.size()) return 9999;
        int v = uint8_t(ref[at]);
        // Two-byte samples are put together low byte first, which is why the 16-bit references are
        // requested in the "le" formats.
        if (bytesPerSample == 2) v |= uint8_t(ref[at + 1]) << 8;
        worst = std::max(worst, std::abs(v - int(f.Data[i])));
    }
    return worst;
}

} // namespace

// Uncompressed AVIs are read without a decoder, hence the null Decoder, and nothing is lost on the
// way, so the tolerance is 0. Palette files are compared as rgb24 because the reader gives out the
// palette's colours, not the indices.
TEST(MediaReaderInterop, RawAvisMatchFfmpegExactly) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    ZORV_REQUIRE_PROGRAM(kFfprobe);
    zorvtest::TempDir dir;
    struct TCase {
        std::string PixFmt, Description;
        int Channels;
    };
    const std::vector<TCase> cases = {{"bgr24", "AVI 24 bit", 3},
                                      {"bgra", "AVI 32 bit", 3},
                                      {"pal8", "AVI 8 bit", 3},
                                      {"gray", "AVI 8 bit mono (Y800)", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.PixFmt);
        // A 24-bit row here has 62 * 3 = 186 bytes and is padded to 188, the next multiple of 4. A
        // reader that ignored the two extra bytes would shift each following row.
        const std::string file = dir.file(c.PixFmt + ".avi");
        // An odd width makes the 24-bit rows padded.
        MakeClip(file, "62x20", 6, {"-c:v", "rawvideo", "-pix_fmt", c.PixFmt});
        TMediaReader r(file);
        EXPECT_EQ(r.Kind(), mkAvi);
        EXPECT_EQ(r.Description(), c.Description);
        EXPECT_EQ(r.Channels(), c.Channels);
        EXPECT_EQ(r.FrameCount(), ProbeFrames(file));
        EXPECT_EQ(r.Decoder(), nullptr);
        // The reference format follows the channel count, so both sides have the same number of
        // samples per frame.
        const std::string ref = Decoded(file, c.Channels == 1 ? "gray" : "rgb24", dir.path().string());
        TQXFrame f;
        // The last frame comes first, then a step back and a jump ahead: the result must not
        // depend on what was read before.
        for (int n : {5, 0, 3}) {
            r.ReadFrame(n, f);
            EXPECT_EQ(f.Width, 62);
            EXPECT_EQ(f.Height, 20);
            EXPECT_EQ(MaxDiff(f, ref, n), 0) << "frame " << n;
        }
    }
}

// These files go through the decoder, so Decoder must exist. The picture is converted to RGB on
// both sides, and a difference of up to 3 per sample is accepted for rounding.
TEST(MediaReaderInterop, DecodedVideosMatchFfmpeg) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    ZORV_REQUIRE_PROGRAM(kFfprobe);
    zorvtest::TempDir dir;
    struct TCase {
        std::string Name;
        // Passed on to MakeClip, so it can hold a second input as well as codec options.
        std::vector<std::string> Codec;
        std::string Description;
    };
    const std::vector<TCase> cases = {
        {"h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12"}, "MP4 AVC1 (FFmpeg)"},
        {"clip.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12"}, "MKV H264 (FFmpeg)"},
        {"clip.mov", {"-c:v", "mjpeg", "-q:v", "2"}, "MOV JPEG (FFmpeg)"},
        {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "2"}, "AVI MJPG (FFmpeg)"},
        // Audio beside the video: the video stream's format and frames are found all the same.
        {"audio.avi",
         {"-f", "lavfi", "-i", "sine=frequency=440", "-shortest", "-c:v", "mjpeg", "-c:a", "pcm_s16le"},
         "AVI MJPG (FFmpeg)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.file(c.Name);
        MakeClip(file, "64x48", 30, c.Codec);
        TMediaReader r(file);
        EXPECT_EQ(r.Description(), c.Description);
        EXPECT_EQ(r.Channels(), 3);
        EXPECT_EQ(r.FrameCount(), ProbeFrames(file));
        ASSERT_NE(r.Decoder(), nullptr);
        // Durations are in units of 100 ns: 10000000 * 1001 / 30000 = 333666.7, rounded to 333667.
        EXPECT_EQ(r.Decoder()->FrameDuration(), 333667);
        const std::string ref = Decoded(file, "rgb24", dir.path().string());
        TQXFrame f;
        // Covers reading in order, a jump ahead to 20, a step back to 7 and the last of the 30
        // frames.
        for (int n : {0, 1, 2, 20, 7, 29}) {
            r.ReadFrame(n, f);
            EXPECT_EQ(f.FrameNo, n);
            EXPECT_EQ(f.MaxADU, 255);
            EXPECT_LE(MaxDiff(f, ref, n), 3) << "frame " << n;
        }
    }
}

// Checks when a read decodes onward and when it seeks, by watching SeekCount. Reading onward is
// cheap for near frames, while a far or earlier frame needs a seek to a key frame; here these are
// at most 25 frames apart.
TEST(MediaReaderInterop, ForwardDecodingAndSeeking) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    const std::string file = dir.file("long.mp4");
    MakeClip(file, "32x32", 90, {"-c:v", "libx264", "-g", "25"}, "25");
    // A hint of 0 leaves the frame count to be found from the file. At 25 frames a second, each
    // frame lasts 400000 units of 100 ns.
    TMFVideo v(file, 0);
    EXPECT_EQ(v.FrameCount(), 90);
    EXPECT_EQ(v.FrameDuration(), 400000);
    std::vector<uint8_t> buf;
    for (int n : {0, 1, 2})
        v.ReadFrame(n, buf);
    EXPECT_EQ(v.SeekCount(), 0);
    v.ReadFrame(10, buf); // ten ahead: decodes forward
    EXPECT_EQ(v.SeekCount(), 0);
    EXPECT_EQ(v.NextIndex(), 11);
    // The next frame in line is 11, so 62 is 51 ahead, too far to decode through, and one seek is
    // made.
    v.ReadFrame(62, buf);
    EXPECT_EQ(v.SeekCount(), 1);
    v.ReadFrame(1, buf);
    EXPECT_EQ(v.SeekCount(), 2);
    std::vector<uint8_t> again;
    // Frame 1 was read last, so this read seeks too. The repeat below then reaches frame 62 by a
    // fresh seek, and equal buffers show that the landing point does not change the picture.
    v.ReadFrame(62, again);
    v.ReadFrame(62, buf); // a repeat is a step back: seeks, and decodes the same picture
    EXPECT_EQ(buf, again);
    // The decoder's buffer has four bytes a pixel without row padding, unlike the three samples a
    // pixel of a colour TQXFrame.
    EXPECT_EQ(buf.size(), 32u * 32u * 4u);
}

// Frame n is the n-th picture in presentation order whatever the codec reorders: with B-frames
// and open groups of pictures, a frame read at random equals the same frame read in sequence,
// and the sequence equals ffmpeg's own decoding.
TEST(MediaReaderInterop, RandomReadsEqualSequentialReadsWithBFrames) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    ZORV_REQUIRE_PROGRAM(kFfprobe);
    zorvtest::TempDir dir;
    const std::vector<std::string> mpeg4 = {"-c:v", "mpeg4", "-q:v", "4", "-bf", "2", "-g", "12"};
    const std::vector<std::string> h264open = {"-c:v", "libx264", "-pix_fmt", "yuv420p",      "-bf",
                                               "2",    "-g",      "12",       "-x264-params", "open-gop=1"};
    const std::vector<std::string> h264closed = {"-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                 "-bf",  "2",       "-g",       "10"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"mpeg4.avi", mpeg4},
        {"mpeg4.mp4", mpeg4},
        {"mpeg4.mkv", mpeg4},
        {"h264open.avi", h264open},
        {"h264open.mp4", h264open},
        {"h264open.mkv", h264open},
        {"h264closed.mp4", h264closed},
        {"h264closed.avi", h264closed},
        // Without reordering, as a guard of what already worked.
        {"mjpeg.avi", {"-c:v", "mjpeg"}},
        {"nob.mkv", {"-c:v", "libx264", "-bf", "0", "-g", "12"}},
    };
    // A fixed seed repeats the same picks from run to run, so a failure can be reproduced.
    std::mt19937 random(20261226);
    for (const auto& [name, codec] : cases) {
        SCOPED_TRACE(name);
        const std::string file = dir.file(name);
        // With 75 frames and a group of 12 the clip spans more than six groups, so random reads
        // cross many group borders.
        MakeClip(file, "96x64", 75, codec, "25");
        TMediaReader r(file);
        // Must hold before going on, since the loop, the reference and the range of random picks
        // all rest on this count.
        ASSERT_EQ(r.FrameCount(), ProbeFrames(file));
        const std::string ref = Decoded(file, "rgb24", dir.path().string());
        std::vector<std::vector<uint16_t>> sequential;
        TQXFrame f;
        for (int n = 0; n < r.FrameCount(); ++n) {
            r.ReadFrame(n, f);
            ASSERT_EQ(f.Channels, 3);
            EXPECT_LE(MaxDiff(f, ref, n), 3) << "sequential frame " << n;
            // Keeps a copy of each frame, as the next ReadFrame overwrites f.
            sequential.push_back(f.Data);
        }
        // Both bounds are inclusive, hence the minus one.
        std::uniform_int_distribution<int> pick(0, r.FrameCount() - 1);
        int wrong = 0;
        std::string first;
        for (int i = 0; i < 300; ++i) {
            const int n = pick(random);
            r.ReadFrame(n, f);
            // Exact equality is asked for here, unlike against ffmpeg: the same reader decodes
            // both times, so the path to a frame must not change a single sample.
            if (f.Data == sequential[size_t(n)]) continue;
            // Only the first wrong frame is described, along with the indices of the sequential
            // frames it does equal. "frame 20, got 21" would point to an ordering error, while no
            // index at all points to a damaged picture.
            if (wrong++ == 0) {
                first = "frame " + std::to_string(n);
                for (size_t m = 0; m < sequential.size(); ++m)
                    if (sequential[m] == f.Data) first += ", got " + std::to_string(m);
            }
        }
        EXPECT_EQ(wrong, 0) << first;
    }
}

// An AVI stating one frame per 2147483647 seconds: frame times that leave the 64-bit range are
// not taken; the frames read as those of the same file with its real rate.
TEST(MediaReaderInterop, AviWithAnUnrepresentableRate) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    for (const std::vector<std::string>& codec :
         {std::vector<std::string>{"-c:v", "mjpeg"}, std::vector<std::string>{"-c:v", "mpeg4", "-bf", "2"}}) {
        SCOPED_TRACE(codec[1]);
        const std::string good = dir.file("good.avi"), slow = dir.file("slow.avi");
        // The length matters: a frame of 2147483647 s is about 2.147e16 units of 100 ns, so times
        // pass the signed 64-bit limit of about 9.22e18 from frame 430 on. A short clip would not
        // reach it.
        MakeClip(good, "32x32", 600, codec, "25");
        std::string bytes = zorvtest::ReadFileBytes(good);
        // The first strh chunk belongs to the video stream. Its data starts 8 bytes later, after
        // the id and the size; the scale is at offset 20 of the data and the rate at 24, both
        // stored low byte first.
        const size_t strh = bytes.find("strh");
        ASSERT_NE(strh, std::string::npos);
        for (const auto& [at, v] :
             {std::pair<size_t, uint32_t>{strh + 8 + 20, 2147483647u}, {strh + 8 + 24, 1u}})
            for (int i = 0; i < 4; ++i)
                bytes[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
        zorvtest::WriteFileBytes(slow, bytes);
        TMediaReader a(good), b(slow);
        ASSERT_EQ(b.FrameCount(), a.FrameCount());
        ASSERT_NE(b.Decoder(), nullptr);
        // The stated rate is dropped as a whole and the default duration takes its place.
        EXPECT_EQ(b.Decoder()->FrameDuration(), TMFVideo::kDefaultFrameDuration);
        const auto& times = b.Decoder()->Times();
        // Times that wrapped around would break the ascending order.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        TQXFrame fa, fb;
        // Includes both ends and a neighbouring pair in the middle, on both sides of the frame
        // where the stated times would overflow.
        for (int n : {599, 0, 300, 301, 17}) {
            a.ReadFrame(n, fa);
            b.ReadFrame(n, fb);
            EXPECT_EQ(fa.Data, fb.Data) << "frame " << n;
        }
    }
}

// H.264 codes blocks of 16 lines and 1080 is no multiple of 16, so the decoder works on 1088
// lines. The 8 extra lines must appear neither in the reported height nor in the picture.
TEST(MediaReaderInterop, DisplayAreaOfA1088LineBuffer) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    const std::string file = dir.file("hd.mkv");
    MakeClip(file, "1920x1080", 2, {"-c:v", "libx264", "-preset", "ultrafast"});
    TMediaReader r(file);
    EXPECT_EQ(r.Width(), 1920);
    EXPECT_EQ(r.Height(), 1080);
    const std::string ref = Decoded(file, "rgb24", dir.path().string());
    TQXFrame f;
    r.ReadFrame(1, f);
    EXPECT_LE(MaxDiff(f, ref, 1), 3);
}

TEST(MediaReaderInterop, GreyVideoHasOneChannel) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    const std::string file = dir.file("grey.mp4");
    // The first filter removes the colour and the second stores the result in a colour format
    // again. The single channel therefore cannot follow from the pixel format and has to come from
    // the picture's content.
    MakeClip(file, "64x48", 5, {"-vf", "format=gray,format=yuv420p", "-c:v", "libx264"});
    TMediaReader r(file);
    EXPECT_EQ(r.Channels(), 1);
    EXPECT_EQ(r.Description(), "MP4 AVC1 (FFmpeg) grey");
    TQXFrame f;
    r.ReadFrame(4, f);
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.SensorType, 0);
}

TEST(MediaReaderInterop, VideoWithoutDecoderOrFrames) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    // An MP4 holding only audio has no video stream to open.
    const std::string audio = dir.file("audio.mp4");
    Ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", audio});
    try {
        TMediaReader r(audio);
        FAIL();
    } catch (const Exception& e) {
        // Only the start of the text is compared, because the error number after it comes from the
        // library.
        EXPECT_EQ(std::string(e.what()).rfind("FFmpeg cannot open the file (error ", 0), 0u) << e.what();
    }
    // A playlist dressed as a video would open another file: only video containers are read.
    const std::string real = dir.file("real.mp4");
    MakeClip(real, "32x32", 3, {"-c:v", "libx264"});
    const std::string trick = dir.file("trick.mp4");
    // FFmpeg recognises such a script by its content in spite of the .mp4 name. The file it names
    // exists next to it, so the refusal cannot come from a failed lookup.
    zorvtest::WriteFileBytes(trick, "ffconcat version 1.0\nfile 'real.mp4'\n");
    EXPECT_THROW(TMediaReader r(trick), Exception);

    // A frame-count hint beyond the real end: later frames repeat the last one decoded.
    const std::string mjpeg = dir.file("short.avi");
    MakeClip(mjpeg, "32x32", 4, {"-c:v", "mjpeg"}, "25");
    TMFVideo v(mjpeg, 10);
    EXPECT_EQ(v.FrameCount(), 10);
    std::vector<uint8_t> last, beyond;
    v.ReadFrame(3, last);
    // The clip ends at frame 3, so decoding towards 8 runs out of frames and the buffer keeps the
    // last picture. NextIndex is -1 afterwards.
    v.ReadFrame(8, beyond);
    EXPECT_EQ(beyond, last);
    EXPECT_EQ(v.NextIndex(), -1);
    // A rate of 0 gives the duration of 25 frames a second instead of a division by zero.
    EXPECT_EQ(TMFVideo::DurationOfRate(0, 1), 400000);
    EXPECT_EQ(TMFVideo::DurationOfRate(30000, 1001), 333667);
}

TEST(MediaReaderInterop, PicturesMatchFfmpeg) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    zorvtest::TempDir dir;
    struct TCase {
        std::string Name;
        std::vector<std::string> Args;
        std::string RefFmt, Description;
        int Channels, MaxADU, Tolerance;
    };
    // The two deep cases use formulas such as X*1000+Y, so their samples need the full 16 bits and
    // are not taken for 8-bit ones. PNG stores such samples high byte first, but the reference is
    // requested low byte first for MaxDiff. Only the JPEG, which is lossy and may be rounded
    // differently, has a tolerance.
    const std::vector<TCase> cases = {
        {"rgb.png", {"-pix_fmt", "rgb24"}, "rgb24", "PNG 8 bit RGB", 3, 255, 0},
        {"grey.png", {"-pix_fmt", "gray"}, "gray", "PNG 8 bit", 1, 255, 0},
        {"pal.png", {"-pix_fmt", "pal8"}, "rgb24", "PNG 8 bit RGB", 3, 255, 0},
        {"deep.png",
         {"-vf", "format=gbrp16le,geq=r='X*1000+Y':g='Y*700+1':b='X+Y*3'", "-pix_fmt", "rgb48be"},
         "rgb48le",
         "PNG 16 bit RGB",
         3,
         65535,
         0},
        {"deep.tiff",
         {"-vf", "format=gray16le,geq=lum='X*1000+Y*3'", "-pix_fmt", "gray16le"},
         "gray16le",
         "TIF 16 bit",
         1,
         65535,
         0},
        {"rgb.tif", {"-pix_fmt", "rgb24"}, "rgb24", "TIF 8 bit RGB", 3, 255, 0},
        {"pic.bmp", {"-pix_fmt", "bgr24"}, "rgb24", "BMP 8 bit RGB", 3, 255, 0},
        {"pic.JPEG", {"-q:v", "2"}, "rgb24", "JPG 8 bit RGB", 3, 255, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.file(c.Name);
        // An odd width of 33 gives BMP rows of 99 bytes, which the format pads to 100.
        std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=33x17", "-frames:v", "1"};
        a.insert(a.end(), c.Args.begin(), c.Args.end());
        a.push_back(file);
        Ffmpeg(a);
        TMediaReader r(file);
        EXPECT_EQ(r.Kind(), mkPicture);
        EXPECT_EQ(r.Description(), c.Description);
        EXPECT_EQ(r.FrameCount(), 1);
        TQXFrame f;
        r.ReadFrame(0, f);
        EXPECT_EQ(f.Channels, c.Channels);
        EXPECT_EQ(f.MaxADU, c.MaxADU);
        EXPECT_EQ(f.SensorType, c.Channels == 1 ? 0 : 1);
        const std::string ref = Decoded(file, c.RefFmt, dir.path().string());
        EXPECT_LE(MaxDiff(f, ref, 0, c.MaxADU > 255 ? 2 : 1), c.Tolerance);
        // A picture is a media file of exactly one frame, so index 1 is out of range.
        EXPECT_THROW(r.ReadFrame(1, f), Exception);
    }
    // A 16-bit picture whose values are all multiples of 257 counts as 8 bit.
    const std::string eight = dir.file("eight.png");
    // Widening 8 bits to 16 multiplies by 257, as 255 * 257 = 65535. A sample of 13107 (0x3333)
    // thus goes back to 51 without loss.
    Ffmpeg(
        {"-f", "lavfi", "-i", "color=c=0x336699:size=4x4", "-frames:v", "1", "-pix_fmt", "rgb48be", eight});
    TQXFrame f;
    ReadImageFile(eight, f);
    EXPECT_EQ(f.MaxADU, 255);
    const std::string deep = Decoded(eight, "rgb48le", dir.path().string());
    EXPECT_EQ(f.Data[0] * 257, uint8_t(deep[0]) | uint8_t(deep[1]) << 8);
    zorvtest::WriteFileBytes(dir.file("broken.png"), "not a png at all");
    EXPECT_THROW(
        {
            try {
                ReadImageFile(dir.file("broken.png"), f);
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()).rfind("image cannot be read: ", 0), 0u);
                // Rethrown so that the surrounding EXPECT_THROW sees the exception after its text
                // has been checked.
                throw;
            }
        },
        Exception);
    try {
        // No such file is created: the expected text is about the extension alone.
        ReadImageFile(dir.file("x.gif"), f);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "unknown image format .gif");
    }
}

TEST(MediaReaderInterop, SerOfOurWriterAgreesWithFfmpeg) {
    ZORV_REQUIRE_PROGRAM(kFfmpeg);
    ZORV_REQUIRE_PROGRAM(kFfprobe);
    zorvtest::TempDir dir;
    const std::string name = dir.file("v.ser");
    TQXFrame f;
    f.SetSize(16, 8, 3);
    f.MaxADU = 255;
    f.SensorType = 1;
    {
        // The inner block destroys the writer before the file is opened for reading, so the reader
        // and ffprobe see a finished file.
        TSerWriter w(name, f, "", "", "");
        for (int k = 0; k < 7; ++k) {
            // Neighbouring samples differ by 5 and neighbouring frames by 31, modulo 256, so a
            // swapped channel, a shifted row or a wrong frame shows up.
            for (size_t i = 0; i < size_t(f.SampleCount()); ++i)
                f.Data[i] = uint16_t((i * 5 + size_t(k) * 31) % 256);
            w.AddFrame(f);
        }
    }
    TMediaReader r(name);
    EXPECT_EQ(r.FrameCount(), ProbeFrames(name));
    EXPECT_EQ(r.Description(), "SER 8 bit RGB");
    const std::string ref = Decoded(name, "rgb24", dir.path().string());
    TQXFrame g;
    for (int n : {6, 0, 3}) {
        r.ReadFrame(n, g);
        EXPECT_EQ(MaxDiff(g, ref, n), 0) << "frame " << n;
    }
}
