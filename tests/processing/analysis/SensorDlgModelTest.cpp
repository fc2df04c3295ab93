#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "SensorTestHost.h"
#include "TestSupport.h"
#include "analysis/uSensorDlgModel.h"

using capture::ParseGainList;
using capture::TGainList;
using capture::TSensorDlgModel;
using capture::TSensorEngine;

TEST(SensorDlgModel, ParsesGainLists) {
    struct Case {
        const char* text;
        bool ok;
        TGainList gains;
    };
    const Case cases[] = {
        {"0, 100;200", true, {0, 100, 200}},
        {"", true, {}},
        {" ,; ", true, {}},
        {"2147483647", true, {2147483647}},
        {"100 -5", false, {}},
        {"1.5", false, {}},
        {"+5", false, {}},
        {"2147483648", false, {}},
        {"99999999999999999999", false, {}},
        {"10\t20", false, {}},
        {"\xd9\xa3", false, {}}, // an Arabic-Indic digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TGainList g{42};
        EXPECT_EQ(ParseGainList(c.text, g), c.ok);
        EXPECT_EQ(g, c.gains);
    }
}

TEST(SensorDlgModel, ButtonsStatusTableAndSave) {
    auto clock = std::make_shared<TFakeClock>();
    TScriptHost host(clock);
    host.Make = [](TQXFrame& f, double e, int32_t) {
        f.SetSize(64, 64, 1);
        // A noiseless ramp is enough for the dialog: the table shows what the engine found.
        for (int32_t i = 0; i < 64 * 64; ++i)
            f.Data[size_t(i)] = uint16_t(std::min(65535.0, 100 + e * 1000 + (i % 7)));
    };
    TSensorDlgModel dlg(host);
    EXPECT_TRUE(dlg.Buttons().Start);
    EXPECT_FALSE(dlg.Buttons().Csv);
    EXPECT_EQ(dlg.Start("1.5"), "Enter the gains as whole numbers separated by a comma or a space.");
    host.Refusal = "A master is being created – wait until it is finished.";
    EXPECT_EQ(dlg.Start("5"), host.Refusal);
    host.Refusal.clear();
    EXPECT_EQ(dlg.Start("5"), "");
    EXPECT_TRUE(dlg.Tick()); // waiting for the cap: to the front
    auto b = dlg.Buttons();
    EXPECT_FALSE(b.Start);
    EXPECT_FALSE(b.Gains);
    EXPECT_TRUE(b.Go);
    EXPECT_TRUE(b.Stop);
    EXPECT_TRUE(b.Warning);
    EXPECT_EQ(dlg.StateText(), "Cover the telescope (cap), the frames must be completely dark.");
    EXPECT_FALSE(dlg.Tick());
    for (int i = 0; i < 3000 && dlg.Engine().State() != capture::TSensorEngine::sFinished; ++i) {
        if (dlg.Buttons().Go) dlg.Go();
        host.DeliverOne();
        dlg.Tick();
    }
    ASSERT_EQ(dlg.Engine().State(), capture::TSensorEngine::sFinished);
    b = dlg.Buttons();
    EXPECT_TRUE(b.Csv);
    EXPECT_TRUE(b.Start);
    EXPECT_FALSE(b.Warning);
    EXPECT_EQ(dlg.StateText(), "Analysis finished.");
    EXPECT_GT(dlg.Progress(), 0);
    EXPECT_LE(dlg.Progress(), 1000);
    ASSERT_EQ(dlg.TableLines().size(), 2u);
    EXPECT_EQ(dlg.TableLines()[0],
              "  gain   e-/ADU  noise e-  noise ADU  full well e-  DR [EV]  offset    R²");
    EXPECT_EQ(dlg.TableLines()[1].substr(0, 6), "     5");
    zorvtest::TempDir dir;
    std::string error;
    ASSERT_TRUE(dlg.SaveCsv(dir.file("a.csv"), error)) << error;
    std::ifstream in(dir.file("a.csv"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), capture::BuildSensorCsv(dlg.Engine().Results()));
    EXPECT_FALSE(dlg.SaveCsv(dir.file("no/such/folder/a.csv"), error));
    EXPECT_EQ(error.rfind("The file could not be saved: ", 0), 0u);
    // A disk that fills while the table is written: false with the reason, the table saved
    // before keeps its bytes, and nothing else is left in the folder.
    error.clear();
    {
        zorvtest::FileSizeLimit full(16);
        EXPECT_FALSE(dlg.SaveCsv(dir.file("a.csv"), error));
    }
    EXPECT_EQ(error.rfind("The file could not be saved: ", 0), 0u) << error;
    EXPECT_EQ(zorvtest::ReadFileBytes(dir.file("a.csv")), ss.str());
    EXPECT_EQ(zorvtest::FolderEntries(dir.path().string()), std::vector<std::string>{"a.csv"});
}

// A light far too weak for the analysis: the dark pair's offset and read noise are listed at
// once, the search ends at the camera's longest exposure with a reason, and Stop says so and gives the camera back the exposure and gain it had.
TEST(SensorDlgModel, WeakLightDarkRowsSearchLimitAndStop) {
    auto clock = std::make_shared<TFakeClock>();
    TScriptHost host(clock);
    host.MaxExposure = 600; // the built-in simulator's longest exposure
    host.Exposure = 2.5;
    host.Gain = 150;
    double longest = 0;
    const TSensorEngine* engine = nullptr;
    std::mt19937 rng(3);
    host.Make = [&](TQXFrame& f, double e, int32_t) {
        longest = std::max(longest, e);
        f.SetSize(64, 64, 1);
        const double light = engine && engine->Phase() == 1 ? 0 : 0.2 * e; // 0.2 ADU per second
        std::normal_distribution<double> n(200 + light, 3.0);
        for (int32_t i = 0; i < 64 * 64; ++i)
            f.Data[size_t(i)] = uint16_t(std::clamp(std::lrint(n(rng)), 0L, 65535L));
    };
    TSensorDlgModel dlg(host);
    engine = &dlg.Engine();
    ASSERT_EQ(dlg.Start("100"), "");
    dlg.Tick();
    dlg.Go();
    for (int i = 0; i < 4 && dlg.Engine().Phase() == 1; ++i) {
        host.DeliverOne();
        dlg.Tick();
    }
    ASSERT_EQ(dlg.Engine().State(), TSensorEngine::sWaitUser); // uncover the telescope
    ASSERT_EQ(dlg.TableLines().size(), 2u);
    EXPECT_EQ(dlg.TableLines()[1].substr(0, 6), "   100");
    EXPECT_NE(dlg.TableLines()[1].find("3.0"), std::string::npos) << dlg.TableLines()[1];
    EXPECT_NE(dlg.TableLines()[1].find("200."), std::string::npos) << dlg.TableLines()[1];

    dlg.Go();
    for (int i = 0; i < 50 && dlg.Engine().State() == TSensorEngine::sRunning; ++i) {
        host.DeliverOne();
        dlg.Tick();
    }
    EXPECT_EQ(dlg.Engine().State(), TSensorEngine::sPaused);
    EXPECT_EQ(dlg.StateText(), "Paused: illumination is too weak even at the longest exposure");
    EXPECT_EQ(longest, 600);
    EXPECT_FALSE(dlg.Buttons().Csv);

    dlg.Stop();
    dlg.Tick();
    EXPECT_EQ(dlg.StateText(), "Analysis stopped.");
    EXPECT_EQ(host.Exposure, 2.5);
    EXPECT_EQ(host.Gain, 150);
    EXPECT_TRUE(dlg.Buttons().Start);
    EXPECT_FALSE(dlg.Buttons().Stop);
    EXPECT_EQ(dlg.TableLines().size(), 2u); // the dark row stays
}
