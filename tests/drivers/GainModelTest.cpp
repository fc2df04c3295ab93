/*
 * Checks the default gain model and the read noise computed from it at several gains, with and
 * without HcgGain set.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uGainModel.h"

TEST(GainModel, DefaultsAndReadNoise) {
    const TGainModel m = DefaultGainModel();
    EXPECT_EQ(m.EPerAduAt0, 1.0);
    EXPECT_EQ(m.DbPerUnit, 0.1);
    EXPECT_EQ(m.ReadNoiseFloorE, 0.8);
    EXPECT_EQ(m.ReadNoiseE, 3.2);
    EXPECT_EQ(m.FullWellE, 15000);
    EXPECT_EQ(m.HcgGain, 0);
    EXPECT_NEAR(ReadNoiseAtGain(m, 0), std::sqrt(3.2 * 3.2 + 0.8 * 0.8), 1e-6);
    EXPECT_NEAR(ReadNoiseAtGain(m, -50), ReadNoiseAtGain(m, 0), 1e-12); // negative gains count as 0
    // Gain 100 is 10 dB, a factor of about 3.162 that divides only the 3.2 part.
    const double f = std::pow(10.0, 100 * 0.1 / 20);
    EXPECT_NEAR(ReadNoiseAtGain(m, 100), std::sqrt(std::pow(3.2 / f, 2) + 0.64), 1e-6);
    TGainModel hcg = m;
    hcg.HcgGain = 100;
    // The switch is inclusive: noise halves at 100, not at 99.
    EXPECT_NEAR(ReadNoiseAtGain(hcg, 100), 0.5 * ReadNoiseAtGain(m, 100), 1e-12);
    EXPECT_NEAR(ReadNoiseAtGain(hcg, 99), ReadNoiseAtGain(m, 99), 1e-12);
}
