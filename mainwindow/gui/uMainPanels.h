// The device panels of the kit as the main controller sees them: one adapter per kind over the
// panel's model, so the controller reaches the panels only through its seams.
#pragma once

#include "uDevicePanels.h"
#include "uMainSeams.h"

// Forwards the controller's calls to a device panel through the panel's base, while the mount and
// focuser adapters add the calls of their own kind through the panel's model. Adapters hold plain
// references, so a panel must outlive its adapter. An attached device is moved on to the panel,
// and the adapter keeps no share in it.
class TPanelAdapter : public virtual TDevicePanelLink {
public:
    explicit TPanelAdapter(TDevicePanelBase& Panel) : FPanel(Panel) {}
    bool HasWorker() override { return FPanel.Base.Worker != nullptr; }
    bool IsConnected() override { return FPanel.IsConnected(); }
    void AttachDevice(std::unique_ptr<TAstroDevice> Device) override {
        FPanel.AttachDevice(std::move(Device));
    }
    void Disconnect() override { FPanel.Disconnect(); }
    void Poll() override { FPanel.Poll(); }
    TAstroDevice* WorkerDevice() override {
        // The device belongs to the worker, so without a worker there is none to return.
        return FPanel.Base.Worker ? FPanel.Base.Worker->Device() : nullptr;
    }

private:
    TDevicePanelBase& FPanel;
};

class TMountAdapter : public TMountPanelLink, public TPanelAdapter {
public:
    explicit TMountAdapter(TMountPanel& Panel) : TPanelAdapter(Panel), FMount(Panel) {}
    bool GetSnapshot(TMountStatus& Status) override { return FMount.Model.GetSnapshot(Status); }
    TMountCaps GetCaps() override { return FMount.Model.GetCaps(); }
    void StopMotion() override { FMount.Model.StopMotion(); }
    void QueueCommand(int32_t Kind) override {
        // Without a worker the command is dropped silently; it is not kept for a later connection.
        if (FMount.Model.Worker) FMount.Model.Worker->QueueCommand(Kind);
    }
    void QueueTracking(bool On) override {
        if (FMount.Model.Worker) FMount.Model.Worker->QueueTracking(On);
    }

private:
    TMountPanel& FMount;
};

class TFocuserAdapter : public TFocuserPanelLink, public TPanelAdapter {
public:
    explicit TFocuserAdapter(TFocuserPanel& Panel) : TPanelAdapter(Panel), FFocuser(Panel) {}
    void AbortAutofocus(const std::string& Reason) override { FFocuser.Model.AbortAutofocus(Reason); }

private:
    TFocuserPanel& FFocuser;
};
