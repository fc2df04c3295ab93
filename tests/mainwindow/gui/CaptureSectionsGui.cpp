// The Capture and calibration sections offscreen: captions, the user's edits reaching the
// controls, the faces of a running capture and of a master build, and the day and night look.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QTest>

#include "CaptureHostFakes.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "uCaptureSections.h"
#include "uFlatCtrls.h"
#include "uTheme.h"

namespace {

// The two section views in one plain widget, on real capture and masters controls over a fake
// host. The controls are built from Host and the views from the controls, so the members are
// declared in that order. Frames come in by hand through Link.Deliver.
struct SectionsWindow {
    zorvtest::TempDir Dir;
    TSinkLink Link;
    TFakeCaptureHost Host;
    TCaptureControl Capture{Host};
    TMastersControl Masters{Host, Capture};
    std::unique_ptr<QWidget> Window;
    TCaptureSectionView* CaptureView = nullptr;
    TToolsSectionsView* ToolsView = nullptr;

    SectionsWindow() {
        uitest::App();
        Host.Link = &Link;
        Host.Settings = Dir.file("ZorvCapture.cfg");
        Link.SetCalibration(&Host.Cal);
        // Masters takes Capture in its constructor, so the link the other way can only be set
        // afterwards.
        Capture.Masters = &Masters;
        // Set before the view is built: the first test expects this folder in the edit without a
        // call to ShowFields.
        Capture.Fields.Folder = Dir.file("caps");
        Window = std::make_unique<QWidget>();
        Window->resize(640, 560);
        Window->setAutoFillBackground(true);
        CaptureView = new TCaptureSectionView(Capture, Window.get());
        CaptureView->setGeometry(0, 0, 310, 560);
        ToolsView = new TToolsSectionsView(Masters, Window.get());
        ToolsView->setGeometry(320, 0, 310, 560);
    }
    ~SectionsWindow() {
        Window.reset(); // the views go before the controls
    }
};

std::string Text(const QLabel* L) {
    return L->text().toStdString();
}

} // namespace

TEST(CaptureSectionsGui, EditsReachTheControlAndFacesComeBack) {
    SectionsWindow w;
    TCaptureSectionView& v = *w.CaptureView;
    EXPECT_EQ(v.cbFormat->itemText(0).toStdString(), "FITS (sequence)");
    EXPECT_EQ(v.cbLimit->itemText(2).toStdString(), "time [s]");
    EXPECT_EQ(v.cbLimit->currentIndex(), 1);
    EXPECT_EQ(v.seLimit->value(), 100);
    EXPECT_EQ(v.edFolder->text().toStdString(), w.Dir.file("caps"));
    EXPECT_EQ(Text(v.lblCapStatus), "Not capturing.");
    EXPECT_EQ(v.btnCapStart->Caption(), "▶ Start capture");
    EXPECT_TRUE(v.btnCapStart->isEnabled());

    QTest::keyClicks(v.edTarget, "M 42");
    EXPECT_EQ(w.Capture.Fields.Target, "M 42");
    QTest::keyClicks(v.edFileTpl, "{target}");
    EXPECT_EQ(w.Capture.Fields.FileTemplate, "{target}");
    // Entry 2 is the time limit and gives the value one decimal, entry 0 switches the value off,
    // and entry 1 is the frame count again. The value 2 then matches the two frames delivered
    // below.
    v.cbLimit->setCurrentIndex(2);
    EXPECT_EQ(w.Capture.Fields.LimitIndex, 2);
    EXPECT_EQ(v.seLimit->decimals(), 1);
    v.cbLimit->setCurrentIndex(0);
    EXPECT_FALSE(v.seLimit->isEnabled());
    v.cbLimit->setCurrentIndex(1);
    v.seLimit->setValue(2);

    QTest::mouseClick(v.btnCapStart, Qt::LeftButton);
    ASSERT_TRUE(w.Capture.IsCapturing());
    EXPECT_EQ(v.btnCapStart->Caption(), "■ Stop capture");
    EXPECT_FALSE(v.edTarget->isEnabled());
    EXPECT_FALSE(v.edFolder->isEnabled());
    EXPECT_FALSE(v.seLimit->isEnabled());
    EXPECT_TRUE(v.btnBrowseFolder->isEnabled());
    TQXFrame f;
    f.SetSize(16, 16, 1);
    // The second delivery reaches the limit of 2, so nothing here calls for a stop.
    w.Link.Deliver(f);
    w.Link.Deliver(f);
    // The end is polled: each pass updates the progress and runs the event loop for 1 ms. After
    // 4000 passes the loop gives up, so a capture that hangs fails the next check and does not
    // block the test.
    for (int i = 0; i < 4000 && w.Capture.IsCapturing(); ++i) {
        w.Capture.UpdateProgress();
        QTest::qWait(1);
    }
    EXPECT_FALSE(w.Capture.IsCapturing());
    // Two frames of 16 x 16 pixels come to a few kilobytes, which is 0.0 MB at one decimal.
    EXPECT_EQ(Text(v.lblCapStatus), "Done: 2 frames, 0.0 MB");
    EXPECT_TRUE(v.edTarget->isEnabled());
    EXPECT_EQ(v.pbCapture->value(), 0);
}

TEST(CaptureSectionsGui, CalibrationSectionFollowsTheBuild) {
    SectionsWindow w;
    TToolsSectionsView& v = *w.ToolsView;
    EXPECT_EQ(v.seCalibCount->value(), 20);
    EXPECT_EQ(v.btnMakeDark->Caption(), "Create dark");
    EXPECT_EQ(v.btnLoadFlat->Caption(), "Load flat…");
    EXPECT_EQ(v.chkUseFlat->text().toStdString(), "Divide by flat");
    EXPECT_EQ(Text(v.lblCalib), "Dark: –\nFlat: –");
    // The edit writes through to the masters control; a count of 2 lets the two deliveries below
    // complete the build.
    v.seCalibCount->setValue(2);
    EXPECT_EQ(w.Masters.Fields.CalibCount, 2);
    // A check without a master goes off again.
    v.chkUseDark->setChecked(true);
    EXPECT_FALSE(v.chkUseDark->isChecked());
    EXPECT_EQ(w.Host.LogLines.back(), "No dark is loaded.");

    QTest::mouseClick(v.btnMakeFlat, Qt::LeftButton);
    ASSERT_TRUE(w.Masters.Building());
    EXPECT_EQ(v.btnMakeFlat->Caption(), "In progress…");
    EXPECT_FALSE(v.btnMakeDark->isEnabled());
    EXPECT_FALSE(v.chkUseDark->isEnabled());
    EXPECT_FALSE(v.btnClearCalib->isEnabled());
    // rfind with position 0 is a prefix test, so text after the counter does not matter.
    EXPECT_EQ(Text(v.lblCalib).rfind("Creating flat: 0 / 2", 0), 0u) << Text(v.lblCalib);
    TQXFrame f;
    f.SetSize(8, 8, 1);
    // 8 x 8 pixels are 64 values, all set to the same level.
    std::fill(f.Data.begin(), f.Data.begin() + 64, uint16_t(1000));
    w.Link.Deliver(f);
    w.Link.Deliver(f);
    // The test finishes the build itself, through the capture control. No event loop runs before
    // the checks, so the view has to follow at once.
    w.Capture.FinishMaster();
    // The finished build switches the correction on by itself; no click was made on this box.
    EXPECT_TRUE(v.chkUseFlat->isChecked());
    EXPECT_TRUE(v.chkUseFlat->isEnabled());
    EXPECT_EQ(v.btnMakeFlat->Caption(), "Create flat");
    EXPECT_NE(Text(v.lblCalib).find("Flat: master_flat_"), std::string::npos);
}

TEST(CaptureSectionsGui, DayAndNightScreenshots) {
    for (bool nightOn : {false, true}) {
        // Declared before the window, so the look is set before the widgets are made and outlasts
        // them.
        uitest::NightScope night(nightOn);
        SectionsWindow w;
        w.Capture.Fields.Target = "M 42";
        w.Capture.Fields.SubTemplate = "{date}";
        // The fields were written straight into the control, so the view has to be told to show
        // them.
        w.CaptureView->ShowFields();
        // The capture and the master build are both started and get no frame, so the picture shows
        // the busy faces of both sections.
        w.Capture.StartCapture();
        w.Capture.UpdateProgress();
        w.Masters.MakeMasterClick(false);
        ApplyThemeToForm(w.Window.get());
        w.Window->show();
        QApplication::processEvents();
        // A focused field could show its focus look or a text cursor in the picture; the second
        // round of events lets it repaint without them.
        if (QWidget* fw = QApplication::focusWidget()) fw->clearFocus();
        QApplication::processEvents();
        const QImage img = w.Window->grab().toImage();
        const QString dir = QStringLiteral(ZORV_BINARY_DIR "/screenshots");
        QDir().mkpath(dir);
        ASSERT_TRUE(img.save(dir + (nightOn ? "/capture-sections-night.png" : "/capture-sections-day.png")));
        // The night look may not contain a single pixel that is not red. The day look must have
        // some, which also shows that the counter finds them.
        if (nightOn)
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        else
            EXPECT_GT(uitest::NonRedPixels(img), 0);
        w.Capture.StopCapture();
        // No frame came to reach a limit, so the stopped capture is polled to its end before the
        // window and its temporary folder go.
        for (int i = 0; i < 4000 && w.Capture.IsCapturing(); ++i) {
            w.Capture.UpdateProgress();
            QTest::qWait(1);
        }
    }
}
