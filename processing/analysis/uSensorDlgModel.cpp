/*
 * Turns the state of a sensor measurement engine into what a dialog shows: status text, progress,
 * table lines and a saved CSV file. Start parses the typed gains and hands them to the engine;
 * from then on each Tick steps the engine and refreshes the stored text, progress and lines.
 * Buttons and SaveCsv ask the engine directly, so they follow its state even between two ticks.
 */
#include "analysis/uSensorDlgModel.h"

#include <cstdio>
#include <fstream>

#include "uAppPaths.h"
#include "uTranslate.h"

namespace capture {

bool ParseGainList(const std::string& Text, TGainList& Gains) {
    Gains.clear();
    // The added blank ends the last number, so that "0,100" needs no extra step after the loop.
    const std::string text = Text + " ";
    std::string piece;
    for (char c : text) {
        if (c != ' ' && c != ',' && c != ';') {
            piece += c;
            continue;
        }
        if (piece.empty()) continue;
        int64_t v = 0;
        for (char d : piece) {
            // Any other character, also a tab, a sign or a non-ASCII digit, refuses the piece;
            // so does a number past Int32.
            if (d < '0' || d > '9' || v > (INT32_MAX - (d - '0')) / 10) {
                // A refused text leaves an empty list, also when earlier numbers were good, as in
                // "100,x".
                Gains.clear();
                return false;
            }
            // The check above keeps v within int32_t: at 214748364 a further 7 passes, since
            // (INT32_MAX - 7) / 10 is 214748364, while an 8 is refused.
            v = v * 10 + (d - '0');
        }
        Gains.push_back(int32_t(v));
        piece.clear();
    }
    return true;
}

TSensorDlgModel::TSensorDlgModel(TSensorHost& Host)
    : FEngine(Host),
      FStateText(
          Translate("The center of the frame is measured. You need a cap and an even, stable light source "
                    "(flat panel).")) {}

std::string TSensorDlgModel::Caption() {
    return Translate("Sensor analysis");
}

std::string TSensorDlgModel::Start(const std::string& GainsText) {
    TGainList gains;
    if (!ParseGainList(GainsText, gains))
        return Translate("Enter the gains as whole numbers separated by a comma or a space.");
    std::string reason;
    if (!FEngine.Start(gains, reason)) return reason;
    // Cleared after the engine has accepted the start, so a refused one keeps the old table. FRows
    // goes back to 0 with it; otherwise a run that reaches the old sum would not be listed.
    FLines.clear();
    FRows = 0;
    return {};
}

bool TSensorDlgModel::Tick() {
    FEngine.Tick();
    bool front = false;
    const int32_t state = FEngine.State();
    const bool changed = state != FLastState;
    if (changed) {
        // True just in the tick that sees the change, so the dialog is not raised again and again
        // while the user is awaited.
        front = state == TSensorEngine::sWaitUser || state == TSensorEngine::sPaused;
        FLastState = state;
    }
    // A stop says so; a status of the work it ended would read as if the analysis went on.
    if (state != TSensorEngine::sIdle || changed) FStateText = FEngine.Message();
    if (FEngine.FramesTotal() > 0)
        FProgress =
            std::min<int32_t>(1000, int32_t(int64_t(FEngine.FramesDone()) * 1000 / FEngine.FramesTotal()));
    // A gain is listed once its dark pair is measured, complete once its saturation is.
    int32_t done = 0;
    // One complete gain and one with its dark pair alone give 1001 + 1 = 1002; the table is
    // rebuilt when this sum changes.
    for (const TSensorResult& r : FEngine.Results())
        done += (r.DarkMeasured ? 1 : 0) + (r.SaturationAdu > 0 ? 1000 : 0);
    if (done != FRows) {
        FRows = done;
        FLines.clear();
        FLines.push_back(
            Translate("  gain   e-/ADU  noise e-  noise ADU  full well e-  DR [EV]  offset    R²"));
        char buf[256];
        for (const TSensorResult& r : FEngine.Results()) {
            if (!(r.SaturationAdu > 0)) {
                if (r.DarkMeasured)
                    std::snprintf(buf, sizeof buf, "%6d %8s %7s %8.2f %13s %8s %7.1f %6s", r.Gain, "-", "-",
                                  r.ReadNoiseAdu, "-", "-", r.OffsetAdu, "-");
                if (r.DarkMeasured) FLines.push_back(buf);
                continue;
            }
            if (r.Valid)
                std::snprintf(buf, sizeof buf, "%6d %8.3f %7.2f %8.2f %13.0f %8.1f %7.1f %6.3f", r.Gain,
                              r.EPerAdu, r.ReadNoiseE, r.ReadNoiseAdu, r.FullWellE, r.DynamicRangeEv,
                              r.OffsetAdu, r.R2);
            else
                std::snprintf(buf, sizeof buf, "%6d  %s", r.Gain, r.Message.c_str());
            FLines.push_back(buf);
        }
    }
    return front;
}

TSensorDlgButtons TSensorDlgModel::Buttons() const {
    const int32_t s = FEngine.State();
    const bool running = FEngine.IsRunning();
    TSensorDlgButtons b;
    b.Start = b.Gains = !running;
    b.Go = s == TSensorEngine::sWaitUser || s == TSensorEngine::sPaused;
    b.Stop = running;
    b.Csv = s == TSensorEngine::sFinished && !FEngine.Results().empty();
    b.Warning = b.Go;
    return b;
}

bool TSensorDlgModel::SaveCsv(const std::string& FileName, std::string& Error) const {
    Error.clear();
    // Written beside the target and moved over it once complete, so that a failed save (a full
    // disk) keeps the table saved there before.
    const std::string tmp = FileName + ".tmp";
    const std::string text = BuildSensorCsv(FEngine.Results());
    bool ok = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), std::streamsize(text.size()));
        // Closing here flushes the buffer while the stream state can still be read; the destructor
        // would hide a failed last write.
        if (out) out.close();
        ok = bool(out);
    }
    std::string err;
    if (ok) ok = ReplaceFile(tmp, FileName, err);
    if (!ok) {
        std::remove(tmp.c_str());
        Error = Translate("The file could not be saved:") + " " + FileName;
        return false;
    }
    return true;
}

} // namespace capture
