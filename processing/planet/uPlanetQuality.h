// Small measuring helpers of the planetary stacker: the rank threshold of the keep-best rules,
// the extent of a planetary disc from its pixel counts, the sub-pixel vertex of three costs and
// the median of a few shifts. Each keeps its own rule: they are not interchangeable with the
// medians and peak fits of other units.
#pragma once

#include <cstdint>
#include <vector>

#include "planet/uPlanetStack.h"

// Halves to even, as every rounding of the planetary stacker.
int32_t RoundHalfEven(double Value);

// -1 for an empty list; otherwise, with Pct clamped to 1..100, the value of ascending rank
// n - ((n * Pct - 1) div 100) - 1: the smallest of the best ceil(n * Pct / 100) values.
float RankThreshold(std::vector<float> List, int32_t Pct);

// Half-extent of the disc along one axis from the counts of its pixels per column (or row): the
// walk from Centre to both sides stops after three empty entries in a row.
double DiscExtent(const std::vector<int32_t>& Counts, double Centre);

// Vertex of the parabola through (-1, A), (0, B), (1, C), clamped to -0.5..0.5; 0 when the
// curvature |A - 2B + C| is below 1e-12 or when a cost is not finite (a shift that saw no pixels
// has the largest Double as its cost and must not move the position).
double ParabolaOffset(double A, double B, double C);

// The element at index Count div 2 of the first Count values, sorted (List is reordered).
float MedianOfFew(float* List, int32_t Count);

// The median of each figure of the shapes (Isolated as a whole number).
TPlanetDiscShape MedianShape(const std::vector<TPlanetDiscShape>& Shapes);

// A disc unlike the median one: pixel count, extent or contrast outside 0.8..1.25 times the
// median's, or far more isolated bright pixels (hot pixels) than a count like the median's
// varies by.
bool ShapeUnlike(const TPlanetDiscShape& Shape, const TPlanetDiscShape& Median);

// The shapes needed before a frame can be told apart from the others.
constexpr size_t kPlanetShapesNeeded = 5;
