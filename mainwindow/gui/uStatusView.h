// The status bar's seven panels and the camera buttons, shown from the widget-free texts and
// faces of the log unit.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "uMainLog.h"

class QLabel;
class QStatusBar;
class QWidget;
class TFlatButton;
class TFlatSpeed;
class TIconList;

class TStatusView {
public:
    // Adds the seven panels to the bar: each asks for Scale of its design width (or its text's) and
    // gives way, eliding its text, when the window is narrower.
    explicit TStatusView(QStatusBar* Bar);

    QStatusBar* Bar() const { return FBar; }
    QLabel* Panel(int Index) const { return FPanels.at(size_t(Index)); }
    // Writes the texts that changed, then repaints the night copy of the bar.
    void ShowPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels);

private:
    QStatusBar* FBar;
    std::array<QLabel*, TStatusBarModel::PanelCount> FPanels{};
};

// A toolbar button's face: when the caption differs from the button's, sets caption, hint and the
// glyph of the icon code, and lays the toolbar out again when the button had to grow. Nothing
// happens for an unchanged caption. True when the face changed.
bool SetToolButtonFace(TFlatSpeed* Button, const std::string& Caption, const std::string& Hint,
                       uint16_t IconCode, TIconList* Icons, const std::function<void()>& LayoutToolbar);

// The window's controls that show the camera's state; any of them may be null.
struct TCameraButtons {
    TFlatSpeed* Connect = nullptr; // btnConnect
    TFlatSpeed* Live = nullptr;
    TFlatSpeed* Snapshot = nullptr;
    TFlatSpeed* Capture = nullptr;
    TFlatButton* ConnectButton = nullptr;    // the Camera tab's "Connect…"
    TFlatButton* DisconnectButton = nullptr; // ... and "Disconnect"
    TFlatButton* CapStart = nullptr;         // the Capture section's start button
    QLabel* StatusLabel = nullptr;           // FCamStatusLabel
    std::vector<QWidget*> CaptureFields;     // enabled while no capture runs
    QWidget* Limit = nullptr;                // seLimit
    TIconList* Icons = nullptr;
    std::function<void()> LayoutToolbar;
};

void ApplyCameraFaces(const TCameraFaces& Faces, const TCameraButtons& Buttons);
