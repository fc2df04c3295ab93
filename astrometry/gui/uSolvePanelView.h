// The astrometry panel on screen: a thin Qt view of TSolvePanel built in code into four
// collapsible sections ("ASTAP", "Plate solving", "GoTo and centering" on the Solve page,
// "Polar alignment" in a second host), with the object picker of the mount panel's kind. The
// mount is reached through the mount panel's model and worker; the main window ticks the view
// from its timer and hands it frames while the panel wants one.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uSolvePanel.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TFlatButton;
class TFlatCheck;
class TMountPanel;
class TObjectPicker;

// The mount panel behind the panel's mount link; a missing panel is a mount never connected.
class TSolveMountPanelLink : public TSolveMountLink {
public:
    explicit TSolveMountPanelLink(TMountPanel* APanel) : FPanel(APanel) {}
    bool IsConnected() override;
    bool GetSnapshot(TMountStatus& Status) override;
    TMountCaps GetCaps() override;
    bool IsAltAz() override;
    void QueueGoTo(double RA, double Dec) override;
    void QueueSync(double RA, double Dec) override;
    void QueueCommand(int32_t Kind) override;
    void QueueTracking(bool On) override;

private:
    TMountPanel* FPanel;
};

// The program's message box and open dialog.
class TQtSolvePrompts : public TSolvePrompts {
public:
    void Warning(const std::string& Caption, const std::string& Text) override;
    bool ChooseFile(const std::string& Title, const std::string& Filter, const std::string& InitialDir,
                    std::string& FileName) override;
};

class TSolvePanelView : public QObject, public TSolvePickerLink {
    Q_OBJECT
public:
    TSolvePanelView(QObject* Owner, QWidget* Host, TMountPanel* MountPanel, QWidget* PolarHost,
                    TSolvePrompts* Prompts = nullptr, TSolveJobFactory* Jobs = nullptr,
                    TSolveClock* Clock = nullptr, TPickerCatalog* Catalog = nullptr);
    ~TSolvePanelView() override;

    QWidget* Host;
    QWidget* PolarHost;
    // ASTAP
    QLineEdit* edAstap = nullptr;
    TFlatButton* btnBrowse = nullptr;
    QDoubleSpinBox *seFov = nullptr, *seRadius = nullptr, *seSettle = nullptr;
    QLabel* lblInfo = nullptr;
    QComboBox* cbDownsample = nullptr;
    // Plate solving
    TFlatButton *btnSolve = nullptr, *btnSolveFile = nullptr, *btnAbort = nullptr, *btnSync = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel *lblJ2000 = nullptr, *lblJNow = nullptr, *lblScale = nullptr, *lblRotation = nullptr,
           *lblMountOff = nullptr;
    // GoTo and centering
    TObjectPicker* Picker = nullptr;
    TFlatCheck* chkOutline = nullptr;
    QLineEdit *edRA = nullptr, *edDec = nullptr;
    TFlatButton *btnFromSolution = nullptr, *btnFromMount = nullptr, *btnGoTo = nullptr;
    QDoubleSpinBox* seTolerance = nullptr;
    QSpinBox* seIterations = nullptr;
    // Polar alignment
    QLabel* lblPolarHelp = nullptr;
    QDoubleSpinBox *seStep = nullptr, *seLat = nullptr, *seLon = nullptr;
    QComboBox *cbStart = nullptr, *cbDirection = nullptr;
    TFlatCheck *chkArrow = nullptr, *chkRefraction = nullptr, *chkManual = nullptr;
    TFlatButton *btnPolar = nullptr, *btnNext = nullptr;
    QLabel *lblPolarStatus = nullptr, *lblAlt = nullptr, *lblAz = nullptr, *lblTotal = nullptr;

    TSolvePanel& Model() { return *FModel; }
    void Tick();
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);
    // Model -> controls.
    void Sync();
    // Controls -> model.
    void ReadControls();
    bool SearchFor(const std::string& Name) override;

private:
    QWidget* NewSection(QWidget* Parent, const std::string& Caption);
    QLabel* AddRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width, int& Row);
    QLabel* AddValueRow(QWidget* Parent, const std::string& Caption, int& Row, bool Tall = false);
    QDoubleSpinBox* AddSpin(QWidget* Parent, const std::string& Caption, double Min, double Max, double Value,
                            double Step, int Decimals, const std::string& Hint, int& Row);
    void Act(const std::function<void()>& Action);
    std::unique_ptr<TSolveMountPanelLink> FMount;
    std::unique_ptr<TQtSolvePrompts> FOwnPrompts;
    std::unique_ptr<TSolvePanel> FModel;
    int FOrder = 0;
    bool FSyncing = false;
};
