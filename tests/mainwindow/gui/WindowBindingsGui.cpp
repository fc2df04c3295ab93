// The composed window on the built-in simulator, driven as a user drives it: the controls and keys
// that reach the window's own seams (Snapshot, the capture folder of the command line, the focal
// length, F1, the profile menu, the simulator launcher).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSpinBox>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "ZorvGuiTour.h"
#include "ZorvModules.h"
#include "uAppPaths.h"
#include "fMain.h"
#include "fSettings.h"
#include "fSmallForms.h"
#include "uCaptureSections.h"
#include "capture/uCaptureKeys.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "tools/uCollimTool.h"
#include "preview/uOverlays.h"
#include "uMainMenuBar.h"
#include "uRidAroLauncher.h"
#include "uToolsBinding.h"

namespace fs = std::filesystem;

namespace {

struct TConfig {
    zorvtest::TempDir Dir;
    TConfig() { setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1); }
    ~TConfig() { unsetenv("ZORV_CONFIG_DIR"); }
    std::string File() const { return ConfigFile(); }
};

std::string LogText(TfrmMain& W) {
    return W.LogView()->toPlainText().toStdString();
}

bool WaitForFrame(TfrmMain& W) {
    return wintest::Pump([&] { return W.Controller().FCamConnected && W.Controller().FHaveFrame; }, 60000);
}

QAction* MenuAction(TfrmMain& W, int Tag) {
    for (QAction* a : W.findChildren<QAction*>())
        if (a->data().toInt() == Tag && !a->menu()) return a;
    return nullptr;
}

// Gives the window and then W the keyboard focus, as a click into W does.
void FocusOn(TfrmMain& Win, QWidget* W) {
    Win.activateWindow();
    QApplication::setActiveWindow(&Win);
    W->setFocus(Qt::MouseFocusReason);
    wintest::Pump([&] { return QApplication::focusWidget() == W; }, 2000);
}

// The value of a FITS header card, "" when the file has none of that key.
std::string FitsCard(const std::string& Path, const std::string& Key) {
    const std::string bytes = zorvtest::ReadFileBytes(Path);
    for (size_t at = 0; at + 80 <= bytes.size() && at < 2880 * 8; at += 80) {
        const std::string card = bytes.substr(at, 80);
        if (card.rfind("END ", 0) == 0) break;
        if (card.substr(0, 8).find_first_not_of(' ') == std::string::npos) continue;
        std::string k = card.substr(0, 8);
        k.erase(k.find_last_not_of(' ') + 1);
        if (k == Key && card.size() > 10 && card[8] == '=') {
            std::string v = card.substr(10, 20);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return "";
}

} // namespace

// Snapshot and File > "Save frame" follow the live frames, stay usable after Live stops, and save.
TEST(WindowBindingsGui, SnapshotFollowsTheFramesAndSaves) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir caps;
    TfrmMain w({"-connect", "sim"});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(WaitForFrame(w)) << LogText(w);
    auto* snap = w.findChild<TFlatSpeed*>("btn_snapshot");
    ASSERT_NE(snap, nullptr);
    ASSERT_TRUE(wintest::Pump([&] { return snap->isEnabled(); }, 5000));
    // The File menu copies the button's state when it opens.
    QMenu* file = MenuAction(w, 1) ? qobject_cast<QMenu*>(MenuAction(w, 1)->parent()) : nullptr;
    ASSERT_NE(file, nullptr);
    emit file->aboutToShow();
    EXPECT_TRUE(MenuAction(w, 1)->isEnabled());

    w.Controller().LiveClick(); // stop
    ASSERT_TRUE(wintest::Pump([&] { return !w.Controller().FCamWorker->IsRunning(); }, 20000));
    QApplication::processEvents();
    EXPECT_TRUE(snap->isEnabled());
    emit file->aboutToShow();
    EXPECT_TRUE(MenuAction(w, 1)->isEnabled());

    w.CaptureBinding()->Capture.Fields.Folder = caps.path().string();
    w.CaptureBinding()->CaptureView->ShowFields();
    wintest::RunMenuCommand(w, 1);
    EXPECT_NE(LogText(w).find("Frame saved: " + caps.path().string()), std::string::npos) << LogText(w);
    bool saved = false;
    for (const auto& e : fs::recursive_directory_iterator(caps.path()))
        saved |= e.is_regular_file();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(w.close());
}

// "-capturedir" puts the folder into the field, so that this run's captures go there and the
// close writes it back rather than the old one.
TEST(WindowBindingsGui, CaptureDirFromTheCommandLineIsTheFolderOfThisRun) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir old, given;
    zorvtest::WriteFileBytes(cfg.File(), "[Capture]\nFolder=" + old.path().string() + "\n");
    {
        TfrmMain w({"-capturedir", given.path().string()});
        w.show();
        QApplication::processEvents();
        EXPECT_NE(LogText(w).find("Capture folder (parameter -capturedir): " + given.path().string()),
                  std::string::npos);
        EXPECT_EQ(w.CaptureBinding()->CaptureView->edFolder->text().toStdString(), given.path().string());
        EXPECT_EQ(w.CaptureBinding()->Capture.Fields.Folder, given.path().string());
        EXPECT_EQ(TQxMemIniFile(cfg.File()).ReadString("Capture", "Folder", ""), given.path().string());
        EXPECT_EQ(w.MultiCamFolder(), given.path().string() + "/MultiCam");
        EXPECT_TRUE(w.close());
    }
    EXPECT_EQ(TQxMemIniFile(cfg.File()).ReadString("Capture", "Folder", ""), given.path().string());
}

// The focal length of the Preview section reaches the capture host: the frames carry FOCALLEN and
// the sequencer, which asks the same host, knows its image scale.
TEST(WindowBindingsGui, FocalLengthReachesCapturedFrames) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir caps;
    zorvtest::WriteFileBytes(cfg.File(), "[View]\nFocalLength=650\n");
    TfrmMain w({"-connect", "sim"});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(WaitForFrame(w)) << LogText(w);
    TCaptureBinding* b = w.CaptureBinding();
    EXPECT_EQ(b->Host.FocalLength(), 650);
    w.ToolsBinding()->seFocal->setValue(800);
    EXPECT_EQ(b->Host.FocalLength(), 800);

    b->Capture.Fields.Folder = caps.path().string();
    b->Capture.Fields.SubTemplate = "";
    b->Capture.Fields.FileTemplate = "{target}";
    b->Capture.Fields.Target = "M 42";
    b->Capture.Fields.FormatIndex = 0;
    b->Capture.Fields.LimitIndex = 1;
    b->Capture.Fields.LimitValue = 1;
    b->CaptureView->ShowFields();
    ASSERT_TRUE(wintest::Pump([&] { return b->CaptureView->btnCapStart->isEnabled(); }, 5000));
    QTest::mouseClick(b->CaptureView->btnCapStart, Qt::LeftButton);
    ASSERT_TRUE(wintest::Pump([&] { return !b->Capture.IsCapturing(); }, 60000));
    std::string fits;
    for (const auto& e : fs::directory_iterator(caps.path()))
        if (e.path().extension() == ".fits") fits = e.path().string();
    ASSERT_FALSE(fits.empty()) << LogText(w);
    EXPECT_EQ(std::atof(FitsCard(fits, "FOCALLEN").c_str()), 800.0) << FitsCard(fits, "FOCALLEN");
    EXPECT_TRUE(w.close());
}

// A focal length typed and confirmed with Enter or Tab is written at once, as an arrow click is.
TEST(WindowBindingsGui, TypedFocalLengthIsWrittenAtOnce) {
    uitest::App();
    TConfig cfg;
    TfrmMain w(std::vector<std::string>{});
    w.show();
    QApplication::processEvents();
    QSpinBox* spin = w.ToolsBinding()->seFocal;
    ASSERT_NE(spin, nullptr);
    w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Capture"));
    auto stored = [&] { return TQxMemIniFile(cfg.File()).ReadInteger("View", "FocalLength", -1); };
    struct TCase {
        const char* Text;
        Qt::Key Confirm;
        int Want;
    } cases[] = {{"1200", Qt::Key_Return, 1200}, {"900", Qt::Key_Tab, 900}};
    for (const TCase& c : cases) {
        FocusOn(w, spin);
        QWidget* f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(f, c.Text);
        QTest::keyClick(QApplication::focusWidget(), c.Confirm);
        QApplication::processEvents();
        EXPECT_EQ(spin->value(), c.Want);
        EXPECT_EQ(stored(), c.Want) << c.Text;
    }
    // An arrow step with the focus in the field: written too.
    FocusOn(w, spin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(stored(), 910);
    // A value loaded by a profile is not the user's: leaving the field does not write it.
    FocusOn(w, w.findChild<QLineEdit*>("edObject"));
    spin->setValue(300);
    FocusOn(w, spin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(stored(), 910);
    EXPECT_TRUE(w.close());
}

// F1 anywhere in the window opens the user guide, as Help > User guide does.
TEST(WindowBindingsGui, F1OpensTheUserGuide) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir help;
    zorvtest::WriteFileBytes(help.file("ZorvCapture-UserGuide.pdf"), "%PDF-1.4\n");
    TfrmMain w(std::vector<std::string>{});
    w.show();
    QApplication::processEvents();
    std::vector<std::string> opened;
    TToolsControl& t = w.ToolsBinding()->Control;
    t.HelpFolder = [&] { return help.path().string() + "/"; };
    t.OpenDocument = [&](const std::string& Path) {
        opened.push_back(Path);
        return true;
    };
    // With the focus in a text field (the toolbar's object field).
    auto* object = w.findChild<QLineEdit*>("edObject");
    ASSERT_NE(object, nullptr);
    FocusOn(w, object);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], help.file("ZorvCapture-UserGuide.pdf"));
    EXPECT_TRUE(object->text().isEmpty());
    ASSERT_NE(MenuAction(w, 69), nullptr);
    wintest::RunMenuCommand(w, 69);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(w.close());
}

// A profile added to the settings file while the program runs is listed by File > Load profile and
// loads from there; the section's list follows.
TEST(WindowBindingsGui, ProfileMenuAndSectionReadOneList) {
    uitest::App();
    TConfig cfg;
    TfrmMain w(std::vector<std::string>{});
    w.show();
    QApplication::processEvents();
    {
        TQxIniFile ini(cfg.File());
        ini.WriteString("Profile.Galaxies", "Reticle", "2");
    }
    QAction* load = MenuAction(w, 3);
    ASSERT_NE(load, nullptr);
    auto* file = qobject_cast<QMenu*>(load->parent());
    ASSERT_NE(file, nullptr);
    emit file->aboutToShow();
    QAction* item = nullptr;
    for (QAction* a : w.findChildren<QAction*>())
        if (a->text() == "Galaxies") item = a;
    ASSERT_NE(item, nullptr) << "the menu does not list the new profile";
    auto* section = w.findChild<QComboBox*>("cbProfile");
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->findText("Galaxies"), -1);
    bool informed = false;
    uitest::WhenModal([&](QWidget* Dlg) {
        informed = true;
        QTest::keyClick(Dlg, Qt::Key_Escape);
    });
    item->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(informed) << "loading said the profile does not exist";
    EXPECT_NE(LogText(w).find("Profile \"Galaxies\" loaded"), std::string::npos) << LogText(w);
    EXPECT_EQ(w.Controller().FReticleMode, 2);
    EXPECT_TRUE(w.close());
}

// The simulator launcher reaps its child when it ends: no zombie while the window runs.
TEST(WindowBindingsGui, SimulatorLauncherReapsItsChild) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir bin;
    const std::string stub = bin.file("ZorvRidAro");
    zorvtest::WriteFileBytes(stub, "#!/bin/sh\nexit 0\n");
    chmod(stub.c_str(), 0755);
    TfrmMain w(std::vector<std::string>{});
    w.show();
    QApplication::processEvents();
    auto* launcher = w.findChild<TRidAroLauncher*>("RidAroLauncher");
    ASSERT_NE(launcher, nullptr);
    launcher->Folder = bin.path().string();
    RidAroProcesses().clear();
    wintest::RunMenuCommand(w, 72);
    ASSERT_EQ(RidAroProcesses().size(), 1u) << LogText(w);
    const std::string proc = "/proc/" + std::to_string(RidAroProcesses().back()->ProcessID);
    EXPECT_TRUE(wintest::Pump([&] { return !fs::exists(proc); }, 20000)) << "the ended child is not reaped";
    EXPECT_TRUE(RidAroProcesses().empty());
    EXPECT_TRUE(w.close());
}

// A settings file that is a folder: one line with the true reason, and the window opens at its
// first-start size within the screen.
TEST(WindowBindingsGui, SettingsFileThatIsAFolder) {
    uitest::App();
    TConfig cfg;
    fs::create_directories(cfg.File());
    TfrmMain w({"-connect", "sim"});
    w.show();
    // The camera's own settings are read again when it connects: the reason is still said once.
    ASSERT_TRUE(WaitForFrame(w)) << LogText(w);
    const std::string log = LogText(w);
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        if (line.find(cfg.File()) != std::string::npos) lines.push_back(line);
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
    // Captures go where a first start puts them, not to an empty folder that refuses them.
    const TCaptureFields& f = w.CaptureBinding()->Capture.Fields;
    EXPECT_EQ(f.Folder, DefaultCaptureFolder());
    EXPECT_EQ(f.SubTemplate, "{date}/{target}");
    EXPECT_EQ(f.FileTemplate, "{target}_{yymmdd}_{hhmm}");
    // The geometry of a first start, without a settings file.
    QRect first;
    {
        TConfig fresh;
        TfrmMain f(std::vector<std::string>{});
        f.show();
        QApplication::processEvents();
        first = f.geometry();
        EXPECT_TRUE(f.close());
    }
    setenv("ZORV_CONFIG_DIR", cfg.Dir.path().c_str(), 1);
    EXPECT_EQ(w.geometry(), first);
    // Closing says that the settings could not be saved.
    std::string said;
    uitest::WhenModal([&](QWidget* Dlg) {
        for (QLabel* l : Dlg->findChildren<QLabel*>())
            said += l->text().toStdString();
        Dlg->close();
    });
    EXPECT_TRUE(w.close());
    EXPECT_NE(said.find("Is a directory"), std::string::npos) << said;
}

// The GUI tour opens the window's own settings, about box and toolbar dialog.
TEST(WindowBindingsGui, TourRegistersTheWindowsOwnDialogs) {
    uitest::App();
    TConfig cfg;
    zorvtest::TempDir caps;
    zorvtest::WriteFileBytes(cfg.File(), "[Capture]\nFolder=" + caps.path().string() +
                                             "\n[Toolbar]\nItems=live,|,capture,m69\nVersion=9\n");
    setenv("ZORV_GUI_TOUR", cfg.Dir.file("tour.log").c_str(), 1);
    ClearTourDialogs();
    TfrmMain w(std::vector<std::string>{});
    unsetenv("ZORV_GUI_TOUR");
    auto open = [&](const std::string& Name) -> QWidget* {
        for (const TGuiTourDialogEntry& e : TourDialogs())
            if (e.Name == Name) return e.Create(&w);
        return nullptr;
    };
    std::unique_ptr<QWidget> settings(open("Settings"));
    auto* s = dynamic_cast<TfrmSettings*>(settings.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->edFolder->text().toStdString(), caps.path().string());
    std::unique_ptr<QWidget> about(open("About"));
    auto* a = dynamic_cast<TfrmAbout*>(about.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Model.Title, "ZorvCapture " + ExeFileVersion());
    EXPECT_NE(ExeFileVersion(), "1.0");
    std::unique_ptr<QWidget> toolbar(open("Toolbar"));
    auto* t = dynamic_cast<TTbDlg*>(toolbar.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetLayout(), w.Controller().FToolbarItems);
    EXPECT_GT(t->Model.Ids.size(), 19u); // the words and the menu commands
    ClearTourDialogs();
    EXPECT_TRUE(w.close());
}

// The Bahtinov aid on the simulator's star field: without a mask it does not measure, and then its
// overlay draws nothing (chance alignments of stars are no spikes); with the simulated mask it
// measures and draws the spikes.
TEST(WindowBindingsGui, BahtinovAidDrawsNothingWhenItDoesNotMeasure) {
    uitest::App();
    TConfig cfg;
    TfrmMain w({"-connect", "sim"});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(WaitForFrame(w)) << LogText(w);
    TCollimTool& tool = w.ToolsBinding()->Control.Collim;
    tool.CollimChange(1, false);
    const TDrawEnv env;
    const TImageMap map(TRectI{0, 0, 800, 600}, 800);
    struct TSeen {
        int NotMeasuring = 0, Measured = 0, DrawnWhileNot = 0, Drawn = 0;
    };
    auto watch = [&](int Ms) {
        TSeen s;
        wintest::Pump(
            [&] {
                TDisplayList list;
                TDrawer d(env, list);
                tool.DrawOverlay(d, map);
                const bool no = tool.Faces().Label.rfind("Not measuring", 0) == 0;
                s.NotMeasuring += no;
                s.Measured += tool.Faces().Label.rfind("Focus error", 0) == 0;
                s.DrawnWhileNot += no && !list.empty();
                s.Drawn += !list.empty();
                return false;
            },
            Ms);
        return s;
    };
    const TSeen bare = watch(4000);
    EXPECT_GT(bare.NotMeasuring, 0);
    EXPECT_EQ(bare.Measured, 0) << tool.Faces().Label;
    EXPECT_EQ(bare.Drawn, 0);
    tool.SimMaskChange(1);
    const TSeen masked = watch(4000);
    tool.SimMaskChange(0);
    EXPECT_GT(masked.Measured, 0) << tool.Faces().Label;
    EXPECT_GT(masked.Drawn, 0);
    EXPECT_EQ(masked.DrawnWhileNot, 0);
    EXPECT_TRUE(w.close());
}
