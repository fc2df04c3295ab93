// The window's stack, planet, enhancement, tools and histogram keys through the real window
// offscreen: a stored file shows in the controls at start, the controls' values are written at
// close, and a profile brings the live-stack options and the focal length back.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "fMain.h"
#include "stack/uPlanetControl.h"
#include "uAppPaths.h"
#include "uEnhanceSection.h"
#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uIniFiles.h"
#include "uPreviewBinding.h"
#include "uProfileSection.h"
#include "uStackSection.h"
#include "uTheme.h"
#include "uToolsBinding.h"

namespace {

// Qt keeps references to argc and argv for the application's whole life, so both are static. The
// application is never deleted: the first test creates it, and later calls return at the instance
// check.
void OffscreenApp() {
    static int argc = 1;
    static char prog[] = "mainwindow_keys";
    static char* argv[] = {prog, nullptr};
    if (QApplication::instance()) return;
    // Set before the constructor, because QApplication picks its platform plugin there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    EnsureKitStyle();
}

} // namespace

TEST(WindowKeysGui, SettingsShowAtStartAndAreWrittenAtClose) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    // Comes before ConfigFile() and the window, so that both use the temporary folder. The 1
    // replaces a value left by an earlier test.
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::WriteFileBytes(ConfigFile(),
                             "[View]\nHistChannel=2\nFocalLength=900\n[Layout]\nHistogramTab=2\n"
                             "[Stack]\nMinStars=12\nGradient=2\nColorAuto=0\nColorR=1.4\n"
                             "[Collim]\nInvertSign=1\n[Planet]\nSharpen1=40\nShiftRX=1.5\n");
    {
        // The inner block destroys the window before the file is read again below.
        TfrmMain w(std::vector<std::string>{});
        TStackSectionView* stack = w.StackBinding()->View;
        ASSERT_TRUE(stack);
        EXPECT_EQ(stack->seStackMinStars->value(), 12);
        EXPECT_EQ(stack->cbStackGradient->currentIndex(), 2);
        EXPECT_EQ(w.ToolsBinding()->seFocal->value(), 900);
        EXPECT_TRUE(w.ToolsBinding()->ToolsView->chkCollimSign->isChecked());
        THistogramPage* page = w.PreviewBinding()->Page();
        EXPECT_EQ(page->cbHistChan->currentIndex(), 2);
        // The stored file has no View/BalanceMethod, so the method comes from Stack/ColorAuto.
        EXPECT_EQ(w.PreviewBinding()->Pipeline().Stretch.FBalanceMethod, 0); // Stack/ColorAuto = 0
        EXPECT_EQ(page->FStretchTab, 2);
        EXPECT_DOUBLE_EQ(page->seColorR->value(), 1.4);
        TEnhanceSectionView* enh = w.EnhanceBinding()->View;
        EXPECT_EQ(enh->tbSharp1->Position(), 40);
        EXPECT_DOUBLE_EQ(enh->seShiftRX->value(), 1.5);

        // Four controls get new values. The rest stay untouched, so the checks below also show
        // that loaded values survive a close.
        stack->seStackMinStars->setValue(20);
        stack->chkStackClip->setChecked(false);
        page->seColorB->setValue(2.5);
        w.ToolsBinding()->seFocal->setValue(1250);
        w.show();
        EXPECT_TRUE(w.close());
    }
    // A new reader on the file, so the values come from disk and not from the window. Most
    // fallbacks differ from the expected value, so that a missing key fails its check.
    TQxMemIniFile ini(ConfigFile());
    EXPECT_EQ(ini.ReadInteger("Stack", "MinStars", 0), 20);
    EXPECT_FALSE(ini.ReadBool("Stack", "SigmaClip", true));
    // Align was neither in the stored file nor changed, so the default 1 is written too.
    EXPECT_EQ(ini.ReadInteger("Stack", "Align", -1), 1);
    EXPECT_EQ(ini.ReadFloat("Stack", "ColorB", 0), 2.5);
    EXPECT_EQ(ini.ReadInteger("View", "FocalLength", 0), 1250);
    // The method read through ColorAuto now has a key of its own.
    EXPECT_EQ(ini.ReadInteger("View", "BalanceMethod", -1), 0);
    EXPECT_EQ(ini.ReadInteger("Layout", "HistogramTab", -1), 2);
    EXPECT_TRUE(ini.ReadBool("Collim", "InvertSign", false));
    EXPECT_EQ(ini.ReadInteger("Planet", "Sharpen1", 0), 40);
    EXPECT_TRUE(ini.ValueExists("Planet", "Enabled"));
}

// Saved and loaded through the "Settings profile" section: the live-stack options and the
// focal length come back; StackColorAuto = false leaves the balance "off" as it is.
TEST(WindowKeysGui, ProfileBringsStackOptionsAndFocalLengthBack) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    TfrmMain w(std::vector<std::string>{});
    TStackSectionView* stack = w.StackBinding()->View;
    TStretchModel& stretch = w.PreviewBinding()->Pipeline().Stretch;
    // These values differ from the ones set before the load, so each check after it needs the
    // profile.
    stack->seStackMinStars->setValue(25);
    stack->cbStackWeight->setCurrentIndex(2);
    w.ToolsBinding()->seFocal->setValue(700);
    stretch.BalanceMethodClick(0);
    auto* name = w.findChild<QComboBox*>("cbProfile");
    ASSERT_TRUE(name);
    // The typed name becomes the section Profile.Deep.
    name->setEditText("Deep");
    w.findChild<TFlatButton*>("btnProfileSave")->Click();
    {
        // Read while the window is still open: the click on save alone has to bring the profile to
        // the file.
        TQxMemIniFile ini(ConfigFile());
        EXPECT_EQ(ini.ReadInteger("Profile.Deep", "StackMinStars", 0), 25);
        EXPECT_FALSE(ini.ReadBool("Profile.Deep", "StackColorAuto", true));
        EXPECT_EQ(ini.ReadInteger("Profile.Deep", "FocalLength", 0), 700);
        const std::vector<std::string> keys = ini.ReadSection("Profile.Deep");
        // Position of a key in the section. A missing key counts as keys.size(), behind all the
        // others, so it fails as the left side of a comparison.
        const auto at = [&](const char* K) { return std::find(keys.begin(), keys.end(), K) - keys.begin(); };
        EXPECT_LT(at("NameVersion"), at("StackAlign"));
        EXPECT_LT(at("StackColor"), at("StackColorAuto"));
        EXPECT_LT(at("Debayer"), at("Reticle"));
        EXPECT_LT(at("Reticle"), at("FocalLength"));
    }

    // Everything the profile holds is moved away from its saved value; the name in cbProfile stays
    // "Deep" for the load.
    stack->seStackMinStars->setValue(5);
    stack->cbStackWeight->setCurrentIndex(0);
    w.ToolsBinding()->seFocal->setValue(0);
    // Method 2 is "off". The saved StackColorAuto=0 would turn method 1 into 0 but does not touch
    // 2, hence the 2 expected after the load.
    stretch.BalanceMethodClick(2);
    w.findChild<TFlatButton*>("btnProfileLoad")->Click();
    EXPECT_EQ(stack->seStackMinStars->value(), 25);
    // The control's field and the list are both checked, since a load has to change the two
    // together.
    EXPECT_EQ(w.StackBinding()->Control.Fields.WeightIndex, 2);
    EXPECT_EQ(stack->cbStackWeight->currentIndex(), 2);
    EXPECT_EQ(w.ToolsBinding()->seFocal->value(), 700);
    EXPECT_EQ(stretch.FBalanceMethod, 2);
    w.close();
}

// The Planets section's values come from section Planet once that section is in the window.
TEST(WindowKeysGui, PlanetsSectionReadsAndWritesItsKeys) {
    OffscreenApp();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    zorvtest::WriteFileBytes(ConfigFile(), "[Planet]\nEnabled=1\nKeepPct=55\nAP=1\nAPSize=300\n");
    {
        TfrmMain w(std::vector<std::string>{});
        // The cast gives null when the link is empty or holds another type; the test is then
        // skipped, not failed.
        auto* planet = dynamic_cast<TPlanetControl*>(w.StackBinding()->Control.Links.Planet);
        if (!planet) GTEST_SKIP() << "the window has no Planets section";
        EXPECT_TRUE(w.StackBinding()->Control.Fields.PlanetMode);
        // KeepPct and AP come from the file, APSize=300 is cut to 256, and the missing LocalPct
        // takes its default 100.
        EXPECT_EQ(planet->Fields, (TPlanetFields{55, true, 256, 100}));
        planet->Fields.LocalPct = 60;
        planet->SetPlanetMode(false);
        w.show();
        EXPECT_TRUE(w.close());
    }
    TQxMemIniFile ini(ConfigFile());
    EXPECT_FALSE(ini.ReadBool("Planet", "Enabled", true));
    // The limited 256 is written back in place of the 300 that was stored.
    EXPECT_EQ(ini.ReadInteger("Planet", "APSize", 0), 256);
    EXPECT_EQ(ini.ReadInteger("Planet", "LocalPct", 0), 60);
}
