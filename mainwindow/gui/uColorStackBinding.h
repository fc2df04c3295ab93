// Colour stacking from filters in the window: the widget-free colour control over the
// filter-wheel and focuser panels, the manual filter prompt, the Histogram page's balance method
// and red and blue fine-tuning spins, and the Live stack section it is bound into as the colour
// link. The menu's "RGB Live stack" command runs here too.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "stack/uColorStackControl.h"

class QWidget;
class TFilterModel;
class TFilterPanel;
class TFocuserModel;
class TFocuserPanel;
class TMainController;
class TMainMenuBar;
class TMenuDispatch;
class TPreviewBinding;
class TStackBinding;
class TfrmFilterPrompt;

// The filter-wheel panel's model as the colour stack turns it.
class TPanelColorWheel : public TColorWheel {
public:
    explicit TPanelColorWheel(TFilterModel& Model) : M(Model) {}
    bool IsConnected() override;
    int32_t FilterCount() override;
    std::string FilterName(int32_t Slot) override;
    int32_t CurrentFilter() override;
    void SelectFilter(int32_t Slot) override;

private:
    TFilterModel& M;
};

// The focuser panel's model: idle once a filter change's focus-offset move is over.
class TPanelColorFocuser : public TColorFocuser {
public:
    explicit TPanelColorFocuser(TFocuserModel& Model) : M(Model) {}
    bool IsConnected() override;
    bool IsIdle() override;

private:
    TFocuserModel& M;
};

// The stay-on-top TfrmFilterPrompt as the colour stack asks through it; its buttons reach
// OnCapture and OnStop, a failure of theirs goes to Log.
class TDialogColorPrompt : public TColorPrompt {
public:
    TDialogColorPrompt(QWidget* Owner, std::function<void(const std::string&)> Log);
    ~TDialogColorPrompt() override;
    TDialogColorPrompt(const TDialogColorPrompt&) = delete;
    TDialogColorPrompt& operator=(const TDialogColorPrompt&) = delete;

    void AskFilter(int32_t Index) override;
    void ShowCapturing() override;
    void SetCounts(const std::string& Text) override;
    int32_t FilterIndex() override;
    std::string FilterName() override;
    void Hide() override;
    TfrmFilterPrompt* Form() const;

private:
    void Run(const std::function<void()>& Fn);
    QPointer<TfrmFilterPrompt> FForm;
    std::function<void(const std::string&)> FLog;
};

// The window's services for the colour control.
class TWindowColorHost : public TColorStackHost {
public:
    TWindowColorHost(TMainController& Ctl, TStackBinding& Stack, TPreviewBinding& Preview, QWidget* Owner)
        : C(Ctl), S(Stack), P(Preview), FOwner(Owner) {}
    // Shows the Capture panel and reveals its Live stack section; unset: nothing.
    std::function<void()> ShowSection;

    TCameraLink* CameraLink() override;
    bool IsColorCamera() override;
    bool IsSequenceRunning() override;
    int64_t Tick() override;
    void Log(const std::string& Text) override;
    void Beep() override;
    int32_t BalanceMethod() override;
    double RedFactor() override;
    double BlueFactor() override;
    std::unique_ptr<TColorPrompt> CreatePrompt() override;
    void StopStack() override;
    void SetUpRgbSection() override;

private:
    TMainController& C;
    TStackBinding& S;
    TPreviewBinding& P;
    QWidget* FOwner;
};

// What the window builds: the host and the control, bound as the Live stack section's colour
// link and as the preview's colour-stack answers. It must go before the stack section and the
// preview, whose links to it it takes back when it is freed.
class TColorStackBinding {
public:
    TColorStackBinding(TMainController& Ctl, TStackBinding& Stack, TPreviewBinding& Preview, QWidget* Owner);
    ~TColorStackBinding();
    TColorStackBinding(const TColorStackBinding&) = delete;
    TColorStackBinding& operator=(const TColorStackBinding&) = delete;

    // The device panels the colour stack turns and waits for; either may be null.
    void BindPanels(TFilterPanel* Wheel, TFocuserPanel* Focuser);
    // Menu command 62, "RGB Live stack", enabled in Bar (may be null) now that it is bound.
    void BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar);
    // "RGB Live stack" with every failure logged.
    void RgbStackClick();

    TWindowColorHost Host;
    TColorStackControl Control;

private:
    void Guarded(const std::function<void()>& Fn);
    TMainController& FCtl;
    TStackBinding& FStack;
    TPreviewBinding& FPreview;
    std::unique_ptr<TPanelColorWheel> FWheel;
    std::unique_ptr<TPanelColorFocuser> FFocuser;
};
