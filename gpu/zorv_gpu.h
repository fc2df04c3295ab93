/* C interface of the GPU star renderer (libzorv_ridaro_gpu_vulkan.so).
 * Every function may be called from any thread; errors are integer results with a last
 * error per calling thread, read with zg_last_error on the thread that made the call. */
#ifndef ZORV_GPU_H
#define ZORV_GPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZORV_GPU_EXPORT __attribute__((visibility("default")))
#else
#define ZORV_GPU_EXPORT
#endif

/* Copies the calling thread's last error text into buffer (cut to length - 1 characters and
 * terminated) when buffer is given and length > 0; returns the last error code (0 = none). */
ZORV_GPU_EXPORT int32_t zg_last_error(char* buffer, int32_t length);

/* Version of this interface; always 1. */
ZORV_GPU_EXPORT int32_t zss_abi_version(void);

/* Adds n stars (x, y, flux as three doubles each) to a width x height float image, row by row.
 * psf 0 Gaussian (sig2 = 2 sigma^2), 1 Moffat (alpha2 = alpha^2, beta), 2 sampled kernel
 * (kern = kn x kn samples row by row, kstep = pixels per sample). reach is the drawing radius
 * in pixels. Returns 0 on success, a negative code or 3000 + |VkResult| on failure. */
ZORV_GPU_EXPORT int32_t zss_render_stars(int32_t width, int32_t height, float* image, int32_t n,
                                         const double* stars, int32_t psf, double sig2, double alpha2,
                                         double beta, double reach, const double* kern, int32_t kn,
                                         double kstep);

/* Renders a known star and compares it with a CPU reference. Returns 1 on success (info gets
 * the device description, memGiB its local memory), 0 on failure (see zg_last_error). */
ZORV_GPU_EXPORT int32_t zss_self_test(char* info, int32_t infoLen, double* memGiB);

#ifdef __cplusplus
}
#endif

#endif
