// The Live stack section's control without a window: the options, the choice of stacker, start,
// stop and reset with a real live stacker fed star frames through a camera link, the stack shown
// through the preview without touching the camera's frame, the status text, and saving,
// exporting, solving and the state files with their failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CaptureHostFakes.h"
#include "LiveStackFields.h"
#include "StackFakes.h"
#include "TestSupport.h"
#include "stack/uLiveStack.h"
#include "stack/uLiveStackControl.h"
#include "uFitsReader.h"

using namespace livestacktest;
using namespace stacktest;
namespace fs = std::filesystem;

namespace {

// Stands in for the Enhance tab and counts the calls it gets. EnhanceNow paints each sample 7, so
// a test can tell an enhanced frame from the stacker's raw one, which starts with 1234.
class FakeEnhance : public TStackEnhanceLink {
public:
    // Active sends stack results through the enhancement. Idle says whether the job could take
    // another frame; with Idle false the control leaves a new result in the stacker.
    bool Active = true, Idle = true;
    int Now = 0, Submits = 0, Discards = 0, Waits = 0, Polls = 0, Clears = 0;
    bool IsActive() override { return Active; }
    bool IsJobIdle() override { return Idle; }
    void EnhanceNow(const TQXFrame& S, TQXFrame& D) override {
        ++Now;
        D.Assign(S);
        for (int64_t i = 0; i < D.SampleCount(); ++i)
            D.Data[size_t(i)] = 7;
    }
    // Accepts the frame but never delivers a result, so after a submit the view keeps what the
    // control itself put there.
    bool Submit(const TQXFrame&, int32_t) override {
        ++Submits;
        return true;
    }
    void Discard() override { ++Discards; }
    void WaitForEnhancement() override { ++Waits; }
    void PollEnhanceJob() override { ++Polls; }
    void ClearInfo() override { ++Clears; }
    // The values test the rounding in the status text: -0.26 has to appear as -0.3, and 1.0 has to
    // keep its decimal.
    TStackColorShifts ColorShifts() override { return {true, 0.5, -0.26, 1.0, 2.0}; }
};

// Plate solving whose outcome the test sets beforehand. It keeps the address of the frame from
// SolveStack, so a test can check whether the raw or the shown frame was handed over, and the
// scale from either solve call.
class FakeSolve : public TStackSolveLink {
public:
    // Zero means that the solution has the size of the frame handed in. Another value plays a
    // solution that belongs to a different image.
    int32_t SolvedW = 0, SolvedH = 0;
    bool Solves = true, Empty = false;
    int Annotated = 0, Stacks = 0;
    int32_t LastScale = 0;
    const TQXFrame* LastFrame = nullptr;
    std::function<void()> WhileSolving;
    void SolveStack(const TQXFrame& F, int32_t Scale) override {
        ++Stacks;
        LastFrame = &F;
        LastScale = Scale;
    }
    // WhileSolving runs in the middle of the export, before the answer is given. That lets a test
    // press other buttons at the moment when the control is waiting for its solution.
    bool SolveForExport(const TQXFrame& F, int32_t Scale, int32_t& W, int32_t& H) override {
        LastScale = Scale;
        if (WhileSolving) WhileSolving();
        W = SolvedW ? SolvedW : F.Width;
        H = SolvedH ? SolvedH : F.Height;
        return Solves;
    }
    bool CatalogueEmpty() override { return Empty; }
    // Writes a tiny placeholder so that the test can check the file's name and existence. The 7 is
    // the count of labelled objects, which the control repeats in its log line.
    int32_t ExportAnnotated(const TQXFrame&, const TRgbLUT&, bool Tiff, const std::string& File) override {
        ++Annotated;
        std::ofstream(File) << (Tiff ? "tif" : "png");
        return 7;
    }
};

class FakeColor : public TColorStackLink {
public:
    // Not owned: the stacker belongs to whoever called CreateColorStacker. It is used to recognise
    // that stacker by its address.
    ScriptStacker* Made = nullptr;
    int Started = 0, Stopped = 0, Options = 0, Ticks = 0;
    std::unique_ptr<TStackerBase> CreateColorStacker(const TLiveStackSettings&) override {
        auto s = std::make_unique<ScriptStacker>();
        Made = s.get();
        return s;
    }
    void StackStarted() override { ++Started; }
    void StackStopped() override { ++Stopped; }
    // The test for null is needed because Made is null until a colour stacker has been created; a
    // plain comparison would then call a missing stacker a colour stacker.
    bool IsColorStacker(const TStackerBase* S) override { return S && S == Made; }
    void ColorOptionsChanged(TStackerBase&) override { ++Options; }
    std::string ChannelSummary(TStackerBase&) override { return "L 0  R 2  G 1  B 1"; }
    void UpdateColorStackStatus() override { ++Ticks; }
};

// The control with fakes for its surroundings and a temporary folder for its files. Ctl is
// declared last and is therefore destroyed first, while the host, preview, view and link it was
// given still exist.
struct Section {
    zorvtest::TempDir Dir;
    TSinkLink Link;
    FakeHost Host;
    FakePreview Preview;
    FakeView View;
    TLiveStackControl Ctl{Host, Preview};

    Section() {
        Host.Link = &Link;
        Host.Capture.Folder = Dir.file("caps");
        // With this template and the object below, captures go to caps/M 42/, the folder that the
        // expected paths in the tests are built on.
        Host.Capture.SubfolderTemplate = "{target}";
        Host.Capture.Meta.Object = "M 42";
        Ctl.View = &View;
        Ctl.Fields.MinStars = 5;
        // The camera's frame is 8 x 6 = 48 samples of 500, unlike the stacks in size and value, so
        // a stack copied into it would show up at once.
        Preview.Display.SetSize(8, 6, 1);
        Preview.Display.Data.assign(48, 500);
    }
    // Null when no stacker runs and also when the running one is of another type, so a check
    // against null proves both the start and the kind. WaitIdle uses the result unchecked and
    // needs a running live stacker.
    TLiveStacker* Live() { return dynamic_cast<TLiveStacker*>(Ctl.Stacker()); }
    // Hands a frame to the camera's sinks and waits until the stacker has done with it.
    void Deliver(TQXFrame& F) {
        Link.Deliver(F);
        WaitIdle();
    }
    // Polls every 5 ms for at most 60 s, so a stuck stacker fails the test instead of hanging it.
    // The final assertion leaves only this helper, not the test that called it.
    void WaitIdle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Live()->IsIdle() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Live()->IsIdle());
    }
    // Starts a live stack and stacks Count shifted frames of one star field.
    void StackFrames(int Count) {
        // Frame i is displaced by (2i, -1.5i), so three frames lie at (0, 0), (2, -1.5) and (4,
        // -3). Each one is awaited before the next is sent, as the tests expect a drop count of 0.
        Ctl.StackClick();
        ASSERT_NE(Live(), nullptr);
        const auto field = MakeField(400, 300, 60, 5);
        TQXFrame f;
        for (int i = 0; i < Count; ++i) {
            RenderField(f, 400, 300, field, Similarity(0, 2.0 * i, -1.5 * i), 8, 40 + uint32_t(i));
            Deliver(f);
        }
        // Plays the window's timer step, which fetches the finished result from the stacker and
        // shows it. Without it the view frame would still be empty.
        Ctl.StackViewStep();
    }
    // Starts a stack on a stacker without real image work and returns it for the test to steer.
    // The control owns it, so the pointer is good only until the stack is stopped; it is null if
    // nothing was started.
    ScriptStacker* StartScripted() {
        ScriptStacker* made = nullptr;
        Ctl.MakeLiveStacker = [&made](const TLiveStackSettings&) {
            auto s = std::make_unique<ScriptStacker>();
            made = s.get();
            return s;
        };
        Ctl.StackClick();
        return made;
    }
};

} // namespace

// Each row gives the alignment choice, whether the mount is alt-az, and the expected mode. Indexes
// outside the list (-1 and 7) fall back to mode 1. An alt-az mount raises 0 to 1 and leaves 1 and
// 2 alone.
TEST(LiveStackControl, FieldsBecomeStackSettings) {
    struct Case {
        int32_t Align;
        bool AltAz;
        int32_t Mode;
    } cases[] = {{0, false, 0}, {1, false, 1}, {2, false, 2}, {-1, false, 1},
                 {7, false, 1}, {0, true, 1},  {1, true, 1},  {2, true, 2}};
    for (const Case& c : cases) {
        TLiveStackFields f;
        f.AlignIndex = c.Align;
        TLiveStackSettings s;
        StackSettingsFromFields(f, c.AltAz, s);
        EXPECT_EQ(s.AlignMode, c.Mode) << c.Align << " " << c.AltAz;
    }
    TLiveStackFields f;
    f.FwhmFactor = 2.5;
    f.MinStars = 12;
    f.Clip = false;
    f.ClipSigma = 4.5;
    f.Normalize = false;
    f.GradientIndex = 3;
    f.WeightIndex = 2;
    // The drizzle field is a list index, not a factor: index 1 has to come out as scale 2 below.
    f.DrizzleIndex = 1;
    f.MaxShift = 40;
    TLiveStackSettings s;
    StackSettingsFromFields(f, false, s);
    EXPECT_EQ(s.FwhmFactor, 2.5);
    EXPECT_EQ(s.MinStars, 12);
    EXPECT_FALSE(s.Clip);
    EXPECT_EQ(s.ClipSigma, 4.5);
    EXPECT_FALSE(s.Normalize);
    EXPECT_EQ(s.Gradient, 3);
    EXPECT_EQ(s.Weighting, 2);
    EXPECT_EQ(s.Scale, 2);
    EXPECT_EQ(s.MaxShift, 40);

    EXPECT_EQ(ChooseStacker(false, true, true), skLive); // colour from filters needs a mono camera
    EXPECT_EQ(ChooseStacker(false, true, false), skColor);
    EXPECT_EQ(ChooseStacker(false, false, false), skLive);
    // Planet stacking wins even when colour from filters is ticked as well.
    EXPECT_EQ(ChooseStacker(true, true, false), skPlanet);
}

TEST(LiveStackControl, StartNeedsAConnectedCameraAndStopUndoesIt) {
    Section s;
    s.Host.Connected = false;
    // Without a camera the click is ignored silently: no stacker and no log line.
    s.Ctl.StackClick();
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
    EXPECT_TRUE(s.Host.Lines.empty());
    s.Ctl.UpdateStackStatus();
    EXPECT_FALSE(s.View.Faces.StartEnabled);
    EXPECT_FALSE(s.View.Faces.ToolEnabled);
    EXPECT_EQ(s.View.Faces.Status, "Stack not running.");

    s.Host.Connected = true;
    s.Ctl.StackClick();
    ASSERT_NE(s.Live(), nullptr);
    // The stacker receives its frames as a sink of the camera link, so a start has to add exactly
    // one sink and a stop has to take it away again.
    EXPECT_EQ(s.Link.Sinks.size(), 1u);
    EXPECT_TRUE(s.Link.Running);
    EXPECT_TRUE(s.Ctl.Fields.ShowStack);
    EXPECT_EQ(s.View.FieldShows, 1);
    // Lets the stacker come to rest first, so that the status is read in a settled state.
    s.WaitIdle();
    s.Ctl.UpdateStackStatus();
    EXPECT_EQ(s.Host.Last(), "Live stack started – the first frame with enough stars is the reference.");
    const TLiveStackFaces& f = s.View.Faces;
    EXPECT_EQ(f.StartCaption, "■ Stop stack");
    EXPECT_EQ(f.ToolCaption, "Stop LiveStack");
    EXPECT_EQ(f.ToolHint, "Stop live stack");
    EXPECT_EQ(f.ToolGlyph, 59162);
    EXPECT_TRUE(f.ResetEnabled && f.SaveEnabled && f.ExportEnabled && f.StateEnabled && f.LoadEnabled);
    EXPECT_FALSE(f.SolveEnabled); // no astrometry panel bound
    // The drizzle choice is locked while a stack runs and is free again after the stop.
    EXPECT_FALSE(f.DrizzleEnabled);
    EXPECT_EQ(f.Status, "Frames 0 (0.0 s)\nrejected 0, dropped 0\nWaiting for the reference frame");

    // The same button starts and stops; with a stacker present the click is a stop.
    s.Ctl.StackClick();
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
    EXPECT_TRUE(s.Link.Sinks.empty());
    EXPECT_EQ(s.Host.Last(), "Live stack stopped: 0 frames (0.0 s), rejected 0, dropped 0");
    EXPECT_EQ(s.View.Faces.StartCaption, "▶ Start stack");
    EXPECT_EQ(s.View.Faces.ToolCaption, "LiveStack");
    EXPECT_EQ(s.View.Faces.ToolGlyph, 59422);
    EXPECT_TRUE(s.View.Faces.StartEnabled && s.View.Faces.DrizzleEnabled);
    // This stack never accepted a frame, so nothing is left to save after the stop. A stack with
    // frames keeps these buttons enabled.
    EXPECT_FALSE(s.View.Faces.ResetEnabled || s.View.Faces.SaveEnabled || s.View.Faces.StateEnabled);
}

TEST(LiveStackControl, ChoosesTheStackerAndPassesFreshOptions) {
    Section s;
    TLiveStackSettings made;
    // The factory copies the settings it is given, so the test sees what the control worked out
    // from the fields at the moment of the start.
    s.Ctl.MakeLiveStacker = [&made](const TLiveStackSettings& S) {
        made = S;
        return std::make_unique<ScriptStacker>();
    };
    // "shift" with an alt-az mount.
    s.Host.AltAz = true;
    // Index 0 alone would give mode 0. The alt-az mount turns it into 1, and the log has to tell
    // the user about the change.
    s.Ctl.Fields.AlignIndex = 0;
    s.Ctl.StackClick();
    EXPECT_EQ(made.AlignMode, 1);
    EXPECT_TRUE(s.Host.Logged("Live stack: alt-az mount - aligning with rotation instead of shift only"));
    auto* st = static_cast<ScriptStacker*>(s.Ctl.Stacker());
    EXPECT_EQ(st->Resets, 1);
    s.Ctl.Fields.ClipSigma = 5;
    // Changed options reach the running stacker without a restart. The pointer st is valid here
    // because the stack is stopped only by the next click.
    s.Ctl.StackOptionChange();
    EXPECT_EQ(st->Last.ClipSigma, 5);
    s.Ctl.StackClick();

    // Colour from filters on a colour camera is a live stack; on a mono camera without the
    // colour control nothing starts.
    s.Host.AltAz = false;
    s.Ctl.Fields.ColorFromFilters = true;
    s.Host.Color = true;
    s.Ctl.StackClick();
    EXPECT_NE(s.Ctl.Stacker(), nullptr);
    s.Ctl.UpdateStackStatus();
    EXPECT_FALSE(s.View.Faces.ColorEnabled);
    s.Ctl.StackClick();
    s.Host.Color = false;
    s.Ctl.StackClick();
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
    EXPECT_EQ(s.Host.Last(), "Color stacking from filters is not available in this version.");

    FakeColor color;
    s.Ctl.Links.Color = &color;
    s.Ctl.StackClick();
    ASSERT_NE(color.Made, nullptr);
    EXPECT_EQ(s.Ctl.Stacker(), color.Made);
    // The colour stacker is reset once at the start like the live one, and the colour link is told
    // about the start separately.
    EXPECT_EQ(color.Made->Resets, 1);
    EXPECT_EQ(color.Started, 1);
    EXPECT_TRUE(s.View.Faces.ChannelVisible);
    EXPECT_EQ(s.View.Faces.ChannelText, "L 0  R 2  G 1  B 1");
    s.Ctl.StackOptionChange();
    // With a colour stacker running, an option change goes through the colour link, which is
    // recognised by IsColorStacker.
    EXPECT_EQ(color.Options, 1);
    s.Ctl.UpdateColorStackStatus();
    EXPECT_EQ(color.Ticks, 1);
    s.Ctl.StopStack();
    EXPECT_EQ(color.Stopped, 1);
    EXPECT_FALSE(s.View.Faces.ChannelVisible);
}

TEST(LiveStackControl, StackIsShownThroughThePreviewAndTheCameraFrameStaysUntouched) {
    Section s;
    s.StackFrames(3);
    // An assertion that fails inside StackFrames ends only that helper. This check stops the test
    // before it works on frames that were never made.
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    TStackFrames& fr = s.Ctl.Frames();
    ASSERT_EQ(fr.StackView.Width, 400);
    // The preview is given the address of the stack's own frame, not a copy, so comparing pointers
    // shows which image is on display.
    EXPECT_EQ(s.Preview.Shown, &fr.StackView);
    EXPECT_TRUE(s.Ctl.IsStackViewShown());
    EXPECT_EQ(s.Preview.Display.Width, 8);
    EXPECT_EQ(s.Preview.Display.Data[0], 500);

    s.Ctl.UpdateStackStatus();
    const std::string& t = s.View.Faces.Status;
    // Three frames of 10 s make 30.0 s. Only the beginning of the text is compared, because the
    // measured shift and star width come from real stacking.
    EXPECT_EQ(t.rfind("Frames 3 (30.0 s)\nrejected 0, dropped 0\nshift ", 0), 0u) << t;
    EXPECT_NE(t.find("\nσ-clip: "), std::string::npos);
    EXPECT_EQ(t.find("weight of the last frame"), std::string::npos);

    // Unchecking "Show stack" goes back to the camera's frame, checking it shows the stack.
    s.Ctl.Fields.ShowStack = false;
    // The fields are plain data, so setting one does nothing until the change handler is called.
    s.Ctl.StackViewChange();
    EXPECT_EQ(s.Preview.Shown, &s.Preview.Display);
    s.Ctl.Fields.ShowStack = true;
    s.Ctl.StackViewChange();
    EXPECT_EQ(s.Preview.Shown, &fr.StackView);

    s.Ctl.StackResetClick();
    EXPECT_EQ(s.Host.Last(), "Live stack reset.");
    EXPECT_EQ(fr.StackView.Width, 0);
    EXPECT_EQ(s.Preview.Shown, &s.Preview.Display);
    // A reset empties the stack and returns the preview to the camera, but the stacker keeps
    // running and can collect a new stack.
    EXPECT_NE(s.Ctl.Stacker(), nullptr);

    s.Ctl.StackClick(); // stops
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
}

TEST(LiveStackControl, SavesFitsStateAndExportsOfALiveStack) {
    Section s;
    s.StackFrames(3);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    s.Ctl.StackSaveClick();
    // The name is made of the object, the frame count, the exposure of one frame and the host's
    // time. That time stands still in the test, so the second save meets an existing file and gets
    // the suffix _2.
    const std::string fits = s.Dir.file("caps/M 42/M 42_stack_3x10s_21_05_09.fits");
    EXPECT_EQ(s.Host.Last(), "Stack (3 frames, 30.0 s) saved as 32-bit FITS: " + fits);
    EXPECT_TRUE(fs::exists(fits));
    EXPECT_EQ(ReadFitsKeyword(fits, "STACKCNT"), "3");
    s.Ctl.StackSaveClick();
    EXPECT_TRUE(fs::exists(s.Dir.file("caps/M 42/M 42_stack_3x10s_21_05_09_2.fits")));

    // Export: the dialog's set-up, and each filter's file with its extension forced.
    s.Host.SaveAnswer = s.Dir.file("out.xyz");
    // The filter decides the format, not the typed name: out.xyz with filter 2 becomes out.tif.
    // Filters 1 and 3 write PNG, and their names without an extension get one.
    s.Host.FilterAnswer = 2;
    s.Ctl.StackExportClick();
    const TStackFileDialog& d = s.Host.Dialogs.back();
    EXPECT_EQ(d.Title, "Export stack");
    EXPECT_EQ(d.FileName, "M 42_stack_3x_21_05_09");
    EXPECT_EQ(d.InitialDir, s.Dir.file("caps/M 42/"));
    EXPECT_TRUE(d.OverwritePrompt);
    EXPECT_EQ(d.Filter, TLiveStackControl::ExportFilter());
    EXPECT_EQ(s.Host.Last(), "Stack (3 frames) exported: " + s.Dir.file("out.tif"));
    EXPECT_TRUE(fs::exists(s.Dir.file("out.tif")));
    for (int32_t index : {1, 3}) {
        s.Host.SaveAnswer = s.Dir.file("out" + std::to_string(index));
        s.Host.FilterAnswer = index;
        s.Ctl.StackExportClick();
        EXPECT_TRUE(fs::exists(s.Dir.file("out" + std::to_string(index) + ".png"))) << index;
    }
    // An annotated export without plate solving exports nothing.
    s.Host.SaveAnswer = s.Dir.file("ann");
    s.Host.FilterAnswer = 4;
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Last(),
              "Annotation: the stack was not solved – nothing exported (ASTAP and its star database "
              "are needed).");
    EXPECT_FALSE(fs::exists(s.Dir.file("ann.png")));
    s.Host.SaveAnswer.clear(); // cancel: no message
    const size_t lines = s.Host.Lines.size();
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Lines.size(), lines);

    // State files.
    s.Host.SaveAnswer = s.Dir.file("run.qxstack");
    s.Ctl.StackStateClick();
    EXPECT_EQ(s.Host.Dialogs.back().Title, "Save stack state");
    EXPECT_EQ(s.Host.Dialogs.back().Filter, "Stack state (*.qxstack)|*.qxstack");
    EXPECT_EQ(s.Host.Dialogs.back().DefaultExt, "qxstack");
    EXPECT_EQ(s.Host.Last(), "Stack state saved: " + s.Dir.file("run.qxstack"));
    // The wait cursor was shown once and taken back. The balance must also be 0 after the loads
    // below, one of which fails.
    EXPECT_EQ(s.Host.HourglassMax, 1);
    EXPECT_EQ(s.Host.Hourglass, 0);
    std::ofstream(s.Dir.file("bad.qxstack")) << "not a stack";
    s.Host.OpenAnswer = s.Dir.file("bad.qxstack");
    s.Ctl.StackLoadClick();
    EXPECT_EQ(s.Host.Last().rfind("Stack state cannot be loaded: ", 0), 0u) << s.Host.Last();
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(s.Host.Last().size(), std::string("Stack state cannot be loaded: ").size());
    s.Host.OpenAnswer = s.Dir.file("run.qxstack");
    s.Ctl.StackLoadClick();
    EXPECT_EQ(s.Host.Last(), "Stack continues from the state: " + s.Dir.file("run.qxstack"));
    EXPECT_EQ(s.Host.Dialogs.back().Title, "Load stack state");
    EXPECT_EQ(s.Host.Hourglass, 0);
    TStackStatus st;
    s.Ctl.Stacker()->GetStatus(st);
    EXPECT_EQ(st.Frames, 3);
}

TEST(LiveStackControl, AStoppedStackCanBeSavedUntilANewStackStarts) {
    Section s;
    s.StackFrames(3);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    s.Ctl.StackClick(); // Stop
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
    EXPECT_TRUE(s.Link.Sinks.empty());
    EXPECT_EQ(s.Preview.Shown, &s.Preview.Display);
    const TLiveStackFaces& f = s.View.Faces;
    EXPECT_EQ(f.StartCaption, "▶ Start stack");
    EXPECT_TRUE(f.SaveEnabled && f.ExportEnabled && f.StateEnabled);
    // Reset and load need a running stacker, whereas saving, exporting and the state file also
    // work on the stack kept after the stop.
    EXPECT_FALSE(f.ResetEnabled || f.LoadEnabled);
    EXPECT_EQ(f.Status, "Stack not running.\nLive stack 400 × 300: can be saved, exported and solved.");

    s.Ctl.StackSaveClick();
    const std::string fits = s.Dir.file("caps/M 42/M 42_stack_3x10s_21_05_09.fits");
    EXPECT_EQ(s.Host.Last(), "Stack (3 frames, 30.0 s) saved as 32-bit FITS: " + fits);
    EXPECT_EQ(ReadFitsKeyword(fits, "STACKCNT"), "3");
    s.Host.SaveAnswer = s.Dir.file("stopped.tif");
    s.Host.FilterAnswer = 2;
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Last(), "Stack (3 frames) exported: " + s.Dir.file("stopped.tif"));
    s.Host.SaveAnswer = s.Dir.file("stopped.qxstack");
    s.Ctl.StackStateClick();
    EXPECT_EQ(s.Host.Last(), "Stack state saved: " + s.Dir.file("stopped.qxstack"));
    FakeSolve solve;
    s.Ctl.Links.Solve = &solve;
    s.Ctl.StackSolveClick();
    EXPECT_EQ(solve.Stacks, 1);
    // With no enhancement linked, the shown frame is itself the stack, so it is the one that gets
    // solved.
    EXPECT_EQ(solve.LastFrame, &s.Ctl.Frames().StackView);

    // A new start drops it; that stack stopped empty leaves nothing to save.
    s.Ctl.StackClick();
    ASSERT_NE(s.Live(), nullptr);
    s.Ctl.StackClick();
    // The new start has dropped the earlier stack, and the new one received no frame. Had the old
    // result survived, the buttons would still be enabled here.
    EXPECT_FALSE(s.View.Faces.SaveEnabled || s.View.Faces.ExportEnabled || s.View.Faces.StateEnabled);
    EXPECT_EQ(s.View.Faces.Status, "Stack not running.");
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last(), "Stack not running – nothing to save.");
}

TEST(LiveStackControl, EmptyAndFailingSavesSayWhy) {
    Section s;
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last(), "Stack not running – nothing to save.");
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far – nothing to export.");
    FakeSolve solve;
    s.Ctl.Links.Solve = &solve;
    s.Ctl.StackSolveClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far – nothing to solve.");
    // Without a stacker the state buttons do nothing.
    s.Ctl.StackStateClick();
    s.Ctl.StackLoadClick();
    EXPECT_TRUE(s.Host.Dialogs.empty());

    ScriptStacker* st = s.StartScripted();
    // Makes the scripted stacker refuse to save, as one without any frames would.
    st->SaveAnswer = false;
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far.");
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far – nothing to export.");
    s.Host.SaveAnswer = s.Dir.file("x.qxstack");
    s.Ctl.StackStateClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far – nothing to save.");
    // A blank name counts as no folder. The stacker still refuses to save, yet the message is
    // about the folder, so that complaint takes precedence.
    s.Host.Capture.Folder = " ";
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last(), "Saving the stack failed: Enter a folder for captures.");
    // A capture folder that is a file.
    std::ofstream(s.Dir.file("plain")) << "x";
    // No folder can be created below a plain file, so the save has to end in a logged failure.
    s.Host.Capture.Folder = s.Dir.file("plain");
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last().rfind("Saving the stack failed: ", 0), 0u) << s.Host.Last();
}

TEST(LiveStackControl, EnhancementKeepsTheRawStackApartAndSavesBoth) {
    Section s;
    FakeEnhance e;
    s.Ctl.Links.Enhance = &e;
    ScriptStacker* st = s.StartScripted();
    // A start discards whatever an earlier enhancement might still deliver, so that it cannot
    // appear in the new stack.
    EXPECT_EQ(e.Discards, 1);
    st->Status.Frames = 2;
    st->Status.TotalExposure = 20;
    TStackFrames& fr = s.Ctl.Frames();

    // Busy job: the result waits in the stacker.
    e.Idle = false;
    // The result is 40 x 30 = 1200 pixels, small enough to be enhanced at once through EnhanceNow
    // once the job is idle.
    st->ResultW = 40;
    st->ResultH = 30;
    s.Ctl.StackViewStep();
    EXPECT_EQ(fr.StackRaw.Width, 0);
    e.Idle = true;
    s.Ctl.StackViewStep();
    EXPECT_TRUE(fr.StackEnhanced);
    EXPECT_EQ(e.Now, 1);
    EXPECT_EQ(fr.StackRaw.Data[0], 1234);
    EXPECT_EQ(fr.StackView.Data[0], 7);
    EXPECT_EQ(s.Preview.Shown, &fr.StackView);
    s.Ctl.UpdateStackStatus();
    EXPECT_NE(s.View.Faces.Status.find("\nColors: R 0.5, -0.3 / B 1.0, 2.0 px"), std::string::npos)
        << s.View.Faces.Status;

    // Save FITS writes the stack and the enhanced frame beside it.
    s.Ctl.StackSaveClick();
    // Saving first waits for the enhancement, so that both files come from the same stack and
    // settings.
    EXPECT_EQ(e.Waits, 1);
    // The total is 20 s over 2 frames, yet the name says 0s: the exposure in the name is not
    // worked out from the total.
    const std::string sharp = s.Dir.file("caps/M 42/M 42_stack_2x0s_21_05_09_sharp.fits");
    EXPECT_EQ(s.Host.Last(), "Enhanced version (Enhance tab) saved: " + sharp);
    EXPECT_TRUE(fs::exists(sharp));
    EXPECT_EQ(st->Saved, s.Dir.file("caps/M 42/M 42_stack_2x0s_21_05_09.fits"));

    // Solve stack uses the raw base and the drizzle scale.
    FakeSolve solve;
    s.Ctl.Links.Solve = &solve;
    s.Ctl.StackSolveClick();
    // Solving takes the raw stack although the enhanced frame is on display.
    EXPECT_EQ(solve.LastFrame, &fr.StackRaw);
    EXPECT_EQ(solve.LastScale, 1);

    // A large result goes to the job, shown raw once until the enhanced image is there.
    s.Ctl.StackResetClick();
    EXPECT_FALSE(fr.StackEnhanced);
    // 2000 x 2000 = 4,000,000 pixels are enough to count as large. The frame is submitted once,
    // and EnhanceNow stays at its single earlier call.
    st->ResultW = 2000;
    st->ResultH = 2000;
    s.Ctl.StackViewStep();
    EXPECT_EQ(e.Submits, 1);
    EXPECT_EQ(e.Now, 1);
    EXPECT_EQ(fr.StackView.Data[0], 1234);

    // Enhancement off: the stacker's result straight into the view.
    e.Active = false;
    st->ResultW = 20;
    st->ResultH = 10;
    s.Ctl.StackViewStep();
    EXPECT_FALSE(fr.StackEnhanced);
    // Colour shifts measured for an earlier enhanced frame no longer apply, so they are cleared
    // when the plain result is shown.
    EXPECT_EQ(e.Clears, 1);
    EXPECT_EQ(fr.StackView.Width, 20);
}

TEST(LiveStackControl, AnnotatedExportNeedsASolutionOfTheSameSizeAndHoldsTheStackMeanwhile) {
    Section s;
    FakeSolve solve;
    s.Ctl.Links.Solve = &solve;
    ScriptStacker* st = s.StartScripted();
    st->Status.Frames = 4;
    st->ResultW = 40;
    st->ResultH = 30;
    s.Ctl.StackViewStep();
    // Index 1 is drizzle x 2, which the solver has to be told as scale 2.
    s.Ctl.Fields.DrizzleIndex = 1;

    s.Host.FilterAnswer = 4;
    s.Host.SaveAnswer = s.Dir.file("ann.png");
    // The solver still reports success. Only the width, 80 against the stack's 40, shows that the
    // solution belongs to another image, and that alone must stop the export.
    solve.SolvedW = 80; // the solver saw another image
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Last(),
              "Annotation: the stack was not solved – nothing exported (ASTAP and its star database "
              "are needed).");
    EXPECT_EQ(solve.LastScale, 2);
    EXPECT_EQ(solve.Annotated, 0);

    // While the solve waits, start/stop, reset, load and a second export are refused.
    solve.SolvedW = 0;
    solve.Empty = true;
    // These four clicks arrive while the export is inside SolveForExport. Each has to be refused
    // with the same log line, or the stack could change under the export.
    solve.WhileSolving = [&] {
        s.Ctl.StackClick();
        s.Ctl.StackResetClick();
        s.Ctl.StackExportClick();
        s.Ctl.StackLoadClick();
    };
    s.Host.FilterAnswer = 5;
    s.Host.SaveAnswer = s.Dir.file("ann");
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Ctl.Stacker(), st);
    // The one reset is that of the start; the reset clicked during the solve did not get through.
    EXPECT_EQ(st->Resets, 1);
    EXPECT_EQ(std::count(s.Host.Lines.begin(), s.Host.Lines.end(),
                         "The stack export is waiting for its plate solution – try again when it is done."),
              4);
    // An empty catalogue is reported but does not end the export: the annotated file is still
    // written, and filter 5 makes it a TIFF.
    EXPECT_TRUE(s.Host.Logged(
        "Annotation: no catalogue of objects (deep_sky.csv of ASTAP or OpenNGC in the settings folder)."));
    EXPECT_TRUE(s.Host.Logged("Annotation: 7 objects labelled."));
    EXPECT_EQ(s.Host.Last(), "Stack (4 frames) exported: " + s.Dir.file("ann.tif"));
    EXPECT_TRUE(fs::exists(s.Dir.file("ann.tif")));
    // After the export the stack can be stopped again.
    s.Ctl.StackClick();
    EXPECT_EQ(s.Ctl.Stacker(), nullptr);
}

TEST(LiveStackControl, AFileStackResultIsSavedWhileNoStackerRuns) {
    Section s;
    TStackFrames& fr = s.Ctl.Frames();
    // The frames are filled directly, as if a job over files had just ended. Kind 0 is the colour
    // stack, named LRGB in the file; kind 1 is the mono stack, named after its filter.
    fr.FilesView.SetSize(40, 30, 3);
    fr.FilesRaw.SetSize(40, 30, 3);
    fr.FilesKind = 0;
    s.Ctl.UpdateStackStatus();
    EXPECT_EQ(s.View.Faces.Status,
              "Stack not running.\nColor from files 40 × 30: can be saved, exported and solved.");
    EXPECT_TRUE(s.View.Faces.SaveEnabled && s.View.Faces.ExportEnabled);
    EXPECT_FALSE(s.View.Faces.SolveEnabled);

    s.Ctl.StackSaveClick();
    const std::string path = s.Dir.file("caps/M 42/M 42_LRGB_21_05_09.fits");
    EXPECT_EQ(s.Host.Last(), "Color from files – saved: " + path);
    EXPECT_EQ(ReadFitsKeyword(path, "FILTER"), "LRGB");

    fr.FilesKind = 1;
    fr.FilesFilter = "Ha";
    fr.FilesScale = 2;
    FakeSolve solve;
    s.Ctl.Links.Solve = &solve;
    s.Ctl.StackSolveClick();
    EXPECT_EQ(solve.LastFrame, &fr.FilesRaw);
    // For a result from files the scale is the one stored with it, not the current drizzle choice
    // of the section.
    EXPECT_EQ(solve.LastScale, 2);
    s.Host.SaveAnswer = s.Dir.file("files.png");
    s.Ctl.StackExportClick();
    EXPECT_EQ(s.Host.Dialogs.back().FileName, "M 42_Ha_stack_21_05_09");
    EXPECT_EQ(s.Host.Last(), "Mono stack from files – exported: " + s.Dir.file("files.png"));

    // A start clears the file-stack result; with a stacker running, saving acts on the stack.
    ScriptStacker* st = s.StartScripted();
    EXPECT_EQ(fr.FilesView.Width, 0);
    // The result is put back on purpose: with a stacker running, the save must go to the stacker
    // even though a file result is present.
    fr.FilesView.SetSize(40, 30, 1);
    st->SaveAnswer = false;
    s.Ctl.StackSaveClick();
    EXPECT_EQ(s.Host.Last(), "The stack is empty so far.");
}

// Saving a stack from files and its enhanced copy on a full disk: the failure is logged and no
// temporary keeps the space. Runs inside FileStackSavesOnAFullDiskLeaveNoTemporary.
TEST(LiveStackControlFullDisk, InsideTmpfs) {
    const std::string disk = zorvtest::SmallTmpfs();
    // In an ordinary run no small disk is given and the test skips itself.
    if (disk.empty()) GTEST_SKIP() << "runs inside FileStackSavesOnAFullDiskLeaveNoTemporary";
    Section s;
    s.Host.Capture.Folder = disk + "/caps";
    FakeEnhance enhance;
    // The active enhancement is what makes the save write a second, enhanced file.
    s.Ctl.Links.Enhance = &enhance;
    TStackFrames& fr = s.Ctl.Frames();
    fr.FilesKind = 0;
    const std::string folder = disk + "/caps/M 42/";
    // First the stack itself does not fit (1.8 MB on 1 MiB), then only its enhanced copy.
    for (const int32_t rawWidth : {600, 40}) {
        SCOPED_TRACE(rawWidth);
        fr.FilesRaw.SetSize(rawWidth, 500, 3);
        fr.FilesView.SetSize(600, 500, 3);
        s.Ctl.StackSaveClick();
        EXPECT_EQ(s.Host.Last().rfind("Saving failed: ", 0), 0u) << s.Host.Last();
        EXPECT_NE(s.Host.Last().find("No space left"), std::string::npos) << s.Host.Last();
        // The final name is the only one allowed in the folder; a leftover temporary or a partial
        // enhanced file would have another. An empty folder passes as well.
        for (const std::string& name : zorvtest::FolderEntries(folder))
            EXPECT_EQ(name, "M 42_LRGB_21_05_09.fits");
    }
    // The stack saved in the second round survives the failure of its enhanced copy.
    EXPECT_TRUE(fs::exists(folder + "M 42_LRGB_21_05_09.fits"));
}

TEST(LiveStackControl, FileStackSavesOnAFullDiskLeaveNoTemporary) {
    // Runs the named test with a disk of 1 MiB. The name is a plain string, so it has to follow
    // when that test is renamed.
    ZORV_RUN_ON_SMALL_TMPFS("1m", "LiveStackControlFullDisk.InsideTmpfs");
}

TEST(LiveStackControl, StatusLinesFollowTheOptions) {
    TStackStatus st;
    st.Frames = 2;
    // The values are chosen to show the rounding of each line: 12.34 becomes 12.3, a shift of 1.26
    // becomes 1.3, a rotation of 0.126 becomes 0.13 and an offset of -12.4 becomes -12.
    st.TotalExposure = 12.34;
    st.Rejected = 1;
    st.Skipped = 3;
    st.Dx = 1.26;
    st.Dy = -0.5;
    st.RotationDeg = 0.126;
    st.Fwhm = 3.2;
    st.RefFwhm = 3.1;
    st.Weight = 0.87;
    st.RejectedPixels = 12;
    st.RejectedPixelPct = 0.01;
    st.TotalRejectedPixels = 40;
    st.BackgroundOffset = -12.4;
    st.GradientRange = 55;
    st.GradientTiles = 16;
    st.Message = "Stacked";
    TLiveStackSettings s;
    s.Weighting = 1;
    s.Gradient = 2;
    EXPECT_EQ(LiveStackStatusText(st, s, {}),
              "Frames 2 (12.3 s)\nrejected 1, dropped 3\nshift 1.3, -0.5  rot 0.13°\nFWHM 3.20 (ref 3.10)\n"
              "weight of the last frame 0.87\nσ-clip: 12 px (0.01 %), total 40\n"
              "background vs. reference: -12 ADU (matched)\ngradient: range 55 ADU (tiles 16)\nStacked");
    // No frames: only the counters and the message; small offsets and no clipping leave lines out.
    st.Frames = 0;
    EXPECT_EQ(LiveStackStatusText(st, s, {}), "Frames 0 (12.3 s)\nrejected 1, dropped 3\nStacked");
    st.Frames = 1;
    st.TotalRejectedPixels = 0;
    st.BackgroundOffset = 0.4;
    // The default settings also take away the lines for the weight and the gradient, although the
    // status still holds values for both.
    s = TLiveStackSettings();
    s.Clip = false;
    s.Normalize = false;
    EXPECT_EQ(LiveStackStatusText(st, s, {}), "Frames 1 (12.3 s)\nrejected 1, dropped 3\nshift 1.3, -0.5  "
                                              "rot 0.13°\nFWHM 3.20 (ref 3.10)\nStacked");

    // The dot in the folder name a.b is not taken for an extension, so .png is appended. In the
    // next case an existing extension is replaced.
    EXPECT_EQ(ForceExtension("/a.b/c", ".png"), "/a.b/c.png");
    EXPECT_EQ(ForceExtension("/a/c.tiff", ".tif"), "/a/c.tif");
    // A mono stack without a filter name is just called a stack, and a planet stack ignores the
    // filter.
    EXPECT_EQ(FileStackKindWord(1, ""), "stack");
    EXPECT_EQ(FileStackKindWord(2, "x"), "planet");
}
