// Frames for the tools' tests: the camera simulator with a focusing mask in front of it on a
// fake clock, nine drawn Tri-Bahtinov spikes whose sets agree, and a drawn defocused star.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"
#include "uWorkerThread.h"

namespace toolstest {

constexpr double kPi = 3.14159265358979323846;

class TFakeClock : public TWorkerClock {
public:
    std::atomic<int64_t> Now{1000000};
    int64_t Tick() override { return Now.load(); }
};

// A clock of virtual time for a camera worker: waits return at once and move the time on, so
// exposures of minutes take no real time. Everyone who stamps or compares ticks shares it.
class TJumpClock : public TWorkerClock {
public:
    std::atomic<int64_t> Now{1000000};
    int64_t Tick() override { return Now.load(); }
    void WaitEvent(TEvent& Event, int32_t Ms, bool Pump) override {
        TWorkerClock::WaitEvent(Event, 0, Pump);
        Now += std::max(Ms, 1);
        std::this_thread::yield();
    }
    // Sleeps really as well: a stop waits for the worker with sleeps on this clock, and must give
    // a frame being rendered the real time it needs.
    void Sleep(int32_t Ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(Ms, 1)));
        Now += std::max(Ms, 1);
    }
};

// The simulator on a given clock.
class TClockedSim : public capture::TSimCamera {
public:
    TClockedSim(bool Color, std::shared_ptr<TWorkerClock> C) : TSimCamera(Color), Clock(std::move(C)) {}
    std::shared_ptr<TWorkerClock> Clock;

protected:
    int64_t NowTick() override { return Clock->Tick(); }
};

// The simulator as an ideal flat panel: no stars, offset 50 (500 ADU) so that no read noise is
// clipped at 0. (Its noise table repeats within a few frames of a small sensor, so the default
// size is kept.)
class TFlatPanelSim : public TClockedSim {
public:
    using TClockedSim::TClockedSim;
    void Connect() override {
        TClockedSim::Connect();
        Stars.clear();
        SetOffset(50);
    }
};

struct TSimMaskScope {
    TSimMaskScope(int32_t Kind, double Error) {
        SimMaskKind.store(Kind);
        SimFocusError.store(Error);
        SimFocusBlur.store(0);
    }
    ~TSimMaskScope() {
        SimMaskKind.store(0);
        SimFocusError.store(0);
        SimFocusBlur.store(0);
    }
};

// One frame of the simulator with the mask kind and focus error set around it.
inline void ShootMask(TQXFrame& F, int32_t Kind, double Error) {
    TSimMaskScope scope(Kind, Error);
    auto clock = std::make_shared<TFakeClock>();
    TClockedSim cam(false, clock);
    cam.Connect();
    cam.StartExposure(0.01, true);
    clock->Now += 10;
    cam.ImageReady();
    cam.DownloadFrame(F);
}

// Spikes through the centre at Angles (degrees), each shifted sideways by its Shift.
inline void DrawSpikes(TQXFrame& F, const std::vector<double>& Angles, const std::vector<double>& Shifts,
                       int32_t Size = 301) {
    F.SetSize(Size, Size, 1);
    std::mt19937 rng(1);
    std::normal_distribution<double> n(0, 5);
    const double c = Size / 2.0;
    for (int32_t y = 0; y < Size; ++y)
        for (int32_t x = 0; x < Size; ++x) {
            const double dx = x - c, dy = y - c;
            double v = 500 + 30000 * std::exp(-(dx * dx + dy * dy) / 18);
            for (size_t i = 0; i < Angles.size(); ++i) {
                const double a = Angles[i] * kPi / 180;
                const double d = -dx * std::sin(a) + dy * std::cos(a) - Shifts[i];
                v += 3000 * std::exp(-d * d / 2) * std::exp(-std::hypot(dx, dy) / 150);
            }
            F.Row(y)[x] = uint16_t(std::clamp(std::lrint(v + n(rng)), 0L, 65535L));
        }
}

// Nine spikes in three sets as the Tri-Bahtinov mask makes them, every middle spike shifted
// by the same amount: the sets agree.
inline void DrawAgreeingTriMask(TQXFrame& F, double Shift) {
    std::vector<double> angles, shifts;
    for (int n = 0; n < 3; ++n)
        for (int j = -1; j <= 1; ++j) {
            angles.push_back(120.0 * n + 25 + j * 15);
            shifts.push_back(j == 0 ? Shift : 0);
        }
    DrawSpikes(F, angles, shifts);
}

// A defocused star: a bright disc of radius R around (CX, CY) with a dark shadow of radius Ri
// shifted by (DX, DY), 2 x 2 supersampled, on a noisy background.
inline void DrawDonut(TQXFrame& F, int32_t Size, double CX, double CY, double R, double Ri, double DX,
                      double DY) {
    F.SetSize(Size, Size, 1);
    std::mt19937 rng(3);
    std::normal_distribution<double> n(0, 8);
    for (int32_t y = 0; y < Size; ++y)
        for (int32_t x = 0; x < Size; ++x) {
            double lit = 0;
            for (int sy = 0; sy < 2; ++sy)
                for (int sx = 0; sx < 2; ++sx) {
                    const double px = x + 0.25 + 0.5 * sx, py = y + 0.25 + 0.5 * sy;
                    const bool in = std::hypot(px - CX, py - CY) < R;
                    const bool shadow = std::hypot(px - CX - DX, py - CY - DY) < Ri;
                    if (in && !shadow) lit += 0.25;
                }
            F.Row(y)[x] = uint16_t(std::clamp(std::lrint(600 + 20000 * lit + n(rng)), 0L, 65535L));
        }
}

} // namespace toolstest
