// The mount, filter-wheel and focuser side panels: thin Qt views of their models, built in code
// into collapsible sections of a host, with the object picker component of the mount panel.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uMountModel.h"
#include "uObjectPicker.h"
#include "uPaintedTexts.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TFlatButton;
class TFlatCheck;
class TFlatSpeed;
class TIconList;

// Hosts for the twin sections, set by the main window before it creates the panels.
extern QWidget* MountMirrorHost;
extern QWidget* FocusMirrorHost;

QColor RoleQColor(TColorRole Role);

// The object search block laid out from a row of a parent downwards.
class TObjectPicker : public QObject {
    Q_OBJECT
public:
    // Advances Top past its own rows.
    TObjectPicker(QObject* Owner, QWidget* Parent, int& Top, TPickerCatalog& Catalog = SharedPickerCatalog());
    TObjectPickerModel Model;
    QComboBox* cbObject = nullptr;
    TFlatButton* btnFind = nullptr;
    QLabel* lblStatus = nullptr;
    TFlatCheck* chkHorizon = nullptr;
    QComboBox* cbCatalog = nullptr;
    void Find();
    bool SearchFor(const std::string& Text);
    void FocusSearch();
    void Sync();
    bool eventFilter(QObject* O, QEvent* E) override;
};

class TDevicePanelBase : public QObject {
    Q_OBJECT
public:
    TDevicePanelBase(QObject* Owner, QWidget* Host, TDevicePanelModel& Model);
    ~TDevicePanelBase() override;

    TDevicePanelModel& Base;
    QWidget* Host;
    int MirrorCount = 1;
    std::vector<QPointer<QWidget>> Mirrors; // twin sections (their outer widgets)
    QLabel* StatusLabel = nullptr;
    TFlatButton *ConnectButton = nullptr, *DisconnectButton = nullptr;

    void Poll() { Base.Poll(); }
    bool IsConnected() const { return Base.IsConnected(); }
    void AttachDevice(std::unique_ptr<TAstroDevice> Device) { Base.AttachDevice(std::move(Device)); }
    void Disconnect() { Base.Disconnect(); }
    // Model -> controls.
    virtual void Sync();

protected:
    // The connection section; the concrete panels call it first, once their model exists.
    void BuildConnectionSection();
    QWidget* NewSection(const std::string& Caption);
    void AddMirroredSection(const std::string& Caption, QWidget*& Content0, QWidget*& Content1,
                            QWidget* MirrorHost);
    QLabel* AddLabeledRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int& Row, int Width);
    QLabel* AddValueRow(QWidget* Parent, const std::string& Caption, int& Row);
    TFlatButton* AddButton(QWidget* Parent, const std::string& Caption, int Left, int Top, int Width);
    void FinishSection(QWidget* Content, int Row);
    bool FSyncing = false;
};

class TMountPanel : public TDevicePanelBase {
    Q_OBJECT
public:
    TMountPanel(QObject* Owner, QWidget* Host, TUserPrompts& Prompts,
                TPickerCatalog& Catalog = SharedPickerCatalog());
    ~TMountPanel() override;
    TMountModel Model;
    TObjectPicker* Pickers[2] = {};
    std::vector<QLabel*> Values; // RA, Dec, alt/az, LST/HA, pier, state, field rotation
    QComboBox* cbMountType = nullptr;
    QLineEdit *edRA[2] = {}, *edDec[2] = {};
    TFlatButton *btnCurrent[2] = {}, *btnGoto[2] = {}, *btnSync[2] = {}, *btnStop[2] = {};
    TFlatButton *btnDir[2][4] = {}, *btnHalt[2] = {}, *btnRefine[2] = {};
    QComboBox* cbRate[2] = {};
    TFlatCheck *chkRevNS[2] = {}, *chkRevEW[2] = {}, *chkPark[2] = {};
    QLabel* lblTracking[2] = {};
    TFlatSpeed* btnTrack[2][4] = {};
    TFlatButton* btnPulse[4] = {};
    QSpinBox* sePulse = nullptr;
    QLabel* lblGuideRate = nullptr;
    TFlatCheck* chkTrack = nullptr;
    QComboBox* cbTrackingRate = nullptr;
    TFlatButton *btnPark = nullptr, *btnUnpark = nullptr, *btnHome = nullptr;
    TIconList* Icons = nullptr;
    void FocusTarget();
    void Sync() override;
    bool eventFilter(QObject* O, QEvent* E) override;

private:
    void BuildCopy(int Copy, QWidget* Goto, QWidget* Manual);
};

class TFilterPanel : public TDevicePanelBase {
    Q_OBJECT
public:
    TFilterPanel(QObject* Owner, QWidget* Host, TUserPrompts& Prompts);
    ~TFilterPanel() override;
    TFilterModel Model;
    QComboBox* cbFilter[2] = {};
    QLabel* lblState[2] = {};
    TFlatButton* btnNames = nullptr;
    void Sync() override;
};

class TCurveBox : public QWidget, public TPaintsTexts {
public:
    TCurveBox(QWidget* Parent, TFocuserModel& Model) : QWidget(Parent), FModel(Model) {}
    // The hint shown before the first measured point.
    std::vector<TPaintedText> PaintedTexts() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TFocuserModel& FModel;
};

class TFocuserPanel : public TDevicePanelBase {
    Q_OBJECT
public:
    TFocuserPanel(QObject* Owner, QWidget* Host, TUserPrompts& Prompts);
    ~TFocuserPanel() override;
    TFocuserModel Model;
    QLabel *lblPosition = nullptr, *lblState = nullptr, *lblTemp = nullptr, *lblPos[2] = {};
    TFlatCheck* chkTempComp = nullptr;
    TFlatButton *btnMove[2][4] = {}, *btnGo[2] = {}, *btnStop[2] = {};
    QSpinBox *seSmall[2] = {}, *seBig[2] = {}, *seTarget[2] = {};
    QSpinBox *seAfStep = nullptr, *seAfPoints = nullptr, *seAfFrames = nullptr, *seAfBacklash = nullptr,
             *seAfBin = nullptr;
    QDoubleSpinBox* seAfExposure = nullptr;
    TFlatButton* btnStart = nullptr;
    QLabel *lblAfStatus = nullptr, *lblAfResult = nullptr;
    TCurveBox* Curve = nullptr;
    TFlatCheck* chkOffsets = nullptr;
    void Sync() override;
};
