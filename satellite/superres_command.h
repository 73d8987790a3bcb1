#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace skylay {

int runSuperRes(int argc, char** argv);

// Seconds spent in the phases of one run (for benchmarks).
struct SuperResTimings {
  double input = 0;      // reading the image and mask, reflectance planes, loading the model
  double inference = 0;  // the network runs
  double blend = 0;      // frequency-domain blend and stitching
  double output = 0;     // ring mask, stretch and both output files
  int64_t tiles = 0;
};
int runSuperRes(int argc, char** argv, SuperResTimings* timings);

// Start positions of 128-pixel tiles along an axis of n pixels: multiples of 96, the last
// tile ending exactly at the edge (or [0] when n <= 128).
std::vector<int32_t> tileStarts(int32_t n);

// Limits of the 8-bit stretch from pooled red, green and blue values: the values of rank
// n / 50 and 49 n / 50, hi at least lo + 0.01; 0 and 0.2 for 100 values or fewer.
std::pair<float, float> stretchLimits(std::vector<float> pool);
// The byte of one colour value: 0 below lo, 255 from hi on, gamma 1 / 1.2 in between.
uint8_t stretchByte(float value, float lo, float hi);

}  // namespace skylay
