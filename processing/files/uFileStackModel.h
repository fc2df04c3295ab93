// The stack-from-files window without its widgets, one per kind (0 colour from filters L, R, G,
// B; 1 mono; 2 planetary): the list of files and what was read of each, the ticks, the dialog's
// own darks and flats, the summary, the state line, the progress and the button states, and the
// job that loads or stacks. The Qt view only mirrors it and asks for files and folders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/uColorFilesJob.h"
#include "uIniFiles.h"

struct TFileStackButtons {
    bool AddFiles = true, AddDir = true, Seq = true, Dark = true, Flat = true, KeepPct = true, AP = true;
    bool APSize = false, Remove = false, Clear = false, CheckAll = false, CheckNone = false;
    bool DarkClear = false, FlatClear = false, Stack = false, Stop = false, Close = true;
};

constexpr int32_t kFileStackColumns = 10;
using TFileStackRow = std::array<std::string, kFileStackColumns>;

class TFileStackDlgModel {
public:
    // Answers the started stack job or null; the main window makes it with its calibration.
    using TStartStack = std::function<std::unique_ptr<TColorFilesJob>(
        const TColorFileInfos& Infos, bool BySequences, const std::vector<std::string>& Darks,
        const std::vector<std::string>& Flats, int32_t Kind, int32_t KeepPct, int32_t APSize)>;

    explicit TFileStackDlgModel(int32_t Kind);
    // Frees a running job, which stops it and waits.
    ~TFileStackDlgModel();
    TFileStackDlgModel(const TFileStackDlgModel&) = delete;
    TFileStackDlgModel& operator=(const TFileStackDlgModel&) = delete;

    TStartStack OnStartStack;
    std::function<void(const std::string& Text)> OnLog;
    // The frame is valid during the call only.
    std::function<void(TQXFrame& Frame, int32_t Kind, const std::string& FilterText,
                       const TFileStackTotals& Totals)>
        OnResult;
    std::function<int32_t()> OnGetMinStars;

    int32_t Kind() const { return FKind; }
    std::string FormName() const;
    std::string Caption() const;
    std::string Section() const;
    std::string ColumnTitle(int32_t Column) const;
    bool ColumnVisible(int32_t Column) const { return !(FKind == 2 && Column == 6); }

    // The settings section of the kind; reading clamps and refreshes everything.
    void ReadSettings(const TQxCustomIniFile& Ini);
    void WriteSettings(TQxCustomIniFile& Ini) const;

    // The titles, filters and start folders of the file dialogs the view opens.
    std::string AddFilesTitle() const;
    std::string AddFilesFilter() const;
    std::string AddDirTitle() const;
    std::string CalibTitle(bool Dark) const;
    std::string CalibFilter() const;
    std::string CalibStartFolder(bool Dark) const;

    void AddFile(const std::string& FileName);
    void AddFiles(const std::vector<std::string>& FileNames);
    // The images (kind 2 also videos) of the folder and its subfolders; false when there are none.
    bool AddFolder(const std::string& Folder);
    // What the open dialogs answered: the folder is remembered, then the files are added.
    void AddFilesChosen(const std::vector<std::string>& FileNames);
    void AddDirChosen(const std::string& Folder);
    // Data rows First..Last (0-based, clamped).
    void RemoveRows(int32_t First, int32_t Last);
    void Clear();
    // true: tick every row without a note and untick the others; false: untick all.
    void CheckAll(bool Check);
    // Toggles the rows' ticks; rows with a note cannot be ticked.
    void ToggleRows(const std::vector<int32_t>& Rows);
    // Replaces the dark or flat list; refuses a name with '|', which the settings use to join them.
    bool CalibChosen(bool Dark, const std::vector<std::string>& FileNames);
    void CalibClear(bool Dark);

    void SetSequences(bool Value);
    void SetKeepPct(int32_t Value);
    void SetAP(bool Value);
    void SetAPSize(int32_t Value);

    void Stack();
    void Stop();
    // One step of the main window's timer.
    void PollJob();

    const TColorFileInfos& Infos() const { return FInfos; }
    TFileStackRow Row(int32_t Index) const;
    // Grows whenever rows change, so the view knows when to redraw.
    uint64_t RowsVersion() const { return FRowsVersion; }
    const std::string& Summary() const { return FSummary; }
    const std::string& State() const { return FState; }
    std::string DarkText() const { return CalibText(FDarks); }
    std::string FlatText() const { return CalibText(FFlats); }
    int32_t Progress() const { return FProgress; } // 0..1000
    TFileStackButtons Buttons() const;
    bool JobRunning() const { return FJob != nullptr; }
    const std::vector<std::string>& Darks() const { return FDarks; }
    const std::vector<std::string>& Flats() const { return FFlats; }
    const std::string& Folder() const { return FFolder; }
    bool Sequences() const { return FSequences; }
    int32_t KeepPct() const { return FKeepPct; }
    bool AP() const { return FAP; }
    int32_t APSize() const { return FAPSize; }

private:
    static std::string CalibText(const std::vector<std::string>& List);
    void UpdateSummary();
    void SetState(const std::string& Text);
    void CopyMeasured();
    void JobFinished();

    const int32_t FKind;
    TColorFileInfos FInfos;
    std::unique_ptr<TColorFilesJob> FJob;
    bool FStopAsked = false;
    int32_t FFirstNew = 0, FLoaded = 0;
    std::string FFolder;
    std::vector<std::string> FDarks, FFlats;
    bool FSequences = false, FAP = false;
    int32_t FKeepPct = 30, FAPSize = 32;
    std::string FSummary, FState;
    int32_t FProgress = 0;
    uint64_t FRowsVersion = 0;
};
