// The connect dialog's INDI listing and the three panels against Debian's indiserver with its
// simulator drivers (loopback, own port, stopped by process id).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "../dialogs/RecordingPrompts.h"
#include "IndiTestServers.h"
#include "TestSupport.h"
#include "uConnectModel.h"
#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uMountModel.h"

using indtest::TIndiServerProcess;
using zorvtest::TRecordingPrompts;

namespace {

// Drives the panel from the calling thread and checks the condition right after each poll, so it
// sees fresh values. It gives false once Ms has passed, and with Ms of 0 or less it returns
// without polling. The steady clock keeps the limit independent of changes to the system time.
bool PollUntil(TDevicePanelModel& Panel, const std::function<bool()>& Cond, int Ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < end) {
        Panel.Poll();
        if (Cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(IndiPanelsInterop, LoadDevicesAndDriveTheSimulators) {
    ZORV_REQUIRE_PROGRAM(TIndiServerProcess::kIndiServer);
    TIndiServerProcess server(
        {"indi_simulator_ccd", "indi_simulator_telescope", "indi_simulator_focus", "indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    zorvtest::TempDir dir;
    TRecordingPrompts prompts;
    TDeviceListings lists;
    std::unique_ptr<TAstroDevice> devices[4];
    // Each kind lists the server's devices, and the kinds with a panel also save the choice and
    // read it back as a driver. Kind 0, the camera, is only listed.
    for (int32_t kind = 0; kind <= 3; ++kind) {
        TConnectModel m(kind, lists, prompts, dir.file("ZorvCapture.cfg"));
        // The spaces are deliberate: the host has to be trimmed before it is used.
        m.IndiHost = " 127.0.0.1 ";
        m.IndiPort = server.Port();
        m.IndiDevice = "";
        m.IndiListClick();
        auto found = m.IndiDevices;
        // The order in which the devices arrive is not part of the test, so the names are sorted
        // like the expected lists.
        std::sort(found.begin(), found.end());
        std::vector<std::string> want[4] = {{"CCD Simulator"},
                                            {"Telescope Simulator"},
                                            // the CCD simulator's own wheel sets the FilterWheel bit
                                            {"CCD Simulator", "Filter Simulator"},
                                            {"Focuser Simulator"}};
        EXPECT_EQ(found, want[kind]) << kind;
        if (kind == 0) continue;
        m.SelectInterfaceKind(ikIndi);
        // The last name is the dedicated simulator. For the wheel this picks "Filter Simulator"
        // and not the wheel of the CCD simulator.
        m.IndiDevice = want[kind].back();
        ASSERT_TRUE(m.SaveChoice());
        devices[kind] = SavedDevice(kind, prompts, dir.file("ZorvCapture.cfg"));
        ASSERT_NE(devices[kind], nullptr);
    }
    EXPECT_TRUE(prompts.Boxes.empty());

    TMountModel mount(prompts);
    TFocuserModel focuser(prompts);
    TFilterModel wheel(prompts);
    mount.AttachDevice(std::move(devices[1]));
    wheel.AttachDevice(std::move(devices[2]));
    focuser.AttachDevice(std::move(devices[3]));
    ASSERT_TRUE(PollUntil(
        mount, [&] { return mount.IsConnected() && mount.SnapshotValid; }, 30000))
        << mount.StatusText;
    ASSERT_TRUE(PollUntil(
        focuser, [&] { return focuser.IsIdle(); }, 30000))
        << focuser.StatusText;
    ASSERT_TRUE(PollUntil(
        wheel, [&] { return wheel.CurrentFilter() >= 0; }, 30000))
        << wheel.StatusText;

    // GoTo an hour east of the meridian, well above the horizon of any site.
    double ra = std::fmod(mount.Snapshot.SiderealTime + 23.0, 24.0), dec = 30;
    // A missing sidereal time is NaN and passes through fmod, so the target is then taken one hour
    // from the mount's present right ascension.
    if (std::isnan(ra)) ra = std::fmod(mount.Snapshot.RA + 1.0, 24.0);
    mount.GotoCoords(ra, dec);
    EXPECT_TRUE(PollUntil(
        mount,
        [&] {
            // Right ascension wraps at 24 h. Between 23.995 and 0.005 the plain difference is
            // 23.99, and the shorter way round is 0.01, within the tolerance.
            double d = std::fabs(mount.Snapshot.RA - ra);
            return !mount.Snapshot.Slewing && std::min(d, 24 - d) < 0.02 &&
                   std::fabs(mount.Snapshot.Dec - dec) < 0.2;
        },
        90000))
        << mount.RAText << " " << mount.DecText;

    int32_t target = focuser.Snapshot.Position + 500;
    focuser.MoveTo(target);
    EXPECT_TRUE(PollUntil(
        focuser, [&] { return !focuser.Snapshot.IsMoving && focuser.Snapshot.Position == focuser.Target; },
        60000));
    // MoveTo limits the target, which is why the wait above compares with focuser.Target. With a
    // maximum of 60000 and a start at 59800, the wanted 60300 becomes 60000.
    EXPECT_EQ(focuser.Target, std::min(target, focuser.TargetMax));

    // Index 2 is used below, so at least three filters are needed.
    ASSERT_GE(wheel.FilterCount(), 3);
    std::string name = wheel.FilterName(2);
    int32_t before = wheel.CurrentFilter();
    int changes = 0;
    wheel.OnFilterChanged = [&](int32_t, int32_t) { ++changes; };
    wheel.SelectFilterByName(" " + name + " ");
    EXPECT_TRUE(PollUntil(
        wheel, [&] { return wheel.CurrentFilter() == 2; }, 60000))
        << wheel.StateText;
    // A wheel already at index 2 has no change to report. Otherwise the whole move counts as one,
    // whatever positions it passes.
    EXPECT_EQ(changes, before == 2 ? 0 : 1);

    // The panels let go before the server stops, so none of them loses it while connected.
    mount.Disconnect();
    focuser.Disconnect();
    wheel.Disconnect();
    server.Stop();
}
