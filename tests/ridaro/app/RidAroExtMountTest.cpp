// Forwarding to real devices without a peer: the address and filter-name readers, the driver
// choice, the hand-over of a real mount's pointing, and the worker with scripted drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "RidAroExtMount.h"
#include "RidAroSimState.h"
#include "sim/uSimDevices.h"

namespace {

TEST(RidAroExtTexts, ParseHostPort) {
    // Scheme and path are cut off before the port is read, so the ":1" in "host:7624/x:1" is not
    // taken for one. Brackets stay on an IPv6 host and keep its colons apart from the port's. An
    // unreadable or out-of-range port falls back to the default without losing the host, and a
    // missing host becomes 127.0.0.1.
    struct {
        const char* Text;
        const char* Host;
        int32_t Port;
    } cases[] = {
        {"http://10.0.0.5:4567/api/v1", "10.0.0.5", 4567},
        {"[::1]", "[::1]", 11111},
        {"[::1]:9000", "[::1]", 9000},
        {"", "127.0.0.1", 11111},
        {"   ", "127.0.0.1", 11111},
        {" pi.local ", "pi.local", 11111},
        {"pi.local:abc", "pi.local", 11111},
        {"pi.local:99999", "pi.local", 11111},
        {"pi.local:-5", "pi.local", 11111},
        {":7000", "127.0.0.1", 7000},
        {"host:7624/x:1", "host", 7624},
    };
    for (const auto& c : cases) {
        std::string host;
        int32_t port = 0;
        ParseHostPort(c.Text, 11111, host, port);
        EXPECT_EQ(host, c.Host) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
}

TEST(RidAroExtTexts, BandOfFilterName) {
    // Bands 1, 2 and 3 are red, green and blue, 4 is narrowband and 0 is everything else.
    // Narrowband wins over a colour word, so "Blue NB" is 4. A colour word counts anywhere in the
    // name ("deep red" is 1), a single letter only as the whole name: "R" is 1 but "Sloan r" is 0.
    struct {
        const char* Name;
        int32_t Band;
    } cases[] = {{"  h-alpha  ", 4}, {"Red", 1},       {"Lum", 0},   {"G", 2},
                 {"Sloan r", 0},     {"", 0},          {"B", 3},     {"Blue NB", 4},
                 {"OIII 7nm", 4},    {"UV/IR cut", 0}, {"green", 2}, {"Clear", 0},
                 {"deep red", 1},    {"R", 1},         {"xyz", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(BandOfFilterName(c.Name), c.Band) << c.Name;
}

TEST(RidAroExtTexts, DefaultStepsPerPx) {
    // Here 4 * 5 * 3.76 / 5 gives 15.04 steps per pixel, well inside the limits tested below.
    EXPECT_DOUBLE_EQ(DefaultStepsPerPx(5.0, 5.0, 3.76), 4 * 5.0 * 3.76 / 5.0);
    // An input that is NaN, zero or negative gives the fallback of 50 steps instead of an unusable
    // quotient.
    EXPECT_EQ(DefaultStepsPerPx(NAN, 5, 3.76), 50);
    EXPECT_EQ(DefaultStepsPerPx(0, 5, 3.76), 50);
    EXPECT_EQ(DefaultStepsPerPx(5, 0, 3.76), 50);
    EXPECT_EQ(DefaultStepsPerPx(5, 5, -1), 50);
    // Usable inputs with extreme results are held between 0.5 and 100000 steps, so later divisions
    // by the result stay reasonable.
    EXPECT_EQ(DefaultStepsPerPx(1000, 1, 1), 0.5);
    EXPECT_EQ(DefaultStepsPerPx(0.001, 100, 100), 100000);
}

TEST(RidAroExtTexts, CreateRealDeviceChoosesAndRefuses) {
    // The same string serves all cases. A success that follows a refusal therefore also shows that
    // CreateRealDevice clears the text of the earlier error.
    std::string error;
    // Each interface needs a different text. INDI needs the device name but accepts an empty
    // address, while ASCOM takes its ProgID from the address field and needs no name. Text made
    // only of blanks counts as missing. Creating a device does not contact it, so these addresses
    // need no listener.
    struct {
        int32_t Kind, Interface;
        const char* Address;
        const char* Device;
        const char* Error; // nullptr: a device
    } cases[] = {
        {dkMount, rkAlpaca, "127.0.0.1:1", "x", nullptr},
        {dkFocuser, rkIndi, "127.0.0.1", "  ", "INDI: the name of the device is missing"},
        {dkFilterWheel, rkIndi, "", "Filter Simulator", nullptr},
        {dkMount, rkAscom, "  ", "", "ASCOM: the driver (ProgID) is missing"},
        {dkFocuser, rkAscom, "Some.Focuser", "", nullptr},
        {dkCamera, rkAlpaca, "", "", "unsupported device"},
        {7, rkAlpaca, "", "", "unsupported device"},
        {dkMount, 0, "", "", "unknown kind of device"},
        {dkMount, 4, "", "", "unknown kind of device"},
    };
    for (const auto& c : cases) {
        auto d = CreateRealDevice(c.Kind, c.Interface, c.Address, c.Device, error);
        if (c.Error) {
            EXPECT_EQ(d, nullptr) << c.Error;
            EXPECT_EQ(error, c.Error);
        } else {
            ASSERT_NE(d, nullptr) << error;
            EXPECT_EQ(int32_t(d->Kind()), c.Kind);
            EXPECT_TRUE(error.empty());
        }
    }
}

// ---- hand-over of a real mount's pointing ----------------------------------------------------

std::atomic<uint64_t> gTick{5000000};
// A clock in milliseconds that moves only when a test advances gTick. It starts far from zero
// because a stamp of 0 has a meaning of its own, a pointing that does not expire.
uint64_t TestTick() {
    return gTick.load();
}

// The pointing and its offsets are global, so they are reset before and after each test. The test
// clock must be taken out again as well, or later tests would run on a clock that stands still.
struct RidAroHandOver : ::testing::Test {
    void SetUp() override {
        SimTickSource.store(&TestTick);
        ResetSimPointingHandOver();
        SimPointingOn.store(false);
    }
    void TearDown() override {
        ResetSimPointingHandOver();
        SimTickSource.store(nullptr);
    }
};

TEST_F(RidAroHandOver, SyncKeepsTheSkySlewsAndSmallStepsPass) {
    // The arguments are right ascension in hours, declination in degrees, pier flip, slewing, site
    // latitude and longitude. The first report after a reset is taken over unchanged, since there
    // is nothing to compare it with.
    SetSimPointing(5.0, 20.0, true, false, 48.0, 11.0);
    EXPECT_DOUBLE_EQ(SimRA.load(), 5.0);
    EXPECT_DOUBLE_EQ(SimDec.load(), 20.0);
    EXPECT_TRUE(SimPierFlip.load());
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 48.0);
    EXPECT_TRUE(SimPointingValid());
    // The mount jumps by 0.5 h and 1 degree without slewing. The jump goes into the offsets and
    // the sky stays at 5.0 h and 20 degrees; later reports have 0.5 h and 1 degree subtracted.
    SetSimPointing(5.5, 21.0, false, false, NAN, 11.0); // a sync on the real mount
    EXPECT_DOUBLE_EQ(SimRA.load(), 5.0);
    EXPECT_DOUBLE_EQ(SimDec.load(), 20.0);
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 48.0) << "a NaN site leaves the site";
    // Half a second of right ascension is 7.5 arcseconds, too small for a sync, so the sky
    // follows: 5.5 h plus the step, less the offset of 0.5 h.
    SetSimPointing(5.5 + 0.5 / 3600, 21.0, false, false, NAN, NAN); // tracking error, < 1'
    EXPECT_NEAR(SimRA.load(), 5.0 + 0.5 / 3600, 1e-12);
    // The slewing flag lets a large step through with the offsets kept: 7.0 - 0.5 = 6.5 h and 30 -
    // 1 = 29 degrees.
    SetSimPointing(7.0, 30.0, false, true, NAN, NAN); // a slew passes through
    EXPECT_NEAR(SimRA.load(), 6.5, 1e-12);
    EXPECT_NEAR(SimDec.load(), 29.0, 1e-12);
    // This report no longer says slewing, but the one before did. Judged by its own flag alone,
    // the last stretch of the slew would be mistaken for a sync and the sky would stop at 6.5 h.
    SetSimPointing(7.5, 30.0, false, false, NAN, NAN); // the slew's end still moves the sky
    EXPECT_NEAR(SimRA.load(), 7.0, 1e-12);
    SetSimPointing(23.9, 30.0, false, false, NAN, NAN); // a sync
    EXPECT_NEAR(SimRA.load(), 7.0, 1e-9);
    SetSimPointing(0.1, 30.0, false, false, NAN, NAN); // across 0 h: 0.2 h, not 23.8
    EXPECT_NEAR(SimRA.load(), 7.0, 1e-9);
    // A report with an unusable coordinate is dropped whole and leaves the sky where it was.
    SetSimPointing(NAN, 10, false, false, NAN, NAN);
    EXPECT_NEAR(SimRA.load(), 7.0, 1e-9);
    // The reset also restores the default latitude of 50, replacing the 48 set earlier; the next
    // report has no site of its own.
    ResetSimPointingHandOver(); // the built-in mount connected: offsets start at zero again
    SetSimPointing(3.0, -10.0, false, false, NAN, NAN);
    EXPECT_DOUBLE_EQ(SimRA.load(), 3.0);
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 50.0);
}

TEST_F(RidAroHandOver, StaleAfter120Seconds) {
    SetSimPointing(1.0, 2.0, false, false, NAN, NAN);
    // The limit is exclusive: an age of 119999 ms is still valid, and one more millisecond makes
    // it stale.
    gTick.fetch_add(119999);
    EXPECT_TRUE(SimPointingValid());
    gTick.fetch_add(1);
    EXPECT_FALSE(SimPointingValid());
    SimPointingTick.store(0); // the built-in mount publishes without a stamp
    EXPECT_TRUE(SimPointingValid());
}

// ---- worker with scripted drivers ------------------------------------------------------------

// A mount whose calls the test can hold; GetStatus reports how many it answered as RA.
class TScriptedMount : public TAstroMount {
public:
    // The flags and counters are atomic because driver calls run on the worker's thread while the
    // test sets and reads them. HoldConnect stays in force until it is cleared, whereas HoldStatus
    // stops one call only.
    std::atomic<bool> HoldConnect{false}, HoldStatus{false};
    TEvent Release{true, false};
    std::atomic<int32_t> StatusCalls{0};
    std::atomic<bool> IsConnected{false};
    std::string GetDescription() override { return "scripted mount"; }
    void Connect() override {
        if (HoldConnect) Release.WaitFor(-1);
        // The capabilities are filled in here and not at construction, so finding them in the
        // wrapper shows that it copied them after the connection succeeded.
        Caps.SiteLatitude = 45;
        Caps.SiteLongitude = 9;
        Caps.AxisRateNames = {"1x", "2x"};
        IsConnected = true;
    }
    void Disconnect() override { IsConnected = false; }
    bool Connected() override { return IsConnected; }
    void GetStatus(TMountStatus& S) override {
        // The call is numbered before it can be held, so the test can read the number of a call
        // that is still hanging.
        const int32_t n = ++StatusCalls;
        // The exchange clears the flag as it reads it, so just one call waits for Release and the
        // following ones run through.
        if (HoldStatus.exchange(false)) Release.WaitFor(-1);
        S = TMountStatus{};
        S.RA = n;
        S.Dec = 10;
    }
    void SlewTo(double, double) override { throw EDeviceError("below the horizon"); }
    void SyncTo(double, double) override {}
    void AbortSlew() override {}
    void MoveAxis(int32_t, bool, int32_t RateIndex) override { LastRate = RateIndex; }
    void PulseGuide(int32_t, int32_t) override {}
    void SetTracking(bool) override {}
    void SetTrackingRate(int32_t) override {}
    void Park() override {}
    void Unpark() override {}
    void FindHome() override {}
    std::atomic<int32_t> LastRate{-1};
};

struct RidAroExtWorker : ::testing::Test {
    void SetUp() override { ResetSimPointingHandOver(); }
    void TearDown() override { ResetSimPointingHandOver(); }
    // A wrapped scripted mount, connected.
    std::unique_ptr<TSkyExtMount> Connected(TScriptedMount*& Driver) {
        auto d = std::make_unique<TScriptedMount>();
        Driver = d.get();
        auto m = std::make_unique<TSkyExtMount>(std::move(d), rkAlpaca);
        m->Worker().StartConnect();
        std::string error;
        // PollExtConnect returns false while the attempt is running and true once it has ended,
        // with a text in error if it failed. The wait lasts at most 2000 times 5 ms, about 10
        // seconds.
        for (int i = 0; i < 2000 && !PollExtConnect(*m, error); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(error.empty()) << error;
        return m;
    }
};

TEST_F(RidAroExtWorker, CallsWhileConnectingFailAtOnce) {
    auto d = std::make_unique<TScriptedMount>();
    TScriptedMount* driver = d.get();
    // The hold has to be set before wrapping. This test does not call StartConnect itself, and a
    // connection that finished early would leave nothing to observe.
    driver->HoldConnect = true;
    std::unique_ptr<TAstroDevice> m = WrapRealDevice(std::move(d), rkAlpaca, -1, 0);
    auto& mount = static_cast<TSkyExtMount&>(*m);
    std::string error;
    EXPECT_FALSE(PollExtConnect(mount, error));
    TMountStatus s;
    try {
        mount.GetStatus(s);
        FAIL() << "no failure";
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "the device is connecting");
    }
    // The worker is still waiting inside Connect; it has to be let go before polling can report an
    // end.
    driver->Release.Set();
    for (int i = 0; i < 2000 && !PollExtConnect(mount, error); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(mount.Connected());
    EXPECT_EQ(mount.Caps.SiteLatitude, 45) << "capabilities taken over on success";
    EXPECT_EQ(mount.GetDescription(), "scripted mount");
}

TEST_F(RidAroExtWorker, DriverErrorsAndRateClampAndPointing) {
    TScriptedMount* driver = nullptr;
    auto m = Connected(driver);
    try {
        m->SlewTo(1, 2);
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "below the horizon");
    }
    // The driver names two rates, so valid indexes are 0 and 1. The wrapper pulls 9 down to 1 and
    // -3 up to 0 before the driver sees them.
    m->MoveAxis(mdEast, true, 9);
    EXPECT_EQ(driver->LastRate.load(), 1);
    m->MoveAxis(mdEast, true, -3);
    EXPECT_EQ(driver->LastRate.load(), 0);
    TMountStatus s;
    m->GetStatus(s);
    // Reading the status through the wrapper also publishes the pointing to the simulated sky.
    // Both values agree because the fixture has reset the offsets; the site comes from the
    // driver's capabilities.
    EXPECT_EQ(SimRA.load(), s.RA);
    EXPECT_EQ(SimSiteLat.load(), 45);
    EXPECT_EQ(SimSiteLon.load(), 9);
}

// A command that timed out and ends late does not answer the next call.
TEST_F(RidAroExtWorker, LateResultIsNotTheNextCallsAnswer) {
    TScriptedMount* driver = nullptr;
    auto m = Connected(driver);
    // A short limit keeps the test quick. It is shortened only after connecting, so it affects
    // just the held status call.
    m->Worker().CallTimeoutMs = 300;
    driver->HoldStatus = true;
    TMountStatus s;
    try {
        m->GetStatus(s);
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "the device does not respond");
    }
    // This is the number of the call still held in the driver, the answer that must not turn up
    // later.
    const int32_t late = driver->StatusCalls.load();
    // With the full time-out back in place, a quick failure below can only come from refusing the
    // call, not from a short wait.
    m->Worker().CallTimeoutMs = TSkyExtWorker::kCallTimeoutMs;
    // While the held command still hangs in the driver, a call does not queue behind it for
    // another time-out: it fails at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(m->GetStatus(s), EDeviceError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    driver->Release.Set();
    // Once the driver returns, calls are answered again, each by its own run.
    bool answered = false;
    // The worker needs a moment to notice that the held call has returned, so refusals are
    // tolerated for up to 500 tries, 10 ms apart.
    for (int i = 0; i < 500 && !answered; ++i) {
        try {
            m->GetStatus(s);
            answered = true;
        } catch (const EDeviceError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(answered);
    // A stale answer would carry the number of the held call. Exactly one more also shows that the
    // refused calls did not reach the driver.
    EXPECT_EQ(s.RA, late + 1);
    m->GetStatus(s);
    EXPECT_EQ(s.RA, late + 2);
}

// A focuser without a sharp position is sharp where it stood; without a step size 50 steps
// make a pixel of blur.
class TScriptedFocuser : public TAstroFocuser {
public:
    std::atomic<int32_t> Pos{12000};
    bool IsConnected = false;
    std::string GetDescription() override { return "scripted focuser"; }
    void Connect() override {
        Absolute = true;
        // Zero limits stand for a driver that reports none; the wrapper is expected to replace
        // both with 1000000.
        MaxStep = 0;
        MaxIncrement = 0;
        IsConnected = true;
    }
    void Disconnect() override { IsConnected = false; }
    bool Connected() override { return IsConnected; }
    void Move(int32_t Value) override { Pos = Value; }
    void GetStatus(TFocuserStatus& S) override {
        S = TFocuserStatus{};
        S.Position = Pos;
    }
    void Halt() override {}
    void SetTempComp(bool) override {}
};

TEST(RidAroExtFocuser, SharpWhereItStoodAndFiftyStepsPerPixel) {
    auto d = std::make_unique<TScriptedFocuser>();
    // The -1 says that no sharp position is known and the 0 that no step size is, so both defaults
    // come into play.
    std::unique_ptr<TAstroDevice> w = WrapRealDevice(std::move(d), rkIndi, -1, 0);
    auto& f = static_cast<TSkyExtFocuser&>(*w);
    std::string error;
    for (int i = 0; i < 2000 && !PollExtConnect(f, error); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(f.SharpPos, 12000);
    EXPECT_EQ(SimDefocus.load(), 0);
    EXPECT_EQ(f.MaxStep, 1000000);
    EXPECT_EQ(f.MaxIncrement, 1000000);
    EXPECT_TRUE(f.Absolute);
    // 100 steps above the sharp position at 50 steps per pixel are 2 pixels of blur. Below it the
    // signed value is -2, while the plain one stays positive.
    f.Move(12100);
    TFocuserStatus s;
    f.GetStatus(s);
    EXPECT_EQ(s.Position, 12100);
    EXPECT_DOUBLE_EQ(SimDefocusSigned.load(), 2.0);
    f.Move(11900);
    f.GetStatus(s);
    EXPECT_DOUBLE_EQ(SimDefocusSigned.load(), -2.0);
    EXPECT_DOUBLE_EQ(SimDefocus.load(), 2.0);
    // Disconnecting takes the blur back to zero, so the simulated sky does not stay out of focus
    // because of a focuser that has gone.
    f.Disconnect();
    EXPECT_EQ(SimDefocus.load(), 0);
}

TEST(RidAroExtFocuser, WrapRefusesOtherDevices) {
    // The smallest device that is neither mount, focuser nor filter wheel. There is no wrapper for
    // a camera, so wrapping has to throw.
    struct TOther : TAstroDevice {
        TDeviceKind Kind() override { return dkCamera; }
        std::string GetDescription() override { return ""; }
        void Connect() override {}
        void Disconnect() override {}
        bool Connected() override { return false; }
    };
    EXPECT_THROW(WrapRealDevice(std::make_unique<TOther>(), rkAlpaca, 0, 0), EDeviceError);
}

} // namespace
