// Tests that need a second address and the real discovery port: each runs this program again in
// a network namespace of its own (unshare -rn) with loopback up and 10.250.0.1/24 on it, so
// nothing reaches a real interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "RidAroDiscovery.h"
#include "RidAroNetns.h"
#include "RidAroTestSupport.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaDiscovery.h"

using namespace ridtest;

namespace {

// Every reply that arrives within WaitMs to one datagram sent from the second address.
std::vector<std::string> Ask(const std::string& To, const std::string& Text, int WaitMs) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    timeval tv{WaitMs / 1000, (WaitMs % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kSecondAddress, &from.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(TRidAroDiscovery::kDiscoveryPort);
    ::inet_pton(AF_INET, To.c_str(), &a.sin_addr);
    ::sendto(s, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::string> replies;
    char buf[256];
    for (;;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        replies.emplace_back(buf, size_t(n));
    }
    ::close(s);
    return replies;
}

} // namespace

TEST(RidAroNamespace, CommandChannelIsLoopbackOnly) {
    if (!InNamespace()) return RunInNamespace("RidAroNamespace.CommandChannelIsLoopbackOnly");
    TServerRig rig(false, ""); // every address of the namespace
    ASSERT_TRUE(rig.Start()) << rig.Server->LastError;
    const uint16_t port = rig.Port();
    const std::string put = "PUT /zorvridaro/quit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    TRawReply r = RawExchange(port, put, kSecondAddress, kSecondAddress);
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "{\"Value\":false}");
    r = RawExchange(port, "PUT /zorvridaro/setup HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kSecondAddress,
                    kSecondAddress);
    EXPECT_EQ(r.Status, 403);
    EXPECT_FALSE(rig.Server->QuitRequested.load());
    EXPECT_EQ(rig.Server->WindowRequest.load(), 0);
    // Devices and the status answer from there.
    EXPECT_EQ(
        RawExchange(port, "GET /zorvridaro/status HTTP/1.1\r\n\r\n", kSecondAddress, kSecondAddress).Status,
        200);
    EXPECT_EQ(RawExchange(port, "GET /api/v1/camera/0/name HTTP/1.1\r\n\r\n", kSecondAddress, kSecondAddress)
                  .Status,
              200);
    // From loopback the same command acts.
    EXPECT_EQ(RawExchange(port, put).Status, 200);
    EXPECT_TRUE(rig.Server->QuitRequested.load());

    // Bound to 127.0.0.1 the server is out of reach of the other address.
    TServerRig local(false, "127.0.0.1");
    ASSERT_TRUE(local.Start());
    EXPECT_LT(ConnectTo(local.Port(), kSecondAddress, kSecondAddress), 0);
    EXPECT_EQ(HttpGet(local.Port(), "/zorvridaro/status").Status, 200);
}

TEST(RidAroNamespace, TwoRespondersShareTheDiscoveryPort) {
    if (!InNamespace()) return RunInNamespace("RidAroNamespace.TwoRespondersShareTheDiscoveryPort");
    TRidAroDiscovery a(11111), b(22222);
    ASSERT_TRUE(a.Ready);
    ASSERT_TRUE(b.Ready);
    EXPECT_EQ(a.BoundPort(), 32227);
    // The directed broadcast of the second address reaches both; a unicast only one.
    std::vector<std::string> replies = Ask(kSecondBroadcast, "alpacadiscovery1", 1500);
    std::set<std::string> got(replies.begin(), replies.end());
    EXPECT_EQ(got, (std::set<std::string>{"{\"AlpacaPort\":11111}", "{\"AlpacaPort\":22222}"}));
    EXPECT_EQ(Ask(kSecondAddress, "alpacadiscovery1", 1500).size(), 1u);
    // The project's client with the system's targets finds both servers.
    TAlpacaServerArray servers;
    AlpacaDiscover(servers, 1500);
    std::set<int32_t> ports;
    for (const auto& s : servers)
        ports.insert(s.Port);
    EXPECT_EQ(ports, (std::set<int32_t>{11111, 22222}));
}

TEST(RidAroNamespace, NotReadyWhenTheDiscoveryPortIsHeld) {
    if (!InNamespace()) return RunInNamespace("RidAroNamespace.NotReadyWhenTheDiscoveryPortIsHeld");
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0); // no address reuse
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(TRidAroDiscovery::kDiscoveryPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    TRidAroDiscovery responder(32245);
    EXPECT_FALSE(responder.Ready);
    EXPECT_EQ(responder.Answers.load(), 0);
    ::close(holder);
    TRidAroDiscovery after(32245);
    EXPECT_TRUE(after.Ready);
}
