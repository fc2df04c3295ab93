// A night at fifty times the speed of the clock on the wall: the simulated camera, mount, focuser
// and filter wheel in their workers behind the window's camera link and the device panels' models,
// all on one fast clock that also drives the mount's sidereal time and the camera's UTC stamps,
// and the sequence panel ticked as the window's timer ticks it. The rig answers the panel's
// confirmations as the observer at the telescope would, hands the live frames to the focuser's
// autofocus run as the preview does, and keeps the whole log in one list.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../ui/dialogs/RecordingPrompts.h"
#include "CaptureHostFakes.h"
#include "sequence/uMainSeqHost.h"
#include "sequence/uSequencePanel.h"
#include "sim/uSimCamera.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "uAstroMath.h"
#include "uCameraLink.h"
#include "uCommon.h"
#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uMountModel.h"
#include "uStarDetect.h"

namespace simnight {

// Milliseconds Factor times faster than the system's, waits shortened alike, and a UTC that
// runs with them from the moment the clock is made. The factor can be lowered at the end, so
// that the workers' stop time-outs are real ones again on a loaded machine; the tick stays
// continuous across the change.
class TFastClock : public TWorkerClock {
public:
    explicit TFastClock(int64_t AFactor) : FFactor(AFactor) {
        FRealAnchor = TWorkerClock::Tick();
        FFastAnchor = FRealAnchor;
        FTick0 = FFastAnchor;
        FUtc0 = NowUTC();
    }
    int64_t Tick() override {
        std::lock_guard<std::mutex> lock(FLock);
        return FFastAnchor + (TWorkerClock::Tick() - FRealAnchor) * FFactor;
    }
    void WaitEvent(TEvent& Event, int32_t Ms, bool Pump) override {
        TWorkerClock::WaitEvent(Event, Ms <= 0 ? Ms : Scaled(Ms), Pump);
    }
    void Sleep(int32_t Ms) override { TWorkerClock::Sleep(Ms <= 0 ? Ms : Scaled(Ms)); }
    TDateTime Utc() { return FUtc0 + double(Tick() - FTick0) / 86400000.0; }
    void SetFactor(int64_t AFactor) {
        std::lock_guard<std::mutex> lock(FLock);
        const int64_t real = TWorkerClock::Tick();
        FFastAnchor += (real - FRealAnchor) * FFactor;
        FRealAnchor = real;
        FFactor = AFactor;
    }

private:
    int32_t Scaled(int32_t Ms) {
        std::lock_guard<std::mutex> lock(FLock);
        return int32_t(std::max<int64_t>((Ms + FFactor - 1) / FFactor, 1));
    }
    std::mutex FLock;
    int64_t FFactor, FRealAnchor, FFastAnchor, FTick0;
    TDateTime FUtc0;
};

// The built-in simulators on that clock.
class TFastCamera : public capture::TSimCamera {
public:
    explicit TFastCamera(std::shared_ptr<TFastClock> AClock) : TSimCamera(false), Clock(std::move(AClock)) {
        // A smaller sensor keeps each rendered frame short next to the fast exposures.
        SensorWidth = 800;
        SensorHeight = 600;
    }
    std::shared_ptr<TFastClock> Clock;

protected:
    int64_t NowTick() override { return Clock->Tick(); }
    TDateTime NowUtc() override { return Clock->Utc(); }
};

class TFastMount : public capture::TSimMount {
public:
    explicit TFastMount(std::shared_ptr<TFastClock> AClock) : Clock(std::move(AClock)) {}
    std::shared_ptr<TFastClock> Clock;

protected:
    uint64_t NowTick() override { return uint64_t(Clock->Tick()); }
    double SiderealTime() override { return LocalSiderealTime(Clock->Utc(), kSiteLongitude); }
};

class TFastFocuser : public capture::TSimFocuser {
public:
    explicit TFastFocuser(std::shared_ptr<TFastClock> AClock) : Clock(std::move(AClock)) {}
    std::shared_ptr<TFastClock> Clock;

protected:
    uint64_t NowTick() override { return uint64_t(Clock->Tick()); }
};

class TFastWheel : public capture::TSimFilterWheel {
public:
    explicit TFastWheel(std::shared_ptr<TFastClock> AClock) : Clock(std::move(AClock)) {}
    std::shared_ptr<TFastClock> Clock;

protected:
    uint64_t NowTick() override { return uint64_t(Clock->Tick()); }
};

// The mount panel as the Capture section reads it for the FITS position cards.
class TMountModelLink : public TMountPanelLink {
public:
    explicit TMountModelLink(TMountModel& AModel) : Model(AModel) {}
    TMountModel& Model;
    bool HasWorker() override { return bool(Model.Worker); }
    bool IsConnected() override { return Model.IsConnected(); }
    void AttachDevice(std::unique_ptr<TAstroDevice> Device) override {
        Model.AttachDevice(std::move(Device));
    }
    void Disconnect() override { Model.Disconnect(); }
    void Poll() override { Model.Poll(); }
    bool GetSnapshot(TMountStatus& Status) override { return Model.GetSnapshot(Status); }
    TMountCaps GetCaps() override { return Model.GetCaps(); }
    void StopMotion() override { Model.StopMotion(); }
    void QueueCommand(int32_t Kind) override {
        if (Model.IsConnected()) Model.Worker->QueueCommand(Kind);
    }
    void QueueTracking(bool On) override {
        if (Model.IsConnected()) Model.Worker->QueueTracking(On);
    }
};

// The sequence page's dialogs: recorded, answered yes, files never chosen.
class TRecordingSeqView : public TSeqPanelView {
public:
    std::vector<std::string> Messages;
    void ShowMessage(const std::string&, const std::string& Text, bool) override { Messages.push_back(Text); }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool OpenFile(const std::string&, const std::string&, const std::string&, std::string&) override {
        return false;
    }
    bool SaveFile(const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, std::string&) override {
        return false;
    }
};

inline double RealSeconds(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

// Everything the window would hold for a sequence on the simulators. Frames go to Folder.
struct TSimNight {
    static constexpr int64_t kSpeed = 50;

    std::shared_ptr<TFastClock> Clock = std::make_shared<TFastClock>(kSpeed);
    zorvtest::TRecordingPrompts Prompts;
    TFakeCaptureHost Window;
    TMountModel Mount{Prompts, Clock};
    TFilterModel Wheel{Prompts, Clock};
    TFocuserModel Focuser{Prompts, Clock};
    TMountModelLink MountLink{Mount};
    TWorkerCameraLink Link{std::make_unique<TCameraWorker>(std::make_unique<TFastCamera>(Clock), Clock)};
    TCaptureControl Capture{Window};
    TMainSeqHost Host{TMainSeqParts{&Window, &Capture, nullptr, nullptr, &Mount, &Wheel, &Focuser}, Clock};
    TRecordingSeqView View;
    TSequencePanel Panel{Host, View};
    std::vector<std::string> Confirmations;
    int32_t AutofocusFrames = 0;

    explicit TSimNight(const std::string& Folder) {
        Window.Link = &Link;
        Window.MountLink = &MountLink;
        Window.Focal = 500;
        Capture.Fields.Folder = Folder;
        const auto toLog = [this](const std::vector<std::string>& Lines) {
            for (const std::string& l : Lines)
                Window.Log(l);
        };
        Mount.OnLog = Wheel.OnLog = Focuser.OnLog = toLog;
        // What the window's tools answer: the camera is there and its live view runs.
        Focuser.OnCameraReady = [this] { return Link.IsRunning(); };
        Focuser.AfStep = 250;
        Focuser.AfPointsPerSide = 3;
        Focuser.AfFrames = 2;
        Mount.AttachDevice(std::make_unique<TFastMount>(Clock));
        Wheel.AttachDevice(std::make_unique<TFastWheel>(Clock));
        Focuser.AttachDevice(std::make_unique<TFastFocuser>(Clock));
    }

    ~TSimNight() {
        if (Panel.IsRunning()) Panel.StopSequence("test end");
        // Real time again, so that no worker misses its stop time-out on a busy machine.
        Clock->SetFactor(1);
        Link.SetRunning(false);
        Link.StopAndWait();
        Window.Link = nullptr;
    }

    // One pass of the window's timer.
    void Poll() {
        Mount.Poll();
        Wheel.Poll();
        Focuser.Poll();
        std::vector<std::string> lines;
        Link.DrainLog(lines);
        for (const std::string& l : lines)
            Window.Log(l);
        if (Focuser.AutofocusActive() && Link.TakeLatestFrame(FLive)) {
            // The preview's star measurement of each new live frame while the run wants one.
            TStarArray stars;
            TDetectStats stats;
            DetectStars(stars, FLive, stats, 100, 6.0);
            Focuser.AutofocusFrame(int32_t(stars.size()), stats.MedianHfr, FLive);
            ++AutofocusFrames;
        }
        Panel.Tick();
        if (Panel.Run.ConfirmVisible) {
            // The observer covers the telescope or sets up the flat panel, then confirms.
            Confirmations.push_back(Panel.Run.ConfirmText);
            Panel.ConfirmClicked();
        }
    }

    // Polls every few real milliseconds until Done or the real-time limit; true when Done.
    bool RunUntil(const std::function<bool()>& Done, double LimitSeconds) {
        const auto start = std::chrono::steady_clock::now();
        while (!Done()) {
            if (RealSeconds(start) > LimitSeconds) return false;
            Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        return true;
    }

    // All three devices connected, the mount out of its park position and tracking.
    bool Ready(double LimitSeconds) {
        const bool connected = RunUntil(
            [this] {
                return Mount.IsConnected() && Wheel.CurrentFilter() == 0 && Focuser.IsIdle() &&
                       Link.GetCameraSnapshot().Valid;
            },
            LimitSeconds);
        if (!connected) return false;
        Mount.UnparkClick();
        Mount.TrackCheckChange(true);
        return RunUntil(
            [this] {
                TMountStatus s;
                return Mount.GetSnapshot(s) && !s.AtPark && s.Tracking;
            },
            LimitSeconds);
    }

    // Index of the first log line at or after From that contains Part, -1 when none.
    int LineOf(const std::string& Part, int From = 0) const {
        for (size_t i = size_t(std::max(From, 0)); i < Window.LogLines.size(); ++i)
            if (Window.LogLines[i].find(Part) != std::string::npos) return int(i);
        return -1;
    }
    int CountOf(const std::string& Part) const {
        int n = 0;
        for (const std::string& l : Window.LogLines)
            if (l.find(Part) != std::string::npos) ++n;
        return n;
    }
    std::string AllLog() const {
        std::string all;
        for (const std::string& l : Window.LogLines)
            all += l + "\n";
        return all;
    }

private:
    TQXFrame FLive;
};

} // namespace simnight
