// The guide panel offscreen on the scripted PHD2 server: controls follow the model, the failed
// connect's dialog, day and night screenshots of a guiding panel with its graph, and the GUI tour
// with the layout audit over it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <cmath>
#include <fstream>

#include "../../ui/UiSupport.h"
#include "../Phd2Fixture.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uGuidePanel.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using namespace phd2test;
using zorvtest::TPhd2Double;

namespace {

// Build tree folder for the pictures. mkpath creates the missing parents and also succeeds when
// the folder is already there, so calling this once per picture is fine.
std::string ShotDir() {
    std::string d = std::string(ZORV_BINARY_DIR) + "/tests/astrometry/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

// One guide panel on a page of its own window. Pages is a Qt child of Window and goes down with
// it, so the raw pointers here are not deleted by hand and must not be used after the struct is
// gone.
struct TGuideWindow {
    QWidget Window;
    TFlatPages* Pages;
    TGuidePanel* Panel;
    std::vector<std::string> Log;
    TGuideWindow() {
        Window.setObjectName("frmGuide");
        Window.setWindowTitle("Guide");
        Window.resize(Scale(320), Scale(560));
        Pages = new TFlatPages(&Window);
        Pages->setObjectName("pcDevices");
        Pages->setGeometry(0, 0, Scale(320), Scale(560));
        QWidget* page = Pages->AddPage("Guide");
        page->setObjectName("hostGuide");
        Panel = TGuidePanel::Create(&Window, page);
        // The callback keeps a pointer to this struct, so the struct has to stay where it was
        // built. Each call appends, so Log holds the lines of the whole test in order.
        Panel->OnLog = [this](const std::vector<std::string>& L) {
            Log.insert(Log.end(), L.begin(), L.end());
        };
    }
    // Each poll ticks the panel first, then lets Qt deliver its events, and only then asks Pred.
    // The condition is therefore judged on labels and model as they stand after a fresh tick.
    bool TickUntil(const std::function<bool()>& Pred) {
        return WaitUntil([&] {
            Panel->Tick();
            QCoreApplication::processEvents();
            return Pred();
        });
    }
    std::string Text(QLabel* L) { return L->text().toStdString(); }
};

// A connected, guiding panel with a graph of 80 steps.
void StartGuiding(TGuideWindow& W, TPhd2Double& D) {
    // The server gets its equipment, calibration and pixel scale before the panel connects, so
    // they are in place when the panel first talks to it.
    D.SetEquipment(true);
    D.SetCalibrated(true);
    D.SetPixelScale(1.6);
    W.Panel->edHost->setText("127.0.0.1");
    W.Panel->sePort->setValue(D.Port());
    W.Panel->btnConnect->Click();
    // A failed ASSERT leaves only this helper, which is why it returns void. The wait also has to
    // come before the next click, since Start is disabled on a panel without a connection.
    ASSERT_TRUE(W.TickUntil([&] { return W.Text(W.Panel->lblEquipment) == "connected"; }));
    W.Panel->btnStart->Click();
    ASSERT_TRUE(W.TickUntil([&] { return W.Text(W.Panel->lblState) == "guiding"; }));
    // The 80 events are gathered in one string and sent in one go. RA swings by 1.2 with a period
    // of about 21 steps, DEC by 0.6 with about 37, so the graph shows nearly four RA waves and two
    // DEC waves. Step 0 carries 0.000000 and 0.600000.
    std::string steps;
    for (int i = 0; i < 80; ++i)
        steps += TPhd2Double::EventLine(
            "GuideStep", "\"RADistanceRaw\":" + std::to_string(1.2 * std::sin(i * 0.3)) +
                             ",\"DECDistanceRaw\":" + std::to_string(0.6 * std::cos(i * 0.17)));
    // std::to_string follows the C locale here, which the GUI tests keep.
    D.Send(steps);
    // A tick writes the labels before the samples are counted, so samples that arrive in between
    // are in the count and not yet in the texts: one more tick once all are in.
    ASSERT_TRUE(W.TickUntil([&] { return W.Panel->Model.GraphSamples().size() == 80; }));
    W.Panel->Tick();
}

} // namespace

// No server runs here: the idle state, the spin boxes and the settings have to work without a
// connection.
TEST(GuidePanelGui, ControlsFollowTheModelAndSettings) {
    uitest::App();
    TGuideWindow w;
    EXPECT_EQ(w.Panel->btnConnect->Caption(), "Connect PHD2");
    EXPECT_FALSE(w.Panel->btnEquipment->isEnabled());
    EXPECT_FALSE(w.Panel->btnStart->isEnabled());
    EXPECT_EQ(w.Text(w.Panel->lblState), "–");
    EXPECT_EQ(w.Panel->edHost->text().toStdString(), "localhost");
    EXPECT_EQ(w.Panel->sePort->value(), 4400);
    EXPECT_DOUBLE_EQ(w.Panel->seSettlePx->value(), 1.5);
    // The model is read straight after the change, without a tick in between: the spin box writes
    // to it on its own.
    w.Panel->seSettleTime->setValue(20);
    EXPECT_DOUBLE_EQ(w.Panel->Model.SettleTime, 20);
    zorvtest::TempDir tmp;
    {
        TQxIniFile ini(tmp.file("ZorvCapture.cfg"));
        w.Panel->SaveSettings(ini);
    }
    // This file leaves out SettleTime on purpose of the check further down: host, port and timeout
    // are replaced, while the 20 entered above has to survive the load.
    zorvtest::WriteFileBytes(tmp.file("b.cfg"), "[Guide]\nHost=guider\nPort=4401\nSettleTimeout=90\n");
    TQxIniFile ini(tmp.file("b.cfg"));
    w.Panel->LoadSettings(ini);
    EXPECT_EQ(w.Panel->edHost->text().toStdString(), "guider");
    EXPECT_EQ(w.Panel->sePort->value(), 4401);
    EXPECT_DOUBLE_EQ(w.Panel->seSettleTimeout->value(), 90);
    // A key that is absent from the file keeps the control's present value instead of going back
    // to a default.
    EXPECT_DOUBLE_EQ(w.Panel->seSettleTime->value(), 20);
    // The ini object that saved this file ended with its block above, so anything it writes on
    // destruction is on disk by now.
    EXPECT_NE(zorvtest::ReadFileBytes(tmp.file("ZorvCapture.cfg")).find("SettleTime=20"), std::string::npos);
}

TEST(GuidePanelGui, FailedConnectShowsTheWarningOnce) {
    uitest::App();
    // The port belonged to a listening server that is gone at the end of the block. That gives a
    // port number which was valid a moment ago and now has nobody answering.
    uint16_t port;
    {
        TPhd2Double gone;
        port = gone.Port();
    }
    TGuideWindow w;
    w.Panel->edHost->setText("127.0.0.1");
    w.Panel->sePort->setValue(port);
    std::string title, text;
    int dialogs = 0;
    // The handler is set up before the click because the dialog opens inside it, and the
    // expectations follow the click without any wait.
    uitest::WhenModal([&](QWidget* d) {
        ++dialogs;
        title = d->windowTitle().toStdString();
        for (QLabel* l : d->findChildren<QLabel*>())
            text += l->text().toStdString();
        // Either branch ends the dialog. Without the close in the second one, a dialog lacking the
        // button would stay open and hold up the test.
        if (TFlatButton* ok = FindFlatButton(d, false))
            ok->Click();
        else
            d->close();
    });
    w.Panel->btnConnect->Click();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(title, "PHD2");
    EXPECT_NE(text.find("does not respond."), std::string::npos) << text;
    // Asserted rather than expected, as the next line reads element 0.
    ASSERT_EQ(w.Log.size(), 1u);
    EXPECT_NE(w.Log[0].find("not available"), std::string::npos);
    // After the failure the panel is back in its unconnected state, with the host open for editing
    // and another try.
    EXPECT_EQ(w.Panel->btnConnect->Caption(), "Connect PHD2");
    EXPECT_TRUE(w.Panel->edHost->isEnabled());
}

TEST(GuidePanelGui, GuidingPanelDayAndNight) {
    uitest::App();
    // The server is declared before the window and so destroyed after it: the connected panel does
    // not outlive its partner.
    TPhd2Double d;
    TGuideWindow w;
    StartGuiding(w, d);
    EXPECT_EQ(w.Panel->btnConnect->Caption(), "Disconnect PHD2");
    EXPECT_EQ(w.Panel->btnEquipment->Caption(), "Disconnect equipment");
    EXPECT_FALSE(w.Panel->btnStart->isEnabled());
    EXPECT_TRUE(w.Panel->btnStop->isEnabled());
    EXPECT_FALSE(w.Panel->edHost->isEnabled());
    EXPECT_EQ(w.Panel->lblState->palette().color(QPalette::WindowText), ToQColor(ThemeColors.Good));
    // rfind from position 0 can match only at the very start, so this tests the prefix.
    EXPECT_EQ(w.Text(w.Panel->lblRms).rfind("RA ", 0), 0u);
    EXPECT_NE(w.Text(w.Panel->lblRms).find("″"), std::string::npos);
    for (bool night : {false, true}) {
        // The mode lasts for one round of the loop. The theme is applied after it is set, because
        // the colours are taken from the mode in force at that moment.
        uitest::NightScope scope(night);
        ApplyThemeToForm(&w.Window);
        w.Panel->Tick();
        w.Window.show();
        QTest::qWait(20);
        // Grabbing renders the window, so the count has to rise. This proves that the graph's own
        // paint code ran for the picture.
        const int before = w.Panel->pbGraph->PaintCount;
        const QImage img = w.Window.grab().toImage();
        EXPECT_GT(w.Panel->pbGraph->PaintCount, before);
        ASSERT_TRUE(
            img.save(QString::fromStdString(ShotDir() + (night ? "/guide-night.png" : "/guide-day.png"))));
        // The graph draws RA in the accent colour somewhere inside its box.
        const QImage graph = w.Panel->pbGraph->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Read inside the loop since the accent differs between the modes. Format_RGB32 makes
        // pixel() return opaque values, which is what rgb() returns too, so the two compare
        // directly.
        const QRgb accent = ToQColor(ThemeColors.Accent).rgb();
        int hits = 0;
        for (int y = 0; y < graph.height(); ++y)
            for (int x = 0; x < graph.width(); ++x)
                hits += graph.pixel(x, y) == accent;
        // Only exact matches count, not pixels blended at the edge of a line, so the bound is far
        // below the length of the curve.
        EXPECT_GT(hits, 20);
        if (night) {
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        }
        w.Window.hide();
    }
    // The last night scope has ended, so the form is themed once more for the mode that is in
    // force again.
    ApplyThemeToForm(&w.Window);
    w.Panel->btnStop->Click();
    ASSERT_TRUE(w.TickUntil([&] { return w.Text(w.Panel->lblState) == "stopped"; }));
}

TEST(GuidePanelGui, TourOfTheGuidePanelHasNoFindings) {
    ClearTourDialogs();
    // The window and its server live only inside the callback. A failed ASSERT there returns from
    // the lambda alone, so the outcome is checked on the result afterwards.
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        TPhd2Double d;
        TGuideWindow w;
        StartGuiding(w, d);
        ApplyThemeToForm(&w.Window);
        w.Window.show();
        ASSERT_TRUE(Tour(&w.Window));
    });
    // Checked first, because a tour that broke off early could have no findings either.
    ASSERT_TRUE(r.Finished);
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}
