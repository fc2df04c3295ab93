// What the main window tells the observer: the log (one line per message, "hh:nn:ss", two
// blanks, the text), the seven status-bar panels, the faces of the camera buttons, and the small
// formatters of durations and exposure times. Widget-free: the window's views show what these
// models hold.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uCameraWorker.h"
#include "uFrame.h"

// ---- formatters ----------------------------------------------------------------------------

// "%.2f s" from 1 s, "%.2f ms" from 1 ms, else "%.0f µs".
std::string FormatDuration(double Seconds);
// "%g s" from 1 s (and for a value that is no number), else "%g ms" rounded to 0.001 ms.
std::string FormatExposureTime(double Seconds);

// The quick-exposure times in seconds; the items of a quick-exposure list carry indexes into it.
inline constexpr int QuickExposureCount = 24;
inline constexpr double QuickExposureTable[QuickExposureCount] = {
    0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 1,   2,
    3,     5,     10,    15,   20,   30,   60,  90,  120, 180, 300, 600};

// The first item (by the table indexes its items carry) whose time equals Seconds within
// 1e-6 x max(Seconds, 1); -1 when none or without a list.
int QuickExposureIndex(const std::vector<int>* ItemTableIndexes, double Seconds);

// ---- the log -------------------------------------------------------------------------------

// Stamp, two blanks, the text.
std::string LogLine(const std::string& Stamp, const std::string& Text);

// The lines of the Log page. Messages of the window get the time stamp; lines of the workers and
// device panels arrive stamped and are kept unchanged. OnAppend hands every new batch to the view,
// which appends it and scrolls to the end.
class TMainLog {
public:
    using TStampFn = std::function<std::string()>;
    using TDrainFn = std::function<void(std::vector<std::string>& Lines)>;

    // Stamp gives "hh:nn:ss" of the local time now (LogTimeStamp by default).
    explicit TMainLog(TStampFn Stamp = nullptr);

    std::function<void(const std::vector<std::string>& NewLines)> OnAppend;

    // One stamped line.
    void Log(const std::string& Text);
    // Lines that carry their own stamps, appended unchanged.
    void AppendLines(const std::vector<std::string>& Lines);
    // Empties the worker buffer, lets Drain move the worker's pending lines into it and appends
    // them; true when there were any.
    bool DrainWorker(const TDrainFn& Drain);

    const std::vector<std::string>& Lines() const { return FLines; }
    // All lines joined by line feeds, as the memo shows them.
    std::string Text() const;

private:
    TStampFn FStamp;
    std::vector<std::string> FLines;
    std::vector<std::string> FWorkerLog;
};

// ---- camera buttons ------------------------------------------------------------------------

// A toolbar button's face.
struct TToolFace {
    std::string Caption;
    std::string Hint;
    uint16_t IconCode = 0;
};

// What the camera buttons depend on.
struct TCameraUiState {
    bool HasWorker = false;
    bool Connected = false; // FCamConnected
    bool Running = false;   // the worker's running state
    bool HaveFrame = false;
    bool LiveFailed = false; // the live view stopped because the camera stopped answering
    bool SequenceRunning = false;
    bool Capturing = false;           // a capture session exists
    bool CaptureSectionBuilt = false; // the Capture section's fields exist
    int LimitIndex = 0;               // cbLimit's item index
};

// The faces and states the camera buttons and texts take.
struct TCameraFaces {
    TToolFace Connect; // btnConnect
    bool ConnectButtonEnabled = false;
    bool DisconnectButtonEnabled = false;
    bool StatusLabelSet = false; // false: the camera text stays as the camera controls set it
    std::string StatusLabel;
    bool LiveEnabled = false;
    TToolFace Live;
    bool WasRunning = false; // the new FWasRunning
    bool SnapshotEnabled = false;
    bool LockImaging = false; // the Imaging controls are locked while a sequence runs
    bool CaptureEnabled = false;
    std::string CaptureCaption;  // btnCapture
    std::string CapStartCaption; // btnCapStart
    bool CaptureFieldsEnabled = true;
    bool LimitEnabled = true; // seLimit
    std::string Panel0;
};

TCameraFaces CameraFaces(const TCameraUiState& S);

// ---- status bar ----------------------------------------------------------------------------

// What the status bar reads of the camera worker (its locked getters).
class TStatusCamera {
public:
    virtual ~TStatusCamera() = default;
    virtual bool IsRunning() = 0;
    virtual double FrameRate() = 0;
    virtual int64_t FrameCount() = 0;
    virtual TCameraPhase GetPhase() = 0;
    virtual double ExposureProgress() = 0;
    virtual double WaitingSeconds() = 0;
    virtual void GetCoolerStatus(TCoolerStatus& Status) = 0;
    virtual TCoolerRampMode GetCoolerRamp(double& Target) = 0;
};

// Texts of the seven status-bar panels.
class TStatusBarModel {
public:
    static constexpr int PanelCount = 7;
    // Design widths, passed through Scale at start.
    static constexpr int PanelWidths[PanelCount] = {110, 120, 110, 150, 170, 210, 160};

    std::array<std::string, PanelCount> Panels;

    // Panel 0, written with the camera faces.
    void SetConnectionText(const std::string& Text) { Panels[0] = Text; }
    // Panels 1 to 6. Camera is null unless a worker exists and the camera is connected;
    // DisplayFrame is null unless a frame is displayed. Answers true when the temperature was
    // known: TemperatureText() then holds the text the Cooling section's label shows.
    bool UpdateStatusBar(TStatusCamera* Camera, const TQXFrame* DisplayFrame, int MouseX, int MouseY);
    const std::string& TemperatureText() const { return FTemperature; }

    // The sensor temperature text of a cooler reading and ramp; empty when the temperature is unknown.
    static std::string TemperatureTextOf(const TCoolerStatus& Cooler, TCoolerRampMode Ramp,
                                         double RampTarget);
    // Panel 3's text of an exposure phase.
    static std::string PhaseText(TCameraPhase Phase, double Progress, double WaitingSeconds);
    // Panel 4's text of a frame.
    static std::string FrameText(const TQXFrame& Frame);
    // Panel 5's text: the pixel under the mouse, empty outside the frame.
    static std::string PixelText(const TQXFrame& Frame, int X, int Y);

private:
    std::string FTemperature;
};
