// The library's whole interface: four C functions. Nothing else leaves the library (see the
// version script beside this file).
#include "zorv_gpu.h"

#include "ZrApi.h"

extern "C" {

int32_t zg_last_error(char* buffer, int32_t length) {
    return zr::ApiLastError(buffer, length);
}

int32_t zss_abi_version(void) {
    return 1;
}

int32_t zss_render_stars(int32_t width, int32_t height, float* image, int32_t n, const double* stars,
                         int32_t psf, double sig2, double alpha2, double beta, double reach,
                         const double* kern, int32_t kn, double kstep) {
    return zr::ApiRenderStars(width, height, image, n, stars, psf, sig2, alpha2, beta, reach, kern, kn,
                              kstep);
}

int32_t zss_self_test(char* info, int32_t infoLen, double* memGiB) {
    return zr::ApiSelfTest(info, infoLen, memGiB);
}
}
