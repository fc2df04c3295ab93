// The whole window without a camera: "-monostack" opens the mono stack-from-files dialog on the
// timer with the folder's frames loaded, its Stack button ends in the result shown through the
// preview with the section's save buttons enabled, and the menu's "Color from LRGB files…" opens
// the colour dialog beside it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QTableWidget>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "../../processing/files/FilesFixtures.h"
#include "../../processing/planet/PlanetFixtures.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "files/uCaptureSidecar.h"
#include "uCameraWorker.h"
#include "uCaptureSections.h"
#include "uCaptureSession.h"
#include "uFileStackBinding.h"
#include "uFitsReader.h"
#include "uFileStackDlg.h"
#include "uFlatCtrls.h"
#include "uMainMenuBar.h"
#include "uStackSection.h"

// Two end-to-end runs of the main window, each starting from files the test writes itself, so the
// expected results are known in advance. The command line picks the dialog, and every later step
// waits by pumping events until a condition holds or a time limit passes. Control goes from the
// dialog's Stack button through its model's job to the frames held by the stack control, which the
// preview then shows by address. The settings folder has to be in the environment before the
// window is built, and a dialog has to report no running job before its result is read.
TEST(FileStackWindowGui, MonoStackFromTheCommandLineEndsInThePreview) {
    using namespace filestacktest;
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::TempDir lights;
    {
        TFastSimCamera cam;
        const auto field = MakeField(120, 5);
        TQXFrame f;
        // Three files, each rendered with its own pair of arguments: 0 and 0, 2 and 1.5, 4 and 3.
        // The row count and the "3 files…" log line checked below depend on this number.
        for (int i = 0; i < 3; ++i) {
            RenderFrame(cam, field, 2.0 * i, 1.5 * i, f);
            WriteFrame(lights.file("light_" + std::to_string(i) + ".fits"), f, "L", 30, 30 * i);
        }
    }
    TfrmMain w({"-monostack", lights.path().string()});
    w.resize(1400, 900);
    w.show();
    TFileStackBinding* b = w.FileStackBinding();
    ASSERT_NE(b, nullptr);
    // The dialog does not exist yet when show() returns, so its pointer stays null until the event
    // loop has run for a while. The reference below may only be taken after this wait.
    ASSERT_TRUE(wintest::Pump([&] { return b->Dialog(1) != nullptr; }, 10000));
    TFileStackDlg& d = *b->Dialog(1);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowTitle().toStdString(), "Mono stack from files (all frames into one stack)");
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning() && d.btnStack->isEnabled(); }, 60000))
        << d.lblState->text().toStdString();
    EXPECT_EQ(d.sgFiles->rowCount(), 3);

    d.btnStack->Click();
    TLiveStackControl& stack = w.StackBinding()->Control;
    // The wait ends when the job ends, whether or not it succeeded. The width check after it tells
    // the two apart and prints the window's log on failure.
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning(); }, 120000));
    ASSERT_EQ(stack.Frames().FilesRaw.Width, kW) << w.LogView()->toPlainText().toStdString();
    // Addresses are compared, not pixels: the preview must display the control's own FilesView
    // object.
    EXPECT_EQ(w.StackBinding()->Preview.DisplayedFrame(), &stack.Frames().FilesView);
    const std::string log = w.LogView()->toPlainText().toStdString();
    EXPECT_NE(log.find("Mono stack from files: 3 files…"), std::string::npos) << log;
    EXPECT_NE(log.find("Mono stack from files: stacked, save it"), std::string::npos) << log;
    ASSERT_TRUE(wintest::Pump([&] { return stack.Faces().SaveEnabled; }, 5000));
    // The colour dialog must not exist yet, otherwise finding it after the menu action would prove
    // nothing.
    EXPECT_EQ(b->Dialog(0), nullptr);

    auto* bar = w.findChild<TMainMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->Item(59), nullptr);
    EXPECT_TRUE(bar->Item(59)->isEnabled());
    // No wait follows, so the action has to create the dialog before trigger() returns.
    bar->Item(59)->trigger();
    ASSERT_NE(b->Dialog(0), nullptr);
    EXPECT_TRUE(b->Dialog(0)->isVisible());
    EXPECT_EQ(b->Dialog(0)->objectName().toStdString(), "FileStackDlg");
    d.close();
    b->Dialog(0)->close();
}

// A video captured by the program itself (SER and its settings file), stacked from files while the
// simulator runs live: the result stays in the preview over the live frames, "Show stack" takes it
// away and brings it back, and the saved FITS carries the video's exposure, gain, offset, sub-frame
// and the number of frames stacked.
TEST(FileStackWindowGui, PlanetaryStackOfACapturedVideoIsShownAndKeepsTheVideosValues) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::TempDir caps;
    std::string video;
    {
        TCaptureSettings cs;
        cs.Format = 1;
        cs.Folder = caps.path().string();
        cs.SubfolderTemplate = "";
        cs.FileTemplate = "jupiter";
        TCaptureSession session(cs);
        planettest::TScene scene;
        for (int i = 0; i < 24; ++i) {
            TQXFrame f;
            // The remainders vary the arguments with periods 5, 3 and 4, so no combination repeats
            // within 24 frames. Frame 7, for example, gets 1.4, -0.4 and 1.35.
            planettest::MakeFrame(f, scene, 160, 120, 0.7 * (i % 5), -0.4 * (i % 3), 1.2 + 0.05 * (i % 4), {},
                                  255, 0.004, uint32_t(i + 1));
            f.MaxADU = 255;
            // These values come back at the end as keywords of the saved FITS, so a change here
            // needs the same change there.
            f.Exposure = 0.1;
            f.Gain = 100;
            f.Offset = 20;
            f.StartX = 798;
            f.StartY = 402;
            ASSERT_TRUE(session.Consume(f));
        }
        // The session is stopped before the folder is searched, because both the video and its
        // settings file are expected on disk from here on.
        session.Stop();
        for (const auto& e : std::filesystem::directory_iterator(caps.path()))
            if (e.path().extension() == ".ser") video = e.path().string();
        ASSERT_FALSE(video.empty());
        ASSERT_TRUE(std::filesystem::exists(CaptureSidecarName(video)));
    }
    TfrmMain w({"-connect", "sim", "-live", "-planetstack", video});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(wintest::Pump([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
        << w.LogView()->toPlainText().toStdString();
    TFileStackBinding* b = w.FileStackBinding();
    ASSERT_TRUE(wintest::Pump([&] { return b->Dialog(2) != nullptr; }, 10000));
    TFileStackDlg& d = *b->Dialog(2);
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning() && d.btnStack->isEnabled(); }, 60000))
        << d.lblState->text().toStdString();
    d.btnStack->Click();
    TStackBinding& sb = *w.StackBinding();
    TLiveStackControl& stack = sb.Control;
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning(); }, 120000));
    ASSERT_GE(stack.Frames().FilesRaw.Width, 1) << w.LogView()->toPlainText().toStdString();
    ASSERT_TRUE(w.Controller().FCamWorker->IsRunning());

    // Live frames keep coming; the stack stays on screen.
    const int64_t frames = w.Controller().FCamWorker->FrameCount();
    // Three more frames must arrive after the stack is shown, so the next check proves that live
    // frames do not replace it.
    ASSERT_TRUE(wintest::Pump([&] { return w.Controller().FCamWorker->FrameCount() >= frames + 3; }, 30000));
    EXPECT_EQ(sb.Preview.DisplayedFrame(), &stack.Frames().FilesView);
    ASSERT_TRUE(sb.View && sb.View->chkStackView);
    EXPECT_TRUE(sb.View->chkStackView->isChecked());
    sb.View->chkStackView->click();
    // Hiding the stack may take effect later, so it is waited for; the second click is checked at
    // once and must restore the stack before click() returns.
    ASSERT_TRUE(wintest::Pump([&] { return sb.Preview.DisplayedFrame() != &stack.Frames().FilesView; }, 10000));
    sb.View->chkStackView->click();
    EXPECT_EQ(sb.Preview.DisplayedFrame(), &stack.Frames().FilesView);

    // Saved with the Capture panel's button of the section.
    w.CaptureBinding()->Capture.Fields.Folder = caps.path().string() + "/out";
    ASSERT_TRUE(wintest::Pump([&] { return sb.View->btnStackSave->isEnabled(); }, 5000));
    QTest::mouseClick(sb.View->btnStackSave, Qt::LeftButton);
    std::string saved;
    ASSERT_TRUE(wintest::Pump(
        [&] {
            // With the error code, a folder that does not exist yet gives an empty loop instead of
            // an exception, so polling can start before the save has created it.
            std::error_code ec;
            for (const auto& e : std::filesystem::recursive_directory_iterator(caps.path() / "out", ec))
                if (e.path().extension() == ".fits") saved = e.path().string();
            return !saved.empty();
        },
        10000))
        << w.LogView()->toPlainText().toStdString();
    EXPECT_EQ(std::stod(ReadFitsKeyword(saved, "EXPTIME")), 0.1);
    EXPECT_EQ(ReadFitsKeyword(saved, "GAIN"), "100");
    EXPECT_EQ(ReadFitsKeyword(saved, "OFFSET"), "20");
    EXPECT_EQ(ReadFitsKeyword(saved, "XORGSUBF"), "798");
    // The number of frames used is not fixed, only that it is at least one. The total exposure
    // must agree with it: a count of 12 needs 12 × 0.1 = 1.2 s.
    const int count = std::stoi(ReadFitsKeyword(saved, "STACKCNT"));
    EXPECT_GE(count, 1);
    EXPECT_NEAR(std::stod(ReadFitsKeyword(saved, "TOTALEXP")), 0.1 * count, 1e-6);
    d.close();
    EXPECT_TRUE(w.close());
    // The variable belongs to the whole process, and the folder it names is removed when cfg goes
    // out of scope.
    unsetenv("ZORV_CONFIG_DIR");
}
