// numpy as the oracle: the circle fit against its least-squares solver, and the sensor analysis'
// pair statistics recomputed from the same frames saved as FITS.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "SensorTestHost.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "analysis/uCollimation.h"
#include "uFitsWriter.h"
#include "analysis/uSensorAnalysis.h"

TEST(CollimationInterop, CircleFitMatchesNumpyLstsq) {
    // Without numpy the test is skipped, unless the oracles are required: then the missing module
    // is a failure, so it can't pass unnoticed.
    if (const std::string missing = zorvtest::MissingPythonModules({"numpy"}); !missing.empty()) {
        if (zorvtest::OraclesRequired()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0, 0.7);
    std::vector<double> xs, ys;
    // 49 steps of 0.13 rad make 6.37 rad, just over a full turn, so the points surround the
    // centre. The noise leaves residuals that the least-squares solution has to balance.
    for (int i = 0; i < 50; ++i) {
        xs.push_back(312.4 + 41 * std::cos(i * 0.13) + n(rng));
        ys.push_back(207.9 + 41 * std::sin(i * 0.13) + n(rng));
    }
    TCircleFit fit;
    ASSERT_TRUE(FitCircle(xs.data(), ys.data(), 50, 300, 200, fit));
    zorvtest::TempDir dir;
    std::ofstream out(dir.file("pts.txt"));
    // 17 significant digits bring a double back unchanged from text, so a mismatch can't come from
    // rounding in the file.
    out.precision(17);
    for (int i = 0; i < 50; ++i)
        out << xs[size_t(i)] << ' ' << ys[size_t(i)] << '\n';
    out.close();
    // Solves x^2 + y^2 + Dx + Ey + F = 0, which is linear in D, E and F. The centre is then (-D/2,
    // -E/2), relative to the 300, 200 that FitCircle was given as well.
    const auto res = zorvtest::RunPython(R"(
import numpy as np, sys
p = np.loadtxt(sys.argv[1]); x = p[:, 0] - 300; y = p[:, 1] - 200
A = np.stack([x, y, np.ones_like(x)], 1)
D, E, F = np.linalg.lstsq(A, -(x * x + y * y), rcond=None)[0]
cx, cy = -D / 2, -E / 2
print('%.15f %.15f %.15f' % (cx + 300, cy + 200, np.sqrt(cx * cx + cy * cy - F)))
)",
                                         {dir.file("pts.txt")});
    ASSERT_EQ(res.exitCode, 0) << res.output;
    double x = 0, y = 0, r = 0;
    ASSERT_EQ(std::sscanf(res.output.c_str(), "%lf %lf %lf", &x, &y, &r), 3) << res.output;
    EXPECT_NEAR(fit.X, x, 1e-9);
    EXPECT_NEAR(fit.Y, y, 1e-9);
    EXPECT_NEAR(fit.R, r, 1e-9);
}

TEST(SensorAnalysisInterop, PairStatsMatchNumpyOnSavedFrames) {
    if (const std::string missing = zorvtest::MissingPythonModules({"numpy", "astropy"}); !missing.empty()) {
        if (zorvtest::OraclesRequired()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    for (bool color : {false, true}) {
        SCOPED_TRACE(color ? "bayer" : "mono");
        TClockedSim cam(color);
        cam.Connect();
        // Stars move and flicker between exposures; without them the difference of the two frames
        // is noise.
        cam.Stars.clear();
        cam.SetOffset(50);
        cam.SetGain(200);
        cam.SetROI(1, 3, 601, 413); // odd origin: the green site moves
        TQXFrame a, b;
        for (TQXFrame* f : {&a, &b}) {
            cam.StartExposure(20, true);
            // The clock counts milliseconds, so this ends the 20 s exposure without waiting.
            cam.Clock->Now += 20000;
            ASSERT_TRUE(cam.ImageReady());
            cam.DownloadFrame(*f);
        }
        const capture::TSensorPairStats s = capture::PairStats(a, b);
        zorvtest::TempDir dir;
        WriteFitsFrame(dir.file("a.fits"), a, TFitsMeta{});
        WriteFitsFrame(dir.file("b.fits"), b, TFitsMeta{});
        // The window and the green site, as the camera program chooses them.
        int32_t x0 = a.Width / 4, y0 = a.Height / 4, step = 1;
        // A step of 2 from an even corner stays on one colour site. With an even phase sum that
        // corner is red or blue, so one column to the right is green.
        if (a.IsBayer()) {
            step = 2;
            x0 &= ~1;
            y0 &= ~1;
            if (((a.BayerPhaseX() + a.BayerPhaseY()) & 1) == 0) ++x0;
        }
        // The middle half of the frame, at most 1024 pixels a side: a width of 601 gives columns
        // 150 to 450.
        const int32_t x1 = std::min(a.Width - a.Width / 4, a.Width / 4 + 1024);
        const int32_t y1 = std::min(a.Height - a.Height / 4, a.Height / 4 + 1024);
        // Subtracting the frames cancels what they share and doubles the noise variance, hence the
        // half. numpy's var divides by N, and the 1e-9 tolerance would expose a division by N - 1.
        const auto res = zorvtest::RunPython(R"(
import numpy as np, sys
from astropy.io import fits
x0, x1, y0, y1, st = map(int, sys.argv[3:8])
a = fits.getdata(sys.argv[1]).astype(np.float64)[y0:y1:st, x0:x1:st]
b = fits.getdata(sys.argv[2]).astype(np.float64)[y0:y1:st, x0:x1:st]
d = a - b
print('%.12f %.12f' % ((a.mean() + b.mean()) / 2, d.var() / 2))
)",
                                             {dir.file("a.fits"), dir.file("b.fits"), std::to_string(x0),
                                              std::to_string(x1), std::to_string(y0), std::to_string(y1),
                                              std::to_string(step)});
        ASSERT_EQ(res.exitCode, 0) << res.output;
        double mean = 0, var = 0;
        ASSERT_EQ(std::sscanf(res.output.c_str(), "%lf %lf", &mean, &var), 2) << res.output;
        EXPECT_NEAR(s.Mean, mean, 1e-9 * mean);
        EXPECT_NEAR(s.Variance, var, 1e-9 * var);
        // Guards against both sides agreeing on frames with hardly any noise.
        EXPECT_GT(s.Variance, 10);
    }
}
