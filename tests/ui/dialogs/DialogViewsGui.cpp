// The dialog views offscreen: they show their models, day and night screenshots are written
// under the build folder, and at night nothing but red is painted.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "../UiSupport.h"
#include "ScreenShots.h"
#include "TestSupport.h"
#include "fConnect.h"
#include "fSettings.h"
#include "uFlatCtrls.h"
#include "uTheme.h"

using uitest::App;

namespace {

// Opens the real connect and settings dialogs on fixed listings, checks that the widgets follow
// the model, and takes a day and a night picture of each state. The listings hold one system
// camera with one format, no vendor cameras and no ASCOM, so the contents do not depend on the
// machine. A test picks an entry in a combo box, checks what became visible or was filled, and
// then shoots. Settings come from a file in a temporary folder.
class TQuietListings : public TDeviceListings {
public:
    bool AscomChooserAvailable() override { return false; }
    TSysCamDevices ListSysCameras() override { return {{"USB Camera", "/dev/video0"}}; }
    TSysCamProbe ProbeSysCamera(const std::string&) override {
        TSysCamProbe p;
        p.Formats = {{1280, 720, "MJPG", 30, 0}};
        return p;
    }
    TNativeCamArray ListAsiCameras() override { return {}; }
    TNativeCamArray ListQhyCameras() override { return {}; }
};

} // namespace

TEST(DialogViewsGui, ConnectDialogShowsItsGroups) {
    App();
    zorvtest::TempDir dir;
    TQuietListings lists;
    TfrmConnect cam(nullptr, 0, lists, dir.file("a.cfg"));
    EXPECT_EQ(cam.windowTitle().toStdString(), "Connect camera");
    EXPECT_EQ(cam.cbInterface->count(), 6);
    // isVisibleTo asks whether the group would show if the dialog did, so it works before the
    // dialog is shown; isVisible would be false here.
    EXPECT_TRUE(cam.Groups[cgAlpaca]->isVisibleTo(&cam));
    EXPECT_FALSE(cam.Groups[cgIndi]->isVisibleTo(&cam));
    zorvtest::ShootDayNight(&cam, "dialogs", "connect-camera-alpaca");
    cam.cbInterface->setCurrentIndex(0); // the system camera: scanned once the dialog shows
    cam.show();
    // Runs the event loop briefly so that the scan started by showing the dialog can finish before
    // the counts are checked.
    QTest::qWait(10);
    EXPECT_EQ(cam.cbSys->count(), 1);
    // The automatic entry plus the one probed format.
    EXPECT_EQ(cam.cbSysFormat->count(), 2);
    EXPECT_FALSE(cam.btnSysSettings->isVisibleTo(&cam));
    cam.hide();
    zorvtest::ShootDayNight(&cam, "dialogs", "connect-camera-system");
    cam.cbInterface->setCurrentIndex(4);
    zorvtest::ShootDayNight(&cam, "dialogs", "connect-camera-indi");

    TfrmConnect wheel(nullptr, 2, lists, dir.file("a.cfg"));
    // Index 0 was the system camera in the camera dialog; each kind has its own entry list.
    wheel.cbInterface->setCurrentIndex(0); // the QHY wheel
    EXPECT_TRUE(wheel.Model.QhyWheelMode);
    // In this mode the camera box holds the filter names instead, so it must accept typed text.
    EXPECT_TRUE(wheel.cbNative->isEditable());
    EXPECT_EQ(wheel.cbNative->currentText().toStdString(), "L,R,G,B,Ha,OIII,SII");
    zorvtest::ShootDayNight(&wheel, "dialogs", "connect-wheel-qhy");
    TfrmConnect focuser(nullptr, 3, lists, dir.file("a.cfg"));
    focuser.cbInterface->setCurrentIndex(1); // ASCOM without the platform
    EXPECT_FALSE(focuser.btnChooser->isEnabled());
    EXPECT_EQ(focuser.cbAscom->itemText(0).toStdString(), "(ASCOM Platform is not installed)");
    zorvtest::ShootDayNight(&focuser, "dialogs", "connect-focuser-ascom");
    focuser.cbInterface->setCurrentIndex(3);
    zorvtest::ShootDayNight(&focuser, "dialogs", "connect-focuser-simulator");
}

TEST(DialogViewsGui, SettingsDialogPages) {
    App();
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("a.cfg"), "[Profile.Moon]\nx=1\n[Startup]\nProfile=Moon\n");
    TQuietListings lists;
    TSettingsValues v;
    v.CaptureFolder = "/data/captures";
    v.AstapPath = "/usr/bin/astap_cli";
    TfrmSettings s(nullptr, v, lists, dir.file("a.cfg"));
    // The profile named in [Startup] is preselected; it has its own [Profile.Moon] section in the
    // file.
    EXPECT_EQ(s.cbProfile->currentText().toStdString(), "Moon");
    for (int p = 0; p < 4; ++p) {
        s.Pages->SetActiveIndex(p);
        zorvtest::ShootDayNight(&s, "dialogs", "settings-page" + std::to_string(p));
    }
    s.cbProtocol->setCurrentIndex(0);
    // Qt emits activated only when a user picks an entry, not on setCurrentIndex, so the test
    // sends it by hand to run the dialog's handler.
    emit s.cbProtocol->activated(0);
    // The first protocol is ASCOM, which needs no server address, so that field is hidden.
    EXPECT_FALSE(s.edServer->isVisibleTo(&s));
    EXPECT_EQ(s.lblFindInfo->text().toStdString(), "(ASCOM Platform is not installed)");
}
