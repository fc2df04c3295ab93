/*
 * Carries out one pass over a list of files on its own thread: either measuring each file or
 * stacking them all. The create functions fill the fields and then start the thread; the owner
 * polls progress, log and rows, and fetches the frame once the job is finished. What both threads
 * touch is exchanged under FLock, while log lines first gather in FPendingLog, which the worker
 * fills without locking and Publish hands over. A stop is a flag that takes effect at the next
 * progress report.
 */
#include "files/uColorFilesJob.h"

#include <exception>

#include "files/uFileStacking.h"
#include "planet/uPlanetFiles.h"
#include "uTranslate.h"

// Phase 0 measures and phase 1 stacks. Mode 2 is planetary, mode 1 mono, and any other value
// colour.
TColorFilesJob::TColorFilesJob(int32_t Phase, int32_t Mode)
    : TWorkerThread(4194304), FPhase(Phase), FMode(Mode) {}

std::unique_ptr<TColorFilesJob> TColorFilesJob::CreateMeasure(const std::vector<std::string>& FileNames,
                                                              int32_t MinStars, int32_t Mode) {
    std::unique_ptr<TColorFilesJob> job(new TColorFilesJob(0, Mode));
    job->FMinStars = MinStars;
    job->FInfos.resize(FileNames.size());
    // The names are entered before the start, so GetInfo can show every row by name while its
    // measurement is still to come.
    for (size_t i = 0; i < FileNames.size(); ++i)
        job->FInfos[i].FileName = FileNames[i];
    job->Start();
    return job;
}

std::unique_ptr<TColorFilesJob>
TColorFilesJob::CreateStack(const TColorFileInfos& Infos, const TLiveStackSettings& Settings,
                            const TColorStackOptions& Options, bool BySequences,
                            std::unique_ptr<TCalibration> Calibration, const std::vector<std::string>& Darks,
                            const std::vector<std::string>& Flats, int32_t Mode) {
    std::unique_ptr<TColorFilesJob> job(new TColorFilesJob(1, Mode));
    // The options have to be stored before StartStack, which starts the thread; RunStack reads
    // them without the lock.
    job->FSettings = Settings;
    job->FOptions = Options;
    job->FBySequences = BySequences;
    job->StartStack(Infos, std::move(Calibration), Darks, Flats);
    return job;
}

std::unique_ptr<TColorFilesJob> TColorFilesJob::CreatePlanetStack(const TColorFileInfos& Infos,
                                                                  const TPlanetStackSettings& PlanetSettings,
                                                                  std::unique_ptr<TCalibration> Calibration,
                                                                  const std::vector<std::string>& Darks,
                                                                  const std::vector<std::string>& Flats) {
    // Mode 2 makes RunStack use FPlanetSettings; the live-stack settings and options keep their
    // defaults and are not read.
    std::unique_ptr<TColorFilesJob> job(new TColorFilesJob(1, 2));
    job->FPlanetSettings = PlanetSettings;
    job->StartStack(Infos, std::move(Calibration), Darks, Flats);
    return job;
}

void TColorFilesJob::StartStack(const TColorFileInfos& Infos, std::unique_ptr<TCalibration> Calibration,
                                const std::vector<std::string>& Darks,
                                const std::vector<std::string>& Flats) {
    FInfos = Infos;
    FCalibration = std::move(Calibration);
    FDarks = Darks;
    FFlats = Flats;
    // Start comes last because the worker begins with the dark and flat lists and the calibration
    // at once.
    Start();
}

TColorFilesJob::~TColorFilesJob() {
    // Raising the flag first keeps the wait short: it lasts until the worker's next progress
    // report, not until the whole list is done. The wait is needed because the worker uses this
    // object's fields.
    FCancelled.store(true);
    WaitFor();
}

void TColorFilesJob::RequestStop() {
    FCancelled.store(true);
}

bool TColorFilesJob::IsCancelled() {
    return FCancelled.load();
}

bool TColorFilesJob::IsFinished() {
    std::lock_guard<std::mutex> lock(FLock);
    return FFinished;
}

void TColorFilesJob::GetProgress(int32_t& Done, int32_t& Total, std::string& Text) {
    std::lock_guard<std::mutex> lock(FLock);
    Done = FProgress;
    Total = FTotal;
    Text = std::string(FProgressText.data(), FProgressText.size());
}

int32_t TColorFilesJob::GetMeasuredCount() {
    std::lock_guard<std::mutex> lock(FLock);
    return FMeasuredCount;
}

// An index out of range gives an empty record. While measuring, rows from GetMeasuredCount on hold
// only their file name.
TColorFileInfo TColorFilesJob::GetInfo(int32_t Index) {
    std::lock_guard<std::mutex> lock(FLock);
    if (Index < 0 || size_t(Index) >= FInfos.size()) return {};
    return FInfos[size_t(Index)];
}

// Appends to List and empties the store, so each line is delivered once.
void TColorFilesJob::TakeLog(std::vector<std::string>& List) {
    std::lock_guard<std::mutex> lock(FLock);
    List.insert(List.end(), FLog.begin(), FLog.end());
    FLog.clear();
}

bool TColorFilesJob::TakeResult(TQXFrame& Frame) {
    std::lock_guard<std::mutex> lock(FLock);
    // A measuring job also finishes with success but has no frame, which the width check catches.
    if (!FFinished || !FSuccess || FResultFrame.Width <= 0) return false;
    Frame.Assign(FResultFrame);
    return true;
}

void TColorFilesJob::Publish() {
    if (FPendingLog.empty()) return;
    std::lock_guard<std::mutex> lock(FLock);
    FLog.insert(FLog.end(), FPendingLog.begin(), FPendingLog.end());
    FPendingLog.clear();
}

bool TColorFilesJob::ReportProgress(int32_t Done, int32_t Total, const std::string& Text) {
    // Publish has to come before the lock below: it takes FLock itself, and locking a std::mutex
    // twice in one thread is not allowed.
    Publish();
    std::lock_guard<std::mutex> lock(FLock);
    FProgress = Done;
    FTotal = Total;
    FProgressText = Text;
    return !FCancelled.load();
}

// Exceptions end here as a log line and an unsuccessful job. The last block sets the success flag
// and FFinished under one lock, so whoever sees the job finished also sees its outcome and, thanks
// to the Publish before it, the complete log.
void TColorFilesJob::Execute() {
    bool success = false;
    try {
        if (FPhase == 0) {
            RunLoad();
            success = true; // also after a stop: the rows measured so far are good
        } else {
            RunStack();
            std::lock_guard<std::mutex> lock(FLock);
            success = FSuccess;
        }
    } catch (const std::exception& e) {
        FPendingLog.push_back(Translate("Stack from files: ") + e.what());
    }
    Publish();
    std::lock_guard<std::mutex> lock(FLock);
    FSuccess = success;
    // Progress jumps to the total after a stop or failure as well, so a full count does not mean
    // success.
    FProgress = FTotal;
    FProgressText.clear();
    FFinished = true;
}

// The lock is held only to copy a name and to store a record; the slow reading happens between the
// two, so the owner's polling is not held up by it.
void TColorFilesJob::RunLoad() {
    int32_t count;
    {
        std::lock_guard<std::mutex> lock(FLock);
        count = int32_t(FInfos.size());
    }
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(FLock);
            name = FInfos[size_t(i)].FileName;
        }
        // i counts the files already done, so the first report is 0. A stop leaves the remaining
        // rows unmeasured.
        if (!ReportProgress(i, count, name)) break;
        TColorFileInfo info;
        if (FMode == 2) {
            // Caught for each file, so that one unreadable file becomes a row with a Note and does
            // not end the run. ReadColorFileInfo in the other branch does this itself.
            try {
                ReadPlanetFileInfo(info, name);
            } catch (const std::exception& e) {
                info = TColorFileInfo{};
                info.FileName = name;
                info.Note = e.what();
            }
        } else {
            ReadColorFileInfo(info, name, true, FMinStars, FMode == 1);
        }
        std::lock_guard<std::mutex> lock(FLock);
        FInfos[size_t(i)] = std::move(info);
        // Raised under the same lock that stores the row, so every row below the count is
        // complete.
        FMeasuredCount = i + 1;
    }
}

void TColorFilesJob::RunStack() {
    if (!LoadMasters()) {
        FPendingLog.push_back(Translate("Interrupted while loading dark / flat."));
        return;
    }
    const auto progress = [this](int32_t Done, int32_t Total, const std::string& File) {
        return ReportProgress(Done, Total, File);
    };
    // The result is built outside the lock and moved in once complete, so TakeResult never sees
    // half a frame.
    TQXFrame result;
    bool ok;
    std::string filterText;
    TFileStackTotals totals;
    if (FMode == 2)
        ok = PlanetStackFromFiles(FInfos, FPlanetSettings, result, FPendingLog, progress, FCalibration.get(),
                                  &totals);
    else if (FMode == 1)
        ok = MonoStackFromFiles(FInfos, FSettings, result, FPendingLog, filterText, progress,
                                FCalibration.get(), &totals);
    else
        ok = ColorStackFromFiles(FInfos, FSettings, FOptions, FBySequences, result, FPendingLog, progress,
                                 FCalibration.get(), &totals);
    if (FCalibration) {
        const std::string text = FCalibration->Describe();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            // Empty pieces are dropped, which also handles "\r\n": "a\r\nb" gives "a" and "b"
            // without a blank line between.
            if (end > start) FPendingLog.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    std::lock_guard<std::mutex> lock(FLock);
    FFilterText = filterText;
    FTotals = totals;
    FResultFrame.Swap(result);
    FSuccess = ok;
}

// Returns true when stacking may go on, also when there is nothing to load. The masters are added
// to the calibration handed over at creation, or to a new one. A file that cannot be read raises
// through to Execute and ends the job.
bool TColorFilesJob::LoadMasters() {
    if (FDarks.empty() && FFlats.empty()) return true;
    if (!FCalibration) FCalibration = std::make_unique<TCalibration>();
    const auto progress = [this](int32_t Done, int32_t Total, const std::string& File) {
        return ReportProgress(Done, Total, File);
    };
    TQXFrame master;
    if (!FDarks.empty()) {
        // The list is not empty, so BuildMaster returns false only when the progress report did,
        // which means the stop flag is set and the result here is false.
        if (!BuildMaster(FDarks, Translate("Dark"), master, FPendingLog, progress)) return !FCancelled.load();
        FCalibration->SetDark(&master, FileNameOnly(FDarks[0]));
        FCalibration->SetDarkEnabled(true);
    }
    if (!FFlats.empty()) {
        if (!BuildMaster(FFlats, Translate("Flat"), master, FPendingLog, progress)) return !FCancelled.load();
        FCalibration->SetFlat(&master, FileNameOnly(FFlats[0]));
        FCalibration->SetFlatEnabled(true);
    }
    return true;
}
