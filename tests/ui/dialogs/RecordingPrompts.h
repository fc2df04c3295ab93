// Message boxes and prompts of the dialog and panel models, recorded and answered by script.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "uUserPrompts.h"

namespace zorvtest {

// Each box is appended to Boxes before its answer is looked up, so a test can check what was asked
// whatever was answered. Confirm and AskYesNo draw from one queue in call order, so scripted
// answers must follow the order of the questions across both kinds.
class TRecordingPrompts : public TUserPrompts {
public:
    struct TBox {
        std::string Kind, Title, Text;
    };
    std::vector<TBox> Boxes;
    std::deque<bool> Answers;       // for Confirm and AskYesNo, true when empty
    std::deque<std::string> Inputs; // for InputQuery; an empty queue cancels
    int Busy = 0, MaxBusy = 0;

    void Info(const std::string& T, const std::string& X) override { Boxes.push_back({"info", T, X}); }
    void Warning(const std::string& T, const std::string& X) override { Boxes.push_back({"warning", T, X}); }
    void Error(const std::string& T, const std::string& X) override { Boxes.push_back({"error", T, X}); }
    bool Confirm(const std::string& T, const std::string& X) override { return Answer("confirm", T, X); }
    bool AskYesNo(const std::string& T, const std::string& X) override { return Answer("yesno", T, X); }
    bool InputQuery(const std::string& C, const std::string& P, std::string& V) override {
        Boxes.push_back({"input", C, P});
        // On cancel V keeps the caller's value.
        if (Inputs.empty()) return false;
        V = Inputs.front();
        Inputs.pop_front();
        return true;
    }
    // Calls may nest. MaxBusy keeps the deepest level reached, while Busy is back at 0 once each
    // begin has had its end.
    void BeginBusy() override { MaxBusy = std::max(MaxBusy, ++Busy); }
    void EndBusy() override { --Busy; }

    // Kind must match exactly, Text only in part. An empty TextPart matches any box of that kind.
    bool Has(const std::string& Kind, const std::string& TextPart) const {
        for (const auto& b : Boxes)
            if (b.Kind == Kind && b.Text.find(TextPart) != std::string::npos) return true;
        return false;
    }

private:
    bool Answer(const char* Kind, const std::string& T, const std::string& X) {
        Boxes.push_back({Kind, T, X});
        if (Answers.empty()) return true;
        bool a = Answers.front();
        Answers.pop_front();
        return a;
    }
};

} // namespace zorvtest
