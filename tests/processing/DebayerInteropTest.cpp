// The debayer against two outside references: numpy evaluating the 3 x 3 in-frame rule directly,
// and OpenCV's own bilinear demosaicing.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "TestSupport.h"
#include "uDebayer.h"

namespace {

// Writes the samples alone, in the machine's byte order. The script reads them as little-endian
// and takes the shape from the manifest, so this works on little-endian machines.
void WriteRaw(const std::string& Path, const TQXFrame& F) {
    std::ofstream out(Path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(F.Data.data()), std::streamsize(F.ByteSize()));
}

// Offset and origin are kept apart because both shift the colour pattern, and the debayer has to
// combine them.
struct TCase {
    int32_t W, H, OffX, OffY, StartX, StartY;
};

// Writes each case's mosaic and our result; the manifest lists "index width height phaseX phaseY".
std::string WriteCases(const zorvtest::TempDir& Dir, const std::vector<TCase>& Cases) {
    // Closed when the function returns, so the list is complete on disk before Python opens it.
    std::ofstream manifest(Dir.file("cases.txt"));
    // The fixed seed gives the same mosaics in each run, so a reported pixel can be found again.
    std::mt19937 rng(17);
    for (size_t i = 0; i < Cases.size(); ++i) {
        const TCase& c = Cases[i];
        TQXFrame src, dst;
        src.SetSize(c.W, c.H, 1);
        src.SensorType = 2;
        src.BayerOffsetX = c.OffX;
        src.BayerOffsetY = c.OffY;
        src.StartX = c.StartX;
        src.StartY = c.StartY;
        for (int64_t k = 0; k < src.SampleCount(); ++k) {
            // full-range noise with runs of 65535, so 32-bit sums of nine maxima are exercised
            uint32_t v = rng() % 65536;
            // Makes at least a quarter of the samples maximal. Nine of them add up to 589815, far
            // too much for 16 bits.
            if (rng() % 4 == 0) v = 65535;
            src.Data[size_t(k)] = uint16_t(v);
        }
        DebayerBilinear(src, dst);
        WriteRaw(Dir.file("src" + std::to_string(i) + ".raw"), src);
        WriteRaw(Dir.file("dst" + std::to_string(i) + ".raw"), dst);
        // The phase is taken from the frame, so the script needs no knowledge of offsets or
        // origins. The case with offset 1, 0 and origin 0, 3 has both phases odd.
        manifest << i << ' ' << c.W << ' ' << c.H << ' ' << src.BayerPhaseX() << ' ' << src.BayerPhaseY()
                 << '\n';
    }
    return Dir.file("cases.txt");
}

// Shared start of both scripts. The colour of a pixel follows from the parity of its row and
// column after adding the phase: k runs from 0 to 3 and maps to red, green, green, blue. With
// phase 1 0 the top left pixel has k = 1 and is green. Results are read as interleaved RGB,
// mosaics as one plane.
const char* kLoad = R"(
import sys, os, numpy as np
def cases():
    folder = os.path.dirname(sys.argv[1])
    for line in open(sys.argv[1]):
        i, w, h, px, py = map(int, line.split())
        src = np.fromfile(os.path.join(folder, 'src%d.raw' % i), dtype='<u2').reshape(h, w)
        dst = np.fromfile(os.path.join(folder, 'dst%d.raw' % i), dtype='<u2').reshape(h, w, 3)
        yield i, w, h, px, py, src, dst
def colours(w, h, px, py):
    yy, xx = np.mgrid[0:h, 0:w]
    k = ((yy + py) & 1) * 2 + ((xx + px) & 1)
    return np.choose(k, [0, 1, 1, 2])
)";

} // namespace

TEST(DebayerInterop, MatchesTheThreeByThreeRuleInNumpy) {
    ZORV_REQUIRE_PYTHON("numpy");
    std::vector<TCase> cases;
    // Frames of two rows or columns consist of border only, and odd sizes end in the middle of a
    // pattern cell. The lowest bit of the phase shifts x, the next one y, so each size runs with
    // all four patterns.
    for (auto [w, h] : {std::pair{2, 2}, {3, 3}, {2, 5}, {5, 2}, {7, 4}, {33, 17}, {64, 48}, {101, 67}})
        for (int phase = 0; phase < 4; ++phase)
            cases.push_back({w, h, phase & 1, phase >> 1, 0, 0});
    // The last three cases move the pattern through the origin, once together with an offset in
    // both directions.
    cases.push_back({31, 29, 0, 0, 1, 0});
    cases.push_back({31, 29, 1, 0, 0, 3});
    cases.push_back({30, 28, 1, 1, 5, 7});
    const zorvtest::TempDir dir;
    const std::string manifest = WriteCases(dir, cases);
    // For each colour the script zeroes all other samples, pads with one row and column of zeros,
    // and adds the nine shifted copies. Doing the same with the mask counts the contributors, so
    // pixels outside the frame add to neither sum. A pixel keeps its own colour, the others get
    // the truncated quotient. From 2 x 2 up, each window holds at least one sample of every
    // colour.
    const std::string script = std::string(kLoad) + R"(
bad = 0
for i, w, h, px, py, src, dst in cases():
    col = colours(w, h, px, py)
    s = src.astype(np.int64)
    out = np.zeros((h, w, 3), dtype=np.int64)
    for c in range(3):
        m = (col == c).astype(np.int64)
        sp = np.pad(s * m, 1); mp = np.pad(m, 1)
        tot = sum(sp[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1))
        cnt = sum(mp[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1))
        out[:, :, c] = np.where(col == c, s, tot // np.maximum(cnt, 1))
    diff = np.argwhere(out != dst)
    if len(diff):
        bad += 1
        y, x, c = diff[0]
        print('case %d (%d x %d, phase %d %d): %d pixels differ, first at x %d y %d channel %d: %d, numpy %d'
              % (i, w, h, px, py, len(diff), x, y, c, dst[y, x, c], out[y, x, c]))
print('mismatching cases', bad)
sys.exit(1 if bad else 0)
)";
    // The script exits with 1 on any mismatch, and its output names the first differing pixel of
    // each bad case.
    const zorvtest::ProcessResult r = zorvtest::RunPython(script, {manifest});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// OpenCV rounds averages to the nearest value with halves going up, while ours truncates: 10 and
// 11 give 11 there and 10 here. So the difference may be 0 or 1 but never negative. The outermost
// pixels are left out because OpenCV fills them from their neighbours. The probe has one value per
// colour, which averaging leaves unchanged, so only the matching conversion code returns 30000,
// 20000, 10000 throughout.
TEST(DebayerInterop, InteriorAgreesWithOpenCvWithinItsRounding) {
    ZORV_REQUIRE_PYTHON("numpy", "cv2");
    std::vector<TCase> cases;
    // One size is enough here, since size and border effects are covered by the numpy test.
    for (int phase = 0; phase < 4; ++phase)
        cases.push_back({97, 64, phase & 1, phase >> 1, 0, 0});
    const zorvtest::TempDir dir;
    const std::string manifest = WriteCases(dir, cases);
    // OpenCV names a pattern by the second row's second and third pixels, so the code is found by
    // a probe mosaic of known colours rather than by name.
    const std::string script = std::string(kLoad) + R"(
import cv2
codes = [cv2.COLOR_BayerBG2RGB, cv2.COLOR_BayerGB2RGB, cv2.COLOR_BayerRG2RGB, cv2.COLOR_BayerGR2RGB]
def code_for(px, py):
    col = colours(16, 16, px, py)
    probe = np.choose(col, [30000, 20000, 10000]).astype(np.uint16)
    for code in codes:
        rgb = cv2.cvtColor(probe, code)
        if (rgb[2:-2, 2:-2] == np.array([30000, 20000, 10000], dtype=np.uint16)).all():
            return code
    raise SystemExit('no OpenCV code for phase %d %d' % (px, py))
bad = 0
for i, w, h, px, py, src, dst in cases():
    cv = cv2.cvtColor(src, code_for(px, py)).astype(np.int64)[1:-1, 1:-1]
    ours = dst.astype(np.int64)[1:-1, 1:-1]
    d = cv - ours
    print('case %d phase %d %d: cv - ours from %d to %d' % (i, px, py, d.min(), d.max()))
    if d.min() < 0 or d.max() > 1:
        bad += 1
sys.exit(1 if bad else 0)
)";
    const zorvtest::ProcessResult r = zorvtest::RunPython(script, {manifest});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}
