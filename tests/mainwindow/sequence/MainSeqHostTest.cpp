// The sequencer's host in the window without a display: missing devices answer as not connected
// (guide rates NaN, centring refused with a log line), filters found by name or number, the step
// capture settings by frame type, and a short sequence on the simulated camera in its worker and
// the simulated filter wheel whose two light frames astropy reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "../../astrometry/SolvePanelFixture.h"
#include "../../ui/dialogs/RecordingPrompts.h"
#include "CaptureHostFakes.h"
#include "TestSupport.h"
#include "sequence/uMainSeqHost.h"
#include "sequence/uSeqEngine.h"
#include "sim/uSimCamera.h"
#include "sim/uSimFocuser.h"
#include "uFilterModel.h"

namespace fs = std::filesystem;

namespace {

// A wheel with the simulator's names, connected and at rest.
struct TSimWheel {
    // Prompts stands before Model because members are built in declaration order and Model is
    // handed a reference to it.
    zorvtest::TRecordingPrompts Prompts;
    TFilterModel Model{Prompts};
    TSimWheel() {
        Model.AttachDevice(std::make_unique<capture::TSimFilterWheel>());
        // The wheel reports no slot (below 0) until polling has seen it come to rest, so this
        // polls up to 2000 times with 5 ms pauses, at least 10 s in all. Running out of tries
        // raises nothing here, which is why each test asserts CurrentFilter() >= 0 before using
        // the wheel.
        for (int i = 0; i < 2000 && Model.CurrentFilter() < 0; ++i) {
            Model.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

} // namespace

TEST(MainSeqHost, MissingDevicesAnswerAsNotConnected) {
    TFakeCaptureHost window;
    TMainSeqHost host(TMainSeqParts{&window}, TWorkerClock::Real());
    // Starting from 1 rather than NaN shows that the failed call itself overwrites both values.
    double ra = 1, dec = 1;
    EXPECT_FALSE(host.GetGuideRates(ra, dec));
    EXPECT_TRUE(std::isnan(ra) && std::isnan(dec));
    EXPECT_FALSE(host.GetMountPosition(ra, dec));
    EXPECT_FALSE(host.GetHourAngle(ra));
    EXPECT_TRUE(std::isnan(ra));
    EXPECT_FALSE(host.MountGoTo(10, 20));
    EXPECT_FALSE(host.PulseGuide(0, 100));
    EXPECT_EQ(host.GetFilterPosition(), -1);
    EXPECT_EQ(host.FindFilter("L"), -1);
    EXPECT_FALSE(host.StartAutofocus());
    EXPECT_TRUE(std::isnan(host.GetFocuserTemperature()));
    EXPECT_TRUE(std::isnan(host.GetCameraTemperature()));
    EXPECT_FALSE(host.HasCooler());
    EXPECT_EQ(host.GetImageScale(), 0);
    std::string reason;
    EXPECT_FALSE(host.CheckCaptureReady(reason));
    EXPECT_EQ(reason, "Connect a camera.");
    EXPECT_NE(host.NowMs(), 0);

    // Centring without a mount: refused with a line in the log, no modal message of the panel.
    solvetest::World solve;
    host.Parts.Solve = solve.Panel.get();
    // Emptied so that the count of one below covers the refused centring alone.
    window.LogLines.clear();
    EXPECT_FALSE(host.StartCentering(18.9, 33.0, true));
    EXPECT_FALSE(solve.Panel->IsBusy());
    EXPECT_TRUE(solve.Dialogs.Warnings.empty());
    ASSERT_EQ(window.LogLines.size(), 1u);
    EXPECT_EQ(window.LogLines[0], "Sequence: no mount that can slew – centering is not possible");
}

TEST(MainSeqHost, FiltersByNameOrNumberAndStepSettingsByFrameType) {
    TSimWheel wheel; // L, R, G, B, Ha
    ASSERT_GE(wheel.Model.CurrentFilter(), 0);
    TFakeCaptureHost window;
    TCaptureControl capture(window);
    TMainSeqHost host(TMainSeqParts{&window, &capture, nullptr, nullptr, nullptr, &wheel.Model},
                      TWorkerClock::Real());
    // A number counts slots from 1, so "2" gives index 1, while "0" and "6" fall outside the five
    // slots. Names match without regard to case or surrounding spaces. The whole text must be a
    // name or a number, so "L2" and "2x" find nothing, and neither does an empty text.
    for (auto [name, index] :
         {std::pair{"2", 1}, {" l ", 0}, {"ha", 4}, {"0", -1}, {"6", -1}, {"L2", -1}, {"", -1}, {"2x", -1}}) {
        EXPECT_EQ(host.FindFilter(name), index) << name;
    }

    // The wheel stands at "L" now (slot 0).
    capture.Fields.Folder = "/tmp";
    TSeqOptions options;
    options.Target = "  M57 ";
    TSeqStep step;
    struct TCase {
        TSeqFrameType Type;
        const char* StepFilter;
        const char* ImageType;
        const char* Filter;
    };
    // Nothing turns the wheel in this loop. Light and flat steps record the filter really in
    // place, so the flat asking for "R" still gets "L". Dark and bias steps take the step's own
    // text, "R" or empty, whatever the wheel shows.
    for (const TCase& c : {TCase{sfDark, "", "Dark Frame", ""},
                           {sfBias, "R", "Bias Frame", "R"},
                           {sfLight, "", "Light Frame", "L"},
                           {sfFlat, "R", "Flat Field", "L"}}) {
        step.Type = c.Type;
        step.Filter = c.StepFilter;
        // Fresh settings on every pass, so no value left by the previous case can satisfy a check.
        TCaptureSettings s;
        host.BuildStepSettings(s, step, options);
        EXPECT_EQ(s.Meta.ImageType, c.ImageType);
        EXPECT_EQ(s.Meta.Filter, c.Filter) << c.ImageType;
        EXPECT_EQ(s.Meta.Object, "M57");
        EXPECT_EQ(s.Format, 0);
        EXPECT_EQ(s.LimitKind, 0);
        EXPECT_EQ(s.FileTemplate, options.FileTemplate);
    }
    // A light step without a wheel keeps its own filter name.
    TCaptureSettings s;
    // The step still holds "R" from the loop's last case. With an empty wheel filter name passed
    // in, that text is what reaches the header.
    BuildStepCaptureSettings(s, capture, step, options, "");
    EXPECT_EQ(s.Meta.Filter, "R");
}

TEST(MainSeqHostInterop, TwoLightFramesOnTheSimulatedCameraReachTheirFiles) {
    zorvtest::TempDir tmp;
    TSimWheel wheel;
    ASSERT_GE(wheel.Model.CurrentFilter(), 0);
    auto worker = std::make_unique<TCameraWorker>(std::make_unique<capture::TSimCamera>(false));
    // The link takes over the worker. It is declared before the window and host that use it, so it
    // is destroyed after them.
    TWorkerCameraLink link(std::move(worker));
    for (int i = 0; i < 2000 && !link.GetCameraSnapshot().Valid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(link.GetCameraSnapshot().Valid);

    TFakeCaptureHost window;
    window.Link = &link;
    TCaptureControl capture(window);
    capture.Fields.Folder = tmp.path().string();
    TMainSeqHost host(TMainSeqParts{&window, &capture, nullptr, nullptr, nullptr, &wheel.Model},
                      TWorkerClock::Real());

    TSequence seq;
    TSeqStep step;
    step.Type = sfLight;
    // The wheel rests at "L", so the run has to turn it; a light frame's FILTER comes from the
    // wheel's position, and "R" in the header proves the move.
    step.Filter = "R";
    step.Exposure = 0.2;
    step.Count = 2;
    seq.AddStep(step);
    seq.Options.Target = "M57";
    // Nobody is there to answer a question during the run.
    seq.Options.ConfirmTypeChange = false;
    TSeqEngine engine(host);
    std::string error;
    ASSERT_TRUE(engine.Start(seq, error)) << error;
    // A stalled sequence ends the loop after 90 s and fails on RunStatus instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (engine.IsActive() && std::chrono::steady_clock::now() < deadline) {
        // This loop stands in for the window's timer: the wheel model and the engine advance only
        // when called from here.
        wheel.Model.Poll();
        engine.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    link.SetRunning(false);
    ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText;
    EXPECT_EQ(engine.FramesDone, 2);
    link.StopAndWait();

    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.path().extension() == ".fits") files.push_back(e.path().string());
    // Directory iteration has no guaranteed order.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(window.LogLines);
    const auto r = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
for name in sys.argv[1:]:
    h = fits.getheader(name)
    print(h['IMAGETYP'], h['FILTER'], h['OBJECT'], '%.3f' % h['EXPTIME'])
)",
                                       files);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Both frames share the same header values, so the expected text does not depend on which file
    // comes first.
    EXPECT_EQ(r.output, "Light Frame R M57 0.200\nLight Frame R M57 0.200\n");
    // Searched for anywhere in the name, leaving the rest of the file template free.
    EXPECT_NE(fs::path(files[0]).filename().string().find("M57_Light_R_"), std::string::npos) << files[0];
}
