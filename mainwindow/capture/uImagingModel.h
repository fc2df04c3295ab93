// The Imaging and Cooling controls of the connected camera, without widgets: exposure, gain,
// offset, binning, readout mode, USB bandwidth, live-view mode and cooling. One model holds two
// sets of the same controls, the Camera tab's (FImaging, the one every handler works on) and the
// Capture page's copy (FImagingCopy), which forwards its changes to the same handlers and is kept
// equal every 200 ms. Every change becomes a command queued to the camera worker; the controls
// are built from a snapshot of what the driver reported, never from the driver itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uCameraWorker.h"

class TQxCustomIniFile;

// The camera as the worker last published it (its snapshot taken under the worker's lock).
using TImagingCamera = TCameraSnapshot;

// What the controls need of the camera and the window; the main window implements it.
class TImagingHost {
public:
    virtual ~TImagingHost() = default;
    // A camera worker exists.
    virtual bool HasCameraWorker() = 0;
    // The worker reported the camera connected and the connection steps ran (FCamConnected).
    virtual bool CameraConnected() = 0;
    // The worker's published snapshot of the camera; false when there is none.
    virtual bool GetCameraSnapshot(TImagingCamera& Camera) = 0;
    virtual void QueueInt(int32_t Kind, int32_t Value) = 0;
    virtual void QueueFloat(int32_t Kind, double Value) = 0;
    virtual void QueueBool(int32_t Kind, bool Flag) = 0;
    virtual void SetCoolerRamp(double Rate, bool WarmBeforeOff) = 0;
    virtual void GetCoolerStatus(TCoolerStatus& Status) = 0;
    virtual TCoolerRampMode GetCoolerRamp(double& Target) = 0;
    // The window's log (stamped lines).
    virtual void Log(const std::string& Text) = 0;
    // The program's settings file, opened for each access and freed at once.
    virtual std::string SettingsFile() = 0;
    // The Camera tab's connection text (FCamStatusLabel).
    virtual void SetCameraStatusText(const std::string& Text) = 0;
    // The window's controls locked with the Imaging controls: btnROI, btnFullFrame, btnProfileLoad.
    virtual void LockWindowControls(bool /*Locked*/) {}
    // The actions a warm-up postpones: 1 close the camera, 2 disconnect all, 3 close the window.
    virtual void CloseCamera() = 0;
    virtual void DisconnectAll() = 0;
    virtual void CloseWindow() = 0;
};

// The sixteen members of a set, in record order.
enum TImagingMember : int {
    imExposureEdit = 0,
    imQuickExposure,
    imLongExposure,
    imExposureLabel,
    imGainEdit,
    imOffsetEdit,
    imGainTrack,
    imOffsetTrack,
    imGainList,
    imOffsetList,
    imReadoutList,
    imBinningList,
    imVideoCheck,
    imCoolerCheck,
    imTargetEdit,
    imTemperatureLabel,
    imMemberCount
};

enum TImagingKind : int { ikEdit, ikList, ikCheck, ikTrack, ikLabel };

// One control as a value: what the view shows and the user changes. Edits keep their value
// rounded to Decimals and inside Min..Max, tracks inside Min..Max, lists an index in
// -1..items - 1, as the widgets do.
struct TImagingControl {
    bool Present = false;
    TImagingKind Kind = ikLabel;
    bool Enabled = true;
    std::string RowCaption; // the row's label; empty for a row without one
    std::string Caption;    // check caption, label text
    std::string Hint;
    // edit and track
    double Value = 0;
    double Min = 0;
    double Max = 0;
    double Increment = 1;
    int Decimals = 0;
    bool SecondsMode = false; // exposure edit: its value is in seconds
    // list
    std::vector<std::string> Items;
    std::vector<int> Objects; // quick exposure: index into QuickExposureTable per item
    int ItemIndex = -1;
    int DropDownCount = 8;
    // check
    bool Checked = false;

    void SetDecimals(int D);
    void SetMin(double V);
    void SetMax(double V);
    void SetValue(double V);
    void SetItemIndex(int I);
    int Count() const { return int(Items.size()); }
    int IntValue() const;
};

struct TImagingControls {
    TImagingControl ExposureEdit, QuickExposure, LongExposure, ExposureLabel, GainEdit, OffsetEdit, GainTrack,
        OffsetTrack, GainList, OffsetList, ReadoutList, BinningList, VideoCheck, CoolerCheck, TargetEdit,
        TemperatureLabel;

    TImagingControl& At(TImagingMember M);
    const TImagingControl& At(TImagingMember M) const;
};

// What a view of one set answers and is told.
class TImagingViewIntf {
public:
    virtual ~TImagingViewIntf() = default;
    // The set was built anew or cleared (Built() false): recreate or remove its widgets.
    virtual void ImagingRebuilt() = 0;
    // Values, captions or enabled states changed: show them.
    virtual void ImagingValuesChanged() = 0;
    // The user works in the control: an edit with the keyboard focus, a list that is dropped down.
    virtual bool ImagingControlBusy(TImagingMember Member) = 0;
    // The model is being destroyed: forget it.
    virtual void ImagingModelGone() {}
};

class TImagingModel {
public:
    // FillingUI is the window's FFillingUI; without one the model keeps its own.
    explicit TImagingModel(TImagingHost& Host, bool* FillingUI = nullptr);
    ~TImagingModel();
    TImagingModel(const TImagingModel&) = delete;
    TImagingModel& operator=(const TImagingModel&) = delete;

    // Views of set 0 (Camera tab) and set 1 (Capture page); null for none.
    std::array<TImagingViewIntf*, 2> Views{nullptr, nullptr};

    // The two sets; Set 0 is FImaging, 1 FImagingCopy.
    TImagingControls FImaging, FImagingCopy;
    TImagingControls& Controls(int Set) { return Set == 0 ? FImaging : FImagingCopy; }
    // Camera tab only.
    TImagingControl FUsbEdit, FCoolRateEdit, FWarmBeforeOffCheck;

    bool FExposureLE = false;
    int32_t FDriverMaxAdu = 0;
    int32_t FSensorMaxAdu = 0;
    double FAfSavedExposure = 0;
    int32_t FAfSavedBinning = 0;
    int32_t FWarmUpAction = 0; // 0 none, 1 close the camera, 2 disconnect all, 3 close the program

    bool& FillingUI() { return *FFillingUI; }
    // The host panels exist (FImagingHost, FImagingCopyHost).
    bool Built() const { return FBuilt; }
    // The camera the controls were built for (its exposure range and list sizes made safe).
    const TImagingCamera& Camera() const { return FCam; }

    // Building and removing.
    void BuildCameraControls();
    void BuildImagingSection(int Index, TImagingControls& Controls);
    void ClearCameraControls();
    std::string FormatSensorInfo(int32_t MaxAdu) const;
    // A frame revealed another maximum ADU: the camera text follows.
    void SetSensorMaxAdu(int32_t MaxAdu);
    // Tells the views that values were set directly in the sets.
    void ValuesChanged() { NotifyValues(); }
    // The Cooling section's temperature label (the status bar's temperature text).
    void ShowTemperature(const std::string& Text);

    // Exposure in seconds of the Camera tab's edit (0 without one), and its setter.
    double ExposureSeconds() const;
    // The exposure and gain the controls hold now (gain -1 when the camera has none); false
    // before the controls are built for a connected camera.
    bool CurrentExposureGain(double& Seconds, int32_t& Gain) const;
    void SetExposureSeconds(double Seconds);
    void SetExposureUnit(TImagingControls& Controls, double Seconds);
    // The exposure limited to the camera's range.
    double ClampExposure(double Seconds) const;

    // Change handlers; they act on FImaging. Sender tells which of the gain or offset controls changed.
    void ExposureChange();
    void QuickExposureChange();
    void ExposureModeChange();
    void GainChange(TImagingMember Sender);
    void OffsetChange(TImagingMember Sender);
    void ReadoutModeChange();
    void BinningChange();
    void UsbBandwidthChange();
    void VideoModeChange();
    void CoolerChange();
    void CoolerTargetChange();
    void CoolRateChange();
    // The change handler of every control of the copy.
    void MirrorImagingControl(TImagingMember Member);

    // Entry points of the views for a user's change: the value is stored in the set, then the
    // set's handler runs. Value is an edit value, a track position, a list index or 0/1 of a check.
    void UserChange(int Set, TImagingMember Member, double Value);
    void UserChangeUsb(int32_t Value);
    void UserChangeCoolRate(double Rate);
    void UserChangeWarmBeforeOff(bool On);

    void SyncImagingControls();
    void LockImagingControls(bool Locked);

    void ApplyExposureSettings(double Seconds, int32_t Gain, int32_t Offset, int32_t Binning);
    void AutofocusExposure(double Seconds, int32_t Binning, bool Starting);

    bool WarmUpBeforeClose(int32_t Action);
    void WarmUpStep();

    std::string QhyWheelFilterNames();

    // "USB " + the camera name with "=" as "_", "]" as ")", control characters as "_", the ends
    // trimmed of blanks as the settings file stores keys.
    static std::string UsbSettingKey(const std::string& CameraName);
    // The smallest n in 1..31 with 2^n - 1 >= MaxAdu, else 32.
    static int32_t BitDepthOfMaxAdu(int64_t MaxAdu);
    // Name lists longer than this are cut; binning lists stop at MaxBinningEntries.
    static constexpr size_t MaxListEntries = 1000;
    static constexpr int32_t MaxBinningEntries = 64;

private:
    struct TFillGuard {
        explicit TFillGuard(bool& F) : Flag(F), Previous(F) { Flag = true; }
        ~TFillGuard() { Flag = Previous; }
        bool& Flag;
        bool Previous;
    };
    bool Active() const { return !*FFillingUI && FHost.HasCameraWorker(); }
    void NotifyValues();
    void NotifyRebuilt();
    void MakeCameraSafe();
    void ReadSettings(double& Exposure, double& CoolRate, bool& WarmBeforeOff, int32_t& Usb);
    void WriteSettings(const std::function<void(TQxCustomIniFile&)>& Write);
    void RunHandler(TImagingMember Member);
    void ValueChange(TImagingMember Sender, TImagingMember Edit, TImagingMember Track, TImagingMember List,
                     int32_t Kind);
    struct TChangeScope {
        explicit TChangeScope(TImagingModel& M) : Model(M) { ++Model.FDepth; }
        ~TChangeScope();
        TImagingModel& Model;
    };
    friend struct TChangeScope;

    TImagingHost& FHost;
    bool FOwnFilling = false;
    bool* FFillingUI;
    bool FBuilt = false;
    int FDepth = 0;
    TImagingCamera FCam;
    // Values read at connection for the sections being built.
    double FBuildExposure = 0.1;
    double FBuildCoolRate = 0;
    bool FBuildWarmBeforeOff = false;
};
