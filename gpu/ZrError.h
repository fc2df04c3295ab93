// Errors of the GPU library: the exception used inside, the per-thread last error that the C
// interface reports, and the texts of Vulkan results.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <vulkan/vulkan_core.h>

namespace zr {

// Result codes of the C interface.
constexpr int32_t kErrOther = -1;
constexpr int32_t kErrBadArgs = -2;
constexpr int32_t kErrLoader = -40;
constexpr int32_t kErrNoDevice = -41;
constexpr int32_t kErrSelfTest = -70;
constexpr int32_t kErrVulkanBase = 3000;

class Error : public std::runtime_error {
public:
    Error(int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's last error.
void ClearLastError();
void SetLastError(int32_t code, const std::string& message);
int32_t LastErrorCode();
const std::string& LastErrorMessage();

// Copies text into a caller's buffer: at most length - 1 characters, always terminated;
// nothing when the buffer is missing or length < 1.
void CopyOut(const std::string& text, char* buffer, int32_t length);

const char* VkResultName(VkResult result);
[[noreturn]] void ThrowVk(VkResult result, const char* operation);

} // namespace zr
