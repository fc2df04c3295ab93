// The unattended jobs the command line queued ("-stack", "-solve", "-polar", "-center", "-goto",
// "-target", "-sequence", "-autofocus"), started by the timer once the camera, and where needed
// the mount, filter wheel or focuser, are ready. Each request is cleared before its job starts,
// so a job starts at most once; one that never becomes possible stays pending without a message.
#pragma once

#include <cstdint>
#include <string>

#include "shell/uShellOptions.h"
#include "uTranslate.h"

// What the jobs reach of the window's subsystems; the defaults answer as a subsystem that is not
// there (nothing ready, nothing started).
class TCommandJobTargets {
public:
    virtual ~TCommandJobTargets() = default;
    virtual void Log(const std::string& Text) = 0;
    // The camera worker reported connected and its connection steps ran.
    virtual bool CameraReady() = 0;
    // Live stack: colour from filters with a monochrome camera; start as the Start button does.
    virtual bool ColorFromFilters() { return false; }
    virtual void StartStack() {}
    // Devices of the panels.
    virtual bool MountConnected() { return false; }
    virtual bool MountStatusValid() { return false; }
    virtual bool WheelConnected() { return false; }
    virtual bool FocuserStatusValid() { return false; }
    virtual bool FocuserIdle() { return false; }
    virtual void StartAutofocus() {}
    // The astrometry panel; Busy answers true while it cannot take a job (also when it is absent).
    virtual bool SolveBusy() { return true; }
    virtual void SolvePreview() {}
    virtual void StartPolarAlignment() {}
    virtual void StartGoToCenter(double RA, double Dec) { (void)RA, (void)Dec; }
    virtual void GoToObject(const std::string& Name) { (void)Name; }
    // "-goto": the object's description and its position of date; false when not found.
    virtual bool FindObjectNow(const std::string& Name, double& RA, double& Dec, std::string& Description) {
        (void)Name, (void)RA, (void)Dec, (void)Description;
        return false;
    }
    virtual void GotoCoords(double RA, double Dec, const std::string& Name) {
        (void)RA, (void)Dec, (void)Name;
    }
    virtual void RefineGoto() {}
    // The sequence panel: load the file (marked as given from outside) and start; false with the
    // reason.
    virtual bool StartSequenceFile(const std::string& File, std::string& Error) {
        (void)File;
        Error = Translate("no sequence panel");
        return false;
    }
};

class TCommandJobs {
public:
    static constexpr int64_t kSequenceSettleMs = 1500;
    static constexpr int64_t kSequenceWaitMs = 20000;

    TCommandJobs(TCommandRequests& Requests, TCommandJobTargets& Targets) : R(Requests), T(Targets) {}

    // One timer step; Now is the millisecond tick.
    void Step(int64_t Now);

private:
    TCommandRequests& R;
    TCommandJobTargets& T;
    bool FSequenceWaiting = false;
    int64_t FSequenceWaitStart = 0;
};
