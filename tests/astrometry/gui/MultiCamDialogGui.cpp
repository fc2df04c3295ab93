// The multi-camera dialog offscreen on two scripted Alpaca cameras: a run from Start to its
// Done line, closing refused while it runs, Stop then Close, day and night screenshots, and the
// GUI tour with the layout audit over it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>

#include <fstream>

#include "../../ui/UiSupport.h"
#include "../MultiCamFixture.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "fMultiCam.h"
#include "uFlatCtrls.h"
#include "uTheme.h"

using namespace multicamtest;

namespace {

// The path has no slash at its end, so the names added by the callers begin with one, as in
// "/multicam-day.png".
std::string ShotDir() {
    std::string d = std::string(ZORV_BINARY_DIR) + "/tests/astrometry/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

// Runs the event loop until Pred holds. The default of 60000 ms gives 12000 rounds of 5 ms; the
// time spent in events and in Pred comes on top, so Ms is not an exact limit. Events have to be
// processed here because the dialog gets its log lines and the end of a run through queued calls.
bool WaitUntil(const std::function<bool()>& Pred, int Ms = 60000) {
    for (int i = 0; i < Ms / 5; ++i) {
        QCoreApplication::processEvents();
        if (Pred()) return true;
        QTest::qWait(5);
    }
    // Asked once more after the last wait. With Ms below 5 the loop has no rounds and this is the
    // only check.
    return Pred();
}

// The whole log as one string, so a test can search for a line without knowing its position.
std::string LogText(TfrmMultiCam& D) {
    return D.memLog->toPlainText().toStdString();
}

} // namespace

TEST(MultiCamDialogGui, RunStopAndCloseOnTwoCameras) {
    uitest::App();
    zorvtest::TempDir dir;
    // The cameras and the folder are declared before the dialog, so both are still there while the
    // dialog is destroyed.
    TServers servers(2);
    TfrmMultiCam d(nullptr, dir.file("z.cfg"), dir.path().string());
    d.show();
    EXPECT_EQ(d.edFolder->text().toStdString(), dir.path().string());
    EXPECT_FALSE(d.btnStop->isEnabled());
    d.memCameras->setPlainText(QString::fromStdString(servers.SpecText()));
    // A zero exposure keeps the run short. Three frames on each of two cameras make the 6 files of
    // the Done line awaited below.
    d.seExposure->setValue(0);
    d.seCount->setValue(3);
    d.edTarget->setText("M 42");
    d.btnStart->Click();
    // These checks follow the click with no event processing in between, so the controls have to
    // be locked within the click itself.
    EXPECT_TRUE(d.btnStop->isEnabled());
    EXPECT_FALSE(d.btnStart->isEnabled() || d.btnClose->isEnabled() || d.seCount->isEnabled());
    EXPECT_TRUE(d.memCameras->isReadOnly());
    // The close query is asked directly here; the second run below goes through close() and so
    // through the window's own close handling.
    EXPECT_FALSE(d.FormCloseQuery());
    ASSERT_TRUE(WaitUntil([&] { return LogText(d).find("Done: 6 files") != std::string::npos; }))
        << LogText(d);
    EXPECT_NE(LogText(d).find("Synchronized sequence: 2 cameras, 3 frames each."), std::string::npos);
    EXPECT_NE(LogText(d).find("frame 3 / 3: 2 cameras"), std::string::npos);
    // No further wait: the controls have to be released by the time the Done line can be seen in
    // the log.
    EXPECT_TRUE(d.btnStart->isEnabled());
    EXPECT_FALSE(d.memCameras->isReadOnly());

    // A camera that never gets ready: closing is refused until Stop ends the run.
    servers[1].SetValue(Cam("imageready"), false);
    d.seExposure->setValue(0.5);
    d.btnStart->Click();
    ASSERT_TRUE(d.Model->Running());
    d.close();
    EXPECT_TRUE(d.isVisible());
    d.btnStop->Click();
    // Stop only asks for the end. The run finishes later, and until then closing would still be
    // refused.
    ASSERT_TRUE(WaitUntil([&] { return !d.Model->Running(); }));
    EXPECT_NE(LogText(d).find("Sequence ended: "), std::string::npos) << LogText(d);
    d.btnClose->Click();
    EXPECT_FALSE(d.isVisible());
}

// Escape takes another way than the close box: by default QDialog answers it with reject(), which
// hides the dialog without a close event. The refusal has to cover that way as well, both during a
// run and after it.
TEST(MultiCamDialogGui, EscapeDuringARunIsRefusedLikeTheCloseBox) {
    uitest::App();
    zorvtest::TempDir dir;
    TServers servers(2);
    servers[1].SetValue(Cam("imageready"), false); // the run waits for this camera until Stop
    TfrmMultiCam d(nullptr, dir.file("z.cfg"), dir.path().string());
    d.memCameras->setPlainText(QString::fromStdString(servers.SpecText()));
    d.seExposure->setValue(0.5);
    // open() returns at once, unlike exec(), so the test can go on driving the dialog.
    d.open();
    d.activateWindow();
    // Without an active window Qt reports no focus widget, and the key would have no receiver.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    d.btnStart->Click();
    ASSERT_TRUE(d.Model->Running());
    // Start has just been disabled by the run, so the focus is put on a control that is still
    // usable.
    d.memLog->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    // The key goes to the focused control and climbs to the dialog if the control does not take
    // it, as with a real key press.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(d.isVisible()) << "Escape closed the dialog of a running sequence";
    EXPECT_TRUE(d.Model->Running());

    d.btnStop->Click();
    ASSERT_TRUE(WaitUntil([&] { return !d.Model->Running(); }));
    d.memLog->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.isVisible()); // idle, Escape clicks Close again
}

TEST(MultiCamDialogGui, ClosingDuringARunDropsItsQueuedCalls) {
    uitest::App();
    zorvtest::TempDir dir;
    TServers servers(2);
    servers[1].SetValue(Cam("imageready"), false);
    // Held by pointer so that the test can destroy the dialog at a chosen moment, in the middle of
    // a run.
    auto d = std::make_unique<TfrmMultiCam>(nullptr, "", dir.path().string());
    d->memCameras->setPlainText(QString::fromStdString(servers.SpecText()));
    d->seExposure->setValue(0);
    d->btnStart->Click();
    // The second camera has been asked at least once, so the run is truly under way and waiting
    // for it.
    ASSERT_TRUE(WaitUntil([&] { return !servers[1].RequestsOf("imageready").empty(); }));
    d.reset(); // stops the run and waits; the queued FlushLog and RunFinished die with it
    // The event loop turns once more after the dialog is gone. A queued call that had outlived it
    // would be delivered here.
    QTest::qWait(20);
}

TEST(MultiCamDialogGui, DayAndNight) {
    uitest::App();
    zorvtest::TempDir dir;
    TServers servers(2);
    TfrmMultiCam d(nullptr, "", dir.path().string());
    d.memCameras->setPlainText(QString::fromStdString(servers.SpecText()));
    d.seExposure->setValue(0);
    d.seCount->setValue(2);
    d.edTarget->setText("NGC 7000");
    d.show();
    d.btnStart->Click();
    // Any file count will do; two cameras with two frames each make 4.
    ASSERT_TRUE(WaitUntil([&] { return LogText(d).find("Done: ") != std::string::npos; })) << LogText(d);
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(&d);
        QTest::qWait(20);
        const QImage img = d.grab().toImage();
        ASSERT_TRUE(img.save(
            QString::fromStdString(ShotDir() + (night ? "/multicam-night.png" : "/multicam-day.png"))));
    }
    // Both mode scopes have ended, so the dialog goes back to the colours now in force.
    ApplyThemeToForm(&d);
}

TEST(MultiCamDialogGui, TourOfTheDialogHasNoFindings) {
    ClearTourDialogs();
    // Registered after the clearing, so the tour finds this dialog and none left from elsewhere.
    RegisterMultiCamTour();
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        // A plain host window is all the tour is given; the dialog itself has to come in through
        // the registration.
        QWidget w;
        w.setObjectName("frmTourHost");
        w.resize(200, 100);
        w.show();
        ASSERT_TRUE(Tour(&w));
    });
    // Taken out again, so that a later tour in the same process does not open it.
    ClearTourDialogs();
    ASSERT_TRUE(r.Finished);
    // A tour that skipped the dialog would be clean as well, so its name has to turn up in the
    // log.
    EXPECT_NE(r.Log.find("MultiCam"), std::string::npos) << r.Log;
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}

// Enter in the list of cameras is a new line, not the Start button.
TEST(MultiCamDialogGui, EnterInTheCameraListStartsANewLine) {
    uitest::App();
    zorvtest::TempDir dir;
    TfrmMultiCam d(nullptr, dir.file("z.cfg"), dir.path().string());
    // Emptied first, so the text compared at the end is only what was typed.
    d.memCameras->clear();
    d.open();
    d.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    d.memCameras->setFocus();
    // Waits for this very control: keys sent to another one would miss the case under test.
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == d.memCameras; }));
    QTest::keyClicks(QApplication::focusWidget(), "127.0.0.1:1/0");
    // In a QDialog a Return that the focused control does not take clicks the default button. The
    // list has to take it itself, which gives the line break and no run.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClicks(QApplication::focusWidget(), "127.0.0.1:2/0");
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.Model->Running());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.memCameras->toPlainText().toStdString(), "127.0.0.1:1/0\n127.0.0.1:2/0");
    d.close();
}
