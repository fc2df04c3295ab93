/*
 * Builds four small dialogs in code: each constructor places the controls and connects the
 * buttons. The about box and the toolbar dialog are run modally from a stack object by a free
 * function and are gone when it returns. The park warning and the filter prompt are driven from
 * outside through SetMessage, AskFilter, ShowCapturing and SetCounts, while their buttons report
 * to the model. In the filter prompt and the toolbar dialog, Sync copies the model to the controls
 * and has to follow a change of the model.
 */
#include "fSmallForms.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "uFlatCtrls.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

// The result tells whether the address could be opened; lblWebClick ignores it and also accepts an
// empty hook, which then does nothing.
std::function<bool(const std::string& Url)> OpenUrlHook = [](const std::string& Url) {
    return QDesktopServices::openUrl(QUrl(QStr(Url)));
};

namespace {

template <class T> T* Put(T* W, const char* Name, int X, int Y, int Wd, int H) {
    W->setObjectName(Name);
    W->setGeometry(Scale(X), Scale(Y), Scale(Wd), Scale(H));
    return W;
}

QLabel* Wrapped(QWidget* P, const char* Name, int X, int Y, int W, int H) {
    auto* l = Put(new QLabel(P), Name, X, Y, W, H);
    l->setWordWrap(true);
    l->setProperty("zorvAutoSize", false);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// The program picture: a small drawn dome in the theme's colours, so that no image file is needed.
class TProgramPicture : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // The circle takes its height from W, not H, so it stays round. At 202 by 192 it spans y =
    // 38.4 to 179.8 and fits; a picture wider than about 1.14 times its height would cut it off
    // below. The slit is painted last in the window colour and starts just above the circle, so
    // that it opens the edge. Colours are read at each paint, so a theme change shows with the
    // next repaint.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double W = width(), H = height();
        p.setBrush(ToQColor(ThemeColors.Accent));
        p.drawEllipse(QRectF(W * 0.15, H * 0.2, W * 0.7, W * 0.7));
        p.setBrush(ToQColor(ThemeColors.WindowBack));
        p.drawRect(QRectF(W * 0.46, H * 0.18, W * 0.08, W * 0.4));
    }
};

} // namespace

// ---- about

TfrmAbout::TfrmAbout(QWidget* Owner, const std::string& Version) : QDialog(Owner), Model(Version) {
    setObjectName("frmAbout");
    setWindowTitle(QStr(Translate("About")));
    resize(Scale(525), Scale(278));
    Image1 = Put(new TProgramPicture(this), "Image1", 0, 32, 202, 192);
    lblTitle = Put(new QLabel(QStr(Model.Title), this), "lblTitle", 208, 24, 300, 32);
    QFont f = lblTitle->font();
    f.setBold(true);
    f.setPixelSize(Scale(25));
    lblTitle->setFont(f);
    lblSubtitle = Put(new QLabel(QStr(Model.Subtitle), this), "lblSubtitle", 208, 64, 300, 18);
    lblInfo = Put(new QLabel(QStr(Model.Info), this), "lblInfo", 208, 92, 300, 54);
    lblAuthor = Put(new QLabel(QStr(Model.Author), this), "lblAuthor", 208, 156, 300, 18);
    lblWeb = Put(new QLabel(QStr(Model.Web), this), "lblWeb", 208, 184, 300, 18);
    lblWeb->setCursor(Qt::PointingHandCursor);
    QFont u = lblWeb->font();
    u.setUnderline(true);
    lblWeb->setFont(u);
    lblWeb->installEventFilter(this);
    btnOK = Put(new TFlatButton(this, Translate("OK")), "btnOK", 424, 236, 90, 28);
    btnOK->ModalResult = mrOK;
    btnOK->Default = btnOK->Cancel = true;
    connect(btnOK, &TFlatButton::clicked, this, &QDialog::accept);
    SetupForm(this);
    AttachDialogHelper(this);
    // Comes after the font changes, because it measures the text with them and replaces the label
    // sizes given to Put.
    ArrangeLabels();
}

// Stacks the labels by measured height, then fits button and window around them. At scale 1, with
// the title at y = 24 and a line height of 30, the next label starts at 24 + 30 + 10 = 64. The
// window can grow here but not shrink.
void TfrmAbout::ArrangeLabels() {
    std::vector<QLabel*> labels = {lblTitle, lblSubtitle, lblInfo, lblAuthor, lblWeb};
    int top = lblTitle->y(), right = 0, gap = Scale(10);
    for (QLabel* l : labels) {
        QStringList lines = l->text().split('\n');
        int w = 0;
        for (const QString& s : lines)
            w = std::max(w, l->fontMetrics().horizontalAdvance(s));
        // Lines count with one common height, so an empty text still takes one row and a text of
        // three lines takes three.
        int h = std::max<int>(1, int(lines.size())) * l->fontMetrics().size(0, QStringLiteral("Xy")).height();
        l->setProperty("zorvAutoSize", false);
        l->setWordWrap(lines.size() > 1);
        l->setGeometry(l->x(), top, w + Scale(4), h);
        top = l->y() + l->height() + gap;
        right = std::max(right, l->x() + l->width());
    }
    // top already holds one gap after the last label, so the button keeps two: a last label ending
    // at 220 gives top = 230 and moves the button from 236 to 240. It is not moved up.
    if (top + gap > btnOK->y()) btnOK->move(btnOK->x(), top + gap);
    int cw = std::max(width(), right + Scale(16));
    int ch = std::max(height(), btnOK->y() + btnOK->height() + Scale(16));
    resize(cw, ch);
    // Placed again from the right edge, as the window may have become wider; at the initial width
    // 525 - 90 - 11 gives the same 424 as before.
    btnOK->move(cw - btnOK->width() - Scale(11), btnOK->y());
}

void TfrmAbout::lblWebClick() {
    if (OpenUrlHook) OpenUrlHook(Model.Web);
}

bool TfrmAbout::eventFilter(QObject* O, QEvent* E) {
    if (O == lblWeb && E->type() == QEvent::Paint) {
        // The link in the highlight colour of the palette in force (day or night).
        QPalette pal = lblWeb->palette();
        QColor c = ToQColor(ThemeColors.Accent);
        // The comparison is needed: setPalette asks for another repaint, and doing that in each
        // paint event would repaint the label endlessly. The event is passed on, so the label
        // still draws itself.
        if (pal.color(QPalette::WindowText) != c) {
            pal.setColor(QPalette::WindowText, c);
            lblWeb->setPalette(pal);
        }
    }
    // QLabel has no clicked signal, so the mouse release stands in for one; returning true ends
    // the event here.
    if (O == lblWeb && E->type() == QEvent::MouseButtonRelease) {
        lblWebClick();
        return true;
    }
    return QDialog::eventFilter(O, E);
}

void ShowAboutBox(QWidget* Owner, const std::string& Version) {
    TfrmAbout box(Owner, Version);
    box.exec();
}

// ---- park warning

TfrmParkWarn::TfrmParkWarn(QWidget* Owner) : QDialog(Owner) {
    setObjectName("frmParkWarn");
    setWindowTitle(QStr(Translate("Mount is starting to move")));
    // Set before the window is first shown, since changing window flags hides a visible window.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setFixedSize(Scale(420), Scale(132));
    lblMessage = Wrapped(this, "lblMessage", 14, 12, 392, 62);
    btnStop = Put(new TFlatButton(this, Translate("STOP")), "btnStop", 14, 88, 260, 32);
    btnStop->FontColor = clRed;
    QFont f = btnStop->font();
    f.setBold(true);
    btnStop->setFont(f);
    btnStop->Default = true;
    btnClose = Put(new TFlatButton(this, Translate("Close")), "btnClose", 286, 88, 120, 32);
    btnClose->Cancel = true;
    // Hidden before the model is called, so that the warning does not stay in front while
    // StopClick runs. The object survives and can be shown again.
    connect(btnStop, &TFlatButton::clicked, this, [this] {
        hide();
        Model.StopClick();
    });
    connect(btnClose, &TFlatButton::clicked, this, [this] {
        Model.CloseClick();
        hide();
    });
    SetupForm(this);
    AttachDialogHelper(this);
}

void TfrmParkWarn::SetMessage(const std::string& Text) {
    Model.Message = Text;
    lblMessage->setText(QStr(Text));
}

// ---- filter prompt

TfrmFilterPrompt::TfrmFilterPrompt(QWidget* Owner) : QDialog(Owner) {
    setObjectName("frmFilterPrompt");
    setWindowTitle(QStr(Translate("RGB Live stack – manual filter")));
    // Replaces the whole flag set: with CustomizeWindowHint only the named parts of the frame are
    // asked for, so there is a title but no close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    setFixedSize(Scale(300), Scale(268));
    lblMessage = Wrapped(this, "lblMessage", 14, 10, 272, 36);
    QFont f = lblMessage->font();
    f.setBold(true);
    lblMessage->setFont(f);
    rgFilter = Put(new TFlatRadioGroup(this, " " + Translate("Filter") + " "), "rgFilter", 14, 48, 272, 126);
    rgFilter->SetItems(Model.Filters);
    lblCounts = Wrapped(this, "lblCounts", 14, 182, 272, 20);
    btnGo = Put(new TFlatButton(this, Translate("Capture")), "btnGo", 14, 222, 150, 32);
    btnGo->Default = true;
    btnStop = Put(new TFlatButton(this, Translate("■ Stop stack")), "btnStop", 172, 222, 114, 32);
    FitButtonFromLeft(btnStop, btnGo);
    btnStop->setToolTip(
        QStr(Translate("Stops the stack just like the button in the Capture panel. Anything not saved "
                       "is discarded.")));
    connect(rgFilter, &TFlatRadioGroup::clicked, this, [this] { Model.FilterIndex = rgFilter->ItemIndex(); });
    // Capture and Stop only inform the model; the controls change with the next Sync, which
    // AskFilter and ShowCapturing call.
    connect(btnGo, &TFlatButton::clicked, this, [this] { Model.GoClick(); });
    connect(btnStop, &TFlatButton::clicked, this, [this] { Model.StopClick(); });
    SetupForm(this);
    AttachDialogHelper(this);
    // The items must be in rgFilter before Sync selects one. The focus is set afterwards, because
    // a disabled button cannot take it.
    Sync();
    btnGo->setFocus();
}

// Choosing separates two phases: while it is true, the filter and Capture can be used; while
// false, both are disabled. btnStop is not touched, so the stack can be stopped in either phase.
void TfrmFilterPrompt::Sync() {
    rgFilter->SetItemIndex(Model.FilterIndex);
    rgFilter->setEnabled(Model.Choosing);
    btnGo->setEnabled(Model.Choosing);
    lblMessage->setText(QStr(Model.Message));
    lblCounts->setText(QStr(Model.Counts));
}

// The model is changed first, so the window appears with its new content. show returns at once;
// the answer comes later through the buttons.
void TfrmFilterPrompt::AskFilter(int32_t Index) {
    Model.AskFilter(Index);
    Sync();
    show();
}

void TfrmFilterPrompt::ShowCapturing() {
    Model.ShowCapturing();
    Sync();
}

// Skips the full Sync, as a count changes one label, and leaves even that alone when the model
// returns false.
void TfrmFilterPrompt::SetCounts(const std::string& Text) {
    if (Model.SetCounts(Text)) lblCounts->setText(QStr(Text));
}

// The base version must not be called: it relies on reject to hide the window and, with the empty
// reject below, would refuse to close a visible prompt. An event left accepted closes it, so
// CanClose alone decides.
void TfrmFilterPrompt::closeEvent(QCloseEvent* E) {
    if (!Model.CanClose()) E->ignore();
}

void TfrmFilterPrompt::reject() {} // Escape does not close the prompt either

// ---- toolbar dialog

TTbDlg::TTbDlg(QWidget* Owner, const std::vector<std::string>& Ids, const std::vector<std::string>& Captions,
               const std::string& DefaultLayout)
    : QDialog(Owner), Model(Ids, Captions, DefaultLayout) {
    setObjectName("TbDlg");
    setWindowTitle(QStr(Translate("Customize toolbar")));
    setFixedSize(Scale(560), Scale(560));
    lblInfo = Wrapped(this, "lblInfo", 12, 10, 530, 34);
    lblInfo->setText(
        QStr(Translate("Checked buttons are on the toolbar, in the order shown. Change the order with "
                       "the Up / Down buttons. Items \"Menu …\" add any menu command to the toolbar.")));
    lbItems = Put(new QListWidget(this), "lbItems", 12, 48, 372, 460);
    btnUp = Put(new TFlatButton(this, Translate("Up")), "btnUp", 396, 48, 150, 28);
    btnDown = Put(new TFlatButton(this, Translate("Down")), "btnDown", 396, 82, 150, 28);
    btnAddSep = Put(new TFlatButton(this, Translate("Add separator")), "btnAddSep", 396, 126, 150, 28);
    btnRemoveSep =
        Put(new TFlatButton(this, Translate("Remove separator")), "btnRemoveSep", 396, 160, 150, 28);
    btnDefault = Put(new TFlatButton(this, Translate("Default")), "btnDefault", 396, 204, 150, 28);
    btnOK = Put(new TFlatButton(this, Translate("OK")), "btnOK", 314, 520, 110, 28);
    btnOK->ModalResult = mrOK;
    btnOK->Default = true;
    btnCancel = Put(new TFlatButton(this, Translate("Cancel")), "btnCancel", 436, 520, 110, 28);
    btnCancel->ModalResult = mrCancel;
    btnCancel->Cancel = true;
    // A longer translation of the hint takes the lines it needs; the list gives up that height.
    if (const int grow = lblInfo->heightForWidth(lblInfo->width()) - lblInfo->height(); grow > 0) {
        // If the hint needs 51 units and has 34, grow is 17: the list moves from 48 to 65 and
        // shrinks from 460 to 443, so its lower edge stays at 508, above OK and Cancel.
        lblInfo->resize(lblInfo->width(), lblInfo->height() + grow);
        for (QWidget* w :
             std::initializer_list<QWidget*>{lbItems, btnUp, btnDown, btnAddSep, btnRemoveSep, btnDefault})
            w->move(w->x(), w->y() + grow);
        lbItems->resize(lbItems->width(), lbItems->height() - grow);
    }
    // Ticks are saved to the model before it changes its items, then the list is rebuilt from it.
    // The handlers hold copies of act, because this local is gone when they run.
    auto act = [this](const std::function<void()>& F) {
        ReadChecks();
        F();
        Sync();
    };
    connect(btnUp, &TFlatButton::clicked, this, [this, act] { act([this] { Model.MoveSelected(-1); }); });
    connect(btnDown, &TFlatButton::clicked, this, [this, act] { act([this] { Model.MoveSelected(+1); }); });
    connect(btnAddSep, &TFlatButton::clicked, this, [this, act] { act([this] { Model.AddSepClick(); }); });
    connect(btnRemoveSep, &TFlatButton::clicked, this,
            [this, act] { act([this] { Model.RemoveSepClick(); }); });
    connect(btnDefault, &TFlatButton::clicked, this, [this, act] { act([this] { Model.DefaultClick(); }); });
    connect(btnOK, &TFlatButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &TFlatButton::clicked, this, &QDialog::reject);
    connect(lbItems, &QListWidget::currentRowChanged, this, [this](int r) {
        if (!FSyncing) Model.Selected = r;
    });
    connect(lbItems, &QListWidget::itemChanged, this, [this] {
        if (!FSyncing) ReadChecks();
    });
    SetupForm(this);
    AttachDialogHelper(this);
}

// Matches rows to Model.Items by position, which holds because Sync builds them in that order. The
// double bound covers a list not yet filled: with 0 rows no tick in the model changes.
void TTbDlg::ReadChecks() {
    for (int i = 0; i < lbItems->count() && i < int(Model.Items.size()); ++i)
        Model.Items[size_t(i)].Checked = lbItems->item(i)->checkState() == Qt::Checked;
}

// Without FSyncing the rebuild would damage the model: clear can report row -1, which would
// overwrite Selected, and setFlags signals a change before the tick is set, so ReadChecks would
// store the new row as unchecked.
void TTbDlg::Sync() {
    FSyncing = true;
    lbItems->clear();
    for (const auto& it : Model.Items) {
        auto* li = new QListWidgetItem(QStr(it.Caption), lbItems);
        li->setFlags(li->flags() | Qt::ItemIsUserCheckable);
        li->setCheckState(it.Checked ? Qt::Checked : Qt::Unchecked);
    }
    lbItems->setCurrentRow(Model.Selected);
    FSyncing = false;
}

// Ticks in the old list are not read first, as the given layout replaces them.
void TTbDlg::LoadLayout(const std::vector<std::string>& Layout) {
    Model.LoadLayout(Layout);
    Sync();
}

// Reads the ticks itself, so OK can accept directly. It still works after exec, since an accepted
// dialog is only hidden.
std::vector<std::string> TTbDlg::GetLayout() {
    ReadChecks();
    return Model.GetLayout();
}

// Layout is both input and result; it is written only after OK, so Cancel leaves the caller's
// layout as it was.
bool EditToolbarLayout(QWidget* Owner, const std::vector<std::string>& Ids,
                       const std::vector<std::string>& Captions, std::vector<std::string>& Layout,
                       const std::string& DefaultLayout) {
    TTbDlg dlg(Owner, Ids, Captions, DefaultLayout);
    dlg.LoadLayout(Layout);
    if (dlg.exec() != QDialog::Accepted) return false;
    Layout = dlg.GetLayout();
    return true;
}
