/*
 * Builds the simulator's window in code and joins its controls to the controller, TRidAroMainCtl.
 * An edit goes through SettingChange, which reads the controls into a configuration and hands it
 * over with the sender's object name; ConfigToControls carries a configuration the other way.
 * FUpdating is set while code writes to controls, so that their signals are not taken for the
 * user's edits, and FCreated holds changes back until the controller is ready. The controller
 * answers through the view methods near the end, and the view box paints straight from the
 * controller's picture and settings.
 */
#include "RidAroMainFormUnit.h"
#include "RidAroExtMount.h"
#include "RidAroImportFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/printf.h>

#include "RidAroSimState.h"
#include "ZorvGuiTour.h"
#include "uAppPaths.h"
#include "uFlatCtrls.h"
#include "uPaintedTexts.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

QString Q(const std::string& S) {
    return QString::fromStdString(S);
}

QString T(const char* Text) {
    return Q(Translate(Text));
}

// Blanks around a typed or pasted path, address or name are cut here, so they do not reach the
// configuration.
std::string S(const QString& Text) {
    return Text.trimmed().toStdString();
}

// Hint texts keep CR-LF as the catalogue writes them; Qt wants plain line feeds.
QString Lf(const std::string& Text) {
    QString s = Q(Text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

} // namespace

// The paint box of the camera's view.
class TRidAroForm::TViewBox : public QWidget, public TPaintsTexts {
public:
    // The box keeps no picture of its own. It reads the controller through Form at each paint, so
    // FCtl must exist before the box is first painted.
    TViewBox(TRidAroForm* Form, QWidget* Parent) : QWidget(Parent), FForm(Form) {
        setObjectName(QStringLiteral("pbView"));
        setMinimumSize(200, 150);
    }
    // The hint without a picture, the mount's position, where the frame came from and the field
    // of view under the picture.
    std::vector<TPaintedText> PaintedTexts() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // A text together with its alignment flags and colour. Texts builds one list of these, which
    // serves both the painting and PaintedTexts.
    struct TViewText {
        TPaintedText Text;
        int Flags;
        QColor Color;
    };
    bool HasPicture() const;
    QRect PictureRect() const;
    std::vector<TViewText> Texts() const;
    TRidAroForm* FForm;
};

// True only when the buffer really holds three bytes for each pixel, because paintEvent lets an
// image read it directly and a short buffer would be read past its end. A picture of 1200 x 800
// needs 2880000 bytes. The product is formed as size_t so that it cannot overflow an int.
bool TRidAroForm::TViewBox::HasPicture() const {
    const TRidAroMainCtl& ctl = *FForm->FCtl;
    return ctl.FPictureWidth > 0 && ctl.FPictureHeight > 0 &&
           ctl.FPicture.size() >= size_t(ctl.FPictureWidth) * ctl.FPictureHeight * 3;
}

// Fits the picture, or without one the sensor's shape, into the box and keeps its proportions. In
// a box of 808 x 630 a picture of 1200 x 800 gets the smaller of 600 / 800 and 800 / 1200, thus
// 0.667, and becomes 800 x 533 at the left edge 4 and the top edge 35. The height held back leaves
// room for the field of view line below.
QRect TRidAroForm::TViewBox::PictureRect() const {
    const TRidAroMainCtl& ctl = *FForm->FCtl;
    const bool picture = HasPicture();
    const double pw = picture ? ctl.FPictureWidth : std::max(SimWidth.load(), 1);
    const double ph = picture ? ctl.FPictureHeight : std::max(SimHeight.load(), 1);
    // The lower bound keeps the scale positive when the box is lower than the 30 pixels held back
    // for the text.
    const double s = std::max(std::min((height() - 30) / ph, (width() - 8) / pw), 0.01);
    const int w = int(std::lround(pw * s)), h = int(std::lround(ph * s));
    return {(width() - w) / 2, std::max((height() - h - 26) / 2, 4), w, h};
}

// Collects the texts for the present state, placed relative to PictureRect. The hint appears only
// without a picture and the origin of the frame only with one, while the field of view is there in
// both cases.
std::vector<TRidAroForm::TViewBox::TViewText> TRidAroForm::TViewBox::Texts() const {
    const TRidAroMainCtl& ctl = *FForm->FCtl;
    const TRidAroConfig& c = ctl.FConfig;
    const bool picture = HasPicture();
    const QRect r = PictureRect();
    const QColor silver(192, 192, 192), light(255, 208, 144);
    const QFont f = font();
    const int line = fontMetrics().height();
    std::vector<TViewText> out;
    if (!picture)
        out.push_back({{c.Preview ? Translate("Preview of the camera field of view")
                                  : Translate("Live preview is off (Camera tab)"),
                        f, r.adjusted(8, 8, -8, -8), true},
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                       silver});
    // Without a picture the hint takes the first line, so the mount's position moves down by one
    // line height and does not run over it.
    const int textTop = r.top() + 6 + (picture ? 0 : line);
    if (!ctl.FMountText.empty())
        out.push_back({{ctl.FMountText, f, RoomFrom(QPoint(r.left() + 8, textTop), size())},
                       Qt::AlignLeft | Qt::AlignTop,
                       light});
    if (picture)
        out.push_back({{ctl.FFromClient ? Translate("frame of a client")
                                        : fmt::sprintf(Translate("preview %g s"), c.PreviewExpS),
                        f, QRect(r.left(), r.top() + 6, r.width() - 8, line)},
                       Qt::AlignRight | Qt::AlignTop,
                       light});
    // Arc seconds per pixel from micrometres and millimetres: 3.76 µm at 500 mm gives 206.265 *
    // 3.76 / 500 = 1.55, and 6000 such pixels span about 155 arc minutes. The focal length counts
    // as at least 1 mm, so a zero cannot divide.
    const double scale = 206.264806 * SimPixelUm.load() / std::max(c.FocalMm, 1.0);
    out.push_back({{fmt::sprintf(Translate("Field of view %.1f' x %.1f'   %.2f\"/px   %d x %d px"),
                                 SimWidth.load() * scale / 60, SimHeight.load() * scale / 60, scale,
                                 SimWidth.load(), SimHeight.load()),
                    f, RoomFrom(QPoint(r.left(), r.bottom() + 6), size())},
                   Qt::AlignLeft | Qt::AlignTop,
                   silver});
    return out;
}

// Takes the texts from the same list that paintEvent draws, so what is reported cannot differ from
// what is on the screen.
std::vector<TPaintedText> TRidAroForm::TViewBox::PaintedTexts() const {
    std::vector<TPaintedText> out;
    for (const TViewText& t : Texts())
        out.push_back(t.Text);
    return out;
}

// Paints from back to front: black ground, picture, frame, crosshair, then the texts, so the later
// ones stay readable over a bright picture.
void TRidAroForm::TViewBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const TRidAroMainCtl& ctl = *FForm->FCtl;
    const TRidAroConfig& c = ctl.FConfig;
    const QRect r = PictureRect();
    if (HasPicture()) {
        // The image is only a view of the controller's buffer, which must stay unchanged until
        // drawImage returns. The row length is given because the rows are packed: 1199 pixels take
        // 3597 bytes, while QImage would otherwise expect rows padded to a multiple of four, here
        // 3600.
        const QImage img(ctl.FPicture.data(), ctl.FPictureWidth, ctl.FPictureHeight, ctl.FPictureWidth * 3,
                         QImage::Format_RGB888);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(r, img);
    }
    p.setPen(QColor(80, 80, 80));
    // A rectangle drawn with a one pixel pen reaches one pixel beyond its width and height, so it
    // is made smaller to stay on the picture's edge.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    if (c.Crosshair) {
        // The unit of the crosshair. In a picture 600 px high it is 50: a circle of radius 50, and
        // arms running from 50 to 150 px, which leave the centre free for the star being judged.
        // Small pictures keep at least 6 px.
        const int f = std::max(r.height() / 12, 6);
        const QPoint m = r.center();
        p.setPen(QPen(QColor(255, 160, 0), 1));
        p.drawLine(m.x() - 3 * f, m.y(), m.x() - f, m.y());
        p.drawLine(m.x() + f, m.y(), m.x() + 3 * f, m.y());
        p.drawLine(m.x(), m.y() - 3 * f, m.x(), m.y() - f);
        p.drawLine(m.x(), m.y() + f, m.x(), m.y() + 3 * f);
        p.drawEllipse(m, f, f);
    }
    for (const TViewText& t : Texts()) {
        p.setPen(t.Color);
        p.drawText(t.Text.Room, t.Flags, Q(t.Text.Text));
    }
}

// ---------------------------------------------------------------------------------------------

TRidAroForm::TRidAroForm(TRidAroCameraFactory CameraFactory, const std::vector<std::string>& Args,
                         bool StartHidden)
    : QWidget(nullptr) {
    setObjectName(QStringLiteral("RidAroForm"));
    setWindowTitle(T("ZorvRidAro - sky simulator"));
    // Kept in a member that HelpClicked calls, so another way of opening a document can be put in
    // its place. The result tells whether the file could be handed to a program.
    OpenDocument = [](const std::string& Path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(Q(Path))); };
    // The controller gets the form as its view here, before any widget exists. Its Create is
    // therefore called only after BuildView, because the view methods write to labels and the
    // status bar without testing them.
    FCtl = std::make_unique<TRidAroMainCtl>(*this, std::move(CameraFactory));
    // Forwarding to real devices: the driver is made at once, its connection runs on the
    // forwarding device's own thread and the status timer binds it when it is done.
    FCtl->CreateRealDevice = CreateRowDevice;
    FCtl->WrapDevice = [](std::unique_ptr<TAstroDevice> Real, int32_t Kind, int32_t SharpPos,
                          double StepsPerPx) {
        return WrapRealDevice(std::move(Real), Kind, SharpPos, StepsPerPx);
    };
    FCtl->PollConnect = PollExtConnect;
    FCtl->FindDevices = FindForwardedDevices;
    resize(1280, 800);
    setMinimumSize(858, 560);
    tmStatus = new QTimer(this);
    tmStatus->setObjectName(QStringLiteral("tmStatus"));
    tmFocal = new QTimer(this);
    tmFocal->setObjectName(QStringLiteral("tmFocal"));
    // Single shot, so one start gives one call of FocalTimer.
    tmFocal->setSingleShot(true);
    connect(tmFocal, &QTimer::timeout, this, [this] { FCtl->FocalTimer(); });
    BuildView();
    // Signals raised by controls that are filled during Create must not come back as edits.
    // ConfigToControls restores the flag it found, so a call of it from Create leaves the flag set
    // until the line after Create.
    FUpdating = true;
    FCtl->Create(Args);
    FUpdating = false;
    // From here on SettingChange and RefreshDevicePages do their work; before, they return at
    // once. The derived texts and the device rows are therefore brought up to date by hand right
    // after it.
    FCreated = true;
    UpdateDerivedTexts();
    UpdateRows();
    // Joined and started after Create, so that no StatusTick can reach a controller that is still
    // being set up.
    connect(tmStatus, &QTimer::timeout, this, [this] { FCtl->StatusTick(); });
    tmStatus->start(TRidAroMainCtl::kStatusIntervalMs);
    if (QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    if (!StartHidden) show();
    RegisterRidAroImportTour();
    // The question a close with clients connected asks, in the kit's message dialog.
    RegisterTourDialog("CloseQuestion", [](QWidget* Owner) -> QWidget* {
        return NewFlatMessageDlg(
            "ZorvRidAro",
            Translate("Clients are connected to the simulator.\n\nYes = end the simulator, No = "
                      "keep it running in the background (hidden window)."),
            mtConfirmation, mbYes | mbNo | mbCancel, false, Owner);
    });
    StartGuiTour(this);
}

// The timers stop first, so that no tick comes in during Destroy. The child widgets still exist at
// this point, since Qt deletes them in the base class destructor, after this body; the controller
// may thus still write to them.
TRidAroForm::~TRidAroForm() {
    tmStatus->stop();
    tmFocal->stop();
    FCtl->Destroy();
}

// Lays out the view column, which takes all spare width, beside the settings column of fixed
// width, with the status bar below both. The two check boxes under the view are doubles of boxes
// on the Camera page, and the handlers at the end keep each pair equal.
void TRidAroForm::BuildView() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* body = new QHBoxLayout;
    root->addLayout(body, 1);
    // The view column: the black view above, the bar with its check boxes below it on the
    // window's own colours, outside the black panel, so that no theming of the panel can paint
    // their captions black on black.
    auto* viewColumn = new QWidget(this);
    viewColumn->setObjectName(QStringLiteral("pnlViewColumn"));
    auto* vc = new QVBoxLayout(viewColumn);
    vc->setContentsMargins(0, 0, 0, 0);
    vc->setSpacing(0);
    auto* viewPanel = new QWidget(viewColumn);
    viewPanel->setObjectName(QStringLiteral("pnlView"));
    // Without this a plain child widget does not paint the black of its palette.
    viewPanel->setAutoFillBackground(true);
    QPalette pal = viewPanel->palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, QColor(192, 192, 192));
    viewPanel->setPalette(pal);
    auto* vl = new QVBoxLayout(viewPanel);
    vl->setContentsMargins(0, 0, 0, 0);
    pbView = new TViewBox(this, viewPanel);
    vl->addWidget(pbView, 1);
    vc->addWidget(viewPanel, 1);
    auto* bar = new QWidget(viewColumn);
    bar->setObjectName(QStringLiteral("pnlViewBar"));
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(8, 2, 8, 4);
    cbViewPreview = new TFlatCheck(bar, Translate("Live preview"));
    cbViewPreview->setObjectName(QStringLiteral("cbViewPreview"));
    cbViewCross = new TFlatCheck(bar, Translate("Crosshair"));
    cbViewCross->setObjectName(QStringLiteral("cbViewCross"));
    bl->addWidget(cbViewPreview);
    bl->addWidget(cbViewCross);
    bl->addStretch(1);
    vc->addWidget(bar);
    body->addWidget(viewColumn, 1);

    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("pnlRight"));
    column->setFixedWidth(Scale(458));
    auto* cl = new QVBoxLayout(column);
    cl->setContentsMargins(4, 4, 4, 4);
    pcPages = new TFlatPages(column);
    pcPages->setObjectName(QStringLiteral("pcPages"));
    cl->addWidget(pcPages, 1);
    BuildPages();
    auto* buttons = new QWidget(column);
    buttons->setObjectName(QStringLiteral("pnlButtons"));
    auto* grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 4, 0, 0);
    auto button = [&](const char* Name, const char* Caption, const char* Hint, int Row, int Col) {
        auto* b = new TFlatButton(buttons, Translate(Caption));
        b->setObjectName(QString::fromLatin1(Name));
        if (Hint) b->setToolTip(T(Hint));
        b->setMinimumHeight(Scale(28));
        grid->addWidget(b, Row, Col);
        return b;
    };
    auto* btDefaults = button("btDefaults", "Defaults", nullptr, 0, 0);
    auto* btHelp = button("btHelp", "Help", nullptr, 0, 1);
    auto* btQuit = button("btQuit", "End the simulator", "End the server and the program", 1, 0);
    auto* btClose =
        button("btClose", "Hide",
               "Hide the window - the server keeps running in the background for its clients", 1, 1);
    connect(btDefaults, &TFlatButton::clicked, this, [this] { FCtl->Defaults(); });
    connect(btHelp, &TFlatButton::clicked, this, [this] { HelpClicked(); });
    connect(btQuit, &TFlatButton::clicked, this, [this] { FCtl->QuitClicked(); });
    connect(btClose, &TFlatButton::clicked, this, [this] { FCtl->HideClicked(); });
    cl->addWidget(buttons);
    body->addWidget(column);

    sbStatus = new QStatusBar(this);
    sbStatus->setObjectName(QStringLiteral("sbStatus"));
    sbStatus->setSizeGripEnabled(false);
    root->addWidget(sbStatus);

    // ReadControls looks at cbPreview and not at this box, so the state is copied there first;
    // otherwise SettingChange would read the old value and write it back here. The copy is made
    // under FUpdating, so that a signal from cbPreview does not report the same change a second
    // time.
    connect(cbViewPreview, &TFlatCheck::changed, this, [this] {
        if (FUpdating) return;
        FUpdating = true;
        cbPreview->SetChecked(cbViewPreview->Checked());
        FUpdating = false;
        SettingChange(cbPreview);
    });
    // The same copy as for the preview, but the box of the bar is the sender here, so the
    // controller is given the name cbViewCross. The value still comes from cbCrosshair, which is
    // why it is set first.
    connect(cbViewCross, &TFlatCheck::changed, this, [this] {
        if (FUpdating) return;
        FUpdating = true;
        cbCrosshair->SetChecked(cbViewCross->Checked());
        FUpdating = false;
        SettingChange(cbViewCross);
    });
}

namespace {

// A page of the column: a scroll box holding a form.
QFormLayout* NewPageForm(QWidget* Page, const char* Name) {
    auto* outer = new QVBoxLayout(Page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(Page);
    scroll->setObjectName(QString::fromLatin1(Name));
    // The content follows the width of the scroll box, so long labels wrap and rows that do not
    // fit break in two. That is what allows the horizontal scroll bar to be switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because the scroll area takes ownership of it in setWidget.
    auto* content = new QWidget;
    content->setObjectName(QString::fromLatin1(Name) + QStringLiteral("Content"));
    auto* form = new QFormLayout(content);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return form;
}

// The widget on which the form is installed. Controls are created with it as their parent from the
// start; it works only because NewPageForm has already given the form to its content widget.
QWidget* FormParent(QFormLayout* Form) {
    return Form->parentWidget();
}

QLabel* WrapLabel(QWidget* Parent, const char* Name, const QString& Text = QString()) {
    auto* l = new QLabel(Text, Parent);
    l->setObjectName(QString::fromLatin1(Name));
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

// Joins a control to SettingChange by its type. A control of a type not tested here is left
// unconnected without a message, so combo boxes need a handler of their own.
void TRidAroForm::Bind(QObject* Control) {
    if (auto* s = qobject_cast<QSpinBox*>(Control)) {
        connect(s, &QSpinBox::editingFinished, this, [this, s] { SettingChange(s); });
        // Keyboard tracking reports each digit, so typing 4500 would otherwise apply 4, 45 and 450
        // on the way. While the box has the focus only editingFinished counts, which comes with
        // Enter or when the focus leaves. A setValue from code also ends here and is held back by
        // FUpdating where it must not count as an edit.
        connect(s, qOverload<int>(&QSpinBox::valueChanged), this, [this, s] {
            if (!s->hasFocus()) SettingChange(s); // arrows and wheel apply at once, typing when leaving
        });
    } else if (auto* d = qobject_cast<QDoubleSpinBox*>(Control)) {
        connect(d, &QDoubleSpinBox::editingFinished, this, [this, d] { SettingChange(d); });
        connect(d, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, d] {
            // The same rule as for whole numbers: what is typed waits for editingFinished.
            if (!d->hasFocus()) SettingChange(d);
        });
    } else if (auto* e = qobject_cast<QLineEdit*>(Control)) {
        // Qt raises editingFinished for the user's edits and not for setText, so code that fills
        // an edit has to call SettingChange itself, as ChooseFile and ChooseFolder do.
        connect(e, &QLineEdit::editingFinished, this, [this, e] { SettingChange(e); });
    } else if (auto* c = qobject_cast<TFlatCheck*>(Control)) {
        connect(c, &TFlatCheck::changed, this, [this, c] { SettingChange(c); });
    }
}

void TRidAroForm::BuildPages() {
    BuildMountPage(pcPages->AddPage(Translate("Mount")));
    BuildFocuserPage(pcPages->AddPage(Translate("Focuser / wheel")));
    BuildCameraPage(pcPages->AddPage(Translate("Camera")));
    BuildSkyPage(pcPages->AddPage(Translate("Sky")));
    BuildServerPage(pcPages->AddPage(Translate("Server")));
    // In the order of the AddPage calls above, because the names are given by page index; a page
    // added or moved there has to be moved here too.
    const char* const names[5] = {"tsMount", "tsFocuser", "tsCamera", "tsSky", "tsServer"};
    for (int i = 0; i < 5; ++i)
        pcPages->Page(i)->setObjectName(QString::fromLatin1(names[i]));
    pcPages->SetActiveIndex(0);
}

namespace {

// Adds a labelled whole number box. The label's name swaps the two-letter prefix for "lb", so
// sePort gets lbPort; Name must therefore begin with such a prefix. The range also limits values
// set from code.
QSpinBox* AddInt(QFormLayout* F, const char* Name, const char* Caption, int Min, int Max, int Step) {
    auto* s = new QSpinBox(FormParent(F));
    s->setObjectName(QString::fromLatin1(Name));
    s->setRange(Min, Max);
    s->setSingleStep(Step);
    s->setKeyboardTracking(true);
    auto* l = new QLabel(T(Caption), FormParent(F));
    l->setObjectName(QStringLiteral("lb") + QString::fromLatin1(Name + 2));
    F->addRow(l, s);
    return s;
}

// As AddInt, for fractions. The box rounds to Decimals places and ReadControls reads the rounded
// number back: with three places a pixel size of 3.7604 is stored as 3.76. The places must
// therefore be fine enough for the setting and not just for its display.
QDoubleSpinBox* AddFloat(QFormLayout* F, const char* Name, const char* Caption, double Min, double Max,
                         double Step, int Decimals) {
    auto* s = new QDoubleSpinBox(FormParent(F));
    s->setObjectName(QString::fromLatin1(Name));
    s->setRange(Min, Max);
    s->setSingleStep(Step);
    s->setDecimals(Decimals);
    auto* l = new QLabel(T(Caption), FormParent(F));
    l->setObjectName(QStringLiteral("lb") + QString::fromLatin1(Name + 2));
    F->addRow(l, s);
    return s;
}

TFlatCheck* AddCheck(QFormLayout* F, const char* Name, const char* Caption) {
    auto* c = new TFlatCheck(FormParent(F), Translate(Caption));
    c->setObjectName(QString::fromLatin1(Name));
    F->addRow(c);
    return c;
}

TFlatButton* NewButton(QWidget* Parent, const char* Name, const std::string& Caption) {
    auto* b = new TFlatButton(Parent, Caption);
    b->setObjectName(QString::fromLatin1(Name));
    b->setMinimumHeight(Scale(26));
    return b;
}

// An edit with a "..." button beside it.
QLineEdit* AddPathEdit(QFormLayout* F, const char* Name, const char* Caption, const char* ButtonName,
                       TFlatButton*& Button) {
    auto* row = new QWidget(FormParent(F));
    row->setObjectName(QString::fromLatin1(Name) + QStringLiteral("Row"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* e = new QLineEdit(row);
    e->setObjectName(QString::fromLatin1(Name));
    // Handed back through the reference parameter, since the caller decides whether the button
    // picks a file or a folder.
    Button = NewButton(row, ButtonName, "...");
    Button->setFixedWidth(Scale(32));
    h->addWidget(e, 1);
    h->addWidget(Button);
    auto* l = new QLabel(T(Caption), FormParent(F));
    l->setObjectName(QStringLiteral("lb") + QString::fromLatin1(Name + 2));
    F->addRow(l, row);
    return e;
}

} // namespace

// Both numbers take the common path through Bind. The label below them starts empty and gets its
// text from SetServerStatus.
void TRidAroForm::BuildServerPage(QWidget* Page) {
    QFormLayout* f = NewPageForm(Page, "sbServer");
    sePort = AddInt(f, "sePort", "Alpaca port", 1024, 65535, 1);
    seIdle = AddInt(f, "seIdle", "End without clients after [min] (0 = never)", 0, 1440, 5);
    lbServerStatus = WrapLabel(FormParent(f), "lbServerStatus");
    f->addRow(lbServerStatus);
    Bind(sePort);
    Bind(seIdle);
}

// Most controls here are plain settings tied together by Bind. The focal length and the sensor
// list are connected separately, because the controller handles them in calls of their own.
void TRidAroForm::BuildCameraPage(QWidget* Page) {
    QFormLayout* f = NewPageForm(Page, "sbCamera");
    cbPreview = AddCheck(f, "cbPreview", "Live preview (when no client takes frames)");
    sePrevExp = AddFloat(f, "sePrevExp", "Preview exposure [s]", 0.01, 60, 0.5, 2);
    cbCrosshair = AddCheck(f, "cbCrosshair", "Crosshair");
    cbColor = AddCheck(f, "cbColor", "Colour camera (Bayer RGGB)");
    cbSensor = new QComboBox(FormParent(f));
    cbSensor->setObjectName(QStringLiteral("cbSensor"));
    // The position in this list is what SensorPresetChosen receives and what SensorListIndexOf
    // returns, so the items are added unsorted and unfiltered.
    for (const std::string& item : SensorListItems())
        cbSensor->addItem(Q(item));
    f->addRow(cbSensor);
    seSensorW = AddInt(f, "seSensorW", "Width [px]", 64, 20000, 2);
    seSensorH = AddInt(f, "seSensorH", "Height [px]", 64, 20000, 2);
    sePixel = AddFloat(f, "sePixel", "Pixel size [µm]", 0.5, 30, 0.01, 3);
    lbSensorNote = WrapLabel(FormParent(f), "lbSensorNote",
                             T("A change of the sensor is used at the next connection of the camera."));
    f->addRow(lbSensorNote);
    seFocal = AddFloat(f, "seFocal", "Focal length [mm]", 50, 20000, 10, 1);
    auto* btFromCapture = NewButton(FormParent(f), "btFromCapture", Translate("From ZorvCapture"));
    f->addRow(btFromCapture);
    seAperture = AddFloat(f, "seAperture", "Aperture [mm] (0 = focal length / 7)", 0, 2000, 5, 1);
    sePA = AddFloat(f, "sePA", "Position angle of the camera [deg]", -360, 360, 1, 1);
    lbOptics = WrapLabel(FormParent(f), "lbOptics");
    f->addRow(lbOptics);
    seVignette = AddFloat(f, "seVignette", "Vignetting in the corner (0..1)", 0, 1, 0.02, 2);
    seDust = AddInt(f, "seDust", "Dust rings on the sensor", 0, 20, 1);
    TFlatButton* btPtc = nullptr;
    edPtc = AddPathEdit(f, "edPtc", "Sensor analysis (CSV)", "btPtc", btPtc);
    seHot = AddFloat(f, "seHot", "Hot pixels (fraction)", 0, 0.05, 0.0001, 4);
    seCosmic = AddFloat(f, "seCosmic", "Cosmic rays [events / cm2 / s]", 0, 10, 0.01, 2);
    seGlow = AddFloat(f, "seGlow", "Amp glow [e-/s at the right edge]", 0, 1000, 1, 1);
    seBits = AddInt(f, "seBits", "ADC bits", 8, 16, 1);
    // seFocal is missing here on purpose: bound as well, each change of it would also go through
    // SettingChange beside the focal calls below.
    for (QObject* c : std::initializer_list<QObject*>{cbPreview, sePrevExp, cbCrosshair, cbColor, seSensorW,
                                                      seSensorH, sePixel, seAperture, sePA, seVignette,
                                                      seDust, edPtc, seHot, seCosmic, seGlow, seBits})
        Bind(c);
    // The controller is told whether the box has the focus, which separates a number still being
    // typed from one set in another way. The end of the typing is reported separately through
    // FocalEditingDone.
    connect(seFocal, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
        if (!FUpdating) FCtl->FocalChanged(v, seFocal->hasFocus());
    });
    connect(seFocal, &QDoubleSpinBox::editingFinished, this, [this] {
        if (!FUpdating) FCtl->FocalEditingDone();
    });
    connect(btFromCapture, &TFlatButton::clicked, this, [this] { FCtl->FromCapture(); });
    // The activated signal comes only from a choice by the user. UpdateDerivedTexts can thus set
    // the index to match the configuration without starting a preset.
    connect(cbSensor, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { FCtl->SensorPresetChosen(i); });
    connect(btPtc, &TFlatButton::clicked, this,
            [this] { ChooseFile(edPtc, Translate("Sensor analysis (*.csv)|*.csv|All files|*")); });
}

// One path edit serves all four star catalogues: edAstap shows the path of the kind chosen in
// cbCatalog, and ReadControls stores it in the field of that kind.
void TRidAroForm::BuildSkyPage(QWidget* Page) {
    QFormLayout* f = NewPageForm(Page, "sbSky");
    TFlatButton *btCatDir = nullptr, *btAstap = nullptr, *btDso = nullptr;
    edCatDir = AddPathEdit(f, "edCatDir", "Folder of downloaded catalogues", "btCatDir", btCatDir);
    edCatDir->setToolTip(T("Your own folder with downloaded catalogues - Find looks there first (also its "
                           "subfolders), the deep sky catalogue is taken from it when none is chosen"));
    cbCatalog = new QComboBox(FormParent(f));
    cbCatalog->setObjectName(QStringLiteral("cbCatalog"));
    // The order is the value of StarCatalog: 0 ASTAP, 1 Stellarium, 2 the own catalogue, 3 Cartes
    // du Ciel. ReadControls, ConfigToControls and the folder button below rely on these numbers.
    for (const char* k : {"ASTAP (D05 ... D80, V50)", "Stellarium (24 and newer)", "Own catalogue (imported)",
                          "Cartes du Ciel (SkyChart)"})
        cbCatalog->addItem(T(k));
    auto* lc = new QLabel(T("Star catalogue"), FormParent(f));
    lc->setObjectName(QStringLiteral("lbCatalog"));
    f->addRow(lc, cbCatalog);
    edAstap = AddPathEdit(f, "edAstap", "Folder / file of the catalogue", "btAstap", btAstap);
    auto* btFindAstap = NewButton(FormParent(f), "btFindAstap", Translate("Find"));
    auto* btImport = NewButton(FormParent(f), "btImport", Translate("Import a catalogue..."));
    auto* findRow = new QWidget(FormParent(f));
    auto* fr = new QHBoxLayout(findRow);
    fr->setContentsMargins(0, 0, 0, 0);
    fr->addWidget(btFindAstap);
    fr->addWidget(btImport);
    f->addRow(findRow);
    lbDb = WrapLabel(FormParent(f), "lbDb");
    f->addRow(lbDb);
    seMag = AddFloat(f, "seMag", "Magnitude limit", 6, 22, 0.5, 1);
    seSqm = AddFloat(f, "seSqm", "Sky brightness in the zenith [mag/arcsec2]", 15, 23, 0.1, 1);
    seExt = AddFloat(f, "seExt", "Extinction [mag/airmass]", 0, 1, 0.02, 2);
    seSeeing = AddFloat(f, "seSeeing", "Seeing FWHM [\"]", 0.3, 10, 0.1, 1);
    seSat = AddFloat(f, "seSat", "Satellites [passes / h / sq. deg]", 0, 20, 0.1, 1);
    cbRealSun = AddCheck(f, "cbRealSun", "Real Sun and Moon (twilight, moonlight)");
    cbDso = AddCheck(f, "cbDso", "Deep sky objects");
    cbBodies = AddCheck(f, "cbBodies", "Moon and planets");
    edDso = AddPathEdit(f, "edDso", "DSO catalogue (CSV / CdC)", "btDso", btDso);
    lbDso = WrapLabel(FormParent(f), "lbDsoInfo");
    f->addRow(lbDso);
    for (QObject* c : std::initializer_list<QObject*>{edCatDir, edAstap, seMag, seSqm, seExt, seSeeing, seSat,
                                                      cbRealSun, cbDso, cbBodies, edDso})
        Bind(c);
    // Not sent through SettingChange: at this moment edAstap still shows the path of the former
    // kind, and ReadControls would pair it with the new one. CatalogChosen gets only the index.
    connect(cbCatalog, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { FCtl->CatalogChosen(i); });
    connect(btFindAstap, &TFlatButton::clicked, this, [this] { FCtl->FindCatalog(); });
    connect(btImport, &TFlatButton::clicked, this, [this] {
        // The dialog fills in the file; it is used only when the dialog reports success, so a
        // cancelled import changes nothing here.
        std::string file;
        if (ShowImportDialog(this, file)) FCtl->CatalogImported(file);
    });
    connect(btCatDir, &TFlatButton::clicked, this, [this] {
        ChooseFolder(
            edCatDir,
            Translate("Folder of downloaded catalogues (ASTAP, Stellarium, Cartes du Ciel, OpenNGC ...)"));
    });
    connect(btAstap, &TFlatButton::clicked, this, [this] {
        const int kind = cbCatalog->currentIndex();
        // The own catalogue is a single file, while the other kinds are chosen as folders.
        if (kind == 2) {
            ChooseFile(edAstap, Translate("ZorvRidAro catalogue (*.zorvstars)|*.zorvstars|All files|*"));
            return;
        }
        ChooseFolder(edAstap, kind == 1
                                  ? Translate("Folder of the Stellarium star catalogues (stars/hip_gaia3)")
                              : kind == 3 ? Translate("Folder cat of Cartes du Ciel or one of its catalogues")
                                          : Translate("Folder of ASTAP or of its star database"));
    });
    connect(btDso, &TFlatButton::clicked, this, [this] {
        ChooseFile(edDso, Translate("Deep sky catalogue (NGC.csv, deep_sky.csv)|*.csv|All files|*"));
    });
}

// Builds the same block of controls for each forwarded device: Index 0 is the mount, 1 the
// focuser, 2 the filter wheel. Prefix goes into the object names, so "Foc" gives cbFocKind,
// edFocAddr and btFocConnect. The widgets are stored in FRows, where ReadControls,
// ConfigToControls and UpdateRows find them by the same index.
void TRidAroForm::BuildDeviceRow(QWidget*, QFormLayout* F, int32_t Index, const char* Prefix,
                                 const std::string& Caption, const std::vector<std::string>& Kinds,
                                 const std::string& AutoCaption) {
    TRow& r = FRows[Index];
    QWidget* parent = FormParent(F);
    const QString p = QString::fromLatin1(Prefix);
    r.Kind = new QComboBox(parent);
    r.Kind->setObjectName(QStringLiteral("cb") + p + QStringLiteral("Kind"));
    // The position is the stored kind: 0 for the built-in simulator, then Alpaca, INDI and ASCOM.
    // Callers must pass Kinds in this order.
    for (const std::string& k : Kinds)
        r.Kind->addItem(Q(k));
    auto* lk = new QLabel(Q(Caption), parent);
    lk->setObjectName(QStringLiteral("lb") + p + QStringLiteral("Kind"));
    F->addRow(lk, r.Kind);
    const QString hint = Lf(Translate("Alpaca: host:port of the server (e.g. 192.168.1.20:11111), device = "
                                      "its number (0)\r\nINDI: host:port of "
                                      "indiserver (localhost:7624), device = its name (e.g. EQMod "
                                      "Mount)\r\nASCOM: ProgID of the driver (e.g. "
                                      "EQMOD.Telescope); Find lists the installed drivers"));
    r.Address = new QLineEdit(parent);
    r.Address->setObjectName(QStringLiteral("ed") + p + QStringLiteral("Addr"));
    r.Address->setToolTip(hint);
    auto* la = new QLabel(T("Address / driver"), parent);
    la->setObjectName(QStringLiteral("lb") + p + QStringLiteral("Addr"));
    F->addRow(la, r.Address);
    r.Device = new QLineEdit(parent);
    r.Device->setObjectName(QStringLiteral("ed") + p + QStringLiteral("Dev"));
    r.Device->setToolTip(hint);
    auto* ld = new QLabel(T("Device"), parent);
    ld->setObjectName(QStringLiteral("lb") + p + QStringLiteral("Dev"));
    F->addRow(ld, r.Device);
    r.Found = new QComboBox(parent);
    r.Found->setObjectName(QStringLiteral("cb") + p + QStringLiteral("Found"));
    auto* lf = new QLabel(T("Found"), parent);
    lf->setObjectName(QStringLiteral("lb") + p + QStringLiteral("Found"));
    F->addRow(lf, r.Found);
    auto* buttons = new QWidget(parent);
    buttons->setObjectName(QStringLiteral("pnl") + p + QStringLiteral("Buttons"));
    auto* h = new QHBoxLayout(buttons);
    h->setContentsMargins(0, 0, 0, 0);
    r.Connect = NewButton(buttons, "", Translate("Connect"));
    r.Connect->setObjectName(QStringLiteral("bt") + p + QStringLiteral("Connect"));
    r.Disconnect = NewButton(buttons, "", Translate("Disconnect"));
    r.Disconnect->setObjectName(QStringLiteral("bt") + p + QStringLiteral("Disconnect"));
    r.Find = NewButton(buttons, "", Translate("Find"));
    r.Find->setObjectName(QStringLiteral("bt") + p + QStringLiteral("Find"));
    h->addWidget(r.Connect);
    h->addWidget(r.Disconnect);
    h->addWidget(r.Find);
    F->addRow(buttons);
    r.Auto = new TFlatCheck(parent, AutoCaption);
    r.Auto->setObjectName(QStringLiteral("cb") + p + QStringLiteral("Auto"));
    F->addRow(r.Auto);
    r.Source = WrapLabel(parent, "");
    r.Source->setObjectName(QStringLiteral("lb") + p + QStringLiteral("Source"));
    F->addRow(r.Source);
    Bind(r.Address);
    Bind(r.Device);
    Bind(r.Auto);
    // The handlers keep Index and not the local reference r, which ends with this function; the
    // row is looked up again when the signal comes.
    connect(r.Kind, qOverload<int>(&QComboBox::activated), this, [this, Index] {
        if (FUpdating) return;
        // The devices found belong to the former kind. The empty list also makes UpdateRows fill
        // it again, since that compares the number of entries.
        FRows[Index].Found->clear();
        FCtl->KindChanged(Index, ReadControls());
    });
    connect(r.Found, qOverload<int>(&QComboBox::activated), this, [this, Index](int i) {
        if (!FUpdating) FCtl->FoundChosen(Index, i);
    });
    connect(r.Connect, &TFlatButton::clicked, this, [this, Index] {
        // The fields are handed over first, so the connection is made with the address and device
        // that stand in the window even if an edit has not yet reported its end. The three rows
        // share the name btConnect.
        FCtl->SettingChange("btConnect", ReadControls());
        FCtl->ConnectExternal(Index, true);
    });
    connect(r.Disconnect, &TFlatButton::clicked, this, [this, Index] { FCtl->DisconnectExternal(Index); });
    connect(r.Find, &TFlatButton::clicked, this, [this, Index] { FCtl->FindExternal(Index); });
}

// Holds the mount's device row, its manual control and the error settings. Only the errors and the
// row's fields are settings; target, pad, tracking and park act on the mount at once.
void TRidAroForm::BuildMountPage(QWidget* Page) {
    QFormLayout* f = NewPageForm(Page, "sbMount");
    QWidget* parent = FormParent(f);
    BuildDeviceRow(Page, f, 0, "Mount", Translate("Mount"),
                   {Translate("Built-in simulator"), Translate("Real mount: Alpaca"),
                    Translate("Real mount: INDI"), Translate("Real mount: ASCOM (Windows)")},
                   Translate("Connect the real mount at the start"));
    lbMountPos = WrapLabel(parent, "lbMountPos");
    f->addRow(lbMountPos);
    edTarget = new QLineEdit(parent);
    edTarget->setObjectName(QStringLiteral("edTarget"));
    edTarget->setToolTip(T("Name (M 31, NGC 7000, Jupiter ...) or coordinates \"RA Dec\" J2000 (05 35 17 -05 "
                           "23 28, 83.82 -5.39)"));
    auto* lt = new QLabel(T("Target"), parent);
    lt->setObjectName(QStringLiteral("lbTargetCaption"));
    f->addRow(lt, edTarget);
    lbTarget = WrapLabel(parent, "lbTarget", QStringLiteral("-"));
    f->addRow(lbTarget);
    auto* gotoRow = new QWidget(parent);
    gotoRow->setObjectName(QStringLiteral("pnlGoto"));
    auto* gh = new QHBoxLayout(gotoRow);
    gh->setContentsMargins(0, 0, 0, 0);
    auto* btGoto = NewButton(gotoRow, "btGoto", Translate("GoTo"));
    auto* btSync = NewButton(gotoRow, "btSync", Translate("Sync"));
    gh->addWidget(btGoto);
    gh->addWidget(btSync);
    f->addRow(gotoRow);
    auto* pad = new QWidget(parent);
    pad->setObjectName(QStringLiteral("pnlPad"));
    auto* pg = new QGridLayout(pad);
    pg->setContentsMargins(0, 0, 0, 0);
    // Four tables with one index: 0 N, 1 S, 2 E, 3 W. It travels as padTag to PadDown and PadUp,
    // so the order is part of that contract. East stands on the left, as on the sky with north up,
    // and the middle cell is left for Stop.
    const char* const padNames[4] = {"btN", "btS", "btE", "btW"};
    const char* const padCaptions[4] = {"N", "S", "E", "W"};
    const int padPos[4][2] = {{0, 1}, {2, 1}, {1, 0}, {1, 2}};
    for (int d = 0; d < 4; ++d) {
        auto* b = NewButton(pad, padNames[d], Translate(padCaptions[d]));
        b->setToolTip(T("Hold the button to move the mount"));
        // A click signal comes only after the release, too late for moving while the button is
        // held. The tag and the event filter let eventFilter see the press and the release
        // separately.
        b->setProperty("padTag", d);
        b->installEventFilter(this);
        pg->addWidget(b, padPos[d][0], padPos[d][1]);
    }
    auto* btStop = NewButton(pad, "btStop", Translate("Stop"));
    pg->addWidget(btStop, 1, 1);
    f->addRow(pad);
    cbRate = new QComboBox(parent);
    cbRate->setObjectName(QStringLiteral("cbRate"));
    auto* lr = new QLabel(T("Rate"), parent);
    lr->setObjectName(QStringLiteral("lbRate"));
    f->addRow(lr, cbRate);
    cbTracking = AddCheck(f, "cbTracking", "Tracking");
    auto* parkRow = new QWidget(parent);
    parkRow->setObjectName(QStringLiteral("pnlPark"));
    auto* ph = new QHBoxLayout(parkRow);
    ph->setContentsMargins(0, 0, 0, 0);
    btPark = NewButton(parkRow, "btPark", Translate("Park"));
    auto* btHome = NewButton(parkRow, "btHome", Translate("Home"));
    ph->addWidget(btPark);
    ph->addWidget(btHome);
    f->addRow(parkRow);
    sePE = AddFloat(f, "sePE", "Periodic error amplitude [\"]", 0, 120, 1, 1);
    sePEPeriod = AddFloat(f, "sePEPeriod", "Worm period [s]", 10, 2000, 10, 0);
    sePolarAlt =
        AddFloat(f, "sePolarAlt", "Polar axis altitude error ['] (+ above the pole)", -600, 600, 1, 1);
    sePolarAz = AddFloat(f, "sePolarAz", "Polar axis azimuth error ['] (+ east)", -600, 600, 1, 1);
    for (QObject* c : std::initializer_list<QObject*>{sePE, sePEPeriod, sePolarAlt, sePolarAz})
        Bind(c);
    // Only shows how the controller reads the text. GoTo and Sync do not use this label; they pass
    // the text of the edit again when clicked.
    connect(edTarget, &QLineEdit::editingFinished, this, [this] {
        const QString t = Q(FCtl->TargetLabel(S(edTarget->text())));
        lbTarget->setText(t);
        lbTarget->setToolTip(t);
    });
    // The flag of GotoTarget tells the two buttons apart: false for GoTo, true for Sync.
    connect(btGoto, &TFlatButton::clicked, this, [this] { FCtl->GotoTarget(S(edTarget->text()), false); });
    connect(btSync, &TFlatButton::clicked, this, [this] { FCtl->GotoTarget(S(edTarget->text()), true); });
    connect(btStop, &TFlatButton::clicked, this, [this] { FCtl->StopMount(); });
    connect(btPark, &TFlatButton::clicked, this, [this] { FCtl->ParkClicked(); });
    connect(btHome, &TFlatButton::clicked, this, [this] { FCtl->HomeClicked(); });
    // Tracking is a state of the mount and not a setting, so the box sends a command instead of
    // going through Bind. The check of FUpdating keeps RefreshDevicePages from sending the state
    // it displays back as a command.
    connect(cbTracking, &TFlatCheck::changed, this, [this] {
        if (!FUpdating) FCtl->ToggleTracking(cbTracking->Checked());
    });
    // The rate is kept in the controller and is not among the fields that ReadControls fills.
    connect(cbRate, qOverload<int>(&QComboBox::activated), this, [this](int i) { FCtl->FRateIndex = i; });
}

// Holds two device rows, the focuser as row 1 and the filter wheel as row 2, each followed by its
// own manual controls.
void TRidAroForm::BuildFocuserPage(QWidget* Page) {
    QFormLayout* f = NewPageForm(Page, "sbFocuser");
    QWidget* parent = FormParent(f);
    BuildDeviceRow(Page, f, 1, "Foc", Translate("Focuser"),
                   {Translate("Built-in simulator"), Translate("Real focuser: Alpaca"),
                    Translate("Real focuser: INDI"), Translate("Real focuser: ASCOM (Windows)")},
                   Translate("Connect the real focuser at the start"));
    // The range starts at -1 because that value means the position at the connection and not a
    // real place of the focuser.
    seFocSharp = AddInt(f, "seFocSharp", "Sharp focus of the real focuser at", -1, 10000000, 10);
    seFocSharp->setToolTip(T("Position of the real focuser where the simulated stars are sharp (-1 = where "
                             "the focuser is at the connection)"));
    btFocSharpHere = NewButton(parent, "btFocSharpHere", Translate("Sharp here"));
    f->addRow(btFocSharpHere);
    seFocStepsPx =
        AddFloat(f, "seFocStepsPx", "Steps for 1 px of blur (0 = from the step size)", 0, 100000, 5, 1);
    lbFocuser = WrapLabel(parent, "lbFocuser");
    f->addRow(lbFocuser);
    seFocTarget = AddInt(f, "seFocTarget", "Position", 0, 50000, 100);
    auto* moveRow = new QWidget(parent);
    moveRow->setObjectName(QStringLiteral("pnlFocMove"));
    auto* mh = new QHBoxLayout(moveRow);
    mh->setContentsMargins(0, 0, 0, 0);
    auto* btFocGoto = NewButton(moveRow, "btFocGoto", Translate("Move"));
    auto* btFocIn = NewButton(moveRow, "btFocIn", Translate("In"));
    auto* btFocOut = NewButton(moveRow, "btFocOut", Translate("Out"));
    auto* btFocHalt = NewButton(moveRow, "btFocHalt", Translate("Halt"));
    for (QWidget* b : {btFocGoto, btFocIn, btFocOut, btFocHalt})
        mh->addWidget(b);
    f->addRow(moveRow);
    seFocStep = AddInt(f, "seFocStep", "Step", 1, 5000, 10);
    cbFocTempComp = AddCheck(f, "cbFocTempComp", "Temperature compensation");
    BuildDeviceRow(Page, f, 2, "Wheel", Translate("Filter wheel"),
                   {Translate("Built-in simulator"), Translate("Real filter wheel: Alpaca"),
                    Translate("Real filter wheel: INDI"), Translate("Real filter wheel: ASCOM (Windows)")},
                   Translate("Connect the real filter wheel at the start"));
    cbFilter = new QComboBox(parent);
    cbFilter->setObjectName(QStringLiteral("cbFilter"));
    auto* lfl = new QLabel(T("Filter"), parent);
    lfl->setObjectName(QStringLiteral("lbFilter"));
    f->addRow(lfl, cbFilter);
    lbWheel = WrapLabel(parent, "lbWheel");
    f->addRow(lbWheel);
    // Working values of the Move, In and Out buttons. They are neither bound nor read by
    // ReadControls, so each start of the window begins with 25000 and 100 again.
    seFocTarget->setValue(25000);
    seFocStep->setValue(100);
    Bind(seFocSharp);
    Bind(seFocStepsPx);
    connect(btFocSharpHere, &TFlatButton::clicked, this, [this] {
        int32_t position = 0;
        // Without a position from the real focuser the stored one stays as it is.
        if (!FCtl->RealFocuserPosition(position)) return;
        seFocSharp->setValue(position);
        // Called explicitly because setValue alone may pass nothing on: it raises no signal when
        // the number is already the same, and Bind ignores the signal while the box has the focus.
        SettingChange(seFocSharp);
    });
    connect(btFocGoto, &TFlatButton::clicked, this, [this] { FCtl->FocuserGoto(seFocTarget->value()); });
    // In is the negative direction: with a step of 100 the controller is asked for -100, and for
    // +100 by Out.
    connect(btFocIn, &TFlatButton::clicked, this, [this] { FCtl->FocuserStep(-seFocStep->value()); });
    connect(btFocOut, &TFlatButton::clicked, this, [this] { FCtl->FocuserStep(seFocStep->value()); });
    connect(btFocHalt, &TFlatButton::clicked, this, [this] { FCtl->FocuserHalt(); });
    connect(cbFocTempComp, &TFlatCheck::changed, this, [this] {
        if (!FUpdating) FCtl->FocuserTempComp(cbFocTempComp->Checked());
    });
    connect(cbFilter, qOverload<int>(&QComboBox::activated), this, [this](int i) { FCtl->FilterChosen(i); });
}

// Turns press and release of a pad button into PadDown and PadUp. The event is then passed on as
// usual, so the button still draws itself as pressed. Qt delivers the release to the widget that
// took the press, even when the pointer has left it by then, so dragging off the button also ends
// the movement.
bool TRidAroForm::eventFilter(QObject* Watched, QEvent* Event) {
    const QVariant tag = Watched->property("padTag");
    if (tag.isValid() &&
        (Event->type() == QEvent::MouseButtonPress || Event->type() == QEvent::MouseButtonRelease)) {
        auto* m = static_cast<QMouseEvent*>(Event);
        // Only the left button moves the mount; the others neither start nor end a movement.
        if (m->button() == Qt::LeftButton) {
            if (Event->type() == QEvent::MouseButtonPress)
                FCtl->PadDown(tag.toInt(), std::max(cbRate->currentIndex(), 0));
            else
                FCtl->PadUp(tag.toInt());
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

// ---- controls and settings ----------------------------------------------------------------------

TRidAroConfig TRidAroForm::ReadControls() const {
    // Starts from the present configuration, so fields that no control shows keep their values.
    // The result is a proposal only: FConfig itself is not changed here, the controller receives
    // the copy.
    TRidAroConfig c = FCtl->FConfig;
    c.Port = sePort->value();
    c.IdleMinutes = seIdle->value();
    c.Preview = cbPreview->Checked();
    c.PreviewExpS = sePrevExp->value();
    c.Crosshair = cbCrosshair->Checked();
    c.Color = cbColor->Checked();
    c.Width = seSensorW->value();
    c.Height = seSensorH->value();
    c.PixelUm = sePixel->value();
    c.FocalMm = seFocal->value();
    c.ApertureMm = seAperture->value();
    c.PADeg = sePA->value();
    c.Vignette = seVignette->value();
    c.Dust = seDust->value();
    c.PtcFile = S(edPtc->text());
    c.Hot = seHot->value();
    c.Cosmic = seCosmic->value();
    c.AmpGlow = seGlow->value();
    c.Bits = seBits->value();
    c.CatalogFolder = S(edCatDir->text());
    // A combo box without a selection reports -1, which counts as the first entry.
    c.StarCatalog = std::max(cbCatalog->currentIndex(), 0);
    // The shared path edit goes to the field of the chosen catalogue only. With StarCatalog 2 the
    // text is stored in OwnCatalog, while the other three paths stay as they were and come back
    // when their kind is chosen again.
    std::string& path = c.StarCatalog == 1   ? c.StellariumPath
                        : c.StarCatalog == 2 ? c.OwnCatalog
                        : c.StarCatalog == 3 ? c.CdcPath
                                             : c.AstapPath;
    path = S(edAstap->text());
    c.MagLimit = seMag->value();
    c.Sqm = seSqm->value();
    c.Extinction = seExt->value();
    c.Seeing = seSeeing->value();
    c.SatRate = seSat->value();
    c.RealSunMoon = cbRealSun->Checked();
    c.Dso = cbDso->Checked();
    c.Bodies = cbBodies->Checked();
    c.DsoPath = S(edDso->text());
    c.PEArcsec = sePE->value();
    c.PEPeriodS = sePEPeriod->value();
    c.PolarAltArcmin = sePolarAlt->value();
    c.PolarAzArcmin = sePolarAz->value();
    // The tables follow the row order mount, focuser, wheel, the same as in FRows and in
    // ConfigToControls; a different order here would store one device's address under another.
    int32_t* kinds[3] = {&c.MountKind, &c.FocuserKind, &c.WheelKind};
    std::string* addr[3] = {&c.MountAddress, &c.FocuserAddress, &c.WheelAddress};
    std::string* dev[3] = {&c.MountDevice, &c.FocuserDevice, &c.WheelDevice};
    bool* autos[3] = {&c.MountConnectAtStart, &c.FocuserConnectAtStart, &c.WheelConnectAtStart};
    for (int i = 0; i < 3; ++i) {
        *kinds[i] = std::max(FRows[i].Kind->currentIndex(), 0);
        *addr[i] = S(FRows[i].Address->text());
        *dev[i] = S(FRows[i].Device->text());
        *autos[i] = FRows[i].Auto->Checked();
    }
    c.SharpPos = seFocSharp->value();
    c.StepsPerPx = seFocStepsPx->value();
    return c;
}

// Writes the configuration to the controls, the counterpart of ReadControls; a new setting needs a
// line in both. The former state of FUpdating is kept and put back, so the function can be called
// from a section that has already set it.
void TRidAroForm::ConfigToControls() {
    const bool was = FUpdating;
    FUpdating = true;
    const TRidAroConfig& c = FCtl->FConfig;
    // The boxes limit what they are given, so a port of 80 is shown as 1024 and is read back as
    // such by the next ReadControls.
    sePort->setValue(c.Port);
    seIdle->setValue(c.IdleMinutes);
    cbPreview->SetChecked(c.Preview);
    cbViewPreview->SetChecked(c.Preview);
    sePrevExp->setValue(c.PreviewExpS);
    cbCrosshair->SetChecked(c.Crosshair);
    cbViewCross->SetChecked(c.Crosshair);
    cbColor->SetChecked(c.Color);
    seSensorW->setValue(c.Width);
    seSensorH->setValue(c.Height);
    sePixel->setValue(c.PixelUm);
    seFocal->setValue(c.FocalMm);
    seAperture->setValue(c.ApertureMm);
    sePA->setValue(c.PADeg);
    seVignette->setValue(c.Vignette);
    seDust->setValue(c.Dust);
    edPtc->setText(Q(c.PtcFile));
    seHot->setValue(c.Hot);
    seCosmic->setValue(c.Cosmic);
    seGlow->setValue(c.AmpGlow);
    seBits->setValue(c.Bits);
    edCatDir->setText(Q(c.CatalogFolder));
    // An index outside the list would leave the combo box without a selection, so it is brought to
    // the nearest valid one.
    cbCatalog->setCurrentIndex(std::clamp(c.StarCatalog, 0, 3));
    // Must show the path that belongs to the catalogue set just above, because ReadControls files
    // the text under that kind.
    edAstap->setText(Q(StarPathOf(c)));
    seMag->setValue(c.MagLimit);
    seSqm->setValue(c.Sqm);
    seExt->setValue(c.Extinction);
    seSeeing->setValue(c.Seeing);
    seSat->setValue(c.SatRate);
    cbRealSun->SetChecked(c.RealSunMoon);
    cbDso->SetChecked(c.Dso);
    cbBodies->SetChecked(c.Bodies);
    edDso->setText(Q(c.DsoPath));
    sePE->setValue(c.PEArcsec);
    sePEPeriod->setValue(c.PEPeriodS);
    sePolarAlt->setValue(c.PolarAltArcmin);
    sePolarAz->setValue(c.PolarAzArcmin);
    const int32_t kinds[3] = {c.MountKind, c.FocuserKind, c.WheelKind};
    const std::string addr[3] = {c.MountAddress, c.FocuserAddress, c.WheelAddress};
    const std::string dev[3] = {c.MountDevice, c.FocuserDevice, c.WheelDevice};
    const bool autos[3] = {c.MountConnectAtStart, c.FocuserConnectAtStart, c.WheelConnectAtStart};
    for (int i = 0; i < 3; ++i) {
        FRows[i].Kind->setCurrentIndex(std::clamp(kinds[i], 0, 3));
        FRows[i].Address->setText(Q(addr[i]));
        FRows[i].Device->setText(Q(dev[i]));
        FRows[i].Auto->SetChecked(autos[i]);
    }
    seFocSharp->setValue(c.SharpPos);
    seFocStepsPx->setValue(c.StepsPerPx);
    // The list is built anew from the controller's rate names. Clearing it loses the selection,
    // which is therefore set again from FRateIndex.
    cbRate->clear();
    for (const std::string& r : FCtl->FRateNames)
        cbRate->addItem(Q(r));
    cbRate->setCurrentIndex(FCtl->FRateIndex);
    FUpdating = was;
}

// The common way of a user's edit to the controller. It does nothing while code is filling the
// controls or before the controller is set up.
void TRidAroForm::SettingChange(QObject* Sender) {
    if (FUpdating || !FCreated) return;
    // The whole set of controls is read and not just the sender, so text in another edit that has
    // not yet reported its end is taken along.
    const TRidAroConfig c = ReadControls();
    // Brings the check boxes under the view in line with the Camera page. The flag may simply be
    // cleared afterwards, because the guard above has made sure that it was not set.
    FUpdating = true;
    cbViewPreview->SetChecked(c.Preview);
    cbViewCross->SetChecked(c.Crosshair);
    FUpdating = false;
    // The controller learns which control changed by its object name, so the names given in the
    // page builders are more than labels; renaming a control changes what arrives here.
    FCtl->SettingChange(S(Sender->objectName()), c);
}

// Refreshes what follows from the settings: the optics text, the matching sensor preset and the
// state of both catalogues.
void TRidAroForm::UpdateDerivedTexts() {
    // A call that comes before the pages are built has nothing to write to.
    if (!lbOptics) return;
    lbOptics->setText(Lf(FCtl->OpticsText()));
    const bool was = FUpdating;
    FUpdating = true;
    // The list follows the configuration, so a sensor size typed by hand is matched against the
    // presets again.
    cbSensor->setCurrentIndex(SensorListIndexOf(FCtl->FConfig));
    FUpdating = was;
    // Both are filled by the label calls and used twice, so each label has to take its tooltip and
    // colour before the next call overwrites them.
    bool found = false;
    std::string hint;
    lbDb->setText(Q(FCtl->StarCatalogLabel(found, hint)));
    lbDb->setToolTip(Lf(hint));
    // An empty style sheet gives the label its normal colour back once the catalogue is found.
    lbDb->setStyleSheet(found ? QString() : QStringLiteral("color: red"));
    lbDso->setText(Q(FCtl->DsoCatalogLabel(found, hint)));
    lbDso->setToolTip(Lf(hint));
    lbDso->setStyleSheet(found ? QString() : QStringLiteral("color: red"));
}

// Shows the controller's view of each device row: its text, which buttons may be used and the
// devices found.
void TRidAroForm::UpdateRows() {
    for (int i = 0; i < 3; ++i) {
        const TRidAroDeviceRow row = FCtl->DeviceRow(i);
        TRow& r = FRows[i];
        r.Source->setText(Q(row.Text));
        r.Source->setToolTip(Q(row.Text));
        r.Connect->setEnabled(row.ConnectEnabled);
        r.Found->setEnabled(row.FoundEnabled);
        r.Disconnect->setEnabled(row.DisconnectEnabled);
        r.Find->setEnabled(row.FindEnabled);
        r.Device->setEnabled(row.DeviceFieldEnabled);
        const std::vector<std::string> items = FCtl->FoundItems(i);
        // This runs at each refresh of the device pages. Filling the list only when the number of
        // entries differs keeps the entry the user has chosen.
        if (r.Found->count() != int(items.size())) {
            r.Found->clear();
            for (const std::string& it : items)
                r.Found->addItem(Q(it));
        }
    }
    // Row 1 is the focuser, the only row that this button belongs to.
    btFocSharpHere->setEnabled(FCtl->DeviceRow(1).SharpHereEnabled);
}

// ---- TRidAroMainView ----------------------------------------------------------------------------

bool TRidAroForm::WindowVisible() {
    return isVisible();
}

bool TRidAroForm::WindowMinimized() {
    return isMinimized();
}

// Restoring alone can leave the window behind others, so it is also raised and given the focus.
void TRidAroForm::ShowNormal() {
    showNormal();
    raise();
    activateWindow();
}

void TRidAroForm::ShowMinimized() {
    showMinimized();
}

void TRidAroForm::HideWindow() {
    hide();
}

// Ends the program once, however often it is called. FEnding also lets closeEvent accept a close
// on the way out without asking the controller again.
void TRidAroForm::EndApplication() {
    if (FEnding) return;
    FEnding = true;
    tmStatus->stop();
    // Queued, so that the caller (a timer, a click, closeEvent) returns first.
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

void TRidAroForm::SetStatusBar(const std::string& Text) {
    // The status bar has a single line. Lf first turns each CR-LF into one line feed, so a line
    // break becomes one blank.
    sbStatus->showMessage(Lf(Text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

void TRidAroForm::SetServerStatus(const std::string& Text) {
    lbServerStatus->setText(Lf(Text));
    lbServerStatus->setToolTip(Lf(Text));
}

void TRidAroForm::ShowMessage(TRidAroMsgKind Kind, const std::string& Text) {
    FlatMessageDlg("ZorvRidAro", Text,
                   Kind == rmInformation ? mtInformation
                   : Kind == rmWarning   ? mtWarning
                                         : mtError,
                   mbOK);
}

// A result other than Yes or No counts as Cancel, so the caller need not know how else the dialog
// can end.
TRidAroAnswer TRidAroForm::AskYesNoCancel(const std::string& Text) {
    const int r = FlatMessageDlg("ZorvRidAro", Text, mtConfirmation, mbYes | mbNo | mbCancel);
    return r == mrYes ? raYes : r == mrNo ? raNo : raCancel;
}

// Qt keeps override cursors on a stack, so each call with true needs one with false; a missing one
// leaves the wait cursor standing.
void TRidAroForm::SetBusyCursor(bool On) {
    if (On)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Shows the device state that the controller has gathered in FInfo. The early return also protects
// Create's own use of FUpdating, since this function clears the flag at the end and does not
// restore it.
void TRidAroForm::RefreshDevicePages() {
    if (!FCreated) return;
    const TRidAroDeviceInfo& i = FCtl->FInfo;
    lbMountPos->setText(Q(i.MountText));
    lbFocuser->setText(Q(i.FocuserText));
    lbWheel->setText(Q(i.WheelText));
    // A text that grows by a line takes its height now, not at the next turn of the event loop,
    // so that it is never shown cut in the meantime.
    for (QLabel* l : {lbMountPos, lbFocuser, lbWheel})
        if (QWidget* p = l->parentWidget(); p && p->layout()) p->layout()->activate();
    // Without the flag, showing the tracking or compensation state would send it back to the
    // device as a command.
    FUpdating = true;
    // Filled again only when the names differ, so a regular refresh does not clear the list while
    // the user has it open.
    if (i.FilterNames != FFilterNames) {
        FFilterNames = i.FilterNames;
        cbFilter->clear();
        for (const std::string& n : FFilterNames)
            cbFilter->addItem(Q(n));
    }
    cbTracking->SetChecked(i.Tracking);
    cbFocTempComp->SetChecked(i.TempComp);
    // A position outside the list, such as -1, leaves the last filter shown.
    if (i.WheelPosition >= 0 && i.WheelPosition < cbFilter->count())
        cbFilter->setCurrentIndex(i.WheelPosition);
    FUpdating = false;
    // One button serves both directions, so its caption names what the next click asks for.
    btPark->SetCaption(i.Parked ? Translate("Unpark") : Translate("Park"));
    UpdateRows();
    pbView->update();
}

// The texts are refreshed along with the picture, because the optics label and the field of view
// both follow from the settings.
void TRidAroForm::RepaintView() {
    UpdateDerivedTexts();
    pbView->update();
}

// Starting a running timer begins its wait anew, so a quick series of changes ends in one call:
// started with 500 ms at 0 and again at 300, it fires once at 800.
void TRidAroForm::StartFocalTimer(int32_t Ms) {
    tmFocal->start(Ms);
}

void TRidAroForm::StopFocalTimer() {
    tmFocal->stop();
}

bool TRidAroForm::FocalTimerActive() {
    return tmFocal->isActive();
}

// ---- window events ------------------------------------------------------------------------------

void TRidAroForm::closeEvent(QCloseEvent* Event) {
    // The end has already been decided, so no question is asked again.
    if (FEnding) {
        Event->accept();
        return;
    }
    // The controller decides what a close means: hide the window and go on, stay as it is, or
    // really close.
    switch (FCtl->CloseRequested()) {
    case rcHide:
        // The event is refused so that Qt does not treat the window as closed; it is then hidden
        // by hand and the program runs on.
        Event->ignore();
        hide();
        break;
    case rcNone:
        Event->ignore();
        break;
    case rcFree:
        Event->accept();
        break;
    }
}

void TRidAroForm::showEvent(QShowEvent* Event) {
    QWidget::showEvent(Event);
    // The minimizing is queued, so the window state changes only after Qt has finished handling
    // the show event.
    if (FCtl->FMinimizePending)
        QMetaObject::invokeMethod(
            this,
            [this] {
                FCtl->Shown();
                // Added to the present state, so that other bits, such as maximized, survive and
                // apply again when the window is restored.
                setWindowState(windowState() | Qt::WindowMinimized);
            },
            Qt::QueuedConnection);
}

// Opens the user guide with the program that the system has for it. A folder given through
// HelpFolder takes precedence over the usual one.
void TRidAroForm::HelpClicked() {
    const std::string guide = LocalUserGuide(HelpFolder ? HelpFolder() : HelpDir(), "ZorvRidAro");
    std::error_code ec;
    // The form with an error code does not throw; a folder that cannot be read is reported like a
    // missing guide.
    if (!std::filesystem::exists(guide, ec)) {
        ShowMessage(rmError, Translate("User guide not found:") + "\n" + guide);
        return;
    }
    // An opener that is not set counts as a failure, and the order of the tests keeps it from
    // being called.
    if (!OpenDocument || !OpenDocument(guide))
        ShowMessage(rmError, Translate("No program to open PDF documents:") + "\n" + guide);
}

namespace {

// "Name (*.x)|*.x|All files|*" as Qt's ";;" list.
QString QtFilter(const std::string& Filter) {
    // Splits into pairs of name and pattern. "Sensor analysis (*.csv)|*.csv|All files|*" becomes
    // "Sensor analysis (*.csv);;All files (*)": Qt takes the pattern from the brackets, so a name
    // without them gets its own added. A last part without a partner is dropped.
    QStringList parts = Q(Filter).split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        if (!name.contains(QLatin1Char('(')))
            name += QStringLiteral(" (") + parts[i + 1] + QStringLiteral(")");
        out << name;
    }
    return out.join(QStringLiteral(";;"));
}

} // namespace

// The present text is the starting point of the dialog. An empty answer means that it was
// cancelled, and then neither the edit nor the settings change.
void TRidAroForm::ChooseFile(QLineEdit* Edit, const std::string& Filter) {
    const QString f = QFileDialog::getOpenFileName(this, QString(), Edit->text(), QtFilter(Filter));
    if (f.isEmpty()) return;
    Edit->setText(f);
    // Setting the text from code raises no editingFinished, so the new path is passed on by hand.
    SettingChange(Edit);
}

// The counterpart of ChooseFile for folders, with the same rules for a cancelled dialog and for
// passing the path on.
void TRidAroForm::ChooseFolder(QLineEdit* Edit, const std::string& Title) {
    const QString f = QFileDialog::getExistingDirectory(this, Q(Title), Edit->text());
    if (f.isEmpty()) return;
    Edit->setText(f);
    SettingChange(Edit);
}
