/*
 * Checks the star registration code from its small helpers up to whole runs. The lower tests give
 * hand-made points to the transform, fit, triangle and matching functions and compare with values
 * worked out by hand or by a slow scan. The upper ones pass two star lists to RegisterStars
 * through Register, mostly from a seeded scene whose reference is the frame mapped through a known
 * transform. Transforms run from frame to reference, so a frame moved by +5 is answered with a
 * shift of -5.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZorvRegister.h"

using namespace ZorvRegister;

namespace {

// Packs scale and angle into A = Scale cos and B = Scale sin, so the scale comes back as the
// length of (A, B) and the rotation as its angle. Scale 2 at 90 degrees gives A near 0 and B = 2.
TRegTransform Similarity(double Scale, double RotationDeg, double Tx, double Ty, bool Mirrored) {
    const double a = RotationDeg * M_PI / 180;
    return TRegTransform{Scale * std::cos(a), Scale * std::sin(a), Tx, Ty, Mirrored};
}

void SortByFlux(TZorvStarMeasures& Stars) {
    std::stable_sort(Stars.begin(), Stars.end(), [](auto& a, auto& b) { return a.Flux > b.Flux; });
}

// Fills the fields by position, so a change to their order in TZorvStarMeasure must be followed
// here.
TZorvStarMeasure Star(double X, double Y, double Flux) {
    return TZorvStarMeasure{X, Y, Flux, 2, 4, 0, Flux / 10};
}

// A frame of random stars and its reference: every frame star mapped through Truth (with
// noise), some frame stars missing from the reference and extra stars in both.
struct TScene {
    TZorvStarMeasures Frame, Reference;
};

// Frame ends up with Stars + Extras entries, Reference with Extras plus the stars that were not
// dropped. After sorting, equal indices in the two lists need not mean the same star.
TScene MakeScene(uint32_t Seed, int32_t Stars, const TRegTransform& Truth, double Noise,
                 double MissingFraction, int32_t Extras) {
    std::mt19937 rng(Seed);
    std::uniform_real_distribution<double> ux(0, 3000), uy(0, 2000), flux(100, 100000), coin(0, 1);
    // The distribution needs a deviation above zero, so 1 stands in when Noise is 0; the check in
    // the loop then keeps it from being drawn from.
    std::normal_distribution<double> noise(0, Noise > 0 ? Noise : 1);
    TScene s;
    for (int32_t i = 0; i < Stars; ++i) {
        const TZorvStarMeasure f = Star(ux(rng), uy(rng), flux(rng));
        s.Frame.push_back(f);
        // coin lies in [0, 1), so a fraction of 0 drops nothing. The star is already in Frame and
        // stays there without a counterpart.
        if (coin(rng) < MissingFraction) continue;
        double x, y;
        ApplyTransform(Truth, f.X, f.Y, x, y);
        if (Noise > 0) {
            x += noise(rng);
            y += noise(rng);
        }
        // The factor runs from 0.975 to 1.025: a flux of 1000 becomes 975 to 1025, and stars of
        // close brightness may swap places between the sorted lists.
        s.Reference.push_back(Star(x, y, f.Flux * (1 + 0.05 * (coin(rng) - 0.5))));
    }
    for (int32_t i = 0; i < Extras; ++i) {
        s.Frame.push_back(Star(ux(rng), uy(rng), flux(rng)));
        s.Reference.push_back(Star(ux(rng), uy(rng), flux(rng)));
    }
    SortByFlux(s.Frame);
    SortByFlux(s.Reference);
    return s;
}

TZorvRegResult Register(const TZorvStarMeasures& Reference, const TZorvStarMeasures& Frame,
                        double Tolerance = 2.5) {
    TZorvRegResult r;
    RegisterStars(r, TReferenceStars(Reference), TFrameStars(Frame), Tolerance);
    return r;
}

// Compares doubles by their bits: 0.0 and -0.0 differ, and a NaN equals a NaN with the same bits.
// With == a result whose Rms is NaN would not even equal itself.
bool SameResult(const TZorvRegResult& a, const TZorvRegResult& b) {
    const auto bits = [](double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return u;
    };
    return a.Ok == b.Ok && a.Matched == b.Matched && bits(a.Rms) == bits(b.Rms) && a.Text == b.Text &&
           bits(a.Transform.A) == bits(b.Transform.A) && bits(a.Transform.B) == bits(b.Transform.B) &&
           bits(a.Transform.Tx) == bits(b.Transform.Tx) && bits(a.Transform.Ty) == bits(b.Transform.Ty) &&
           a.Transform.Mirrored == b.Transform.Mirrored;
}

} // namespace

TEST(ZorvRegister, TransformHelpers) {
    // Mirroring has to come before the rotation. Done after it, (3, 4) would turn to (-8, 6), flip
    // to (-8, -6) and end at (2, 14) instead of (18, 26).
    const TRegTransform t = Similarity(2, 90, 10, 20, true);
    EXPECT_NEAR(TransformScale(t), 2, 1e-12);
    EXPECT_NEAR(TransformRotation(t), 90, 1e-12);
    double x, y;
    ApplyTransform(t, 3, 4, x, y); // (3, -4) rotated by 90 deg and doubled: (8, 6), then shifted
    EXPECT_NEAR(x, 18, 1e-12);
    EXPECT_NEAR(y, 26, 1e-12);
    const TRegTransform id = IdentityTransform();
    EXPECT_TRUE(id.A == 1 && id.B == 0 && id.Tx == 0 && id.Ty == 0 && !id.Mirrored);
}

TEST(ZorvRegister, FitSimilarityRecoversTheTransformAndRefusesDegenerateInput) {
    const TRegTransform truth = Similarity(1.3, -25, 40, -7, false);
    TZorvPoints frame{{0, 0}, {100, 0}, {30, 80}, {-50, 20}}, ref;
    for (const auto& p : frame) {
        double x, y;
        ApplyTransform(truth, p.X, p.Y, x, y);
        ref.push_back({x, y});
    }
    ref.push_back({1e6, 1e6}); // beyond the frame's count: not used
    TRegTransform t;
    ASSERT_TRUE(FitSimilarity(frame, ref, t));
    EXPECT_NEAR(t.A, truth.A, 1e-12);
    EXPECT_NEAR(t.B, truth.B, 1e-12);
    EXPECT_NEAR(t.Tx, truth.Tx, 1e-9);
    EXPECT_NEAR(t.Ty, truth.Ty, 1e-9);

    // One pair cannot fix scale and rotation, and two frame points on the same spot leave no
    // distance to measure them by.
    EXPECT_FALSE(FitSimilarity({{1, 1}}, {{2, 2}}, t));
    EXPECT_FALSE(FitSimilarity({{5, 5}, {5, 5}}, {{0, 0}, {9, 9}}, t));
    // After the good fit t.A was about 1.178 (1.3 times cos 25), so 1.0 shows that a failed call
    // overwrites t.
    EXPECT_EQ(t.A, 1.0); // identity on failure
}

TEST(ZorvRegister, TrianglesNeedThreeDistinctSidesAndSize) {
    // A scalene triangle is kept with its vertices ordered by the opposite side's length.
    const TTris tris = BuildStarTriangles({{0, 0}, {100, 0}, {30, 60}}, 3);
    ASSERT_EQ(tris.size(), 1u);
    const double s01 = 100, s02 = std::hypot(30, 60), s12 = std::hypot(70, 60);
    ASSERT_TRUE(s02 < s12 && s12 < s01);
    EXPECT_EQ(tris[0].V0, 1); // opposite the shortest side 0-2
    EXPECT_EQ(tris[0].V1, 0); // opposite the middle side 1-2
    EXPECT_EQ(tris[0].V2, 2); // opposite the longest side 0-1
    // Middle to longest is 92.2 / 100 = 0.922, shortest to longest 67.1 / 100 = 0.671. Such ratios
    // survive scaling, turning and mirroring, so they can be compared between frame and reference.
    EXPECT_NEAR(tris[0].R1, s12 / s01, 1e-12);
    EXPECT_NEAR(tris[0].R2, s02 / s01, 1e-12);
    // (P0 - P1) x (P2 - P1) = (-100, 0) x (-70, 60) < 0
    EXPECT_EQ(tris[0].Orient, -1);
    // The mirror image has the same shape and the other orientation.
    const TTris flipped = BuildStarTriangles({{0, 0}, {100, 0}, {30, -60}}, 3);
    ASSERT_EQ(flipped.size(), 1u);
    EXPECT_EQ(flipped[0].Orient, 1);

    for (const TZorvPoints& rejected : {
             // The third case fails by size alone: its sides of 4.5, 8.1 and 9 give ratios of 0.90
             // and 0.50, further from 1 than the 0.922 accepted above. In the fourth the ratio is
             // 2.06 / 100 = 0.021.
             TZorvPoints{{0, 0}, {50, 0}, {100, 0}},   // evenly spaced on a line: two equal sides
             TZorvPoints{{0, 0}, {60, 0}, {30, 52}},   // nearly equilateral
             TZorvPoints{{0, 0}, {9, 0}, {2, 4}},      // longest side below 10 pixels
             TZorvPoints{{0, 0}, {100, 0}, {98, 0.5}}, // shortest side below 0.05 of the longest
         })
        EXPECT_TRUE(BuildStarTriangles(rejected, 3).empty()) << rejected[1].X << " " << rejected[2].Y;
    // Only the first N points count.
    EXPECT_TRUE(BuildStarTriangles({{0, 0}, {100, 0}, {30, 60}}, 2).empty());
}

// Frame points are served in list order and a match uses up its reference point. Were a (0, 0)
// served first here, it would take (0, 1.5), the nearest to it.
TEST(ZorvRegister, MatchPointsTakesTheNearestFreeStarAndTheFirstOnTies) {
    const TZorvPoints ref{{10, 0}, {-10, 0}, {0, 1.5}, {100, 100}};
    const TZorvPoints frame{{0, 1}, {0, 0}, {0, 0}, {0, 0}, {100, 102.5}};
    TZorvPoints mf, mr;
    double rms = 0;
    // Tolerance 11: (0, 1) takes (0, 1.5); the next (0, 0) finds (10, 0) and (-10, 0) at equal
    // distance and takes the first; the next takes the other; the fourth finds none; (100, 102.5)
    // is 2.5 away, within 11.
    EXPECT_EQ(MatchPoints(frame, ref, IdentityTransform(), 11, mf, mr, rms), 4);
    ASSERT_EQ(mr.size(), 4u);
    EXPECT_EQ(mr[0].Y, 1.5);
    EXPECT_EQ(mr[1].X, 10);
    EXPECT_EQ(mr[2].X, -10);
    EXPECT_EQ(mr[3].X, 100);
    // The four squared distances sum to 206.25, so rms is about 7.18. The unmatched frame point is
    // not counted in the divisor.
    EXPECT_NEAR(rms, std::sqrt((0.25 + 100 + 100 + 6.25) / 4), 1e-12);
    // The tolerance is strict: exactly 2.5 away is no match; nothing matched gives NaN.
    EXPECT_EQ(MatchPoints({{100, 102.5}}, ref, IdentityTransform(), 2.5, mf, mr, rms), 0);
    EXPECT_TRUE(std::isnan(rms));
}

TEST(ZorvRegister, MatchPointsAgreesWithAScanOfAllStars) {
    // The plain rule, written out as a scan over every reference point.
    const auto scan = [](const TZorvPoints& frame, const TZorvPoints& ref, const TRegTransform& t,
                         double tol) {
        std::vector<bool> taken(ref.size());
        std::vector<std::pair<size_t, size_t>> pairs;
        for (size_t f = 0; f < frame.size(); ++f) {
            const double x = t.A * frame[f].X - t.B * frame[f].Y + t.Tx,
                         y = t.B * frame[f].X + t.A * frame[f].Y + t.Ty;
            size_t best = SIZE_MAX;
            double bestD2 = 0;
            for (size_t r = 0; r < ref.size(); ++r) {
                const double d2 = (ref[r].X - x) * (ref[r].X - x) + (ref[r].Y - y) * (ref[r].Y - y);
                // Both comparisons are strict: a distance equal to the tolerance fails, and on a
                // tie the lower index stays. A NaN coordinate never passes, because a comparison
                // with NaN is false.
                if (!taken[r] && d2 < tol * tol && (best == SIZE_MAX || d2 < bestD2)) {
                    best = r;
                    bestD2 = d2;
                }
            }
            if (best == SIZE_MAX) continue;
            taken[best] = true;
            pairs.push_back({f, best});
        }
        return pairs;
    };
    std::mt19937 rng(8);
    for (int32_t round = 0; round < 40; ++round) {
        std::uniform_real_distribution<double> u(-200, 200 + 50 * round);
        TZorvPoints ref, frame;
        for (int32_t i = 0; i < 150; ++i) {
            // Integer positions give exact ties and distances of exactly the tolerance.
            ref.push_back({std::round(u(rng) / 4) * 4, std::round(u(rng) / 4) * 4});
            // Adds 15 copies, each exactly as far from a frame point as its original, so a second
            // frame point can still take the copy.
            if (i % 10 == 0) ref.push_back(ref.back()); // duplicates
        }
        ref.push_back({NAN, 5});
        for (int32_t i = 0; i < 150; ++i)
            frame.push_back({std::round(u(rng) / 2) * 2, std::round(u(rng) / 2) * 2});
        const TRegTransform t = round % 2 ? Similarity(1.0 + round * 0.01, round * 9.0, round, -round, false)
                                          : IdentityTransform();
        // Cycles through 2, 4, 6 and 8; the even rounds, with the identity, get 2 and 6. Reference
        // points lie on multiples of 4 and frame points on multiples of 2, so those exact
        // distances can occur.
        const double tol = (round % 4 + 1) * 2.0;
        TZorvPoints mf, mr;
        double rms;
        const int32_t n = MatchPoints(frame, ref, t, tol, mf, mr, rms);
        const auto expected = scan(frame, ref, t, tol);
        ASSERT_EQ(size_t(n), expected.size()) << round;
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(mf[k].X, frame[expected[k].first].X);
            EXPECT_EQ(mr[k].X, ref[expected[k].second].X);
            EXPECT_EQ(mr[k].Y, ref[expected[k].second].Y);
        }
    }
}

TEST(ZorvRegister, PlainShiftGivesTheExactText) {
    const TScene s = MakeScene(1, 40, Similarity(1, 0, 0, 0, false), 0, 0, 0);
    TZorvStarMeasures frame = s.Reference;
    // The frame is the reference moved by (+5, -3), so the way back is (-5, +3), as the text
    // reports.
    for (auto& st : frame) {
        st.X += 5;
        st.Y -= 3;
    }
    const TZorvRegResult r = Register(s.Reference, frame);
    ASSERT_TRUE(r.Ok) << r.Text;
    EXPECT_EQ(r.Matched, 40);
    EXPECT_EQ(r.Text, "40 stars, rms 0.00 px, scale 1.0000, rotation 0.00 deg, shift -5.0, 3.0 px");
    EXPECT_FALSE(r.Transform.Mirrored);
}

TEST(ZorvRegister, RecoversSimilaritiesWithNoiseMissingAndExtraStars) {
    struct Case {
        const char* name;
        TRegTransform truth;
        int32_t stars, extras;
        double noise, missing;
    };
    const Case cases[] = {
        {"rotated and scaled", Similarity(1.2, 30, 100, -50, false), 60, 10, 0.3, 0.1},
        {"upside down", Similarity(1.0, 180, 3000, 2000, false), 80, 0, 0.5, 0.2},
        {"mirrored", Similarity(0.8, 170, 2500, 400, true), 50, 8, 0.3, 0.1},
        {"small scale", Similarity(0.55, -45, 200, 900, false), 120, 20, 0.2, 0.25},
        {"few stars", Similarity(1.0, 3, -20, 12, false), 12, 0, 0.2, 0},
    };
    for (const Case& k : cases) {
        const TScene s =
            MakeScene(uint32_t(k.stars * 7 + k.extras), k.stars, k.truth, k.noise, k.missing, k.extras);
        const TZorvRegResult r = Register(s.Reference, s.Frame);
        ASSERT_TRUE(r.Ok) << k.name << ": " << r.Text;
        EXPECT_EQ(r.Transform.Mirrored, k.truth.Mirrored) << k.name;
        EXPECT_NEAR(TransformScale(r.Transform), TransformScale(k.truth), 1e-3) << k.name;
        // The difference is wrapped to within half a turn. For the case at 180 degrees, a result
        // of -179.99 differs by -359.99, which becomes 0.01.
        EXPECT_NEAR(std::remainder(TransformRotation(r.Transform) - TransformRotation(k.truth), 360.0), 0,
                    0.05)
            << k.name;
        EXPECT_LT(r.Rms, 3 * k.noise) << k.name;
        // Taking off the extras leaves the true counterparts, of which two may be lost. With 54
        // counterparts and 10 extras, at least 52 stars must match.
        EXPECT_GE(r.Matched, int32_t(s.Reference.size()) - k.extras - 2) << k.name;
        EXPECT_EQ(r.Text.ends_with(", mirrored"), k.truth.Mirrored) << r.Text;
        if (k.truth.Mirrored) { // found only by the mirrored attempt
            TZorvRegResult plain;
            RegisterCore(plain, s.Reference, s.Frame, false, 2.5);
            EXPECT_FALSE(plain.Ok) << plain.Text;
        }
        // The frame's stars land where the true transform puts them.
        for (double fx : {0.0, 1500.0, 3000.0}) {
            // Stricter than the separate limits above: a scale error of 0.001 alone would move a
            // star at x = 3000 by 3 pixels.
            double x1, y1, x2, y2;
            ApplyTransform(r.Transform, fx, 1000, x1, y1);
            ApplyTransform(k.truth, fx, 1000, x2, y2);
            EXPECT_LT(std::hypot(x1 - x2, y1 - y2), 1.0) << k.name;
        }
    }
}

TEST(ZorvRegister, FailuresSayWhy) {
    const TScene s = MakeScene(5, 30, Similarity(1, 10, 5, 5, false), 0.2, 0, 0);
    const TZorvStarMeasures two(s.Frame.begin(), s.Frame.begin() + 2);
    EXPECT_EQ(Register(s.Reference, two).Text, "too few stars (frame 2, reference 30)");
    EXPECT_EQ(Register(two, s.Frame).Text, "too few stars (frame 30, reference 2)");
    EXPECT_FALSE(Register(s.Reference, two).Ok);

    // Three stars make one triangle, and this one has two equal sides of 70.7.
    const TZorvStarMeasures line{Star(0, 0, 3), Star(50, 50, 2), Star(100, 100, 1)};
    EXPECT_EQ(Register(s.Reference, line).Text, "no usable triangles");

    // A frame at three times the reference's scale never yields a model.
    TZorvStarMeasures big = s.Reference;
    for (auto& st : big) {
        st.X *= 3;
        st.Y *= 3;
    }
    const TZorvRegResult scaled = Register(s.Reference, big);
    EXPECT_FALSE(scaled.Ok);
    // How far the attempt gets depends on chance agreements between triangles, so each of the
    // three failure texts will do.
    EXPECT_TRUE(scaled.Text.starts_with("no consistent model") || scaled.Text.starts_with("only ") ||
                scaled.Text == "no matching triangles")
        << scaled.Text;

    // Unrelated star fields do not register.
    const TScene other = MakeScene(99, 30, Similarity(1, 0, 0, 0, false), 0, 0, 0);
    const TZorvRegResult unrelated = Register(s.Reference, other.Frame);
    EXPECT_FALSE(unrelated.Ok) << unrelated.Text;
}

TEST(ZorvRegister, TooFewMatchedStarsIsReported) {
    // Twenty stars each. Four are common to both lists: three where the shift puts them, one
    // 3 pixels off (beyond the tolerance of 2). The other sixteen of each list sit in a tight
    // cluster, too close together for a usable triangle of their own.
    TZorvStarMeasures ref, frame;
    const double common[4][2] = {{100, 100}, {1800, 300}, {700, 1500}, {1500, 1200}};
    for (int32_t i = 0; i < 4; ++i) {
        ref.push_back(Star(common[i][0], common[i][1], 1e6 - i));
        // Shifted by (-40, +25). The fourth star gets 3 more in x, so under the shift of the other
        // three it lands 3 pixels off.
        frame.push_back(Star(common[i][0] - 40 + (i == 3 ? 3 : 0), common[i][1] + 25, 1e6 - i));
    }
    for (int32_t i = 0; i < 16; ++i) {
        // The 4 x 4 grid is 4.5 pixels wide, and its diagonal of 6.4 is below the 10 pixels a
        // triangle needs. The shift takes the frame's cluster to about (340, 1875), far from this
        // one, so none of its stars match by accident.
        ref.push_back(Star(2600 + (i % 4) * 1.5, 100 + (i / 4) * 1.5, 1000 - i));
        frame.push_back(Star(300 + (i % 4) * 1.5, 1900 + (i / 4) * 1.5, 1000 - i));
    }
    const TZorvRegResult r = Register(ref, frame, 2.0);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Text, "only 3 of 20 stars matched");
    EXPECT_EQ(r.Matched, 3);
}

TEST(ZorvRegister, ToleranceZeroMeansTwoPixels) {
    // Noise of 1 pixel on each axis leaves pairs between 1 and 2 pixels apart, which makes the
    // counts for those two tolerances differ.
    const TScene s = MakeScene(21, 60, Similarity(1.0, 12, 30, 30, false), 1.0, 0.1, 5);
    const TZorvRegResult zero = Register(s.Reference, s.Frame, 0), two = Register(s.Reference, s.Frame, 2.0),
                         one = Register(s.Reference, s.Frame, 1.0), nan = Register(s.Reference, s.Frame, NAN);
    EXPECT_TRUE(SameResult(zero, two));
    EXPECT_TRUE(SameResult(nan, two));
    EXPECT_NE(one.Matched, two.Matched);
}

TEST(ZorvRegister, SameInputSameResultOnEveryRunAndThread) {
    // 60 stars give more than 20 candidate pairs, so the models come from the random draws.
    const TScene s = MakeScene(33, 60, Similarity(1.1, -70, 400, 100, false), 0.4, 0.15, 10);
    const TZorvRegResult first = Register(s.Reference, s.Frame);
    ASSERT_TRUE(first.Ok) << first.Text;
    EXPECT_TRUE(SameResult(first, Register(s.Reference, s.Frame)));
    // Sized before the first thread starts, so the elements stay where they are and each thread
    // writes only its own. The scene is shared but only read.
    std::vector<TZorvRegResult> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = Register(s.Reference, s.Frame); });
    // Results may be read only after the joins, and a std::thread destroyed while still joinable
    // ends the program.
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_TRUE(SameResult(first, r));
}
