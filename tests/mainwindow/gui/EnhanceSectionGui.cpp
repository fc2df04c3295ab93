// The Enhance tab offscreen: captions and ranges, edits reaching the control and re-enhancing a
// running stack, fields put back without change events, the tab inside the whole window with its
// links, and the day and night look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>

#include <cstdlib>

#include "TestSupport.h"
#include "UiSupport.h"
#include "fMain.h"
#include "stack/StackFakes.h"
#include "uEnhanceSection.h"
#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uPreviewBinding.h"
#include "uStackSection.h"
#include "uTheme.h"

using namespace stacktest;

namespace {

// Counts the undo steps the control asks for, so a test can tell a user's edit from a silent
// refill of the fields.
class CountingHost : public TEnhanceHost {
public:
    int Pushes = 0;
    void PushViewUndo(int64_t) override { ++Pushes; }
    bool CameraRunning() override { return false; }
    void SetHourglass(bool) override {}
};

// The Enhance section alone in a widget of its own size, with a real stack control on fakes behind
// it. Ctl is built on Stack, and Stack points back to Ctl through Links.Enhance, so the two have
// to be taken apart in order.
struct SectionWindow {
    TSinkLink Link;
    FakeHost Host;
    FakePreview Preview;
    TLiveStackControl Stack{Host, Preview};
    CountingHost EHost;
    TEnhanceControl Ctl{Stack, EHost, MakeEnhanceJobSlot()};
    std::unique_ptr<QWidget> Window;
    TEnhanceSectionView* View = nullptr;
    std::vector<std::string> Logged;

    SectionWindow() {
        uitest::App();
        Host.Link = &Link;
        Ctl.ControlsExist = true;
        Stack.Links.Enhance = &Ctl;
        Window = std::make_unique<QWidget>();
        Window->setAutoFillBackground(true);
        View =
            new TEnhanceSectionView(Ctl, Window.get(), [this](const std::string& T) { Logged.push_back(T); });
        Window->resize(View->width(), View->height());
    }
    ~SectionWindow() {
        // The view goes first, while the control it was built on is alive. Its log callback also
        // writes to Logged, which is declared after Window and would otherwise be destroyed before
        // it.
        Window.reset();
        // Ctl is declared after Stack and so destroyed first; without this line Stack would be
        // left with a pointer to a dead control.
        Stack.Links.Enhance = nullptr;
    }
};

} // namespace

TEST(EnhanceSectionGui, CaptionsRangesAndEditsReachTheControl) {
    SectionWindow w;
    TEnhanceSectionView& v = *w.View;
    EXPECT_EQ(v.lblSharp0->text().toStdString(), "Sharpen fine");
    EXPECT_EQ(v.lblSharp2->text().toStdString(), "Sharpen coarse");
    EXPECT_EQ(v.lblShiftB->text().toStdString(), "B shift X / Y [px]");
    EXPECT_EQ(v.lblHalo->text().toStdString(), "Color halo [%]");
    EXPECT_EQ(v.chkPlanetRGB->Caption(), "align colors (dispersion)");
    for (TFlatTrack* t : {v.tbSharp0, v.tbSharp1, v.tbSharp2, v.tbPlanetHalo}) {
        EXPECT_EQ(t->Min(), 0);
        EXPECT_EQ(t->Max(), 100);
        EXPECT_EQ(t->Position(), 0);
    }
    for (QDoubleSpinBox* s : {v.seShiftRX, v.seShiftRY, v.seShiftBX, v.seShiftBY}) {
        EXPECT_EQ(s->minimum(), -10);
        EXPECT_EQ(s->maximum(), 10);
        EXPECT_EQ(s->singleStep(), 0.1);
    }
    // The rows do not overlap and every control lies inside the section.
    EXPECT_GT(v.tbSharp1->y(), v.tbSharp0->geometry().bottom());
    EXPECT_GT(v.tbPlanetHalo->y(), v.seShiftBX->geometry().bottom());
    EXPECT_LE(v.seShiftRY->geometry().right(), v.width());

    // Edits reach the fields and re-enhance a running stack at once (a small one).
    w.Stack.MakeLiveStacker = [](const TLiveStackSettings&) {
        auto s = std::make_unique<ScriptStacker>();
        s->ResultW = 40;
        s->ResultH = 30;
        return s;
    };
    w.Stack.StackClick();
    // The view step is made by hand. The width of 40 proves that the stack's picture is there
    // before the edits begin.
    w.Stack.StackViewStep();
    ASSERT_EQ(w.Stack.Frames().StackView.Width, 40);
    // Changes made in code through the widgets count as edits, like those of a user.
    v.tbSharp1->SetPosition(35);
    v.seShiftRX->setValue(-2.5);
    v.chkPlanetRGB->Click();
    v.tbPlanetHalo->SetPosition(20);
    // The order is the three sharpen values, the color alignment, red X and Y, blue X and Y, and
    // the halo last.
    EXPECT_EQ(w.Ctl.Fields, (TEnhanceFields{0, 35, 0, true, -2.5, 0, 0, 0, 20}));
    // Four controls were changed, and each change made exactly one undo step.
    EXPECT_EQ(w.EHost.Pushes, 4);
    EXPECT_TRUE(w.Stack.Frames().StackEnhanced);
    EXPECT_TRUE(w.Logged.empty());
    w.Stack.StopStack();
}

TEST(EnhanceSectionGui, FieldsPutBackFromTheViewStateFireNoChange) {
    SectionWindow w;
    // The text has another order than the struct: the halo comes fourth, before the alignment
    // flag, and the four shifts end it. So 40 goes to the halo and -1.5 to blue Y.
    w.Ctl.ApplyEnhanceStateText("10;20;30;40;1;0.5;-0.5;1.5;-1.5");
    w.View->ShowFields();
    EXPECT_EQ(w.View->tbSharp2->Position(), 30);
    EXPECT_EQ(w.View->tbPlanetHalo->Position(), 40);
    EXPECT_TRUE(w.View->chkPlanetRGB->Checked());
    EXPECT_EQ(w.View->seShiftBY->value(), -1.5);
    // Filling the widgets must not look like an edit, or putting back a state would itself add
    // undo steps.
    EXPECT_EQ(w.EHost.Pushes, 0);
    // Read back after ShowFields, so this also shows that the widgets did not round or overwrite
    // the fields.
    EXPECT_EQ(w.Ctl.EnhanceStateText(), "10;20;30;40;1;0.5;-0.5;1.5;-1.5");
}

TEST(EnhanceSectionGui, TheWindowPutsTheControlsIntoTheEnhanceTabAndLinksThem) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    {
        // No parameters and no show(): the links are checked on the window as its constructor
        // leaves it.
        TfrmMain w({});
        TEnhanceBinding* b = w.EnhanceBinding();
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->View);
        THistogramPage* page = w.PreviewBinding()->Page();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(b->View->parentWidget(), page->FEnhanceHost);
        EXPECT_NE(page->findChild<TFlatTrack*>("tbSharp0"), nullptr);
        EXPECT_EQ(w.StackBinding()->Control.Links.Enhance, &b->Control);
        TStretchModel& m = w.PreviewBinding()->Pipeline().Stretch;
        // The stretch model gets the section's state through this function, so it has to be set
        // before the view state can hold the "enh=" part. Nine zeros are the untouched fields.
        ASSERT_TRUE(bool(m.Enhance.Text));
        EXPECT_NE(m.ViewStateText().find("enh=0;0;0;0;0;0;0;0;0"), std::string::npos) << m.ViewStateText();
        // The tab asks the page for room for the whole section.
        EXPECT_GE(page->NeededHeight(), b->View->height());
    }
    unsetenv("ZORV_CONFIG_DIR");
}

TEST(EnhanceSectionGui, DayAndNightScreenshots) {
    for (bool nightOn : {false, true}) {
        // The scope comes before the window, so the look is chosen before the widgets exist.
        uitest::NightScope night(nightOn);
        SectionWindow w;
        // Values in most fields, some negative, so the tracks and spin boxes do not all stand at
        // zero in the picture.
        w.Ctl.Fields = {30, 15, 0, true, 0.4, -0.2, 0, 1.1, 25};
        w.View->ShowFields();
        ApplyThemeToForm(w.Window.get());
        w.Window->show();
        QApplication::processEvents();
        if (QWidget* fw = QApplication::focusWidget()) fw->clearFocus();
        QApplication::processEvents();
        const QImage img = w.Window->grab().toImage();
        ASSERT_FALSE(img.isNull());
        // Only the night picture is checked by its pixels; the day picture is just saved.
        if (nightOn) {
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        }
        const QString dir = QStringLiteral(ZORV_BINARY_DIR) + "/screenshots";
        QDir().mkpath(dir);
        ASSERT_TRUE(img.save(dir + (nightOn ? "/enhance-section-night.png" : "/enhance-section-day.png")));
    }
}
