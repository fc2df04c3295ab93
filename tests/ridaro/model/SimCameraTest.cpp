// The sky camera: identity and clamps, the cooler, exposure timing on an injected clock, the
// stages of a render (star list, electron image, sensor), the query cache, trails, colour sites,
// the flat map's key, the owner's lock around the long stretches, and failures.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "SimCameraSupport.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uFrame.h"

using ridaro::TSimCamera;
using ridaro::TSimFramePlan;

namespace {

// An owner with a lock that the camera's hooks leave and take back, counting both.
struct TFakeOwner {
    std::mutex Lock;
    bool Held = false;
    int32_t Begins = 0, Ends = 0;

    void Attach(TSimCamera& Camera) {
        Camera.OnWorkBegin = [this] {
            ++Begins;
            Held = false;
            Lock.unlock();
        };
        Camera.OnWorkEnd = [this] {
            Lock.lock();
            Held = true;
            ++Ends;
        };
    }
    void Enter() {
        Lock.lock();
        Held = true;
    }
    void Leave() {
        Held = false;
        Lock.unlock();
    }
};

// One whole render through the stages, returning the electron image.
std::vector<float> Electrons(TSimCamera& Camera, TSimFramePlan* PlanOut = nullptr) {
    TQXFrame frame;
    TSimFramePlan plan = Camera.PlanFrame(frame);
    Camera.BuildStarList(plan, frame);
    std::vector<float> image;
    Camera.RenderElectrons(plan, image);
    if (PlanOut) *PlanOut = plan;
    return image;
}

} // namespace

TEST(SimCamera, ConnectClampsTheSensorAndFillsIdentity) {
    struct Case {
        int32_t Width;
        double PixelUm;
        int32_t WantWidth;
        double WantUm;
    };
    for (const Case& c :
         {Case{10, 50.0, 64, 30.0}, Case{30000, 0.1, 20000, 0.5}, Case{1936, 2.9, 1936, 2.9}}) {
        TSimStateRestore restore;
        SimWidth = c.Width;
        SimPixelUm = c.PixelUm;
        TSimCamera camera(true, std::make_shared<TTestSeam>());
        camera.Connect();
        EXPECT_EQ(camera.SensorWidth, c.WantWidth);
        EXPECT_EQ(camera.Info.Width, c.WantWidth);
        EXPECT_DOUBLE_EQ(camera.Info.PixelSizeX, c.WantUm);
        EXPECT_EQ(camera.Info.SensorType, 2);
        EXPECT_EQ(camera.Caps.MaxBinX, 4);
        EXPECT_EQ(camera.RoiWidth, c.WantWidth);
        EXPECT_EQ(camera.FallbackStars.size(), 400u);
        EXPECT_EQ(camera.GaussTable.size(), 262144u);
    }
    // Both simulated cameras live in one program.
    capture::TSimCamera other(false);
    other.Connect();
    EXPECT_EQ(other.Info.Name, "ZorvCapture Simulator");
}

TEST(SimCamera, ConnectReseedsTheGenerator) {
    TSimStateRestore restore;
    TSimCamera a(false), b(false);
    a.Connect();
    b.Connect();
    ASSERT_EQ(a.FallbackStars.size(), b.FallbackStars.size());
    for (size_t i = 0; i < a.FallbackStars.size(); ++i)
        EXPECT_EQ(a.FallbackStars[i].X, b.FallbackStars[i].X);
}

TEST(SimCamera, ClampsGainOffsetModeAndSetPoint) {
    TSkyRig rig;
    TSimCamera& c = *rig.Camera;
    c.SetGain(500);
    EXPECT_EQ(c.Gain, 400);
    c.SetOffset(-5);
    EXPECT_EQ(c.Offset, 0);
    c.SetReadoutMode(7);
    EXPECT_EQ(c.ReadoutMode, 1);
    c.SetTargetTemperature(-60);
    EXPECT_EQ(c.SetPointC, -40);
    c.SetCooler(true);
    rig.Seam->Now += 600000;
    TCoolerStatus s;
    c.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, -15.0); // the cooler's limit
    EXPECT_DOUBLE_EQ(s.SetPoint, -40.0);
}

TEST(SimCamera, CoolerSettlesAndReachesItsSetPointInSeventyTwoSeconds) {
    TSkyRig rig;
    TSimCamera& c = *rig.Camera;
    TCoolerStatus s;
    rig.Seam->Now += 30000;
    c.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, 26.0); // ambient with the cooler off
    EXPECT_DOUBLE_EQ(s.CoolerPower, 0.0);
    c.SetTargetTemperature(-10);
    c.SetCooler(true);
    rig.Seam->Now += 71000;
    c.GetCoolerStatus(s);
    EXPECT_NEAR(s.Temperature, -9.5, 1e-9);
    rig.Seam->Now += 1000;
    c.GetCoolerStatus(s);
    EXPECT_DOUBLE_EQ(s.Temperature, -10.0);
    EXPECT_NEAR(s.CoolerPower, 85.714, 0.001);
    EXPECT_TRUE(s.CoolerOn);
}

TEST(SimCamera, ExposureTimingAndDownloadRules) {
    TSimStateRestore restore;
    auto seam = std::make_shared<TTestSeam>();
    TSimCamera c(false, seam);
    try {
        c.StartExposure(1, true);
        FAIL() << "no error before Connect";
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Simulator is not connected");
    }
    SimWidth = 128;
    SimHeight = 96;
    c.Connect();
    c.StartExposure(1.0, true);
    EXPECT_EQ(c.CameraState(), csExposing);
    seam->Now += 999;
    EXPECT_FALSE(c.ImageReady());
    seam->Now += 1;
    EXPECT_TRUE(c.ImageReady());
    seam->Now += 50000;
    EXPECT_TRUE(c.ImageReady()); // stays ready until downloaded
    EXPECT_EQ(c.CameraState(), csIdle);
    TQXFrame frame;
    c.DownloadFrame(frame);
    EXPECT_EQ(frame.Width, 128);
    EXPECT_FALSE(c.ImageReady());
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(
            {
                try {
                    c.DownloadFrame(frame);
                } catch (const ECameraError& e) {
                    EXPECT_STREQ(e.what(), "Frame is not ready");
                    throw;
                }
            },
            ECameraError);
    c.StartExposure(0.5, true);
    seam->Now += 600;
    c.AbortExposure();
    EXPECT_FALSE(c.ImageReady());
}

TEST(SimCamera, FallbackFieldDriftsWithinFortyPixelsAndHasNoCards) {
    TSimStateRestore restore;
    SimWidth = 256;
    SimHeight = 192;
    auto seam = std::make_shared<TTestSeam>();
    TSimCamera c(false, seam);
    c.Connect();
    c.StartExposure(1, true);
    seam->Now += 1000;
    ASSERT_TRUE(c.ImageReady());
    TQXFrame frame;
    frame.ExtraCards = "stale";
    c.DownloadFrame(frame);
    EXPECT_TRUE(frame.ExtraCards.empty());
    TSimFramePlan plan = c.PlanFrame(frame);
    EXPECT_FALSE(plan.SkyMode);
    c.BuildStarList(plan, frame);
    EXPECT_EQ(plan.Stars.size(), 400u);
    double most = 0;
    for (int i = 0; i < 20000; ++i) {
        c.PlanFrame(frame);
        most = std::max({most, std::fabs(c.DriftX), std::fabs(c.DriftY)});
    }
    EXPECT_LE(most, 40.0);
    EXPECT_GT(most, 5.0); // it does move
}

TEST(SimCamera, StalePointingOrNoSourceGivesTheFallbackField) {
    TSkyRig rig;
    TQXFrame frame;
    EXPECT_TRUE(rig.Camera->PlanFrame(frame).SkyMode);
    SimPointingTick = 1; // a real mount's status from long ago
    EXPECT_FALSE(rig.Camera->PlanFrame(frame).SkyMode);
    SimPointingTick = 0;
    SetSimStarCatalog(3, "/nowhere"); // no source can be made for it
    EXPECT_FALSE(rig.Camera->PlanFrame(frame).SkyMode);
    EXPECT_EQ(rig.Camera->Source, nullptr);
}

TEST(SimCamera, StarsLandWhereTheViewProjectsThem) {
    TSkyRig rig;
    rig.AddStarAt(-50, 30, 9.0);
    rig.AddStarAt(70, -40, 10.0);
    rig.Expose(2);
    TSimFramePlan plan;
    const std::vector<float> image = Electrons(*rig.Camera, &plan);
    ASSERT_TRUE(plan.SkyMode);
    ASSERT_EQ(plan.Stars.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        double x = 0, y = 0;
        ASSERT_TRUE(SkyToPixel(plan.View, rig.Source->Table[i].RA, rig.Source->Table[i].Dec, x, y));
        // The first moment of the star's light above the background.
        const double bg = plan.SkyRate * plan.Exposure;
        double sw = 0, sx = 0, sy = 0;
        for (int32_t row = int32_t(y) - 12; row <= int32_t(y) + 12; ++row)
            for (int32_t col = int32_t(x) - 12; col <= int32_t(x) + 12; ++col) {
                const double w = image[size_t(row) * 320 + size_t(col)] - bg;
                sw += w;
                sx += w * col;
                sy += w * row;
            }
        EXPECT_NEAR(sx / sw, x, 0.01);
        EXPECT_NEAR(sy / sw, y, 0.01);
        const double expected =
            StarElectronRate(plan.Optics, plan.Conditions, rig.Source->Table[i].Mag, 0.65) * 2;
        EXPECT_NEAR(sw / expected, 1.0, 0.01);
    }
    EXPECT_NE(plan.Stars.size(), 0u);
}

TEST(SimCamera, SubFrameShowsTheWholeFramesPixels) {
    for (const int32_t bin : {1, 2}) {
        TSkyRig rig(320, 240, true);
        rig.AddStarAt(10, 5, 8.0, 1.2);
        rig.AddStarAt(-30, -20, 9.5, 0.2);
        SimShowBodies = true;
        rig.Camera->SetBinning(bin);
        rig.Expose(3);
        TSimFramePlan whole;
        const std::vector<float> full = Electrons(*rig.Camera, &whole);
        const int32_t x0 = 61 / bin, y0 = 37 / bin, w = 100 / bin, h = 80 / bin;
        rig.Camera->SetROI(x0, y0, w, h);
        rig.Expose(3);
        const std::vector<float> part = Electrons(*rig.Camera);
        ASSERT_EQ(part.size(), size_t(w * h));
        double worst = 0;
        for (int32_t row = 0; row < h; ++row)
            for (int32_t col = 0; col < w; ++col) {
                const double a = full[size_t(row + y0) * size_t(whole.W) + size_t(col + x0)];
                worst = std::max(worst, std::fabs(part[size_t(row * w + col)] - a) / a);
            }
        EXPECT_LT(worst, 1e-5) << "bin " << bin;
        // The flat map of the window is the crop of the whole frame's.
        rig.Camera->UpdateFlatMap(w, h);
        const std::vector<float> flatPart = rig.Camera->FlatMap;
        rig.Camera->SetBinning(bin);
        rig.Camera->UpdateFlatMap(whole.W, whole.H);
        for (int32_t row = 0; row < h; row += 7)
            for (int32_t col = 0; col < w; col += 5)
                ASSERT_EQ(flatPart[size_t(row * w + col)],
                          rig.Camera->FlatMap[size_t(row + y0) * size_t(whole.W) + size_t(col + x0)]);
    }
}

TEST(SimCamera, FlatMapKeyFollowsWindowNotExposureOrGain) {
    TSkyRig rig;
    TSimCamera& c = *rig.Camera;
    c.UpdateFlatMap(320, 240);
    const std::string first = c.FlatKey;
    c.SetGain(300);
    c.UpdateFlatMap(320, 240);
    EXPECT_EQ(c.FlatKey, first);
    c.SetBinning(2);
    c.UpdateFlatMap(160, 120);
    EXPECT_NE(c.FlatKey, first);
    const std::string binned = c.FlatKey;
    c.SetROI(10, 10, 50, 40);
    c.UpdateFlatMap(50, 40);
    EXPECT_NE(c.FlatKey, binned);
    EXPECT_EQ(c.FlatKey, "50 40 2 10 10 0.120 2");
}

TEST(SimCamera, ColourSitesTakeTheirWeights) {
    // A star on a colour sensor against the same star on a mono sensor, with an odd window
    // origin: red light only on even rows and columns of the whole binned frame.
    const double bv = 1.4;
    std::vector<float> mono, color;
    TSimFramePlan plan;
    for (const bool isColor : {false, true}) {
        TSkyRig rig(320, 240, isColor);
        SimSqm = 30.0; // a black sky: the star's light alone
        rig.AddStarAt(3.3, -2.7, 8.0, bv);
        rig.Camera->SetROI(101, 77, 120, 90);
        rig.Expose(2);
        (isColor ? color : mono) = Electrons(*rig.Camera, &plan);
    }
    double r = 0, g = 0, b = 0;
    StarRgbWeights(bv, r, g, b);
    const double bg = plan.SkyRate * plan.Exposure;
    double redSum = 0;
    for (int32_t row = 0; row < 90; ++row)
        for (int32_t col = 0; col < 120; ++col) {
            const size_t i = size_t(row * 120 + col);
            const double m = mono[i] - bg, c = color[i] - bg;
            if (m < 1.0) continue;
            const int32_t site = ((row + 77) % 2) * 2 + (col + 101) % 2;
            const double w = site == 0 ? r : site == 3 ? b : g;
            ASSERT_NEAR(c / m, w, 2e-4 * w) << row << " " << col;
            if (site == 0) redSum += c;
        }
    EXPECT_GT(redSum, 0);
    EXPECT_GT(r, 1.2);
    EXPECT_LT(b, 0.8);
}

TEST(SimCamera, QueriesAgainOnlyWhenTheCachedCircleNoLongerHoldsTheField) {
    TSkyRig rig;
    rig.AddStarAt(0, 0, 9);
    TSimCamera& c = *rig.Camera;
    const double focal = DefaultSkyView().FocalMm;
    auto render = [&] {
        rig.Expose(1);
        Electrons(c);
        return rig.Source->Queries;
    };
    EXPECT_EQ(render(), 1);
    EXPECT_EQ(render(), 1);    // same field
    SimFocalMm = focal / 1.20; // the field grows by 20 %: the circle of 1.3 r still holds it
    EXPECT_EQ(render(), 1);
    SimFocalMm = focal / 1.25; // 25 %: it does not
    EXPECT_EQ(render(), 2);
    SimMagLimit = 15.0;
    EXPECT_EQ(render(), 3);
    // A small move stays inside the circle, a move of a field radius leaves it.
    const double radiusDeg = FieldRadius(c.CurrentView()) * 180 / M_PI;
    SimDec = rig.Dec0 + radiusDeg * 0.1;
    EXPECT_EQ(render(), 3);
    SimDec = rig.Dec0 + radiusDeg * 1.0;
    EXPECT_EQ(render(), 4);
    // An incomplete answer is asked again on the next frame.
    rig.Source->ReportComplete = false;
    SimDec = rig.Dec0;
    EXPECT_EQ(render(), 5);
    EXPECT_EQ(c.QueryRadius, 0.0);
    rig.Source->ReportComplete = true;
    EXPECT_EQ(render(), 6);
    EXPECT_EQ(render(), 6);
}

TEST(SimCamera, MountMovementDuringTheExposureGivesSubPositions) {
    struct Case {
        double MovePx;
        bool Rebin;
        int32_t Want;
    };
    for (const Case& k :
         {Case{0.0, false, 1}, Case{0.99, false, 2}, Case{40.0, false, 64}, Case{40.0, true, 1}}) {
        TSkyRig rig;
        rig.AddStarAt(0, 0, 9);
        TSimCamera& c = *rig.Camera;
        const double scaleDeg = PlateScale(c.CurrentView()) / 3600.0;
        c.StartExposure(2, true);
        SimDec = rig.Dec0 + k.MovePx * scaleDeg;
        if (k.Rebin) c.SetBinning(2);
        rig.Seam->Now += 2000;
        ASSERT_TRUE(c.ImageReady());
        TSimFramePlan plan;
        Electrons(c, &plan);
        EXPECT_EQ(plan.SubPositions, k.Want) << k.MovePx;
        EXPECT_EQ(plan.Stars.size(), size_t(k.Want));
    }
}

TEST(SimCamera, ShortExposuresAreSharperAndShifted) {
    TSkyRig rig;
    rig.AddStarAt(0, 0, 9);
    rig.Seam->Quiet = false;
    rig.Expose(5);
    TSimFramePlan longPlan;
    Electrons(*rig.Camera, &longPlan);
    double shift = 0;
    for (int i = 0; i < 8; ++i) {
        rig.Expose(0.1);
        TSimFramePlan shortPlan;
        Electrons(*rig.Camera, &shortPlan);
        EXPECT_LT(shortPlan.Fwhm, longPlan.Fwhm);
        EXPECT_GE(shortPlan.Fwhm, 0.6 * longPlan.Fwhm - 1e-12);
        shift += std::fabs(shortPlan.ShiftX) + std::fabs(shortPlan.ShiftY);
        EXPECT_LE(std::fabs(shortPlan.ShiftX), 6 * shortPlan.ImageMotion * shortPlan.MotionFactor);
    }
    EXPECT_GT(shift, 0.0);
}

TEST(SimCamera, FilterBandChoosesTheOpticsBand) {
    struct Case {
        int32_t Band;
        TZorvBand Want;
    };
    for (const Case& k :
         {Case{-1, zbL}, Case{0, zbL}, Case{1, zbR}, Case{3, zbB}, Case{4, zbHa}, Case{5, zbL}}) {
        TSkyRig rig;
        SimFilterBand = k.Band;
        rig.Expose(1);
        TSimFramePlan plan;
        Electrons(*rig.Camera, &plan);
        EXPECT_EQ(plan.Optics.Band, k.Want) << k.Band;
    }
}

TEST(SimCamera, MissingOrGarbledSensorFileKeepsTheDefaults) {
    TSkyRig rig;
    const TSensorParams plain = rig.Camera->FrameSensorParams();
    zorvtest::TempDir dir;
    const std::string garbled = dir.file("ptc.csv");
    std::ofstream(garbled) << "gain;nonsense\n\x01\x02;;;\n";
    for (const std::string& path : std::vector<std::string>{dir.file("missing.csv"), garbled}) {
        SetSimPtcFile(path);
        const TSensorParams p = rig.Camera->FrameSensorParams();
        EXPECT_EQ(p.EPerAdu, plain.EPerAdu);
        EXPECT_EQ(p.ReadNoiseE, plain.ReadNoiseE);
        EXPECT_EQ(p.OffsetAdu, plain.OffsetAdu);
    }
}

TEST(SimCamera, SensorFileWithInfiniteCellsStillGivesANoisyFrame) {
    // Rows around every gain the camera has, the lower one all "inf": read as it was, the
    // interpolation made conversion factor and read noise NaN and every sample the same.
    TSkyRig rig;
    zorvtest::TempDir dir;
    const std::string csv = dir.file("ptc.csv");
    std::ofstream(csv) << "gain;e_per_adu;read_noise_e\n-100000;inf;inf\n100000;2;3\n";
    SetSimPtcFile(csv);
    const TSensorParams p = rig.Camera->FrameSensorParams();
    EXPECT_EQ(p.EPerAdu, 2);
    EXPECT_EQ(p.ReadNoiseE, 3);
    rig.Expose(1);
    TQXFrame frame;
    rig.Camera->DownloadFrame(frame);
    ASSERT_FALSE(frame.Data.empty());
    const auto [lo, hi] = std::minmax_element(frame.Data.begin(), frame.Data.end());
    EXPECT_LT(*lo, *hi);
}

TEST(SimCamera, OwnerGetsItsLockBackAfterEveryStretch) {
    // A render that succeeds, one whose query throws: one end per begin, the lock held again.
    for (const bool fail : {false, true}) {
        TSkyRig rig;
        rig.AddStarAt(0, 0, 9);
        rig.Source->Throw = fail;
        TFakeOwner owner;
        owner.Attach(*rig.Camera);
        rig.Expose(1);
        owner.Enter();
        TQXFrame frame;
        if (fail)
            EXPECT_THROW(rig.Camera->DownloadFrame(frame), ECameraError);
        else
            rig.Camera->DownloadFrame(frame);
        EXPECT_TRUE(owner.Held);
        EXPECT_EQ(owner.Begins, owner.Ends);
        // The frame's allocation, the query, the star list, the drawing, the sensor.
        EXPECT_EQ(owner.Begins, fail ? 2 : 5);
        EXPECT_FALSE(rig.Camera->WorkBegun);
        owner.Leave();
    }
}

TEST(SimCamera, RandomFieldIsDrawnAndNoisedOutsideTheOwnersLock) {
    // Without a sky the large stretches leave the lock too: a big random field takes as long.
    TSimStateRestore restore;
    SimWidth = 256;
    SimHeight = 192;
    auto seam = std::make_shared<TTestSeam>();
    TSimCamera c(false, seam);
    c.Connect();
    TFakeOwner owner;
    owner.Attach(c);
    c.StartExposure(1, true);
    seam->Now += 1000;
    ASSERT_TRUE(c.ImageReady());
    owner.Enter();
    TQXFrame frame;
    c.DownloadFrame(frame);
    EXPECT_TRUE(owner.Held);
    EXPECT_EQ(owner.Begins, owner.Ends);
    EXPECT_EQ(owner.Begins, 3); // the frame's allocation, the drawing, the noise
    owner.Leave();
}

TEST(SimCamera, UnallocatableFrameFailsWithTheOwnersLockBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limited address space";
#endif
    // A 20000 x 20000 sensor in a child whose address space cannot hold its buffers: 512 MiB
    // above what it holds, less than the frame alone, so nothing large is ever touched.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        {
            TSkyRig rig(20000, 20000);
            rig.AddStarAt(0, 0, 9);
            TFakeOwner owner;
            owner.Attach(*rig.Camera);
            rig.Expose(1);
            rlimit lim{};
            std::ifstream statm("/proc/self/statm");
            long pages = 0;
            statm >> pages;
            lim.rlim_cur = lim.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 29);
            setrlimit(RLIMIT_AS, &lim);
            owner.Enter();
            TQXFrame frame;
            try {
                rig.Camera->DownloadFrame(frame);
                code = 2;
            } catch (const ECameraError&) {
                code = owner.Held && owner.Begins == owner.Ends ? 0 : 3;
            } catch (...) {
                code = 4;
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimCamera, TwoCamerasRenderWhileThePointingChanges) {
    // The server's camera and the preview's camera render at once, a real mount's poll and the
    // window publish the pointing: the generator and the state are shared.
    TSkyRig rig(200, 150, false, false);
    rig.AddStarAt(0, 0, 9);
    std::atomic<bool> stop{false};
    std::thread mountA([&] {
        for (int i = 0; !stop; ++i)
            SetSimPointing(6.0 + (i % 10) * 1e-4, 20.0, false, i % 3 == 0, 50.0, 15.0);
    });
    std::thread mountB([&] {
        for (int i = 0; !stop; ++i) {
            SetSimPointing(6.0, 20.0 + (i % 7) * 1e-3, true, false, NAN, NAN);
            if (i % 50 == 0) ResetSimPointingHandOver();
        }
    });
    auto seam = std::make_shared<TTestSeam>();
    std::thread preview([&] {
        TSimCamera other(true, seam);
        other.Connect();
        for (int i = 0; i < 4; ++i) {
            other.StartExposure(0.5, true);
            seam->Now += 500;
            other.ImageReady();
            TQXFrame frame;
            other.DownloadFrame(frame);
        }
    });
    for (int i = 0; i < 4; ++i) {
        rig.Expose(0.5);
        TQXFrame frame;
        rig.Camera->DownloadFrame(frame);
        EXPECT_EQ(frame.Width, 200);
    }
    preview.join();
    stop = true;
    mountA.join();
    mountB.join();
}

namespace {

// One star of Flux electrons per second at (X, Y) with a Moffat image of Fwhm binned pixels,
// drawn for one second on a mono window without background.
std::vector<float> DrawOneStar(double X, double Y, double Fwhm, double Flux, int32_t Size,
                               TSimFramePlan* PlanOut = nullptr) {
    TSimStateRestore restore;
    SimWidth = Size;
    SimHeight = Size;
    TSimCamera c(false, std::make_shared<TTestSeam>());
    c.Connect();
    TSimFramePlan p;
    p.SkyMode = true;
    p.W = p.H = Size;
    p.Bin = 1;
    p.Exposure = 1;
    p.Fwhm = Fwhm;
    p.Alpha = MoffatAlpha(Fwhm, 4.765);
    p.Norm = 3.765 / (M_PI * p.Alpha * p.Alpha);
    p.RhoMax = 5 * Fwhm + 1;
    ridaro::TSimStar s;
    s.X = X;
    s.Y = Y;
    s.Flux = Flux;
    s.Red = s.Green = s.Blue = 1;
    p.Stars = {s};
    std::vector<float> image;
    c.RenderElectrons(p, image);
    if (PlanOut) *PlanOut = p;
    return image;
}

void Centroid(const std::vector<float>& Image, int32_t Size, double& Sum, double& Cx, double& Cy) {
    Sum = Cx = Cy = 0;
    for (int32_t y = 0; y < Size; ++y)
        for (int32_t x = 0; x < Size; ++x) {
            const double v = Image[size_t(y) * size_t(Size) + size_t(x)];
            Sum += v;
            Cx += v * x;
            Cy += v * y;
        }
    Cx /= Sum;
    Cy /= Sum;
}

} // namespace

// Narrow star images are integrated over the pixel: the flux is the star's whatever its place in
// the pixel, and the centroid is that of the exactly integrated profile.
TEST(SimCamera, UndersampledStarsKeepTheirFluxAndCentroid) {
    constexpr int32_t kSize = 40;
    constexpr double kFlux = 50000;
    std::mt19937 rng(14);
    std::uniform_real_distribution<double> frac(0, 1);
    for (const double fwhm : {0.3, 0.5, 0.8, 1.2, 1.9}) {
        const double alpha = MoffatAlpha(fwhm, 4.765), norm = 3.765 / (M_PI * alpha * alpha);
        double worstFlux = 0, sq = 0;
        const int kPositions = 12;
        for (int i = 0; i < kPositions; ++i) {
            const double x = 20 + frac(rng), y = 19 + frac(rng);
            const std::vector<float> img = DrawOneStar(x, y, fwhm, kFlux, kSize);
            double sum = 0, cx = 0, cy = 0;
            Centroid(img, kSize, sum, cx, cy);
            worstFlux = std::max(worstFlux, std::fabs(sum / kFlux - 1));
            // The reference: the profile integrated over each pixel on a fine grid.
            std::vector<float> ref(size_t(kSize) * kSize, 0.0f);
            constexpr int kFine = 48;
            for (int32_t py = int32_t(y) - 8; py <= int32_t(y) + 8; ++py)
                for (int32_t px = int32_t(x) - 8; px <= int32_t(x) + 8; ++px) {
                    double acc = 0;
                    for (int sy = 0; sy < kFine; ++sy)
                        for (int sx = 0; sx < kFine; ++sx) {
                            const double dx = px - 0.5 + (sx + 0.5) / kFine - x;
                            const double dy = py - 0.5 + (sy + 0.5) / kFine - y;
                            acc += std::pow(1 + (dx * dx + dy * dy) / (alpha * alpha), -4.765);
                        }
                    ref[size_t(py) * kSize + size_t(px)] = float(kFlux * norm * acc / (kFine * kFine));
                }
            double rsum = 0, rx = 0, ry = 0;
            Centroid(ref, kSize, rsum, rx, ry);
            sq += (cx - rx) * (cx - rx) + (cy - ry) * (cy - ry);
        }
        EXPECT_LT(worstFlux, 0.02) << "FWHM " << fwhm;
        EXPECT_LT(std::sqrt(sq / kPositions), 0.05) << "FWHM " << fwhm;
    }
}

// Well-sampled stars are drawn exactly as before: the value at each pixel centre.
TEST(SimCamera, WellSampledStarsKeepThePixelCentreValue) {
    constexpr int32_t kSize = 40;
    for (const double fwhm : {2.0, 3.3}) {
        TSimFramePlan p;
        const double x = 20.37, y = 18.81, flux = 30000;
        const std::vector<float> img = DrawOneStar(x, y, fwhm, flux, kSize, &p);
        const double P = flux * p.Exposure * p.Norm, ia2 = 1 / (p.Alpha * p.Alpha);
        const float q = std::max(0.0f, float(std::pow(P / 0.01, 1 / 4.765)) - 1.0f);
        const double rho = std::min(p.Alpha * std::sqrt(double(q)) + 1, p.RhoMax);
        int32_t differing = 0;
        for (int32_t row = 0; row < kSize; ++row)
            for (int32_t col = 0; col < kSize; ++col) {
                float want = 0;
                if (row >= int32_t(std::floor(y - rho)) && row <= int32_t(std::ceil(y + rho)) &&
                    col >= int32_t(std::floor(x - rho)) && col <= int32_t(std::ceil(x + rho))) {
                    const double r2 = (col - x) * (col - x) + (row - y) * (row - y);
                    want += float(P * 1.0 * double(std::pow(float(1 + r2 * ia2), -float(4.765))));
                }
                differing += img[size_t(row) * kSize + size_t(col)] != want;
            }
        EXPECT_EQ(differing, 0) << "FWHM " << fwhm;
    }
}

// Seeded sky frames (mono and colour, with hot pixels and cosmic rays), summed up by FNV-1a over
// their samples: the figures are those of the single-threaded sensor passes, so running any pass
// in bands must leave every sample as it was.
TEST(SimCamera, SeededSkyFrameKeepsEverySample) {
    const struct {
        bool Color;
        uint64_t Sum;
    } Cases[] = {{false, 18197129059041331786ull}, {true, 15758745627314462179ull}};
    for (const auto& C : Cases) {
        TSkyRig rig(640, 480, C.Color);
        SimHotFraction = 0.0005;
        SimCosmicRate = 0.05;
        rig.AddStarAt(-50, 30, 9.0);
        rig.AddStarAt(70, -40, 10.0);
        rig.AddStarAt(200, 150, 7.5, 1.4); // red: the colour sites differ
        rig.Expose(2);
        TQXFrame F;
        rig.Camera->DownloadFrame(F);
        ASSERT_EQ(F.SampleCount(), 640 * 480);
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < size_t(F.SampleCount()); ++i) {
            h = (h ^ (F.Data[i] & 0xFF)) * 1099511628211ull;
            h = (h ^ (F.Data[i] >> 8)) * 1099511628211ull;
        }
        EXPECT_EQ(h, C.Sum) << (C.Color ? "colour" : "mono");
    }
}
