/*
 * Joins the window's analysis tools to the controller, the camera link and callbacks that the
 * window sets from outside. The sensor host and its dialog are created on first use and kept until
 * FreeSensorAnalysis; stop, tick and refusal calls only look at an existing dialog and never
 * create one. The device callbacks check their preconditions first and then pass the work on to
 * the solver, focuser or camera. The GUI scale and the focal length go straight to the settings
 * file, each through an ini object opened just for that access.
 */
#include "tools/uToolsControl.h"

#include <fmt/printf.h>

#include <cstdlib>
#include <filesystem>

#include "sim/uSimCamera.h"
#include "uAppPaths.h"
#include "uAstroMath.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace {

// a x b / c rounded half away from zero, with a 64-bit intermediate.
int32_t MulDiv64(int64_t A, int64_t B, int64_t C) {
    // The rounding adds half the divisor towards the sign of the product, which relies on a
    // positive divisor. For 12 x 14400 / 9600 the product is 172800, and adding 4800 before the
    // division gives 18.
    if (C == 0) return -1;
    const int64_t p = A * B;
    const int64_t q = (p >= 0 ? p + C / 2 : p - C / 2) / C;
    return int32_t(q);
}

bool FileExists(const std::string& Path) {
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(Path, ec);
}

} // namespace

// Collim is declared before C and so is initialised first; its clock therefore captures the
// parameter Ctl, not the member. The reference is kept, so the controller must outlive this
// object.
TToolsControl::TToolsControl(TMainController& Ctl, TMainView& View, std::shared_ptr<TWorkerClock> CameraClock)
    : Collim([&Ctl] { return Ctl.Now(); }), C(Ctl), V(View), FClock(std::move(CameraClock)) {}

TToolsControl::~TToolsControl() {
    FreeSensorAnalysis();
}

// ---- sensor analysis ------------------------------------------------------------------------

TMainSensorHost& TToolsControl::EnsureSensorHost() {
    if (!FSensorHost) {
        FSensorHost = std::make_unique<TMainSensorHost>(C, FClock);
        // The host's questions read this object's callbacks when they are asked, not now, so the
        // window may set or replace them after the host exists.
        FSensorHost->StackerRuns = [this] { return StackerRuns && StackerRuns(); };
        FSensorHost->MasterBuilding = [this] { return MasterBuilding && MasterBuilding(); };
        FSensorHost->CalibrationOn = [this] { return CalibrationOn && CalibrationOn(); };
    }
    return *FSensorHost;
}

void TToolsControl::EnsureSensorDialog() {
    EnsureSensorHost();
    // Without a factory no dialog appears, and a later call tries again because the pointer stays
    // null.
    if (!FSensorDlg && MakeSensorDialog) FSensorDlg = MakeSensorDialog(*FSensorHost);
}

void TToolsControl::ShowSensorAnalysis() {
    EnsureSensorDialog();
    if (FSensorDlg) FSensorDlg->Show();
}

void TToolsControl::FreeSensorAnalysis() {
    // The dialog was built with a reference to the host, so destroying the host first would leave
    // that reference dangling.
    FSensorDlg.reset();
    FSensorHost.reset();
}

// The counterpart of the MasterBuilding test in the host's CanStart: together they keep a master
// build and an analysis from being started over each other.
std::string TToolsControl::MasterRefusal() const {
    if (FSensorDlg && FSensorDlg->AnalysisRunning())
        return Translate("Sensor analysis is running – stop it first.");
    return {};
}

void TToolsControl::StopSensorAnalysis() {
    if (FSensorDlg) FSensorDlg->StopAnalysis();
}

void TToolsControl::SensorTick() {
    if (FSensorDlg) FSensorDlg->Tick();
}

void TToolsControl::UpdateSimMaskVisibility() {
    Collim.UpdateSimMaskVisibility(IsSimulatorCamera(C.FCamWorker.get()));
}

void TToolsControl::SensorRequestStep(bool CameraReady) {
    // A request that comes before the camera is ready stays set for a later call. It is cleared
    // before the dialog opens, so one request opens it once.
    if (!C.FRequests.Sensor || !CameraReady) return;
    C.FRequests.Sensor = false;
    ShowSensorAnalysis();
}

// The casts give null for a null link or another kind of link, and the worker is tested separately
// because a released link no longer holds one. All these cases answer false.
bool TToolsControl::IsSimulatorCamera(TCameraLink* Link) {
    auto* w = dynamic_cast<TWorkerCameraLink*>(Link);
    return w && w->Worker() && dynamic_cast<capture::TSimCamera*>(w->Worker()->Camera.get()) != nullptr;
}

// ---- collimation -----------------------------------------------------------------------------

void TToolsControl::MeasureCollimation() {
    // An empty frame is dropped here; limiting the rate is left to the tool, so this may be called
    // for every preview frame.
    if (C.FLiveFrame && C.FLiveFrame->Width >= 1) Collim.MeasureCollimation(*C.FLiveFrame);
}

// ---- device-panel callbacks --------------------------------------------------------------------

void TToolsControl::MountRefinePosition(double RA, double Dec) {
    const std::string caption = Translate("Refine position");
    if (!C.CameraConnected()) {
        V.MessageDlg(caption,
                     Translate("Connect a camera – the position is determined by plate solving a frame."),
                     mdtInformation, mdbOK);
        return;
    }
    if (!Solve) return;
    if (Solve->IsBusy()) {
        V.MessageDlg(caption, Translate("Astrometry is busy right now (Astrometry panel – Abort)."),
                     mdtInformation, mdbOK);
        return;
    }
    // The mount's position is for the current equinox while the solver expects J2000, and the
    // conversion works in place, hence the copies.
    double ra = RA, dec = Dec;
    PrecessNowToJ2000(ra, dec);
    Solve->StartGoToCenter(ra, dec, true);
}

// Moves the focuser by the difference of the two slots' offsets, not to an absolute position. From
// an offset of 120 to one of 80 it moves -40 steps. While autofocus runs nothing moves, as a shift
// would disturb its measurements.
void TToolsControl::ApplyFilterFocusOffset(int32_t OldFilter, int32_t NewFilter) {
    auto ask = [](const std::function<bool()>& F) { return F && F(); };
    if (!ask(Devices.ShiftOnFilterChange) || !ask(Devices.FocuserConnected) || ask(Devices.AutofocusRuns))
        return;
    if (!Devices.FilterFocusOffset) return;
    // The difference is taken in 64 bits because two valid offsets can lie further apart than an
    // int32_t holds: 2000000000 and -2000000000 differ by 4000000000, and such a move is dropped.
    const int64_t delta =
        int64_t(Devices.FilterFocusOffset(NewFilter)) - Devices.FilterFocusOffset(OldFilter);
    if (delta == 0 || delta > INT32_MAX || delta < INT32_MIN) return;
    // The plural form is chosen by the magnitude, and "+" is added only for positive moves since
    // %d already prints the minus.
    C.Log(fmt::sprintf(TranslatePlural("Filter focus offset: focuser %s%d step",
                                       "Filter focus offset: focuser %s%d steps", std::llabs(delta)),
                       delta > 0 ? "+" : "", int32_t(delta)));
    if (Devices.MoveFocuser) Devices.MoveFocuser(int32_t(delta));
}

// True means that a camera is connected and has been told to run, not that a frame has arrived. A
// shown stack view is only logged and does not prevent the start.
bool TToolsControl::AutofocusStartCamera() {
    if (!C.FCamWorker || !C.FCamConnected) return false;
    if (C.Seams.Stacking && C.Seams.Stacking->IsStackViewShown())
        C.Log(Translate("Autofocus: the stack view is on – live frames are measured"));
    if (!C.FCamWorker->IsRunning()) {
        C.FCamWorker->SetRunning(true);
        C.UpdateCameraUI();
    }
    return true;
}

// A value of 0 stands for unknown: no connected camera for the pixel size, no callback for the
// focal length.
void TToolsControl::GetPixelSizeAndFocal(double& PixelSize, double& Focal) {
    PixelSize = C.CameraConnected() ? C.CameraSnapshot().Info.PixelSizeX : 0;
    Focal = FocalLength ? FocalLength() : 0;
}

void TToolsControl::FocalChange(double Value, bool ByUser) {
    // The repaint comes before the ByUser test because values set by the program change the
    // preview too; only the user's own change is written to the file at once.
    if (RepaintPreview) RepaintPreview();
    if (!ByUser) return;
    try {
        TQxIniFile ini(C.SettingsFile());
        ini.WriteInteger("View", "FocalLength", int32_t(std::lround(Value)));
        ini.UpdateFile();
    } catch (...) {
        // The setting is written again with the others at the end.
    }
}

// ---- GUI scale and user guide --------------------------------------------------------------

TGuiScaleSetup TToolsControl::LoadGuiScale(const std::string& SettingsFile, int32_t ScreenPpi,
                                           double FontFit) {
    TGuiScaleSetup s;
    int32_t scale = 100;
    try {
        TQxMemIniFile ini(SettingsFile);
        scale = ini.ReadInteger("View", "GuiScale", 100);
    } catch (...) {
    }
    // An unreadable file leaves 100, and a stored value outside the range is pulled in, so 300
    // becomes 200.
    s.ScalePercent = std::clamp(scale, 75, 200);
    const int32_t fit = int32_t(std::lround(FontFit * 100));
    // Fits below 103 percent count as no change: 1.02 gives 100, while 1.05 gives 105.
    s.FontFitPercent = fit < 103 ? 100 : fit;
    if (s.ScalePercent != 100) s.FontPixelHeight = MulDiv64(12, int64_t(ScreenPpi) * s.ScalePercent, 9600);
    return s;
}

void TToolsControl::AskGuiScale() {
    if (!InputQuery) return;
    const std::string caption = Translate("GUI scale");
    std::string value;
    try {
        TQxMemIniFile ini(C.SettingsFile());
        value = std::to_string(std::clamp(ini.ReadInteger("View", "GuiScale", 100), 75, 200));
    } catch (...) {
        value = "100";
    }
    if (!InputQuery(caption, Translate("Scale in percent (75–200), applies after restarting the program:"),
                    value))
        return;
    const size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t");
    const std::string t = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    int32_t n = 0;
    // At most four characters, all digits, keep std::stoi from throwing or overflowing. " 150 "
    // passes after trimming, whereas "150%", "-90" and an empty entry are refused.
    bool ok = !t.empty() && t.size() <= 4;
    for (char ch : t)
        ok = ok && ch >= '0' && ch <= '9';
    if (ok) n = std::stoi(t);
    if (!ok || n < 75 || n > 200) {
        V.MessageDlg(caption, Translate("Enter a whole number from 75 to 200."), mdtWarning, mdbOK);
        return;
    }
    try {
        TQxIniFile ini(C.SettingsFile());
        ini.WriteInteger("View", "GuiScale", n);
        ini.UpdateFile();
    } catch (const std::exception& ex) {
        // A failed write ends here, so the log does not also announce a new scale.
        C.Log(ex.what());
        return;
    }
    C.Log(fmt::sprintf(Translate("GUI scale %d %% – applies after restarting the program."), n));
}

std::string TToolsControl::UserGuidePath() const {
    return LocalUserGuide(HelpFolder ? HelpFolder() : HelpDir(), "ZorvCapture");
}

void TToolsControl::OpenUserGuide() {
    const std::string caption = Translate("User guide");
    const std::string path = UserGuidePath();
    if (!FileExists(path)) {
        V.MessageDlg(caption, Translate("User guide not found:") + "\r\n" + path, mdtError, mdbOK);
        return;
    }
    if (!OpenDocument || !OpenDocument(path))
        V.MessageDlg(caption, Translate("No program for opening PDF files is set up:") + "\r\n" + path,
                     mdtError, mdbOK);
}
