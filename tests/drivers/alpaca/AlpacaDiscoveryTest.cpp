// Alpaca discovery (loopback only, or in a network namespace of the test's own) and the
// management API.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "AlpacaTestServer.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaClient.h"
#include "alpaca/uAlpacaDiscovery.h"

using nlohmann::json;
using zorvtest::TAlpacaTestServer;
using zorvtest::TDiscoveryResponder;

namespace {

// Loopback only, to the responder's own port.
class TLoopbackTargets : public TDiscoveryTargets {
public:
    // Copies is how often the same address is listed, and so how many requests the responder gets.
    TLoopbackTargets(int Port, int Copies) : FPort(uint16_t(Port)), FCopies(Copies) {}
    // Addresses are in network byte order, the port is in host order. The parentheses matter: they
    // ask for FCopies equal entries, where braces would list the two values as elements.
    TInAddrArray Addresses() override { return TInAddrArray(size_t(FCopies), htonl(INADDR_LOOPBACK)); }
    uint16_t Port() override { return FPort; }

private:
    uint16_t FPort;
    int FCopies;
};

// Text must be a valid dotted IPv4 address. The result is in network byte order, like the
// addresses the discovery code works with.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

} // namespace

TEST(AlpacaDiscovery, RepliesAreValidatedAndListedOnce) {
    // Five replies must be dropped: no JSON, no object, a port below 1, a port above 65535 and a
    // port given as text. The last two are good.
    TDiscoveryResponder responder({"not json", "[1,2]", "{\"AlpacaPort\":0}", "{\"AlpacaPort\":70000}",
                                   "{\"AlpacaPort\":\"32245\"}", "{\"AlpacaPort\":32245}", "{\"AlpacaPort\":11111}"});
    // Reached twice, as a server is through two interfaces: it answers twice.
    TLoopbackTargets targets(responder.Port(), 2);
    // The old entry must be gone afterwards, as the list is replaced and not added to.
    TAlpacaServerArray servers{{"stale", 1}};
    AlpacaDiscover(servers, 400, targets);
    // Two requests bring the good replies twice, four in all, yet each server is listed once, in
    // order of arrival.
    EXPECT_EQ(responder.Received(), 2);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].Address, "127.0.0.1");
    EXPECT_EQ(servers[0].Port, 32245);
    EXPECT_EQ(servers[1].Port, 11111);

    TDiscoveryResponder silent({});
    TLoopbackTargets none(silent.Port(), 1);
    const int64_t t0 = TickCount64();
    AlpacaDiscover(servers, 250, none);
    EXPECT_TRUE(servers.empty());
    // Discovery cannot know how many servers will answer, so it waits the full time even when none
    // does.
    EXPECT_GE(TickCount64() - t0, 250);
}

TEST(AlpacaDiscovery, BroadcastAddressOfEveryInterface) {
    const std::vector<TInterfaceAddress> rows = {
        {Ip("192.168.1.10"), Ip("255.255.255.0")}, {Ip("127.0.0.1"), Ip("255.0.0.0")},
        {Ip("10.1.2.3"), Ip("255.0.0.0")},         {Ip("192.168.1.20"), Ip("255.255.255.0")},
        {Ip("172.16.0.1"), Ip("0.0.0.0")},         {Ip("172.16.0.2"), Ip("255.255.255.255")},
        {0, Ip("255.255.0.0")},
    };
    TInAddrArray out{123};
    BroadcastAddressesOf(rows, out);
    EXPECT_EQ(out, (TInAddrArray{Ip("192.168.1.255"), Ip("10.255.255.255")}));
}

// In a network namespace of its own, with only loopback up, the system's targets (limited
// broadcast, interface broadcasts, 127.0.0.1) find a server on the machine without a network.
TEST(AlpacaDiscovery, FindsALocalServerWithoutANetwork) {
    // The test runs in two processes. The parent, below this block, starts this same program in a
    // new namespace with the variable set, and that child does the actual check here.
    if (std::getenv("ZORV_ALPACA_NETNS_CHILD")) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        // Loopback starts out down in a new namespace. The flags are read first so that only
        // IFF_UP is added to them.
        ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
        ::close(fd);
        // The real discovery port is free in a namespace of our own.
        const int rs = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kAlpacaDiscoveryPort);
        // Bound before the search begins, so a request that arrives before the thread runs waits
        // in the socket's queue.
        ASSERT_EQ(::bind(rs, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::thread answer([rs] {
            char buf[64];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(rs, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // The discovery request is 16 bytes long. The reply's 20 bytes leave out the
            // terminating null.
            if (n == 16) ::sendto(rs, "{\"AlpacaPort\":32245}", 20, 0, reinterpret_cast<sockaddr*>(&from), fl);
        });
        TAlpacaServerArray servers;
        // Without a targets argument the system's own addresses and the standard port are used,
        // which is the point of this test.
        AlpacaDiscover(servers, 400);
        // The thread reads from rs, so it must end before the socket is closed.
        answer.join();
        ::close(rs);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].Address, "127.0.0.1");
        EXPECT_EQ(servers[0].Port, 32245);
        // Going on would make the child start another child.
        return;
    }
    ZORV_REQUIRE_PROGRAM("/usr/bin/unshare");
    // Resolved here because the link names whichever program reads it: passed on as it is, env
    // would find itself.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // -r makes the user root inside the namespace, which raising the interface requires, and -n
    // gives it a network of its own. The filter repeats this test's name and must be changed along
    // with it.
    const auto r = zorvtest::RunProgram({"/usr/bin/unshare", "-rn", "/usr/bin/env", "ZORV_ALPACA_NETNS_CHILD=1", self,
                                         "--gtest_filter=AlpacaDiscovery.FindsALocalServerWithoutANetwork"});
    // Where user namespaces are forbidden the test is skipped, unless the run demands that such
    // outside programs work.
    if (r.output.find("unshare failed") != std::string::npos && !zorvtest::OraclesRequired())
        GTEST_SKIP() << "no user namespaces here: " << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // An exit code of 0 also results when the filter matches nothing; this line proves that the
    // one test ran.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(AlpacaManagement, ConfiguredDevicesAndServerName) {
    TAlpacaTestServer s;
    s.SetValue("/management/v1/description", json{{"ServerName", "ZorvRidAro"}, {"Manufacturer", "Zorv"}});
    // The type is spelled in three ways to show that the filter ignores case, and the final 42 is
    // no object and must be dropped.
    s.SetValue("/management/v1/configureddevices",
               json::array({json{{"DeviceName", "Sky camera"}, {"DeviceType", "camera"}, {"DeviceNumber", 0},
                                 {"UniqueID", "u1"}},
                            json{{"DeviceName", "Mount"}, {"DeviceType", "Telescope"}, {"DeviceNumber", 0}},
                            json{{"DeviceName", "Second"}, {"DeviceType", "CAMERA"}, {"DeviceNumber", 1}}, 42}));
    EXPECT_EQ(AlpacaServerName("127.0.0.1", s.Port()), "ZorvRidAro");
    TAlpacaDeviceInfoArray devs;
    // An empty type means no filter: three of the four entries remain.
    AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), "");
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_EQ(devs[1].DeviceType, "Telescope");
    EXPECT_EQ(devs[1].UniqueID, "");
    AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), "Camera");
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0].Host, "127.0.0.1");
    EXPECT_EQ(devs[0].Port, s.Port());
    EXPECT_EQ(devs[0].ServerName, "ZorvRidAro");
    EXPECT_EQ(devs[0].DeviceName, "Sky camera");
    EXPECT_EQ(devs[0].UniqueID, "u1");
    EXPECT_EQ(devs[1].DeviceNumber, 1);
    EXPECT_EQ(s.RequestsOf("configureddevices").back().Accept, "application/json");

    // A null list counts as no devices, not as an error.
    s.SetValue("/management/v1/configureddevices", nullptr);
    AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), "");
    EXPECT_TRUE(devs.empty());
}

TEST(AlpacaManagement, FailuresOfTheDeviceListReachTheCaller) {
    TAlpacaTestServer s;
    TAlpacaDeviceInfoArray devs;
    s.SetHttpStatus("/management/v1/description", 500, "oops");
    EXPECT_EQ(AlpacaServerName("127.0.0.1", s.Port()), ""); // the name alone never fails
    s.SetHttpStatus("/management/v1/configureddevices", 500, "oops");
    EXPECT_THROW(AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), ""), EAlpacaError);
    s.SetRaw("/management/v1/configureddevices", "{\"Value\":[", "application/json");
    EXPECT_THROW(AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), ""), EAlpacaError);
    // A reply beyond 1 MiB is not read to its end.
    s.SetRaw("/management/v1/configureddevices", "{\"Value\":\"" + std::string(2 << 20, 'a') + "\"}",
             "application/json");
    // The text is 2 MiB, twice the limit, and complete JSON, so its size alone is the reason for
    // the refusal.
    try {
        AlpacaConfiguredDevices(devs, "127.0.0.1", s.Port(), "");
        ADD_FAILURE() << "no error";
    } catch (const EAlpacaError& e) {
        EXPECT_NE(std::string(e.what()).find("reply larger than 1048576 bytes"), std::string::npos) << e.what();
    }
}
