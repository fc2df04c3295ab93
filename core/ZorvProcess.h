// Starts one outside program as an independent process and watches whether it still runs. The
// arguments go to the program as an array, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"

class TZorvProcess {
public:
    enum : int32_t { psNeverStarted = 0, psRunning = 1, psEnded = 3, psStartFailed = 5 };

    int32_t State = psNeverStarted;
    std::string Executable;             // as passed to Start
    std::vector<std::string> Arguments; // as passed to Start
    int32_t ProcessID = 0;
    int32_t ExitCode = 0;    // read when the process is found ended
    std::string LastError;   // why the latest start failed; empty after a good start
    TDateTime StartTime = 0; // local time of the latest good start

    TZorvProcess() = default;
    // Never ends a running process; one that is found ended is reaped.
    ~TZorvProcess();
    TZorvProcess(const TZorvProcess&) = delete;
    TZorvProcess& operator=(const TZorvProcess&) = delete;

    // WorkDir empty: the executable's folder.
    bool Start(const std::string& Exe, const std::vector<std::string>& Args, const std::string& WorkDir);
    bool IsRunning();

private:
    bool FHasProcess = false;
};

// For a folder "Name.app", its bundle executable Name.app/Contents/MacOS/Name; else Path.
std::string ResolveBundleExecutable(const std::string& Path);
// The resolved path is not empty and names an existing file that is not a folder.
bool IsExecutableFile(const std::string& Path);
// Arg in double quotes (its own double quotes removed) when empty or containing a blank, tab or
// double quote. Only for showing a command line: Start passes arguments unquoted.
std::string QuoteArgument(const std::string& Arg);
