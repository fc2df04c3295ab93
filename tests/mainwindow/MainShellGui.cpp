// The main menu and the toolbar layout of the real window offscreen: tags in the actions, unbound
// commands disabled, the profile submenu's placeholder, the "»" overflow when the window narrows,
// advanced mode, and the day and night pictures with the menu bar.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "TestSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uLayoutAudit.h"
#include "uPreviewBinding.h"
#include "uPreviewWidget.h"
#include "uStackSection.h"
#include "uStatusView.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

void OffscreenApp() {
    static int argc = 1;
    static char prog[] = "mainwindow_shell";
    static char* argv[] = {prog, nullptr};
    if (QApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    EnsureKitStyle();
}

QAction* FindTag(QMenuBar* Bar, int Tag) {
    for (QAction* a : Bar->findChildren<QAction*>())
        if (a->data().toInt() == Tag) return a;
    return nullptr;
}

std::vector<QWidget*> VisibleToolbar(QWidget* Top) {
    std::vector<QWidget*> v;
    for (QWidget* w : Top->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisible() && w->objectName() != "pnlTopRight" && w->objectName() != "ToolbarSeparator" &&
            w->objectName() != "btnTbMore")
            v.push_back(w);
    return v;
}

// A window on an empty configuration folder of its own, shown at Width x Height.
struct TShownWindow {
    zorvtest::TempDir Cfg;
    std::unique_ptr<TfrmMain> W;
    explicit TShownWindow(int Width = 1400, int Height = 900, const std::function<void()>& Before = nullptr) {
        OffscreenApp();
        setenv("ZORV_CONFIG_DIR", Cfg.path().c_str(), 1);
        if (Before) Before();
        W = std::make_unique<TfrmMain>(std::vector<std::string>{});
        W->resize(Width, Height);
        W->show();
    }
};

} // namespace

TEST(MainShellGui, MenuToolbarOverflowAndNight) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    TfrmMain w(std::vector<std::string>{});
    w.resize(1900, 900);
    w.show();
    QApplication::processEvents();

    QMenuBar* bar = w.menuBar();
    ASSERT_EQ(bar->actions().size(), 6);
    EXPECT_EQ(bar->actions()[0]->text().toStdString(), "&File");
    QAction* live = FindTag(bar, 40);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->text().toStdString(), "Live view\tF5");
    ASSERT_TRUE(FindTag(bar, 5));
    EXPECT_FALSE(FindTag(bar, 5)->isEnabled()); // the stack's save is not bound here
    ASSERT_TRUE(FindTag(bar, 10));
    EXPECT_TRUE(FindTag(bar, 10)->isEnabled()); // no camera: connect
    EXPECT_FALSE(FindTag(bar, 11)->isEnabled());
    // A first start is in advanced mode.
    EXPECT_TRUE(FindTag(bar, 50)->isVisible());

    // The profile submenu shows its placeholder before it opens.
    QMenu* profiles = FindTag(bar, 4)->menu();
    ASSERT_TRUE(profiles);
    emit bar->actions()[0]->menu()->aboutToShow();
    ASSERT_EQ(profiles->actions().size(), 1);
    EXPECT_EQ(profiles->actions()[0]->text().toStdString(), "(no saved profiles)");
    EXPECT_FALSE(profiles->actions()[0]->isEnabled());

    // The default list: connect all first, GoTo/Sync and Polar as menu buttons at the end.
    QWidget* top = w.findChild<QWidget*>("pnlTop");
    ASSERT_TRUE(top);
    auto shown = VisibleToolbar(top);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front()->objectName().toStdString(), "btnConnectAll");
    auto* goTo = w.findChild<TFlatSpeed*>("btnMenu55");
    ASSERT_TRUE(goTo);
    EXPECT_EQ(goTo->Caption(), "GoTo/Sync");
    EXPECT_EQ(goTo->toolTip().toStdString(), "Menu Devices › Mount – GoTo / Sync…");
    EXPECT_FALSE(w.findChild<QWidget*>("btnTbMore")->isVisible());

    const QString dir = QString::fromStdString(std::string(ZORV_BINARY_DIR) + "/screenshots");
    QDir().mkpath(dir);
    EXPECT_TRUE(w.grab().save(dir + "/shell-day.png"));
    SwitchNightMode(&w, true, w.Status());
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(dir + "/shell-night.png"));
    SwitchNightMode(&w, false, w.Status());

    // Narrow: fewer items, the rest behind "»" right after the last shown one.
    w.resize(700, 900);
    QApplication::processEvents();
    auto narrow = VisibleToolbar(top);
    QWidget* more = w.findChild<QWidget*>("btnTbMore");
    EXPECT_TRUE(more->isVisible());
    EXPECT_LT(narrow.size(), shown.size());
    int right = 0;
    for (QWidget* c : narrow)
        right = std::max(right, c->geometry().right());
    EXPECT_GT(more->x(), right);
    EXPECT_TRUE(w.grab().save(dir + "/shell-narrow.png"));
    w.resize(1900, 900);
    QApplication::processEvents();
    EXPECT_FALSE(more->isVisible());

    // Keys reach the window ahead of the focused control.
    QWidget* log = w.LogView();
    log->setFocus();
    const bool hiddenBefore = w.PanelManager()->AllHidden();
    QTest::keyClick(log, Qt::Key_F9);
    EXPECT_NE(w.PanelManager()->AllHidden(), hiddenBefore);
    QTest::keyClick(log, Qt::Key_F9);
    EXPECT_EQ(w.PanelManager()->AllHidden(), hiddenBefore);
    QTest::keyClick(log, Qt::Key_F11);
    EXPECT_TRUE(FindTag(bar, 31)->isEnabled());
    w.Controller().TimerTick(w.Controller().Now() + 1000);
    EXPECT_TRUE(FindTag(bar, 31)->isChecked());
    QTest::keyClick(log, Qt::Key_Escape);
    w.Controller().TimerTick(w.Controller().Now() + 2000);
    EXPECT_FALSE(FindTag(bar, 31)->isChecked());
    QTest::keyClick(log, Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(NightMode);
    QTest::keyClick(log, Qt::Key_N, Qt::ControlModifier);
    EXPECT_FALSE(NightMode);

    // Simple mode through its command hides the expert items, and the next start keeps it.
    FindTag(bar, 36)->trigger();
    EXPECT_FALSE(FindTag(bar, 50)->isVisible());
    EXPECT_FALSE(w.Controller().FAdvancedMode);
    w.Controller().FToolbarItems = {"live", "|", "m22"};
    EXPECT_TRUE(w.close());

    TfrmMain again(std::vector<std::string>{});
    EXPECT_FALSE(again.Controller().FAdvancedMode);
    EXPECT_FALSE(FindTag(again.menuBar(), 50)->isVisible());
    EXPECT_EQ(again.Controller().FToolbarItems, (std::vector<std::string>{"live", "|", "m22"}));
    EXPECT_TRUE(again.findChild<QWidget*>("btnMenu22"));
    again.close();
}

// A small laptop's 1024 x 768 screen holds the whole window in English and in German: the status
// bar's panels give way instead of holding the window wider, a text they cut ends in "…" with the
// whole text in its tooltip, the toolbar's "Panels ▾" stays whole on the screen, and the layout
// audit finds nothing cut or outside.
TEST(MainShellGui, TheWindowFitsASmallLaptopScreen) {
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        TShownWindow tw(1024, 768, [&] { SetLanguage(language, "ZorvCapture", ""); });
        TfrmMain& w = *tw.W;
        QApplication::processEvents();
        EXPECT_LE(w.minimumSizeHint().width(), 1024);
        EXPECT_LE(w.minimumWidth(), 1024);
        EXPECT_EQ(w.width(), 1024);

        auto* panels = w.findChild<TFlatSpeed*>("btnPanels");
        ASSERT_TRUE(panels);
        const QRect onWindow(panels->mapTo(&w, QPoint(0, 0)), panels->size());
        EXPECT_TRUE(panels->isVisible());
        EXPECT_LE(onWindow.right(), w.width() - 1);
        EXPECT_GE(panels->width(),
                  panels->fontMetrics().horizontalAdvance(QString::fromStdString(panels->Caption())));

        // A text longer than the room left to its panel is cut with "…" and shown in its tooltip.
        QLabel* p5 = w.StatusView()->Panel(5);
        const QString longText = QString("Mono stack from files 1936 × 1096: can be saved, exported or "
                                         "solved from the Stack tab once it holds its frames");
        std::array<std::string, TStatusBarModel::PanelCount> texts;
        for (int i = 0; i < TStatusBarModel::PanelCount; ++i)
            texts[size_t(i)] = w.StatusView()->Panel(i)->text().toStdString();
        texts[5] = longText.toStdString();
        // Laid out at once: serving events would let the window's status step put its own text back.
        w.StatusView()->ShowPanels(texts);
        w.Status()->layout()->activate();
        EXPECT_EQ(w.width(), 1024);
        EXPECT_LE(w.minimumSizeHint().width(), 1024);
        EXPECT_LT(p5->width(), p5->fontMetrics().horizontalAdvance(longText));
        EXPECT_EQ(p5->toolTip(), longText);

        std::vector<std::string> findings;
        AuditLayout(&w, findings);
        for (const std::string& f : findings)
            ADD_FAILURE() << f;
        w.close();
    }
    SetLanguage("en", "ZorvCapture", "");
}

// A running stack's longer caption ("Stop LiveStack") must not push the last default button behind
// "»": at the window's first size, in every language and GUI scale, the whole default toolbar stays
// in view with either caption.
TEST(MainShellGui, TheToolbarKeepsItsButtonsWhenTheStackCaptionGrows) {
    const int scaleBefore = GuiScalePercent;
    for (const char* language : {"cs", "de", "en", "es"})
        for (int scale : {100, 125, 150}) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(scale));
            GuiScalePercent = scale;
            TShownWindow tw(Scale(1700), Scale(1025), [&] { SetLanguage(language, "ZorvCapture", ""); });
            TfrmMain& w = *tw.W;
            QApplication::processEvents();
            auto* stack = w.findChild<TFlatSpeed*>("btn_stack");
            auto* polar = w.findChild<TFlatSpeed*>("btnMenu53");
            QWidget* more = w.findChild<QWidget*>("btnTbMore");
            ASSERT_TRUE(stack && polar && more);
            for (const char* caption : {"LiveStack", "Stop LiveStack"}) {
                SCOPED_TRACE(caption);
                SetToolButtonFace(stack, Translate(caption), "", stack->IconCode, nullptr, nullptr);
                QApplication::processEvents();
                EXPECT_TRUE(stack->isVisible());
                EXPECT_TRUE(polar->isVisible());
                EXPECT_FALSE(more->isVisible());
                EXPECT_GE(stack->width(),
                          stack->fontMetrics().horizontalAdvance(QString::fromStdString(stack->Caption())));
            }
            w.close();
        }
    GuiScalePercent = scaleBefore;
    SetLanguage("en", "ZorvCapture", "");
}

TEST(MainShellGui, CommandLineFolderProfileAndRefusal) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    const std::string dir = (cfg.path() / "shots").string();
    {
        std::ofstream f(ConfigFile());
        f << "[Profile.P]\nReticle=2\n";
    }
    TfrmMain w(std::vector<std::string>{"-capturedir", dir + "/", "-profile", "P", "-simbits", "8", "-live",
                                        "-mount", "sim", "-wheel", "nonsense"});
    const std::string log = w.LogView()->toPlainText().toStdString();
    EXPECT_NE(log.find("Capture folder (parameter -capturedir): " + dir + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Parameter -simbits ignored"), std::string::npos);
    EXPECT_EQ(w.Controller().FPendingProfile, "P");
    EXPECT_EQ(w.Controller().FReticleMode, 2);
    EXPECT_TRUE(w.Controller().FLiveRequested);
    EXPECT_NE(log.find("Unknown parameter -wheel: nonsense"), std::string::npos);
    ASSERT_TRUE(w.Controller().Seams.Mount);
    EXPECT_TRUE(w.Controller().Seams.Mount->HasWorker());
    TQxMemIniFile ini(ConfigFile());
    EXPECT_EQ(ini.ReadString("Capture", "Folder", ""), dir);
    w.close();

    TfrmMain other(std::vector<std::string>{"-profile", "Nope"});
    EXPECT_NE(other.LogView()->toPlainText().toStdString().find("Profile does not exist: Nope"),
              std::string::npos);
    EXPECT_TRUE(other.Controller().FPendingProfile.empty());
    other.close();
}

TEST(MainShellGui, NightModeReachesOwnedDialogs) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    TfrmMain w(std::vector<std::string>{});
    w.resize(1200, 800);
    w.show();
    QDialog owned(&w);
    owned.resize(300, 200);
    new QLabel("Owned", &owned);
    owned.show();
    QApplication::processEvents();
    auto nonRed = [](const QImage& Img) {
        int n = 0;
        for (int y = 0; y < Img.height(); ++y)
            for (int x = 0; x < Img.width(); ++x) {
                const QRgb p = Img.pixel(x, y);
                n += qGreen(p) > qRed(p) || qBlue(p) > qRed(p);
            }
        return n;
    };
    QTest::keyClick(w.LogView(), Qt::Key_N, Qt::ControlModifier);
    QApplication::processEvents();
    ASSERT_TRUE(NightMode);
    EXPECT_EQ(nonRed(owned.grab().toImage()), 0);
    const QRect preview(w.Preview()->mapTo(&w, QPoint(0, 0)), w.Preview()->size());
    QImage night = w.grab().toImage();
    QPainter(&night).fillRect(preview, Qt::black);
    EXPECT_EQ(nonRed(night), 0);
    EXPECT_TRUE(night.save(
        QString::fromStdString(std::string(ZORV_BINARY_DIR) + "/screenshots/shell-night-owned.png")));
    QTest::keyClick(w.LogView(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_FALSE(NightMode);
    owned.close();
    w.close();
}

// The Guiding tab holds the PHD2 panel, and the panels' own sections travel with the window's
// keys: a guide host and the mount panel's section written at close come back at the next start.
// The multi-camera command is bound.
TEST(MainShellGui, PanelSectionsAndGuidingTab) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        std::ofstream f(ConfigFile());
        f << "[Guide]\nHost=guider.local\nPort=4401\n";
    }
    TfrmMain w(std::vector<std::string>{});
    EXPECT_TRUE(FindTag(w.menuBar(), 70)->isEnabled());
    QLineEdit* host = nullptr;
    for (QLineEdit* e : w.findChildren<QLineEdit*>())
        if (e->text() == "guider.local") host = e;
    ASSERT_TRUE(host) << "the guide panel did not read its section";
    EXPECT_EQ(w.MultiCamFolder().substr(w.MultiCamFolder().size() - 8), "MultiCam");
    w.resize(1400, 900);
    w.show();
    w.DeviceTabs()->SetActiveIndex(4);
    QApplication::processEvents();
    const QString dir = QString::fromStdString(std::string(ZORV_BINARY_DIR) + "/screenshots");
    QDir().mkpath(dir);
    EXPECT_TRUE(w.grab().save(dir + "/guiding-day.png"));
    SwitchNightMode(&w, true, w.Status());
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(dir + "/guiding-night.png"));
    SwitchNightMode(&w, false, w.Status());
    host->setText("127.0.0.1");
    EXPECT_TRUE(w.close());

    TQxMemIniFile ini(ConfigFile());
    EXPECT_EQ(ini.ReadString("Guide", "Host", ""), "127.0.0.1");
    EXPECT_EQ(ini.ReadInteger("Guide", "Port", 0), 4401);
    EXPECT_TRUE(ini.SectionExists("Mount"));
    EXPECT_EQ(ini.ReadInteger("Toolbar", "Version", 0), 6);
}

// The "Settings profile" section heads the Capture page: a name typed there and Save write the
// capture keys of the section below; the main menu's profile list then offers it, and loading
// it brings the object name back.
TEST(MainShellGui, ProfileSectionSavesAndLoads) {
    TShownWindow sw;
    TfrmMain& w = *sw.W;
    auto* name = w.findChild<QComboBox*>("cbProfile");
    auto* target = w.findChild<QLineEdit*>("edTarget");
    ASSERT_TRUE(name && target);
    EXPECT_LT(name->mapTo(&w, QPoint(0, 0)).y(), target->mapTo(&w, QPoint(0, 0)).y());
    QTest::keyClicks(target, "M 42");
    name->setEditText("Winter");
    w.findChild<TFlatButton*>("btnProfileSave")->Click();
    {
        TQxMemIniFile ini(ConfigFile());
        EXPECT_EQ(ini.ReadString("Profile.Winter", "Target", ""), "M 42");
        EXPECT_EQ(ini.ReadInteger("Profile.Winter", "NameVersion", 0), 2);
    }
    EXPECT_EQ(name->count(), 1);
    const QString dir = QString::fromStdString(std::string(ZORV_BINARY_DIR) + "/screenshots");
    QDir().mkpath(dir);
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(dir + "/profile-day.png"));
    SwitchNightMode(&w, true, w.Status());
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(dir + "/profile-night.png"));
    SwitchNightMode(&w, false, w.Status());

    target->selectAll();
    QTest::keyClicks(target, "other");
    w.findChild<TFlatButton*>("btnProfileLoad")->Click();
    EXPECT_EQ(target->text().toStdString(), "M 42");
    EXPECT_EQ(w.Controller().FPendingProfile, "Winter"); // no camera: its part waits
    EXPECT_NE(w.LogView()->toPlainText().toStdString().find(
                  "Profile \"Winter\" loaded; camera settings will be applied after connecting."),
              std::string::npos);
    w.close();
}

// The reticle button only opens its popup (its state follows the mode, clamped to 0..3), and the
// preview's double click leaves preview-only mode.
TEST(MainShellGui, ReticlePopupAndPreviewOnlyByDoubleClick) {
    TShownWindow sw;
    TfrmMain& w = *sw.W;
    auto* reticle = w.findChild<TFlatSpeed*>("btn_reticle");
    auto* popup = w.findChild<QMenu*>("pmReticle");
    ASSERT_TRUE(reticle && popup);
    EXPECT_TRUE(reticle->isEnabled());
    reticle->Click();
    EXPECT_FALSE(reticle->Down());
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->actions()[0]->isChecked());
    popup->actions()[3]->trigger();
    popup->hide();
    EXPECT_EQ(w.Controller().FReticleMode, 3);
    EXPECT_TRUE(reticle->Down());
    w.SetReticleMode(7);
    EXPECT_EQ(w.Controller().FReticleMode, 3);
    w.SetReticleMode(-1);
    EXPECT_EQ(w.Controller().FReticleMode, 0);
    EXPECT_FALSE(reticle->Down());

    w.PreviewBinding()->Pipeline().SetPreviewOnly(true);
    QApplication::processEvents();
    EXPECT_FALSE(w.menuBar()->isVisible());
    QTest::mouseDClick(w.Preview(), Qt::LeftButton, {}, QPoint(100, 100));
    QApplication::processEvents();
    EXPECT_TRUE(w.menuBar()->isVisible());
    w.close();
}

// The preview's debayer button and zoom come from View/Debayer and View/ZoomScale, and the
// user's toggle is what the next start sees.
TEST(MainShellGui, DebayerAndZoomTravelWithTheSettings) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        std::ofstream f(ConfigFile());
        f << "[View]\nDebayer=0\nZoomScale=2\n";
    }
    {
        TfrmMain w(std::vector<std::string>{});
        auto* debayer = w.findChild<TFlatSpeed*>("btn_debayer");
        ASSERT_TRUE(debayer);
        EXPECT_FALSE(debayer->Down());
        EXPECT_FALSE(w.PreviewBinding()->Pipeline().FDebayerDown);
        EXPECT_EQ(w.PreviewBinding()->Pipeline().Zoom.FZoom, 2);
        debayer->Click();
        EXPECT_TRUE(w.PreviewBinding()->Pipeline().FDebayerDown);
        w.PreviewBinding()->Pipeline().ZoomFitClick();
        EXPECT_TRUE(w.close());
    }
    TQxMemIniFile ini(ConfigFile());
    EXPECT_TRUE(ini.ReadBool("View", "Debayer", false));
    EXPECT_EQ(ini.ReadFloat("View", "ZoomScale", -1), 0);
}

// "Live stack of planets" reveals the Planets section with planet mode on and starts nothing.
TEST(MainShellGui, LiveStackOfPlanetsCommandSetsPlanetMode) {
    TShownWindow sw;
    TfrmMain& w = *sw.W;
    QAction* item = FindTag(w.menuBar(), 65);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    auto* planet = w.findChild<QCheckBox*>("chkPlanet");
    ASSERT_TRUE(planet);
    EXPECT_TRUE(planet->isChecked());
    EXPECT_TRUE(w.StackBinding()->Control.Fields.PlanetMode);
    EXPECT_EQ(w.StackBinding()->Control.Stacker(), nullptr);
    w.close();
}
