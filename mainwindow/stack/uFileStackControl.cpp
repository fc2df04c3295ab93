/*
 * Connects the stack-from-files dialogs with the live stack section and the window. A dialog's
 * start callback reaches StartFilesStackJob, which gathers options and calibration and hands the
 * job back to the dialog. FileStackSteps, called through the section's hook, polls the dialogs,
 * and a finished job comes back through FilesStackDone. That fills the file-stack frames, has them
 * enhanced and shows them. FJobObject carries the object name from the start of a job to its
 * result.
 */
#include "stack/uFileStackControl.h"

#include <fmt/printf.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "shell/uShellOptions.h"
#include "stack/uEnhanceControl.h"
#include "uCalibration.h"
#include "uCommon.h"
#include "uFitsReader.h"
#include "uTranslate.h"

TFileStackControl::TFileStackControl(TFileStackHost& Host, TLiveStackControl& Stack)
    : FHost(Host), FStack(Stack) {
    FStack.OnFileStackSteps = [this] { FileStackSteps(); };
}

TFileStackControl::~TFileStackControl() {
    // The hook captures this, so it is unbound before anything is torn down. The dialogs'
    // callbacks capture it as well, and the dialogs go while the control's members still exist.
    FStack.OnFileStackSteps = nullptr;
    for (auto& d : FFileStackDlg)
        d.reset();
}

TFileStackDialog* TFileStackControl::Dialog(int32_t Kind) const {
    // Null means either an unknown kind or a dialog not made yet; asking never creates one.
    if (Kind < 0 || Kind > 2) return nullptr;
    return FFileStackDlg[size_t(Kind)].get();
}

TFileStackDialog& TFileStackControl::ShowFileStackDialog(int32_t Kind) {
    // An out-of-range kind is moved to the nearest dialog, so 5 opens the planetary one (2).
    Kind = std::clamp(Kind, 0, 2);
    std::unique_ptr<TFileStackDialog>& slot = FFileStackDlg[size_t(Kind)];
    if (!slot) {
        slot = FHost.CreateDialog(Kind);
        TFileStackDlgModel& m = slot->Model();
        // The callbacks are bound once, when the dialog is made and before it is shown; later
        // calls reuse the same model with its contents.
        m.OnStartStack = [this](const TColorFileInfos& Files, bool BySequences,
                                const std::vector<std::string>& Darks, const std::vector<std::string>& Flats,
                                int32_t K, int32_t KeepPct, int32_t APSize) {
            return StartFilesStackJob(Files, BySequences, Darks, Flats, K, KeepPct, APSize);
        };
        m.OnResult = [this](TQXFrame& Frame, int32_t K, const std::string& Filter,
                            const TFileStackTotals& Totals) { FilesStackDone(Frame, K, Filter, Totals); };
        m.OnLog = [this](const std::string& Text) { FStack.Log(Text); };
        // Read at the moment of the call, so the dialog sees the section's current value.
        m.OnGetMinStars = [this] { return FStack.Fields.MinStars; };
    }
    slot->ShowDialog();
    return *slot;
}

std::unique_ptr<TCalibration> TFileStackControl::JobCalibration(const std::string& Title, bool OwnDarks,
                                                                bool OwnFlats) {
    TCalibration* cal = FHost.Calibration();
    if (!cal) return nullptr;
    const bool dark = cal->DarkEnabled() && cal->HasDark();
    const bool flat = cal->FlatEnabled() && cal->HasFlat();
    if (!dark && !flat) return nullptr;
    // The job gets its own copy, so switching masters off below does not touch the window's
    // calibration.
    std::unique_ptr<TCalibration> copy = cal->Clone();
    // The dialog's own masters take the place of the section's.
    if (OwnDarks) copy->SetDarkEnabled(false);
    if (OwnFlats) copy->SetFlatEnabled(false);
    // When the dialog's own files replace every section master, the copy is still returned with
    // those switched off, and nothing is logged.
    const bool useDark = dark && !OwnDarks, useFlat = flat && !OwnFlats;
    if (useDark || useFlat) {
        std::string parts;
        if (useDark) parts = Translate("dark ") + copy->DarkFile();
        if (useFlat) parts += (parts.empty() ? "" : "  ") + Translate("flat ") + copy->FlatFile();
        FStack.Log(Title + Translate(": from the Calibration section is used ") + parts);
    }
    return copy;
}

std::unique_ptr<TColorFilesJob> TFileStackControl::StartFilesStackJob(
    const TColorFileInfos& Files, bool BySequences, const std::vector<std::string>& DarkFiles,
    const std::vector<std::string>& FlatFiles, int32_t Kind, int32_t KeepPct, int32_t APSize) {
    const std::string title = FileStackKindTitle(Kind);
    int32_t count = 0;
    FJobObject.clear();
    for (const TColorFileInfo& f : Files) {
        // Only files that are ticked and carry no note count, both for the log line and for
        // choosing the first one.
        if (!f.Use || !f.Note.empty()) continue;
        // The stack shows what its frames show, whatever the capture's object field says now.
        if (count++ == 0 && !IsXisfOrRawFile(f.FileName)) {
            try {
                FJobObject = TrimText(ReadFitsKeyword(f.FileName, "OBJECT"));
            } catch (const std::exception&) {
                // The job reports the unreadable file itself.
            }
        }
    }
    FStack.Log(fmt::sprintf(TranslatePlural("%s: %d file%s…", "%s: %d files%s…", count), title, count,
                            BySequences ? Translate(", only complete filter sequences") : std::string()));
    std::unique_ptr<TCalibration> cal = JobCalibration(title, !DarkFiles.empty(), !FlatFiles.empty());
    TStackFrames& frames = FStack.Frames();
    if (Kind == 2) {
        frames.FilesScale = 1;
        TPlanetStackSettings ps;
        FHost.GetPlanetSettings(ps);
        // The dialog's own keep percentage and point size override the Planets section's values.
        ps.KeepPct = KeepPct;
        ps.APSize = APSize;
        return TColorFilesJob::CreatePlanetStack(Files, ps, std::move(cal), DarkFiles, FlatFiles);
    }
    // The index counts from 0 and the scale from 1, so index 1 gives scale 2. Planetary stacks
    // above always use 1.
    frames.FilesScale = FStack.Fields.DrizzleIndex + 1;
    TLiveStackSettings settings;
    FStack.GetStackOptions(settings);
    TColorStackOptions options;
    FHost.GetBalanceOptions(options);
    return TColorFilesJob::CreateStack(Files, settings, options, BySequences, std::move(cal), DarkFiles,
                                       FlatFiles, Kind);
}

void TFileStackControl::FilesStackDone(const TQXFrame& Result, int32_t Kind, const std::string& FilterName,
                                       const TFileStackTotals& Totals) {
    if (Result.Width < 1) return;
    TStackFrames& f = FStack.Frames();
    f.FilesKind = Kind;
    f.FilesTotals = Totals;
    f.FilesFilter = FilterName;
    f.FilesObject = FJobObject;
    // FilesRaw has to be filled before the enhancement, which reads it and writes FilesView. It
    // stays unenhanced, so later changes start from it.
    f.FilesRaw.Assign(Result);
    if (Enhance) {
        // Discards what the job holds, then enhances at once or hands a large image to the job.
        Enhance->EnhanceNewFileStack();
    } else {
        f.FilesView.Assign(f.FilesRaw);
    }
    // The result stays in the preview over the camera's frames until "Show stack" is unticked;
    // ticking it again brings it back.
    if (!FStack.Stacker() && !FStack.Fields.ShowStack) {
        // Ticked only without a live stack, and the view is told so that its checkbox follows.
        FStack.Fields.ShowStack = true;
        if (FStack.View) FStack.View->ShowFields();
    }
    // For a large image this may still be the raw stack; the enhanced one replaces it when the
    // job's result is polled.
    FStack.ShowFrame(f.FilesView);
    FStack.UpdateStackStatus();
    FHost.RevealStackSection();
    const std::string title = FileStackKindTitle(Kind);
    if (FStack.Stacker())
        FStack.Log(title +
                   Translate(": the stack buttons now belong to the running live stack, the combined frame "
                             "can be saved after it stops."));
    else
        FStack.Log(title +
                   Translate(": stacked, save it with the Save FITS or Export PNG/TIFF buttons in the "
                             "Capture panel."));
}

void TFileStackControl::FileStackSteps() {
    auto serveFolder = [this](std::string& Folder, int32_t Kind) {
        if (Folder.empty()) return;
        // The request is copied and cleared before the dialog opens, so the next timer step does
        // not add the folder again.
        const std::string path = Folder;
        Folder.clear();
        TFileStackDialog& d = ShowFileStackDialog(Kind);
        d.Model().AddFolder(path);
        d.Refresh();
    };
    if (Requests) {
        serveFolder(Requests->FileStackFolder, 0);
        serveFolder(Requests->MonoStackFolder, 1);
    }
    // Polls only dialogs that exist, after the folders were served, so one opened in this step is
    // included.
    for (int32_t k : {0, 1})
        if (TFileStackDialog* d = Dialog(k)) d->PollJob();
    if (Requests && !Requests->PlanetStackPath.empty()) {
        const std::string path = Requests->PlanetStackPath;
        Requests->PlanetStackPath.clear();
        TFileStackDialog& d = ShowFileStackDialog(2);
        std::error_code ec;
        // With the error code a missing or unreadable path gives false instead of throwing, and is
        // then passed on as a folder.
        if (std::filesystem::is_regular_file(path, ec))
            d.Model().AddFile(path);
        else
            d.Model().AddFolder(path);
        d.Refresh();
    }
    if (TFileStackDialog* d = Dialog(2)) d->PollJob();
}
