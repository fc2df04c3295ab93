// The device panels and the shared dialogs offscreen: a window with the three panels on
// scripted workers, day and night screenshots, and the GUI tour over that window and the six
// dialogs with the layout audit on.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>
#include <fstream>

#include "../UiSupport.h"
#include "../dialogs/RecordingPrompts.h"
#include "../dialogs/ScreenShots.h"
#include "FakeDevices.h"
#include "ScriptedLink.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "fSmallForms.h"
#include "uDevicePanels.h"
#include "uDialogTour.h"
#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using namespace zorvtest;

namespace {

// Each panel has its own factory, so Last gives the link of that panel. Prompts and factories are
// declared before Window and thus destroyed after it, which keeps them alive as long as the panels
// that were given them.
struct TPanelsWindow {
    TRecordingPrompts Prompts;
    TScriptedFactory Mounts, Wheels, Focusers;
    QWidget Window;
    TFlatPages* Pages;
    TMountPanel* Mount;
    TFilterPanel* Wheel;
    TFocuserPanel* Focuser;

    TPanelsWindow() {
        Window.setObjectName("frmPanels");
        Window.setWindowTitle("Devices");
        Window.resize(Scale(330), Scale(1400));
        Pages = new TFlatPages(&Window);
        Pages->setObjectName("pcDevices");
        Pages->setGeometry(0, 0, Scale(330), Scale(1400));
        // The order of these calls gives the page indexes: 0 mount, 1 focuser, 2 wheel.
        QWidget* pm = Pages->AddPage("Mount");
        QWidget* pf = Pages->AddPage("Focuser");
        QWidget* pw = Pages->AddPage("Wheel");
        for (QWidget* p : {pm, pf, pw})
            p->setObjectName(QStringLiteral("host") + p->objectName());
        Mount = new TMountPanel(&Window, pm, Prompts);
        Focuser = new TFocuserPanel(&Window, pf, Prompts);
        Wheel = new TFilterPanel(&Window, pw, Prompts);
        Mount->Model.LinkFactory = Mounts.Make();
        Wheel->Model.LinkFactory = Wheels.Make();
        Focuser->Model.LinkFactory = Focusers.Make();
    }

    // Puts all three panels into a connected state with plausible values. Capabilities and names
    // are filled in before a driver is handed over, because the pointer is empty after the move;
    // the link's fields come after AttachDevice, because only that call makes the link.
    void ConnectAll() {
        auto m = std::make_unique<TStubMount>();
        m->Info.Name = "Telescope";
        m->Caps.CanSlew = m->Caps.CanSync = m->Caps.CanMoveAxis = m->Caps.CanPark = m->Caps.CanPulseGuide =
            true;
        m->Caps.CanSetTracking = true;
        m->Caps.TrackingRateNames = {"Sidereal", "Lunar", "Solar"};
        m->Caps.AxisRateNames = {"0.5x", "1x", "8x", "64x"};
        m->Caps.GuideRateRA = m->Caps.GuideRateDec = 0.002;
        Mount->AttachDevice(std::move(m));
        Mounts.Last->State = wsConnected;
        Mounts.Last->Mount.RA = 5.5;
        Mounts.Last->Mount.Dec = 22;
        Mounts.Last->Mount.Tracking = true;
        Mounts.Last->Mount.TrackingRate = 0;
        auto w = std::make_unique<TStubWheel>();
        w->Names = {"L", "R", "G", "B", "Ha"};
        Wheel->AttachDevice(std::move(w));
        Wheels.Last->State = wsConnected;
        Wheels.Last->FilterPos = 1;
        auto f = std::make_unique<TStubFocuser>();
        f->Absolute = true;
        f->MaxStep = 50000;
        Focuser->AttachDevice(std::move(f));
        Focusers.Last->State = wsConnected;
        Focusers.Last->Focus.Position = 25000;
        Focusers.Last->Focus.Temperature = 8.5;
        for (int i = 0; i < 3; ++i) {
            Mount->Poll();
            Wheel->Poll();
            Focuser->Poll();
        }
        // A measured curve for the graph.
        for (int i = -4; i <= 4; ++i)
            Focuser->Model.Af.AfPoints.push_back({25000 + 100 * i, std::sqrt(2.0 + 0.3 * i * i), 20});
        // The fit is calculated from the points, so they have to be complete first.
        Focuser->Model.Af.AfFit = autofocus::FitVCurve(Focuser->Model.Af.AfPoints);
        Focuser->Model.Af.AfFinalPos = 25000;
    }
};

// Sets environment variables for the life of the object. The destructor removes them and does not
// bring back earlier values. Only the pointers to the names are kept, so the names must outlive
// the object, as string literals do; setenv copies the values.
struct EnvScope {
    std::vector<const char*> Names;
    explicit EnvScope(std::vector<std::pair<const char*, std::string>> Vars) {
        for (auto& [k, v] : Vars) {
            setenv(k, v.c_str(), 1);
            Names.push_back(k);
        }
    }
    ~EnvScope() {
        for (const char* k : Names)
            unsetenv(k);
    }
};

} // namespace

TEST(DevicePanelsGui, PanelsShowTheirModels) {
    uitest::App();
    TPanelsWindow w;
    EXPECT_EQ(w.Mount->StatusLabel->text().toStdString(), "Not connected.");
    EXPECT_FALSE(w.Mount->btnGoto[0]->isEnabled());
    EXPECT_EQ(w.Mount->btnDir[0][0]->Caption(), "N");
    // The texts and counts expected below follow from the values set here: four axis rates, five
    // filters with R at position 1, and the focuser at 25000 of 50000.
    w.ConnectAll();
    EXPECT_TRUE(w.Mount->btnGoto[0]->isEnabled());
    EXPECT_EQ(w.Mount->Values[0]->text().toStdString(), w.Mount->Model.RAText);
    EXPECT_EQ(w.Mount->cbRate[0]->count(), 4);
    EXPECT_EQ(w.Mount->lblTracking[0]->text().toStdString(), "Tracking: Sidereal");
    EXPECT_EQ(w.Wheel->cbFilter[0]->count(), 5);
    EXPECT_EQ(w.Wheel->lblState[0]->text().toStdString(), "in place: R");
    EXPECT_EQ(w.Focuser->lblPosition->text().toStdString(), "25000 / 50000");
    // The other direction: an edit in the panel has to reach the model.
    w.Focuser->seSmall[0]->setValue(35);
    EXPECT_EQ(w.Focuser->Model.SmallStep, 35);
    for (int p = 0; p < 3; ++p) {
        w.Pages->SetActiveIndex(p);
        ShootDayNight(&w.Window, "devices", "panels-page" + std::to_string(p));
    }
}

TEST(DevicePanelsGui, SmallDialogs) {
    uitest::App();
    TfrmAbout about(nullptr, "1.0");
    QSize small = about.size();
    ShootDayNight(&about, "devices", "about");
    TfrmAbout wide(nullptr, std::string(80, '9'));
    EXPECT_GT(wide.width(), small.width()); // a long version widens the box
    std::string opened;
    // The hook receives the address in place of a browser, and true reports success to the dialog.
    OpenUrlHook = [&](const std::string& u) {
        opened = u;
        return true;
    };
    about.lblWebClick();
    EXPECT_EQ(opened, about.Model.Web);

    TfrmParkWarn park(nullptr);
    park.SetMessage("The mount parks in 30 s.");
    bool hiddenFirst = false;
    // Looks at the dialog from inside the callback, which shows that it is hidden before the
    // model's stop handler runs.
    park.Model.OnStop = [&](TParkWarnModel&) { hiddenFirst = !park.isVisible(); };
    park.show();
    park.btnStop->Click();
    EXPECT_TRUE(hiddenFirst);
    ShootDayNight(&park, "devices", "park-warning");

    TfrmFilterPrompt prompt(nullptr);
    prompt.AskFilter(3);
    EXPECT_TRUE(prompt.isVisible());
    // This dialog wants an answer, so closing it has no effect. Only hide() takes it off the
    // screen here.
    prompt.close(); // refuses
    EXPECT_TRUE(prompt.isVisible());
    prompt.hide();
    ShootDayNight(&prompt, "devices", "filter-prompt");

    TTbDlg tb(nullptr, {"a", "b", "c"}, {"Alpha", "Beta", "Gamma"}, "a,|,b");
    // The unknown "zz" is left out. The two usable entries and the two buttons the layout does not
    // name, a and c, make the four items.
    tb.LoadLayout({"b", "zz", "|"});
    EXPECT_EQ(tb.lbItems->count(), 4);
    ShootDayNight(&tb, "devices", "toolbar");
}

TEST(DevicePanelsGui, TourOfPanelsAndDialogsHasNoFindings) {
    TempDir tmp;
    // Points the configuration at the temporary folder, so the dialogs do not read or write the
    // user's settings. Declared after tmp, so the variable is removed before the folder.
    EnvScope env({{"ZORV_CONFIG_DIR", tmp.path().string()}});
    // The registry is shared by the whole process. Entries left by another test would upset the
    // count of ten, and the call at the end leaves it empty again.
    ClearTourDialogs();
    RegisterDialogTour();
    ASSERT_EQ(TourDialogs().size(), 10u);
    // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the result has to
    // be checked again afterwards. The window lives inside it and is gone when the tour function
    // returns.
    const uitest::TTourResult r = uitest::RunTour([](const auto& Tour) {
        TPanelsWindow w;
        w.ConnectAll();
        ApplyThemeToForm(&w.Window);
        w.Window.show();
        ASSERT_TRUE(Tour(&w.Window));
    });
    ASSERT_TRUE(r.Finished);
    EXPECT_TRUE(r.Clean()) << r.Findings;
    // A dialog that was never opened would give no findings either, so each of the ten must appear
    // in the log.
    for (const char* d : {"dialog Settings", "dialog About", "dialog Connect", "dialog Toolbar",
                          "dialog ParkWarn", "dialog FilterPrompt", "dialog FilterPromptCapturing",
                          "dialog Question", "dialog QuestionNight", "dialog InputQuery"})
        EXPECT_NE(r.Log.find(d), std::string::npos) << d;
    ClearTourDialogs();
}

namespace {
// A fixed catalogue that makes the picker's results predictable. Search looks for a substring,
// respects case and ignores the limit: "Orion" finds only the first object, "M4" would find both
// and "Qwerty" finds none.
class TTwoObjects : public TPickerCatalog {
public:
    TSkyObjectArray All{{"M42 / Orion Nebula", 5.588, -5.39, 60, 60, 0}, {"M43", 5.59, -5.27, 20, 15, 0}};
    bool Available() override { return true; }
    TSkyObjectArray Search(const std::string& Q, int32_t) override {
        TSkyObjectArray out;
        for (const auto& o : All)
            if (o.Name.find(Q) != std::string::npos) out.push_back(o);
        return out;
    }
    const TSkyObjectArray& Objects() override { return All; }
    TSkyObjectArray SolarSystem(const std::string&) override { return {}; }
    std::string ErrorText() override { return ""; }
};
} // namespace

TEST(DevicePanelsGui, PickerEnterFindsAndFillsTheGotoFields) {
    uitest::App();
    TRecordingPrompts prompts;
    TTwoObjects cat;
    QWidget host;
    host.resize(Scale(330), Scale(1200));
    TMountPanel mount(&host, &host, prompts, cat);
    std::string chosen;
    mount.Model.OnTargetChosen = [&](const TSkyObject& o) { chosen = o.Name; };
    host.show();
    TObjectPicker* p = mount.Pickers[0];
    p->cbObject->setEditText("Orion");
    // The key goes to the line edit inside the combo box, which is the widget that has the focus
    // when a user types there.
    QTest::keyClick(p->cbObject->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(chosen, "M42 / Orion Nebula");
    EXPECT_FALSE(mount.edRA[0]->text().isEmpty()); // precessed to the date, in FITS form
    // 5.588 h is about 05 35 17. Precession depends on the day the test runs and shifts minutes
    // and seconds, so only the hours are compared.
    EXPECT_EQ(mount.edRA[0]->text().left(3).toStdString(), "05 ");
    EXPECT_EQ(p->lblStatus->text().toStdString().find("M42"), 0u);

    // A search that finds nothing leaves the query in the field, not the previous match.
    p->cbObject->setEditText("Qwerty");
    QTest::keyClick(p->cbObject->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(p->cbObject->currentText().toStdString(), "Qwerty");
    // The matches of the previous search must be gone too, or the field could fall back to one of
    // them.
    EXPECT_EQ(p->cbObject->count(), 0);
    EXPECT_NE(p->lblStatus->text().toStdString().find("\"Qwerty\""), std::string::npos);
    EXPECT_EQ(chosen, "M42 / Orion Nebula");
}

// A panel can show some of its sections a second time in another host. Index 0 of the control
// arrays is the panel's own section and index 1 its twin, and both have to show the same values
// and follow the connection.
TEST(DevicePanelsGui, TwinSectionsFollowTheConnectionAndStayInStep) {
    uitest::App();
    TRecordingPrompts prompts;
    QWidget host, mirror;
    host.resize(Scale(330), Scale(1200));
    mirror.resize(Scale(330), Scale(900));
    // A global that the panel reads when it is built, so it has to be set before the panel exists.
    FocusMirrorHost = &mirror;
    TScriptedFactory factory;
    {
        TFocuserPanel focuser(&host, &host, prompts);
        focuser.Model.LinkFactory = factory.Make();
        // MirrorCount includes the panel's own section, while Mirrors holds only the extra ones,
        // hence 2 and 1.
        ASSERT_EQ(focuser.MirrorCount, 2);
        ASSERT_EQ(focuser.Mirrors.size(), 1u);
        host.show();
        mirror.show();
        EXPECT_FALSE(focuser.Mirrors[0]->isVisible()); // hidden until connected
        focuser.seSmall[0]->setValue(77);
        EXPECT_EQ(focuser.seSmall[1]->value(), 77); // the twin follows while the panel syncs
        EXPECT_EQ(focuser.Model.SmallStep, 77);
        focuser.AttachDevice(std::make_unique<TStubFocuser>());
        factory.Last->State = wsConnected;
        focuser.Poll();
        EXPECT_TRUE(focuser.Mirrors[0]->isVisible());
        focuser.Disconnect();
        EXPECT_FALSE(focuser.Mirrors[0]->isVisible());
    }
    // Reset after the inner block has destroyed the panel and before the mirror widget goes, so
    // that a later panel does not find a pointer to a dead widget.
    FocusMirrorHost = nullptr;
}
