/*
 * Drives the astrometry panel through solving, centring and polar alignment with a simulated
 * mount, clock, dialogs and solver job, and checks its texts, results and mount commands. A World
 * holds the panel and its fakes; a test typically sets the fakes, starts an action, then lets fake
 * time pass with Run or RunIdle until the panel is idle or in a wanted state. Jobs.Next supplies
 * the solver's answer, often built from the frame's J2000 centre. Mode is 0 when idle, 1 for a
 * single solve, 2 for GoTo and centring, 3 for polar alignment; Phase is 1 while slewing, 2 while
 * awaiting a frame, 3 while solving.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "SolvePanelFixture.h"
#include "uCoreUtils.h"
#include "uIniFiles.h"

using namespace solvetest;

namespace {

// Matches a part of a line, so callers can leave out the variable rest of a message. An empty list
// gives false.
bool Has(const std::vector<std::string>& List, const std::string& Text) {
    for (const auto& l : List)
        if (l.find(Text) != std::string::npos) return true;
    return false;
}

} // namespace

// Follows one preview solve from its refusals to the finished texts: camera check, scale check,
// settle rule, job parameters, then the solution. The order matters, because later steps reuse the
// panel state and the job list left by the earlier ones.
TEST(SolvePanel, PlainSolveTextsAndSettleRule) {
    World w;
    TSolvePanel& p = *w.Panel;
    EXPECT_EQ(p.Status, "Ready.");
    // No camera: ends at once.
    w.Camera = false;
    p.SolvePreview();
    EXPECT_EQ(p.Mode, 0);
    EXPECT_EQ(p.Status, "Camera is not connected.");
    w.Camera = true;
    // A frame of unknown scale is not sent to the solver: the status says what to enter where.
    const struct {
        // Zero stands for unknown. Either missing optics value alone blocks the solve, while the
        // last row shows that a field height of 0.5° makes up for both of them missing.
        double Pix, Focal, Fov;
        const char* Text; // empty: the solve starts
    } scales[] = {
        {3.76, 0, 0,
         "The image scale is unknown, so the frame is not solved: enter the focal length in the Capture "
         "panel, section Preview, \"Focal length [mm]\". Or enter the field height in \"Field [°]\" of this "
         "panel."},
        {0, 500, 0,
         "The image scale is unknown, so the frame is not solved: connect the camera, which reports its "
         "pixel "
         "size (ZorvRidAro: Camera page, \"Pixel size [µm]\"). Or enter the field height in \"Field [°]\" of "
         "this panel."},
        {0, 0, 0.5, ""},
    };
    for (const auto& c : scales) {
        p.OnGetOptics = [&c](double& pix, double& f) { pix = c.Pix, f = c.Focal; };
        p.FovDeg = c.Fov;
        p.SolvePreview();
        TQXFrame any;
        any.SetSize(100, 80, 1);
        // The frame starts at the very tick at which the wait began, which still counts as new.
        // With an earlier tick the last row would be skipped as an old frame and never reach Phase
        // 3.
        any.StartTick = w.Clock.Ms;
        p.SolveFrame(any);
        if (*c.Text) {
            EXPECT_EQ(p.Mode, 0);
            EXPECT_EQ(p.Status, c.Text);
            EXPECT_TRUE(w.Jobs.Params.empty());
        } else {
            EXPECT_EQ(p.Phase, 3) << p.Status;
            p.Abort("by the user");
            // Emptied so that the later check for exactly one job counts just the final solve.
            w.Jobs.Params.clear();
        }
    }
    p.FovDeg = 0;
    // The field from the optics: 3.76 um, 500 mm, 2000 px high.
    p.OnGetOptics = [](double& pix, double& f) { pix = 3.76, f = 500; };
    p.SettleSec = 2;
    p.StartGoToCenter(5.5, -5, false); // refine: settle after the mount is seen at rest
    w.Mount.Caps.CanSync = false;
    p.Abort("by the user");
    p.SolvePreview();
    ASSERT_TRUE(p.WantsFrame());
    // A frame that started before the wait began is skipped; the next one is used.
    TQXFrame f;
    f.SetSize(1000, 2000, 1);
    f.Exposure = 1;
    // One millisecond before the start of the wait is already too early, so the panel goes on
    // wanting a frame.
    f.StartTick = w.Clock.Ms - 1;
    p.SolveFrame(f);
    EXPECT_TRUE(p.WantsFrame());
    // Without a start tick: only after exposure + 300 ms.
    f.StartTick = 0;
    // With a 1 s exposure the limit is 1000 + 300 = 1300 ms. After 1200 ms the frame is still
    // refused; the next 200 ms make 1400 and the same frame is accepted.
    w.Clock.Ms += 1200;
    p.SolveFrame(f);
    EXPECT_TRUE(p.WantsFrame());
    w.Clock.Ms += 200;
    w.FrameRaJ = 5.5, w.FrameDecJ = -5;
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        // The rotation of 359.96° is chosen for its rounding: with one decimal it would read
        // 360.0, and the panel has to show 0.0° instead.
        TSolveResult r = Solution(5.5, -5, W, H, 2, 359.96);
        r.Mirrored = true;
        return r;
    };
    p.SolveFrame(f);
    EXPECT_EQ(p.Phase, 3);
    EXPECT_EQ(p.Status, "Solving frame 1000x2000 (field 0.86°)…");
    ASSERT_EQ(w.Jobs.Params.size(), 1u);
    // The field is the frame height, not the width: 206.264806 × 3.76 / 500 = 1.551″ per pixel,
    // times 2000 rows is 3102″ or 0.86°, the value in the status above.
    EXPECT_NEAR(w.Jobs.Params[0].FovDeg, 206.264806 * 3.76 / 500 * 2000 / 3600, 1e-6);
    EXPECT_TRUE(w.Jobs.Params[0].HasHint);
    EXPECT_EQ(w.Jobs.Params[0].TimeoutSec, 120);
    w.RunIdle();
    EXPECT_EQ(p.RotationText, "0.0°, mirrored");
    // The scale now comes from the solution, 2″ per pixel, and no longer from the optics, 1.55″.
    // So 1000 × 2 / 3600 gives 0.56° and 2000 × 2 / 3600 gives 1.11°.
    EXPECT_EQ(p.ScaleText, "2.00″/px, 0.56° × 1.11°");
    EXPECT_EQ(p.CenterJ2000Text, FormatRA(5.5) + "  " + FormatDec(-5));
    EXPECT_EQ(p.Status.rfind("Solved in 2.0 s: ", 0), 0u) << p.Status;
    EXPECT_NE(p.MountOffText, "–");
    EXPECT_NE(p.MountOffText.find("(RA "), std::string::npos);
    // A tiny negative offset must not be printed as minus zero.
    EXPECT_EQ(p.MountOffText.find("-0.0"), std::string::npos) << p.MountOffText;
    ASSERT_FALSE(w.LogLines.empty());
    // The first eight characters of the log line are cut off before comparing; what follows must
    // be exactly the prefix and the status text.
    EXPECT_EQ(w.LogLines.back().substr(8), " Astrometry: " + p.Status);
    EXPECT_TRUE(w.Logged(", mount off by "));
    EXPECT_TRUE(p.HasSolution);
    EXPECT_EQ(p.SolveCount, 1u);
}

// Goes through the ways a solve can fail: the solver finds nothing, it returns an unusable centre,
// its program is missing, or the frame cannot be written. After the first two the solution set by
// hand here, with RA 1, must still be in place.
TEST(SolvePanel, FailuresKeepTheSolutionAndLogAstap) {
    World w;
    TSolvePanel& p = *w.Panel;
    p.HasSolution = true;
    p.LastSolution = Solution(1, 2);
    TSolveResult bad;
    bad.Message = "No solution found.";
    // 3.25 is exact in binary, so rounding to one decimal goes to the even digit and the status
    // shows 3.2 s.
    bad.Elapsed = 3.25;
    w.Jobs.Next = [&](const TSolveParams&, const std::string&, int32_t, int32_t) { return bad; };
    p.SolvePreview();
    w.RunIdle();
    EXPECT_EQ(p.Status, "Not solved: No solution found. (3.2 s)");
    EXPECT_TRUE(w.Logged("  ASTAP: line 2"));
    EXPECT_TRUE(w.Logged("  ASTAP: last line"));
    EXPECT_FALSE(w.Logged("ASTAP: line 1"));
    EXPECT_TRUE(p.HasSolution);
    EXPECT_EQ(p.LastSolution.RA, 1);
    // A "solved" result without a finite centre is no solution.
    TSolveResult nan = Solution(NAN, 10);
    w.Jobs.Next = [&](const TSolveParams&, const std::string&, int32_t, int32_t) { return nan; };
    p.SolvePreview();
    w.RunIdle();
    EXPECT_EQ(p.Status.rfind("Not solved: ", 0), 0u);
    EXPECT_EQ(p.LastSolution.RA, 1);
    // Missing ASTAP: the warning, nothing starts.
    p.AstapPath = w.Tmp.file("none");
    p.SolvePreview();
    // With no program the start is refused before a mode is entered, so neither a frame nor a job
    // needs to be run here.
    EXPECT_EQ(p.Mode, 0);
    ASSERT_EQ(w.Dialogs.Warnings.size(), 1u);
    EXPECT_EQ(w.Dialogs.Warnings[0], "Astrometry: ASTAP program not found – enter the path to astap_cli.");
    // The frame cannot be written: the temporary folder is a file.
    p.AstapPath = w.Astap;
    zorvtest::WriteFileBytes(w.Tmp.file("blocker"), "x");
    setenv("TMPDIR", w.Tmp.file("blocker").c_str(), 1);
    p.SolvePreview();
    // SolvePreview itself still starts normally. The write fails once a frame has arrived, so time
    // must pass until the panel has given up and is back in Mode 0.
    w.Run([&] { return p.Mode == 0; }, 5000);
    EXPECT_EQ(p.Status.rfind("Cannot save the frame for solving: ", 0), 0u) << p.Status;
}

// Files take another way than preview frames: no camera frame is awaited, the path goes straight
// to the solver, and the result is marked as coming from a file, which limits what may be done
// with it.
TEST(SolvePanel, SolveFileOfAPngAndAnUnreadableFits) {
    World w;
    TSolvePanel& p = *w.Panel;
    w.Dialogs.File = w.Tmp.file("m31.png");
    zorvtest::WriteFileBytes(w.Dialogs.File, "not really");
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        TSolveResult r = Solution(0.7, 41.3, 0, 0);
        // The answer repeats the image size handed to the job. The file holds no real picture, and
        // the scale text below therefore comes out without the field size.
        r.Width = W, r.Height = H;
        return r;
    };
    p.SolveFile();
    EXPECT_EQ(
        w.Dialogs.LastFilter,
        "FITS (*.fits;*.fit;*.fts)|*.fits;*.fit;*.fts|Images (*.tif;*.tiff;*.png;*.jpg)|*.tif;*.tiff;*.png;"
        "*.jpg|All files|*");
    EXPECT_EQ(p.Status, "Solving m31.png…");
    // A file is solved without a position hint and gets 300 s, against 120 s for the preview frame
    // above.
    EXPECT_FALSE(w.Jobs.Params[0].HasHint);
    EXPECT_EQ(w.Jobs.Params[0].TimeoutSec, 300);
    EXPECT_EQ(w.Jobs.Files[0], w.Dialogs.File);
    w.RunIdle();
    EXPECT_EQ(p.ScaleText, "2.00″/px");
    EXPECT_EQ(p.MountOffText, "–");
    EXPECT_TRUE(p.SolutionFromFile);
    // Enabled is worked out by Refresh from the current state. A solution from a file must not
    // sync the mount, as it says nothing about where the mount points, but its coordinates can
    // still be taken over as a target.
    p.Refresh();
    EXPECT_FALSE(p.Enabled.SyncMount);
    EXPECT_TRUE(p.Enabled.FromSolution);
    w.Dialogs.File = w.Tmp.file("broken.FITS");
    // Six bytes are no complete FITS header. Failing to read it is logged and does not stop the
    // solve, since the panel needs the header for its own information and the solver opens the
    // file itself.
    zorvtest::WriteFileBytes(w.Dialogs.File, "SIMPLE");
    p.SolveFile();
    EXPECT_TRUE(w.Logged("The file cannot be read: "));
    EXPECT_EQ(p.Phase, 3); // the solver still gets the file
    p.Abort("by the user");
    EXPECT_EQ(p.Status, "Interrupted (by the user).");
}

TEST(SolvePanel, SettingsDefaultsAndClamps) {
    zorvtest::TempDir dir;
    const std::string name = dir.file("z.cfg");
    // Two kinds of bad values are mixed here. Text that is not a finite number falls back to a
    // default: abc gives 30, 1e999 gives 2, and "12 x" gives 4 and not 12. Numbers out of range
    // move to the nearest limit: a latitude of -95 becomes -90, a start position of -2 becomes 0.
    zorvtest::WriteFileBytes(name, "[Solve]\nDownsample=7\nPolarStart=-2\nFOV=nan\nRadius=abc\nSettle=1e999\n"
                                   "CenterTolerance=0.01\nCenterIterations=12 x\nPolarStep=45\nSiteLat=-95\n"
                                   "SiteLon=14.5\nPolarDirection=2\nOutline=0\nTargetRA=25 00 00\n");
    World w;
    TSolvePanel& p = *w.Panel;
    {
        TQxCustomIniFile ini(name);
        p.LoadSettings(ini);
    }
    EXPECT_EQ(p.Downsample, 4);
    EXPECT_EQ(p.PolarStart, 0);
    EXPECT_EQ(p.FovDeg, 0);
    EXPECT_EQ(p.RadiusDeg, 30);
    EXPECT_EQ(p.SettleSec, 2);
    EXPECT_EQ(p.CenterTolerance, 0.1);
    EXPECT_EQ(p.CenterIterations, 4);
    EXPECT_EQ(p.PolarStep, 45);
    EXPECT_EQ(p.SiteLat, -90);
    EXPECT_EQ(p.SiteLon, 14.5);
    EXPECT_EQ(p.PolarDirection, 2);
    EXPECT_FALSE(p.Outline);
    EXPECT_EQ(p.AstapPath, w.Astap); // no Astap key: the located path stays
    // "25 00 00" is kept as typed but refused by GoTo + center.
    p.GoToCenterClick();
    EXPECT_TRUE(
        Has(w.Dialogs.Warnings, "GoTo + center: Enter valid target coordinates (J2000), e.g. 18 53 35"));
    // The right ascension is valid now, so the declination alone must cause the refusal: once as
    // text that is no number, once as a number beyond the pole.
    for (const char* dec : {"abc", "+91"}) {
        p.TargetRAText = "10 00 00";
        p.TargetDecText = dec;
        p.GoToCenterClick();
        EXPECT_EQ(p.Mode, 0);
    }
    EXPECT_TRUE(w.Mount.GoTos.empty());
    {
        TQxCustomIniFile ini(name);
        p.SaveSettings(ini);
        // Saving writes the corrected values, so the 0.01 read from the file comes back as 0.1.
        EXPECT_EQ(ini.ReadString("Solve", "CenterTolerance", ""), "0.1");
        EXPECT_EQ(ini.ReadString("Solve", "Astap", ""), w.Astap);
        EXPECT_EQ(ini.ReadString("Solve", "PolarStart", ""), "0");
    }
    // Enabling per mode.
    p.PolarManualRA = false;
    p.Refresh();
    EXPECT_TRUE(p.Enabled.SolveFrame && !p.Enabled.Abort && p.Enabled.GoToCenter &&
                p.Enabled.PolarStartButton);
    EXPECT_TRUE(p.Enabled.Direction); // start position "Current position"
    EXPECT_EQ(p.PolarButtonCaption, "Start polar alignment");
    w.Mount.Connected = false;
    p.Refresh();
    EXPECT_FALSE(p.Enabled.GoToCenter || p.Enabled.PolarStartButton || p.Enabled.FromMount);
    // Turning the axis by hand makes polar alignment possible with no mount connected. The site
    // then has to come from the panel's own fields, and a start position has no meaning because
    // nothing slews there.
    p.PolarManualRA = true;
    p.Refresh();
    EXPECT_TRUE(p.Enabled.PolarStartButton && p.Enabled.Site && !p.Enabled.StartPosition);
    // The information line.
    p.OnGetOptics = [](double& pix, double& f) { pix = 3.76, f = 0; };
    p.Refresh();
    EXPECT_EQ(p.InfoText, "Enter the focal length (Capture → Preview) or the field.");
    p.OnGetOptics = [](double& pix, double& f) { pix = 0, f = 500; };
    p.Refresh();
    EXPECT_EQ(p.InfoText, "Camera pixel size unknown – enter the field.");
    // 206.264806 × 3.76 / 500 gives the 1.55″ per pixel in the text. The two cases before it each
    // lack one factor, and each names the value to supply.
    p.OnGetOptics = [](double& pix, double& f) { pix = 3.76, f = 500; };
    p.Refresh();
    EXPECT_EQ(p.InfoText, "pixel 3.76 µm, focal length 500 mm → 1.55″/px (bin 1)");
}

// Covers how a slew ends other than by arriving, and when Sync is allowed. One World is used
// throughout, so each part first puts the fake mount back to rest or reconnects it.
TEST(SolvePanel, SlewLimitsAbortAndSync) {
    World w;
    TSolvePanel& p = *w.Panel;
    // Abort while slewing stops the mount.
    p.StartGoToCenter(10, 20, true);
    ASSERT_EQ(p.Phase, 1);
    // The elapsed time is shown in whole seconds, so 1.2 s reads as 1 s.
    w.Clock.Ms += 1200;
    p.Tick();
    EXPECT_EQ(p.Status, "Mount slewing… 1 s");
    p.Abort("by the user");
    EXPECT_EQ(p.Status, "Interrupted (by the user).");
    ASSERT_FALSE(w.Mount.Commands.empty());
    EXPECT_EQ(w.Mount.Commands.back(), dcStop);
    // A mount that never arrives, and one that stays connected but never reports.
    for (bool reporting : {true, false}) {
        w.Mount.NeverArrive = true;
        w.Mount.Valid = reporting;
        w.Mount.Valid = true;
        p.StartGoToCenter(10, 20, true);
        // Position reports stop only after the start, so the slew is already under way when they
        // do. Set earlier, the silent mount could be refused at the start and the time-out would
        // not be reached.
        w.Mount.Valid = reporting;
        // The limit of 400000 merely bounds the loop. The status checked next has to come from the
        // panel's own time-out, which must therefore fall within it.
        w.Run([&] { return p.Mode == 0; }, 400000, 1000);
        EXPECT_EQ(p.Status, "Mount did not arrive (timeout).") << reporting;
        // Puts the fake mount at rest again, or the endless slew would carry over into the next
        // round.
        w.Mount.SlewUntil = 0;
    }
    w.Mount.NeverArrive = false;
    w.Mount.Valid = true;
    // Mount lost while slewing.
    p.StartGoToCenter(10, 20, true);
    w.Mount.Connected = false;
    w.Run([&] { return p.Mode == 0; }, 5000);
    EXPECT_EQ(p.Status, "Mount disconnected.");
    w.Mount.Connected = true;
    // Sync only while the mount stays where the solved frame was taken.
    w.Mount.SlewUntil = 0;
    w.Mount.RA = 4, w.Mount.Dec = 10;
    p.SolvePreview();
    w.RunIdle();
    ASSERT_TRUE(p.HasSolution);
    // Arc minutes become hours of right ascension: / 60 gives degrees, / 15 gives hours. Dividing
    // by the cosine of the declination is needed because a step in right ascension covers less sky
    // away from the equator.
    w.Mount.RA += 0.5 / 60 / 15 / std::cos(10 * kDeg); // 0.5' is within the 1' floor
    p.SyncMount();
    EXPECT_EQ(p.Status, "Mount synchronized.");
    ASSERT_EQ(w.Mount.Syncs.size(), 1u);
    w.Mount.RA += 1; // moved by 15 degrees since
    p.SyncMount();
    EXPECT_EQ(p.Status, "The mount moved since the solved frame – solve again.");
    // The refused call must not have reached the mount, so the count stays at the one earlier
    // Sync.
    EXPECT_EQ(w.Mount.Syncs.size(), 1u);
}

// Centring is a loop: GoTo, frame, solve, compare with the target. If the deviation is too large,
// a mount that can Sync is synced and sent to the target again; one that cannot is sent to a point
// shifted by the measured error. The loop ends when the target is centred or the allowed attempts
// are used up.
TEST(SolvePanel, CentringPaths) {
    struct TCase {
        bool CanSync;
        int32_t Iterations;
        double OffRA, OffDec; // arcmin
        bool Centred;
        const char* Text;
        size_t GoTos;
    } cases[] = {
        {true, 4, 0, 0, true, "Centered: deviation 0.00′ (1× GoTo).", 1},
        {true, 4, 3.6, 3, true, "Centered: deviation 0.00′ (2× GoTo).", 2},
        {false, 4, 3.6, 3, true, "Centered: deviation 0.00′ (2× GoTo).", 2},
        {true, 1, 3.6, 3, false, "Not centered even after 1 attempt (deviation ", 1},
    };
    for (const auto& c : cases) {
        World w;
        TSolvePanel& p = *w.Panel;
        w.Mount.Caps.CanSync = c.CanSync;
        w.Mount.OffRA = c.OffRA / 60 / 15 / std::cos(41 * kDeg);
        w.Mount.OffDec = c.OffDec / 60;
        p.CenterIterations = c.Iterations;
        p.StartGoToCenter(0.712, 41.27, true);
        w.RunIdle();
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(p.Centred, c.Centred);
        EXPECT_EQ(p.Status.rfind(c.Text, 0), 0u) << p.Status;
        EXPECT_EQ(w.Mount.GoTos.size(), c.GoTos);
        // A Sync happens between two GoTos. It is absent when the first GoTo already hits the
        // target, when the mount cannot Sync, and when one attempt is all that is allowed.
        EXPECT_EQ(w.Mount.Syncs.size(), c.CanSync && c.GoTos > 1 ? 1u : 0u);
    }
    // No Sync and no known position: no way to correct.
    World w;
    TSolvePanel& p = *w.Panel;
    w.Mount.Caps.CanSync = false;
    w.Mount.OffDec = 0.2;
    w.Jobs.Next = [&](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        // Cleared while the solver is answering, which is after the frame was taken. The panel
        // then has a solution but no mount position to compare it with, so it cannot work out a
        // shifted GoTo.
        p.MountKnownAtFrame = false;
        return Solution(w.FrameRaJ, w.FrameDecJ, W, H);
    };
    p.StartGoToCenter(12, 89.95, true);
    w.RunIdle();
    EXPECT_EQ(p.Status, "The mount cannot Sync and its position is unknown.");
    // The corrected GoTo never aims beyond the pole.
    World w2;
    w2.Mount.Caps.CanSync = false;
    // The mount lands 0.2° low, so plain arithmetic would aim at 89.95 + 0.2 = 90.15°. The
    // declination sent must stay at 90 or below.
    w2.Mount.OffDec = -0.2;
    w2.Panel->StartGoToCenter(12, 89.95, true);
    w2.RunIdle();
    for (const auto& g : w2.Mount.GoTos)
        EXPECT_LE(g.second, 90);
    // Missing mount.
    World w3;
    w3.Mount.Caps.CanSlew = false;
    w3.Panel->StartGoToCenter(1, 2, true);
    EXPECT_TRUE(Has(w3.Dialogs.Warnings, "GoTo + center: Connect a mount with GoTo."));
}

// GoToObject relies on the picker calling back into ObjectPicked during SearchFor: that call fills
// the target fields, and the slew then uses them. If the search finds nothing, the fields still
// hold the previous target and must not be used.
TEST(SolvePanel, GoToObjectNeverSlewsToStaleFields) {
    struct Picker : TSolvePickerLink {
        TSolvePanel* P = nullptr;
        bool SearchFor(const std::string& Name) override {
            if (Name != "M31") return false;
            TSkyObject o;
            o.Name = "M31 / NGC 224";
            o.RA = 0.712;
            o.Dec = 41.27;
            P->ObjectPicked(o);
            return true;
        }
    } picker;
    // Created after the picker, so it is destroyed first and the panel never holds a pointer to a
    // picker that is gone.
    World w;
    TSolvePanel& p = *w.Panel;
    picker.P = &p;
    p.Picker = &picker;
    std::string picked;
    p.OnTargetObject = [&](const TSkyObject& o) { picked = o.Name; };
    // Valid coordinates on purpose: if the failed search fell through to the GoTo, the mount would
    // really move and the empty GoTo list below would show it.
    p.TargetRAText = "10 00 00";
    p.TargetDecText = "+20 00 00";
    EXPECT_FALSE(p.GoToObject("nonsense"));
    EXPECT_TRUE(w.Logged("object \"nonsense\" not found in the catalog"));
    EXPECT_TRUE(w.Mount.GoTos.empty());
    EXPECT_TRUE(p.GoToObject("M31"));
    EXPECT_EQ(picked, "M31 / NGC 224");
    EXPECT_EQ(p.TargetRAText, FormatFitsRA(0.712));
    EXPECT_EQ(p.Mode, 2);
    EXPECT_EQ(w.Mount.GoTos.size(), 1u);
}

// SolveStackAndWait blocks its caller while the thread's message pump keeps the panel going. The
// parts cover success, failure, closing, time-out and a thread with no pump. Camera and mount are
// both disconnected, since a finished stack needs neither.
TEST(SolvePanel, StackSolvesWithoutCameraAndWaits) {
    World w;
    TSolvePanel& p = *w.Panel;
    w.Camera = false;
    w.Mount.Connected = false;
    p.OnGetOptics = [](double& pix, double& f) { pix = 3.76, f = 500; };
    // The main window's pump ticks the panel while the stack waits.
    SetThreadMessagePump([&] { p.Tick(); });
    TQXFrame f;
    f.SetSize(2000, 1600, 1);
    f.Exposure = 600;
    w.FrameRaJ = 5.5, w.FrameDecJ = -5;
    TSolveResult r;
    ASSERT_TRUE(p.SolveStackAndWait(f, 2, r));
    EXPECT_EQ(r.RA, 5.5);
    // The second argument, 2, says the stack has twice as many pixels across as the camera frame.
    // Its 1600 rows therefore cover the same sky as 800 camera rows: 1.551″ × 800 / 3600 = 0.345°.
    EXPECT_NEAR(w.Jobs.Params[0].FovDeg, 206.264806 * 3.76 / 500 * 800 / 3600, 1e-6);
    EXPECT_FALSE(w.Jobs.Params[0].HasHint);
    // A failed stack solve keeps the earlier solution.
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t, int32_t) { return TSolveResult(); };
    ASSERT_FALSE(p.SolveStackAndWait(f, 1, r));
    EXPECT_TRUE(p.HasSolution);
    EXPECT_EQ(p.LastSolution.RA, 5.5);
    EXPECT_FALSE(r.Solved);
    // Closing during the wait aborts it; a call from inside the wait returns at once.
    w.Jobs.RunMs = 1000000000;
    // Starts as true so that the false expected below proves the nested call was made and refused.
    // The nested call must also leave the outer wait running, which IsWaiting checks right after
    // it.
    bool inner = true;
    SetThreadMessagePump([&] {
        TSolveResult r2;
        inner = p.SolveStackAndWait(f, 1, r2);
        EXPECT_TRUE(p.IsWaiting());
        p.CloseRequested();
    });
    EXPECT_FALSE(p.SolveStackAndWait(f, 1, r));
    EXPECT_FALSE(inner);
    EXPECT_FALSE(p.IsWaiting());
    EXPECT_EQ(p.Status, "Interrupted (closing).");
    // A job that ignores its own time-out does not hold the wait for ever.
    SetThreadMessagePump([&] { p.Tick(); });
    EXPECT_FALSE(p.SolveStackAndWait(f, 1, r));
    EXPECT_EQ(p.Status, "Interrupted (timeout).");
    // Without any pump on this thread the wait still ends with the solution.
    SetThreadMessagePump(nullptr);
    w.Jobs.RunMs = 2000;
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        return Solution(6.5, 7, W, H);
    };
    ASSERT_TRUE(p.SolveStackAndWait(f, 1, r));
    EXPECT_EQ(r.RA, 6.5);
}

// Labels, outline and re-solve decision are all derived from the last solution, which is set by
// hand here instead of being solved. SolveCount tells the label cache that the solution has
// changed, so it must be raised after each change or the old labels come back.
TEST(SolvePanel, PreviewLabelsOutlineAndResolve) {
    World w;
    TSolvePanel& p = *w.Panel;
    // 2"/px over 1000 x 800 around RA 10 h, Dec +20.
    const TSolveResult s = Solution(10, 20);
    p.LastSolution = s;
    p.HasSolution = true;
    p.SolveCount = 1;
    p.MountKnownAtFrame = true;
    p.MountRA = w.Mount.RA = 10;
    p.MountDec = w.Mount.Dec = 20;
    TZorvDsos list;
    auto dso = [](const std::string& n, double raH, double dec, double maj, double mi,
                  const std::string& m = "") {
        TZorvDso d;
        d.Name = n;
        d.Messier = m;
        // The list holds radians, while the arguments are hours for right ascension and degrees
        // for declination. Sizes stay in arc minutes.
        d.RA = raH * 15 * kDeg;
        d.Dec = dec * kDeg;
        d.MajAx = maj;
        d.MinAx = mi;
        return d;
    };
    // 0.3′ is 18″, which at 2″ per pixel makes the 9 pixels.
    list.push_back(dso("NGC0001", 10, 20, 0.2, 0.1));            // 0.3' minimum: 9 px across
    list.push_back(dso("NGC0002", 10.001, 20, 0.1, 0.1));        // drawn 9 px too (the minimum)
    list.push_back(dso("NGC0003", 10, 20.05, 0.05, 0.05, "M3")); // Messier: kept
    // Seventy objects from 1.00′ to 1.69′, all within the frame, overfill the limit of 60 labels.
    // The largest, the one with i = 69, must come first.
    for (int i = 0; i < 70; ++i)
        list.push_back(dso("IC" + std::to_string(100 + i), 10 + i * 1e-4, 20.02, 1 + i * 0.01, 0.5));
    // One hour of right ascension is about 14° here, while the frame is 0.56° wide. With 5′ it
    // would head the list if objects outside the frame were not dropped.
    list.push_back(dso("NGC0009", 11, 20, 5, 5)); // far outside
    int dsoCalls = 0;
    p.OnDsoList = [&] {
        ++dsoCalls;
        return list;
    };
    TPreviewLabels labels;
    // A solution is valid for the frame size it was made with; one column less and no labels are
    // given.
    EXPECT_FALSE(p.BuildPreviewLabels(999, 800, labels));
    EXPECT_TRUE(labels.empty());
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, labels));
    ASSERT_EQ(labels.size(), 60u);
    EXPECT_EQ(labels[0].Text, "IC 169");
    for (size_t i = 1; i < labels.size(); ++i)
        EXPECT_GE(labels[i - 1].RadiusX, labels[i].RadiusX);
    TPreviewLabels again;
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, again));
    // The second request is answered from the cache: neither the labels nor the object list were
    // fetched again.
    EXPECT_EQ(p.LabelBuilds(), 1);
    EXPECT_EQ(dsoCalls, 1);
    ASSERT_EQ(again.size(), labels.size());
    // Fewer objects: the small ones take part, the 0.3' floor gives 9 px.
    list.resize(3);
    // The shorter list alone would go unnoticed, because the cache does not ask for the list again
    // until SolveCount changes.
    ++p.SolveCount;
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, labels));
    ASSERT_EQ(labels.size(), 3u);
    for (const auto& l : labels)
        EXPECT_NEAR(2 * l.RadiusX, 9, 0.01) << l.Text;
    // All three have the same drawn size, so their order is not fixed and the Messier name may
    // stand at any place.
    EXPECT_TRUE(labels[0].Text == "M3" || labels[1].Text == "M3" || labels[2].Text == "M3");
    // Outline of the target, only for the solved size.
    TSkyObject o;
    o.Name = "M 31 / NGC 224";
    o.RA = 10;
    o.Dec = 20;
    o.SizeA = 3;
    o.SizeB = 1;
    p.SetTargetObject(o);
    std::vector<double> xs, ys;
    std::string name;
    ASSERT_TRUE(p.GetTargetOutline(1000, 800, xs, ys, name));
    EXPECT_EQ(xs.size(), 48u);
    // The outline takes the first of the names and drops the blank inside it.
    EXPECT_EQ(name, "M31");
    EXPECT_FALSE(p.GetTargetOutline(500, 400, xs, ys, name));
    EXPECT_TRUE(xs.empty());
    // Re-solve: another size, or the mount moved by more than the threshold (at least 1').
    EXPECT_TRUE(p.NeedsResolve(500, 400));
    EXPECT_FALSE(p.NeedsResolve(1000, 800));
    // 60 pixels of 2″ are 120″, so the threshold derived from such a small field drops to its
    // floor of 1′. A move of 0.5′ stays below it and 1.5′ exceeds it.
    p.LastSolution.Width = 60, p.LastSolution.Height = 60; // short side 2'
    w.Mount.RA = 10 + 0.5 / 60 / 15 / std::cos(20 * kDeg);
    EXPECT_FALSE(p.NeedsResolve(60, 60));
    w.Mount.RA = 10 + 1.5 / 60 / 15 / std::cos(20 * kDeg);
    EXPECT_TRUE(p.NeedsResolve(60, 60));
    // While the mount is slewing its position is not final, so no new solve is asked for although
    // it is already far enough away.
    w.Mount.SlewUntil = w.Clock.Ms + 100000;
    EXPECT_FALSE(p.NeedsResolve(60, 60));
    // A broken solution gives no label.
    p.LastSolution = s;
    // With all four matrix terms zero, sky positions cannot be turned into pixels. The call still
    // succeeds, with an empty list.
    p.LastSolution.Cd11 = p.LastSolution.Cd12 = p.LastSolution.Cd21 = p.LastSolution.Cd22 = 0;
    ++p.SolveCount;
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, labels));
    EXPECT_TRUE(labels.empty());
    // A solution centred on the pole: labels and outline still come out finite.
    p.LastSolution = Solution(7, 90);
    ++p.SolveCount;
    // Objects 36″ and 72″ from the pole, on opposite sides of it, so they lie 18 and 36 pixels
    // from the centre although their right ascensions differ by 12 hours.
    list = {dso("NGC0010", 3, 89.99, 2, 1), dso("NGC0011", 15, 89.98, 2, 1)};
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, labels));
    EXPECT_EQ(labels.size(), 2u);
    for (const auto& l : labels)
        EXPECT_TRUE(std::isfinite(l.X) && std::isfinite(l.Y) && std::isfinite(l.Angle));
    o.RA = 1;
    o.Dec = 89.9;
    p.SetTargetObject(o);
    EXPECT_TRUE(p.GetTargetOutline(1000, 800, xs, ys, name));
    // StartAutoSolve is silent.
    p.AstapPath = w.Tmp.file("none");
    p.StartAutoSolve();
    EXPECT_EQ(p.Mode, 0);
    EXPECT_TRUE(w.Dialogs.Warnings.empty());
    p.AstapPath = w.Astap;
    p.StartAutoSolve();
    EXPECT_EQ(p.Mode, 1);
    EXPECT_EQ(p.Status, "Waiting for a frame…");
}

// Three catalog entries share one position and differ in name and size, so exactly one passes: the
// second has a size and is no star, the third has no Greek letter.
TEST(SolvePanel, NamedStarsNeedAGreekNameAndNoSize) {
    struct Cat : TPickerCatalog {
        TSkyObjectArray List;
        bool Available() override { return true; }
        TSkyObjectArray Search(const std::string&, int32_t) override { return {}; }
        const TSkyObjectArray& Objects() override { return List; }
        TSkyObjectArray SolarSystem(const std::string&) override { return {}; }
        std::string ErrorText() override { return ""; }
    } cat;
    TSkyObject a;
    a.Name = "\xCE\xB1 Leo / Regulus";
    a.RA = 10;
    a.Dec = 20;
    TSkyObject b = a;
    b.Name = "\xCE\xB2 Leo";
    b.SizeA = 1;
    TSkyObject c = a;
    c.Name = "HD 1234";
    cat.List = {a, b, c};
    World w;
    FakeClock& clock = w.Clock;
    // A panel of its own is built because the catalog is handed over in the constructor. The empty
    // object list keeps deep-sky labels out of the count.
    TSolvePanel p(w.Mount, w.Dialogs, w.Jobs, clock, cat);
    p.OnCatalogFile = [](const std::string&) {};
    p.OnDsoList = [] { return TZorvDsos(); };
    p.LastSolution = Solution(10, 20);
    p.HasSolution = true;
    TPreviewLabels labels;
    ASSERT_TRUE(p.BuildPreviewLabels(1000, 800, labels));
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].Text, "\xCE\xB1 Leo");
    EXPECT_TRUE(labels[0].IsStar);
    // The star sits at the centre of the solution. With pixels counted from 0 that is (1000 - 1) /
    // 2 = 499.5.
    EXPECT_NEAR(labels[0].X, 499.5, 1e-6);
}

// ---- polar alignment ----------------------------------------------------------------------------

TEST(SolvePanel, PolarRowsTextsAndColours) {
    // The sign chooses the advice and the number is printed without it. Exactly zero counts as
    // high.
    EXPECT_EQ(PolarAltitudeText(0), "0.0′ – axis high, lower it");
    EXPECT_EQ(PolarAltitudeText(-12), "12.0′ – axis low, raise it");
    // NaN fails every comparison and so ends in the branch for a low axis. The text is compared
    // from the dash on, since the way NaN itself is printed is not fixed.
    EXPECT_EQ(PolarAltitudeText(NAN).substr(PolarAltitudeText(NAN).find(" – ")), " – axis low, raise it");
    EXPECT_EQ(PolarAzimuthText(3, 50), "3.0′ – axis east, turn it west");
    // The same azimuth error gets the opposite advice when the second argument, which takes
    // latitudes such as 50 and -30, is negative.
    EXPECT_EQ(PolarAzimuthText(3, -30), "3.0′ – axis west, turn it east");
    EXPECT_EQ(PolarTotalColor(0.5), scGood);
    EXPECT_EQ(PolarTotalColor(4.9), scWarning);
    EXPECT_EQ(PolarTotalColor(12.4), scError);
}

// The first block removes one obstacle at a time, so each start gets past the earlier check and is
// stopped by the next one. The order of the steps follows from that.
TEST(SolvePanel, PolarRefusalsAndEdgeCases) {
    {
        World w;
        w.Mount.Connected = false;
        w.Panel->StartPolarAlignment();
        EXPECT_TRUE(
            Has(w.Dialogs.Warnings, "Polar alignment: Connect the mount, or turn on manual RA rotation."));
        w.Mount.Connected = true;
        w.Mount.AltAz = true;
        w.Panel->StartPolarAlignment();
        EXPECT_TRUE(Has(w.Dialogs.Warnings, "the mount works in alt-az mode"));
        w.Mount.AltAz = false;
        w.Mount.Caps.SiteLatitude = NAN;
        w.Panel->StartPolarAlignment();
        EXPECT_TRUE(Has(w.Dialogs.Warnings, "The mount does not report the site location"));
        w.Mount.Caps.SiteLatitude = 50;
        w.Mount.Parked = true;
        w.Panel->PolarStart = 0;
        w.Panel->StartPolarAlignment();
        EXPECT_TRUE(Has(w.Dialogs.Warnings, "The mount is parked – unpark it and point above the horizon."));
        w.Mount.Parked = false;
        w.Mount.Caps.SiteLatitude = 0;
        w.Panel->PolarStart = 1;
        // Three points 60° apart span 120° of rotation. At latitude 0 there are just 90° between
        // horizon and meridian, so no start position fits on one side.
        w.Panel->PolarStep = 60;
        w.Panel->StartPolarAlignment();
        EXPECT_TRUE(Has(w.Dialogs.Warnings,
                        "There is no start position with all three points above 20° without a "
                        "meridian flip."));
        EXPECT_EQ(w.Panel->Mode, 0);
    }
    // Manual rotation without a mount, and a mount that did not turn between the points.
    World w;
    TSolvePanel& p = *w.Panel;
    w.Mount.Connected = false;
    w.Manual = true;
    p.PolarManualRA = true;
    p.StartPolarAlignment();
    ASSERT_EQ(p.Mode, 3);
    EXPECT_EQ(p.Direction, 1);
    EXPECT_TRUE(w.Logged("polar alignment: step 30° to the east, latitude 50.0000°"));
    w.Run([&] { return p.WaitingForUser; }, 60000);
    EXPECT_EQ(p.Status, "Point 1/3 done – rotate RA by 30° and press Next point.");
    p.Refresh();
    EXPECT_TRUE(p.Enabled.NextPoint);
    // ManualRA is left alone between the points, so all three solve to the same place and the run
    // has to end with the message about 0.0°.
    p.NextPoint();
    w.Run([&] { return p.WaitingForUser; }, 60000);
    EXPECT_EQ(p.PointCount, 2);
    p.NextPoint();
    w.RunIdle(60000);
    EXPECT_EQ(p.Status,
              "The points are only 0.0° apart – did the mount not rotate? Polar alignment finished.");
    // Two failed solves of a point are retried, the third ends the run with the hint.
    World f;
    int calls = 0;
    f.Jobs.Next = [&](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        ++calls;
        // Call 1 solves point 1; calls 2 and 3 fail and call 4 solves point 2; calls 5 to 7 fail
        // and end the run. Failures are counted per point: a count carried over from point 2 would
        // end the run at call 5.
        if (calls == 2 || calls == 3) return TSolveResult();
        if (calls >= 5) return TSolveResult();
        return Solution(f.FrameRaJ, f.FrameDecJ, W, H);
    };
    f.Panel->StartPolarAlignment();
    f.RunIdle();
    EXPECT_EQ(calls, 7);
    EXPECT_NE(
        f.Panel->Status.find("Too few stars in the field? Use a longer exposure or a higher gain, or another "
                             "start position."),
        std::string::npos)
        << f.Panel->Status;
}

namespace {

struct TPolarCase {
    double Lat;
    double DAlt, DAz; // arcmin
    bool Refraction;
    bool Manual;
};

std::string CaseName(const TPolarCase& c) {
    std::ostringstream s;
    s << "lat " << c.Lat << " err " << c.DAlt << "/" << c.DAz << (c.Refraction ? " refr" : "")
      << (c.Manual ? " manual" : " goto");
    return s.str();
}

// Everything the sky model used for one solve, along with the J2000 position it produced, so that
// the same calculation can be repeated in Python. The turns are in radians, the axis errors in arc
// minutes, right ascensions in hours.
struct TRecorded {
    double Lat, Lon, Jd, RA, Dec, DAlt, DAz;
    int Refr;
    double TurnA, TurnB;
    double RaJ, DecJ;
};

} // namespace

// Runs the complete alignment in 48 combinations of latitude, axis error, refraction and way of
// turning. Each run measures the error, then follows a partial correction by the user. Since the
// simulated sky is the yardstick for the panel, it is itself checked afterwards against erfa.
TEST(SolvePanelInterop, ThreePointPolarAlignmentFindsTheKnownError) {
    ZORV_REQUIRE_PYTHON("erfa", "numpy");
    std::vector<TPolarCase> cases;
    for (double lat : {50.0, -30.0, 10.0})
        for (auto e : {std::pair{0.0, 0.0}, {-12.0, 3.0}, {60.0, -45.0}, {150.0, 100.0}})
            for (bool refr : {true, false})
                for (bool manual : {false, true})
                    cases.push_back({lat, e.first, e.second, refr, manual});
    std::vector<TRecorded> rec;
    for (const auto& c : cases) {
        SCOPED_TRACE(CaseName(c));
        World w;
        TSolvePanel& p = *w.Panel;
        w.Model.Lat = c.Lat;
        w.Model.Lon = 15;
        w.Model.DAlt = c.DAlt;
        w.Model.DAz = c.DAz;
        w.Model.Refraction = c.Refraction;
        w.Mount.Caps.SiteLatitude = c.Lat;
        w.Mount.Caps.SiteLongitude = 15;
        p.PolarRefraction = c.Refraction;
        p.PolarArrow = true;
        p.OnDetectStars = [](const TQXFrame&, int32_t, double) {
            return std::vector<TPanelStar>{{400, 300, 1000, false}, {520, 410, 900, false}};
        };
        // The solver reports what the true pointing is at mid-exposure.
        w.Jobs.Next = [&](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
            double ra = c.Manual ? w.ManualRA : w.Mount.RA, dec = c.Manual ? w.ManualDec : w.Mount.Dec;
            // The correction is applied after the first measurement, so records made before it
            // carry zero turns.
            const auto turn = w.Model.Turns.empty() ? std::pair{0.0, 0.0} : w.Model.Turns[0];
            rec.push_back({c.Lat, 15, JulianDate(p.FrameTime), ra, dec, w.Model.DAlt, w.Model.DAz,
                           c.Refraction, turn.first, turn.second, w.FrameRaJ, w.FrameDecJ});
            return Solution(w.FrameRaJ, w.FrameDecJ, W, H);
        };
        if (c.Manual) {
            w.Mount.Connected = false;
            w.Manual = true;
            p.PolarManualRA = true;
            p.SiteLat = c.Lat;
            p.SiteLon = 15;
            // Start an hour east of the meridian, 30 degrees from the pole.
            w.ManualRA = Wrap24(LocalSiderealTime(w.Clock.NowUtc(), 15) + 2);
            w.ManualDec = c.Lat >= 0 ? 40 : -40;
        }
        p.StartPolarAlignment();
        ASSERT_EQ(p.Mode, 3);
        // Three points need two turns by hand. In the GoTo cases the condition is false at once
        // and the panel moves the mount itself.
        for (int n = 0; n < 2 && c.Manual; ++n) {
            w.Run([&] { return p.WaitingForUser; }, 60000);
            ASSERT_TRUE(p.WaitingForUser);
            // A step of 30° is 30 / 15 = 2 h, added when the direction is east.
            w.ManualRA = Wrap24(w.ManualRA + p.PolarStep * p.Direction / 15);
            p.NextPoint();
        }
        w.Run([&] { return p.Adjusting && w.Frames >= 5; }, 1800000);
        ASSERT_TRUE(p.Adjusting) << p.Status;
        TPolarError e = w.Model.Expected();
        EXPECT_NEAR(p.LastError.AltErr, e.AltErr, 0.05);
        EXPECT_NEAR(p.LastError.AzErr, e.AzErr, 0.05);
        EXPECT_NEAR(p.LastError.Total, e.Total, 0.05);
        EXPECT_EQ(p.TotalColor, PolarTotalColor(p.LastError.Total));
        double tx, ty, hx, hy;
        EXPECT_TRUE(p.GetPolarArrow(tx, ty, hx, hy));
        EXPECT_TRUE(std::isfinite(tx) && std::isfinite(hy));
        // The user turns the bolts part of the way; the rows follow.
        w.Model.Turns.push_back({(0.4 * c.DAz - 1) / 60 * kDeg, (-0.5 * c.DAlt + 1) / 60 * kDeg});
        const int before = w.Frames;
        // Two further frames, so that at least one of them was started after the turn.
        w.Run([&] { return w.Frames >= before + 2; }, 600000);
        e = w.Model.Expected();
        // One direction fixes both bolt angles only where the two turns move it apart: near the
        // zenith and east or west of it the azimuth turn hardly moves the third point and the
        // tilt moves it the same way, so the tracking since that point (taken out about the
        // fitted axis, not the turned one) is amplified into the azimuth row. The automatic
        // start puts the third point there at latitudes 50 and 10.
        const TVec3 p3 = p.Points[2];
        const double cond = std::fabs(p3.x); // cos(altitude) x cos(azimuth)
        // At altitude 60° and azimuth 10° the value is 0.5 × 0.98 = 0.49 and the tight limit
        // applies; at azimuth 85° it is 0.04 and the wide one does.
        const double azTol = cond > 0.1 ? 0.1 : 2.0;
        EXPECT_NEAR(p.LastError.AltErr, e.AltErr, 0.1);
        EXPECT_NEAR(p.LastError.AzErr, e.AzErr, azTol) << cond;
        EXPECT_NEAR(p.LastError.Total, e.Total, azTol) << cond;
        p.PolarButtonClick();
        EXPECT_EQ(p.Status, "Polar alignment finished.");
        EXPECT_FALSE(p.GetPolarArrow(tx, ty, hx, hy));
    }
    // The sky model itself against erfa: horizon frame, sidereal time and precession.
    std::ostringstream args;
    // Seventeen digits bring a double back unchanged. With the default of six, the Julian date
    // alone would be off by days.
    args.precision(17);
    for (size_t i = 0; i < rec.size(); i += 5) {
        const auto& r = rec[i];
        args << r.Lat << " " << r.Lon << " " << r.Jd << " " << r.RA << " " << r.Dec << " " << r.DAlt << " "
             << r.DAz << " " << r.Refr << " " << r.TurnA << " " << r.TurnB << ";";
    }
    // Works in a horizon frame with x north, y east and z up. The pointing is rotated by the axis
    // error, altitude first, then by the bolt turns, and refraction is taken out by repeating h =
    // el - R(h) four times. The azimuth error is an angle on the sky, hence the division by the
    // cosine of the axis altitude. The transposed precession matrix leads from the date back to
    // J2000.
    const auto out = zorvtest::RunPython(
        "import sys, math\n"
        "import numpy as np, erfa\n"
        "def rot(v, k, a):\n"
        "    k = k / np.linalg.norm(k)\n"
        "    return v * math.cos(a) + np.cross(k, v) * math.sin(a) + k * np.dot(k, v) * (1 - math.cos(a))\n"
        "def vec(alt, az):\n"
        "    return np.array([math.cos(alt) * math.cos(az), math.cos(alt) * math.sin(az), math.sin(alt)])\n"
        "for c in sys.argv[1].strip(';').split(';'):\n"
        "    lat, lon, jd, ra, dec, dalt, daz, refr, ta, tb = map(float, c.split())\n"
        "    phi = math.radians(lat)\n"
        "    lst = erfa.gmst82(jd, 0.0) + math.radians(lon)\n"
        "    az, el = erfa.hd2ae(lst - math.radians(ra * 15), math.radians(dec), phi)\n"
        "    pole = vec(abs(phi), 0.0 if lat >= 0 else math.pi)\n"
        "    k = np.cross(pole, [0, 0, 1.0])\n"
        "    v = rot(vec(el, az), k, math.radians(dalt / 60))\n"
        "    ax = rot(pole, k, math.radians(dalt / 60))\n"
        "    v = rot(v, np.array([0, 0, 1.0]), math.radians(daz / 60) / math.cos(math.asin(ax[2])))\n"
        "    v = rot(v, np.array([0, -1.0, 0]), tb)\n"
        "    v = rot(v, np.array([0, 0, 1.0]), ta)\n"
        "    el2 = math.degrees(math.asin(v[2])); az2 = math.atan2(v[1], v[0])\n"
        "    if refr:\n"
        "        h = el2\n"
        "        for i in range(4): h = el2 - 1.02 / math.tan(math.radians(h + 10.3 / (h + 5.11))) / 60\n"
        "        el2 = h\n"
        "    ha, d = erfa.ae2hd(az2, math.radians(el2), phi)\n"
        "    a = lst - ha\n"
        "    p = np.array([math.cos(d) * math.cos(a), math.cos(d) * math.sin(a), math.sin(d)])\n"
        "    q = erfa.pmat76(jd, 0.0).T @ p\n"
        "    print('%.15f %.15f' % (math.degrees(math.atan2(q[1], q[0])) / 15 % 24, "
        "math.degrees(math.asin(q[2]))))\n",
        {args.str()});
    ASSERT_EQ(out.exitCode, 0) << out.output;
    std::istringstream in(out.output);
    // The step must equal the one used for writing the arguments, as each output line belongs to
    // one sent record.
    for (size_t i = 0; i < rec.size(); i += 5) {
        double ra, dec;
        ASSERT_TRUE(in >> ra >> dec);
        EXPECT_LT(AngularSeparation(ra, dec, rec[i].RaJ, rec[i].DecJ) * 3600, 0.5) << i;
    }
}

TEST(SolvePanel, PolarArrowFollowsTheCorrection) {
    for (double err : {0.0, 12.0}) {
        SCOPED_TRACE(err);
        World w;
        TSolvePanel& p = *w.Panel;
        w.Model.DAlt = -err;
        w.Model.DAz = err / 4;
        p.PolarRefraction = false;
        // Two stars: a bright one near the centre and one close to the edge.
        p.OnDetectStars = [](const TQXFrame&, int32_t, double) {
            // The brightest star is only 10 pixels from the corner and must be passed over. Of the
            // other two, the one at (520, 380) wins by brightness.
            return std::vector<TPanelStar>{
                {520, 380, 1000, false}, {10, 10, 5000, false}, {700, 600, 10, false}};
        };
        p.StartPolarAlignment();
        w.Run([&] { return p.Adjusting && w.Frames >= 6; }, 1800000);
        ASSERT_TRUE(p.IsPolarArrowActive());
        double tx, ty, hx, hy;
        ASSERT_TRUE(p.GetPolarArrow(tx, ty, hx, hy));
        // The star arrow starts at the chosen star (the bright one far enough from the edges).
        EXPECT_NEAR(tx, 520, 0.5);
        EXPECT_NEAR(ty, 380, 0.5);
        // Its length is the correction: nothing when aligned, about the total error otherwise.
        const double len = std::hypot(hx - tx, hy - ty) * 2 / 60; // arcmin at 2"/px
        if (err == 0)
            EXPECT_LT(len * 30, 0.5);
        else
            EXPECT_NEAR(len, p.LastError.Total, 0.15 * p.LastError.Total);
        // A click 2 % from the edge is replaced by the automatic star at once.
        p.SetPolarArrowStar(15, 15);
        ASSERT_TRUE(p.GetPolarArrow(tx, ty, hx, hy));
        EXPECT_NEAR(tx, 520, 0.5);
        EXPECT_TRUE(w.Logged("polar alignment: star for the arrow "));
        // A frame without stars shows the centre arrow: from where the centre will point to the
        // centre.
        p.OnDetectStars = nullptr;
        // Forgets the chosen star. Otherwise the arrow could go on from it and the centre arrow
        // would not be seen.
        p.ArrowStarSet = false;
        const int before = w.Frames;
        w.Run([&] { return w.Frames >= before + 2; }, 600000);
        ASSERT_TRUE(p.GetPolarArrow(tx, ty, hx, hy));
        EXPECT_DOUBLE_EQ(hx, 499.5);
        EXPECT_DOUBLE_EQ(hy, 399.5);
        p.PolarArrow = false;
        EXPECT_FALSE(p.GetPolarArrow(tx, ty, hx, hy));
    }
}

// A lost device is noticed in different places: the panel itself finds a missing mount when it
// next needs it to move, while a missing camera is reported from outside through Abort.
TEST(SolvePanel, LostMountOrCameraInEachPhase) {
    // Lost while waiting to rotate to the next point: the run ends, never waits for ever.
    {
        World w;
        TSolvePanel& p = *w.Panel;
        p.StartPolarAlignment();
        w.Run([&] { return p.PointCount == 1; }, 600000);
        ASSERT_EQ(p.PointCount, 1);
        w.Mount.Connected = false;
        w.RunIdle(600000);
        EXPECT_EQ(p.Status, "Mount disconnected.");
    }
    // The camera gone while a frame is awaited: the main window aborts with its reason.
    {
        World w;
        TSolvePanel& p = *w.Panel;
        w.Camera = false;
        w.Camera = true;
        p.SolvePreview();
        w.Camera = false;
        // The condition is never true, so this just lets time pass. The panel must not leave the
        // wait for a frame on its own.
        w.Run([&] { return false; }, 2000);
        EXPECT_EQ(p.Phase, 2);
        p.Abort("camera disconnected");
        EXPECT_EQ(p.Status, "Interrupted (camera disconnected).");
        EXPECT_TRUE(w.Mount.Commands.empty()); // no stop for a mount that is not slewing
    }
    // A solve running when the mount disappears during centring: the next slew reports it.
    {
        World w;
        TSolvePanel& p = *w.Panel;
        // An offset of 12′ makes the first solve ask for a correction. Without it the target would
        // be centred and no second slew would find the mount gone.
        w.Mount.OffDec = 0.2;
        p.StartGoToCenter(5, 10, true);
        w.Run([&] { return p.Phase == 3; }, 600000);
        w.Mount.Connected = false;
        w.RunIdle(600000);
        EXPECT_EQ(p.Status, "Mount disconnected.");
        EXPECT_FALSE(p.Centred);
    }
}
