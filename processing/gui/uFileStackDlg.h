// The non-modal stack-from-files window over TFileStackDlgModel, one per kind (0 colour from
// filters L, R, G, B; 1 mono; 2 planetary): the file grid with its tick column, the buttons that
// add, remove and tick files, the dialog's own dark and flat, the kind's options, the summary, the
// state line and progress, Stack and Stop. Closing only hides it; the owner polls it from its timer
// while it exists, so a running stack still ends in the preview.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/uFileStackModel.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QSpinBox;
class QTableWidget;
class TFlatButton;
class TFlatCheck;

class TFileStackDlg : public QDialog {
    Q_OBJECT
public:
    // SettingsFile: the program's settings file, read now and written when the window closes or
    // goes; empty keeps the settings in memory only.
    TFileStackDlg(QWidget* Owner, int32_t Kind, std::string SettingsFile);
    ~TFileStackDlg() override;

    TFileStackDlgModel& Model() { return *FModel; }

    // One step of the owner's timer: the job polled, the window brought up to date.
    void PollJob();
    // Mirrors the model after a change made from outside the window.
    void Refresh();

    void AddFilesClick();
    void AddDirClick();
    void RemoveClick();
    void ClearClick();
    void CalibPickClick(bool Dark);
    void CalibClearClick(bool Dark);
    void StackClick();
    void StopClick();
    // Toggles the tick of one data row (0-based), as a click on its box does.
    void ToggleRow(int32_t Row);

    // The open dialogs (title, filter, start folder): the chosen files or folder, empty on
    // cancel. The program's own dialogs unless replaced.
    std::function<std::vector<std::string>(const std::string&, const std::string&, const std::string&)>
        ChooseFiles;
    std::function<std::string(const std::string&, const std::string&)> ChooseFolder;

    TFlatButton *btnAddFiles = nullptr, *btnAddDir = nullptr, *btnRemove = nullptr, *btnClear = nullptr;
    TFlatButton *btnCheckAll = nullptr, *btnCheckNone = nullptr;
    QTableWidget* sgFiles = nullptr;
    QLabel *lblDark = nullptr, *lblFlat = nullptr;
    QLineEdit *edDark = nullptr, *edFlat = nullptr;
    TFlatButton *btnDark = nullptr, *btnFlat = nullptr, *btnDarkClear = nullptr, *btnFlatClear = nullptr;
    TFlatCheck* chkSeq = nullptr;
    // Kind 2 only, null otherwise.
    QLabel *lblBest = nullptr, *lblPct = nullptr, *lblPx = nullptr;
    QSpinBox *seKeepPct = nullptr, *seAPSize = nullptr;
    TFlatCheck* chkAP = nullptr;
    QLabel* lblSummary = nullptr;
    QProgressBar* pbRun = nullptr;
    QLabel* lblState = nullptr;
    TFlatButton *btnStack = nullptr, *btnStop = nullptr, *btnClose = nullptr;

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildGrid();
    void FillGrid();
    void ThemeGrid();
    void ShowOptions();
    void WriteSettings();
    std::vector<int32_t> SelectedRows() const;

    std::unique_ptr<TFileStackDlgModel> FModel;
    std::string FSettingsFile;
    uint64_t FRowsShown = ~uint64_t(0);
    int FGridNight = -1; // the theme the grid's colours were made for
    bool FFilling = false;
};

// Adds the dialog of kind 0 to the GUI tour as "FileStack", its settings kept in memory.
void RegisterFileStackDlgTour();
