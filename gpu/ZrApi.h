// Bodies of the exported C functions: every failure becomes an integer result and the calling
// thread's last error.
#pragma once

#include <cstdint>

namespace zr {

int32_t ApiLastError(char* buffer, int32_t length);
int32_t ApiRenderStars(int32_t width, int32_t height, float* image, int32_t n, const double* stars,
                       int32_t psf, double sig2, double alpha2, double beta, double reach, const double* kern,
                       int32_t kn, double kstep);
int32_t ApiSelfTest(char* info, int32_t infoLength, double* memGiB);

} // namespace zr
