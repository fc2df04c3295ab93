// The connect dialog's model: saved choices read with their fallbacks and clamps, the
// listings of each interface, the settings file's failures and the factories.
#include <gtest/gtest.h>

#include <fstream>

#include "AlpacaTestServer.h"
#include "LoopbackTargets.h"
#include "RecordingPrompts.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaCamera.h"
#include "alpaca/uAlpacaDevices.h"
#include "ascom/uAscomCamera.h"
#include "ascom/uAscomDevices.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"
#include "sim/uSimCamera.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "syscam/uSysCamera.h"
#include "uConnectModel.h"
#include "uIniFiles.h"
#include "vendor/uQhyCamera.h"

using zorvtest::TRecordingPrompts;

namespace {

// Drives the connect dialog's model without its window: a test writes a settings file, builds a
// model on it, changes fields or calls click handlers, and then checks the model, the prompts or
// the device that comes out. The listings here are scripted, so the cameras and drivers found are
// set by the test, while the two discovery tests at the end use the real listings against servers
// on the loopback. Saving is checked by reading the same file back, through SavedCamera,
// SavedDevice or the ini reader. A model reads the file when it is built, so the file must be
// written before that.
class TFakeListings : public TDeviceListings {
public:
    bool AscomAvailable = false;
    TAscomDriverArray AscomDrivers;
    TNativeCamArray Asi, Qhy;
    std::string QhyFailure;
    TSysCamDevices SysCams;
    // Counts the probes, so that a test can tell a remembered result from a second look at the
    // camera.
    int Probes = 0;

    bool AscomChooserAvailable() override { return AscomAvailable; }
    void ListAscomDrivers(TAscomDriverArray& List, const std::string&) override { List = AscomDrivers; }
    TNativeCamArray ListAsiCameras() override { return Asi; }
    TNativeCamArray ListQhyCameras() override {
        // An empty text means the listing succeeds; otherwise it throws, as a vendor library that
        // cannot be loaded would make it do.
        if (!QhyFailure.empty()) throw Exception(QhyFailure);
        return Qhy;
    }
    TSysCamDevices ListSysCameras() override { return SysCams; }
    TSysCamProbe ProbeSysCamera(const std::string&) override {
        ++Probes;
        TSysCamProbe p;
        p.Formats = {{640, 480, "YUYV", 30, 0}, {1280, 720, "MJPG", 30, 1}};
        p.HasGain = true;
        return p;
    }
    bool SysCamHasSettingsDialog() override { return false; }
    std::string SysCamBackendName() override { return "Video4Linux2"; }
};

class ConnectModel : public ::testing::Test {
protected:
    zorvtest::TempDir Dir;
    // Built from Dir, so it must be declared after it. The file does not exist until Write or a
    // SaveChoice creates it, which gives tests without Write the never-saved case.
    std::string File = Dir.file("ZorvCapture.cfg");
    TFakeListings Lists;
    TRecordingPrompts Prompts;

    void Write(const std::string& Text) { zorvtest::WriteFileBytes(File, Text); }
};

} // namespace

// The first model argument is the device kind: 0 camera, 1 mount, 2 filter wheel, 3 focuser. Each
// kind has its own list of interfaces, so the same entry index means different things in different
// dialogs.
TEST_F(ConnectModel, InterfaceEntriesByKind) {
    TConnectModel cam(0, Lists, Prompts, File), mount(1, Lists, Prompts, File),
        wheel(2, Lists, Prompts, File);
    ASSERT_EQ(cam.Entries.size(), 6u);
    EXPECT_EQ(cam.Entries[0].Text, "System camera (webcam, UVC – Video4Linux2)");
    EXPECT_EQ(mount.Entries.size(), 4u);
    EXPECT_EQ(wheel.Entries[0].Text, "QHY CFW on camera (QHY camera native SDK)");
    EXPECT_EQ(cam.CurrentInterfaceKind(), ikAlpaca); // never saved
    EXPECT_EQ(mount.Caption, "Connect mount");
    EXPECT_FALSE(cam.SysSettingsVisible); // V4L2 has no driver settings dialog
    EXPECT_FALSE(mount.SimSensorVisible);
}

TEST_F(ConnectModel, SavedValuesFallBackAndClamp) {
    Write("[Alpaca]\nHost=10.0.0.5\nPort=5555\n[INDI]\nHost=pi\nPort=7000\n"
          "[Connect.Mount]\nInterface=7\n[Connect.Wheel]\nInterface=99\n"
          "[Alpaca.Wheel]\nPort=0\nDevice=nan\n[INDI.Wheel]\nPort=70000\n"
          "[Connect.Focuser]\nInterface=0\n");
    struct Case {
        int32_t Kind;
        int32_t Interface;
        std::string AlpacaHost;
        int32_t AlpacaPort, AlpacaDevice;
        std::string IndiHost;
        int32_t IndiPort;
        std::string IndiDevice;
    } cases[] = {
        {1, ikAlpaca, "10.0.0.5", 5555, 0, "pi", 7000, "Telescope Simulator"}, // 7 is no mount interface
        {2, ikAlpaca, "10.0.0.5", 1, 0, "pi", 65535, "Filter Simulator"},      // 99, port 0, "nan"
        {3, ikSimMono, "10.0.0.5", 5555, 0, "pi", 7000, "Focuser Simulator"},  // never-saved focuser
    };
    for (const auto& c : cases) {
        TConnectModel m(c.Kind, Lists, Prompts, File);
        // An interface number the kind does not offer falls back to Alpaca, whether it is out of
        // range, like 99, or valid for another kind only, like 7 on the mount.
        EXPECT_EQ(m.CurrentInterfaceKind(), c.Interface) << c.Kind;
        EXPECT_EQ(m.AlpacaHost, c.AlpacaHost);
        EXPECT_EQ(m.AlpacaPort, c.AlpacaPort) << c.Kind;
        EXPECT_EQ(m.AlpacaDevice, c.AlpacaDevice);
        EXPECT_EQ(m.IndiHost, c.IndiHost);
        EXPECT_EQ(m.IndiPort, c.IndiPort) << c.Kind;
        EXPECT_EQ(m.IndiDevice, c.IndiDevice);
    }
    // Bad values are corrected silently, without a message box.
    EXPECT_TRUE(Prompts.Boxes.empty());
}

TEST_F(ConnectModel, AscomListWithAndWithoutPlatform) {
    // The camera uses the section names without a suffix, [Connect] and [ASCOM], where the other
    // kinds have their own, such as [Connect.Mount].
    Write("[ASCOM]\nProgID=Old.Camera\n[Connect]\nInterface=3\n");
    {
        TConnectModel m(0, Lists, Prompts, File);
        ASSERT_EQ(m.AscomItems.size(), 1u);
        EXPECT_EQ(m.AscomItems[0], "(ASCOM Platform is not installed)");
        EXPECT_FALSE(m.AscomButtonsEnabled);
        // The placeholder line is no driver, so no camera is made even though a ProgID is saved.
        EXPECT_EQ(m.CreateCamera(), nullptr);
        m.ChooserClick(); // disabled: nothing happens
        EXPECT_TRUE(Prompts.Boxes.empty());
    }
    Lists.AscomAvailable = true;
    // The second driver only begins like the saved Old.Camera. It must not be taken for it, which
    // shows that whole ProgIDs are compared.
    Lists.AscomDrivers = {{"Sim.Camera", "Camera simulator"}, {"OLD.camera2", "Other"}};
    TConnectModel m(0, Lists, Prompts, File);
    ASSERT_EQ(m.AscomItems.size(), 3u); // the saved ProgID no longer registered is its own entry
    EXPECT_EQ(m.AscomItems[0], "Camera simulator   [Sim.Camera]");
    // The two registered drivers take indexes 0 and 1, and the saved ProgID is added after them
    // and selected, so opening the dialog does not lose the choice.
    EXPECT_EQ(m.AscomIndex, 2);
    EXPECT_EQ(m.SelectedProgID(), "Old.Camera");
    auto cam = m.CreateCamera();
    ASSERT_NE(dynamic_cast<TAscomCamera*>(cam.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TAscomCamera*>(cam.get())->ProgID, "Old.Camera");
    m.FillAscomList("sim.CAMERA"); // ProgIDs compare without case
    EXPECT_EQ(m.AscomIndex, 0);
}

TEST_F(ConnectModel, VendorListingFailureKeepsSavedIds) {
    // Both makers have a saved id; interface 6 records that the QHY one was in use last.
    Write("[Connect]\nInterface=6\n[Native]\nASI=asi-7\nQHY=QHY600-abc\n");
    Lists.QhyFailure = "qhyccd.so: cannot open shared object file";
    TConnectModel m(0, Lists, Prompts, File);
    m.FormShown();
    // The scan ran under one busy state, and that state was released although the QHY listing
    // threw.
    EXPECT_EQ(Prompts.MaxBusy, 1);
    EXPECT_EQ(Prompts.Busy, 0);
    EXPECT_NE(m.NativeInfo.find("No camera found. Check the USB connection"), std::string::npos);
    EXPECT_NE(m.NativeInfo.find("\n\nqhyccd.so: cannot open shared object file"), std::string::npos);
    EXPECT_EQ(m.CurrentInterfaceKind(), ikQhy);
    // The saved id stays selected with no camera listed, so a camera that is unplugged for the
    // moment can still be created below.
    EXPECT_EQ(m.SelectedNativeId(), "QHY600-abc");
    auto cam = m.CreateCamera();
    EXPECT_NE(dynamic_cast<TQhyCamera*>(cam.get()), nullptr);

    // With cameras of both makers, the saved id of the remembered maker wins.
    Lists.QhyFailure.clear();
    Lists.Asi = {{"asi-1", "ZWO A"}, {"asi-7", "ZWO B"}};
    Lists.Qhy = {{"QHY600-abc", "QHY 600"}};
    m.NativeScanClick();
    // ASI cameras are listed before QHY ones, so index 2 is the QHY600. The saved asi-7 is present
    // too, at index 1, but loses because its maker was not the remembered one.
    EXPECT_EQ(m.NativeIndex, 2);
}

TEST_F(ConnectModel, SystemCameraSavedAndScanned) {
    Write(
        "[Connect]\nInterface=7\n[System]\nCamera=/dev/video4\nName=USB Cam\nFormat=1280x720 MJPG\nMono=1\n");
    TRecordingPrompts p;
    // SavedCamera builds the camera from the file alone, so connecting to the saved choice does
    // not depend on a scan.
    auto cam = SavedCamera(p, File); // nothing scanned
    auto* sys = dynamic_cast<TSysCamera*>(cam.get());
    ASSERT_NE(sys, nullptr);

    // The saved path /dev/video4 is gone and the camera now sits at another path, as happens when
    // device numbers change after replugging.
    Lists.SysCams = {{"Other", "/dev/video0"}, {"usb cam", "/dev/VIDEO9"}};
    TConnectModel m(0, Lists, Prompts, File);
    m.FormShown();
    EXPECT_EQ(m.SysIndex, 1); // no path matches, the name does (case-insensitive)
    EXPECT_EQ(Lists.Probes, 1);
    // The automatic entry comes first, followed by the two probed formats.
    ASSERT_EQ(m.SysFormatItems.size(), 3u);
    EXPECT_EQ(m.SysFormatItems[0], "Automatic (highest resolution)");
    EXPECT_NE(m.SysInfo.find("gain – Yes"), std::string::npos);
    m.SysCameraChange(); // the same path again: no second probe
    EXPECT_EQ(Lists.Probes, 1);
    m.SysFormatIndex = 0;
    ASSERT_TRUE(m.SaveChoice());
    TQxIniFile ini(File);
    // The default x tells a missing key apart from the value saved for the automatic choice, and
    // the old 1280x720 MJPG must be gone as well.
    EXPECT_EQ(ini.ReadString("System", "Format", "x"), "");
    // The path found by name replaces the outdated one in the file.
    EXPECT_EQ(ini.ReadString("System", "Camera", ""), "/dev/VIDEO9");
}

TEST_F(ConnectModel, RoundTripPerKindAndProtocol) {
    Lists.AscomAvailable = true;
    Lists.AscomDrivers = {{"ASCOM.Sim.Telescope", "T"}};
    for (int32_t kind = 1; kind <= 3; ++kind)
        for (int32_t ik : {ikSimMono, ikAlpaca, ikIndi}) {
            {
                TConnectModel m(kind, Lists, Prompts, File);
                m.SelectInterfaceKind(ik);
                // Spaces around the hosts and the INDI device name are put in on purpose: the
                // values read back below must be trimmed.
                m.AlpacaHost = " 192.168.1.9 ";
                // Ports and numbers depend on the kind, so a value stored under the wrong kind
                // shows up: the mount gets 4001, the wheel 4002 and the focuser device number 3.
                m.AlpacaPort = 4000 + kind;
                m.AlpacaDevice = kind;
                m.IndiHost = "indi.local ";
                m.IndiPort = 7700 + kind;
                m.IndiDevice = " Dev " + std::to_string(kind);
                m.IndiLoadConfig = false;
                ASSERT_TRUE(m.SaveChoice());
            }
            TRecordingPrompts p;
            auto d = SavedDevice(kind, p, File);
            ASSERT_NE(d, nullptr) << kind << "/" << ik;
            EXPECT_EQ(int32_t(d->Kind()), kind);
            if (ik == ikAlpaca) {
                if (auto* a = dynamic_cast<TAlpacaMount*>(d.get())) {
                    EXPECT_EQ(a->Host, "192.168.1.9");
                    EXPECT_EQ(a->Port, 4001);
                    EXPECT_EQ(a->DeviceNumber, 1);
                } else if (auto* w = dynamic_cast<TAlpacaFilterWheel*>(d.get()))
                    EXPECT_EQ(w->Port, 4002);
                else
                    EXPECT_EQ(dynamic_cast<TAlpacaFocuser&>(*d).DeviceNumber, 3);
            } else if (ik == ikIndi) {
                // The INDI classes each hold their own Link member, so the cast finds the right
                // one first and the checks are then written once.
                const TIndiDeviceLink* link = nullptr;
                if (auto* a = dynamic_cast<TIndiMount*>(d.get()))
                    link = &a->Link;
                else if (auto* w = dynamic_cast<TIndiFilterWheel*>(d.get()))
                    link = &w->Link;
                else
                    link = &dynamic_cast<TIndiFocuser&>(*d).Link;
                EXPECT_EQ(link->Host, "indi.local");
                EXPECT_EQ(link->Port, 7700 + kind);
                EXPECT_EQ(link->Device, "Dev " + std::to_string(kind));
                EXPECT_FALSE(link->LoadConfig);
            } else {
                bool sim = dynamic_cast<capture::TSimMount*>(d.get()) ||
                           dynamic_cast<capture::TSimFilterWheel*>(d.get()) ||
                           dynamic_cast<capture::TSimFocuser*>(d.get());
                EXPECT_TRUE(sim);
            }
        }
    // ASCOM: the ProgID is written only when one is selected; without the platform no driver.
    {
        TConnectModel m(1, Lists, Prompts, File);
        m.SelectInterfaceKind(ikAscom);
        ASSERT_TRUE(m.SaveChoice());
        auto d = m.CreateDevice();
        EXPECT_EQ(dynamic_cast<TAscomMount&>(*d).ProgID, "ASCOM.Sim.Telescope");
    }
    TRecordingPrompts p;
    // SavedDevice takes no listings object, so the fake's AscomAvailable does not reach it and the
    // saved ASCOM mount gives no driver.
    EXPECT_EQ(SavedDevice(1, p, File), nullptr);
    // The camera and the QHY wheel.
    {
        TConnectModel m(0, Lists, Prompts, File);
        m.SelectInterfaceKind(ikSimColor);
        ASSERT_TRUE(m.SaveChoice());
        TConnectModel w(2, Lists, Prompts, File);
        w.SelectInterfaceKind(ikQhy);
        w.InterfaceClick();
        // A filter list of blanks only is replaced by the default names when it is saved, so the
        // wheel never ends up without filters.
        w.QhyFilterText = "  ";
        ASSERT_TRUE(w.SaveChoice());
        EXPECT_EQ(TQxIniFile(File).ReadString("Native", "QHYCFW", ""), "L,R,G,B,Ha,OIII,SII");
    }
    // The camera and the wheel were saved to the same file one after the other; reading both back
    // shows that neither save disturbed the other.
    auto cam = SavedCamera(p, File);
    ASSERT_NE(dynamic_cast<capture::TSimCamera*>(cam.get()), nullptr);
    auto wheel = SavedDevice(2, p, File);
    ASSERT_NE(dynamic_cast<TQhyFilterWheel*>(wheel.get()), nullptr);
}

TEST_F(ConnectModel, SettingsFileFailuresAreShown) {
    // A file that cannot be read: the dialog says so and still offers its defaults and driver.
    std::filesystem::create_directory(File);
    TConnectModel m(1, Lists, Prompts, File);
    ASSERT_TRUE(Prompts.Has("error", File));
    EXPECT_EQ(m.CurrentInterfaceKind(), ikAlpaca);
    EXPECT_NE(m.CreateDevice(), nullptr);

    // A file whose folder is a plain file cannot be written: nothing is claimed saved.
    std::string blocker = Dir.file("plain");
    zorvtest::WriteFileBytes(blocker, "x");
    // Separate prompts, so the read error recorded above cannot satisfy the check for the write
    // error.
    TRecordingPrompts p;
    TConnectModel w(3, Lists, p, blocker + "/ZorvCapture.cfg");
    EXPECT_FALSE(w.SaveChoice());
    EXPECT_TRUE(p.Has("error", "cannot be written"));
}

TEST_F(ConnectModel, IndiListingFailureLeavesTheList) {
    TConnectModel m(3, Lists, Prompts, File);
    // An entry from an earlier listing, which must survive when the new request fails.
    m.IndiDevices = {"Old"};
    m.IndiHost = "127.0.0.1";
    m.IndiPort = 1; // nothing listens there
    m.IndiListClick();
    EXPECT_TRUE(Prompts.Has("error", "Cannot connect to the INDI server:\n"));
    EXPECT_EQ(m.IndiDevices, std::vector<std::string>{"Old"});
    // The busy state must end on the error path too, or the dialog would stay busy after a failed
    // connection.
    EXPECT_EQ(Prompts.Busy, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(ConnectModelInterop, AlpacaDiscoveryListsAndErrorLines) {
    zorvtest::TAlpacaTestServer good, bad;
    // Two devices of different types on one server: the mount dialog must list only the telescope.
    good.SetValue("/management/v1/configureddevices", nlohmann::json::array({{{"DeviceName", "Sim mount"},
                                                                              {"DeviceType", "Telescope"},
                                                                              {"DeviceNumber", 2},
                                                                              {"UniqueID", "u1"}},
                                                                             {{"DeviceName", "Sim cam"},
                                                                              {"DeviceType", "Camera"},
                                                                              {"DeviceNumber", 0},
                                                                              {"UniqueID", "u2"}}}));
    good.SetValue("/management/v1/description", {{"ServerName", "ZorvRidAro"}});
    // This server answers the discovery but fails the device query, so it must appear as an error
    // line and not be dropped.
    bad.SetHttpStatus("/management/v1/configureddevices", 500, "broken");
    std::string goodReply = "{\"AlpacaPort\":" + std::to_string(good.Port()) + "}";
    std::string badReply = "{\"AlpacaPort\":" + std::to_string(bad.Port()) + "}";
    zorvtest::TDiscoveryResponder responder({goodReply, badReply, goodReply});
    zorvtest::TLoopbackTargets targets(responder.Port(), 3); // the third datagram repeats the first server
    TDeviceListings lists;
    // The listings hold only a pointer to the loopback targets, so these are declared first and
    // outlive them. Discovery then stays on this machine.
    lists.Targets = &targets;
    TRecordingPrompts prompts;
    zorvtest::TempDir dir;
    TConnectModel m(1, lists, prompts, dir.file("x.cfg"));
    m.DiscoverClick();
    ASSERT_EQ(m.AlpacaLines.size(), 2u); // one device line, one error line, no repeats
    bool sawDevice = false, sawError = false;
    // The lines are searched by text because the order in which servers answer is not fixed.
    for (size_t i = 0; i < m.AlpacaLines.size(); ++i) {
        if (m.AlpacaLines[i].find("Sim mount   [127.0.0.1:") == 0) sawDevice = true;
        if (m.AlpacaLines[i].find(" – error: ") != std::string::npos) {
            sawError = true;
            std::string host = m.AlpacaHost;
            int32_t port = m.AlpacaPort;
            m.AlpacaIndex = int32_t(i);
            // An error line has no device behind it, so clicking it must leave the host and port
            // as they were.
            m.DeviceClick();
            EXPECT_EQ(m.AlpacaHost, host);
            EXPECT_EQ(m.AlpacaPort, port);
        }
        EXPECT_EQ(m.AlpacaLines[i].find("Sim cam"), std::string::npos); // other device types stay out
    }
    EXPECT_TRUE(sawDevice);
    EXPECT_TRUE(sawError);
    {
        for (size_t i = 0; i < m.AlpacaLines.size(); ++i)
            if (m.AlpacaLines[i].find("Sim mount") == 0) {
                m.AlpacaIndex = int32_t(i);
                // Clicking a device line copies its address and device number into the fields that
                // would be saved.
                m.DeviceClick();
            }
        EXPECT_EQ(m.AlpacaPort, good.Port());
        EXPECT_EQ(m.AlpacaDevice, 2);
    }
}

TEST(ConnectModelInterop, AlpacaDiscoveryWithNothingFound) {
    // With no replies scripted, the discovery request goes unanswered and the search has to end by
    // itself.
    zorvtest::TDiscoveryResponder silent({});
    zorvtest::TLoopbackTargets targets(silent.Port(), 1);
    TDeviceListings lists;
    lists.Targets = &targets;
    TRecordingPrompts prompts;
    zorvtest::TempDir dir;
    TConnectModel m(3, lists, prompts, dir.file("x.cfg"));
    m.DiscoverClick();
    EXPECT_TRUE(m.AlpacaLines.empty());
    // Finding nothing is an information, not an error, and the text names the type searched for,
    // here kind 3.
    EXPECT_TRUE(prompts.Has("info", "No Alpaca device of this type was found: Focuser."));
}
