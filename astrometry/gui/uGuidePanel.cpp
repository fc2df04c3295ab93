/*
 * Builds the PHD2 guiding panel and connects its controls to a TGuidePanelModel, which holds the
 * settings and carries out the commands. Edits are copied into the model by ReadControls as they
 * happen, while Sync copies button states and status texts back after a click and on every Tick.
 * SyncValues writes the settings into the controls after a load, with FSyncing set so that the
 * resulting change signals do not feed half-updated values back. The deviation graph paints itself
 * from the model's samples.
 */
#include "uGuidePanel.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSpinBox>

#include <algorithm>

#include "uFlatCtrls.h"
#include "uPanelLayout.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Writes a label only when its text changes (a repaint per tick otherwise).
void SetText(QLabel* L, const std::string& Text) {
    // Both sides are compared as QString, the form the label stores.
    const QString t = QStr(Text);
    if (L->text() != t) L->setText(t);
}

// Widens Left and then Right (moved along) to their widest caption plus the button's margin.
void FitButtons(TFlatButton* Left, std::initializer_list<std::string> LeftCaptions, TFlatButton* Right,
                std::initializer_list<std::string> RightCaptions) {
    // Starts from the present width, so a button can grow but not shrink. At a scale of 1, a
    // button 138 wide with a 150 pixel caption becomes 160.
    auto need = [](TFlatButton* B, std::initializer_list<std::string> Captions) {
        int w = B->width();
        for (const auto& c : Captions)
            w = std::max(w, TextWidthOf(B, c) + Scale(10));
        return w;
    };
    // Left must be resized first, because the position of Right depends on its new width. At a
    // scale of 1, Left at 8 with width 160 pushes Right from 152 to 8 + 160 + 6 = 174; with width
    // 138 Right stays at 152.
    Left->resize(need(Left, LeftCaptions), Left->height());
    Right->setGeometry(std::max(Right->x(), Left->x() + Left->width() + Scale(6)), Right->y(),
                       need(Right, RightCaptions), Right->height());
}

} // namespace

void TGuideGraphBox::paintEvent(QPaintEvent*) {
    ++PaintCount;
    QPainter p(this);
    const TThemeColors& c = ThemeColors;
    const int w = width(), h = height();
    p.fillRect(rect(), ToQColor(c.PanelBack, palette().color(QPalette::Window)));
    // Worked out anew from the current size on each paint, so resizing needs no separate handling.
    const TGuideGraph g = GuideGraphGeometry(w, h, FModel.GraphSamples());
    p.setPen(ToQColor(c.DimText));
    // Drawn before the curves, so they lie over the zero line.
    p.drawLine(0, g.ZeroY, w, g.ZeroY);
    p.setRenderHint(QPainter::Antialiasing, false);
    auto draw = [&](const std::vector<TGuidePoint>& Line, TColor Color) {
        // Without samples there is no first point to start the path from.
        if (Line.empty()) return;
        p.setPen(ToQColor(Color));
        QPainterPath path(QPointF(Line[0].X, Line[0].Y));
        for (size_t i = 1; i < Line.size(); ++i)
            path.lineTo(Line[i].X, Line[i].Y);
        p.drawPath(path);
    };
    draw(g.Ra, c.Accent);
    // Dec is drawn last and covers RA where the two cross.
    draw(g.Dec, c.Warning);
}

// The model is ready before any control is made, since the controls take their starting values
// from it. The three sections are built from top to bottom, and the signals are connected last.
TGuidePanel::TGuidePanel(QObject* Owner, QWidget* AHost) : QObject(Owner), Model(this), SectionHost(AHost) {
    // PHD2
    QWidget* s = NewSection("PHD2");
    // row is the running vertical position within a section. The row helpers receive it by
    // reference, while button rows advance it by hand; it starts again at 4 in each section.
    int row = 4;
    edHost = new QLineEdit(QStr(Model.Host));
    edHost->setToolTip(
        QStr(Translate("Computer with PHD2. The server must be enabled in PHD2: Tools → Enable Server.")));
    AddRow(s, Translate("Computer"), edHost, 170, row);
    sePort = new QSpinBox;
    // Must come before setValue: a new QSpinBox ends at 99 and would clamp a port such as 4400.
    sePort->setRange(1, 65535);
    sePort->setValue(Model.Port);
    sePort->setToolTip(QStr(Translate("PHD2 server port: 4400 for the first instance")));
    AddRow(s, Translate("Port"), sePort, 80, row);
    btnConnect = Geo(new TFlatButton(s, Translate("Connect PHD2")), 8, row, 138, 28);
    btnEquipment = Geo(new TFlatButton(s, Translate("Connect equipment")), 152, row, 138, 28);
    btnEquipment->setToolTip(QStr(Translate("Connects the camera and mount of the current PHD2 profile")));
    // Both buttons change caption; each is made wide enough for its longer one.
    FitButtons(btnConnect, {Translate("Connect PHD2"), Translate("Disconnect PHD2")}, btnEquipment,
               {Translate("Connect equipment"), Translate("Disconnect equipment")});
    // The buttons are 28 high, which leaves a gap of 6 before the next row.
    row += 34;
    lblState = AddValueRow(s, Translate("State"), row);
    lblEquipment = AddValueRow(s, Translate("Equipment"), row);
    UpdateSection(s);

    // Guiding
    QWidget* g = NewSection(Translate("Guiding"));
    row = 4;
    btnStart = Geo(new TFlatButton(g, Translate("Start guiding")), 8, row, 138, 28);
    btnStart->setToolTip(QStr(Translate("PHD2 selects a star, calibrates if needed and starts guiding")));
    btnStop = Geo(new TFlatButton(g, Translate("Stop")), 152, row, 138, 28);
    row += 34;
    lblRms = AddValueRow(g, Translate("RMS error"), row);
    // The box is handed the panel's model and reads its samples whenever it paints.
    pbGraph = Geo(new TGuideGraphBox(g, Model), 8, row, 282, 110);
    pbGraph->setToolTip(QStr(Translate("Star deviation over the last 120 steps: RA and Dec")));
    UpdateSection(g);

    // Settling
    QWidget* st = NewSection(Translate("Settling"));
    row = 4;
    // Limits, decimals and step come from the model's constants, so the allowed range is defined
    // in one place.
    seSettlePx = AddSpin(
        st, Translate("Distance [px]"), TGuidePanelModel::kPixelsLimits, Model.SettlePixels,
        Translate("The star is settled when it is within this distance from the target [guide camera px]"),
        row);
    seSettleTime = AddSpin(st, Translate("Time [s]"), TGuidePanelModel::kTimeLimits, Model.SettleTime,
                           Translate("How long the star must stay within this distance"), row);
    seSettleTimeout = AddSpin(st, Translate("Limit [s]"), TGuidePanelModel::kTimeoutLimits,
                              Model.SettleTimeout, Translate("Maximum time to wait for settling"), row);
    UpdateSection(st);

    // Connected once all five inputs exist and hold their starting values. ReadControls reads all
    // of them, so an earlier signal would reach controls not yet created.
    connect(edHost, &QLineEdit::textChanged, this, [this] { ReadControls(); });
    connect(sePort, qOverload<int>(&QSpinBox::valueChanged), this, [this] { ReadControls(); });
    // qOverload picks the signal carrying the number, as some Qt versions also have one of the
    // same name that carries text.
    for (QDoubleSpinBox* sp : {seSettlePx, seSettleTime, seSettleTimeout})
        connect(sp, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { ReadControls(); });
    // Takes over the host and port as shown, then syncs at once so that the caption and states
    // change without waiting for the next Tick.
    connect(btnConnect, &TFlatButton::clicked, this, [this] {
        ReadControls();
        Model.ConnectClick();
        Sync();
    });
    // Reads no controls first; the edit handlers have already passed any changes to the model.
    connect(btnEquipment, &TFlatButton::clicked, this, [this] {
        Model.EquipmentClick();
        Sync();
    });
    connect(btnStart, &TFlatButton::clicked, this, [this] {
        ReadControls();
        Model.StartClick();
        Sync();
    });
    connect(btnStop, &TFlatButton::clicked, this, [this] {
        Model.StopClick();
        Sync();
    });
    // UpdateButtons works out the states that Sync then shows, so the order matters.
    Model.UpdateButtons();
    Sync();
}

TGuidePanel::~TGuidePanel() = default;

// Each new section gets an order key 1000 above the previous one, so the keys follow the order of
// creation.
QWidget* TGuidePanel::NewSection(const std::string& Caption) {
    FSectionOrder += 1000;
    return AddSection(SectionHost, Caption, FSectionOrder);
}

QLabel* TGuidePanel::AddRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width,
                            int& Row) {
    return AddPanelRow(Parent, Caption, Control, Width, Row);
}

QLabel* TGuidePanel::AddValueRow(QWidget* Parent, const std::string& Caption, int& Row) {
    return AddPanelValueRow(Parent, Caption, Row);
}

// Decimals, then range, then value: QDoubleSpinBox rounds the later two to the decimals and clamps
// the value to the range, so another order could alter the starting value. Row is moved on by
// AddRow for the next control.
QDoubleSpinBox* TGuidePanel::AddSpin(QWidget* Parent, const std::string& Caption,
                                     const TGuidePanelModel::TSpinLimits& L, double Value,
                                     const std::string& Hint, int& Row) {
    auto* sp = new QDoubleSpinBox;
    sp->setDecimals(L.Decimals);
    sp->setRange(L.Min, L.Max);
    sp->setSingleStep(L.Step);
    sp->setValue(Value);
    sp->setToolTip(QStr(Hint));
    AddRow(Parent, Caption, sp, 80, Row);
    return sp;
}

void TGuidePanel::ReadControls() {
    // Setting one control from SyncValues fires its change signal while the others still show old
    // values. Reading them then would undo part of the load.
    if (FSyncing) return;
    Model.Host = StdStr(edHost->text());
    Model.Port = sePort->value();
    Model.SettlePixels = seSettlePx->value();
    Model.SettleTime = seSettleTime->value();
    Model.SettleTimeout = seSettleTimeout->value();
}

void TGuidePanel::SyncValues() {
    // Suppose a load brought a new host and port 4401 while the box shows 4400. Setting the host
    // text triggers ReadControls, which without this flag would put 4400 back into the model
    // before the port line is reached.
    FSyncing = true;
    // Skips an unchanged text, because setText would move the cursor to the end and clear the undo
    // history.
    if (StdStr(edHost->text()) != Model.Host) edHost->setText(QStr(Model.Host));
    sePort->setValue(Model.Port);
    seSettlePx->setValue(Model.SettlePixels);
    seSettleTime->setValue(Model.SettleTime);
    seSettleTimeout->setValue(Model.SettleTimeout);
    FSyncing = false;
}

// Carries captions, enabled states and status texts, but not the input values; those are left to
// SyncValues, so a Tick does not disturb what the user is typing.
void TGuidePanel::Sync() {
    const auto& b = Model.Buttons;
    btnConnect->SetCaption(b.ConnectCaption);
    edHost->setEnabled(b.HostEnabled);
    sePort->setEnabled(b.HostEnabled);
    btnEquipment->SetCaption(b.EquipmentCaption);
    btnEquipment->setEnabled(b.EquipmentEnabled);
    btnStart->setEnabled(b.StartEnabled);
    btnStop->setEnabled(b.StopEnabled);
    SetText(lblState, Model.StateText);
    const TThemeColors& c = ThemeColors;
    // Error and good states have their own theme colours; any other state uses the normal text
    // colour. The theme is read on each call, so a changed theme shows at the next Sync.
    SetFontColor(lblState, Model.StateColor == gscError  ? c.Error
                           : Model.StateColor == gscGood ? c.Good
                                                         : c.Text);
    SetText(lblEquipment, Model.EquipmentText);
    SetText(lblRms, Model.RmsText);
}

void TGuidePanel::Tick() {
    Model.Tick();
    Sync();
}

// Entry point for calling code. It returns the model's result and leaves the message in Error to
// the caller. The panel is not synced here, so labels and buttons follow at the next Tick.
bool TGuidePanel::StartGuiding(std::string& Error) {
    ReadControls();
    return Model.StartGuiding(Error);
}

// The settling values are read first, so the model has the ones on screen when it dithers.
bool TGuidePanel::Dither(double AmountPx, std::string& Error) {
    ReadControls();
    return Model.Dither(AmountPx, Error);
}

void TGuidePanel::LoadSettings(const TQxCustomIniFile& Ini) {
    // Brings the model level with the screen first, so a setting the load leaves alone keeps the
    // value shown when SyncValues writes everything back.
    ReadControls();
    Model.LoadSettings(Ini);
    SyncValues();
}

void TGuidePanel::SaveSettings(TQxCustomIniFile& Ini) {
    // Makes sure the values written are those on screen.
    ReadControls();
    Model.SaveSettings(Ini);
}

void TGuidePanel::ShowWarning(const std::string& Caption, const std::string& Text) {
    FlatMessageDlg(Caption, Text, mtWarning, mbOK);
}

void TGuidePanel::ShowError(const std::string& Caption, const std::string& Text) {
    FlatMessageDlg(Caption, Text, mtError, mbOK);
}

// update() just schedules a paint, and several calls before the event loop runs are merged into
// one paintEvent.
void TGuidePanel::RepaintGraph() {
    pbGraph->update();
}
