/*
 * Adds stars to a caller's float image on the GPU. BinStars sorts the stars into tiles on the CPU,
 * then RenderStars uploads image, stars, tile tables and kernel samples, runs one dispatch and
 * downloads the image again. The command stream and buffers persist between renders and are
 * shared, so gRenderLock is held throughout that work. SelfTest drives the same path with one
 * known star and compares the result with its own double-precision sum. RenderStars does not check
 * its arguments; RenderArgsValid has to pass first.
 */
#include "ZrStars.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>

#include "ZrError.h"
#include "ZrVulkan.h"

namespace zr {

namespace {

// Layout of the kernel's push constants.
struct PushConstants {
    // The kernel receives its buffers as 64-bit device addresses, not through descriptor sets.
    uint64_t img, st, tstart, tlist, kern;
    int32_t w, h, tiles_x, psf;
    float sig2, alpha2, beta, reach, kstep;
    int32_t kn, pad0, pad1;
};
// Five addresses take 40 bytes, four integers 16, five floats 20, and kn with its two pads 12. Any
// change of a field has to be made in the shader as well.
static_assert(sizeof(PushConstants) == 88, "the kernel reads 88 bytes of push constants");

// Index into the table returned by Kernels(), so it depends on the order of the entries there.
constexpr uint32_t kStarKernel = 0;

// Used under gRenderLock only. The buffers grow when a render needs more and never shrink.
struct RenderState {
    std::unique_ptr<CommandStream> stream;
    Buffer image, stars, tiles, lists, kernel;
};

std::mutex gRenderLock;         // serialises every render, the self test's included
RenderState* gRender = nullptr; // kept for the life of the process

// Finite in double and still finite in the single precision the kernel works in.
bool FiniteFloat(double v) {
    return std::isfinite(v) && std::fabs(v) <= double(FLT_MAX);
}
bool PositiveFloat(double v) {
    // Tested again after narrowing, because a tiny positive double such as 1e-60 becomes 0 in
    // single precision.
    return FiniteFloat(v) && float(v) > 0.0f;
}

// A star's box clamped to the image, as first and last column and row.
struct Box {
    int64_t x0, x1, y0, y1;
    bool empty() const { return x1 < x0 || y1 < y0; }
};

int64_t ClampToInt(double v, int32_t limit) {
    // Clamped before the conversion: a far-off star must not overflow the integer.
    return int64_t(std::clamp(v, -1.0, double(limit)));
}

// A box that misses the image comes out empty. With w = 40 and reach 12, x = 19.3 gives columns 7
// to 32; x = -20 gives 0 to -1, and x = 100 gives 40 to 39. The clamp range of -1 to the limit,
// one step beyond each edge, keeps those last two empty.
Box StarBox(double x, double y, double reach, int32_t w, int32_t h) {
    return {ClampToInt(std::max(std::floor(x - reach), 0.0), w),
            ClampToInt(std::min(std::ceil(x + reach), double(w - 1)), w),
            ClampToInt(std::max(std::floor(y - reach), 0.0), h),
            ClampToInt(std::min(std::ceil(y + reach), double(h - 1)), h)};
}

// Replaces a buffer that is too small and drops its contents. The caller must have settled the
// stream, since the old buffer is freed at once. If creation throws, the buffer is left blank and
// the next render tries again.
void EnsureBuffer(GpuContext& ctx, Buffer& buffer, uint64_t needed, const char* name) {
    if (buffer.buffer && buffer.capacity >= needed) return;
    ReleaseBuffer(ctx, buffer);
    buffer = CreateBuffer(ctx, std::max<uint64_t>(needed, 256), bkDevice, name);
}

} // namespace

// A counting sort in two passes: count the stars per tile, sum the counts into start offsets, then
// write the star numbers. A star is listed in each tile its box touches. Both passes walk the
// stars in order, which keeps every tile's list ascending.
TileBins BinStars(int32_t width, int32_t height, int32_t n, const double* stars, double reach) {
    TileBins bins;
    // Rounded up so that a partial tile counts: width 40 gives 55 / 16 = 3 tiles, the last with 8
    // columns.
    bins.tilesX = (width + kTileSize - 1) / kTileSize;
    bins.tilesY = (height + kTileSize - 1) / kTileSize;
    const size_t tiles = size_t(bins.tilesX) * size_t(bins.tilesY);
    // One entry longer than the tile count, with each tile counted one place further on, so that
    // the running sum leaves tile t's start at index t.
    std::vector<uint64_t> count(tiles + 1, 0);
    bins.stars.resize(size_t(n) * 3);
    std::vector<Box> boxes(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double* s = stars + size_t(i) * 3;
        bins.stars[size_t(i) * 3] = float(s[0]);
        bins.stars[size_t(i) * 3 + 1] = float(s[1]);
        bins.stars[size_t(i) * 3 + 2] = float(s[2]);
        const Box b = boxes[size_t(i)] = StarBox(s[0], s[1], reach, width, height);
        if (b.empty()) continue;
        // Columns 7 to 32 touch tile columns 0 to 2.
        for (int64_t ty = b.y0 / kTileSize; ty <= b.y1 / kTileSize; ++ty)
            for (int64_t tx = b.x0 / kTileSize; tx <= b.x1 / kTileSize; ++tx)
                ++count[size_t(ty) * size_t(bins.tilesX) + size_t(tx) + 1];
    }
    // Tiles holding 2, 0 and 3 stars turn 0, 2, 0, 3 into 0, 2, 2, 5.
    for (size_t t = 1; t <= tiles; ++t)
        count[t] += count[t - 1];
    // The kernel indexes the lists with 32 bits.
    if (count[tiles] > UINT32_MAX) throw Error(kErrOther, "zss_render_stars: too many stars per tile");
    bins.start.assign(count.begin(), count.end());
    // When no star touches the image, the list holds one filler entry that no tile's range
    // includes.
    bins.list.assign(std::max<size_t>(count[tiles], 1), 0);
    // The next free place in each tile's range. The final start entry is the total and belongs to
    // no tile, so it is left out.
    std::vector<uint32_t> fill(bins.start.begin(), bins.start.end() - 1);
    for (int32_t i = 0; i < n; ++i) {
        const Box& b = boxes[size_t(i)];
        if (b.empty()) continue;
        for (int64_t ty = b.y0 / kTileSize; ty <= b.y1 / kTileSize; ++ty)
            for (int64_t tx = b.x0 / kTileSize; tx <= b.x1 / kTileSize; ++tx)
                bins.list[fill[size_t(ty) * size_t(bins.tilesX) + size_t(tx)]++] = uint32_t(i);
    }
    return bins;
}

uint32_t DispatchGroups(int32_t width, int32_t height) {
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // Rounded up to whole groups: 40 x 40 = 1600 pixels need 7 groups of 256. Beyond 65535 groups
    // the count stays there and each invocation has to stride over several pixels.
    return uint32_t(std::clamp<uint64_t>((pixels + kGroupSize - 1) / kGroupSize, 1, kMaxGroups));
}

// Only the chosen profile's own parameters are checked, so a caller may pass zeros for the others.
bool RenderArgsValid(int32_t width, int32_t height, const float* image, int32_t n, const double* stars,
                     int32_t psf, double sig2, double alpha2, double beta, double reach, const double* kern,
                     int32_t kn, double kstep) {
    if (width <= 0 || height <= 0 || !image || n < 0 || (n > 0 && !stars)) return false;
    if (psf < psfGaussian || psf > psfKernel) return false;
    if (psf == psfKernel && (!kern || kn <= 0)) return false;
    // Parameters that would turn the image into NaN or infinity.
    if (psf == psfGaussian && !PositiveFloat(sig2)) return false;
    // The Moffat flux factor contains beta - 1, so beta must exceed 1, and still do so after
    // rounding to single precision.
    if (psf == psfMoffat && (!PositiveFloat(alpha2) || !FiniteFloat(beta) || !(float(beta) > 1.0f)))
        return false;
    if (psf == psfKernel && !PositiveFloat(kstep)) return false;
    if (!FiniteFloat(reach)) return false;
    // Counted in 64 bits because n * 3 can exceed the int32_t range.
    for (int64_t i = 0; i < int64_t(n) * 3; ++i)
        if (!FiniteFloat(stars[i])) return false;
    return true;
}

void RenderStars(int32_t width, int32_t height, float* image, int32_t n, const double* stars, int32_t psf,
                 double sig2, double alpha2, double beta, double reach, const double* kern, int32_t kn,
                 double kstep) {
    // The limit works out to 4278190335 pixels: 65000 x 65000 passes, 65536 x 65536 does not.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // The kernel's 32-bit pixel index must not wrap while it strides over the image.
    if (pixels > uint64_t(UINT32_MAX) - uint64_t(kMaxGroups) * kGroupSize)
        throw Error(kErrOther, "zss_render_stars: image too large");

    std::lock_guard<std::mutex> lock(gRenderLock);
    GpuContext& ctx = GetContext();
    // State and stream are created separately, so if making the stream throws, the next render
    // tries that again.
    if (!gRender) gRender = new RenderState;
    RenderState& rs = *gRender;
    if (!rs.stream) rs.stream = std::make_unique<CommandStream>(ctx, true);
    CommandStream& cs = *rs.stream;
    // An earlier render may have thrown while its work was still running. That work must end
    // before the buffers below are replaced or overwritten.
    cs.Settle("zss_render_stars");

    const TileBins bins = BinStars(width, height, n, stars, reach);
    // The Gaussian and Moffat profiles need no samples, yet one zero is sent so that the kernel
    // buffer exists and has an address.
    std::vector<float> samples(1, 0.0f);
    if (psf == psfKernel) {
        samples.resize(size_t(kn) * size_t(kn));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(kern[i]);
    }

    const uint64_t imageBytes = pixels * sizeof(float);
    const uint64_t starBytes = bins.stars.size() * sizeof(float);
    const uint64_t tileBytes = bins.start.size() * sizeof(uint32_t);
    const uint64_t listBytes = bins.list.size() * sizeof(uint32_t);
    const uint64_t kernelBytes = samples.size() * sizeof(float);
    EnsureBuffer(ctx, rs.image, imageBytes, "sky image");
    EnsureBuffer(ctx, rs.stars, starBytes, "sky stars");
    EnsureBuffer(ctx, rs.tiles, tileBytes, "sky tiles");
    EnsureBuffer(ctx, rs.lists, listBytes, "sky tile lists");
    EnsureBuffer(ctx, rs.kernel, kernelBytes, "sky kernel");

    // The image goes up as well because the stars are added to what it already holds.
    cs.Upload(rs.image, image, imageBytes, "sky image");
    cs.Upload(rs.stars, bins.stars.data(), starBytes, "sky stars");
    cs.Upload(rs.tiles, bins.start.data(), tileBytes, "sky tiles");
    cs.Upload(rs.lists, bins.list.data(), listBytes, "sky tile lists");
    cs.Upload(rs.kernel, samples.data(), kernelBytes, "sky kernel");

    PushConstants pc{};
    pc.img = rs.image.address;
    pc.st = rs.stars.address;
    pc.tstart = rs.tiles.address;
    pc.tlist = rs.lists.address;
    pc.kern = rs.kernel.address;
    pc.w = width;
    pc.h = height;
    pc.tiles_x = bins.tilesX;
    pc.psf = psf;
    pc.sig2 = float(sig2);
    pc.alpha2 = float(alpha2);
    pc.beta = float(beta);
    pc.reach = float(reach);
    pc.kstep = float(kstep);
    pc.kn = kn;
    cs.Begin();
    cs.Dispatch(kStarKernel, &pc, sizeof(pc), DispatchGroups(width, height), 1);
    cs.SubmitAndWait("zss_render_stars");

    // Until here the caller's image has only been read, so an earlier failure leaves it unchanged.
    cs.Download(image, rs.image, imageBytes, "sky image");
}

// A wrong picture is reported by return code and last error, whereas GPU failures pass through as
// exceptions.
int32_t SelfTest(char* info, int32_t infoLength, double* memGiB) {
    constexpr int32_t kSize = 40;
    constexpr double kX = 19.3, kY = 20.6, kFlux = 1000, kAlpha2 = 9, kBeta = 3, kReach = 12, kSky = 5;
    GpuContext& ctx = GetContext();
    std::vector<float> image(size_t(kSize) * kSize, float(kSky));
    const double star[3] = {kX, kY, kFlux};
    // Sky, star and size are chosen so that the box lies inside the image and spans several tiles.
    // The zeros and the null belong to the other profiles.
    RenderStars(kSize, kSize, image.data(), 1, star, psfMoffat, 0, kAlpha2, kBeta, kReach, nullptr, 0, 0);

    // The same Moffat profile, averaged over 3 x 3 sub-pixels, in double precision.
    const double x0 = std::floor(kX - kReach), x1 = std::ceil(kX + kReach);
    // The box is columns 7 to 32 and rows 8 to 33; pixels outside it must keep the plain sky
    // value.
    const double y0 = std::floor(kY - kReach), y1 = std::ceil(kY + kReach);
    double maxError = 0;
    for (int32_t j = 0; j < kSize; ++j) {
        for (int32_t i = 0; i < kSize; ++i) {
            double expected = kSky;
            if (i >= x0 && i <= x1 && j >= y0 && j <= y1) {
                double m = 0;
                for (int oy = -1; oy <= 1; ++oy)
                    for (int ox = -1; ox <= 1; ++ox) {
                        // Offsets of -1/3, 0 and 1/3 are the centres of the pixel's thirds.
                        const double dx = i + ox / 3.0 - kX, dy = j + oy / 3.0 - kY;
                        m += std::pow(1 + (dx * dx + dy * dy) / kAlpha2, -kBeta);
                    }
                // The factor (beta - 1) / (pi * alpha2) makes the profile's integral over the
                // plane 1, so the star adds up to its flux. Here it is about 0.0707, which bounds
                // the peak at about 70.7 above the sky.
                expected += kFlux * (m / 9) * (kBeta - 1) / (M_PI * kAlpha2);
            }
            const double err = std::fabs(double(image[size_t(j) * kSize + size_t(i)]) - expected);
            if (!(err <= maxError)) maxError = err; // a NaN counts as the largest error
        }
    }
    if (!(maxError <= 0.001)) {
        std::string text = Format("star self test failed (max error %.3g)", maxError);
        if (text.size() > 95) text.resize(95);
        SetLastError(kErrSelfTest, text);
        return kErrSelfTest;
    }
    // Both outputs are written only on success, and a null memGiB is allowed.
    CopyOut(Format("%s (Vulkan, FP32)", ctx.deviceName.c_str()), info, infoLength);
    if (memGiB) *memGiB = ctx.memGiB;
    return 0;
}

} // namespace zr
