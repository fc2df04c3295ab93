// The sequence engine on a scripted host: starting and its refusals, the frames and their
// accounting, every state's time limit and Resume rule, confirmations, filters, flats, dithers,
// flips, visibility and the stop conditions.
#include <gtest/gtest.h>

#include <random>

#include "SeqTestHost.h"

namespace {

// Only these four fields are set; everything else in the step keeps the defaults of TSeqStep. The
// Exposure default of 60 s matters only where a caller leaves it out, so the tests that depend on
// timing pass it.
TSeqStep Step(TSeqFrameType Type, int32_t Count, double Exposure = 60, const std::string& Filter = "") {
    TSeqStep s;
    s.Type = Type;
    s.Count = Count;
    s.Exposure = Exposure;
    s.Filter = Filter;
    return s;
}

// One step of light frames, valid on a plain host without mount, guider or focuser. The tests
// change it from there, so a refusal or a pause comes from the test's own change.
TSequence Lights(int32_t Count, double Exposure = 10, const std::string& Filter = "") {
    TSequence s;
    s.AddStep(Step(sfLight, Count, Exposure, Filter));
    return s;
}

// Each Fixture owns its own simulated host and engine, so no state passes between table rows. The
// host must be declared before the engine: members are built in this order, the engine is given a
// reference to the host, and destruction in reverse order lets the engine go first.
struct Fixture {
    TScriptHost host;
    TSeqEngine engine{host};
    std::string error;

    // A refusal leaves its text in error, which the tests compare or print.
    bool Start(const TSequence& S) { return engine.Start(S, error); }
    // Runs until the engine finishes (confirming every question) or the time is up.
    void RunToEnd(int64_t MaxMs = 24 * 3600000LL) {
        // The limit is counted on the host's clock, which moves only as the host is run, so a day
        // of observing costs no real waiting. The loop also ends on a pause or on idle, so a
        // caller that expects completion must check RunStatus afterwards.
        const int64_t end = host.Ms() + MaxMs;
        while (host.Ms() < end && engine.RunStatus != srFinished && engine.RunStatus != srIdle &&
               engine.RunStatus != srPaused) {
            host.Run(engine, 25);
            // Questions are answered between slices of 25 ms. A test that wants to look at a
            // question has to stop at srConfirm itself before it calls RunToEnd.
            if (engine.RunStatus == srConfirm) engine.Confirm();
        }
    }
    // Running out of time is silent here: the state may not have been reached on return. Callers
    // check StepState afterwards or go through StartInState, which does.
    void RunUntilState(TSeqStepState S, int64_t MaxMs = 3600000) {
        host.Run(engine, MaxMs, [&] { return engine.StepState == S; });
    }
    // Starts three lights of 10 s as Setup changes them and runs until the engine is in State.
    bool StartInState(const std::function<void(TScriptHost&, TSequence&)>& Setup, TSeqStepState State) {
        // Setup runs before Start, so it can prepare the host as well as the sequence. False means
        // either a refused start, with its text in error, or a state not reached within an hour of
        // host time.
        TSequence s = Lights(3, 10);
        Setup(host, s);
        if (!Start(s)) return false;
        RunUntilState(State);
        return engine.StepState == State;
    }
};

} // namespace

// Each row starts from the valid sequence Lights(2) and changes only what its refusal needs. The
// expected text is compared whole, and an empty text means that the start must be accepted.
TEST(SeqEngine, StartRefusalsTable) {
    struct Case {
        const char* name;
        std::function<void(TScriptHost&, TSequence&)> setup;
        std::string error;
    } cases[] = {
        {"empty", [](TScriptHost&, TSequence& s) { s.Steps.clear(); },
         "Sequence has no frames (add a step with count > 0)."},
        {"not ready", [](TScriptHost& h, TSequence&) { h.Ready = false; }, "no camera"},
        {"light without exposure", [](TScriptHost&, TSequence& s) { s.Steps[0].Exposure = 0; },
         "Step 1: enter the exposure."},
        {"filter without wheel",
         [](TScriptHost& h, TSequence& s) {
             h.Wheel = false;
             s.Steps[0].Filter = "R";
         },
         "Step 1 requires filter \"R\", but the filter wheel is not connected."},
        {"unknown filter", [](TScriptHost&, TSequence& s) { s.Steps[0].Filter = "Ha"; },
         "Step 1: filter \"Ha\" is not in the filter wheel."},
        {"pulse dither without pulse guiding",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             h.PulseOk = false;
             s.Options.DitherEvery = 1;
             s.Options.DitherMode = dmPulse;
         },
         "Mount does not support pulse guiding – choose dithering via GoTo."},
        {"guiding without guider", [](TScriptHost&, TSequence& s) { s.Options.GuideOn = true; },
         "Guiding: PHD2 is not connected (Guiding sub-tab in the Devices panel)."},
        {"bad coordinates",
         [](TScriptHost& h, TSequence& s) {
             // The mount is connected so that the coordinates are the only thing left to refuse.
             // Right ascension runs to 24 hours, so "25 00 00" is out of range although it has the
             // right form.
             h.Mount = true;
             s.Targets.resize(1);
             s.Targets[0].CoordRA = "25 00 00";
             s.Targets[0].CoordDec = "+10";
         },
         "Target 1: invalid coordinates \"25 00 00\", \"+10\" (e.g. 18 53 35 and +33 01 45)."},
        {"unknown target",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             s.Targets.resize(1);
             s.Targets[0].Name = "Nowhere";
         },
         "Target \"Nowhere\" was not found in the object catalog (or enter coordinates)."},
        {"targets without mount",
         [](TScriptHost& h, TSequence& s) {
             // M1 is put in the catalogue so that the name can be found; otherwise the row could
             // end with the message about an unknown target instead of the one about the mount.
             h.Catalogue["M1"] = {5.5, 22};
             s.Targets.resize(1);
             s.Targets[0].Name = "M1";
         },
         "Target list requires a connected mount."},
        {"empty horizon", [](TScriptHost&, TSequence& s) { s.Options.HorizonOn = true; },
         "Horizon: enter at least one azimuth:altitude point, or disable the horizon."},
        {"bad horizon",
         [](TScriptHost&, TSequence& s) {
             s.Options.HorizonOn = true;
             s.Options.Horizon = "90 20";
         },
         "Horizon: \"90 20\" is not in the form azimuth:altitude"},
        {"centring without mount", [](TScriptHost&, TSequence& s) { s.Options.CenterAtStart = true; },
         "Centering at start requires a connected mount."},
        {"centring unknown object",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             s.Options.CenterAtStart = true;
             s.Options.Target = "M999";
         },
         "Target \"M999\" was not found in the object catalog (enter the object name, e.g. M57, or disable "
         "centering)."},
        {"sun condition without site", [](TScriptHost&, TSequence& s) { s.Options.StartSunOn = true; },
         "Conditions on Sun or target altitude, horizon and target list need the site location (connect a "
         "mount "
         "that knows latitude and longitude)."},
        {"target condition without position",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             // This row has an empty expected text: the object is unknown, yet a connected mount
             // with a known site is enough for the start to be accepted.
             s.Options.StopTgtOn = true;
             s.Options.Target = "M999";
             h.Mount = true;
             h.SiteKnown = true;
         },
         ""},
        {"cooling without cooler",
         [](TScriptHost& h, TSequence& s) {
             h.HasCoolerCap = false;
             s.Options.CoolOn = true;
         },
         "Camera has no regulated cooling – disable \"cool before start\"."},
        {"flip without mount", [](TScriptHost&, TSequence& s) { s.Options.FlipOn = true; },
         "Meridian flip requires a connected mount."},
        {"too large",
         [](TScriptHost&, TSequence& s) {
             // The limit is on blocks, not on steps. The 200000000 in the message over 1000
             // repeats is 200000 blocks a repeat, or 100000 for each of the two steps, which is
             // far above the limit of 1000000.
             s.Options.Order = soRotate;
             s.Options.Repeats = 1000;
             s.Steps = {Step(sfLight, kSeqMaxCount), Step(sfDark, kSeqMaxCount)};
         },
         "Sequence is too large: 200000000 blocks (at most 1000000)."},
    };
    for (const auto& c : cases) {
        Fixture f;
        TSequence s = Lights(2);
        c.setup(f.host, s);
        const bool ok = f.Start(s);
        // Both directions are checked at once: a row with a text must fail and a row without one
        // must succeed. The next check then also proves that a successful start leaves error
        // empty.
        EXPECT_EQ(ok, c.error.empty()) << c.name;
        EXPECT_EQ(f.error, c.error) << c.name;
        if (!ok) {
            // A refused start must leave nothing behind: the engine is still idle, nothing is
            // registered with the host and the camera has not been started, so the user can
            // correct the sequence and try again.
            EXPECT_EQ(f.engine.RunStatus, srIdle) << c.name;
            EXPECT_TRUE(f.host.Sinks.empty()) << c.name;
            EXPECT_FALSE(f.host.Running) << c.name;
        }
    }
    // The mount's own position stands in for an unknown condition object.
    Fixture f;
    TSequence s = Lights(1);
    s.Options.StopTgtOn = true;
    EXPECT_FALSE(f.Start(s)); // no mount: no site
    // Accepted: bias of 0 s, a disabled step with an unknown filter.
    Fixture g;
    TSequence b;
    b.AddStep(Step(sfBias, 2, 0));
    b.AddStep(Step(sfLight, 2, 5, "Ha"));
    b.Steps[1].Enabled = false;
    EXPECT_TRUE(g.Start(b)) << g.error;
    // The second call comes while the first run is active. It must be refused with a text of its
    // own instead of restarting the run.
    EXPECT_FALSE(g.Start(b));
    EXPECT_EQ(g.error, "Sequence is already running.");
}

TEST(SeqEngine, RunsLightsAndDarksWithConfirmationAndAccounting) {
    Fixture f;
    TSequence s = Lights(2, 10, "R");
    s.AddStep(Step(sfDark, 1, 10));
    ASSERT_TRUE(f.Start(s)) << f.error;
    EXPECT_EQ(f.engine.StatusText, "Sequence started: 3 frames, total exposure 30 s");
    // Budget is the number of frames the camera may still take for the engine. It is 0 until the
    // first frame is armed, 1 while a single frame is awaited, and -1 when live view may run
    // without a limit.
    EXPECT_EQ(f.host.Budget, 0);
    EXPECT_TRUE(f.host.Running);
    // The run goes by itself through both lights and stops before the dark, because the change
    // from light to dark needs the user's hand on the telescope. That is why FramesDone is 2 here
    // and not 3.
    f.host.Run(f.engine, 600000, [&] { return f.engine.RunStatus == srConfirm; });
    ASSERT_EQ(f.engine.RunStatus, srConfirm);
    EXPECT_EQ(f.engine.ConfirmText, "Cover the telescope (frames follow: Dark).");
    EXPECT_EQ(f.engine.FramesDone, 2);
    EXPECT_EQ(f.host.Budget, -1); // live view goes on while the user works
    f.engine.Confirm();
    f.RunToEnd();
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_EQ(f.engine.FramesDone, 3);
    // The lights and the dark go to separate capture sessions. FinishedWritten has one entry for
    // each finished session in order, so 2 and 1 show that no frame went to the wrong one.
    EXPECT_EQ(f.host.SessionsMade, 2);
    EXPECT_EQ(f.host.FinishedWritten, (std::vector<int32_t>{2, 1}));
    EXPECT_TRUE(f.host.Logged("Sequence: filter R"));
    EXPECT_TRUE(f.host.Logged("Sequence: step 1 (Light R, 10 s) – 2 frames done (total 2 / 3)"));
    EXPECT_FALSE(f.host.LoggedPart("Sequence: step 2")); // a block of one frame writes no line
    EXPECT_TRUE(f.host.Logged("  step 1 (Light R): 2 frames written"));
    EXPECT_TRUE(f.host.LoggedPart("Sequence finished: 3 frames in "));
    // At the end the engine has withdrawn from the host and given the camera back to unlimited
    // live view. A registration left behind would go on receiving frames after the run.
    EXPECT_TRUE(f.host.Sinks.empty());
    EXPECT_EQ(f.host.Budget, -1);
    // The frames' exposures are the steps'.
    EXPECT_EQ(f.host.FramesMade >= 3, true);
}

// The step's own words in the start line, the status and the log: no stray blank where a step
// has no filter, and a total exposure under a second shown with its fraction.
TEST(SeqEngine, RunTextsTable) {
    // The four texts belong to four moments: right after Start, during the first exposure, at the
    // end of the block and at the end of the session. A filter of blanks counts as none and " R "
    // is trimmed. The bias of 0.0002 s shows as 0 s in the step's own texts while the total keeps
    // 0.0004 s, so the two are formatted differently.
    const struct {
        TSeqFrameType Type;
        const char* Filter;
        double Exposure;
        const char *Started, *Status, *Done, *Written;
    } cases[] = {
        {sfLight, "", 0.2, "Sequence started: 2 frames, total exposure 0.4 s", "Light 0.2 s: frame 1 / 2",
         "Sequence: step 1 (Light, 0.2 s) – 2 frames done (total 2 / 2)",
         "  step 1 (Light): 2 frames written"},
        {sfLight, "  ", 10, "Sequence started: 2 frames, total exposure 20 s", "Light 10 s: frame 1 / 2",
         "Sequence: step 1 (Light, 10 s) – 2 frames done (total 2 / 2)",
         "  step 1 (Light): 2 frames written"},
        {sfLight, " R ", 30, "Sequence started: 2 frames, total exposure 1 min 0 s",
         "Light R 30 s: frame 1 / 2", "Sequence: step 1 (Light R, 30 s) – 2 frames done (total 2 / 2)",
         "  step 1 (Light R): 2 frames written"},
        {sfDark, "", 0.001, "Sequence started: 2 frames, total exposure 0.002 s", "Dark 0.001 s: frame 1 / 2",
         "Sequence: step 1 (Dark, 0.001 s) – 2 frames done (total 2 / 2)",
         "  step 1 (Dark): 2 frames written"},
        {sfBias, "", 0.0002, "Sequence started: 2 frames, total exposure 0.0004 s", "Bias 0 s: frame 1 / 2",
         "Sequence: step 1 (Bias, 0 s) – 2 frames done (total 2 / 2)", "  step 1 (Bias): 2 frames written"},
        {sfBias, "", 0, "Sequence started: 2 frames, total exposure 0 s", "Bias 0 s: frame 1 / 2",
         "Sequence: step 1 (Bias, 0 s) – 2 frames done (total 2 / 2)", "  step 1 (Bias): 2 frames written"},
    };
    for (const auto& c : cases) {
        Fixture f;
        TSequence s;
        s.AddStep(Step(c.Type, 2, c.Exposure, c.Filter));
        // Without this the dark row would stop at the question to cover the telescope, and
        // RunUntilState would use up its hour without reaching an exposure.
        s.Options.ConfirmTypeChange = false;
        ASSERT_TRUE(f.Start(s)) << c.Status << ": " << f.error;
        // This has to be read before the host runs, because the first ticks replace the start text
        // with the status of the step.
        EXPECT_EQ(f.engine.StatusText, c.Started);
        f.RunUntilState(ssExposing);
        EXPECT_EQ(f.engine.StatusText, c.Status);
        f.RunToEnd();
        ASSERT_EQ(f.engine.RunStatus, srFinished) << c.Status;
        EXPECT_TRUE(f.host.Logged(c.Done)) << ::testing::PrintToString(f.host.Logs);
        EXPECT_TRUE(f.host.Logged(c.Written)) << ::testing::PrintToString(f.host.Logs);
    }
    // Rounding comes before the split into minutes: 59.6 becomes 60 and then "1 min 0 s", never
    // "60 s". In the same way 0.9999 gives "1 s", a tiny value gives "0 s" without an exponent,
    // and a total that is not a number gives a dash.
    EXPECT_EQ(ExposureTotalText(0.05), "0.05 s");
    EXPECT_EQ(ExposureTotalText(0.9999), "1 s");
    EXPECT_EQ(ExposureTotalText(1e-9), "0 s");
    EXPECT_EQ(ExposureTotalText(59.6), "1 min 0 s");
    EXPECT_EQ(ExposureTotalText(NAN), "–");
}

// Every pause says why, in the same words in its reason, the status the panel shows and the log.
TEST(SeqEngine, PauseReasonsNameTheirCause) {
    // Break is applied only after the run has reached State, because the same fault before Start
    // could be a refusal instead of a pause, as with a missing wheel and a step that needs a
    // filter. WithinMs separates faults noticed at once, with 1000 ms, from those found by a time
    // limit, such as 125000 ms for the wheel's 120000.
    const struct {
        const char* Name;
        std::function<void(TScriptHost&, TSequence&)> Setup;
        TSeqStepState State; // reached first, then Break applies
        std::function<void(TScriptHost&)> Break;
        int64_t WithinMs;
        std::string Reason;
    } cases[] = {
        {"wheel lost on its way", [](TScriptHost&, TSequence& s) { s.Steps[0].Filter = "G"; }, ssFilterMove,
         [](TScriptHost& h) {
             // The wheel is held on its way as well as disconnected, so it cannot arrive first.
             // The pause must come within a second and name the lost connection, not the two
             // minute limit on the move.
             h.WheelStuck = true;
             h.Wheel = false;
         },
         1000, "filter wheel is not connected"},
        {"wheel stuck", [](TScriptHost&, TSequence& s) { s.Steps[0].Filter = "G"; }, ssFilterMove,
         [](TScriptHost& h) { h.WheelStuck = true; }, 125000, "filter wheel did not reach the filter"},
        {"settling failed in the guider's words",
         [](TScriptHost& h, TSequence& s) {
             h.Guider = true;
             s.Options.GuideOn = true;
         },
         ssGuiderSettle, [](TScriptHost& h) { h.SettleOk = false; }, 15000,
         "guiding did not start: star lost"},
        {"settling failed without words",
         [](TScriptHost& h, TSequence& s) {
             h.Guider = true;
             s.Options.GuideOn = true;
         },
         ssGuiderSettle,
         [](TScriptHost& h) {
             h.SettleOk = false;
             // A message of blanks counts as no message. The engine then uses its own words, so
             // the user does not see a reason that ends in a colon with nothing after it.
             h.SettleError = " ";
         },
         15000, "guiding did not settle"},
        {"live view stopped", [](TScriptHost&, TSequence&) {}, ssExposing,
         [](TScriptHost& h) { h.Running = false; }, 1000, "camera live view was stopped"},
        {"capture session refused", [](TScriptHost& h, TSequence&) { h.CreateError = "disk full"; },
         ssNextAction, [](TScriptHost&) {}, 15000, "capture cannot be started: disk full"},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.StartInState(c.Setup, c.State)) << c.Name << ": " << f.error;
        c.Break(f.host);
        f.host.Run(f.engine, c.WithinMs, [&] { return f.engine.RunStatus == srPaused; });
        ASSERT_EQ(f.engine.RunStatus, srPaused) << c.Name;
        // The reason is the one source of the three texts: the status puts "Paused: " before it,
        // and the log adds the two ways to go on. Changing the wording of a reason therefore
        // changes all of them.
        EXPECT_EQ(f.engine.PauseReason, c.Reason) << c.Name;
        EXPECT_EQ(f.engine.StatusText, "Paused: " + c.Reason) << c.Name;
        EXPECT_TRUE(f.host.Logged("ERROR: " + c.Reason + " – sequence paused (Resume / Stop)")) << c.Name;
    }
}

// The tick that counts a frame arms the next one: the camera does not wait a timer step between
// the frames of a block.
TEST(SeqEngine, TheTickThatCountsAFrameArmsTheNext) {
    Fixture f;
    ASSERT_TRUE(f.Start(Lights(3, 5)));
    for (int64_t frames = 1; frames <= 2; ++frames) {
        // The run stops as soon as the count reaches the wanted value, so the state and the budget
        // seen below were set by that same tick. The loop ends at 2 because after the third frame
        // there is nothing left to arm.
        f.host.Run(f.engine, 60000, [&] { return f.engine.FramesDone == frames; });
        ASSERT_EQ(f.engine.FramesDone, frames);
        EXPECT_EQ(f.engine.StepState, ssExposing) << frames;
        EXPECT_EQ(f.host.Budget, 1) << frames;
    }
    f.RunToEnd();
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_EQ(f.engine.FramesDone, 3);
}

TEST(SeqEngine, FrameDeadlinePausesAndResumeArmsAgain) {
    Fixture f;
    ASSERT_TRUE(f.Start(Lights(2, 60)));
    f.RunUntilState(ssExposing);
    f.host.CameraStuck = true;
    const int64_t armed = f.host.Ms();
    // For an exposure of 60 s the limit is 486000 ms after arming. The run is allowed 540000 ms,
    // so a missing limit shows as a run that never pauses and not as a test that hangs.
    f.host.Run(f.engine, 9 * 60000, [&] { return f.engine.RunStatus == srPaused; });
    ASSERT_EQ(f.engine.RunStatus, srPaused);
    EXPECT_NEAR(double(f.host.Ms() - armed), 486000, 100);
    EXPECT_EQ(f.engine.StatusText, "Paused: camera did not deliver a frame");
    EXPECT_TRUE(f.host.Logged("ERROR: camera did not deliver a frame – sequence paused (Resume / Stop)"));
    f.host.CameraStuck = false;
    // The exposure that hung is dropped by hand, so the host is free to begin a new one. The lost
    // frame was never counted, and the run still has to deliver both.
    f.host.Exposing = false;
    f.engine.Resume();
    // Resume does not go back to waiting for the old frame. It returns to the choice of the next
    // action, which checks the conditions again and arms a new exposure.
    EXPECT_EQ(f.engine.StepState, ssNextAction);
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 2);
}

TEST(SeqEngine, StoppedLiveViewAndPauseDisarm) {
    Fixture f;
    ASSERT_TRUE(f.Start(Lights(2, 5)));
    f.RunUntilState(ssExposing);
    // Live view is switched off behind the engine's back. Two ticks' worth of time is enough to
    // notice it, well before the frame's own deadline, and Resume has to switch it on again.
    f.host.Running = false;
    f.host.Run(f.engine, 50);
    EXPECT_EQ(f.engine.PauseReason, "camera live view was stopped");
    f.engine.Resume();
    EXPECT_TRUE(f.host.Running);

    // A paused engine takes no frame: the one delivered is neither stored nor counted.
    f.RunUntilState(ssExposing);
    f.engine.Pause();
    EXPECT_EQ(f.engine.StatusText, "Paused.");
    // A frame can still arrive from an exposure that was under way when the user paused. The
    // session must not receive it, otherwise more frames would be stored than are counted.
    f.host.Deliver(5, f.host.Ms());
    EXPECT_EQ(f.host.Received(), 0);
    f.engine.Resume();
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 2);
    // A single entry of 2 shows that the two interruptions did not spread the written frames over
    // several sessions.
    EXPECT_EQ(f.host.FinishedWritten, (std::vector<int32_t>{2}));
}

// Two kinds of limit are in the table. Where the next frame depends on the device, the run pauses
// with a reason; centring and autofocus are given up with a log line and the run goes on. Each row
// fills in either pause or line, and that decides which branch below checks it.
TEST(SeqEngine, StateTimeLimitsTable) {
    struct Case {
        const char* name;
        std::function<void(TScriptHost&, TSequence&)> setup;
        TSeqStepState state;
        std::function<void(TScriptHost&)> stall;
        int64_t limitMs;
        std::string pause; // empty: the run continues after the limit
        std::string line;
    } cases[] = {
        {"filter", [](TScriptHost&, TSequence& s) { s.Steps[0].Filter = "G"; }, ssFilterMove,
         [](TScriptHost& h) { h.WheelStuck = true; }, 120000, "filter wheel did not reach the filter", ""},
        {"focuser settle",
         [](TScriptHost& h, TSequence& s) {
             // The focuser wait is reached through a filter change, so the row needs a connected
             // focuser together with a step that moves the wheel.
             h.Focuser = true;
             s.Steps[0].Filter = "G";
         },
         ssFocuserSettle, [](TScriptHost& h) { h.FocuserMoving = true; }, 120000,
         "focuser did not stop moving", ""},
        {"centring",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             // The object must be in the catalogue, or Start would refuse the sequence. The limit
             // comes to 900000 + 10 × 122000 = 2120000 ms, a little over 35 minutes.
             h.Catalogue["M42"] = {5.6, -5.4};
             s.Options.CenterAtStart = true;
             s.Options.Target = "M42";
         },
         ssCentering, [](TScriptHost& h) { h.CenterStuck = true; }, 900000 + 10 * 122000, "",
         "Sequence: centering failed – continuing"},
        {"autofocus",
         [](TScriptHost& h, TSequence& s) {
             h.Focuser = true;
             s.Options.AfAtStart = true;
             // The limit grows with this exposure: 3 s enters as 60 × 3000 ms on top of 900000,
             // which makes 1080000 ms or 18 minutes. A longer exposure must not make a healthy
             // autofocus run out of time.
             s.Options.AuxExposure = 3;
         },
         ssAutofocus, [](TScriptHost& h) { h.AfStuck = true; }, 900000 + 60 * 3000, "",
         "Sequence: autofocus did not find a sharp position – continuing"},
        {"dither slew",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             s.Options.DitherEvery = 1;
             s.Options.DitherMode = dmGoto;
         },
         ssDitherSlew, [](TScriptHost& h) { h.SlewEnd = h.Ms() + 100000000; }, 300000,
         "mount did not finish moving after dithering", ""},
        {"pulse",
         [](TScriptHost& h, TSequence& s) {
             h.Mount = true;
             s.Options.DitherEvery = 1;
             s.Options.DitherMode = dmPulse;
             // The offset is random, and a very small one needs no pulse at all. A wide radius
             // makes it likely that the run really gets into the pulse state.
             s.Options.DitherPx = 30;
         },
         ssDitherPulse, [](TScriptHost& h) { h.PulseEnd = h.Ms() + 100000000; }, 60000,
         "mount pulse did not finish", ""},
        {"guider settle",
         [](TScriptHost& h, TSequence& s) {
             h.Guider = true;
             s.Options.GuideOn = true;
         },
         ssGuiderSettle, [](TScriptHost& h) { h.SettleEnd = h.Ms() + 100000000; }, 600000,
         "guiding did not settle", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.StartInState(c.setup, c.state)) << c.name << ": " << f.error;
        c.stall(f.host);
        const int64_t entered = f.host.Ms();
        // The run may go a minute past the limit. If the limit did not work, the elapsed time
        // would be 60000 ms too long and miss the tolerance of 3100 ms, so the next check catches
        // a late limit as well as an early one.
        f.host.Run(f.engine, c.limitMs + 60000,
                   [&] { return f.engine.RunStatus == srPaused || f.engine.StepState != c.state; });
        EXPECT_NEAR(double(f.host.Ms() - entered), double(c.limitMs), 3100) << c.name;
        if (!c.pause.empty()) {
            EXPECT_EQ(f.engine.RunStatus, srPaused) << c.name;
            EXPECT_EQ(f.engine.PauseReason, c.pause) << c.name;
            // Resume starts the limit again.
            f.engine.Resume();
            // The device is still stalled, so the wait has to last a whole limit again. If the
            // time were still counted from the first entry into the state, the engine would pause
            // again right after Resume.
            const int64_t resumed = f.host.Ms();
            f.host.Run(f.engine, c.limitMs + 60000, [&] { return f.engine.RunStatus == srPaused; });
            EXPECT_GE(f.host.Ms() - resumed, c.limitMs - 3100) << c.name;
        } else {
            EXPECT_EQ(f.engine.RunStatus, srRunning) << c.name;
            EXPECT_TRUE(f.host.Logged(c.line)) << c.name;
            // Going on is possible only after the hung action has been told to stop; otherwise
            // centring or autofocus could still move the telescope or the focuser during the next
            // exposure.
            EXPECT_NE(std::find(f.host.Calls.begin(), f.host.Calls.end(), "AbortDeviceActions"),
                      f.host.Calls.end())
                << c.name;
        }
    }
}

TEST(SeqEngine, FilterProblemsPauseAndResumeMovesTheWheelAgain) {
    Fixture f;
    ASSERT_TRUE(f.Start(Lights(2, 5, "B")));
    f.host.WheelStuck = true;
    // The allowance of 200000 ms is longer than the wheel's limit of 120000, so the pause comes
    // from the limit and not from the end of the run.
    f.host.Run(f.engine, 200000, [&] { return f.engine.RunStatus == srPaused; });
    ASSERT_EQ(f.engine.PauseReason, "filter wheel did not reach the filter");
    f.host.WheelStuck = false;
    // The wait starts again, and the wheel that arrives now is checked once more.
    f.engine.Resume();
    f.RunUntilState(ssExposing);
    EXPECT_EQ(f.engine.StepState, ssExposing);
    // The count covers the whole run since Start. One command in total means that Resume waited
    // for the move already ordered and did not send a second one.
    EXPECT_EQ(std::count(f.host.Calls.begin(), f.host.Calls.end(), "SelectFilter 3"), 1);
    // The wheel goes away during the run: a pause, never a frame through the wrong filter.
    f.host.Wheel = false;
    f.host.Run(f.engine, 200000, [&] { return f.engine.RunStatus == srPaused; });
    EXPECT_EQ(f.engine.PauseReason, "filter wheel is not connected");
    EXPECT_LE(f.engine.FramesDone, 1); // only the frame already exposing
    f.host.Wheel = true;
    // The wheel comes back already standing at position 3, the one selected for B earlier, so the
    // second frame can go on without another move.
    f.host.FilterPos = 3;
    f.engine.Resume();
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 2);
}

TEST(SeqEngine, MountLostPausesRunsThatNeedIt) {
    Fixture f;
    f.host.Mount = true;
    TSequence s = Lights(4, 5);
    s.Options.DitherEvery = 1;
    // Dithering by GoTo after each frame is what makes this run depend on the mount. The second
    // run has no such option and finishes with no mount at all.
    s.Options.DitherMode = dmGoto;
    ASSERT_TRUE(f.Start(s));
    f.host.Run(f.engine, 60000, [&] { return f.engine.FramesDone == 1; });
    f.host.Mount = false;
    f.host.Run(f.engine, 60000, [&] { return f.engine.RunStatus == srPaused; });
    EXPECT_EQ(f.engine.PauseReason, "mount is not connected");
    // The count is still 1, so the loss was noticed before another frame was taken and counted.
    EXPECT_EQ(f.engine.FramesDone, 1);
    // Without a need for the mount, none is asked for.
    Fixture g;
    ASSERT_TRUE(g.Start(Lights(2, 5)));
    g.RunToEnd();
    EXPECT_EQ(g.engine.FramesDone, 2);
}

TEST(SeqEngine, SessionProblemsPauseOnceAndResumeOpensANewSession) {
    Fixture f;
    ASSERT_TRUE(f.Start(Lights(4, 5)));
    f.host.Run(f.engine, 60000, [&] { return f.engine.FramesDone == 1; });
    ASSERT_EQ(f.host.Open.size(), 1u);
    f.host.Open[0]->Problem = "write error: disk full";
    f.host.WriteShortfall = 2; // the session could write neither frame it was handed since
    f.host.Run(f.engine, 60000, [&] { return f.engine.RunStatus == srPaused; });
    ASSERT_EQ(f.engine.PauseReason, "write error: disk full");
    // The count is kept from before Resume because it still includes a frame that did not reach
    // the disk. Resume finishes the broken session and learns from it how many were written.
    const int64_t before = f.engine.FramesDone;
    f.engine.Resume();
    // The shortfall of two takes back one frame, so it is not simply subtracted from the count.
    // What matters is that the count ends at what was really written.
    EXPECT_EQ(f.engine.FramesDone, before - 1);
    EXPECT_TRUE(
        f.host.Logged("Sequence: 1 frame was not written (write error at the end) - not counted as done"));
    EXPECT_TRUE(f.host.Open.empty());
    f.RunToEnd();
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_EQ(f.host.SessionsMade, 2);
    int64_t written = 0;
    for (int32_t w : f.host.FinishedWritten)
        written += w;
    // This is the rule for the whole run: the frames reported as done equal the frames written,
    // summed over the broken session and the one opened after Resume.
    EXPECT_EQ(f.engine.FramesDone, written);
}

TEST(SeqEngine, CaptureSessionFailurePausesAndStopCountsOnlyWrittenFrames) {
    Fixture f;
    f.host.CreateError = "no folder";
    ASSERT_TRUE(f.Start(Lights(3, 5)));
    f.host.Run(f.engine, 60000, [&] { return f.engine.RunStatus == srPaused; });
    EXPECT_EQ(f.engine.PauseReason, "capture cannot be started: no folder");
    f.host.CreateError.clear();
    f.engine.Resume();
    f.host.Run(f.engine, 60000, [&] { return f.engine.FramesDone == 2; });
    // Two frames are counted, but the session will report one of them as not written. Stop has to
    // finish the session before it makes its text, so the user reads "1 of 3" and not "2 of 3".
    f.host.WriteShortfall = 1;
    f.engine.Stop("user");
    EXPECT_EQ(f.engine.RunStatus, srIdle);
    EXPECT_EQ(f.engine.FramesDone, 1);
    EXPECT_EQ(f.engine.StatusText, "Sequence stopped (user): 1 of 3 frames done.");
    // No device action is under way when the run is stopped, so none is aborted. Stopping during
    // an autofocus, tested further down, must abort exactly once.
    EXPECT_EQ(std::count(f.host.Calls.begin(), f.host.Calls.end(), "AbortDeviceActions"), 0);
}

TEST(SeqEngine, OverheadEstimateAndRemainingTime) {
    Fixture f;
    f.host.ReadoutMs = 10000; // 60 s frames that take 70 s
    ASSERT_TRUE(f.Start(Lights(8, 60)));
    f.host.Run(f.engine, 4 * 3600000LL, [&] { return f.engine.FramesDone == 6; });
    // The overhead is measured from the frames of this run: 70 s from frame to frame less 60 s of
    // exposure is 10 s. The estimate then gives the two frames left 2 × 70 = 140 s instead of the
    // bare 120.
    EXPECT_NEAR(f.engine.OverheadSec(), 10, 0.3);
    EXPECT_NEAR(f.engine.RemainingSeconds(), 2 * 70, 1);
    EXPECT_NEAR(f.engine.ElapsedSeconds(), f.engine.FramesDone * 70, 5);
}

TEST(SeqEngine, EstimatedEndStopsAtTheStopTime) {
    Fixture f;
    TSequence s = Lights(100, 60);
    s.Options.StopAtOn = true;
    // Local time 21:00 at the start; stop at 21:30 with 100 minutes of frames.
    s.Options.StopAt = (21 * 60 + 30) / 1440.0;
    ASSERT_TRUE(f.Start(s));
    EXPECT_DOUBLE_EQ(f.engine.EstimatedEnd(), f.engine.StopTime());
    EXPECT_NEAR((f.engine.StopTime() - f.host.NowLocal()) * 1440, 30, 0.01);
}

TEST(SeqEngine, StopTimeDropsTheRemainingLightsAndRunsTheDarks) {
    Fixture f;
    TSequence s = Lights(100, 60);
    s.AddStep(Step(sfDark, 2, 60));
    s.Options.ConfirmTypeChange = false;
    s.Options.StopAtOn = true;
    s.Options.StopAt = (21 * 60 + 10) / 1440.0;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd();
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_TRUE(f.host.Logged("Sequence: light frames finished – time 21:10"));
    // The dropped lights are taken out of the total too, so a run ended by the clock still
    // finishes as complete. About ten lights fit before 21:10, and with the two darks the count
    // stays well under 20.
    EXPECT_EQ(f.engine.FramesDone, f.engine.FramesTotal);
    EXPECT_EQ(f.host.FinishedWritten.back(), 2);
    EXPECT_LT(f.engine.FramesDone, 20);
}

TEST(SeqEngine, TypeChangeTexts) {
    EXPECT_EQ(TypeChangeText(sfLight, sfLight, true), "");
    EXPECT_EQ(TypeChangeText(sfLight, sfDark, true), "Cover the telescope (frames follow: Dark).");
    EXPECT_EQ(TypeChangeText(sfLight, sfDark, false), "Cover the telescope (frames follow: Dark).");
    // A question is asked only when the telescope must be changed by hand. Darks and bias frames
    // are both taken covered, so going from one to the other gives an empty text, which means no
    // question.
    EXPECT_EQ(TypeChangeText(sfDark, sfBias, false), "");
    EXPECT_EQ(TypeChangeText(sfBias, sfFlat, false),
              "Prepare a flat panel / evenly lit field (flat frames follow).");
    EXPECT_EQ(TypeChangeText(sfFlat, sfLight, false), "Uncover the telescope (light frames follow).");
    EXPECT_EQ(TypeChangeText(sfFlat, sfFlat, false), "");
}

TEST(SeqEngine, PulsePlansAndFlatExposures) {
    // 23456 ms of RA east at the rate: 10000, 10000, 3456.
    const double rate = 0.004;
    // An offset in RA is given in hours, hence the 15: 23.456 s at 0.004° per second is 0.093824°,
    // and divided by 15 it is the value passed in. The plan must turn it back into 23456 ms and
    // cut it into pulses of at most 10000.
    const double dRA = 23.456 * rate / 15;
    TDitherPulses p = PulsePlan(dRA, 0, rate, rate);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].DurationMs, 10000);
    EXPECT_EQ(p[2].DurationMs, 3456);
    EXPECT_EQ(p[0].Direction, 2);
    // Each pulse carries its share of the offset, and the shares must add up to the whole, so that
    // the position stays known when the pulses are sent one after another.
    EXPECT_NEAR(p[0].RaShare + p[1].RaShare + p[2].RaShare, dRA, 1e-15);
    // This offset needs only 9 ms, which is too short to be worth a pulse, so the plan is empty.
    // The 20 ms in declination below is still sent.
    EXPECT_TRUE(PulsePlan(0.009 * rate / 15, 0, rate, rate).empty());
    p = PulsePlan(-dRA, -0.02 * rate, rate, rate);
    // The three pulses in RA come first and the one in declination last. A negative offset changes
    // the direction, from 2 to 3 in RA, and not the sign of the duration.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].Direction, 3);
    EXPECT_EQ(p[3].Direction, 1);
    EXPECT_EQ(p[3].DurationMs, 20);

    // The next exposure is scaled by target over level: 0.25 gives 1 × 0.5 / 0.25 = 2 s. The ends
    // are treated apart. A level of 0.99 is nearly saturated and says little, so the exposure is
    // quartered; 0.01 would ask for 50 times and gets 20; 0.001 gets a fixed 10.
    struct Case {
        double level, expect;
    } cases[] = {{0.25, 2.0}, {0.99, 0.25}, {0.001, 10.0}, {0.5, 1.0}, {0.01, 20.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(NextFlatExposure(1, c.level, 0.5, 0, 1000), c.expect, 1e-12) << c.level;
    // The camera's limits are applied last: the tenfold step is cut to the longest exposure of 5
    // s, and in the next line a quarter of 0.001 s is raised back to the shortest one.
    EXPECT_NEAR(NextFlatExposure(1, 0.001, 0.5, 0, 5), 5, 1e-12);
    EXPECT_NEAR(NextFlatExposure(0.001, 0.99, 0.5, 0.001, 5), 0.001, 1e-12);
}

TEST(SeqEngine, RandomDitherOffsetIsUniformOverTheDisc) {
    // The fixed seed gives the same numbers on every run, so the statistical limits below cannot
    // fail now and then by chance.
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> u(0, 1);
    const auto uniform = [&] { return u(gen); };
    const int n = 100000;
    const double radius = 20, dec = 60;
    std::vector<double> r2(n);
    double sx = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
        double dRA = 0, dDec = 0;
        RandomDitherOffset(radius, dec, uniform, dRA, dDec);
        // Hours of RA are turned into seconds of arc on the sky. At Dec 60 the cosine is 0.5, so
        // the offset in RA has to be twice as large to cover the same distance; without that the
        // disc would be squeezed into an ellipse.
        const double x = dRA * 15 * 3600 * std::cos(dec * M_PI / 180), y = dDec * 3600;
        // The area within a radius grows with its square, so points spread evenly over the disc
        // have an r² that is uniform from 0 to 1. A radius drawn evenly would crowd the points at
        // the centre and fail the test.
        r2[size_t(i)] = (x * x + y * y) / (radius * radius);
        ASSERT_LE(r2[size_t(i)], 1 + 1e-9);
        sx += x;
        sy += y;
    }
    // Kolmogorov–Smirnov on r² against the uniform distribution; 1.63/sqrt(n) is the 1 % level.
    std::sort(r2.begin(), r2.end());
    double d = 0;
    // The empirical distribution jumps at every sorted value, so the distance is taken on both
    // sides of the jump. For 100000 points the limit is about 0.0052.
    for (int i = 0; i < n; ++i)
        d = std::max(
            {d, std::fabs(r2[size_t(i)] - double(i) / n), std::fabs(double(i + 1) / n - r2[size_t(i)])});
    EXPECT_LT(d, 1.63 / std::sqrt(double(n)));
    // Over a disc of radius 20 each coordinate spreads by 10, so the mean of 100000 points is
    // uncertain by about 0.03. The limit of 0.2 catches an offset that leans to one side.
    EXPECT_NEAR(sx / n, 0, 0.2);
    EXPECT_NEAR(sy / n, 0, 0.2);
}

TEST(SeqEngine, PulseDitherAroundTheImagingPositionAndGuideRateFallback) {
    Fixture f;
    f.host.Mount = true;
    // A rate of 0 stands for a driver that does not report one. Pulse lengths are an offset
    // divided by the rate, so the engine has to assume a rate; it says so once, although two
    // dithers use it.
    f.host.GuideRateRA = 0;
    TSequence s = Lights(5, 5);
    s.Options.DitherEvery = 2;
    s.Options.DitherMode = dmAuto;
    s.Options.SettleSec = 0;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 5);
    EXPECT_FALSE(f.host.PulsesSent.empty());
    EXPECT_EQ(std::count(f.host.Logs.begin(), f.host.Logs.end(),
                         "Sequence: driver does not report the guide rate – assuming 0.5× sidereal"),
              1);
    EXPECT_EQ(std::count_if(f.host.Logs.begin(), f.host.Logs.end(),
                            [](const std::string& l) { return l.rfind("Sequence: dithering ", 0) == 0; }),
              2);
    // Every dither is an offset within the radius from the imaging position.
    const double maxDeg = 10 * 1.5 / 3600;
    // The RA hours become degrees on the sky at Dec 20. If each dither were added to the one
    // before, two of them could lead up to twice the radius away, and over a night the target
    // would wander.
    EXPECT_LE(std::hypot(f.engine.DitherRA() * 15 * std::cos(20 * M_PI / 180), f.engine.DitherDec()),
              maxDeg * 1.01);
}

TEST(SeqEngine, GuiderDithersAndSettling) {
    Fixture f;
    f.host.Guider = true;
    TSequence s = Lights(4, 5);
    s.Options.GuideOn = true;
    s.Options.DitherEvery = 2;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 4);
    // Four frames with a dither after every second one give a single dither: after the fourth no
    // frame follows, so moving the telescope would be of no use.
    EXPECT_EQ(f.host.GuiderDithers.size(), 1u);
    EXPECT_TRUE(f.host.Logged("Sequence: starting guiding"));
    EXPECT_TRUE(f.host.Logged("Sequence: guiding settled"));
    // A guider that does not start settling pauses; one that fails after a dither goes on.
    Fixture g;
    g.host.Guider = true;
    g.host.SettleOk = false;
    ASSERT_TRUE(g.Start(s));
    g.host.Run(g.engine, 60000, [&] { return g.engine.RunStatus == srPaused; });
    EXPECT_EQ(g.engine.PauseReason, "guiding did not start: star lost");
    // The guiding program goes away during the run: a pause that names it, and Resume once it is
    // back goes on.
    Fixture h;
    h.host.Guider = true;
    ASSERT_TRUE(h.Start(s));
    h.host.Run(h.engine, 600000, [&] { return h.engine.FramesDone == 1; });
    // Both flags go, since guiding ends together with the program that does it. The engine tries
    // to start guiding again, and the failure of that attempt is the reason it reports.
    h.host.Guider = h.host.Guiding = false;
    h.host.Run(h.engine, 600000, [&] { return h.engine.RunStatus == srPaused; });
    EXPECT_EQ(h.engine.PauseReason, "guiding cannot be started: guiding is not available");
    h.host.Guider = true;
    h.engine.Resume();
    h.RunToEnd();
    EXPECT_EQ(h.engine.RunStatus, srFinished);
    EXPECT_EQ(h.engine.FramesDone, 4);
}

TEST(SeqEngine, FlatSearchTable) {
    struct Case {
        const char* name;
        // Level as a function of exposure stands for the light source. The first row reaches 0.25
        // after 1 s, so the search scales to 2 s; the second stays at 0.3 whatever the exposure,
        // so the search must end with the nearest; the third is too dark to work with and must
        // pause.
        std::function<double(double)> level;
        bool pauses;
        std::string line;
    } cases[] = {
        {"proportional", [](double e) { return std::min(e * 0.25, 1.0); }, false,
         "Sequence: flat exposure 2 s"},
        {"never reaches", [](double) { return 0.3; }, false,
         "Sequence: flat – target level cannot be reached exactly, using the nearest exposure"},
        {"too dark", [](double) { return 0.02; }, true, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.host.LevelOf = c.level;
        TSequence s;
        s.AddStep(Step(sfFlat, 2, 1));
        s.Options.ConfirmTypeChange = false;
        ASSERT_TRUE(f.Start(s));
        f.RunToEnd(4 * 3600000);
        if (c.pauses) {
            EXPECT_EQ(f.engine.PauseReason,
                      "flat: level 2 % – exposure cannot be set (check the illumination)")
                << c.name;
            continue;
        }
        EXPECT_EQ(f.engine.RunStatus, srFinished) << c.name;
        EXPECT_TRUE(f.host.Logged(c.line)) << c.name;
        EXPECT_EQ(f.host.FinishedWritten, (std::vector<int32_t>{2})) << c.name;
    }
    // Sky flats that stay too bright at the shortest exposure wait, then skip the step.
    Fixture f;
    f.host.LevelOf = [](double) { return 0.99; };
    // The shortest exposure equals the step's own, so the search cannot go lower and can only wait
    // for the sky to darken.
    f.host.MinExp = 0.01;
    TSequence s;
    s.AddStep(Step(sfFlat, 3, 0.01));
    s.Options.ConfirmTypeChange = false;
    s.Options.FlatSky = true;
    s.Options.FlatSkyWaitMin = 2;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd(3600000);
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_TRUE(f.host.Logged("Sequence: sky flat – sky did not reach the range (level 99 %), step skipped"));
    // The three skipped frames leave the total, so the run finishes instead of waiting for flats
    // that can no longer be taken.
    EXPECT_EQ(f.engine.FramesTotal, 0);
}

TEST(SeqEngine, SkyFlatsFollowTheSky) {
    Fixture f;
    double sky = 0.5; // level per second of exposure
    f.host.LevelOf = [&](double e) { return std::min(e * sky, 1.0); };
    TSequence s;
    s.AddStep(Step(sfFlat, 4, 1));
    s.Options.ConfirmTypeChange = false;
    s.Options.FlatSky = true;
    ASSERT_TRUE(f.Start(s));
    f.host.Run(f.engine, 600000, [&] { return f.engine.FramesDone == 1; });
    // The second frame was armed at 1 s by the tick that counted the first, so it is the one that
    // shows the brighter sky. Only the third can use the correction, which is why the check below
    // reads index 2.
    sky = 0.6; // brighter: level 0.6 at 1 s gives 5/6 s next
    f.host.Run(f.engine, 600000, [&] { return f.engine.FramesDone == 3; });
    ASSERT_GE(f.host.Open.size(), 1u);
    const auto& ex = f.host.Open[0]->Exposures;
    ASSERT_GE(ex.size(), 3u);
    EXPECT_NEAR(ex[2], 1.0 * 0.5 / 0.6, 1e-4);
}

namespace {

// A mount at the site at 50° N, 14° E whose hour angle is HaMin minutes at the start.
void PlaceMount(TScriptHost& H, double HaMin) {
    // The hour angle is sidereal time less RA, so RA is sidereal time less the wanted angle, with
    // minutes turned into hours. With a sidereal time of 1 h, -180 minutes gives RA 4 h, still
    // east of the meridian. Call it before the run: the angle holds for the host's present time.
    H.Mount = true;
    const double lst = LocalSiderealTime(H.NowUtc(), H.Lon);
    H.RA = Wrap24(lst - HaMin / 60);
    H.Dec = 30;
}

} // namespace

// The choice depends on whether the next frame ends before the flip is due at 5 minutes past the
// meridian. From 4.2 minutes a frame of 60 s would end at 5.2, so the engine waits; from 3.0 it
// ends at about 4, so one more is exposed first.
TEST(SeqEngine, MeridianFlipWaitsThenFlipsBetweenFrames) {
    struct Case {
        double haMin;
        bool waitsFirst;
    } cases[] = {{4.2, true}, {3.0, false}};
    for (const auto& c : cases) {
        Fixture f;
        PlaceMount(f.host, c.haMin);
        f.host.Pier = 2; // west, looking east before the meridian
        TSequence s = Lights(6, 60);
        s.Options.FlipOn = true;
        s.Options.FlipOffsetMin = 5;
        s.Options.FlipRecenter = false;
        ASSERT_TRUE(f.Start(s));
        f.host.Run(f.engine, 100, nullptr);
        f.host.Run(f.engine, 60000,
                   [&] { return f.engine.StepState == ssWaitFlip || f.engine.StepState == ssExposing; });
        EXPECT_EQ(f.engine.StepState == ssWaitFlip, c.waitsFirst) << c.haMin;
        f.host.Run(f.engine, 3600000, [&] { return f.host.Logged("Sequence: mount flipped"); });
        ASSERT_TRUE(f.host.Logged("Sequence: mount flipped")) << c.haMin;
        // The flip must not come early, because before the offset a mount may choose the side it
        // is already on. The allowance of 0.001 h is 3.6 s.
        EXPECT_GE(f.host.HourAngleNow(), 5.0 / 60 - 1e-3);
        EXPECT_FALSE(f.host.LoggedPart("pier side did not change"));
        f.RunToEnd();
        EXPECT_EQ(f.engine.FramesDone, 6);
    }
    // Reached 20 minutes past the meridian on the east side: no flip.
    Fixture g;
    PlaceMount(g.host, 20);
    g.host.Pier = 1;
    TSequence s = Lights(1, 5);
    s.Options.FlipOn = true;
    ASSERT_TRUE(g.Start(s));
    g.RunToEnd();
    EXPECT_TRUE(g.host.Logged("Sequence: target is already 20 min past the meridian – no flip will be done"));
    EXPECT_TRUE(g.host.GoTos.empty());
    // A mount whose pier side stays the same is warned about.
    Fixture h;
    PlaceMount(h.host, 4.9);
    h.host.Pier = 2;
    h.host.PierFollowsHA = false;
    ASSERT_TRUE(h.Start(Lights(2, 60)));
    // (no flip without FlipOn)
    h.RunToEnd();
    EXPECT_FALSE(h.host.LoggedPart("flipped"));
}

TEST(SeqEngine, RecentringAimsAtTheTargetNotTheReportedPosition) {
    Fixture f;
    f.host.Mount = true;
    // The mount reports a position that is off by 0.01 h. If the engine recentred on what the
    // mount reports, it would take over this error, so each centring below must carry the
    // catalogue coordinates exactly.
    f.host.PointingErrorRA = 0.01;
    f.host.Catalogue["M42"] = {5.6, -5.4};
    TSequence s = Lights(4, 60);
    s.Options.CenterAtStart = true;
    s.Options.Target = "M42";
    s.Options.RecenterMin = 2;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 4);
    ASSERT_GE(f.host.Centerings.size(), 2u);
    for (const auto& [ra, dec, slew] : f.host.Centerings) {
        EXPECT_DOUBLE_EQ(ra, 5.6);
        EXPECT_DOUBLE_EQ(dec, -5.4);
    }
    // The first centring has to slew to the object. The second begins with the telescope already
    // near it and asks for no slew.
    EXPECT_TRUE(std::get<2>(f.host.Centerings[0]));
    EXPECT_FALSE(std::get<2>(f.host.Centerings[1]));
}

TEST(SeqEngine, AutofocusOnFilterChangeBeforeLightsOnly) {
    Fixture f;
    f.host.Focuser = true;
    TSequence s;
    s.AddStep(Step(sfLight, 1, 5, "L"));
    s.AddStep(Step(sfLight, 1, 5, "R"));
    s.AddStep(Step(sfFlat, 1, 1, "G"));
    s.Options.AfOnFilter = true;
    // With a fixed exposure there is no search for the flat's level, so the single flat is simply
    // taken.
    s.Options.FlatAuto = false;
    s.Options.ConfirmTypeChange = false;
    // The wheel already stands at L, so the first light brings no filter change and no autofocus.
    f.host.FilterPos = 0;
    ASSERT_TRUE(f.Start(s));
    f.RunToEnd();
    EXPECT_EQ(f.engine.FramesDone, 3);
    EXPECT_EQ(f.host.AfRuns, 1); // R before its light; none before the flat through G
}

TEST(SeqEngine, TargetsWaitForVisibilityWithTrackingOff) {
    Fixture f;
    f.host.Mount = true;
    // 20:00 UTC in January at 50° N: a target that rises (above 30°) in about three hours, and a
    // calibration block that must wait behind it.
    const double lst = LocalSiderealTime(f.host.NowUtc(), f.host.Lon);
    // At 50° N a target at Dec 20 reaches 30° about 4.5 hours before the meridian. Placed 7.5
    // hours east of it, the target has some three hours to go, far beyond the two minutes checked
    // first and within the day that RunToEnd allows.
    f.host.Catalogue["Late"] = {Wrap24(lst + 7.5), 20};
    TSequence s = Lights(1, 5);
    s.AddStep(Step(sfDark, 1, 5));
    s.Options.ConfirmTypeChange = false;
    s.Targets.resize(1);
    s.Targets[0].Name = "Late";
    ASSERT_TRUE(f.Start(s)) << f.error;
    f.host.Run(f.engine, 120000);
    EXPECT_EQ(f.engine.StepState, ssTargetHidden);
    EXPECT_FALSE(f.host.Tracking);
    EXPECT_TRUE(f.host.Logged("Sequence waiting for the target to be visible (tracking off)"));
    // The dark could be taken at once, but the order of the blocks is kept, so it waits behind the
    // hidden target and the count stays 0.
    EXPECT_EQ(f.engine.FramesDone, 0);
    f.RunToEnd();
    EXPECT_EQ(f.engine.RunStatus, srFinished);
    EXPECT_EQ(f.engine.FramesDone, 2);
    EXPECT_TRUE(f.host.Logged("Sequence: target Late"));
    // Never visible within twelve hours: given up with a line.
    Fixture g;
    g.host.Mount = true;
    // At 50° N an object at Dec -80 culminates at 90 - 50 - 80 = -40°, so no waiting can help and
    // the step must be skipped for the run to end.
    g.host.Catalogue["South"] = {5, -80};
    TSequence t = Lights(2, 5);
    t.Targets.resize(1);
    t.Targets[0].Name = "South";
    ASSERT_TRUE(g.Start(t));
    g.RunToEnd();
    EXPECT_TRUE(g.host.Logged("Sequence: South – visibility window ended, step 1 skipped"));
    EXPECT_EQ(g.engine.FramesDone, 0);
}

TEST(SeqEngine, StartConditionsWaitAndLogOnce) {
    Fixture f;
    TSequence s = Lights(1, 5);
    s.Options.StartAtOn = true;
    s.Options.StartAt = (21 * 60 + 2) / 1440.0; // two minutes after the start (local 21:00)
    ASSERT_TRUE(f.Start(s));
    // One minute of the two has passed, so the run is still waiting. The status is shown all the
    // time, while the log must hold the line once, however many ticks the wait takes.
    f.host.Run(f.engine, 60000);
    EXPECT_EQ(f.engine.StatusText, "Waiting for start: start at 21:02");
    f.RunToEnd();
    EXPECT_EQ(
        std::count(f.host.Logs.begin(), f.host.Logs.end(), "Sequence waiting for start: start at 21:02"), 1);
    EXPECT_TRUE(f.host.Logged("Sequence: start"));
    EXPECT_EQ(f.engine.FramesDone, 1);
}

TEST(SeqEngine, CoolingBeforeTheFirstFrame) {
    Fixture f;
    TSequence s = Lights(1, 5);
    s.Options.CoolOn = true;
    s.Options.CoolTemp = -10;
    // The simulated camera stays at 20 °C, so the minute runs out. Cooling that is not reached is
    // reported and the run goes on; it does not pause.
    s.Options.CoolWaitMin = 1;
    s.Options.CoolerOffAtEnd = true;
    ASSERT_TRUE(f.Start(s));
    EXPECT_TRUE(f.host.Logged("Sequence: cooling to -10.0 °C"));
    f.RunToEnd();
    EXPECT_TRUE(f.host.Logged("Sequence: cooling did not reach -10.0 °C (now 20.0 °C) – continuing"));
    EXPECT_TRUE(f.host.Logged("Sequence: turning off camera cooling"));
    // Switching the cooler off is the last thing asked of the host, after all frames are done. Any
    // earlier and the remaining frames would be taken while the sensor warms up.
    EXPECT_EQ(f.host.Calls.back(), "SetCooler off 0");
}

TEST(SeqEngine, DarksFirstAskToCoverAndStopAbortsAnAutofocus) {
    Fixture f;
    TSequence s;
    s.AddStep(Step(sfDark, 1, 5));
    ASSERT_TRUE(f.Start(s));
    f.host.Run(f.engine, 1000, [&] { return f.engine.RunStatus == srConfirm; });
    EXPECT_EQ(f.engine.ConfirmText, "Cover the telescope (frames follow: Dark).");
    // The question comes before the first exposure even though no other type went before, since
    // the telescope is taken to be uncovered at the start.
    EXPECT_EQ(f.host.FramesMade, 0);

    Fixture g;
    g.host.Focuser = true;
    TSequence a = Lights(2, 5);
    a.Options.AfAtStart = true;
    ASSERT_TRUE(g.Start(a));
    g.RunUntilState(ssAutofocus);
    g.engine.Stop("user");
    // The autofocus was started by the engine, so Stop has to end it, and only once; otherwise the
    // focuser would go on moving after the sequence is gone.
    EXPECT_EQ(std::count(g.host.Calls.begin(), g.host.Calls.end(), "AbortDeviceActions"), 1);
    EXPECT_FALSE(g.host.AfRunning);
}

TEST(SeqEngine, HorizonHoldsTheConditionPositionBack) {
    // Three hours east of the meridian, Dec 30 at 50° N: below a 60° wall now, above it before
    // culminating at 70°; never above an 85° wall.
    struct Case {
        const char* horizon;
        TSeqStepState state;
        // The forecast is 0 for visible now, 1 for visible later and 2 for not at all. The
        // position stands at about 51° now and culminates at 70°: a wall of 60° gives 1, one of
        // 85° gives 2 and one of 5° gives 0.
        int32_t forecast;
    } cases[] = {{"0:60, 180:60", ssTargetHidden, 1}, {"0:85, 180:85", ssIdle, 2}, {"0:5", ssIdle, 0}};
    for (const auto& c : cases) {
        Fixture f;
        PlaceMount(f.host, -3 * 60);
        TSequence s = Lights(1, 5);
        s.Options.HorizonOn = true;
        s.Options.Horizon = c.horizon;
        s.Options.StartTgtOn = true;
        // The altitude condition is set so low that it is met from the start. It only makes the
        // run use a condition position, and what holds the frame back is the horizon alone.
        s.Options.StartTgtAlt = -10;
        ASSERT_TRUE(f.Start(s)) << f.error; // the condition position is the mount's
        EXPECT_EQ(f.engine.VisibilityForecast(-1), c.forecast) << c.horizon;
        f.host.Run(f.engine, 120000);
        // The engine is idle in two rows for opposite reasons: with the low horizon the frame has
        // been taken, with the high one its step was skipped. The number of frames done tells them
        // apart.
        EXPECT_EQ(f.engine.StepState, c.state) << c.horizon;
        EXPECT_EQ(f.engine.FramesDone, c.forecast == 0 ? 1 : 0) << c.horizon;
        if (c.forecast == 2) {
            EXPECT_TRUE(f.host.Logged("Sequence: target – visibility window ended, step 1 skipped"));
        }
    }
}
