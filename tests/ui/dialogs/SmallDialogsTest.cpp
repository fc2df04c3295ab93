// The toolbar dialog's list, the small forms and the launcher of the sky simulator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "ZorvModules.h"
#include "uSmallForms.h"
#include "uToolbarModel.h"

namespace fs = std::filesystem;

TEST(ToolbarModel, LayoutListAndEdits) {
    TToolbarModel m({"connect", "live", "snap", "stack"}, {"Connect", "Live", "Snapshot", "Stack"},
                    "connect,|,live,snap");
    m.LoadLayout({"live", "gone", "|", "connect", "live"});
    ASSERT_EQ(m.Items.size(), 6u); // "gone" is dropped, the repeat kept, the rest added unticked
    EXPECT_EQ(m.Items[1].IdIndex, -1);
    EXPECT_EQ(m.Items[1].Caption, "──────── separator ────────");
    EXPECT_FALSE(m.Items[4].Checked);
    EXPECT_EQ(m.Items[4].Caption, "Snapshot");
    EXPECT_EQ(m.GetLayout(), (std::vector<std::string>{"live", "|", "connect", "live"}));

    m.Selected = 0;
    m.MoveSelected(-1); // "Up" on the first does nothing
    EXPECT_EQ(m.Selected, 0);
    m.MoveSelected(+1);
    EXPECT_EQ(m.Selected, 1);
    EXPECT_EQ(m.Items[1].Caption, "Live");
    m.Selected = 5;
    m.MoveSelected(+1); // "Down" on the last does nothing
    EXPECT_EQ(m.Items[5].Caption, "Stack");
    m.RemoveSepClick(); // a command: nothing
    EXPECT_EQ(m.Items.size(), 6u);
    m.AddSepClick();
    EXPECT_EQ(m.Selected, 6);
    m.RemoveSepClick(); // the last one: selection moves to the new last
    EXPECT_EQ(m.Selected, 5);
    m.DefaultClick();
    EXPECT_EQ(m.GetLayout(), (std::vector<std::string>{"connect", "|", "live", "snap"}));
}

TEST(SmallForms, ParkWarningAndFilterPrompt) {
    TParkWarnModel park;
    park.Visible = true;
    bool visibleInHandler = true;
    park.OnStop = [&](TParkWarnModel& p) { visibleInHandler = p.Visible; };
    park.StopClick();
    EXPECT_FALSE(visibleInHandler);

    TFilterPromptModel f;
    f.AskFilter(2);
    EXPECT_EQ(f.FilterName(), "G");
    EXPECT_TRUE(f.Choosing);
    EXPECT_EQ(f.Message, "Turn the filter, select it and confirm.");
    f.ShowCapturing();
    EXPECT_EQ(f.Message, "Capturing filter G…");
    EXPECT_FALSE(f.Choosing);
    EXPECT_TRUE(f.SetCounts("L 3"));
    EXPECT_FALSE(f.SetCounts("L 3"));
    int stops = 0;
    f.OnStop = [&](TFilterPromptModel&) { ++stops; };
    f.StopClick();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(f.CanClose());
}

TEST(SmallForms, AboutBoxOnlyGrows) {
    auto width = [](const std::string& s) { return int(s.size()) * 5; };
    TAboutModel shortOne("1.0");
    auto a = ArrangeAboutLabels({shortOne.Title, shortOne.Subtitle}, 208, 20, width, 16, 10, 4, 16, 230, 28,
                                525, 278);
    EXPECT_EQ(a.ClientWidth, 525);
    EXPECT_EQ(a.ClientHeight, 278);
    EXPECT_EQ(a.Labels[1].Top, 20 + 16 + 10);
    TAboutModel longOne(std::string(60, '9'));
    auto b =
        ArrangeAboutLabels({longOne.Title, longOne.Info}, 208, 20, width, 16, 10, 4, 16, 230, 28, 525, 278);
    EXPECT_GT(b.ClientWidth, 525);
    EXPECT_EQ(b.Labels[1].Height, 3 * 16);
}

namespace {

// A stand-in simulator: records its arguments, then runs until Gate exists, so that the test
// decides when it ends (a stub that ends by itself may be pruned before the next start).
void MakeStub(const std::string& Path, const std::string& Record, const std::string& Gate) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path) << "#!/bin/sh\necho \"$@\" > '" << Record << "'\nwhile [ ! -e '" << Gate
                        << "' ]; do sleep 0.02; done\n";
    chmod(Path.c_str(), 0755);
}

// Polls Done until it holds; the limit only stops a broken build from hanging.
template <class F> bool WaitUntil(F Done, std::chrono::seconds Limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(Launcher, FindsAndStartsTheSimulator) {
    zorvtest::TempDir dir;
    std::string root = dir.path().string();
    fs::create_directories(root + "/source");
    std::ofstream(root + "/source/ZorvAnalyser.cmake") << "";
    std::string build = root + "/build/a/b";
    fs::create_directories(build);
    chmod(root.c_str(), 0755);
    EXPECT_EQ(FindSourceRoot(build), root + "/");
    EXPECT_EQ(FindSourceRoot(root + "/source/../build/a/b/"), root + "/");
    EXPECT_EQ(FindRidAroExe(build), ""); // nothing built yet

    std::string record = root + "/args.txt";
    std::string gate = root + "/end-now";
    MakeStub(root + "/bin/ZorvRidAro", record, gate);
    chmod((root + "/bin").c_str(), 0755);
    EXPECT_EQ(FindRidAroExe(build), root + "/bin/ZorvRidAro");
    // Writable by others: not trusted.
    chmod((root + "/bin").c_str(), 0777);
    EXPECT_EQ(FindRidAroExe(build), "");
    chmod((root + "/bin").c_str(), 0755);
    // A folder of that name is no program.
    fs::create_directories(build + "/ZorvRidAro");
    EXPECT_EQ(FindRidAroExe(build), root + "/bin/ZorvRidAro");
    fs::remove(build + "/ZorvRidAro");
    // Beside the program wins over the source tree.
    MakeStub(build + "/ZorvRidAro", record, gate);
    EXPECT_EQ(FindRidAroExe(build), build + "/ZorvRidAro");

    std::string error;
    RidAroProcesses().clear();
    ASSERT_TRUE(StartRidAro({"--setup"}, error, build)) << error;
    ASSERT_TRUE(StartRidAro({"--setup"}, error, build)) << error;
    EXPECT_EQ(RidAroProcesses().size(), 2u); // both still run: the second start pruned nothing
    EXPECT_TRUE(WaitUntil([&] { return zorvtest::ReadFileBytes(record) == "--setup\n"; }))
        << zorvtest::ReadFileBytes(record);
    PruneRidAroProcesses();
    EXPECT_EQ(RidAroProcesses().size(), 2u);
    zorvtest::WriteFileBytes(gate, "");
    EXPECT_TRUE(WaitUntil([] {
        PruneRidAroProcesses();
        return RidAroProcesses().empty(); // both ended: dropped
    }));

    fs::remove(build + "/ZorvRidAro");
    fs::remove(root + "/bin/ZorvRidAro");
    EXPECT_FALSE(StartRidAro({}, error, build));
    EXPECT_EQ(error.find("ZorvRidAro not found beside "), 0u);
}
