// ZorvRidAro as an outside process: its exit codes, a second start that hands over to the first,
// the end by "--quit", and ZorvCapture's Alpaca drivers taking a frame from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../ridaro/app/RidAroFreePort.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaClient.h"
#include "alpaca/uAlpacaDevices.h"
#include "uFrame.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSimulator = std::string(ZORV_BINARY_DIR) + "/programs/ZorvRidAro";

// One ZorvRidAro child on the offscreen platform with a configuration folder of its own; killed
// by its id when the test ends.
class TSimProcess {
public:
    TSimProcess(const fs::path& Root, const std::vector<std::string>& Args, const std::string& Name)
        : FOut(Root / (Name + ".txt")) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("ZORV_CONFIG_DIR=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                entry.rfind("ZORV_GUI_TOUR", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("ZORV_CONFIG_DIR=" + (Root / "cfg").string());
        std::vector<std::string> args{kSimulator};
        args.insert(args.end(), Args.begin(), Args.end());
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = FOut.string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&FPid, kSimulator.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TSimProcess() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;

    // Waits for the end (generously) and gives the exit code; -1 when it did not end in time.
    int Wait(std::chrono::seconds Limit = std::chrono::seconds(90)) {
        const auto end = Clock::now() + Limit;
        while (FPid > 0 && Clock::now() < end) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = 0;
                FCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return FPid > 0 ? -1 : FCode;
    }
    bool Running() {
        if (FPid <= 0) return false;
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) != FPid) return true;
        FPid = 0;
        FCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    std::string Output() const { return zorvtest::ReadFileBytes(FOut.string()); }

private:
    fs::path FOut;
    pid_t FPid = 0;
    int FCode = -1;
};

// Runs ZorvRidAro with Args to its end.
int RunSimulator(const fs::path& Root, const std::vector<std::string>& Args) {
    TSimProcess p(Root, Args, "run");
    return p.Wait();
}

// The status reply of the command channel, empty when nothing answers.
nlohmann::json Status(uint16_t Port) {
    try {
        TAlpacaHttp http("127.0.0.1", Port);
        http.SetConnectTimeoutMs(1000);
        http.SetIoTimeoutMs(5000);
        TAlpacaReply reply;
        TAlpacaBody body;
        http.Exchange("GET", "/zorvridaro/status", "application/json", "", "", reply, body);
        return nlohmann::json::parse(std::string(body.Bytes(), body.Size));
    } catch (const std::exception&) {
        return {};
    }
}

bool WaitFor(const std::function<bool()>& Condition, std::chrono::seconds Limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + Limit;
    while (Clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Condition();
}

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

TEST_F(ZorvRidAroStartupGui, HiddenStartOnATakenPortEndsWithTwo) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    EXPECT_EQ(RunSimulator(Tmp.path(), {"--hidden"}), 2);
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
