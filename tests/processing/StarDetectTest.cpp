/*
 * Checks the star detector on synthetic frames whose stars are known, and its candidate search on
 * a TDetectJob filled by hand. Most whole-frame tests go from a list of TTruth through MakeField
 * to a noisy frame, then through Detect, which gathers the star list, the measured list and the
 * statistics in one TResult. Positions and widths are held against the truth with tolerances,
 * whereas two runs on the same frame must agree exactly, however the work is split. DetectOneBand
 * forces such a split through the process-wide ActiveParallelCalls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "StarDetectFields.h"
#include "uParallel.h"
#include "uStarDetect.h"

using namespace starfields;

namespace {

// All outputs of one detection, so that two runs can be compared as a whole.
struct TResult {
    TStarArray Stars, Measured;
    TDetectStats Stats;
};

TResult Detect(const TQXFrame& F, int32_t MaxStars = 100, double Sigma = 6.0, int32_t MaxMeasured = 3000) {
    TResult r;
    DetectStarsFull(r.Stars, F, r.Stats, MaxStars, Sigma, MaxMeasured, r.Measured);
    return r;
}

// As if every worker of the machine were busy: each parallel loop runs as one band in the caller.
TResult DetectOneBand(const TQXFrame& F, int32_t MaxStars = 100, double Sigma = 6.0,
                      int32_t MaxMeasured = 3000) {
    // The counter belongs to the whole process: a detection in another thread would see it too,
    // and without the matching subtraction later tests would also run on one band and no longer
    // test the split.
    ActiveParallelCalls += 1000;
    TResult r = Detect(F, MaxStars, Sigma, MaxMeasured);
    ActiveParallelCalls -= 1000;
    return r;
}

// Compares without tolerance and in list order, so a change in the last bit or two swapped stars
// count as a difference.
bool SameStars(const TStarArray& A, const TStarArray& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (A[i].X != B[i].X || A[i].Y != B[i].Y || A[i].Peak != B[i].Peak || A[i].Flux != B[i].Flux ||
            A[i].HFR != B[i].HFR || A[i].FWHM != B[i].FWHM || A[i].Saturated != B[i].Saturated)
            return false;
    return true;
}

// The medians are NaN when there are no stars, and NaN does not equal itself. Two empty results
// must still count as the same.
bool SameDouble(double A, double B) {
    return (std::isnan(A) && std::isnan(B)) || A == B;
}

void ExpectSameResult(const TResult& A, const TResult& B) {
    EXPECT_TRUE(SameStars(A.Stars, B.Stars));
    EXPECT_TRUE(SameStars(A.Measured, B.Measured));
    EXPECT_EQ(A.Stats.CandidateCount, B.Stats.CandidateCount);
    EXPECT_TRUE(SameDouble(A.Stats.MedianHfr, B.Stats.MedianHfr));
    EXPECT_TRUE(SameDouble(A.Stats.MedianFwhm, B.Stats.MedianFwhm));
    EXPECT_EQ(A.Stats.Background, B.Stats.Background);
    EXPECT_EQ(A.Stats.Noise, B.Stats.Noise);
    EXPECT_EQ(A.Stats.BrightestPeak, B.Stats.BrightestPeak);
}

// With the default sky of 200 and read noise of 5 the noise is sqrt(200 + 5 x 5) = 15 ADU. The
// tests derive their peak-to-noise figures from this.
void MakeField(TQXFrame& F, int32_t W, int32_t H, const std::vector<TTruth>& Stars, uint64_t Seed,
               double Background = 200, double ReadNoise = 5) {
    Expose(F, RenderField(W, H, Background, Stars), W, H, ReadNoise, Seed);
}

// A Bayer copy: the same sky on a colour-filter-array sensor of a white scene.
void AsBayer(TQXFrame& F) {
    // Only the type changes and the samples stay, so both kinds of frame show the same sky. The
    // detector then works on the means of 2 x 2 blocks but reports full-frame positions.
    F.SensorType = 2;
}

// Width of a star after the pixels have integrated it: a pixel one unit wide adds its own variance
// of 1/12. A sigma of 1.2 becomes sqrt(1.44 + 0.0833) = 1.234, a difference of almost 3 %, as
// large as the tolerance of the accuracy test.
double SigmaEff(double Sigma) {
    return std::sqrt(Sigma * Sigma + 1.0 / 12.0);
}

} // namespace

// ---- the median ----------------------------------------------------------------------------------

TEST(StarDetectMedian, ValueAtHalfTheCountOnlyOverTheFirstCount) {
    struct TCase {
        std::vector<float> Values;
        int32_t Count;
        float Expected;
    };
    const TCase cases[] = {
        {{}, 0, 0},
        {{7}, 1, 7},
        {{3, 1, 2}, 3, 2},
        {{4, 1, 3, 2}, 4, 3}, // index 2 of 1 2 3 4: the upper middle, not a mean
        {{5, 5, 5, 1, 5}, 5, 5},
        {{9, 8, 1, 2, 100, -5}, 4, 8}, // only 9 8 1 2 count: 1 2 8 9 -> 8
        {{2, 2, 1, 1}, 4, 2},
    };
    for (const TCase& c : cases) {
        std::vector<float> v = c.Values;
        EXPECT_EQ(SelectMedian(v, c.Count), c.Expected) << "count " << c.Count;
    }
    std::mt19937 rng(3);
    // The sizes 1, 8, 15 and so on alternate between odd and even, so both forms of the middle are
    // tested. For 8 values the reference is index 4 of the sorted list.
    for (int n = 1; n < 300; n += 7) {
        std::vector<float> v(static_cast<size_t>(n));
        for (float& x : v)
            x = float(rng() % 50); // many ties
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(SelectMedian(v, n), sorted[size_t(n / 2)]) << n;
    }
}

// ---- candidates -----------------------------------------------------------------------------------

TEST(StarDetectCandidates, LocalMaximaRules) {
    // A 48 x 48 plane at background 100 with a threshold of 110 and saturation at 1000; each case
    // paints a few pixels around (24, 24).
    struct TPixel {
        int32_t Dx, Dy;
        float V;
    };
    struct TCase {
        const char* Name;
        std::vector<TPixel> Pixels;
        int32_t Expected;
    };
    // The 15 % is taken of the peak's height above the background: (500 - 100) x 0.15 = 60, so a
    // direct neighbour counts from 160 on and 159 is too low. Two such neighbours are needed,
    // which is why a pair of hot pixels fails even though each has one strong neighbour. Diagonal
    // pixels do not help, as the 300 in the first case shows.
    const TCase cases[] = {
        {"hot pixel, direct neighbours below 15 %", {{0, 0, 500}, {1, 0, 159}, {0, 1, 159}, {1, 1, 300}}, 0},
        {"two direct neighbours at 15 %", {{0, 0, 500}, {1, 0, 160}, {0, 1, 160}}, 1},
        {"a pair of hot pixels side by side", {{0, 0, 500}, {1, 0, 500}}, 0},
        {"a pair of hot pixels, one below the other", {{0, 0, 500}, {0, 1, 480}}, 0},
        {"at the threshold is not above it", {{0, 0, 110}, {1, 0, 110}, {0, -1, 105}}, 0},
        {"flat top of two pixels: one kept", {{0, 0, 500}, {1, 0, 500}, {0, 1, 300}, {1, 1, 300}}, 1},
        {"flat top of a 2 x 2 square: one kept", {{0, 0, 500}, {1, 0, 500}, {0, 1, 500}, {1, 1, 500}}, 1},
        {"a higher neighbour wins", {{0, 0, 500}, {1, 1, 501}, {-1, 0, 400}, {2, 1, 400}, {1, 2, 400}}, 1},
        {"two separate peaks",
         {{0, 0, 500}, {1, 0, 200}, {0, 1, 200}, {6, 0, 400}, {6, 1, 200}, {5, 0, 200}},
         2},
    };
    for (const TCase& c : cases) {
        TQXFrame frame;
        // The job is new for each case and gets by hand what the search reads: the plane, its
        // levels and one slot for the results of band 0. The slots must exist before
        // FindCandidates runs, because the band number indexes them.
        TDetectJob job;
        job.Frame = &frame;
        job.Width = job.Height = 48;
        job.Lum.assign(48 * 48, 100.0f);
        for (const TPixel& p : c.Pixels)
            job.Lum[size_t(24 + p.Dy) * 48 + 24 + p.Dx] = p.V;
        job.Background = 100;
        job.Threshold = 110;
        job.SatLevel = 1000;
        job.BandCands.resize(1);
        job.BandCounts.resize(1);
        job.FindCandidates(job.Margin, job.Height - 1 - job.Margin, 0);
        EXPECT_EQ(job.BandCounts[0], c.Expected) << c.Name;
        EXPECT_EQ(int32_t(job.BandCands[0].size()), c.Expected) << c.Name;
    }
}

// Beyond the saturation level peaks no longer rank stars, so the score is the mean of the 7 x 7
// samples around the peak plus 65536, which is more than a 16-bit sample can hold. Here the sum is
// 1200 + 8 x 1100 + 40 x 100 = 14000, the mean 285.7 and the score about 65821.7.
TEST(StarDetectCandidates, SaturatedScoreIsTheCoreMeanAbove65536) {
    TQXFrame frame;
    TDetectJob job;
    job.Frame = &frame;
    job.Width = job.Height = 48;
    job.Lum.assign(48 * 48, 100.0f);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            job.Lum[size_t(24 + dy) * 48 + 24 + dx] = dx == 0 && dy == 0 ? 1200 : 1100;
    job.Background = 100;
    job.Threshold = 110;
    job.SatLevel = 1000;
    job.BandCands.resize(1);
    job.BandCounts.resize(1);
    // Same rows as in the test above for a margin of 16: from 16 to 48 - 1 - 16 = 31.
    job.FindCandidates(16, 31, 0);
    ASSERT_EQ(job.BandCands[0].size(), 1u);
    const TCand& c = job.BandCands[0][0];
    EXPECT_EQ(c.Peak, 1200.0f);
    EXPECT_FLOAT_EQ(c.Score, float(65536 + (1200 + 8 * 1100 + 40 * 100) / 49.0));
}

// ---- edge cases of whole frames -------------------------------------------------------------------

TEST(StarDetect, FramesWithoutAnInteriorGiveEmptyResults) {
    struct TCase {
        const char* Name;
        int32_t W, H;
        bool Bayer;
        bool StatsZero; // stopped before the background was estimated
    };
    // A side below 16 ends the detection before the background is estimated. From 16 on there is
    // an estimate, but the margin of 16 on each side can still leave nothing to search: for 32
    // rows the first would be 16 and the last 32 - 1 - 16 = 15. A mosaic is halved first, so 33 x
    // 33 becomes 16 x 16.
    const TCase cases[] = {
        {"empty", 0, 0, false, true},
        {"15 x 100", 15, 100, false, true},
        {"100 x 15", 100, 15, false, true},
        {"15 x 15 mosaic", 15, 15, true, true},
        {"2 x 1", 2, 1, false, true},
        {"16 x 16 mosaic", 16, 16, true, false},
        {"33 x 33 mosaic", 33, 33, true, false},
        {"32 x 32 mono", 32, 32, false, false},
    };
    for (const TCase& c : cases) {
        TQXFrame f;
        if (c.W > 0) {
            f.SetSize(c.W, c.H, 1);
            std::fill(f.Data.begin(), f.Data.begin() + f.SampleCount(), uint16_t(100));
            f.Data[size_t(c.H / 2) * c.W + c.W / 2] = 30000; // a bright pixel in the middle
            // The second bright pixel must stay in its row. For a width of 2 the middle is column
            // 1, and column 2 would lie outside the frame.
            if (c.W / 2 + 1 < c.W) f.Data[size_t(c.H / 2) * c.W + c.W / 2 + 1] = 20000;
        }
        f.SensorType = c.Bayer ? 2 : 0;
        TResult r = Detect(f);
        EXPECT_TRUE(r.Stars.empty()) << c.Name;
        EXPECT_TRUE(r.Measured.empty()) << c.Name;
        EXPECT_EQ(r.Stats.CandidateCount, 0) << c.Name;
        // NaN tells "no stars" apart from a real width, so callers must test for it before they
        // use the medians.
        EXPECT_TRUE(std::isnan(r.Stats.MedianHfr)) << c.Name;
        EXPECT_TRUE(std::isnan(r.Stats.MedianFwhm)) << c.Name;
        EXPECT_EQ(r.Stats.BrightestPeak, 0) << c.Name;
        if (c.StatsZero) {
            EXPECT_EQ(r.Stats.Background, 0) << c.Name;
            EXPECT_EQ(r.Stats.Noise, 0) << c.Name;
        } else {
            EXPECT_EQ(r.Stats.Background, 100) << c.Name;
        }
    }
}

TEST(StarDetect, FlatFrameHasNoiseHalfAndNoCandidates) {
    for (int channels : {1, 3}) {
        TQXFrame f;
        f.SetSize(300, 200, channels);
        std::fill(f.Data.begin(), f.Data.begin() + f.SampleCount(), uint16_t(1234));
        TResult r = Detect(f);
        // Samples without any spread would give a noise of 0; the detector reports 0.5 instead.
        // Three equal channels must give the same levels as one.
        EXPECT_EQ(r.Stats.Noise, 0.5);
        EXPECT_EQ(r.Stats.Background, 1234);
        EXPECT_EQ(r.Stats.CandidateCount, 0);
        EXPECT_TRUE(r.Stars.empty());
    }
}

TEST(StarDetect, OfTwoCloseStarsOnlyTheBrighterIsListed) {
    struct TCase {
        bool Bayer;
        double Apart; // full-frame pixels: 10 binned pixels either way
    };
    for (const TCase& c : {TCase{false, 10}, TCase{true, 20}}) {
        TQXFrame f;
        // Equal widths make the peaks differ like the fluxes, so the second star is twice as high
        // as the first. It comes second in the list, which shows that brightness and not order
        // decides.
        MakeField(f, 200, 160, {{80.3, 70.6, 1.5, 40000}, {80.3 + c.Apart, 70.6, 1.5, 80000}}, 5);
        if (c.Bayer) AsBayer(f);
        TResult r = Detect(f);
        ASSERT_EQ(r.Stars.size(), 1u) << c.Bayer;
        // the fainter one's wing inside the aperture pulls the centroid a little
        EXPECT_NEAR(r.Stars[0].X, 80.3 + c.Apart, 0.6);
        EXPECT_NEAR(r.Stars[0].Y, 70.6, 0.2);
    }
}

TEST(StarDetect, MeasuredStarsAvoidSaturatedAndEachOthersCells) {
    // A dense field: many stars share cells, a few are saturated.
    std::vector<TTruth> stars = GridStars(800, 600, 900, 6, 1.2, 2.0, 300, 20000, 11, 20);
    // The flux is derived from the wanted peak, 3 x 60000 = 180000 ADU, which Expose clamps to
    // 65535. Both stars thus have a clipped core, and the wider one clips more pixels and has the
    // higher core mean.
    const TTruth sat1{400.2, 300.7, 1.6, 60000.0 * 2 * M_PI * 1.6 * 1.6 * 3};
    const TTruth sat2{150.6, 450.1, 2.4, 60000.0 * 2 * M_PI * 2.4 * 2.4 * 3};
    stars.push_back(sat1);
    stars.push_back(sat2);
    TQXFrame f;
    MakeField(f, 800, 600, stars, 12);
    TResult r = Detect(f, 1000, 6.0, 3000);
    // Without enough measured stars the distance checks below would pass on an empty list.
    ASSERT_GE(r.Measured.size(), 100u);

    // Saturated stars are in the star list, flagged, and the bigger core first.
    ASSERT_GE(r.Stars.size(), 2u);
    EXPECT_TRUE(r.Stars[0].Saturated);
    EXPECT_TRUE(r.Stars[1].Saturated);
    EXPECT_NEAR(r.Stars[0].X, sat2.X, 0.5);
    EXPECT_NEAR(r.Stars[1].X, sat1.X, 0.5);
    for (size_t i = 2; i < r.Stars.size(); ++i)
        EXPECT_FALSE(r.Stars[i].Saturated);
    // A star in the same or an adjacent 16-pixel cell as a saturated one lies within 16 pixels
    // of it on both axes.
    for (const TStar& m : r.Measured) {
        // Columns 15 and 32 lie in cells 0 and 2 and are 17 apart, the least that one free cell
        // between two pixels allows. The limit of 15 leaves some room for centroids that are not
        // on whole pixels.
        EXPECT_FALSE(m.Saturated);
        for (const TTruth& s : {sat1, sat2})
            EXPECT_GE(std::max(std::fabs(m.X - s.X), std::fabs(m.Y - s.Y)), 15.0) << m.X << " " << m.Y;
    }
    // No two measured stars in the same or in adjacent cells: at least two cells of 16 apart.
    for (size_t i = 1; i < r.Measured.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            ASSERT_GE(std::max(std::fabs(r.Measured[i].X - r.Measured[j].X),
                               std::fabs(r.Measured[i].Y - r.Measured[j].Y)),
                      15.0);
}

TEST(StarDetect, HotPixelIsNeverAStar) {
    TQXFrame f;
    MakeField(f, 200, 200, {{60.4, 60.3, 1.8, 50000}}, 21);
    f.Data[size_t(140) * 200 + 120] = 60000; // neighbours are sky
    f.Data[size_t(100) * 200 + 150] = 9000;
    TResult r = Detect(f, 100, 6.0, 100);
    ASSERT_EQ(r.Stars.size(), 1u);
    EXPECT_NEAR(r.Stars[0].X, 60.4, 0.1);
    // The count shows that the two hot pixels are refused in the candidate search already and not
    // dropped later. Their neighbours are at sky level, far below 15 % of the peak.
    EXPECT_EQ(r.Stats.CandidateCount, 1);
}

TEST(StarDetect, WithoutMeasuredListTheMediansStillComeFromFortyMeasuredStars) {
    TQXFrame f;
    MakeField(f, 1200, 900, GridStars(1200, 900, 200, 30, 1.2, 2.6, 50, 20000, 31), 32);
    // A limit of 0 asks for no measured list, yet the statistics must be those of a run with a
    // limit of 40. The star list is cut to 10 here, so the medians cannot come from it.
    TResult none = Detect(f, 10, 6.0, 0);
    EXPECT_TRUE(none.Measured.empty());
    EXPECT_EQ(none.Stars.size(), 10u);
    TResult forty = Detect(f, 10, 6.0, 40);
    ASSERT_EQ(forty.Measured.size(), 40u);
    // SelectMedian works on floats, so the HFR values are narrowed here too. Comparing with a
    // median of the doubles would fail the exact check.
    std::vector<float> hfr;
    for (const TStar& s : forty.Measured)
        hfr.push_back(float(s.HFR));
    EXPECT_EQ(none.Stats.MedianHfr, double(SelectMedian(hfr, 40)));
    EXPECT_EQ(none.Stats.MedianHfr, forty.Stats.MedianHfr);
    EXPECT_EQ(none.Stats.MedianFwhm, forty.Stats.MedianFwhm);
    EXPECT_EQ(none.Stats.BrightestPeak, none.Stars[0].Peak);

    // The shorter call must give the same stars and medians as the full one.
    TStarArray simple;
    TDetectStats simpleStats;
    DetectStars(simple, f, simpleStats, 10, 6.0);
    EXPECT_TRUE(SameStars(simple, none.Stars));
    EXPECT_EQ(simpleStats.MedianHfr, none.Stats.MedianHfr);

    // With fewer than three measured stars the medians come from the star list.
    TQXFrame two;
    MakeField(two, 300, 200, {{100.2, 100.1, 1.5, 30000}, {200.7, 90.4, 2.5, 30000}}, 33);
    TResult r = Detect(two, 10, 6.0, 10);
    ASSERT_EQ(r.Stars.size(), 2u);
    ASSERT_EQ(r.Measured.size(), 2u);
    // Of two values the median is index 1 after sorting, so the larger FWHM is expected and not
    // the mean of both.
    std::vector<float> fw = {float(r.Stars[0].FWHM), float(r.Stars[1].FWHM)};
    EXPECT_EQ(r.Stats.MedianFwhm, double(SelectMedian(fw, 2)));
}

TEST(StarDetect, CandidatesAreCappedAt200001WhateverTheBandCount) {
    // Pure noise with a threshold far below the sky: a local maximum every few pixels.
    TQXFrame f;
    // The noise of a sky of 1000 is sqrt(1000) = 31.6 ADU, so minus 10 sigma puts the threshold
    // about 316 ADU below the sky, where noise peaks pass it.
    MakeField(f, 2400, 2000, {}, 41, 1000, 0);
    TResult all = Detect(f, 20, -10.0, 50);
    EXPECT_EQ(all.Stats.CandidateCount, 200001);
    EXPECT_EQ(all.Stars.size(), 20u);
    // The cap has to keep the same candidates in one band as in many. If each band cut its own
    // share, the stars would depend on how busy the machine is.
    TResult one = DetectOneBand(f, 20, -10.0, 50);
    ExpectSameResult(all, one);
}

TEST(StarDetect, MosaicPositionsAreFullFramePixels) {
    // A star centred on binned pixel (40, 30) covers full-frame pixels 80..81 and 60..61.
    // Noise-free sky with a symmetric star: the centroid is the block's centre.
    TQXFrame f;
    f.SetSize(160, 120, 1);
    AsBayer(f);
    // Binned pixel 40 has its centre at 2 x (40 + 0.5) - 0.5 = 80.5 in full-frame pixels, and 30
    // gives 60.5. Forgetting the half pixels would shift each mosaic star by 0.5, far more than
    // the 1e-4 allowed.
    const std::vector<double> e = RenderField(160, 120, 300, {{80.5, 60.5, 2.0, 200000}});
    for (size_t i = 0; i < e.size(); ++i)
        f.Data[i] = uint16_t(std::lround(e[i]));
    TResult r = Detect(f);
    ASSERT_EQ(r.Stars.size(), 1u);
    EXPECT_NEAR(r.Stars[0].X, 80.5, 1e-4);
    EXPECT_NEAR(r.Stars[0].Y, 60.5, 1e-4);
}

TEST(StarDetect, OddAdcLimitsAndSamplesAboveThem) {
    for (int32_t maxAdu : {0, 1, 255}) {
        TQXFrame f;
        MakeField(f, 200, 150, {{70.3, 80.2, 1.7, 40000}, {140.6, 60.9, 1.4, 20000}}, 61);
        // Set after MakeField, because Expose clamps to the limit it is given and would flatten
        // the stars.
        f.MaxADU = maxAdu; // samples lie far above it
        TResult r = Detect(f);
        ASSERT_EQ(r.Stars.size(), 2u) << maxAdu;
        for (const TStar& s : r.Stars)
            EXPECT_TRUE(s.Saturated) << maxAdu;
        EXPECT_TRUE(r.Measured.empty()) << maxAdu;
        // Saturated stars are kept out of the measured list, so the median has to come from the
        // star list here.
        EXPECT_FALSE(std::isnan(r.Stats.MedianHfr));
    }
}

// ---- accuracy on synthetic fields -----------------------------------------------------------------

TEST(StarDetect, BrightIsolatedStarsMeasureTheirTruth) {
    // Peaks of 2000 noise and more (the sky noise is about 7.7 ADU); sigma up to 2 pixels.
    const std::vector<TTruth> truth = GridStars(1600, 1200, 150, 40, 1.2, 2.0, 16000, 45000, 71);
    TQXFrame f;
    MakeField(f, 1600, 1200, truth, 72, 50, 3);
    TResult r = Detect(f, 1000, 6.0, 3000);
    double sum2 = 0;
    int n = 0;
    std::vector<double> hfrRatio, fwhmRatio;
    for (const TTruth& t : truth) {
        const TStar* s = Nearest(r.Stars, t.X, t.Y, 2);
        ASSERT_NE(s, nullptr) << t.X << " " << t.Y;
        sum2 += (s->X - t.X) * (s->X - t.X) + (s->Y - t.Y) * (s->Y - t.Y);
        ++n;
        // A Gaussian has a flux-weighted mean radius of 1.2533 sigma and a full width at half
        // maximum of 2.3548 sigma. For a true sigma of 1.2 the widened one is 1.234, which gives
        // an HFR of 1.547 and an FWHM of 2.906.
        hfrRatio.push_back(s->HFR / (1.2533 * SigmaEff(t.Sigma)));
        fwhmRatio.push_back(s->FWHM / (2.3548 * SigmaEff(t.Sigma)));
    }
    // Each true star was found above, so equal counts also rule out false or double detections.
    EXPECT_EQ(r.Stars.size(), truth.size());
    // sum2 holds the squares of both axes, hence the extra division by 2: an error of 0.02 on each
    // axis adds 0.0008 per star and gives sqrt(0.0008 / 2) = 0.02.
    EXPECT_LE(std::sqrt(sum2 / n / 2), 0.02); // rms per axis
    for (double q : hfrRatio)
        EXPECT_NEAR(q, 1.0, 0.03);
    for (double q : fwhmRatio)
        EXPECT_NEAR(q, 1.0, 0.03);

    // The mosaic copy of the same sky finds the same stars at the same full-frame places.
    AsBayer(f);
    TResult b = Detect(f, 1000, 6.0, 3000);
    EXPECT_EQ(b.Stars.size(), truth.size());
    sum2 = 0;
    for (const TTruth& t : truth) {
        const TStar* s = Nearest(b.Stars, t.X, t.Y, 2);
        ASSERT_NE(s, nullptr);
        sum2 += (s->X - t.X) * (s->X - t.X) + (s->Y - t.Y) * (s->Y - t.Y);
    }
    // The limit is wider than for the mono frame because the positions were measured on pixels
    // twice as large.
    EXPECT_LE(std::sqrt(sum2 / double(truth.size()) / 2), 0.05);
}

TEST(StarDetect, FaintStarsReadHighButLandNearTheTruth) {
    // Peaks of 50 to 1000 noise: noise pixels above the sky add to the flux and widen the star.
    const std::vector<TTruth> truth = GridStars(1600, 1200, 150, 40, 1.2, 2.0, 750, 15000, 81);
    TQXFrame f;
    MakeField(f, 1600, 1200, truth, 82);
    TResult r = Detect(f, 1000, 6.0, 3000);
    double sum2 = 0;
    std::vector<double> hfrRatio, fluxRatio;
    for (const TTruth& t : truth) {
        const TStar* s = Nearest(r.Stars, t.X, t.Y, 2);
        ASSERT_NE(s, nullptr);
        sum2 += (s->X - t.X) * (s->X - t.X) + (s->Y - t.Y) * (s->Y - t.Y);
        hfrRatio.push_back(s->HFR / (1.2533 * SigmaEff(t.Sigma)));
        fluxRatio.push_back(s->Flux / t.Flux);
    }
    EXPECT_LE(std::sqrt(sum2 / double(truth.size()) / 2), 0.1);
    std::sort(hfrRatio.begin(), hfrRatio.end());
    std::sort(fluxRatio.begin(), fluxRatio.end());
    // Only the median has to lie above 1. Noise can push a single star either way, so a check of
    // each one would fail at random places.
    EXPECT_GT(hfrRatio[hfrRatio.size() / 2], 1.0);
    EXPECT_GT(fluxRatio[fluxRatio.size() / 2], 1.0);
}

// ---- the same answer however the work is split -----------------------------------------------------

TEST(StarDetect, SameResultOnOneBandAllBandsAndTwoThreadsAtOnce) {
    const std::vector<TTruth> truth = GridStars(2000, 1500, 600, 20, 1.2, 2.8, 60, 60000, 91);
    TQXFrame mono, bayer, rgb;
    MakeField(mono, 2000, 1500, truth, 92);
    bayer.Assign(mono);
    AsBayer(bayer);
    rgb.SetSize(1000, 750, 3);
    for (int32_t y = 0; y < 750; ++y)
        for (int32_t x = 0; x < 1000; ++x)
            for (int c = 0; c < 3; ++c)
                rgb.Row(y)[x * 3 + c] = mono.Row(2 * y + (c & 1))[2 * x + (c >> 1)];
    for (const TQXFrame* f : {&mono, &bayer, &rgb}) {
        const TResult all = Detect(*f, 1000, 6.0, 3000);
        ASSERT_GT(all.Measured.size(), 100u);
        ExpectSameResult(all, DetectOneBand(*f, 1000, 6.0, 3000));
        // Two detections of one frame overlap here, so working memory shared between calls would
        // show up as a difference from the single run.
        TResult a, b;
        std::thread t1([&] { a = Detect(*f, 1000, 6.0, 3000); });
        std::thread t2([&] { b = Detect(*f, 1000, 6.0, 3000); });
        t1.join();
        t2.join();
        ExpectSameResult(all, a);
        ExpectSameResult(all, b);
    }
}

// ---- the same stars as before the search moved onto the samples -------------------------------------

namespace {

// FNV-1a: the byte is mixed in before the multiplication, which wraps modulo 2^64. H is the sum so
// far, so calls can be chained over values that are not next to each other in memory.
uint64_t Fnv(uint64_t H, const void* P, size_t N) {
    const auto* b = static_cast<const unsigned char*>(P);
    for (size_t i = 0; i < N; ++i)
        H = (H ^ b[i]) * 1099511628211ull;
    return H;
}

// Every bit of every star and statistic of one detection.
uint64_t ResultHash(const TResult& R) {
    uint64_t h = 14695981039346656037ull;
    for (const TStarArray* list : {&R.Stars, &R.Measured}) {
        // The length goes in first, so that a star moving from the end of one list to the start of
        // the other changes the sum. Its type is fixed at 64 bits to keep the sum independent of
        // the width of size_t.
        const uint64_t n = list->size();
        h = Fnv(h, &n, sizeof n);
        for (const TStar& s : *list) {
            // The fields are hashed one by one, not the struct as a whole, whose padding bytes may
            // hold anything. Changing this order changes the expected sums.
            for (double v : {s.X, s.Y, s.Peak, s.Flux, s.HFR, s.FWHM})
                h = Fnv(h, &v, sizeof v);
            h = Fnv(h, &s.Saturated, sizeof s.Saturated);
        }
    }
    const TDetectStats& s = R.Stats;
    h = Fnv(h, &s.CandidateCount, sizeof s.CandidateCount);
    for (double v : {s.MedianHfr, s.MedianFwhm, s.Background, s.Noise, s.BrightestPeak})
        h = Fnv(h, &v, sizeof v);
    return h;
}

} // namespace

// A difference in the last bit of one value changes the sum, so even a reordered addition in the
// detector fails here. The frames rest on the standard random distributions, whose output the C++
// standard leaves to the library; another library can therefore give other frames and other sums.
TEST(StarDetect, SeededFramesKeepTheirStarLists) {
    // Sums of star lists taken from the detector that searched a float copy of every frame. Odd
    // sizes leave a partial block at the end of each row; peaks up to 90000 saturate.
    struct TCase {
        const char* Name;
        int32_t W, H;
        int Kind; // 0 mono, 1 Bayer, 2 RGB
        int32_t MaxADU;
        uint64_t Expected[2]; // at 6 and at 2.5 sigma
    };
    const TCase cases[] = {
        {"mono 2000 x 1500", 2000, 1500, 0, 65535, {11053310390930026062ull, 7862906088878625469ull}},
        {"mono 1001 x 777, 12-bit", 1001, 777, 0, 4095, {13135515312243975004ull, 1466953767103961565ull}},
        {"Bayer 2000 x 1500", 2000, 1500, 1, 65535, {2348841864998056579ull, 8934240377894636933ull}},
        {"Bayer 1003 x 779", 1003, 779, 1, 65535, {12155285780496483406ull, 11382728537622667267ull}},
        {"RGB 1000 x 750", 1000, 750, 2, 65535, {5312584769307378187ull, 12502256944868096178ull}},
        {"RGB 503 x 389", 503, 389, 2, 65535, {12380860435848903113ull, 6443289387395206172ull}},
    };
    for (const TCase& c : cases) {
        // An RGB frame is sampled from a mono field twice as wide and high, one pixel from each 2
        // x 2 block.
        const int32_t fw = c.Kind == 2 ? 2 * c.W : c.W, fh = c.Kind == 2 ? 2 * c.H : c.H;
        // Sky and peaks shrink with the sample range: for 4095 the factor is about 0.0625, so the
        // sky is 12.5 ADU and the highest peaks about 5624, which still saturate. The read noise
        // stays at 5.
        const double scale = c.MaxADU / 65535.0;
        const std::vector<TTruth> truth =
            GridStars(fw, fh, 500, 20, 1.0, 2.8, 40 * scale, 90000 * scale, 501 + c.W);
        TQXFrame mono;
        Expose(mono, RenderField(fw, fh, 200 * scale, truth), fw, fh, 5, 502 + c.H, c.MaxADU);
        TQXFrame f;
        if (c.Kind == 2) {
            f.SetSize(c.W, c.H, 3);
            f.MaxADU = c.MaxADU;
            for (int32_t y = 0; y < c.H; ++y)
                for (int32_t x = 0; x < c.W; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        f.Row(y)[x * 3 + ch] = mono.Row(2 * y + (ch & 1))[2 * x + (ch >> 1)];
        } else {
            f.Assign(mono);
            if (c.Kind == 1) AsBayer(f);
        }
        for (int s = 0; s < 2; ++s) {
            const double sigma = s == 0 ? 6.0 : 2.5;
            const TResult r = Detect(f, 500, sigma, 3000);
            // Makes sure that the sum below covers a real list. With a wrong sum alone one could
            // not tell a small change from a detector that finds almost nothing.
            EXPECT_GT(r.Stars.size(), 50u) << c.Name;
            EXPECT_EQ(ResultHash(r), c.Expected[s]) << c.Name << " sigma " << sigma;
        }
    }
}
