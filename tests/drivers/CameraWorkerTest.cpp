/*
 * Drives a TCameraWorker against a fake camera on a clock that runs many times faster than real
 * time. The worker starts connecting on its own thread as soon as it is built; the tests then
 * queue commands, attach sinks, switch running on and wait for conditions on the fast clock.
 * Frames travel from the camera through the worker to each sink's Consume on the worker's thread.
 * Results are read back from the sinks, the camera's records and the worker's log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "FakeDrivers.h"
#include "uCameraWorker.h"

using zorvtest::TFakeCamera;
using zorvtest::TFastClock;

namespace {

// Counts frames and answers as scripted.
class TCountingSink : public TFrameSink {
public:
    explicit TCountingSink(std::vector<int>* AOrder = nullptr, int AId = 0) : Order(AOrder), Id(AId) {}
    std::atomic<int> Calls{0};
    std::atomic<bool> Answer{true};
    std::vector<int>* Order;
    int Id;
    // Not guarded by a lock, so read it only after StopAndWait. Calls goes up before the number is
    // stored, so even Calls >= 3 does not mean that the third number is in.
    std::vector<int64_t> FrameNumbers;
    bool Consume(TQXFrame& Frame) override {
        ++Calls;
        FrameNumbers.push_back(Frame.FrameNo);
        if (Order) Order->push_back(Id);
        return Answer;
    }
};

bool HasLine(const std::vector<std::string>& Lines, const std::string& Text) {
    return std::any_of(Lines.begin(), Lines.end(),
                       [&](const std::string& l) { return l.find(Text) != std::string::npos; });
}

// Holds one worker with its camera and clock. Camera is a plain pointer to the object handed over
// to Worker, so it is valid only as long as the worker keeps that object.
struct WorkerFixture {
    explicit WorkerFixture(double Scale = 100, const std::function<void(TFakeCamera&)>& Configure = {})
        : Clock(std::make_shared<TFastClock>(Scale)) {
        auto cam = std::make_unique<TFakeCamera>(Clock.get());
        Camera = cam.get();
        // Has to run before the worker is built: connecting begins at once, and a setting such as
        // HangInConnect would come too late.
        if (Configure) Configure(*Camera);
        Worker = std::make_unique<TCameraWorker>(std::move(cam), Clock);
    }
    ~WorkerFixture() {
        // Runs before the members are destroyed, so the thread is told to stop while the clock and
        // camera still exist. Tests that stopped the worker themselves come through here a second
        // time.
        if (Worker) Worker->StopAndWait();
    }
    bool WaitConnected() {
        return Clock->WaitUntil([&] { return Worker->GetState() == wsConnected; }, 20000);
    }
    std::vector<std::string> Log() {
        Worker->DrainLog(Lines);
        return Lines;
    }
    std::shared_ptr<TFastClock> Clock;
    TFakeCamera* Camera;
    std::unique_ptr<TCameraWorker> Worker;
    std::vector<std::string> Lines;
};

} // namespace

TEST(CameraWorker, ConnectsLogsAndDisconnects) {
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    EXPECT_TRUE(f.Worker->StopAndWait());
    EXPECT_EQ(f.Worker->GetState(), wsDisconnected);
    const auto log = f.Log();
    ASSERT_GE(log.size(), 3u);
    // Both lines begin with an eight-character prefix, followed by two more characters. Offset 8
    // keeps those two, which are spaces here, and offset 10 skips them.
    EXPECT_EQ(log[0].substr(8), "  Connecting: Fake camera");
    EXPECT_EQ(log[0][2], ':');
    EXPECT_EQ(log[1].substr(10), "Connected: Fake, 8x6 px, " + TQXFrame::SensorTypeName(0));
    EXPECT_TRUE(HasLine(log, "Camera disconnected"));
}

TEST(CameraWorker, ConnectionFailureEndsTheThread) {
    WorkerFixture f(100, [](TFakeCamera& c) { c.FailConnect = true; });
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->GetState() == wsFailed; }, 20000));
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->Finished(); }, 20000));
    EXPECT_TRUE(HasLine(f.Log(), "Connection failed: no such camera"));
}

TEST(CameraWorker, CommandsOfOneKindCoalesceAndRunInOrder) {
    // Commands queued while the thread is still busy connecting.
    WorkerFixture f(100, [](TFakeCamera& c) { c.HangInConnect = true; });
    // The ROI refers to binning 2 while the camera runs at 1: rescaled to x 2, y 2, 6 x 4.
    f.Worker->QueueInt(cmGain, 10);
    f.Worker->QueueRoi(1, 1, 3, 2, 2);
    // Replaces the 10 that is still waiting in the queue, so the camera sees a gain of 20 and
    // never 10.
    f.Worker->QueueInt(cmGain, 20);
    f.Camera->Release();
    ASSERT_TRUE(f.WaitConnected());
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Camera->ApplyFrameCalls >= 2; }, 5000));
    // Leaves time for a second gain call, if there were one, to reach the camera's record.
    f.Clock->SleepFor(500);
    {
        std::lock_guard<std::mutex> l(f.Camera->Lock);
        EXPECT_EQ(f.Camera->Gains, std::vector<int32_t>{20});
    }
    EXPECT_TRUE(f.Worker->StopAndWait());
    EXPECT_EQ(f.Camera->RoiX, 2);
    EXPECT_EQ(f.Camera->RoiY, 2);
    EXPECT_EQ(f.Camera->RoiWidth, 6);
    EXPECT_EQ(f.Camera->RoiHeight, 4);
}

TEST(CameraWorker, FrameBudgetDeliversExactlyThatManyFramesNumberedFromOne) {
    // Declared before the fixture and so destroyed after it: even when an ASSERT leaves early, the
    // fixture's destructor stops the worker while the sink still exists.
    TCountingSink sink;
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->AddSink(&sink);
    f.Worker->AddSink(&sink);            // ignored: already present
    f.Worker->QueueFloat(cmExposure, 0); // clamped to 0.0001 s
    f.Worker->SetFrameBudget(3);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 3; }, 20000));
    // Two seconds against exposures of 0.0001 s leave room for many more frames, so a count still
    // at 3 shows the limit at work.
    f.Clock->SleepFor(2000);
    // Using up the budget does not switch running off; the worker stays on and idles.
    EXPECT_TRUE(f.Worker->IsRunning());
    EXPECT_EQ(f.Worker->GetPhase(), cpIdle);
    f.Worker->StopAndWait();
    EXPECT_EQ(sink.Calls, 3);
    EXPECT_EQ(sink.FrameNumbers, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(f.Worker->FrameCounter.load(), 3);
    TQXFrame latest;
    ASSERT_TRUE(f.Worker->TakeLatestFrame(latest));
    EXPECT_EQ(latest.FrameNo, 3);
    EXPECT_EQ(latest.Width, 8);
    // A frame is handed out once. With no new one since, the call returns false.
    EXPECT_FALSE(f.Worker->TakeLatestFrame(latest));
}

TEST(CameraWorker, DownloadIsTimedOnTheSystemsClockNotTheWorkers) {
    // The worker's clock runs a thousand times faster, as in a simulated night; a download that
    // takes 30 ms of this computer's time is no half-minute download.
    TCountingSink sink;
    // 30 ms of real time are 30 s on this clock, so the 1 s limit below tells the two apart: about
    // 0.03 on the system's clock, about 30 on the worker's.
    WorkerFixture f(1000, [](TFakeCamera& c) { c.DownloadRealMs = 30; });
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->AddSink(&sink);
    f.Worker->QueueFloat(cmExposure, 0.1);
    f.Worker->SetFrameBudget(3);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 3; }, 60000000));
    for (const std::string& line : f.Log()) {
        const size_t at = line.find("download ");
        if (at == std::string::npos) continue;
        // The search text has nine characters, so the number starts at at + 9; stod stops at the
        // first character that does not belong to it.
        EXPECT_LT(std::stod(line.substr(at + 9)), 1.0) << line;
    }
}

TEST(CameraWorker, SinksRunNewestFirstAndAFalseAnswerDetaches) {
    std::vector<int> order;
    TCountingSink a(&order, 1), b(&order, 2);
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    b.Answer = false;
    f.Worker->AddSink(&a);
    f.Worker->AddSink(&b);
    f.Worker->QueueFloat(cmExposure, 0.01);
    f.Worker->SetFrameBudget(2);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return a.Calls >= 2; }, 20000));
    f.Worker->StopAndWait();
    // Frame 1 goes to b, added last, then to a. The false answer detaches b, so frame 2 goes to a
    // alone.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(b.Calls, 1);
}

TEST(CameraWorker, SinkMayAddAndRemoveSinksFromInsideConsume) {
    TCountingSink late;
    TCountingSink victim;
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    // Changes the sink list from within a delivery, on the worker's thread. The worker must cope
    // with a list that changes while it is going through it, and RemoveSink must not wait for the
    // very Consume that called it.
    struct TSwapper : TFrameSink {
        TCameraWorker* W = nullptr;
        TFrameSink* Next = nullptr;
        TFrameSink* Victim = nullptr;
        std::atomic<int> Calls{0};
        bool Consume(TQXFrame&) override {
            ++Calls;
            W->RemoveSink(Victim);
            W->AddSink(Next);
            W->RemoveSink(this);
            return true;
        }
    } swapper;
    // The pointers are set before AddSink, because the worker may call Consume from then on.
    swapper.W = f.Worker.get();
    swapper.Next = &late;
    swapper.Victim = &victim;
    f.Worker->AddSink(&victim);
    f.Worker->AddSink(&swapper); // newest: runs first and removes the victim before its turn
    f.Worker->QueueFloat(cmExposure, 0.01);
    f.Worker->SetFrameBudget(3);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return late.Calls >= 2; }, 20000));
    f.Worker->StopAndWait();
    EXPECT_EQ(swapper.Calls, 1);
    EXPECT_EQ(victim.Calls, 0);
    // late joined during frame 1 but is not called for it; it gets the other two frames of the
    // budget of 3.
    EXPECT_EQ(late.FrameNumbers, (std::vector<int64_t>{2, 3}));
}

TEST(CameraWorker, AbortingCommandCutsALongExposureShortButNotTheLastSecond) {
    TCountingSink sink;
    // At ten times real time the 5 s exposure lasts half a second, which leaves the test thread
    // time to act near its end.
    WorkerFixture f(10);
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->AddSink(&sink);
    f.Worker->QueueFloat(cmExposure, 5);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->GetPhase() == cpExposing; }, 5000));
    f.Clock->SleepFor(1000);
    EXPECT_GT(f.Worker->ExposureProgress(), 0.1);
    f.Worker->QueueFloat(cmCoolerTarget, -5); // never aborts
    f.Worker->QueueInt(cmGain, 42);           // aborts, about 4 s before the end
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Camera->StartCount() >= 2; }, 5000));
    {
        std::lock_guard<std::mutex> l(f.Camera->Lock);
        EXPECT_EQ(f.Camera->Aborts, 1);
        EXPECT_EQ(f.Camera->Gains, std::vector<int32_t>{42});
    }
    // The aborted exposure never reaches a sink.
    EXPECT_EQ(sink.Calls, 0);
    // Less than a second before the end of the second exposure: the command waits for the frame.
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->ExposureProgress() >= 0.88; }, 10000));
    // At 0.88 of 5 s only 0.6 s are left, within the last second in which a command no longer
    // aborts.
    f.Worker->QueueInt(cmGain, 43);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 1; }, 5000));
    {
        std::lock_guard<std::mutex> l(f.Camera->Lock);
        EXPECT_EQ(f.Camera->Aborts, 1);
    }
    f.Worker->StopAndWait(); // aborts the third exposure
    std::lock_guard<std::mutex> l(f.Camera->Lock);
    // Three exposures were started; the first and third were aborted, so only the second was
    // downloaded.
    EXPECT_EQ(f.Camera->Downloads, 1);
    EXPECT_EQ(f.Camera->Gains, (std::vector<int32_t>{42, 43}));
}

TEST(CameraWorker, CameraThatNeverDeliversIsRetriedTwiceThenLiveViewStops) {
    WorkerFixture f(400, [](TFakeCamera& c) { c.NeverReady = true; });
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->QueueFloat(cmExposure, 1);
    f.Worker->SetRunning(true);
    const int64_t start = f.Clock->Tick();
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return !f.Worker->IsRunning(); }, 400000));
    const double elapsed = double(f.Clock->Tick() - start) / 1000.0;
    // Each attempt takes the 1 s exposure and a minute of waiting. The first try and two retries
    // make 3 x 61 = 183 s.
    EXPECT_GT(elapsed, 3 * 61.0);
    EXPECT_LT(elapsed, 3 * 61.0 + 120); // generous: the test thread may be scheduled late
    const auto log = f.Log();
    EXPECT_TRUE(HasLine(
        log, "Capture error: Camera did not deliver a frame (timeout) - retrying the exposure (1/2)"));
    EXPECT_TRUE(HasLine(log, "retrying the exposure (2/2)"));
    EXPECT_TRUE(HasLine(log, "Camera did not deliver a frame (timeout) - live view stopped"));
    // Declared after f, so the lock is released before the fixture's destructor stops the worker,
    // whose thread may still need the camera.
    std::lock_guard<std::mutex> l(f.Camera->Lock);
    EXPECT_EQ(f.Camera->Starts, 3);
    EXPECT_EQ(f.Camera->Aborts, 3);
}

TEST(CameraWorker, HangingDriverIsParkedAfterFifteenSeconds) {
    auto clock = std::make_shared<TFastClock>(100);
    auto cam = std::make_unique<TFakeCamera>(clock.get());
    TFakeCamera* camera = cam.get();
    camera->HangInConnect = true;
    auto worker = std::make_unique<TCameraWorker>(std::move(cam), clock);
    TCountingSink sink;
    worker->AddSink(&sink);
    // Kept because Release empties the unique_ptr. The object lives on in the parked list, so raw
    // can still be used below.
    TCameraWorker* raw = worker.get();
    const int64_t start = clock->Tick();
    // The thread is stuck in the driver, so the call gives up after 15 s and returns false. The
    // worker then has to go to Release, since its thread is still running.
    EXPECT_FALSE(worker->StopAndWait());
    EXPECT_GE(clock->Tick() - start, 15000);
    std::vector<std::string> log;
    worker->DrainLog(log);
    EXPECT_TRUE(HasLine(log, "The driver did not respond within 15 s"));
    TCameraWorker::Release(worker);
    EXPECT_EQ(worker, nullptr);
    EXPECT_TRUE(ParkedCameraWorkers().Contains(raw));
    // The parked thread ends on its own once the driver returns, and disconnects the camera.
    camera->Release();
    ASSERT_TRUE(clock->WaitUntil([&] { return raw->Finished(); }, 20000));
    EXPECT_EQ(raw->GetState(), wsDisconnected);
    EXPECT_EQ(sink.Calls, 0);
}

TEST(CameraWorker, FrameBudgetBelowMinusOneMeansUnlimited) {
    TCountingSink sink;
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->AddSink(&sink);
    f.Worker->QueueFloat(cmExposure, 0.01);
    f.Worker->SetFrameBudget(-5);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 5; }, 20000));
    f.Worker->SetRunning(false);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->FrameRate.load() == 0; }, 5000));
    f.Worker->StopAndWait();
}

TEST(CameraWorker, GradualCoolingNeverRunsMoreThanTwoDegreesAheadOfTheSensor) {
    // The sensor follows at 1.0 while the ramp asks for 5, so the set point would run away from it
    // if the worker did not hold it back.
    WorkerFixture f(1000, [](TFakeCamera& c) { c.CoolerFollowRate = 1.0; });
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->SetCoolerRamp(5, false);
    f.Worker->QueueBool(cmCooler, true);
    f.Clock->SleepFor(3000);
    f.Worker->QueueFloat(cmCoolerTarget, -10);
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            double t;
            return f.Worker->GetCoolerRamp(t) == crRamping;
        },
        10000));
    f.Clock->SleepFor(240000); // four minutes
    double target = 0;
    EXPECT_EQ(f.Worker->GetCoolerRamp(target), crRamping);
    EXPECT_EQ(target, -10);
    f.Worker->StopAndWait();
    std::lock_guard<std::mutex> l(f.Camera->Lock);
    ASSERT_GT(f.Camera->SetPoints.size(), 10u);
    double last = 100;
    // Each entry pairs a set point with the sensor temperature. With the sensor at 8 the set point
    // may be as low as 6, less 0.05 of slack.
    for (const auto& [setPoint, sensor] : f.Camera->SetPoints) {
        EXPECT_GE(setPoint, sensor - 2 - 0.05);
        EXPECT_LE(setPoint, last); // never moves backwards
        last = setPoint;
    }
    EXPECT_LT(last, 12.0);
    EXPECT_GT(last, -10.0);
    EXPECT_TRUE(HasLine(f.Log(), "Cooler: target -10.0 °C, gradually at 5.0 °C/min"));
}

TEST(CameraWorker, WarmUpBeforeSwitchingTheCoolerOff) {
    WorkerFixture f(1000, [](TFakeCamera& c) {
        c.CoolerFollowRate = 20; // the sensor keeps up with the set point
        c.SensorTemp = -10;
        c.SetPoint = -10;
        c.CoolerOn = true;
        // Power drops from 40 to 3 once the temperature reaches 5, which lets the warm-up end.
        // From -10 at 5 °C/min that is about three minutes on this clock.
        c.PowerOf = [](double t) { return t < 5 ? 40.0 : 3.0; };
    });
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->SetCoolerRamp(5, true);
    // With the true passed to SetCoolerRamp above, this starts a warming ramp instead of switching
    // off at once.
    f.Worker->QueueBool(cmCooler, false);
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            double t;
            return f.Worker->GetCoolerRamp(t) == crWarmingUp;
        },
        10000));
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            std::lock_guard<std::mutex> l(f.Camera->Lock);
            return !f.Camera->CoolerOn;
        },
        600000));
    double t;
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->GetCoolerRamp(t) == crIdle; }, 10000));
    f.Worker->StopAndWait();
    std::lock_guard<std::mutex> l(f.Camera->Lock);
    EXPECT_EQ(f.Camera->CoolerCalls, std::vector<bool>{false}); // switched off once, at the end
    ASSERT_FALSE(f.Camera->SetPoints.empty());
    double last = -100;
    for (const auto& sp : f.Camera->SetPoints) {
        EXPECT_GE(sp.first, last);
        last = sp.first;
    }
    EXPECT_GE(last, 5.0); // the power fell to 3 % with the sensor at the set point
    EXPECT_LE(last, 20.0);
    const auto log = f.Log();
    EXPECT_TRUE(HasLine(log, "Cooler: warming up at 5.0 °C/min before switching off"));
    EXPECT_TRUE(HasLine(log, "cooler off"));
}

TEST(CameraWorker, VideoModeStreamsFramesStampedBeforeTheirArrival) {
    WorkerFixture f(10, [](TFakeCamera& c) { c.CanStream = true; });
    ASSERT_TRUE(f.WaitConnected());
    struct TStampSink : TFrameSink {
        TFastClock* Clock = nullptr;
        std::atomic<int> Calls{0};
        std::atomic<int64_t> Lag{0}, Exposure{0};
        bool Consume(TQXFrame& Frame) override {
            // Measured on arrival, on the clock the worker uses: 500 ms of exposure and 150 ms
            // more give 650.
            Lag = Clock->Tick() - Frame.StartTick;
            Exposure = std::llround(Frame.Exposure * 1000);
            // Counted last, so a test that sees the third call also finds Lag and Exposure filled
            // in.
            ++Calls;
            return true;
        }
    } sink;
    sink.Clock = f.Clock.get();
    f.Worker->AddSink(&sink);
    f.Worker->QueueFloat(cmExposure, 0.5);
    f.Worker->QueueBool(cmVideo, true);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 3; }, 10000));
    EXPECT_EQ(f.Worker->GetPhase(), cpWaiting);
    EXPECT_EQ(f.Camera->StreamStarts, 1);
    EXPECT_EQ(sink.Exposure.load(), 500);
    EXPECT_GE(sink.Lag.load(), 650); // exposure + 150 ms
    EXPECT_LT(sink.Lag.load(), 750);
    f.Worker->QueueFloat(cmExposure, 0.25); // reaches the running stream
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Camera->StreamExposure == 0.25; }, 5000));
    f.Worker->SetRunning(false);
    // Switching running off ends the stream in the camera, not just the delivery of frames.
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Camera->StreamStops == 1; }, 5000));
    f.Worker->StopAndWait();
    const auto log = f.Log();
    EXPECT_TRUE(HasLine(log, "Video stream started"));
    EXPECT_TRUE(HasLine(log, "Video stream stopped"));
}

TEST(CameraWorker, VideoModeNeedsACameraThatStreams) {
    TCountingSink sink;
    WorkerFixture f;
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->AddSink(&sink);
    f.Worker->QueueFloat(cmExposure, 0.01);
    // This fixture does not set CanStream, so the request has no stream to start and frames must
    // still arrive by single exposures.
    f.Worker->QueueBool(cmVideo, true);
    f.Worker->SetRunning(true);
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return sink.Calls >= 2; }, 10000));
    f.Worker->StopAndWait();              // before the sink goes away
    EXPECT_GE(f.Camera->StartCount(), 2); // single exposures instead
    EXPECT_EQ(f.Camera->StreamStarts, 0);
}
