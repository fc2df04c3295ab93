// The real ZorvCapture as a new user meets it on a fresh machine: its own display (Xvfb), a new
// settings folder, the built-in simulator camera, and the mouse and keyboard through xdotool.
// Typing "M 13" into the astrometry panel's object search and pressing Find fills the target
// with the cluster's position; "Solve file…" on a frame that ZorvRidAro's camera rendered solves
// it through the solver the program found by itself. The frame is ZorvRidAro's default one at
// M 13 over the Tycho-2 star file that the build makes from astrometry.net's index files. Both are read back
// from the settings that the program saves when it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../astrometry/RidAroSolveFrame.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "uFitsWriter.h"
#include "uIniFiles.h"

namespace fs = std::filesystem;

namespace {

bool WaitUntil(const std::function<bool()>& Done, int Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

const std::string kExe = std::string(ZORV_BINARY_DIR) + "/programs/ZorvCapture";
const std::string kSolver = std::string(ZORV_BINARY_DIR) + "/programs/ZorvSolve";
const char* kXvfb = "/usr/bin/Xvfb";
const char* kXdotool = "/usr/bin/xdotool";

// Where the controls sit in the window of the first start (1700 x 1025 on a 1920 x 1080
// screen, default layout), relative to the window's top-left corner.
struct TPoint {
    int X, Y;
};
constexpr TPoint kAstrometryTab{1609, 85}, kObjectSearch{1525, 673}, kFind{1629, 673}, kSolveFile{1579, 409},
    kFromSolution{1435, 851}, kFileMenu{19, 9}, kExit{44, 168};

class TDisplay {
public:
    TDisplay(const zorvtest::TempDir& Dir) {
        for (int n = 90 + int(getpid() % 400); n < 1000; ++n) {
            if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) || fs::exists(fmt::format("/tmp/.X{}-lock", n)))
                continue;
            Name = fmt::format(":{}", n);
            FServer = std::make_unique<TProgramRun>(
                kXvfb, std::vector<std::string>{Name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                std::map<std::string, std::string>{}, Dir.file("xvfb.txt"));
            const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
            if (WaitUntil([&] { return fs::exists(socket); }, 15000)) return;
            FServer.reset();
        }
        Name.clear();
    }
    std::string Name;

    zorvtest::ProcessResult Tool(const std::vector<std::string>& Args) const {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + Name, kXdotool};
        argv.insert(argv.end(), Args.begin(), Args.end());
        return zorvtest::RunProgram(argv);
    }
    // The main window: the largest visible window named ZorvCapture; empty until it shows.
    std::string MainWindow() const {
        const auto found = Tool({"search", "--onlyvisible", "--name", "^ZorvCapture$"});
        std::istringstream in(found.output);
        std::string id, best;
        long bestArea = 0;
        while (in >> id) {
            const auto g = Tool({"getwindowgeometry", "--shell", id});
            long w = 0, h = 0;
            std::istringstream lines(g.output);
            for (std::string l; std::getline(lines, l);) {
                if (l.rfind("WIDTH=", 0) == 0) w = std::atol(l.c_str() + 6);
                if (l.rfind("HEIGHT=", 0) == 0) h = std::atol(l.c_str() + 7);
            }
            if (w * h > bestArea) bestArea = w * h, best = id;
        }
        return bestArea > 1000 * 700 ? best : std::string();
    }
    void Click(const std::string& Window, TPoint P) const {
        Tool({"mousemove", "--window", Window, std::to_string(P.X), std::to_string(P.Y), "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    void Type(const std::string& Text) const {
        Tool({"type", "--delay", "40", Text});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

private:
    std::unique_ptr<TProgramRun> FServer;
};

// One run of the program on the display; the body acts, then File > Exit ends it.
void RunProgram(const TDisplay& D, const zorvtest::TempDir& Dir, const std::function<void(const std::string&)>& Act) {
    const std::map<std::string, std::string> env = {{"DISPLAY", D.Name},
                                                    {"QT_QPA_PLATFORM", "xcb"},
                                                    {"ZORV_CONFIG_DIR", Dir.file("cfg")},
                                                    {"HOME", Dir.file("home")},
                                                    {"XDG_CONFIG_HOME", Dir.file("home/.config")},
                                                    {"TMPDIR", Dir.file("tmp")}};
    TProgramRun run(kExe, {"-connect", "sim"}, env, Dir.file("output.txt"));
    ASSERT_GT(run.Pid(), 0);
    std::string window;
    ASSERT_TRUE(WaitUntil([&] { return !(window = D.MainWindow()).empty(); }, 60000))
        << zorvtest::ReadFileBytes(Dir.file("output.txt"));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the camera connects, the layout settles
    D.Click(window, kAstrometryTab);
    Act(window);
    D.Click(window, kFileMenu);
    D.Click(window, kExit);
    int code = -1;
    ASSERT_TRUE(run.WaitExit(std::chrono::seconds(60), code)) << "File > Exit did not end the program";
    EXPECT_EQ(code, 0) << zorvtest::ReadFileBytes(Dir.file("output.txt"));
}

// "hh mm ss.s" or "±dd mm ss" as a number.
double Sexagesimal(const std::string& Text) {
    std::istringstream in(Text);
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    const double v = std::fabs(a) + b / 60 + c / 3600;
    return Text.find('-') != std::string::npos ? -v : v;
}

} // namespace

TEST(FreshMachineGui, FindsM13AndSolvesTheSimulatorFrame) {
    ZORV_REQUIRE_PROGRAM(kExe);
    ZORV_REQUIRE_PROGRAM(kXvfb);
    ZORV_REQUIRE_PROGRAM(kXdotool);
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(ZORV_BINARY_DIR "/programs/tycho2.zorvstars");
    ZORV_REQUIRE_PROGRAM("/usr/share/kstars/OpenNGC.kscat");
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir dir;
    for (const char* sub : {"cfg", "home", "tmp"})
        fs::create_directories(dir.file(sub));
    TDisplay display(dir);
    ASSERT_FALSE(display.Name.empty()) << zorvtest::ReadFileBytes(dir.file("xvfb.txt"));

    // The object search of the astrometry panel: "M 13", then Find.
    RunProgram(display, dir, [&](const std::string& W) {
        display.Click(W, kObjectSearch);
        display.Type("M 13");
        display.Click(W, kFind);
    });
    {
        TQxMemIniFile ini(dir.file("cfg") + "/ZorvCapture.cfg");
        EXPECT_EQ(ini.ReadString("Solve", "Astap", ""), kSolver) << "the solver found on a fresh machine";
        // OpenNGC: 250.4234583 deg, +36.4613056 deg.
        EXPECT_EQ(ini.ReadString("Solve", "TargetRA", ""), "16 41 41.6");
        EXPECT_EQ(ini.ReadString("Solve", "TargetDec", ""), "+36 27 41");
    }

    // ZorvRidAro's default frame at M 13 (its default settings and star file), solved from the
    // panel's "Solve file…"; the solution then becomes the target.
    const double m13Ra = 250.4235, m13Dec = 36.4613;
    // The header carries what a frame captured from the simulator carries: optics and pointing.
    TQXFrame frame;
    TFitsMeta meta;
    std::string err;
    {
        TSimStateRestore restore;
        ASSERT_TRUE(
            ridarosolve::RenderDefaultRidAroFrame(m13Ra, m13Dec, 47000.06, 5.0, frame, meta.FocalLength, err))
            << err;
        meta.PixelSizeX = meta.PixelSizeY = SimPixelUm.load();
    }
    meta.HasCoords = true;
    meta.RA = m13Ra / 15;
    meta.Dec = m13Dec;
    const std::string fits = dir.file("m13.fits");
    WriteFitsFrame(fits, frame, meta);
    // The program's temporary folder (one per user and settings folder) lies in TMPDIR.
    const std::string solveFolder = dir.file("tmp");
    RunProgram(display, dir, [&](const std::string& W) {
        display.Click(W, kSolveFile);
        display.Type(fits);
        display.Tool({"key", "Return"});
        // ZorvSolve works in a folder of its own beside the job's files and removes it at the end.
        bool began = false;
        EXPECT_TRUE(WaitUntil(
            [&] {
                bool now = false;
                std::error_code ec;
                for (auto it = fs::recursive_directory_iterator(solveFolder, ec);
                     !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                    now = now || it->path().filename().string().rfind("zorvsolve-", 0) == 0;
                began = began || now;
                return began && !now;
            },
            120000))
            << "no solve ran in " << solveFolder;
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the panel takes the result
        display.Click(W, kFromSolution);
    });
    TQxMemIniFile ini(dir.file("cfg") + "/ZorvCapture.cfg");
    // The target was M 13's catalogue position; the solution replaced it.
    EXPECT_NE(ini.ReadString("Solve", "TargetRA", ""), "16 41 41.6")
        << "the solution did not become the target";
    const double ra = Sexagesimal(ini.ReadString("Solve", "TargetRA", "")) * 15;
    const double dec = Sexagesimal(ini.ReadString("Solve", "TargetDec", ""));
    // The camera points of date (about 0.2 degree from J2000 in 2028): the solution lies near.
    EXPECT_LT(std::hypot((ra - m13Ra) * std::cos(dec * M_PI / 180), dec - m13Dec), 0.6)
        << ini.ReadString("Solve", "TargetRA", "") << " " << ini.ReadString("Solve", "TargetDec", "");
}
