// A scripted sensor-analysis host: a fake clock, a frame budget, and frames made by a function
// of exposure and gain (a simulator camera or a synthetic model), delivered to the sinks as a
// camera worker would.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/uSimCamera.h"
#include "analysis/uSensorAnalysis.h"

using capture::TSensorEngine;
using capture::TSensorHost;
using capture::TSensorSink;

class TFakeClock : public TWorkerClock {
public:
    int64_t Now = 1000000;
    int64_t Tick() override { return Now; }
};

// The simulator camera on the fake clock.
class TClockedSim : public capture::TSimCamera {
public:
    explicit TClockedSim(bool Color, std::shared_ptr<TFakeClock> C = std::make_shared<TFakeClock>())
        : TSimCamera(Color), Clock(std::move(C)) {}
    std::shared_ptr<TFakeClock> Clock;

protected:
    int64_t NowTick() override { return Clock->Now; }
};

class TScriptHost : public TSensorHost {
public:
    explicit TScriptHost(std::shared_ptr<TFakeClock> Clock) : TSensorHost(Clock), Clock(std::move(Clock)) {}

    std::shared_ptr<TFakeClock> Clock;
    // Fills the frame for one exposure; the host stamps StartTick and advances the clock.
    std::function<void(TQXFrame&, double Exposure, int32_t Gain)> Make;
    std::vector<std::string> Logs;
    std::string Refusal;
    bool Running = false;
    int32_t Budget = -1;
    double Exposure = 0;
    int32_t Gain = 100;
    double MinExposure = 0.0001, MaxExposure = 600;
    std::vector<TFrameSink*> Sinks;
    int32_t Delivered = 0;

    void Log(const std::string& Text) override { Logs.push_back(Text); }
    bool CanStart(std::string& Reason) override {
        Reason = Refusal;
        return Refusal.empty();
    }
    bool IsCameraRunning() override { return Running; }
    void StartCamera() override { Running = true; }
    void SetFrameBudget(int32_t N) override { Budget = N; }
    void SetExposureGain(double E, int32_t G) override {
        Exposure = E;
        if (G >= 0) Gain = G;
    }
    double ClampExposure(double E) override { return std::clamp(E, MinExposure, MaxExposure); }
    bool CurrentExposureGain(double& E, int32_t& G) override {
        E = Exposure;
        G = Gain;
        return true;
    }
    void AddSink(TFrameSink* S) override { Sinks.push_back(S); }
    void RemoveSink(TFrameSink* S) override { std::erase(Sinks, S); }

    // One exposure of the camera when the budget allows it.
    void DeliverOne() {
        if (!Running || Budget == 0) return;
        if (Budget > 0) --Budget;
        TQXFrame f;
        const int64_t start = Clock->Now;
        Make(f, Exposure, Gain);
        Clock->Now = start + int64_t(std::ceil(Exposure * 1000)) + 5;
        f.StartTick = start;
        ++Delivered;
        for (auto it = Sinks.rbegin(); it != Sinks.rend(); ++it)
            (*it)->Consume(f);
    }

    // Runs the engine until it finishes, pauses or needs the user (answered when Answer is set).
    void Run(TSensorEngine& Engine, bool Answer = true, int32_t MaxSteps = 2000) {
        for (int32_t i = 0; i < MaxSteps; ++i) {
            if (Engine.State() == TSensorEngine::sWaitUser && Answer) Engine.Continue();
            if (Engine.State() != TSensorEngine::sRunning) return;
            DeliverOne();
            Engine.Tick();
        }
    }
};
