/*
 * Puts the renderer and the self test behind C-style calls: each of the two clears the calling
 * thread's last error, does its work with exceptions caught, and returns an integer, while
 * ApiLastError reads back the message and code.
 */
#include "ZrApi.h"

#include <exception>

#include "ZrError.h"
#include "ZrStars.h"

namespace zr {

namespace {

// Runs body and turns whatever it throws into the last error and a result code.
template <typename Body> int32_t Guarded(Body body) {
    try {
        return body();
    } catch (const Error& e) {
        // An Error that carries code 0 would read as success, so kErrOther is returned instead.
        const int32_t code = e.code() != 0 ? e.code() : kErrOther;
        SetLastError(e.code(), e.what());
        return code;
    } catch (const std::exception& e) {
        SetLastError(kErrOther, e.what());
    } catch (...) {
        SetLastError(kErrOther, "unknown error");
    }
    return kErrOther;
}

} // namespace

int32_t ApiLastError(char* buffer, int32_t length) {
    CopyOut(LastErrorMessage(), buffer, length);
    return LastErrorCode();
}

int32_t ApiRenderStars(int32_t width, int32_t height, float* image, int32_t n, const double* stars,
                       int32_t psf, double sig2, double alpha2, double beta, double reach, const double* kern,
                       int32_t kn, double kstep) {
    ClearLastError();
    if (!RenderArgsValid(width, height, image, n, stars, psf, sig2, alpha2, beta, reach, kern, kn, kstep)) {
        SetLastError(kErrBadArgs, "zss_render_stars: bad arguments");
        return kErrBadArgs;
    }
    // No stars means an unchanged image, so no GPU is touched; RenderStars expects n > 0.
    if (n == 0) return 0;
    return Guarded([&] {
        RenderStars(width, height, image, n, stars, psf, sig2, alpha2, beta, reach, kern, kn, kstep);
        return 0;
    });
}

int32_t ApiSelfTest(char* info, int32_t infoLength, double* memGiB) {
    ClearLastError();
    // Here 1 means passed and 0 failed, unlike the zero-for-success codes of rendering.
    return Guarded([&] { return SelfTest(info, infoLength, memGiB); }) == 0 ? 1 : 0;
}

} // namespace zr
