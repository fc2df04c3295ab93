// A program of the tests' own as an outside process, stopped by its id when it outlives the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The program Exe with Args, the environment of the test with Env set over it, stdout and stderr
// into Output. Stopped by its process id when it outlives the test.
class TProgramRun {
public:
    TProgramRun(const std::string& Exe, const std::vector<std::string>& Args,
                const std::map<std::string, std::string>& Env, const std::string& Output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!Env.count(name)) env.push_back(entry);
        }
        for (const auto& [name, value] : Env)
            env.push_back(name + "=" + value);
        std::vector<std::string> args{Exe};
        args.insert(args.end(), Args.begin(), Args.end());
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&FPid, Exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TProgramRun() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    pid_t Pid() const { return FPid; }

    // Waits for the end; past Limit the process is killed by its id and false answered.
    bool WaitExit(std::chrono::seconds Limit, int& ExitCode) {
        const auto end = std::chrono::steady_clock::now() + Limit;
        int status = 0;
        while (FPid > 0) {
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = 0;
                ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, nullptr, 0);
                FPid = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    pid_t FPid = 0;
};

