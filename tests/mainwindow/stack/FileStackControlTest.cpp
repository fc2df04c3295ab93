// The main window's side of stacking from files without a display: the command line's folder
// served once on the timer, a mono stack of simulator frames written as FITS that ends in a result
// shown through the preview (the camera's display frame untouched) with its log lines, a stop in
// the stack phase, the dialogs made once and kept, and the calibration copy a job gets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../processing/files/FilesFixtures.h"
#include "StackFakes.h"
#include "TestSupport.h"
#include "shell/uShellOptions.h"
#include "stack/uFileStackControl.h"
#include "uCalibration.h"
#include "uFitsReader.h"

using namespace stacktest;
namespace fs = std::filesystem;

namespace {

class FakeDialog : public TFileStackDialog {
public:
    explicit FakeDialog(int32_t Kind) : M(Kind) {}
    TFileStackDlgModel M;
    int Shows = 0, Polls = 0, Refreshes = 0;
    TFileStackDlgModel& Model() override { return M; }
    void ShowDialog() override { ++Shows; }
    void PollJob() override {
        ++Polls;
        M.PollJob();
    }
    void Refresh() override { ++Refreshes; }
};

class FakeFileHost : public TFileStackHost {
public:
    std::array<FakeDialog*, 3> Made{};
    int Creates = 0, Reveals = 0;
    std::unique_ptr<TCalibration> Cal;
    std::unique_ptr<TFileStackDialog> CreateDialog(int32_t Kind) override {
        ++Creates;
        auto d = std::make_unique<FakeDialog>(Kind);
        Made[size_t(Kind)] = d.get();
        return d;
    }
    TCalibration* Calibration() override { return Cal.get(); }
    void GetPlanetSettings(TPlanetStackSettings& S) override { S = TPlanetStackSettings{}; }
    void GetBalanceOptions(TColorStackOptions& O) override { O = TColorStackOptions{}; }
    void RevealStackSection() override { ++Reveals; }
};

// Frames of one simulator star field at known shifts, written as FITS in a folder.
void WriteFrames(const fs::path& Folder, int Count, const std::string& Object = "") {
    using namespace filestacktest;
    fs::create_directories(Folder);
    TFastSimCamera cam;
    const auto field = MakeField(120, 11);
    TQXFrame f;
    for (int i = 0; i < Count; ++i) {
        RenderFrame(cam, field, 3.0 * i, -2.0 * i, f);
        WriteFrame((Folder / ("light_" + std::to_string(i) + ".fits")).string(), f, "Ha", 60, 60 * i, Object);
    }
}

struct Rig {
    zorvtest::TempDir Dir;
    FakeHost Host;
    FakePreview Preview;
    FakeView View;
    TLiveStackControl Stack{Host, Preview};
    FakeFileHost Files;
    TCommandRequests Requests;
    TFileStackControl Ctl{Files, Stack};

    Rig() {
        Stack.View = &View;
        Stack.Fields.MinStars = 5;
        Preview.Display.SetSize(8, 6, 1);
        Preview.Display.Data.assign(48, 500);
        Ctl.Requests = &Requests;
    }
    // Timer steps until the dialog's job ends.
    void Run(FakeDialog& D) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (D.M.JobRunning() && std::chrono::steady_clock::now() < end) {
            Stack.FileStackSteps();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(D.M.JobRunning());
    }
    bool LoggedStart(const std::string& Prefix) const {
        for (const auto& l : Host.Lines)
            if (l.rfind(Prefix, 0) == 0) return true;
        return false;
    }
};

} // namespace

TEST(FileStackControl, CommandLineFolderIsServedOnceAndTheMonoStackIsShownThroughThePreview) {
    Rig r;
    WriteFrames(r.Dir.path() / "lights", 4, "Vega");
    // The capture's object field names another object (a search chose it since the frames were taken).
    r.Host.Capture.Folder = r.Dir.file("captures");
    r.Host.Capture.SubfolderTemplate = "{target}";
    r.Host.Capture.Meta.Object = "NGC7000";
    r.Requests.MonoStackFolder = (r.Dir.path() / "lights").string();
    r.Stack.FileStackSteps();
    EXPECT_TRUE(r.Requests.MonoStackFolder.empty());
    ASSERT_NE(r.Files.Made[1], nullptr);
    FakeDialog& d = *r.Files.Made[1];
    EXPECT_EQ(d.Shows, 1);
    EXPECT_EQ(d.M.Infos().size(), 4u);
    r.Run(d);
    // The request is not served again: no second dialog, no second show, no rows added.
    r.Stack.FileStackSteps();
    EXPECT_EQ(r.Files.Creates, 1);
    EXPECT_EQ(d.Shows, 1);
    EXPECT_EQ(d.M.Infos().size(), 4u);
    EXPECT_GT(d.Polls, 0);

    ASSERT_TRUE(d.M.Buttons().Stack) << d.M.State();
    d.M.Stack();
    r.Run(d);
    EXPECT_EQ(d.M.State(),
              "Stacked – the result is in the preview, save it with the stack buttons in the Capture panel.");
    const TStackFrames& f = r.Stack.Frames();
    EXPECT_EQ(f.FilesKind, 1);
    EXPECT_EQ(f.FilesFilter, "Ha");
    EXPECT_EQ(f.FilesRaw.Width, filestacktest::kW);
    EXPECT_EQ(f.FilesView.Width, filestacktest::kW);
    EXPECT_EQ(f.FilesScale, 1);
    // Shown through the preview; the camera's display frame keeps the camera frame.
    EXPECT_EQ(r.Preview.Shown, &f.FilesView);
    EXPECT_EQ(r.Preview.Display.Width, 8);
    EXPECT_EQ(r.Preview.Display.Data[0], 500);
    EXPECT_EQ(r.Files.Reveals, 1);
    EXPECT_NE(r.View.Faces.Status.find("Mono stack from files"), std::string::npos) << r.View.Faces.Status;
    EXPECT_TRUE(r.View.Faces.SaveEnabled);
    EXPECT_TRUE(r.Host.Logged("Mono stack from files: 4 files…"));
    EXPECT_TRUE(r.LoggedStart("Reference: "));
    EXPECT_TRUE(r.LoggedStart("In stack: 4 frames"));
    EXPECT_EQ(r.Host.Last(), "Mono stack from files: stacked, save it with the Save FITS or Export PNG/TIFF "
                             "buttons in the Capture "
                             "panel.");

    // Saved under the frames' object, with their OBJECT, not under the capture's.
    r.Stack.StackSaveClick();
    std::vector<fs::path> saved;
    for (const auto& e : fs::recursive_directory_iterator(r.Dir.path() / "captures"))
        if (e.is_regular_file()) saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u) << r.Host.Last();
    EXPECT_EQ(saved[0].parent_path().filename(), "Vega");
    EXPECT_EQ(saved[0].filename().string().rfind("Vega_", 0), 0u) << saved[0];
    EXPECT_EQ(ReadFitsKeyword(saved[0].string(), "OBJECT"), "Vega");
}

TEST(FileStackControl, StopInTheStackPhaseEndsTheJobWithTheInterruptedLine) {
    Rig r;
    WriteFrames(r.Dir.path() / "lights", 12);
    FakeDialog& d = static_cast<FakeDialog&>(r.Ctl.ShowFileStackDialog(1));
    d.M.AddFolder((r.Dir.path() / "lights").string());
    r.Run(d);
    d.M.Stack();
    ASSERT_TRUE(d.M.JobRunning());
    d.M.Stop();
    EXPECT_EQ(d.M.State(), "Interrupting – the frame in progress will be finished…");
    r.Run(d);
    EXPECT_TRUE(r.LoggedStart("Interrupted after ")) << r.Host.Last();
    // Whatever was accepted before the stop is shown; with nothing accepted, nothing changes.
    if (r.Stack.Frames().FilesRaw.Width >= 1)
        EXPECT_EQ(r.Preview.Shown, &r.Stack.Frames().FilesView);
    else
        EXPECT_EQ(r.Host.Last(), "Mono stack from files: no frame could be used");
    EXPECT_EQ(r.Preview.Display.Data[0], 500);
}

TEST(FileStackControl, DialogsAreMadeOnceAndPlanetPathsAddAFileOrAFolder) {
    Rig r;
    TFileStackDialog& a = r.Ctl.ShowFileStackDialog(0);
    TFileStackDialog& b = r.Ctl.ShowFileStackDialog(0);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(r.Files.Creates, 1);
    EXPECT_EQ(r.Files.Made[0]->Shows, 2);
    EXPECT_EQ(a.Model().OnGetMinStars(), 5);
    EXPECT_EQ(r.Ctl.Dialog(2), nullptr);

    // A folder without images: the dialog says so and holds no rows.
    fs::create_directories(r.Dir.path() / "empty");
    r.Requests.PlanetStackPath = (r.Dir.path() / "empty").string();
    r.Stack.FileStackSteps();
    ASSERT_NE(r.Files.Made[2], nullptr);
    EXPECT_TRUE(r.Requests.PlanetStackPath.empty());
    EXPECT_TRUE(r.Files.Made[2]->M.Infos().empty());
    EXPECT_EQ(r.Files.Made[2]->M.State(), "There are no images or videos in the folder or its subfolders.");
    // An existing file is added as a file.
    WriteFrames(r.Dir.path() / "one", 1);
    r.Requests.PlanetStackPath = (r.Dir.path() / "one" / "light_0.fits").string();
    r.Stack.FileStackSteps();
    EXPECT_EQ(r.Files.Made[2]->M.Infos().size(), 1u);
    EXPECT_EQ(r.Files.Creates, 2);
    r.Run(*r.Files.Made[2]);
}

TEST(FileStackControl, AJobGetsACalibrationCopyWithoutTheKindsTheDialogListsItself) {
    Rig r;
    TQXFrame dark, flat;
    dark.SetSize(16, 16, 1);
    dark.Data.assign(256, 100);
    flat.SetSize(16, 16, 1);
    flat.Data.assign(256, 20000);
    r.Files.Cal = std::make_unique<TCalibration>();
    r.Files.Cal->SetDark(&dark, "/m/master_dark.fits");
    r.Files.Cal->SetFlat(&flat, "/m/master_flat.fits");
    r.Files.Cal->SetDarkEnabled(true);
    r.Files.Cal->SetFlatEnabled(true);
    TColorFileInfos none;
    const std::string use = "Color from files: from the Calibration section is used ";
    {
        auto job = r.Ctl.StartFilesStackJob(none, true, {}, {}, 0, 100, 0);
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(r.Host.Logged("Color from files: 0 files, only complete filter sequences…"));
        EXPECT_TRUE(r.Host.Logged(use + "dark /m/master_dark.fits  flat /m/master_flat.fits"));
    }
    {
        auto job = r.Ctl.StartFilesStackJob(none, false, {r.Dir.file("own_dark.fits")}, {}, 0, 100, 0);
        EXPECT_EQ(r.Host.Last(), use + "flat /m/master_flat.fits");
    }
    // The window's own calibration is left as it was.
    EXPECT_TRUE(r.Files.Cal->DarkEnabled() && r.Files.Cal->FlatEnabled());
    // Without an applicable master no line names the section; drizzle × 2 sets the scale.
    r.Files.Cal->SetDarkEnabled(false);
    r.Files.Cal->SetFlatEnabled(false);
    r.Stack.Fields.DrizzleIndex = 1;
    const size_t lines = r.Host.Lines.size();
    auto job = r.Ctl.StartFilesStackJob(none, false, {}, {}, 1, 100, 0);
    EXPECT_EQ(r.Host.Lines.size(), lines + 1);
    EXPECT_EQ(r.Host.Last(), "Mono stack from files: 0 files…");
    EXPECT_EQ(r.Stack.Frames().FilesScale, 2);
}
