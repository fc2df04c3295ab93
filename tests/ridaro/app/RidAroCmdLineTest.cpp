/*
 * Checks how the command line changes a simulator configuration, and how a starting program talks
 * to a server that may already be running. The option cases go through one helper that applies the
 * arguments to fresh defaults, so no case depends on another. The server cases use a live test
 * server for the successes, then a mute listener and a closed port for the failures.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "RidAroCmdLine.h"
#include "RidAroTestSupport.h"

namespace {

// Over may be null; when given, it receives the names of the fields the arguments set.
TRidAroConfig Applied(const std::vector<std::string>& Args, TRidAroOverrides* Over = nullptr) {
    TRidAroConfig c;
    DefaultSimConfig(c);
    ApplyCommandLine(Args, c, Over);
    return c;
}

// A plain TCP listener on 127.0.0.1 that accepts and never answers.
struct TSilentListener {
    int Fd = -1;
    uint16_t Port = 0;
    // There is no accept call: the kernel completes the handshake from the listen backlog, so a
    // client connects and then waits in vain for a reply.
    TSilentListener() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, so bind picks a free port, which getsockname then reads
        // back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(Fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~TSilentListener() { ::close(Fd); }
};

} // namespace

TEST(RidAroCmdLine, OptionsInTheirOrder) {
    EXPECT_TRUE(HasParam({"a", "--QUIT"}, "--quit"));
    EXPECT_FALSE(HasParam({"--quitx"}, "--quit"));
    EXPECT_EQ(Applied({"--port"}).Port, 32245);
    // Numbers out of range are clamped, 80 to 1024 and 70000 to 65535, while text that is no
    // number keeps the value already set, as 40000 below.
    EXPECT_EQ(Applied({"--PORT", "80"}).Port, 1024);
    EXPECT_EQ(Applied({"--port", "70000"}).Port, 65535);
    EXPECT_EQ(Applied({"--port", "abc"}).Port, 32245);
    EXPECT_EQ(Applied({"--port", "40000", "--port", "x"}).Port, 40000);
    // A comma counts as a decimal point and the colon splits the two values; without a colon the
    // period keeps its default of 480.
    const TRidAroConfig pe = Applied({"-simpe", "3,5:600"});
    EXPECT_DOUBLE_EQ(pe.PEArcsec, 3.5);
    EXPECT_DOUBLE_EQ(pe.PEPeriodS, 600);
    const TRidAroConfig pe4 = Applied({"-simpe", "4"});
    EXPECT_DOUBLE_EQ(pe4.PEArcsec, 4);
    EXPECT_DOUBLE_EQ(pe4.PEPeriodS, 480);
    const TRidAroConfig polar = Applied({"-simpolar", "5:-3"});
    EXPECT_DOUBLE_EQ(polar.PolarAltArcmin, 5);
    EXPECT_DOUBLE_EQ(polar.PolarAzArcmin, -3);
    EXPECT_TRUE(Applied({"--color"}).Color);
    EXPECT_FALSE(Applied({"--color", "--mono"}).Color);
    EXPECT_TRUE(Applied({"-simskyreal"}).RealSunMoon);
    EXPECT_DOUBLE_EQ(Applied({"-simfocal", "1250,5"}).FocalMm, 1250.5);
    EXPECT_DOUBLE_EQ(Applied({"-simfocal", "long"}).FocalMm, 575.0);
    EXPECT_DOUBLE_EQ(Applied({"-simmag", "12"}).MagLimit, 12);
    EXPECT_EQ(Applied({"-simbits", "4"}).Bits, 8);
    EXPECT_EQ(Applied({"-simbits", "12.5"}).Bits, 16);
    EXPECT_EQ(Applied({"--idle", "-3"}).IdleMinutes, 0);
    EXPECT_EQ(Applied({"--idle", "5000"}).IdleMinutes, 1440);
    EXPECT_EQ(Applied({"-simastap", "/opt/astap"}).AstapPath, "/opt/astap");
    EXPECT_DOUBLE_EQ(
        Applied({"-simhot", "0.001", "-simcosmic", "1", "-simglow", "5", "-simsat", "2"}).SatRate, 2);
    // A relative path is stored as absolute, resolved against the current directory.
    const std::string ptc = Applied({"-simsensor", "data/ptc.csv"}).PtcFile;
    EXPECT_EQ(ptc, (std::filesystem::current_path() / "data/ptc.csv").string());
    // "--setup" of the launcher and unknown words change nothing.
    TRidAroConfig d;
    DefaultSimConfig(d);
    EXPECT_EQ(Applied({"--setup", "--minimized", "--hidden", "stray"}), d);
    TRidAroOverrides over;
    // One option can record two fields: "1:2" sets both PEArcsec and PEPeriodS.
    Applied({"--port", "40000", "-simpe", "1:2", "--color"}, &over);
    EXPECT_EQ(over, (TRidAroOverrides{"Port", "PEArcsec", "PEPeriodS", "Color"}));
}

TEST(RidAroCmdLine, ProbeAndCommandsAgainstARunningServer) {
    ridtest::TServerRig rig;
    ASSERT_TRUE(rig.Start());
    const int32_t port = rig.Port();
    EXPECT_TRUE(ProbeSimServer(port));
    // Probing must leave the server running; only the quit command below raises this flag.
    EXPECT_FALSE(rig.Server->QuitRequested.load());
    EXPECT_TRUE(SendSimCommand(port, "setup"));
    EXPECT_EQ(rig.Server->TakeWindowRequest(), 1);
    EXPECT_TRUE(SendSimCommand(port, "quit"));
    EXPECT_TRUE(rig.Server->QuitRequested.load());
    EXPECT_FALSE(SendSimCommand(port, "nothing")); // an unknown path is no success
}

TEST(RidAroCmdLine, ProbeFailsWithoutASimulator) {
    TSilentListener silent;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProbeSimServer(silent.Port)); // a foreign service that never answers
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the probe waited for an answer, the upper one that it gives up.
    EXPECT_GE(s, 1.0);
    EXPECT_LT(s, 10.0);
    const uint16_t closed = silent.Port;
    ::close(silent.Fd);
    // The destructor closes Fd again, so it needs a fresh descriptor; this one is never bound,
    // which leaves the old port without a listener.
    silent.Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(ProbeSimServer(closed));
    EXPECT_FALSE(SendSimCommand(closed, "quit"));
    EXPECT_FALSE(ProbeSimServer(0));
}
