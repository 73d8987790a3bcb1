#include "core/median.h"

#include <algorithm>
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

}  // namespace

double upperMedian(std::span<double> values) { return select(values); }
float upperMedian(std::span<float> values) { return select(values); }

}  // namespace skylay
