#include "shell/uToolbarCommands.h"

#include "uTranslate.h"

void TbAfClick(TAutofocusCommandHost& Host) {
    if (Host.AutofocusActive()) {
        Host.AbortAutofocus(Translate("by the user"));
        return;
    }
    // The focuser is asked for first: without it there is nothing to focus, camera or not.
    if (!Host.FocuserConnected()) {
        Host.Info(Translate("Autofocus"), Translate("Connect a focuser (menu Devices → Focuser)."));
        return;
    }
    if (!Host.CameraConnected()) {
        Host.Info(Translate("Autofocus"), Translate("Connect a camera."));
        return;
    }
    Host.ShowFocuserTab();
    Host.StartAutofocus();
}
