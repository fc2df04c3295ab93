// The enhancement's building blocks against scipy and numpy: the a-trous smoothing against
// convolve1d, the plane shift against map_coordinates, the selection against a sort, the bright
// components against ndimage.label, and the channel search against ndimage.shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "EnhanceFixtures.h"
#include "TestSupport.h"
#include "enhance/uEnhance.h"

using namespace enhtest;
using zorvtest::RunPython;
using zorvtest::TempDir;

namespace {

// The loop runs over A's size alone, so B must hold at least as many samples. Two empty planes
// give 0.
float MaxAbsDiff(const TPlane& A, const TPlane& B) {
    float m = 0;
    for (size_t i = 0; i < A.size(); ++i)
        m = std::max(m, std::fabs(A[i] - B[i]));
    return m;
}

} // namespace

// Each plane is smoothed here and by a reference script that picks its method per axis. An axis of
// at least 4 * step + 1 samples goes through convolve1d with mirroring. A shorter one has its
// indices reflected once at each end and then clipped. With 3 samples and step 2, index -4
// reflects to 4, then to 2 * 2 - 4 = 0.
TEST(EnhanceOracleInterop, AtrousSmoothMatchesMirroredConvolutionAndTheClampRuleOfSmallPlanes) {
    ZORV_REQUIRE_PYTHON("numpy", "scipy");
    // 37 x 29 is wide enough for scipy's mirror at every hole; 6 x 3 and 1 x 5 need the clamp.
    struct Case {
        int32_t W, H;
    };
    // At step 1 the 6 x 3 plane takes both ways: its width of 6 reaches the 5 samples needed for
    // the mirror, its height of 3 does not. An axis of length 1 has only index 0 to read, so
    // smoothing along it must return the input.
    for (const Case c : {Case{37, 29}, Case{6, 3}, Case{1, 5}}) {
        TempDir dir;
        const TPlane src = Noise(c.W, c.H, 7u + uint32_t(c.W));
        // The source is written once per size because only the step changes in the inner loop,
        // while dst.f32 is overwritten by each run of the script.
        WriteRaw(dir.file("src.f32"), src.data(), src.size());
        for (const int32_t step : {1, 2, 4}) {
            TPlane tmp(src.size()), dst(src.size());
            AtrousSmooth(src.data(), tmp.data(), dst.data(), c.W, c.H, step);
            const auto r = RunPython(
                R"(
import sys, numpy as np
from scipy.ndimage import convolve1d
w, h, s = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
a = np.fromfile(sys.argv[1] + '/src.f32', dtype=np.float32).reshape(h, w).astype(np.float64)
k = np.zeros(4 * s + 1); k[::s] = np.array([1, 4, 6, 4, 1]) / 16.0
def clamp_rule(n, axis_len):
    i = np.arange(-2 * s, axis_len + 2 * s)
    i = np.where(i < 0, -i, i)
    i = np.where(i > axis_len - 1, 2 * (axis_len - 1) - i, i)
    return np.clip(i, 0, axis_len - 1)
def smooth(x, axis):
    n = x.shape[axis]
    if n >= 2 * s + 1 + 2 * s:
        return convolve1d(x, k, axis=axis, mode='mirror')
    idx = clamp_rule(None, n)
    padded = np.take(x, idx, axis=axis)
    out = np.zeros_like(x)
    for j, o in enumerate((-2, -1, 0, 1, 2)):
        wgt = (1, 4, 6, 4, 1)[j] / 16.0
        sl = [slice(None)] * 2
        sl[axis] = slice(2 * s + o * s, 2 * s + o * s + n)
        out += wgt * padded[tuple(sl)]
    return out
r = smooth(smooth(a, 1), 0)
r.astype(np.float32).tofile(sys.argv[1] + '/dst.f32')
)",
                {dir.path().string(), std::to_string(c.W), std::to_string(c.H), std::to_string(step)});
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const TPlane want = ReadRaw(dir.file("dst.f32"));
            ASSERT_EQ(want.size(), dst.size());
            // The reference is computed in double and stored as float, so the tolerance has to
            // cover the rounding of single-precision sums.
            EXPECT_LT(MaxAbsDiff(dst, want), 2e-4f) << c.W << "x" << c.H << " step " << step;
        }
    }
}

// The output at x is read from the source at x + SX, so a positive SX moves the picture to the
// left. The script stops coordinates at w - 1.001 so that the right-hand neighbour of the
// interpolation still exists: with 41 columns the last position is 39.999, between columns 39 and
// 40.
TEST(EnhanceOracleInterop, ShiftPlaneIsBilinearOnClampedCoordinates) {
    ZORV_REQUIRE_PYTHON("numpy", "scipy");
    const int32_t W = 41, H = 23;
    const TPlane src = Noise(W, H, 11);
    struct Case {
        double SX, SY;
    };
    // A shift of -30 exceeds the height of 23, so every row is read from row 0. The shift of 12.5
    // clamps columns 28 and up, since 28 + 12.5 already lies beyond 39.999. The last pair checks
    // that ShiftPlane itself applies even tiny shifts.
    for (const Case c : {Case{0.35, -0.8}, Case{-3.6, 2.25}, Case{12.5, -30}, Case{0.004, 0.02}}) {
        TempDir dir;
        WriteRaw(dir.file("src.f32"), src.data(), src.size());
        TPlane p = src;
        ShiftPlane(p.data(), W, H, c.SX, c.SY);
        const auto r = RunPython(R"(
import sys, numpy as np
from scipy.ndimage import map_coordinates
w, h, sx, sy = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
a = np.fromfile(sys.argv[1] + '/src.f32', dtype=np.float32).reshape(h, w).astype(np.float64)
y, x = np.mgrid[0:h, 0:w].astype(np.float64)
cx = np.clip(x + sx, 0, w - 1.001); cy = np.clip(y + sy, 0, h - 1.001)
map_coordinates(a, [cy, cx], order=1).astype(np.float32).tofile(sys.argv[1] + '/dst.f32')
)",
                                 {dir.path().string(), std::to_string(W), std::to_string(H),
                                  std::to_string(c.SX), std::to_string(c.SY)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_LT(MaxAbsDiff(p, ReadRaw(dir.file("dst.f32"))), 1e-3f) << c.SX << ", " << c.SY;
    }
}

TEST(EnhanceOracleInterop, SelectNthAndMedianOfAgreeWithASort) {
    ZORV_REQUIRE_PYTHON("numpy");
    TempDir dir;
    // Many equal values and a run of sorted ones are where a partition goes wrong.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> few(0, 6);
    TPlane values(997);
    // The first 300 values are whole numbers from 0 to 6, so each occurs many times. The rest are
    // rising ramps from 0 to 56 in steps of 0.5, which start again every 113 values.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i < 300 ? float(few(rng)) : float(i % 113) * 0.5f;
    WriteRaw(dir.file("v.f32"), values.data(), values.size());
    const auto r = RunPython(R"(
import sys, numpy as np
v = np.sort(np.fromfile(sys.argv[1] + '/v.f32', dtype=np.float32))
v.tofile(sys.argv[1] + '/sorted.f32')
)",
                             {dir.path().string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const TPlane sorted = ReadRaw(dir.file("sorted.f32"));
    ASSERT_EQ(sorted.size(), values.size());
    // SelectNth takes the index of the last element, not the count, and a rank k that starts at 0.
    // Ranks 0 and 996 are the two ends and 498 is the middle of 997 values. Each rank gets a fresh
    // copy because the function works on a writable buffer.
    for (const int32_t k : {0, 1, 150, 299, 300, 498, 996}) {
        TPlane v = values;
        EXPECT_EQ(uEnhance::SelectNth(v.data(), int32_t(v.size()) - 1, k), sorted[size_t(k)]) << k;
    }
    for (const int32_t n : {1, 2, 7, 8, 997}) {
        std::vector<float> v(values.begin(), values.begin() + n);
        // The reference copy is taken before MedianOf sees v, so the expected value doesn't depend
        // on what the call does to the order of its argument. For n = 8 it is s[4], the fifth
        // smallest.
        std::vector<float> s(v);
        std::sort(s.begin(), s.end());
        EXPECT_EQ(uEnhance::MedianOf(v), s[size_t(n / 2)]) << n; // the upper median for even counts
    }
}

// The numbers themselves must agree, not just the grouping of pixels. The script subtracts 1
// because ndimage uses 0 for the background and counts components from 1, while LabelComponents is
// expected to give -1 and count from 0.
TEST(EnhanceOracleInterop, BrightComponentsAreNumberedLikeNdimageLabel) {
    ZORV_REQUIRE_PYTHON("numpy", "scipy");
    TempDir dir;
    const int32_t W = 53, H = 31;
    std::mt19937 rng(3);
    std::bernoulli_distribution on(0.45);
    std::vector<uint8_t> mask(size_t(W) * H);
    TPlane asFloat(mask.size());
    for (size_t i = 0; i < mask.size(); ++i)
        asFloat[i] = mask[i] = on(rng);
    WriteRaw(dir.file("m.f32"), asFloat.data(), asFloat.size());
    std::vector<int32_t> labels, areas;
    LabelComponents(mask, W, H, labels, areas);
    const auto r = RunPython(R"(
import sys, numpy as np
from scipy import ndimage
w, h = int(sys.argv[2]), int(sys.argv[3])
m = np.fromfile(sys.argv[1] + '/m.f32', dtype=np.float32).reshape(h, w) > 0.5
lab, n = ndimage.label(m)  # 4-connected in two dimensions
(lab.astype(np.float32) - 1).tofile(sys.argv[1] + '/lab.f32')
print(n)
)",
                             {dir.path().string(), std::to_string(W), std::to_string(H)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const TPlane want = ReadRaw(dir.file("lab.f32"));
    // The script prints only the component count, and Python's print ends it with a newline, hence
    // the "\n" on the expected side. There must be one area per component.
    EXPECT_EQ(std::to_string(areas.size()) + "\n", r.output);
    ASSERT_EQ(want.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        ASSERT_EQ(float(labels[i]), want[i]) << "pixel " << i;
    // Every set pixel belongs to exactly one component, so the areas must add up to the number of
    // ones in the mask.
    int64_t total = 0;
    for (int32_t a : areas)
        total += a;
    EXPECT_EQ(total, std::count(mask.begin(), mask.end(), 1));
}

// The reference plane is moved with a cubic spline and dimmed to 70 %, so the measurement has to
// cope with channels of different brightness. ndimage.shift takes the row shift first, hence (sy,
// sx), and moves the content towards positive coordinates: the result is how far p lies from g.
TEST(EnhanceOracleInterop, ChannelShiftOfNdimageShiftedPlanesIsFoundWithinAFewHundredthsOfAPixel) {
    ZORV_REQUIRE_PYTHON("numpy", "scipy");
    const int32_t W = 220, H = 180;
    const TPlane g = Disc(W, H);
    struct Case {
        double SX, SY;
        bool Found;
    };
    // The shifts to be found stay within 8.8 px on each axis. In the last two cases one axis is at
    // 10.5 or -12 px, and that alone must reject the measurement although the other axis is small.
    for (const Case c : {Case{2.3, -1.7, true}, Case{0.4, 0.6, true}, Case{-6.25, 3.5, true},
                         Case{-0.1, 8.8, true}, Case{10.5, 0.2, false}, Case{1, -12, false}}) {
        TempDir dir;
        WriteRaw(dir.file("g.f32"), g.data(), g.size());
        const auto r = RunPython(R"(
import sys, numpy as np
from scipy import ndimage
w, h, sx, sy = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
g = np.fromfile(sys.argv[1] + '/g.f32', dtype=np.float32).reshape(h, w).astype(np.float64)
p = 0.7 * ndimage.shift(g, (sy, sx), order=3, mode='nearest')
p.astype(np.float32).tofile(sys.argv[1] + '/p.f32')
)",
                                 {dir.path().string(), std::to_string(W), std::to_string(H),
                                  std::to_string(c.SX), std::to_string(c.SY)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const TPlane p = ReadRaw(dir.file("p.f32"));
        // Starting from 99 shows that a failed measurement really writes zeros to both outputs.
        double dx = 99, dy = 99;
        const bool found = MeasureChannelShift(p.data(), g.data(), W, H, dx, dy);
        EXPECT_EQ(found, c.Found) << c.SX << ", " << c.SY;
        if (c.Found) {
            EXPECT_NEAR(dx, c.SX, 0.05);
            EXPECT_NEAR(dy, c.SY, 0.05);
        } else {
            EXPECT_EQ(dx, 0);
            EXPECT_EQ(dy, 0);
        }
    }
}
