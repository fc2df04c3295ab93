// The INDI drivers against Debian's indiserver with its simulator drivers, on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "IndiTestServers.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"

using indtest::TIndiServerProcess;

namespace {

// The names the simulators announce on the server. The drivers look devices up by them, so they
// must match exactly.
const char* kCcd = "CCD Simulator";
const char* kScope = "Telescope Simulator";
const char* kFocus = "Focuser Simulator";
const char* kWheel = "Filter Simulator";

// Polls every 100 ms, so cond runs many times and may refresh variables it captured. The last call
// after the deadline catches a condition that came true during the final sleep.
bool Eventually(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// Not wrapped in braces, so that var stays alive in the test body and the server runs until the
// test ends. ASSERT_TRUE returns on failure, so the macro belongs directly in a test or another
// void function. The caller's semicolon ends the last statement.
#define START_SERVER(var, ...)                                                                     \
    ZORV_REQUIRE_PROGRAM(TIndiServerProcess::kIndiServer);                                         \
    TIndiServerProcess var({__VA_ARGS__});                                                         \
    ASSERT_TRUE(var.Started()) << var.Log()

// Right ascension wraps at 24 hours: 23.9 and 0.1 differ by 23.8, which is really 0.2. Both values
// are expected in the range 0 to 24.
double RaDistance(double a, double b) {
    double d = std::fabs(a - b);
    return d > 12 ? 24 - d : d;
}

} // namespace

TEST(IndiServerInterop, ListsTheFourSimulators) {
    START_SERVER(server, "indi_simulator_ccd", "indi_simulator_telescope", "indi_simulator_focus",
                 "indi_simulator_wheel");
    const int port = server.Port();
    // All four drivers run on the same server, so an exact match also shows that the other devices
    // are filtered out.
    EXPECT_EQ(ListIndiCameras("127.0.0.1", port, 3000), std::vector<std::string>{kCcd});
    EXPECT_EQ(ListIndiDevices("127.0.0.1", port, 1, "EQUATORIAL_EOD_COORD", 3000), std::vector<std::string>{kScope});
    // The CCD simulator has a filter wheel of its own and says so in its interface bits; the
    // order is that in which the drivers happened to start.
    auto wheels = ListIndiDevices("127.0.0.1", port, 16, "FILTER_SLOT", 3000);
    std::sort(wheels.begin(), wheels.end());
    EXPECT_EQ(wheels, (std::vector<std::string>{kCcd, kWheel}));
    EXPECT_EQ(ListIndiDevices("127.0.0.1", port, 8, "ABS_FOCUS_POSITION", 3000), std::vector<std::string>{kFocus});
}

TEST(IndiCameraInterop, ExposureOverTheBlobConnectionAndVideoStream) {
    START_SERVER(server, "indi_simulator_ccd");
    TIndiCamera cam("127.0.0.1", server.Port(), kCcd);
    cam.Connect();
    ASSERT_TRUE(cam.Connected());
    EXPECT_NE(cam.BlobClient, nullptr) << "images travel on their own connection";
    EXPECT_EQ(cam.Info.Width, 1280);
    EXPECT_EQ(cam.Info.Height, 1024);
    EXPECT_EQ(cam.GetDescription(), "INDI 127.0.0.1:" + std::to_string(server.Port()) + ", \"CCD Simulator\"");
    EXPECT_TRUE(cam.Caps.CanAbortExposure);
    EXPECT_TRUE(cam.Caps.CanStream);

    cam.StartExposure(1.0, true);
    // The exposure takes a second, so an image reported right away could only be a false one.
    EXPECT_FALSE(cam.ImageReady());
    ASSERT_TRUE(Eventually([&] { return cam.ImageReady(); }, 15000));
    TQXFrame f;
    cam.DownloadFrame(f);
    EXPECT_EQ(f.Width, 1280);
    EXPECT_EQ(f.Height, 1024);
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.Exposure, 1.0);
    // The starting values are the opposite ends of the range, so the first sample sets both. lo
    // stays below hi only if at least two samples differ.
    uint16_t lo = 65535, hi = 0;
    for (int64_t i = 0; i < f.SampleCount(); ++i) {
        lo = std::min(lo, f.Data[size_t(i)]);
        hi = std::max(hi, f.Data[size_t(i)]);
    }
    EXPECT_LT(lo, hi) << "a real image, not a constant";
    // Downloading uses the image up, so ImageReady turns false again until another exposure
    // delivers one.
    EXPECT_FALSE(cam.ImageReady()) << "taken";

    cam.StartStream(0.05);
    TQXFrame v;
    ASSERT_TRUE(cam.GetStreamFrame(v, 10000));
    EXPECT_EQ(v.Width * v.Height, 1280 * 1024);
    // A second call is needed because the first could be met by a single frame.
    ASSERT_TRUE(cam.GetStreamFrame(v, 10000)) << "frames keep coming";
    cam.StopStream();
    std::vector<std::string> log;
    cam.FetchLog(log);
    cam.Disconnect();
    EXPECT_FALSE(cam.Connected());
}

TEST(IndiCameraInterop, ServerGoingAwayMidExposure) {
    START_SERVER(server, "indi_simulator_ccd");
    TIndiCamera cam("127.0.0.1", server.Port(), kCcd);
    cam.Connect();
    // The exposure is longer than the 3 s allowed below, so the server is gone before it can
    // finish and no image can hide the loss.
    cam.StartExposure(5.0, true);
    server.Stop();
    // The client notices the lost connection in its own time. Waiting for that first means
    // ImageReady must report it at once with an exception.
    ASSERT_TRUE(Eventually([&] { return !cam.Client->Connected(); }, 3000));
    try {
        cam.ImageReady();
        FAIL() << "the lost server went unnoticed";
    } catch (const ECameraError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("INDI: connection to the server was lost", 0), 0u) << e.what();
    }
}

TEST(IndiCameraInterop, MissingDeviceFailsWithItsName) {
    // The server is reachable but runs only the focuser, so Connect has to fail because the device
    // is absent and not because of the network.
    START_SERVER(server, "indi_simulator_focus");
    TIndiCamera cam("127.0.0.1", server.Port(), "No Such Camera");
    try {
        cam.Connect();
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_NE(std::string(e.what()).find("\"No Such Camera\" is not on the server (CONNECTION missing)"),
                  std::string::npos);
    }
}

TEST(IndiMountInterop, GoToSyncAndMovingByAxis) {
    START_SERVER(server, "indi_simulator_telescope");
    TIndiMount mount("127.0.0.1", server.Port(), kScope);
    mount.Connect();
    ASSERT_TRUE(mount.Connected());
    EXPECT_TRUE(mount.Caps.CanSlew);
    EXPECT_TRUE(mount.Caps.CanSync);
    EXPECT_TRUE(mount.Caps.CanMoveAxis);
    EXPECT_FALSE(mount.Caps.UsesJ2000);
    TMountStatus st;
    mount.GetStatus(st);
    // The mount may start out parked and has to leave that state before the slew. The lambda
    // refreshes st, so the code below works with the latest status.
    if (st.AtPark) {
        mount.Unpark();
        ASSERT_TRUE(Eventually([&] { mount.GetStatus(st); return !st.AtPark; }, 10000));
    }
    // A NaN coordinate would make every distance comparison below false and show up only as a
    // timeout.
    ASSERT_FALSE(std::isnan(st.RA));

    // GoTo: near the meridian, 30 degrees up in the south for the simulator's site.
    const double lst = std::isnan(st.SiderealTime) ? st.RA : st.SiderealTime;
    // Adding 24 keeps the operand of fmod positive, and fmod brings the result back into the
    // range: 23.8 + 0.5 + 24 = 48.3 gives 0.3.
    const double ra = std::fmod(lst + 0.5 + 24, 24), dec = 20;
    mount.SlewTo(ra, dec);
    // Slewing may still be false just after the command, so the position has to match as well. The
    // tolerance of 0.01 hours is 0.15 degrees.
    ASSERT_TRUE(Eventually([&] {
        mount.GetStatus(st);
        return !st.Slewing && RaDistance(st.RA, ra) < 0.01 && std::fabs(st.Dec - dec) < 0.1;
    }, 60000)) << st.RA << " " << st.Dec;

    // The new position is 0.2 hours and 1 degree away, 20 and 10 times the tolerances below, so
    // the old position cannot pass for a successful sync.
    const double sra = std::fmod(ra + 0.2, 24), sdec = 21;
    mount.SyncTo(sra, sdec);
    ASSERT_TRUE(Eventually([&] {
        mount.GetStatus(st);
        return RaDistance(st.RA, sra) < 0.01 && std::fabs(st.Dec - sdec) < 0.1;
    }, 10000)) << st.RA << " " << st.Dec;

    // Moving north changes the declination; switching it off stops it.
    mount.GetStatus(st);
    const double dec0 = st.Dec;
    mount.MoveAxis(mdNorth, true, 1);
    ASSERT_TRUE(Eventually([&] { mount.GetStatus(st); return std::fabs(st.Dec - dec0) > 0.05; }, 10000));
    mount.MoveAxis(mdNorth, false, 1);
    // The first pause lets the axis come to rest before the reference is read; the second gives a
    // motion that was not stopped time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mount.GetStatus(st);
    const double decStopped = st.Dec;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mount.GetStatus(st);
    EXPECT_NEAR(st.Dec, decStopped, 0.01) << "the axis keeps moving";

    mount.MoveAxis(mdEast, true, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The east motion is not switched off by MoveAxis here, so AbortSlew alone has to end it.
    mount.AbortSlew();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mount.GetStatus(st);
    const double raStopped = st.RA, decAfterAbort = st.Dec;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mount.GetStatus(st);
    EXPECT_NEAR(st.Dec, decAfterAbort, 0.01);
    EXPECT_LT(RaDistance(st.RA, raStopped), 0.01) << "tracking holds RA once the motion is stopped";
    mount.Disconnect();
}

TEST(IndiFocuserInterop, AbsoluteMoves) {
    START_SERVER(server, "indi_simulator_focus");
    TIndiFocuser foc("127.0.0.1", server.Port(), kFocus);
    foc.Connect();
    EXPECT_TRUE(foc.Absolute);
    EXPECT_GT(foc.MaxStep, 0);
    TFocuserStatus st;
    // The second target is lower than the first, so at least one move goes downwards. Standing
    // still is not enough, as the status may not show the motion yet right after Move; the
    // position must match too.
    for (int target : {30123, 29000}) {
        foc.Move(target);
        ASSERT_TRUE(Eventually([&] { foc.GetStatus(st); return !st.IsMoving && st.Position == target; }, 30000))
            << st.Position;
    }
}

TEST(IndiFilterWheelInterop, FilterChanges) {
    START_SERVER(server, "indi_simulator_wheel");
    TIndiFilterWheel wheel("127.0.0.1", server.Port(), kWheel);
    wheel.Connect();
    // Slots count from 0 and the loop below goes up to slot 2, so three filters are the minimum.
    ASSERT_GE(wheel.FilterCount(), 3);
    EXPECT_FALSE(wheel.Names[0].empty());
    for (int slot : {2, 0}) {
        wheel.SetPosition(slot);
        // The change takes time, so the position is polled until the wheel reports the wanted
        // slot.
        ASSERT_TRUE(Eventually([&] { return wheel.GetPosition() == slot; }, 20000));
    }
    // Valid slots end at FilterCount() - 1, so the count itself is the first value that must be
    // refused.
    EXPECT_THROW(wheel.SetPosition(wheel.FilterCount()), EDeviceError);
}
