// Registration of a frame's stars onto a reference frame's stars without a prior guess: star
// triangles compared by shape vote for star correspondences, models from pairs of the best
// correspondences are tested against all stars, the winner is refined by least squares.
// Results are repeatable bit for bit: the random draws come from a generator with a fixed seed
// that lives in the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ZorvFrameQuality.h"

struct TZorvPoint {
    double X = 0, Y = 0;
};
using TZorvPoints = std::vector<TZorvPoint>;

// Maps a frame point (x, y) to the reference: when Mirrored y = -y first; then
// x' = A x - B y + Tx, y' = B x + A y + Ty, with A = scale cos(rotation), B = scale sin(rotation).
struct TRegTransform {
    double A = 1, B = 0, Tx = 0, Ty = 0;
    bool Mirrored = false;
};

inline TRegTransform IdentityTransform() {
    return TRegTransform{};
}
double TransformScale(const TRegTransform& T);
// Degrees.
double TransformRotation(const TRegTransform& T);
void ApplyTransform(const TRegTransform& T, double X, double Y, double& OutX, double& OutY);

struct TZorvRegResult {
    bool Ok = false;
    TRegTransform Transform;
    int32_t Matched = 0;
    double Rms = 0; // NaN when nothing matched
    std::string Text;
};

// The two star lists of a registration, as distinct types so that a caller cannot pass them the
// wrong way round: the transform found maps positions of the TFrameStars onto the TReferenceStars.
template <class Role> class TRegStarList {
public:
    explicit TRegStarList(std::span<const TZorvStarMeasure> Stars) : FStars(Stars) {}
    std::span<const TZorvStarMeasure> Stars() const { return FStars; }

private:
    std::span<const TZorvStarMeasure> FStars;
};
using TReferenceStars = TRegStarList<struct TReferenceRole>;
using TFrameStars = TRegStarList<struct TFrameRole>;

// Finds the similarity (rotation, uniform scale, shift, and a mirror flip when the plain attempt
// fails) mapping the frame's stars onto the reference's. Both lists sorted by Flux, brightest
// first: triangles come from the first 25 stars of each. A Tolerance (pixels) not above 0 counts
// as 2. Never raises: a failure gives Ok false and a text saying why.
void RegisterStars(TZorvRegResult& Result, const TReferenceStars& Reference, const TFrameStars& Frame,
                   double Tolerance);

// Least-squares similarity over the first min(count, count) pairs mapping Frame onto Ref; false
// (and the identity) with fewer than 2 pairs or when all frame points coincide.
bool FitSimilarity(const TZorvPoints& Frame, const TZorvPoints& Ref, TRegTransform& Transform);

// The steps of the search, for whoever needs them alone.
namespace ZorvRegister {

// A star triangle: V0, V1, V2 are the stars opposite the shortest, middle and longest side;
// R1 = middle / longest, R2 = shortest / longest; Orient +1 when (P[V1] - P[V0]) x (P[V2] - P[V0])
// is 0 or more, else -1.
struct TTri {
    int32_t V0 = 0, V1 = 0, V2 = 0;
    double R1 = 0, R2 = 0;
    int32_t Orient = 1;
};
using TTris = std::vector<TTri>;

struct TPair {
    int32_t FrameIdx = 0, RefIdx = 0, Votes = 0;
};

// Every triple i < j < k of the first N points whose longest side is at least 10 pixels, whose
// shortest is at least 0.05 of it and whose three sides differ by at least 0.02 of the longest.
TTris BuildStarTriangles(const TZorvPoints& Points, int32_t N);

// Maps each frame point in order (without mirroring) and pairs it with the nearest reference point
// not yet taken that lies strictly within Tolerance (the lowest index on equal distances).
// Returns the number of pairs; Rms is the root mean square distance, NaN without pairs.
int32_t MatchPoints(const TZorvPoints& Frame, const TZorvPoints& Ref, const TRegTransform& T,
                    double Tolerance, TZorvPoints& MatchedFrame, TZorvPoints& MatchedRef, double& Rms);

// One attempt, with the frame's y negated when Mirror.
void RegisterCore(TZorvRegResult& Result, std::span<const TZorvStarMeasure> Reference,
                  std::span<const TZorvStarMeasure> Frame, bool Mirror, double Tolerance);

} // namespace ZorvRegister
