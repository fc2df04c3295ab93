// Automatic colour balance on star fields of the built-in camera simulator, one frame per filter
// with known flux ratios (R 0.7 and B 1.3 of G): the factors that scale R and B to G's flux.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ColorFields.h"
#include "stack/uColorCompose.h"

using namespace colorstacktest;
using namespace ColorCompose;

namespace {

struct TShots {
    TQXFrame L, R, G, B;
};

// The same sky through each filter. The simulator's seeing changes from frame to frame, so each
// channel is the mean of many frames taken in turn L, R, G, B, as a colour stack sees them; Stars
// limits the field (all when negative).
void Shoot(TShots& S, int32_t Stars, int32_t Rounds = 20) {
    TClockedSimCamera Cam;
    Cam.SensorWidth = 960;
    Cam.SensorHeight = 540;
    Cam.Connect();
    if (Stars >= 0) Cam.Stars.resize(size_t(Stars));
    TQXFrame* Out[] = {&S.L, &S.R, &S.G, &S.B};
    // Short exposures: no star of a single frame reaches the clip, which the mean would hide.
    const double Scale[] = {2.0, 0.7, 1.0, 1.3};
    std::vector<std::vector<double>> Sum(4);
    TQXFrame F;
    for (int32_t k = 0; k < Rounds; ++k)
        for (int32_t c = 0; c < 4; ++c) {
            Cam.Expose(F, 0.2, Scale[c]);
            Sum[size_t(c)].resize(size_t(F.SampleCount()), 0.0);
            for (size_t i = 0; i < Sum[size_t(c)].size(); ++i)
                Sum[size_t(c)][i] += F.Data[i];
        }
    for (int32_t c = 0; c < 4; ++c) {
        Out[c]->Assign(F);
        for (size_t i = 0; i < Sum[size_t(c)].size(); ++i)
            Out[c]->Data[i] = uint16_t(std::lround(Sum[size_t(c)][i] / Rounds));
    }
}

} // namespace

TEST(ColorBalance, StarPhotometryRecoversTheFilterRatios) {
    TShots S;
    Shoot(S, -1);
    const TQXFrame* In[kColorChannels] = {&S.L, &S.R, &S.G, &S.B};
    TQXFrame Out;
    TComposeInfo Info;
    ASSERT_TRUE(ComposeLRGB(In, {true, 1, 1}, Out, &Info));
    EXPECT_EQ(Info.RefColor, ccG);
    EXPECT_GE(Info.Stars, 50);
    EXPECT_NEAR(Info.Factor[ccR], 1 / 0.7, 0.01 / 0.7);
    EXPECT_NEAR(Info.Factor[ccB], 1 / 1.3, 0.01 / 1.3);
    EXPECT_DOUBLE_EQ(Info.Factor[ccG], 1);
    // L carries twice G's flux; with three colour channels the factor brings it to G's scale.
    EXPECT_NEAR(Info.Factor[ccL], 1 / 2.0, 0.01 / 2.0);
    // The star ratio alone, on the same frames.
    TStarArray Stars;
    TDetectStats Stats;
    DetectStars(Stars, S.G, Stats, 2000, 10.0);
    double Ratio = 0;
    EXPECT_GE(StarFluxRatio(S.G, S.R, Stars, Info.Radius, Ratio), 5);
    EXPECT_NEAR(Ratio, 1 / 0.7, 0.01 / 0.7);
    // The user's factors multiply the measured balance.
    ASSERT_TRUE(ComposeLRGB(In, {true, 1.5, 0.5}, Out, &Info));
    EXPECT_NEAR(Info.Factor[ccR], 1.5 / 0.7, 0.015 / 0.7);
    EXPECT_NEAR(Info.Factor[ccB], 0.5 / 1.3, 0.005 / 1.3);
}

TEST(ColorBalance, FewStarsFallBackToPixelsAndNoBrightPixelsLeaveOne) {
    {
        TShots S;
        Shoot(S, 3);
        double BgG, NG, BgR, NR;
        EstimateBackground(S.G, BgG, NG);
        EstimateBackground(S.R, BgR, NR);
        TStarArray Stars;
        TDetectStats Stats;
        DetectStars(Stars, S.G, Stats, 2000, 10.0);
        double Ratio = 0;
        EXPECT_EQ(StarFluxRatio(S.G, S.R, Stars, 8, Ratio), 0);
        EXPECT_EQ(Ratio, 1);
        EXPECT_GE(PixelFluxRatio(S.G, S.R, BgG, NG, BgR, Ratio), 30);
        // Only the cores above ten sigma count, so the ratio is rougher than by stars.
        EXPECT_NEAR(Ratio, 1 / 0.7, 0.05 / 0.7);
        const TQXFrame* In[kColorChannels] = {nullptr, &S.R, &S.G, &S.B};
        TQXFrame Out;
        TComposeInfo Info;
        ASSERT_TRUE(ComposeLRGB(In, {true, 1, 1}, Out, &Info));
        EXPECT_DOUBLE_EQ(Info.Factor[ccR], Ratio);
    }
    {
        TShots S;
        Shoot(S, 0);
        const TQXFrame* In[kColorChannels] = {nullptr, &S.R, &S.G, &S.B};
        TQXFrame Out;
        TComposeInfo Info;
        ASSERT_TRUE(ComposeLRGB(In, {true, 1, 1}, Out, &Info));
        EXPECT_EQ(Info.Factor[ccR], 1);
        EXPECT_EQ(Info.Factor[ccB], 1);
    }
}
