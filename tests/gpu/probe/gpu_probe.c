/* A plain C caller of the GPU library, as any outside program would be one: runs the self
 * test, then renders one star with each point-spread function, and prints one line per call
 * with its result, the last error code and text. */
#include <stdio.h>

#include "zorv_gpu.h"

int main(void) {
    if (zss_abi_version() != 1) {
        fprintf(stderr, "not the expected interface\n");
        return 2;
    }
    char text[512];
    char info[256] = "";
    double mem = -1;
    int32_t r = zss_self_test(info, (int32_t)sizeof info, &mem);
    int32_t code = zg_last_error(text, (int32_t)sizeof text);
    printf("self test %d %d %s\n", r, code, r ? info : text);

    static float image[32 * 32];
    const double star[3] = {15.5, 16.25, 100};
    const double kern[9] = {0, 1, 0, 1, 4, 1, 0, 1, 0};
    for (int32_t psf = 0; psf <= 2; ++psf) {
        r = zss_render_stars(32, 32, image, 1, star, psf, 4.5, 6.0, 2.5, 8, kern, 3, 1.5);
        code = zg_last_error(text, (int32_t)sizeof text);
        printf("render %d %d %d %s\n", psf, r, code, text);
    }
    return 0;
}
