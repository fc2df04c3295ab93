// The program settings dialog's model over temporary settings files.
#include <gtest/gtest.h>

#include "AlpacaTestServer.h"
#include "LoopbackTargets.h"
#include "RecordingPrompts.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaDevices.h"
#include "indi/uIndiDevices.h"
#include "uConnectModel.h"
#include "uIniFiles.h"
#include "uSettingsModel.h"

using zorvtest::TRecordingPrompts;

namespace {

// Fixes the answer about the COM chooser, so the expected texts do not depend on the machine that
// runs the tests.
class TNoAscom : public TDeviceListings {
public:
    bool AscomChooserAvailable() override { return false; }
};

// Dir must stay declared before File, because members are initialised in declaration order and
// File is built from Dir. Each test gets a fresh folder, so no settings carry over from one test
// to another.
class SettingsModel : public ::testing::Test {
protected:
    zorvtest::TempDir Dir;
    std::string File = Dir.file("ZorvCapture.cfg");
    TNoAscom Lists;
    TRecordingPrompts Prompts;
    TSettingsValues Values;
    void Write(const std::string& Text) { zorvtest::WriteFileBytes(File, Text); }
};

} // namespace

// Every case rewrites the same file and builds a new model, since the starting protocol is settled
// on construction. The second case splits INDI over two sections of the same name: it gives ikIndi
// only if Device is found in the second one, as INDI without a device falls back to Alpaca. The
// last case shows that Startup/Interface wins over the camera's own saved interface.
TEST_F(SettingsModel, StartingProtocolWithoutStartupSection) {
    struct Case {
        std::string File;
        int32_t Protocol;
    } cases[] = {
        {"", ikAlpaca}, // a never-saved camera reads interface 2
        {"[Connect]\nInterface=4\n[INDI]\nHost=pi\n[INDI]\nDevice=CCD Simulator\n", ikIndi},
        // Without a protocol of its own: Alpaca, as no COM drivers exist here (also after the
        // built-in simulator or a vendor camera was the last camera).
        {"[Connect]\nInterface=4\n", ikAlpaca}, // INDI without a device name
        {"[Connect]\nInterface=3\n", ikAlpaca}, // ASCOM without a ProgID
        {"[Connect]\nInterface=0\n", ikAlpaca},
        {"[Connect]\nInterface=5\n[Startup]\nInterface=9\n", ikAlpaca},
        {"[Connect]\nInterface=3\n[ASCOM]\nProgID=X.Camera\n", ikAscom}, // a saved COM driver stays
        {"[Connect]\nInterface=3\n[ASCOM]\nProgID=X.Camera\n[Startup]\nInterface=4\n", ikIndi},
    };
    for (const auto& c : cases) {
        Write(c.File);
        TSettingsModel m(Values, Lists, Prompts, File);
        EXPECT_EQ(m.Protocol, c.Protocol) << c.File;
    }
    Write("");
    TSettingsModel m(Values, Lists, Prompts, File);
    // Protocol indexes as used in these tests: 0 is ASCOM, 1 Alpaca, 2 INDI.
    m.ProtocolChange(0);
    EXPECT_EQ(m.FindInfo, "(ASCOM Platform is not installed)");
    EXPECT_FALSE(m.ServerVisible);
}

// Covers values the dialog must adjust when loading: a scale outside 75 to 200 is clamped (250
// gives 200, 50 gives 75), and a saved profile without a section is still offered.
TEST_F(SettingsModel, ScaleProfilesAndLockedFolder) {
    Write("[View]\nGuiScale=250\n[Startup]\nProfile=Gone\n[Profile.Moon]\nx=1\n[profile.Andromeda]\ny=2\n");
    Values.CaptureFolder = "/old";
    Values.CaptureFormat = 1;
    Values.CaptureLocked = true;
    TSettingsModel m(Values, Lists, Prompts, File);
    EXPECT_EQ(m.GuiScale, 200);
    // "(none)" comes first, then the profiles found in the file in sorted order, whatever the case
    // of the section prefix. The missing "Gone" is appended, so that pressing OK does not lose the
    // saved choice.
    EXPECT_EQ(m.Profiles, (std::vector<std::string>{"(none)", "Andromeda", "Moon", "Gone"}));
    EXPECT_EQ(m.ProfileIndex, 3);
    EXPECT_TRUE(m.FilesLocked);
    m.CaptureFolder = "/new";
    m.AstapPath = " /opt/astap/astap_cli ";
    // Starts as true so that the false expected below can only come from Apply.
    bool restart = true;
    ASSERT_TRUE(m.Apply(Values, restart));
    EXPECT_FALSE(restart); // the scale shown was not changed
    // With the capture locked, the edited folder is ignored, while the unrelated ASTAP path is
    // still taken over, with its outer blanks trimmed.
    EXPECT_EQ(Values.CaptureFolder, "/old");
    EXPECT_EQ(Values.CaptureFormat, 1);
    EXPECT_EQ(Values.AstapPath, "/opt/astap/astap_cli");
    EXPECT_EQ(TQxIniFile(File).ReadString("Startup", "Profile", ""), "Gone");
    Write("[View]\nGuiScale=50\n");
    TSettingsModel low(Values, Lists, Prompts, File);
    EXPECT_EQ(low.GuiScale, 75);
    // Scale and language change together here, so the restart flag below does not tell which of
    // them raised it.
    low.GuiScale = 120;
    low.LanguageIndex = 2;
    ASSERT_TRUE(low.Apply(Values, restart));
    EXPECT_TRUE(restart);
    TQxIniFile ini(File);
    EXPECT_EQ(ini.ReadInteger("View", "GuiScale", 0), 120);
    EXPECT_EQ(ini.ReadString("View", "Language", ""), "de");
}

TEST_F(SettingsModel, OkWithoutInstrumentChangesWritesLittle) {
    std::string before = "[Connect.Mount]\nInterface=4\n[INDI.Mount]\nDevice=Telescope Simulator\n"
                         "[Startup]\nMount=1\nInterface=4\n";
    Write(before);
    TSettingsModel m(Values, Lists, Prompts, File);
    EXPECT_EQ(m.Lists[1][size_t(m.ListIndex[1])], "Telescope Simulator");
    bool restart;
    ASSERT_TRUE(m.Apply(Values, restart));
    TQxIniFile ini(File);
    auto keys = ini.ReadSection("Startup");
    // Sorted so that the check does not depend on the order of keys in the file. No Camera or
    // Focuser key may appear, as neither was touched.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"AutoConnect", "Interface", "Mount", "Profile"}));

    // "(none)" for the mount writes Startup/Mount = false and keeps its connect sections.
    TSettingsModel n(Values, Lists, Prompts, File);
    // Entry 0 is "(none)". Setting the index alone does not inform the model; DevicesChange has to
    // follow, as it would after a user's choice.
    n.ListIndex[1] = 0;
    n.DevicesChange(1);
    ASSERT_TRUE(n.Apply(Values, restart));
    TQxIniFile after(File);
    // The default is true, so a key that was never written would fail this check.
    EXPECT_FALSE(after.ReadBool("Startup", "Mount", true));
    EXPECT_EQ(after.ReadString("INDI.Mount", "Device", ""), "Telescope Simulator");
}

// Follows a choice from the dialog through the file to the objects the factories build from it.
// The two devices use different protocols, which shows that the protocol is kept per device and
// that switching it for the camera leaves the focuser's choice alone.
TEST_F(SettingsModel, ChoiceRoundTripsToTheFactories) {
    Write("");
    TSettingsModel m(Values, Lists, Prompts, File);
    // An INDI focuser and an Alpaca camera chosen from found entries.
    m.ProtocolChange(2);
    // Found is indexed by protocol, then by device: 0 is the camera, 1 the mount, 3 the focuser.
    // Filling it by hand replaces a network search; FillDeviceCombos then has to run before the
    // entry can be picked as item 1, after "(none)".
    m.Found[2][3] = {{ikIndi, "", "pi.local", 7625, 0, "Focuser Simulator", "Focuser Simulator"}};
    m.FillDeviceCombos();
    m.ListIndex[3] = 1;
    m.DevicesChange(3);
    m.ProtocolChange(1);
    m.Found[1][0] = {{ikAlpaca, "", "10.1.1.2", 32245, 1, "", "x"}};
    m.FillDeviceCombos();
    m.ListIndex[0] = 1;
    m.DevicesChange(0);
    bool restart;
    ASSERT_TRUE(m.Apply(Values, restart));
    TRecordingPrompts p;
    auto f = SavedDevice(3, p, File);
    // The cast checks which driver class was built. The pointer is only borrowed and is valid as
    // long as f lives.
    auto* indi = dynamic_cast<TIndiFocuser*>(f.get());
    ASSERT_NE(indi, nullptr);
    EXPECT_EQ(indi->Link.Host, "pi.local");
    EXPECT_EQ(indi->Link.Port, 7625);
    auto cam = SavedCamera(p, File);
    ASSERT_NE(dynamic_cast<TAlpacaCamera*>(cam.get()), nullptr);
    TQxIniFile ini(File);
    EXPECT_EQ(ini.ReadInteger("Alpaca", "Device", -1), 1);
    EXPECT_TRUE(ini.ReadBool("Startup", "Camera", false));
    EXPECT_TRUE(ini.ReadBool("Startup", "Focuser", false));
    // The startup protocol is the one shown last, not the focuser's.
    EXPECT_EQ(ini.ReadInteger("Startup", "Interface", 0), ikAlpaca);
}

TEST_F(SettingsModel, UnwritableFileIsReported) {
    // A plain file stands where the folder should be, so the write fails even for a user whom file
    // permissions would not stop.
    std::string blocker = Dir.file("plain");
    zorvtest::WriteFileBytes(blocker, "x");
    TSettingsModel m(Values, Lists, Prompts, blocker + "/ZorvCapture.cfg");
    Values.AstapPath = "keep";
    m.AstapPath = "new";
    bool restart;
    EXPECT_FALSE(m.Apply(Values, restart));
    EXPECT_TRUE(Prompts.Has("error", "cannot be written"));
    // Values is left alone when saving fails, so the running program and the file do not drift
    // apart.
    EXPECT_EQ(Values.AstapPath, "keep");
}

// The same server is reachable in two ways, by the discovery reply and by the typed address, and
// its devices must still be listed once. The dome is not counted, which leaves 2 of the 3
// configured devices.
TEST(SettingsModelInterop, DiscoveryOfTheTypedServerListsItOnce) {
    zorvtest::TAlpacaTestServer server;
    server.SetValue(
        "/management/v1/configureddevices",
        nlohmann::json::array({{{"DeviceName", "Scope"}, {"DeviceType", "telescope"}, {"DeviceNumber", 0}},
                               {{"DeviceName", "Cam"}, {"DeviceType", "Camera"}, {"DeviceNumber", 1}},
                               {{"DeviceName", "Dome"}, {"DeviceType", "Dome"}, {"DeviceNumber", 0}}}));
    zorvtest::TDiscoveryResponder responder({"{\"AlpacaPort\":" + std::to_string(server.Port()) + "}"});
    // One copy of the datagram, so a duplicate could only come from the typed server. The listings
    // keep a plain pointer to this object, so it has to outlive their use.
    zorvtest::TLoopbackTargets targets(responder.Port(), 1);
    TDeviceListings lists;
    lists.Targets = &targets;
    TRecordingPrompts prompts;
    zorvtest::TempDir dir;
    TSettingsValues v;
    TSettingsModel m(v, lists, prompts, dir.file("a.cfg"));
    m.ProtocolChange(1);
    m.Server = "127.0.0.1";
    m.Port = server.Port();
    m.FindClick("Find devices");
    EXPECT_EQ(m.FindInfo, "Found: 2");
    // found entries, then the never-saved mount's loaded choice (the default server)
    ASSERT_EQ(m.Lists[1].size(), 3u);
    EXPECT_EQ(m.Lists[1][2], "127.0.0.1:11111  #0");
    EXPECT_EQ(m.Lists[1][1], "Scope   [127.0.0.1:" + std::to_string(server.Port()) + "  #0]");
    EXPECT_EQ(m.Lists[0].size(), 3u);
    // A server that refuses: the error box, the lists stay.
    m.ProtocolChange(2);
    m.Server = "127.0.0.1";
    m.Port = 1;
    m.FindClick("Find devices");
    EXPECT_TRUE(prompts.Has("error", ""));
    EXPECT_EQ(prompts.Boxes.back().Title, "Find devices");
    // The busy state must be ended on the failing path too.
    EXPECT_EQ(prompts.Busy, 0);
}
