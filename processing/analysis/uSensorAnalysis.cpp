/*
 * Measures a camera's conversion gain (e⁻/ADU), read noise, full well and dynamic range from pairs
 * of frames. Each pair gives a mean and a noise variance; the slope of variance against signal
 * over several light levels is the inverse of e⁻/ADU. A state machine runs the session: Start
 * waits for the user, Continue arms the first frame, and repeated Tick calls take frames from the
 * sink, judge them and arm the next. Dark pairs for the whole gain list come first, then, gain by
 * gain, exposure search, curve and saturation pair. Frames are handed over through the sink's
 * one-frame slot, guarded by a mutex.
 */
#include "analysis/uSensorAnalysis.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "uTranslate.h"

namespace {

// A number with a fixed count of decimals and '.' whatever the locale.
std::string Fixed(double Value, int Decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, Decimals);
    return std::string(buf, r.ptr);
}

// Differing sizes and multi-channel frames both give false, since the pixel-by-pixel difference
// needs matching single-channel rows.
bool SameShape(const TQXFrame& A, const TQXFrame& B) {
    return A.Width == B.Width && A.Height == B.Height && A.Channels == 1 && B.Channels == 1;
}

} // namespace

namespace capture {

// A null clock falls back to the real one, so TickMs has a clock to ask either way.
TSensorHost::TSensorHost(std::shared_ptr<TWorkerClock> Clock)
    : FClock(Clock ? std::move(Clock) : TWorkerClock::Real()) {}

int64_t TSensorHost::TickMs() {
    return FClock->Tick();
}

// Arming also drops a frame nobody fetched, so a later TakeFrame cannot return one from an earlier
// request.
void TSensorSink::Arm(int64_t MinTick) {
    std::lock_guard<std::mutex> lock(FLock);
    FMinTick = MinTick;
    FHasFrame = false;
    FArmed = true;
}

void TSensorSink::Disarm() {
    std::lock_guard<std::mutex> lock(FLock);
    FArmed = false;
    FHasFrame = false;
}

// Empties the slot on success; when nothing has arrived, Target stays untouched and the caller can
// simply ask again.
bool TSensorSink::TakeFrame(TQXFrame& Target) {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FHasFrame) return false;
    Target.Assign(FFrame);
    FHasFrame = false;
    return true;
}

bool TSensorSink::Consume(TQXFrame& Frame) {
    std::lock_guard<std::mutex> lock(FLock);
    // A frame begun before the arming tick may still carry the previous exposure or gain, so it is
    // passed over. StartTick 0 cannot be compared and is accepted.
    if (FArmed && (Frame.StartTick == 0 || Frame.StartTick >= FMinTick)) {
        FFrame.Assign(Frame);
        // One arming takes one frame; without this a following frame would overwrite the slot
        // before it is read.
        FArmed = false;
        FHasFrame = true;
    }
    return true;
}

// Subtracting two equally exposed frames cancels the fixed pixel pattern and leaves noise with
// twice the variance of a single frame, hence the final halving. Differences of +2 and -2 give 8 /
// 2 - 0 = 4, halved to a variance of 2. Mismatched or empty frames return the default statistics.
// Passing one frame twice is allowed and yields its mean with zero variance.
TSensorPairStats PairStats(const TQXFrame& A, const TQXFrame& B) {
    TSensorPairStats s;
    if (!SameShape(A, B) || A.Width < 1 || A.Height < 1) return s;
    const int32_t w = A.Width, h = A.Height;
    // The central half of each side, at most 1024 pixels long: width 6000 gives columns 1500 to
    // 2523, width 1000 gives 250 to 749.
    int32_t x0 = w / 4, x1 = std::min(w - w / 4, w / 4 + 1024);
    int32_t y0 = h / 4, y1 = std::min(h - h / 4, h / 4 + 1024);
    int32_t step = 1;
    // On a Bayer frame, steps of 2 from an even row stay on one site of the 2x2 pattern, so levels
    // of different filter colours do not mix. The phase decides between even and odd columns.
    if (A.IsBayer()) {
        step = 2;
        x0 &= ~1;
        y0 &= ~1;
        if (((A.BayerPhaseX() + A.BayerPhaseY()) & 1) == 0) ++x0;
    }
    const int32_t sat = int32_t(std::lround(A.MaxADU * 0.99));
    int64_t n = 0, nSat = 0;
    // Whole-number sums are exact in 64 bits, so the result is independent of the order.
    int64_t sa = 0, sb = 0, sd = 0, sd2 = 0;
    for (int32_t y = y0; y < y1; y += step) {
        const uint16_t* ra = A.Row(y);
        const uint16_t* rb = B.Row(y);
        for (int32_t x = x0; x < x1; x += step) {
            const int64_t a = ra[x], b = rb[x];
            // A position counts once even if both frames are saturated there, which keeps the
            // fraction within 0 to 1.
            if (a >= sat || b >= sat) ++nSat;
            sa += a;
            sb += b;
            const int64_t d = a - b;
            sd += d;
            sd2 += d * d;
            ++n;
        }
    }
    if (n > 1) {
        const double dn = double(n);
        s.Mean = double(sa + sb) / (2 * dn);
        const double md = double(sd) / dn;
        // Taking off the squared mean difference removes a uniform brightness change between the
        // two frames, which is not pixel noise.
        s.Variance = (double(sd2) / dn - md * md) / 2;
        s.SaturatedFraction = double(nSat) / dn;
    }
    return s;
}

// Least-squares line through the origin, variance = k * signal, with EPerAdu = 1 / k. Signals 100,
// 200, 300 with variances 50, 100, 150 give k = 70000 / 140000 = 0.5, so 2 e⁻/ADU and R2 = 1.
// Points must be in order of rising exposure, because the cut below works by index. On failure
// both outputs are 0.
bool FitPtc(const std::vector<TPtcPoint>& Points, double& EPerAdu, double& R2) {
    EPerAdu = 0;
    R2 = 0;
    const int32_t count = int32_t(Points.size());
    if (count < 3) return false;
    int32_t m = 0;
    for (int32_t i = 1; i < count; ++i)
        if (Points[size_t(i)].Variance > Points[size_t(m)].Variance) m = i;
    // Variance falls once pixels begin to clip. If the peak is not the last point, the peak itself
    // is dropped too as possibly affected: with 8 points and the peak at index 5, indexes 0 to 4
    // are fitted.
    if (m != count - 1) --m;
    if (m + 1 < 3) return false;
    double sxy = 0, sxx = 0, sy = 0, syy = 0;
    for (int32_t i = 0; i <= m; ++i) {
        const double x = Points[size_t(i)].Signal, y = Points[size_t(i)].Variance;
        sxy += x * y;
        sxx += x * x;
        sy += y;
        syy += y * y;
    }
    // Also rejects a negative slope, for which 1 / k would have no physical meaning.
    if (sxx <= 0 || sxy <= 0) return false;
    const double k = sxy / sxx;
    EPerAdu = 1 / k;
    const double n = m + 1, mean = sy / n;
    double res = 0;
    for (int32_t i = 0; i <= m; ++i) {
        const double e = Points[size_t(i)].Variance - k * Points[size_t(i)].Signal;
        res += e * e;
    }
    const double den = syy - n * mean * mean;
    // With equal variances there is no spread to explain, so R2 stays 0 instead of dividing by
    // zero.
    if (den > 0) R2 = 1 - res / den;
    return true;
}

// Offset, read noise and saturation in ADU must be set before the call. With 2 e⁻/ADU, read noise
// 1.5, offset 500 and saturation 15500, this gives 3 e⁻, a full well of 30000 e⁻ and log2(10000),
// about 13.3 EV. A message already present is kept on failure.
void FinishResult(TSensorResult& R) {
    if (!FitPtc(R.Points, R.EPerAdu, R.R2)) {
        R.Valid = false;
        if (R.Message.empty()) R.Message = Translate("too few usable curve points");
        return;
    }
    R.ReadNoiseE = R.ReadNoiseAdu * R.EPerAdu;
    R.FullWellE = (R.SaturationAdu - R.OffsetAdu) * R.EPerAdu;
    if (R.ReadNoiseE > 0 && R.FullWellE > 0) R.DynamicRangeEv = std::log2(R.FullWellE / R.ReadNoiseE);
    R.Valid = true;
}

std::string BuildSensorCsv(const TSensorResults& Results) {
    std::string out = "gain;e_per_adu;read_noise_e;read_noise_adu;full_well_e;dynamic_range_ev;offset_adu;"
                      "saturation_adu;r2\r\n";
    for (const TSensorResult& r : Results) {
        out += std::to_string(r.Gain);
        if (r.Valid) {
            // The order must match both the header and the decimals table.
            const double values[8] = {r.EPerAdu,        r.ReadNoiseE, r.ReadNoiseAdu,  r.FullWellE,
                                      r.DynamicRangeEv, r.OffsetAdu,  r.SaturationAdu, r.R2};
            static constexpr int decimals[8] = {4, 3, 3, 0, 2, 1, 1, 4};
            for (int i = 0; i < 8; ++i)
                out += ";" + Fixed(values[i], decimals[i]);
        } else {
            // Eight empty fields keep the row as wide as the header.
            out += ";;;;;;;;";
        }
        out += "\r\n";
    }
    return out;
}

TSensorEngine::TSensorEngine(TSensorHost& Host) : FHost(Host) {}

// The host holds a pointer to FSink while a run is active, so it must be withdrawn before the
// member goes; the host has to outlive the engine.
TSensorEngine::~TSensorEngine() {
    if (IsRunning()) Stop();
}

bool TSensorEngine::Start(const TGainList& AGains, std::string& Reason) {
    Reason.clear();
    if (IsRunning()) {
        Reason = Translate("Analysis is already running.");
        return false;
    }
    if (!FHost.CanStart(Reason)) return false;
    // Without a list the analysis measures the camera's own gain, named in its texts as it is.
    double exposure = 0;
    // Stays -1 when the host cannot name a gain, and -1 then goes into the list as the single
    // entry.
    int32_t cameraGain = -1;
    const bool known = FHost.CurrentExposureGain(exposure, cameraGain) && cameraGain >= 0;
    FGains = !AGains.empty() ? AGains : known ? TGainList{cameraGain} : TGainList{-1};
    FResults.assign(FGains.size(), TSensorResult{});
    for (size_t i = 0; i < FGains.size(); ++i)
        FResults[i].Gain = FGains[i];
    FGainIndex = 0;
    FDarkDone = false;
    FPauseReason.clear();
    FFramesDone = 0;
    // Two dark frames, 8 levels of two and two for saturation make 20; the other 3 are an
    // allowance for the search, whose length varies, so the total is an estimate.
    FFramesTotal = int32_t(FGains.size()) * 23;
    FPhase = 0;
    // Must be read before the first ArmFrame changes the camera; Release puts these values back.
    FHaveSaved = FHost.CurrentExposureGain(FSavedExposure, FSavedGain);
    FHost.AddSink(&FSink);
    FHost.SetFrameBudget(0);
    if (!FHost.IsCameraRunning()) FHost.StartCamera();
    FPrompt = FMessage = Translate("Cover the telescope (cap), the frames must be completely dark.");
    FState = sWaitUser;
    return true;
}

// After a prompt, FDarkDone selects the dark or the light part; after a pause, the interrupted
// phase starts again from its beginning.
void TSensorEngine::Continue() {
    if (FState != sWaitUser && FState != sPaused) return;
    const int32_t from = FState;
    if (from == sWaitUser)
        FPrompt.clear();
    else
        FPauseReason.clear();
    FState = sRunning;
    FHost.SetFrameBudget(0);
    if (!FHost.IsCameraRunning()) FHost.StartCamera();
    if (from == sWaitUser)
        StartPhase(FDarkDone ? 2 : 1);
    else
        StartPhase(FPhase);
}

std::string TSensorEngine::LevelText() const {
    return fmt::sprintf(Translate("Light: gain %d, level %.0f %%"), CurrentGain(),
                        SensorLevels[FLevelIndex] * 100);
}

void TSensorEngine::StartPhase(int32_t P) {
    FPhase = P;
    // Forgets a half-finished pair, so frames of different phases or exposures are never
    // subtracted.
    FHaveFirst = false;
    switch (P) {
    case 1:
        FMessage = fmt::sprintf(Translate("Dark: gain %d"), CurrentGain());
        FExposure = FHost.ClampExposure(0);
        break;
    case 2:
        FSearchSteps = 0;
        FPrevExposure = FPrevSignal = FLinExposure = FLinSignal = FKnee = 0;
        FMessage = fmt::sprintf(Translate("Light: gain %d – searching for exposure"), CurrentGain());
        // The previous gain's base exposure is a good first guess; the first light search has none
        // and begins at 0.01 s.
        FExposure = FBaseExposure > 0 ? FHost.ClampExposure(FBaseExposure * 0.5) : FHost.ClampExposure(0.01);
        break;
    case 3:
        FLevelIndex = 0;
        // FBaseExposure reaches half the knee, hence the factor 2: level 0.5 gives exactly
        // FBaseExposure.
        FExposure = FHost.ClampExposure(FBaseExposure * SensorLevels[0] * 2);
        FMessage = LevelText();
        break;
    default:
        // Four times the half-knee exposure aims at twice the knee, well into saturation.
        FExposure = FHost.ClampExposure(FBaseExposure * 4);
        FMessage = fmt::sprintf(Translate("Light: gain %d – saturation"), CurrentGain());
        break;
    }
    ArmFrame(FExposure);
}

// The order matters: settings first, then the tick that separates old frames from new, then the
// sink, and only then the budget for one frame, so that it cannot arrive before the sink is armed.
// The deadline is in milliseconds: 2 s of exposure allows 122000 ms.
void TSensorEngine::ArmFrame(double E) {
    FHost.SetExposureGain(E, CurrentGain());
    const int64_t t = FHost.TickMs();
    FSink.Arm(t);
    FHost.SetFrameBudget(1);
    FDeadline = t + std::llround(E * 1000) + 120000;
    FWaiting = true;
}

void TSensorEngine::Tick() {
    if (FState != sRunning || !FWaiting) return;
    // The slot is checked before the camera state and the deadline, so a frame that did arrive
    // still counts if the camera has just stopped.
    if (FSink.TakeFrame(FFrameA)) {
        FWaiting = false;
        FHost.SetFrameBudget(0);
        if (FFrameA.Channels == 1)
            OnFrame();
        else
            Pause(Translate("the analysis needs raw frames (the camera delivers RGB)"));
    } else if (FHost.IsCameraRunning()) {
        if (FHost.TickMs() > FDeadline) Pause(Translate("camera did not deliver a frame"));
    } else {
        Pause(Translate("camera live view was stopped"));
    }
}

// The sink stays registered and phase and results are kept, which lets Continue go on; the saved
// camera settings are restored only in Release.
void TSensorEngine::Pause(const std::string& Reason) {
    FPauseReason = Reason;
    FSink.Disarm();
    FWaiting = false;
    FHost.SetFrameBudget(-1);
    FState = sPaused;
    FMessage = Translate("Paused: ") + Reason;
    FHost.Log(Translate("Sensor analysis: ") + Reason);
}

void TSensorEngine::OnFrame() {
    ++FFramesDone;
    if (FPhase == 2) {
        OnSearchFrame();
        return;
    }
    if (!FHaveFirst) {
        // FFrameB keeps the first of the pair, since the next TakeFrame overwrites FFrameA. The
        // second is taken at the same exposure.
        FFrameB.Assign(FFrameA);
        FHaveFirst = true;
        ArmFrame(FExposure);
        return;
    }
    ProcessPair();
}

// Lengthens the exposure until the signal stops growing (the knee), then scales a point from the
// linear part to half the knee. With full range and knee at 60000 ADU and 10000 ADU at 0.01 s,
// doubling reaches 60000 at 0.08 s; the base becomes 0.5 * 60000 / (10000 / 0.01) = 0.03 s.
void TSensorEngine::OnSearchFrame() {
    TSensorResult& r = FResults[size_t(FGainIndex)];
    const TSensorPairStats st = PairStats(FFrameA, FFrameA);
    const double range = std::max(double(float(FFrameA.MaxADU - r.OffsetAdu)), 1.0);
    const double signal = st.Mean - r.OffsetAdu;
    if (++FSearchSteps >= 24) {
        Pause(fmt::sprintf(Translate("level %.0f %% – exposure cannot be found (check the illumination)"),
                           signal / range * 100));
        return;
    }
    double next;
    if (signal < 0.02 * range) {
        next = FExposure * 8;
        // A clamped value hardly above the current exposure means the upper limit is reached, and
        // repeating it would gain nothing.
        if (FHost.ClampExposure(next) <= FExposure * 1.001) {
            Pause(Translate("illumination is too weak even at the longest exposure"));
            return;
        }
    } else {
        // Keeps the weakest usable signal, the one least likely to be clipped; the 0.9 stops small
        // fluctuations from replacing it.
        if (FLinSignal == 0 || signal < 0.9 * FLinSignal) {
            FLinSignal = signal;
            FLinExposure = FExposure;
        }
        // At least 1.5 times the exposure but under 1.2 times the signal means the response has
        // flattened, which can happen below the top of the ADU range.
        if (FPrevSignal > 0 && FExposure >= 1.5 * FPrevExposure && signal < 1.2 * FPrevSignal)
            FKnee = std::max(FPrevSignal, signal);
        else if (signal >= 0.97 * range)
            FKnee = std::max(FKnee, signal);
        if (FKnee > 0) {
            // A reference point above 60 % of the knee may already bend, so the search steps down
            // for a lower one and keeps the knee found.
            if (FLinSignal <= 0.6 * FKnee) {
                FBaseExposure = 0.5 * FKnee / (FLinSignal / FLinExposure);
                StartPhase(3);
                return;
            }
            // Step down from the shorter of the linear point and this exposure: a panel that
            // still saturates below the linear point would otherwise retry one exposure until
            // the step limit, never reaching the shortest exposure.
            const double from = std::min(FLinExposure, FExposure);
            next = from * 0.125;
            if (FHost.ClampExposure(next) >= 0.999 * from) {
                Pause(Translate("illumination is too strong even at the shortest exposure"));
                return;
            }
        } else {
            next = FExposure * 2;
            if (FHost.ClampExposure(next) <= FExposure * 1.001) {
                Pause(Translate("illumination is too weak for saturation even at the longest exposure"));
                return;
            }
        }
    }
    FPrevExposure = FExposure;
    FPrevSignal = signal;
    // The clamped value is stored, so later ratios use the exposure actually requested.
    FExposure = FHost.ClampExposure(next);
    ArmFrame(FExposure);
}

void TSensorEngine::ProcessPair() {
    FHaveFirst = false;
    // A changed region of interest or binning between the two frames gives no statistics; taking
    // its zeros as offset, noise or a curve point would spoil the result silently.
    if (!SameShape(FFrameA, FFrameB)) {
        Pause(Translate("the frame size changed"));
        return;
    }
    const TSensorPairStats st = PairStats(FFrameA, FFrameB);
    TSensorResult& r = FResults[size_t(FGainIndex)];
    const int32_t gain = CurrentGain();
    if (FPhase == 1) {
        r.OffsetAdu = st.Mean;
        r.DarkMeasured = true;
        // Rounding can leave a variance just below zero, whose square root would be NaN.
        r.ReadNoiseAdu = std::sqrt(std::max(st.Variance, 0.0));
        FHost.Log(fmt::sprintf(Translate("Analysis: gain %d – offset %.1f ADU, read noise %.2f ADU"), gain,
                               r.OffsetAdu, r.ReadNoiseAdu));
        // Darks for the remaining gains follow at once, so the telescope is covered only once.
        if (FGainIndex + 1 < int32_t(FGains.size())) {
            ++FGainIndex;
            StartPhase(1);
            return;
        }
        FGainIndex = 0;
        FDarkDone = true;
        // No base exposure exists yet for the light part, so the search starts from its default.
        FBaseExposure = 0;
        FSink.Disarm();
        FWaiting = false;
        FHost.SetFrameBudget(0);
        FPrompt = FMessage =
            Translate("Uncover the telescope and illuminate it evenly and steadily (flat panel).");
        FState = sWaitUser;
        return;
    }
    if (FPhase == 3) {
        // Clipped pixels lower the variance, so a level with 0.1 % or more of them is left out.
        // Removing offset and read noise makes the curve pass through the origin, as FitPtc
        // assumes.
        if (st.SaturatedFraction < 0.001)
            r.Points.push_back({st.Mean - r.OffsetAdu, st.Variance - r.ReadNoiseAdu * r.ReadNoiseAdu});
        if (++FLevelIndex >= 8) {
            StartPhase(4);
            return;
        }
        FExposure = FHost.ClampExposure(FBaseExposure * SensorLevels[FLevelIndex] * 2);
        FMessage = LevelText();
        ArmFrame(FExposure);
        return;
    }
    // Saturation pair. A dimming or flickering light, or a false knee, leaves it short of
    // saturation; its mean would then pass for a full well that is too small.
    if (st.SaturatedFraction < 0.5 && st.Mean - r.OffsetAdu < 0.95 * FKnee) {
        Pause(Translate("saturation was not reached (check the illumination)"));
        return;
    }
    // Still includes the offset, which FinishResult subtracts for the full well.
    r.SaturationAdu = st.Mean;
    FinishResult(r);
    if (r.Valid)
        FHost.Log(fmt::sprintf(
            Translate("Analysis: gain %d – %.3f e⁻/ADU, read noise %.2f e⁻, full well %.0f e⁻, DR %.1f EV"),
            gain, r.EPerAdu, r.ReadNoiseE, r.FullWellE, r.DynamicRangeEv));
    else
        FHost.Log(fmt::sprintf(Translate("Analysis: gain %d – %s"), gain, r.Message.c_str()));
    if (FGainIndex + 1 < int32_t(FGains.size())) {
        ++FGainIndex;
        StartPhase(2);
    } else {
        Finish();
    }
}

// Shared by Finish and Stop. Disarms and unregisters the sink before restoring the user's exposure
// and gain, and clears FHaveSaved so they are restored once per run.
void TSensorEngine::Release() {
    FSink.Disarm();
    FHost.SetFrameBudget(-1);
    FHost.RemoveSink(&FSink);
    if (FHaveSaved) FHost.SetExposureGain(FSavedExposure, FSavedGain);
    FHaveSaved = false;
}

void TSensorEngine::Finish() {
    Release();
    FState = sFinished;
    FPhase = 0;
    FMessage = Translate("Analysis finished.");
    FHost.Log(FMessage);
}

void TSensorEngine::Stop() {
    if (!IsRunning()) return;
    Release();
    FState = sIdle;
    FPhase = 0;
    FPrompt.clear();
    FMessage = Translate("Analysis stopped.");
    FHost.Log(FMessage);
}

} // namespace capture
