// The suite's solver ZorvSolve as the solve job finds it on a machine without an ASTAP star
// database: a frame that ZorvRidAro's camera renders from an own star file of Tycho-2 stars is
// solved through the located solver and by astrometry.net's solve-field run directly with the
// same hints, and both must agree; then what the job reports when ZorvSolve finds nothing, is cut
// off by the time-out or is interrupted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "RidAroSolveFrame.h"
#include "SolveTestSupport.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"
#include "uCaptureSession.h"
#include "uFrame.h"
#include "uPlateSolve.h"

namespace fs = std::filesystem;

namespace {

const std::string kSolver = ZORV_BINARY_DIR "/programs/ZorvSolve";
using namespace ridarosolve;

// The machine as a fresh one sees it: no ASTAP database anywhere, the suite's solver beside the
// programs, PATH with the system's folders only (Debian's astap_cli, without a database, stays).
class FreshMachine {
public:
    FreshMachine() : candidates_(AstapCandidates()), db_(AstapDbDefaultFolders()), suite_(SuiteSolverFile()) {
        const char* p = std::getenv("PATH");
        path_ = p ? p : "";
        AstapDbDefaultFolders() = {};
        SuiteSolverFile() = kSolver;
        setenv("PATH", "/usr/bin:/bin", 1);
    }
    ~FreshMachine() {
        AstapCandidates() = candidates_;
        AstapDbDefaultFolders() = db_;
        SuiteSolverFile() = suite_;
        setenv("PATH", path_.c_str(), 1);
    }

private:
    std::vector<std::string> candidates_, db_;
    std::string suite_, path_;
};

std::string Lines(const std::vector<std::string>& L) {
    std::string s;
    for (const auto& l : L)
        s += l + "\n";
    return s;
}

// solve-field as a user runs it, with the hints the job gives; its solution through astropy:
// "ra dec arcsec_per_pixel rotation" of the centre pixel.
bool SolveFieldDirectly(const std::string& Fits, const TSolveParams& P, const std::string& Work, double Out[4],
                        std::string& Output) {
    fs::create_directories(Work);
    const double scale = P.FovDeg * 3600 / kH;
    const auto run = zorvtest::RunProgram(
        {"/usr/bin/solve-field", "--no-plots", "--new-fits", "none", "--tweak-order", "1", "--crpix-center", "--dir",
         Work, "--temp-dir", Work, "--overwrite", "--wcs", Work + "/direct.wcs", "--scale-units", "arcsecperpix",
         "--scale-low", std::to_string(scale * 0.9), "--scale-high", std::to_string(scale * 1.1), "--ra",
         std::to_string(P.HintRA * 15), "--dec", std::to_string(P.HintDec), "--radius",
         std::to_string(P.RadiusDeg), Fits});
    Output = run.output;
    if (!fs::exists(Work + "/direct.wcs")) return false;
    const auto r = zorvtest::RunPython("import sys, math\n"
                                       "from astropy.io import fits\n"
                                       "from astropy.wcs import WCS\n"
                                       "h = fits.getheader(sys.argv[1])\n"
                                       "w = WCS(h)\n"
                                       "c = w.pixel_to_world((int(sys.argv[2]) - 1) / 2, (int(sys.argv[3]) - 1) / 2)\n"
                                       "cd = w.pixel_scale_matrix\n"
                                       "scale = math.sqrt(abs(cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0])) * 3600\n"
                                       "rot = math.degrees(math.atan2(-cd[0][1], -cd[1][1])) % 360\n"
                                       "print('%.10f %.10f %.8f %.6f' % (c.ra.deg, c.dec.deg, scale, rot))\n",
                                       {Work + "/direct.wcs", std::to_string(kW), std::to_string(kH)});
    Output += r.output;
    // astropy's warnings come first; the numbers are the last line.
    std::string last = r.output;
    while (!last.empty() && last.back() == '\n')
        last.pop_back();
    std::istringstream in(last.substr(last.find_last_of('\n') + 1));
    return r.exitCode == 0 && bool(in >> Out[0] >> Out[1] >> Out[2] >> Out[3]);
}

void Finish(TSolveJob& Job, int Ms) {
    ASSERT_TRUE(zorvtest::WaitUntil([&] { return Job.Finished(); }, Ms));
}

// Noise without a star: nothing to match.
void NoiseFrame(TQXFrame& frame) {
    frame.SetSize(kW, kH, 1);
    uint32_t seed = 7;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            seed = seed * 1664525u + 1013904223u;
            frame.Row(y)[x] = uint16_t(1000 + (seed >> 24));
        }
}

} // namespace

TEST(SuiteSolverInterop, LocatedSolverMatchesSolveFieldOnARidAroFrame) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(kIndex12);
    ZORV_REQUIRE_PYTHON("astropy");
    ASSERT_TRUE(fs::exists(kSolver)) << "the build installs " << kSolver;
    FreshMachine machine;
    ASSERT_EQ(LocateAstap(), kSolver);

    zorvtest::SolveTmpScope tmp;
    zorvtest::TempDir dir;
    TSimStateRestore restore;
    const double ra = 83.8, dec = -5.4; // Orion's sword
    TQXFrame frame;
    std::string err;
    ASSERT_TRUE(RenderRidAroFrame(dir, ra, dec, frame, err)) << err;
    const std::string base = SolveTempFolder() + "solve1";
    WriteSolveFits(base + ".fits", frame, kPixelUm, kFocalMm, true, ra / 15, dec);
    fs::copy_file(base + ".fits", dir.file("direct.fits"));
    fs::copy_file(base + ".fits", dir.file("queued.fits"));

    TSolveParams p;
    p.AstapPath = LocateAstap();
    p.FovDeg = FieldOfViewDeg(kH, kPixelUm, kFocalMm);
    p.TimeoutSec = 120;
    p.HasHint = true;
    p.HintRA = ra / 15 + 0.02;
    p.HintDec = dec - 0.3;
    p.RadiusDeg = 5;
    TSolveJob job(p, base + ".fits", base, kW, kH, true);
    Finish(job, 180000);
    ASSERT_TRUE(job.Result.Solved) << job.Result.Message << "\n" << Lines(job.AstapOutput);
    const TSolveResult& r = job.Result;

    double direct[4];
    std::string out;
    ASSERT_TRUE(SolveFieldDirectly(dir.file("direct.fits"), p, dir.file("direct"), direct, out)) << out;
    const double dRa = std::remainder(r.RA * 15 - direct[0], 360.0) * std::cos(direct[1] * M_PI / 180);
    EXPECT_LT(std::hypot(dRa, r.Dec - direct[1]) * 3600, 5.0);
    EXPECT_NEAR(r.ArcsecPerPixel, direct[2], direct[2] * 0.001);
    EXPECT_NEAR(std::remainder(r.Rotation - direct[3], 360.0), 0, 0.05);
    // And the frame shows the sky the simulator pointed at.
    EXPECT_LT(std::hypot(std::remainder(r.RA * 15 - ra, 360.0) * std::cos(dec * M_PI / 180), r.Dec - dec), 0.5);
    EXPECT_NEAR(r.ArcsecPerPixel, kScale, kScale * 0.01);
    // A saved frame through the background WCS queue: the solver writes the solution into its
    // header (-update), which astropy reads as the same centre.
    {
        TWcsQueue queue(p);
        queue.Enqueue(dir.file("queued.fits"), p.FovDeg, p.HintRA, p.HintDec);
        std::vector<std::string> log;
        ASSERT_TRUE(zorvtest::WaitUntil(
            [&] {
                queue.TakeLog(log);
                return !log.empty();
            },
            180000));
        EXPECT_NE(log[0].find("solved in"), std::string::npos) << log[0];
    }
    const auto header =
        zorvtest::RunPython("import sys\n"
                            "from astropy.io import fits\n"
                            "from astropy.wcs import WCS\n"
                            "h = fits.getheader(sys.argv[1])\n"
                            "c = WCS(h).pixel_to_world((h['NAXIS1'] - 1) / 2, (h['NAXIS2'] - 1) / 2)\n"
                            "print(h['PLTSOLVD'], '%.6f %.6f' % (c.ra.deg, c.dec.deg))\n",
                            {dir.file("queued.fits")});
    const size_t solvedAt = header.output.rfind("True"); // PLTSOLVD = T
    ASSERT_NE(solvedAt, std::string::npos) << header.output;
    std::istringstream hin(header.output.substr(solvedAt));
    std::string solvedFlag;
    double qra = 0, qdec = 0;
    ASSERT_TRUE(bool(hin >> solvedFlag >> qra >> qdec)) << header.output;
    EXPECT_LT(std::hypot(std::remainder(qra - r.RA * 15, 360.0) * std::cos(qdec * M_PI / 180), qdec - r.Dec) *
                  3600,
              5.0);
    std::cout << "ZorvSolve " << r.Elapsed << " s: centre " << r.RA * 15 << " " << r.Dec << ", " << r.ArcsecPerPixel
              << "\"/px, rotation " << r.Rotation << "; solve-field " << direct[0] << " " << direct[1] << ", "
              << direct[2] << "\"/px, rotation " << direct[3] << "\n";
}

// ZorvRidAro's default frame at M 13: a dozen Tycho-2 stars of mag 10-12 and some hundred single
// hot pixels brighter than most of them. The solver removes the hot pixels before the star search;
// handed the raw frame, solve-field matches quads of hot pixels and finds nothing.
TEST(SuiteSolverInterop, DefaultRidAroFrameWithHotPixelsSolves) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(ZORV_BINARY_DIR "/programs/tycho2.zorvstars");
    ASSERT_TRUE(fs::exists(kSolver)) << "the build installs " << kSolver;
    FreshMachine machine;
    ASSERT_EQ(LocateAstap(), kSolver);

    zorvtest::SolveTmpScope tmp;
    TSimStateRestore restore;
    // M 13 low in the west of the default site (2028-09-05 01:26 UTC): the air dims its stars
    // below the hot pixels. solve-field alone does not solve this frame in 100 s.
    const double ra = 250.4235, dec = 36.4613;
    TQXFrame frame;
    double focal = 0;
    std::string err;
    ASSERT_TRUE(RenderDefaultRidAroFrame(ra, dec, 47000.06, 5.0, frame, focal, err)) << err;
    const int32_t width = frame.Width, height = frame.Height;
    const double pixelUm = SimPixelUm.load();
    const std::string base = SolveTempFolder() + "m13";
    WriteSolveFits(base + ".fits", frame, pixelUm, focal, true, ra / 15, dec);

    TSolveParams p;
    p.AstapPath = LocateAstap();
    p.FovDeg = FieldOfViewDeg(height, pixelUm, focal);
    p.TimeoutSec = 170;
    p.HasHint = true;
    p.HintRA = ra / 15;
    p.HintDec = dec;
    p.RadiusDeg = 2;
    TSolveJob job(p, base + ".fits", base, width, height, true);
    Finish(job, 200000);
    ASSERT_TRUE(job.Result.Solved) << job.Result.Message << "\n" << Lines(job.AstapOutput);
    const TSolveResult& r = job.Result;
    // The camera points of date (about 0.2 degree from J2000 here in 2028): the solution lies near.
    EXPECT_LT(std::hypot(std::remainder(r.RA * 15 - ra, 360.0) * std::cos(dec * M_PI / 180), r.Dec - dec),
              0.4);
    const double scale = 206.264806 * pixelUm / focal;
    EXPECT_NEAR(r.ArcsecPerPixel, scale, scale * 0.01);
    std::cout << "ZorvSolve " << r.Elapsed << " s: " << r.ArcsecPerPixel << "\"/px\n";
}

// What the job reports through ZorvSolve when it finds nothing, runs out of time or is stopped;
// a stopped ZorvSolve takes solve-field with it.
TEST(SuiteSolverInterop, FailuresThroughTheSuiteSolver) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(kIndex12);
    FreshMachine machine;
    zorvtest::SolveTmpScope tmp;
    TQXFrame frame;
    NoiseFrame(frame);
    const std::string img = SolveTempFolder() + "noise.fits";
    WriteSolveFits(img, frame, kPixelUm, kFocalMm, false, 0, 0);
    TSolveParams p;
    p.AstapPath = LocateAstap();
    ASSERT_EQ(p.AstapPath, kSolver);
    p.HintRA = 5.5;
    p.HintDec = -5;
    p.RadiusDeg = 2;
    // A folder of the user's that merely looks like a work folder is never touched; the work
    // folder of a run that is cut off or interrupted goes once the run has ended.
    const std::string notes = SolveTempFolder() + "zorvsolve-3999999-my-notes";
    fs::create_directories(notes);
    zorvtest::WriteFileBytes(notes + "/notes.txt", "mine");
    const auto workFolders = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(SolveTempFolder()))
            n += e.path().filename().string().rfind("zorvsolve-", 0) == 0 && e.path() != notes;
        return n;
    };
    // A whole-sky search that the time-out cuts short.
    p.TimeoutSec = 1;
    {
        TSolveJob job(p, img, SolveTempFolder() + "noise", kW, kH, false);
        Finish(job, 60000);
        EXPECT_EQ(job.Result.Message, "Timeout of 1 s exceeded");
    }
    EXPECT_TRUE(zorvtest::WaitUntil([&] { return workFolders() == 0; }, 10000))
        << "the cut-off run's work folder stays";
    // Interrupted while solve-field runs: the job ends at once and no solve-field stays behind.
    // solve-field sees the image in the run's work folder. "[s]" keeps the pattern from matching
    // the command line that carries it.
    const std::string pattern = "[s]olve-field.*" + SolveTempFolder() + "zorvsolve-";
    const auto solveFieldRuns = [&] {
        return zorvtest::RunProgram({"/usr/bin/pgrep", "-f", pattern}).exitCode == 0;
    };
    p.TimeoutSec = 0;
    {
        TSolveJob job(p, img, SolveTempFolder() + "noise", kW, kH, false);
        ASSERT_TRUE(zorvtest::WaitUntil(solveFieldRuns, 30000));
        job.Terminate();
        Finish(job, 5000);
        EXPECT_EQ(job.Result.Message, "Interrupted");
    }
    EXPECT_TRUE(zorvtest::WaitUntil([&] { return !solveFieldRuns(); }, 5000))
        << zorvtest::RunProgram({"/usr/bin/pgrep", "-a", "-f", pattern}).output;
    EXPECT_TRUE(zorvtest::WaitUntil([&] { return workFolders() == 0; }, 10000))
        << "the interrupted run's work folder stays";

    // With hints, nothing to match; the work folder that the killed runs left is cleared.
    p.FovDeg = FieldOfViewDeg(kH, kPixelUm, kFocalMm);
    p.HasHint = true;
    p.TimeoutSec = 120;
    {
        TSolveJob job(p, img, SolveTempFolder() + "noise", kW, kH, false);
        Finish(job, 150000);
        EXPECT_FALSE(job.Result.Solved);
        EXPECT_EQ(job.Result.Message, "No solution found") << Lines(job.AstapOutput);
    }
    EXPECT_EQ(workFolders(), 0);
    EXPECT_EQ(zorvtest::ReadFileBytes(notes + "/notes.txt"), "mine");
}

// Once an ASTAP with a star database is installed, ZorvSolve becomes that ASTAP: same arguments,
// same process (so the job's kill reaches it), and ASTAP's own result file.
TEST(SuiteSolverInterop, HandsOverToAnAstapWithADatabase) {
    if (!FindAstapDbFolder("").empty()) GTEST_SKIP() << "a real ASTAP database is installed";
    zorvtest::TempDir dir;
    const std::string astap = zorvtest::WriteScript(
        dir.file("astap_cli"),
        "echo \"$$ $*\" > '" + dir.file("args") + "'\nprintf 'PLTSOLVD=F\\nERROR=fake\\n' > \"$8.ini\"\n");
    zorvtest::WriteFileBytes(dir.file("d50_0101.1476"), "");
    const char* old = std::getenv("PATH");
    const std::string keep = old ? old : "";
    setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
    zorvtest::SolveTmpScope tmp;
    TSolveParams p;
    p.AstapPath = kSolver;
    p.TimeoutSec = 30;
    {
        TSolveJob job(p, dir.file("frame.fits"), dir.file("out"), 0, 0, false);
        Finish(job, 30000);
        EXPECT_EQ(job.Result.Message, "fake") << Lines(job.AstapOutput);
    }
    setenv("PATH", keep.c_str(), 1);
    const std::string args = zorvtest::ReadFileBytes(dir.file("args"));
    EXPECT_NE(args.find(" -f " + dir.file("frame.fits") + " -fov 0 -r 180.0 -o " + dir.file("out")),
              std::string::npos)
        << args;
}

// Names that a shell would run: a downloaded file named so, and a capture of a target named so.
// Each is solved through the suite's solver (solve-field passes the names it gets through a
// shell) and nothing runs: no PWNED appears where the solver works, beside the file or in the
// temporary folder.
TEST(SuiteSolverInterop, HostileNamesRunNoCommand) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(kIndex12);
    FreshMachine machine;
    zorvtest::SolveTmpScope tmp;
    zorvtest::TempDir dir;
    TQXFrame frame;
    NoiseFrame(frame);
    const std::string solverDir = fs::path(kSolver).parent_path().string();
    std::error_code ec;
    fs::remove(solverDir + "/PWNED", ec); // left by a failed run of this test

    const std::string downloaded = dir.file("x`touch${IFS}PWNED`.fits");
    WriteSolveFits(downloaded, frame, kPixelUm, kFocalMm, false, 0, 0);
    TCaptureSettings s;
    s.Folder = dir.file("captures");
    s.SubfolderTemplate = "{target}";
    s.FileTemplate = "{target}";
    s.Meta.Object = "M42`touch${IFS}PWNED`;touch PWNED;$(touch PWNED)|touch PWNED&{x}";
    const std::string captured = SaveSnapshot(frame, s);
    EXPECT_EQ(captured.find_first_of("`$;(){}|&", s.Folder.size()), std::string::npos) << captured;

    for (const std::string& file : {downloaded, captured}) {
        TSolveParams p;
        p.AstapPath = LocateAstap();
        ASSERT_EQ(p.AstapPath, kSolver);
        p.FovDeg = FieldOfViewDeg(kH, kPixelUm, kFocalMm);
        p.HasHint = true;
        p.HintRA = 5.5;
        p.HintDec = -5;
        p.RadiusDeg = 2;
        p.TimeoutSec = 120;
        TSolveJob job(p, file, SolveTempFolder() + "hostile", kW, kH, true);
        Finish(job, 150000);
        EXPECT_EQ(job.Result.Message, "No solution found") << file << "\n" << Lines(job.AstapOutput);
        for (const fs::path& where : {fs::path(solverDir), fs::current_path(), fs::path(file).parent_path()})
            EXPECT_FALSE(fs::exists(where / "PWNED")) << file << " ran a command in " << where;
        for (const auto& e : fs::recursive_directory_iterator(tmp.dir().path()))
            EXPECT_NE(e.path().filename(), "PWNED") << file << " ran a command in " << e.path();
    }
}
