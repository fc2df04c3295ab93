// The "Live stack" section of the main window without widgets: the options as values, the start
// and stop of the running stacker (live, or colour from filters through its link), the stack
// view taken from the stacker on the window's timer and shown through the preview, the status
// text every 200 ms, and saving, exporting, solving and the state files of the stack. The
// window's services come through TLiveStackHost, the preview through TStackPreview, the
// section's widgets through TLiveStackView; the colour, enhancement and astrometry controls
// through the links of uStackLinks.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stack/uStackLinks.h"
#include "uCameraLink.h"
#include "uCaptureSession.h"
#include "uMainSeams.h"

// The values of the section's controls, kept here and set by the view as the user changes them.
struct TLiveStackFields {
    int32_t AlignIndex = 1;    // "shift", "shift + rotation", "off"; -1 no selection
    double FwhmFactor = 1.5;   // 0..20, 0 off
    int32_t MinStars = 8;      // 3..100
    bool Clip = true;          // "reject outliers"
    double ClipSigma = 3;      // 1.5..10
    bool Normalize = true;     // "match the reference"
    int32_t GradientIndex = 0; // "do not remove", "plane (linear)", "2nd ...", "3rd degree polynomial"
    int32_t WeightIndex = 0;   // "equal weight", "by noise", "by noise and FWHM"
    int32_t DrizzleIndex = 0;  // "off", "× 2"
    int32_t MaxShift = 0;      // 0..5000, 0 no check
    bool ColorFromFilters = false;
    bool ShowStack = false;
    bool PlanetMode = false; // "planet mode (no stars)" of the Planets section
};

// The stack settings of the fields; "shift" becomes shift and rotation with an alt-azimuth mount.
void StackSettingsFromFields(const TLiveStackFields& Fields, bool AltAzMount, TLiveStackSettings& Settings);

enum TStackerKind { skLive = 0, skColor = 1, skPlanet = 2 };
// Which stacker a start makes: planetary in planet mode, colour from filters only with a mono
// camera, else the live deep-sky stacker.
TStackerKind ChooseStacker(bool PlanetMode, bool ColorChecked, bool ColorCamera);

// The status text of a running live or colour stacker.
std::string LiveStackStatusText(const TStackStatus& Status, const TLiveStackSettings& Settings,
                                const TStackColorShifts& Shifts);
// "Color from files", "Mono stack from files", "Planetary stack from files".
std::string FileStackKindTitle(int32_t Kind);
// The kind word of file names: "LRGB", the filter followed by "_stack", "stack" or "planet".
std::string FileStackKindWord(int32_t Kind, const std::string& Filter);
// Replaces the extension of the file part of Path (or appends one).
std::string ForceExtension(const std::string& Path, const std::string& Extension);

// What the section shows.
struct TLiveStackFaces {
    std::string StartCaption;
    bool StartEnabled = false;
    bool ResetEnabled = false, SaveEnabled = false, ExportEnabled = false, SolveEnabled = false;
    bool StateEnabled = false, LoadEnabled = false;
    bool DrizzleEnabled = true;
    bool ColorEnabled = true;
    bool ChannelVisible = false;
    std::string ChannelText;
    std::string Status;
    // The toolbar's stack button.
    std::string ToolCaption, ToolHint;
    uint16_t ToolGlyph = 0;
    bool ToolEnabled = false;
    bool operator==(const TLiveStackFaces&) const = default;
};

class TLiveStackView {
public:
    virtual ~TLiveStackView() = default;
    virtual void ShowStack(const TLiveStackFaces& Faces) = 0;
    // The fields changed by the control (Show stack checked at a start).
    virtual void ShowFields() = 0;
};

// A save or open dialog's set-up.
struct TStackFileDialog {
    std::string Title;
    std::string Filter; // "description|pattern|..."
    int32_t FilterIndex = 1;
    std::string DefaultExt;
    std::string FileName;
    std::string InitialDir;
    bool OverwritePrompt = false;
};

// What the section needs of the window.
class TLiveStackHost {
public:
    virtual ~TLiveStackHost() = default;
    virtual TCameraLink* CameraLink() = 0; // null without a camera worker
    virtual bool CameraConnected() = 0;
    virtual bool IsColorCamera() = 0;
    virtual bool AltAzMount() = 0;
    virtual void Log(const std::string& Text) = 0;
    virtual void BuildCaptureSettings(TCaptureSettings& Settings) = 0;
    virtual void SetHourglass(bool On) = 0;
    // The save dialog: the chosen path (FilterIndex set to the chosen filter), empty on cancel.
    virtual std::string ChooseSaveFile(const TStackFileDialog& Dialog, int32_t& FilterIndex) = 0;
    // The open dialog: the chosen path, empty on cancel.
    virtual std::string ChooseOpenFile(const TStackFileDialog& Dialog) = 0;
    // Local time for file names.
    virtual TDateTime Now() = 0;
};

// The preview as the section uses it: stack frames are shown, never copied into the camera's
// display frame, so that the tools measuring the preview only ever see camera frames.
class TStackPreview {
public:
    virtual ~TStackPreview() = default;
    virtual void ShowFrame(TQXFrame& Frame) = 0;
    // The frame the preview shows now, or null.
    virtual const TQXFrame* DisplayedFrame() = 0;
    // The camera's display frame (the latest camera frame), or null.
    virtual TQXFrame* DisplayFrame() = 0;
    // The preview's current display table; false when it has none.
    virtual bool CurrentLut(TRgbLUT& Lut) = 0;
};

class TLiveStackControl : public TStackingSeam, public TLiveStackAccess {
public:
    TLiveStackControl(TLiveStackHost& Host, TStackPreview& Preview);
    ~TLiveStackControl() override;
    TLiveStackControl(const TLiveStackControl&) = delete;
    TLiveStackControl& operator=(const TLiveStackControl&) = delete;

    TLiveStackFields Fields;
    TLiveStackView* View = nullptr;
    TStackLinks Links;
    // Makes the live stacker; tests put another stacker in its place.
    std::function<std::unique_ptr<TStackerBase>(const TLiveStackSettings&)> MakeLiveStacker;
    // The file-stack steps of the timer, bound by the file-stack control.
    std::function<void()> OnFileStackSteps;

    // ---- the seam of the window's timer and camera ----
    bool IsStackViewShown() override;
    // The stack frame "Show stack" puts in the preview, or null (see IsStackViewShown).
    TQXFrame* ShownStackFrame();
    void StopStack() override;
    void UpdateColorStackStatus() override;
    void PollEnhanceJob() override;
    void StackViewStep() override;
    void UpdateStackStatus() override;
    void FileStackSteps() override;

    // ---- TLiveStackAccess ----
    TStackFrames& Frames() override { return FFrames; }
    TStackerBase* Stacker() override { return FStacker.get(); }
    bool ShowStackChecked() override { return Fields.ShowStack; }
    void ShowFrame(TQXFrame& Frame) override { FPreview.ShowFrame(Frame); }
    void GetStackOptions(TLiveStackSettings& Settings) override;
    void Log(const std::string& Text) override { FHost.Log(Text); }

    // ---- the section's events ----
    void StackClick();
    void StackResetClick();
    void StackOptionChange();
    void StackViewChange();
    void StackSaveClick();
    void StackExportClick();
    void StackSolveClick();
    void StackStateClick();
    void StackLoadClick();

    bool FileStackResultExists() const { return FFrames.FilesView.Width >= 1; }
    const TLiveStackFaces& Faces() const { return FFaces; }
    // The filter list of the export dialog.
    static std::string ExportFilter();
    static std::string StateFilter();

private:
    // Plate solving for the annotated export: true when the solve succeeded and its image size
    // equals Image's.
    bool ExportSolve(const TQXFrame& Image, bool IsFilesResult);
    void ClearLiveFrames();
    void DiscardEnhancement();
    void WaitForEnhancement();
    void ShowDisplayFrame();
    bool RefuseWhileExporting();
    std::string StackFolder(const TCaptureSettings& Settings, const TQXFrame& Frame);
    std::string CaptureTarget(const TCaptureSettings& Settings) const;
    std::string TimeText();
    // The stack that Save FITS, Export, Solve and Save state act on: the running one, else the
    // one stopped last unless a stack from files came after it.
    TStackerBase* ResultStacker();
    void SaveLiveFits(TStackerBase& Stacker);
    void SaveFilesFits();
    void ExportTo(const TQXFrame& Image, bool IsFilesResult, const TStackStatus& Status, std::string Path,
                  int32_t FilterIndex);

    TLiveStackHost& FHost;
    TStackPreview& FPreview;
    TStackFrames FFrames;
    std::unique_ptr<TStackerBase> FStacker;
    // A stack stopped with frames in it, no longer fed by the camera: its result can still be
    // saved until a new stack starts.
    std::unique_ptr<TStackerBase> FStopped;
    TLiveStackFaces FFaces;
    bool FFacesShown = false;
    // An annotated export waits for its plate solve: the stack is not started, stopped, reset or
    // reloaded meanwhile, and no second export starts.
    bool FExportBusy = false;
};
