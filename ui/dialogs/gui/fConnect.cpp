/*
 * Shows the dialog in which a camera or another device is chosen, as a thin view over Model. Build
 * creates the widgets once and connects their signals; a handler stores the new value in Model, in
 * most cases through Act, which then calls Sync to copy the whole model back into the widgets.
 * FSyncing is set while Sync runs, so signals caused by its own writes are not taken for user
 * input. The static Choose functions run the dialog modally and return the driver the model
 * creates, while the Saved functions need no dialog.
 */
#include "fConnect.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>

#include "uFlatCtrls.h"
#include "uQtPrompts.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uViewHelpers.h"

namespace {

// Positions here and in the helpers below are unscaled design units, passed through Scale on the
// way to Qt. There is no layout, so the label has to size itself to its text.
QLabel* MakeLabel(QWidget* Parent, const std::string& Text, int X, int Y, const char* Name = nullptr) {
    auto* l = new QLabel(QStr(Text), Parent);
    if (Name) l->setObjectName(Name);
    l->move(Scale(X), Scale(Y));
    l->adjustSize();
    return l;
}

// Unlike MakeLabel, the box has a fixed size and wraps its text, as Sync fills it later with texts
// of varying length.
QLabel* MakeInfo(QWidget* Parent, int X, int Y, int W, int H, const char* Name) {
    auto* l = new QLabel(Parent);
    l->setObjectName(Name);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setProperty("zorvAutoSize", false);
    l->setGeometry(Scale(X), Scale(Y), Scale(W), Scale(H));
    return l;
}

// Returns the widget with its own type, so creating, naming and placing it fit in one assignment
// to a typed field.
template <class T> T* Place(T* W, const char* Name, int X, int Y, int Wd, int H) {
    W->setObjectName(Name);
    W->setGeometry(Scale(X), Scale(Y), Scale(Wd), Scale(H));
    return W;
}

QSpinBox* MakeSpin(QWidget* Parent, const char* Name, int X, int Y, int W, int Min, int Max) {
    auto* s = Place(new QSpinBox(Parent), Name, X, Y, W, 23);
    s->setRange(Min, Max);
    return s;
}

} // namespace

TfrmConnect::TfrmConnect(QWidget* Owner, int32_t Kind, TDeviceListings& Lists,
                         const std::string& SettingsFile)
    : QDialog(Owner), Model(Kind, Lists, QtPrompts(), SettingsFile) {
    // The order matters: Model is already constructed when Build reads its caption and entries,
    // and Sync comes last because it touches widgets that Build creates.
    setObjectName("frmConnect");
    Build();
    SetupForm(this);
    AttachDialogHelper(this);
    Sync();
}

TfrmConnect::~TfrmConnect() = default;

void TfrmConnect::Build() {
    setWindowTitle(QStr(Model.Caption));
    setFixedSize(Scale(520), Scale(368));
    MakeLabel(this, Translate("Interface:"), 10, 14, "lblInterface");
    cbInterface = Place(new QComboBox(this), "cbInterface", 110, 10, 400, 23);
    for (const auto& e : Model.Entries)
        cbInterface->addItem(QStr(e.Text));
    cbInterface->setMaxVisibleItems(int(Model.Entries.size()));
    // Connected only after the items are in: adding the first item to an empty combo box changes
    // its index from -1 to 0, and the signal would run Act, and so Sync, before the other widgets
    // exist. This signal also fires for setCurrentIndex in Sync, where Act ignores it.
    connect(cbInterface, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
        Act([&] {
            Model.InterfaceIndex = i;
            Model.InterfaceClick();
        });
    });
    // The names follow the numeric order of TConnectGroup, since g is cast to it for the caption
    // and indexes Groups. All six boxes share one rectangle, and Sync shows just the one for the
    // current group.
    static const char* names[6] = {"gbSystem", "gbNative", "gbAscom", "gbAlpaca", "gbIndi", "gbSimulator"};
    for (int g = 0; g < 6; ++g) {
        Groups[g] = Place(new TFlatGroupBox(this, " " + ConnectGroupCaption(TConnectGroup(g)) + " "),
                          names[g], 10, 42, 500, 262);
    }
    // System camera.
    QWidget* gs = Groups[cgSystem];
    cbSys = Place(new QComboBox(gs), "cbSys", 12, 26, 376, 23);
    btnSysSearch = Place(new TFlatButton(gs, Translate("Search")), "btnSysSearch", 396, 24, 92, 28);
    cbSysFormat = Place(new QComboBox(gs), "cbSysFormat", 12, 58, 376, 23);
    chkMono = Place(new TFlatCheck(gs, Translate("Mono (luminance only)")), "chkMono", 12, 90, 250, 20);
    btnSysSettings =
        Place(new TFlatButton(gs, Translate("Camera driver settings…")), "btnSysSettings", 268, 86, 220, 28);
    lblSysInfo = MakeInfo(gs, 12, 122, 476, 130, "lblSysInfo");
    connect(btnSysSearch, &TFlatButton::clicked, this, [this] { Act([&] { Model.SysScanClick(); }); });
    // activated fires for a user's choice, not for changes made by code, and also when the same
    // row is chosen again. The index is stored before the model reacts to it.
    connect(cbSys, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        Act([&] {
            Model.SysIndex = i;
            Model.SysCameraChange();
        });
    });
    connect(cbSysFormat, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Act([&] { Model.SysFormatIndex = i; }); });
    connect(chkMono, &TFlatCheck::changed, this,
            [this] { Act([&] { Model.SysMono = chkMono->Checked(); }); });
    connect(btnSysSettings, &TFlatButton::clicked, this, [this] { Act([&] { Model.SysSettingsClick(); }); });
    // Vendor cameras / the QHY wheel.
    QWidget* gn = Groups[cgNative];
    lblNative = MakeLabel(gn, Translate("Filters:"), 12, 30, "lblNative");
    // Overlaps lblNative at this position. Sync shows the label only in wheel mode, and then moves
    // the combo box to x = 90, clear of it.
    cbNative = Place(new QComboBox(gn), "cbNative", 12, 26, 376, 23);
    btnNativeSearch = Place(new TFlatButton(gn, Translate("Search")), "btnNativeSearch", 396, 24, 92, 28);
    lblNativeInfo = MakeInfo(gn, 12, 62, 476, 190, "lblNativeInfo");
    connect(btnNativeSearch, &TFlatButton::clicked, this, [this] { Act([&] { Model.NativeScanClick(); }); });
    connect(cbNative, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Act([&] { Model.NativeIndex = i; }); });
    // Stores the text without Act, so typing does not trigger a refill of the list on each key.
    // The signal also comes from setEditText in Sync, hence the FSyncing test.
    connect(cbNative, &QComboBox::editTextChanged, this, [this](const QString& t) {
        if (!FSyncing && Model.QhyWheelMode) Model.QhyFilterText = StdStr(t);
    });
    // ASCOM.
    QWidget* ga = Groups[cgAscom];
    cbAscom = Place(new QComboBox(ga), "cbAscom", 12, 26, 476, 23);
    btnChooser = Place(new TFlatButton(ga, Translate("ASCOM Chooser…")), "btnChooser", 12, 58, 200, 28);
    btnProperties =
        Place(new TFlatButton(ga, Translate("Driver properties…")), "btnProperties", 220, 58, 200, 28);
    lblAscomInfo = MakeInfo(ga, 12, 96, 476, 156, "lblAscomInfo");
    connect(cbAscom, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Act([&] { Model.AscomIndex = i; }); });
    connect(btnChooser, &TFlatButton::clicked, this, [this] { Act([&] { Model.ChooserClick(); }); });
    connect(btnProperties, &TFlatButton::clicked, this, [this] { Act([&] { Model.AscomSetupClick(); }); });
    // Alpaca.
    QWidget* gp = Groups[cgAlpaca];
    MakeLabel(gp, Translate("Server:"), 12, 30, "lblAlpacaHost");
    edAlpacaHost = Place(new QLineEdit(gp), "edAlpacaHost", 90, 26, 200, 23);
    MakeLabel(gp, Translate("Port:"), 304, 30, "lblAlpacaPort");
    seAlpacaPort = MakeSpin(gp, "seAlpacaPort", 370, 26, 118, 1, 65535);
    MakeLabel(gp, Translate("Device #:"), 12, 62, "lblAlpacaDevice");
    seAlpacaDevice = MakeSpin(gp, "seAlpacaDevice", 90, 58, 80, 0, 99);
    btnDiscover = Place(new TFlatButton(gp, Translate("Search the network (discovery)")), "btnDiscover", 180,
                        56, 308, 28);
    lbDevices = Place(new QListWidget(gp), "lbDevices", 12, 94, 476, 156);
    // textEdited is not emitted by setText, so this handler needs no FSyncing test, unlike the
    // spin boxes below, whose valueChanged also fires for setValue.
    connect(edAlpacaHost, &QLineEdit::textEdited, this,
            [this](const QString& t) { Model.AlpacaHost = StdStr(t); });
    connect(seAlpacaPort, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (!FSyncing) Model.AlpacaPort = v;
    });
    connect(seAlpacaDevice, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (!FSyncing) Model.AlpacaDevice = v;
    });
    connect(btnDiscover, &TFlatButton::clicked, this, [this] { Act([&] { Model.DiscoverClick(); }); });
    // The row number serves directly as AlpacaIndex, because Sync fills the list from AlpacaLines
    // in the same order.
    connect(lbDevices, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) {
        Act([&] {
            Model.AlpacaIndex = lbDevices->row(it);
            Model.DeviceClick();
        });
    });
    // INDI.
    QWidget* gi = Groups[cgIndi];
    MakeLabel(gi, Translate("Server:"), 12, 30, "lblIndiHost");
    edIndiHost = Place(new QLineEdit(gi), "edIndiHost", 90, 26, 200, 23);
    MakeLabel(gi, Translate("Port:"), 304, 30, "lblIndiPort");
    seIndiPort = MakeSpin(gi, "seIndiPort", 370, 26, 118, 1, 65535);
    MakeLabel(gi, Translate("Device:"), 12, 62, "lblIndiDevice");
    cbIndiDevice = Place(new QComboBox(gi), "cbIndiDevice", 90, 58, 240, 23);
    // Editable, so a device name can be typed without loading the list first. The model keeps the
    // text, not a row number.
    cbIndiDevice->setEditable(true);
    btnLoadDevices =
        Place(new TFlatButton(gi, Translate("Load devices")), "btnLoadDevices", 338, 56, 150, 28);
    chkLoadConfig = Place(
        new TFlatCheck(gi, Translate("Load the saved driver configuration after connecting (CONFIG_LOAD)")),
        "chkLoadConfig", 12, 92, 476, 20);
    lblIndiInfo = MakeInfo(gi, 12, 118, 476, 134, "lblIndiInfo");
    connect(edIndiHost, &QLineEdit::textEdited, this,
            [this](const QString& t) { Model.IndiHost = StdStr(t); });
    connect(seIndiPort, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (!FSyncing) Model.IndiPort = v;
    });
    connect(cbIndiDevice, &QComboBox::editTextChanged, this, [this](const QString& t) {
        if (!FSyncing) Model.IndiDevice = StdStr(t);
    });
    connect(btnLoadDevices, &TFlatButton::clicked, this, [this] { Act([&] { Model.IndiListClick(); }); });
    connect(chkLoadConfig, &TFlatCheck::changed, this, [this] {
        if (!FSyncing) Model.IndiLoadConfig = chkLoadConfig->Checked();
    });
    // Simulator.
    QWidget* gm = Groups[cgSimulator];
    lblSim = MakeLabel(gm, Translate("Sensor:"), 12, 30, "lblSim");
    cbSim = Place(new QComboBox(gm), "cbSim", 90, 26, 240, 23);
    lblSimInfo = MakeInfo(gm, 12, 62, 476, 190, "lblSimInfo");
    connect(cbSim, qOverload<int>(&QComboBox::activated), this,
            [this](int i) { Act([&] { Model.SimIndex = i; }); });

    lblNote = MakeInfo(this, 10, 310, 290, 40, "lblNote");
    btnConnect = Place(new TFlatButton(this, Translate("Connect")), "btnConnect", 310, 328, 96, 28);
    btnConnect->ModalResult = mrOK;
    btnConnect->Default = true;
    btnCancel = Place(new TFlatButton(this, Translate("Cancel")), "btnCancel", 414, 328, 96, 28);
    btnCancel->ModalResult = mrCancel;
    btnCancel->Cancel = true;
    // accept and reject end exec(), and its result decides in ChooseCamera and ChooseDevice
    // whether anything is saved and created.
    connect(btnConnect, &TFlatButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &TFlatButton::clicked, this, &QDialog::reject);
}

// Runs a user action on the model and then refreshes the widgets. Calls that arrive while Sync is
// writing are dropped; otherwise setting cbInterface there would call InterfaceClick and start a
// nested Sync.
void TfrmConnect::Act(const std::function<void()>& Action) {
    if (FSyncing) return;
    Action();
    Sync();
}

// Copies the model into the widgets, never the other way. It can be called after any model change,
// since it rewrites the state of all groups, including the hidden ones.
void TfrmConnect::Sync() {
    FSyncing = true;
    const TConnectModel& m = Model;
    if (cbInterface->currentIndex() != m.InterfaceIndex) cbInterface->setCurrentIndex(m.InterfaceIndex);
    for (int g = 0; g < 6; ++g)
        Groups[g]->setVisible(g == m.CurrentGroup());
    // System.
    std::vector<std::string> cams;
    for (const auto& c : m.SysCameras)
        cams.push_back(c.Name);
    FillComboItems(cbSys, cams, m.SysIndex);
    FillComboItems(cbSysFormat, m.SysFormatItems, m.SysFormatIndex);
    chkMono->SetCheckedQuiet(m.SysMono);
    btnSysSettings->setVisible(m.SysSettingsVisible);
    SetLabelText(lblSysInfo, m.SysInfo);
    // Vendor / QHY wheel.
    if (m.QhyWheelMode) {
        Groups[cgNative]->SetCaption(" " + Translate("Filter wheel on the QHY camera") + " ");
        lblNative->setVisible(true);
        btnNativeSearch->setVisible(false);
        cbNative->setEditable(true);
        // Takes over the space of the hidden search button: 90 + 398 = 488, the same right edge as
        // the button's 396 + 92.
        cbNative->setGeometry(Scale(90), Scale(26), Scale(398), Scale(23));
        // No row is selected, because the filter names are free text and the presets are only
        // suggestions. The next line puts the model's text back if filling the list changed it;
        // equal text is left alone, as setting it would move the cursor to the end.
        FillComboItems(cbNative, m.QhyPresets, -1);
        if (StdStr(cbNative->currentText()) != m.QhyFilterText) cbNative->setEditText(QStr(m.QhyFilterText));
    } else {
        lblNative->setVisible(false);
        std::vector<std::string> natives;
        for (const auto& c : m.NativeCams)
            natives.push_back(c.DisplayName);
        FillComboItems(cbNative, natives, m.NativeIndex);
    }
    SetLabelText(lblNativeInfo, m.NativeInfo);
    // ASCOM.
    FillComboItems(cbAscom, m.AscomItems, m.AscomProgIDs.empty() ? 0 : m.AscomIndex);
    // Greyed out only when there are no ProgIDs and the ASCOM buttons are disabled too.
    cbAscom->setEnabled(!m.AscomProgIDs.empty() || m.AscomButtonsEnabled);
    btnChooser->setEnabled(m.AscomButtonsEnabled);
    btnProperties->setEnabled(m.AscomButtonsEnabled);
    SetLabelText(lblAscomInfo, m.AscomInfo);
    // Alpaca.
    if (StdStr(edAlpacaHost->text()) != m.AlpacaHost) edAlpacaHost->setText(QStr(m.AlpacaHost));
    seAlpacaPort->setValue(m.AlpacaPort);
    seAlpacaDevice->setValue(m.AlpacaDevice);
    // Reads back the rows now shown, so the list is rebuilt only when its lines differ. Clearing
    // it on every Sync would lose the selection and scroll position after each click.
    std::vector<std::string> now;
    for (int i = 0; i < lbDevices->count(); ++i)
        now.push_back(StdStr(lbDevices->item(i)->text()));
    if (now != m.AlpacaLines) {
        lbDevices->clear();
        for (const auto& l : m.AlpacaLines)
            lbDevices->addItem(QStr(l));
    }
    // An index of -1, or one past the last row, leaves the current row as it is.
    if (m.AlpacaIndex >= 0 && m.AlpacaIndex < lbDevices->count()) lbDevices->setCurrentRow(m.AlpacaIndex);
    // INDI.
    if (StdStr(edIndiHost->text()) != m.IndiHost) edIndiHost->setText(QStr(m.IndiHost));
    seIndiPort->setValue(m.IndiPort);
    // Handled like the wheel filters: the list offers names, and the text comes from IndiDevice.
    FillComboItems(cbIndiDevice, m.IndiDevices, -1);
    if (StdStr(cbIndiDevice->currentText()) != m.IndiDevice) cbIndiDevice->setEditText(QStr(m.IndiDevice));
    chkLoadConfig->SetCheckedQuiet(m.IndiLoadConfig);
    SetLabelText(lblIndiInfo, m.IndiInfo);
    // Simulator.
    lblSim->setVisible(m.SimSensorVisible);
    cbSim->setVisible(m.SimSensorVisible);
    FillComboItems(cbSim, m.SimItems, m.SimIndex);
    // Without the sensor row the info text moves up into its place, from design height 62 to 30.
    if (!m.SimSensorVisible) lblSimInfo->move(lblSimInfo->x(), lblSim->y());
    SetLabelText(lblSimInfo, m.SimInfo);
    // Must be reached on every path: with the flag left set, Act would ignore all further input.
    FSyncing = false;
}

// A window can get several show events, so FormShown is run for the first one only. FShown is set
// before the call, so another show event arriving while the model works does not start it again.
void TfrmConnect::showEvent(QShowEvent* E) {
    QDialog::showEvent(E);
    if (!FShown) {
        FShown = true;
        Act([&] { Model.FormShown(); });
    }
}

// Kind 0 stands for the camera. Cancelling returns null, with nothing saved; otherwise the caller
// owns the new driver, which outlives the dialog and its model.
std::unique_ptr<TAstroCamera> TfrmConnect::ChooseCamera(QWidget* Owner) {
    TfrmConnect dlg(Owner, 0);
    if (dlg.exec() != QDialog::Accepted) return nullptr;
    dlg.Model.SaveChoice(); // a failed write is shown; the driver is returned all the same
    return dlg.Model.CreateCamera();
}

std::unique_ptr<TAstroDevice> TfrmConnect::ChooseDevice(QWidget* Owner, int32_t Kind) {
    TfrmConnect dlg(Owner, Kind);
    if (dlg.exec() != QDialog::Accepted) return nullptr;
    dlg.Model.SaveChoice();
    return dlg.Model.CreateDevice();
}

std::unique_ptr<TAstroCamera> TfrmConnect::SavedCamera(QWidget*) {
    // The leading :: is needed: inside the class the plain name finds this member and hides the
    // free function. The owner widget is not used.
    return ::SavedCamera(QtPrompts());
}

std::unique_ptr<TAstroDevice> TfrmConnect::SavedDevice(QWidget*, int32_t Kind) {
    return ::SavedDevice(Kind, QtPrompts());
}
