// The toolbar's autofocus button (also menu command 49) without widgets: a click during a run
// aborts it; otherwise the run starts once the focuser and the camera are both connected, and the
// user is told which of them is missing.
#pragma once

#include <string>

class TAutofocusCommandHost {
public:
    virtual ~TAutofocusCommandHost() = default;
    virtual bool AutofocusActive() = 0;
    virtual void AbortAutofocus(const std::string& Reason) = 0;
    virtual bool FocuserConnected() = 0;
    virtual bool CameraConnected() = 0;
    // The Devices page on its Focuser tab, where the run shows its progress.
    virtual void ShowFocuserTab() = 0;
    virtual void StartAutofocus() = 0;
    // An information message with one OK button.
    virtual void Info(const std::string& Caption, const std::string& Text) = 0;
};

void TbAfClick(TAutofocusCommandHost& Host);
