// The server's life cycle over real sockets on 127.0.0.1, the lock and the camera's render, and
// the project's own Alpaca client end to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/printf.h>

#include "RidAroDiscovery.h"
#include "RidAroTestSupport.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaDevices.h"
#include "alpaca/uAlpacaDiscovery.h"
#include "uIniFiles.h"

using namespace ridtest;
using namespace std::chrono_literals;

namespace {

// Uses the steady clock, so a change of the system time can't distort a measured duration.
int64_t MsSince(std::chrono::steady_clock::time_point T) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T)
        .count();
}

// A TCP socket listening on an ephemeral port of 127.0.0.1, and its port.
int ListenOnLoopback(uint16_t& Port) {
    // Returns an open descriptor that the caller must close; nothing here ever accepts a
    // connection on it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose one; getsockname then reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    Port = ntohs(a.sin_port);
    return s;
}

// A free port of 127.0.0.1 at the moment of asking.
uint16_t FreePort() {
    // The listener is closed at once and nothing reserves the number, so another process could
    // take it before the caller binds.
    uint16_t port = 0;
    ::close(ListenOnLoopback(port));
    return port;
}

} // namespace

TEST(RidAroServer, StartsOnAnEphemeralPortAndStops) {
    TServerRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Server->LastError;
    // Read only after Start, because the port is chosen when the server binds.
    const uint16_t port = rig.Port();
    EXPECT_NE(port, 0);
    const TRawReply st = HttpGet(port, "/zorvridaro/status");
    EXPECT_EQ(st.Status, 200);
    EXPECT_EQ(st.Header("Connection"), "close");
    EXPECT_EQ(st.Header("Content-Type"), "application/json");
    // The count of 1 includes the status request itself, so no other request may be sent before it
    // in this test. Doubled braces are fmt's escape for a single one.
    EXPECT_EQ(
        st.Body,
        fmt::format("{{\"Server\":\"ZorvRidAro\",\"Port\":{},\"Requests\":1,\"Connected\":false}}", port));
    EXPECT_TRUE(st.Complete);
    const auto t0 = std::chrono::steady_clock::now();
    rig.Server->Stop();
    EXPECT_LT(MsSince(t0), 2000); // one idle tick of 250 ms, far below on an idle machine
    EXPECT_LT(ConnectTo(port), 0);
    // Stopping disconnects the built-in devices; starting again connects them and serves again.
    EXPECT_FALSE(rig.Server->SimMount->Connected());
    ASSERT_TRUE(rig.Start()) << rig.Server->LastError;
    EXPECT_TRUE(rig.Server->SimMount->Connected());
    // The port is asked for again, as the second start may have been given another one.
    EXPECT_EQ(HttpGet(rig.Port(), "/management/apiversions").Status, 200);
}

TEST(RidAroServer, APortThatIsTakenIsRefused) {
    const uint16_t port = FreePort();
    auto control = std::make_shared<TTestCameraControl>();
    TRidAroServer first(port, TestCameraFactory(control));
    first.BindAddress = "127.0.0.1";
    ASSERT_TRUE(first.Start()) << first.LastError;
    TRidAroServer second(port, TestCameraFactory(control));
    second.BindAddress = "127.0.0.1";
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.LastError, fmt::sprintf("port %d is already used (another ZorvRidAro?)", int(port)));
    // A refused server keeps no lock file descriptor, so it can be started once the first has
    // stopped.
    EXPECT_EQ(second.LockFile, -1);
    first.Stop();
    // Stopped, the port and its lock file are free again: the second starts.
    EXPECT_TRUE(second.Start()) << second.LastError;
    second.Stop();

    // A foreign program listening on the port (no lock file) is found by the probe.
    uint16_t held = 0;
    // The kernel completes handshakes for a listening socket up to its backlog, so a connecting
    // probe succeeds although nobody accepts.
    const int foreign = ListenOnLoopback(held);
    TRidAroServer third(held, TestCameraFactory(control));
    EXPECT_FALSE(third.Start());
    EXPECT_EQ(third.LastError, fmt::sprintf("port %d is already used (another ZorvRidAro?)", int(held)));
    // The window and the status line show the reason in the user's language.
    SetLanguage("de");
    // EXPECT rather than ASSERT: after a failure the test must still reach the line that sets the
    // language back, or later tests would see German messages.
    EXPECT_FALSE(third.Start());
    EXPECT_EQ(third.LastError, fmt::sprintf("Port %d ist schon belegt (ein anderer ZorvRidAro?)", int(held)));
    SetLanguage("en");
    ::close(foreign);
}

TEST(RidAroServer, ClientFlagsAndAnyClientConnected) {
    TServerRig rig;
    auto& s = *rig.Server;
    EXPECT_FALSE(s.AnyClientConnected());
    // Dispatch hands the request to the server object directly, so this test needs no Start and no
    // socket.
    Dispatch(s, "PUT", "/api/v1/telescope/0/connected", "Connected=true");
    Dispatch(s, "PUT", "/api/v1/camera/0/connected", "Connected=true");
    EXPECT_TRUE(s.AnyClientConnected());
    Dispatch(s, "PUT", "/api/v1/telescope/0/connected", "Connected=false");
    EXPECT_TRUE(s.AnyClientConnected()); // the camera still is
    // A client's disconnect clears only that client's flag; the built-in mount itself stays
    // connected.
    EXPECT_TRUE(s.SimMount->Connected());
    Dispatch(s, "PUT", "/api/v1/camera/0/connected", "Connected=false");
    EXPECT_FALSE(s.AnyClientConnected());
}

// While one client's image renders (held on the latch), the mount, focuser and wheel answer at
// once and a camera poll waits until the render ends.
TEST(RidAroServer, OtherDevicesAnswerDuringARender) {
    TServerRig rig;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();
    for (const char* d : {"camera", "telescope", "focuser", "filterwheel"})
        ASSERT_EQ(HttpPut(port, std::string("/api/v1/") + d + "/0/connected", "Connected=true").Status, 200);
    // With a duration of 0 the exposure is ready at the first check, so the image request goes
    // straight on to the render.
    HttpPut(port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    // Must be set before the image is requested: the render looks at this flag once, just after it
    // signals RenderEntered.
    rig.Control->HoldRender = true;
    // Runs on its own thread because the request can't return until Release is set below.
    auto image = std::async(std::launch::async, [port] {
        return HttpGet(port, "/api/v1/camera/0/imagearray", "application/imagebytes");
    });
    // From here on the render is known to be in its stretch between the two work hooks, so the
    // requests below really overlap it.
    ASSERT_TRUE(rig.Control->RenderEntered.WaitFor(30000));
    auto poll =
        std::async(std::launch::async, [port] { return HttpGet(port, "/api/v1/camera/0/camerastate"); });
    for (const char* path : {"/api/v1/telescope/0/rightascension", "/api/v1/focuser/0/position",
                             "/api/v1/filterwheel/0/position", "/zorvridaro/status"}) {
        const TRawReply r = HttpGet(port, path);
        EXPECT_EQ(r.Status, 200) << path;
        // The status page isn't an Alpaca reply and has no ErrorNumber, so it is recognised by its
        // server name.
        const bool status = std::string(path) == "/zorvridaro/status";
        EXPECT_NE(r.Body.find(status ? "\"Server\":\"ZorvRidAro\"" : "\"ErrorNumber\":0,"), std::string::npos)
            << path << " " << r.Body;
    }
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
    // The image is still pending, which proves that the replies above came during the render and
    // not after it.
    EXPECT_EQ(image.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(rig.Server->CameraBusy.load());
    rig.Control->Release.Set();
    const TRawReply img = image.get();
    EXPECT_EQ(img.Status, 200);
    // ImageBytes is a 44-byte header followed by two bytes for each sample: 44 + 2 x 64 x 48 =
    // 6188.
    EXPECT_EQ(img.Body.size(), 44u + 2u * 64u * 48u);
    // The held poll is answered after the render and reports camera state 0, which is idle in
    // Alpaca.
    EXPECT_NE(poll.get().Body.find("\"Value\":0"), std::string::npos);
    EXPECT_FALSE(rig.Server->CameraBusy.load());
}

// Stop waits for the connection threads: a held render ends before Stop returns, and nothing
// is left running.
TEST(RidAroServer, StopWaitsForConnections) {
    TServerRig rig;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();
    HttpPut(port, "/api/v1/camera/0/connected", "Connected=true");
    HttpPut(port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    rig.Control->HoldRender = true;
    auto image = std::async(std::launch::async, [port] {
        return HttpGet(port, "/api/v1/camera/0/imagearray", "application/imagebytes");
    });
    ASSERT_TRUE(rig.Control->RenderEntered.WaitFor(30000));
    // Stop blocks while the render is held, so it runs on another thread and this one stays free
    // to release it.
    auto stop = std::async(std::launch::async, [&] { rig.Server->Stop(); });
    // Half a second is two idle ticks of the accept loop, so a Stop still waiting then is waiting
    // for the connection.
    EXPECT_EQ(stop.wait_for(500ms), std::future_status::timeout);
    rig.Control->Release.Set();
    stop.get();
    // The client got a complete reply: Stop let the request finish instead of cutting it off.
    EXPECT_EQ(image.get().Status, 200);
    EXPECT_FALSE(rig.Server->Camera->Connected());
}

// A reader that stops reading keeps only its own send buffers: the next exposure's render takes
// the image back from it and renders into the same frame, instead of a second one beside it.
TEST(RidAroServer, AStalledReaderPinsNoFrame) {
    TServerRig rig;
    // The size has to be set before the camera connects, because Connect copies it into the
    // camera's Info.
    rig.Control->Width = 4000; // 24 MB of ImageBytes, far more than the sockets buffer
    rig.Control->Height = 3000;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();
    HttpPut(port, "/api/v1/camera/0/connected", "Connected=true");
    HttpPut(port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, set before connecting, lets the server's send fill up early and
    // stall.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request =
        "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\nAccept: application/imagebytes\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    char head[256];
    ASSERT_GT(::recv(stalled, head, sizeof head, 0), 0); // the reply began; nothing more is read
    // Kept only as an address to compare later and never dereferenced, as the server owns the
    // frame.
    const TQXFrame* first = nullptr;
    {
        // The lock is held just for reading the pointer; kept longer, it would stand in the way of
        // the requests below.
        TRidAroLockHold hold(*rig.Server, true);
        first = rig.Server->ImageFrame.get();
    }
    ASSERT_NE(first, nullptr);
    // Gives the server time to fill the socket buffers, so that its sender is really stuck when
    // the next exposure starts.
    std::this_thread::sleep_for(200ms);

    HttpPut(port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    const TRawReply next = HttpGet(port, "/api/v1/camera/0/imagearray", "application/imagebytes");
    EXPECT_EQ(next.Status, 200);
    EXPECT_EQ(next.Body.size(), 44u + 2u * 4000u * 3000u);
    // One render for each exposure: the stalled request and the new one.
    EXPECT_EQ(rig.Control->Renders.load(), 2);
    {
        TRidAroLockHold hold(*rig.Server, true);
        EXPECT_EQ(rig.Server->ImageFrame.get(), first) << "the stalled reader kept the first frame";
    }
    ::close(stalled);
}

TEST(RidAroServer, ProjectClientEndToEnd) {
    TServerRig rig;
    // Width and height differ, so exchanged axes would fail the size checks.
    rig.Control->Width = 40;
    rig.Control->Height = 30;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();

    EXPECT_EQ(AlpacaServerName("127.0.0.1", port), "ZorvRidAro");
    TAlpacaDeviceInfoArray devices;
    AlpacaConfiguredDevices(devices, "127.0.0.1", port, "Telescope");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].DeviceName, "ZorvRidAro Mount");
    EXPECT_EQ(devices[0].UniqueID, "8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c002");
    AlpacaConfiguredDevices(devices, "127.0.0.1", port, "");
    EXPECT_EQ(devices.size(), 4u);

    TAlpacaCamera cam("127.0.0.1", port, 0);
    cam.Connect();
    EXPECT_EQ(cam.Info.Width, 40);
    EXPECT_EQ(cam.Info.SensorName, "TEST-1");
    EXPECT_EQ(cam.Caps.MaxBinX, 4);
    cam.StartExposure(0.01, true);
    // Waits at most about 5 s for an exposure of 0.01 s, so a camera that never gets ready fails
    // the test instead of hanging it.
    for (int i = 0; i < 500 && !cam.ImageReady(); ++i)
        std::this_thread::sleep_for(10ms);
    TQXFrame frame;
    cam.DownloadFrame(frame);
    ASSERT_EQ(frame.Width, 40);
    ASSERT_EQ(frame.Height, 30);
    // Shows that the binary transfer was used and the client didn't fall back to JSON.
    EXPECT_TRUE(cam.ImageInfo.UsedImageBytes);
    // Each sample depends on its column and row in different ways, so a transposed image is
    // caught: (1, 2) holds 31 + 2018 + 7 = 2056, but (2, 1) holds 62 + 1009 + 7 = 1078.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(frame.Row(y)[x], KnownSample(x, y)) << x << "," << y;
    cam.Disconnect();
    EXPECT_FALSE(rig.Server->Camera->Connected());

    TAlpacaMount mount("127.0.0.1", port, 0);
    mount.Connect();
    EXPECT_TRUE(rig.Server->MountConnected);
    TMountStatus st;
    mount.GetStatus(st);
    // A freshly connected mount is parked at the pole, so it has to be unparked before the slew
    // below.
    EXPECT_DOUBLE_EQ(st.Dec, 90);
    EXPECT_TRUE(st.AtPark);
    EXPECT_DOUBLE_EQ(mount.Caps.SiteLatitude, 50);
    mount.Unpark();
    mount.SlewTo(2, 10);
    mount.GetStatus(st);
    // The target at Dec 10 is 80 degrees away from the park position, so the slew is still running
    // when the status is read.
    EXPECT_TRUE(st.Slewing);
    mount.AbortSlew();

    TAlpacaFocuser focuser("127.0.0.1", port, 0);
    focuser.Connect();
    EXPECT_TRUE(focuser.Absolute);
    EXPECT_EQ(focuser.MaxStep, 50000);
    focuser.MoveTo(26000);
    TFocuserStatus fs;
    focuser.GetStatus(fs);
    // Either state is right, depending on how much time passed since the move was ordered.
    EXPECT_TRUE(fs.IsMoving || fs.Position == 26000);

    TAlpacaFilterWheel wheel("127.0.0.1", port, 0);
    wheel.Connect();
    EXPECT_EQ(wheel.Names, (std::vector<std::string>{"L", "R", "G", "B", "Ha"}));
    EXPECT_EQ(wheel.FocusOffsets, (std::vector<int32_t>{0, 30, 15, -20, 60}));
    wheel.SetPosition(1);
    int32_t slot = wheel.GetPosition();
    // Alpaca reports -1 while the wheel turns. Slots count from 0, so 1 is the second filter, "R".
    EXPECT_TRUE(slot == -1 || slot == 1) << slot; // moving for 600 ms
    for (int i = 0; i < 1000 && slot != 1; ++i) {
        std::this_thread::sleep_for(10ms);
        slot = wheel.GetPosition();
    }
    EXPECT_EQ(slot, 1);
}

namespace {
// Points the discovery client at one loopback address and a chosen port, so its requests reach the
// test's responder and not the local network. The address is handed over in network byte order.
class TLoopbackTargets : public TDiscoveryTargets {
public:
    explicit TLoopbackTargets(uint16_t APort) : FPort(APort) {}
    TInAddrArray Addresses() override { return {htonl(INADDR_LOOPBACK)}; }
    uint16_t Port() override { return FPort; }

private:
    uint16_t FPort;
};

// One datagram to the responder; the reply or "" after the time-out.
std::string AskResponder(uint16_t UdpPort, const std::string& Text, int WaitMs) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 and 300000, 5000 becomes 5
    // and 0. Without the time-out an unanswered request would block in recv for good.
    timeval tv{WaitMs / 1000, (WaitMs % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(UdpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[256];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ::close(s);
    // A time-out makes recv return -1, and an empty datagram gives 0; both come back as "".
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}
} // namespace

TEST(RidAroDiscovery, AnswersTheRequestWordOnLoopback) {
    // UDP port 0 takes any free port, so a responder already running on the machine doesn't
    // disturb the test. 11111 is only the number to announce; no server listens there in this
    // test.
    TRidAroDiscovery responder(11111, "127.0.0.1", 0);
    ASSERT_TRUE(responder.Ready);
    const uint16_t udp = responder.BoundPort();
    struct Case {
        const char* text;
        bool answered;
    };
    // The word must stand at the very start, in upper or lower case, and may be followed by more
    // text. A leading blank or a missing last character gets no answer. Those cases wait out their
    // full 300 ms, while 5000 is only an upper bound for the others.
    for (const Case& c : {Case{"alpacadiscovery1", true}, Case{"ALPACADISCOVERY1", true},
                          Case{"AlpacaDiscovery1 and more", true}, Case{" alpacadiscovery1", false},
                          Case{"alpacadiscovery", false}, Case{"xalpacadiscovery1", false}})
        EXPECT_EQ(AskResponder(udp, c.text, c.answered ? 5000 : 300),
                  c.answered ? "{\"AlpacaPort\":11111}" : "")
            << c.text;
    // Three of the six cases are answered. The count is checked before the discovery client below
    // sends requests of its own.
    EXPECT_EQ(responder.Answers.load(), 3);

    // The project's discovery client finds it through its address seam.
    TLoopbackTargets targets(udp);
    TAlpacaServerArray servers;
    AlpacaDiscover(servers, 1500, targets);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].Address, "127.0.0.1");
    EXPECT_EQ(servers[0].Port, 11111);
}

TEST(RidAroDiscovery, NotReadyWhenThePortIsHeldWithoutSharing) {
    // The holder sets no address or port reuse option, so a second bind to the same address and
    // port fails, and the responder reports this through Ready.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &l);
    TRidAroDiscovery responder(1234, "127.0.0.1", ntohs(a.sin_port));
    EXPECT_FALSE(responder.Ready);
    ::close(holder);
}

// Clients arriving without a pause leave the accept loop no idle tick; Stop still ends it.
TEST(RidAroServer, StopsUnderAConstantStreamOfClients) {
    TServerRig rig;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();
    std::atomic<bool> run{true};
    std::vector<std::thread> clients;
    // Replies are ignored, because requests fail once the server has stopped and the threads keep
    // asking until run is cleared.
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            while (run.load())
                HttpGet(port, "/zorvridaro/status");
        });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    rig.Server->Stop();
    // EXPECT rather than ASSERT: returning here would destroy threads that are still joinable,
    // which ends the program.
    EXPECT_LT(MsSince(t0), 10000);
    // Cleared only after Stop has returned, so the stream lasts through the whole stop, and before
    // the joins, which would otherwise never finish.
    run = false;
    for (auto& t : clients)
        t.join();
    // Guards against a hollow pass: the clients did reach the server before it stopped.
    EXPECT_GT(rig.Server->Requests.load(), 0);
}
