// The "Settings profile" section at the top of the Capture page: an editable list of the stored
// profiles with Save, Load and Delete, a thin view over TProfileControl.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

#include "shell/uProfiles.h"

class QComboBox;
class QLabel;
class TFlatButton;
class TMainController;

class TProfileSection : public QWidget, public TProfileHost {
public:
    TProfileSection(TMainController& Ctl, QWidget* Parent);

    TProfileControl Control;
    QComboBox* cbProfile = nullptr;
    TFlatButton *btnProfileSave = nullptr, *btnProfileLoad = nullptr, *btnProfileDelete = nullptr;
    QLabel *lblProfile = nullptr, *lblProfileHint = nullptr;

    // TProfileHost
    std::string SettingsFile() override;
    void Log(const std::string& Text) override;
    void Inform(const std::string& Text) override;
    bool Confirm(const std::string& Text) override;
    bool CameraReady() override;
    void ProfilesChanged() override;

    // Main-menu command 3: asks for the name, then saves.
    void SaveWithName();
    // A profile of the main menu's submenu.
    void LoadNamed(const std::string& Name);

private:
    TMainController& FCtl;
    bool FFilling = false;
    void ReadText();
};
