// The whole window without a camera: "-monostack" opens the mono stack-from-files dialog on the
// timer with the folder's frames loaded, its Stack button ends in the result shown through the
// preview with the section's save buttons enabled, and the menu's "Color from LRGB files…" opens
// the colour dialog beside it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableWidget>

#include <cstdlib>
#include <filesystem>

#include "../../processing/files/FilesFixtures.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uFileStackBinding.h"
#include "uFileStackDlg.h"
#include "uFlatCtrls.h"
#include "uMainMenuBar.h"
#include "uStackSection.h"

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
    ASSERT_TRUE(wintest::Pump([&] { return b->Dialog(1) != nullptr; }, 10000));
    TFileStackDlg& d = *b->Dialog(1);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowTitle().toStdString(), "Mono stack from files (all frames into one stack)");
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning() && d.btnStack->isEnabled(); }, 60000))
        << d.lblState->text().toStdString();
    EXPECT_EQ(d.sgFiles->rowCount(), 3);

    d.btnStack->Click();
    TLiveStackControl& stack = w.StackBinding()->Control;
    ASSERT_TRUE(wintest::Pump([&] { return !d.Model().JobRunning(); }, 120000));
    ASSERT_EQ(stack.Frames().FilesRaw.Width, kW) << w.LogView()->toPlainText().toStdString();
    EXPECT_EQ(w.StackBinding()->Preview.DisplayedFrame(), &stack.Frames().FilesView);
    const std::string log = w.LogView()->toPlainText().toStdString();
    EXPECT_NE(log.find("Mono stack from files: 3 files…"), std::string::npos) << log;
    EXPECT_NE(log.find("Mono stack from files: stacked, save it"), std::string::npos) << log;
    ASSERT_TRUE(wintest::Pump([&] { return stack.Faces().SaveEnabled; }, 5000));
    EXPECT_EQ(b->Dialog(0), nullptr);

    auto* bar = w.findChild<TMainMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->Item(59), nullptr);
    EXPECT_TRUE(bar->Item(59)->isEnabled());
    bar->Item(59)->trigger();
    ASSERT_NE(b->Dialog(0), nullptr);
    EXPECT_TRUE(b->Dialog(0)->isVisible());
    EXPECT_EQ(b->Dialog(0)->objectName().toStdString(), "FileStackDlg");
    d.close();
    b->Dialog(0)->close();
}
