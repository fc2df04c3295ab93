// The main window's side of stacking from files, without widgets: the three stack-from-files
// dialogs (colour from LRGB files, mono, planetary) made on first use and kept, the job a dialog
// asks for started with the window's stack options and a copy of its calibration, the finished
// result taken into the file-stack frames of the Live stack section and shown through the
// preview, and the timer's file-stack steps (the command line's folders, the dialogs' jobs).
//
// The file-stack result is shown, never copied into the camera's display frame: snapshots,
// autofocus, the solver and the collimation tools only ever measure camera frames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/uFileStackModel.h"
#include "stack/uLiveStackControl.h"

class TCalibration;
class TEnhanceControl;
struct TCommandRequests;

// One stack-from-files window as the control uses it; the window's is the Qt dialog over the
// model, tests put a plain model in its place.
class TFileStackDialog {
public:
    virtual ~TFileStackDialog() = default;
    virtual TFileStackDlgModel& Model() = 0;
    // Shown and brought to the front.
    virtual void ShowDialog() = 0;
    // One timer step: the model polls its job and the window follows.
    virtual void PollJob() = 0;
    // The model was changed from outside the window (files added for the command line).
    virtual void Refresh() = 0;
};

// What the control needs of the window besides the Live stack section.
class TFileStackHost {
public:
    virtual ~TFileStackHost() = default;
    virtual std::unique_ptr<TFileStackDialog> CreateDialog(int32_t Kind) = 0;
    // The window's calibration, or null.
    virtual TCalibration* Calibration() = 0;
    // The Planets section's settings as a planetary live stack would use them.
    virtual void GetPlanetSettings(TPlanetStackSettings& Settings) = 0;
    // The Histogram panel's colour balance options.
    virtual void GetBalanceOptions(TColorStackOptions& Options) = 0;
    // Shows the Capture panel and reveals its Live stack section.
    virtual void RevealStackSection() = 0;
};

class TFileStackControl {
public:
    TFileStackControl(TFileStackHost& Host, TLiveStackControl& Stack);
    // Frees the dialogs, which stop their jobs; the Live stack section's timer step is unbound.
    ~TFileStackControl();
    TFileStackControl(const TFileStackControl&) = delete;
    TFileStackControl& operator=(const TFileStackControl&) = delete;

    // The command line's pending folders; null: none.
    TCommandRequests* Requests = nullptr;
    // The enhancement of the result; null: the result is shown as stacked.
    TEnhanceControl* Enhance = nullptr;

    // The dialog of Kind (0..2), made and bound on first use, shown and brought to the front.
    TFileStackDialog& ShowFileStackDialog(int32_t Kind);
    // The dialog of Kind if it was made, else null.
    TFileStackDialog* Dialog(int32_t Kind) const;

    // Called by a dialog's Stack button; the dialog owns the job from then on.
    std::unique_ptr<TColorFilesJob> StartFilesStackJob(const TColorFileInfos& Files, bool BySequences,
                                                       const std::vector<std::string>& DarkFiles,
                                                       const std::vector<std::string>& FlatFiles,
                                                       int32_t Kind, int32_t KeepPct, int32_t APSize);
    // Called by a dialog whose job ended with a result.
    void FilesStackDone(const TQXFrame& Result, int32_t Kind, const std::string& FilterName,
                        const TFileStackTotals& Totals = {});

    // The timer's file-stack steps: the command line's folders served once, the jobs polled.
    void FileStackSteps();

private:
    // The calibration copy a job gets: null without an applicable master in the window's.
    std::unique_ptr<TCalibration> JobCalibration(const std::string& Title, bool OwnDarks, bool OwnFlats);

    TFileStackHost& FHost;
    TLiveStackControl& FStack;
    std::array<std::unique_ptr<TFileStackDialog>, 3> FFileStackDlg;
    // OBJECT of the running job's first file; it becomes the result's when the job is done.
    std::string FJobObject;
};
