#include "ZrVulkan.h"

namespace zr {

namespace {
// SPIR-V of the star kernel, compiled from sky_stars_fp32.comp when the library is built.
const uint32_t kSkyStarsFp32[] =
#include "sky_stars_fp32.inc"
    ;
} // namespace

const std::vector<Kernel>& Kernels() {
    static const std::vector<Kernel> table = {{"sky_stars_fp32", kSkyStarsFp32, sizeof(kSkyStarsFp32)}};
    return table;
}

} // namespace zr
