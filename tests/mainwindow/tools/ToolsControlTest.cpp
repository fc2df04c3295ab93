// The tools' host and callbacks over the main controller: the sensor analysis's start check in
// its order, the exposure clamp, the dialog opened from "-sensor" once the camera is ready, the
// filter focus offset, the camera for autofocus, the refine request, the optics, the focal
// length, the GUI scale and the user guide; and a whole photon-transfer run through the real
// camera worker and the simulator on one clock of virtual time.
#include <gtest/gtest.h>

#include <fstream>

#include "MainTestSupport.h"
#include "TestSupport.h"
#include "ToolsFixtures.h"
#include "analysis/uSensorDlgModel.h"
#include "sim/uSimCamera.h"
#include "tools/uToolsControl.h"
#include "uAstroMath.h"
#include "uGainModel.h"
#include "uIniFiles.h"
#include "uTranslate.h"

using maintest::TickUntil;
using namespace toolstest;

namespace {

// The dialog as the window would build it, over the widget-free dialog model.
class TModelDialog : public TSensorDialogLink {
public:
    explicit TModelDialog(capture::TSensorHost& Host) : Model(Host) {}
    capture::TSensorDlgModel Model;
    int Shown = 0;
    void Show() override { ++Shown; }
    // The engine moves on only through these ticks; it has no timer of its own here.
    void Tick() override { Model.Tick(); }
    void StopAnalysis() override { Model.Stop(); }
    bool AnalysisRunning() override { return Model.Engine().IsRunning(); }
};

// Only Capturing can be set by a test. The rest is inert, and no master is ever reported as
// complete.
class TFakeCapture : public TCaptureSeam {
public:
    void TakeCaptureFolder(const std::string&) override {}
    bool Capturing = false;
    bool IsCapturing() override { return Capturing; }
    void StopCapture() override {}
    void RefreshMeta() override {}
    void UpdateProgress() override {}
    bool MasterComplete() override { return false; }
    void FinishMaster() override {}
    void UpdateCalibrationStatus() override {}
};

// Only Sequence can be set; the solver always reads as idle and annotation as off.
class TFakeAstrometry : public TAstrometrySeam {
public:
    bool Sequence = false;
    bool AnnotateOn() override { return false; }
    bool SolveBusy() override { return false; }
    bool NeedsResolve(int32_t, int32_t) override { return false; }
    void StartAutoSolve() override {}
    void AbortSolve(const std::string&) override {}
    void Tick() override {}
    bool SequenceRunning() override { return Sequence; }
    void StopSequence(const std::string&) override {}
    void SequenceTick() override {}
    void StopGuiding() override {}
    void TakeWcsLog(std::vector<std::string>&) override {}
};

// Only StackView can be set; the steps and status updates do nothing.
class TFakeStacking : public TStackingSeam {
public:
    bool StackView = false;
    bool IsStackViewShown() override { return StackView; }
    void StopStack() override {}
    void UpdateColorStackStatus() override {}
    void PollEnhanceJob() override {}
    void StackViewStep() override {}
    void UpdateStackStatus() override {}
    void FileStackSteps() override {}
};

// A recording stand-in for the astrometry panel.
class TRecordingSolve : public TSolveLink {
public:
    bool Busy = false;
    // Each entry holds RA, Dec and the SlewFirst flag stored as 1.0 or 0.0.
    std::vector<std::array<double, 3>> GoTos;
    bool IsBusy() override { return Busy; }
    void StartGoToCenter(double RA, double Dec, bool SlewFirst) override {
        GoTos.push_back({RA, Dec, SlewFirst ? 1.0 : 0.0});
    }
};

// The order of the members matters: Dir and Clock come first because the link factory, the
// controller and the tools are built from them, and Tools follows C because it takes a reference
// to it. Destruction runs backwards, so Tools goes before the controller. Links, C and Tools share
// the one clock, so time passes equally for all of them.
struct Rig {
    zorvtest::TempDir Dir;
    std::shared_ptr<TJumpClock> Clock = std::make_shared<TJumpClock>();
    maintest::TRecordingView View;
    TWorkerCameraLinkFactory Links{Clock};
    TMainController C{View, Links, Dir.file("ZorvCapture.cfg"), {}, Clock};
    TToolsControl Tools{C, View, Clock};
    TFakeCapture Capture;
    TFakeAstrometry Astrometry;
    TFakeStacking Stacking;
    // Borrowed from the unique_ptr given to the tools; it must not be used after the dialog has
    // been freed.
    TModelDialog* Dialog = nullptr;
    // The count before this test begins. The destructor compares with it rather than with 0, so
    // workers parked by earlier tests do not fail this one.
    size_t Parked = ParkedCameraWorkers().Count();

    Rig() {
        // Set before FormCreate, so that what the controller looks up at its start is found in the
        // temporary folder. The last argument replaces a value left by an earlier rig.
        setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1);
        // All seams are attached before FormCreate, so none is null from the first call on.
        C.Seams.Analyses = &Tools;
        C.Seams.Capture = &Capture;
        C.Seams.Astrometry = &Astrometry;
        C.Seams.Stacking = &Stacking;
        Tools.MakeSensorDialog = [this](capture::TSensorHost& H) {
            auto d = std::make_unique<TModelDialog>(H);
            // The plain pointer is taken before ownership moves to the caller with the return.
            Dialog = d.get();
            return d;
        };
        C.FormCreate();
    }
    ~Rig() {
        // The analysis goes first: its dialog works through a host that reaches the camera, which
        // FormDestroy then takes down.
        Tools.FreeSensorAnalysis();
        C.FormDestroy();
        // Every worker ended within its stop time; none is left running into the next test.
        EXPECT_EQ(ParkedCameraWorkers().Count(), Parked);
    }
    // Takes over the camera, then runs the controller's ticks until the connection is reported,
    // because the worker connects in the background. False means that this did not happen within
    // the limit of 60000 ms.
    bool Connect(std::unique_ptr<TAstroCamera> Camera) {
        C.AttachCamera(std::move(Camera));
        return TickUntil(
            C, [&] { return C.FCamConnected; }, 60000);
    }
    std::string Refusal() {
        // Starts as "x", so an empty result proves that CanStart cleared the text and did not
        // merely leave it alone.
        std::string reason = "x";
        // Must come before SensorHost() is used, since opening the dialog is what sets up the
        // host.
        Tools.ShowSensorAnalysis();
        Tools.SensorHost()->CanStart(reason);
        return reason;
    }
};

} // namespace

TEST(ToolsControl, SensorStartCheckInItsOrder) {
    Rig r;
    EXPECT_EQ(r.Refusal(), "Connect a camera.");
    ASSERT_TRUE(r.Connect(std::make_unique<TClockedSim>(false, r.Clock)));
    // The hooks read these flags by reference, so clearing one takes effect at the next check.
    bool master = true, stacker = true, calibration = true;
    r.Tools.MasterBuilding = [&] { return master; };
    r.Tools.StackerRuns = [&] { return stacker; };
    r.Tools.CalibrationOn = [&] { return calibration; };
    TImagingControl& video = r.C.FImaging.FImaging.VideoCheck;
    video.Present = true;
    video.Checked = true;
    r.Capture.Capturing = true;
    r.Astrometry.Sequence = true;
    // Each cause removed in turn uncovers the next one.
    const std::vector<std::pair<std::string, std::function<void()>>> order = {
        {"Turn off the video stream in the Imaging section.", [&] { video.Checked = false; }},
        {"Capture is running – stop it first.", [&] { r.Capture.Capturing = false; }},
        {"A master is being created – wait until it is finished.", [&] { master = false; }},
        {"A sequence is running – stop it first.", [&] { r.Astrometry.Sequence = false; }},
        {"Live stack is running – stop it first.", [&] { stacker = false; }},
        {"Turn off dark/flat calibration: raw data are measured.", [&] { calibration = false; }},
        {"", nullptr}};
    for (const auto& [text, clear] : order) {
        // All later causes still hold at each step, so the text also proves the order: once the
        // video stream is off, five causes remain and the running capture is named first.
        EXPECT_EQ(r.Refusal(), text);
        // The last row has no action; an empty std::function tests as false and is skipped.
        if (clear) clear();
    }
    std::string reason = "x";
    EXPECT_TRUE(r.Tools.SensorHost()->CanStart(reason));
    EXPECT_TRUE(reason.empty());
}

TEST(ToolsControl, ClampExposureFollowsTheCamera) {
    Rig r;
    r.Tools.ShowSensorAnalysis();
    TMainSensorHost& h = *r.Tools.SensorHost();
    // Without a camera there are no limits to apply, so even a value below the camera's minimum
    // comes back unchanged.
    EXPECT_EQ(h.ClampExposure(0.00001), 0.00001);
    // Without a worker nothing reaches a camera and nothing breaks.
    h.SetFrameBudget(1);
    h.StartCamera();
    h.AddSink(nullptr);
    h.RemoveSink(nullptr);
    EXPECT_FALSE(h.IsCameraRunning());
    ASSERT_TRUE(r.Connect(std::make_unique<TClockedSim>(false, r.Clock)));
    // Now the connected camera's range applies: 0.00001 is raised to 0.0001, 5000 is cut to 600,
    // and 2.5 lies inside and stays.
    EXPECT_EQ(h.ClampExposure(0.00001), 0.0001);
    EXPECT_EQ(h.ClampExposure(5000), 600);
    EXPECT_EQ(h.ClampExposure(2.5), 2.5);
    EXPECT_EQ(h.TickMs(), r.Clock->Tick());
}

TEST(ToolsControl, SensorDialogFromTheCommandLineWaitsForTheCamera) {
    Rig r;
    r.C.FRequests.Sensor = true;
    // The argument says whether the camera is ready. With false the request has to stay set,
    // otherwise the dialog would never open later.
    r.Tools.SensorRequestStep(false);
    EXPECT_EQ(r.Dialog, nullptr);
    EXPECT_TRUE(r.C.FRequests.Sensor);
    r.Tools.SensorRequestStep(true);
    ASSERT_NE(r.Dialog, nullptr);
    EXPECT_EQ(r.Dialog->Shown, 1);
    // The request is used up by the opening, so later steps do not open the dialog again.
    EXPECT_FALSE(r.C.FRequests.Sensor);
    TModelDialog* first = r.Dialog;
    r.Tools.ShowSensorAnalysis(); // the same dialog again
    EXPECT_EQ(r.Dialog, first);
    EXPECT_EQ(first->Shown, 2);
    // An open dialog alone does not block a master; only a running analysis does.
    EXPECT_EQ(r.Tools.MasterRefusal(), "");
}

TEST(ToolsControl, FilterFocusOffset) {
    Rig r;
    std::vector<int32_t> moves;
    bool shift = true, connected = true, af = false;
    // The move is the new filter's offset minus the old one's: 0 to 1 gives 100 - 120 = -20, 1 to
    // 2 gives +20, and 0 to 2 gives 0, for which the focuser is not moved at all.
    const int32_t offsets[3] = {120, 100, 120};
    r.Tools.Devices.ShiftOnFilterChange = [&] { return shift; };
    r.Tools.Devices.FocuserConnected = [&] { return connected; };
    r.Tools.Devices.AutofocusRuns = [&] { return af; };
    r.Tools.Devices.FilterFocusOffset = [&](int32_t S) { return S >= 0 && S < 3 ? offsets[S] : 0; };
    r.Tools.Devices.MoveFocuser = [&](int32_t N) { moves.push_back(N); };
    r.Tools.ApplyFilterFocusOffset(0, 1);
    r.Tools.ApplyFilterFocusOffset(1, 2);
    r.Tools.ApplyFilterFocusOffset(0, 2); // equal offsets
    EXPECT_EQ(moves, (std::vector<int32_t>{-20, 20}));
    EXPECT_GE(r.View.LineOf("Filter focus offset: focuser -20 steps"), 0) << r.View.All();
    EXPECT_GE(r.View.LineOf("Filter focus offset: focuser +20 steps"), 0);
    // Switches off one condition at a time and restores it, so each is shown to block the move by
    // itself. After the loop both are on again, which leaves the running autofocus as the only
    // obstacle in the last check.
    for (auto off : {&shift, &connected}) {
        *off = false;
        r.Tools.ApplyFilterFocusOffset(0, 1);
        *off = true;
    }
    af = true;
    r.Tools.ApplyFilterFocusOffset(0, 1);
    EXPECT_EQ(moves.size(), 2u);
}

TEST(ToolsControl, CameraForAutofocusRefineAndOptics) {
    Rig r;
    TRecordingSolve solve;
    r.Tools.Solve = &solve;
    r.Tools.FocalLength = [] { return 800.0; };
    EXPECT_FALSE(r.Tools.AutofocusStartCamera());
    // Preset to -1 so that both outputs are seen to be written: without a camera the pixel size
    // becomes 0, while the focal length still comes from its hook.
    double px = -1, fl = -1;
    r.Tools.GetPixelSizeAndFocal(px, fl);
    EXPECT_EQ(px, 0);
    EXPECT_EQ(fl, 800);
    r.Tools.MountRefinePosition(5.5, 20);
    ASSERT_EQ(r.View.Dialogs.size(), 1u);
    EXPECT_EQ(r.View.Dialogs[0].Text,
              "Connect a camera – the position is determined by plate solving a frame.");

    ASSERT_TRUE(r.Connect(std::make_unique<TClockedSim>(false, r.Clock)));
    // Stopped on purpose, so that the running state below can only come from AutofocusStartCamera.
    r.C.FCamWorker->SetRunning(false);
    r.Stacking.StackView = true;
    EXPECT_TRUE(r.Tools.AutofocusStartCamera());
    EXPECT_TRUE(r.C.FCamWorker->IsRunning());
    // A shown stack view does not stop the autofocus; it only leaves a note in the log.
    EXPECT_GE(r.View.LineOf("Autofocus: the stack view is on – live frames are measured"), 0);
    r.Tools.GetPixelSizeAndFocal(px, fl);
    EXPECT_EQ(px, r.C.CameraSnapshot().Info.PixelSizeX);
    EXPECT_GT(px, 0);

    solve.Busy = true;
    r.Tools.MountRefinePosition(5.5, 20);
    ASSERT_EQ(r.View.Dialogs.size(), 2u);
    EXPECT_EQ(r.View.Dialogs[1].Text, "Astrometry is busy right now (Astrometry panel – Abort).");
    solve.Busy = false;
    r.Tools.MountRefinePosition(5.5, 20);
    ASSERT_EQ(solve.GoTos.size(), 1u);
    double ra = 5.5, dec = 20;
    // The mount's position refers to the equinox of the date, while the solver is given J2000, so
    // the expected values go through the same conversion, which changes its arguments in place.
    // The clock moves on slightly between the two conversions, but precession in that time is far
    // below 1e-9.
    PrecessNowToJ2000(ra, dec);
    EXPECT_NEAR(solve.GoTos[0][0], ra, 1e-9);
    EXPECT_NEAR(solve.GoTos[0][1], dec, 1e-9);
    // The refinement asks for the slew before the solving.
    EXPECT_EQ(solve.GoTos[0][2], 1.0);
    EXPECT_GT(std::fabs(ra - 5.5), 1e-4); // the date's equinox is not J2000's

    // The simulator's mask row follows the camera.
    r.Tools.UpdateSimMaskVisibility();
    EXPECT_TRUE(r.Tools.Collim.Faces().MaskVisible);
    // With the simulator gone its mask row has to disappear at the next update.
    r.C.CloseCamera();
    r.Tools.UpdateSimMaskVisibility();
    EXPECT_FALSE(r.Tools.Collim.Faces().MaskVisible);
}

TEST(ToolsControl, FocalLengthGuiScaleAndUserGuide) {
    Rig r;
    int repaints = 0;
    r.Tools.RepaintPreview = [&] { ++repaints; };
    r.Tools.FocalChange(900, false);
    r.Tools.FocalChange(1000, true);
    // Both changes repaint at once, with either value of the flag; the settings file is read only
    // after the call with true.
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(TQxMemIniFile(r.C.SettingsFile()).ReadInteger("View", "FocalLength", -1), 1000);

    // The scale at start: default, clamped, the fonts' pixel height, the font fit.
    const std::string file = r.C.SettingsFile();
    TGuiScaleSetup s = TToolsControl::LoadGuiScale(file, 96, 1.0);
    EXPECT_EQ(s.ScalePercent, 100);
    EXPECT_EQ(s.FontPixelHeight, 0);
    // The stored scale is clamped to 75 to 200, so 300 becomes 200 and 50 becomes 75. The heights
    // follow 12 px x Ppi / 96 x scale: 12 x 1.5 x 2 = 36 for the second row and 12 x 0.75 = 9 for
    // the third. The font fit stays out of the height, and a fit of 1.02 is treated as 100.
    const struct {
        int32_t Stored, Ppi;
        double Fit;
        int32_t Scale, FontFit, Height;
    } cases[] = {{150, 96, 1.02, 150, 100, 18}, {300, 144, 1.10, 200, 110, 36}, {50, 96, 1.0, 75, 100, 9}};
    for (const auto& c : cases) {
        {
            // The inner block ends the ini object before LoadGuiScale opens the same file.
            TQxIniFile ini(file);
            ini.WriteInteger("View", "GuiScale", c.Stored);
        }
        s = TToolsControl::LoadGuiScale(file, c.Ppi, c.Fit);
        EXPECT_EQ(s.ScalePercent, c.Scale) << c.Stored;
        EXPECT_EQ(s.FontFitPercent, c.FontFit);
        EXPECT_EQ(s.FontPixelHeight, c.Height);
    }
    {
        TQxIniFile ini(file);
        // The loop above left 50 in the file; the input box below has to start from 100.
        ini.WriteInteger("View", "GuiScale", 100);
    }
    std::string answer;
    bool ok = true;
    std::string prompt;
    // V comes in with the stored scale and goes out with the answer; returning false stands for a
    // cancelled box.
    r.Tools.InputQuery = [&](const std::string&, const std::string& P, std::string& V) {
        prompt = P;
        EXPECT_EQ(V, "100");
        V = answer;
        return ok;
    };
    // One case each for out of range, not a number, empty and not whole. All get the same message,
    // and the stored 100 has to survive them.
    for (const char* bad : {"250", "abc", "", "12.5"}) {
        answer = bad;
        r.Tools.AskGuiScale();
        ASSERT_FALSE(r.View.Dialogs.empty());
        EXPECT_EQ(r.View.Dialogs.back().Text, "Enter a whole number from 75 to 200.") << bad;
    }
    EXPECT_EQ(prompt, "Scale in percent (75–200), applies after restarting the program:");
    EXPECT_EQ(TQxMemIniFile(file).ReadInteger("View", "GuiScale", -1), 100);
    // The answer is valid this time, so only the cancelling can keep it from being stored.
    ok = false;
    answer = "120";
    r.Tools.AskGuiScale();
    EXPECT_EQ(TQxMemIniFile(file).ReadInteger("View", "GuiScale", -1), 100);
    ok = true;
    // Blanks around the number are accepted.
    answer = " 120 ";
    r.Tools.AskGuiScale();
    EXPECT_EQ(TQxMemIniFile(file).ReadInteger("View", "GuiScale", -1), 120);
    EXPECT_GE(r.View.LineOf("GUI scale 120 % – applies after restarting the program."), 0) << r.View.All();

    // The user guide: missing, no viewer, opened; the German one when it is there.
    const std::string help = r.Dir.file("Help") + "/";
    std::filesystem::create_directories(help);
    r.Tools.HelpFolder = [&] { return help; };
    std::vector<std::string> opened;
    bool viewer = false;
    // The path is recorded even when no viewer is found, so opened also holds the failed attempt.
    r.Tools.OpenDocument = [&](const std::string& P) {
        opened.push_back(P);
        return viewer;
    };
    const std::string guide = help + "ZorvCapture-UserGuide.pdf";
    const size_t dialogs = r.View.Dialogs.size();
    r.Tools.OpenUserGuide();
    ASSERT_EQ(r.View.Dialogs.size(), dialogs + 1);
    EXPECT_EQ(r.View.Dialogs.back().Text, "User guide not found:\r\n" + guide);
    // The header alone is enough here, because nothing in this test reads the file's contents.
    std::ofstream(guide) << "%PDF-1.4\n";
    r.Tools.OpenUserGuide();
    ASSERT_EQ(r.View.Dialogs.size(), dialogs + 2);
    EXPECT_EQ(r.View.Dialogs.back().Text, "No program for opening PDF files is set up:\r\n" + guide);
    viewer = true;
    r.Tools.OpenUserGuide();
    EXPECT_EQ(r.View.Dialogs.size(), dialogs + 2);
    EXPECT_EQ(opened.back(), guide);
    // The language holds for the whole process. With German set but no German guide in the folder,
    // the path falls back to the English one.
    SetLanguage("de", "ZorvCapture", "");
    EXPECT_EQ(r.Tools.UserGuidePath(), guide);
    std::ofstream(help + "ZorvCapture-UserGuide-de.pdf") << "%PDF-1.4\n";
    EXPECT_EQ(r.Tools.UserGuidePath(), help + "ZorvCapture-UserGuide-de.pdf");
    // Set back for the tests that follow; the choice of the guide depends on it, even though the
    // German file now exists.
    SetLanguage("en", "ZorvCapture", "");
    EXPECT_EQ(r.Tools.UserGuidePath(), guide);
}

TEST(ToolsControl, PhotonTransferThroughTheCameraWorker) {
    Rig r;
    // A mask left over from another test would put its pattern into the frames, and the analysis
    // needs an evenly lit field.
    SimMaskKind.store(0);
    ASSERT_TRUE(r.Connect(std::make_unique<TFlatPanelSim>(false, r.Clock)));
    r.Tools.ShowSensorAnalysis();
    ASSERT_NE(r.Dialog, nullptr);
    capture::TSensorDlgModel& m = r.Dialog->Model;
    // Start returns the reason for a refusal, so an empty text means that the run has begun. The
    // 200 is the gain, and the expected values below are computed for it.
    ASSERT_EQ(m.Start("200"), "");
    // A master can not be started while the analysis runs.
    EXPECT_EQ(r.Tools.MasterRefusal(), "Sensor analysis is running – stop it first.");
    const bool done = TickUntil(
        r.C,
        [&] {
            // Plays the user: when the engine waits and the Go button is offered, it is pressed.
            // Without this the run would stand still until the limit.
            if (m.Buttons().Go && m.Engine().State() == capture::TSensorEngine::sWaitUser) m.Go();
            // A pause also ends the loop, so a run that stops on a problem fails at once in the
            // check of the final state, with its text, and not only after the limit.
            return m.Engine().State() == capture::TSensorEngine::sFinished ||
                   m.Engine().State() == capture::TSensorEngine::sPaused;
        },
        // The analysis advances with the ticks of this loop, each a short real sleep that a
        // loaded machine ends late (20 s idle, up to 240 s beside a full load): the limit only
        // stops a hang, within CTest's 600 s.
        540000);
    ASSERT_TRUE(done) << m.StateText();
    ASSERT_EQ(m.Engine().State(), capture::TSensorEngine::sFinished) << m.StateText() << r.View.All();
    const capture::TSensorResult& res = m.Engine().Results().at(0);
    ASSERT_TRUE(res.Valid) << res.Message;
    const TGainModel model = DefaultGainModel();
    // The model gives the electrons per ADU at gain 0; dividing by the gain factor gives the value
    // at gain 200. All comparisons are made as ratios, so the tolerances are relative.
    const double e = model.EPerAduAt0 / GainFactor(model, 200);
    EXPECT_NEAR(res.EPerAdu / e, 1, 0.02);
    // The simulator draws its noise from a table that restarts at a random point every 262144
    // samples; now and then the two frames of the dark pair share a stretch of it, which lowers
    // the read noise of one run by up to a seventh. The engine's own tests hold it to 3 %.
    EXPECT_NEAR(res.ReadNoiseE / ReadNoiseAtGain(model, 200), 1, 0.15);
    // The full well is the usable range of 65535 - 500 = 65035 ADU times the electrons per ADU.
    EXPECT_NEAR(res.FullWellE / ((65535 - 500) * e), 1, 0.02);
    EXPECT_GT(res.R2, 0.999);
    // The refusal seen at the start is lifted as soon as the run has finished.
    EXPECT_EQ(r.Tools.MasterRefusal(), "");
    EXPECT_GE(r.View.LineOf("Analysis finished."), 0);
    // The camera runs on for the live view.
    EXPECT_TRUE(r.C.FCamWorker->IsRunning());
}

// Help > User guide opens the guide that the build made: a PDF of several pages.
TEST(ToolsControl, UserGuideOpensTheBuiltPdf) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/pdfinfo");
    Rig r;
    // Points at the build's own output folder instead of the rig's temporary one, so the guide has
    // to be built before this test runs.
    const std::string help = ZORV_BINARY_DIR "/programs/Help/";
    r.Tools.HelpFolder = [&] { return help; };
    std::vector<std::string> opened;
    // Only records the path and reports success, so no viewer is started.
    r.Tools.OpenDocument = [&](const std::string& P) {
        opened.push_back(P);
        return true;
    };
    const size_t dialogs = r.View.Dialogs.size();
    r.Tools.OpenUserGuide();
    // No new dialog means that neither of the two messages, guide not found or no program for it,
    // was shown.
    EXPECT_EQ(r.View.Dialogs.size(), dialogs);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], help + "ZorvCapture-UserGuide.pdf");
    std::string out;
    // The exit status has to be 0, so a file that pdfinfo can not read fails here, with its output
    // as the message.
    ASSERT_EQ(zorvtest::RunInDir({"/usr/bin/pdfinfo", opened[0]}, help, 30, out), 0) << out;
    // The blanks after "Title:" belong to the column layout of pdfinfo and have to match exactly.
    EXPECT_NE(out.find("Title:           ZorvCapture User Guide"), std::string::npos) << out;
}
