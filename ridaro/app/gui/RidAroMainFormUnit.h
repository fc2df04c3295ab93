// ZorvRidAro's only window: the camera's view on the left, five settings and device pages on
// the right, the status bar and the two timers; everything it does goes through TRidAroMainCtl.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RidAroMainCtl.h"

// Names are enough here because the class only holds pointers to these widgets; the full
// definitions are needed where the widgets are created and used.
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QStatusBar;
class QTimer;
class TFlatButton;
class TFlatCheck;
class TFlatPages;

// Two roles meet here: Qt delivers events through the QWidget base, and the controller asks for
// windows, texts and timers through the TRidAroMainView overrides. QWidget has to stay the first
// base, since Qt's moc expects the QObject side first under multiple inheritance.
class TRidAroForm : public QWidget, public TRidAroMainView {
    Q_OBJECT
public:
    explicit TRidAroForm(TRidAroCameraFactory CameraFactory, const std::vector<std::string>& Args,
                         bool StartHidden = false);
    // Members die after this destructor's body and before QWidget's destructor deletes the
    // remaining child widgets, so FCtl is already gone by then and a signal from a dying child
    // must not reach it.
    ~TRidAroForm() override;

    // Dereferences FCtl without a test, so it may be called only while the controller exists; the
    // reference is good no longer than the form.
    TRidAroMainCtl& Ctl() { return *FCtl; }
    TFlatPages* pcPages = nullptr;
    QTimer* tmStatus = nullptr;
    QTimer* tmFocal = nullptr;
    QStatusBar* sbStatus = nullptr;
    // Creation is done (the controller's Create ran); false until then.
    bool Created() const { return FCreated; }

    // TRidAroMainView
    bool WindowVisible() override;
    bool WindowMinimized() override;
    void ShowNormal() override;
    void ShowMinimized() override;
    void HideWindow() override;
    void EndApplication() override;
    void SetStatusBar(const std::string& Text) override;
    void SetServerStatus(const std::string& Text) override;
    void ShowMessage(TRidAroMsgKind Kind, const std::string& Text) override;
    TRidAroAnswer AskYesNoCancel(const std::string& Text) override;
    void SetBusyCursor(bool On) override;
    void ConfigToControls() override;
    void RefreshDevicePages() override;
    void RepaintView() override;
    void StartFocalTimer(int32_t Ms) override;
    void StopFocalTimer() override;
    bool FocalTimerActive() override;

    // The help button: the user guide's folder (unset: the program's help folder) and the
    // desktop's viewer that opens it.
    std::function<std::string()> HelpFolder;
    // Both functions start empty, and calling an empty std::function throws
    // std::bad_function_call, so each needs a test or an assignment before its call.
    std::function<bool(const std::string& Path)> OpenDocument;

    // The controls as settings (every bound control read into a copy of the working record).
    TRidAroConfig ReadControls() const;
    // Takes a plain QObject, as Bind does, so that spin boxes, combo boxes and line edits can pass
    // through one signature.
    void SettingChange(QObject* Sender);

protected:
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    // Sees an event before the watched object does, once this form is installed on that object as
    // a filter; returning true ends the event there, false lets it travel on.
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    // Declared but not defined here, so this header can hold no more than a pointer to it.
    class TViewBox;
    std::unique_ptr<TRidAroMainCtl> FCtl;
    bool FUpdating = false;
    bool FCreated = false;
    bool FEnding = false;
    TViewBox* pbView = nullptr;
    TFlatCheck *cbViewPreview = nullptr, *cbViewCross = nullptr;
    // Server
    QSpinBox *sePort = nullptr, *seIdle = nullptr;
    QLabel* lbServerStatus = nullptr;
    // Camera
    TFlatCheck *cbPreview = nullptr, *cbCrosshair = nullptr, *cbColor = nullptr;
    QDoubleSpinBox *sePrevExp = nullptr, *sePixel = nullptr, *seFocal = nullptr, *seAperture = nullptr,
                   *sePA = nullptr, *seVignette = nullptr, *seHot = nullptr, *seCosmic = nullptr,
                   *seGlow = nullptr;
    QSpinBox *seSensorW = nullptr, *seSensorH = nullptr, *seDust = nullptr, *seBits = nullptr;
    QComboBox* cbSensor = nullptr;
    QLineEdit* edPtc = nullptr;
    QLabel *lbOptics = nullptr, *lbSensorNote = nullptr;
    // Sky
    QLineEdit *edCatDir = nullptr, *edAstap = nullptr, *edDso = nullptr;
    QComboBox* cbCatalog = nullptr;
    QDoubleSpinBox *seMag = nullptr, *seSqm = nullptr, *seExt = nullptr, *seSeeing = nullptr,
                   *seSat = nullptr;
    TFlatCheck *cbRealSun = nullptr, *cbDso = nullptr, *cbBodies = nullptr;
    QLabel *lbDb = nullptr, *lbDso = nullptr;
    // Mount
    QDoubleSpinBox *sePE = nullptr, *sePEPeriod = nullptr, *sePolarAlt = nullptr, *sePolarAz = nullptr;
    QLabel *lbMountPos = nullptr, *lbTarget = nullptr;
    QLineEdit* edTarget = nullptr;
    QComboBox* cbRate = nullptr;
    TFlatCheck* cbTracking = nullptr;
    TFlatButton* btPark = nullptr;
    // Focuser / wheel
    QSpinBox *seFocSharp = nullptr, *seFocTarget = nullptr, *seFocStep = nullptr;
    QDoubleSpinBox* seFocStepsPx = nullptr;
    QLabel *lbFocuser = nullptr, *lbWheel = nullptr;
    TFlatCheck* cbFocTempComp = nullptr;
    QComboBox* cbFilter = nullptr;
    std::vector<std::string> FFilterNames;
    // The three device rows.
    struct TRow {
        // FRows holds three of these, so a row index runs from 0 to 2. Each pointer starts null
        // and may be followed only once its widget has been built.
        QComboBox* Kind = nullptr;
        QLineEdit *Address = nullptr, *Device = nullptr;
        QComboBox* Found = nullptr;
        TFlatButton *Connect = nullptr, *Disconnect = nullptr, *Find = nullptr;
        TFlatCheck* Auto = nullptr;
        QLabel* Source = nullptr;
    } FRows[3];
    TFlatButton* btFocSharpHere = nullptr;

    void BuildView();
    void BuildPages();
    void BuildServerPage(QWidget* Page);
    void BuildCameraPage(QWidget* Page);
    void BuildSkyPage(QWidget* Page);
    void BuildMountPage(QWidget* Page);
    void BuildFocuserPage(QWidget* Page);
    // Writing class before QFormLayout declares that name on the spot, which spares a forward
    // declaration at the top.
    void BuildDeviceRow(QWidget* Page, class QFormLayout* Form, int32_t Index, const char* Prefix,
                        const std::string& Caption, const std::vector<std::string>& Kinds,
                        const std::string& AutoCaption);
    void Bind(QObject* Control);
    void UpdateDerivedTexts();
    void UpdateRows();
    void HelpClicked();
    void ChooseFile(QLineEdit* Edit, const std::string& Filter);
    void ChooseFolder(QLineEdit* Edit, const std::string& Title);
};
