#include "core/median.h"

#include <algorithm>
#include <bit>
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
// higher one: the bits of a float that is not negative rise with it. 32 buckets per octave
// from 1/256 to 1; below and above go to the end buckets (negative values have negative
// bits). Integer steps without branches, which the scene's values would mispredict.
inline int bucketOf(float v) {
  constexpr int32_t kOne = 0x3f800000 >> 18;  // the key of 1.0
  const int32_t key = (std::bit_cast<int32_t>(v) >> 18) - (kOne - kBuckets);
  return std::min(std::max(key, 0), kBuckets - 1);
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
  // Every value is written and only those of the bucket kept: no branch per value.
  if (candidates.size() < values.size()) candidates.resize(values.size());
  size_t m = 0;
  for (const float v : values) {
    candidates[m] = v;
    m += bucketOf(v) == bucket;
  }
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(rank),
                   candidates.begin() + static_cast<std::ptrdiff_t>(m));
  return candidates[rank];
}

float upperMedianNear(std::span<const float> values, float lo, float hi,
                      std::vector<float>& candidates, bool& inWindow) {
  inWindow = false;
  if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
  if (candidates.size() < values.size()) candidates.resize(values.size());
  size_t below = 0, m = 0;
  for (const float v : values) {
    candidates[m] = v;
    below += v < lo;
    m += (v >= lo) & (v < hi);
  }
  const size_t rank = values.size() / 2;
  if (rank < below || rank >= below + m) return upperMedianOfUnitValues(values, candidates);
  inWindow = true;
  const auto at = candidates.begin() + static_cast<std::ptrdiff_t>(rank - below);
  std::nth_element(candidates.begin(), at, candidates.begin() + static_cast<std::ptrdiff_t>(m));
  return *at;
}

}  // namespace skylay
