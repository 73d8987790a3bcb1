#pragma once
#include <cstdint>

namespace skylay::sample {

// A small deterministic generator (xoshiro256**, seeded by splitmix64) with its own
// uniform and normal draws, so that a seed gives the same survey on every platform.
class Random {
 public:
  explicit Random(uint64_t seed);
  uint64_t next();
  double uniform();                        // [0, 1)
  double uniform(double lo, double hi);    // [lo, hi)
  int32_t below(int32_t n);                // 0 .. n-1
  double normal(double sigma = 1);         // mean 0

 private:
  uint64_t s_[4];
};

// A well-mixed 64-bit hash of a value (the splitmix64 finaliser).
uint64_t mixHash(uint64_t v);
// Hash of several integers, for position-based randomness that does not depend on the
// order of evaluation.
uint64_t hashOf(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0);
// The hash as a double in [0, 1).
inline double hashUnit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

}  // namespace skylay::sample
