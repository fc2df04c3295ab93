// The C interface without a GPU: the export list, argument checks and the per-thread last error.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "GpuTestSupport.h"
#include "TestSupport.h"
#include "zorv_gpu.h"

using gputest::ReadLastError;

TEST(GpuInterface, ExportsExactlyTheFourFunctions) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/nm");
    const auto nm = zorvtest::RunProgram({"/usr/bin/nm", "-D", "--defined-only", ZORV_GPU_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0) << nm.output;
    std::set<std::string> names;
    std::istringstream lines(nm.output);
    for (std::string line; std::getline(lines, line);) {
        // The symbol name is what follows the last space of an nm line, so "0000 T zss_self_test"
        // yields "zss_self_test".
        const auto space = line.rfind(' ');
        if (space != std::string::npos) names.insert(line.substr(space + 1));
    }
    // Comparing whole sets makes an extra export fail just as a missing one does. A new function
    // in the interface has to be added here.
    EXPECT_EQ(names, (std::set<std::string>{"zg_last_error", "zss_abi_version", "zss_render_stars",
                                            "zss_self_test"}));
    // The loader is opened at run time, never linked.
    const auto deps = zorvtest::RunProgram({"/usr/bin/objdump", "-p", ZORV_GPU_LIBRARY});
    EXPECT_EQ(deps.output.find("libvulkan"), std::string::npos) << deps.output;
}

TEST(GpuInterface, AbiVersionIsOne) {
    EXPECT_EQ(zss_abi_version(), 1);
}

// Each row breaks one argument of an otherwise valid call.
struct BadCall {
    // The defaults form a valid Moffat call, and sig2, kn and kstep are usable as well. A row for
    // another profile can therefore switch psf and break one value, and that value is the only
    // reason for the refusal.
    const char* what;
    int32_t w = 8, h = 8, n = 1, psf = 1, kn = 3;
    double sig2 = 2, alpha2 = 4, beta = 2.5, reach = 5, kstep = 1;
    double x = 3, y = 4, flux = 10;
    bool noImage = false, noStars = false, noKernel = false;
};

TEST(GpuInterface, BadArgumentsAreRefusedWithoutTouchingTheImage) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row starts from fresh defaults, so a change made for one row does not carry over to the
    // next.
    auto row = [](const char* what, auto change) {
        BadCall c;
        c.what = what;
        change(c);
        return c;
    };
    // The library takes doubles but must refuse what single precision cannot hold: 1e300 and 1e40
    // lie above the largest float, about 3.4e38, and 1e-60 would become zero.
    const BadCall calls[] = {
        row("width 0", [](BadCall& c) { c.w = 0; }),
        row("negative height", [](BadCall& c) { c.h = -3; }),
        row("no image", [](BadCall& c) { c.noImage = true; }),
        row("negative n", [](BadCall& c) { c.n = -1; }),
        row("no stars", [](BadCall& c) { c.noStars = true; }),
        row("psf 3", [](BadCall& c) { c.psf = 3; }),
        row("psf -1", [](BadCall& c) { c.psf = -1; }),
        row("kernel psf with kn 0", [](BadCall& c) { c.psf = 2, c.kn = 0; }),
        row("kernel psf without kernel", [](BadCall& c) { c.psf = 2, c.noKernel = true; }),
        row("Gaussian sig2 0", [](BadCall& c) { c.psf = 0, c.sig2 = 0; }),
        row("Gaussian sig2 NaN", [](BadCall& c) { c.psf = 0, c.sig2 = nan; }),
        row("Gaussian sig2 beyond single precision", [](BadCall& c) { c.psf = 0, c.sig2 = 1e300; }),
        row("Moffat alpha2 negative", [](BadCall& c) { c.alpha2 = -4; }),
        row("Moffat alpha2 infinite", [](BadCall& c) { c.alpha2 = inf; }),
        row("Moffat beta 1", [](BadCall& c) { c.beta = 1; }),
        row("Moffat beta NaN", [](BadCall& c) { c.beta = nan; }),
        row("kernel kstep 0", [](BadCall& c) { c.psf = 2, c.kstep = 0; }),
        row("kernel kstep too small for single precision", [](BadCall& c) { c.psf = 2, c.kstep = 1e-60; }),
        row("reach NaN", [](BadCall& c) { c.reach = nan; }),
        row("star x NaN", [](BadCall& c) { c.x = nan; }),
        row("star y infinite", [](BadCall& c) { c.y = -inf; }),
        row("star flux beyond single precision", [](BadCall& c) { c.flux = 1e40; }),
    };
    for (const BadCall& c : calls) {
        SCOPED_TRACE(c.what);
        // 64 values fit the default 8 x 8 size. The fill of 1.5 reveals any write, even one that
        // only clears the image to zero.
        std::vector<float> image(64, 1.5f);
        const double star[3] = {c.x, c.y, c.flux};
        const double kern[9] = {0, 1, 0, 1, 2, 1, 0, 1, 0};
        const int32_t r = zss_render_stars(c.w, c.h, c.noImage ? nullptr : image.data(), c.n,
                                           c.noStars ? nullptr : star, c.psf, c.sig2, c.alpha2, c.beta,
                                           c.reach, c.noKernel ? nullptr : kern, c.kn, c.kstep);
        EXPECT_EQ(r, -2);
        // The error is read straight after the call, as a later successful render would clear it.
        const auto last = ReadLastError();
        EXPECT_EQ(last.code, -2);
        EXPECT_EQ(last.text, "zss_render_stars: bad arguments");
        EXPECT_EQ(image, std::vector<float>(64, 1.5f));
    }
}

TEST(GpuInterface, ParametersOfOtherPsfsAreNotChecked) {
    // n = 0 passes the whole argument check and returns before any GPU work.
    float image[4] = {};
    const double kern[1] = {1};
    // Each call gives unusable values to the parameters its profile does not use: the Gaussian
    // gets alpha2 -1 and beta 0, the Moffat sig2 0, and the kernel profile zero for all three.
    // Null stars are accepted because the count is 0.
    EXPECT_EQ(zss_render_stars(2, 2, image, 0, nullptr, 0, 2.0, -1, 0, 5, nullptr, 0, 0), 0);
    EXPECT_EQ(zss_render_stars(2, 2, image, 0, nullptr, 1, 0, 4, 2, 5, nullptr, 0, 0), 0);
    EXPECT_EQ(zss_render_stars(2, 2, image, 0, nullptr, 2, 0, 0, 0, 5, kern, 1, 1), 0);
}

TEST(GpuInterface, ZeroStarsSucceedAndClearTheLastError) {
    float image[16] = {};
    // The width of 0 causes a failure on purpose. Without an error already stored, the check for a
    // cleared one would prove nothing, hence ASSERT.
    ASSERT_EQ(zss_render_stars(0, 4, image, 0, nullptr, 1, 0, 4, 2, 5, nullptr, 0, 0), -2);
    EXPECT_EQ(zss_render_stars(4, 4, image, 0, nullptr, 1, 0, 4, 2, 5, nullptr, 0, 0), 0);
    const auto last = ReadLastError();
    EXPECT_EQ(last.code, 0);
    EXPECT_EQ(last.text, "");
}

TEST(GpuInterface, LastErrorHonoursTheCallersBuffer) {
    float image[4] = {};
    ASSERT_EQ(zss_render_stars(2, 2, image, 1, nullptr, 1, 0, 4, 2, 5, nullptr, 0, 0), -2);
    char one[1] = {'x'};
    // One byte has room for the terminator only, so the text is empty while the code is still
    // returned.
    EXPECT_EQ(zg_last_error(one, 1), -2);
    EXPECT_EQ(one[0], '\0');
    char five[5];
    EXPECT_EQ(zg_last_error(five, 5), -2);
    // Five bytes hold four characters and the terminator. The text is cut to fit and stays a valid
    // string.
    EXPECT_STREQ(five, "zss_");
    char untouched[4] = {'a', 'b', 'c', '\0'};
    // A length of 0 means that not even a terminator is written.
    EXPECT_EQ(zg_last_error(untouched, 0), -2);
    EXPECT_STREQ(untouched, "abc");
    // The code is still -2 after four earlier reads, so reading an error does not clear it.
    EXPECT_EQ(zg_last_error(nullptr, 100), -2);
}

TEST(GpuInterface, LastErrorBelongsToTheCallingThread) {
    // One thread fails, the other succeeds, in turns; each then reads only its own error.
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a step reached before the wait began, when the notification has
        // already passed. Using >= lets a thread through even if the count has moved beyond its
        // step.
        cv.wait(lock, [&] { return step >= s; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++step;
        cv.notify_all();
    };
    // Each thread writes only its own result, and the main thread reads both after the joins, so
    // these need no lock.
    gputest::LastError failing{}, succeeding{};
    std::thread a([&] {
        float image[4] = {};
        zss_render_stars(2, 2, image, 1, nullptr, 7, 0, 0, 0, 0, nullptr, 0, 0);
        advance(); // 1: a has failed
        waitFor(2);
        // By now b has succeeded. If the error were shared between threads, that success would
        // have cleared it and this would read 0.
        failing = ReadLastError();
    });
    std::thread b([&] {
        waitFor(1);
        float image[4] = {};
        zss_render_stars(2, 2, image, 0, nullptr, 0, 1, 0, 0, 0, nullptr, 0, 0);
        // This read comes before the second advance, while a's error is still the latest failure.
        // A shared error that success did not clear would show up here.
        succeeding = ReadLastError();
        advance(); // 2: b has succeeded after a's failure
    });
    a.join();
    b.join();
    EXPECT_EQ(failing.code, -2);
    EXPECT_EQ(failing.text, "zss_render_stars: bad arguments");
    EXPECT_EQ(succeeding.code, 0);
    EXPECT_EQ(succeeding.text, "");
}
