// What the widget-free dialog and panel models ask of the screen: message boxes, a text prompt
// and the hourglass. The Qt views answer with the program's flat dialogs; tests script them.
#pragma once

#include <string>

class TUserPrompts {
public:
    virtual ~TUserPrompts() = default;
    virtual void Info(const std::string& Title, const std::string& Text) = 0;
    virtual void Warning(const std::string& Title, const std::string& Text) = 0;
    virtual void Error(const std::string& Title, const std::string& Text) = 0;
    // OK / Cancel; true for OK.
    virtual bool Confirm(const std::string& Title, const std::string& Text) = 0;
    // Yes / No warning; true for Yes.
    virtual bool AskYesNo(const std::string& Title, const std::string& Text) = 0;
    // The input dialog; false on Cancel, Value unchanged then.
    virtual bool InputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) = 0;
    virtual void BeginBusy() {}
    virtual void EndBusy() {}
};

// The hourglass for a scope: restored on every way out, exceptions included.
class TBusyGuard {
public:
    explicit TBusyGuard(TUserPrompts& Prompts) : FPrompts(Prompts) { FPrompts.BeginBusy(); }
    ~TBusyGuard() { FPrompts.EndBusy(); }
    TBusyGuard(const TBusyGuard&) = delete;
    TBusyGuard& operator=(const TBusyGuard&) = delete;

private:
    TUserPrompts& FPrompts;
};
