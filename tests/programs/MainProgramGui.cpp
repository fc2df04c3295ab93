// The real ZorvCapture on the built-in simulator as an outside process: the GUI tour walks every
// page and tab, audits the layout and ends the program itself, which then leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kExe = std::string(ZORV_BINARY_DIR) + "/programs/ZorvCapture";

// Nobody holds the lock file when it can be taken at once.
bool LockIsFree(const fs::path& File) {
    const int fd = ::open(File.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true; // removed with everything else
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

} // namespace

TEST(MainProgramGui, TourOnTheSimulatorEndsCleanly) {
    ZORV_REQUIRE_PROGRAM(kExe);
    zorvtest::TempDir tmp;
    const fs::path cfg = tmp.path() / "cfg";
    const std::string tourLog = tmp.file("tour.log"), findings = tmp.file("findings.txt");
    const std::map<std::string, std::string> env = {
        {"QT_QPA_PLATFORM", "offscreen"}, {"ZORV_CONFIG_DIR", cfg.string()},
        {"HOME", tmp.path().string()},    {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()},
        {"ZORV_GUI_TOUR", tourLog},       {"ZORV_LAYOUT_AUDIT", findings},
        {"ZORV_GUI_TOUR_MS", "150"}};
    TProgramRun run(kExe, {"-connect", "sim"}, env, tmp.file("output.txt"));
    ASSERT_GT(run.Pid(), 0);
    int code = -1;
    ASSERT_TRUE(run.WaitExit(std::chrono::seconds(180), code)) << "the tour did not end the program\n"
                                                               << zorvtest::ReadFileBytes(tourLog);
    EXPECT_EQ(code, 0) << zorvtest::ReadFileBytes(tmp.file("output.txt"));

    const std::string log = zorvtest::ReadFileBytes(tourLog);
    for (const char* page :
         {"Capture", "Tools", "Devices", "Camera", "Mount", "Guiding", "Astrometry", "Sequence"})
        EXPECT_NE(log.find(page), std::string::npos) << page << "\n" << log;
    EXPECT_NE(log.find(" end"), std::string::npos) << log;
    EXPECT_EQ(zorvtest::ReadFileBytes(findings), "0 finding(s)\n") << zorvtest::ReadFileBytes(findings);

    // Nothing is left behind: no process id file, the lock free, the settings written.
    EXPECT_FALSE(fs::exists(cfg / "ZorvCapture" / "instance.pid"));
    EXPECT_TRUE(LockIsFree(cfg / "ZorvCapture" / "instance.pid.lock"));
    EXPECT_TRUE(fs::exists(cfg / "ZorvCapture.cfg"));
}
