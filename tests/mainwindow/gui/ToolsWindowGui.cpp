// The analysis tools in the whole window on the built-in simulator: the collimation section and
// the sensor-analysis command after the calibration section of the Tools page, the simulator's
// mask row, the menu's collimation command measuring the simulator's mask with its marks over
// the preview, the sensor-analysis window from the menu refusing a master while it runs, and the
// Tools page by day and by night.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "MainTestSupport.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "fMain.h"
#include "sim/uSimCamera.h"
#include "uCaptureSections.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uPreviewBinding.h"
#include "uSensorDlg.h"
#include "uSolvePanel.h"
#include "uTheme.h"
#include "uToolsBinding.h"

namespace {

bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void RunMenuCommand(QWidget& W, int Tag) {
    for (QAction* a : W.findChildren<QAction*>())
        if (a->data().toInt() == Tag && !a->menu()) {
            ASSERT_TRUE(a->isEnabled()) << Tag;
            a->trigger();
            return;
        }
    FAIL() << "no command " << Tag;
}

std::string ShotDir() {
    const std::string d = std::string(ZORV_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(d);
    return d;
}

} // namespace

TEST(ToolsWindowGui, CollimationOnTheSimulatorAndTheSensorWindow) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    SimMaskKind.store(0);
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        ASSERT_TRUE(
            PumpUntil([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        TToolsBinding* t = w.ToolsBinding();
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(t->ToolsView);
        TCollimSectionView& v = *t->ToolsView;
        // The tools follow the calibration section in the Tools page's column.
        QLayout* column = v.parentWidget()->layout();
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->indexOf(w.CaptureBinding()->ToolsView), 0);
        EXPECT_EQ(column->indexOf(&v), 1);
        EXPECT_EQ(v.cbCollim->count(), 4);
        EXPECT_EQ(v.cbCollim->itemText(3).toStdString(), "defocused star");
        EXPECT_EQ(v.lblCollim->text().toStdString(), "Measurement is off.");
        EXPECT_FALSE(v.chkCollimSign->isEnabled());
        // The simulator's mask row appears with the simulator camera.
        ASSERT_TRUE(PumpUntil([&] { return !v.cbSimMask->isHidden(); }, 5000));
        EXPECT_FALSE(v.lblSimMask->isHidden());
        EXPECT_GT(v.chkCollimSign->y(), v.cbSimMask->geometry().bottom());
        EXPECT_GT(v.lblCollim->y(), v.chkCollimSign->geometry().bottom());
        v.cbSimMask->setCurrentIndex(1);
        EXPECT_EQ(SimMaskKind.load(), 1);

        RunMenuCommand(w, 64);
        EXPECT_EQ(v.cbCollim->currentIndex(), 1);
        EXPECT_TRUE(v.chkCollimSign->isEnabled());
        ASSERT_TRUE(PumpUntil([&] { return v.lblCollim->text().startsWith("Focus error "); }, 60000))
            << v.lblCollim->text().toStdString();
        EXPECT_NE(v.lblCollim->text().toStdString().find("spike spread"), std::string::npos);
        int red = 0, green = 0;
        for (const TDrawItem& i : w.PreviewBinding()->Pipeline().DrawPreviewOverlays()) {
            red += i.Kind == dkLine && i.Color == OvRGB(255, 0, 0);
            green += i.Kind == dkLine && i.Color == OvRGB(0, 255, 0);
        }
        EXPECT_EQ(red, 1);
        EXPECT_EQ(green, 2);
        // Without the mask the simulator's stars are no spikes, however they happen to lie.
        v.cbSimMask->setCurrentIndex(0);
        ASSERT_TRUE(PumpUntil([&] { return v.lblCollim->text().startsWith("Not measuring: "); }, 60000))
            << v.lblCollim->text().toStdString();
        QElapsedTimer watch;
        watch.start();
        while (watch.elapsed() < 3000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            ASSERT_TRUE(v.lblCollim->text().startsWith("Not measuring: ")) << v.lblCollim->text().toStdString();
        }
        v.cbSimMask->setCurrentIndex(1);

        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Tools"));
        for (bool night : {false, true}) {
            uitest::NightScope scope(night);
            ApplyThemeToForm(&w);
            QTest::qWait(50);
            const QImage img = v.parentWidget()->grab().toImage();
            EXPECT_TRUE(img.save(QString::fromStdString(
                ShotDir() + (night ? "/tools-page-night.png" : "/tools-page-day.png"))));
            EXPECT_TRUE(w.grab().toImage().save(QString::fromStdString(
                ShotDir() + (night ? "/tools-window-night.png" : "/tools-window-day.png"))));
        }
        ApplyThemeToForm(&w);

        // The focal length of the Capture page: typed by the user it is stored at once and the
        // preview's optics follow it; set by the program it is not stored.
        ASSERT_TRUE(t->seFocal);
        EXPECT_EQ(t->seFocal->value(), 0);
        EXPECT_EQ(t->seFocal->singleStep(), 10);
        EXPECT_EQ(t->seFocal->maximum(), 20000);
        t->seFocal->setValue(500);
        EXPECT_EQ(TQxMemIniFile(w.Controller().SettingsFile()).ReadInteger("View", "FocalLength", -1), -1);
        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Capture"));
        t->seFocal->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(t->seFocal->hasFocus());
        t->seFocal->setValue(800);
        EXPECT_EQ(TQxMemIniFile(w.Controller().SettingsFile()).ReadInteger("View", "FocalLength", -1), 800);
        EXPECT_EQ(w.PreviewBinding()->Host().Optics().FocalLength, 800);
        double px = 0, fl = 0;
        t->Control.GetPixelSizeAndFocal(px, fl);
        EXPECT_EQ(fl, 800);
        EXPECT_GT(px, 0);
        t->seFocal->clearFocus();

        // The sensor analysis from the menu; a master is refused while it runs.
        v.cbCollim->setCurrentIndex(0);
        SimMaskKind.store(0);
        RunMenuCommand(w, 61);
        auto* dlg = w.findChild<TSensorDlg*>();
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isVisible());
        dlg->btnStart->Click();
        // The window's timer ticks the dialog, which shows the first prompt.
        const QString cover = "Cover the telescope (cap), the frames must be completely dark.";
        ASSERT_TRUE(PumpUntil([&] { return dlg->lblState->text() == cover; }, 5000))
            << dlg->lblState->text().toStdString();
        EXPECT_TRUE(dlg->btnGo->isEnabled());
        EXPECT_EQ(w.CaptureBinding()->Host.OtherJobRunning(), "Sensor analysis is running – stop it first.");
        EXPECT_TRUE(
            dlg->grab().toImage().save(QString::fromStdString(ShotDir() + "/tools-sensor-window.png")));
        dlg->close();
        EXPECT_FALSE(dlg->isVisible());
        // The Tools page's command section opens the same window again.
        TSectionOuter* command = nullptr;
        for (TSectionOuter* o : v.findChildren<TSectionOuter*>(Qt::FindDirectChildrenOnly))
            if (o->Header && o->Header->OnCommand) command = o;
        ASSERT_NE(command, nullptr);
        command->Header->OnCommand();
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(w.findChildren<TSensorDlg*>().size(), 1);
        dlg->close();
        EXPECT_EQ(w.CaptureBinding()->Host.OtherJobRunning(), "");
        EXPECT_TRUE(w.close());
    }
    SimMaskKind.store(0);
    unsetenv("ZORV_CONFIG_DIR");
}

TEST(ToolsWindowGui, AstrometryPanelAsksTheTools) {
    uitest::App();
    zorvtest::TempDir dir;
    struct TMount : TSolveMountLink {
        bool IsConnected() override { return false; }
        bool GetSnapshot(TMountStatus&) override { return false; }
        TMountCaps GetCaps() override { return {}; }
        bool IsAltAz() override { return false; }
        void QueueGoTo(double, double) override {}
        void QueueSync(double, double) override {}
        void QueueCommand(int32_t) override {}
        void QueueTracking(bool) override {}
    } mount;
    struct TPrompts : TSolvePrompts {
        void Warning(const std::string&, const std::string&) override {}
        bool ChooseFile(const std::string&, const std::string&, const std::string&, std::string&) override {
            return false;
        }
    } prompts;
    maintest::TRecordingView view;
    TWorkerCameraLinkFactory links;
    TMainController c(view, links, dir.file("ZorvCapture.cfg"), {});
    c.FormCreate();
    {
        QWidget owner;
        TToolsBinding b(c, view, &owner);
        EXPECT_EQ(c.Seams.Analyses, &b.Control);
        TSolvePanel panel(mount, prompts);
        b.BindSolvePanel(panel);
        b.Control.FocalLength = [] { return 1000.0; };
        double px = -1, fl = -1;
        ASSERT_TRUE(panel.OnGetOptics);
        panel.OnGetOptics(px, fl);
        EXPECT_EQ(px, 0);
        EXPECT_EQ(fl, 1000);
        ASSERT_TRUE(panel.OnStartCamera);
        EXPECT_FALSE(panel.OnStartCamera()); // no camera
        ASSERT_NE(b.Control.Solve, nullptr);
        EXPECT_FALSE(b.Control.Solve->IsBusy());
    }
    EXPECT_EQ(c.Seams.Analyses, nullptr);
    c.FormDestroy();
}

// The sensor window on the simulator: the dark pair's row appears in the window's result table,
// and Stop says so and sets the camera's exposure back to what the Imaging section had.
TEST(ToolsWindowGui, SensorWindowShowsDarkResultsAndStopGivesBackTheExposure) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    SimMaskKind.store(0);
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        ASSERT_TRUE(
            PumpUntil([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000));
        double before = 0;
        int32_t gain = 0;
        ASSERT_TRUE(w.Controller().FImaging.CurrentExposureGain(before, gain));
        RunMenuCommand(w, 61);
        auto* dlg = w.findChild<TSensorDlg*>();
        ASSERT_NE(dlg, nullptr);
        dlg->btnStart->Click();
        ASSERT_TRUE(PumpUntil([&] { return dlg->btnGo->isEnabled(); }, 5000));
        dlg->btnGo->Click(); // the dark pair at the shortest exposure
        ASSERT_TRUE(PumpUntil([&] { return dlg->memRes->toPlainText().count('\n') >= 1; }, 60000))
            << dlg->lblState->text().toStdString();
        const QString table = dlg->memRes->toPlainText();
        EXPECT_TRUE(table.startsWith("  gain   e-/ADU")) << table.toStdString();
        double during = 0;
        ASSERT_TRUE(w.Controller().FImaging.CurrentExposureGain(during, gain));
        EXPECT_NE(during, before);
        ASSERT_TRUE(dlg->btnStop->isEnabled());
        dlg->btnStop->Click();
        ASSERT_TRUE(PumpUntil([&] { return dlg->lblState->text() == "Analysis stopped."; }, 5000))
            << dlg->lblState->text().toStdString();
        double after = 0;
        ASSERT_TRUE(w.Controller().FImaging.CurrentExposureGain(after, gain));
        EXPECT_EQ(after, before);
        EXPECT_EQ(dlg->memRes->toPlainText(), table); // the dark row stays
        dlg->close();
        EXPECT_TRUE(w.close());
    }
    unsetenv("ZORV_CONFIG_DIR");
}
