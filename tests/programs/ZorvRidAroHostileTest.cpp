// ZorvRidAro as an outside process against clients that send what a careful client would not:
// numbers that are not numbers, region values at the integer limit, a client that polls only
// the camera state, connections that never finish their request, readers that stop reading and
// a forwarded device that stops answering. The program runs hidden with its own settings folder
// and a free port of the loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../ridaro/app/RidAroFreePort.h"
#include "RidAroProcess.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaClient.h"

namespace fs = std::filesystem;
using namespace ridproc;

namespace {

const std::string kSimulator = SimulatorPath();

// One request on a fresh connection; the JSON reply (empty when it is not JSON).
nlohmann::json Call(uint16_t Port, const std::string& Method, const std::string& Target,
                    const std::string& Form = "", int32_t* HttpStatus = nullptr,
                    int32_t IoTimeoutMs = 30000) {
    TAlpacaHttp http("127.0.0.1", Port);
    http.SetConnectTimeoutMs(5000);
    http.SetIoTimeoutMs(IoTimeoutMs);
    TAlpacaReply reply;
    TAlpacaBody body;
    http.Exchange(Method, Target, "application/json",
                  Method == "PUT" ? "application/x-www-form-urlencoded" : "", Form, reply, body);
    if (HttpStatus) *HttpStatus = reply.Status;
    try {
        return nlohmann::json::parse(std::string(body.Bytes(), body.Size));
    } catch (const std::exception&) {
        return {};
    }
}

nlohmann::json Put(uint16_t Port, const std::string& Device, const std::string& Member,
                   const std::string& Form) {
    return Call(Port, "PUT", "/api/v1/" + Device + "/0/" + Member,
                Form + "&ClientID=1&ClientTransactionID=2");
}

nlohmann::json Get(uint16_t Port, const std::string& Device, const std::string& Member,
                   const std::string& Query = "") {
    return Call(Port, "GET", "/api/v1/" + Device + "/0/" + Member + "?ClientID=1" + Query);
}

// A connected socket of the loopback address, -1 when nothing accepts.
int ConnectLoopback(uint16_t Port, int ReceiveBuffer = 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ReceiveBuffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void SendText(int Socket, const std::string& Text) {
    ASSERT_EQ(::send(Socket, Text.data(), Text.size(), MSG_NOSIGNAL), ssize_t(Text.size()));
}

class ZorvRidAroHostileGui : public ::testing::Test {
protected:
    void SetUp() override {
        ZORV_REQUIRE_PROGRAM(kSimulator);
        Port = FreeLoopbackPort();
        fs::create_directories(Tmp.path() / "cfg");
    }
    // Settings of the simulator: its port on the loopback address, a sensor of the given size,
    // no preview of its own and Extra lines appended.
    void WriteConfig(int32_t Width = 640, int32_t Height = 480, const std::string& Extra = "") {
        zorvtest::WriteFileBytes(
            Tmp.file("cfg/ZorvRidAro.cfg"),
            "[Server]\nPort=" + std::to_string(Port) +
                "\nBindAddress=127.0.0.1\nIdleMinutes=0\n[Camera]\nWidth=" + std::to_string(Width) +
                "\nHeight=" + std::to_string(Height) + "\n[View]\nPreview=0\n" + Extra);
    }
    std::unique_ptr<TSimProcess> Start(const std::string& Name = "sim") {
        auto p = std::make_unique<TSimProcess>(Tmp.path(), std::vector<std::string>{"--hidden"}, Name);
        EXPECT_TRUE(WaitUntilServing(*p, Port)) << p->Output();
        return p;
    }
    zorvtest::TempDir Tmp;
    uint16_t Port = 0;
};

} // namespace

TEST_F(ZorvRidAroHostileGui, NumbersThatAreNotFiniteOrOutsideTheSkyAreRefusedByName) {
    WriteConfig();
    auto sim = Start();
    ASSERT_EQ(Put(Port, "telescope", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "telescope", "unpark", "").value("ErrorNumber", -1), 0);
    struct TCase {
        const char* Member;
        const char* Form;
        const char* Name; // the parameter the answer must name
    };
    const TCase cases[] = {
        {"synctocoordinates", "RightAscension=nan&Declination=10", "RightAscension"},
        {"synctocoordinates", "RightAscension=5&Declination=inf", "Declination"},
        {"synctocoordinates", "RightAscension=-inf&Declination=10", "RightAscension"},
        {"synctocoordinates", "RightAscension=24.5&Declination=10", "RightAscension"},
        {"synctocoordinates", "RightAscension=5&Declination=-90.5", "Declination"},
        {"slewtocoordinatesasync", "RightAscension=NaN&Declination=10", "RightAscension"},
        {"slewtocoordinates", "RightAscension=5&Declination=1e999", "Declination"},
        {"slewtocoordinatesasync", "RightAscension=5&Declination=95", "Declination"},
        {"moveaxis", "Axis=0&Rate=nan", "Rate"},
    };
    for (const TCase& c : cases) {
        const nlohmann::json r = Put(Port, "telescope", c.Member, c.Form);
        EXPECT_EQ(r.value("ErrorNumber", -1), 0x401) << c.Member << " " << c.Form;
        EXPECT_NE(r.value("ErrorMessage", std::string()).find(c.Name), std::string::npos)
            << c.Member << " " << c.Form << ": " << r.dump();
    }
    const nlohmann::json dec = Get(Port, "telescope", "declination");
    EXPECT_EQ(dec.value("ErrorNumber", -1), 0) << dec.dump();
    ASSERT_TRUE(dec.contains("Value"));
    EXPECT_TRUE(std::isfinite(dec["Value"].get<double>()));
    EXPECT_FALSE(Get(Port, "telescope", "slewing").value("Value", true));
    // Limits themselves are coordinates of the sky.
    EXPECT_EQ(Put(Port, "telescope", "synctocoordinates", "RightAscension=24&Declination=-90")
                  .value("ErrorNumber", -1),
              0);

    ASSERT_EQ(Put(Port, "camera", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    const nlohmann::json t = Put(Port, "camera", "setccdtemperature", "SetCCDTemperature=inf");
    EXPECT_EQ(t.value("ErrorNumber", -1), 0x401) << t.dump();
    EXPECT_NE(t.value("ErrorMessage", std::string()).find("SetCCDTemperature"), std::string::npos);
}

TEST_F(ZorvRidAroHostileGui, RegionValuesAtTheIntegerLimitStayInsideTheSensor) {
    WriteConfig(640, 480);
    auto sim = Start();
    ASSERT_EQ(Put(Port, "camera", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "camera", "numx", "NumX=100").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "camera", "numy", "NumY=50").value("ErrorNumber", -1), 0);
    EXPECT_EQ(Put(Port, "camera", "starty", "StartY=2147483647").value("ErrorNumber", -1), 0);
    EXPECT_EQ(Put(Port, "camera", "startx", "StartX=2147483647").value("ErrorNumber", -1), 0);
    EXPECT_EQ(Get(Port, "camera", "starty").value("Value", -1), 480 - 50);
    EXPECT_EQ(Get(Port, "camera", "startx").value("Value", -1), 640 - 100);
}

TEST_F(ZorvRidAroHostileGui, CameraStateAloneShowsTheExposureEnd) {
    WriteConfig();
    auto sim = Start();
    ASSERT_EQ(Put(Port, "camera", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "camera", "startexposure", "Duration=0.3&Light=true").value("ErrorNumber", -1), 0);
    // Only the state is asked, as a client that waits on CameraState alone does.
    int32_t state = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            state = Get(Port, "camera", "camerastate").value("Value", -1);
            return state == 0;
        },
        std::chrono::seconds(30)))
        << "camerastate " << state;
    EXPECT_TRUE(Get(Port, "camera", "imageready").value("Value", false));
}

TEST_F(ZorvRidAroHostileGui, QuitEndsSoonWhileAReaderStopsReading) {
    WriteConfig(4000, 3000); // 24 MB of ImageBytes: the reply cannot fit into the socket buffers
    auto sim = Start();
    ASSERT_EQ(Put(Port, "camera", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "camera", "startexposure", "Duration=0.01&Light=true").value("ErrorNumber", -1), 0);
    ASSERT_TRUE(WaitFor([&] { return Get(Port, "camera", "imageready").value("Value", false); }));
    const int reader = ConnectLoopback(Port, 4096);
    ASSERT_GE(reader, 0);
    const timeval wait{60, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SendText(reader,
             "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\nAccept: application/imagebytes\r\n\r\n");
    char first[64];
    ASSERT_GT(::recv(reader, first, sizeof first, 0), 0); // the reply began; nothing more is read
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = Clock::now();
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--quit"}), 0);
    EXPECT_EQ(sim->Wait(std::chrono::seconds(10)), 0) << "the stalled reader kept the simulator running";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ::close(reader);
}

TEST_F(ZorvRidAroHostileGui, HalfSentRequestsDoNotStarveTheOthers) {
    WriteConfig();
    auto sim = Start();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int s = ConnectLoopback(Port);
        if (s < 0) break;
        SendText(s, "GET /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n");
        idle.push_back(s);
    }
    EXPECT_EQ(idle.size(), 300u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int round = 0; round < 3; ++round) {
        int32_t status = 0;
        EXPECT_FALSE(Call(Port, "GET", "/zorvridaro/status", "", &status).empty());
        EXPECT_EQ(status, 200) << "command channel, round " << round;
        Call(Port, "GET", "/api/v1/camera/0/connected?ClientID=1", "", &status);
        EXPECT_EQ(status, 200) << "camera, round " << round;
    }
    for (int s : idle)
        ::close(s);
}

// The real mount is a second simulator, stopped with SIGSTOP once the first one forwards to it:
// a telescope request then waits for the real mount, but camera, wheel and command-channel
// requests sent meanwhile are answered at once.
TEST_F(ZorvRidAroHostileGui, AStoppedForwardedMountHoldsUpOnlyItsOwnRequests) {
    const uint16_t realPort = FreeLoopbackPort();
    zorvtest::TempDir realRoot;
    fs::create_directories(realRoot.path() / "cfg");
    zorvtest::WriteFileBytes(realRoot.file("cfg/ZorvRidAro.cfg"),
                             "[Server]\nPort=" + std::to_string(realPort) +
                                 "\nBindAddress=127.0.0.1\nIdleMinutes=0\n[View]\nPreview=0\n");
    TSimProcess real(realRoot.path(), {"--hidden"}, "real");
    ASSERT_TRUE(WaitUntilServing(real, realPort)) << real.Output();

    WriteConfig(640, 480,
                "[Mount]\nKind=1\nAddress=127.0.0.1:" + std::to_string(realPort) +
                    "\nDevice=0\nConnectAtStart=1\n");
    auto sim = Start();
    ASSERT_EQ(Put(Port, "telescope", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_TRUE(WaitFor([&] {
        return Get(Port, "telescope", "description").value("Value", std::string()).find("real mount") !=
               std::string::npos;
    })) << "the real mount was not bound";
    ASSERT_EQ(Get(Port, "telescope", "rightascension").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "camera", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "filterwheel", "connected", "Connected=true").value("ErrorNumber", -1), 0);

    ASSERT_EQ(::kill(real.Pid(), SIGSTOP), 0);
    std::thread telescope([&] { Get(Port, "telescope", "rightascension"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto timed = [&](const std::function<void()>& Request) {
        const auto t0 = Clock::now();
        Request();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    EXPECT_LT(timed([&] { EXPECT_EQ(Get(Port, "camera", "camerastate").value("ErrorNumber", -1), 0); }),
              5000);
    EXPECT_LT(timed([&] { EXPECT_EQ(Get(Port, "filterwheel", "position").value("ErrorNumber", -1), 0); }),
              5000);
    EXPECT_LT(timed([&] { EXPECT_FALSE(Status(Port).empty()); }), 5000);
    ::kill(real.Pid(), SIGCONT);
    telescope.join();
}

// What the mount advertises bounds what it takes: a rate beyond "axisrates", a negative or
// endless guide pulse and a path without a member are refused by name; a rate at the advertised
// maximum moves the mount, which reports slewing until the axis stops.
TEST_F(ZorvRidAroHostileGui, ValuesOutsideWhatTheMountAdvertisesAreRefused) {
    WriteConfig();
    auto sim = Start();
    ASSERT_EQ(Put(Port, "telescope", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "telescope", "unpark", "").value("ErrorNumber", -1), 0);
    const nlohmann::json rates = Get(Port, "telescope", "axisrates", "&Axis=0");
    ASSERT_EQ(rates.value("ErrorNumber", -1), 0) << rates.dump();
    const std::string maximum = rates["Value"][0]["Maximum"].dump();
    struct TCase {
        std::string Member, Form;
        int32_t Error;
        const char* Name; // the parameter a refusal names
    };
    const TCase cases[] = {
        {"moveaxis", "Axis=0&Rate=1e308", 0x401, "Rate"},
        {"moveaxis", "Axis=1&Rate=-3.1", 0x401, "Rate"},
        {"pulseguide", "Direction=0&Duration=-1", 0x401, "Duration"},
        {"pulseguide", "Direction=2&Duration=2147483647", 0x401, "Duration"},
        {"pulseguide", "Direction=2&Duration=200", 0, ""},
        {"moveaxis", "Axis=0&Rate=-" + maximum, 0, ""},
    };
    for (const TCase& c : cases) {
        const nlohmann::json r = Put(Port, "telescope", c.Member, c.Form);
        EXPECT_EQ(r.value("ErrorNumber", -1), c.Error) << c.Member << " " << c.Form << ": " << r.dump();
        if (c.Error != 0) {
            EXPECT_NE(r.value("ErrorMessage", std::string()).find(c.Name), std::string::npos) << r.dump();
        }
    }
    EXPECT_TRUE(Get(Port, "telescope", "slewing").value("Value", false)) << "moving at 720x is slewing";
    ASSERT_EQ(Put(Port, "telescope", "moveaxis", "Axis=0&Rate=0").value("ErrorNumber", -1), 0);
    EXPECT_FALSE(Get(Port, "telescope", "slewing").value("Value", true));
    EXPECT_TRUE(WaitFor([&] { return !Get(Port, "telescope", "ispulseguiding").value("Value", true); },
                        std::chrono::seconds(30)));
    int32_t status = 0;
    Call(Port, "GET", "/api/v1/telescope/0/?ClientID=1", "", &status);
    EXPECT_EQ(status, 404) << "a path without a member";
}

// With temperature compensation on, a focuser at rest is at rest: a client that waits for the
// end of a move between reads of the position is not kept waiting for ever.
TEST_F(ZorvRidAroHostileGui, ACompensatingFocuserAtRestDoesNotReportMoving) {
    WriteConfig();
    auto sim = Start();
    ASSERT_EQ(Put(Port, "focuser", "connected", "Connected=true").value("ErrorNumber", -1), 0);
    ASSERT_EQ(Put(Port, "focuser", "tempcomp", "TempComp=true").value("ErrorNumber", -1), 0);
    int moving = 0;
    for (int i = 0; i < 30; ++i) {
        if (Get(Port, "focuser", "ismoving").value("Value", true)) ++moving;
        EXPECT_EQ(Get(Port, "focuser", "position").value("ErrorNumber", -1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(moving, 0);
}
