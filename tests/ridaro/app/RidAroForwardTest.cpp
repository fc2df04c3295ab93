// Forwarding to real devices against real peers: a second simulator server over Alpaca on
// another loopback port, and Debian's indiserver with the INDI simulators.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "IndiTestServers.h"
#include "RidAroDiscovery.h"
#include "RidAroExtMount.h"
#include "RidAroSimState.h"
#include "RidAroTestSupport.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaDiscovery.h"
#include "sim/uSimDevices.h"
#include "uAstroMath.h"

using namespace ridtest;

namespace {

// Binds wrappers of real devices into a simulator server and checks that the simulated sky, blur
// and filter band follow them. Forward creates a device and polls it to a connection, TForwardRig
// hands it to the server under the server's lock, and later reads through the rig bring back
// positions that are compared with the Sim values. Those values are process-wide, so tests reset
// what they depend on. Devices and networks answer late, so results are awaited with WaitUntil,
// which tests its condition once more after the deadline. The last tests cover the search for
// devices and the one-call connection.
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Done();
}

// Creates, wraps and connects a real device; nullptr with a test failure.
std::unique_ptr<TAstroDevice> Forward(int32_t Kind, int32_t Interface, const std::string& Address,
                                      const std::string& Device, int32_t SharpPos = -1,
                                      double StepsPerPx = 0) {
    std::string error;
    auto real = CreateRealDevice(Kind, Interface, Address, Device, error);
    EXPECT_NE(real, nullptr) << error;
    // EXPECT_NE records the failure but does not leave the function, so the null pointer has to be
    // caught here before it is wrapped.
    if (!real) return nullptr;
    auto w = WrapRealDevice(std::move(real), Interface, SharpPos, StepsPerPx);
    // PollExtConnect also returns true when the connection has failed, with the reason in error. A
    // device is therefore handed out only if the poll finished and error stayed empty.
    bool done = WaitUntil([&] { return PollExtConnect(*w, error); }, 60000);
    EXPECT_TRUE(done) << "connection did not finish";
    EXPECT_TRUE(error.empty()) << error;
    if (!done || !error.empty()) return nullptr;
    return w;
}

// SimTickSource takes the address of a plain function, which cannot capture anything, so the tick
// it returns has to live outside the test. It counts milliseconds.
std::atomic<uint64_t> gTick{0};
uint64_t TestTick() {
    return gTick.load();
}

// The simulator's own devices with real ones bound in their place.
struct TForwardRig {
    TServerRig Rig;
    // Refers into Rig, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    TRidAroServer& S = *Rig.Server;
    // Takes over the device and passes it to the setter for its kind. A null pointer, which
    // Forward returns after a failure, is a fatal failure, but it only leaves Bind; the calling
    // test goes on unless it checks for that.
    void Bind(std::unique_ptr<TAstroDevice> D) {
        ASSERT_NE(D, nullptr);
        TRidAroLockHold hold(S, true);
        switch (D->Kind()) {
        case dkMount:
            // The cast is unchecked, so Kind() has to agree with the real class of the object.
            // release() gives the object directly to the new typed owner.
            S.SetExternalMount(std::unique_ptr<TAstroMount>(static_cast<TAstroMount*>(D.release())));
            break;
        case dkFocuser:
            S.SetExternalFocuser(std::unique_ptr<TAstroFocuser>(static_cast<TAstroFocuser*>(D.release())));
            break;
        default:
            // Every kind other than mount and focuser ends here and is cast to a wheel, so no
            // fourth kind may be passed in.
            S.SetExternalWheel(
                std::unique_ptr<TAstroFilterWheel>(static_cast<TAstroFilterWheel*>(D.release())));
        }
    }
    // Copies the status out while the lock is held, so the caller can look at it afterwards. The
    // tests make such a read before they compare SimRA and SimDec with the mount.
    TMountStatus Status() {
        TRidAroLockHold hold(S, true);
        TMountStatus st;
        S.Mount().GetStatus(st);
        return st;
    }
    TFocuserStatus Focus() {
        TRidAroLockHold hold(S, true);
        TFocuserStatus st;
        S.Focuser().GetStatus(st);
        return st;
    }
    int32_t WheelAt() {
        TRidAroLockHold hold(S, true);
        return S.FilterWheel().GetPosition();
    }
    // A null pointer takes the bound device away again; the built-in mount then reports itself
    // connected.
    void Unbind() {
        TRidAroLockHold hold(S, true);
        S.SetExternalMount(nullptr);
        S.SetExternalFocuser(nullptr);
        S.SetExternalWheel(nullptr);
    }
};

TEST(RidAroForwardInterop, AlpacaToASecondSimulator) {
    TServerRig peer;
    ASSERT_TRUE(peer.Start()) << peer.Server->LastError;
    const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    // This server is never started: it is used in-process through its device objects, and only the
    // peer listens on a port.
    TForwardRig own;
    // The hand-over of the pointing belongs to no single server, so whatever an earlier test left
    // there is cleared before a mount is bound.
    ResetSimPointingHandOver();
    // The blanks around the device number are deliberate: " 0 " has to work like "0".
    own.Bind(Forward(dkMount, rkAlpaca, address, " 0 "));
    // With -1 as the sharp position, the place where the focuser stands on connection becomes the
    // sharp one.
    own.Bind(Forward(dkFocuser, rkAlpaca, address, "0", -1, 40));
    own.Bind(Forward(dkFilterWheel, rkAlpaca, address, "0"));
    EXPECT_FALSE(own.S.SimMount->Connected()) << "the built-in mount rests while a real one is bound";

    // The mount: a slew through our server moves the peer's mount, and the sky follows it.
    {
        // The lock covers the commands only. The wait below takes it anew for each status read,
        // which leaves it free in between.
        TRidAroLockHold hold(own.S, true);
        own.S.Mount().Unpark();
        own.S.Mount().SetTracking(true);
        own.S.Mount().SlewTo(5.0, 20.0);
    }
    TMountStatus st;
    ASSERT_TRUE(WaitUntil(
        [&] {
            st = own.Status();
            // "Not slewing" could also be true before the movement has begun, so the declination
            // must have arrived as well.
            return !st.Slewing && std::fabs(st.Dec - 20.0) < 1e-6;
        },
        60000));
    EXPECT_NEAR(st.RA, 5.0, 1e-3);
    EXPECT_NEAR(SimRA.load(), st.RA, 1e-9);
    EXPECT_NEAR(SimDec.load(), st.Dec, 1e-9);
    EXPECT_EQ(SimSiteLat.load(), 50.0);
    // A sync on the real mount leaves the simulated sky where it was.
    {
        TRidAroLockHold hold(*peer.Server, true);
        // The sync is made directly on the peer's mount, without the forwarding server taking
        // part. Its next status read finds RA 5.5 instead of 5.0 with no slew in between, and
        // SimRA has to stay near 5.0.
        peer.Server->SimMount->SyncTo(5.5, 21.0);
    }
    const double before = SimRA.load();
    st = own.Status();
    EXPECT_NEAR(st.RA, 5.5, 1e-3);
    EXPECT_NEAR(SimRA.load(), before, 1e-4);
    EXPECT_NEAR(SimDec.load(), 20.0, 1e-4);

    // The focuser: sharp where it stood, 40 steps a pixel of blur.
    EXPECT_EQ(own.S.SharpFocusPosition(), 25000);
    {
        TRidAroLockHold hold(own.S, true);
        own.S.Focuser().Move(25200);
    }
    TFocuserStatus fs;
    ASSERT_TRUE(WaitUntil(
        [&] {
            fs = own.Focus();
            return fs.Position == 25200 && !fs.IsMoving;
        },
        30000));
    // (25200 - 25000) / 40 = 5 pixels. The signed value and the amount are equal because the
    // focuser stands above the sharp position.
    EXPECT_NEAR(SimDefocusSigned.load(), 5.0, 1e-9);
    EXPECT_NEAR(SimDefocus.load(), 5.0, 1e-9);

    // The wheel: the peer's slot names, the band by the name.
    EXPECT_EQ(own.S.FilterWheel().Names, (std::vector<std::string>{"L", "R", "G", "B", "Ha"}));
    {
        TRidAroLockHold hold(own.S, true);
        own.S.FilterWheel().SetPosition(4);
    }
    ASSERT_TRUE(WaitUntil([&] { return own.WheelAt() == 4; }, 30000));
    // Slot 4 is named "Ha", which gives band 4, so slot and band happen to agree here. Five names
    // allow slots 0 to 4, and 5 is the first one refused.
    EXPECT_EQ(SimFilterBand.load(), 4);
    EXPECT_THROW(own.S.FilterWheel().SetPosition(5), EDeviceError);

    own.Unbind();
    EXPECT_TRUE(own.S.SimMount->Connected());
    peer.Server->Stop();
}

TEST(RidAroForwardInterop, IndiSimulators) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    indtest::TIndiServerProcess server(
        {"indi_simulator_telescope", "indi_simulator_focus", "indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    TForwardRig own;
    ResetSimPointingHandOver();
    own.Bind(Forward(dkMount, rkIndi, address, "Telescope Simulator"));
    own.Bind(Forward(dkFocuser, rkIndi, address, "Focuser Simulator", -1, 100));
    own.Bind(Forward(dkFilterWheel, rkIndi, address, "Filter Simulator"));
    // A failed assertion inside Bind does not end this test, and the lines below need all three
    // devices.
    if (HasFatalFailure()) return;

    // A GoTo through our telescope moves the INDI mount; SimRA and SimDec follow it.
    TMountStatus st = own.Status();
    ASSERT_FALSE(std::isnan(st.RA));
    // One hour behind the sidereal time is one hour west of the meridian, so the target is well
    // placed at any time of day. Wrap24 brings a negative result back into range: 0.5 - 1 becomes
    // 23.5.
    const double targetRA = Wrap24(st.SiderealTime - 1.0), targetDec = 30.0;
    {
        TRidAroLockHold hold(own.S, true);
        // A refusal to unpark is ignored; whether the mount can move is decided by the slew and
        // the wait after it.
        try {
            own.S.Mount().Unpark();
        } catch (const EDeviceError&) {
        }
        own.S.Mount().SetTracking(true);
        own.S.Mount().SlewTo(targetRA, targetDec);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            st = own.Status();
            // Compares the right ascensions across the 24 h seam. With a target of 23.999 and a
            // reading of 0.001, the difference plus 12 is -11.998, which wraps to 12.002 and
            // leaves 0.002 h instead of 23.998.
            return !st.Slewing && std::fabs(st.Dec - targetDec) < 0.01 &&
                   std::fabs(Wrap24(st.RA - targetRA + 12) - 12) < 0.01;
        },
        120000))
        << "RA " << st.RA << " Dec " << st.Dec;
    EXPECT_NEAR(SimRA.load(), st.RA, 1e-9);
    EXPECT_NEAR(SimDec.load(), st.Dec, 1e-9);
    EXPECT_TRUE(SimPointingValid());

    // A sync on the real mount leaves SimRA where it was.
    const double before = SimRA.load();
    {
        TRidAroLockHold hold(own.S, true);
        // This sync goes through the wrapper. It shifts the mount by 0.2 h, a hundred times the
        // 2e-3 h that SimRA may change below.
        own.S.Mount().SyncTo(Wrap24(targetRA + 0.2), targetDec + 1.0);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            st = own.Status();
            return std::fabs(st.Dec - (targetDec + 1.0)) < 0.01;
        },
        30000));
    EXPECT_NEAR(SimRA.load(), before, 2e-3) << "tracking moves it a little at most";

    // A status unread for 120 s no longer points the sky.
    gTick.store(1000000);
    SimTickSource.store(&TestTick);
    own.Status();
    gTick.fetch_add(120000);
    EXPECT_FALSE(SimPointingValid());
    SimTickSource.store(nullptr);

    // The focuser: sharp where it stood, and the blur follows it at 100 steps a pixel.
    const int32_t sharp = own.S.SharpFocusPosition();
    EXPECT_GE(sharp, 0);
    EXPECT_NEAR(SimDefocus.load(), 0, 1e-9);
    {
        TRidAroLockHold hold(own.S, true);
        // The starting position is the INDI simulator's own, so the target is relative to it: 300
        // steps / 100 = 3 pixels.
        own.S.Focuser().Move(sharp + 300);
    }
    TFocuserStatus fs;
    ASSERT_TRUE(WaitUntil(
        [&] {
            fs = own.Focus();
            return fs.Position == sharp + 300 && !fs.IsMoving;
        },
        60000))
        << fs.Position;
    EXPECT_NEAR(SimDefocusSigned.load(), 3.0, 1e-9);

    // The wheel: the band follows the names of the slots it turns to.
    const std::vector<std::string> names = own.S.FilterWheel().Names;
    ASSERT_GE(names.size(), 2u);
    // Slot 1 comes first, so that both turns are real movements when the wheel starts at slot 0.
    for (int32_t slot : {1, 0}) {
        {
            TRidAroLockHold hold(own.S, true);
            own.S.FilterWheel().SetPosition(slot);
        }
        ASSERT_TRUE(WaitUntil([&] { return own.WheelAt() == slot; }, 60000)) << slot;
        EXPECT_EQ(SimFilterBand.load(), BandOfFilterName(names[size_t(slot)])) << names[size_t(slot)];
    }

    // indiserver gone: the calls fail within the worker's time-out and the devices stay bound.
    server.Stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(own.Status(), EDeviceError);
    EXPECT_THROW(own.Focus(), EDeviceError);
    // The limit covers both failing calls together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    EXPECT_NE(own.S.ExtMount, nullptr);
    EXPECT_NE(own.S.ExtFocuser, nullptr);
    own.Unbind();
}

} // namespace

namespace {

// Discovery requests to one UDP port of 127.0.0.1.
class TLoopbackTargets : public TDiscoveryTargets {
public:
    explicit TLoopbackTargets(uint16_t APort) : FPort(APort) {}
    TInAddrArray Addresses() override { return {htonl(INADDR_LOOPBACK)}; }
    uint16_t Port() override { return FPort; }

private:
    uint16_t FPort;
};

TEST(RidAroFindDevices, OwnServerSkippedOthersListedOnce) {
    TServerRig own, other;
    ASSERT_TRUE(own.Start());
    ASSERT_TRUE(other.Start());
    // Port 0 gives each responder a free port of its own. A search aimed at one BoundPort()
    // therefore reaches that responder alone and not the system's discovery port.
    TRidAroDiscovery ownResponder(own.Port(), "127.0.0.1", 0), otherResponder(other.Port(), "127.0.0.1", 0);
    ASSERT_TRUE(ownResponder.Ready && otherResponder.Ready);
    std::vector<std::string> list;
    TLoopbackTargets alone(ownResponder.BoundPort());
    FindAlpacaDevices(list, dkMount, rkAlpaca, own.Port(), alone);
    EXPECT_TRUE(list.empty()) << list.front();

    TLoopbackTargets second(otherResponder.BoundPort());
    for (int32_t kind : {int32_t(dkMount), int32_t(dkFocuser), int32_t(dkFilterWheel)}) {
        // The same vector is used in each round, so a size of 1 also shows that the search
        // replaces the entries of the round before.
        FindAlpacaDevices(list, kind, rkAlpaca, own.Port(), second);
        ASSERT_EQ(list.size(), 1u) << kind;
        // An entry consists of address, device number and name, separated by "|". The name is the
        // last part and must not contain another separator.
        const std::string prefix = "127.0.0.1:" + std::to_string(other.Port()) + "|0|";
        EXPECT_EQ(list[0].compare(0, prefix.size(), prefix), 0) << list[0];
        EXPECT_EQ(list[0].find('|', prefix.size()), std::string::npos) << "the name holds no separator";
    }
    // The other server seen as its own: both rules skip it.
    FindAlpacaDevices(list, dkMount, rkAlpaca, other.Port(), second);
    EXPECT_TRUE(list.empty());
    FindAlpacaDevices(list, dkMount, rkAscom, own.Port(), second);
    EXPECT_TRUE(list.empty()) << "no ASCOM drivers on this system";
    FindAlpacaDevices(list, dkMount, rkIndi, own.Port(), second);
    EXPECT_TRUE(list.empty());
    own.Server->Stop();
    other.Server->Stop();
}

} // namespace

namespace {

TEST(RidAroForwardHooks, ConnectedDeviceOrTheReason) {
    TServerRig peer;
    ASSERT_TRUE(peer.Start());
    const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
    // Unlike Forward above, this call waits for the connection itself and either returns a
    // connected device or throws the reason.
    std::unique_ptr<TAstroDevice> d = ConnectForwardedDevice(1, rkAlpaca, address, "0", -1, 0);
    ASSERT_NE(dynamic_cast<TSkyExtFocuser*>(d.get()), nullptr);
    EXPECT_TRUE(d->Connected());
    EXPECT_EQ(static_cast<TSkyExtFocuser&>(*d).SharpPos, 25000);
    d.reset();
    try {
        // A name of blanks counts as missing.
        ConnectForwardedDevice(0, rkIndi, address, " ", -1, 0);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "INDI: the name of the device is missing");
    }
    // Nothing listens there any more once the peer stops: the driver's own message.
    peer.Server->Stop();
    try {
        ConnectForwardedDevice(2, rkAlpaca, address, "0", -1, 0);
        FAIL();
    } catch (const Exception& e) {
        // The driver's wording is not fixed here; it only has to differ from an empty text and
        // from the general message about a device that does not respond.
        EXPECT_STRNE(e.what(), "");
        EXPECT_STRNE(e.what(), "the device does not respond");
    }
}

} // namespace
