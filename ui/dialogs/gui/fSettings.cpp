/*
 * Builds the settings window on four pages and moves its values between the controls and a
 * TSettingsModel. The constructor fills the model from the caller's values and ends with Sync to
 * show them. Protocol, server, port and device choices reach the model as the user makes them; the
 * rest is collected by ReadControls, which must run before the model is applied or Sync is called
 * again. FSyncing is set while Sync writes, so that its writes are not taken for user input.
 * EditProgramSettings runs the whole cycle modally and hands the result back through Model.Apply.
 */
#include "fSettings.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uQtPrompts.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Scales each coordinate here, so callers pass plain numbers and must not scale them first.
// Returning the widget with its own type lets a control be created, placed and stored in one
// statement.
template <class T> T* Put(T* W, const char* Name, int X, int Y, int Wd, int H, const std::string& Hint = "") {
    W->setObjectName(Name);
    W->setGeometry(Scale(X), Scale(Y), Scale(Wd), Scale(H));
    if (!Hint.empty()) W->setToolTip(QStr(Hint));
    return W;
}

QLabel* Label(QWidget* P, const std::string& Text, int X, int Y, const char* Name) {
    auto* l = new QLabel(QStr(Text), P);
    l->setObjectName(Name);
    l->move(Scale(X), Scale(Y));
    l->adjustSize();
    return l;
}

QLabel* Note(QWidget* P, const std::string& Text, int X, int Y, int W, int H, const char* Name) {
    auto* l = Put(new QLabel(QStr(Text), P), Name, X, Y, W, H);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setProperty("zorvAutoSize", false);
    return l;
}

} // namespace

// Order matters: pages first, as they are the parents of the controls, then the controls, then the
// connections, and Sync at the end because it dereferences the control members.
TfrmSettings::TfrmSettings(QWidget* Owner, const TSettingsValues& Values, TDeviceListings& Lists,
                           const std::string& SettingsFile)
    : QDialog(Owner), Model(Values, Lists, QtPrompts(), SettingsFile) {
    setObjectName("frmSettings");
    setWindowTitle(QStr(Translate("Program settings")));
    setFixedSize(Scale(560), Scale(430));
    Pages = Put(new TFlatPages(this), "pcSettings", 0, 0, 560, 382);
    QWidget* g = Pages->AddPage(Translate("General"));
    QWidget* f = Pages->AddPage(Translate("Files"));
    QWidget* in = Pages->AddPage(Translate("Instruments"));
    QWidget* ps = Pages->AddPage(Translate("Plate solving (ASTAP)"));
    Pages->SetActiveIndex(0);

    // General.
    Label(g, Translate("Language"), 16, 20, "lblLanguage");
    cbLanguage =
        Put(new QComboBox(g), "cbLanguage", 200, 16, 200, 23,
            Translate("Language of the user interface. The change applies after restarting the program."));
    // Added untranslated and in array order, because Sync and ReadControls use the row number
    // directly as LanguageIndex.
    for (const char* n : LanguageNames)
        cbLanguage->addItem(QString::fromUtf8(n));
    Label(g, Translate("GUI scale [%]"), 16, 54, "lblGuiScale");
    seGuiScale =
        Put(new QSpinBox(g), "seGuiScale", 200, 50, 90, 23,
            Translate("Size of fonts and controls in percent (75–200). The change applies after restarting "
                      "the program."));
    // The spin box clamps what Sync writes: a stored scale of 60 is shown as 75, and ReadControls
    // then puts 75 into the model.
    seGuiScale->setRange(75, 200);
    seGuiScale->setSingleStep(5);
    Note(g, Translate("Changes apply after restarting the program."), 16, 90, 520, 40, "lblGeneralNote");

    // Files.
    Label(f, Translate("Folder for captures"), 16, 20, "lblFolder");
    edFolder =
        Put(new QLineEdit(f), "edFolder", 200, 16, 300, 23,
            Translate("Captures are saved here, into subfolders by the template in the Capture panel."));
    btnFolder = Put(new TFlatButton(f, "…"), "btnFolder", 506, 14, 36, 27, Translate("Select folder"));
    Label(f, Translate("Profile at startup"), 16, 54, "lblProfile");
    cbProfile =
        Put(new QComboBox(f), "cbProfile", 200, 50, 300, 23,
            Translate("Settings profile loaded at program start. Profiles are saved in the Capture panel "
                      "(section Settings profile)."));
    Label(f, Translate("Default capture format"), 16, 88, "lblFormat");
    cbFormat = Put(new QComboBox(f), "cbFormat", 200, 84, 300, 23,
                   Translate("Frames are saved as FITS files, video as one SER file."));
    cbFormat->addItem(QStr(Translate("Frames (FITS)")));
    cbFormat->addItem(QStr(Translate("Video (SER)")));
    Note(f,
         Translate("The folder and format are also set in the Capture panel. They cannot be changed while a "
                   "capture is running."),
         16, 124, 520, 48, "lblFilesNote");

    // Instruments.
    Label(in, Translate("Default protocol"), 16, 20, "lblProtocol");
    cbProtocol = Put(new QComboBox(in), "cbProtocol", 200, 16, 260, 23,
                     Translate("Interface used to connect the camera and the devices selected below."));
    for (const char* p : {"ASCOM (COM, not on Linux)", "ASCOM Alpaca", "INDI"})
        cbProtocol->addItem(QStr(Translate(p)));
    lblServer = Label(in, Translate("Server:"), 16, 54, "lblServer");
    edServer = Put(new QLineEdit(in), "edServer", 200, 50, 160, 23);
    lblPort = Label(in, Translate("Port:"), 372, 54, "lblPort");
    sePort = Put(new QSpinBox(in), "sePort", 420, 50, 100, 23);
    // Set before sePort is connected: the new minimum moves the initial 0 to 1, and with the
    // connection in place that would already run serverChanged.
    sePort->setRange(1, 65535);
    btnFind = Put(
        new TFlatButton(in, Translate("Find devices")), "btnFind", 16, 84, 170, 28,
        Translate("Find the devices of the selected protocol (ASCOM drivers, Alpaca discovery, devices of "
                  "the INDI server)."));
    lblFindInfo = Note(in, "", 200, 90, 330, 20, "lblFindInfo");
    chkAutoConnect =
        Put(new TFlatCheck(in, Translate("Connect the selected devices at startup")), "chkAutoConnect", 16,
            122, 510, 20,
            Translate("At program start connect the camera and devices selected below (without the "
                      "Connect dialog)."));
    // Both arrays are indexed by the device number k of the model's lists. The order array changes
    // only the row on screen: row 2 takes k = 3, so the focuser's box stands at 154 + 34 * 2 = 222
    // and the filter wheel's at 256.
    const char* devLabels[4] = {"Camera", "Mount", "Filter wheel", "Focuser"};
    const char* devNames[4] = {"cbCamera", "cbMount", "cbWheel", "cbFocuser"};
    const int order[4] = {0, 1, 3, 2}; // camera, mount, focuser, filter wheel
    for (int r = 0; r < 4; ++r) {
        int k = order[r];
        Label(in, Translate(devLabels[k]), 16, 158 + 34 * r, (std::string("lbl") + devNames[k]).c_str());
        cbDevices[k] = Put(new QComboBox(in), devNames[k], 200, 154 + 34 * r, 330, 23);
        // k is captured by value, as the handler outlives its loop pass. The row can be stored
        // directly because Sync fills the box in the order of Model.Lists[k].
        connect(cbDevices[k], qOverload<int>(&QComboBox::activated), this, [this, k](int i) {
            if (FSyncing) return;
            Model.ListIndex[k] = i;
            Model.DevicesChange(k);
        });
    }
    // Plate solving.
    Label(ps, Translate("Program location"), 16, 20, "lblAstap");
    edAstap = Put(new QLineEdit(ps), "edAstap", 200, 16, 300, 23,
                  Translate("astap_cli (or astap) including the star database (D50, D20, ...)"));
    btnAstap = Put(new TFlatButton(ps, "…"), "btnAstap", 506, 14, 36, 27, Translate("ASTAP program"));
    Label(ps, Translate("Field of view [°]"), 16, 54, "lblFov");
    seFov =
        Put(new QDoubleSpinBox(ps), "seFov", 200, 50, 90, 23,
            Translate("Field of view height in degrees. 0 = compute from the pixel size and focal length."));
    seFov->setRange(0, 30);
    seFov->setDecimals(2);
    seFov->setSingleStep(0.1);
    Label(ps, Translate("Search field [°]"), 16, 88, "lblRadius");
    seRadius = Put(
        new QDoubleSpinBox(ps), "seRadius", 200, 84, 90, 23,
        Translate("Search radius around the mount position [°]; without a mount the whole sky is searched"));
    seRadius->setRange(1, 180);
    seRadius->setDecimals(0);
    seRadius->setSingleStep(5);
    Note(ps,
         Translate(
             "Field of view 0 = computed from the camera pixel size and the focal length. The search field "
             "is the radius around the mount position; without a mount the whole sky is searched. The same "
             "values are in the Astrometry panel."),
         16, 124, 520, 64, "lblSolveNote");

    btnOK = Put(new TFlatButton(this, Translate("OK")), "btnOK", 340, 392, 100, 28);
    btnOK->ModalResult = mrOK;
    btnOK->Default = true;
    btnCancel = Put(new TFlatButton(this, Translate("Cancel")), "btnCancel", 448, 392, 100, 28);
    btnCancel->ModalResult = mrCancel;
    btnCancel->Cancel = true;
    // The model is filled before accept, because EditProgramSettings applies it as soon as exec
    // returns.
    connect(btnOK, &TFlatButton::clicked, this, [this] {
        ReadControls();
        accept();
    });
    connect(btnCancel, &TFlatButton::clicked, this, &QDialog::reject);
    // ReadControls comes first because Sync rewrites the fields from the model; without it a
    // folder typed a moment ago would fall back to the old text. ReadControls does not cover the
    // protocol, so the row i is handed over here.
    connect(cbProtocol, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (FSyncing) return;
        ReadControls();
        Model.ProtocolChange(i);
        Sync();
    });
    // DevicesChange gets -1 in place of a device number, since a server or port change belongs to
    // no single device. Sync is not called: its setText would move the caret to the end while the
    // user is typing.
    auto serverChanged = [this] {
        if (FSyncing) return;
        Model.Server = StdStr(edServer->text());
        Model.Port = sePort->value();
        Model.DevicesChange(-1);
    };
    connect(edServer, &QLineEdit::textEdited, this, serverChanged);
    // Unlike textEdited and activated, valueChanged also fires when code sets the value, so this
    // connection is the one that depends on FSyncing.
    connect(sePort, qOverload<int>(&QSpinBox::valueChanged), this, serverChanged);
    connect(btnFind, &TFlatButton::clicked, this, [this] {
        ReadControls();
        Model.FindClick(btnFind->Caption());
        Sync();
    });
    connect(btnFolder, &TFlatButton::clicked, this, [this] { FolderClick(); });
    connect(btnAstap, &TFlatButton::clicked, this, [this] { AstapClick(); });
    SetupForm(this);
    AttachDialogHelper(this);
    Sync();
}

// Drops anything typed that ReadControls has not collected. If the port goes from 4000 to 5000
// here, sePort signals at once, and the flag keeps serverChanged from treating that as an edit by
// the user.
void TfrmSettings::Sync() {
    FSyncing = true;
    const TSettingsModel& m = Model;
    cbLanguage->setCurrentIndex(m.LanguageIndex);
    seGuiScale->setValue(m.GuiScale);
    edFolder->setText(QStr(m.CaptureFolder));
    // The first item added to an empty box becomes current by itself, so the index is set after
    // the filling; -1 then leaves the box without a choice.
    cbProfile->clear();
    for (const auto& p : m.Profiles)
        cbProfile->addItem(QStr(p));
    cbProfile->setCurrentIndex(m.ProfileIndex);
    cbFormat->setCurrentIndex(m.CaptureFormat);
    // While locked, the folder and format stay readable. ReadControls still reads the disabled
    // controls and gets back the values written above.
    edFolder->setEnabled(!m.FilesLocked);
    btnFolder->setEnabled(!m.FilesLocked);
    cbFormat->setEnabled(!m.FilesLocked);
    cbProtocol->setCurrentIndex(ProtocolIndex(m.Protocol));
    for (QWidget* w : std::initializer_list<QWidget*>{lblServer, edServer, lblPort, sePort})
        w->setVisible(m.ServerVisible);
    edServer->setText(QStr(m.Server));
    sePort->setValue(m.Port);
    lblFindInfo->setText(QStr(m.FindInfo));
    chkAutoConnect->SetCheckedQuiet(m.AutoConnect);
    for (int k = 0; k < 4; ++k) {
        cbDevices[k]->clear();
        for (const auto& s : m.Lists[k])
            cbDevices[k]->addItem(QStr(s));
        cbDevices[k]->setCurrentIndex(m.ListIndex[k]);
    }
    edAstap->setText(QStr(m.AstapPath));
    seFov->setValue(m.FieldOfView);
    seRadius->setValue(m.SearchRadius);
    FSyncing = false;
}

// Protocol and device choices are absent because their handlers store them at once; a new control
// needs either such a handler or a line here. Only the model is filled, nothing is saved.
void TfrmSettings::ReadControls() {
    // A box without a choice reports -1, which becomes row 0 here; ProfileIndex below keeps its
    // -1.
    Model.LanguageIndex = std::max(cbLanguage->currentIndex(), 0);
    Model.GuiScale = seGuiScale->value();
    Model.CaptureFolder = StdStr(edFolder->text());
    Model.ProfileIndex = cbProfile->currentIndex();
    Model.CaptureFormat = std::max(cbFormat->currentIndex(), 0);
    Model.Server = StdStr(edServer->text());
    Model.Port = sePort->value();
    Model.AutoConnect = chkAutoConnect->Checked();
    Model.AstapPath = StdStr(edAstap->text());
    Model.FieldOfView = seFov->value();
    Model.SearchRadius = seRadius->value();
}

// Changes only the edit box. The model learns the folder at the next ReadControls, so cancelling
// the settings drops it.
void TfrmSettings::FolderClick() {
    TFlatDirDialog d;
    d.Title = Translate("Select folder");
    d.InitialDir = TrimText(StdStr(edFolder->text()));
    if (d.Execute(this)) edFolder->setText(QStr(d.FileName));
}

void TfrmSettings::AstapClick() {
    TFlatOpenDialog d;
    d.Title = Translate("ASTAP program");
    // The solver here is astap_cli or astap, without the Windows extension.
    d.Filter = Translate("ASTAP (astap_cli, astap)") + "|astap*|" + Translate("Programs") + "|*";
    // Starts in the folder of the present program: /usr/bin/astap gives /usr/bin. A blank field
    // has no folder to derive and is skipped.
    std::string path = TrimText(StdStr(edAstap->text()));
    if (!path.empty()) d.InitialDir = StdStr(QFileInfo(QStr(path)).absolutePath());
    if (d.Execute(this)) edAstap->setText(QStr(d.FileName));
}

// Restart is cleared first, so it is false after Cancel too, when Values also stays as it was.
// After OK the return value is that of Model.Apply.
bool EditProgramSettings(QWidget* Owner, TSettingsValues& Values, bool& Restart) {
    Restart = false;
    TfrmSettings dlg(Owner, Values);
    if (dlg.exec() != QDialog::Accepted) return false;
    return dlg.Model.Apply(Values, Restart);
}

// Owner becomes the Qt parent and deletes the dialog along with itself; with a null Owner the
// caller has to delete it.
TfrmSettings* CreateSettingsDialog(QWidget* Owner, const TSettingsValues& Values) {
    return new TfrmSettings(Owner, Values);
}
