/*
 * Drives the model behind the multi-camera dialog without a window, against scripted Alpaca
 * servers on the local machine. StartClick starts a run in the background, and the run hands its
 * log lines and its end to the GUI through two queue hooks. THeldGui takes over these hooks and
 * only notes the calls, so a test decides when the GUI side goes on: attach, start, wait for
 * Finished, then call RunFinished. Until that last call the run's own lines are not in LogLines.
 * The remaining tests cover stored settings, the checks before a start and the Czech plural forms.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "MultiCamFixture.h"
#include "TestSupport.h"
#include "uIniFiles.h"
#include "uMultiCamDialogModel.h"
#include "uTranslate.h"

using namespace multicamtest;

namespace {

// Holds the "GUI thread": the run's queued calls are only noted, and run when the test says.
struct THeldGui {
    TEvent Finished{true, false};
    // Atomic because the run raises it from its own side while the test thread reads it.
    std::atomic<int> Flushes{0};
    // Must be called before StartClick, or early calls would miss the hooks. They capture this
    // object, so it has to stay alive until the run has made its last call.
    void Attach(TMultiCamDialogModel& M) {
        M.QueueFlushLog = [this] { ++Flushes; };
        M.QueueRunFinished = [this] { Finished.Set(); };
    }
};

bool HasLine(const TMultiCamDialogModel& M, const std::string& Part) {
    for (const auto& l : M.LogLines)
        if (l.find(Part) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(MultiCamDialogModel, SettingsDefaultsClampsAndCameraLines) {
    zorvtest::TempDir dir;
    const std::string cfg = dir.file("z.cfg");
    {
        TMultiCamDialogModel m(cfg, "/data/MultiCam");
        EXPECT_EQ(m.Cameras, "A=127.0.0.1:11111/0\nB=127.0.0.1:11111/1");
        EXPECT_EQ(m.Folder, "/data/MultiCam");
        EXPECT_EQ(m.Count, 10);
        EXPECT_EQ(m.Exposure, 1);
        EXPECT_EQ(m.Prefix, "multi");
        // Blanks, CRLF ends and empty lines are cleaned away on saving. The file keeps the cameras
        // on one line joined by semicolons, and loading turns them back into one camera per line.
        m.Cameras = "  A=h1:1/0 \r\n\r\nB=h2;C=h3\n";
        m.Dark = true;
        m.Folder = dir.file("frames");
        ASSERT_TRUE(m.FormCloseQuery());
    }
    {
        TQxMemIniFile ini(cfg);
        EXPECT_EQ(ini.ReadString("MultiCam", "Cameras", ""), "A=h1:1/0;B=h2;C=h3");
        TMultiCamDialogModel m(cfg, "/elsewhere");
        EXPECT_EQ(m.Cameras, "A=h1:1/0\nB=h2\nC=h3");
        EXPECT_TRUE(m.Dark);
        EXPECT_EQ(m.Folder, dir.file("frames")); // the file's folder wins over the given one
    }
    // Stored values the spin edits would not take are held to their limits.
    const struct {
        const char* Exposure;
        int32_t Count;
        double WantExposure;
        int32_t WantCount;
    } clamps[] = {{"nan", 0, 1, 1}, {"-5", -3, 0, 1}, {"99999", 20000, 3600, 10000}};
    // Each round overwrites the two values and loads a new model. Text that is not a number falls
    // back to the default exposure 1, while numbers out of range go to the nearest limit: -5
    // becomes 0 and 99999 becomes 3600; a count of 20000 becomes 10000.
    for (const auto& c : clamps) {
        TQxMemIniFile ini(cfg);
        ini.WriteString("MultiCam", "Exposure", c.Exposure);
        ini.WriteInteger("MultiCam", "Count", c.Count);
        ini.UpdateFile();
        TMultiCamDialogModel m(cfg, "");
        EXPECT_EQ(m.Exposure, c.WantExposure) << c.Exposure;
        EXPECT_EQ(m.Count, c.WantCount) << c.Count;
    }
    // With no configuration file the given folder is taken and the camera list stays empty, unlike
    // the two example cameras that a missing entry in a named file produces.
    TMultiCamDialogModel none("", "/given");
    EXPECT_EQ(none.Folder, "/given");
    EXPECT_TRUE(none.Cameras.empty());
}

TEST(MultiCamDialogModel, StartChecksItsInputs) {
    TMultiCamDialogModel m("", "");
    m.Cameras = "";
    m.StartClick();
    m.Cameras = "A=h";
    m.StartClick();
    // IDs are compared without regard to case, so "a" and "A" clash. The message names the later
    // one.
    m.Cameras = "a=h;A=h";
    m.Folder = "/tmp";
    m.StartClick();
    // Each refused start adds exactly one line, for the first check that fails: cameras given,
    // then the folder, then the camera list itself.
    ASSERT_EQ(m.LogLines.size(), 3u);
    EXPECT_EQ(m.LogLines[0], "Cameras: no camera given");
    EXPECT_EQ(m.LogLines[1], "Choose the common folder of the frames.");
    EXPECT_EQ(m.LogLines[2], "Cameras: camera ID \"A\" used twice");
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(m.FormCloseQuery());
}

TEST(MultiCamDialogModel, RunEndsWhileTheGuiIsHeldAndItsLinesArriveInOrder) {
    zorvtest::TempDir dir;
    TServers servers(2);
    TMultiCamDialogModel m(dir.file("z.cfg"), dir.path().string());
    THeldGui gui;
    gui.Attach(m);
    m.Cameras = servers.SpecText();
    m.Exposure = 0;
    m.Count = 10;
    // A prefix of blanks counts as empty, and the files fall back to "multi", as the file name
    // checked at the end shows.
    m.Prefix = "  ";
    m.StartClick();
    ASSERT_TRUE(m.Running());
    const TMultiCamControlStates run = m.States();
    EXPECT_FALSE(run.StartEnabled || run.CloseEnabled || run.InputsEnabled);
    EXPECT_TRUE(run.StopEnabled && run.CamerasReadOnly);
    EXPECT_FALSE(m.FormCloseQuery());
    m.StartClick(); // a second Start while running does nothing
    // Had the second start been taken or logged, its line would now be the last one.
    EXPECT_EQ(m.LogLines.back(), "Synchronized sequence: 2 cameras, 10 frames each.");
    ASSERT_TRUE(gui.Finished.WaitFor(60000));
    EXPECT_EQ(m.LogLines.size(), 1u); // nothing reached the log while the GUI was held
    EXPECT_GT(gui.Flushes.load(), 0);
    // Plays the part of the GUI thread. This call brings the waiting lines into LogLines, appends
    // the closing line and makes a new start possible.
    m.RunFinished();
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(m.States().StartEnabled);
    EXPECT_EQ(m.LogLines.back().rfind("Done: 20 files, start spread at most ", 0), 0u) << m.LogLines.back();
    // Stamped lines in the order the run wrote them.
    ASSERT_GE(m.LogLines.size(), 16u);
    // The stamp has a colon at index 2 and a blank at index 8, as in "12:34:56 ". Index 0 is the
    // dialog's own line without a stamp, four lines on the connections follow, and the ten frames
    // stand at 5 to 14.
    EXPECT_EQ(m.LogLines[1].size() > 9 && m.LogLines[1][2] == ':' && m.LogLines[1][8] == ' ', true);
    EXPECT_NE(m.LogLines[1].find("A: connecting"), std::string::npos);
    EXPECT_NE(m.LogLines[5].find("frame 1 / 10"), std::string::npos);
    EXPECT_NE(m.LogLines[14].find("frame 10 / 10"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.file("multi_B_0010.fits")));
    EXPECT_TRUE(m.FormCloseQuery());
}

TEST(MultiCamDialogModel, StopThenCloseAndDestroyDuringARun) {
    zorvtest::TempDir dir;
    TServers servers(2);
    // The second camera never reports an image, so the run is still waiting when the stop comes
    // and cannot end normally before it.
    servers[1].SetValue(Cam("imageready"), false);
    {
        TMultiCamDialogModel m("", dir.path().string());
        THeldGui gui;
        gui.Attach(m);
        m.Cameras = servers.SpecText();
        m.Exposure = 0;
        m.StartClick();
        EXPECT_FALSE(m.FormCloseQuery());
        m.StopClick();
        EXPECT_EQ(m.LogLines.back(), "Stopping after the running exposure…");
        ASSERT_TRUE(gui.Finished.WaitFor(60000));
        m.RunFinished();
        EXPECT_TRUE(HasLine(m, "Sequence ended: ")) << m.LogLines.back();
        EXPECT_TRUE(m.FormCloseQuery());
    }
    // A dialog freed during a run stops it and waits for it.
    auto m = std::make_unique<TMultiCamDialogModel>("", dir.path().string());
    m->Cameras = servers.SpecText();
    m->Exposure = 0;
    m->StartClick();
    ASSERT_TRUE(m->Running());
    // Waits up to 20 s until the second camera has an exposure request, so that the model is
    // destroyed in the middle of a frame and not while still connecting.
    for (int i = 0; i < 4000 && servers[1].RequestsOf("startexposure").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.reset();
    EXPECT_GE(servers[1].RequestsOf("abortexposure").size(), 1u);
}

// A line with two counts takes each count's own plural form: Czech has three (1, 2–4, 5 and more).
TEST(MultiCamDialogModel, CountsTakeTheirCzechPluralForms) {
    struct Case {
        int cameras, frames;
        const char* start; // the dialog's first line
        const char* run;   // the run's last line, before its spread
        const char* done;  // the dialog's line at the end, before its spread
    };
    // The files are cameras times frames, so 1, 4 and 25 files reach the three plural forms, as do
    // 1, 2 and 5 cameras and frames.
    const Case cases[] = {
        {1, 1, "Synchronizovaná série: 1 kamera, po 1 snímku.", "synchronizovaná série: 1 snímek, 1 soubor,",
         "Hotovo: 1 soubor,"},
        {2, 2, "Synchronizovaná série: 2 kamery, po 2 snímcích.",
         "synchronizovaná série: 2 snímky, 4 soubory,", "Hotovo: 4 soubory,"},
        {5, 5, "Synchronizovaná série: 5 kamer, po 5 snímcích.",
         "synchronizovaná série: 5 snímků, 25 souborů,", "Hotovo: 25 souborů,"},
    };
    SetLanguage("cs", "ZorvCapture", "");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.start);
        zorvtest::TempDir dir;
        TServers servers(k.cameras);
        TMultiCamDialogModel m(dir.file("z.cfg"), dir.path().string());
        THeldGui gui;
        gui.Attach(m);
        m.Cameras = servers.SpecText();
        m.Exposure = 0;
        m.Count = k.frames;
        m.StartClick();
        ASSERT_FALSE(m.LogLines.empty());
        EXPECT_EQ(m.LogLines.back(), k.start);
        ASSERT_TRUE(gui.Finished.WaitFor(60000));
        m.RunFinished();
        // The run's summary comes just before the dialog's closing line, so a failure prints the
        // last line but one.
        EXPECT_TRUE(HasLine(m, k.run)) << m.LogLines[m.LogLines.size() - 2];
        EXPECT_EQ(m.LogLines.back().rfind(k.done, 0), 0u) << m.LogLines.back();
    }
    // The language outlives this test, and other tests compare English texts.
    SetLanguage("en", "ZorvCapture", "");
}
