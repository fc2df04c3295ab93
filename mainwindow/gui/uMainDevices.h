// The window's device source: the connect dialog's saved choices through its widget-free model,
// with the program's flat dialogs answering its questions.
#pragma once

#include <string>

#include "uMainSeams.h"
#include "uUserPrompts.h"

class QWidget;

// The connect and panel models' questions as the program's own message and input dialogs.
class TFlatPrompts : public TUserPrompts {
public:
    void Info(const std::string& Title, const std::string& Text) override;
    void Warning(const std::string& Title, const std::string& Text) override;
    void Error(const std::string& Title, const std::string& Text) override;
    bool Confirm(const std::string& Title, const std::string& Text) override;
    bool AskYesNo(const std::string& Title, const std::string& Text) override;
    bool InputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) override;
    void BeginBusy() override;
    void EndBusy() override;
};

class TMainDeviceSource : public TDeviceSource {
public:
    explicit TMainDeviceSource(std::string SettingsFile) : FSettingsFile(std::move(SettingsFile)) {}
    // The connect dialog's form joins with its view; until then nothing is chosen.
    std::unique_ptr<TAstroCamera> ChooseCamera() override { return nullptr; }
    std::unique_ptr<TAstroCamera> SavedCamera() override;
    std::unique_ptr<TAstroDevice> SavedDevice(int32_t Kind) override;
    // The park-warning window joins with the mount panel.
    void ShowParkWarning(const std::string&) override {}
    void HideParkWarning() override {}

private:
    std::string FSettingsFile;
    TFlatPrompts FPrompts;
};
