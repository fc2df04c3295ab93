/*
 * Connects the sequence editor and the run buttons to a view and an engine. Sequence holds the
 * data, while StepCtl, TargetCtl, OptionCtl and Run hold what the view displays. Edits travel from
 * the control records into Sequence through StepChanged, TargetChanged and OptionsChanged; loads
 * travel the other way through OptionsToControls and RefreshSteps. The two selection indexes are
 * -1 when their list is empty, and the Updating flag makes the edit handlers ignore changes caused
 * by filling the controls. Option controls are copied into Sequence before a start or a save, and
 * Tick carries the engine's progress back to the display.
 */
#include "sequence/uSequencePanel.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "uIniFiles.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

// RAII form of the Updating guard: filling controls never writes back into the sequence.
struct TUpdating {
    bool& Flag;
    // The destructor clears the flag instead of restoring its earlier value, so guards must not
    // nest: an inner one would end the outer one's protection early. Methods such as RefreshSteps
    // therefore close their guarded block before calling another method that takes a guard.
    explicit TUpdating(bool& F) : Flag(F) { Flag = true; }
    ~TUpdating() { Flag = false; }
};

// Switches to milliseconds below one second, so short exposures stay readable: 1.5 gives "1.5 s",
// 0.5 gives "500 ms" and 0.0015 gives "1.5 ms".
std::string ExposureText(double Seconds) {
    if (Seconds >= 1) return FormatPlain(Seconds, 3) + " s";
    return FormatPlain(Seconds * 1000, 3) + " ms";
}

// Older ".qxseq" files are read; only ".zqseq" is written.
std::string SequenceFilter(bool Reading) {
    // Label and pattern are separated by '|', which lets LoadClicked append a further pair for all
    // files.
    return Translate("ZorvCapture sequence (*.zqseq)") + (Reading ? "|*.zqseq;*.qxseq" : "|*.zqseq");
}

} // namespace

// The default step is added first so that RefreshSteps(0) has something to select.
// OptionsToControls also fills the target list, and the run controls come last because they depend
// on both selections.
TSequencePanel::TSequencePanel(TSeqHost& Host, TSeqPanelView& AView) : Engine(Host), View(AView) {
    Sequence.AddStep(DefaultStep());
    OptionsToControls();
    RefreshSteps(0);
    UpdateRunControls();
}

// ---- steps and targets -----------------------------------------------------------------------

std::string TSequencePanel::StepText(int32_t Index) const {
    // The index is not checked here; callers pass one taken from the current list. A default step
    // in first place reads "1. Light  60 s × 10".
    const TSeqStep& s = Sequence.Steps[size_t(Index)];
    std::string t = fmt::format("{}. {}", Index + 1, Translate(TypeName(s.Type)));
    if (!s.Filter.empty()) t += " " + s.Filter;
    // A flat with automatic exposure shows no time, because the step's own Exposure is not a fixed
    // value to quote then. This ties the text to an option, so OptionsChanged has to repaint the
    // steps.
    if (s.Type == sfFlat && Sequence.Options.FlatAuto)
        t += fmt::sprintf(Translate("  auto × %d"), s.Count);
    else
        t += fmt::format("  {} × {}", ExposureText(s.Exposure), s.Count);
    // Gain and offset 0 are real settings and are shown, since only -1 means keep. Binning
    // differs: there 0 means keep, so the text starts at 1.
    if (s.Gain >= 0) t += fmt::format("  G{}", s.Gain);
    if (s.Offset >= 0) t += fmt::format("  O{}", s.Offset);
    if (s.Bin >= 1) t += fmt::format("  bin{}", s.Bin);
    if (!s.Enabled) t += Translate("  (off)");
    return t;
}

std::vector<TSeqStepLine> TSequencePanel::StepLines() const {
    std::vector<TSeqStepLine> lines;
    // With no active run the value is -1, which matches no index, so no line is marked as current.
    const int32_t current = Engine.IsActive() ? Engine.CurrentStepIndex() : -1;
    for (size_t i = 0; i < Sequence.Steps.size(); ++i) {
        const TSeqStep& s = Sequence.Steps[i];
        // A step with a count below 1 is flagged like a disabled one, because it contributes no
        // frames even when its Enabled box is set.
        lines.push_back({StepText(int32_t(i)), !s.Enabled || s.Count < 1, int32_t(i) == current});
    }
    return lines;
}

std::string TSequencePanel::TargetText(int32_t Index) const {
    const TSeqTarget& t = Sequence.Targets[size_t(Index)];
    // The placeholder appears only when name and both coordinates are blank; one filled field is
    // enough to use TargetLabel.
    std::string s = (!t.Name.empty() || !t.CoordRA.empty() || !t.CoordDec.empty()) ? TargetLabel(t)
                                                                                   : Translate("(no name)");
    double ra = 0, dec = 0;
    // HasCoords is asked first so that a target without coordinates is not marked invalid. The
    // parsed values are discarded; only the success of the parse matters here.
    if (HasCoords(t) && !ParseCoords(t, ra, dec)) s += Translate("  (invalid coordinates)");
    s += fmt::format("  ≥ {:.0f}°", t.MinAlt);
    if (t.FromOn) s += Translate("  from ") + FormatHHNN(t.From);
    if (t.TillOn) s += Translate("  until ") + FormatHHNN(t.Till);
    if (!t.Enabled) s += Translate("  (off)");
    return s;
}

// Call this after the step list changes in size or order. It settles the selection first, since
// the repaint, the controls and the run buttons all rely on it.
void TSequencePanel::RefreshSteps(int32_t Select) {
    {
        TUpdating u(Updating);
        // The empty list is handled apart because clamp needs an upper bound not below the lower
        // one. Removing the last of three steps asks for index 2 with two left, and the clamp
        // selects 1.
        SelectedStep =
            Sequence.Steps.empty() ? -1 : std::clamp<int32_t>(Select, 0, int32_t(Sequence.Steps.size()) - 1);
    }
    View.RepaintSteps();
    ShowStep();
    UpdateSummary();
}

void TSequencePanel::ShowStep() {
    {
        TUpdating u(Updating);
        // With nothing selected the controls show the default step, but StepChanged refuses to
        // write while SelectedStep is -1, so these values reach no step.
        const TSeqStep s = SelectedStep >= 0 ? Sequence.Steps[size_t(SelectedStep)] : DefaultStep();
        StepCtl.Enabled = s.Enabled;
        StepCtl.TypeIndex = s.Type;
        StepCtl.Filter = s.Filter;
        StepCtl.Exposure = s.Exposure;
        StepCtl.Count = s.Count;
        StepCtl.Gain = s.Gain;
        StepCtl.Offset = s.Offset;
        // The index in the list is the binning itself, with 0 for keep, so StepChanged can store
        // it back without a lookup.
        StepCtl.BinIndex = std::clamp<int32_t>(s.Bin, 0, 4);
    }
    UpdateRunControls();
    View.ControlsChanged();
}

void TSequencePanel::ClickStep(int32_t Index) {
    // The negative test comes before the cast, which would turn -1 into a huge unsigned number.
    // Clicks raised while the list is being filled are dropped.
    if (Updating || Index < 0 || size_t(Index) >= Sequence.Steps.size()) return;
    SelectedStep = Index;
    ShowStep();
}

// Writes the whole control record into the selected step, not just the field that changed. The
// controls must therefore already show that step, which ClickStep and RefreshSteps ensure through
// ShowStep.
void TSequencePanel::StepChanged() {
    if (Updating || SelectedStep < 0) return;
    TSeqStep& s = Sequence.Steps[size_t(SelectedStep)];
    s.Enabled = StepCtl.Enabled;
    // The clamp keeps the cast within the declared enum values: an index of -1, as for no choice,
    // becomes 0, a light frame.
    s.Type = TSeqFrameType(std::clamp<int32_t>(StepCtl.TypeIndex, 0, 3));
    s.Filter = TrimText(StepCtl.Filter);
    s.Exposure = StepCtl.Exposure;
    s.Count = StepCtl.Count;
    s.Gain = StepCtl.Gain;
    s.Offset = StepCtl.Offset;
    s.Bin = std::max(StepCtl.BinIndex, 0);
    View.RepaintSteps();
    UpdateSummary();
}

void TSequencePanel::FilterDropDown() {
    std::vector<std::string> names;
    if (OnGetFilterNames) OnGetFilterNames(names);
    // Starts a fresh list with a blank entry, the choice that leaves the wheel alone. That entry
    // remains even when no callback is set or it supplies no names.
    FilterItems.assign(1, "");
    FilterItems.insert(FilterItems.end(), names.begin(), names.end());
}

void TSequencePanel::AddStep() {
    // A new step takes its settings from the selected one, so a series differing only in filter
    // needs few edits. It is switched on even if its model was off.
    TSeqStep s = SelectedStep >= 0 ? Sequence.Steps[size_t(SelectedStep)] : DefaultStep();
    s.Enabled = true;
    RefreshSteps(Sequence.AddStep(s));
}

void TSequencePanel::CopyStep() {
    if (SelectedStep < 0) return;
    const TSeqStep s = Sequence.Steps[size_t(SelectedStep)];
    // The copy goes directly after its source and keeps its Enabled state, unlike AddStep. Taking
    // s by value first keeps it independent of the vector, which may reallocate.
    Sequence.Steps.insert(Sequence.Steps.begin() + SelectedStep + 1, s);
    RefreshSteps(SelectedStep + 1);
}

void TSequencePanel::RemoveStep() {
    if (SelectedStep < 0) return;
    const int32_t at = SelectedStep;
    Sequence.DeleteStep(at);
    // Asking for the same index selects the step that moved up into the gap, or the new last one
    // after the clamp.
    RefreshSteps(at);
}

void TSequencePanel::StepUp() {
    // The index returned by MoveStep becomes the selection, so repeated clicks keep acting on the
    // step just moved.
    if (SelectedStep >= 0) RefreshSteps(Sequence.MoveStep(SelectedStep, -1));
}

void TSequencePanel::StepDown() {
    if (SelectedStep >= 0) RefreshSteps(Sequence.MoveStep(SelectedStep, 1));
}

// Rebuilds the target lines from scratch. They are stored, unlike the step lines that StepLines
// makes on request, so index i of TargetLines must stay in line with index i of Sequence.Targets.
void TSequencePanel::RefreshTargets(int32_t Select) {
    {
        TUpdating u(Updating);
        TargetLines.clear();
        for (size_t i = 0; i < Sequence.Targets.size(); ++i)
            TargetLines.push_back(TargetText(int32_t(i)));
        SelectedTarget =
            TargetLines.empty() ? -1 : std::clamp<int32_t>(Select, 0, int32_t(TargetLines.size()) - 1);
    }
    ShowTarget();
    UpdateRunControls();
}

void TSequencePanel::ShowTarget() {
    TUpdating u(Updating);
    // Without a selection only the text fields are cleared; the remaining controls keep their last
    // values, which TargetChanged will not write anywhere.
    if (SelectedTarget < 0 || size_t(SelectedTarget) >= Sequence.Targets.size()) {
        TargetCtl.Name.clear();
        TargetCtl.RA.clear();
        TargetCtl.Dec.clear();
    } else {
        const TSeqTarget& t = Sequence.Targets[size_t(SelectedTarget)];
        TargetCtl.Enabled = t.Enabled;
        TargetCtl.Name = t.Name;
        TargetCtl.RA = t.CoordRA;
        TargetCtl.Dec = t.CoordDec;
        TargetCtl.MinAlt = t.MinAlt;
        TargetCtl.FromOn = t.FromOn;
        TargetCtl.From = FormatHHNN(t.From);
        TargetCtl.TillOn = t.TillOn;
        TargetCtl.Till = FormatHHNN(t.Till);
    }
    View.ControlsChanged();
}

void TSequencePanel::ClickTarget(int32_t Index) {
    if (Updating || Index < 0 || size_t(Index) >= Sequence.Targets.size()) return;
    SelectedTarget = Index;
    ShowTarget();
    UpdateRunControls();
}

void TSequencePanel::TargetChanged() {
    if (Updating || SelectedTarget < 0 || size_t(SelectedTarget) >= Sequence.Targets.size()) return;
    TSeqTarget& t = Sequence.Targets[size_t(SelectedTarget)];
    t.Enabled = TargetCtl.Enabled;
    t.Name = TrimText(TargetCtl.Name);
    t.CoordRA = TrimText(TargetCtl.RA);
    t.CoordDec = TrimText(TargetCtl.Dec);
    t.MinAlt = TargetCtl.MinAlt;
    t.FromOn = TargetCtl.FromOn;
    t.TillOn = TargetCtl.TillOn;
    // The present time is passed as the default, so text that does not parse leaves the stored
    // value as it was.
    t.From = ParseHHNN(TargetCtl.From, t.From);
    t.Till = ParseHHNN(TargetCtl.Till, t.Till);
    // Only this line can have changed, so the list is not rebuilt. It must be replaced before
    // UpdateSummary, whose ControlsChanged tells the view to look again.
    TargetLines[size_t(SelectedTarget)] = TargetText(SelectedTarget);
    UpdateSummary();
}

void TSequencePanel::AddTarget() {
    Sequence.Targets.push_back(DefaultTarget());
    RefreshTargets(int32_t(Sequence.Targets.size()) - 1);
    UpdateSummary();
}

void TSequencePanel::RemoveTarget() {
    if (SelectedTarget < 0 || size_t(SelectedTarget) >= Sequence.Targets.size()) return;
    const int32_t at = SelectedTarget;
    Sequence.Targets.erase(Sequence.Targets.begin() + at);
    RefreshTargets(at);
    UpdateSummary();
}

void TSequencePanel::TargetUp() {
    // Testing for less than 1 covers both no selection and the first target, which has nothing
    // above it to swap with.
    if (SelectedTarget < 1 || size_t(SelectedTarget) >= Sequence.Targets.size()) return;
    std::swap(Sequence.Targets[size_t(SelectedTarget)], Sequence.Targets[size_t(SelectedTarget) - 1]);
    RefreshTargets(SelectedTarget - 1);
}

void TSequencePanel::TargetDown() {
    // The sign test is needed before the bound: -1 cast to size_t and increased by 1 wraps to 0,
    // which would pass the second test on a list that is not empty.
    if (SelectedTarget < 0 || size_t(SelectedTarget) + 1 >= Sequence.Targets.size()) return;
    std::swap(Sequence.Targets[size_t(SelectedTarget)], Sequence.Targets[size_t(SelectedTarget) + 1]);
    RefreshTargets(SelectedTarget + 1);
}

void TSequencePanel::UpdateSummary() {
    const int64_t frames = Sequence.TotalFrames();
    // The frame count is passed twice, once to pick the singular or plural form and once as the
    // number printed.
    Summary = frames > 0 ? fmt::sprintf(TranslatePlural("Total %d frame, exposure %s",
                                                        "Total %d frames, exposure %s", frames),
                                        frames, ExposureTotalText(Sequence.TotalExposure()))
                         : Translate("No frames.");
    View.ControlsChanged();
}

// ---- options, files, settings ----------------------------------------------------------------

void TSequencePanel::OptionsToControls() {
    {
        TUpdating u(Updating);
        const TSeqOptions& o = Sequence.Options;
        TSeqOptionControls& c = OptionCtl;
        c.Object = o.Target;
        c.Repeats = o.Repeats;
        c.OrderIndex = o.Order == soRotate ? 1 : 0;
        c.FileName = o.FileTemplate;
        c.ConfirmTypeChange = o.ConfirmTypeChange;
        c.HorizonOn = o.HorizonOn;
        c.Horizon = o.Horizon;
        c.CenterAtStart = o.CenterAtStart;
        c.RecenterMin = o.RecenterMin;
        c.DitherEvery = o.DitherEvery;
        c.DitherPx = o.DitherPx;
        c.MethodIndex = o.DitherMode;
        c.SettleSec = o.SettleSec;
        c.GuideOn = o.GuideOn;
        c.SolveFrames = o.SolveFrames;
        c.AfAtStart = o.AfAtStart;
        c.AfOnFilter = o.AfOnFilter;
        c.AfOnTarget = o.AfOnTarget;
        c.AfEveryMin = o.AfEveryMin;
        c.AfTempDelta = o.AfTempDelta;
        c.AuxExposure = o.AuxExposure;
        c.StartAtOn = o.StartAtOn;
        c.StartAt = FormatHHNN(o.StartAt);
        c.StartSunOn = o.StartSunOn;
        c.StartSunAlt = o.StartSunAlt;
        c.StartTgtOn = o.StartTgtOn;
        c.StartTgtAlt = o.StartTgtAlt;
        c.StopAtOn = o.StopAtOn;
        c.StopAt = FormatHHNN(o.StopAt);
        c.StopSunOn = o.StopSunOn;
        c.StopSunAlt = o.StopSunAlt;
        c.StopTgtOn = o.StopTgtOn;
        c.StopTgtAlt = o.StopTgtAlt;
        c.ParkAtEnd = o.ParkAtEnd;
        c.CoolerOffAtEnd = o.CoolerOffAtEnd;
        c.CoolOn = o.CoolOn;
        c.CoolTemp = o.CoolTemp;
        c.CoolWaitMin = o.CoolWaitMin;
        c.FlipOn = o.FlipOn;
        c.FlipOffsetMin = o.FlipOffsetMin;
        c.FlipRecenter = o.FlipRecenter;
        c.FlipAf = o.FlipAf;
        c.FlatAuto = o.FlatAuto;
        // Rounding matters because the product may fall just short of a whole percent: 0.29 * 100
        // is slightly under 29 in a double, and truncation would show 28. ControlsToOptions
        // divides by 100.0 to get the fraction back.
        c.FlatTargetPct = int32_t(std::lround(o.FlatTarget * 100));
        c.FlatSky = o.FlatSky;
        c.FlatSkyMaxExp = o.FlatSkyMaxExp;
        c.FlatSkyWaitMin = o.FlatSkyWaitMin;
    }
    // Targets belong to the same loaded sequence, so their list is refreshed too, with the first
    // one selected. This stands outside the block because RefreshTargets takes its own guard.
    RefreshTargets(0);
}

// Does not check Updating, since starting and saving call it directly. After a load,
// OptionsToControls must run before this does, or the old control values would replace the loaded
// options.
void TSequencePanel::ControlsToOptions() {
    TSeqOptions& o = Sequence.Options;
    const TSeqOptionControls& c = OptionCtl;
    o.Target = TrimText(c.Object);
    o.Repeats = c.Repeats;
    o.Order = c.OrderIndex == 1 ? soRotate : soByStep;
    o.FileTemplate = TrimText(c.FileName);
    // A blank template falls back to the default pattern, so the sequence does not carry an empty
    // file name.
    if (o.FileTemplate.empty()) o.FileTemplate = DefaultOptions().FileTemplate;
    o.ConfirmTypeChange = c.ConfirmTypeChange;
    o.HorizonOn = c.HorizonOn;
    o.Horizon = TrimText(c.Horizon);
    o.CenterAtStart = c.CenterAtStart;
    o.RecenterMin = c.RecenterMin;
    o.DitherEvery = c.DitherEvery;
    o.DitherPx = c.DitherPx;
    o.DitherMode = TSeqDitherMode(std::clamp<int32_t>(c.MethodIndex, 0, 2));
    o.SettleSec = c.SettleSec;
    o.GuideOn = c.GuideOn;
    o.SolveFrames = c.SolveFrames;
    o.AfAtStart = c.AfAtStart;
    o.AfOnFilter = c.AfOnFilter;
    o.AfOnTarget = c.AfOnTarget;
    o.AfEveryMin = c.AfEveryMin;
    o.AfTempDelta = c.AfTempDelta;
    o.AuxExposure = c.AuxExposure;
    o.StartAtOn = c.StartAtOn;
    o.StartAt = ParseHHNN(c.StartAt, o.StartAt);
    o.StartSunOn = c.StartSunOn;
    o.StartSunAlt = c.StartSunAlt;
    o.StartTgtOn = c.StartTgtOn;
    o.StartTgtAlt = c.StartTgtAlt;
    o.StopAtOn = c.StopAtOn;
    o.StopAt = ParseHHNN(c.StopAt, o.StopAt);
    o.StopSunOn = c.StopSunOn;
    o.StopSunAlt = c.StopSunAlt;
    o.StopTgtOn = c.StopTgtOn;
    o.StopTgtAlt = c.StopTgtAlt;
    o.ParkAtEnd = c.ParkAtEnd;
    o.CoolerOffAtEnd = c.CoolerOffAtEnd;
    o.CoolOn = c.CoolOn;
    o.CoolTemp = c.CoolTemp;
    o.CoolWaitMin = c.CoolWaitMin;
    o.FlipOn = c.FlipOn;
    o.FlipOffsetMin = c.FlipOffsetMin;
    o.FlipRecenter = c.FlipRecenter;
    o.FlipAf = c.FlipAf;
    o.FlatAuto = c.FlatAuto;
    o.FlatTarget = c.FlatTargetPct / 100.0;
    o.FlatSky = c.FlatSky;
    o.FlatSkyMaxExp = c.FlatSkyMaxExp;
    o.FlatSkyWaitMin = c.FlatSkyWaitMin;
}

void TSequencePanel::OptionsChanged() {
    if (Updating) return;
    ControlsToOptions();
    // Step lines depend on the options as well: switching FlatAuto changes the text of each flat
    // step.
    View.RepaintSteps();
    UpdateSummary();
}

// Returns false with a reason in Error when a run is active or the file cannot be read, and the
// panel stays as it was. ATransient marks a sequence that must not displace the one kept in the
// settings; its folder is not remembered either.
bool TSequencePanel::LoadSequenceFile(const std::string& Path, std::string& Error, bool ATransient) {
    Error.clear();
    if (IsRunning()) {
        Error = Translate("Sequence is running.");
        return false;
    }
    try {
        Sequence.LoadFromFile(Path); // changes the sequence only when the whole file reads
    } catch (const std::exception& e) {
        Error = e.what();
        return false;
    }
    if (!ATransient) {
        std::error_code ec;
        const fs::path full = fs::absolute(Path, ec);
        // If the absolute path cannot be determined, the parent of the path as given is used.
        // "/data/m31.zqseq" gives "/data".
        LastFolder = (ec ? fs::path(Path) : full).parent_path().string();
    }
    Transient = ATransient;
    OptionsToControls();
    RefreshSteps(0);
    return true;
}

void TSequencePanel::LoadClicked() {
    std::string path;
    if (!View.OpenFile(Translate("Load sequence"), SequenceFilter(true) + "|" + Translate("All files") + "|*",
                       LastFolder, path))
        return;
    std::string error;
    if (!LoadSequenceFile(path, error, false)) View.ShowMessage(Translate("Load sequence"), error, true);
}

void TSequencePanel::SaveClicked() {
    // Done before the dialog because the suggested file name comes from Options.Target, and the
    // file must contain the current option values.
    ControlsToOptions();
    std::string path;
    if (!View.SaveFile(Translate("Save sequence"), SequenceFilter(false), "zqseq", LastFolder,
                       TrimText(Sequence.Options.Target), path))
        return;
    bool ok = true;
    try {
        Sequence.SaveToFile(path);
    } catch (const std::exception& e) {
        ok = false;
        View.ShowMessage(Translate("Save sequence"), e.what(), true);
    }
    // The folder is remembered even after a failed write, so the next attempt opens where the user
    // last chose to save.
    LastFolder = fs::path(path).parent_path().string();
    // Only a sequence that reached its file stops being the command line's: otherwise the next
    // settings save would replace the one kept in the settings with it.
    if (ok) Transient = false;
}

void TSequencePanel::LoadSettings(const TQxCustomIniFile& Ini) {
    // Without the section, as on a first start, the sequence already in the panel stays, instead
    // of being replaced by an empty one.
    if (Ini.SectionExists("Sequence")) {
        Sequence.LoadFromIni(Ini, "Sequence");
        OptionsToControls();
        RefreshSteps(0);
    }
    LastFolder = Ini.ReadString("Sequence.Files", "Folder", "");
}

void TSequencePanel::SaveSettings(TQxCustomIniFile& Ini) {
    ControlsToOptions();
    // A transient sequence is skipped, leaving the section in the settings untouched. The folder
    // is written either way.
    if (!Transient) Sequence.SaveToIni(Ini, "Sequence");
    Ini.WriteString("Sequence.Files", "Folder", LastFolder);
}

// ---- runner ----------------------------------------------------------------------------------

bool TSequencePanel::StartSequence(std::string& Error) {
    Error.clear();
    // Already running is reported as false with an empty Error, which StartClicked takes as
    // nothing to show.
    if (IsRunning()) return false;
    ControlsToOptions();
    if (!Engine.Start(Sequence, Error)) return false;
    // Recording the status here keeps the next Tick from seeing the start as a fresh change and
    // calling OnRunStateChanged a second time. StopSequence does the same.
    FLastStatus = Engine.RunStatus;
    UpdateRunControls();
    View.RepaintSteps();
    if (OnRunStateChanged) OnRunStateChanged();
    return true;
}

void TSequencePanel::StartClicked() {
    std::string error;
    if (!StartSequence(error) && !error.empty()) View.ShowMessage(Translate("Sequence"), error, false);
}

void TSequencePanel::PauseClicked() {
    // Any other status, such as waiting for a confirmation, is left alone. FLastStatus is not
    // updated, so the next Tick still notices a change of status.
    if (Engine.RunStatus == srRunning)
        Engine.Pause();
    else if (Engine.RunStatus == srPaused)
        Engine.Resume();
    UpdateRunControls();
}

void TSequencePanel::StopClicked() {
    StopSequence(Translate("by the user"));
}

void TSequencePanel::StopSequence(const std::string& Reason) {
    // This test also covers ToggleRun, where the run may have ended by itself while the question
    // was on screen; the stop is then ignored.
    if (!IsRunning()) return;
    Engine.Stop(Reason);
    FLastStatus = Engine.RunStatus;
    UpdateRunControls();
    View.RepaintSteps();
    if (OnRunStateChanged) OnRunStateChanged();
}

void TSequencePanel::ToggleRun() {
    if (IsRunning()) {
        if (View.AskYesNo(Translate("Sequence"), Translate("Stop the running sequence?")))
            StopSequence(Translate("by the user"));
    } else {
        StartClicked();
    }
}

void TSequencePanel::ConfirmClicked() {
    Engine.Confirm();
    UpdateRunControls();
}

// Derives each button state from the engine and the two selections, so it has to be called after
// either changes. Editing is locked during a run.
void TSequencePanel::UpdateRunControls() {
    const bool a = Engine.IsActive();
    const TSeqRunStatus s = Engine.RunStatus;
    TSeqRunControls& r = Run;
    r.StartEnabled = !a;
    r.PauseEnabled = s == srRunning || s == srPaused;
    r.PauseCaption = s == srPaused ? Translate("Continue") : Translate("Pause");
    r.StopEnabled = a;
    r.ConfirmVisible = s == srConfirm;
    // The text is refreshed only while the prompt is visible; afterwards the old text stays in the
    // record but is hidden.
    if (r.ConfirmVisible) r.ConfirmText = Engine.ConfirmText;
    const int32_t steps = int32_t(Sequence.Steps.size());
    const bool step = SelectedStep >= 0 && SelectedStep < steps;
    r.StepAdd = r.StepLoad = !a;
    r.StepCopy = r.StepRemove = r.StepControls = !a && step;
    r.StepUp = !a && step && SelectedStep >= 1;
    // With three steps and index 2 selected, 2 + 1 < 3 is false, so Down is off while Up stays on.
    r.StepDown = !a && step && SelectedStep + 1 < steps;
    r.Options = r.TargetAdd = !a;
    const int32_t targets = int32_t(Sequence.Targets.size());
    const bool t = !a && SelectedTarget >= 0 && SelectedTarget < targets;
    r.TargetRemove = r.TargetControls = t;
    r.TargetUp = t && SelectedTarget >= 1;
    r.TargetDown = t && SelectedTarget + 1 < targets;
    r.StatusColour = s == srRunning ? sscGood : (s == srPaused || s == srConfirm) ? sscWarning : sscText;
    if (r.StatusText != Engine.StatusText) r.StatusText = Engine.StatusText;
    View.ControlsChanged();
}

void TSequencePanel::UpdateProgress() {
    // Leaves the display as it is when there are no frames, and protects the division below.
    if (Engine.FramesTotal <= 0) return;
    // Progress is in thousandths: 25 of 200 frames gives 125.
    Run.Progress = int32_t(std::lround(double(Engine.FramesDone) * 1000.0 / double(Engine.FramesTotal)));
    std::string text;
    if (Engine.IsActive()) {
        const std::string target = Engine.CurrentTargetName();
        if (!target.empty()) text = target + " · ";
        text += fmt::sprintf(Translate("Frame %d / %d · set %d"), Engine.FramesDone, Engine.FramesTotal,
                             Engine.CurrentSet());
        text +=
            "\n" + fmt::sprintf(Translate("remaining ≈ %s · end ≈ %s"),
                                DurationText(Engine.RemainingSeconds()), FormatHHNN(Engine.EstimatedEnd()));
    } else {
        text = fmt::sprintf(TranslatePlural("Done %d / %d frame", "Done %d / %d frames", Engine.FramesTotal),
                            Engine.FramesDone, Engine.FramesTotal);
    }
    if (text != Run.ProgressText) Run.ProgressText = text;
}

void TSequencePanel::Tick() {
    // The engine advances first, so all that follows compares and shows its state after this step.
    Engine.Tick();
    const TSeqRunStatus s = Engine.RunStatus;
    if (s != FLastStatus) {
        if ((s == srPaused || s == srConfirm) && OnAttention) OnAttention();
        // Idle and finished both count as ended, so the callback fires only on crossing between
        // ended and active. Running to paused calls OnAttention alone, running to finished calls
        // OnRunStateChanged, and finished to idle calls neither.
        const auto ended = [](TSeqRunStatus x) { return x == srIdle || x == srFinished; };
        if (ended(s) != ended(FLastStatus) && OnRunStateChanged) OnRunStateChanged();
        FLastStatus = s;
        UpdateRunControls();
    }
    const int32_t step = Engine.CurrentStepIndex();
    // The steps are repainted only when the current one changes, since StepLines marks that line.
    if (step != FLastStep) {
        FLastStep = step;
        View.RepaintSteps();
    }
    // Copied on each tick because the message can change while the status stays the same, and
    // UpdateRunControls above runs only on a change of status.
    if (Run.StatusText != Engine.StatusText) Run.StatusText = Engine.StatusText;
    UpdateProgress();
    // The step's filter list follows the wheel, also one connected after the panel was shown and
    // for the keys and the wheel of the mouse, which step through the list without opening it.
    std::vector<std::string> before = std::move(FilterItems);
    // Refills FilterItems, which the move above left without a dependable content. The view is
    // told only when the new list differs from the old one, so an unchanged list is not redrawn on
    // each tick.
    FilterDropDown();
    if (FilterItems != before) View.FilterItemsChanged();
}
