// The stack-from-files window without a display: adding files and folders through the real load
// job, ticks, the summary of each kind, the dark and flat lists and their settings, stopping a
// load, and a stack whose result and log reach the main window's callbacks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FilesFixtures.h"
#include "TestSupport.h"
#include "files/uFileStackModel.h"
#include "uSerWriter.h"

using namespace filestacktest;
namespace fs = std::filesystem;

namespace {

// A small FITS file with a filter and an optional image type.
void WriteSmall(const std::string& Name, const std::string& Filter, const std::string& Type = "",
                int32_t Width = 8) {
    TQXFrame f;
    f.SetSize(Width, 8, 1);
    // A plain ramp, 1000 to 1063 for the default 8 × 8, holds no stars; measured frames of this
    // kind get the note "too few stars".
    for (int i = 0; i < Width * 8; ++i)
        f.Data[size_t(i)] = uint16_t(1000 + i);
    TFitsMeta meta;
    meta.Filter = Filter;
    meta.ImageType = Type;
    WriteFitsFrame(Name, f, meta);
}

// Takes the place of the window's timer: the test itself must call PollJob for the model to take
// over what the job has done. Gives up after 12000 rounds of 5 ms, about a minute.
void WaitIdle(TFileStackDlgModel& M) {
    for (int i = 0; i < 12000 && M.JobRunning(); ++i) {
        M.PollJob();
        // Asked again after the poll, so that no sleep follows the one that ended the job.
        if (M.JobRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion leaves just this helper; the calling test is marked as failed but runs on.
    ASSERT_FALSE(M.JobRunning());
}

} // namespace

TEST(FileStackModel, FolderTwiceAddsNothingAndCalibrationFramesCannotBeTicked) {
    zorvtest::TempDir dir;
    fs::create_directories(dir.path() / "R");
    // The filter is left empty on purpose: the row must then show R, taken from the name of the
    // subfolder.
    WriteSmall(dir.file("R/frame1.fits"), "");
    WriteSmall(dir.file("R/frame2.fits"), "");
    WriteSmall(dir.file("dark_001.fits"), "L", "Dark Frame");
    TFileStackDlgModel m(0);
    EXPECT_EQ(m.Summary(), "The list is empty – add files or a folder with frames.");
    EXPECT_FALSE(m.Buttons().Stack);
    m.AddDirChosen(dir.path().string());
    EXPECT_EQ(m.Folder(), dir.path().string());
    ASSERT_EQ(m.Infos().size(), 3u);
    // PollJob has not been called yet, so the row still shows its placeholder.
    EXPECT_EQ(m.Row(2)[8], "waiting to be loaded…");
    EXPECT_TRUE(m.JobRunning());
    const TFileStackButtons busy = m.Buttons();
    // Joined with OR, so a single button left enabled during the load fails the check.
    EXPECT_FALSE(busy.AddFiles || busy.AddDir || busy.Stack || busy.Remove || busy.Dark);
    EXPECT_TRUE(busy.Stop && busy.Close);
    // Adding while the load runs does nothing.
    WriteSmall(dir.file("late.fits"), "G");
    m.AddFile(dir.file("late.fits"));
    EXPECT_EQ(m.Infos().size(), 3u);
    WaitIdle(m);
    EXPECT_EQ(m.State(), "3 files loaded.");

    // The trailing slash spells the same folder differently; the three known files must still be
    // recognised, or the list would grow to seven.
    m.AddFolder(dir.path().string() + "/"); // only late.fits is new
    WaitIdle(m);
    ASSERT_EQ(m.Infos().size(), 4u);
    m.AddFolder(dir.path().string());
    EXPECT_EQ(m.State(), "The selected files are already in the list.");
    // With nothing new to load, no job may be started.
    EXPECT_FALSE(m.JobRunning());

    // dark_001 sorts first: its note shows, it is unticked and a click does nothing.
    const TFileStackRow dark = m.Row(0);
    EXPECT_EQ(dark[0], "0");
    EXPECT_EQ(dark[8], "calibration frame (dark frame)");
    m.ToggleRows({0});
    EXPECT_EQ(m.Row(0)[0], "0");
    // Ticking all rows must pass over the calibration frame just as a click does, while the
    // ordinary rows get their tick.
    m.CheckAll(true);
    EXPECT_EQ(m.Row(0)[0], "0");
    EXPECT_EQ(m.Row(1)[0], "1");
    const TFileStackRow a = m.Row(1);
    // The name is shown relative to the chosen folder; column 9 holds the full path of the file's
    // own folder.
    EXPECT_EQ(a[1], "R/frame1.fits");
    EXPECT_EQ(a[2], "R");
    EXPECT_EQ(a[7], "8 × 8");
    // Too few stars is a remark and does not bar the frame: the row is ticked and counted in the
    // summary below.
    EXPECT_EQ(a[8], "too few stars");
    EXPECT_EQ(a[9], dir.path().string() + "/R");
    // Of the four files the dark is unusable, the two frames in folder R count as R, and late.fits
    // is G, which makes 3 of 4.
    EXPECT_EQ(m.Summary(), "Into the stack 3 of 4 files:  L 0   R 2   G 1   B 0   (unusable 1)");
    m.CheckAll(false);
    EXPECT_FALSE(m.Buttons().Stack);
    // The range is inclusive and is cut to the list: -5 to 1 removes rows 0 and 1, leaving two of
    // the four.
    m.RemoveRows(-5, 1);
    EXPECT_EQ(m.Infos().size(), 2u);
    // A missing folder is answered with false and the same message as a folder without FITS files.
    EXPECT_FALSE(m.AddFolder(dir.file("R/nothing")));
    EXPECT_EQ(m.State(), "There are no FITS files in the folder or its subfolders.");
}

TEST(FileStackModel, SequenceSummaryAndMonoFilters) {
    zorvtest::TempDir dir;
    std::vector<std::string> names;
    // The counts differ so that the scarcest filter decides the number of sequences.
    const std::pair<const char*, int> counts[] = {{"L", 10}, {"R", 12}, {"G", 11}, {"B", 11}};
    for (const auto& [f, n] : counts)
        for (int i = 0; i < n; ++i) {
            names.push_back(dir.file(std::string(f) + "_" + std::to_string(i) + "x.fits"));
            WriteSmall(names.back(), f);
        }
    TFileStackDlgModel m(0);
    m.AddFiles(names);
    WaitIdle(m);
    m.SetSequences(true);
    // A sequence needs one frame of each filter, so the limit is the smallest of 10, 12, 11 and
    // 11, which is 10.
    EXPECT_EQ(m.Summary(), "Into the stack 44 of 44 files:  L 10   R 12   G 11   B 11\n"
                           "By sequences: at most 10 × L+R+G+B (same exposures), other frames are skipped.");
    // Without any L frames the pattern shrinks to R+G+B instead of giving zero sequences, and the
    // limit becomes the smallest of 12, 11 and 11, which is 11.
    m.RemoveRows(0, 9); // the L frames
    EXPECT_EQ(m.Summary(), "Into the stack 34 of 34 files:  L 0   R 12   G 11   B 11\n"
                           "By sequences: at most 11 × R+G+B (same exposures), other frames are skipped.");

    TFileStackDlgModel mono(1);
    WriteSmall(dir.file("l_low.fits"), "l");
    WriteSmall(dir.file("red.fits"), "Red");
    WriteSmall(dir.file("none.fits"), "");
    // In mono the filter names are grouped without regard to case, so "L" and "l" give L 2. "Red"
    // keeps its own name, and the empty filter is listed as "no filter".
    mono.AddFiles({names[0], dir.file("l_low.fits"), dir.file("red.fits"), dir.file("none.fits")});
    WaitIdle(mono);
    EXPECT_EQ(mono.Summary(),
              "Into the stack 4 of 4 files:  no filter 1,  L 2,  Red 1\n"
              "Note: different filters are stacked into one stack – uncheck the frames that do not "
              "belong there.");
}

TEST(FileStackModel, MixedSizesAreNamedInTheColourAndMonoSummaries) {
    zorvtest::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back(dir.file("R_" + std::to_string(i) + ".fits"));
        // The second file alone is 10 wide, so 8 × 8 has a clear majority of three to one.
        WriteSmall(names.back(), "R", "", i == 1 ? 10 : 8);
    }
    // Colour and mono must word the warning alike, so both kinds run through the same checks.
    for (const int32_t kind : {0, 1}) {
        TFileStackDlgModel m(kind);
        m.AddFiles(names);
        WaitIdle(m);
        const std::string line =
            "The files have different sizes (8 × 8, 10 × 8) – only those of 8 × 8, the size "
            "most of them have, are stacked.";
        // Searched with a leading line break, which makes sure that the warning stands on a line
        // of its own.
        EXPECT_NE(m.Summary().find("\n" + line), std::string::npos) << kind << ": " << m.Summary();
        // Row 1 is the odd one out; once it is gone the sizes agree and the warning must
        // disappear.
        m.RemoveRows(1, 1);
        EXPECT_EQ(m.Summary().find("different sizes"), std::string::npos) << kind << ": " << m.Summary();
    }
}

TEST(FileStackModel, PlanetarySummaryCountsVideoFrames) {
    zorvtest::TempDir dir;
    TQXFrame f;
    f.SetSize(16, 12, 1);
    // Sets an 8-bit range for the frame that describes the video format to the writer.
    f.MaxADU = 255;
    std::fill(f.Data.begin(), f.Data.end(), uint16_t(40));
    for (const char* v : {"a.ser", "b.ser"}) {
        TSerWriter w(dir.file(v), f, "", "", "");
        for (int i = 0; i < 1000; ++i)
            w.AddFrame(f);
        w.Finish();
    }
    TQXFrame g;
    g.SetSize(20, 10, 1);
    // A still image counts as one frame, so the total is 1000 + 1000 + 1 = 2001. The best 30 % of
    // that is 600.3, shown as 600.
    WriteFitsFrame(dir.file("c.fits"), g, TFitsMeta{});
    // ReadSettings is not called, so the 30 % in the summary is the model's own default.
    TFileStackDlgModel m(2);
    // Columns depend on the kind of stack: the planetary list hides column 6 and gives column 2
    // the title "Format".
    EXPECT_FALSE(m.ColumnVisible(6));
    EXPECT_EQ(m.ColumnTitle(2), "Format");
    m.AddFolder(dir.path().string());
    WaitIdle(m);
    ASSERT_EQ(m.Infos().size(), 3u);
    EXPECT_EQ(m.Row(0)[5], "1000");
    EXPECT_EQ(m.Summary(),
              "Into the stack 3 of 3 files, 2001 frames in total; the best 30 % ≈ 600 frames will be "
              "stacked\n"
              "The files have different sizes (16 × 12, 20 × 10) – all are stacked; the ROI border a "
              "frame does not cover is averaged from the others.\n"
              "Quality is measured on all frames while stacking; Best per AP is taken from the Planets "
              "section, sharpening and colors from the Enhance tab.");
}

TEST(FileStackModel, SettingsRoundTripClampAndRefuseBarsInNames) {
    zorvtest::TempDir dir;
    const std::string cfg = dir.file("ZorvCapture.cfg");
    {
        // A separate object in its own scope writes the file, so the one opened below has to read
        // the values from disk.
        TQxMemIniFile ini(cfg);
        ini.WriteInteger("PlanetStack", "KeepPct", 0);
        ini.WriteInteger("PlanetStack", "APSize", 300);
        ini.WriteBool("PlanetStack", "AP", true);
        ini.UpdateFile();
    }
    TQxMemIniFile ini(cfg);
    TFileStackDlgModel planet(2);
    planet.ReadSettings(ini);
    // Both stored values lie outside their ranges and are pulled to the nearest limit: 0 becomes 1
    // and 300 becomes 256.
    EXPECT_EQ(planet.KeepPct(), 1);
    EXPECT_EQ(planet.APSize(), 256);
    // The size of the alignment points can be changed because AP was stored as true.
    EXPECT_TRUE(planet.Buttons().APSize);

    TFileStackDlgModel m(1);
    m.ReadSettings(ini);
    EXPECT_EQ(m.DarkText(), "(not set – the Calibration section applies, if enabled)");
    // A space and a backslash are legal in file names and must come back unchanged from the stored
    // list.
    const std::vector<std::string> darks = {"/d/dark 1.fits", "/d/dark\\2.fits"};
    ASSERT_TRUE(m.CalibChosen(true, darks));
    EXPECT_EQ(m.DarkText(), "average of 2 frames: /d/dark 1.fits …");
    EXPECT_EQ(m.CalibStartFolder(true), "/d");
    // The list is stored as one string with "|" between the names, so a name containing that sign
    // would come back as two. The whole choice is refused, and the flats stay as they were.
    EXPECT_FALSE(m.CalibChosen(false, {"/f/a|b.fits"}));
    EXPECT_EQ(m.State(), "The file name contains \"|\" and cannot be used here: a|b.fits");
    EXPECT_TRUE(m.Flats().empty());
    ASSERT_TRUE(m.CalibChosen(false, {"/f/flat.fits"}));
    EXPECT_EQ(m.FlatText(), "/f/flat.fits");
    EXPECT_TRUE(m.Buttons().DarkClear && m.Buttons().FlatClear);
    // The folder does not exist, yet it must be remembered, as the second model shows below.
    m.AddDirChosen("/nowhere");
    m.WriteSettings(ini);
    EXPECT_EQ(ini.ReadString("MonoStack", "Dark", ""), "/d/dark 1.fits|/d/dark\\2.fits");

    // A fresh model reads the same ini object, so the values pass through the settings and not
    // through the first model.
    TFileStackDlgModel back(1);
    back.ReadSettings(ini);
    EXPECT_EQ(back.Darks(), darks);
    EXPECT_EQ(back.Flats(), std::vector<std::string>{"/f/flat.fits"});
    EXPECT_EQ(back.Folder(), "/nowhere");
    // True selects the darks, as in CalibChosen; with the list empty there is nothing left to
    // clear.
    back.CalibClear(true);
    EXPECT_FALSE(back.Buttons().DarkClear);
}

TEST(FileStackModel, StoppingALoadOfFiftyKeepsTheLoadedRows) {
    zorvtest::TempDir dir;
    // Large frames, so that the thirty files after the twentieth take far longer to measure
    // than the test takes to ask for the stop.
    TFastSimCamera cam;
    // Doubling both sides gives four times the pixels. The size is set before Connect, the order
    // that WriteSet in the routines test also keeps.
    cam.SensorWidth = 2 * kW;
    cam.SensorHeight = 2 * kH;
    cam.Connect();
    TQXFrame f;
    RenderFrame(cam, MakeField(150, 9), 0, 0, f);
    WriteFrame(dir.file("f00.fits"), f, "L", 10, 0);
    std::vector<std::string> names = {dir.file("f00.fits")};
    for (int i = 1; i < 50; ++i) {
        // Adding 10 keeps the numbers at two digits, f11 to f59, so sorting by name gives the same
        // order as the list.
        names.push_back(dir.file("f" + std::to_string(i + 10) + ".fits"));
        // Copies one rendered frame, since the test needs many files to measure and not different
        // ones.
        fs::copy_file(names[0], names.back());
    }
    TFileStackDlgModel m(1);
    m.AddFiles(names);
    // The row count is part of the condition because Row(19) below must exist; a list already
    // shortened ends the loop. Waits at least 20 s before giving up.
    for (int i = 0; i < 20000 && m.Infos().size() == 50 && m.JobRunning(); ++i) {
        m.PollJob();
        if (!m.Row(19)[5].empty()) break; // the twentieth file is measured
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.Stop();
    EXPECT_EQ(m.State(), "Interrupting loading…");
    WaitIdle(m);
    const size_t rows = m.Infos().size();
    // Rows not yet loaded are dropped after a stop. At least the twenty seen above remain, and
    // fewer than 50, or the stop came too late to test anything.
    EXPECT_GE(rows, 20u);
    EXPECT_LT(rows, 50u);
    EXPECT_EQ(m.State(), fmt::format("Loading interrupted, {} files loaded.", rows));
    for (size_t i = 0; i < rows; ++i)
        EXPECT_TRUE(m.Infos()[i].Measured) << i;
}

TEST(FileStackModel, StackHandsResultAndLogToTheMainWindow) {
    zorvtest::TempDir dir;
    TFastSimCamera cam;
    TQXFrame f;
    std::vector<std::string> names;
    const auto field = MakeField(150, 9);
    for (int i = 0; i < 4; ++i) {
        RenderFrame(cam, field, 3.0 * i, -2.0 * i, f);
        names.push_back(dir.file("s" + std::to_string(i) + ".fits"));
        WriteFrame(names.back(), f, "Ha", 10, i);
    }
    // Kind 1 is the mono stack, which accepts any filter name; kind 0 is the colour stack, for
    // which "Ha" is no channel.
    for (int kind : {1, 0}) {
        SCOPED_TRACE(kind);
        TFileStackDlgModel m(kind);
        std::vector<std::string> log;
        int results = 0;
        std::string resultFilter;
        m.OnLog = [&](const std::string& Line) { log.push_back(Line); };
        m.OnResult = [&](TQXFrame& Frame, int32_t Kind, const std::string& FilterText,
                         const TFileStackTotals&) {
            ++results;
            EXPECT_EQ(Kind, kind);
            EXPECT_EQ(Frame.Width, kW);
            resultFilter = FilterText;
        };
        // The model does not build the job itself but asks the main window for it through this
        // callback, which adds the settings that the model does not hold.
        m.OnStartStack = [](const TColorFileInfos& Infos, bool BySequences,
                            const std::vector<std::string>& Darks, const std::vector<std::string>& Flats,
                            int32_t Kind, int32_t KeepPct, int32_t APSize) {
            // The share of frames to keep and the alignment point size belong to the planetary
            // stack, so a mono stack passes 100 % and 0.
            EXPECT_EQ(KeepPct, 100);
            EXPECT_EQ(APSize, 0);
            return TColorFilesJob::CreateStack(Infos, TLiveStackSettings{}, TColorStackOptions{}, BySequences,
                                               nullptr, Darks, Flats, Kind);
        };
        m.AddFiles(names);
        WaitIdle(m);
        m.CheckAll(true);
        m.Stack();
        if (kind == 0) {
            // "Ha" is no colour channel: nothing is usable, nothing starts.
            EXPECT_FALSE(m.JobRunning());
            EXPECT_EQ(m.Row(0)[8], "unknown filter \"Ha\"");
            continue;
        }
        EXPECT_EQ(m.State(), "Stacking…");
        WaitIdle(m);
        // The result must arrive exactly once, however many polls it took to finish.
        EXPECT_EQ(results, 1);
        EXPECT_EQ(resultFilter, "Ha");
        EXPECT_EQ(m.State(),
                  "Stacked – the result is in the preview, save it with the stack buttons in the Capture "
                  "panel.");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "In stack: 4 frames, rejected 0");
        // The progress bar goes back to zero once the stack is done.
        EXPECT_EQ(m.Progress(), 0);
    }
}
