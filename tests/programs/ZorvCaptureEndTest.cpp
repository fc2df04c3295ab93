// How the real ZorvCapture ends when the desktop ends it: SIGTERM and SIGHUP (logout,
// shutdown) and the X server going away take the window's own close, which saves the settings,
// and the id file goes; settings that cannot be written do not hold that end; and a leftover id
// file naming a live process does not stop a start.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CaptureProcess.h"
#include "TestSupport.h"
#include "XServer.h"
#include "uInstance.h"

using namespace capproc;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;

namespace {

// A settings file the program has not written yet: its own sections are missing.
const char* const kOldSettings = "[Window]\nMaximized=0\n";

// The settings the window's close writes: more than the file held before.
bool SettingsSaved(const TCaptureProcess& P) {
    const std::string s = ReadFileBytes(P.settingsFile().string());
    return s.find("[Layout]") != std::string::npos && s.find("[Capture]") != std::string::npos;
}

} // namespace

class ZorvCaptureEndGui : public ::testing::Test {
protected:
    void SetUp() override { ZORV_REQUIRE_PROGRAM(kProgram); }
    // Starts the program over a settings file it has not written yet.
    void Start(std::unique_ptr<TCaptureProcess>& P, const std::string& Display = "") {
        std::filesystem::create_directories(tmp.path() / "cfg");
        std::ofstream(tmp.path() / "cfg" / "ZorvCapture.cfg") << kOldSettings;
        P = std::make_unique<TCaptureProcess>(tmp.path(), Display);
        ASSERT_TRUE(WaitForClaim(*P)) << P->output();
        ASSERT_FALSE(SettingsSaved(*P));
    }
    // The process ends of itself, with the settings saved and its id file gone.
    void ExpectOrderlyEnd(TCaptureProcess& P) {
        ASSERT_TRUE(WaitFor([&] { return !P.Running(); })) << P.output();
        EXPECT_TRUE(SettingsSaved(P)) << ReadFileBytes(P.settingsFile().string());
        EXPECT_FALSE(std::filesystem::exists(P.pidFile()));
        EXPECT_FALSE(WIFSIGNALED(P.status())) << "ended by signal " << WTERMSIG(P.status());
    }
    // The process ends of itself, although its settings could not be written: the reason is on
    // stderr (the session keeps it), no box waited for an OK, and the id file is gone.
    void ExpectEndWithoutSaving(TCaptureProcess& P) {
        ASSERT_TRUE(WaitFor([&] { return !P.Running(); })) << "a box still waits\n" << P.output();
        const std::string out = P.output();
        const size_t said = out.find("settings file " + P.settingsFile().string() + ": ");
        ASSERT_NE(said, std::string::npos) << out;
        EXPECT_NE(out.find("Is a directory", said), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(P.pidFile()));
        EXPECT_FALSE(WIFSIGNALED(P.status())) << "ended by signal " << WTERMSIG(P.status());
    }
    TempDir tmp;
};

// Settings that can no longer be written: a folder now stands where the file was.
void MakeSettingsUnwritable(const TCaptureProcess& P) {
    std::filesystem::remove(P.settingsFile());
    std::filesystem::create_directory(P.settingsFile());
}

TEST_F(ZorvCaptureEndGui, TermAndHangupCloseTheWindowAsItsCloseBox) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::unique_ptr<TCaptureProcess> p;
        ASSERT_NO_FATAL_FAILURE(Start(p));
        p->Signal(sig);
        ExpectOrderlyEnd(*p);
        EXPECT_EQ(WEXITSTATUS(p->status()), 0);
        std::filesystem::remove_all(tmp.path());
    }
}

TEST_F(ZorvCaptureEndGui, TheXServerGoingAwayClosesTheSameWay) {
    TXServer x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::unique_ptr<TCaptureProcess> p;
    ASSERT_NO_FATAL_FAILURE(Start(p, x.display()));
    ASSERT_TRUE(WaitFor([&] { return !p->Running() || x.HasWindow("ZorvCapture"); })) << p->output();
    x.Stop();
    ExpectOrderlyEnd(*p);
}

TEST_F(ZorvCaptureEndGui, UnwritableSettingsDoNotHoldTheEnd) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::unique_ptr<TCaptureProcess> p;
        ASSERT_NO_FATAL_FAILURE(Start(p));
        MakeSettingsUnwritable(*p);
        p->Signal(sig);
        ExpectEndWithoutSaving(*p);
        EXPECT_EQ(WEXITSTATUS(p->status()), 0);
        std::filesystem::remove_all(tmp.path());
    }
    TXServer x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::unique_ptr<TCaptureProcess> p;
    ASSERT_NO_FATAL_FAILURE(Start(p, x.display()));
    ASSERT_TRUE(WaitFor([&] { return !p->Running() || x.HasWindow("ZorvCapture"); })) << p->output();
    MakeSettingsUnwritable(*p);
    x.Stop();
    ExpectEndWithoutSaving(*p);
}

TEST_F(ZorvCaptureEndGui, AnIdFileNamingALiveProcessDoesNotBlockTheStart) {
    // After a reboot the id left behind may belong to any process, even one of our name.
    const std::filesystem::path copy = tmp.path() / "bin" / "ZorvCapture";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file("/bin/sleep", copy);
    pid_t other = 0;
    std::string arg = "60";
    char* argv[] = {const_cast<char*>(copy.c_str()), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&other, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    const std::filesystem::path pidFile = tmp.path() / "cfg" / "ZorvCapture" / "instance.pid";
    std::filesystem::create_directories(pidFile.parent_path());
    std::ofstream(pidFile) << other << "\n";
    TCaptureProcess p(tmp.path());
    const bool claimed = WaitForClaim(p);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(claimed) << "the start stopped at the warning\n" << p.output();
}
