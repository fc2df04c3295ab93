/*
 * Runs at most one capture session at a time: it checks the preconditions, builds the settings
 * from the typed fields and the window's devices, attaches the session to the camera as a sink and
 * later takes it down in two phases. A non-null FCapture means that a session exists, and
 * FStopping that its end was requested while its writer may still be busy. UpdateProgress, called
 * repeatedly, carries a requested stop to its end in FinishStop, so the session can outlive
 * StopCapture by many calls. What the user sees is collected in FFaces and handed to the view as a
 * whole.
 */
#include "capture/uCaptureControl.h"

#include <fmt/printf.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "capture/uMastersControl.h"
#include "uImageTypes.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace {

// The separator stays in the result: "/a/b.fits" gives "/a/", and a bare file name gives an empty
// text.
std::string FolderOf(const std::string& Path) {
    const size_t p = Path.find_last_of("/\\");
    return p == std::string::npos ? std::string() : Path.substr(0, p + 1);
}

std::string FormatItemText(int32_t Index) {
    return Index == 1 ? Translate("SER (video)") : Translate("FITS (sequence)");
}

} // namespace

// View is still null here, so only the texts are preset; Start stays disabled until the first
// RefreshFaces.
TCaptureControl::TCaptureControl(TCaptureHost& Host) : FHost(Host) {
    FFaces.Status = Translate("Not capturing.");
    FFaces.StartCaption = Translate("▶ Start capture");
}

TCaptureControl::~TCaptureControl() {
    // The session's destructor waits for its writer; nothing is lost at the window's end.
    if (FCapture) FCapture->Stop();
}

// Before the view exists the faces just collect in FFaces; since the whole struct is passed, the
// next call delivers everything missed.
void TCaptureControl::Show() {
    if (View) View->ShowCapture(FFaces);
}

void TCaptureControl::RefreshFaces() {
    const bool session = FCapture != nullptr;
    FFaces.FieldsEnabled = !session;
    // No limit (0) and no selection (-1) both leave the value field disabled, as does a running
    // session.
    FFaces.LimitEnabled = !session && (Fields.LimitIndex == 1 || Fields.LimitIndex == 2);
    // Times take one decimal, such as 12.5 s; frame counts are whole.
    FFaces.LimitDecimals = Fields.LimitIndex == 2 ? 1 : 0;
    // The link is tested first because it is null without a camera worker.
    FFaces.StartEnabled = FHost.CameraLink() && FHost.CameraConnected() && !FHost.IsSequenceRunning();
    FFaces.StartCaption = session ? Translate("■ Stop capture") : Translate("▶ Start capture");
    Show();
}

void TCaptureControl::LimitChange() {
    RefreshFaces();
}

// A click while the writer still drains lands in StopCapture again, which then only checks for the
// end and does not repeat the request.
void TCaptureControl::CaptureClick() {
    if (FCapture)
        StopCapture();
    else
        StartCapture();
}

// Reads the fields and devices afresh on each call and changes nothing in the control, so it can
// also run in the middle of a session. S is reset first: a device that does not answer leaves its
// Has flag at the default instead of an old value.
void TCaptureControl::BuildCaptureSettings(TCaptureSettings& S) {
    S = TCaptureSettings();
    S.Format = Fields.FormatIndex == 1 ? 1 : 0;
    S.Folder = TrimText(Fields.Folder);
    S.SubfolderTemplate = TrimText(Fields.SubTemplate);
    S.FileTemplate = TrimText(Fields.FileTemplate);
    // The text is already trimmed, so a template of blanks alone also gets the default.
    if (S.FileTemplate.empty()) S.FileTemplate = kDefaultFileTemplate;
    // An index of -1 (no selection) becomes 0, no limit.
    S.LimitKind = std::clamp(Fields.LimitIndex, 0, 2);
    S.LimitValue = Fields.LimitValue;
    S.MemoryMB = 1024;
    TCameraLink* cam = FHost.CameraLink();
    TCameraSnapshot snap;
    if (cam) snap = cam->GetCameraSnapshot();
    S.Meta.Object = TrimText(Fields.Target);
    S.Meta.ImageType = kImageTypeLight;
    // Panels in this order: filter, focuser, mount snapshot, mount capabilities, camera.
    S.Meta.Filter = FHost.CurrentFilter();
    TFocuserStatus focus;
    if (FHost.FocuserSnapshot(focus)) {
        S.Meta.HasFocuser = true;
        S.Meta.FocuserPos = focus.Position;
        S.Meta.FocuserTemp = focus.Temperature;
    }
    if (TMountPanelLink* mount = FHost.Mount()) {
        TMountStatus ms;
        // The order matters: ms holds nothing usable until GetSnapshot has succeeded. Coordinates
        // are left out during a slew because the mount is not yet on its target.
        if (mount->IsConnected() && mount->GetSnapshot(ms) && !ms.Slewing) {
            S.Meta.HasCoords = true;
            S.Meta.RA = ms.RA;
            S.Meta.Dec = ms.Dec;
        }
        if (mount->IsConnected()) {
            const TMountCaps caps = mount->GetCaps();
            // The site does not depend on slewing. It is taken only as a pair; a NaN in either
            // number leaves HasSite unset.
            if (!std::isnan(caps.SiteLatitude) && !std::isnan(caps.SiteLongitude)) {
                S.Meta.HasSite = true;
                S.Meta.Latitude = caps.SiteLatitude;
                S.Meta.Longitude = caps.SiteLongitude;
            }
        }
    }
    if (cam) {
        const TCameraInfo& i = snap.Info;
        S.Meta.Instrument = i.Name;
        S.Meta.SensorName = i.SensorName;
        S.Meta.PixelSizeX = i.PixelSizeX;
        S.Meta.PixelSizeY = i.PixelSizeY;
        S.Meta.FocalLength = FHost.FocalLength();
        // fmt::sprintf takes std::string for %s directly, which the C function of that name would
        // not.
        S.CameraText = fmt::sprintf(
            "Name=%s\r\nSensor=%s\r\nSize=%dx%d\r\nPixelSize=%.2f um\r\nDriver=%s %s\r\nConnection=%s",
            i.Name, i.SensorName, i.Width, i.Height, i.PixelSizeX, i.DriverInfo, i.DriverVersion,
            snap.Description);
    }
}

void TCaptureControl::ObjectEditChange(TObjectField Sender, const std::string& Text) {
    if (FCopyingObject || !SetObjectFieldText) return;
    FCopyingObject = true;
    try {
        SetObjectFieldText(Sender == ofToolbar ? ofTarget : ofToolbar, Text);
    } catch (...) {
        // Without this reset one failed write would leave the flag set and end the copying between
        // the two fields for good.
        FCopyingObject = false;
        throw;
    }
    FCopyingObject = false;
}

// The checks run before anything is created. A missing camera or an existing session returns
// silently, the other obstacles are explained in a dialog.
void TCaptureControl::StartCapture() {
    TCameraLink* cam = FHost.CameraLink();
    if (FCapture || !cam || !FHost.CameraConnected()) return;
    const std::string caption = Translate("Capture");
    if (FHost.IsSequenceRunning()) {
        FHost.MessageDlg(caption,
                         Translate("A sequence is running – it saves frames itself (Sequence panel)."),
                         mdtInformation, mdbOK);
        return;
    }
    if (Masters && Masters->Building()) {
        FHost.MessageDlg(caption, Translate("A master is being created – wait until it is finished."),
                         mdtInformation, mdbOK);
        return;
    }
    TCaptureSettings s;
    BuildCaptureSettings(s);
    if (s.Folder.empty()) {
        FHost.MessageDlg(caption, Translate("Enter a folder for captures."), mdtWarning, mdbOK);
        return;
    }
    std::error_code ec;
    // Missing parent folders are created too, and a folder that already exists is no error. The
    // second test refuses a path that exists but is not a folder.
    std::filesystem::create_directories(s.Folder, ec);
    if (ec || !std::filesystem::is_directory(s.Folder)) {
        FHost.MessageDlg(caption, Translate("The folder cannot be created: ") + s.Folder, mdtError, mdbOK);
        return;
    }
    // FCapture owns the session while the camera gets only a raw pointer, so the sink has to be
    // removed before the session is freed. It is attached before the camera is set running, so
    // that the first frames can already reach it.
    FCapture = std::make_unique<TCaptureSession>(s);
    cam->AddSink(FCapture.get());
    if (!cam->IsRunning()) cam->SetRunning(true);
    const std::string format = FormatItemText(s.Format);
    // The plural form and the printed count come from the same rounded number; the session itself
    // received LimitValue unrounded.
    if (s.LimitKind == 1)
        FHost.Log(
            fmt::sprintf(TranslatePlural("Capture started (%s, %d frame)", "Capture started (%s, %d frames)",
                                         (long long)std::nearbyint(s.LimitValue)),
                         format, int64_t(std::nearbyint(s.LimitValue))));
    else if (s.LimitKind == 2)
        FHost.Log(fmt::sprintf(Translate("Capture started (%s, %.1f s)"), format, s.LimitValue));
    else
        FHost.Log(fmt::sprintf(Translate("Capture started (%s, no limit)"), format));
    FHost.UpdateCameraUI();
    RefreshFaces();
}

// Only the metadata of the rebuilt settings is used: edits to folder, format or limit do not reach
// a running session. Once a stop was requested the metadata stays as it is.
void TCaptureControl::RefreshMeta() {
    if (!FCapture || FStopping) return;
    TCaptureSettings s;
    BuildCaptureSettings(s);
    FCapture->SetMeta(s.Meta);
}

void TCaptureControl::UpdateProgress() {
    if (!FCapture) return;
    TCaptureStats st;
    FCapture->GetStats(st);
    std::string text = fmt::sprintf(Translate("Written %d (queue %d"), st.Written, st.Queued);
    if (st.Dropped > 0) text += fmt::sprintf(Translate(", dropped %d"), st.Dropped);
    // Closes the bracket opened by the first text, as in "Written 12 (queue 3, dropped 1)", and
    // adds the amounts on a second line.
    text += fmt::sprintf(")\r\n%.1f MB, %.1f s", double(st.BytesWritten) / 1048576.0, st.ElapsedSec);
    if (!st.LastFile.empty()) text += "\r\n" + CaptureFileNameOnly(st.LastFile);
    FFaces.Status = text;
    // A progress of 0.25 gives 250 of 1000. With NaN or a negative value the bar keeps its last
    // position.
    if (!std::isnan(st.Progress) && st.Progress >= 0)
        FFaces.Progress = int32_t(std::nearbyint(st.Progress * 1000));
    Show();
    // A session can also end without a stop request. StopCapture then detaches the sink first and,
    // as the writer has finished, goes straight on to FinishStop. FCapture may therefore be null
    // when this method returns.
    if (st.Finished) {
        if (FStopping)
            FinishStop();
        else
            StopCapture();
    }
}

void TCaptureControl::StopCapture() {
    if (!FCapture) return;
    if (!FStopping) {
        // The writer may still have up to the memory cap to write, for ever on a stalled disk:
        // the window asks it to end and finishes from its timer once it has.
        if (TCameraLink* cam = FHost.CameraLink()) cam->RemoveSink(FCapture.get());
        // The sink was removed first, so the camera adds no further frames to the queue that is
        // now to be drained.
        FCapture->RequestStop();
        FStopping = true;
    }
    // A writer that has already finished lets the stop complete within this call; otherwise a
    // later UpdateProgress does it.
    TCaptureStats st;
    FCapture->GetStats(st);
    if (st.Finished) FinishStop();
}

// Blocks the calling thread until the writer reports its end. The loop has no exit of its own:
// UpdateProgress clears FCapture by way of FinishStop.
void TCaptureControl::WaitForDrain() {
    if (!FCapture) return;
    StopCapture();
    FHost.SetHourglass(true);
    while (FCapture) {
        UpdateProgress();
        if (FCapture) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FHost.SetHourglass(false);
}

// Expects a session whose writer has finished. The statistics are read after Stop, so that they
// are final, and before the reset that frees them.
void TCaptureControl::FinishStop() {
    TCaptureStats st;
    FCapture->Stop(); // the writer has ended: this only joins it
    FCapture->GetStats(st);
    const double mb = double(st.BytesWritten) / 1048576.0;
    FHost.Log(fmt::sprintf(
        TranslatePlural("Capture finished: %d frame written (%.1f MB) in %.1f s, dropped %d",
                        "Capture finished: %d frames written (%.1f MB) in %.1f s, dropped %d", st.Written),
        st.Written, mb, st.ElapsedSec, st.Dropped));
    if (!st.LastFile.empty()) FHost.Log("  " + FolderOf(st.LastFile));
    if (!st.Error.empty()) FHost.Log(Translate("  WRITE ERROR: ") + st.Error);
    std::string text = fmt::sprintf(
        TranslatePlural("Done: %d frame, %.1f MB", "Done: %d frames, %.1f MB", st.Written), st.Written, mb);
    if (st.Dropped > 0) text += fmt::sprintf(Translate(", dropped %d"), st.Dropped);
    FFaces.Status = text;
    // The session and the stop flag are cleared before the window is refreshed, so that
    // IsCapturing already answers false and the fields are enabled again.
    FCapture.reset();
    FStopping = false;
    FFaces.Progress = 0;
    FHost.UpdateCameraUI();
    RefreshFaces();
}

void TCaptureControl::BrowseFolderClick() {
    const std::string folder = FHost.ChooseFolder(Translate("Folder for captures"), Fields.Folder);
    if (folder.empty()) return;
    TakeCaptureFolder(folder);
}

void TCaptureControl::TakeCaptureFolder(const std::string& Folder) {
    Fields.Folder = Folder;
    if (View) View->SetFolderText(Folder);
    SaveCaptureFolder();
}

void TCaptureControl::SaveCaptureFolder() {
    TQxIniFile ini(FHost.SettingsFile());
    // This default is returned only when the key is missing, which tells a missing key from a
    // stored empty folder. The file is written only when the folder really differs.
    const std::string sentinel(1, '\x01');
    if (ini.ReadString("Capture", "Folder", sentinel) != Fields.Folder)
        ini.WriteString("Capture", "Folder", Fields.Folder);
}

// Uses the same fields as a capture but needs no session, and it can run beside one.
void TCaptureControl::SnapshotClick() {
    const TQXFrame* frame = FHost.LatestFrame();
    if (!frame) return;
    TCaptureSettings s;
    BuildCaptureSettings(s);
    // A failure must not leave a Qt slot as an exception: it is shown instead.
    try {
        FHost.Log(Translate("Frame saved: ") + SaveSnapshot(*frame, s));
    } catch (const std::exception& e) {
        FHost.MessageDlg(Translate("Capture"), e.what(), mdtError, mdbOK);
    }
}

bool TCaptureControl::MasterComplete() {
    return Masters && Masters->Complete();
}

void TCaptureControl::FinishMaster() {
    if (Masters) Masters->FinishMaster();
}

// The faces are refreshed even without masters.
void TCaptureControl::UpdateCalibrationStatus() {
    if (Masters) Masters->UpdateCalibrationStatus();
    RefreshFaces();
}
