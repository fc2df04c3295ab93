// Requests from outside to end the program, as the desktop makes them on Linux: SIGTERM and
// SIGHUP (logout, shutdown, a kill from the session or the user) and the display server going
// away. The signal handlers only count the signal and write one byte into a pipe (nothing else
// is safe in a handler); the GUI loop reads the pipe and hands each request to OnSignal, so that
// the program ends through its window's own close. When the display goes, the toolkit ends the
// process from inside its loop (it calls exit()): OnDisplayGone then runs once, before the
// process ends, on the GUI thread, and no event loop may run in it any more.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

class TEndRequests : public QObject {
public:
    // Catches SIGTERM and SIGHUP from now on; one object per process, made on the first call
    // (after the application object).
    static TEndRequests& Install();
    // Signals end the process the ordinary way again.
    static void Uninstall();
    ~TEndRequests() override;

    // The signals caught so far.
    static int Count();
    // Each signal, on the GUI loop.
    std::function<void()> OnSignal;
    // The display connection broke, or the process ends while Armed: called once.
    std::function<void()> OnDisplayGone;
    // True while the event loop runs: any exit() then comes from under the program and counts
    // as the display gone.
    void SetArmed(bool On);

private:
    TEndRequests();
    void ReadPipe();
    QSocketNotifier* FNotifier = nullptr;
};
