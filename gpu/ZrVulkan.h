// The process-wide Vulkan context of the GPU library: the loader reached at run time, the
// chosen device, grow-only buffers, one command stream per user and the compute pipelines.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

namespace zr {

// Functions obtained by name, in the order they are looked up; a missing one fails the context.
#define ZR_INSTANCE_FUNCS(X)                                                                                 \
    X(vkDestroyInstance)                                                                                     \
    X(vkEnumeratePhysicalDevices)                                                                            \
    X(vkGetPhysicalDeviceProperties)                                                                         \
    X(vkGetPhysicalDeviceFeatures2)                                                                          \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                              \
    X(vkGetPhysicalDeviceMemoryProperties)                                                                   \
    X(vkCreateDevice)                                                                                        \
    X(vkGetDeviceProcAddr)                                                                                   \
    X(vkEnumerateDeviceExtensionProperties)                                                                  \
    X(vkGetPhysicalDeviceMemoryProperties2)

#define ZR_DEVICE_FUNCS(X)                                                                                   \
    X(vkDestroyDevice)                                                                                       \
    X(vkGetDeviceQueue)                                                                                      \
    X(vkDeviceWaitIdle)                                                                                      \
    X(vkCreateBuffer)                                                                                        \
    X(vkDestroyBuffer)                                                                                       \
    X(vkGetBufferMemoryRequirements)                                                                         \
    X(vkAllocateMemory)                                                                                      \
    X(vkFreeMemory)                                                                                          \
    X(vkBindBufferMemory)                                                                                    \
    X(vkMapMemory)                                                                                           \
    X(vkUnmapMemory)                                                                                         \
    X(vkGetBufferDeviceAddress)                                                                              \
    X(vkCreateShaderModule)                                                                                  \
    X(vkDestroyShaderModule)                                                                                 \
    X(vkCreatePipelineLayout)                                                                                \
    X(vkDestroyPipelineLayout)                                                                               \
    X(vkCreateComputePipelines)                                                                              \
    X(vkDestroyPipeline)                                                                                     \
    X(vkCreateCommandPool)                                                                                   \
    X(vkDestroyCommandPool)                                                                                  \
    X(vkAllocateCommandBuffers)                                                                              \
    X(vkBeginCommandBuffer)                                                                                  \
    X(vkEndCommandBuffer)                                                                                    \
    X(vkResetCommandBuffer)                                                                                  \
    X(vkCmdBindPipeline)                                                                                     \
    X(vkCmdPushConstants)                                                                                    \
    X(vkCmdDispatch)                                                                                         \
    X(vkCmdPipelineBarrier)                                                                                  \
    X(vkCmdCopyBuffer)                                                                                       \
    X(vkCmdFillBuffer)                                                                                       \
    X(vkCreateFence)                                                                                         \
    X(vkDestroyFence)                                                                                        \
    X(vkResetFences)                                                                                         \
    X(vkWaitForFences)                                                                                       \
    X(vkQueueSubmit)

struct VkFns {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
#define ZR_DECLARE_FN(name) PFN_##name name = nullptr;
    ZR_INSTANCE_FUNCS(ZR_DECLARE_FN)
    ZR_DEVICE_FUNCS(ZR_DECLARE_FN)
#undef ZR_DECLARE_FN
};

struct GpuContext {
    VkFns vk;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    std::mutex queueLock; // guards vkQueueSubmit
    std::string deviceName;
    bool fp64 = false;
    double memGiB = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::mutex pipelineLock; // guards pipelines
    std::map<uint64_t, VkPipeline> pipelines;
};

// One physical device as examined during context creation.
struct DeviceInfo {
    VkPhysicalDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    uint32_t queueFamily = 0;
    bool int64 = false;
    bool fp64 = false;
    int score = 0;
    uint64_t localBytes = 0; // largest device-local heap
    std::string reason;      // empty when suitable
};

// Fills queue family, flags, score, memory and reason of a device from what Vulkan reports.
void CheckDevice(DeviceInfo& info, bool bufferDeviceAddress, const VkPhysicalDeviceFeatures& features,
                 const std::vector<VkQueueFamilyProperties>& families,
                 const VkPhysicalDeviceMemoryProperties& memory, bool noFp64);

// Index of the device to use: the one named by deviceEnv (ZORV_VULKAN_DEVICE) when that is set
// and not empty, else the best suitable GPU. Throws Error with the reason otherwise.
size_t ChooseDevice(const std::vector<DeviceInfo>& devices, const char* deviceEnv);

// Soname the loader is opened by; tests point it at a missing library.
extern const char* gLoaderName;

// The context, created on first use; a failed creation throws and is retried on the next call.
GpuContext& GetContext();

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize capacity = 0;
    VkDeviceAddress address = 0;
    void* mapped = nullptr; // staging kinds only
};

enum BufferKind { bkDevice = 0, bkUpload = 1, bkDownload = 2 };

// First memory type allowed by typeBits whose flags contain want, or -1.
int32_t FindMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t typeBits,
                       VkMemoryPropertyFlags want);

Buffer CreateBuffer(GpuContext& ctx, VkDeviceSize size, int kind, const char* name);
void ReleaseBuffer(GpuContext& ctx, Buffer& buffer);

// Largest piece a transfer moves through its staging buffer at once.
constexpr VkDeviceSize kStagingChunk = VkDeviceSize(16) << 20;

// A hung device must not hold the caller (and the render lock) for ever.
constexpr uint64_t kFenceTimeoutNs = 60ull * 1000 * 1000 * 1000;

class CommandStream {
public:
    CommandStream(GpuContext& ctx, bool fp32);
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    void Begin();
    void Dispatch(uint32_t kernel, const void* pushConstants, uint32_t size, uint32_t groupsX,
                  uint32_t groupsY);
    void SubmitAndWait(const char* name);
    void Upload(Buffer& buffer, const void* data, VkDeviceSize size, const char* name);
    void Download(void* data, Buffer& buffer, VkDeviceSize size, const char* name);
    // Waits for work left running by a wait that timed out; throws when it is still running.
    void Settle(const char* name);

    uint64_t submissions() const { return submissions_; }

private:
    void EnsureStaging(Buffer& staging, VkDeviceSize size, int kind, const char* name);

    GpuContext& ctx_;
    bool fp32_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    Buffer upload_;
    Buffer download_;
    bool pending_ = false; // submitted work whose fence has not been seen signalled
    uint64_t submissions_ = 0;
};

struct Kernel {
    const char* name;
    const uint32_t* code;
    size_t bytes;
};

// Kernels of the library, by index.
const std::vector<Kernel>& Kernels();

VkPipeline GetPipeline(GpuContext& ctx, uint32_t kernel, bool fp32, uint32_t c, uint32_t d);

} // namespace zr
