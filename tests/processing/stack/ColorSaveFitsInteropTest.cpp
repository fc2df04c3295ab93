// The files of a colour stack's save as astropy and fitsverify read them: one 32-bit float stack
// per channel with its filter letter and frame count, and the 16-bit RGB composite.
#include <gtest/gtest.h>

#include <filesystem>

#include "ColorFields.h"
#include "TestSupport.h"
#include "stack/uColorStack.h"

using namespace colorstacktest;

TEST(ColorSaveFitsInterop, ChannelFilesAndCompositeAsAstropyReadsThem) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    zorvtest::TempDir Dir;
    TColorStacker S(FastSettings(), {});
    S.Reset();
    TFitsMeta Meta;
    Meta.Object = "M42";
    EXPECT_FALSE(S.SaveFits(Dir.file("M42.fits"), Meta));
    EXPECT_FALSE(std::filesystem::exists(Dir.file("M42.fits")));
    uint32_t Seed = 1;
    for (int32_t k = 0; k < 2; ++k)
        for (const char* F : {"L", "R", "G", "B"})
            ASSERT_TRUE(FeedFilter(S, F, 0.3 * k, 0, Seed++));
    TQXFrame Shown;
    ASSERT_TRUE(S.TakeResult(Shown));
    // A new R result that the preview has not taken yet.
    ASSERT_TRUE(FeedFilter(S, "R", 0.7, 0, Seed++));
    // A file of the channel's name is there already: it stays, the channel takes the next name.
    zorvtest::WriteFileBytes(Dir.file("M42_G.fits"), "not ours");
    ASSERT_TRUE(S.SaveFits(Dir.file("M42.fits"), Meta));
    EXPECT_EQ(zorvtest::ReadFileBytes(Dir.file("M42_G.fits")), "not ours");
    // The save composed from the newest results without swallowing the preview's.
    ASSERT_TRUE(S.TakeResult(Shown));
    EXPECT_FALSE(S.TakeResult(Shown));

    const auto P = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
d = sys.argv[1]
for name, letter, count in (("M42_L", "L", 2), ("M42_R", "R", 3), ("M42_G_2", "G", 2), ("M42_B", "B", 2)):
    with fits.open(d + "/" + name + ".fits") as h:
        hd = h[0].header
        assert hd["BITPIX"] == -32, (name, hd["BITPIX"])
        assert hd["FILTER"] == letter, (name, hd["FILTER"])
        assert hd["STACKCNT"] == count, (name, hd["STACKCNT"])
        assert h[0].data.shape == (240, 320), (name, h[0].data.shape)
with fits.open(d + "/M42.fits") as h:
    hd = h[0].header
    assert hd["BITPIX"] == 16 and hd["NAXIS"] == 3 and hd["NAXIS3"] == 3, repr(hd)
    assert hd["FILTER"] == "LRGB", hd["FILTER"]
    data = h[0].data
    assert data.shape == (3, 240, 320), data.shape
    # The pedestal of 1000 on the background of every plane.
    import numpy as np
    for p in range(3):
        m = float(np.median(data[p]))
        assert 990 <= m <= 1010, (p, m)
print("ok")
)",
                                       {Dir.path().string()});
    EXPECT_EQ(P.exitCode, 0) << P.output;
    for (const char* Name : {"M42_L", "M42_R", "M42_G_2", "M42_B", "M42"}) {
        const auto V =
            zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", Dir.file(std::string(Name) + ".fits")});
        EXPECT_EQ(V.exitCode, 0) << Name << ": " << V.output;
        EXPECT_NE(V.output.find("verification OK"), std::string::npos) << Name << ": " << V.output;
    }
    // A second save replaces nothing: every channel takes a new name.
    ASSERT_TRUE(S.SaveFits(Dir.file("M42b.fits"), Meta));
    ASSERT_TRUE(S.SaveFits(Dir.file("M42b.fits"), Meta));
    for (const char* Name : {"M42b_L", "M42b_L_2", "M42b_B_2"})
        EXPECT_TRUE(std::filesystem::exists(Dir.file(std::string(Name) + ".fits"))) << Name;
}
