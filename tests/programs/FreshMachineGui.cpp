// The real ZorvCapture as a new user meets it on a fresh machine: its own display (Xvfb), a new
// settings folder, the built-in simulator camera. The user's steps go through UserSteps.py: it finds
// the controls over AT-SPI by the names a screen reader reads out, clicks and types with the mouse
// and keyboard (xdotool), and waits for what the window shows, never for a time. Typing "M 13" into
// the astrometry panel's object search and pressing Find fills the target with the cluster's
// position; "Solve file…" on a frame that ZorvRidAro's camera rendered solves it through the solver
// the program found by itself, and "From solution" makes the solution the target. The frame is
// ZorvRidAro's default one at M 13 over the Tycho-2 star file that the build makes from
// astrometry.net's index files. Both targets are read in the window and from the settings that the
// program saves when it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../astrometry/RidAroSolveFrame.h"
#include "../ridaro/app/RidAroFreePort.h"
#include "ProgramRun.h"
#include "RidAroProcess.h"
#include "TestSupport.h"
#include "uAstroMath.h"
#include "uCommon.h"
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
const std::string kSteps = std::string(ZORV_SOURCE_DIR) + "/tests/programs/UserSteps.py";
const char* kXvfb = "/usr/bin/Xvfb";
const char* kXdotool = "/usr/bin/xdotool";
const char* kBus = "/usr/bin/dbus-daemon";
// Started by the session bus when the program or the steps first ask for the accessibility bus.
const char* kAccessBus = "/usr/libexec/at-spi-bus-launcher";

// A display of its own and a session bus of its own: the accessibility bus and its registry start
// on that bus, and end with it.
class TDesktop {
public:
    explicit TDesktop(const zorvtest::TempDir& Dir) : FDir(Dir) {
        for (int n = 90 + int(getpid() % 400); n < 1000; ++n) {
            if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) ||
                fs::exists(fmt::format("/tmp/.X{}-lock", n)))
                continue;
            Display = fmt::format(":{}", n);
            FServer = std::make_unique<TProgramRun>(
                kXvfb, std::vector<std::string>{Display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                std::map<std::string, std::string>{}, Dir.file("xvfb.txt"));
            const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
            if (WaitUntil([&] { return fs::exists(socket); }, 15000)) break;
            FServer.reset();
            Display.clear();
        }
        if (Display.empty()) return;
        const std::string socket = Dir.file("bus");
        Env = {{"DISPLAY", Display},
               {"HOME", Dir.file("home")},
               {"XDG_CONFIG_HOME", Dir.file("home/.config")},
               {"XDG_RUNTIME_DIR", Dir.file("run")},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket}};
        FBus = std::make_unique<TProgramRun>(
            kBus, std::vector<std::string>{"--session", "--nofork", "--address=unix:path=" + socket}, Env,
            Dir.file("bus.txt"));
        if (!WaitUntil([&] { return fs::exists(socket); }, 15000)) Env.clear();
    }
    std::string Display;
    std::map<std::string, std::string> Env; // what the program and the steps run in; empty on a failure

    // Runs the steps (UserSteps.py's words, "--" between steps) on the running ZorvCapture.
    ::testing::AssertionResult Steps(const std::vector<std::string>& Words, int LimitSeconds = 180) const {
        std::vector<std::string> argv = {"/usr/bin/env", "ZORV_STEP_LIMIT=" + std::to_string(LimitSeconds)};
        for (const auto& [name, value] : Env)
            argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {zorvtest::kDebianPython, kSteps, "ZorvCapture"});
        argv.insert(argv.end(), Words.begin(), Words.end());
        const auto r = zorvtest::RunProgram(argv);
        std::cout << r.output; // each step with the time it waited, for a run on a loaded machine
        if (r.exitCode == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << r.output << "\nprogram output:\n"
                                             << zorvtest::ReadFileBytes(FDir.file("output.txt"));
    }

private:
    const zorvtest::TempDir& FDir;
    // The bus ends before the display it was started on.
    std::unique_ptr<TProgramRun> FServer, FBus;
};

// One run of the program; the body acts once its camera runs, then File > Exit ends it.
void RunProgram(const TDesktop& D, const zorvtest::TempDir& Dir, const std::function<void()>& Act,
                const std::vector<std::string>& Devices = {"-connect", "sim"}) {
    std::map<std::string, std::string> env = D.Env;
    env.insert({{"QT_QPA_PLATFORM", "xcb"},
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                {"ZORV_CONFIG_DIR", Dir.file("cfg")},
                {"TMPDIR", Dir.file("tmp")}});
    TProgramRun run(kExe, Devices, env, Dir.file("output.txt"));
    ASSERT_GT(run.Pid(), 0);
    ASSERT_TRUE(D.Steps({"wait", "label", "Connected", "--", "click", "page tab", "Astrometry", "--",
                         "selected", "page tab", "Astrometry"}));
    Act();
    ASSERT_TRUE(D.Steps({"menu", "File", "Exit"}));
    int code = -1;
    ASSERT_TRUE(run.WaitExit(std::chrono::seconds(120), code)) << "File > Exit did not end the program";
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

// A fresh desktop for a test: its folders, the display, the session bus and the accessibility bus.
std::unique_ptr<TDesktop> StartDesktop(const zorvtest::TempDir& Dir) {
    for (const char* sub : {"cfg", "home", "tmp", "run"})
        fs::create_directories(Dir.file(sub));
    ::chmod(Dir.file("run").c_str(), 0700);
    auto desktop = std::make_unique<TDesktop>(Dir);
    EXPECT_FALSE(desktop->Display.empty()) << zorvtest::ReadFileBytes(Dir.file("xvfb.txt"));
    EXPECT_FALSE(desktop->Env.empty()) << zorvtest::ReadFileBytes(Dir.file("bus.txt"));
    if (desktop->Display.empty() || desktop->Env.empty() || !desktop->Steps({"bus"})) return nullptr;
    return desktop;
}

// A number the Alpaca device answers for a GET of Member (NaN when it does not).
double AlpacaNumber(uint16_t Port, const std::string& Member) {
    try {
        TAlpacaHttp http("127.0.0.1", Port);
        TAlpacaReply reply;
        TAlpacaBody body;
        http.Exchange("GET", "/api/v1/telescope/0/" + Member + "?ClientID=5&ClientTransactionID=6",
                      "application/json", "", "", reply, body);
        const auto json = nlohmann::json::parse(std::string(body.Bytes(), body.Size));
        if (json.value("ErrorNumber", 0) == 0) return json.at("Value").get<double>();
    } catch (const std::exception&) {
    }
    return NAN;
}

} // namespace

TEST(FreshMachineGui, FindsM13AndSolvesTheSimulatorFrame) {
    ZORV_REQUIRE_PROGRAM(kExe);
    ZORV_REQUIRE_PROGRAM(kXvfb);
    ZORV_REQUIRE_PROGRAM(kXdotool);
    ZORV_REQUIRE_PROGRAM(kBus);
    ZORV_REQUIRE_PROGRAM(kAccessBus);
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(ZORV_BINARY_DIR "/programs/tycho2.zorvstars");
    ZORV_REQUIRE_PROGRAM("/usr/share/kstars/OpenNGC.kscat");
    ZORV_REQUIRE_PYTHON("astropy", "pyatspi");
    zorvtest::TempDir dir;
    const auto started = StartDesktop(dir);
    ASSERT_TRUE(started);
    const TDesktop& desktop = *started;

    // The object search of the astrometry panel: "M 13", then Find. OpenNGC: 250.4234583 deg,
    // +36.4613056 deg.
    RunProgram(desktop, dir, [&] {
        EXPECT_TRUE(
            desktop.Steps({"type", "Object", "M 13", "--", "click", "push button", "Find", "--", "reads",
                           "RA J2000", "16 41 41.6", "--", "reads", "Dec J2000", "+36 27 41"}));
    });
    {
        TQxMemIniFile ini(dir.file("cfg") + "/ZorvCapture.cfg");
        EXPECT_EQ(ini.ReadString("Solve", "Astap", ""), kSolver) << "the solver found on a fresh machine";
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
    RunProgram(desktop, dir, [&] {
        // The target of the first run is back; "Solve file…" opens its file dialog (a modal one, so
        // it is clicked, not pressed through the accessibility action, which would wait for it).
        // The typed name is taken with Enter: a click on "Open" may only close the list of
        // completions that the dialog opens below the name meanwhile.
        ASSERT_TRUE(desktop.Steps({"reads", "RA J2000", "16 41 41.6", "--", "click", "push button",
                                   "Solve file…", "--", "type", "File name:", fits, "--", "key", "Return",
                                   "--", "gone", "dialog", "Solve frame"}));
        // "From solution" takes a solution only, so it is enabled once the solver's answer is in.
        ASSERT_TRUE(desktop.Steps({"wait", "push button", "From solution"}, 400)) << "no solution came in";
        EXPECT_TRUE(desktop.Steps(
            {"click", "push button", "From solution", "--", "leaves", "RA J2000", "16 41 41.6"}))
            << "the solution did not become the target";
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

// The night on the simulator: ZorvRidAro serves its camera and mount over Alpaca and ZorvCapture
// connects to both. The user types the telescope's focal length, finds M 13 and presses
// "GoTo + center": the program unparks the mount, slews, solves frames of the simulated sky and
// corrects until the cluster is centred. The simulated mount really points a few arcminutes off
// what it reports, so only solving and correcting brings the cluster to the middle; afterwards the
// mount, asked over Alpaca from outside, points at M 13 of date.
TEST(FreshMachineGui, GoesToM13OnTheSimulatorAndCentresIt) {
    ZORV_REQUIRE_PROGRAM(kExe);
    ZORV_REQUIRE_PROGRAM(ridproc::SimulatorPath());
    ZORV_REQUIRE_PROGRAM(kXvfb);
    ZORV_REQUIRE_PROGRAM(kXdotool);
    ZORV_REQUIRE_PROGRAM(kBus);
    ZORV_REQUIRE_PROGRAM(kAccessBus);
    ZORV_REQUIRE_PROGRAM("/usr/bin/solve-field");
    ZORV_REQUIRE_PROGRAM(ZORV_BINARY_DIR "/programs/tycho2.zorvstars");
    ZORV_REQUIRE_PROGRAM("/usr/share/kstars/OpenNGC.kscat");
    ZORV_REQUIRE_PYTHON("pyatspi");
    zorvtest::TempDir dir;
    const auto started = StartDesktop(dir);
    ASSERT_TRUE(started);
    const TDesktop& desktop = *started;

    // The simulated mount's site is fixed (latitude 50, longitude 15), where M 13 passes a few
    // degrees below the horizon at its lowest and the solver finds too few sharp stars low in the
    // sky: the night runs while M 13 stands above 25 degrees there (about half of each day) and
    // is skipped, saying so, at the other hours, so that it never fails for the hour it runs at.
    struct TTarget {
        const char* Name;
        const char* RaText;
        double Ra, Dec; // hours, degrees, J2000 as OpenNGC gives them
    };
    const TTarget target{"M 13", "16 41 41.6", 250.4234583 / 15, 36.4613056};
    double alt = 0, az = 0;
    {
        double ra = target.Ra, dec = target.Dec;
        PrecessJ2000ToNow(ra, dec);
        EquToAltAz(ra, dec, LocalSiderealTime(NowUTC(), 15), 50, alt, az);
    }
    if (alt < 25) GTEST_SKIP() << "M 13 stands " << alt << " degrees high at the simulator's site now";

    // ZorvRidAro's settings as a user leaves them, on a port of this test's own; a sky without
    // extinction and with good seeing keeps the stars bright and sharp.
    const uint16_t port = FreeLoopbackPort();
    fs::create_directories(dir.path() / "sim" / "cfg");
    zorvtest::WriteFileBytes(dir.file("sim/cfg/ZorvRidAro.cfg"),
                             fmt::format("[Server]\nPort={}\nBindAddress=127.0.0.1\n[Sky]\nExtinction=0\n"
                                         "Seeing=1\nRealSunMoon=0\n[View]\nPreview=0\n",
                                         port));
    ridproc::TSimProcess sim(dir.path() / "sim", {"--hidden"}, "ridaro");
    ASSERT_TRUE(ridproc::WaitUntilServing(sim, port)) << sim.Output();

    const std::string alpaca = fmt::format("alpaca:127.0.0.1:{}:0", port);
    RunProgram(
        desktop, dir,
        [&] {
            // The simulator's telescope has 575 mm; the solver takes the field from it.
            ASSERT_TRUE(
                desktop.Steps({"click", "page tab", "Capture", "--", "selected", "page tab", "Capture", "--",
                               "type", "Focal length [mm]", "575", "--", "key", "Tab"}));
            ASSERT_TRUE(desktop.Steps(
                {"click", "page tab", "Astrometry",  "--", "selected", "page tab",    "Astrometry",   "--",
                 "type",  "Object",   target.Name,   "--", "click",    "push button", "Find",         "--",
                 "reads", "RA J2000", target.RaText, "--", "click",    "push button", "GoTo + center"}));
            EXPECT_TRUE(desktop.Steps({"begins", "label", "Centered:"}, 600)) << "not centred\nZorvRidAro:\n"
                                                                              << sim.Output();
            // The target (J2000) of date, against where the mount reports it points, asked
            // while ZorvCapture still holds the mount connected.
            double ra = target.Ra, dec = target.Dec;
            PrecessJ2000ToNow(ra, dec);
            const double mountRa = AlpacaNumber(port, "rightascension"),
                         mountDec = AlpacaNumber(port, "declination");
            ASSERT_TRUE(std::isfinite(mountRa) && std::isfinite(mountDec)) << sim.Output();
            EXPECT_LT(AngularSeparation(mountRa, mountDec, ra, dec) * 60, 3.0)
                << "the mount points at " << mountRa << " h " << mountDec << " deg, " << target.Name
                << " of date is " << ra << " h " << dec << " deg";
        },
        {"-connect", alpaca, "-mount", alpaca});
}
