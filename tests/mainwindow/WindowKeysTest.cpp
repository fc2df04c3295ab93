// The window's keys kept by the Live stack, Planets and Enhance controls, the tools and the
// Histogram page: defaults of a first start, the controls' ranges applied to stored values, round
// trips through the file, the profile rules, and Python's configparser reading what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PreviewFixture.h"
#include "TestSupport.h"
#include "preview/uPreviewKeys.h"
#include "stack/uEnhanceControl.h"
#include "stack/uEnhanceKeys.h"
#include "stack/uLiveStackControl.h"
#include "stack/uPlanetKeys.h"
#include "stack/uStackKeys.h"
#include "tools/uToolsKeys.h"
#include "uIniFiles.h"

namespace {

// The option fields that travel with the file, in key order.
std::vector<double> StackValues(const TLiveStackFields& F) {
    // One vector of doubles lets a single EXPECT_EQ compare all these options, with a bool as 0 or
    // 1. A field that is not listed here is not compared by the tests that use it.
    return {double(F.AlignIndex),
            F.FwhmFactor,
            double(F.MinStars),
            double(F.MaxShift),
            double(F.Clip),
            F.ClipSigma,
            double(F.Normalize),
            double(F.GradientIndex),
            double(F.WeightIndex),
            double(F.DrizzleIndex),
            double(F.ColorFromFilters)};
}

// A settings file holding Text, read through Read.
template <class F> void ReadText(const std::string& Text, F&& Read) {
    // The folder and the reader live only for this call, so Read must copy what it needs and not
    // keep the reference.
    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    zorvtest::WriteFileBytes(file, Text);
    TQxMemIniFile ini(file);
    Read(ini);
}

// Values for round trips: each lies inside its range, so loading does not change it, and the three
// switches are the reverse of their defaults, so a key that is not written shows up.
TLiveStackFields OddStackFields() {
    TLiveStackFields f;
    f.AlignIndex = 2;
    f.FwhmFactor = 2.7;
    f.MinStars = 12;
    f.MaxShift = 250;
    f.Clip = false;
    f.ClipSigma = 2.5;
    f.Normalize = false;
    f.GradientIndex = 3;
    f.WeightIndex = 2;
    f.DrizzleIndex = 1;
    f.ColorFromFilters = true;
    return f;
}

} // namespace

TEST(StackKeys, DefaultsClampsAndRoundTrip) {
    // Starts from odd values, so an empty file has to overwrite them with defaults and not just
    // leave the fields alone.
    TLiveStackFields f = OddStackFields();
    ReadText("", [&](TQxMemIniFile& Ini) { LoadStackKeys(Ini, f); });
    EXPECT_EQ(StackValues(f), StackValues(TLiveStackFields{})); // a first start: the section's defaults
    EXPECT_EQ(f.AlignIndex, 1);
    EXPECT_EQ(f.FwhmFactor, 1.5);

    ReadText("[Stack]\nAlign=-4\nMaxFWHM=50\nMinStars=1\nMaxShift=99999\nSigmaK=0.5\nGradient=7\n"
             "Weighting=-1\nDrizzle=5\n",
             [&](TQxMemIniFile& Ini) { LoadStackKeys(Ini, f); });
    // Each stored value goes to its nearest limit: Align -4 to 0, MaxFWHM 50 to 20, MinStars 1 to
    // 3, MaxShift 99999 to 5000, SigmaK 0.5 to 1.5, Gradient 7 to 3, Weighting -1 to 0, Drizzle 5
    // to 1. The missing SigmaClip, NormalizeBg and Color give 1, 1 and 0.
    EXPECT_EQ(StackValues(f), (std::vector<double>{0, 20, 3, 5000, 1, 1.5, 1, 3, 0, 1, 0}));
    ReadText("[Stack]\nAlign=9\nMaxFWHM=nan\nSigmaK=3,5\n",
             [&](TQxMemIniFile& Ini) { LoadStackKeys(Ini, f); });
    EXPECT_EQ(f.AlignIndex, 2);
    // "nan" gives the default 1.5. The 20 from the load before does not stay, and no limit of the
    // range is used.
    EXPECT_EQ(f.FwhmFactor, 1.5);
    EXPECT_EQ(f.ClipSigma, 3.5); // a comma is read as the decimal separator

    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    {
        TQxMemIniFile ini(file);
        SaveStackKeys(ini, OddStackFields());
        // Writes the keys to disk; the second reader below opens the file anew and sees only what
        // is there.
        ini.UpdateFile();
    }
    TLiveStackFields back;
    TQxMemIniFile ini(file);
    LoadStackKeys(ini, back);
    EXPECT_EQ(StackValues(back), StackValues(OddStackFields()));
    // The exact list fixes both the key names and their order, so a new or moved key has to be
    // entered here.
    EXPECT_EQ(ini.ReadSection("Stack"),
              (std::vector<std::string>{"Align", "MaxFWHM", "MinStars", "MaxShift", "SigmaClip", "SigmaK",
                                        "NormalizeBg", "Gradient", "Weighting", "Drizzle", "Color"}));
}

// A profile's keys start with "Stack"; what it lacks stays as the section shows it, even a list
// without a selection.
TEST(StackKeys, ProfileLeavesMissingKeysAndClampsLists) {
    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    const std::string sec = "Profile.Deep";
    {
        TQxMemIniFile ini(file);
        // Saved and applied through the same reader, so no UpdateFile is needed in between.
        SaveStackProfile(OddStackFields(), ini, sec);
        EXPECT_EQ(ini.ReadSection(sec).front(), "StackAlign");
        EXPECT_EQ(ini.ReadSection(sec).back(), "StackColor");
        // A list is stored as its index, not as its text.
        EXPECT_EQ(ini.ReadString(sec, "StackWeight", ""), "2");
        TLiveStackFields back;
        ApplyStackProfile(back, ini, sec);
        EXPECT_EQ(StackValues(back), StackValues(OddStackFields()));
    }
    ReadText("[Profile.Deep]\nStackGradient=9\nStackDrizzle=-2\nStackColor=1\nStackMinStars=500\n",
             [&](TQxMemIniFile& Ini) {
                 TLiveStackFields f;
                 // -1 is a list without a selection. It must pass through unchanged, as limits
                 // apply only to keys that the profile has.
                 f.AlignIndex = -1;
                 f.FwhmFactor = 4;
                 ApplyStackProfile(f, Ini, sec);
                 EXPECT_EQ(f.AlignIndex, -1);
                 EXPECT_EQ(f.FwhmFactor, 4);
                 // Keys that are present are limited as in the settings file: 9 becomes 3, -2
                 // becomes 0, and 500 stars become 100.
                 EXPECT_EQ(f.GradientIndex, 3);
                 EXPECT_EQ(f.DrizzleIndex, 0);
                 EXPECT_EQ(f.MinStars, 100);
                 EXPECT_TRUE(f.ColorFromFilters);
             });
}

TEST(PlanetKeys, ClampsAndFieldsLeftAloneWithoutTheSection) {
    TPlanetFields f;
    bool mode = false;
    ReadText("[Planet]\nEnabled=1\nAPSize=8\nLocalPct=0\nKeepPct=250\n",
             [&](TQxMemIniFile& Ini) { LoadPlanetKeys(Ini, mode, &f); });
    EXPECT_TRUE(mode);
    // KeepPct 250 is cut to 100, APSize 8 raised to 16 and LocalPct 0 raised to 1; the missing AP
    // is off.
    EXPECT_EQ(f, (TPlanetFields{100, false, 16, 1}));
    ReadText("[Planet]\nAPSize=300\nAP=1\n", [&](TQxMemIniFile& Ini) { LoadPlanetKeys(Ini, mode, &f); });
    EXPECT_FALSE(mode);
    // The second text lacks Enabled, KeepPct and LocalPct. They return to off, 30 and 100 and do
    // not keep the values of the first load, unlike a profile's missing keys.
    EXPECT_EQ(f, (TPlanetFields{30, true, 256, 100}));

    // Without the Planets section only "planet mode" is written; its other stored values stay.
    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    zorvtest::WriteFileBytes(file, "[Planet]\nEnabled=0\nKeepPct=55\nAPSize=64\n");
    TQxMemIniFile ini(file);
    // A null pointer stands for a window without the section: only the mode is loaded or saved.
    LoadPlanetKeys(ini, mode, nullptr);
    SavePlanetKeys(ini, true, nullptr);
    // Enabled changes from 0 to 1 in its old place, and the two other lines keep their text and
    // order.
    EXPECT_EQ(ini.ReadSectionValues("Planet"),
              (std::vector<std::string>{"Enabled=1", "KeepPct=55", "APSize=64"}));
    const TPlanetFields odd{40, true, 128, 70};
    SavePlanetKeys(ini, false, &odd);
    TPlanetFields back;
    LoadPlanetKeys(ini, mode, &back);
    EXPECT_EQ(back, odd);
    EXPECT_FALSE(mode);
}

TEST(EnhanceKeys, ClampsAndRoundTrip) {
    TEnhanceFields f;
    // Set to a value other than the default, so the load must reset it.
    f.Sharp1 = 40;
    ReadText("[Planet]\nSharpen0=150\nHaloPct=-5\nShiftRX=12\nShiftBY=-11\nShiftRY=nan\nRGBAlign=1\n",
             [&](TQxMemIniFile& Ini) { LoadEnhanceKeys(Ini, f); });
    // Only the fields that end away from their defaults are set: 150 is cut to 100, 12 to 10 and
    // -11 to -10. HaloPct=-5 and ShiftRY=nan end at the default value.
    TEnhanceFields want;
    want.Sharp0 = 100;
    want.ShiftRX = 10;
    want.ShiftBY = -10;
    want.PlanetRGB = true;
    EXPECT_EQ(f, want); // Sharpen1 missing: back to 0

    zorvtest::TempDir dir;
    TQxMemIniFile ini(dir.file("ZorvCapture.cfg"));
    // Negative and fractional shifts, all inside -10 to 10, so they have to come back exactly.
    const TEnhanceFields odd{10, 20, 30, true, -1.5, 0.3, 2.2, -9.9, 45};
    SaveEnhanceKeys(ini, odd);
    TEnhanceFields back;
    LoadEnhanceKeys(ini, back);
    EXPECT_EQ(back, odd);
}

TEST(ToolsKeys, FocalLengthRangeSignAndProfile) {
    // Both fields start away from their defaults, so the empty text must reset them.
    TToolsKeys k{true, 900};
    ReadText("", [&](TQxMemIniFile& Ini) { LoadToolsKeys(Ini, k); });
    EXPECT_EQ(k, (TToolsKeys{false, 0}));
    ReadText("[View]\nFocalLength=30000\n[Collim]\nInvertSign=1\n",
             [&](TQxMemIniFile& Ini) { LoadToolsKeys(Ini, k); });
    EXPECT_EQ(k, (TToolsKeys{true, kMaxFocalLength}));

    zorvtest::TempDir dir;
    TQxMemIniFile ini(dir.file("ZorvCapture.cfg"));
    int32_t focal = 650;
    // The result tells whether the profile has the key; without it the caller's value stays.
    EXPECT_FALSE(ApplyFocalProfile(focal, ini, "Profile.A")); // a profile without the key
    EXPECT_EQ(focal, 650);
    SaveFocalProfile(1200, ini, "Profile.A");
    EXPECT_TRUE(ApplyFocalProfile(focal, ini, "Profile.A"));
    EXPECT_EQ(focal, 1200);
    ini.WriteInteger("Profile.A", "FocalLength", -3);
    // A value out of range still counts as found: -3 is raised to 0 and the result is true.
    EXPECT_TRUE(ApplyFocalProfile(focal, ini, "Profile.A"));
    EXPECT_EQ(focal, 0);
}

TEST(PreviewKeys, HistogramKeysDefaultsAndClamps) {
    THistogramKeys k;
    ReadText("[View]\nHistChannel=7\n[Layout]\nHistogramTab=5\n[Stack]\nColorR=20\nColorB=0\n",
             [&](TQxMemIniFile& Ini) { LoadHistogramKeys(Ini, k); });
    // Channel 7 is cut to 3, tab 5 to 2, the red gain 20 to 10, and the blue gain 0 is raised to
    // 0.1. The missing ColorBalance and BalanceMethod give off and 1.
    EXPECT_EQ(k, (THistogramKeys{3, false, 1, 2, 10, 0.1}));
    // Stack/ColorAuto is only the method's default.
    struct TCase {
        // View/BalanceMethod wins where it exists, so ColorAuto=0 beside method 2 gives 2, and a
        // stored 9 is cut to 2. Without that key ColorAuto=0 gives 0, and without both the method
        // is 1.
        const char* Text;
        int32_t Method;
    } cases[] = {{"", 1},
                 {"[Stack]\nColorAuto=0\n", 0},
                 {"[Stack]\nColorAuto=0\n[View]\nBalanceMethod=2\n", 2},
                 {"[View]\nBalanceMethod=9\n", 2}};
    for (const TCase& c : cases)
        ReadText(c.Text, [&](TQxMemIniFile& Ini) {
            LoadHistogramKeys(Ini, k);
            EXPECT_EQ(k.BalanceMethod, c.Method) << c.Text;
        });
}

// The channel, "Balance colors" and the method reach the stretch model with the filling guard
// raised; the method "off" puts the channel back to All.
TEST(PreviewKeys, HistogramKeysReachTheStretchModel) {
    previewtest::PreviewRig rig;
    TStretchModel& m = rig.P->Stretch;
    // In order: channel, "Balance colors", method, tab, red gain, blue gain.
    ApplyHistogramKeys(m, {2, true, 0, 0, 1, 1});
    EXPECT_EQ(m.FHistChannel, 2);
    EXPECT_EQ(m.Controls.HistChanIndex, 2);
    EXPECT_TRUE(m.Controls.Balance);
    EXPECT_EQ(m.FBalanceMethod, 0);
    // The guard has to be down again after loading, or later clicks would still count as filling.
    EXPECT_FALSE(rig.Filling);
    EXPECT_EQ(rig.Host.StackOptions, 0); // loading is no click on the method
    THistogramKeys back;
    // Collecting is the reverse of applying, so the same six values must return.
    CollectHistogramKeys(m, back);
    EXPECT_EQ(back, (THistogramKeys{2, true, 0, 0, 1, 1}));

    // Channel 3 is asked for together with method 2, "off"; the method wins, and the balance
    // switch is disabled.
    ApplyHistogramKeys(m, {3, false, 2, 0, 1, 1});
    EXPECT_EQ(m.FHistChannel, 0);
    EXPECT_EQ(m.Controls.HistChanIndex, 0);
    EXPECT_FALSE(m.Controls.BalanceEnabled);
}

TEST(PreviewKeys, ProfileBalanceRuleAndDebayer) {
    zorvtest::TempDir dir;
    TQxMemIniFile ini(dir.file("ZorvCapture.cfg"));
    const std::string sec = "Profile.P";
    SavePreviewProfile({1, 1.25, 0.8, 0, true}, ini, sec);
    EXPECT_EQ(ini.ReadSection(sec), (std::vector<std::string>{"StackColorAuto", "StackColorR", "StackColorB",
                                                              "DebayerQ", "Debayer"}));
    // Differs from the saved profile in each field, so a key that is not applied shows.
    TPreviewProfile p{2, 1, 1, 1, false};
    ApplyPreviewProfile(p, ini, sec);
    EXPECT_EQ(p, (TPreviewProfile{1, 1.25, 0.8, 0, true}));

    // StackColorAuto tells only whether the method is 1, so 0 and 2 look the same in a profile.
    // "1" therefore selects method 1, "0" changes 1 to 0 but leaves 0 and 2 alone, and without the
    // key the method stays.
    struct TCase {
        const char* Auto; // nullptr: no key
        int32_t Before, After;
    } cases[] = {{"0", 2, 2}, {"0", 1, 0},     {"0", 0, 0},    {"1", 2, 1},
                 {"1", 0, 1}, {nullptr, 2, 2}, {nullptr, 1, 1}};
    for (const TCase& c : cases) {
        // Clears what the case before wrote; otherwise the cases without the key would still find
        // it.
        ini.EraseSection(sec);
        if (c.Auto) ini.WriteString(sec, "StackColorAuto", c.Auto);
        ini.WriteString(sec, "DebayerQ", "5");
        TPreviewProfile q{c.Before, 3, 4, 0, true};
        ApplyPreviewProfile(q, ini, sec);
        // DebayerQ 5 is cut to 1; the gains 3 and 4 and the Debayer switch have no key here and
        // stay.
        EXPECT_EQ(q, (TPreviewProfile{c.After, 3, 4, 1, true})) << (c.Auto ? c.Auto : "-") << " " << c.Before;
    }
}

// Every key of these units written into one first-start file, as the window writes them, and
// read back by Python's configparser: the values, the sections in the order Stack, Collim, Planet,
// and Stack's gains after its options.
TEST(WindowKeysInterop, PythonConfigParserReadsTheWrittenKeys) {
    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    {
        TQxMemIniFile ini(file);
        // The order of these calls is part of the test, as a section or key stands in the file
        // where it was first written. Stack comes before Collim because SaveStackKeys runs before
        // SaveToolsKeys.
        SaveHistogramKeys(ini, {2, true, 0, 1, 1.5, 0.75});
        SaveStackKeys(ini, OddStackFields());
        SaveToolsKeys(ini, {true, 1200});
        const TPlanetFields planet{40, true, 128, 70};
        // Has to run before SaveEnhanceKeys: both write to Planet, and the script expects Sharpen0
        // right after LocalPct.
        SavePlanetKeys(ini, true, &planet);
        SaveEnhanceKeys(ini, {10, 20, 30, true, -1.5, 0.3, 2.2, -9.9, 45});
        // The gains have their own call after the stack options, which puts ColorR and ColorB
        // behind Color.
        SaveColorGainKeys(ini, {2, true, 0, 1, 1.5, 0.75});
        ini.UpdateFile();
    }
    // optionxform = str keeps the case of the key names, which configparser would otherwise lower.
    // Values are compared as text, so 2.7 must be written as "2.7" and a switch as "1". The script
    // prints the mismatches and exits with 1 if there are any.
    const auto r = zorvtest::RunPython(R"(
import configparser, sys
c = configparser.ConfigParser(interpolation=None, strict=False)
c.optionxform = str
c.read(sys.argv[1], encoding="utf-8")
want = {("View","HistChannel"):"2", ("View","ColorBalance"):"1", ("View","BalanceMethod"):"0",
        ("Layout","HistogramTab"):"1", ("View","FocalLength"):"1200", ("Collim","InvertSign"):"1",
        ("Stack","Align"):"2", ("Stack","MaxFWHM"):"2.7", ("Stack","SigmaK"):"2.5", ("Stack","Drizzle"):"1",
        ("Stack","Color"):"1", ("Stack","ColorR"):"1.5", ("Stack","ColorB"):"0.75",
        ("Planet","Enabled"):"1", ("Planet","APSize"):"128", ("Planet","LocalPct"):"70",
        ("Planet","Sharpen2"):"30", ("Planet","HaloPct"):"45", ("Planet","ShiftBY"):"-9.9"}
bad = [(k, c.get(*k, fallback=None), v) for k, v in want.items() if c.get(*k, fallback=None) != v]
order = [s for s in c.sections() if s in ("Stack", "Collim", "Planet")]
if order != ["Stack", "Collim", "Planet"]: bad.append(("sections", order))
stack = list(c["Stack"].keys())
if stack[-3:] != ["Color", "ColorR", "ColorB"]: bad.append(("Stack keys", stack))
planet = list(c["Planet"].keys())
if planet[:6] != ["Enabled", "KeepPct", "AP", "APSize", "LocalPct", "Sharpen0"]:
    bad.append(("Planet keys", planet))
print(bad)
sys.exit(1 if bad else 0)
)",
                                       {file});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}
