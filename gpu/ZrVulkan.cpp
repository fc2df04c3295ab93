/*
 * Brings up Vulkan at run time and offers what a compute job needs: a device, buffers, pipelines
 * and a command stream. GetContext opens the loader, creates the instance, examines and ranks the
 * GPUs, and creates one device that then serves the whole process. Buffers reach the kernels by
 * device address, so there are no descriptor sets and one pipeline layout serves all kernels. A
 * CommandStream holds one command buffer and one fence: work is recorded between Begin and
 * SubmitAndWait, and Upload and Download each do such rounds of their own through staging memory.
 * Failures are thrown as Error.
 */
#include "ZrVulkan.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ZrError.h"

namespace zr {

// Read only while no loader is open; changing it later has no effect.
const char* gLoaderName = "libvulkan.so.1";

namespace {

constexpr uint32_t kVersion12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
// Size of the push-constant range in the shared layout. CheckDevice rejects devices that offer
// less, and a block given to Dispatch must fit in it.
constexpr uint32_t kPushConstantBytes = 128;

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// The loader stays loaded once found; only a failed look-up is tried again.
void* gLoader = nullptr;

// Runs under gCreationLock, by way of GetContext, which also guards gLoader. The instance-level
// entry points are fetched with a null instance, as Vulkan allows for these few functions.
void LoadLoader(VkFns& vk) {
    if (!gLoader) gLoader = dlopen(gLoaderName, RTLD_NOW | RTLD_LOCAL);
    if (!gLoader) throw Error(kErrLoader, Format("Vulkan loader (%s) not found", gLoaderName));
    vk.vkGetInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(gLoader, "vkGetInstanceProcAddr"));
    if (!vk.vkGetInstanceProcAddr)
        throw Error(kErrLoader, "vkGetInstanceProcAddr not exported by the Vulkan loader");
    vk.vkCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(vk.vkGetInstanceProcAddr(nullptr, "vkCreateInstance"));
    // Missing from a Vulkan 1.0 loader, so this pointer may stay null; CreateInstance then assumes
    // version 1.0.
    vk.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vk.vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    vk.vkEnumerateInstanceExtensionProperties = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        vk.vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceExtensionProperties"));
    if (!vk.vkCreateInstance) throw Error(kErrLoader, "Vulkan loader is unusable");
}

// Whether an extension list, read through enumerate(count, properties), names the extension.
template <typename Enumerate> bool OffersExtension(Enumerate enumerate, const char* name) {
    // Vulkan's usual two calls: the first asks for the count, the second fills the array.
    uint32_t count = 0;
    if (enumerate(&count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> exts(count);
    // Only negative results are errors. VK_INCOMPLETE is positive and means the list grew between
    // the calls; the entries received are still usable.
    if (enumerate(&count, exts.data()) < 0) return false;
    // The second call may deliver fewer entries than the first announced, so the rest is cut off.
    exts.resize(count);
    return std::any_of(exts.begin(), exts.end(), [&](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
    });
}

// Without the enumeration function the extension counts as absent.
bool HasInstanceExtension(const VkFns& vk, const char* name) {
    if (!vk.vkEnumerateInstanceExtensionProperties) return false;
    return OffersExtension(
        [&](uint32_t* count, VkExtensionProperties* props) {
            return vk.vkEnumerateInstanceExtensionProperties(nullptr, count, props);
        },
        name);
}

bool HasDeviceExtension(const VkFns& vk, VkPhysicalDevice dev, const char* name) {
    return OffersExtension(
        [&](uint32_t* count, VkExtensionProperties* props) {
            return vk.vkEnumerateDeviceExtensionProperties(dev, nullptr, count, props);
        },
        name);
}

void CreateInstance(GpuContext& ctx) {
    VkFns& vk = ctx.vk;
    uint32_t version = VK_MAKE_API_VERSION(0, 1, 0, 0);
    if (vk.vkEnumerateInstanceVersion && vk.vkEnumerateInstanceVersion(&version) != VK_SUCCESS)
        version = VK_MAKE_API_VERSION(0, 1, 0, 0);
    // Packed versions compare as plain numbers, since the major part sits above the minor and
    // patch parts.
    if (version < kVersion12) throw Error(kErrNoDevice, "Vulkan 1.2 loader/runtime is required");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Zorv star renderer";
    app.pEngineName = "zorv_gpu";
    app.apiVersion = kVersion12;

    std::vector<const char*> extensions;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    // Without this extension and its flag the loader hides drivers that implement Vulkan only
    // through the portability subset.
    if (HasInstanceExtension(vk, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    const char* layer = "VK_LAYER_KHRONOS_validation";
    if (EnvIs("ZORV_VULKAN_VALIDATION", "1")) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &layer;
    }
    VkResult r = vk.vkCreateInstance(&info, nullptr, &ctx.instance);
    // The validation layer is optional: where it is not installed, the instance is created without
    // it rather than failing.
    if (r == VK_ERROR_LAYER_NOT_PRESENT && info.enabledLayerCount) {
        info.enabledLayerCount = 0;
        info.ppEnabledLayerNames = nullptr;
        r = vk.vkCreateInstance(&info, nullptr, &ctx.instance);
    }
    // The loader's way of saying that no usable driver is installed, so it gets a message of its
    // own instead of the general Vulkan text.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER)
        throw Error(kErrLoader, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
    if (r != VK_SUCCESS) {
        // The handle has no defined value after a failure; null keeps later clean-up from
        // destroying it.
        ctx.instance = VK_NULL_HANDLE;
        ThrowVk(r, "vkCreateInstance");
    }
}

void LoadInstanceFunctions(GpuContext& ctx) {
    VkFns& vk = ctx.vk;
// Every listed function is required, so the code that runs after a complete load calls them
// without null checks. A failure leaves the later pointers null, which DestroyContext allows for.
#define ZR_LOAD_INSTANCE_FN(name)                                                                            \
    vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(ctx.instance, #name));                   \
    if (!vk.name) throw Error(kErrLoader, "Missing Vulkan instance function " #name);
    ZR_INSTANCE_FUNCS(ZR_LOAD_INSTANCE_FN)
#undef ZR_LOAD_INSTANCE_FN
}

void LoadDeviceFunctions(GpuContext& ctx) {
    VkFns& vk = ctx.vk;
// Looked up through the device, so the calls go straight to its driver without the loader's
// dispatch. The device must exist by now.
#define ZR_LOAD_DEVICE_FN(name)                                                                              \
    vk.name = reinterpret_cast<PFN_##name>(vk.vkGetDeviceProcAddr(ctx.device, #name));                       \
    if (!vk.name) throw Error(kErrLoader, "Missing Vulkan device function " #name);
    ZR_DEVICE_FUNCS(ZR_LOAD_DEVICE_FN)
#undef ZR_LOAD_DEVICE_FN
}

// Gathers the device's properties, features, queues and memory, and leaves the verdict to
// CheckDevice. An unsuitable device is still returned, with its reason filled in, so that
// ChooseDevice can list why it was refused.
DeviceInfo ExamineDevice(const VkFns& vk, VkPhysicalDevice dev) {
    DeviceInfo info;
    info.device = dev;
    vk.vkGetPhysicalDeviceProperties(dev, &info.properties);
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    // The 1.2 feature structure may only be chained for a 1.2 device.
    if (info.properties.apiVersion >= kVersion12) f2.pNext = &f12;
    // For a device below 1.2 nothing fills f12, so bufferDeviceAddress stays false.
    vk.vkGetPhysicalDeviceFeatures2(dev, &f2);
    uint32_t count = 0;
    vk.vkGetPhysicalDeviceQueueFamilyProperties(dev, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vk.vkGetPhysicalDeviceQueueFamilyProperties(dev, &count, families.data());
    families.resize(count);
    VkPhysicalDeviceMemoryProperties memory{};
    vk.vkGetPhysicalDeviceMemoryProperties(dev, &memory);
    // Setting ZORV_VULKAN_NO_FP64 to 1 makes every device count as lacking double precision.
    CheckDevice(info, f12.bufferDeviceAddress == VK_TRUE, f2.features, families, memory,
                EnvIs("ZORV_VULKAN_NO_FP64", "1"));
    return info;
}

// Expects a device that passed CheckDevice: bufferDeviceAddress is switched on without asking
// again, while 64-bit floats and integers are enabled only where they were found.
void CreateDevice(GpuContext& ctx, const DeviceInfo& chosen) {
    VkFns& vk = ctx.vk;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = chosen.queueFamily;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f12.bufferDeviceAddress = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    f2.features.shaderFloat64 = chosen.fp64 ? VK_TRUE : VK_FALSE;
    f2.features.shaderInt64 = chosen.int64 ? VK_TRUE : VK_FALSE;

    std::vector<const char*> extensions;
    // Vulkan requires this extension to be enabled on any device that lists it.
    if (HasDeviceExtension(vk, chosen.device, "VK_KHR_portability_subset"))
        extensions.push_back("VK_KHR_portability_subset");

    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The features travel in the pNext chain; pEnabledFeatures must then stay null, as it does
    // here.
    info.pNext = &f2;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    const VkResult r = vk.vkCreateDevice(chosen.device, &info, nullptr, &ctx.device);
    if (r != VK_SUCCESS) {
        ctx.device = VK_NULL_HANDLE;
        ThrowVk(r, "vkCreateDevice");
    }
}

// Takes down whatever exists, in reverse order of creation. It also serves a set-up that broke off
// half-way, hence the test of each handle and function pointer. Clearing the handles makes a
// second call harmless.
void DestroyContext(GpuContext& ctx) {
    VkFns& vk = ctx.vk;
    if (ctx.device) {
        // Pipelines must not be destroyed while the GPU still uses them.
        if (vk.vkDeviceWaitIdle) vk.vkDeviceWaitIdle(ctx.device);
        if (vk.vkDestroyPipeline)
            for (auto& [key, pipeline] : ctx.pipelines)
                vk.vkDestroyPipeline(ctx.device, pipeline, nullptr);
        if (ctx.layout && vk.vkDestroyPipelineLayout)
            vk.vkDestroyPipelineLayout(ctx.device, ctx.layout, nullptr);
        if (vk.vkDestroyDevice) vk.vkDestroyDevice(ctx.device, nullptr);
    }
    if (ctx.instance && vk.vkDestroyInstance) vk.vkDestroyInstance(ctx.instance, nullptr);
    ctx.pipelines.clear();
    ctx.layout = VK_NULL_HANDLE;
    ctx.device = VK_NULL_HANDLE;
    ctx.instance = VK_NULL_HANDLE;
}

// The order is fixed: the instance functions need the instance, the device functions need the
// device, and the queue and layout need the device functions. CreateInstance stands outside the
// try because nothing has to be destroyed when it fails.
void InitVulkan(GpuContext& ctx) {
    LoadLoader(ctx.vk);
    CreateInstance(ctx);
    VkFns& vk = ctx.vk;
    try {
        LoadInstanceFunctions(ctx);
        uint32_t count = 0;
        VkResult r = vk.vkEnumeratePhysicalDevices(ctx.instance, &count, nullptr);
        if (r < 0) ThrowVk(r, "vkEnumeratePhysicalDevices");
        std::vector<VkPhysicalDevice> physical(count);
        // With no devices the second call is skipped and the empty list is reported below.
        if (count) r = vk.vkEnumeratePhysicalDevices(ctx.instance, &count, physical.data());
        if (r < 0) ThrowVk(r, "vkEnumeratePhysicalDevices");
        physical.resize(count);
        if (physical.empty()) throw Error(kErrLoader, "No Vulkan device");

        std::vector<DeviceInfo> devices;
        for (VkPhysicalDevice dev : physical)
            devices.push_back(ExamineDevice(vk, dev));
        // The reference points into the devices vector, which must not change from here on.
        const DeviceInfo& chosen = devices[ChooseDevice(devices, std::getenv("ZORV_VULKAN_DEVICE"))];

        CreateDevice(ctx, chosen);
        LoadDeviceFunctions(ctx);
        ctx.physical = chosen.device;
        ctx.properties = chosen.properties;
        ctx.queueFamily = chosen.queueFamily;
        // Index 0 is the only queue requested in CreateDevice.
        vk.vkGetDeviceQueue(ctx.device, ctx.queueFamily, 0, &ctx.queue);

        // One range and no descriptor set layouts: the push constants carry everything a kernel is
        // given, buffer addresses included.
        VkPushConstantRange range{};
        range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        range.offset = 0;
        range.size = kPushConstantBytes;
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout.pushConstantRangeCount = 1;
        layout.pPushConstantRanges = &range;
        r = vk.vkCreatePipelineLayout(ctx.device, &layout, nullptr, &ctx.layout);
        if (r != VK_SUCCESS) {
            ctx.layout = VK_NULL_HANDLE;
            ThrowVk(r, "vkCreatePipelineLayout");
        }

        ctx.deviceName = chosen.properties.deviceName;
        ctx.fp64 = chosen.fp64;
        // Bytes to GiB: a heap of 8589934592 bytes gives 8.0.
        ctx.memGiB = double(chosen.localBytes) / double(1ull << 30);
        // Kept because each CreateBuffer searches these memory types.
        vk.vkGetPhysicalDeviceMemoryProperties(ctx.physical, &ctx.memory);
    } catch (...) {
        DestroyContext(ctx);
        throw;
    }
}

std::mutex gCreationLock;
GpuContext* gContext = nullptr; // kept for the life of the process

} // namespace

// An empty reason afterwards means the device can be used. Each early return leaves the fields
// below it unset, so queueFamily, score and the rest count only when reason is empty.
void CheckDevice(DeviceInfo& info, bool bufferDeviceAddress, const VkPhysicalDeviceFeatures& features,
                 const std::vector<VkQueueFamilyProperties>& families,
                 const VkPhysicalDeviceMemoryProperties& memory, bool noFp64) {
    const VkPhysicalDeviceLimits& lim = info.properties.limits;
    info.reason.clear();
    if (info.properties.apiVersion < kVersion12) {
        info.reason = "Vulkan 1.2 is required";
        return;
    }
    if (!bufferDeviceAddress) {
        info.reason = "GPU without bufferDeviceAddress";
        return;
    }
    // The 256 invocations match kGroupSize and the 128 bytes match kPushConstantBytes. A device
    // below any of these limits could not run the kernels or the shared layout.
    if (lim.maxComputeWorkGroupInvocations < 256 || lim.maxComputeWorkGroupSize[0] < 256 ||
        lim.maxComputeWorkGroupSize[1] < 16 || lim.maxPushConstantsSize < 128 ||
        lim.maxComputeSharedMemorySize < 16384) {
        info.reason = "insufficient compute limits";
        return;
    }
    int family = -1;
    for (size_t i = 0; i < families.size(); ++i) {
        const VkQueueFamilyProperties& f = families[i];
        if (!(f.queueFlags & VK_QUEUE_COMPUTE_BIT) || f.queueCount < 1) continue;
        // The first compute family is taken, then given up for the first one that also does
        // graphics. With family 0 compute only and family 1 both, family 1 wins; once a graphics
        // family is held, later ones change nothing.
        if (family < 0) {
            family = int(i);
        } else if (!(families[size_t(family)].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
                   (f.queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
            family = int(i);
        }
    }
    if (family < 0) {
        info.reason = "no compute queue";
        return;
    }
    info.queueFamily = uint32_t(family);
    info.int64 = features.shaderInt64 == VK_TRUE;
    info.fp64 = features.shaderFloat64 == VK_TRUE && !noFp64;
    info.localBytes = 0;
    // The largest device-local heap counts, not the sum: heaps of 8 GiB and 256 MiB give 8 GiB.
    for (uint32_t h = 0; h < memory.memoryHeapCount; ++h)
        if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            info.localBytes = std::max<uint64_t>(info.localBytes, memory.memoryHeaps[h].size);
    // A higher score wins in ChooseDevice. Software devices get 0, which excludes them from the
    // automatic choice; they can still be named by index.
    switch (info.properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        info.score = 4;
        break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        info.score = 3;
        break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        info.score = 2;
        break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        info.score = 0;
        break;
    default:
        info.score = 1;
        break;
    }
}

// Returns an index into devices. An unset or empty deviceEnv leaves the choice to the ranking;
// otherwise it has to be a decimal index in enumeration order.
size_t ChooseDevice(const std::vector<DeviceInfo>& devices, const char* deviceEnv) {
    if (deviceEnv && *deviceEnv) {
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it, so an old value would look like a
        // failure.
        errno = 0;
        const long long index = std::strtoll(deviceEnv, &end, 10);
        // Text that is no number names no device either.
        if (errno || *end != '\0' || index < 0 || index >= (long long)devices.size())
            throw Error(kErrLoader, "ZORV_VULKAN_DEVICE index out of range");
        const DeviceInfo& d = devices[size_t(index)];
        // A device asked for by index is never swapped for another: if it is unsuitable, the call
        // fails and says why.
        if (!d.reason.empty())
            throw Error(kErrNoDevice, Format("%s: %s", d.properties.deviceName, d.reason.c_str()));
        return size_t(index);
    }
    int best = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceInfo& d = devices[i];
        if (!d.reason.empty() || d.score < 1) continue;
        // Compared by score, then double precision, then local memory. Between two discrete GPUs
        // that both have fp64, with 8 and 12 GiB, the 12 GiB one wins; on a full tie the earlier
        // device stays.
        if (best >= 0) {
            const DeviceInfo& b = devices[size_t(best)];
            if (d.score != b.score) {
                if (d.score < b.score) continue;
            } else if (d.fp64 != b.fp64) {
                if (!d.fp64) continue;
            } else if (d.localBytes <= b.localBytes) {
                continue;
            }
        }
        best = int(i);
    }
    if (best < 0) {
        // The message names each refused device with its reason, so the user can see what was
        // missing.
        std::string text = "No suitable Vulkan GPU";
        for (const DeviceInfo& d : devices)
            if (!d.reason.empty()) text += Format("; %s: %s", d.properties.deviceName, d.reason.c_str());
        throw Error(kErrNoDevice, text);
    }
    return size_t(best);
}

// The lock is held through the whole set-up, so two first callers can't both create a device.
// gContext is set only after success, so a failed attempt is repeated on the next call. The
// context is never freed, and the reference stays valid.
GpuContext& GetContext() {
    std::lock_guard<std::mutex> lock(gCreationLock);
    if (!gContext) {
        auto ctx = std::make_unique<GpuContext>();
        InitVulkan(*ctx);
        gContext = ctx.release();
    }
    return *gContext;
}

// Returns the first type that typeBits allows (bit i stands for type i) and that has all wanted
// flags, or -1. With want 0 any allowed type matches.
int32_t FindMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t typeBits,
                       VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((typeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return int32_t(i);
    return -1;
}

// Creates the buffer, allocates and binds its memory, maps it unless it is a device buffer, and
// reads its address. If any step fails, the parts made so far are released before the error goes
// on.
Buffer CreateBuffer(GpuContext& ctx, VkDeviceSize size, int kind, const char* name) {
    VkFns& vk = ctx.vk;
    Buffer b;
    // Rounded up to a multiple of 16 and never 0: 100 becomes 112, and 0 becomes 16.
    size = std::max<VkDeviceSize>(16, (size + 15) / 16 * 16);
    try {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        // Every kind gets the same usage, so any buffer can be copied from, copied to, or reached
        // by address from a kernel.
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkResult r = vk.vkCreateBuffer(ctx.device, &info, nullptr, &b.buffer);
        if (r != VK_SUCCESS) {
            b.buffer = VK_NULL_HANDLE;
            ThrowVk(r, name);
        }
        VkMemoryRequirements req{};
        vk.vkGetBufferMemoryRequirements(ctx.device, b.buffer, &req);
        int32_t type = -1;
        const VkMemoryPropertyFlags hostVisible =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        if (kind == bkDevice) {
            // Device-local memory is preferred, but any type the buffer allows will do.
            type = FindMemoryType(ctx.memory, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            if (type < 0) type = FindMemoryType(ctx.memory, req.memoryTypeBits, 0);
        } else if (kind == bkUpload) {
            // Coherent memory needs no explicit flush after the CPU writes to it.
            type = FindMemoryType(ctx.memory, req.memoryTypeBits, hostVisible);
        } else {
            // The CPU reads from this kind, which is much faster from cached memory; uncached
            // memory is the fallback.
            type = FindMemoryType(ctx.memory, req.memoryTypeBits,
                                  hostVisible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
            if (type < 0) type = FindMemoryType(ctx.memory, req.memoryTypeBits, hostVisible);
        }
        // Gives 3002, the code ThrowVk would produce for VK_ERROR_OUT_OF_DEVICE_MEMORY.
        if (type < 0) throw Error(kErrVulkanBase + 2, Format("%s: no suitable memory type", name));

        VkMemoryAllocateFlagsInfo flags{};
        flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        // Vulkan demands this flag for memory bound to a buffer whose address is taken.
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.pNext = &flags;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = uint32_t(type);
        r = vk.vkAllocateMemory(ctx.device, &alloc, nullptr, &b.memory);
        if (r != VK_SUCCESS) {
            b.memory = VK_NULL_HANDLE;
            ThrowVk(r, name);
        }
        r = vk.vkBindBufferMemory(ctx.device, b.buffer, b.memory, 0);
        if (r != VK_SUCCESS) ThrowVk(r, name);
        // Staging buffers stay mapped until ReleaseBuffer, so transfers need only a memcpy.
        if (kind != bkDevice) {
            r = vk.vkMapMemory(ctx.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
            if (r != VK_SUCCESS) {
                b.mapped = nullptr;
                ThrowVk(r, name);
            }
        }
        VkBufferDeviceAddressInfo addr{};
        addr.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        addr.buffer = b.buffer;
        b.address = vk.vkGetBufferDeviceAddress(ctx.device, &addr);
        // The rounded size, against which Upload and Download check their lengths.
        b.capacity = size;
    } catch (...) {
        ReleaseBuffer(ctx, b);
        throw;
    }
    return b;
}

// Accepts a buffer at any stage of construction and leaves it blank, so releasing twice does
// nothing. The GPU must have finished with it.
void ReleaseBuffer(GpuContext& ctx, Buffer& b) {
    VkFns& vk = ctx.vk;
    if (b.mapped) vk.vkUnmapMemory(ctx.device, b.memory);
    if (b.buffer) vk.vkDestroyBuffer(ctx.device, b.buffer, nullptr);
    if (b.memory) vk.vkFreeMemory(ctx.device, b.memory, nullptr);
    b = Buffer{};
}

CommandStream::CommandStream(GpuContext& ctx, bool fp32) : ctx_(ctx), fp32_(fp32) {
    VkFns& vk = ctx.vk;
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Begin resets the command buffer on its own, which the pool must permit.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = ctx.queueFamily;
    VkResult r = vk.vkCreateCommandPool(ctx.device, &pool, nullptr, &pool_);
    if (r != VK_SUCCESS) ThrowVk(r, "vkCreateCommandPool");
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    r = vk.vkAllocateCommandBuffers(ctx.device, &alloc, &cmd_);
    if (r == VK_SUCCESS) {
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        r = vk.vkCreateFence(ctx.device, &fence, nullptr, &fence_);
    }
    // The destructor does not run when a constructor throws, so the pool is destroyed here, and
    // the command buffer goes with it.
    if (r != VK_SUCCESS) {
        vk.vkDestroyCommandPool(ctx.device, pool_, nullptr);
        ThrowVk(r, "Create command stream");
    }
}

CommandStream::~CommandStream() {
    VkFns& vk = ctx_.vk;
    // Work left over from a failed wait may still use the objects below. The result is ignored,
    // since a destructor should not throw.
    if (pending_) vk.vkWaitForFences(ctx_.device, 1, &fence_, VK_TRUE, kFenceTimeoutNs);
    ReleaseBuffer(ctx_, upload_);
    ReleaseBuffer(ctx_, download_);
    vk.vkDestroyFence(ctx_.device, fence_, nullptr);
    vk.vkDestroyCommandPool(ctx_.device, pool_, nullptr);
}

// Waits for work left unfinished by an earlier failure. If the wait fails again, pending_ stays
// set and the next call waits once more.
void CommandStream::Settle(const char* name) {
    if (!pending_) return;
    const VkResult r = ctx_.vk.vkWaitForFences(ctx_.device, 1, &fence_, VK_TRUE, kFenceTimeoutNs);
    if (r != VK_SUCCESS) ThrowVk(r, name);
    pending_ = false;
}

void CommandStream::Begin() {
    VkFns& vk = ctx_.vk;
    // A command buffer must not be reset while the GPU is still executing it.
    Settle("vkWaitForFences");
    VkResult r = vk.vkResetCommandBuffer(cmd_, 0);
    if (r != VK_SUCCESS) ThrowVk(r, "vkResetCommandBuffer");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = vk.vkBeginCommandBuffer(cmd_, &begin);
    if (r != VK_SUCCESS) ThrowVk(r, "vkBeginCommandBuffer");
    // Makes the writes of earlier submissions visible to this one, for example uploaded stars to
    // the kernel, or the finished image to the copy that downloads it.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vk.vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                            &barrier, 0, nullptr, 0, nullptr);
}

// Records only, so it belongs between Begin and SubmitAndWait. The push constants are copied into
// the command buffer, and the caller's block may go away afterwards.
void CommandStream::Dispatch(uint32_t kernel, const void* pushConstants, uint32_t size, uint32_t groupsX,
                             uint32_t groupsY) {
    VkFns& vk = ctx_.vk;
    VkPipeline pipeline = GetPipeline(ctx_, kernel, fp32_, 0, 0);
    vk.vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vk.vkCmdPushConstants(cmd_, ctx_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, size, pushConstants);
    vk.vkCmdDispatch(cmd_, groupsX, groupsY, 1);
}

void CommandStream::SubmitAndWait(const char* name) {
    VkFns& vk = ctx_.vk;
    // Makes the results visible to the CPU. Download relies on it when it reads the mapped staging
    // memory.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vk.vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    VkResult r = vk.vkEndCommandBuffer(cmd_);
    if (r != VK_SUCCESS) ThrowVk(r, name);
    // A fence must be unsignalled when it is submitted, and the previous round left it signalled.
    r = vk.vkResetFences(ctx_.device, 1, &fence_);
    if (r != VK_SUCCESS) ThrowVk(r, name);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd_;
    {
        // Vulkan requires calls on one queue to be serialised. The lock covers just the
        // submission, so other streams can submit while this one waits.
        std::lock_guard<std::mutex> lock(ctx_.queueLock);
        r = vk.vkQueueSubmit(ctx_.queue, 1, &submit, fence_);
    }
    if (r != VK_SUCCESS) ThrowVk(r, name);
    ++submissions_;
    // Set before the wait: if that times out, the work counts as unfinished and Settle or the
    // destructor will wait for it.
    pending_ = true;
    r = vk.vkWaitForFences(ctx_.device, 1, &fence_, VK_TRUE, kFenceTimeoutNs);
    if (r != VK_SUCCESS) ThrowVk(r, name);
    pending_ = false;
}

// Staging never needs more than one chunk, however large the transfer. A buffer that is too small
// is replaced, one that is large enough is reused.
void CommandStream::EnsureStaging(Buffer& staging, VkDeviceSize size, int kind, const char* name) {
    const VkDeviceSize want = std::min(size, kStagingChunk);
    if (staging.buffer && staging.capacity >= want) return;
    ReleaseBuffer(ctx_, staging);
    staging = CreateBuffer(ctx_, want, kind, name);
}

// Each chunk is its own submission, waited for before the staging memory is filled again. The
// first memcpy comes before Begin, so no earlier work of this stream may still be running.
void CommandStream::Upload(Buffer& buffer, const void* data, VkDeviceSize size, const char* name) {
    if (size > buffer.capacity) throw Error(kErrOther, Format("%s: upload exceeds buffer size", name));
    if (size == 0) return;
    EnsureStaging(upload_, size, bkUpload, name);
    const VkDeviceSize chunk = std::min(size, kStagingChunk);
    const auto* src = static_cast<const uint8_t*>(data);
    for (VkDeviceSize offset = 0; offset < size; offset += chunk) {
        // The last part may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2.
        const VkDeviceSize part = std::min(chunk, size - offset);
        std::memcpy(upload_.mapped, src + offset, size_t(part));
        Begin();
        VkBufferCopy copy{0, offset, part};
        ctx_.vk.vkCmdCopyBuffer(cmd_, upload_.buffer, buffer.buffer, 1, &copy);
        SubmitAndWait(name);
    }
}

void CommandStream::Download(void* data, Buffer& buffer, VkDeviceSize size, const char* name) {
    if (size > buffer.capacity) throw Error(kErrOther, Format("%s: download exceeds buffer size", name));
    if (size == 0) return;
    EnsureStaging(download_, size, bkDownload, name);
    const VkDeviceSize chunk = std::min(size, kStagingChunk);
    auto* dst = static_cast<uint8_t*>(data);
    for (VkDeviceSize offset = 0; offset < size; offset += chunk) {
        const VkDeviceSize part = std::min(chunk, size - offset);
        Begin();
        // Source offset first, then destination: the device buffer is read further on each time,
        // while staging is filled from its start.
        VkBufferCopy copy{offset, 0, part};
        ctx_.vk.vkCmdCopyBuffer(cmd_, buffer.buffer, download_.buffer, 1, &copy);
        SubmitAndWait(name);
        // Valid only after SubmitAndWait has returned, as the copy has not finished before that.
        std::memcpy(dst + offset, download_.mapped, size_t(part));
    }
}

// Builds each pipeline on first use and then returns it from ctx.pipelines. The lock is held
// during the build, so two threads can't create the same one twice.
VkPipeline GetPipeline(GpuContext& ctx, uint32_t kernel, bool fp32, uint32_t c, uint32_t d) {
    const std::vector<Kernel>& kernels = Kernels();
    if (kernel >= kernels.size()) throw Error(kErrNoDevice, "unknown GPU kernel");
    const Kernel& k = kernels[kernel];
    VkFns& vk = ctx.vk;
    std::lock_guard<std::mutex> lock(ctx.pipelineLock);
    // Packs the four choices into one number: kernel below 128, fp32 as bit 7, c from bit 8 and d
    // from bit 32. Kernel 0 with fp32 and zeros gives 128. A kernel index of 128 or more, or a c
    // of 2^24 or more, would run into the next field.
    const uint64_t key = uint64_t(kernel) + 128u * uint64_t(fp32) + 256u * uint64_t(c) + (uint64_t(d) << 32);
    auto found = ctx.pipelines.find(key);
    if (found != ctx.pipelines.end()) return found->second;

    VkShaderModuleCreateInfo module{};
    module.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module.codeSize = k.bytes;
    module.pCode = k.code;
    VkShaderModule shader = VK_NULL_HANDLE;
    VkResult r = vk.vkCreateShaderModule(ctx.device, &module, nullptr, &shader);
    if (r != VK_SUCCESS) ThrowVk(r, "vkCreateShaderModule");

    const uint32_t values[2] = {c, d};
    // Each entry is constant id, byte offset and size: c becomes specialization constant 0 and d
    // constant 1. Vulkan ignores entries for constants the shader does not declare.
    const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    VkSpecializationInfo spec{};
    spec.mapEntryCount = 2;
    spec.pMapEntries = entries;
    spec.dataSize = sizeof(values);
    spec.pData = values;
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = &spec;
    info.layout = ctx.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    r = vk.vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The module is needed only while the pipeline is being created. Destroying it before the
    // result is checked covers the failure path too.
    vk.vkDestroyShaderModule(ctx.device, shader, nullptr);
    if (r != VK_SUCCESS) ThrowVk(r, Format("Create pipeline %s", k.name).c_str());
    // From here the context owns the pipeline, so callers must not destroy it.
    ctx.pipelines[key] = pipeline;
    return pipeline;
}

} // namespace zr
