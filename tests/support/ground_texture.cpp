/*
 * Makes repeatable ground texture without stored state: valueNoise hashes the four lattice corners
 * round a point and blends them, and groundColour turns a grey level into RGB.
 */
#include "support/ground_texture.h"

#include <cmath>

namespace skylay::test {

double valueNoise(double x, double y, double cell, uint32_t seed) {
  auto hash = [seed](int64_t i, int64_t j) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(j) * 0xC2B2AE3D27D4EB4Full ^ seed;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h & 0xFFFF) / 65535.0;
  };
  const double fx = x / cell, fy = y / cell;
  // Floor, not a bare cast, keeps cells even below zero: x = -0.5 with cell 1 gives i = -1 and
  // fraction 0.5, where truncation would give 0 and -0.5.
  const int64_t i = static_cast<int64_t>(std::floor(fx)), j = static_cast<int64_t>(std::floor(fy));
  auto smooth = [](double t) { return t * t * (3 - 2 * t); };
  const double u = smooth(fx - i), v = smooth(fy - j);
  return (1 - v) * ((1 - u) * hash(i, j) + u * hash(i + 1, j)) +
         v * ((1 - u) * hash(i, j + 1) + u * hash(i + 1, j + 1));
}

void groundColour(double g, uint8_t* rgb) {
  rgb[0] = static_cast<uint8_t>(std::lround(g));
  rgb[1] = static_cast<uint8_t>(std::lround(0.8 * g + 20));
  rgb[2] = static_cast<uint8_t>(std::lround(255 - 0.6 * g));
}

}  // namespace skylay::test
