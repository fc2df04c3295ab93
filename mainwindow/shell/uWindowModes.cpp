/*
 * Maps keys to actions and moves the window between normal, full-screen and preview-only modes.
 * The mapping is stateless and takes the modes as input; TWindowModes keeps them and drives the
 * host only on a change.
 */
#include "shell/uWindowModes.h"

#include <algorithm>

TKeyAction MapShellKey(const TKeyInput& K) {
    const bool ctrlOnly = K.Ctrl && !K.Shift && !K.Alt;
    if (K.Key == skZ && ctrlOnly) return !K.TextEditFocused && K.UndoEnabled ? kaViewUndo : kaNone;
    // Must precede the switch: preview-only normally implies full screen, and Escape would
    // otherwise leave just that.
    if (K.PreviewOnly && (K.Key == skEscape || K.Key == skF9 || K.Key == skF11)) return kaLeavePreviewOnly;
    switch (K.Key) {
    case skEscape:
        return K.FullScreen ? kaLeaveFullScreen : kaNone;
    case skF1:
        return kaUserGuide;
    case skF5:
        return kaLive;
    case skF9:
        return kaTogglePanels;
    case skF11:
        return kaToggleFullScreen;
    default:
        break;
    }
    // Shift and Alt are ignored from here on, so Ctrl+Shift+plus also zooms in.
    if (!K.Ctrl) return kaNone;
    switch (K.Key) {
    case skDigit0:
        return kaZoomFit;
    case skDigit1:
        return kaZoom100;
    case skPlus:
        return kaZoomIn;
    case skMinus:
        return kaZoomOut;
    case skN:
        return kaNight;
    default:
        return kaNone;
    }
}

int32_t ClampReticleMode(int32_t Mode) {
    return std::clamp(Mode, 0, 3);
}

void TWindowModes::SetFullScreen(bool On) {
    if (On == FFullScreen) return;
    FFullScreen = On;
    FHost.ApplyFullScreen(On);
}

void TWindowModes::SetPreviewOnly(bool On) {
    if (On == FPreviewOnly) return;
    FPreviewOnly = On;
    if (On) {
        // Both states are saved before they are overwritten below, for the way back.
        FPrevFullScreen = FFullScreen;
        FPrevPanelsHidden = FHost.AllPanelsHidden();
        SetFullScreen(true);
        FHost.SetAllPanelsHidden(true);
        FHost.ShowChrome(false);
    } else {
        FHost.ShowChrome(true);
        FHost.SetAllPanelsHidden(FPrevPanelsHidden);
        SetFullScreen(FPrevFullScreen);
    }
    FHost.Relayout();
}

void TWindowModes::LeaveAll() {
    // Leaving preview-only can restore full screen, so full screen has to be cleared second.
    SetPreviewOnly(false);
    SetFullScreen(false);
}
