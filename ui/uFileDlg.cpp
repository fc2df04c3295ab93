/*
 * Runs the open, save and folder dialogs, in one of two ways: by day a QFileDialog, in night mode
 * a self-drawn browser. Both report through the same TFlatFileDialog object, so callers read
 * FileName, Files and FilterIndex either way. In the browser every change of folder goes through
 * ChangeDir, which sets CurrentDir and has FillList rebuild Entries and the list widget together;
 * row numbers of the widget are indexes into Entries. AcceptSelection decides whether a
 * confirmation finishes the dialog or only moves to another folder, and stores the result.
 */
#include "uFileDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QStorageInfo>
#include <QStyledItemDelegate>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "uCommon.h"
#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace fs = std::filesystem;

// The folder of the last choice accepted in the night browser. AcceptSelection writes it;
// TNightDlg::Execute starts there when neither InitialDir nor FileName leads to an existing
// folder.
std::string LastDir;

namespace {

// Ends a folder in exactly the slash that later code counts on when it appends a name or compares
// prefixes; "/" stays "/", and an empty string becomes "/".
std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// The error_code overload makes a path that can't be examined count as no folder instead of
// throwing.
bool IsDir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(fs::path(p), ec);
}

// True for anything that exists and is no folder, so a FIFO or device passes here too;
// AcceptSelection uses the difference to IsRegularFile to choose its message. A link whose target
// is gone counts as not existing.
bool IsFile(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(fs::path(p), ec) && !fs::is_directory(fs::path(p), ec);
}

// A regular file or a link to one: FIFOs, sockets and device nodes are no files to open.
bool IsRegularFile(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(fs::path(p), ec);
}

// Works on the text alone, without asking the disk. Trailing slashes go first, so "/home/user/"
// and "/home/user" both give "/home"; "/home" gives "/". The empty result means there is no
// parent: for "/" itself and for a name without a slash. FillList and GoUp take it as the sign of
// being at the top.
std::string ParentOf(const std::string& Dir) {
    std::string d = Dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    const size_t p = d.rfind('/');
    if (p == std::string::npos || d == "/") return "";
    return p == 0 ? "/" : d.substr(0, p);
}

std::string DateTimeText(double t) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(t, y, mo, d, h, mi, s, ms);
    return fmt::format("{:04d}-{:02d}-{:02d}  {:02d}:{:02d}", y, mo, d, h, mi);
}

// Qt's filter text ("Description (*.a *.b)") for one of ours.
QString QtFilter(const std::string& Filter) {
    QStringList parts;
    for (const TFilterEntry& e : ParseFilter(Filter)) {
        QString masks = QStr(e.Mask).replace(';', ' ');
        // Qt matches "*.*" literally and would hide names without a dot, while MatchesMask lets it
        // stand for all files. "Images|*.png;*.jpg" becomes "Images (*.png *.jpg)".
        if (masks.trimmed() == QLatin1String("*.*")) masks = QStringLiteral("*");
        parts << QStr(e.Description) + QStringLiteral(" (") + masks + QStringLiteral(")");
    }
    return parts.join(QStringLiteral(";;"));
}

// Paints a row from Entries rather than from the item's text, which is why FillList must keep both
// in the same order. The delegate is a child of the TNightDlg, whose destructor deletes the form
// first, so it outlives the list that uses it.
class TEntryDelegate : public QStyledItemDelegate {
public:
    explicit TEntryDelegate(TNightDlg* Dlg) : QStyledItemDelegate(Dlg), FDlg(Dlg) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The same height for each row, as setUniformItemSizes in Build requires; the width is
        // nominal, since paint uses the rectangle it is given.
        return QSize(10, Scale(21));
    }
    void paint(QPainter* P, const QStyleOptionViewItem& O, const QModelIndex& I) const override {
        const int row = I.row();
        // A paint may come while the widget and Entries differ in length, so the row is checked
        // before it is used as an index.
        if (row < 0 || row >= int(FDlg->Entries.size())) return;
        const TDirEntry& e = FDlg->Entries[size_t(row)];
        const TThemeColors& t = ThemeColors;
        const QRect r = O.rect;
        P->save();
        P->fillRect(r, ToQColor((O.state & QStyle::State_Selected) ? t.ButtonDown : t.InputBack,
                                O.palette.color(QPalette::Base)));
        P->setPen(ToQColor(t.Text, O.palette.color(QPalette::Text)));
        QFont f = O.font;
        const std::string right = FDlg->RightText(e);
        const QFontMetrics fm(f);
        int rw = 0;
        if (!right.empty()) {
            // The right column is measured and drawn before the name, because its width decides
            // how much room the name has left.
            rw = fm.horizontalAdvance(QStr(right));
            P->setFont(f);
            P->drawText(QRect(r.right() - Scale(8) - rw, r.top(), rw + 1, r.height()),
                        Qt::AlignLeft | Qt::AlignVCenter, QStr(right));
        }
        std::string name = e.IsFolder && e.Name != ".." ? "\u25B8 " + e.Name : e.Name;
        // Set only now, so that the size and date stay in the normal weight; the name is then
        // measured with the bold font it is drawn in.
        if (e.IsFolder && e.Name != "..") f.setBold(true);
        const QFontMetrics nfm(f);
        // The 28 units cover the 6 left of the name and the 8 right of the date, which leaves a
        // gap of 14 between the two.
        const int avail = r.width() - rw - Scale(28);
        QString qn = QStr(name);
        // Cuts one character at a time until the name fits, but stops at four characters, so a
        // very narrow row still shows the start of a name.
        while (nfm.horizontalAdvance(qn) > avail && qn.size() >= 5)
            qn.chop(1);
        P->setFont(f);
        P->drawText(QRect(r.left() + Scale(6), r.top(), r.width(), r.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, qn);
        P->restore();
    }

private:
    TNightDlg* FDlg;
};

} // namespace

// Units change at powers of 1024. Bytes and kB are whole numbers, rounded down: 1023 gives "1023
// B" and 2047 gives "1 kB". Above that come decimals: 1572864 gives "1.5 MB" and 1073741824 gives
// "1.00 GB".
std::string FormatFileSize(int64_t N) {
    std::string s;
    if (N <= 1023) return fmt::format("{} B", N);
    if (N <= 1048575) return fmt::format("{} kB", N / 1024);
    if (N > 1073741823)
        s = fmt::sprintf("%.2f GB", double(N) / 1073741824.0);
    else
        s = fmt::sprintf("%.1f MB", double(N) / 1048576.0);
    // The size is shown to the user, so it takes the user's decimal separator.
    const QString dp = QLocale().decimalPoint();
    if (dp != QLatin1String(".")) return StdStr(QStr(s).replace(QLatin1Char('.'), dp));
    return s;
}

// Climbs from Path until a folder exists: with only "/home/user" on the disk,
// "/home/user/gone/deep" gives "/home/user". Each parent is shorter than the path before, so the
// loop ends. The empty result means nothing was found, and callers go on to their next choice.
std::string NearestExistingDir(const std::string& Path) {
    std::string p = Path;
    while (true) {
        if (p.empty()) return "";
        if (IsDir(p)) return p;
        const std::string parent = ParentOf(p);
        if (parent == p || parent.empty()) {
            // a relative name without folder part has the current folder as its parent
            return "";
        }
        p = parent;
    }
}

// The filter is a flat list of description and mask in turns: "Images|*.png;*.jpg|All|*.*" gives
// two entries. A last description without a mask is dropped, as the loop needs both halves.
std::vector<TFilterEntry> ParseFilter(const std::string& Filter) {
    const std::vector<std::string> parts =
        Filter.empty() ? std::vector<std::string>{} : SplitText(Filter, '|');
    std::vector<TFilterEntry> out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2)
        out.push_back({parts[i], parts[i + 1]});
    return out;
}

bool MatchesMask(const std::string& Name, const std::string& Masks) {
    for (const std::string& part : SplitText(Masks, ';')) {
        const std::string m = TrimText(part);
        // Handled before the wildcard match, because "*.*" would otherwise need a dot and leave
        // out a name such as "README".
        if (m == "*.*" || m == "*") return true;
        if (!m.empty() && QDir::match(QStr(m), QStr(Name))) return true; // wildcard match, case ignored
    }
    return false;
}

// The list starts with "/" so that it is never empty, even if no volume is reported. The closing
// slash makes the later prefix test in ChangeDir exact: "/media/usb/" does not match
// "/media/usb2/".
std::vector<std::string> DriveRoots() {
    std::vector<std::string> out{"/"};
    for (const QStorageInfo& s : QStorageInfo::mountedVolumes()) {
        if (!s.isValid() || !s.isReady()) continue;
        const std::string root = WithSlash(StdStr(s.rootPath()));
        // Keeps the root volume, already in the list, and a folder mounted more than once from
        // showing up twice.
        if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
    }
    return out;
}

// ---- day dialogs ------------------------------------------------------------------------------

namespace {

// Three answers in one number: -1 says night mode is off and the caller must show the Qt dialog, 1
// is accepted, 0 is cancelled. A cancelled night dialog must therefore not fall through to the day
// one.
int NightOr(bool Night, TFlatFileDialog& D, int Kind, QWidget* Owner) {
    if (!Night) return -1;
    TNightDlg dlg(D, Kind, Owner);
    return dlg.Execute() ? 1 : 0;
}

bool DayDialog(TFlatFileDialog& D, QWidget* Owner, QFileDialog::AcceptMode Mode,
               QFileDialog::FileMode FileMode) {
    QFileDialog fd(Owner, QStr(D.Title));
    fd.setAcceptMode(Mode);
    fd.setFileMode(FileMode);
    const std::vector<TFilterEntry> filters = ParseFilter(D.Filter);
    if (FileMode != QFileDialog::Directory && !filters.empty()) {
        fd.setNameFilter(QtFilter(D.Filter));
        const QStringList names = fd.nameFilters();
        // FilterIndex counts from 1, Qt's list from 0. Clamping lets an unset or too large index
        // pick the first or last filter: with three filters, 0 gives entry 0 and 9 gives entry 2.
        const int idx = std::clamp(D.FilterIndex - 1, 0, int(names.size()) - 1);
        if (idx >= 0) fd.selectNameFilter(names[idx]);
    }
    if (FileMode == QFileDialog::Directory) fd.setOption(QFileDialog::ShowDirsOnly);
    if (!D.DefaultExt.empty()) {
        std::string ext = D.DefaultExt;
        // DefaultExt may be given with or without its dot; ".png" and "png" both become "png".
        ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
        fd.setDefaultSuffix(QStr(ext));
    }
    // QFileDialog asks before overwriting by default, so the option is needed only when the caller
    // did not ask for the prompt.
    if (Mode == QFileDialog::AcceptSave && !(D.Options & ofOverwritePrompt))
        fd.setOption(QFileDialog::DontConfirmOverwrite);
    if (!D.InitialDir.empty()) fd.setDirectory(QStr(D.InitialDir));
    if (!D.FileName.empty()) fd.selectFile(QStr(D.FileName));
    if (fd.exec() != QDialog::Accepted) return false;
    // The caller's object is first changed here, after acceptance, so a cancelled day dialog
    // leaves its fields as they were.
    D.Files.clear();
    for (const QString& f : fd.selectedFiles())
        D.Files.push_back(StdStr(f));
    if (D.Files.empty()) return false;
    D.FileName = D.Files.front();
    const int fi = int(fd.nameFilters().indexOf(fd.selectedNameFilter()));
    if (fi >= 0) D.FilterIndex = fi + 1;
    return true;
}

} // namespace

bool TFlatOpenDialog::Execute(QWidget* Owner) {
    const int r = NightOr(NightMode, *this, TNightDlg::dkOpen, Owner);
    if (r >= 0) return r == 1;
    return DayDialog(*this, Owner, QFileDialog::AcceptOpen,
                     (Options & ofAllowMultiSelect) ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
}

bool TFlatSaveDialog::Execute(QWidget* Owner) {
    const int r = NightOr(NightMode, *this, TNightDlg::dkSave, Owner);
    if (r >= 0) return r == 1;
    return DayDialog(*this, Owner, QFileDialog::AcceptSave, QFileDialog::AnyFile);
}

bool TFlatDirDialog::Execute(QWidget* Owner) {
    const int r = NightOr(NightMode, *this, TNightDlg::dkFolder, Owner);
    if (r >= 0) return r == 1;
    return DayDialog(*this, Owner, QFileDialog::AcceptOpen, QFileDialog::Directory);
}

// ---- the night browser ------------------------------------------------------------------------

TNightDlg::TNightDlg(TFlatFileDialog& D, int K, QWidget* Owner) : QObject(nullptr), Dialog(D), Kind(K) {
    Build(Owner);
}

// The form and the controls on it go together. TNightDlg is not a child of the form, so nothing
// else here frees it.
TNightDlg::~TNightDlg() {
    delete Form;
}

void TNightDlg::Build(QWidget* Owner) {
    Form = new QDialog(Owner != nullptr ? Owner : QApplication::activeWindow());
    Form->setObjectName(QStringLiteral("NightFileDialog"));
    Form->setWindowTitle(QStr(Dialog.Title));
    Form->setFixedSize(Scale(720), Scale(500));
    UpButton = new TFlatButton(Form, Translate("Up"));
    UpButton->setObjectName(QStringLiteral("btnUp"));
    UpButton->setGeometry(Scale(12), Scale(12), Scale(72), Scale(26));
    UpButton->setToolTip(QStr(Translate("One folder up (Backspace in the list)")));
    DriveBox = new QComboBox(Form);
    DriveBox->setObjectName(QStringLiteral("cmbDrive"));
    DriveBox->setGeometry(Scale(90), Scale(12), Scale(76), DriveBox->sizeHint().height());
    PathEdit = new QLineEdit(Form);
    PathEdit->setObjectName(QStringLiteral("edtPath"));
    // The path field starts where the drive box ends plus 6 and runs to the right margin at 708,
    // the same edge as the list.
    const int pl = DriveBox->x() + DriveBox->width() + Scale(6);
    PathEdit->setGeometry(pl, Scale(12), Scale(708) - pl, PathEdit->sizeHint().height());
    List = new QListWidget(Form);
    List->setObjectName(QStringLiteral("lstFiles"));
    List->setGeometry(Scale(12), Scale(46), Scale(696), Scale(338));
    List->setItemDelegate(new TEntryDelegate(this));
    List->setUniformItemSizes(true);
    List->setSelectionMode(Kind == dkOpen && (Dialog.Options & ofAllowMultiSelect)
                               ? QAbstractItemView::ExtendedSelection
                               : QAbstractItemView::SingleSelection);
    NameLabel = new QLabel(QStr(Kind == dkFolder ? Translate("Folder") : Translate("Name")), Form);
    NameLabel->setObjectName(QStringLiteral("lblName"));
    NameLabel->setGeometry(Scale(12), Scale(396), Scale(52), Scale(18));
    NameEdit = new QLineEdit(Form);
    NameEdit->setObjectName(QStringLiteral("edtName"));
    NameEdit->setGeometry(Scale(66), Scale(392), Scale(642), NameEdit->sizeHint().height());
    // A folder dialog has no type row, so TypeLabel and TypeBox stay null there, and the code that
    // works for all kinds tests TypeBox before use.
    if (Kind != dkFolder) {
        TypeLabel = new QLabel(QStr(Translate("Type")), Form);
        TypeLabel->setObjectName(QStringLiteral("lblType"));
        TypeLabel->setGeometry(Scale(12), Scale(432), Scale(52), Scale(18));
        TypeBox = new QComboBox(Form);
        TypeBox->setObjectName(QStringLiteral("cmbType"));
        TypeBox->setGeometry(Scale(66), Scale(428), Scale(642), TypeBox->sizeHint().height());
    }
    OKButton = new TFlatButton(Form, Kind == dkOpen   ? Translate("Open")
                                     : Kind == dkSave ? Translate("Save")
                                                      : Translate("Select folder"));
    OKButton->setObjectName(QStringLiteral("btnOK"));
    OKButton->setGeometry(Scale(488), Scale(460), Scale(120), Scale(28));
    OKButton->Default = true;
    CancelButton = new TFlatButton(Form, Translate("Cancel"));
    CancelButton->setObjectName(QStringLiteral("btnCancel"));
    CancelButton->setGeometry(Scale(614), Scale(460), Scale(94), Scale(28));
    CancelButton->Cancel = true;
    CancelButton->ModalResult = mrCancel;
    AutoFitLayout(Form);

    connect(UpButton, &TFlatButton::clicked, this, &TNightDlg::GoUp);
    connect(OKButton, &TFlatButton::clicked, this, [this] {
        // The form closes only if AcceptSelection reports a finished choice; after a mere change
        // of folder or a warning it stays open.
        if (AcceptSelection()) Form->done(mrOK);
    });
    connect(List, &QListWidget::itemSelectionChanged, this, &TNightDlg::SelectionChanged);
    connect(List, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* it) { DoubleClicked(List->row(it)); });
    // textEdited fires for the user's typing and not for setText. Typed text drops the folder
    // picked in the list, so that AcceptSelection goes by the name.
    connect(NameEdit, &QLineEdit::textEdited, this, [this] { SelectedDir.clear(); });
    // activated comes only from a pick by the user. ChangeDir sets the current drive itself, and
    // with currentIndexChanged that would lead back into DrivePicked.
    connect(DriveBox, &QComboBox::activated, this, &TNightDlg::DrivePicked);
    if (TypeBox != nullptr) connect(TypeBox, &QComboBox::activated, this, [this] { FillList(); });
    List->installEventFilter(this);
}

// Backspace is taken only from the list, so in the edit fields it still deletes text. Returning
// true keeps the list from handling the key as well.
bool TNightDlg::eventFilter(QObject* O, QEvent* E) {
    if (O == List && E->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(E)->key() == Qt::Key_Backspace) {
        GoUp();
        return true;
    }
    return false;
}

void TNightDlg::Warn(const std::string& Text) {
    FlatMessageDlg(Dialog.Title, Text, mtWarning, mbOK);
}

// Meant to run once per object, as NightOr does, since it appends to the boxes and to Masks. The
// masks and drives must be in place before ChangeDir, which filters the files and selects the
// matching drive.
bool TNightDlg::Execute() {
    if (TypeBox != nullptr) {
        for (const TFilterEntry& e : ParseFilter(Dialog.Filter)) {
            TypeBox->addItem(QStr(e.Description));
            // Masks runs parallel to the items of TypeBox; FillList looks the mask up by the box's
            // index.
            Masks.push_back(e.Mask);
        }
        if (Masks.empty()) {
            TypeBox->addItem(QStr(Translate("All files")));
            Masks.push_back("*.*");
        }
        TypeBox->setCurrentIndex(std::clamp(Dialog.FilterIndex - 1, 0, int(Masks.size()) - 1));
    }
    for (const std::string& d : DriveRoots())
        DriveBox->addItem(QStr(d));

    // The first of these that leads to an existing folder wins: InitialDir, the folder of
    // FileName, LastDir, the process's current folder. A bare file name has no parent and falls
    // through to LastDir.
    std::string start = NearestExistingDir(Dialog.InitialDir);
    if (start.empty() && !Dialog.FileName.empty()) start = NearestExistingDir(ParentOf(Dialog.FileName));
    if (start.empty()) start = NearestExistingDir(LastDir);
    if (start.empty()) start = StdStr(QDir::currentPath());
    ChangeDir(start);
    if (Kind != dkFolder && !Dialog.FileName.empty())
        NameEdit->setText(QStr(fs::path(Dialog.FileName).filename().string()));
    AttachDialogHelper(Form);
    // Saving starts with typing a name, the other kinds with browsing. The path field must not
    // start with the focus, because AcceptSelection would then only change the folder.
    if (Kind == dkSave)
        NameEdit->setFocus();
    else
        List->setFocus();
    return Form->exec() == mrOK;
}

// Leaves CurrentDir absolute, cleaned and ending in a slash, so that CurrentDir + name is a full
// path everywhere else. A folder that is gone leads to its nearest existing parent; if there is
// none, nothing changes. Path may refer to SelectedDir or CurrentDir, which are overwritten
// further down, so it must be read only in the first line.
void TNightDlg::ChangeDir(const std::string& Path) {
    const std::string dir = NearestExistingDir(TrimText(Path));
    if (dir.empty()) return;
    CurrentDir = WithSlash(StdStr(QDir::cleanPath(QFileInfo(QStr(dir)).absoluteFilePath())));
    PathEdit->setText(QStr(CurrentDir));
    // The longest matching root wins, since "/" matches every folder: for "/media/usb/photos/" the
    // root "/media/usb/" with 11 characters beats "/" with 1.
    int best = -1, bestLen = -1;
    for (int i = 0; i < DriveBox->count(); ++i) {
        const std::string item = StdStr(DriveBox->itemText(i));
        if (int(item.size()) > bestLen && CurrentDir.size() >= item.size() &&
            AsciiSameText(CurrentDir.substr(0, item.size()), item)) {
            best = i;
            bestLen = int(item.size());
        }
    }
    if (best >= 0) DriveBox->setCurrentIndex(best);
    FillList();
    // With no folder picked in the list, confirming then selects the folder being shown.
    if (Kind == dkFolder) NameEdit->setText(QStr(CurrentDir));
}

void TNightDlg::FillList() {
    std::vector<TDirEntry> folders, files;
    const std::string mask =
        TypeBox != nullptr && TypeBox->currentIndex() >= 0 && size_t(TypeBox->currentIndex()) < Masks.size()
            ? Masks[size_t(TypeBox->currentIndex())]
            : "*.*";
    const QDir dir(QStr(CurrentDir));
    // Hidden entries (dot-files) are left out, as the system's dialogs do, and so is everything
    // but folders and regular files (or links to them): opening a FIFO, socket or device node
    // would block or fail.
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
        if (fi.isHidden()) continue;
        if (!fi.isDir() && !IsRegularFile(StdStr(fi.absoluteFilePath()))) continue;
        TDirEntry e;
        e.Name = StdStr(fi.fileName());
        e.IsFolder = fi.isDir();
        e.Size = fi.size();
        // The Unix time is in UTC and the result counts in days, so the file's own offset is added
        // as a fraction of a day: 3600 seconds are 1/24. The offset belongs to the file's date, so
        // summer and winter times each come out right.
        e.Time = DateTimeFromUnix(double(fi.lastModified().toSecsSinceEpoch())) +
                 double(fi.lastModified().offsetFromUtc()) / 86400.0;
        if (e.IsFolder)
            folders.push_back(e);
        else if (Kind != dkFolder && MatchesMask(e.Name, mask))
            files.push_back(e);
    }
    // Names are compared in lower case, so "beta" sorts after "Alpha" and before "Gamma"; folders
    // and files are sorted apart and folders are listed first.
    auto byName = [](const TDirEntry& a, const TDirEntry& b) {
        return AsciiLowerCase(a.Name) < AsciiLowerCase(b.Name);
    };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    Entries.clear();
    // The root has no parent and so gets no ".." row. The zero size and time are never shown, as
    // RightText returns nothing for this row.
    if (!ParentOf(CurrentDir).empty()) Entries.push_back({"..", true, 0, 0});
    Entries.insert(Entries.end(), folders.begin(), folders.end());
    Entries.insert(Entries.end(), files.begin(), files.end());
    // Rebuilding the widget must not reach SelectionChanged, which would take half-built rows for
    // a choice by the user.
    const QSignalBlocker block(List);
    List->clear();
    for (const TDirEntry& e : Entries)
        List->addItem(QStr(e.Name));
    // A folder picked in the previous listing has no meaning in the new one.
    SelectedDir.clear();
}

std::string TNightDlg::RightText(const TDirEntry& E) const {
    if (E.Name == "..") return "";
    if (E.IsFolder) return DateTimeText(E.Time);
    return FormatFileSize(E.Size) + "     " + DateTimeText(E.Time);
}

void TNightDlg::SelectionChanged() {
    const QList<QListWidgetItem*> sel = List->selectedItems();
    if (sel.size() == 1) {
        const int row = List->row(sel.front());
        const TDirEntry& e = Entries[size_t(row)];
        if (e.IsFolder) {
            SelectedDir = e.Name == ".." ? ParentOf(CurrentDir) : CurrentDir + e.Name;
            if (Kind == dkFolder) NameEdit->setText(QStr(SelectedDir));
        } else if (Kind != dkFolder) {
            NameEdit->setText(QStr(e.Name));
        }
    } else if (sel.size() > 1) {
        // This text is a count for the user and no file name; AcceptSelection handles several
        // selected rows before it looks at the name field.
        NameEdit->setText(QStr(
            fmt::sprintf(TranslatePlural("%d file", "%d files", (long long)sel.size()), int(sel.size()))));
    }
}

void TNightDlg::DoubleClicked(int Row) {
    if (Row < 0 || Row >= int(Entries.size())) return;
    if (Entries[size_t(Row)].IsFolder) {
        // The row ".." is turned into the real parent, as it would otherwise be appended to
        // CurrentDir as a name.
        SelectedDir =
            Entries[size_t(Row)].Name == ".." ? ParentOf(CurrentDir) : CurrentDir + Entries[size_t(Row)].Name;
        ChangeDir(SelectedDir);
    } else if (AcceptSelection()) {
        Form->done(mrOK);
    }
}

void TNightDlg::GoUp() {
    const std::string parent = ParentOf(CurrentDir);
    if (!parent.empty()) ChangeDir(parent);
}

// The drives are listed once, when the dialog starts, so one may have been unmounted since.
// ChangeDir(CurrentDir) then sets the box back to the drive of the folder still shown.
void TNightDlg::DrivePicked(int Index) {
    const std::string root = StdStr(DriveBox->itemText(Index));
    if (IsDir(root)) {
        ChangeDir(root);
        return;
    }
    Warn(Translate("Drive ") + root + Translate(" is not available."));
    ChangeDir(CurrentDir);
}

// Returns true only when the dialog may close. FileName, FilterIndex and LastDir are written only
// on the ways that return true, while Files is emptied as soon as a choice is examined.
bool TNightDlg::AcceptSelection() {
    // With the focus in the path field, confirming means going to the typed folder, not choosing a
    // file.
    if (QApplication::focusWidget() == PathEdit) {
        ChangeDir(StdStr(PathEdit->text()));
        return false;
    }
    Dialog.Files.clear();
    const std::string typed = TrimText(StdStr(NameEdit->text()));
    if (Kind == dkFolder) {
        // A relative name means a folder inside the listed one, not inside the process's folder.
        std::string path = typed.empty() ? CurrentDir : typed;
        if (path.front() != '/') path = CurrentDir + path;
        if (IsDir(path)) {
            // Takes off the closing slash that CurrentDir carries, so "/home/user/" is reported as
            // "/home/user"; the root stays "/".
            std::string clean = StdStr(QDir::cleanPath(QStr(path)));
            Dialog.FileName = clean;
            Dialog.Files.push_back(clean);
            LastDir = clean;
            return true;
        }
        Warn(Translate("The folder does not exist:") + "\n" + path);
        return false;
    }
    if (!SelectedDir.empty()) {
        ChangeDir(SelectedDir);
        return false;
    }
    const QList<QListWidgetItem*> sel = List->selectedItems();
    if (List->selectionMode() == QAbstractItemView::ExtendedSelection && sel.size() > 1) {
        std::vector<int> rows;
        for (QListWidgetItem* it : sel)
            rows.push_back(List->row(it));
        // The order of selectedItems is not the order on screen. Sorting the rows makes Files
        // follow the list and FileName the topmost file.
        std::sort(rows.begin(), rows.end());
        for (int r : rows)
            if (!Entries[size_t(r)].IsFolder) Dialog.Files.push_back(CurrentDir + Entries[size_t(r)].Name);
        if (Dialog.Files.empty()) return false;
        Dialog.FileName = Dialog.Files.front();
        // No null test is needed: only the open kind gets extended selection, and it has a
        // TypeBox.
        Dialog.FilterIndex = TypeBox->currentIndex() + 1;
        LastDir = CurrentDir;
        return true;
    }
    if (typed.empty()) return false;
    std::string path = typed.front() == '/' ? typed : CurrentDir + typed;
    // A typed folder is opened, not returned: "sub" goes down and ".." goes up, since both are
    // looked up below CurrentDir. The name is cleared first so that the next confirmation does not
    // try it again.
    if (IsDir(path)) {
        NameEdit->clear();
        ChangeDir(path);
        return false;
    }
    if (Kind == dkSave) {
        const std::string name = fs::path(path).filename().string();
        std::string ext = Dialog.DefaultExt;
        ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
        // The extension is added only to a name without a dot: with "png", "shot" becomes
        // "shot.png" and "shot.v2" stays. This comes before the overwrite question, so that it
        // asks about the name that is returned.
        if (name.find('.') == std::string::npos && !ext.empty()) path += "." + ext;
        if ((Dialog.Options & ofOverwritePrompt) && IsFile(path) &&
            FlatMessageDlg(Dialog.Title, Translate("The file already exists. Overwrite?") + "\n" + path,
                           mtConfirmation, mbYes | mbNo) != mrYes)
            return false;
    } else if (!IsFile(path)) {
        Warn(Translate("The file does not exist:") + "\n" + path);
        return false;
    } else if (!IsRegularFile(path)) {
        Warn(fmt::sprintf(Translate("\"%s\" is not a regular file"), path));
        return false;
    }
    Dialog.FileName = path;
    Dialog.Files.push_back(path);
    if (TypeBox != nullptr) Dialog.FilterIndex = TypeBox->currentIndex() + 1;
    LastDir = ParentOf(path);
    return true;
}
