/*
 * Builds the texts and button states the main window shows, without touching a widget. Stamped
 * messages and lines drained from a worker both end in AppendLines, which stores them before it
 * tells the listener. CameraFaces computes its answer from the given state alone, while
 * UpdateStatusBar keeps its panels and the last known temperature between calls. The formatters
 * hold no state; FrameText uses FormatDuration for the exposure.
 */
#include "uMainLog.h"

#include <algorithm>
#include <cmath>
#include <fmt/printf.h>

#include "uTranslate.h"

// The unit is chosen before rounding: 0.0125 s gives "12.50 ms" and 0.0005 s gives "500 µs".
std::string FormatDuration(double Seconds) {
    if (Seconds >= 1) return fmt::sprintf("%.2f s", Seconds);
    if (Seconds >= 0.001) return fmt::sprintf("%.2f ms", Seconds * 1000);
    return fmt::sprintf("%.0f µs", Seconds * 1e6);
}

std::string FormatExposureTime(double Seconds) {
    // NaN fails every comparison, so it needs its own test to be printed in seconds.
    if (std::isnan(Seconds) || Seconds >= 1) return fmt::sprintf("%g s", Seconds);
    // Rounding to whole microseconds first drops digits %g would still show: 0.0333333 s becomes
    // 33333, then 33.333 ms.
    return fmt::sprintf("%g ms", std::round(Seconds * 1000 * 1000) / 1000);
}

int QuickExposureIndex(const std::vector<int>* ItemTableIndexes, double Seconds) {
    if (!ItemTableIndexes) return -1;
    // The tolerance is absolute up to 1 s and relative above it: 1e-6 s for 0.001 s, but 0.0006 s
    // for 600 s.
    const double tolerance = 1e-6 * std::max(Seconds, 1.0);
    for (size_t i = 0; i < ItemTableIndexes->size(); ++i) {
        const int k = (*ItemTableIndexes)[i];
        // An index outside the table is passed over. The answer is the position in the list, not
        // the index into the table.
        if (k >= 0 && k < QuickExposureCount && std::fabs(QuickExposureTable[k] - Seconds) <= tolerance)
            return int(i);
    }
    return -1;
}

// ---- log -------------------------------------------------------------------------------------

std::string LogLine(const std::string& Stamp, const std::string& Text) {
    return Stamp + "  " + Text;
}

// An empty function is replaced here because Log calls FStamp without testing it, and calling an
// empty std::function throws.
TMainLog::TMainLog(TStampFn Stamp) : FStamp(Stamp ? std::move(Stamp) : TStampFn(LogTimeStamp)) {}

void TMainLog::Log(const std::string& Text) {
    AppendLines({LogLine(FStamp(), Text)});
}

void TMainLog::AppendLines(const std::vector<std::string>& Lines) {
    if (Lines.empty()) return;
    // Stored before the callback runs, so a listener that reads Lines() already finds the new
    // batch there.
    FLines.insert(FLines.end(), Lines.begin(), Lines.end());
    if (OnAppend) OnAppend(Lines);
}

bool TMainLog::DrainWorker(const TDrainFn& Drain) {
    // The buffer is reused between calls; without the clearing, lines of the previous drain would
    // be logged again.
    FWorkerLog.clear();
    if (Drain) Drain(FWorkerLog);
    if (FWorkerLog.empty()) return false;
    AppendLines(FWorkerLog);
    return true;
}

std::string TMainLog::Text() const {
    std::string s;
    for (size_t i = 0; i < FLines.size(); ++i) {
        if (i) s += '\n';
        s += FLines[i];
    }
    return s;
}

// ---- camera buttons --------------------------------------------------------------------------

TCameraFaces CameraFaces(const TCameraUiState& S) {
    TCameraFaces f;
    // The two flags give three states: no worker, a worker still connecting, and connected.
    // Connected without a worker counts as disconnected.
    const bool connecting = S.HasWorker && !S.Connected;
    const bool connected = S.HasWorker && S.Connected;
    if (S.HasWorker)
        f.Connect = {Translate("Disconnect Cam"), Translate("Disconnect camera"), 59597};
    else
        f.Connect = {Translate("Connect Cam"), Translate("Connect camera…"), 59163};
    f.ConnectButtonEnabled = !S.HasWorker;
    f.DisconnectButtonEnabled = S.HasWorker;
    // While connected the label is left to others, so the empty text chosen below for that state
    // is not meant to be shown.
    f.StatusLabelSet = !connected;
    f.StatusLabel = connecting ? Translate("Connecting…") : connected ? "" : Translate("Not connected.");

    f.LiveEnabled = connected;
    f.WasRunning = connected && S.Running;
    // Stopping the live view and stopping a capture are two commands, side by side during a capture.
    f.Live =
        f.WasRunning ? TToolFace{Translate("Stop live"), "", 59162} : TToolFace{Translate("Live"), "", 59240};
    f.SnapshotEnabled = S.HaveFrame;
    f.LockImaging = S.SequenceRunning;
    // A running sequence blocks the capture button even when the camera is connected.
    f.CaptureEnabled = connected && !S.SequenceRunning;
    f.CaptureCaption = S.Capturing ? Translate("Stop capture") : Translate("Capture");
    f.CapStartCaption = S.Capturing ? Translate("■ Stop capture") : Translate("▶ Start capture");
    f.CaptureFieldsEnabled = !S.Capturing;
    f.LimitEnabled = !S.Capturing && S.LimitIndex > 0;
    f.Panel0 = connecting                    ? Translate("Connecting…")
               : connected && S.LiveFailed ? Translate("Camera does not answer")
               : connected                 ? Translate("Connected")
                                           : Translate("Disconnected");
    return f;
}

// ---- status bar ------------------------------------------------------------------------------

std::string TStatusBarModel::TemperatureTextOf(const TCoolerStatus& Cooler, TCoolerRampMode Ramp,
                                               double RampTarget) {
    // An empty text means "unknown" to UpdateStatusBar, which then keeps the old reading.
    if (std::isnan(Cooler.Temperature)) return "";
    std::string text = fmt::sprintf("%.1f °C", Cooler.Temperature);
    if (Cooler.CoolerOn && !std::isnan(Cooler.CoolerPower))
        text += fmt::sprintf(" (%.0f %%)", Cooler.CoolerPower);
    if (Ramp == crRamping)
        text += fmt::sprintf(" → %.1f °C", RampTarget);
    else if (Ramp == crWarmingUp)
        text += Translate(" – warming up");
    return text;
}

// Progress is a fraction: 0.125 becomes 12.5 and is shown as 12 %. The waiting time appears from 2
// s on, so short waits show no counter.
std::string TStatusBarModel::PhaseText(TCameraPhase Phase, double Progress, double WaitingSeconds) {
    switch (Phase) {
    case cpExposing:
        // Halves go to the even neighbour, as the default rounding mode does.
        return fmt::sprintf(Translate("Exposure %d %%"), int(std::nearbyint(Progress * 100)));
    case cpWaiting:
        if (WaitingSeconds >= 2) return fmt::sprintf(Translate("Waiting for frame %.0f s"), WaitingSeconds);
        return Translate("Waiting for frame");
    case cpDownloading:
        return Translate("Downloading…");
    default:
        return "";
    }
}

std::string TStatusBarModel::FrameText(const TQXFrame& Frame) {
    std::string s = fmt::sprintf("%d × %d", Frame.Width, Frame.Height);
    if (Frame.BinX > 1) s += fmt::sprintf(Translate(" (bin %d)"), Frame.BinX);
    return s + ", " + FormatDuration(Frame.Exposure);
}

std::string TStatusBarModel::PixelText(const TQXFrame& Frame, int X, int Y) {
    if (X < 0 || Y < 0 || X >= Frame.Width || Y >= Frame.Height) return "";
    // A channel count below 1 is read as one channel. In a three-channel frame 100 pixels wide,
    // pixel (2, 1) starts at (100 + 2) * 3 = 306.
    const size_t c = size_t(std::max(Frame.Channels, 1));
    const size_t at = (size_t(Y) * size_t(Frame.Width) + size_t(X)) * c;
    // Guards against a frame whose data is shorter than its size and channel count promise.
    if (at + c > Frame.Data.size()) return "";
    if (c >= 3)
        return fmt::sprintf("%d, %d = %d/%d/%d", X, Y, Frame.Data[at], Frame.Data[at + 1],
                            Frame.Data[at + 2]);
    return fmt::sprintf("%d, %d = %d", X, Y, Frame.Data[at]);
}

// Refreshes panels 1 to 6 from what is at hand. Without a camera the frame count in panel 2 stays,
// and without a displayed frame the size in panel 4 stays; the other panels of the missing source
// are emptied.
bool TStatusBarModel::UpdateStatusBar(TStatusCamera* Camera, const TQXFrame* DisplayFrame, int MouseX,
                                      int MouseY) {
    bool known = false;
    if (Camera) {
        const bool running = Camera->IsRunning();
        Panels[1] = running ? fmt::sprintf("%.1f fps", Camera->FrameRate()) : "";
        Panels[2] = fmt::sprintf(Translate("Frames: %d"), Camera->FrameCount());
        Panels[3] = PhaseText(Camera->GetPhase(), Camera->ExposureProgress(), Camera->WaitingSeconds());
        TCoolerStatus cooler;
        Camera->GetCoolerStatus(cooler);
        double target = std::nan("");
        const TCoolerRampMode ramp = Camera->GetCoolerRamp(target);
        const std::string text = TemperatureTextOf(cooler, ramp, target);
        // With an unknown temperature, panel 6 and FTemperature keep their last text and the
        // answer is false, so callers can tell a fresh reading from an old one.
        if (!text.empty()) {
            known = true;
            FTemperature = text;
            Panels[6] = Translate("Sensor ") + text;
        }
    } else {
        Panels[1].clear();
        Panels[3].clear();
        Panels[6].clear();
    }
    if (DisplayFrame) {
        Panels[4] = FrameText(*DisplayFrame);
        Panels[5] = PixelText(*DisplayFrame, MouseX, MouseY);
    } else {
        Panels[5].clear();
    }
    return known;
}
