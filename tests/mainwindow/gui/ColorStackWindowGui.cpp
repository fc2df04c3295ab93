// The whole window on the built-in simulators, stacking colour from filters with the mono
// camera: with the simulated wheel the window turns it through L, R, G and B and every channel
// fills; without a wheel the prompt asks for each filter by hand. The menu's "RGB Live stack"
// sets the section up, the Histogram page's fine-tuning spins reach the running stacker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>
#include <set>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "fSmallForms.h"
#include "stack/uColorStack.h"
#include "uColorStackBinding.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uPreviewBinding.h"
#include "uStackSection.h"
#include "uTheme.h"

namespace {

using wintest::Pump;
using wintest::RunMenuCommand;
using wintest::Shoot;

std::string Log(TfrmMain& W) {
    return W.LogView()->toPlainText().toStdString();
}

// A window on the simulated camera with the test's own settings folder.
struct SimWindow {
    explicit SimWindow(const std::vector<std::string>& Params) {
        uitest::App();
        setenv("ZORV_CONFIG_DIR", Cfg.path().c_str(), 1);
        W = std::make_unique<TfrmMain>(Params);
        W->resize(1400, 900);
        W->show();
    }
    ~SimWindow() {
        if (W) W->close();
        W.reset();
        unsetenv("ZORV_CONFIG_DIR");
    }
    zorvtest::TempDir Cfg;
    std::unique_ptr<TfrmMain> W;
};

// The section enables its Start button on its next status step once the camera is connected; on
// a loaded machine that step can come after the first frame.
void ClickStack(TStackBinding& B) {
    ASSERT_TRUE(Pump([&] { return B.View->btnStack->isEnabled(); }, 30000));
    QTest::mouseClick(B.View->btnStack, Qt::LeftButton);
}

TColorStacker* ColorStacker(TStackBinding& B) {
    return dynamic_cast<TColorStacker*>(B.Control.Stacker());
}

} // namespace

TEST(ColorStackWindowGui, WheelTurnsThroughTheFiltersAndTheChannelsFill) {
    SimWindow sw({"-connect", "sim", "-wheel", "sim"});
    TfrmMain& w = *sw.W;
    TMainController& c = w.Controller();
    TColorStackBinding* cb = w.ColorStackBinding();
    ASSERT_NE(cb, nullptr);
    TColorStackControl& cc = cb->Control;
    TStackBinding* b = w.StackBinding();
    ASSERT_TRUE(b && b->View);
    EXPECT_EQ(b->Control.Links.Color, &cc);
    ASSERT_TRUE(Pump(
        [&] { return c.FCamConnected && c.FHaveFrame && cc.Wheel && cc.Wheel->CurrentFilter() >= 0; }, 60000))
        << Log(w);
    THistogramPage* page = w.PreviewBinding()->Page();
    ASSERT_NE(page, nullptr);

    b->View->chkStackColor->setChecked(true);
    ClickStack(*b);
    TColorStacker* s = ColorStacker(*b);
    ASSERT_NE(s, nullptr) << Log(w);
    EXPECT_TRUE(cc.AutoRotate());
    EXPECT_FALSE(cc.PromptMode());
    EXPECT_EQ(cc.Sequence(), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_NE(Log(w).find("Color live stack started: sequence LRGB, the wheel rotates automatically"),
              std::string::npos)
        << Log(w);

    // The window turns the wheel itself; every filter of the sequence gets its frames.
    std::set<int32_t> seen;
    const bool filled = Pump(
        [&] {
            seen.insert(cc.Wheel->CurrentFilter());
            for (int32_t ch = 0; ch < kColorChannels; ++ch)
                if (s->ChannelFrames(TColorChannel(ch)) < 1) return false;
            return true;
        },
        240000);
    ASSERT_TRUE(filled) << s->ChannelSummary() << "\n" << Log(w);
    for (int32_t slot : {0, 1, 2, 3})
        EXPECT_EQ(seen.count(slot), 1u) << slot;
    EXPECT_EQ(seen.count(4), 0u); // the H-alpha slot is not part of the sequence

    // The section shows the channel counts; the Histogram page its fine-tuning spins, which are
    // stack options of the running colour stacker.
    ASSERT_TRUE(Pump([&] { return b->View->lblStackChannels->isVisible(); }, 5000));
    EXPECT_NE(b->View->lblStackChannels->text().indexOf("B:"), -1)
        << b->View->lblStackChannels->text().toStdString();
    ASSERT_TRUE(Pump([&] { return !page->seColorR->isHidden(); }, 5000));
    page->seColorR->setValue(1.5);
    page->seColorB->setValue(0.8);
    EXPECT_DOUBLE_EQ(s->ColorOptions().FactorR, 1.5);
    EXPECT_DOUBLE_EQ(s->ColorOptions().FactorB, 0.8);
    EXPECT_TRUE(s->ColorOptions().AutoBalance);
    // The balance method, through the preview, is one as well.
    w.PreviewBinding()->Pipeline().Stretch.BalanceMethodClick(0);
    EXPECT_FALSE(s->ColorOptions().AutoBalance);
    w.PreviewBinding()->Pipeline().Stretch.BalanceMethodClick(1);
    EXPECT_TRUE(s->ColorOptions().AutoBalance);

    w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Capture"));
    ExpandSectionExclusive(b->View->Section());
    for (QWidget* p = b->View; p; p = p->parentWidget())
        if (auto* box = qobject_cast<QScrollArea*>(p)) {
            QApplication::processEvents();
            box->ensureWidgetVisible(b->View->lblStackChannels, 0, 200);
            break;
        }
    page->FStretchTabs->SetActivePage(page->FColorTab);
    Shoot(w, "main-color-stack");

    ClickStack(*b);
    EXPECT_EQ(b->Control.Stacker(), nullptr);
    EXPECT_FALSE(cc.AutoRotate());
    EXPECT_TRUE(cc.Sequence().empty());
    b->Control.UpdateStackStatus();
    EXPECT_FALSE(b->View->lblStackChannels->isVisible());
}

TEST(ColorStackWindowGui, WithoutAWheelThePromptAsksForEachFilter) {
    SimWindow sw({"-connect", "sim"});
    TfrmMain& w = *sw.W;
    TMainController& c = w.Controller();
    TStackBinding* b = w.StackBinding();
    ASSERT_TRUE(b && b->View);
    ASSERT_TRUE(Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000)) << Log(w);
    TStretchModel& stretch = w.PreviewBinding()->Pipeline().Stretch;
    THistogramPage* page = w.PreviewBinding()->Page();
    ASSERT_NE(page, nullptr);

    // "RGB Live stack" sets the section up without starting it.
    stretch.BalanceMethodClick(0);
    page->SyncControls();
    b->Control.Fields.Normalize = false;
    b->View->ShowFields();
    w.PanelManager()->ShowPanel(w.PanelManager()->FindPanel("Tools"));
    RunMenuCommand(w, 62);
    EXPECT_EQ(b->Control.Stacker(), nullptr);
    EXPECT_TRUE(b->View->chkStackColor->isChecked());
    EXPECT_TRUE(b->View->chkStackNorm->isChecked());
    EXPECT_TRUE(b->View->chkStackView->isChecked());
    EXPECT_FALSE(b->Control.Fields.PlanetMode);
    EXPECT_EQ(stretch.FBalanceMethod, 1);
    EXPECT_EQ(page->FBalanceGroup->ItemIndex(), 1);
    EXPECT_TRUE(b->View->Section()->isVisible());
    EXPECT_FALSE(page->seColorR->isHidden());
    EXPECT_NE(Log(w).find("RGB Live stack: the filter wheel is not connected, a prompt to turn the filter "
                          "appears before each frame."),
              std::string::npos)
        << Log(w);

    ClickStack(*b);
    TColorStacker* s = ColorStacker(*b);
    ASSERT_NE(s, nullptr) << Log(w);
    TColorStackControl& cc = w.ColorStackBinding()->Control;
    EXPECT_TRUE(cc.PromptMode());
    auto* prompt = w.findChild<TfrmFilterPrompt*>();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->FilterIndex(), 1);
    EXPECT_EQ(prompt->lblMessage->text(), "Turn the filter, select it and confirm.");
    EXPECT_TRUE(prompt->btnGo->isEnabled());

    // Confirmed: the frame behind the red filter is awaited, then green is asked for.
    prompt->btnGo->Click();
    EXPECT_EQ(prompt->lblMessage->text(), "Capturing filter R…");
    EXPECT_FALSE(prompt->btnGo->isEnabled());
    ASSERT_TRUE(Pump([&] { return prompt->btnGo->isEnabled(); }, 120000)) << Log(w);
    EXPECT_EQ(prompt->FilterIndex(), 2);
    // The frame is stacked on the stacker's own thread.
    EXPECT_TRUE(Pump([&] { return s->ChannelFrames(ccR) == 1; }, 60000)) << s->ChannelFrames(ccR);
    ASSERT_TRUE(Pump([&] { return prompt->lblCounts->text().contains("R 1"); }, 5000))
        << prompt->lblCounts->text().toStdString();
    Shoot(*prompt, "filter-prompt-color-stack");

    // Its stop button stops the stack like the section's; the prompt goes with it.
    prompt->btnStop->Click();
    EXPECT_EQ(b->Control.Stacker(), nullptr);
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_FALSE(cc.PromptMode());
    EXPECT_NE(Log(w).find("Live stack stopped: "), std::string::npos);
}

TEST(ColorStackWindowGui, RgbLiveStackRefusesAColorCamera) {
    SimWindow sw({"-connect", "simcolor"});
    TfrmMain& w = *sw.W;
    TMainController& c = w.Controller();
    TStackBinding* b = w.StackBinding();
    ASSERT_TRUE(b && b->View);
    ASSERT_TRUE(Pump([&] { return c.FCamConnected && c.FHaveFrame; }, 60000)) << Log(w);
    RunMenuCommand(w, 62);
    EXPECT_NE(Log(w).find("RGB Live stack combines color from filters and is for mono cameras only"),
              std::string::npos)
        << Log(w);
    EXPECT_FALSE(b->Control.Fields.ColorFromFilters);
    EXPECT_FALSE(b->View->chkStackColor->isChecked());
    // A start makes the ordinary live stacker.
    ClickStack(*b);
    ASSERT_NE(b->Control.Stacker(), nullptr);
    EXPECT_EQ(ColorStacker(*b), nullptr);
    ClickStack(*b);
}
