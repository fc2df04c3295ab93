// Context creation on lavapipe. The loader's settings are read once per process, so those cases
// run the plain C caller (probe/gpu_probe.c) in fresh processes with their own environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "GpuTestSupport.h"
#include "TestSupport.h"
#include "ZrApi.h"
#include "ZrError.h"
#include "ZrVulkan.h"

using gputest::kLavapipeIcd;

namespace {

const char* kValidationLayer = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

// Runs the probe through env, which first removes inherited settings and then applies the given
// ones, so the shell that starts the tests cannot change the result. The order matters: env takes
// its options first, then the assignments, then the program to run.
zorvtest::ProcessResult Probe(const std::vector<std::string>& env) {
    std::vector<std::string> argv = {
        "/usr/bin/env",           "-u",
        "ZORV_VULKAN_DEVICE",     "-u",
        "ZORV_VULKAN_VALIDATION", "-u",
        "ZORV_VULKAN_NO_FP64",    "-u",
        "VK_LOADER_DEBUG",        std::string("VK_ICD_FILENAMES=") + kLavapipeIcd};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(ZORV_GPU_PROBE);
    return zorvtest::RunProgram(argv);
}

// Builds the whole output expected when no context can be made. The self test reports failure as
// 0, while a render returns the error code itself, so "-41 No suitable Vulkan GPU" gives "render 1
// -41 -41 No suitable Vulkan GPU" for the second render.
std::string Failing(const std::string& codeAndText) {
    const std::string code = codeAndText.substr(0, codeAndText.find(' '));
    std::string out = "self test 0 " + codeAndText + "\n";
    for (int psf = 0; psf <= 2; ++psf)
        out += "render " + std::to_string(psf) + " " + code + " " + codeAndText + "\n";
    return out;
}

// The first line is passed in because it holds device details that vary. The renders leave an
// empty error text, hence the space at the end of each line.
std::string Working(const std::string& firstLine) {
    return firstLine + "\nrender 0 0 0 \nrender 1 0 0 \nrender 2 0 0 \n";
}

class GpuContextInterop : public ::testing::Test {
protected:
    void SetUp() override { ZORV_REQUIRE_PROGRAM(kLavapipeIcd); }
};

} // namespace

TEST_F(GpuContextInterop, DeviceIndexSetting) {
    const auto chosen = Probe({"ZORV_VULKAN_DEVICE=0"});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.output;
    const std::string firstLine = chosen.output.substr(0, chosen.output.find('\n'));
    // rfind with position 0 is a prefix test: the line must begin with success, no error and the
    // llvmpipe name, whatever follows.
    EXPECT_EQ(firstLine.rfind("self test 1 0 llvmpipe", 0), 0u) << chosen.output;
    EXPECT_EQ(chosen.output, Working(firstLine));

    // Scoring gives the CPU device nothing, so without an index there is no GPU; failed
    // creations are retried by every call and fail alike.
    EXPECT_EQ(Probe({}).output, Failing("-41 No suitable Vulkan GPU"));
    // A variable that is set but empty counts as no index at all, unlike the 7 below, which is an
    // index error with its own code.
    EXPECT_EQ(Probe({"ZORV_VULKAN_DEVICE="}).output, Failing("-41 No suitable Vulkan GPU"));
    EXPECT_EQ(Probe({"ZORV_VULKAN_DEVICE=7"}).output, Failing("-40 ZORV_VULKAN_DEVICE index out of range"));
}

TEST_F(GpuContextInterop, ValidationLayerFindsNothingToReport) {
    ZORV_REQUIRE_PROGRAM(kValidationLayer);
    const auto plain = Probe({"ZORV_VULKAN_DEVICE=0"});
    const auto validated = Probe({"ZORV_VULKAN_DEVICE=0", "ZORV_VULKAN_VALIDATION=1"});
    EXPECT_EQ(validated.exitCode, 0);
    EXPECT_EQ(validated.output, plain.output); // the layer printed nothing

    // The loader's own log shows whether the layer was requested at all; only "1" asks for it.
    const std::string inserted = "Insert instance layer \"VK_LAYER_KHRONOS_validation\"";
    const auto logged = Probe({"ZORV_VULKAN_DEVICE=0", "ZORV_VULKAN_VALIDATION=1", "VK_LOADER_DEBUG=layer"});
    EXPECT_NE(logged.output.find(inserted), std::string::npos);
    const auto notAsked =
        Probe({"ZORV_VULKAN_DEVICE=0", "ZORV_VULKAN_VALIDATION=true", "VK_LOADER_DEBUG=layer"});
    EXPECT_EQ(notAsked.output.find(inserted), std::string::npos);
}

TEST_F(GpuContextInterop, MissingValidationLayerStillCreatesTheInstance) {
    zorvtest::TempDir noLayers;
    // VK_LAYER_PATH points the loader at an empty folder, so the requested layer cannot be found
    // there.
    const auto r = Probe(
        {"ZORV_VULKAN_DEVICE=0", "ZORV_VULKAN_VALIDATION=1", "VK_LAYER_PATH=" + noLayers.path().string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.rfind("self test 1 0 llvmpipe", 0), 0u) << r.output;
}

namespace {
// Renders once with the loader hidden and once with it back, reports both on stderr and exits.
[[noreturn]] void RenderWithoutLoaderThenWithIt() {
    // The name must be changed before the first render, as that call is the one that tries to open
    // the loader.
    zr::gLoaderName = "libvulkan-not-installed.so.1";
    float image[16] = {};
    const double star[3] = {1.5, 1.5, 10};
    const int32_t first = zr::ApiRenderStars(4, 4, image, 1, star, 1, 0, 4, 2, 3, nullptr, 0, 0);
    char text[200];
    const int32_t code = zr::ApiLastError(text, int32_t(sizeof text));
    zr::gLoaderName = "libvulkan.so.1";
    const int32_t second = zr::ApiRenderStars(4, 4, image, 1, star, 1, 0, 4, 2, 3, nullptr, 0, 0);
    // With a null buffer only the error code comes back, which is all the report needs after the
    // second call.
    std::fprintf(stderr, "first %d %d %s; second %d %d\n", first, code, text, second,
                 zr::ApiLastError(nullptr, 0));
    // Pixel 5 is column 1, row 1 of the 4 x 4 image, half a pixel from the star's centre on both
    // axes, so light there shows that the second call really rendered.
    std::exit(image[5] > 0 ? 0 : 1);
}
} // namespace

TEST_F(GpuContextInterop, MissingLoaderFailsAndTheNextCallTriesAgain) {
    // In a fresh process, so that no context exists yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against stderr, and the exit code 0 adds the check on the image. The
    // doubled backslashes make the parentheses literal.
    EXPECT_EXIT(RenderWithoutLoaderThenWithIt(), ::testing::ExitedWithCode(0),
                "first -40 -40 Vulkan loader \\(libvulkan-not-installed.so.1\\) not found; second 0 0");
}

TEST_F(GpuContextInterop, LargeTransfersGoThroughTheStagingBufferInChunks) {
    zr::GpuContext& ctx = zr::GetContext();
    zr::CommandStream stream(ctx, true);
    // 40 MiB is no multiple of the 16 MiB chunk, so the last, partly filled chunk is covered too.
    constexpr size_t kBytes = size_t(40) << 20;
    zr::Buffer buffer = zr::CreateBuffer(ctx, kBytes, zr::bkDevice, "test buffer");
    std::vector<uint32_t> data(kBytes / 4);
    // Every word gets a different value, so a chunk copied to the wrong offset or left out shows
    // up in the comparison.
    std::iota(data.begin(), data.end(), 7u);

    stream.Upload(buffer, data.data(), kBytes, "test upload");
    EXPECT_EQ(stream.submissions(), 3u); // 16 + 16 + 8 MiB
    std::vector<uint32_t> back(data.size(), 0);
    stream.Download(back.data(), buffer, kBytes, "test download");
    // The counter runs on from the upload: 3 submissions there and 3 more for the download.
    EXPECT_EQ(stream.submissions(), 6u);
    EXPECT_TRUE(back == data);

    try {
        // The limit tested is the buffer's capacity, not the size asked for. The data vector holds
        // only kBytes, so the refusal has to come before the source is read.
        stream.Upload(buffer, data.data(), buffer.capacity + 16, "test upload");
        // ADD_FAILURE records the failure without leaving the test, so the pipeline check and the
        // buffer's release below still run.
        ADD_FAILURE() << "an upload beyond the buffer went ahead";
    } catch (const zr::Error& e) {
        EXPECT_EQ(e.code(), -1);
        EXPECT_STREQ(e.what(), "test upload: upload exceeds buffer size");
    }
    try {
        zr::GetPipeline(ctx, 1, true, 0, 0);
        ADD_FAILURE() << "a kernel that does not exist got a pipeline";
    } catch (const zr::Error& e) {
        EXPECT_EQ(e.code(), -41);
        EXPECT_STREQ(e.what(), "unknown GPU kernel");
    }
    zr::ReleaseBuffer(ctx, buffer);
}
