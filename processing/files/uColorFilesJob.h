// The worker behind the stack-from-files dialog. One job loads and measures a batch of files, or
// builds the dialog's own dark and flat masters and stacks the ticked files, and then ends. The
// dialog polls it through the locked getters; the job never calls into the user interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/uColorFiles.h"
#include "planet/uPlanetStack.h"
#include "stack/uColorStack.h"
#include "uCalibration.h"
#include "uWorkerThread.h"

class TColorFilesJob : public TWorkerThread {
public:
    // The load phase: one record per name with only FileName set until it is measured.
    static std::unique_ptr<TColorFilesJob> CreateMeasure(const std::vector<std::string>& FileNames,
                                                         int32_t MinStars, int32_t Mode);
    // The stack phase of modes 0 (colour) and 1 (mono); the job takes over Calibration.
    static std::unique_ptr<TColorFilesJob> CreateStack(const TColorFileInfos& Infos,
                                                       const TLiveStackSettings& Settings,
                                                       const TColorStackOptions& Options, bool BySequences,
                                                       std::unique_ptr<TCalibration> Calibration,
                                                       const std::vector<std::string>& Darks,
                                                       const std::vector<std::string>& Flats, int32_t Mode);
    // The stack phase of the planetary mode (2).
    static std::unique_ptr<TColorFilesJob> CreatePlanetStack(const TColorFileInfos& Infos,
                                                             const TPlanetStackSettings& PlanetSettings,
                                                             std::unique_ptr<TCalibration> Calibration,
                                                             const std::vector<std::string>& Darks,
                                                             const std::vector<std::string>& Flats);
    // Stops the work at the next file and waits for the thread.
    ~TColorFilesJob() override;

    void RequestStop();
    bool IsCancelled();
    bool IsFinished();
    void GetProgress(int32_t& Done, int32_t& Total, std::string& Text);
    int32_t GetMeasuredCount();
    TColorFileInfo GetInfo(int32_t Index);
    // Appends the published log lines to List and empties the job's list.
    void TakeLog(std::vector<std::string>& List);
    // True only when finished with success and a result at least one pixel wide.
    bool TakeResult(TQXFrame& Frame);

    // Read once the job has finished (FilterText) or at any time (Phase, Mode).
    int32_t Phase() const { return FPhase; }
    int32_t Mode() const { return FMode; }
    const std::string& FilterText() const { return FFilterText; }
    const TFileStackTotals& Totals() const { return FTotals; }

    // Thread side: publishes the pending lines, stores the progress, false once stopped.
    bool ReportProgress(int32_t Done, int32_t Total, const std::string& Text);

protected:
    void Execute() override;

private:
    TColorFilesJob(int32_t Phase, int32_t Mode);
    // The inputs every stack phase has; then the thread starts.
    void StartStack(const TColorFileInfos& Infos, std::unique_ptr<TCalibration> Calibration,
                    const std::vector<std::string>& Darks, const std::vector<std::string>& Flats);
    void RunLoad();
    void RunStack();
    bool LoadMasters();
    void Publish();

    std::mutex FLock; // everything the dialog reads
    const int32_t FPhase;
    const int32_t FMode;
    TColorFileInfos FInfos;
    int32_t FMeasuredCount = 0;
    int32_t FMinStars = 8;
    TLiveStackSettings FSettings;
    TColorStackOptions FOptions;
    bool FBySequences = false;
    TPlanetStackSettings FPlanetSettings;
    std::string FFilterText;
    TFileStackTotals FTotals;
    std::unique_ptr<TCalibration> FCalibration;
    std::vector<std::string> FDarks, FFlats;
    TQXFrame FResultFrame;
    std::vector<std::string> FLog;
    std::vector<std::string> FPendingLog; // the thread's own
    int32_t FProgress = 0, FTotal = 0;
    std::string FProgressText;
    std::atomic<bool> FCancelled{false};
    bool FFinished = false;
    bool FSuccess = false;
};
