// The LRGB composite against numpy: the script below computes it from the same channel frames,
// written from the composite's rules (background by histogram, pixel flux ratio, luminance
// transfer, pedestal, rounding halves to even, clamps) without looking at the C++.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "stack/uColorCompose.h"

using namespace ColorCompose;

namespace {

// Runs ComposeLRGB and a numpy script on the same channel frames and demands identical samples.
// For each case MakeChannel paints the channels, WriteRaw stores them, and a JSON file passes
// their paths, sizes and options to the script, whose output file is then compared with the C++
// result. Blobs and noise are shaped so that both sides take the pixel ratio, not the star ratio.
// The tests after that fix single pixels, medians and a background by hand, with values that can
// be worked out on paper. A rule changed in the composite has to be changed in the script too.
const char* kOracle = R"PY(
import json, math, sys
import numpy as np

SAT = 62258.25

def background(a):
    k = max(1, a.size // 500000)
    s = a.ravel()[::k].astype(np.int64)
    n = s.size
    cum = np.cumsum(np.bincount(s, minlength=65536))
    idx = np.nonzero(cum > n // 2)[0]
    bg = int(idx[0]) if idx.size else 0
    dcum = np.cumsum(np.bincount(np.abs(s - bg), minlength=65536))
    j = np.nonzero(dcum > n // 2)[0]
    noise = max(1.0, 1.4826 * int(j[0])) if j.size else 1.0
    return float(bg), noise

def pixel_ratio(a, b, bga, na, bgb):
    a = a.astype(np.float64); b = b.astype(np.float64)
    m = (a > bga + 10 * na) & (a < SAT) & (b < SAT)
    n = int(m.sum())
    sa = float((a[m] - bga).sum()); sb = float((b[m] - bgb).sum())
    if n >= 30 and sb > 0:
        return True, min(max(sa / sb, 0.05), 20.0)
    return False, 1.0

case = json.load(open(sys.argv[1]))
chans = []
for c in case["channels"]:
    if c is None:
        chans.append(None); continue
    a = np.fromfile(c["path"], dtype="<u2").reshape(c["h"], c["w"], c["c"])
    chans.append(a)
size = next(a for a in chans if a is not None and a.shape[1] > 0)
H, W = size.shape[0], size.shape[1]
present = [a is not None and a.shape == (H, W, 1) for a in chans]
ch = [a[:, :, 0] if p else None for a, p in zip(chans, present)]
bg = [0.0] * 4; noise = [0.0] * 4
for i in range(4):
    if present[i]:
        bg[i], noise[i] = background(ch[i])
L, R, G, B = 0, 1, 2, 3
has_color = present[R] or present[G] or present[B]
ref = G if present[G] else R if present[R] else B if present[B] else L
factor = [1.0] * 4
def ratio(x, y):
    return pixel_ratio(ch[x], ch[y], bg[x], noise[x], bg[y])
if case["autoBalance"] and has_color:
    for c in (G, R, B):
        if present[c] and c != ref:
            ok, r = ratio(ref, c)
            if ok: factor[c] = r
factor[R] *= case["factorR"]; factor[B] *= case["factorB"]
lum = 1.0; cnoise = 1.0
if present[L] and has_color:
    s = 0.0; nc = 0
    for c in (R, G, B):
        if present[c]:
            v = noise[c] * factor[c]; s += v * v; nc += 1
    cnoise = math.sqrt(s) / 3
    ok, r = ratio(L, ref)
    if ok: lum = min(max((nc / 3.0) / r / factor[ref], 0.01), 100.0)
zero = np.zeros((H, W))
rgb = [(ch[c] - bg[c]) * factor[c] if present[c] else zero.copy() for c in (R, G, B)]
if present[L]:
    l = (ch[L] - bg[L]) * lum
    if has_color:
        m = (rgb[0] + rgb[1] + rgb[2]) / 3
        d = np.maximum(m, 3 * cnoise)
        s = np.clip(l / d, -20, 20)
        rgb = [v * s for v in rgb]
    else:
        rgb = [l, l, l]
out = np.stack([np.clip(np.rint(v + 1000), 0, 65535) for v in rgb], axis=2).astype("<u2")
out.tofile(case["out"])
print(json.dumps({"bg": bg, "factor": factor, "lum": lum}))
)PY";

// A Gaussian spot added on top of the channel's level. Amp is its height at the centre: with 4000,
// about 2426 remain at a distance of one Sigma.
struct TBlob {
    double X, Y, Sigma;
    // Indexed L, R, G, B like the channel arrays; 0 leaves the spot out of that channel.
    double Amp[kColorChannels];
};

// A smooth frame: a level, broad blobs (one maximum each, so the star finder sees at most a few)
// and integer noise only where no blob reaches, plus a bright and a dark pixel for the clamps.
void MakeChannel(TQXFrame& F, int32_t W, int32_t H, int32_t C, double Level, const std::vector<TBlob>& Blobs,
                 int32_t Noise, uint32_t Seed) {
    F.SetSize(W, H, 1);
    // A fixed seed gives the same noise in each run, so a mismatch can be reproduced.
    std::mt19937 Rng(Seed);
    std::uniform_int_distribution<int32_t> N(-Noise, Noise);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            double v = Level, Sum = 0;
            for (const TBlob& B : Blobs) {
                const double d2 = (x - B.X) * (x - B.X) + (y - B.Y) * (y - B.Y);
                Sum += B.Amp[C] * std::exp(-d2 / (2 * B.Sigma * B.Sigma));
            }
            v += Sum;
            // The noise stops where the spots add half a unit or more, since noise on their slopes
            // would create extra maxima that could pass for stars.
            if (Sum < 0.5) v += N(Rng);
            // The clamp comes before the narrowing, which would otherwise wrap: 65540 would turn
            // into 4.
            F.Data[size_t(y) * size_t(W) + size_t(x)] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
        }
    // Set last, so that neither noise nor spots alter the two marks. In red, with a background
    // near 500, 65535 - 500 + 1000 passes the upper limit; in L alone, 0 - 1200 + 1000 falls below
    // zero. The frame must be at least 7 wide and 4 high.
    F.Data[size_t(3) * size_t(W) + 3] = 65535;
    F.Data[size_t(3) * size_t(W) + 6] = 0;
}

// Writes the samples as they lie in memory, row by row and two bytes each. The script reads them
// as little-endian, so the machine has to be little-endian as well.
void WriteRaw(const std::string& Path, const TQXFrame& F) {
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(F.Data.data()), std::streamsize(F.SampleCount() * 2));
}

// One composite to check. Both channel indices are -1 when unused; the channel they name is still
// passed in, but does not fit the others and must be treated as absent.
struct TCase {
    const char* Name;
    int32_t W, H;
    bool Present[kColorChannels]; // L, R, G, B
    TColorStackOptions Options;
    int32_t OddChannel = -1;    // this channel gets another size
    int32_t ColourChannel = -1; // this channel is a three-channel frame
};

} // namespace

TEST(ColorComposeOracleInterop, EqualsNumpyOnEveryCase) {
    ZORV_REQUIRE_PYTHON("numpy");
    zorvtest::TempDir Dir;
    const std::string Script = Dir.file("oracle.py");
    zorvtest::WriteFileBytes(Script, kOracle);
    // Positions are meant for a 200 x 150 frame and are scaled for larger ones.
    const std::vector<TBlob> Blobs = {
        {60, 50, 9, {9000, 2500, 4000, 6000}},
        {140, 90, 14, {12000, 7000, 5000, 3000}},
        {100, 120, 6, {20000, 0, 0, 0}}, // in L alone: the colour scale runs into its bounds
    };
    // The first case has 1,080,000 pixels, so the script's background takes every second one
    // (1080000 / 500000 = 2); the smaller cases use all 30,000.
    const TCase Cases[] = {
        {"rgb, pedestal and clamps, sampled background", 1200, 900, {false, true, true, true}, {false, 1, 1}},
        {"rgb with red and blue factors", 200, 150, {false, true, true, true}, {false, 1.5, 0.5}},
        {"l only is grey", 200, 150, {true, false, false, false}, {false, 1, 1}},
        {"lrgb with luminance transfer", 200, 150, {true, true, true, true}, {false, 1, 1}},
        {"lrgb balanced by pixels", 200, 150, {true, true, true, true}, {true, 1.2, 0.9}},
        {"g of another size makes r the reference", 200, 150, {true, true, true, true}, {true, 1, 1}, ccG},
        {"g missing", 200, 150, {true, true, false, true}, {true, 1, 1}},
        {"b a colour frame", 200, 150, {false, true, true, true}, {true, 1, 1}, -1, ccB},
    };
    // Four different levels, so that a background taken from the wrong channel shows up in the
    // result.
    const double Levels[kColorChannels] = {1200, 500, 800, 650};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TQXFrame Frames[kColorChannels];
        const TQXFrame* In[kColorChannels] = {};
        std::string Json = "{\"channels\": [";
        for (int32_t c = 0; c < kColorChannels; ++c) {
            if (c > 0) Json += ", ";
            // An absent channel stays a null pointer in In and becomes null in the JSON, so both
            // sides see the same gap.
            if (!C.Present[c]) {
                Json += "null";
                continue;
            }
            // The size comes from the first channel that has a width. With L at 200 and G at 190,
            // G drops out and R becomes the reference.
            const int32_t W = c == C.OddChannel ? C.W - 10 : C.W;
            std::vector<TBlob> B = Blobs;
            for (TBlob& b : B) {
                // Only the centres move with the frame size: 60 becomes 360 at a width of 1200,
                // while Sigma stays the same.
                b.X *= C.W / 200.0;
                b.Y *= C.H / 150.0;
            }
            MakeChannel(Frames[c], W, C.H, c, Levels[c], B, 6, uint32_t(100 + c));
            if (c == C.ColourChannel) {
                // The copy keeps the samples, because the frame they came from is resized and
                // refilled as three interleaved channels.
                TQXFrame Mono;
                Mono.Assign(Frames[c]);
                Frames[c].SetSize(W, C.H, 3);
                for (int64_t i = 0; i < int64_t(W) * C.H; ++i)
                    for (int32_t k = 0; k < 3; ++k)
                        Frames[c].Data[size_t(i * 3 + k)] = Mono.Data[size_t(i)];
            }
            In[c] = &Frames[c];
            const std::string Path = Dir.file("ch" + std::to_string(c) + ".raw");
            WriteRaw(Path, Frames[c]);
            Json += "{\"path\": \"" + Path + "\", \"w\": " + std::to_string(W) +
                    ", \"h\": " + std::to_string(C.H) + ", \"c\": " + std::to_string(Frames[c].Channels) +
                    "}";
        }
        const std::string Out = Dir.file("out.raw");
        // std::to_string writes six decimals, which is enough for factors such as 1.2 or 0.9; one
        // with more digits would reach the script rounded and break the exact comparison.
        Json += "], \"autoBalance\": " + std::string(C.Options.AutoBalance ? "true" : "false") +
                ", \"factorR\": " + std::to_string(C.Options.FactorR) +
                ", \"factorB\": " + std::to_string(C.Options.FactorB) + ", \"out\": \"" + Out + "\"}";
        zorvtest::WriteFileBytes(Dir.file("case.json"), Json);

        TQXFrame Result;
        TComposeInfo Info;
        ASSERT_TRUE(ComposeLRGB(In, C.Options, Result, &Info));
        // The script balances by pixels only: the star path must not have had five stars.
        ASSERT_LT(Info.Stars, 5);
        // The cases reach the ratios: the luminance and balance factors are measured, not 1.
        if (C.Present[ccL] && C.Present[ccR]) {
            EXPECT_NE(Info.Factor[ccL], 1.0);
        }
        // The colour frame case is left out because its B counts as absent and keeps a factor of
        // 1. Dividing by the user's factor leaves the measured part alone.
        if (C.Options.AutoBalance && C.ColourChannel < 0) {
            EXPECT_NE(Info.Factor[ccB] / C.Options.FactorB, 1.0);
        }
        const auto P = zorvtest::RunProgram({zorvtest::kDebianPython, Script, Dir.file("case.json")});
        // All cases share one output name, so a failed script must stop the test here, or the
        // result of the previous case would be compared.
        ASSERT_EQ(P.exitCode, 0) << P.output;
        const std::string Expected = zorvtest::ReadFileBytes(Out);
        ASSERT_EQ(Result.Channels, 3);
        // Checks the byte count before the samples are indexed; a shorter file would be read past
        // its end.
        ASSERT_EQ(int64_t(Expected.size()), Result.SampleCount() * 2);
        const uint16_t* E = reinterpret_cast<const uint16_t*>(Expected.data());
        int64_t Diff = 0, First = -1;
        for (int64_t i = 0; i < Result.SampleCount(); ++i)
            if (Result.Data[size_t(i)] != E[i]) {
                if (First < 0) First = i;
                ++Diff;
            }
        // No tolerance: rounding has to agree as well. The first differing sample names its place,
        // for example 7 is pixel 2, green (7 = 2 x 3 + 1).
        EXPECT_EQ(Diff, 0) << "first at sample " << First << ": ours "
                           << (First >= 0 ? Result.Data[size_t(First)] : 0) << ", numpy "
                           << (First >= 0 ? E[First] : 0) << "; " << P.output;
    }
}

// The rules the oracle cannot show by equality alone, on one hand-made pixel each.
TEST(ColorCompose, PedestalRoundingAndBounds) {
    // R, G, B flat at 100 with a few pixels off the level: background 100, noise 1.
    auto Flat = [](TQXFrame& F, const std::vector<std::pair<int32_t, uint16_t>>& Px) {
        // 40 x 30 gives the 1200 samples filled below. The few odd pixels cannot move the median,
        // so the background stays 100; the deviation is 0, which the lower bound of the noise
        // raises to 1.
        F.SetSize(40, 30, 1);
        std::fill(F.Data.begin(), F.Data.begin() + 1200, uint16_t(100));
        for (auto [i, v] : Px)
            F.Data[size_t(i)] = v;
    };
    TQXFrame R, G, B, L;
    Flat(R, {{0, 101}, {1, 65535}, {2, 0}, {3, 103}});
    Flat(G, {{0, 100}});
    Flat(B, {{0, 100}});
    const TQXFrame* In[kColorChannels] = {nullptr, &R, &G, &B};
    TQXFrame Out;
    TComposeInfo Info;
    ASSERT_TRUE(ComposeLRGB(In, {false, 1.5, 1}, Out, &Info));
    EXPECT_EQ(Info.RefColor, ccG);
    // The output is interleaved, so samples 0, 3, 6 and 9 are the red values of pixels 0 to 3, the
    // ones set in R above.
    EXPECT_EQ(Out.Data[0], 1002);  // 1.5 x 1 + 1000 = 1001.5, halves to even
    EXPECT_EQ(Out.Data[3], 65535); // 1.5 x 65435 + 1000 clamps
    EXPECT_EQ(Out.Data[6], 850);   // 1.5 x -100 + 1000
    EXPECT_EQ(Out.Data[9], 1004);  // 1004.5 to even
    EXPECT_EQ(Out.SensorType, 1);
    // A faint pixel under a bright L: the divisor is 3 x colour noise and s stops at 20.
    Flat(L, {{0, 5000}, {1, 100}});
    // Refilling R removes the extreme pixels of the first part; G and B stay flat.
    Flat(R, {{0, 101}});
    const TQXFrame* In2[kColorChannels] = {&L, &R, &G, &B};
    ASSERT_TRUE(ComposeLRGB(In2, {false, 1, 1}, Out, &Info));
    // Each colour has noise 1 and factor 1, so this is sqrt(1 + 1 + 1) / 3, about 0.577.
    EXPECT_DOUBLE_EQ(Info.ColorNoise, std::sqrt(3.0) / 3);
    // One bright pixel is too few for a flux ratio, so L keeps its scale and stands 4900 above its
    // background. The colour mean is 1/3, the divisor 3 x 0.577 = 1.73, and the quotient of about
    // 2829 is cut to 20.
    EXPECT_EQ(Out.Data[0], 1020); // r = 1 x 20
    // Green of the same pixel has no signal, and 0 times any scale leaves the pedestal.
    EXPECT_EQ(Out.Data[1], 1000);
    // No channel with a width: nothing.
    TQXFrame Empty;
    // A frame without width counts as absent just like a null pointer, so no size can be found for
    // the output.
    const TQXFrame* None[kColorChannels] = {&Empty, nullptr, nullptr, nullptr};
    EXPECT_FALSE(ComposeLRGB(None, {}, Out));
}

TEST(ColorCompose, MedianAndBackground) {
    double Odd[] = {5, 1, 4, 2, 3};
    EXPECT_DOUBLE_EQ(MedianOfSamples(Odd, 5), 3);
    double Even[] = {7, 1, 4, 2};
    // An even count averages the two middle values: 1 2 4 7 gives (2 + 4) / 2.
    EXPECT_DOUBLE_EQ(MedianOfSamples(Even, 4), 3);
    double Many[] = {9, 3, 3, 8, 1, 3, 7, 2}; // 1 2 3 3 3 7 8 9
    EXPECT_DOUBLE_EQ(MedianOfSamples(Many, 8), 3);
    double Seven[] = {9, 8, 3, 7, 1, 3, 3, 100}; // the first seven: 1 3 3 3 7 8 9
    // The eighth value lies beyond the count and must not take part; with it the median would be
    // (3 + 7) / 2 = 5.
    EXPECT_DOUBLE_EQ(MedianOfSamples(Seven, 7), 3);
    double Pair[] = {10, 2, 2, 6}; // 2 2 6 10
    EXPECT_DOUBLE_EQ(MedianOfSamples(Pair, 4), 4);
    TQXFrame F;
    F.SetSize(10, 10, 1);
    for (int32_t i = 0; i < 100; ++i)
        F.Data[size_t(i)] = uint16_t(200 + (i % 5)); // 200..204, 20 each
    double Bg, Noise;
    EstimateBackground(F, Bg, Noise);
    // The background is the first value whose running count exceeds half of the 100 samples: 40 up
    // to 201, 60 up to 202.
    EXPECT_EQ(Bg, 202);
    // Distances from 202 are 0 for 20 samples, 1 for 40 and 2 for 40, so their median is 1, which
    // is then scaled by 1.4826.
    EXPECT_DOUBLE_EQ(Noise, 1.4826);
}
