#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SensorTestHost.h"
#include "TestSupport.h"
#include "analysis/uSensorDlgModel.h"

using capture::ParseGainList;
using capture::TGainList;
using capture::TSensorDlgModel;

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
}

TEST(SensorDlgModel, StopKeepsTheLastStatus) {
    auto clock = std::make_shared<TFakeClock>();
    TScriptHost host(clock);
    TSensorDlgModel dlg(host);
    ASSERT_EQ(dlg.Start(""), "");
    dlg.Tick();
    dlg.Stop();
    dlg.Tick();
    EXPECT_EQ(dlg.StateText(), "Cover the telescope (cap), the frames must be completely dark.");
    EXPECT_TRUE(dlg.Buttons().Start);
    EXPECT_FALSE(dlg.Buttons().Stop);
}
