#include "geo/ring.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace skylay {

namespace {

// ceil(x - 0.5) clamped to [lo, hi] in floating point first, so that huge or non-finite
// positions never reach an integer conversion.
int64_t centreIndex(double x, int64_t lo, int64_t hi, int64_t ifNan) {
  if (std::isnan(x)) return ifNan;
  const double c = std::ceil(x - 0.5);
  if (c <= static_cast<double>(lo)) return lo;
  if (c >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(c);
}

}  // namespace

std::vector<RingVertex> readRing(const std::string& path) {
  std::vector<RingVertex> ring;
  std::ifstream in(path);
  if (!in) return ring;
  double x, y;
  while (in >> x >> y) ring.push_back({x, y});
  return ring;
}

void ringCrossings(std::span<const RingVertex> ring, double y, std::vector<double>& crossings) {
  crossings.clear();
  const size_t n = ring.size();
  for (size_t k = 0; k < n; ++k) {
    const RingVertex& a = ring[k];
    const RingVertex& b = ring[k == 0 ? n - 1 : k - 1];
    if ((a.y > y) == (b.y > y)) continue;
    const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    // Only overflowing vertices give NaN; sorting must never see one.
    if (!std::isnan(x)) crossings.push_back(x);
  }
  std::sort(crossings.begin(), crossings.end());
}

std::pair<int64_t, int64_t> centreSpan(double xa, double xb, int64_t lo, int64_t hi) {
  const int64_t first = centreIndex(xa, lo, hi, hi);
  const int64_t end = centreIndex(xb, lo, hi, lo);
  return {first, end};
}

}  // namespace skylay
