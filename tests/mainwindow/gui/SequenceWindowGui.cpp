// The whole window on the built-in simulator: "-sequence" loads the file into the Sequence page
// and runs it, the light frames reach the capture folder, the file's sequence is not written into
// the settings, and the Sequencer and Start sequence menu commands reach the panel.
#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uAstrometryBinding.h"
#include "uCaptureSections.h"
#include "uDockPanels.h"
#include "uSequencePanelView.h"
#include "IndiTestServers.h"
#include "gui/uDevicePanels.h"
#include "uDeviceSpecs.h"
#include <QApplication>
#include <QComboBox>
#include <QTest>

namespace fs = std::filesystem;

TEST(SequenceWindowGui, CommandLineSequenceRunsOnTheSimulator) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::TempDir out;
    TSequence seq;
    TSeqStep step;
    step.Exposure = 0.2;
    step.Count = 2;
    seq.AddStep(step);
    seq.Options.Target = "NGC 7000";
    const std::string file = out.file("night.zqseq");
    seq.SaveToFile(file);
    const std::string folder = (out.path() / "frames").string();

    TfrmMain w({"-connect", "sim", "-sequence", file});
    w.resize(1400, 900);
    w.show();
    w.CaptureBinding()->Capture.Fields.Folder = folder;
    TSequencePanelView* view = w.AstrometryBinding()->Sequence();
    ASSERT_NE(view, nullptr);
    TSequencePanel& panel = view->Model();
    ASSERT_TRUE(wintest::Pump([&] { return panel.IsRunning(); }, 60000))
        << w.LogView()->toPlainText().toStdString();
    EXPECT_TRUE(panel.Transient);
    EXPECT_TRUE(view->Host->isVisibleTo(&w));
    ASSERT_TRUE(wintest::Pump([&] { return panel.Engine.RunStatus == srFinished; }, 90000))
        << panel.Engine.StatusText << "\n"
        << w.LogView()->toPlainText().toStdString();
    EXPECT_EQ(panel.Engine.FramesDone, 2);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        files += e.path().extension() == ".fits";
    EXPECT_EQ(files, 2);
    wintest::Shoot(w, "window-sequence");

    // Start sequence runs the panel's own sequence again; the Sequencer command shows the page.
    if (!w.Controller().FAdvancedMode) wintest::RunMenuCommand(w, 36); // shows the sequencer's commands
    wintest::RunMenuCommand(w, 57);
    wintest::RunMenuCommand(w, 58);
    EXPECT_TRUE(panel.IsRunning());
    panel.StopSequence("by the user");
    EXPECT_FALSE(panel.IsRunning());
    EXPECT_TRUE(w.close());
    // A sequence from the command line stays out of the settings file.
    std::ifstream f(ConfigFile());
    const std::string settings((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(settings.find("[Sequence"), std::string::npos);
    EXPECT_EQ(settings.find("NGC 7000"), std::string::npos);
}

// indiserver's filter wheel connected after the window is up: the step's filter list follows it
// without being opened, so the keys step through the wheel's names.
TEST(SequenceWindowGui, StepFilterListFollowsAWheelConnectedLater) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    uitest::App();
    indtest::TIndiServerProcess server({"indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        TfrmMain w({});
        w.resize(1400, 900);
        w.show();
        TSequencePanelView* s = w.AstrometryBinding()->Sequence();
        ASSERT_NE(s, nullptr);
        QTest::qWait(100);
        EXPECT_LE(s->cbFilter->count(), 1);
        auto* wheel = w.findChild<TFilterPanel*>();
        ASSERT_NE(wheel, nullptr);
        wheel->Model.AttachDevice(
            CreateDeviceFromSpec(2, "indi:127.0.0.1:" + std::to_string(server.Port()) + ":Filter Simulator"));
        ASSERT_TRUE(wintest::Pump([&] { return s->cbFilter->count() == 9; }, 30000)) << s->cbFilter->count();
        EXPECT_EQ(s->cbFilter->itemText(1).toStdString(), "Red");
        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Sequence"));
        s->cbFilter->setFocus();
        QApplication::processEvents();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        s->cbFilter->setCurrentIndex(0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        EXPECT_EQ(s->cbFilter->currentText().toStdString(), "Red");
        EXPECT_TRUE(w.close());
    }
    unsetenv("ZORV_CONFIG_DIR");
}
