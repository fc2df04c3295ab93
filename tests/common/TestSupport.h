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
