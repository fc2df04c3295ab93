#include <gtest/gtest.h>

#include <map>

#include "LiveStackFields.h"
#include "stack/uLiveStack.h"

using namespace livestacktest;
using namespace LiveStack;

namespace {

// A similarity rotating by RotDeg about the frame centre, then shifting by (Dx, Dy).
TStackTransform AboutCentre(double RotDeg, double Dx, double Dy, int32_t W, int32_t H) {
    TStackTransform T = Similarity(RotDeg, 0, 0);
    const double cx = W / 2.0, cy = H / 2.0;
    T.Tx = cx - (T.A * cx - T.B * cy) + Dx;
    T.Ty = cy - (T.B * cx + T.A * cy) + Dy;
    return T;
}

void ExpectNear(const TStackTransform& Got, const TStackTransform& Want, double Tol) {
    EXPECT_NEAR(Got.A, Want.A, 1e-4);
    EXPECT_NEAR(Got.B, Want.B, 1e-4);
    EXPECT_NEAR(Got.Tx, Want.Tx, Tol);
    EXPECT_NEAR(Got.Ty, Want.Ty, Tol);
}

} // namespace

TEST(LiveStackMatch, MinMatchesFollowsTheChanceOfRandomPairs) {
    struct {
        int32_t Ref, Stars;
        double Radius, Area;
        int32_t Want;
    } Cases[] = {
        {40, 40, 5, 1e6, 5}, {100, 100, 5, 1e6, 8}, {10, 10, 5, 1e6, 3},
        {40, 40, 5, 0, 3},   {0, 40, 5, 1e6, 3},    {40, -1, 5, 1e6, 3},
    };
    for (const auto& c : Cases)
        EXPECT_EQ(MinMatches(c.Ref, c.Stars, c.Radius, c.Area), c.Want) << c.Ref << " " << c.Stars;
}

TEST(LiveStackMatch, IdenticalFrameMatchesEveryStarWithTheIdentity) {
    const auto Field = MakeField(1000, 800, 60, 1);
    const TStarArray Ref = FieldStars(Field, {}, 100);
    TStackTransform T;
    int32_t M = 0;
    ASSERT_TRUE(AlignFrame(Ref, Ref, 1000, 800, 1, {}, T, M));
    EXPECT_EQ(M, 60);
    ExpectNear(T, {}, 1e-9);
}

TEST(LiveStackMatch, VoteFindsAFiftyPixelShiftOnALargeSensor) {
    const auto Field = MakeField(4000, 3000, 100, 2);
    const TStackTransform Truth{1, 0, 50, -50};
    TStackTransform T;
    int32_t M = 0;
    ASSERT_TRUE(
        MatchWithGuess(FieldStars(Field, {}, 100), FieldStars(Field, Truth, 100), 4000, 3000, 1, {}, T, M));
    ExpectNear(T, Truth, 1e-6);
}

TEST(LiveStackMatch, PatternSearchGivesTheRotationWithItsSign) {
    // Rotations far beyond the guesses' reach: only the pattern search finds them, and a swap of
    // the two star lists would give the opposite sign.
    for (double Rot : {15.0, -25.0}) {
        const auto Field = MakeField(1000, 800, 80, 3);
        const TStackTransform Truth = AboutCentre(Rot, 12, -7, 1000, 800);
        const TStarArray Ref = FieldStars(Field, {}, 100), Stars = FieldStars(Field, Truth, 100);
        TStackTransform P;
        ASSERT_TRUE(PatternAlign(Ref, Stars, 1, P)) << Rot;
        EXPECT_NEAR(std::atan2(P.B, P.A) * 180 / M_PI, Rot, 0.01);
        TStackTransform T;
        int32_t M = 0;
        ASSERT_TRUE(AlignFrame(Ref, Stars, 1000, 800, 1, {}, T, M)) << Rot;
        ExpectNear(T, Truth, 1e-3);
        // Shift only: the pattern solution rotates too far and is refused.
        EXPECT_FALSE(PatternAlign(Ref, Stars, 0, P));
        EXPECT_FALSE(AlignFrame(Ref, Stars, 1000, 800, 0, {}, T, M));
    }
}

TEST(LiveStackMatch, HalfTurnIsGuessedOnlyWhenRotationIsAllowed) {
    const int32_t W = 1200, H = 900;
    const auto Field = MakeField(W, H, 80, 4);
    const TStackTransform Flip{-1, 0, W - 1.0 + 3, H - 1.0 - 2};
    const TStarArray Ref = FieldStars(Field, {}, 100), Stars = FieldStars(Field, Flip, 100);
    TStackTransform T;
    int32_t M = 0;
    ASSERT_TRUE(AlignFrame(Ref, Stars, W, H, 1, {}, T, M));
    ExpectNear(T, Flip, 1e-3);
    EXPECT_FALSE(AlignFrame(Ref, Stars, W, H, 0, {}, T, M));
}

TEST(LiveStackMatch, ShiftOnlyFitsKeepAOneAndBZero) {
    const auto Field = MakeField(1000, 800, 60, 5);
    const TStackTransform Truth = AboutCentre(0.1, 4, 2, 1000, 800);
    TStackTransform T;
    int32_t M = 0;
    ASSERT_TRUE(
        MatchWithGuess(FieldStars(Field, {}, 100), FieldStars(Field, Truth, 100), 1000, 800, 0, {}, T, M));
    EXPECT_EQ(T.A, 1);
    EXPECT_EQ(T.B, 0);
    TStackTransform R = T;
    EXPECT_GE(RefineTransform(FieldStars(Field, {}, 100), FieldStars(Field, Truth, 100), 0, R), 20);
    EXPECT_EQ(R.A, 1);
    EXPECT_EQ(R.B, 0);
}

TEST(LiveStackMatch, FineFitNeedsTwentyMeasuredStarsOnBothSides) {
    const auto Field = MakeField(1000, 800, 60, 6);
    const TStackTransform Truth = AboutCentre(0.2, 1.3, -0.6, 1000, 800);
    const TStarArray Ref = FieldStars(Field, {}, 100), Stars = FieldStars(Field, Truth, 100);
    TStackTransform T{1, 0, 1, -0.5};
    EXPECT_EQ(RefineTransform(TStarArray(Ref.begin(), Ref.begin() + 19), Stars, 1, T), 0);
    EXPECT_EQ(T, (TStackTransform{1, 0, 1, -0.5}));
    EXPECT_EQ(RefineTransform(Ref, TStarArray(Stars.begin(), Stars.begin() + 19), 1, T), 0);
    EXPECT_EQ(RefineTransform(Ref, Stars, 1, T), 60);
    ExpectNear(T, Truth, 1e-6);
}

TEST(LiveStackMatch, JumpIsTheDistanceOfTheMappedCentres) {
    EXPECT_DOUBLE_EQ(TransformJump({1, 0, 0, 0}, {1, 0, 3, 4}, 100, 100), 5);
    EXPECT_NEAR(TransformJump({}, {-1, 0, 99, 99}, 100, 100), std::hypot(1, 1), 1e-12);
}

namespace {

// The field's stars that land inside a W x H frame under T, brightest first, at most Max (100 as
// the stacker detects them), each position off by up to Jitter px.
TStarArray VisibleStars(const std::vector<TFieldStar>& Field, const TStackTransform& T, int32_t W, int32_t H,
                        double Jitter, uint32_t Seed, size_t Max = 100) {
    std::mt19937 Rng(Seed);
    std::uniform_real_distribution<double> J(-Jitter, Jitter);
    std::vector<TFieldStar> Inside;
    for (const TFieldStar& S : Field) {
        double x, y;
        MapRef(T, S.X, S.Y, x, y);
        if (x >= 8 && y >= 8 && x <= W - 9 && y <= H - 9) Inside.push_back({S.X, S.Y, S.Flux});
    }
    TStarArray Out = FieldStars(Inside, T, Max);
    for (TStar& S : Out) {
        S.X += J(Rng);
        S.Y += J(Rng);
    }
    return Out;
}

// The largest distance between the frame corners mapped by Got and by Want.
double CornerError(const TStackTransform& Got, const TStackTransform& Want, int32_t W, int32_t H) {
    double Worst = 0;
    for (const double cx : {0.0, W - 1.0})
        for (const double cy : {0.0, H - 1.0}) {
            double gx, gy, wx, wy;
            MapRef(Got, cx, cy, gx, gy);
            MapRef(Want, cx, cy, wx, wy);
            Worst = std::max(Worst, std::hypot(gx - wx, gy - wy));
        }
    return Worst;
}

} // namespace

// Rotations about the centre from none to a half turn, with shifts, on three star fields: every
// frame is either aligned to the truth or refused; a transform that matches only a cluster of
// stars near the centre (where a small rotation hardly moves them) is never accepted.
TEST(LiveStackMatch, RotationTableAlignsToTheTruthOrRefuses) {
    const int32_t W = 1200, H = 900;
    const double Rotations[] = {0, 0.3, 1, 2, 2.6, 2.8, 3, 3.2, 3.5, 5, 8, 15, 45, 90, 135, 179, 180};
    const double Shifts[][2] = {{0, 0}, {5, -3}, {-40, 25}};
    int32_t Aligned = 0, Refused = 0, Cases = 0;
    double WorstError = 0;
    for (uint32_t Seed : {11u, 12u, 13u}) {
        // Stars well beyond the frame, so that a rotated frame shows stars the reference lacks.
        auto Field = MakeField(2 * W, 2 * H, 1200, Seed);
        for (TFieldStar& S : Field) {
            S.X -= W / 2.0;
            S.Y -= H / 2.0;
        }
        const TStarArray Ref = VisibleStars(Field, {}, W, H, 0.05, Seed);
        for (const double Rot : Rotations)
            for (const auto& Sh : Shifts) {
                const TStackTransform Truth = AboutCentre(Rot, Sh[0], Sh[1], W, H);
                const TStarArray Stars = VisibleStars(Field, Truth, W, H, 0.05, Seed + 100);
                TStackTransform T;
                int32_t M = 0;
                ++Cases;
                if (!AlignFrame(Ref, Stars, W, H, 1, {}, T, M)) {
                    ++Refused;
                    continue;
                }
                const double Err = CornerError(T, Truth, W, H);
                WorstError = std::max(WorstError, Err);
                EXPECT_LE(Err, 0.2) << "seed " << Seed << " rotation " << Rot << " shift " << Sh[0] << ","
                                    << Sh[1] << " matches " << M;
                ++Aligned;
            }
    }
    std::printf("rotation table: %d cases, %d aligned (worst corner error %.3f px), %d refused\n", Cases,
                Aligned, WorstError, Refused);
}

namespace {

// A uniform field, optionally with a dense bright cluster near the centre, spread well beyond a
// W x H frame (reference coordinates, the frame at the origin).
std::vector<TFieldStar> ScaleField(int32_t W, int32_t H, bool Cluster, uint32_t Seed) {
    auto Field = MakeField(2 * W, 2 * H, 1600, Seed);
    for (TFieldStar& S : Field) {
        S.X -= W / 2.0;
        S.Y -= H / 2.0;
    }
    if (Cluster) {
        std::mt19937 Rng(Seed + 7);
        std::normal_distribution<double> R(0, 0.06 * H);
        std::uniform_real_distribution<double> Uf(0, 1);
        for (int32_t i = 0; i < 150; ++i)
            Field.push_back({W / 2.0 + R(Rng), H / 2.0 + R(Rng), 70000 + 60000 * Uf(Rng)});
    }
    return Field;
}

} // namespace

// Frames scaled against the reference about the centre, on a full-size sensor and a small one,
// with and without a bright central cluster that matches under a wrong scale: the whole
// registration (guesses, fine fit, scale check) aligns every frame to the truth or refuses it.
TEST(LiveStackMatch, ScaleTableAlignsToTheTruthOrRefuses) {
    struct TSensor {
        int32_t W, H;
    };
    const double Scales[] = {1.000, 1.003, 1.006, 1.009, 1.011, 1.013, 1.016, 1.02, 1.03, 0.985};
    std::map<double, std::pair<int32_t, int32_t>> Table; // scale: aligned, refused
    for (const TSensor Sz : {TSensor{4000, 3000}, TSensor{1200, 900}})
        for (const bool Cluster : {true, false})
            for (uint32_t Seed : {21u, 22u}) {
                const int32_t W = Sz.W, H = Sz.H;
                const auto Field = ScaleField(W, H, Cluster, Seed);
                const TStarArray Ref = VisibleStars(Field, {}, W, H, 0.05, Seed);
                const TStarArray RefM = VisibleStars(Field, {}, W, H, 0.05, Seed, 3000);
                for (const double Scale : Scales) {
                    TStackTransform Truth{Scale, 0, 0, 0};
                    Truth.Tx = W / 2.0 * (1 - Scale) + 6;
                    Truth.Ty = H / 2.0 * (1 - Scale) - 4;
                    const TStarArray Stars = VisibleStars(Field, Truth, W, H, 0.05, Seed + 100);
                    const TStarArray Measured = VisibleStars(Field, Truth, W, H, 0.05, Seed + 100, 3000);
                    const std::string Case = "sensor " + std::to_string(W) + " cluster " +
                                             std::to_string(Cluster) + " seed " + std::to_string(Seed) +
                                             " scale " + std::to_string(Scale);
                    TStackTransform T;
                    int32_t M = 0;
                    if (!AlignFrame(Ref, Stars, W, H, 1, {}, T, M)) {
                        EXPECT_GT(std::fabs(Scale - 1), 0.0095) << Case << " not aligned";
                        ++Table[Scale].second;
                        continue;
                    }
                    RefineTransform(RefM, Measured, 1, T);
                    if (!ScaleHolds(Ref, Stars, RefM, Measured, W, H, T)) {
                        // Refused: only a scale the fit may not keep.
                        EXPECT_GT(std::fabs(Scale - 1), 0.0095) << Case;
                        ++Table[Scale].second;
                        continue;
                    }
                    EXPECT_LE(CornerError(T, Truth, W, H), 0.2) << Case << " matches " << M;
                    ++Table[Scale].first;
                    // A scale the fit keeps is found, not refused.
                    if (std::fabs(Scale - 1) < 0.0095) {
                        EXPECT_NEAR(std::hypot(T.A, T.B), Scale, 1e-4) << Case;
                    }
                }
            }
    for (const auto& [Scale, Counts] : Table)
        std::printf("scale %.3f: %d aligned within 0.2 px, %d refused\n", Scale, Counts.first, Counts.second);
}

// Full-size frames of a sensor with hot pixels (the same ones in every frame, as on a real sensor,
// so pairs of adjacent ones are common): detection keeps them out of the match list and the frame
// registers on its stars.
TEST(LiveStackMatch, HotPixelsDoNotCrowdOutTheMatchList) {
    const struct {
        int32_t W, H;
        double Fraction;
        uint16_t Level;
        double RotDeg, Dx, Dy;
    } Cases[] = {
        {4000, 3000, 0.002, 65535, 0, 30, -20},
        {4000, 3000, 0.002, 65535, 0.4, -12, 9},
        {2000, 1500, 0.002, 40000, 0, 7, 3},
    };
    for (const auto& C : Cases) {
        const std::string Case = std::to_string(C.W) + " x " + std::to_string(C.H) + ", " +
                                 std::to_string(C.Fraction * 100) + " % hot at " + std::to_string(C.Level);
        const auto Field = MakeField(C.W, C.H, 1500, 31);
        std::mt19937 Rng(32);
        std::uniform_int_distribution<size_t> Pos(0, size_t(C.W) * size_t(C.H) - 1);
        std::vector<size_t> Hot(size_t(C.Fraction * C.W * C.H));
        for (size_t& P : Hot)
            P = Pos(Rng);
        const TStackTransform Truth = AboutCentre(C.RotDeg, C.Dx, C.Dy, C.W, C.H);
        TQXFrame RefF, F;
        RenderField(RefF, C.W, C.H, Field, {}, 8, 1);
        RenderField(F, C.W, C.H, Field, Truth, 8, 2);
        for (const size_t P : Hot)
            RefF.Data[P] = F.Data[P] = C.Level;
        TStarArray RefStars, RefMeasured, Stars, Measured;
        TDetectStats Stats;
        DetectStarsFull(RefStars, RefF, Stats, 100, 6.0, 3000, RefMeasured);
        DetectStarsFull(Stars, F, Stats, 100, 6.0, 3000, Measured);
        // No entry of the match list is a hot pixel: the field's stars are 3.3 px wide, a pair of
        // hot pixels about 1.
        int32_t Narrow = 0;
        for (const TStar& S : Stars)
            Narrow += S.FWHM < 2.0;
        EXPECT_EQ(Narrow, 0) << Case;
        TStackTransform T;
        int32_t M = 0;
        ASSERT_TRUE(AlignFrame(RefStars, Stars, C.W, C.H, 1, {}, T, M)) << Case << " matches " << M;
        RefineTransform(RefMeasured, Measured, 1, T);
        EXPECT_TRUE(ScaleHolds(RefStars, Stars, RefMeasured, Measured, C.W, C.H, T)) << Case;
        EXPECT_LE(CornerError(T, Truth, C.W, C.H), 0.2) << Case << " matches " << M;
    }
}
