// The Live stack section offscreen: captions, ranges and defaults, edits reaching the control and
// a running stacker, the faces of a running stack with the colour channel line, and the day and
// night look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>

#include "TestSupport.h"
#include "UiSupport.h"
#include "stack/StackFakes.h"
#include "uFlatCtrls.h"
#include "uStackSection.h"
#include "uTheme.h"

using namespace stacktest;

namespace {

// Each test builds a SectionWindow, which joins a stack control on a fake host and preview to the
// section's view, then works the widgets and reads back the control's fields, the widgets' state
// or a grab of the window. Stackers come from factories: the control's MakeLiveStacker, or
// ChannelColor once it is set as the colour link and colour from filters is on. A factory hands
// the stacker over as a unique_ptr and keeps a raw pointer for the test, to be followed only while
// the control holds the stacker.
class ChannelColor : public TColorStackLink {
public:
    // Borrowed from the unique_ptr handed out below and not reset after a stop, so don't
    // dereference it then.
    ScriptStacker* Made = nullptr;
    std::unique_ptr<TStackerBase> CreateColorStacker(const TLiveStackSettings&) override {
        auto s = std::make_unique<ScriptStacker>();
        Made = s.get();
        return s;
    }
    void StackStarted() override {}
    void StackStopped() override {}
    // Compares addresses; the null test keeps a null S from matching while Made is still null.
    bool IsColorStacker(const TStackerBase* S) override { return S && S == Made; }
    void ColorOptionsChanged(TStackerBase&) override {}
    std::string ChannelSummary(TStackerBase&) override { return "L 3   R 2   G 2   B 1"; }
    void UpdateColorStackStatus() override {}
};

// Member order matters: Ctl is built on references to Host and Preview, so both stand before it
// and are destroyed after it.
struct SectionWindow {
    TSinkLink Link;
    FakeHost Host;
    FakePreview Preview;
    TLiveStackControl Ctl{Host, Preview};
    ScriptStacker* Made = nullptr;
    std::unique_ptr<QWidget> Window;
    TStackSectionView* View = nullptr;

    SectionWindow() {
        // Qt needs its application object before the first QWidget is made.
        uitest::App();
        Host.Link = &Link;
        // The lambda keeps this, so a SectionWindow must not be copied or moved.
        Ctl.MakeLiveStacker = [this](const TLiveStackSettings&) {
            auto s = std::make_unique<ScriptStacker>();
            Made = s.get();
            return s;
        };
        Window = std::make_unique<QWidget>();
        Window->resize(310, 780);
        Window->setAutoFillBackground(true);
        // Window owns the view as its Qt parent; View is a plain pointer that dies with it.
        View = new TStackSectionView(Ctl, Window.get());
        View->setGeometry(0, 0, 310, 780);
    }
    // Takes the view down while Ctl is still alive. Reverse member order would do the same now,
    // but the reset also holds if the members are moved around.
    ~SectionWindow() { Window.reset(); }
};

std::string Text(const QLabel* L) {
    return L->text().toStdString();
}

} // namespace

// The steps build on each other: defaults are read before any edit, and the drizzle chosen while
// stopped is expected again in the running stacker.
TEST(StackSectionGui, CaptionsRangesAndEditsReachTheControl) {
    SectionWindow w;
    TStackSectionView& v = *w.View;
    EXPECT_EQ(v.cbStackAlign->count(), 3);
    EXPECT_EQ(v.cbStackAlign->itemText(1).toStdString(), "shift + rotation");
    EXPECT_EQ(v.cbStackAlign->currentIndex(), 1);
    EXPECT_EQ(v.seStackFWHM->decimals(), 1);
    EXPECT_EQ(v.seStackFWHM->maximum(), 20);
    EXPECT_EQ(v.seStackFWHM->value(), 1.5);
    EXPECT_EQ(v.seStackMinStars->minimum(), 3);
    EXPECT_EQ(v.seStackMinStars->maximum(), 100);
    EXPECT_EQ(v.seStackMinStars->value(), 8);
    EXPECT_EQ(v.seStackSigma->minimum(), 1.5);
    EXPECT_EQ(v.seStackSigma->value(), 3);
    EXPECT_EQ(v.cbStackGradient->itemText(3).toStdString(), "3rd degree polynomial");
    EXPECT_EQ(v.cbStackWeight->itemText(2).toStdString(), "by noise and FWHM");
    // Compared as UTF-8, which toStdString returns, so this source must stay UTF-8 too.
    EXPECT_EQ(v.cbStackDrizzle->itemText(1).toStdString(), "× 2");
    EXPECT_EQ(v.seStackShift->maximum(), 5000);
    EXPECT_EQ(v.chkStackClip->text().toStdString(), "reject outliers");
    EXPECT_TRUE(v.chkStackClip->isChecked() && v.chkStackNorm->isChecked());
    EXPECT_EQ(v.chkStackColor->text().toStdString(), "color from filters (mono camera)");
    EXPECT_EQ(v.btnStackSave->toolTip().toStdString(), "32-bit float FITS into the capture folder");
    EXPECT_EQ(Text(v.lblStack), "Stack not running.");
    EXPECT_EQ(v.btnStack->Caption(), "▶ Start stack");
    // Joined with or under EXPECT_FALSE: one enabled button is enough to fail.
    EXPECT_FALSE(v.btnStackReset->isEnabled() || v.btnStackSave->isEnabled() || v.btnStackLoad->isEnabled());

    v.cbStackAlign->setCurrentIndex(0);
    v.seStackSigma->setValue(4.5);
    v.cbStackDrizzle->setCurrentIndex(1);
    v.chkStackColor->setChecked(true);
    // No event loop runs after the edits, so they must reach the fields within the setter calls.
    EXPECT_EQ(w.Ctl.Fields.AlignIndex, 0);
    EXPECT_EQ(w.Ctl.Fields.ClipSigma, 4.5);
    EXPECT_EQ(w.Ctl.Fields.DrizzleIndex, 1);
    EXPECT_TRUE(w.Ctl.Fields.ColorFromFilters);
    // Off again, so that the start below makes a plain stacker, the one Made points to.
    v.chkStackColor->setChecked(false);

    // Start: the faces of a running stack, Show stack checked; an option reaches the stacker.
    v.btnStack->Click();
    ASSERT_NE(w.Made, nullptr);
    EXPECT_TRUE(v.chkStackView->isChecked());
    EXPECT_EQ(v.btnStack->Caption(), "■ Stop stack");
    EXPECT_TRUE(v.btnStackReset->isEnabled() && v.btnStackState->isEnabled());
    EXPECT_FALSE(v.cbStackDrizzle->isEnabled());
    EXPECT_EQ(Text(v.lblStack), "Frames 0 (0.0 s)\nrejected 0, dropped 0\n");
    v.seStackMinStars->setValue(20);
    EXPECT_EQ(w.Made->Last.MinStars, 20);
    // The drizzle index 1 chosen before the start arrives as scale 2 along with the new star
    // count: an edit sends the settings as a whole, not just the changed one.
    EXPECT_EQ(w.Made->Last.Scale, 2);
    v.btnStack->Click();
    // Made may dangle from here on, so the control is asked instead.
    EXPECT_EQ(w.Ctl.Stacker(), nullptr);
    EXPECT_TRUE(v.cbStackDrizzle->isEnabled());
}

TEST(StackSectionGui, ChannelLineMovesTheStatusDown) {
    SectionWindow w;
    ChannelColor color;
    w.Ctl.Links.Color = &color;
    w.Ctl.Fields.ColorFromFilters = true;
    // The field was written past the widgets; this brings the check box in line with it.
    w.View->ShowFields();
    // Taken before the start, as the place the status must return to after the stop.
    const int statusTop = w.View->lblStack->y();
    w.View->btnStack->Click();
    ASSERT_NE(color.Made, nullptr);
    // The window is never shown, so isVisible would be false for every child; isHidden tells the
    // label's own state.
    EXPECT_FALSE(w.View->lblStackChannels->isHidden());
    EXPECT_EQ(Text(w.View->lblStackChannels), "L 3   R 2   G 2   B 1");
    // bottom() is the last row inside the label, so a status starting on the very next row passes.
    EXPECT_GT(w.View->lblStack->y(), w.View->lblStackChannels->geometry().bottom());
    w.View->btnStack->Click();
    EXPECT_TRUE(w.View->lblStackChannels->isHidden());
    EXPECT_EQ(w.View->lblStack->y(), statusTop);
}

TEST(StackSectionGui, DayAndNightScreenshots) {
    for (bool nightOn : {false, true}) {
        // Declared before the window, so the night setting outlasts it.
        uitest::NightScope night(nightOn);
        SectionWindow w;
        ScriptStacker* st = nullptr;
        // Replaces the factory set by the constructor, so w.Made stays null here and st is the
        // pointer to use.
        w.Ctl.MakeLiveStacker = [&st](const TLiveStackSettings&) {
            auto s = std::make_unique<ScriptStacker>();
            s->Status.Frames = 12;
            s->Status.TotalExposure = 360;
            s->Status.Dx = 3.4;
            s->Status.Dy = -1.2;
            s->Status.Fwhm = 3.1;
            s->Status.RefFwhm = 2.9;
            s->Status.RejectedPixels = 240;
            s->Status.RejectedPixelPct = 0.05;
            s->Status.TotalRejectedPixels = 2100;
            s->Status.Message = "Stacked frame 12";
            st = s.get();
            return s;
        };
        w.View->btnStack->Click();
        ASSERT_NE(st, nullptr);
        ApplyThemeToForm(w.Window.get());
        w.Window->show();
        QApplication::processEvents();
        // Showing the window can give a widget the focus; its frame or caret would get into the
        // picture.
        if (QWidget* fw = QApplication::focusWidget()) fw->clearFocus();
        QApplication::processEvents();
        const QImage img = w.Window->grab().toImage();
        ASSERT_FALSE(img.isNull());
        // By night a single pixel that is not red fails the test.
        if (nightOn) {
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        }
        const QString dir = QStringLiteral(ZORV_BINARY_DIR) + "/screenshots";
        // QImage::save does not create missing folders.
        QDir().mkpath(dir);
        ASSERT_TRUE(img.save(dir + (nightOn ? "/stack-section-night.png" : "/stack-section-day.png")));
    }
}
