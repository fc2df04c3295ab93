// The simulation state: a real mount's pointing going stale on an injected tick, the built-in
// mount's reset, the command line's number pairs, and the hand-over polled from several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "SimCameraSupport.h"

namespace {
std::atomic<uint64_t> gNow{5000};
uint64_t TestTick() {
    return gNow.load();
}
} // namespace

TEST(SimState, RealMountPointingGoesStaleAfter120Seconds) {
    TSimStateRestore restore;
    gNow = 5000;
    SimTickSource.store(&TestTick);
    EXPECT_FALSE(SimPointingValid()); // nobody publishes
    SetSimPointing(NAN, 10, false, false, 1, 2);
    EXPECT_FALSE(SimPointingOn.load()) << "a NaN pointing is ignored";
    SetSimPointing(4.0, 10.0, false, false, 47.0, NAN);
    EXPECT_EQ(SimPointingTick.load(), 5000u);
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 50.0) << "one NaN of the site keeps both";
    gNow = 5000 + 119999;
    EXPECT_TRUE(SimPointingValid());
    gNow = 5000 + 120000;
    EXPECT_FALSE(SimPointingValid());
    // The built-in mount connects: unstamped, valid however old, the site back at 50 N 15 E.
    SetSimPointing(4.0, 10.0, false, false, 47.0, 8.0);
    ResetSimPointingHandOver();
    EXPECT_EQ(SimPointingTick.load(), 0u);
    EXPECT_DOUBLE_EQ(SimSiteLat.load(), 50.0);
    EXPECT_DOUBLE_EQ(SimSiteLon.load(), 15.0);
    gNow = 10000000;
    EXPECT_TRUE(SimPointingValid());
    // After the reset a real mount starts from zero offsets: its coordinates pass unchanged.
    SetSimPointing(9.0, -30.0, false, false, NAN, NAN);
    EXPECT_DOUBLE_EQ(SimRA.load(), 9.0);
    EXPECT_DOUBLE_EQ(SimDec.load(), -30.0);
}

TEST(SimState, ParseSimPairTable) {
    struct Case {
        const char* Text;
        double First, Second;
    };
    const Case cases[] = {
        {"3.5:600", 3.5, 600},   {"2,5", 2.5, 2},    {"x:600", 1, 600},
        {" 4 : 7,5 ", 4, 7.5},   {":", 1, 2},        {"", 1, 2},
        {"1:2:3", 1, 2},         {"-0.5:", -0.5, 2}, {"nan:inf", 1, 2},
        {"1e3:2e-1", 1000, 0.2}, {"+3:+4", 3, 4},    {"1,5:2,5", 1.5, 2.5},
    };
    for (const Case& c : cases) {
        double a = 1, b = 2;
        ParseSimPair(c.Text, a, b);
        EXPECT_DOUBLE_EQ(a, c.First) << '"' << c.Text << '"';
        EXPECT_DOUBLE_EQ(b, c.Second) << '"' << c.Text << '"';
    }
}

TEST(SimState, HandOverFromSeveralThreadsStaysWhole) {
    // HTTP threads poll a real mount while the window connects the built-in one; each call runs
    // whole under the state's lock, so the published pointing is always one of the reported.
    TSimStateRestore restore;
    std::atomic<bool> stop{false};
    auto poller = [&](double Ra) {
        for (int i = 0; !stop; ++i)
            SetSimPointing(Ra, 10.0, false, true, NAN, NAN);
    };
    std::thread a(poller, 3.0), b(poller, 4.0);
    std::thread catalogue([&] {
        for (int i = 0; !stop; ++i) {
            SetSimStarCatalog(i % 3, i % 2 ? "one" : "two");
            std::string path;
            GetSimStarCatalog(path);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ResetSimPointingHandOver();
        const double ra = SimRA.load();
        ASSERT_TRUE(ra == 0.0 || ra == 3.0 || ra == 4.0) << ra;
    }
    stop = true;
    a.join();
    b.join();
    catalogue.join();
}
