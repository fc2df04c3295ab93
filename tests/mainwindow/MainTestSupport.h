// Pieces shared by the tests that run the main controller over a real camera worker: a view that
// records the log and the dialogs, a preview that counts frames, and the timer driven by hand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "uMainController.h"

namespace maintest {

class TRecordingView : public TMainView {
public:
    std::vector<std::string> Log;
    struct TDialog {
        std::string Text;
        size_t LogLinesBefore;
    };
    std::vector<TDialog> Dialogs;
    void AppendLog(const std::vector<std::string>& L) override { Log.insert(Log.end(), L.begin(), L.end()); }
    void ShowCameraFaces(const TCameraFaces&) override {}
    void ShowStatusPanels(const std::array<std::string, TStatusBarModel::PanelCount>&) override {}
    void ShowConnectAllFace(const TToolFace&, bool) override {}
    void SetStopMountEnabled(bool) override {}
    void SetCameraText(const std::string&) override {}
    int MessageDlg(const std::string&, const std::string& T, TMainDlgType, TMainDlgButtons) override {
        Dialogs.push_back({T, Log.size()});
        return mdrOK;
    }
    void SetHourglass(bool) override {}
    void SetTimerEnabled(bool) override {}
    void CloseWindow() override {}
    void PreviewChanged(const TBitmap32&) override {}
    // Index of the first line containing Part, or -1.
    int LineOf(const std::string& Part) const {
        for (size_t i = 0; i < Log.size(); ++i)
            if (Log[i].find(Part) != std::string::npos) return int(i);
        return -1;
    }
    std::string All() const {
        std::string s;
        for (const auto& l : Log)
            s += l + "\n";
        return s;
    }
};

class TFramePreview : public TPreviewSeam {
public:
    int Frames = 0;
    int Width = 0;
    void ProcessNewFrame(const TQXFrame& F) override {
        ++Frames;
        Width = F.Width;
    }
    void UpdateColorControls() override {}
};

// Waits for Done, running Step (a timer tick, or nothing) every few milliseconds.
inline bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs,
                      const std::function<void()>& Step = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (Step) Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ticks the controller like the window's timer until Done or the time-out.
inline bool TickUntil(TMainController& C, const std::function<bool()>& Done, int TimeoutMs) {
    return WaitUntil(Done, TimeoutMs, [&] { C.TimerTick(C.Now()); });
}

} // namespace maintest
