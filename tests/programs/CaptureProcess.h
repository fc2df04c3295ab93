// ZorvCapture as a child process of a test: a configuration folder, home and XDG folder of its
// own under a root folder, stdout and stderr in Root/output.txt, on the offscreen platform or on
// a given X display; killed by its id when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "uInstance.h"

extern char** environ;

namespace capproc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kProgram = std::string(ZORV_BINARY_DIR) + "/programs/ZorvCapture";

class TCaptureProcess {
public:
    // Display: "" for the offscreen platform, else an X display such as ":93".
    explicit TCaptureProcess(const fs::path& root, const std::string& display = "") : root_(root) {
        fs::create_directories(root / "home");
        std::vector<std::string> env;
        const char* const replaced[] = {"ZORV_CONFIG_DIR=", "HOME=", "XDG_CONFIG_HOME=", "QT_QPA_PLATFORM=",
                                        "DISPLAY="};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(std::begin(replaced), std::end(replaced),
                             [&](const char* name) { return entry.rfind(name, 0) == 0; }))
                env.push_back(entry);
        }
        if (display.empty()) {
            env.push_back("QT_QPA_PLATFORM=offscreen");
        } else {
            env.push_back("QT_QPA_PLATFORM=xcb");
            env.push_back("DISPLAY=" + display);
        }
        env.push_back("ZORV_CONFIG_DIR=" + configDir().string());
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "xdg").string());
        std::vector<char*> envp, argv{const_cast<char*>(kProgram.c_str()), nullptr};
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (root / "output.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TCaptureProcess() { Kill(); }
    TCaptureProcess(const TCaptureProcess&) = delete;
    TCaptureProcess& operator=(const TCaptureProcess&) = delete;

    pid_t pid() const { return pid_; }
    fs::path configDir() const { return root_ / "cfg"; }
    fs::path settingsFile() const { return configDir() / "ZorvCapture.cfg"; }
    fs::path pidFile() const { return configDir() / "ZorvCapture" / "instance.pid"; }
    std::string output() const { return zorvtest::ReadFileBytes((root_ / "output.txt").string()); }
    // The wait status of the ended process (valid once Running answered false).
    int status() const { return status_; }

    // True while the process runs; a finished one is reaped and its status kept.
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
        pid_ = 0;
        return false;
    }
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = 0;
    }

private:
    fs::path root_;
    pid_t pid_ = 0;
    int status_ = 0;
};

// Polls Condition for up to Limit; generous, since the machine may be busy with other tests.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Waits until the program has claimed its folder: the id file names it.
inline bool WaitForClaim(TCaptureProcess& p) {
    return WaitFor([&] { return !p.Running() || ReadPidFile(p.pidFile().string()) == p.pid(); }) && p.Running();
}

} // namespace capproc
