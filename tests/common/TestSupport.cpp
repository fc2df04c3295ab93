/*
 * These helpers give tests controlled surroundings: scratch folders, child processes with captured
 * output, and faults such as a file-size limit, a nearly full disk or a failing fsync. RunProgram
 * feeds stdin and collects output through pipes, while RunInDir logs to a file and enforces a time
 * limit. The Python helpers and both RunSelf functions build on RunProgram. The RunSelf functions
 * start this same executable again with a test filter; the inner process recognises its changed
 * world by an environment variable or a preloaded symbol, and InnerRunPassed judges the result.
 */
#include "TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvtest {

FileSizeLimit::FileSizeLimit(uint64_t Bytes) {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    oldCur_ = old.rlim_cur;
    oldMax_ = old.rlim_max;
    // By default this signal ends the process, so it is ignored before the limit drops; a write
    // past the limit then returns an error instead.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again, and the destructor has to.
    rlimit lim{rlim_t(Bytes), old.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
}

// The limit is restored before the signal handler, so no write in between can meet the low limit
// with the default action.
FileSizeLimit::~FileSizeLimit() {
    rlimit old{rlim_t(oldCur_), rlim_t(oldMax_)};
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler_);
}

std::vector<std::string> FolderEntries(const std::string& Folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(Folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("zorv-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // True comes back only when this call made the folder, so path_ never names one that was
        // already there; a taken name leads to another random number.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result;
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps the spare pipe ends out of the program, which would otherwise hold its
    // own stdin open and never see its end. The dup2 copies lose that flag and survive as 0, 1 and
    // 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffered output that fork copied from the test
        // program.
        _exit(127);
    }
    close(inPipe[0]);
    // As long as the parent held this write end, the read loop would never see end of file.
    close(outPipe[1]);
    size_t written = 0;
    if (input.empty()) {
        close(inPipe[1]);
        inPipe[1] = -1;
    }
    char buf[65536];
    for (;;) {
        // Once the input end is closed it is -1 and poll gets only the first entry, so the loop
        // waits for output alone.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
        const int n = poll(fds, inPipe[1] >= 0 ? 2 : 1, -1);
        if (n < 0) break;
        if (inPipe[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += size_t(w);
            if (w <= 0 || written == input.size()) {
                close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = read(outPipe[0], buf, sizeof buf);
            if (r <= 0) break;
            result.output.append(buf, size_t(r));
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, the same as one that was never started.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kDebianPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

std::string MissingPythonModules(const std::vector<std::string>& modules) {
    if (!std::filesystem::exists(kDebianPython)) return std::string(kDebianPython) + " is missing";
    std::string missing;
    for (const auto& m : modules) {
        // Each module gets its own interpreter, so one failed import does not hide the next: with
        // a and b missing the list reads "a, b".
        if (RunPython("import " + m).exitCode != 0) missing += (missing.empty() ? "" : ", ") + m;
    }
    return missing.empty() ? std::string()
                           : "Python modules missing from " + std::string(kDebianPython) + ": " + missing;
}

bool OraclesRequired() {
    const char* v = std::getenv("ZORV_REQUIRE_ORACLES");
    return v && std::string(v) == "1";
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

int RunInDir(const std::vector<std::string>& Argv, const std::string& Dir, int Seconds, std::string& Output) {
    // "/usr/bin/tool" gives "tool". Without a slash, npos + 1 wraps to 0 and the whole name is
    // kept.
    const std::string name = Argv.empty() ? "program" : Argv[0].substr(Argv[0].find_last_of('/') + 1);
    const std::string logName = Dir + "/" + name + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(Dir.c_str()) != 0) _exit(126);
        // Set after the fork, so the test program's own HOME stays as it was.
        setenv("HOME", Dir.c_str(), 1);
        const int fd = open(logName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> args;
        for (const auto& a : Argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, and a relative name is resolved against Dir, because chdir
        // came first.
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return -2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    int status = 0;
    for (;;) {
        // Polling without blocking lets the loop check the time limit about every 20 ms.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // Reaps the killed program, so it leaves no zombie and writes nothing more before the
            // log is read.
            waitpid(pid, &status, 0);
            Output = ReadFileBytes(logName);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Output = ReadFileBytes(logName);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

namespace {

const char* const kTmpfsVar = "ZORV_TEST_TMPFS";

std::string SelfExe() {
    // Resolved here because in a child, after exec, this link would name the child's program.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

} // namespace

ProcessResult RunSelfOnSmallTmpfs(const std::string& Size, const std::string& Filter) {
    // Tries the namespace and a mount first, so that a machine without them is told apart from a
    // failed inner run. The trial mount vanishes with its namespace.
    const ProcessResult probe =
        RunProgram({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs none /mnt"});
    if (probe.exitCode != 0) return {77, {}};
    // The mount point outlives the inner run only as an empty folder of the outer one.
    static TempDir mountPoints;
    static int next = 0;
    const std::string dir = mountPoints.file("m" + std::to_string(next++));
    std::filesystem::create_directory(dir);
    // The values arrive as $1 to $4 instead of being pasted in, so the shell does not split or
    // expand them; the extra "sh" fills $0. Through exec, the exit code is the test program's own.
    const std::string script = "mount -t tmpfs -o size=\"$1\" none \"$2\" && " + std::string(kTmpfsVar) +
                               "=\"$2\" exec \"$3\" --gtest_filter=\"$4\"";
    return RunProgram(
        {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh", Size, dir, SelfExe(), Filter});
}

std::string SmallTmpfs() {
    const char* dir = std::getenv(kTmpfsVar);
    return dir ? dir : "";
}

void FillDiskLeaving(const std::string& Dir, uint64_t Bytes) {
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(Dir.c_str(), &vfs), 0) << Dir;
    const uint64_t avail = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(avail, Bytes) << Dir << " has too little room for the test";
    // Rounded down to whole 4096-byte blocks, so at least Bytes stay free: 1048576 available and
    // 10000 wanted gives 253 blocks, leaving 12288. The check above keeps the unsigned subtraction
    // from wrapping.
    WriteFileBytes(Dir + "/filler", std::string((avail - Bytes) / 4096 * 4096, 'f'));
    ASSERT_EQ(std::filesystem::file_size(Dir + "/filler"), (avail - Bytes) / 4096 * 4096);
}

ProcessResult RunSelfWithFailingFsync(const std::string& Filter) {
    return RunProgram({"/usr/bin/env", std::string("LD_PRELOAD=") + ZORV_FSYNC_SHIM, SelfExe(),
                       "--gtest_filter=" + Filter});
}

bool FailFsync(const std::string& Path, bool Files, bool Folders) {
    using TSet = void (*)(const char*, int, int);
    // Looked up at run time, since the symbol exists only when the library was preloaded.
    const auto set = reinterpret_cast<TSet>(dlsym(RTLD_DEFAULT, "zorv_fsync_eio"));
    if (!set) return false;
    set(Path.c_str(), Files, Folders);
    return true;
}

::testing::AssertionResult InnerRunPassed(const ProcessResult& R) {
    // Google Test also exits with 0 when tests were skipped, so the exit code alone proves nothing
    // and the text is searched too.
    if (R.exitCode == 0 && R.output.find("[  PASSED  ]") != std::string::npos &&
        R.output.find("[  SKIPPED ]") == std::string::npos && R.output.find("0 tests") == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the inner run (exit code " << R.exitCode << ") says:\n"
                                         << R.output;
}

} // namespace zorvtest
