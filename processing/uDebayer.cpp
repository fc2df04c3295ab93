#include "uDebayer.h"

#include <algorithm>
#include <cstring>

#include "uParallel.h"

namespace {

// Colours of the 2 x 2 phases: kColor[k] with k = row parity x 2 + column parity (RGGB base).
constexpr int kColor[4] = {0, 1, 1, 2};

struct TDebayerRows {
    const TQXFrame& Src;
    TQXFrame& Dst;
    int32_t W, H;
    int32_t PhaseX, PhaseY;

    int ColorAt(int32_t x, int32_t y) const { return kColor[((y + PhaseY) & 1) * 2 + ((x + PhaseX) & 1)]; }

    // The general rule with bounds tests: the in-frame 3 x 3 neighbours by colour, the pixel's own
    // colour its own sample.
    void Edge(int32_t x, int32_t y) const {
        uint32_t sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
        for (int32_t ny = std::max(y - 1, 0); ny <= std::min(y + 1, H - 1); ++ny) {
            const uint16_t* row = Src.Row(ny);
            for (int32_t nx = std::max(x - 1, 0); nx <= std::min(x + 1, W - 1); ++nx) {
                const int c = ColorAt(nx, ny);
                sum[c] += row[nx];
                ++count[c];
            }
        }
        const int own = ColorAt(x, y);
        sum[own] = Src.Row(y)[x];
        count[own] = 1;
        uint16_t* out = Dst.Row(y) + size_t(x) * 3;
        for (int c = 0; c < 3; ++c)
            out[c] = uint16_t(sum[c] / std::max<uint32_t>(count[c], 1));
    }

    // Interior pixels: every neighbour exists, so each colour is a fixed mean of 1, 2 or 4 samples.
    void Interior(int32_t y) const {
        const uint16_t* u = Src.Row(y - 1);
        const uint16_t* c = Src.Row(y);
        const uint16_t* d = Src.Row(y + 1);
        uint16_t* out = Dst.Row(y);
        const int32_t rowParity = (y + PhaseY) & 1;
        const bool redRow = rowParity == 0;
        for (int32_t x = 1; x < W - 1; ++x) {
            uint16_t* o = out + size_t(x) * 3;
            if (((x + PhaseX) & 1) == rowParity) {
                // red (red row) or blue (blue row): greens direct, the other colour diagonal
                const uint16_t g = uint16_t((uint32_t(c[x - 1]) + c[x + 1] + u[x] + d[x]) >> 2);
                const uint16_t diag = uint16_t((uint32_t(u[x - 1]) + u[x + 1] + d[x - 1] + d[x + 1]) >> 2);
                o[0] = redRow ? c[x] : diag;
                o[1] = g;
                o[2] = redRow ? diag : c[x];
            } else {
                // green: the row's colour left and right, the other one above and below
                const uint16_t h = uint16_t((uint32_t(c[x - 1]) + c[x + 1]) >> 1);
                const uint16_t v = uint16_t((uint32_t(u[x]) + d[x]) >> 1);
                o[0] = redRow ? h : v;
                o[1] = c[x];
                o[2] = redRow ? v : h;
            }
        }
    }

    void Rows(int32_t First, int32_t Last) const {
        for (int32_t y = First; y <= Last; ++y) {
            if (y == 0 || y == H - 1) {
                for (int32_t x = 0; x < W; ++x)
                    Edge(x, y);
                continue;
            }
            Edge(0, y);
            Interior(y);
            Edge(W - 1, y);
        }
    }
};

} // namespace

void DebayerBilinear(const TQXFrame& Src, TQXFrame& Dst) {
    if (&Src == &Dst) throw Exception("DebayerBilinear: the source frame cannot be the destination");
    if (Src.Channels != 1)
        throw Exception("DebayerBilinear: the source frame has " + std::to_string(Src.Channels) +
                        " channels, not one");
    if (Src.Width < 1 || Src.Height < 1) {
        Dst.SetSize(0, 0, 1);
        Dst.CopyMeta(Src);
        Dst.SensorType = 1;
        return;
    }
    Dst.SetSize(Src.Width, Src.Height, 3);
    Dst.CopyMeta(Src);
    Dst.SensorType = 1;
    if (Src.Width < 2 || Src.Height < 2) {
        // Too small for a mosaic: zeros rather than whatever the destination held before.
        std::memset(Dst.Data.data(), 0, size_t(Dst.SampleCount()) * sizeof(uint16_t));
        return;
    }
    const TDebayerRows job{Src, Dst, Src.Width, Src.Height, Src.BayerPhaseX(), Src.BayerPhaseY()};
    ParallelFor(
        0, Src.Height - 1, [&job](int32_t First, int32_t Last, int32_t) { job.Rows(First, Last); },
        std::max(8, 262144 / Src.Width));
}
