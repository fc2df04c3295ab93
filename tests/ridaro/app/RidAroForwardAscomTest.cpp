// Forwarding to an ASCOM filter wheel through the ASCOM layer's in-process test objects: the
// worker attaches the driver to its own thread and pumps its messages; the band follows the
// names of the slots.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../drivers/ascom/AscomTestObjects.h"
#include "RidAroExtMount.h"
#include "sim/uSimDevices.h"

using namespace zorvtest;

namespace {

// Publishes a scripted wheel object under a class name, has the forwarding layer create and wrap a
// driver for it, and polls until the connection is finished. The wrapped wheel is then turned and
// disconnected, and SimFilterBand has to follow each step. That band is a process-wide value, so
// the test sets it to -1 before the connection to show that connecting wrote it.
TEST(RidAroForwardAscom, WheelBandFollowsTheSlotNames) {
    auto d = std::make_shared<TTestDispatch>();
    auto names = NewSafeArray(VT_BSTR, {{0, 3}});
    names->Items = {TOleVariant("Red"), TOleVariant("H-alpha 7nm"), TOleVariant(" ")};
    auto offsets = NewSafeArray(VT_I4, {{0, 3}});
    d->Value("Connected", TOleVariant(false))
        .Value("Names", TOleVariant(names))
        .Value("FocusOffsets", TOleVariant(offsets))
        .Value("Position", TOleVariant(int32_t(1)));
    TRegisteredClass registered("ZorvTest.Wheel", d);

    std::string error;
    auto real = CreateRealDevice(dkFilterWheel, rkAscom, " ZorvTest.Wheel ", "", error);
    ASSERT_NE(real, nullptr) << error;
    SimFilterBand.store(-1);
    std::unique_ptr<TAstroDevice> w = WrapRealDevice(std::move(real), rkAscom, -1, 0);
    bool done = false;
    for (int i = 0; i < 2000 && !(done = PollExtConnect(*w, error)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done);
    ASSERT_TRUE(error.empty()) << error;
    auto& wheel = static_cast<TSkyExtWheel&>(*w);
    ASSERT_EQ(wheel.Names.size(), 3u);
    EXPECT_EQ(wheel.Names[0], "Red");
    EXPECT_FALSE(wheel.Names[2].empty()) << "a blank name gets one";
    // Position 1 holds "H-alpha 7nm", which gives band 4; slot 0, "Red", gives band 1 further
    // down.
    EXPECT_EQ(SimFilterBand.load(), 4) << "the slot it stood at";
    wheel.SetPosition(0);
    EXPECT_EQ(wheel.GetPosition(), 0);
    EXPECT_EQ(SimFilterBand.load(), 1);
    try {
        // Three slots allow 0 to 2. The message counts slots from one, so index 3 is reported as
        // 4.
        wheel.SetPosition(3);
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "invalid filter position 4");
    }
    wheel.Disconnect();
    EXPECT_EQ(SimFilterBand.load(), -1);
    EXPECT_FALSE(wheel.Connected());
}

} // namespace
