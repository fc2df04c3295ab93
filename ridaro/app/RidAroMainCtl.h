// The simulator window without widgets: the three settings records, the one change handler,
// the focal-length delay, the sensor presets, the optics and catalogue texts, the status tick
// with the command channel and the idle end, closing and hiding, the device rows and every
// manual device action. It owns the server and the discovery responder and reaches the window
// through TRidAroMainView, which tests replace by a recording one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RidAroAlpaca.h"
#include "RidAroConfig.h"
#include "RidAroDeviceCalls.h"
#include "RidAroDiscovery.h"
#include "RidAroPreview.h"
#include "uDeviceIntf.h"
#include "uWorkerThread.h"

enum TRidAroMsgKind { rmInformation, rmWarning, rmError };
enum TRidAroAnswer { raCancel, raYes, raNo };
enum TRidAroCloseAction { rcNone, rcHide, rcFree };

class TRidAroMainView {
public:
    virtual ~TRidAroMainView() = default;
    virtual bool WindowVisible() = 0;
    virtual bool WindowMinimized() = 0;
    // Normal state, shown and in front.
    virtual void ShowNormal() = 0;
    virtual void ShowMinimized() = 0;
    virtual void HideWindow() = 0;
    // Ends the message loop; the window closes without further questions.
    virtual void EndApplication() = 0;
    virtual void SetStatusBar(const std::string& Text) = 0;
    virtual void SetServerStatus(const std::string& Text) = 0;
    virtual void ShowMessage(TRidAroMsgKind Kind, const std::string& Text) = 0;
    virtual TRidAroAnswer AskYesNoCancel(const std::string& Text) = 0;
    virtual void SetBusyCursor(bool On) = 0;
    // The controls are refilled from Config (the view sets its own updating flag).
    virtual void ConfigToControls() = 0;
    virtual void RefreshDevicePages() = 0;
    virtual void RepaintView() = 0;
    virtual void StartFocalTimer(int32_t Ms) = 0;
    virtual void StopFocalTimer() = 0;
    virtual bool FocalTimerActive() = 0;
};

struct TSensorPreset {
    const char* Name;
    int32_t Width, Height;
    double PixelUm;
};
extern const TSensorPreset SensorPresets[12];
// "Own values" followed by the presets as shown in the sensor list.
std::vector<std::string> SensorListItems();
// 1 + the index of the preset the settings match (pixel within 0.005 um), else 0 ("Own values").
int32_t SensorListIndexOf(const TRidAroConfig& Config);

// The seven built-in rates of the direction pad, "0.#×".
std::vector<std::string> BuiltInRateNames();

// Shortens a catalogue description for a label: the part before the two blanks and the last
// path component after them, or only the first part when that is longer than 34 characters.
std::string ShortCatalogText(const std::string& Description);

// Coordinates or a name (catalogue, deep-sky list, Sun, Moon and planets); J2000.
bool ParseTarget(const std::string& Text, double& RA, double& Dec, std::string& Name,
                 TRidAroServer* Server = nullptr);
// The coordinates part alone (no catalogue).
bool ParseTargetCoordinates(const std::string& Text, double& RA, double& Dec, std::string& Name);

// Creates the driver of a real device for a row: raises Exception with the user text. Set when
// forwarding is available; without it a row of a real kind reports that.
using TRidAroRealDeviceFactory = std::function<std::unique_ptr<TAstroDevice>(
    int32_t Row, int32_t Kind, const std::string& Address, const std::string& Device)>;

// The forwarding device around a real one, connecting in the background (WrapRealDevice).
using TRidAroWrapDevice = std::function<std::unique_ptr<TAstroDevice>(
    std::unique_ptr<TAstroDevice> Real, int32_t Kind, int32_t SharpPos, double StepsPerPx)>;
// False while a pending device's background connection runs; true once it finished, with Error
// empty on success (PollExtConnect).
using TRidAroPollConnect = std::function<bool(TAstroDevice& Device, std::string& Error)>;

// Searches devices of a row's kind: lines "address|device|name" (forwarding).
using TRidAroFindDevices =
    std::function<std::vector<std::string>(int32_t Row, int32_t Kind, int32_t ServerPort)>;

struct TRidAroDeviceRow {
    std::string Text;
    bool ConnectEnabled = false, DisconnectEnabled = false, FindEnabled = false, FoundEnabled = false,
         DeviceFieldEnabled = false, SharpHereEnabled = false;
};

// What the bound real devices last answered to the window's polls; a status that is not the
// device's present one is not valid.
struct TRidAroRealStatus {
    TMountStatus Mount;
    TFocuserStatus Focuser;
    int32_t WheelPosition = -1;
    bool MountValid = false, FocuserValid = false, WheelValid = false;
};

// What the device pages show after a refresh.
struct TRidAroDeviceInfo {
    std::string MountText; // four lines; the first is drawn on the view
    std::string FocuserText, WheelText;
    bool Tracking = false, TempComp = false, Parked = false;
    int32_t WheelPosition = -1;
    std::vector<std::string> FilterNames;
};

class TRidAroMainCtl {
public:
    static constexpr int32_t kStatusIntervalMs = 500;
    static constexpr int32_t kFocalDelayMs = 700;
    static constexpr int64_t kStatusBarHoldMs = 8000;
    static constexpr int64_t kDevicePollMs = 1000;
    // Connected clients that sent nothing for this long (after their exposure's end) are shown
    // as silent: every client that still runs polls far more often.
    static constexpr int64_t kClientQuietMs = 60000;

    TRidAroConfig FConfig, FSaved, FCmdLine;
    TRidAroOverrides FOverrides;
    std::unique_ptr<TRidAroServer> FServer;
    std::unique_ptr<TRidAroDiscovery> FDiscovery;
    std::unique_ptr<TRidAroPreview> FPreview;
    // The last preview picture (RGB bytes) and whether it shows a client's frame.
    TRidAroRgb FPicture;
    TRidAroRgb FNextPicture; // where the preview hands a new picture over
    int32_t FPictureWidth = 0, FPictureHeight = 0, FPictureSerial = 0;
    bool FFromClient = false;
    bool FListening = false;
    bool FClosing = false;
    bool FMinimizePending = false;
    std::string FMountText;
    std::string FServerStatus;
    std::string FDeviceError[3];
    std::vector<std::string> FFound[3];
    TRidAroDeviceInfo FInfo;
    TRidAroRealStatus FReal;
    // The window's commands to forwarded devices (never run on the window's thread).
    std::unique_ptr<TRidAroDeviceCalls> FCalls;
    int32_t FRateIndex = 4;
    std::vector<std::string> FRateNames;
    int64_t FMessageTick = -1000000;
    int64_t FLastDevicePoll = -1000000;
    double FPendingFocal = 0;
    // The file could not be written: the text of the last failure (the window goes on).
    std::string FSaveError;
    TRidAroRealDeviceFactory CreateRealDevice;
    // Without these two the device CreateRealDevice delivers is bound at once as it is.
    TRidAroWrapDevice WrapDevice;
    TRidAroPollConnect PollConnect;
    TRidAroFindDevices FindDevices;
    // Per row a forwarded device still connecting; the status tick binds it when it is done.
    std::unique_ptr<TAstroDevice> FPending[3];
    // The built-in mount, focuser and wheel the server is created with.
    TRidAroDeviceFactory Devices = TRidAroDeviceFactory::BuiltIn();
    // Discovery port of the responder (tests use 0 for an ephemeral one).
    uint16_t DiscoveryPort = TRidAroDiscovery::kDiscoveryPort;
    // The settings file; empty = ZorvRidAro.cfg of the configuration folder.
    std::string ConfigFile;

    TRidAroMainCtl(TRidAroMainView& View, TRidAroCameraFactory CameraFactory,
                   std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TRidAroMainCtl();
    TRidAroMainCtl(const TRidAroMainCtl&) = delete;
    TRidAroMainCtl& operator=(const TRidAroMainCtl&) = delete;

    // Settings, command line, simulation state, server, responder, devices to connect at start.
    void Create(const std::vector<std::string>& Args);
    // Stops and frees in the window's order.
    void Destroy();

    // The one change handler; Sender is the control's name, FromControls the settings as the
    // controls hold them.
    void SettingChange(const std::string& Sender, const TRidAroConfig& FromControls);
    void Save();
    // Focal-length field: typing with the focus restarts the delay, else it applies at once.
    void FocalChanged(double Value, bool HasFocus);
    void FocalEditingDone();
    void FocalTimer();
    void ApplyFocal(double Value);
    void FromCapture(const std::string& CaptureFile = "");
    void SensorPresetChosen(int32_t ListIndex);
    void Defaults();
    void CatalogChosen(int32_t Kind);

    std::string OpticsText() const;
    std::string StarCatalogLabel(bool& Found, std::string& Hint) const;
    std::string DsoCatalogLabel(bool& Found, std::string& Hint) const;

    void StatusTick();
    void TakePreviewPicture();
    std::string BuildStatusText();
    TRidAroCloseAction CloseRequested();
    void QuitClicked();
    void HideClicked();
    void Shown();

    // Device rows (0 mount, 1 focuser, 2 wheel).
    TRidAroDeviceRow DeviceRow(int32_t Index) const;
    void ConnectExternal(int32_t Index, bool Interactive);
    void DisconnectExternal(int32_t Index);
    void KindChanged(int32_t Index, const TRidAroConfig& FromControls);
    void FindExternal(int32_t Index);
    // The texts of the "Found" list of a row.
    std::vector<std::string> FoundItems(int32_t Index) const;
    void FoundChosen(int32_t Index, int32_t Item);
    void FindCatalog();
    // The import dialog wrote an own star file: it becomes the catalogue in use.
    void CatalogImported(const std::string& FileName);
    void RefreshDeviceInfo();
    // Every status tick, visible or not: collects what the bound real devices answered and, at
    // most once per kDevicePollMs, asks them again, without the server's lock and without
    // waiting. While the window is hidden this alone keeps the camera following a real mount.
    void PollRealDevices();
    // Every status tick: failures of the window's commands to forwarded devices.
    void CollectDeviceCalls();
    void RefillRates();
    // Every status tick: pending devices that finished connecting are bound or dropped.
    void PollPendingDevices();
    // The sharp position and steps per pixel of the settings onto a bound real focuser.
    void ApplyExtFocusSettings();

    // Manual actions on the served devices, under the server's lock.
    void PadDown(int32_t Direction, int32_t RateIndex);
    void PadUp(int32_t Direction);
    void StopMount();
    void ToggleTracking(bool On);
    void ParkClicked();
    void HomeClicked();
    void GotoTarget(const std::string& Text, bool Sync);
    std::string TargetLabel(const std::string& Text);
    void FocuserGoto(int32_t Target);
    void FocuserStep(int32_t Steps);
    // The bound real focuser's position ("Sharp here"); false without one or when it fails.
    bool RealFocuserPosition(int32_t& Position);
    void FocuserHalt();
    void FocuserTempComp(bool On);
    void FilterChosen(int32_t Index);

private:
    // Hands a connected device of a row to the server, which takes the built-in one off line.
    void BindExternal(int32_t Index, std::unique_ptr<TAstroDevice> Device);
    TRidAroMainView& FView;
    TRidAroCameraFactory FCameraFactory;
    std::shared_ptr<TWorkerClock> FClock;
    bool FDestroyed = false;

    void StatusMessage(const std::string& Text);
    void EndNow();
    // Runs Action on the served device of Kind: a built-in one at once under the server's lock,
    // a forwarded one on its row's thread (failures reach the status bar, or an error message
    // with Report).
    void DeviceAction(int32_t Kind, std::function<void()> Action, bool Report = false);
    // A device no longer bound or pending is freed on its row's thread.
    void ReleaseDevice(int32_t Kind, std::shared_ptr<void> Device);
    std::string ConfigFileName() const;
};
