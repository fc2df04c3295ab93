// The connect dialog's vendor and ASCOM listings through the real driver functions: the fake
// vendor libraries of the driver tests (QX_SDK_DIR) and an in-process ASCOM class with a
// scripted driver registry.
#include <gtest/gtest.h>

#include <map>

#include "../../drivers/vendor/VendorFakes.h"
#include "RecordingPrompts.h"
#include "TestSupport.h"
#include "ascom/uAscomCamera.h"
#include "uConnectModel.h"
#include "vendor/uAsiCamera.h"
#include "vendor/uQhyCamera.h"

using zorvtest::TRecordingPrompts;

TEST(ConnectSdk, FailingQhyInitIsShownBesideTheZwoCameras) {
    // Each vendor library is loaded once per process: ZWO from its fake folder first, then the
    // QHY fake, whose initialisation is made to fail.
    zorvtest::UseFakeSdk("asi");
    auto reset = zorvtest::FakeFn<FakeAsi_Reset_t>("asi", "libASICamera2.so", "FakeAsi_Reset");
    reset();
    ASSERT_NO_THROW(ListAsiCameras());
    zorvtest::UseFakeSdk("qhy");
    auto setInit = zorvtest::FakeFn<FakeQhy_SetInitResult_t>("qhy", "libqhyccd.so", "FakeQhy_SetInitResult");
    setInit(5);

    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("a.cfg"), "[Connect]\nInterface=6\n[Native]\nQHY=QHY268M-1\n");
    TRecordingPrompts prompts;
    TDeviceListings lists;
    TConnectModel m(0, lists, prompts, dir.file("a.cfg"));
    m.FormShown();
    EXPECT_NE(m.NativeInfo.find("No camera found."), std::string::npos);
    EXPECT_NE(m.NativeInfo.find("QHY: SDK initialization failed"), std::string::npos) << m.NativeInfo;
    EXPECT_TRUE(prompts.Boxes.empty()); // vendor errors go to the info text, not to boxes
    EXPECT_EQ(m.CurrentInterfaceKind(), ikQhy);
    EXPECT_EQ(m.SelectedNativeId(), "QHY268M-1");
    setInit(0);
    unsetenv("QX_SDK_DIR");
}

namespace {

class TMapRegistry : public TAscomRegistryReader {
public:
    std::map<std::string, std::vector<std::string>> Keys;
    std::map<std::string, std::string> Defaults;
    bool SubKeyNames(const std::string& Key, std::vector<std::string>& Names) override {
        auto it = Keys.find(Key);
        if (it == Keys.end()) return false;
        Names = it->second;
        return true;
    }
    bool DefaultValue(const std::string& Key, std::string& Value) override {
        auto it = Defaults.find(Key);
        if (it == Defaults.end()) return false;
        Value = it->second;
        return true;
    }
};

class TNoMembers : public IAscomDispatch {
public:
    int32_t GetIDsOfNames(const std::string&, int32_t&) override { return kDISP_E_UNKNOWNNAME; }
    int32_t Invoke(int32_t, uint16_t, TDispParams&, TOleVariant&, TExcepInfo&, uint32_t&) override {
        return kDISP_E_MEMBERNOTFOUND;
    }
};

} // namespace

TEST(ConnectSdk, AscomDriversFromTheRegistryBehindTheSeam) {
    // An in-process chooser class makes the platform count as installed.
    AscomRegisterClass("ASCOM.Utilities.Chooser", [] { return std::make_shared<TNoMembers>(); });
    TMapRegistry reg;
    reg.Keys["SOFTWARE\\ASCOM\\Camera Drivers"] = {"ASCOM.Simulator.Camera", "Test.Camera"};
    reg.Defaults["SOFTWARE\\ASCOM\\Camera Drivers\\ASCOM.Simulator.Camera"] = "Camera V2 simulator";
    TDeviceListings lists;
    lists.Registry = &reg;
    TRecordingPrompts prompts;
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("a.cfg"), "[Connect]\nInterface=3\n[ASCOM]\nProgID=test.camera\n");
    TConnectModel m(0, lists, prompts, dir.file("a.cfg"));
    EXPECT_TRUE(m.AscomButtonsEnabled);
    ASSERT_EQ(m.AscomItems.size(), 2u);
    EXPECT_EQ(m.AscomItems[0], "Camera V2 simulator   [ASCOM.Simulator.Camera]");
    EXPECT_EQ(m.SelectedProgID(), "Test.Camera");
    auto cam = m.CreateCamera();
    ASSERT_NE(dynamic_cast<TAscomCamera*>(cam.get()), nullptr);
    m.AscomSetupClick(); // the test class has no setup dialog: an error box titled ASCOM
    ASSERT_FALSE(prompts.Boxes.empty());
    EXPECT_EQ(prompts.Boxes.back().Title, "ASCOM");
    AscomRegisterClass("ASCOM.Utilities.Chooser", nullptr);
}
