/*
 * Compares the median functions with std::nth_element on value sets with ties, narrow spreads,
 * values outside 0 to 1 and no values at all. The scratch vector candidates is shared by the
 * calls, so what one case leaves in it must not change the next result.
 */
#include "core/median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace skylay {
namespace {

// Takes a copy because nth_element reorders it, and needs at least one value. Index size / 2 is
// the upper middle: {0.7, 0.2} sorts to 0.2, 0.7 and gives 0.7.
float byNthElement(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

TEST(UpperMedianOfUnitValues, FindsTheElementNthElementFinds) {
  std::mt19937 rng(7);
  auto uniform = [&](int n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<float> values;
  };
  std::vector<Case> cases{
      {"one value", {0.3f}},
      {"two values: the upper", {0.7f, 0.2f}},
      {"odd count", {0.5f, 0.1f, 0.9f, 0.3f, 0.7f}},
      {"all equal", std::vector<float>(200, 0.25f)},
      {"ties around the middle", {0.4f, 0.4f, 0.1f, 0.4f, 0.9f, 0.4f}},
      {"zeros and one", {0.0f, 0.0f, 0.0f, 1.0f}},
      {"below 1/256, one bucket", {0.001f, 0.0005f, 0.003f, 0.0001f, 0.002f}},
      {"outside 0 ... 1", {-2.0f, 5.0f, 1.5f, -0.1f, 1.0f, 3.0f, 0.5f}},
      {"neighbours in one bucket", {0.5f, std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 0.0f), 0.5f}},
      {"200 spread", uniform(200, 0.0f, 1.0f)},
      {"201 narrow", uniform(201, 0.2f, 0.21f)},
      {"1000 dark", uniform(1000, 0.0f, 0.02f)},
  };
  std::vector<float> candidates;
  for (const Case& c : cases) {
    const float want = byNthElement(c.values);
    EXPECT_EQ(upperMedianOfUnitValues(c.values, candidates), want) << c.name;
    // upperMedian gets a writable span, so it works on a copy and the windows below still see the
    // original order.
    std::vector<float> copy = c.values;
    EXPECT_EQ(upperMedian(std::span<float>(copy)), want) << c.name;
    // Guesses that hold (tight, wide, the median at the window's lower edge) and that fail
    // (below it, above it, ending at it, empty).
    struct Window {
      float lo, hi;
      bool holds;
    };
    // The next float above the median. Windows leave out their upper end, so [want, up) holds the
    // median and nothing else, while [want, want) is empty.
    const float up = std::nextafter(want, 1e30f);
    for (const Window w : {Window{want * 0.99f - 1e-6f, up, true}, Window{-10, 10, true},
                           Window{want, up, true}, Window{-10, want, false},
                           Window{up, 10, false}, Window{want, want, false}}) {
      // Starts as the wrong answer, so a call that never sets it fails the check below.
      bool held = !w.holds;
      EXPECT_EQ(upperMedianNear(c.values, w.lo, w.hi, candidates, held), want)
          << c.name << " [" << w.lo << ", " << w.hi << ")";
      EXPECT_EQ(held, w.holds) << c.name << " [" << w.lo << ", " << w.hi << ")";
    }
  }
  // No values give NaN, and no guess can hold for them.
  EXPECT_TRUE(std::isnan(upperMedianOfUnitValues({}, candidates)));
  bool held = true;
  EXPECT_TRUE(std::isnan(upperMedianNear({}, 0, 1, candidates, held)));
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace skylay
