// The main window offscreen on the built-in simulator: the first frame painted, the pictures of
// day and night mode, and a clean close.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "TestSupport.h"
#include "fMain.h"
#include "uStackSection.h"
#include "uAppPaths.h"
#include "uCameraWorker.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uStatusView.h"
#include "uTheme.h"
#include "uUIHelpers.h"
#include "uTranslate.h"

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "mainwindow_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        EnsureKitStyle();
        return a;
    }();
    return *app;
}

bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::string ScreenshotDir() {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

// Outside the preview no pixel may carry more green or blue than red in night mode.
int NonRedPixels(const QImage& Img, const QRect& Exclude) {
    int n = 0;
    for (int y = 0; y < Img.height(); ++y)
        for (int x = 0; x < Img.width(); ++x) {
            if (Exclude.contains(x, y)) continue;
            const QRgb p = Img.pixel(x, y);
            if (qGreen(p) > qRed(p) || qBlue(p) > qRed(p)) ++n;
        }
    return n;
}

struct ConfigFolder {
    zorvtest::TempDir dir;
    ConfigFolder() { setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1); }
};

} // namespace

TEST(MainWindowGui, SimulatorLiveScreenshotsAndCleanClose) {
    App();
    ConfigFolder cfg;
    const size_t parkedBefore = ParkedCameraWorkers().Count();
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        ASSERT_TRUE(PumpUntil([&] { return w.Preview()->ImagePaintCount() > 0; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        EXPECT_TRUE(w.Controller().FCamConnected);
        EXPECT_TRUE(w.Controller().FHaveFrame);
        const std::string log = w.LogView()->toPlainText().toStdString();
        EXPECT_NE(log.find("ZorvCapture ready."), std::string::npos);
        EXPECT_NE(log.find("Connected: "), std::string::npos);
        // The status bar follows at its next 200 ms step (however late a loaded machine runs it).
        ASSERT_TRUE(PumpUntil([&] { return w.StatusView()->Panel(0)->text() == "Connected"; }, 60000));
        // The camera's Imaging controls were built in the Camera tab.
        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Devices"));
        w.DeviceTabs()->SetActiveIndex(0);
        EXPECT_TRUE(w.Controller().FImaging.Built());
        // The dock layout read at start leaves the preview its room above the bottom panels.
        EXPECT_GT(w.Preview()->height(), 400);

        QApplication::processEvents();
        const QImage day = w.grab().toImage();
        EXPECT_TRUE(day.save(QString::fromStdString(ScreenshotDir() + "/main-day.png")));

        SwitchNightMode(&w, true, w.Status());
        // Parts repaint in the new colours as their events come (the histogram with the next
        // frame): the picture is taken again until it is all red, or the limit says it never is.
        const QRect preview(w.Preview()->mapTo(&w, QPoint(0, 0)), w.Preview()->size());
        QImage night;
        int nonRed = -1;
        PumpUntil(
            [&] {
                night = w.grab().toImage();
                nonRed = NonRedPixels(night, preview);
                return nonRed == 0;
            },
            60000);
        EXPECT_TRUE(night.save(QString::fromStdString(ScreenshotDir() + "/main-night.png")));
        EXPECT_EQ(nonRed, 0);
        SwitchNightMode(&w, false, w.Status());

        EXPECT_TRUE(w.close());
    }
    EXPECT_EQ(ParkedCameraWorkers().Count(), parkedBefore);
}

TEST(MainWindowGui, GermanTextsAndTheTourResolver) {
    App();
    ConfigFolder cfg;
    SetLanguage("de");
    QTranslator toolkit;
    // The program's own loading of the toolkit's catalogue, as its main block does.
    InstallToolkitTranslation(toolkit);
    const bool qtGerman = !toolkit.isEmpty();
    {
        TfrmMain w(std::vector<std::string>{});
        w.show();
        QApplication::processEvents();
        EXPECT_EQ(w.CameraStatusLabel()->text().toStdString(), "Nicht verbunden.");
        EXPECT_NE(w.LogView()->toPlainText().toStdString().find("ZorvCapture ist bereit."),
                  std::string::npos);
        if (qtGerman) {
            QDialogButtonBox box(QDialogButtonBox::Cancel);
            EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().toStdString(), "Abbrechen");
        }
        // The resolver walks the tabs depth-first: the Devices page holds the device tabs.
        std::vector<std::string> paths;
        for (int i = 0;; ++i) {
            const std::string p = w.ResolveTourPath(i);
            if (p.empty()) break;
            paths.push_back(p);
        }
        ASSERT_FALSE(paths.empty());
        bool camera = false;
        for (const auto& p : paths)
            camera |= p.find("Geräte") != std::string::npos && p.find("Kamera") != std::string::npos;
        EXPECT_TRUE(camera);
        w.close();
    }
    if (qtGerman) QApplication::removeTranslator(&toolkit);
    SetLanguage("en");
}

TEST(MainWindowGui, StartupConnectsTheSavedCamera) {
    App();
    ConfigFolder cfg;
    // The connect dialog's saved choice: the monochrome simulator.
    const std::string ini = "[Startup]\nAutoConnect=1\nCamera=1\n[Connect]\nInterface=0\n";
    zorvtest::WriteFileBytes(ConfigFile(), ini);
    TfrmMain w(std::vector<std::string>{});
    ASSERT_NE(w.Controller().FCamWorker, nullptr) << w.LogView()->toPlainText().toStdString();
    EXPECT_NE(w.LogView()->toPlainText().toStdString().find("Startup: connecting the devices"),
              std::string::npos);
    ASSERT_TRUE(PumpUntil([&] { return w.Controller().FCamConnected; }, 60000));
    w.close();
}

// "-stack" waits for the camera and then starts the live stack once, as its Start button does.
TEST(MainWindowGui, CommandLineStackStartsOnceTheCameraIsReady) {
    App();
    ConfigFolder cfg;
    TfrmMain w({"-connect", "sim", "-stack"});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(w.StackBinding());
    EXPECT_TRUE(w.Controller().FRequests.Stack);
    ASSERT_TRUE(PumpUntil([&] { return w.StackBinding()->Control.Stacker() != nullptr; }, 60000))
        << w.LogView()->toPlainText().toStdString();
    EXPECT_FALSE(w.Controller().FRequests.Stack);
    EXPECT_TRUE(w.Controller().FCamConnected);
    w.close();
}
