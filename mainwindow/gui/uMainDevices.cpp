/*
 * Hands the main window its cameras and devices, from the connect dialog or the saved settings,
 * and keeps one park-warning window that is created once and then reused.
 */
#include "uMainDevices.h"

#include "fConnect.h"
#include "fSmallForms.h"
#include "uConnectModel.h"
#include "uQtPrompts.h"

std::unique_ptr<TAstroCamera> TMainDeviceSource::ChooseCamera() {
    return TfrmConnect::ChooseCamera(FOwner);
}

std::unique_ptr<TAstroCamera> TMainDeviceSource::SavedCamera() {
    return ::SavedCamera(QtPrompts(), FSettingsFile);
}

std::unique_ptr<TAstroDevice> TMainDeviceSource::SavedDevice(int32_t Kind) {
    return ::SavedDevice(Kind, QtPrompts(), FSettingsFile);
}

void TMainDeviceSource::ShowParkWarning(const std::string& Text) {
    if (!FParkWarn) {
        FParkWarn = new TfrmParkWarn(FOwner);
        // The handler looks OnParkStop up at each press, so it may be set or replaced after the
        // window exists.
        FParkWarn->Model.OnStop = [this](TParkWarnModel&) {
            if (OnParkStop) OnParkStop();
        };
    }
    FParkWarn->SetMessage(Text);
    if (!FParkWarn->isVisible()) FParkWarn->show();
}

void TMainDeviceSource::HideParkWarning() {
    if (FParkWarn && FParkWarn->isVisible()) FParkWarn->hide();
}
