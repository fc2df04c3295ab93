/*
 * Checks plate solving against programs outside the project: the real ASTAP command line, astropy
 * and astrometry.net. Frames are written as FITS files and go through TSolveJob or TWcsQueue, and
 * the outcome is compared with numbers from Python, with fixed adapter values or with the star
 * positions a simulated field was made from. The adapter takes its orders from environment
 * variables, so these are set before a job or queue starts and stay until it is gone. Reference
 * values and CrVal are in degrees, while the solver's own right ascensions are in hours, hence the
 * many factors of 15.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "SolveTestSupport.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"
#include "sim/uSimCamera.h"
#include "uFrame.h"
#include "uPlateSolve.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Given as AstapPath, so a job starts it just as it would start ASTAP.
const std::string kAdapter = zorvtest::AstapAdapter();
const std::string kIndex12 = "/usr/share/astrometry/index-tycho2-12.littleendian.fits";

// Environment variables for the adapter while the object lives.
class EnvScope {
public:
    void Set(const std::string& Name, const std::string& Value) {
        names_.push_back(Name);
        // The 1 overwrites a value that is already set. A child process inherits the environment
        // as it is when it starts, so Set has to come before the job.
        setenv(Name.c_str(), Value.c_str(), 1);
    }
    // Removes the variables, so the next test or loop round does not inherit a mode.
    ~EnvScope() {
        for (const auto& n : names_)
            unsetenv(n.c_str());
    }

private:
    std::vector<std::string> names_;
};

// Waits up to Ms milliseconds for the job. The ASSERT ends only this helper, so after a timeout
// the caller still runs its own checks.
void Finish(TSolveJob& Job, int Ms) {
    ASSERT_TRUE(zorvtest::WaitUntil([&] { return Job.Finished(); }, Ms));
}

// One channel of 64 x 48; the jobs below are given the same size, and the fixed adapter solution
// has its reference pixel at the centre of it.
void SmallFrame(TQXFrame& F) {
    F.SetSize(64, 48, 1);
}

} // namespace

TEST(PlateSolveInterop, RealAstapWithoutStarDatabase) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/astap_cli");
    // The expected error appears only without a star database, so an installed one makes this test
    // meaningless.
    if (!FindAstapDbFolder("/usr/share/astap/data").empty()) GTEST_SKIP() << "a star database is installed";
    zorvtest::SolveTmpScope tmp;
    const std::string img = SolveTempFolder() + "solve1.fits";
    TQXFrame frame;
    SmallFrame(frame);
    // No position goes into the header: the flag is false, so the two zeros after it are not a
    // pointing at RA 0, Dec 0.
    WriteSolveFits(img, frame, 3.76, 500, false, 0, 0);
    TSolveParams p;
    p.AstapPath = "/usr/bin/astap_cli";
    p.TimeoutSec = 60;
    {
        TSolveJob job(p, img, SolveTempFolder() + "solve1", 64, 48, false);
        Finish(job, 60000);
        EXPECT_FALSE(job.Result.Solved);
        EXPECT_EQ(job.Result.Message, "No star database found.");
        ASSERT_FALSE(job.AstapOutput.empty());
        // Only the beginning is compared, as the program may add more after the folder.
        EXPECT_EQ(job.AstapOutput[0].rfind("Error, no star database found at /usr/share/astap/data/", 0), 0u)
            << job.AstapOutput[0];
    }
    {
        // The image does not exist, so the message has to come from the solver's own failure to
        // read it.
        TSolveJob job(p, SolveTempFolder() + "missing.fits", SolveTempFolder() + "solve2", 0, 0, true);
        Finish(job, 60000);
        EXPECT_EQ(job.Result.Message, "Error reading image file.");
    }
}

TEST(PlateSolveInterop, TangentPlaneMatchesAstropy) {
    ZORV_REQUIRE_PYTHON("astropy");
    // Reference pixel, reference sky position in degrees and the CD matrix, in the order in which
    // the Python code takes them apart.
    struct TCase {
        double CrPix1, CrPix2, CrVal1, CrVal2, Cd11, Cd12, Cd21, Cd22;
    } cases[] = {
        {968.5, 548.5, 83.8, -5.4, -1.56e-3, 5.7e-4, 5.7e-4, 1.56e-3}, // sky as seen (mirrored)
        {10.0, 2000.0, 210.0, 35.0, 2.7e-4, 1e-5, -1e-5, 2.7e-4},      // not mirrored
        {500.5, 500.5, 359.95, 10.0, -1e-3, 0, 0, 1e-3},               // RA wraps through 0
        {500.5, 500.5, 0.02, -20.0, 1e-3, 2e-4, 2e-4, -1e-3},          // ... from the other side
        {400.0, 300.0, 123.0, 89.9, -2e-3, 0, 0, 2e-3},                // across the north pole
        {400.0, 300.0, 12.0, -89.95, 1.2e-3, -7e-4, 7e-4, 1.2e-3},     // near the south pole
    };
    // Zero-based pixels, while CrPix counts from 1: (967.5, 547.5) is exactly the reference pixel
    // 968.5, 548.5 of the first case. Some points lie outside any frame, because the projection
    // must hold there too.
    const double pix[][2] = {{0, 0},      {967.5, 547.5}, {1935, 1095},
                             {-300, 200}, {1500, -100},   {120.25, 980.75}};
    std::ostringstream args;
    // 17 significant digits bring a double through text unchanged; fewer would add an error of
    // their own to the 1e-9 comparison.
    args.precision(17);
    for (const auto& c : cases)
        args << c.CrPix1 << " " << c.CrPix2 << " " << c.CrVal1 << " " << c.CrVal2 << " " << c.Cd11 << " "
             << c.Cd12 << " " << c.Cd21 << " " << c.Cd22 << ";";
    std::ostringstream pts;
    pts.precision(17);
    for (const auto& p : pix)
        pts << p[0] << " " << p[1] << ";";
    // Each record ends in a semicolon, and strip removes the last one, as split would otherwise
    // yield an empty record. The final argument 0 of all_pix2world selects zero-based pixels.
    const auto r = zorvtest::RunPython(
        "import sys\n"
        "import numpy as np\n"
        "from astropy.wcs import WCS\n"
        "pts = np.array([list(map(float, p.split())) for p in sys.argv[2].strip(';').split(';')])\n"
        "for c in sys.argv[1].strip(';').split(';'):\n"
        "    v = list(map(float, c.split()))\n"
        "    w = WCS(naxis=2)\n"
        "    w.wcs.ctype = ['RA---TAN', 'DEC--TAN']\n"
        "    w.wcs.crpix = v[0:2]; w.wcs.crval = v[2:4]\n"
        "    w.wcs.cd = np.array(v[4:8]).reshape(2, 2)\n"
        "    ra, dec = w.all_pix2world(pts[:, 0], pts[:, 1], 0)\n"
        "    for a, d in zip(ra, dec): print('%.15f %.15f' % (a, d))\n",
        {args.str(), pts.str()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    // Python prints all points of the first case, then those of the second, so these loops must
    // nest the same way.
    for (const auto& c : cases) {
        TSolveResult s;
        s.CrPix1 = c.CrPix1, s.CrPix2 = c.CrPix2, s.CrVal1 = c.CrVal1, s.CrVal2 = c.CrVal2;
        s.Cd11 = c.Cd11, s.Cd12 = c.Cd12, s.Cd21 = c.Cd21, s.Cd22 = c.Cd22;
        for (const auto& p : pix) {
            double refRA, refDec;
            // Stops at a missing number, since every later pair would be compared with the wrong
            // point.
            ASSERT_TRUE(in >> refRA >> refDec);
            SCOPED_TRACE(std::to_string(c.CrVal2) + " " + std::to_string(p[0]) + "," + std::to_string(p[1]));
            double ra, dec;
            SolutionPixelToSky(s, p[0], p[1], ra, dec);
            // The remainder makes 359.9999 and 0.0001 differ by 0.0002 instead of almost 360. The
            // cosine turns a difference in RA into an angle on the sky; at Dec 89.9 it is about
            // 0.0017.
            EXPECT_NEAR(std::remainder(ra * 15 - refRA, 360.0) * std::cos(refDec * kDeg), 0, 1e-9);
            EXPECT_NEAR(dec, refDec, 1e-9);
            double x, y;
            // Starts from astropy's position and not from the one computed above, so two matching
            // errors cannot cancel out.
            ASSERT_TRUE(SolutionSkyToPixel(s, refRA / 15, refDec, x, y));
            // 1e-9 degree in pixels of this scale.
            const double tol = 1e-9 / std::sqrt(std::fabs(c.Cd11 * c.Cd22 - c.Cd12 * c.Cd21)) + 1e-9;
            EXPECT_NEAR(x, p[0], tol);
            EXPECT_NEAR(y, p[1], tol);
        }
    }
}

TEST(PlateSolveInterop, QueueWritesTheWcsIntoTheFiles) {
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::SolveTmpScope tmp;
    EnvScope env;
    env.Set("ZORV_ADAPTER_MODE", "fixed");
    // Reference pixel 32.5, 24.5, its sky position 150.25, 2.5 in degrees, then the CD matrix. The
    // checks at the end look for this position in the files.
    env.Set("ZORV_ADAPTER_FIXED", "32.5 24.5 150.25 2.5 -1e-3 2e-5 2e-5 1e-3");
    TQXFrame frame;
    SmallFrame(frame);
    // The largest value is 3071 * 7 = 21497, which fits 16 bits, so no two pixels are equal and a
    // shifted or damaged image shows.
    for (int32_t i = 0; i < 64 * 48; ++i)
        frame.Data[size_t(i)] = uint16_t(i * 7);
    std::vector<std::string> files;
    for (int k = 1; k <= 3; ++k) {
        files.push_back(tmp.file("light" + std::to_string(k) + ".fits"));
        WriteSolveFits(files.back(), frame, 3.76, 500, true, 10, 2);
    }
    TSolveParams p;
    p.AstapPath = kAdapter;
    p.TimeoutSec = 60;
    {
        // The queue lives only in this block and is gone before Python opens the files.
        TWcsQueue q(p);
        for (const auto& f : files)
            q.Enqueue(f, 0.2, std::nan(""), std::nan(""));
        std::vector<std::string> lines;
        // Waits for as many lines as there are files; each must then report success, so an error
        // line cannot pass as one of them.
        ASSERT_TRUE(zorvtest::WaitUntil(
            [&] {
                q.TakeLog(lines);
                return lines.size() >= 3;
            },
            60000));
        for (const auto& l : lines)
            EXPECT_NE(l.find("solved in"), std::string::npos) << l;
    }
    std::string list;
    for (const auto& f : files)
        list += f + ";";
    // Prints one line per file: the solved flag, the sky position of the centre pixel, and the
    // first, second and last pixel value. The centre 31.5, 23.5 is zero-based and equals 32.5,
    // 24.5 in the header.
    const auto r = zorvtest::RunPython(
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "from astropy.io import fits\n"
        "from astropy.wcs import WCS\n"
        "for f in sys.argv[1].strip(';').split(';'):\n"
        "    h = fits.open(f)[0]\n"
        "    w = WCS(h.header)\n"
        "    ra, dec = w.all_pix2world([31.5], [23.5], 0)\n"
        "    d = h.data.astype('int64').ravel()\n"
        "    print(h.header['PLTSOLVD'], '%.9f %.9f' % (ra[0], dec[0]), d[0], d[1], d[-1])\n",
        {list});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    for (size_t k = 0; k < files.size(); ++k) {
        std::string solved;
        double ra, dec;
        int64_t d0, d1, dl;
        ASSERT_TRUE(in >> solved >> ra >> dec >> d0 >> d1 >> dl) << r.output;
        // astropy reads a FITS logical as a Python bool, which prints as True; a text value would
        // print differently.
        EXPECT_EQ(solved, "True");
        EXPECT_NEAR(ra, 150.25, 1e-9);
        EXPECT_NEAR(dec, 2.5, 1e-9);
        EXPECT_EQ(d0, 0); // the pixels came through unchanged
        EXPECT_EQ(d1, 7);
        EXPECT_EQ(dl, int64_t(uint16_t((64 * 48 - 1) * 7)));
    }
}

// The real solver: astrometry.net with its Tycho-2 index behind the ASTAP command line, on
// frames the simulator camera renders from the index's own stars.
TEST(PlateSolveInterop, SolvesSimulatedFields) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    // This is a data file and not a program, but the field is made from its stars, so it has to be
    // there too.
    ZORV_REQUIRE_PROGRAM(kIndex12);
    ZORV_REQUIRE_PYTHON("astropy");
    // Sign -1 asks for a mirrored image. At 6 arc seconds per pixel a frame is about 3.2 degrees
    // wide, so the one at RA 359.6 reaches across 0. The second case has no hint and must be
    // solved blind.
    struct TCase {
        double RA, Dec, Rot, Sign;
        bool Hint;
    } cases[] = {{83.8, -5.4, 0, -1, true},
                 {56.8, 24.1, 20, 1, false},
                 {359.6, 30, 200, -1, true},
                 {200, -60, 200, 1, true}};
    const int32_t W = 1936, H = 1096;
    const double scale = 6.0, pixelUm = 2.9;
    // Arc seconds per pixel are 206.264806 * pixel size in µm / focal length in mm; solved for the
    // focal length this gives about 99.7 mm.
    const double focal = 206.264806 * pixelUm / scale;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.RA) + " " + std::to_string(c.Dec) + " rot " + std::to_string(c.Rot));
        zorvtest::SolveTmpScope tmp;
        const auto field = zorvtest::RunProgram(
            {zorvtest::kDebianPython, ZORV_SOURCE_DIR "/tests/astrometry/make_field.py", std::to_string(c.RA),
             std::to_string(c.Dec), std::to_string(c.Rot), std::to_string(c.Sign), std::to_string(W),
             std::to_string(H), std::to_string(scale), kIndex12});
        ASSERT_EQ(field.exitCode, 0) << field.output;
        std::istringstream in(field.output);
        std::string tag;
        TSolveResult truth;
        struct TRef {
            double X, Y, RA, Dec;
        };
        std::vector<TRef> refs;
        capture::TSimCamera cam(false);
        cam.Connect();
        // Drops the camera's own stars, so that the frame shows only those of the index.
        cam.Stars.clear();
        // Each record starts with its tag: wcs is followed by eight numbers, star by five.
        while (in >> tag) {
            if (tag == "wcs") {
                in >> truth.CrPix1 >> truth.CrPix2 >> truth.CrVal1 >> truth.CrVal2 >> truth.Cd11 >>
                    truth.Cd12 >> truth.Cd21 >> truth.Cd22;
            } else if (tag == "star") {
                double x, y, mag, ra, dec;
                in >> x >> y >> mag >> ra >> dec;
                // Keeps position and coordinates together, so that the solution can be tested star
                // by star later.
                refs.push_back({x, y, ra, dec});
                capture::TSimStar s;
                s.X = x, s.Y = y;
                // Magnitude 7 gives 2e6, and every 2.5 magnitudes more divide it by ten: 9.5 gives
                // 2e5.
                s.Flux = 2e6 * std::pow(10.0, -0.4 * (mag - 7));
                s.Red = s.Green = s.Blue = 1;
                cam.Stars.push_back(s);
            }
        }
        ASSERT_GT(refs.size(), 8u);
        // Without drift the stars are rendered where the field puts them, which the sub-pixel
        // comparison below depends on.
        cam.DriftX = cam.DriftY = 0;
        cam.StartExposure(0.2, true);
        ASSERT_TRUE(zorvtest::WaitUntil([&] { return cam.ImageReady(); }, 5000));
        TQXFrame frame;
        cam.DownloadFrame(frame);
        ASSERT_EQ(frame.Width, W);
        const std::string base = SolveTempFolder() + "solve1";
        WriteSolveFits(base + ".fits", frame, pixelUm, focal, true, c.RA / 15, c.Dec);

        TSolveParams p;
        p.AstapPath = kAdapter;
        // Taken from the height and not the width: 1096 pixels of 6 arc seconds are about 1.8
        // degrees.
        p.FovDeg = FieldOfViewDeg(H, pixelUm, focal);
        p.TimeoutSec = 120;
        p.HasHint = c.Hint;
        // The hint is off on purpose, by 0.02 h = 0.3 degree in RA and by 0.3 degree in Dec, well
        // inside the search radius of 5 degrees.
        p.HintRA = c.RA / 15 + 0.02;
        p.HintDec = c.Dec - 0.3;
        p.RadiusDeg = 5;
        TSolveJob job(p, base + ".fits", base, W, H, true);
        // Waits longer than the 120 s the job allows the solver, so a slow solver ends as the
        // job's own timeout with its message.
        Finish(job, 180000);
        // The text after << is built only when the assertion fails, and then shows the solver's
        // whole output.
        ASSERT_TRUE(job.Result.Solved) << job.Result.Message << "\n"
                                       << [&] {
                                              std::string s;
                                              for (const auto& l : job.AstapOutput)
                                                  s += l + "\n";
                                              return s;
                                          }();
        const TSolveResult& r = job.Result;
        // The centre: the true sky position of the centre pixel, through the solution.
        double cra, cdec, cx, cy;
        // Zero-based centre: (1936 - 1) / 2 = 967.5. The true sky position there, put through the
        // solution found, must come back within 2 pixels.
        SolutionPixelToSky(truth, (W - 1) / 2.0, (H - 1) / 2.0, cra, cdec);
        ASSERT_TRUE(SolutionSkyToPixel(r, cra, cdec, cx, cy));
        EXPECT_LT(std::hypot(cx - (W - 1) / 2.0, cy - (H - 1) / 2.0), 2.0);
        EXPECT_NEAR(r.ArcsecPerPixel, scale, scale * 0.005);
        // With Cd12 = 0 and a negative Cd22 this is 0.
        const double trueRot = std::atan2(-truth.Cd12, -truth.Cd22) / kDeg;
        // atan2 gives -160 where the solver may say 200; the remainder treats the two as the same
        // angle.
        EXPECT_NEAR(std::remainder(r.Rotation - trueRot, 360.0), 0, 0.1);
        EXPECT_EQ(r.Mirrored, c.Sign < 0);
        double sum = 0;
        for (const TRef& s : refs) {
            double x, y;
            ASSERT_TRUE(SolutionSkyToPixel(r, s.RA / 15, s.Dec, x, y));
            // Squared distance between where the star was drawn and where the solution places it.
            // The RMS over all stars also reveals a wrong scale or rotation that the centre alone
            // would hide.
            sum += (x - s.X) * (x - s.X) + (y - s.Y) * (y - s.Y);
        }
        const double rms = std::sqrt(sum / double(refs.size()));
        EXPECT_LT(rms, 1.0);
        // The last argument of the job was true, which hands the image over to be deleted.
        EXPECT_FALSE(fs::exists(base + ".fits"));
        std::cout << "solved in " << r.Elapsed << " s, centre off by "
                  << std::hypot(cx - (W - 1) / 2.0, cy - (H - 1) / 2.0) << " px, scale " << r.ArcsecPerPixel
                  << "\"/px, stars " << refs.size() << " rms " << rms << " px\n";
    }
}

// The adapter's failure switches through the whole job: what a misbehaving solver leaves.
TEST(PlateSolveInterop, MisbehavingSolver) {
    zorvtest::SolveTmpScope tmp;
    const std::string img = SolveTempFolder() + "solve1.fits";
    TQXFrame frame;
    SmallFrame(frame);
    WriteSolveFits(img, frame, 3.76, 500, false, 0, 0);
    // MinLines is a lower bound for the output lines kept. The chatter mode must still solve with
    // at least 10500 of them, and a program whose output nobody reads would stall on a full pipe.
    // Only the slow mode gets a limit of 1 s.
    struct {
        const char* Mode;
        int32_t Timeout;
        bool Solved;
        const char* Message;
        size_t MinLines;
    } cases[] = {
        {"junk", 60, false, "Incomplete ASTAP result (CD matrix missing)", 0},
        {"noresult", 60, false, "ASTAP did not create a result (solve1.ini)", 1},
        {"chatter", 60, true, "", 10500},
        {"slow", 1, false, "Timeout of 1 s exceeded", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        // Made anew in each round and declared before the job, so the mode outlasts the job and is
        // gone before the next one.
        EnvScope env;
        env.Set("ZORV_ADAPTER_MODE", c.Mode);
        env.Set("ZORV_ADAPTER_FIXED", "32.5 24.5 150.25 2.5 -1e-3 2e-5 2e-5 1e-3");
        TSolveParams p;
        p.AstapPath = kAdapter;
        p.TimeoutSec = c.Timeout;
        // The last argument false keeps the image for the next round. All rounds share the base
        // name solve1, so the noresult case can only pass if no solve1.ini from the round before
        // is taken for its own.
        TSolveJob job(p, img, SolveTempFolder() + "solve1", 64, 48, false);
        Finish(job, 60000);
        EXPECT_EQ(job.Result.Solved, c.Solved);
        EXPECT_EQ(job.Result.Message, c.Message);
        EXPECT_GE(job.AstapOutput.size(), c.MinLines);
        if (c.Solved) {
            // The result is in hours, so it is multiplied by 15 to compare it with the 150.25
            // degrees of the fixed solution.
            EXPECT_NEAR(job.Result.RA * 15, 150.25, 0.1);
        }
    }
}
