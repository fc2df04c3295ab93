// A colour stack from start to composite over the real workers: the built-in mono camera on its
// camera worker, the built-in filter wheel (L, R, G, B, Ha) on its device worker, the Live stack
// section with the colour control, and the window's 25 ms timer played by the test on the clock
// that stamps the frames. The camera's stars change brightness with the filter in the light path.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ColorStackFakes.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "stack/uColorCompose.h"
#include "uCameraLink.h"
#include "uDeviceWorker.h"

using namespace colorctltest;

namespace {

// Star flux through each filter band, relative to G.
double BandScale(int32_t Band) {
    switch (Band) {
    case 0:
        return 2.0;
    case 1:
        return 0.7;
    case 2:
        return 1.0;
    case 3:
        return 1.3;
    default:
        return 0.05; // between filters, or H-alpha
    }
}

class TFilterSimCamera : public capture::TSimCamera {
public:
    TFilterSimCamera() : capture::TSimCamera(false) {
        SensorWidth = 960;
        SensorHeight = 540;
    }
    // The same noise in every run: the composite's balance is checked against bounds.
    void Connect() override {
        capture::TSimCamera::Connect();
        Seed(40);
    }
    void DownloadFrame(TQXFrame& Frame) override {
        if (Base.empty())
            for (const capture::TSimStar& S : Stars)
                Base.push_back(S.Flux);
        const double k = BandScale(SimFilterBand.load());
        for (size_t i = 0; i < Stars.size() && i < Base.size(); ++i)
            Stars[i].Flux = Base[i] * k;
        capture::TSimCamera::DownloadFrame(Frame);
    }

private:
    std::vector<double> Base; // touched by the camera thread only
};

// The filter-wheel panel over its device worker: a slot asked for and not yet reached is moving.
class TWorkerWheel : public TColorWheel {
public:
    explicit TWorkerWheel(TDeviceWorker& W) : FW(W) {}
    const std::vector<std::string> Names{"L", "R", "G", "B", "Ha"};
    bool IsConnected() override { return FW.GetState() == wsConnected; }
    int32_t FilterCount() override { return IsConnected() ? int32_t(Names.size()) : 0; }
    std::string FilterName(int32_t S) override {
        return IsConnected() && S >= 0 && S < int32_t(Names.size()) ? Names[size_t(S)] : "";
    }
    int32_t CurrentFilter() override {
        if (!IsConnected()) return -1;
        int32_t Target;
        const int32_t Slot = FW.GetFilterPosition(Target);
        return Target >= 0 ? -1 : Slot;
    }
    void SelectFilter(int32_t S) override { FW.QueueFilter(S); }

private:
    TDeviceWorker& FW;
};

// The window's services for the section, over the worker's camera link.
class TWorkerLiveHost : public TLiveStackHost {
public:
    TCameraLink* Link = nullptr;
    std::vector<std::string> Lines;
    TCameraLink* CameraLink() override { return Link; }
    bool CameraConnected() override { return Link && Link->GetState() == wsConnected; }
    bool IsColorCamera() override { return false; }
    bool AltAzMount() override { return false; }
    void Log(const std::string& T) override { Lines.push_back(T); }
    void BuildCaptureSettings(TCaptureSettings&) override {}
    void SetHourglass(bool) override {}
    std::string ChooseSaveFile(const TStackFileDialog&, int32_t&) override { return ""; }
    std::string ChooseOpenFile(const TStackFileDialog&) override { return ""; }
    TDateTime Now() override { return 0; }
};

template <class F> bool WaitFor(F Cond, int64_t TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() > End) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

struct WorkerRig {
    // One clock for the camera worker's frame stamps and the control's filter ticks.
    std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real();
    TWorkerCameraLink Link{std::make_unique<TCameraWorker>(std::make_unique<TFilterSimCamera>(), Clock)};
    TWorkerLiveHost LiveHost;
    stacktest::FakePreview Preview;
    TLiveStackControl Live{LiveHost, Preview};
    FakeColorHost Host;
    TColorStackControl Color{Host, Live};

    WorkerRig() {
        LiveHost.Link = &Link;
        Host.Link = &Link;
        Live.Links.Color = &Color;
        Live.Fields.ColorFromFilters = true;
        Live.Fields.MinStars = 5;
        Live.Fields.Clip = false;
        Host.OnStopStack = [this] { Live.StopStack(); };
        SimFilterBand.store(-1);
    }
    ~WorkerRig() {
        Live.StopStack();
        Link.StopAndWait();
    }
    bool Start() {
        if (!WaitFor([this] { return Link.GetState() == wsConnected; }, 30000)) return false;
        Link.QueueFloat(cmExposure, 0.2);
        Live.StackClick();
        return Stacker() != nullptr;
    }
    TColorStacker* Stacker() { return dynamic_cast<TColorStacker*>(Live.Stacker()); }
    // The window's timer until Done or the time is up.
    template <class F> bool Run(F Done, int64_t TimeoutMs) {
        return WaitFor(
            [&] {
                Host.Now = Clock->Tick();
                Live.UpdateColorStackStatus();
                return Done();
            },
            TimeoutMs);
    }
    // Takes the composite once every channel is idle; checks the fluxes of the channel results.
    void CheckComposite(bool WithL) {
        TColorStacker* S = Stacker();
        Link.RemoveSink(S);
        ASSERT_TRUE(S->WaitIdle(60000));
        TQXFrame Out;
        ASSERT_TRUE(S->TakeResult(Out));
        EXPECT_EQ(Out.Channels, 3);
        EXPECT_EQ(Out.Width, 960);
        // Each channel saw its own filter: the balance recovers the fluxes.
        const TQXFrame* In[kColorChannels] = {S->ChannelResult(ccL), S->ChannelResult(ccR),
                                              S->ChannelResult(ccG), S->ChannelResult(ccB)};
        for (int32_t c = WithL ? 0 : 1; c < kColorChannels; ++c)
            ASSERT_NE(In[c], nullptr) << c;
        TQXFrame Check;
        ColorCompose::TComposeInfo Info;
        ASSERT_TRUE(ColorCompose::ComposeLRGB(In, {true, 1, 1}, Check, &Info));
        EXPECT_NEAR(Info.Factor[ccR], 1 / 0.7, 0.05 / 0.7);
        EXPECT_NEAR(Info.Factor[ccB], 1 / 1.3, 0.05 / 1.3);
        if (WithL) {
            EXPECT_NEAR(Info.Factor[ccL], 0.5, 0.025);
        }
    }
};

} // namespace

TEST(ColorStackEndToEnd, WheelSequencesGiveThreeFramesPerChannelAndABalancedComposite) {
    WorkerRig R;
    TDeviceWorker WheelWorker(std::make_unique<capture::TSimFilterWheel>(), R.Clock);
    TWorkerWheel Wheel(WheelWorker);
    R.Color.Wheel = &Wheel;
    ASSERT_TRUE(WaitFor([&] { return Wheel.IsConnected(); }, 30000));
    ASSERT_TRUE(R.Start());
    ASSERT_TRUE(R.Color.AutoRotate());
    EXPECT_EQ(R.Color.Sequence(), (std::vector<int32_t>{0, 1, 2, 3}));
    ASSERT_TRUE(R.Run([&] { return R.Stacker()->ChannelSummary() == "L:3, R:3, G:3, B:3"; }, 240000))
        << R.Stacker()->ChannelSummary();
    R.CheckComposite(true);
    R.Live.StopStack();
    WheelWorker.StopAndWait();
}

TEST(ColorStackEndToEnd, PromptModeTakesOneFramePerConfirmedFilter) {
    WorkerRig R;
    ASSERT_TRUE(R.Start());
    ASSERT_TRUE(R.Color.PromptMode());
    FakePrompt* P = R.Host.Prompt;
    ASSERT_NE(P, nullptr);
    size_t Answered = 0;
    // The user turns the filter the prompt asks for and confirms, six times.
    ASSERT_TRUE(R.Run(
        [&] {
            if (P->Asked.size() > Answered && P->Choosing && Answered < 6) {
                Answered = P->Asked.size();
                SimFilterBand.store(P->Index);
                // The confirmation comes after the turn: a frame the camera downloads before the
                // turn must have begun before the tick the stack takes the filter from.
                R.Host.Now = R.Clock->Tick();
                P->OnCapture();
            }
            TColorStacker* S = R.Stacker();
            return S->ChannelFrames(ccR) >= 2 && S->ChannelFrames(ccG) >= 2 && S->ChannelFrames(ccB) >= 2;
        },
        120000))
        << R.Stacker()->ChannelSummary();
    ASSERT_GE(P->Asked.size(), 6u);
    EXPECT_EQ(std::vector<int32_t>(P->Asked.begin(), P->Asked.begin() + 6),
              (std::vector<int32_t>{ccR, ccG, ccB, ccR, ccG, ccB}));
    EXPECT_EQ(R.Stacker()->ChannelSummary(), "R:2, G:2, B:2");
    R.CheckComposite(false);
}
