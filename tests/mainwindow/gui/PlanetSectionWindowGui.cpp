// The whole window on the built-in simulator: the "Planets" section stands below "Live stack" on
// the Capture page, its start button checks planet mode and starts the planetary stacker, the
// window's timer shows its result through the preview, and the same button stops it. Day and
// night screenshots of the page with the section open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uPlanetSection.h"
#include "uStackSection.h"
#include "uTheme.h"

using wintest::Pump;

TEST(PlanetSectionWindowGui, StartPlanetStackShowsThePlanetaryResult) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        TfrmMain w({"-connect", "sim"});
        w.resize(1400, 900);
        w.show();
        TMainController& c = w.Controller();
        ASSERT_TRUE(Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000))
            << w.LogView()->toPlainText().toStdString();
        TStackBinding* b = w.StackBinding();
        ASSERT_NE(b, nullptr);
        auto* v = w.findChild<TPlanetSectionView*>("PlanetSection");
        ASSERT_NE(v, nullptr);
        // The section follows "Live stack" in the same host.
        EXPECT_EQ(FindSectionHost(v), FindSectionHost(b->View->Section()));
        EXPECT_GT(v->mapTo(&w, QPoint()).y(), b->View->Section()->mapTo(&w, QPoint()).y());
        EXPECT_FALSE(v->chkPlanet->isChecked());
        EXPECT_EQ(v->sePlanetKeep->value(), 30);
        EXPECT_EQ(v->sePlanetAP->value(), 32);
        EXPECT_EQ(v->sePlanetLocal->value(), 100);
        EXPECT_FALSE(v->sePlanetAP->isEnabled());
        QTest::mouseClick(v->chkPlanetAP, Qt::LeftButton);
        EXPECT_TRUE(v->sePlanetAP->isEnabled());
        EXPECT_TRUE(v->Control.Fields.APEnabled);
        QTest::mouseClick(v->chkPlanetAP, Qt::LeftButton);

        w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Capture"));
        ExpandSectionExclusive(v);
        ASSERT_TRUE(Pump([&] { return v->btnPlanetStart->isEnabled(); }, 5000));
        QTest::mouseClick(v->btnPlanetStart, Qt::LeftButton);
        EXPECT_TRUE(v->chkPlanet->isChecked());
        ASSERT_NE(v->Control.RunningPlanetStacker(), nullptr);
        EXPECT_EQ(v->btnPlanetStart->Caption(), "■ Stop stack");
        EXPECT_EQ(b->View->btnStack->Caption(), "■ Stop stack");
        EXPECT_FALSE(b->View->btnStackSolve->isEnabled());
        EXPECT_FALSE(b->View->btnStackState->isEnabled());
        const std::string started = w.LogView()->toPlainText().toStdString();
        EXPECT_NE(started.find("Planet stack started: best 30 % of frames, reference from the first ten."),
                  std::string::npos)
            << started;

        // The planetary result is what the preview shows.
        TStackFrames& fr = b->Control.Frames();
        ASSERT_TRUE(Pump([&] { return fr.StackView.Width >= 1 && c.FDisplayFrame == &fr.StackView; }, 120000))
            << w.LogView()->toPlainText().toStdString();
        EXPECT_LT(fr.StackView.Width, c.FLiveFrame->Width); // a crop around the disc
        EXPECT_TRUE(Pump([&] { return b->View->lblStack->text().contains("quality of the last"); }, 5000))
            << b->View->lblStack->text().toStdString();
        wintest::Shoot(w, "main-planet-stack");

        QTest::mouseClick(v->btnPlanetStart, Qt::LeftButton);
        EXPECT_EQ(b->Control.Stacker(), nullptr);
        EXPECT_EQ(c.FDisplayFrame, c.FLiveFrame.get());
        EXPECT_EQ(v->btnPlanetStart->Caption(), "▶ Start planet stack");
        EXPECT_TRUE(w.close());
    }
    unsetenv("ZORV_CONFIG_DIR");
}
