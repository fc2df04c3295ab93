/*
 * Computes star images on the CPU in double precision and sends the same input through the GPU
 * library, so that tests can compare the two. ReferenceRender adds each star's light to a copy of
 * the starting image, with StarLight choosing between the Gaussian, Moffat and sampled-kernel
 * formulas. GpuRender changes the image it is given, so a caller needs the starting values
 * separately for the reference. PeakLight gives the scale from which a tolerance can be worked out
 * for MaxDifference. Environment settings made during static initialisation choose the device.
 */
#include "GpuTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zorv_gpu.h"

namespace gputest {

namespace {
// Every test in this program runs on lavapipe, chosen the way a user would choose it.
const bool kPinnedToLavapipe = [] {
    // Static initialisation runs this before main starts the tests, so the settings are in place
    // before a test body calls the library.
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 1);
    setenv("ZORV_VULKAN_DEVICE", "0", 1);
    unsetenv("ZORV_VULKAN_VALIDATION");
    unsetenv("ZORV_VULKAN_NO_FP64");
    return true;
}();

constexpr double kSub[3] = {-1.0 / 3.0, 0.0, 1.0 / 3.0};

double KernelSample(const PsfParams& p, long a, long b) {
    if (a < 0 || b < 0 || a >= p.kn || b >= p.kn) return 0;
    return p.kern[size_t(b) * size_t(p.kn) + size_t(a)];
}

double Bilinear(const PsfParams& p, double u, double v) {
    // floor keeps the weights right below zero, where a plain cast would round towards zero: u =
    // -0.25 gives cell -1 and fu = 0.75, blending the zero outside the kernel with its edge
    // sample.
    const double iu = std::floor(u), iv = std::floor(v);
    const double fu = u - iu, fv = v - iv;
    const long a = long(iu), b = long(iv);
    return (1 - fv) * ((1 - fu) * KernelSample(p, a, b) + fu * KernelSample(p, a + 1, b)) +
           fv * ((1 - fu) * KernelSample(p, a, b + 1) + fu * KernelSample(p, a + 1, b + 1));
}

// Light of one star in pixel (px, py).
double StarLight(const Star& s, const PsfParams& p, int32_t px, int32_t py) {
    if (p.psf == 0) {
        // The cutoff looks at the row factor, flux included, before the column factor is applied,
        // so a faint row is dropped whole.
        const double row = s.flux / (M_PI * p.sig2) * std::exp(-(py - s.y) * (py - s.y) / p.sig2);
        return row < 0.001 ? 0.0 : row * std::exp(-(px - s.x) * (px - s.x) / p.sig2);
    }
    double m = 0;
    for (double sy : kSub)
        for (double sx : kSub) {
            const double dx = px + sx - s.x, dy = py + sy - s.y;
            if (p.psf == 1)
                m += std::pow(1 + (dx * dx + dy * dy) / p.alpha2, -p.beta);
            else
                m += Bilinear(p, dx / p.kstep + p.kn / 2, dy / p.kstep + p.kn / 2);
        }
    // Dividing by 9 averages the sub-samples; the remaining factor makes the Moffat profile
    // integrate to the star's flux.
    if (p.psf == 1) return s.flux * m / 9 * (p.beta - 1) / (M_PI * p.alpha2);
    return s.flux * m / 9 / (p.kstep * p.kstep);
}

} // namespace

std::vector<double> ReferenceRender(int32_t w, int32_t h, const std::vector<float>& image,
                                    const std::vector<Star>& stars, const PsfParams& p) {
    std::vector<double> out(image.begin(), image.end());
    for (const Star& s : stars) {
        // Clipping can leave an empty range: x = -30 with reach 2 gives x0 = 0 and x1 = -28, so
        // the loop adds nothing.
        const long x0 = long(std::max(std::floor(s.x - p.reach), 0.0));
        const long x1 = long(std::min(std::ceil(s.x + p.reach), double(w - 1)));
        const long y0 = long(std::max(std::floor(s.y - p.reach), 0.0));
        const long y1 = long(std::min(std::ceil(s.y + p.reach), double(h - 1)));
        for (long py = y0; py <= y1; ++py)
            for (long px = x0; px <= x1; ++px)
                out[size_t(py) * size_t(w) + size_t(px)] += StarLight(s, p, int32_t(px), int32_t(py));
    }
    return out;
}

int32_t GpuRender(int32_t w, int32_t h, std::vector<float>& image, const std::vector<Star>& stars,
                  const PsfParams& p) {
    static_assert(sizeof(Star) == 3 * sizeof(double), "stars go to the library as three doubles each");
    // An empty vector has no first element whose address could be taken, so it goes over as null
    // with a count of 0.
    return zss_render_stars(w, h, image.data(), int32_t(stars.size()), stars.empty() ? nullptr : &stars[0].x,
                            p.psf, p.sig2, p.alpha2, p.beta, p.reach,
                            p.kern.empty() ? nullptr : p.kern.data(), p.kn, p.kstep);
}

double MaxDifference(const std::vector<float>& gpu, const std::vector<double>& ref) {
    double worst = 0;
    for (size_t i = 0; i < gpu.size(); ++i) {
        const double d = std::fabs(double(gpu[i]) - ref[i]);
        if (!(d <= worst)) worst = d;
    }
    return worst;
}

double PeakLight(const std::vector<double>& ref, const std::vector<float>& base) {
    double peak = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        peak = std::max(peak, std::fabs(ref[i] - double(base[i])));
    return peak;
}

LastError ReadLastError() {
    char text[600];
    const int32_t code = zg_last_error(text, int32_t(sizeof text));
    return {code, text};
}

} // namespace gputest
