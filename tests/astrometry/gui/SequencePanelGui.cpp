// The Sequence page offscreen: its ten sections in order with the controls' ranges and defaults,
// edits through the controls reaching the sequence, the run enabling and the Warning bar on the
// running step, day and night screenshots, and the GUI tour with the layout audit.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QSpinBox>
#include <QTest>

#include <fstream>

#include "../../ui/UiSupport.h"
#include "../sequence/SeqTestHost.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uSequencePanelView.h"
#include "uTheme.h"
#include "uUIHelpers.h"

namespace {

// Kept in the unnamed namespace like the other helpers here, so that equal names in other test
// sources do not clash when they are linked together.
std::string ShotDir() {
    std::string d = std::string(ZORV_BINARY_DIR) + "/tests/astrometry/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

// Answers the panel's questions without opening a dialog, as a modal one would block the test.
// Messages are kept as "Caption: text" for the failure output, and each yes/no question gets a
// yes, so a click on Start is not held up by one.
class TScriptPrompts : public TSeqPanelView {
public:
    std::vector<std::string> Messages;
    void ShowMessage(const std::string& Caption, const std::string& Text, bool) override {
        Messages.push_back(Caption + ": " + Text);
    }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    // Acts like a cancelled file dialog: false is returned and the path is left as it was. Saving
    // below does the same.
    bool OpenFile(const std::string&, const std::string&, const std::string&, std::string&) override {
        return false;
    }
    bool SaveFile(const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, std::string&) override {
        return false;
    }
};

// A Sequence page on a scripted host with simulated time. Host and Prompts are declared before
// Window, so both still exist while the window and its children are taken down; the view is handed
// both of them and may use them until then.
struct TSeqWindow {
    TScriptHost Host;
    TScriptPrompts Prompts;
    QWidget Window;
    QWidget* Page;
    TSequencePanelView* View;
    TSeqWindow() {
        Window.setObjectName("frmSequence");
        Window.setWindowTitle("Sequence");
        Window.resize(Scale(300), Scale(2700));
        Page = new QWidget(&Window);
        Page->setObjectName("hostSequence");
        Page->setGeometry(0, 0, Scale(300), Scale(2700));
        View = new TSequencePanelView(&Window, Page, Host, &Prompts);
    }
    // Moves the simulated time on by Ms in steps of 25, without real waiting. In each step the
    // clock goes first, then the world reacts to the new time, then the view looks at the result.
    // A span that is no multiple of 25 is rounded up: 30 takes two steps and ends at 50. Zero or
    // less does nothing.
    void RunTicks(int64_t Ms) {
        const int64_t end = Host.Ms() + Ms;
        while (Host.Ms() < end) {
            Host.Clock->Now += 25;
            Host.StepWorld();
            View->Tick();
        }
    }
    // Three steps and a run two frames in.
    void StartRun() {
        TSequencePanelView& v = *View;
        // A new panel already holds one step, so these values go into that first step rather than
        // into a new one.
        v.seCount->setValue(2);
        v.seExposure->setValue(5);
        v.cbFilter->setEditText("L");
        // The new step takes over the values of the selected one and becomes the selected one
        // itself. Only what differs has to be set after each click: filter R and gain 100 for the
        // second step, the type for the third.
        v.btnStepAdd->Click();
        v.cbFilter->setEditText("R");
        v.seGain->setValue(100);
        v.btnStepAdd->Click();
        v.cbType->setCurrentIndex(1);
        v.btnStart->Click();
        // These 9000 ms are 360 ticks, set against frames of 5 s.
        RunTicks(9000);
    }
};

// The captions in the order SortSections returns them. Comparing the whole list makes a missing,
// renamed or moved section fail alike.
std::vector<std::string> SectionCaptions(QWidget* Host) {
    std::vector<std::string> out;
    for (TSectionOuter* s : SortSections(Host, true, false))
        out.push_back(s->Header->Caption());
    return out;
}

} // namespace

TEST(SequencePanelGui, SectionsControlsAndDefaults) {
    uitest::App();
    TSeqWindow w;
    TSequencePanelView& v = *w.View;
    EXPECT_EQ(SectionCaptions(w.Page),
              (std::vector<std::string>{"Sequence", "Sequence steps", "Sequence options", "Sequence targets",
                                        "Centering and dithering", "Autofocus in the sequence",
                                        "Sequence start and end", "Camera cooling", "Meridian flip",
                                        "Flats in the sequence"}));
    EXPECT_EQ(v.Sections().size(), 10u);
    EXPECT_EQ(v.lblStatus->text().toStdString(), "Sequence not running.");
    EXPECT_EQ(v.lblProgress->text().toStdString(), "–");
    // The window is not shown in this test, so isVisible() would be false for everything.
    // isVisibleTo() tells whether the box would appear together with its parent.
    EXPECT_FALSE(v.pnlConfirm->isVisibleTo(v.pnlConfirm->parentWidget()));
    ASSERT_EQ(v.lbSteps->count(), 1);
    // The one default step has 10 frames of 60 s, which is 600 s or 10 min 0 s.
    EXPECT_EQ(v.lblSummary->text().toStdString(), "Total 10 frames, exposure 10 min 0 s");
    EXPECT_EQ(v.lbSteps->height(), Scale(144));
    EXPECT_EQ(v.lbSteps->visualItemRect(v.lbSteps->item(0)).height(), Scale(20));

    // Ranges, steps and defaults of a few spins of each kind.
    struct TSpinCase {
        const char* Caption;
        double Min, Max, Value;
        int Decimals;
    };
    // The first entry names its type and the type of the list is deduced from it; the others can
    // then be plain braces. The tuples of the next loop work the same way.
    for (const TSpinCase& c : {TSpinCase{"Exposure [s]", 0, 36000, 60, 3},
                               {"Minimum altitude [°]", -10, 89, 30, 0},
                               {"Shift [px]", 1, 200, 10, 0},
                               {"AF exposure [s]", 0, 600, 2, 1},
                               {"Max. exposure [s]", 0, 600, 30, 1},
                               {"Center [min]", 0, 1440, 0, 0}}) {
        // The box is looked up by its caption, as not every control has a field of its own. The
        // cast gives null for a missing control and for one of another class, so both stop at the
        // assertion.
        auto* sp = qobject_cast<QDoubleSpinBox*>(v.ControlOf(c.Caption));
        ASSERT_NE(sp, nullptr) << c.Caption;
        EXPECT_DOUBLE_EQ(sp->minimum(), c.Min) << c.Caption;
        EXPECT_DOUBLE_EQ(sp->maximum(), c.Max) << c.Caption;
        EXPECT_DOUBLE_EQ(sp->value(), c.Value) << c.Caption;
        EXPECT_EQ(sp->decimals(), c.Decimals) << c.Caption;
    }
    for (auto [caption, lo, hi, val] : {std::tuple{"Count", 0, 100000, 10},
                                        {"Gain", -1, 100000, -1},
                                        {"Repeat set ×", 1, 1000, 1},
                                        {"Target level [%]", 10, 90, 50}}) {
        // Whole numbers sit in a QSpinBox, so the class of the control is checked here along with
        // its range.
        auto* sp = qobject_cast<QSpinBox*>(v.ControlOf(caption));
        ASSERT_NE(sp, nullptr) << caption;
        EXPECT_EQ(sp->minimum(), lo);
        EXPECT_EQ(sp->maximum(), hi);
        EXPECT_EQ(sp->value(), val) << caption;
    }
    EXPECT_EQ(v.cbBin->count(), 5);
    EXPECT_EQ(v.cbBin->itemText(2).toStdString(), "2 × 2");
    // A check box with its control: the control right of it, at 282 − w.
    QWidget* startAt = v.ControlOf("start at (local time)");
    ASSERT_NE(startAt, nullptr);
    EXPECT_EQ(startAt->width(), Scale(198));

    // Edits through the controls reach the sequence and its texts.
    v.seCount->setValue(2);
    v.seExposure->setValue(0.5);
    v.seGain->setValue(100);
    v.cbFilter->setEditText("L");
    // Exposures below one second are written in milliseconds, so 0.5 reads 500 ms.
    EXPECT_EQ(v.Model().StepText(0), "1. Light L  500 ms × 2  G100");
    // The summary adds the frames up: 2 × 0.5 s is 1 s.
    EXPECT_EQ(v.lblSummary->text().toStdString(), "Total 2 frames, exposure 1 s");
    v.btnStepAdd->Click();
    // Adding copied the selected step. Filter L, the count of 2 and gain 100 turn up in the texts
    // of step 2 below without being entered again.
    ASSERT_EQ(v.lbSteps->count(), 2);
    EXPECT_EQ(v.lbSteps->currentRow(), 1);
    // The new step is selected and is the last one, so it can move up but not down.
    EXPECT_FALSE(v.btnStepDown->isEnabled());
    EXPECT_TRUE(v.btnStepUp->isEnabled());
    v.cbType->setCurrentIndex(2);
    // A flat starts with automatic exposure, so the text shows "auto" instead of the copied 500
    // ms.
    EXPECT_EQ(v.Model().StepText(1), "2. Flat L  auto × 2  G100");
    static_cast<TFlatCheck*>(v.ControlOf("automatic flat exposure"))->Click();
    // With the automatic off, the copied 0.5 s counts again: it was hidden, not lost.
    EXPECT_EQ(v.Model().StepText(1), "2. Flat L  500 ms × 2  G100");
    v.lbSteps->setCurrentRow(0);
    // Choosing a line also loads that step into the controls. The type goes back to index 0 for
    // the first step, while the second stays a flat.
    EXPECT_EQ(v.Model().SelectedStep, 0);
    EXPECT_EQ(v.cbType->currentIndex(), 0);

    // Targets: editing needs a selection; "7:5" is stored as 07:05, "25:00" keeps the time.
    EXPECT_FALSE(v.edTargetName->isEnabled());
    v.btnTargetAdd->Click();
    ASSERT_EQ(v.lbTargets->count(), 1);
    EXPECT_TRUE(v.edTargetName->isEnabled());
    static_cast<TFlatCheck*>(v.ControlOf("capture from (local time)"))->Click();
    v.edTargetName->setText("M57");
    // setText() does not send textEdited, which Qt keeps for edits by the user. The signal is sent
    // by hand so that the panel takes the name as typed.
    emit v.edTargetName->textEdited("M57");
    // The 30° is the default minimum altitude from the table above, and 22:00 is the start time
    // shown when none has been entered.
    EXPECT_EQ(v.lbTargets->item(0)->text().toStdString(), "M57  ≥ 30°  from 22:00");
    v.btnTargetRemove->Click();
    EXPECT_EQ(v.lbTargets->count(), 0);
    // With the last target gone nothing is selected, so Remove is disabled again.
    EXPECT_FALSE(v.btnTargetRemove->isEnabled());
}

TEST(SequencePanelGui, RunningStepHasTheWarningBarAndEditingIsLocked) {
    uitest::App();
    TSeqWindow w;
    TSequencePanelView& v = *w.View;
    w.Window.show();
    w.StartRun();
    // On failure the collected messages and the engine's status are printed, as a refused start
    // would explain itself there.
    ASSERT_TRUE(v.Model().IsRunning())
        << ::testing::PrintToString(w.Prompts.Messages) << v.Model().Engine.StatusText;
    EXPECT_FALSE(v.btnStart->isEnabled());
    EXPECT_TRUE(v.btnStop->isEnabled());
    EXPECT_FALSE(v.cbType->isEnabled());
    EXPECT_FALSE(v.btnStepAdd->isEnabled());
    EXPECT_FALSE(v.ControlOf("Repeat set ×")->isEnabled());
    // The list stays usable while its steps are locked, so the steps can still be looked through
    // during a run.
    EXPECT_TRUE(v.lbSteps->isEnabled());
    EXPECT_EQ(v.lblStatus->palette().color(QPalette::WindowText), ToQColor(ThemeColors.Good));
    EXPECT_GT(v.pbProgress->value(), 0);

    // The bar sits 2 px inside the running line at its left edge; the other lines have none.
    QTest::qWait(20);
    // The viewport is grabbed and not the whole list, because visualItemRect() counts from the
    // viewport. The rectangles then fit the picture without an offset.
    const QImage img = v.lbSteps->viewport()->grab().toImage();
    const int cur = v.Model().Engine.CurrentStepIndex();
    // A negative index would match no line, and the loop would then ask for a list without any
    // bar.
    ASSERT_GE(cur, 0);
    for (int i = 0; i < v.lbSteps->count(); ++i) {
        const QRect r = v.lbSteps->visualItemRect(v.lbSteps->item(i));
        // One pixel per line, at half its height. When Scale(2) is 2 this is 2 / 2 + 1, two pixels
        // right of the line's left edge.
        const QColor px = img.pixelColor(r.left() + Scale(2) / 2 + 1, r.center().y());
        // Both sides are compared as truth values, so a missing bar on the running line fails just
        // as a bar on another line does.
        EXPECT_EQ(px == ToQColor(ThemeColors.Warning), i == cur) << i;
    }

    v.btnPause->Click();
    EXPECT_EQ(v.btnPause->Caption(), "Continue");
    EXPECT_EQ(v.lblStatus->palette().color(QPalette::WindowText), ToQColor(ThemeColors.Warning));
    // The same button continues the run, so Stop is tried on a running sequence and not on a
    // paused one.
    v.btnPause->Click();
    v.btnStop->Click();
    // Read directly after the click: Stop takes effect at once, without a tick.
    EXPECT_FALSE(v.Model().IsRunning());
    EXPECT_EQ(v.lblStatus->palette().color(QPalette::WindowText),
              ToQColor(ThemeColors.Text, w.Page->palette().color(QPalette::WindowText)));
    EXPECT_TRUE(v.cbType->isEnabled());
    EXPECT_TRUE(v.btnStart->isEnabled());
}

TEST(SequencePanelGui, DayAndNightScreenshots) {
    uitest::App();
    TSeqWindow w;
    w.Window.show();
    // The run is started only once, so both modes show the same moment of the sequence.
    w.StartRun();
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(&w.Window);
        // No tick runs in this loop, so the view is told to update itself after the colours have
        // changed.
        w.View->ControlsChanged();
        QTest::qWait(20);
        const QImage img = w.Window.grab().toImage();
        const std::string name = std::string("/sequence-") + (night ? "night" : "day");
        // The tall page is saved as two pictures, upper half and lower half. The halves use whole
        // numbers, so with an odd height the last row is in neither: 2701 gives twice 1350.
        ASSERT_TRUE(img.copy(0, 0, img.width(), img.height() / 2)
                        .save(QString::fromStdString(ShotDir() + name + "-1.png")));
        ASSERT_TRUE(img.copy(0, img.height() / 2, img.width(), img.height() / 2)
                        .save(QString::fromStdString(ShotDir() + name + "-2.png")));
        if (night) {
            // The check runs on the full grab, so it also covers a row the halves leave out.
            EXPECT_EQ(uitest::NonRedPixels(img), 0) << name;
        }
    }
    ApplyThemeToForm(&w.Window);
}

TEST(SequencePanelGui, TourOfTheSequencePanelHasNoFindings) {
    ClearTourDialogs();
    // The tour gets an idle panel with its editing controls enabled; no run is started for it.
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        TSeqWindow w;
        ApplyThemeToForm(&w.Window);
        w.Window.show();
        ASSERT_TRUE(Tour(&w.Window));
    });
    // The order matters: only the findings of a completed tour say anything about the panel.
    ASSERT_TRUE(r.Finished);
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}
