// ZorvRidAro as a child process of a test: started on the offscreen platform with a configuration
// folder of its own, killed by its id when the test ends; its status reply over the command
// channel; waiting for a condition with a generous limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "alpaca/uAlpacaClient.h"

extern char** environ;

namespace ridproc {

using Clock = std::chrono::steady_clock;

inline const std::string& SimulatorPath() {
    static const std::string path = std::string(ZORV_BINARY_DIR) + "/programs/ZorvRidAro";
    return path;
}

// One ZorvRidAro child whose configuration folder is Root/cfg and whose output goes to
// Root/Name.txt; Program is the executable started (the built one by default).
class TSimProcess {
public:
    TSimProcess(const std::filesystem::path& Root, const std::vector<std::string>& Args,
                const std::string& Name, const std::string& Program = SimulatorPath())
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
        std::vector<std::string> args{Program};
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
        if (posix_spawn(&FPid, Program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) FPid = 0;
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
            if (Reap(WNOHANG)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return FPid > 0 ? -1 : FCode;
    }
    bool Running() { return FPid > 0 && !Reap(WNOHANG); }
    pid_t Pid() const { return FPid; }
    std::string Output() const { return zorvtest::ReadFileBytes(FOut.string()); }

private:
    std::filesystem::path FOut;
    pid_t FPid = 0;
    int FCode = -1;

    bool Reap(int Options) {
        int status = 0;
        if (::waitpid(FPid, &status, Options) != FPid) return false;
        FPid = 0;
        FCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
};

// Runs ZorvRidAro with Args to its end.
inline int RunSimulator(const std::filesystem::path& Root, const std::vector<std::string>& Args) {
    TSimProcess p(Root, Args, "run");
    return p.Wait();
}

// The status reply of the command channel, empty when nothing answers.
inline nlohmann::json Status(uint16_t Port) {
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

inline bool WaitFor(const std::function<bool()>& Condition,
                    std::chrono::seconds Limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + Limit;
    while (Clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Condition();
}

// Started hidden; true once its command channel answers (false when it ended first).
inline bool WaitUntilServing(TSimProcess& Sim, uint16_t Port) {
    return WaitFor([&] { return !Sim.Running() || !Status(Port).empty(); }) && Sim.Running();
}

} // namespace ridproc
