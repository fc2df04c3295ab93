// What the mount, filter-wheel and focuser panels share, without widgets: the connection
// section's state, the one device worker the panel owns (through a TDeviceLink), the poll of the
// main window's timer and the hand-over of log lines. The Qt views show the fields after every
// action and poll.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uDeviceLink.h"
#include "uUserPrompts.h"

// Colours by theme role; the views map them to the palette of day or night.
enum TColorRole : int32_t { crNormal = 0, crDim = 1, crGood = 2, crWarning = 3, crError = 4 };

// Every section a device panel adds is ordered after the previous one, 1000 apart.
int32_t NextDeviceSectionOrder();

class TDevicePanelModel {
public:
    TDevicePanelModel(int32_t AKind, TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock);
    virtual ~TDevicePanelModel();
    TDevicePanelModel(const TDevicePanelModel&) = delete;
    TDevicePanelModel& operator=(const TDevicePanelModel&) = delete;

    int32_t Kind;
    std::unique_ptr<TDeviceLink> Worker;
    bool Connected = false;
    bool Updating = false;
    std::string StatusText;
    std::vector<std::string> LogLines;

    std::function<void(const std::vector<std::string>&)> OnLog;
    std::function<void(TDevicePanelModel&)> OnDisconnect;
    // Opens the connect dialog for the kind; the Qt view sets it. Null on cancel.
    std::function<std::unique_ptr<TAstroDevice>(int32_t Kind)> ChooseDevice;
    // Starts the worker of an attached device.
    TDeviceLinkFactory LinkFactory;
    // After any change of the shown state (the view re-reads the model).
    std::function<void()> OnChanged;

    bool ConnectEnabled() const { return !Worker; }
    bool DisconnectEnabled() const { return bool(Worker); }
    bool MirrorsVisible() { return IsConnected(); }
    bool IsConnected() const { return Worker && Connected; }

    void Poll();
    void AttachDevice(std::unique_ptr<TAstroDevice> Device);
    void Disconnect();
    void ConnectViaDialog();
    void DisconnectClick();

    // The section caption of the connection section by kind.
    static std::string ConnectionCaption(int32_t Kind);
    // "hh:nn:ss  <kind name>: text" to OnLog.
    void LogLine(const std::string& Text);

protected:
    virtual void DeviceConnected();
    virtual void UpdateControls();
    virtual void RefreshStatus() = 0;
    void Changed();

    TUserPrompts& Prompts;
    std::shared_ptr<TWorkerClock> Clock;
    bool FDestroying = false;

private:
    void DrainToLog();
};
