/*
 * Starts a program with posix_spawn, collects its output through a non-blocking pipe and learns of
 * its end from waitpid. After a good Start a caller can alternate WaitOutput and ReadAvailable
 * until IsRunning turns false, then read once more for what is left in the pipe. FRunning falls
 * only in Reap, which IsRunning, WaitEnd and Kill go through. FEof is set by ReadAvailable and
 * switches WaitOutput from watching the pipe to watching the process.
 */
#include "ZorvPipedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

TZorvPipedProcess::~TZorvPipedProcess() {
    if (FRunning) Kill();
    if (FPipe >= 0) close(FPipe);
}

bool TZorvPipedProcess::Start(const std::string& Exe, const std::vector<std::string>& Args,
                              const std::string& WorkDir, std::string& Error) {
    Error.clear();
    // An ended child still counts as running here until IsRunning, WaitEnd or Kill has reaped it.
    if (FRunning) {
        Error = std::strerror(EBUSY);
        return false;
    }
    if (FPipe >= 0) {
        close(FPipe);
        FPipe = -1;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the copies made by
    // dup2 below lose the flag and stay open in the child.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Error = std::strerror(errno);
        return false;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!WorkDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, WorkDir.c_str());
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t def;
    sigemptyset(&def);
    // An ignored SIGPIPE would be inherited through exec; the default action lets a child that
    // writes to a closed pipe end.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(
        &attr, short(FOwnGroup ? POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF : POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(Exe.c_str()));
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, Exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or read would never return 0 and FEof would stay false.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        Error = std::strerror(rc);
        return false;
    }
    FPid = pid;
    FPipe = fds[0];
    FRunning = true;
    FEof = false;
    FExitCode = 0;
    return true;
}

size_t TZorvPipedProcess::ReadAvailable(std::string& Out, size_t Chunk, size_t Limit) {
    if (FPipe < 0 || Chunk == 0) return 0;
    size_t total = 0;
    std::string buf(Chunk, '\0');
    // Limit is checked between reads, so the total can pass it by less than one Chunk: with Limit
    // 1000 and Chunk 400, full reads add up to 1200.
    while (total < Limit) {
        const ssize_t n = read(FPipe, buf.data(), Chunk);
        if (n > 0) {
            Out.append(buf.data(), size_t(n));
            total += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) FEof = true; // every writer closed the pipe
        break;                   // EAGAIN: nothing more now
    }
    return total;
}

void TZorvPipedProcess::Reap(bool Block) {
    if (!FRunning) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(FPid, &status, Block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == FPid) {
        FRunning = false;
        if (WIFEXITED(status))
            FExitCode = WEXITSTATUS(status);
        else
            FExitCode = 1;
    } else if (r < 0) {
        FRunning = false; // not our child any more
        FExitCode = 1;
    }
}

bool TZorvPipedProcess::IsRunning() {
    Reap(false);
    return FRunning;
}

void TZorvPipedProcess::Kill() {
    // Once the child is reaped, the number in FPid may belong to another process, so no signal is
    // sent then.
    if (!FRunning) return;
    // The child leads its own group; the group may outlive it when it started helpers.
    if (FOwnGroup) kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
    Reap(true);
    FExitCode = 1;
}

bool TZorvPipedProcess::WaitEnd(int32_t TimeoutMs) {
    if (TimeoutMs < 0) {
        Reap(true);
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (IsRunning()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TZorvPipedProcess::WaitOutput(int32_t TimeoutMs) {
    // A pipe at its end makes poll return at once, so a caller's loop would spin; from then on the
    // process itself is watched.
    if (FPipe >= 0 && !FEof) {
        pollfd p{FPipe, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, TimeoutMs);
        } while (r < 0 && errno == EINTR);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (IsRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
