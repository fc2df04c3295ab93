// The Imaging and Cooling views and the status bar offscreen: the rows built from the model,
// user changes reaching the model once, model values shown without echoing back, the copy
// following the Camera tab, numbers typed in any language, and the day and night look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QToolTip>

#include <cstdlib>
#include <memory>

#include "ImagingFakes.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "uExposureSpin.h"
#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uNumberFields.h"
#include "uStatusView.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

using namespace imagingtest;

template <class T> T* As(QWidget* W) {
    auto* t = qobject_cast<T*>(W);
    EXPECT_NE(t, nullptr);
    return t;
}

// The Camera tab's set and the Capture page's copy side by side over one model.
struct ImagingWindow {
    zorvtest::TempDir Dir;
    FakeHost Host;
    bool Filling = false;
    TImagingModel Model{Host, &Filling};
    std::unique_ptr<QWidget> Window;
    TImagingView* CameraTab = nullptr;
    TImagingView* CapturePage = nullptr;

    ImagingWindow() {
        uitest::App();
        Host.File = Dir.file("ZorvCapture.cfg");
        Host.Cam = CooledCamera();
        Window = std::make_unique<QWidget>();
        Window->resize(640, 620);
        CameraTab = new TImagingView(Model, 0, Window.get());
        CameraTab->setGeometry(0, 0, 310, 620);
        CapturePage = new TImagingView(Model, 1, Window.get());
        CapturePage->setGeometry(320, 0, 310, 620);
    }
    void Build() {
        Model.BuildCameraControls();
        Host.Queue.clear();
    }
};

TEST(ImagingViewGui, RowsFollowTheCameraAndTheSectionsGoWithIt) {
    ImagingWindow w;
    w.Build();
    ASSERT_EQ(w.CameraTab->Sections().size(), 2u); // Imaging and Cooling
    ASSERT_EQ(w.CapturePage->Sections().size(), 2u);
    for (TImagingView* v : {w.CameraTab, w.CapturePage}) {
        EXPECT_NE(qobject_cast<TExposureSpinEdit*>(v->Control(imExposureEdit)), nullptr);
        EXPECT_EQ(As<QLabel>(v->Control(imExposureLabel))->text(), "Exposure [ms]");
        EXPECT_EQ(As<QComboBox>(v->Control(imQuickExposure))->count(), 24);
        EXPECT_EQ(As<QSpinBox>(v->Control(imGainEdit))->value(), 100);
        EXPECT_EQ(As<TFlatTrack>(v->Control(imGainTrack))->Position(), 100);
        EXPECT_EQ(v->Control(imGainList), nullptr);
        EXPECT_EQ(As<QComboBox>(v->Control(imOffsetList))->currentIndex(), 1);
        EXPECT_EQ(As<QComboBox>(v->Control(imBinningList))->itemText(3), "4 × 4");
        EXPECT_EQ(As<QDoubleSpinBox>(v->Control(imTargetEdit))->value(), -10);
        EXPECT_EQ(As<QLabel>(v->Control(imTemperatureLabel))->text(), "–");
    }
    EXPECT_NE(w.CameraTab->UsbEdit(), nullptr);
    EXPECT_NE(w.CameraTab->CoolRateEdit(), nullptr);
    EXPECT_EQ(w.CapturePage->UsbEdit(), nullptr);
    EXPECT_EQ(w.CapturePage->WarmBeforeOffCheck(), nullptr);
    // The gain track has a row of its own below the gain edit.
    EXPECT_GT(w.CameraTab->Control(imGainTrack)->y(), w.CameraTab->Control(imGainEdit)->y());

    // A camera without cooling and gain gets neither section rows nor widgets for them.
    w.Host.Cam.Caps.HasTemperature = w.Host.Cam.Caps.CanSetTemperature = false;
    w.Host.Cam.Caps.HasGain = false;
    w.Build();
    EXPECT_EQ(w.CameraTab->Sections().size(), 1u);
    EXPECT_EQ(w.CameraTab->Control(imGainEdit), nullptr);
    EXPECT_EQ(w.CameraTab->Control(imCoolerCheck), nullptr);

    w.Model.ClearCameraControls();
    EXPECT_TRUE(w.CameraTab->Sections().empty());
    EXPECT_EQ(w.CameraTab->Control(imExposureEdit), nullptr);
    EXPECT_TRUE(w.CameraTab->findChildren<QComboBox*>().isEmpty());
}

TEST(ImagingViewGui, UserChangesQueueOnceAndModelValuesDoNotEcho) {
    ImagingWindow w;
    w.Build();
    // The user picks 2 s in the quick list: both edits switch to seconds, one command.
    As<QComboBox>(w.CameraTab->Control(imQuickExposure))->setCurrentIndex(11);
    EXPECT_EQ(w.Host.Queue, (std::vector<TCmd>{{cmExposure, 2}}));
    for (TImagingView* v : {w.CameraTab, w.CapturePage}) {
        auto* e = As<TExposureSpinEdit>(v->Control(imExposureEdit));
        EXPECT_TRUE(e->SecondsMode);
        EXPECT_EQ(e->value(), 2);
        EXPECT_EQ(As<QLabel>(v->Control(imExposureLabel))->text(), "Exposure [s]");
        EXPECT_TRUE(As<TFlatCheck>(v->Control(imLongExposure))->Checked());
    }

    // The gain track moved by the user updates the edit and queues one command.
    w.Host.Queue.clear();
    As<TFlatTrack>(w.CameraTab->Control(imGainTrack))->SetPosition(321);
    EXPECT_EQ(As<QSpinBox>(w.CameraTab->Control(imGainEdit))->value(), 321);
    EXPECT_EQ(w.Host.Queue, (std::vector<TCmd>{{cmGain, 321}}));

    // Values set by the program reach the widgets and queue only what the setter queues.
    w.Host.Queue.clear();
    w.Model.ApplyExposureSettings(30, 50, 0, 3);
    EXPECT_EQ(w.Host.Queue,
              (std::vector<TCmd>{{cmExposure, 30}, {cmGain, 50}, {cmOffset, 0}, {cmBinning, 3}}));
    EXPECT_EQ(As<QSpinBox>(w.CameraTab->Control(imGainEdit))->value(), 50);
    EXPECT_EQ(As<QComboBox>(w.CameraTab->Control(imBinningList))->currentIndex(), 2);
    EXPECT_EQ(As<TExposureSpinEdit>(w.CameraTab->Control(imExposureEdit))->value(), 30);

    // The Capture page follows at the next refresh.
    EXPECT_EQ(As<QComboBox>(w.CapturePage->Control(imBinningList))->currentIndex(), 0);
    w.Model.SyncImagingControls();
    EXPECT_EQ(As<QComboBox>(w.CapturePage->Control(imBinningList))->currentIndex(), 2);
    EXPECT_EQ(As<QSpinBox>(w.CapturePage->Control(imGainEdit))->value(), 50);
    EXPECT_EQ(As<TFlatTrack>(w.CapturePage->Control(imGainTrack))->Position(), 50);

    // A change on the Capture page goes to the Camera tab's handler.
    w.Host.Queue.clear();
    As<QComboBox>(w.CapturePage->Control(imReadoutList))->setCurrentIndex(1);
    As<TFlatCheck>(w.CapturePage->Control(imCoolerCheck))->Click();
    EXPECT_EQ(w.Host.Queue, (std::vector<TCmd>{{cmReadoutMode, 1}, {cmCoolerTarget, -10}, {cmCooler, 1}}));
    EXPECT_EQ(As<QComboBox>(w.CameraTab->Control(imReadoutList))->currentIndex(), 1);
    EXPECT_TRUE(As<TFlatCheck>(w.CameraTab->Control(imCoolerCheck))->Checked());

    // The Camera tab's own controls.
    w.Host.Queue.clear();
    As<QSpinBox>(w.CameraTab->UsbEdit())->setValue(70);
    As<QDoubleSpinBox>(w.CameraTab->CoolRateEdit())->setValue(1.5);
    EXPECT_EQ(w.Host.Queue, (std::vector<TCmd>{{cmUsbBandwidth, 70}}));
    EXPECT_EQ(w.Host.Ramps.back(), (std::pair<double, bool>{1.5, false}));
}

TEST(ImagingViewGui, AFocusedEditOnTheCapturePageIsNotOverwritten) {
    ImagingWindow w;
    w.Build();
    w.Window->show();
    w.Window->activateWindow();
    QApplication::setActiveWindow(w.Window.get());
    auto* copyGain = As<QSpinBox>(w.CapturePage->Control(imGainEdit));
    copyGain->setFocus();
    QApplication::processEvents();
    if (!copyGain->hasFocus()) GTEST_SKIP() << "the offscreen platform gave no keyboard focus";
    EXPECT_TRUE(w.CapturePage->ImagingControlBusy(imGainEdit));
    w.Model.ApplyExposureSettings(0.1, 222, -1, 0);
    w.Model.SyncImagingControls();
    EXPECT_EQ(copyGain->value(), 100);
    EXPECT_EQ(As<TFlatTrack>(w.CapturePage->Control(imGainTrack))->Position(), 222);
    w.CameraTab->Control(imGainEdit)->setFocus();
    w.Model.SyncImagingControls();
    EXPECT_EQ(copyGain->value(), 222);
}

TEST(ImagingViewGui, AViewOutlivingItsModelIsHarmless) {
    uitest::App();
    FakeHost host;
    zorvtest::TempDir dir;
    host.File = dir.file("ZorvCapture.cfg");
    host.Cam = CooledCamera();
    QWidget window; // a window's child views are destroyed after the window's own members
    auto model = std::make_unique<TImagingModel>(host);
    auto* view = new TImagingView(*model, 0, &window);
    model->BuildCameraControls();
    model.reset();
    host.Queue.clear();
    As<QComboBox>(view->Control(imBinningList))->setCurrentIndex(2);
    EXPECT_TRUE(host.Queue.empty());
}

TEST(StatusViewGui, PanelsAndFaces) {
    uitest::App();
    QWidget window;
    auto* bar = new QStatusBar(&window);
    TStatusView status(bar);
    ASSERT_EQ(bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).size(), 7);
    EXPECT_EQ(status.Panel(5)->sizeHint().width(), Scale(210));
    TStatusBarModel model;
    model.SetConnectionText("Connected");
    model.Panels[2] = "Frames: 12";
    status.ShowPanels(model.Panels);
    EXPECT_EQ(status.Panel(0)->text(), "Connected");
    EXPECT_EQ(status.Panel(2)->text(), "Frames: 12");
    // Where the window has room, a text longer than its panel's design width widens the panel
    // rather than being cut (a narrow window cuts it with "…": MainShellGui's small screen).
    window.resize(1600, 40);
    bar->setGeometry(0, 0, 1600, 26);
    window.show();
    model.Panels[0] = "Die Kamera antwortet nicht";
    model.Panels[5] = "Mono-Stapel aus Dateien 1936 × 1096: speicherbar";
    status.ShowPanels(model.Panels);
    bar->layout()->activate();
    for (int i : {0, 5})
        EXPECT_GE(status.Panel(i)->width(),
                  status.Panel(i)->fontMetrics().horizontalAdvance(status.Panel(i)->text()))
            << i;

    auto* connect = new TFlatSpeed(&window);
    connect->resize(20, 30);
    connect->SetCaption("Connect Cam");
    connect->setToolTip("old hint");
    int layouts = 0;
    auto relayout = [&] { ++layouts; };
    // An unchanged caption touches neither the hint nor the glyph.
    EXPECT_FALSE(SetToolButtonFace(connect, "Connect Cam", "other", 59597, nullptr, relayout));
    EXPECT_EQ(connect->toolTip(), "old hint");
    EXPECT_EQ(connect->IconCode, 0);
    EXPECT_TRUE(SetToolButtonFace(connect, "Disconnect Cam", "Disconnect camera", 59597, nullptr, relayout));
    EXPECT_EQ(connect->toolTip(), "Disconnect camera");
    EXPECT_EQ(connect->IconCode, 59597);
    EXPECT_EQ(layouts, 1); // the narrow button grew

    TCameraButtons buttons;
    buttons.Connect = connect;
    buttons.Live = new TFlatSpeed(&window);
    buttons.ConnectButton = new TFlatButton(&window, "Connect…");
    buttons.DisconnectButton = new TFlatButton(&window, "Disconnect");
    buttons.StatusLabel = new QLabel("camera text", &window);
    buttons.LayoutToolbar = relayout;
    TCameraUiState s;
    s.HasWorker = s.Connected = s.Running = true;
    ApplyCameraFaces(CameraFaces(s), buttons);
    EXPECT_EQ(buttons.Live->Caption(), "Stop live");
    EXPECT_TRUE(buttons.Live->isEnabled());
    EXPECT_FALSE(buttons.ConnectButton->isEnabled());
    EXPECT_EQ(buttons.StatusLabel->text(), "camera text"); // connected: the camera text stays
    s = {};
    ApplyCameraFaces(CameraFaces(s), buttons);
    EXPECT_EQ(connect->Caption(), "Connect Cam");
    EXPECT_FALSE(buttons.Live->isEnabled());
    EXPECT_FALSE(buttons.DisconnectButton->isEnabled());
    EXPECT_EQ(buttons.StatusLabel->text(), "Not connected.");
}

// The Devices page's camera sections, the Capture page's copy and the status bar as the window
// shows them, by day and at night.
std::unique_ptr<QWidget> BuildShotWindow(ImagingWindow& W, TStatusView*& Status) {
    auto outer = std::make_unique<QWidget>();
    outer->resize(1060, 700);
    QWidget* inner = W.Window.release(); // the shot window owns it from now on
    inner->setParent(outer.get());
    inner->setGeometry(10, 10, 640, 620);
    auto* bar = new QStatusBar(outer.get());
    bar->setGeometry(0, 660, 1060, 30);
    Status = new TStatusView(bar);
    return outer;
}

void Shoot(bool Night, const char* Name) {
    uitest::NightScope night(Night);
    ImagingWindow w;
    TStatusView* status = nullptr;
    std::unique_ptr<QWidget> shot = BuildShotWindow(w, status);
    w.Model.BuildCameraControls();
    w.Model.UserChange(0, imCoolerCheck, 1);
    w.Model.ShowTemperature("-9.8 °C (41 %) → -10.0 °C");
    w.Model.SyncImagingControls();
    TStatusBarModel bar;
    bar.SetConnectionText("Connected");
    bar.Panels[1] = "9.8 fps";
    bar.Panels[2] = "Frames: 1234";
    bar.Panels[3] = "Exposure 40 %";
    bar.Panels[4] = "6248 × 4176, 100.00 ms";
    bar.Panels[6] = "Sensor -9.8 °C (41 %)";
    status->ShowPanels(bar.Panels);
    if (Night) {
        ApplyThemeToForm(shot.get());
        ApplyStatusBarTheme(status->Bar());
    } else {
        ApplyThemeToForm(shot.get());
    }
    shot->show();
    QApplication::processEvents();
    // The blinking text cursor of a focused edit is drawn inverted, whatever the palette.
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
    QApplication::processEvents();
    const QImage img = shot->grab().toImage();
    const QString dir = QStringLiteral(ZORV_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    ASSERT_TRUE(img.save(dir + "/" + Name));
    if (Night)
        EXPECT_EQ(uitest::NonRedPixels(img), 0);
    else
        EXPECT_GT(uitest::NonRedPixels(img), 0);
}

TEST(ImagingViewGui, DayAndNightScreenshots) {
    Shoot(false, "imaging-day.png");
    Shoot(true, "imaging-night.png");
}

} // namespace

namespace {

// Types Text into Field as a user does: the old text selected, the keys, then Enter.
void TypeOver(QAbstractSpinBox* Field, const QString& Text, bool Enter = true) {
    Field->selectAll();
    QTest::keyClicks(Field, Text);
    if (Enter) QTest::keyClick(Field, Qt::Key_Return);
}

// The language as the program starts in it: catalogue and number format.
struct LanguageScope {
    explicit LanguageScope(const char* Code) {
        SetLanguage(Code, "ZorvCapture", "");
        InstallNumberFields();
    }
    ~LanguageScope() {
        SetLanguage("en", "ZorvCapture", "");
        InstallNumberFields();
    }
};

} // namespace

// The camera tab's own fields, in every language and under the system locale CTest runs this in
// (C.UTF-8, de_DE.UTF-8, cs_CZ.UTF-8): "." and "," are both the decimal separator, never a group
// separator, so no text is read as ten or a thousand times what was typed.
TEST(ImagingViewGui, TypedNumbersAreReadAsTypedInEveryLanguageAndLocale) {
    uitest::App();
    if (const char* want = std::getenv("ZORV_TEST_LOCALE")) {
        ASSERT_EQ(QLocale::system().name().toStdString(), want) << "the system locale is not the one asked for";
    }
    const struct {
        const char* Typed;
        double Value;
    } cases[] = {{"1,5", 1.5},   {"1.5", 1.5},   {"0,5", 0.5},         {"2.5", 2.5}, {"250", 250},
                 {"1,500", 1.5}, {"1.500", 1.5}, {"1500,25", 1500.25}, {",5", 0.5},  {"12.", 12}};
    for (const char* language : {"en", "cs", "de", "es"}) {
        LanguageScope scope(language);
        ImagingWindow w;
        w.Build();
        auto* exposure = As<TExposureSpinEdit>(w.CameraTab->Control(imExposureEdit));
        auto* target = As<QDoubleSpinBox>(w.CameraTab->Control(imTargetEdit));
        auto* gain = As<QSpinBox>(w.CameraTab->Control(imGainEdit));
        const QString point = QLocale().decimalPoint();
        EXPECT_EQ(point, QString(std::string(language) == "en" ? "." : ",")) << language;
        for (const auto& c : cases) {
            exposure->setValue(500);
            TypeOver(exposure, c.Typed);
            EXPECT_DOUBLE_EQ(exposure->value(), c.Value) << language << " \"" << c.Typed << "\"";
        }
        // The field shows its value in the language's form, without groups.
        exposure->setValue(1500.25);
        EXPECT_EQ(exposure->text(), QString("1500") + point + "250") << language;
        TypeOver(target, "-7,5");
        EXPECT_DOUBLE_EQ(target->value(), -7.5) << language;
        TypeOver(target, "-2.5");
        EXPECT_DOUBLE_EQ(target->value(), -2.5) << language;

        // A second separator and a separator in a whole-number field are refused, with a word why.
        exposure->setValue(500);
        TypeOver(exposure, "1.2,5", false);
        EXPECT_EQ(QToolTip::text().toStdString(),
                  Translate("This number has its decimal separator already."));
        QTest::keyClick(exposure, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(exposure->value(), 1.25) << language;
        QToolTip::hideText();
        TypeOver(gain, "1,5", false);
        EXPECT_EQ(gain->cleanText(), "15") << language;
        EXPECT_EQ(QToolTip::text().toStdString(),
                  Translate("Whole numbers only: this field takes no decimal separator."));
        QToolTip::hideText();
        // A pasted number follows the same rules.
        QApplication::clipboard()->setText("2.75");
        exposure->selectAll();
        QTest::keySequence(exposure, QKeySequence::Paste);
        QTest::keyClick(exposure, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(exposure->value(), 2.75) << language;
    }
}

// The refresh of the camera tab leaves a field alone while the user types in it: "250" typed
// without Enter stays, and is what Enter then sends; without the focus the refresh shows the
// camera's value again.
TEST(ImagingViewGui, ARefreshLeavesAFieldBeingTypedIn) {
    ImagingWindow w;
    w.Build();
    w.Window->show();
    QApplication::setActiveWindow(w.Window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.Window.get()));
    auto* exposure = As<TExposureSpinEdit>(w.CameraTab->Control(imExposureEdit));
    auto* gain = As<QSpinBox>(w.CameraTab->Control(imGainEdit));
    exposure->setFocus();
    ASSERT_TRUE(exposure->hasFocus());
    TypeOver(exposure, "250", false);
    // The camera reports other settings while the user types (the program's own refresh).
    w.Model.ApplyExposureSettings(0.03, 50, 0, 1);
    EXPECT_EQ(exposure->cleanText(), "250");
    EXPECT_EQ(gain->value(), 50); // the field without the focus follows
    w.Host.Queue.clear();
    QTest::keyClick(exposure, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(exposure->value(), 250);
    ASSERT_FALSE(w.Host.Queue.empty());
    EXPECT_EQ(w.Host.Queue.back().Kind, cmExposure);

    // An edit that is not in progress (the focus without typing) follows the model.
    gain->setFocus();
    w.Model.ApplyExposureSettings(0.03, 70, 0, 1);
    EXPECT_EQ(gain->value(), 70);
}
