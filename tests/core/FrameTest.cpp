/*
 * Checks TQXFrame, the image buffer with its metadata, apart from file access. Width, Height and
 * Channels give the logical size, while Data may be longer because it is kept when a frame
 * shrinks; code that walks samples must therefore go by the logical size. The other tests cover
 * the white level, the Bayer pattern, and how Swap and Assign treat samples and metadata.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uFrame.h"

TEST(Frame, NewFrameHasDefaults) {
    TQXFrame f;
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.MaxADU, 65535);
    EXPECT_EQ(f.BinX, 1);
    EXPECT_EQ(f.BinY, 1);
    EXPECT_TRUE(std::isnan(f.Temperature));
    EXPECT_EQ(f.Width, 0);
    EXPECT_EQ(f.ByteSize(), 0);
    EXPECT_TRUE(f.Data.empty());
    EXPECT_TRUE(f.ExtraCards.empty());
}

TEST(Frame, SizeLimitsRaiseAndLeaveFrameUnchanged) {
    TQXFrame f;
    // A valid size first: 10 * 20 * 3 = 600 samples, which must survive each refused call.
    f.SetSize(10, 20, 3);
    struct Case { int w, h, c; const char* msg; };
    // The first case asks for a billion samples, twice the largest accepted frame. The last one
    // shows that a zero size is refused with three channels, although 0 x 0 x 1 is the way to
    // clear a frame.
    const Case bad[] = {{20000, 25000, 2, "frame size 20000 x 25000 x 2 not supported"},
                        {0, 100, 1, "frame size 0 x 100 x 1 not supported"},
                        {100, -1, 1, "frame size 100 x -1 x 1 not supported"},
                        {100, 100, 0, "frame size 100 x 100 x 0 not supported"},
                        {0, 0, 3, "frame size 0 x 0 x 3 not supported"}};
    for (const auto& c : bad) {
        try {
            f.SetSize(c.w, c.h, c.c);
            ADD_FAILURE() << "no exception for " << c.msg;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
        EXPECT_EQ(f.Width, 10);
        EXPECT_EQ(f.Height, 20);
        EXPECT_EQ(f.Channels, 3);
        EXPECT_EQ(f.Data.size(), 600u);
    }
}

TEST(Frame, LargestFrameIsAccepted) {
    TQXFrame f;
    EXPECT_NO_THROW(f.SetSize(20000, 25000, 1));
    // Exactly 500 million samples, which is a gigabyte of buffer at two bytes each.
    EXPECT_EQ(f.SampleCount(), 500000000);
}

TEST(Frame, BufferOnlyGrowsAndKeepsSamples) {
    TQXFrame f;
    f.SetSize(200, 200, 3);
    f.Data[5] = 1234;
    f.SetSize(100, 100, 1);
    EXPECT_EQ(f.Width, 100);
    EXPECT_EQ(f.ByteSize(), 20000);
    // Still 200 * 200 * 3 samples, although the image now uses 10000 of them, or 20000 bytes.
    EXPECT_EQ(f.Data.size(), 120000u);
    EXPECT_EQ(f.Data[5], 1234);
    f.SetSize(0, 0, 1); // clearing keeps the buffer
    EXPECT_EQ(f.Width, 0);
    EXPECT_EQ(f.Height, 0);
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.Data.size(), 120000u);
}

TEST(Frame, FixMaxADU) {
    TQXFrame f;
    f.SetSize(4, 4, 1);
    // Passed by reference: the call corrects it when a sample exceeds it and returns whether it
    // did.
    int32_t declared = 4095;
    EXPECT_FALSE(f.FixMaxADU(declared));
    EXPECT_EQ(declared, 4095);
    EXPECT_EQ(f.MaxADU, 4095);

    // The last sample of the 4 x 4 image, one above the declared level, so the scan has to reach
    // the end.
    f.Data[15] = 4096;
    declared = 4095;
    EXPECT_TRUE(f.FixMaxADU(declared));
    EXPECT_EQ(declared, 65535);
    EXPECT_EQ(f.MaxADU, 65535);

    // Samples beyond the logical size are not looked at.
    f.SetSize(2, 2, 1);
    declared = 4095;
    EXPECT_FALSE(f.FixMaxADU(declared));

    // No 16-bit sample can exceed this level, so nothing is corrected.
    declared = 65535;
    EXPECT_FALSE(f.FixMaxADU(declared));
    EXPECT_EQ(f.MaxADU, 65535);
}

TEST(Frame, BayerPatternFollowsOffsetsAndOrigin) {
    struct Case { int startX, startY, offX, offY; const char* name; };
    // Only the parity of origin plus offset matters. In the last case x is 3 + 0 and y is 2 + 1,
    // both odd, which gives BGGR; in the one before, 1 + 1 is even and the pattern is RGGB again.
    const Case cases[] = {{0, 0, 0, 0, "RGGB"}, {1, 0, 0, 0, "GRBG"}, {0, 1, 0, 0, "GBRG"},
                          {1, 1, 0, 0, "BGGR"}, {1, 0, 1, 0, "RGGB"}, {3, 2, 0, 1, "BGGR"}};
    for (const auto& c : cases) {
        TQXFrame f;
        f.SensorType = 2;
        f.StartX = c.startX;
        f.StartY = c.startY;
        f.BayerOffsetX = c.offX;
        f.BayerOffsetY = c.offY;
        EXPECT_STREQ(f.BayerPatternName(), c.name) << c.startX << "," << c.startY;
    }
    TQXFrame rgb;
    rgb.SensorType = 2;
    rgb.SetSize(2, 2, 3);
    EXPECT_FALSE(rgb.IsBayer());
    TQXFrame odd;
    odd.StartX = 1;
    // Colours are 0 red, 1 green, 2 blue. Starting at column 1 makes the first row green, red and
    // the second begin with blue.
    EXPECT_EQ(BayerColorAt(odd, 0, 0), 1);
    EXPECT_EQ(BayerColorAt(odd, 1, 0), 0);
    EXPECT_EQ(BayerColorAt(odd, 0, 1), 2);
}

TEST(Frame, SwapMovesBuffersAndSharesOthersMetadata) {
    TQXFrame a, b;
    a.SetSize(3, 2, 1);
    a.Data[0] = 11;
    a.Gain = 5;
    b.SetSize(4, 4, 3);
    b.Data[0] = 22;
    b.Gain = 7;
    b.ExtraCards = std::string(80, 'X');
    const uint16_t* aBuf = a.Data.data();
    const uint16_t* bBuf = b.Data.data();
    a.Swap(b);
    // Equal addresses prove that the buffers changed owners without copying samples.
    EXPECT_EQ(a.Data.data(), bBuf);
    EXPECT_EQ(b.Data.data(), aBuf);
    EXPECT_EQ(a.Width, 4);
    EXPECT_EQ(a.Channels, 3);
    EXPECT_EQ(a.Data[0], 22);
    EXPECT_EQ(a.Gain, 7);
    EXPECT_EQ(a.ExtraCards, b.ExtraCards);
    EXPECT_EQ(b.Width, 3);
    EXPECT_EQ(b.Height, 2);
    EXPECT_EQ(b.Data[0], 11);
    // Size and samples are exchanged, but the metadata is not: both frames end with b's gain, and
    // a's 5 is lost.
    EXPECT_EQ(b.Gain, 7);
}

TEST(Frame, AssignCopiesSamplesAndCards) {
    TQXFrame src, dst;
    src.SetSize(5, 3, 3);
    for (size_t i = 0; i < 45; ++i) src.Data[i] = uint16_t(i * 3);
    src.ExtraCards = std::string(80, 'C');
    src.Temperature = -10.5;
    src.FrameNo = 42;
    dst.Assign(src);
    EXPECT_EQ(dst.Width, 5);
    EXPECT_EQ(dst.Height, 3);
    EXPECT_EQ(dst.Channels, 3);
    // Compares the 45 logical samples only, since a buffer may be longer than its image.
    EXPECT_TRUE(std::equal(src.Data.begin(), src.Data.begin() + 45, dst.Data.begin()));
    EXPECT_EQ(dst.ExtraCards, src.ExtraCards);
    EXPECT_EQ(dst.Temperature, -10.5);
    EXPECT_EQ(dst.FrameNo, 42);
}

TEST(Frame, SensorTypeNames) {
    EXPECT_EQ(TQXFrame::SensorTypeName(0), "Mono");
    EXPECT_EQ(TQXFrame::SensorTypeName(1), "Color (RGB)");
    EXPECT_EQ(TQXFrame::SensorTypeName(2), "RGGB (Bayer)");
    EXPECT_EQ(TQXFrame::SensorTypeName(5), "LRGB");
}
