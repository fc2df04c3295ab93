// Every visible effect of the main controller goes through TMainView, so that the controller is
// tested without a display and the Qt window stays a thin view.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "uMainLog.h"
#include "uStretch.h"

enum TMainDlgType { mdtWarning, mdtError, mdtInformation, mdtConfirmation };
enum TMainDlgButtons { mdbOK, mdbYesNo };
// Answers of MessageDlg.
inline constexpr int mdrOK = 1;
inline constexpr int mdrYes = 6;
inline constexpr int mdrNo = 7;

class TMainView {
public:
    virtual ~TMainView() = default;
    // New lines for memLog (already formatted); the view appends them and scrolls to the end.
    virtual void AppendLog(const std::vector<std::string>& Lines) = 0;
    virtual void ShowCameraFaces(const TCameraFaces& Faces) = 0;
    virtual void ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels) = 0;
    // The "Connect all" button's face, its enabled state, and the mount stop button.
    virtual void ShowConnectAllFace(const TToolFace& Face, bool Enabled) = 0;
    virtual void SetStopMountEnabled(bool Enabled) = 0;
    // The camera text of the Camera tab.
    virtual void SetCameraText(const std::string& Text) = 0;
    // The program's own message dialog; mdrOK, mdrYes or mdrNo.
    virtual int MessageDlg(const std::string& Caption, const std::string& Text, TMainDlgType Type,
                           TMainDlgButtons Buttons) = 0;
    // Nested: the cursor shows the hourglass while at least one request is on.
    virtual void SetHourglass(bool On) = 0;
    virtual void SetTimerEnabled(bool On) = 0;
    // Closes the window (after a warm-up).
    virtual void CloseWindow() = 0;
    // The preview bitmap changed; the view repaints it.
    virtual void PreviewChanged(const TBitmap32& Bitmap) = 0;
    // The window's own controls that a running sequence locks with the Imaging controls: the
    // ROI and full-chip buttons and the profile section's Load.
    virtual void LockWindowControls(bool Locked) { (void)Locked; }
};
