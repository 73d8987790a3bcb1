#include "core/median.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace skylay {

namespace {

template <class T>
T select(std::span<T> values) {
  if (values.empty()) return std::numeric_limits<T>::quiet_NaN();
  auto mid = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

constexpr int kBuckets = 256;

// Non-decreasing in v, so that every value of a lower bucket is below every value of a
// higher one; without branches, which the scene's values would mispredict.
inline int bucketOf(float v) {
  constexpr float kBelowOne = 0x1.fffffep-1f;
  return static_cast<int>(std::max(0.0f, std::min(v, kBelowOne)) * kBuckets);
}

}  // namespace

double upperMedian(std::span<double> values) { return select(values); }
float upperMedian(std::span<float> values) { return select(values); }

float upperMedianOfUnitValues(std::span<const float> values, std::vector<float>& candidates) {
  if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
  uint32_t counts[kBuckets] = {};
  for (const float v : values) ++counts[bucketOf(v)];
  size_t rank = values.size() / 2;
  int bucket = 0;
  while (counts[bucket] <= rank) rank -= counts[bucket++];
  if (candidates.size() < counts[bucket]) candidates.resize(counts[bucket]);
  size_t m = 0;
  for (const float v : values)
    if (bucketOf(v) == bucket) candidates[m++] = v;
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(rank),
                   candidates.begin() + static_cast<std::ptrdiff_t>(m));
  return candidates[rank];
}

}  // namespace skylay
