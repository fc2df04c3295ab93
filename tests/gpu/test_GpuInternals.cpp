// The parts behind the interface that need no GPU: device choice, tile binning, dispatch size
// and the texts of Vulkan errors.
#include <gtest/gtest.h>

#include <cstring>

#include "ZrError.h"
#include "ZrStars.h"
#include "ZrVulkan.h"

namespace {

// Makes a device as ChooseDevice expects to find it after CheckDevice has run: the score is
// already set, and an empty reason means suitable. Memory is given in GiB, and the shift by 30
// turns it into bytes.
zr::DeviceInfo Device(const char* name, VkPhysicalDeviceType type, bool fp64, uint64_t gib,
                      const char* reason = "") {
    zr::DeviceInfo d;
    std::strncpy(d.properties.deviceName, name, sizeof d.properties.deviceName - 1);
    d.properties.deviceType = type;
    d.fp64 = fp64;
    d.localBytes = gib << 30;
    d.reason = reason;
    d.score = type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 4
              : type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 3
              : type == VK_PHYSICAL_DEVICE_TYPE_CPU            ? 0
                                                               : 1;
    return d;
}

// Index chosen, or the error's code and text.
std::string Choose(const std::vector<zr::DeviceInfo>& devices, const char* env) {
    // Both outcomes become one string, so a table row can expect an index such as "1" or an error
    // such as "-41 old: Vulkan 1.2 is required" in the same field.
    try {
        return std::to_string(zr::ChooseDevice(devices, env));
    } catch (const zr::Error& e) {
        return std::to_string(e.code()) + " " + e.what();
    }
}

constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;

} // namespace

TEST(GpuDeviceChoice, PicksByScoreThenDoublePrecisionThenMemory) {
    const auto cpu = Device("llvmpipe", kCpu, true, 64);
    // This card has three times the memory of smallFp64 but no double precision, so the two show
    // which property is compared first.
    const auto bigNoFp64 = Device("big", kDiscrete, false, 24);
    const auto smallFp64 = Device("small", kDiscrete, true, 8);
    const auto igpu = Device("igpu", kIntegrated, true, 32);
    // With the discrete score and the most memory of the named discrete cards, this one would win
    // if its reason were ignored.
    const auto broken = Device("old", kDiscrete, true, 48, "Vulkan 1.2 is required");
    // The cases cover both ways to choose. An index overrides the score, so the CPU device can be
    // had that way, but not a device with a reason against it. The last row lists only devices
    // with a reason: the CPU device has none, it merely scores 0.
    const struct {
        const char* what;
        std::vector<zr::DeviceInfo> devices;
        const char* env;
        std::string expected;
    } cases[] = {
        {"only a CPU device", {cpu}, nullptr, "-41 No suitable Vulkan GPU"},
        {"the CPU device chosen by index", {cpu}, "0", "0"},
        {"an empty index is ignored", {cpu}, "", "-41 No suitable Vulkan GPU"},
        {"index beyond the devices", {cpu, igpu}, "7", "-40 ZORV_VULKAN_DEVICE index out of range"},
        {"negative index", {cpu, igpu}, "-1", "-40 ZORV_VULKAN_DEVICE index out of range"},
        {"index that is no number", {cpu, igpu}, "1x", "-40 ZORV_VULKAN_DEVICE index out of range"},
        {"unsuitable device by index", {cpu, broken}, "1", "-41 old: Vulkan 1.2 is required"},
        {"discrete before integrated", {igpu, smallFp64}, nullptr, "1"},
        {"double precision before memory", {bigNoFp64, smallFp64}, nullptr, "1"},
        {"memory decides without double precision",
         {Device("a", kDiscrete, false, 8), bigNoFp64},
         nullptr,
         "1"},
        {"a full tie keeps the first", {smallFp64, smallFp64}, nullptr, "0"},
        {"unsuitable ones are skipped", {broken, igpu}, nullptr, "1"},
        {"reasons of the unsuitable ones are listed",
         {cpu, broken, Device("tiny", kDiscrete, false, 1, "no compute queue")},
         nullptr,
         "-41 No suitable Vulkan GPU; old: Vulkan 1.2 is required; tiny: no compute queue"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Choose(c.devices, c.env), c.expected) << c.what;
}

TEST(GpuDeviceChoice, CheckDeviceGivesTheFirstFailingReason) {
    VkPhysicalDeviceProperties good{};
    good.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
    good.deviceType = kDiscrete;
    good.limits.maxComputeWorkGroupInvocations = 1024;
    good.limits.maxComputeWorkGroupSize[0] = 1024;
    good.limits.maxComputeWorkGroupSize[1] = 1024;
    good.limits.maxPushConstantsSize = 128;
    good.limits.maxComputeSharedMemorySize = 32768;
    VkPhysicalDeviceFeatures features{};
    features.shaderFloat64 = VK_TRUE;
    features.shaderInt64 = VK_TRUE;
    const VkQueueFamilyProperties transfer{VK_QUEUE_TRANSFER_BIT, 2, 0, {}};
    const VkQueueFamilyProperties compute{VK_QUEUE_COMPUTE_BIT, 4, 0, {}};
    // This family has the right flags but a queue count of 0, so there is no queue to use and it
    // must be passed over.
    const VkQueueFamilyProperties emptyCompute{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 0, 0, {}};
    const VkQueueFamilyProperties graphics{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 1, 0, {}};
    VkPhysicalDeviceMemoryProperties memory{};
    // Only device-local heaps count, and the largest one is taken instead of their sum: 2, 32 and
    // 6 GiB give 6, since the 32 GiB heap is not device-local.
    memory.memoryHeapCount = 3;
    memory.memoryHeaps[0] = {uint64_t(2) << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {uint64_t(32) << 30, 0};
    memory.memoryHeaps[2] = {uint64_t(6) << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};

    // The properties come in by value and DeviceInfo is new each time, so one check leaves nothing
    // behind for the next. Features and memory are shared by all the calls.
    auto check = [&](VkPhysicalDeviceProperties props, bool bda,
                     std::vector<VkQueueFamilyProperties> families, bool noFp64 = false) {
        zr::DeviceInfo d;
        d.properties = props;
        zr::CheckDevice(d, bda, features, families, memory, noFp64);
        return d;
    };
    auto old = good;
    old.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    // This device also lacks buffer addresses and has no queue families, yet the version is
    // reported. The next check likewise puts buffer addresses before queues, so reordering the
    // tests in CheckDevice changes these texts.
    EXPECT_EQ(check(old, false, {}).reason, "Vulkan 1.2 is required");
    EXPECT_EQ(check(good, false, {}).reason, "GPU without bufferDeviceAddress");
    auto narrow = good;
    // Only the second dimension is too small, which shows that the first one is not the only one
    // examined.
    narrow.limits.maxComputeWorkGroupSize[1] = 8;
    EXPECT_EQ(check(narrow, true, {compute}).reason, "insufficient compute limits");
    EXPECT_EQ(check(good, true, {transfer, emptyCompute}).reason, "no compute queue");

    const auto fine = check(good, true, {transfer, compute, graphics});
    EXPECT_EQ(fine.reason, "");
    EXPECT_EQ(fine.queueFamily, 2u); // a later family that can also draw replaces a compute-only one
    EXPECT_EQ(fine.score, 4);
    EXPECT_TRUE(fine.fp64);
    EXPECT_TRUE(fine.int64);
    EXPECT_EQ(fine.localBytes, uint64_t(6) << 30);
    // A family that can only compute is good enough when no better one follows.
    EXPECT_EQ(check(good, true, {compute}).queueFamily, 0u);
    // The last argument switches double precision off although the device features offer it.
    EXPECT_FALSE(check(good, true, {compute}, true).fp64);
    auto cpu = good;
    cpu.deviceType = kCpu;
    // A CPU device passes the checks and gets no reason, only a score of 0. That is what keeps it
    // out of the automatic choice but open to an index.
    EXPECT_EQ(check(cpu, true, {compute}).score, 0);
}

TEST(GpuTiles, StarsAreListedInEveryTileTheirBoxTouches) {
    // 40 x 20 pixels: 3 x 2 tiles. Star 0 sits on the corner of four tiles, star 1 lies
    // outside, star 2 lies in the last tile only, star 3 reaches the right column from outside.
    const double stars[] = {16.0, 16.0, 1, -30, 5, 1, 38, 19, 1, 41.5, 2, 1};
    // Tiles are 16 pixels wide and numbered row by row, so tile 4 is the middle of the second row.
    // With reach 2, star 0 covers 14 to 18 on both axes and touches tiles 0, 1, 3 and 4; star 3
    // begins at 39.5, just inside the 40-pixel width.
    const zr::TileBins bins = zr::BinStars(40, 20, 4, stars, 2.0);
    EXPECT_EQ(bins.tilesX, 3);
    EXPECT_EQ(bins.tilesY, 2);
    auto listOf = [&](size_t t) {
        // The lists lie one after another in a single array: tile t owns the entries from start[t]
        // up to, but not including, start[t + 1].
        return std::vector<uint32_t>(bins.list.begin() + bins.start[t],
                                     bins.list.begin() + bins.start[t + 1]);
    };
    using L = std::vector<uint32_t>;
    EXPECT_EQ(listOf(0), L({0}));
    EXPECT_EQ(listOf(1), L({0}));
    EXPECT_EQ(listOf(2), L({3}));
    EXPECT_EQ(listOf(3), L({0}));
    EXPECT_EQ(listOf(4), L({0}));
    EXPECT_EQ(listOf(5), L({2}));
    // Six tiles need seven offsets, the last one marking the end of the last list.
    EXPECT_EQ(bins.start.size(), 7u);
    // Stars are stored as three floats each and keep their input index even when one before them
    // touches no tile. Offset 9 is therefore the x of star 3.
    EXPECT_EQ(bins.stars[3 * 3], 41.5f);

    // Skipping three doubles makes star 1, the one outside the image, the only star.
    const zr::TileBins none = zr::BinStars(40, 20, 1, stars + 3, 2.0);
    EXPECT_EQ(none.start.back(), 0u);
    EXPECT_EQ(none.list.size(), 1u); // never empty, so its buffer never is
}

TEST(GpuTiles, DispatchIsCappedAt65535Groups) {
    EXPECT_EQ(zr::DispatchGroups(1, 1), 1u);
    // One group handles 256 pixels and a remainder needs a group of its own: 7000 / 256 is 27.3,
    // so 28.
    EXPECT_EQ(zr::DispatchGroups(100, 70), 28u);
    EXPECT_EQ(zr::DispatchGroups(4096, 4095), 65520u);
    // 4096 x 4096 pixels would need 65536 groups, one more than the limit Vulkan guarantees per
    // dimension.
    EXPECT_EQ(zr::DispatchGroups(4096, 4096), 65535u);
}

TEST(GpuVulkanErrors, ResultsGiveCodeAndText) {
    try {
        zr::ThrowVk(VK_ERROR_DEVICE_LOST, "zss_render_stars");
        FAIL();
    } catch (const zr::Error& e) {
        // The code is 3000 plus the Vulkan result without its sign: -4 gives 3004, and -2 further
        // down gives 3002.
        EXPECT_EQ(e.code(), 3004);
        EXPECT_STREQ(e.what(), "zss_render_stars: VK_ERROR_DEVICE_LOST (-4)");
    }
    EXPECT_STREQ(zr::VkResultName(VK_TIMEOUT), "VK_TIMEOUT");
    EXPECT_STREQ(zr::VkResultName(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS),
                 "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS");
    EXPECT_STREQ(zr::VkResultName(VkResult(-12345)), "unknown VkResult");
    try {
        zr::ThrowVk(VK_ERROR_OUT_OF_DEVICE_MEMORY, std::string(600, 'o').c_str());
    } catch (const zr::Error& e) {
        EXPECT_EQ(e.code(), 3002);
        // The 600-character prefix forces a cut: the message keeps 511 characters, the terminator
        // making it 512.
        EXPECT_EQ(std::strlen(e.what()), 511u);
    }
}

TEST(GpuVulkanErrors, MemoryTypeIsTheFirstAllowedWithTheWantedFlags) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryTypeCount = 3;
    m.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    m.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    m.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                     VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Bit i of the mask allows type i. All three are allowed here, but type 0 is not host visible,
    // so type 1 is the first match. The mask 0b101 rules out type 1 and leaves type 2, whose extra
    // cached flag does no harm.
    EXPECT_EQ(zr::FindMemoryType(m, 0b111, host), 1);
    EXPECT_EQ(zr::FindMemoryType(m, 0b101, host), 2);
    // The only device-local type is 0, which this mask excludes, so the result is -1.
    EXPECT_EQ(zr::FindMemoryType(m, 0b110, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), -1);
    // With no flags wanted every allowed type matches, and the lowest allowed one is 1.
    EXPECT_EQ(zr::FindMemoryType(m, 0b110, 0), 1);
}
