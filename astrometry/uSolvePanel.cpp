/*
 * Runs plate solving and the tasks built on it: single solves, GoTo with centring, polar alignment
 * and the preview overlays. Mode tells the task (0 none, 1 solve, 2 centring, 3 polar), Phase its
 * stage (1 slewing, 2 waiting for a frame, 3 solving). Tick advances slews and solver jobs,
 * SolveFrame takes the frame that ends phase 2, and HandleJob hands the solution to the task,
 * which slews again, waits again or calls Finish. The tasks share LastSolution and the mount
 * position noted with the frame, so one starts only while Mode is 0.
 */
#include "uSolvePanel.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "ZorvAnnotate.h"
#include "uAstroMath.h"
#include "uCoreUtils.h"
#include "uDeviceWorker.h"
#include "uFitsReader.h"
#include "uTranslate.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// One arcminute in radians, the step used to probe scale and direction around a catalogue object.
constexpr double kArcmin = 0.0002908882086657216;
const char* kSection = "Solve";

// Links are followed, so a link to a program counts; a folder or an empty name does not.
// Permission to execute is not tested.
bool FileExists(const std::string& Name) {
    struct stat st {};
    return !Name.empty() && stat(Name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the closing slash: "/usr/bin/astap" gives "/usr/bin/", a bare name gives an empty text.
std::string FolderOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? std::string() : Path.substr(0, p + 1);
}

std::string NameOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// NaN passes through both comparisons unchanged, so a caller that needs a number tests for that
// separately.
double Clamp(double V, double Lo, double Hi) {
    return std::min(std::max(V, Lo), Hi);
}

// A number of the settings file: '.' only; words, "nan" and out-of-range texts give the default.
double ReadNumber(const TQxCustomIniFile& Ini, const char* Key, double Default, double Lo, double Hi) {
    const std::string s = TrimText(Ini.ReadString(kSection, Key, ""));
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parser has to reach the end of the text, so "30deg" gives the default, while a readable
    // number outside the range is moved to the nearer limit: a radius of 500 becomes 180.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return Default;
    return Clamp(v, Lo, Hi);
}

int32_t ReadWhole(const TQxCustomIniFile& Ini, const char* Key, int32_t Default, int32_t Lo, int32_t Hi) {
    const std::string s = TrimText(Ini.ReadString(kSection, Key, ""));
    int64_t v = 0;
    const char* b = s.data();
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && *b == '+') ++b;
    const auto r = std::from_chars(b, s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return Default;
    // Parsing in 64 bits lets a value such as 3000000000 be limited to Hi instead of failing as
    // too large for 32 bits.
    return int32_t(std::min<int64_t>(std::max<int64_t>(v, Lo), Hi));
}

// The shortest text that reads back as the same double, with '.' whatever the locale, which is the
// form ReadNumber expects.
void WriteNumber(TQxCustomIniFile& Ini, const char* Key, double V) {
    Ini.WriteString(kSection, Key, fmt::format("{}", V));
}

bool Finite2(double A, double B) {
    return std::isfinite(A) && std::isfinite(B);
}

// Ties the lifetime of the solver thread to the run object: constructing it starts the job,
// destroying it interrupts the job and waits. Result and output are copied out without a lock, so
// they are to be read after Finished has returned true, as the panel does.
class TAstapRun : public TSolveRun {
public:
    TAstapRun(const TSolveParams& P, const std::string& F, const std::string& O, int32_t W, int32_t H, bool D)
        : FJob(P, F, O, W, H, D) {}
    bool Finished() override { return FJob.Finished(); }
    TSolveResult Result() override { return FJob.Result; }
    std::vector<std::string> Output() override { return FJob.AstapOutput; }

private:
    TSolveJob FJob;
};

class TAstapFactory : public TSolveJobFactory {
public:
    std::unique_ptr<TSolveRun> Start(const TSolveParams& Params, const std::string& FileName,
                                     const std::string& OutBase, int32_t Width, int32_t Height,
                                     bool DeleteFiles) override {
        return std::make_unique<TAstapRun>(Params, FileName, OutBase, Width, Height, DeleteFiles);
    }
};

} // namespace

// One factory without state serves every caller; it is created on the first call.
TSolveJobFactory& AstapJobFactory() {
    static TAstapFactory f;
    return f;
}

int64_t TSolveClock::Tick() {
    return TickCount64();
}
TDateTime TSolveClock::NowUtc() {
    return NowUTC();
}
TDateTime TSolveClock::NowLocal() {
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::NowLocal();
}
void TSolveClock::Sleep(int32_t Ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}
TSolveClock& TSolveClock::Real() {
    static TSolveClock c;
    return c;
}

// The sign picks the advice and the number is shown without it: -12.34 reads "12.3′ – axis low,
// raise it".
std::string PolarAltitudeText(double AltErr) {
    return fmt::sprintf("%.1f′", std::fabs(AltErr)) +
           (!(AltErr >= 0) ? Translate(" – axis low, raise it") : Translate(" – axis high, lower it"));
}

// A growing azimuth leads east at the northern pole but west at the southern one, which lies at
// azimuth 180. An error of +3 at latitude -35 therefore reads as an axis too far west.
std::string PolarAzimuthText(double AzErr, double Lat) {
    return fmt::sprintf("%.1f′", std::fabs(AzErr)) + ((AzErr >= 0) == (Lat >= 0)
                                                          ? Translate(" – axis east, turn it west")
                                                          : Translate(" – axis west, turn it east"));
}

// Limits in arcminutes: 0.9 is good, 1.0 already a warning, 5.0 an error. NaN fails both
// comparisons and shows as an error.
TSolveColor PolarTotalColor(double Total) {
    if (Total < 1) return scGood;
    if (Total < 5) return scWarning;
    return scError;
}

// ---- construction, settings ------------------------------------------------------------------

TSolvePanel::TSolvePanel(TSolveMountLink& AMount, TSolvePrompts& APrompts, TSolveJobFactory& AJobs,
                         TSolveClock& AClock, TPickerCatalog& ACatalog)
    : FMount(AMount), FPrompts(APrompts), FJobs(AJobs), FClock(AClock), FCatalog(ACatalog) {
    Status = Translate("Ready.");
    // Has to be set before AstapPathChanged is called below, which would otherwise record the
    // first path without passing it on to the catalogue.
    OnCatalogFile = [](const std::string& F) { SetCatalogPath(F); };
    AstapPath = LocateAstap();
    AstapPathChanged();
    Refresh();
}

TSolvePanel::~TSolvePanel() {
    // Ends a running solve while the other members still exist.
    Job.reset();
}

void TSolvePanel::LoadSettings(const TQxCustomIniFile& Ini) {
    const std::string p = TrimText(Ini.ReadString(kSection, "Astap", ""));
    // A stored path that no longer leads to a file leaves the program found by the constructor in
    // place.
    if (FileExists(p)) AstapPath = p;
    // 0 stands for no field entered; SolveFrame then works it out from the camera and the focal
    // length.
    FovDeg = ReadNumber(Ini, "FOV", 0, 0, 30);
    RadiusDeg = ReadNumber(Ini, "Radius", 30, 1, 180);
    Downsample = ReadWhole(Ini, "Downsample", 0, 0, 4);
    SettleSec = ReadNumber(Ini, "Settle", 2, 0, 60);
    CenterTolerance = ReadNumber(Ini, "CenterTolerance", 1, 0.1, 60);
    CenterIterations = ReadWhole(Ini, "CenterIterations", 4, 1, 10);
    TargetRAText = Ini.ReadString(kSection, "TargetRA", "");
    TargetDecText = Ini.ReadString(kSection, "TargetDec", "");
    PolarStep = ReadNumber(Ini, "PolarStep", 30, 5, 60);
    // 0 lets the program choose, 1 is to the east, 2 to the west.
    PolarDirection = ReadWhole(Ini, "PolarDirection", 0, 0, 2);
    // 0 begins where the mount points now; 1 to 4 are the kinds that ChooseStart knows.
    PolarStart = ReadWhole(Ini, "PolarStart", 1, 0, 4);
    PolarArrow = Ini.ReadBool(kSection, "PolarArrow", true);
    Outline = Ini.ReadBool(kSection, "Outline", true);
    PolarRefraction = Ini.ReadBool(kSection, "PolarRefraction", true);
    PolarManualRA = Ini.ReadBool(kSection, "PolarManualRA", false);
    SiteLat = ReadNumber(Ini, "SiteLat", 50, -90, 90);
    // The range takes in both ways of writing a western longitude, -75 as well as 285.
    SiteLon = ReadNumber(Ini, "SiteLon", 15, -180, 360);
    AstapPathChanged();
    Refresh();
}

void TSolvePanel::SaveSettings(TQxCustomIniFile& Ini) {
    Ini.WriteString(kSection, "Astap", GetAstapPath());
    WriteNumber(Ini, "FOV", FovDeg);
    WriteNumber(Ini, "Radius", RadiusDeg);
    Ini.WriteInteger(kSection, "Downsample", Downsample);
    WriteNumber(Ini, "Settle", SettleSec);
    WriteNumber(Ini, "CenterTolerance", CenterTolerance);
    Ini.WriteInteger(kSection, "CenterIterations", CenterIterations);
    Ini.WriteString(kSection, "TargetRA", TargetRAText);
    Ini.WriteString(kSection, "TargetDec", TargetDecText);
    WriteNumber(Ini, "PolarStep", PolarStep);
    Ini.WriteInteger(kSection, "PolarDirection", PolarDirection);
    Ini.WriteInteger(kSection, "PolarStart", PolarStart);
    Ini.WriteBool(kSection, "PolarArrow", PolarArrow);
    Ini.WriteBool(kSection, "Outline", Outline);
    Ini.WriteBool(kSection, "PolarRefraction", PolarRefraction);
    Ini.WriteBool(kSection, "PolarManualRA", PolarManualRA);
    WriteNumber(Ini, "SiteLat", SiteLat);
    WriteNumber(Ini, "SiteLon", SiteLon);
}

void TSolvePanel::GetSolverSettings(std::string& Path, double& Fov, double& Radius) const {
    Path = GetAstapPath();
    Fov = FovDeg;
    Radius = RadiusDeg;
}

// Uses the ranges of LoadSettings, but takes the path even when no such file exists; AstapExists
// reports that when a solve is started.
void TSolvePanel::SetSolverSettings(const std::string& Path, double Fov, double Radius) {
    AstapPath = TrimText(Path);
    FovDeg = std::isfinite(Fov) ? Clamp(Fov, 0, 30) : 0;
    RadiusDeg = std::isfinite(Radius) ? Clamp(Radius, 1, 180) : 30;
    AstapPathChanged();
    Refresh();
}

std::string TSolvePanel::GetAstapPath() const {
    return TrimText(AstapPath);
}

// Starts from a fresh structure, so no position hint survives from an earlier solve. SolveFrame
// adds the hint and a computed field, SolveFile raises the time limit.
void TSolvePanel::GetSolveParams(TSolveParams& Params) const {
    Params = TSolveParams();
    Params.AstapPath = GetAstapPath();
    Params.FovDeg = FovDeg;
    Params.RadiusDeg = RadiusDeg;
    Params.Downsample = Downsample;
    Params.TimeoutSec = 120;
}

void TSolvePanel::GetOptics(double& PixelSizeUm, double& FocalLengthMm) const {
    // Zeros stand for unknown optics and remain when nobody supplies the values.
    PixelSizeUm = 0;
    FocalLengthMm = 0;
    if (OnGetOptics) OnGetOptics(PixelSizeUm, FocalLengthMm);
}

void TSolvePanel::AstapPathChanged() {
    const std::string f = DeepSkyCsvPath(GetAstapPath());
    // Catalogue work is repeated only for a different file. The flag lets the first call through
    // even when the path is empty and so equals the initial text.
    if (FCatalogFileSet && f == FCatalogFile) return;
    FCatalogFile = f;
    FCatalogFileSet = true;
    if (OnCatalogFile) OnCatalogFile(f);
}

void TSolvePanel::BrowseAstap() {
    std::string file;
    const std::string path = GetAstapPath();
    if (!FPrompts.ChooseFile(Translate("ASTAP program"),
                             Translate("ASTAP (astap_cli, astap)|astap_cli;astap|All files|*"),
                             path.empty() ? std::string() : FolderOf(path), file))
        return;
    AstapPath = file;
    AstapPathChanged();
    Refresh();
}

// ---- log, status, refresh --------------------------------------------------------------------

void TSolvePanel::Log(const std::string& Text) {
    // Without a listener the time is not even read. FLogLines is a buffer for the one line being
    // passed on, not a history.
    if (!OnLog) return;
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(FClock.NowLocal(), y, mo, d, h, mi, s, ms);
    FLogLines.clear();
    FLogLines.push_back(fmt::format("{:02}:{:02}:{:02} ", h, mi, s) + Translate("Astrometry: ") + Text);
    OnLog(FLogLines);
}

void TSolvePanel::SetStatus(const std::string& Text) {
    if (Status != Text) Status = Text;
}

// The common end of every task, good or bad. LastSolution and HasSolution stay, so overlays and
// Sync can go on using them. Mode is cleared before Refresh, because the buttons are derived from
// it; a step that calls this has to return without touching the run again.
void TSolvePanel::Finish(const std::string& Text) {
    if (Mode == 3) ArrowShown = false;
    Mode = 0;
    Phase = 0;
    WaitingForUser = false;
    SetStatus(Text);
    Log(Text);
    Refresh();
}

void TSolvePanel::Refresh() {
    const bool connected = FMount.IsConnected();
    // Without a connection the default capabilities stand in, and the conditions below test the
    // connection as well.
    const TMountCaps caps = connected ? FMount.GetCaps() : TMountCaps();
    Enabled.SolveFrame = Enabled.SolveFile = Mode == 0;
    Enabled.Abort = Mode != 0;
    // A solution from a file says nothing about where the mount points now, so it cannot be used
    // for a sync.
    Enabled.SyncMount = Mode == 0 && HasSolution && !SolutionFromFile && connected && caps.CanSync;
    Enabled.FromSolution = HasSolution;
    Enabled.FromMount = connected;
    Enabled.GoToCenter = connected && caps.CanSlew && Mode == 0;
    // The same button starts and ends the alignment, so it stays enabled in mode 3 even when the
    // mount has gone.
    Enabled.PolarStartButton = Mode == 3 || (Mode == 0 && ((connected && caps.CanSlew) || PolarManualRA));
    PolarButtonCaption = Mode == 3 ? Translate("Finish polar alignment") : Translate("Start polar alignment");
    Enabled.NextPoint = Mode == 3 && WaitingForUser;
    Enabled.Refraction = Enabled.ManualRA = Mode != 3;
    Enabled.Site = PolarManualRA && Mode != 3;
    Enabled.StartPosition = !PolarManualRA && Mode != 3;
    // With start kinds 1 to 4 ChooseStart also settles the direction, so the user's choice counts
    // just for manual rotation or a start from the present position.
    Enabled.Direction = Mode != 3 && (PolarManualRA || PolarStart == 0);
    if (OnGetOptics) {
        double pix = 0, focal = 0;
        OnGetOptics(pix, focal);
        if (pix > 0 && focal > 0)
            InfoText = fmt::sprintf(Translate("pixel %.2f µm, focal length %.0f mm → %.2f″/px (bin 1)"), pix,
                                    focal, ImageScale(pix, focal));
        else if (!(focal > 0))
            InfoText = Translate("Enter the focal length (Capture → Preview) or the field.");
        else
            InfoText = Translate("Camera pixel size unknown – enter the field.");
    }
    // Comes last, so that the listener reads finished values.
    if (OnChanged) OnChanged();
}

// Names what is missing and where to enter it; with both values unknown the two hints are joined
// by "; ". It is meant for the case that at least one of them is not above zero.
std::string UnknownScaleText(double PixelSizeUm, double FocalLengthMm) {
    std::string missing;
    if (!(FocalLengthMm > 0))
        missing =
            Translate("enter the focal length in the Capture panel, section Preview, \"Focal length [mm]\"");
    if (!(PixelSizeUm > 0))
        missing += (missing.empty() ? "" : "; ") +
                   Translate("connect the camera, which reports its pixel size (ZorvRidAro: Camera page, "
                             "\"Pixel size [µm]\")");
    return Translate("The image scale is unknown, so the frame is not solved: ") + missing +
           Translate(". Or enter the field height in \"Field [°]\" of this panel.");
}

// Warn is false for solves that start by themselves, which then give up without a message box.
bool TSolvePanel::AstapExists(bool Warn, const std::string& Caption) {
    if (FileExists(GetAstapPath())) return true;
    if (Warn) FPrompts.Warning(Caption, Translate("ASTAP program not found – enter the path to astap_cli."));
    return false;
}

bool TSolvePanel::Snapshot(TMountStatus& S) {
    // Cleared first, so the caller's structure holds no values from an earlier reading when none
    // can be had.
    S = TMountStatus();
    return FMount.GetSnapshot(S);
}

// The mount is driven in coordinates of date, while solutions, targets and solver hints are J2000.
// Precession moves the sky by about 50″ a year, some 21′ in 25 years, so mixing the two would
// spoil a centring tolerance of 1′. Both values are changed in place.
void TSolvePanel::ToDate(double& RA, double& Dec) const {
    Precess(RA, Dec, J2000JD, JulianDate(FClock.NowUtc()));
}
void TSolvePanel::ToJ2000(double& RA, double& Dec) const {
    Precess(RA, Dec, JulianDate(FClock.NowUtc()), J2000JD);
}

void TSolvePanel::GoTo(double RA, double Dec) {
    // A non-finite target never reaches the mount; the worker would drop it anyway.
    if (Finite2(RA, Dec)) FMount.QueueGoTo(RA, Dec);
    // Tick counts the arrival time-out from here, and also the first 1.5 s, in which a mount may
    // not yet report that it is slewing.
    SlewStart = FClock.Tick();
    Phase = 1;
}

std::string TSolvePanel::PointFrameText() const {
    return fmt::sprintf(Translate("Point %d/3: frame…"), PointCount + 1);
}

// ---- frames and jobs -------------------------------------------------------------------------

void TSolvePanel::WaitForFrame(int64_t DelayMs) {
    // NotBefore is the earliest moment at which a usable exposure may begin. Phase is set before
    // the camera is started, so SolveFrame accepts frames while the callback runs. A camera that
    // cannot start ends the whole task here, so callers must expect Mode 0 afterwards and set
    // their status text before the call, not after it.
    const int64_t now = FClock.Tick();
    NotBefore = now + std::max<int64_t>(DelayMs, 0);
    PhaseStart = now;
    Phase = 2;
    if (OnStartCamera && !OnStartCamera()) Finish(Translate("Camera is not connected."));
}

void TSolvePanel::SolveFrame(const TQXFrame& Frame) {
    // Frames that arrive while no task waits for one are ignored.
    if (Phase != 2) return;
    const int64_t now = FClock.Tick();
    // Limited because it is turned into whole milliseconds below, and converting a NaN or a huge
    // value to an integer is undefined.
    const double exposure = std::isfinite(Frame.Exposure) ? Clamp(Frame.Exposure, 0, 1e7) : 0;
    // The exposure must have begun after the mount settled. Without a recorded start the arrival
    // time is judged instead: with NotBefore at 10000 ms and 5 s of exposure, frames count from
    // 15300 ms on. A stack skips both tests.
    if (!FTakeAtOnce) {
        if (Frame.StartTick != 0) {
            if (Frame.StartTick < NotBefore) return;
        } else if (now < NotBefore + int64_t(exposure * 1000) + 300) {
            return;
        }
    }
    if (Frame.Width < 1 || Frame.Height < 1) return;
    double pix = 0, focal = 0;
    GetOptics(pix, focal);
    if (!std::isfinite(pix)) pix = 0;
    if (!std::isfinite(focal)) focal = 0;
    TSolveParams params;
    GetSolveParams(params);
    // A field entered by the user goes before the computed one. For a stack enlarged by factor 2,
    // 6000 rows cover the sky of 3000 camera rows, hence the division; binning makes the pixels
    // larger by BinY.
    if (!(params.FovDeg > 0))
        params.FovDeg = FieldOfViewDeg(Frame.Height / std::max(StackFactor, 1), pix * Frame.BinY, focal);
    if (!(params.FovDeg > 0)) {
        // A frame of unknown scale sends the solver through every scale of the whole sky, which
        // ends in its time-out: say what is missing instead of waiting for that.
        Finish(UnknownScaleText(pix, focal));
        return;
    }
    TMountStatus s;
    // The position is read when the frame is accepted and kept with it: it becomes the solver's
    // hint, the base of the displayed offset and the reference that SyncMount compares with. A
    // slewing mount gives none of these.
    MountKnownAtFrame = Snapshot(s) && !s.Slewing && Finite2(s.RA, s.Dec);
    if (MountKnownAtFrame) {
        MountRA = s.RA;
        MountDec = s.Dec;
        TrackingAtFrame = s.Tracking;
        // The copies go to the solver in J2000; MountRA and MountDec stay in coordinates of date.
        double ra = s.RA, dec = s.Dec;
        ToJ2000(ra, dec);
        params.HasHint = true;
        params.HintRA = Wrap24(ra);
        params.HintDec = dec;
    } else {
        TrackingAtFrame = false;
    }
    // With manual rotation and no mount to ask, the drive is taken to be running, so
    // PolarFrameStep removes the tracking from its measurements.
    if (Mode == 3 && ManualRA && !MountKnownAtFrame) TrackingAtFrame = true;
    // Star positions belong to one frame; leftovers would place the arrow on the wrong pixels.
    Stars.clear();
    if (Mode == 3 && OnDetectStars) Stars = OnDetectStars(Frame, 60, 8.0);
    // The middle of the exposure, in days: 10 s add 5/86400. It fixes the sidereal time for the
    // horizon directions. A missing or NaN date gives way to the present time.
    FrameTime = Frame.DateObs + exposure / 2 / 86400;
    if (!(FrameTime >= 1)) FrameTime = FClock.NowUtc();
    std::string folder;
    // A folder that is refused or a failed write ends the task with a message instead of leaving
    // it in phase 2.
    try {
        folder = SolveTempFolder();
        WriteSolveFits(folder + "solve.fits", Frame, pix, focal, MountKnownAtFrame, MountRA, MountDec);
    } catch (const std::exception& e) {
        Finish(Translate("Cannot save the frame for solving: ") + e.what());
        return;
    }
    SolutionFromFile = false;
    // Kept for Tick, which ends a job that overruns this limit by more than 30 s.
    FJobTimeoutSec = params.TimeoutSec;
    // The same file names serve every frame, which works because Phase 3 keeps further frames out
    // until this job is done.
    Job = FJobs.Start(params, folder + "solve.fits", folder + "solve", Frame.Width, Frame.Height, false);
    Phase = 3;
    PhaseStart = now;
    if (params.FovDeg > 0)
        SetStatus(fmt::sprintf(Translate("Solving frame %dx%d (field %.2f°)…"), Frame.Width, Frame.Height,
                               params.FovDeg));
    else
        SetStatus(fmt::sprintf(Translate("Solving frame %dx%d (unknown field – slow)…"), Frame.Width,
                               Frame.Height));
    Refresh();
}

// Called at intervals by the owner and by the loop in SolveStackAndWait. Extra calls do no harm,
// since progress depends on clock and state, not on how often it runs.
void TSolvePanel::Tick() {
    Refresh();
    const int64_t now = FClock.Tick();
    switch (Phase) {
    case 1: {
        TMountStatus s;
        const bool valid = Snapshot(s);
        const int64_t elapsed = now - SlewStart;
        // A mount that reports rest is believed after 1.5 s, since right after the command it may
        // not have started moving. Then the settle time runs before a frame counts.
        if (valid) {
            if (elapsed > kSlewTimeoutMs)
                Finish(Translate("Mount did not arrive (timeout)."));
            else if (elapsed < 1500 || s.Slewing)
                SetStatus(fmt::sprintf(Translate("Mount slewing… %.0f s"), elapsed / 1000.0));
            else {
                WaitForFrame(int64_t(SettleSec * 1000));
                // Tests Mode again because WaitForFrame may just have ended the run for want of a
                // camera.
                if (Mode == 3) PolarStatus = PointFrameText();
            }
        } else if (!FMount.IsConnected()) {
            Finish(Translate("Mount disconnected."));
        } else if (elapsed > kSlewTimeoutMs) {
            // A mount that stays connected without ever reporting must not hold the run for ever.
            Finish(Translate("Mount did not arrive (timeout)."));
        }
        break;
    }
    case 2:
        SetStatus(fmt::sprintf(Translate("Waiting for a frame… %.0f s"), (now - PhaseStart) / 1000.0));
        break;
    case 3:
        // A missing job also goes to HandleJob, which turns it into a failed result. With a limit
        // of 120 s the run is broken off after 150 s.
        if (!Job || Job->Finished())
            HandleJob();
        else if (FJobTimeoutSec > 0 && now - PhaseStart > (int64_t(FJobTimeoutSec) + 30) * 1000)
            Abort(Translate("timeout")); // the solver ignored its own time-out
        else
            SetStatus(fmt::sprintf(Translate("Solving… %.0f s"), (now - PhaseStart) / 1000.0));
        break;
    default:
        break;
    }
}

// Ends phase 3. Success stores the solution and hands it to the task; a failure ends modes 1 and
// 2, while polar alignment may try another frame.
void TSolvePanel::HandleJob() {
    TSolveResult r;
    if (Job) {
        r = Job->Result();
        if (!r.Solved) {
            const std::vector<std::string> out = Job->Output();
            // Shows the last three lines of the solver's output. The size is compared first,
            // because subtracting 3 from a smaller unsigned number would wrap round to a huge
            // index.
            for (size_t i = out.size() >= 3 ? out.size() - 3 : 0; i < out.size(); ++i) {
                const std::string line = TrimText(out[i]);
                if (!line.empty()) Log("  ASTAP: " + line);
            }
        }
    } else {
        r.Message = Translate("The solution is not valid.");
    }
    // Result and output have been copied by now, so the job can go before the steps below open the
    // next phase.
    Job.reset();
    // A result without a finite centre cannot drive the mount, the labels or the arrow.
    if (r.Solved && !Finite2(r.RA, r.Dec)) {
        r.Solved = false;
        r.Message = Translate("The solution is not valid.");
    }
    if (!std::isfinite(r.Elapsed)) r.Elapsed = 0;
    if (r.Solved) {
        // Stored before the task's step runs, because CenteringStep and PolarFrameStep read it
        // from here.
        LastSolution = r;
        HasSolution = true;
        // Makes the cached preview labels out of date.
        ++SolveCount;
        ShowResult(r);
        if (Mode == 1)
            Finish(fmt::sprintf(Translate("Solved in %.1f s: %s %s"), r.Elapsed, FormatRA(r.RA),
                                FormatDec(r.Dec)));
        else if (Mode == 2)
            CenteringStep();
        else if (Mode == 3)
            PolarFrameStep();
        Refresh();
    } else if (Mode == 3) {
        PolarNotSolved(r.Message, r.Elapsed);
    } else {
        Finish(fmt::sprintf(Translate("Not solved: %s (%.1f s)"), r.Message, r.Elapsed));
    }
}

// Fills the display texts and writes one log line. The mount offset is given when the frame came
// from the camera with a known mount position; both sides are then compared in coordinates of
// date.
void TSolvePanel::ShowResult(const TSolveResult& R) {
    CenterJ2000Text = FormatRA(R.RA) + "  " + FormatDec(R.Dec);
    double a = R.RA, d = R.Dec;
    ToDate(a, d);
    CenterJNowText = FormatRA(a) + "  " + FormatDec(d);
    // Files whose size could not be read have a scale but no field to show.
    if (R.Width < 1 || R.Height < 1)
        ScaleText = fmt::sprintf("%.2f″/px", R.ArcsecPerPixel);
    else
        ScaleText = fmt::sprintf("%.2f″/px, %.2f° × %.2f°", R.ArcsecPerPixel,
                                 R.Width * R.ArcsecPerPixel / 3600, R.Height * R.ArcsecPerPixel / 3600);
    // Rounded before wrapping, so that 359.97 reads 0.0 and not 360.0.
    double rot = std::nearbyint(R.Rotation * 10) / 10;
    rot -= 360 * std::floor(rot / 360);
    if (rot >= 360) rot = 0;
    const std::string mirrored = R.Mirrored ? Translate(", mirrored") : std::string();
    RotationText = fmt::sprintf("%.1f°%s", rot, mirrored);
    MountOffText = "–";
    if (MountKnownAtFrame && !SolutionFromFile) {
        const double total = AngularSeparation(MountRA, MountDec, a, d) * 60;
        // Rounded before the sign is chosen, so that a tiny negative offset reads "+0.0", not "-0.0".
        const auto tenths = [](double V) { return std::nearbyint(V * 10) / 10 + 0.0; };
        // The shift by 12 h takes the short way round: mount 23.99 h and centre 0.01 h differ by
        // -0.02 h, which is -18′ at the equator and less towards the pole through the cosine.
        const double dra = tenths((Wrap24(MountRA - a + 12) - 12) * 15 * 60 * std::cos(d * kDeg));
        const double ddec = tenths((MountDec - d) * 60);
        MountOffText = fmt::sprintf(Translate("%s (RA %s%.1f′, Dec %s%.1f′)"), fmt::sprintf("%.1f′", total),
                                    dra >= 0 ? "+" : "", dra, ddec >= 0 ? "+" : "", ddec);
    }
    std::string line =
        fmt::sprintf(Translate("solved in %.1f s: %s %s (J2000), %.2f″/px, rotation %.1f°%s"), R.Elapsed,
                     FormatRA(R.RA), FormatDec(R.Dec), R.ArcsecPerPixel, rot, mirrored);
    // The dash set above doubles as the mark for no known offset.
    if (MountOffText != "–") line += Translate(", mount off by ") + MountOffText;
    Log(line);
}

// ---- plain solves ----------------------------------------------------------------------------

void TSolvePanel::SolvePreview() {
    if (Mode != 0 || !AstapExists(true, Translate("Astrometry"))) return;
    Mode = 1;
    // Set before WaitForFrame, whose failure message would otherwise be overwritten.
    SetStatus(Translate("Waiting for a frame…"));
    WaitForFrame(0);
    Refresh();
}

void TSolvePanel::SolveFile() {
    if (Mode != 0 || !AstapExists(true, Translate("Astrometry"))) return;
    std::string file;
    if (!FPrompts.ChooseFile(
            Translate("Solve frame"),
            Translate("FITS (*.fits;*.fit;*.fts)|*.fits;*.fit;*.fts|Images (*.tif;*.tiff;*.png;*.jpg)|") +
                "*.tif;*.tiff;*.png;*.jpg|" + Translate("All files") + "|*",
            "", file))
        return;
    int32_t w = 0, h = 0;
    // Width and height are read for FITS files alone. A file that cannot be read here is still
    // given to the solver, with size 0, and its solution then matches no preview.
    const size_t dot = file.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : AsciiLowerCase(file.substr(dot));
    if (ext == ".fits" || ext == ".fit" || ext == ".fts") {
        try {
            TQXFrame f;
            LoadImageFile(file, f);
            w = f.Width;
            h = f.Height;
        } catch (const std::exception& e) {
            Log(Translate("The file cannot be read: ") + e.what());
        }
    }
    TSolveParams params;
    GetSolveParams(params);
    // The mount's present position has no bearing on a stored file, so the solver gets no hint and
    // more time.
    params.HasHint = false;
    params.TimeoutSec = 300;
    Mode = 1;
    // These two flags keep the file's solution away from the mount: SyncMount refuses it and
    // ShowResult gives no offset.
    SolutionFromFile = true;
    MountKnownAtFrame = false;
    FrameTime = FClock.NowUtc();
    std::string folder;
    try {
        folder = SolveTempFolder();
    } catch (const std::exception& e) {
        Finish(Translate("Cannot save the frame for solving: ") + e.what());
        return;
    }
    FJobTimeoutSec = params.TimeoutSec;
    // The solver reads the chosen file where it lies; its results go to the temporary folder under
    // a name apart from that of camera frames.
    Job = FJobs.Start(params, file, folder + "solvefile", w, h, false);
    Phase = 3;
    PhaseStart = FClock.Tick();
    SetStatus(Translate("Solving ") + NameOf(file) + "…");
    Log(Translate("solving file ") + file);
    Refresh();
}

void TSolvePanel::SolveStack(const TQXFrame& Frame, int32_t Factor) {
    if (Mode != 0 || Frame.Width == 0) return;
    if (!AstapExists(true, Translate("Astrometry"))) return;
    Mode = 1;
    SetStatus(Translate("Solving stack…"));
    // The stack is handed in at once: it needs neither a camera nor live view, and no settle
    // rule applies to it.
    NotBefore = 0;
    PhaseStart = FClock.Tick();
    Phase = 2;
    StackFactor = std::max(Factor, 1);
    // Holds during the direct call below and no longer, so that later camera frames meet the
    // settle rule again.
    FTakeAtOnce = true;
    SolveFrame(Frame);
    FTakeAtOnce = false;
    StackFactor = 1;
    // Phase 2 here means that SolveFrame turned the stack down, for instance for a height of 0.
    // Without this end the task would wait on and take the next camera frame as the stack.
    if (Mode == 1 && Phase == 2) Finish(Translate("Empty frame"));
    Refresh();
}

// Solves and returns only when the task is over, keeping messages moving meanwhile. FWaiting
// refuses a second call made from a message handler. On failure the former solution is put back,
// so overlays and targets built on it remain.
bool TSolvePanel::SolveStackAndWait(const TQXFrame& Frame, int32_t Factor, TSolveResult& Result) {
    Result = TSolveResult();
    if (Mode != 0 || FWaiting) return false;
    const TSolveResult saved = LastSolution;
    const bool had = HasSolution;
    // Cleared so that it tells after the loop whether this solve succeeded.
    HasSolution = false;
    FWaiting = true;
    SolveStack(Frame, Factor);
    // Handlers run by the pump can end the task, as CloseRequested does, so Mode is tested again
    // before each further step.
    while (Mode != 0) {
        PumpMessages();
        // The panel's own step as well: the wait ends even where no pump serves this thread's
        // timer (a second tick from the pump changes nothing).
        if (Mode != 0) Tick();
        if (Mode != 0) FClock.Sleep(20);
    }
    FWaiting = false;
    if (HasSolution) {
        Result = LastSolution;
        return true;
    }
    LastSolution = saved;
    HasSolution = had;
    Refresh();
    return false;
}

// Ends the wait in SolveStackAndWait, whose loop leaves once Abort has set Mode to 0. A task that
// nobody waits for is left alone.
void TSolvePanel::CloseRequested() {
    if (FWaiting) Abort(Translate("closing"));
}

void TSolvePanel::Abort(const std::string& Reason) {
    if (Mode == 0) return;
    // Dropping the job interrupts the solver. The stop command goes out just in phase 1, the one
    // in which a slew is under way, and before Finish, which clears Phase.
    Job.reset();
    if (Phase == 1 && FMount.IsConnected()) FMount.QueueCommand(dcStop);
    Finish(fmt::sprintf(Translate("Interrupted (%s)."), Reason));
}

// A fifth of the shorter image side, but no less than 1′: 2000 pixels at 1.5″ give 0.17 degrees.
// Beyond that the solution no longer describes where the mount points.
double TSolvePanel::ResolveThresholdDeg(int32_t Width, int32_t Height) const {
    return std::max(std::min(Width, Height) * LastSolution.ArcsecPerPixel / 3600 / 5, 1.0 / 60);
}

void TSolvePanel::SyncMount() {
    if (!HasSolution || SolutionFromFile || !FMount.IsConnected()) return;
    // Syncing to a frame taken before a slew would teach the mount the wrong sky.
    TMountStatus s;
    // A tracking mount keeps its RA and Dec, so this comparison notices a move and not the mere
    // passing of time.
    const bool atRest = MountKnownAtFrame && Snapshot(s) && !s.Slewing && Finite2(s.RA, s.Dec) &&
                        AngularSeparation(s.RA, s.Dec, MountRA, MountDec) <=
                            ResolveThresholdDeg(LastSolution.Width, LastSolution.Height);
    if (!atRest) {
        SetStatus(Translate("The mount moved since the solved frame – solve again."));
        Refresh();
        return;
    }
    double ra = LastSolution.RA, dec = LastSolution.Dec;
    ToDate(ra, dec);
    FMount.QueueSync(ra, dec);
    Log(fmt::sprintf(Translate("Mount sync to %s %s (JNow)"), FormatRA(ra), FormatDec(dec)));
    SetStatus(Translate("Mount synchronized."));
    Refresh();
}

// ---- GoTo and centring -----------------------------------------------------------------------

void TSolvePanel::StartGoToCenter(double RA, double Dec, bool SlewFirst) {
    if (Mode != 0) return;
    // RA is in hours from 0 to below 24. A target outside the ranges is ignored without a message.
    if (!Finite2(RA, Dec) || RA < 0 || RA >= 24 || std::fabs(Dec) > 90) return;
    const TMountCaps caps = FMount.IsConnected() ? FMount.GetCaps() : TMountCaps();
    if (!FMount.IsConnected() || !caps.CanSlew) {
        FPrompts.Warning(Translate("GoTo + center"), Translate("Connect a mount with GoTo."));
        return;
    }
    if (!AstapExists(true, Translate("Astrometry"))) return;
    GoalRA = RA;
    GoalDec = Dec;
    TargetRAText = FormatFitsRA(RA);
    TargetDecText = FormatFitsDec(Dec);
    Centred = false;
    Attempt = 0;
    Mode = 2;
    TMountStatus s;
    // Unparking and tracking are queued ahead of the slew. When no status can be read, tracking is
    // requested all the same.
    const bool valid = Snapshot(s);
    if (valid && s.AtPark) {
        Log(Translate("unparking the mount"));
        FMount.QueueCommand(dcUnpark);
    }
    if (caps.CanSetTracking && (!valid || !s.Tracking)) FMount.QueueTracking(true);
    double a0 = RA, d0 = Dec;
    ToDate(a0, d0);
    if (SlewFirst) {
        Log(fmt::sprintf(Translate("GoTo + centering: target %s %s (J2000) = %s %s (JNow)"), FormatRA(RA),
                         FormatDec(Dec), FormatRA(a0), FormatDec(d0)));
        SetStatus(Translate("GoTo to the target…"));
        GoTo(a0, d0);
    } else {
        Log(fmt::sprintf(Translate("position refinement: target %s %s (J2000) = %s %s (JNow)"), FormatRA(RA),
                         FormatDec(Dec), FormatRA(a0), FormatDec(d0)));
        SetStatus(Translate("Refining the position…"));
        // Behaves as if a slew had just begun, so Tick waits for a mount at rest and for the
        // settle time before it takes the first frame.
        SlewStart = FClock.Tick();
        Phase = 1;
    }
    Refresh();
}

void TSolvePanel::CenteringStep() {
    const TSolveResult& s = LastSolution;
    const double d = AngularSeparation(s.RA, s.Dec, GoalRA, GoalDec) * 60;
    Log(fmt::sprintf(Translate("centering %d: the target is %.2f′ from the center"), Attempt + 1, d));
    // Both sides are in arcminutes, measured in J2000 between the solved centre and the goal.
    if (d <= CenterTolerance) {
        Centred = true;
        Finish(fmt::sprintf(Translate("Centered: deviation %.2f′ (%d× GoTo)."), d, Attempt + 1));
        return;
    }
    // The limit counts solved frames, not corrections: with 4, the first three may each lead to a
    // GoTo and the fourth ends the task if it is still off.
    if (Attempt + 1 >= CenterIterations) {
        Finish(fmt::sprintf(TranslatePlural("Not centered even after %d attempt (deviation %.2f′).",
                                            "Not centered even after %d attempts (deviation %.2f′).",
                                            Attempt + 1),
                            Attempt + 1, d));
        return;
    }
    ++Attempt;
    double a0 = GoalRA, d0 = GoalDec, as = s.RA, ds = s.Dec;
    ToDate(a0, d0);
    ToDate(as, ds);
    // A mount that can sync learns its true position and is sent to the goal once more. Otherwise
    // the goal is shifted by the error seen: mount 10.00 h, solved 10.02 h, goal 10.05 h sends it
    // to 10.03 h.
    if (FMount.GetCaps().CanSync) {
        FMount.QueueSync(as, ds);
        SetStatus(fmt::sprintf(Translate("Deviation %.1f′ – Sync and GoTo (%d)…"), d, Attempt + 1));
        GoTo(a0, d0);
    } else if (MountKnownAtFrame) {
        SetStatus(fmt::sprintf(Translate("Deviation %.1f′ – GoTo with correction (%d)…"), d, Attempt + 1));
        GoTo(Wrap24(MountRA - as + a0), Clamp(MountDec - ds + d0, -90, 90));
    } else {
        Finish(Translate("The mount cannot Sync and its position is unknown."));
    }
}

// True means that the object was found; StartGoToCenter may still decline to slew.
bool TSolvePanel::GoToObject(const std::string& Name) {
    double ra = 0, dec = 0;
    // A search that found nothing (or left several matches to the user) must not send the
    // mount to whatever the fields still hold.
    if (Picker && Picker->SearchFor(Name) && ParseRA(TargetRAText, ra) && ParseDec(TargetDecText, dec)) {
        Log(Translate("target ") + Name + ": " + FormatRA(ra) + " " + FormatDec(dec) + " (J2000)");
        StartGoToCenter(ra, dec, true);
        return true;
    }
    Log(fmt::sprintf(Translate("object \"%s\" not found in the catalog"), Name));
    return false;
}

void TSolvePanel::ObjectPicked(const TSkyObject& Obj) {
    TargetRAText = FormatFitsRA(Obj.RA);
    TargetDecText = FormatFitsDec(Obj.Dec);
    if (OnTargetObject) OnTargetObject(Obj);
    Refresh();
}

void TSolvePanel::FromSolution() {
    if (!HasSolution) return;
    TargetRAText = FormatFitsRA(LastSolution.RA);
    TargetDecText = FormatFitsDec(LastSolution.Dec);
    Refresh();
}

void TSolvePanel::FromMount() {
    TMountStatus s;
    // Without a usable position the target fields stay as they are.
    if (!Snapshot(s) || !Finite2(s.RA, s.Dec)) return;
    double ra = s.RA, dec = s.Dec;
    ToJ2000(ra, dec);
    // Precession can carry an RA near 0 h below zero, hence the wrap.
    TargetRAText = FormatFitsRA(Wrap24(ra));
    TargetDecText = FormatFitsDec(dec);
    Refresh();
}

void TSolvePanel::GoToCenterClick() {
    double ra = 0, dec = 0;
    if (ParseRA(TargetRAText, ra) && ParseDec(TargetDecText, dec))
        StartGoToCenter(ra, dec, true);
    else
        FPrompts.Warning(Translate("GoTo + center"),
                         Translate("Enter valid target coordinates (J2000), e.g. 18 53 35 and +33 01 45."));
}

// Gives both coordinates or neither: NaN and false when the mount is away or reports only one of
// them.
bool TSolvePanel::GetSite(double& Latitude, double& Longitude) {
    Latitude = NAN;
    Longitude = NAN;
    if (!FMount.IsConnected()) return false;
    const TMountCaps c = FMount.GetCaps();
    if (!Finite2(c.SiteLatitude, c.SiteLongitude)) return false;
    Latitude = c.SiteLatitude;
    Longitude = c.SiteLongitude;
    return true;
}

// ---- polar alignment -------------------------------------------------------------------------

void TSolvePanel::PolarButtonClick() {
    if (Mode == 3)
        Finish(Translate("Polar alignment finished."));
    else
        StartPolarAlignment();
}

// Checks everything that could stop the run before any state is changed, so a refusal leaves the
// panel as it was. Then it settles site, start and direction, and either slews to the start or
// waits for a frame on the spot.
void TSolvePanel::StartPolarAlignment() {
    if (Mode != 0) return;
    const std::string caption = Translate("Polar alignment");
    TMountStatus s;
    const bool valid = Snapshot(s) && Finite2(s.RA, s.Dec);
    if (!valid && !PolarManualRA) {
        FPrompts.Warning(caption, Translate("Connect the mount, or turn on manual RA rotation."));
        return;
    }
    if (FMount.IsAltAz()) {
        FPrompts.Warning(caption,
                         Translate("Polar alignment is meant for an equatorial mount, the mount works in "
                                   "alt-az mode (Devices › Mount › Mount type)."));
        return;
    }
    const TMountCaps caps = FMount.IsConnected() ? FMount.GetCaps() : TMountCaps();
    double lat = caps.SiteLatitude, lon = caps.SiteLongitude;
    // The panel's own site is used in manual mode, when the mount gives no position or no site;
    // otherwise the mount's site counts.
    if ((!valid || !Finite2(lat, lon)) && PolarManualRA) {
        lat = SiteLat;
        lon = SiteLon;
    }
    if (!Finite2(lat, lon)) {
        FPrompts.Warning(
            caption, Translate("The mount does not report the site location – set it in the mount driver."));
        return;
    }
    // A parked mount is refused when the run would start from its present position. With a start
    // kind from 1 to 4 it is unparked further down and slewed away.
    if (valid && s.AtPark && !PolarManualRA && (PolarStart == 0 || !caps.CanSlew)) {
        FPrompts.Warning(caption, Translate("The mount is parked – unpark it and point above the horizon."));
        return;
    }
    if (!AstapExists(true, Translate("Astrometry"))) return;
    int32_t k = std::min(std::max(PolarStart, 0), 4);
    // Without a mount that slews, the run begins wherever the telescope points.
    if (PolarManualRA || !valid || !caps.CanSlew) k = 0;
    double lst = valid ? s.SiderealTime : NAN;
    if (!std::isfinite(lst)) lst = LocalSiderealTime(FClock.NowUtc(), lon);
    double ha = 0, dec = 0, lowest = 0;
    int32_t dir = 1;
    if (k != 0) {
        if (!ChooseStart(k, lat, PolarStep, 20, ha, dec, dir, lowest, lst)) {
            FPrompts.Warning(caption,
                             fmt::sprintf(Translate("There is no start position with all three points above "
                                                    "%d° without a meridian flip. Choose another start "
                                                    "position or a smaller RA step."),
                                          20));
            return;
        }
    } else if (PolarDirection == 1) {
        dir = 1;
    } else if (PolarDirection == 2) {
        dir = -1;
    } else if (PolarManualRA) {
        dir = 1;
    } else {
        // Keeps the three points on one side of the meridian. A 30 degree step gives g = 4.25 h:
        // from hour angle 5 the points go towards the meridian, 5, 3, 1, and from hour angle 1
        // away from it, 1, 3, 5.
        const double h = HourAngle(s.RA, lst), g = PolarStep * 2 / 15 + 0.25;
        if (std::fabs(h) >= g)
            dir = h > 0 ? 1 : -1;
        else
            dir = h >= 0 ? -1 : 1;
    }
    PolarLat = lat;
    PolarLon = lon;
    // Site and options are copied, so changing these settings during the run does not mix two
    // conventions in one measurement.
    UseRefraction = PolarRefraction;
    ManualRA = PolarManualRA;
    WaitingForUser = false;
    Direction = dir;
    PointCount = 0;
    Retries = 0;
    // Clears what an earlier run left, or its star and correction would shape the first arrow.
    ArrowStarSet = Adjusting = CorrectionKnown = ArrowShown = false;
    Mode = 3;
    AltText = AzText = TotalText = "–";
    TotalColor = scNormal;
    PolarStatus = PointFrameText();
    Log(fmt::sprintf(Translate("polar alignment: step %.0f° %s, latitude %.4f°"), PolarStep,
                     Direction > 0 ? Translate("to the east") : Translate("to the west"), PolarLat));
    if (k != 0 && valid && s.AtPark) {
        Log(Translate("unparking the mount"));
        FMount.QueueCommand(dcUnpark);
    }
    if (valid && !s.Tracking && caps.CanSetTracking) FMount.QueueTracking(true);
    if (k != 0) {
        Log(fmt::sprintf(
            Translate("polar alignment: slewing to the start position, hour angle %.2f h, Dec %.0f° "
                      "(lowest point %.0f° above the horizon)"),
            ha, dec, lowest));
        SetStatus(Translate("Polar alignment: slewing to the start position…"));
        // RA is sidereal time minus hour angle: 6 h and -4.25 h give 10.25 h, already in
        // coordinates of date as the mount expects.
        GoTo(Wrap24(lst - ha), dec);
    } else {
        SetStatus(Translate("Polar alignment – point 1/3"));
        WaitForFrame(int64_t(SettleSec * 1000));
    }
    Refresh();
}

void TSolvePanel::NextPoint() {
    if (Mode != 3 || !WaitingForUser) return;
    // Cleared at once, so a second press does not restart the wait. The settle time runs from the
    // press.
    WaitingForUser = false;
    PolarStatus = PointFrameText();
    WaitForFrame(int64_t(SettleSec * 1000));
    Refresh();
}

// Refraction lifts the pole by about 0.85′ at latitude 50. The measured points are lifted in the
// same way, so axis and pole are compared in the same apparent sky.
TVec3 TSolvePanel::GetPoleVector() const {
    const TVec3 p = PoleVector(PolarLat);
    return UseRefraction ? VecApparent(p) : p;
}

// Works in two stages. Until three points are stored it records the pointing and moves on to the
// next; after that the axis is known, and each new frame tells how far the bolts have been turned.
void TSolvePanel::PolarFrameStep() {
    double ra = LastSolution.RA, dec = LastSolution.Dec;
    ToDate(ra, dec);
    TVec3 p = EquatorialToVec(ra, dec, FrameTime, PolarLat, PolarLon);
    if (UseRefraction) p = VecApparent(p);
    if (!Adjusting) {
        Retries = 0;
        // The index stays below 3, because storing the third point either ends the run or sets
        // Adjusting.
        Points[size_t(PointCount)] = p;
        PointTimes[size_t(PointCount)] = FrameTime;
        ++PointCount;
        if (PointCount == 3) {
            const double apart = AngleBetween(Points[0], Points[2]) / kDeg;
            const TVec3 n = Cross(Sub(Points[1], Points[0]), Sub(Points[2], Points[0]));
            // Two equal points leave no plane; report them like a mount that did not turn.
            const double least = std::min({apart, AngleBetween(Points[0], Points[1]) / kDeg,
                                           AngleBetween(Points[1], Points[2]) / kDeg});
            // Below 2 degrees between first and last point small errors would swing the axis
            // widely. The second test finds points without a plane, and being negated it also
            // catches NaN.
            if (apart < 2 || !(Dot(n, n) > 1e-24)) {
                Finish(fmt::sprintf(
                    Translate("The points are only %.1f° apart – did the mount not rotate? Polar "
                              "alignment finished."),
                    apart < 2 ? apart : least));
                return;
            }
            Axis = AxisFromPoints(Points[0], Points[1], Points[2], PolarLat);
            Adjusting = true;
            // Has to come before the log line, which uses the texts it fills.
            ShowPolarError(Axis, p, LastSolution);
            Log(fmt::sprintf(Translate("mount axis determined: altitude error %s, azimuth %s, total %s"),
                             AltText, AzText, TotalText));
            PolarStatus =
                Translate("Adjust the altitude and azimuth bolts, the error is measured continuously; "
                          "click a star in the preview to move the arrow to it. Done = Finish.");
            SetStatus(Translate("Polar alignment – adjusting"));
            WaitForFrame(0);
        } else if (ManualRA) {
            WaitingForUser = true;
            const std::string t =
                fmt::sprintf(Translate("Point %d/3 done – rotate RA by %.0f° and press Next point."),
                             PointCount, PolarStep);
            PolarStatus = t;
            SetStatus(t);
            Refresh();
        } else {
            TMountStatus s;
            if (Snapshot(s) && Finite2(s.RA, s.Dec)) {
                const std::string t =
                    fmt::sprintf(Translate("Point %d/3 done – rotating RA by %.0f°…"), PointCount, PolarStep);
                PolarStatus = t;
                SetStatus(t);
                // Just RA changes, 30 degrees being 2 h, since a move in declination would leave
                // the circle about the axis on which the fit rests.
                GoTo(Wrap24(s.RA + PolarStep * Direction / 15), s.Dec);
            } else {
                Finish(Translate("Mount disconnected."));
            }
        }
        return;
    }
    // Since the third point the drive has turned the telescope about the axis. Taking that turn
    // back leaves what the bolts did; with tracking off there is nothing to take back.
    const TVec3 q = TrackingAtFrame ? DeRotate(p, Axis, (FrameTime - PointTimes[2]) * 86400, PolarLat) : p;
    double a = 0, b = 0;
    // The rotation that carries the third point to its present place has carried the axis as well.
    // It is measured from the third point in every frame, so errors do not add up from one frame
    // to the next.
    SolveRotation(Points[2], q, a, b);
    ShowPolarError(RotAzAlt(Axis, a, b), p, LastSolution);
    SetStatus(fmt::sprintf(Translate("Polar alignment – error %s (frame solved in %.1f s)"), TotalText,
                           LastSolution.Elapsed));
    WaitForFrame(0);
}

void TSolvePanel::PolarNotSolved(const std::string& Message, double Elapsed) {
    const std::string t = Translate("Not solved (") + Message + Translate(") – trying the next frame");
    // While the bolts are being turned, failures are retried without limit. During the three
    // points two retries are allowed for each, as a solved point resets the count, and the next
    // failure ends the run.
    if (Adjusting) {
        SetStatus(t);
        WaitForFrame(0);
    } else if (Retries < 2) {
        ++Retries;
        Log(t);
        SetStatus(t);
        WaitForFrame(0);
    } else {
        Finish(
            fmt::sprintf(Translate("Not solved: %s (%.1f s)"), Message, Elapsed) + " " +
            Translate("Too few stars in the field? Use a longer exposure or a higher gain, or another start "
                      "position."));
    }
}

// X is the axis as it now stands, P the frame's direction and S its solution. Fills the error
// texts, then finds the bolt turn that brings the axis onto the pole and draws it as an arrow.
void TSolvePanel::ShowPolarError(const TVec3& X, const TVec3& P, const TSolveResult& S) {
    const TVec3 pole = GetPoleVector();
    const TPolarError e = PolarError(X, pole);
    LastError = e;
    AltText = PolarAltitudeText(e.AltErr);
    AzText = PolarAzimuthText(e.AzErr, PolarLat);
    TotalText = fmt::sprintf("%.1f′", e.Total);
    TotalColor = PolarTotalColor(e.Total);
    SolveRotation(X, pole, CorrectionAz, CorrectionAlt);
    CorrectionKnown = std::isfinite(CorrectionAz) && std::isfinite(CorrectionAlt);
    // The direction the image centre will have after the correction. Whatever lies there now will
    // move to the centre, so the arrow runs from it to the centre.
    TVec3 t = RotAzAlt(P, CorrectionAz, CorrectionAlt);
    if (UseRefraction) t = VecTrue(t);
    double ra = 0, dec = 0, x = 0, y = 0;
    VecToEquatorial(t, FrameTime, PolarLat, PolarLon, ra, dec);
    ToJ2000(ra, dec);
    ArrowShown = false;
    if (PolarArrow && S.Width > 0 && CorrectionKnown && SolutionSkyToPixel(S, Wrap24(ra), dec, x, y) &&
        Finite2(x, y)) {
        ArrowShown = true;
        ArrowTailX = x;
        ArrowTailY = y;
        // Pixels count from 0, so the centre of 3000 columns is 1499.5.
        ArrowHeadX = (S.Width - 1) / 2.0;
        ArrowHeadY = (S.Height - 1) / 2.0;
    }
    // Replaces the arrow from the centre by one from a star when a suitable star is found;
    // otherwise the first stays.
    StarArrow(S);
}

void TSolvePanel::StarArrow(const TSolveResult& S) {
    if (!CorrectionKnown || !PolarArrow || S.Width < 1) return;
    // 4 percent of the shorter side, 80 pixels of 2000. A star in use is kept up to this margin,
    // but a new one must lie twice as far inside, so it is not lost again at the first small turn.
    const double m = 0.04 * std::min(S.Width, S.Height);
    double x0 = 0, y0 = 0;
    if (ArrowStarSet) {
        const bool in = SolutionSkyToPixel(S, ArrowStarRA, ArrowStarDec, x0, y0) && x0 >= m &&
                        x0 <= S.Width - 1 - m && y0 >= m && y0 <= S.Height - 1 - m;
        if (!in) ArrowStarSet = false;
    }
    if (!ArrowStarSet) {
        if (Stars.empty()) return;
        std::vector<double> peaks;
        for (const TPanelStar& st : Stars)
            peaks.push_back(st.Peak);
        std::sort(peaks.begin(), peaks.end());
        // The upper quartile of the peaks: of 9 sorted values the one at index 6. Among stars at
        // least that bright and not saturated, the one nearest to the centre is taken.
        const double thr = peaks[(peaks.size() - 1) * 3 / 4];
        const double cx = (S.Width - 1) / 2.0, cy = (S.Height - 1) / 2.0;
        int best = -1;
        double bestD = 0;
        for (size_t i = 0; i < Stars.size(); ++i) {
            const TPanelStar& st = Stars[i];
            if (st.Saturated || !(st.Peak >= thr) || !Finite2(st.X, st.Y)) continue;
            if (st.X < 2 * m || st.Y < 2 * m || st.X > S.Width - 1 - 2 * m || st.Y > S.Height - 1 - 2 * m)
                continue;
            const double d = std::hypot(st.X - cx, st.Y - cy);
            if (best < 0 || d < bestD) {
                best = int(i);
                bestD = d;
            }
        }
        if (best < 0) return;
        // Kept as a sky position, not as pixels, so the same star can be found in later frames.
        SolutionPixelToSky(S, Stars[size_t(best)].X, Stars[size_t(best)].Y, ArrowStarRA, ArrowStarDec);
        ArrowStarSet = Finite2(ArrowStarRA, ArrowStarDec);
        if (!ArrowStarSet) return;
    }
    if (!SolutionSkyToPixel(S, ArrowStarRA, ArrowStarDec, x0, y0)) return;
    double ra = ArrowStarRA, dec = ArrowStarDec;
    ToDate(ra, dec);
    TVec3 v = EquatorialToVec(ra, dec, FrameTime, PolarLat, PolarLon);
    if (UseRefraction) v = VecApparent(v);
    // The bolts turn the camera and not the star, so within the picture the star moves by the
    // inverse rotation. The arrow's head is where the present frame shows that direction.
    TVec3 w = InverseRotAzAlt(v, CorrectionAz, CorrectionAlt);
    if (UseRefraction) w = VecTrue(w);
    VecToEquatorial(w, FrameTime, PolarLat, PolarLon, ra, dec);
    ToJ2000(ra, dec);
    double x1 = 0, y1 = 0;
    if (SolutionSkyToPixel(S, Wrap24(ra), dec, x1, y1) && Finite2(x1, y1)) {
        ArrowShown = true;
        ArrowTailX = x0;
        ArrowTailY = y0;
        ArrowHeadX = x1;
        ArrowHeadY = y1;
    }
}

void TSolvePanel::SetPolarArrowStar(double X, double Y) {
    if (!IsPolarArrowActive() || !Finite2(X, Y)) return;
    double ra = 0, dec = 0;
    SolutionPixelToSky(LastSolution, X, Y, ra, dec);
    if (!Finite2(ra, dec)) return;
    ArrowStarRA = ra;
    ArrowStarDec = dec;
    ArrowStarSet = true;
    Log(fmt::sprintf(Translate("polar alignment: star for the arrow %s %s (J2000)"), FormatRA(ra),
                     FormatDec(dec)));
    // Redraws at once from the last solution. A star clicked too close to the border is dropped
    // there and another may take its place.
    StarArrow(LastSolution);
    Refresh();
}

// The coordinates are filled in either way; they mean something only when the result is true.
bool TSolvePanel::GetPolarArrow(double& TailX, double& TailY, double& HeadX, double& HeadY) const {
    TailX = ArrowTailX;
    TailY = ArrowTailY;
    HeadX = ArrowHeadX;
    HeadY = ArrowHeadY;
    return ArrowShown && Mode == 3 && PolarArrow;
}

// ---- preview annotations ---------------------------------------------------------------------

void TSolvePanel::SetTargetObject(const TSkyObject& Obj) {
    TargetObject = Obj;
    HasTargetObject = true;
}

bool TSolvePanel::GetTargetOutline(int32_t Width, int32_t Height, std::vector<double>& Xs,
                                   std::vector<double>& Ys, std::string& Name) const {
    Xs.clear();
    Ys.clear();
    Name.clear();
    // A picture of another size does not share the pixels of the last solution, so nothing is
    // drawn on it.
    if (!Outline || !HasTargetObject || !HasSolution || Width != LastSolution.Width ||
        Height != LastSolution.Height)
        return false;
    std::vector<double> ras, decs;
    ObjectOutline(TargetObject, 48, ras, decs);
    for (size_t i = 0; i < ras.size() && i < decs.size(); ++i) {
        double x = 0, y = 0;
        // One point that cannot be placed discards the whole outline, so the caller does not get a
        // broken curve.
        if (!SolutionSkyToPixel(LastSolution, ras[i], decs[i], x, y) || !Finite2(x, y)) {
            Xs.clear();
            Ys.clear();
            return false;
        }
        Xs.push_back(x);
        Ys.push_back(y);
    }
    Name = ObjectLabel(TargetObject);
    return !Xs.empty();
}

bool TSolvePanel::BuildPreviewLabels(int32_t Width, int32_t Height, TPreviewLabels& Labels) {
    Labels.clear();
    const TSolveResult& s = LastSolution;
    if (!HasSolution || Width != s.Width || Height != s.Height || !(s.ArcsecPerPixel > 0)) return false;
    // The labels depend on the solution and the picture size, so repeated redraws take the stored
    // list until SolveCount changes.
    if (FLabelCacheValid && FLabelCount == SolveCount && FLabelW == Width && FLabelH == Height) {
        Labels = FLabelCache;
        return true;
    }
    ++FLabelBuilds;
    // Half the diagonal in degrees, the radius of the search: 3000 by 2000 pixels at 1.5″ give
    // 0.75. The next value is the whole diagonal in pixels.
    const double h = std::sqrt(double(Width) * Width + double(Height) * Height) / 2 * s.ArcsecPerPixel / 3600;
    const double diag = 2 * h / s.ArcsecPerPixel * 3600;
    const TZorvDsos all = OnDsoList ? OnDsoList() : GetDsoCatalogue();
    TPreviewLabels dso;
    for (const TZorvDso& d : DsosNear(all, s.RA * 15 * kDeg, s.Dec * kDeg, h * kDeg)) {
        double x, y, ax, ay, bx, by;
        if (!SolutionSkyToPixel(s, d.RA / kDeg / 15, d.Dec / kDeg, x, y)) continue;
        // The lower limit keeps the division by the cosine finite at the pole.
        const double c = std::max(std::cos(d.Dec), 1e-6), pa = d.PosAng * kDeg;
        // Places two points 1′ from the object, one along the position angle and one at right
        // angles to it. Their distances in pixels give the local scale, and the first also gives
        // the angle, with rotation and mirroring already included.
        if (!SolutionSkyToPixel(s, (d.RA + kArcmin * std::sin(pa) / c) / kDeg / 15,
                                (d.Dec + kArcmin * std::cos(pa)) / kDeg, ax, ay) ||
            !SolutionSkyToPixel(s, (d.RA + kArcmin * std::cos(pa) / c) / kDeg / 15,
                                (d.Dec - kArcmin * std::sin(pa)) / kDeg, bx, by))
            continue;
        TPreviewLabel l;
        l.X = x;
        l.Y = y;
        // Axes are in arcminutes: 10′ at 40 pixels per arcminute give a half-axis of 200. Objects
        // with a missing or tiny size count as 0.3′.
        l.RadiusX = std::max(d.MajAx, 0.3) * 0.5 * std::hypot(ax - x, ay - y);
        l.RadiusY = std::max(d.MinAx, 0.3) * 0.5 * std::hypot(bx - x, by - y);
        l.Angle = std::atan2(ay - y, ax - x);
        if (!std::isfinite(l.RadiusX) || !std::isfinite(l.RadiusY) || !std::isfinite(l.Angle)) continue;
        // Less than 6 pixels across is left out, except for Messier objects.
        if (!(2 * l.RadiusX >= 6 || !d.Messier.empty())) continue;
        // The larger half-axis serves as a circle around the object; if that misses the picture,
        // so does the ellipse.
        if (x + l.RadiusX < 0 || y + l.RadiusX < 0 || x - l.RadiusX > Width - 1 || y - l.RadiusX > Height - 1)
            continue;
        const bool outside = x < 0 || y < 0 || x > Width - 1 || y > Height - 1;
        if (outside && l.RadiusX > diag) continue;
        l.Text = AnnotationLabel(d);
        dso.push_back(std::move(l));
    }
    std::stable_sort(dso.begin(), dso.end(),
                     [](const TPreviewLabel& a, const TPreviewLabel& b) { return a.RadiusX > b.RadiusX; });
    // Sorted by size just before, so the 60 largest remain.
    if (dso.size() > 60) dso.resize(60);
    Labels = std::move(dso);
    if (FCatalog.Available()) {
        int32_t stars = 0;
        for (const TSkyObject& o : FCatalog.Objects()) {
            if (stars >= 40) break;
            if (o.SizeA != 0) continue;
            bool greek = false;
            // 0xCE and 0xCF are the lead bytes of Greek letters in UTF-8, so this selects stars
            // with a Greek letter in their name.
            for (char ch : o.Name)
                if (uint8_t(ch) == 0xCE || uint8_t(ch) == 0xCF) greek = true;
            if (!greek || !(AngularSeparation(o.RA, o.Dec, s.RA, s.Dec) <= h)) continue;
            double x, y;
            if (!SolutionSkyToPixel(s, o.RA, o.Dec, x, y) ||
                !(x >= 0 && x <= Width - 1 && y >= 0 && y <= Height - 1))
                continue;
            TPreviewLabel l;
            l.X = x;
            l.Y = y;
            const size_t cut = o.Name.find(" / ");
            l.Text = cut == std::string::npos ? o.Name : o.Name.substr(0, cut);
            l.IsStar = true;
            Labels.push_back(std::move(l));
            ++stars;
        }
    }
    // An empty list is stored as well, so a field without objects is not searched again.
    FLabelCache = Labels;
    FLabelCacheValid = true;
    FLabelCount = SolveCount;
    FLabelW = Width;
    FLabelH = Height;
    return true;
}

// Tells whether the last solution has stopped fitting the picture. With an unknown, unreadable or
// slewing mount there is no proof of a move and the answer is no; otherwise the distance from the
// solved position decides.
bool TSolvePanel::NeedsResolve(int32_t Width, int32_t Height) {
    if (!HasSolution || Width != LastSolution.Width || Height != LastSolution.Height) return true;
    TMountStatus s;
    if (!MountKnownAtFrame || !Snapshot(s) || s.Slewing || !Finite2(s.RA, s.Dec)) return false;
    return AngularSeparation(s.RA, s.Dec, MountRA, MountDec) > ResolveThresholdDeg(Width, Height);
}

// Like SolvePreview, but a missing solver program passes without a warning.
void TSolvePanel::StartAutoSolve() {
    if (Mode != 0 || !AstapExists(false, "")) return;
    Mode = 1;
    SetStatus(Translate("Waiting for a frame…"));
    WaitForFrame(0);
    Refresh();
}
