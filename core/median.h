#pragma once
#include <span>
#include <vector>

namespace skylay {

// The program's one median: the element of rank n / 2 (counting from 0) of the values in
// ascending order, so an even count gives the upper of the two middle values. Found by
// selection; the values are reordered. NaN for no values.
double upperMedian(std::span<double> values);
float upperMedian(std::span<float> values);

// The same value as upperMedian for values without NaN (where +0 and -0 tie, either may
// come back), found without reordering them and in a fraction of the steps when they lie
// in [0, 1] (as linear light does): they are counted into 256 buckets (32 per octave down
// to 1/256), and only the bucket that holds rank n / 2 is searched. Values outside [0, 1]
// are still exact, counted into the end buckets. candidates is the caller's buffer, so that
// a loop over many medians allocates nothing after the first.
float upperMedianOfUnitValues(std::span<const float> values, std::vector<float>& candidates);

// upperMedianOfUnitValues with a guess: when the median lies in [lo, hi) it is found in one
// pass over the values and a selection among those in the window; otherwise as above.
// Returns the median and sets inWindow to whether the guess held.
float upperMedianNear(std::span<const float> values, float lo, float hi,
                      std::vector<float>& candidates, bool& inWindow);

}  // namespace skylay
