// The star-list import dialog: a text catalogue's first lines, its columns and units, a live
// preview of its first data line, and the import into an own catalogue of ZorvRidAro.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "RidAroImport.h"

class QComboBox;
class QDoubleSpinBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

class TRidAroImportForm : public QDialog {
    Q_OBJECT
public:
    // Prompts: nil for the toolkit's message boxes and hourglass; tests give their own.
    explicit TRidAroImportForm(QWidget* Owner, TImportPrompts* Prompts = nullptr);
    ~TRidAroImportForm() override;

    std::unique_ptr<TImportPrompts> OwnPrompts;
    std::unique_ptr<TRidAroImportModel> Model;

    QLabel* lbFileCap;
    QLineEdit* edFile;
    QPushButton* btFile;
    QPlainTextEdit* mmPreview;
    QLabel* lbSepCap;
    QComboBox* cbSep;
    QLabel* lbSkipCap;
    QSpinBox* seSkip;
    QLabel* lbRaCap;
    QSpinBox* seColRa;
    QLabel* lbRaUnitCap;
    QComboBox* cbRaUnit;
    QLabel* lbDecCap;
    QSpinBox* seColDec;
    QLabel* lbDecUnitCap;
    QComboBox* cbDecUnit;
    QLabel* lbMagCap;
    QSpinBox* seColMag;
    QLabel* lbBVCap;
    QSpinBox* seColBV;
    QLabel* lbMagLimCap;
    QDoubleSpinBox* seMagLim;
    QLabel* lbNameCap;
    QLineEdit* edName;
    QLabel* lbResult;
    QLabel* lbInfo;
    QPushButton* btDetect;
    QPushButton* btImport;
    QPushButton* btCancel;

    void btFileClick();
    void edFileEditingDone();
    void SpecChange();
    void btDetectClick();
    void btImportClick();
    // The open dialog's choice; tests call it in place of the dialog.
    void FileChosen(const std::string& Path);

private:
    void ReadControls();
    void WriteControls();
};

// Shows the dialog modally; true with FileName after a successful import.
bool ShowImportDialog(QWidget* Owner, std::string& FileName);
void MinimizeForm(QWidget* Form);
// Adds the dialog to the GUI tour as "RidAroImport".
void RegisterRidAroImportTour();
