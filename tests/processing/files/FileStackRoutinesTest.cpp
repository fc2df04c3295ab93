// Colour and mono stacks of simulator frames written as FITS at known shifts: what goes into the
// stack, what the log says about every frame left out, stopping, and calibration that does not fit.
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "FilesFixtures.h"
#include "TestSupport.h"
#include "files/uFileStacking.h"
#include "uStarDetect.h"

using namespace filestacktest;

namespace {

// One frame to render: file name, filter, shift in pixels, whether it is left without stars, and
// its width. The defaults let a test list just the leading members, as in {"a.fits", "L"}.
struct TSpec {
    std::string Name, Filter;
    double Dx = 0, Dy = 0;
    bool Blank = false;
    int32_t Width = kW;
};

// Writes the frames (a shared field, capture times one minute apart in list order) and reads
// their records, measured or not.
TColorFileInfos WriteSet(const zorvtest::TempDir& Dir, const std::vector<TSpec>& Specs, bool Measure,
                         bool Mono) {
    // Shared by all calls, and made with the same arguments as the field in the alignment test
    // below. Change one and the star positions there no longer match.
    static const std::vector<TFieldStar> field = MakeField(150, 11);
    TFastSimCamera cam;
    TQXFrame frame;
    TColorFileInfos infos;
    for (size_t i = 0; i < Specs.size(); ++i) {
        const TSpec& s = Specs[i];
        // The width may differ from frame to frame, so it is set and the camera connected again
        // before each one is rendered.
        cam.SensorWidth = s.Width;
        cam.Connect();
        RenderFrame(cam, field, s.Dx, s.Dy, frame, s.Blank);
        WriteFrame(Dir.file(s.Name), frame, s.Filter, 60, int32_t(i) * 60);
        TColorFileInfo info;
        ReadColorFileInfo(info, Dir.file(s.Name), Measure, 8, Mono);
        // A file that already carries a note would be skipped by the stack and spoil the counts in
        // the tests, so it is caught here.
        EXPECT_EQ(info.Note, "") << s.Name;
        infos.push_back(info);
    }
    return infos;
}

// Compares whole lines; a text that is merely part of a longer line does not count.
bool Has(const std::vector<std::string>& Log, const std::string& Line) {
    return std::find(Log.begin(), Log.end(), Line) != Log.end();
}

// Puts the log into one string, for searching parts of lines and for showing it when a check
// fails.
std::string Joined(const std::vector<std::string>& Log) {
    std::string s;
    for (const auto& l : Log)
        s += l + "\n";
    return s;
}

// The smallest star count matches the 8 that WriteSet passes when it measures the files.
TLiveStackSettings Settings() {
    TLiveStackSettings s;
    s.MinStars = 8;
    return s;
}

} // namespace

TEST(FileStackRoutines, MonoStackAlignsOnTheSharpestAndLogsEveryFrameLeftOut) {
    zorvtest::TempDir dir;
    std::vector<TSpec> specs;
    // Ten frames with shifts from (-30, 15) to (33, -21). Frame 5 is blank and cannot be aligned,
    // and the last two carry other filter names.
    for (int i = 0; i < 10; ++i)
        specs.push_back({"f" + std::to_string(i) + ".fits",
                         i == 8   ? "l"
                         : i == 9 ? "Red"
                                  : "L",
                         7.0 * i - 30, -4.0 * i + 15, i == 5});
    TColorFileInfos infos = WriteSet(dir, specs, true, true);
    infos[3].Use = false;                       // unticked: left out silently
    infos[6].Note = "calibration frame (flat)"; // as the list shows it

    // Works out the expected reference independently: the smallest FWHM among the frames that take
    // part. The search starts at frame 0, and the inner NaN test lets any measured frame replace
    // it if it has no FWHM itself.
    size_t sharp = 0;
    for (size_t i = 0; i < infos.size(); ++i)
        if (!std::isnan(infos[i].Fwhm) && i != 3 && i != 6 &&
            (std::isnan(infos[sharp].Fwhm) || infos[i].Fwhm < infos[sharp].Fwhm))
            sharp = i;

    TQXFrame result;
    std::vector<std::string> log;
    // A leftover value must be overwritten: with mixed filters the text comes back empty.
    std::string filterText = "stale";
    std::vector<int32_t> seen;
    ASSERT_TRUE(MonoStackFromFiles(
        infos, Settings(), result, log, filterText,
        [&](int32_t Done, int32_t Total, const std::string&) {
            seen.push_back(Done);
            // Ten files less the unticked one and the calibration frame leave 8.
            EXPECT_EQ(Total, 8);
            return true;
        },
        nullptr))
        << Joined(log);
    EXPECT_EQ(filterText, "");
    // Called once before the first frame and once after each; the rejected blank frame counts as
    // done too.
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    const std::string all = Joined(log);
    EXPECT_TRUE(Has(log, "f6.fits: calibration frame (flat), skipped")) << all;
    // "l" is taken as L, so two filters are named and not three.
    EXPECT_TRUE(Has(log, "Mono stack: note, the frames have different filters (L, Red) – they are stacked "
                         "into one stack."))
        << all;
    EXPECT_TRUE(Has(log, fmt::sprintf("Reference: f%d.fits (FWHM %.2f px)", int(sharp), infos[sharp].Fwhm)))
        << all;
    EXPECT_NE(all.find("f5.fits: Rejected: "), std::string::npos) << all;
    // Of the 8 frames that take part the blank one fails to align, which leaves 7.
    EXPECT_TRUE(Has(log, "In stack: 7 frames, rejected 1")) << all;
    EXPECT_EQ(all.find("f3.fits"), std::string::npos) << all;
    ASSERT_EQ(result.Width, kW);
    ASSERT_EQ(result.Height, kH);

    // The stack lies on the reference frame: its bright stars sit where the reference has them.
    TStarArray stars;
    TDetectStats stats;
    DetectStars(stars, result, stats, 30, 6.0);
    ASSERT_GE(stars.size(), 20u);
    static const std::vector<TFieldStar> field = MakeField(150, 11);
    int matched = 0;
    for (const TStar& s : stars) {
        double best = 1e9;
        // Distance to the nearest true star position, moved by the shift of the reference frame.
        for (const TFieldStar& f : field)
            best = std::min(best, std::hypot(s.X - (f.X + specs[sharp].Dx), s.Y - (f.Y + specs[sharp].Dy)));
        // One pixel is strict enough to tell the frames apart: neighbours differ by (7, -4), about
        // 8 pixels, so a stack lying on another frame would not match.
        if (best < 1.0) ++matched;
    }
    // Allows one detection in ten to miss, for example through noise or merged stars: of 20 stars
    // 18 must match.
    EXPECT_GE(matched, int(stars.size()) * 9 / 10);
}

TEST(FileStackRoutines, StopAfterThreeOfTenKeepsTheAcceptedFrames) {
    zorvtest::TempDir dir;
    std::vector<TSpec> specs;
    for (int i = 0; i < 10; ++i)
        specs.push_back({"s" + std::to_string(i) + ".fits", "L", 3.0 * i, 2.0 * i});
    const TColorFileInfos infos = WriteSet(dir, specs, false, true);
    TQXFrame result;
    std::vector<std::string> log;
    std::string filterText;
    ASSERT_TRUE(MonoStackFromFiles(
        infos, Settings(), result, log, filterText,
        [](int32_t Done, int32_t, const std::string&) { return Done < 3; }, nullptr))
        << Joined(log);
    EXPECT_EQ(filterText, "L");
    // A stop is not a failure: the function returns true and the stack holds the three frames
    // accepted before it.
    EXPECT_TRUE(Has(log, "In stack: 3 frames, rejected 0")) << Joined(log);
    EXPECT_EQ(log.back(), "Interrupted after 3 of 10 files – stacked only from frames accepted so far.");
    EXPECT_EQ(result.Width, kW);
}

TEST(FileStackRoutines, FrameTheCalibrationDoesNotFitIsNotStacked) {
    zorvtest::TempDir dir;
    const TColorFileInfos infos = WriteSet(dir,
                                           {{"a.fits", "L"},
                                            {"wide.fits", "L", 5, 5, false, 1100},
                                            {"b.fits", "L", 9, -3},
                                            {"c.fits", "L", -4, 6}},
                                           false, true);
    TQXFrame dark;
    dark.SetSize(kW, kH, 1);
    // An even level of 100 over the whole frame; what matters in this test is the size of the
    // dark, not its content.
    std::fill(dark.Data.begin(), dark.Data.begin() + kW * kH, uint16_t(100));
    TCalibration cal;
    cal.SetDark(&dark, "dark.fits");
    cal.SetDarkEnabled(true);
    TQXFrame result;
    std::vector<std::string> log;
    std::string filterText;
    // The wide frame is not of the size most frames have: it never reaches the calibration.
    ASSERT_TRUE(MonoStackFromFiles(infos, Settings(), result, log, filterText, nullptr, &cal)) << Joined(log);
    EXPECT_TRUE(Has(log,
                    "wide.fits: frame size differs from the reference (1100 × 800 instead of 1000 × 800), "
                    "skipped"))
        << Joined(log);
    EXPECT_TRUE(Has(log, "In stack: 3 frames, rejected 0")) << Joined(log);

    // A dark that fits no frame: each is left out with the calibration's reason.
    dark.SetSize(kW - 8, kH, 1);
    cal.SetDark(&dark, "dark.fits");
    log.clear();
    EXPECT_FALSE(MonoStackFromFiles(infos, Settings(), result, log, filterText, nullptr, &cal));
    // The wide frame is missing from this list because it is left out for its size before
    // calibration is tried.
    for (const char* name : {"a.fits", "b.fits", "c.fits"})
        EXPECT_TRUE(Has(log, std::string(name) + ": calibration size does not match, frame skipped"))
            << Joined(log);

    // A file that went away after loading is logged with its name and left out.
    std::filesystem::remove(infos[2].FileName);
    log.clear();
    ASSERT_TRUE(MonoStackFromFiles(infos, Settings(), result, log, filterText, nullptr, nullptr));
    EXPECT_NE(Joined(log).find("b.fits: "), std::string::npos) << Joined(log);
    EXPECT_TRUE(Has(log, "In stack: 2 frames, rejected 0")) << Joined(log);

    log.clear();
    TColorFileInfos none = infos;
    for (auto& f : none)
        f.Use = false;
    EXPECT_FALSE(MonoStackFromFiles(none, Settings(), result, log, filterText, nullptr, nullptr));
    // Compares the whole log: with nothing ticked this one line is all that may appear.
    EXPECT_EQ(log, std::vector<std::string>{"Mono stack: no file to stack."});
}

TEST(FileStackRoutines, ColourFromLuminanceOnlyGivesNoComposite) {
    zorvtest::TempDir dir;
    const TColorFileInfos infos = WriteSet(
        dir, {{"L_1.fits", "L", 0, 0}, {"L_2.fits", "L", 6, 2}, {"L_3.fits", "L", -3, 5}}, true, false);
    TQXFrame result;
    std::vector<std::string> log;
    // Returns false although all three frames were stacked, since luminance alone gives no colour
    // picture. The log must still tell what was stacked.
    EXPECT_FALSE(
        ColorStackFromFiles(infos, Settings(), TColorStackOptions{}, false, result, log, nullptr, nullptr));
    const std::string all = Joined(log);
    ASSERT_GE(log.size(), 2u) << all;
    // Which of the three is sharpest depends on the measurement, so just the start of the name is
    // checked.
    EXPECT_EQ(log[0].rfind("Reference: L_", 0), 0u) << all;
    EXPECT_NE(log[0].find("(L, FWHM "), std::string::npos) << all;
    EXPECT_EQ(log[1].rfind("In stack: ", 0), 0u) << all;
    EXPECT_NE(log[1].find("L 3"), std::string::npos) << all;
}

TEST(FileStackRoutines, SequenceWithOneUnalignableFrameIsRejectedEntirely) {
    zorvtest::TempDir dir;
    std::vector<TSpec> specs;
    // Three sequences of R, G and B, each at its own shift. Frame R_1 alone is blank, so the
    // second sequence has one bad member and two good ones.
    for (int s = 0; s < 3; ++s)
        for (const char* c : {"R", "G", "B"})
            specs.push_back({std::string(c) + "_" + std::to_string(s) + ".fits", c, 4.0 * s, -3.0 * s,
                             s == 1 && c[0] == 'R'});
    const TColorFileInfos infos = WriteSet(dir, specs, false, false);
    TQXFrame result;
    std::vector<std::string> log;
    ASSERT_TRUE(
        ColorStackFromFiles(infos, Settings(), TColorStackOptions{}, true, result, log, nullptr, nullptr))
        << Joined(log);
    const std::string all = Joined(log);
    // Sequences are counted from the file records before any alignment, so the one with the blank
    // frame is still complete here.
    EXPECT_TRUE(Has(log, "Sequence 60 s: R 3  G 3  B 3  → complete 3")) << all;
    const auto line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("Sequence 2 (R_1.fits…) rejected entirely.  R: Rejected: ", 0) == 0;
    });
    ASSERT_NE(line, log.end()) << all;
    // The line gives a reason for R alone: G and B could be aligned and are left out just because
    // their sequence is incomplete.
    EXPECT_EQ(line->find("  G: "), std::string::npos) << *line;
    EXPECT_EQ(line->find("  B: "), std::string::npos) << *line;
    // The numbers in the log start at 1, so sequences 1 and 3 are the good ones and must not be
    // reported.
    EXPECT_EQ(all.find("Sequence 1 ("), std::string::npos) << all;
    EXPECT_EQ(all.find("Sequence 3 ("), std::string::npos) << all;
    EXPECT_EQ(result.Channels, 3);
    EXPECT_EQ(result.Width, kW);
}

// One wider frame among five is the sharpest: it must not become the reference (the five would
// then all "differ from the reference"). It is left out with that reason, mono and colour alike.
TEST(FileStackRoutines, TheReferenceHasTheSizeMostFramesHave) {
    for (const bool Mono : {true, false}) {
        SCOPED_TRACE(Mono ? "mono" : "colour");
        zorvtest::TempDir dir;
        std::vector<TSpec> specs;
        // Two frames for each channel; the wide one at index 2 is a B frame, so B is left with
        // one.
        const char* filters[] = {"R", "G", "B", "R", "G", "B"};
        for (int i = 0; i < 6; ++i)
            specs.push_back({"f" + std::to_string(i) + ".fits", filters[i], 3.0 * i, -2.0 * i, false,
                             i == 2 ? kW + 20 : kW});
        TColorFileInfos infos = WriteSet(dir, specs, true, Mono);
        // Set by hand so that choosing by sharpness alone would pick this frame with certainty.
        infos[2].Fwhm = 0.5; // the sharpest of all, as its row shows it
        TQXFrame result;
        std::vector<std::string> log;
        std::string filterText;
        const bool ok = Mono ? MonoStackFromFiles(infos, Settings(), result, log, filterText, {}, nullptr)
                             : ColorStackFromFiles(infos, Settings(), TColorStackOptions{}, false, result,
                                                   log, {}, nullptr);
        ASSERT_TRUE(ok) << Joined(log);
        const std::string all = Joined(log);
        EXPECT_TRUE(
            Has(log, fmt::sprintf("f2.fits: frame size differs from the reference (%d × %d instead of "
                                  "%d × %d), skipped",
                                  kW + 20, kH, kW, kH)))
            << all;
        EXPECT_EQ(all.find("Reference: f2.fits"), std::string::npos) << all;
        // Being left out for size is not a failed alignment, so no line may speak of a rejected
        // frame.
        EXPECT_EQ(all.find("Rejected"), std::string::npos) << all;
        if (Mono) {
            EXPECT_TRUE(Has(log, "In stack: 5 frames, rejected 0")) << all;
        } else {
            // Five frames as in mono, counted by channel: B has lost its wide frame.
            EXPECT_TRUE(Has(log, "In stack: R 2  G 2  B 1")) << all;
        }
        EXPECT_EQ(result.Width, kW);
    }
}
