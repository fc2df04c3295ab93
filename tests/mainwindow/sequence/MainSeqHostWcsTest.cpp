// The sequencer host's plate solving of saved frames: light steps of a sequence that asks for it
// hand every written file to the solver queue with the field of view of the current optics and the
// mount's position in J2000 (ASTAP's -fov, -ra and -spd, seen by the ASTAP stand-in), darks and
// sequences that do not ask are left alone, a missing ASTAP is logged for every light step while
// the frames still capture; the centring result; and the two hand-overs between threads (the
// writer thread queueing while the window refreshes the optics, the frame sink added to and taken
// from the camera worker while it delivers) that the ThreadSanitizer run checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "../../astrometry/SolvePanelFixture.h"
#include "SeqHostRig.h"
#include "TestSupport.h"
#include "uFitsWriter.h"
#include "uPlateSolve.h"

namespace fs = std::filesystem;
using namespace seqrig;

namespace {

const std::string kAdapter = zorvtest::AstapAdapter();
const char* kNoAstap =
    "Sequence: ASTAP not found (Astrometry panel) – WCS will not be written into the frames";

// The stand-in in fixed mode, appending its argument lists to a file.
struct TAdapter {
    std::string LogFile;
    explicit TAdapter(const zorvtest::TempDir& Dir) : LogFile(Dir.file("adapter.log")) {
        setenv("ZORV_ADAPTER_MODE", "fixed", 1);
        setenv("ZORV_ADAPTER_FIXED", "32.5 24.5 150.25 2.5 -1e-3 2e-5 2e-5 1e-3", 1);
        setenv("ZORV_ADAPTER_LOG", LogFile.c_str(), 1);
    }
    ~TAdapter() {
        for (const char* name : {"ZORV_ADAPTER_MODE", "ZORV_ADAPTER_FIXED", "ZORV_ADAPTER_LOG"})
            unsetenv(name);
    }
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;
    // The value after Option in each call's arguments ("" where the call had none).
    std::vector<std::string> Values(const std::string& Option) const {
        std::vector<std::string> out;
        std::istringstream in(zorvtest::ReadFileBytes(LogFile));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("-f\t", 0) != 0) continue; // the "pid" lines
            std::vector<std::string> args;
            std::istringstream a(line);
            for (std::string w; std::getline(a, w, '\t');)
                args.push_back(w);
            const auto it = std::find(args.begin(), args.end(), Option);
            out.push_back(it != args.end() && it + 1 != args.end() ? *(it + 1) : "");
        }
        return out;
    }
};

// The host's parts over the astrometry panel of World, whose queue goes to Queue; Solve points the
// panel at the ASTAP stand-in with the given optics.
TMainSeqParts SolvingParts(TCaptureHost* Window, TCaptureControl* Capture, solvetest::World& World,
                           std::unique_ptr<TWcsQueue>& Queue,
                           std::function<void(double&, double&)> Solve = nullptr) {
    if (Solve) {
        World.Panel->AstapPath = kAdapter;
        World.Panel->FovDeg = 0;
        World.Panel->OnGetOptics = std::move(Solve);
    }
    TMainSeqParts parts{Window, Capture};
    parts.Solve = World.Panel.get();
    parts.WcsQueue = [&World, &Queue] { return MakeWcsQueueOnce(Queue, *World.Panel); };
    return parts;
}

// RA (hours) and Dec of the equinox of date in J2000, by astropy.
void AstropyJ2000(double RA, double Dec, double& RaJ, double& DecJ) {
    const auto r = zorvtest::RunPython(R"(
import sys, warnings
warnings.simplefilter('ignore')
from astropy.utils import iers
iers.conf.auto_download = False
from astropy.coordinates import SkyCoord, FK5
from astropy.time import Time
import astropy.units as u
c = SkyCoord(ra=float(sys.argv[1]) * 15 * u.deg, dec=float(sys.argv[2]) * u.deg, frame=FK5(equinox=Time.now()))
j = c.transform_to(FK5(equinox='J2000'))
print('%.8f %.8f' % (j.ra.deg / 15, j.dec.deg))
)",
                                       {fmt::format("{}", RA), fmt::format("{}", Dec)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    ASSERT_TRUE(in >> RaJ >> DecJ) << r.output;
}

// Waits until the queue has solved everything it was given; its log lines go to Lines.
bool DrainQueue(TWcsQueue& Queue, std::vector<std::string>& Lines, size_t Expected) {
    return zorvtest::WaitUntil(
        [&] {
            Queue.TakeLog(Lines);
            return Lines.size() >= Expected && Queue.Pending() == 0 && !Queue.Busy();
        },
        120000);
}

} // namespace

TEST(MainSeqHostWcsInterop, OpticsOfEachCallAndTheJ2000HintReachTheSolver) {
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir tmp;
    TAdapter adapter(tmp);
    solvetest::World solve(false);
    double pixel = 3.76, focal = 500;
    TFakeCaptureHost window;
    std::unique_ptr<TWcsQueue> queue;
    TMainSeqHost host(
        SolvingParts(&window, nullptr, solve, queue, [&](double& P, double& F) { P = pixel, F = focal; }),
        TWorkerClock::Real());

    // A frame 1000 rows high read out at binning 2.
    TQXFrame frame;
    frame.SetSize(64, 1000, 1);
    frame.BinX = frame.BinY = 2;
    struct TCase {
        double Pixel, Focal;
        bool Coords;
        const char* Fov;
    } cases[] = {
        {3.76, 500, true, "0.8617"}, // 3.10"/px at binning 2
        {3.76, 1000, false, "0.4309"},
        {3.76, 0, true, "0"}, // no focal length: the solver finds the field itself
        {0, 500, false, "0"}, // no camera pixel size
    };
    TFitsMeta meta;
    meta.RA = 10.5;
    meta.Dec = 41.25;
    for (size_t i = 0; i < std::size(cases); ++i) {
        pixel = cases[i].Pixel;
        focal = cases[i].Focal;
        ASSERT_NE(host.EnsureWcsQueue(), nullptr);
        const std::string file = tmp.file(fmt::format("light{}.fits", i));
        WriteFitsFrame(file, frame, TFitsMeta());
        meta.HasCoords = cases[i].Coords;
        host.QueueFileForWcs(file, frame, meta);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(DrainQueue(*queue, lines, std::size(cases)));
    EXPECT_TRUE(window.LogLines.empty()) << ::testing::PrintToString(window.LogLines);

    const auto fov = adapter.Values("-fov"), ra = adapter.Values("-ra"), spd = adapter.Values("-spd");
    ASSERT_EQ(fov.size(), std::size(cases));
    double raJ = 0, decJ = 0;
    AstropyJ2000(meta.RA, meta.Dec, raJ, decJ);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fov[i], cases[i].Fov);
        if (!cases[i].Coords) {
            EXPECT_EQ(ra[i], ""); // no hint: a search of the whole sky
            EXPECT_EQ(spd[i], "");
            continue;
        }
        EXPECT_NEAR(std::stod(ra[i]), raJ, 2e-5); // 0.3 s of time
        EXPECT_NEAR(std::stod(spd[i]), decJ + 90, 1e-4);
        // Of date is not J2000: the hint really was precessed.
        EXPECT_GT(std::fabs(std::stod(ra[i]) - meta.RA), 1e-3);
    }
}

TEST(MainSeqHostWcsInterop, EveryLightFileOfASolvedSequenceGetsItsWcsAndDarksNone) {
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir tmp;
    TAdapter adapter(tmp);
    solvetest::World solve(false);
    TSimRig rig(tmp.file("frames"));
    TStillMount mount;
    rig.Window.MountLink = &mount;
    std::unique_ptr<TWcsQueue> queue;
    TMainSeqHost host(
        SolvingParts(&rig.Window, &rig.Capture, solve, queue, [](double& P, double& F) { P = 2.9, F = 400; }),
        TWorkerClock::Real());
    {
        TSeqEngine engine(host);
        std::string error;
        ASSERT_TRUE(engine.Start(Sequence({Step(sfLight, 2), Step(sfDark, 1)}, true), error)) << error;
        ASSERT_TRUE(TickUntil(engine, [&] { return !engine.IsActive(); }));
        ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText;
        EXPECT_EQ(engine.FramesDone, 3);
    }
    ASSERT_NE(queue, nullptr);
    std::vector<std::string> lines;
    ASSERT_TRUE(DrainQueue(*queue, lines, 2));
    EXPECT_EQ(rig.CountLog(kNoAstap), 0u);

    const auto files = FitsFiles(tmp.file("frames"));
    ASSERT_EQ(files.size(), 3u);
    const auto r = zorvtest::RunPython(R"(
import sys, warnings
warnings.simplefilter('ignore')
from astropy.io import fits
for name in sys.argv[1:]:
    h = fits.getheader(name)
    print(h['IMAGETYP'].split()[0], h.get('PLTSOLVD', '-'), h.get('CRVAL1', '-'), h.get('CRVAL2', '-'))
)",
                                       files);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    int lights = 0;
    for (std::string type, solved, crval1, crval2; in >> type >> solved >> crval1 >> crval2;) {
        SCOPED_TRACE(type);
        if (type == "Light") {
            ++lights;
            EXPECT_EQ(solved, "True");
            EXPECT_EQ(crval1, "150.25");
            EXPECT_EQ(crval2, "2.5");
        } else {
            EXPECT_EQ(type, "Dark");
            EXPECT_EQ(solved, "-");
            EXPECT_EQ(crval1, "-");
        }
    }
    EXPECT_EQ(lights, 2) << r.output;
    // One solve per light file, each with the sensor's field and the mount's position as hint.
    const auto fov = adapter.Values("-fov"), ra = adapter.Values("-ra");
    ASSERT_EQ(fov.size(), 2u);
    const std::string want = fmt::format("{:.4f}", FieldOfViewDeg(1096, 2.9, 400));
    for (size_t i = 0; i < fov.size(); ++i) {
        EXPECT_EQ(fov[i], want);
        EXPECT_NE(ra[i], "");
    }
}

// Without solving asked for, no queue is ever made; with it asked for and no ASTAP, each light
// step's session logs the line and its frames are written all the same.
TEST(MainSeqHostWcs, NoQueueWithoutSolvingOrWithoutAstapAndTheFramesStillCapture) {
    struct TCase {
        bool SolveFrames;
        bool Astap;
        size_t NoAstapLines;
        const char* Name;
    } cases[] = {
        {false, true, 0, "not asked for"},
        {true, false, 2, "ASTAP missing"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        zorvtest::TempDir tmp;
        solvetest::World solve(c.Astap);
        if (!c.Astap) solve.Panel->AstapPath = tmp.file("no-astap");
        TSimRig rig(tmp.file("frames"));
        std::unique_ptr<TWcsQueue> queue;
        int asked = 0;
        TMainSeqParts parts = SolvingParts(&rig.Window, &rig.Capture, solve, queue);
        parts.WcsQueue = [&asked, ask = parts.WcsQueue] {
            ++asked;
            return ask();
        };
        TMainSeqHost host(parts, TWorkerClock::Real());
        TSeqEngine engine(host);
        std::string error;
        ASSERT_TRUE(engine.Start(
            Sequence({Step(sfLight, 1), Step(sfDark, 1), Step(sfLight, 1)}, c.SolveFrames), error))
            << error;
        ASSERT_TRUE(TickUntil(engine, [&] { return !engine.IsActive(); }));
        EXPECT_EQ(engine.RunStatus, srFinished) << engine.StatusText;
        EXPECT_EQ(engine.FramesDone, 3);
        EXPECT_EQ(FitsFiles(tmp.file("frames")).size(), 3u);
        EXPECT_EQ(queue, nullptr);
        EXPECT_EQ(asked, c.SolveFrames ? 2 : 0);
        EXPECT_EQ(rig.CountLog(kNoAstap), c.NoAstapLines) << ::testing::PrintToString(rig.Window.LogLines);
    }
}

TEST(MainSeqHostWcs, CenteringRunningAndSucceededFollowTheAstrometryPanel) {
    TFakeCaptureHost window;
    TMainSeqHost host(TMainSeqParts{&window}, TWorkerClock::Real());
    EXPECT_FALSE(host.IsCenteringRunning());
    EXPECT_FALSE(host.CenteringSucceeded());
    // Within the tolerance after one GoTo; off by 3.6' and 3' with one attempt allowed.
    for (auto [offset, succeeded] : {std::pair{0.0, true}, {3.6, false}, {0.0, true}}) {
        solvetest::World w;
        host.Parts.Solve = w.Panel.get();
        w.Mount.OffRA = offset / 60 / 15 / std::cos(41 * solvetest::kDeg);
        w.Mount.OffDec = offset / 60;
        w.Panel->CenterIterations = 1;
        w.Panel->StartGoToCenter(0.712, 41.27, true);
        EXPECT_TRUE(host.IsCenteringRunning());
        w.RunIdle();
        EXPECT_FALSE(host.IsCenteringRunning());
        EXPECT_EQ(host.CenteringSucceeded(), succeeded) << w.Panel->Status;
        host.Parts.Solve = nullptr;
    }
}

// The session's writer thread queues each written light frame while the GUI thread refreshes the
// optics on every call, as a sequence's next sessions do.
TEST(MainSeqHostThreads, WriterQueuesFilesWhileTheWindowRefreshesTheOptics) {
    zorvtest::TempDir tmp;
    solvetest::World solve; // its ASTAP answers at once without a result
    std::atomic<int> calls{0};
    solve.Panel->OnGetOptics = [&](double& P, double& F) {
        const int n = ++calls;
        P = 2.9;
        F = 300 + n % 7 * 100;
    };
    TFakeCaptureHost window;
    TCaptureControl capture(window);
    capture.Fields.Folder = tmp.file("frames");
    std::unique_ptr<TWcsQueue> queue;
    TMainSeqHost host(SolvingParts(&window, &capture, solve, queue), TWorkerClock::Real());
    const TSequence seq = Sequence({Step(sfLight, 20)}, true);
    std::string error;
    std::unique_ptr<TFrameSink> session = host.CreateCaptureSession(seq.Steps[0], seq.Options, error);
    ASSERT_TRUE(session) << error;
    ASSERT_NE(queue, nullptr);

    constexpr int kFrames = 20;
    std::atomic<bool> done{false};
    std::thread camera([&] {
        TQXFrame f;
        f.SetSize(64, 48, 1);
        for (int i = 0; i < kFrames; ++i) {
            f.Data[0] = uint16_t(i);
            session->Consume(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
    });
    while (!done) {
        host.EnsureWcsQueue();
        host.UpdateCaptureSession(*session, seq.Steps[0], seq.Options);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    camera.join();
    EXPECT_EQ(host.FinishCaptureSession(std::move(session)), kFrames);
    std::vector<std::string> lines;
    EXPECT_TRUE(DrainQueue(*queue, lines, kFrames));
    EXPECT_EQ(lines.size(), size_t(kFrames));
    EXPECT_EQ(FitsFiles(tmp.file("frames")).size(), size_t(kFrames));
}

// The engine's frame sink goes to the camera worker and away again while the worker delivers
// frames, as the window's host does for every frame of a sequence.
TEST(MainSeqHostThreads, SinkHandOverWhileTheCameraDelivers) {
    zorvtest::TempDir tmp;
    TSimRig rig(tmp.file("frames"));
    TMainSeqHost host(TMainSeqParts{&rig.Window, &rig.Capture}, TWorkerClock::Real());
    rig.Link.QueueFloat(cmExposure, 0.01);
    host.StartCamera();
    const TSequence seq = Sequence({Step(sfLight, 1)}, false);
    std::string error;
    std::unique_ptr<TFrameSink> session = host.CreateCaptureSession(seq.Steps[0], seq.Options, error);
    ASSERT_TRUE(session) << error;
    constexpr int kRounds = 12;
    int arrived = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto sink = std::make_unique<TSeqSink>(host.Clock());
        host.AddFrameSink(sink.get());
        // Every other round the sink goes while it still waits for its frame.
        sink->Arm(session.get(), false, host.NowMs(), round % 2 == 0);
        double level = 0, exposure = 0;
        if (round % 2 == 0) {
            ASSERT_TRUE(zorvtest::WaitUntil([&] { return sink->TakeResult(level, exposure); }, 60000));
            ++arrived;
        }
        sink->Disarm();
        host.RemoveFrameSink(sink.get());
    }
    rig.Link.SetRunning(false);
    // A sink taken away while armed may still have forwarded a frame just before.
    const int32_t written = host.FinishCaptureSession(std::move(session));
    EXPECT_GE(written, arrived);
    EXPECT_LE(written, kRounds);
    EXPECT_EQ(FitsFiles(tmp.file("frames")).size(), size_t(written));
}
