// Colour stacking from filters in the main window: the sequence from the wheel's names, the
// wheel step (move, settle, focuser, one frame per filter), the channel following a manual wheel,
// the filter prompt without a wheel, options and the "RGB Live stack" command.
#include <gtest/gtest.h>

#include "ColorStackFakes.h"

using namespace colorctltest;

namespace {

const std::string kAutoStart =
    "Color live stack started: sequence %s, the wheel rotates automatically and only "
    "complete sequences go into the stack. It runs until you stop it.";

std::string AutoStart(const std::string& Letters) {
    std::string T = kAutoStart;
    return T.replace(T.find("%s"), 2, Letters);
}

} // namespace

TEST(ColorStackControl, SequenceComesFromTheWheelNames) {
    const struct {
        std::vector<std::string> Names;
        std::vector<int32_t> Sequence; // empty: no automatic rotation
        std::string Letters;
        TColorChannelSet Set;
    } Cases[] = {
        {{"L", "R", "G", "B", "Ha"}, {0, 1, 2, 3}, "LRGB", kAllChannels},
        {{"Red", "Green", "Blue", "OIII"}, {0, 1, 2}, "RGB", kAllChannels & ~ChannelBit(ccL)},
        {{"L", "R", "G", "Ha"}, {}, "", 0},
        // Two slots for R and two for L: the lower ones.
        {{"Ha", "R", " green ", "red", "B", "Lum", "L"}, {5, 1, 2, 4}, "LRGB", kAllChannels},
        {{}, {}, "", 0},
    };
    for (const auto& C : Cases) {
        Rig R;
        R.Wheel.Names = C.Names;
        R.Live.StackClick();
        ASSERT_NE(R.Stacker(), nullptr);
        EXPECT_FALSE(R.Color.PromptMode());
        EXPECT_EQ(R.Color.AutoRotate(), !C.Sequence.empty());
        EXPECT_EQ(R.Color.Sequence(), C.Sequence);
        EXPECT_EQ(R.Stacker()->SequenceChannels(), C.Set);
        if (!C.Sequence.empty()) {
            EXPECT_TRUE(R.Logged(AutoStart(C.Letters))) << C.Letters;
        } else {
            EXPECT_EQ(R.Host.Last(), "Color live stack started: the filters do not rotate automatically, the "
                                     "channel is given by the wheel position.");
        }
    }
    // A running sequence keeps the wheel to itself.
    Rig R;
    R.Host.Sequence = true;
    R.Live.StackClick();
    EXPECT_FALSE(R.Color.AutoRotate());
    EXPECT_EQ(R.Stacker()->SequenceChannels(), 0u);
}

TEST(ColorStackControl, WheelStepMovesSettlesWaitsForTheFocuserAndTakesOneFramePerFilter) {
    Rig R;
    R.Live.StackClick();
    ASSERT_TRUE(R.Color.AutoRotate());
    EXPECT_TRUE(R.Link.Running);
    // The wheel already stands on L: the filter is armed at once and the exposure restarted.
    R.Run(25);
    EXPECT_TRUE(R.Color.StepWaiting());
    EXPECT_EQ(R.Link.Restarts(), 1);
    EXPECT_TRUE(R.Wheel.Moves.empty());
    R.Deliver(0, 1);
    // Held until the sequence is complete.
    EXPECT_EQ(R.Stacker()->ChannelSummary(), "L:0, R:0, G:0, B:0  (in progress: L)");
    // Frame taken: the wheel goes to R; while it moves, no second command.
    R.Focuser.Idle = false;
    R.Run(25);
    EXPECT_EQ(R.Wheel.Moves, std::vector<int32_t>{1});
    EXPECT_EQ(R.Color.Step(), 1);
    R.Run(600);
    EXPECT_EQ(R.Wheel.Moves, std::vector<int32_t>{1});
    EXPECT_EQ(R.Wheel.CurrentFilter(), 1);
    // On target: 1000 ms of settling, then the focuser's offset move must end.
    R.Run(975);
    EXPECT_FALSE(R.Color.StepWaiting());
    R.Run(100);
    EXPECT_FALSE(R.Color.StepWaiting());
    R.Focuser.Idle = true;
    R.Run(25);
    EXPECT_TRUE(R.Color.StepWaiting());
    EXPECT_EQ(R.Link.Restarts(), 2);
    // A frame that started before the filter was in place does not count.
    TQXFrame Old;
    colorstacktest::StarFrame(Old, 0, 0, R.Host.Now - 500, 2);
    R.Link.Deliver(Old);
    EXPECT_FALSE(R.Stacker()->FrameTaken());
    R.Deliver(0.5, 3);
    EXPECT_EQ(R.Stacker()->ChannelSummary(), "L:0, R:0, G:0, B:0  (in progress: L, R)");
    for (const int32_t Slot : {2, 3}) {
        R.Run(25);
        EXPECT_EQ(R.Wheel.Moves.back(), Slot);
        R.Run(1700);
        ASSERT_TRUE(R.Color.StepWaiting()) << Slot;
        R.Deliver(0.3 * Slot, uint32_t(10 + Slot));
    }
    EXPECT_EQ(R.Stacker()->ChannelSummary(), "L:1, R:1, G:1, B:1");
    // Back to L after B.
    R.Run(25);
    EXPECT_EQ(R.Wheel.Moves.back(), 0);
    EXPECT_EQ(R.Color.Step(), 0);
    // Stopping clears the colour state.
    R.Live.StopStack();
    EXPECT_FALSE(R.Color.AutoRotate());
    EXPECT_TRUE(R.Color.Sequence().empty());
}

TEST(ColorStackControl, WithoutRotationTheChannelFollowsTheWheel) {
    Rig R;
    R.Wheel.Names = {"L", "R", "G", "Ha"};
    R.Live.StackClick();
    ASSERT_FALSE(R.Color.AutoRotate());
    R.Run(25);
    R.Deliver(0, 1);
    R.Wheel.SelectFilter(1);
    R.Run(25); // moving: no filter
    TStackStatus St;
    R.Stacker()->GetStatus(St);
    EXPECT_NE(St.Message.find("filter wheel is moving"), std::string::npos) << St.Message;
    R.Run(600);
    R.Deliver(0.5, 2);
    R.Deliver(1, 3);
    R.Wheel.SelectFilter(3);
    R.Run(700);
    R.Deliver(0, 4);
    EXPECT_EQ(R.Stacker()->ChannelSummary(), "L:1, R:2");
    R.Stacker()->GetStatus(St);
    EXPECT_NE(St.Message.find("filter \"Ha\" does not belong to any channel"), std::string::npos)
        << St.Message;
    EXPECT_TRUE(R.Wheel.Moves == (std::vector<int32_t>{1, 3})); // the control moved nothing
}

TEST(ColorStackControl, PromptAsksForEachFilterWithoutAWheel) {
    Rig R;
    R.Wheel.Connected = false;
    R.Live.StackClick();
    ASSERT_TRUE(R.Color.PromptMode());
    EXPECT_TRUE(
        R.Logged("Color live stack started: the filter wheel is not connected, a prompt appears before "
                 "each frame."));
    FakePrompt* P = R.Host.Prompt;
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(P->Asked, std::vector<int32_t>{ccR});
    EXPECT_EQ(R.Host.Beeps, 1);
    // Confirmed: the exposure restarts behind R; the prompt shows it captures.
    P->OnCapture();
    EXPECT_TRUE(R.Color.PromptWaiting());
    EXPECT_EQ(P->Capturing, 1);
    EXPECT_EQ(R.Link.Restarts(), 1);
    R.Run(25);
    EXPECT_EQ(P->Asked.size(), 1u); // still waiting
    R.Deliver(0, 1);
    R.Run(25);
    EXPECT_EQ(P->Asked, (std::vector<int32_t>{ccR, ccG}));
    EXPECT_EQ(P->Counts, "L 0   R 1   G 0   B 0");
    // The user picks L instead: after it comes R.
    P->Index = ccL;
    P->OnCapture();
    R.Deliver(0.5, 2);
    R.Run(25);
    EXPECT_EQ(P->Asked.back(), ccR);
    P->Index = ccB;
    P->OnCapture();
    R.Deliver(1, 3);
    R.Run(25);
    EXPECT_EQ(P->Asked.back(), ccR); // B -> R
    // The camera stops while a frame is awaited: the same filter is asked again.
    P->Index = ccG;
    P->OnCapture();
    R.Link.Running = false;
    R.Run(25);
    EXPECT_FALSE(R.Color.PromptWaiting());
    EXPECT_EQ(P->Asked.back(), ccG);
    // "■ Stop stack" in the prompt stops the stack and the prompt goes.
    P->OnStop();
    EXPECT_EQ(R.Live.Stacker(), nullptr);
    EXPECT_FALSE(P->Visible);
    EXPECT_FALSE(R.Color.PromptMode());
}

TEST(ColorStackControl, BalanceOptionsReachTheStackerAtStartAndOnChange) {
    Rig R;
    R.Host.Method = 1;
    R.Host.Red = 1.25;
    R.Host.Blue = 0.75;
    R.Live.StackClick();
    TColorStackOptions O = R.Stacker()->ColorOptions();
    EXPECT_TRUE(O.AutoBalance);
    EXPECT_EQ(O.FactorR, 1.25);
    EXPECT_EQ(O.FactorB, 0.75);
    R.Host.Method = 0;
    R.Host.Red = 2;
    R.Live.StackOptionChange();
    O = R.Stacker()->ColorOptions();
    EXPECT_FALSE(O.AutoBalance);
    EXPECT_EQ(O.FactorR, 2);
    // The section shows the channel counts of a colour stack.
    R.Live.UpdateStackStatus();
    EXPECT_TRUE(R.Live.Faces().ChannelVisible);
    EXPECT_EQ(R.Live.Faces().ChannelText, "L:0, R:0, G:0, B:0");
}

TEST(ColorStackControl, RgbLiveStackCommandSetsUpAndSaysWhatComesNext) {
    {
        Rig R;
        R.Host.Color = true;
        R.Color.RgbStackClick();
        EXPECT_EQ(R.Host.SetUps, 0);
        EXPECT_EQ(R.Host.Last(),
                  "RGB Live stack combines color from filters and is for mono cameras only – with a "
                  "color camera use the normal live stack.");
    }
    Rig R;
    R.Color.RgbStackClick();
    EXPECT_EQ(R.Host.SetUps, 1);
    EXPECT_EQ(R.Host.Last(), "RGB Live stack: set up, start with the Start stack button.");
    R.Wheel.Connected = false;
    R.Color.RgbStackClick();
    EXPECT_EQ(R.Host.Last(), "RGB Live stack: the filter wheel is not connected, a prompt to turn the filter "
                             "appears before each frame. Start with the Start stack button.");
    EXPECT_EQ(R.Live.Stacker(), nullptr); // it does not start the stack
    R.Live.StackClick();
    R.Color.RgbStackClick();
    EXPECT_EQ(R.Host.Last(), "RGB Live stack is already running.");
    R.Live.StopStack();
    R.Live.Fields.ColorFromFilters = false;
    R.Live.StackClick();
    R.Color.RgbStackClick();
    EXPECT_EQ(R.Host.Last(), "RGB Live stack: a mono stack is running – stop it and start again.");
    R.Live.StopStack();
}
