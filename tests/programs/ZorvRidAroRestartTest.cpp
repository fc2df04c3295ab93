// The Alpaca mount, focuser and filter wheel over the real ZorvRidAro when it ends and starts
// again under them, as a server does after a crash or an update: the restarted server knows
// them as not connected (0x407), and each driver connects again once, repeats what it asked and
// says so for the log, so that a run nobody watches keeps its GoTo, focus steps and filters.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../ridaro/app/RidAroFreePort.h"
#include "RidAroProcess.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaDevices.h"

using namespace ridproc;

namespace {

class ZorvRidAroRestartInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ZORV_REQUIRE_PROGRAM(SimulatorPath());
        Port = FreeLoopbackPort();
        std::filesystem::create_directories(Tmp.path() / "cfg");
        zorvtest::WriteFileBytes(
            Tmp.file("cfg/ZorvRidAro.cfg"),
            fmt::format("[Server]\nPort={}\nBindAddress=127.0.0.1\n[View]\nPreview=0\n", Port));
    }
    void Start() {
        Sim = std::make_unique<TSimProcess>(Tmp.path(), std::vector<std::string>{"--hidden"},
                                            "sim" + std::to_string(++Starts));
        ASSERT_TRUE(WaitUntilServing(*Sim, Port)) << Sim->Output();
    }
    // Ends the server by its id, as a crash would, and starts it again on the same port.
    void Restart() {
        ::kill(Sim->Pid(), SIGKILL);
        Sim->Wait();
        Sim.reset();
        Start();
    }
    // The lines the driver has for the log, and whether one says that it connected again.
    static bool SaidItConnectedAgain(TAstroDevice& Device, const std::string& What) {
        std::vector<std::string> lines;
        Device.FetchLog(lines);
        return lines.size() == 1 &&
               lines[0].find("connected again, " + What + " repeated") != std::string::npos;
    }
    zorvtest::TempDir Tmp;
    uint16_t Port = 0;
    int Starts = 0;
    std::unique_ptr<TSimProcess> Sim;
};

} // namespace

TEST_F(ZorvRidAroRestartInterop, MountFocuserAndWheelConnectAgainAndRepeatTheCommand) {
    ASSERT_NO_FATAL_FAILURE(Start());
    TAlpacaMount mount("127.0.0.1", Port, 0);
    TAlpacaFocuser focuser("127.0.0.1", Port, 0);
    TAlpacaFilterWheel wheel("127.0.0.1", Port, 0);
    mount.Connect();
    focuser.Connect();
    wheel.Connect();
    ASSERT_GE(wheel.Names.size(), 3u);
    TFocuserStatus fs;
    focuser.GetStatus(fs);
    const int32_t target = std::min(fs.Position + 500, focuser.MaxStep);

    // Commands first: each would have been refused as "not connected".
    ASSERT_NO_FATAL_FAILURE(Restart());
    mount.Unpark();
    EXPECT_TRUE(SaidItConnectedAgain(mount, "unpark"));
    focuser.Move(target);
    EXPECT_TRUE(SaidItConnectedAgain(focuser, "move"));
    wheel.SetPosition(2);
    EXPECT_TRUE(SaidItConnectedAgain(wheel, "position"));
    EXPECT_TRUE(WaitFor([&] { return wheel.GetPosition() == 2; }));
    EXPECT_TRUE(WaitFor([&] {
        focuser.GetStatus(fs);
        return !fs.IsMoving && fs.Position == target;
    }));
    TMountStatus ms;
    mount.GetStatus(ms);
    EXPECT_FALSE(ms.AtPark);

    // The status reads after the next restart: the panels show the server's state again, not
    // the last one read.
    ASSERT_NO_FATAL_FAILURE(Restart());
    mount.GetStatus(ms);
    EXPECT_TRUE(SaidItConnectedAgain(mount, "rightascension"));
    EXPECT_TRUE(ms.AtPark) << "a restarted simulator starts parked";
    focuser.GetStatus(fs);
    EXPECT_TRUE(SaidItConnectedAgain(focuser, "position"));
    EXPECT_GE(wheel.GetPosition(), -1);
    EXPECT_TRUE(SaidItConnectedAgain(wheel, "position"));

    // Another failure is not hidden: with the server gone the command fails as before.
    ::kill(Sim->Pid(), SIGKILL);
    Sim->Wait();
    EXPECT_THROW(focuser.Move(target), EAlpacaError);
    std::vector<std::string> lines;
    focuser.FetchLog(lines);
    EXPECT_TRUE(lines.empty());
}
