/*
 * Makes, saves, loads and clears master dark and flat frames, and keeps the two calibration
 * switches in step with the calibration object. MakeMasterClick starts a build by attaching a
 * frame averager to the camera link as a sink; frames then reach it outside this class's own
 * calls, and FinishMaster is the step that detaches it, saves the result and puts it to use. A
 * non-null FMasterBuilder means a build is in progress, and the load, clear and switch handlers
 * return at once while it lasts. Fields holds the wanted switches, ApplySwitches copies them to
 * the calibration, and UpdateCalibrationStatus turns the whole state into the faces the view
 * shows.
 */
#include "capture/uMastersControl.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>

#include "uFitsReader.h"
#include "uImageTypes.h"
#include "uTranslate.h"

namespace {

// The word in a master's file name, which stays the same in every language.
std::string KindWord(bool Flat) {
    return Flat ? "flat" : "dark";
}

// The word in the log and status lines.
std::string KindText(bool Flat) {
    return Flat ? Translate("flat") : Translate("dark");
}

// "0.###" with '.' as separator.
std::string Seconds3(double V) {
    char buf[64];
    // to_chars takes no notice of the locale, so the point does not turn into a comma under
    // another language.
    auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    // Strips trailing zeros and then a bare point: 0.500 becomes 0.5, and 120.000 shrinks to
    // "120." and then to 120. Leaving the loop at the point keeps the zero of 120 itself.
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) break;
    }
    return s;
}

} // namespace

// Both references are kept, so the host and the capture control must outlive this object. The
// captions are filled here so that the faces have button texts before the first
// UpdateCalibrationStatus.
TMastersControl::TMastersControl(TCaptureHost& Host, TCaptureControl& Capture)
    : FHost(Host), FCapture(Capture) {
    FFaces.DarkCaption = Translate("Create dark");
    FFaces.FlatCaption = Translate("Create flat");
}

// The camera link holds a bare pointer to the averager, so a build still in progress is detached
// before the averager is destroyed with this object.
TMastersControl::~TMastersControl() {
    if (FMasterBuilder)
        if (TCameraLink* cam = FHost.CameraLink()) cam->RemoveSink(FMasterBuilder.get());
}

std::string TMastersControl::MastersFolder(const std::string& CaptureFolder) {
    const std::string f = TrimText(CaptureFolder);
    if (f.empty()) throw Exception(Translate("Enter a folder for captures."));
    // Either slash counts as an existing end, so "/data" and "/data/" both give "/data/Masters/".
    // The closing slash lets FinishMaster append the file name directly.
    return f + ((f.back() == '/' || f.back() == '\\') ? "" : "/") + "Masters/";
}

std::string TMastersControl::MasterFileName(bool Flat, const TQXFrame& Master, TDateTime Local) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(Local, y, mo, d, h, mi, s, ms);
    std::string name =
        fmt::sprintf("master_%s_%s_g%d_bin%d_%dx%d_%s", KindWord(Flat), Seconds3(Master.Exposure) + "s",
                     Master.Gain, Master.BinX, Master.Width, Master.Height,
                     fmt::sprintf("%.4d%.2d%.2d_%.2d%.2d%.2d", y, mo, d, h, mi, s));
    // A NaN temperature leaves this part out of the name. A number is rounded to whole degrees:
    // -9.8 gives "_-10C".
    if (!std::isnan(Master.Temperature)) name += fmt::sprintf("_%.0fC", Master.Temperature);
    return name + ".fits";
}

// The refusals and the question come before the first change, so cancelling leaves the switches
// and the camera as they were.
void TMastersControl::MakeMasterClick(bool Flat) {
    TCameraLink* cam = FHost.CameraLink();
    if (!cam || !FHost.CameraConnected() || FMasterBuilder) return;
    const std::string caption = Flat ? Translate("Create flat") : Translate("Create dark");
    // A master taken while another consumer changes the switches or the camera would be wrong.
    std::string busy;
    if (FCapture.IsCapturing())
        busy = Translate("Capture is running – stop it first.");
    else if (FHost.IsSequenceRunning())
        busy = Translate("A sequence is running – stop it first.");
    else
        busy = FHost.OtherJobRunning();
    // The first reason found is the one shown; an empty text from OtherJobRunning lets the build
    // go on.
    if (!busy.empty()) {
        FHost.MessageDlg(caption, busy, mdtInformation, mdbOK);
        return;
    }
    const std::string text =
        Flat
            ? Translate("Point the telescope at an evenly lit surface (flat panel, twilight sky) "
                        "and set the exposure so that the histogram is roughly in the middle of the range.") +
                  "\r\n" + Translate("If a dark is loaded, it will be subtracted from the flat.") +
                  "\r\n\r\n" + Translate("Continue?")
            : Translate("Cover the telescope (cap) – the dark is captured with the same exposure, gain "
                        "and temperature as the light frames.") +
                  "\r\n\r\n" + Translate("Continue?");
    if (!FHost.ConfirmOkCancel(caption, text)) return;
    TCalibration* cal = FHost.Calibration();
    // The switches are remembered for FinishMaster, which puts them back. Fields is not touched
    // here; just the calibration is overridden for the length of the build.
    FMasterIsFlat = Flat;
    FMasterSavedDark = Fields.UseDark;
    FMasterSavedFlat = Fields.UseFlat;
    if (cal) {
        // A dark master is raw; a flat master has the loaded dark taken off.
        cal->SetDarkEnabled(Flat && cal->HasDark());
        // Off for both kinds, because frames already corrected by an older flat would spoil the
        // average.
        cal->SetFlatEnabled(false);
    }
    // A count outside the range is pulled in: 0 builds from 1 frame, 900 from 500.
    FMasterBuilder = std::make_unique<TFrameAverager>(std::clamp(Fields.CalibCount, 1, 500));
    // The link gets a bare pointer while ownership stays here, so RemoveSink has to come before
    // the averager is reset.
    cam->AddSink(FMasterBuilder.get());
    // The averager needs a running camera. FinishMaster does not stop it again.
    if (!cam->IsRunning()) cam->SetRunning(true);
    FHost.Log(fmt::sprintf(TranslatePlural("Creating master %s from %d frame…",
                                           "Creating master %s from %d frames…", FMasterBuilder->Target()),
                           KindText(Flat), FMasterBuilder->Target()));
    FHost.UpdateCameraUI();
    UpdateCalibrationStatus();
}

// Ends the build whether or not it gave a master, and does nothing when none is in progress. The
// sink is removed first, and the result and the error text are fetched before the reset destroys
// the averager.
void TMastersControl::FinishMaster() {
    if (!FMasterBuilder) return;
    if (TCameraLink* cam = FHost.CameraLink()) cam->RemoveSink(FMasterBuilder.get());
    std::unique_ptr<TQXFrame> master = FMasterBuilder->GetMaster();
    const std::string error = FMasterBuilder->Error();
    if (!error.empty()) FHost.Log(Translate("Creating the master failed: ") + error);
    FMasterBuilder.reset();
    // The user's switches come back first, and TakeIn then turns on the one belonging to the new
    // master. With the dark on and the flat off before a flat build, both are on at the end.
    Fields.UseDark = FMasterSavedDark;
    Fields.UseFlat = FMasterSavedFlat;
    ApplySwitches();
    if (master) {
        const std::string name = MasterFileName(FMasterIsFlat, *master, NowLocal());
        // A blank folder makes MastersFolder throw, and writing can fail too. Catching it here
        // means an unsaved master is still taken into the calibration below.
        try {
            TCaptureSettings s;
            FCapture.BuildCaptureSettings(s);
            const std::string path = MastersFolder(s.Folder) + name;
            // The header data is that of an ordinary capture, with just the image type replaced.
            TFitsMeta meta = s.Meta;
            meta.ImageType = FMasterIsFlat ? kImageTypeFlat : kImageTypeDark;
            WriteFitsFrame(path, *master, meta);
            FHost.Log(fmt::sprintf(TranslatePlural("Master %s (%d frame) saved: %s",
                                                   "Master %s (%d frames) saved: %s", master->FrameNo),
                                   KindText(FMasterIsFlat), master->FrameNo, path));
        } catch (const std::exception& e) {
            FHost.Log(Translate("Saving the master failed: ") + e.what());
        }
        TakeIn(FMasterIsFlat, *master, name);
    }
    FHost.UpdateCameraUI();
    UpdateCalibrationStatus();
}

// Hands the master to the calibration and switches it on. Without a calibration object the switch
// in Fields stays as it was.
void TMastersControl::TakeIn(bool Flat, const TQXFrame& Master, const std::string& FileName) {
    TCalibration* cal = FHost.Calibration();
    if (!cal) return;
    if (Flat) {
        cal->SetFlat(&Master, FileName);
        Fields.UseFlat = true;
    } else {
        cal->SetDark(&Master, FileName);
        Fields.UseDark = true;
    }
    ApplySwitches();
}

// Apart from the override in MakeMasterClick, the calibration's switches are set here, so Fields
// stays the place to change them.
void TMastersControl::ApplySwitches() {
    if (TCalibration* cal = FHost.Calibration()) {
        cal->SetDarkEnabled(Fields.UseDark);
        cal->SetFlatEnabled(Fields.UseFlat);
    }
}

void TMastersControl::LoadMasterClick(bool Flat) {
    if (FMasterBuilder) return;
    std::string initial = TrimText(FCapture.Fields.Folder);
    // A blank folder is no error here, unlike in MastersFolder: the dialog is then given plain
    // "Masters" to start in.
    if (!initial.empty() && initial.back() != '/') initial += '/';
    const std::string file = FHost.ChooseOpenFile(
        Flat ? Translate("Load master flat") : Translate("Load master dark"),
        ImageOpenFilter("FITS (*.fits;*.fit;*.fts)|*.fits;*.fit;*.fts|" + Translate("All files") + "|*.*"),
        initial + "Masters");
    if (file.empty()) return;
    LoadMasterFile(Flat, file);
}

void TMastersControl::LoadMasterFile(bool Flat, const std::string& FileName) {
    // Tested again although LoadMasterClick has done so, because this method is also called
    // directly.
    if (FMasterBuilder) return;
    TQXFrame frame;
    try {
        // The file is read into a local frame, so a failed load leaves the present master in use.
        LoadImageFile(FileName, frame);
    } catch (const std::exception& e) {
        FHost.MessageDlg(Translate("Calibration"),
                         Translate("The file cannot be loaded:") + "\r\n" + e.what(), mdtError, mdbOK);
        return;
    }
    TakeIn(Flat, frame, CaptureFileNameOnly(FileName));
    FHost.Log(fmt::sprintf(Translate("Master %s loaded: %s (%d × %d)"), KindText(Flat), FileName, frame.Width,
                           frame.Height));
    UpdateCalibrationStatus();
}

void TMastersControl::UseCalibChange() {
    // FFilling is set while Show writes the switches into the view; a change signalled back by the
    // widgets at that moment is not a user's choice.
    if (FFilling || FMasterBuilder) return;
    TCalibration* cal = FHost.Calibration();
    // A switch may stay on just when its master is loaded. Otherwise it is turned off in Fields,
    // and UpdateCalibrationStatus sends the corrected state back to the view.
    if (Fields.UseDark && !(cal && cal->HasDark())) {
        Fields.UseDark = false;
        FHost.Log(Translate("No dark is loaded."));
    }
    if (Fields.UseFlat && !(cal && cal->HasFlat())) {
        Fields.UseFlat = false;
        FHost.Log(Translate("No flat is loaded."));
    }
    ApplySwitches();
    UpdateCalibrationStatus();
}

void TMastersControl::ClearMastersClick() {
    if (FMasterBuilder) return;
    if (TCalibration* cal = FHost.Calibration()) {
        // A null frame with an empty name takes the master out.
        cal->SetDark(nullptr, "");
        cal->SetFlat(nullptr, "");
    }
    Fields.UseDark = false;
    Fields.UseFlat = false;
    ApplySwitches();
    UpdateCalibrationStatus();
    FHost.Log(Translate("Calibration cleared."));
}

// Rebuilds the faces from the current state. During a build a progress line such as "Creating
// dark: 7 / 20" is put above the calibration's own description.
void TMastersControl::UpdateCalibrationStatus() {
    TCalibration* cal = FHost.Calibration();
    std::string text = cal ? cal->Describe() : std::string();
    const bool building = FMasterBuilder != nullptr;
    if (building)
        text = fmt::sprintf(Translate("Creating %s: %d / %d"), KindText(FMasterIsFlat),
                            FMasterBuilder->Count(), FMasterBuilder->Target()) +
               "\r\n" + text;
    FFaces.Status = text;
    // Making a master needs a connected camera, while the other calibration controls just need no
    // build in progress, so a file can be loaded without a camera.
    FFaces.MakeEnabled = !building && FHost.CameraLink() && FHost.CameraConnected();
    FFaces.DarkCaption = building && !FMasterIsFlat ? Translate("In progress…") : Translate("Create dark");
    FFaces.FlatCaption = building && FMasterIsFlat ? Translate("In progress…") : Translate("Create flat");
    FFaces.CalibControlsEnabled = !building;
    FFaces.UseDark = Fields.UseDark;
    FFaces.UseFlat = Fields.UseFlat;
    Show();
}

void TMastersControl::Show() {
    // Without a view the faces are still kept and can be read through Faces().
    if (!View) return;
    FFilling = true;
    View->ShowMasters(FFaces);
    FFilling = false;
}
