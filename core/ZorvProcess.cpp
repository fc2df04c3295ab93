/*
 * Starts a program in a session of its own and polls it with waitpid, without waiting for it or
 * sending it a signal. Start resolves an application folder to the program inside, checks that the
 * file exists, spawns it and sets State to psRunning. IsRunning later moves State to psEnded and
 * fills ExitCode, so both stay as they were until it is called. Start calls it too, before it
 * gives up the old process number.
 */
#include "ZorvProcess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "uTranslate.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {
std::string StripTrailingDelimiter(std::string Path) {
    // The last character is kept, so "/" stays "/".
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}
} // namespace

std::string ResolveBundleExecutable(const std::string& Path) {
    // A trailing slash would leave the path without a file name and so without an extension:
    // "/Apps/Foo.app/" is cut to "/Apps/Foo.app" and, if a folder, resolves to
    // "/Apps/Foo.app/Contents/MacOS/Foo".
    const std::string p = StripTrailingDelimiter(Path);
    std::error_code ec;
    const fs::path fp(p);
    if (fp.extension() == ".app" && fs::is_directory(fp, ec))
        return (fp / "Contents" / "MacOS" / fp.stem()).string();
    return Path;
}

bool IsExecutableFile(const std::string& Path) {
    const std::string p = ResolveBundleExecutable(Path);
    if (p.empty()) return false;
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::string QuoteArgument(const std::string& Arg) {
    if (!Arg.empty() && Arg.find_first_of(" \t\"") == std::string::npos) return Arg;
    std::string s;
    // The text say "hi" becomes "say hi", and an empty argument becomes a pair of quotes.
    for (char c : Arg)
        if (c != '"') s += c;
    return "\"" + s + "\"";
}

TZorvProcess::~TZorvProcess() {
    // Reap an ended child so it does not linger; a running one is left alone.
    if (FHasProcess && State == psRunning) {
        int status = 0;
        waitpid(pid_t(ProcessID), &status, WNOHANG);
    }
}

bool TZorvProcess::IsRunning() {
    if (!FHasProcess || State != psRunning) return false;
    int status = 0;
    const pid_t r = waitpid(pid_t(ProcessID), &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_t(ProcessID)) {
        // A death by signal is reported as shells do, 128 plus the signal number, so SIGKILL (9)
        // gives 137.
        if (WIFEXITED(status))
            ExitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            ExitCode = 128 + WTERMSIG(status);
    }
    // Any answer but 0 ends the watch, a waitpid error included; ExitCode then keeps its earlier
    // value.
    State = psEnded;
    return false;
}

bool TZorvProcess::Start(const std::string& Exe, const std::vector<std::string>& Args,
                         const std::string& WorkDir) {
    LastError.clear();
    if (IsRunning()) {
        LastError = Translate("the process is already running");
        return false;
    }
    FHasProcess = false;
    Arguments = Args;
    Executable = Exe;
    ProcessID = 0;
    ExitCode = 0;
    try {
        const std::string path = ResolveBundleExecutable(Exe);
        if (!IsExecutableFile(path)) {
            LastError = Translate("not an executable file: ") + path;
            State = psStartFailed;
            return false;
        }
        std::string dir = WorkDir;
        if (dir.empty()) dir = fs::absolute(fs::path(path)).parent_path().string();

        // The pointers lead into path and Arguments, which must stay unchanged until posix_spawn
        // returns.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : Arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // No handle of ours reaches the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself; throwing it shares the failure path below
        // with errors from the file system calls.
        if (rc != 0) throw Exception(std::strerror(rc));
        FHasProcess = true;
        ProcessID = int32_t(pid);
        StartTime = NowLocal();
        State = psRunning;
        return true;
    } catch (const std::exception& e) {
        LastError = e.what();
        State = psStartFailed;
        FHasProcess = false;
        return false;
    }
}
