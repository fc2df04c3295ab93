// The capture and masters controls without a display, over a fake host and a camera link that
// hands frames to its sinks as the camera worker does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "CaptureHostFakes.h"
#include "TestSupport.h"
#include "uFitsReader.h"
#include "uIniFiles.h"

namespace {

// Makes a one-channel frame with every sample equal to v. The fill ends at SampleCount() and not
// at Data.end(), so it does not rely on Data being exactly that long when a frame is reused at a
// smaller size. Exposure 2 and gain 100 come back as "2s_g100" in the master file names.
void Fill(TQXFrame& f, int32_t w, int32_t h, uint16_t v) {
    f.SetSize(w, h, 1);
    std::fill(f.Data.begin(), f.Data.begin() + f.SampleCount(), v);
    f.Exposure = 2;
    f.Gain = 100;
}

// The member order matters: Host must exist before Capture, and both before Masters, which is
// built from them. Destruction runs the other way, so the controls go before the host, the link
// and the temporary folder they work with.
struct Fixture {
    zorvtest::TempDir Dir;
    TSinkLink Link;
    TFakeCaptureHost Host;
    TCaptureControl Capture{Host};
    TMastersControl Masters{Host, Capture};
    Fixture() {
        Host.Link = &Link;
        Host.Settings = Dir.file("ZorvCapture.cfg");
        // The link and the host share one calibration object, so a test can look at Host.Cal to
        // see what a finished or loaded master changed.
        Link.SetCalibration(&Host.Cal);
        // The two controls refer to each other. Masters takes Capture in its constructor, so the
        // pointer back can be set only once both exist.
        Capture.Masters = &Masters;
        Capture.Fields.Folder = Dir.file("caps");
        Capture.Fields.Target = "M42";
        // A template without date or time keeps the file names predictable, such as M42_00003.fits
        // and M42_snapshot.fits.
        Capture.Fields.FileTemplate = "{target}";
    }
    // Polls the progress as the window's timer does until the session has gone.
    void RunTimerUntilStopped() {
        // UpdateProgress is what closes a session that has ended, so waiting without calling it
        // would not get there. The bound of 4000 rounds of 2 ms gives a session at least 8 s
        // before the helper gives up.
        for (int i = 0; i < 4000 && Capture.IsCapturing(); ++i) {
            Capture.UpdateProgress();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A fatal assertion leaves just this helper. The calling test is marked as failed but runs
        // on.
        ASSERT_FALSE(Capture.IsCapturing());
    }
};

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// the string is not scanned. An empty head matches any string.
bool StartsWith(const std::string& s, const std::string& head) {
    return s.rfind(head, 0) == 0;
}

} // namespace

TEST(CaptureControl, StartIsRefusedWithAReason) {
    Fixture f;
    // Without a camera or its connection nothing happens at all.
    f.Host.Link = nullptr;
    f.Capture.StartCapture();
    f.Host.Link = &f.Link;
    f.Host.Connected = false;
    f.Capture.StartCapture();
    // Covers both calls above: neither the null link nor the lost connection may open a dialog.
    EXPECT_TRUE(f.Host.Dialogs.empty());
    f.Host.Connected = true;

    // A regular file where a parent folder is needed makes "plain/sub" impossible to create,
    // whatever rights the test runs with.
    zorvtest::WriteFileBytes(f.Dir.file("plain"), "x");
    struct Case {
        bool Sequence;
        std::string Folder;
        std::string Text;
        TMainDlgType Type;
    } cases[] = {
        {true, f.Dir.file("caps"), "A sequence is running – it saves frames itself (Sequence panel).",
         mdtInformation},
        {false, "   ", "Enter a folder for captures.", mdtWarning},
        {false, f.Dir.file("plain") + "/sub", "The folder cannot be created: " + f.Dir.file("plain") + "/sub",
         mdtError},
    };
    // The first case has a usable folder, so the running sequence is its sole reason for refusal.
    // The other two set Sequence back to false and fail on the folder alone.
    for (const Case& c : cases) {
        f.Host.Dialogs.clear();
        f.Host.Sequence = c.Sequence;
        f.Capture.Fields.Folder = c.Folder;
        f.Capture.StartCapture();
        ASSERT_EQ(f.Host.Dialogs.size(), 1u) << c.Text;
        EXPECT_EQ(f.Host.Dialogs[0].Caption, "Capture");
        EXPECT_EQ(f.Host.Dialogs[0].Text, c.Text);
        EXPECT_EQ(f.Host.Dialogs[0].Type, c.Type);
        EXPECT_FALSE(f.Capture.IsCapturing());
        // A refused start must not leave a sink on the link, or later frames would go to a session
        // that does not exist.
        EXPECT_TRUE(f.Link.Sinks.empty());
    }
}

TEST(CaptureControl, StartLinesByLimitKind) {
    // LimitIndex 0 means no limit, 1 a number of frames and 2 a number of seconds. An index of -1,
    // nothing selected, counts as no limit, and the value 5 is then ignored. A frame limit is a
    // whole number, so 100.4 becomes 100.
    struct Case {
        int32_t Format, LimitIndex;
        double Value;
        const char* Line;
    } cases[] = {
        {0, 1, 100.4, "Capture started (FITS (sequence), 100 frames)"},
        {1, 2, 90, "Capture started (SER (video), 90.0 s)"},
        {0, 0, 5, "Capture started (FITS (sequence), no limit)"},
        {0, -1, 5, "Capture started (FITS (sequence), no limit)"},
    };
    for (const Case& c : cases) {
        // A new fixture per case starts with an empty log and a stopped link, which the checks on
        // the line count and on Running depend on.
        Fixture f;
        f.Capture.Fields.FormatIndex = c.Format;
        f.Capture.Fields.LimitIndex = c.LimitIndex;
        f.Capture.Fields.LimitValue = c.Value;
        f.Capture.StartCapture();
        ASSERT_TRUE(f.Capture.IsCapturing());
        ASSERT_EQ(f.Host.LogLines.size(), 1u);
        EXPECT_EQ(f.Host.LogLines[0], c.Line);
        EXPECT_TRUE(f.Link.Running); // starting a capture starts live view
        EXPECT_EQ(f.Link.Sinks.size(), 1u);
        EXPECT_FALSE(f.Capture.Faces().FieldsEnabled);
        EXPECT_FALSE(f.Capture.Faces().LimitEnabled);
        EXPECT_EQ(f.Capture.Faces().StartCaption, "■ Stop capture");
        f.Capture.StopCapture();
        // StopCapture is followed by polling because the session may still be finishing. It has to
        // be gone before the fixture is torn down.
        f.RunTimerUntilStopped();
        EXPECT_TRUE(f.Link.Running); // stopping it does not stop live view
    }
}

TEST(CaptureControl, LimitReachedEndsTheSessionWithItsLines) {
    Fixture f;
    f.Capture.Fields.LimitIndex = 1;
    f.Capture.Fields.LimitValue = 3;
    f.Capture.StartCapture();
    TQXFrame fr;
    // Two frames more than the limit are delivered, to show that the surplus is neither written
    // nor counted as dropped.
    for (int i = 0; i < 5; ++i) {
        Fill(fr, 512, 512, uint16_t(i));
        f.Link.Deliver(fr);
    }
    EXPECT_TRUE(f.Link.Sinks.empty()); // the session detached itself after the third frame
    f.RunTimerUntilStopped();
    ASSERT_EQ(f.Host.LogLines.size(), 3u);
    // Three frames of 512 x 512 samples at 2 bytes are 1572864 bytes, which is 1.5 when a megabyte
    // is 1048576 bytes. Counted in millions of bytes it would print 1.6.
    EXPECT_TRUE(StartsWith(f.Host.LogLines[1], "Capture finished: 3 frames written (1.5 MB) in "))
        << f.Host.LogLines[1];
    EXPECT_NE(f.Host.LogLines[1].find(" s, dropped 0"), std::string::npos);
    // The folder gets its own indented line after the summary, with a trailing slash that the
    // field itself does not have.
    EXPECT_EQ(f.Host.LogLines[2], "  " + f.Dir.file("caps") + "/");
    EXPECT_EQ(f.Capture.Faces().Status, "Done: 3 frames, 1.5 MB");
    EXPECT_EQ(f.Capture.Faces().Progress, 0);
    EXPECT_TRUE(f.Capture.Faces().FieldsEnabled);
    EXPECT_EQ(f.Capture.Faces().StartCaption, "▶ Start capture");
    // The last of three frames carries 00003, so the numbering starts at 1.
    EXPECT_TRUE(std::filesystem::exists(f.Dir.file("caps/M42_00003.fits")));
}

TEST(CaptureControl, ProgressLineAndNothingWrittenStop) {
    Fixture f;
    f.Capture.Fields.LimitIndex = 0;
    f.Capture.StartCapture();
    f.Capture.UpdateProgress();
    // With no frame delivered the counters stay at zero, but the status still has both of its
    // lines, parted by \r\n.
    EXPECT_EQ(f.Capture.Faces().Status, "Written 0 (queue 0)\r\n0.0 MB, 0.0 s");
    f.Capture.StopCapture();
    f.RunTimerUntilStopped();
    EXPECT_EQ(f.Host.LogLines.back(), "Capture finished: 0 frames written (0.0 MB) in 0.0 s, dropped 0");
    EXPECT_EQ(f.Host.LogLines.size(), 2u); // no folder line
}

TEST(CaptureControl, WriteErrorIsLoggedAtTheStop) {
    Fixture f;
    // The subfolder template expands to caps/M42, the very path that is blocked by a file below.
    f.Capture.Fields.SubTemplate = "{target}";
    f.Capture.StartCapture();
    // The subfolder turns into a file before the writer makes it.
    std::filesystem::create_directories(f.Dir.file("caps"));
    zorvtest::WriteFileBytes(f.Dir.file("caps/M42"), "x");
    TQXFrame fr;
    Fill(fr, 8, 8, 1);
    f.Link.Deliver(fr);
    // StopCapture is not called here: the failed write ends the session by itself, and the polling
    // then logs the start, the summary and the error, hence at least three lines.
    f.RunTimerUntilStopped();
    ASSERT_GE(f.Host.LogLines.size(), 3u);
    EXPECT_TRUE(StartsWith(f.Host.LogLines.back(), "  WRITE ERROR: ")) << f.Host.LogLines.back();
}

TEST(CaptureControl, SettingsFromFieldsAndPanels) {
    Fixture f;
    // These fields hold awkward input on purpose: a blank file template falls back to the default
    // one, blanks around the subfolder and target are trimmed, and limit index 7 is held to 2.
    f.Capture.Fields.FileTemplate = "  ";
    f.Capture.Fields.SubTemplate = " {date} ";
    f.Capture.Fields.Target = "  M 31 ";
    f.Capture.Fields.LimitIndex = 7;
    f.Host.Filter = "Ha";
    f.Host.Focal = 800;
    f.Host.HasFocuser = true;
    f.Host.Focuser.Position = 1234;
    f.Host.Focuser.Temperature = 4.5;
    f.Link.Snapshot.Valid = true;
    f.Link.Snapshot.Info.Name = "Cam";
    f.Link.Snapshot.Info.SensorName = "IMX";
    f.Link.Snapshot.Info.Width = 100;
    f.Link.Snapshot.Info.Height = 50;
    f.Link.Snapshot.Info.PixelSizeX = 3.76;
    f.Link.Snapshot.Info.DriverInfo = "Drv";
    f.Link.Snapshot.Info.DriverVersion = "1.0";
    f.Link.Snapshot.Description = "USB";
    TCaptureSettings s;
    f.Capture.BuildCaptureSettings(s);
    EXPECT_EQ(s.FileTemplate, "{target}_{yymmdd}_{hhmm}");
    EXPECT_EQ(s.SubfolderTemplate, "{date}");
    EXPECT_EQ(s.LimitKind, 2);
    EXPECT_EQ(s.Meta.Object, "M 31");
    EXPECT_EQ(s.Meta.ImageType, "Light Frame");
    EXPECT_EQ(s.Meta.Filter, "Ha");
    EXPECT_TRUE(s.Meta.HasFocuser);
    EXPECT_EQ(s.Meta.FocuserPos, 1234);
    EXPECT_DOUBLE_EQ(s.Meta.FocalLength, 800);
    EXPECT_EQ(s.Meta.Instrument, "Cam");
    // The camera text is built from the link's snapshot, one key per line, with the driver's name
    // and version joined on a single line.
    EXPECT_EQ(
        s.CameraText,
        "Name=Cam\r\nSensor=IMX\r\nSize=100x50\r\nPixelSize=3.76 um\r\nDriver=Drv 1.0\r\nConnection=USB");
    // Without a camera worker: no camera values and no focal length.
    f.Host.Link = nullptr;
    // The same settings object is filled again, so values from the first call must be overwritten
    // and not merely left unset. Host.Focal is still 800, yet the focal length becomes 0 because
    // there is no link.
    f.Capture.BuildCaptureSettings(s);
    EXPECT_DOUBLE_EQ(s.Meta.FocalLength, 0);
    EXPECT_TRUE(s.Meta.Instrument.empty());
    EXPECT_TRUE(s.CameraText.empty());
    f.Capture.Fields.LimitIndex = -1;
    f.Capture.BuildCaptureSettings(s);
    EXPECT_EQ(s.LimitKind, 0);
}

TEST(CaptureControl, FolderIsWrittenOnlyWhenItChanged) {
    Fixture f;
    f.Capture.Fields.Folder = "/data/a";
    f.Capture.SaveCaptureFolder();
    EXPECT_EQ(TQxIniFile(f.Host.Settings).ReadString("Capture", "Folder", ""), "/data/a");
    // A hand-made layout stays as it is when the same folder is saved again.
    const std::string layout = "; mine\n[Capture]\nFolder=/data/a\n";
    // The comment line is what a rewrite of the file could lose, so the whole file is compared
    // byte for byte and not just the value read from it.
    zorvtest::WriteFileBytes(f.Host.Settings, layout);
    f.Capture.SaveCaptureFolder();
    EXPECT_EQ(zorvtest::ReadFileBytes(f.Host.Settings), layout);
    f.Host.FolderAnswer = "/data/b";
    // The chosen folder goes into the field and is saved at once, without a separate call to
    // SaveCaptureFolder.
    f.Capture.BrowseFolderClick();
    EXPECT_EQ(f.Capture.Fields.Folder, "/data/b");
    EXPECT_EQ(TQxIniFile(f.Host.Settings).ReadString("Capture", "Folder", ""), "/data/b");
}

TEST(CaptureControl, SnapshotSavesOrShowsTheError) {
    Fixture f;
    f.Capture.SnapshotClick(); // no frame yet: nothing
    EXPECT_TRUE(f.Host.LogLines.empty());
    TQXFrame fr;
    Fill(fr, 8, 8, 3);
    f.Host.Frame = &fr;
    f.Capture.SnapshotClick();
    ASSERT_EQ(f.Host.LogLines.size(), 1u);
    // A snapshot takes the file template plus "_snapshot" and no frame number.
    EXPECT_EQ(f.Host.LogLines[0], "Frame saved: " + f.Dir.file("caps/M42_snapshot.fits"));
    f.Capture.Fields.Folder = "";
    f.Capture.SnapshotClick();
    ASSERT_EQ(f.Host.Dialogs.size(), 1u);
    EXPECT_EQ(f.Host.Dialogs[0].Caption, "Capture");
    EXPECT_EQ(f.Host.Dialogs[0].Text, "Enter a folder for captures.");
    // The text is the same as when a capture is refused for a blank folder, but there the dialog
    // is a warning and here an error.
    EXPECT_EQ(f.Host.Dialogs[0].Type, mdtError);
}

// A snapshot whose data does not reach the disk is an error, never "Frame saved". Runs inside
// SnapshotOfALostWriteIsAnError.
TEST(CaptureControlFailingFsync, SnapshotShowsTheError) {
    Fixture f;
    // FailFsync returns false in an ordinary run, so the test skips itself there and does its work
    // in the inner run.
    if (!zorvtest::FailFsync(f.Dir.file("caps"))) GTEST_SKIP() << "runs inside SnapshotOfALostWriteIsAnError";
    TQXFrame fr;
    Fill(fr, 8, 8, 3);
    f.Host.Frame = &fr;
    f.Capture.SnapshotClick();
    // The streamed LogLines[0] is evaluated only if the check fails, when the log has an entry, so
    // an empty log is not indexed.
    EXPECT_TRUE(f.Host.LogLines.empty()) << f.Host.LogLines[0];
    ASSERT_EQ(f.Host.Dialogs.size(), 1u);
    EXPECT_EQ(f.Host.Dialogs[0].Text,
              "cannot write " + f.Dir.file("caps/M42_snapshot.fits") + ": Input/output error");
    // The failed snapshot must leave nothing behind, neither the target file nor a partial one
    // under another name.
    EXPECT_TRUE(zorvtest::FolderEntries(f.Dir.file("caps")).empty());
}

TEST(CaptureControl, SnapshotOfALostWriteIsAnError) {
    // The filter names the other suite and does not match this one, so the inner run cannot start
    // this test again.
    EXPECT_TRUE(zorvtest::InnerRunPassed(zorvtest::RunSelfWithFailingFsync("CaptureControlFailingFsync.*")));
}

TEST(CaptureControl, ObjectFieldsCopyEachOtherWithoutEcho) {
    Fixture f;
    // Two text fields whose change events fire on every new text, as the window's do.
    std::string texts[2];
    int writes[2] = {0, 0};
    f.Capture.ObjectEditChange(ofToolbar, "M31"); // no fields bound yet: nothing happens
    // Stands in for the window: a new text calls ObjectEditChange from inside the copy, as a real
    // change event would. Writes are counted before the equality test, so even an echo carrying
    // the same text would show up.
    f.Capture.SetObjectFieldText = [&](TObjectField Field, const std::string& Text) {
        ++writes[Field];
        if (texts[Field] == Text) return;
        texts[Field] = Text;
        f.Capture.ObjectEditChange(Field, Text);
    };
    EXPECT_EQ(writes[0] + writes[1], 0);

    f.Capture.ObjectEditChange(ofToolbar, "M 42");
    EXPECT_EQ(texts[ofTarget], "M 42");
    EXPECT_EQ(writes[ofToolbar], 0); // the copy did not echo back
    f.Capture.ObjectEditChange(ofTarget, "NGC 7000");
    EXPECT_EQ(texts[ofToolbar], "NGC 7000");
    // The one write is the copy of "M 42" made earlier. An echo of "NGC 7000" back into the target
    // field would make it two.
    EXPECT_EQ(writes[ofTarget], 1);

    // A copy that fails leaves the fields coupled for the next change.
    f.Capture.SetObjectFieldText = [](TObjectField, const std::string&) { throw std::runtime_error("gone"); };
    // The exception reaches the caller, but whatever blocks the echo must be released on the way
    // out. If it stayed set, the next change would copy nothing and calls would be 0.
    EXPECT_THROW(f.Capture.ObjectEditChange(ofToolbar, "x"), std::runtime_error);
    int calls = 0;
    f.Capture.SetObjectFieldText = [&](TObjectField, const std::string&) { ++calls; };
    f.Capture.ObjectEditChange(ofToolbar, "IC 434");
    EXPECT_EQ(calls, 1);
}

TEST(MastersControl, FileNames) {
    TQXFrame m;
    m.SetSize(4144, 2822, 1);
    m.Exposure = 120;
    m.Gain = 100;
    m.BinX = 1;
    m.Temperature = -10;
    const TDateTime t = EncodeDateTime(2025, 3, 14, 22, 15, 30);
    // A known temperature is appended as the last part, after the time. Whole seconds of exposure
    // are written without decimals.
    EXPECT_EQ(TMastersControl::MasterFileName(false, m, t),
              "master_dark_120s_g100_bin1_4144x2822_20250314_221530_-10C.fits");
    // NaN stands for an unknown temperature and drops that part of the name. The exposure of
    // 0.0015 s is rounded to three decimals, giving 0.002.
    m.Temperature = std::numeric_limits<double>::quiet_NaN();
    m.Exposure = 0.0015;
    EXPECT_EQ(TMastersControl::MasterFileName(true, m, t),
              "master_flat_0.002s_g100_bin1_4144x2822_20250314_221530.fits");
    // Blanks are trimmed and the slash already present is not doubled.
    EXPECT_EQ(TMastersControl::MastersFolder(" /data/x/ "), "/data/x/Masters/");
    EXPECT_THROW(TMastersControl::MastersFolder(" "), Exception);
}

TEST(MastersControl, DarkBuildStateMachine) {
    Fixture f;
    f.Masters.Fields.CalibCount = 3;
    // Declining the question must leave the control idle. The argument false asks for a dark and
    // true for a flat.
    f.Host.ConfirmAnswer = false;
    f.Masters.MakeMasterClick(false);
    EXPECT_FALSE(f.Masters.Building());
    ASSERT_EQ(f.Host.Dialogs.size(), 1u);
    EXPECT_EQ(f.Host.Dialogs[0].Caption, "Create dark");
    EXPECT_EQ(
        f.Host.Dialogs[0].Text,
        "Cover the telescope (cap) – the dark is captured with the same exposure, gain and temperature as "
        "the light frames.\r\n\r\nContinue?");
    f.Host.ConfirmAnswer = true;
    f.Masters.MakeMasterClick(false);
    ASSERT_TRUE(f.Masters.Building());
    EXPECT_EQ(f.Host.LogLines.back(), "Creating master dark from 3 frames…");
    EXPECT_TRUE(f.Link.Running);
    EXPECT_EQ(f.Masters.Faces().DarkCaption, "In progress…");
    EXPECT_EQ(f.Masters.Faces().FlatCaption, "Create flat");
    EXPECT_FALSE(f.Masters.Faces().MakeEnabled);
    EXPECT_FALSE(f.Masters.Faces().CalibControlsEnabled);
    EXPECT_TRUE(StartsWith(f.Masters.Faces().Status, "Creating dark: 0 / 3\r\nDark: –"));
    // A second build, a capture and the switches wait for this one.
    const size_t confirms = size_t(f.Host.Confirms);
    f.Masters.MakeMasterClick(true);
    EXPECT_EQ(size_t(f.Host.Confirms), confirms);
    f.Capture.StartCapture();
    EXPECT_FALSE(f.Capture.IsCapturing());
    EXPECT_EQ(f.Host.Dialogs.back().Text, "A master is being created – wait until it is finished.");

    TQXFrame fr;
    for (uint16_t v : {10, 11, 11}) {
        Fill(fr, 6, 4, v);
        f.Link.Deliver(fr);
    }
    // Delivering frames only collects them. The test plays the window's part here: it sees that
    // the build is complete and calls FinishMaster, which saves the master, loads it and ends the
    // build.
    ASSERT_TRUE(f.Capture.MasterComplete());
    f.Capture.FinishMaster();
    EXPECT_FALSE(f.Masters.Building());
    const std::string folder = f.Dir.file("caps") + "/Masters/";
    ASSERT_TRUE(StartsWith(f.Host.LogLines.back(),
                           "Master dark (3 frames) saved: " + folder + "master_dark_2s_g100_bin1_6x4_"))
        << f.Host.LogLines.back();
    // The name contains the time of creation, so the path is cut out of the log line and not
    // composed by the test.
    const std::string path =
        f.Host.LogLines.back().substr(std::string("Master dark (3 frames) saved: ").size());
    EXPECT_EQ(ReadFitsKeyword(path, "IMAGETYP"), "Dark Frame");
    // In a master, FRAMENO holds the number of frames combined, not a position in a sequence.
    EXPECT_EQ(ReadFitsKeyword(path, "FRAMENO"), "3");
    EXPECT_TRUE(f.Masters.Fields.UseDark);
    EXPECT_TRUE(f.Masters.Faces().UseDark);
    EXPECT_TRUE(f.Host.Cal.HasDark());
    EXPECT_TRUE(StartsWith(f.Masters.Faces().Status, "Dark: master_dark_2s"));
    EXPECT_EQ(f.Masters.Faces().DarkCaption, "Create dark");
    EXPECT_TRUE(f.Masters.Faces().MakeEnabled);
}

TEST(MastersControl, FlatIsDarkSubtractedAndSwitchesComeBack) {
    Fixture f;
    TQXFrame dark;
    Fill(dark, 4, 2, 100);
    // One sample differs, so the subtraction can be told apart from a plain average. The other
    // seven stay at 100, which is also the pedestal; the mean of the dark would be 125.
    dark.Data[0] = 300;
    f.Host.Cal.SetDark(&dark, "d.fits");
    // The switch is off, yet the dark is still subtracted from the flat: for the build it matters
    // that a dark is loaded, not that it is in use.
    f.Masters.Fields.UseDark = false;
    f.Masters.Fields.CalibCount = 2;
    f.Masters.MakeMasterClick(true);
    EXPECT_NE(f.Host.Dialogs.back().Text.find("If a dark is loaded, it will be subtracted from the flat."),
              std::string::npos);
    ASSERT_TRUE(f.Masters.Building());
    TQXFrame fr;
    for (uint16_t v : {1000, 1003}) {
        Fill(fr, 4, 2, v);
        f.Link.Deliver(fr);
    }
    f.Capture.FinishMaster();
    EXPECT_FALSE(f.Masters.Fields.UseDark); // back to off
    EXPECT_TRUE(f.Masters.Fields.UseFlat);
    EXPECT_TRUE(f.Host.Cal.HasFlat());
    // Pedestal 100: sample 0 is 1000 - 300 + 100 = 800 and 803, the rest 1000 and 1003: means
    // 801.5 -> 802 and 1001.5 -> 1002 (halves to even).
    const std::string line = f.Host.LogLines.back();
    // The path begins after the first ": " of the log line. Reading the file back checks what was
    // written, not just the master in memory.
    const std::string path = line.substr(line.find(": ") + 2);
    TQXFrame back;
    LoadImageFile(path, back);
    EXPECT_EQ(back.Data[0], 802);
    EXPECT_EQ(back.Data[1], 1002);
    EXPECT_EQ(ReadFitsKeyword(path, "IMAGETYP"), "Flat Field");
}

TEST(MastersControl, RefusalsFailuresAndSwitches) {
    Fixture f;
    f.Masters.Fields.CalibCount = 2;
    // Busy: the reasons in turn.
    f.Host.OtherJob = "Sensor analysis is running – stop it first.";
    f.Masters.MakeMasterClick(false);
    EXPECT_EQ(f.Host.Dialogs.back().Text, "Sensor analysis is running – stop it first.");
    f.Host.OtherJob.clear();
    f.Host.Sequence = true;
    f.Masters.MakeMasterClick(false);
    EXPECT_EQ(f.Host.Dialogs.back().Text, "A sequence is running – stop it first.");
    f.Host.Sequence = false;
    f.Capture.StartCapture();
    f.Masters.MakeMasterClick(false);
    EXPECT_EQ(f.Host.Dialogs.back().Text, "Capture is running – stop it first.");
    // The session has to be fully gone, not just asked to stop, before a master can be started
    // below.
    f.Capture.StopCapture();
    f.RunTimerUntilStopped();
    // All three refusals come before the question to the user, so none was asked.
    EXPECT_EQ(f.Host.Confirms, 0);

    // A size change: no master, switches restored.
    f.Masters.MakeMasterClick(false);
    TQXFrame fr;
    Fill(fr, 4, 4, 5);
    f.Link.Deliver(fr);
    Fill(fr, 4, 2, 5);
    f.Link.Deliver(fr);
    // A build that failed also reports complete. Otherwise FinishMaster would not be reached and
    // the controls would stay locked.
    ASSERT_TRUE(f.Capture.MasterComplete());
    f.Capture.FinishMaster();
    EXPECT_EQ(f.Host.LogLines.back(), "Creating the master failed: frame size changed during creation");
    EXPECT_FALSE(f.Host.Cal.HasDark());

    // A blank folder: the master is not saved but still taken in.
    f.Capture.Fields.Folder = " ";
    f.Masters.MakeMasterClick(false);
    Fill(fr, 4, 4, 5);
    // Frames are counted per delivery, so the same frame sent twice meets the count of 2.
    f.Link.Deliver(fr);
    f.Link.Deliver(fr);
    f.Capture.FinishMaster();
    // Here the missing folder ends up in the log, while the capture and snapshot buttons show it
    // in a dialog.
    EXPECT_EQ(f.Host.LogLines.back(), "Saving the master failed: Enter a folder for captures.");
    EXPECT_TRUE(f.Host.Cal.HasDark());
    EXPECT_TRUE(f.Masters.Fields.UseDark);

    // Switches without a master go off again.
    f.Masters.ClearMastersClick();
    EXPECT_EQ(f.Host.LogLines.back(), "Calibration cleared.");
    EXPECT_FALSE(f.Masters.Fields.UseDark);
    f.Masters.Fields.UseDark = true;
    f.Masters.Fields.UseFlat = true;
    // Both switches are checked in one call, the dark first, so the dark's line is the last but
    // one in the log.
    f.Masters.UseCalibChange();
    EXPECT_EQ(f.Host.LogLines[f.Host.LogLines.size() - 2], "No dark is loaded.");
    EXPECT_EQ(f.Host.LogLines.back(), "No flat is loaded.");
    EXPECT_FALSE(f.Masters.Fields.UseDark || f.Masters.Fields.UseFlat);
}

TEST(MastersControl, LoadingMasters) {
    Fixture f;
    f.Capture.Fields.Folder = " /data/caps ";
    f.Masters.LoadMasterClick(false); // cancelled
    // The dialog opens in the Masters folder below the trimmed capture folder, here without the
    // trailing slash that MastersFolder returns.
    EXPECT_EQ(f.Host.LastOpenDir, "/data/caps/Masters");
    zorvtest::WriteFileBytes(f.Dir.file("junk.fits"), "not a FITS file at all");
    TQXFrame m;
    Fill(m, 6, 4, 50);
    WriteFitsFrame(f.Dir.file("good.fits"), m, TFitsMeta());
    const std::string good = zorvtest::ReadFileBytes(f.Dir.file("good.fits"));
    // FITS pads its data to blocks of 2880 bytes. The 6 x 4 frame has 48 bytes of samples in one
    // block, so the cut keeps the whole header and 20 of those bytes, or 10 of 24 samples.
    zorvtest::WriteFileBytes(f.Dir.file("cut.fits"), good.substr(0, good.size() - 2880 + 20));
    // Three different failures, a wrong format, truncated data and an absent file, must all end in
    // one dialog and leave the calibration without a dark.
    for (const char* bad : {"junk.fits", "cut.fits", "missing.fits"}) {
        f.Host.Dialogs.clear();
        f.Masters.LoadMasterFile(false, f.Dir.file(bad));
        ASSERT_EQ(f.Host.Dialogs.size(), 1u) << bad;
        EXPECT_EQ(f.Host.Dialogs[0].Caption, "Calibration");
        EXPECT_TRUE(StartsWith(f.Host.Dialogs[0].Text, "The file cannot be loaded:\r\n"))
            << f.Host.Dialogs[0].Text;
        EXPECT_FALSE(f.Host.Cal.HasDark());
    }
    f.Host.FileAnswer = f.Dir.file("good.fits");
    f.Masters.LoadMasterClick(true);
    EXPECT_EQ(f.Host.LogLines.back(), "Master flat loaded: " + f.Dir.file("good.fits") + " (6 × 4)");
    EXPECT_TRUE(f.Host.Cal.HasFlat());
    EXPECT_TRUE(f.Masters.Fields.UseFlat);
    // The status shows the bare file name, while the log line gives the full path.
    EXPECT_NE(f.Masters.Faces().Status.find("Flat: good.fits"), std::string::npos);
}
