// The non-modal sensor analysis window over TSensorDlgModel: the gain list, Start, Continue,
// Stop and Save CSV, the status line and progress, and the result table. Closing only hides it
// (a running analysis is stopped first); the owner ticks it from its timer while it exists.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/uSensorDlgModel.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class TFlatButton;

class TSensorDlg : public QDialog {
    Q_OBJECT
public:
    TSensorDlg(QWidget* Owner, capture::TSensorHost& Host);
    ~TSensorDlg() override;

    capture::TSensorDlgModel& Model() { return *FModel; }

    // One step of the owner's timer.
    void Tick();
    void StopAnalysis();
    void StartClick();
    void GoClick();
    void StopClick();
    void CsvClick();
    // Writes the results to FileName; a failure is shown, never raised.
    void SaveCsvTo(const std::string& FileName);

    // The message dialog (caption, text) and the save dialog (empty on cancel); the program's
    // own dialogs unless replaced.
    std::function<void(const std::string&, const std::string&)> ShowMessage;
    std::function<std::string()> ChooseCsvFile;

    QLabel* lblGains = nullptr;
    QLineEdit* edGains = nullptr;
    TFlatButton *btnStart = nullptr, *btnGo = nullptr, *btnStop = nullptr, *btnCsv = nullptr;
    QLabel* lblState = nullptr;
    QProgressBar* pbRun = nullptr;
    QPlainTextEdit* memRes = nullptr;

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    void UpdateButtons();
    void ShowState();

    std::unique_ptr<capture::TSensorDlgModel> FModel;
    std::vector<std::string> FLinesShown; // the result lines the memo holds
    bool FWarning = false;
};

// Adds the dialog to the GUI tour as "Sensor", over a host without a camera.
void RegisterSensorDlgTour();
