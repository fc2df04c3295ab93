/*
 * Holds the main menu as one table and answers questions about its commands by tag: caption, path
 * through the menus, current state and action. The tag ties these together, so a command must
 * carry the same number in the table, in CommandStates and among the actions TMenuDispatch looks
 * up. CommandStates works from a snapshot alone and changes nothing, so its caller has to ask
 * again after the window's state changes. Captions are stored untranslated; MenuPathOf translates
 * them through the function it is given.
 */
#include "shell/uMainMenu.h"

#include "shell/uToolbarLayout.h"

const std::vector<TTopMenu>& MainMenuTable() {
    // The table is built on the first call and lives until the program ends, so references to it
    // stay valid. Rows with tag 0 are separators, and the rows between kSubOpen and kSubEnd form a
    // submenu named by the kSubOpen row. An '&' marks the access key and the text after a tab is
    // the shortcut shown beside the caption.
    static const std::vector<TTopMenu> table = {
        {"&File",
         {{1, "Save frame"},
          {0, ""},
          {68, "Program settings…"},
          {0, ""},
          {3, "Save settings profile…"},
          {kProfilesTag, "Load profile"},
          {0, ""},
          {5, "Save stack (FITS)"},
          {6, "Export stack (PNG / TIFF)…"},
          {0, ""},
          {7, "Exit\tAlt+F4"}}},
        {"&Devices",
         {{10, "Camera – connect…"},
          {11, "Camera – disconnect"},
          {0, ""},
          {12, "Mount – connect…"},
          {13, "Mount – disconnect"},
          {14, "Filter wheel – connect…"},
          {15, "Filter wheel – disconnect"},
          {16, "Focuser – connect…"},
          {17, "Focuser – disconnect"},
          {0, ""},
          {55, "Mount – GoTo / Sync…"},
          {56, "Mount – STOP"},
          {0, ""},
          {18, "Disconnect all"},
          {19, "Devices panel"},
          {0, ""},
          {72, "Sky simulator (ZorvRidAro)..."}}},
        {"&Capture",
         {{40, "Live view\tF5"},
          {2, "Start capture"},
          {0, ""},
          {41, "Live stack"},
          {62, "RGB Live stack"},
          {65, "Live stack of planets"},
          {0, ""},
          {42, "Create master dark…"},
          {43, "Create master flat…"},
          {44, "Load master dark…"},
          {45, "Load master flat…"},
          {0, ""},
          {47, "Mouse ROI"},
          {48, "Full chip"}}},
        {"&Tools",
         {{kSubOpen, "Stack files"},
          {66, "Mono stack from files…"},
          {59, "Color from LRGB files…"},
          {67, "Planetary stack from files…"},
          {kSubEnd, ""},
          {0, "", true},
          {50, "Solve frame (plate solving)", true},
          {51, "Solve file…", true},
          {71, "Annotation – names of objects and stars"},
          {52, "GoTo + center…", true},
          {53, "Polar alignment", true},
          {0, "", true},
          {57, "Sequencer (Sequence panel)", true},
          {58, "Start sequence", true},
          {0, ""},
          {46, "Focus assistant"},
          {49, "Autofocus"},
          {64, "Collimation and Bahtinov mask"},
          {0, "", true},
          {61, "Sensor analysis…", true},
          {70, "Synchronized sequence of several cameras (Alpaca)…", true},
          {54, "Astrometry – ASTAP settings…", true}}},
        {"&View",
         {{20, "Fit to window\tCtrl+0"},
          {21, "Actual size 100 %\tCtrl+1"},
          {22, "Zoom in\tCtrl++"},
          {23, "Zoom out\tCtrl+−"},
          {0, ""},
          {kSubOpen, "Reticle"},
          {24, "No reticle"},
          {25, "Cross"},
          {26, "Cross + circles"},
          {27, "Grid"},
          {kSubEnd, ""},
          {28, "Preview debayer"},
          {0, ""},
          {kPanelsTag, "Panels"},
          {29, "Hide all panels\tF9"},
          {30, "Restore default layout"},
          {0, ""},
          {31, "Full screen\tF11"},
          {34, "Night mode\tCtrl+N"},
          {35, "Red preview in night mode"},
          {0, ""},
          {36, "Advanced mode"},
          {32, "Customize toolbar…"},
          {63, "GUI scale…"}}},
        {"&Help", {{69, "User guide"}, {0, ""}, {60, "About…"}}},
    };
    return table;
}

std::string MenuCaptionOf(int32_t Tag) {
    // Separators share tag 0, so it does not identify a command; without this test the first
    // separator would count as a match.
    if (Tag <= 0) return "";
    for (const TTopMenu& m : MainMenuTable())
        for (const TMenuRow& r : m.Rows)
            if (r.Tag == Tag) return r.Caption;
    return "";
}

std::string MenuPathOf(int32_t Tag, const std::function<std::string(const std::string&)>& Translate) {
    if (Tag <= 0) return "";
    for (const TTopMenu& m : MainMenuTable()) {
        // The submenu is tracked in row order: for tag 26 "Reticle" is open, giving View, Reticle,
        // Cross + circles, whereas for 28 kSubEnd has already cleared it and the path goes
        // straight from View to the entry. Declared inside the loop, it cannot carry over into the
        // next menu.
        const char* sub = nullptr;
        for (const TMenuRow& r : m.Rows) {
            if (r.Tag == kSubOpen) sub = r.Caption;
            if (r.Tag == kSubEnd) sub = nullptr;
            if (r.Tag != Tag) continue;
            std::string path = "Menu " + PlainMenuCaption(Translate(m.Caption), false);
            if (sub) path += " › " + PlainMenuCaption(Translate(sub), false);
            return path + " › " + PlainMenuCaption(Translate(r.Caption), false);
        }
    }
    return "";
}

const std::vector<int32_t>& AdvancedTags() {
    // These are the tags of the commands marked true in the Tools menu; a command that gains or
    // loses the mark there has to be changed here too.
    static const std::vector<int32_t> tags = {50, 51, 52, 53, 54, 57, 58, 61, 70};
    return tags;
}

std::vector<TCommandState> CommandStates(const TCommandSnapshot& S) {
    // Gives 0 or 1, which keeps a real answer apart from the -1 used below where a command has no
    // enabled or checked state to report.
    auto b = [](bool v) { return int8_t(v ? 1 : 0); };
    const bool anyWorker = S.CamWorker || S.MountWorker || S.WheelWorker || S.FocuserWorker;
    // Each row holds the tag, enabled, checked and a caption that replaces the usual one, or null.
    // Connect and disconnect entries are exact opposites and follow the worker, not the
    // connection, so disconnect is already available while a worker exists that has not connected.
    // Commands that also stop something, 49 and 58, stay enabled while their job runs even if the
    // camera is no longer ready; otherwise the job could not be ended from them. Command 2 is
    // different: a running sequence disables it even during a capture.
    std::vector<TCommandState> r = {
        {1, b(S.SnapshotEnabled), -1, nullptr},
        {2, b(S.CaptureEnabled && !S.SequenceRunning), b(S.Capturing),
         S.Capturing ? "Stop capture" : "Start capture"},
        {4, b(!S.SequenceRunning), -1, nullptr},
        {5, b(S.StackSaveEnabled), -1, nullptr},
        {6, b(S.StackExportEnabled), -1, nullptr},
        {10, b(!S.CamWorker), -1, nullptr},
        {11, b(S.CamWorker), -1, nullptr},
        {12, b(!S.MountWorker), -1, nullptr},
        {13, b(S.MountWorker), -1, nullptr},
        {14, b(!S.WheelWorker), -1, nullptr},
        {15, b(S.WheelWorker), -1, nullptr},
        {16, b(!S.FocuserWorker), -1, nullptr},
        {17, b(S.FocuserWorker), -1, nullptr},
        {18, b(anyWorker), -1, nullptr},
        {56, b(S.MountConnected), -1, nullptr},
        {34, -1, b(S.Night), nullptr},
        {35, -1, b(S.RedPreview), nullptr},
        {36, -1, b(S.Advanced), nullptr},
        {71, -1, b(S.Annotate), nullptr},
        {28, b(S.DebayerEnabled), b(S.DebayerDown), nullptr},
        {29, -1, b(S.AllPanelsHidden), nullptr},
        {31, -1, b(S.FullScreen), nullptr},
        {40, b(S.LiveEnabled), b(S.CameraReady && S.Looping), nullptr},
        {41, b(S.CameraReady), b(S.StackerRuns), nullptr},
        {42, b(S.DarkEnabled), -1, nullptr},
        {43, b(S.FlatEnabled), -1, nullptr},
        {46, -1, b(S.FocusDown), nullptr},
        {47, b(!S.SequenceRunning), b(S.RoiDown), nullptr},
        {48, b(S.CameraReady && !S.SequenceRunning), -1, nullptr},
        {49, b((S.CameraReady && S.FocuserConnected) || S.AutofocusRuns), -1,
         S.AutofocusRuns ? "Abort autofocus" : "Autofocus"},
        {50, b(!S.SolveBusy), -1, nullptr},
        {51, b(!S.SolveBusy), -1, nullptr},
        {53, b(!S.SolveBusy && S.MountConnected), -1, nullptr},
        {58, b(S.CameraReady || S.SequenceRunning), b(S.SequenceRunning),
         S.SequenceRunning ? "Stop sequence" : "Start sequence"},
    };
    // The reticle entries exclude each other: Reticle 0 to 3 checks tags 24 to 27, so 2 checks 26,
    // "Cross + circles". A value outside that range checks none.
    for (int32_t t = 24; t <= 27; ++t)
        r.push_back({t, -1, b(S.Reticle == t - 24), nullptr});
    return r;
}

bool TMenuDispatch::Run(int32_t Tag) const {
    // Tags from kProfileTagBase upwards are positions in the profile list, so ordinary command
    // tags must stay below it. With three profiles, base + 2 runs the last one and base + 3
    // returns false.
    if (Tag >= kProfileTagBase) {
        const int32_t i = Tag - kProfileTagBase;
        if (i >= ProfileCount || !OnProfile) return false;
        OnProfile(i);
        return true;
    }
    const auto it = FActions.find(Tag);
    // An entry can exist with an empty function, and calling that would throw, so it is treated
    // like an unknown tag. True says only that an action was called, not that it succeeded.
    if (it == FActions.end() || !it->second) return false;
    it->second();
    return true;
}
