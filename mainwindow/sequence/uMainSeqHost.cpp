/*
 * Carries out the sequence's requests on the camera, capture, filter wheel, focuser, mount, guider
 * and plate solver by passing them to the models in Parts. Many calls test their part first and
 * answer false, NaN or another neutral value when it is absent. Long actions are only started
 * here; their progress and outcome are asked for by separate calls. A capture session is created
 * for a step, may get new metadata while it runs, and is handed back to be stopped and counted.
 * Files it writes can be passed on for solving through values kept under a lock.
 */
#include "sequence/uMainSeqHost.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/uImagingModel.h"
#include "uAstroMath.h"
#include "uCalibration.h"
#include "uCommon.h"
#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uGuidePanelModel.h"
#include "uMountModel.h"
#include "uObjectCatalog.h"
#include "uPlateSolve.h"
#include "uSolvePanel.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// create_directories returns false for a folder that already exists, so success is judged by
// whether the folder is there afterwards. The error_code overloads keep a file system error from
// being thrown.
bool MakeFolder(const std::string& Folder) {
    std::error_code ec;
    fs::create_directories(Folder, ec);
    return fs::is_directory(Folder, ec);
}

// The line for frames the disk did not take, in the count's grammatical number.
std::string DroppedText(long long N) {
    return TranslatePlural("  %d frame dropped (the disk could not keep up)",
                           "  %d frames dropped (the disk could not keep up)", N);
}

// A write error takes precedence over dropped frames, and an empty text means that there is no
// problem to report.
std::string SessionProblem(const TCaptureStats& S) {
    if (!S.Error.empty()) return Translate("  WRITE ERROR: ") + S.Error;
    if (S.Dropped > 0) return fmt::sprintf(DroppedText(S.Dropped), S.Dropped);
    return "";
}

// Shows the hourglass while a session drains; restored also when the stop raises.
struct THourglassGuard {
    // May be null; the guard then does nothing. Copying is forbidden because a copy's destructor
    // would take the hourglass away too early.
    TCaptureHost* Host;
    explicit THourglassGuard(TCaptureHost* H) : Host(H) {
        if (Host) Host->SetHourglass(true);
    }
    ~THourglassGuard() {
        if (Host) Host->SetHourglass(false);
    }
    THourglassGuard(const THourglassGuard&) = delete;
    THourglassGuard& operator=(const THourglassGuard&) = delete;
};

} // namespace

bool AstapFound(const std::string& AstapPath) {
    // A folder at this path does not count, and a path that cannot be examined is treated as not
    // found.
    std::error_code ec;
    return !AstapPath.empty() && fs::is_regular_file(AstapPath, ec);
}

// The queue stays owned by Queue and the caller gets a borrowed pointer. A null result leaves
// Queue empty, so a later call tries again once ASTAP is there. After the queue has been made, it
// is returned as it is and the solve parameters are not read again.
TWcsQueue* MakeWcsQueueOnce(std::unique_ptr<TWcsQueue>& Queue, const TSolvePanel& Solve) {
    if (Queue) return Queue.get();
    TSolveParams params;
    Solve.GetSolveParams(params);
    if (!AstapFound(params.AstapPath)) return nullptr;
    Queue = std::make_unique<TWcsQueue>(params);
    return Queue.get();
}

void BuildStepCaptureSettings(TCaptureSettings& Settings, TCaptureControl& Capture, const TSeqStep& Step,
                              const TSeqOptions& Options, const std::string& WheelFilter) {
    // The Capture panel's values are the base and must be filled in first, because the lines below
    // replace some of them with the sequence's own.
    Capture.BuildCaptureSettings(Settings);
    Settings.Format = 0;
    Settings.LimitKind = 0;
    Settings.FileTemplate = Options.FileTemplate;
    const std::string target = TrimText(Options.Target);
    // A blank target leaves the object name that came from the Capture panel.
    if (!target.empty()) Settings.Meta.Object = target;
    Settings.Meta.ImageType = SeqFrameTypeImageTyp(Step.Type);
    // Darks and bias frames carry the filter named in the step, whatever the wheel shows. Other
    // frames carry the filter really in place, and the step's name only when the wheel gives none.
    if (Step.Type == sfDark || Step.Type == sfBias)
        Settings.Meta.Filter = Step.Filter;
    else
        Settings.Meta.Filter = WheelFilter.empty() ? Step.Filter : WheelFilter;
}

TMainSeqHost::TMainSeqHost(const TMainSeqParts& AParts, std::shared_ptr<TWorkerClock> Clock)
    : TSeqHost(std::move(Clock)), Parts(AParts) {}

void TMainSeqHost::Log(const std::string& Text) {
    if (Parts.Window) Parts.Window->Log(Text);
}

// The conditions are tested in order and only the first failure is reported. The folder check has
// a side effect: it creates the capture folder if it is not there yet.
bool TMainSeqHost::CheckCaptureReady(std::string& Reason) {
    Reason.clear();
    if (!Camera() || !Parts.Window->CameraConnected())
        Reason = Translate("Connect a camera.");
    else if (Parts.Imaging && Parts.Imaging->FImaging.VideoCheck.Present &&
             Parts.Imaging->FImaging.VideoCheck.Checked)
        Reason = Translate("Turn off the video stream in the Imaging section (the sequence captures single "
                           "exposures).");
    else if (Parts.Capture && Parts.Capture->IsCapturing())
        Reason = Translate("Capture is running – stop it first.");
    else {
        const std::string folder = Parts.Capture ? TrimText(Parts.Capture->Fields.Folder) : "";
        if (folder.empty())
            Reason = Translate("Enter a folder for captures (Capture panel).");
        else if (!MakeFolder(folder))
            Reason = Translate("The capture folder cannot be created: ") + folder;
    }
    // Active calibration does not prevent the start; it only leaves a note in the log, and only
    // when the other checks have passed.
    if (Reason.empty()) {
        TCalibration* cal = Parts.Window->Calibration();
        if (cal && (cal->DarkEnabled() || cal->FlatEnabled()))
            Log(Translate("Sequence: dark/flat calibration is on – calibrated frames are saved"));
    }
    return Reason.empty();
}

bool TMainSeqHost::IsCameraRunning() {
    return Camera() && Camera()->IsRunning();
}

void TMainSeqHost::StartCamera() {
    if (!Camera()) return;
    Camera()->SetRunning(true);
    Parts.Window->UpdateCameraUI();
}

void TMainSeqHost::SetFrameBudget(int32_t N) {
    if (Camera()) Camera()->SetFrameBudget(N);
}

void TMainSeqHost::ApplyExposureSettings(double Exposure, int32_t Gain, int32_t Offset, int32_t Bin) {
    if (Parts.Imaging) return Parts.Imaging->ApplyExposureSettings(Exposure, Gain, Offset, Bin);
    // Without the Imaging controls (a window that has not built them) the camera gets the values
    // itself.
    if (!Camera()) return;
    Camera()->QueueFloat(cmExposure, ClampExposure(Exposure));
    // A negative gain or offset or a binning below 1 means "leave as it is", so nothing is queued
    // for it.
    if (Gain >= 0) Camera()->QueueInt(cmGain, Gain);
    if (Offset >= 0) Camera()->QueueInt(cmOffset, Offset);
    if (Bin >= 1) Camera()->QueueInt(cmBinning, Bin);
}

// A limit of NaN is unknown and is not applied, and neither is a maximum of 0 or less. With a
// minimum of 0.001 and a maximum of 0, a request for 5000 s passes unchanged and one for 0 s
// becomes 0.001 s.
double TMainSeqHost::ClampExposure(double Seconds) {
    if (!Camera()) return Seconds;
    const TCameraSnapshot s = Camera()->GetCameraSnapshot();
    if (!std::isnan(s.Caps.ExposureMin) && Seconds < s.Caps.ExposureMin) Seconds = s.Caps.ExposureMin;
    if (!std::isnan(s.Caps.ExposureMax) && s.Caps.ExposureMax > 0 && Seconds > s.Caps.ExposureMax)
        Seconds = s.Caps.ExposureMax;
    return Seconds;
}

void TMainSeqHost::AddFrameSink(TFrameSink* Sink) {
    if (Camera()) Camera()->AddSink(Sink);
}

void TMainSeqHost::RemoveFrameSink(TFrameSink* Sink) {
    if (Camera()) Camera()->RemoveSink(Sink);
}

void TMainSeqHost::BuildStepSettings(TCaptureSettings& Settings, const TSeqStep& Step,
                                     const TSeqOptions& Options) {
    // A disconnected wheel gives an empty name, which makes the step's own filter name count.
    const std::string wheel =
        Parts.Wheel && Parts.Wheel->IsConnected() ? Parts.Wheel->CurrentFilterName() : "";
    // Parts.Capture is dereferenced here, so it must exist; CreateCaptureSession and
    // UpdateCaptureSession both test it before they call.
    BuildStepCaptureSettings(Settings, *Parts.Capture, Step, Options, wheel);
}

// The caller owns the session. On failure the result is null and Error holds the text; a solver
// that is not available is no failure, and the session then runs without the file callback.
std::unique_ptr<TFrameSink>
TMainSeqHost::CreateCaptureSession(const TSeqStep& Step, const TSeqOptions& Options, std::string& Error) {
    Error.clear();
    if (!Parts.Capture) {
        Error = Translate("folder cannot be created: ");
        return nullptr;
    }
    TCaptureSettings s;
    BuildStepSettings(s, Step, Options);
    if (TrimText(s.Folder).empty() || !MakeFolder(s.Folder)) {
        Error = Translate("folder cannot be created: ") + s.Folder;
        return nullptr;
    }
    // The session's clock is the sequence's, so its names and elapsed times follow the same time.
    auto session = std::make_unique<TCaptureSession>(s, Clock());
    // EnsureWcsQueue stands last because it refreshes the stored optics and may write a log line,
    // which is wanted only for light frames that are to be solved. The callback keeps a pointer to
    // this host, so the host must outlive the session.
    if (Options.SolveFrames && Step.Type == sfLight && EnsureWcsQueue())
        session->SetOnFileWritten([this](const std::string& File, const TQXFrame& Frame,
                                         const TFitsMeta& Meta) { QueueFileForWcs(File, Frame, Meta); });
    return session;
}

TWcsQueue* TMainSeqHost::EnsureWcsQueue() {
    double pixel = 0, focal = 0;
    if (Parts.Solve) Parts.Solve->GetOptics(pixel, focal);
    TWcsQueue* queue = Parts.WcsQueue ? Parts.WcsQueue() : nullptr;
    {
        // The three values are replaced together, so that QueueFileForWcs cannot combine a new
        // pixel size with an old focal length. A null queue is stored too and makes that method
        // ignore its files.
        std::lock_guard<std::mutex> lock(FWcsLock);
        FWcsPixelSize = pixel;
        FWcsFocalLength = focal;
        FWcsQueue = queue;
    }
    if (!queue)
        Log(Translate(
            "Sequence: ASTAP not found (Astrometry panel) – WCS will not be written into the frames"));
    return queue;
}

void TMainSeqHost::QueueFileForWcs(const std::string& FileName, const TQXFrame& Frame,
                                   const TFitsMeta& Meta) {
    double pixel, focal;
    TWcsQueue* queue;
    {
        // Only the copying is done under the lock; the conversion and the queueing below do not
        // hold up EnsureWcsQueue.
        std::lock_guard<std::mutex> lock(FWcsLock);
        pixel = FWcsPixelSize;
        focal = FWcsFocalLength;
        queue = FWcsQueue;
    }
    if (!queue) return;
    // NaN stands for a position that is not known. Coordinates from the metadata are for the
    // present equinox and are converted to J2000 before they are queued.
    double ra = kNaN, dec = kNaN;
    if (Meta.HasCoords) {
        ra = Meta.RA;
        dec = Meta.Dec;
        PrecessNowToJ2000(ra, dec);
    }
    // The pixel size is multiplied by the binning because Frame.Height counts binned pixels: 3.76
    // at BinY 2 enters as 7.52.
    queue->Enqueue(FileName, FieldOfViewDeg(Frame.Height, Frame.BinY * pixel, focal), ra, dec);
}

void TMainSeqHost::UpdateCaptureSession(TFrameSink& Session, const TSeqStep& Step,
                                        const TSeqOptions& Options) {
    auto* session = dynamic_cast<TCaptureSession*>(&Session);
    if (!session || !Parts.Capture) return;
    TCaptureSettings s;
    BuildStepSettings(s, Step, Options);
    // Only the metadata is renewed. The folder, file template and other settings built above are
    // not passed on to the running session.
    session->SetMeta(s.Meta);
}

// Takes the session over, so it is destroyed here in every case, also when it is of another type
// and 0 is returned.
int32_t TMainSeqHost::FinishCaptureSession(std::unique_ptr<TFrameSink> Session) {
    auto* session = dynamic_cast<TCaptureSession*>(Session.get());
    if (!session) return 0;
    TCaptureStats st;
    {
        THourglassGuard hourglass(Parts.Window);
        // Stop comes before GetStats, so that the figures include the frames written while the
        // session drains.
        session->Stop();
        session->GetStats(st);
    }
    if (!st.LastFile.empty()) {
        // Only the folder is logged, with its final slash: "/data/M31/a.fits" gives "/data/M31/".
        const size_t slash = st.LastFile.find_last_of('/');
        Log("  " + (slash == std::string::npos ? std::string() : st.LastFile.substr(0, slash + 1)));
    }
    if (!st.Error.empty()) Log(Translate("  WRITE ERROR: ") + st.Error);
    if (st.Dropped > 0) Log(fmt::sprintf(DroppedText(st.Dropped), st.Dropped));
    Session.reset();
    return int32_t(st.Written);
}

std::string TMainSeqHost::GetCaptureSessionProblem(TFrameSink& Session) {
    auto* session = dynamic_cast<TCaptureSession*>(&Session);
    if (!session) return "";
    TCaptureStats st;
    session->GetStats(st);
    return SessionProblem(st);
}

// Arcseconds per binned pixel, or 0 when the scale cannot be told. Pixel size 3.76 um, binning 2
// and focal length 1000 mm give 206.265 * 3.76 * 2 / 1000, about 1.55.
double TMainSeqHost::GetImageScale() {
    if (!Camera() || !Parts.Window) return 0;
    const double focal = Parts.Window->FocalLength();
    const double pixel = Camera()->GetCameraSnapshot().Info.PixelSizeX;
    // Written as negated comparisons so that NaN is refused together with 0 and negative values.
    if (!(focal > 0) || !(pixel > 0)) return 0;
    int32_t bin = 1;
    // The list's first entry, index 0, stands for binning 1. No selection (-1) gives 0, which is
    // raised to 1 below.
    if (Parts.Imaging && Parts.Imaging->FImaging.BinningList.Present)
        bin = Parts.Imaging->FImaging.BinningList.ItemIndex + 1;
    if (bin < 1) bin = 1;
    return 206.265 * pixel * bin / focal;
}

bool TMainSeqHost::IsFilterWheelConnected() {
    return Parts.Wheel && Parts.Wheel->IsConnected();
}

// Returns a zero-based index, or -1. Names are compared first, without regard to case or outer
// blanks, so a filter that is itself called "3" is found by its name before the text is read as a
// position.
int32_t TMainSeqHost::FindFilter(const std::string& Name) {
    if (!Parts.Wheel) return -1;
    const std::string want = TrimText(Name);
    const int32_t count = Parts.Wheel->FilterCount();
    for (int32_t i = 0; i < count; ++i)
        if (AsciiSameText(TrimText(Parts.Wheel->FilterName(i)), want)) return i;
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(want.data(), want.data() + want.size(), n);
    // The whole text must be a number: "2" selects index 1, while "2x" counts as 0 and ends as -1,
    // as does a position beyond the last filter.
    if (ec != std::errc() || end != want.data() + want.size()) n = 0;
    return n >= 1 && n <= count ? n - 1 : -1;
}

void TMainSeqHost::SelectFilter(int32_t Index) {
    if (Parts.Wheel) Parts.Wheel->SelectFilter(Index);
}

int32_t TMainSeqHost::GetFilterPosition() {
    return Parts.Wheel && Parts.Wheel->IsConnected() ? Parts.Wheel->CurrentFilter() : -1;
}

bool TMainSeqHost::IsFocuserConnected() {
    return Parts.Focuser && Parts.Focuser->IsConnected();
}

// A focuser whose state cannot be read counts as not moving, so a caller waiting for it does not
// wait for ever.
bool TMainSeqHost::IsFocuserMoving() {
    TFocuserStatus s;
    return Parts.Focuser && Parts.Focuser->GetSnapshot(s) && s.IsMoving;
}

double TMainSeqHost::GetFocuserTemperature() {
    TFocuserStatus s;
    return Parts.Focuser && Parts.Focuser->GetSnapshot(s) ? s.Temperature : kNaN;
}

bool TMainSeqHost::StartAutofocus() {
    if (!Parts.Focuser || !Parts.Focuser->IsIdle()) return false;
    Parts.Focuser->StartAutofocus();
    // The model is asked again after the start, so a run that did not begin is reported as false.
    return Parts.Focuser->AutofocusActive();
}

bool TMainSeqHost::IsAutofocusRunning() {
    return Parts.Focuser && Parts.Focuser->AutofocusActive();
}

bool TMainSeqHost::AutofocusSucceeded() {
    return Parts.Focuser && Parts.Focuser->AfSucceeded();
}

bool TMainSeqHost::MountOk() const {
    return Parts.Mount && Parts.Mount->IsConnected();
}

bool TMainSeqHost::MountSnapshot(TMountStatus& Status) const {
    return Parts.Mount && Parts.Mount->GetSnapshot(Status);
}

bool TMainSeqHost::IsMountConnected() {
    return MountOk();
}

// RA and Dec are overwritten even when the result is false and may then be NaN or defaults, so the
// caller has to test the result before using them.
bool TMainSeqHost::GetMountPosition(double& RA, double& Dec) {
    TMountStatus s;
    const bool valid = MountSnapshot(s);
    RA = s.RA;
    Dec = s.Dec;
    return valid && !std::isnan(RA) && !std::isnan(Dec);
}

bool TMainSeqHost::IsMountSlewing() {
    TMountStatus s;
    return MountSnapshot(s) && s.Slewing;
}

bool TMainSeqHost::MountGoTo(double RA, double Dec) {
    // MountOk must come first, because it guards the access through Parts.Mount. The result tells
    // only how the queueing went; IsMountSlewing tells about the movement.
    return MountOk() && Parts.Mount->Worker->QueueGoTo(RA, Dec);
}

bool TMainSeqHost::CanPulseGuide() {
    return MountOk() && Parts.Mount->GetCaps().CanPulseGuide;
}

bool TMainSeqHost::GetGuideRates(double& RateRA, double& RateDec) {
    // Without a mount there are no rates: NaN, so that nobody takes 0 for a rate the mount gave.
    if (!MountOk()) {
        RateRA = RateDec = kNaN;
        return false;
    }
    const TMountCaps c = Parts.Mount->GetCaps();
    RateRA = c.GuideRateRA;
    RateDec = c.GuideRateDec;
    // One missing rate is enough for false, although the other may hold a usable number.
    return !std::isnan(RateRA) && !std::isnan(RateDec);
}

bool TMainSeqHost::PulseGuide(int32_t Direction, int32_t DurationMs) {
    return MountOk() && Parts.Mount->Worker->QueuePulseGuide(Direction, DurationMs);
}

bool TMainSeqHost::IsPulseGuiding() {
    return MountOk() && Parts.Mount->Worker->PulseGuiding();
}

bool TMainSeqHost::ResolveTarget(const std::string& Name, double& RA, double& Dec) {
    RA = Dec = kNaN;
    const std::string name = TrimText(Name);
    if (name.empty()) return false;
    TObjectCatalog* catalog = LoadSharedCatalog();
    TSkyObject o;
    if (!catalog || !catalog->FindBest(name, o)) return false;
    RA = o.RA;
    Dec = o.Dec;
    // The catalogue's position is J2000, while the host's mount calls work in the present equinox;
    // StartCentering converts back for the solver.
    PrecessJ2000ToNow(RA, Dec);
    Log(Translate("Sequence: target ") + ObjectDisplayText(o));
    return true;
}

bool TMainSeqHost::StartCentering(double RA, double Dec, bool Slew) {
    TSolvePanel* solve = Parts.Solve;
    if (!solve || solve->IsBusy()) return false;
    // The panel would answer a missing or immovable mount with a modal message, which would hold
    // an unattended run: refuse here with a log line instead. It wants GoTo also for a centring
    // without a first slew, whose corrections are GoTo commands.
    if (!MountOk() || !Parts.Mount->GetCaps().CanSlew) {
        Log(Translate("Sequence: no mount that can slew – centering is not possible"));
        return false;
    }
    if (!AstapFound(solve->GetAstapPath())) {
        Log(Translate("Sequence: ASTAP not found (Astrometry panel) – centering is not possible"));
        return false;
    }
    // Callers give the position for the present equinox and the solve panel gets J2000. RA and Dec
    // are copies, so the caller's values do not change.
    PrecessNowToJ2000(RA, Dec);
    solve->StartGoToCenter(RA, Dec, Slew);
    // Being busy now is the sign that the centring really began.
    return solve->IsBusy();
}

bool TMainSeqHost::IsCenteringRunning() {
    return Parts.Solve && Parts.Solve->IsBusy();
}

bool TMainSeqHost::CenteringSucceeded() {
    return Parts.Solve && Parts.Solve->Centred;
}

void TMainSeqHost::AbortDeviceActions() {
    const std::string reason = Translate("sequence stopped");
    if (Parts.Focuser) Parts.Focuser->AbortAutofocus(reason);
    // The solver is aborted before the mount is stopped, because its corrections are GoTo commands
    // and one sent after the stop would move the mount again.
    if (Parts.Solve) Parts.Solve->Abort(reason);
    // The stop is queued only during a slew. A true answer from IsMountSlewing also proves that
    // Parts.Mount is not null.
    if (IsMountSlewing()) Parts.Mount->Worker->QueueCommand(dcStop);
}

// Both values are written even when the result is false; without a mount they are the defaults of
// TMountCaps.
bool TMainSeqHost::GetSite(double& Latitude, double& Longitude) {
    const TMountCaps c = Parts.Mount ? Parts.Mount->GetCaps() : TMountCaps();
    Latitude = c.SiteLatitude;
    Longitude = c.SiteLongitude;
    return MountOk() && !std::isnan(Latitude) && !std::isnan(Longitude);
}

// On failure HourAngle_ stays NaN. The right ascension comes from the mount, so without a valid
// snapshot there is no hour angle.
bool TMainSeqHost::GetHourAngle(double& HourAngle_) {
    HourAngle_ = kNaN;
    TMountStatus s;
    if (!MountSnapshot(s) || std::isnan(s.RA)) return false;
    double lst = s.SiderealTime;
    // The mount's own sidereal time is preferred. Only when it gives none is the time computed
    // from the clock and the site's longitude, which then has to be known.
    if (std::isnan(lst)) {
        double lat = 0, lon = 0;
        if (!GetSite(lat, lon)) return false;
        lst = LocalSiderealTime(NowUtc(), lon);
    }
    HourAngle_ = HourAngle(s.RA, lst);
    return true;
}

void TMainSeqHost::ParkMount() {
    if (MountOk() && Parts.Mount->GetCaps().CanPark)
        Parts.Mount->Worker->QueueCommand(dcPark);
    else
        Log(Translate("Sequence: the mount cannot park"));
}

void TMainSeqHost::StartTracking() {
    if (!MountOk()) return;
    TMountStatus s;
    // Unparking is queued ahead of the tracking command, so that tracking is not requested from a
    // mount that is still parked.
    if (MountSnapshot(s) && s.AtPark) Parts.Mount->Worker->QueueCommand(dcUnpark);
    if (Parts.Mount->GetCaps().CanSetTracking) Parts.Mount->Worker->QueueTracking(true);
}

void TMainSeqHost::StopTracking() {
    if (!MountOk()) return;
    TMountStatus s;
    // The command is sent only when the mount reports that it is tracking, so a mount already at
    // rest gets none.
    if (Parts.Mount->GetCaps().CanSetTracking && MountSnapshot(s) && s.Tracking)
        Parts.Mount->Worker->QueueTracking(false);
}

bool TMainSeqHost::IsGuiderConnected() {
    return Parts.Guide && Parts.Guide->IsConnected();
}

bool TMainSeqHost::IsGuiding() {
    return Parts.Guide && Parts.Guide->IsGuiding();
}

bool TMainSeqHost::StartGuiding(std::string& Error) {
    // Without a guide panel the base class supplies both the answer and the error text; Dither and
    // GetSettleResult do the same.
    if (!Parts.Guide) return TSeqHost::StartGuiding(Error);
    return Parts.Guide->StartGuiding(Error);
}

void TMainSeqHost::StopGuiding() {
    if (Parts.Guide) Parts.Guide->StopGuiding();
}

bool TMainSeqHost::Dither(double Pixels, double Arcsec, std::string& Error) {
    if (!Parts.Guide) return TSeqHost::Dither(Pixels, Arcsec, Error);
    TPhd2Status st;
    Parts.Guide->GetStatus(st);
    // A distance in arcseconds takes precedence when the guider's pixel scale is known: 3 arcsec
    // at 1.5 arcsec per pixel give 2 pixels. Otherwise the distance in pixels is used.
    const double px = Arcsec > 0 && st.PixelScale > 0 ? Arcsec / st.PixelScale : Pixels;
    return Parts.Guide->Dither(px, Error);
}

bool TMainSeqHost::IsGuiderSettling() {
    if (!Parts.Guide) return false;
    TPhd2Status st;
    Parts.Guide->GetStatus(st);
    return st.Settling;
}

bool TMainSeqHost::GetSettleResult(std::string& Error) {
    if (!Parts.Guide) return TSeqHost::GetSettleResult(Error);
    TPhd2Status st;
    Parts.Guide->GetStatus(st);
    // Error is overwritten with the guider's text whether or not the settling succeeded, so the
    // result decides, not the text.
    Error = st.SettleError;
    return st.SettleOk;
}

int32_t TMainSeqHost::GetPierSide() {
    TMountStatus s;
    // 0 is the answer when the mount is absent, does not report its pier side or has no valid
    // snapshot.
    if (!Parts.Mount || !Parts.Mount->GetCaps().HasSideOfPier || !MountSnapshot(s)) return 0;
    return s.SideOfPier;
}

bool TMainSeqHost::IsAltAzMount() {
    return Parts.Mount && Parts.Mount->IsAltAz();
}

bool TMainSeqHost::HasCooler() {
    if (!Camera() || !Parts.Window->CameraConnected()) return false;
    const TCameraSnapshot s = Camera()->GetCameraSnapshot();
    return s.Valid && s.Caps.CanSetTemperature;
}

void TMainSeqHost::SetCooler(bool On, double TargetC) {
    if (!HasCooler()) return;
    if (Parts.Imaging && Parts.FillingUI) {
        bool& filling = *Parts.FillingUI;
        const bool was = filling;
        // The flag is raised while the control values are written, so that the change is not taken
        // for the user's input. The earlier value is restored instead of false, because a caller
        // may already have raised it, and ValuesChanged runs only after that.
        filling = true;
        TImagingControls& c = Parts.Imaging->FImaging;
        if (c.CoolerCheck.Present) c.CoolerCheck.Checked = On;
        if (On && c.TargetEdit.Present) c.TargetEdit.Value = TargetC;
        filling = was;
        Parts.Imaging->ValuesChanged();
    }
    // The target is queued before the switch, so that the cooler does not start towards an older
    // target. Switching off leaves the target alone.
    if (On) Camera()->QueueFloat(cmCoolerTarget, TargetC);
    Camera()->QueueBool(cmCooler, On);
}

double TMainSeqHost::GetCameraTemperature() {
    if (!Camera()) return kNaN;
    TCoolerStatus s;
    Camera()->GetCoolerStatus(s);
    return s.Temperature;
}
