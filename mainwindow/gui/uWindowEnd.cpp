#include "uWindowEnd.h"

#include <QTimer>

#include <chrono>
#include <thread>

#include "fMain.h"
#include "uCaptureSections.h"
#include "uEndRequests.h"

TWindowEnd::TWindowEnd(TfrmMain& Window, TEndRequests& Requests)
    : FWindow(Window), FRequests(Requests) {
    FRequests.OnSignal = [this] { CloseRequested(); };
}

TWindowEnd::~TWindowEnd() {
    FRequests.OnSignal = nullptr;
}

void TWindowEnd::CloseRequested() {
    if (!FWindow.isVisible()) return; // closed already; the program is ending
    // A request that comes while the close asks its question waits for the answer, then counts
    // as the second close.
    if (FInClose) {
        FPending = true;
        return;
    }
    FInClose = true;
    FWindow.close();
    while (FPending && FWindow.isVisible()) {
        FPending = false;
        FWindow.close();
    }
    FPending = false;
    FInClose = false;
}

void TWindowEnd::CloseUnattended() {
    TMainController& c = FWindow.Controller();
    if (QTimer* t = FWindow.MainTimer()) t->stop();
    try {
        if (TAstrometrySeam* a = c.Seams.Astrometry; a && a->SequenceRunning()) a->StopSequence("exit");
        int asked = TEndRequests::Count();
        while (!c.FormCloseQuery()) {
            if (c.FImaging.FWarmUpAction == 0) break; // refused for no warm-up: nothing to wait for
            // The worker warms the camera up on its own thread; its end is what the timer's
            // warm-up step waits for. A further signal skips the rest (the next close query).
            while (c.FImaging.FWarmUpAction != 0 && TEndRequests::Count() == asked) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                c.WarmUpStep();
            }
            asked = TEndRequests::Count();
        }
        if (FWindow.CaptureBinding()) FWindow.CaptureBinding()->Capture.WaitForDrain();
    } catch (const std::exception& e) {
        c.Log(e.what());
    }
}
