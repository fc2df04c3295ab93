// The dialog of a synchronised sequence on several Alpaca cameras: the camera list, the
// exposure settings, Start and Stop, and the run's log.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "uMultiCamDialogModel.h"

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class TFlatButton;
class TFlatCheck;

class TfrmMultiCam : public QDialog {
    Q_OBJECT
public:
    TfrmMultiCam(QWidget* Owner, const std::string& SettingsFile, const std::string& Folder);
    ~TfrmMultiCam() override;

    std::unique_ptr<TMultiCamDialogModel> Model;

    QLabel* lblCameras;
    QPlainTextEdit* memCameras;
    QLabel* lblExposure;
    QDoubleSpinBox* seExposure;
    QLabel* lblCount;
    QSpinBox* seCount;
    TFlatCheck* chkDark;
    QLabel* lblFolder;
    QLineEdit* edFolder;
    TFlatButton* btnFolder;
    QLabel* lblPrefix;
    QLineEdit* edPrefix;
    QLabel* lblTarget;
    QLineEdit* edTarget;
    QPlainTextEdit* memLog;
    TFlatButton* btnStart;
    TFlatButton* btnStop;
    TFlatButton* btnClose;

    void StartClick();
    void StopClick();
    void CloseClick();
    void FolderClick();
    bool FormCloseQuery();

    // The run's pending lines into the log, and the end of the run (GUI thread).
    void FlushLog();
    void RunFinished();

protected:
    void closeEvent(QCloseEvent* Event) override;

public slots:
    void reject() override;

private:
    void ReadControls();
    void WriteControls();
    void ApplyStates();
    void AppendLog(const std::string& Line);
};

// Creates the dialog, shows it modally and frees it.
void ShowMultiCamDialog(QWidget* Owner, const std::string& SettingsFile, const std::string& Folder);
// Adds the dialog to the GUI tour as "MultiCam".
void RegisterMultiCamTour();
