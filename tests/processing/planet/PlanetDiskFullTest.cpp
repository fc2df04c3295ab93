// A planetary result saved on a full disk: the float stack fits, its enhanced "_sharp" copy does
// not, and no temporary is left to keep the space. Runs again on a small tmpfs and skips outside.
#include <gtest/gtest.h>

#include <filesystem>

#include "PlanetFixtures.h"
#include "TestSupport.h"
#include "planet/uPlanetStack.h"

namespace fs = std::filesystem;
using namespace planettest;

TEST(PlanetFullDisk, InsideTmpfs) {
    const std::string disk = zorvtest::SmallTmpfs();
    if (disk.empty()) GTEST_SKIP() << "runs inside PlanetSaves.FullDiskLeavesNoTemporary";
    TScene scene;
    TPlanetStackSettings set;
    set.KeepPct = 100;
    set.Sharpen0 = 1.5;
    TPlanetStacker st(set);
    st.SetRefCandidates(1);
    TQXFrame f;
    for (int32_t i = 0; i < 3; ++i) {
        MakeFrame(f, scene, 160, 120, 0.2 * i, 0, 1.0, {}, 4095, 0.004, 40 + i);
        st.AddFrame(f);
    }
    st.RenderNow();
    // Learn the two sizes where there is room, then leave the stack and half of the copy.
    zorvtest::TempDir roomy;
    ASSERT_TRUE(st.SaveFits(roomy.file("s.fits"), TFitsMeta{}));
    const auto pages = [](uint64_t n) { return (n + 4095) / 4096 * 4096; };
    zorvtest::FillDiskLeaving(disk, pages(fs::file_size(roomy.file("s.fits"))) +
                                        fs::file_size(roomy.file("s_sharp.fits")) / 2);
    try {
        st.SaveFits(disk + "/s.fits", TFitsMeta{});
        ADD_FAILURE() << "saved on a full disk";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
    }
    EXPECT_EQ(zorvtest::FolderEntries(disk), (std::vector<std::string>{"filler", "s.fits"}));
}

TEST(PlanetSaves, FullDiskLeavesNoTemporary) {
    ZORV_RUN_ON_SMALL_TMPFS("2m", "PlanetFullDisk.InsideTmpfs");
}
