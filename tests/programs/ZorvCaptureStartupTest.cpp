#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "uInstance.h"

extern char** environ;

namespace fs = std::filesystem;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(ZORV_BINARY_DIR) + "/programs/ZorvCapture";

// One ZorvCapture on the offscreen platform with a configuration folder, home and XDG folder of
// its own under Root; stdout and stderr go to Root/output.txt. Killed by its id at the end.
class TCaptureProcess {
public:
    explicit TCaptureProcess(const fs::path& root) : root_(root) {
        fs::create_directories(root / "home");
        std::vector<std::string> env;
        const char* const replaced[] = {"ZORV_CONFIG_DIR=", "HOME=", "XDG_CONFIG_HOME=", "QT_QPA_PLATFORM="};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(std::begin(replaced), std::end(replaced),
                             [&](const char* name) { return entry.rfind(name, 0) == 0; }))
                env.push_back(entry);
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("ZORV_CONFIG_DIR=" + configDir().string());
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "xdg").string());
        std::vector<char*> envp, argv{const_cast<char*>(kProgram.c_str()), nullptr};
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (root / "output.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TCaptureProcess() { Kill(); }

    pid_t pid() const { return pid_; }
    fs::path configDir() const { return root_ / "cfg"; }
    fs::path pidFile() const { return configDir() / "ZorvCapture" / "instance.pid"; }
    std::string output() const { return ReadFileBytes((root_ / "output.txt").string()); }

    // True while the process runs; a finished one is reaped and its status kept.
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
        pid_ = 0;
        return false;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = 0;
    }

private:
    fs::path root_;
    pid_t pid_ = 0;
    int status_ = 0;
};

// Polls Condition for up to Limit; generous, since the machine may be busy with other tests.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Waits until the program has claimed its folder: the id file names it.
bool WaitForClaim(TCaptureProcess& p) {
    return WaitFor([&] { return !p.Running() || ReadPidFile(p.pidFile().string()) == p.pid(); }) &&
           p.Running();
}

} // namespace

class ZorvCaptureStartupGui : public ::testing::Test {
protected:
    void SetUp() override { ZORV_REQUIRE_PROGRAM(kProgram); }
    TempDir tmp;
};

TEST_F(ZorvCaptureStartupGui, SecondStartOnOneFolderLeavesTheFirstAlone) {
    const auto started = Clock::now();
    TCaptureProcess first(tmp.path());
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(WaitForClaim(first)) << first.output();
    const auto firstStartup = Clock::now() - started;
    const std::string pidText = ReadFileBytes(first.pidFile().string());

    // The second one finds the lock taken and shows its warning, which waits for an OK that
    // never comes offscreen. It must never write the id file in the meantime. Give it well
    // beyond what the first needed to reach that point.
    TCaptureProcess second(tmp.path());
    ASSERT_GT(second.pid(), 0);
    const auto watch = std::max<Clock::duration>(std::chrono::seconds(4), 3 * firstStartup);
    const auto end = Clock::now() + watch;
    while (Clock::now() < end) {
        ASSERT_EQ(ReadFileBytes(first.pidFile().string()), pidText);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(second.Running()) << "the second start ended instead of waiting at its warning\n"
                                  << second.output();
    second.Kill();

    EXPECT_TRUE(first.Running());
    EXPECT_EQ(ReadFileBytes(first.pidFile().string()), pidText);
    EXPECT_EQ(OpenLockFile(first.pidFile().string() + ".lock"), -1) << "the first instance lost its lock";
}

TEST_F(ZorvCaptureStartupGui, TwoFoldersTwoInstances) {
    TCaptureProcess one(tmp.path() / "one");
    TCaptureProcess two(tmp.path() / "two");
    ASSERT_TRUE(WaitForClaim(one)) << one.output();
    ASSERT_TRUE(WaitForClaim(two)) << two.output();
    EXPECT_NE(one.pid(), two.pid());
}

TEST_F(ZorvCaptureStartupGui, UnreadableSettingsStartWithDefaults) {
    // A folder where the settings file should be cannot be read as one.
    fs::create_directories(tmp.path() / "cfg" / "ZorvCapture.cfg");
    TCaptureProcess p(tmp.path());
    ASSERT_TRUE(WaitForClaim(p)) << p.output();
    const std::string out = p.output();
    const std::string file = (p.configDir() / "ZorvCapture.cfg").string();
    const size_t at = out.find("settings not read");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("settings not read", at + 1), std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const size_t named = line.find(file + ": ");
    ASSERT_NE(named, std::string::npos) << line;
    EXPECT_GT(line.size(), named + file.size() + 2) << "no reason given: " << line;
}
