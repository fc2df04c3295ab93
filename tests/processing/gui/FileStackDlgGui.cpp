// The stack-from-files window offscreen: each kind's caption, options and grid columns, files
// added through the open dialog and loaded by the real job into the grid, the tick column (a dark
// frame among them cannot be ticked), the dialog's own dark, Close that only hides and keeps the
// settings, and the day and night look with a loaded list.
#include <gtest/gtest.h>

#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../ui/UiSupport.h"
#include "TestSupport.h"
#include "uFileStackDlg.h"
#include "uFitsWriter.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uTheme.h"

namespace fs = std::filesystem;

namespace {

// A small FITS file with stars enough to be measured, a filter and an optional image type.
void WriteSmall(const std::string& Name, const std::string& Filter, const std::string& Type = "") {
    TQXFrame f;
    f.SetSize(64, 48, 1);
    // The pattern is fixed and stays within 1000 to 1022: the first pixels are 1000, 1007 and
    // 1014. Every run therefore writes the same image.
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = uint16_t(1000 + (i * 7919) % 23);
    f.Exposure = 30;
    f.DateObs = 46000.5;
    TFitsMeta meta;
    meta.Filter = Filter;
    meta.ImageType = Type;
    WriteFitsFrame(Name, f, meta);
}

// Drives the dialog's job by calling PollJob from the test's own thread until it ends, for at most
// 12000 rounds of 5 ms, about a minute. The second check saves a sleep once the job is done. A
// failed ASSERT leaves only this function, so the calling test goes on.
void WaitIdle(TFileStackDlg& D) {
    for (int i = 0; i < 12000 && D.Model().JobRunning(); ++i) {
        D.PollJob();
        if (D.Model().JobRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(D.Model().JobRunning());
}

// mkpath also creates missing parent folders and accepts one that is already there.
std::string ShotDir() {
    const std::string d = std::string(ZORV_BINARY_DIR) + "/tests/processing/gui/screenshots";
    QDir().mkpath(QString::fromStdString(d));
    return d;
}

// A cell without an item reads as empty, so a wrong grid fails a comparison instead of crashing
// the test.
std::string Cell(const TFileStackDlg& D, int R, int C) {
    const QTableWidgetItem* it = D.sgFiles->item(R, C);
    return it ? it->text().toStdString() : std::string();
}

// Three frames in a folder R and a dark, added through the (replaced) open dialog and loaded.
struct Rig {
    // Dir is declared before Dlg and so is destroyed after it: the files outlive the dialog that
    // works on them.
    zorvtest::TempDir Dir;
    std::unique_ptr<TFileStackDlg> Dlg;
    // Chosen is what the replaced open dialog returns, set by a test before it clicks a button.
    // Asked keeps the title of the latest request.
    std::vector<std::string> Chosen;
    std::string Asked;

    // The application object has to exist before any Qt widget is built, so App() comes first. An
    // empty Ini is passed on as it is; a test that checks saved settings gives a file of its own.
    explicit Rig(int32_t Kind, const std::string& Ini = "") {
        uitest::App();
        fs::create_directories(Dir.path() / "R");
        for (int i = 1; i <= 3; ++i)
            WriteSmall(Dir.file("R/frame" + std::to_string(i) + ".fits"), "Red");
        WriteSmall(Dir.file("R/dark_001.fits"), "", "Dark Frame");
        Dlg = std::make_unique<TFileStackDlg>(nullptr, Kind, Ini);
        // The lambda holds this, so a Rig must stay where it was built.
        Dlg->ChooseFiles = [this](const std::string& Title, const std::string&, const std::string&) {
            Asked = Title;
            return Chosen;
        };
    }

    void AddAll() {
        // The dark goes last, which puts it in row 3 of the grid, below the three usable frames.
        Chosen = {Dir.file("R/frame1.fits"), Dir.file("R/frame2.fits"), Dir.file("R/frame3.fits"),
                  Dir.file("R/dark_001.fits")};
        Dlg->btnAddFiles->Click();
        WaitIdle(*Dlg);
    }
};

} // namespace

TEST(FileStackDlgGui, KindsCaptionsOptionsAndColumns) {
    struct Case {
        int32_t Kind;
        const char* Name;
        const char* Caption;
        const char* Column2;
        bool Seq, Planet;
    };
    const Case cases[] = {
        {0, "FileStackDlg", "Stack from files (color from filters L, R, G, B)", "Filter", true, false},
        {1, "MonoStackDlg", "Mono stack from files (all frames into one stack)", "Filter", false, false},
        {2, "PlanetStackDlg", "Planetary stack from files (images and video)", "Format", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        Rig r(c.Kind);
        TFileStackDlg& d = *r.Dlg;
        // Qt reports a child of a hidden window as not visible, so the check of chkSeq needs the
        // window shown.
        d.show();
        EXPECT_EQ(d.objectName().toStdString(), c.Name);
        EXPECT_EQ(d.windowTitle().toStdString(), c.Caption);
        EXPECT_FALSE(d.isModal());
        EXPECT_EQ(d.sgFiles->columnCount(), 10);
        EXPECT_EQ(d.sgFiles->horizontalHeaderItem(2)->text().toStdString(), c.Column2);
        EXPECT_EQ(d.sgFiles->isColumnHidden(6), c.Planet);
        EXPECT_EQ(d.chkSeq->isVisible(), c.Seq);
        // The keep percentage exists only in the planetary window and is a null pointer in the
        // other two. It may be used only behind the c.Planet test below.
        EXPECT_EQ(d.seKeepPct != nullptr, c.Planet);
        EXPECT_EQ(d.lblSummary->text().toStdString(),
                  "The list is empty – add files or a folder with frames.");
        EXPECT_EQ(d.lblState->text().toStdString(),
                  "Alignment and color balance are taken from the Live stack section and the histogram.");
        EXPECT_EQ(d.btnStack->Caption(), "▶ Stack");
        EXPECT_EQ(d.edDark->placeholderText().toStdString(),
                  "not set – the dark from the Calibration section is used, if enabled");
        // The field holds a sentence, not an empty text, while no dark is set. Code that reads it
        // must not take that text for a path.
        EXPECT_EQ(d.edDark->text().toStdString(), "(not set – the Calibration section applies, if enabled)");
        // Nothing to stack, remove or clear in an empty list; Close always.
        EXPECT_TRUE(d.btnAddFiles->isEnabled() && d.btnClose->isEnabled());
        EXPECT_FALSE(d.btnStack->isEnabled() || d.btnRemove->isEnabled() || d.btnStop->isEnabled() ||
                     d.btnDarkClear->isEnabled());
        // The grid stands above the calibration rows, the buttons at the bottom below the progress.
        EXPECT_LT(d.sgFiles->geometry().bottom(), d.edDark->y());
        EXPECT_LT(d.pbRun->geometry().bottom(), d.btnStack->y());
        if (c.Planet) {
            EXPECT_EQ(d.seKeepPct->value(), 30);
            EXPECT_EQ(d.seAPSize->singleStep(), 8);
            // The size of the alignment points can be edited only after AP is ticked, and the
            // click must reach the model too.
            EXPECT_FALSE(d.seAPSize->isEnabled());
            d.chkAP->Click();
            EXPECT_TRUE(d.seAPSize->isEnabled());
            EXPECT_TRUE(d.Model().AP());
        }
    }
}

TEST(FileStackDlgGui, LoadedFilesTicksAndDark) {
    Rig r(0);
    TFileStackDlg& d = *r.Dlg;
    d.show();
    r.AddAll();
    EXPECT_EQ(r.Asked, "Frames with filters L, R, G, B");
    ASSERT_EQ(d.sgFiles->rowCount(), 4);
    EXPECT_EQ(Cell(d, 0, 1), "R/frame1.fits");
    EXPECT_EQ(Cell(d, 0, 3), "30 s");
    EXPECT_EQ(Cell(d, 0, 7), "64 × 48");
    EXPECT_EQ(d.lblState->text().toStdString(), "4 files loaded.");
    EXPECT_EQ(d.pbRun->value(), 0);
    const int dark = 3;
    // Column 8 must tell something about the dark, while column 0 holds the tick as the text "1"
    // or "0".
    ASSERT_FALSE(Cell(d, dark, 8).empty());
    EXPECT_EQ(Cell(d, dark, 0), "0");

    // A click on a box toggles a usable row; the dark's box stays unticked.
    const int before = d.Model().Infos()[0].Use;
    auto clickBox = [&](int Row) {
        // visualItemRect gives viewport coordinates, so the click goes to the viewport. Sent to
        // the table itself, it would be off by the header.
        const QRect cell = d.sgFiles->visualItemRect(d.sgFiles->item(Row, 0));
        QTest::mouseClick(d.sgFiles->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    };
    clickBox(0);
    EXPECT_NE(int(d.Model().Infos()[0].Use), before);
    EXPECT_EQ(Cell(d, 0, 0), d.Model().Infos()[0].Use ? "1" : "0");
    clickBox(dark);
    EXPECT_FALSE(d.Model().Infos()[dark].Use);
    EXPECT_EQ(Cell(d, dark, 0), "0");
    // This clears all ticks, so that Space below starts from a known state. With nothing ticked
    // there is nothing to stack.
    d.btnCheckNone->Click();
    EXPECT_FALSE(d.btnStack->isEnabled());
    // Space over the selected rows ticks the usable ones.
    d.sgFiles->setFocus();
    d.sgFiles->selectAll();
    QTest::keyClick(d.sgFiles, Qt::Key_Space);
    EXPECT_TRUE(d.Model().Infos()[0].Use && d.Model().Infos()[2].Use);
    EXPECT_FALSE(d.Model().Infos()[dark].Use);

    // The dark button goes through the same replaced dialog, so Chosen has to be set anew and
    // Asked now holds another title. A single file is shown by its full path.
    r.Chosen = {r.Dir.file("R/dark_001.fits")};
    d.btnDark->Click();
    EXPECT_EQ(r.Asked, "Dark: master dark, or several dark frames to average");
    EXPECT_EQ(d.edDark->text().toStdString(), r.Dir.file("R/dark_001.fits"));
    EXPECT_TRUE(d.btnDarkClear->isEnabled());
    d.btnDarkClear->Click();
    EXPECT_TRUE(d.Model().Darks().empty());

    // Delete removes the selected rows.
    d.sgFiles->clearSelection();
    d.sgFiles->selectRow(1);
    QTest::keyClick(d.sgFiles, Qt::Key_Delete);
    // Row 1 was frame2, so frame3 moves up from row 2 to take its place.
    EXPECT_EQ(d.sgFiles->rowCount(), 3);
    EXPECT_EQ(Cell(d, 1, 1), "R/frame3.fits");
}

TEST(FileStackDlgGui, CloseOnlyHidesAndKeepsTheSettings) {
    // The settings folder is declared outside the inner block, so it outlives the first dialog and
    // the second one can read the same file.
    zorvtest::TempDir cfg;
    const std::string ini = cfg.file("ZorvCapture.cfg");
    {
        Rig r(2, ini);
        TFileStackDlg& d = *r.Dlg;
        d.show();
        d.seKeepPct->setValue(55);
        r.Chosen = {r.Dir.file("R/dark_001.fits")};
        // The flat button takes whatever file the replaced dialog returns; the dark serves here,
        // as only the stored path is checked.
        d.btnFlat->Click();
        d.btnClose->Click();
        EXPECT_FALSE(d.isVisible());
        // The file is read while the first dialog still exists, so the values must be on disk by
        // the time Close returns, not only after the destructor.
        TQxIniFile read(ini);
        EXPECT_EQ(read.ReadInteger("PlanetStack", "KeepPct", 0), 55);
        EXPECT_EQ(read.ReadString("PlanetStack", "Flat", ""), r.Dir.file("R/dark_001.fits"));
        // The same object can be shown again, and Escape must hide it just as Close does.
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_FALSE(d.isVisible());
    }
    // A new dialog of the same kind has only the file to learn the values from. A flat text that
    // no longer starts with "(not set" means the path was restored.
    TFileStackDlg again(nullptr, 2, ini);
    EXPECT_EQ(again.seKeepPct->value(), 55);
    EXPECT_FALSE(again.edFlat->text().startsWith("(not set"));
}

TEST(FileStackDlgGui, DayAndNightScreenshots) {
    for (bool night : {false, true}) {
        // The scope is built before the Rig and ends after it, so the dialog lives wholly within
        // one look.
        uitest::NightScope scope(night);
        Rig r(0);
        TFileStackDlg& d = *r.Dlg;
        r.AddAll();
        d.sgFiles->selectRow(1);
        ApplyThemeToForm(&d);
        d.show();
        d.PollJob();
        // Gives Qt time to handle waiting paint and layout events before the window is grabbed.
        QTest::qWait(20);
        const QImage img = d.grab().toImage();
        ASSERT_TRUE(img.save(
            QString::fromStdString(ShotDir() + (night ? "/filestack-night.png" : "/filestack-day.png"))));
        // At night a single pixel that is not red fails the test, selected row and progress bar
        // included. The day image must have some, which also shows that the count does find them.
        if (night)
            EXPECT_EQ(uitest::NonRedPixels(img), 0);
        else
            EXPECT_GT(uitest::NonRedPixels(img), 0);
    }
}
