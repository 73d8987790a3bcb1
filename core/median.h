#pragma once
#include <span>

namespace skylay {

// The program's one median: the element of rank n / 2 (counting from 0) of the values in
// ascending order, so an even count gives the upper of the two middle values. Found by
// selection; the values are reordered. NaN for no values.
double upperMedian(std::span<double> values);
float upperMedian(std::span<float> values);

}  // namespace skylay
