// How the window ends when the desktop ends the program: a signal (SIGTERM, SIGHUP) takes the
// window's own close, as its close box does, except that nothing waits for an OK (a box that
// reports, say, settings that cannot be written goes to the log and to stderr), so that the
// program does end. A second signal ends the program at once: it stops a running sequence,
// answers No to a question still open and skips a cooler warm-up that the first one started (as
// a second close does). When the display went away the
// same close runs without the event loop: nobody can answer a question, so a running sequence
// is stopped, and a warm-up runs on the camera worker until it ends or a further signal skips
// it.
#pragma once

#include <QObject>

class TEndRequests;
class TfrmMain;

class TWindowEnd : public QObject {
public:
    TWindowEnd(TfrmMain& Window, TEndRequests& Requests);
    ~TWindowEnd() override;
    TWindowEnd(const TWindowEnd&) = delete;
    TWindowEnd& operator=(const TWindowEnd&) = delete;

    // The close of a signal, on the GUI loop.
    void CloseRequested();
    // The close without a display (no event loop runs any more).
    void CloseUnattended();

private:
    // Stops a running sequence and rejects every modal dialog, so that nothing holds the close.
    void EndAtOnce();
    TfrmMain& FWindow;
    TEndRequests& FRequests;
    bool FInClose = false, FPending = false, FSignalled = false, FAtOnce = false;
};
