// The command line's unattended jobs on scripted subsystems: nothing before the camera is ready,
// each job once, the waits for a given filter wheel and for a sequence's devices, and the log
// lines of the GoTo outcomes.
#include <gtest/gtest.h>

#include "shell/uCommandJobs.h"

namespace {

// Steps TCommandJobs by hand against a scripted target, with the clock passed in as milliseconds.
// The flags say which devices are ready; each started job appends a short text to Calls and each
// message goes to Logs, so comparing the vectors checks order and repetition at once. The jobs see
// changes made to the request object after their construction, which is why the tests fill it in
// later and can read a cleared request back from it.
struct FakeTargets : TCommandJobTargets {
    bool Ready = false, Color = false, Wheel = false, Mount = false, MountStatus = false, Busy = false,
         FocIdle = false, Found = true, SequenceOk = true;
    std::vector<std::string> Logs, Calls;
    void Log(const std::string& T) override { Logs.push_back(T); }
    bool CameraReady() override { return Ready; }
    bool ColorFromFilters() override { return Color; }
    void StartStack() override { Calls.push_back("stack"); }
    bool MountConnected() override { return Mount; }
    bool MountStatusValid() override { return MountStatus; }
    bool WheelConnected() override { return Wheel; }
    bool FocuserIdle() override { return FocIdle; }
    void StartAutofocus() override { Calls.push_back("autofocus"); }
    bool SolveBusy() override { return Busy; }
    void SolvePreview() override { Calls.push_back("solve"); }
    void StartPolarAlignment() override { Calls.push_back("polar"); }
    // The casts cut towards zero and keep the six decimals of std::to_string out of the expected
    // text: 5 and -5 give "center 5 -5".
    void StartGoToCenter(double RA, double Dec) override {
        Calls.push_back("center " + std::to_string(int(RA)) + " " + std::to_string(int(Dec)));
    }
    void GoToObject(const std::string& N) override { Calls.push_back("target " + N); }
    // Fills in the position and description even when Found is false, so only the result tells the
    // caller that the object is missing.
    bool FindObjectNow(const std::string&, double& RA, double& Dec, std::string& D) override {
        RA = 5.6;
        Dec = -5.4;
        D = "M 42 (85' x 60')";
        return Found;
    }
    void GotoCoords(double, double, const std::string& N) override { Calls.push_back("goto " + N); }
    void RefineGoto() override { Calls.push_back("refine"); }
    // The call is recorded before the answer, so a refused start still counts as an attempt. E is
    // written only on refusal.
    bool StartSequenceFile(const std::string& F, std::string& E) override {
        Calls.push_back("sequence " + F);
        if (!SequenceOk) E = "Sequence is running.";
        return SequenceOk;
    }
};

TEST(CommandJobs, EachJobOnceWhenItsDevicesAreReady) {
    TCommandRequests r;
    FakeTargets t;
    TCommandJobs jobs(r, t);
    r.Stack = r.Solve = r.Polar = r.Center = r.Autofocus = true;
    r.CenterRA = 5;
    r.CenterDec = -5;
    r.TargetName = "M 31";
    jobs.Step(0);
    EXPECT_TRUE(t.Calls.empty()); // no camera yet
    t.Ready = true;
    t.Busy = true;
    jobs.Step(25);
    EXPECT_EQ(t.Calls, std::vector<std::string>{"stack"}); // the rest waits for the solver or the mount
    t.Busy = false;
    jobs.Step(50);
    EXPECT_EQ(t.Calls, (std::vector<std::string>{"stack", "solve"}));
    // Everything still waiting becomes possible at once, so the expected list also fixes the
    // order: polar alignment, centering, target, autofocus. The second step shows that none of
    // them runs again.
    t.Mount = t.MountStatus = t.FocIdle = true;
    jobs.Step(75);
    jobs.Step(100);
    EXPECT_EQ(t.Calls, (std::vector<std::string>{"stack", "solve", "polar", "center 5 -5", "target M 31",
                                                 "autofocus"}));
    // The stack leaves no line here, so five log lines stand against six calls.
    EXPECT_EQ(t.Logs, (std::vector<std::string>{"Parameter -solve: solving the frame",
                                                "Parameter -polar: polar alignment",
                                                "Parameter -center: GoTo + centering",
                                                "Parameter -target: GoTo + centering on M 31",
                                                "Parameter -autofocus: starting autofocus"}));
}

TEST(CommandJobs, ColourStackWaitsOnlyForAGivenWheel) {
    for (const bool given : {false, true}) {
        TCommandRequests r;
        FakeTargets t;
        TCommandJobs jobs(r, t);
        r.Stack = true;
        // Entry 1 of Given stands for the filter wheel. Without it the colour stack starts at tick
        // 0; with it the stack is held until Wheel is true.
        r.Given[1] = given;
        t.Ready = t.Color = true;
        jobs.Step(0);
        EXPECT_EQ(t.Calls.size(), given ? 0u : 1u) << given;
        t.Wheel = true;
        // With a given wheel this step starts the stack; without one it checks that the stack of
        // tick 0 is not started twice.
        jobs.Step(25);
        EXPECT_EQ(t.Calls.size(), 1u) << given;
    }
}

TEST(CommandJobs, SequenceWaitsForItsDevicesAtMostTwentySeconds) {
    struct Case {
        bool MountGiven, MountUp;
        int64_t StartsAt; // the first tick (25 ms steps from 0) that starts the sequence
    };
    // The waits must be exceeded, not just reached: 1500 ms have passed at tick 1500, but the
    // start comes at 1525. A given mount that stays away holds the sequence past 20000 ms, to tick
    // 20025; one that is already connected adds no delay.
    for (const Case c : {Case{false, false, 1525}, Case{true, true, 1525}, Case{true, false, 20025}}) {
        TCommandRequests r;
        FakeTargets t;
        TCommandJobs jobs(r, t);
        r.SequenceFile = "/seq/night.zseq";
        r.Given[0] = c.MountGiven;
        t.Ready = true;
        t.Mount = c.MountUp;
        int64_t started = -1;
        // The upper bound ends the loop if the sequence never starts; started then stays -1 and
        // the comparison fails.
        for (int64_t now = 0; now <= 30000 && started < 0; now += 25) {
            jobs.Step(now);
            if (!t.Calls.empty()) started = now;
        }
        EXPECT_EQ(started, c.StartsAt) << c.MountGiven << c.MountUp;
        EXPECT_EQ(t.Logs.front(), "Parameter -sequence: /seq/night.zseq");
    }
    TCommandRequests r;
    FakeTargets t;
    TCommandJobs jobs(r, t);
    r.SequenceFile = "a";
    t.Ready = true;
    t.SequenceOk = false;
    // The first step starts the wait, the one at 2000 is past the 1.5 s and makes the refused
    // attempt, and the one at 4000 must not try again.
    jobs.Step(0);
    jobs.Step(2000);
    jobs.Step(4000);
    EXPECT_EQ(t.Calls.size(), 1u);
    EXPECT_EQ(t.Logs.back(), "Sequence cannot be started: Sequence is running.");
}

TEST(CommandJobs, GotoLogsTheObjectOrThatItWasNotFound) {
    TCommandRequests r;
    FakeTargets t;
    TCommandJobs jobs(r, t);
    t.Ready = t.Mount = t.MountStatus = true;
    r.GotoName = "M42";
    r.Refine = true;
    jobs.Step(0);
    EXPECT_EQ(t.Calls, (std::vector<std::string>{"goto M42", "refine"}));
    EXPECT_EQ(t.Logs, (std::vector<std::string>{"Parameter -goto: M 42 (85' x 60')",
                                                "Parameter -refine: refining the position"}));
    // A failed search must also drop the pending refinement, or the mount would be refined at a
    // position it was never sent to. Calls therefore stays at the two entries of the successful
    // GoTo.
    t.Found = false;
    r.GotoName = "Nowhere";
    r.Refine = true;
    jobs.Step(25);
    EXPECT_EQ(t.Logs.back(), "Parameter -goto: object not found: Nowhere");
    EXPECT_FALSE(r.Refine);
    jobs.Step(50);
    EXPECT_EQ(t.Calls.size(), 2u);
}

} // namespace
