/*
 * Checks how system camera formats are described, ordered and chosen, and how raw frame buffers
 * become frames of 16-bit samples. Small hand-written buffers go through SysCamConvertFrame with a
 * region, and the samples or the error text are compared with values worked out by hand. The last
 * test feeds seeded noise to the same conversion and to libswscale and limits the difference
 * between them.
 */
#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libswscale/swscale.h>
}

#include "syscam/uSysCamBase.h"

namespace {

// Stride is in bytes and may include padding. Size is taken before the vector is moved away, as it
// could not be relied on afterwards.
TSysFrameBuf Raw(TSysPixelFamily fam, int32_t w, int32_t h, std::vector<uint8_t> bytes, int32_t stride) {
    TSysFrameBuf b;
    b.Family = fam;
    b.Width = w;
    b.Height = h;
    b.Stride = stride;
    b.Size = int32_t(bytes.size());
    b.Data = std::move(bytes);
    return b;
}

std::vector<uint16_t> Samples(const TQXFrame& f) {
    return std::vector<uint16_t>(f.Data.begin(), f.Data.begin() + ptrdiff_t(f.SampleCount()));
}

// Gives the message of a refused conversion, or an empty string on success. Other exception types
// pass through and fail the test.
std::string ErrorOf(const TSysFrameBuf& b, int32_t l, int32_t t, int32_t r, int32_t bt) {
    TQXFrame f;
    try {
        SysCamConvertFrame(b, false, l, t, r, bt, f);
    } catch (const ESysCamError& e) {
        return e.what();
    }
    return "";
}

TSysCamFormat Fmt(int32_t w, int32_t h, const std::string& cc, double fps) {
    TSysCamFormat f;
    f.Width = w;
    f.Height = h;
    f.FourCC = cc;
    f.Fps = fps;
    return f;
}

} // namespace

TEST(SysCamBase, FormatTextsKeysOrderAndChoice) {
    // The rate is rounded for display, and a rate of 0 is left out of the text.
    EXPECT_EQ(SysCamFormatText(Fmt(1280, 720, "YUY2", 29.97)), "1280 × 720   YUY2   30 fps");
    EXPECT_EQ(SysCamFormatText(Fmt(640, 480, "MJPG", 0)), "640 × 480   MJPG");
    EXPECT_EQ(SysCamFormatKey(Fmt(640, 480, "MJPG", 30)), "640x480 MJPG");
    TSysCamFormats list = {Fmt(640, 480, "YUY2", 30), Fmt(1920, 1080, "MJPG", 30), Fmt(640, 480, "NV12", 30)};
    // Larger frames come first; at equal size the codes sort alphabetically, so NV12 precedes
    // YUY2.
    SysCamSortFormats(list);
    EXPECT_EQ(list[0].FourCC, "MJPG");
    EXPECT_EQ(list[1].FourCC, "NV12");
    EXPECT_EQ(list[2].FourCC, "YUY2");
    EXPECT_EQ(SysCamFindFormat(list, "640X480 yuy2"), 2);
    EXPECT_EQ(SysCamFindFormat(list, "1x1 GREY"), -1);
    EXPECT_EQ(SysCamBestFormat({}), -1);
    // At equal size a clearly higher rate wins, even for a compressed format.
    EXPECT_EQ(SysCamBestFormat({Fmt(1280, 720, "YUY2", 10), Fmt(1280, 720, "MJPG", 30)}), 1);
    // Rates of 30 and 30.2 count as equal, so uncompressed YUY2 is preferred to MJPG. The next
    // line swaps the order to show that list position does not decide.
    EXPECT_EQ(SysCamBestFormat({Fmt(1280, 720, "YUY2", 30), Fmt(1280, 720, "MJPG", 30.2)}), 0);
    EXPECT_EQ(SysCamBestFormat({Fmt(1280, 720, "MJPG", 30), Fmt(1280, 720, "YUY2", 30.2)}), 1);
    // Frame size goes before rate: 1280 x 720 at 5 fps beats 640 x 480 at 60.
    EXPECT_EQ(SysCamBestFormat({Fmt(640, 480, "YUY2", 60), Fmt(1280, 720, "YUY2", 5)}), 1);

    // Codes match regardless of case and surrounding blanks, and several codes can share one
    // family. Unsupported or empty codes give spfUnknown.
    const std::vector<std::pair<std::string, TSysPixelFamily>> families = {
        {" yuy2 ", spfYUY2}, {"BGRA", spfRGB32},  {"XR24", spfRGB32}, {"AR24", spfRGB32},
        {"RGB3", spfRGB24},  {"BGR3", spfBGR24},  {"2vuy", spfUYVY},  {"420f", spfNV12},
        {"Y8  ", spfGrey8},  {"Y16 ", spfGrey16}, {"DMB1", spfMJPG},  {"H264", spfUnknown},
        {"", spfUnknown}};
    for (const auto& [cc, fam] : families)
        EXPECT_EQ(SysCamFourCCFamily(cc), fam) << "'" << cc << "'";
}

TEST(SysCamBase, ConversionOfSinglePixels) {
    TQXFrame f;
    // RGB32 bytes 10, 20, 30, 40: R 30, G 20, B 10; mono (77*30 + 150*20 + 29*10 + 128) div 256.
    const TSysFrameBuf rgb32 = Raw(spfRGB32, 1, 1, {10, 20, 30, 40}, 4);
    SysCamConvertFrame(rgb32, false, 0, 0, 1, 1, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{30, 20, 10}));
    EXPECT_EQ(f.SensorType, 1);
    EXPECT_EQ(f.MaxADU, 255);
    SysCamConvertFrame(rgb32, true, 0, 0, 1, 1, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{22}));
    EXPECT_EQ(f.SensorType, 0);

    // YUY2 pairs: black, white in mono, and the red clamp.
    SysCamConvertFrame(Raw(spfYUY2, 2, 1, {16, 128, 16, 128}, 4), false, 0, 0, 2, 1, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{0, 0, 0, 0, 0, 0}));
    SysCamConvertFrame(Raw(spfYUY2, 2, 1, {16, 128, 235, 128}, 4), true, 0, 0, 2, 1, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{0, 255}));
    // The region starts at the second pixel of a pair, whose chroma bytes lie before the region's
    // left edge. Red comes to about 1.164 x 84 + 1.596 x 127, roughly 300, and is limited to 255.
    SysCamConvertFrame(Raw(spfUYVY, 2, 1, {128, 255, 255, 100}, 4), false, 1, 0, 2, 1, f);
    EXPECT_EQ(f.Data[0], 255); // Y1 = 100 with V 255 clamps red

    // Grey 16 little-endian: one channel with the full range.
    SysCamConvertFrame(Raw(spfGrey16, 2, 1, {0x34, 0x12, 0xFF, 0xFF}, 4), false, 0, 0, 2, 1, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{0x1234, 0xFFFF}));
    EXPECT_EQ(f.MaxADU, 65535);
    EXPECT_EQ(f.Channels, 1);

    // A region: right and bottom exclusive, rows from the region's top.
    SysCamConvertFrame(Raw(spfGrey8, 3, 2, {1, 2, 3, 0, 4, 5, 6, 0}, 4), false, 1, 1, 3, 2, f);
    EXPECT_EQ(Samples(f), (std::vector<uint16_t>{5, 6}));
}

TEST(SysCamBase, ConversionRefusesBadRegionsAndShortBuffers) {
    // Four YUY2 pixels take 8 bytes, so two rows need all 16; the copy below that claims 15 is one
    // byte short.
    const TSysFrameBuf yuy2 = Raw(spfYUY2, 4, 2, std::vector<uint8_t>(16, 128), 8);
    EXPECT_EQ(ErrorOf(yuy2, 0, 0, 4, 2), "");
    EXPECT_EQ(ErrorOf(yuy2, 0, 0, 5, 2), "System camera: invalid frame region");
    EXPECT_EQ(ErrorOf(yuy2, -1, 0, 2, 2), "System camera: invalid frame region");
    EXPECT_EQ(ErrorOf(yuy2, 2, 0, 2, 2), "System camera: invalid frame region");
    TSysFrameBuf shortBuf = yuy2;
    shortBuf.Size = 15;
    EXPECT_EQ(ErrorOf(shortBuf, 0, 0, 4, 2), "System camera: incomplete frame");
    TSysFrameBuf lying = yuy2; // claims more valid bytes than it has
    lying.Size = 32;
    lying.Data.resize(16);
    EXPECT_EQ(ErrorOf(lying, 0, 0, 4, 2), "System camera: incomplete frame");
    // The 64 bytes would be enough in total, so only the row length can cause this refusal.
    TSysFrameBuf narrow = Raw(spfRGB32, 4, 2, std::vector<uint8_t>(64, 0), 8); // stride below 4 x 4
    EXPECT_EQ(ErrorOf(narrow, 0, 0, 4, 2), "System camera: incomplete frame");
    // An odd YUY2 width needs the last pixel's whole pair; an odd NV12 height its chroma row.
    EXPECT_EQ(ErrorOf(Raw(spfYUY2, 3, 1, std::vector<uint8_t>(6, 0), 6), 0, 0, 3, 1),
              "System camera: incomplete frame");
    EXPECT_EQ(ErrorOf(Raw(spfYUY2, 3, 1, std::vector<uint8_t>(8, 0), 8), 0, 0, 3, 1), "");
    // Three luma rows need two chroma rows, since half of 3 rounds up: 5 rows of 2 bytes make 10,
    // and 8 lack the last one.
    EXPECT_EQ(ErrorOf(Raw(spfNV12, 2, 3, std::vector<uint8_t>(8, 0), 2), 0, 0, 2, 3),
              "System camera: incomplete frame");
    EXPECT_EQ(ErrorOf(Raw(spfNV12, 2, 3, std::vector<uint8_t>(10, 0), 2), 0, 0, 2, 3), "");
    // MJPG data is compressed, so the raw conversion has no pixels to read and refuses the family.
    EXPECT_EQ(ErrorOf(Raw(spfMJPG, 2, 2, std::vector<uint8_t>(8, 0), 4), 0, 0, 2, 2),
              "System camera: unsupported pixel format");
}

// The integer BT.601 conversion against libswscale's exact C path (point-sampled chroma) on noise.
TEST(SysCamBase, YuvConversionsAgreeWithLibswscale) {
    const int w = 64, h = 32;
    // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240);
    struct TCase {
        TSysPixelFamily Family;
        AVPixelFormat Av;
    };
    for (const TCase c : {TCase{spfYUY2, AV_PIX_FMT_YUYV422}, TCase{spfUYVY, AV_PIX_FMT_UYVY422},
                          TCase{spfNV12, AV_PIX_FMT_NV12}}) {
        SCOPED_TRACE(int(c.Family));
        // NV12 has one luma byte per pixel in a row, the packed formats two bytes: 64 against 128.
        const int stride = c.Family == spfNV12 ? w : w * 2;
        // For NV12 this includes the chroma rows: 32 + 16 = 48.
        const int rows = SysCamRowCount(c.Family, h);
        std::vector<uint8_t> bytes(size_t(stride) * size_t(rows));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < stride; ++x) {
                // YUY2 keeps luma in even bytes and UYVY in odd ones. Comparing the two conditions
                // covers both: for UYVY at x = 1 both sides are false, so the byte is luma.
                const bool isLuma = c.Family == spfNV12 ? y < h : (c.Family == spfYUY2) == (x % 2 == 0);
                bytes[size_t(y) * stride + x] = uint8_t(isLuma ? luma(rng) : chroma(rng));
            }
        const TSysFrameBuf buf = Raw(c.Family, w, h, bytes, stride);
        TQXFrame ours;
        SysCamConvertFrame(buf, false, 0, 0, w, h, ours);

        SwsContext* sws = sws_getContext(w, h, c.Av, w, h, AV_PIX_FMT_RGB24,
                                         SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT,
                                         nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        std::vector<uint8_t> ref(size_t(w) * h * 3);
        // NV12 chroma follows directly after the w x h = 2048 luma bytes; the packed formats have
        // a single plane.
        const uint8_t* src[4] = {bytes.data(), c.Family == spfNV12 ? bytes.data() + size_t(w) * h : nullptr,
                                 nullptr, nullptr};
        int srcStride[4] = {stride, c.Family == spfNV12 ? stride : 0, 0, 0};
        uint8_t* dst[4] = {ref.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {w * 3, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        sws_freeContext(sws);
        int worst = 0;
        // Both sides store R, G, B per pixel without row padding, so one index runs through all
        // 6144 samples.
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::abs(int(ref[i]) - int(ours.Data[i])));
        // The two calculations round differently, so a difference of up to 2 levels out of 255 is
        // accepted.
        EXPECT_LE(worst, 2);
    }
}
