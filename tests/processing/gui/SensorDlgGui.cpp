// The sensor analysis window offscreen over a scripted host: captions and layout, the refused
// gain list and the host's refusal shown as messages, the waiting state in the Warning colour,
// a whole run to the result table and Save CSV, an unwritable CSV target shown instead of
// raised, closing that only hides, the day and night look and the GUI tour over it.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../../ui/UiSupport.h"
#include "../analysis/SensorTestHost.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uSensorDlg.h"
#include "uTheme.h"

namespace {

struct Rig {
    std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
    TScriptHost Host{Clock};
    std::unique_ptr<TSensorDlg> Dlg;
    std::vector<std::pair<std::string, std::string>> Messages;
    std::string CsvTarget;
    std::mt19937 Rng{7};

    Rig() {
        uitest::App();
        // A sensor of 0.5 e-/ADU and 3 ADU read noise behind an even light of 1000 ADU/s, dark
        // while the dark pairs are taken.
        Host.Make = [this](TQXFrame& f, double e, int32_t) {
            f.SetSize(64, 64, 1);
            const double rate = Dlg->Model().Engine().Phase() == 1 ? 0 : 1000;
            std::normal_distribution<double> n(200 + rate * e, std::sqrt(9 + rate * e / 0.5));
            for (int32_t i = 0; i < 64 * 64; ++i)
                f.Data[size_t(i)] = uint16_t(std::clamp(std::lrint(n(Rng)), 0L, 65535L));
        };
        Dlg = std::make_unique<TSensorDlg>(nullptr, Host);
        Dlg->ShowMessage = [this](const std::string& C, const std::string& T) { Messages.push_back({C, T}); };
        Dlg->ChooseCsvFile = [this] { return CsvTarget; };
    }

    // Camera frames and timer steps until the analysis finishes, Continue pressed at each prompt.
    void RunToEnd() {
        for (int i = 0; i < 3000 && Dlg->Model().Engine().State() != capture::TSensorEngine::sFinished; ++i) {
            if (Dlg->btnGo->isEnabled()) Dlg->btnGo->Click();
            Host.DeliverOne();
            Dlg->Tick();
        }
    }
};

// The result table lines up its columns with blanks: every character it is made of, digits,
// signs, points, blanks and the header's letters, must have one advance width. Some monospaced
// fonts do not carry the fixed-pitch flag, so the flag itself proves nothing.
bool TableCharactersAlign(const QFont& Font) {
    const QFontMetrics fm(Font);
    const QString chars = QStringLiteral("0123456789 .,-+eE/[]R²") +
                          QString::fromUtf8("gain e-/ADU noise full well DR EV offset");
    const int w = fm.horizontalAdvance(QChar('0'));
    for (const QChar c : chars)
        if (fm.horizontalAdvance(c) != w) return false;
    return w > 0;
}

QColor TextColor(const QLabel* L) {
    return L->palette().color(QPalette::WindowText);
}

std::string ShotDir() {
    const std::string d = std::string(ZORV_BINARY_DIR) + "/tests/processing/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

} // namespace

TEST(SensorDlgGui, CaptionsLayoutAndRefusals) {
    Rig r;
    TSensorDlg& d = *r.Dlg;
    EXPECT_EQ(d.windowTitle().toStdString(), "Sensor analysis");
    EXPECT_EQ(d.lblGains->text().toStdString(), "Gains");
    EXPECT_EQ(d.edGains->placeholderText().toStdString(),
              "e.g. 0, 100, 200, 300; empty = gain from the Camera panel");
    EXPECT_EQ(d.btnCsv->Caption(), "Save CSV…");
    EXPECT_EQ(d.lblState->text().toStdString(),
              "The center of the frame is measured. You need a cap and an even, stable light source "
              "(flat panel).");
    EXPECT_TRUE(d.lblState->wordWrap());
    EXPECT_EQ(d.pbRun->maximum(), 1000);
    EXPECT_TRUE(d.memRes->isReadOnly());
    EXPECT_TRUE(TableCharactersAlign(d.memRes->font())) << QFontInfo(d.memRes->font()).family().toStdString();
    // The buttons sit side by side in one row, the table below the progress bar.
    EXPECT_EQ(d.btnStart->y(), d.btnCsv->y());
    EXPECT_LT(d.btnStart->geometry().right(), d.btnGo->x());
    EXPECT_LT(d.pbRun->geometry().bottom(), d.memRes->y());
    EXPECT_TRUE(d.btnStart->isEnabled());
    EXPECT_FALSE(d.btnGo->isEnabled() || d.btnStop->isEnabled() || d.btnCsv->isEnabled());

    for (const char* bad : {"100 -5", "1.5", "100\t200"}) {
        d.edGains->setText(bad);
        d.btnStart->Click();
        ASSERT_EQ(r.Messages.size(), 1u) << bad;
        EXPECT_EQ(r.Messages[0].first, "Sensor analysis");
        EXPECT_EQ(r.Messages[0].second, "Enter the gains as whole numbers separated by a comma or a space.");
        r.Messages.clear();
    }
    r.Host.Refusal = "Connect a camera.";
    d.edGains->setText("0, 100;200");
    d.btnStart->Click();
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].second, "Connect a camera.");
    EXPECT_TRUE(d.btnStart->isEnabled());
}

// A monospaced system font that fontconfig does not flag as fixed-pitch (as Noto Sans Mono is on
// some machines): the captions and layout test runs again in a child whose fontconfig marks
// every font proportional.
TEST(SensorDlgGui, MonospacedFontWithoutTheFixedPitchFlag) {
    const std::string fonts = "/usr/share/fonts/truetype/dejavu";
    if (!QDir(QString::fromStdString(fonts)).exists("DejaVuSansMono.ttf"))
        GTEST_SKIP() << "no DejaVu Sans Mono";
    uitest::App();
    EXPECT_FALSE(TableCharactersAlign(QFont(QStringLiteral("DejaVu Sans")))); // the check tells them apart
    zorvtest::TempDir dir;
    const std::string conf = dir.file("fonts.conf");
    std::ofstream(conf)
        << "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" << fonts << "</dir>\n<cachedir>"
        << dir.file("cache") << "</cachedir>\n"
        << "<match target=\"scan\"><edit name=\"spacing\" mode=\"assign\">"
           "<const>proportional</const></edit></match>\n"
        << "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer>"
           "</alias>\n</fontconfig>\n";
    const zorvtest::ProcessResult r =
        zorvtest::RunProgram({"/usr/bin/env", "FONTCONFIG_FILE=" + conf, "QT_QPA_PLATFORM=offscreen",
                              std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=SensorDlgGui.CaptionsLayoutAndRefusals"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(SensorDlgGui, PromptInWarningColourRunAndCsv) {
    Rig r;
    TSensorDlg& d = *r.Dlg;
    d.show();
    const QColor text = TextColor(d.lblState);
    d.edGains->setText("5");
    d.btnStart->Click();
    ASSERT_TRUE(r.Messages.empty());
    d.Tick();
    EXPECT_EQ(d.lblState->text().toStdString(),
              "Cover the telescope (cap), the frames must be completely dark.");
    EXPECT_EQ(TextColor(d.lblState), ToQColor(ThemeColors.Warning));
    EXPECT_NE(TextColor(d.lblState), text);
    EXPECT_FALSE(d.btnStart->isEnabled() || d.edGains->isEnabled() || d.btnCsv->isEnabled());
    EXPECT_TRUE(d.btnGo->isEnabled() && d.btnStop->isEnabled());

    r.RunToEnd();
    ASSERT_EQ(d.Model().Engine().State(), capture::TSensorEngine::sFinished);
    EXPECT_EQ(d.lblState->text().toStdString(), "Analysis finished.");
    EXPECT_EQ(TextColor(d.lblState), ToQColor(ThemeColors.Text));
    EXPECT_TRUE(d.btnCsv->isEnabled() && d.btnStart->isEnabled());
    EXPECT_GT(d.pbRun->value(), 0);
    const QStringList rows = d.memRes->toPlainText().split('\n');
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toStdString(),
              "  gain   e-/ADU  noise e-  noise ADU  full well e-  DR [EV]  offset    R²");
    EXPECT_TRUE(rows[1].startsWith("     5 "));

    zorvtest::TempDir dir;
    r.CsvTarget = dir.file("sensor_analysis.csv");
    d.btnCsv->Click();
    EXPECT_TRUE(r.Messages.empty());
    EXPECT_EQ(zorvtest::ReadFileBytes(r.CsvTarget), capture::BuildSensorCsv(d.Model().Engine().Results()));
    // A target that cannot be written is reported under the dialog's caption.
    r.CsvTarget = dir.file("missing/folder/a.csv");
    d.btnCsv->Click();
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].first, "Sensor analysis");
    EXPECT_EQ(r.Messages[0].second.rfind("The file could not be saved:", 0), 0u);
    // Cancel in the save dialog writes nothing.
    r.CsvTarget.clear();
    d.btnCsv->Click();
    EXPECT_EQ(r.Messages.size(), 1u);
}

TEST(SensorDlgGui, ClosingStopsAndOnlyHides) {
    Rig r;
    TSensorDlg& d = *r.Dlg;
    d.show();
    d.btnStart->Click();
    d.Tick();
    d.btnGo->Click();
    d.Tick();
    ASSERT_TRUE(d.Model().Engine().IsRunning());
    d.close();
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(d.Model().Engine().IsRunning());
    EXPECT_TRUE(r.Host.Sinks.empty());
    EXPECT_NE(std::find(r.Host.Logs.begin(), r.Host.Logs.end(), "Analysis stopped."), r.Host.Logs.end());
    // The last status stays (naming the camera's own gain); the window comes back as it was.
    EXPECT_EQ(d.lblState->text().toStdString(), "Dark: gain 100");
    d.show();
    EXPECT_TRUE(d.btnStart->isEnabled());
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
}

TEST(SensorDlgGui, DayAndNightScreenshots) {
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        Rig r;
        TSensorDlg& d = *r.Dlg;
        d.edGains->setText("100, 200");
        d.btnStart->Click();
        r.RunToEnd();
        d.btnStart->Click();
        d.Tick(); // waiting for the cap again: the warning colour, the previous table cleared
        ApplyThemeToForm(&d);
        d.show();
        QTest::qWait(20);
        const QImage img = d.grab().toImage();
        ASSERT_TRUE(
            img.save(QString::fromStdString(ShotDir() + (night ? "/sensor-night.png" : "/sensor-day.png"))));
        if (night)
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        else
            EXPECT_GT(uitest::NonRedPixels(img), 0);
    }
}

TEST(SensorDlgGui, DialogWithResultsScreenshot) {
    Rig r;
    TSensorDlg& d = *r.Dlg;
    d.edGains->setText("100, 200");
    d.btnStart->Click();
    r.RunToEnd();
    d.show();
    QTest::qWait(20);
    ASSERT_TRUE(d.grab().toImage().save(QString::fromStdString(ShotDir() + "/sensor-results-day.png")));
    const QStringList rows = d.memRes->toPlainText().split('\n');
    ASSERT_EQ(rows.size(), 3);
    // The valid rows carry the conversion gain of the synthetic sensor.
    EXPECT_NEAR(rows[1].mid(7, 8).trimmed().toDouble(), 0.5, 0.05) << rows[1].toStdString();
}

TEST(SensorDlgGui, TourOfTheDialogHasNoFindings) {
    ClearTourDialogs();
    RegisterSensorDlgTour();
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        QWidget w;
        w.setObjectName("frmTourHost");
        w.resize(200, 100);
        w.show();
        ASSERT_TRUE(Tour(&w));
    });
    ClearTourDialogs();
    ASSERT_TRUE(r.Finished);
    EXPECT_NE(r.Log.find("Sensor"), std::string::npos) << r.Log;
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}
