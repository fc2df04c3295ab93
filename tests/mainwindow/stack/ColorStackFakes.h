// The colour control's window services, wheel, focuser and prompt without a window, and a Live
// stack section with the colour control bound to it, fed by a camera link that hands frames to
// its sinks on the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ColorFields.h"
#include "StackFakes.h"
#include "stack/uColorStackControl.h"

namespace colorctltest {

// The link of the capture tests, recording the commands queued.
class TRecordingLink : public TSinkLink {
public:
    std::vector<std::pair<int32_t, int32_t>> Queued;
    int32_t RunningSets = 0;
    void QueueInt(int32_t Kind, int32_t Value) override { Queued.emplace_back(Kind, Value); }
    void SetRunning(bool On) override {
        TSinkLink::SetRunning(On);
        ++RunningSets;
    }
    int32_t Restarts() const {
        int32_t n = 0;
        for (const auto& q : Queued)
            if (q.first == cmRestart) ++n;
        return n;
    }
};

// A wheel that takes 600 ms of the test's clock per move, reporting -1 meanwhile.
class FakeWheel : public TColorWheel {
public:
    explicit FakeWheel(const int64_t& Clock) : FClock(Clock) {}
    std::vector<std::string> Names{"L", "R", "G", "B", "Ha"};
    bool Connected = true;
    int32_t Slot = 0, Target = 0;
    int64_t Arrive = 0;
    std::vector<int32_t> Moves;

    bool IsConnected() override { return Connected; }
    int32_t FilterCount() override { return Connected ? int32_t(Names.size()) : 0; }
    std::string FilterName(int32_t S) override {
        return Connected && S >= 0 && S < int32_t(Names.size()) ? Names[size_t(S)] : "";
    }
    int32_t CurrentFilter() override {
        if (!Connected) return -1;
        if (Slot != Target && FClock >= Arrive) Slot = Target;
        return Slot == Target ? Slot : -1;
    }
    void SelectFilter(int32_t S) override {
        Moves.push_back(S);
        Target = S;
        Arrive = FClock + 600;
    }

private:
    const int64_t& FClock;
};

class FakeFocuser : public TColorFocuser {
public:
    bool Connected = true, Idle = true;
    bool IsConnected() override { return Connected; }
    bool IsIdle() override { return Connected && Idle; }
};

class FakePrompt : public TColorPrompt {
public:
    std::vector<int32_t> Asked;
    int32_t Index = 0, Capturing = 0;
    bool Visible = false, Choosing = false;
    std::string Counts;
    void AskFilter(int32_t I) override {
        Asked.push_back(I);
        Index = I;
        Visible = Choosing = true;
    }
    void ShowCapturing() override {
        ++Capturing;
        Choosing = false;
    }
    void SetCounts(const std::string& T) override { Counts = T; }
    int32_t FilterIndex() override { return Index; }
    std::string FilterName() override { return std::string(1, "LRGB"[Index]); }
    void Hide() override { Visible = false; }
};

class FakeColorHost : public TColorStackHost {
public:
    TCameraLink* Link = nullptr;
    bool Color = false, Sequence = false;
    int64_t Now = 1000;
    int32_t Method = 0, Beeps = 0, SetUps = 0;
    double Red = 1, Blue = 1;
    std::vector<std::string> Lines;
    FakePrompt* Prompt = nullptr; // the last one made; owned by the control
    std::function<void()> OnStopStack;

    TCameraLink* CameraLink() override { return Link; }
    bool IsColorCamera() override { return Color; }
    bool IsSequenceRunning() override { return Sequence; }
    int64_t Tick() override { return Now; }
    void Log(const std::string& T) override { Lines.push_back(T); }
    void Beep() override { ++Beeps; }
    int32_t BalanceMethod() override { return Method; }
    double RedFactor() override { return Red; }
    double BlueFactor() override { return Blue; }
    std::unique_ptr<TColorPrompt> CreatePrompt() override {
        auto P = std::make_unique<FakePrompt>();
        Prompt = P.get();
        return P;
    }
    void StopStack() override {
        if (OnStopStack) OnStopStack();
    }
    void SetUpRgbSection() override { ++SetUps; }
    std::string Last() const { return Lines.empty() ? "" : Lines.back(); }
};

// The Live stack section with the colour control bound, as the window binds them.
struct Rig {
    TRecordingLink Link;
    stacktest::FakeHost LiveHost;
    stacktest::FakePreview Preview;
    TLiveStackControl Live{LiveHost, Preview};
    FakeColorHost Host;
    TColorStackControl Color{Host, Live};
    FakeWheel Wheel{Host.Now};
    FakeFocuser Focuser;

    Rig() {
        LiveHost.Link = &Link;
        Host.Link = &Link;
        Live.Links.Color = &Color;
        Live.Fields.ColorFromFilters = true;
        Live.Fields.MinStars = 5;
        Live.Fields.Clip = false;
        Color.Wheel = &Wheel;
        Color.Focuser = &Focuser;
        Host.OnStopStack = [this] { Live.StopStack(); };
    }
    TColorStacker* Stacker() { return dynamic_cast<TColorStacker*>(Live.Stacker()); }
    // A frame of the test field behind the current filter, started now, handed to the sinks.
    void Deliver(double Dx = 0, uint32_t Seed = 1) {
        TQXFrame F;
        colorstacktest::StarFrame(F, Dx, 0, Host.Now, Seed);
        Link.Deliver(F);
        ASSERT_TRUE(Stacker()->WaitIdle(60000));
    }
    // Timer ticks of 25 ms up to Ms.
    void Run(int64_t Ms) {
        for (int64_t t = 0; t < Ms; t += 25) {
            Host.Now += 25;
            Live.UpdateColorStackStatus();
        }
    }
    bool Logged(const std::string& T) const {
        return std::find(Host.Lines.begin(), Host.Lines.end(), T) != Host.Lines.end();
    }
};

} // namespace colorctltest
