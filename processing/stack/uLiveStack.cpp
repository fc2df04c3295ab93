/*
 * Aligns camera frames to a reference star list, adds them to running per-pixel means on a worker
 * thread and renders the mean as a 16-bit result. Consume leaves a frame in a one-place intake,
 * StackLoop swaps it out, and ProcessFrame detects stars, aligns, passes the gate, accumulates and
 * renders. FStateLock covers settings, status, intake and result; FStackLock covers the arrays and
 * reference stars, and is taken first where both are held. TStackGate and TStackSharedRef tie
 * several stackers together, with generation numbers that turn away frames from an earlier round.
 */
#include "stack/uLiveStack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/printf.h>

#include "ZorvRegister.h"
#include "uCommon.h"
#include "uDebayer.h"
#include "uParallel.h"
#include "uTranslate.h"

namespace LiveStack {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Maps a reference position to a frame position. A and B are scale times cosine and sine of the
// rotation, so A = 0, B = 1 without shift sends (1, 0) to (0, 1).
void MapPoint(const TStackTransform& T, double X, double Y, double& OX, double& OY) {
    OX = T.A * X - T.B * Y + T.Tx;
    OY = T.B * X + T.A * Y + T.Ty;
}

// Two lists of equal length: Ref[i] and Frame[i] are the indices of one matched pair in the two
// star arrays.
struct TPairSet {
    std::vector<int32_t> Ref, Frame;
};

// Least-squares similarity from reference to frame positions. MinPairsForScale: the pair count
// from which the scale is fitted at all (it stays 1 below).
TStackTransform FitPairs(const TStarArray& RefS, const TStarArray& FrS, const TPairSet& P, int32_t AlignMode,
                         size_t MinPairsForScale, bool FreeScale = false) {
    // There must be at least one pair, because the means divide by N. The callers return before
    // this point with fewer than 3, 10 or 20 pairs.
    const size_t N = P.Ref.size();
    double Mxr = 0, Myr = 0, Mxf = 0, Myf = 0;
    for (size_t i = 0; i < N; ++i) {
        Mxr += RefS[size_t(P.Ref[i])].X;
        Myr += RefS[size_t(P.Ref[i])].Y;
        Mxf += FrS[size_t(P.Frame[i])].X;
        Myf += FrS[size_t(P.Frame[i])].Y;
    }
    Mxr /= double(N);
    Myr /= double(N);
    Mxf /= double(N);
    Myf /= double(N);
    // Taken about the two centroids, the positions no longer depend on the shift, so rotation and
    // scale can be solved first and the shift afterwards.
    double a = 0, b = 0, s2 = 0;
    for (size_t i = 0; i < N; ++i) {
        const double dxr = RefS[size_t(P.Ref[i])].X - Mxr, dyr = RefS[size_t(P.Ref[i])].Y - Myr;
        const double dxf = FrS[size_t(P.Frame[i])].X - Mxf, dyf = FrS[size_t(P.Frame[i])].Y - Myf;
        // Dot and cross products of the centred pairs. A reference offset (1, 0) seen at (0, 2) in
        // the frame gives a = 0, b = 2, s2 = 1, hence an angle of 90 degrees and a scale of 2.
        a += dxr * dxf + dyr * dyf;
        b += dxr * dyf - dyr * dxf;
        s2 += dxr * dxr + dyr * dyr;
    }
    double Angle = std::atan2(b, a), Scale = 1;
    // s2 is zero when the paired reference stars all lie on one point; the scale then stays 1 and
    // nothing is divided by zero.
    if (N >= MinPairsForScale && s2 > 0) {
        Scale = std::sqrt(a * a + b * b) / s2;
        // A fitted scale more than 1 % from 1 is dropped: 1.004 is kept, 1.02 becomes 1.
        // ScaleHolds later tests whether that was justified.
        if (!FreeScale && std::fabs(Scale - 1) > 0.01) Scale = 1;
    }
    // AlignMode 0 fits a shift alone. The free fit ignores this, since it is there to measure the
    // true scale.
    if (AlignMode == 0 && !FreeScale) {
        Angle = 0;
        Scale = 1;
    }
    TStackTransform T;
    T.A = Scale * std::cos(Angle);
    T.B = Scale * std::sin(Angle);
    // Sends the reference centroid exactly onto the frame centroid. It has to follow the final
    // choice of angle and scale, because the shift depends on both.
    T.Tx = Mxf - (T.A * Mxr - T.B * Myr);
    T.Ty = Myf - (T.B * Mxr + T.A * Myr);
    return T;
}

// Pairs every reference star, mapped by T, with the nearest frame star closer than Radius (the
// first on equal distances). Unique: a frame star serves one reference star per pass.
void PairStars(const TStarArray& RefS, const TStarArray& FrS, const TStackTransform& T, double Radius,
               bool Unique, TPairSet& P) {
    P.Ref.clear();
    P.Frame.clear();
    std::vector<uint8_t> Taken(FrS.size(), 0);
    const double R2 = Radius * Radius;
    for (size_t i = 0; i < RefS.size(); ++i) {
        double X, Y;
        MapPoint(T, RefS[i].X, RefS[i].Y, X, Y);
        int32_t Best = -1;
        // Starting at the squared radius with a strict comparison leaves out a star at exactly
        // Radius, and lets the search compare squares without a square root.
        double BestD = R2;
        for (size_t j = 0; j < FrS.size(); ++j) {
            // The pairing is greedy in reference order: an earlier reference star keeps its frame
            // star even when a later one would lie nearer to it.
            if (Unique && Taken[j]) continue;
            const double dx = FrS[j].X - X, dy = FrS[j].Y - Y, d = dx * dx + dy * dy;
            if (d < BestD) {
                BestD = d;
                Best = int32_t(j);
            }
        }
        if (Best >= 0) {
            if (Unique) Taken[size_t(Best)] = 1;
            P.Ref.push_back(int32_t(i));
            P.Frame.push_back(Best);
        }
    }
}

// The offset vote's tolerance: 0.15 % of the frame diagonal, 3..25 px.
double MatchTolerance(int32_t W, int32_t H) {
    // A 4000 x 3000 frame has a diagonal of 5000 px and gets 7.5 px. The products are formed in
    // double so that large sizes do not overflow an integer.
    return std::clamp(0.0015 * std::sqrt(double(W) * W + double(H) * H), 3.0, 25.0);
}

// Copies the stars into the record type that RegisterStars takes, ordered by falling flux whatever
// the order of the input.
TZorvStarMeasures ToMeasures(const TStarArray& Stars) {
    TZorvStarMeasures M;
    M.reserve(Stars.size());
    for (const TStar& S : Stars) {
        TZorvStarMeasure Z;
        Z.X = S.X;
        Z.Y = S.Y;
        Z.Flux = S.Flux;
        Z.HFR = S.HFR;
        Z.FWHM = S.FWHM;
        Z.Reserved6 = 0;
        Z.Peak = S.Peak;
        M.push_back(Z);
    }
    // Stable insertion sort, brightest first: equal fluxes keep the detector's order.
    for (size_t i = 1; i < M.size(); ++i) {
        // Key is a copy because the shifting below overwrites its place. The strict comparison
        // stops at an equal flux, so 5, 9, 9 becomes 9, 9, 5 with the two nines in their old
        // order.
        const TZorvStarMeasure Key = M[i];
        size_t j = i;
        while (j > 0 && M[j - 1].Flux < Key.Flux) {
            M[j] = M[j - 1];
            --j;
        }
        M[j] = Key;
    }
    return M;
}

} // namespace

// Finds how many matches are needed before chance is an unlikely cause. Chance matches are taken
// as Poisson distributed with mean Lambda, and the result is the smallest k, at least 3, whose
// tail probability times 4800 is below 0.01. With 100 stars in both lists, a radius of 9.5 and
// 4000 x 3000 px, Lambda is about 0.236 and the result is 6.
int32_t MinMatches(int32_t RefCount, int32_t StarCount, double Radius, double Area) {
    // The negated comparison also catches an area that is not a number. Without usable input the
    // lower limit of 3 applies.
    if (!(Area > 0) || RefCount <= 0 || StarCount <= 0) return 3;
    // The chance that some frame star falls within Radius of a given point, capped at 1 for
    // crowded fields where the circles together exceed the area.
    const double p = std::min(1.0, double(StarCount) * M_PI * Radius * Radius / Area);
    const double Lambda = p * double(RefCount);
    // P(X >= k) = 1 - sum_{i<k} e^-l l^i / i!
    double Term = std::exp(-Lambda), Below = 0;
    int32_t k = 0;
    for (; k < 3; ++k) {
        Below += Term;
        Term *= Lambda / double(k + 1);
    }
    // In a very crowded field no k passes and the loop ends at RefCount + 1. That is more than
    // one-to-one pairing can yield, so such a match is refused.
    while (k <= RefCount) {
        // Rounding in the running sum can push Below slightly over 1; the tail must not turn
        // negative.
        const double Tail = std::max(0.0, 1.0 - Below);
        if (Tail * 4800 < 0.01) break;
        Below += Term;
        Term *= Lambda / double(k + 1);
        ++k;
    }
    return std::max(3, k);
}

// Turns a rough guess into a fitted transform in two stages: a vote over star offsets corrects the
// shift, then repeated pairing and fitting settles the rest. On failure Matches still tells how
// far it got, which AlignFrame uses for its message.
bool MatchWithGuess(const TStarArray& RefStars, const TStarArray& Stars, int32_t W, int32_t H,
                    int32_t AlignMode, const TStackTransform& Guess, TStackTransform& Transform,
                    int32_t& Matches) {
    Transform = Guess;
    Matches = 0;
    // The vote compares every offset with every other, so both lists are cut to their first 40
    // stars: 1600 offsets and about 2.6 million comparisons. The later pairing uses the full
    // lists.
    const size_t NR = std::min<size_t>(40, RefStars.size()), NF = std::min<size_t>(40, Stars.size());
    if (NR < 3 || NF < 3) return false;
    const double Tol = MatchTolerance(W, H);
    std::vector<double> Ox, Oy;
    Ox.reserve(NR * NF);
    Oy.reserve(NR * NF);
    // Collects the offset of each frame star from each mapped reference star. True pairs share
    // nearly the same offset and form a cluster, while wrong pairs scatter.
    for (size_t i = 0; i < NR; ++i) {
        double X, Y;
        MapPoint(Guess, RefStars[i].X, RefStars[i].Y, X, Y);
        for (size_t j = 0; j < NF; ++j) {
            Ox.push_back(Stars[j].X - X);
            Oy.push_back(Stars[j].Y - Y);
        }
    }
    size_t Best = 0;
    int32_t BestCount = -1;
    for (size_t i = 0; i < Ox.size(); ++i) {
        // An offset counts itself, so BestCount is at least 1. On a tie the earliest offset wins.
        int32_t Count = 0;
        for (size_t j = 0; j < Ox.size(); ++j)
            if (std::fabs(Ox[j] - Ox[i]) <= Tol && std::fabs(Oy[j] - Oy[i]) <= Tol) ++Count;
        if (Count > BestCount) {
            BestCount = Count;
            Best = i;
        }
    }
    Matches = BestCount;
    if (Matches < 3) return false;
    double Sx = 0, Sy = 0;
    int32_t N = 0;
    for (size_t j = 0; j < Ox.size(); ++j)
        if (std::fabs(Ox[j] - Ox[Best]) <= Tol && std::fabs(Oy[j] - Oy[Best]) <= Tol) {
            Sx += Ox[j];
            Sy += Oy[j];
            ++N;
        }
    // The mean of the winning cluster is added to the guessed shift. Rotation and scale stay as
    // guessed until FitPairs replaces them, and N is at least 3 here.
    Transform.Tx = Guess.Tx + Sx / N;
    Transform.Ty = Guess.Ty + Sy / N;
    double R = Tol + 2;
    TPairSet P;
    // The radius shrinks as the fit improves. With a tolerance of 7.5 px the passes use 9.5, 3.8,
    // 2.5 and 2.5 px, so loose early pairs drop out of the final fit.
    for (int Pass = 0; Pass < 4; ++Pass) {
        PairStars(RefStars, Stars, Transform, R, true, P);
        Matches = int32_t(P.Ref.size());
        if (Matches < 3) return false;
        Transform = FitPairs(RefStars, Stars, P, AlignMode, 10);
        R = std::max(2.5, R / 2.5);
    }
    // The pairs were counted at the last, narrow radius, but the chance limit is worked out for
    // the wide first one, which asks for more matches.
    return Matches >= MinMatches(int32_t(RefStars.size()), int32_t(Stars.size()), Tol + 2, double(W) * H);
}

// Finds a transform without a starting guess by handing both lists to RegisterStars. Transform is
// written only on success.
bool PatternAlign(const TStarArray& RefStars, const TStarArray& Stars, int32_t AlignMode,
                  TStackTransform& Transform) {
    if (RefStars.size() < 4 || Stars.size() < 4) return false;
    const TZorvStarMeasures FrameM = ToMeasures(Stars), RefM = ToMeasures(RefStars);
    // RegisterStars maps its TFrameStars onto its TReferenceStars; the stack transform maps the
    // reference onto the frame, so the roles are given the other way round.
    TZorvRegResult Res;
    RegisterStars(Res, TReferenceStars(FrameM), TFrameStars(RefM), 2.5);
    // A mirrored solution cannot be written with A and B alone, which describe a rotation with
    // scale.
    if (!Res.Ok || Res.Transform.Mirrored) return false;
    // AlignMode 0 discards the rotation in FitPairs, so a solution that needs a noticeable one is
    // refused here.
    if (AlignMode == 0 && std::fabs(TransformRotation(Res.Transform)) > 1.0) return false;
    Transform.A = Res.Transform.A;
    Transform.B = Res.Transform.B;
    Transform.Tx = Res.Transform.Tx;
    Transform.Ty = Res.Transform.Ty;
    return true;
}

// Tries cheap guesses first and falls back to the pattern search. When nothing succeeds, Transform
// stays at Last and Matches holds the best count of the failed guesses, for the rejection text.
bool AlignFrame(const TStarArray& RefStars, const TStarArray& Stars, int32_t W, int32_t H, int32_t AlignMode,
                const TStackTransform& Last, TStackTransform& Transform, int32_t& Matches) {
    std::vector<TStackTransform> Guesses{Last};
    // A Last that is still the identity would otherwise be tried twice.
    if (!(Last == TStackTransform{})) Guesses.push_back(TStackTransform{});
    // A half-turn about the frame centre: (0, 0) goes to (W - 1, H - 1). It finds the field again
    // after a telescope has flipped across the meridian.
    if (AlignMode != 0) Guesses.push_back(TStackTransform{-1, 0, double(W - 1), double(H - 1)});
    Matches = 0;
    Transform = Last;
    bool Found = false;
    // Matches that make further guesses pointless: half the shorter list but at least 6. Lists of
    // 100 and 80 stars need 40.
    const int32_t Enough = std::max<int32_t>(6, int32_t(std::min(RefStars.size(), Stars.size()) / 2));
    for (const TStackTransform& G : Guesses) {
        TStackTransform T;
        int32_t M = 0;
        if (MatchWithGuess(RefStars, Stars, W, H, AlignMode, G, T, M)) {
            // The first success replaces the count left by failed guesses even if that was higher;
            // after that, more matches win.
            if (!Found || M > Matches) {
                Transform = T;
                Matches = M;
            }
            Found = true;
            if (M >= Enough) break;
        } else if (!Found) {
            Matches = std::max(Matches, M);
        }
    }
    // A guess can succeed on a small cluster near the frame centre, where a rotation of a few
    // degrees hardly moves the stars, and converge on a wrong rotation with just enough pairs.
    // Such a win, with matches few beside the stars both lists hold, does not end the search: the
    // pattern search runs too and the transform with more matches is taken.
    const int32_t Shared = int32_t(std::min(RefStars.size(), Stars.size())) / 4;
    const double Tol = MatchTolerance(W, H);
    // With 100 stars in both lists Shared is 25, so a win with 12 matches is weak. The second
    // condition leaves out short lists, where a quarter of the stars would not exceed the chance
    // limit anyway.
    const bool Weak =
        Found && Matches < Shared &&
        Shared > MinMatches(int32_t(RefStars.size()), int32_t(Stars.size()), Tol + 2, double(W) * H);
    if (!Found || Weak) {
        TStackTransform P, T;
        int32_t M = 0;
        // The pattern result serves only as a guess. Sent through MatchWithGuess, it must meet the
        // same chance limit, and its match count can be compared with the earlier one.
        if (PatternAlign(RefStars, Stars, AlignMode, P) &&
            MatchWithGuess(RefStars, Stars, W, H, AlignMode, P, T, M) && (!Found || M > Matches)) {
            Transform = T;
            Matches = M;
            Found = true;
        }
    }
    return Found;
}

// Sharpens an existing transform on the longer measured lists and returns the number of pairs.
// With fewer than 20 stars or pairs it returns 0 and leaves Transform untouched, so the caller
// simply goes on with the coarse fit.
int32_t RefineTransform(const TStarArray& RefMeasured, const TStarArray& Measured, int32_t AlignMode,
                        TStackTransform& Transform) {
    if (RefMeasured.size() < 20 || Measured.size() < 20) return 0;
    TStackTransform T = Transform;
    double R = 3.0;
    TPairSet P;
    // The first pass pairs within 3 px and the second within 1.5 px. A frame star may serve
    // several reference stars here.
    for (int Pass = 0; Pass < 2; ++Pass) {
        PairStars(RefMeasured, Measured, T, R, false, P);
        if (P.Ref.size() < 20) return 0;
        T = FitPairs(RefMeasured, Measured, P, AlignMode, 0);
        R = std::max(1.5, R * 0.5);
    }
    Transform = T;
    return int32_t(P.Ref.size());
}

// Checks T against a fit whose scale is left free. FitPairs sets a scale far from 1 back to 1, so
// a frame of another image scale could otherwise be stacked with matching stars only near the
// centre.
bool ScaleHolds(const TStarArray& RefStars, const TStarArray& Stars, const TStarArray& RefMeasured,
                const TStarArray& Measured, int32_t W, int32_t H, const TStackTransform& T) {
    const bool UseMeasured = RefMeasured.size() >= 20 && Measured.size() >= 20;
    const TStarArray& RefS = UseMeasured ? RefMeasured : RefStars;
    const TStarArray& FrS = UseMeasured ? Measured : Stars;
    const double Tol = MatchTolerance(W, H);
    // The same pairing passes as the guess refinement, but the scale fitted free and kept: the
    // central stars alone already give it, and the outer ones pair once it is applied.
    TStackTransform F = T;
    TPairSet P;
    double R = Tol + 2;
    for (int Pass = 0; Pass < 4; ++Pass) {
        PairStars(RefS, FrS, F, R, true, P);
        if (P.Ref.size() < 10) return true; // too few pairs to say the scale is off
        F = FitPairs(RefS, FrS, P, 1, 0, true);
        // The radius stays wide for one more pass after the first fit, so that the outer stars can
        // join. With a tolerance of 7.5 px the passes use 9.5, 9.5, 3.8 and 2.5 px.
        if (Pass > 0) R = std::max(2.5, R / 2.5);
    }
    if (std::fabs(std::hypot(F.A, F.B) - 1) <= 0.01) return true;
    // The scale may have been set back, or fitted on too few central stars: T must still agree
    // with the free fit where a wrong scale shows most, at the frame corners, within the free
    // fit's own scatter (at least 0.2 px).
    std::vector<double> Res;
    for (size_t i = 0; i < P.Ref.size(); ++i) {
        double X, Y;
        MapPoint(F, RefS[size_t(P.Ref[i])].X, RefS[size_t(P.Ref[i])].Y, X, Y);
        Res.push_back(std::hypot(FrS[size_t(P.Frame[i])].X - X, FrS[size_t(P.Frame[i])].Y - Y));
    }
    // The median without a full sort. At least 10 pairs were left by the last pass, so the list is
    // not empty.
    std::nth_element(Res.begin(), Res.begin() + ptrdiff_t(Res.size() / 2), Res.end());
    // A median residual of 0.3 px allows 0.6 px at the corners; one of 0.05 px is lifted to the
    // lower limit of 0.2 px.
    const double Allowed = std::max(0.2, 2 * Res[Res.size() / 2]);
    double Worst = 0;
    // If the free scale is 1.03 and T kept 1, the two differ by about 75 px at the corners of a
    // 4000 x 3000 frame when they agree at the centre.
    for (const double X : {0.0, W - 1.0})
        for (const double Y : {0.0, H - 1.0}) {
            double X1, Y1, X2, Y2;
            MapPoint(T, X, Y, X1, Y1);
            MapPoint(F, X, Y, X2, Y2);
            Worst = std::max(Worst, std::hypot(X1 - X2, Y1 - Y2));
        }
    return Worst <= Allowed;
}

// Measures how far the image centre moves between two transforms. Tx and Ty alone would mislead
// under rotation: the half-turn guess differs from the identity by W - 1 in Tx, yet the centre
// moves only about 1.4 px.
double TransformJump(const TStackTransform& T1, const TStackTransform& T2, int32_t W, int32_t H) {
    double X1, Y1, X2, Y2;
    MapPoint(T1, W / 2.0, H / 2.0, X1, Y1);
    MapPoint(T2, W / 2.0, H / 2.0, X2, Y2);
    return std::hypot(X1 - X2, Y1 - Y2);
}

// The median width of the unsaturated stars among the first 40. Fewer than 3 give Fallback; 2.0,
// 2.4, 2.6 and 3.0 give 2.5, the mean of the middle two.
double FrameFwhm(const TStarArray& Stars, double Fallback) {
    std::vector<double> F;
    for (size_t i = 0; i < Stars.size() && i < 40; ++i)
        if (!Stars[i].Saturated) F.push_back(Stars[i].FWHM);
    if (F.size() < 3) return Fallback;
    std::sort(F.begin(), F.end());
    const size_t n = F.size();
    return n % 2 ? F[n / 2] : (F[n / 2 - 1] + F[n / 2]) / 2;
}

// Takes the median of the samples as background and their median absolute deviation as noise, so a
// few bright stars hardly move either. Every third pixel of every third row is enough for both,
// and the histograms avoid sorting.
void EstimateChannelBackground(const TQXFrame& Frame, int32_t Channel, double& Background, double& Noise) {
    Background = Noise = 0;
    std::vector<uint32_t> Hist(65536, 0);
    int64_t N = 0;
    for (int32_t y = 0; y < Frame.Height; y += 3) {
        const uint16_t* Row = Frame.Row(y);
        for (int32_t x = 0; x < Frame.Width; x += 3) {
            ++Hist[Row[size_t(x) * size_t(Frame.Channels) + size_t(Channel)]];
            ++N;
        }
    }
    if (N == 0) return;
    // Rounded up, so that with 5 samples the third value is the median.
    const int64_t Half = (N + 1) / 2;
    int64_t Cum = 0;
    int32_t Bg = 0;
    for (; Bg < 65536; ++Bg)
        if ((Cum += Hist[size_t(Bg)]) >= Half) break;
    // The deviations come from the first histogram without reading the frame again. Both sides
    // fold together: with a background of 100, the values 97 and 103 both count in bin 3.
    std::vector<uint32_t> Dev(65536, 0);
    for (int32_t v = 0; v < 65536; ++v)
        Dev[size_t(std::abs(v - Bg))] += Hist[size_t(v)];
    Cum = 0;
    int32_t D = 0;
    for (; D < 65536; ++D)
        if ((Cum += Dev[size_t(D)]) >= Half) break;
    Background = Bg;
    // 1.4826 turns a median absolute deviation into a standard deviation for normally distributed
    // noise, so a deviation of 10 gives 14.8. The minimum of 0.5 keeps the noise above zero for
    // FrameWeight.
    Noise = 1.4826 * std::max(0.5, double(D));
}

// Weights a frame by its variance relative to the reference, and with Weighting 2 also by star
// size. Twice the reference noise gives 0.25, and twice the FWHM on top gives 0.0625. The limits
// stop one frame from vanishing or dominating.
double FrameWeight(int32_t Weighting, const double* Noise, int32_t Channels, double RefNoise, double Fwhm,
                   double RefFwhm) {
    double m = 0;
    for (int32_t c = 0; c < Channels; ++c)
        m += Noise[c];
    m /= std::max(1, Channels);
    if (Weighting < 1 || !(m > 0) || !(RefNoise > 0)) return 1;
    double w = (RefNoise / m) * (RefNoise / m);
    // An FWHM that is not a number fails the comparison, so the star-size factor is left out
    // instead of spoiling the weight.
    if (Weighting == 2 && Fwhm > 0 && RefFwhm > 0) w *= (RefFwhm / Fwhm) * (RefFwhm / Fwhm);
    return std::clamp(w, 0.05, 20.0);
}

// Walks over the stack pixels, looks up their place in the frame through T, blends the four
// neighbours and updates a weighted running mean. The frame must have the size of the stack and at
// most 3 channels; ProcessFrame checks the size. Returns the number of clipped pixels, while
// Covered counts those the frame reached.
int32_t AccumulateFrame(TStackArrays& S, const TQXFrame& Frame, const TStackTransform& T,
                        const double* Offsets, const double* Noise, bool Clip, double ClipSigma,
                        double Weight, int64_t& Covered) {
    const int32_t W = S.Width, H = S.Height, C = S.Channels;
    float Off[3] = {0, 0, 0}, Floor[3] = {1, 1, 1};
    for (int32_t c = 0; c < C; ++c) {
        Off[c] = float(Offsets[c]);
        // A lower limit for the variance used in clipping: noise of 10 gives 49. Without it, a
        // pixel whose first samples happened to agree would reject nearly everything after them.
        Floor[c] = float(std::max(1.0, (0.7 * Noise[c]) * (0.7 * Noise[c])));
    }
    const double Sig = std::max(1.0, ClipSigma);
    const float K02 = float(Sig * Sig), w = float(Weight);
    const int32_t Bands = ParallelWorkerCount();
    // The bands count on their own and are summed after the loop, so the threads do not write to a
    // common counter.
    std::vector<int64_t> Rejected(size_t(Bands) + 1, 0), Cov(size_t(Bands) + 1, 0);
    const int32_t FC = Frame.Channels;
    auto Rows = [&](int32_t First, int32_t Last, int32_t Band) {
        int64_t Rej = 0, Cv = 0;
        for (int32_t y = First; y <= Last; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const double sx = T.A * x - T.B * y + T.Tx, sy = T.B * x + T.A * y + T.Ty;
                // The small margin keeps border pixels that rounding puts just outside. Written as
                // a negation, the test also skips a position that is not a number.
                if (!(sx >= -0.0001 && sx <= (W - 1) + 0.0001 && sy >= -0.0001 && sy <= (H - 1) + 0.0001))
                    continue;
                ++Cv;
                // A stack one pixel wide or high has no second column or row to blend with.
                const int32_t ix = std::max(0, std::min(W - 2, int32_t(sx)));
                const int32_t iy = std::max(0, std::min(H - 2, int32_t(sy)));
                const int32_t ix1 = std::min(ix + 1, W - 1), iy1 = std::min(iy + 1, H - 1);
                // At the right edge of a stack 100 wide, sx = 99 gives ix = 98 and fx = 1, so the
                // last column gets the full weight. The clamp takes up the margin allowed above.
                const float fx = float(std::clamp(sx - ix, 0.0, 1.0)),
                            fy = float(std::clamp(sy - iy, 0.0, 1.0));
                const uint16_t* R0 = Frame.Row(iy);
                const uint16_t* R1 = Frame.Row(iy1);
                float v[3];
                for (int32_t c = 0; c < C; ++c) {
                    v[c] = R0[ix * FC + c] * (1 - fx) * (1 - fy) + R0[ix1 * FC + c] * fx * (1 - fy) +
                           R1[ix * FC + c] * (1 - fx) * fy + R1[ix1 * FC + c] * fx * fy - Off[c];
                }
                const size_t p = size_t(y) * size_t(W) + size_t(x);
                const float k = S.Count[p], W0 = S.WeightSum[p];
                float* Mean = &S.Mean[p * size_t(C)];
                float* M2 = &S.M2[p * size_t(C)];
                // k counts the samples already accepted at this pixel. Below 5 the spread is too
                // poorly known to judge a new one.
                if (Clip && k >= 5) {
                    // Widens the limit while the spread is uncertain: g is 2 at k = 5, 1.5 at k =
                    // 9 and 1.1 at k = 41.
                    const float g = 1 + 4 / (k - 1), t2 = g * g * K02;
                    float SumS2 = 0, SumDev = 0;
                    for (int32_t c = 0; c < C; ++c) {
                        // M2 / W0 is the weighted variance; k / (k - 1) corrects it for the small
                        // sample.
                        SumS2 += std::max(M2[c] / W0 * k / (k - 1), Floor[c]);
                        // Absolute deviations: opposite deviations of the channels must not cancel.
                        SumDev += std::fabs(v[c] - Mean[c]);
                    }
                    // Compares squares and so needs no root. For one channel with variance 100,
                    // ClipSigma 3 and k = 5, the limit is 36 * 100 = 3600, so a deviation above 60
                    // is clipped. The pixel is then skipped in all channels, which share one count
                    // and weight.
                    if (t2 * SumS2 < SumDev * SumDev) {
                        ++Rej;
                        continue;
                    }
                }
                S.Count[p] = k + 1;
                S.WeightSum[p] = W0 + w;
                for (int32_t c = 0; c < C; ++c) {
                    // d must be taken before the mean moves, and the second factor of M2 after it.
                    // Mean 10 with weight 1 and a new value 14 of weight 1 gives mean 12 and adds
                    // 4 * 2 = 8 to M2.
                    const float d = v[c] - Mean[c];
                    Mean[c] += d * w / (W0 + w);
                    M2[c] += w * d * (v[c] - Mean[c]);
                }
            }
        Rejected[size_t(Band)] += Rej;
        Cov[size_t(Band)] += Cv;
    };
    // The bands cover different rows, so two threads do not touch the same stack pixel.
    ParallelFor(0, H - 1, Rows, 64);
    int64_t Rej = 0;
    Covered = 0;
    for (size_t i = 0; i < Rejected.size(); ++i) {
        Rej += Rejected[i];
        Covered += Cov[i];
    }
    return int32_t(Rej);
}

// Works the opposite way to AccumulateFrame: each frame pixel is shrunk, sent through the inverse
// of T onto a grid twice as fine, and shared out by overlap. There is no clipping, and M2 is left
// alone. Returns the number of single contributions.
int64_t DrizzleFrame(TStackArrays& S, const TQXFrame& Frame, const TStackTransform& T, const double* Offsets,
                     double Weight) {
    // A drop is 0.8 frame pixels wide, which is 1.6 output pixels, so h is 0.8. D is the squared
    // scale needed to invert T.
    const double s = 2, h = s * 0.8 * 0.5, D = T.A * T.A + T.B * T.B;
    const int32_t C = S.Channels, FC = Frame.Channels;
    int64_t Contrib = 0;
    for (int32_t y = 0; y < Frame.Height; ++y) {
        const uint16_t* Row = Frame.Row(y);
        for (int32_t x = 0; x < Frame.Width; ++x) {
            // Undoes MapPoint: the shift is removed first, then the rotation is turned back. With
            // a plain shift of Tx = 5, frame column 7 comes from reference column 2.
            const double xr = (T.A * (x - T.Tx) + T.B * (y - T.Ty)) / D;
            const double yr = (-T.B * (x - T.Tx) + T.A * (y - T.Ty)) / D;
            // Whole numbers are pixel centres in both grids. Reference column 0 therefore lands at
            // 0.5, midway between output columns 0 and 1, and not at 0.
            const double ox = s * (xr + 0.5) - 0.5, oy = s * (yr + 0.5) - 0.5;
            // The limits are cut to the stack. A drop wholly outside leaves X0 above X1, so the
            // inner loop does not run.
            const double X0 = std::max(0.0, std::floor(ox - h - 0.5)),
                         X1 = std::min(S.Width - 1.0, std::ceil(ox + h + 0.5));
            const double Y0 = std::max(0.0, std::floor(oy - h - 0.5)),
                         Y1 = std::min(S.Height - 1.0, std::ceil(oy + h + 0.5));
            for (double yy = Y0; yy <= Y1; ++yy) {
                const double ay = std::min(oy + h, yy + 0.5) - std::max(oy - h, yy - 0.5);
                if (!(ay > 0)) continue;
                for (double xx = X0; xx <= X1; ++xx) {
                    // The width shared by the drop and the output pixel. A drop at 0.5 spans -0.3
                    // to 1.3 and overlaps columns 0 and 1 by 0.8 each.
                    const double ax = std::min(ox + h, xx + 0.5) - std::max(ox - h, xx - 0.5);
                    if (!(ax > 0)) continue;
                    const size_t p = size_t(yy) * size_t(S.Width) + size_t(xx);
                    const float area = float(ax * ay), a = float(area * Weight);
                    const float Old = S.WeightSum[p];
                    S.WeightSum[p] = Old + a;
                    // The count grows by the covered area here, not by one, so it is generally a
                    // fraction in a drizzled stack.
                    S.Count[p] += area;
                    for (int32_t c = 0; c < C; ++c) {
                        float& M = S.Mean[p * size_t(C) + size_t(c)];
                        const float v = float(Row[x * FC + c] - Offsets[c]);
                        M += (v - M) * a / (Old + a);
                    }
                    ++Contrib;
                }
            }
        }
    }
    return Contrib;
}

// Gives uncovered pixels the mean of the covered ones within 2 pixels. It reads the stack and
// writes to Out, so a filled pixel does not feed its neighbours. Out must already hold a copy of
// the means; a hole without covered neighbours keeps that value.
void FillDrizzleHoles(const TStackArrays& S, std::vector<float>& Out) {
    const int32_t W = S.Width, H = S.Height, C = S.Channels;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const size_t p = size_t(y) * size_t(W) + size_t(x);
            if (S.WeightSum[p] > 0) continue;
            double Sum[3] = {0, 0, 0};
            int32_t N = 0;
            for (int32_t yy = std::max(0, y - 2); yy <= std::min(H - 1, y + 2); ++yy)
                for (int32_t xx = std::max(0, x - 2); xx <= std::min(W - 1, x + 2); ++xx) {
                    const size_t q = size_t(yy) * size_t(W) + size_t(xx);
                    if (!(S.WeightSum[q] > 0)) continue;
                    for (int32_t c = 0; c < C; ++c)
                        Sum[c] += S.Mean[q * size_t(C) + size_t(c)];
                    ++N;
                }
            if (N > 0)
                for (int32_t c = 0; c < C; ++c)
                    Out[p * size_t(C) + size_t(c)] = float(Sum[c] / N);
        }
}

// Produces the display or file image in Out without changing the stack: copy, fill holes, subtract
// the background model. An empty stack leaves Out as it was.
void RenderFloat(const TStackArrays& S, const TLiveStackSettings& Settings, std::vector<float>& Out,
                 bool Refit, TRenderInfo& Info, TGradientCache* Cache, int32_t Frames, int64_t Tick) {
    Info = {};
    if (S.Empty()) return;
    Out = S.Mean;
    if (S.Scale > 1) FillDrizzleHoles(S, Out);
    if (Settings.Gradient <= 0) return;
    TBackgroundModel Fresh;
    TBackgroundModel* Model = &Fresh;
    // A cached model is reused when it is under 2 seconds old, fits the degree and channel count,
    // and more than 10 frames are stacked; before that the image still changes quickly. Refit
    // bypasses the cache both for reading and for writing.
    const bool Reuse = !Refit && Cache && Cache->Valid && Cache->Model.Degree == Settings.Gradient &&
                       Cache->Model.Channels == S.Channels && Tick - Cache->Tick < 2000 && Frames > 10;
    if (Reuse) {
        Model = &Cache->Model;
    } else {
        FitBackgroundModel(Fresh, Out, S.Count, S.Width, S.Height, S.Channels, Settings.Gradient);
        if (!Refit && Cache) {
            Cache->Model = Fresh;
            Cache->Tick = Tick;
            Cache->Valid = true;
            Model = &Cache->Model;
        }
    }
    SubtractBackgroundModel(Out, S.Width, S.Height, *Model);
    Info.Cells = Model->Cells;
    Info.UsedCells = Model->UsedCells;
    Info.Range = Model->Spread;
}

// Result must already have the size of Buffer. Values are rounded and cut to 16 bits: 70000
// becomes 65535, and negative values or ones that are not a number become 0.
void ConvertToResult(const std::vector<float>& Buffer, TQXFrame& Result) {
    const int32_t N = int32_t(Buffer.size());
    uint16_t* Dst = Result.Data.data();
    ParallelFor(
        0, N - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            for (int32_t i = First; i <= Last; ++i) {
                const float v = Buffer[size_t(i)];
                Dst[i] = (v > 0) ? uint16_t(std::nearbyint(std::min(v, 65535.0f))) : 0;
            }
        },
        1048576);
}

} // namespace LiveStack

using namespace LiveStack;

// ---- TStackGate -------------------------------------------------------------------------------

void TStackGate::Arm(int32_t Count) {
    // Opens a round for Count stackers. The new generation makes Pass refuse frames that were
    // taken in for an earlier round, and the event is reset so that the new callers wait.
    std::lock_guard<std::mutex> L(FLock);
    ++FGeneration;
    Pending = Count;
    Open = true;
    FEvent.Reset();
}

uint64_t TStackGate::Generation() {
    std::lock_guard<std::mutex> L(FLock);
    return FGeneration;
}

bool TStackGate::IsBusy() {
    std::lock_guard<std::mutex> L(FLock);
    return Pending > 0 || Waiters > 0;
}

// A meeting point: the callers of a round wait until the last has reported and then get a common
// answer. With three stackers, one failure gives false to all three, so their channels keep the
// same set of frames.
bool TStackGate::Pass(bool Success, uint64_t Generation) {
    {
        // The lock is released before the wait; otherwise the other stackers could not report and
        // the wait would run into its time-out.
        std::lock_guard<std::mutex> L(FLock);
        if (Generation != FGeneration) return false;
        // A failure closes the round but does not wake the others early; they still wait for the
        // remaining reports.
        if (!Success) Open = false;
        if (Pending > 0) --Pending;
        if (Pending == 0) FEvent.Set();
        ++Waiters;
    }
    const bool Signalled = FEvent.WaitFor(WaitMs);
    std::lock_guard<std::mutex> L(FLock);
    --Waiters;
    // The generation is compared again because Cancel or Arm may have come during the wait. Cancel
    // wakes the waiters through the same event, and they must not take that for success.
    const bool Answer = Signalled && Open && Generation == FGeneration;
    if (Waiters == 0) Pending = 0;
    return Answer;
}

// Wakes the waiting stackers at once. They find a new generation and return false.
void TStackGate::Cancel() {
    std::lock_guard<std::mutex> L(FLock);
    ++FGeneration;
    Open = false;
    Pending = 0;
    FEvent.Set();
}

// ---- TStackSharedRef --------------------------------------------------------------------------

void TStackSharedRef::Clear() {
    // An empty RefStars marks that no reference exists. The new generation keeps a frame taken in
    // before the clearing from becoming the next reference.
    std::lock_guard<std::mutex> L(FLock);
    ++FGeneration;
    RefStars.clear();
    RefMeasured.clear();
}

uint64_t TStackSharedRef::Generation() {
    std::lock_guard<std::mutex> L(FLock);
    return FGeneration;
}

void TStackSharedRef::SetStars(const TStarArray& Stars, const TStarArray& Measured) {
    std::lock_guard<std::mutex> L(FLock);
    RefStars = Stars;
    RefMeasured = Measured;
}

bool TStackSharedRef::Acquire(const TStarArray& Stars, const TStarArray& Measured, int32_t Width,
                              int32_t Height, TStarArray& OutStars, TStarArray& OutMeasured) {
    // The generation is read before the other overload takes the lock; Generation locks the same
    // mutex, which cannot be locked twice by one thread.
    return Acquire(Stars, Measured, Width, Height, OutStars, OutMeasured, Generation());
}

// The first caller supplies the reference and gets its own stars back with false. Later callers
// get the stored reference with true, meaning that they must align to it. A caller with an
// outdated generation also gets its own stars and false, but publishes nothing.
bool TStackSharedRef::Acquire(const TStarArray& Stars, const TStarArray& Measured, int32_t Width,
                              int32_t Height, TStarArray& OutStars, TStarArray& OutMeasured,
                              uint64_t Generation) {
    std::lock_guard<std::mutex> L(FLock);
    if (Generation != FGeneration) {
        OutStars = Stars;
        OutMeasured = Measured;
        return false;
    }
    if (RefStars.empty()) {
        RefStars = Stars;
        RefMeasured = Measured;
        RefWidth = Width;
        RefHeight = Height;
        OutStars = Stars;
        OutMeasured = Measured;
        return false;
    }
    OutStars = RefStars;
    OutMeasured = RefMeasured;
    return true;
}

// ---- TLiveStacker -----------------------------------------------------------------------------

void TStackThread::Execute() {
    FOwner.StackLoop(*this);
}

namespace {
// MatchWithGuess cannot align with fewer than 3 stars, so a lower setting is raised to 3.
TLiveStackSettings Sanitised(TLiveStackSettings S) {
    S.MinStars = std::max(3, S.MinStars);
    return S;
}
} // namespace

TLiveStacker::TLiveStacker(const TLiveStackSettings& Settings) : FSettings(Sanitised(Settings)) {
    FThread = std::make_unique<TStackThread>(*this);
    FThread->Start();
}

TLiveStacker::~TLiveStacker() {
    // The order matters: the stop flag first, then the wake-up so the loop sees it without waiting
    // out its pause, and the join before the thread object and the members it uses go away.
    FThread->Terminate();
    FWake.Set();
    FThread->WaitFor();
    FThread.reset();
}

bool TLiveStacker::Consume(TQXFrame& Frame) {
    // The generations are noted on arrival, not when the frame is processed. A frame that waited
    // through a re-arming or a clearing is then recognised as outdated.
    const uint64_t GateGen = Gate ? Gate->Generation() : 0;
    const uint64_t RefGen = SharedRef ? SharedRef->Generation() : 0;
    {
        std::lock_guard<std::mutex> L(FStateLock);
        // There is one waiting place: a newer frame replaces the one not yet taken, which counts
        // as skipped.
        if (FPending) ++FStatus.Skipped;
        FIntake.Assign(Frame);
        FIntakeGate = GateGen;
        FIntakeRef = RefGen;
        FPending = true;
    }
    FWake.Set();
    return true;
}

void TLiveStacker::Reset() {
    {
        std::lock_guard<std::mutex> L(FStateLock);
        // Only a request: the arrays belong to the stack thread, which clears them after finishing
        // the frame it may be working on. The waiting frame is dropped with the old stack.
        FResetRequested = true;
        FPending = false;
    }
    FWake.Set();
}

void TLiveStacker::SetSettings(const TLiveStackSettings& Settings) {
    {
        std::lock_guard<std::mutex> L(FStateLock);
        // A changed gradient setting shows without a new frame. The comparison has to come before
        // the settings are overwritten.
        if (Settings.Gradient != FSettings.Gradient) FRenderRequested = true;
        FSettings = Sanitised(Settings);
    }
    FWake.Set();
}

// Hands out a result once; until the next rendering further calls return false and leave Dest
// alone.
bool TLiveStacker::TakeResult(TQXFrame& Dest) {
    std::lock_guard<std::mutex> L(FStateLock);
    if (!FResultReady || FResult.Width <= 0) return false;
    Dest.Assign(FResult);
    FResultReady = false;
    return true;
}

void TLiveStacker::GetStatus(TStackStatus& Status) {
    std::lock_guard<std::mutex> L(FStateLock);
    Status = FStatus;
}

bool TLiveStacker::IsIdle() {
    std::lock_guard<std::mutex> L(FStateLock);
    return !FPending && !FBusy && !FResetRequested && FLoadPath.empty();
}

void TLiveStacker::GetRefStars(TStarArray& Stars) {
    std::lock_guard<std::mutex> L(FStackLock);
    Stars = FRefStars;
}

void TLiveStacker::GetRefMeasured(TStarArray& Stars) {
    std::lock_guard<std::mutex> L(FStackLock);
    Stars = FRefMeasured;
}

void TLiveStacker::StackLoop(TStackThread& Thread) {
    while (!Thread.Terminated()) {
        // Wakes on a signal, or after 200 ms so that the stop flag is looked at regularly.
        FWake.WaitFor(200);
        bool DoReset, DoRender, Taken = false;
        {
            std::lock_guard<std::mutex> L(FStateLock);
            // Requests are read and cleared under one lock, so one that arrives later is kept for
            // the next turn.
            DoReset = FResetRequested;
            DoRender = FRenderRequested;
            FResetRequested = FRenderRequested = false;
            if (FPending) {
                FProcessing.Swap(FIntake);
                FFrameGate = FIntakeGate;
                FFrameRef = FIntakeRef;
                FPending = false;
                Taken = true;
            }
            if (Taken || DoReset) FBusy = true;
        }
        // The reset precedes the frame: a frame handed in after Reset, but picked up in the same
        // turn, becomes the new reference.
        if (DoReset) ResetStack();
        std::string Path;
        uint64_t Ticket = 0;
        {
            std::lock_guard<std::mutex> L(FStateLock);
            // The swap empties the request so that it runs once, and the ticket is read under the
            // same lock so that the two belong together.
            Path.swap(FLoadPath);
            if (!Path.empty()) Ticket = FLoadWanted;
        }
        if (!Path.empty()) LoadStackState(Path, Ticket);
        if (DoRender && !Taken && FRefSet && FStatus.Frames > 0) {
            try {
                RenderResult();
            } catch (const std::exception&) {
            }
        }
        if (Taken) {
            FGateReleased = false;
            try {
                ProcessFrame(FProcessing);
            } catch (const std::exception& E) {
                // An exception costs one frame; the thread goes on with the next.
                std::lock_guard<std::mutex> L(FStateLock);
                FStatus.Message = Translate("Error: ") + E.what();
                ++FStatus.Rejected;
            }
            // If an exception ended the frame before it reported to the gate, the failure is
            // reported here, so that the other stackers need not wait for the time-out.
            if (Gate && !FGateReleased) Gate->Pass(false, FFrameGate);
        }
        if (Taken || DoReset) {
            std::lock_guard<std::mutex> L(FStateLock);
            FBusy = false;
        }
    }
}

void TLiveStacker::ResetStack() {
    // Makes the next frame that passes the checks the reference. The sizes may then change, as the
    // size check applies only to a set reference.
    FRefSet = false;
    FGradient = {};
    {
        std::lock_guard<std::mutex> L(FStackLock);
        FRefStars.clear();
        FRefMeasured.clear();
        FStack.Clear();
        FLast = TStackTransform{};
    }
    std::lock_guard<std::mutex> L(FStateLock);
    FStatus = TStackStatus{};
    FStatus.Message = Translate("Waiting for the reference frame");
    FResult.SetSize(0, 0, 1);
    FResultReady = false;
}

// Counts and reports a refused frame and tells the gate once. The state lock is released before
// Pass, which may wait for the other stackers and would otherwise block GetStatus and Consume.
void TLiveStacker::RejectFrame(const std::string& Text) {
    {
        std::lock_guard<std::mutex> L(FStateLock);
        ++FStatus.Rejected;
        FStatus.Message = Translate("Rejected: ") + Text;
    }
    if (Gate && !FGateReleased) {
        FGateReleased = true;
        Gate->Pass(false, FFrameGate);
    }
}

// Runs on the stack thread. The checks come first and leave through RejectFrame without adding to
// the arrays; after the gate has agreed, the frame is accumulated and rendered.
void TLiveStacker::ProcessFrame(const TQXFrame& Frame) {
    TLiveStackSettings Set;
    double RefFwhm;
    {
        std::lock_guard<std::mutex> L(FStateLock);
        // One copy of the settings serves the whole frame, so a change from another thread cannot
        // take effect halfway.
        Set = FSettings;
        RefFwhm = FStatus.RefFwhm;
    }
    TStarArray Stars, Measured;
    TDetectStats Stats;
    DetectStarsFull(Stars, Frame, Stats, 100, 6.0, 3000, Measured);
    const double Fwhm = FrameFwhm(Stars, Stats.MedianFwhm);
    if (Frame.IsBayer())
        DebayerBilinear(Frame, FWork);
    else
        FWork.Assign(Frame);
    const int32_t W = FWork.Width, H = FWork.Height, C = FWork.Channels;
    // Compared with the scale the stack was allocated with, not the current setting: a frame 1000
    // wide fits a stack 2000 wide at scale 2. A changed Scale takes effect with the next reference
    // frame.
    if (FRefSet &&
        (W * FStack.Scale != FStack.Width || H * FStack.Scale != FStack.Height || C != FStack.Channels))
        return RejectFrame(Translate("frame size differs from the reference (reset the stack)"));
    if (Set.AlignMode != 2 && int32_t(Stars.size()) < Set.MinStars)
        return RejectFrame(fmt::sprintf(Translate("too few stars (%d)"), int32_t(Stars.size())));
    TStackTransform T;
    // For a frame that is not aligned, the message later gives the number of stars found in place
    // of matches.
    int32_t MatchCount = int32_t(Stars.size()), Fine = 0;
    const bool First = !FRefSet;
    if (First && Set.AlignMode != 2 && SharedRef) {
        TStarArray RS, RM;
        // True means that another stacker already supplied the reference. This first frame must
        // then be aligned to it, so that the stacks share one pixel grid.
        const bool Other = SharedRef->Acquire(Stars, Measured, W, H, RS, RM, FFrameRef);
        {
            std::lock_guard<std::mutex> L(FStackLock);
            FRefStars = std::move(RS);
            FRefMeasured = std::move(RM);
        }
        if (Other) {
            {
                std::lock_guard<std::mutex> L(FStackLock);
                FLast = TStackTransform{};
            }
            if (!AlignFrame(FRefStars, Stars, W, H, Set.AlignMode, FLast, T, MatchCount)) {
                {
                    std::lock_guard<std::mutex> L(FStackLock);
                    // FRefSet is still false, so the next frame asks for the shared reference
                    // again; the stars stored for this attempt are withdrawn.
                    FRefStars.clear();
                    FRefMeasured.clear();
                }
                return RejectFrame(
                    fmt::sprintf(Translate("alignment to the reference failed (matches %d)"), MatchCount));
            }
            Fine = RefineTransform(FRefMeasured, Measured, Set.AlignMode, T);
            if (Set.AlignMode == 0) {
                T.A = 1;
                T.B = 0;
            }
            if (!ScaleHolds(FRefStars, Stars, FRefMeasured, Measured, W, H, T)) {
                {
                    std::lock_guard<std::mutex> L(FStackLock);
                    FRefStars.clear();
                    FRefMeasured.clear();
                }
                return RejectFrame(Translate("scale differs from the reference"));
            }
        }
    } else if (First) {
        std::lock_guard<std::mutex> L(FStackLock);
        FRefStars = Stars;
        FRefMeasured = Measured;
    }
    if (First) {
        // The arrays are allocated on the stack thread but under the stack lock: SaveFits and
        // SaveState read them from the GUI thread.
        {
            std::lock_guard<std::mutex> L(FStackLock);
            FStack.Scale = std::max(1, Set.Scale);
            FStack.Allocate(W * FStack.Scale, H * FStack.Scale, C);
            FRefFrame.CopyMeta(Frame);
            FLast = T;
        }
        // Set before the gate is asked; if the round turns out incomplete, it is taken back below
        // and the next frame starts the stack.
        FRefSet = true;
        FPrevious = T;
        FJumpPending = false;
        std::lock_guard<std::mutex> L(FStateLock);
        FStatus.RefFwhm = RefFwhm = Fwhm;
    } else {
        if (Set.FwhmFactor > 0 && !std::isnan(RefFwhm) && !std::isnan(Fwhm) &&
            RefFwhm * Set.FwhmFactor < Fwhm)
            return RejectFrame(fmt::sprintf(Translate("FWHM %.2f > %.1f × reference"), Fwhm, Set.FwhmFactor));
        if (Set.AlignMode != 2) {
            if (!AlignFrame(FRefStars, Stars, W, H, Set.AlignMode, FLast, T, MatchCount))
                return RejectFrame(fmt::sprintf(Translate("alignment failed (matches %d)"), MatchCount));
            Fine = RefineTransform(FRefMeasured, Measured, Set.AlignMode, T);
            if (Set.AlignMode == 0) {
                T.A = 1;
                T.B = 0;
            }
            if (!ScaleHolds(FRefStars, Stars, FRefMeasured, Measured, W, H, T))
                return RejectFrame(Translate("scale differs from the reference"));
            {
                // SaveState reads the last transform under the stack lock.
                std::lock_guard<std::mutex> L(FStackLock);
                // Stored before the shift test, so that even a frame refused for its jump gives
                // the next one a good first guess. FPrevious, the base of the jump test, moves
                // only after that test.
                FLast = T;
            }
            if (Set.MaxShift > 0) {
                const double Jump = TransformJump(FPrevious, T, W, H);
                if (Jump > Set.MaxShift) {
                    // A single jump is refused, but a second frame near the same new place is
                    // accepted. With MaxShift 50 and a field moved by 200 px, the first frame is
                    // rejected and remembered, and the next one within 50 px of it becomes the new
                    // base.
                    if (!(FJumpPending && TransformJump(FPendingT, T, W, H) <= Set.MaxShift)) {
                        FPendingT = T;
                        FJumpPending = true;
                        return RejectFrame(
                            fmt::sprintf(Translate("shift %.0f px > %d px"), Jump, Set.MaxShift));
                    }
                }
            }
            FPrevious = T;
            FJumpPending = false;
        }
    }
    if (Gate) {
        // Marked first, because RejectFrame below would otherwise report to the gate a second
        // time.
        FGateReleased = true;
        if (!Gate->Pass(true, FFrameGate)) {
            if (First) FRefSet = false;
            return RejectFrame(Translate("incomplete filter sequence"));
        }
    }
    double Bg[3] = {0, 0, 0}, Noise[3] = {0, 0, 0}, Off[3] = {0, 0, 0};
    for (int32_t c = 0; c < C && c < 3; ++c)
        EstimateChannelBackground(FWork, c, Bg[c], Noise[c]);
    // The first frame sets the levels that later frames are compared with, both for the offsets
    // and for the weights.
    if (First) {
        std::lock_guard<std::mutex> L(FStackLock);
        FRefNoise = 0;
        for (int32_t c = 0; c < C; ++c) {
            FRefBackground[c] = Bg[c];
            FRefNoise += Noise[c] / C;
        }
    }
    // Shifts the frame to the background of the reference: a channel at 520 against 500 has 20
    // subtracted from its values.
    if (Set.Normalize)
        for (int32_t c = 0; c < C; ++c)
            Off[c] = Bg[c] - FRefBackground[c];
    const double Weight = First ? 1.0 : FrameWeight(Set.Weighting, Noise, C, FRefNoise, Fwhm, RefFwhm);
    int32_t RejectedPx = 0;
    int64_t Covered = 0;
    {
        // Accumulation, normal or drizzled, always under the stack lock: SaveFits and SaveState
        // read the arrays meanwhile.
        std::lock_guard<std::mutex> L(FStackLock);
        if (FStack.Scale > 1)
            DrizzleFrame(FStack, FWork, T, Off, Weight);
        else
            RejectedPx =
                AccumulateFrame(FStack, FWork, T, Off, Noise, Set.Clip, Set.ClipSigma, Weight, Covered);
    }
    const std::string Msg = Set.AlignMode == 2 ? Translate("OK, no alignment")
                                               : fmt::sprintf(Translate("OK, matches %d"), MatchCount);
    {
        std::lock_guard<std::mutex> L(FStateLock);
        TStackStatus& S = FStatus;
        ++S.Frames;
        S.TotalExposure += Frame.Exposure;
        S.Dx = T.Tx;
        S.Dy = T.Ty;
        S.RotationDeg = std::atan2(T.B, T.A) * 57.29577951308232;
        S.Scale = std::hypot(T.A, T.B);
        S.Matches = Fine;
        S.Fwhm = Fwhm;
        S.Weight = Weight;
        S.RejectedPixels = RejectedPx;
        // Drizzling does not set Covered, which stays 0 and gives 0 percent instead of a division
        // by zero.
        S.RejectedPixelPct = Covered > 0 ? RejectedPx * 100.0 / double(Covered) : 0;
        S.TotalRejectedPixels += RejectedPx;
        S.BackgroundOffset = Bg[0] - FRefBackground[0];
        S.Message = Msg;
        S.Width = FStack.Width;
        S.Height = FStack.Height;
        S.Channels = FStack.Channels;
    }
    // Comes after the status update, since the rendering reads the new frame count for the cache
    // rule and the frame number.
    RenderResult();
}

void TLiveStacker::RenderResult() {
    TLiveStackSettings Set;
    int32_t Frames;
    {
        std::lock_guard<std::mutex> L(FStateLock);
        Set = FSettings;
        Frames = FStatus.Frames;
    }
    // Only this thread changes the arrays, so it reads them without the stack lock.
    TRenderInfo Info;
    // The slow part runs without the state lock, so status calls and new frames are not held up by
    // the gradient fit.
    RenderFloat(FStack, Set, FRender, false, Info, &FGradient, Frames, TickCount64());
    std::lock_guard<std::mutex> L(FStateLock);
    FResult.SetSize(FStack.Width, FStack.Height, FStack.Channels);
    FResult.CopyMeta(FRefFrame);
    // Set after CopyMeta, which would otherwise put the camera's own values in place of those for
    // the stacked image.
    FResult.MaxADU = 65535;
    FResult.SensorType = FStack.Channels == 3 ? 1 : 0;
    FResult.FrameNo = Frames;
    // Written under the state lock, so TakeResult cannot copy a half-converted image.
    ConvertToResult(FRender, FResult);
    FStatus.GradientRange = Info.Range;
    FStatus.GradientTiles = Info.UsedCells;
    FResultReady = true;
}

// Renders afresh from the stack and writes it while holding the stack lock, so accumulation waits
// until the file is done. Returns false when nothing has been stacked.
bool TLiveStacker::SaveFits(const std::string& FileName, const TFitsMeta& Meta) {
    std::vector<float> Buf;
    TFitsMeta M = Meta;
    int32_t Frames;
    double Total;
    std::lock_guard<std::mutex> SL(FStackLock);
    TLiveStackSettings Set;
    {
        std::lock_guard<std::mutex> L(FStateLock);
        Set = FSettings;
        Frames = FStatus.Frames;
        Total = FStatus.TotalExposure;
    }
    if (Frames < 1 || FStack.Empty()) return false;
    TRenderInfo Info;
    // Without a cache: the cached model belongs to the stack thread and may be older than the last
    // frames.
    RenderFloat(FStack, Set, Buf, true, Info, nullptr, Frames, 0);
    for (float& v : Buf)
        if (!(v > 0)) v = 0;
    // A finer grid has smaller pixels: at scale 2 a pixel size of 3.8 is recorded as 1.9.
    if (FStack.Scale > 1) {
        M.PixelSizeX /= FStack.Scale;
        M.PixelSizeY /= FStack.Scale;
    }
    WriteFitsStack(FileName, FStack.Width, FStack.Height, FStack.Channels, Buf, FRefFrame, M, Frames, Total);
    return true;
}

// The caller must hold the stack lock, which covers the reference data read after the status. The
// pixel arrays are not copied here.
void TLiveStacker::FillState(TStackStateData& D) {
    {
        std::lock_guard<std::mutex> L(FStateLock);
        D.Frames = FStatus.Frames;
        D.Rejected = FStatus.Rejected;
        D.TotalExposure = FStatus.TotalExposure;
        D.RefFwhm = FStatus.RefFwhm;
        D.TotalRejectedPixels = FStatus.TotalRejectedPixels;
    }
    for (int c = 0; c < 3; ++c)
        D.RefBackground[c] = FRefBackground[c];
    D.RefNoise = FRefNoise;
    D.LastTransform = FLast;
    D.RefExposure = FRefFrame.Exposure;
    D.RefGain = FRefFrame.Gain;
    D.RefOffset = FRefFrame.Offset;
    D.RefBinX = FRefFrame.BinX;
    D.RefBinY = FRefFrame.BinY;
    D.RefDateObs = FRefFrame.DateObs;
    D.RefStars = FRefStars;
    D.RefMeasured = FRefMeasured;
}

bool TLiveStacker::SaveState(const std::string& FileName) {
    std::lock_guard<std::mutex> SL(FStackLock);
    TStackStateData D;
    FillState(D);
    if (D.Frames < 1 || FStack.Empty()) return false;
    // The arrays are written straight from the stack (under the stack lock): a copy would double
    // the memory. A temporary beside the target is moved over it, so a failed save keeps the old file.
    const std::string Tmp = FileName + ".tmp";
    try {
        std::ofstream Out(Tmp, std::ios::binary | std::ios::trunc);
        if (!Out) throw Exception(fmt::sprintf(Translate("cannot create %s"), Tmp));
        WriteStackState(Out, D, FStack);
        // Closing writes out the buffered rest, so a full disk may show only now; the stream is
        // tested again before the old file is replaced.
        Out.close();
        if (!Out) throw Exception(fmt::sprintf(Translate("cannot write %s"), Tmp));
    } catch (...) {
        std::remove(Tmp.c_str());
        throw;
    }
    ReplaceTmpFile(Tmp, FileName);
    return true;
}

// Hands the file to the stack thread and blocks, looking every 10 ms for the answer. The stack
// changes hands on that thread, so loading cannot collide with a frame in progress.
bool TLiveStacker::LoadState(const std::string& FileName, std::string& ErrorText) {
    ErrorText.clear();
    // A negative time-out stands for a disk that never answers: nothing is asked of the thread,
    // so that no load can finish before the caller looks.
    if (LoadTimeoutMs < 0) {
        ErrorText = Translate("loading did not finish in time");
        return false;
    }
    {
        std::lock_guard<std::mutex> L(FStateLock);
        // The waiting frame belongs to the stack about to be replaced.
        FPending = false;
        FLoadDone = false;
        FLoadPath = FileName;
        // A new ticket for this request. Zero stands for nobody waiting, which the time-out below
        // uses.
        FLoadWanted = ++FLoadTicket;
    }
    FWake.Set();
    const int64_t Start = TickCount64();
    for (;;) {
        {
            std::lock_guard<std::mutex> L(FStateLock);
            // Tested before the time limit, so a load that has just finished counts even when the
            // limit has passed too.
            if (FLoadDone) {
                ErrorText = FLoadError;
                return ErrorText.empty();
            }
            if (TickCount64() - Start > LoadTimeoutMs) {
                // Final: the request is withdrawn, and a load already running drops what it read.
                FLoadPath.clear();
                FLoadWanted = 0;
                ErrorText = Translate("loading did not finish in time");
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TLiveStacker::LoadStackState(const std::string& FileName, uint64_t Ticket) {
    std::string Error;
    auto D = std::make_unique<TStackStateData>();
    {
        std::ifstream In(FileName, std::ios::binary);
        if (!In)
            Error = fmt::sprintf(Translate("cannot open %s"), FileName);
        else
            ReadStackState(In, *D, Error);
    }
    if (Error.empty()) {
        // The whole file was read and checked; only now is the running stack replaced.
        std::lock_guard<std::mutex> SL(FStackLock);
        // With both locks held, the ticket test and the replacement are one step: LoadState cannot
        // time out between them and report a failure for a stack that was replaced.
        std::lock_guard<std::mutex> L(FStateLock);
        if (FLoadWanted != Ticket) return; // the caller gave up; the running stack stays
        // The old arrays move into D and are freed with it below, before the rendering needs
        // memory of its own.
        std::swap(FStack, D->Arrays);
        FRefStars = std::move(D->RefStars);
        FRefMeasured = std::move(D->RefMeasured);
        for (int c = 0; c < 3; ++c)
            FRefBackground[c] = D->RefBackground[c];
        FRefNoise = D->RefNoise;
        // The saved transform serves both as the next first guess and as the base of the jump
        // test.
        FLast = FPrevious = D->LastTransform;
        FJumpPending = false;
        FRefFrame.Exposure = D->RefExposure;
        FRefFrame.Gain = D->RefGain;
        FRefFrame.Offset = D->RefOffset;
        FRefFrame.BinX = D->RefBinX;
        FRefFrame.BinY = D->RefBinY;
        FRefFrame.DateObs = D->RefDateObs;
        FRefFrame.MaxADU = 65535;
        // The cached background model was fitted to the old stack and could still look recent
        // enough to be reused.
        FGradient = {};
        FRefSet = true;
        FStatus = TStackStatus{};
        FStatus.Frames = D->Frames;
        FStatus.Rejected = D->Rejected;
        FStatus.TotalExposure = D->TotalExposure;
        FStatus.RefFwhm = D->RefFwhm;
        FStatus.TotalRejectedPixels = D->TotalRejectedPixels;
        FStatus.Width = FStack.Width;
        FStatus.Height = FStack.Height;
        FStatus.Channels = FStack.Channels;
        FStatus.Message =
            fmt::sprintf(TranslatePlural("Resuming from the saved state (%d frame)",
                                         "Resuming from the saved state (%d frames)", D->Frames),
                         D->Frames);
    }
    D.reset();
    if (Error.empty()) {
        try {
            // Called with both locks released, since RenderResult takes the state lock itself.
            RenderResult();
        } catch (const std::exception& E) {
            Error = E.what();
        }
    }
    std::lock_guard<std::mutex> L(FStateLock);
    // A request that was given up or followed by a newer one must not report, or the newer caller
    // would take this answer for its own.
    if (FLoadWanted != Ticket) return;
    FLoadError = Error;
    FLoadDone = true;
}
