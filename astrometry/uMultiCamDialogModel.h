// The multi-camera dialog without its widgets: the values of its controls, their settings,
// Start and Stop, the control states, and the run's log lines handed to the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uMultiCam.h"
#include "uWorkerThread.h"

class TMultiCamDialogModel;

// Runs one sequence on its own thread; its last act tells the dialog that the run ended.
class TMultiCamThread : public TWorkerThread {
public:
    TMultiCamDialogModel* const Dialog;
    const std::shared_ptr<TMultiCamRun> Run;
    TMultiCamResult Result;

    TMultiCamThread(TMultiCamDialogModel* ADialog, std::shared_ptr<TMultiCamRun> ARun);
    ~TMultiCamThread() override;

protected:
    void Execute() override;
};

struct TMultiCamControlStates {
    bool StartEnabled = true;
    bool StopEnabled = false;
    bool CloseEnabled = true;
    bool InputsEnabled = true; // exposure, count, dark, folder, browse, prefix, object
    bool CamerasReadOnly = false;
};

class TMultiCamDialogModel {
public:
    static constexpr const char* kSection = "MultiCam";
    static constexpr const char* kDefaultCameras = "A=127.0.0.1:11111/0;B=127.0.0.1:11111/1";
    static constexpr double kMaxExposure = 3600;
    static constexpr int32_t kMinCount = 1;
    static constexpr int32_t kMaxCount = 10000;

    // The controls' values; the view copies them in before Start and out after loading.
    std::string Cameras; // lines of the camera list
    double Exposure = 1;
    int32_t Count = 10;
    bool Dark = false;
    std::string Folder;
    std::string Prefix = "multi";
    std::string Target;

    // memLog as lines; OnAppend is told of every line added (GUI thread).
    std::vector<std::string> LogLines;
    std::function<void(const std::string&)> OnAppend;
    // Called on the run's thread: the view queues FlushLog, respectively RunFinished, to the GUI
    // thread without waiting. Without them the owner calls those itself.
    std::function<void()> QueueFlushLog;
    std::function<void()> QueueRunFinished;
    // Lets tests prepare the run (its clock) before it starts.
    std::function<void(TMultiCamRun&)> PrepareRun;
    // The control states changed (Start, RunFinished).
    std::function<void()> OnStateChanged;

    TMultiCamDialogModel(const std::string& SettingsFile, const std::string& AFolder);
    // A run still under way is stopped and waited for.
    ~TMultiCamDialogModel();
    TMultiCamDialogModel(const TMultiCamDialogModel&) = delete;
    TMultiCamDialogModel& operator=(const TMultiCamDialogModel&) = delete;

    void LoadSettings();
    void SaveSettings();
    // The values held to what the spin edits accept.
    void Clamp();

    void StartClick();
    void StopClick();
    // True when the dialog may close (no run); then the settings are written.
    bool FormCloseQuery();
    // GUI thread: moves the pending lines of the run into the log.
    void FlushLog();
    // GUI thread: the run's thread has ended.
    void RunFinished();

    bool Running() const { return RunThread != nullptr; }
    TMultiCamControlStates States() const;
    const std::string& SettingsFile() const { return FSettingsFile; }
    // The last run's result (after RunFinished).
    const TMultiCamResult& LastResult() const { return FLastResult; }

    // Called by the run's thread.
    void RunLog(const std::string& Text);
    void ThreadEnded();

private:
    std::string FSettingsFile;
    std::unique_ptr<TMultiCamThread> RunThread;
    std::shared_ptr<TMultiCamRun> RunState;
    std::mutex FPendingLock;
    std::vector<std::string> PendingLog;
    TMultiCamResult FLastResult;
    void Append(const std::string& Line);
};
