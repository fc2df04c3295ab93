// Planetary stacking from files: the file descriptions, the selection and its log, the same
// frames through every container, and files that go bad during the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/printf.h>

#include "PlanetFixtures.h"
#include "PlanetVideos.h"
#include "planet/uPlanetFiles.h"
#include "uMediaReader.h"

using namespace planettest;

namespace {

// The two helpers that make frames and BestRms share this size, and BestRms steps through its
// truth plane by W, so a plane passed to it must be W by H. The per-point test renders larger
// frames and does not use BestRms.
constexpr int32_t W = 160, H = 120;

// Eight frames with known shifts; frame 5 is the sharpest.
TFrames MakeFrames(int32_t MaxADU = 255, bool Bayer = false, int32_t Count = 8) {
    // With the default count, blur runs from 1.0 at frame 0 to 1.7 at frame 7, except for 0.7 at
    // frame 5. A call with Count 4 ends before frame 5, which leaves frame 0 as the sharpest.
    TFrames out;
    for (int32_t i = 0; i < Count; ++i) {
        auto f = std::make_unique<TQXFrame>();
        const double sigma = i == 5 ? 0.7 : 1.0 + 0.1 * i;
        // Both shifts are mostly fractions of a pixel, so frames have to be registered to better
        // than whole pixels. Frame 5 lies at 0.65, -0.25, and the container test builds its truth
        // from the same formula; change both together.
        const double sx = 0.37 * i - 1.2, sy = 0.8 - 0.21 * i;
        if (Bayer)
            MakeBayerFrame(*f, TScene{}, W, H, sx, sy, sigma, MaxADU, 10 + i);
        else
            MakeFrame(*f, TScene{}, W, H, sx, sy, sigma, {}, MaxADU, 0.004, 10 + i);
        // Dates count in days, so i / 86400.0 puts the frames one second apart. Frame 0 keeps
        // 21:14:09, the time the SER cases expect in the file description.
        f->DateObs = EncodeDateTime(2024, 3, 5, 21, 14, 9) + i / 86400.0;
        out.push_back(std::move(f));
    }
    return out;
}

// The descriptions keep the order of Names, which lets the tests address them by index. Each file
// is read at this moment, so damage done to it afterwards is not reflected here.
TColorFileInfos Infos(const std::vector<std::string>& Names) {
    TColorFileInfos infos;
    for (const auto& n : Names) {
        TColorFileInfo i;
        ReadPlanetFileInfo(i, n);
        infos.push_back(i);
    }
    return infos;
}

// Part may stand anywhere in a line. A text that has to be the whole line, or has to occur a
// certain number of times, needs its own loop, as in the calibration test.
bool HasLine(const std::vector<std::string>& Log, const std::string& Part) {
    for (const auto& l : Log)
        if (l.find(Part) != std::string::npos) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& Log) {
    std::string s;
    for (const auto& l : Log)
        s += l + "\n";
    return s;
}

// The smallest RMS (fractions of full scale) of the result's grey against the truth plane over
// every whole-pixel placement: the result covers the disc region of the reference frame.
double BestRms(const TQXFrame& R, const std::vector<double>& Truth) {
    // If the result is wider than W or higher than H, no placement is tried and this start value
    // comes back, which is far above every tolerance used here.
    double best = 1e9;
    for (int32_t oy = 0; oy + R.Height <= H; ++oy)
        for (int32_t ox = 0; ox + R.Width <= W; ++ox) {
            double s = 0;
            for (int32_t y = 0; y < R.Height; ++y)
                for (int32_t x = 0; x < R.Width; ++x) {
                    // The channels are averaged to one grey value, so mono and colour results go
                    // through the same comparison. Dividing by 65535 takes the result as 16-bit
                    // full scale, whatever maximum the source frames had.
                    double g = 0;
                    for (int32_t c = 0; c < R.Channels; ++c)
                        g += R.Data[(size_t(y) * R.Width + x) * R.Channels + c];
                    const double d = g / R.Channels / 65535.0 - Truth[size_t(oy + y) * W + ox + x];
                    s += d * d;
                }
            best = std::min(best, std::sqrt(s / (double(R.Width) * R.Height)));
        }
    return best;
}

} // namespace

TEST(PlanetFiles, KeepCountRoundsHalvesToEven) {
    // Halves go to the even neighbour: 30 % of 5 is 1.5 and gives 2, 50 % of 5 is 2.5 and also
    // gives 2, 70 % of 5 is 3.5 and gives 4. At least one frame is kept, even at 0 %, and 400 %
    // stops at the number measured.
    struct {
        int32_t Pct, Measured, Keep;
    } cases[] = {{30, 10, 3}, {30, 5, 2}, {50, 5, 2},  {70, 5, 4},
                 {10, 1, 1},  {0, 7, 1},  {100, 7, 7}, {400, 7, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(PlanetKeepCount(c.Pct, c.Measured), c.Keep) << c.Pct << " " << c.Measured;
}

TEST(PlanetFiles, TheSameFramesStackAlikeFromEveryContainer) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffmpeg");
    zorvtest::TempDir dir;
    // Channels is the expected channel count of the result: the Bayer file must come out as
    // three-channel colour, the others as mono. Tolerance is an RMS limit as a fraction of full
    // scale, so 0.012 is about 786 of 65535.
    struct Case {
        std::string Name;
        int32_t MaxADU;
        bool Bayer;
        std::string Kind;
        int32_t Channels;
        double Tolerance;
    } cases[] = {
        {"mono8.ser", 255, false, "ser", 1, 0.012},    {"mono16.ser", 65535, false, "ser", 1, 0.012},
        {"rggb.ser", 255, true, "ser", 3, 0.06},       {"raw.avi", 255, false, "avi", 1, 0.012},
        {"lossless.mp4", 255, false, "mp4", 1, 0.012},
    };
    // The truth is the scene where the sharpest frame (the reference) shows it.
    const std::vector<double> truth = RenderPlane(TScene{}, W, H, 0.37 * 5 - 1.2, 0.8 - 0.21 * 5, {}, 0.85);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFrames frames = MakeFrames(c.MaxADU, c.Bayer);
        const std::string path = dir.file(c.Name);
        if (c.Kind == "ser")
            WriteSer(path, frames);
        else
            WriteWithFfmpeg(path, frames, c.Kind);
        const TColorFileInfos infos = Infos({path});
        ASSERT_EQ(infos[0].Frames, 8);
        EXPECT_EQ(infos[0].Width, W);
        EXPECT_EQ(infos[0].Height, H);
        EXPECT_TRUE(infos[0].Use);
        EXPECT_FALSE(infos[0].Format.empty());
        // Only the SER cases are checked for a start time. It must equal the date of frame 0,
        // written without fractions of a second.
        if (c.Kind == "ser") {
            EXPECT_EQ(infos[0].DateObs, "2024-03-05T21:14:09");
        }
        TPlanetStackSettings set;
        set.KeepPct = 50;
        TQXFrame result;
        std::vector<std::string> log;
        std::vector<int32_t> done;
        ASSERT_TRUE(PlanetStackFromFiles(
            infos, set, result, log,
            [&](int32_t Done, int32_t Total, const std::string&) {
                // Progress runs through the file twice, 8 steps for measuring and 8 for stacking.
                // The total stays 16 although only 4 frames are kept.
                EXPECT_EQ(Total, 16);
                done.push_back(Done);
                // Returning true lets the run go on; false interrupts it, which the interruption
                // test relies on.
                return true;
            },
            nullptr))
            << Joined(log);
        EXPECT_EQ(result.Channels, c.Channels);
        EXPECT_TRUE(HasLine(log, "Measured 8 frames from 1 file; into the stack the best 50 % = 4 frames."))
            << Joined(log);
        // The log counts frames from one, so the sharpest frame, index 5, appears as frame 6.
        EXPECT_TRUE(HasLine(log, "Reference: " + c.Name + ", frame 6")) << Joined(log);
        EXPECT_TRUE(HasLine(log, "In stack: 4 frames, rejected 0")) << Joined(log);
        // Progress may repeat a value but must not go back, and it has to end exactly at the
        // total.
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.back(), 16);
        EXPECT_LT(BestRms(result, truth), c.Tolerance);
    }
}

TEST(PlanetFiles, SelectionPerPointMeasuresTheKeptFramesAndLogsTheirUse) {
    zorvtest::TempDir dir;
    TFrames frames;
    TScene big;
    big.CX = 160;
    big.CY = 120;
    big.Radius = 80;
    // Blur grows from 0.8 to 1.7 with the index, so the frames differ clearly in quality, and each
    // gets its own seed for the warp. Of the ten, 60 % are kept, which is the 6 frames named in
    // the log line below.
    for (int32_t i = 0; i < 10; ++i) {
        auto f = std::make_unique<TQXFrame>();
        MakeFrame(*f, big, 320, 240, 0.3 * i, -0.2 * i, 0.8 + 0.1 * i, RandomWarp(i, 1.0, 300), 255, 0.004,
                  i);
        frames.push_back(std::move(f));
    }
    WriteSer(dir.file("ap.ser"), frames);
    TPlanetStackSettings set;
    set.KeepPct = 60;
    set.APSize = 32;
    set.LocalPct = 50;
    TQXFrame result;
    std::vector<std::string> log;
    // No progress callback is given; the run has to work without one.
    ASSERT_TRUE(PlanetStackFromFiles(Infos({dir.file("ap.ser")}), set, result, log, {}, nullptr));
    const std::string all = Joined(log);
    EXPECT_TRUE(HasLine(log, "Selection per AP: each point uses its best 50 % of the selected frames (local "
                             "sharpness of 6 frames)."))
        << all;
    // The figures that follow this text and the point lines below depend on the measured sharpness
    // and shifts, so only the fixed wording is compared.
    EXPECT_TRUE(HasLine(log, "Selection per AP: a frame contributes on average to ")) << all;
    EXPECT_TRUE(HasLine(log, "Multi-point alignment: ")) << all;
    EXPECT_TRUE(HasLine(log, " points of 32 px, mean local shift ")) << all;
}

TEST(PlanetFiles, DescriptionsOfFitsFiles) {
    zorvtest::TempDir dir;
    TQXFrame f;
    MakeFrame(f, TScene{}, W, H, 0, 0, 1.0, {}, 65535);
    // A header of our own: EXPOSURE only, with a FORTRAN exponent, and the keywords the list shows.
    auto writeFits = [&](const std::string& Name, const std::vector<std::string>& Cards) {
        TCardList h;
        h.AddBool("SIMPLE", true);
        h.AddInt("BITPIX", 16);
        h.AddInt("NAXIS", 2);
        h.AddInt("NAXIS1", W);
        h.AddInt("NAXIS2", H);
        // BITPIX 16 holds signed values, and BZERO 32768 is added on reading to get back the
        // unsigned range of the frame.
        h.AddInt("BZERO", 32768);
        for (const auto& c : Cards)
            h.AddCard(c);
        h.Finish();
        std::string data;
        for (int32_t i = 0; i < W * H; ++i) {
            // The subtraction undoes BZERO in advance and wraps into 16 bits: 40000 becomes 7232,
            // stored as the bytes 1C 40, and 0 becomes 80 00. FITS data is big-endian, so the high
            // byte goes first.
            const uint16_t v = uint16_t(f.Data[size_t(i)] - 32768);
            data.push_back(char(v >> 8));
            data.push_back(char(v & 255));
        }
        // FITS files consist of blocks of 2880 bytes. The 160 x 120 pixels take 38400 bytes and
        // are filled up with zeros to 14 blocks, 40320 bytes.
        data.resize((data.size() + 2879) / 2880 * 2880, '\0');
        zorvtest::WriteFileBytes(dir.file(Name), h.Text + data);
        return dir.file(Name);
    };
    // The cards cover what the reader has to cope with: a D exponent followed by a comment, a
    // filter name padded with blanks that must be trimmed, and a date whose fraction must be kept.
    const std::string light =
        writeFits("light.fits", {"EXPOSURE=                1.5D0 / seconds", "FILTER  = 'IR685   '",
                                 "DATE-OBS= '2024-03-05T21:14:09.250'"});
    const std::string dark =
        writeFits("dark.fits", {"EXPTIME =                  3.0", "IMAGETYP= 'Dark Frame'"});
    const TColorFileInfos infos = Infos({light, dark});
    EXPECT_DOUBLE_EQ(infos[0].Exposure, 1.5);
    EXPECT_EQ(infos[0].Filter, "IR685");
    EXPECT_EQ(infos[0].DateObs, "2024-03-05T21:14:09.250");
    EXPECT_TRUE(infos[0].Use);
    // No card gives a FWHM, and the field has to say so with NaN, since a zero would look like a
    // measured value.
    EXPECT_TRUE(std::isnan(infos[0].Fwhm));
    EXPECT_EQ(infos[1].Note, "calibration frame (dark frame)");
    EXPECT_FALSE(infos[1].Use);
    EXPECT_DOUBLE_EQ(infos[1].Exposure, 3.0);

    // One image: the reference is named without a frame number; the dark is left out with a line.
    TQXFrame result;
    std::vector<std::string> log;
    ASSERT_TRUE(PlanetStackFromFiles(infos, TPlanetStackSettings{}, result, log, {}, nullptr));
    EXPECT_TRUE(HasLine(log, "dark.fits: calibration frame (dark frame), skipped")) << Joined(log);
    EXPECT_TRUE(HasLine(log, "Reference: light.fits")) << Joined(log);
    EXPECT_FALSE(HasLine(log, "light.fits, frame")) << Joined(log);

    // Only files with a note: nothing to stack.
    log.clear();
    EXPECT_FALSE(
        PlanetStackFromFiles({infos[1], infos[1]}, TPlanetStackSettings{}, result, log, {}, nullptr));
    // The dark is passed twice, so two lines for the skipped files come before the closing one.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "Planetary stack: no file to stack.");
}

TEST(PlanetFiles, MixedBitDepthsAreBroughtToOneRange) {
    zorvtest::TempDir dir;
    // Both files show the same scene at different scales: full scale is 4095 in one and 65535 in
    // the other, about a factor of 16. The four 12-bit frames must be scaled up and then accepted
    // like the rest.
    WriteSer(dir.file("a12.ser"), MakeFrames(4095, false, 4));
    WriteSer(dir.file("b16.ser"), MakeFrames(65535, false, 4));
    TQXFrame result;
    std::vector<std::string> log;
    ASSERT_TRUE(PlanetStackFromFiles(Infos({dir.file("a12.ser"), dir.file("b16.ser")}),
                                     TPlanetStackSettings{}, result, log, {}, nullptr));
    EXPECT_TRUE(HasLine(log, "4 frames with a lower bit depth converted to a common range (max. 65535)."))
        << Joined(log);
    EXPECT_TRUE(HasLine(log, "In stack: 8 frames, rejected 0")) << Joined(log);
}

TEST(PlanetFiles, InterruptionsEndMeasuringWithoutAResultAndStackingWithOne) {
    zorvtest::TempDir dir;
    WriteSer(dir.file("v.ser"), MakeFrames());
    const TColorFileInfos infos = Infos({dir.file("v.ser")});
    TQXFrame result;
    std::vector<std::string> log;
    // The callback returns false at the third measured frame. No reference or selection exists at
    // that point, so the call fails.
    EXPECT_FALSE(PlanetStackFromFiles(
        infos, TPlanetStackSettings{}, result, log,
        [](int32_t Done, int32_t, const std::string&) { return Done < 3; }, nullptr));
    EXPECT_EQ(log.back(), "Interrupted while measuring quality (3 of 8 frames) – nothing is stacked.");
    log.clear();
    // The first 8 steps are measuring, so the limit of 8 + 3 stops the run at the third frame of
    // the stacking pass. What has been added by then is rendered and the call succeeds.
    EXPECT_TRUE(PlanetStackFromFiles(
        infos, TPlanetStackSettings{}, result, log,
        [](int32_t Done, int32_t, const std::string&) { return Done < 8 + 3; }, nullptr));
    EXPECT_EQ(log.back(), "Interrupted after 3 of 8 frames – stacked only from those accepted so far.");
    EXPECT_GT(result.Width, 0);
}

TEST(PlanetFiles, ACalibrationThatDoesNotFitIsLoggedOnce) {
    zorvtest::TempDir dir;
    WriteSer(dir.file("v.ser"), MakeFrames());
    TCalibration cal;
    TQXFrame dark;
    // At 40 x 30 the dark cannot be applied to frames of 160 x 120. The frames are still stacked,
    // without calibration.
    dark.SetSize(40, 30, 1);
    std::fill(dark.Data.begin(), dark.Data.end(), uint16_t(3));
    cal.SetDark(&dark, "dark.fits");
    cal.SetDarkEnabled(true);
    TQXFrame result;
    std::vector<std::string> log;
    ASSERT_TRUE(
        PlanetStackFromFiles(Infos({dir.file("v.ser")}), TPlanetStackSettings{}, result, log, {}, &cal));
    // The whole line is compared and counted, since a message repeated for each of the eight
    // frames would satisfy HasLine too.
    int32_t lines = 0;
    for (const auto& l : log)
        lines += l == "v.ser: calibration size does not match, frames used uncalibrated";
    EXPECT_EQ(lines, 1) << Joined(log);
}

// Files that go bad after they were listed: one line each, and the run goes on with the rest.
TEST(PlanetFiles, AFileThatFailsDuringTheRunSkipsItsRestAndNothingElse) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffmpeg");
    zorvtest::TempDir dir;
    const TFrames frames = MakeFrames();
    WriteSer(dir.file("good.ser"), frames);
    WriteWithFfmpeg(dir.file("cut.avi"), frames, "avi");
    WriteWithFfmpeg(dir.file("bad.mp4"), frames, "mp4");
    WriteSer(dir.file("gone.ser"), frames);
    // The list has to be read while all four files are intact. The run then starts from
    // descriptions that promise eight frames each and meets the damage only when it reads the
    // files.
    const TColorFileInfos infos =
        Infos({dir.file("good.ser"), dir.file("cut.avi"), dir.file("bad.mp4"), dir.file("gone.ser")});
    // The AVI loses its last frames in the middle of a chunk, the MP4 gets garbage in its coded
    // data, the SER goes away.
    TMediaReader avi(dir.file("cut.avi"));
    // The offsets and sizes come from the reader opened on the whole file. Cutting halfway through
    // the frame at index 4 leaves frames 0 to 3 complete and the fifth one broken off.
    const int64_t cut = avi.FrameOffsets()[4] + avi.FrameSizes()[4] / 2;
    std::filesystem::resize_file(dir.file("cut.avi"), uint64_t(cut));
    {
        std::string mp4 = zorvtest::ReadFileBytes(dir.file("bad.mp4"));
        // The mdat box of an MP4 holds the coded media data. The garbage starts 200 bytes after
        // its name and covers at most 1000 bytes, less if the file ends sooner; its pattern is
        // fixed, so every run damages the file alike.
        const size_t mdat = mp4.find("mdat");
        ASSERT_NE(mdat, std::string::npos);
        for (size_t i = mdat + 200; i < std::min(mp4.size(), mdat + 1200); ++i)
            mp4[i] = char(i * 37);
        zorvtest::WriteFileBytes(dir.file("bad.mp4"), mp4);
    }
    std::filesystem::remove(dir.file("gone.ser"));
    TPlanetStackSettings set;
    set.KeepPct = 100;
    TQXFrame result;
    std::vector<std::string> log;
    ASSERT_TRUE(PlanetStackFromFiles(infos, set, result, log, {}, nullptr)) << Joined(log);
    const std::string all = Joined(log);
    int32_t gone = 0, cutLines = 0, mp4 = 0;
    // Each condition adds 0 or 1. The prefix test has to come first: it ensures that the line has
    // at least the 9 characters of ", skipped", as size() - 9 would wrap around on a shorter line
    // and make substr throw.
    for (const auto& l : log) {
        mp4 += l.rfind("bad.mp4: ", 0) == 0 && l.substr(l.size() - 9) == ", skipped";
        gone += l.rfind("gone.ser: ", 0) == 0 && l.size() > 18 && l.substr(l.size() - 9) == ", skipped";
        cutLines += l.rfind("cut.avi: ", 0) == 0 && l.substr(l.size() - 9) == ", skipped";
    }
    EXPECT_EQ(gone, 1) << all;
    EXPECT_EQ(cutLines, 1) << all;
    EXPECT_LE(mp4, 1) << all; // the decoder may also take the garbage for picture data
    // Eight frames of the good SER and four of the AVI make 12, which leaves no room for a frame
    // of the damaged MP4.
    EXPECT_TRUE(HasLine(log, "In stack: 12 frames")) << all; // the SER and the AVI's four whole frames
    // The good SER and the readable part of the AVI were measured and stacked.
    EXPECT_TRUE(HasLine(log, "Measured ")) << all;
    EXPECT_GT(result.Width, 0);
}

namespace {

// 200 frames of the known disc, shifted and blurred a little differently each; frame 120 is
// the sharpest real one. Bad frames replace frames 30 (bottom half zeroed), 70 (0.2 % hot
// pixels) and 150 (garbage, as a damaged video decodes) as the case asks.
struct TBadFrames {
    // The flags are independent and can be combined. The case table sets them by position, so
    // their order matters.
    bool HalfZeroed = false, HotPixels = false, Garbage = false;
};

// Sx and Sy receive the true shift of each frame, indexed like the frames, so the caller can
// render the disc where a given frame shows it. The seed is fixed, which makes each case
// repeatable.
TFrames FramesWithBadOnes(const TBadFrames& Bad, std::vector<double>& Sx, std::vector<double>& Sy) {
    std::mt19937 g(4242);
    std::uniform_real_distribution<double> shift(-2, 2), blur(1.0, 1.5), u(0, 1);
    TFrames out;
    Sx.clear();
    Sy.clear();
    for (int32_t i = 0; i < 200; ++i) {
        auto f = std::make_unique<TQXFrame>();
        // The bad frames draw from the same generator, so hot pixels in frame 70 change the shifts
        // of all later frames, frame 120 included. The shifts therefore have to be taken from Sx
        // and Sy for each case.
        const double sx = shift(g), sy = shift(g), sigma = i == 120 ? 0.75 : blur(g);
        MakeFrame(*f, TScene{}, W, H, sx, sy, sigma, {}, 255, 0.004, uint32_t(100 + i));
        Sx.push_back(sx);
        Sy.push_back(sy);
        // The cut starts at row 60, so the lower 60 rows become black and a hard edge runs across
        // the image.
        if (i == 30 && Bad.HalfZeroed)
            std::fill(f->Data.begin() + int64_t(W) * (H / 2), f->Data.end(), uint16_t(0));
        // 19200 / 500 gives 38 draws. A position may be drawn twice, so 38 is the upper limit of
        // hot pixels; each is set to the full scale of 255.
        if (i == 70 && Bad.HotPixels)
            for (int32_t k = 0; k < W * H / 500; ++k)
                f->Data[size_t(u(g) * (W * H - 1))] = 255;
        // Every pixel gets an independent random value; the factor 255.999 cut to a whole number
        // yields 0 to 255.
        if (i == 150 && Bad.Garbage)
            for (uint16_t& v : f->Data)
                v = uint16_t(u(g) * 255.999);
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace

// A bad frame looks sharp (the cut of a half-zeroed disc, hot pixels, garbage) but never becomes
// the reference: it is measured and left out, and the stack shows the known disc.
TEST(PlanetFiles, AFrameUnlikeTheOthersNeverBecomesTheReference) {
    zorvtest::TempDir dir;
    const struct {
        const char* Name;
        TBadFrames Bad;
        int32_t Dropped;
    } cases[] = {{"bottom half zeroed", {true, false, false}, 1},
                 {"hot pixels", {false, true, false}, 1},
                 {"garbage", {false, false, true}, 1},
                 {"all three", {true, true, true}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<double> sx, sy;
        const std::string path = dir.file("v.ser");
        WriteSer(path, FramesWithBadOnes(c.Bad, sx, sy));
        TPlanetStackSettings set;
        set.KeepPct = 30;
        TQXFrame result;
        std::vector<std::string> log;
        ASSERT_TRUE(PlanetStackFromFiles(Infos({path}), set, result, log, {}, nullptr)) << Joined(log);
        // Index 120 is the sharpest good frame, called frame 121 in the log. The result is laid
        // out on the reference, so the truth needs the shift of that frame in this case.
        const std::vector<double> truth = RenderPlane(TScene{}, W, H, sx[120], sy[120], {}, 1.0);
        const double rms = BestRms(result, truth);
        // The text stays empty if no reference line was logged, and the comparison below then
        // fails.
        std::string ref;
        for (const auto& l : log)
            if (l.rfind("Reference: ", 0) == 0) ref = l;
        std::printf("%s: %s, RMS against the disc %.4f\n", c.Name, ref.c_str(), rms);
        EXPECT_EQ(ref, "Reference: v.ser, frame 121") << Joined(log);
        EXPECT_TRUE(
            HasLine(log, fmt::sprintf(c.Dropped == 1 ? "%d frame unlike the others (disc size, brightness "
                                                       "or isolated bright pixels) was left out."
                                                     : "%d frames unlike the others (disc size, brightness "
                                                       "or isolated bright pixels) were left out.",
                                      c.Dropped)))
            << Joined(log);
        // Frames left out are not counted as measured: 199 remain with one bad frame, 197 with
        // three.
        EXPECT_TRUE(HasLine(log, fmt::sprintf("Measured %d frames", 200 - c.Dropped))) << Joined(log);
        EXPECT_LT(rms, 0.012);
    }
}
