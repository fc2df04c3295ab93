// The suite's solver ZorvSolve as built: its command line, what it says about arguments and
// images it cannot use, and which work folders it removes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "SolveTestSupport.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"
#include "uSuiteSolver.h"

namespace fs = std::filesystem;

namespace {

// Runs the built ZorvSolve as a child process and also calls its parser, path check, index lookup
// and folder clean-up directly. The program runs are judged by exit code, by printed text and by
// the whole content of the .ini result file: 0 for help, 2 for bad arguments, 1 for an image it
// cannot use. Each test that starts the program first skips if a star database is found, while
// those that call the functions directly run everywhere.
const std::string kSolver = ZORV_BINARY_DIR "/programs/ZorvSolve";

// A real ASTAP with a database takes every command line over.
#define SKIP_WITH_A_REAL_ASTAP()                                                                             \
    if (!FindAstapDbFolder("").empty()) GTEST_SKIP() << "a real ASTAP database is installed"

} // namespace

TEST(SuiteSolver, HelpAndArgumentErrors) {
    SKIP_WITH_A_REAL_ASTAP();
    const auto help = zorvtest::RunProgram({kSolver, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: ZorvSolve -f <image>", 0), 0u) << help.output;

    zorvtest::TempDir dir;
    const std::string image = dir.file("frame.fits"), base = dir.file("out");
    // The image exists, so a failure below cannot come from a missing file.
    zorvtest::WriteFileBytes(image, "");
    // "1e400" overflows a double and "nan" is no usable value, so both are refused as not being
    // numbers, whereas "25" parses and fails only the range check. In the last row the line break
    // becomes a space, which keeps the forged PLTSOLVD=T inside the ERROR line.
    const struct {
        std::vector<std::string> Args;
        std::string Message;
    } cases[] = {
        {{"-ra", "abc", "-spd", "90"}, "-ra needs a number, not \"abc\"."},
        {{"-fov", "x"}, "-fov needs a number, not \"x\"."},
        {{"-z", "1e400"}, "-z needs a number, not \"1e400\"."},
        {{"-z", "1.5"}, "-z needs a whole number, not \"1.5\"."},
        {{"-ra", "25", "-spd", "90"}, "-ra 25 is out of range (0 to 24)."},
        {{"-spd", "nan"}, "-spd needs a number, not \"nan\"."},
        {{"stray"}, "unexpected argument \"stray\"."},
        {{"-r"}, "-r needs a value."},
        // A value cannot add lines of its own to the result file.
        {{"-fov", "1\nPLTSOLVD=T"}, "-fov needs a number, not \"1 PLTSOLVD=T\"."},
    };
    for (const auto& c : cases) {
        // The case's arguments go last, so that "-r" ends the command line and really has no value
        // after it.
        std::vector<std::string> argv = {kSolver, "-f", image, "-o", base};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        // Drops the previous case's result, so the text compared below can only come from this
        // run. On the first pass there is nothing to remove, which is no error.
        fs::remove(base + ".ini");
        const auto run = zorvtest::RunProgram(argv);
        EXPECT_EQ(run.exitCode, 2) << c.Message;
        EXPECT_NE(run.output.find("ZorvSolve: " + c.Message), std::string::npos) << run.output;
        EXPECT_EQ(zorvtest::ReadFileBytes(base + ".ini"), "PLTSOLVD=F\nERROR=" + c.Message + "\n");
    }
    // Errors go to stderr, with nothing on stdout.
    const auto quiet = zorvtest::RunProgram({"/bin/sh", "-c", "\"$0\" -f x.fits -z q 2>/dev/null", kSolver});
    // sh gets the solver's path as $0 and ends with the solver's exit code, so the 2 still arrives
    // here.
    EXPECT_EQ(quiet.exitCode, 2);
    EXPECT_EQ(quiet.output, "");
    // Without -f and -o there is no name to derive a result file from, so only the output is
    // checked.
    const auto missing = zorvtest::RunProgram({kSolver, "-fov", "1"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.output.find("ZorvSolve: -f <image> is missing."), std::string::npos) << missing.output;
}

// Files that are no image end with a clear message in the result file, not with a crash.
TEST(SuiteSolver, ImagesItCannotUse) {
    SKIP_WITH_A_REAL_ASTAP();
    zorvtest::TempDir dir;
    const std::string header = [] {
        std::string h;
        // FITS headers consist of 80-character cards in blocks of 2880 bytes, hence the two
        // paddings. The five cards take 400 bytes and 2480 blanks follow. A card text must not
        // exceed 80 characters, because the subtraction is unsigned.
        for (const char* c : {"SIMPLE  =                    T", "BITPIX  =                   16",
                              "NAXIS   =                    1", "NAXIS1  =                   10", "END"})
            h += std::string(c).append(80 - std::string(c).size(), ' ');
        return h.append(2880 - h.size(), ' ');
    }();
    // cut.fits keeps 320 bytes, the first four cards, and so loses END. line.fits is complete,
    // with 10 pixels of 2 bytes each, but its single axis makes no picture.
    const struct {
        std::string Name, Bytes, Error;
    } cases[] = {
        {"missing.fits", "", "Error reading image file."},
        {"junk.fits", "hello, not a picture",
         "Error reading image file: it is neither FITS nor a PNG, JPEG, TIFF, GIF or PNM picture."},
        {"cut.fits", header.substr(0, 320), "Error reading image file: the FITS header has no END."},
        {"line.fits", header + std::string(20, '\0'),
         "Error reading image file: the FITS file holds no image (NAXIS, NAXIS1, NAXIS2)."},
    };
    for (const auto& c : cases) {
        // Empty bytes mean that no file is written, so missing.fits is absent, not empty.
        if (!c.Bytes.empty()) zorvtest::WriteFileBytes(dir.file(c.Name), c.Bytes);
        const auto run = zorvtest::RunProgram({kSolver, "-f", dir.file(c.Name), "-fov", "1"});
        EXPECT_EQ(run.exitCode, 1) << c.Name << ": " << run.output;
        // Without -o the result lies beside the image under its stem: cut.fits gives cut.ini.
        const std::string ini = dir.file(fs::path(c.Name).stem().string() + ".ini");
        EXPECT_EQ(zorvtest::ReadFileBytes(ini), "PLTSOLVD=F\nERROR=" + c.Error + "\n") << c.Name;
    }
}

TEST(SuiteSolver, CommandLineOfTheSolveJob) {
    TSuiteSolveArgs a;
    std::string error;
    ASSERT_TRUE(ParseSuiteSolveArgs({"-f", "/d/m 42.fit", "-fov", "1.25", "-ra", "5.5", "-spd", "84.6", "-r",
                                     "0", "-z", "2", "-speed", "auto", "-update", "-wcs"},
                                    a, error))
        << error;
    EXPECT_EQ(a.Image, "/d/m 42.fit");
    // The output base is the image path without its extension; the blank in the name stays.
    EXPECT_EQ(a.OutBase, "/d/m 42");
    EXPECT_EQ(a.FovDeg, 1.25);
    EXPECT_TRUE(a.HasHint);
    EXPECT_EQ(a.RaHours, 5.5);
    EXPECT_EQ(a.SpdDeg, 84.6);
    EXPECT_EQ(a.RadiusDeg, 30); // 0: the default radius
    EXPECT_EQ(a.Downsample, 2);
    EXPECT_TRUE(a.Update);
    // -ra without -spd is no hint.
    ASSERT_TRUE(ParseSuiteSolveArgs({"-f", "x", "-ra", "1", "-o", "/t/b"}, a, error));
    // The same struct held a hint from the first call, so this also shows that parsing clears it.
    EXPECT_FALSE(a.HasHint);
    EXPECT_EQ(a.OutBase, "/t/b");

    for (const char* p : {"/tmp/ZorvCapture-1000-0a1b2c3d/zorvsolve-12-Ab9_x/image.fits", "a+b,c@d-e.f"})
        EXPECT_TRUE(IsPlainPath(p)) << p;
    // One reason for refusal each: empty, backquotes, a blank, a semicolon, a dollar sign, a
    // quote, and a non-ASCII letter as two UTF-8 bytes.
    for (const char* p :
         {"", "/tmp/x`touch${IFS}PWNED`.fits", "/home/me/My Pictures", "a;b", "a$b", "a'b", "\xc3\xa9"})
        EXPECT_FALSE(IsPlainPath(p)) << p;
}

TEST(SuiteSolver, IndexFilesOfSolveFieldsConfiguration) {
    zorvtest::TempDir dir;
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    zorvtest::WriteFileBytes(dir.file("a/index-4107.fits"), "");
    zorvtest::WriteFileBytes(dir.file("a/readme"), "");
    zorvtest::WriteFileBytes(dir.file("b/index-4108.fits"), "");
    // Folder b is listed before a, yet a's file is expected first, so the result does not follow
    // the configuration's order. The commented add_path must be ignored, and leading blanks or a
    // tab as separator accepted.
    zorvtest::WriteFileBytes(dir.file("astrometry.cfg"), "cpulimit 300\n# add_path /nowhere\nadd_path " +
                                                             dir.file("b") + "\n  add_path\t" +
                                                             dir.file("a") + "\nautoindex\n");
    EXPECT_EQ(AstrometryIndexFiles(dir.file("astrometry.cfg")),
              (std::vector<std::string>{dir.file("a/index-4107.fits"), dir.file("b/index-4108.fits")}));
    EXPECT_TRUE(AstrometryIndexFiles(dir.file("none.cfg")).empty());
}

// Only a work folder that this program made (its marker inside) and whose run has ended is
// removed: never a folder of the user's that happens to share the name.
TEST(SuiteSolver, StaleWorkFoldersOnlyOfItsOwnEndedRuns) {
    zorvtest::TempDir dir;
    // Yields the process number of a run that has surely ended. waitpid matters: an unreaped child
    // keeps its number and could still pass for running. _exit keeps the child from running the
    // test program's exit handlers.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
    // Every folder gets a notes.txt to show later whether its content survived; an empty Marker
    // leaves the marker file out.
    const auto folder = [&](const std::string& Name, const std::string& Marker) {
        fs::create_directories(dir.file(Name));
        zorvtest::WriteFileBytes(dir.file(Name + "/notes.txt"), "mine");
        if (!Marker.empty()) zorvtest::WriteFileBytes(dir.file(Name + "/" + kSolveWorkMarker), Marker);
    };
    folder("zorvsolve-" + dead + "-my-notes", "");          // the user's
    folder("zorvsolve-" + dead + "-a1b2c3", dead + "\n");   // a killed run's
    folder("zorvsolve-" + alive + "-d4e5f6", alive + "\n"); // a running one's
    folder("zorvsolve-" + dead + "-odd", "not a number\n"); // not ours to judge
    // A link with a fitting name, through which the ended run's marker can be read. Directory
    // order is not fixed, so the clean-up may meet it before or after its target is gone.
    fs::create_directory_symlink(dir.file("zorvsolve-" + dead + "-a1b2c3"),
                                 dir.file("zorvsolve-" + dead + "-link"));
    RemoveStaleSolveWorkFolders(dir.path().string());
    // Checks the file inside, since a folder that was emptied but kept would be a loss too.
    EXPECT_TRUE(fs::exists(dir.file("zorvsolve-" + dead + "-my-notes/notes.txt")));
    EXPECT_FALSE(fs::exists(dir.file("zorvsolve-" + dead + "-a1b2c3")));
    EXPECT_TRUE(fs::exists(dir.file("zorvsolve-" + alive + "-d4e5f6/notes.txt")));
    EXPECT_TRUE(fs::exists(dir.file("zorvsolve-" + dead + "-odd/notes.txt")));
}
