// The whole window on the built-in simulator: the toolbar's stack button starts a live stack, the
// window's timer shows its result through the preview while the camera's frames keep arriving
// in their own frame, Save FITS writes the stack, and the section's button stops it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "UiSupport.h"
#include "fMain.h"
#include "uCaptureSections.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uStackSection.h"

namespace {

// Works the main window in real time: the test acts on a widget, then lets Qt handle events until
// a condition holds or a limit in milliseconds passes. The steps depend on their order: first
// camera frame, capture folder, start, stack on display, save, stop. Pump does the waiting and
// tests the condition before the clock, so one that already holds passes without handling events,
// and one met by a slow last round still counts.
bool Pump(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST(StackSectionWindowGui, ToolbarButtonStacksTheSimulatorIntoThePreview) {
    uitest::App();
    zorvtest::TempDir cfg;
    // Set before the window exists, so that its settings live in the temporary folder; the inner
    // block destroys the window before the variable and both folders go.
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::TempDir caps;
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        TMainController& c = w.Controller();
        ASSERT_TRUE(Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        TStackBinding* b = w.StackBinding();
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->View);
        w.CaptureBinding()->Capture.Fields.Folder = caps.path().string();
        w.CaptureBinding()->Capture.Fields.Target = "M 42";
        // With no subfolder template the file lands directly in the capture folder, where the log
        // check and the non-recursive listing below look for it.
        w.CaptureBinding()->Capture.Fields.SubTemplate.clear();
        auto* tool = w.findChild<TFlatSpeed*>("btn_stack");
        ASSERT_NE(tool, nullptr);
        ASSERT_TRUE(Pump([&] { return tool->isEnabled(); }, 30000));
        tool->Click();
        // Checked without pumping: the click itself must create the stacker.
        ASSERT_NE(b->Control.Stacker(), nullptr);
        EXPECT_EQ(tool->Caption(), "Stop LiveStack");
        EXPECT_TRUE(b->View->chkStackView->isChecked());

        // The stack's result is what the preview shows; the camera's frames stay in the live frame.
        TStackFrames& fr = b->Control.Frames();
        // The width tells that a result has arrived, the pointer that the preview is showing it.
        ASSERT_TRUE(Pump([&] { return fr.StackView.Width >= 1 && c.FDisplayFrame == &fr.StackView; }, 120000))
            << w.LogView()->toPlainText().toStdString();
        const int64_t frameNo = c.FLiveFrame->FrameNo;
        ASSERT_TRUE(Pump([&] { return c.FLiveFrame->FrameNo > frameNo; }, 60000));
        // Checked again after a newer camera frame, which must not have taken the preview back
        // from the stack.
        EXPECT_EQ(c.FDisplayFrame, &fr.StackView);
        EXPECT_NE(c.FLiveFrame.get(), &fr.StackView);
        // The label may lag behind the picture, so it gets up to 5 s.
        EXPECT_TRUE(Pump([&] { return b->View->lblStack->text().startsWith("Frames "); }, 5000))
            << b->View->lblStack->text().toStdString();

        // A real mouse event, unlike Click() on the toolbar button: a disabled button would ignore
        // it and the log check would fail.
        QTest::mouseClick(b->View->btnStackSave, Qt::LeftButton);
        const std::string log = w.LogView()->toPlainText().toStdString();
        // Folder, then target with its space kept, then "_stack_"; the rest of the name is left
        // open.
        EXPECT_NE(log.find("saved as 32-bit FITS: " + caps.path().string() + "/M 42_stack_"),
                  std::string::npos)
            << log;
        // The log only claims a file; this looks for one on disk.
        bool fits = false;
        for (const auto& e : std::filesystem::directory_iterator(caps.path()))
            fits = fits || e.path().extension() == ".fits";
        EXPECT_TRUE(fits);

        QApplication::processEvents();
        const QString dir = QStringLiteral(ZORV_BINARY_DIR "/screenshots");
        std::filesystem::create_directories(dir.toStdString());
        EXPECT_TRUE(w.grab().toImage().save(dir + "/main-live-stack.png"));

        // Started from the toolbar but stopped from the section, so both buttons must follow the
        // same control.
        QTest::mouseClick(b->View->btnStack, Qt::LeftButton);
        EXPECT_EQ(b->Control.Stacker(), nullptr);
        // The preview must be back on the live frame when the click returns, with no events
        // handled in between.
        EXPECT_EQ(c.FDisplayFrame, c.FLiveFrame.get());
        EXPECT_NE(w.LogView()->toPlainText().toStdString().find("Live stack stopped: "), std::string::npos);
        EXPECT_EQ(tool->Caption(), "LiveStack");
        EXPECT_TRUE(w.close());
    }
    unsetenv("ZORV_CONFIG_DIR");
}
