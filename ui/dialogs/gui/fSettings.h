// The program settings dialog: a thin view of TSettingsModel on four flat pages.
#pragma once

#include <QDialog>

#include "uSettingsModel.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TFlatButton;
class TFlatCheck;
class TFlatPages;

class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    TfrmSettings(QWidget* Owner, const TSettingsValues& Values,
                 TDeviceListings& Lists = DefaultDeviceListings(), const std::string& SettingsFile = "");
    TSettingsModel Model;
    TFlatPages* Pages = nullptr;
    QComboBox *cbLanguage = nullptr, *cbProfile = nullptr, *cbFormat = nullptr, *cbProtocol = nullptr;
    QComboBox* cbDevices[4] = {};
    QSpinBox *seGuiScale = nullptr, *sePort = nullptr;
    QLineEdit *edFolder = nullptr, *edServer = nullptr, *edAstap = nullptr;
    QLabel *lblServer = nullptr, *lblPort = nullptr, *lblFindInfo = nullptr;
    QDoubleSpinBox *seFov = nullptr, *seRadius = nullptr;
    TFlatCheck* chkAutoConnect = nullptr;
    TFlatButton *btnFolder = nullptr, *btnAstap = nullptr, *btnFind = nullptr, *btnOK = nullptr,
                *btnCancel = nullptr;

    void Sync();
    // Controls -> model (the fields the model does not follow on every change).
    void ReadControls();
    void FolderClick();
    void AstapClick();

private:
    bool FSyncing = false;
};

// Runs the dialog; true on OK with the record updated and Restart set when language or scale
// changed.
bool EditProgramSettings(QWidget* Owner, TSettingsValues& Values, bool& Restart);
// The filled dialog, not shown (the GUI tour opens it).
TfrmSettings* CreateSettingsDialog(QWidget* Owner, const TSettingsValues& Values);
