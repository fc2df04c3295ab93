// The Imaging and Cooling controls without widgets: building from the camera snapshot, the
// commands their changes queue, the mirror on the Capture page, the programmatic setter, the
// warm-up before disconnecting and the settings keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "ImagingFakes.h"
#include "TestSupport.h"
#include "capture/uImagingModel.h"
#include "uIniFiles.h"

namespace {

using namespace imagingtest;

// Drives TImagingModel through the recording host and up to two views, and checks what it shows,
// queues, logs and saves. The fixture supplies a cooled camera and a settings path in a temporary
// folder; a test changes these first and then builds, because the model takes both in while
// building its controls. Changes then enter through UserChange with the set (0 for FImaging, 1 for
// FImagingCopy), the control and the value in the unit shown. Commands are compared as one ordered
// list, so an extra or repeated command fails too.
class RecordingView : public TImagingViewIntf {
public:
    int Rebuilt = 0, Changed = 0;
    // Controls of this view that report themselves as in use; a sync must leave their values
    // alone.
    std::vector<TImagingMember> Busy;
    void ImagingRebuilt() override { ++Rebuilt; }
    void ImagingValuesChanged() override { ++Changed; }
    bool ImagingControlBusy(TImagingMember M) override {
        return std::find(Busy.begin(), Busy.end(), M) != Busy.end();
    }
};

class ImagingModel : public ::testing::Test {
protected:
    zorvtest::TempDir Dir;
    FakeHost Host;
    bool Filling = false;
    // Must be declared after Host and Filling: members are constructed in order of declaration and
    // destroyed in reverse, and the model is given both of them.
    TImagingModel Model{Host, &Filling};

    void SetUp() override {
        // Only the path is set. The file does not exist until a test calls Settings or the model
        // saves something, so other tests run on the defaults.
        Host.File = Dir.file("ZorvCapture.cfg");
        Host.Cam = CooledCamera();
    }
    // Views of a test are its locals, gone before the model.
    void TearDown() override { Model.Views = {nullptr, nullptr}; }
    void Settings(const std::string& Text) { zorvtest::WriteFileBytes(Host.File, Text); }
    // Drops the commands and log lines of the build itself, so a test sees only what its own
    // changes cause. Ramps is not cleared, which is why later tests look at its last entry.
    void Build() {
        Model.BuildCameraControls();
        Host.Queue.clear();
        Host.Logs.clear();
    }
    TImagingControls& Cam() { return Model.FImaging; }
    TImagingControls& Copy() { return Model.FImagingCopy; }
};

TEST_F(ImagingModel, BuildsBothSetsFromTheSnapshotAndQueuesTheExposure) {
    RecordingView v0, v1;
    Model.Views = {&v0, &v1};
    Model.BuildCameraControls();
    EXPECT_TRUE(Model.Built());
    EXPECT_EQ(v0.Rebuilt, 1);
    EXPECT_EQ(v1.Rebuilt, 1);
    EXPECT_FALSE(Filling);

    for (TImagingControls* set : {&Cam(), &Copy()}) {
        EXPECT_TRUE(set->ExposureEdit.Present);
        EXPECT_EQ(set->ExposureEdit.Value, 100); // 0.1 s shown in ms
        EXPECT_EQ(set->ExposureLabel.Caption, "Exposure [ms]");
        EXPECT_FALSE(set->LongExposure.Checked);
        EXPECT_EQ(set->QuickExposure.Count(), 24);
        EXPECT_EQ(set->QuickExposure.Items[6], "100 ms");
        // The list selects the time equal to the current exposure: 0.1 s is the item "100 ms" at
        // position 6.
        EXPECT_EQ(set->QuickExposure.ItemIndex, 6);
        EXPECT_TRUE(set->GainEdit.Present);
        EXPECT_EQ(set->GainEdit.Hint, "0 – 500");
        EXPECT_EQ(set->GainTrack.Value, 100);
        EXPECT_FALSE(set->GainList.Present);
        // The camera gives its offset as an index, so the list is present and the number field is
        // not. Gain is a plain value here and gets the opposite pair.
        EXPECT_EQ(set->OffsetList.Items, (std::vector<std::string>{"Low", "High"}));
        EXPECT_EQ(set->OffsetList.ItemIndex, 1);
        EXPECT_FALSE(set->OffsetEdit.Present);
        EXPECT_EQ(set->ReadoutList.ItemIndex, 0);
        EXPECT_EQ(set->BinningList.Items, (std::vector<std::string>{"1 × 1", "2 × 2", "3 × 3", "4 × 4"}));
        EXPECT_TRUE(set->VideoCheck.Present);
        EXPECT_TRUE(set->CoolerCheck.Present);
        EXPECT_EQ(set->TargetEdit.Value, -10);
        EXPECT_EQ(set->TemperatureLabel.Caption, "–");
    }
    // USB, cooling rate and warm-up exist on the Camera tab only.
    EXPECT_TRUE(Model.FUsbEdit.Present);
    EXPECT_EQ(Model.FUsbEdit.RowCaption, "USB bandwidth");
    EXPECT_EQ(Model.FUsbEdit.Value, 80);
    EXPECT_TRUE(Model.FCoolRateEdit.Present);
    EXPECT_TRUE(Model.FWarmBeforeOffCheck.Present);

    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.1}}));
    // The ramp is sent at each build, even with a rate of 0 and no warm-up, so the host does not
    // depend on a later change by the user.
    EXPECT_EQ(Host.Ramps, (std::vector<std::pair<double, bool>>{{0.0, false}}));
    EXPECT_EQ(Host.StatusText,
              "Test Cam\nSensor: IMX571\n6248 × 4176 px, 3.76 µm\nRGGB (Bayer), MaxADU 65535 "
              "(16 bit)\nDriver: Test driver 1.2\nTest driver on 127.0.0.1");

    Model.ClearCameraControls();
    EXPECT_FALSE(Model.Built());
    EXPECT_FALSE(Cam().ExposureEdit.Present);
    EXPECT_FALSE(Model.FUsbEdit.Present);
    // Clearing is reported as a rebuild too, because a view has to drop the controls that are
    // gone.
    EXPECT_EQ(v0.Rebuilt, 2);
}

TEST_F(ImagingModel, SettingsAtConnection) {
    Settings("[Capture]\nExposure=2\n[Camera]\nCoolRate=35\nWarmBeforeOff=1\n[Native]\nUSB Test Cam=60\n");
    Model.BuildCameraControls();
    EXPECT_TRUE(Model.FExposureLE); // default of ExposureLE: exposure of 1 s or more
    EXPECT_EQ(Cam().ExposureLabel.Caption, "Exposure [s]");
    EXPECT_EQ(Cam().ExposureEdit.Value, 2);
    EXPECT_TRUE(Copy().LongExposure.Checked);
    EXPECT_EQ(Model.FCoolRateEdit.Value, 20); // clamped to 0..20
    EXPECT_TRUE(Model.FWarmBeforeOffCheck.Checked);
    // The saved 60 lies within 40 to 100 and differs from the camera's 80, so it is applied and
    // queued, ahead of the exposure.
    EXPECT_EQ(Model.FUsbEdit.Value, 60);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmUsbBandwidth, 60}, {cmExposure, 2}}));
    EXPECT_EQ(Host.Ramps.back(), (std::pair<double, bool>{20, true}));

    // A saved USB value outside the range, or the camera's own, queues nothing.
    for (const char* usb : {"200", "80"}) {
        Settings(std::string("[Capture]\nExposure=0.5\nExposureLE=1\n[Native]\nUSB Test Cam=") + usb + "\n");
        Host.Queue.clear();
        Model.BuildCameraControls();
        EXPECT_EQ(Model.FUsbEdit.Value, 80) << usb;
        EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.5}})) << usb;
        // The saved unit wins over the default: 0.5 s alone would be shown in ms, but ExposureLE=1
        // keeps seconds.
        EXPECT_EQ(Cam().ExposureLabel.Caption, "Exposure [s]");
    }

    // An exposure beyond the camera's range is clamped before it is shown and queued.
    Settings("[Capture]\nExposure=9999\n");
    Host.Queue.clear();
    Model.BuildCameraControls();
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 3600}}));
}

TEST_F(ImagingModel, UnreadableSettingsGiveDefaultsAndOneLogLine) {
    // Reading the path as a file fails, yet the controls must still be built with the default 0.1
    // s. The one log line has to name the path so that the user can find the cause.
    std::filesystem::create_directory(Host.File); // a folder where the file should be
    Model.BuildCameraControls();
    EXPECT_TRUE(Model.Built());
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.1}}));
    ASSERT_EQ(Host.Logs.size(), 1u);
    EXPECT_NE(Host.Logs[0].find(Host.File), std::string::npos) << Host.Logs[0];
}

TEST_F(ImagingModel, PeerAbilitiesAreMadeSafe) {
    // Limits that are not finite or are reversed are replaced as a pair by 0.0001 to 3600 s, with
    // one log line. Equal limits and a minimum of 0 are valid and pass silently.
    const struct {
        double Min, Max;
        bool Logged;
    } ranges[] = {{kNaN, 10, true},
                  {0.001, std::numeric_limits<double>::infinity(), true},
                  {5, 1, true},
                  {0.001, 0.001, false},
                  {0, 100, false}};
    for (const auto& r : ranges) {
        Host.Cam.Caps.ExposureMin = r.Min;
        Host.Cam.Caps.ExposureMax = r.Max;
        Host.Logs.clear();
        Model.BuildCameraControls();
        EXPECT_EQ(Host.Logs.size(), r.Logged ? 1u : 0u) << r.Min << ".." << r.Max;
        if (r.Logged) {
            // Read from the model's own copy of the camera; the host's snapshot keeps the bad
            // limits.
            EXPECT_EQ(Model.Camera().Caps.ExposureMin, 0.0001);
            EXPECT_EQ(Model.Camera().Caps.ExposureMax, 3600);
            EXPECT_NE(Host.Logs[0].find("0.0001 to 3600 s"), std::string::npos);
        }
    }

    Host.Cam = CooledCamera();
    // Sizes reported by a driver must not decide how long the lists get: binning stops at 64
    // entries, gains and readout modes at 1000.
    Host.Cam.Caps.MaxBinX = 1000000;
    Host.Cam.Caps.GainIsIndex = true;
    Host.Cam.Caps.Gains.assign(5000000, "g");
    Host.Cam.Caps.ReadoutModes.assign(2000, "r");
    Model.BuildCameraControls();
    EXPECT_EQ(Cam().BinningList.Count(), 64);
    EXPECT_EQ(Cam().BinningList.Items.back(), "64 × 64");
    EXPECT_EQ(Cam().GainList.Count(), 1000);
    EXPECT_EQ(Copy().ReadoutList.Count(), 1000);

    // A gain range at the end of the integers still gives a usable track.
    Host.Cam.Caps.GainIsIndex = false;
    // Minimum, maximum and value are all 2147483647, which would leave a track of no length. Its
    // maximum becomes 2147483648, one beyond int32_t, so it has to be held as a double, while the
    // integer read from it stays in range.
    Host.Cam.Caps.GainMin = Host.Cam.Caps.GainMax = Host.Cam.Gain = std::numeric_limits<int32_t>::max();
    Model.BuildCameraControls();
    EXPECT_EQ(Cam().GainTrack.Max, 2147483648.0);
    EXPECT_EQ(Cam().GainTrack.IntValue(), std::numeric_limits<int32_t>::max());

    // With no binning reported the list stays present but empty, and its index must be -1 rather
    // than point at a missing first item.
    Host.Cam.Caps.MaxBinX = 0;
    Model.BuildCameraControls();
    EXPECT_TRUE(Cam().BinningList.Present);
    EXPECT_EQ(Cam().BinningList.Count(), 0);
    EXPECT_EQ(Cam().BinningList.ItemIndex, -1);
}

TEST_F(ImagingModel, QuickExposureSwitchesTheUnitOfBothSets) {
    Build();
    // A quick time also picks the unit: 2 s switches to seconds and shows 2, while 0.5 s further
    // down switches back to milliseconds and shows 500.
    Model.UserChange(0, imQuickExposure, 11); // item 11: 2 s
    EXPECT_TRUE(Model.FExposureLE);
    for (TImagingControls* set : {&Cam(), &Copy()}) {
        EXPECT_EQ(set->ExposureLabel.Caption, "Exposure [s]");
        EXPECT_TRUE(set->LongExposure.Checked);
        EXPECT_EQ(set->ExposureEdit.Value, 2);
        EXPECT_TRUE(set->ExposureEdit.SecondsMode);
    }
    // Setting the unit, the number and the other set must not fire their own commands; one choice
    // gives one exposure.
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 2}}));

    Host.Queue.clear();
    Model.UserChange(0, imQuickExposure, 9); // 0.5 s
    EXPECT_FALSE(Model.FExposureLE);
    EXPECT_EQ(Cam().ExposureLabel.Caption, "Exposure [ms]");
    EXPECT_EQ(Copy().ExposureEdit.Value, 500);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.5}}));
}

TEST_F(ImagingModel, QuickTimesOutsideTheRangeAreLeftOutAndClamped) {
    Host.Cam.Caps.ExposureMin = 0.004;
    Host.Cam.Caps.ExposureMax = 60;
    Build();
    EXPECT_EQ(Cam().QuickExposure.Items.front(), "5 ms");
    EXPECT_EQ(Cam().QuickExposure.Items.back(), "60 s");
    // The limits of the field are in the unit shown: 0.004 s and 60 s become 4 and 60000 ms.
    EXPECT_EQ(Cam().ExposureEdit.Min, 4);
    EXPECT_EQ(Cam().ExposureEdit.Max, 60000);
}

TEST_F(ImagingModel, LongExposureToggleConvertsTheShownNumberAndQueuesNothing) {
    Build();
    // The value is in the unit shown, so 1500 ms is queued as 1.5 s. No quick time equals it,
    // hence the index of -1 below.
    Model.UserChange(0, imExposureEdit, 1500);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 1.5}}));
    EXPECT_EQ(Cam().QuickExposure.ItemIndex, -1);
    Host.Queue.clear();

    // Only the unit changes: 1500 ms becomes 1.5 s and then 1500 ms again. The exposure itself is
    // the same, so a command would needlessly disturb the camera.
    Model.UserChange(0, imLongExposure, 1);
    EXPECT_EQ(Cam().ExposureEdit.Value, 1.5);
    EXPECT_EQ(Copy().ExposureEdit.Value, 1.5);
    EXPECT_EQ(Copy().ExposureLabel.Caption, "Exposure [s]");
    Model.UserChange(1, imLongExposure, 0); // from the Capture page
    EXPECT_FALSE(Model.FExposureLE);
    EXPECT_EQ(Cam().ExposureEdit.Value, 1500);
    EXPECT_EQ(Copy().ExposureEdit.Value, 1500);
    EXPECT_TRUE(Host.Queue.empty());
}

TEST_F(ImagingModel, GainControlsFollowEachOtherAndQueueOnce) {
    Build();
    // The track sets the number field and the other way round; without a guard each would answer
    // the other and the gain would be queued twice.
    Model.UserChange(0, imGainTrack, 250);
    EXPECT_EQ(Cam().GainEdit.Value, 250);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmGain, 250}}));
    Host.Queue.clear();
    Model.UserChange(0, imGainEdit, 9999); // limited as the spin edit limits it
    EXPECT_EQ(Cam().GainTrack.Value, 500);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmGain, 500}}));
    Host.Queue.clear();
    Model.UserChange(0, imOffsetList, 0);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmOffset, 0}}));

    // While the window fills its controls, or without a worker, nothing is queued.
    Host.Queue.clear();
    // The model was given the address of this flag, so setting it here acts on the model directly.
    // Values set by the program would otherwise go back to the camera as if the user had entered
    // them.
    Filling = true;
    Model.UserChange(0, imGainTrack, 10);
    // Calls the handler itself, which has to respect the flag as well and not rely on UserChange
    // to filter.
    Model.GainChange(imGainEdit);
    Filling = false;
    Host.Worker = false;
    Model.UserChange(0, imBinningList, 1);
    Model.UserChange(1, imBinningList, 1);
    EXPECT_TRUE(Host.Queue.empty());
}

TEST_F(ImagingModel, EveryControlQueuesItsCommand) {
    Build();
    Model.UserChange(0, imReadoutList, 1);
    // The list starts at 1 × 1, so position 2 is binning 3.
    Model.UserChange(0, imBinningList, 2);
    Model.UserChange(0, imVideoCheck, 1);
    Model.UserChange(0, imVideoCheck, 0);
    Model.UserChange(0, imTargetEdit, -20);
    // Switching on sends the target before the cooler command, so the cooler does not start
    // towards an old target. That is why -20 is queued a second time; switching off sends no
    // target.
    Model.UserChange(0, imCoolerCheck, 1);
    Model.UserChange(0, imCoolerCheck, 0);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmReadoutMode, 1},
                                             {cmBinning, 3},
                                             {cmVideo, 1},
                                             {cmVideo, 0},
                                             {cmCoolerTarget, -20},
                                             {cmCoolerTarget, -20},
                                             {cmCooler, 1},
                                             {cmCooler, 0}}));
    EXPECT_EQ(Host.Logs,
              (std::vector<std::string>{"Live view: video stream (capture receives the stream frames)",
                                        "Live view: repeated exposures"}));

    // USB and the ramp controls also keep their values in the settings file.
    Host.Queue.clear();
    // The key contains the camera's name, so cameras with different names keep separate values.
    Model.UserChangeUsb(55);
    Model.UserChangeCoolRate(2.5);
    Model.UserChangeWarmBeforeOff(true);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmUsbBandwidth, 55}}));
    // Rate and warm-up travel together in one ramp call: changing the warm-up sends the rate of
    // 2.5 again.
    EXPECT_EQ(Host.Ramps.back(), (std::pair<double, bool>{2.5, true}));
    TQxIniFile ini(Host.File);
    EXPECT_EQ(ini.ReadInteger("Native", "USB Test Cam", -1), 55);
    EXPECT_EQ(ini.ReadFloat("Camera", "CoolRate", 0), 2.5);
    EXPECT_TRUE(ini.ReadBool("Camera", "WarmBeforeOff", false));
}

TEST_F(ImagingModel, TheCopyRoutesItsChangesToTheSameHandlers) {
    Build();
    Model.UserChange(1, imBinningList, 1);
    Model.UserChange(1, imGainEdit, 42);
    // The copy's cooler switch takes the same path as the original's, so the target, still the
    // default -10, goes out first here too.
    Model.UserChange(1, imCoolerCheck, 1);
    EXPECT_EQ(Cam().BinningList.ItemIndex, 1);
    EXPECT_EQ(Cam().GainEdit.Value, 42);
    EXPECT_EQ(Cam().GainTrack.Value, 42);
    EXPECT_TRUE(Cam().CoolerCheck.Checked);
    EXPECT_EQ(Host.Queue,
              (std::vector<TCmd>{{cmBinning, 2}, {cmGain, 42}, {cmCoolerTarget, -10}, {cmCooler, 1}}));
    // The copy's own track follows at the next refresh.
    EXPECT_EQ(Copy().GainTrack.Value, 100);
    Model.SyncImagingControls();
    EXPECT_EQ(Copy().GainTrack.Value, 42);
}

TEST_F(ImagingModel, SyncLeavesABusyControlAloneAndWaitsWhileFilling) {
    RecordingView v1;
    Model.Views[1] = &v1;
    Build();
    // 5 s is shown as 5000 because the unit is still milliseconds, and binning 2 is position 1 of
    // the list.
    Model.ApplyExposureSettings(5, 300, 0, 2);
    Model.ShowTemperature("-9.5 °C");
    // Only the gain field of the copy is in use. Its track is a separate control and still takes
    // the new 300.
    v1.Busy = {imGainEdit};
    // A sync during filling must copy nothing, so the copy keeps its 100 ms although the original
    // already has the new exposure.
    Filling = true;
    Model.SyncImagingControls();
    EXPECT_EQ(Copy().ExposureEdit.Value, 100);
    Filling = false;
    // Counts are compared before and after instead of with a fixed number, since the build and the
    // calls above may already have notified the view.
    const int before = v1.Changed;
    Model.SyncImagingControls();
    EXPECT_GT(v1.Changed, before);
    EXPECT_EQ(Copy().ExposureEdit.Value, 5000);
    EXPECT_EQ(Copy().QuickExposure.ItemIndex, Cam().QuickExposure.ItemIndex);
    EXPECT_EQ(Copy().GainEdit.Value, 100); // focused: left as the user has it
    EXPECT_EQ(Copy().GainTrack.Value, 300);
    EXPECT_EQ(Copy().OffsetList.ItemIndex, 0);
    EXPECT_EQ(Copy().BinningList.ItemIndex, 1);
    EXPECT_EQ(Copy().TemperatureLabel.Caption, "-9.5 °C");
    EXPECT_FALSE(Filling);
    const int after = v1.Changed;
    Model.SyncImagingControls(); // nothing new: the views are not disturbed
    EXPECT_EQ(v1.Changed, after);
}

TEST_F(ImagingModel, ApplyExposureSettingsKeepsWhatIsNotGiven) {
    Host.Cam.Caps.MaxBinX = 2;
    Build();
    // A gain or offset of -1 and a binning of 0 mean "keep". Zero is a real gain or offset, so it
    // cannot serve as the mark there.
    Model.ApplyExposureSettings(30, -1, -1, 0);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 30}}));
    EXPECT_EQ(Cam().ExposureEdit.Value, 30000); // still in ms: the unit stays as the user chose it
    EXPECT_EQ(Cam().GainEdit.Value, 100);

    // Binning 4 on a camera that bins up to 2: the list shows 2 x 2 and 2 is sent.
    Host.Queue.clear();
    // Gain and offset equal the values in force and are not queued, while the exposure is sent
    // each time. Binning 4 is cut to the camera's 2 before it is compared and sent.
    Model.ApplyExposureSettings(1, 100, 1, 4);
    EXPECT_EQ(Cam().BinningList.Items[size_t(Cam().BinningList.ItemIndex)], "2 × 2");
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 1}, {cmBinning, 2}})); // gain and offset unchanged
    // The same request again finds 2 x 2 in force: no binning command, so the ROI stays.
    Host.Queue.clear();
    Model.ApplyExposureSettings(1, 200, 0, 4);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 1}, {cmGain, 200}, {cmOffset, 0}}));

    // Without a connected camera nothing happens.
    Host.Queue.clear();
    // The worker is still there; the missing connection alone has to stop the commands.
    Host.Connected = false;
    Model.ApplyExposureSettings(1, 5, 0, 1);
    EXPECT_TRUE(Host.Queue.empty());
}

TEST_F(ImagingModel, AutofocusRestoresTheExposureAndBinningItReplaced) {
    Build();
    Model.UserChange(0, imBinningList, 1); // 2 x 2
    Host.Queue.clear();
    // With true the model saves the exposure and binning in force, then applies the given ones;
    // with false it puts the saved ones back. Saving must come first, or the restore would bring
    // back the autofocus values.
    Model.AutofocusExposure(2, 1, true);
    EXPECT_EQ(Model.FAfSavedExposure, 0.1);
    EXPECT_EQ(Model.FAfSavedBinning, 2);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 2}, {cmBinning, 1}}));
    Host.Queue.clear();
    Model.AutofocusExposure(0, 0, false);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.1}, {cmBinning, 2}}));
    // A run without an exposure of its own uses the saved one.
    Host.Queue.clear();
    Model.AutofocusExposure(0, 0, true);
    // Binning 0 means no change, so the restored 2 × 2 stays and only the exposure is queued.
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmExposure, 0.1}}));
}

TEST_F(ImagingModel, LockingDuringASequence) {
    Build();
    // Changes that would alter the frames of a running sequence are blocked in both sets, but
    // cooling stays in the user's hands. USB bandwidth counts among the blocked ones, the cooling
    // rate does not.
    Model.LockImagingControls(true);
    for (TImagingControls* set : {&Cam(), &Copy()}) {
        EXPECT_FALSE(set->ExposureEdit.Enabled);
        EXPECT_FALSE(set->QuickExposure.Enabled);
        EXPECT_FALSE(set->GainTrack.Enabled);
        EXPECT_FALSE(set->BinningList.Enabled);
        EXPECT_FALSE(set->VideoCheck.Enabled);
        EXPECT_TRUE(set->CoolerCheck.Enabled);
        EXPECT_TRUE(set->TargetEdit.Enabled);
    }
    EXPECT_FALSE(Model.FUsbEdit.Enabled);
    EXPECT_TRUE(Model.FCoolRateEdit.Enabled);
    EXPECT_TRUE(Host.WindowLocked);
    Model.LockImagingControls(false);
    EXPECT_TRUE(Copy().ExposureEdit.Enabled);
    EXPECT_FALSE(Host.WindowLocked);
}

TEST_F(ImagingModel, WarmUpBeforeDisconnecting) {
    Build();
    Model.UserChangeWarmBeforeOff(true);
    Model.UserChange(0, imCoolerCheck, 1);
    Host.Cooler.CoolerOn = true;
    // Just cold enough to need a warm-up: the next test expects none at 19 degrees.
    Host.Cooler.Temperature = 18.5;
    Host.Queue.clear();
    Host.Logs.clear();

    // True tells the caller to put off closing. The requested action is kept in FWarmUpAction,
    // where 1 closes the camera, 2 disconnects everything and 3 closes the window.
    EXPECT_TRUE(Model.WarmUpBeforeClose(1));
    EXPECT_EQ(Model.FWarmUpAction, 1);
    EXPECT_FALSE(Cam().CoolerCheck.Checked);
    EXPECT_EQ(Host.Queue, (std::vector<TCmd>{{cmCooler, 0}}));
    EXPECT_EQ(Host.Logs.back(),
              "Warming up the camera before disconnecting – disconnect again to disconnect at once");

    // The timer waits for the ramp and the cooler, then acts once.
    Host.Ramp = crWarmingUp;
    Model.WarmUpStep();
    Host.Ramp = crIdle;
    Model.WarmUpStep(); // cooler still on
    EXPECT_EQ(Host.Closed, 0);
    Host.Cooler.CoolerOn = false;
    Model.WarmUpStep();
    // The action is cleared once carried out, so a further tick must not close the camera again.
    Model.WarmUpStep();
    EXPECT_EQ(Host.Closed, 1);
    EXPECT_EQ(Model.FWarmUpAction, 0);

    // A second request during the warm-up skips it.
    Host.Cooler.CoolerOn = true;
    EXPECT_TRUE(Model.WarmUpBeforeClose(3));
    EXPECT_EQ(Host.Logs.back(),
              "Warming up the camera before closing the program – close again to quit at once");
    // False lets the caller close at once. The pending action is dropped as well, or the timer
    // would close a second time later.
    EXPECT_FALSE(Model.WarmUpBeforeClose(3));
    EXPECT_EQ(Host.Logs.back(), "Warming up skipped");
    EXPECT_EQ(Model.FWarmUpAction, 0);

    // The actions of disconnect-all and closing; a vanished worker drops the action.
    for (int action : {2, 3}) {
        // The earlier steps left the cooler off, and WarmUpBeforeClose asks for a warm-up only
        // while it is on.
        Host.Cooler.CoolerOn = true;
        ASSERT_TRUE(Model.WarmUpBeforeClose(action));
        Host.Cooler.CoolerOn = false;
        Model.WarmUpStep();
    }
    EXPECT_EQ(Host.DisconnectedAll, 1);
    EXPECT_EQ(Host.WindowClosed, 1);
    Host.Cooler.CoolerOn = true;
    ASSERT_TRUE(Model.WarmUpBeforeClose(1));
    // With the worker gone there is nothing left to warm up or close, so the action is dropped and
    // Closed keeps its count of 1.
    Host.Worker = false;
    Model.WarmUpStep();
    EXPECT_EQ(Model.FWarmUpAction, 0);
    EXPECT_EQ(Host.Closed, 1);
}

TEST_F(ImagingModel, NoWarmUpWhenItIsNotNeeded) {
    Build();
    Model.UserChangeWarmBeforeOff(true);
    // Each row breaks one condition: the sensor is warm already, its temperature is unknown, the
    // cooler is off, or the user did not ask for a warm-up. An unknown temperature must not hold
    // up the disconnect.
    const struct {
        bool On;
        double Temp;
        bool Warm;
    } cases[] = {{true, 19, true}, {true, kNaN, true}, {false, -10, true}, {true, -10, false}};
    for (const auto& c : cases) {
        Host.Cooler.CoolerOn = c.On;
        Host.Cooler.Temperature = c.Temp;
        Model.UserChangeWarmBeforeOff(c.Warm);
        Host.Queue.clear();
        EXPECT_FALSE(Model.WarmUpBeforeClose(1)) << c.On << " " << c.Temp << " " << c.Warm;
        EXPECT_TRUE(Host.Queue.empty());
    }
    // A camera that cannot set its temperature has no warm-up check at all.
    Host.Cam.Caps.CanSetTemperature = false;
    Build();
    Host.Cooler.CoolerOn = true;
    Host.Cooler.Temperature = -10;
    EXPECT_FALSE(Model.FWarmBeforeOffCheck.Present);
    EXPECT_FALSE(Model.WarmUpBeforeClose(1));
    // The temperature can still be read, so its label stays while the controls for setting it are
    // left out.
    EXPECT_TRUE(Cam().TemperatureLabel.Present);
    EXPECT_FALSE(Cam().CoolerCheck.Present);
}

TEST_F(ImagingModel, CameraTextShowsTheDriverNoteOnlyAfterAFrameCorrectedMaxAdu) {
    // Longer than the text shown: the driver note is cut to 40 characters, so the last five and
    // the two-byte letter after them must not appear.
    Host.Cam.Info.DriverInfo = std::string(45, 'x') + "ÿ";
    Build();
    EXPECT_EQ(Host.StatusText.find("driver reports"), std::string::npos);
    EXPECT_NE(Host.StatusText.find("Driver: " + std::string(40, 'x') + " 1.2"), std::string::npos);
    // A frame has shown a lower maximum than the driver's 65535. The text then gives 4095, which
    // needs 12 bits, and keeps the driver's number in a note.
    Model.SetSensorMaxAdu(4095);
    EXPECT_NE(
        Host.StatusText.find("RGGB (Bayer), MaxADU 4095 (12 bit)\n  (driver reports MaxADU 65535 – corrected "
                             "from the data)"),
        std::string::npos)
        << Host.StatusText;
}

// The depth is the number of binary digits, at least 1: 255 fits in 8 bits and 256 needs 9. The
// last case exceeds 32-bit signed integers, which is why the values are int64_t.
TEST(ImagingKeys, BitDepthOfMaxAdu) {
    const std::pair<int64_t, int> cases[] = {
        {0, 1},     {1, 1},      {2, 2},      {255, 8},         {256, 9},
        {4095, 12}, {65535, 16}, {65536, 17}, {2147483647, 31}, {4294967295LL, 32}};
    for (auto [adu, bits] : cases)
        EXPECT_EQ(TImagingModel::BitDepthOfMaxAdu(adu), bits) << adu;
}

// An equals sign would end the key early in an ini line, so it becomes an underscore, as do tabs
// and line breaks; a closing bracket becomes a round one and an opening one stays. Trailing blanks
// are cut, so an empty name leaves just "USB" without the blank of the prefix. Letters outside
// ASCII are kept.
TEST(ImagingKeys, UsbSettingKeyIsTheKeyTheSettingsFileKeeps) {
    const std::pair<const char*, const char*> cases[] = {
        {"ZWO ASI294MC Pro", "USB ZWO ASI294MC Pro"},
        {"a=b]c[d", "USB a_b)c[d"},
        {"Cam\t1\n", "USB Cam_1_"},
        {"Cam  ", "USB Cam"},
        {"Kamera ü", "USB Kamera ü"},
        {"", "USB"},
    };
    for (auto [name, key] : cases)
        EXPECT_EQ(TImagingModel::UsbSettingKey(name), key) << name;

    // Every such key is found again under the name it was written for.
    zorvtest::TempDir dir;
    const std::string file = dir.file("keys.cfg");
    int v = 1;
    for (auto [name, key] : cases) {
        // A new object for each write, and another for the reads, makes the values pass through
        // the file. The numbers differ, so two names sharing one key would show up as a wrong
        // value.
        TQxIniFile ini(file);
        ini.WriteInteger("Native", TImagingModel::UsbSettingKey(name), v++);
    }
    TQxIniFile ini(file);
    v = 1;
    for (auto [name, key] : cases)
        EXPECT_EQ(ini.ReadInteger("Native", TImagingModel::UsbSettingKey(name), -1), v++);
}

// The controls are not built here: the names come from the settings file at the time of the call,
// or from the default list without one. The text is returned as written, with its semicolons.
TEST_F(ImagingModel, QhyWheelNames) {
    EXPECT_EQ(Model.QhyWheelFilterNames(), "L,R,G,B,Ha,OIII,SII");
    Settings("[Native]\nQHYCFW=L;R;G;B\n");
    EXPECT_EQ(Model.QhyWheelFilterNames(), "L;R;G;B");
}

} // namespace
