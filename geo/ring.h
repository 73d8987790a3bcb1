#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace skylay {

// One vertex of a polygon ring, in whatever coordinates the caller works in.
struct RingVertex {
  double x = 0;
  double y = 0;
};

// Reads a ring file: numbers separated by any white space, taken in pairs (x, y), up to the
// end or the first token that is not a number; a lone last number is dropped. A file that
// cannot be opened reads as an empty ring. The ring closes by itself.
std::vector<RingVertex> readRing(const std::string& path);

// The x positions where the ring's edges cross the horizontal line at `y`, sorted ascending,
// into `crossings` (cleared first). An edge crosses when exactly one of its ends lies below
// the line (y greater); an end exactly on the line counts as not below. Taken in pairs, the
// crossings bound the inside by the even-odd rule.
void ringCrossings(std::span<const RingVertex> ring, double y, std::vector<double>& crossings);

// The columns c in [lo, hi) whose centre c + 0.5 lies in [xa, xb): {first, end}, empty
// (first >= end) when there are none or the bounds are not finite numbers.
std::pair<int64_t, int64_t> centreSpan(double xa, double xb, int64_t lo, int64_t hi);

}  // namespace skylay
