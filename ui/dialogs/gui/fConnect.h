// The connect dialog: how one camera, mount, filter wheel or focuser is reached. A thin view of
// TConnectModel; its class functions are the factories the main window and the panels use.
#pragma once

#include <QDialog>

#include <memory>

#include "uConnectModel.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class TFlatButton;
class TFlatCheck;
class TFlatGroupBox;

class TfrmConnect : public QDialog {
    Q_OBJECT
public:
    TfrmConnect(QWidget* Owner, int32_t Kind, TDeviceListings& Lists = DefaultDeviceListings(),
                const std::string& SettingsFile = "");
    ~TfrmConnect() override;

    TConnectModel Model;

    // Modal; on OK the choice is saved and the new driver returned; null on Cancel.
    static std::unique_ptr<TAstroCamera> ChooseCamera(QWidget* Owner);
    static std::unique_ptr<TAstroDevice> ChooseDevice(QWidget* Owner, int32_t Kind);
    // The saved choice without showing anything.
    static std::unique_ptr<TAstroCamera> SavedCamera(QWidget* Owner);
    static std::unique_ptr<TAstroDevice> SavedDevice(QWidget* Owner, int32_t Kind);

    // Model -> controls.
    void Sync();

    QComboBox* cbInterface = nullptr;
    TFlatGroupBox* Groups[6] = {};
    QComboBox *cbSys = nullptr, *cbSysFormat = nullptr, *cbNative = nullptr, *cbAscom = nullptr;
    QComboBox *cbIndiDevice = nullptr, *cbSim = nullptr;
    TFlatCheck *chkMono = nullptr, *chkLoadConfig = nullptr;
    TFlatButton *btnSysSearch = nullptr, *btnSysSettings = nullptr, *btnNativeSearch = nullptr;
    TFlatButton *btnChooser = nullptr, *btnProperties = nullptr, *btnDiscover = nullptr,
                *btnLoadDevices = nullptr;
    TFlatButton *btnConnect = nullptr, *btnCancel = nullptr;
    QLabel *lblSysInfo = nullptr, *lblNativeInfo = nullptr, *lblNative = nullptr, *lblAscomInfo = nullptr;
    QLabel *lblIndiInfo = nullptr, *lblSimInfo = nullptr, *lblSim = nullptr, *lblNote = nullptr;
    QLineEdit *edAlpacaHost = nullptr, *edIndiHost = nullptr;
    QSpinBox *seAlpacaPort = nullptr, *seAlpacaDevice = nullptr, *seIndiPort = nullptr;
    QListWidget* lbDevices = nullptr;

protected:
    void showEvent(QShowEvent* E) override;

private:
    void Build();
    void Act(const std::function<void()>& Action);
    bool FSyncing = false;
    bool FShown = false;
};
