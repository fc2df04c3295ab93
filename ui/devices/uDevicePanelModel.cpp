/*
 * Runs the life of a panel's single device worker, from attaching through polling to
 * disconnecting. AttachDevice creates the link and shows a connecting text; Poll then drains the
 * log and acts on the worker's state, calling DeviceConnected on the first connected reading and
 * RefreshStatus on that one and those that follow. A failed or ended link is stopped, drained and
 * dropped, so that another device can be attached. Worker being set means only that a link exists;
 * Connected adds that the driver has come up.
 */
#include "uDevicePanelModel.h"

#include "uCameraWorker.h"
#include "uTranslate.h"

namespace {
int32_t GSectionOrder = 0;
}

int32_t NextDeviceSectionOrder() {
    GSectionOrder += 1000;
    return GSectionOrder;
}

// LinkFactory copies AClock before Clock takes it by move. Members initialise in declaration
// order, so LinkFactory must stay declared ahead of Clock.
TDevicePanelModel::TDevicePanelModel(int32_t AKind, TUserPrompts& APrompts,
                                     std::shared_ptr<TWorkerClock> AClock)
    : Kind(AKind), LinkFactory(WorkerLinkFactory(AClock)), Prompts(APrompts), Clock(std::move(AClock)) {
    StatusText = Translate("Not connected.");
}

TDevicePanelModel::~TDevicePanelModel() {
    // Makes Disconnect skip the status text, UpdateControls and OnChanged, since the derived model
    // is already destroyed here; remaining log lines still reach OnLog.
    FDestroying = true;
    Disconnect();
}

std::string TDevicePanelModel::ConnectionCaption(int32_t Kind) {
    switch (Kind) {
    case 1:
        return Translate("Mount");
    case 2:
        return Translate("Filter wheel");
    case 3:
        return Translate("Focuser");
    default:
        return Translate("Connection");
    }
}

void TDevicePanelModel::Changed() {
    if (OnChanged && !FDestroying) OnChanged();
}

void TDevicePanelModel::LogLine(const std::string& Text) {
    if (!OnLog) return;
    OnLog({LogTimeStamp() + "  " + DeviceKindName(TDeviceKind(Kind)) + ": " + Text});
}

void TDevicePanelModel::DrainToLog() {
    LogLines.clear();
    Worker->DrainLog(LogLines);
    if (!LogLines.empty() && OnLog) OnLog(LogLines);
}

void TDevicePanelModel::Poll() {
    if (!Worker) return;
    DrainToLog();
    switch (Worker->GetState()) {
    case wsConnected:
        if (!Connected) {
            DeviceConnected();
            UpdateControls();
        }
        RefreshStatus();
        break;
    case wsFailed:
    case wsDisconnected:
        Worker->StopAndWait();
        // Collects lines written between the first drain and the thread's end, which would be lost
        // with the worker.
        DrainToLog();
        Worker.reset();
        Connected = false;
        StatusText = Translate("Connection failed – details in the log.");
        UpdateControls();
        break;
    default:
        return;
    }
    Changed();
}

void TDevicePanelModel::AttachDevice(std::unique_ptr<TAstroDevice> Device) {
    if (!Device) return;
    if (Worker) return; // the second device offered meanwhile is freed here
    Connected = false;
    // Read before the move below, which leaves Device null.
    std::string description = Device->GetDescription();
    Worker = LinkFactory(std::move(Device));
    StatusText = Translate("Connecting: ") + description;
    UpdateControls();
    Changed();
}

void TDevicePanelModel::Disconnect() {
    if (!Worker) return;
    {
        TBusyGuard busy(Prompts);
        Worker->StopAndWait();
        DrainToLog();
        Worker.reset();
    }
    Connected = false;
    if (!FDestroying) {
        StatusText = Translate("Not connected.");
        UpdateControls();
        Changed();
    }
}

void TDevicePanelModel::ConnectViaDialog() {
    if (Worker || !ChooseDevice) return;
    AttachDevice(ChooseDevice(Kind));
}

void TDevicePanelModel::DisconnectClick() {
    Disconnect();
    if (OnDisconnect) OnDisconnect(*this);
}

void TDevicePanelModel::DeviceConnected() {
    Connected = true;
    TAstroDevice* d = Worker->Device();
    StatusText = d ? d->Info.Name + "\r\n" + d->GetDescription() : std::string();
}

void TDevicePanelModel::UpdateControls() {}
