// A scripted sequencer host: a fake clock that the test advances, a camera that exposes while it
// runs and its frame budget allows and hands each frame to the registered sinks, a filter wheel,
// focuser, mount and guider whose behaviour the test sets, capture sessions that count what they
// receive, and a record of every call and log line.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sequence/uSeqEngine.h"
#include "uAstroMath.h"

// Time stands still until a test or TScriptHost::Run changes Now, so every timeout and delay can
// be hit to the millisecond without waiting.
class TFakeClock : public TWorkerClock {
public:
    // Starts well above zero because a StartTick of 0 marks a frame without a start stamp, and so
    // that tests can also go back from the current time.
    int64_t Now = 5000000;
    int64_t Tick() override { return Now; }
};

// A session as the capture code's: it stores what it is handed; Written may be set lower to
// play a write error.
class TFakeSession : public TFrameSink {
public:
    int32_t Received = 0;
    std::vector<double> Exposures;
    std::string Problem;
    TSeqStep Step;
    std::string Target;
    // Keeps the count and the exposure but no pixels, and always reports success; lost writes are
    // played by the host's WriteShortfall instead.
    bool Consume(TQXFrame& Frame) override {
        ++Received;
        Exposures.push_back(Frame.Exposure);
        return true;
    }
};

// Operations that take time only set a flag or a target and an end time on the fake clock.
// StepWorld later compares that time with the clock and completes the action, while pulses and
// settling are compared directly in their query methods. Nothing therefore finishes unless the
// clock moves, and flags such as Slewing also need a StepWorld call.
class TScriptHost : public TSeqHost {
public:
    // The base is initialised first and gets a copy of C, so moving C into Clock afterwards is
    // fine. T0 reads Clock, which must therefore stay declared before it.
    explicit TScriptHost(std::shared_ptr<TFakeClock> C = std::make_shared<TFakeClock>())
        : TSeqHost(C), Clock(std::move(C)), T0(Clock->Now) {}

    std::shared_ptr<TFakeClock> Clock;
    // The clock reading at which NowUtc returns Utc0.
    int64_t T0;
    // 2026-01-15 20:00 UTC by default; local time = UTC + LocalOffsetH.
    TDateTime Utc0 = EncodeDateTime(2026, 1, 15, 20, 0, 0);
    double LocalOffsetH = 1;

    // Calls holds only some of the operations; pulses, centrings and guider dithers are recorded
    // in vectors of their own.
    std::vector<std::string> Logs, Calls;
    bool Ready = true;
    std::string ReadyReason = "no camera";

    // Camera.
    bool Running = false;
    // Negative means no limit, 0 starts no further exposure, and a positive value drops by one as
    // each exposure starts.
    int32_t Budget = -1;
    double Exposure = 1;
    double MinExp = 0.0001, MaxExp = 3600;
    double ReadoutMs = 2000; // per frame beyond the exposure
    // Freezes the exposure cycle while IsCameraRunning still answers true, which plays a camera
    // that stops delivering frames.
    bool CameraStuck = false;
    bool StampTicks = true;
    std::function<double(double)> LevelOf = [](double) { return 0.3; }; // frame level by exposure
    bool Exposing = false;
    int64_t ExposeStart = 0, ExposeEnd = 0;
    double ExposeLen = 0;
    std::vector<TFrameSink*> Sinks;
    int32_t FramesMade = 0;
    bool Cooler = false;
    double CameraTemp = 20;
    bool HasCoolerCap = true;

    // Sessions.
    std::vector<TFakeSession*> Open;
    int32_t SessionsMade = 0;
    std::string CreateError;
    // Applies once: FinishCaptureSession sets it back to 0.
    int32_t WriteShortfall = 0; // frames the next finished session failed to write
    std::vector<int32_t> FinishedWritten;

    // Filter wheel.
    bool Wheel = true;
    std::vector<std::string> Filters = {"L", "R", "G", "B"};
    int32_t FilterPos = 0;
    int32_t FilterTarget = 0;
    int64_t FilterArrive = 0;
    bool WheelStuck = false;

    // Focuser.
    bool Focuser = false;
    bool FocuserMoving = false;
    double FocuserTemp = NAN;
    bool AfStarts = true, AfOk = true, AfStuck = false;
    int64_t AfEnd = 0;
    bool AfRunning = false;
    int32_t AfRuns = 0;

    // Mount.
    bool Mount = false;
    double RA = 5, Dec = 20;
    double Lat = 50, Lon = 14;
    bool SiteKnown = true;
    bool Slewing = false;
    int64_t SlewEnd = 0;
    // With PierFollowsHA, StepWorld sets this at the end of a slew: 1 for an hour angle of 0 or
    // more, 2 for a negative one. It does not change while the mount merely tracks across the
    // meridian.
    int32_t Pier = 1;
    bool PierFollowsHA = true;
    bool PulseOk = true;
    double GuideRateRA = 0.004, GuideRateDec = 0.004;
    int64_t PulseEnd = 0;
    std::vector<std::pair<int32_t, int32_t>> PulsesSent;
    std::vector<std::pair<double, double>> GoTos;
    bool AltAz = false;
    bool Tracking = true;
    double PointingErrorRA = 0; // hours the mount's reported position is off after a GoTo
    std::map<std::string, std::pair<double, double>> Catalogue;

    // Centring.
    bool CenterStarts = true, CenterOk = true, CenterStuck = false;
    bool CenterRunning = false;
    int64_t CenterEnd = 0;
    std::vector<std::tuple<double, double, bool>> Centerings;

    // Guider.
    bool Guider = false;
    bool Guiding = false;
    bool SettleOk = true;
    std::string SettleError = "star lost"; // the guider's words when settling fails
    int64_t SettleEnd = 0;
    std::vector<double> GuiderDithers;
    double Scale = 1.5;

    int64_t Ms() const { return Clock->Now; }

    // -- the host operations ----------------------------------------------------------------
    void Log(const std::string& Text) override { Logs.push_back(Text); }
    bool CheckCaptureReady(std::string& Reason) override {
        if (!Ready) Reason = ReadyReason;
        return Ready;
    }
    bool IsCameraRunning() override { return Running; }
    void StartCamera() override {
        Running = true;
        Calls.push_back("StartCamera");
    }
    void SetFrameBudget(int32_t N) override { Budget = N; }
    // A running exposure keeps its length, since StepWorld copied it to ExposeLen at the start;
    // the new value counts from the next exposure.
    void ApplyExposureSettings(double E, int32_t G, int32_t O, int32_t B) override {
        Exposure = E;
        Calls.push_back("Exposure " + FormatPlain(E, 4) + " " + std::to_string(G) + " " + std::to_string(O) +
                        " " + std::to_string(B));
    }
    double ClampExposure(double S) override { return std::clamp(S, MinExp, MaxExp); }
    void AddFrameSink(TFrameSink* S) override { Sinks.push_back(S); }
    void RemoveFrameSink(TFrameSink* S) override { std::erase(Sinks, S); }
    // The caller owns the session, while Open keeps a plain pointer to it. The session must end
    // through FinishCaptureSession, or Received would follow a dangling pointer. A CreateError
    // stays in force until the test clears it.
    std::unique_ptr<TFrameSink> CreateCaptureSession(const TSeqStep& Step, const TSeqOptions& O,
                                                     std::string& Error) override {
        if (!CreateError.empty()) {
            Error = CreateError;
            return nullptr;
        }
        auto s = std::make_unique<TFakeSession>();
        s->Step = Step;
        s->Target = O.Target;
        Open.push_back(s.get());
        ++SessionsMade;
        return s;
    }
    void UpdateCaptureSession(TFrameSink& S, const TSeqStep&, const TSeqOptions& O) override {
        static_cast<TFakeSession&>(S).Target = O.Target;
    }
    // S keeps the session alive until the return, so its pointer leaves Open before the object is
    // destroyed. With 5 frames received and a shortfall of 2 the result is 3; a shortfall above
    // the count gives 0.
    int32_t FinishCaptureSession(std::unique_ptr<TFrameSink> S) override {
        auto* f = static_cast<TFakeSession*>(S.get());
        std::erase(Open, f);
        const int32_t written = std::max(f->Received - WriteShortfall, 0);
        WriteShortfall = 0;
        FinishedWritten.push_back(written);
        return written;
    }
    std::string GetCaptureSessionProblem(TFrameSink& S) override {
        return static_cast<TFakeSession&>(S).Problem;
    }
    double GetImageScale() override { return Scale; }
    bool IsFilterWheelConnected() override { return Wheel; }
    // A name match wins; otherwise the text is read as a position counted from 1. With the default
    // filters "3" gives index 2, the filter G, while "0" and "5" give -1.
    int32_t FindFilter(const std::string& Name) override {
        for (size_t i = 0; i < Filters.size(); ++i)
            if (AsciiSameText(Filters[i], Name)) return int32_t(i);
        int32_t n = 0;
        if (std::sscanf(Name.c_str(), "%d", &n) == 1 && n >= 1 && n <= int32_t(Filters.size())) return n - 1;
        return -1;
    }
    // The position reads -1 for at least 3 s, even when the wheel is asked for the filter it
    // already has.
    void SelectFilter(int32_t I) override {
        Calls.push_back("SelectFilter " + std::to_string(I));
        FilterTarget = I;
        FilterPos = -1;
        FilterArrive = Ms() + 3000;
    }
    int32_t GetFilterPosition() override { return Wheel ? FilterPos : -1; }
    bool IsFocuserConnected() override { return Focuser; }
    bool IsFocuserMoving() override { return FocuserMoving; }
    double GetFocuserTemperature() override { return FocuserTemp; }
    // A refused start still appears in Calls, but AfRuns counts only the runs that began.
    bool StartAutofocus() override {
        Calls.push_back("StartAutofocus");
        if (!AfStarts) return false;
        AfRunning = true;
        AfEnd = Ms() + 60000;
        ++AfRuns;
        return true;
    }
    bool IsAutofocusRunning() override { return AfRunning; }
    // Returns the scripted outcome at any time, also during a run, so it means something only once
    // IsAutofocusRunning is false.
    bool AutofocusSucceeded() override { return AfOk; }
    bool IsMountConnected() override { return Mount; }
    bool GetMountPosition(double& ra, double& dec) override {
        ra = RA;
        dec = Dec;
        return Mount;
    }
    bool IsMountSlewing() override { return Slewing; }
    // The reported position jumps to the target at once; only the Slewing flag lasts 20 s. The
    // request is recorded even without a mount, when the call returns false.
    bool MountGoTo(double ra, double dec) override {
        GoTos.push_back({ra, dec});
        Calls.push_back("GoTo");
        RA = Wrap24(ra + PointingErrorRA);
        Dec = dec;
        Slewing = true;
        SlewEnd = Ms() + 20000;
        return Mount;
    }
    bool CanPulseGuide() override { return PulseOk; }
    // A test plays a mount that does not report its rates by setting either one to NaN.
    bool GetGuideRates(double& r, double& d) override {
        r = GuideRateRA;
        d = GuideRateDec;
        return !std::isnan(r) && !std::isnan(d);
    }
    // A new pulse replaces the end time of the one before instead of adding to it, and RA and Dec
    // do not move.
    bool PulseGuide(int32_t Dir, int32_t Ms_) override {
        PulsesSent.push_back({Dir, Ms_});
        PulseEnd = Ms() + Ms_;
        return true;
    }
    bool IsPulseGuiding() override { return Ms() < PulseEnd; }
    // The name must match the catalogue key exactly; on a miss ra and dec are left as they were.
    bool ResolveTarget(const std::string& Name, double& ra, double& dec) override {
        const auto it = Catalogue.find(Name);
        if (it == Catalogue.end()) return false;
        ra = it->second.first;
        dec = it->second.second;
        return true;
    }
    // The request is recorded before a refusal, so tests can count failed attempts too. Slewing is
    // not set, even when Slew is true.
    bool StartCentering(double ra, double dec, bool Slew) override {
        Centerings.push_back({ra, dec, Slew});
        if (!CenterStarts) return false;
        CenterRunning = true;
        CenterEnd = Ms() + 30000;
        // A mount that does not sync: the centring moves it onto the sky position, while its own
        // position stays off by the pointing error.
        RA = Wrap24(ra + PointingErrorRA);
        Dec = dec;
        return true;
    }
    bool IsCenteringRunning() override { return CenterRunning; }
    bool CenteringSucceeded() override { return CenterOk; }
    // Clearing Slewing here skips the pier side update that StepWorld makes when a slew ends, and
    // the position stays at the target. Guiding, the filter wheel and the exposure go on.
    void AbortDeviceActions() override {
        Calls.push_back("AbortDeviceActions");
        CenterRunning = AfRunning = Slewing = false;
    }
    // Dates count in days, hence the 86400000 ms: 5400000 ms after T0 adds 0.0625 day, which turns
    // 20:00 into 21:30.
    TDateTime NowUtc() override { return Utc0 + double(Ms() - T0) / 86400000.0; }
    TDateTime NowLocal() override { return NowUtc() + LocalOffsetH / 24.0; }
    bool GetSite(double& la, double& lo) override {
        la = Lat;
        lo = Lon;
        return Mount && SiteKnown;
    }
    // RA stays fixed between moves, so the hour angle grows as the clock advances, whatever
    // Tracking says.
    double HourAngleNow() { return HourAngle(RA, LocalSiderealTime(NowUtc(), Lon)); }
    bool GetHourAngle(double& ha) override {
        if (!Mount) return false;
        ha = HourAngleNow();
        return true;
    }
    void ParkMount() override { Calls.push_back("ParkMount"); }
    void StartTracking() override {
        Tracking = true;
        Calls.push_back("StartTracking");
    }
    void StopTracking() override {
        Tracking = false;
        Calls.push_back("StopTracking");
    }
    bool IsGuiderConnected() override { return Guider; }
    bool IsGuiding() override { return Guiding; }
    // Without a guider the base host answers, so the engine gets its real refusal and error text.
    bool StartGuiding(std::string& Error) override {
        if (!Guider) return TSeqHost::StartGuiding(Error);
        Guiding = true;
        SettleEnd = Ms() + 10000;
        return true;
    }
    void StopGuiding() override {
        Guiding = false;
        Calls.push_back("StopGuiding");
    }
    // Only the pixel amount is recorded. Each dither starts a new settling time of 10 s.
    bool Dither(double Px, double Arcsec, std::string& Error) override {
        if (!Guider) return TSeqHost::Dither(Px, Arcsec, Error);
        GuiderDithers.push_back(Px);
        SettleEnd = Ms() + 10000;
        return true;
    }
    bool IsGuiderSettling() override { return Ms() < SettleEnd; }
    // The outcome is scripted and does not wait for the settling to end; success clears Error.
    bool GetSettleResult(std::string& Error) override {
        Error = SettleOk ? "" : SettleError;
        return SettleOk;
    }
    int32_t GetPierSide() override {
        if (!Mount) return 0;
        return Pier;
    }
    bool IsAltAzMount() override { return AltAz; }
    bool HasCooler() override { return HasCoolerCap; }
    // CameraTemp does not follow the set temperature; the test has to move it to play cooling or
    // warming.
    void SetCooler(bool On, double T) override {
        Cooler = On;
        Calls.push_back(std::string("SetCooler ") + (On ? "on " : "off ") + FormatPlain(T, 1));
    }
    double GetCameraTemperature() override { return CameraTemp; }

    // -- the simulated world ----------------------------------------------------------------

    // Delivers a frame of the given exposure to the sinks as the camera worker would.
    void Deliver(double E, int64_t StartTick) {
        TQXFrame f;
        f.Width = 8;
        f.Height = 8;
        f.Channels = 1;
        f.MaxADU = 65535;
        f.Exposure = E;
        f.StartTick = StampTicks ? StartTick : 0;
        const double level = std::clamp(LevelOf(E), 0.0, 1.0);
        // The 64 samples are the 8 x 8 pixels. The clamp above keeps the product within 16 bits; a
        // level of 0.5 gives 32767.5, which rounds to 32768.
        f.Data.assign(64, uint16_t(std::lround(level * 65535)));
        ++FramesMade;
        // Runs backwards by index so that a sink may remove itself within Consume: only entries
        // already visited shift down, and no iterator is left invalid.
        for (size_t i = Sinks.size(); i-- > 0;)
            Sinks[i]->Consume(f);
    }

    void StepWorld() {
        const int64_t now = Ms();
        if (Running && !CameraStuck) {
            // The finished frame is delivered before the next exposure is considered, so a budget
            // or exposure that a sink changes in Consume already counts for that one, and
            // exposures follow each other within the same step.
            if (Exposing && now >= ExposeEnd) {
                Exposing = false;
                Deliver(ExposeLen, ExposeStart);
            }
            // As the camera worker: an exposure takes its frame from the budget when it starts.
            if (!Exposing && Budget != 0) {
                if (Budget > 0) --Budget;
                Exposing = true;
                ExposeStart = now;
                ExposeLen = Exposure;
                // An exposure of 1 s with the default 2000 ms ends 3000 ms after its start, which
                // is 120 ticks of Run.
                ExposeEnd = now + int64_t(std::llround(Exposure * 1000 + ReadoutMs));
            }
        }
        if (FilterPos < 0 && !WheelStuck && now >= FilterArrive) FilterPos = FilterTarget;
        if (Slewing && now >= SlewEnd) {
            Slewing = false;
            if (PierFollowsHA) Pier = HourAngleNow() >= 0 ? 1 : 2;
        }
        if (AfRunning && !AfStuck && now >= AfEnd) AfRunning = false;
        if (CenterRunning && !CenterStuck && now >= CenterEnd) CenterRunning = false;
    }

    // Advances the clock in 25 ms ticks, moving the world and ticking the engine.
    void Run(TSeqEngine& E, int64_t Ms_, const std::function<bool()>& Until = nullptr) {
        const int64_t end = Ms() + Ms_;
        // Whole ticks only: 30 ms takes two ticks and ends 50 ms later, and 0 does nothing. The
        // world moves before the engine ticks, so the engine sees the state that belongs to the
        // new time; Until is checked after that.
        while (Ms() < end) {
            Clock->Now += 25;
            StepWorld();
            E.Tick();
            if (Until && Until()) return;
        }
    }

    // Needs the whole line to match, while LoggedPart finds a fragment.
    bool Logged(const std::string& Text) const {
        return std::find(Logs.begin(), Logs.end(), Text) != Logs.end();
    }
    bool LoggedPart(const std::string& Part) const {
        return std::any_of(Logs.begin(), Logs.end(),
                           [&](const std::string& l) { return l.find(Part) != l.npos; });
    }
    // Counts open sessions only; a finished one drops out of the sum and leaves its written count
    // in FinishedWritten.
    int32_t Received() const {
        int32_t n = 0;
        for (auto* s : Open)
            n += s->Received;
        return n;
    }
};
