// The focuser panel's autofocus run in the whole window on the built-in simulators: the preview
// measures each live frame for the run, so its points get their star sizes (the sequencer's
// autofocus goes through the same run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <cmath>
#include <cstdlib>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "sim/uSimFocuser.h"
#include "uDevicePanels.h"

TEST(AutofocusWindowGui, LiveFramesReachTheAutofocusRun) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        ASSERT_TRUE(
            wintest::Pump([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        auto* panel = w.findChild<TFocuserPanel*>();
        ASSERT_NE(panel, nullptr);
        TFocuserModel& f = panel->Model;
        f.AttachDevice(std::make_unique<capture::TSimFocuser>());
        ASSERT_TRUE(wintest::Pump([&] { return f.IsIdle(); }, 30000));
        f.AfFrames = 1;
        f.StartAutofocus();
        ASSERT_TRUE(f.AutofocusActive()) << w.LogView()->toPlainText().toStdString();
        // The first point is measured once a frame after the move arrived; the run's own
        // no-frame limit is two minutes, far beyond this wait.
        ASSERT_TRUE(wintest::Pump([&] { return !f.Af.AfPoints.empty() || !f.AutofocusActive(); }, 60000))
            << w.LogView()->toPlainText().toStdString();
        ASSERT_FALSE(f.Af.AfPoints.empty()) << w.LogView()->toPlainText().toStdString();
        EXPECT_TRUE(std::isfinite(f.Af.AfPoints[0].Size) && f.Af.AfPoints[0].Size > 0);
        EXPECT_GE(f.Af.AfPoints[0].Stars, 3);
        f.AbortAutofocus("test end");
        EXPECT_TRUE(w.close());
    }
}
