// The sequencer's host in the window without a display against Debian's indiserver on 127.0.0.1:
// the CCD simulator through the INDI camera in its worker and the wheel simulator through the
// filter panel's device worker. A real-time run of two filters × two light frames of 1 s reaches
// its files, which astropy reads; then the server is killed in the middle of an exposure of a
// second run, which pauses with its reason in the log while the files already written stay as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "../../ui/dialogs/RecordingPrompts.h"
#include "CaptureHostFakes.h"
#include "IndiTestServers.h"
#include "TestSupport.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"
#include "sequence/uMainSeqHost.h"
#include "sequence/uSeqEngine.h"
#include "uCameraLink.h"
#include "uFilterModel.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCamera = "CCD Simulator";
constexpr const char* kWheel = "Filter Simulator";

// The wheel's slot names as the server reports them (1-based slot → name), read by indi_getprop.
std::map<int, std::string> ServerFilterNames(int Port) {
    const std::string out =
        zorvtest::RunProgram({"/usr/bin/indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(Port), "-t",
                              "5", std::string(kWheel) + ".FILTER_NAME.*"})
            .output;
    std::map<int, std::string> names;
    std::istringstream lines(out);
    const std::string key = ".FILTER_SLOT_NAME_";
    for (std::string line; std::getline(lines, line);) {
        const size_t k = line.find(key), eq = line.find('=');
        if (k == std::string::npos || eq == std::string::npos || eq < k) continue;
        names[std::atoi(line.c_str() + k + key.size())] = line.substr(eq + 1);
    }
    return names;
}

std::string FileBytes(const fs::path& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> FitsFiles(const fs::path& Folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Folder))
        if (e.path().extension() == ".fits") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// "IMAGETYP|FILTER|EXPTIME" of every file, sorted.
std::string Headers(const std::vector<std::string>& Files) {
    const auto r = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
rows = []
for name in sys.argv[1:]:
    with fits.open(name) as f:
        h = f[0].header
        assert f[0].data is not None and f[0].data.size > 0, name
        rows.append('%s|%s|%.3f' % (h['IMAGETYP'], h['FILTER'], h['EXPTIME']))
print('\n'.join(sorted(rows)))
)",
                                       Files);
    return r.exitCode == 0 ? r.output : "python failed: " + r.output;
}

struct TRig {
    TFakeCaptureHost Window;
    zorvtest::TRecordingPrompts Prompts;
    TFilterModel Wheel{Prompts};
    std::unique_ptr<TWorkerCameraLink> Link;
    std::vector<std::string> WorkerLog;

    void Poll() {
        Wheel.Poll();
        if (Link) Link->DrainLog(WorkerLog);
    }
    // Polls the wheel and ticks Engine (when given) every 25 ms until Done or the time-out.
    bool TickUntil(TSeqEngine* Engine, const std::function<bool()>& Done, int TimeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            Poll();
            if (Engine) Engine->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    }
    std::string All() const {
        std::string s;
        for (const auto& l : Window.LogLines)
            s += l + "\n";
        s += "-- camera worker --\n";
        for (const auto& l : WorkerLog)
            s += l + "\n";
        return s;
    }
};

TSeqStep LightStep(const std::string& Filter, int Count) {
    TSeqStep step;
    step.Type = sfLight;
    step.Filter = Filter;
    step.Exposure = 1;
    step.Count = Count;
    return step;
}

} // namespace

TEST(MainSeqHostIndiInterop, TwoFiltersOnTheSimulatorsThenTheServerDiesMidExposure) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_getprop");
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir tmp;
    indtest::TIndiServerProcess server({"indi_simulator_ccd", "indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const int port = server.Port();

    TRig rig;
    rig.Link = std::make_unique<TWorkerCameraLink>(
        std::make_unique<TCameraWorker>(std::make_unique<TIndiCamera>("127.0.0.1", port, kCamera)));
    rig.Wheel.AttachDevice(std::make_unique<TIndiFilterWheel>("127.0.0.1", port, kWheel));
    ASSERT_TRUE(rig.TickUntil(
        nullptr,
        [&] {
            return rig.Link->GetCameraSnapshot().Valid && rig.Wheel.IsConnected() &&
                   rig.Wheel.CurrentFilter() >= 0;
        },
        45000))
        << rig.All() << server.Log();

    // The steps name the filters of slots 2 and 3 as the server reports them; the panel shows the
    // same names.
    const std::map<int, std::string> names = ServerFilterNames(port);
    ASSERT_TRUE(names.count(2) && names.count(3)) << server.Log();
    const std::string f2 = names.at(2), f3 = names.at(3);
    ASSERT_FALSE(f2.empty() || f3.empty() || f2 == f3);
    EXPECT_EQ(rig.Wheel.FilterName(1), f2);
    EXPECT_EQ(rig.Wheel.FilterName(2), f3);

    rig.Window.Link = rig.Link.get();
    TCaptureControl capture(rig.Window);
    capture.Fields.Folder = tmp.path().string();
    TMainSeqHost host(TMainSeqParts{&rig.Window, &capture, nullptr, nullptr, nullptr, &rig.Wheel},
                      TWorkerClock::Real());

    TSequence seq;
    seq.AddStep(LightStep(f2, 2));
    seq.AddStep(LightStep(f3, 2));
    seq.Options.Target = "M57";
    seq.Options.ConfirmTypeChange = false;
    {
        TSeqEngine engine(host);
        std::string error;
        ASSERT_TRUE(engine.Start(seq, error)) << error;
        EXPECT_EQ(engine.FramesTotal, 4);
        ASSERT_TRUE(rig.TickUntil(
            &engine, [&] { return !engine.IsActive(); }, 75000))
            << engine.StatusText << "\n"
            << rig.All();
        ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText << "\n" << rig.All();
        EXPECT_EQ(engine.FramesDone, 4);
    }
    const std::vector<std::string> first = FitsFiles(tmp.path());
    ASSERT_EQ(first.size(), 4u) << rig.All();
    const std::string row2 = "Light Frame|" + f2 + "|1.000\n", row3 = "Light Frame|" + f3 + "|1.000\n";
    std::vector<std::string> rows{row2, row2, row3, row3};
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(Headers(first), rows[0] + rows[1] + rows[2] + rows[3]);
    std::map<std::string, std::string> before;
    for (const auto& f : first)
        before[f] = FileBytes(f);

    // A second run: the server goes away while its second frame is being exposed.
    TSequence again;
    again.AddStep(LightStep(f2, 5));
    again.Options.Target = "M57";
    again.Options.ConfirmTypeChange = false;
    TSeqEngine engine(host);
    std::string error;
    ASSERT_TRUE(engine.Start(again, error)) << error;
    ASSERT_TRUE(rig.TickUntil(
        &engine,
        [&] {
            return !engine.IsActive() || (engine.FramesDone >= 1 && engine.StepState == ssExposing &&
                                          rig.Link->GetPhase() == cpExposing);
        },
        30000))
        << engine.StatusText << "\n"
        << rig.All();
    ASSERT_EQ(engine.RunStatus, srRunning) << engine.StatusText << "\n" << rig.All();
    rig.Window.LogLines.clear();
    server.Stop();

    ASSERT_TRUE(rig.TickUntil(
        &engine, [&] { return engine.RunStatus != srRunning; }, 30000))
        << engine.StatusText << "\n"
        << rig.All();
    ASSERT_EQ(engine.RunStatus, srPaused) << engine.StatusText << "\n" << rig.All();
    EXPECT_EQ(engine.PauseReason, "camera live view was stopped") << rig.All();
    EXPECT_EQ(engine.StatusText, "Paused: " + engine.PauseReason);
    EXPECT_NE(std::find(rig.Window.LogLines.begin(), rig.Window.LogLines.end(),
                        "ERROR: " + engine.PauseReason + " – sequence paused (Resume / Stop)"),
              rig.Window.LogLines.end())
        << rig.All();

    // Stop counts exactly the frames that reached their files; nothing written earlier changed.
    engine.Stop("test");
    EXPECT_FALSE(engine.IsActive());
    rig.Link->SetRunning(false);
    rig.Link->StopAndWait();
    const std::vector<std::string> all = FitsFiles(tmp.path());
    ASSERT_GE(all.size(), first.size() + 1) << rig.All();
    EXPECT_EQ(int64_t(all.size() - first.size()), engine.FramesDone) << rig.All();
    EXPECT_LT(engine.FramesDone, 5);
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(FileBytes(path), bytes) << path;
    std::vector<std::string> second;
    for (const auto& f : all)
        if (!before.count(f)) second.push_back(f);
    std::string expected;
    for (size_t i = 0; i < second.size(); ++i)
        expected += row2;
    EXPECT_EQ(Headers(second), expected);
}
