/*
 * Finds the shift, rotation and scale that carry a frame's stars onto a reference's. RegisterStars
 * runs RegisterCore on the stars as they are and, if that fails, with Y negated. RegisterCore
 * compares triangles from the first stars of both lists, lets similar ones vote for star pairs,
 * builds trial models from two pairs each, keeps the one with the highest match count and refines
 * it by least squares. Point lists keep the input order, so an index names the same star
 * throughout and brighter stars are matched first.
 */
#include "ZorvRegister.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/printf.h>

// A and B hold the scale times the cosine and sine of the rotation, so A = 0, B = 2 means scale 2
// here and 90 degrees in TransformRotation.
double TransformScale(const TRegTransform& T) {
    return std::sqrt(T.A * T.A + T.B * T.B);
}

double TransformRotation(const TRegTransform& T) {
    return std::atan2(T.B, T.A) * 180.0 / M_PI;
}

void ApplyTransform(const TRegTransform& T, double X, double Y, double& OutX, double& OutY) {
    if (T.Mirrored) Y = -Y;
    OutX = T.A * X - T.B * Y + T.Tx;
    OutY = T.B * X + T.A * Y + T.Ty;
}

// Closed-form least squares over points paired by index: both lists are centred on their means,
// then A and B are the summed dot and cross products over the summed squared frame distances.
// Frame (0,0), (2,0) and Ref (5,5), (5,9) give sums 0, 4 and 2, so A = 0, B = 2, Tx = 5, Ty = 5.
// On false, Transform stays as IdentityTransform made it.
bool FitSimilarity(const TZorvPoints& Frame, const TZorvPoints& Ref, TRegTransform& Transform) {
    Transform = IdentityTransform();
    const size_t n = std::min(Frame.size(), Ref.size());
    if (n <= 1) return false;
    double mx = 0, my = 0, rx = 0, ry = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += Frame[i].X;
        my += Frame[i].Y;
        rx += Ref[i].X;
        ry += Ref[i].Y;
    }
    mx /= double(n);
    my /= double(n);
    rx /= double(n);
    ry /= double(n);
    double sab = 0, sc = 0, sq = 0;
    for (size_t i = 0; i < n; ++i) {
        const double u = Frame[i].X - mx, v = Frame[i].Y - my;
        const double s = Ref[i].X - rx, t = Ref[i].Y - ry;
        sab += u * s + v * t;
        sc += u * t - v * s;
        sq += u * u + v * v;
    }
    // All frame points coincide, so rotation and scale are undefined and the divisions below would
    // be by zero.
    if (sq == 0) return false;
    Transform.A = sab / sq;
    Transform.B = sc / sq;
    Transform.Tx = rx - (Transform.A * mx - Transform.B * my);
    Transform.Ty = ry - (Transform.A * my + Transform.B * mx);
    return true;
}

namespace ZorvRegister {

namespace {

// The number of triangles grows with the cube of this: 25 stars give up to 2300 per list.
constexpr int32_t kPatternStars = 25;
constexpr double kRatioTolerance = 0.006;
constexpr int32_t kMaxModels = 400;

double Dist(const TZorvPoint& P, const TZorvPoint& Q) {
    return std::hypot(P.X - Q.X, P.Y - Q.Y);
}

// The call's own generator: the same inputs always draw the same candidates.
struct TRegRandom {
    uint32_t State = 20261205u;
    int32_t Next(int32_t P) {
        // The state wraps modulo 2^32. The low bits of such a generator repeat quickly, so they
        // are shifted out; P must be above 0.
        State = State * 1664525u + 1013904223u;
        return int32_t((State >> 8) % uint32_t(P));
    }
};

// A bucket grid over the reference points for the nearest-neighbour search, about one point per
// cell and cells no smaller than the tolerance, so a query looks at one to four cells. Points that
// cannot match anything (NaN) are left out. Every query gives the same answer as a scan of the
// whole list.
class TRefIndex {
public:
    TRefIndex(const TZorvPoints& Ref, double Tolerance) : FRef(Ref) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        std::vector<int32_t> usable;
        for (int32_t i = 0; i < int32_t(Ref.size()); ++i) {
            const TZorvPoint& p = Ref[size_t(i)];
            if (!std::isfinite(p.X) || !std::isfinite(p.Y)) continue;
            usable.push_back(i);
            x0 = std::min(x0, p.X);
            y0 = std::min(y0, p.Y);
            x1 = std::max(x1, p.X);
            y1 = std::max(y1, p.Y);
        }
        if (usable.empty()) return;
        const double w = x1 - x0, h = y1 - y0;
        // The third term bounds columns and rows when the points lie almost on a line, and the
        // last keeps a single point from giving size 0. 100 points over 1000 by 1000 with
        // tolerance 2 give cells of 100 and an 11 by 11 grid.
        FCell = std::max({Tolerance, std::sqrt(w * h / double(usable.size())), (w + h) / 4096, 1e-9});
        FInv = 1 / FCell;
        FX0 = x0;
        FY0 = y0;
        FW = int32_t(std::min(w / FCell, 4096.0)) + 1;
        FH = int32_t(std::min(h / FCell, 4096.0)) + 1;
        FStart.assign(size_t(FW) * size_t(FH) + 1, 0);
        for (int32_t i : usable)
            ++FStart[CellOf(Ref[size_t(i)]) + 1];
        // Running totals turn the counts into start offsets: cells holding 2, 0 and 1 points give
        // FStart 0, 2, 2, 3.
        for (size_t c = 1; c < FStart.size(); ++c)
            FStart[c] += FStart[c - 1];
        FItems.resize(usable.size());
        std::vector<int32_t> fill(FStart.begin(), FStart.end() - 1);
        for (int32_t i : usable)
            FItems[size_t(fill[CellOf(Ref[size_t(i)])]++)] = i;
    }

    // The nearest untaken point strictly within Tolerance (lowest index on equal distances), -1
    // when none; D2 receives the squared distance.
    int32_t Nearest(double X, double Y, double Tolerance, const std::vector<char>& Taken, double& D2) const {
        if (FItems.empty()) return -1;
        int32_t cx0, cx1, cy0, cy1;
        if (!Span(X, Tolerance, FX0, FW, cx0, cx1) || !Span(Y, Tolerance, FY0, FH, cy0, cy1)) return -1;
        const double limit = Tolerance * Tolerance;
        int32_t best = -1;
        double bestD2 = 0;
        for (int32_t cy = cy0; cy <= cy1; ++cy)
            for (int32_t cx = cx0; cx <= cx1; ++cx) {
                const size_t c = size_t(cy) * size_t(FW) + size_t(cx);
                for (int32_t k = FStart[c]; k < FStart[c + 1]; ++k) {
                    const int32_t i = FItems[size_t(k)];
                    if (Taken[size_t(i)]) continue;
                    const double dx = FRef[size_t(i)].X - X, dy = FRef[size_t(i)].Y - Y;
                    const double d2 = dx * dx + dy * dy;
                    if (!(d2 < limit)) continue;
                    // Cells are visited in grid order, not index order, so equal distances need
                    // the explicit index comparison to agree with a scan of the list.
                    if (best < 0 || d2 < bestD2 || (d2 == bestD2 && i < best)) {
                        best = i;
                        bestD2 = d2;
                    }
                }
            }
        D2 = bestD2;
        return best;
    }

private:
    size_t CellOf(const TZorvPoint& P) const {
        // FW came from a division and this uses FInv, so rounding could put an outermost point one
        // cell too far without the clamp.
        const int32_t cx = std::min(int32_t((P.X - FX0) * FInv), FW - 1);
        const int32_t cy = std::min(int32_t((P.Y - FY0) * FInv), FH - 1);
        return size_t(cy) * size_t(FW) + size_t(cx);
    }

    // The cells from V - Tol to V + Tol along one axis, with a margin for rounding; false when
    // that misses the grid.
    bool Span(double V, double Tol, double Origin, int32_t Count, int32_t& First, int32_t& Last) const {
        const double lo = (V - Tol - Origin) * FInv - 1e-6, hi = (V + Tol - Origin) * FInv + 1e-6;
        // The range is tested as doubles before the casts, since a far-off position would not fit
        // an int32_t. With origin 0, cell 100, V = 199 and Tol = 2 the span is 1.97 to 2.01, cells
        // 1 and 2.
        if (!(hi >= 0) || !(lo < Count)) return false; // NaN too
        First = lo <= 0 ? 0 : int32_t(lo);
        Last = hi >= Count - 1 ? Count - 1 : int32_t(hi);
        return true;
    }

    // Only a reference is held, so the point list must outlive the index and stay unchanged.
    const TZorvPoints& FRef;
    double FX0 = 0, FY0 = 0, FCell = 1, FInv = 1;
    int32_t FW = 0, FH = 0;
    std::vector<int32_t> FStart, FItems;
};

// Counts the pairs of MatchPoints. With Beat >= 0 it gives up as soon as the count can no longer
// exceed Beat, returning a value not above it.
int32_t CountMatches(const TZorvPoints& Frame, const TRefIndex& Index, const TRegTransform& T,
                     double Tolerance, std::vector<char>& Taken, int32_t Beat, TZorvPoints* MatchedFrame,
                     TZorvPoints* MatchedRef, const TZorvPoints* Ref, double* SumD2) {
    std::fill(Taken.begin(), Taken.end(), char(0));
    int32_t count = 0;
    const int32_t n = int32_t(Frame.size());
    for (int32_t f = 0; f < n; ++f) {
        // Even if all remaining stars matched, the count could not pass Beat: with 100 stars, Beat
        // 40 and 10 matches at f = 70, 10 + 30 is not above 40.
        if (Beat >= 0 && count + (n - f) <= Beat) return count;
        const TZorvPoint& p = Frame[size_t(f)];
        // T.Mirrored is not looked at: a mirrored run passes points whose Y is already negated.
        const double x = T.A * p.X - T.B * p.Y + T.Tx, y = T.B * p.X + T.A * p.Y + T.Ty;
        double d2 = 0;
        const int32_t r = Index.Nearest(x, y, Tolerance, Taken, d2);
        if (r < 0) continue;
        // An earlier frame star keeps its reference star even if a later one lies closer.
        Taken[size_t(r)] = 1;
        ++count;
        if (MatchedFrame) {
            MatchedFrame->push_back(p);
            MatchedRef->push_back((*Ref)[size_t(r)]);
            *SumD2 += d2;
        }
    }
    return count;
}

int32_t MatchWithIndex(const TZorvPoints& Frame, const TZorvPoints& Ref, const TRefIndex& Index,
                       const TRegTransform& T, double Tolerance, std::vector<char>& Taken,
                       TZorvPoints& MatchedFrame, TZorvPoints& MatchedRef, double& Rms) {
    MatchedFrame.clear();
    MatchedRef.clear();
    double sum = 0;
    const int32_t count =
        CountMatches(Frame, Index, T, Tolerance, Taken, -1, &MatchedFrame, &MatchedRef, &Ref, &sum);
    Rms = count > 0 ? std::sqrt(sum / count) : NAN;
    return count;
}

// A value that prints as zero with Decimals decimals prints without a minus sign.
double Unsigned0(double V, int Decimals) {
    // With 2 decimals the bound is 0.005, so -0.004 becomes 0.0 instead of printing as -0.00.
    return std::fabs(V) < 0.5 * std::pow(10.0, -Decimals) ? 0.0 : V;
}

TZorvPoints PointsOf(std::span<const TZorvStarMeasure> Stars, bool Mirror) {
    TZorvPoints points(Stars.size());
    for (size_t i = 0; i < Stars.size(); ++i)
        points[i] = {Stars[i].X, Mirror ? -Stars[i].Y : Stars[i].Y};
    return points;
}

} // namespace

TTris BuildStarTriangles(const TZorvPoints& Points, int32_t N) {
    TTris tris;
    N = std::min(N, int32_t(Points.size()));
    struct TSide {
        double Len;
        int32_t Opposite;
    };
    for (int32_t i = 0; i < N; ++i)
        for (int32_t j = i + 1; j < N; ++j)
            for (int32_t k = j + 1; k < N; ++k) {
                // Each side carries the vertex facing it, so after sorting V0, V1 and V2 name
                // corners by shape, and triangles of equal shape correspond corner by corner.
                TSide s[3] = {{Dist(Points[size_t(j)], Points[size_t(k)]), i},
                              {Dist(Points[size_t(i)], Points[size_t(k)]), j},
                              {Dist(Points[size_t(i)], Points[size_t(j)]), k}};
                // Three elements sorted by insertion: equal lengths keep their order.
                for (int a = 1; a < 3; ++a)
                    for (int b = a; b > 0 && s[b].Len < s[b - 1].Len; --b)
                        std::swap(s[b], s[b - 1]);
                const double sh = s[0].Len, mid = s[1].Len, lo = s[2].Len;
                // lo is the longest side. Tiny or needle-like triangles have unsteady ratios, and
                // sides closer than 2 percent of lo could swap order through centroid noise. Sides
                // 30, 40 and 50 pass and give R1 = 0.8, R2 = 0.6; 30, 49.5 and 50 fail. The
                // negated tests also drop NaN.
                if (!(lo >= 10) || !(sh / lo >= 0.05) || !(mid - sh >= 0.02 * lo) || !(lo - mid >= 0.02 * lo))
                    continue;
                TTri t;
                t.V0 = s[0].Opposite;
                t.V1 = s[1].Opposite;
                t.V2 = s[2].Opposite;
                t.R1 = mid / lo;
                t.R2 = sh / lo;
                const TZorvPoint &p0 = Points[size_t(t.V0)], &p1 = Points[size_t(t.V1)],
                                 &p2 = Points[size_t(t.V2)];
                // The sign tells a triangle from its mirror image, whose side ratios are
                // identical.
                const double cross = (p1.X - p0.X) * (p2.Y - p0.Y) - (p1.Y - p0.Y) * (p2.X - p0.X);
                t.Orient = cross >= 0 ? 1 : -1;
                tris.push_back(t);
            }
    return tris;
}

int32_t MatchPoints(const TZorvPoints& Frame, const TZorvPoints& Ref, const TRegTransform& T,
                    double Tolerance, TZorvPoints& MatchedFrame, TZorvPoints& MatchedRef, double& Rms) {
    const TRefIndex index(Ref, Tolerance);
    std::vector<char> taken(Ref.size(), 0);
    return MatchWithIndex(Frame, Ref, index, T, Tolerance, taken, MatchedFrame, MatchedRef, Rms);
}

void RegisterCore(TZorvRegResult& Result, std::span<const TZorvStarMeasure> Reference,
                  std::span<const TZorvStarMeasure> Frame, bool Mirror, double Tolerance) {
    Result = TZorvRegResult{};
    Result.Rms = NAN;
    const TZorvPoints framePts = PointsOf(Frame, Mirror), refPts = PointsOf(Reference, false);
    const int32_t nF = std::min(int32_t(Frame.size()), kPatternStars);
    const int32_t nR = std::min(int32_t(Reference.size()), kPatternStars);
    if (nF < 3 || nR < 3) {
        Result.Text = fmt::sprintf("too few stars (frame %d, reference %d)", int32_t(Frame.size()),
                                   int32_t(Reference.size()));
        return;
    }

    const TTris frameTris = BuildStarTriangles(framePts, nF);
    TTris refTris = BuildStarTriangles(refPts, nR);
    if (frameTris.empty() || refTris.empty()) {
        Result.Text = "no usable triangles";
        return;
    }
    std::stable_sort(refTris.begin(), refTris.end(),
                     [](const TTri& a, const TTri& b) { return a.R1 < b.R1; });

    // Matching triangle shapes vote for their vertex correspondences.
    std::vector<int32_t> votes(size_t(nF) * size_t(nR), 0);
    for (const TTri& ft : frameTris) {
        // The sorted R1 limits the scan to a window, and the exact test follows inside: for R1 =
        // 0.8 it runs from 0.788 to 0.812 and accepts 0.794 to 0.806.
        auto it = std::lower_bound(refTris.begin(), refTris.end(), ft.R1 - 2 * kRatioTolerance,
                                   [](const TTri& t, double r) { return t.R1 < r; });
        for (; it != refTris.end() && it->R1 <= ft.R1 + 2 * kRatioTolerance; ++it) {
            if (std::fabs(it->R1 - ft.R1) > kRatioTolerance || std::fabs(it->R2 - ft.R2) > kRatioTolerance ||
                it->Orient != ft.Orient)
                continue;
            ++votes[size_t(ft.V0) * size_t(nR) + size_t(it->V0)];
            ++votes[size_t(ft.V1) * size_t(nR) + size_t(it->V1)];
            ++votes[size_t(ft.V2) * size_t(nR) + size_t(it->V2)];
        }
    }
    std::vector<TPair> candidates;
    for (int32_t k = 0; k < nF; ++k) {
        TPair best{k, -1, 0};
        for (int32_t r = 0; r < nR; ++r) {
            const int32_t v = votes[size_t(k) * size_t(nR) + size_t(r)];
            if (v > best.Votes) best = {k, r, v};
        }
        // A single vote may be chance. Two frame stars can still name the same reference star
        // here.
        if (best.Votes > 1) candidates.push_back(best);
    }
    const int32_t p = int32_t(candidates.size());
    if (p < 2) {
        Result.Text = "no matching triangles";
        return;
    }

    // Models from two correspondences each, tested against all stars.
    const TRefIndex index(refPts, Tolerance);
    std::vector<char> taken(refPts.size(), 0);
    TRegTransform model = IdentityTransform();
    int32_t bestCount = 0;
    const auto tryModel = [&](const TPair& g, const TPair& f) {
        const TZorvPoint &fg = framePts[size_t(g.FrameIdx)], &ff = framePts[size_t(f.FrameIdx)];
        // Over a short baseline small centroid errors become large rotation errors: 1 pixel across
        // 10 is almost 6 degrees.
        if (Dist(fg, ff) < 10) return;
        TRegTransform t;
        if (!FitSimilarity({fg, ff}, {refPts[size_t(g.RefIdx)], refPts[size_t(f.RefIdx)]}, t)) return;
        const double scale = TransformScale(t);
        // Two pairs that share one reference star give scale 0 and end here.
        if (scale < 0.5 || scale > 2) return;
        // Passing bestCount as Beat ends hopeless models early, and an equal count leaves the
        // earlier model in place.
        const int32_t count =
            CountMatches(framePts, index, t, Tolerance, taken, bestCount, nullptr, nullptr, nullptr, nullptr);
        if (count > bestCount) {
            bestCount = count;
            model = t;
        }
    };
    // Up to 20 candidates make at most 190 pairs, and all are tried; from 21 on there are 400
    // random draws, and drawing the same candidate twice uses one up.
    if (p * p <= kMaxModels) {
        for (int32_t g = 0; g < p; ++g)
            for (int32_t f = g + 1; f < p; ++f)
                tryModel(candidates[size_t(g)], candidates[size_t(f)]);
    } else {
        TRegRandom random;
        for (int32_t draw = 0; draw < kMaxModels; ++draw) {
            const int32_t g = random.Next(p), f = random.Next(p);
            if (g != f) tryModel(candidates[size_t(g)], candidates[size_t(f)]);
        }
    }
    // The two pairs that made a model fit it by construction; a third match is the first real
    // support.
    if (bestCount <= 2) {
        Result.Text = fmt::sprintf("no consistent model (%d candidate pairs)", p);
        return;
    }

    // Least-squares refinement on all matched pairs.
    TZorvPoints matchedFrame, matchedRef;
    double rms = NAN;
    // Each round pairs the stars again under the improved model, which may add or drop some,
    // before the next fit.
    for (int32_t round = 0; round < 3; ++round) {
        if (MatchWithIndex(framePts, refPts, index, model, Tolerance, taken, matchedFrame, matchedRef, rms) <
            3)
            break;
        TRegTransform refined;
        if (!FitSimilarity(matchedFrame, matchedRef, refined))
            break; // coinciding frame stars: keep the model
        model = refined;
    }
    // The model may have changed after the last matching, so count and rms are taken anew for the
    // final one.
    Result.Matched =
        MatchWithIndex(framePts, refPts, index, model, Tolerance, taken, matchedFrame, matchedRef, rms);
    Result.Rms = rms;
    // Set only now: the fit used points already flipped, while ApplyTransform flips raw ones
    // itself.
    model.Mirrored = Mirror;
    Result.Transform = model;

    const int32_t fewer = int32_t(std::min(Frame.size(), Reference.size()));
    const double scale = TransformScale(model);
    // Refinement can move the scale, so it is tested again. With 51 stars in the shorter list 16
    // matches are needed (0.3 * 51 = 15.3); with 13 or fewer the floor of 4 decides.
    Result.Ok = Result.Matched >= 4 && Result.Matched >= 0.3 * fewer && scale >= 0.5 && scale <= 2;
    if (Result.Ok)
        Result.Text =
            fmt::sprintf("%d stars, rms %.2f px, scale %.4f, rotation %.2f deg, shift %.1f, %.1f px%s",
                         Result.Matched, Result.Rms, scale, Unsigned0(TransformRotation(model), 2),
                         Unsigned0(model.Tx, 1), Unsigned0(model.Ty, 1), Mirror ? ", mirrored" : "");
    else
        Result.Text = fmt::sprintf("only %d of %d stars matched", Result.Matched, fewer);
}

} // namespace ZorvRegister

void RegisterStars(TZorvRegResult& Result, const TReferenceStars& Reference, const TFrameStars& Frame,
                   double Tolerance) {
    if (!(Tolerance > 0)) Tolerance = 2.0; // NaN too
    ZorvRegister::RegisterCore(Result, Reference.Stars(), Frame.Stars(), false, Tolerance);
    if (Result.Ok) return;
    // The mirrored attempt has its own result, so when both fail the text of the plain attempt
    // remains.
    TZorvRegResult mirrored;
    ZorvRegister::RegisterCore(mirrored, Reference.Stars(), Frame.Stars(), true, Tolerance);
    if (mirrored.Ok) Result = mirrored;
}
