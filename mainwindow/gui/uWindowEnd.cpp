#include "uWindowEnd.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <chrono>
#include <thread>

#include "fMain.h"
#include "uCaptureSections.h"
#include "uEndRequests.h"
#include "uTranslate.h"

TWindowEnd::TWindowEnd(TfrmMain& Window, TEndRequests& Requests)
    : FWindow(Window), FRequests(Requests) {
    FRequests.OnSignal = [this] { CloseRequested(); };
}

TWindowEnd::~TWindowEnd() {
    FRequests.OnSignal = nullptr;
}

void TWindowEnd::CloseRequested() {
    // Any request after the first ends the program at once, even one that comes while the
    // close asks its question: the question is answered No and the close tried again.
    if (FSignalled) {
        FAtOnce = true;
        EndAtOnce();
    }
    FSignalled = true;
    if (FInClose) {
        FPending = true;
        return;
    }
    if (!FWindow.isVisible()) return; // closed already; the program is ending
    FInClose = true;
    FWindow.SetOutsideEnd(TfrmMain::oeSignal);
    FWindow.close();
    // Ending at once takes up to two more closes: one the question refused, one that skips the
    // warm-up the one before started.
    for (int n = 0; (FPending || FAtOnce) && FWindow.isVisible() && n < 2; ++n) {
        FPending = false;
        FWindow.close();
    }
    FPending = false;
    FInClose = false;
    // Refused because the user answered No: the window is the user's again. During a warm-up the
    // close that ends it is still the signal's, and nobody may be there to answer it.
    if (FWindow.isVisible() && FWindow.Controller().FImaging.FWarmUpAction == 0)
        FWindow.SetOutsideEnd(TfrmMain::oeNone);
}

void TWindowEnd::EndAtOnce() {
    try {
        if (TAstrometrySeam* a = FWindow.Controller().Seams.Astrometry; a && a->SequenceRunning())
            a->StopSequence(Translate("exit"));
    } catch (const std::exception& e) {
        FWindow.Controller().Log(e.what());
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == &FWindow || !w->isVisible() || !w->isModal()) continue;
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
        else
            w->close();
    }
}

void TWindowEnd::CloseUnattended() {
    TMainController& c = FWindow.Controller();
    FWindow.SetOutsideEnd(TfrmMain::oeNoDisplay);
    if (QTimer* t = FWindow.MainTimer()) t->stop();
    try {
        if (TAstrometrySeam* a = c.Seams.Astrometry; a && a->SequenceRunning())
            a->StopSequence(Translate("exit"));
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
