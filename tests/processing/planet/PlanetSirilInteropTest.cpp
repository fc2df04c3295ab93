// Our plain mean stack (every frame kept, no alignment points) of frames that differ only by
// noise against siril-cli's mean stack of the same SER without registration.
#include <gtest/gtest.h>

#include "PlanetFixtures.h"
#include "PlanetVideos.h"
#include "TestSupport.h"
#include "planet/uPlanetStack.h"
#include "uMediaReader.h"

using namespace planettest;

namespace {

constexpr const char* kSiril = "/usr/bin/siril-cli";

} // namespace

// Both programs read the same file, and the result is the RMS difference relative to the mean
// level. The disc does not move between frames, so leaving out registration on Siril's side should
// make no real difference.
TEST(PlanetSirilInterop, MeanOfNoisyFramesMatchesSirilsMeanStack) {
    ZORV_REQUIRE_PROGRAM(kSiril);
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    const int32_t w = 200, h = 160, n = 16;
    TScene scene;
    scene.CX = 100;
    scene.CY = 80;
    scene.Radius = 45;
    const std::vector<double> plane = RenderPlane(scene, w, h, 0, 0, {}, 1.0);
    TFrames frames;
    // The seeds 500 to 515 give each frame its own noise over the one shared plane.
    for (int32_t i = 0; i < n; ++i) {
        auto f = std::make_unique<TQXFrame>();
        PlaneToFrame(plane, w, h, 65535, 0.004, 500 + i, *f);
        // Siril takes 0 for no data: a pedestal keeps every sample above it.
        for (int64_t k = 0; k < f->SampleCount(); ++k)
            f->Data[size_t(k)] = uint16_t(std::min(65535, f->Data[size_t(k)] + 1000));
        frames.push_back(std::move(f));
    }
    WriteSer(dir.file("planet.ser"), frames);

    TPlanetStackSettings set;
    set.KeepPct = 100;
    TPlanetStacker st(set);
    // With one candidate the first frame becomes the reference and is counted. With ten
    // candidates, nine would go uncounted and the 16 frames would give a count of 7.
    st.SetRefCandidates(1);
    TMediaReader reader(dir.file("planet.ser"));
    TQXFrame f;
    for (int32_t i = 0; i < reader.FrameCount(); ++i) {
        reader.ReadFrame(i, f);
        // AddFrame is used instead of Consume, so no frame can be replaced while it waits, and the
        // count is checked without waiting for a thread.
        st.AddFrame(f);
    }
    TStackStatus status;
    st.GetStatus(status);
    ASSERT_EQ(status.Frames, n);
    ASSERT_TRUE(st.SaveFits(dir.file("ours.fits"), TFitsMeta{}));
    // Our result may cover only part of the frame. The region's corner tells the Python script
    // where to cut the same part out of Siril's full image.
    TPlanetApField region;
    st.GetApField(region);

    // No rejection and no normalisation leave a plain mean, the same sum our stack forms. The
    // output name has no extension, so the script below finds the file by pattern.
    zorvtest::WriteFileBytes(dir.file("stack.ssf"),
                             "requires 1.0.0\nstack planet mean none -nonorm -out=siril\n");
    std::string output;
    const int rc = zorvtest::RunInDir({kSiril, "-d", dir.path().string(), "-s", dir.file("stack.ssf")},
                                      dir.path().string(), 240, output);
    ASSERT_EQ(rc, 0) << output;

    const std::string script = R"(
import sys, glob
import numpy as np
from astropy.io import fits
ours = fits.getdata(sys.argv[1]).astype(np.float64)
siril = fits.getdata(glob.glob(sys.argv[2] + '.fit*')[0]).astype(np.float64)
# Siril scales to 0..1 and writes the bottom row first.
siril = siril[::-1, :] * 65535.0
x, y = int(sys.argv[3]), int(sys.argv[4])
h, w = ours.shape
part = siril[y:y + h, x:x + w]
print('%.6f %.1f' % (np.sqrt(np.mean((ours - part) ** 2)) / np.mean(part), np.mean(part)))
)";
    const zorvtest::ProcessResult py =
        zorvtest::RunPython(script, {dir.file("ours.fits"), dir.file("siril"), std::to_string(region.RegionX),
                                     std::to_string(region.RegionY)});
    ASSERT_EQ(py.exitCode, 0) << py.output;
    double rel = 1, mean = 0;
    ASSERT_EQ(std::sscanf(py.output.c_str(), "%lf %lf", &rel, &mean), 2) << py.output;
    // A mean above the pedestal of 1000 shows that the cut is neither empty nor still on the 0..1
    // scale; without this the relative error would say little.
    EXPECT_GT(mean, 1000);
    EXPECT_LT(rel, 0.005) << py.output;
}

// The float stack keeps the camera's ADU; only the 16-bit rendering is scaled to 65535.
TEST(PlanetSirilInterop, FloatStackKeepsTheCameraRangeForAstropy) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    TPlanetStackSettings set;
    TPlanetStacker st(set);
    st.SetRefCandidates(1);
    TQXFrame f;
    MakeFrame(f, TScene{}, 160, 120, 0, 0, 1.0, {}, 4095, 0.004, 1);
    st.AddFrame(f);
    // TakeResult is checked without waiting, so the rendering must be finished when this call
    // returns.
    st.RenderNow();
    TQXFrame r;
    ASSERT_TRUE(st.TakeResult(r));
    ASSERT_TRUE(st.SaveFits(dir.file("s.fits"), TFitsMeta{}));
    TPlanetApField a;
    st.GetApField(a);
    double sum = 0;
    // Result pixel (0, 0) is source pixel (RegionX, RegionY), and 160 is the source width. With a
    // single frame stacked, the mean of this source region is the mean the file must have.
    for (int32_t y = 0; y < r.Height; ++y)
        for (int32_t x = 0; x < r.Width; ++x)
            sum += f.Data[size_t(a.RegionY + y) * 160 + a.RegionX + x];
    const zorvtest::ProcessResult py =
        zorvtest::RunPython("import sys\nfrom astropy.io import fits\nh = fits.open(sys.argv[1])[0]\n"
                            "print(h.header['BITPIX'], h.header['STACKCNT'], h.data.shape[1], "
                            "h.data.shape[0], float(h.data.mean()), "
                            "float(h.data.max()))\n",
                            {dir.file("s.fits")});
    ASSERT_EQ(py.exitCode, 0) << py.output;
    int bitpix = 0, count = 0, w = 0, h = 0;
    double mean = 0, max = 0;
    ASSERT_EQ(std::sscanf(py.output.c_str(), "%d %d %d %d %lf %lf", &bitpix, &count, &w, &h, &mean, &max), 6)
        << py.output;
    // In FITS, -32 means 32-bit floating point. The later limit of 4095 would fail if the samples
    // had been stretched to 65535 on the way to the file.
    EXPECT_EQ(bitpix, -32);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(w, r.Width);
    EXPECT_EQ(h, r.Height);
    EXPECT_LE(max, 4095);
    EXPECT_NEAR(mean, sum / (double(r.Width) * r.Height), 0.01);
}
