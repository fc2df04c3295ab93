// The message and input dialogs by day and night, and the night file browser.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "TestSupport.h"
#include "UiSupport.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uUIHelpers.h"

using uitest::App;
using uitest::WhenModal;

namespace {

// Shows a night message dialog, looks at it, then presses Key.
int NightAnswer(TMsgDlgButtons Buttons, int Key, std::vector<std::string>* Captions = nullptr,
                const std::string& Text = "Really?") {
    // The handler is set up before the dialog is opened, because FlatMessageDlg returns only when
    // it has been answered. Key and the Captions pointer are copied; the vector itself stays with
    // the caller.
    WhenModal([=](QWidget* w) {
        if (Captions != nullptr) {
            std::vector<TFlatButton*> bs;
            for (TFlatButton* b : w->findChildren<TFlatButton*>())
                bs.push_back(b);
            // findChildren does not promise the order on screen, so the buttons are sorted by x to
            // read the captions from left to right.
            std::sort(bs.begin(), bs.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
            for (TFlatButton* b : bs)
                Captions->push_back(b->Caption());
        }
        // The key goes to the widget with the focus, where a real key press would arrive, and to
        // the window itself if nothing has the focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key(Key));
    });
    return FlatMessageDlg("Question", Text, mtConfirmation, Buttons);
}

} // namespace

TEST(FlatMessageDlgGui, NightButtonsEnterAndEsc) {
    App();
    uitest::NightScope night(true);
    std::vector<std::string> captions;
    // The buttons are a set of bits, so the order they are written in does not matter: they appear
    // as Yes, OK, Cancel. Return answers with the first of them.
    EXPECT_EQ(NightAnswer(mbCancel | mbOK | mbYes, Qt::Key_Return, &captions), mrYes);
    EXPECT_EQ(captions, (std::vector<std::string>{"Yes", "OK", "Cancel"}));
    EXPECT_EQ(NightAnswer(mbCancel | mbOK | mbYes, Qt::Key_Escape), mrCancel);
    // Esc answers Cancel in a Yes/No/Cancel question, as the day dialog does.
    EXPECT_EQ(NightAnswer(mbYes | mbNo | mbCancel, Qt::Key_Escape), mrCancel);
    // Without Cancel, Esc falls back to No, and with a single button it gives that button's
    // answer, so the dialog can always be left by Esc.
    EXPECT_EQ(NightAnswer(mbYes | mbNo, Qt::Key_Escape), mrNo);
    EXPECT_EQ(NightAnswer(mbYes, Qt::Key_Escape), mrYes);
    captions.clear();
    // An empty set would leave a dialog without a way out, so it gets an OK button.
    EXPECT_EQ(NightAnswer(0, Qt::Key_Return, &captions), mrOK);
    EXPECT_EQ(captions, (std::vector<std::string>{"OK"}));
}

TEST(FlatMessageDlgGui, NightGeometryAndColours) {
    App();
    uitest::NightScope night(true);
    // The count starts at -1, so a handler that never ran fails the test instead of looking like a
    // picture without wrong pixels.
    int labelWidth = 0, formWidth = 0, rowWidth = 0, nonRed = -1;
    WhenModal([&](QWidget* w) {
        labelWidth = w->findChild<QLabel*>(QStringLiteral("lblMessage"))->width();
        formWidth = w->width();
        nonRed = uitest::NonRedPixels(w->grab().toImage());
        QTest::keyClick(w, Qt::Key_Escape);
    });
    // The text is so short that the minimum text width of Scale(160) decides. At a scale of 1 the
    // form is 56 + 160 + 20 = 236 wide and the label 164.
    FlatMessageDlg("Error", "No", mtError, mbOK);
    EXPECT_EQ(labelWidth, Scale(160) + Scale(4));
    EXPECT_EQ(formWidth, Scale(56) + Scale(160) + Scale(20));
    EXPECT_EQ(nonRed, 0);
    WhenModal([&](QWidget* w) {
        formWidth = w->width();
        // The left bound starts very high and the right one at 0, so the first button replaces
        // both.
        int left = 1 << 30, right = 0;
        for (TFlatButton* b : w->findChildren<TFlatButton*>()) {
            left = std::min(left, b->x());
            right = std::max(right, b->x() + b->width());
        }
        rowWidth = right - left;
        QTest::keyClick(w, Qt::Key_Escape);
    });
    // Twelve bits without mbHelp leave eleven buttons, and with such a short text their row
    // decides the width. At a scale of 1 the form is 11 * 96 + 24 = 1080 wide, and the row 11 * 88
    // + 10 * 8 = 1048, since eleven buttons have ten gaps.
    FlatMessageDlg("All", "x", mtCustom, 0xFFF & ~mbHelp);
    EXPECT_EQ(formWidth, 11 * (Scale(88) + Scale(8)) + Scale(24));
    EXPECT_EQ(rowWidth, 11 * Scale(88) + 10 * Scale(8));
}

TEST(FlatMessageDlgGui, DayDialogAnswersWhatTheSystemDialogAnswers) {
    App();
    WhenModal([](QWidget* w) {
        // By day the question is shown by QMessageBox, so its standard buttons have to be
        // translated back to the mr values that callers compare with.
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::No)->click();
    });
    EXPECT_EQ(FlatMessageDlg("Day", "Overwrite?", mtConfirmation, mbYes | mbNo), mrNo);
    WhenModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
    EXPECT_EQ(FlatMessageDlg("Day", "Overwrite?", mtConfirmation, mbYes | mbNo | mbCancel), mrCancel);
}

TEST(FlatDialogHelperGui, EnterInOpenDropDownDoesNotClose) {
    App();
    QDialog d;
    d.resize(300, 200);
    auto* combo = new QComboBox(&d);
    combo->addItems({"a", "b"});
    auto* ok = new TFlatButton(&d, "OK");
    ok->move(100, 150);
    // The helper presses the button marked Default on Return, and that button's ModalResult
    // becomes the dialog's result.
    ok->Default = true;
    ok->ModalResult = mrOK;
    AttachDialogHelper(&d);
    d.show();
    combo->setFocus();
    combo->showPopup();
    auto* helper = d.findChild<TFlatDialogHelper*>();
    ASSERT_NE(helper, nullptr);
    // While the list is open, Return belongs to the combo box. The helper returns false to leave
    // the key to it; taking it would close the dialog in the middle of a choice.
    EXPECT_FALSE(helper->FormKeyDown(Qt::Key_Return, Qt::NoModifier));
    EXPECT_TRUE(d.isVisible());
    combo->hidePopup();
    // With the list closed, the same key is taken and presses OK. With Shift held it is not
    // treated as the key of the default button.
    EXPECT_TRUE(helper->FormKeyDown(Qt::Key_Return, Qt::NoModifier));
    EXPECT_EQ(d.result(), mrOK);
    EXPECT_FALSE(helper->FormKeyDown(Qt::Key_Return, Qt::ShiftModifier));
}

TEST(FlatInputQueryGui, CancelKeepsTheValueOkReturnsTheEdit) {
    App();
    std::string value = "M31";
    WhenModal([](QWidget* w) {
        auto* e = w->findChild<QLineEdit*>();
        // The edit is changed in both runs, so the first one shows that the caller's string is
        // written only after OK and not while typing.
        e->setText("M42");
        QTest::keyClick(e, Qt::Key_Escape);
    });
    EXPECT_FALSE(FlatInputQuery("Target", "Object name:", value));
    EXPECT_EQ(value, "M31");
    WhenModal([](QWidget* w) {
        auto* e = w->findChild<QLineEdit*>();
        e->setText("M42");
        QTest::keyClick(e, Qt::Key_Return);
    });
    EXPECT_TRUE(FlatInputQuery("Target", "Object name:", value));
    EXPECT_EQ(value, "M42");
}

namespace {

struct Folder {
    zorvtest::TempDir tmp;
    Folder() {
        // This makes both levels at once. The files are chosen for the listing rules: upper and
        // lower case, a type outside the FITS filter and a hidden name.
        std::filesystem::create_directories(tmp.path() / "sub" / "inner");
        zorvtest::WriteFileBytes(tmp.file("a.fits"), "x");
        zorvtest::WriteFileBytes(tmp.file("B.FIT"), "x");
        zorvtest::WriteFileBytes(tmp.file("c.png"), "x");
        zorvtest::WriteFileBytes(tmp.file(".hidden.fits"), "x");
    }
    std::string dir() const { return tmp.path().string(); }
};

// Gives the names in the order of the listing, folder rows included, so that a test can compare
// content and order at once.
std::vector<std::string> Rows(TNightDlg& d) {
    std::vector<std::string> r;
    for (const TDirEntry& e : d.Entries)
        r.push_back(e.Name);
    return r;
}

} // namespace

TEST(NightFileDialogGui, FiltersListingAndTypeIndex) {
    App();
    uitest::NightScope night(true);
    Folder f;
    TFlatOpenDialog dlg;
    dlg.Filter = "FITS files|*.fits;*.fit|All files|*.*";
    // The filter index counts from 1, so 3 is one too many for two filters. It becomes the last
    // one, which is row 1 of the box; on return row 0 is reported as 1.
    dlg.FilterIndex = 3;
    dlg.InitialDir = f.dir() + "/missing/deeper";
    TNightDlg d(dlg, TNightDlg::dkOpen, nullptr);
    WhenModal([&](QWidget*) {
        EXPECT_EQ(d.CurrentDir, f.dir() + "/");  // the nearest existing folder
        EXPECT_EQ(d.TypeBox->currentIndex(), 1); // index clamped to the last type
        // The parent row comes first, then folders, then files sorted without regard to case, so
        // B.FIT stands between a.fits and c.png. The hidden file is left out even under *.*.
        EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub", "a.fits", "B.FIT", "c.png"}));
        d.TypeBox->setCurrentIndex(0);
        // The list is filled again under the new filter. B.FIT stays although the pattern is in
        // lower case, so matching ignores case too.
        d.FillList();
        EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub", "a.fits", "B.FIT"}));
        // The parent row has no size to show. Entries[2] is a.fits, which holds a single byte.
        EXPECT_EQ(d.RightText(d.Entries[0]), "");
        EXPECT_NE(d.RightText(d.Entries[2]).find("1 B     "), std::string::npos);
        // List rows and Entries share their index: row 3 is B.FIT, and selecting it copies the
        // name into the edit.
        d.List->setCurrentRow(3);
        EXPECT_EQ(d.NameEdit->text(), QStringLiteral("B.FIT"));
        d.OKButton->Click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(dlg.FileName, f.dir() + "/B.FIT");
    EXPECT_EQ(dlg.FilterIndex, 1);
    // LastDir is kept without the closing slash that CurrentDir carries.
    EXPECT_EQ(LastDir, f.dir());
}

// FIFOs, sockets and dangling links are no files to open: a FIFO named like an image would
// block the reader, so the listing leaves them out and typing the name is refused.
TEST(NightFileDialogGui, ListsOnlyFoldersAndRegularFiles) {
    App();
    uitest::NightScope night(true);
    Folder f;
    // The pipe and the socket get names ending in .fits, so only their file type can keep them out
    // of the listing.
    ASSERT_EQ(::mkfifo((f.dir() + "/capture.fits").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and the struct was zeroed, so the path always
    // ends in a zero. bind() then creates the socket file in the folder.
    std::strncpy(a.sun_path, (f.dir() + "/guide.fits").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Links are judged by what they lead to: linkdir is sorted among the folders and link.fits
    // among the files, while the one with no target is dropped.
    std::filesystem::create_symlink(f.dir() + "/a.fits", f.dir() + "/link.fits");
    std::filesystem::create_symlink(f.dir() + "/sub", f.dir() + "/linkdir");
    std::filesystem::create_symlink(f.dir() + "/gone.fits", f.dir() + "/dangling.fits");
    TFlatOpenDialog dlg;
    dlg.InitialDir = f.dir();
    TNightDlg d(dlg, TNightDlg::dkOpen, nullptr);
    std::string warning;
    WhenModal([&](QWidget*) {
        EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "linkdir", "sub", "a.fits", "B.FIT", "c.png",
                                                     "link.fits"}));
        d.NameEdit->setText("capture.fits");
        d.NameEdit->setFocus();
        // AcceptSelection shows its warning in a modal loop and returns only after the answer, so
        // the second handler must be waiting beforehand. The file dialog's own form is passed
        // along because it is modal itself at this moment.
        WhenModal(
            [&](QWidget* q) {
                warning = StdStr(q->findChild<QLabel*>(QStringLiteral("lblMessage"))->text());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            },
            d.Form);
        EXPECT_FALSE(d.AcceptSelection());
        // A refused name leaves the file dialog open, so the test has to close it or Execute would
        // never return.
        d.Form->done(mrCancel);
    });
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(warning, "\"" + f.dir() + "/capture.fits\" is not a regular file");
    ::close(sock);
}

TEST(NightFileDialogGui, SaveAddsDefaultExtAndTypedFolderOpensIt) {
    App();
    uitest::NightScope night(true);
    Folder f;
    TFlatSaveDialog dlg;
    // The extension is given with its dot, and the result must be frame.png with a single one.
    dlg.DefaultExt = ".png";
    dlg.InitialDir = f.dir();
    TNightDlg d(dlg, TNightDlg::dkSave, nullptr);
    WhenModal([&](QWidget*) {
        d.NameEdit->setText("sub");
        d.NameEdit->setFocus();
        EXPECT_FALSE(d.AcceptSelection()); // a folder name opens the folder
        EXPECT_EQ(d.CurrentDir, f.dir() + "/sub/");
        // The edit is emptied after the folder is opened; otherwise OK would look for a second
        // "sub" inside it.
        EXPECT_TRUE(d.NameEdit->text().isEmpty());
        d.NameEdit->setText("frame");
        d.OKButton->Click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(dlg.FileName, f.dir() + "/sub/frame.png");

    TNightDlg keep(dlg, TNightDlg::dkSave, nullptr);
    WhenModal([&](QWidget*) {
        // A name that already has an extension is left as typed, so DefaultExt does not make it
        // frame.tif.png.
        keep.NameEdit->setText("frame.tif");
        keep.OKButton->Click();
    });
    ASSERT_TRUE(keep.Execute());
    EXPECT_EQ(dlg.FileName, f.dir() + "/frame.tif"); // InitialDir comes before the last file name
}

TEST(NightFileDialogGui, OverwriteQuestionAndMissingFile) {
    App();
    uitest::NightScope night(true);
    Folder f;
    TFlatSaveDialog save;
    save.InitialDir = f.dir();
    // c.png exists in the folder, so with this option saving under that name has to ask first.
    // Answering No keeps the dialog open, as the false from AcceptSelection shows.
    save.Options = ofOverwritePrompt;
    TNightDlg d(save, TNightDlg::dkSave, nullptr);
    WhenModal([&](QWidget*) {
        d.NameEdit->setText("c.png");
        d.NameEdit->setFocus();
        WhenModal([](QWidget* q) { QTest::keyClick(q, Qt::Key_Escape); }, d.Form); // the question answers No
        EXPECT_FALSE(d.AcceptSelection());
        d.Form->done(mrCancel);
    });
    EXPECT_FALSE(d.Execute());

    TFlatOpenDialog open;
    open.InitialDir = f.dir();
    TNightDlg o(open, TNightDlg::dkOpen, nullptr);
    std::string warning;
    WhenModal([&](QWidget*) {
        // The dialog is left with its default options, and a name that does not exist is still
        // refused with a message.
        o.NameEdit->setText("nothing.fits");
        o.NameEdit->setFocus();
        WhenModal(
            [&](QWidget* q) {
                warning = StdStr(q->findChild<QLabel*>(QStringLiteral("lblMessage"))->text());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // the focused OK button
            },
            o.Form);
        EXPECT_FALSE(o.AcceptSelection());
        o.Form->done(mrCancel);
    });
    EXPECT_FALSE(o.Execute());
    EXPECT_EQ(warning, "The file does not exist:\n" + f.dir() + "/nothing.fits");
}

TEST(NightFileDialogGui, FolderKindResolvesRelativeNamesInTheListedFolder) {
    App();
    uitest::NightScope night(true);
    Folder f;
    TFlatDirDialog dlg;
    dlg.InitialDir = f.dir();
    TNightDlg d(dlg, TNightDlg::dkFolder, nullptr);
    WhenModal([&](QWidget*) {
        EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub"})); // folders only
        // There is no type box when choosing a folder, so code that uses it has to check for null
        // first.
        EXPECT_EQ(d.TypeBox, nullptr);
        // The relative name is completed from the folder being listed, not from the working
        // directory of the process.
        d.NameEdit->setText("sub/inner");
        d.NameEdit->setFocus();
        d.OKButton->Click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(dlg.FileName, f.dir() + "/sub/inner");

    TFlatDirDialog root;
    root.InitialDir = "/";
    TNightDlg r(root, TNightDlg::dkFolder, nullptr);
    WhenModal([&](QWidget*) {
        // The check for an empty listing comes first because front() may not be called on an empty
        // vector.
        EXPECT_TRUE(Rows(r).empty() || Rows(r).front() != ".."); // the root has no ".." row
        r.Form->done(mrCancel);
    });
    EXPECT_FALSE(r.Execute());
}

TEST(NightFileDialogGui, MultiSelectAndNightColours) {
    App();
    uitest::NightScope night(true);
    Folder f;
    TFlatOpenDialog dlg;
    dlg.InitialDir = f.dir();
    dlg.Options = ofAllowMultiSelect;
    TNightDlg d(dlg, TNightDlg::dkOpen, nullptr);
    int nonRed = -1;
    WhenModal([&](QWidget* w) {
        // The rows are 0 for "..", 1 for sub, 2 for a.fits, 3 for B.FIT and 4 for c.png. Only the
        // two file rows may reach Files, as full paths.
        d.List->item(2)->setSelected(true);
        d.List->item(4)->setSelected(true);
        d.List->item(1)->setSelected(true); // a folder row among them is skipped
        EXPECT_EQ(d.NameEdit->text(), QStringLiteral("3 files"));
        // The picture is taken while the dialog is open, before the click on OK ends it.
        nonRed = uitest::NonRedPixels(w->grab().toImage());
        w->grab().save(QStringLiteral(ZORV_BINARY_DIR "/tests/ui/screenshots/file-dialog-night.png"));
        d.OKButton->Click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(dlg.Files, (std::vector<std::string>{f.dir() + "/a.fits", f.dir() + "/c.png"}));
    EXPECT_EQ(nonRed, 0);
}

TEST(NightFileDialogGui, DayUsesTheSystemDialogAndKeepsLastDir) {
    App();
    // A value no dialog would produce shows that a cancelled day dialog leaves the remembered
    // folder alone.
    LastDir = "/unchanged";
    TFlatOpenDialog dlg;
    bool system = false;
    WhenModal([&](QWidget* w) {
        system = qobject_cast<QFileDialog*>(w) != nullptr;
        qobject_cast<QDialog*>(w)->reject();
    });
    EXPECT_FALSE(dlg.Execute());
    EXPECT_TRUE(system);
    EXPECT_EQ(LastDir, "/unchanged");
}

namespace {
// A dialog that refuses to close while it works, as the dialogs with a running job do.
class TBusyDialog : public QDialog {
public:
    bool Busy = true;
    // While Busy is set the request is swallowed and the dialog stays open. done() does not pass
    // through reject(), so it still closes the dialog.
    void reject() override {
        if (!Busy) QDialog::reject();
    }
};
} // namespace

TEST(FlatDialogHelperGui, EscapeWithoutCancelButtonTakesTheDialogsOwnReject) {
    App();
    TBusyDialog d;
    d.resize(300, 200);
    auto* edit = new QLineEdit(&d);
    auto* cancel = new TFlatButton(&d, "Cancel");
    cancel->move(100, 150);
    cancel->Cancel = true;
    cancel->ModalResult = mrCancel;
    // A disabled button cannot answer Escape, so the key has to end up in the dialog's virtual
    // reject(), where the refusal is decided.
    cancel->setEnabled(false); // disabled while it works
    AttachDialogHelper(&d);
    int answer = -1;
    bool refused = false;
    WhenModal([&](QWidget* w) {
        // The window becomes active through an event of its own, and only then takes the focus:
        // on a loaded machine that may come after this call.
        QElapsedTimer wait;
        wait.start();
        // The focus is asked for again on each turn, as an early request may not take hold before
        // the window is active. Events are handled for up to 20 ms at a time, and the wait ends
        // after 60 seconds.
        for (edit->setFocus(); QApplication::focusWidget() != edit && wait.elapsed() < 60000;
             edit->setFocus())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (QApplication::focusWidget() != edit) {
            ADD_FAILURE() << "the field never took the focus";
            d.Busy = false;
            // Without this exec() would never return, and a failed wait would hang the whole test
            // run.
            d.done(mrCancel);
            return;
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // The dialog must still be visible after the first Escape. This is noted before Busy is
        // cleared, because the second Escape is meant to close it.
        refused = w->isVisible();
        d.Busy = false;
        // The second key is sent only if the dialog is still open; otherwise it could reach a
        // widget that has nothing to do with it.
        if (QWidget* f = QApplication::focusWidget(); f != nullptr && refused)
            QTest::keyClick(f, Qt::Key_Escape);
    });
    answer = d.exec();
    EXPECT_TRUE(refused) << "Escape closed a dialog that refuses to close";
    EXPECT_EQ(answer, mrCancel);
}
