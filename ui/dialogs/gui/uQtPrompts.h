// The models' message boxes and prompts through the program's flat dialogs; the hourglass is
// Qt's override cursor, restored by the models' guards.
#pragma once

#include "uUserPrompts.h"

class TQtPrompts : public TUserPrompts {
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

// One object for every view of the program.
TQtPrompts& QtPrompts();
