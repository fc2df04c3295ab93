/*
 * Simulates a camera: exposure and cooler state follow a tick counter, and each frame is rendered
 * as electrons before it becomes 16-bit samples. Connect comes first, since it fixes the sensor
 * size, seeds the generator and builds the fallback stars and the noise table. StartExposure,
 * polling and DownloadFrame follow; the download hands one TSimFramePlan through PlanFrame,
 * BuildStarList, RenderElectrons and ApplySensor. Plan.SkyMode, decided in PlanFrame, chooses
 * between catalogue stars with a sky and sensor model and random stars with simple noise. Clock
 * and random numbers come from FSeam, and the long stretches run between the owner's work hooks.
 */
#include "RidAroSimCamera.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

#include <fmt/printf.h>

#include "RidAroSimState.h"
#include "sim/uSimCamera.h"
#include "uAstroMath.h"
#include "uGainModel.h"
#include "uObjectCatalog.h"
#include "uParallel.h"
#include "uTranslate.h"

namespace ridaro {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kMoffatBeta = 4.765;
// 2 * sqrt(2 * ln 2): the full width at half maximum of a Gaussian, in units of its sigma.
constexpr double kFwhmPerSigma = 2.3548;
constexpr double kFallbackSky = 20.0; // electrons per second and physical pixel

// The process-wide generator: splitmix64, every draw under one lock.
struct TProcessRandom {
    std::mutex Lock;
    uint64_t State = 12345;

    // The top 53 bits, as many as a double holds exactly, are divided by 2^53, so the result lies
    // in [0, 1). The caller must hold Lock.
    double Next() {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return double(z >> 11) * (1.0 / 9007199254740992.0);
    }
};

// One state serves the whole process: a seed set through one camera's system seam restarts the
// sequence for the others as well.
TProcessRandom& ProcessRandom() {
    static TProcessRandom r;
    return r;
}

// Brings an angle to within half a turn of zero: 6.2 becomes 6.2 - 6.2832, about -0.083.
double WrapPi(double A) {
    return A - std::round(A / (2 * kPi)) * 2 * kPi;
}

// Brackets one long stretch of a render with the owner's hooks; the destructor hands the
// owner's lock back on every way out.
class TWorkScope {
public:
    // Scopes must not be nested: BeginWork ignores a second start, but the inner destructor would
    // already end the stretch for the outer scope.
    explicit TWorkScope(TSimCamera& Camera) : FCamera(Camera) { FCamera.BeginWork(); }
    ~TWorkScope() {
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the process.
        try {
            FCamera.EndWork();
        } catch (...) {
            // The owner's hook failing leaves nothing more to hand back.
        }
    }
    TWorkScope(const TWorkScope&) = delete;
    TWorkScope& operator=(const TWorkScope&) = delete;

private:
    TSimCamera& FCamera;
};

[[noreturn]] void RaiseOutOfMemory(int32_t W, int32_t H) {
    throw ECameraError(fmt::sprintf(Translate("Not enough memory for a frame of %d x %d pixels"), W, H));
}

} // namespace

uint64_t TSimCameraSeam::Tick() {
    return uint64_t(TickCount64());
}

TDateTime TSimCameraSeam::NowUtc() {
    return NowUTC();
}

void TSimCameraSeam::Seed(uint64_t Value) {
    TProcessRandom& r = ProcessRandom();
    std::lock_guard<std::mutex> hold(r.Lock);
    r.State = Value;
}

double TSimCameraSeam::Uniform() {
    TProcessRandom& r = ProcessRandom();
    std::lock_guard<std::mutex> hold(r.Lock);
    return r.Next();
}

// Box-Muller transform, cosine half. Both draws are taken under one lock so that no other thread
// gets in between; calling Uniform here would lock the same non-recursive mutex again. The floor
// of 1e-300 keeps the logarithm finite when a draw is 0.
double TSimCameraSeam::Normal() {
    TProcessRandom& r = ProcessRandom();
    std::lock_guard<std::mutex> hold(r.Lock);
    const double u1 = std::max(r.Next(), 1e-300);
    const double u2 = r.Next();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
}

std::shared_ptr<TSimCameraSeam> SystemSimCameraSeam() {
    static const std::shared_ptr<TSimCameraSeam> seam = std::make_shared<TSimCameraSeam>();
    return seam;
}

// ---------------------------------------------------------------------------------------------

TSimCamera::TSimCamera(bool AColor, std::shared_ptr<TSimCameraSeam> ASeam)
    : Color(AColor), FSeam(ASeam ? std::move(ASeam) : SystemSimCameraSeam()) {}

TSimCamera::~TSimCamera() {
    Source.reset();
}

std::string TSimCamera::GetDescription() {
    return Color ? Translate("Simulator (color)") : Translate("Simulator (mono)");
}

void TSimCamera::Connect() {
    ResetInfo();
    SensorWidth = std::clamp(SimWidth.load(std::memory_order_relaxed), 64, 20000);
    SensorHeight = std::clamp(SimHeight.load(std::memory_order_relaxed), 64, 20000);
    const double um = SimPixelUm.load(std::memory_order_relaxed);
    // std::clamp passes NaN through, since its comparisons are false, so NaN needs its own
    // default.
    PixelUm = std::isnan(um) ? 2.9 : std::clamp(um, 0.5, 30.0);
    // Seeding comes before the star field and the noise table, which both draw from this sequence.
    // In the same order and without other users of the generator, each connection gets the same
    // field and table.
    FSeam->Seed(12345);

    capture::FillSimulatorInfo(*this, Color, SensorWidth, SensorHeight, PixelUm);
    capture::MakeSimStarField(FallbackStars, kFallbackStarCount, SensorWidth, SensorHeight,
                              [this] { return FSeam->Uniform(); });
    capture::MakeSimNoiseTable(GaussTable, kGaussTableSize, [this] { return FSeam->Uniform(); });
    GaussIndex = 0;

    Gain = 100;
    Offset = 20;
    SensorTempC = 20.0;
    SetPointC = -10.0;
    // Starts the cooler clock now, so the first UpdateCooler does not count the time before the
    // connection.
    CoolerTick = FSeam->Tick();
    Exposing = false;
    ImageReadyFlag = false;
    FConnected = true;
    SetBinning(1);
}

void TSimCamera::Disconnect() {
    FConnected = false;
    FallbackStars.clear();
    GaussTable.clear();
    Stars.clear();
    Source.reset();
    SourceKey.clear();
    // Stars is empty now; a radius of 0 makes the next QueryIfNeeded read the catalogue again.
    QueryRadius = 0;
}

void TSimCamera::SetGain(int32_t Value) {
    // std::clamp is undefined when the upper bound is below the lower one, so the upper bound is
    // raised to at least GainMin.
    Gain = std::clamp(Value, Caps.GainMin, std::max(Caps.GainMin, Caps.GainMax));
}

void TSimCamera::SetOffset(int32_t Value) {
    Offset = std::clamp(Value, Caps.OffsetMin, std::max(Caps.OffsetMin, Caps.OffsetMax));
}

void TSimCamera::SetReadoutMode(int32_t Index) {
    // With no readout modes the size gives -1, which the inner max lifts to 0, so the index
    // becomes 0.
    ReadoutMode = std::clamp(Index, 0, std::max(int32_t(Caps.ReadoutModes.size()) - 1, 0));
}

void TSimCamera::UpdateCooler() {
    const uint64_t now = FSeam->Tick();
    // A tick that stands still or runs backwards counts as no time; the unsigned difference would
    // otherwise be huge.
    const double dt = now > CoolerTick ? double(now - CoolerTick) / 1000.0 : 0.0;
    CoolerTick = now;
    // The set point may go down to -40, but the sensor stops at -15. With the cooler off it drifts
    // to 26.
    const double target = CoolerOn ? std::max(SetPointC, -15.0) : 26.0;
    if (std::fabs(target - SensorTempC) > 0.5 * dt)
        SensorTempC += target > SensorTempC ? 0.5 * dt : -0.5 * dt;
    else
        SensorTempC = target;
}

void TSimCamera::SetCooler(bool On) {
    // The time up to now is settled with the old state first; otherwise it would be counted
    // towards the new target.
    UpdateCooler();
    CoolerOn = On;
}

void TSimCamera::SetTargetTemperature(double Celsius) {
    UpdateCooler();
    if (std::isnan(Celsius)) return;
    SetPointC = std::clamp(Celsius, -40.0, 30.0);
}

void TSimCamera::GetCoolerStatus(TCoolerStatus& Status) {
    UpdateCooler();
    Status.Temperature = SensorTempC;
    Status.CoolerOn = CoolerOn;
    Status.SetPoint = SetPointC;
    // Linear in temperature: 0 % at 20 degrees, 50 % at 2.5 and 100 % at -15.
    Status.CoolerPower = CoolerOn ? std::clamp((20 - SensorTempC) / 35 * 100, 0.0, 100.0) : 0.0;
}

void TSimCamera::StartExposure(double Seconds, bool /*Light*/) {
    if (!FConnected) throw ECameraError(Translate("Simulator is not connected"));
    ExposureLength = Seconds;
    ExposureStartTick = FSeam->Tick();
    Exposing = true;
    ImageReadyFlag = false;
    ExposureSeconds = Seconds;
    ExposureStartUtc = FSeam->NowUtc();
    // Remembers where the telescope pointed at the start. BuildStarList compares it with the view
    // at download and draws the stars as trails between the two.
    StartViewValid = SimPointingValid();
    if (StartViewValid) StartView = CurrentView();
}

void TSimCamera::AbortExposure() {
    Exposing = false;
    ImageReadyFlag = false;
}

// The end of an exposure is noticed by polling: DownloadFrame tests just the flag set here, so
// ImageReady or CameraState has to be called after the time is over.
bool TSimCamera::ImageReady() {
    if (!Exposing) return ImageReadyFlag;
    const uint64_t now = FSeam->Tick();
    const double elapsed = now > ExposureStartTick ? double(now - ExposureStartTick) / 1000.0 : 0.0;
    if (elapsed >= ExposureLength) {
        Exposing = false;
        ImageReadyFlag = true;
    }
    return ImageReadyFlag;
}

int32_t TSimCamera::CameraState() {
    // The state moves on by itself when the exposure time is over: a client that polls only
    // the state must see the exposure end.
    if (Exposing) ImageReady();
    return Exposing ? csExposing : csIdle;
}

void TSimCamera::BeginWork() {
    // Without both hooks neither is called, so the owner is not left with a begin that has no end.
    if (WorkBegun || !OnWorkBegin || !OnWorkEnd) return;
    OnWorkBegin();
    // Raised after the hook returned: if OnWorkBegin throws, EndWork does not call its
    // counterpart.
    WorkBegun = true;
}

void TSimCamera::EndWork() {
    if (!WorkBegun) return;
    // Cleared before the call, so a hook that throws is not called again for the same stretch.
    WorkBegun = false;
    OnWorkEnd();
}

// ---------------------------------------------------------------------------------------------

TZorvSkyView TSimCamera::CurrentView() {
    double ra = SimRA.load(std::memory_order_relaxed);
    double dec = SimDec.load(std::memory_order_relaxed);
    // Converts the pair in place, while RA is still in hours and Dec in degrees.
    PrecessNowToJ2000(ra, dec);
    TZorvSkyView v = DefaultSkyView();
    // Hours to degrees to radians: 6 h is 90 degrees, about 1.5708.
    v.RA = ra * 15.0 * kDegToRad;
    v.Dec = dec * kDegToRad;
    const double focal = SimFocalMm.load(std::memory_order_relaxed);
    if (focal > 0) v.FocalMm = focal;
    v.PixelUm = PixelUm;
    v.Binning = std::max(Bin, 1);
    // Integer division drops an incomplete binned pixel at the edge: 1001 pixels at binning 2 give
    // 500.
    v.Width = SensorWidth / v.Binning;
    v.Height = SensorHeight / v.Binning;
    double pa = SimPADeg.load(std::memory_order_relaxed) + SimRotationDeg.load(std::memory_order_relaxed);
    if (SimPierFlip.load(std::memory_order_relaxed)) pa += 180.0;
    v.PA = Wrap360(pa);
    v.Flip = false;
    return v;
}

// Keeps the opened catalogue until kind or path changes. A null source is tried again on each
// call, so a catalogue that could not be opened earlier can still be picked up. The result stays
// owned by Source and is valid until the next change or Disconnect.
TSkyStarSource* TSimCamera::StarSource() {
    std::string path;
    const int32_t kind = GetSimStarCatalog(path);
    if (kind == 0) path = GetSimAstapPath();
    const std::string key = std::to_string(kind) + "|" + path;
    if (!Source || key != SourceKey) {
        Source.reset();
        // These stars came from the old source, so they and the radius that vouches for them go
        // with it.
        Stars.clear();
        QueryRadius = 0;
        SourceKey = key;
        Source = CreateStarSource(kind, path);
    }
    return Source.get();
}

void TSimCamera::UpdateFlatMap(int32_t Width, int32_t Height) {
    const int32_t b = std::max(Bin, 1), x0 = RoiX, y0 = RoiY;
    const double vignette = SimVignette.load(std::memory_order_relaxed);
    const int32_t dust = SimDust.load(std::memory_order_relaxed);
    const std::string key = fmt::sprintf("%d %d %d %d %d %.3f %d", Width, Height, b, x0, y0, vignette, dust);
    // The key holds what the map is rebuilt for. Vignetting enters with three decimals, so a
    // smaller change may keep the old map.
    if (key == FlatKey && FlatMap.size() == size_t(Width) * size_t(Height)) return;
    // Emptied until the map is finished: if an allocation or a worker throws midway, no key claims
    // a half-filled map.
    FlatKey.clear();
    TFlatModel model;
    model.Vignetting = vignette;
    model.DustCount = dust;
    model.DustRadiusPx = 25;
    model.DustDepth = 0.04;
    model.DustSeed = 4242;
    FlatMap.resize(size_t(Width) * size_t(Height));
    // Offset from a binned pixel's first physical pixel to its centre. At binning 2 it is 0.5, so
    // column 3 of a window at 0 covers physical pixels 6 and 7 and is evaluated at 6.5.
    const double half = (b - 1) / 2.0;
    const int32_t sw = SensorWidth, sh = SensorHeight;
    float* map = FlatMap.data();
    ParallelFor(
        0, Height - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t row = First; row <= Last; ++row) {
                float* dst = map + size_t(row) * size_t(Width);
                const double y = half + double(y0 + row) * b;
                for (int32_t col = 0; col < Width; ++col)
                    dst[col] = float(FlatFactor(model, sw, sh, half + double(x0 + col) * b, y));
            }
        },
        32);
    FlatKey = key;
}

// Later layers win: defaults, the gain model, the offset, then the analysis file if one is set.
// The assignments after it overwrite whatever the file gave for those fields.
TSensorParams TSimCamera::FrameSensorParams() {
    TSensorParams p = DefaultSensorParams();
    GainModelAt(p, DefaultGainModel(), Gain);
    p.OffsetAdu = Offset * 10.0;
    const std::string ptc = GetSimPtcFile();
    if (!ptc.empty()) {
        std::string message;
        LoadSensorAnalysis(ptc, Gain, p, message); // a failure keeps the values
    }
    p.Bits = SimBits.load(std::memory_order_relaxed);
    p.TempC = SensorTempC;
    p.DarkE = 0.5;
    p.DarkRefC = 20;
    p.DarkDoublingC = 6;
    p.HotFraction = SimHotFraction.load(std::memory_order_relaxed);
    p.CosmicRate = SimCosmicRate.load(std::memory_order_relaxed);
    p.AmpGlow = SimAmpGlow.load(std::memory_order_relaxed);
    p.PixelUm = PixelUm;
    // Fixed, so it stays the same from frame to frame, unlike the seed ApplySensor passes
    // separately.
    p.Seed = 290;
    p.Width = SensorWidth;
    p.Height = SensorHeight;
    return p;
}

void TSimCamera::PrepareExtras(TSimExtras& Extras, const TZorvSkyView& View, const TSkyOptics& Optics,
                               const TSkyConditions& Conditions, double Exposure, double SeeingArcsec,
                               double Jd) {
    Extras = TSimExtras{};
    Extras.Render = DefaultSkyRender();
    Extras.Render.Photometric = true;
    Extras.Render.FastExtended = true;
    Extras.Render.Optics = Optics;
    Extras.Render.Conditions = Conditions;
    Extras.Render.Exposure = Exposure;
    Extras.Render.SeeingArcsec = SeeingArcsec;
    Extras.ShowDso = SimShowDso.load(std::memory_order_relaxed);
    if (Extras.ShowDso) Extras.Dsos = DsosNear(GetDsoCatalogue(), View.RA, View.Dec, FieldRadius(View));
    Extras.ShowBodies = SimShowBodies.load(std::memory_order_relaxed);
    if (Extras.ShowBodies)
        Extras.Bodies = AllBodyPositions(Jd, SimSiteLat.load(std::memory_order_relaxed),
                                         SimSiteLon.load(std::memory_order_relaxed));
    const double rate = SimSatRate.load(std::memory_order_relaxed);
    // The seed is drawn just when trails are wanted, so a rate of 0 does not advance the random
    // sequence.
    if (rate > 0) {
        const int32_t seed = int32_t(std::min(FSeam->Uniform() * 2147483647.0, 2147483646.0));
        Extras.Trails = MakeSatelliteTrails(View, Extras.Render, rate, seed);
    }
}

// Draws the objects over the whole view into Scratch, then adds the window at (X0, Y0) to Image.
// With X0 = 100, window column 5 takes scratch column 105; window pixels outside the view keep
// their value. All coordinates are binned pixels.
void DrawExtras(const TZorvSkyView& View, const TSimExtras& Extras, int32_t X0, int32_t Y0, int32_t Width,
                int32_t Height, std::vector<float>& Image, std::vector<float>& Scratch) {
    // Leaving early saves clearing a buffer as large as the whole view.
    const bool anything = (Extras.ShowDso && !Extras.Dsos.empty()) ||
                          (Extras.ShowBodies && !Extras.Bodies.empty()) || !Extras.Trails.empty();
    if (!anything || View.Width <= 0 || View.Height <= 0) return;
    Scratch.assign(size_t(View.Width) * size_t(View.Height), 0.0f);
    int32_t drawn = 0;
    if (Extras.ShowDso) drawn += DrawDsos(View, Extras.Render, Extras.Dsos, Scratch);
    if (Extras.ShowBodies) drawn += DrawBodies(View, Extras.Render, Extras.Bodies, Scratch);
    for (const TZorvSkyTrail& t : Extras.Trails) {
        DrawTrail(Scratch, View.Width, View.Height, t);
        ++drawn;
    }
    if (drawn == 0 || Image.size() < size_t(Width) * size_t(Height)) return;
    for (int32_t row = 0; row < Height; ++row) {
        const int32_t fy = Y0 + row;
        if (fy < 0 || fy >= View.Height) continue;
        const float* src = Scratch.data() + size_t(fy) * size_t(View.Width);
        float* dst = Image.data() + size_t(row) * size_t(Width);
        for (int32_t col = 0; col < Width; ++col) {
            const int32_t fx = X0 + col;
            if (fx >= 0 && fx < View.Width) dst[col] += src[fx];
        }
    }
}

// For callers that keep no scratch buffer: it is allocated anew on each call.
void DrawExtras(const TZorvSkyView& View, const TSimExtras& Extras, int32_t X0, int32_t Y0, int32_t Width,
                int32_t Height, std::vector<float>& Image) {
    std::vector<float> scratch;
    DrawExtras(View, Extras, X0, Y0, Width, Height, Image, scratch);
}

// ---------------------------------------------------------------------------------------------
// The render.

TSimFramePlan TSimCamera::PlanFrame(TQXFrame& Frame) {
    TSimFramePlan p;
    p.W = std::max(RoiWidth, 1);
    p.H = std::max(RoiHeight, 1);
    p.X0 = RoiX;
    p.Y0 = RoiY;
    p.Bin = std::max(Bin, 1);
    p.Exposure = ExposureLength;
    try {
        // A first frame, or one of a new size, is allocated (and cleared) outside the lock.
        TWorkScope work(*this);
        Frame.SetSize(p.W, p.H, 1);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory(p.W, p.H);
    }
    // The gain counts in steps of 0.1 dB: 200 steps are a factor of 10, and the 100 set by Connect
    // gives about 3.16.
    p.GainFactor = std::pow(10.0, Gain / 200.0);
    UpdateCooler();
    // Doubles every 6 degrees: 0.5 at 20, 1.0 at 26 and 0.0156 at -10. UpdateCooler must run
    // before it.
    p.DarkRate = 0.5 * std::pow(2.0, (SensorTempC - 20) / 6);
    p.ReadNoise = ReadNoiseAtGain(DefaultGainModel(), Gain);
    p.Bias = Offset * 10.0;
    // A random walk of at most 0.3 pixels per frame and axis, held within 40 of the start.
    // DrawStars uses it for the fallback field.
    DriftX = std::clamp(DriftX + (FSeam->Uniform() - 0.5) * 0.6, -40.0, 40.0);
    DriftY = std::clamp(DriftY + (FSeam->Uniform() - 0.5) * 0.6, -40.0, 40.0);
    p.Jitter = 1.4 + 0.6 * FSeam->Uniform();
    const double defocus = SimDefocus.load(std::memory_order_relaxed);
    // Defocus and jitter add in quadrature, then go from physical to binned pixels: no defocus and
    // a jitter of 1.7 at binning 2 give 0.85.
    p.Sigma = std::sqrt(defocus * defocus + p.Jitter * p.Jitter) / p.Bin;
    Frame.ExtraCards.clear();
    // StarSource may open a catalogue, so it is asked only when the pointing is valid.
    // QueryIfNeeded relies on this call having left a non-null Source.
    p.SkyMode = SimPointingValid() && StarSource() != nullptr;
    return p;
}

// Reads the catalogue for a circle larger than the field and keeps the stars while the field, with
// a 5 % margin, still fits inside. For a field radius of 2 degrees the query covers 2.6, the need
// is 2.1, and the centre may move 0.5 before the next read.
void TSimCamera::QueryIfNeeded(const TZorvSkyView& View) {
    const double r = FieldRadius(View);
    const double mag = SimMagLimit.load(std::memory_order_relaxed);
    if (!(r * 1.05 > QueryRadius || QueryMagLimit != mag ||
          SkySeparation(QueryRA, QueryDec, View.RA, View.Dec) > QueryRadius - r * 1.05))
        return;
    QueryRadius = r * 1.3;
    QueryRA = View.RA;
    QueryDec = View.Dec;
    QueryMagLimit = mag;
    TWorkScope work(*this);
    Stars.clear();
    ++QueryCount;
    try {
        Source->QueryStars(QueryRA, QueryDec, QueryRadius, mag, Stars);
    } catch (...) {
        QueryRadius = 0; // a failed query is made again on the next frame
        throw;
    }
    // The stars read so far serve this frame, while the zero radius makes the next frame ask
    // again.
    if (!Source->Complete) QueryRadius = 0;
}

void TSimCamera::BuildStarList(TSimFramePlan& Plan, TQXFrame& Frame) {
    Plan.Stars.clear();
    if (!Plan.SkyMode) {
        // The random field made by Connect is used as it is; the sky part of the plan keeps its
        // defaults.
        Plan.Stars = FallbackStars;
        return;
    }
    const int32_t b = Plan.Bin;
    TZorvSkyView& v = Plan.View;
    // The view at download, not at the start of the exposure; StartView holds the other end.
    v = CurrentView();
    QueryIfNeeded(v);

    TSkyOptics& optics = Plan.Optics;
    optics = TSkyOptics{};
    const double aperture = SimApertureMm.load(std::memory_order_relaxed);
    // Without an aperture f/7 is assumed: 700 mm of focal length gives 100 mm.
    optics.ApertureMm = aperture > 0 ? aperture : v.FocalMm / 7;
    const int32_t band = SimFilterBand.load(std::memory_order_relaxed);
    optics.Band = band >= 1 && band <= 4 ? TZorvBand(band) : zbL;

    Plan.Jd = JulianDateOf(FSeam->NowUtc());
    const double lat = SimSiteLat.load(std::memory_order_relaxed);
    const double lon = SimSiteLon.load(std::memory_order_relaxed);
    const double sqm = SimSqm.load(std::memory_order_relaxed);
    const double ext = SimExtinction.load(std::memory_order_relaxed);
    TSkyConditions& cond = Plan.Conditions;
    if (SimRealSunMoon.load(std::memory_order_relaxed)) {
        cond = SkyConditionsAt(Plan.Jd, lat, lon, v.RA, v.Dec, sqm, ext);
    } else {
        cond = TSkyConditions{};
        cond.SqmZenith = sqm;
        cond.Extinction = ext;
        cond.TargetAltDeg = SkyAltitude(v.RA, v.Dec, Plan.Jd, lat, lon);
    }

    const double p = PlateScale(v) / b; // arcseconds per physical pixel
    Plan.SkyRate = SkyElectronRate(optics, cond, p);
    const double seeing =
        SeeingAt(SimSeeing.load(std::memory_order_relaxed), AirmassOf(cond.TargetAltDeg), 550);
    double F = seeing / p;
    const double G = TipTiltRms(seeing, optics.ApertureMm, 550) / p;
    // Share of the image motion left after averaging over the exposure: 1 up to 0.05 s, 0.1 at 5
    // s. The floor of 0.001 avoids a division by zero.
    const double k = std::min(1.0, std::sqrt(0.05 / std::max(Plan.Exposure, 0.001)));
    if (Plan.Exposure < 1) {
        // Below one second the motion is applied as a shift of the whole frame, so it is taken out
        // of the star width in quadrature. The 0.36 keeps at least 0.6 of the width and the root
        // real.
        const double m = kFwhmPerSigma * G * k;
        F = std::sqrt(std::max(F * F - m * m, 0.36 * F * F));
    }
    Plan.SeeingFwhm = F;
    Plan.ImageMotion = G;
    Plan.MotionFactor = k;
    Plan.ShiftX = FSeam->Normal() * G * k;
    Plan.ShiftY = FSeam->Normal() * G * k;
    const double defocus = SimDefocus.load(std::memory_order_relaxed);
    // Defocus is a sigma and is first turned into a full width. Defocus 1 and F 3 give sqrt(5.55 +
    // 9), about 3.81 physical pixels, which is then divided by the binning.
    Plan.Fwhm = std::sqrt(std::pow(kFwhmPerSigma * defocus, 2) + F * F) / b;
    Plan.Alpha = MoffatAlpha(Plan.Fwhm, kMoffatBeta);
    // One over the integral of the Moffat profile across the plane, so flux times Norm is the peak
    // of a star of that total flux.
    Plan.Norm = (kMoffatBeta - 1) / (kPi * Plan.Alpha * Plan.Alpha);
    Plan.RhoMax = 5 * Plan.Fwhm + 1;
    PrepareExtras(Plan.Extras, v, optics, cond, Plan.Exposure, Plan.Fwhm * PlateScale(v), Plan.Jd);
    Plan.Sensor = FrameSensorParams();

    TWorkScope work(*this);
    int32_t m = 1;
    double dPA = 0;
    // Pixel positions of views with another binning or width cannot be compared, so such a change
    // leaves m at 1 and draws no trail.
    if (StartViewValid && StartView.Binning == v.Binning && StartView.Width == v.Width) {
        double xc = 0, yc = 0;
        SkyToPixel(StartView, v.RA, v.Dec, xc, yc);
        dPA = v.PA - StartView.PA;
        // Takes the short way round: from 359 to 1 degree the difference of -358 becomes +2.
        dPA -= 360.0 * std::round(dPA / 360.0);
        // Estimates the largest movement in binned pixels: a corner turning by dPA about the
        // centre plus the shift of the centre itself.
        const double J = std::hypot(double(v.Width), double(v.Height)) * std::fabs(dPA * kDegToRad) * 0.5 +
                         std::hypot(xc - (v.Width - 1) / 2.0, yc - (v.Height - 1) / 2.0);
        // About two copies per pixel of movement, at most 64: J = 3.2 gives 7. Beyond the limit,
        // or when J is NaN, the test fails and the stars are drawn once at the final view, which
        // also keeps the conversion to int32_t in range.
        if (J < 100000) m = std::clamp(int32_t(std::ceil(2 * J)), 1, 64);
    }
    Plan.SubPositions = m;
    std::vector<TZorvSkyView> views(size_t(m), v);
    if (m > 1) {
        for (int32_t i = 0; i < m; ++i) {
            // Middles of m equal parts of the exposure: 0.125, 0.375, 0.625 and 0.875 for m = 4.
            const double f = (i + 0.5) / m;
            TZorvSkyView& s = views[size_t(i)];
            // WrapPi keeps the path short when RA passes from just below a full turn to just above
            // zero.
            s.RA = StartView.RA + WrapPi(v.RA - StartView.RA) * f;
            s.Dec = StartView.Dec + (v.Dec - StartView.Dec) * f;
            s.PA = StartView.PA + dPA * f;
        }
    }
    Plan.Stars.reserve(Stars.size() * size_t(m));
    for (const TZorvDbStar& star : Stars) {
        TSimStar e;
        // The copies share the light, so a trailed star keeps its total flux.
        e.Flux = StarElectronRate(optics, cond, star.Mag, star.Color) / m;
        StarRgbWeights(star.Color, e.Red, e.Green, e.Blue);
        for (const TZorvSkyView& s : views) {
            double x = 0, y = 0;
            if (!SkyToPixel(s, star.RA, star.Dec, x, y)) continue;
            // The margin keeps stars just outside the view, whose light can still reach into it.
            if (x < -20 || x > v.Width + 20 || y < -20 || y > v.Height + 20) continue;
            // Stored in physical pixels, because DrawStars adds the shift in those units before it
            // divides by the binning.
            e.X = x * b;
            e.Y = y * b;
            Plan.Stars.push_back(e);
        }
    }
    Frame.ExtraCards = WcsCards(v, Plan.X0, Plan.Y0);
}

namespace {

// One star ready to draw: its window position, peak scale and reach.
struct TStarDraw {
    double X, Y;
    double P;   // sky mode: flux x exposure x n; fallback: flux x exposure / (2 pi sigma^2)
    double Rho; // sky mode drawing radius
    double Red, Green, Blue;
};

} // namespace

// Works in two passes: one thread fixes position, peak and reach of each star, then row bands add
// the profiles. The random draws stay in the first pass, so the result does not depend on how the
// bands are scheduled.
void TSimCamera::DrawStars(const TSimFramePlan& Plan, std::vector<float>& Image, float Background) {
    const int32_t W = Plan.W, H = Plan.H, b = Plan.Bin, x0 = Plan.X0, y0 = Plan.Y0;
    // The per-star values (and, in fallback mode, the per-star draws) come first, in list order,
    // so the drawing bands below see the same stars whatever their number.
    std::vector<TStarDraw> draws;
    draws.reserve(Plan.Stars.size());
    const double sigma = Plan.Sigma;
    for (const TSimStar& s : Plan.Stars) {
        TStarDraw d{};
        if (Plan.SkyMode) {
            // From physical pixels to the binned window: X = 200 with a shift of 1, binning 2 and
            // x0 = 50 gives 50.5.
            d.X = (s.X + Plan.ShiftX) / b - x0;
            d.Y = (s.Y + Plan.ShiftY) / b - y0;
        } else {
            // Both draws are made before the window test, so each star uses two random numbers
            // whether it is visible or not.
            d.X = ((FSeam->Uniform() - 0.5) * Plan.Jitter + s.X + DriftX) / b - x0;
            d.Y = ((FSeam->Uniform() - 0.5) * Plan.Jitter + s.Y + DriftY) / b - y0;
        }
        if (d.X < -10 || d.Y < -10 || d.X > W + 10 || d.Y > H + 10) continue;
        d.Red = s.Red;
        d.Green = s.Green;
        d.Blue = s.Blue;
        if (Plan.SkyMode) {
            d.P = s.Flux * Plan.Exposure * Plan.Norm;
            // The reach must suit the strongest colour channel, since one radius serves all of
            // them.
            const double cmax = std::max({1.0, s.Red, s.Green, s.Blue});
            // Written as a negation so that NaN is dropped along with stars too faint to matter.
            if (!(d.P * cmax > 0.01)) continue;
            // Solves peak * (1 + r^2 / alpha^2)^-beta = 0.01 for r. A peak of 100 gives
            // 10000^(1/4.765) = 6.9, so q = 5.9 and r is about 2.43 alpha; one pixel is added and
            // RhoMax caps it.
            const float q = std::max(0.0f, float(std::pow(d.P * cmax / 0.01, 1.0 / kMoffatBeta)) - 1.0f);
            d.Rho = std::min(Plan.Alpha * std::sqrt(double(q)) + 1, Plan.RhoMax);
        } else {
            // Peak of a two-dimensional Gaussian with unit volume. At the 4 sigma used as reach
            // the profile has fallen to exp(-8), about 0.0003 of it.
            d.P = s.Flux * Plan.Exposure / (kPi * 2 * sigma * sigma);
            d.Rho = 4 * sigma + 1;
        }
        draws.push_back(d);
    }

    const bool mono = !Color;
    const double ia2 = 1.0 / (Plan.Alpha * Plan.Alpha);
    const double i2s2 = 1.0 / (2 * sigma * sigma);
    const bool sky = Plan.SkyMode;
    // A star image narrower than about two pixels is not sampled at the pixel centres, which
    // would make its flux and centroid depend on where it falls in the pixel: the profile is
    // integrated over each pixel by sub-samples, more the narrower it is. Wider images keep the
    // centre value.
    const int32_t sub = sky && Plan.Fwhm < kIntegrateBelowFwhm
                            ? std::clamp(int32_t(std::ceil(4.0 / std::max(Plan.Fwhm, 0.05))), 2, 16)
                            : 1;
    const float beta = float(kMoffatBeta);
    // Averages the profile over a pixel at sub x sub evenly spread points. A width of 0.8 gives
    // ceil(4 / 0.8) = 5, so 25 samples; with 4 per axis the offsets are -0.375, -0.125, 0.125 and
    // 0.375.
    const auto integrated = [&](double Dx, double Dy) {
        double sum = 0;
        for (int32_t sy = 0; sy < sub; ++sy) {
            const double oy = Dy + (sy + 0.5) / sub - 0.5;
            for (int32_t sx = 0; sx < sub; ++sx) {
                const double ox = Dx + (sx + 0.5) / sub - 0.5;
                sum += double(std::pow(float(1 + (ox * ox + oy * oy) * ia2), -beta));
            }
        }
        return sum / (double(sub) * sub);
    };
    float* img = Image.data();
    // Row bands, each filling its rows with the background first: each pixel still adds the stars
    // in list order, as one thread would.
    ParallelFor(
        0, H - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            std::fill(img + size_t(First) * size_t(W), img + size_t(Last + 1) * size_t(W), Background);
            for (const TStarDraw& d : draws) {
                // Clipping to the band's rows lets each band draw its own part of a star that
                // crosses a border, so no two threads write the same row.
                const int32_t ya = std::max(int32_t(std::floor(d.Y - d.Rho)), First);
                const int32_t yb = std::min(int32_t(std::ceil(d.Y + d.Rho)), Last);
                if (ya > yb) continue;
                const int32_t xa = std::max(int32_t(std::floor(d.X - d.Rho)), 0);
                const int32_t xb = std::min(int32_t(std::ceil(d.X + d.Rho)), W - 1);
                if (xa > xb) continue;
                for (int32_t row = ya; row <= yb; ++row) {
                    float* dst = img + size_t(row) * size_t(W);
                    const double dy2 = (row - d.Y) * (row - d.Y);
                    // Colour site from the parity of the position on the binned sensor, not in the
                    // window, so moving the window does not shift the pattern. Even row and column
                    // is red (0), odd row and column blue (3), the other two green.
                    const int32_t py = ((row + y0) & 1) * 2;
                    for (int32_t col = xa; col <= xb; ++col) {
                        const double dx = col - d.X;
                        const double r2 = dx * dx + dy2;
                        const double shape = !sky      ? std::exp(-r2 * i2s2)
                                             : sub > 1 ? integrated(dx, row - d.Y)
                                                       : double(std::pow(float(1 + r2 * ia2), -beta));
                        double c = 1;
                        if (!mono) {
                            const int32_t site = py + ((col + x0) & 1);
                            c = site == 0 ? d.Red : site == 3 ? d.Blue : d.Green;
                        }
                        dst[col] += float(d.P * c * shape);
                    }
                }
            }
        },
        64);
}

void TSimCamera::RenderElectrons(TSimFramePlan& Plan, std::vector<float>& Image) {
    const size_t n = size_t(Plan.W) * size_t(Plan.H);
    const double b2 = double(Plan.Bin) * Plan.Bin;
    // The rates are per physical pixel, hence the b2: in fallback mode 20.5 electrons per second
    // for 2 s at binning 2 give 164. Dark current is added here for the fallback alone; in sky
    // mode it belongs to the parameters in Plan.Sensor.
    const double background = Plan.SkyMode ? Plan.SkyRate * Plan.Exposure * b2
                                           : (kFallbackSky + Plan.DarkRate) * Plan.Exposure * b2;
    // The image keeps its memory from frame to frame; the bands write every pixel.
    auto draw = [&] {
        try {
            if (Image.size() != n) {
                // Emptied first, so a reallocation does not copy pixels that are about to be
                // overwritten.
                Image.clear();
                Image.resize(n);
            }
        } catch (const std::bad_alloc&) {
            RaiseOutOfMemory(Plan.W, Plan.H);
        }
        DrawStars(Plan, Image, float(background));
    };
    // The drawing runs outside the owner's lock in both modes: a large random field takes as
    // long as a sky.
    TWorkScope work(*this);
    draw();
    if (!Plan.SkyMode) return;
    try {
        // Has to follow the star drawing, which fills the image with the background and would wipe
        // the extras.
        DrawExtras(Plan.View, Plan.Extras, Plan.X0, Plan.Y0, Plan.W, Plan.H, Image, FExtras);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory(Plan.W, Plan.H);
    }
}

void TSimCamera::ApplySensor(TSimFramePlan& Plan, std::vector<float>& Image, TQXFrame& Frame) {
    const int32_t W = Plan.W, H = Plan.H;
    if (Plan.SkyMode) {
        TWorkScope work(*this);
        try {
            // The flat is applied to the light before SimulateSensor runs, so vignetting and dust
            // shade sky and stars but not what the sensor model adds afterwards.
            UpdateFlatMap(W, H);
            // Both passes are per pixel, so row bands give the very samples one thread would.
            const auto rows = [W](int32_t First, int32_t Last) {
                // A half-open index range: rows 2 to 3 of a frame 100 wide give 200 to 400.
                return std::pair{size_t(First) * size_t(W), size_t(Last + 1) * size_t(W)};
            };
            float* img = Image.data();
            const float* flat = FlatMap.data();
            ParallelFor(
                0, H - 1,
                [&](int32_t First, int32_t Last, int32_t) {
                    const auto [a, b] = rows(First, Last);
                    for (size_t i = a; i < b; ++i)
                        img[i] *= flat[i];
                },
                64);
            ++FrameCounter;
            // Clock and frame counter vary the noise between frames; the final OR keeps the seed
            // odd and so different from zero.
            const uint32_t seed = (uint32_t(FSeam->Tick() & 0x7FFFFFFFull) ^ uint32_t(FrameCounter)) | 1u;
            SimulateSensor(Plan.Sensor, SensorWindow(W, H, Plan.Bin, Plan.X0, Plan.Y0), Image, Plan.Exposure,
                           seed, FSamples, SensorCache);
            const float* samples = FSamples.data();
            uint16_t* out = Frame.Data.data();
            ParallelFor(
                0, H - 1,
                [&](int32_t First, int32_t Last, int32_t) {
                    const auto [a, b] = rows(First, Last);
                    for (size_t i = a; i < b; ++i)
                        out[i] = uint16_t(std::clamp(std::nearbyint(samples[i]), 0.0f, 65535.0f));
                },
                64);
        } catch (const std::bad_alloc&) {
            RaiseOutOfMemory(W, H);
        }
    } else {
        TWorkScope work(*this);
        const double rn2 = Plan.ReadNoise * Plan.ReadNoise;
        size_t i = 0;
        for (int32_t row = 0; row < H; ++row) {
            uint16_t* dst = Frame.Row(row);
            for (int32_t col = 0; col < W; ++col, ++i) {
                const double e = Image[i];
                double t = 0;
                // An empty table, as Disconnect leaves it, gives a frame without noise.
                if (!GaussTable.empty()) {
                    t = GaussTable[size_t(GaussIndex)];
                    // The position carries on from frame to frame. At the end of the table it
                    // restarts at a random place among the first 1024 entries, so the noise does
                    // not repeat with a fixed period.
                    if (++GaussIndex > kGaussTableSize - 1)
                        GaussIndex = std::min(int32_t(FSeam->Uniform() * 1024), 1023);
                }
                // The variance is the read noise squared plus the electron count, as for photon
                // noise: 100 electrons and a read noise of 2 give a sigma of sqrt(104), about
                // 10.2. The max keeps the root real for negative e.
                const double v = e + t * std::sqrt(rn2 + std::max(e, 0.0));
                // Clamped before the conversion, because a value outside the range of uint16_t
                // would be undefined: v = 100 at gain 100 and offset 20 gives 316.2 + 200, stored
                // as 516.
                dst[col] =
                    uint16_t(std::nearbyint(std::clamp(v * Plan.GainFactor + Plan.Bias, 0.0, 65535.0)));
            }
        }
    }
    Frame.MaxADU = 65535;
    Frame.SensorType = Color ? 2 : 0;
    Frame.BayerOffsetX = 0;
    Frame.BayerOffsetY = 0;
    Frame.BinX = Plan.Bin;
    Frame.BinY = Plan.Bin;
    Frame.StartX = Plan.X0;
    Frame.StartY = Plan.Y0;
    Frame.Exposure = Plan.Exposure;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}

void TSimCamera::DownloadFrame(TQXFrame& Frame) {
    if (!ImageReadyFlag) throw ECameraError(Translate("Frame is not ready"));
    // Cleared before the render: an exposure yields one frame, and after a failed render a new
    // exposure is needed.
    ImageReadyFlag = false;
    try {
        // The order is fixed: PlanFrame decides SkyMode and sizes the frame, BuildStarList fills
        // the plan, RenderElectrons draws from it, and ApplySensor converts FImage into the frame.
        TSimFramePlan plan = PlanFrame(Frame);
        BuildStarList(plan, Frame);
        RenderElectrons(plan, FImage);
        ApplySensor(plan, FImage, Frame);
    } catch (const ECameraError&) {
        // Passed on as it is, ahead of the handlers below, so its own message and type survive.
        throw;
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory(std::max(RoiWidth, 1), std::max(RoiHeight, 1));
    } catch (const std::exception& e) {
        // Other standard exceptions, such as those of a catalogue read, become camera errors with
        // their text kept, so the caller has one type to handle.
        throw ECameraError(e.what());
    }
}

} // namespace ridaro
