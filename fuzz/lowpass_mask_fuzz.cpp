// libFuzzer target: the low-pass mask file of superres through readLowpassMask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "satellite/lowpass_blend.h"

using namespace skylay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratch("mask.f32", std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    // A refused file ends in the catch below; a mask that is returned must have the full length
    // and hold only values from 0 to 1.
    const std::vector<float> mask = readLowpassMask(path);
    if (mask.size() != kHighResBand) std::abort();
    // The negated range test also catches NaN, which fails both comparisons.
    for (float v : mask)
      if (!(v >= 0.0f && v <= 1.0f)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
