// The whole window on the built-in simulator: the Capture section's start button writes the
// frames to files and the capture ends at its limit with its log lines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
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

namespace {

// Runs the event loop until Done holds, and returns false once TimeoutMs has passed. Done is
// tested before the clock, so a condition that already holds succeeds whatever the timeout. One
// pass handles events for about 20 ms at most, but a slow handler can overrun the limit.
bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST(CaptureWindowGui, StartButtonWritesFramesFromTheSimulator) {
    uitest::App();
    zorvtest::TempDir cfg;
    // Set before the window is built, so that it starts on the temporary folder. Both temporary
    // folders live outside the inner block and so outlast the window.
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::TempDir caps;
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        // A connection alone is not enough: the test goes on only when a first frame has arrived
        // as well.
        ASSERT_TRUE(
            PumpUntil([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        TCaptureBinding* b = w.CaptureBinding();
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->CaptureView);
        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Capture"));
        b->Capture.Fields.Folder = caps.path().string();
        b->Capture.Fields.SubTemplate = ""; // straight into the folder
        b->Capture.Fields.FileTemplate = "{target}";
        b->Capture.Fields.Target = "M 42";
        b->Capture.Fields.LimitValue = 3;
        // Copies the fields set above into the widgets.
        b->CaptureView->ShowFields();
        // A click on a disabled button would do nothing, so the test waits until the section has
        // enabled it.
        ASSERT_TRUE(PumpUntil([&] { return b->CaptureView->btnCapStart->isEnabled(); }, 5000));
        QTest::mouseClick(b->CaptureView->btnCapStart, Qt::LeftButton);
        ASSERT_TRUE(b->Capture.IsCapturing());
        // Nothing stops the capture from here; it has to end by itself at 3 frames.
        ASSERT_TRUE(PumpUntil([&] { return !b->Capture.IsCapturing(); }, 60000));
        // Read after the end, because the finish line is looked for too.
        const std::string log = w.LogView()->toPlainText().toStdString();
        EXPECT_NE(log.find("Capture started (FITS (sequence), 3 frames)"), std::string::npos) << log;
        EXPECT_NE(log.find("Capture finished: 3 frames written"), std::string::npos) << log;
        // The template gives the name and the capture adds a five-digit number from 1: the first
        // file is "M 42_00001.fits". The four zeros in the literal fit one-digit numbers only.
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(std::filesystem::exists(caps.file("M 42_0000" + std::to_string(i) + ".fits")));
        EXPECT_TRUE(std::filesystem::exists(caps.file("M 42.CameraSettings.txt")));
        EXPECT_EQ(b->CaptureView->btnCapStart->Caption(), "▶ Start capture");
        QApplication::processEvents();
        const QString dir = QStringLiteral(ZORV_BINARY_DIR "/screenshots");
        std::filesystem::create_directories(dir.toStdString());
        EXPECT_TRUE(w.grab().toImage().save(dir + "/main-capture-page.png"));
        EXPECT_TRUE(w.close());
    }
    unsetenv("ZORV_CONFIG_DIR");
}
