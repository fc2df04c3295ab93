#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CaptureProcess.h"
#include "TestSupport.h"
#include "XServer.h"
#include "uInstance.h"

namespace fs = std::filesystem;
using capproc::Clock;
using capproc::kProgram;
using capproc::TCaptureProcess;
using capproc::WaitForClaim;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;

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

// The warning of a second start is the only thing that start shows: on the user's screen it must
// come in front of the running window (kept above it) and at the user's GUI scale, or the start
// looks like nothing happened.
TEST_F(ZorvCaptureStartupGui, TheSecondStartsWarningStaysInFrontAtTheUsersScale) {
    capproc::TXServer x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::pair<int, int> sizes[2];
    const int scales[2] = {100, 150};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("GuiScale " + std::to_string(scales[k]));
        TempDir root;
        fs::create_directories(root.path() / "cfg");
        zorvtest::WriteFileBytes((root.path() / "cfg" / "ZorvCapture.cfg").string(),
                                 "[View]\nGuiScale=" + std::to_string(scales[k]) + "\n");
        TCaptureProcess first(root.path());
        ASSERT_TRUE(WaitForClaim(first)) << first.output();
        TCaptureProcess second(root.path(), x.display());
        std::vector<std::string> shown;
        ASSERT_TRUE(capproc::WaitFor([&] {
            shown = x.WindowsOf(second.pid());
            return !shown.empty() || !second.Running();
        })) << second.output();
        ASSERT_EQ(shown.size(), 1u) << second.output();
        EXPECT_NE(x.Property(shown[0], "WM_NAME").find("\"ZorvCapture\""), std::string::npos);
        EXPECT_NE(x.Property(shown[0], "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos)
            << x.Property(shown[0], "_NET_WM_STATE");
        sizes[k] = x.Size(shown[0]);
        EXPECT_TRUE(second.Running()) << "the warning went without an OK\n" << second.output();
    }
    // The box wraps its text at a width of its own, so a larger font shows in its height.
    ASSERT_GT(sizes[0].second, 0);
    EXPECT_GE(sizes[1].second, sizes[0].second * 13 / 10)
        << sizes[0].first << " x " << sizes[0].second << " px at 100 %, " << sizes[1].first << " x "
        << sizes[1].second << " px at 150 %";
}
