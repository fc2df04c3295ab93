// The program's open, save and select-folder dialogs: by day Qt's file dialogs; at night the
// program's own browser, built from themed controls, which fills the same results.
#pragma once

#include <QDialog>
#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class TFlatButton;

enum TOpenOption : uint32_t {
    ofAllowMultiSelect = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofFileMustExist = 1u << 2
};

class TFlatFileDialog {
public:
    virtual ~TFlatFileDialog() = default;
    std::string Title;
    std::string Filter; // descriptions and masks alternating, "|"-separated; masks ";"-separated
    int FilterIndex = 1;
    std::string InitialDir;
    std::string FileName;
    std::vector<std::string> Files;
    std::string DefaultExt;
    uint32_t Options = 0;
    virtual bool Execute(QWidget* Owner = nullptr) = 0;
};

class TFlatOpenDialog : public TFlatFileDialog {
public:
    bool Execute(QWidget* Owner = nullptr) override;
};
class TFlatSaveDialog : public TFlatFileDialog {
public:
    bool Execute(QWidget* Owner = nullptr) override;
};
class TFlatDirDialog : public TFlatFileDialog {
public:
    bool Execute(QWidget* Owner = nullptr) override;
};

// The folder of the last accepted night dialog.
extern std::string LastDir;

std::string FormatFileSize(int64_t N);
std::string NearestExistingDir(const std::string& Path);
struct TFilterEntry {
    std::string Description, Mask;
};
std::vector<TFilterEntry> ParseFilter(const std::string& Filter);
bool MatchesMask(const std::string& Name, const std::string& Masks);
// "/" and the mounted volumes, each with a trailing '/'.
std::vector<std::string> DriveRoots();

struct TDirEntry {
    std::string Name;
    bool IsFolder = false;
    int64_t Size = 0;
    double Time = 0; // TDateTime of the last change
};

class TNightDlg : public QObject {
    Q_OBJECT
public:
    enum { dkOpen = 0, dkSave = 1, dkFolder = 2 };
    TNightDlg(TFlatFileDialog& Dialog, int Kind, QWidget* Owner);
    ~TNightDlg() override;
    bool Execute();

    TFlatFileDialog& Dialog;
    int Kind;
    std::string CurrentDir;
    std::vector<TDirEntry> Entries;
    std::vector<std::string> Masks;
    std::string SelectedDir;

    QDialog* Form = nullptr;
    TFlatButton *UpButton = nullptr, *OKButton = nullptr, *CancelButton = nullptr;
    QComboBox *DriveBox = nullptr, *TypeBox = nullptr;
    QLineEdit *PathEdit = nullptr, *NameEdit = nullptr;
    QListWidget* List = nullptr;
    QLabel *NameLabel = nullptr, *TypeLabel = nullptr;

    void ChangeDir(const std::string& Path);
    void FillList();
    bool AcceptSelection();
    void SelectionChanged();
    void DoubleClicked(int Row);
    void GoUp();
    void DrivePicked(int Index);
    // The right-hand text of a row ("" for "..").
    std::string RightText(const TDirEntry& E) const;

    bool eventFilter(QObject* O, QEvent* E) override;

private:
    void Build(QWidget* Owner);
    void Warn(const std::string& Text);
};
