// The autofocus run on a scripted focuser and a fake clock: the focuser arrives at once, the
// test hands in one measured frame per 200 ms while the run measures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "../dialogs/RecordingPrompts.h"
#include "FakeDevices.h"
#include "ScriptedLink.h"
#include "uFocuserModel.h"

using namespace zorvtest;

namespace {

// Holds the focuser panel with everything it talks to replaced by fakes, and moves time on by hand
// through Step. Panel is declared after the prompts, clock, factory and log it uses, so it is
// built after them and destroyed before them.
struct TAfRig {
    TRecordingPrompts Prompts;
    std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
    TScriptedFactory Factory;
    std::vector<std::string> Log;
    // Exposure, binning and the before flag of each call. A run makes one call with true at its
    // start and one with 0, 0 and false at its end.
    std::vector<std::tuple<double, int32_t, bool>> ExposureCalls;
    TFocuserModel Panel{Prompts, Clock};
    // Does not own the focuser; AttachDevice takes that over.
    TStubFocuser* Driver = nullptr;
    // Star measurement of a frame at a position: (stars, HFR).
    std::function<std::pair<int32_t, double>(int32_t)> Optics = [](int32_t p) {
        // A V-curve rounded at the bottom, with its minimum at 5000: the HFR is 1.5 there and
        // about 1.80 at 4600 or 5400, where x is 1 in size.
        double x = (p - 5000) / 400.0;
        return std::make_pair(20, std::sqrt(1.5 * 1.5 + x * x));
    };
    // False plays a camera that delivers nothing.
    bool FramesOn = true;
    int64_t NextFrame = 0;
    int Frames = 0;

    TAfRig(int32_t Start = 5000, int32_t MaxStep = 10000) {
        // Must be set before AttachDevice, so that the device gets the scripted link which Link()
        // then returns.
        Panel.LinkFactory = Factory.Make();
        Panel.OnLog = [this](const std::vector<std::string>& L) {
            Log.insert(Log.end(), L.begin(), L.end());
        };
        Panel.OnCameraReady = [] { return true; };
        Panel.OnAutofocusExposure = [this](double e, int32_t b, bool before) {
            ExposureCalls.emplace_back(e, b, before);
        };
        auto d = std::make_unique<TStubFocuser>();
        Driver = d.get();
        Driver->Absolute = true;
        Driver->MaxStep = MaxStep;
        Panel.AttachDevice(std::move(d));
        Link().State = wsConnected;
        Link().Focus.Position = Start;
        // The panel sees changes in the link only when polled, so connection and position have to
        // be set first.
        Panel.Poll();
        Panel.Poll();
    }
    TScriptedLink& Link() { return *Factory.Last; }
    bool Logged(const std::string& Part) const {
        for (const auto& l : Log)
            if (l.find(Part) != std::string::npos) return true;
        return false;
    }
    // One timer tick of 25 ms: the focuser arrives at its last commanded position.
    void Step() {
        Clock->Now += 25;
        // Done before Poll, so the panel finds the move already completed. The last move is
        // applied again on each tick, so a position set by hand lasts only until the first move
        // command.
        if (auto* m = Link().Last(dcFocuserMove)) Link().Focus.Position = m->Int1;
        Panel.Poll();
        // State 2 is the measuring state. With ticks of 25 ms a frame is due on every eighth one.
        if (FramesOn && Panel.Af.AfState == 2 && Clock->Now >= NextFrame) {
            NextFrame = Clock->Now + 200;
            TQXFrame f;
            // The exposure began 100 ms ago. A frame handed over on the very tick that measuring
            // starts therefore counts as too early, and the panel drops it.
            f.StartTick = Clock->Now - 100;
            auto [stars, hfr] = Optics(Link().Focus.Position);
            ++Frames;
            Panel.AutofocusFrame(stars, hfr, f);
        }
    }
    // The limit equals 5000 s of fake time, so a run that never ends cannot hang the test.
    // Reaching it raises no failure here; the checks after the call must notice.
    void RunToEnd(int MaxSteps = 200000) {
        for (int i = 0; i < MaxSteps && Panel.AutofocusActive(); ++i)
            Step();
    }
    // In the order of measuring, and including points without stars, whose Size is NaN.
    std::vector<int32_t> Measured() const {
        std::vector<int32_t> v;
        for (const auto& p : Panel.Af.AfPoints)
            v.push_back(p.Position);
        return v;
    }
};

} // namespace

TEST(AutofocusRun, FindsTheMinimumAndChecksIt) {
    TAfRig r(4700);
    r.Panel.AfExposure = 2.5;
    r.Panel.StartAutofocus();
    ASSERT_TRUE(r.Panel.AutofocusActive());
    EXPECT_EQ(r.Panel.StartCaption, "Abort autofocus");
    EXPECT_FALSE(r.Panel.Enabled.AfParams);
    EXPECT_TRUE(r.Logged(
        "Autofocus: start at position 4700, 9 points of 100 steps, 2 frames per point, backlash 100"));
    // The first point is approached from below (backlash), later ones directly.
    EXPECT_EQ(r.Link().Commands.size(), 0u);
    // Starting only prepares the run; the first move is sent by the poll in this step.
    r.Step();
    // Four points below 4700 make 4300 the lowest, and 100 steps of backlash below that give 4200.
    EXPECT_EQ(r.Link().Last(dcFocuserMove)->Int1, 4200);
    r.RunToEnd();
    EXPECT_TRUE(r.Panel.AfSucceeded());
    EXPECT_NEAR(r.Panel.Af.AfFinalPos, 5000, 5);
    EXPECT_EQ(r.Link().Focus.Position, r.Panel.Af.AfFinalPos);
    EXPECT_TRUE(r.Logged("V-curve: minimum at position"));
    EXPECT_EQ(r.Panel.AfResultText.find("Done: position "), 0u);
    ASSERT_EQ(r.ExposureCalls.size(), 2u);
    EXPECT_EQ(r.ExposureCalls[0], std::make_tuple(2.5, 0, true));
    EXPECT_EQ(r.ExposureCalls[1], std::make_tuple(0.0, 0, false));
    EXPECT_EQ(r.Panel.StartCaption, "Start autofocus");
}

TEST(AutofocusRun, PositionListsAndRangeEnds) {
    {
        TAfRig r(150);
        r.Panel.StartAutofocus();
        // Nine points around 150 would start at -250. The three below zero become a single 0,
        // which leaves seven.
        EXPECT_EQ(r.Panel.Af.AfPositions, (std::vector<int32_t>{0, 50, 150, 250, 350, 450, 550}));
    }
    {
        TAfRig r(0);
        r.Panel.AfPointsPerSide = 2;
        // Two points per side around 0 leave only 0, 100 and 200, and the run is refused.
        r.Panel.StartAutofocus();
        EXPECT_FALSE(r.Panel.AutofocusActive());
        EXPECT_TRUE(r.Prompts.Has("warning", "too close to the end of its range"));
    }
    {
        TAfRig r;
        r.Panel.OnCameraReady = [] { return false; };
        r.Panel.StartAutofocus();
        EXPECT_TRUE(r.Prompts.Has("info", "Autofocus needs a connected camera"));
        r.Panel.OnCameraReady = [] { return true; };
        r.Link().Focus.IsMoving = true;
        // The panel learns of the movement by this poll; without it the start would not be
        // refused.
        r.Panel.Poll();
        r.Panel.StartAutofocus();
        EXPECT_TRUE(r.Prompts.Has("info", "The focuser is moving"));
        EXPECT_FALSE(r.Panel.AutofocusActive());
    }
}

TEST(AutofocusRun, FramesWithoutStarsAndEarlyFrames) {
    TAfRig r;
    r.Optics = [](int32_t) { return std::make_pair(2, 3.0); }; // never 3 stars
    r.Panel.StartAutofocus();
    while (r.Panel.Af.AfState != 2)
        r.Step();
    TQXFrame early;
    // One tick before measuring began, the closest stamp that must still be refused.
    early.StartTick = r.Panel.Af.MeasureStartTick - 1; // the focuser was still settling
    r.Panel.AutofocusFrame(30, 2.0, early);
    EXPECT_EQ(r.Panel.Af.FramesSeen, 0);
    TQXFrame unstamped; // the first one without a stamp is skipped
    r.Panel.AutofocusFrame(30, 2.0, unstamped);
    EXPECT_EQ(r.Panel.Af.FramesSeen, 0);
    while (r.Panel.Af.AfPoints.empty())
        r.Step();
    // A point without stars is kept as NaN, so the run goes on to the next position.
    EXPECT_TRUE(std::isnan(r.Panel.Af.AfPoints[0].Size));
    EXPECT_EQ(r.Panel.Af.FramesSeen, 5); // frames per point 2, + 3
    EXPECT_TRUE(r.Logged("position 4600: no stars"));
    r.RunToEnd();
    EXPECT_TRUE(r.Logged("Autofocus failed: too few measured points"));
    EXPECT_FALSE(r.Panel.AfSucceeded());
    EXPECT_EQ(r.Link().Focus.Position, 5000); // back at the start
}

TEST(AutofocusRun, ExtendsAtTheUpperEndAtMostThreeTimes) {
    // The range of 100000 leaves room for the extensions, which must end by their count and not at
    // the end of travel.
    TAfRig r(3000, 100000);
    // Sharp far above: every pass has its minimum at the highest measured position.
    r.Optics = [](int32_t p) { return std::make_pair(20, 1.0 + std::fabs(p - 90000) / 300.0); };
    r.Panel.StartAutofocus();
    while (r.Panel.Af.AfExtensions == 0 && r.Panel.AutofocusActive())
        r.Step();
    // The first pass ends at 3400; an extension replaces the list with four new positions above
    // it.
    EXPECT_EQ(r.Panel.Af.AfPositions, (std::vector<int32_t>{3500, 3600, 3700, 3800}));
    EXPECT_TRUE(r.Logged("the minimum is close to the upper end – adding points higher"));
    // After three extensions the fit uses what was measured.
    r.RunToEnd();
    EXPECT_EQ(r.Panel.Af.AfExtensions, 3);
    EXPECT_EQ(r.Measured().size(), 9u + 12u);
    EXPECT_FALSE(r.Panel.AfSucceeded()); // the minimum lies outside: best point, reported as failure
    EXPECT_TRUE(r.Logged("using the position"));
    // 3400 plus three extensions of four points, 100 steps each, gives 4600, the highest and so
    // the sharpest point measured.
    EXPECT_EQ(r.Panel.Af.AfFinalPos, 4600);
}

TEST(AutofocusRun, NoFrameTimeOutCountsTheExposure) {
    TAfRig r;
    r.Panel.SetImagingExposure(300); // five minutes: the old fixed two minutes would fail it
    r.FramesOn = false;
    r.Panel.StartAutofocus();
    while (r.Panel.Af.AfState != 2)
        r.Step();
    int64_t start = r.Clock->Now;
    // The bound lies above the expected 420 s, so a missing time-out fails the checks below
    // instead of looping for ever.
    while (r.Panel.Af.AfState == 2 && r.Clock->Now - start < 500000)
        r.Step();
    int64_t waited = r.Clock->Now - start;
    // 300 s of exposure plus 120 s make 420 s. It is fake time, so the test itself does not wait.
    EXPECT_GT(waited, 420000);
    EXPECT_LT(waited, 421000);
    EXPECT_TRUE(r.Logged("Autofocus failed: 420 s without a frame from the camera."));
    r.RunToEnd();
    EXPECT_EQ(r.Link().Focus.Position, 5000);
}

TEST(AutofocusRun, StopAbortAndDisconnection) {
    {
        TAfRig r;
        r.Link().Focus.TempComp = true;
        r.Panel.Poll();
        r.Panel.AfBin = 2;
        r.Panel.StartAutofocus();
        EXPECT_FALSE(r.Link().Last(dcTempComp)->Flag); // compensation off for the run
        // 100 ticks are 2.5 s of fake time, enough to be in the middle of the run.
        for (int i = 0; i < 100; ++i)
            r.Step();
        r.Panel.StopClick(); // ends without return, compensation back on
        EXPECT_FALSE(r.Panel.AutofocusActive());
        EXPECT_TRUE(r.Link().Last(dcTempComp)->Flag);
        EXPECT_EQ(r.Link().Count(dcFocuserHalt), 1);
        EXPECT_EQ(std::get<2>(r.ExposureCalls.back()), false);
        EXPECT_TRUE(r.Logged("Autofocus aborted (STOP)."));
    }
    {
        TAfRig r;
        r.Link().Focus.TempComp = true;
        r.Panel.Poll();
        r.Panel.StartAutofocus();
        for (int i = 0; i < 100; ++i)
            r.Step();
        // The start button aborts while a run is active, as its caption says.
        r.Panel.StartClick(); // abort by the user: return to the start
        EXPECT_TRUE(r.Logged("Autofocus aborted (by the user). Returning to the starting position."));
        // Purpose 2 is the move back to the start, during which the run still counts as active.
        EXPECT_EQ(r.Panel.Af.AfPurpose, 2);
        r.Step();
        // Counted before the second abort, to show that it sends no further compensation command.
        int comps = r.Link().Count(dcTempComp);
        r.Panel.AbortAutofocus("again"); // during the return: stays where it is, compensation off
        EXPECT_FALSE(r.Panel.AutofocusActive());
        EXPECT_EQ(r.Panel.AfStatusText, "Return interrupted.");
        EXPECT_EQ(r.Link().Count(dcTempComp), comps);
    }
    {
        TAfRig r;
        r.Panel.AfExposure = 1;
        r.Panel.StartAutofocus();
        for (int i = 0; i < 100; ++i)
            r.Step();
        r.Link().State = wsFailed; // the focuser went away
        r.Panel.Poll();
        EXPECT_FALSE(r.Panel.AutofocusActive());
        EXPECT_FALSE(r.Panel.AfSucceeded());
        EXPECT_EQ(r.Panel.AfStatusText, "Autofocus aborted – focuser disconnected.");
        // The camera gets its closing call even though the focuser is gone.
        ASSERT_EQ(r.ExposureCalls.size(), 2u);
        EXPECT_EQ(r.ExposureCalls[1], std::make_tuple(0.0, 0, false));
    }
}

TEST(AutofocusRun, UnmeasuredCheckIsNoSuccess) {
    TAfRig r;
    r.Panel.StartAutofocus();
    // Purpose 1 is the check after the fit. The optics are changed only then, so the curve itself
    // is good and just the check finds no stars.
    while (r.Panel.Af.AfPurpose != 1 && r.Panel.AutofocusActive())
        r.Step();
    r.Optics = [](int32_t) { return std::make_pair(0, NAN); };
    r.RunToEnd();
    // The text still reports the position reached, but AfSucceeded needs a measured check as well.
    EXPECT_EQ(r.Panel.AfResultText.find("Done: position"), 0u);
    EXPECT_NE(r.Panel.AfResultText.find("(HFR not measured)"), std::string::npos);
    EXPECT_FALSE(r.Panel.AfSucceeded());
}
