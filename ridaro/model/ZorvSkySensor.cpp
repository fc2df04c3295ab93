/*
 * Turns an image of expected electrons into the samples a camera would deliver. SimulateSensor
 * fetches the fixed sensor pattern from the cache, rebuilding it when its key changes, then draws
 * shot noise, adds cosmic rays and reads out with full well, read noise and quantisation. The
 * fixed pattern comes from position hashes, so it does not depend on evaluation order; the noise
 * of a frame comes from one generator stream whose draws must stay in a fixed order, however the
 * rows are split over threads. GainModelAt and LoadSensorAnalysis set the gain-dependent
 * parameters beforehand.
 */
#include "ZorvSkySensor.h"

#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "uCommon.h"
#include "uParallel.h"
#include "uTranslate.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Shifts and odd multipliers are each reversible, so different inputs give different outputs; 0
// stays 0.
inline uint32_t Mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// The added half keeps the result above zero, at least 2^-25, so its logarithm is finite. The
// largest inputs round up to exactly 1.
inline float UnitOf(uint32_t h) {
    return (float(h >> 8) + 0.5f) * 5.9604644775390625e-8f;
}

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // trimmed as blanks.
    while (a < b && (unsigned char)s[a] <= ' ')
        ++a;
    while (b > a && (unsigned char)s[b - 1] <= ' ')
        --b;
    return s.substr(a, b - a);
}

// Empty cells are kept so that later columns do not shift: "a;;b" gives three cells and an empty
// string gives one.
std::vector<std::string> SplitStrict(const std::string& s) {
    std::vector<std::string> r;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(';', start);
        if (p == std::string::npos) {
            r.push_back(s.substr(start));
            return r;
        }
        r.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// A number with '.' as the decimal separator, whatever the locale; NaN when the cell is not one.
// "inf" and a value beyond the double range read as unreadable too: no sensor has them.
double CellNumber(const std::vector<std::string>& Cells, int Column) {
    const double nan = std::nan("");
    // A column absent from the header (-1) and a row that is too short both read as NaN.
    if (Column < 0 || size_t(Column) >= Cells.size()) return nan;
    std::string t = Trim(Cells[size_t(Column)]);
    // from_chars does not accept a leading plus sign.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return nan;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole cell must be consumed: "1,5" stops at the comma after 1 and is rejected rather
    // than read as 1.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return nan;
    return v;
}

} // namespace

TSensorParams DefaultSensorParams() {
    return TSensorParams{};
}

// Overwrites conversion, read noise and full well and leaves the other parameters alone. The well
// changes solely by the step at HcgGain; a value of zero or less there disables the step.
void GainModelAt(TSensorParams& Params, const TGainModel& Model, double Gain) {
    const bool hcg = Model.HcgGain > 0 && Gain >= Model.HcgGain;
    Params.EPerAdu = Model.EPerAduAt0 / GainFactor(Model, Gain);
    Params.ReadNoiseE = ReadNoiseAtGain(Model, Gain);
    Params.FullWellE = hcg ? Model.FullWellE * Model.HcgWellFactor : Model.FullWellE;
}

TSensorWindow SensorWindow(int32_t Width, int32_t Height, int32_t Bin, int32_t X0, int32_t Y0) {
    return TSensorWindow{Width, Height, std::max(Bin, 1), X0, Y0};
}

// A pure function of its arguments, so a pixel keeps its value whichever thread or window asks for
// it. Salt separates the independent patterns that share one seed.
float NoiseHash(uint32_t Seed, uint32_t X, uint32_t Y, uint32_t Salt) {
    uint32_t h = Mix(Seed ^ Salt);
    h = Mix(h ^ (X * 0x9E3779B1u));
    h = Mix(h ^ (Y * 0x85EBCA77u));
    return UnitOf(h);
}

double NoiseGauss(uint32_t Seed, uint32_t X, uint32_t Y, uint32_t Salt) {
    const double u1 = NoiseHash(Seed, X, Y, Salt);
    // Box-Muller needs a second uniform, taken from the flipped salt. Two salts that differ by
    // exactly this mask would share their uniforms, so new ones must avoid that.
    const double u2 = NoiseHash(Seed, X, Y, Salt ^ 0xA5A5A5A5u);
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
}

double DarkFactor(const TSensorParams& Params, double Temperature) {
    // With a doubling step of 6 degrees, 12 degrees below the reference gives 2^-2 = 0.25. The
    // minimum step of 0.5 prevents division by zero.
    return std::pow(2.0, (Temperature - Params.DarkRefC) / std::max(Params.DarkDoublingC, 0.5));
}

bool IsHotPixel(const TSensorParams& Params, int32_t X, int32_t Y) {
    // The hash is uniform, so about HotFraction of the pixels fall below it, and they are the same
    // ones in each frame with this sensor seed.
    return Params.HotFraction > 0 &&
           NoiseHash(uint32_t(Params.Seed), uint32_t(X), uint32_t(Y), 0x3C6EF372u) < Params.HotFraction;
}

float PrnuFactor(const TSensorParams& Params, int32_t X, int32_t Y) {
    const float g = float(NoiseGauss(uint32_t(Params.Seed), uint32_t(X), uint32_t(Y), 0x5BE0CD19u));
    // A strongly negative deviate must not make the sensitivity negative.
    return std::max(0.0f, 1.0f + g * float(Params.Prnu));
}

float LcgUniform(uint32_t& State) {
    State = State * 1664525u + 1013904223u;
    return UnitOf(State);
}

// Takes exactly two draws, u1 first. SimulateSensor skips ahead in the stream by that number, so
// both must change together.
double LcgGauss(uint32_t& State) {
    const double u1 = LcgUniform(State);
    const double u2 = LcgUniform(State);
    return std::cos(2 * kPi * u2) * std::sqrt(-2 * std::log(u1));
}

// Multiplies uniforms until the product falls to e^-Lambda. For Lambda = 1 the limit is 0.368;
// draws 0.7, 0.6, 0.5 give 0.7, 0.42, 0.21, hence 2. This uses one draw more than the result, the
// normal approximation above 30 uses two, and a Lambda that is zero, negative or NaN uses none.
double LcgPoisson(uint32_t& State, double Lambda) {
    if (!(Lambda > 0)) return 0;
    if (Lambda > 30) return std::max(0.0, std::rint(Lambda + std::sqrt(Lambda) * LcgGauss(State)));
    const double L = std::exp(-Lambda);
    double p = LcgUniform(State);
    double k = 0;
    while (p > L) {
        k += 1;
        p *= LcgUniform(State);
    }
    return k;
}

// Lists the inputs of FillSensorRows, so a parameter newly read there must be added here or stale
// maps would be reused. Temperature, exposure and gain are absent because they are applied after
// the maps. Values that agree to six significant digits share a key.
std::string SensorMapKey(const TSensorParams& P, const TSensorWindow& W) {
    return fmt::sprintf("%d %d %d %d %d|%d %d %d|%g %g %g %g %g|%g %g %g %g|%g %g", W.Width, W.Height, W.Bin,
                        W.X0, W.Y0, P.Seed, P.Width, P.Height, P.DarkE, P.DarkSpread, P.Prnu, P.HotFraction,
                        P.HotFactor, P.AmpGlow, P.GlowX, P.GlowY, P.GlowRadiusPx, P.ColumnNoise, P.BiasNoise);
}

// Fills rows First to Last, both included, and writes nowhere else, so several bands can work on
// the same arrays at once. The values come from hashes of physical coordinates, which makes the
// result independent of the split.
void FillSensorRows(const TSensorParams& P, const TSensorWindow& W, float* Prnu, float* Dark, float* Bias,
                    int32_t First, int32_t Last) {
    const int32_t bin = std::max(W.Bin, 1);
    const uint32_t seed = uint32_t(P.Seed);
    const double f = double(bin) * bin;
    // Half the variance is subtracted in the exponent so that the log-normal spread has mean 1 and
    // the average dark current stays DarkE.
    const double spread2 = P.DarkSpread * P.DarkSpread / 2;
    const double glowR = std::max(P.GlowRadiusPx, 1.0);
    // The glow centre is a fraction of the full sensor in physical pixels, so moving or binning
    // the window does not move it on the chip.
    const double gx = (P.Width - 1) * P.GlowX, gy = (P.Height - 1) * P.GlowY;
    // The column offsets depend on x alone: one evaluation per physical column of the window.
    std::vector<double> column(size_t(W.Width) * size_t(bin));
    for (int32_t c = 0; c < W.Width; ++c)
        for (int32_t i = 0; i < bin; ++i) {
            // The window origin counts binned pixels: X0 = 10, c = 3, bin = 2 and i = 1 give
            // column 13 * 2 + 1 = 27.
            const int32_t x = (W.X0 + c) * bin + i;
            column[size_t(c) * bin + i] = NoiseGauss(seed, uint32_t(x), 0, 0x6A09E667u) * P.ColumnNoise;
        }
    for (int32_t r = First; r <= Last; ++r) {
        const size_t rowBase = size_t(r) * size_t(W.Width);
        for (int32_t c = 0; c < W.Width; ++c) {
            double sens = 0, dark = 0, bias = 0;
            for (int32_t j = 0; j < bin; ++j)
                for (int32_t i = 0; i < bin; ++i) {
                    const int32_t x = (W.X0 + c) * bin + i, y = (W.Y0 + r) * bin + j;
                    const uint32_t ux = uint32_t(x), uy = uint32_t(y);
                    sens += PrnuFactor(P, x, y);
                    double d =
                        std::exp(NoiseGauss(seed, ux, uy, 0x2B7E1516u) * P.DarkSpread - spread2) * P.DarkE;
                    // A hot pixel gains an additional amount with median HotFactor; it is not a
                    // multiple of the pixel's own dark current.
                    if (IsHotPixel(P, x, y))
                        d += std::exp(0.8 * NoiseGauss(seed, ux, uy, 0x4A1B9D03u)) * P.HotFactor;
                    if (P.AmpGlow > 0) d += std::exp(-std::hypot(x - gx, y - gy) / glowR) * P.AmpGlow;
                    dark += d;
                    bias += column[size_t(c) * bin + i] + NoiseGauss(seed, ux, uy, 0x7F1C2E35u) * P.BiasNoise;
                }
            // Sensitivity and bias are averaged over the bin, but dark electrons are summed, since
            // charge adds up in a binned pixel.
            Prnu[rowBase + c] = float(sens / f);
            Dark[rowBase + c] = float(dark);
            Bias[rowBase + c] = float(bias / f);
        }
    }
}

TSensorFillThread::TSensorFillThread(const TSensorParams& Params, const TSensorWindow& Window, float* Prnu,
                                     float* Dark, float* Bias, int32_t First, int32_t Last)
    : FParams(Params), FWindow(Window), FPrnu(Prnu), FDark(Dark), FBias(Bias), FFirst(First), FLast(Last) {
    // Started in the body, after the initialiser list, because Execute reads these members at
    // once.
    Start();
}

TSensorFillThread::~TSensorFillThread() {
    // Joins before the members are destroyed. The map arrays must stay allocated and unmoved until
    // then.
    WaitFor();
}

void TSensorFillThread::Execute() {
    FillSensorRows(FParams, FWindow, FPrnu, FDark, FBias, FFirst, FLast);
}

// Sizes the three maps and fills them, on several threads when large. The key is cleared first and
// left empty, so a failed build cannot pass for a valid one; the caller stores the key after
// success.
void BuildSensorMaps(const TSensorParams& Params, const TSensorWindow& Window, TZorvSensorCache& Cache) {
    Cache.Key.clear();
    const int64_t w = std::max(Window.Width, 0), h = std::max(Window.Height, 0);
    const size_t n = size_t(w) * size_t(h);
    try {
        Cache.Prnu.assign(n, 0.0f);
        Cache.Dark.assign(n, 0.0f);
        Cache.Bias.assign(n, 0.0f);
    } catch (const std::bad_alloc&) {
        // The failure may come after one or two maps were already resized, so all three are
        // emptied together.
        Cache.Prnu = {};
        Cache.Dark = {};
        Cache.Bias = {};
        throw Exception(fmt::sprintf(Translate("sensor maps of %d x %d pixels do not fit into memory"),
                                     Window.Width, Window.Height));
    } catch (const std::length_error&) {
        // A size above what a vector can ever hold is reported this way instead of as bad_alloc.
        Cache.Prnu = {};
        Cache.Dark = {};
        Cache.Bias = {};
        throw Exception(fmt::sprintf(Translate("sensor maps of %d x %d pixels do not fit into memory"),
                                     Window.Width, Window.Height));
    }
    if (n == 0) return;
    const int64_t bin = std::max(Window.Bin, 1);
    int32_t bands = 1;
    // The work grows with physical pixels, so binning counts: 500 x 500 at bin 2 already makes
    // 1000000 and is split.
    if (bin * bin * w * h > 999999) {
        const unsigned cpus = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0. Limiting the bands to the row count leaves none of
        // them empty.
        bands = int32_t(std::min<int64_t>({cpus == 0 ? 1 : int64_t(cpus), 8, h}));
    }
    std::vector<std::unique_ptr<TSensorFillThread>> threads;
    // The calling thread takes band 0 itself. The 64-bit products split without gaps: 10 rows in 3
    // bands give 0-2, 3-5 and 6-9.
    for (int32_t i = 1; i < bands; ++i)
        threads.push_back(std::make_unique<TSensorFillThread>(
            Params, Window, Cache.Prnu.data(), Cache.Dark.data(), Cache.Bias.data(), int32_t(h * i / bands),
            int32_t(h * (i + 1) / bands - 1)));
    FillSensorRows(Params, Window, Cache.Prnu.data(), Cache.Dark.data(), Cache.Bias.data(), 0,
                   int32_t(h / bands - 1));
    threads.clear(); // each destructor joins its thread
}

void AddCosmicRay(uint32_t& State, std::vector<double>& Image, int32_t Width, int32_t Height, int32_t Bin) {
    AddCosmicRay(State, Image.data(), Width, Height, Bin);
}

void AddCosmicRay(uint32_t& State, double* Image, int32_t Width, int32_t Height, int32_t Bin) {
    // The five draws are separate statements in a fixed order and are made even for a track that
    // misses the image, so each ray advances the stream equally.
    const double u1 = LcgUniform(State), u2 = LcgUniform(State), u3 = LcgUniform(State);
    const double u4 = LcgUniform(State), u5 = LcgUniform(State);
    // Exponential track length with a mean of 3 physical pixels, converted to binned ones.
    const double len = -3 * std::log(u4) / std::max(Bin, 1);
    const double E = 600 - 2500 * std::log(u5);
    // About two samples per pixel of length, and at least one because u4 can be 1 and the length
    // then 0. A length of 2.3 gives 5 samples with a fifth of E each.
    const int32_t n = std::max(1, int32_t(std::ceil(2 * len)));
    const double phi = 2 * kPi * u3;
    const double sx = u1 * Width, sy = u2 * Height;
    for (int32_t k = 0; k < n; ++k) {
        const double t = (k + 0.5) * len / n;
        const double px = std::floor(sx + t * std::cos(phi)), py = std::floor(sy + t * std::sin(phi));
        // floor turns positions just outside into -1, so they fail this test instead of landing in
        // row or column 0. Energy that falls outside is lost.
        if (px >= 0 && py >= 0 && px < Width && py < Height)
            Image[size_t(py) * size_t(Width) + size_t(px)] += E / n;
    }
}

// Scatters neighbouring frame seeds over the generator's states; the mapping is one to one, so two
// different seeds do not start at the same state.
uint32_t SensorFrameStream(uint32_t Seed) {
    return Mix(Mix(Seed) ^ 0xC0FFEE11u);
}

uint32_t LcgSkip(uint32_t State, uint64_t Steps) {
    // x -> a x + c applied Steps times is again x -> A x + C; A and C are built from the
    // compositions for 1, 2, 4, ... steps.
    uint32_t mulAll = 1, addAll = 0, mul = 1664525u, add = 1013904223u;
    for (; Steps != 0; Steps >>= 1) {
        // For 5 steps, binary 101, the compositions for 1 and 4 steps are combined. Zero steps
        // return State unchanged.
        if (Steps & 1) {
            mulAll *= mul;
            addAll = addAll * mul + add;
        }
        // Applying the map twice gives mul^2 x + (mul + 1) add, so add must be updated before mul
        // is squared. The wrap at 32 bits is the generator's own modulus.
        add = (mul + 1) * add;
        mul *= mul;
    }
    return mulAll * State + addAll;
}

// Seed 0 gives the noise-free mean frame: no shot noise, cosmic rays or read noise, but still the
// fixed pattern, clipping and quantisation. The call may rewrite Cache, so concurrent calls must
// not share one.
TSensorResult SimulateSensor(const TSensorParams& Params, const TSensorWindow& Window,
                             const std::vector<float>& Electrons, double Exposure, uint32_t Seed,
                             std::vector<float>& Samples, TZorvSensorCache& Cache) {
    TSensorResult result;
    if (Window.Width <= 0 || Window.Height <= 0) {
        Samples.clear();
        return result;
    }
    const std::string key = SensorMapKey(Params, Window);
    if (key != Cache.Key) {
        BuildSensorMaps(Params, Window, Cache);
        // Stored after the build has returned; if it throws, the key stays empty and the next call
        // tries again.
        Cache.Key = key;
    }
    const int32_t W = Window.Width, H = Window.Height;
    const size_t n = size_t(W) * size_t(H);
    // Every value is written below before it is read; the pages are first touched by the bands.
    std::unique_ptr<double[]> electrons(new double[n]);
    double* e = electrons.get();
    Samples.resize(n);
    uint32_t s = SensorFrameStream(Seed);
    // The dark map holds rates at the reference temperature; this scales them to the current
    // temperature and the exposure.
    const double k = DarkFactor(Params, Params.TempC) * Exposure;
    // An electron image of the wrong size is not read at all, and the frame then holds dark
    // current alone.
    const bool signal = Electrons.size() == n;
    const float* dark = Cache.Dark.data();
    const float* prnu = Cache.Prnu.data();
    const float* in = Electrons.data();
    const auto mean = [&](size_t i) {
        double v = k * dark[i];
        // Negative input counts as no light, and so does NaN, because max keeps its first argument
        // when the comparison fails. The dark current is not weighted with the sensitivity.
        if (signal) v += std::max(0.0f, in[i]) * double(prnu[i]);
        return v;
    };
    constexpr int32_t kRowsPerBand = 16;
    // Shot noise and dark current, LcgPoisson of every pixel's mean from one generator stream in
    // pixel order. Only the walk through the stream is sequential: e^-mean is computed before it
    // in bands, and the normal approximation of large means after it, from the generator state
    // the walk left at that pixel (kept in the pixel as -1 - state until then).
    constexpr double kLargeMean = 2; // above every e^-mean: the mean is above 30
    if (Seed == 0) {
        ParallelFor(
            0, H - 1,
            [&](int32_t First, int32_t Last, int32_t) {
                for (size_t i = size_t(First) * W, end = size_t(Last + 1) * W; i < end; ++i)
                    e[i] = mean(i);
            },
            kRowsPerBand);
    } else {
        ParallelFor(
            0, H - 1,
            [&](int32_t First, int32_t Last, int32_t) {
                for (size_t i = size_t(First) * W, end = size_t(Last + 1) * W; i < end; ++i) {
                    const double v = mean(i);
                    // One number encodes the case: 0 for no draw, 2 for the normal approximation,
                    // otherwise e^-mean, which is at most 1. A mean of 2 stores about 0.135.
                    e[i] = !(v > 0) ? 0.0 : v > 30 ? kLargeMean : std::exp(-v);
                }
            },
            kRowsPerBand);
        for (size_t i = 0; i < n; ++i) {
            const double L = e[i];
            if (L == 0) continue; // no draw, no electron
            if (L > 1) {
                // States fit into a double exactly, and even state 0 gives -1, so a negative value
                // cannot be confused with a count. State 5 is kept as -6 and read back as 5.
                e[i] = -1.0 - double(s);
                // Steps over the two draws LcgGauss will take later from the saved state;
                // otherwise the following pixels would reuse them.
                s = s * 1664525u + 1013904223u;
                s = s * 1664525u + 1013904223u;
                continue;
            }
            // LcgUniform, kept in registers: the state and the product are the two chains the
            // walk waits on.
            uint32_t state = s * 1664525u + 1013904223u;
            double p = UnitOf(state);
            int32_t count = 0;
            while (p > L) {
                ++count;
                state = state * 1664525u + 1013904223u;
                p *= UnitOf(state);
            }
            s = state;
            e[i] = count;
        }
        ParallelFor(
            0, H - 1,
            [&](int32_t First, int32_t Last, int32_t) {
                for (size_t i = size_t(First) * W, end = size_t(Last + 1) * W; i < end; ++i)
                    if (e[i] < 0) {
                        // Works on a private copy of the state, so the bands need no order among
                        // themselves. The mean is computed anew because its slot held the state.
                        uint32_t state = uint32_t(-1.0 - e[i]);
                        const double v = mean(i);
                        e[i] = std::max(0.0, std::rint(v + std::sqrt(v) * LcgGauss(state)));
                    }
            },
            kRowsPerBand);
    }
    // Read-out: cosmic rays into the electrons, full well, read noise, conversion and quantum.
    const int32_t bin = std::max(Window.Bin, 1);
    const double f = double(bin) * bin;
    if (Seed != 0 && Params.CosmicRate > 0) {
        // The pixel size goes from micrometres to centimetres, making the rate one per cm^2 and
        // second. Four million 5 um pixels cover 1 cm^2; a rate of 0.05 over 60 s then expects 3
        // hits.
        const double area = (Params.PixelUm * 1e-4) * (Params.PixelUm * 1e-4);
        // More tracks than pixels would only cost time (a huge rate hung the camera thread):
        // the count stops there, which also keeps it within 32 bits.
        const double pixels = double(n);
        const double lambda = std::min(area * f * double(W) * double(H) * Params.CosmicRate * Exposure, pixels);
        // The random count can exceed its mean, so the limit is applied again after the draw.
        result.CosmicHits = int32_t(std::min(LcgPoisson(s, lambda), pixels));
        for (int32_t h = 0; h < result.CosmicHits; ++h)
            AddCosmicRay(s, e, W, H, bin);
    }
    const int32_t bits = std::clamp(Params.Bits, 8, 16);
    const double q = double(1 << (16 - bits));
    // The highest multiple of q: 12 bits give q = 16 and top = 65520, which is 4095 * 16.
    const double top = 65535 - (q - 1);
    const double well = f * Params.FullWellE;
    // Independent noise adds in quadrature, so a 2 x 2 bin has twice the noise of one pixel, while
    // its well is four times as deep.
    const double readNoise = std::sqrt(f) * Params.ReadNoiseE;
    const double perAdu = std::max(Params.EPerAdu, 1e-6);
    const float offset = float(Params.OffsetAdu);
    const float* bias = Cache.Bias.data();
    // The read noise takes exactly two draws per pixel, so a band's generator state is the
    // state after the cosmic rays moved on by two draws per pixel before the band.
    std::atomic<int32_t> clipped{0};
    ParallelFor(
        0, H - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            const size_t first = size_t(First) * W, end = size_t(Last + 1) * W;
            // A band starting at row 10 of a 100 pixel wide window skips 2000 draws and continues
            // exactly where the previous band ends.
            uint32_t state = LcgSkip(s, 2 * uint64_t(first));
            int32_t bandClipped = 0;
            for (size_t i = first; i < end; ++i) {
                double v = e[i];
                // Clipping comes before the read noise, so saturated pixels still scatter. A pixel
                // exactly at the well counts as clipped.
                if (v >= well) {
                    v = well;
                    ++bandClipped;
                }
                if (Seed != 0) v += LcgGauss(state) * readNoise;
                const float start = bias[i] + offset;
                // Rounds to the grid of the converter: at 12 bits a value of 1003 becomes 63 * 16
                // = 1008.
                const double adu = std::rint((v / perAdu + start) / q) * q;
                Samples[i] = float(std::clamp(adu, 0.0, top));
            }
            // Added once per band, which spares an atomic operation for each pixel.
            clipped += bandClipped;
        },
        kRowsPerBand);
    result.Clipped = clipped.load();
    return result;
}

// Reads a semicolon-separated table of measured gains and interpolates it at Gain. Params is
// changed only after all checks have passed; on failure it keeps its values and Message holds the
// reason.
bool LoadSensorAnalysis(const std::string& FileName, double Gain, TSensorParams& Params,
                        std::string& Message) {
    Message.clear();
    std::ifstream in(FileName, std::ios::binary);
    if (!in) {
        Message = Translate("file not found: ") + FileName;
        return false;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // The stream is binary, so a carriage return before the line feed is still there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() < 2) {
        Message = Translate("empty sensor analysis");
        return false;
    }
    std::string header = Trim(lines[0]);
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const std::vector<std::string> names = SplitStrict(header);
    auto column = [&](const char* name) {
        // Names must match exactly apart from case, without blanks beside the semicolons; the
        // first match wins.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return int(i);
        return -1;
    };
    const int cGain = column("gain"), cE = column("e_per_adu"), cRn = column("read_noise_e");
    const int cFw = column("full_well_e"), cOff = column("offset_adu");
    // Only these two columns are required. The others read as NaN and get a default or are ignored
    // below.
    if (cE < 0 || cRn < 0) {
        Message = Translate("columns e_per_adu / read_noise_e missing");
        return false;
    }
    std::vector<TRow> rows;
    for (size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> cells = SplitStrict(Trim(lines[l]));
        TRow r;
        r.gain = CellNumber(cells, cGain);
        // NaN would break the ordering that the sort needs.
        if (std::isnan(r.gain)) r.gain = 0;
        r.e_per_adu = CellNumber(cells, cE);
        r.read_noise_e = CellNumber(cells, cRn);
        r.full_well_e = CellNumber(cells, cFw);
        r.offset_adu = CellNumber(cells, cOff);
        // Drops blank and damaged lines; the conversion must be positive because its logarithm is
        // taken later.
        if (!std::isnan(r.e_per_adu) && !std::isnan(r.read_noise_e) && r.e_per_adu > 0) rows.push_back(r);
    }
    if (rows.empty()) {
        Message = Translate("no valid row in the sensor analysis");
        return false;
    }
    // Rows of equal gain keep their order in the file.
    std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.gain < b.gain; });
    TRow v;
    // Outside the measured range the nearest end row is used, without extrapolation. This also
    // covers a table of one row, so the branch below has two neighbours.
    if (Gain <= rows.front().gain) {
        v = rows.front();
    } else if (Gain >= rows.back().gain) {
        v = rows.back();
    } else {
        size_t b = 1;
        while (b < rows.size() && rows[b].gain < Gain)
            ++b;
        const TRow& ra = rows[b - 1];
        const TRow& rb = rows[b];
        const double t = (Gain - ra.gain) / std::max(rb.gain - ra.gain, 1e-9);
        auto lerp = [t](double x, double y) { return x + (y - x) * t; };
        // Interpolated in the logarithm because gain acts as a factor: halfway between 4 and 1
        // lies 2, not 2.5.
        v.e_per_adu = std::exp(lerp(std::log(ra.e_per_adu), std::log(rb.e_per_adu)));
        v.read_noise_e = lerp(ra.read_noise_e, rb.read_noise_e);
        v.full_well_e = lerp(ra.full_well_e, rb.full_well_e);
        v.offset_adu = lerp(ra.offset_adu, rb.offset_adu);
    }
    // Finite cells far apart can still interpolate past the double range.
    if (!std::isfinite(v.e_per_adu) || !std::isfinite(v.read_noise_e)) {
        Message = Translate("no valid row in the sensor analysis");
        return false;
    }
    Params.EPerAdu = v.e_per_adu;
    Params.ReadNoiseE = v.read_noise_e;
    // If either neighbour lacks this value the interpolation is NaN, the comparison fails and the
    // existing parameter stays. The same holds for the offset.
    if (v.full_well_e > 0 && std::isfinite(v.full_well_e)) Params.FullWellE = v.full_well_e;
    if (v.offset_adu > 0 && std::isfinite(v.offset_adu)) Params.OffsetAdu = v.offset_adu;
    return true;
}
