/*
 * Checks plate solving in layers: building ASTAP's command line, scale and field arithmetic,
 * reading the .ini result, mapping between pixels and sky, finding a solver program, and finally
 * running one from a job or a queue. The running tests use small shell scripts as solvers; these
 * log their arguments and write an .ini at the output base, which the job then turns into a
 * TSolveResult. Jobs and queues work in the background, so the tests poll with WaitUntil instead
 * of expecting a result straight after construction. Search lists and environment variables are
 * shared by the whole process, so a test that changes them saves the old values first and puts
 * them back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../core/DecimalCommaLocale.h"
#include "SolveTestSupport.h"
#include "TestSupport.h"
#include "ZorvPipedProcess.h"
#include "ZorvStarDb.h"
#include "uFrame.h"
#include "uPlateSolve.h"

namespace fs = std::filesystem;
using zorvtest::WriteFileBytes;
using zorvtest::WriteScript;

namespace {

// Puts one blank between arguments so that a whole command line compares as a single string. The
// separator depends on the text so far, so an empty first argument would get none after it.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Sends the text through a real file, because ReadAstapResult takes a path. Its return value only
// says that the file could be read; PLTSOLVD=F still returns true, and the outcome is in Solved
// and Message. The default size of 100 x 80 puts the centre pixel at (49.5, 39.5).
TSolveResult ReadIniText(const std::string& Text, int32_t W = 100, int32_t H = 80) {
    zorvtest::TempDir dir;
    WriteFileBytes(dir.file("r.ini"), Text);
    TSolveResult r;
    EXPECT_TRUE(ReadAstapResult(dir.file("r.ini"), W, H, r));
    return r;
}

// Polls for up to 5 s, since a killed process does not vanish at once. Signal 0 delivers nothing
// and only tests whether the pid exists. In /proc stat the state letter follows the command name
// in parentheses; that name may itself hold blanks or ')', so the search starts from the last ')'
// and skips one blank. A stat file that cannot be read counts as "not gone yet" and is tried
// again.
bool ProcessGone(pid_t Pid) {
    return zorvtest::WaitUntil(
        [Pid] {
            if (kill(Pid, 0) != 0) return true;
            // A killed process waiting to be reaped by its new parent is gone for our purpose.
            std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
            std::string all;
            std::getline(stat, all);
            const size_t p = all.rfind(')');
            return p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'Z';
        },
        5000);
}

} // namespace

// Runs under a locale with a decimal comma, yet the numbers must come out with a point. -spd is
// the declination plus 90, so -30 gives 60 and 89.5 gives 179.5. Without a hint the radius is
// 180.0 even if 5 was asked for; with a hint, a radius of 0 or below becomes 30.0. A negative
// field becomes 0, 1.23456 is rounded to 1.2346, and an empty output base leaves out -o.
TEST(PlateSolveTest, CommandLines) {
    DecimalCommaLocale loc;
    REQUIRE_DECIMAL_COMMA(loc);
    struct {
        TSolveParams P;
        std::string Out;
        const char* Expect;
    } cases[] = {
        {{"/a", 0, 0, false, 0, 0, 0, 0, false}, "/t/solve1", "-f img.fits -fov 0 -r 180.0 -o /t/solve1"},
        {{"/a", -1, 5, false, 1, 2, 0, 0, false}, "", "-f img.fits -fov 0 -r 180.0"},
        {{"/a", 1.23456, 0, true, 5.5, -30, 2, 0, false},
         "/t/s",
         "-f img.fits -fov 1.2346 -ra 5.500000 -spd 60.000000 -r 30.0 -z 2 -o /t/s"},
        {{"/a", 2, 12.5, true, 23.999999, 89.5, 0, 0, true},
         "/t/wcs3",
         "-f img.fits -fov 2.0000 -ra 23.999999 -spd 179.500000 -r 12.5 -update -o /t/wcs3"},
        {{"/a", 1234.5, -3, true, 0, -90, 3, 0, false},
         "/t/b",
         "-f img.fits -fov 1234.5000 -ra 0.000000 -spd 0.000000 -r 30.0 -z 3 -o /t/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Join(AstapArguments(c.P, "img.fits", c.Out)), c.Expect);
}

// The scale is 206.264806 * pixel size in micrometres / focal length in millimetres, in arcseconds
// per pixel: 3.76 and 500 give about 1.551. Over 1000 pixels that is 1551 arcseconds, or about
// 0.431 degrees. Zero, negative or NaN input and a width below one pixel give 0, the same 0 that
// the command line passes on as -fov 0.
TEST(PlateSolveTest, ScaleAndField) {
    EXPECT_NEAR(ImageScale(3.76, 500), 206.264806 * 3.76 / 500, 1e-12);
    EXPECT_EQ(ImageScale(0, 500), 0);
    EXPECT_EQ(ImageScale(3.76, -1), 0);
    EXPECT_EQ(ImageScale(std::nan(""), 500), 0);
    EXPECT_NEAR(FieldOfViewDeg(1000, 3.76, 500), 206.264806 * 3.76 / 500 * 1000 / 3600, 1e-12);
    EXPECT_EQ(FieldOfViewDeg(0.5, 3.76, 500), 0);
    EXPECT_EQ(FieldOfViewDeg(1000, 0, 500), 0);
}

TEST(PlateSolveTest, ReadsResultFiles) {
    TSolveResult r = ReadIniText(zorvtest::kSolvedIni);
    EXPECT_TRUE(r.Solved);
    EXPECT_EQ(r.Message, "");
    EXPECT_NEAR(r.ArcsecPerPixel, 2.0, 1e-6);
    EXPECT_TRUE(r.Mirrored);
    EXPECT_NEAR(r.Rotation, 180, 1e-12); // CD1_2 0 with CD2_2 positive
    // RA is in hours while CRVAL1 is in degrees, so 5.5 here stands for 82.5 degrees.
    EXPECT_EQ(r.Width, 100);
    // The centre pixel (49.5, 39.5) is the reference pixel.
    EXPECT_NEAR(r.RA, 5.5, 1e-12);
    EXPECT_NEAR(r.Dec, -5.0, 1e-12);

    // A failed solve takes its message from ERROR first, then WARNING, then the default text.
    // PLTSOLVD=T alone is not enough: a missing, NaN or partly numeric value, or a CD matrix with
    // determinant zero (1e-4 * 1e-4 - 1e-4 * 1e-4), makes the result unsolved. "1,5" is rejected
    // rather than read as 1. The garbage text needs its explicit length because it begins with a
    // NUL byte, which would otherwise end the string at once.
    struct {
        const char* What;
        std::string Text;
        bool Solved;
        const char* Message;
    } cases[] = {
        {"lower-case t",
         "PLTSOLVD=t\nCRPIX1=1\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=1e-4\nCD1_2=0\nCD2_1=0\nCD2_2=-1e-4\n",
         true, ""},
        {"other key case, CR, blanks",
         "pltsolvd = T \rcrpix1=1\rCrPix2=1\rcrval1= "
         "1\rcrval2=1\rcd1_1=\t1E-4\rcd1_2=0\rcd2_1=0\rcd2_2=1.0e-04\r"
         "warning=  Low star count \r",
         true, "Low star count"},
        {"not solved", "PLTSOLVD=F\n", false, "No solution found"},
        {"error first", "PLTSOLVD=F\nWARNING=w\nERROR=Error reading image file.\n", false,
         "Error reading image file."},
        {"warning only", "PLTSOLVD=F\nWARNING=w\n", false, "w"},
        {"CD1_2 missing",
         "PLTSOLVD=T\nCRPIX1=1\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=1e-4\nCD2_1=0\nCD2_2=1e-4\n", false,
         "Incomplete ASTAP result (CD matrix missing)"},
        {"nan",
         "PLTSOLVD=T\nCRPIX1=1\nCRPIX2=1\nCRVAL1=nan\nCRVAL2=1\nCD1_1=1e-4\nCD1_2=0\nCD2_1=0\nCD2_2=1e-4\n",
         false, "Incomplete ASTAP result (CD matrix missing)"},
        {"junk value",
         "PLTSOLVD=T\nCRPIX1=1x\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=1e-4\nCD1_2=0\nCD2_1=0\nCD2_2=1e-4\n",
         false, "Incomplete ASTAP result (CD matrix missing)"},
        {"decimal comma",
         "PLTSOLVD=T\nCRPIX1=1,5\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=1e-4\nCD1_2=0\nCD2_1=0\nCD2_2=1e-4\n",
         false, "Incomplete ASTAP result (CD matrix missing)"},
        {"singular",
         "PLTSOLVD=T\nCRPIX1=1\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=1e-4\nCD1_2=1e-4\nCD2_1=1e-4\nCD2_2=1e-"
         "4\n",
         false, "Incomplete ASTAP result (CD matrix missing)"},
        {"first line wins", "PLTSOLVD=F\nPLTSOLVD=T\n", false, "No solution found"},
        {"garbage", std::string("\x00\x01\xff=\n==\nPLTSOLVD\n", 14), false, "No solution found"},
        {"empty", "", false, "No solution found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        r = ReadIniText(c.Text);
        EXPECT_EQ(r.Solved, c.Solved);
        EXPECT_EQ(r.Message, c.Message);
        // An unsolved result must carry NaN coordinates, so a caller that ignores Solved cannot
        // take them for a real position such as 0, 0.
        if (!c.Solved) {
            EXPECT_TRUE(std::isnan(r.RA));
            EXPECT_TRUE(std::isnan(r.Dec));
        }
    }
    // The determinant is (-1e-4) * (-1e-4) - 0 = 1e-8, which is positive, and the image counts as
    // not mirrored. Rotation is 0 here, against 180 for the first result above, where CD2_2 is
    // positive.
    r = ReadIniText(
        "PLTSOLVD=T\nCRPIX1=1\nCRPIX2=1\nCRVAL1=1\nCRVAL2=1\nCD1_1=-1e-4\nCD1_2=0\nCD2_1=0\nCD2_2=-1e-4\n");
    EXPECT_NEAR(r.Rotation, 0, 1e-12); // CD1_2 0 with CD2_2 negative
    EXPECT_FALSE(r.Mirrored);
    // Without a size the centre is the reference value itself.
    r = ReadIniText("PLTSOLVD=T\nCRPIX1=7\nCRPIX2=9\nCRVAL1=359.25\nCRVAL2=-12.5\nCD1_1=1e-4\nCD1_2=2e-"
                    "5\nCD2_1=0\nCD2_2=1e-4\n",
                    0, 80);
    // With a width of 0 there is no centre to project, so the comparison can be exact: 359.25
    // degrees is 23.95 hours. CRPIX 7 and 9 must have no influence.
    EXPECT_EQ(r.RA, 359.25 / 15);
    EXPECT_EQ(r.Dec, -12.5);
    // The rotation has to stay in the half-open range from 0 to 360, also when CD1_2 is not zero
    // and the angle is no round number.
    EXPECT_GE(r.Rotation, 0);
    EXPECT_LT(r.Rotation, 360);
    TSolveResult missing;
    // Solved starts as true to prove that a failed read clears it instead of leaving the old
    // value. The size passed in is stored even though the file does not exist.
    missing.Solved = true;
    EXPECT_FALSE(ReadAstapResult("/nowhere/none.ini", 10, 20, missing));
    EXPECT_FALSE(missing.Solved);
    EXPECT_EQ(missing.Width, 10);
}

// Each pixel goes to the sky and back and must return to within 1e-7. Declination 60 and a nonzero
// CD1_2 make the two axes depend on each other, so a swapped term or a lost cosine would show up.
// Pixels such as 1000 and -500 lie outside the image on purpose, since the mapping is not limited
// to it.
TEST(PlateSolveTest, TangentPlaneRoundTrip) {
    TSolveResult r = ReadIniText(zorvtest::kSolvedIni);
    r.CrVal2 = 60;
    r.Cd12 = 1e-4;
    double ra, dec, x, y;
    for (double px : {0.0, 49.5, 99.0, 1000.0})
        for (double py : {0.0, 39.5, 79.0, -500.0}) {
            SolutionPixelToSky(r, px, py, ra, dec);
            EXPECT_GE(ra, 0);
            EXPECT_LT(ra, 24);
            ASSERT_TRUE(SolutionSkyToPixel(r, ra, dec, x, y));
            EXPECT_NEAR(x, px, 1e-7);
            EXPECT_NEAR(y, py, 1e-7);
        }
    // 90 degrees from the reference point is not in front of the tangent plane.
    EXPECT_FALSE(SolutionSkyToPixel(r, r.CrVal1 / 15, r.CrVal2 - 90, x, y));
    EXPECT_TRUE(std::isnan(x));
    // An all-zero matrix has no inverse, so even the reference point itself cannot be turned into
    // a pixel.
    r.Cd11 = r.Cd12 = r.Cd21 = r.Cd22 = 0;
    EXPECT_FALSE(SolutionSkyToPixel(r, r.CrVal1 / 15, r.CrVal2, x, y));
}

// CR LF counts as one line end and a lone CR also ends a line, as programs that redraw a progress
// line write it. Empty lines in the middle are kept, but a line end at the very end adds no empty
// line after it.
TEST(PlateSolveTest, SplitsConsoleOutput) {
    EXPECT_EQ(SplitOutputLines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
    EXPECT_EQ(SplitOutputLines("a\n"), std::vector<std::string>{"a"});
    EXPECT_TRUE(SplitOutputLines("").empty());
}

// The accessors return references to process-wide settings, which the test replaces and restores
// in its last lines. It uses EXPECT throughout, because a failing ASSERT would return before the
// restore and leave the changed lists and PATH to later tests.
TEST(PlateSolveTest, LocatesTheSolver) {
    zorvtest::TempDir dir;
    const auto saved = AstapCandidates();
    const auto savedDb = AstapDbDefaultFolders();
    const std::string savedSuite = SuiteSolverFile();
    // Emptying the database folders and pointing the suite's solver at a missing file keeps
    // whatever is installed on the machine from changing the outcome.
    AstapDbDefaultFolders() = {};
    SuiteSolverFile() = dir.file("none");
    const std::string plain = dir.file("astap_cli");
    WriteFileBytes(plain, "");
    const std::string exe = WriteScript(dir.file("astap"), "exit 0\n");
    AstapCandidates() = {dir.file("none"), plain, exe};
    EXPECT_EQ(LocateAstap(), exe); // a file that cannot run is passed over
    AstapCandidates() = {};
    const char* oldPath = std::getenv("PATH");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string keep = oldPath ? oldPath : "";
    setenv("PATH", ("/nowhere:" + dir.path().string()).c_str(), 1);
    EXPECT_EQ(LocateAstap(), exe);
    // Until now this file lacked the execute bit, which is why the search along PATH went past it
    // to astap.
    chmod(plain.c_str(), 0755);
    EXPECT_EQ(LocateAstap(), plain); // astap_cli before astap
    setenv("PATH", "/nowhere", 1);
    EXPECT_EQ(LocateAstap(), "");

    // An ASTAP with a star database first, then the suite's solver, then an ASTAP without one.
    for (const char* sub : {"bare", "full", "suite"}) std::filesystem::create_directories(dir.file(sub));
    const std::string bare = WriteScript(dir.file("bare/astap_cli"), "exit 0\n");
    const std::string full = WriteScript(dir.file("full/astap_cli"), "exit 0\n");
    const std::string suite = WriteScript(dir.file("suite/ZorvSolve"), "exit 0\n");
    AstapCandidates() = {bare, full};
    EXPECT_EQ(LocateAstap(), bare);
    SuiteSolverFile() = suite;
    EXPECT_EQ(LocateAstap(), suite);
    // An empty file with a star database name beside the program is enough, so the search goes by
    // name and not by content. With it, full beats both the suite's solver and bare, although bare
    // comes first in the list.
    WriteFileBytes(dir.file("full/d50_0101.1476"), "");
    EXPECT_EQ(LocateAstap(), full);
    setenv("PATH", dir.file("full").c_str(), 1); // the same rule along PATH
    // The candidate bare has no database, so the search must not stop there but go on to PATH,
    // where full has one.
    AstapCandidates() = {bare};
    EXPECT_EQ(LocateAstap(), full);
    setenv("PATH", "/nowhere", 1);
    EXPECT_EQ(LocateAstap(), suite);
    AstapDbDefaultFolders() = {dir.file("full")}; // a database in ASTAP's data folder serves every ASTAP
    EXPECT_EQ(LocateAstap(), bare);

    setenv("PATH", keep.c_str(), 1);
    AstapCandidates() = saved;
    AstapDbDefaultFolders() = savedDb;
    SuiteSolverFile() = savedSuite;
}

// The folder name starts with the effective user id and goes on with a part that differs between
// settings folders. Comparing rfind(prefix, 0) with 0 tests that the path begins with the prefix.
// The returned path ends in a slash, so the substr calls below remove one character where the bare
// folder name is needed.
TEST(PlateSolveTest, TempFolderIsPrivate) {
    zorvtest::SolveTmpScope tmp;
    zorvtest::TempDir settings;
    const char* old = std::getenv("ZORV_CONFIG_DIR");
    const std::string keep = old ? old : "";
    // Two instances with settings folders of their own solve in folders of their own.
    setenv("ZORV_CONFIG_DIR", settings.file("a").c_str(), 1);
    const std::string other = SolveTempFolder();
    setenv("ZORV_CONFIG_DIR", settings.file("b").c_str(), 1);
    const std::string expect = SolveTempFolder();
    if (old)
        setenv("ZORV_CONFIG_DIR", keep.c_str(), 1);
    else
        unsetenv("ZORV_CONFIG_DIR");
    EXPECT_NE(other, expect);
    for (const std::string& f : {other, expect})
        EXPECT_EQ(f.rfind(tmp.dir().path().string() + "/ZorvCapture-" + std::to_string(geteuid()) + "-", 0),
                  0u)
            << f;
    setenv("ZORV_CONFIG_DIR", settings.file("b").c_str(), 1);
    struct stat st {};
    ASSERT_EQ(stat(expect.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder that is still private is used again, and the same path comes back.
    EXPECT_EQ(SolveTempFolder(), expect);

    // An existing folder is checked on each call and not just when it is created. Wider
    // permissions must raise an exception that names the folder, rather than being quietly reset.
    chmod(expect.c_str(), 0755); // open to others
    try {
        SolveTempFolder();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(expect.substr(0, expect.size() - 1)), std::string::npos) << e.Message();
    }
    fs::remove_all(expect);
    fs::create_directory(tmp.file("elsewhere"));
    // A symbolic link in place of the folder is refused even though it leads to a real directory.
    // The link has to be created without the trailing slash, as that would refer to a directory
    // behind the name.
    fs::create_directory_symlink(tmp.file("elsewhere"), expect.substr(0, expect.size() - 1));
    EXPECT_THROW(SolveTempFolder(), Exception);
    if (old)
        setenv("ZORV_CONFIG_DIR", keep.c_str(), 1);
    else
        unsetenv("ZORV_CONFIG_DIR");
}

// ---- the solve job, with stand-in solvers --------------------------------------------------------

class SolveJobTest : public ::testing::Test {
protected:
    // Leaves the hint unset, so the commands hold -fov 1.5000 and -r 180.0. Tests that stop the
    // solver themselves pass a timeout of 0, so that a time limit does not end the run first.
    TSolveParams Params(const std::string& Exe, int32_t Timeout = 30) {
        TSolveParams p;
        p.AstapPath = Exe;
        p.FovDeg = 1.5;
        p.TimeoutSec = Timeout;
        return p;
    }
    // The ASSERT leaves only this helper, not the test that called it, so the checks after a call
    // still run when the wait has failed.
    static void Finish(TSolveJob& Job) {
        ASSERT_TRUE(zorvtest::WaitUntil([&] { return Job.Finished(); }, 30000));
    }
    zorvtest::SolveTmpScope tmp_;
};

// The script finds the output base as $8 because the command is -f image -fov 1.5000 -r 180.0 -o
// base; an extra option before -o would move it. The arguments and the working directory go to the
// log file, so "Solution found" is the only line the job captures. The logged directory shows that
// the solver runs in the folder that holds the image.
TEST_F(SolveJobTest, RunsTheSolverAndReadsItsResult) {
    const std::string log = tmp_.file("args.txt");
    const std::string exe =
        WriteScript(tmp_.file("astap_cli"),
                    "echo \"$@\" > '" + log + "'\npwd >> '" + log + "'\necho 'Solution found'\nprintf '" +
                        std::string(zorvtest::kSolvedIni) + "' > \"$8.ini\"\necho wcs > \"$8.wcs\"\n");
    const std::string base = SolveTempFolder() + "solve1";
    const std::string img = tmp_.file("frame.fits");
    WriteFileBytes(img, "image");
    TSolveJob job(Params(exe), img, base, 100, 80, true);
    // 4194304 bytes are 4 MiB of stack for the job's thread.
    EXPECT_EQ(job.StackSize(), 4194304u);
    Finish(job);
    EXPECT_TRUE(job.Result.Solved) << job.Result.Message;
    EXPECT_NEAR(job.Result.RA, 5.5, 1e-9);
    EXPECT_EQ(job.AstapOutput, std::vector<std::string>{"Solution found"});
    EXPECT_GT(job.Result.Elapsed, 0);
    const std::string args = zorvtest::ReadFileBytes(log);
    EXPECT_EQ(args,
              "-f " + img + " -fov 1.5000 -r 180.0 -o " + base + "\n" + tmp_.dir().path().string() + "\n");
    // DeleteFiles removes the image and both result files.
    EXPECT_FALSE(fs::exists(img));
    EXPECT_FALSE(fs::exists(base + ".ini"));
    EXPECT_FALSE(fs::exists(base + ".wcs"));
}

// Problems before, during and after the start of the program must all arrive in Result.Message,
// with the job finishing normally. A path that does not exist is reported as not found and Elapsed
// stays 0, as nothing ran. A file without the execute bit is found, and the message then carries
// the system's reason for the failed start.
TEST_F(SolveJobTest, FailuresEndAsMessages) {
    const std::string img = tmp_.file("f.fits");
    WriteFileBytes(img, "image");
    {
        TSolveJob job(Params("/nowhere/astap_cli"), img, tmp_.file("o1"), 0, 0, false);
        Finish(job);
        EXPECT_FALSE(job.Result.Solved);
        EXPECT_EQ(job.Result.Message, "ASTAP not found: /nowhere/astap_cli");
        EXPECT_EQ(job.Result.Elapsed, 0);
    }
    {
        TSolveJob job(Params(""), img, tmp_.file("o1"), 0, 0, false);
        Finish(job);
        EXPECT_EQ(job.Result.Message, "ASTAP not found: ");
    }
    {
        const std::string plain = tmp_.file("astap");
        WriteFileBytes(plain, "#!/bin/sh\n");
        TSolveJob job(Params(plain), img, tmp_.file("o2"), 0, 0, false);
        Finish(job);
        EXPECT_EQ(job.Result.Message, "Cannot start ASTAP: Permission denied");
    }
    {
        // A result left from an earlier run is deleted first, never read.
        WriteFileBytes(tmp_.file("o3.ini"), zorvtest::kSolvedIni);
        WriteFileBytes(tmp_.file("o3.wcs"), "old");
        TSolveJob job(Params(WriteScript(tmp_.file("quiet"), "exit 0\n")), img, tmp_.file("o3"), 0, 0, false);
        Finish(job);
        EXPECT_FALSE(job.Result.Solved);
        EXPECT_EQ(job.Result.Message, "ASTAP did not create a result (o3.ini)");
        EXPECT_FALSE(fs::exists(tmp_.file("o3.wcs")));
        EXPECT_TRUE(fs::exists(img)); // DeleteFiles off
    }
    {
        // An empty output base becomes the image name without its extension.
        const std::string exe = WriteScript(tmp_.file("nobase"), "printf 'PLTSOLVD=F\\nERROR=bad\\n' > " +
                                                                     tmp_.file("f.ini") + "\n");
        TSolveJob job(Params(exe), img, "", 0, 0, false);
        Finish(job);
        EXPECT_EQ(job.OutBase, tmp_.file("f"));
        EXPECT_EQ(job.Result.Message, "bad");
    }
}

// The script records its own pid and then sleeps far longer than the 1 s limit. The bound of 10 s
// on the total shows that the job does not wait for the sleep of 30 s to end. Output written
// before the kill is kept. The image x.fits is never created, and the solver is started all the
// same.
TEST_F(SolveJobTest, TimeOutKillsTheSolver) {
    const std::string pidFile = tmp_.file("pid");
    const std::string exe =
        WriteScript(tmp_.file("slow"), "echo $$ > '" + pidFile + "'\necho started\nsleep 30\n");
    const auto t0 = std::chrono::steady_clock::now();
    TSolveJob job(Params(exe, 1), tmp_.file("x.fits"), tmp_.file("o"), 0, 0, false);
    Finish(job);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(job.Result.Message, "Timeout of 1 s exceeded");
    EXPECT_GE(job.Result.Elapsed, 1.0);
    EXPECT_LT(s, 10);
    EXPECT_EQ(job.AstapOutput, std::vector<std::string>{"started"});
    EXPECT_TRUE(ProcessGone(std::stoi(zorvtest::ReadFileBytes(pidFile))));
}

TEST_F(SolveJobTest, EndlessOutputStillTimesOut) {
    // A solver that writes without pause must not keep the job from its own checks.
    const std::string exe = WriteScript(tmp_.file("yes"), "exec yes solving\n");
    TSolveJob job(Params(exe, 1), tmp_.file("x.fits"), tmp_.file("o"), 0, 0, false);
    Finish(job);
    EXPECT_EQ(job.Result.Message, "Timeout of 1 s exceeded");
    EXPECT_GT(job.AstapOutput.size(), 1000u);
    // Old output is dropped from the front, and the first line left must still be a whole one, not
    // the tail of a cut line.
    EXPECT_EQ(job.AstapOutput[0], "solving");
    // Only the last few megabytes of it are kept.
    EXPECT_LE(job.AstapOutput.size(), size_t(8 << 20) / 8);
}

// The shell starts a sleep in the background, writes both pids and waits. Killing only the shell
// would leave the sleep running, so the destructor has to end the whole process group, and to do
// so within 3 s.
TEST_F(SolveJobTest, DestroyKillsTheWholeGroup) {
    const std::string pids = tmp_.file("pids");
    const std::string exe = WriteScript(tmp_.file("slow"), "sleep 60 &\necho $$ $! > '" + pids + "'\nwait\n");
    auto job = std::make_unique<TSolveJob>(Params(exe, 0), tmp_.file("x.fits"), tmp_.file("o"), 0, 0, false);
    // The redirection creates the file before echo writes to it, so existence alone is not enough.
    // Two pids, a blank and a line end take at least 4 bytes, hence more than 3.
    ASSERT_TRUE(zorvtest::WaitUntil([&] { return fs::exists(pids) && fs::file_size(pids) > 3; }, 10000));
    std::istringstream in(zorvtest::ReadFileBytes(pids));
    pid_t shell = 0, helper = 0;
    in >> shell >> helper;
    const auto t0 = std::chrono::steady_clock::now();
    job.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(ProcessGone(shell));
    EXPECT_TRUE(ProcessGone(helper)); // the solver's own helper went with its group
}

// The loop leaves the last argument, the output base, in $last. An .ini that claims PLTSOLVD=T is
// already there when Terminate is called, so "Interrupted" proves that the job did not go on to
// read it; reading it would have given the message about an incomplete result.
TEST_F(SolveJobTest, InterruptedJobReadsNoResult) {
    const std::string exe = WriteScript(
        tmp_.file("slow"), "for a; do last=$a; done\nprintf 'PLTSOLVD=T\\n' > \"$last.ini\"\nsleep 30\n");
    TSolveJob job(Params(exe, 0), tmp_.file("x.fits"), tmp_.file("o"), 0, 0, false);
    ASSERT_TRUE(zorvtest::WaitUntil([&] { return fs::exists(tmp_.file("o.ini")); }, 10000));
    job.Terminate();
    Finish(job);
    EXPECT_EQ(job.Result.Message, "Interrupted");
    EXPECT_FALSE(job.Result.Solved);
}

// The output is far larger than a pipe buffer, so the solver would block for good if the job read
// only after it had ended. The 10600 lines plus "x" and "y" make 10602. Those two come through
// standard error, which therefore lands in the same list, and "y" counts as a line although no
// line end follows it.
TEST_F(SolveJobTest, DrainsAMegabyteOfOutput) {
    const std::string exe = WriteScript(
        tmp_.file("chatty"),
        "i=0\nwhile [ $i -lt 10600 ]; do\n"
        "  echo "
        "'012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789'\n"
        "  i=$((i+1))\ndone\nprintf 'x\\r\\ny' >&2\nprintf '" +
            std::string(zorvtest::kSolvedIni) + "' > \"$8.ini\"\n");
    TSolveJob job(Params(exe), tmp_.file("x.fits"), tmp_.file("o"), 0, 0, false);
    Finish(job);
    EXPECT_TRUE(job.Result.Solved) << job.Result.Message;
    ASSERT_EQ(job.AstapOutput.size(), 10602u);
    EXPECT_EQ(job.AstapOutput.back(), "y");
    EXPECT_EQ(job.AstapOutput[10600], "x");
}

// Start reports failure through its return value and the error text, for a missing program as well
// as for a missing working directory. Output can still be read after the process has ended, and
// the same object can be started again after a failed attempt. With /dev/null as input, read meets
// the end of file at once instead of waiting for a terminal.
TEST(PipedProcessTest, SpawnErrorsAndExitCodes) {
    TZorvPipedProcess p;
    std::string err;
    EXPECT_FALSE(p.Start("/nowhere/prog", {}, "", err));
    EXPECT_EQ(err, "No such file or directory");
    ASSERT_TRUE(p.Start("/bin/sh", {"-c", "read x; echo in=$x; exit 3"}, "/", err)) << err;
    EXPECT_TRUE(p.WaitEnd(10000));
    std::string out;
    p.ReadAvailable(out);
    EXPECT_EQ(out, "in=\n"); // standard input is /dev/null
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_FALSE(p.IsRunning());
    EXPECT_FALSE(p.Start("/bin/true", {}, "/nowhere", err));
    EXPECT_FALSE(err.empty());
}

// ---- the WCS queue ---------------------------------------------------------------------------------

class WcsQueueTest : public SolveJobTest {
protected:
    // The script takes the output base from the last argument, because its position changes: it is
    // the 9th without a hint and the 13th with one. The frame is always $2.
    void SetUp() override {
        log_ = tmp_.file("queue.log");
        // Records the arguments, "rewrites" the frame it was given, and solves every run but the
        // second (the queue hands it copies named after the run).
        exe_ = WriteScript(tmp_.file("astap_cli"),
                           "for a; do last=$a; done\necho \"$@\" >> '" + log_ +
                               "'\necho rewritten >> \"$2\"\n"
                               "case \"$2\" in *wcs2*) printf 'PLTSOLVD=F\\n' ;; *) printf '" +
                               std::string(zorvtest::kSolvedIni) + "' ;; esac > \"$last.ini\"\n");
    }
    // Polls with one vector until at least N lines have arrived. A timeout is only an EXPECT
    // failure and returns fewer lines, so callers must check the size before they index.
    std::vector<std::string> Log(TWcsQueue& Q, size_t N) {
        std::vector<std::string> lines;
        EXPECT_TRUE(zorvtest::WaitUntil(
            [&] {
                Q.TakeLog(lines);
                return lines.size() >= N;
            },
            30000));
        return lines;
    }
    std::string log_, exe_;
};

// A field of 0 falls back to the 1.5 of the parameters, while 2.5 replaces it. A hint needs both
// coordinates: with Dec as NaN, the second file is solved blind with -r 180.0 although its RA is
// known. For the first file, Dec -5 becomes -spd 85.
TEST_F(WcsQueueTest, SolvesFilesInTurn) {
    const std::vector<std::string> files = {tmp_.file("good1.fits"), tmp_.file("bad2.fits"),
                                            tmp_.file("good3.fits")};
    for (const auto& f : files)
        WriteFileBytes(f, "frame\n");
    TSolveParams p = Params(exe_);
    p.HasHint = true; // the queue never uses the creator's hint
    p.HintRA = 1;
    TWcsQueue q(p);
    EXPECT_EQ(q.StackSize(), 4194304u);
    q.Enqueue(files[0], 0, 5.5, -5);
    q.Enqueue(files[1], 2.5, 5.5, std::nan(""));
    q.Enqueue(files[2], 0, std::nan(""), std::nan(""));
    const auto lines = Log(q, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("WCS: good1.fits – solved in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "WCS: bad2.fits – not solved (No solution found)");
    EXPECT_EQ(lines[2].rfind("WCS: good3.fits – solved in ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 2), " s");
    // Solved frames take the solver's rewrite; the unsolved one is left as it was.
    EXPECT_EQ(zorvtest::ReadFileBytes(files[0]), "frame\nrewritten\n");
    // The script appended its line to this run's copy too, so the unchanged frame shows that a
    // copy is taken over only after a successful solve.
    EXPECT_EQ(zorvtest::ReadFileBytes(files[1]), "frame\n");
    const std::string dir = SolveTempFolder();
    std::istringstream in(zorvtest::ReadFileBytes(log_));
    std::string l1, l2, l3;
    std::getline(in, l1), std::getline(in, l2), std::getline(in, l3);
    EXPECT_EQ(l1, "-f " + dir + "wcs1.fits -fov 1.5000 -ra 5.500000 -spd 85.000000 -r 30.0 -update -o " +
                      dir + "wcs1");
    EXPECT_EQ(l2, "-f " + dir + "wcs2.fits -fov 2.5000 -r 180.0 -update -o " + dir + "wcs2");
    EXPECT_EQ(l3, "-f " + dir + "wcs3.fits -fov 1.5000 -r 180.0 -update -o " + dir + "wcs3");
    // The last log line can appear while the queue is still finishing that file, so the folder is
    // checked only once Busy is false.
    EXPECT_TRUE(zorvtest::WaitUntil([&] { return !q.Busy(); }, 5000));
    // Nothing is left behind in the solve folder.
    EXPECT_TRUE(fs::is_empty(dir));
}

// The script empties its input before it writes the log, so once the log exists the damage to the
// copy is done. Pending counts only the waiting file and not the running one. Destroying the queue
// must neither wait for the sleep of 30 s nor start the second file.
TEST_F(WcsQueueTest, DestroyKillsARunningSolveAndKeepsTheFrame) {
    const std::string exe =
        WriteScript(tmp_.file("slow"), ": > \"$2\"\necho started >> '" + log_ + "'\nsleep 30\n");
    const std::string frame = tmp_.file("good.fits");
    WriteFileBytes(frame, "frame\n");
    auto q = std::make_unique<TWcsQueue>(Params(exe, 0));
    q->Enqueue(frame, 0, std::nan(""), std::nan(""));
    q->Enqueue(tmp_.file("waiting.fits"), 0, std::nan(""), std::nan(""));
    ASSERT_TRUE(zorvtest::WaitUntil([&] { return fs::exists(log_); }, 10000));
    EXPECT_TRUE(q->Busy());
    EXPECT_EQ(q->Pending(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    q.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(zorvtest::ReadFileBytes(frame), "frame\n"); // the solver only emptied its copy
}

// The exception from SolveTempFolder must end up as a log line and not escape from the queue's
// thread. The script writes its log on each run, so the absence of that file proves that no solver
// was started.
TEST_F(WcsQueueTest, UnsafeFolderIsLoggedAsNotSolved) {
    const std::string dir = SolveTempFolder();
    chmod(dir.c_str(), 0777);
    const std::string frame = tmp_.file("good.fits");
    WriteFileBytes(frame, "frame\n");
    TWcsQueue q(Params(exe_));
    q.Enqueue(frame, 0, std::nan(""), std::nan(""));
    const auto lines = Log(q, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WCS: good.fits – not solved (The temporary", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(dir.substr(0, dir.size() - 1)), std::string::npos);
    EXPECT_EQ(zorvtest::ReadFileBytes(frame), "frame\n");
    EXPECT_FALSE(fs::exists(log_));
    chmod(dir.c_str(), 0700);
}
