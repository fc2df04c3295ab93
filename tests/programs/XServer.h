// An X server of a test's own (Xvfb on a display number it picks itself), and what a user
// could see of a program's windows on it, asked through the X tools.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace capproc {

// An X server of the test's own on a display number it picks itself; killed by its id.
class TXServer {
public:
    TXServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten",
                                         "tcp",  "-screen",    "0", "1600x1000x24"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~TXServer() { Stop(); }
    // True once a window of that title is mapped on the display.
    bool HasWindow(const std::string& Title) const {
        std::vector<std::string> args = {"xwininfo", "-display", display_, "-name", Title};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const bool spawned = posix_spawnp(&pid, "xwininfo", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string& display() const { return display_; }
    // The ids of the mapped windows that process Pid shows (its _NET_WM_PID), as xdotool says.
    std::vector<std::string> WindowsOf(pid_t Pid) const {
        const zorvtest::ProcessResult r =
            zorvtest::RunProgram({"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible", "--pid",
                                  std::to_string(Pid)});
        std::vector<std::string> ids;
        std::string line;
        for (char c : r.output) {
            if (c != '\n') {
                line += c;
            } else if (!line.empty()) {
                ids.push_back(line);
                line.clear();
            }
        }
        return ids;
    }
    // What `xprop` prints of one property of a window.
    std::string Property(const std::string& Window, const std::string& Name) const {
        return zorvtest::RunProgram({"xprop", "-display", display_, "-id", Window, Name}).output;
    }
    // The width and height of a window in pixels, 0 when the X tools cannot tell.
    std::pair<int, int> Size(const std::string& Window) const {
        const std::string out =
            zorvtest::RunProgram({"xwininfo", "-display", display_, "-id", Window}).output;
        const auto number = [&](const char* Key) {
            const size_t at = out.find(Key);
            return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + std::strlen(Key));
        };
        return {number("Width: "), number("Height: ")};
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    std::string display_;
};

} // namespace capproc
