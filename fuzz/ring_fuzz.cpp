// libFuzzer target: a ring file (satclip, superres --ring; clip reads the same layout)
// through readRing and ringMask. The first byte picks the raster grid it is laid on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "geo/ring.h"
#include "satellite/raster_io.h"

using namespace skylay;

namespace {

struct Grid {
  int32_t width, height;
  double originX, originY, pixelX, pixelY;
};

constexpr Grid kGrids[] = {
    {64, 48, 0, 48, 1, 1},                 // small numbers
    {33, 17, 500000, 5000000, 10, 10},     // a UTM scene
    {16, 16, 15.0, 45.0, 1e-4, 1e-4},      // degrees
    {7, 300, -1e300, 1e300, 1e-300, 1e300},  // extremes
    {1, 1, 0, 0, 0, 0},                    // a degenerate grid
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Grid& g = kGrids[data[0] % std::size(kGrids)];
  const std::string path = fuzz::writeScratch(
      "ring.txt", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    const std::vector<uint8_t> mask =
        ringMask(path, g.width, g.height, g.originX, g.originY, g.pixelX, g.pixelY);
    if (mask.size() != size_t(g.width) * size_t(g.height)) std::abort();
    for (uint8_t m : mask)
      if (m > 1) std::abort();
  } catch (const std::runtime_error&) {  // too few points, or none inside the grid
  }
  return 0;
}
