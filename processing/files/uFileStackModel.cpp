/*
 * Keeps one list of files and moves it through two kinds of background job: a load that fills in
 * the newly added rows, and a stack that hands a finished frame to OnResult. One job pointer
 * serves both, and while it is set the list and the calibration files refuse changes, because
 * measured records are matched to rows by position. PollJob must be called repeatedly, since it
 * alone copies measurements, forwards log lines and releases a finished job. Nearly every change
 * ends in UpdateSummary, which rebuilds the summary text from the rows and settings, and row
 * changes also raise the version number the view compares.
 */
#include "files/uFileStackModel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "files/uFileStacking.h"
#include "planet/uPlanetFiles.h"
#include "stack/uColorStack.h"
#include "uFitsReader.h"
#include "uMediaReader.h"
#include "uTranslate.h"

namespace {

// Empty pieces are dropped, so "a||b|" gives a and b, and an empty text gives an empty list rather
// than one empty name.
std::vector<std::string> SplitBars(const std::string& Text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find('|', start);
        // With no further bar the piece runs to the end of the text; start then becomes size + 1,
        // which is what ends the loop.
        if (end == std::string::npos) end = Text.size();
        if (end > start) out.push_back(Text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reverses SplitBars only while no name holds a bar or is empty; CalibChosen turns away names with
// a bar before they reach the lists.
std::string JoinBars(const std::vector<std::string>& List) {
    std::string s;
    for (const auto& f : List)
        s += (s.empty() ? "" : "|") + f;
    return s;
}

// The plural form follows Listed, the noun's own count, not Used: 1 of 5 reads "files".
std::string IntoTheStackText(int32_t Used, int32_t Listed) {
    return fmt::sprintf(
        TranslatePlural("Into the stack %d of %d file", "Into the stack %d of %d files", Listed), Used,
        Listed);
}

} // namespace

// A kind outside 0 to 2 is pulled to the nearest one, so the later tests of FKind need no error
// branch. The summary is built here so that it already has text before any settings are read.
TFileStackDlgModel::TFileStackDlgModel(int32_t Kind) : FKind(std::clamp(Kind, 0, 2)) {
    UpdateSummary();
}

TFileStackDlgModel::~TFileStackDlgModel() = default;

std::string TFileStackDlgModel::FormName() const {
    return FKind == 2 ? "PlanetStackDlg" : FKind == 1 ? "MonoStackDlg" : "FileStackDlg";
}

std::string TFileStackDlgModel::Caption() const {
    if (FKind == 2) return Translate("Planetary stack from files (images and video)");
    if (FKind == 1) return Translate("Mono stack from files (all frames into one stack)");
    return Translate("Stack from files (color from filters L, R, G, B)");
}

// Each kind has its own settings section, so the folder and the darks and flats of one window do
// not overwrite those of another.
std::string TFileStackDlgModel::Section() const {
    return FKind == 2 ? "PlanetStack" : FKind == 1 ? "MonoStack" : "FileStack";
}

// The numbers match the indexes that Row fills. Column 0 holds the tick and has no title, and
// neither does a number out of range. Columns 2 and 5 change meaning for kind 2, so a change here
// has to be made in Row as well.
std::string TFileStackDlgModel::ColumnTitle(int32_t Column) const {
    switch (Column) {
    case 1:
        return Translate("File");
    case 2:
        return FKind == 2 ? Translate("Format") : Translate("Filter");
    case 3:
        return Translate("Exposure");
    case 4:
        return Translate("Capture time");
    case 5:
        return FKind == 2 ? Translate("Frames") : Translate("Stars");
    case 6:
        return "FWHM";
    case 7:
        return Translate("Size");
    case 8:
        return Translate("Note");
    case 9:
        return Translate("Folder");
    default:
        return {};
    }
}

void TFileStackDlgModel::ReadSettings(const TQxCustomIniFile& Ini) {
    const std::string s = Section();
    FFolder = Ini.ReadString(s, "Folder", "");
    if (FKind == 0) FSequences = Ini.ReadBool(s, "Sequences", false);
    if (FKind == 2) {
        // Stored values may have been edited by hand, so they get the same limits as in
        // SetKeepPct: 0 becomes 1 and 250 becomes 100.
        FKeepPct = std::clamp(Ini.ReadInteger(s, "KeepPct", 30), 1, 100);
        FAP = Ini.ReadBool(s, "AP", false);
        FAPSize = std::clamp(Ini.ReadInteger(s, "APSize", 32), 16, 256);
    }
    FDarks = SplitBars(Ini.ReadString(s, "Dark", ""));
    FFlats = SplitBars(Ini.ReadString(s, "Flat", ""));
    UpdateSummary();
}

void TFileStackDlgModel::WriteSettings(TQxCustomIniFile& Ini) const {
    const std::string s = Section();
    Ini.WriteString(s, "Folder", FFolder);
    if (FKind == 0) Ini.WriteBool(s, "Sequences", FSequences);
    if (FKind == 2) {
        Ini.WriteInteger(s, "KeepPct", FKeepPct);
        Ini.WriteBool(s, "AP", FAP);
        Ini.WriteInteger(s, "APSize", FAPSize);
    }
    Ini.WriteString(s, "Dark", JoinBars(FDarks));
    Ini.WriteString(s, "Flat", JoinBars(FFlats));
}

std::string TFileStackDlgModel::AddFilesTitle() const {
    if (FKind == 2) return Translate("Images and video of a planet, the Sun or the Moon");
    if (FKind == 1) return Translate("Frames to stack");
    return Translate("Frames with filters L, R, G, B");
}

std::string TFileStackDlgModel::AddFilesFilter() const {
    return FKind == 2 ? MediaOpenFilter() : CalibFilter();
}

std::string TFileStackDlgModel::AddDirTitle() const {
    return FKind == 0 ? Translate("Folder with frames (including subfolders L, R, G, B)")
                      : Translate("Folder with frames (including subfolders)");
}

std::string TFileStackDlgModel::CalibTitle(bool Dark) const {
    return Dark ? Translate("Dark: master dark, or several dark frames to average")
                : Translate("Flat: master flat, or several flat frames to average");
}

std::string TFileStackDlgModel::CalibFilter() const {
    return ImageOpenFilter("FITS (*.fits;*.fit;*.fts)|*.fits;*.fit;*.fts|" + Translate("All files") + "|*.*");
}

// Starts beside the first file already chosen for this list, or in the last folder used for frames
// when the list is empty.
std::string TFileStackDlgModel::CalibStartFolder(bool Dark) const {
    const std::vector<std::string>& l = Dark ? FDarks : FFlats;
    return l.empty() ? FFolder : FolderOf(l[0]);
}

void TFileStackDlgModel::AddFile(const std::string& FileName) {
    AddFiles({FileName});
}

// Adds the unknown names as placeholder rows at the end of the list and starts a load job for just
// those names, in the same order. Does nothing while a job runs.
void TFileStackDlgModel::AddFiles(const std::vector<std::string>& FileNames) {
    if (FJob) return;
    // The set starts with the listed names and grows with each new one, so repeats within the
    // selection are dropped too. Names are compared exactly: two spellings of the same path count
    // as two files.
    std::set<std::string> known;
    for (const auto& f : FInfos)
        known.insert(f.FileName);
    std::vector<std::string> fresh;
    for (const auto& n : FileNames)
        if (known.insert(n).second) fresh.push_back(n);
    if (fresh.empty()) {
        SetState(Translate("The selected files are already in the list."));
        return;
    }
    // Record i of the job belongs to row FFirstNew + i. With 5 rows listed and 3 fresh names, job
    // records 0 to 2 fill rows 5 to 7. FLoaded counts how many of them have been copied so far.
    FFirstNew = int32_t(FInfos.size());
    FLoaded = 0;
    for (const auto& n : fresh) {
        TColorFileInfo info;
        info.FileName = n;
        // The note also works as a lock: a row with a note cannot be ticked, counted or stacked.
        // It goes away when CopyMeasured replaces the whole record.
        info.Note = Translate("waiting to be loaded…");
        FInfos.push_back(info);
    }
    ++FRowsVersion;
    FStopAsked = false;
    FJob = TColorFilesJob::CreateMeasure(fresh, OnGetMinStars ? OnGetMinStars() : 8, FKind);
    UpdateSummary();
}

// The result tells only whether the folder held suitable files; it is true even when AddFiles then
// finds them all listed already.
bool TFileStackDlgModel::AddFolder(const std::string& Folder) {
    std::vector<std::string> list;
    if (FKind == 2)
        FindMediaFiles(Folder, list);
    else
        FindFitsFiles(Folder, list);
    if (list.empty()) {
        SetState(FKind == 2 ? Translate("There are no images or videos in the folder or its subfolders.")
                            : Translate("There are no FITS files in the folder or its subfolders."));
        return false;
    }
    AddFiles(list);
    return true;
}

void TFileStackDlgModel::AddFilesChosen(const std::vector<std::string>& FileNames) {
    if (FileNames.empty()) return;
    FFolder = FolderOf(FileNames[0]);
    AddFiles(FileNames);
}

// The folder is remembered even when no suitable file is found in it.
void TFileStackDlgModel::AddDirChosen(const std::string& Folder) {
    FFolder = Folder;
    AddFolder(Folder);
}

// Refused while a job runs, since erasing rows would shift the positions that CopyMeasured writes
// to.
void TFileStackDlgModel::RemoveRows(int32_t First, int32_t Last) {
    if (FJob || FInfos.empty()) return;
    First = std::max(First, 0);
    // With 5 rows, a request for 3 to 9 removes rows 3 and 4. A range wholly outside the list ends
    // with First above Last and is dropped below.
    Last = std::min(Last, int32_t(FInfos.size()) - 1);
    if (First > Last) return;
    FInfos.erase(FInfos.begin() + First, FInfos.begin() + Last + 1);
    ++FRowsVersion;
    UpdateSummary();
}

void TFileStackDlgModel::Clear() {
    if (FJob) return;
    FInfos.clear();
    ++FRowsVersion;
    UpdateSummary();
}

void TFileStackDlgModel::CheckAll(bool Check) {
    if (FJob) return;
    for (auto& f : FInfos)
        f.Use = Check && f.Note.empty();
    ++FRowsVersion;
    UpdateSummary();
}

// Rows out of range or with a note are skipped, and a row given twice is toggled twice and ends as
// it began. The version grows only if some row was toggled.
void TFileStackDlgModel::ToggleRows(const std::vector<int32_t>& Rows) {
    if (FJob) return;
    bool changed = false;
    for (int32_t r : Rows) {
        if (r < 0 || size_t(r) >= FInfos.size() || !FInfos[size_t(r)].Note.empty()) continue;
        FInfos[size_t(r)].Use = !FInfos[size_t(r)].Use;
        changed = true;
    }
    if (!changed) return;
    ++FRowsVersion;
    UpdateSummary();
}

// All names are checked before the list is replaced, so a refused choice leaves the earlier list
// whole.
bool TFileStackDlgModel::CalibChosen(bool Dark, const std::vector<std::string>& FileNames) {
    if (FJob || FileNames.empty()) return false;
    // The lists are stored joined by '|'; such a name would come back as two.
    for (const auto& f : FileNames)
        if (f.find('|') != std::string::npos) {
            SetState(fmt::sprintf(Translate("The file name contains \"|\" and cannot be used here: %s"),
                                  FileNameOnly(f)));
            return false;
        }
    (Dark ? FDarks : FFlats) = FileNames;
    UpdateSummary();
    return true;
}

void TFileStackDlgModel::CalibClear(bool Dark) {
    if (FJob) return;
    (Dark ? FDarks : FFlats).clear();
    UpdateSummary();
}

void TFileStackDlgModel::SetSequences(bool Value) {
    FSequences = Value;
    UpdateSummary();
}

void TFileStackDlgModel::SetKeepPct(int32_t Value) {
    FKeepPct = std::clamp(Value, 1, 100);
    UpdateSummary();
}

void TFileStackDlgModel::SetAP(bool Value) {
    FAP = Value;
    UpdateSummary();
}

void TFileStackDlgModel::SetAPSize(int32_t Value) {
    FAPSize = std::clamp(Value, 16, 256);
    UpdateSummary();
}

// Uses the Stack button's own condition, so a call from elsewhere cannot start a job without at
// least one ticked row that has no note.
void TFileStackDlgModel::Stack() {
    if (FJob || !OnStartStack || !Buttons().Stack) return;
    // An alignment size of 0 tells the callback that AP is off. The other kinds pass fixed values
    // for both planetary arguments, and only kind 0 can ask for sequences.
    if (FKind == 2)
        FJob = OnStartStack(FInfos, false, FDarks, FFlats, FKind, FKeepPct, FAP ? FAPSize : 0);
    else
        FJob = OnStartStack(FInfos, FKind == 0 && FSequences, FDarks, FFlats, FKind, 100, 0);
    // When the callback gives no job, the state line and progress stay as they were, so a message
    // set earlier is not replaced by "Stacking…".
    if (!FJob) return;
    FStopAsked = false;
    FProgress = 0;
    SetState(Translate("Stacking…"));
}

// Only asks the job to stop. It stays in FJob, with the list still locked, until PollJob sees that
// it has finished. FStopAsked keeps PollJob from overwriting this message and later selects the
// "interrupted" wording.
void TFileStackDlgModel::Stop() {
    if (!FJob) return;
    FJob->RequestStop();
    FStopAsked = true;
    SetState(FJob->Phase() == 1 ? Translate("Interrupting – the frame in progress will be finished…")
                                : Translate("Interrupting loading…"));
}

// Needs FJob to be set. Copies only the records measured since the last call: with FFirstNew 5,
// FLoaded 2 and a count of 4, job records 2 and 3 go to rows 7 and 8. When nothing new was
// measured, the version stays and the view need not redraw.
void TFileStackDlgModel::CopyMeasured() {
    const int32_t n = FJob->GetMeasuredCount();
    if (n == FLoaded) return;
    for (int32_t i = FLoaded; i < n; ++i)
        FInfos[size_t(FFirstNew + i)] = FJob->GetInfo(i);
    FLoaded = n;
    ++FRowsVersion;
    UpdateSummary();
}

// Takes over what the job has produced so far, then either closes a finished job or updates the
// progress. Phase 1 is stacking and yields log lines; the load phase yields measured rows.
void TFileStackDlgModel::PollJob() {
    if (!FJob) return;
    if (FJob->Phase() == 1) {
        std::vector<std::string> lines;
        FJob->TakeLog(lines);
        if (OnLog)
            for (const auto& l : lines)
                OnLog(l);
    } else {
        CopyMeasured();
    }
    if (FJob->IsFinished()) {
        JobFinished();
        return;
    }
    int32_t done = 0, total = 0;
    std::string text;
    FJob->GetProgress(done, total, text);
    // The product is formed in 64 bits because done times 1000 can exceed 32 bits. 3 of 8 gives
    // 375, and the cap keeps the bar within its 0 to 1000 range.
    if (total > 0) FProgress = std::min(1000, int32_t(int64_t(done) * 1000 / total));
    // The text names the file being worked on, hence done + 1: with 0 of 8 done it shows 1 / 8,
    // and with all done it stays at 8 / 8.
    if (!FStopAsked && total > 0)
        SetState(fmt::sprintf(FJob->Phase() == 1 ? Translate("Stacking %d / %d: %s")
                                                 : Translate("Loading and measuring %d / %d: %s"),
                              std::min(done + 1, total), total, FileNameOnly(text)));
}

// Takes the job out of FJob first, so the model already counts as idle when the log and result
// callbacks run. The job itself is freed at the latest on return.
void TFileStackDlgModel::JobFinished() {
    std::unique_ptr<TColorFilesJob> job = std::move(FJob);
    if (job->Phase() == 1) {
        std::vector<std::string> lines;
        // Lines may have been published between PollJob's own TakeLog and its check for the end;
        // without this second call they would be lost.
        job->TakeLog(lines);
        if (OnLog)
            for (const auto& l : lines)
                OnLog(l);
        TQXFrame frame;
        // A stopped stack can still deliver a frame from what it had accepted, so an interruption
        // is told by FStopAsked and not by a missing result.
        if (job->TakeResult(frame)) {
            SetState(
                FStopAsked
                    ? Translate(
                          "Interrupted – stacked from frames accepted so far, the result is in the preview.")
                    : Translate(
                          "Stacked – the result is in the preview, save it with the stack buttons in the "
                          "Capture panel."));
            // FilterText and Totals return references into the job, so both are copied before the
            // reset destroys it. The job is gone before OnResult runs, and the frame lives in this
            // function, which is why it is valid only during the call.
            const std::string filterText = job->FilterText();
            const TFileStackTotals totals = job->Totals();
            job.reset();
            if (OnResult) OnResult(frame, FKind, filterText, totals);
        } else {
            SetState(Translate("Nothing was stacked – details are in the log."));
            if (OnLog)
                OnLog(FKind == 2   ? Translate("Planetary stack from files: no frame could be used")
                      : FKind == 1 ? Translate("Mono stack from files: no frame could be used")
                                   : Translate("Color from files: no frame could be used"));
        }
    } else {
        // CopyMeasured reads FJob, so the job is put back for one last copy of files measured
        // since the poll, then taken out again.
        FJob = std::move(job);
        CopyMeasured();
        job = std::move(FJob);
        // The new rows are still the tail of the list, because it could not change during the
        // load. Rows the job never reached are cut off, or they would keep their waiting note for
        // good: with 5 old rows, 8 new and 3 measured, rows 8 to 12 go.
        const int32_t loadSize = int32_t(FInfos.size()) - FFirstNew;
        if (FLoaded < loadSize) {
            FInfos.erase(FInfos.begin() + FFirstNew + FLoaded, FInfos.end());
            ++FRowsVersion;
        }
        SetState(FStopAsked ? fmt::sprintf(TranslatePlural("Loading interrupted, %d file loaded.",
                                                           "Loading interrupted, %d files loaded.", FLoaded),
                                           FLoaded)
                            : fmt::sprintf(TranslatePlural("%d file loaded.", "%d files loaded.", FLoaded),
                                           FLoaded));
    }
    FStopAsked = false;
    FProgress = 0;
    UpdateSummary();
}

void TFileStackDlgModel::SetState(const std::string& Text) {
    FState = Text;
}

// A single file is shown by its full name; for several, the count and the first name stand for the
// list.
std::string TFileStackDlgModel::CalibText(const std::vector<std::string>& List) {
    if (List.empty()) return Translate("(not set – the Calibration section applies, if enabled)");
    if (List.size() == 1) return List[0];
    return fmt::sprintf(
        TranslatePlural("average of %d frame: %s …", "average of %d frames: %s …", (long long)List.size()),
        int32_t(List.size()), List[0]);
}

// An index outside the list gives a row of empty strings. Values that are not known leave their
// cell empty instead of showing zero or NaN.
TFileStackRow TFileStackDlgModel::Row(int32_t Index) const {
    TFileStackRow r;
    if (Index < 0 || size_t(Index) >= FInfos.size()) return r;
    const TColorFileInfo& f = FInfos[size_t(Index)];
    r[0] = f.Use ? "1" : "0";
    // The parent folder's name is put before the file name, which tells apart equally named files
    // from different filter folders. The full folder is in column 9.
    r[1] = FileNameOnly(FolderOf(f.FileName)) + "/" + FileNameOnly(f.FileName);
    // A recognised channel is shown by its channel name, otherwise the filter text appears as it
    // was read.
    r[2] = FKind == 2 ? f.Format : f.HasChannel ? ChannelName(TColorChannel(f.Channel)) : f.Filter;
    if (f.Exposure != 0 && std::isfinite(f.Exposure)) r[3] = fmt::sprintf("%.6g s", f.Exposure);
    r[4] = f.DateObs;
    // Replaces the first T, which separates date and time in ISO text, with a space for reading.
    if (const size_t t = r[4].find('T'); t != std::string::npos) r[4][t] = ' ';
    // Kind 2 shows the frame count, but falls back to the star count for a measured file without
    // one.
    if (FKind == 2 && f.Frames > 0)
        r[5] = std::to_string(f.Frames);
    else if (f.Measured)
        r[5] = std::to_string(f.Stars);
    if (!std::isnan(f.Fwhm)) r[6] = fmt::sprintf("%.2f", f.Fwhm);
    if (f.Width >= 1) r[7] = fmt::sprintf("%d × %d", f.Width, f.Height);
    // This text is for display only. The Note field stays empty, so such a row can still be ticked
    // and stacked.
    r[8] = f.Note.empty() && f.Measured && std::isnan(f.Fwhm) ? Translate("too few stars") : f.Note;
    r[9] = FolderOf(f.FileName);
    return r;
}

// Starts from the defaults in the struct and changes only what differs. In the job branch the
// flags not named keep their default of false, so a new button that defaults to true must be
// switched off there too.
TFileStackButtons TFileStackDlgModel::Buttons() const {
    TFileStackButtons b;
    if (FJob) {
        // While a job runs only Stop (and Close) can be used.
        b.AddFiles = b.AddDir = b.Seq = b.Dark = b.Flat = b.KeepPct = b.AP = false;
        b.Stop = true;
        return b;
    }
    b.APSize = FAP;
    b.Remove = b.Clear = b.CheckAll = b.CheckNone = !FInfos.empty();
    b.DarkClear = !FDarks.empty();
    b.FlatClear = !FFlats.empty();
    b.Stack =
        std::any_of(FInfos.begin(), FInfos.end(), [](const auto& f) { return f.Use && f.Note.empty(); });
    return b;
}

// Rebuilds the whole text from the rows and settings, so it has to run after any change to either.
// It has no effect on what is stacked.
void TFileStackDlgModel::UpdateSummary() {
    if (FInfos.empty()) {
        FSummary = Translate("The list is empty – add files or a folder with frames.");
        return;
    }
    int32_t unusable = 0;
    for (const auto& f : FInfos)
        if (!f.Note.empty()) ++unusable;
    const std::string unusableText = unusable ? fmt::sprintf(Translate("   (unusable %d)"), unusable) : "";
    // The single test for a row that counts, shared by all tallies below. Kind 0 also needs a
    // recognised channel, so a ticked file with an unknown filter is listed but not counted.
    const auto used = [&](const TColorFileInfo& f) {
        return f.Use && f.Note.empty() && (FKind != 0 || f.HasChannel);
    };
    std::vector<int32_t> usedRows;
    std::set<std::pair<int32_t, int32_t>> usedSizes;
    for (size_t i = 0; i < FInfos.size(); ++i)
        if (used(FInfos[i])) {
            usedRows.push_back(int32_t(i));
            // Files of unknown size are left out, so they cannot by themselves trigger the note
            // about different sizes.
            if (FInfos[i].Width >= 1 && FInfos[i].Height >= 1)
                usedSizes.insert({FInfos[i].Width, FInfos[i].Height});
        }
    // Colour and mono stacks use only the frames of the most common size (the reference is the
    // sharpest of them); planetary stacks take every size.
    int32_t commonW = 0, commonH = 0;
    // CommonFrameSize is called only when at least two sizes occur, and commonW and commonH are
    // used only when it succeeds.
    const bool oddSizes =
        FKind != 2 && usedSizes.size() > 1 && CommonFrameSize(FInfos, usedRows, commonW, commonH);
    const TColorFileInfo* sharp = nullptr;
    const int32_t usedCount = int32_t(usedRows.size());
    for (int32_t i : usedRows) {
        const TColorFileInfo& f = FInfos[size_t(i)];
        // Frames of another size cannot be the reference, so they are passed over here; those of
        // unknown size remain candidates.
        if (oddSizes && f.Width >= 1 && f.Height >= 1 && (f.Width != commonW || f.Height != commonH))
            continue;
        // The smallest FWHM wins and the first of equals stays. NaN has to be excluded: taken as
        // the first candidate it would never be replaced, as every comparison with it is false.
        if (!std::isnan(f.Fwhm) && (!sharp || f.Fwhm < sharp->Fwhm)) sharp = &f;
    }
    std::string sizesLine;
    if (oddSizes) {
        std::string list;
        for (const auto& [w, h] : usedSizes)
            list += (list.empty() ? "" : ", ") + fmt::sprintf("%d × %d", w, h);
        sizesLine =
            "\n" + fmt::sprintf(Translate("The files have different sizes (%s) – only those of %d × %d, "
                                          "the size most of them have, are stacked."),
                                list, commonW, commonH);
    }
    const int32_t listed = int32_t(FInfos.size());
    std::string s;
    if (FKind == 0) {
        int32_t n[kColorChannels] = {0, 0, 0, 0};
        // The clamp keeps an unexpected channel number from indexing outside the array of four.
        for (const auto& f : FInfos)
            if (used(f)) ++n[std::clamp(f.Channel, 0, kColorChannels - 1)];
        s = fmt::sprintf(TranslatePlural("Into the stack %d of %d file:  L %d   R %d   G %d   B %d",
                                         "Into the stack %d of %d files:  L %d   R %d   G %d   B %d", listed),
                         usedCount, listed, n[ccL], n[ccR], n[ccG], n[ccB]) +
            unusableText;
        if (sharp)
            s += "\n" + fmt::sprintf(Translate("Sharpest: %s (%s, FWHM %.2f px)"),
                                     FileNameOnly(sharp->FileName),
                                     ChannelName(TColorChannel(sharp->Channel)), sharp->Fwhm);
        s += sizesLine;
        if (FSequences) {
            // The scarcest channel limits the number of sets: R 10, G 8, B 9 gives 8. L lowers it
            // only if present, so L 5 gives 5, while L 0 leaves 8 sets without L. It is an upper
            // limit because exposures are not compared here.
            int32_t m = std::min({n[ccR], n[ccG], n[ccB]});
            if (n[ccL] > 0 && n[ccL] <= m) m = n[ccL];
            if (m == 0)
                s += "\n" + Translate("By sequences: one of the channels R, G, B is missing.");
            else if (n[ccL] > 0)
                s += "\n" +
                     fmt::sprintf(Translate("By sequences: at most %d × L+R+G+B (same exposures), other "
                                            "frames are skipped."),
                                  m);
            else
                s += "\n" +
                     fmt::sprintf(Translate("By sequences: at most %d × R+G+B (same exposures), other frames "
                                            "are skipped."),
                                  m);
        }
    } else if (FKind == 1) {
        // Maps the lower-case key to the spelling met first and a count, so "Ha", "Ha" and "HA"
        // appear as one entry, "Ha 3". The map also fixes the order of the listing.
        std::map<std::string, std::pair<std::string, int32_t>> keys;
        for (const auto& f : FInfos)
            if (used(f)) {
                const std::string k = FilterKey(f);
                // When the key exists, emplace leaves the entry alone and returns it, so the first
                // spelling and the running count survive.
                auto& e = keys.emplace(AsciiLowerCase(k), std::make_pair(k, 0)).first->second;
                ++e.second;
            }
        s = IntoTheStackText(usedCount, listed) + unusableText;
        std::string list;
        for (const auto& [lower, e] : keys)
            list += (list.empty() ? "" : ",  ") +
                    fmt::sprintf("%s %d", e.first.empty() ? Translate("no filter") : e.first, e.second);
        if (!list.empty()) s += ":  " + list;
        if (keys.size() > 1)
            s += "\n" +
                 Translate("Note: different filters are stacked into one stack – uncheck the frames that do "
                           "not belong there.");
        s += sizesLine;
        if (sharp)
            s += "\n" + fmt::sprintf(Translate("Sharpest (reference): %s (FWHM %.2f px)"),
                                     FileNameOnly(sharp->FileName), sharp->Fwhm);
    } else {
        int32_t total = 0;
        std::set<std::pair<int32_t, int32_t>> sizes;
        for (const auto& f : FInfos)
            if (used(f)) {
                // A file without a frame count stands for one frame: counts of 1000, 0 and 500
                // give 1501.
                total += std::max(f.Frames, 1);
                sizes.insert({f.Width, f.Height});
            }
        // The percentage is applied to the frames of all files together, not file by file. The
        // test avoids asking for a share of zero frames when nothing is ticked.
        const int32_t kept = total > 0 ? PlanetKeepCount(FKeepPct, total) : 0;
        // Three counts, each with its own noun: one counted part per count.
        s = IntoTheStackText(usedCount, listed) +
            fmt::sprintf(TranslatePlural(", %d frame in total", ", %d frames in total", total), total) +
            fmt::sprintf(TranslatePlural("; the best %d %% ≈ %d frame will be stacked",
                                         "; the best %d %% ≈ %d frames will be stacked", kept),
                         FKeepPct, kept) +
            unusableText;
        if (sizes.size() > 1) {
            std::string list;
            for (const auto& [w, h] : sizes)
                list += (list.empty() ? "" : ", ") + fmt::sprintf("%d × %d", w, h);
            s += "\n" + Translate("The files have different sizes (") + list +
                 Translate(") – all are stacked; the ROI border a frame does not cover is averaged from the "
                           "others.");
        }
        s += "\n" +
             Translate("Quality is measured on all frames while stacking; Best per AP is taken from the "
                       "Planets section, sharpening and colors from the Enhance tab.");
    }
    FSummary = s;
}
