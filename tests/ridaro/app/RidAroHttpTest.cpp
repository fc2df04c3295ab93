// Bad input at the HTTP layer: each gets a clear error, nothing stays behind and the next client
// is served.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "RidAroHttp.h"
#include "RidAroTestSupport.h"

using namespace ridtest;
using namespace std::chrono_literals;

namespace {

struct THttp : ::testing::Test {
    TServerRig Rig;
    uint16_t Port = 0;
    void SetUp() override {
        ASSERT_TRUE(Rig.Start()) << Rig.Server->LastError;
        Port = Rig.Port();
    }
    // Every connection thread has ended (within a generous time) and a plain request is served.
    void ExpectRecovered() {
        for (int i = 0; i < 1500 && Rig.Server->Http->LiveConnections() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(Rig.Server->Http->LiveConnections(), 0);
        EXPECT_EQ(HttpGet(Port, "/management/apiversions").Status, 200);
    }
};

} // namespace

TEST_F(THttp, MalformedRequestsGetClearErrors) {
    struct Case {
        std::string bytes;
        int status;
    };
    const std::string bigHead = "GET / HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"GET / HTTP/9\r\n\r\n", 400},
        {"PUT /api/v1/camera/0/gain HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"PUT /api/v1/camera/0/gain HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        // Refused on the announced length alone, before the body is sent or room made for it.
        {"PUT /api/v1/camera/0/gain HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n", 413},
        {"PUT /api/v1/camera/0/gain HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'),
         413},
        {bigHead, 431},
    };
    for (const Case& c : cases) {
        const TRawReply r = RawExchange(Port, c.bytes);
        EXPECT_EQ(r.Status, c.status) << c.bytes.substr(0, 80);
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
        EXPECT_EQ(std::to_string(r.Body.size()), r.Header("Content-Length"));
    }
    ExpectRecovered();
}

TEST_F(THttp, EscapesAndBodiesReachTheHandler) {
    HttpPut(Port, "/api/v1/camera/0/connected", "Connected=true");
    // An escape that does not decode is named as sent.
    auto r = HttpPut(Port, "/api/v1/camera/0/gain", "Gain=%zz&ClientTransactionID=12");
    auto j = nlohmann::json::parse(r.Body);
    EXPECT_EQ(j["ErrorMessage"], "invalid value of Gain: %zz");
    EXPECT_EQ(j["ClientTransactionID"], 12);
    // A chunked body is read too.
    r = RawExchange(Port,
                    "PUT /api/v1/camera/0/gain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "7\r\nGain=2%\r\n3\r\n35&\r\n0\r\n\r\n");
    EXPECT_EQ(nlohmann::json::parse(r.Body)["ErrorNumber"], 0) << r.Body;
    EXPECT_EQ(Rig.Server->Camera->Gain, 25);
    // A client that sends more than was read still gets the whole reply (the drain), no reset.
    r = RawExchange(Port, "GET /api/v1/camera/0/gain HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(200000, 'z'));
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Complete);
    EXPECT_NE(r.Body.find("\"Value\":25,"), std::string::npos) << r.Body;
    ExpectRecovered();
}

TEST_F(THttp, SlowRequestsTimeOut) {
    Rig.Server->Http->RequestTimeoutMs = 600;
    const int s = ConnectTo(Port);
    ASSERT_GE(s, 0);
    const std::string part = "GET /management/apiversions HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(s, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    std::string all;
    char buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, size_t(n));
    }
    ::close(s);
    EXPECT_EQ(all.rfind("HTTP/1.1 408 ", 0), 0u) << all;
    ExpectRecovered();
}

// Connections that never finish their request head take no place from complete requests: each
// peer keeps only a few of them beyond a short grace, and at the limit the longest idle goes.
TEST_F(THttp, IdleConnectionsDoNotStarveCompleteRequests) {
    std::vector<int> idle;
    const std::string part = "GET /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < TRidAroHttp::kMaxConnections + 44; ++i) {
        const int s = ConnectTo(Port);
        ASSERT_GE(s, 0);
        ::send(s, part.data(), part.size(), MSG_NOSIGNAL);
        idle.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * TRidAroHttp::kIdleGraceMs));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(HttpGet(Port, "/management/apiversions").Status, 200) << round;
        EXPECT_EQ(HttpGet(Port, "/zorvridaro/status").Status, 200) << round;
    }
    // A burst that arrives at once (the listen queue takes it whole) may also fill the places
    // kept for local command-channel clients, never more.
    EXPECT_LE(Rig.Server->Http->LiveConnections(),
              TRidAroHttp::kMaxConnections + TRidAroHttp::kLoopbackReserve);
    for (int s : idle)
        ::close(s);
    ExpectRecovered();
}

TEST_F(THttp, ClientGoneMidDownload) {
    Rig.Server->Stop();
    Rig.Control->Width = 3000;
    Rig.Control->Height = 2000;
    ASSERT_TRUE(Rig.Start());
    Port = Rig.Port();
    HttpPut(Port, "/api/v1/camera/0/connected", "Connected=true");
    HttpPut(Port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    for (int round = 0; round < 3; ++round) {
        const int s = ConnectTo(Port);
        ASSERT_GE(s, 0);
        const std::string q =
            "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nAccept: application/imagebytes\r\n\r\n";
        ::send(s, q.data(), q.size(), MSG_NOSIGNAL);
        char buf[1000];
        pollfd p{s, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30000), 0);
        ASSERT_GT(::recv(s, buf, sizeof buf, 0), 0);
        ::close(s); // gone with most of 12 MB unread
    }
    ExpectRecovered();
    // The image is still there for the next client, rendered once.
    const TRawReply r = HttpGet(Port, "/api/v1/camera/0/imagearray", "application/imagebytes");
    EXPECT_EQ(r.Body.size(), 44u + 2u * 3000u * 2000u);
    EXPECT_EQ(Rig.Control->Renders.load(), 1);
}

// An exception that escapes the handler becomes HTTP 500 with its message as plain text, and the
// accept loop goes on.
TEST(RidAroHttpServer, EscapedExceptionsAre500) {
    TRidAroHttp http(
        "127.0.0.1", 0,
        [](const TRidAroRequest&, TRidAroResponse&) { throw Exception("broken \"handler\""); }, nullptr);
    http.Listen();
    {
        TRidAroHttpThread loop(http);
        for (int i = 0; i < 2; ++i) {
            const TRawReply r = HttpGet(http.BoundPort(), "/anything");
            EXPECT_EQ(r.Status, 500);
            EXPECT_EQ(r.Header("Content-Type"), "text/plain");
            EXPECT_EQ(r.Body, "broken \"handler\"");
        }
    } // the loop thread's destructor ends the accept loop
    http.StopConnections();
    EXPECT_EQ(http.LiveConnections(), 0);
}
