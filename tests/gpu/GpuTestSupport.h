// Shared pieces of the GPU tests: the lavapipe device they run on, and a CPU reference of the
// point-spread functions in double precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gputest {

// Mesa's CPU implementation of Vulkan; the tests pin the loader to it and pick it by index,
// since device scoring gives a CPU device no score.
inline const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Star {
    double x, y, flux;
};

struct PsfParams {
    int32_t psf = 1;
    double sig2 = 0, alpha2 = 0, beta = 0, reach = 10;
    std::vector<double> kern;
    int32_t kn = 0;
    double kstep = 0;
};

// image + every star's contribution, computed pixel by pixel over all stars.
std::vector<double> ReferenceRender(int32_t w, int32_t h, const std::vector<float>& image,
                                    const std::vector<Star>& stars, const PsfParams& p);

// Renders through the shared library; returns its result code.
int32_t GpuRender(int32_t w, int32_t h, std::vector<float>& image, const std::vector<Star>& stars,
                  const PsfParams& p);

// Largest |gpu - reference| over all pixels.
double MaxDifference(const std::vector<float>& gpu, const std::vector<double>& ref);

// Allowed difference for an image whose star light peaks at peak. The kernel works in single
// precision (2^-24 relative rounding); each pixel sums nine sub-samples of a few stars with
// exp/pow good to a few ulp, so its error stays well below 128 ulp of the brightest value.
inline double SinglePrecisionTolerance(double peak) {
    return peak * 128.0 / 16777216.0;
}

// Largest star light in a reference, i.e. reference minus the image it started from.
double PeakLight(const std::vector<double>& ref, const std::vector<float>& base);

// Last error of the calling thread as code and text.
struct LastError {
    int32_t code;
    std::string text;
};
LastError ReadLastError();

} // namespace gputest
