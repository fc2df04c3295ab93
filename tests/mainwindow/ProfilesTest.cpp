// Profiles without widgets: the section names, what a save writes with and without a camera,
// loading before the camera connects and the camera part applied once at the connection, the
// clamps of the stored numbers, and the messages of bad names.
#include <gtest/gtest.h>

#include "ImagingFakes.h"
#include "TestSupport.h"
#include "capture/uImagingModel.h"
#include "shell/uProfiles.h"
#include "uIniFiles.h"

namespace {

using namespace imagingtest;

class FakeProfileHost : public TProfileHost {
public:
    std::string File;
    bool Ready = false, Answer = true;
    std::vector<std::string> Logs, Infos, Questions;
    std::string SettingsFile() override { return File; }
    void Log(const std::string& T) override { Logs.push_back(T); }
    void Inform(const std::string& T) override { Infos.push_back(T); }
    bool Confirm(const std::string& T) override {
        Questions.push_back(T);
        return Answer;
    }
    bool CameraReady() override { return Ready; }
};

class Profiles : public ::testing::Test {
protected:
    zorvtest::TempDir Dir;
    FakeHost Cam;
    bool Filling = false;
    TImagingModel Imaging{Cam, &Filling};
    FakeProfileHost Host;
    std::string Pending;
    TProfileControl Ctl{Host, Imaging, Pending};
    int GeneralLoads = 0;
    int Reticle = 0;

    void SetUp() override {
        Host.File = Cam.File = Dir.file("ZorvCapture.cfg");
        Cam.Cam = CooledCamera();
        Ctl.Parts.push_back(
            {[this](TQxCustomIniFile& Ini, const std::string& S) { Ini.WriteInteger(S, "Reticle", Reticle); },
             [this](TQxCustomIniFile& Ini, const std::string& S) {
                 ++GeneralLoads;
                 Reticle = Ini.ReadInteger(S, "Reticle", Reticle);
             }});
    }
    void Connect() {
        Imaging.BuildCameraControls();
        Host.Ready = true;
    }
    void Disconnect() {
        Imaging.ClearCameraControls();
        Host.Ready = false;
    }
    TImagingControls& C() { return Imaging.FImaging; }
};

TEST_F(Profiles, SaveNamesListsAndCameraKeys) {
    Ctl.Text = "  Orion [test] ";
    Reticle = 2;
    Ctl.SaveClick();
    {
        TQxMemIniFile ini(Host.File);
        EXPECT_TRUE(ini.SectionExists("Profile.Orion (test)"));
        EXPECT_EQ(ini.ReadInteger("Profile.Orion (test)", "Reticle", 0), 2);
        EXPECT_FALSE(ini.ValueExists("Profile.Orion (test)", "Gain")); // no camera connected
    }
    EXPECT_EQ(Ctl.Items, std::vector<std::string>{"Orion (test)"});
    EXPECT_EQ(Ctl.Text, "Orion (test)");
    EXPECT_EQ(Host.Logs.back(),
              "Profile \"Orion (test)\" saved (without camera settings – the camera is not connected).");

    // With a camera: its keys first, in the table's order; a section in another letter case is
    // listed with the rest of its name.
    Connect();
    C().GainEdit.Value = 150;
    Ctl.Text = "Cam";
    Ctl.SaveClick();
    EXPECT_EQ(Host.Logs.back(), "Profile \"Cam\" saved.");
    {
        TQxMemIniFile ini(Host.File);
        const std::vector<std::string> keys = ini.ReadSection("Profile.Cam");
        EXPECT_EQ(keys, (std::vector<std::string>{"Exposure", "Gain", "Offset", "Bin", "ReadoutMode",
                                                  "TargetTemp", "CoolerOn", "Reticle"}));
        EXPECT_EQ(ini.ReadInteger("Profile.Cam", "Gain", 0), 150);
        ini.WriteInteger("profile.lower", "Reticle", 1);
        ini.UpdateFile();
    }
    Ctl.RefreshList();
    EXPECT_EQ(Ctl.Items, (std::vector<std::string>{"Orion (test)", "Cam", "lower"}));

    Ctl.Text = "  ";
    Ctl.SaveClick();
    EXPECT_EQ(Host.Infos, std::vector<std::string>{"Enter a profile name."});
}

// A disk that fills while the settings are written: the log names the failure and no "saved",
// the settings file keeps every byte it had and the list stays as it was.
TEST_F(Profiles, AFullDiskKeepsTheSettingsFileAndSaysSo) {
    Ctl.Text = "first";
    Ctl.SaveClick();
    const std::string before = zorvtest::ReadFileBytes(Host.File);
    ASSERT_FALSE(before.empty());
    Ctl.Text = "second";
    Reticle = 3;
    {
        zorvtest::FileSizeLimit full(before.size());
        Ctl.SaveClick();
    }
    ASSERT_FALSE(Host.Logs.empty());
    EXPECT_EQ(Host.Logs.back().rfind("Settings file " + Host.File + ": cannot write settings file ", 0), 0u)
        << Host.Logs.back();
    EXPECT_EQ(zorvtest::ReadFileBytes(Host.File), before);
    EXPECT_EQ(zorvtest::FolderEntries(Dir.path().string()), std::vector<std::string>{"ZorvCapture.cfg"});
    EXPECT_EQ(Ctl.Items, std::vector<std::string>{"first"});
}

TEST_F(Profiles, LoadedWhileDisconnectedAppliesTheCameraPartOnceAtConnection) {
    zorvtest::WriteFileBytes(Host.File,
                             "[Profile.Night]\nReticle=3\nGain=222\nOffset=1\nBin=2\nReadoutMode=1\n"
                             "TargetTemp=-15\nCoolerOn=1\nExposure=2.5\n");
    Ctl.RefreshList();
    Ctl.Text = "night"; // names compare without case
    Ctl.LoadClick();
    EXPECT_EQ(Pending, "night");
    EXPECT_EQ(Reticle, 3);
    EXPECT_EQ(GeneralLoads, 1);
    EXPECT_EQ(Host.Logs.back(),
              "Profile \"night\" loaded; camera settings will be applied after connecting.");

    // The window's connection step: the camera part only, then the pending name is cleared.
    Connect();
    Reticle = 0;
    Ctl.ApplyProfile(Pending, true);
    Pending.clear();
    EXPECT_EQ(GeneralLoads, 1);
    EXPECT_EQ(Reticle, 0);
    EXPECT_DOUBLE_EQ(C().GainEdit.Value, 222);
    EXPECT_EQ(C().OffsetList.ItemIndex, 1);
    EXPECT_EQ(C().BinningList.ItemIndex, 1);
    EXPECT_EQ(C().ReadoutList.ItemIndex, 1);
    EXPECT_DOUBLE_EQ(C().TargetEdit.Value, -15);
    EXPECT_TRUE(C().CoolerCheck.Checked);
    EXPECT_NEAR(Imaging.ExposureSeconds(), 2.5, 1e-9);

    // Loaded with the camera connected: both parts at once, no pending name.
    Ctl.LoadClick();
    EXPECT_EQ(GeneralLoads, 2);
    EXPECT_TRUE(Pending.empty());
    EXPECT_EQ(Host.Logs.back(), "Profile \"night\" loaded.");

    Ctl.Text = "Nope";
    Ctl.LoadClick();
    EXPECT_EQ(Host.Infos.back(), "Profile \"Nope\" does not exist.");
}

TEST_F(Profiles, StoredNumbersOutOfRangeAndMissingKeysChangeNothing) {
    Connect();
    const int bin = C().BinningList.ItemIndex;
    const int offset = C().OffsetList.ItemIndex;
    const double gain = C().GainEdit.Value;
    const bool cooler = C().CoolerCheck.Checked;
    for (const char* text :
         {"[Profile.P]\nBin=0\nOffset=7\n", "[Profile.P]\nBin=99\nReadoutMode=-1\n", "[Profile.P]\n"}) {
        zorvtest::WriteFileBytes(Host.File, text);
        Ctl.ApplyProfile("P", true);
        EXPECT_EQ(C().BinningList.ItemIndex, bin) << text;
        EXPECT_EQ(C().OffsetList.ItemIndex, offset) << text;
        EXPECT_DOUBLE_EQ(C().GainEdit.Value, gain) << text;
        EXPECT_EQ(C().CoolerCheck.Checked, cooler) << text;
    }
    // A profile saved without a camera has no camera keys, so loading it later leaves the camera.
    Disconnect();
    Ctl.Text = "Plain";
    Ctl.SaveClick();
    Connect();
    C().GainEdit.Value = 77;
    Ctl.ApplyProfile("Plain", true);
    EXPECT_DOUBLE_EQ(C().GainEdit.Value, 77);
}

TEST_F(Profiles, DeleteAsksAndRemovesOnlyThatSection) {
    zorvtest::WriteFileBytes(Host.File, "[Profile.A]\nReticle=1\n[Profile.B]\nReticle=2\n");
    Ctl.RefreshList();
    Ctl.Text = "Missing";
    Ctl.DeleteClick();
    EXPECT_TRUE(Host.Questions.empty());
    Ctl.Text = "A";
    Host.Answer = false;
    Ctl.DeleteClick();
    EXPECT_EQ(Ctl.Items.size(), 2u);
    Host.Answer = true;
    Ctl.DeleteClick();
    EXPECT_EQ(Host.Questions.back(), "Delete profile \"A\"?");
    EXPECT_EQ(Ctl.Items, std::vector<std::string>{"B"});
    EXPECT_TRUE(Ctl.Text.empty());
    EXPECT_EQ(Host.Logs.back(), "Profile \"A\" deleted.");
}

} // namespace
