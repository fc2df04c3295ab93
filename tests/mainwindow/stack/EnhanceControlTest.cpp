// The enhancement of stack results in the window's controller, run with the Live stack section
// it serves: a stacker whose results the test makes, a background job whose results the test
// releases, and a clock that only moves when the control sleeps on it.
#include <gtest/gtest.h>

#include <filesystem>

#include "CaptureHostFakes.h"
#include "StackFakes.h"
#include "TestSupport.h"
#include "stack/uEnhanceControl.h"
#include "stack/uLiveStackControl.h"

using namespace stacktest;
namespace fs = std::filesystem;

namespace {

// A stacker whose every result is a fresh textured frame (number N in its first sample), so that
// the sharpening has something to change.
class PatternStacker : public ScriptStacker {
public:
    int32_t Made = 0;
    bool TakeResult(TQXFrame& Dest) override {
        if (ResultW < 1) return false;
        Dest.SetSize(ResultW, ResultH, 1);
        for (int32_t y = 0; y < ResultH; ++y)
            for (int32_t x = 0; x < ResultW; ++x)
                Dest.Data[size_t(y) * ResultW + x] = uint16_t(1000 + (x * 7 + y * 13) % 97 * 20);
        Dest.Data[0] = uint16_t(++Made);
        ResultW = 0;
        return true;
    }
};

// The background job: the test decides when a request ends, and how.
class FakeJob : public TEnhanceJobSlot {
public:
    bool Busy = false, Done = false;
    int32_t Tag = 0, Submits = 0, Discards = 0;
    TEnhanceSettings Last;
    TQXFrame Source, Result;
    std::string Error;

    bool Submit(const TQXFrame& F, const TEnhanceSettings& S, int32_t T) override {
        if (Busy || Done) return false;
        Source.Assign(F);
        Last = S;
        Tag = T;
        Busy = true;
        ++Submits;
        return true;
    }
    bool IsBusy() override { return Busy; }
    bool IsDone(int32_t& T) override {
        T = Tag;
        return Done;
    }
    bool TakeResult(TQXFrame& F, TEnhanceInfo& Info, std::string& E) override {
        E = Error;
        Info = TEnhanceInfo();
        if (!Done) return false;
        Done = false;
        if (!Error.empty()) return false;
        Info.Found = true;
        Info.RDx = 0.25;
        F.Swap(Result);
        return true;
    }
    void Discard() override {
        ++Discards;
        Done = false;
    }
    // Ends the running request; its result is the source with 60000 + the submission count first.
    void Finish(const std::string& Failure = "") {
        ASSERT_TRUE(Busy);
        Result.Assign(Source);
        Result.Data[0] = uint16_t(60000 + Submits);
        Error = Failure;
        Busy = false;
        Done = true;
    }
};

class FakeClock : public TWorkerClock {
public:
    int64_t Now = 1000000;
    // Every request of the job ends this long after the clock first sleeps on it (0: never).
    int64_t Delay = 0;
    FakeJob* Job = nullptr;
    int64_t Tick() override { return Now; }
    void WaitEvent(TEvent&, int32_t Ms, bool) override { Sleep(Ms); }
    void Sleep(int32_t Ms) override {
        if (Job && Job->Busy && Job->Submits != FSeen) {
            FSeen = Job->Submits;
            FEnd = Now + Delay;
        }
        Now += Ms;
        if (Delay > 0 && Job && Job->Busy && Now >= FEnd) Job->Finish();
    }

private:
    int32_t FSeen = 0;
    int64_t FEnd = 0;
};

bool SameSamples(const TQXFrame& A, const TQXFrame& B) {
    return A.Width == B.Width && A.Height == B.Height && A.Channels == B.Channels &&
           std::equal(A.Data.begin(), A.Data.begin() + A.SampleCount(), B.Data.begin());
}

class FakeEnhanceHost : public TEnhanceHost {
public:
    std::vector<int64_t> Pushes;
    bool Running = false;
    int Hourglass = 0, HourglassOn = 0;
    void PushViewUndo(int64_t Ms) override { Pushes.push_back(Ms); }
    bool CameraRunning() override { return Running; }
    void SetHourglass(bool On) override {
        Hourglass += On ? 1 : -1;
        HourglassOn += On ? 1 : 0;
    }
};

struct Window {
    zorvtest::TempDir Dir;
    TSinkLink Link;
    FakeHost Host;
    FakePreview Preview;
    TLiveStackControl Stack{Host, Preview};
    FakeEnhanceHost EHost;
    FakeJob* Job = nullptr;
    std::shared_ptr<FakeClock> Clock = std::make_shared<FakeClock>();
    std::unique_ptr<TEnhanceControl> Enh;
    PatternStacker* Stacker = nullptr;

    Window() {
        Host.Link = &Link;
        Host.Capture.Folder = Dir.file("caps");
        Preview.Display.SetSize(8, 6, 1);
        Preview.Display.Data.assign(48, 500);
        auto job = std::make_unique<FakeJob>();
        Job = job.get();
        Clock->Job = Job;
        Enh = std::make_unique<TEnhanceControl>(Stack, EHost, std::move(job), Clock);
        Enh->ControlsExist = true;
        Stack.Links.Enhance = Enh.get();
    }
    // A running stack whose first result of this size waits in the stacker.
    void Start(int32_t W, int32_t H) {
        Stack.MakeLiveStacker = [this](const TLiveStackSettings&) {
            auto s = std::make_unique<PatternStacker>();
            Stacker = s.get();
            return s;
        };
        Stack.StackClick();
        ASSERT_NE(Stacker, nullptr);
        Stacker->ResultW = W;
        Stacker->ResultH = H;
    }
    // A running large stack whose first result has been enhanced on the job with Field at Value.
    void EnhancedLargeStack(int32_t& Field, int32_t Value);
    TStackFrames& F() { return Stack.Frames(); }
    void Tick() {
        Stack.PollEnhanceJob();
        Stack.StackViewStep();
    }
    size_t SharpFiles() {
        size_t n = 0;
        if (fs::exists(Dir.file("caps")))
            for (const auto& e : fs::recursive_directory_iterator(Dir.file("caps")))
                n += e.path().string().ends_with("_sharp.fits");
        return n;
    }
};

// 2000 x 2001 pixels: above the 3,999,999 of a large image.
constexpr int32_t kLargeW = 2000, kLargeH = 2001;

void Window::EnhancedLargeStack(int32_t& Field, int32_t Value) {
    Start(kLargeW, kLargeH);
    Field = Value;
    Tick();
    Job->Finish();
    Tick();
    ASSERT_EQ(F().StackView.Data[0], 60001);
}

} // namespace

TEST(EnhanceControl, SmallStackIsEnhancedAtOnceAndSwitchingOffPutsTheRawStackBack) {
    Window w;
    w.Start(120, 90);
    w.Enh->Fields.Sharp0 = 20;
    w.Enh->Fields.PlanetRGB = true; // a mono stack: only the sharpening acts
    w.Tick();
    ASSERT_TRUE(w.F().StackEnhanced);
    TEnhanceSettings s;
    w.Enh->GetEnhanceSettings(s);
    EXPECT_EQ(s.Sharpen0, 2.0);
    TQXFrame want;
    TEnhanceInfo info;
    EnhanceFrame(info, w.F().StackRaw, want, s);
    EXPECT_TRUE(SameSamples(w.F().StackView, want));
    EXPECT_FALSE(SameSamples(w.F().StackView, w.F().StackRaw));
    EXPECT_EQ(w.Preview.Shown, &w.F().StackView);
    EXPECT_EQ(w.Job->Submits, 0);

    w.Enh->Fields = TEnhanceFields();
    w.Enh->EnhanceChange();
    EXPECT_FALSE(w.F().StackEnhanced);
    EXPECT_TRUE(SameSamples(w.F().StackView, w.F().StackRaw));
    EXPECT_FALSE(w.Enh->StackEnhanceInfo().Found);
    EXPECT_EQ(w.EHost.Pushes, std::vector<int64_t>{TEnhanceControl::kUndoIntervalMs});
    // The camera's own frame was never touched.
    EXPECT_EQ(w.Preview.Display.Data, std::vector<uint16_t>(48, 500));
}

TEST(EnhanceControl, SliderBurstOverALargeStackSubmitsOnceAndShowsOnlyTheLatestSettings) {
    Window w;
    w.Start(kLargeW, kLargeH);
    w.Enh->Fields.Sharp0 = 10;
    w.Tick();
    // The raw stack is shown until the first enhanced result arrives.
    ASSERT_EQ(w.Job->Submits, 1);
    EXPECT_EQ(w.F().StackView.Data[0], 1);
    EXPECT_EQ(w.Preview.Shown, &w.F().StackView);
    const int showsBefore = w.Preview.Shows;

    for (const int32_t pos : {20, 27, 35}) {
        w.Enh->Fields.Sharp0 = pos;
        w.Enh->EnhanceChange();
    }
    EXPECT_EQ(w.Job->Submits, 1);
    EXPECT_TRUE(w.Enh->EnhancePending());
    EXPECT_EQ(w.EHost.Pushes.size(), 3u);

    // A newer stack result waits in the stacker while the job works.
    w.Stacker->ResultW = kLargeW;
    w.Stacker->ResultH = kLargeH;
    w.Tick();
    EXPECT_EQ(w.Stacker->ResultW, kLargeW);

    // The outdated result is thrown away and the latest settings go to the job.
    w.Job->Finish();
    w.Tick();
    EXPECT_EQ(w.F().StackView.Data[0], 1);
    EXPECT_EQ(w.Preview.Shows, showsBefore);
    ASSERT_EQ(w.Job->Submits, 2);
    EXPECT_EQ(w.Job->Last.Sharpen0, 3.5);
    EXPECT_FALSE(w.Enh->EnhancePending());
    EXPECT_EQ(w.Job->Tag, 2 * w.Enh->EnhanceSeq());

    w.Job->Finish();
    w.Stack.PollEnhanceJob();
    EXPECT_EQ(w.F().StackView.Data[0], 60002);
    EXPECT_EQ(w.Preview.Shows, showsBefore + 1);
    EXPECT_TRUE(w.Enh->ColorShifts().Valid);
    EXPECT_EQ(w.Enh->ColorShifts().RX, 0.25);
}

TEST(EnhanceControl, SwitchingOffWhileTheJobWorksShowsTheRawStackAndDropsTheLateResult) {
    Window w;
    w.EnhancedLargeStack(w.Enh->Fields.Halo, 40);
    w.Enh->Fields.Halo = 55;
    w.Enh->EnhanceChange();
    ASSERT_TRUE(w.Job->Busy);
    w.Enh->Fields.Halo = 0;
    w.Enh->EnhanceChange();
    EXPECT_EQ(w.F().StackView.Data[0], 1); // the raw stack, at once
    EXPECT_FALSE(w.F().StackEnhanced);
    w.Job->Finish();
    w.Tick();
    EXPECT_EQ(w.F().StackView.Data[0], 1);
    EXPECT_GE(w.Job->Discards, 1);
}

TEST(EnhanceControl, SavingRightAfterAChangeWaitsForTheMatchingEnhancedFrame) {
    Window w;
    w.EnhancedLargeStack(w.Enh->Fields.Sharp1, 15);

    // Two quick changes: the second is deferred, so the wait takes both passes: the first throws
    // the result of 3.0 away and submits 4.5, the second waits for that one.
    w.Enh->Fields.Sharp1 = 30;
    w.Enh->EnhanceChange();
    w.Enh->Fields.Sharp1 = 45;
    w.Enh->EnhanceChange();
    ASSERT_TRUE(w.Enh->EnhancePending());
    w.Clock->Delay = 500;
    const int64_t start = w.Clock->Now;
    w.Stack.StackSaveClick();
    EXPECT_EQ(w.Job->Submits, 3);
    EXPECT_EQ(w.Job->Last.Sharpen1, 4.5);
    EXPECT_EQ(w.F().StackView.Data[0], 60003);
    EXPECT_EQ(w.EHost.Hourglass, 0);
    EXPECT_EQ(w.EHost.HourglassOn, 2);
    EXPECT_GE(w.Clock->Now - start, 1000);
    EXPECT_LT(w.Clock->Now - start, TEnhanceControl::kWaitLimitMs);
    // The raw stack and its matching enhanced version are written.
    EXPECT_FALSE(w.Stacker->Saved.empty());
    EXPECT_EQ(w.SharpFiles(), 1u);
}

TEST(EnhanceControl, AWaitThatRunsOutOfTimeSavesTheRawStackAndLeavesTheEnhancedVersionOut) {
    Window w;
    w.EnhancedLargeStack(w.Enh->Fields.Sharp0, 50);
    w.Enh->Fields.Sharp0 = 60;
    w.Enh->EnhanceChange(); // this one never ends by itself
    ASSERT_TRUE(w.Job->Busy);
    const int64_t start = w.Clock->Now;
    w.Stack.StackSaveClick();
    const int64_t waited = w.Clock->Now - start;
    EXPECT_GE(waited, TEnhanceControl::kWaitLimitMs);
    EXPECT_LE(waited, TEnhanceControl::kWaitLimitMs + TEnhanceControl::kWaitStepMs);
    EXPECT_EQ(w.EHost.Hourglass, 0);
    EXPECT_TRUE(w.Host.Logged("The enhancement did not finish within 120 s – the raw stack is used and the "
                              "enhanced version is left out."));
    EXPECT_FALSE(w.Stacker->Saved.empty()); // the raw stack is written
    EXPECT_EQ(w.SharpFiles(), 0u);          // the outdated enhancement is not
    EXPECT_EQ(w.F().StackView.Data[0], 1);  // an export now takes the raw stack too

    // The next tick takes the late result, which belongs to the current settings.
    w.Job->Finish();
    w.Stack.PollEnhanceJob();
    EXPECT_TRUE(w.Enh->IsActive());
    EXPECT_EQ(w.F().StackView.Data[0], 60002);
}

TEST(EnhanceControl, FileStackResultsAreShownNeverCopiedIntoTheCameraFrame) {
    Window w;
    auto& f = w.F();
    f.FilesRaw.SetSize(100, 80, 3);
    // Red and blue hold no light, so the colours cannot be aligned.
    for (size_t i = 0; i < size_t(f.FilesRaw.PixelCount()); ++i) {
        f.FilesRaw.Data[i * 3] = f.FilesRaw.Data[i * 3 + 2] = 0;
        f.FilesRaw.Data[i * 3 + 1] = uint16_t(800 + (i * 31) % 300);
    }
    w.Enh->Fields.PlanetRGB = true;
    w.Enh->Fields.Sharp0 = 5;
    w.Enh->EnhanceNewFileStack();
    EXPECT_TRUE(
        w.Host.Logged("Stack from files: colors could not be aligned (shift over 10 px), left as they are."));
    EXPECT_TRUE(w.Enh->FilesAlignLogged());
    EXPECT_FALSE(SameSamples(f.FilesView, f.FilesRaw));

    // A change while the camera runs enhances but leaves the preview to the camera.
    w.EHost.Running = true;
    w.Enh->Fields.Sharp0 = 9;
    w.Enh->EnhanceChange();
    EXPECT_EQ(w.Preview.Shows, 0);
    w.EHost.Running = false;
    w.Enh->Fields.Sharp0 = 12;
    w.Enh->EnhanceChange();
    EXPECT_EQ(w.Preview.Shown, &f.FilesView);
    EXPECT_EQ(w.Preview.Display.Data, std::vector<uint16_t>(48, 500));
    EXPECT_EQ(w.Host.Lines.size(), 1u); // the alignment is logged again only when switched on
}

TEST(EnhanceControl, LargeFileStackGoesToTheJobAndAFailureIsLoggedWithTheFrameKept) {
    Window w;
    auto& f = w.F();
    f.FilesRaw.SetSize(kLargeW, kLargeH, 1);
    std::fill(f.FilesRaw.Data.begin(), f.FilesRaw.Data.begin() + kLargeW * kLargeH, uint16_t(300));
    w.Enh->Fields.Sharp0 = 10;
    w.Enh->EnhanceNewFileStack();
    ASSERT_EQ(w.Job->Submits, 1);
    EXPECT_EQ(w.Job->Tag % 2, 1);
    EXPECT_EQ(f.FilesView.Data[0], 300); // the raw stack until the enhanced one arrives
    w.Job->Finish("out of memory");
    w.Stack.PollEnhanceJob();
    EXPECT_TRUE(w.Host.Logged("Enhancement (Enhance tab) failed: out of memory"));
    EXPECT_EQ(f.FilesView.Data[0], 300);

    w.Enh->Fields.Sharp0 = 20;
    w.Enh->EnhanceChange();
    w.Job->Finish();
    w.Stack.PollEnhanceJob();
    EXPECT_EQ(f.FilesView.Data[0], 60002);
    EXPECT_EQ(w.Preview.Shown, &f.FilesView);
    EXPECT_EQ(w.Preview.Display.Data, std::vector<uint16_t>(48, 500));
}

TEST(EnhanceControl, ChangesWithoutAStackOrAFileResultOnlyPushAViewUndoEntry) {
    Window w;
    w.Enh->ControlsExist = false;
    w.Enh->Fields.Sharp0 = 40;
    w.Enh->EnhanceChange();
    EXPECT_TRUE(w.EHost.Pushes.empty()); // not before the section's controls exist
    w.Enh->ControlsExist = true;
    w.Enh->EnhanceChange();
    EXPECT_EQ(w.EHost.Pushes.size(), 1u);
    EXPECT_EQ(w.Job->Submits, 0);
    EXPECT_EQ(w.Preview.Shows, 0);
    EXPECT_EQ(w.F().StackView.Width, 0);
    // Nothing to wait for either.
    const int64_t t = w.Clock->Now;
    w.Enh->WaitForEnhancement();
    EXPECT_EQ(w.Clock->Now, t);
    EXPECT_EQ(w.EHost.HourglassOn, 0);
}

TEST(EnhanceControl, EnhanceStateTextRoundTripsAndBadTextsKeepTheControls) {
    Window w;
    TEnhanceFields& f = w.Enh->Fields;
    f = {12, 0, 55, true, 0.5, -1.2, 0, 10, 30};
    const std::string text = w.Enh->EnhanceStateText();
    EXPECT_EQ(text, "12;0;55;30;1;0.5;-1.2;0;10");
    w.Enh->Fields = TEnhanceFields();
    w.Enh->ApplyEnhanceStateText(text);
    EXPECT_EQ(f, (TEnhanceFields{12, 0, 55, true, 0.5, -1.2, 0, 10, 30}));

    w.Enh->ApplyEnhanceStateText("1;2;3;4;1;5;6;7"); // eight parts: left alone
    EXPECT_EQ(f.Sharp0, 12);
    w.Enh->ApplyEnhanceStateText("x;;300;-5;0;abc;2.25;-99;0,5");
    EXPECT_EQ(f.Sharp0, 12);     // unreadable: kept
    EXPECT_EQ(f.Sharp1, 0);      // empty: kept
    EXPECT_EQ(f.Sharp2, 100);    // clamped to the slider
    EXPECT_EQ(f.Halo, 0);        // clamped to the slider
    EXPECT_FALSE(f.PlanetRGB);   // "0"
    EXPECT_EQ(f.ShiftRX, 0.5);   // kept
    EXPECT_EQ(f.ShiftRY, 2.3);   // rounded to the spin's step
    EXPECT_EQ(f.ShiftBX, -10.0); // clamped
    EXPECT_EQ(f.ShiftBY, 10.0);  // a comma is not the invariant separator: kept
}

TEST(EnhanceControlThreads, ALargeStackIsEnhancedOnTheJobsThreadAndASaveWaitsForIt) {
    Window w;
    // The real job with its thread, and the real clock: the save waits for the real enhancement.
    w.Enh = std::make_unique<TEnhanceControl>(w.Stack, w.EHost, MakeEnhanceJobSlot());
    w.Enh->ControlsExist = true;
    w.Stack.Links.Enhance = w.Enh.get();
    w.Start(kLargeW, kLargeH);
    w.Enh->Fields.Sharp0 = 10;
    w.Tick();
    ASSERT_TRUE(w.F().StackEnhanced);
    w.Enh->Fields.Sharp0 = 25;
    w.Enh->EnhanceChange(); // deferred or submitted, depending on how far the first one got
    w.Stack.StackSaveClick();
    TEnhanceSettings s;
    w.Enh->GetEnhanceSettings(s);
    TQXFrame want;
    TEnhanceInfo info;
    EnhanceFrame(info, w.F().StackRaw, want, s);
    EXPECT_TRUE(SameSamples(w.F().StackView, want));
    EXPECT_EQ(w.SharpFiles(), 1u);
    EXPECT_TRUE(w.Enh->IsJobIdle());
    w.Stack.StopStack();
}
