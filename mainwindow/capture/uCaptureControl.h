// The Capture section of the window without widgets: the capture settings typed by the user,
// the start and stop of a capture session with its progress line, the snapshot, and the settings
// builder that the masters, the stacks and the sequencer reuse. The window's services come
// through TCaptureHost, the section's widgets through TCaptureView.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uCameraLink.h"
#include "uCaptureSession.h"
#include "uMainSeams.h"
#include "uMainView.h"

class TCalibration;

// The part of a path after its last '/' or backslash.
inline std::string CaptureFileNameOnly(const std::string& Path) {
    const size_t p = Path.find_last_of("/\\");
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// What the capture and masters controls need of the window.
class TCaptureHost {
public:
    virtual ~TCaptureHost() = default;
    virtual TCameraLink* CameraLink() = 0; // null without a camera worker
    virtual bool CameraConnected() = 0;
    // The latest camera frame when one has been shown, else null.
    virtual const TQXFrame* LatestFrame() = 0;
    virtual TCalibration* Calibration() = 0;
    virtual void Log(const std::string& Text) = 0;
    virtual void UpdateCameraUI() = 0;
    virtual int MessageDlg(const std::string& Caption, const std::string& Text, TMainDlgType Type,
                           TMainDlgButtons Buttons) = 0;
    // A question with OK and Cancel; true for OK.
    virtual bool ConfirmOkCancel(const std::string& Caption, const std::string& Text) = 0;
    virtual void SetHourglass(bool On) = 0;
    virtual std::string SettingsFile() = 0;
    virtual bool IsSequenceRunning() = 0;
    // Why a master cannot be built now besides a capture or a sequence (stacker, sensor
    // analysis), or empty.
    virtual std::string OtherJobRunning() = 0;
    // The focal-length field as a whole number.
    virtual int32_t FocalLength() = 0;
    // The filter panel's current filter (empty while moving or not connected).
    virtual std::string CurrentFilter() = 0;
    virtual bool FocuserSnapshot(TFocuserStatus& Status) = 0;
    virtual TMountPanelLink* Mount() = 0;
    // The folder dialog; empty on cancel.
    virtual std::string ChooseFolder(const std::string& Title, const std::string& Start) = 0;
    // The open dialog; empty on cancel.
    virtual std::string ChooseOpenFile(const std::string& Title, const std::string& Filter,
                                       const std::string& InitialDir) = 0;
};

// The values of the section's fields, kept here and set by the view as the user types.
struct TCaptureFields {
    std::string Target;
    int32_t FormatIndex = 0; // "FITS (sequence)", "SER (video)"
    int32_t LimitIndex = 1;  // "no limit", "frame count", "time [s]"; -1 no selection
    double LimitValue = 100; // 1..1000000
    std::string Folder;
    std::string SubTemplate;
    std::string FileTemplate;
};

// What the section shows.
struct TCaptureFaces {
    std::string Status;
    int32_t Progress = 0; // 0..1000
    bool FieldsEnabled = true;
    bool LimitEnabled = true;
    int32_t LimitDecimals = 0;
    bool StartEnabled = false;
    std::string StartCaption;
    bool operator==(const TCaptureFaces&) const = default;
};

class TCaptureView {
public:
    virtual ~TCaptureView() = default;
    virtual void ShowCapture(const TCaptureFaces& Faces) = 0;
    // The folder field's text after the folder dialog.
    virtual void SetFolderText(const std::string& Text) = 0;
};

class TMastersControl;

// The two fields that name the capture's object: the toolbar's object field and the Capture
// section's target field.
enum TObjectField : int32_t { ofToolbar = 0, ofTarget = 1 };

class TCaptureControl : public TCaptureSeam {
public:
    explicit TCaptureControl(TCaptureHost& Host);
    ~TCaptureControl() override;

    TCaptureFields Fields;
    TCaptureView* View = nullptr;       // the section's widgets, once built
    TMastersControl* Masters = nullptr; // the masters of the Tools page

    // ---- the seam of the window's timer and camera ----
    bool IsCapturing() override { return FCapture != nullptr; }
    void StopCapture() override;
    void RefreshMeta() override;
    void UpdateProgress() override;
    bool MasterComplete() override;
    void FinishMaster() override;
    void UpdateCalibrationStatus() override;
    int32_t LimitIndex() override { return Fields.LimitIndex; }
    void TakeCaptureFolder(const std::string& Folder) override;

    // ---- the section's events ----
    void CaptureClick();
    void StartCapture();
    void LimitChange();
    void BrowseFolderClick();
    void SaveCaptureFolder();
    void SnapshotClick();
    void BuildCaptureSettings(TCaptureSettings& S);
    // Writes a text into one of the object fields; set by the window once both fields exist.
    std::function<void(TObjectField Field, const std::string& Text)> SetObjectFieldText;
    // A change of either object field: its text is copied into the other one. Nothing happens
    // while a field is missing or during the copy itself, so that the copy does not echo back.
    void ObjectEditChange(TObjectField Sender, const std::string& Text);
    // The controls' enabled states and captions after a change of camera, sequence or session.
    void RefreshFaces();
    const TCaptureFaces& Faces() const { return FFaces; }
    // A stop was asked for and the writer still drains the queue.
    bool Stopping() const { return FStopping; }
    // Waits for a draining session (the window's end), showing its progress.
    void WaitForDrain();
    TCaptureSession* Session() { return FCapture.get(); }

    static constexpr const char* kDefaultFileTemplate = "{target}_{yymmdd}_{hhmm}";

private:
    void FinishStop();
    void Show();

    TCaptureHost& FHost;
    std::unique_ptr<TCaptureSession> FCapture;
    bool FStopping = false;
    TCaptureFaces FFaces;
    bool FCopyingObject = false;
};
