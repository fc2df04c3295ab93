// links: zorv_ridaro_app zorv_drivers
// A forwarded mount's GetStatus through its worker thread with an instant driver, beside the
// plain hand-off it is built on: one thread sets an event, another answers with a second event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "RidAroExtMount.h"
#include "RidAroSimState.h"
#include "uWorkerThread.h"

namespace {

// A mount that answers at once.
class TInstantMount : public TAstroMount {
public:
    bool IsConnected = false;
    std::string GetDescription() override { return "instant"; }
    void Connect() override { IsConnected = true; }
    void Disconnect() override { IsConnected = false; }
    bool Connected() override { return IsConnected; }
    void GetStatus(TMountStatus& S) override {
        S = TMountStatus{};
        S.RA = 5;
        S.Dec = 20;
    }
    void SlewTo(double, double) override {}
    void SyncTo(double, double) override {}
    void AbortSlew() override {}
    void MoveAxis(int32_t, bool, int32_t) override {}
    void PulseGuide(int32_t, int32_t) override {}
    void SetTracking(bool) override {}
    void SetTrackingRate(int32_t) override {}
    void Park() override {}
    void Unpark() override {}
    void FindHome() override {}
};

void BM_ForwardedGetStatus(benchmark::State& State) {
    TSkyExtMount m(std::make_unique<TInstantMount>(), rkAlpaca);
    m.Connect();
    TMountStatus s;
    for (auto _ : State) {
        m.GetStatus(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ForwardedGetStatus)->UseRealTime();

// Baseline: the same two-thread round trip over a pair of events, with nothing else.
void BM_EventHandOff(benchmark::State& State) {
    TEvent request(false, false), answer(false, false);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (true) {
            request.WaitFor(-1);
            if (stop.load()) return;
            answer.Set();
        }
    });
    for (auto _ : State) {
        request.Set();
        answer.WaitFor(-1);
    }
    stop.store(true);
    request.Set();
    peer.join();
}
BENCHMARK(BM_EventHandOff)->UseRealTime();

} // namespace
