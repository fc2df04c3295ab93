// ZorvRidAro as an outside process: its exit codes, a second start that hands over to the first,
// the end by "--quit", and ZorvCapture's Alpaca drivers taking a frame from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../ridaro/app/RidAroFreePort.h"
#include "RidAroProcess.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaClient.h"
#include "alpaca/uAlpacaDevices.h"
#include "uFrame.h"
#include "uTranslate.h"

namespace fs = std::filesystem;
using namespace ridproc;

namespace {

const std::string kSimulator = SimulatorPath();

class ZorvRidAroStartupGui : public ::testing::Test {
protected:
    void SetUp() override {
        ZORV_REQUIRE_PROGRAM(kSimulator);
        Port = FreeLoopbackPort();
        fs::create_directories(Tmp.path() / "cfg");
        // Served on the loopback address only, so that no test is reached from the network.
        zorvtest::WriteFileBytes(Tmp.file("cfg/ZorvRidAro.cfg"),
                                 "[Server]\nPort=" + std::to_string(Port) + "\nBindAddress=127.0.0.1\n");
    }
    // Socket S listens on the loopback address at Port, as another program that took it would.
    bool TakePort(int S) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(Port);
        return ::bind(S, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(S, 4) == 0;
    }
    zorvtest::TempDir Tmp;
    uint16_t Port = 0;
};

class ZorvRidAroStartupInterop : public ZorvRidAroStartupGui {};

} // namespace

TEST_F(ZorvRidAroStartupGui, QuitAndStatusWithoutASimulatorEndWithOne) {
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--status"}), 1);
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--QUIT"}), 1);
}

TEST_F(ZorvRidAroStartupGui, SecondStartShowsTheFirstAndQuitEndsIt) {
    TSimProcess first(Tmp.path(), {"--hidden"}, "first");
    ASSERT_TRUE(WaitFor([&] { return !first.Running() || !Status(Port).empty(); })) << first.Output();
    ASSERT_TRUE(first.Running()) << first.Output();
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--status"}), 0);

    const int64_t before = Status(Port).value("Requests", int64_t(-1));
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--setup"}), 0); // the launcher's start
    // Its probe and its "setup" reached the first one, which is still there.
    const int64_t after = Status(Port).value("Requests", int64_t(-1));
    EXPECT_EQ(after - before, 3) << "status, probe, setup";
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--hidden"}), 0); // probes, sends nothing, ends
    EXPECT_EQ(Status(Port).value("Requests", int64_t(-1)) - after, 2) << "status, probe";

    EXPECT_EQ(RunSimulator(Tmp.path(), {"--quit"}), 0);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--status"}), 1);
}

// A hidden start that cannot serve ends with 2 and says why on its error output: the port taken,
// a bind address that is no address, one that is not of this machine.
TEST_F(ZorvRidAroStartupGui, HiddenStartThatCannotServeEndsWithTwoAndSaysWhy) {
    const std::string port = std::to_string(Port);
    struct TCase {
        std::string Bind, Reason;
        bool Taken; // something else listens on the port
    };
    const TCase cases[] = {{"127.0.0.1", "port " + port + " is already used", true},
                           {"zzz", "invalid bind address zzz", false},
                           {"192.0.2.77", "192.0.2.77", false}};
    for (const TCase& c : cases) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (c.Taken) {
            ASSERT_TRUE(TakePort(s));
        }
        zorvtest::WriteFileBytes(Tmp.file("cfg/ZorvRidAro.cfg"),
                                 "[Server]\nPort=" + port + "\nBindAddress=" + c.Bind + "\n");
        TSimProcess p(Tmp.path(), {"--hidden"}, "sim");
        EXPECT_EQ(p.Wait(), 2) << c.Bind;
        ::close(s);
        const std::string out = p.Output();
        EXPECT_NE(out.find("The Alpaca server cannot listen on port " + port), std::string::npos)
            << c.Bind << ": " << out;
        EXPECT_NE(out.find(c.Reason), std::string::npos) << c.Bind << ": " << out;
    }
}

// ZorvRidAro shows ZorvCapture's language from a catalogue of its own: ZorvRidAro.<code>.po in
// the "languages" folder beside the program, else in its parent's, else the copy it carries
// (the build's, made from the hand-kept catalogue); never ZorvCapture's catalogue. The text
// looked at is the server's complaint about a taken port, which a hidden start prints.
TEST_F(ZorvRidAroStartupGui, SpeaksTheLanguageFromItsOwnCatalogue) {
    const std::string msgid = "The Alpaca server cannot listen on port %d: %s";
    TStringHash german;
    {
        std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/resources/translations/ZorvCapture.de.po");
        ParsePo(in, german, nullptr);
    }
    ASSERT_TRUE(german.count(msgid));
    const std::string builtIn = german.at(msgid).substr(0, german.at(msgid).find("%d"));
    const auto po = [&](const std::string& Text) {
        return "msgid \"" + msgid + "\"\nmsgstr \"" + Text + " %d: %s\"\n";
    };
    struct TCase {
        const char* Beside;   // file name in bin/languages, or nothing
        const char* Parent;   // file name in languages beside bin, or nothing
        std::string Expected; // what the complaint begins with
    };
    const TCase cases[] = {
        {"ZorvRidAro.de.po", "ZorvRidAro.de.po", "beside "},
        {nullptr, "ZorvRidAro.de.po", "parent "},
        {"ZorvCapture.de.po", "ZorvCapture.de.po", builtIn}, // another program's catalogue is not read
        {nullptr, nullptr, builtIn},
    };
    zorvtest::WriteFileBytes(Tmp.file("cfg/ZorvCapture.cfg"), "[View]\nLanguage=de\n");
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(TakePort(s));
    int n = 0;
    for (const TCase& c : cases) {
        // A program of its own in a folder of its own: the languages folders are found from
        // where the running program lies.
        const fs::path root = Tmp.path() / ("case" + std::to_string(++n));
        fs::create_directories(root / "bin" / "languages");
        fs::create_directories(root / "languages");
        const std::string program = (root / "bin" / "ZorvRidAro").string();
        std::error_code ec;
        fs::create_hard_link(kSimulator, program, ec);
        if (ec) fs::copy_file(kSimulator, program);
        if (c.Beside)
            zorvtest::WriteFileBytes((root / "bin" / "languages" / c.Beside).string(), po("beside"));
        if (c.Parent) zorvtest::WriteFileBytes((root / "languages" / c.Parent).string(), po("parent"));

        TSimProcess p(Tmp.path(), {"--hidden"}, "sim", program);
        EXPECT_EQ(p.Wait(), 2) << n;
        const std::string out = p.Output();
        EXPECT_NE(out.find("ZorvRidAro: " + c.Expected + std::to_string(Port)), std::string::npos)
            << "case " << n << ", expected \"" << c.Expected << "\": " << out;
    }
    ::close(s);
}

TEST_F(ZorvRidAroStartupInterop, CaptureDriversTakeAFrameFromTheRunningSimulator) {
    TSimProcess sim(Tmp.path(), {"--hidden"}, "sim");
    ASSERT_TRUE(WaitFor([&] { return !sim.Running() || !Status(Port).empty(); })) << sim.Output();
    ASSERT_TRUE(sim.Running()) << sim.Output();

    TAlpacaMount mount("127.0.0.1", Port, 0);
    mount.Connect();
    mount.Unpark();
    mount.SlewTo(5.5, 20);
    TMountStatus ms;
    ASSERT_TRUE(WaitFor([&] {
        mount.GetStatus(ms);
        return !ms.Slewing;
    }));
    EXPECT_NEAR(ms.RA, 5.5, 0.01);
    EXPECT_NEAR(ms.Dec, 20, 0.1);

    TAlpacaCamera camera("127.0.0.1", Port, 0);
    camera.Connect();
    EXPECT_EQ(camera.Info.Width, 1936);
    camera.StartExposure(0.2, true);
    ASSERT_TRUE(WaitFor([&] { return camera.ImageReady(); }, std::chrono::seconds(60)));
    TQXFrame frame;
    camera.DownloadFrame(frame);
    EXPECT_EQ(frame.Width, 1936);
    EXPECT_EQ(frame.Height, 1096);
    const auto [lo, hi] =
        std::minmax_element(frame.Data.begin(), frame.Data.begin() + frame.Width * frame.Height);
    EXPECT_LT(*lo, *hi) << "a frame with content";
    EXPECT_TRUE(camera.ImageInfo.UsedImageBytes);

    // The same image as a JSON array (columns of rows), as any other Alpaca client reads it.
    TAlpacaHttp http("127.0.0.1", Port);
    TAlpacaReply reply;
    TAlpacaBody body;
    http.Exchange("GET", "/api/v1/camera/0/imagearray?ClientID=9&ClientTransactionID=1", "application/json",
                  "", "", reply, body);
    ASSERT_EQ(reply.Status, 200);
    const nlohmann::json json = nlohmann::json::parse(std::string(body.Bytes(), body.Size));
    const auto& columns = json.at("Value");
    ASSERT_EQ(columns.size(), size_t(frame.Width));
    ASSERT_EQ(columns[0].size(), size_t(frame.Height));
    int64_t differing = 0;
    for (int32_t x = 0; x < frame.Width; ++x)
        for (int32_t y = 0; y < frame.Height; ++y)
            differing +=
                columns[size_t(x)][size_t(y)].get<int32_t>() != frame.Data[size_t(y) * frame.Width + x];
    EXPECT_EQ(differing, 0);
    camera.Disconnect();
    mount.Disconnect();
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--quit"}), 0);
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
}
