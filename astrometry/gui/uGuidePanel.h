// The guiding page of the Devices side panel: a thin Qt view of TGuidePanelModel in three
// collapsible sections ("PHD2", "Guiding", "Settling") with the guide graph. The main window
// creates it once, ticks it from its 25 ms timer and reaches PHD2 only through it.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "uGuidePanelModel.h"

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TFlatButton;

class TGuideGraphBox : public QWidget {
public:
    TGuideGraphBox(QWidget* Parent, TGuidePanelModel& Model) : QWidget(Parent), FModel(Model) {}
    int PaintCount = 0;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TGuidePanelModel& FModel;
};

class TGuidePanel : public QObject, public TGuidePanelView {
    Q_OBJECT
public:
    TGuidePanel(QObject* Owner, QWidget* SectionHost);
    ~TGuidePanel() override;
    static TGuidePanel* Create(QObject* Owner, QWidget* SectionHost) {
        return new TGuidePanel(Owner, SectionHost);
    }

    TGuidePanelModel Model;
    QWidget* SectionHost;
    QLineEdit* edHost = nullptr;
    QSpinBox* sePort = nullptr;
    TFlatButton *btnConnect = nullptr, *btnEquipment = nullptr, *btnStart = nullptr, *btnStop = nullptr;
    QLabel *lblState = nullptr, *lblEquipment = nullptr, *lblRms = nullptr;
    TGuideGraphBox* pbGraph = nullptr;
    QDoubleSpinBox *seSettlePx = nullptr, *seSettleTime = nullptr, *seSettleTimeout = nullptr;

    // Log lines for the program's log view.
    std::function<void(const std::vector<std::string>& Lines)>& OnLog = Model.OnLog;

    bool IsConnected() const { return Model.IsConnected(); }
    void GetStatus(TPhd2Status& Status) const { Model.GetStatus(Status); }
    bool IsGuiding() const { return Model.IsGuiding(); }
    bool StartGuiding(std::string& Error);
    void StopGuiding() { Model.StopGuiding(); }
    bool Dither(double AmountPx, std::string& Error);
    void Tick();
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);

    void ShowWarning(const std::string& Caption, const std::string& Text) override;
    void ShowError(const std::string& Caption, const std::string& Text) override;
    void RepaintGraph() override;

    // Model -> controls: the values, and the texts only where they changed.
    void Sync();
    // Controls -> model.
    void ReadControls();

private:
    QWidget* NewSection(const std::string& Caption);
    QLabel* AddRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width, int& Row);
    QLabel* AddValueRow(QWidget* Parent, const std::string& Caption, int& Row);
    QDoubleSpinBox* AddSpin(QWidget* Parent, const std::string& Caption,
                            const TGuidePanelModel::TSpinLimits& L, double Value, const std::string& Hint,
                            int& Row);
    void SyncValues();
    int FSectionOrder = 0;
    bool FSyncing = false;
};
