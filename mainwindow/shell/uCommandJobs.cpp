/*
 * Goes through the queued command line requests in a fixed order on each timer step and starts
 * those whose conditions hold at that moment. Several jobs can start in one step, and each
 * condition is asked afresh: if one start makes SolveBusy answer true, later jobs that ask for it
 * stay pending for another step. The request record is shared with its owner and edited in place,
 * while the sequence wait is kept here between steps.
 */
#include "shell/uCommandJobs.h"

#include "uTranslate.h"

void TCommandJobs::Step(int64_t Now) {
    if (!T.CameraReady()) return;
    const bool mountGiven = R.Given[0], wheelGiven = R.Given[1], focuserGiven = R.Given[2];
    // 1. Live stack: with colour from filters on a mono camera it waits for a given wheel.
    if (R.Stack && (!T.ColorFromFilters() || !wheelGiven || T.WheelConnected())) {
        R.Stack = false;
        T.StartStack();
    }
    // 2. Solve the frame.
    if (R.Solve && !T.SolveBusy()) {
        R.Solve = false;
        T.Log(Translate("Parameter -solve: solving the frame"));
        T.SolvePreview();
    }
    // 3. Polar alignment.
    if (R.Polar && T.MountStatusValid() && !T.SolveBusy()) {
        R.Polar = false;
        T.Log(Translate("Parameter -polar: polar alignment"));
        T.StartPolarAlignment();
    }
    // 4. GoTo and centring on coordinates.
    if (R.Center && T.MountConnected() && !T.SolveBusy()) {
        R.Center = false;
        T.Log(Translate("Parameter -center: GoTo + centering"));
        T.StartGoToCenter(R.CenterRA, R.CenterDec);
    }
    // 5. GoTo an object of the catalogue.
    if (!R.GotoName.empty() && T.MountConnected() && T.MountStatusValid()) {
        double ra = 0, dec = 0;
        std::string description;
        if (T.FindObjectNow(R.GotoName, ra, dec, description)) {
            T.Log(Translate("Parameter -goto: ") + description);
            T.GotoCoords(ra, dec, R.GotoName);
            if (R.Refine) {
                T.Log(Translate("Parameter -refine: refining the position"));
                T.RefineGoto();
            }
        } else {
            T.Log(Translate("Parameter -goto: object not found: ") + R.GotoName);
        }
        // Cleared whether or not the object was found, so an unknown name is looked up and logged
        // once instead of on every step. Refine goes with it, as it only has meaning after a GoTo.
        R.GotoName.clear();
        R.Refine = false;
    }
    // 6. GoTo and centring on a named object.
    if (!R.TargetName.empty() && T.MountConnected() && !T.SolveBusy()) {
        // The name is copied because the request is emptied before the job that needs it runs.
        const std::string name = R.TargetName;
        R.TargetName.clear();
        T.Log(Translate("Parameter -target: GoTo + centering on ") + name);
        T.GoToObject(name);
    }
    // 7. A sequence, once the devices named on the command line are ready (at most 20 s).
    if (!R.SequenceFile.empty()) {
        // The wait starts at the first step that finds the camera ready, not at program start.
        if (!FSequenceWaiting) {
            FSequenceWaiting = true;
            FSequenceWaitStart = Now;
        }
        // A device that was not named on the command line counts as ready.
        const bool devices = (!mountGiven || T.MountConnected()) && (!wheelGiven || T.WheelConnected()) &&
                             (!focuserGiven || T.FocuserStatusValid());
        const int64_t waited = Now - FSequenceWaitStart;
        // Devices ready after 400 ms still wait until more than 1500 ms have passed; ready after
        // 9000 ms, the sequence starts on that step. Past 20000 ms it starts even without them.
        if ((devices && waited > kSequenceSettleMs) || waited > kSequenceWaitMs) {
            const std::string file = R.SequenceFile;
            R.SequenceFile.clear();
            T.Log(Translate("Parameter -sequence: ") + file);
            std::string error;
            if (!T.StartSequenceFile(file, error)) T.Log(Translate("Sequence cannot be started: ") + error);
        }
    }
    // 8. Autofocus.
    if (R.Autofocus && T.FocuserIdle()) {
        R.Autofocus = false;
        T.Log(Translate("Parameter -autofocus: starting autofocus"));
        T.StartAutofocus();
    }
}
