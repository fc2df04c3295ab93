/*
 * Runs the sensor analysis engine from end to end on fake time and checks its physics, its pauses
 * and its CSV table. A rig makes each frame from an exposure time, the script host delivers it to
 * the engine's sink, and the engine's Tick picks it up; Host.Run repeats that cycle and can answer
 * the cap and panel prompts. Expected values come from the simulator's gain model or from the
 * constants of the synthetic sensor, so each measurement has a known answer. The frame sink, the
 * curve fit, the pair statistics and the CSV text are also tested without an engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "SensorTestHost.h"
#include "TestSupport.h"
#include "ZorvSkySensor.h"
#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"
#include "uGainModel.h"

using capture::BuildSensorCsv;
using capture::FinishResult;
using capture::FitPtc;
using capture::PairStats;
using capture::TPtcPoint;
using capture::TSensorPairStats;

namespace {

// The simulator as an ideal flat panel: no stars, an even 20 e-/s sky, offset 50 (500 ADU) so
// no read noise is clipped at 0.
struct SimRig {
    // Camera and host hold this same clock, so it must be declared before both: members are
    // initialised in declaration order.
    std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
    TClockedSim Cam{false, Clock};
    TScriptHost Host{Clock};
    explicit SimRig(bool Color = false) : Cam(Color, Clock) {
        // The mask and blur settings live outside the camera object, so they are reset here in
        // case an earlier test left them on; either would spoil the even field.
        SimMaskKind.store(0);
        SimFocusBlur.store(0);
        Cam.Connect();
        Cam.Stars.clear();
        Cam.SetOffset(50);
        // The lambda keeps a pointer to this rig, so a rig must stay where it was built. A
        // negative gain leaves the camera's gain alone.
        Host.Make = [this](TQXFrame& f, double e, int32_t g) {
            if (g >= 0) Cam.SetGain(g);
            Cam.StartExposure(e, true);
            // Exposures are in seconds and the clock in milliseconds, so 0.0105 s moves it by 11.
            // Without this step the simulated exposure would never end. The host later sets the
            // clock from its own start time, so the exposure is not counted twice.
            Clock->Now += int64_t(std::ceil(e * 1000));
            EXPECT_TRUE(Cam.ImageReady());
            Cam.DownloadFrame(f);
        };
    }
};

// A synthetic sensor: Gaussian noise of a known conversion gain, a light rate in ADU per second
// that clips at 65535.
struct SynthRig {
    std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
    TScriptHost Host{Clock};
    // The fixed seed makes runs repeatable, and the generator carries on from frame to frame, so
    // the two frames of a pair have different noise.
    std::mt19937 Rng{7};
    double RateAdu = 1000, EPerAdu = 0.5, ReadAdu = 3, OffsetAdu = 200;
    int32_t Size = 128, Channels = 1;
    // Read anew for each frame. While it is null, the light also falls on the dark pairs. It can
    // only be set once the engine exists, because the engine itself needs Host.
    const TSensorEngine* Engine = nullptr; // dark while it measures the dark pairs
    SynthRig() {
        Host.Make = [this](TQXFrame& f, double e, int32_t) {
            f.SetSize(Size, Size, Channels);
            const double rate = Engine && Engine->Phase() == 1 ? 0 : RateAdu;
            const double mean = OffsetAdu + rate * e;
            // Shot noise in ADU: a signal of 1000 ADU at 0.5 e-/ADU is 500 e-, whose variance of
            // 500 e-² is 500 / 0.25 = 2000 ADU², the same as 1000 / 0.5. Variance over mean thus
            // rises with slope 1 / EPerAdu, which is what the fit has to recover.
            const double sd = std::sqrt(ReadAdu * ReadAdu + rate * e / EPerAdu);
            std::normal_distribution<double> n(mean, sd);
            for (int64_t i = 0; i < f.SampleCount(); ++i)
                f.Data[size_t(i)] = uint16_t(std::clamp(std::lrint(n(Rng)), 0L, 65535L));
        };
    }
};

} // namespace

TEST(SensorAnalysis, RecoversTheSimulatorGainModel) {
    SimRig rig;
    TSensorEngine engine(rig.Host);
    std::string reason;
    ASSERT_TRUE(engine.Start({200, 300, 400}, reason)) << reason;
    EXPECT_EQ(engine.Prompt(), "Cover the telescope (cap), the frames must be completely dark.");
    // With answering off, Run returns at once in the waiting state, which proves that the engine
    // takes no dark frames before the user confirms the cap.
    rig.Host.Run(engine, false);
    EXPECT_EQ(engine.State(), TSensorEngine::sWaitUser);
    engine.Continue();
    rig.Host.Run(engine, false);
    ASSERT_EQ(engine.State(), TSensorEngine::sWaitUser);
    EXPECT_EQ(engine.Prompt(), "Uncover the telescope and illuminate it evenly and steadily (flat panel).");
    rig.Host.Run(engine);
    ASSERT_EQ(engine.State(), TSensorEngine::sFinished) << engine.Message();
    EXPECT_EQ(engine.Message(), "Analysis finished.");
    EXPECT_TRUE(rig.Host.Sinks.empty());
    // A budget of -1 lets the camera run without limit and 0 holds it back, so the engine must
    // lift its limit when it ends, or the live view would stand still.
    EXPECT_EQ(rig.Host.Budget, -1);
    const TGainModel model = DefaultGainModel();
    for (const capture::TSensorResult& r : engine.Results()) {
        SCOPED_TRACE(r.Gain);
        ASSERT_TRUE(r.Valid) << r.Message;
        // Gain divides the electrons per ADU, so the expected value is the one at gain 0 over the
        // gain factor.
        const double e = model.EPerAduAt0 / GainFactor(model, r.Gain);
        EXPECT_NEAR(r.EPerAdu / e, 1, 0.02);
        EXPECT_NEAR(r.ReadNoiseE / ReadNoiseAtGain(model, r.Gain), 1, 0.03);
        // The offset takes 500 of the 65535 ADU, so only 65035 ADU are left for light; the full
        // well is that range in electrons.
        EXPECT_NEAR(r.FullWellE / ((65535 - 500) * e), 1, 0.02);
        EXPECT_NEAR(r.OffsetAdu, 500, 1);
        EXPECT_GT(r.R2, 0.999);
        EXPECT_GE(r.Points.size(), 7u);
    }
}

// At 20 e-/s the host's longest exposure of 600 s collects about 12000 e-, too few to fill the
// range at gain 0. The engine must pause with a reason instead of reporting a full well it never
// saw.
TEST(SensorAnalysis, GainZeroCannotSaturate) {
    SimRig rig;
    TSensorEngine engine(rig.Host);
    std::string reason;
    ASSERT_TRUE(engine.Start({0}, reason));
    rig.Host.Run(engine);
    ASSERT_EQ(engine.State(), TSensorEngine::sPaused);
    EXPECT_EQ(engine.PauseReason(), "illumination is too weak for saturation even at the longest exposure");
    EXPECT_EQ(engine.Message(),
              "Paused: illumination is too weak for saturation even at the longest exposure");
    EXPECT_EQ(rig.Host.Logs.back(),
              "Sensor analysis: illumination is too weak for saturation even at the longest exposure");
    EXPECT_EQ(rig.Host.Budget, -1);
    // Continue repeats the search from its start.
    engine.Continue();
    EXPECT_EQ(engine.State(), TSensorEngine::sRunning);
    EXPECT_EQ(engine.Phase(), 2);
    // The search starts again at 10 ms instead of going on from the longest exposure, where it had
    // given up.
    EXPECT_DOUBLE_EQ(rig.Host.Exposure, 0.01);
    engine.Stop();
    EXPECT_EQ(engine.Message(), "Analysis stopped.");
    EXPECT_EQ(engine.State(), TSensorEngine::sIdle);
}

TEST(SensorAnalysis, StartRefusalsAndEmptyGainList) {
    SynthRig rig;
    TSensorEngine engine(rig.Host);
    std::string reason;
    rig.Host.Refusal = "No camera is connected.";
    EXPECT_FALSE(engine.Start({}, reason));
    EXPECT_EQ(reason, "No camera is connected.");
    rig.Host.Refusal.clear();
    ASSERT_TRUE(engine.Start({}, reason));
    EXPECT_TRUE(rig.Host.Running);
    EXPECT_EQ(engine.FramesTotal(), 23);
    // An empty list measures the camera's gain, under its own number (never "gain -1").
    EXPECT_EQ(engine.CurrentGain(), 100);
    EXPECT_EQ(engine.Message().find("-1"), std::string::npos) << engine.Message();
    // A refused second start must leave the running analysis untouched: the result below still has
    // gain 100, not 5.
    EXPECT_FALSE(engine.Start({5}, reason));
    EXPECT_EQ(reason, "Analysis is already running.");
    rig.Host.Run(engine);
    ASSERT_EQ(engine.State(), TSensorEngine::sFinished) << engine.Message();
    ASSERT_EQ(engine.Results().size(), 1u);
    const capture::TSensorResult& r = engine.Results()[0];
    EXPECT_EQ(r.Gain, 100);
    EXPECT_TRUE(r.Valid);
    EXPECT_NEAR(r.EPerAdu, 0.5, 0.02);
    EXPECT_NEAR(r.ReadNoiseAdu, 3, 0.15);
    EXPECT_EQ(BuildSensorCsv(engine.Results()).substr(0, 4), "gain");
}

// Each case breaks one condition and expects the matching pause text. At 1e9 ADU/s even 0.0001 s
// gives 100000 ADU, which clips; at 0.001 ADU/s even 600 s adds only 0.6 ADU to the offset.
TEST(SensorAnalysis, PausesForEveryCameraProblem) {
    struct Case {
        const char* name;
        std::function<void(SynthRig&)> setup;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"rgb", [](SynthRig& r) { r.Channels = 3; },
         "the analysis needs raw frames (the camera delivers RGB)"},
        {"bright", [](SynthRig& r) { r.RateAdu = 1e9; },
         "illumination is too strong even at the shortest exposure"},
        {"dark", [](SynthRig& r) { r.RateAdu = 0.001; },
         "illumination is too weak even at the longest exposure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SynthRig rig;
        c.setup(rig);
        TSensorEngine engine(rig.Host);
        // Needed for the bright case: without it the dark pairs would be lit too, and clipped
        // before the light search begins.
        rig.Engine = &engine;
        std::string reason;
        ASSERT_TRUE(engine.Start({1}, reason));
        rig.Host.Run(engine);
        ASSERT_EQ(engine.State(), TSensorEngine::sPaused);
        EXPECT_EQ(engine.PauseReason(), c.reason);
    }
    // No frame: the live view stopped, or the camera silent past the deadline.
    SynthRig rig;
    TSensorEngine engine(rig.Host);
    std::string reason;
    ASSERT_TRUE(engine.Start({1}, reason));
    // Confirms the cap prompt. The Tick after it finds no frame, yet the engine keeps running
    // because its deadline has not passed.
    engine.Continue();
    engine.Tick();
    EXPECT_EQ(engine.State(), TSensorEngine::sRunning);
    // Just over two minutes in milliseconds, with no frame delivered.
    rig.Clock->Now += 120001;
    engine.Tick();
    EXPECT_EQ(engine.PauseReason(), "camera did not deliver a frame");
    engine.Continue();
    rig.Host.Running = false;
    engine.Tick();
    EXPECT_EQ(engine.PauseReason(), "camera live view was stopped");
    // A pair whose second frame has another size pauses instead of storing zeros.
    rig.Host.Running = true;
    engine.Continue();
    rig.Host.DeliverOne();
    // The sink keeps one frame per arming, so the engine has to take the first frame of the pair
    // before the second is delivered.
    engine.Tick();
    rig.Size = 96;
    rig.Host.DeliverOne();
    engine.Tick();
    EXPECT_EQ(engine.PauseReason(), "the frame size changed");
    EXPECT_DOUBLE_EQ(engine.Results()[0].OffsetAdu, 0);
}

// A frame whose exposure began before the engine changed the settings would carry the old exposure
// or gain, so Arm takes the earliest start tick that counts. Consume returns true even for frames
// it ignores.
TEST(SensorAnalysis, SinkIgnoresFramesBegunBeforeArming) {
    TSensorSink sink;
    TQXFrame f, out;
    f.SetSize(4, 4, 1);
    f.StartTick = 99;
    EXPECT_TRUE(sink.Consume(f));
    EXPECT_FALSE(sink.TakeFrame(out)); // not armed
    sink.Arm(100);
    EXPECT_TRUE(sink.Consume(f));
    EXPECT_FALSE(sink.TakeFrame(out)); // began too early
    f.StartTick = 0;                   // unknown start counts
    f.Data[0] = 7;
    EXPECT_TRUE(sink.Consume(f));
    f.Data[0] = 8;
    EXPECT_TRUE(sink.Consume(f)); // disarmed after the first
    ASSERT_TRUE(sink.TakeFrame(out));
    EXPECT_EQ(out.Data[0], 7);
    // A frame is handed over once; a second take without arming again finds nothing.
    EXPECT_FALSE(sink.TakeFrame(out));
}

TEST(SensorAnalysis, SaturationPairMustReallySaturate) {
    // The light dims to a fifth once the level pairs are done: the saturation pair stays far
    // below the knee and must not be taken as the full well.
    SynthRig rig;
    TSensorEngine engine(rig.Host);
    auto make = rig.Host.Make;
    // The phase is checked for each frame, so the light drops exactly when the saturation pair
    // begins. For example, 66 s at 1000 ADU/s clips, but at 200 ADU/s it reaches only 200 + 13200
    // = 13400 ADU.
    rig.Host.Make = [&](TQXFrame& f, double e, int32_t g) {
        if (engine.Phase() == 4) rig.RateAdu = 200;
        make(f, e, g);
    };
    std::string reason;
    ASSERT_TRUE(engine.Start({1}, reason));
    rig.Host.Run(engine);
    ASSERT_EQ(engine.State(), TSensorEngine::sPaused);
    EXPECT_EQ(engine.PauseReason(), "saturation was not reached (check the illumination)");
    EXPECT_EQ(engine.Phase(), 4);
    // The light and the frame maker must both be restored before Continue: the engine is still in
    // phase 4, so the replaced maker would dim the light again.
    rig.RateAdu = 1000;
    rig.Host.Make = make;
    engine.Continue();
    rig.Host.Run(engine);
    EXPECT_EQ(engine.State(), TSensorEngine::sFinished);
    EXPECT_TRUE(engine.Results()[0].Valid);
}

// Points are mean and variance, and the result is one over the slope: (1,2), (2,4), (3,6) has
// slope 2 and gives 0.5 e-/ADU. Fewer than three usable points or a falling line is refused.
TEST(SensorAnalysis, FitUsesTheCurveUpToItsPeak) {
    struct Case {
        std::vector<TPtcPoint> pts;
        bool ok;
        double e;
    };
    const std::vector<Case> cases = {
        {{}, false, 0},
        {{{1, 2}, {2, 4}}, false, 0},
        {{{1, 2}, {2, 4}, {3, 6}}, true, 0.5},
        // peak at index 3 followed by a fall: points 0..2 only
        {{{1, 2}, {2, 4}, {3, 6}, {4, 100}, {5, 1}}, true, 0.5},
        // peak at index 2 not last: only 0..1 left
        {{{1, 2}, {2, 4}, {3, 60}, {4, 1}}, false, 0},
        {{{1, -2}, {2, -4}, {3, -6}}, false, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        double e = -1, r2 = -1;
        EXPECT_EQ(FitPtc(cases[i].pts, e, r2), cases[i].ok);
        // Both outputs start at -1, so this also checks that a refused fit sets the value to 0
        // instead of leaving the caller's number in place.
        EXPECT_NEAR(e, cases[i].e, 1e-12);
        if (cases[i].ok) {
            EXPECT_NEAR(r2, 1, 1e-12);
        }
    }
    capture::TSensorResult r;
    r.Points = {{1, 2}};
    FinishResult(r);
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Message, "too few usable curve points");
}

// Green sites hold 1000 to 1030 and the others 50000. With one sample per 2x2 cell there are at
// most 64, so a single wrong site would raise the mean of that frame by 765 or more.
TEST(SensorAnalysis, PairStatsSamplesOneGreenSiteOfBayerCells) {
    TQXFrame a, b;
    a.SetSize(16, 16, 1);
    b.SetSize(16, 16, 1);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) {
            a.Row(y)[x] = uint16_t(BayerColorAt(a, x, y) == 1 ? 1000 + ((x + y) % 4) * 10 : 50000);
            b.Row(y)[x] = 1000;
        }
    a.SensorType = b.SensorType = 2;
    const TSensorPairStats s = PairStats(a, b);
    // Only green sites: every sampled a is 1000..1030, never 50000.
    EXPECT_LT(s.Mean, 1020);
    EXPECT_DOUBLE_EQ(s.SaturatedFraction, 0);
    TQXFrame c;
    c.SetSize(8, 16, 1);
    // Frames of different sizes give zeros, not an error, so a caller has to compare the sizes
    // itself before it trusts the numbers.
    EXPECT_DOUBLE_EQ(PairStats(a, c).Mean, 0);
}

TEST(SensorCsv, ByteForByteUnderEveryLocale) {
    capture::TSensorResults results(2);
    results[0].Gain = 0;
    results[0].Valid = true;
    results[0].EPerAdu = 1.23456;
    results[0].ReadNoiseE = 2.5;
    results[0].ReadNoiseAdu = 2.02504;
    results[0].FullWellE = 14999.6;
    results[0].DynamicRangeEv = 0;
    results[0].OffsetAdu = 200.04;
    results[0].SaturationAdu = 65000.26;
    results[0].R2 = 0.99987;
    results[1].Gain = 100;
    const std::string want =
        "gain;e_per_adu;read_noise_e;read_noise_adu;full_well_e;dynamic_range_ev;offset_adu;"
        "saturation_adu;r2\r\n0;1.2346;2.500;2.025;15000;0.00;200.0;65000.3;0.9999\r\n"
        "100;;;;;;;;\r\n";
    EXPECT_EQ(BuildSensorCsv(results), want);
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the text behind the pointer. The locale
    // belongs to the whole process and is put back so that later tests don't inherit it.
    const std::string saved = old ? old : "C";
    // German writes a decimal comma, which would break the numbers for any reader. Where this
    // locale is not installed the call returns null and the check is skipped.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        EXPECT_EQ(BuildSensorCsv(results), want);
        std::setlocale(LC_ALL, saved.c_str());
    }
}

TEST(SensorCsv, SkySimulatorReadsWhatTheEngineWrites) {
    SynthRig rig;
    TSensorEngine engine(rig.Host);
    std::string reason;
    ASSERT_TRUE(engine.Start({100, 200}, reason));
    rig.Host.Run(engine);
    ASSERT_EQ(engine.State(), TSensorEngine::sFinished);
    zorvtest::TempDir dir;
    const std::string file = dir.file("sensor.csv");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. Binary mode keeps the line ends as built.
    std::ofstream(file, std::ios::binary) << BuildSensorCsv(engine.Results());
    ::TSensorParams params;
    std::string message;
    ASSERT_TRUE(LoadSensorAnalysis(file, 100, params, message)) << message;
    const capture::TSensorResult& r = engine.Results()[0];
    // The tolerances follow the decimals in the file: four decimals are off by at most 0.00005 and
    // three by at most 0.0005.
    EXPECT_NEAR(params.EPerAdu, r.EPerAdu, 1e-4);
    EXPECT_NEAR(params.ReadNoiseE, r.ReadNoiseE, 1e-3);
}

TEST(SensorCsvInterop, PythonCsvReadsColumnsByName) {
    capture::TSensorResults results(2);
    results[0].Gain = -1;
    results[0].Valid = true;
    results[0].EPerAdu = 0.25;
    results[0].R2 = 1;
    results[1].Gain = 7;
    zorvtest::TempDir dir;
    const std::string file = dir.file("s.csv");
    std::ofstream(file, std::ios::binary) << BuildSensorCsv(results);
    // The script gets the file as its first argument and finds columns by header name. It expects
    // three CRLF line ends, for the header and two rows, and no byte order mark, which would
    // become part of the first column's name.
    const auto res = zorvtest::RunPython(R"(
import csv, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.DictReader(f, delimiter=';'))
assert len(rows) == 2, rows
assert rows[0]['gain'] == '-1' and float(rows[0]['e_per_adu']) == 0.25 and rows[0]['r2'] == '1.0000'
assert rows[1]['gain'] == '7' and rows[1]['e_per_adu'] == '' and rows[1]['r2'] == ''
raw = open(sys.argv[1], 'rb').read()
assert raw.count(b'\r\n') == 3 and not raw.startswith(b'\xef\xbb\xbf')
print('ok')
)",
                                         {file});
    EXPECT_EQ(res.exitCode, 0) << res.output;
}

TEST(SensorAnalysis, SinkTakesFramesFromTheCameraThread) {
    // The camera thread consumes while the GUI thread arms and takes; every taken frame is whole.
    TSensorSink sink;
    std::atomic<bool> stop{false};
    // The thread uses the sink and the flag by reference and must be joined before they go. The
    // checks up to the join are therefore EXPECT: an ASSERT would leave the function with the
    // thread still running, which ends the program.
    std::thread camera([&] {
        TQXFrame f;
        f.SetSize(32, 32, 1);
        for (uint16_t n = 1; !stop.load(); ++n) {
            // The same frame is refilled in place each time with one value, so a mix of two values
            // in a taken frame would show that it was copied while being written.
            std::fill(f.Data.begin(), f.Data.end(), n);
            f.StartTick = n;
            sink.Consume(f);
        }
    });
    int32_t taken = 0;
    TQXFrame out;
    // Bounded by time, not by turns: on a loaded machine the camera thread may not run at all
    // during the first hundred thousand turns of this loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; taken < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Arming with 0 accepts every start tick. One arming yields at most one frame, so 200
        // frames take at least 200 armings, the last at turn 9950.
        if (i % 50 == 0) sink.Arm(0);
        if (sink.TakeFrame(out)) {
            ++taken;
            EXPECT_TRUE(std::all_of(out.Data.begin(), out.Data.begin() + 1024,
                                    [&](uint16_t v) { return v == out.Data[0]; }));
        }
    }
    stop.store(true);
    camera.join();
    // Reaching the time limit with fewer than 200 frames still passes; only a run that took none
    // fails.
    EXPECT_GT(taken, 0);
}
