/*
 * Synthesises camera frames from a star list, a table of normal noise and one random generator,
 * all prepared in Connect. An exposure is just a start tick and a duration: StartExposure records
 * them, ImageReady turns elapsed time into the ready flag, and DownloadFrame refuses to render
 * until that flag is set. Rendering adds sky, dark current, stars and optional mask spikes as
 * electrons in FImage, then converts them to 16-bit samples with noise, gain and offset. The
 * random draws share one state, so adding, dropping or reordering a draw changes everything drawn
 * after it for a given seed.
 */
#include "sim/uSimCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sim/uSimDevices.h"
#include "uGainModel.h"
#include "uTranslate.h"

namespace capture {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSkyElectrons = 20.0; // per second and unbinned pixel
constexpr double kMaskStarFlux = 1e7;
} // namespace

int64_t TSimCamera::NowTick() {
    return TickCount64();
}

TDateTime TSimCamera::NowUtc() {
    return NowUTC();
}

void TSimCamera::Seed(uint64_t Value) {
    FRandom = Value;
}

double TSimCamera::U() {
    // splitmix64: fast, and every seed gives a good sequence.
    uint64_t z = (FRandom += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift leaves 53 bits, as many as a double holds exactly, and the factor is 2^-53, so the
    // result can reach 0 but not 1.
    return double(z >> 11) * (1.0 / 9007199254740992.0);
}

uint32_t TSimCamera::RandomBelow(uint32_t Bound) {
    // A bound of 0 returns 0 without a draw, which also keeps the modulo from dividing by zero.
    // Otherwise U is scaled and truncated: 0.75 with a bound of 262144 gives 196608.
    return Bound ? uint32_t(U() * Bound) % Bound : 0;
}

void FillSimulatorInfo(TAstroCamera& Camera, bool Color, int32_t Width, int32_t Height, double PixelUm) {
    TCameraInfo& i = Camera.Info;
    i.Name = "ZorvCapture Simulator";
    i.Description = Translate("Built-in camera simulator");
    i.DriverInfo = "ZorvCapture";
    i.DriverVersion = "1.0";
    i.SensorName = "SIM-IMX290";
    i.InterfaceVersion = 4;
    i.Width = Width;
    i.Height = Height;
    i.PixelSizeX = PixelUm;
    i.PixelSizeY = PixelUm;
    i.SensorType = Color ? 2 : 0;
    i.MaxADU = 65535;
    i.ElectronsPerADU = 1.0;
    i.FullWellCapacity = 15000;
    // SetGain, SetOffset and SetReadoutMode clamp to these limits, so they must be filled in
    // before those setters are used.
    TCameraCaps& c = Camera.Caps;
    c.CanAbortExposure = true;
    c.CanStopExposure = true;
    c.MaxBinX = 4;
    c.MaxBinY = 4;
    c.ExposureMin = 0.0001;
    c.ExposureMax = 600;
    c.HasGain = true;
    c.GainMin = 0;
    c.GainMax = 400;
    c.HasOffset = true;
    c.OffsetMin = 0;
    c.OffsetMax = 200;
    c.ReadoutModes = {"Normal", "Fast"};
    c.HasTemperature = true;
    c.CanSetTemperature = true;
    c.CanGetCoolerPower = true;
}

void MakeSimStarField(std::vector<TSimStar>& Stars, int32_t Count, int32_t Width, int32_t Height,
                      const std::function<double()>& U) {
    Stars.resize(size_t(std::max(Count, 0)));
    for (TSimStar& s : Stars) {
        s.X = U() * Width;
        s.Y = U() * Height;
        // Uniform in the exponent, so faint stars dominate: fluxes run from 300 to about 475000
        // electrons per second, with the median near 12000.
        s.Flux = std::pow(10.0, U() * 3.2) * 300;
        // One draw drives both red and blue in opposite directions, so their sum stays 1.8 and a
        // star is either reddish or bluish: d = 0 gives 0.6 and 1.2, d = 0.6 the reverse.
        const double d = 0.6 * U();
        s.Red = 0.6 + d;
        s.Green = 0.9 + 0.1 * U();
        s.Blue = 1.2 - d;
    }
}

// Box-Muller transform, using the cosine value of each pair of uniform draws; every entry
// therefore costs two draws.
void MakeSimNoiseTable(std::vector<float>& Table, int32_t Count, const std::function<double()>& U) {
    Table.resize(size_t(std::max(Count, 0)));
    for (float& n : Table) {
        double u1 = U();
        // U can return 0, whose logarithm is infinite. The floor limits entries to about 7.4
        // standard deviations.
        if (!(u1 > 1e-12)) u1 = 1e-12;
        const double u2 = U();
        n = float(std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2));
    }
}

std::string TSimCamera::GetDescription() {
    return IsColor ? Translate("Simulator (color)") : Translate("Simulator (mono)");
}

void TSimCamera::Connect() {
    ResetInfo();
    FillSimulatorInfo(*this, IsColor, SensorWidth, SensorHeight, 2.9);
    Gain = 100;
    Offset = 20;
    SensorTemp = 20;
    CoolerTarget = -10;

    // The same field and noise at every connection; afterwards frames differ.
    Seed(12345);
    MakeSimStarField(Stars, kStarCount, SensorWidth, SensorHeight, [this] { return U(); });
    MakeSimNoiseTable(NoiseTable, kNoiseSize, [this] { return U(); });
    Seed(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(NowTick()));

    // Starts the thermal clock now, so the first temperature update does not count time from
    // before the connection.
    FTempTick = NowTick();
    FConnected = true;
    SetBinning(1);
}

void TSimCamera::Disconnect() {
    FConnected = false;
    Stars.clear();
    NoiseTable.clear();
}

void TSimCamera::SetGain(int32_t Value) {
    Gain = std::clamp(Value, Caps.GainMin, Caps.GainMax);
}

void TSimCamera::SetOffset(int32_t Value) {
    Offset = std::clamp(Value, Caps.OffsetMin, Caps.OffsetMax);
}

void TSimCamera::SetReadoutMode(int32_t Index) {
    ReadoutMode = std::clamp(Index, 0, std::max(int32_t(Caps.ReadoutModes.size()) - 1, 0));
}

// Moves the temperature linearly towards its goal by 0.5 degrees per elapsed second, whenever
// someone asks, instead of using a timer. Cooling from 20 to -10 takes 60 seconds. A target below
// -15 is kept as the set point, but the sensor stops at -15; with the cooler off it drifts to 26.
void TSimCamera::UpdateSensorTemperature() {
    const int64_t now = NowTick();
    const double dt = double(now - FTempTick) / 1000.0;
    FTempTick = now;
    const double goal = FCoolerOn ? std::max(CoolerTarget, -15.0) : 26.0;
    // A clock that steps back counts as no time passed, so the temperature cannot run away from
    // its goal.
    const double step = 0.5 * std::max(dt, 0.0);
    if (std::fabs(goal - SensorTemp) < step)
        SensorTemp = goal;
    else
        SensorTemp += goal > SensorTemp ? step : -step;
}

void TSimCamera::SetCooler(bool On) {
    // Charges the time passed so far to the old cooler state; switching first would apply the new
    // state to the whole interval since the last update.
    UpdateSensorTemperature();
    FCoolerOn = On;
}

void TSimCamera::SetTargetTemperature(double Celsius) {
    // As in SetCooler, the elapsed interval must be settled against the old target before it
    // changes.
    UpdateSensorTemperature();
    CoolerTarget = std::clamp(Celsius, -40.0, 30.0);
}

void TSimCamera::GetCoolerStatus(TCoolerStatus& Status) {
    UpdateSensorTemperature();
    Status.Temperature = SensorTemp;
    Status.CoolerOn = FCoolerOn;
    Status.SetPoint = CoolerTarget;
    // Linear in the temperature: 0 % at 20 degrees or warmer, about 86 % at -10, 100 % at -15.
    Status.CoolerPower = FCoolerOn ? std::clamp((20 - SensorTemp) / 35 * 100, 0.0, 100.0) : 0.0;
}

// Starting again replaces a running exposure and discards a finished frame that was not
// downloaded. The tick measures the duration, while the UTC time is kept for the frame's date
// stamp.
void TSimCamera::StartExposure(double Seconds, bool /*Light*/) {
    if (!FConnected) throw ECameraError(Translate("Simulator is not connected"));
    FDuration = Seconds;
    FExposureStart = NowTick();
    FExposing = true;
    FReady = false;
    ExposureSeconds = Seconds;
    ExposureStartUtc = NowUtc();
}

void TSimCamera::AbortExposure() {
    FExposing = false;
    FReady = false;
}

// The change from exposing to ready happens here and nowhere else, so a caller has to poll this
// before DownloadFrame; until then CameraState still reports an exposure whose time is up. Once
// true, it stays so until a download, an abort or a new exposure.
bool TSimCamera::ImageReady() {
    if (FExposing && double(NowTick() - FExposureStart) / 1000.0 >= FDuration) {
        FExposing = false;
        FReady = true;
    }
    return FReady;
}

int32_t TSimCamera::CameraState() {
    return FExposing ? csExposing : csIdle;
}

void TSimCamera::DownloadFrame(TQXFrame& Frame) {
    if (!FReady) throw ECameraError(Translate("Frame is not ready"));
    // Each exposure yields one frame; a second download without a new exposure throws.
    FReady = false;

    const int32_t W = std::max(RoiWidth, 1), H = std::max(RoiHeight, 1);
    const int32_t b = std::max(Bin, 1), x0 = RoiX, y0 = RoiY;
    const double t = FDuration;
    Frame.SetSize(W, H, 1);

    // 200 gain steps make a factor of ten: gain 100 multiplies by about 3.16.
    const double g = std::pow(10.0, Gain / 200.0);
    UpdateSensorTemperature();
    // Electrons per second and unbinned pixel: 0.5 at 20 degrees, doubling every 6 degrees, so
    // about 0.016 at -10.
    const double dark = 0.5 * std::pow(2.0, (SensorTemp - 20) / 6);
    const double r = ReadNoiseAtGain(DefaultGainModel(), Gain);
    const double o = Offset * 10.0;

    // A bounded random walk in unbinned pixels, at most 0.3 per frame and axis, carried over from
    // frame to frame.
    DriftX = std::clamp(DriftX + (U() - 0.5) * 0.6, -40.0, 40.0);
    DriftY = std::clamp(DriftY + (U() - 0.5) * 0.6, -40.0, 40.0);

    // One whole read per frame of the values other threads publish.
    const double blur = SimFocusBlur.load(std::memory_order_relaxed);
    const int32_t maskKind = SimMaskKind.load(std::memory_order_relaxed);

    const double s = 1.4 + 0.6 * U();
    // Focus blur and seeing add in quadrature, then become binned pixels. With no blur, s = 1.6
    // and binning 2, sigma is 0.8 and k is 1.28.
    const double sigma = std::sqrt(blur * blur + s * s) / b;
    const double k = 2 * sigma * sigma;

    // Overwrites the previous frame's electrons. A binned pixel collects b * b pixels' worth of
    // background: one second at 20 degrees with binning 2 gives 20.5 * 4 = 82 electrons.
    FImage.assign(size_t(W) * size_t(H), float((kSkyElectrons + dark) * t * b * b));

    // Stars: the Gaussian is separable, so one row and one column of factors serve the stamp.
    std::vector<float> fx, fy;
    for (const TSimStar& star : Stars) {
        // Star positions are unbinned but the region's origin is in binned pixels, so the division
        // comes before the subtraction. Both draws precede the skip below, so the region does not
        // alter the random sequence for later stars.
        const double px = ((U() - 0.5) * s + star.X + DriftX) / b - x0;
        const double py = ((U() - 0.5) * s + star.Y + DriftY) / b - y0;
        if (px < -10 || py < -10 || px > W + 10 || py > H + 10) continue;
        // Peak height that makes the Gaussian's sum about Flux * t, since exp(-r2 / k) integrates
        // to pi * k. Binning thus sharpens a star without changing its total light.
        const double A = star.Flux * t / (kPi * k);
        const int32_t xa = std::max(int32_t(std::floor(px - 4 * sigma - 1)), 0);
        const int32_t xb = std::min(int32_t(std::ceil(px + 4 * sigma + 1)), W - 1);
        const int32_t ya = std::max(int32_t(std::floor(py - 4 * sigma - 1)), 0);
        const int32_t yb = std::min(int32_t(std::ceil(py + 4 * sigma + 1)), H - 1);
        if (xa > xb || ya > yb) continue;
        fx.resize(size_t(xb - xa + 1));
        for (int32_t x = xa; x <= xb; ++x)
            fx[size_t(x - xa)] = float(std::exp(-(x - px) * (x - px) / k));
        fy.resize(size_t(yb - ya + 1));
        for (int32_t y = ya; y <= yb; ++y)
            fy[size_t(y - ya)] = float(A * std::exp(-(y - py) * (y - py) / k));
        for (int32_t y = ya; y <= yb; ++y) {
            float* row = FImage.data() + size_t(y) * size_t(W);
            const float ay = fy[size_t(y - ya)];
            if (!IsColor) {
                for (int32_t x = xa; x <= xb; ++x)
                    row[x] += ay * fx[size_t(x - xa)];
            } else {
                // Colour sites by the sensor position, so an odd sub-frame origin keeps the mosaic.
                const int32_t py2 = ((y0 + y) & 1) * 2;
                for (int32_t x = xa; x <= xb; ++x) {
                    // Index within the 2 x 2 colour cell: 0 is red (even row, even column), 3 is
                    // blue, 1 and 2 are green.
                    const int32_t p = py2 + ((x0 + x) & 1);
                    const double c = p == 0 ? star.Red : p == 3 ? star.Blue : star.Green;
                    row[x] += float(c) * ay * fx[size_t(x - xa)];
                }
            }
        }
    }

    // Must run before the conversion below, so the mask star's light gets shot noise, gain and
    // clipping like the rest.
    if (maskKind == 1 || maskKind == 2) RenderMask(W, H, b, x0, y0, s, sigma, k, t, maskKind);

    // Electrons to samples with noise from the table, in runs that end where the table does.
    // Every row starts at a random place of the table, taken as a ring. Frames that merely went
    // on where the last one stopped would now and then lie on the same stretch as a frame long
    // before, and the two would share the noise of most of their pixels; a row with a start of
    // its own meets an earlier frame's noise only by a rare chance, and then alone.
    const float r2 = float(r * r), gf = float(g), of = float(o);
    const float* noise = NoiseTable.data();
    const bool haveNoise = !NoiseTable.empty();
    const int32_t noiseSize = int32_t(NoiseTable.size());
    for (int32_t y = 0; y < H; ++y) {
        const float* src = FImage.data() + size_t(y) * size_t(W);
        uint16_t* dst = Frame.Row(y);
        if (haveNoise) NoiseIndex = int32_t(RandomBelow(uint32_t(noiseSize)));
        int32_t x = 0;
        while (x < W) {
            // Splitting at the table's end spares the inner loop a wrap test. A row of 1936
            // starting at index 262000 takes runs of 144 and 1792.
            const int32_t run = haveNoise ? std::min(W - x, noiseSize - NoiseIndex) : W - x;
            const float* n = haveNoise ? noise + NoiseIndex : nullptr;
            for (int32_t i = 0; i < run; ++i) {
                const float e = src[x + i];
                // Shot noise has a variance equal to the electron count and adds to the squared
                // read noise. With e = 96 and read noise 2, sigma is 10; a table value of 1 at
                // gain 0 and offset 20 then gives 106 + 200 = 306.
                const float sigma = std::sqrt(r2 + std::max(e, 0.0f));
                float adu = (e + (n ? n[i] : 0.0f) * sigma) * gf + of;
                // Clamped before the conversion, because a value outside 16 bits would wrap
                // instead of saturating.
                adu = std::min(std::max(adu, 0.0f), 65535.0f);
                dst[x + i] = uint16_t(std::lrint(adu));
            }
            x += run;
            if (haveNoise) {
                NoiseIndex += run;
                if (NoiseIndex >= noiseSize) NoiseIndex = 0;
            }
        }
    }

    Frame.MaxADU = 65535;
    Frame.SensorType = Info.SensorType;
    Frame.BayerOffsetX = 0;
    Frame.BayerOffsetY = 0;
    Frame.BinX = b;
    Frame.BinY = b;
    Frame.StartX = x0;
    Frame.StartY = y0;
    Frame.Exposure = t;
    Frame.Gain = Gain;
    Frame.Offset = Offset;
    Frame.DateObs = ExposureStartUtc;
}

void TSimCamera::RenderMask(int32_t W, int32_t H, int32_t b, int32_t x0, int32_t y0, double s, double sigma,
                            double k, double t, int32_t kind) {
    // The mask star sits at the sensor centre and follows the same drift as the field; if it falls
    // outside the region, no spikes are drawn at all.
    const double mx = ((U() - 0.5) * s + SensorWidth / 2.0 + DriftX) / b - x0;
    const double my = ((U() - 0.5) * s + SensorHeight / 2.0 + DriftY) / b - y0;
    if (!(mx > 0 && mx < W - 1 && my > 0 && my < H - 1)) return;
    const double focusError = SimFocusError.load(std::memory_order_relaxed);

    struct TSpike {
        double cosT, sinT, offset;
    };
    std::vector<TSpike> spikes;
    const int groups = kind == 1 ? 1 : 3;
    for (int n = 0; n < groups; ++n) {
        double centre, spread, m;
        if (kind == 1) {
            centre = 35;
            spread = 40;
            m = 1.5 * focusError;
        } else {
            centre = 120.0 * n + 25;
            spread = 30;
            // At zero focus error the three groups' middle spikes are offset by about +0.69, 0 and
            // -0.69 pixels; a focus error shifts all three by the same amount.
            m = 0.8 * std::cos((120.0 * n - 30) * kPi / 180) + 1.5 * focusError;
        }
        m += (U() - 0.5) * 0.15;
        for (int j = -1; j <= 1; ++j) {
            const double theta = (centre + j * spread / 2) * kPi / 180;
            // Only the middle spike of a group moves with focus. The outer two, at half the spread
            // to either side, stay centred as the reference.
            spikes.push_back({std::cos(theta), std::sin(theta), j == 0 ? m / b : 0.0});
        }
    }
    // Dividing by sqrt(pi * k) normalises the profile across a spike, and b makes up for the fewer
    // binned pixels along it, so a spike's total light hardly depends on binning.
    const double S = kMaskStarFlux * t * 0.0006 * b / std::sqrt(kPi * k) * (kind == 2 ? 0.6 : 1.0);
    const double L = 380.0 / b;
    const double lambda = 250.0 / b;
    const double core = kMaskStarFlux * t / (kPi * k);
    const double across_max = 4 * sigma;
    // Squared radius at which core * exp(-r2 / k) falls to 1e-30, solved for r2. The lower limit
    // of 1 keeps the logarithm finite for a zero exposure.
    const double coreReach = k * std::log(std::max(core, 1.0) * 1e30);
    const int32_t xa = std::max(int32_t(std::ceil(mx - L)), 0),
                  xb = std::min(int32_t(std::floor(mx + L)), W - 1);
    const int32_t ya = std::max(int32_t(std::ceil(my - L)), 0),
                  yb = std::min(int32_t(std::floor(my + L)), H - 1);
    for (int32_t y = ya; y <= yb; ++y) {
        float* row = FImage.data() + size_t(y) * size_t(W);
        const double dy = y - my;
        for (int32_t x = xa; x <= xb; ++x) {
            const double dx = x - mx;
            double sum = 0;
            for (const TSpike& sp : spikes) {
                // Rotates the pixel into the spike's axes: signed distance from its line, and
                // distance along it. The absolute value of the latter lets one entry draw both
                // arms through the star.
                const double across = -dx * sp.sinT + dy * sp.cosT - sp.offset;
                const double along = std::fabs(dx * sp.cosT + dy * sp.sinT);
                if (std::fabs(across) <= across_max && along <= L)
                    sum += std::exp(-along / lambda - across * across / k);
            }
            // The core is computed only where it still adds more than 1e-30 electrons.
            const double r2 = dx * dx + dy * dy;
            const double coreValue = r2 < coreReach ? core * std::exp(-r2 / k) : 0.0;
            row[x] += float(coreValue + S * sum);
        }
    }
}

} // namespace capture
