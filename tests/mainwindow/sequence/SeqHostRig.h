// Pieces of the sequencer host's tests that run real sequences: the simulated camera in its worker
// behind the window's camera link with the Capture section writing into a folder, a mount that
// stands still, the engine ticked as the window's timer does, and the FITS files a run left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureHostFakes.h"
#include "sequence/uMainSeqHost.h"
#include "sequence/uSeqEngine.h"
#include "sim/uSimCamera.h"
#include "uCameraLink.h"

namespace seqrig {

// A connected mount at rest at one position of date.
class TStillMount : public TMountPanelLink {
public:
    double RA = 10, Dec = 20;
    bool HasWorker() override { return true; }
    bool IsConnected() override { return true; }
    void AttachDevice(std::unique_ptr<TAstroDevice>) override {}
    void Disconnect() override {}
    void Poll() override {}
    bool GetSnapshot(TMountStatus& S) override {
        S = TMountStatus();
        S.RA = RA;
        S.Dec = Dec;
        S.Tracking = true;
        return true;
    }
    TMountCaps GetCaps() override { return TMountCaps(); }
    void StopMotion() override {}
    void QueueCommand(int32_t) override {}
    void QueueTracking(bool) override {}
};

// The simulated camera (1936 x 1096, 2.9 um) connected in its worker; the Capture section writes
// into Folder.
struct TSimRig {
    TWorkerCameraLink Link{std::make_unique<TCameraWorker>(std::make_unique<capture::TSimCamera>(false))};
    TFakeCaptureHost Window;
    TCaptureControl Capture{Window};

    explicit TSimRig(const std::string& Folder) {
        for (int i = 0; i < 2000 && !Link.GetCameraSnapshot().Valid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(Link.GetCameraSnapshot().Valid);
        Window.Link = &Link;
        Capture.Fields.Folder = Folder;
    }
    ~TSimRig() {
        Link.SetRunning(false);
        Link.StopAndWait();
    }
    TSimRig(const TSimRig&) = delete;
    TSimRig& operator=(const TSimRig&) = delete;

    size_t CountLog(const std::string& Line) const {
        return size_t(std::count(Window.LogLines.begin(), Window.LogLines.end(), Line));
    }
};

// A step without a filter (no wheel needed) of Count frames of Exposure seconds.
inline TSeqStep Step(TSeqFrameType Type, int32_t Count, double Exposure = 0.2) {
    TSeqStep s;
    s.Type = Type;
    s.Count = Count;
    s.Exposure = Exposure;
    return s;
}

// A sequence of the steps for target M57 that asks nothing of the user.
inline TSequence Sequence(const std::vector<TSeqStep>& Steps, bool SolveFrames) {
    TSequence seq;
    for (const TSeqStep& s : Steps)
        seq.AddStep(s);
    seq.Options.Target = "M57";
    seq.Options.ConfirmTypeChange = false;
    seq.Options.SolveFrames = SolveFrames;
    return seq;
}

// Ticks the engine every 25 ms, as the window's timer does, until Done or the time is up.
inline bool TickUntil(TSeqEngine& Engine, const std::function<bool()>& Done, int Seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Engine.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// The FITS files below Folder, sorted by name.
inline std::vector<std::string> FitsFiles(const std::filesystem::path& Folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Folder, ec))
        if (e.path().extension() == ".fits") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace seqrig
