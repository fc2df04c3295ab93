// The main window's menu, toolbar layout and shell seam: binds the widget-free menu and toolbar
// tables to the window's controls and the controller's commands.

#include <exception>
#include <functional>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QStatusBar>

#include "fMain.h"
#include "fSmallForms.h"
#include "uAppPaths.h"
#include "uCaptureSections.h"
#include "uDevicePanels.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uMainMenuBar.h"
#include "uMainPanels.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Runs a command; no exception leaves a slot.
std::function<void()> Safe(TMainController& Ctl, std::function<void()> Fn) {
    return [&Ctl, Fn] {
        try {
            Fn();
        } catch (const std::exception& e) {
            Ctl.Log(e.what());
        }
    };
}

} // namespace

class TShellBinding : public TShellSeam {
public:
    explicit TShellBinding(TfrmMain& W) : FW(W) {}
    void LoadSettings() override {
        if (FW.FToolbar) FW.FToolbar->LayoutToolbar();
        if (FW.FMenuBar) FW.FMenuBar->SetAdvancedMode(FW.FCtl->FAdvancedMode);
    }
    void SaveSettings() override {}
    bool ProfileExists(const std::string&) override { return false; }
    void ApplyProfile(const std::string&, bool) override {}
    void LeaveWindowModes() override {
        if (FW.isFullScreen()) FW.showNormal();
    }
    void FormShow() override {}
    void SlowStep() override {
        if (FW.FMenuBar) FW.FMenuBar->UpdateCommandStates();
        if (FW.FToolbar) FW.FToolbar->UpdateMenuButtons();
    }
    void CommandLineJobs() override {}

private:
    TfrmMain& FW;
};

void TfrmMain::BuildShell() {
    FDispatch = std::make_unique<TMenuDispatch>();
    BindMenuCommands();
    FMenuBar = new TMainMenuBar(this, *FDispatch);
    FMenuBar->FillPanels = [this](QMenu* M) { FPanelManager->FillPanelMenu(M); };
    FMenuBar->Snapshot = [this] {
        TCommandSnapshot s;
        auto enabled = [](QWidget* W) { return W && W->isEnabled(); };
        auto down = [](TFlatSpeed* B) { return B && B->Down(); };
        auto btn = [this](const char* Word) { return findChild<TFlatSpeed*>(QString("btn_") + Word); };
        s.SnapshotEnabled = enabled(btnSnapshot);
        s.CaptureEnabled = enabled(btnCapture);
        s.Capturing = FCtl->Seams.Capture && FCtl->Seams.Capture->IsCapturing();
        s.SequenceRunning = FCtl->Seams.Astrometry && FCtl->Seams.Astrometry->SequenceRunning();
        s.CamWorker = FCtl->HasCameraWorker();
        s.CameraReady = FCtl->CameraConnected();
        s.Looping = s.CameraReady && FCtl->FWasRunning;
        s.MountWorker = FMountLink && FMountLink->HasWorker();
        s.WheelWorker = FWheelLink && FWheelLink->HasWorker();
        s.FocuserWorker = FFocuserLink && FFocuserLink->HasWorker();
        s.MountConnected = FMountLink && FMountLink->IsConnected();
        s.FocuserConnected = FFocuserLink && FFocuserLink->IsConnected();
        s.Night = NightMode;
        s.Advanced = FCtl->FAdvancedMode;
        s.Reticle = FCtl->FReticleMode;
        s.DebayerDown = down(btn("debayer"));
        s.DebayerEnabled = enabled(btn("debayer"));
        s.AllPanelsHidden = FPanelManager && FPanelManager->AllHidden();
        s.FullScreen = isFullScreen();
        s.LiveEnabled = enabled(btnLive);
        s.FocusDown = down(btn("focus"));
        s.RoiDown = down(btn("roi"));
        s.SolveBusy = FCtl->Seams.Astrometry && FCtl->Seams.Astrometry->SolveBusy();
        return s;
    };
    // Profiles are not stored yet: the submenu shows that there are none.
    FMenuBar->Profiles = [] { return std::vector<std::string>{}; };
    FMenuBar->SetAdvancedMode(FCtl->FAdvancedMode);

    std::array<QWidget*, 19> controls{};
    for (size_t i = 0; i < kToolbarWords.size(); ++i) {
        const std::string w = kToolbarWords[i].Word;
        if (w == "connect")
            controls[i] = btnConnect;
        else if (w == "connectall")
            controls[i] = btnConnectAll;
        else if (w == "object")
            controls[i] = edObject;
        else if (w == "live")
            controls[i] = btnLive;
        else
            controls[i] = findChild<TFlatSpeed*>(QString::fromStdString("btn_" + w));
    }
    FToolbar = new TToolbarBinding(pnlTop, pnlTopRight, controls, FIcons, *FMenuBar, FCtl->FToolbarItems);
    FToolbar->Log = [this](const std::string& T) { FCtl->Log(T); };
    auto* ctx = new QMenu(pnlTop);
    connect(ctx->addAction(QStr(Translate("Customize toolbar…"))), &QAction::triggered, this,
            Safe(*FCtl, [this] { FToolbar->ToolbarCfgClick(); }));
    pnlTop->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pnlTop, &QWidget::customContextMenuRequested, this,
            [this, ctx](const QPoint& P) { ctx->exec(pnlTop->mapToGlobal(P)); });
    FToolbar->LayoutToolbar();
    FMenuBar->UpdateCommandStates();

    FShell = std::make_unique<TShellBinding>(*this);
    FCtl->Seams.Shell = FShell.get();
}

void TfrmMain::BindMenuCommands() {
    TMenuDispatch& d = *FDispatch;
    auto guarded = [this](std::function<void()> Fn) { return Safe(*FCtl, std::move(Fn)); };
    // Commands that run a toolbar button's own handler.
    const std::pair<int32_t, const char*> buttons[] = {
        {1, "snapshot"}, {2, "capture"}, {20, "zoomfit"}, {21, "zoom100"}, {22, "zoomin"},   {23, "zoomout"},
        {28, "debayer"}, {41, "stack"},  {46, "focus"},   {47, "roi"},     {48, "fullframe"}};
    for (const auto& [tag, word] : buttons)
        if (auto* b = findChild<TFlatSpeed*>(QString("btn_") + word))
            d.Bind(tag, [b] {
                if (b->isEnabled()) b->Click();
            });
    d.Bind(7, [this] { close(); });
    d.Bind(10, guarded([this] { FCtl->ConnectClick(); }));
    d.Bind(11, guarded([this] { FCtl->DisconnectCamera(); }));
    d.Bind(18, guarded([this] { FCtl->DisconnectAll(); }));
    d.Bind(19, [this] { FPanelManager->ShowPanel(FPageDevices); });
    auto deviceTab = [this](int N) {
        FPanelManager->ShowPanel(FPageDevices);
        if (FDeviceTabs) FDeviceTabs->SetActiveIndex(N);
    };
    const std::array<TDevicePanelBase*, 3> panels = {FMountPanel, FWheelPanel, FFocuserPanel};
    for (int k = 0; k < 3; ++k) {
        TDevicePanelBase* p = panels[size_t(k)];
        if (!p) continue;
        d.Bind(12 + 2 * k, guarded([p, deviceTab, k] {
                   deviceTab(k + 1);
                   if (p->ConnectButton) p->ConnectButton->Click();
               }));
        d.Bind(13 + 2 * k, guarded([p] {
                   if (p->DisconnectButton) p->DisconnectButton->Click();
               }));
    }
    if (FMountPanel) {
        d.Bind(55, [this, deviceTab] {
            deviceTab(1);
            FMountPanel->FocusTarget();
        });
        d.Bind(56, guarded([this] { FCtl->StopMountClick(); }));
    }
    d.Bind(40, guarded([this] { FCtl->LiveClick(); }));
    for (int32_t t = 24; t <= 27; ++t)
        d.Bind(t, [this, t] {
            FCtl->FReticleMode = t - 24;
            if (pbPreview) pbPreview->update();
        });
    d.Bind(29, [this] { FPanelManager->SetAllHidden(!FPanelManager->AllHidden()); });
    d.Bind(30, [this] { FPanelManager->ResetLayout(); });
    d.Bind(31, [this] {
        if (isFullScreen())
            showNormal();
        else
            showFullScreen();
    });
    d.Bind(34, [this] { SwitchNightMode(this, !NightMode, StatusBar); });
    d.Bind(36, [this] {
        FCtl->FAdvancedMode = !FCtl->FAdvancedMode;
        FMenuBar->SetAdvancedMode(FCtl->FAdvancedMode);
        FPanelManager->SetPanelVisible(FPageSolve, FCtl->FAdvancedMode);
        FPanelManager->SetPanelVisible(FPageSequence, FCtl->FAdvancedMode);
    });
    d.Bind(32, guarded([this] { FToolbar->ToolbarCfgClick(); }));
    d.Bind(60, [this] { ShowAboutBox(this, ExeFileVersion()); });
}
