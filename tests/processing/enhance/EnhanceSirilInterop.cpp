// The wavelet sharpening against Siril's own B3-spline a-trous transform: "wavelet 4 2" splits a
// plane into three detail layers and the residual, "wrecons" weighs them back together. Siril
// repeats the edge where we mirror it, so the two agree beyond the kernel's reach of 14 px.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "EnhanceFixtures.h"
#include "TestSupport.h"
#include "enhance/uEnhance.h"

using namespace enhtest;
using zorvtest::RunPython;
using zorvtest::TempDir;

namespace {

constexpr const char* kSiril = "/usr/bin/siril-cli";

} // namespace

TEST(EnhanceSirilInterop, WaveletSharpenEqualsSirilsWaveletReconstructionAwayFromTheBorder) {
    ZORV_REQUIRE_PROGRAM(kSiril);
    ZORV_REQUIRE_PYTHON("numpy", "astropy");
    // Siril keeps its samples in 0..1; a low-contrast plane stays inside after sharpening.
    const int32_t W = 150, H = 110;
    TPlane plane = Noise(W, H, 21, 0.4f, 0.6f);
    const TPlane disc = Disc(W, H, 0.05);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = 0.5f * plane[i] + disc[i] * 0.01f;
    struct Case {
        double W0, W1, W2;
    };
    for (const Case c : {Case{1.0, 0.5, 0.0}, Case{0.3, 0.0, 0.8}, Case{0.0, 1.5, 0.2}}) {
        TempDir dir;
        WriteRaw(dir.file("in.f32"), plane.data(), plane.size());
        auto r = RunPython(R"(
import sys, numpy as np
from astropy.io import fits
w, h = int(sys.argv[2]), int(sys.argv[3])
a = np.fromfile(sys.argv[1] + '/in.f32', dtype=np.float32).reshape(h, w)
fits.writeto(sys.argv[1] + '/in.fit', a, overwrite=True)
)",
                           {dir.path().string(), std::to_string(W), std::to_string(H)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string script = dir.file("sharpen.ssf");
        std::ofstream(script) << fmt::format(
            "requires 1.0.0\nset32bits\nload in.fit\nwavelet 4 2\nwrecons {} {} {} 1\nsave out\n", 1 + c.W0,
            1 + c.W1, 1 + c.W2);
        std::string log;
        ASSERT_EQ(zorvtest::RunInDir({kSiril, "-d", dir.path().string(), "-s", script}, dir.path().string(),
                                     120, log),
                  0)
            << log;
        r = RunPython(R"(
import sys, numpy as np
from astropy.io import fits
np.asarray(fits.getdata(sys.argv[1] + '/out.fit'), dtype=np.float32).tofile(sys.argv[1] + '/out.f32')
)",
                      {dir.path().string()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const TPlane siril = ReadRaw(dir.file("out.f32"));
        ASSERT_EQ(siril.size(), plane.size());

        TPlane ours = plane;
        WaveletSharpen(ours.data(), W, H, c.W0, c.W1, c.W2);
        float inner = 0, border = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const float d = std::fabs(ours[size_t(y) * W + x] - siril[size_t(y) * W + x]);
                const bool inside = x >= 14 && y >= 14 && x < W - 14 && y < H - 14;
                (inside ? inner : border) = std::max(inside ? inner : border, d);
            }
        EXPECT_LT(inner, 1e-5f) << c.W0 << " " << c.W1 << " " << c.W2;
        // The edge rules differ, so the border must differ somewhere: the comparison is not vacuous.
        EXPECT_GT(border, 1e-5f);
    }
}
