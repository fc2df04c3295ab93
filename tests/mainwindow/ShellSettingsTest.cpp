/*
 * Checks how settings get from the file into plain structs and back, on files in a temporary
 * folder of each test. The rules that need no file, toolbar migration and window placement, run
 * from tables of input and expected result. The file tests write a text, load it and compare the
 * fields, or save and read the result back. Loading, saving, listing and deleting return an empty
 * string on success and a message otherwise, so the tests check that string before they trust the
 * fields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ImagingFakes.h"
#include "TestSupport.h"
#include "capture/uCaptureControl.h"
#include "capture/uCaptureKeys.h"
#include "capture/uImagingModel.h"
#include "shell/uMainSettingsFile.h"
#include "uIniFiles.h"

namespace {

// The parentheses of the call keep the commas of a list inside one argument of the EXPECT macros,
// which a bare brace list would not.
std::vector<std::string> L(std::initializer_list<const char*> Items) {
    return {Items.begin(), Items.end()};
}

// Binary mode returns the bytes unchanged, so texts can be compared exactly. A file that does not
// open gives an empty string.
std::string ReadAll(const std::string& File) {
    std::ifstream f(File, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the text is on disk before the next load.
void WriteAll(const std::string& File, const std::string& Text) {
    std::ofstream(File, std::ios::binary) << Text;
}

} // namespace

TEST(ShellSettings, ToolbarMigration) {
    // An older list passes through several steps at once, as the version 1 row shows. At version 4
    // "stack" ends up right after "capture": added when absent, moved when it stood before it, and
    // left alone when the list has no "capture". At version 5 a word listed twice keeps its last
    // place. A version 6 list comes back unchanged.
    struct TCase {
        std::vector<std::string> In;
        int32_t Version;
        std::vector<std::string> Want;
    } cases[] = {
        {L({"disconnect", "live"}), 1, L({"connectall", "|", "object", "live", "|", "m55", "m53"})},
        {L({"live", "capture"}), 4, L({"live", "capture", "stack"})},
        {L({"stack", "capture"}), 4, L({"capture", "stack"})},
        {L({"stack", "live"}), 4, L({"stack", "live"})},
        {L({"connect", "live", "connect"}), 5, L({"live", "connect"})},
        {L({"live"}), 3, L({"|", "object", "live"})}, // no "connectall" to follow
        {L({"live"}), 6, L({"live"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MigrateToolbarItems(c.In, c.Version), c.Want) << c.Version << " " << c.In.front();
}

TEST(ShellSettings, WindowRule) {
    // The size is settled before the position. A window too far right or down is pushed back by
    // its own size: 1920 - 800 = 1120 and 1040 - 600 = 440. With the design size put in for 0 and
    // -5, left 10 still fits (10 + 1700 < 1920), but top 20 becomes 1040 - 1025 = 15.
    const TWinRect wa{0, 0, 1920, 1040}, design{0, 0, 1700, 1025};
    struct TCase {
        TWinRect In, Want;
    } cases[] = {
        {{5000, 3000, 800, 600}, {1120, 440, 800, 600}}, // off every monitor: back inside
        {{-900, -50, 800, 600}, {0, 0, 800, 600}},
        {{100, 100, 4000, 3000}, {0, 0, 1920, 1040}}, // oversized: shrunk to the work area
        {{10, 20, 0, -5}, {10, 15, 1700, 1025}},      // sizes <= 0: the design size
        {{100, 100, 800, 600}, {100, 100, 800, 600}},
    };
    for (const auto& c : cases) {
        const TWinRect r = FitWindowRect(c.In, wa, design);
        EXPECT_EQ(r.Left, c.Want.Left);
        EXPECT_EQ(r.Top, c.Want.Top);
        EXPECT_EQ(r.Width, c.Want.Width);
        EXPECT_EQ(r.Height, c.Want.Height);
    }
    // A first start: the design size centred on the work area, or the work area when it is smaller.
    const struct {
        // Half the spare room goes on each side, rounded down: (1920 - 1700) / 2 = 110 and (1040 -
        // 1025) / 2 = 7. The offset counts from the area's own corner, hence 1920 + 430 on the
        // second monitor.
        TWinRect Area, Want;
    } firsts[] = {
        {wa, {110, 7, 1700, 1025}},
        {{1920, 0, 2560, 1400}, {1920 + 430, 187, 1700, 1025}}, // a second monitor to the right
        {{0, 0, 1366, 728}, {0, 0, 1366, 728}},                 // a laptop screen
    };
    for (const auto& f : firsts) {
        const TWinRect r = CentredWindowRect(f.Area, design);
        EXPECT_EQ(r.Left, f.Want.Left);
        EXPECT_EQ(r.Top, f.Want.Top);
        EXPECT_EQ(r.Width, f.Want.Width);
        EXPECT_EQ(r.Height, f.Want.Height);
    }
}

TEST(ShellSettings, ClampsDefaultsAndUnreadableFile) {
    zorvtest::TempDir dir;
    const std::string file = (dir.path() / "ZorvCapture.cfg").string();
    WriteAll(file, "[View]\nZoomScale=100\nReticleR=5\nReticleX=nan\nReticle=9\n[Layout]\nDevicesPage=2\n"
                   "[Toolbar]\nVersion=1\n");
    TShellSettings s;
    s.Toolbar = L({"live"});
    ASSERT_EQ(LoadShellSettings(file, s), "");
    EXPECT_EQ(s.ZoomScale, 32);
    EXPECT_EQ(s.ReticleR, 3);
    // Comparisons with nan are false, so a plain minimum and maximum test could let it through;
    // the field must end at a usable 0.5.
    EXPECT_EQ(s.ReticleX, 0.5);
    EXPECT_EQ(s.Reticle, 3);
    // The file has no DevicesTab, only DevicesPage=2, which arrives as tab 3.
    EXPECT_EQ(s.DevicesTab, 3);
    EXPECT_EQ(s.Toolbar, L({"live"})); // no Items: no migration whatever Version says
    EXPECT_TRUE(s.Advanced);
    EXPECT_TRUE(s.Maximized);

    // The same struct is loaded again, now for the lower limits; DevicesTab=9 meets its upper
    // limit, 4.
    WriteAll(file, "[View]\nZoomScale=0.001\nReticleR=-1\n[Layout]\nDevicesTab=9\n");
    ASSERT_EQ(LoadShellSettings(file, s), "");
    EXPECT_EQ(s.ZoomScale, 0.02);
    EXPECT_EQ(s.ReticleR, 0.01);
    EXPECT_EQ(s.DevicesTab, 4);

    // A file that cannot be read: the message names it, nothing is applied, nothing is written.
    std::filesystem::create_directory(dir.path() / "folder.cfg");
    TShellSettings t;
    // A value set by hand shows that the failed load left the field alone. The folder in place of
    // the file makes both the load and the save fail.
    t.Reticle = 2;
    const std::string err = LoadShellSettings((dir.path() / "folder.cfg").string(), t);
    EXPECT_NE(err.find("folder.cfg"), std::string::npos);
    EXPECT_EQ(t.Reticle, 2);
    EXPECT_NE(SaveShellSettings((dir.path() / "folder.cfg").string(), t, true), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder.cfg"));
}

TEST(ShellSettingsInterop, PythonConfigParserReadsTheWrittenKeys) {
    zorvtest::TempDir dir;
    const std::string file = (dir.path() / "ZorvCapture.cfg").string();
    TShellSettings s;
    s.Toolbar = L({"connectall", "|", "live"});
    s.Window = {10, 20, 800, 600};
    s.Maximized = false;
    s.Reticle = 2;
    s.ZoomScale = 1.5;
    ASSERT_EQ(SaveShellSettings(file, s, true), "");
    // A second, independent reader checks the format. Keys keep their letter case through
    // optionxform, which would otherwise lower it. Advanced, NightRedPreview, DevicesTab and
    // ReticleR were not set above, so their expected values are the struct's defaults. Version is
    // written as 6, the version that the migration leaves unchanged, so a saved toolbar is not
    // migrated again. Wrong keys are printed and end up in the failure message.
    const auto r = zorvtest::RunPython(R"(
import configparser, sys
c = configparser.ConfigParser(interpolation=None, strict=False)
c.optionxform = str
c.read(sys.argv[1], encoding="utf-8")
want = {("Toolbar","Items"):"connectall,|,live", ("Toolbar","Version"):"6", ("Window","Maximized"):"0",
        ("Window","Left"):"10", ("Window","Height"):"600", ("View","Reticle"):"2", ("View","ZoomScale"):"1.5",
        ("View","Advanced"):"1", ("View","NightRedPreview"):"1", ("Layout","DevicesTab"):"0",
        ("View","ReticleR"):"0.4"}
bad = [(k, c.get(*k, fallback=None), v) for k, v in want.items() if c.get(*k, fallback=None) != v]
print(bad)
sys.exit(1 if bad else 0)
)",
                                       {file});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(ShellSettings, ProfilesListAndDeleteKeepOtherLines) {
    zorvtest::TempDir dir;
    const std::string file = (dir.path() / "ZorvCapture.cfg").string();
    EXPECT_EQ(ProfileSection("Orion [test]"), "Profile.Orion (test)");
    const std::string head = "; comment kept\n[Mount]\nRate=3\n[profile.lower]\nGain=1\n";
    const std::string tail = "[Other.Program]\nx = y \n";
    WriteAll(file, head + "[Profile.Orion (test)]\nGain=5\n" + tail);
    std::vector<std::string> names;
    ASSERT_EQ(ListProfiles(file, names), "");
    // Names come in file order, and the section prefix is matched without regard to case.
    EXPECT_EQ(names, L({"lower", "Orion (test)"}));
    ASSERT_EQ(DeleteProfile(file, "Orion [test]"), "");
    const std::string after = ReadAll(file);
    EXPECT_EQ(after.find("Orion"), std::string::npos);
    // All text before the deleted section must survive byte for byte, comment line included; after
    // it only the next section's header is checked.
    EXPECT_EQ(after.rfind(head, 0), 0u) << after;
    EXPECT_NE(after.find("[Other.Program]"), std::string::npos);
}

// Section Capture: defaults on a first start (the home's Pictures/ZorvCapture folder, a date and
// target subfolder), clamps, the old file template migrated, and a round trip of every key.
TEST(CaptureKeys, DefaultsClampsMigrationAndRoundTrip) {
    zorvtest::TempDir dir;
    const std::string file = dir.file("ZorvCapture.cfg");
    const char* home = std::getenv("HOME");
    const std::string oldHome = home ? home : "";
    // The default folder is built from HOME, so the variable must change before the load. It
    // belongs to the whole process and is put back once the defaults are checked, before other
    // code can see the temporary folder.
    setenv("HOME", dir.path().c_str(), 1);
    TCaptureFields f;
    {
        TQxMemIniFile ini(file);
        LoadCaptureKeys(ini, f);
    }
    EXPECT_EQ(f.Folder, dir.path().string() + "/Pictures/ZorvCapture");
    EXPECT_EQ(f.SubTemplate, "{date}/{target}");
    EXPECT_EQ(f.FileTemplate, "{target}_{yymmdd}_{hhmm}");
    EXPECT_EQ(f.LimitIndex, 1);
    EXPECT_EQ(f.LimitValue, 100);
    setenv("HOME", oldHome.c_str(), 1);
    zorvtest::WriteFileBytes(
        file, "[Capture]\nFormat=7\nLimitKind=-3\nLimitValue=1e12\nFileTemplate={target}_{time}\n");
    {
        TQxMemIniFile ini(file);
        LoadCaptureKeys(ini, f);
    }
    EXPECT_EQ(f.FormatIndex, 1);
    EXPECT_EQ(f.LimitIndex, 0);
    EXPECT_EQ(f.LimitValue, 1000000);
    EXPECT_EQ(f.FileTemplate, "{target}_{yymmdd}_{hhmm}");

    imagingtest::FakeHost host;
    // No camera controls are built on this model, so the save has no exposure to write.
    TImagingModel imaging(host);
    f.Target = "NGC 7000";
    f.Folder = "/data/shots";
    f.SubTemplate = "{target}";
    {
        // Each step opens its own ini object: changes stay in memory until UpdateFile, and the
        // next object reads them from disk. Loading into a new struct then proves that the values
        // came from the file.
        TQxMemIniFile ini(file);
        SaveCaptureKeys(ini, f, imaging);
        ini.UpdateFile();
    }
    TCaptureFields back;
    {
        TQxMemIniFile ini(file);
        EXPECT_FALSE(ini.ValueExists("Capture", "Exposure")); // no camera controls
        EXPECT_EQ(ini.ReadInteger("Capture", "NameVersion", 0), 2);
        LoadCaptureKeys(ini, back);
    }
    EXPECT_EQ(back.Target, "NGC 7000");
    EXPECT_EQ(back.Folder, "/data/shots");
    EXPECT_EQ(back.SubTemplate, "{target}");
    EXPECT_EQ(back.FormatIndex, 1);
}
