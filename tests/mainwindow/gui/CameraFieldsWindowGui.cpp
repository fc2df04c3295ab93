// The whole window: the toolbar's object field and the Capture section's target field show one
// text (typed into either, loaded from the settings or a profile); a running capture locks the
// capture fields, the object field among them, so its frames keep their OBJECT; a sequence locks
// the Imaging controls for as long as it runs, and asking for its page leaves preview-only mode.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <filesystem>

#include "TestSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uAstrometryBinding.h"
#include "uCaptureSections.h"
#include "uDockPanels.h"
#include "uFitsReader.h"
#include "uImagingView.h"
#include "uPreviewBinding.h"
#include "uSequencePanelView.h"

namespace fs = std::filesystem;

namespace {

struct ConfigScope {
    zorvtest::TempDir dir;
    explicit ConfigScope(const std::string& Ini = "") {
        setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
        if (!Ini.empty()) zorvtest::WriteFileBytes(ConfigFile(), Ini);
    }
    ~ConfigScope() { unsetenv("ZORV_CONFIG_DIR"); }
};

bool CameraLive(TfrmMain& W);

// The window on the built-in simulator, shown, with a temporary folder for its files.
struct SimWindow {
    QApplication& app = uitest::App();
    ConfigScope cfg;
    zorvtest::TempDir out;
    TfrmMain w{std::vector<std::string>{"-connect", "sim"}};
    SimWindow() {
        w.resize(1400, 900);
        w.show();
    }
    bool WaitLive() {
        return wintest::Pump([&] { return CameraLive(w); }, 60000);
    }
    std::string Log() const { return w.LogView()->toPlainText().toStdString(); }
};

QLineEdit* ObjectField(TfrmMain& W) {
    return W.findChild<QLineEdit*>("edObject");
}

bool CameraLive(TfrmMain& W) {
    TMainController& c = W.Controller();
    return c.FCamConnected && c.FHaveFrame && c.FCamWorker && c.FCamWorker->IsRunning();
}

// The exposure edits of both Imaging sections (Camera tab and Capture page).
std::vector<QWidget*> ExposureWidgets(TfrmMain& W) {
    std::vector<QWidget*> out;
    for (TImagingView* v : W.findChildren<TImagingView*>())
        if (QWidget* e = v->Control(imExposureEdit)) out.push_back(e);
    return out;
}

bool AllEnabled(const std::vector<QWidget*>& Widgets, bool On) {
    for (QWidget* w : Widgets)
        if (w->isEnabled() != On) return false;
    return true;
}

} // namespace

TEST(CameraFieldsWindowGui, ObjectFieldAndTargetShowOneText) {
    uitest::App();
    ConfigScope cfg("[Capture]\nTarget=M 51\n[Profile.Night]\nTarget=NGC 7000\n");
    TfrmMain w(std::vector<std::string>{});
    w.resize(1400, 900);
    w.show();
    TCaptureBinding* b = w.CaptureBinding();
    ASSERT_TRUE(b && b->CaptureView);
    QLineEdit* object = ObjectField(w);
    QLineEdit* target = b->CaptureView->edTarget;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(target->text(), "M 51");
    EXPECT_EQ(object->text(), "M 51"); // from the settings

    // Typed into either field, the text reaches the other one and the capture's target.
    object->clear();
    QTest::keyClicks(object, "M 42");
    EXPECT_EQ(target->text(), "M 42");
    EXPECT_EQ(b->Capture.Fields.Target, "M 42");
    target->selectAll();
    QTest::keyClicks(target, "IC 434");
    EXPECT_EQ(object->text(), "IC 434");
    EXPECT_EQ(b->Capture.Fields.Target, "IC 434");

    // A profile's target shows in both.
    ASSERT_NE(w.Controller().Seams.Shell, nullptr);
    w.Controller().Seams.Shell->ApplyProfile("Night", false);
    EXPECT_EQ(target->text(), "NGC 7000");
    EXPECT_EQ(object->text(), "NGC 7000");
    EXPECT_TRUE(w.close());
}

TEST(CameraFieldsWindowGui, RunningCaptureLocksTheObjectField) {
    SimWindow sim;
    TfrmMain& w = sim.w;
    ASSERT_TRUE(sim.WaitLive()) << sim.Log();
    TCaptureBinding* b = w.CaptureBinding();
    TCaptureSectionView* v = b->CaptureView;
    QLineEdit* object = ObjectField(w);
    ASSERT_TRUE(v && object);
    b->Capture.Fields.Folder = sim.out.path().string();
    b->Capture.Fields.SubTemplate = "";
    b->Capture.Fields.FileTemplate = "{target}";
    b->Capture.Fields.LimitIndex = 1;
    b->Capture.Fields.LimitValue = 1000;
    v->ShowFields();
    object->clear();
    QTest::keyClicks(object, "M42");
    ASSERT_EQ(b->Capture.Fields.Target, "M42");
    EXPECT_TRUE(v->seLimit->isEnabled());

    b->Capture.StartCapture();
    ASSERT_TRUE(b->Capture.IsCapturing());
    std::vector<QWidget*> locked = v->FieldWidgets();
    locked.push_back(object);
    locked.push_back(v->LimitField());
    ASSERT_EQ(locked.size(), 8u);
    for (QWidget* f : locked)
        EXPECT_FALSE(f->isEnabled()) << f->objectName().toStdString();
    EXPECT_TRUE(v->btnBrowseFolder->isEnabled());
    // Typing into the locked field changes nothing, also after the metadata refresh.
    QTest::keyClicks(object, "xyz");
    EXPECT_EQ(object->text(), "M42");
    EXPECT_EQ(b->Capture.Fields.Target, "M42");
    wintest::Shoot(w, "window-capture-locked-fields");
    const auto fits = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(sim.out.path()))
            n += e.path().extension() == ".fits";
        return n;
    };
    ASSERT_TRUE(wintest::Pump([&] { return fits() >= 3; }, 60000));
    QTest::qWait(1100); // one more refresh of the capture's metadata
    b->Capture.StopCapture();
    ASSERT_TRUE(wintest::Pump([&] { return !b->Capture.IsCapturing(); }, 60000));
    for (const auto& e : fs::directory_iterator(sim.out.path())) {
        if (e.path().extension() != ".fits") continue;
        EXPECT_NE(ReadFitsKeyword(e.path().string(), "OBJECT").find("M42"), std::string::npos) << e.path();
    }

    // After the capture the fields are open again, the limit value with its kind.
    EXPECT_TRUE(object->isEnabled());
    EXPECT_TRUE(v->edTarget->isEnabled());
    EXPECT_TRUE(v->seLimit->isEnabled());
    EXPECT_TRUE(w.close());
}

TEST(CameraFieldsWindowGui, SequenceLocksImagingWhileItRunsAndItsPageLeavesPreviewOnly) {
    SimWindow sim;
    TfrmMain& w = sim.w;
    ASSERT_TRUE(sim.WaitLive()) << sim.Log();
    TMainController& c = w.Controller();
    const std::vector<QWidget*> exposure = ExposureWidgets(w);
    ASSERT_EQ(exposure.size(), 2u);
    EXPECT_TRUE(AllEnabled(exposure, true));

    TSequencePanel& panel = w.AstrometryBinding()->Sequence()->Model();
    w.CaptureBinding()->Capture.Fields.Folder = (sim.out.path() / "frames").string();
    TSeqStep step;
    step.Exposure = 0.2;
    step.Count = 500;
    panel.Sequence = TSequence();
    panel.Sequence.AddStep(step);
    std::string error;
    // Started while the live view already runs: the camera's running state does not change.
    ASSERT_TRUE(panel.StartSequence(error)) << error;
    EXPECT_FALSE(c.FImaging.FImaging.ExposureEdit.Enabled);
    EXPECT_TRUE(AllEnabled(exposure, false));
    auto* capture = w.findChild<TFlatSpeed*>("btn_capture");
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(capture->isEnabled());
    // The window's own controls that would change the frame or its settings mid-run.
    const std::vector<QWidget*> own = {w.findChild<TFlatSpeed*>("btn_roi"),
                                       w.findChild<TFlatSpeed*>("btn_fullframe"),
                                       w.findChild<QWidget*>("btnProfileLoad")};
    for (QWidget* b : own)
        ASSERT_NE(b, nullptr);
    EXPECT_TRUE(AllEnabled(own, false));

    // Its page is asked for (the pause wants attention) while only the preview shows.
    TPreviewPipeline& pipe = w.PreviewBinding()->Pipeline();
    pipe.SetPreviewOnly(true);
    ASSERT_TRUE(pipe.IsPreviewOnly());
    panel.PauseClicked();
    ASSERT_TRUE(wintest::Pump([&] { return !pipe.IsPreviewOnly(); }, 30000));
    EXPECT_TRUE(w.AstrometryBinding()->Sequence()->Host->isVisibleTo(&w));

    panel.StopSequence("by the user");
    ASSERT_FALSE(panel.IsRunning());
    ASSERT_TRUE(wintest::Pump([&] { return CameraLive(w); }, 30000));
    EXPECT_TRUE(c.FImaging.FImaging.ExposureEdit.Enabled);
    EXPECT_TRUE(AllEnabled(exposure, true));
    EXPECT_TRUE(capture->isEnabled());
    EXPECT_TRUE(AllEnabled(own, true));
    EXPECT_TRUE(w.close());
}
