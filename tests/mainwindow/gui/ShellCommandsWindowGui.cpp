// The window's shell commands offscreen: the "Panels ▾" popup with its hide-all and default-layout
// items, the toolbar's AF button naming the missing device or starting and aborting the run on the
// simulators, and night mode re-rendering a preview whose live view stands still.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "PreviewFixture.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "sim/uSimCamera.h"
#include "sim/uSimFocuser.h"
#include "uDevicePanels.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uPreviewBinding.h"

namespace {

std::string ShotPath(const std::string& Name) {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    return dir + "/" + Name;
}

// A window on an empty configuration folder of its own, shown.
struct TWindow {
    bool AppReady = (uitest::App(), true);
    zorvtest::TempDir Cfg;
    std::unique_ptr<TfrmMain> W;
    TWindow() {
        setenv("ZORV_CONFIG_DIR", Cfg.path().c_str(), 1);
        W = std::make_unique<TfrmMain>(std::vector<std::string>{});
        W->resize(1400, 900);
        W->show();
        QApplication::processEvents();
    }
    std::string Log() const { return W->LogView()->toPlainText().toStdString(); }
};

// The caption and text of the message box that Click opens, closed at once; Shot names its picture.
struct TMessage {
    std::string Caption, Text;
};
TMessage MessageOf(const std::function<void()>& Click, const std::string& Shot = "") {
    auto got = std::make_shared<TMessage>();
    uitest::WhenModal([got, Shot](QWidget* D) {
        got->Caption = D->windowTitle().toStdString();
        if (auto* box = qobject_cast<QMessageBox*>(D))
            got->Text = box->text().toStdString();
        else if (auto* l = D->findChild<QLabel*>("lblMessage"))
            got->Text = l->text().toStdString();
        if (!Shot.empty()) D->grab().save(QString::fromStdString(ShotPath(Shot)));
        if (auto* dlg = qobject_cast<QDialog*>(D)) dlg->reject();
    });
    Click();
    return *got;
}

QAction* ActionNamed(QMenu* M, const std::string& Text) {
    for (QAction* a : M->actions())
        if (a->text().toStdString() == Text) return a;
    return nullptr;
}

} // namespace

// The popup lists every panel, then a separator, the hide-all toggle (checked while all are
// hidden) and the default layout, both doing what View's commands do.
TEST(ShellCommandsWindowGui, PanelsPopupHidesAllAndRestoresTheDefaultLayout) {
    TWindow tw;
    TfrmMain& w = *tw.W;
    auto* button = w.findChild<TFlatSpeed*>("btnPanels");
    auto* popup = w.findChild<QMenu*>("pmPanels");
    ASSERT_TRUE(button && popup);
    TPanelManager& pm = *w.PanelManager();
    const int panels = pm.PanelCount();
    auto open = [&] {
        button->Click();
        EXPECT_TRUE(popup->isVisible());
        return popup->actions();
    };
    // Opens the popup and triggers its item of Text.
    auto choose = [&](const std::string& Text) {
        open();
        QAction* a = ActionNamed(popup, Text);
        ASSERT_TRUE(a) << Text;
        a->trigger();
        popup->hide();
    };

    QList<QAction*> items = open();
    ASSERT_EQ(items.size(), panels + 3);
    EXPECT_TRUE(items[panels]->isSeparator());
    EXPECT_EQ(items[panels + 1]->text().toStdString(), "Hide all panels (F9)");
    EXPECT_TRUE(items[panels + 1]->isCheckable());
    EXPECT_FALSE(items[panels + 1]->isChecked());
    EXPECT_EQ(items[panels + 2]->text().toStdString(), "Restore default layout");
    wintest::Shoot(*popup, "panels-popup");
    popup->hide();
    choose("Hide all panels (F9)");
    EXPECT_TRUE(pm.AllHidden());

    // Reopened, the toggle is checked and brings the panels back.
    items = open();
    ASSERT_EQ(items.size(), panels + 3);
    EXPECT_TRUE(items[panels + 1]->isChecked());
    popup->hide();
    choose("Hide all panels (F9)");
    EXPECT_FALSE(pm.AllHidden());

    // A panel hidden through its own item comes back with the default layout.
    TToolPanel* log = pm.FindPanel("Log");
    ASSERT_TRUE(log);
    choose("Log");
    EXPECT_FALSE(log->Visible);
    choose("Restore default layout");
    EXPECT_TRUE(log->Visible);
    EXPECT_FALSE(pm.AllHidden());
    w.close();
}

// The AF button says what is missing, first the focuser, then the camera; with both it shows the
// Focuser tab and starts the run, and a second click aborts it by the user.
TEST(ShellCommandsWindowGui, AutofocusButtonNamesTheMissingDeviceThenStartsAndAborts) {
    TWindow tw;
    TfrmMain& w = *tw.W;
    auto* af = w.findChild<TFlatSpeed*>("btn_autofocus");
    ASSERT_TRUE(af);
    EXPECT_TRUE(af->isEnabled());
    TMessage m = MessageOf([&] { af->Click(); }, "autofocus-no-focuser-day.png");
    EXPECT_EQ(m.Caption, "Autofocus");
    EXPECT_EQ(m.Text, "Connect a focuser (menu Devices → Focuser).");
    {
        uitest::NightScope night(true);
        ApplyThemeToForm(&w);
        m = MessageOf([&] { af->Click(); }, "autofocus-no-focuser-night.png");
        EXPECT_EQ(m.Text, "Connect a focuser (menu Devices → Focuser).");
    }
    ApplyThemeToForm(&w);

    auto* panel = w.findChild<TFocuserPanel*>();
    ASSERT_TRUE(panel);
    TFocuserModel& f = panel->Model;
    f.AttachDevice(std::make_unique<capture::TSimFocuser>());
    ASSERT_TRUE(wintest::Pump([&] { return f.IsIdle(); }, 30000)) << tw.Log();
    m = MessageOf([&] { af->Click(); });
    EXPECT_EQ(m.Caption, "Autofocus");
    EXPECT_EQ(m.Text, "Connect a camera.");
    EXPECT_FALSE(f.AutofocusActive());

    w.DeviceTabs()->SetActiveIndex(0);
    w.Controller().AttachCamera(std::make_unique<capture::TSimCamera>(false));
    ASSERT_TRUE(
        wintest::Pump([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
        << tw.Log();
    af->Click();
    EXPECT_TRUE(f.AutofocusActive()) << tw.Log();
    EXPECT_EQ(w.DeviceTabs()->ActiveIndex(), 3);
    af->Click();
    EXPECT_TRUE(wintest::Pump(
        [&] { return tw.Log().find("Autofocus aborted (by the user).") != std::string::npos; }, 30000))
        << tw.Log();
    ASSERT_TRUE(wintest::Pump([&] { return !f.AutofocusActive(); }, 30000)) << tw.Log();
    EXPECT_TRUE(w.close());
}

// With the live view standing still the shown frame is rendered again on a switch: red only by
// night, in its colours again by day.
TEST(ShellCommandsWindowGui, NightModeRerendersAStoppedPreview) {
    TWindow tw;
    TfrmMain& w = *tw.W;
    TMainController& c = w.Controller();
    std::unique_ptr<TQXFrame> frame = previewtest::RgbFrame(320, 240);
    // Green well above red and blue, so that the day picture is plainly not red.
    for (size_t i = 0; i < frame->Data.size(); i += 3)
        frame->Data[i + 1] = uint16_t(std::min(65535, frame->Data[i + 1] + 20000));
    c.FLiveFrame.swap(frame);
    c.FDisplayFrame = c.FLiveFrame.get();
    w.PreviewBinding()->Pipeline().RenderPreview();
    QApplication::processEvents();
    auto previewShot = [&](const std::string& Name) {
        const QImage img = w.Preview()->grab().toImage();
        img.save(QString::fromStdString(ShotPath(Name)));
        return uitest::NonRedPixels(img);
    };
    const int dayBefore = previewShot("stopped-preview-day.png");
    EXPECT_GT(dayBefore, 1000);

    QTest::keyClick(w.LogView(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(NightMode);
    QApplication::processEvents();
    EXPECT_EQ(previewShot("stopped-preview-night.png"), 0);
    QImage whole = w.grab().toImage();
    whole.save(QString::fromStdString(ShotPath("stopped-preview-window-night.png")));

    QTest::keyClick(w.LogView(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_FALSE(NightMode);
    QApplication::processEvents();
    EXPECT_EQ(previewShot("stopped-preview-day-again.png"), dayBefore);
    w.grab().save(QString::fromStdString(ShotPath("stopped-preview-window-day.png")));
    w.close();
}
