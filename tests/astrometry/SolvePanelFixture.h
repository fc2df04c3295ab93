// A scripted world for the astrometry panel: a fake clock, a mount with a known polar
// misalignment and pointing offset, solver runs whose results come from the true pointing, a
// camera loop, and recorded dialogs and log lines.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SolveTestSupport.h"
#include "TestSupport.h"
#include "uAstroMath.h"
#include "uDeviceWorker.h"
#include "uSolvePanel.h"

namespace solvetest {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

class FakeClock : public TSolveClock {
public:
    int64_t Ms = 1000000;
    TDateTime Base = EncodeDateTime(2026, 9, 14, 21, 0, 0);
    int64_t Tick() override { return Ms; }
    TDateTime NowUtc() override { return Base + (Ms - 1000000) / 86400000.0; }
    TDateTime NowLocal() override { return NowUtc(); }
    void Sleep(int32_t M) override { Ms += M; }
};

struct V3 {
    double x, y, z;
};
inline V3 Rot(const V3& v, const V3& k, double a) { // Rodrigues, k unit
    const double c = std::cos(a), s = std::sin(a), d = k.x * v.x + k.y * v.y + k.z * v.z;
    const V3 kx{k.y * v.z - k.z * v.y, k.z * v.x - k.x * v.z, k.x * v.y - k.y * v.x};
    return {v.x * c + kx.x * s + k.x * d * (1 - c), v.y * c + kx.y * s + k.y * d * (1 - c),
            v.z * c + kx.z * s + k.z * d * (1 - c)};
}
inline V3 AltAz(double alt, double az) {
    return {std::cos(alt * kDeg) * std::cos(az * kDeg), std::cos(alt * kDeg) * std::sin(az * kDeg),
            std::sin(alt * kDeg)};
}
inline void ToAltAz(const V3& v, double& alt, double& az) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    alt = std::asin(v.z / n) / kDeg;
    az = std::atan2(v.y, v.x) / kDeg;
    if (az < 0) az += 360;
}
inline double SaemundssonDeg(double alt) {
    return alt < -1 ? 0 : 1.02 / std::tan((alt + 10.3 / (alt + 5.11)) * kDeg) / 60;
}

// The sky model: where a mount with a tilted RA axis really points.
struct Sky {
    double Lat = 50, Lon = 15;
    double DAlt = 0, DAz = 0; // arcmin: axis altitude above the true pole, azimuth error on the sky
    bool Refraction = false;
    // Bolt turns since the start: (A, B) radians, an altitude tilt by B about the east-west axis,
    // then an azimuth turn by A about the vertical, each of the whole mount.
    std::vector<std::pair<double, double>> Turns;

    static V3 Bolt(const V3& v, double A, double B) {
        const V3 t{std::cos(B) * v.x - std::sin(B) * v.z, v.y, std::cos(B) * v.z + std::sin(B) * v.x};
        return {std::cos(A) * t.x - std::sin(A) * t.y, std::cos(A) * t.y + std::sin(A) * t.x, t.z};
    }
    V3 Mounted(const V3& v) const {
        V3 r = Tilt(v);
        for (const auto& t : Turns)
            r = Bolt(r, t.first, t.second);
        return r;
    }

    V3 Pole() const { return Lat >= 0 ? AltAz(Lat, 0) : AltAz(-Lat, 180); }
    // The tilt: first about the horizontal axis that raises the pole, then about the vertical.
    V3 Tilt(const V3& v) const {
        const V3 p = Pole();
        const V3 k{p.y, -p.x, 0}; // p x zenith
        const double n = std::hypot(k.x, k.y);
        V3 r = Rot(v, {k.x / n, k.y / n, 0}, DAlt / 60 * kDeg);
        double alt, az;
        ToAltAz(Rot(p, {k.x / n, k.y / n, 0}, DAlt / 60 * kDeg), alt, az);
        return Rot(r, {0, 0, 1}, DAz / 60 / std::cos(alt * kDeg) * kDeg);
    }
    V3 AxisVec() const { return Mounted(Pole()); }
    // The J2000 centre seen by a mount at RA (of date, its own coordinates) and Dec at time T.
    void Truth(double RA, double Dec, TDateTime T, double& RaJ, double& DecJ) const {
        double alt, az;
        EquToAltAz(RA, Dec, LocalSiderealTime(T, Lon), Lat, alt, az);
        V3 d = Mounted(AltAz(alt, az));
        ToAltAz(d, alt, az);
        if (Refraction) { // the mechanical direction is the apparent one
            double h = alt;
            for (int i = 0; i < 4; ++i)
                h = alt - SaemundssonDeg(h);
            alt = h;
        }
        AltAzToEqu(alt, az, LocalSiderealTime(T, Lon), Lat, RaJ, DecJ);
        Precess(RaJ, DecJ, JulianDate(T), J2000JD);
        RaJ = Wrap24(RaJ);
    }
    // Errors against the pole the panel aligns to (lifted by refraction when on).
    TPolarError Expected() const {
        double pa, paz, aa, aaz;
        ToAltAz(Pole(), pa, paz);
        if (Refraction) pa += SaemundssonDeg(pa);
        const V3 target = AltAz(pa, paz), ax = AxisVec();
        ToAltAz(ax, aa, aaz);
        TPolarError e;
        e.AltErr = (aa - pa) * 60;
        const double d = std::remainder(aaz - paz, 360.0);
        e.AzErr = std::cos(aa * kDeg) * d * 60;
        const double dot = target.x * ax.x + target.y * ax.y + target.z * ax.z;
        e.Total = std::acos(std::min(1.0, dot)) / kDeg * 60;
        return e;
    }
};

class FakeMount : public TSolveMountLink {
public:
    explicit FakeMount(FakeClock& C) : Clock(C) {}
    FakeClock& Clock;
    bool Connected = true, Valid = true, AltAz = false;
    TMountCaps Caps;
    double RA = 3, Dec = 30;      // its own coordinates, of date
    double OffRA = 0, OffDec = 0; // true = reported + offset, until a sync
    bool Tracking = true, Parked = false;
    int64_t SlewUntil = 0;
    double ToRA = 0, ToDec = 0;
    int64_t SlewMs = 4000;
    std::vector<std::pair<double, double>> GoTos, Syncs;
    std::vector<int32_t> Commands;
    bool NeverArrive = false;

    void Update() {
        if (SlewUntil && Clock.Ms >= SlewUntil && !NeverArrive) {
            RA = ToRA;
            Dec = ToDec;
            SlewUntil = 0;
        }
    }
    bool IsConnected() override { return Connected; }
    bool GetSnapshot(TMountStatus& S) override {
        Update();
        if (!Connected || !Valid) return false;
        S.RA = RA;
        S.Dec = Dec;
        S.Slewing = SlewUntil != 0;
        S.Tracking = Tracking;
        S.AtPark = Parked;
        return true;
    }
    TMountCaps GetCaps() override { return Connected ? Caps : TMountCaps(); }
    bool IsAltAz() override { return AltAz; }
    void QueueGoTo(double R, double D) override {
        GoTos.push_back({R, D});
        ToRA = R;
        ToDec = D;
        SlewUntil = Clock.Ms + SlewMs;
    }
    void QueueSync(double R, double D) override {
        Syncs.push_back({R, D});
        // The mount now believes it points at (R, D); its true pointing is unchanged.
        OffRA += RA - R;
        OffDec += Dec - D;
        RA = R;
        Dec = D;
    }
    void QueueCommand(int32_t K) override {
        Commands.push_back(K);
        if (K == dcStop) SlewUntil = 0;
        if (K == dcUnpark) Parked = false;
    }
    void QueueTracking(bool On) override { Tracking = On; }
};

class Prompts : public TSolvePrompts {
public:
    std::vector<std::string> Warnings;
    std::string File;
    std::string LastFilter;
    void Warning(const std::string& C, const std::string& T) override { Warnings.push_back(C + ": " + T); }
    bool ChooseFile(const std::string&, const std::string& Filter, const std::string&,
                    std::string& F) override {
        LastFilter = Filter;
        if (File.empty()) return false;
        F = File;
        return true;
    }
};

// A solution centred on (RaJ, DecJ), north up, east left, ArcsecPx, W x H.
inline TSolveResult Solution(double RaJ, double DecJ, int32_t W = 1000, int32_t H = 800, double ArcsecPx = 2,
                             double Rotation = 0) {
    TSolveResult r;
    r.Solved = true;
    r.RA = RaJ;
    r.Dec = DecJ;
    r.CrPix1 = (W + 1) / 2.0;
    r.CrPix2 = (H + 1) / 2.0;
    r.CrVal1 = RaJ * 15;
    r.CrVal2 = DecJ;
    const double s = ArcsecPx / 3600, c = std::cos(Rotation * kDeg), n = std::sin(Rotation * kDeg);
    r.Cd11 = -s * c;
    r.Cd12 = s * n;
    r.Cd21 = s * n;
    r.Cd22 = s * c;
    r.ArcsecPerPixel = ArcsecPx;
    r.Rotation = Rotation;
    r.Width = W;
    r.Height = H;
    r.Elapsed = 2.0;
    return r;
}

class ScriptRun : public TSolveRun {
public:
    ScriptRun(FakeClock& C, int64_t Until, TSolveResult R, std::vector<std::string> Out)
        : Clock(C), UntilMs(Until), Res(std::move(R)), Lines(std::move(Out)) {}
    FakeClock& Clock;
    int64_t UntilMs;
    TSolveResult Res;
    std::vector<std::string> Lines;
    bool Finished() override { return Clock.Ms >= UntilMs; }
    TSolveResult Result() override { return Res; }
    std::vector<std::string> Output() override { return Lines; }
};

class ScriptJobs : public TSolveJobFactory {
public:
    explicit ScriptJobs(FakeClock& C) : Clock(C) {}
    FakeClock& Clock;
    int64_t RunMs = 2000;
    std::function<TSolveResult(const TSolveParams&, const std::string&, int32_t, int32_t)> Next;
    std::vector<TSolveParams> Params;
    std::vector<std::string> Files;
    std::vector<std::string> Output{"line 1", "  line 2  ", "", "last line"};
    std::unique_ptr<TSolveRun> Start(const TSolveParams& P, const std::string& F, const std::string&,
                                     int32_t W, int32_t H, bool) override {
        Params.push_back(P);
        Files.push_back(F);
        TSolveResult r = Next ? Next(P, F, W, H) : TSolveResult();
        r.Width = r.Width ? r.Width : W;
        return std::make_unique<ScriptRun>(Clock, Clock.Ms + RunMs, r, Output);
    }
};

// Everything together: the panel over the fakes and a camera loop that renders the truth.
struct World {
    zorvtest::SolveTmpScope Tmp;
    FakeClock Clock;
    FakeMount Mount{Clock};
    Prompts Dialogs;
    ScriptJobs Jobs{Clock};
    std::string Astap;
    std::unique_ptr<TSolvePanel> Panel;
    std::vector<std::string> LogLines;
    Sky Model;
    bool Camera = true;
    double ManualRA = 3, ManualDec = 30; // where a hand-turned mount points (of date)
    bool Manual = false;
    double FrameRaJ = 0, FrameDecJ = 0; // truth of the last frame handed in
    int Frames = 0;

    // Factory: the solver runs (the scripted ones when null); Solver: the program they run.
    explicit World(bool WithAstap = true, TSolveJobFactory* Factory = nullptr,
                   const std::string& Solver = "") {
        Astap = Solver.empty() ? Tmp.file("astap_cli") : Solver;
        if (WithAstap && Solver.empty()) zorvtest::WriteScript(Astap, "exit 0\n");
        Mount.Caps.CanSlew = Mount.Caps.CanSync = Mount.Caps.CanSetTracking = true;
        Mount.Caps.SiteLatitude = 50;
        Mount.Caps.SiteLongitude = 15;
        Panel = std::make_unique<TSolvePanel>(Mount, Dialogs, Factory ? *Factory : Jobs, Clock);
        Panel->OnCatalogFile = [](const std::string&) {};
        Panel->AstapPath = Astap;
        Panel->OnLog = [this](const std::vector<std::string>& L) {
            for (const auto& l : L)
                LogLines.push_back(l);
        };
        Panel->OnStartCamera = [this] { return Camera; };
        // A frame needs a known image scale to be solved.
        Panel->OnGetOptics = [](double& Pix, double& Focal) { Pix = 3.76, Focal = 500; };
        Panel->OnDsoList = [] { return TZorvDsos(); };
        Jobs.Next = [this](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
            return Solution(FrameRaJ, FrameDecJ, W, H);
        };
    }
    // One camera frame at the current time, exposed for 1 s.
    void Frame(int32_t W = 1000, int32_t H = 800) {
        TQXFrame f;
        f.SetSize(W, H, 1);
        f.Exposure = 1;
        f.StartTick = Clock.Ms;
        f.DateObs = Clock.NowUtc();
        const TDateTime mid = f.DateObs + 0.5 / 86400;
        double ra = Manual ? ManualRA : Mount.RA + Mount.OffRA,
               dec = Manual ? ManualDec : Mount.Dec + Mount.OffDec;
        Model.Truth(ra, dec, mid, FrameRaJ, FrameDecJ);
        ++Frames;
        Panel->SolveFrame(f);
    }
    // Runs the timer (and the camera while wanted) in steps of Step ms until Done or MaxMs.
    void Run(const std::function<bool()>& Done, int64_t MaxMs = 3600000, int64_t Step = 250) {
        for (int64_t t = 0; t < MaxMs && !Done(); t += Step) {
            Clock.Ms += Step;
            Mount.Update();
            if (Camera && Panel->WantsFrame()) Frame();
            Panel->Tick();
        }
    }
    void RunIdle(int64_t MaxMs = 3600000) {
        Run([this] { return Panel->Mode == 0; }, MaxMs);
    }
    bool Logged(const std::string& Text) const {
        for (const auto& l : LogLines)
            if (l.find(Text) != std::string::npos) return true;
        return false;
    }
};

} // namespace solvetest
