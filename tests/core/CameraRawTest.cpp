/*
 * Checks how camera raw files become samples, once without a usable LibRaw and once with the real
 * library. ResetLibRawForTests holds process-wide state: it sets the list of library paths to try,
 * so a test calls it before its first read, and the one that passes its own paths ends with an
 * empty list. The interop tests write a DNG from known samples, read it with ReadCameraRaw, then
 * load the same file through LoadImageFile to see what reaches a TQXFrame. A 2 x 2 mosaic must
 * arrive unchanged, while linear data arrives as three planes.
 */
#include <gtest/gtest.h>

#include "DngWriter.h"
#include "TestSupport.h"
#include "uFitsReader.h"
#include "uXisfRaw.h"

TEST(CameraRaw, RawExtensions) {
    EXPECT_TRUE(IsRawFile("IMG_0001.CR2"));
    EXPECT_TRUE(IsRawFile("dir.x/x.Nef"));
    EXPECT_FALSE(IsRawFile("a.tif"));
    EXPECT_FALSE(IsRawFile("a.xisf"));
    EXPECT_FALSE(IsRawFile("cr2"));
}

TEST(CameraRaw, MissingLibraryOrEntryPoint) {
    zorvtest::TempDir dir;
    ResetLibRawForTests({dir.file("dll/libraw.so"), dir.file("libraw.so")});
    TZorvCameraRaw raw;
    std::string err;
    const std::string text =
        "LibRaw not found (" + dir.file("dll/libraw.so") + ", " + dir.file("libraw.so") + ")";
    // x.cr2 is never created, so the expected text also shows that the missing library is reported
    // before the missing file.
    EXPECT_FALSE(ReadCameraRaw(dir.file("x.cr2"), raw, err));
    EXPECT_EQ(err, text);
    // The search is not repeated: a library appearing later is not picked up.
    zorvtest::WriteFileBytes(dir.file("libraw.so"), "not a library");
    EXPECT_FALSE(ReadCameraRaw(dir.file("x.cr2"), raw, err));
    EXPECT_EQ(err, text);

    // A library without libraw_set_user_mul.
    std::string src;
    // Empty functions are enough, because the load has to fail on a name lookup before one of them
    // could be called with real arguments.
    for (const char* n :
         {"libraw_init", "libraw_open_buffer", "libraw_unpack", "libraw_raw2image", "libraw_dcraw_process",
          "libraw_get_iwidth", "libraw_get_iheight", "libraw_get_color_maximum", "libraw_close",
          "libraw_dcraw_make_mem_image", "libraw_dcraw_clear_mem", "libraw_strerror", "libraw_get_iparams",
          "libraw_get_imgother", "libraw_set_output_bps", "libraw_set_no_auto_bright",
          "libraw_set_output_color", "libraw_set_gamma", "libraw_version"})
        src += std::string("void ") + n + "(void) {}\n";
    zorvtest::WriteFileBytes(dir.file("fake.c"), src);
    const auto cc = zorvtest::RunProgram(
        {"/usr/bin/cc", "-shared", "-fPIC", "-o", dir.file("fake.so"), dir.file("fake.c")});
    ASSERT_EQ(cc.exitCode, 0) << cc.output;
    ResetLibRawForTests({dir.file("fake.so")});
    // The second pass checks that a failed load keeps giving the same reason.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ReadCameraRaw(dir.file("x.cr2"), raw, err));
        EXPECT_EQ(err, "LibRaw without libraw_set_user_mul");
    }
    ResetLibRawForTests({});
}

// Debian's LibRaw decodes a DNG that libtiff wrote to the mosaic we put in.
TEST(CameraRawInterop, LibRawDecodesOurDng) {
    ResetLibRawForTests({});
    ASSERT_TRUE(LoadLibRaw()) << LibRawError();
    zorvtest::TempDir dir;
    const int w = 32, h = 24; // LibRaw refuses images below 22 pixels a side
    std::vector<uint16_t> s(size_t(w) * h);
    // Values stay at or below 3999, inside 12 bits, and neighbours mostly differ by 97, so a
    // shifted row or column shows up.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = uint16_t((i * 97 + 11) % 4000);
    ASSERT_TRUE(zorvtest::WriteDng(dir.file("m.dng"), w, h, s));
    TZorvCameraRaw raw;
    std::string err;
    ASSERT_TRUE(ReadCameraRaw(dir.file("m.dng"), raw, err)) << err;
    EXPECT_TRUE(raw.IsMosaic);
    EXPECT_EQ(raw.CfaPattern, "RGGB");
    EXPECT_EQ(raw.Camera, "Zorv Test Sensor");
    EXPECT_TRUE(std::isnan(raw.Exposure));
    ASSERT_EQ(raw.Width, w);
    ASSERT_EQ(raw.Height, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(raw.Mosaic[size_t(y)][size_t(x)], s[size_t(y * w + x)]) << x << "," << y;
    TQXFrame f;
    LoadImageFile(dir.file("m.dng"), f);
    EXPECT_EQ(f.SensorType, 2);
    EXPECT_STREQ(f.BayerPatternName(), "RGGB");
    // The white level is the 12-bit limit, not the largest sample present.
    EXPECT_EQ(f.MaxADU, 4095);
    EXPECT_EQ(f.Data[5], s[5]);
    zorvtest::WriteFileBytes(dir.file("e.nef"), "");
    EXPECT_FALSE(ReadCameraRaw(dir.file("e.nef"), raw, err));
    EXPECT_EQ(err, "empty file");
    zorvtest::WriteFileBytes(dir.file("junk.cr2"), std::string(1000, 'x'));
    // Only the prefix is compared, since the rest of the text comes from the library.
    EXPECT_FALSE(ReadCameraRaw(dir.file("junk.cr2"), raw, err));
    EXPECT_EQ(err.substr(0, 8), "LibRaw: ");
}

// A sensor without a 2 x 2 mosaic goes through LibRaw's processing: linear, no white balance.
TEST(CameraRawInterop, LinearDngGivesRgbPlanes) {
    ResetLibRawForTests({});
    zorvtest::TempDir dir;
    const int w = 32, h = 24;
    std::vector<uint16_t> s(size_t(w) * h * 3);
    // Each channel has its own range: pixel 5 is 1500, 11500, 21500, so swapped planes cannot
    // pass.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = uint16_t(1000 + (i % 3) * 10000 + (i / 3) % 50 * 100);
    ASSERT_TRUE(zorvtest::WriteDng(dir.file("l.dng"), w, h, s, true));
    TZorvCameraRaw raw;
    std::string err;
    ASSERT_TRUE(ReadCameraRaw(dir.file("l.dng"), raw, err)) << err;
    EXPECT_FALSE(raw.IsMosaic);
    EXPECT_EQ(raw.ColorMax, 65535);
    ASSERT_EQ(raw.Width, w);
    ASSERT_EQ(raw.Height, h);
    // First pixel, row 7 column 5, and last pixel; 2 counts are allowed for rounding in the
    // processing.
    for (size_t p : {size_t(0), size_t(7 * w + 5), size_t(w * h - 1)}) {
        EXPECT_NEAR(raw.Red[p / size_t(w)][p % size_t(w)], s[p * 3], 2) << p;
        EXPECT_NEAR(raw.Green[p / size_t(w)][p % size_t(w)], s[p * 3 + 1], 2) << p;
        EXPECT_NEAR(raw.Blue[p / size_t(w)][p % size_t(w)], s[p * 3 + 2], 2) << p;
    }
    TQXFrame f;
    LoadImageFile(dir.file("l.dng"), f);
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SensorType, 1);
}
