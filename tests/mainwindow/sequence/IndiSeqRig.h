// What the sequencer's runs against Debian's indiserver share: the window's parts without a
// display (the INDI camera in its worker, the filter, mount and focuser panels over their device
// workers), a loop that polls them and ticks the engine as the window's 25 ms timer does, the
// server's filter names, and the FITS files with the cards astropy reads from them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../ui/dialogs/RecordingPrompts.h"
#include "CaptureHostFakes.h"
#include "IndiTestServers.h"
#include "TestSupport.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"
#include "sequence/uSeqEngine.h"
#include "sequence/uSeqHost.h"
#include "uCameraLink.h"
#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uMountModel.h"

namespace indiseq {

namespace fs = std::filesystem;

constexpr const char* kCamera = "CCD Simulator";
constexpr const char* kWheel = "Filter Simulator";
constexpr const char* kScope = "Telescope Simulator";
constexpr const char* kFocuser = "Focuser Simulator";

// indi_getprop / indi_setprop on the server; the output of the program.
inline zorvtest::ProcessResult IndiProp(const char* Program, int Port, const std::string& Spec) {
    return zorvtest::RunProgram(
        {std::string("/usr/bin/") + Program, "-h", "127.0.0.1", "-p", std::to_string(Port), "-t", "3", Spec});
}

// The wheel's slot names as the server reports them (1-based slot → name).
inline std::map<int, std::string> ServerFilterNames(int Port) {
    const std::string out = IndiProp("indi_getprop", Port, std::string(kWheel) + ".FILTER_NAME.*").output;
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

inline std::string FileBytes(const fs::path& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> FitsFiles(const fs::path& Folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Folder))
        if (e.path().extension() == ".fits") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// One line per file, sorted: the cards named by Keys joined by '|' (numbers with three
// decimals), as astropy reads them; every file must also hold image data.
inline std::string FitsCards(const std::vector<std::string>& Files, const std::string& Keys) {
    std::vector<std::string> args{Keys};
    args.insert(args.end(), Files.begin(), Files.end());
    const auto r = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
keys = sys.argv[1].split(',')
rows = []
for name in sys.argv[2:]:
    with fits.open(name) as f:
        h = f[0].header
        assert f[0].data is not None and f[0].data.size > 0, name
        rows.append('|'.join('%.3f' % h[k] if isinstance(h[k], float) else str(h[k]) for k in keys))
print('\n'.join(sorted(rows)))
)",
                                       args);
    return r.exitCode == 0 ? r.output : "python failed: " + r.output;
}

// Joins rows (each ending in a line break) after sorting them, as FitsCards prints them.
inline std::string SortedRows(std::vector<std::string> Rows) {
    std::sort(Rows.begin(), Rows.end());
    std::string s;
    for (const auto& r : Rows)
        s += r;
    return s;
}

// The window's parts the sequencer's host works on; the mount and the focuser only when a test
// attaches them.
struct TRig {
    TFakeCaptureHost Window;
    zorvtest::TRecordingPrompts Prompts;
    TFilterModel Wheel{Prompts};
    std::unique_ptr<TMountModel> Mount;
    std::unique_ptr<TFocuserModel> Focuser;
    std::unique_ptr<TWorkerCameraLink> Link;
    std::vector<std::string> WorkerLog, DeviceLog;
    // The window's log lines with the seconds since the rig was made, for failure messages.
    std::vector<std::string> Timeline;
    const std::chrono::steady_clock::time_point Born = std::chrono::steady_clock::now();
    size_t FStamped = 0;

    TRig() {
        Wheel.OnLog = [this](const std::vector<std::string>& L) { Keep(L); };
    }
    ~TRig() {
        // The device workers stop before the models go, as the window stops them on closing.
        if (Link) {
            Link->SetRunning(false);
            Link->StopAndWait();
        }
    }

    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - Born).count();
    }
    void Keep(const std::vector<std::string>& Lines) {
        DeviceLog.insert(DeviceLog.end(), Lines.begin(), Lines.end());
    }

    void AttachCamera(int Port) {
        Link = std::make_unique<TWorkerCameraLink>(
            std::make_unique<TCameraWorker>(std::make_unique<TIndiCamera>("127.0.0.1", Port, kCamera)));
        Window.Link = Link.get();
        Wheel.AttachDevice(std::make_unique<TIndiFilterWheel>("127.0.0.1", Port, kWheel));
    }
    void AttachMountAndFocuser(int Port) {
        Mount = std::make_unique<TMountModel>(Prompts);
        Mount->OnLog = [this](const std::vector<std::string>& L) { Keep(L); };
        Mount->AttachDevice(std::make_unique<TIndiMount>("127.0.0.1", Port, kScope));
        Focuser = std::make_unique<TFocuserModel>(Prompts);
        Focuser->OnLog = [this](const std::vector<std::string>& L) { Keep(L); };
        Focuser->AttachDevice(std::make_unique<TIndiFocuser>("127.0.0.1", Port, kFocuser));
    }
    // Camera, wheel and whatever else is attached answer.
    bool AllConnected() {
        TMountStatus m;
        TFocuserStatus f;
        return Link && Link->GetCameraSnapshot().Valid && Wheel.IsConnected() && Wheel.CurrentFilter() >= 0 &&
               (!Mount || (Mount->IsConnected() && Mount->GetSnapshot(m))) &&
               (!Focuser || (Focuser->IsConnected() && Focuser->GetSnapshot(f)));
    }

    void Poll() {
        Wheel.Poll();
        if (Mount) Mount->Poll();
        if (Focuser) Focuser->Poll();
        if (Link) Link->DrainLog(WorkerLog);
        for (; FStamped < Window.LogLines.size(); ++FStamped)
            Timeline.push_back(fmt::format("{:7.1f}  {}", Seconds(), Window.LogLines[FStamped]));
    }
    // Polls the parts and ticks Engine (when given) every 25 ms until Done or the time-out;
    // Watch (when given) runs after every tick.
    bool TickUntil(TSeqEngine* Engine, const std::function<bool()>& Done, int TimeoutMs,
                   const std::function<void()>& Watch = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            Poll();
            if (Engine) Engine->Tick();
            if (Watch) Watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        Poll();
        return true;
    }
    // The window's log with times, then the camera worker's and the devices' lines.
    std::string All() {
        Poll();
        std::string s;
        for (const auto& l : Timeline)
            s += l + "\n";
        s += "-- camera worker --\n";
        for (const auto& l : WorkerLog)
            s += l + "\n";
        s += "-- devices --\n";
        for (const auto& l : DeviceLog)
            s += l + "\n";
        return s;
    }
    // Index of the first window log line at or after From that starts with Prefix; -1 when none.
    int Find(const std::string& Prefix, int From = 0) const {
        for (size_t i = size_t(std::max(From, 0)); i < Window.LogLines.size(); ++i)
            if (Window.LogLines[i].rfind(Prefix, 0) == 0) return int(i);
        return -1;
    }
};

inline TSeqStep LightStep(const std::string& Filter, int Count) {
    TSeqStep step;
    step.Type = sfLight;
    step.Filter = Filter;
    step.Exposure = 1;
    step.Count = Count;
    return step;
}

// Runs Seq until its second frame is being exposed (AtKill, when given, looks at the run then)
// and ends the server: the run pauses with the camera's loss as its reason, Stop counts exactly
// the frames that reached their files, each new file's cards (Keys) read Row, and the files that
// were in Folder before stay as they were.
inline void RunUntilTheServerDies(TRig& Rig, TSeqHost& Host, const TSequence& Seq,
                                  indtest::TIndiServerProcess& Server, const fs::path& Folder,
                                  const std::string& Keys, const std::string& Row,
                                  const std::function<void()>& AtKill = nullptr) {
    std::map<std::string, std::string> before;
    for (const auto& f : FitsFiles(Folder))
        before[f] = FileBytes(f);
    TSeqEngine engine(Host);
    std::string error;
    ASSERT_TRUE(engine.Start(Seq, error)) << error;
    ASSERT_TRUE(Rig.TickUntil(
        &engine,
        [&] {
            return !engine.IsActive() || (engine.FramesDone >= 1 && engine.StepState == ssExposing &&
                                          Rig.Link->GetPhase() == cpExposing);
        },
        60000))
        << engine.StatusText << "\n"
        << Rig.All();
    ASSERT_EQ(engine.RunStatus, srRunning) << engine.StatusText << "\n" << Rig.All();
    if (AtKill) AtKill();
    const int killedAt = int(Rig.Window.LogLines.size());
    Server.Stop();

    ASSERT_TRUE(Rig.TickUntil(
        &engine, [&] { return engine.RunStatus != srRunning; }, 30000))
        << engine.StatusText << "\n"
        << Rig.All();
    ASSERT_EQ(engine.RunStatus, srPaused) << engine.StatusText << "\n" << Rig.All();
    EXPECT_EQ(engine.PauseReason, "camera live view was stopped") << Rig.All();
    EXPECT_EQ(engine.StatusText, "Paused: " + engine.PauseReason);
    EXPECT_GE(Rig.Find("ERROR: " + engine.PauseReason + " – sequence paused (Resume / Stop)", killedAt), 0)
        << Rig.All();

    engine.Stop("test");
    EXPECT_FALSE(engine.IsActive());
    Rig.Link->SetRunning(false);
    Rig.Link->StopAndWait();
    const std::vector<std::string> all = FitsFiles(Folder);
    ASSERT_GE(all.size(), before.size() + 1) << Rig.All();
    EXPECT_EQ(int64_t(all.size() - before.size()), engine.FramesDone) << Rig.All();
    EXPECT_LT(engine.FramesDone, Seq.TotalFrames());
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(FileBytes(path), bytes) << path;
    std::vector<std::string> added, rows;
    for (const auto& f : all)
        if (!before.count(f)) added.push_back(f), rows.push_back(Row);
    EXPECT_EQ(FitsCards(added, Keys), SortedRows(rows));
}

} // namespace indiseq
