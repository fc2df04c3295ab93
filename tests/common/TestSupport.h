// Small helpers shared by the test programs: temporary folders, running outside programs
// and Debian's Python oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// While it lives, every write to a regular file beyond Bytes fails with EFBIG, as a full disk
// fails a writer (the process's file-size limit; SIGXFSZ is ignored meanwhile). Writers that
// never see their write fail pass their tests on the fault they guard.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t Bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t oldCur_ = 0, oldMax_ = 0;
    void (*oldHandler_)(int) = nullptr;
};

// The names of the entries in Folder, sorted (to see what a failed writer left behind).
std::vector<std::string> FolderEntries(const std::string& Folder);

struct ProcessResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs argv[0] with the given arguments (no shell) and collects its output.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

// Debian's own interpreter: the first python3 on PATH may not see Debian's packages.
inline const char* kDebianPython = "/usr/bin/python3";

// Runs a Python script with Debian's interpreter; extra arguments go to sys.argv[1:].
ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args = {});

// Empty when every module imports, else the reason. ./test.sh sets ZORV_REQUIRE_ORACLES=1,
// and then a missing oracle is a failure, not a skip.
std::string MissingPythonModules(const std::vector<std::string>& modules);
bool OraclesRequired();

// Whole file as bytes / writing bytes to a file.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Runs argv[0] (no shell) in Dir with HOME set to Dir, its output into Dir/<argv[0]'s name>.log,
// and ends it by its process id when it runs longer than Seconds. The exit code, -1 after a
// time-out; Output holds the log.
int RunInDir(const std::vector<std::string>& Argv, const std::string& Dir, int Seconds, std::string& Output);

// Runs the tests of this program that Filter names once more in a changed world, where they
// find what they need; outside it they skip. The result says whether they all passed.
//
// On a full disk: in a private mount namespace (unshare -rm) with a tmpfs of Size ("1m") whose
// folder SmallTmpfs() gives. Empty output and exit code 77 when no such namespace can be made.
ProcessResult RunSelfOnSmallTmpfs(const std::string& Size, const std::string& Filter);
// In that run, the tmpfs's folder; else empty.
std::string SmallTmpfs();
// Fills the file system of Dir with a file "filler" in it until about Bytes are left free.
void FillDiskLeaving(const std::string& Dir, uint64_t Bytes);
// On a disk that loses writes: with a library preloaded whose fsync and fdatasync fail with EIO
// for the paths FailFsync names.
ProcessResult RunSelfWithFailingFsync(const std::string& Filter);
// In that run: from now on fsync fails for Path and everything below it, for files when Files
// is set and for folders when Folders is ("" fails nothing again). False outside that run.
bool FailFsync(const std::string& Path, bool Files = true, bool Folders = true);
// Whether the inner run that R reports ran tests and passed them all.
::testing::AssertionResult InnerRunPassed(const ProcessResult& R);

} // namespace zorvtest

// Skips (or, under ./test.sh, fails) the current test when a Python module is missing.
#define ZORV_REQUIRE_PYTHON(...)                                                                   \
    do {                                                                                           \
        const std::string zorvMissing__ = ::zorvtest::MissingPythonModules({__VA_ARGS__});         \
        if (!zorvMissing__.empty()) {                                                              \
            if (::zorvtest::OraclesRequired()) FAIL() << zorvMissing__;                            \
            GTEST_SKIP() << zorvMissing__ << " (run ./test.sh, which installs the oracles)";       \
        }                                                                                          \
    } while (0)

// Same for an outside program that must be on the machine.
#define ZORV_REQUIRE_PROGRAM(path)                                                                 \
    do {                                                                                           \
        if (!std::filesystem::exists(path)) {                                                      \
            if (::zorvtest::OraclesRequired()) FAIL() << (path) << " is missing";                  \
            GTEST_SKIP() << (path) << " is missing (run ./test.sh, which installs it)";            \
        }                                                                                          \
    } while (0)

// The outer half of a test that runs again on a small tmpfs (RunSelfOnSmallTmpfs).
#define ZORV_RUN_ON_SMALL_TMPFS(size, filter)                                                                \
    do {                                                                                                     \
        const ::zorvtest::ProcessResult zorvInner__ = ::zorvtest::RunSelfOnSmallTmpfs(size, filter);         \
        if (zorvInner__.exitCode == 77 && zorvInner__.output.empty())                                        \
            GTEST_SKIP() << "no private mount namespace here";                                               \
        EXPECT_TRUE(::zorvtest::InnerRunPassed(zorvInner__));                                                \
    } while (0)
