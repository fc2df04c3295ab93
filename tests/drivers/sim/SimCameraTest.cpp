/*
 * Checks the simulated camera directly and then behind the camera worker. Where timing matters,
 * the direct tests use a subclass whose tick count moves only when the test advances it, so an
 * exposure or a cooling ramp takes no real time. A frame there comes from one fixed order: start,
 * advance, check ready, download. Focus blur, focus error and mask kind are process-wide values
 * that rendering depends on, so tests that need a known picture reset them first. The last test
 * runs on the real clock, where a sink on the camera thread collects frames that the test measures
 * once the worker has stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "../FakeDrivers.h"
#include "uCameraWorker.h"
#include "sim/uSimCamera.h"
#include "sim/uSimDevices.h"

using capture::TSimCamera;

namespace {

// The simulator on a clock the test moves by hand.
class TClockedSim : public TSimCamera {
public:
    explicit TClockedSim(bool Color) : TSimCamera(Color) {}
    // Milliseconds. The starting value is arbitrary, since the tests depend on differences only.
    int64_t Now = 1000000;
    void Advance(int64_t Ms) { Now += Ms; }

protected:
    int64_t NowTick() override { return Now; }
};

// The connected camera must already have its region, binning and gain set. A failed ASSERT_TRUE
// leaves this helper but not the calling test, which then goes on with whatever the frame held
// before.
void Expose(TClockedSim& cam, TQXFrame& frame, double seconds) {
    cam.StartExposure(seconds, true);
    // Rounds up, because a fraction cut off would leave the clock just short of the end: 0.0015 s
    // becomes 2 ms, not 1.
    cam.Advance(int64_t(std::ceil(seconds * 1000)));
    ASSERT_TRUE(cam.ImageReady());
    cam.DownloadFrame(frame);
}

// Works on a copy, since nth_element reorders its input. An even count gives the upper of the two
// middle values: for 4 samples, index 2. The frame must hold at least one sample.
double Median(const TQXFrame& f) {
    std::vector<uint16_t> v(f.Data.begin(), f.Data.begin() + f.SampleCount());
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Clearing on entry removes what an earlier test left behind. Clearing in the destructor also
// covers a test that an ASSERT ends early.
struct SimStateReset {
    SimStateReset() { Clear(); }
    ~SimStateReset() { Clear(); }
    static void Clear() {
        SimFocusBlur.store(0);
        SimFocusError.store(0);
        SimMaskKind.store(0);
    }
};

} // namespace

TEST(SimCamera, ConnectReportsTheSimulatedSensor) {
    TSimCamera cam(true);
    EXPECT_EQ(cam.GetDescription(), "Simulator (color)");
    cam.Connect();
    EXPECT_EQ(cam.Info.Name, "ZorvCapture Simulator");
    EXPECT_EQ(cam.Info.SensorName, "SIM-IMX290");
    EXPECT_EQ(cam.Info.Width, 1936);
    EXPECT_EQ(cam.Info.Height, 1096);
    EXPECT_EQ(cam.Info.SensorType, 2);
    EXPECT_EQ(cam.Caps.MaxBinX, 4);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 600);
    EXPECT_EQ(cam.Caps.ReadoutModes, (std::vector<std::string>{"Normal", "Fast"}));
    EXPECT_EQ(cam.Gain, 100);
    EXPECT_EQ(cam.Offset, 20);
    EXPECT_EQ(cam.RoiWidth, 1936);
    // Out-of-range requests are pulled to the nearest limit instead of being refused. With two
    // readout modes, index 5 becomes 1.
    cam.SetGain(500);
    cam.SetOffset(-5);
    cam.SetReadoutMode(5);
    cam.SetTargetTemperature(-60);
    EXPECT_EQ(cam.Gain, 400);
    EXPECT_EQ(cam.Offset, 0);
    EXPECT_EQ(cam.ReadoutMode, 1);
    EXPECT_EQ(cam.CoolerTarget, -40);
    EXPECT_EQ(TSimCamera(false).GetDescription(), "Simulator (mono)");
}

TEST(SimCamera, EveryConnectionBuildsTheSameFieldAndNoise) {
    TSimCamera a(false), b(false);
    a.Connect();
    b.Connect();
    // Disconnecting drops the star list, so the next Connect has to build it again. Comparing with
    // a camera connected once shows that the result does not depend on how often a camera
    // connects.
    b.Disconnect();
    EXPECT_TRUE(b.Stars.empty());
    b.Connect();
    ASSERT_EQ(a.Stars.size(), 400u);
    ASSERT_EQ(a.NoiseTable.size(), 262144u);
    for (size_t i = 0; i < a.Stars.size(); ++i) {
        EXPECT_EQ(a.Stars[i].X, b.Stars[i].X);
        EXPECT_EQ(a.Stars[i].Flux, b.Stars[i].Flux);
        EXPECT_GE(a.Stars[i].X, 0);
        EXPECT_LT(a.Stars[i].X, 1936);
    }
    EXPECT_EQ(a.NoiseTable, b.NoiseTable);
}

// A sub-frame a little smaller than the noise table, many frames long: where each frame took
// the table's next stretch, frames far apart lined up on the same stretch now and then, and a
// pair of them showed hundreds of equal rows (their difference, and so any read noise measured
// from it, far too small). A row may meet its own noise again by chance, rarely and alone.
TEST(SimCamera, NoTwoFramesShareTheNoiseOfTheirRows) {
    SimStateReset reset;
    TClockedSim cam(false);
    cam.Connect();
    // Must follow Connect, which fills the list. Without stars, rows differ by their noise and not
    // by picture content.
    cam.Stars.clear();
    cam.SetGain(200); // a few ADU of read noise, so equal rows are equal noise
    cam.SetOffset(50);
    // 512 x 511 is 261632 samples, exactly one row fewer than the 262144 entries of the noise
    // table.
    constexpr int32_t W = 512, H = 511, Frames = 400;
    cam.SetROI(0, 0, W, H);
    // The row number is part of the key, so equal noise counts only at the same height in both
    // frames, where subtracting the frames would cancel it.
    std::map<std::pair<int32_t, uint64_t>, std::vector<int32_t>> rows; // (row, hash) -> frames
    TQXFrame f;
    for (int32_t n = 0; n < Frames; ++n) {
        Expose(cam, f, 0.001);
        ASSERT_EQ(f.Width, W);
        for (int32_t y = 0; y < H; ++y) {
            // The hash depends on sample values and their order. Unsigned overflow wraps by
            // definition, so the multiplication is well defined.
            uint64_t h = 1469598103934665603ull;
            for (int32_t x = 0; x < W; ++x)
                h = (h ^ f.Row(y)[x]) * 1099511628211ull;
            // Frame numbers arrive in rising order, so the pairs built below always have the
            // smaller number first and no pair is split over two keys.
            rows[{y, h}].push_back(n);
        }
    }
    // A row hash seen in frames 3, 7 and 9 adds one each to (3,7), (3,9) and (7,9).
    std::map<std::pair<int32_t, int32_t>, int32_t> shared; // frame pair -> equal rows
    for (const auto& [key, frames] : rows)
        for (size_t i = 0; i < frames.size(); ++i)
            for (size_t j = i + 1; j < frames.size(); ++j)
                ++shared[{frames[i], frames[j]}];
    int32_t worst = 0;
    std::pair<int32_t, int32_t> worstPair{-1, -1};
    for (const auto& [pair, count] : shared)
        if (count > worst) {
            worst = count;
            worstPair = pair;
        }
    EXPECT_LE(worst, 3) << "frames " << worstPair.first << " and " << worstPair.second << " share " << worst
                        << " of " << H << " rows";
}

TEST(SimCamera, CoolerApproachesItsGoalAtHalfADegreePerSecond) {
    TClockedSim cam(false);
    cam.Connect();
    TCoolerStatus s;
    cam.SetCooler(true);
    cam.SetTargetTemperature(-60); // stored as -40; the cooler reaches no lower than -15
    // Ten seconds at half a degree each take the sensor from 20 down to 15.
    cam.Advance(10000);
    cam.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, 15.0);
    // Power is the share of the reachable drop in use: 5 of the 35 degrees between 20 and -15,
    // about 14.3 percent.
    EXPECT_NEAR(s.CoolerPower, 5.0 / 35 * 100, 1e-9);
    EXPECT_EQ(s.SetPoint, -40);
    // Enough time for another 50 degrees, so the stop at -15 comes from the cooler's limit and not
    // from the clock.
    cam.Advance(100000);
    cam.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, -15.0);
    EXPECT_DOUBLE_EQ(s.CoolerPower, 100.0);
    cam.SetCooler(false);
    // With the cooler off the sensor warms at the same rate: 4 s bring it from -15 to -13.
    cam.Advance(4000);
    cam.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, -13.0);
    EXPECT_EQ(s.CoolerPower, 0);
    EXPECT_FALSE(s.CoolerOn);
}

TEST(SimCamera, ExposureCycleAndErrors) {
    TClockedSim cam(false);
    TQXFrame f;
    // The message text is checked too, which EXPECT_THROW alone cannot do. FAIL returns from the
    // test if nothing is thrown.
    try {
        cam.StartExposure(1, true);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Simulator is not connected");
    }
    cam.Connect();
    cam.StartExposure(0.5, true);
    EXPECT_EQ(cam.CameraState(), 2);
    cam.Advance(400);
    EXPECT_FALSE(cam.ImageReady());
    // 400 + 100 ms is exactly the exposure time, so the end itself already counts as ready.
    cam.Advance(100);
    EXPECT_TRUE(cam.ImageReady());
    EXPECT_EQ(cam.CameraState(), 0);
    cam.DownloadFrame(f);
    EXPECT_EQ(f.Width, 1936);
    EXPECT_EQ(f.Exposure, 0.5);
    EXPECT_EQ(f.Gain, 100);
    // A download uses the frame up, so a second one without a new exposure is an error.
    try {
        cam.DownloadFrame(f);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Frame is not ready");
    }
    EXPECT_THROW(cam.StartStream(1), ECameraError);
}

TEST(SimCamera, BinningTwoHalvesTheFrameAndQuadruplesTheBackground) {
    SimStateReset reset;
    TClockedSim cam(false);
    cam.Connect();
    TQXFrame f1, f2;
    Expose(cam, f1, 2);
    cam.SetBinning(2);
    Expose(cam, f2, 2);
    EXPECT_EQ(f2.Width, 968);
    EXPECT_EQ(f2.Height, 548);
    EXPECT_EQ(f2.BinX, 2);
    // Each offset unit adds 10 ADU, and binning does not multiply this pedestal. It has to come
    // off first: medians of 300 and 600 with a pedestal of 200 give 400 / 100 = 4, while the raw
    // ratio would be 2.
    const double o = cam.Offset * 10.0;
    EXPECT_NEAR((Median(f2) - o) / (Median(f1) - o), 4.0, 0.15);
}

TEST(SimCamera, FocusingMaskStarOnlyWhereTheFieldCentreIs) {
    SimStateReset reset;
    SimMaskKind.store(1);
    TClockedSim cam(false);
    cam.Connect();
    TQXFrame full, corner;
    Expose(cam, full, 0.01);
    const uint16_t fullMax = *std::max_element(full.Data.begin(), full.Data.begin() + full.SampleCount());
    EXPECT_GT(fullMax, 10000);
    // The brightest pixel is the mask star in the middle of the field.
    const auto it = std::max_element(full.Data.begin(), full.Data.begin() + full.SampleCount());
    // Turns the flat index into column and row, which works because a mono frame has one sample
    // per pixel: 1061896 in a 1936 wide frame is column 968, row 548.
    const int64_t at = it - full.Data.begin();
    EXPECT_NEAR(double(at % full.Width), 968 + cam.DriftX, 3);
    EXPECT_NEAR(double(at / full.Width), 548 + cam.DriftY, 3);
    // This region ends long before the field centre at (968, 548). A mask star placed relative to
    // the frame instead of the sensor would show up here.
    cam.SetROI(0, 0, 300, 300);
    Expose(cam, corner, 0.01);
    EXPECT_LT(*std::max_element(corner.Data.begin(), corner.Data.begin() + corner.SampleCount()), 5000);
}

TEST(SimCamera, ColourSitesFollowTheSensorOriginAlsoForAnOddSubFrame) {
    SimStateReset reset;
    TClockedSim cam(true);
    cam.Connect();
    cam.SetGain(0);
    cam.SetOffset(0);
    // Has to come after Connect, which fills the table. With zero noise and zero offset, only the
    // star and the sky background remain.
    std::fill(cam.NoiseTable.begin(), cam.NoiseTable.end(), 0.0f);
    capture::TSimStar star;
    star.X = 101;
    star.Y = 101;
    star.Flux = 200000;
    star.Red = 2;
    star.Green = 1;
    star.Blue = 0.5;
    cam.Stars = {star};
    // The star at sensor position 101 lands at 50 in the frame, in the middle of the window summed
    // below.
    cam.SetROI(51, 51, 100, 100); // odd origin
    TQXFrame f;
    Expose(cam, f, 1);
    EXPECT_EQ(f.StartX, 51);
    // An odd shift in both directions swaps red and blue sites, so RGGB at the sensor origin reads
    // as BGGR here.
    EXPECT_STREQ(f.BayerPatternName(), "BGGR");
    const double bg = Median(f);
    double sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (int32_t y = 30; y < 70; ++y)
        for (int32_t x = 30; x < 70; ++x) {
            const int c = BayerColorAt(f, x, y);
            sum[c] += f.Row(y)[x] - bg;
            // Averages are compared because green has twice as many sites: of the 1600 pixels in
            // the window, 800 are green and 400 each red and blue.
            ++count[c];
        }
    const double red = sum[0] / count[0], green = sum[1] / count[1], blue = sum[2] / count[2];
    EXPECT_NEAR(red / green, 2.0, 0.1);
    EXPECT_NEAR(blue / green, 0.5, 0.05);
}

namespace {

// Keeps a copy of every frame and the simulator's drift at the time it was rendered (the sink
// runs on the camera thread right after the download).
class TStarSink : public TFrameSink {
public:
    explicit TStarSink(TSimCamera* ACam) : Cam(ACam) {}
    // Borrowed: the worker owns the camera, so this pointer is good only while the worker keeps
    // it.
    TSimCamera* Cam;
    std::mutex Lock;
    std::vector<std::unique_ptr<TQXFrame>> Frames;
    std::vector<std::pair<double, double>> Drift;
    std::vector<capture::TSimStar> Stars; // the disconnected camera forgets its list
    bool Consume(TQXFrame& Frame) override {
        auto copy = std::make_unique<TQXFrame>();
        copy->Assign(Frame);
        std::lock_guard<std::mutex> l(Lock);
        if (Stars.empty()) Stars = Cam->Stars;
        // Frame and drift are added under the same lock, so equal indices in the two lists belong
        // together.
        Frames.push_back(std::move(copy));
        Drift.push_back({Cam->DriftX, Cam->DriftY});
        return true;
    }
    // Takes the lock because the test polls this while the camera thread appends.
    size_t Count() {
        std::lock_guard<std::mutex> l(Lock);
        return Frames.size();
    }
};

} // namespace

TEST(SimCamera, FramesThroughTheWorkerCarryTheSimulatedStars) {
    SimStateReset reset;
    auto owned = std::make_unique<TSimCamera>(false);
    // Taken before ownership moves into the worker, since the sink still needs the camera.
    TSimCamera* cam = owned.get();
    TCameraWorker worker(std::move(owned));
    TStarSink sink(cam);
    worker.AddSink(&sink);
    worker.QueueInt(cmGain, 0);
    worker.QueueFloat(cmExposure, 0.3);
    worker.SetFrameBudget(3);
    worker.SetRunning(true);
    // Waits at most about 4 s for three exposures of 0.3 s, so a stalled worker fails the test
    // instead of hanging it.
    for (int i = 0; i < 400 && sink.Count() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the worker has stopped, the sink's lists can be read without its lock.
    ASSERT_TRUE(worker.StopAndWait());
    ASSERT_EQ(sink.Frames.size(), 3u);

    // Bright stars well inside the frame with no other star within 20 px.
    std::vector<capture::TSimStar> chosen;
    for (const auto& s : sink.Stars) {
        // The 30 px margin keeps the 15 x 15 measuring window inside the 1936 x 1096 frame even
        // after drift.
        if (s.Flux < 20000 || s.X < 30 || s.Y < 30 || s.X > 1906 || s.Y > 1066) continue;
        bool alone = true;
        for (const auto& o : sink.Stars)
            if (&o != &s && std::hypot(o.X - s.X, o.Y - s.Y) < 20 && o.Flux > 300) alone = false;
        if (alone) chosen.push_back(s);
    }
    // Guards against an empty selection, with which the loops below would pass without measuring
    // anything.
    ASSERT_GE(chosen.size(), 5u);

    for (size_t n = 0; n < 3; ++n) {
        const TQXFrame& f = *sink.Frames[n];
        EXPECT_EQ(f.FrameNo, int64_t(n + 1));
        EXPECT_EQ(f.Width, 1936);
        const double bg = Median(f);
        for (const auto& s : chosen) {
            // Uses the drift recorded with this very frame, as the camera has drifted on since.
            const double ex = s.X + sink.Drift[n].first, ey = s.Y + sink.Drift[n].second;
            const int32_t cx = int32_t(std::lround(ex)), cy = int32_t(std::lround(ey));
            double m = 0, mx = 0, my = 0;
            for (int32_t y = cy - 7; y <= cy + 7; ++y)
                for (int32_t x = cx - 7; x <= cx + 7; ++x) {
                    // Clipping at zero keeps dark noise from acting as negative weight. The
                    // centroid is weighted by flux: 100 at x = 10 and 300 at x = 11 give 10.75.
                    const double v = std::max(0.0, f.Row(y)[x] - bg);
                    m += v;
                    mx += v * x;
                    my += v * y;
                }
            ASSERT_GT(m, 0);
            mx /= m;
            my /= m;
            // Seeing jitter moves a star by at most a pixel.
            EXPECT_NEAR(mx, ex, 1.2) << "star at " << s.X << ", " << s.Y;
            EXPECT_NEAR(my, ey, 1.2);
            // Needs a second pass, because the spread is measured around the centroid just found.
            double var = 0;
            for (int32_t y = cy - 7; y <= cy + 7; ++y)
                for (int32_t x = cx - 7; x <= cx + 7; ++x) {
                    const double v = std::max(0.0, f.Row(y)[x] - bg);
                    var += v * ((x - mx) * (x - mx) + (y - my) * (y - my));
                }
            // The sum covers both axes, so half of it is the variance of one. The factor turns
            // sigma into full width at half maximum: 1.4 px gives 3.3 and 2.0 px gives 4.7, inside
            // the limits below.
            const double fwhm = 2.3548 * std::sqrt(var / m / 2);
            // Seeing of 1.4 to 2.0 px sigma, in focus.
            EXPECT_GT(fwhm, 2.9);
            EXPECT_LT(fwhm, 5.3);
        }
    }
}
