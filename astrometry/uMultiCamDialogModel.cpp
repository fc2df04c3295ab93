/*
 * Runs the synchronized sequence for a dialog without touching widgets: it keeps the inputs and
 * their settings, starts one TMultiCamThread per run and passes its log and result back. RunLog
 * and ThreadEnded are called on the run's thread and only store text under a lock or call a Queue
 * hook; FlushLog and RunFinished do the rest on the dialog's side. RunState is set from StartClick
 * until RunFinished and blocks a second start and closing.
 */
#include "uMultiCamDialogModel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "uCameraWorker.h"
#include "uIniFiles.h"
#include "uTranslate.h"

// The log handler is set before the thread starts, so the first line is not lost. It holds a plain
// pointer, so the dialog must outlive the thread.
TMultiCamThread::TMultiCamThread(TMultiCamDialogModel* ADialog, std::shared_ptr<TMultiCamRun> ARun)
    : TWorkerThread(kDefaultStackSize), Dialog(ADialog), Run(std::move(ARun)) {
    Run->OnLog = [d = Dialog](const std::string& Text) { d->RunLog(Text); };
    Start();
}

TMultiCamThread::~TMultiCamThread() {
    WaitFor();
}

// Result is complete before ThreadEnded announces it; an exception becomes a result with Ok false.
void TMultiCamThread::Execute() {
    try {
        Result = RunMultiCamSequence(Run);
    } catch (const std::exception& e) {
        Result = TMultiCamResult();
        Result.Error = e.what();
    }
    Dialog->ThreadEnded();
}

TMultiCamDialogModel::TMultiCamDialogModel(const std::string& SettingsFile, const std::string& AFolder)
    : Folder(AFolder), FSettingsFile(SettingsFile) {
    LoadSettings();
}

// Without the stop request the wait would last for the rest of the sequence.
TMultiCamDialogModel::~TMultiCamDialogModel() {
    if (RunState) RunState->RequestStop();
    RunThread.reset(); // waits for the thread
    RunState.reset();
}

namespace {

// Makes the one-line form for the ini file, without blank lines: two cameras on separate lines
// become "a=h1;b=h2". LoadSettings turns the semicolons back into line ends.
std::string JoinCameraLines(const std::string& Text) {
    std::string t = Text;
    std::replace(t.begin(), t.end(), ';', '\n');
    std::istringstream in(t);
    std::string line, out;
    while (std::getline(in, line)) {
        line = TrimText(line);
        if (line.empty()) continue;
        if (!out.empty()) out += ';';
        out += line;
    }
    return out;
}

} // namespace

void TMultiCamDialogModel::Clamp() {
    // Must come first, since std::clamp lets a NaN through. Infinity also becomes 1, not the
    // maximum.
    if (!std::isfinite(Exposure)) Exposure = 1;
    Exposure = std::clamp(Exposure, 0.0, kMaxExposure);
    Count = std::clamp(Count, kMinCount, kMaxCount);
}

// Without a file name, or when the file cannot be opened, the present values stay.
void TMultiCamDialogModel::LoadSettings() {
    if (FSettingsFile.empty()) return;
    std::unique_ptr<TQxMemIniFile> file;
    try {
        file = std::make_unique<TQxMemIniFile>(FSettingsFile);
    } catch (const std::exception& e) {
        Append(e.what());
        return;
    }
    TQxMemIniFile& ini = *file;
    Cameras = ini.ReadString(kSection, "Cameras", kDefaultCameras);
    std::replace(Cameras.begin(), Cameras.end(), ';', '\n');
    Exposure = ini.ReadFloat(kSection, "Exposure", 1);
    Count = ini.ReadInteger(kSection, "Count", 10);
    Dark = ini.ReadBool(kSection, "Dark", false);
    Folder = ini.ReadString(kSection, "Folder", Folder);
    Prefix = ini.ReadString(kSection, "Prefix", "multi");
    Target = ini.ReadString(kSection, "Target", "");
    Clamp();
}

// A failure is only logged, so it keeps neither a run from starting nor the dialog from closing.
void TMultiCamDialogModel::SaveSettings() {
    if (FSettingsFile.empty()) return;
    try {
        TQxMemIniFile ini(FSettingsFile);
        ini.WriteString(kSection, "Cameras", JoinCameraLines(Cameras));
        ini.WriteFloat(kSection, "Exposure", Exposure);
        ini.WriteInteger(kSection, "Count", Count);
        ini.WriteBool(kSection, "Dark", Dark);
        ini.WriteString(kSection, "Folder", Folder);
        ini.WriteString(kSection, "Prefix", Prefix);
        ini.WriteString(kSection, "Target", Target);
        ini.UpdateFile();
    } catch (const std::exception& e) {
        Append(e.what());
    }
}

// LogLines has no lock; text from the run's thread has to come through RunLog and FlushLog.
void TMultiCamDialogModel::Append(const std::string& Line) {
    LogLines.push_back(Line);
    if (OnAppend) OnAppend(Line);
}

TMultiCamControlStates TMultiCamDialogModel::States() const {
    const bool run = Running();
    TMultiCamControlStates s;
    s.StartEnabled = s.CloseEnabled = s.InputsEnabled = !run;
    s.StopEnabled = s.CamerasReadOnly = run;
    return s;
}

void TMultiCamDialogModel::StartClick() {
    if (RunState) return;
    TMultiCamSpecs specs;
    std::string err;
    if (!ParseMultiCamSpecs(Cameras, specs, err)) {
        Append(Translate("Cameras:") + " " + err);
        return;
    }
    if (TrimText(Folder).empty()) {
        Append(Translate("Choose the common folder of the frames."));
        return;
    }
    // Clamped before saving, so the file and the run get the same values.
    Clamp();
    SaveSettings();
    TMultiCamOptions o = DefaultMultiCamOptions();
    o.ExposureS = Exposure;
    o.Count = Count;
    o.Light = !Dark;
    o.Folder = TrimText(Folder);
    o.Prefix = TrimText(Prefix).empty() ? "multi" : TrimText(Prefix);
    o.Target = TrimText(Target);
    // The image wait grows with the exposure: 30 s gives 90 s, and RunFrames then allows 30 + 90 +
    // 60 = 180 s per frame.
    o.TimeoutS = 60 + o.ExposureS;
    RunState = std::make_shared<TMultiCamRun>(specs, o);
    // The hook can still change the run here, before a thread reads it.
    if (PrepareRun) PrepareRun(*RunState);
    const int cameras = int(specs.size());
    Append(fmt::sprintf(Translate("Synchronized sequence: %s, %s."),
                        fmt::sprintf(TranslatePlural("%d camera", "%d cameras", cameras), cameras),
                        fmt::sprintf(TranslatePlural("%d frame each", "%d frames each", o.Count), o.Count)));
    RunThread = std::make_unique<TMultiCamThread>(this, RunState);
    if (OnStateChanged) OnStateChanged();
}

// Only raises the flag; the thread ends by itself and RunFinished clears up.
void TMultiCamDialogModel::StopClick() {
    if (!RunState) return;
    RunState->RequestStop();
    Append(Translate("Stopping after the running exposure…"));
}

bool TMultiCamDialogModel::FormCloseQuery() {
    if (RunState) return false;
    SaveSettings();
    return true;
}

void TMultiCamDialogModel::RunLog(const std::string& Text) {
    {
        std::lock_guard<std::mutex> lock(FPendingLock);
        // Stamped here, so the line shows when it happened, not when it was displayed.
        PendingLog.push_back(LogTimeStamp() + " " + Text);
    }
    if (QueueFlushLog) QueueFlushLog();
}

// Still on the run's thread, so the hook must defer RunFinished: called directly, it would make
// the thread wait for itself.
void TMultiCamDialogModel::ThreadEnded() {
    if (QueueRunFinished) QueueRunFinished();
}

void TMultiCamDialogModel::FlushLog() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(FPendingLock);
        // Swapping keeps the lock short and lets Append run outside it, so the run is not held up
        // by the view.
        lines.swap(PendingLog);
    }
    for (const auto& l : lines)
        Append(l);
}

void TMultiCamDialogModel::RunFinished() {
    if (!RunThread) return;
    // The thread announces its end from inside Execute and may still be running. Result is copied
    // before the reset destroys it.
    RunThread->WaitFor();
    FLastResult = RunThread->Result;
    RunThread.reset();
    RunState.reset();
    // Shows the remaining run lines before the closing line below.
    FlushLog();
    if (OnStateChanged) OnStateChanged();
    if (FLastResult.Ok)
        Append(
            fmt::sprintf(TranslatePlural("Done: %d file, start spread at most %.1f ms.",
                                         "Done: %d files, start spread at most %.1f ms.", FLastResult.Files),
                         FLastResult.Files, FLastResult.MaxSpreadMs));
    else
        Append(Translate("Sequence ended:") + " " + FLastResult.Error);
}
