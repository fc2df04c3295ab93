#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "../RidAroFreePort.h"
#include "RidAroCmdLine.h"
#include "RidAroGuiApp.h"
#include "RidAroImportFormUnit.h"
#include "RidAroMainFormUnit.h"
#include "RidAroSkyCamera.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uTheme.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& File) {
    std::vector<std::string> out;
    std::ifstream in(File);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct TFormRig {
    zorvtest::TempDir Dir;
    uint16_t Port = FreeLoopbackPort();
    TFormRig() {
        App();
        ::setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1);
        zorvtest::WriteFileBytes(Dir.file("ZorvRidAro.cfg"), "[Server]\nBindAddress=127.0.0.1\n");
    }
    std::vector<std::string> Args() const { return {"--port", std::to_string(Port)}; }
};

} // namespace

TEST(RidAroFormGui, WindowServesAndTakesTheCommandChannel) {
    TFormRig rig;
    TRidAroForm form(SkyCameraFactory(), rig.Args());
    ASSERT_TRUE(form.Ctl().FListening);
    EXPECT_EQ(form.windowTitle().toStdString(), "ZorvRidAro - sky simulator");
    EXPECT_EQ(form.pcPages->PageCount(), 5);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.tmStatus->interval(), 500);
    EXPECT_TRUE(ProbeSimServer(rig.Port));

    form.hide();
    ASSERT_TRUE(SendSimCommand(rig.Port, "setup"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.isVisible(); }, 10000));

    // The preview's own exposure reaches the view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Ctl().FPictureWidth > 0; }, 30000))
        << form.Ctl().BuildStatusText();
    EXPECT_FALSE(form.Ctl().FFromClient);
    const fs::path shots = fs::path(ZORV_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(form.grab().save(QString::fromStdString((shots / "ZorvRidAro-day-preview.png").string())));

    // A spin edit applies and saves; the optics summary follows.
    auto* seSeeing = form.findChild<QDoubleSpinBox*>("seSeeing");
    ASSERT_NE(seSeeing, nullptr);
    seSeeing->setValue(4.0);
    EXPECT_DOUBLE_EQ(form.Ctl().FConfig.Seeing, 4.0);
    EXPECT_NE(zorvtest::ReadFileBytes(rig.Dir.file("ZorvRidAro.cfg")).find("Seeing=4\n"), std::string::npos);
    auto* lbOptics = form.findChild<QLabel*>("lbOptics");
    ASSERT_NE(lbOptics, nullptr);
    EXPECT_TRUE(lbOptics->text().contains(QStringLiteral("Seeing 4.0\"")));

    // Typing into the focal length applies only after the delay.
    auto* seFocal = form.findChild<QDoubleSpinBox*>("seFocal");
    seFocal->setFocus();
    form.activateWindow();
    if (seFocal->hasFocus()) {
        seFocal->setValue(1250);
        EXPECT_DOUBLE_EQ(form.Ctl().FConfig.FocalMm, 575.0);
        EXPECT_TRUE(form.tmFocal->isActive());
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.Ctl().FConfig.FocalMm == 1250.0; }, 5000));
    }
}

TEST(RidAroFormGui, TourVisitsTheFivePagesWithACleanAuditAndAScreenshot) {
    TFormRig rig;
    const std::string log = rig.Dir.file("tour.log"), findings = rig.Dir.file("findings.txt");
    ::setenv("ZORV_GUI_TOUR", log.c_str(), 1);
    ::setenv("ZORV_LAYOUT_AUDIT", findings.c_str(), 1);
    ::setenv("ZORV_GUI_TOUR_MS", "20", 1);
    auto form = std::make_unique<TRidAroForm>(SkyCameraFactory(), rig.Args());
    ::unsetenv("ZORV_GUI_TOUR");
    ::unsetenv("ZORV_LAYOUT_AUDIT");
    ::unsetenv("ZORV_GUI_TOUR_MS");
    auto* tour = form->findChild<TGuiTour*>();
    ASSERT_NE(tour, nullptr);
    bool done = false;
    tour->OnFinished = [&] { done = true; };
    const fs::path shots = fs::path(ZORV_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    // The pages once more, each laid out with its texts, for a look: the Camera page is the
    // program's picture.
    form->show();
    bool shot = false;
    for (int page = 0; page < form->pcPages->PageCount(); ++page) {
        form->pcPages->SetActiveIndex(page);
        form->Ctl().StatusTick();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
        const std::string name =
            page == 2 ? "ZorvRidAro-day.png" : fmt::format("ZorvRidAro-day-page{}.png", page);
        const bool saved = form->grab().save(QString::fromStdString((shots / name).string()));
        if (page == 2) shot = saved;
    }
    EXPECT_TRUE(shot);
    std::vector<std::string> pages;
    for (const std::string& l : Lines(log))
        if (l.find("/pcPages:") != std::string::npos) pages.push_back(l.substr(l.find("/pcPages:") + 9));
    EXPECT_EQ(pages, (std::vector<std::string>{"Mount", "Focuser / wheel", "Camera", "Sky", "Server"}));
    const std::vector<std::string> f = Lines(findings);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), "0 finding(s)") << [&] {
        std::string all;
        for (const std::string& l : f)
            all += l + "\n";
        return all;
    }();
}

// The help button opens the user guide that the build made, with the desktop's viewer.
TEST(RidAroFormGui, HelpButtonOpensTheBuiltGuide) {
    TFormRig rig;
    TRidAroForm form(SkyCameraFactory(), rig.Args());
    const std::string help = ZORV_BINARY_DIR "/programs/Help/";
    ASSERT_TRUE(fs::exists(help + "ZorvRidAro-UserGuide.pdf")) << "the build writes the guide";
    form.HelpFolder = [&] { return help; };
    std::vector<std::string> opened;
    form.OpenDocument = [&](const std::string& Path) {
        opened.push_back(Path);
        return true;
    };
    auto* btHelp = form.findChild<TFlatButton*>("btHelp");
    ASSERT_NE(btHelp, nullptr);
    QTest::mouseClick(btHelp, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], help + "ZorvRidAro-UserGuide.pdf");

    // A window in German, Czech or Spanish opens the guide the build wrote in that language.
    for (const char* lang : {"de", "cs", "es"}) {
        SetLanguage(lang);
        QTest::mouseClick(btHelp, Qt::LeftButton);
        SetLanguage("en");
        EXPECT_EQ(opened.back(), help + "ZorvRidAro-UserGuide-" + lang + ".pdf");
    }
}

namespace {

// The strongest brightness difference between the caption area of a check box and the
// background beside its box: what makes the caption readable.
int CaptionContrast(QWidget& W) {
    const QImage img = W.grab().toImage();
    const QColor back = img.pixelColor(img.width() - 2, img.height() / 2);
    int best = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = img.height() + 4; x < img.width(); ++x)
            best = std::max(best, std::abs(qGray(img.pixel(x, y)) - qGray(back.rgb())));
    return best;
}

} // namespace

// The two check boxes under the preview read on the window's colours by day and by night, not
// on the view's black.
TEST(RidAroFormGui, ViewBarCaptionsAreReadable) {
    for (const bool night : {false, true}) {
        TFormRig rig;
        SetNightMode(night);
        ApplyApplicationPalette();
        {
            TRidAroForm form(SkyCameraFactory(), rig.Args());
            form.show();
            for (int i = 0; i < 5; ++i)
                QApplication::processEvents();
            for (const char* name : {"cbViewPreview", "cbViewCross"}) {
                QWidget* w = form.findChild<QWidget*>(name);
                ASSERT_NE(w, nullptr) << name;
                EXPECT_GT(CaptionContrast(*w), 80)
                    << w->objectName().toStdString() << (night ? " night" : " day");
                const QColor back = w->grab().toImage().pixelColor(w->width() - 2, w->height() / 2);
                EXPECT_NE(back, QColor(Qt::black)) << "the caption sits on the view's black";
            }
            const std::string name = night ? "ZorvRidAro-night-viewbar.png" : "ZorvRidAro-day-viewbar.png";
            const fs::path shots = fs::path(ZORV_BINARY_DIR) / "screenshots";
            fs::create_directories(shots);
            form.grab().save(QString::fromStdString((shots / name).string()));
        }
        SetNightMode(false);
        ApplyApplicationPalette();
    }
}

// The Sky page offers the import of a star list: its button opens the import dialog.
TEST(RidAroFormGui, SkyPageOpensTheImportDialog) {
    TFormRig rig;
    TRidAroForm form(SkyCameraFactory(), rig.Args());
    form.show();
    form.pcPages->SetActiveIndex(3);
    auto* button = form.findChild<TFlatButton*>("btImport");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->Caption(), "Import a catalogue...");
    std::string seen;
    QTimer::singleShot(300, [&] {
        if (QWidget* m = QApplication::activeModalWidget()) {
            seen = m->windowTitle().toStdString();
            m->close();
        }
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 10000));
    EXPECT_EQ(seen, "Import of a star catalogue");
}

// The import dialog as the Sky page opens it: it is painted, Enter in its file field loads the
// preview and opens no file chooser, xplanet's Bright Star Catalogue is imported with the columns
// set by hand and becomes the catalogue in use, and the dialog opens again after it was closed
// by Escape.
TEST(RidAroFormGui, ImportDialogPaintsImportsTheBrightStarsAndOpensAgain) {
    const char* bsc = "/usr/share/xplanet/stars/BSC";
    ZORV_REQUIRE_PROGRAM(bsc);
    TFormRig rig;
    TRidAroForm form(SkyCameraFactory(), rig.Args());
    form.show();
    form.pcPages->SetActiveIndex(3);
    auto* button = form.findChild<TFlatButton*>("btImport");
    ASSERT_NE(button, nullptr);
    int dialogs = 0, choosers = 0, dark = -1;
    std::string told, preview;
    enum { sImport, sEscape, sClose } step = sImport;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(m)) {
            told = box->text().toStdString();
            box->accept();
            return;
        }
        auto* d = qobject_cast<TRidAroImportForm*>(m);
        if (!d || d->property("seen").toBool()) return;
        d->setProperty("seen", true);
        ++dialogs;
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
        // Painted: most of the dialog is its light background, not black.
        const QImage img = d->grab().toImage();
        int black = 0;
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4)
                black += qGray(img.pixel(x, y)) < 40;
        dark = black * 100 / std::max(1, (img.height() / 4) * (img.width() / 4));
        if (step == sImport) {
            d->edFile->setFocus();
            d->edFile->setText(QString::fromLatin1(bsc));
            // A file chooser that Enter opened would run its own loop inside the key press: a
            // timer of its own finds it there.
            QTimer::singleShot(300, [&] {
                QWidget* top = QApplication::activeModalWidget();
                if (top && !qobject_cast<TRidAroImportForm*>(top) && !qobject_cast<QMessageBox*>(top)) {
                    ++choosers;
                    if (auto* other = qobject_cast<QDialog*>(top)) other->reject();
                }
            });
            QTest::keyClick(d->edFile, Qt::Key_Return);
            preview = d->mmPreview->toPlainText().toStdString();
            d->cbSep->setCurrentIndex(5); // spaces
            d->seColRa->setValue(2);
            d->cbRaUnit->setCurrentIndex(1); // hours
            d->seColDec->setValue(1);
            d->cbDecUnit->setCurrentIndex(0);
            d->seColMag->setValue(3);
            d->edName->setText(QStringLiteral("bsc"));
            QMetaObject::invokeMethod(d->btImport, "click", Qt::QueuedConnection);
            step = sEscape;
        } else if (step == sEscape) {
            QTest::keyClick(d, Qt::Key_Escape);
            step = sClose;
        } else {
            d->reject();
        }
    });
    watch.start();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(dialogs, 1);
    EXPECT_LT(dark, 50) << "the dialog is black";
    EXPECT_EQ(choosers, 0) << "Enter in the file field opened the file chooser";
    EXPECT_NE(preview.find("Bright Star Catalogue"), std::string::npos);
    EXPECT_EQ(told.rfind("Imported 9096 stars", 0), 0u) << told;
    EXPECT_EQ(form.Ctl().FConfig.StarCatalog, 2);
    EXPECT_NE(form.Ctl().FConfig.OwnCatalog.find("bsc.zorvstars"), std::string::npos);
    QTest::mouseClick(button, Qt::LeftButton); // closed by Escape
    QTest::mouseClick(button, Qt::LeftButton); // and opened once more
    EXPECT_EQ(dialogs, 3);
}
