// The import dialog offscreen: its controls and items, the live preview, the silence of the
// model's own updates, Replace answered No, a file error shown by the slot, day and night
// screenshots and the GUI tour.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "../../../ui/UiSupport.h"
#include "RidAroImportFormUnit.h"
#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"

namespace {

// Drives the import dialog through its real widgets and checks what the user would see and what
// lands on disk. The form gets its prompts through TPrompts, which opens no window: it records
// each text behind a letter for its kind and answers questions with Yes, so a test can read the
// dialogue afterwards and choose the reply beforehand. One test goes from the defaults through
// detection and import to a refused and a failed replacement; the other draws the form in both
// themes and runs its tour entry.
struct TPrompts : TImportPrompts {
    std::vector<std::string> Said;
    bool Yes = false;
    void Warning(const std::string& T) override { Said.push_back("W:" + T); }
    void Error(const std::string& T) override { Said.push_back("E:" + T); }
    void Info(const std::string& T) override { Said.push_back("I:" + T); }
    bool AskYesNo(const std::string& T) override {
        Said.push_back("Q:" + T);
        return Yes;
    }
};

std::string ShotDir() {
    const std::string d = std::string(ZORV_BINARY_DIR) + "/tests/ridaro/model/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

const char* kList = "# bright stars\n"
                    "RAJ2000;DEJ2000;Vmag;B-V\n"
                    "deg;deg;mag;mag\n"
                    "----;----;----;----\n"
                    "101.2872;-16.7161;-1.46;0.00\n"
                    "95.9880;-52.6958;-0.72;0.15\n"
                    "213.9153;19.1825;-0.04;1.23\n";

} // namespace

TEST(RidAroImportFormGui, ControlsPreviewAndReplaceNo) {
    uitest::App();
    zorvtest::TempDir d;
    zorvtest::WriteFileBytes(d.file("bright.csv"), kList);
    // Declared before the forms that keep a pointer to it, so it is destroyed after them.
    TPrompts p;
    TRidAroImportForm f(nullptr, &p);
    // Sends the import into the temporary folder; it has to be set before the import button is
    // clicked.
    f.Model->CatalogFolder = d.file("cats/");
    EXPECT_EQ(f.size(), QSize(660, 560));
    EXPECT_EQ(f.windowTitle(), "Import of a star catalogue");
    EXPECT_EQ(f.cbSep->count(), 6);
    EXPECT_EQ(f.cbSep->itemText(2), "semicolon ;");
    EXPECT_EQ(f.cbSep->currentIndex(), 0);
    EXPECT_EQ(f.cbRaUnit->count(), 3);
    EXPECT_EQ(f.cbDecUnit->itemText(1), "d m s");
    EXPECT_EQ(
        std::vector<int>({f.seColRa->value(), f.seColDec->value(), f.seColMag->value(), f.seColBV->value()}),
        std::vector<int>({1, 2, 3, 0}));
    EXPECT_EQ(f.seSkip->maximum(), 1000);
    EXPECT_EQ(f.seColRa->maximum(), 500);
    EXPECT_DOUBLE_EQ(f.seMagLim->value(), 30);
    EXPECT_DOUBLE_EQ(f.seMagLim->minimum(), -2);
    EXPECT_TRUE(f.mmPreview->isReadOnly());
    EXPECT_EQ(f.lbResult->text(), "-");

    f.FileChosen(d.file("bright.csv"));
    EXPECT_EQ(f.edName->text(), "bright");
    // Seven lines are joined by six breaks; the final newline of the file adds no empty line.
    EXPECT_EQ(f.mmPreview->toPlainText().count('\n'), 6);
    EXPECT_EQ(f.seSkip->value(), 4);
    EXPECT_EQ(f.seColBV->value(), 4);
    EXPECT_EQ(f.cbSep->currentIndex(), 2);
    // The detection text survived the change events of its own control updates.
    EXPECT_TRUE(f.lbResult->text().startsWith("Columns detected from the header (line 2)."))
        << f.lbResult->text().toStdString();
    EXPECT_TRUE(p.Said.empty());

    // Column 4 holds B-V, so the first star's magnitude turns from -1.46 to 0.00, which shows that
    // the preview was parsed again.
    f.seColMag->setValue(4); // live preview
    EXPECT_EQ(f.lbResult->text().toStdString(),
              "First data line 5: RA 101.28720°  Dec -16.71610°  mag 0.00  B-V 0.00");
    // Put back before importing, or the colours would be written as magnitudes.
    f.seColMag->setValue(3);
    f.btImport->click();
    // The target did not exist yet, so the closing message is the only prompt and no question came
    // before it.
    ASSERT_EQ(p.Said.size(), 1u);
    EXPECT_EQ(p.Said[0].rfind("I:Imported 3 stars (0 lines not understood) into", 0), 0u) << p.Said[0];
    EXPECT_EQ(f.result(), QDialog::Accepted);
    const std::string target = d.file("cats/bright.zorvstars");
    const std::string before = zorvtest::ReadFileBytes(target);

    // A second dialog starts without the accepted result of the first. It shares the prompts,
    // whose answer is still No.
    TRidAroImportForm g(nullptr, &p);
    g.Model->CatalogFolder = d.file("cats/");
    g.FileChosen(d.file("bright.csv"));
    g.seMagLim->setValue(0);
    g.btImport->click();
    EXPECT_EQ(p.Said.back(), "Q:The catalogue " + target + " exists. Replace it?");
    EXPECT_EQ(zorvtest::ReadFileBytes(target), before);
    EXPECT_NE(g.result(), QDialog::Accepted);

    // A file error is caught in the slot and shown with its text; the dialog stays.
    std::filesystem::create_directories(d.file("cats/dir.zorvstars/x"));
    g.edName->setText("dir");
    // The target path exists, as a folder, so the question comes up again; only a Yes lets the
    // import go on to the write that fails.
    p.Yes = true;
    std::string shown;
    // Has to be set up before the click, because a modal box holds up the click until it is
    // closed.
    uitest::WhenModal([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) shown = box->text().toStdString();
        w->close();
    });
    g.btImport->click();
    EXPECT_NE(shown.find("cannot write"), std::string::npos) << shown;
    EXPECT_NE(g.result(), QDialog::Accepted);
    // The busy cursor must be gone after a failed import as well.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(RidAroImportFormGui, DayAndNightAndTour) {
    uitest::App();
    zorvtest::TempDir d;
    zorvtest::WriteFileBytes(d.file("bright.csv"), kList);
    TPrompts p;
    TRidAroImportForm f(nullptr, &p);
    f.FileChosen(d.file("bright.csv"));
    f.show();
    for (bool night : {false, true}) {
        // The scope lasts for one pass, and the theme is applied to the form again within it
        // before the picture is taken.
        uitest::NightScope scope(night);
        ApplyThemeToForm(&f);
        QTest::qWait(20);
        ASSERT_TRUE(f.grab().toImage().save(QString::fromStdString(
            ShotDir() + (night ? "/ridaro-import-night.png" : "/ridaro-import-day.png"))));
    }

    ClearTourDialogs();
    RegisterRidAroImportTour();
    const uitest::TTourResult r = uitest::RunTour(
        [](const auto& Tour) {
            // The assertion inside leaves only this lambda, so the outcome of the tour is checked
            // again from its result below.
            QWidget w;
            w.setObjectName("frmTourHost");
            w.resize(200, 100);
            w.show();
            ASSERT_TRUE(Tour(&w));
        },
        false);
    // Done ahead of the assertions, since a failing ASSERT leaves the test at once and the
    // registered dialog would stay behind.
    ClearTourDialogs();
    ASSERT_TRUE(r.Finished);
    EXPECT_NE(r.Log.find("RidAroImport"), std::string::npos) << r.Log;
    EXPECT_TRUE(r.Clean()) << r.Findings << r.Log;
}
