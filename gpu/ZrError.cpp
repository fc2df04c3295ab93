/*
 * Keeps one last error per thread and builds the texts and exceptions that end up in it. Failing
 * Vulkan calls go through ThrowVk, which formats the result's name and throws an Error; whoever
 * catches it stores code and message with SetLastError. A C caller later gets the message through
 * CopyOut, which never writes past the given length.
 */
#include "ZrError.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zr {

namespace {
struct LastError {
    int32_t code = 0;
    std::string message;
};

LastError& ThreadLastError() {
    // One record per thread: a failure on one thread can't overwrite what another is about to
    // read, and no lock is needed.
    thread_local LastError last;
    return last;
}
} // namespace

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It uses up its argument list, hence the copy; the second pass
    // needs args still unread.
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // An empty result or a formatting error (negative length) gives an empty string.
    if (len > 0) {
        std::vector<char> buf(size_t(len) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), size_t(len));
    }
    va_end(args);
    return out;
}

void ClearLastError() {
    LastError& last = ThreadLastError();
    last.code = 0;
    last.message.clear();
}

void SetLastError(int32_t code, const std::string& message) {
    LastError& last = ThreadLastError();
    last.code = code;
    last.message = message;
}

int32_t LastErrorCode() {
    return ThreadLastError().code;
}

// The reference points into the thread's own record, so the next SetLastError or ClearLastError on
// this thread changes the text behind it.
const std::string& LastErrorMessage() {
    return ThreadLastError().message;
}

void CopyOut(const std::string& text, char* buffer, int32_t length) {
    if (!buffer || length < 1) return;
    // One byte is kept for the terminator: 10 characters into a buffer of 8 copy 7 and put the
    // zero at index 7.
    const size_t n = std::min(text.size(), size_t(length) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

const char* VkResultName(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_INCOMPLETE:
        return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL:
        return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN:
        return "VK_ERROR_UNKNOWN";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE:
        return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case VK_ERROR_FRAGMENTATION:
        return "VK_ERROR_FRAGMENTATION";
    case VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS:
        return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    default:
        return "unknown VkResult";
    }
}

// The code is the base plus the result's magnitude: VK_ERROR_DEVICE_LOST (-4) gives 3004. The sign
// is lost, so VK_TIMEOUT (2) and VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) both give 3002 and only the
// text tells them apart.
void ThrowVk(VkResult result, const char* operation) {
    std::string text = Format("%s: %s (%d)", operation, VkResultName(result), int(result));
    if (text.size() > 511) text.resize(511);
    throw Error(kErrVulkanBase + std::abs(int32_t(result)), text);
}

} // namespace zr
