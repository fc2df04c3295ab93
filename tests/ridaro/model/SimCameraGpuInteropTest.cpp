// The GPU library as a second renderer of the sky camera's stars: the same bright stars through
// zss_render_stars (Moffat, the camera's alpha and beta, reach rho max) on Mesa's lavapipe. The
// library samples 3 x 3 points inside a pixel where the camera takes one, so pixels differ; each
// star's light and centroid must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "SimCameraSupport.h"
#include "zorv_gpu.h"

using ridaro::TSimFramePlan;

namespace {

const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// X and Y first gather light-weighted sums and become the centroid, in pixel indices, once divided
// by Sum.
struct TMoments {
    double Sum = 0, X = 0, Y = 0;
};

// Sums a square box around (X, Y), clamped to the image. With X = 100.4 and R = 10 the columns run
// from 90 to 111. The box must hold net light, since the centroid divides by Sum.
TMoments MomentsAround(const std::vector<float>& Image, int32_t W, int32_t H, double X, double Y, double R,
                       double Base) {
    TMoments m;
    for (int32_t row = std::max(int32_t(Y - R), 0); row <= std::min(int32_t(Y + R) + 1, H - 1); ++row)
        for (int32_t col = std::max(int32_t(X - R), 0); col <= std::min(int32_t(X + R) + 1, W - 1); ++col) {
            // A sky level left in would add to Sum and pull the centroid towards the middle of the
            // box.
            const double v = Image[size_t(row) * size_t(W) + size_t(col)] - Base;
            m.Sum += v;
            m.X += v * col;
            m.Y += v * row;
        }
    m.X /= m.Sum;
    m.Y /= m.Sum;
    return m;
}

} // namespace

TEST(SimCameraGpuInterop, LibraryDrawsTheSameStarLightAndCentroids) {
    if (!std::filesystem::exists(kLavapipeIcd)) GTEST_SKIP() << "no lavapipe (mesa-vulkan-drivers)";
    // Set before the first library call, because the Vulkan loader reads it when an instance is
    // created.
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 1);
    setenv("ZORV_VULKAN_DEVICE", "0", 1);

    TSkyRig rig(640, 480);
    // Four columns by three rows; the growing fractions give the stars different subpixel
    // positions. Star 5 lands at (-69.35, 1.45) with magnitude 9.25.
    for (int32_t i = 0; i < 12; ++i)
        rig.AddStarAt((i % 4 - 1.5) * 140 + 0.13 * i, (i / 4 - 1) * 130 + 0.29 * i, 8.0 + 0.25 * i);
    rig.Expose(5);
    TQXFrame frame;
    TSimFramePlan plan = rig.Camera->PlanFrame(frame);
    rig.Camera->BuildStarList(plan, frame);
    std::vector<float> cpu;
    rig.Camera->RenderElectrons(plan, cpu);
    // The render call and the comparison loop below both count on exactly 12 stars.
    ASSERT_EQ(plan.Stars.size(), 12u);

    std::vector<double> stars;
    for (const ridaro::TSimStar& s : plan.Stars) {
        // Shift first, then binning, then the frame's origin: 100 with shift 0.5, bin 2 and origin
        // 10 gives 40.25.
        stars.push_back((s.X + plan.ShiftX) / plan.Bin - plan.X0);
        stars.push_back((s.Y + plan.ShiftY) / plan.Bin - plan.Y0);
        stars.push_back(s.Flux * plan.Exposure);
    }
    std::vector<float> gpu(size_t(plan.W) * size_t(plan.H), 0.0f);
    const int32_t rc = zss_render_stars(plan.W, plan.H, gpu.data(), 12, stars.data(), 1, 0,
                                        plan.Alpha * plan.Alpha, 4.765, plan.RhoMax, nullptr, 0, 0);
    char text[400] = {};
    // The comma operator fills text before it is streamed, and only on failure.
    ASSERT_EQ(rc, 0) << (zg_last_error(text, int32_t(sizeof text)), text);

    // Only the camera's image contains sky; the GPU buffer started at zero, so its base is 0.
    const double background = plan.SkyRate * plan.Exposure;
    for (size_t i = 0; i < 12; ++i) {
        const double x = stars[3 * i], y = stars[3 * i + 1];
        const TMoments a = MomentsAround(cpu, plan.W, plan.H, x, y, plan.RhoMax, background);
        const TMoments b = MomentsAround(gpu, plan.W, plan.H, x, y, plan.RhoMax, 0.0);
        EXPECT_NEAR(a.Sum / b.Sum, 1.0, 0.01) << i;
        EXPECT_NEAR(a.X, b.X, 0.01) << i;
        EXPECT_NEAR(a.Y, b.Y, 0.01) << i;
        // Ties the result to the requested position, not just to the other renderer.
        EXPECT_NEAR(b.X, x, 0.01) << i;
    }
}
