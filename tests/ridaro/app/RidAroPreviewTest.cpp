/*
 * Checks how raw camera frames become small 8-bit RGB preview pictures, and when the preview
 * thread takes a client's frame or exposes by itself. The picture tests call the conversion
 * functions directly on synthetic frames and compare sizes, channels and bytes. The thread tests
 * share a server rig with the preview: they set its frame fields under the server's lock, drive a
 * test clock or a render latch, and then poll for the published picture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "RidAroPreview.h"
#include "RidAroTestSupport.h"

namespace {

// Builds a mosaic whose red cell sits where both shifted coordinates are even. With offsets 1, 0
// the first red sample is at x = 1, y = 0 with value 1000, and the next at x = 3 with 1050. Where
// both are odd the sample is blue, 100, and the mixed cells are green, 500.
void BayerFrame(TQXFrame& f, int32_t W, int32_t H, int32_t OffsetX, int32_t OffsetY) {
    f.SetSize(W, H, 1);
    f.SensorType = 2;
    f.BayerOffsetX = OffsetX;
    f.BayerOffsetY = OffsetY;
    // Red varies from cell to cell, green and blue are flat: only the red byte may vary.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const int pr = (y + OffsetY) & 1, pc = (x + OffsetX) & 1;
            f.Row(y)[x] = pr == 0 && pc == 0 ? uint16_t(1000 + 50 * (x / 2)) : pr == 1 && pc == 1 ? 100 : 500;
        }
}

// Compares every third byte with the first one of the channel, so an empty picture counts as not
// varying.
bool Varies(const TRidAroRgb& P, int Channel) {
    for (size_t i = size_t(Channel); i < P.size(); i += 3)
        if (P[i] != P[size_t(Channel)]) return true;
    return false;
}

} // namespace

TEST(RidAroPreviewPicture, RobustLevelsOfAConstantFrame) {
    std::vector<uint16_t> flat(1000, 700);
    double black = 0, white = 0;
    RobustLevels(flat.data(), flat.size(), 1, black, white);
    // A constant frame has no spread, yet the levels must stay apart: 699.25 and 720 here.
    EXPECT_DOUBLE_EQ(black, 700 - 0.75);
    EXPECT_DOUBLE_EQ(white, 700 + 20);
    // With no samples the pointer is null and the count 0; the levels are still distinct, 0 and 1.
    RobustLevels(nullptr, 0, 1, black, white);
    EXPECT_EQ(black, 0);
    EXPECT_EQ(white, 1);
    TQXFrame f;
    f.SetSize(8, 4, 1);
    std::fill(f.Data.begin(), f.Data.end(), uint16_t(700));
    int32_t w = 0, h = 0;
    TRidAroRgb rgb;
    BuildPreviewRgb(f, w, h, rgb);
    ASSERT_EQ(rgb.size(), 8u * 4 * 3);
    EXPECT_GT(rgb[0], 0); // a uniform dark grey, neither black nor white
    EXPECT_LT(rgb[0], 128);
    EXPECT_FALSE(Varies(rgb, 0));
}

TEST(RidAroPreviewPicture, BayerCellsFollowTheFramesPhase) {
    for (const auto& [ox, oy] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        TQXFrame f;
        BayerFrame(f, 40, 20, ox, oy);
        int32_t w = 0, h = 0;
        TRidAroRgb rgb;
        BuildPreviewRgb(f, w, h, rgb);
        // Each 2 x 2 cell becomes one pixel, so 40 x 20 samples give 20 x 10 whatever the phase.
        EXPECT_EQ(w, 20);
        EXPECT_EQ(h, 10);
        // A phase read wrongly would carry the red ramp into green or blue, which the two checks
        // below would show.
        EXPECT_TRUE(Varies(rgb, 0)) << ox << oy;
        EXPECT_FALSE(Varies(rgb, 1)) << ox << oy;
        EXPECT_FALSE(Varies(rgb, 2)) << ox << oy;
    }
}

TEST(RidAroPreviewPicture, WideSensorsAreBinnedOrReduced) {
    // Six is the smallest factor that brings 6248 columns to 1200 or fewer (1041); five would
    // leave 1249. A limit of 4 caps it in the next line.
    EXPECT_EQ(PreviewBinning(6248, 8, false), 6);
    EXPECT_EQ(PreviewBinning(6248, 4, false), 4);
    EXPECT_EQ(PreviewBinning(6248, 8, true), 1);
    EXPECT_EQ(PreviewBinning(800, 8, false), 1);
    TQXFrame colour;
    BayerFrame(colour, 6248, 8, 0, 0);
    int32_t w = 0, h = 0;
    TRidAroRgb rgb;
    BuildPreviewRgb(colour, w, h, rgb);
    EXPECT_EQ(w, 3124);
    // Width and height are changed in place: 3124 x 4 is reduced by 3 to 1041 x 1, and the
    // left-over column and row are dropped.
    DownsampleRgb(w, h, rgb);
    EXPECT_EQ(w, 1041);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(rgb.size(), 1041u * 3);

    // Two rows reduced by 3 leave none: the picture stays as it was.
    int32_t bw = 2402, bh = 2;
    TRidAroRgb flat(size_t(bw) * bh * 3, 7);
    DownsampleRgb(bw, bh, flat);
    EXPECT_EQ(bw, 2402);
    EXPECT_EQ(bh, 2);
    // Block means of the same channel: 2 x 2 blocks of 10, 20, 10, 20 in red give 15.
    int32_t sw = 2400, sh = 2;
    TRidAroRgb block(size_t(sw) * sh * 3, 0);
    for (int32_t y = 0; y < sh; ++y)
        for (int32_t x = 0; x < sw; ++x)
            block[(size_t(y) * sw + x) * 3] = uint8_t(x % 2 ? 10 : 20);
    DownsampleRgb(sw, sh, block);
    EXPECT_EQ(sw, 1200);
    EXPECT_EQ(sh, 1);
    EXPECT_EQ(block[0], 15);
    EXPECT_EQ(block[1], 0);
}

// The picture the preview publishes is the same, byte for byte, whether a grey frame is shrunk
// straight from its samples or built full size first; narrow, colour and Bayer frames take the
// two steps.
TEST(RidAroPreviewPicture, OneStepEqualsBuildingAndShrinking) {
    // The fixed seed repeats the same samples on each run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(0, 65535);
    struct Case {
        int32_t W, H, Channels;
        bool Bayer;
        int32_t PhaseX = 0, PhaseY = 0; // the pattern's offset on a Bayer frame
    };
    // The sizes leave remainders: 2503 x 37 reduced by 3 gives 834 x 12 with a column and a row
    // over. The Bayer frames are halved first, 4804 to 2402, and then reduced by 3 to 800.
    for (const Case c : {Case{2503, 37, 1, false}, Case{1100, 9, 1, false}, Case{2410, 12, 3, false},
                         Case{4804, 10, 1, true, 1, 0}, Case{4804, 10, 1, true, 0, 0},
                         Case{4806, 12, 1, true, 0, 1}, Case{4806, 12, 1, true, 1, 1}}) {
        TQXFrame f;
        if (c.Bayer) {
            BayerFrame(f, c.W, c.H, c.PhaseX, c.PhaseY);
        } else {
            f.Width = c.W;
            f.Height = c.H;
            f.Channels = c.Channels;
            f.Data.resize(size_t(c.W) * c.H * c.Channels);
        }
        // Overwrites the ramp from BayerFrame too; only its size, sensor type and phase remain.
        // Samples lie in 0 to 2999, with about one in 97 raised by 50000, which still fits 16
        // bits.
        for (uint16_t& v : f.Data)
            v = uint16_t(u(rng) % 3000 + (u(rng) % 97 == 0 ? 50000 : 0));
        int32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        TRidAroRgb two, one;
        BuildPreviewRgb(f, w1, h1, two);
        DownsampleRgb(w1, h1, two, 1200);
        BuildPreviewPicture(f, 1200, w2, h2, one);
        EXPECT_EQ(w1, w2) << c.W;
        EXPECT_EQ(h1, h2) << c.W;
        EXPECT_EQ(one, two) << c.W << " x " << c.H;
    }
}

TEST(RidAroPreviewThread, TakesClientFramesAndExposesOnlyWhenEnabledAndLeftAlone) {
    ridtest::TServerRig rig(true);
    // Declared after the rig, so it is destroyed before the server it refers to.
    TRidAroPreview preview(*rig.Server, false);
    preview.ExposureS.store(0.01);
    int32_t serial = 0, w = 0, h = 0;
    TRidAroRgb picture;
    bool client = false;
    // Each round moves the test clock by 50 ms but sleeps only 20 ms, so a wait of 400 covers 1000
    // ms of server time. The serial is kept between calls, and the later negative check relies on
    // a picture already taken not being handed out again.
    const auto waitPicture = [&](int Ms) {
        for (int t = 0; t < Ms; t += 20) {
            rig.Clock->Advance(50);
            if (preview.TakePicture(serial, w, h, picture, client)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_FALSE(waitPicture(600)) << "disabled and no client: nothing";

    auto served = std::make_shared<TQXFrame>();
    served->SetSize(64, 48, 1);
    {
        // The braces release the lock before the wait below, with frame, number and tick all set
        // in one hold.
        TRidAroLockHold hold(*rig.Server, false);
        rig.Server->DisplayFrame = served;
        rig.Server->DisplayFrameNumber = 1;
        rig.Server->DisplayFrameTick = rig.Server->NowTick();
    }
    ASSERT_TRUE(waitPicture(20000));
    EXPECT_TRUE(client);
    EXPECT_EQ(w, 64);

    preview.Enabled.store(true);
    {
        TRidAroLockHold hold(*rig.Server, false);
        rig.Server->DisplayFrameTick = rig.Server->NowTick();
    }
    const int32_t before = rig.Control->Renders.load();
    EXPECT_FALSE(waitPicture(400)) << "a client's frame holds the preview back";
    EXPECT_EQ(rig.Control->Renders.load(), before);
    // Ages the client's frame by 16 s at once, after which the preview may expose for itself.
    rig.Clock->Advance(16000);
    ASSERT_TRUE(waitPicture(20000));
    EXPECT_FALSE(client);
    EXPECT_GT(rig.Control->Renders.load(), before);
    EXPECT_EQ(preview.ErrorText(), "");
}

// The preview's own exposures render on its own camera: the served camera stays idle meanwhile,
// so a client's camera request is answered while a preview render runs.
TEST(RidAroPreviewThread, OwnExposuresNeverMakeTheServedCameraBusy) {
    ridtest::TServerRig rig;
    ASSERT_TRUE(rig.Start());
    const uint16_t port = rig.Port();
    // Set before the preview exists, since its first render could otherwise run past the latch.
    rig.Control->HoldRender = true;
    TRidAroPreview preview(*rig.Server, true);
    preview.ExposureS.store(0.01);
    ASSERT_TRUE(rig.Control->RenderEntered.WaitFor(30000));
    EXPECT_FALSE(rig.Server->CameraBusy.load());
    auto reply = std::async(std::launch::async,
                            [port] { return ridtest::HttpGet(port, "/api/v1/camera/0/connected"); });
    // The result is kept and checked after the release: an early return here would leave the
    // render held, and the destructor of the future waits for its request.
    const bool answered = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    rig.Control->Release.Set();
    EXPECT_TRUE(answered) << "the camera request waited for the preview's render";
    EXPECT_EQ(reply.get().Status, 200);
}
