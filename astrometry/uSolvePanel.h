// The astrometry panel without widgets: plate-solving the next live frame, a file or a stack,
// the result texts, syncing the mount, GoTo with plate-solve centring, the three-point polar
// alignment with its preview arrow, and the labels and target outline over a solved preview.
// It never calls a driver: the mount is reached through TSolveMountLink (the mount panel),
// frames and optics come from the main window through its events, and every ASTAP run goes
// through a job factory. The main window ticks it from its timer; everything runs on the GUI
// thread, the solve job alone on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uDeviceIntf.h"
#include "uFrame.h"
#include "uIniFiles.h"
#include "uObjectCatalog.h"
#include "uObjectPicker.h"
#include "uPlateSolve.h"
#include "uPolarAlign.h"

// The mount as the panel uses it; the mount panel implements it over its device worker.
class TSolveMountLink {
public:
    virtual ~TSolveMountLink() = default;
    virtual bool IsConnected() = 0;
    // The last status; true when it is valid and the mount connected.
    virtual bool GetSnapshot(TMountStatus& Status) = 0;
    virtual TMountCaps GetCaps() = 0;
    virtual bool IsAltAz() = 0;
    // RA hours and Dec degrees of date.
    virtual void QueueGoTo(double RA, double Dec) = 0;
    virtual void QueueSync(double RA, double Dec) = 0;
    virtual void QueueCommand(int32_t Kind) = 0; // dcStop, dcUnpark
    virtual void QueueTracking(bool On) = 0;
};

// One solver run, observed through its finished flag.
class TSolveRun {
public:
    virtual ~TSolveRun() = default; // kills a running solver
    virtual bool Finished() = 0;
    virtual TSolveResult Result() = 0;
    virtual std::vector<std::string> Output() = 0;
};

class TSolveJobFactory {
public:
    virtual ~TSolveJobFactory() = default;
    virtual std::unique_ptr<TSolveRun> Start(const TSolveParams& Params, const std::string& FileName,
                                             const std::string& OutBase, int32_t Width, int32_t Height,
                                             bool DeleteFiles) = 0;
};
// Runs TSolveJob, the ASTAP child process.
TSolveJobFactory& AstapJobFactory();

// Message boxes and the file dialog.
class TSolvePrompts {
public:
    virtual ~TSolvePrompts() = default;
    virtual void Warning(const std::string& Caption, const std::string& Text) = 0;
    // Filter in the "Name|pattern;pattern|..." form; false on cancel.
    virtual bool ChooseFile(const std::string& Title, const std::string& Filter,
                            const std::string& InitialDir, std::string& FileName) = 0;
};

// The object picker of the GoTo section: a search that picks the best match and, through the
// picking event, fills the target fields (TSolvePanel::ObjectPicked).
class TSolvePickerLink {
public:
    virtual ~TSolvePickerLink() = default;
    virtual bool SearchFor(const std::string& Name) = 0;
};

// Ticks and clock times as the camera worker stamps frames; tests run a fake one.
class TSolveClock {
public:
    virtual ~TSolveClock() = default;
    virtual int64_t Tick();
    virtual TDateTime NowUtc();
    virtual TDateTime NowLocal();
    virtual void Sleep(int32_t Ms);
    static TSolveClock& Real();
};

// A detected star as the arrow needs it.
struct TPanelStar {
    double X = 0, Y = 0, Peak = 0;
    bool Saturated = false;
};

struct TPreviewLabel {
    double X = 0, Y = 0;
    double RadiusX = 0, RadiusY = 0;
    double Angle = 0;
    std::string Text;
    bool IsStar = false;
};
using TPreviewLabels = std::vector<TPreviewLabel>;

// Colour roles of the "Total" row.
enum TSolveColor : int32_t { scNormal = 0, scGood = 1, scWarning = 2, scError = 3 };

// Why a frame of unknown image scale is not solved, and where the missing value is entered.
std::string UnknownScaleText(double PixelSizeUm, double FocalLengthMm);

class TSolvePanel {
public:
    TSolvePanel(TSolveMountLink& AMount, TSolvePrompts& APrompts, TSolveJobFactory& AJobs = AstapJobFactory(),
                TSolveClock& AClock = TSolveClock::Real(), TPickerCatalog& ACatalog = SharedPickerCatalog());
    ~TSolvePanel();
    TSolvePanel(const TSolvePanel&) = delete;
    TSolvePanel& operator=(const TSolvePanel&) = delete;

    // Events of the main window (each may stay unset).
    std::function<void(const std::vector<std::string>&)> OnLog;
    std::function<bool()> OnStartCamera;
    std::function<void(double& PixelSizeUm, double& FocalLengthMm)> OnGetOptics;
    std::function<void(const TSkyObject&)> OnTargetObject;
    // Star detection for the arrow (at most MaxStars above Sigma x noise).
    std::function<std::vector<TPanelStar>(const TQXFrame&, int32_t MaxStars, double Sigma)> OnDetectStars;
    // Where the object catalogue's file goes when the ASTAP path changes.
    std::function<void(const std::string& DeepSkyCsv)> OnCatalogFile;
    // After any change of the shown state.
    std::function<void()> OnChanged;
    // The deep-sky list for the labels; GetDsoCatalogue when unset.
    std::function<TZorvDsos()> OnDsoList;
    TSolvePickerLink* Picker = nullptr;

    // ---- control values (the view shows and edits them, then calls the handlers) -------------
    std::string AstapPath;
    double FovDeg = 0, RadiusDeg = 30;
    int32_t Downsample = 0;
    double SettleSec = 2;
    bool Outline = true;
    std::string TargetRAText, TargetDecText;
    double CenterTolerance = 1;
    int32_t CenterIterations = 4;
    double PolarStep = 30;
    int32_t PolarStart = 1, PolarDirection = 0;
    bool PolarArrow = true, PolarRefraction = true, PolarManualRA = false;
    double SiteLat = 50, SiteLon = 15;

    // ---- shown texts ---------------------------------------------------------------------------
    std::string InfoText = "–", Status, PolarStatus = "–";
    std::string CenterJ2000Text = "–", CenterJNowText = "–", ScaleText = "–", RotationText = "–",
                MountOffText = "–";
    std::string AltText = "–", AzText = "–", TotalText = "–";
    TSolveColor TotalColor = scNormal;
    std::string PolarButtonCaption;

    struct TEnabled {
        bool SolveFrame = false, SolveFile = false, Abort = false, SyncMount = false;
        bool FromSolution = false, FromMount = false, GoToCenter = false;
        bool PolarStartButton = false, NextPoint = false, Refraction = false, ManualRA = false;
        bool Site = false, StartPosition = false, Direction = false;
    } Enabled;

    // ---- state ---------------------------------------------------------------------------------
    int32_t Mode = 0;  // 0 idle, 1 solve, 2 GoTo/centring, 3 polar alignment
    int32_t Phase = 0; // 0 none, 1 slewing, 2 waiting for a frame, 3 solving
    std::unique_ptr<TSolveRun> Job;
    int64_t NotBefore = 0, SlewStart = 0, PhaseStart = 0;
    TSolveResult LastSolution;
    bool HasSolution = false, SolutionFromFile = false;
    uint32_t SolveCount = 0;
    TDateTime FrameTime = 0;
    bool MountKnownAtFrame = false, TrackingAtFrame = false;
    double MountRA = 0, MountDec = 0;
    int32_t StackFactor = 1;
    std::vector<TPanelStar> Stars;
    // Centring.
    double GoalRA = NAN, GoalDec = NAN;
    int32_t Attempt = 0;
    bool Centred = false;
    // Polar alignment.
    double PolarLat = 0, PolarLon = 0;
    bool UseRefraction = false, ManualRA = false, WaitingForUser = false;
    int32_t Direction = 1, PointCount = 0, Retries = 0;
    std::array<TVec3, 3> Points{};
    std::array<TDateTime, 3> PointTimes{};
    TVec3 Axis;
    bool Adjusting = false;
    double CorrectionAz = 0, CorrectionAlt = 0;
    bool CorrectionKnown = false;
    TPolarError LastError; // the error the rows show
    bool ArrowStarSet = false;
    double ArrowStarRA = 0, ArrowStarDec = 0;
    bool ArrowShown = false;
    double ArrowTailX = 0, ArrowTailY = 0, ArrowHeadX = 0, ArrowHeadY = 0;
    // Preview annotations.
    TSkyObject TargetObject;
    bool HasTargetObject = false;

    // ---- the main window's calls ---------------------------------------------------------------
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);
    void GetSolverSettings(std::string& Path, double& Fov, double& Radius) const;
    void SetSolverSettings(const std::string& Path, double Fov, double Radius);
    std::string GetAstapPath() const;
    void GetSolveParams(TSolveParams& Params) const;
    void GetOptics(double& PixelSizeUm, double& FocalLengthMm) const;
    bool IsBusy() const { return Mode != 0; }
    bool WantsFrame() const { return Phase == 2; }
    void SolveFrame(const TQXFrame& Frame);
    void Tick();
    void SolvePreview();
    void SolveFile();
    void SolveStack(const TQXFrame& Frame, int32_t Factor);
    bool SolveStackAndWait(const TQXFrame& Frame, int32_t Factor, TSolveResult& Result);
    // True while SolveStackAndWait waits: the window must not tear the panel down then. Closing
    // calls CloseRequested, which ends the wait.
    bool IsWaiting() const { return FWaiting; }
    void CloseRequested();
    void Abort(const std::string& Reason);
    void SyncMount();
    // Centring.
    void StartGoToCenter(double RA, double Dec, bool SlewFirst);
    bool GoToObject(const std::string& Name);
    void ObjectPicked(const TSkyObject& Obj);
    void FromSolution();
    void FromMount();
    void GoToCenterClick();
    bool GetSite(double& Latitude, double& Longitude);
    // Polar alignment.
    void PolarButtonClick();
    void StartPolarAlignment();
    void NextPoint();
    bool IsPolarArrowActive() const { return Mode == 3 && Adjusting && HasSolution; }
    void SetPolarArrowStar(double X, double Y);
    bool GetPolarArrow(double& TailX, double& TailY, double& HeadX, double& HeadY) const;
    TVec3 GetPoleVector() const;
    // Annotations.
    void SetTargetObject(const TSkyObject& Obj);
    bool GetTargetOutline(int32_t Width, int32_t Height, std::vector<double>& Xs, std::vector<double>& Ys,
                          std::string& Name) const;
    bool BuildPreviewLabels(int32_t Width, int32_t Height, TPreviewLabels& Labels);
    bool NeedsResolve(int32_t Width, int32_t Height);
    void StartAutoSolve();
    // The path field changed; the browse button.
    void AstapPathChanged();
    void BrowseAstap();
    void Refresh();
    // How often BuildPreviewLabels built its labels anew (tests check the cache).
    int32_t LabelBuilds() const { return FLabelBuilds; }

    static constexpr int32_t kSlewTimeoutMs = 300000;

private:
    void Log(const std::string& Text);
    void SetStatus(const std::string& Text);
    void Finish(const std::string& Text);
    void WaitForFrame(int64_t DelayMs);
    bool AstapExists(bool Warn, const std::string& Caption);
    void HandleJob();
    void ShowResult(const TSolveResult& R);
    void CenteringStep();
    void PolarFrameStep();
    void PolarNotSolved(const std::string& Message, double Elapsed);
    void ShowPolarError(const TVec3& X, const TVec3& P, const TSolveResult& S);
    void StarArrow(const TSolveResult& S);
    void GoTo(double RA, double Dec);
    TDateTime Now() const { return FClock.NowUtc(); }
    void ToDate(double& RA, double& Dec) const;
    void ToJ2000(double& RA, double& Dec) const;
    bool Snapshot(TMountStatus& S);
    double ResolveThresholdDeg(int32_t Width, int32_t Height) const;
    std::string PointFrameText() const;

    TSolveMountLink& FMount;
    TSolvePrompts& FPrompts;
    TSolveJobFactory& FJobs;
    TSolveClock& FClock;
    TPickerCatalog& FCatalog;
    std::vector<std::string> FLogLines;
    bool FWaiting = false, FTakeAtOnce = false;
    int32_t FJobTimeoutSec = 0;
    std::string FCatalogFile;
    bool FCatalogFileSet = false;
    TPreviewLabels FLabelCache;
    bool FLabelCacheValid = false;
    uint32_t FLabelCount = 0;
    int32_t FLabelW = 0, FLabelH = 0, FLabelBuilds = 0;
};

// The polar rows' texts for an error (the view and the tests share them).
std::string PolarAltitudeText(double AltErr);
std::string PolarAzimuthText(double AzErr, double Lat);
TSolveColor PolarTotalColor(double Total);
