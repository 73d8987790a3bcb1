/*
 * Turns a seed into a repeatable sequence, and integers into hashes, with unsigned arithmetic that
 * wraps on overflow. The constructor expands the seed into the four state words; the uniform,
 * integer and normal draws all advance them through next(), so adding or removing one draw shifts
 * those after it.
 */
#include "sample/random.h"

#include <cmath>
#include <numbers>

namespace skylay::sample {

namespace {

uint64_t splitmix(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  return mixHash(state);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

uint64_t mixHash(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t hashOf(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 29)) + b * 0xC2B2AE3D27D4EB4Full;
  h = (h ^ (h >> 31)) + c * 0x165667B19E3779F9ull;
  h = (h ^ (h >> 27)) + d * 0x27D4EB2F165667C5ull;
  return mixHash(h);
}

Random::Random(uint64_t seed) {
  uint64_t state = seed;
  for (auto& s : s_) s = splitmix(state);
}

uint64_t Random::next() {
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Random::uniform() { return hashUnit(next()); }

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

int32_t Random::below(int32_t n) {
  // The draw stays below 1, so n itself cannot come out: n = 5 and a draw of 0.99 give 4.
  return n <= 0 ? 0 : static_cast<int32_t>(uniform() * n);
}

double Random::normal(double sigma) {
  // Box-Muller with one draw per call keeps the sequence simple to follow.
  double u1 = 1.0 - uniform();
  double u2 = uniform();
  // u1 lies in (0, 1], which keeps the logarithm finite.
  return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

}  // namespace skylay::sample
