// The sequence model, its file format (reading clamps, round trips, bad files), the plan and its
// totals, the horizon and the clock rules.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "sequence/uSequence.h"
#include "uIniFiles.h"

namespace {

using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

// Gives the time of day as a fraction of a day, the unit of TDateTime: HM(12, 0) is 720 / 1440 =
// 0.5. Nothing is range-checked, so callers pass real hours and minutes.
TDateTime HM(int h, int m) {
    return (h * 60 + m) / 1440.0;
}

// Fields without a parameter (gain, offset, binning, enabled) keep the defaults of TSeqStep. The
// 60 s default exposure keeps totals easy to check: 10 frames make 600 s.
TSeqStep Step(TSeqFrameType Type, int32_t Count, double Exposure = 60, const std::string& Filter = "") {
    TSeqStep s;
    s.Type = Type;
    s.Count = Count;
    s.Exposure = Exposure;
    s.Filter = Filter;
    return s;
}

// Goes through a real file, so the text passes the same reader as a user's sequence. A second call
// with the same folder overwrites the first file, and an exception from loading ends the calling
// test.
TSequence LoadText(const TempDir& Dir, const std::string& Text) {
    const std::string f = Dir.file("t.zqseq");
    WriteFileBytes(f, Text);
    TSequence s;
    s.LoadFromFile(f);
    return s;
}

// A sequence that uses every field with values that are not the defaults.
TSequence Rich() {
    TSequence s;
    s.Options.Target = "M 57";
    s.Options.FileTemplate = "{target}-{type}";
    s.Options.Repeats = 3;
    s.Options.Order = soRotate;
    s.Options.ConfirmTypeChange = false;
    s.Options.RecenterMin = 12.5;
    s.Options.DitherEvery = 2;
    s.Options.DitherPx = 7.25;
    s.Options.DitherMode = dmPulse;
    s.Options.FlatTarget = 0.45;
    s.Options.HorizonOn = true;
    s.Options.Horizon = "90:20; 270:10";
    s.Options.StartAtOn = true;
    s.Options.StartAt = HM(21, 45);
    s.Options.StopAt = HM(5, 5);
    s.Options.CoolTemp = -15.5;
    s.Options.FlipOffsetMin = -3;
    TSeqTarget t;
    // Without a name the target is usable through its coordinates alone, and the file has to carry
    // an empty value.
    t.Name = "";
    t.CoordRA = "18 53 35";
    t.CoordDec = "+33 01 45";
    t.MinAlt = 22.5;
    t.FromOn = true;
    t.From = HM(23, 30);
    s.Targets = {t, TSeqTarget{}};
    s.Targets[1].Name = "NGC 7000";
    // 120.5 and 0.125 are exact in binary but 0.01 is not, so a save and reload also exercises the
    // rounding of decimal text.
    s.Steps = {Step(sfLight, 5, 120.5, "L"), Step(sfDark, 3, 0.125), Step(sfFlat, 7, 0.01, "3"),
               Step(sfBias, 2, 0)};
    s.Steps[1].Gain = 100;
    s.Steps[1].Offset = 20;
    s.Steps[1].Bin = 2;
    // A switched-off step must still be saved with its values; dropping it would lose a step on
    // reload.
    s.Steps[3].Enabled = false;
    return s;
}

} // namespace

TEST(SequenceFile, ReadingClampsAndFallsBack) {
    TempDir dir;
    // The text mixes three kinds of bad input: finite numbers outside their range, which move to
    // the nearest limit, text that is no usable number or word, which gives a fallback, and odd
    // but valid spellings such as ROTATE and 7:5.
    const TSequence s =
        LoadText(dir, "[Sequence]\nRepeats=0\nFlatTarget=0.99\nCoolWaitMin=-5\nOrder=ROTATE\n"
                      "DitherMode=pulse\nStartAt=7:5\nStopAt=25:00\nRecenterMin=nan\n"
                      "DitherPx=inf\nSettleSec=-3\nFileTemplate=   \nSteps=4\nTargets=0\n"
                      "[Sequence.Step1]\nType=dark\nCount=5000000000\nExposure=99999\n"
                      "[Sequence.Step2]\nType=Lights\nCount=-4\nExposure=-1\nGain=-7\nBin=-2\n"
                      "[Sequence.Step3]\nExposure=nan\nCount=words\n"
                      "[Sequence.Step4]\nExposure=1e400\nOffset=-3\n");
    const TSeqOptions& o = s.Options;
    // At least one set is run, so 0 becomes 1.
    EXPECT_EQ(o.Repeats, 1);
    EXPECT_DOUBLE_EQ(o.FlatTarget, 0.95);
    EXPECT_DOUBLE_EQ(o.CoolWaitMin, 0);
    EXPECT_EQ(o.Order, soRotate);
    EXPECT_EQ(o.DitherMode, dmPulse);
    EXPECT_NEAR(o.StartAt, HM(7, 5), 1e-12);
    // Hour 25 is refused as a whole and the stop time falls back to 04:00; it is not wrapped to
    // 01:00.
    EXPECT_NEAR(o.StopAt, HM(4, 0), 1e-12);
    // NaN and infinity cannot be clamped sensibly, since comparisons with NaN are false. They give
    // the fallback values 0 and 10, unlike the finite -3 below, which is raised to 0.
    EXPECT_DOUBLE_EQ(o.RecenterMin, 0);
    EXPECT_DOUBLE_EQ(o.DitherPx, 10);
    EXPECT_DOUBLE_EQ(o.SettleSec, 0);
    // A template of blanks counts as empty, otherwise frames would get blank file names.
    EXPECT_EQ(o.FileTemplate, DefaultOptions().FileTemplate);
    // The Steps key decides how many numbered sections are read. The assertion stops the test
    // here, because the indexing below needs four elements.
    ASSERT_EQ(s.Steps.size(), 4u);
    EXPECT_EQ(s.Steps[0].Type, sfDark);
    // 5000000000 does not fit the 32-bit count, so the limit has to hold for the number as written
    // in the file.
    EXPECT_EQ(s.Steps[0].Count, kSeqMaxCount);
    EXPECT_DOUBLE_EQ(s.Steps[0].Exposure, kSeqMaxExposure);
    // "Lights" is not an accepted word, so the step becomes a light frame instead of failing the
    // load.
    EXPECT_EQ(s.Steps[1].Type, sfLight);
    EXPECT_EQ(s.Steps[1].Count, 0);
    EXPECT_DOUBLE_EQ(s.Steps[1].Exposure, 0);
    // Negative gains and offsets all collapse to -1, so the rest of the code has one value to test
    // for. Binning uses 0 in the same role.
    EXPECT_EQ(s.Steps[1].Gain, -1);
    EXPECT_EQ(s.Steps[1].Bin, 0);
    // Unreadable numbers give the step defaults of 60 s and 10 frames, not the lower limit 0 that
    // a negative number gets.
    EXPECT_DOUBLE_EQ(s.Steps[2].Exposure, 60);
    EXPECT_EQ(s.Steps[2].Count, 10);
    EXPECT_DOUBLE_EQ(s.Steps[3].Exposure, 60); // out of range for a double: the default
    EXPECT_EQ(s.Steps[3].Offset, -1);
}

TEST(SequenceFile, WordsAndTimesTable) {
    // One-digit hours and minutes are accepted. In "21:305" two minute digits are taken and the
    // rest is ignored. A missing colon, missing minutes, a sign or a value past 23:59 gives the
    // fallback.
    struct Case {
        const char* text;
        TDateTime expect;
    } cases[] = {{"7:5", HM(7, 5)},    {"25:00", HM(22, 0)},  {"2200", HM(22, 0)}, {"21:305", HM(21, 30)},
                 {"00:00", 0},         {"23:59", HM(23, 59)}, {"x:10", HM(22, 0)}, {"10:", HM(22, 0)},
                 {"-1:10", HM(22, 0)}, {"12:60", HM(22, 0)}};
    // The fallback is 22:00, so midnight, whose value is 0, can be told apart from a failed parse.
    for (const auto& c : cases)
        EXPECT_NEAR(ParseHHNN(c.text, HM(22, 0)), c.expect, 1e-12) << c.text;
    // The start value differs from both expected results, so each check proves that the call wrote
    // to it.
    TSeqFrameType t = sfDark;
    EXPECT_TRUE(ParseFrameType(" bias ", t));
    EXPECT_EQ(t, sfBias);
    // A failed parse still writes: t goes from sfBias to sfLight. A caller that wants to keep its
    // old type must parse into a copy.
    EXPECT_FALSE(ParseFrameType("Lights", t));
    EXPECT_EQ(t, sfLight);
    EXPECT_EQ(SeqFrameTypeImageTyp(sfFlat), "Flat Field");
    // The seconds are rounded before they are split into minutes: 59.6 becomes 60 and then 1 min 0
    // s. Splitting first would show "60 s".
    EXPECT_EQ(DurationText(59.6), "1 min 0 s");
    EXPECT_EQ(DurationText(3600), "1 h 0 min");
    // A half goes to the even neighbour here, so 2.5 gives 2 and not 3.
    EXPECT_EQ(DurationText(2.5), "2 s");
    EXPECT_EQ(DurationText(59.4), "59 s");
    // Negative and NaN durations have no meaningful text and show a dash.
    EXPECT_EQ(DurationText(-1), "–");
    EXPECT_EQ(DurationText(NAN), "–");
    EXPECT_EQ(FormatHHNN(HM(7, 5)), "07:05");
}

TEST(SequenceFile, TargetsLabelsAndUsability) {
    TSeqTarget t;
    t.CoordRA = "18 53 35";
    t.CoordDec = "+33 01 45";
    // Without a name the label is J followed by the digits of both coordinates. The sign of the
    // declination stays, so that fields north and south of the equator differ.
    EXPECT_EQ(TargetLabel(t), "J185335+330145");
    t.CoordDec = "-05 02 03";
    EXPECT_EQ(TargetLabel(t), "J185335-050203");
    // A name wins over the coordinates, and its outer blanks are removed.
    t.Name = "  M57 ";
    EXPECT_EQ(TargetLabel(t), "M57");
    // A default target has neither name nor coordinates. It is unusable, yet still has a label to
    // show in a list.
    TSeqTarget empty;
    EXPECT_FALSE(TargetIsUsable(empty));
    EXPECT_EQ(TargetLabel(empty), "Target");
    empty.CoordRA = "bad";
    double ra = 0, dec = 0;
    // Usability asks whether something was entered, not whether it can be parsed. Code that needs
    // a position must check the result of ParseCoords as well.
    EXPECT_TRUE(TargetIsUsable(empty));
    EXPECT_FALSE(ParseCoords(empty, ra, dec));
    t.Enabled = false;
    EXPECT_FALSE(TargetIsUsable(t));

    TempDir dir;
    // Three targets are announced but one section exists. The other two are filled with defaults,
    // so the count in the file holds and the indices stay stable.
    const TSequence s = LoadText(dir, "[Sequence]\nTargets=3\n[Sequence.Target1]\nName=M31\nMinAlt=95\n");
    ASSERT_EQ(s.Targets.size(), 3u);
    EXPECT_EQ(s.Targets[0].Name, "M31");
    EXPECT_DOUBLE_EQ(s.Targets[0].MinAlt, 89);
    EXPECT_TRUE(s.Targets[2].Enabled);
    // The filled-in target is enabled but blank, so a plan passes over it.
    EXPECT_FALSE(TargetIsUsable(s.Targets[1]));
}

TEST(SequenceFile, RoundTripIsByteExactAlsoUnderAGermanLocale) {
    TempDir dir;
    const std::string a = dir.file("a.zqseq"), b = dir.file("b.qxseq");
    Rich().SaveToFile(a);
    const std::string bytes = ReadFileBytes(a);
    // The whole section is compared, which pins the order of the keys and the way unset values are
    // written: -1 for gain and offset, 0 for binning.
    EXPECT_NE(bytes.find("[Sequence.Step1]\nEnabled=1\nType=Light\nFilter=L\nExposure=120.5\nCount=5\n"
                         "Gain=-1\nOffset=-1\nBin=0\n"),
              std::string::npos)
        << bytes;
    EXPECT_NE(bytes.find("StartAt=21:45\n"), std::string::npos);
    EXPECT_NE(bytes.find("DitherMode=Pulse\n"), std::string::npos);
    EXPECT_NE(bytes.find("Order=rotate\n"), std::string::npos);

    // The returned pointer belongs to the C library and a later setlocale call may overwrite its
    // text, so the name is copied before the locale changes.
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    // German uses a decimal comma. Number code that followed the locale would write 120,5 or stop
    // reading 120.5 at the point.
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    TSequence s;
    s.LoadFromFile(a);
    s.SaveToFile(b);
    // The locale belongs to the whole process, so it is restored before the check and before other
    // tests run.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(ReadFileBytes(b), bytes);
    // The comparison has already run under the old locale by now; the skip just reports that the
    // German part was not exercised.
    if (!german) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
}

// SaveToFile writes its text straight; it must be the file that the ini class gives after
// clearing an opened file and writing the sections, whatever the old file held before its
// first section and whatever the texts carry.
TEST(SequenceFile, SavedFileIsWhatTheIniClassWrites) {
    TempDir dir;
    TSequence awkward = Rich();
    // Written raw, these line breaks would start a new [Sequence.Step1] section and turn the step
    // into a dark. Both writers must treat them alike.
    awkward.Options.Target = "  M 57\r\n[Sequence.Step1]\nType=Dark ";
    awkward.Options.Horizon = "";
    awkward.Targets[1].Name = "\tNGC 7000 = North America\n";
    awkward.Steps[0].Filter = " Ha\r";
    // The three exposures probe number formatting: a large magnitude, a negative zero and a
    // fraction without a finite decimal form.
    awkward.Steps[1].Exposure = 1e15;
    awkward.Steps[2].Exposure = -0.0;
    awkward.Steps[3].Exposure = 1.0 / 3;
    const struct {
        const char* What;
        const char* Old; // nullptr: no old file
    } cases[] = {
        {"no old file", nullptr},
        {"empty", ""},
        {"sections only", "[Sequence]\nSteps=9\n[Sequence.Step9]\nCount=1\n[View]\nLanguage=de\n"},
        {"comments first, CR-LF", "; my plan\r\n# second\r\n\r\n[Sequence]\r\nTarget=x\r\n; after\r\n"},
        {"byte-order mark", "\xEF\xBB\xBF; marked\n[Sequence]\n"},
        {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF; twice\n[A]\n"},
        {"no section at all", "Key=1\n  loose text  \nno line end"},
        {"header with blanks", "x\n  [ Sequence ]  \nTarget=y\n"},
    };
    for (const auto& c : cases) {
        const std::string ours = dir.file("ours.zqseq"), ini = dir.file("ini.zqseq");
        // The files of the previous case are still there, and a case without an old file must
        // start with none. Removing a missing file is no error.
        std::filesystem::remove(ours);
        std::filesystem::remove(ini);
        if (c.Old) {
            // Both writers start from identical bytes, so a difference afterwards comes from the
            // writing and not from the old content.
            WriteFileBytes(ours, c.Old);
            WriteFileBytes(ini, c.Old);
        }
        awkward.SaveToFile(ours);
        {
            // This is the reference path: open the old file, clear it, write the sections and
            // flush. What survives Clear, such as text before the first section, is settled by the
            // ini class, and SaveToFile has to reproduce it.
            TQxMemIniFile file(ini);
            file.Clear();
            awkward.SaveToIni(file, "Sequence");
            file.UpdateFile();
        }
        EXPECT_EQ(ReadFileBytes(ours), ReadFileBytes(ini)) << c.What;
    }
    // An old file that cannot be read fails alike, and nothing is written.
    const std::string folder = dir.file("folder.zqseq");
    // A folder under the file's name exists but cannot be read as a file, which gives a read error
    // without touching permissions.
    std::filesystem::create_directory(folder);
    EXPECT_THROW(awkward.SaveToFile(folder), EIniFileError);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(SequenceFile, SavingLeavesOnlyCurrentNumberedSections) {
    TempDir dir;
    const std::string f = dir.file("ZorvCapture.cfg");
    {
        TQxMemIniFile ini(f);
        ini.WriteString("View", "Language", "de");
        TSequence five;
        // The longer sequence goes in first, so the shorter one saved into the same object has old
        // steps 3 to 5 and targets 2 to 4 to clean up.
        for (int i = 0; i < 5; ++i)
            five.AddStep(Step(sfLight, 1));
        five.Targets.resize(4);
        five.SaveToIni(ini, "Sequence");
        TSequence two;
        two.AddStep(Step(sfDark, 2));
        two.AddStep(Step(sfDark, 3));
        two.Targets.resize(1);
        two.SaveToIni(ini, "Sequence");
        ini.UpdateFile();
    }
    // The first object is gone by now, so this one sees what was really written to disk.
    TQxMemIniFile ini(f);
    EXPECT_TRUE(ini.SectionExists("Sequence.Step2"));
    // Left behind, such sections would come back as soon as the step count grew again.
    EXPECT_FALSE(ini.SectionExists("Sequence.Step3"));
    EXPECT_FALSE(ini.SectionExists("Sequence.Step5"));
    EXPECT_TRUE(ini.SectionExists("Sequence.Target1"));
    EXPECT_FALSE(ini.SectionExists("Sequence.Target2"));
    // Cleaning up must stop at the sequence's own sections, because a settings file is shared with
    // other parts of the program.
    EXPECT_EQ(ini.ReadString("View", "Language", ""), "de");
    // A sequence file keeps nothing but the sequence.
    TSequence s;
    s.LoadFromIni(ini, "Sequence");
    const std::string g = dir.file("only.zqseq");
    WriteFileBytes(g, "[Other]\nKey=1\n");
    s.SaveToFile(g);
    EXPECT_EQ(ReadFileBytes(g).find("[Other]"), std::string::npos);
}

TEST(SequenceFile, BadFilesFailAndLeaveTheSequenceAlone) {
    TempDir dir;
    TSequence s = Rich();
    const TSequence before = Rich();
    // Called after each failed load. The step count and the target name stand for the whole
    // sequence: a load that filled s before failing would show in them.
    const auto unchanged = [&] {
        EXPECT_EQ(s.Steps.size(), before.Steps.size());
        EXPECT_EQ(s.Options.Target, before.Options.Target);
    };
    try {
        s.LoadFromFile(dir.file("missing.zqseq"));
        ADD_FAILURE();
    } catch (const EFileNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "File does not exist: " + dir.file("missing.zqseq"));
    }
    unchanged();
    // A settings file without a sequence, junk, and a big file that is not read at all.
    const std::string settings = dir.file("ZorvCapture.cfg");
    WriteFileBytes(settings, "[View]\nLanguage=de\n");
    const std::string junk = dir.file("junk.zqseq");
    // The explicit length is needed by the constructor used here and stops before the last line
    // break, so the file ends in an open bracket.
    WriteFileBytes(junk, std::string("\x01\x02 not an ini\n=\n[\n", 17));
    const std::string big = dir.file("big.zqseq");
    {
        // The inner block closes the stream, so the header is on disk before the file is resized.
        std::ofstream out(big);
        out << "[Sequence]\n";
    }
    // Growing the file fills it with zero bytes and puts it one byte over the limit. The header is
    // valid, so the size has to be the reason for the refusal.
    std::filesystem::resize_file(big, uint64_t(kSeqMaxFileBytes) + 1);
    // The last entry is a folder. It exists, so it must give the same message as the other
    // unusable files and not "does not exist".
    for (const auto& f : {settings, junk, big, dir.path().string()}) {
        try {
            s.LoadFromFile(f);
            ADD_FAILURE() << f;
        } catch (const EFileNotFound&) {
            ADD_FAILURE() << f;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "File does not contain a ZorvCapture sequence: " + f);
        }
        unchanged();
    }
}

TEST(SequenceFile, EditingOperations) {
    TSequence s;
    // AddStep returns the index of the new step, so a caller can select it at once.
    EXPECT_EQ(s.AddStep(Step(sfLight, 1)), 0);
    EXPECT_EQ(s.AddStep(Step(sfDark, 2)), 1);
    // MoveStep returns where the step is afterwards. At the end of the list it stays at 1, and an
    // invalid index comes back unchanged.
    EXPECT_EQ(s.MoveStep(0, 1), 1);
    EXPECT_EQ(s.Steps[0].Type, sfDark);
    EXPECT_EQ(s.MoveStep(1, 1), 1);
    EXPECT_EQ(s.MoveStep(-1, 1), -1);
    // An index past the end is ignored, so the next call still finds both steps.
    s.DeleteStep(5);
    s.DeleteStep(0);
    ASSERT_EQ(s.Steps.size(), 1u);
    EXPECT_EQ(s.Steps[0].Type, sfLight);
}

// ---- plan -----------------------------------------------------------------------------------

namespace {

// The plan as first written: every level of the rotation in full, every block through the merge.
TSeqPlan LiteralPlan(const TSequence& S) {
    TSeqPlan base;
    // Adds n frames of step j to set r. They join the last block when step and set agree,
    // otherwise a new block without a target is begun.
    const auto add = [&](int32_t j, int32_t n, int32_t r) {
        if (!base.empty() && base.back().StepIndex == j && base.back().Repeat == r)
            base.back().Count += n;
        else
            base.push_back({j, n, r, -1});
    };
    for (int32_t r = 1; r <= std::max(S.Options.Repeats, 1); ++r) {
        if (S.Options.Order == soByStep) {
            for (size_t j = 0; j < S.Steps.size(); ++j)
                if (StepIsActive(S.Steps[j])) add(int32_t(j), S.Steps[j].Count, r);
        } else {
            // The highest count among the active steps is the number of rounds the rotation needs.
            int32_t k = 0;
            for (const auto& st : S.Steps)
                if (StepIsActive(st)) k = std::max(k, st.Count);
            // Round l takes one frame from each active step that still has one. With counts 3 and
            // 1 the rounds give A B, A, A, and the last two merge into one block: 1, 1, 2.
            for (int32_t l = 1; l <= k; ++l)
                for (size_t j = 0; j < S.Steps.size(); ++j)
                    if (StepIsActive(S.Steps[j]) && S.Steps[j].Count >= l) add(int32_t(j), 1, r);
        }
    }
    bool any = false;
    for (const auto& t : S.Targets)
        any = any || TargetIsUsable(t);
    // With no usable target the blocks keep target index -1, and light frames are taken without
    // moving to a target.
    if (!any) return base;
    TSeqPlan plan;
    for (size_t t = 0; t < S.Targets.size(); ++t)
        if (TargetIsUsable(S.Targets[t]))
            for (auto b : base)
                if (S.Steps[size_t(b.StepIndex)].Type == sfLight) {
                    // b is a copy, so the base blocks stay at -1 for the next target.
                    b.TargetIndex = int32_t(t);
                    plan.push_back(b);
                }
    // Calibration frames do not depend on the sky, so they are added once, after the lights of all
    // targets.
    for (const auto& b : base)
        if (S.Steps[size_t(b.StepIndex)].Type != sfLight) plan.push_back(b);
    return plan;
}

// Compares every field of a block as well as the order, since two plans with equal totals can
// still run differently.
bool SamePlan(const TSeqPlan& A, const TSeqPlan& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (A[i].StepIndex != B[i].StepIndex || A[i].Count != B[i].Count || A[i].Repeat != B[i].Repeat ||
            A[i].TargetIndex != B[i].TargetIndex)
            return false;
    return true;
}

} // namespace

TEST(SequencePlan, RotationMergesOnlyWithinASet) {
    TSequence s;
    s.Options.Order = soRotate;
    s.Options.Repeats = 2;
    s.AddStep(Step(sfLight, 3));
    s.AddStep(Step(sfLight, 1));
    TSeqPlan p;
    ASSERT_TRUE(s.BuildPlan(p));
    ASSERT_EQ(p.size(), 6u);
    // The first set ends and the second begins with step 0. Merging across that border would give
    // 5 blocks and lose the point where the set number changes.
    const int32_t counts[] = {1, 1, 2, 1, 1, 2};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(p[i].Count, counts[i]);
    EXPECT_EQ(p[3].Repeat, 2);
    // Rounds 1 and 2 alternate the steps in four single blocks; rounds 3 to 5 have just the first
    // step left and merge into a block of 3.
    s.Steps = {Step(sfLight, 5), Step(sfLight, 2)};
    s.Options.Repeats = 1;
    ASSERT_TRUE(s.BuildPlan(p));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[4].Count, 3);
}

TEST(SequencePlan, TargetsGetTheLightBlocksAndCalibrationFollows) {
    TSequence s;
    s.AddStep(Step(sfLight, 4));
    s.AddStep(Step(sfDark, 2));
    s.Targets.resize(4);
    s.Targets[0].Name = "T1";
    s.Targets[1].Name = "off";
    s.Targets[1].Enabled = false;
    s.Targets[3].Name = "T2"; // [2] has neither name nor coordinates
    TSeqPlan p;
    ASSERT_TRUE(s.BuildPlan(p));
    ASSERT_EQ(p.size(), 3u);
    // Target indices refer to the full list, including skipped entries, so the second usable
    // target is 3 and not 1.
    EXPECT_EQ(p[0].TargetIndex, 0);
    EXPECT_EQ(p[1].TargetIndex, 3);
    EXPECT_EQ(p[2].TargetIndex, -1);
    EXPECT_EQ(p[2].StepIndex, 1);
    // Two usable targets with 4 lights each and 2 darks once make 10 frames, at 60 s each 600 s.
    EXPECT_EQ(s.TotalFrames(), 10);
    EXPECT_DOUBLE_EQ(s.TotalExposure(), 600);
    // A list holding just a blank target behaves like an empty list: the lights are planned once,
    // without a target.
    s.Targets = {TSeqTarget{}};
    ASSERT_TRUE(s.BuildPlan(p));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].TargetIndex, -1);
}

// The fast plan and its block count agree with the literal construction on many small sequences.
TEST(SequencePlan, MatchesTheLiteralConstruction) {
    // The fixed seed makes a failure repeatable: the same build reaches the same iteration with
    // the same sequence.
    uint32_t seed = 12345;
    const auto rnd = [&](uint32_t n) {
        // Unsigned arithmetic wraps by definition. The low bits of such a generator repeat
        // quickly, so the result is taken from the higher ones.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int iter = 0; iter < 3000; ++iter) {
        TSequence s;
        s.Options.Order = rnd(2) ? soRotate : soByStep;
        s.Options.Repeats = int32_t(rnd(3)) + 1;
        const int nSteps = int(rnd(6));
        for (int j = 0; j < nSteps; ++j) {
            // Counts run from 0 to 5, small enough to build the literal plan quickly and still
            // include steps without frames.
            TSeqStep st = Step(TSeqFrameType(rnd(4)), int32_t(rnd(6)));
            st.Enabled = rnd(5) != 0;
            s.Steps.push_back(st);
        }
        const int nTargets = int(rnd(4));
        for (int t = 0; t < nTargets; ++t) {
            TSeqTarget tg;
            // About a third of the targets stay blank and unusable, so lists with gaps and lists
            // without a usable target both occur.
            if (rnd(3)) tg.Name = "T" + std::to_string(t);
            s.Targets.push_back(tg);
        }
        TSeqPlan fast;
        ASSERT_TRUE(s.BuildPlan(fast));
        const TSeqPlan lit = LiteralPlan(s);
        // Stops at the first mismatch, which keeps thousands of follow-up failures out of the log.
        ASSERT_TRUE(SamePlan(fast, lit)) << "iteration " << iter;
        // The count is computed apart from the plan, so it has to follow the same merging rules,
        // or the size check would refuse or admit the wrong plans.
        EXPECT_EQ(s.PlanBlockCount(), int64_t(lit.size()));
        int64_t frames = 0;
        for (const auto& b : lit)
            frames += b.Count;
        EXPECT_EQ(s.TotalFrames(), frames);
    }
}

TEST(SequencePlan, HugePlansAreCountedNotBuilt) {
    TSequence s;
    s.Options.Order = soRotate;
    s.Options.Repeats = 1000;
    s.AddStep(Step(sfLight, kSeqMaxCount));
    s.AddStep(Step(sfLight, kSeqMaxCount));
    s.Targets.assign(1000, TSeqTarget{});
    for (auto& t : s.Targets)
        t.Name = "M1";
    // Equal counts alternate to the end and nothing merges: 2 × 100000 blocks a set, times 1000
    // sets and 1000 targets, is 2 × 10^11. That exceeds 32 bits, hence the 64-bit first factor.
    EXPECT_EQ(s.PlanBlockCount(), int64_t(1000) * 200000 * 1000);
    EXPECT_EQ(s.TotalFrames(), int64_t(1000) * 200000 * 1000);
    TSeqPlan p;
    // The plan is refused before memory is taken for it, and the output is left empty rather than
    // partly filled.
    EXPECT_FALSE(s.BuildPlan(p));
    EXPECT_TRUE(p.empty());
    // Exactly at the cap it is built.
    TSequence c;
    c.Options.Order = soRotate;
    c.AddStep(Step(sfLight, kSeqMaxCount));
    c.AddStep(Step(sfDark, kSeqMaxCount));
    c.Options.Repeats = 5; // 200000 blocks a set
    // 5 sets of 200000 blocks are 1000000. The limit itself is allowed, so a comparison that
    // refused equality would fail here.
    EXPECT_EQ(c.PlanBlockCount(), kSeqMaxPlanBlocks);
    EXPECT_TRUE(c.BuildPlan(p));
    EXPECT_EQ(int64_t(p.size()), kSeqMaxPlanBlocks);
}

// ---- horizon and clock ----------------------------------------------------------------------

TEST(SequenceHorizon, ParsingTable) {
    // Semicolons, commas and line breaks all separate points, and empty pieces are skipped. A
    // decimal comma therefore splits "90,5:20" after the 90. Points read before an error stay in
    // the result, as in the 361 case, so callers must check the return value.
    struct Case {
        const char* text;
        bool ok;
        size_t points;
        const char* error;
    } cases[] = {
        {"90:20; 270:10", true, 2, ""},
        {"270:10\r\n90:20,,", true, 2, ""},
        {"", true, 0, ""},
        {"90 20", false, 0, "Horizon: \"90 20\" is not in the form azimuth:altitude"},
        {"90:95", false, 0,
         "Horizon: invalid value \"90:95\" (azimuth 0–360, altitude −90–90, decimal point)"},
        {"90,5:20", false, 0, "Horizon: \"90\" is not in the form azimuth:altitude"},
        {"10:5, 361:0", false, 1,
         "Horizon: invalid value \"361:0\" (azimuth 0–360, altitude −90–90, decimal point)"},
        {"10:nan", false, 0,
         "Horizon: invalid value \"10:nan\" (azimuth 0–360, altitude −90–90, decimal point)"},
    };
    for (const auto& c : cases) {
        THorizon h;
        std::string err;
        EXPECT_EQ(ParseHorizon(c.text, h, err), c.ok) << c.text;
        EXPECT_EQ(h.size(), c.points) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

TEST(SequenceHorizon, InterpolationWrapsAroundNorth) {
    THorizon h;
    std::string err;
    ASSERT_TRUE(ParseHorizon("90:20; 270:10", h, err));
    // North lies between the points at 270° and 90°, 180° apart across 0°. It is halfway, so the
    // altitude is (10 + 20) / 2 = 15.
    EXPECT_NEAR(HorizonAltitude(h, 0), 15, 1e-12);
    EXPECT_NEAR(HorizonAltitude(h, 360), 15, 1e-12);
    EXPECT_NEAR(HorizonAltitude(h, 180), 15, 1e-12);
    // 45° past the first point on a span of 180° is a quarter of the way from 20 down to 10: 17.5.
    EXPECT_NEAR(HorizonAltitude(h, 135), 17.5, 1e-12);
    // -45° is taken as 315°, a quarter of the way from 10 up to 20: 12.5.
    EXPECT_NEAR(HorizonAltitude(h, -45), 12.5, 1e-12);
    // Without points the horizon is at -90°, so it hides nothing. A single point holds for the
    // whole circle.
    EXPECT_DOUBLE_EQ(HorizonAltitude({}, 10), -90);
    EXPECT_DOUBLE_EQ(HorizonAltitude({{40, 7}}, 300), 7);
    ASSERT_TRUE(ParseHorizon("100:5; 100:9", h, err)); // equal azimuths keep their order
    EXPECT_DOUBLE_EQ(h[1].Altitude, 9);
    // Two points at one azimuth make a vertical step. The later one counts there, and the zero
    // span must not be divided by.
    EXPECT_DOUBLE_EQ(HorizonAltitude(h, 100), 9);
}

TEST(SequenceClock, NextOccurrenceAndNextTimeOrNow) {
    // A whole number is midnight, so adding HM gives a clock time on that day.
    const TDateTime day = 46000;
    // 22:00 passed an hour ago, so the start is now and not in 23 hours.
    EXPECT_DOUBLE_EQ(NextTimeOrNow(day + HM(23, 0), HM(22, 0)), day + HM(23, 0));
    EXPECT_DOUBLE_EQ(NextTimeOrNow(day + HM(12, 0), HM(22, 0)), day + HM(22, 0));
    // 11.5 hours ahead is still inside the twelve-hour limit, so it waits until 22:00.
    EXPECT_DOUBLE_EQ(NextTimeOrNow(day + HM(10, 30), HM(22, 0)), day + HM(22, 0));
    // More than twelve hours ahead counts as already passed.
    EXPECT_DOUBLE_EQ(NextTimeOrNow(day + HM(9, 0), HM(22, 0)), day + HM(9, 0));
    // Unlike NextTimeOrNow, this one looks forward without a limit: 04:00 seen from 23:00 is on
    // the next day.
    EXPECT_DOUBLE_EQ(NextOccurrence(day + HM(23, 0), HM(4, 0)), day + 1 + HM(4, 0));
    EXPECT_DOUBLE_EQ(NextOccurrence(day + HM(3, 0), HM(4, 0)), day + HM(4, 0));
    // The 22:00–02:00 window started at 23:30.
    const TDateTime now = day + HM(23, 30);
    const TDateTime from = NextTimeOrNow(now, HM(22, 0));
    EXPECT_DOUBLE_EQ(from, now);
    // The end is searched from the start of the window, not from midnight of the day, so 02:00
    // falls on the following day and the window keeps a positive length.
    EXPECT_DOUBLE_EQ(NextOccurrence(std::max(from, now), HM(2, 0)), day + 1 + HM(2, 0));
}
