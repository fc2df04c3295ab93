// The Sequence page's controller without a display: step and target editing and their texts, the
// options as their controls hold them, files and settings, and the runner's states.
#include <gtest/gtest.h>

#include "SeqTestHost.h"
#include "TestSupport.h"
#include "sequence/uSequencePanel.h"
#include "uIniFiles.h"

namespace {

// Stands in for the dialogs: what the controller shows is recorded, and what a user would answer
// is set beforehand, so no call blocks.
class TFakeView : public TSeqPanelView {
public:
    // Messages and questions share one list in the order they came. A colon after the caption
    // marks a message, a question mark a question.
    std::vector<std::string> Messages;
    bool Answer = true;
    // An empty path plays a cancelled dialog: the file methods then return false.
    std::string OpenPath, SavePath;
    std::string LastProposedName, OpenFilter, SaveFilter;
    int32_t Repaints = 0;
    void ShowMessage(const std::string& Caption, const std::string& Text, bool) override {
        Messages.push_back(Caption + ": " + Text);
    }
    bool AskYesNo(const std::string& Caption, const std::string& Text) override {
        Messages.push_back(Caption + "? " + Text);
        return Answer;
    }
    bool OpenFile(const std::string&, const std::string& Filter, const std::string&,
                  std::string& Path) override {
        OpenFilter = Filter;
        Path = OpenPath;
        return !Path.empty();
    }
    bool SaveFile(const std::string&, const std::string& Filter, const std::string&, const std::string&,
                  const std::string& Name, std::string& Path) override {
        SaveFilter = Filter;
        LastProposedName = Name;
        Path = SavePath;
        return !Path.empty();
    }
    void RepaintSteps() override { ++Repaints; }
};

// The controller holds references to the host and the view, so both are declared before it;
// members are built in this order and destroyed in reverse.
struct Panel {
    TScriptHost host;
    TFakeView view;
    TSequencePanel panel{host, view};
    void RunTicks(int64_t Ms) {
        const int64_t end = host.Ms() + Ms;
        while (host.Ms() < end) {
            // The clock moves first, then the simulated equipment, then the controller, so a tick
            // sees the state that belongs to its time. Small steps let states in between be
            // noticed.
            host.Clock->Now += 25;
            host.StepWorld();
            panel.Tick();
        }
    }
};

} // namespace

TEST(SequencePanel, NewPanelAndStepTexts) {
    Panel p;
    ASSERT_EQ(p.panel.StepLines().size(), 1u);
    EXPECT_EQ(p.panel.StepLines()[0].Text, "1. Light  60 s × 10");
    // The default step gives 10 × 60 s = 600 s, shown as 10 min 0 s.
    EXPECT_EQ(p.panel.Summary, "Total 10 frames, exposure 10 min 0 s");
    EXPECT_EQ(p.panel.SelectedStep, 0);
    // -1 means no gain was chosen, which is why the line above has no G part.
    EXPECT_EQ(p.panel.StepCtl.Gain, -1);
    EXPECT_EQ(p.panel.StepCtl.BinIndex, 0);

    p.panel.StepCtl.Filter = " L ";
    p.panel.StepCtl.Exposure = 0.5;
    p.panel.StepCtl.Count = 20;
    p.panel.StepCtl.Gain = 100;
    // The controls are plain data, so nothing reaches the sequence until StepChanged is called. It
    // also trims the filter and renews the texts.
    p.panel.StepChanged();
    EXPECT_EQ(p.panel.StepText(0), "1. Light L  500 ms × 20  G100");
    p.panel.StepCtl.Count = 0;
    p.panel.StepCtl.Enabled = false;
    p.panel.StepCtl.BinIndex = 2;
    p.panel.StepCtl.Offset = 5;
    p.panel.StepChanged();
    EXPECT_TRUE(p.panel.StepLines()[0].Dim);
    EXPECT_EQ(p.panel.StepText(0), "1. Light L  500 ms × 0  G100  O5  bin2  (off)");
    // The only step has no frames and is off, so there is no total to show. Its line stays in the
    // list, dimmed.
    EXPECT_EQ(p.panel.Summary, "No frames.");
    // A total under a second keeps its fraction.
    p.panel.StepCtl.Enabled = true;
    p.panel.StepCtl.Count = 10;
    // 10 × 0.005 s is 0.05 s; rounded to whole seconds the summary would read 0 s.
    p.panel.StepCtl.Exposure = 0.005;
    p.panel.StepChanged();
    EXPECT_EQ(p.panel.Summary, "Total 10 frames, exposure 0.05 s");
    p.panel.StepCtl.Count = 0;
    p.panel.StepCtl.Enabled = false;
    p.panel.StepCtl.Exposure = 0.5;
    p.panel.StepChanged();

    // A flat's text follows the automatic flat option.
    p.panel.StepCtl = TSeqStepControls{};
    // The list index is the value of the frame type itself, so the order of the entries must
    // follow the enumeration.
    p.panel.StepCtl.TypeIndex = sfFlat;
    p.panel.StepCtl.Count = 7;
    p.panel.StepChanged();
    EXPECT_EQ(p.panel.StepText(0), "1. Flat  auto × 7");
    // The count is taken before the change, because earlier edits have already caused repaints.
    const int32_t repaints = p.view.Repaints;
    p.panel.OptionCtl.FlatAuto = false;
    p.panel.OptionsChanged();
    EXPECT_GT(p.view.Repaints, repaints);
    // The 60 s were stored all along; the automatic option just hid them in the text.
    EXPECT_EQ(p.panel.StepText(0), "1. Flat  60 s × 7");
    // Filling the controls never writes back.
    p.panel.Updating = true;
    p.panel.StepCtl.Count = 99;
    p.panel.StepChanged();
    p.panel.Updating = false;
    EXPECT_EQ(p.panel.Sequence.Steps[0].Count, 7);
}

TEST(SequencePanel, StepButtons) {
    Panel p;
    p.panel.SelectedStep = -1;
    p.panel.CopyStep(); // nothing selected: nothing copied
    EXPECT_EQ(p.panel.Sequence.Steps.size(), 1u);
    p.panel.AddStep(); // a default step
    ASSERT_EQ(p.panel.Sequence.Steps.size(), 2u);
    EXPECT_EQ(p.panel.SelectedStep, 1);
    p.panel.StepCtl.TypeIndex = sfDark;
    p.panel.StepChanged();
    // The copy is appended and selected, and takes its type from the step that was selected
    // before.
    p.panel.CopyStep();
    ASSERT_EQ(p.panel.Sequence.Steps.size(), 3u);
    EXPECT_EQ(p.panel.SelectedStep, 2);
    EXPECT_EQ(p.panel.Sequence.Steps[2].Type, sfDark);
    p.panel.StepDown(); // the last stays last
    EXPECT_EQ(p.panel.SelectedStep, 2);
    p.panel.ClickStep(0);
    // The first step cannot move up: the call does nothing, and the button state below says the
    // same.
    p.panel.StepUp();
    EXPECT_EQ(p.panel.SelectedStep, 0);
    EXPECT_FALSE(p.panel.Run.StepUp);
    EXPECT_TRUE(p.panel.Run.StepDown);
    // The selection follows the moved step. The list is now dark, light, dark, with the light at
    // index 1.
    p.panel.StepDown();
    EXPECT_EQ(p.panel.SelectedStep, 1);
    EXPECT_EQ(p.panel.Sequence.Steps[0].Type, sfDark);
    p.panel.ClickStep(2);
    // After the last entry is removed the selection moves to the new last one, so repeated removal
    // works without another click.
    p.panel.RemoveStep();
    EXPECT_EQ(p.panel.SelectedStep, 1);
    p.panel.RemoveStep();
    p.panel.RemoveStep();
    // An empty list has no selection, and the remove button is disabled with it.
    EXPECT_EQ(p.panel.SelectedStep, -1);
    EXPECT_FALSE(p.panel.Run.StepRemove);
}

TEST(SequencePanel, TargetsAndTheirTexts) {
    Panel p;
    p.panel.AddTarget();
    // A new target is selected at once and starts with a minimum altitude of 30°.
    EXPECT_EQ(p.panel.TargetLines[0], "(no name)  ≥ 30°");
    p.panel.TargetCtl.RA = "not a coordinate";
    p.panel.TargetChanged();
    // The entry counts as given but cannot be parsed, so the line warns and uses the general label
    // "Target".
    EXPECT_EQ(p.panel.TargetLines[0], "Target  (invalid coordinates)  ≥ 30°");
    p.panel.TargetCtl.RA = "18 53 35";
    p.panel.TargetCtl.Dec = "+33 01 45";
    p.panel.TargetCtl.FromOn = true;
    p.panel.TargetCtl.From = "7:5";
    p.panel.TargetCtl.TillOn = true;
    // Hour 25 is invalid, so the end falls back to 04:00, and the line shows the value in effect,
    // not the typed text.
    p.panel.TargetCtl.Till = "25:00";
    p.panel.TargetCtl.Enabled = false;
    p.panel.TargetChanged();
    EXPECT_NEAR(p.panel.Sequence.Targets[0].From, (7 * 60 + 5) / 1440.0, 1e-12);
    EXPECT_NEAR(p.panel.Sequence.Targets[0].Till, 4 / 24.0, 1e-12);
    EXPECT_EQ(p.panel.TargetLines[0], "J185335+330145  ≥ 30°  from 07:05  until 04:00  (off)");
    p.panel.AddTarget();
    p.panel.TargetCtl.Name = " M57 ";
    p.panel.TargetChanged();
    // The selection moves along with the target, so the controls keep showing M57.
    p.panel.TargetUp();
    EXPECT_EQ(p.panel.SelectedTarget, 0);
    EXPECT_EQ(p.panel.Sequence.Targets[0].Name, "M57");
    // The other target is switched off, so the 10 lights count once; with both usable the total
    // would be 20 frames.
    EXPECT_EQ(p.panel.Summary, "Total 10 frames, exposure 10 min 0 s"); // one usable target
    p.panel.RemoveTarget();
    p.panel.RemoveTarget();
    EXPECT_TRUE(p.panel.TargetLines.empty());
    EXPECT_EQ(p.panel.SelectedTarget, -1);
    // The controls are emptied too, otherwise they would show a target that no longer exists.
    EXPECT_TRUE(p.panel.TargetCtl.Name.empty());
}

TEST(SequencePanel, OptionsAsTheirControlsHoldThem) {
    Panel p;
    // A blank file name gives the default template, and the invalid start time below gives 22:00.
    p.panel.OptionCtl.FileName = "  ";
    // The control holds whole percent and the option a fraction: 50 becomes 0.5.
    p.panel.OptionCtl.FlatTargetPct = 50;
    p.panel.OptionCtl.OrderIndex = 1;
    p.panel.OptionCtl.StartAt = "25:00";
    p.panel.OptionCtl.StopAt = "5:30";
    p.panel.OptionCtl.MethodIndex = 2;
    p.panel.ControlsToOptions();
    // A reference, so the checks read the panel's own options.
    const TSeqOptions& o = p.panel.Sequence.Options;
    EXPECT_EQ(o.FileTemplate, "{target}_{type}_{filter}_{exp}");
    EXPECT_DOUBLE_EQ(o.FlatTarget, 0.5);
    EXPECT_EQ(o.Order, soRotate);
    EXPECT_NEAR(o.StartAt, 22 / 24.0, 1e-12);
    EXPECT_NEAR(o.StopAt, 5.5 / 24.0, 1e-12);
    EXPECT_EQ(o.DitherMode, dmPulse);
    p.panel.Sequence.Options.FlatTarget = 0.333;
    p.panel.OptionsToControls();
    // 33.3 % is shown as 33, because the control has no decimals.
    EXPECT_EQ(p.panel.OptionCtl.FlatTargetPct, 33);
    EXPECT_EQ(p.panel.OptionCtl.StopAt, "05:30");
}

TEST(SequencePanel, FilesAndSettings) {
    zorvtest::TempDir dir;
    Panel p;
    const std::string file = dir.file("m57.zqseq");
    // The controls are set without a change event, so saving has to collect them itself; the 3
    // repeats are checked below in the loaded file.
    p.panel.OptionCtl.Object = "M57";
    p.panel.OptionCtl.Repeats = 3;
    p.view.SavePath = file;
    p.panel.SaveClicked();
    // Old ".qxseq" files are offered for reading only.
    EXPECT_EQ(p.view.SaveFilter, "ZorvCapture sequence (*.zqseq)|*.zqseq");
    p.view.OpenPath = file;
    p.panel.LoadClicked();
    EXPECT_EQ(p.view.OpenFilter, "ZorvCapture sequence (*.zqseq)|*.zqseq;*.qxseq|All files|*");
    EXPECT_EQ(p.view.LastProposedName, "M57");
    EXPECT_EQ(p.panel.LastFolder, dir.path().string());

    // A command-line sequence is not written into the settings and keeps the folder.
    Panel q;
    q.panel.LastFolder = "/somewhere";
    std::string error;
    // The last argument marks the sequence as transient: it is used in this session but kept out
    // of the settings.
    ASSERT_TRUE(q.panel.LoadSequenceFile(file, error, true)) << error;
    EXPECT_EQ(q.panel.Sequence.Options.Repeats, 3);
    EXPECT_EQ(q.panel.OptionCtl.Repeats, 3);
    EXPECT_EQ(q.panel.LastFolder, "/somewhere");
    const std::string cfg = dir.file("ZorvCapture.cfg");
    {
        TQxMemIniFile ini(cfg);
        q.panel.SaveSettings(ini);
        // Leaving the section out keeps a sequence given for one run from replacing the user's
        // own. The folder is written all the same.
        EXPECT_FALSE(ini.SectionExists("Sequence"));
        EXPECT_EQ(ini.ReadString("Sequence.Files", "Folder", ""), "/somewhere");
    }
    // A failed "Save…" keeps it transient; a saved one is written next time.
    q.view.SavePath = dir.file("missing/folder/x.zqseq");
    q.panel.SaveClicked();
    ASSERT_EQ(q.view.Messages.size(), 1u);
    // A search that may match at position 0 alone tests the start of the text; the rest depends on
    // the system.
    EXPECT_EQ(q.view.Messages[0].rfind("Save sequence: ", 0), 0u);
    EXPECT_TRUE(q.panel.Transient);
    q.view.SavePath = dir.file("copy.zqseq");
    q.panel.SaveClicked();
    EXPECT_FALSE(q.panel.Transient);
    {
        TQxMemIniFile ini(cfg);
        q.panel.SaveSettings(ini);
        // Once saved to a file of the user's choice, the sequence counts as the user's own and
        // goes into the settings.
        EXPECT_TRUE(ini.SectionExists("Sequence"));
        Panel r;
        // Reads from the same object in memory, so nothing needs to be flushed to disk first.
        r.panel.LoadSettings(ini);
        EXPECT_EQ(r.panel.Sequence.Options.Repeats, 3);
        EXPECT_EQ(r.panel.LastFolder, dir.path().string());
    }
    // A failed load shows its text and changes nothing.
    q.panel.Sequence.Options.Repeats = 7;
    q.view.OpenPath = dir.file("nothing.zqseq");
    q.panel.LoadClicked();
    EXPECT_EQ(q.view.Messages.back(), "Load sequence: File does not exist: " + dir.file("nothing.zqseq"));
    EXPECT_EQ(q.panel.Sequence.Options.Repeats, 7);
    // Not during a run.
    std::string err;
    // A running engine works from the sequence, so loading another one is refused with a text
    // instead of replacing it.
    ASSERT_TRUE(q.panel.StartSequence(err)) << err;
    EXPECT_FALSE(q.panel.LoadSequenceFile(file, error, false));
    EXPECT_EQ(error, "Sequence is running.");
}

TEST(SequencePanel, RunnerStates) {
    Panel p;
    int32_t attention = 0, stateChanges = 0;
    p.panel.OnAttention = [&] { ++attention; };
    p.panel.OnRunStateChanged = [&] { ++stateChanges; };
    // A refused start shows the engine's text in a "Sequence" dialog.
    p.host.Ready = false;
    // The refusal is shown once and the panel stays idle; the state counter checked further down
    // proves that no state change was reported.
    p.panel.StartClicked();
    ASSERT_EQ(p.view.Messages.size(), 1u);
    EXPECT_EQ(p.view.Messages[0], "Sequence: no camera");
    EXPECT_FALSE(p.panel.IsRunning());
    p.host.Ready = true;

    p.panel.StepCtl.Count = 2;
    p.panel.StepCtl.Exposure = 5;
    p.panel.StepChanged();
    p.panel.AddStep();
    p.panel.StepCtl.TypeIndex = sfDark;
    p.panel.StepCtl.Count = 1;
    p.panel.StepChanged();
    std::string error;
    ASSERT_TRUE(p.panel.StartSequence(error)) << error;
    // A second start is refused without a text: the sequence already runs, so there is nothing to
    // tell the user.
    EXPECT_FALSE(p.panel.StartSequence(error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(stateChanges, 1);
    EXPECT_FALSE(p.panel.Run.StartEnabled);
    // Editing is locked during the run, since adding or moving steps would shift the indices the
    // plan refers to.
    EXPECT_FALSE(p.panel.Run.StepAdd);
    EXPECT_FALSE(p.panel.Run.Options);

    // 2 s lie within the first 5 s exposure, so the first step is still the marked one.
    p.RunTicks(2000);
    EXPECT_EQ(p.panel.Run.StatusColour, sscGood);
    EXPECT_EQ(p.panel.StepLines()[0].Marked, true);
    // The same button pauses and continues, and its caption names what the next click does.
    p.panel.PauseClicked();
    EXPECT_EQ(p.panel.Run.PauseCaption, "Continue");
    EXPECT_EQ(p.panel.Run.StatusColour, sscWarning);
    p.panel.PauseClicked();
    EXPECT_EQ(p.panel.Run.PauseCaption, "Pause");
    // A pause on an error names its cause in the status.
    p.RunTicks(100);
    // Plays a camera that stops on its own, which the engine has to notice in its next ticks.
    p.host.Running = false;
    p.RunTicks(100);
    EXPECT_EQ(p.panel.Run.StatusText, "Paused: camera live view was stopped");
    EXPECT_EQ(p.panel.Run.StatusColour, sscWarning);
    // The user's own pause did not call for attention; the pause on an error did.
    EXPECT_EQ(attention, 1);
    p.panel.PauseClicked();
    // Continuing also restarts the live view, as the run could not go on without it.
    EXPECT_TRUE(p.host.Running);

    // The darks need the telescope covered: the confirmation shows once.
    p.RunTicks(120000);
    ASSERT_TRUE(p.panel.Run.ConfirmVisible);
    EXPECT_EQ(p.panel.Run.ConfirmText, "Cover the telescope (frames follow: Dark).");
    EXPECT_EQ(attention, 2);
    // Two of three frames are done. The search leaves out the remaining time, which is an
    // estimate.
    EXPECT_NE(p.panel.Run.ProgressText.find("Frame 2 / 3 · set 1\nremaining ≈ "), std::string::npos)
        << p.panel.Run.ProgressText;
    p.view.Answer = false;
    // On a running sequence the call asks first, and with the answer No the run goes on.
    p.panel.ToggleRun(); // asked, answered No
    EXPECT_TRUE(p.panel.IsRunning());
    EXPECT_EQ(p.view.Messages.back(), "Sequence? Stop the running sequence?");
    p.panel.ConfirmClicked();
    EXPECT_FALSE(p.panel.Run.ConfirmVisible);
    p.RunTicks(120000);
    EXPECT_EQ(p.panel.Engine.RunStatus, srFinished);
    // One change for the start and one for the end; pauses and the confirmation are not counted.
    EXPECT_EQ(stateChanges, 2);
    EXPECT_TRUE(p.panel.Run.StartEnabled);
    EXPECT_EQ(p.panel.Run.ProgressText, "Done 3 / 3 frames");
    // The bar runs in thousandths, so 1000 is complete.
    EXPECT_EQ(p.panel.Run.Progress, 1000);
}
