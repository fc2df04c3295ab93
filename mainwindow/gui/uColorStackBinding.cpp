/*
 * Adapts the window's filter-wheel and focuser panels, filter prompt, preview and Live stack
 * section to the interfaces the colour-stack control works through. TColorStackBinding hooks the
 * control into the stack and the preview, then BindPanels and BindMenu supply the devices and the
 * command. A menu click goes through Guarded to the control, which calls back into
 * TWindowColorHost for the camera, the clock, balance values and prompts. The hooks capture the
 * binding, so its destructor clears them while the stack and the preview still exist.
 */
#include "uColorStackBinding.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>

#include <exception>

#include "fSmallForms.h"
#include "shell/uMainMenu.h"
#include "uDevicePanels.h"
#include "uHistogramPage.h"
#include "uMainController.h"
#include "uMainMenuBar.h"
#include "uPreviewBinding.h"
#include "uStackSection.h"

namespace {

// Runs a handler; no exception leaves a slot, its message goes to Log.
void Logged(const std::function<void(const std::string&)>& Log, const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const std::exception& e) {
        // An empty Log drops the message. The catch-all below has no text to report, so a thrown
        // object that is not a std::exception ends there silently.
        if (Log) Log(e.what());
    } catch (...) {
    }
}

} // namespace

// ---- the device panels -------------------------------------------------------------------------

bool TPanelColorWheel::IsConnected() {
    return M.IsConnected();
}
int32_t TPanelColorWheel::FilterCount() {
    return M.FilterCount();
}
std::string TPanelColorWheel::FilterName(int32_t Slot) {
    return M.FilterName(Slot);
}
int32_t TPanelColorWheel::CurrentFilter() {
    return M.CurrentFilter();
}
void TPanelColorWheel::SelectFilter(int32_t Slot) {
    M.SelectFilter(Slot);
}

bool TPanelColorFocuser::IsConnected() {
    return M.IsConnected();
}
bool TPanelColorFocuser::IsIdle() {
    return M.IsIdle();
}

// ---- the filter prompt -------------------------------------------------------------------------

TDialogColorPrompt::TDialogColorPrompt(QWidget* Owner, std::function<void(const std::string&)> Log)
    : FForm(new TfrmFilterPrompt(Owner)), FLog(std::move(Log)) {
    // OnCapture and OnStop are set after the prompt is made, so they are read at the click.
    FForm->Model.OnGo = [this](TFilterPromptModel&) {
        // With OnCapture unset the click does nothing. Run keeps an exception of the handler
        // inside this callback.
        Run([this] {
            if (OnCapture) OnCapture();
        });
    };
    FForm->Model.OnStop = [this](TFilterPromptModel&) {
        Run([this] {
            if (OnStop) OnStop();
        });
    };
}

// The owner widget may already have deleted the form as its child. The QPointer is null then, and
// deleting null does nothing.
TDialogColorPrompt::~TDialogColorPrompt() {
    delete FForm.data();
}

TfrmFilterPrompt* TDialogColorPrompt::Form() const {
    return FForm.data();
}

void TDialogColorPrompt::Run(const std::function<void()>& Fn) {
    Logged(FLog, Fn);
}

void TDialogColorPrompt::AskFilter(int32_t Index) {
    if (FForm) FForm->AskFilter(Index);
}

void TDialogColorPrompt::ShowCapturing() {
    if (FForm) FForm->ShowCapturing();
}

void TDialogColorPrompt::SetCounts(const std::string& Text) {
    if (FForm) FForm->SetCounts(Text);
}

// Once the form is gone the answer is index 0, and FilterName answers with an empty text.
int32_t TDialogColorPrompt::FilterIndex() {
    return FForm ? FForm->FilterIndex() : 0;
}

std::string TDialogColorPrompt::FilterName() {
    return FForm ? FForm->FilterName() : std::string();
}

void TDialogColorPrompt::Hide() {
    if (FForm) FForm->hide();
}

// ---- the host ----------------------------------------------------------------------------------

TCameraLink* TWindowColorHost::CameraLink() {
    return C.FCamWorker.get();
}

bool TWindowColorHost::IsColorCamera() {
    return S.Host.IsColorCamera();
}

// Without an Astrometry seam no sequence counts as running.
bool TWindowColorHost::IsSequenceRunning() {
    return C.Seams.Astrometry && C.Seams.Astrometry->SequenceRunning();
}

// The window's clock is the one its camera workers stamp their frames with.
int64_t TWindowColorHost::Tick() {
    return C.Now();
}

void TWindowColorHost::Log(const std::string& Text) {
    C.Log(Text);
}

void TWindowColorHost::Beep() {
    QApplication::beep();
}

int32_t TWindowColorHost::BalanceMethod() {
    return P.Pipeline().Stretch.FBalanceMethod;
}

// A missing page or spin gives 1.0, a factor that leaves the red channel as it is. BlueFactor does
// the same.
double TWindowColorHost::RedFactor() {
    THistogramPage* page = P.Page();
    return page && page->seColorR ? page->seColorR->value() : 1.0;
}

double TWindowColorHost::BlueFactor() {
    THistogramPage* page = P.Page();
    return page && page->seColorB ? page->seColorB->value() : 1.0;
}

// The log callback captures this host, so the host must outlive the prompt it returns.
std::unique_ptr<TColorPrompt> TWindowColorHost::CreatePrompt() {
    return std::make_unique<TDialogColorPrompt>(FOwner, [this](const std::string& T) { C.Log(T); });
}

void TWindowColorHost::StopStack() {
    S.Control.StopStack();
}

void TWindowColorHost::SetUpRgbSection() {
    TLiveStackControl& stack = S.Control;
    TLiveStackFields& f = stack.Fields;
    // Both flags compare the old fields and must be taken before the assignments below. If only
    // ColorFromFilters was off, optionsChanged is true and viewChanged false, so StackOptionChange
    // runs and StackViewChange does not.
    const bool optionsChanged = f.PlanetMode || !f.ColorFromFilters || !f.Normalize;
    const bool viewChanged = !f.ShowStack;
    f.PlanetMode = false;
    f.ColorFromFilters = true;
    f.Normalize = true;
    f.ShowStack = true;
    if (stack.View) stack.View->ShowFields();
    // As a click on the method would: the display is balanced again and a running colour stack
    // takes the method over.
    TStretchModel& stretch = P.Pipeline().Stretch;
    // The method in effect and the selected button are stored apart, so a mismatch in either one
    // triggers the click. When both are already 1, the display is not balanced again.
    if (stretch.FBalanceMethod != 1 || stretch.Controls.BalanceGroupIndex != 1) {
        stretch.BalanceMethodClick(1);
        P.StretchControlsChanged();
    }
    // The change handlers come last, when the fields and the balance method both have their new
    // values.
    if (optionsChanged) stack.StackOptionChange();
    if (viewChanged) stack.StackViewChange();
    // The fine-tuning spins appear now, not only at the next slow step.
    stretch.UpdateColorControls();
    if (ShowSection) ShowSection();
}

// ---- the binding -------------------------------------------------------------------------------

TColorStackBinding::TColorStackBinding(TMainController& Ctl, TStackBinding& Stack, TPreviewBinding& Preview,
                                       QWidget* Owner)
    : Host(Ctl, Stack, Preview, Owner), Control(Host, Stack.Control), FCtl(Ctl), FStack(Stack),
      FPreview(Preview) {
    FStack.Control.Links.Color = &Control;
    TMainPreviewHost& ph = FPreview.Host();
    // A colour stacker already in use settles the answer, whatever the fields say now. Otherwise
    // the settings decide, and planet mode rules a colour stack out.
    ph.ColorStack = [this] {
        TLiveStackControl& s = FStack.Control;
        if (Control.IsColorStacker(s.Stacker())) return true;
        return Control.IsColorFromFilters(s.Fields.ColorFromFilters) && !s.Fields.PlanetMode;
    };
    // The balance method (through the preview) and the red and blue spins are stack options.
    ph.StackOptionChanged = [this] { Guarded([this] { FStack.Control.StackOptionChange(); }); };
    // The spins' hook exists only with a Histogram page; the destructor makes the same test before
    // clearing it.
    if (THistogramPage* page = FPreview.Page())
        page->OnStackGainChange = [this] { Guarded([this] { FStack.Control.StackOptionChange(); }); };
}

TColorStackBinding::~TColorStackBinding() {
    // The link is cleared only while it still points to this control, so one set later by another
    // owner survives.
    if (FStack.Control.Links.Color == &Control) FStack.Control.Links.Color = nullptr;
    TMainPreviewHost& ph = FPreview.Host();
    ph.ColorStack = nullptr;
    ph.StackOptionChanged = nullptr;
    if (THistogramPage* page = FPreview.Page()) page->OnStackGainChange = nullptr;
    // FWheel and FFocuser are declared after Control and are therefore destroyed before it.
    // Clearing the pointers first keeps the control from holding freed adapters.
    Control.Wheel = nullptr;
    Control.Focuser = nullptr;
}

void TColorStackBinding::BindPanels(TFilterPanel* Wheel, TFocuserPanel* Focuser) {
    // Binding again frees the earlier adapters, so the control's pointers are renewed straight
    // afterwards. A null panel leaves a null pointer, which means no such device.
    FWheel = Wheel ? std::make_unique<TPanelColorWheel>(Wheel->Model) : nullptr;
    FFocuser = Focuser ? std::make_unique<TPanelColorFocuser>(Focuser->Model) : nullptr;
    Control.Wheel = FWheel.get();
    Control.Focuser = FFocuser.get();
}

void TColorStackBinding::BindMenu(TMenuDispatch& Dispatch, TMainMenuBar* Bar) {
    Dispatch.Bind(62, [this] { RgbStackClick(); });
    if (Bar)
        if (QAction* a = Bar->Item(62)) a->setEnabled(true);
}

void TColorStackBinding::RgbStackClick() {
    Guarded([this] { Control.RgbStackClick(); });
}

void TColorStackBinding::Guarded(const std::function<void()>& Fn) {
    Logged([this](const std::string& T) { FCtl.Log(T); }, Fn);
}
