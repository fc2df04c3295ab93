// The astrometry panel offscreen: its four sections in order with their ranges and defaults,
// enabling as the model changes, the "Total" colours, a solve run through the buttons on a
// scripted solver, day and night screenshots, and the GUI tour with the layout audit.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <fstream>

#include "../../ui/UiSupport.h"
#include "../SolvePanelFixture.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uSolvePanelView.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using namespace solvetest;

namespace {

// The result of mkpath is not looked at here. If the folder could not be made, saving the picture
// fails and the test stops at that assertion.
std::string ShotDir() {
    std::string d = std::string(ZORV_BINARY_DIR) + "/tests/astrometry/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

// The astrometry panel on a fake clock and a scripted solver. Members are built from top to bottom
// and destroyed in reverse, so the clock, the dialogs and the jobs exist before the view is given
// their addresses and are still there while the window goes down.
struct TSolveWindow {
    zorvtest::SolveTmpScope Tmp;
    FakeClock Clock;
    Prompts Dialogs;
    // Takes the clock declared above it, so the order of these two members must stay. The view
    // gets the same clock, which keeps the jobs and the panel on one time.
    ScriptJobs Jobs{Clock};
    QWidget Window;
    TFlatPages* Pages;
    TSolvePanelView* View;
    std::string Astap;
    std::vector<std::string> Log;
    TSolveWindow() {
        Astap = Tmp.file("astap_cli");
        // Something has to exist at the ASTAP path, as the panel refuses to solve without it. The
        // results come from Jobs and not from this script, which only exits with 0.
        zorvtest::WriteScript(Astap, "exit 0\n");
        Window.setObjectName("frmSolve");
        Window.setWindowTitle("Astrometry");
        Window.resize(Scale(320), Scale(900));
        Pages = new TFlatPages(&Window);
        Pages->setObjectName("pcSolve");
        Pages->setGeometry(0, 0, Scale(320), Scale(900));
        QWidget* solve = Pages->AddPage("Solve");
        solve->setObjectName("hostSolve");
        QWidget* polar = Pages->AddPage("Polar");
        polar->setObjectName("hostPolar");
        // One view fills two pages: the solving sections go to the first and the polar alignment
        // to the second. Tests reach them as Host and PolarHost.
        View = new TSolvePanelView(&Window, solve, nullptr, polar, &Dialogs, &Jobs, &Clock);
        View->Model().OnCatalogFile = [](const std::string&) {};
        View->Model().OnDsoList = [] { return TZorvDsos(); };
        // The optics a user has entered: a frame of unknown scale is not solved.
        View->Model().OnGetOptics = [](double& Pix, double& Focal) { Pix = 3.76, Focal = 500; };
        View->Model().OnLog = [this](const std::vector<std::string>& L) {
            Log.insert(Log.end(), L.begin(), L.end());
        };
        View->edAstap->setText(QString::fromStdString(Astap));
        // Carries the path from the edit into the model; the tick after it then works with the new
        // path.
        View->ReadControls();
        View->Tick();
    }
    // Static, so a label can be read without naming the window it belongs to.
    static std::string Text(QLabel* L) { return L->text().toStdString(); }
};

// Used on each of the two pages by itself, so a section that landed on the wrong page fails on
// both.
std::vector<std::string> SectionCaptions(QWidget* Host) {
    std::vector<std::string> out;
    for (TSectionOuter* s : SortSections(Host, true, false))
        out.push_back(s->Header->Caption());
    return out;
}

} // namespace

TEST(SolvePanelGui, SectionsRangesAndDefaults) {
    uitest::App();
    TSolveWindow w;
    TSolvePanelView& v = *w.View;
    EXPECT_EQ(SectionCaptions(v.Host),
              (std::vector<std::string>{"ASTAP", "Plate solving", "GoTo and centering"}));
    EXPECT_EQ(SectionCaptions(v.PolarHost), (std::vector<std::string>{"Polar alignment"}));
    // Each row names a box with its minimum, maximum, start value, step and decimals. The first
    // one runs from 0 to 30, starts at 0, moves by 0.1 and shows two decimals.
    struct {
        QDoubleSpinBox* Spin;
        double Min, Max, Value, Step;
        int Decimals;
    } spins[] = {
        {v.seFov, 0, 30, 0, 0.1, 2},         {v.seRadius, 1, 180, 30, 5, 0}, {v.seSettle, 0, 60, 2, 0.5, 1},
        {v.seTolerance, 0.1, 60, 1, 0.5, 1}, {v.seStep, 5, 60, 30, 5, 0},    {v.seLat, -90, 90, 50, 1, 3},
        {v.seLon, -180, 360, 15, 1, 3},
    };
    for (const auto& s : spins) {
        EXPECT_DOUBLE_EQ(s.Spin->minimum(), s.Min);
        EXPECT_DOUBLE_EQ(s.Spin->maximum(), s.Max);
        EXPECT_DOUBLE_EQ(s.Spin->value(), s.Value);
        EXPECT_DOUBLE_EQ(s.Spin->singleStep(), s.Step);
        // The decimals are more than looks: QDoubleSpinBox rounds its value to them, so fewer
        // would cut what can be entered.
        EXPECT_EQ(s.Spin->decimals(), s.Decimals);
    }
    EXPECT_EQ(v.seIterations->minimum(), 1);
    EXPECT_EQ(v.seIterations->maximum(), 10);
    EXPECT_EQ(v.seIterations->value(), 4);
    EXPECT_EQ(v.cbDownsample->count(), 5);
    EXPECT_EQ(v.cbDownsample->currentIndex(), 0);
    EXPECT_EQ(v.cbStart->currentIndex(), 1);
    EXPECT_EQ(v.cbDirection->currentIndex(), 0);
    EXPECT_TRUE(v.chkOutline->Checked() && v.chkArrow->Checked() && v.chkRefraction->Checked());
    EXPECT_FALSE(v.chkManual->Checked());
    EXPECT_EQ(v.edRA->placeholderText().toStdString(), "hh mm ss (J2000)");
    EXPECT_EQ(TSolveWindow::Text(v.lblStatus), "Ready.");
    EXPECT_EQ(TSolveWindow::Text(v.lblTotal), "–");
    EXPECT_TRUE(v.lblTotal->font().bold());
    EXPECT_TRUE(v.btnGoTo->font().bold());
    // No mount: no GoTo, no polar start until manual rotation is on; the site fields follow it.
    EXPECT_TRUE(v.btnSolve->isEnabled());
    EXPECT_FALSE(v.btnAbort->isEnabled());
    EXPECT_FALSE(v.btnGoTo->isEnabled());
    EXPECT_FALSE(v.btnPolar->isEnabled());
    EXPECT_FALSE(v.seLat->isEnabled());
    EXPECT_TRUE(v.cbStart->isEnabled());
    EXPECT_FALSE(v.cbDirection->isEnabled());
    // One click turns several controls round. The site fields and the direction open, while the
    // choice of the start closes, as there is no mount to drive there.
    v.chkManual->Click();
    EXPECT_TRUE(v.Model().PolarManualRA);
    EXPECT_TRUE(v.btnPolar->isEnabled());
    EXPECT_TRUE(v.seLat->isEnabled());
    EXPECT_FALSE(v.cbStart->isEnabled());
    EXPECT_TRUE(v.cbDirection->isEnabled());
}

TEST(SolvePanelGui, SolveThroughTheButtonsAndTotalColours) {
    uitest::App();
    TSolveWindow w;
    TSolvePanelView& v = *w.View;
    // Reports the camera as started, so the click on Solve leads to waiting for a frame and not to
    // a refusal.
    v.Model().OnStartCamera = [] { return true; };
    v.btnSolve->Click();
    EXPECT_TRUE(v.btnAbort->isEnabled());
    EXPECT_FALSE(v.btnSolve->isEnabled());
    EXPECT_EQ(TSolveWindow::Text(v.lblStatus), "Waiting for a frame…");
    // The scripted answer for the next job. It takes the width and height it is called with, so
    // the field size shown below follows from the frame that was passed in.
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        return Solution(18.8931, 33.0292, W, H, 1.5, 12.34);
    };
    TQXFrame f;
    f.SetSize(640, 480, 1);
    // The start time comes from the same fake clock the panel reads, so the frame is as new as the
    // request for it.
    f.StartTick = w.Clock.Ms;
    v.Model().SolveFrame(f);
    // Time is moved by hand, and the single tick after it is enough to bring the result into the
    // labels.
    w.Clock.Ms += 3000;
    v.Tick();
    // The solution has 12.34, shown with one decimal.
    EXPECT_EQ(TSolveWindow::Text(v.lblRotation), "12.3°");
    // At 1.5″ per pixel, 640 pixels are 960″ or 0.27° and 480 pixels are 720″ or 0.20°.
    EXPECT_EQ(TSolveWindow::Text(v.lblScale), "1.50″/px, 0.27° × 0.20°");
    // Only the beginning is compared, as the centre of the field follows after it.
    EXPECT_EQ(TSolveWindow::Text(v.lblStatus).rfind("Solved in 2.0 s: ", 0), 0u);
    EXPECT_TRUE(v.btnFromSolution->isEnabled());
    v.btnFromSolution->Click();
    // The button writes the right ascension of the solution into the target field, here 18.8931
    // hours.
    EXPECT_EQ(v.edRA->text().toStdString(), FormatFitsRA(18.8931));
    // The three colours of "Total".
    for (auto [total, role] :
         {std::pair{0.4, &TThemeColors::Good}, {3.0, &TThemeColors::Warning}, {12.4, &TThemeColors::Error}}) {
        // The text plays no part here; only the colour is looked at.
        v.Model().TotalText = "x";
        // The three values stand for one range each: 0.4 is good, 3.0 a warning and 12.4 an error,
        // so the limits lie somewhere between them.
        v.Model().TotalColor = PolarTotalColor(total);
        v.Sync();
        // The role is a pointer to a member, so the colour is taken from the theme in force when
        // the check runs.
        EXPECT_EQ(v.lblTotal->palette().color(QPalette::WindowText), ToQColor(ThemeColors.*role)) << total;
    }
    // Missing ASTAP: the warning through the panel's dialogs.
    v.edAstap->setText("/nowhere/astap_cli");
    v.ReadControls();
    v.btnSolve->Click();
    // Asserted since the next line reads the first entry. That there is just one also shows that
    // the earlier solve went through without a warning.
    ASSERT_EQ(w.Dialogs.Warnings.size(), 1u);
    EXPECT_EQ(w.Dialogs.Warnings[0], "Astrometry: ASTAP program not found – enter the path to astap_cli.");
}

TEST(SolvePanelGui, DayAndNightScreenshots) {
    uitest::App();
    TSolveWindow w;
    TSolvePanelView& v = *w.View;
    TSolvePanel& m = v.Model();
    // The model is filled by hand as if a solve and a polar measurement had been done, so the
    // pictures need no job. The texts belong together: scale, field and rotation are those this
    // solution gives for 640 × 480.
    m.LastSolution = Solution(18.8931, 33.0292, 640, 480, 1.5, 12.34);
    m.HasSolution = true;
    m.CenterJ2000Text = FormatRA(18.8931) + "  " + FormatDec(33.0292);
    m.CenterJNowText = m.CenterJ2000Text;
    m.ScaleText = "1.50″/px, 0.27° × 0.20°";
    m.RotationText = "12.3°";
    m.Status = "Solved in 2.0 s: " + m.CenterJ2000Text;
    m.AltText = PolarAltitudeText(-12);
    m.AzText = PolarAzimuthText(3, 50);
    m.TotalText = "12.4′";
    // The same value as in the text, 12.4, which is in the range shown as an error.
    m.TotalColor = PolarTotalColor(12.4);
    m.PolarStatus =
        "Adjust the altitude and azimuth bolts, the error is measured continuously; click a star in "
        "the preview to move the arrow to it. Done = Finish.";
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(&w.Window);
        // Follows the theme, because the view colours some labels itself, such as the total, and
        // has to fetch the new colours.
        v.Sync();
        w.Window.show();
        // Two pages in two modes make four pictures, from solve-day.png to solve-polar-night.png.
        for (int page = 0; page < 2; ++page) {
            w.Pages->SetActiveIndex(page);
            // Gives the newly chosen page time to be laid out and painted before it is grabbed.
            QTest::qWait(20);
            const QImage img = w.Window.grab().toImage();
            const std::string name =
                std::string("/solve-") + (page ? "polar-" : "") + (night ? "night" : "day");
            ASSERT_TRUE(img.save(QString::fromStdString(ShotDir() + name + ".png")));
            if (night) {
                // Checked for each page by itself, as a grab shows only the active one.
                EXPECT_EQ(uitest::NonRedPixels(img), 0) << name;
            }
        }
        // Hidden between the modes, so the next round shows the window anew with its theme already
        // applied.
        w.Window.hide();
    }
    ApplyThemeToForm(&w.Window);
}

TEST(SolvePanelGui, TourOfTheAstrometryPanelHasNoFindings) {
    ClearTourDialogs();
    // A new window without a solution or a mount is toured. It is created inside the callback and
    // gone when RunTour returns, and only the result is kept.
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        TSolveWindow w;
        ApplyThemeToForm(&w.Window);
        w.Window.show();
        ASSERT_TRUE(Tour(&w.Window));
    });
    // A tour that ended early has not seen the whole panel, so an empty list of findings counts
    // only after this.
    ASSERT_TRUE(r.Finished);
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}
