/*
 * Builds the control panels for the mount, filter wheel and focuser, plus the object search inside
 * the mount panel, and keeps their controls in step with their models. A user's action goes to the
 * model, and Sync copies the model's state back into the controls, either right after the action
 * or when the model calls OnChanged. FSyncing is set during that copy so that value handlers do
 * not send the refreshed values back as if the user had entered them. Some sections exist twice,
 * once in the panel's own host and once in a mirror host; both copies drive the same model, and
 * MirrorCount bounds the loops over them. The panel constructors build the connection section
 * first, create and connect the remaining controls, and call Sync last, since Sync touches the
 * controls without null tests.
 */
#include "uDevicePanels.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QSpinBox>

#include <cmath>

#include "fConnect.h"
#include "uCommon.h"
#include "uFlatCtrls.h"
#include "uNumberFields.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uViewHelpers.h"

// Hosts for the second copies of sections: the mount panel uses the first, the filter and focuser
// panels share the second. They are read while a panel is constructed, so a host assigned later
// adds no copy to a panel that already exists. Null means the panel builds its sections once.
QWidget* MountMirrorHost = nullptr;
QWidget* FocusMirrorHost = nullptr;

namespace {

// Takes layout units and scales them here, so callers must pass unscaled numbers. The widget is
// returned to let creation and placement stand in one expression.
template <class T> T* Geo(T* W, int X, int Y, int Wd, int H) {
    W->setGeometry(Scale(X), Scale(Y), Scale(Wd), Scale(H));
    return W;
}

// Changes the text color in a copy of the label's palette, which leaves its other colors as they
// were. The color is looked up at the time of the call, so a label keeps its old one until the
// next call. A null label is ignored.
void SetLabelColor(QLabel* L, TColorRole Role) {
    if (!L) return;
    QPalette p = L->palette();
    p.setColor(QPalette::WindowText, RoleQColor(Role));
    L->setPalette(p);
}

// A refresh shows the model's value unless the user is typing in the field.
template <class TField, class TValue> void ShowValue(TField* Field, TValue Value) {
    // The setValue call can emit valueChanged, so the refresh code that calls this holds FSyncing
    // to keep the handlers quiet. A field being edited is skipped and catches up at a later
    // refresh.
    if (!EditInProgress(Field)) Field->setValue(Value);
}

// Builds a spin box whose parent may be null, in which case AddLabeledRow gives it one later.
QSpinBox* Spin(QWidget* P, int Min, int Max, int Value, int Step = 1) {
    auto* s = new QSpinBox(P);
    // The range has to come before the value: a new QSpinBox accepts 0 to 99 and would cut a start
    // value of 1000 down to 99.
    s->setRange(Min, Max);
    s->setValue(Value);
    s->setSingleStep(Step);
    return s;
}

} // namespace

// Reads the current theme on each call. Roles without a case of their own, normal text among them,
// get the ordinary text color.
QColor RoleQColor(TColorRole Role) {
    const TThemeColors& c = ThemeColors;
    switch (Role) {
    case crDim:
        return ToQColor(c.DimText);
    case crGood:
        return ToQColor(c.Good);
    case crWarning:
        return ToQColor(c.Warning);
    case crError:
        return ToQColor(c.Error);
    default:
        return ToQColor(c.Text);
    }
}

// ---------------------------------------------------------------------------------------------
// Object picker

TObjectPicker::TObjectPicker(QObject* Owner, QWidget* Parent, int& Top, TPickerCatalog& Catalog)
    : QObject(Owner), Model(Catalog) {
    // Top is an unscaled row position that the caller owns. It is the base for all placements
    // below and is moved past the finished block near the end.
    auto* l = new QLabel(QStr(Translate("Object")), Parent);
    l->move(Scale(10), Scale(Top + 4));
    cbObject = Geo(new QComboBox(Parent), 112, Top, 132, 23);
    cbObject->setEditable(true);
    l->setBuddy(cbObject); // the caption names the search field for screen readers
    cbObject->lineEdit()->setPlaceholderText(QStr(Translate("M57, NGC 7000, Vega…")));
    cbObject->setToolTip(
        QStr(Translate("Object name (Messier, NGC, IC, Sh2, star names…) – Enter = search. ") +
             Translate("Catalog deep_sky.csv from the ASTAP folder.")));
    // The field is a search box, not a list to complete from or add to: the query typed is the
    // query searched, never an earlier match brought back by completion or by Enter.
    cbObject->setCompleter(nullptr);
    // With NoInsert, Enter does not add the typed text to the list, so the list stays equal to
    // Model.Items and an index in one is valid in the other.
    cbObject->setInsertPolicy(QComboBox::NoInsert);
    // An editable combo box has the focus itself and hands its keys to its edit directly, past
    // any filter of the edit: Enter is caught on the combo box.
    cbObject->installEventFilter(this);
    // The button is one unit higher and three units taller than the field, which centers it on the
    // field's row. FitButtonFromLeft is given both widgets because a translated caption can need
    // another width.
    btnFind = Geo(new TFlatButton(Parent, Translate("Find")), 248, Top - 1, 46, 26);
    FitButtonFromLeft(btnFind, cbObject);
    // The examples shorten to fit the field (its drop-down arrow and frame off): a cut example
    // reads as a cut name.
    const QString examples = cbObject->lineEdit()->placeholderText();
    if (cbObject->fontMetrics().horizontalAdvance(examples) > cbObject->width() - Scale(34))
        cbObject->lineEdit()->setPlaceholderText(QStr(Translate("M57, Vega…")));
    lblStatus = Geo(new QLabel(Parent), 10, Top + 29, 285, 32);
    lblStatus->setWordWrap(true);
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblStatus->setProperty("zorvAutoSize", false);
    chkHorizon = Geo(new TFlatCheck(Parent, Translate("only above the horizon")), 10, Top + 65, 140, 20);
    chkHorizon->setToolTip(
        QStr(Translate("The search shows only objects that are above the horizon now (needs the "
                       "site location from the mount)")));
    cbCatalog = Geo(new QComboBox(Parent), 156, Top + 63, 138, 23);
    // The position in this list is what the activated handler below stores as CatalogFilter: 0 for
    // all catalogs, 1 for Messier, up to 4 for Sharpless. Reordering the entries changes the
    // meaning of the number the model receives.
    for (const char* c : {"all catalogs", "Messier", "NGC", "IC", "Sharpless"})
        cbCatalog->addItem(QStr(Translate(c)));
    cbCatalog->setToolTip(
        QStr(Translate("Limit the search to a catalog; with an empty Object field it lists the "
                       "first objects of the catalog")));
    // Makes room for a long translation by widening the check box and pushing the catalog list
    // right. At a scale of 1 with a caption 150 wide, need is 172, more than the 140 given, so the
    // list starts at 10 + 172 + 6 = 188 and keeps 294 - 188 = 106. Its width does not fall below
    // 80, even if it then passes the right edge.
    int need = Scale(22) + TextWidthOf(chkHorizon, Translate("only above the horizon"));
    if (need > chkHorizon->width()) {
        chkHorizon->resize(need, chkHorizon->height());
        int left = Scale(10) + need + Scale(6);
        cbCatalog->setGeometry(left, cbCatalog->y(), std::max(Scale(294) - left, Scale(80)),
                               cbCatalog->height());
    }
    // The three rows take 29 for the field, 34 for the status text and 29 for the options, 92 in
    // all. A caller that starts at 2 continues at 94.
    Top += 29 + 34 + 29;
    // Qt keeps override cursors on a stack, so each call with true needs one with false after it,
    // or the wait cursor stays for the whole application.
    Model.OnBusy = [](bool On) {
        if (On)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    };
    connect(btnFind, &TFlatButton::clicked, this, [this] { Find(); });
    // The activated signal comes from a choice by the user and not from setCurrentIndex, so the
    // Sync call here cannot trigger another pick.
    connect(cbObject, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        Model.PickIndex(i);
        Sync();
    });
    // This and the catalog handler only store the option. No search starts, and the results
    // already listed stay until the next one.
    connect(chkHorizon, &TFlatCheck::changed, this, [this] { Model.HorizonOnly = chkHorizon->Checked(); });
    connect(cbCatalog, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Model.CatalogFilter = i; });
}

// Turns Enter, on the main keys or the number pad, into a search. Other events go on to the normal
// handling.
bool TObjectPicker::eventFilter(QObject* O, QEvent* E) {
    if ((O == cbObject || O == cbObject->lineEdit()) && E->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(E);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            Find();
            // Returning true keeps the key from the combo box, which would otherwise process Enter
            // itself and could activate an entry on top of the search.
            return true; // the key is consumed
        }
    }
    return QObject::eventFilter(O, E);
}

// The typed text must reach the model before the search runs, and Sync must follow it to show the
// new list, status and selection.
void TObjectPicker::Find() {
    Model.Text = StdStr(cbObject->currentText());
    Model.Find();
    Sync();
}

// Starts a search from code instead of from the field. The display is refreshed whatever the
// outcome, so a failed search also shows its status, and the model's result is handed back.
bool TObjectPicker::SearchFor(const std::string& Text) {
    bool r = Model.SearchFor(Text);
    Sync();
    return r;
}

// Does nothing while the field is hidden or disabled. Selecting the old text lets the next typed
// name replace it.
void TObjectPicker::FocusSearch() {
    if (cbObject->isVisible() && cbObject->isEnabled()) {
        cbObject->setFocus();
        cbObject->lineEdit()->selectAll();
    }
}

// Brings the list, the edit text and the status line in line with the model, without losing what
// the user typed.
void TObjectPicker::Sync() {
    // The text is saved first because clearing the list empties the edit, and adding to an empty
    // combo box can select the first entry and put its name there.
    QString text = cbObject->currentText();
    std::vector<std::string> now;
    for (int i = 0; i < cbObject->count(); ++i)
        now.push_back(StdStr(cbObject->itemText(i)));
    // The list is rebuilt only when the items differ, which spares an unchanged list and its edit
    // text the disturbance of a clear and refill.
    if (now != Model.Items) {
        cbObject->clear();
        for (const auto& s : Model.Items)
            cbObject->addItem(QStr(s));
    }
    // A valid index also puts that item's name into the edit. With a negative index nothing is
    // selected, so the saved query is put back.
    if (Model.ItemIndex >= 0)
        cbObject->setCurrentIndex(Model.ItemIndex);
    else
        cbObject->setEditText(text);
    lblStatus->setText(QStr(Model.Status));
    lblStatus->setToolTip(QStr(Model.StatusHint));
    SetLabelColor(lblStatus, Model.StatusColor == pcError ? crError : crDim);
    // The popup opens last, when its entries and the current one are set, and only for a visible
    // field because it is placed relative to that field.
    if (Model.DroppedDown && cbObject->isVisible()) cbObject->showPopup();
}

// ---------------------------------------------------------------------------------------------
// Panel base

TDevicePanelBase::TDevicePanelBase(QObject* Owner, QWidget* AHost, TDevicePanelModel& Model)
    : QObject(Owner), Base(Model), Host(AHost) {}

// Belongs in the body of a derived constructor. The base receives a reference to a model that is a
// member of the derived class and is not constructed until the base is, so the base constructor
// may store the reference but must not use it.
void TDevicePanelBase::BuildConnectionSection() {
    // The callback captures the host pointer alone. The window is looked up at each call, so the
    // dialog gets the window the host is in at that time, or no parent when there is no host.
    QWidget* host = Host;
    Base.ChooseDevice = [host](int32_t Kind) {
        return TfrmConnect::ChooseDevice(host ? host->window() : nullptr, Kind);
    };
    QWidget* c = NewSection(TDevicePanelModel::ConnectionCaption(Base.Kind));
    StatusLabel = Geo(new QLabel(c), 10, 4, 284, 36);
    StatusLabel->setWordWrap(true);
    StatusLabel->setProperty("zorvAutoSize", false);
    StatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ConnectButton = AddButton(c, Translate("Connect…"), 8, 44, 140);
    DisconnectButton = AddButton(c, Translate("Disconnect"), 154, 44, 140);
    FinishSection(c, 76);
    // Both buttons refresh explicitly after the model call, so their state is right even if the
    // call ended without a change notification, for example when nothing was chosen.
    connect(ConnectButton, &TFlatButton::clicked, this, [this] {
        Base.ConnectViaDialog();
        Sync();
    });
    connect(DisconnectButton, &TFlatButton::clicked, this, [this] {
        Base.DisconnectClick();
        Sync();
    });
    // From here a model change leads to Sync, which needs the controls that the derived
    // constructor creates after this call. The derived destructors undo this link.
    Base.OnChanged = [this] { Sync(); };
}

TDevicePanelBase::~TDevicePanelBase() = default;

QWidget* TDevicePanelBase::NewSection(const std::string& Caption) {
    return AddSection(Host, Caption, NextDeviceSectionOrder());
}

// Creates a section in the panel's host and, if a mirror host is given, a second one there.
// Content1 is null without a mirror, so callers may use it only for copy 1 within MirrorCount. A
// panel with several mirrored sections has to pass the same host for each, because every call sets
// MirrorCount anew.
void TDevicePanelBase::AddMirroredSection(const std::string& Caption, QWidget*& Content0, QWidget*& Content1,
                                          QWidget* MirrorHost) {
    // The key is made from OriginalText instead of the displayed caption, so it does not follow
    // the interface language. "GoTo / sync" gives "Dev_GoTo_/_sync": spaces become underscores,
    // other characters stay. The copy in the mirror host gets no such key.
    std::string key = "Dev_" + OriginalText(Caption);
    for (char& ch : key)
        if (ch == ' ') ch = '_';
    Content0 = AddSection(Host, Caption, NextDeviceSectionOrder(), key);
    MirrorCount = 1;
    Content1 = nullptr;
    if (MirrorHost) {
        MirrorCount = 2;
        Content1 = AddSection(MirrorHost, Caption, NextDeviceSectionOrder());
        // The content widget sits inside an outer section widget, and it is the outer one that
        // must be hidden, or an empty frame with its caption would remain. It starts hidden, and
        // the base Sync decides when it appears.
        QWidget* outer = Content1->parentWidget();
        outer->hide();
        Mirrors.push_back(outer);
    }
}

// Puts a caption and a control on one row, makes Parent the owner of the control and moves Row
// below it. Row and Width are unscaled, whereas the label and control geometry read back here is
// already scaled.
QLabel* TDevicePanelBase::AddLabeledRow(QWidget* Parent, const std::string& Caption, QWidget* Control,
                                        int& Row, int Width) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->move(Scale(10), Scale(Row + 4));
    // The label needs its final size now, because the control's left edge is derived from its
    // width.
    l->adjustSize();
    Control->setParent(Parent);
    // A translated caption longer than the column pushes the control right, never over it.
    int left = std::max(Scale(112), l->x() + l->width() + Scale(6));
    // What the caption takes is removed from the width, so the right edge stays put. At a scale of
    // 1, a caption 120 wide ends at 130 and moves the control to 136; a Width of 170 shrinks by 24
    // to 146, and the row still ends at 282. Below 40 the width stops shrinking and the edge gives
    // way.
    int width = std::max(Scale(Width) - (left - Scale(112)), Scale(40));
    Control->setGeometry(left, Scale(Row), width, std::max(Control->height(), Scale(23)));
    // Heights from 23 to 30 are kept, so a button of 28 stays as it is. Anything taller, such as
    // the large default size of a widget that was never laid out, is set to 23.
    if (Control->height() > Scale(30)) Control->resize(Control->width(), Scale(23));
    // The height is converted back to layout units before it is added. A 23 high field advances
    // Row by 29, a 28 high button by 34.
    Row += std::max(Unscale(Control->height()), 23) + 6;
    return l;
}

// Adds a dimmed caption with a value label that shows a dash until Sync fills it. The value starts
// at 112, or further right after a long caption, and takes the space up to 294. Row advances by a
// fixed 22.
QLabel* TDevicePanelBase::AddValueRow(QWidget* Parent, const std::string& Caption, int& Row) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->move(Scale(10), Scale(Row));
    l->adjustSize();
    SetLabelColor(l, crDim);
    auto* v = new QLabel(QStr("–"), Parent);
    int left = std::max(Scale(112), l->x() + l->width() + Scale(6));
    v->move(left, Scale(Row));
    v->setProperty("zorvAutoSize", false);
    v->resize(Scale(294) - left, Scale(18));
    Row += 22;
    return v;
}

TFlatButton* TDevicePanelBase::AddButton(QWidget* Parent, const std::string& Caption, int Left, int Top,
                                         int Width) {
    return Geo(new TFlatButton(Parent, Caption), Left, Top, Width, 28);
}

// Has to be called after the last child is placed, since the height comes from the children. Null
// content is accepted, as is content whose parent is not a TSectionOuter; both are left alone.
void TDevicePanelBase::FinishSection(QWidget* Content, int Row) {
    if (!Content) return;
    (void)Row; // the section measures its content by the children
    if (auto* s = qobject_cast<TSectionOuter*>(Content->parentWidget())) s->UpdateHeight();
}

// The derived versions call this first and then refresh their own controls.
void TDevicePanelBase::Sync() {
    SetLabelText(StatusLabel, Base.StatusText);
    ConnectButton->setEnabled(Base.ConnectEnabled());
    DisconnectButton->setEnabled(Base.DisconnectEnabled());
    // Visibility is touched only where it differs, and the host is arranged once after the loop
    // instead of once per section. One entry is enough for that, because the mirrored sections of
    // a panel share a host.
    bool changed = false;
    for (auto& m : Mirrors)
        if (m && m->isVisible() != Base.MirrorsVisible()) {
            m->setVisible(Base.MirrorsVisible());
            changed = true;
        }
    if (changed && !Mirrors.empty() && Mirrors[0]) ArrangeHost(Mirrors[0]);
}

// ---------------------------------------------------------------------------------------------
// Mount panel

TMountPanel::TMountPanel(QObject* Owner, QWidget* AHost, TUserPrompts& Prompts, TPickerCatalog& Catalog)
    : TDevicePanelBase(Owner, AHost, Model), Model(Prompts) {
    BuildConnectionSection();
    // Lets the model ask whether the left button is down at this moment, independently of the
    // press and release events that eventFilter passes on.
    Model.LeftButtonDown = [] { return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0; };
    QWidget* pos = NewSection(Translate("Mount position"));
    int row = 2;
    // The order matters: Sync writes its texts by the same seven positions, and the code below
    // takes 5 as the state and 6 as the field rotation. A new row must be added in both places.
    for (const char* c : {"Right ascension", "Declination", "Altitude / azimuth", "Sidereal time / HA",
                          "Pier side", "State", "Field rotation"})
        Values.push_back(AddValueRow(pos, Translate(c), row));
    QFont bold = Values[5]->font();
    bold.setBold(true);
    Values[5]->setFont(bold);
    Values[6]->setToolTip(
        QStr(Translate("Field rotation of an alt-az mount at the current position (sidereal rate × "
                       "cos latitude × cos azimuth / cos altitude). It grows toward the zenith and "
                       "is zero due east and west.")));
    // The list position is the model's mount type in both directions: the handler sends it and
    // Sync selects by it, with 0 automatic, 1 equatorial and 2 alt-az.
    cbMountType = new QComboBox;
    for (const char* t : {"automatic (driver)", "equatorial", "alt-az"})
        cbMountType->addItem(QStr(Translate(t)));
    cbMountType->setToolTip(QStr(Translate("Automatic = as reported by the driver (ASCOM / Alpaca "
                                           "AlignmentMode, INDI MOUNT_TYPE). Alt-az (e.g. AZ-EQ5 / "
                                           "AZ-EQ6 in AZ mode, Dobsonian, SynScan AZ GoTo): no meridian flip "
                                           "in the sequence, the live stack aligns with "
                                           "rotation, polar alignment is not available.")));
    AddLabeledRow(pos, Translate("Mount type"), cbMountType, row, 178);
    FinishSection(pos, row);
    // Reacts to activated, which setCurrentIndex in Sync does not emit, so this handler needs no
    // FSyncing test.
    connect(cbMountType, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Model.MountTypeChange(i); });

    QWidget *g0, *g1, *m0, *m1;
    AddMirroredSection(Translate("GoTo / sync"), g0, g1, MountMirrorHost);
    // Created before the copies, since BuildCopy hands this list to the tracking buttons of each
    // one.
    Icons = TIconList::CreateSized(this, 16, ThemeColors.IconColor);
    AddMirroredSection(Translate("Manual mount control"), m0, m1, MountMirrorHost);
    // Runs once or twice. The second contents g1 and m1 are read only in the second round, which
    // takes place only if a mirror host supplied them.
    for (int c = 0; c < MirrorCount; ++c) {
        QWidget* g = c == 0 ? g0 : g1;
        QWidget* m = c == 0 ? m0 : m1;
        int top = 2;
        // The picker moves top from 2 to 94, and the coordinate rows continue from there.
        Pickers[c] = new TObjectPicker(this, g, top, Catalog);
        // Each copy has a picker and search state of its own, but a selected object goes to the
        // one mount model, so it does not matter in which copy it was picked.
        Pickers[c]->Model.OnSelect = [this](const TSkyObject& o) { Model.ObjectPicked(o); };
        // The site is returned through the two references, and the bool tells the picker whether
        // they hold a usable location.
        Pickers[c]->Model.OnGetSite = [this](double& lat, double& lon) { return Model.GetSite(lat, lon); };
        edRA[c] = new QLineEdit;
        edRA[c]->setPlaceholderText(QStr(Translate("hh mm ss")));
        edRA[c]->setToolTip(
            QStr(Translate("Right ascension: 12 34 56.7, 12:34:56, 12h34m56s or 12.58 (hours)")));
        AddLabeledRow(g, Translate("RA"), edRA[c], top, 170);
        edDec[c] = new QLineEdit;
        edDec[c]->setPlaceholderText(QStr(Translate("±dd mm ss")));
        edDec[c]->setToolTip(QStr(Translate("Declination: +12 34 56, -5:30:00, -5° 30′ or 41.27 (degrees)")));
        AddLabeledRow(g, Translate("Dec"), edDec[c], top, 170);
        btnCurrent[c] = AddButton(g, Translate("Current"), 8, top, 90);
        btnCurrent[c]->setToolTip(QStr(Translate("Take the current mount position")));
        btnGoto[c] = AddButton(g, Translate("GoTo"), 104, top, 90);
        btnSync[c] = AddButton(g, Translate("Sync"), 200, top, 90);
        btnSync[c]->setToolTip(QStr(Translate("Sync: the mount points at the entered coordinates")));
        top += 34;
        btnStop[c] = AddButton(g, Translate("STOP"), 8, top, 282);
        btnStop[c]->FontColor = clRed;
        btnStop[c]->setToolTip(QStr(Translate("Stop slewing and manual motion")));
        FinishSection(g, top + 30);
        // Comes last in the round, because BuildCopy connects the fields and buttons of this copy
        // that were created above.
        BuildCopy(c, g, m);
    }
    // Pulse guiding.
    QWidget* pg = NewSection(Translate("Pulse guiding"));
    row = 2;
    lblGuideRate = AddValueRow(pg, Translate("Rate"), row);
    // The start value is set before the handler is connected, so only later edits are written to
    // Model.PulseLength. Sync enables or disables this field but does not set its value.
    sePulse = Spin(nullptr, 10, 10000, 1000, 100);
    sePulse->setToolTip(QStr(Translate("Pulse length in milliseconds")));
    AddLabeledRow(pg, Translate("Length [ms]"), sePulse, row, 80);
    // Whole sentences: a direction's word takes its own case and preposition in each language.
    const std::string pulseHints[4] = {
        Translate("One guide pulse: north (+Dec)"), Translate("One guide pulse: south (−Dec)"),
        Translate("One guide pulse: east (+RA)"), Translate("One guide pulse: west (−RA)")};
    const char* dirs[4] = {"N", "S", "E", "W"};
    // The index k is the direction code for the model: 0 north, 1 south, 2 east, 3 west. Hints,
    // captions and PulseClick depend on this one order. The buttons start at 8, 79, 150 and 221,
    // and the last ends at 287.
    for (int k = 0; k < 4; ++k) {
        btnPulse[k] = AddButton(pg, Translate(dirs[k]), 8 + 71 * k, row, 66);
        btnPulse[k]->setToolTip(QStr(pulseHints[k]));
        connect(btnPulse[k], &TFlatButton::clicked, this, [this, k] { Model.PulseClick(k); });
    }
    FinishSection(pg, row + 30);
    connect(sePulse, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) { Model.PulseLength = v; });
    // Tracking and parking.
    QWidget* tp = NewSection(Translate("Tracking and parking"));
    row = 2;
    chkTrack = new TFlatCheck(nullptr, Translate("on"));
    // The size is set before the row is built because AddLabeledRow looks at the height: 20 is
    // raised to 23, while an unsized widget would go through the branch for oversized ones.
    chkTrack->resize(Scale(170), Scale(20));
    AddLabeledRow(tp, Translate("Tracking"), chkTrack, row, 170);
    cbTrackingRate = new QComboBox;
    AddLabeledRow(tp, Translate("Rate"), cbTrackingRate, row, 170);
    btnPark = AddButton(tp, Translate("Park"), 8, row, 90);
    btnUnpark = AddButton(tp, Translate("Unpark"), 104, row, 90);
    btnHome = AddButton(tp, Translate("Home"), 200, row, 90);
    btnHome->setToolTip(QStr(Translate("Find the home position (FindHome)")));
    FinishSection(tp, row + 30);
    connect(chkTrack, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Model.TrackCheckChange(chkTrack->Checked());
    });
    connect(cbTrackingRate, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (!FSyncing) Model.TrackingRateChange(i);
    });
    connect(btnPark, &TFlatButton::clicked, this, [this] { Model.ParkClick(); });
    connect(btnUnpark, &TFlatButton::clicked, this, [this] { Model.UnparkClick(); });
    connect(btnHome, &TFlatButton::clicked, this, [this] { Model.HomeClick(); });
    Sync();
}

TMountPanel::~TMountPanel() {
    // Cuts the link before the members are destroyed, so that a late notification from the model
    // cannot run Sync on a panel that is partly gone.
    Model.OnChanged = nullptr;
}

// Connects the GoTo controls of copy c, which already exist, and creates the manual control
// section in m. The content of the GoTo section is not needed and its parameter stays unnamed.
void TMountPanel::BuildCopy(int c, QWidget*, QWidget* m) {
    connect(btnCurrent[c], &TFlatButton::clicked, this, [this] { Model.CurrentClick(); });
    connect(btnGoto[c], &TFlatButton::clicked, this, [this] { Model.GotoClick(); });
    connect(btnSync[c], &TFlatButton::clicked, this, [this] { Model.SyncClick(); });
    connect(btnStop[c], &TFlatButton::clicked, this, [this] { Model.StopMotion(); });
    // Sends both coordinates on every edit, so the model holds the pair as it stands in this copy.
    // The textEdited signal reports typing and not setText, so the refresh of the other copy does
    // not come back here.
    auto edited = [this, c] {
        if (!FSyncing) Model.SetGotoFields(StdStr(edRA[c]->text()), StdStr(edDec[c]->text()));
    };
    connect(edRA[c], &QLineEdit::textEdited, this, edited);
    connect(edDec[c], &QLineEdit::textEdited, this, edited);
    // The cross of direction buttons, the stop and the refine button.
    const int pos[4][2] = {{60, 4}, {60, 104}, {10, 54}, {110, 54}};
    // Positions, captions, hints and the index given to the model share the order north, south,
    // east, west. The buttons are 46 wide on a pitch of 50, which leaves gaps of 4 around the stop
    // button in the middle; east is on the left and west on the right.
    const char* dirs[4] = {"N", "S", "E", "W"};
    const std::string holdHints[4] = {Translate("Hold the button – motion to the north"),
                                      Translate("Hold the button – motion to the south"),
                                      Translate("Hold the button – motion to the east"),
                                      Translate("Hold the button – motion to the west")};
    for (int k = 0; k < 4; ++k) {
        btnDir[c][k] = Geo(new TFlatButton(m, Translate(dirs[k])), pos[k][0], pos[k][1], 46, 46);
        QFont f = btnDir[c][k]->font();
        f.setBold(true);
        btnDir[c][k]->setFont(f);
        btnDir[c][k]->setToolTip(QStr(holdHints[k]));
        // Motion lasts as long as the button is held, which takes the press and the release
        // separately. The clicked signal would arrive only after the release, so these buttons
        // have no clicked handler.
        btnDir[c][k]->installEventFilter(this);
    }
    btnHalt[c] = Geo(new TFlatButton(m, "■"), 60, 54, 46, 46);
    btnHalt[c]->setToolTip(QStr(Translate("Stop mount motion")));
    connect(btnHalt[c], &TFlatButton::clicked, this, [this] { Model.StopMotion(); });
    // Without an icon font the button shows a plain symbol. With one, the glyph also needs that
    // font set on the button, which the next statement does under the same condition.
    btnRefine[c] =
        Geo(new TFlatButton(m, IconFontName().empty() ? "◎" : StdStr(IconGlyph(0xF272))), 10, 104, 46, 46);
    if (!IconFontName().empty()) btnRefine[c]->setFont(QFont(QStr(IconFontName()), 14));
    btnRefine[c]->setToolTip(
        QStr(Translate("Refine the position by plate solving: solve a frame → Sync → GoTo to "
                       "the target ") +
             Translate("from the GoTo field (repeated until the accuracy set in the Astrometry "
                       "panel)")));
    connect(btnRefine[c], &TFlatButton::clicked, this, [this] { Model.RefineGoto(); });
    auto* rate = Geo(new QLabel(QStr(Translate("Rate")), m), 170, 4, 120, 16);
    rate->setProperty("zorvAutoSize", false);
    cbRate[c] = Geo(new QComboBox(m), 170, 22, 124, 23);
    chkRevNS[c] = Geo(new TFlatCheck(m, Translate("reverse N/S")), 170, 58, 124, 20);
    chkRevEW[c] = Geo(new TFlatCheck(m, Translate("reverse E/W")), 170, 82, 124, 20);
    chkPark[c] = Geo(new TFlatCheck(m, Translate("Park")), 170, 104, 124, 20);
    chkPark[c]->setToolTip(QStr(Translate("Check = park the mount, uncheck = unpark")));
    lblTracking[c] = Geo(new QLabel(m), 170, 128, 124, 16);
    lblTracking[c]->setProperty("zorvAutoSize", false);
    const uint16_t glyphs[4] = {0xE735, 0xE706, 0xE708, 0xE711};
    const char* hints[4] = {"Track at sidereal rate", "Track at solar rate", "Track at lunar rate",
                            "No tracking"};
    // The index is the tracking mode for the model and for Sync: 0 sidereal, 1 solar, 2 lunar, 3
    // no tracking. Icons, fallback symbols and hints are listed in that order. The buttons start
    // at 160 and are 30 apart, so the last ends at 278.
    for (int k = 0; k < 4; ++k) {
        btnTrack[c][k] = Geo(new TFlatSpeed(m), 160 + 30 * k, 148, 28, 26);
        btnTrack[c][k]->Images = Icons;
        btnTrack[c][k]->IconCode = glyphs[k];
        // Without an icon font the buttons show plain symbols instead of the glyphs.
        static const char* fallback[4] = {"✶", "☀", "☾", "○"};
        btnTrack[c][k]->ShowCaption = IconFontName().empty();
        if (IconFontName().empty()) btnTrack[c][k]->SetCaption(fallback[k]);
        btnTrack[c][k]->setToolTip(QStr(Translate(hints[k])));
        connect(btnTrack[c][k], &TFlatSpeed::clicked, this, [this, k] { Model.TrackButtonClick(k); });
    }
    // Called after the loop, when the tracking buttons with their icon codes are already children
    // of m.
    if (!IconFontName().empty()) AssignIconGlyphs(m, Icons);
    FinishSection(m, 176);
    connect(cbRate[c], qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (!FSyncing) Model.ManualRateChange(i);
    });
    // The first argument selects the axis, true for north/south and false for east/west. The
    // setting belongs to the model, so Sync shows it in both copies.
    connect(chkRevNS[c], &TFlatCheck::changed, this, [this, c] {
        if (!FSyncing) Model.ReverseChange(true, chkRevNS[c]->Checked());
    });
    connect(chkRevEW[c], &TFlatCheck::changed, this, [this, c] {
        if (!FSyncing) Model.ReverseChange(false, chkRevEW[c]->Checked());
    });
    connect(chkPark[c], &TFlatCheck::changed, this, [this, c] {
        if (!FSyncing) Model.ParkCheckChange(chkPark[c]->Checked());
    });
}

// Turns holding a direction button into motion. The pair of loops finds which copy and direction
// the event belongs to; events of other widgets and other mouse buttons fall through.
bool TMountPanel::eventFilter(QObject* O, QEvent* E) {
    if (E->type() == QEvent::MouseButtonPress || E->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(E);
        for (int c = 0; c < MirrorCount; ++c)
            for (int k = 0; k < 4; ++k)
                if (O == btnDir[c][k] && me->button() == Qt::LeftButton) {
                    // Release needs no direction. Qt sends it to the widget that took the press
                    // even when the pointer has left it meanwhile, so dragging off the button and
                    // letting go still ends in DirectionUp.
                    if (E->type() == QEvent::MouseButtonPress)
                        Model.DirectionDown(k);
                    else
                        Model.DirectionUp();
                }
    }
    // The event is passed on and not consumed, so the button still receives it and can draw itself
    // pressed and released.
    return QObject::eventFilter(O, E);
}

void TMountPanel::FocusTarget() {
    // Goes to the copy in the panel's own host, even when a mirror exists. If that copy is not
    // visible, FocusSearch leaves the focus alone.
    if (Pickers[0]) Pickers[0]->FocusSearch();
}

void TMountPanel::Sync() {
    TDevicePanelBase::Sync();
    // Must stay set until the last control is written, so a return added in between would leave
    // the handlers switched off.
    FSyncing = true;
    const TMountModel& m = Model;
    // Same order as the value rows created in the constructor.
    const std::string texts[7] = {m.RAText,   m.DecText,   m.AltAzText,        m.LstText,
                                  m.PierText, m.StateText, m.FieldRotationText};
    for (int i = 0; i < 7; ++i)
        SetLabelText(Values[size_t(i)], texts[i]);
    SetLabelColor(Values[5], m.StateColor);
    cbMountType->setCurrentIndex(m.MountType);
    for (int c = 0; c < MirrorCount; ++c) {
        // Writing the text moves the cursor to the end and drops the selection. As long as the
        // model holds what was typed, the field in use compares equal and stays untouched, while
        // the other copy receives the text.
        if (StdStr(edRA[c]->text()) != m.GotoRA) edRA[c]->setText(QStr(m.GotoRA));
        if (StdStr(edDec[c]->text()) != m.GotoDec) edDec[c]->setText(QStr(m.GotoDec));
        btnCurrent[c]->setEnabled(m.Enabled.Current);
        // The STOP button of the GoTo section and the halt button in the cross share one flag, as
        // do GoTo and the refine button, which itself ends in a GoTo.
        btnStop[c]->setEnabled(m.Enabled.Stop);
        btnHalt[c]->setEnabled(m.Enabled.Stop);
        btnGoto[c]->setEnabled(m.Enabled.GoTo);
        btnRefine[c]->setEnabled(m.Enabled.GoTo);
        btnSync[c]->setEnabled(m.Enabled.Sync);
        for (int k = 0; k < 4; ++k)
            btnDir[c][k]->setEnabled(m.Enabled.Move);
        FillComboItems(cbRate[c], m.ManualRateItems, m.ManualRateIndex);
        cbRate[c]->setEnabled(m.Enabled.ManualRate);
        chkRevNS[c]->SetCheckedQuiet(m.ReverseNS);
        chkRevEW[c]->SetCheckedQuiet(m.ReverseEW);
        chkPark[c]->SetCheckedQuiet(m.ParkChecked);
        chkPark[c]->setEnabled(m.Enabled.Park);
        SetLabelText(lblTracking[c], m.TrackingLabel);
        lblTracking[c]->setToolTip(QStr(m.TrackingHint));
        for (int k = 0; k < 4; ++k) {
            btnTrack[c][k]->SetDown(m.TrackButtonDown[size_t(k)]);
            // The fourth button, no tracking, has a flag of its own. RateButtons is read for the
            // first three only, because the untaken side of the conditional is not evaluated.
            btnTrack[c][k]->setEnabled(k == 3 ? m.Enabled.NoTracking : m.Enabled.RateButtons[size_t(k)]);
        }
    }
    SetLabelText(lblGuideRate, m.GuideRateText);
    for (auto* b : btnPulse)
        b->setEnabled(m.Enabled.Pulse);
    sePulse->setEnabled(m.Enabled.PulseLength);
    chkTrack->SetCheckedQuiet(m.TrackChecked);
    chkTrack->setEnabled(m.Enabled.TrackCheck);
    FillComboItems(cbTrackingRate, m.TrackingRateItems, m.TrackingRateIndex);
    cbTrackingRate->setEnabled(m.Enabled.TrackingRate);
    btnPark->setEnabled(m.Enabled.ParkButton);
    btnUnpark->setEnabled(m.Enabled.UnparkButton);
    btnHome->setEnabled(m.Enabled.HomeButton);
    FSyncing = false;
}

// ---------------------------------------------------------------------------------------------
// Filter panel

TFilterPanel::TFilterPanel(QObject* Owner, QWidget* AHost, TUserPrompts& Prompts)
    : TDevicePanelBase(Owner, AHost, Model), Model(Prompts) {
    BuildConnectionSection();
    QWidget *c0, *c1;
    AddMirroredSection(Translate("Filter"), c0, c1, FocusMirrorHost);
    // Both copies get the selection and the state. The button for the names is created in the
    // first copy alone, so btnNames is a single pointer and not an array.
    for (int c = 0; c < MirrorCount; ++c) {
        QWidget* s = c == 0 ? c0 : c1;
        int row = 2;
        cbFilter[c] = new QComboBox;
        AddLabeledRow(s, Translate("Filter"), cbFilter[c], row, 170);
        lblState[c] = AddValueRow(s, Translate("State"), row);
        if (c == 0) {
            btnNames = new TFlatButton(nullptr, Translate("Filter names…"));
            btnNames->resize(Scale(150), Scale(28));
            // The empty caption keeps the button in the control column at 112, in line with the
            // filter list above it.
            AddLabeledRow(s, "", btnNames, row, 150);
            connect(btnNames, &TFlatButton::clicked, this, [this] { Model.NamesClick(); });
        }
        FinishSection(s, row);
        // The chosen position is passed to the model as it is, so it refers to Model.Items as last
        // filled in by Sync.
        connect(cbFilter[c], qOverload<int>(&QComboBox::activated), this, [this](int i) {
            if (!FSyncing) Model.ComboChange(i);
        });
    }
    Sync();
}

TFilterPanel::~TFilterPanel() {
    // As in the mount panel, notifications must stop before the controls and the model are taken
    // apart.
    Model.OnChanged = nullptr;
}

// Refills both copies from the model, so a filter picked in one shows up in the other.
void TFilterPanel::Sync() {
    TDevicePanelBase::Sync();
    FSyncing = true;
    for (int c = 0; c < MirrorCount; ++c) {
        FillComboItems(cbFilter[c], Model.Items, Model.ItemIndex);
        cbFilter[c]->setEnabled(Model.ComboEnabled);
        SetLabelText(lblState[c], Model.StateText);
        SetLabelColor(lblState[c], Model.StateColor);
    }
    btnNames->setVisible(Model.NamesVisible);
    FSyncing = false;
}

// ---------------------------------------------------------------------------------------------
// Focuser panel

namespace {

// False for an empty list and also for a run whose points are still waiting for a measurement.
bool AnyMeasured(const autofocus::TFocusPoints& Points) {
    return std::any_of(Points.begin(), Points.end(),
                       [](const auto& q) { return autofocus::IsMeasured(q.Size); });
}

} // namespace

// Reports the hint text the box shows in place of a curve, with its font and room, or nothing once
// a point is measured. The paint code draws from this same result, so what is reported and what is
// drawn cannot drift apart.
std::vector<TPaintedText> TCurveBox::PaintedTexts() const {
    if (AnyMeasured(FModel.Af.AfPoints)) return {};
    QFont f = font();
    f.setPointSize(8);
    return {{Translate("HFR V-curve (during autofocus)"), f, RoomFrom(QPoint(8, 8), size())}};
}

// Works in three stages: find the ranges of both axes, map positions and star sizes to pixels,
// then draw axes, fitted curve, final position and points in that order, so that the points lie on
// top.
void TCurveBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const TThemeColors& c = ThemeColors;
    p.fillRect(rect(), ToQColor(c.PanelBack));
    p.setPen(ToQColor(c.SectionLine));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    QFont f = font();
    f.setPointSize(8);
    p.setFont(f);
    const auto& pts = FModel.Af.AfPoints;
    const auto& fit = FModel.Af.AfFit;
    bool any = false;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    // The first pass takes measured points only, because a size that is not measured must not
    // stretch the vertical axis. The first one found sets all four limits; starting from 0 would
    // drag the axes down to zero.
    for (const auto& q : pts) {
        if (!autofocus::IsMeasured(q.Size)) continue;
        if (!any) {
            xmin = xmax = q.Position;
            ymin = ymax = q.Size;
            any = true;
        }
        xmin = std::min(xmin, double(q.Position));
        xmax = std::max(xmax, double(q.Position));
        ymin = std::min(ymin, q.Size);
        ymax = std::max(ymax, q.Size);
    }
    p.setPen(ToQColor(c.DimText));
    if (!any) {
        // The text's room gives its top left corner, while drawText expects the baseline, hence
        // the added ascent. The axis labels below do the same.
        for (const TPaintedText& t : PaintedTexts())
            p.drawText(t.Room.topLeft() + QPoint(0, p.fontMetrics().ascent()), QStr(t.Text));
        return;
    }
    // The second pass widens the horizontal axis to all positions, measured or not, so the scale
    // already has room for points that are still to come.
    for (const auto& q : pts) {
        xmin = std::min(xmin, double(q.Position));
        xmax = std::max(xmax, double(q.Position));
    }
    // With a single position the range would be zero and X would divide by it. One point at 5000
    // gives an axis from 4999 to 5001.
    if (xmax - xmin < 1) {
        xmin -= 1;
        xmax += 1;
    }
    // The fitted minimum can lie below the smallest measured size, so it is included to keep the
    // bottom of the curve in view.
    if (fit.Valid) ymin = std::min(ymin, fit.MinSize);
    // Adds a tenth of the range above and below. Sizes from 2.0 to 6.0 give an axis from 1.6 to
    // 6.4. If all are 3.0, the floor of 0.2 still gives a margin of 0.02, so Y does not divide by
    // zero. The lower end does not go below 0.
    double pad = 0.1 * std::max(ymax - ymin, 0.2);
    ymin = std::max(ymin - pad, 0.0);
    ymax += pad;
    // Margins in pixels: the left one holds the size labels, the bottom one the position labels.
    const int left = 34, right = width() - 8, top = 8, bottom = height() - 18;
    // Linear mapping from position to pixel. In a box 284 wide the plot runs from 34 to 276, so
    // with an axis from 4600 to 5400 the position 5000 lands at 34 + 121 = 155.
    auto X = [&](double pos) {
        return left + int(std::lround((right - left) * (pos - xmin) / (xmax - xmin)));
    };
    // Subtracts from the bottom because pixel rows count downwards. In a box 160 high the plot
    // runs from 8 to 142, so on an axis from 1.6 to 6.4 a size of 4.0 lands at 142 - 67 = 75.
    auto Y = [&](double h) { return bottom - int(std::lround((bottom - top) * (h - ymin) / (ymax - ymin))); };
    p.setPen(ToQColor(c.SectionLine));
    p.drawLine(left, top, left, bottom);
    p.drawLine(left, bottom, right, bottom);
    p.setPen(ToQColor(c.DimText));
    p.drawText(3, top - 2 + p.fontMetrics().ascent(), QString::number(ymax, 'f', 1));
    p.drawText(3, bottom - 12 + p.fontMetrics().ascent(), QString::number(ymin, 'f', 1));
    p.drawText(left, bottom + 2 + p.fontMetrics().ascent(), QString::number(std::lround(xmin)));
    QString hi = QString::number(std::lround(xmax));
    // Moved left by its own width so that it ends at the right edge of the plot.
    p.drawText(right - p.fontMetrics().horizontalAdvance(hi), bottom + 2 + p.fontMetrics().ascent(), hi);
    if (fit.Valid) {
        p.setPen(QPen(ToQColor(c.Accent), std::max(Scale(2) / 2, 1)));
        QPoint last;
        // Draws the curve as 80 straight pieces between 81 samples; the first sample only gives
        // the starting point. Heights are clamped to the plot, since the fit can rise above the
        // largest measured size and would run out of the frame.
        for (int i = 0; i <= 80; ++i) {
            double pos = xmin + (xmax - xmin) * i / 80.0;
            int y = std::clamp(Y(autofocus::VCurveValue(fit, pos)), top, bottom);
            QPoint pt(X(pos), y);
            if (i) p.drawLine(last, pt);
            last = pt;
        }
    }
    // A negative position draws no line, and neither does one outside the axis, where X would
    // place it beyond the plot.
    int fin = FModel.Af.AfFinalPos;
    if (fin >= 0 && fin >= xmin && fin <= xmax) {
        p.setPen(QPen(ToQColor(c.Good), 1, Qt::DashLine));
        p.drawLine(X(fin), top, X(fin), bottom);
    }
    int r = std::max(Scale(3), 3);
    p.setPen(ToQColor(c.SectionText));
    p.setBrush(ToQColor(c.Warning));
    for (const auto& q : pts)
        if (!std::isnan(q.Size)) p.drawEllipse(QPoint(X(q.Position), Y(q.Size)), r, r);
}

TFocuserPanel::TFocuserPanel(QObject* Owner, QWidget* AHost, TUserPrompts& Prompts)
    : TDevicePanelBase(Owner, AHost, Model), Model(Prompts) {
    BuildConnectionSection();
    // The curve box is created further down, so the pointer is tested. update only schedules a
    // repaint, so several new points in quick succession can be drawn in one go.
    Model.OnCurveChanged = [this] {
        if (Curve) Curve->update();
    };
    QWidget* st = NewSection(Translate("Focuser – state"));
    int row = 2;
    lblPosition = AddValueRow(st, Translate("Position"), row);
    // This font is kept for later: the mirrored position labels, the move and STOP buttons and the
    // autofocus result use it too.
    QFont bold = lblPosition->font();
    bold.setBold(true);
    lblPosition->setFont(bold);
    lblState = AddValueRow(st, Translate("State"), row);
    lblTemp = AddValueRow(st, Translate("Temperature"), row);
    chkTempComp = new TFlatCheck(nullptr, Translate("on"));
    chkTempComp->resize(Scale(170), Scale(20));
    AddLabeledRow(st, Translate("Temp. compensation"), chkTempComp, row, 170);
    FinishSection(st, row);
    connect(chkTempComp, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Model.TempCompChange(chkTempComp->Checked());
    });

    QWidget *f0, *f1;
    AddMirroredSection(Translate("Focusing (focuser)"), f0, f1, FocusMirrorHost);
    // The index is the move code for the model: 0 large step in, 1 small step in, 2 small step
    // out, 3 large step out. Captions and hints follow it.
    const char* caps[4] = {"«", "‹", "›", "»"};
    const char* hints[4] = {"In by a large step", "In by a small step", "Out by a small step",
                            "Out by a large step"};
    for (int c = 0; c < MirrorCount; ++c) {
        QWidget* s = c == 0 ? f0 : f1;
        row = 2;
        lblPos[c] = AddValueRow(s, Translate("Position"), row);
        lblPos[c]->setFont(bold);
        for (int k = 0; k < 4; ++k) {
            btnMove[c][k] = AddButton(s, caps[k], 8 + 72 * k, row, 66);
            btnMove[c][k]->setFont(bold);
            btnMove[c][k]->setToolTip(QStr(Translate(hints[k])));
            connect(btnMove[c][k], &TFlatButton::clicked, this, [this, k] { Model.MoveButton(k); });
        }
        row += 36;
        // The start values in these spin boxes are provisional. They are set before the handlers
        // are connected, and the Sync at the end of the constructor replaces them with the model's
        // values.
        seSmall[c] = Spin(nullptr, 1, 1000000, 20);
        AddLabeledRow(s, Translate("Small step"), seSmall[c], row, 100);
        seBig[c] = Spin(nullptr, 1, 1000000, 200);
        AddLabeledRow(s, Translate("Large step"), seBig[c], row, 100);
        seTarget[c] = Spin(nullptr, 0, 10000000, 0);
        // Remembers the row of the target field, because AddLabeledRow moves row on and the Move
        // button belongs beside the field. The field normally ends at 112 + 100 = 212, and the
        // button starts at 218.
        int targetRow = row;
        AddLabeledRow(s, Translate("Target position"), seTarget[c], row, 100);
        btnGo[c] = AddButton(s, Translate("Move"), 218, targetRow - 2, 72);
        btnStop[c] = AddButton(s, Translate("STOP"), 8, row, 282);
        btnStop[c]->FontColor = clRed;
        btnStop[c]->setFont(bold);
        FinishSection(s, row + 30);
        // Takes the target from the same copy as the button that was clicked. Editing the target
        // field alone does not move the focuser.
        connect(btnGo[c], &TFlatButton::clicked, this, [this, c] { Model.MoveClick(seTarget[c]->value()); });
        connect(btnStop[c], &TFlatButton::clicked, this, [this] { Model.StopClick(); });
        // Stores all three values of the edited copy, then lets Sync carry them to the other one.
        // The test at the start ends the circle: writing the other copy emits valueChanged again,
        // which must not count as an edit.
        auto steps = [this, c] {
            if (FSyncing) return;
            Model.SmallStep = seSmall[c]->value();
            Model.BigStep = seBig[c]->value();
            Model.TargetPosition = seTarget[c]->value();
            Sync(); // the other copy takes the value without firing its handler
        };
        for (QSpinBox* sb : {seSmall[c], seBig[c], seTarget[c]})
            connect(sb, qOverload<int>(&QSpinBox::valueChanged), this, steps);
    }
    QWidget* af = NewSection(Translate("Autofocus"));
    row = 2;
    // Shortens the repeated rows of this section. It captures by reference and advances the shared
    // row, so it may be used only inside this constructor and in the order in which the rows
    // should appear.
    auto spinRow = [&](const char* Caption, int Min, int Max, int Value, const std::string& Hint) {
        QSpinBox* s = Spin(nullptr, Min, Max, Value);
        s->setToolTip(QStr(Hint));
        AddLabeledRow(af, Translate(Caption), s, row, 100);
        return s;
    };
    seAfStep = spinRow("Point step", 1, 1000000, 100,
                       Translate("Distance between neighboring measured positions (focuser steps)"));
    seAfPoints = spinRow("Points per side", 2, 10, 4,
                         Translate("Number of measured positions on each side of the starting position"));
    seAfFrames =
        spinRow("Frames per point", 1, 10, 2,
                Translate("How many frames are measured and averaged at each position (suppresses seeing)"));
    seAfBacklash =
        spinRow("Backlash (approach)", 0, 1000000, 100,
                Translate("Backlash compensation: measured positions are approached only outwards;") + "\n" +
                    Translate("before the first point and before the final position the focuser moves "
                              "that many steps lower."));
    seAfExposure = new QDoubleSpinBox;
    // The lower limit is 0 because 0 has a meaning of its own here, as it has for the binning
    // below: use the setting of the Imaging section.
    seAfExposure->setRange(0, 600);
    seAfExposure->setDecimals(2);
    seAfExposure->setSingleStep(0.5);
    seAfExposure->setToolTip(QStr(
        Translate("Autofocus exposure [s]; 0 = exposure from the Imaging section. The original is restored "
                  "afterwards.")));
    AddLabeledRow(af, Translate("Exposure [s]"), seAfExposure, row, 100);
    seAfBin =
        spinRow("Binning", 0, 4, 0,
                Translate("Binning for autofocus; 0 = from the Imaging section. The original is restored "
                          "afterwards."));
    btnStart = AddButton(af, Translate("Start autofocus"), 8, row, 282);
    btnStart->setToolTip(
        QStr(Translate("Runs through positions around the current one, measures the HFR of stars in "
                       "the live view,") +
             "\n" +
             Translate("fits a V-curve and moves to the minimum. Stars must be in the field, the "
                       "focuser close to focus.")));
    row += 34;
    lblAfStatus = Geo(new QLabel(af), 10, row, 282, 34);
    lblAfStatus->setWordWrap(true);
    lblAfStatus->setProperty("zorvAutoSize", false);
    lblAfStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row += 38;
    // The box keeps working on the panel's model and reads the points when it paints, so new data
    // needs only a repaint and no copying.
    Curve = Geo(new TCurveBox(af, Model), 8, row, 284, 160);
    row += 166;
    lblAfResult = Geo(new QLabel(af), 10, row, 282, 36);
    lblAfResult->setWordWrap(true);
    lblAfResult->setProperty("zorvAutoSize", false);
    lblAfResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblAfResult->setFont(bold);
    FinishSection(af, row + 38);
    connect(btnStart, &TFlatButton::clicked, this, [this] { Model.StartClick(); });
    // Stores all six settings whichever one was changed. There is no second copy of this section,
    // so no Sync follows, unlike after the step fields.
    auto params = [this] {
        if (FSyncing) return;
        Model.AfStep = seAfStep->value();
        Model.AfPointsPerSide = seAfPoints->value();
        Model.AfFrames = seAfFrames->value();
        Model.AfBacklash = seAfBacklash->value();
        Model.AfBin = seAfBin->value();
        Model.AfExposure = seAfExposure->value();
    };
    for (QSpinBox* sb : {seAfStep, seAfPoints, seAfFrames, seAfBacklash, seAfBin})
        connect(sb, qOverload<int>(&QSpinBox::valueChanged), this, params);
    // Connected apart from the loop because QDoubleSpinBox has another type and its signal carries
    // a double; the handler ignores the argument and reads the fields.
    connect(seAfExposure, qOverload<double>(&QDoubleSpinBox::valueChanged), this, params);

    QWidget* fo = NewSection(Translate("Filter focus offsets"));
    chkOffsets = Geo(new TFlatCheck(fo, Translate("shift focus on filter change")), 10, 4, 282, 20);
    chkOffsets->setToolTip(
        QStr(Translate("After the filter wheel arrives, move the focuser by the difference of the focus") +
             "\n" + Translate("offsets of the filters (FocusOffsets from the wheel driver).")));
    FinishSection(fo, 28);
    // Only records the choice. Switching it on or off does not move the focuser here.
    connect(chkOffsets, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Model.FilterOffsets = chkOffsets->Checked();
    });
    Sync();
}

TFocuserPanel::~TFocuserPanel() {
    // Both callbacks reach into this panel, one through Sync and one through the curve box, so
    // both are cleared before the members go.
    Model.OnChanged = nullptr;
    Model.OnCurveChanged = nullptr;
}

// Copies the focuser model into all sections. Number fields go through ShowValue, which spares a
// value the user is typing; labels, check boxes and enabled states are written each time.
void TFocuserPanel::Sync() {
    TDevicePanelBase::Sync();
    FSyncing = true;
    const TFocuserModel& m = Model;
    SetLabelText(lblPosition, m.PositionText);
    SetLabelText(lblState, m.StateText);
    SetLabelColor(lblState, m.StateColor);
    SetLabelText(lblTemp, m.TempText);
    chkTempComp->SetCheckedQuiet(m.TempCompChecked);
    chkTempComp->setEnabled(m.Enabled.TempComp);
    for (int c = 0; c < MirrorCount; ++c) {
        SetLabelText(lblPos[c], m.PositionText);
        for (auto* b : btnMove[c])
            b->setEnabled(m.Enabled.Move);
        btnGo[c]->setEnabled(m.Enabled.Move);
        seTarget[c]->setEnabled(m.Enabled.Move);
        btnStop[c]->setEnabled(m.Enabled.Stop);
        ShowValue(seSmall[c], m.SmallStep);
        ShowValue(seBig[c], m.BigStep);
        // The limits go first, because setValue cuts to the range in force: with an old maximum of
        // 10000, a target of 50000 would become 10000. Narrowing the range can change the value
        // and emit valueChanged too, which FSyncing keeps away from the model.
        seTarget[c]->setRange(m.TargetMin, m.TargetMax);
        ShowValue(seTarget[c], m.TargetPosition);
    }
    ShowValue(seAfStep, m.AfStep);
    ShowValue(seAfPoints, m.AfPointsPerSide);
    ShowValue(seAfFrames, m.AfFrames);
    ShowValue(seAfBacklash, m.AfBacklash);
    ShowValue(seAfBin, m.AfBin);
    ShowValue(seAfExposure, m.AfExposure);
    // The element type is spelled out because the list mixes QSpinBox and QDoubleSpinBox pointers,
    // from which no common type would be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{seAfStep, seAfPoints, seAfFrames, seAfBacklash, seAfBin,
                                                      seAfExposure})
        w->setEnabled(m.Enabled.AfParams);
    btnStart->SetCaption(m.StartCaption);
    btnStart->setEnabled(m.Enabled.Start);
    SetLabelText(lblAfStatus, m.AfStatusText);
    SetLabelText(lblAfResult, m.AfResultText);
    chkOffsets->SetCheckedQuiet(m.FilterOffsets);
    FSyncing = false;
}
