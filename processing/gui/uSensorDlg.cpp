/*
 * Shows the sensor analysis window as a thin mirror of its model, which holds the state, the
 * progress and the result lines. A click is handed to the model first, and UpdateButtons then
 * reads back which controls are usable and lets ShowState redraw the status, the progress bar and
 * the table. The owner's timer drives the same path through Tick, so redrawing writes only what
 * has changed. Closing, Escape and the Stop button all go through StopAnalysis. Refusals and save
 * errors reach the user through the replaceable ShowMessage.
 */
#include "uSensorDlg.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <exception>

#include "ZorvGuiTour.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

using capture::TSensorDlgButtons;
using capture::TSensorDlgModel;

namespace {

// Returns the widget it was given, so that creating, naming and placing a control fit in one
// expression. The position and size are design units and go through Scale here, so callers must
// pass them unscaled.
template <class T> T* Place(T* W, const char* Name, int L, int T0, int Wd, int H) {
    W->setObjectName(QLatin1String(Name));
    W->setGeometry(Scale(L), Scale(T0), Scale(Wd), Scale(H));
    return W;
}

// Sets the state only on a difference, because UpdateButtons runs on each timer tick.
void SetEnabled(QWidget* W, bool On) {
    if (W->isEnabled() != On) W->setEnabled(On);
}

} // namespace

TSensorDlg::TSensorDlg(QWidget* Owner, capture::TSensorHost& Host)
    : QDialog(Owner), FModel(std::make_unique<TSensorDlgModel>(Host)) {
    setObjectName("SensorDlg");
    setWindowTitle(QStr(TSensorDlgModel::Caption()));
    setModal(false);
    setFixedSize(Scale(600), Scale(350));

    lblGains = Place(new QLabel(QStr(Translate("Gains")), this), "lblGains", 12, 16, 50, 20);
    edGains = Place(new QLineEdit(this), "edGains", 66, 12, 522, 23);
    FitLabelBeforeField(lblGains, edGains);
    edGains->setToolTip(QStr(Translate("Gain values to measure. Each gain means dozens of frames.")));
    edGains->setPlaceholderText(QStr(Translate("e.g. 0, 100, 200, 300; empty = gain from the Camera panel")));
    btnStart = Place(new TFlatButton(this, Translate("Start")), "btnStart", 12, 44, 110, 28);
    btnGo = Place(new TFlatButton(this, Translate("Continue")), "btnGo", 128, 44, 110, 28);
    btnStop = Place(new TFlatButton(this, Translate("Stop")), "btnStop", 244, 44, 110, 28);
    btnCsv = Place(new TFlatButton(this, Translate("Save CSV…")), "btnCsv", 360, 44, 110, 28);
    lblState = Place(new QLabel(QStr(FModel->StateText()), this), "lblState", 12, 80, 576, 36);
    lblState->setWordWrap(true);
    lblState->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetAutoSize(lblState, false);
    QFont bold = lblState->font();
    bold.setBold(true);
    lblState->setFont(bold);
    pbRun = Place(new QProgressBar(this), "pbRun", 12, 118, 576, 12);
    // Progress counts in thousandths: 250 fills a quarter of the bar. QProgressBar ignores a value
    // outside its range, so the model has to stay within 0 to 1000.
    pbRun->setRange(0, 1000);
    pbRun->setValue(0);
    pbRun->setTextVisible(false);
    memRes = Place(new QPlainTextEdit(this), "memRes", 12, 138, 576, 200);
    // The table's columns line up only in a fixed-pitch font.
    memRes->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    memRes->setReadOnly(true);
    memRes->setLineWrapMode(QPlainTextEdit::NoWrap);
    memRes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    memRes->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    connect(btnStart, &TFlatButton::clicked, this, &TSensorDlg::StartClick);
    connect(btnGo, &TFlatButton::clicked, this, &TSensorDlg::GoClick);
    connect(btnStop, &TFlatButton::clicked, this, &TSensorDlg::StopClick);
    connect(btnCsv, &TFlatButton::clicked, this, &TSensorDlg::CsvClick);

    ShowMessage = [](const std::string& Caption, const std::string& Text) {
        FlatMessageDlg(Caption, Text, mtWarning, mbOK);
    };
    // An empty result means cancelled, which CsvClick takes as nothing to save. The overwrite
    // question belongs to this dialog; SaveCsvTo does not ask again.
    ChooseCsvFile = [this] {
        TFlatSaveDialog d;
        d.Title = Translate("Save analysis results");
        d.Filter = "CSV (*.csv)|*.csv";
        d.DefaultExt = "csv";
        d.FileName = "sensor_analysis.csv";
        d.Options = ofOverwritePrompt;
        return d.Execute(this) ? d.FileName : std::string();
    };

    // These calls stay below the creation of the controls: a palette change they cause leads
    // through changeEvent to ShowState, which uses lblState, pbRun and memRes.
    SetupForm(this);
    AttachDialogHelper(this);
    ApplyThemeToForm(this);
    // Centres the window on its owner: at a scale of 1, an owner at x = 100 and 1000 wide has its
    // centre at 599, the dialog's own is 299, so the left edge lands on 300.
    if (Owner) move(Owner->geometry().center() - rect().center());
    UpdateButtons();
}

TSensorDlg::~TSensorDlg() {
    // The engine goes with the model and stops a running analysis.
    FModel.reset();
}

// Works from one snapshot of the model's button states. FWarning must be stored before ShowState,
// which picks the text colour from it.
void TSensorDlg::UpdateButtons() {
    const TSensorDlgButtons b = FModel->Buttons();
    SetEnabled(btnStart, b.Start);
    SetEnabled(edGains, b.Gains);
    SetEnabled(btnGo, b.Go);
    SetEnabled(btnStop, b.Stop);
    SetEnabled(btnCsv, b.Csv);
    FWarning = b.Warning;
    ShowState();
}

// Compares each part with what is on screen before writing it. Without that, each tick would reset
// the memo's scroll position and selection while the user reads or copies the table.
void TSensorDlg::ShowState() {
    const QString text = QStr(FModel->StateText());
    if (lblState->text() != text) lblState->setText(text);
    const QColor want = ToQColor(FWarning ? ThemeColors.Warning : ThemeColors.Text);
    QPalette pal = lblState->palette();
    if (pal.color(QPalette::WindowText) != want) {
        pal.setColor(QPalette::WindowText, want);
        lblState->setPalette(pal);
    }
    if (pbRun->value() != FModel->Progress()) pbRun->setValue(FModel->Progress());
    const auto& lines = FModel->TableLines();
    // The second test catches a memo that still holds text although both line lists are empty; the
    // comparison of the lists alone would leave that text standing.
    if (lines != FLinesShown || (lines.empty() && !memRes->document()->isEmpty())) {
        FLinesShown = lines;
        QString all;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The break goes between lines, so three lines give two breaks and no empty last row.
            if (i > 0) all += QLatin1Char('\n');
            all += QStr(lines[i]);
        }
        memRes->setPlainText(all);
    }
}

void TSensorDlg::Tick() {
    const bool front = FModel->Tick();
    // The model's request to come to the front is followed only while the window is visible; one
    // the user has closed stays hidden.
    if (front && isVisible()) {
        raise();
        activateWindow();
    }
    UpdateButtons();
}

void TSensorDlg::StopAnalysis() {
    FModel->Stop();
    UpdateButtons();
}

void TSensorDlg::StartClick() {
    const std::string refusal = FModel->Start(edGains->text().toStdString());
    // An empty string means the run was accepted. On a refusal the previous table stays on screen,
    // since the clearing comes after this return.
    if (!refusal.empty()) {
        ShowMessage(TSensorDlgModel::Caption(), refusal);
        return;
    }
    // Both are cleared together. With only the memo emptied, a new run giving the same lines would
    // compare equal to FLinesShown and never be drawn.
    FLinesShown.clear();
    memRes->clear();
    UpdateButtons();
}

void TSensorDlg::GoClick() {
    FModel->Go();
    UpdateButtons();
}

void TSensorDlg::StopClick() {
    StopAnalysis();
}

void TSensorDlg::CsvClick() {
    std::string name;
    try {
        name = ChooseCsvFile();
    } catch (const std::exception& e) {
        ShowMessage(TSensorDlgModel::Caption(), e.what());
        return;
    }
    if (!name.empty()) SaveCsvTo(name);
}

// The model reports failure either by returning false with a text or by throwing; both end in the
// same message. Success is silent.
void TSensorDlg::SaveCsvTo(const std::string& FileName) {
    std::string error;
    try {
        if (FModel->SaveCsv(FileName, error)) return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    ShowMessage(TSensorDlgModel::Caption(), error);
}

void TSensorDlg::closeEvent(QCloseEvent* Event) {
    StopAnalysis();
    // Refusing the event keeps the dialog object alive, so its model and results are still there
    // when it is shown again.
    Event->ignore();
    hide();
}

void TSensorDlg::reject() {
    // Escape arrives here without passing through closeEvent, so the analysis has to be stopped
    // here as well.
    StopAnalysis();
    QDialog::reject();
}

void TSensorDlg::changeEvent(QEvent* Event) {
    QDialog::changeEvent(Event);
    // A switch of the theme maps the label's colour as text; the warning keeps its own role.
    if (Event->type() == QEvent::PaletteChange && lblState) ShowState();
}

namespace {

// The tour shows the dialog as a user without a camera meets it.
class TTourSensorHost : public capture::TSensorHost {
public:
    void Log(const std::string&) override {}
    // Refuses with the reason a user would read, so the empty camera methods below need no
    // behaviour of their own.
    bool CanStart(std::string& Reason) override {
        Reason = Translate("Connect a camera.");
        return false;
    }
    bool IsCameraRunning() override { return false; }
    void StartCamera() override {}
    void SetFrameBudget(int32_t) override {}
    void SetExposureGain(double, int32_t) override {}
    double ClampExposure(double E) override { return E; }
    void AddSink(TFrameSink*) override {}
    void RemoveSink(TFrameSink*) override {}
};

} // namespace

void RegisterSensorDlgTour() {
    RegisterTourDialog("Sensor", [](QWidget* Owner) -> QWidget* {
        // Static because the dialog is built over a reference to the host and lives on after this
        // function returns.
        static TTourSensorHost host;
        return new TSensorDlg(Owner, host);
    });
}
