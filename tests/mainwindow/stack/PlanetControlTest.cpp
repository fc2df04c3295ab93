// The Planets section's control without a window: its settings, the planetary branch of the Live
// stack section's start with a real planetary stacker fed disc frames through a camera link, the
// video stream switched on, options reaching the running stacker, the start button stopping any
// stack, and the planetary status and buttons.
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PlanetFixtures.h"
#include "StackFakes.h"
#include "TestSupport.h"
#include "stack/uEnhanceControl.h"
#include "stack/uLiveStackControl.h"
#include "stack/uPlanetControl.h"

using namespace stacktest;

namespace {

// Stands in for the camera side. With the defaults the camera can stream but its stream is off, so
// a start has to switch it on. Checks counts those requests, which separates a stream turned on by
// the control from one that was already on.
class FakePlanetHost : public TPlanetHost {
public:
    bool Stream = true, Checked = false;
    int Checks = 0;
    bool CameraCanStream() override { return Stream; }
    bool VideoStreamChecked() override { return Checked; }
    void CheckVideoStream() override {
        Checked = true;
        ++Checks;
    }
};

// Keeps only the latest button states, so a test reads Faces right after the action that should
// have changed them.
class FakePlanetView : public TPlanetView {
public:
    TPlanetFaces Faces;
    int FieldShows = 0;
    void ShowPlanetFields() override { ++FieldShows; }
    void ShowPlanetFaces(const TPlanetFaces& F) override { Faces = F; }
};

// Small results are enhanced at once; the background job is never asked.
class NoJob : public TEnhanceJobSlot {
public:
    bool Submit(const TQXFrame&, const TEnhanceSettings&, int32_t) override { return false; }
    bool IsBusy() override { return false; }
    bool IsDone(int32_t&) override { return false; }
    bool TakeResult(TQXFrame&, TEnhanceInfo&, std::string&) override { return false; }
    void Discard() override {}
};

class QuietEnhanceHost : public TEnhanceHost {
public:
    void PushViewUndo(int64_t) override {}
    bool CameraRunning() override { return true; }
    void SetHourglass(bool) override {}
};

// Polls every 5 ms on the calling thread and gives up after 60 s. Cond is tried before the
// deadline is looked at, so it runs at least once, and it may do work of its own, as WaitShown's
// does.
bool WaitFor(const std::function<bool()>& Cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The member order matters: Stack takes references to Host and Preview, and Planet to Stack and
// PlanetHost, so they must be declared first. Destruction runs in reverse, so both controls go
// while what they refer to still exists.
struct Section {
    TSinkLink Link;
    FakeHost Host;
    FakePreview Preview;
    FakeView View;
    FakePlanetHost PlanetHost;
    FakePlanetView PlanetView;
    TLiveStackControl Stack{Host, Preview};
    TPlanetControl Planet{Stack, PlanetHost};

    Section() {
        Host.Link = &Link;
        Stack.View = &View;
        Planet.View = &PlanetView;
        // Gives the preview a picture of its own, which has to come back when the stack stops.
        Preview.Display.SetSize(8, 6, 1);
    }
    TPlanetStacker* Running() { return Planet.RunningPlanetStacker(); }
    // Takes results on the window's timer until one is shown.
    bool WaitShown() {
        // Each poll plays one tick of the window's timer. The frames are compared by address: the
        // preview must point at the stack's own StackView, not at a copy or at Display.
        return WaitFor([this] {
            Stack.StackViewStep();
            return Preview.Shown == &Stack.Frames().StackView;
        });
    }
    // Hands Count disc frames, moved a little each, to the camera's sinks, each waited for.
    void Deliver(int Count, uint32_t Seed) {
        // A planetary stacker must already run, since the wait below calls Running() without a
        // check. The three offsets cycle with periods 4, 3 and 5: frame 7 gets 0.4 * 3 = 1.2, -0.3
        // * 1 = -0.3 and 1.0 + 0.05 * 2 = 1.1. Seeds count up from Seed, so calls with distant
        // seeds do not repeat one.
        TQXFrame f;
        for (int i = 0; i < Count; ++i) {
            planettest::MakeFrame(f, planettest::TScene{}, 160, 120, 0.4 * (i % 4), -0.3 * (i % 3),
                                  1.0 + 0.05 * (i % 5), {}, 255, 0.004, Seed + uint32_t(i));
            Link.Deliver(f);
            // The next frame is sent only once the stacker is idle, so none meets a busy stacker
            // and the tests can expect "dropped 0". ASSERT_TRUE returns from the enclosing
            // function, which is why Deliver must return void.
            ASSERT_TRUE(WaitFor([this] { return Running()->IsIdle(); }));
        }
    }
};

} // namespace

TEST(PlanetControl, FieldsBecomePlanetSettingsAndTheStartLine) {
    struct Case {
        bool AP;
        int32_t Size, Local;
        int32_t WantAP;
        const char* Line;
    } cases[] = {
        {false, 48, 100, 0, "Planet stack started: best 30 % of frames, reference from the first ten."},
        {false, 48, 40, 0, "Planet stack started: best 30 % of frames, reference from the first ten."},
        {true, 48, 100, 48,
         "Planet stack started: best 30 % of frames, reference from the first ten, multi-point alignment "
         "of 48 px."},
        {true, 64, 40, 64,
         "Planet stack started: best 30 % of frames, reference from the first ten, multi-point alignment "
         "of 64 px, in each point the best 40 % (selection per AP)."},
    };
    for (const Case& c : cases) {
        // KeepPct is not set here, so the 30 % in every line is the default of the fields.
        TPlanetFields f;
        f.APEnabled = c.AP;
        f.APSize = c.Size;
        f.LocalPct = c.Local;
        TPlanetStackSettings s;
        s.Sharpen1 = 3; // left over from an earlier use of the record
        s.HaloPct = 50;
        PlanetSettingsFromFields(f, s);
        EXPECT_EQ(s.KeepPct, 30);
        // Points that are switched off are passed on as size 0, whatever size the field still
        // holds: the first case has 48 in the field and 0 in the settings.
        EXPECT_EQ(s.APSize, c.WantAP);
        // The local percentage is copied even without points. Only the start line leaves it out,
        // as in the second case with 40.
        EXPECT_EQ(s.LocalPct, c.Local);
        // The window enhances the result; the stacker must not sharpen it a second time.
        EXPECT_EQ(s.Sharpen1, 0);
        EXPECT_EQ(s.HaloPct, 0);
        EXPECT_FALSE(s.AutoRgbAlign);
        EXPECT_EQ(PlanetStartText(f), c.Line);
    }

    // Values out of range are pulled to the nearest limit: the percentages have a floor of 1, 101
    // becomes 100, and the point size stays within 16 to 256. The check box is left alone.
    TPlanetFields out{0, true, 4000, 101};
    ClampPlanetFields(out);
    EXPECT_EQ(out, (TPlanetFields{1, true, 256, 100}));
    TPlanetFields low{-5, false, 3, 0};
    ClampPlanetFields(low);
    EXPECT_EQ(low, (TPlanetFields{1, false, 16, 1}));
}

TEST(PlanetControl, StatusNamesQualityShiftPointsAndColours) {
    TStackStatus st;
    st.Frames = 0;
    st.Rejected = 2;
    // Before the first stacked frame there is no quality or shift to report, and the points are
    // left out too, although 12 of them are passed in.
    EXPECT_EQ(PlanetStatusText(st, true, 12, 0.5, {}),
              "Frames 0 (0.0 s)\nrejected 2, dropped 0\nselecting the reference…");
    // Values chosen to show the rounding: 0.14 s prints as 0.1, a weight of 0.876 as 88 %, a shift
    // of 1.25 as 1.2, a local shift of 0.456 as 0.46 and a colour shift of -0.26 as -0.3.
    st.Frames = 14;
    st.TotalExposure = 0.14;
    st.Weight = 0.876;
    st.Dx = 1.25;
    st.Dy = -0.5;
    st.Matches = 9;
    // Fwhm and Message are filled in to prove that neither gets into the planetary text.
    st.Fwhm = 3;
    st.Message = "never shown";
    EXPECT_EQ(PlanetStatusText(st, true, 12, 0.456, {true, 0.5, -0.26, 1.0, 2.0}),
              "Frames 14 (0.1 s)\nrejected 2, dropped 0\nquality of the last 88 % of the best\n"
              "shift 1.2, -0.5 px\nAP: 9 of 12 points, local shift 0.46 px\n"
              "Colors: R 0.5, -0.3 / B 1.0, 2.0 px");
    // The same status without points and with empty colour shifts loses just its last two lines,
    // even though Matches is still 9.
    EXPECT_EQ(PlanetStatusText(st, false, 0, 0, {}),
              "Frames 14 (0.1 s)\nrejected 2, dropped 0\nquality of the last 88 % of the best\n"
              "shift 1.2, -0.5 px");
}

TEST(PlanetControl, PlanetModeStartsThePlanetaryStackerAndItsResultIsShown) {
    Section s;
    s.Stack.Fields.PlanetMode = true;
    s.Stack.Fields.ColorFromFilters = true; // planet mode wins over colour from filters
    s.Stack.Fields.AlignIndex = 0;
    // The exact comparison of the log below also shows that this setting adds no line to a
    // planetary start.
    s.Host.AltAz = true;
    s.Stack.StackClick();
    ASSERT_NE(s.Running(), nullptr);
    // The stacker is the camera link's only sink, so frames reach it directly.
    EXPECT_EQ(s.Link.Sinks, std::vector<TFrameSink*>{s.Running()});
    EXPECT_TRUE(s.Link.Running);
    EXPECT_TRUE(s.Stack.Fields.ShowStack);
    EXPECT_EQ(s.PlanetHost.Checks, 1);
    // The order counts: the stream is switched on and reported before the start itself is.
    EXPECT_EQ(s.Host.Lines,
              (std::vector<std::string>{
                  "Planet stack: camera video stream turned on (faster than repeated exposures).",
                  "Planet stack started: best 30 % of frames, reference from the first ten."}));
    // The planetary result cannot be solved and has no state file.
    EXPECT_EQ(s.View.Faces.StartCaption, "■ Stop stack");
    EXPECT_TRUE(s.View.Faces.SaveEnabled);
    EXPECT_TRUE(s.View.Faces.ExportEnabled);
    EXPECT_FALSE(s.View.Faces.SolveEnabled);
    EXPECT_FALSE(s.View.Faces.StateEnabled);
    EXPECT_FALSE(s.View.Faces.LoadEnabled);
    EXPECT_EQ(s.PlanetView.Faces.StartCaption, "■ Stop stack");
    EXPECT_TRUE(s.PlanetView.Faces.StartEnabled);
    EXPECT_NE(s.View.Faces.Status.find("selecting the reference…"), std::string::npos);

    s.Deliver(14, 7);
    ASSERT_TRUE(s.WaitShown());
    const TQXFrame& shown = s.Stack.Frames().StackView;
    // A crop around the disc of radius 32.
    EXPECT_GE(shown.Width, 64);
    // The crop must hold the whole disc, 2 * 32 = 64 pixels wide, yet be narrower than the 160
    // pixel frame.
    EXPECT_LT(shown.Width, 160);
    s.Stack.UpdateStackStatus();
    // Deliver left the stacker idle, so this status is the same one that UpdateStackStatus has
    // just turned into text. It is also needed after the stop, when the stacker is gone.
    TStackStatus st;
    s.Running()->GetStatus(st);
    // The reference from the first ten, then the best 30 % of the rest.
    EXPECT_GE(st.Frames, 2);
    // Of 14 frames the first ten yield the reference, which counts as one, and the other four are
    // either stacked or rejected: 1 + 4 = 5.
    EXPECT_EQ(st.Frames + st.Rejected, 5);
    EXPECT_EQ(s.View.Faces.Status, PlanetStatusText(st, false, 0, 0, {}));
    EXPECT_NE(s.View.Faces.Status.find("quality of the last"), std::string::npos);

    // The same button stops a running stack. The link must lose its sink and the preview must
    // return to its own picture.
    s.Stack.StackClick();
    EXPECT_EQ(s.Stack.Stacker(), nullptr);
    EXPECT_TRUE(s.Link.Sinks.empty());
    EXPECT_EQ(s.Host.Last(), fmt::sprintf("Live stack stopped: %d frames (%.1f s), rejected %d, dropped 0",
                                          st.Frames, st.TotalExposure, st.Rejected));
    EXPECT_EQ(s.Preview.Shown, &s.Preview.Display);
    EXPECT_EQ(s.PlanetView.Faces.StartCaption, "▶ Start planet stack");
}

// Covers the two starts that must not switch the stream on: it already runs, or the camera has
// none. Without a stream the stack still starts, after a line of advice.
TEST(PlanetControl, VideoStreamLinesFollowTheCamera) {
    struct Case {
        bool Stream, Checked;
        int Checks;
        std::string First;
    } cases[] = {
        {true, true, 0, "Planet stack started: best 30 % of frames, reference from the first ten."},
        {false, false, 0,
         "Planet stack: the camera has no video stream (ASCOM, Alpaca) – each frame is a separate exposure, "
         "fps will be low. For fast video connect the camera via the native SDK or INDI."},
    };
    for (const Case& c : cases) {
        Section s;
        s.PlanetHost.Stream = c.Stream;
        s.PlanetHost.Checked = c.Checked;
        s.Planet.PlanetStartClick();
        ASSERT_NE(s.Running(), nullptr);
        EXPECT_EQ(s.PlanetHost.Checks, c.Checks);
        ASSERT_FALSE(s.Host.Lines.empty());
        EXPECT_EQ(s.Host.Lines.front(), c.First);
    }
}

TEST(PlanetControl, StartButtonChecksPlanetModeOrStopsAnyStack) {
    Section s;
    s.Host.Connected = false;
    s.Planet.PlanetStartClick();
    // The click sets planet mode and shows it in the fields even though the start then fails for
    // lack of a camera.
    EXPECT_TRUE(s.Stack.Fields.PlanetMode);
    EXPECT_EQ(s.PlanetView.FieldShows, 1);
    EXPECT_EQ(s.Stack.Stacker(), nullptr);
    EXPECT_FALSE(s.PlanetView.Faces.StartEnabled);

    // A deep-sky stack that runs is stopped, and no planetary one starts in its place.
    s.Host.Connected = true;
    // The failed start left planet mode on, and with it StackClick would take the planetary
    // branch.
    s.Stack.Fields.PlanetMode = false;
    // Must be set before the click, because the start calls it to create the deep-sky stacker.
    s.Stack.MakeLiveStacker = [](const TLiveStackSettings&) { return std::make_unique<ScriptStacker>(); };
    s.Stack.StackClick();
    ASSERT_NE(dynamic_cast<ScriptStacker*>(s.Stack.Stacker()), nullptr);
    EXPECT_EQ(s.PlanetView.Faces.StartCaption, "■ Stop stack");
    EXPECT_TRUE(s.View.Faces.StateEnabled);
    s.Planet.PlanetStartClick();
    EXPECT_EQ(s.Stack.Stacker(), nullptr);
    // A click that stops a stack leaves the mode as it was; only a click that starts one sets it.
    EXPECT_FALSE(s.Stack.Fields.PlanetMode);
    EXPECT_EQ(s.PlanetView.Faces.StartCaption, "▶ Start planet stack");
    EXPECT_TRUE(s.PlanetView.Faces.StartEnabled);

    s.Planet.PlanetStartClick();
    EXPECT_TRUE(s.Stack.Fields.PlanetMode);
    EXPECT_NE(s.Running(), nullptr);
}

TEST(PlanetControl, OptionChangesReachTheRunningStacker) {
    Section s;
    s.Planet.Fields.KeepPct = 100; // every frame is kept, so every frame uses the points
    s.Planet.Fields.APEnabled = true;
    s.Planet.Fields.APSize = 32;
    s.Planet.PlanetOptionChange(); // no stacker yet: only the faces
    EXPECT_TRUE(s.PlanetView.Faces.APSizeEnabled);
    s.Planet.PlanetStartClick();
    ASSERT_NE(s.Running(), nullptr);
    // Twelve frames are two more than the ten used for the reference, so some are stacked with
    // points and there are figures to read.
    s.Deliver(12, 3);
    int32_t count = 0;
    double shift = 0;
    ASSERT_TRUE(s.Running()->GetApStats(count, shift));
    EXPECT_GT(count, 0);
    s.Stack.UpdateStackStatus();
    EXPECT_NE(s.View.Faces.Status.find(" points, local shift "), std::string::npos) << s.View.Faces.Status;

    // Unchecking "AP points" passes APSize 0: the next frame runs without points.
    s.Planet.Fields.APEnabled = false;
    s.Planet.PlanetOptionChange();
    EXPECT_FALSE(s.PlanetView.Faces.APSizeEnabled);
    // The changed option is seen only once new frames have gone through the same running stacker.
    s.Deliver(2, 40);
    EXPECT_FALSE(s.Running()->GetApStats(count, shift));
    s.Stack.UpdateStackStatus();
    EXPECT_EQ(s.View.Faces.Status.find("AP:"), std::string::npos);

    // The live-stack options change nothing of the planetary stacker and do not fail on it.
    s.Stack.StackOptionChange();
    EXPECT_NE(s.Running(), nullptr);
}

TEST(PlanetControl, EnhancementSharpensThePlanetaryResultAndSavingKeepsBoth) {
    Section s;
    zorvtest::TempDir dir;
    s.Host.Capture.Folder = dir.file("caps");
    s.Host.Capture.Meta.Object = "Jupiter";
    QuietEnhanceHost ehost;
    TEnhanceControl enh(s.Stack, ehost, std::make_unique<NoJob>());
    enh.ControlsExist = true;
    s.Stack.Links.Enhance = &enh;
    // A sharpening value above zero turns enhancement on. It is set before the start, so the first
    // result shown is already enhanced.
    enh.Fields.Sharp0 = 80;
    s.Planet.Fields.KeepPct = 100;
    s.Planet.PlanetStartClick();
    ASSERT_NE(s.Running(), nullptr);
    s.Deliver(12, 11);
    ASSERT_TRUE(s.WaitShown());
    TStackFrames& fr = s.Stack.Frames();
    ASSERT_TRUE(fr.StackEnhanced);
    // Checked before the samples are compared, because std::equal reads as many samples from
    // StackView as StackRaw has.
    ASSERT_EQ(fr.StackRaw.Width, fr.StackView.Width);
    EXPECT_FALSE(std::equal(fr.StackRaw.Data.begin(), fr.StackRaw.Data.begin() + fr.StackRaw.SampleCount(),
                            fr.StackView.Data.begin()));

    s.Stack.StackSaveClick();
    ASSERT_GE(s.Host.Lines.size(), 2u);
    // Saving an enhanced stack logs two lines, first the raw file and then the sharpened one, so
    // the raw one is next to last.
    const std::string saved = s.Host.Lines[s.Host.Lines.size() - 2];
    const std::string sharp = s.Host.Last();
    ASSERT_EQ(saved.rfind("Stack (", 0), 0u) << saved;
    // The path is what follows the first colon and space.
    const std::string path = saved.substr(saved.find(": ") + 2);
    EXPECT_NE(path.find("Jupiter_stack_"), std::string::npos) << path;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(sharp, "Enhanced version (Enhance tab) saved: " + ForceExtension(path, "_sharp.fits"));
    EXPECT_TRUE(std::filesystem::exists(ForceExtension(path, "_sharp.fits")));

    // Enhancement switched off: the raw planetary stack is shown again.
    enh.Fields.Sharp0 = 0;
    // The raw picture must be back when this call returns, with no timer step in between.
    enh.EnhanceChange();
    EXPECT_FALSE(fr.StackEnhanced);
    EXPECT_TRUE(std::equal(fr.StackRaw.Data.begin(), fr.StackRaw.Data.begin() + fr.StackRaw.SampleCount(),
                           fr.StackView.Data.begin()));
    // Links still points to enh, which is declared after s and so destroyed before it. The stack
    // is therefore stopped while enh exists.
    s.Stack.StopStack();
}
