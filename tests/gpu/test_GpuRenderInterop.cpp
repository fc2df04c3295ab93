// Star renders on lavapipe compared pixel by pixel with the double-precision reference.
// Star positions are exact in single precision, so the comparison measures the kernel's
// arithmetic, not the rounding of the caller's coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "GpuTestSupport.h"
#include "TestSupport.h"
#include "zorv_gpu.h"

using namespace gputest;

namespace {

class GpuRenderInterop : public ::testing::Test {
protected:
    void SetUp() override { ZORV_REQUIRE_PROGRAM(kLavapipeIcd); }
};

std::vector<float> Background(int32_t w, int32_t h) {
    std::vector<float> image(size_t(w) * size_t(h));
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = 0.25f * float(i % 7);
    return image;
}

// Renders on the GPU and expects the reference within single-precision tolerance.
void ExpectMatchesReference(int32_t w, int32_t h, const std::vector<Star>& stars, const PsfParams& p) {
    std::vector<float> image = Background(w, h);
    const std::vector<float> base = image;
    const std::vector<double> ref = ReferenceRender(w, h, base, stars, p);
    ASSERT_EQ(GpuRender(w, h, image, stars, p), 0) << ReadLastError().text;
    const double peak = PeakLight(ref, base);
    ASSERT_GT(peak, 0);
    EXPECT_LE(MaxDifference(image, ref), SinglePrecisionTolerance(peak)) << "peak " << peak;
}

// Fields: psf, sig2, alpha2, beta, reach, kern, kn, kstep.
PsfParams Gaussian() {
    return {0, 4.5, 0, 0, 10, {}, 0, 0};
}
PsfParams Moffat() {
    return {1, 0, 6.25, 2.5, 12, {}, 0, 0};
}

PsfParams SampledKernel() {
    PsfParams p{2, 0, 0, 0, 8, {}, 7, 1.5};
    for (int b = 0; b < p.kn; ++b)
        for (int a = 0; a < p.kn; ++a)
            p.kern.push_back(std::exp(-((a - 3.2) * (a - 3.2) + (b - 2.9) * (b - 2.9)) / 3));
    return p;
}

} // namespace

TEST_F(GpuRenderInterop, SelfTestPassesAndNamesTheDevice) {
    char info[200] = "";
    double mem = -1;
    ASSERT_EQ(zss_self_test(info, int32_t(sizeof info), &mem), 1) << ReadLastError().text;
    const std::string text = info;
    EXPECT_NE(text.find("llvmpipe"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - std::strlen(" (Vulkan, FP32)")), " (Vulkan, FP32)");
    EXPECT_GT(mem, 0);
    EXPECT_EQ(ReadLastError().code, 0);

    char shortInfo[5] = "";
    ASSERT_EQ(zss_self_test(shortInfo, 5, nullptr), 1);
    EXPECT_EQ(std::string(shortInfo), text.substr(0, 4));
}

TEST_F(GpuRenderInterop, EachPsfMatchesTheReference) {
    // Inside, partly outside on the left, on a tile corner, overlapping, and in the last
    // (partial) tile of a 100 x 70 image.
    const std::vector<Star> stars = {{30.25, 20.5, 500}, {-3.5, 10.25, 800}, {16.0, 31.5, 300},
                                     {40.25, 40.5, 200}, {42.5, 41.0, 250},  {98.75, 68.5, 900}};
    const struct {
        const char* name;
        PsfParams params;
    } cases[] = {{"Gaussian", Gaussian()}, {"Moffat", Moffat()}, {"sampled kernel", SampledKernel()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectMatchesReference(100, 70, stars, c.params);
    }
}

TEST_F(GpuRenderInterop, BuffersGrownByALargeRenderServeASmallerOne) {
    ExpectMatchesReference(300, 200, {{150.5, 100.25, 1000}, {10, 190, 50}}, Moffat());
    ExpectMatchesReference(20, 12, {{9.5, 6.25, 40}}, Gaussian());
    ExpectMatchesReference(300, 200, {{299.0, 0.0, 70}}, SampledKernel());
}

TEST_F(GpuRenderInterop, StarOutsideTheImageAddsNothing) {
    std::vector<float> image = Background(40, 30);
    const std::vector<float> before = image;
    // Boxes that are empty after clamping, on every side.
    const std::vector<Star> stars = {{-20, 10, 1e4}, {70, 10, 1e4}, {10, -18, 1e4}, {10, 50, 1e4}};
    ASSERT_EQ(GpuRender(40, 30, image, stars, Moffat()), 0) << ReadLastError().text;
    EXPECT_EQ(image, before);
}

TEST_F(GpuRenderInterop, GaussianSkipsRowsBelowTheCut) {
    // amp = 1 / (pi * 2) = 0.159: row factor 0.0018 at |dy| = 3, 0.00005 at |dy| = 4, so rows
    // 17..23 get light and rows 24..30 none, although reach 10 covers them.
    PsfParams p = Gaussian();
    p.sig2 = 2;
    std::vector<float> image(size_t(40) * 40, 0.0f);
    ASSERT_EQ(GpuRender(40, 40, image, {{20, 20, 1}}, p), 0) << ReadLastError().text;
    auto at = [&](int x, int y) { return image[size_t(y) * 40 + size_t(x)]; };
    EXPECT_GT(at(20, 23), 0.0f);
    EXPECT_GT(at(20, 17), 0.0f);
    for (int y = 10; y <= 30; ++y) {
        if (std::abs(y - 20) <= 3) continue;
        for (int x = 10; x <= 30; ++x)
            EXPECT_EQ(at(x, y), 0.0f) << x << "," << y;
    }
    EXPECT_NEAR(at(20, 20), 1 / (M_PI * 2), 1e-6);
}

TEST_F(GpuRenderInterop, KernelCentreSampleSitsOnTheStar) {
    // kn = 5, kstep 1: sample (2, 2) is the centre; a lone centre sample spreads symmetrically
    // around the star pixel and keeps the flux, the bilinear weights summing to one.
    PsfParams p{2, 0, 0, 0, 4, std::vector<double>(25, 0.0), 5, 1};
    p.kern[2 * 5 + 2] = 1;
    std::vector<float> image(size_t(21) * 21, 0.0f);
    ASSERT_EQ(GpuRender(21, 21, image, {{10, 10, 90}}, p), 0) << ReadLastError().text;
    auto at = [&](int x, int y) { return double(image[size_t(y) * 21 + size_t(x)]); };
    double total = 0;
    for (float v : image)
        total += v;
    EXPECT_NEAR(total, 90, 1e-3);
    EXPECT_NEAR(at(10, 10), 90 * (7.0 / 9) * (7.0 / 9), 1e-4); // (2/3 + 1 + 2/3) / 3 per axis
    EXPECT_NEAR(at(9, 10), at(11, 10), 1e-5);
    EXPECT_NEAR(at(10, 9), at(10, 11), 1e-5);
    EXPECT_EQ(at(12, 10), 0.0);

    // A full kernel: samples beyond its edge count as 0.
    p.kern.assign(25, 1.0);
    ExpectMatchesReference(21, 21, {{10, 10, 90}, {3.5, 17.25, 20}}, p);
}

TEST_F(GpuRenderInterop, LargeImageIsCoveredByTheGridStride) {
    // 4096 x 4096 needs 65536 groups of 256 and gets 65535, so the last 256 pixels belong to the
    // second stride of the first invocations.
    constexpr int32_t kSide = 4096;
    const std::vector<Star> stars = {
        {0.5, 0.25, 800}, {2048, 2047.5, 800}, {4095, 4095, 800}, {4090.25, 4094.5, 300}};
    std::vector<float> image(size_t(kSide) * kSide, 1.0f);
    const std::vector<float> base = image;
    const std::vector<double> ref = ReferenceRender(kSide, kSide, base, stars, Moffat());
    ASSERT_EQ(GpuRender(kSide, kSide, image, stars, Moffat()), 0) << ReadLastError().text;
    EXPECT_LE(MaxDifference(image, ref), SinglePrecisionTolerance(PeakLight(ref, base)));
    EXPECT_GT(image.back(), 1.0f);
}

TEST_F(GpuRenderInterop, ConcurrentCallersEachGetTheirOwnImage) {
    std::vector<std::thread> threads;
    std::vector<double> errors(4, -1), tolerances(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const int32_t w = 64 + 16 * t, h = 48;
            const std::vector<Star> stars = {{20.5 + t, 20.25, 100.0 * (t + 1)}};
            std::vector<float> image = Background(w, h);
            const std::vector<float> base = image;
            const std::vector<double> ref = ReferenceRender(w, h, base, stars, Moffat());
            if (GpuRender(w, h, image, stars, Moffat()) == 0) errors[size_t(t)] = MaxDifference(image, ref);
            tolerances[size_t(t)] = SinglePrecisionTolerance(PeakLight(ref, base));
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_GE(errors[size_t(t)], 0) << "render " << t << " failed";
        EXPECT_LE(errors[size_t(t)], tolerances[size_t(t)]) << "render " << t;
    }
}
