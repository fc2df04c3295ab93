// A capture host and camera link for the capture and masters controls without a window: the
// link hands frames to its sinks as the camera worker does (calibration first, the last sink
// registered first, a sink answering false removed).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "uCalibration.h"
#include "capture/uCaptureControl.h"
#include "capture/uMastersControl.h"

// Two in-memory fakes let capture code run without a camera thread or a window. A test sets their
// public fields to choose what the getters answer, then reads back what the code under test
// changed, such as the sinks, the calibrator, the running flag, the log lines and the dialogs.
// Frames reach the sinks only when a test calls Deliver, on the test's own thread, so nothing is
// locked. The link, frame, sink, calibrator and mount pointers are borrowed, so their objects must
// stay alive while the fakes use them.
class TSinkLink : public TCameraLink {
public:
    bool Running = false;
    TCameraSnapshot Snapshot;
    std::vector<TFrameSink*> Sinks;
    TFrameCalibrator* Calib = nullptr;

    void Deliver(TQXFrame& F) {
        if (Calib) Calib->Apply(F);
        // Testing i before the decrement keeps the unsigned index from wrapping when the list is
        // empty. Going downwards also makes the erase harmless to the walk: with three sinks, if
        // sink 1 answers false, sink 2 moves into its place but has already had the frame, and
        // sink 0 comes next.
        for (size_t i = Sinks.size(); i-- > 0;)
            if (!Sinks[i]->Consume(F)) Sinks.erase(Sinks.begin() + std::ptrdiff_t(i));
    }
    bool IsRunning() override { return Running; }
    double FrameRate() override { return 0; }
    int64_t FrameCount() override { return 0; }
    TCameraPhase GetPhase() override { return cpIdle; }
    double ExposureProgress() override { return 0; }
    double WaitingSeconds() override { return 0; }
    void GetCoolerStatus(TCoolerStatus& S) override { S = TCoolerStatus(); }
    TCoolerRampMode GetCoolerRamp(double& T) override {
        T = 0;
        return crIdle;
    }
    TWorkerState GetState() override { return wsConnected; }
    void SetRunning(bool On) override { Running = On; }
    void SetFrameBudget(int32_t) override {}
    void DrainLog(std::vector<std::string>&) override {}
    // Leaves the caller's frame untouched; a test that needs the newest frame sets Frame in the
    // host instead.
    bool TakeLatestFrame(TQXFrame&) override { return false; }
    void QueueInt(int32_t, int32_t) override {}
    void QueueFloat(int32_t, double) override {}
    void QueueBool(int32_t, bool) override {}
    void QueueRoi(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void SetCoolerRamp(double, bool) override {}
    void AddSink(TFrameSink* S) override { Sinks.push_back(S); }
    // Removes each occurrence of the pointer and does nothing if it is absent. AddSink accepts
    // duplicates, so a sink added twice gets a frame twice until it is removed.
    void RemoveSink(TFrameSink* S) override {
        Sinks.erase(std::remove(Sinks.begin(), Sinks.end(), S), Sinks.end());
    }
    void SetCalibration(TFrameCalibrator* C) override { Calib = C; }
    TCameraSnapshot GetCameraSnapshot() override { return Snapshot; }
    bool StopAndWait() override { return true; }
    void Release() override {}
};

struct TDialogRecord {
    std::string Caption, Text;
    TMainDlgType Type;
};

class TFakeCaptureHost : public TCaptureHost {
public:
    TCameraLink* Link = nullptr;
    bool Connected = true;
    const TQXFrame* Frame = nullptr;
    TCalibration Cal;
    std::vector<std::string> LogLines;
    std::vector<TDialogRecord> Dialogs;
    bool ConfirmAnswer = true;
    int Confirms = 0;
    int CameraUiCalls = 0;
    // Balance of hourglass calls: 0 after matched on and off calls, above 0 if one was left on,
    // negative after an extra off.
    int Hourglass = 0;
    std::string Settings;
    bool Sequence = false;
    std::string OtherJob;
    int32_t Focal = 0;
    std::string Filter;
    bool HasFocuser = false;
    TFocuserStatus Focuser;
    TMountPanelLink* MountLink = nullptr;
    std::string FolderAnswer, FileAnswer, LastOpenDir;

    TCameraLink* CameraLink() override { return Link; }
    bool CameraConnected() override { return Connected; }
    const TQXFrame* LatestFrame() override { return Frame; }
    // Hands out the address of the member, so changes made by the code under test stay visible in
    // Cal.
    TCalibration* Calibration() override { return &Cal; }
    void Log(const std::string& Text) override { LogLines.push_back(Text); }
    void UpdateCameraUI() override { ++CameraUiCalls; }
    int MessageDlg(const std::string& C, const std::string& T, TMainDlgType Type, TMainDlgButtons) override {
        Dialogs.push_back({C, T, Type});
        return mdrOK;
    }
    // Goes into both Confirms and Dialogs, so Dialogs.size() minus Confirms is the number of plain
    // messages.
    bool ConfirmOkCancel(const std::string& C, const std::string& T) override {
        ++Confirms;
        Dialogs.push_back({C, T, mdtConfirmation});
        return ConfirmAnswer;
    }
    void SetHourglass(bool On) override { Hourglass += On ? 1 : -1; }
    std::string SettingsFile() override { return Settings; }
    bool IsSequenceRunning() override { return Sequence; }
    std::string OtherJobRunning() override { return OtherJob; }
    int32_t FocalLength() override { return Focal; }
    std::string CurrentFilter() override { return Filter; }
    // The status is copied even when the answer is false, so a caller must go by the result and
    // not by S.
    bool FocuserSnapshot(TFocuserStatus& S) override {
        S = Focuser;
        return HasFocuser;
    }
    TMountPanelLink* Mount() override { return MountLink; }
    std::string ChooseFolder(const std::string&, const std::string&) override { return FolderAnswer; }
    std::string ChooseOpenFile(const std::string&, const std::string&, const std::string& Dir) override {
        LastOpenDir = Dir;
        return FileAnswer;
    }
};
