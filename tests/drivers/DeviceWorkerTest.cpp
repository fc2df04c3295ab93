/*
 * Drives TDeviceWorker with scripted and simulated drivers and checks the calls that reach the
 * driver, the status the worker publishes and the lines it logs. A test builds a DeviceFixture,
 * waits for the connection, queues commands and then polls through the clock, because the worker
 * acts on its own thread and an effect appears some time after the queue call returns. Timeouts
 * are given in worker time, so their real length shrinks with the scale of the fixture's clock.
 * The simulated devices run at scale 1 and also publish results through globals such as SimDec and
 * SimFocusBlur.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "FakeDrivers.h"
#include "uDeviceWorker.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"

using zorvtest::TFakeMount;
using zorvtest::TFastClock;

namespace {

bool HasLine(const std::vector<std::string>& Lines, const std::string& Text) {
    return std::any_of(Lines.begin(), Lines.end(),
                       [&](const std::string& l) { return l.find(Text) != std::string::npos; });
}

// Counting, rather than finding, is what proves that a repeated failure gave a single line.
int CountLines(const std::vector<std::string>& Lines, const std::string& Text) {
    return int(std::count_if(Lines.begin(), Lines.end(),
                             [&](const std::string& l) { return l.find(Text) != std::string::npos; }));
}

// Absolute is left at its default, so MoveTo hands Move a signed step count limited by
// MaxIncrement.
class TRelativeFocuser : public TAstroFocuser {
public:
    // Guards Moves, which the worker thread appends to while the test thread reads it.
    std::mutex Lock;
    std::vector<int32_t> Moves;
    std::string GetDescription() override { return "Relative focuser"; }
    void Connect() override {
        Info.Name = "Rel";
        MaxIncrement = 500;
        FConnected = true;
    }
    void Disconnect() override { FConnected = false; }
    bool Connected() override { return FConnected; }
    void Move(int32_t Steps) override {
        std::lock_guard<std::mutex> l(Lock);
        Moves.push_back(Steps);
    }
    // Position is the base class's own count: this driver has no hardware position to report, so
    // the worker sees whatever MoveTo added up.
    void GetStatus(TFocuserStatus& S) override { S.Position = Position; }
    void Halt() override {}
    void SetTempComp(bool) override {}

private:
    bool FConnected = false;
};

template <class TDevice> struct DeviceFixture {
    // At the default scale of 20, the 20000 ms limit in WaitConnected is one real second; at scale
    // 1 it is twenty.
    explicit DeviceFixture(double Scale = 20) : Clock(std::make_shared<TFastClock>(Scale)) {
        auto d = std::make_unique<TDevice>();
        // The raw pointer is taken before ownership moves to the worker. It stays usable after
        // StopAndWait, which the tests rely on, but not after Worker is destroyed.
        Device = d.get();
        Worker = std::make_unique<TDeviceWorker>(std::move(d), Clock);
    }
    ~DeviceFixture() {
        // Some tests have already stopped the worker themselves, so StopAndWait has to accept a
        // second call.
        if (Worker) Worker->StopAndWait();
    }
    bool WaitConnected() {
        return Clock->WaitUntil([&] { return Worker->GetState() == wsConnected; }, 20000);
    }
    // Lines outlives the call because polling loops drain the log repeatedly; a line picked up
    // during one poll must still be found by a later check.
    std::vector<std::string> Log() {
        Worker->DrainLog(Lines);
        return Lines;
    }
    std::shared_ptr<TFastClock> Clock;
    TDevice* Device;
    std::unique_ptr<TDeviceWorker> Worker;
    std::vector<std::string> Lines;
};

} // namespace

// The second command repeats the first and must be dropped, so four queued commands give three
// driver calls: north on, north off, east on.
TEST(DeviceWorker, RepeatedMoveAxisCallsTheDriverOnlyOnChange) {
    DeviceFixture<TFakeMount> f;
    ASSERT_TRUE(f.WaitConnected());
    f.Worker->QueueMoveAxis(mdNorth, true, 2);
    f.Worker->QueueMoveAxis(mdNorth, true, 2);
    f.Worker->QueueMoveAxis(mdNorth, false, 2);
    f.Worker->QueueMoveAxis(mdEast, true, 1);
    // TakeCalls copies the list without emptying it, so its size can be polled here and the full
    // sequence compared afterwards.
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Device->TakeCalls().size() >= 3; }, 5000));
    // Stopping ends the east motion before the mount is disconnected.
    EXPECT_TRUE(f.Worker->StopAndWait());
    // mdNorth is recorded as 0 and mdEast as 2. The closing "MoveAxis 2 off 0" comes from the stop
    // itself, with rate 0, and has to precede Disconnect.
    EXPECT_EQ(f.Device->TakeCalls(),
              (std::vector<std::string>{"MoveAxis 0 on 2", "MoveAxis 0 off 2", "MoveAxis 2 on 1",
                                        "MoveAxis 2 off 0", "Disconnect"}));
}

TEST(DeviceWorker, PulseCountsAsGuidingSixHundredMillisecondsPastItsEnd) {
    DeviceFixture<TFakeMount> f(10);
    ASSERT_TRUE(f.WaitConnected());
    // Taken before queueing, so the measured time includes the delay until the driver call and
    // cannot fall below 800 + 600 = 1400 ms.
    const int64_t queued = f.Clock->Tick();
    EXPECT_TRUE(f.Worker->QueuePulseGuide(mdEast, 800));
    EXPECT_TRUE(f.Worker->PulseGuiding()); // pending before the thread took it
    // The driver returns at once; guiding still counts until 800 + 600 ms after the call.
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return !f.Worker->PulseGuiding(); }, 5000));
    const int64_t ended = f.Clock->Tick() - queued;
    EXPECT_GE(ended, 1400);
    // The spare 1000 ms of worker time is 100 real ms at scale 10, room for thread scheduling.
    EXPECT_LT(ended, 2400);
    EXPECT_EQ(f.Device->TakeCalls(), std::vector<std::string>{"Pulse 2 800"});
    // English direction letters; the Czech catalogue turns them into its own initials.
    EXPECT_TRUE(HasLine(f.Log(), "Mount: Pulse E 800 ms"));
}

TEST(DeviceWorker, GoToRefusesImpossibleCoordinatesAndEnsuresTracking) {
    DeviceFixture<TFakeMount> f;
    ASSERT_TRUE(f.WaitConnected());
    // Declination 91 lies beyond the pole. Refusal happens in the queue call itself, and the final
    // count of two driver calls shows that none of the three bad requests got through.
    EXPECT_FALSE(f.Worker->QueueGoTo(1, 91));
    EXPECT_FALSE(f.Worker->QueueGoTo(NAN, 10));
    EXPECT_FALSE(f.Worker->QueueSync(1, INFINITY));
    EXPECT_TRUE(f.Worker->QueueGoTo(5.5, -20));
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Device->TakeCalls().size() >= 2; }, 5000));
    const auto calls = f.Device->TakeCalls();
    EXPECT_EQ(calls[0], "Tracking on");
    // rfind with position 0 is a starts-with test; std::to_string writes 5.5 as "5.500000", so the
    // full text is not compared.
    EXPECT_EQ(calls[1].rfind("SlewTo 5.5", 0), 0u);
    EXPECT_EQ(calls.size(), 2u);
    const auto log = f.Log();
    EXPECT_TRUE(HasLine(log, "Mount: GoTo RA 5.5000 h, Dec -20.0000°"));
}

TEST(DeviceWorker, FailedReadsAreLoggedOncePerRun) {
    DeviceFixture<TFakeMount> f;
    ASSERT_TRUE(f.WaitConnected());
    // Three reads in a row throw, yet the run must leave one error line and one recovery line.
    f.Device->FailReads = 3;
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return !f.Worker->StatusReadOk(); }, 5000));
    ASSERT_TRUE(f.Clock->WaitUntil([&] { return f.Worker->StatusReadOk(); }, 5000));
    // The worker clears the failure before it writes the line that says so.
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] { return CountLines(f.Log(), "Mount: Reading state works again") > 0; }, 5000));
    const auto log = f.Log();
    EXPECT_EQ(CountLines(log, "Mount: Error reading state: mount does not answer"), 1);
    EXPECT_EQ(CountLines(log, "Mount: Reading state works again"), 1);
    TMountStatus s;
    f.Worker->GetMountStatus(s);
    EXPECT_EQ(s.RA, 1);
}

TEST(DeviceWorker, RelativeFocuserMovesOneIncrementPerCommand) {
    DeviceFixture<TRelativeFocuser> f;
    ASSERT_TRUE(f.WaitConnected());
    // From position 0 to 2000 the distance exceeds MaxIncrement, so one command gives a single
    // Move(500) and the rest is not chased.
    f.Worker->QueueFocuserMove(2000);
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            std::lock_guard<std::mutex> l(f.Device->Lock);
            return !f.Device->Moves.empty();
        },
        5000));
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            TFocuserStatus st;
            f.Worker->GetFocuserStatus(st);
            return !st.IsMoving && st.Position == 500;
        },
        5000));
    std::lock_guard<std::mutex> l(f.Device->Lock);
    EXPECT_EQ(f.Device->Moves, std::vector<int32_t>{500});
}

TEST(DeviceWorker, SimulatedFilterWheelReachesItsTargetAndFailedMovesClearIt) {
    DeviceFixture<capture::TSimFilterWheel> f(1); // the simulator runs on the real clock
    ASSERT_TRUE(f.WaitConnected());
    EXPECT_TRUE(HasLine(f.Log(), "Filter wheel: 5 filters: L, R, G, B, Ha"));
    // Queued positions count from 0 and logged ones from 1: index 2 is G and appears as "Filter 3
    // (G)".
    f.Worker->QueueFilter(2);
    int32_t target = 0;
    // The return value is the current position and the argument receives the pending target, which
    // must be visible as soon as QueueFilter returns. A target of -1 means no move is pending.
    f.Worker->GetFilterPosition(target);
    EXPECT_EQ(target, 2);
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] {
            int32_t t;
            return f.Worker->GetFilterPosition(t) == 2 && t == -1;
        },
        5000));
    // Valid indices are 0 to 4; the error text counts from 1 and so names position 8.
    f.Worker->QueueFilter(7);
    ASSERT_TRUE(f.Clock->WaitUntil(
        [&] { return HasLine(f.Log(), "Filter wheel: Error: Invalid filter position 8"); }, 5000));
    // Read once without polling, so the worker has to clear the target before it logs the error.
    f.Worker->GetFilterPosition(target);
    EXPECT_EQ(target, -1);
    EXPECT_TRUE(HasLine(f.Log(), "Filter wheel: Filter 3 (G)"));
}

TEST(DeviceWorker, SimulatedMountAndFocuserThroughTheirWorkers) {
    DeviceFixture<capture::TSimMount> mount(1);
    DeviceFixture<capture::TSimFocuser> focuser(1);
    ASSERT_TRUE(mount.WaitConnected());
    ASSERT_TRUE(focuser.WaitConnected());
    EXPECT_TRUE(HasLine(focuser.Log(), "Focuser: absolute, max. 50000 steps, step 5.00 µm, thermometer"));
    TMountStatus s;
    mount.Worker->GetMountStatus(s);
    EXPECT_TRUE(s.AtPark);
    // The simulated mount starts parked, so the unpark must be queued ahead of the go-to. Reusing
    // the current RA leaves declination as the axis to travel.
    mount.Worker->QueueCommand(dcUnpark);
    mount.Worker->QueueGoTo(s.RA, 88); // half a second of slewing
    ASSERT_TRUE(mount.Clock->WaitUntil(
        [&] {
            TMountStatus st;
            mount.Worker->GetMountStatus(st);
            return !st.AtPark && st.Tracking && !st.Slewing && std::fabs(st.Dec - 88) < 1e-9;
        },
        5000));
    // The simulated sky position sits 0.05 degrees below the declination the mount reports.
    EXPECT_NEAR(SimDec.load(), 88 - 0.05, 1e-9);

    const int32_t sharp = focuser.Device->SharpBase;
    focuser.Worker->QueueFocuserMove(sharp);
    ASSERT_TRUE(focuser.Clock->WaitUntil(
        [&] {
            TFocuserStatus st;
            focuser.Worker->GetFocuserStatus(st);
            return !st.IsMoving && st.Position == sharp;
        },
        5000));
    // At the sharp position of 10 C; the simulated temperature is within 2 C of 8 C.
    EXPECT_LT(SimFocusBlur.load(), 4 * 25 * 0.003125 + 1e-9);
    focuser.Worker->QueueFocuserMove(sharp + 1000);
    ASSERT_TRUE(focuser.Clock->WaitUntil(
        [&] {
            TFocuserStatus st;
            focuser.Worker->GetFocuserStatus(st);
            // Waits for the focuser to be under way, so that the stop below interrupts a real
            // move.
            return st.IsMoving && st.Position != sharp;
        },
        5000));
    focuser.Worker->StopAndWait(); // halts the moving focuser, then disconnects it
    EXPECT_EQ(SimFocusBlur.load(), 0);
    // Halting pulls Target back to a point short of the requested one, which shows the move was
    // cut off rather than finished.
    EXPECT_LT(focuser.Device->Target, sharp + 1000);
}
