// A child process whose standard output and standard error come back through one pipe: for
// outside programs whose console output the caller reads while they run (the plate solver).
// The program gets its arguments as an array (no shell), standard input from /dev/null and a
// process group of its own (unless asked otherwise), so that killing it also ends whatever it
// started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TZorvPipedProcess {
public:
    TZorvPipedProcess() = default;
    // Kills a process that still runs.
    ~TZorvPipedProcess();
    TZorvPipedProcess(const TZorvPipedProcess&) = delete;
    TZorvPipedProcess& operator=(const TZorvPipedProcess&) = delete;

    // WorkDir empty: the caller's working folder. False with the system's error text in
    // Error when the program cannot be started.
    bool Start(const std::string& Exe, const std::vector<std::string>& Args, const std::string& WorkDir,
               std::string& Error);
    // False: the next program started stays in the caller's process group, so that whoever ends
    // that group (a caller's time-out) ends the program too. True by default.
    void SetOwnProcessGroup(bool Own) { FOwnGroup = Own; }

    // Appends what the pipe holds now, in reads of at most Chunk bytes, without waiting; the
    // number of bytes appended. Stops after Limit bytes, so that a caller draining a program
    // that writes without pause still gets back to its own checks.
    size_t ReadAvailable(std::string& Out, size_t Chunk = 4096, size_t Limit = size_t(1) << 20);
    // Waits up to TimeoutMs for output or the end of the pipe; once the pipe has ended, for the
    // process to end.
    void WaitOutput(int32_t TimeoutMs);
    // Reaps the process when it has ended.
    bool IsRunning();
    // SIGKILL to the whole process group, then waits for the process.
    void Kill();
    // Waits for the end (TimeoutMs below 0: for ever); true once ended.
    bool WaitEnd(int32_t TimeoutMs);

    pid_t ProcessID() const { return FPid; }
    int32_t ExitCode() const { return FExitCode; }

private:
    void Reap(bool Block);
    pid_t FPid = 0;
    int FPipe = -1;
    bool FRunning = false;
    bool FEof = false;
    bool FOwnGroup = true;
    int32_t FExitCode = 0;
};
