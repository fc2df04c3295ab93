// The Sequence page without its widgets: the editor of one sequence (steps, targets, options),
// its files and settings, and the runner that starts, pauses, confirms and stops it on the
// sequence engine. The controls' values live in plain records that the Qt view shows and writes
// back before calling the handlers; dialogs and repaints go through TSeqPanelView.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sequence/uSeqEngine.h"

class TQxCustomIniFile;

// What the controller asks of its view.
class TSeqPanelView {
public:
    virtual ~TSeqPanelView() = default;
    // A modal message with one OK button; Error picks the error icon, else the warning icon.
    virtual void ShowMessage(const std::string& Caption, const std::string& Text, bool Error) = 0;
    virtual bool AskYesNo(const std::string& Caption, const std::string& Text) = 0;
    virtual bool OpenFile(const std::string& Title, const std::string& Filter, const std::string& Folder,
                          std::string& Path) = 0;
    virtual bool SaveFile(const std::string& Title, const std::string& Filter, const std::string& DefaultExt,
                          const std::string& Folder, const std::string& FileName, std::string& Path) = 0;
    virtual void RepaintSteps() {}
    // The filter names of the wheel changed (a wheel connected, reported its names or went).
    virtual void FilterItemsChanged() {}
    // The records changed: the view shows them again.
    virtual void ControlsChanged() {}
};

struct TSeqStepControls {
    bool Enabled = true;
    int32_t TypeIndex = 0;
    std::string Filter;
    double Exposure = 60;
    int32_t Count = 10;
    int32_t Gain = -1;
    int32_t Offset = -1;
    int32_t BinIndex = 0;
};

struct TSeqTargetControls {
    bool Enabled = true;
    std::string Name, RA, Dec;
    double MinAlt = 30;
    bool FromOn = false;
    std::string From = "22:00";
    bool TillOn = false;
    std::string Till = "04:00";
};

// The option controls: TSeqOptions as its controls hold it (list indices, clock texts, the flat
// level in per cent).
struct TSeqOptionControls {
    std::string Object;
    int32_t Repeats = 1;
    int32_t OrderIndex = 0; // by steps, alternating
    std::string FileName;
    bool ConfirmTypeChange = true;
    bool HorizonOn = false;
    std::string Horizon;
    bool CenterAtStart = false;
    double RecenterMin = 0;
    int32_t DitherEvery = 0;
    double DitherPx = 10;
    int32_t MethodIndex = 0; // automatic, GoTo, pulses
    double SettleSec = 5;
    bool GuideOn = false, SolveFrames = false;
    bool AfAtStart = false, AfOnFilter = false, AfOnTarget = false;
    double AfEveryMin = 0, AfTempDelta = 0, AuxExposure = 2;
    bool StartAtOn = false;
    std::string StartAt = "22:00";
    bool StartSunOn = false;
    double StartSunAlt = -12;
    bool StartTgtOn = false;
    double StartTgtAlt = 30;
    bool StopAtOn = false;
    std::string StopAt = "04:00";
    bool StopSunOn = false;
    double StopSunAlt = -12;
    bool StopTgtOn = false;
    double StopTgtAlt = 25;
    bool ParkAtEnd = false, CoolerOffAtEnd = false;
    bool CoolOn = false;
    double CoolTemp = -10, CoolWaitMin = 20;
    bool FlipOn = false;
    double FlipOffsetMin = 5;
    bool FlipRecenter = true, FlipAf = false;
    bool FlatAuto = true;
    int32_t FlatTargetPct = 50;
    bool FlatSky = false;
    double FlatSkyMaxExp = 30, FlatSkyWaitMin = 30;
};

// Colour roles of the status text.
enum TSeqStatusColour : int32_t { sscText = 0, sscGood = 1, sscWarning = 2 };

// Captions, visibility and enabled states of every control, by run state and selection.
struct TSeqRunControls {
    bool StartEnabled = true, PauseEnabled = false, StopEnabled = false;
    std::string PauseCaption;
    bool ConfirmVisible = false;
    std::string ConfirmText;
    std::string StatusText;
    TSeqStatusColour StatusColour = sscText;
    bool StepAdd = true, StepLoad = true, StepCopy = false, StepRemove = false, StepControls = false;
    bool StepUp = false, StepDown = false;
    bool Options = true;
    bool TargetAdd = true, TargetRemove = false, TargetControls = false, TargetUp = false, TargetDown = false;
    int32_t Progress = 0; // 0..1000
    std::string ProgressText = "–";
};

// One line of the owner-drawn steps list.
struct TSeqStepLine {
    std::string Text;
    bool Dim = false;    // disabled or no frames
    bool Marked = false; // the running step
};

class TSequencePanel {
public:
    TSequencePanel(TSeqHost& Host, TSeqPanelView& View);

    TSequence Sequence;
    TSeqEngine Engine;

    std::function<void(std::vector<std::string>&)> OnGetFilterNames;
    std::function<void()> OnAttention;
    std::function<void()> OnRunStateChanged;

    // Control values and list contents, read and written by the view.
    TSeqStepControls StepCtl;
    TSeqTargetControls TargetCtl;
    TSeqOptionControls OptionCtl;
    TSeqRunControls Run;
    int32_t SelectedStep = -1;
    int32_t SelectedTarget = -1;
    std::vector<std::string> TargetLines;
    std::vector<std::string> FilterItems;
    std::string Summary;
    bool Updating = false;
    bool Transient = false;
    std::string LastFolder;

    // Steps and targets.
    std::string StepText(int32_t Index) const;
    std::vector<TSeqStepLine> StepLines() const;
    std::string TargetText(int32_t Index) const;
    void RefreshSteps(int32_t Select);
    void RefreshTargets(int32_t Select);
    void UpdateSummary();
    void ClickStep(int32_t Index);
    void ClickTarget(int32_t Index);
    void StepChanged();
    void TargetChanged();
    void FilterDropDown();
    void AddStep();
    void CopyStep();
    void RemoveStep();
    void StepUp();
    void StepDown();
    void AddTarget();
    void RemoveTarget();
    void TargetUp();
    void TargetDown();

    // Options, files and settings.
    void OptionsToControls();
    void ControlsToOptions();
    void OptionsChanged();
    bool LoadSequenceFile(const std::string& Path, std::string& Error, bool ATransient);
    void LoadClicked();
    void SaveClicked();
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);

    // The runner.
    bool IsRunning() const { return Engine.IsActive(); }
    bool StartSequence(std::string& Error);
    void StartClicked();
    void PauseClicked();
    void StopClicked();
    void StopSequence(const std::string& Reason);
    void ToggleRun();
    void ConfirmClicked();
    void Tick();
    void UpdateRunControls();

private:
    void ShowStep();
    void ShowTarget();
    void UpdateProgress();

    TSeqPanelView& View;
    TSeqRunStatus FLastStatus = srIdle;
    int32_t FLastStep = -2;
};
