// The window's full-screen and preview-only modes as a state machine over a host, and the
// keyboard shortcuts as a function of the key, its modifiers, the focus and the modes.
#pragma once

#include <cstdint>

enum TShellKey : int32_t {
    skOther = 0,
    skZ,
    skN,
    skEscape,
    skF1,
    skF5,
    skF9,
    skF11,
    skDigit0, // main keyboard or numeric pad
    skDigit1,
    skPlus, // plus of the main keyboard or the pad's add
    skMinus,
};

enum TKeyAction : int32_t {
    kaNone = 0,
    kaViewUndo,
    kaLeavePreviewOnly,
    kaLeaveFullScreen,
    kaLive,
    kaTogglePanels,
    kaToggleFullScreen,
    kaZoomFit,
    kaZoom100,
    kaZoomIn,
    kaZoomOut,
    kaNight,
    kaUserGuide,
};

struct TKeyInput {
    TShellKey Key = skOther;
    bool Ctrl = false, Shift = false, Alt = false;
    bool TextEditFocused = false;
    bool UndoEnabled = false;
    bool PreviewOnly = false;
    bool FullScreen = false;
};

// kaNone when the key is not consumed.
TKeyAction MapShellKey(const TKeyInput& K);

int32_t ClampReticleMode(int32_t Mode);

class TWindowModesHost {
public:
    virtual ~TWindowModesHost() = default;
    virtual void ApplyFullScreen(bool On) = 0; // saves or restores the normal placement
    virtual bool AllPanelsHidden() = 0;
    virtual void SetAllPanelsHidden(bool Hidden) = 0;
    virtual void ShowChrome(bool On) = 0; // menu, toolbar and status bar; STOP floats when off
    virtual void Relayout() = 0;
};

class TWindowModes {
public:
    explicit TWindowModes(TWindowModesHost& Host) : FHost(Host) {}
    bool FullScreen() const { return FFullScreen; }
    bool PreviewOnly() const { return FPreviewOnly; }
    void SetFullScreen(bool On);
    void SetPreviewOnly(bool On);
    // Closing: preview-only first, then full screen.
    void LeaveAll();

private:
    TWindowModesHost& FHost;
    bool FFullScreen = false, FPreviewOnly = false;
    bool FPrevFullScreen = false, FPrevPanelsHidden = false;
};

// The window's night-mode switch: the first call always re-colours, later ones only on a change.
class TNightSwitch {
public:
    bool Begin(bool On, bool ThemeNight) {
        if (On == ThemeNight && FApplied) return false;
        FApplied = true;
        return true;
    }
    bool Applied() const { return FApplied; }

private:
    bool FApplied = false;
};
