/*
 * Stacks three frames at scale 1 and 2, saves the result as FITS and has astropy read it back, so
 * the file is judged by an independent reader. The Python script prints header values and image
 * statistics on one line, which the test parses in the same order. Without the Python modules the
 * test skips, or fails where the oracles are required.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "stack/uLiveStack.h"

using namespace livestacktest;

namespace {

void WaitIdle(TLiveStacker& S) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running into the deadline is not reported here; the frame count read from the file shows it.
    while (!S.IsIdle() && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

TEST(LiveStackFitsInterop, AstropyReadsTheStackWithItsCountsAndPixelSizes) {
    const std::string Missing = zorvtest::MissingPythonModules({"astropy", "numpy"});
    if (!Missing.empty()) {
        if (zorvtest::OraclesRequired()) FAIL() << Missing;
        GTEST_SKIP() << Missing;
    }
    zorvtest::TempDir Dir;
    for (int32_t Scale : {1, 2}) {
        TLiveStackSettings Set;
        Set.AlignMode = 2;
        Set.Scale = Scale;
        Set.Gradient = 1; // the file's render fits the plane anew
        TLiveStacker S(Set);
        TFitsMeta Meta;
        // With no frame stacked there is nothing to write, and the save must answer false.
        EXPECT_FALSE(S.SaveFits(Dir.file("empty.fits"), Meta));
        TQXFrame F;
        for (int i = 0; i < 3; ++i) {
            RenderField(F, 64, 48, {{30, 20, 90000}}, {}, 2, uint32_t(i));
            // Lowers the background from 1000 to about 10 and adds a ramp of 4 ADU per column, up
            // to 252. So close to zero, taking out the fitted plane could easily leave negative
            // pixels, which the last check rules out.
            for (int32_t y = 0; y < 48; ++y)
                for (int32_t x = 0; x < 64; ++x)
                    F.Data[size_t(y * 64 + x)] = uint16_t(F.Data[size_t(y * 64 + x)] - 990 + 4 * x);
            F.BinX = F.BinY = 2;
            S.Consume(F);
            // F is rendered anew in the next round, so each frame is finished first.
            WaitIdle(S);
        }
        Meta.PixelSizeX = Meta.PixelSizeY = 3.8;
        const std::string Path = Dir.file("stack" + std::to_string(Scale) + ".fits");
        ASSERT_TRUE(S.SaveFits(Path, Meta));
        const auto R = zorvtest::RunPython(R"(
import sys, numpy as np
from astropy.io import fits
h = fits.open(sys.argv[1])[0]
d = h.data
print(h.header['BITPIX'], h.header['STACKCNT'], h.header['TOTALEXP'], h.header['XPIXSZ'], d.shape[1], d.shape[0],
      int(np.isnan(d).sum()), int((d < 0).sum()))
)",
                                           {Path});
        ASSERT_EQ(R.exitCode, 0) << R.output;
        std::istringstream In(R.output);
        int Bitpix, Count, W, H, Nans, Negatives;
        double Total, Pix;
        In >> Bitpix >> Count >> Total >> Pix >> W >> H >> Nans >> Negatives;
        EXPECT_EQ(Bitpix, -32);
        EXPECT_EQ(Count, 3);
        // RenderField sets an exposure of 10 on every frame, and three were stacked.
        EXPECT_DOUBLE_EQ(Total, 30);
        // That makes 7.6 at scale 1 and 3.8 at scale 2.
        EXPECT_NEAR(Pix, 3.8 * 2 / Scale, 1e-6); // binning 2, divided by the drizzle scale
        EXPECT_EQ(W, 64 * Scale);
        EXPECT_EQ(H, 48 * Scale);
        EXPECT_EQ(Nans, 0);
        EXPECT_EQ(Negatives, 0);
    }
}
