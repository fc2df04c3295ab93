// The main menu without widgets: the command table in menu order, the menu paths, the command
// states as a function of a snapshot of the window, the expert commands and the dispatch by tag.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One row of the menu: a command (Tag > 0), a separator (Tag 0) or a submenu (Tag < 0 opens a
// submenu with that caption, kSubEnd closes it). Captions are the untranslated English texts.
struct TMenuRow {
    int32_t Tag;
    const char* Caption;
    bool Advanced = false; // hidden outside advanced mode
};

struct TTopMenu {
    const char* Caption;
    std::vector<TMenuRow> Rows;
};

constexpr int32_t kSubOpen = -1;
constexpr int32_t kSubEnd = -2;
constexpr int32_t kPanelsTag = 33;
constexpr int32_t kProfilesTag = 4;
constexpr int32_t kProfileTagBase = 1000;

const std::vector<TTopMenu>& MainMenuTable();
// The English caption of a command tag (a submenu's for 4 and 33), "" for none.
std::string MenuCaptionOf(int32_t Tag);
// "Menu " and the captions from the top menu down to the item, cut before tabs, without "&",
// joined by " › "; "" for an unknown tag. Translate maps each caption.
std::string MenuPathOf(int32_t Tag, const std::function<std::string(const std::string&)>& Translate);
// The nine expert command tags.
const std::vector<int32_t>& AdvancedTags();

// What the state rules read of the window.
struct TCommandSnapshot {
    bool SnapshotEnabled = false, CaptureEnabled = false, Capturing = false, SequenceRunning = false;
    bool StackSaveEnabled = false, StackExportEnabled = false;
    bool CamWorker = false, CameraReady = false, Looping = false, StackerRuns = false;
    bool MountWorker = false, WheelWorker = false, FocuserWorker = false;
    bool MountConnected = false, FocuserConnected = false;
    bool Night = false, RedPreview = false, Advanced = false, Annotate = false;
    int32_t Reticle = 0;
    bool DebayerDown = false, DebayerEnabled = false, AllPanelsHidden = false, FullScreen = false;
    bool LiveEnabled = false, DarkEnabled = false, FlatEnabled = false, FocusDown = false, RoiDown = false;
    bool AutofocusRuns = false, SolveBusy = false;
};

// A state change of one command: -1 leaves that part as it is; Caption null leaves the caption.
struct TCommandState {
    int32_t Tag = 0;
    int8_t Enabled = -1, Checked = -1;
    const char* Caption = nullptr;
};

std::vector<TCommandState> CommandStates(const TCommandSnapshot& S);

// The actions bound to command tags; a tag without one does nothing (its item stays disabled).
class TMenuDispatch {
public:
    void Bind(int32_t Tag, std::function<void()> Action) { FActions[Tag] = std::move(Action); }
    bool Has(int32_t Tag) const { return FActions.count(Tag) != 0; }
    // Profile tags select the profile of index Tag - 1000 while it is in range.
    std::function<void(int32_t Index)> OnProfile;
    int32_t ProfileCount = 0;
    // True when something ran.
    bool Run(int32_t Tag) const;

private:
    std::map<int32_t, std::function<void()>> FActions;
};
