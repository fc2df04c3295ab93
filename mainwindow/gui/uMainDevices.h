// The window's device source: the connect dialog, and its saved choices through its widget-free
// model, with the program's flat dialogs answering its questions.
#pragma once

#include <functional>
#include <string>

#include "uMainSeams.h"

class QWidget;
class TfrmParkWarn;

class TMainDeviceSource : public TDeviceSource {
public:
    TMainDeviceSource(QWidget* Owner, std::string SettingsFile)
        : FOwner(Owner), FSettingsFile(std::move(SettingsFile)) {}
    // The connect dialog; null on cancel.
    std::unique_ptr<TAstroCamera> ChooseCamera() override;
    std::unique_ptr<TAstroCamera> SavedCamera() override;
    std::unique_ptr<TAstroDevice> SavedDevice(int32_t Kind) override;
    // The park-warning window, created on first use and shown without being modal.
    void ShowParkWarning(const std::string& Text) override;
    void HideParkWarning() override;
    // Its STOP button.
    std::function<void()> OnParkStop;

private:
    QWidget* FOwner;
    TfrmParkWarn* FParkWarn = nullptr;
    std::string FSettingsFile;
};
